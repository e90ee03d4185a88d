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
    // Changed hands while the store runs: the next write takes it back.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(store.Set("k", "v3"));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A directory another user made before the client first ran, with an entry
// of theirs, is moved aside and never read: the store starts empty.
TEST(KvdbLinux, ADirectorySomeoneElseMadeIsMovedAsideAndNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir tmp;
  const auto dir = tmp.Path() / "var/lib/pallowin";
  const auto entry = dir / zulCrypto::Md5HexFromString("ApiAddrList");
  kvdbTest::WriteAll(entry, "planted");
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(entry.c_str(), 65534, 65534), 0);
  kvdbTest::LogRecorder log;
  kvdb::fileCacheStorage store(dir.string());
  EXPECT_EQ(store.Get("ApiAddrList").error(), kvdb::KeyNotExist);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
    if (e.path() != dir) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("pallowin.untrusted-"));
  EXPECT_EQ(kvdbTest::ReadAll(aside[0] / entry.filename()), "planted");
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("error [\"kvdb: data directory made by someone else, moved aside\","))
      << lines[0];
  EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos) << lines[0];
}

TEST(KvdbLinux, LinksAreNotFollowed) {
  TempDir tmp;
  // A link in the directory's place is moved aside before the first use: the
  // store gets a directory of its own, nothing lands where the link led.
  std::filesystem::create_directories(tmp.Path() / "elsewhere");
  kvdbTest::WriteAll(tmp.Path() / "elsewhere" / zulCrypto::Md5HexFromString("k"), "planted");
  std::filesystem::create_directory_symlink(tmp.Path() / "elsewhere", tmp.Path() / "linked");
  kvdb::fileCacheStorage viaLink((tmp.Path() / "linked").string());
  EXPECT_EQ(viaLink.Get("k").error(), kvdb::KeyNotExist);
  ASSERT_TRUE(viaLink.Set("k", "v"));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.Path() / "linked"));
  EXPECT_EQ(kvdbTest::ReadAll(tmp.Path() / "linked" / zulCrypto::Md5HexFromString("k")), "v");
  EXPECT_EQ(kvdbTest::ReadAll(tmp.Path() / "elsewhere" / zulCrypto::Md5HexFromString("k")),
            "planted");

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
