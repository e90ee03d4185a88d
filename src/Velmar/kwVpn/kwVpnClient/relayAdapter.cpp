/*
 * Wraps the packet engine's TCP relay in the session's tcpRelay interface. The factory builds a
 * tunProcessorRelay that holds the relay by shared pointer and passes each of its three calls
 * through unchanged.
 */
#include "Velmar/kwVpn/kwVpnClient/relayAdapter.h"

namespace kwVpnClient {

namespace {

class tunProcessorRelay : public tcpRelay {
 public:
  explicit tunProcessorRelay(std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> relay)
      : relay_(std::move(relay)) {}
  void ReadFromTun(std::vector<uint8_t> packet) override { relay_->ReadFromTun(std::move(packet)); }
  void SetWriteToTunCallback(std::function<void(std::vector<uint8_t>)> f) override {
    relay_->SetWriteToTunCallback(std::move(f));
  }
  void CloseFromTun() override { relay_->CloseFromTun(); }

 private:
  std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> relay_;
};

}  // namespace

std::shared_ptr<tcpRelay> NewTcpRelayFromTunProcessor(
    std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> relay) {
  // A null relay gives a null tcpRelay, not an adapter that would forward to nothing.
  if (!relay) return nullptr;
  return std::make_shared<tunProcessorRelay>(std::move(relay));
}

}  // namespace kwVpnClient
