/*
 * Builds the error text from the call name, the system's words for the code, and the number
 * itself.
 */
#include "zul/zulNet/syscallError.h"

#include <string>

#include "zul/zulSys/zulSys.h"

namespace zulNet {

zulErr::Error SyscallError(std::string_view name, uint32_t code) {
  return zulErr::Error(std::string(name) + ": " + zulSys::SystemErrorText(code) + " (error " +
                       std::to_string(code) + ")");
}

}  // namespace zulNet
