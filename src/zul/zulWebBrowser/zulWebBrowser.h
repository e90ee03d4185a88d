// Opens web pages in the user's default browser, never through a command
// interpreter: ShellExecuteW on Windows, xdg-open started directly on Linux.
// Only http and https URLs are opened; any other scheme is opened as http.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulWebBrowser {

class Browser {
 public:
  virtual ~Browser() = default;
  virtual zulErr::Status Open(std::string_view url) = 0;
};

// How long Open waits for an opener program to report failure.
inline constexpr std::chrono::seconds kOpenerWait{3};

// Runs Cmd with Args and then the URL as separate arguments, no shell.
class GenericBrowser : public Browser {
 public:
  GenericBrowser(std::string cmd, std::vector<std::string> args)
      : Cmd(std::move(cmd)), Args(std::move(args)) {}
  zulErr::Status Open(std::string_view url) override;

  std::string Cmd;
  std::vector<std::string> Args;
};

// The URL that is opened: the scheme becomes "http" unless it is "https" (a URL
// without a scheme gets "http://"). Errors for texts that are no URL (control
// characters, spaces, an empty host).
zulErr::Result<std::string> NormaliseURL(std::string_view url);

// The system's browsers for this operating system, tried in order by Open.
const std::vector<std::unique_ptr<Browser>>& Candidates();

// Tries the candidates in order. Errors: "webbrowser.Open: no browser candidate
// found for your OS." and "webbrowser.Open: can't open webpage".
zulErr::Status Open(std::string_view url);
zulErr::Status OpenWith(const std::vector<std::unique_ptr<Browser>>& candidates,
                        std::string_view url);

// Platform part: the candidate list of this operating system.
std::vector<std::unique_ptr<Browser>> SystemCandidates();

#ifdef _WIN32
// Runs fn with COM initialised on the calling thread, as the shell's "open"
// needs: apartment-threaded unless the thread is already in the multithreaded
// apartment, and undone afterwards if this call did it.
zulErr::Status WithComOnThread(const std::function<zulErr::Status()>& fn);
#endif

}  // namespace zulWebBrowser
