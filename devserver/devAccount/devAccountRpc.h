// The account service's functions ("/ClientApi") on the sealed call protocol:
// JSON records in, JSON records out, decisions by Accounts.
#pragma once

#include <string>

#include "devserver/devAccount/devAccountLogic.h"
#include "devserver/devRpc/devRpc.h"
#include "zul/zulCrypto/zulCrypto.h"

namespace devAccount {

// What every user record offers besides the account itself.
struct Offer {
  std::string OfficialWebsite;  // scheme and address of the web site
  std::string VpnServerAddr;
};

// The key the client seals its account service calls with (build setting).
zulCrypto::Key ServiceKey();

// Adds every function of the service. `offer` is read at each call (it is
// filled in before serving starts).
void Register(devRpc::Service& service, Accounts& accounts, const Offer& offer);

}  // namespace devAccount
