#include <windows.h>

#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "zul/zulSys/zulSys.h"

namespace kwVpnUnix {

zulErr::Status RenameOver(const std::string& from, const std::string& to) {
  // Replaces `to` in one step; written through so the rename is on disk when
  // the call returns.
  if (!MoveFileExW(zulSys::Widen(from).c_str(), zulSys::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return zulErr::Fail("rename " + from + " " + to + ": " +
                        zulSys::SystemErrorText(GetLastError()));
  }
  return {};
}

}  // namespace kwVpnUnix
