#include "Velmar/client/tevCommon/tevCommon.h"
#include "zul/zulCmd/zulCmd.h"

namespace tevCommon {

// The command's whole output, standard error included.
zulErr::Result<std::string> MachineIdentifierOutput() {
  auto r = zulCmd::CmdString("wmic csproduct get uuid").CombinedOutput();
  if (!r.Err) return std::unexpected(r.Err.error());
  return std::move(r.Output);
}

}  // namespace tevCommon
