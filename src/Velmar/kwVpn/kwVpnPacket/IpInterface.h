// How a tunnel session drives a TCP direct-out relay: it hands in the packets
// that local applications send into the tunnel device, and receives through a
// callback the packets the relay wants written back into the device.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kwVpnPacket {

class TunEventOnTunProcessor {
 public:
  virtual ~TunEventOnTunProcessor() = default;
  // Stops the relay: every relayed connection ends and no further packet goes
  // to the write callback once this returns (one being written at that moment
  // may still finish). Never waits for the relay's tasks; may be called more
  // than once and from any task.
  virtual void CloseFromTun() = 0;
  // One IPv4 packet from the device; the relay takes the buffer. Waits while
  // three packets are queued; after CloseFromTun the packet is dropped at once.
  virtual void ReadFromTun(std::vector<uint8_t> packet) = 0;
  // Receives every segment for the local side, as one complete IPv4 packet,
  // on the relay's loop task. The function must return (dropping the packet if
  // need be) once its owner no longer wants packets, or the relay cannot end.
  virtual void SetWriteToTunCallback(std::function<void(std::vector<uint8_t>)> f) = 0;
};

}  // namespace kwVpnPacket
