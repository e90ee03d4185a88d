/*
 * Keeps the client's session state in the process's default key-value store and builds the UI
 * status from an installed reader plus the stored route choice. Reads go through storeGet, which
 * turns a missing store into an error. Writes go through mustStoreSet, which raises on a missing
 * store or a failed write. The status reader and the test identifier source each have their own
 * mutex and are copied out under it, so the call itself runs unlocked. The machine identifier is
 * read from the machine once and then served from the store.
 */
#include "Velmar/client/tevCommon/tevCommon.h"

#include <mutex>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevClientConfig/tevClientConfig.h"
#include "Velmar/client/tevCommon/Resource/Resource.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace tevCommon {

namespace {

std::mutex readerLock;
std::shared_ptr<VpnStatusReader> statusReader;

std::mutex sourceLock;
std::function<zulErr::Result<std::string>()> identifierSource;

// Fetched on every call, so a store installed later by kvdb::Init is used at once.
std::shared_ptr<kvdb::CacheStorager> store() {
  return kvdb::GetDefaultStorage();
}

zulErr::Result<std::string> storeGet(std::string_view key) {
  auto s = store();
  if (!s) return zulErr::Fail("[tevCommon] the default store is not installed");
  return s->Get(key);
}

void mustStoreSet(std::string_view key, std::string_view value) {
  auto s = store();
  if (!s) zulErr::Panic("[tevCommon] the default store is not installed");
  zulErr::PanicIfError(s->Set(key, value));
}

// Strips only these six ASCII characters and only at the ends, so inner line breaks survive: "A
// \r\nB \r\n" becomes "A \r\nB".
std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

void SetVpnStatusReader(std::shared_ptr<VpnStatusReader> reader) {
  std::lock_guard l(readerLock);
  statusReader = std::move(reader);
}

UiStatus GetUiStatus() {
  // The reader is copied under the lock and called outside it, so a slow reader never blocks
  // SetVpnStatusReader, and a reader replaced mid-call stays alive through the copy.
  std::shared_ptr<VpnStatusReader> reader;
  {
    std::lock_guard l(readerLock);
    reader = statusReader;
  }
  UiStatus s;
  if (reader) {
    s.ConnectStatus = reader->GetCurrentStatus();
    s.LastError = reader->GetLastError();
  } else {
    s.ConnectStatus = kwVpnCommon::VpnClientStatus(kwVpnCommon::VpnClientStatusDisConnected);
  }
  s.IsChinaRoute = GetIsChinaRoute();
  return s;
}

std::string GetOfficialWebsiteUrl() {
  return tevClientConfig::QorDnsLookupFromCache("OfficialWebsiteSchemeAndAddr");
}

void MustSetFrontUserInfo(const tevVpnAccountClient::FrontUserInfo& info) {
  auto json = zulRpc::Marshal(info);
  if (!json) zulErr::Panic(json.error());
  mustStoreSet(kFrontUserInfoKey, *json);
}

zulErr::Result<tevVpnAccountClient::FrontUserInfo> GetFrontUserInfo() {
  auto text = storeGet(kFrontUserInfoKey);
  if (!text) return std::unexpected(text.error());
  tevVpnAccountClient::FrontUserInfo info;
  if (auto s = zulRpc::Unmarshal(*text, info); !s) return std::unexpected(s.error());
  return info;
}

// Logout stores "" instead of removing the key. GetFrontUserInfo then fails because the empty text
// does not unmarshal.
void MustDelFrontUserInfo() {
  mustStoreSet(kFrontUserInfoKey, "");
}

void MustSetIsChinaRoute(bool isChinaRoute) {
  mustStoreSet(kIsChinaRouteKey, isChinaRoute ? "true" : "false");
}

// A missing store, a missing key, or any text other than the JSON literal true reads as false.
bool GetIsChinaRoute() {
  auto text = storeGet(kIsChinaRouteKey);
  if (!text) return false;
  bool v = false;
  if (!zulRpc::Unmarshal(*text, v)) return false;
  return v;
}

zulErr::Status ReloadFrontUserInfo() {
  // A missing key or the empty text left by logout returns here, before any client is made, so no
  // request is sent.
  auto stored = GetFrontUserInfo();
  if (!stored) return std::unexpected(stored.error());
  auto client =
      tevVpnAccountClient::NewClient(tevClientConfig::QorDnsLookupFromCache("ApiAddrList"));
  tevVpnAccountClient::ClientRequestContext ctx;
  ctx.Id = stored->Id;
  ctx.Sk = stored->Sk;
  auto fresh = client.GetFrontUserInfo(ctx);
  if (!fresh) return std::unexpected(fresh.error());
  // A success without a record would log the user out by storing nothing;
  // keep the stored record and say so instead.
  if (!*fresh) return zulErr::Fail("[ReloadFrontUserInfo] the service sent no user record");
  MustSetFrontUserInfo(**fresh);
  return {};
}

UUID MustGetUUID() {
  return UUID{MustGetWindowsUUID(), "Windows"};
}

std::string MustGetWindowsUUID() {
  // An empty stored value counts as absent and leads to a fresh read from the machine.
  if (auto stored = storeGet(kWindowsUUIDKey); stored && !stored->empty()) return *stored;
  std::function<zulErr::Result<std::string>()> source;
  {
    std::lock_guard l(sourceLock);
    source = identifierSource;
  }
  auto output = source ? source() : MachineIdentifierOutput();
  // Raises before anything is stored, so a failed read leaves the key untouched.
  if (!output) zulErr::Panic("Error get uuid faild: " + output.error().Message());
  std::string id = trimSpace(*output);
  mustStoreSet(kWindowsUUIDKey, id);
  return id;
}

Generated::Generated& GettevCommonViewResource() {
  // The set is built once, but Init runs on every call; each call returns the same object.
  static Generated::Generated set({&Resource::GetPackage()});
  set.Init();
  return set;
}

void SetMachineIdentifierSourceForTest(std::function<zulErr::Result<std::string>()> source) {
  std::lock_guard l(sourceLock);
  identifierSource = std::move(source);
}

}  // namespace tevCommon
