#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "zul/zulRand/zulRand.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSys/zulSys.h"

namespace zulSecureDir {
namespace {

// "open /var/lib/pallowin/x: permission denied", as the system's file errors read.
zulErr::Error SysError(const char* op, const std::string& path, int err) {
  std::string text = zulSys::SystemErrorText(static_cast<uint32_t>(err));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return zulErr::Error(std::string(op) + " " + path + ": " + text);
}

// Creates the missing parents (ordinary modes) and the directory itself (0700),
// then opens it (never through a link) and makes it the process user's, 0700.
zulErr::Result<zulSys::UniqueFd> openDirectory(const std::string& dir) {
  std::filesystem::path parent = std::filesystem::path(dir).lexically_normal().parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return zulErr::Fail(SysError("mkdir", parent.string(), ec.value()));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return zulErr::Fail(SysError("mkdir", dir, errno));
  zulSys::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return zulErr::Fail(SysError("open", dir, errno));
  struct stat st {};
  if (fstat(dfd.get(), &st) != 0) return zulErr::Fail(SysError("stat", dir, errno));
  if (st.st_uid != geteuid() && fchown(dfd.get(), geteuid(), static_cast<gid_t>(-1)) != 0)
    return zulErr::Fail(SysError("chown", dir, errno));
  if ((st.st_mode & 07777) != 0700 && fchmod(dfd.get(), 0700) != 0)
    return zulErr::Fail(SysError("chmod", dir, errno));
  return dfd;
}

}  // namespace

std::string DirectoryProtection() {
  return "mode 0700, owner uid " + std::to_string(geteuid());
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

zulErr::Status MakeDirectory(const std::string& dir) {
  auto dfd = openDirectory(dir);
  if (!dfd) return std::unexpected(dfd.error());
  return {};
}

namespace {

zulErr::Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zulErr::Fail(SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

zulErr::Result<std::string> MakeFreshDirectory(const std::vector<std::string>& parents,
                                               const std::string& prefix) {
  // A name that exists is drawn again; 128 random bits make a second clash
  // all but impossible, so a few draws are plenty.
  constexpr int kDraws = 4;
  std::string failures;
  for (const std::string& parent : parents) {
    int last = 0;
    for (int i = 0; i < kDraws; ++i) {
      const std::string dir = Join(parent, prefix + "-" + zulRand::MustCryptoRandHex(16));
      // mkdir never follows a link in the last component and fails on any
      // existing name: the directory is new, the process user's, 0700.
      if (mkdir(dir.c_str(), 0700) == 0) return dir;
      last = errno;
      if (last != EEXIST) break;
    }
    if (!failures.empty()) failures += "; ";
    failures += SysError("mkdir", Join(parent, prefix + "-*"), last).Message();
  }
  if (failures.empty()) failures = "mkdir " + prefix + ": no parent directory";
  return zulErr::Fail(failures);
}

zulErr::Status WriteNewFile(const std::string& dir, const std::string& name,
                            std::string_view bytes) {
  const std::string path = Join(dir, name);
  zulSys::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return zulErr::Fail(SysError("open", path, errno));
  return writeAll(fd.get(), path, bytes);
}

zulErr::Status WriteFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  auto dfd = openDirectory(dir);
  if (!dfd) return std::unexpected(dfd.error());
  const std::string path = Join(dir, name);
  zulSys::UniqueFd fd(openat(dfd->get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return zulErr::Fail(SysError("open", path, errno));
  if (fchmod(fd.get(), 0600) != 0) return zulErr::Fail(SysError("chmod", path, errno));
  return writeAll(fd.get(), path, bytes);
}

}  // namespace zulSecureDir
