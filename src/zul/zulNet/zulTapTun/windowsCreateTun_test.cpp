// The creation's calls, buffers, command lines and failure paths, through a
// system that records every call. The device file it opens is a real
// overlapped handle (a pipe), so the device handed back is the real one.
// winsock2.h before the IP helper headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNetTesting/pipePair_windows.h"
#include "zul/zulNet/zulNetTesting/stdoutCapture_windows.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

using Strings = std::vector<std::string>;
using zulTapTun::AdapterName;
using zulTapTun::IP_ADAPTER_INDEX_MAP;

// The TAP adapter's GUID in the fake registry; the device path, the adapter name and the renewal's
// records are all built from it.
const std::string kGuid = "{9C1D7E42-5B3A-4F2E-8A1C-7D6E5F4A3B22}";
// The connection name the fake registry gives the adapter; every netsh command of the creation
// names it.
const std::string kName = "Local Area Connection 2";

// Each byte as two hex digits with a space after every fourth, so a buffer reads as the 32-bit
// words of the driver calls: an address's four bytes in address order, a number in little-endian
// order.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) s += ' ';
    zulBinary::AppendHexByte(s, b[i]);
  }
  return s;
}

// The characters up to the first zero; a record with no zero is taken whole, since find then gives
// npos and substr keeps everything.
std::string text(const AdapterName& name) {
  std::wstring_view v(name.data(), name.size());
  return zulSys::Narrow(v.substr(0, v.find(L'\0')));
}

// A registry key with fixed subkeys and values; a non-empty listError makes listing fail with that
// text, and a missing value fails with "no value" and its name, which the registry cases expect to
// come through unchanged.
class fakeKey : public zulTapTun::RegistryKey {
 public:
  fakeKey(Strings subKeys, std::map<std::string, std::string> values, std::string listError)
      : subKeys_(std::move(subKeys)), values_(std::move(values)), listError_(listError) {}
  zulErr::Result<Strings> SubKeyNames() override {
    if (!listError_.empty()) return zulErr::Fail(listError_);
    return subKeys_;
  }
  zulErr::Result<std::string> StringValue(const std::string& name) override {
    auto it = values_.find(name);
    if (it == values_.end()) return zulErr::Fail("no value " + name);
    return it->second;
  }

 private:
  Strings subKeys_;
  std::map<std::string, std::string> values_;
  std::string listError_;
};

// A machine with one TAP adapter "Local Area Connection 2" at interface 23.
// Calls of the creating thread go to `calls`, those of the DHCP renewal to
// `background`; commands are recorded with their arguments joined by "|".
class tapSystemFake : public zulTapTun::TapSystem {
 public:
  // One key of the fake registry: a non-empty openError fails its opening, a non-empty listError
  // its listing.
  struct key {
    Strings subKeys;
    std::map<std::string, std::string> values;
    std::string openError, listError;
  };
  std::map<std::string, key> keys;
  // Copied into the version call's buffer as three 32-bit words in machine order.
  uint32_t version[3] = {9, 21, 0};
  // Driver call code to the failure that call returns; codes not listed succeed.
  std::map<uint32_t, std::string> ioctlErrors;
  // A key matches every command line it begins, so one entry can fail several commands; the first
  // match in key order wins.
  std::map<std::string, std::string> commandErrors;  // command -> start failure
  std::string createFileError;
  // Returned by GetAdapterIndex as its result code; non-zero fails the creation's lookup and the
  // renewal's own lookup alike.
  uint32_t adapterIndexCode = 0;
  // Returned by IpRenewAddress; non-zero makes the renewal fail, which only logs it.
  uint32_t renewCode = 0;
  std::string netDeviceError;
  zulNetTesting::PipePair pipe;
  // Declared after pipe so the pipe exists when this is read; the value stays after TakeDevice
  // gives the handle away, so DeviceIoControl can tell the opened handle from any other.
  void* device = pipe.Device();

  // Two adapters under the class key, only 0001 carrying the TAP component and kGuid, and a
  // connection under kGuid whose Name is kName.
  tapSystemFake() {
    std::string cls(zulTapTun::kAdapterClassKey), net(zulTapTun::kNetworkConnectionsKey);
    keys[cls].subKeys = {"0000", "0001"};
    keys[cls + "\\0000"].values = {{"ComponentId", "pci\\ven_8086"}, {"NetCfgInstanceId", "{L}"}};
    keys[cls + "\\0001"].values = {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}};
    keys[net].subKeys = {kGuid};
    keys[net + "\\" + kGuid + "\\Connection"].values = {{"Name", kName}};
  }

  // Copies taken under the lock, as the renewal thread may still be recording.
  Strings Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  Strings Background() {
    std::lock_guard g(mu_);
    return background_;
  }

  // Registry access is not recorded, so a failure here leaves Calls empty.
  zulErr::Result<std::unique_ptr<zulTapTun::RegistryKey>> OpenLocalMachineKey(
      const std::string& path) override {
    auto it = keys.find(path);
    if (it == keys.end()) return zulErr::Fail("regopenkeyex: not found " + path);
    if (!it->second.openError.empty()) return zulErr::Fail(it->second.openError);
    return std::make_unique<fakeKey>(it->second.subKeys, it->second.values, it->second.listError);
  }
  // Hands out the pipe's device end, so the Tun built on it writes into the pipe and closing it
  // shows on the pipe.
  zulErr::Result<zulSys::UniqueWinHandle> CreateDeviceFile(const std::string& path) override {
    record("createfile " + path);
    if (!createFileError.empty()) return zulErr::Fail(createFileError);
    return pipe.TakeDevice();
  }
  zulErr::Status DeviceIoControl(void* h, uint32_t code, std::span<uint8_t> buf) override {
    char c[16];
    std::snprintf(c, sizeof c, "%x", code);
    // Recorded before the buffer is filled, so the version call shows the zeros it was sent; a
    // handle other than the opened one is marked.
    record("ioctl " + std::string(c) + " " + hex(buf) + (h == device ? "" : " (another handle)"));
    if (ioctlErrors.count(code)) return zulErr::Fail(ioctlErrors[code]);
    // 12 bytes: the three version words.
    if (code == zulTapTun::kTapIoctlGetVersion) std::memcpy(buf.data(), version, 12);
    return {};
  }
  zulErr::Status RunCommand(const std::vector<std::string>& argv) override {
    std::string line;
    // Arguments joined by |, the form the expected lines and the commandErrors keys use.
    for (const std::string& a : argv) line += (line.empty() ? "" : "|") + a;
    record("run " + line);
    for (const auto& [prefix, err] : commandErrors) {
      if (line.rfind(prefix, 0) == 0) return zulErr::Fail(err);
    }
    return {};
  }
  // Writes 23 whatever code it returns.
  uint32_t GetAdapterIndex(AdapterName& name, uint32_t* index) override {
    record("getadapterindex " + text(name));
    *index = 23;
    return adapterIndexCode;
  }
  // Flags an adapter name whose last unit is not zero.
  uint32_t IpRenewAddress(IP_ADAPTER_INDEX_MAP& map) override {
    record("iprenewaddress " + std::to_string(map.Index) + " " + text(map.Name) +
           (map.Name.back() == 0 ? "" : " (not terminated)"));
    return renewCode;
  }
  zulErr::Result<zulNet::NetDevice> GetNetDeviceByIndex(int index) override {
    record("netdevice " + std::to_string(index));
    if (!netDeviceError.empty()) return zulErr::Fail(netDeviceError);
    zulNet::IPNet own{*zulNet::IP::Parse("172.21.0.1"), *zulNet::IP::Parse("255.255.255.252")};
    return zulNet::NetDevice(index, kName, {own});
  }

 private:
  // Sorted by thread: creator_ is the thread that built the fake, the same one that runs create in
  // each case, so the renewal thread's calls land in background_.
  void record(std::string call) {
    std::lock_guard g(mu_);
    (std::this_thread::get_id() == creator_ ? calls_ : background_).push_back(std::move(call));
  }
  // Guards both lists; the renewal records from its own thread while the creation goes on.
  std::mutex mu_;
  std::thread::id creator_ = std::this_thread::get_id();
  Strings calls_, background_;
};

zulTapTun::CreateIpv4TunContext tunnelContext(int mtu = 1399) {
  zulTapTun::CreateIpv4TunContext ctx;
  ctx.SrcIp = *zulNet::IP::Parse("172.21.0.1");
  ctx.DstIp = *zulNet::IP::Parse("172.21.0.2");
  ctx.DhcpServerIp = *zulNet::IP::Parse("172.21.0.2");
  ctx.FirstIp = *zulNet::IP::Parse("172.21.0.0");
  ctx.Mask = *zulNet::IP::Parse("255.255.255.252");
  ctx.Mtu = mtu;
  return ctx;
}

// As CreateIpv4Tun, but on the fake: a panic of any step comes back as a failed status.
zulErr::Status create(zulTapTun::CreateIpv4TunContext& ctx, tapSystemFake& sys) {
  return zulErr::PanicToError([&] { zulTapTun::mustCreateIpv4Tun(ctx, sys); });
}

// Records of the log while it lives, each as its category and values.
struct logCapture {
  // Collects log records while this object lives.
  zulTesting::LogCapture capture;
  Strings Lines() const {
    Strings out;
    for (const auto& row : capture.Rows()) {
      std::string line = row.Cat;
      // Category, then each value's JSON text after a space, so strings keep their quotes.
      for (const zulLog::Value& v : row.Data) line += " " + v.JsonText();
      out.push_back(line);
    }
    return out;
  }
};

// The adapter name the renewal and the index lookup pass: the GUID after a fixed prefix.
const std::string kAdapterName = "\\DEVICE\\TCPIP_" + kGuid;
// Expected records of the three commands, in the fake's joined form.
const std::string kSetDhcp = "run netsh|interface|ipv4|set|address|" + kName + "|dhcp";
const std::string kDeleteArp =
    "run C:\\WINDOWS\\system32\\netsh.exe|interface|ip|delete|arp|" + kName;
const std::string kDeleteV6 = "run netsh|interface|ipv6|delete|interface|" + kName;
std::string setMtu(int mtu) {
  return "run netsh|interface|ipv4|set|subinterface|" + kName + "|mtu=" + std::to_string(mtu) +
         "|store=persistent";
}

// Eleven calls from the creating thread in exactly this order; the version call's buffer shows
// zeros because the fake records it before filling it.
TEST(WindowsCreateTun, ConfiguresTheDriverAndTheInterfaceInOrderWithExactBuffers) {
  tapSystemFake sys;
  auto ctx = tunnelContext(1400);
  auto st = create(ctx, sys);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sys.Calls(), (Strings{
                             "createfile \\\\.\\Global\\" + kGuid + ".tap",
                             "ioctl 220008 00000000 00000000 00000000",
                             kSetDhcp,
                             // 172.21.0.1, 172.21.0.0, 255.255.255.252: bytes as in the address
                             "ioctl 220028 ac150001 ac150000 fffffffc",
                             // 172.21.0.1, the mask, 172.21.0.2, 31536000 s in machine order
                             "ioctl 22001c ac150001 fffffffc ac150002 8033e101",
                             "ioctl 220018 01000000",
                             kDeleteArp,
                             setMtu(1400),
                             kDeleteV6,
                             "getadapterindex " + kAdapterName,
                             "netdevice 23",
                         }));
  // The record GetNetDeviceByIndex gave for the index 23 the fake reported.
  EXPECT_EQ(ctx.ReturnDev.String(),
            "zulNet.Interface index:23 name:" + kName + " ipList:[\"172.21.0.1\"] ");

  // The device handed back is the opened file.
  ASSERT_TRUE(ctx.ReturnTun);
  // Any bytes do; the pipe carries them unchanged.
  std::vector<uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3, 4};
  ASSERT_TRUE(ctx.ReturnTun->Write(packet));
  EXPECT_EQ(sys.pipe.Receive(), packet);
  // Close also ends the renewal, so Background is complete afterwards: the renewal's own index
  // lookup, then the renewal of index 23.
  ASSERT_TRUE(ctx.ReturnTun->Close());
  EXPECT_TRUE(sys.pipe.DeviceClosed());
  EXPECT_EQ(sys.Background(),
            (Strings{"getadapterindex " + kAdapterName, "iprenewaddress 23 " + kAdapterName}))
      << "the renewal ran on its own task and was over when Close returned";
}

// A version is refused only when its major is not 9 and its minor is not 21: 9.9 and 8.21 pass,
// 10.0 and 8.20 fail, and the message carries all three numbers.
TEST(WindowsCreateTun, DriverVersionsNineDotAnythingOrAnyDotTwentyOneAreAccepted) {
  struct Case {
    uint32_t major, minor, debug;
    const char* error;  // empty: accepted
  } cases[] = {
      {9, 21, 2, ""},
      {9, 9, 2, ""},
      {8, 21, 0, ""},
      {10, 0, 0, "[NewTunNoName] unknow tap-win version 10.0.0"},
      {8, 20, 7, "[NewTunNoName] unknow tap-win version 8.20.7"},
  };
  for (const Case& c : cases) {
    tapSystemFake sys;
    sys.version[0] = c.major, sys.version[1] = c.minor, sys.version[2] = c.debug;
    auto ctx = tunnelContext();
    auto st = create(ctx, sys);
    std::string got = st ? "" : st.error().Message();
    EXPECT_EQ(got, c.error) << c.major << "." << c.minor << "." << c.debug;
    if (*c.error != '\0') {
      // Two calls, the device file and the version call; the handle, still owned by the creation,
      // is closed as the panic unwinds.
      EXPECT_EQ(sys.Calls().size(), 2u) << "nothing after the version check";
      EXPECT_TRUE(sys.pipe.DeviceClosed()) << "a refused driver's handle is closed";
      EXPECT_FALSE(ctx.ReturnTun);
    }
  }
}

// Each case fails one step; the call counts follow the eleven calls of the first case, and with
// adapterIndexCode 87 the renewal's own lookup fails too, so it makes one call instead of two.
TEST(WindowsCreateTun, AFailingStepEndsTheCreationClosesTheDeviceAndWaitsForTheRenewal) {
  struct Case {
    const char* name;
    std::function<void(tapSystemFake&)> fail;
    std::string error;
    size_t calls;       // calls made, the failing one included
    size_t renewCalls;  // calls of the renewal task
  } cases[] = {
      {"device file", [](tapSystemFake& s) { s.createFileError = "createfile: no such device"; },
       "createfile: no such device", 1, 0},
      {"version", [](tapSystemFake& s) { s.ioctlErrors[0x220008] = "deviceiocontrol: 1"; },
       "deviceiocontrol: 1", 2, 0},
      {"dhcp address command",
       [](tapSystemFake& s) {
         // A prefix of the joined line, matching only the first command.
         s.commandErrors["netsh|interface|ipv4|set|address"] = "exec: netsh not found";
       },
       "exec: netsh not found", 3, 0},
      {"tun mode", [](tapSystemFake& s) { s.ioctlErrors[0x220028] = "deviceiocontrol: 2"; },
       "deviceiocontrol: 2", 4, 0},
      {"dhcp answer", [](tapSystemFake& s) { s.ioctlErrors[0x22001C] = "deviceiocontrol: 3"; },
       "deviceiocontrol: 3", 5, 0},
      {"media status", [](tapSystemFake& s) { s.ioctlErrors[0x220018] = "deviceiocontrol: 4"; },
       "deviceiocontrol: 4", 6, 0},
      {"mtu command",
       [](tapSystemFake& s) {
         // The eighth call; the renewal began after the seventh and has made both its calls,
         // because the creation waits for it before returning.
         s.commandErrors["netsh|interface|ipv4|set|subinterface"] = "exec: netsh not found";
       },
       "exec: netsh not found", 8, 2},
      {"ipv6 command",
       [](tapSystemFake& s) { s.commandErrors["netsh|interface|ipv6"] = "exec: netsh not found"; },
       "exec: netsh not found", 9, 2},
      {"adapter index", [](tapSystemFake& s) { s.adapterIndexCode = 87; }, "getadapterindex: ", 10,
       1},
      {"device record", [](tapSystemFake& s) { s.netDeviceError = "[GetNetDeviceByIndex] x"; },
       "[GetNetDeviceByIndex] x", 11, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture log;
    tapSystemFake sys;
    c.fail(sys);
    auto ctx = tunnelContext();
    // The failing index lookup prints a line, checked below.
    zulNetTesting::StdoutCapture out;
    auto st = create(ctx, sys);
    out.Restore();
    ASSERT_FALSE(st);
    // The message must start with the expected text; the index lookup's message has more after the
    // prefix.
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    EXPECT_EQ(sys.Calls().size(), c.calls);
    EXPECT_FALSE(ctx.ReturnTun);
    // With one call the device file never opened, so there is nothing to close.
    if (c.calls > 1) {
      EXPECT_TRUE(sys.pipe.DeviceClosed()) << "the opened device stays open";
    }
    EXPECT_EQ(sys.Background().size(), c.renewCalls)
        << "a started renewal is over when the creation returns";
    if (c.error == "getadapterindex: ") {
      EXPECT_NE(out.Text().find("GetAdapterIndexByGuid Error\n"), std::string::npos);
    }
  }
}

// Only the ARP delete runs netsh by its full path, so only it fails; the creation still makes all
// eleven calls.
TEST(WindowsCreateTun, ACommandThatCannotStartOnlyMattersWhereTheStepSaysSo) {
  tapSystemFake sys;
  sys.commandErrors["C:\\WINDOWS\\system32\\netsh.exe"] = "exec: not found";
  auto ctx = tunnelContext();
  auto st = create(ctx, sys);
  ASSERT_TRUE(st) << "the ARP clean-up's failure is ignored: " << st.error().Message();
  EXPECT_EQ(sys.Calls().size(), 11u);
}

// Close waits for the renewal, so its single log record is there when the lines are read, with the
// code 1 in its message.
TEST(WindowsCreateTun, AFailedDhcpRenewalIsOnlyLogged) {
  logCapture log;
  tapSystemFake sys;
  sys.renewCode = 1;
  auto ctx = tunnelContext();
  ASSERT_TRUE(create(ctx, sys));
  ASSERT_TRUE(ctx.ReturnTun->Close());
  Strings lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error \"DHCPRenew fail\" \"iprenewaddress: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(error 1)"), std::string::npos) << lines[0];
}

// Each case breaks one key or value; the message comes through unchanged and no recorded call is
// made, the device file included.
TEST(WindowsCreateTun, RegistryFailuresEndTheCreationBeforeTheDeviceIsOpened) {
  std::string cls(zulTapTun::kAdapterClassKey), net(zulTapTun::kNetworkConnectionsKey);
  struct Case {
    std::function<void(tapSystemFake&)> fail;
    std::string error;
  } cases[] = {
      {[&](tapSystemFake& s) { s.keys[cls].openError = "regopenkeyex: denied"; },
       "regopenkeyex: denied"},
      {[&](tapSystemFake& s) { s.keys[cls].listError = "regenumkeyex: broken"; },
       "regenumkeyex: broken"},
      {[&](tapSystemFake& s) { s.keys[cls + "\\0001"].values.erase("NetCfgInstanceId"); },
       "no value NetCfgInstanceId"},
      {[&](tapSystemFake& s) { s.keys[net].openError = "regopenkeyex: gone"; },
       "regopenkeyex: gone"},
      {[&](tapSystemFake& s) { s.keys[net + "\\" + kGuid + "\\Connection"].values.clear(); },
       "no value Name"},
  };
  for (const Case& c : cases) {
    tapSystemFake sys;
    c.fail(sys);
    auto ctx = tunnelContext();
    auto st = create(ctx, sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(sys.Calls().empty());
  }
}

// The name fills a fixed record of wide characters, with zeros after the text.
TEST(WindowsCreateTun, AdapterNamesFillTheFixedRecordAndEndInZero) {
  AdapterName name = zulTapTun::GetAdapterNameByGuid(kGuid);
  EXPECT_EQ(text(name), kAdapterName);
  for (size_t i = kAdapterName.size(); i < name.size(); ++i) ASSERT_EQ(name[i], 0) << i;

  // 300 x's: 14 prefix units and 241 x's make 255 units of text, and the last unit stays zero.
  AdapterName longName = zulTapTun::GetAdapterNameByGuid(std::string(300, 'x'));
  EXPECT_EQ(longName.back(), 0) << "the last unit is zero even when the text is longer";
  EXPECT_EQ(text(longName), "\\DEVICE\\TCPIP_" + std::string(255 - 14, 'x'));

  // Through the fake, the map takes index 23 from GetAdapterIndex and the same name record.
  tapSystemFake sys;
  auto map = zulTapTun::NewIP_ADAPTER_INDEX_MAP(kGuid, sys);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Index, 23u);
  EXPECT_EQ(map->Name, name);
}

}  // namespace

namespace {

// The machine's adapters under their GUIDs: GetAdapterIndex of the name built
// from an adapter's GUID gives that adapter's interface index.
TEST(WindowsTapNetwork, TheAdapterIndexOfAGuidIsTheSystemsOwn) {
  // GetAdaptersAddresses must succeed on the first try with 15000 bytes; the uint64_t buffer gives
  // 8-byte alignment and 1876 words, 15008 bytes, at least that many.
  ULONG size = 15000;
  std::vector<uint64_t> buf(size / 8 + 1);
  ASSERT_EQ(::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size),
            0u);
  int checked = 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    std::string guid = a->AdapterName;  // "{...}"
    // Only names in braces are GUIDs to check.
    if (guid.empty() || guid[0] != '{') continue;
    // Without a system argument both calls use the machine itself and must agree with the
    // interface index the adapter list reports.
    auto index = zulTapTun::GetAdapterIndexByGuid(guid);
    ASSERT_TRUE(index) << guid << ": " << index.error().Message();
    EXPECT_EQ(*index, a->IfIndex) << guid;
    auto map = zulTapTun::NewIP_ADAPTER_INDEX_MAP(guid);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Index, a->IfIndex);
    ++checked;
  }
  // At least one adapter must have been compared.
  EXPECT_GT(checked, 0);

  zulNetTesting::StdoutCapture out;
  auto none = zulTapTun::GetAdapterIndexByGuid("{00000000-0000-0000-0000-000000000000}");
  out.Restore();
  ASSERT_FALSE(none);
  // A failed lookup's message starts with "getadapterindex: ", and the lookup prints exactly one
  // line to stdout.
  EXPECT_EQ(none.error().Message().rfind("getadapterindex: ", 0), 0u) << none.error().Message();
  EXPECT_EQ(out.Text(), "GetAdapterIndexByGuid Error\n");
}

}  // namespace
