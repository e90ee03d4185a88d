// Linux: the store directory is owned by the process's user (root for the
// client) with mode 0700, restored on every write; files are 0600 and are never
// reached through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbFile.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSys/zulSys.h"
#include "zulSettings/Settings.h"

namespace kvdb {
namespace {

// "open /var/lib/pallowin/x: permission denied", as the system's file errors read.
zulErr::Error SysError(const char* op, const std::string& path, int err) {
  std::string text = zulSys::SystemErrorText(static_cast<uint32_t>(err));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return zulErr::Error(std::string(op) + " " + path + ": " + text);
}

using Fd = zulSys::UniqueFd;

}  // namespace

std::string DirectoryProtection() {
  return zulSecureDir::DirectoryProtection();
}

std::string DataDirectory() {
  return std::string(zulSettings::dataDirectoryLinux);
}

bool StoreDirectoryExists(const std::string& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name) {
  const std::string path = zulSecureDir::Join(dir, name);
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(KeyNotExist);
    return zulErr::Fail(SysError("open", path, errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zulErr::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

zulErr::Status WriteStoreFile(const std::string& dir, const std::string& name,
                              std::string_view bytes) {
  return zulSecureDir::WriteFile(dir, name, bytes);
}

}  // namespace kvdb
