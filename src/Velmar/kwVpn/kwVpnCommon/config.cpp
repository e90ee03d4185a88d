/*
 * Builds the default tunnel key once, on first call, and returns that same object every time.
 */
#include "Velmar/kwVpn/kwVpnCommon/config.h"

#include "zulSettings/Settings.h"

namespace kwVpnCommon {

const zulCrypto::Key& GetDefaultKey() {
  static const zulCrypto::Key key = zulCrypto::Get32PskFromString(zulSettings::vpnTunnelKeyText);
  return key;
}

}  // namespace kwVpnCommon
