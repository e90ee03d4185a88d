/*
 * Turns an adapter GUID into the fixed-size adapter name that iphlpapi expects, looks up the
 * adapter's interface index through TapSystem, and pairs the two into the index map that DHCPRenew
 * passes to IpRenewAddress. Each step stops at the first failure and passes its error up. A
 * non-zero system return code becomes a syscall error.
 */
#include <algorithm>
#include <string>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/syscallError.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"
#include "zul/zulSys/zulSys.h"

namespace zulTapTun {

AdapterName GetAdapterNameByGuid(std::string_view guid) {
  std::wstring name = zulSys::Widen("\\DEVICE\\TCPIP_" + std::string(guid));
  AdapterName out{};
  // Copies at most 256 units, so a longer name is cut short. The next line forces the last unit to
  // zero, so the name is always terminated. Example: the 14-character prefix plus a 38-character
  // braced GUID gives 52 units, and the value-initialised rest stays zero.
  std::copy_n(name.begin(), std::min(name.size(), out.size()), out.begin());
  out.back() = L'\0';
  return out;
}

zulErr::Result<uint32_t> GetAdapterIndexByGuid(std::string_view guid, TapSystem& sys) {
  AdapterName name = GetAdapterNameByGuid(guid);
  uint32_t index = 0;
  // index is only meaningful when rc is 0.
  uint32_t rc = sys.GetAdapterIndex(name, &index);
  if (rc != 0) {
    zulLog::WriteStdout("GetAdapterIndexByGuid Error\n");
    return zulErr::Fail(zulNet::SyscallError("getadapterindex", rc));
  }
  return index;
}

zulErr::Result<IP_ADAPTER_INDEX_MAP> NewIP_ADAPTER_INDEX_MAP(std::string_view guid,
                                                             TapSystem& sys) {
  auto index = GetAdapterIndexByGuid(guid, sys);
  if (!index) return zulErr::Fail(index.error());
  IP_ADAPTER_INDEX_MAP map;
  map.Index = *index;
  // Rebuilt from the same guid, so it matches the name the index was looked up with.
  map.Name = GetAdapterNameByGuid(guid);
  return map;
}

zulErr::Status DHCPRenew(std::string_view guid, TapSystem& sys) {
  auto map = NewIP_ADAPTER_INDEX_MAP(guid, sys);
  if (!map) return zulErr::Fail(map.error());
  uint32_t rc = sys.IpRenewAddress(*map);
  if (rc != 0) return zulErr::Fail(zulNet::SyscallError("iprenewaddress", rc));
  return {};
}

}  // namespace zulTapTun
