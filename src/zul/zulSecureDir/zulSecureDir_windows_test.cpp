#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSecureDir/zulSecureDirTesting_windows.h"

namespace {

namespace fs = std::filesystem;

class SecureDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zulSecureDir-" + std::to_string(GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

// Owner Administrators; protected DACL: full control, inherited by files and
// folders, for SYSTEM and Administrators only.
TEST_F(SecureDir, ProtectionGrantsOnlySystemAndAdministrators) {
  EXPECT_EQ(zulSecureDir::DirectoryProtection(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST_F(SecureDir, WriteFileMakesTheDirectoryAndReplacesTheContent) {
  const fs::path dir = root_ / "a" / "Pallowin";
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "vpn_drive.exe", "first, longer content"));
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "vpn_drive.exe", "second"));
  EXPECT_EQ(read(dir / "vpn_drive.exe"), "second");
  EXPECT_EQ(zulSecureDir::Join(dir.string(), "x"), dir.string() + "\\x");
}

TEST_F(SecureDir, RefusesWhatIsNotAPlainDirectory) {
  const fs::path file = root_ / "Pallowin";
  std::ofstream(file) << "planted";
  auto st = zulSecureDir::MakeDirectory(file.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + file.string() + ": not a plain directory");
}

using zulSecureDirTesting::CreationSecurityKept;
using zulSecureDirTesting::DaclOf;

// A fresh directory is always a new one: under the first parent that takes
// it, with a random name, protected from its creation; a folder of the same
// base name that someone prepared is left alone.
TEST_F(SecureDir, FreshDirectoryIsNewAndProtected) {
  const fs::path planted = root_ / "Pallowin";
  fs::create_directory(planted);
  std::ofstream(planted / "vpn_drive.exe") << "planted";
  const std::vector<std::string> parents{(root_ / "missing").string(), root_.string()};
  auto first = zulSecureDir::MakeFreshDirectory(parents, "Pallowin");
  auto second = zulSecureDir::MakeFreshDirectory(parents, "Pallowin");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  const bool securityKept = CreationSecurityKept(root_);
  for (const std::string& dir : {*first, *second}) {
    const std::string name = fs::path(dir).filename().string();
    EXPECT_EQ(fs::path(dir).parent_path(), root_);
    ASSERT_EQ(name.size(), std::string("Pallowin-").size() + 32) << name;
    EXPECT_TRUE(name.starts_with("Pallowin-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos) << name;
    EXPECT_TRUE(fs::is_empty(dir));
    if (securityKept) EXPECT_EQ(DaclOf(dir), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }
  EXPECT_EQ(read(planted / "vpn_drive.exe"), "planted");

  auto none = zulSecureDir::MakeFreshDirectory({(root_ / "missing").string()}, "Pallowin");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("mkdir " + (root_ / "missing").string() +
                                                 "\\Pallowin-*: "))
      << none.error().Message();
}

// The siblings of `dir` whose names start with its name + ".untrusted-".
std::vector<fs::path> MovedAside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir.parent_path()))
    if (e.path().filename().string().starts_with(dir.filename().string() + ".untrusted-"))
      out.push_back(e.path());
  return out;
}

// A folder of ours (made by the claim, written by this process) is kept with
// its entries, the second claim and every later one alike.
TEST_F(SecureDir, ClaimKeepsADirectoryOfOurs) {
  const fs::path dir = root_ / "Pallowin";
  auto first = zulSecureDir::ClaimDirectory(dir.string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "");
  ASSERT_TRUE(fs::is_directory(dir));
  if (CreationSecurityKept(root_)) EXPECT_EQ(DaclOf(dir), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "entry", "ours"));
  for (int i = 0; i < 2; ++i) {
    auto again = zulSecureDir::ClaimDirectory(dir.string());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, "");
  }
  EXPECT_EQ(read(dir / "entry"), "ours");
  EXPECT_TRUE(MovedAside(dir).empty());
}

// A folder that someone else made, or planted an entry in, is moved aside
// whole and replaced by a new empty one; nothing in it is read or changed.
TEST_F(SecureDir, ClaimMovesAsideWhatSomeoneElseMade) {
  struct Case {
    const char* name;
    bool folderForeign;  // else the planted entry is
  };
  bool anyShown = false;
  for (const Case c : {Case{"foreign folder", true}, Case{"foreign entry", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name / "Pallowin";
    fs::create_directories(dir);
    std::ofstream(dir / "entry") << "planted";
    if (!zulSecureDirTesting::GiveAway(c.folderForeign ? dir : dir / "entry")) {
      std::cout << c.name << ": this system does not keep an owner: not checked\n";
      continue;
    }
    anyShown = true;
    auto aside = zulSecureDir::ClaimDirectory(dir.string());
    ASSERT_TRUE(aside) << aside.error().Message();
    const std::string name = fs::path(*aside).filename().string();
    EXPECT_EQ(fs::path(*aside).parent_path(), dir.parent_path());
    ASSERT_EQ(name.size(), std::string("Pallowin.untrusted-").size() + 16) << name;
    EXPECT_TRUE(name.starts_with("Pallowin.untrusted-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 19), std::string::npos) << name;
    EXPECT_EQ(MovedAside(dir), std::vector<fs::path>{fs::path(*aside)});
    EXPECT_EQ(read(fs::path(*aside) / "entry"), "planted");
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // The new folder is ours: claimed again, it stays.
    auto again = zulSecureDir::ClaimDirectory(dir.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "");
  }
  if (!anyShown) GTEST_SKIP() << "this system does not keep the owner of a file";
}

// A link in the folder's place is moved aside itself, never followed: what it
// leads to stays as it was.
TEST_F(SecureDir, ClaimMovesAsideALinkInThePlaceOfTheFolder) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "entry") << "elsewhere";
  const fs::path dir = root_ / "Pallowin";
  if (!CreateSymbolicLinkW(
          dir.wstring().c_str(), elsewhere.wstring().c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !(GetFileAttributesW(dir.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system makes no directory links here (error " << GetLastError() << ")";
  auto aside = zulSecureDir::ClaimDirectory(dir.string());
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_TRUE(GetFileAttributesW(fs::path(*aside).wstring().c_str()) &
              FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(read(elsewhere / "entry"), "elsewhere");
}

// A plain file where the folder should be is moved aside the same way.
TEST_F(SecureDir, ClaimMovesAsideAFileInThePlaceOfTheFolder) {
  const fs::path dir = root_ / "Pallowin";
  std::ofstream(dir) << "planted";
  auto aside = zulSecureDir::ClaimDirectory(dir.string());
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_EQ(read(*aside), "planted");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SecureDir, WriteNewFileNeverReplaces) {
  auto dir = zulSecureDir::MakeFreshDirectory({root_.string()}, "Pallowin");
  ASSERT_TRUE(dir);
  const fs::path d(*dir);
  ASSERT_TRUE(zulSecureDir::WriteNewFile(*dir, "vpn_drive.exe", "installer"));
  EXPECT_EQ(read(d / "vpn_drive.exe"), "installer");
  EXPECT_FALSE(zulSecureDir::WriteNewFile(*dir, "vpn_drive.exe", "other"));
  EXPECT_EQ(read(d / "vpn_drive.exe"), "installer");
}

}  // namespace
