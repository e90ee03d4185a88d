// The web browser control (IWebBrowser2) inside the main window, hosted through
// the OLE container interfaces of BrowserSite. UI thread only: it is made, used
// and closed on the thread that owns its parent window.
#pragma once

#include <windows.h>
// windows.h first: the OLE headers need its types.
#include <exdisp.h>
#include <ole2.h>

#include <memory>
#include <string>

#include "zul/zulErr/zulErr.h"
#include "zul/zulSys/ComPtr.h"

namespace windowsUI {

class BrowserSite;

class BrowserHost {
 public:
  // Makes the control in `parent` over `rect`, active in place. An error says
  // why there is no control (no HTML engine on the machine, a COM failure).
  static zulErr::Result<std::unique_ptr<BrowserHost>> Create(HWND parent, const RECT& rect);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Opens `url` in the control itself ("_self").
  HRESULT Navigate(const std::string& url);
  // Loads the current page again.
  HRESULT Refresh();
  void Resize(const RECT& rect);
  // Gives the page the keyboard focus.
  void Focus();
  // Lets the page handle its keys (Tab, Enter, shortcuts) before the window
  // does; true when the page took the message.
  bool TranslateAccelerator(MSG* msg);

 private:
  explicit BrowserHost(HWND parent);
  HWND parent_;
  zulSys::ComPtr<BrowserSite> site_;
  zulSys::ComPtr<IOleObject> object_;
  zulSys::ComPtr<IWebBrowser2> browser_;
  zulSys::ComPtr<IOleInPlaceActiveObject> active_;
};

// "0x80040111 ..." for a failed COM call: the code and the system's text.
std::string HresultText(HRESULT hr);

}  // namespace windowsUI
