#include <sys/stat.h>
#include <unistd.h>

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
    char tmpl[] = "/tmp/zulSecureDir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(SecureDir, MakesTheDirectoryOwnerOnlyAndTakesAnOpenOneOver) {
  const fs::path dir = root_ / "a" / "b" / "Pallowin";
  ASSERT_TRUE(zulSecureDir::MakeDirectory(dir.string()));
  EXPECT_EQ(mode(dir), 0700u);
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(zulSecureDir::MakeDirectory(dir.string()));
  EXPECT_EQ(mode(dir), 0700u);
}

TEST_F(SecureDir, WriteFileReplacesTheContentWithAnOwnerOnlyFile) {
  const fs::path dir = root_ / "Pallowin";
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "vpn_drive.exe", "first, longer content"));
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "vpn_drive.exe", "second"));
  EXPECT_EQ(read(dir / "vpn_drive.exe"), "second");
  EXPECT_EQ(mode(dir / "vpn_drive.exe"), 0600u);
  EXPECT_EQ(zulSecureDir::Join(dir.string(), "x"), (dir / "x").string());
}

TEST_F(SecureDir, RefusesLinks) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / "linked");
  auto st = zulSecureDir::WriteFile((root_ / "linked").string(), "f", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + (root_ / "linked").string() + ": not a directory");
  EXPECT_FALSE(fs::exists(elsewhere / "f"));

  // A planted link in place of the file is not followed either.
  const fs::path dir = root_ / "Pallowin";
  ASSERT_TRUE(zulSecureDir::MakeDirectory(dir.string()));
  fs::create_symlink(elsewhere / "target", dir / "f");
  EXPECT_FALSE(zulSecureDir::WriteFile(dir.string(), "f", "x"));
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
}

}  // namespace
