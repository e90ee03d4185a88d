// Windows: the store directory is a protected directory of zulSecureDir (a
// DACL that grants only SYSTEM and Administrators, reapplied with the owner on
// every write). Any user may create folders at the root of C:, so a folder made
// in advance by someone else is taken over rather than trusted.
#include <windows.h>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbFile.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zulSettings/Settings.h"

namespace kvdb {
namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Utf8(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code, without the trailing line break.
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    text = Utf8(buf, n);
  } else {
    text = "Windows error " + std::to_string(code);
  }
  if (buf) LocalFree(buf);
  return text;
}

zulErr::Error SysError(const char* op, const std::string& path, DWORD code) {
  return zulErr::Error(std::string(op) + " " + path + ": " + ErrorText(code));
}

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

}  // namespace

std::string DirectoryProtection() {
  return zulSecureDir::DirectoryProtection();
}

std::string DataDirectory() {
  return std::string(zulSettings::dataDirectoryWindows);
}

zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name) {
  const std::string path = zulSecureDir::Join(dir, name);
  Handle f(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::unexpected(KeyNotExist);
    return zulErr::Fail(SysError("open", path, err));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr))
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
