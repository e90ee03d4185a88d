// Opens web pages in the user's default browser, never through a command
// interpreter: ShellExecuteW on Windows, xdg-open started directly on Linux.
// Only http and https URLs are opened; any other scheme is opened as http.
// A local file (OpenFile) is opened only through its absolute path, as a
// file:// URL made here (Linux).
//
// RedirectPage: a URL that must stay off command lines (other local users
// can read them) reaches the browser as a local page that moves on to it,
// written into a fresh directory that only this user can read.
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
  // Opens the local file at an absolute path; not every browser can.
  virtual zulErr::Status OpenFile(std::string_view absolutePath);
};

// How long Open waits for an opener program to report failure.
inline constexpr std::chrono::seconds kOpenerWait{3};

// Runs Cmd with Args and then the URL as separate arguments, no shell.
class GenericBrowser : public Browser {
 public:
  GenericBrowser(std::string cmd, std::vector<std::string> args)
      : Cmd(std::move(cmd)), Args(std::move(args)) {}
  zulErr::Status Open(std::string_view url) override;
  // The file's file:// URL (FileURL) as the last argument.
  zulErr::Status OpenFile(std::string_view absolutePath) override;

  std::string Cmd;
  std::vector<std::string> Args;
};

// The URL that is opened: the scheme becomes "http" unless it is "https" (a URL
// without a scheme gets "http://"). Errors for texts that are no URL (control
// characters, spaces, an empty host).
zulErr::Result<std::string> NormaliseURL(std::string_view url);

// "file://" + an absolute POSIX path, every byte but letters, digits, "-._~"
// and "/" percent-encoded. Errors for a path that is not absolute.
zulErr::Result<std::string> FileURL(std::string_view absolutePath);

// The system's browsers for this operating system, tried in order by Open.
const std::vector<std::unique_ptr<Browser>>& Candidates();

// Tries the candidates in order. Errors: "webbrowser.Open: no browser candidate
// found for your OS." and "webbrowser.Open: can't open webpage".
zulErr::Status Open(std::string_view url);
zulErr::Status OpenWith(const std::vector<std::unique_ptr<Browser>>& candidates,
                        std::string_view url);

// Opens a local file (a page the program wrote) with the first candidate that
// can; the same errors as Open.
zulErr::Status OpenFile(std::string_view absolutePath);
zulErr::Status OpenFileWith(const std::vector<std::unique_ptr<Browser>>& candidates,
                            std::string_view absolutePath);

// The page of a RedirectPage: it moves on to `url` by location.replace (no
// entry in the history), a link without scripts. Errors for what Open would
// not open unchanged (only http and https URLs).
zulErr::Result<std::string> RedirectPageHtml(std::string_view url);

// A RedirectPage on disk: "launch.html" in a new directory under the first of
// `parents` where one can be made (zulSecureDir: owner only, never one that
// existed). The object removes the file and its directory.
class RedirectPage {
 public:
  static zulErr::Result<std::unique_ptr<RedirectPage>> Write(
      std::string_view url, const std::vector<std::string>& parents);
  ~RedirectPage();
  RedirectPage(const RedirectPage&) = delete;
  RedirectPage& operator=(const RedirectPage&) = delete;

  // The page's absolute path.
  const std::string& Path() const { return path_; }

 private:
  RedirectPage(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

// Platform part: the candidate list of this operating system.
std::vector<std::unique_ptr<Browser>> SystemCandidates();

#ifdef _WIN32
// Runs fn with COM initialised on the calling thread, as the shell's "open"
// needs: apartment-threaded unless the thread is already in the multithreaded
// apartment, and undone afterwards if this call did it.
zulErr::Status WithComOnThread(const std::function<zulErr::Status()>& fn);
#endif

}  // namespace zulWebBrowser
