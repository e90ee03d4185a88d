// Writing out and running the TAP driver installer. Every run makes a new
// folder with a random name, protected from its creation so that only the
// system and administrators can change it (under Program Files when it can be
// made there, else under the program data), writes the installer into it as a
// new file, and keeps that file open with read sharing only while it is
// checked against the program's own copy and run: nobody can have prepared
// the folder, nor change the file between the check and the start. The
// installer runs with its own window and is awaited; file and folder are
// removed afterwards. A failure to write or start it is returned.
#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIHooks_windows.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"
#include "zulSettings/Settings.h"

namespace windowsUI {
namespace {

constexpr char kInstallerResource[] = "tap-windows.exe";
constexpr char kInstallerFile[] = "vpn_drive.exe";

// Two repair boxes can be answered at nearly the same time: their installers
// run one after the other.
std::mutex& installLock() {
  static std::mutex m;
  return m;
}

struct StartedHook {
  std::mutex lock;
  std::function<void(const std::string&)> fn;
};
StartedHook& startedHook() {
  static StartedHook h;
  return h;
}

std::string knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? zulSys::Narrow(path) : std::string();
  CoTaskMemFree(path);
  return out;
}

// The folder of one run and the installer in it, removed when the run ends.
class RunFolder {
 public:
  explicit RunFolder(std::string dir) : dir_(std::move(dir)) {}
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(zulSys::Widen(dir_), ec);
    if (ec) zulLog::Log("windowsUI", "driver installer not removed", dir_, ec.message());
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Whether what `file` holds is exactly `expected` (SHA-512 of both).
zulErr::Status checkContent(HANDLE file, const std::string& path,
                            std::span<const uint8_t> expected) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size))
    return zulErr::Fail("stat " + path + ": " + zulSys::SystemErrorText(GetLastError()));
  if (static_cast<uint64_t>(size.QuadPart) != expected.size())
    return zulErr::Fail("check " + path + ": the size differs from the program's copy");
  std::vector<uint8_t> content(expected.size());
  size_t done = 0;
  while (done < content.size()) {
    DWORD got = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    if (!ReadFile(file, content.data() + done, n, &got, nullptr) || got == 0)
      return zulErr::Fail("read " + path + ": " + zulSys::SystemErrorText(GetLastError()));
    done += got;
  }
  if (zulCrypto::Sha512(content) != zulCrypto::Sha512(expected))
    return zulErr::Fail("check " + path + ": the content differs from the program's copy");
  return {};
}

// Starts the installer without arguments and waits for it to end. Its exit
// code is not acted on (a user may cancel it; the next connection shows
// whether the driver works), only logged; a failure to start it is returned.
zulErr::Status runAndWait(const std::string& path) {
  std::wstring program = zulSys::Widen(path);
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return zulErr::Fail("start " + path + ": " + zulSys::SystemErrorText(GetLastError()));
  zulSys::UniqueWinHandle process(pi.hProcess), thread(pi.hThread);
  {
    auto& h = startedHook();
    std::lock_guard l(h.lock);
    if (h.fn) h.fn(path);
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  zulLog::Log("windowsUI", "driver installer ended", static_cast<uint32_t>(code));
  return {};
}

struct ParentsForTest {
  std::mutex lock;
  std::optional<std::vector<std::string>> parents;
};
ParentsForTest& parentsForTest() {
  static ParentsForTest p;
  return p;
}

std::vector<std::string> installerParents() {
  auto& p = parentsForTest();
  std::lock_guard l(p.lock);
  return p.parents ? *p.parents : DriverInstallerParents();
}

// One run: writes the installer, checks it and runs it.
zulErr::Status installOnce() {
  tevCommon::GettevCommonViewResource();
  const auto bytes = Generated::MustGetByteByName(kInstallerResource);
  const std::span<const uint8_t> program(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size());
  auto dir = zulSecureDir::MakeFreshDirectory(installerParents(),
                                              std::string(zulSettings::driverInstallerFolder));
  if (!dir) return std::unexpected(dir.error());
  RunFolder folder(std::move(*dir));
  if (auto st = zulSecureDir::WriteNewFile(
          folder.dir(), kInstallerFile,
          std::string_view(reinterpret_cast<const char*>(program.data()), program.size()));
      !st)
    return st;
  const std::string path = zulSecureDir::Join(folder.dir(), kInstallerFile);
  // Held with read sharing only until the installer has ended: nobody can
  // write, rename or delete it between the check and the run.
  zulSys::UniqueWinHandle held(
      CreateFileW(zulSys::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held) return zulErr::Fail("open " + path + ": " + zulSys::SystemErrorText(GetLastError()));
  if (auto st = checkContent(held.get(), path, program); !st) return st;
  return runAndWait(path);
}

}  // namespace

std::vector<std::string> DriverInstallerParents() {
  std::vector<std::string> parents;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramData}) {
    std::string p = knownFolder(*id);
    if (!p.empty()) parents.push_back(std::move(p));
  }
  return parents;
}

zulErr::Status DoDriverInstall() {
  std::lock_guard l(installLock());
  auto st = installOnce();
  if (!st) zulLog::Log("windowsUI", "driver installer not run", st.error().Message());
  return st;
}

namespace testing {

void SetInstallerStartedForTest(std::function<void(const std::string& path)> fn) {
  auto& h = startedHook();
  std::lock_guard l(h.lock);
  h.fn = std::move(fn);
}

void SetInstallerParentsForTest(std::optional<std::vector<std::string>> parents) {
  auto& p = parentsForTest();
  std::lock_guard l(p.lock);
  p.parents = std::move(parents);
}

}  // namespace testing
}  // namespace windowsUI
