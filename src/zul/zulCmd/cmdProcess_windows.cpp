/*
 * Starts a child program on Windows. lookPath turns the name into a full file path using PATHEXT
 * and PATH. RunProcess builds the quoted command line and prepares the child's standard handles: a
 * pipe plus NUL when capturing, otherwise inheritable copies of this process's own handles. Under
 * launchLock it limits inheritance to those handles through InheritOnly, calls CreateProcessW, and
 * then closes its copies of the child's handles. Finally it reads the pipe to its end and waits
 * for the process, either without limit or up to the wait limit.
 */
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "zul/zulCmd/cmdProcess.h"
#include "zul/zulCmd/zulCmd.h"
#include "zul/zulSys/zulSys.h"

namespace zulCmd::detail {
namespace {

// Accepts any existing entry that is not a directory; whether it can run is not checked.
bool isFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The first call asks for the size including the terminating null, and the second fills the buffer
// and returns the length without it, which the resize trims to. An unset variable gives an empty
// string.
std::wstring envVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// Splits at ';' and drops empty pieces: "a;;b;" gives "a" and "b", and an empty text gives no
// entries.
std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t semi = s.find(L';', start);
    if (semi == std::wstring::npos) semi = s.size();
    if (semi > start) out.push_back(s.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

// The last dot has to come after every separator, so "dir.x\prog" has no extension. The suffix
// from the dot is compared without regard to case, so "prog.EXE" matches ".exe".
bool hasExt(const std::wstring& name, const std::vector<std::wstring>& exts) {
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || name.find_first_of(L"\\/", dot) != std::wstring::npos) {
    return false;
  }
  std::wstring e = name.substr(dot);
  for (const std::wstring& x : exts) {
    if (::CompareStringOrdinal(e.c_str(), -1, x.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  }
  return false;
}

// The program's full path: a name with a directory is used as given (with the
// executable extensions tried); a bare name is searched in PATH only, never in
// the current directory.
zulErr::Result<std::wstring> lookPath(const std::string& name) {
  std::wstring w = zulSys::Widen(name);
  std::wstring pathExt = envVar(L"PATHEXT");
  // An unset or empty PATHEXT falls back to this fixed list.
  std::vector<std::wstring> exts =
      splitList(pathExt.empty() ? std::wstring(L".com;.exe;.bat;.cmd") : pathExt);
  // A name that already ends in a listed extension is tried as it is. Otherwise each extension is
  // appended in list order, so "git" tries "git.com" before "git.exe". An empty result means no
  // file was found.
  auto tryExts = [&](const std::wstring& base) -> std::wstring {
    if (hasExt(base, exts) && isFile(base)) return base;
    for (const std::wstring& e : exts) {
      if (isFile(base + e)) return base + e;
    }
    return {};
  };
  // Any backslash, slash or colon counts as a directory part, so such a name is never searched in
  // PATH.
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    std::wstring found = tryExts(w);
    if (!found.empty()) return found;
    return zulErr::Fail("exec: \"" + name + "\": file does not exist");
  }
  for (std::wstring dir : splitList(envVar(L"PATH"))) {
    // PATH entries may be wrapped in quotes, which are removed before use.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    // Adds the separator so the directory and the name join into one path.
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring found = tryExts(dir + w);
    if (!found.empty()) return found;
  }
  return zulErr::Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

// Inheritable handles exist only between their making and CreateProcess; this
// lock keeps a concurrent launch from inheriting another one's pipe.
std::mutex& launchLock() {
  static std::mutex m;
  return m;
}

// The attribute list that limits what a child inherits to `handles`.
class InheritOnly {
 public:
  // The first call with no buffer only reports the size the list needs. If either step fails,
  // error_ records the cause. list_ stays null when initialisation failed, so the destructor has
  // nothing to delete.
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = ::GetLastError();
      return;
    }
    list_ = list;
    // The list keeps a pointer into handles_, which is why the class cannot be copied and is built
    // in place through optional::emplace.
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      error_ = ::GetLastError();
  }
  ~InheritOnly() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  // ERROR_SUCCESS when the list is ready.
  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points at it
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// The distinct real handles among the child's standard handles.
std::vector<HANDLE> standardHandles(const STARTUPINFOW& si) {
  // Skips slots that are empty or invalid. When capturing, output and error are the same pipe
  // handle, so the list holds it only once.
  std::vector<HANDLE> out;
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

// Returns null for a missing standard handle or a failed duplication, which leaves that slot out
// of what the child inherits.
HANDLE inheritableDup(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE out = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, h, self, &out, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return out;
}

}  // namespace

zulErr::Result<Outcome> RunProcess(const std::vector<std::string>& argv, bool capture,
                                   std::optional<std::chrono::milliseconds> waitLimit) {
  auto path = lookPath(argv.at(0));
  if (!path) return zulErr::Fail(path.error());
  // CreateProcessW may write into its command-line buffer, so the line is passed through a
  // non-const wstring.
  std::wstring cmdLine = zulSys::Widen(MakeCmdLine(argv));

  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  // The size of the extended structure is required when EXTENDED_STARTUPINFO_PRESENT is set.
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;

  zulSys::UniqueWinHandle readEnd, stdIn, stdOut, stdErr;
  PROCESS_INFORMATION pi{};
  {
    // The lock is held from the creation of the inheritable handles until this process's copies
    // are closed after CreateProcessW.
    std::lock_guard lock(launchLock());
    // The pipe and the NUL handle are created inheritable so they can become the child's standard
    // handles.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (capture) {
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, &sa, 0)) {
        return zulErr::Fail("CreatePipe: " + zulSys::SystemErrorText(::GetLastError()));
      }
      readEnd.reset(r);
      stdOut.reset(w);
      ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      // If NUL cannot be opened, the invalid handle is stored and standardHandles leaves it out.
      stdIn.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
      si.hStdInput = stdIn.get();
      si.hStdOutput = stdOut.get();
      // Error output shares the output pipe, so both appear in the buffer in the order they were
      // written.
      si.hStdError = stdOut.get();
    } else {
      stdIn.reset(inheritableDup(::GetStdHandle(STD_INPUT_HANDLE)));
      stdOut.reset(inheritableDup(::GetStdHandle(STD_OUTPUT_HANDLE)));
      stdErr.reset(inheritableDup(::GetStdHandle(STD_ERROR_HANDLE)));
      si.hStdInput = stdIn.get();
      si.hStdOutput = stdOut.get();
      si.hStdError = stdErr.get();
    }
    // The child inherits its standard handles and nothing else: every other
    // inheritable handle of the process (Winsock makes sockets inheritable,
    // the control server's listening one among them) stays out of it.
    const std::vector<HANDLE> inherited = standardHandles(si);
    std::optional<InheritOnly> only;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    // With no standard handle to pass, no attribute list is built and nothing is inherited.
    if (!inherited.empty()) {
      only.emplace(inherited);
      if (only->error() != ERROR_SUCCESS) {
        // An early return here still releases the lock and closes every handle made so far through
        // their owners.
        return zulErr::Fail("fork/exec " + argv[0] + ": " + zulSys::SystemErrorText(only->error()));
      }
      six.lpAttributeList = only->get();
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    BOOL ok = ::CreateProcessW(path->c_str(), cmdLine.data(), nullptr, nullptr,
                               inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr, &si, &pi);
    if (!ok) {
      return zulErr::Fail("fork/exec " + argv[0] + ": " +
                          zulSys::SystemErrorText(::GetLastError()));
    }
    // Closing this process's write end matters: otherwise ReadFile would never see the pipe end,
    // because this process itself would still hold a writer.
    stdIn.reset();
    stdOut.reset();
    stdErr.reset();
  }
  // These handle owners close the process and thread handles on every return path below.
  zulSys::UniqueWinHandle process(pi.hProcess), thread(pi.hThread);

  Outcome out;
  if (capture) {
    char buf[4096];
    DWORD n = 0;
    // Reading stops when ReadFile fails or returns no bytes, which happens once the child and its
    // descendants have closed the write end.
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0)
      out.output.append(buf, n);
  }
  // Capturing ignores waitLimit and waits without limit, since the pipe has already been read to
  // its end.
  const DWORD wait = waitLimit && !capture ? static_cast<DWORD>(waitLimit->count()) : INFINITE;
  const DWORD waited = ::WaitForSingleObject(process.get(), wait);
  // exitCode stays 0 in this case; callers look at stillRunning instead.
  if (waited == WAIT_TIMEOUT) {
    // Still running: it goes on without us (closing our handles does not end it).
    out.stillRunning = true;
    return out;
  }
  if (waited != WAIT_OBJECT_0) {
    return zulErr::Fail("wait: " + zulSys::SystemErrorText(::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return zulErr::Fail("GetExitCodeProcess: " + zulSys::SystemErrorText(::GetLastError()));
  }
  out.exitCode = static_cast<int>(code);
  return out;
}

}  // namespace zulCmd::detail
