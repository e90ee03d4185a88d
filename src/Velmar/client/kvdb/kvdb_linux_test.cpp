#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "zulSettings/Settings.h"

namespace {

using zulTesting::TempDir;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The cache holds the session secret: only its owner may open the directory.
TEST(KvdbLinux, DirectoryIsOwnerOnlyAndRestoredOnEveryWrite) {
  TempDir tmp;
  const auto dir = tmp.Path() / "var/lib/pallowin";
  kvdb::fileCacheStorage store(dir.string());
  ASSERT_TRUE(store.Set("k", "v"));
  EXPECT_EQ(ModeOf(dir), 0700u);
  const auto file = dir / zulCrypto::Md5HexFromString("k");
  EXPECT_EQ(ModeOf(file), 0600u);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());

  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(store.Set("k", "v2"));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  if (geteuid() == 0) {
    // A directory made in advance by another user is taken over.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(store.Set("k", "v3"));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST(KvdbLinux, LinksAreNotFollowed) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.Path() / "elsewhere", tmp.Path() / "linked");
  kvdb::fileCacheStorage viaLink((tmp.Path() / "linked").string());
  EXPECT_FALSE(viaLink.Set("k", "v"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path() / "elsewhere"));

  const auto dir = tmp.Path() / "store";
  kvdb::fileCacheStorage store(dir.string());
  ASSERT_TRUE(store.Set("x", "1"));
  const auto target = tmp.Path() / "victim";
  kvdbTest::WriteAll(target, "keep");
  std::filesystem::create_symlink(target, dir / zulCrypto::Md5HexFromString("k"));
  EXPECT_FALSE(store.Set("k", "secret"));
  EXPECT_EQ(kvdbTest::ReadAll(target), "keep");
}

TEST(KvdbLinux, DataDirectoryIsTheSetting) {
  EXPECT_EQ(kvdb::DataDirectory(), zulSettings::dataDirectoryLinux);
}

}  // namespace
