// Writing out and running the TAP driver installer. The installer is written to
// a directory under the machine's program data that only the system and
// administrators can change (never to a folder that ordinary users could alter
// between the write and the start), run with its own window, awaited, and
// removed again.
#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <shlobj.h>

#include <mutex>
#include <string>

#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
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
// run one after the other, and neither overwrites the file the other runs.
std::mutex& installLock() {
  static std::mutex m;
  return m;
}

std::string programData() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? zulSys::Narrow(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty())
    zulErr::Panic("[DoDriverInstall] no program data directory: " +
                  zulSys::SystemErrorText(static_cast<uint32_t>(hr)));
  return out;
}

// Starts the installer without arguments and waits for it to end. Its outcome
// is not acted on (the next connection shows whether the driver works), only
// logged.
void runAndWait(const std::string& path) {
  std::wstring program = zulSys::Widen(path);
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    zulLog::Log("windowsUI", "driver installer not started",
                zulSys::SystemErrorText(GetLastError()));
    return;
  }
  zulSys::UniqueWinHandle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  zulLog::Log("windowsUI", "driver installer ended", static_cast<uint32_t>(code));
}

}  // namespace

std::string DriverInstallerPath() {
  return zulSecureDir::Join(
      zulSecureDir::Join(programData(), std::string(zulSettings::driverInstallerFolder)),
      kInstallerFile);
}

void DoDriverInstall() {
  std::lock_guard l(installLock());
  tevCommon::GettevCommonViewResource();
  const auto bytes = Generated::MustGetByteByName(kInstallerResource);
  const std::string dir =
      zulSecureDir::Join(programData(), std::string(zulSettings::driverInstallerFolder));
  zulErr::PanicIfError(zulSecureDir::WriteFile(
      dir, kInstallerFile,
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  const std::string path = zulSecureDir::Join(dir, kInstallerFile);
  runAndWait(path);
  if (!DeleteFileW(zulSys::Widen(path).c_str()))
    zulLog::Log("windowsUI", "driver installer not removed", path,
                zulSys::SystemErrorText(GetLastError()));
}

}  // namespace windowsUI
