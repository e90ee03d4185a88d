// Windows only: the five IP helper calls behind the device list and the route
// table, over raw buffers, and the route system built on them. The real
// IpHelper calls iphlpapi; tests put a recording one in its place and check
// the rows and buffers byte for byte.
//
// Every call answers the IP helper's own return code (0 on success).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/route.h"

namespace zulNet {

// A forward row as the system takes it: fourteen 32-bit words in machine
// order, 56 bytes.
inline constexpr size_t kForwardRowSize = 56;
using ForwardRowBytes = std::span<const uint8_t, kForwardRowSize>;

// Codes and arguments the route system uses.
inline constexpr uint32_t kAfUnspec = 0;
inline constexpr uint32_t kGaaFlagIncludePrefix = 0x10;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr uint32_t kErrorNotFound = 1168;
// First buffer sizes of the two reads.
inline constexpr uint32_t kAdapterBufferSize = 15000;
inline constexpr uint32_t kForwardTableBufferSize = 4096;

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  // buf must be 8-byte aligned; *size is its size in, the size needed out.
  virtual uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* buf,
                                        uint32_t* size) = 0;
  // A 4-byte row count followed by the rows.
  virtual uint32_t GetIpForwardTable(void* buf, uint32_t* size, bool order) = 0;
  virtual uint32_t CreateIpForwardEntry(ForwardRowBytes row) = 0;
  virtual uint32_t SetIpForwardEntry(ForwardRowBytes row) = 0;
  virtual uint32_t DeleteIpForwardEntry(ForwardRowBytes row) = 0;
};

// iphlpapi itself (process-wide, stateless).
IpHelper& SystemIpHelper();

// The route system over an IpHelper. Errors name the call and the row and
// carry the system's error number: "CreateIpForwardEntry 1.2.3.0/24 via
// 10.0.0.1 if 3: <system text> (error 5)", "getadaptersaddresses: ...".
std::unique_ptr<RouteSystem> NewWindowsRouteSystem(IpHelper& api);

// The device list: GetAdaptersAddresses of IPv4 and IPv6 with prefixes into
// 15000 bytes, again with the size it asks for while it answers 111.
zulErr::Result<std::vector<NetDevice>> ListAdapters(IpHelper& api);

// The devices of a GetAdaptersAddresses answer (the first adapter record of
// the buffer, the rest linked from it).
std::vector<NetDevice> ParseAdapterAddresses(const void* first);

}  // namespace zulNet
