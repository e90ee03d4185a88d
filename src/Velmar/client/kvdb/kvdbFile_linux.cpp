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

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates the missing parents (ordinary modes) and the store directory itself (0700).
zulErr::Status MakeDirectories(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path parent = p.lexically_normal().parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return zulErr::Fail(SysError("mkdir", parent.string(), ec.value()));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return zulErr::Fail(SysError("mkdir", dir, errno));
  return {};
}

}  // namespace

std::string DirectoryProtection() {
  return "mode 0700, owner uid " + std::to_string(geteuid());
}

std::string DataDirectory() {
  return std::string(zulSettings::dataDirectoryLinux);
}

zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name) {
  const std::string path = Join(dir, name);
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
  if (auto st = MakeDirectories(dir); !st) return st;
  // The directory itself must not be a link: a link could lead the secret elsewhere.
  Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return zulErr::Fail(SysError("open", dir, errno));
  struct stat st {};
  if (fstat(dfd.get(), &st) != 0) return zulErr::Fail(SysError("stat", dir, errno));
  if (st.st_uid != geteuid() && fchown(dfd.get(), geteuid(), static_cast<gid_t>(-1)) != 0)
    return zulErr::Fail(SysError("chown", dir, errno));
  if ((st.st_mode & 07777) != 0700 && fchmod(dfd.get(), 0700) != 0)
    return zulErr::Fail(SysError("chmod", dir, errno));

  const std::string path = Join(dir, name);
  Fd fd(
      openat(dfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return zulErr::Fail(SysError("open", path, errno));
  if (fchmod(fd.get(), 0600) != 0) return zulErr::Fail(SysError("chmod", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zulErr::Fail(SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kvdb
