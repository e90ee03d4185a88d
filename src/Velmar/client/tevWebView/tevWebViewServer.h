// Start and end of the control server in the client process.
#pragma once

#include <functional>
#include <string>

namespace tevWebView {

// Registers the controllers, installs analytics and serves the pages on the
// control listen address; once the server is bound, hands `onListening` a fresh
// launch URL for the window (or the system browser), the only way to the
// server's secret. Then waits for an interrupt or terminate signal and
// disconnects the tunnel. A failure to listen ends the process. Returns only
// after such a signal.
void RunTevWebViewServer(const std::function<void(std::string launchUrl)>& onListening);

// Asks the VPN client to disconnect (nothing happens while it is idle).
void VpnProcessExit();

}  // namespace tevWebView
