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
