// What the portable part of windowsUI asks of its platform file.
#pragma once

#include <string>

namespace windowsUI::platform {

// Queues a load of `url` in the window (nothing without a window).
void QueueNavigate(const std::string& url);
// Asks the user whether to install the driver, with `text`; true: install.
bool AskDriverInstall(const std::string& text);

}  // namespace windowsUI::platform
