#include <string.h>
#include <unistd.h>

#include "zul/zulSys/zulSys.h"

namespace zulSys {

void FdTraits::Close(int fd) noexcept {
  ::close(fd);
}

std::string SystemErrorText(uint32_t code) {
  char buf[256];
  // The GNU form returns the text, which may or may not be buf.
  const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

}  // namespace zulSys
