// The service's small official web site, enough for the pages the client opens
// in the system browser: the registration note, the user pages reached with the
// user's id and session key in the query, and the Windows download page.
//
//   /windowsRegister
//   /?n=Pallowin.tevFront.FrontUser.<UserIndexPage|ProductPage|SystemMessagePage>&Id=&Sk=&UserName=
//   /?n=Pallowin.tevFront.Front.DownloadWindowsPage
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "devserver/devAuth/sessionKeys.h"
#include "devserver/devHttp/devHttp.h"
#include "devserver/devStore/devStore.h"

namespace devWeb {

// HTML text escaping of the five special characters.
std::string Escape(std::string_view text);

class Site {
 public:
  Site(devStore::Store& store, const devAuth::SessionKeys& keys, std::function<int64_t()> now);

  devHttp::Response Handle(const devHttp::Request& request);

 private:
  devHttp::Response userPage(std::string_view page, const devStore::Account& account);

  devStore::Store& store_;
  const devAuth::SessionKeys& keys_;
  std::function<int64_t()> now_;
};

}  // namespace devWeb
