#include <unistd.h>

#include <cerrno>

#include "zul/zulLog/zulLog.h"

namespace zulLog {

uint32_t WriteStdout(std::string_view bytes) {
  // One write call for the whole line; a pipe keeps writes up to PIPE_BUF whole
  // and a file opened for append keeps any size whole.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<uint32_t>(errno);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void WriteStderr(std::string_view bytes) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace zulLog
