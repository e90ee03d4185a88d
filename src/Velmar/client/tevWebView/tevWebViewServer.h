// Start and end of the control server in the client process.
#pragma once

namespace tevWebView {

// Registers the controllers, installs analytics and serves the pages on the
// control listen address; then waits for an interrupt or terminate signal and
// disconnects the tunnel. A failure to listen ends the process. Returns only
// after such a signal.
void RunTevWebViewServer();

// Asks the VPN client to disconnect (nothing happens while it is idle).
void VpnProcessExit();

}  // namespace tevWebView
