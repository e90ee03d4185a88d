#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

// A fresh directory is always a new one: under the first parent that takes
// it, with a random name, owner-only from the start; a folder of the same base
// name that someone prepared is left alone.
TEST_F(SecureDir, FreshDirectoryIsNewAndOwnerOnly) {
  const fs::path planted = root_ / "Pallowin";
  fs::create_directory(planted);
  fs::permissions(planted, fs::perms::all);
  const std::vector<std::string> parents{(root_ / "missing").string(), root_.string()};
  auto first = zulSecureDir::MakeFreshDirectory(parents, "Pallowin");
  auto second = zulSecureDir::MakeFreshDirectory(parents, "Pallowin");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  for (const std::string& dir : {*first, *second}) {
    const std::string name = fs::path(dir).filename().string();
    EXPECT_EQ(fs::path(dir).parent_path(), root_);
    ASSERT_EQ(name.size(), std::string("Pallowin-").size() + 32) << name;
    EXPECT_TRUE(name.starts_with("Pallowin-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos) << name;
    EXPECT_EQ(mode(dir), 0700u);
  }
  EXPECT_EQ(mode(planted), 0777u) << "the prepared folder was not touched";

  auto none = zulSecureDir::MakeFreshDirectory({(root_ / "missing").string()}, "Pallowin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "mkdir " + (root_ / "missing" / "Pallowin-*").string() + ": no such file or directory");
}

// The siblings of `dir` that a claim moved aside.
std::vector<fs::path> MovedAside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir.parent_path()))
    if (e.path().filename().string().starts_with(dir.filename().string() + ".untrusted-"))
      out.push_back(e.path());
  return out;
}

TEST_F(SecureDir, ClaimKeepsADirectoryOfOurs) {
  const fs::path dir = root_ / "var" / "Pallowin";
  auto made = zulSecureDir::ClaimDirectory(dir.string());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, "");
  EXPECT_EQ(mode(dir), 0700u);
  ASSERT_TRUE(zulSecureDir::WriteFile(dir.string(), "entry", "ours"));
  auto again = zulSecureDir::ClaimDirectory(dir.string() + "/");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "");
  EXPECT_EQ(read(dir / "entry"), "ours");
  EXPECT_TRUE(MovedAside(dir).empty());
}

// What someone else made, or a link planted in the folder's place or in it, is
// moved aside whole (never followed) and a new empty folder takes its place.
TEST_F(SecureDir, ClaimMovesAsideWhatSomeoneElseMade) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;  // to give a file to another user
    void (*plant)(const fs::path& dir, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"link in the folder's place", false,
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, dir);
       }},
      {"link in the folder", false,
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory(dir);
         fs::create_symlink(elsewhere / "entry", dir / "entry");
       }},
      {"a file in the folder's place", false,
       [](const fs::path& dir, const fs::path&) { std::ofstream(dir) << "planted"; }},
      {"folder of another user", true,
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         std::ofstream(dir / "entry") << "planted";
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       }},
      {"entry of another user", true,
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         std::ofstream(dir / "entry") << "planted";
         ASSERT_EQ(chown((dir / "entry").c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::cout << c.name << ": needs root to give a file away: not checked\n";
      continue;
    }
    const fs::path base = root_ / c.name;
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "entry") << "elsewhere";
    const fs::path dir = base / "Pallowin";
    c.plant(dir, elsewhere);
    auto aside = zulSecureDir::ClaimDirectory(dir.string());
    ASSERT_TRUE(aside) << aside.error().Message();
    const std::string name = fs::path(*aside).filename().string();
    ASSERT_EQ(name.size(), std::string("Pallowin.untrusted-").size() + 16) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 19), std::string::npos) << name;
    EXPECT_EQ(MovedAside(dir), std::vector<fs::path>{fs::path(*aside)});
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(read(elsewhere / "entry"), "elsewhere");
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path(), elsewhere / "entry");
  }
}

TEST_F(SecureDir, WriteNewFileNeverReplacesOrFollows) {
  auto dir = zulSecureDir::MakeFreshDirectory({root_.string()}, "Pallowin");
  ASSERT_TRUE(dir);
  const fs::path d(*dir);
  ASSERT_TRUE(zulSecureDir::WriteNewFile(*dir, "vpn_drive.exe", "installer"));
  EXPECT_EQ(read(d / "vpn_drive.exe"), "installer");
  EXPECT_EQ(mode(d / "vpn_drive.exe"), 0600u);
  EXPECT_FALSE(zulSecureDir::WriteNewFile(*dir, "vpn_drive.exe", "other"));
  EXPECT_EQ(read(d / "vpn_drive.exe"), "installer");

  const fs::path elsewhere = root_ / "target";
  fs::create_symlink(elsewhere, d / "linked");
  EXPECT_FALSE(zulSecureDir::WriteNewFile(*dir, "linked", "x"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
