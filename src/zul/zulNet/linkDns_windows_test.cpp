/*
 * Tests the Windows SetLinkDns by putting a fake netsh first in PATH. The fake is a copy of the
 * PRINT_ARGS_PATH program, and it prints each argument in brackets. The captured stdout then shows
 * the runner's "> " echo line and also how the arguments arrived one by one. fakeNetshOnPath
 * restores PATH and removes its directory when it is destroyed, so its lifetime bounds the change.
 */
#include "zul/zulNet/linkDns.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zul/zulNet/zulNetTesting/stdoutCapture_windows.h"

namespace {

namespace fs = std::filesystem;

// A directory first in the search path holding a "netsh" that prints its
// arguments one a line in brackets (the command runner's test child).
class fakeNetshOnPath {
 public:
  explicit fakeNetshOnPath(bool withNetsh) {
    dir_ =
        fs::temp_directory_path() / ("pallowin-netsh-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    if (withNetsh) {
      fs::copy_file(PRINT_ARGS_PATH, dir_ / "netsh.exe", fs::copy_options::overwrite_existing);
    }
    // A call with no buffer returns the size including the terminating zero. The second call
    // returns the length without it, so the second resize drops the zero.
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    saved_.resize(n);
    n = ::GetEnvironmentVariableW(L"PATH", saved_.data(), n);
    saved_.resize(n);
    // Without netsh: the directory alone, so the system's netsh is not found.
    std::wstring path = dir_.wstring();
    // The fake directory comes first, so its netsh is found before the system's.
    if (withNetsh) path += L";" + saved_;
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
  }
  ~fakeNetshOnPath() {
    ::SetEnvironmentVariableW(L"PATH", saved_.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::wstring saved_;
};

TEST(LinkDnsWindows, EachServerIsOneNetshCommandWithTheAdapterNameAsOneArgument) {
  fakeNetshOnPath netsh(true);
  // A name with blanks checks that it travels as one argument and shows up as the single line
  // "[Local Area Connection 2]".
  zulNet::NetDevice tap(7, "Local Area Connection 2", {zulNet::MustParseCIDR("172.21.0.1/30")});
  std::vector<zulNet::IP> servers = {*zulNet::IP::Parse("114.114.114.114"),
                                     *zulNet::IP::Parse("8.8.8.8")};
  zulNetTesting::StdoutCapture out;
  auto st = zulNet::SetLinkDns(tap, servers);
  ASSERT_TRUE(st) << st.error().Message();
  // The expected output holds only the two set commands, which shows that reverting started no
  // process.
  ASSERT_TRUE(zulNet::RevertLinkDns(tap)) << "reverting runs nothing and never fails";
  out.Restore();
  // Each server gives one echo line, then one bracketed line per argument after the program name;
  // index counts up from 1 in the order of the list.
  EXPECT_EQ(out.Text(),
            "> netsh interface ipv4 add dnsserver Local Area Connection 2 address=114.114.114.114 "
            "index=1\n"
            "[interface]\n[ipv4]\n[add]\n[dnsserver]\n[Local Area Connection 2]\n"
            "[address=114.114.114.114]\n[index=1]\n"
            "> netsh interface ipv4 add dnsserver Local Area Connection 2 address=8.8.8.8 index=2\n"
            "[interface]\n[ipv4]\n[add]\n[dnsserver]\n[Local Area Connection 2]\n"
            "[address=8.8.8.8]\n[index=2]\n");
}

TEST(LinkDnsWindows, ANetshThatCannotStartIsTheFailure) {
  // PATH holds only the empty directory, so starting netsh fails.
  fakeNetshOnPath noNetsh(false);
  zulNet::NetDevice tap(7, "Pallowin", {});
  std::vector<zulNet::IP> servers = {*zulNet::IP::Parse("114.114.114.114"),
                                     *zulNet::IP::Parse("8.8.8.8")};
  zulNetTesting::StdoutCapture out;
  auto st = zulNet::SetLinkDns(tap, servers);
  out.Restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Contains("netsh")) << st.error().Message();
  // Only the first command is echoed: SetLinkDns returns at the first failure and never tries the
  // second server.
  EXPECT_EQ(out.Text(),
            "> netsh interface ipv4 add dnsserver Pallowin address=114.114.114.114 index=1\n")
      << "the first failure stops the list";
}

}  // namespace
