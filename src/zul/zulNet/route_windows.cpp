// winsock2.h before the IP helper headers.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <cstring>
#include <type_traits>

#include "zul/zulNet/ipHelper.h"
#include "zul/zulNet/syscallError.h"

namespace zulNet {
namespace {

// The portable row and the system's MIB_IPFORWARDROW must both be kForwardRowSize bytes and the
// portable row a plain trivially copyable struct, so a row can move between them by memcpy alone.
static_assert(sizeof(mIB_IPFORWARDROW) == kForwardRowSize &&
              std::is_standard_layout_v<mIB_IPFORWARDROW> &&
              std::is_trivially_copyable_v<mIB_IPFORWARDROW>);
static_assert(sizeof(MIB_IPFORWARDROW) == kForwardRowSize);

// Copies the portable row's bytes unchanged into the system's row type, relying on the two sizes
// checked above.
MIB_IPFORWARDROW toSystemRow(ForwardRowBytes row) {
  MIB_IPFORWARDROW r;
  std::memcpy(&r, row.data(), sizeof r);
  return r;
}

// Passes each request straight to the IP helper library, carrying the size through a ULONG and
// writing back whatever size the system reports.
class systemIpHelper final : public IpHelper {
 public:
  uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* buf,
                                uint32_t* size) override {
    ULONG n = *size;
    ULONG rc =
        ::GetAdaptersAddresses(family, flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buf), &n);
    *size = n;
    return rc;
  }
  uint32_t GetIpForwardTable(void* buf, uint32_t* size, bool order) override {
    ULONG n = *size;
    DWORD rc = ::GetIpForwardTable(static_cast<MIB_IPFORWARDTABLE*>(buf), &n, order);
    *size = n;
    return rc;
  }
  uint32_t CreateIpForwardEntry(ForwardRowBytes row) override {
    MIB_IPFORWARDROW r = toSystemRow(row);
    return ::CreateIpForwardEntry(&r);
  }
  uint32_t SetIpForwardEntry(ForwardRowBytes row) override {
    MIB_IPFORWARDROW r = toSystemRow(row);
    return ::SetIpForwardEntry(&r);
  }
  uint32_t DeleteIpForwardEntry(ForwardRowBytes row) override {
    MIB_IPFORWARDROW r = toSystemRow(row);
    return ::DeleteIpForwardEntry(&r);
  }
};

// The row's words in machine order, as the system takes them.
ForwardRowBytes bytesOf(const mIB_IPFORWARDROW& row) {
  return ForwardRowBytes(reinterpret_cast<const uint8_t*>(&row), kForwardRowSize);
}

class windowsRouteSystem final : public RouteSystem {
 public:
  explicit windowsRouteSystem(IpHelper& api) : api_(api) {}

  zulErr::Result<std::vector<NetDevice>> ListDevices() override { return ListAdapters(api_); }

  // The buffer is held in 32-bit words, so it is 4-byte aligned and the size is rounded up: 5716
  // bytes give 1429 words. The answer starts with the row count, with the rows right after it.
  zulErr::Result<std::vector<mIB_IPFORWARDROW>> ReadForwardTable() override {
    std::vector<uint32_t> buf;
    uint32_t size = kForwardTableBufferSize;
    for (;;) {
      buf.assign((size + 3) / 4, 0);
      uint32_t rc = api_.GetIpForwardTable(buf.data(), &size, false);
      if (rc == 0) break;
      // The table may grow between two calls: ask again with the new size.
      if (rc == kErrorInsufficientBuffer && size > buf.size() * 4) continue;
      return zulErr::Fail(SyscallError("GetIpForwardTable", rc));
    }
    size_t count = buf[0];
    // Rows that fit after the count word: 4096 bytes give 1024 words, and (1023 × 4) / 56 is 73
    // rows; a larger count is refused before any copy.
    size_t room = (buf.size() - 1) * 4 / kForwardRowSize;
    if (count > room) {
      return zulErr::Fail("GetIpForwardTable: " + std::to_string(count) +
                          " rows do not fit the answer");
    }
    std::vector<mIB_IPFORWARDROW> rows(count);
    if (count > 0)
      std::memcpy(static_cast<void*>(rows.data()), buf.data() + 1, count * kForwardRowSize);
    return rows;
  }

  // An existing route is a result, not a failure, so the caller can go on to replace it; other
  // codes become a SyscallError naming the row.
  zulErr::Result<RowResult> CreateEntry(const mIB_IPFORWARDROW& row) override {
    uint32_t rc = api_.CreateIpForwardEntry(bytesOf(row));
    if (rc == 0) return RowResult::Done;
    if (rc == kErrorObjectAlreadyExists) return RowResult::AlreadyExists;
    return zulErr::Fail(SyscallError("CreateIpForwardEntry " + RowText(row), rc));
  }

  zulErr::Result<RowResult> SetEntry(const mIB_IPFORWARDROW& row) override {
    uint32_t rc = api_.SetIpForwardEntry(bytesOf(row));
    if (rc == 0) return RowResult::Done;
    return zulErr::Fail(SyscallError("SetIpForwardEntry " + RowText(row), rc));
  }

  // NotFound is likewise returned rather than failed, letting callers treat a route already gone
  // as done.
  zulErr::Result<RowResult> DeleteEntry(const mIB_IPFORWARDROW& row) override {
    uint32_t rc = api_.DeleteIpForwardEntry(bytesOf(row));
    if (rc == 0) return RowResult::Done;
    if (rc == kErrorNotFound) return RowResult::NotFound;
    return zulErr::Fail(SyscallError("DeleteIpForwardEntry " + RowText(row), rc));
  }

 private:
  IpHelper& api_;
};

}  // namespace

// One helper, built on first call and shared by every caller.
IpHelper& SystemIpHelper() {
  static systemIpHelper api;
  return api;
}

std::unique_ptr<RouteSystem> NewWindowsRouteSystem(IpHelper& api) {
  return std::make_unique<windowsRouteSystem>(api);
}

// The process-wide route system over SystemIpHelper, also built on first call.
RouteSystem& SystemRouteSystem() {
  static windowsRouteSystem sys(SystemIpHelper());
  return sys;
}

}  // namespace zulNet
