/*
 * Takes the single-instance lock on Linux as an exclusive, non-blocking flock on a file named
 * after the lock. CheckAndLock normalises the name, checks that the lock directory exists and
 * belongs to this user with no group or other write bits, then opens and locks the file. The open
 * descriptor is kept in Handle, so the lock lasts as long as the FileMutex.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zul/zulErr/zulErr.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"
#include "zul/zulSys/zulSys.h"
#include "zulSettings/Settings.h"

namespace zulProcessMutex {

struct FileMutex::Handle {
  zulSys::UniqueFd fd;
};

FileMutex::FileMutex(std::string name)
    : Name(std::move(name)), LockDirectory(zulSettings::lockDirectory) {}
FileMutex::~FileMutex() = default;

namespace {

[[noreturn]] void raiseErrno(const std::string& op) {
  zulErr::Panic(zulErr::Error("[CheckAndLock] " + op + ": " + zulSys::SystemErrorText(errno)));
}

}  // namespace

bool FileMutex::CheckAndLock() {
  Name = WithGlobalPrefix(Name);
  std::string base = Name.substr(kGlobalPrefix.size());
  // A bare "Global\\" name, a slash, "." or ".." would put the lock file outside LockDirectory or
  // give it no name.
  if (base.empty() || base.find('/') != std::string::npos || base == "." || base == "..") {
    zulErr::Panic(zulErr::Error("[CheckAndLock] bad lock name " + Name));
  }
  // The directory belongs to root and nobody else may write in it, so no other
  // user can plant or hold the lock file.
  if (::mkdir(LockDirectory.c_str(), 0700) != 0 && errno != EEXIST) raiseErrno("mkdir");
  struct stat st;
  // lstat does not follow a symlink, so a link standing in for the directory fails the S_ISDIR
  // test below.
  if (::lstat(LockDirectory.c_str(), &st) != 0) raiseErrno("stat");
  // Mask 022 is the group and other write bits; the owner must be the effective user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    zulErr::Panic(zulErr::Error("[CheckAndLock] unsafe lock directory " + LockDirectory));
  }
  std::string path = LockDirectory + "/" + base + ".lock";
  auto h = std::make_unique<Handle>();
  // O_NOFOLLOW refuses a symlink planted at the lock file's own path.
  h->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!h->fd) raiseErrno("open " + path);
  // flock locks belong to the open file description, so a second FileMutex in this same process
  // opens a fresh one and also gets EWOULDBLOCK.
  if (::flock(h->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    raiseErrno("flock " + path);
  }
  std::string line = "create handle " + std::to_string(h->fd.get()) + "\n";
  (void)!::write(1, line.data(), line.size());
  // Storing the handle keeps the descriptor, and with it the lock, open until the FileMutex is
  // destroyed.
  handle_ = std::move(h);
  return true;
}

}  // namespace zulProcessMutex
