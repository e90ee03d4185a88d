// One owner for one operating-system resource: a file descriptor, a Windows
// handle, a socket, a registry key, memory from LocalAlloc, a COM string, an
// icon, a window, a menu or a GDI object. The resource is
// closed exactly once, when the owner is destroyed or reset; moving hands the
// ownership over. The traits name the handle type, its "no handle" values and
// how it is closed, so the platform headers stay out of this one.
#pragma once

#include <cstdint>
#include <utility>

namespace zulSys {

template <class Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  Type get() const { return h_; }
  bool valid() const { return Traits::Valid(h_); }
  explicit operator bool() const { return valid(); }
  // Gives the handle up without closing it.
  Type release() { return std::exchange(h_, Traits::kNone); }
  // Closes the held handle (if any) and takes h.
  void reset(Type h = Traits::kNone) {
    Type old = std::exchange(h_, h);
    if (Traits::Valid(old)) Traits::Close(old);
  }

 private:
  Type h_ = Traits::kNone;
};

// POSIX file descriptors (also sockets on Linux).
struct FdTraits {
  using Type = int;
  static constexpr int kNone = -1;
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd) noexcept;
};
using UniqueFd = UniqueHandle<FdTraits>;

// Windows kernel handles (files, events, mutexes, processes). Both "no handle"
// values count: CreateFileW answers INVALID_HANDLE_VALUE, most others NULL.
struct WinHandleTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* h) { return h != nullptr && reinterpret_cast<intptr_t>(h) != -1; }
  static void Close(void* h) noexcept;
};
using UniqueWinHandle = UniqueHandle<WinHandleTraits>;

// Windows sockets (SOCKET is an unsigned pointer-sized number).
struct WinSocketTraits {
  using Type = uintptr_t;
  static constexpr uintptr_t kNone = ~uintptr_t{0};
  static bool Valid(uintptr_t s) { return s != kNone; }
  static void Close(uintptr_t s) noexcept;
};
using UniqueWinSocket = UniqueHandle<WinSocketTraits>;

// Windows registry keys (HKEY).
struct WinRegKeyTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* k) { return k != nullptr; }
  static void Close(void* k) noexcept;
};
using UniqueWinRegKey = UniqueHandle<WinRegKeyTraits>;

// Memory that a Windows call allocated with LocalAlloc (FormatMessageW,
// ConvertStringSidToSid, security descriptors).
struct WinLocalTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* p) { return p != nullptr; }
  static void Close(void* p) noexcept;
};
using UniqueWinLocal = UniqueHandle<WinLocalTraits>;

// Windows COM strings (BSTR, from SysAllocString), freed with SysFreeString.
struct WinBstrTraits {
  using Type = wchar_t*;
  static constexpr wchar_t* kNone = nullptr;
  static bool Valid(wchar_t* b) { return b != nullptr; }
  static void Close(wchar_t* b) noexcept;
};
using UniqueWinBstr = UniqueHandle<WinBstrTraits>;

// Windows GUI objects: icons (HICON), windows (HWND, destroyed on the thread
// that made them) and menus (HMENU).
struct WinIconTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* h) { return h != nullptr; }
  static void Close(void* h) noexcept;
};
using UniqueWinIcon = UniqueHandle<WinIconTraits>;

struct WinWindowTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* h) { return h != nullptr; }
  static void Close(void* h) noexcept;
};
using UniqueWinWindow = UniqueHandle<WinWindowTraits>;

struct WinMenuTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* h) { return h != nullptr; }
  static void Close(void* h) noexcept;
};
using UniqueWinMenu = UniqueHandle<WinMenuTraits>;

// GDI objects: bitmaps, fonts, brushes (HGDIOBJ), not selected into a DC when closed.
struct WinGdiTraits {
  using Type = void*;
  static constexpr void* kNone = nullptr;
  static bool Valid(void* h) { return h != nullptr; }
  static void Close(void* h) noexcept;
};
using UniqueWinGdi = UniqueHandle<WinGdiTraits>;

}  // namespace zulSys
