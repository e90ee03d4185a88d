/*
 * Tests the per-key file store and the encrypting store built on it. The file store keeps each key
 * in its own file, named by the MD5 hex of the key. The encrypting store loads one sealed file
 * when it is built. That file is base64 of an EncryptV3 envelope around a JSON map. A bad file
 * makes the store log one record naming the failing step and start empty. Seal and Unseal repeat
 * the store's file format, so tests can craft file contents or inspect them. The last test covers
 * the process-wide default holder.
 */
#include "Velmar/client/kvdb/kvdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulRand/zulRand.h"
#include "zulSettings/Settings.h"

namespace {

using kvdbTest::LogRecorder;
using kvdbTest::ReadAll;
using kvdbTest::WriteAll;
using zulTesting::TempDir;

// The encrypting store keeps its whole map under the key storeKey, so on disk its file is named by
// the MD5 hex of that setting.
std::string CacheFileName() {
  return zulCrypto::Md5HexFromString(zulSettings::storeKey);
}

std::shared_ptr<kvdb::CacheStorager> Open(const std::string& dir) {
  return kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir));
}

// Builds file text the way the store writes it: EncryptV3 with encryptKey, then base64. This lets
// cases below give valid envelopes around bad JSON.
std::string Seal(std::string_view plain) {
  auto env =
      zulCrypto::EncryptV3(zulSettings::encryptKey,
                           std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  return zulBinary::Base64Encode(env);
}

// Reverses Seal on text read from disk, to compare the JSON plaintext instead of the ciphertext.
std::string Unseal(const std::string& fileText) {
  auto env = zulBinary::Base64Decode(fileText);
  EXPECT_TRUE(env);
  auto plain = zulCrypto::DecryptV3(zulSettings::encryptKey, *env);
  EXPECT_TRUE(plain);
  return std::string(plain->begin(), plain->end());
}

TEST(KvdbFileStore, OneFilePerKeyNamedByMd5HoldingTheValueBytes) {
  TempDir tmp;
  kvdb::fileCacheStorage store(tmp.Str("a/b/store"));
  auto miss = store.Get("nothing");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), kvdb::KeyNotExist);
  EXPECT_EQ(miss.error().Message(), "key not exist");

  // The length is given, so the embedded NUL does not end the string. All 11 bytes, with CR, LF
  // and 0xff, must come back unchanged.
  const std::string value("bin\0ary\r\n\xff", 11);
  ASSERT_TRUE(store.Set("some key", value));
  EXPECT_EQ(store.Get("some key").value(), value);
  EXPECT_EQ(ReadAll(tmp.Path() / "a/b/store" / zulCrypto::Md5HexFromString("some key")), value);
  ASSERT_TRUE(store.Set("some key", "short"));  // replaces, does not append
  EXPECT_EQ(store.Get("some key").value(), "short");
  ASSERT_TRUE(store.Set("empty", ""));
  EXPECT_EQ(store.Get("empty").value(), "");
}

TEST(KvdbFileStore, WriteErrorsAreReturned) {
  TempDir tmp;
  WriteAll(tmp.Path() / "plainfile", "x");
  // The parent "plainfile" is a regular file, so creating the directory under it fails and Set
  // must return that error.
  kvdb::fileCacheStorage store(tmp.Str("plainfile/sub"));
  auto st = store.Set("k", "v");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
}

TEST(KvdbEncryptStore, FirstStartIsEmptyAndTheFirstSetCreatesTheFile) {
  TempDir tmp;
  const std::string dir = tmp.Str("missing/Pallowin");
  LogRecorder log;
  auto store = Open(dir);
  // A missing file gives exactly one record, step 1 with "key not exist". Loading alone creates no
  // directory, as the check below shows.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], R"(error ["NewEncryptCacheStorage 1","key not exist"])");
  auto miss = store->Get("user");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), kvdb::KeyNotExist);
  EXPECT_FALSE(std::filesystem::exists(dir));

  ASSERT_TRUE(store->Set("user", "alice"));
  const auto file = std::filesystem::path(dir) / CacheFileName();
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::directory_iterator(dir)->path(), file);  // the only file
  EXPECT_EQ(Unseal(ReadAll(file)), R"({"user":"alice"})");
}

TEST(KvdbEncryptStore, ValuesSurviveARestart) {
  TempDir tmp;
  {
    auto store = Open(tmp.Str());
    ASSERT_TRUE(store->Set("b", "2"));
    ASSERT_TRUE(store->Set("a", "1"));
    ASSERT_TRUE(store->Set("b", "two"));
    ASSERT_TRUE(store->Set("empty", ""));
  }
  LogRecorder log;
  auto again = Open(tmp.Str());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(again->Get("a").value(), "1");
  EXPECT_EQ(again->Get("b").value(), "two");
  auto empty = again->Get("empty");
  ASSERT_TRUE(empty);  // an empty value is a value
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(again->Get("c").error(), kvdb::KeyNotExist);
}

TEST(KvdbEncryptStore, FileHoldsSortedHtmlSafeJson) {
  TempDir tmp;
  auto store = Open(tmp.Str());
  ASSERT_TRUE(store->Set("z", "<a href=\"x\">&</a>"));
  ASSERT_TRUE(store->Set("B", "中文"));
  ASSERT_TRUE(store->Set("a", "line\nbreak"));
  const std::string text = ReadAll(tmp.Path() / CacheFileName());
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  EXPECT_EQ(Unseal(text),
            "{\"B\":\"中文\",\"a\":\"line\\nbreak\",\"z\":\"\\u003ca "
            "href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}");
}

TEST(KvdbEncryptStore, SameMapWrittenTwiceGivesNewBytesThatLoadAlike) {
  TempDir tmp;
  auto store = Open(tmp.Str());
  ASSERT_TRUE(store->Set("k", "v"));
  const std::string first = ReadAll(tmp.Path() / CacheFileName());
  ASSERT_TRUE(store->Set("k", "v"));
  const std::string second = ReadAll(tmp.Path() / CacheFileName());
  // Each write seals with a fresh IV, so the same map gives different bytes that still decrypt to
  // the same JSON.
  EXPECT_NE(first, second);
  EXPECT_EQ(Unseal(first), Unseal(second));
}

// A damaged or foreign file: one record from the step that failed, an empty
// store, and the next Set writes a good file again.
TEST(KvdbEncryptStore, BadFilesLoadAsAnEmptyStore) {
  // 64 random bytes pass the length check, which 19 bytes fail, so decryption reaches the
  // magic-code comparison and fails there.
  std::string randomEnvelope = zulBinary::Base64Encode(zulRand::MustCryptoRandBytes(64));
  const zulCrypto::Key otherKey = zulCrypto::Get32PskFromString("another build");
  std::string foreign = zulBinary::Base64Encode(zulCrypto::EncryptV3(
      otherKey, std::span(reinterpret_cast<const uint8_t*>("{\"a\":\"b\"}"), 9)));
  struct Case {
    const char* name;
    std::string file;
    std::string step;
    std::string message;  // empty: any
  } cases[] = {
      {"not base64", "this is not base64!", "NewEncryptCacheStorage 2",
       "illegal base64 data at input byte 4"},
      {"cut base64", Seal("{}").substr(0, 10), "NewEncryptCacheStorage 2", ""},
      {"empty file", "", "NewEncryptCacheStorage 3", "[zulCrypto.DecryptV3] input data too small"},
      {"too short", zulBinary::Base64Encode(std::vector<uint8_t>(19, 7)),
       "NewEncryptCacheStorage 3", "[zulCrypto.DecryptV3] input data too small"},
      {"random bytes", randomEnvelope, "NewEncryptCacheStorage 3",
       "[zulCrypto.DecryptV3] magicCode not match"},
      {"other key", foreign, "NewEncryptCacheStorage 3",
       "[zulCrypto.DecryptV3] magicCode not match"},
      {"not json", Seal("{\"a\":"), "NewEncryptCacheStorage 4", ""},
      {"array", Seal("[\"a\",\"b\"]"), "NewEncryptCacheStorage 4",
       "json: cannot unmarshal array into a map of texts"},
      {"null", Seal("null"), "NewEncryptCacheStorage 4",
       "json: cannot unmarshal null into a map of texts"},
      {"string", Seal("\"text\""), "NewEncryptCacheStorage 4", ""},
      {"number value", Seal("{\"a\":\"x\",\"b\":5}"), "NewEncryptCacheStorage 4", ""},
      {"nested value", Seal("{\"a\":{\"b\":\"c\"}}"), "NewEncryptCacheStorage 4", ""},
      {"trailing garbage", Seal("{\"a\":\"b\"} x"), "NewEncryptCacheStorage 4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteAll(tmp.Path() / CacheFileName(), c.file);
    LogRecorder log;
    auto store = Open(tmp.Str());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returns 0 only when the line starts with the given step, so any
    // message passes when none is given.
    EXPECT_EQ(lines[0].rfind("error [\"" + c.step + "\",", 0), 0u) << lines[0];
    if (!c.message.empty()) {
      EXPECT_EQ(lines[0], "error [\"" + c.step + "\",\"" + c.message + "\"]");
    }
    EXPECT_EQ(store->Get("a").error(), kvdb::KeyNotExist);
    // The next Set replaces the bad file with a good one. After a reopen "a" is still absent, so
    // nothing from the bad file was kept.
    ASSERT_TRUE(store->Set("fresh", "1"));
    auto again = Open(tmp.Str());
    EXPECT_EQ(again->Get("fresh").value(), "1");
    EXPECT_EQ(again->Get("a").error(), kvdb::KeyNotExist);
  }
}

TEST(KvdbEncryptStore, FailedWriteKeepsTheEntryInMemory) {
  TempDir tmp;
  WriteAll(tmp.Path() / "file", "x");
  // The store directory would sit under a regular file, so the write fails. Get still returns "v",
  // so the in-memory map keeps the entry after the failed write.
  auto store = Open(tmp.Str("file/store"));
  auto st = store->Set("k", "v");
  EXPECT_FALSE(st);
  EXPECT_EQ(store->Get("k").value(), "v");
}

TEST(KvdbEncryptStore, ConcurrentSetsAllReachTheFile) {
  TempDir tmp;
  auto store = Open(tmp.Str());
  std::vector<std::thread> threads;
  // 4 threads each set 10 distinct keys, 40 in all. The reopen below checks that no key written by
  // one thread was lost when another thread wrote the file.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->Set(k, k));
        EXPECT_EQ(store->Get(k).value(), k);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto again = Open(tmp.Str());
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) {
      const std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(again->Get(k).value(), k);
    }
}

TEST(KvdbDefaultStore, EmptyUntilInit) {
  // A new holder starts as nullptr until Init gives it a store.
  kvdb::DefaultStore holder;
  EXPECT_EQ(holder.Get(), nullptr);
  TempDir tmp;
  auto store = Open(tmp.Str());
  holder.Init(store);
  EXPECT_EQ(holder.Get(), store);

  // kvdb::Init changes the process-wide holder that other tests share. The earlier store is saved
  // here and put back at the end.
  auto before = kvdb::GetDefaultStorage();
  kvdb::Init(store);
  EXPECT_EQ(kvdb::GetDefaultStorage(), store);
  // Process() returns the same instance on every call, so the free functions all act on one
  // holder.
  EXPECT_EQ(&kvdb::DefaultStore::Process(), &kvdb::DefaultStore::Process());
  kvdb::Init(before);
}

}  // namespace
