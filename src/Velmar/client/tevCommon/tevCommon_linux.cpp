#include <fstream>
#include <sstream>

#include "Velmar/client/tevCommon/tevCommon.h"

namespace tevCommon {

namespace {

zulErr::Result<std::string> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zulErr::Fail(std::string("open ") + path + ": cannot read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The machine's product UUID as the firmware reports it (readable by root, as
// the client runs), else the installation's machine id.
zulErr::Result<std::string> machineIdentifierOutput() {
  auto product = readAll("/sys/class/dmi/id/product_uuid");
  if (product && product->find_first_not_of(" \t\r\n") != std::string::npos) return product;
  auto machine = readAll("/etc/machine-id");
  if (machine && machine->find_first_not_of(" \t\r\n") != std::string::npos) return machine;
  return zulErr::Fail("no product uuid (/sys/class/dmi/id/product_uuid) and no /etc/machine-id");
}

}  // namespace tevCommon
