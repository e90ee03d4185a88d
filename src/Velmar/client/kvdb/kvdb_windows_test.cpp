#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <iostream>
#include <vector>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbFile.h"
#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "zul/zulSecureDir/zulSecureDirTesting_windows.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zulSettings/Settings.h"

namespace {

using zulTesting::TempDir;

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  return CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(sid, buf);
}

bool IsProtected(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  zulSys::UniqueWinLocal owner(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  return GetSecurityDescriptorControl(sd, &control, &rev) && (control & SE_DACL_PROTECTED);
}

// Whether this system keeps the DACL set on a directory (wine reports success
// but may keep only the Unix mode bits).
bool KeepsDirectoryDacls(const std::filesystem::path& probe) {
  std::filesystem::create_directories(probe);
  zulSys::UniqueWinLocal emptyAcl(LocalAlloc(LPTR, sizeof(ACL)));
  PACL empty = static_cast<PACL>(emptyAcl.get());
  InitializeAcl(empty, sizeof(ACL), ACL_REVISION);
  SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.wstring().c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, empty, nullptr);
  const bool kept = IsProtected(probe);
  // Open it again so that the temporary directory can be removed.
  SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.wstring().c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr);
  return kept;
}

// The directory's DACL: protected, and granting only SYSTEM and Administrators.
void ExpectOwnerOnly(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  zulSys::UniqueWinLocal owner(sd);  // dacl points into it
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &rev));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  bool system = false, admins = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (IsSid(sid, WinLocalSystemSid))
      system = true;
    else if (IsSid(sid, WinBuiltinAdministratorsSid))
      admins = true;
    else
      ADD_FAILURE() << "an ACE for another account";
  }
  EXPECT_TRUE(system);
  EXPECT_TRUE(admins);
}

TEST(KvdbWindows, DirectoryGrantsOnlySystemAndAdministrators) {
  TempDir tmp;
  const auto dir = tmp.Path() / "Pallowin";
  kvdb::fileCacheStorage store(dir.string());
  ASSERT_TRUE(store.Set("k", "v"));
  EXPECT_EQ(store.Get("k").value(), "v");
  if (!KeepsDirectoryDacls(tmp.Path() / "probe"))
    GTEST_SKIP() << "this system does not keep directory DACLs";
  ExpectOwnerOnly(dir);

  // Opened up by someone: the next write closes it again.
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.wstring().c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(store.Set("k", "v2"));
  ExpectOwnerOnly(dir);
  EXPECT_EQ(store.Get("k").value(), "v2");
}

// The siblings of `dir` that a claim moved aside.
std::vector<std::filesystem::path> MovedAside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
    if (e.path().filename().string().starts_with(dir.filename().string() + ".untrusted-"))
      out.push_back(e.path());
  return out;
}

// A folder of ours keeps its entries from one start to the next.
TEST(KvdbWindows, WritesAndReadsBackThroughTheEncryptingStore) {
  TempDir tmp;
  const std::string dir = tmp.Str("Pallowin");
  {
    auto store = kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir));
    ASSERT_TRUE(store->Set("UserInfo", "{\"Email\":\"用户@example.com\"}"));
    ASSERT_TRUE(store->Set("China", "0"));
  }
  kvdbTest::LogRecorder log;
  auto again = kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir));
  EXPECT_EQ(again->Get("UserInfo").value(), "{\"Email\":\"用户@example.com\"}");
  EXPECT_EQ(again->Get("China").value(), "0");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(MovedAside(dir).empty());
}

// Any user may make C:\Pallowin before the client first runs and plant a
// cache entry sealed with the program's key (a service address of their own):
// the store moves such a folder aside and starts empty, so the planted value
// is never used. Planted here as the program itself would write it, then made
// another user's: the folder, or only the entry.
TEST(KvdbWindows, AFolderSomeoneElseMadeIsMovedAsideAndNotRead) {
  struct Case {
    const char* name;
    bool folder;  // else the entry
  };
  bool anyShown = false;
  for (const Case c : {Case{"folder", true}, Case{"entry", false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::filesystem::path dir = tmp.Path() / "Pallowin";
    {
      auto planter =
          kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir.string()));
      ASSERT_TRUE(planter->Set("ApiAddrList", "[\"http://203.0.113.9:80\"]"));
    }
    using zulSecureDirTesting::GiveAway;
    bool owned = true;
    if (c.folder) {
      owned = GiveAway(dir);
    } else {
      for (const auto& e : std::filesystem::directory_iterator(dir))
        owned = GiveAway(e.path()) && owned;
    }
    if (!owned) {
      std::cout << c.name << ": this system does not keep an owner: not checked\n";
      continue;
    }
    anyShown = true;
    kvdbTest::LogRecorder log;
    auto store =
        kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir.string()));
    auto got = store->Get("ApiAddrList");
    ASSERT_FALSE(got) << "the planted value was read: " << *got;
    EXPECT_EQ(got.error(), kvdb::KeyNotExist);
    const auto aside = MovedAside(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_FALSE(std::filesystem::is_empty(aside[0])) << "the planted entry went with it";
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    const auto lines = log.Lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("error [\"kvdb: data directory made by someone else, moved aside\","))
        << lines[0];
    EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos) << lines[0];
    // The new folder is the store's own: what it writes now is read back.
    ASSERT_TRUE(store->Set("ApiAddrList", "[\"http://127.0.0.1:8080\"]"));
    auto reopened =
        kvdb::NewEncryptCacheStorage(std::make_shared<kvdb::fileCacheStorage>(dir.string()));
    EXPECT_EQ(reopened->Get("ApiAddrList").value(), "[\"http://127.0.0.1:8080\"]");
  }
  if (!anyShown) GTEST_SKIP() << "this system does not keep the owner of a file";
}

// Owner Administrators; protected DACL: full control, inherited by files and
// folders, for SYSTEM and Administrators only.
TEST(KvdbWindows, ProtectionGrantsOnlySystemAndAdministrators) {
  EXPECT_EQ(kvdb::DirectoryProtection(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(KvdbWindows, DataDirectoryIsTheSetting) {
  EXPECT_EQ(kvdb::DataDirectory(), zulSettings::dataDirectoryWindows);
  EXPECT_EQ(kvdb::DataDirectory(), "C:\\Pallowin");
}

}  // namespace
