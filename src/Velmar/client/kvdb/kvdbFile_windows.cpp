// Windows: the store directory is a protected directory of zulSecureDir (a
// DACL that grants only SYSTEM and Administrators, reapplied with the owner on
// every write). Any user may create folders at the root of C:, so the store
// claims the folder before its first read (a folder someone else made is moved
// aside) and reads never go through a link or junction.
#include <windows.h>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbFile.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSys/zulSys.h"
#include "zulSettings/Settings.h"

namespace kvdb {
namespace {

zulErr::Error SysError(const char* op, const std::string& path, DWORD code) {
  return zulErr::Error(std::string(op) + " " + path + ": " + zulSys::SystemErrorText(code));
}

}  // namespace

std::string DirectoryProtection() {
  return zulSecureDir::DirectoryProtection();
}

std::string DataDirectory() {
  return std::string(zulSettings::dataDirectoryWindows);
}

bool StoreDirectoryExists(const std::string& dir) {
  if (GetFileAttributesW(zulSys::Widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name) {
  const std::string path = zulSecureDir::Join(dir, name);
  // The entry itself, never what a link or junction leads to.
  zulSys::UniqueWinHandle f(
      CreateFileW(zulSys::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::unexpected(KeyNotExist);
    return zulErr::Fail(SysError("open", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.get(), &info))
    return zulErr::Fail(SysError("stat", path, GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return zulErr::Fail(zulErr::Error("open " + path + ": not a plain file"));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &got, nullptr))
      return zulErr::Fail(SysError("read", path, GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

zulErr::Status WriteStoreFile(const std::string& dir, const std::string& name,
                              std::string_view bytes) {
  return zulSecureDir::WriteFile(dir, name, bytes);
}

}  // namespace kvdb
