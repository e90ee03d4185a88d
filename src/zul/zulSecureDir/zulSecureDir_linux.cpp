#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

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

namespace {

std::string errnoText() {
  return zulSys::SystemErrorText(static_cast<uint32_t>(errno));
}

// Empty when the directory open at `dfd` and every entry directly in it are
// the process user's and no entry is a symbolic link; else what was found first.
std::string untrustedDirectory(int dfd) {
  struct stat st {};
  if (fstat(dfd, &st) != 0) return std::string("cannot be examined (") + errnoText() + ")";
  if (st.st_uid != geteuid()) return "has another owner";
  // The listing gets a descriptor of its own; dfd stays the caller's.
  const int listFd = dup(dfd);
  if (listFd < 0) return std::string("cannot be listed (") + errnoText() + ")";
  std::unique_ptr<DIR, int (*)(DIR*)> list(fdopendir(listFd), closedir);
  if (!list) {
    const std::string text = errnoText();
    close(listFd);
    return "cannot be listed (" + text + ")";
  }
  while (const dirent* e = readdir(list.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0)
      return name + " cannot be examined (" + errnoText() + ")";
    if (S_ISLNK(est.st_mode)) return name + " is a link";
    if (est.st_uid != geteuid()) return name + " has another owner";
  }
  return {};
}

}  // namespace

zulErr::Result<std::string> ClaimDirectory(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::filesystem::path parent = std::filesystem::path(path).lexically_normal().parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return zulErr::Fail(SysError("mkdir", parent.string(), ec.value()));
  }
  std::string aside;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    std::string why;
    if (S_ISLNK(st.st_mode)) {
      why = "is a link";
    } else if (!S_ISDIR(st.st_mode)) {
      why = "is not a directory";
    } else {
      zulSys::UniqueFd dfd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      why = dfd ? untrustedDirectory(dfd.get())
                : std::string("cannot be opened (") + errnoText() + ")";
    }
    if (why.empty()) return aside;
    aside = path + ".untrusted-" + zulRand::MustCryptoRandHex(8);
    // rename moves a link itself, never what it leads to.
    if (rename(path.c_str(), aside.c_str()) != 0)
      return zulErr::Fail(SysError("move aside", path + " (" + why + ")", errno));
  } else if (errno != ENOENT) {
    return zulErr::Fail(SysError("stat", path, errno));
  }
  // mkdir fails on a name that is back already: someone else made it meanwhile.
  if (mkdir(path.c_str(), 0700) != 0) return zulErr::Fail(SysError("mkdir", path, errno));
  return aside;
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
