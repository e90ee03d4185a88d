/*
 * Turns embedded PNG bytes into a square icon. WIC decodes the first frame, scales it to size by
 * size and converts it to 32-bit BGRA. Those pixels are copied straight into a DIB section that
 * becomes the icon's colour bitmap. Every failing step returns an error naming the step, with
 * HresultText's code and text. The COM and GDI objects are released by their holders on every
 * path. COM must already be initialized on the calling thread, since the factory is made with
 * CoCreateInstance.
 */
#include "Velmar/client/tevWinUI/windowsUI/trayImage_windows.h"

#include <windows.h>
// windows.h first: wincodec.h needs its types.
#include <wincodec.h>

#include <cstring>

#include "Velmar/client/tevWinUI/windowsUI/browserHost_windows.h"
#include "zul/zulSys/ComPtr.h"

namespace windowsUI {
namespace {

// Yields messages such as "[IconFromPng] decode: 0x... text".
zulErr::Error wicError(const char* step, HRESULT hr) {
  return zulErr::Error(std::string("[IconFromPng] ") + step + ": " + HresultText(hr));
}

}  // namespace

// size is both the width and the height in pixels, so a non-square image is stretched to fit.
zulErr::Result<zulSys::UniqueWinIcon> IconFromPng(std::span<const std::uint8_t> png, int size) {
  using zulSys::ComPtr;
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, factory.putVoid());
  if (FAILED(hr)) return zulErr::Fail(wicError("imaging factory", hr));
  ComPtr<IWICStream> stream;
  if (hr = factory->CreateStream(stream.put()); FAILED(hr))
    return zulErr::Fail(wicError("stream", hr));
  // WIC only reads the embedded bytes; the call just lacks the const.
  hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  if (FAILED(hr)) return zulErr::Fail(wicError("stream", hr));
  ComPtr<IWICBitmapDecoder> decoder;
  // The PNG decoder is chosen explicitly rather than detected from the data.
  if (hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()); FAILED(hr))
    return zulErr::Fail(wicError("png decoder", hr));
  if (hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand); FAILED(hr))
    return zulErr::Fail(wicError("decode", hr));
  ComPtr<IWICBitmapFrameDecode> frame;
  // Only frame 0 is used.
  if (hr = decoder->GetFrame(0, frame.put()); FAILED(hr))
    return zulErr::Fail(wicError("decode", hr));
  ComPtr<IWICBitmapScaler> scaler;
  if (hr = factory->CreateBitmapScaler(scaler.put()); FAILED(hr))
    return zulErr::Fail(wicError("scaler", hr));
  hr = scaler->Initialize(frame.get(), static_cast<UINT>(size), static_cast<UINT>(size),
                          WICBitmapInterpolationModeFant);
  if (FAILED(hr)) return zulErr::Fail(wicError("scale", hr));
  ComPtr<IWICFormatConverter> converter;
  if (hr = factory->CreateFormatConverter(converter.put()); FAILED(hr))
    return zulErr::Fail(wicError("converter", hr));
  // 32bppBGRA matches the DIB masks below: each pixel is stored in memory as blue, green, red,
  // alpha.
  hr = converter->Initialize(scaler.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                             nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return zulErr::Fail(wicError("convert", hr));

  // A top-down 32-bit colour bitmap with alpha and an empty mask make an icon
  // that keeps the image's transparency.
  BITMAPV5HEADER header;
  std::memset(&header, 0, sizeof header);
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  // A negative height makes the rows top-down, the same order in which CopyPixels writes them.
  header.bV5Height = -size;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  // The screen DC is needed only for the call and is released right after, whatever the result.
  HDC screen = GetDC(nullptr);
  zulSys::UniqueWinGdi color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                              DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return zulErr::Fail(wicError("bitmap", HRESULT_FROM_WIN32(GetLastError())));
  // Four bytes per pixel with no padding: for size 16 the stride is 64 and the buffer 1024 bytes.
  // 32-bit DIB rows are always DWORD-aligned, so this matches the section's layout.
  const UINT stride = static_cast<UINT>(size) * 4;
  hr = converter->CopyPixels(nullptr, stride, stride * static_cast<UINT>(size),
                             static_cast<BYTE*>(bits));
  if (FAILED(hr)) return zulErr::Fail(wicError("pixels", hr));
  // A 1-bit mask of the same size; with a 32-bit alpha colour bitmap, the alpha decides
  // transparency.
  zulSys::UniqueWinGdi mask(CreateBitmap(size, size, 1, 1, nullptr));
  if (!mask) return zulErr::Fail(wicError("mask", HRESULT_FROM_WIN32(GetLastError())));
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = static_cast<HBITMAP>(mask.get());
  info.hbmColor = static_cast<HBITMAP>(color.get());
  // CreateIconIndirect copies both bitmaps, so mask and color can be freed on return while the
  // icon lives on.
  zulSys::UniqueWinIcon icon(CreateIconIndirect(&info));
  if (!icon) return zulErr::Fail(wicError("icon", HRESULT_FROM_WIN32(GetLastError())));
  return icon;
}

}  // namespace windowsUI
