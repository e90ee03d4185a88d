// The tunnel set-up the program uses while the platform set-up (kwVpnUnix's
// NewVpnClientRequest: the TUN/TAP device and its routes) is not in the tree:
// the request carries the user's credentials, the server address function and
// the real UDP dialer, but no device, so a connection attempt ends with the
// error "[EstablishTun] no tunnel device set-up in this build". Replacing it is
// one line in each platform file.
#pragma once

#include "Velmar/client/tevWebView/tevWebView.h"

namespace tevApplication {

tevWebView::NewVpnClientRequestFunc TunnelSetUpWithoutDevice();

}  // namespace tevApplication
