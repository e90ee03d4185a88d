// A cache file made once, outside this code, with the development settings
// (openssl enc and Python). The Linux build and the Windows build must both open
// it and, with the same IV, write exactly the same bytes: a cache written by one
// build opens in the other.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "zulSettings/Settings.h"

namespace {

using kvdbTest::ReadAll;
using kvdbTest::WriteAll;
using zulTesting::TempDir;

const std::map<std::string, std::string> kFixtureMap = {
    {"AIpList", "[\"10.20.30.40\",\"10.20.30.41\"]"},
    {"UserInfo", "{\"Email\":\"用户@example.com\",\"Note\":\"<b>&</b>\"}"},
    {"China", "1"},
    {"empty", ""},
    {"Zh加速", "国内访问加速"},
};
constexpr uint8_t kFixtureIv[16] = {0xc0, 0xff, 0xee, 0x00, 0x11, 0x22, 0x33, 0x44,
                                    0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

// MD5 of storeKey | encryptKey | magicCode4 of the settings the fixture was made with.
constexpr std::string_view kFixtureSettings = "9c05700c3d94d27361664e90991a2947";

bool BuiltWithFixtureSettings() {
  std::vector<uint8_t> b(zulSettings::storeKey.begin(), zulSettings::storeKey.end());
  b.insert(b.end(), zulSettings::encryptKey.begin(), zulSettings::encryptKey.end());
  b.insert(b.end(), zulSettings::magicCode4.begin(), zulSettings::magicCode4.end());
  return zulCrypto::Md5Hex(b) == kFixtureSettings;
}

std::string Fixture() {
  return ReadAll(std::filesystem::path(PALLOWIN_SOURCE_DIR) /
                 "src/Velmar/client/kvdb/testdata/dev-settings-cache.txt");
}

void FixtureIv(std::span<uint8_t> iv) {
  std::memcpy(iv.data(), kFixtureIv, iv.size());
}

TEST(KvdbFixture, OpensTheCommittedCacheFile) {
  if (!BuiltWithFixtureSettings())
    GTEST_SKIP() << "built with other cache keys than the development ones";
  const std::string fixture = Fixture();
  ASSERT_EQ(fixture.size(), 292u);
  TempDir tmp;
  WriteAll(tmp.Path() / zulCrypto::Md5HexFromString(zulSettings::storeKey), fixture);
  kvdbTest::LogRecorder log;
  auto store = kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(tmp.Str()));
  EXPECT_TRUE(log.Lines().empty());
  for (const auto& [k, v] : kFixtureMap) EXPECT_EQ(store->Get(k).value(), v) << k;
}

TEST(KvdbFixture, WritesTheSameBytesWithTheSameIv) {
  if (!BuiltWithFixtureSettings())
    GTEST_SKIP() << "built with other cache keys than the development ones";
  TempDir tmp;
  auto store =
      kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(tmp.Str("Pallowin")));
  zulCrypto::SetIvSourceForTest(FixtureIv);
  for (const auto& [k, v] : kFixtureMap) EXPECT_TRUE(store->Set(k, v));
  zulCrypto::SetIvSourceForTest(nullptr);
  EXPECT_EQ(ReadAll(tmp.Path() / "Pallowin" / zulCrypto::Md5HexFromString(zulSettings::storeKey)),
            Fixture());
}

}  // namespace
