#include <fstream>
#include <sstream>

#include "Velmar/client/tevCommon/tevCommon.h"

namespace tevCommon {

namespace {

zulErr::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zulErr::Fail(std::string("open ") + path + ": cannot read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

zulErr::Result<std::string> MachineIdentifierFromFiles(const std::string& productUuidPath,
                                                       const std::string& machineIdPath) {
  auto product = readAll(productUuidPath);
  if (product && product->find_first_not_of(" \t\r\n") != std::string::npos) return product;
  auto machine = readAll(machineIdPath);
  if (machine && machine->find_first_not_of(" \t\r\n") != std::string::npos) return machine;
  return zulErr::Fail("no product uuid (" + productUuidPath + ") and no " + machineIdPath);
}

// The machine's product UUID as the firmware reports it (readable by root, as
// the client runs), else the installation's machine id.
zulErr::Result<std::string> MachineIdentifierOutput() {
  return MachineIdentifierFromFiles("/sys/class/dmi/id/product_uuid", "/etc/machine-id");
}

}  // namespace tevCommon
