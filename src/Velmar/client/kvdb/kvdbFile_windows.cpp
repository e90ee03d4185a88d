// Windows: the store directory is a protected directory of zulSecureDir (a
// DACL that grants only SYSTEM and Administrators, reapplied with the owner on
// every write). Any user may create folders at the root of C:, so a folder made
// in advance by someone else is taken over rather than trusted.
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

zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name) {
  const std::string path = zulSecureDir::Join(dir, name);
  zulSys::UniqueWinHandle f(CreateFileW(zulSys::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::unexpected(KeyNotExist);
    return zulErr::Fail(SysError("open", path, err));
  }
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
