/*
 * Tests of the command runner. They cover how command texts split into arguments, how arguments
 * are quoted for a Windows command line, and that each argument reaches a child unchanged. They
 * also cover how exit codes and start failures are reported, how long StartWithoutEcho waits, and
 * that bare names are not found in the current directory. Each child run is of PRINT_ARGS_PATH,
 * steered by arguments such as exit=N and sleep=MS.
 */
#include "zul/zulCmd/zulCmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zul/zulTesting/zulTesting.h"

namespace {

using Args = std::vector<std::string>;

// The output the helper is expected to print for `args`: each one in square brackets on its own
// line, so an empty argument shows as []; e.g. {"a", ""} gives "[a]\n[]\n".
std::string expectedLines(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]\n";
  return out;
}

// Drops every carriage return, so output with CRLF line ends compares equal to the LF text that
// expectedLines builds.
std::string normalise(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(ZulCmd, SplitsCommandTextsAtEverySpace) {
  EXPECT_EQ(zulCmd::CmdString("wmic csproduct get uuid").Argv(),
            (Args{"wmic", "csproduct", "get", "uuid"}));
  // Splitting is at each single space, so two spaces in a row give an empty argument between them
  // and a trailing space gives an empty last one.
  EXPECT_EQ(zulCmd::CmdString("a  b").Argv(), (Args{"a", "", "b"}));
  EXPECT_EQ(zulCmd::CmdString("a ").Argv(), (Args{"a", ""}));
  EXPECT_EQ(zulCmd::CmdSlice({"netsh", "x y"}).Argv(), (Args{"netsh", "x y"}));

  auto raised = [](auto f) -> std::string {
    try {
      f();
    } catch (const zulErr::Raised& r) {
      return r.error().Message();
    }
    return "no failure";
  };
  EXPECT_EQ(raised([] { zulCmd::CmdString(""); }), "[CmdString] need the path of the command");
  EXPECT_EQ(raised([] { zulCmd::CmdSlice({}); }), "[CmdSlice] need the path of the command");
}

TEST(ZulCmd, QuotesArgumentsByTheWindowsRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
      {"x&y", "x&y"},
  };
  // In these cases, quotes are added only around an empty argument or one with a space or tab. An
  // embedded quote gets a backslash, and backslashes right before a quote are doubled. Trailing
  // backslashes are doubled only when a closing quote follows, so "C:\dir\" stays as it is while
  // "C:\my dir\" ends with two.
  for (const Case& c : cases) EXPECT_EQ(zulCmd::EscapeArg(c.in), c.out) << c.in;
  EXPECT_EQ(zulCmd::MakeCmdLine({"netsh", "interface", "Local Area", ""}),
            "netsh interface \"Local Area\" \"\"");
}

TEST(ZulCmd, EveryArgumentReachesTheChildUnchanged) {
  Args args = {"simple",           "",          "two words", "quote\"inside", "back\\slash",
               "dir with space\\", "trail\\\\", "tab\there", "x&y|z",         "^caret",
               "%PATH%",           "$HOME",     "'single'"};
  Args argv = {PRINT_ARGS_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zulCmd::CmdSlice(argv).CombinedOutput();
  ASSERT_TRUE(r.Err) << r.Err.error().Message();
  EXPECT_EQ(normalise(r.Output), expectedLines(args) + "err\n");
}

TEST(ZulCmd, ExitCodesAndStartFailures) {
  // A non-zero exit makes Err false with "exit status 3", while the output printed before the exit
  // is still returned in Output.
  auto fail = zulCmd::CmdSlice({PRINT_ARGS_PATH, "exit=3"}).CombinedOutput();
  ASSERT_FALSE(fail.Err);
  EXPECT_EQ(fail.Err.error().Message(), "exit status 3");
  EXPECT_EQ(normalise(fail.Output), "[exit=3]\nerr\n");  // kept with the error

  auto run = zulCmd::CmdSlice({PRINT_ARGS_PATH, "exit=1"}).Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "exit status 1");
  // The NotExitStatusCheck forms succeed whatever the exit code. As the missing-program lines
  // below show, they fail, and the Must form throws, when the program cannot be started.
  EXPECT_TRUE(zulCmd::CmdSlice({PRINT_ARGS_PATH, "exit=1"}).RunAndNotExitStatusCheck());
  EXPECT_NO_THROW(zulCmd::CmdSlice({PRINT_ARGS_PATH, "exit=1"}).MustRunAndNotExitStatusCheck());
  EXPECT_TRUE(zulCmd::CmdSlice({PRINT_ARGS_PATH}).Run());

  const char* missing = "pallowin-no-such-program-xyz";
  EXPECT_FALSE(zulCmd::CmdSlice({missing}).Run());
  EXPECT_FALSE(zulCmd::CmdSlice({missing}).RunAndNotExitStatusCheck());
  EXPECT_FALSE(zulCmd::CmdSlice({missing}).CombinedOutput().Err);
  EXPECT_THROW(zulCmd::CmdSlice({missing}).MustRunAndNotExitStatusCheck(), zulErr::Raised);
  auto notFound = zulCmd::CmdSlice({missing}).Run();
  EXPECT_NE(notFound.error().Message().find("executable file not found"), std::string::npos);

  zulCmd::Cmd once = zulCmd::CmdSlice({PRINT_ARGS_PATH});
  EXPECT_TRUE(once.Run());
  auto again = once.Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "exec: already started");
}

// An opener that stays with what it opened (a browser run in the foreground)
// must not hold its caller; one that ends within the limit reports its exit.
TEST(ZulCmd, StartWithoutEchoWaitsAtMostItsLimit) {
  auto t0 = std::chrono::steady_clock::now();
  // The child would sleep 10 s, but the 300 ms limit makes StartWithoutEcho return success while
  // it still runs; the 10 s bound on elapsed time shows it did not wait for the exit.
  EXPECT_TRUE(zulCmd::CmdSlice({PRINT_ARGS_PATH, "sleep=10000"})
                  .StartWithoutEcho(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  auto failed =
      zulCmd::CmdSlice({PRINT_ARGS_PATH, "exit=3"}).StartWithoutEcho(std::chrono::seconds(20));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  EXPECT_TRUE(
      zulCmd::CmdSlice({PRINT_ARGS_PATH, "sleep=50"}).StartWithoutEcho(std::chrono::seconds(20)));
  EXPECT_FALSE(
      zulCmd::CmdSlice({"pallowin-no-such-program-xyz"}).StartWithoutEcho(std::chrono::seconds(1)));
}

// A bare program name is never taken from the current directory.
TEST(ZulCmd, BareNamesAreNotLookedUpInTheCurrentDirectory) {
  namespace fs = std::filesystem;
  zulTesting::TempDir tmp;
  const fs::path& dir = tmp.Path();
  fs::path self = PRINT_ARGS_PATH;
  std::string name = "zulCmdLocalOnly";
  fs::copy_file(self, dir / (name + self.extension().string()),
                fs::copy_options::overwrite_existing);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  auto r = zulCmd::CmdSlice({name}).CombinedOutput();
  auto rDot = zulCmd::CmdSlice({(dir / name).string()}).CombinedOutput();
  // The old directory is restored before any ASSERT, since a failing ASSERT returns at once and
  // would leave the process in the temporary directory.
  fs::current_path(old);
  ASSERT_FALSE(r.Err);
  EXPECT_NE(r.Err.error().Message().find("executable file not found"), std::string::npos);
  EXPECT_TRUE(rDot.Err) << rDot.Err.error().Message();  // with a directory it runs
}

}  // namespace
