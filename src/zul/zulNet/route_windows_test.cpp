// winsock2.h before the IP helper headers.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulNet/ipHelper.h"
#include "zul/zulNet/route.h"

namespace {

using Strings = std::vector<std::string>;
using Row = std::array<uint8_t, zulNet::kForwardRowSize>;

// Hex text of n bytes with a space after every 4 bytes, so a 56-byte row prints as its 14 words as
// they sit in memory.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 4 == 0) s += ' ';
    zulBinary::AppendHexByte(s, p[i]);
  }
  return s;
}

// A row of the forward table written word by word in machine order, the way
// the system hands rows over.
Row rowBytes(std::array<uint32_t, 14> words) {
  Row r;
  std::memcpy(r.data(), words.data(), r.size());
  return r;
}

uint32_t addrWord(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  uint32_t w;
  std::memcpy(&w, &a, 4);
  return w;
}

// One unicast address of a fake adapter: an address text of the family, or a
// raw family number for an address the list cannot decode.
struct fakeAddr {
  // Address family; anything but AF_INET or AF_INET6 is laid out with only the family set.
  int family;
  const char* ip;
  // On-link prefix length, copied to OnLinkPrefixLength unchecked, so it may exceed the address
  // width.
  uint8_t prefix;
  bool shortLength = false;  // iSockaddrLength too small for the family
};

struct fakeAdapter {
  uint32_t index;
  std::wstring name;
  std::vector<fakeAddr> addrs;
};

// The five IP helper calls answered from memory. The adapter list is laid out
// in the caller's buffer the way the system lays it out (records, unicast
// entries and socket addresses linked by pointers into the same buffer).
class recordingIpHelper : public zulNet::IpHelper {
 public:
  // Adapters laid out in this order, each with its addresses in the given order.
  std::vector<fakeAdapter> adapters;
  uint32_t adapterPadding = 0;        // asks for this much more room than the records need
  std::deque<uint32_t> adapterCodes;  // answers before the real one (e.g. 87)
  // Rows of the forward table, handed back byte for byte after the row count.
  std::vector<Row> table;
  // Extra bytes added to the size the table read needs.
  uint32_t tablePadding = 0;
  // Codes returned in turn before the table is answered, without filling the buffer.
  std::deque<uint32_t> tableCodes;
  // Each create, set or delete pops its next code; an empty queue answers 0.
  std::deque<uint32_t> createCodes, setCodes, deleteCodes;
  // Every request in order, with the sizes passed in or the row's bytes in hex.
  Strings calls;
  uint32_t reported = 0;  // the size the adapter list last asked for

  // Logs the request, checks the buffer is 8-byte aligned, and answers a queued code if there is
  // one. Otherwise a buffer smaller than the layout plus padding gets kErrorBufferOverflow with
  // the needed size written back and kept in reported; a large enough buffer is zeroed and filled.
  uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* buf,
                                uint32_t* size) override {
    calls.push_back("adapters family=" + std::to_string(family) +
                    " flags=" + std::to_string(flags) + " size=" + std::to_string(*size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 8, 0u);
    if (!adapterCodes.empty()) {
      uint32_t c = adapterCodes.front();
      adapterCodes.pop_front();
      return c;
    }
    uint32_t need = layoutSize() + adapterPadding;
    if (*size < need) {
      *size = reported = need;
      return zulNet::kErrorBufferOverflow;
    }
    std::memset(buf, 0, *size);
    layOut(static_cast<uint8_t*>(buf));
    return 0;
  }

  // Answers like the system: a 4-byte row count, then 56 bytes per row. 102 rows need 4 + 102 × 56
  // = 5716 bytes, more than a first 4096-byte buffer, so that read gets kErrorInsufficientBuffer
  // and the needed size.
  uint32_t GetIpForwardTable(void* buf, uint32_t* size, bool order) override {
    calls.push_back("table size=" + std::to_string(*size) + " order=" + std::to_string(order));
    if (!tableCodes.empty()) {
      uint32_t c = tableCodes.front();
      tableCodes.pop_front();
      return c;
    }
    uint32_t need = 4 + uint32_t(table.size() * zulNet::kForwardRowSize) + tablePadding;
    if (*size < need) {
      *size = need;
      return zulNet::kErrorInsufficientBuffer;
    }
    auto* p = static_cast<uint8_t*>(buf);
    uint32_t n = uint32_t(table.size());
    std::memcpy(p, &n, 4);
    for (size_t i = 0; i < table.size(); ++i) {
      std::memcpy(p + 4 + i * zulNet::kForwardRowSize, table[i].data(), zulNet::kForwardRowSize);
    }
    return 0;
  }

  uint32_t CreateIpForwardEntry(zulNet::ForwardRowBytes row) override {
    return record("create", row, createCodes);
  }
  uint32_t SetIpForwardEntry(zulNet::ForwardRowBytes row) override {
    return record("set", row, setCodes);
  }
  uint32_t DeleteIpForwardEntry(zulNet::ForwardRowBytes row) override {
    return record("delete", row, deleteCodes);
  }

 private:
  // Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
  static uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

  // Must reserve exactly what layOut takes: each address gets room for a sockaddr_in6, the larger
  // socket address, whatever its family, and each name room for its terminating zero.
  uint32_t layoutSize() const {
    uint32_t n = 0;
    for (const fakeAdapter& a : adapters) {
      n += align8(sizeof(IP_ADAPTER_ADDRESSES));
      n += align8(uint32_t((a.name.size() + 1) * sizeof(wchar_t)));
      n += uint32_t(a.addrs.size()) *
           (align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + align8(sizeof(sockaddr_in6)));
    }
    return n;
  }

  void layOut(uint8_t* base) const {
    uint8_t* p = base;
    // Hands out the next piece of the buffer, advancing by the size rounded up to 8 so every
    // record stays aligned.
    auto take = [&](uint32_t n) {
      uint8_t* at = p;
      p += align8(n);
      return at;
    };
    // The buffer was zeroed beforehand, so the last adapter's Next, the last address's Next and
    // the FirstUnicastAddress of an adapter with no addresses all stay null, and each name keeps
    // its closing zero.
    IP_ADAPTER_ADDRESSES* prev = nullptr;
    for (const fakeAdapter& a : adapters) {
      auto* rec = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
      rec->Length = sizeof(IP_ADAPTER_ADDRESSES);
      rec->IfIndex = a.index;
      auto* name = reinterpret_cast<wchar_t*>(take(uint32_t((a.name.size() + 1) * 2)));
      std::copy(a.name.begin(), a.name.end(), name);
      rec->FriendlyName = name;
      IP_ADAPTER_UNICAST_ADDRESS* prevAddr = nullptr;
      for (const fakeAddr& f : a.addrs) {
        auto* u =
            reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
        auto* sa = take(sizeof(sockaddr_in6));
        u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        u->OnLinkPrefixLength = f.prefix;
        u->Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa);
        if (f.family == AF_INET) {
          sockaddr_in in{};
          in.sin_family = AF_INET;
          inet_pton(AF_INET, f.ip, &in.sin_addr);
          std::memcpy(sa, &in, sizeof in);
          u->Address.iSockaddrLength = sizeof in;
        } else if (f.family == AF_INET6) {
          sockaddr_in6 in6{};
          in6.sin6_family = AF_INET6;
          inet_pton(AF_INET6, f.ip, &in6.sin6_addr);
          std::memcpy(sa, &in6, sizeof in6);
          u->Address.iSockaddrLength = sizeof in6;
        } else {
          reinterpret_cast<sockaddr*>(sa)->sa_family = static_cast<u_short>(f.family);
          u->Address.iSockaddrLength = 16;
        }
        // 8 bytes is less than either family's socket address, and the test expects such an
        // address to be skipped.
        if (f.shortLength) u->Address.iSockaddrLength = 8;
        if (prevAddr) {
          prevAddr->Next = u;
        } else {
          rec->FirstUnicastAddress = u;
        }
        prevAddr = u;
      }
      if (prev) prev->Next = rec;
      prev = rec;
    }
  }

  // Logs the row's bytes in hex and returns the next queued code, or 0.
  uint32_t record(const char* what, zulNet::ForwardRowBytes row, std::deque<uint32_t>& codes) {
    calls.push_back(std::string(what) + " " + hex(row.data(), row.size()));
    if (codes.empty()) return 0;
    uint32_t c = codes.front();
    codes.pop_front();
    return c;
  }
};

// Runs f under PanicToError and returns the raised message, or "" when nothing was raised.
std::string raisedText(auto&& f) {
  auto st = zulErr::PanicToError(f);
  return st ? "" : st.error().Message();
}

// A LAN adapter with a Chinese name holding a blank (index 11), a gateway
// 10.1.0.1 only inside its on-link /8, and the loopback adapter (index 1).
struct machine {
  recordingIpHelper api;
  std::unique_ptr<zulNet::RouteSystem> sys = zulNet::NewWindowsRouteSystem(api);
  Row lanNet = rowBytes({addrWord("10.0.0.0"), addrWord("255.0.0.0"), 0, addrWord("10.20.0.5"), 11,
                         3, 2, 600, 0, 281, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
  Row defaultRoute = rowBytes({0, 0, 0, addrWord("10.1.0.1"), 11, 4, 3, 1200, 0, 25, 0xffffffff,
                               0xffffffff, 0xffffffff, 0xffffffff});
  // The LAN adapter lists its IPv6 address before its IPv4 one, so the first-IPv4 lookup has to
  // pass over it.
  machine() {
    api.adapters = {
        {1, L"Loopback Pseudo-Interface 1", {{AF_INET, "127.0.0.1", 8}, {AF_INET6, "::1", 128}}},
        {11, L"\u672c\u5730\u8fde\u63a5 2", {{AF_INET6, "fe80::5", 64}, {AF_INET, "10.20.0.5", 8}}},
    };
    api.table = {lanNet, defaultRoute};
  }
};

TEST(WindowsDeviceList, ReadsAdaptersWithTheirOnLinkNetworksGrowingTheBufferOnRequest) {
  machine m;
  // Adapter 7's four addresses: an AF_UNIX one and one with a short length, both undecodable, a
  // valid /30, and one whose prefix of 40 is longer than IPv4.
  m.api.adapters.push_back(
      {7,
       L"Local Area Connection 2",
       {{AF_UNIX, nullptr, 0},
        {AF_INET, "172.21.0.1", 30, true},  // too short for its family: skipped
        {AF_INET, "172.21.0.1", 30},
        {AF_INET, "172.21.0.9", 40}}});
  m.api.adapterPadding = 40000;  // more than the first 15000 bytes
  auto list = m.sys->ListDevices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_GT(m.api.reported, 40000u);
  EXPECT_EQ(m.api.calls,
            (Strings{"adapters family=0 flags=16 size=15000",
                     "adapters family=0 flags=16 size=" + std::to_string(m.api.reported)}))
      << "the second call asks with the size the first one reported";
  ASSERT_EQ(list->size(), 3u);
  const zulNet::NetDevice& lo = (*list)[0];
  const zulNet::NetDevice& lan = (*list)[1];
  const zulNet::NetDevice& tap = (*list)[2];
  EXPECT_EQ(
      lo.String(),
      R"(zulNet.Interface index:1 name:Loopback Pseudo-Interface 1 ipList:["127.0.0.1","::1"] )");
  // The wide name arrives converted to UTF-8; the expected text is those bytes written out.
  EXPECT_EQ(lan.GetName(), "\xe6\x9c\xac\xe5\x9c\xb0\xe8\xbf\x9e\xe6\x8e\xa5 2") << "UTF-8";
  EXPECT_EQ(lan.GetIndex(), 11);
  EXPECT_EQ(lan.GetFirstIpv4IP().String(), "10.20.0.5") << "the first IPv4, after an IPv6";
  ASSERT_EQ(lan.GetIpNetList().size(), 2u);
  EXPECT_EQ(lan.GetIpNetList()[0].String(), "fe80::5/64");
  EXPECT_EQ(lan.GetIpNetList()[1].String(), "10.20.0.5/8");
  EXPECT_EQ(lan.GetIpNetList()[1].ip.Len(), 4u);
  EXPECT_EQ(lan.GetIpNetList()[0].mask.Len(), 16u);
  EXPECT_TRUE(lan.GetIpNetList()[1].Contains(*zulNet::IP::Parse("10.1.0.1")));
  ASSERT_EQ(tap.GetIpList().size(), 2u) << "undecodable addresses are skipped";
  EXPECT_EQ(tap.GetIpNetList()[0].String(), "172.21.0.1/30");
  EXPECT_FALSE(tap.GetIpNetList()[1].Contains(*zulNet::IP::Parse("172.21.0.9")))
      << "a prefix longer than the address contains nothing";
  EXPECT_FALSE(tap.IsPointToPoint());
}

// Any code other than kErrorBufferOverflow ends the list at once: one call, and an error naming
// the call and the code.
TEST(WindowsDeviceList, AnyOtherAnswerIsTheNamedSystemError) {
  machine m;
  m.api.adapterCodes = {87};
  auto list = m.sys->ListDevices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message().rfind("getadaptersaddresses: ", 0), 0u)
      << list.error().Message();
  EXPECT_TRUE(list.error().Contains("(error 87)")) << list.error().Message();
  EXPECT_EQ(m.api.calls.size(), 1u);
}

TEST(WindowsRouteTable, ReadsTheUnsortedTableGrowingTheBufferOnRequest) {
  machine m;
  for (int i = 0; i < 100; ++i) m.api.table.push_back(m.lanNet);  // 5.6 kB: more than 4096
  auto rows = m.sys->ReadForwardTable();
  ASSERT_TRUE(rows) << rows.error().Message();
  // 4 count bytes plus 102 rows of 56: 5716, the size the second read asks with.
  uint32_t need = 4 + 102 * 56;
  EXPECT_EQ(m.api.calls, (Strings{"table size=4096 order=0",
                                  "table size=" + std::to_string(need) + " order=0"}));
  ASSERT_EQ(rows->size(), 102u);
  const zulNet::mIB_IPFORWARDROW& r = (*rows)[1];
  // Rows come back byte for byte: the second row equals the default route as given.
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(&r), 56), hex(m.defaultRoute.data(), 56));
  EXPECT_EQ(r.DwForwardNextHop, addrWord("10.1.0.1"));
  EXPECT_EQ(r.DwForwardIfIndex, 11u);
  EXPECT_EQ(r.DwForwardAge, 1200u);

  machine bad;
  // A queued 5 is returned before any table, and the read fails with it rather than retrying.
  bad.api.tableCodes = {5};
  auto err = bad.sys->ReadForwardTable();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("GetIpForwardTable: ", 0), 0u);
  EXPECT_TRUE(err.error().Contains("(error 5)")) << err.error().Message();
}

TEST(WindowsRouteTable, RulesOverTheRealRowsAndAnUnknownInterfaceFailsTheRead) {
  machine m;
  zulNet::RouteContext ctx(*m.sys);
  // The context decodes the raw rows: the default route's next hop, interface 11 and the adapter's
  // UTF-8 name, with age and metric printed from the row.
  auto def = ctx.MustGetDefaultRouteRule();
  EXPECT_EQ(def.GetGatewayIp().String(), "10.1.0.1");
  ASSERT_TRUE(def.GetOutInterface());
  EXPECT_EQ(def.GetOutInterface()->GetIndex(), 11);
  EXPECT_EQ(def.String(),
            "RouteRule dstIpNet:0.0.0.0/0 gatewayIp:10.1.0.1 "
            "outputIfaceName:[\xe6\x9c\xac\xe5\x9c\xb0\xe8\xbf\x9e\xe6"
            "\x8e\xa5 2] outputIfaceIndex:11 DwForwardType:MIB_IPROUTE_TYPE_INDIRECT "
            "DwForwardProto:MIB_IPPROTO_NETMGMT DwForwardAge:1200 DwForwardMetric1:25 ");

  // A row on interface 42, which no adapter has, makes the next table read fail with that index.
  m.api.table.push_back(rowBytes({addrWord("1.2.3.4"), addrWord("255.255.255.255"), 0,
                                  addrWord("10.1.0.1"), 42, 4, 3, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(raisedText([&] { ctx.MustGetRouteTable(); }),
            "[mustParseDarwinRouteV2] can not found interface index 42");
}

TEST(WindowsRouteChanges, RowsReachTheSystemByteForByte) {
  machine m;
  zulNet::RouteContext ctx(*m.sys);
  // The first create succeeds and the second answers that the row exists, so the same bytes are
  // sent again through set.
  m.api.createCodes = {0, zulNet::kErrorObjectAlreadyExists};
  ctx.MustRouteSetWithString("1.2.3.77/24", "10.1.0.1");
  ctx.MustRouteSetWithString("8.8.8.8/32", "10.1.0.1");
  // dest, mask, policy, next hop, interface 11, indirect, static, age, AS, metric 30, 0...
  std::string oneTwoThree =
      "01020300 ffffff00 00000000 0a010001 0b000000 04000000 03000000 00000000 00000000 "
      "1e000000 00000000 00000000 00000000 00000000";
  std::string eights =
      "08080808 ffffffff 00000000 0a010001 0b000000 04000000 03000000 00000000 00000000 "
      "1e000000 00000000 00000000 00000000 00000000";
  // Only the first request lists adapters and reads the table; both sets reuse what the context
  // read.
  EXPECT_EQ(m.api.calls,
            (Strings{"adapters family=0 flags=16 size=15000", "table size=4096 order=0",
                     "create " + oneTwoThree, "create " + eights, "set " + eights}))
      << "an existing route (5010) is replaced with the same row";

  m.api.calls.clear();
  m.api.createCodes = {zulNet::kErrorObjectAlreadyExists};
  // With the row existing again, the set now fails with 1168 and that failure is raised, naming
  // the row.
  m.api.setCodes = {1168};
  std::string text = raisedText([&] { ctx.MustRouteSetWithString("8.8.8.8/32", "10.1.0.1"); });
  EXPECT_EQ(text.rfind("SetIpForwardEntry 8.8.8.8/32 via 10.1.0.1 if 11: ", 0), 0u)
      << "a failing replace is raised: " << text;
  EXPECT_TRUE(text.find("(error 1168)") != std::string::npos) << text;

  m.api.calls.clear();
  // A create failing with any code other than kErrorObjectAlreadyExists is raised with no set
  // after it.
  m.api.createCodes = {5};
  text = raisedText([&] { ctx.MustRouteSetWithString("9.9.9.9/32", "10.1.0.1"); });
  EXPECT_EQ(text.rfind("CreateIpForwardEntry 9.9.9.9/32 via 10.1.0.1 if 11: ", 0), 0u) << text;
  EXPECT_EQ(m.api.calls.size(), 1u) << "no set after another failure";
}

TEST(WindowsRouteChanges, DeletesPassTheOriginalRowAndTreatNotFoundAsDone) {
  machine m;
  std::string lanHex = hex(m.lanNet.data(), 56);
  std::string defHex = hex(m.defaultRoute.data(), 56);
  {
    zulNet::RouteContext ctx(*m.sys);
    // Interface 11 holds both rows; the first delete succeeds and the second answers
    // kErrorNotFound, which counts as done.
    m.api.deleteCodes = {0, zulNet::kErrorNotFound};
    ctx.MustRouteDeleteWithOutputIfIndex(11);
    EXPECT_EQ(m.api.calls,
              (Strings{"adapters family=0 flags=16 size=15000", "table size=4096 order=0",
                       "delete " + lanHex, "delete " + defHex}))
        << "every field as the table gave it, age and metrics included";
  }
  {
    // The recording helper never removes rows, so this new context still finds the on-link row;
    // its delete failing with 5 is raised with the row's text.
    zulNet::RouteContext ctx(*m.sys);
    m.api.calls.clear();
    m.api.deleteCodes = {5};
    std::string text = raisedText([&] { ctx.MustRouteDeleteWithString("10.0.0.0/8"); });
    EXPECT_EQ(text.rfind("DeleteIpForwardEntry 10.0.0.0/8 via 10.20.0.5 if 11: ", 0), 0u) << text;
    EXPECT_NE(text.find("(error 5)"), std::string::npos) << text;
  }
}

// The real IP helper under wine: what wine implements is read for real.
TEST(WindowsSystemRoutes, TheMachinesDevicesAndRouteTableAgree) {
  auto list = zulNet::GetNetDeviceList();
  ASSERT_TRUE(list) << list.error().Message();
  std::set<int> indexes;
  bool loopback = false;
  for (const zulNet::NetDevice& d : *list) {
    EXPECT_GT(d.GetIndex(), 0) << d.String();
    EXPECT_TRUE(indexes.insert(d.GetIndex()).second) << "index used twice: " << d.String();
    for (const zulNet::IPNet& n : d.GetIpNetList()) {
      if (n.ip.String() == "127.0.0.1") {
        loopback = true;
        EXPECT_EQ(zulNet::IPNetGetOnes(n), 8) << d.String();
      }
    }
  }
  EXPECT_TRUE(loopback) << "no device holds 127.0.0.1";

  // A context with no argument works on the real IP helper.
  zulNet::RouteContext ctx;
  const auto& table = ctx.MustGetRouteTable();  // every row's interface is a listed device
  for (const zulNet::RouteRuleV2& r : table) {
    ASSERT_TRUE(r.GetOutInterface());
    EXPECT_TRUE(indexes.count(r.GetOutInterface()->GetIndex())) << r.String();
  }

  // lo stays 0 unless some device's first IPv4 address is 127.0.0.1.
  int lo = 0;
  for (const zulNet::NetDevice& d : *list) {
    if (d.GetFirstIpv4IP().String() == "127.0.0.1") lo = d.GetIndex();
  }
  auto byIndex = zulNet::GetNetDeviceByIndex(lo);
  ASSERT_TRUE(byIndex) << byIndex.error().Message();
  EXPECT_EQ(byIndex->GetFirstIpv4IP().String(), "127.0.0.1");
  // Index 99999 is taken to name no device, and the lookup fails with that index in its message.
  auto missing = zulNet::GetNetDeviceByIndex(99999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "[GetNetDeviceByIndex] can not found net device with index 99999");
}

}  // namespace
