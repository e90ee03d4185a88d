// What the program's options take from the platform it runs on.
#pragma once

#include <string>

#include "Velmar/client/tevWebView/tevWebView.h"
#include "zul/zulErr/zulErr.h"

namespace tevApplication {

// Whether the main page follows the status itself: true where no window
// reloads it on a status change (Linux shows the pages in the system browser).
extern const bool kPagesFollowStatus;

// Whether a one-time redirect needs the secret cookie: true where the system
// browser took the launch code (Linux), false where the secret stays in the
// window's own browser control (Windows).
extern const bool kOneTimeRedirectNeedsToken;

// The tunnel set-up of the program (see the platform files).
tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp();

// Undoes the system changes of a tunnel that an earlier run left behind.
zulErr::Status ProductRecoverTunnel();

// The TAP driver check before a connection (see the platform files).
bool ProductCheckWinVpnDrive();

}  // namespace tevApplication
