// winsock2.h before the IP helper headers.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "zul/zulNet/ipHelper.h"
#include "zul/zulNet/syscallError.h"
#include "zul/zulSys/zulSys.h"

namespace zulNet {
namespace {

// The address of a unicast entry; nullopt when it is not an IPv4 or IPv6
// socket address of the length its family needs.
std::optional<IP> sockaddrIp(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return std::nullopt;
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= int(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa.lpSockaddr, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    return IP::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= int(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa.lpSockaddr, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IP::V6(b);
  }
  return std::nullopt;
}

// A mask of `ones` leading one bits of `bits`; an empty IP when ones is out
// of range (such a network contains nothing).
IP prefixMask(unsigned ones, unsigned bits) {
  if (ones > bits) return IP();
  std::array<uint8_t, 16> m{};
  for (unsigned i = 0; i < bits / 8; ++i) {
    unsigned take = ones > 8 * i ? std::min(ones - 8 * i, 8u) : 0;
    m[i] = static_cast<uint8_t>(0xff00 >> take);
  }
  return bits == 32 ? IP::V4(m[0], m[1], m[2], m[3]) : IP::V6(m);
}

}  // namespace

std::vector<NetDevice> ParseAdapterAddresses(const void* first) {
  std::vector<NetDevice> out;
  for (auto* a = static_cast<const IP_ADAPTER_ADDRESSES*>(first); a != nullptr; a = a->Next) {
    std::vector<IPNet> nets;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto ip = sockaddrIp(u->Address);
      if (!ip) continue;
      nets.push_back(IPNet{*ip, prefixMask(u->OnLinkPrefixLength, unsigned(ip->Len()) * 8)});
    }
    std::string name;
    if (a->FriendlyName != nullptr) name = zulSys::Narrow(std::wstring_view(a->FriendlyName));
    out.emplace_back(static_cast<int>(a->IfIndex), std::move(name), std::move(nets));
  }
  return out;
}

zulErr::Result<std::vector<NetDevice>> ListAdapters(IpHelper& api) {
  // 8-byte words: the records hold 64-bit fields.
  std::vector<uint64_t> buf;
  uint32_t size = kAdapterBufferSize;
  for (;;) {
    buf.assign((size + 7) / 8, 0);
    uint32_t rc = api.GetAdaptersAddresses(kAfUnspec, kGaaFlagIncludePrefix, buf.data(), &size);
    if (rc == 0) break;
    // The list may grow between two calls: ask again with the new size.
    if (rc == kErrorBufferOverflow && size > buf.size() * 8) continue;
    return zulErr::Fail(SyscallError("getadaptersaddresses", rc));
  }
  return ParseAdapterAddresses(buf.data());
}

}  // namespace zulNet
