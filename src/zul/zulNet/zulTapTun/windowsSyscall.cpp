// winsock2.h before the IP helper headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstddef>
#include <string>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulNet/syscallError.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"
#include "zul/zulSys/zulSys.h"

namespace zulTapTun {
namespace {

// IpRenewAddress below reinterprets this record as the system's own, so the Name field must sit at
// the same offset in both.
static_assert(offsetof(IP_ADAPTER_INDEX_MAP, Name) == offsetof(::IP_ADAPTER_INDEX_MAP, Name),
              "the record starts as the system's does");

class systemRegistryKey final : public RegistryKey {
 public:
  explicit systemRegistryKey(HKEY k) : key_(k) {}

  // First queries the subkey count and the longest name, then enumerates by index until
  // ERROR_NO_MORE_ITEMS. The reported maximum length leaves out the terminator, hence the +1.
  zulErr::Result<std::vector<std::string>> SubKeyNames() override {
    HKEY k = static_cast<HKEY>(key_.get());
    DWORD count = 0, maxLen = 0;
    LSTATUS rc = ::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return zulErr::Fail(zulNet::SyscallError("regqueryinfokey", rc));
    std::vector<std::string> names;
    names.reserve(count);
    std::wstring buf(maxLen + 1, L'\0');
    for (DWORD i = 0;; ++i) {
      // len is in/out: it goes in as the buffer size in characters and comes back as the name
      // length without the terminator. The conversion below uses that returned length.
      DWORD len = static_cast<DWORD>(buf.size());
      rc = ::RegEnumKeyExW(k, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {  // a longer name added since the query
        // Doubling the buffer and stepping i back makes the loop's ++i retry the same index with
        // the larger buffer.
        buf.resize(buf.size() * 2);
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) return zulErr::Fail(zulNet::SyscallError("regenumkeyex", rc));
      names.push_back(zulSys::Narrow(std::wstring_view(buf.data(), len)));
    }
    return names;
  }

  // Starts with 64 units. On ERROR_MORE_DATA it grows the buffer to the reported byte size
  // (converted to units, plus one) and retries. Only REG_SZ and REG_EXPAND_SZ are accepted, and an
  // expandable value comes back unexpanded.
  zulErr::Result<std::string> StringValue(const std::string& name) override {
    HKEY k = static_cast<HKEY>(key_.get());
    std::wstring wname = zulSys::Widen(name);
    std::wstring buf(64, L'\0');
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      LSTATUS rc = ::RegQueryValueExW(k, wname.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(buf.data()), &size);
      if (rc == ERROR_MORE_DATA) {
        buf.assign(size / sizeof(wchar_t) + 1, L'\0');
        continue;
      }
      if (rc != ERROR_SUCCESS) return zulErr::Fail(zulNet::SyscallError("regqueryvalueex", rc));
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return zulErr::Fail("regqueryvalueex " + name + ": unexpected key value type");
      }
      // size is the byte count of the stored data. Example: "tap0901" stored with its terminator
      // is 16 bytes, so 8 units; the cut at the first zero below leaves 7 characters.
      std::wstring_view v(buf.data(), size / sizeof(wchar_t));
      v = v.substr(0, v.find(L'\0'));  // the stored terminator, if any
      return zulSys::Narrow(v);
    }
  }

 private:
  zulSys::UniqueWinRegKey key_;
};

class systemTap final : public TapSystem {
 public:
  zulErr::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(
      const std::string& path) override {
    HKEY k = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, zulSys::Widen(path).c_str(), 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) return zulErr::Fail(zulNet::SyscallError("regopenkeyex", rc));
    // The opened key passes to the new object, which holds it from here on.
    return std::make_unique<systemRegistryKey>(k);
  }

  zulErr::Result<zulSys::UniqueWinHandle> CreateDeviceFile(const std::string& path) override {
    // Share mode 0 lets no other opener in while this handle is open. FILE_FLAG_OVERLAPPED means
    // every later I/O on the handle needs an OVERLAPPED record, which DeviceIoControl here and
    // Tun's transfer supply.
    HANDLE h = ::CreateFileW(zulSys::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return zulErr::Fail(zulNet::SyscallError("createfile " + path, ::GetLastError()));
    }
    return zulSys::UniqueWinHandle(h);
  }

  zulErr::Status DeviceIoControl(void* device, uint32_t code, std::span<uint8_t> buf) override {
    // The handle is opened for overlapped I/O, so the call takes a record
    // of its own and is waited for when the driver answers later.
    zulSys::UniqueWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The event is manual-reset and starts unsignalled.
    if (!event) return zulErr::Fail(zulNet::SyscallError("createevent", ::GetLastError()));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD len = static_cast<DWORD>(buf.size());
    DWORD returned = 0;
    // The same buffer serves as input and output, len bytes each way.
    if (!::DeviceIoControl(device, code, buf.data(), len, buf.data(), len, &returned, &ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        return zulErr::Fail(zulNet::SyscallError("deviceiocontrol", err));
      }
    }
    // Waiting with TRUE blocks until the call is finished, whether it completed at once or was
    // pending. This keeps ov and the event on this stack valid for as long as the driver uses
    // them.
    if (!::GetOverlappedResult(device, &ov, &returned, TRUE)) {
      return zulErr::Fail(zulNet::SyscallError("deviceiocontrol", ::GetLastError()));
    }
    return {};
  }

  zulErr::Status RunCommand(const std::vector<std::string>& argv) override {
    return zulCmd::CmdSlice(argv).RunAndNotExitStatusCheck();
  }

  uint32_t GetAdapterIndex(AdapterName& name, uint32_t* index) override {
    ULONG i = 0;
    DWORD rc = ::GetAdapterIndex(name.data(), &i);
    *index = i;
    // The system's return code is passed through unchanged; GetAdapterIndexByGuid treats only 0 as
    // success.
    return rc;
  }

  uint32_t IpRenewAddress(IP_ADAPTER_INDEX_MAP& map) override {
    // Relies on the layout check at the top of this file.
    return ::IpRenewAddress(reinterpret_cast<::IP_ADAPTER_INDEX_MAP*>(&map));
  }

  zulErr::Result<zulNet::NetDevice> GetNetDeviceByIndex(int index) override {
    return zulNet::GetNetDeviceByIndex(index);
  }
};

}  // namespace

TapSystem& SystemTapSystem() {
  // A function-local static is constructed once, on first use, with thread-safe initialisation.
  // Every default TapSystem argument in the header refers to this one object.
  static systemTap sys;
  return sys;
}

}  // namespace zulTapTun
