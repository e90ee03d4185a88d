/*
 * Implements RenameOver with std::rename, and on failure returns an error naming both paths and
 * the system's text for errno.
 */
#include <cerrno>
#include <cstdio>

#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "zul/zulSys/zulSys.h"

namespace kwVpnUnix {

zulErr::Status RenameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return zulErr::Fail("rename " + from + " " + to + ": " +
                        zulSys::SystemErrorText(static_cast<uint32_t>(errno)));
  }
  return {};
}

}  // namespace kwVpnUnix
