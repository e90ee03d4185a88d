#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

#include "zulSettings/Settings.h"

namespace windowsUI {

std::string PagesUrl() {
  return "http://" + std::string(zulSettings::controlListenAddr);
}

}  // namespace windowsUI
