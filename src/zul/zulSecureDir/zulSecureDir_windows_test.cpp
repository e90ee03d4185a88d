#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zul/zulSecureDir/zulSecureDir.h"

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

}  // namespace
