/*
 * Hosts the web browser control in a window. Create first checks that the HTML engine can be made.
 * It then creates the control, gives it a BrowserSite as client site and activates it in place
 * over the given rectangle, keeping its IOleObject, its IWebBrowser2 and, when offered, its
 * IOleInPlaceActiveObject. The site and the host share the control pointer: the site uses it only
 * to pass position changes back, and the destructor clears it before the control's pointer is
 * released. Navigate, Refresh, Resize, Focus and TranslateAccelerator forward to those interfaces,
 * so they all assume Create succeeded.
 */
#include "Velmar/client/tevWinUI/windowsUI/browserHost_windows.h"

#include <atomic>
#include <cstdio>

#include "zul/zulSys/zulSys.h"

namespace windowsUI {

// The container side of the control: its client site, in-place site and frame.
// The control calls these on the UI thread. There are no menus, tool bars or
// borders to share, so most requests are answered with "not implemented" and
// the control uses the whole client area of the window.
class BrowserSite final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame {
 public:
  // refs_ starts at 1, so whoever creates the site holds the first reference.
  explicit BrowserSite(HWND window) : window_(window) {}

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IOleWindow maps to the in-place site, but both IOleWindow bases answer GetWindow with
    // window_, so either cast gives the same result.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (riid == IID_IOleInPlaceUIWindow || riid == IID_IOleInPlaceFrame) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // Every interface handed out carries one reference, which the caller releases.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count is atomic so concurrent AddRef and Release calls cannot lose an update; at zero the
  // site deletes itself, which is why its destructor is private.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // No container object is offered; the out pointer is nulled so the caller never reads a stale
  // value.
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (shared by the site and the frame)
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* out) override {
    if (!out) return E_POINTER;
    *out = window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc,
                                             LPRECT pos, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO info) override {
    // All five outputs are written, so a single missing pointer fails the whole call.
    if (!frame || !doc || !pos || !clip || !info) return E_POINTER;
    *frame = static_cast<IOleInPlaceFrame*>(this);
    // The frame handed out is this object, with a reference for the caller; doc stays null because
    // no separate document window exists.
    AddRef();
    *doc = nullptr;
    // Position and clip are both the full client area, so the control fills the window.
    GetClientRect(window_, pos);
    GetClientRect(window_, clip);
    info->fMDIApp = FALSE;
    info->hwndFrame = window_;
    // The frame has no accelerators of its own, and TranslateAccelerator below answers S_FALSE for
    // every message.
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  // When the control asks to move and is still set, the new rectangle is applied at once as both
  // position and clip; without a control or rectangle nothing happens, yet S_OK is returned.
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT rect) override {
    zulSys::ComPtr<IOleInPlaceObject> inPlace;
    if (object_ && rect &&
        SUCCEEDED(object_->QueryInterface(IID_IOleInPlaceObject, inPlace.putVoid())))
      inPlace->SetObjectRects(rect, rect);
    return S_OK;
  }

  // IOleInPlaceUIWindow and IOleInPlaceFrame
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override {
    return INPLACE_E_NOTOOLSPACE;
  }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // The control, for position changes it asks for; cleared before it closes.
  void SetObject(IOleObject* object) { object_ = object; }

 private:
  ~BrowserSite() = default;
  std::atomic<ULONG> refs_{1};
  HWND window_;
  IOleObject* object_ = nullptr;  // not owned: BrowserHost owns the control
};

// E_FAIL, for example, becomes "0x80004005 " followed by the system text. The unsigned cast keeps
// failure codes from printing with a sign, and 16 bytes hold the 10 characters plus the
// terminator.
std::string HresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(code) + " " + zulSys::SystemErrorText(static_cast<uint32_t>(hr));
}

namespace {

// Yields messages such as "[BrowserHost] activate: 0x... text".
zulErr::Error comError(const char* step, HRESULT hr) {
  return zulErr::Error(std::string("[BrowserHost] ") + step + ": " + HresultText(hr));
}

// The control draws pages through the machine's HTML engine ("htmlfile"); a
// machine without it gets a control that stays blank, so it is asked first.
HRESULT probeHtmlEngine() {
  CLSID engine;
  // A failed ProgID lookup is returned as is; otherwise the result of making one instance is
  // returned, and that instance is released when document leaves scope.
  HRESULT hr = CLSIDFromProgID(L"htmlfile", &engine);
  if (FAILED(hr)) return hr;
  zulSys::ComPtr<IUnknown> document;
  return CoCreateInstance(engine, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, document.putVoid());
}

}  // namespace

BrowserHost::BrowserHost(HWND parent) : parent_(parent) {}

zulErr::Result<std::unique_ptr<BrowserHost>> BrowserHost::Create(HWND parent, const RECT& rect) {
  // Checked before anything is made, so a missing engine fails with its own message.
  if (HRESULT hr = probeHtmlEngine(); FAILED(hr))
    return zulErr::Fail(comError("no HTML engine", hr));
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<BrowserHost> host(new BrowserHost(parent));
  host->site_.reset(new BrowserSite(parent));
  HRESULT hr = CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                host->object_.putVoid());
  // Each early return destroys host, and its destructor closes whatever part of the control was
  // already made.
  if (FAILED(hr)) return zulErr::Fail(comError("create WebBrowser", hr));
  // The site knows the control before the control is told about the site.
  host->site_->SetObject(host->object_.get());
  if (hr = host->object_->SetClientSite(host->site_.get()); FAILED(hr))
    return zulErr::Fail(comError("SetClientSite", hr));
  // Tells OLE the control is embedded in this container; the result is not checked.
  OleSetContainedObject(host->object_.get(), TRUE);
  RECT r = rect;
  hr = host->object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, host->site_.get(), 0, parent, &r);
  if (FAILED(hr)) return zulErr::Fail(comError("activate", hr));
  hr = host->object_->QueryInterface(IID_IWebBrowser2, host->browser_.putVoid());
  if (FAILED(hr)) return zulErr::Fail(comError("IWebBrowser2", hr));
  // Not checked: without it active_ stays empty and TranslateAccelerator returns false.
  host->object_->QueryInterface(IID_IOleInPlaceActiveObject, host->active_.putVoid());
  host->browser_->put_Silent(VARIANT_TRUE);  // no script error boxes over the window
  host->Resize(rect);
  return host;
}

// Interfaces obtained from the control are released first. Then the control is closed without
// saving and loses its site. The site forgets the control, so OnPosRectChange can no longer reach
// it. The control's own pointer is released last.
BrowserHost::~BrowserHost() {
  active_.reset();
  browser_.reset();
  if (object_) {
    object_->Close(OLECLOSE_NOSAVE);
    object_->SetClientSite(nullptr);
  }
  if (site_) site_->SetObject(nullptr);
  object_.reset();
}

HRESULT BrowserHost::Navigate(const std::string& url) {
  zulSys::UniqueWinBstr target(SysAllocString(zulSys::Widen(url).c_str()));
  // A failed allocation returns E_OUTOFMEMORY without calling the control.
  if (!target) return E_OUTOFMEMORY;
  // VT_EMPTY variants stand for the unused flags, post data and headers arguments.
  VARIANT empty;
  VariantInit(&empty);
  VARIANT frame;
  VariantInit(&frame);
  frame.vt = VT_BSTR;
  frame.bstrVal = SysAllocString(L"_self");
  HRESULT hr = browser_->Navigate(target.get(), &empty, &frame, &empty, &empty);
  // frame owns the "_self" string, and VariantClear frees it whatever Navigate returned.
  VariantClear(&frame);
  return hr;
}

HRESULT BrowserHost::Refresh() {
  return browser_->Refresh();
}

// Does nothing when the control offers no in-place object; rect serves as both position and clip.
void BrowserHost::Resize(const RECT& rect) {
  zulSys::ComPtr<IOleInPlaceObject> inPlace;
  if (SUCCEEDED(object_->QueryInterface(IID_IOleInPlaceObject, inPlace.putVoid())))
    inPlace->SetObjectRects(&rect, &rect);
}

void BrowserHost::Focus() {
  RECT area;
  GetClientRect(parent_, &area);
  // UI activation over parent_'s whole client area gives the page the focus; the result is
  // ignored.
  object_->DoVerb(OLEIVERB_UIACTIVATE, nullptr, site_.get(), 0, parent_, &area);
}

bool BrowserHost::TranslateAccelerator(MSG* msg) {
  // False when active_ is absent or the control answers anything but S_OK, such as S_FALSE for a
  // key it did not use.
  return active_ && active_->TranslateAccelerator(msg) == S_OK;
}

}  // namespace windowsUI
