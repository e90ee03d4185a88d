// The VPN server's handling of untrusted datagrams and device packets. The
// input is a series of records, each fed to one core that lives for the whole
// input, so sessions made by one record meet the packets of the next:
//   kind (1 byte), length (2 bytes, big-endian), bytes
//   kind % 3 == 0: the bytes sealed under the tunnel key, as a client datagram
//   kind % 3 == 1: the bytes as a raw datagram (most fail to open)
//   kind % 3 == 2: the bytes as a packet read from the device
// Client ids are handed out in order (1, 2, 3, ... little-endian), so an input
// can address the sessions it made. The peer's port comes from the kind byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"
#include "devserver/devVpnCore/vpnCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace devVpnCore;
  static const zulCrypto::Key key = kwVpnCommon::GetDefaultKey();
  static kwVpnTesting::TestClock clock;
  uint64_t next = 1;
  Options o;
  o.Key = key;
  o.Clock = &clock;
  o.Pool = PoolConfig{{172, 21, 0, 0}, 28, {172, 21, 0, 2}};
  o.NewClientId = [&next] {
    ClientId id{};
    std::memcpy(id.data(), &next, sizeof next);
    ++next;
    return id;
  };
  o.Authorize = [](const std::string& id, const std::string&) -> zulErr::Result<Grant> {
    if (id.empty()) return zulErr::Fail("refused");
    return Grant{id.substr(0, 1), 2};
  };
  o.CountTraffic = [](const std::string& account,
                      int64_t) -> zulErr::Result<std::optional<std::string>> {
    if (account == "x") return std::optional<std::string>("no traffic left");
    return std::nullopt;
  };
  o.Deliver = [](const ClientId&, std::span<const uint8_t> ip) -> zulErr::Status {
    if (ip.empty()) return zulErr::Fail("empty");
    return {};
  };
  o.CountInterval = std::chrono::seconds(0);
  auto core = Core::Make(std::move(o), [](const Peer&, std::span<const uint8_t> d) {
                return !d.empty();
              }).value();

  std::vector<uint8_t> buf;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at];
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    std::span<const uint8_t> bytes(data + at, len);
    at += len;
    const Peer from{zulNet::IP::V4(127, 0, 0, 1), uint16_t(1000 + kind / 3)};
    switch (kind % 3) {
      case 0:
        buf = zulCrypto::EncryptV3(key, bytes);
        core->HandleDatagram(buf, from);
        break;
      case 1:
        buf.assign(bytes.begin(), bytes.end());
        core->HandleDatagram(buf, from);
        break;
      default:
        buf.assign(kFrontRoom, 0);
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        buf.resize(buf.size() + kBackRoom);
        core->HandleDevicePacket(buf);
        break;
    }
    core->Tick();
  }
  core->CountTrafficNow();
  return 0;
}
