// The TCP direct-out relay: a small user-space TCP endpoint that plays the
// remote peer towards local applications whose segments arrive from the tunnel
// device, and copies each connection's bytes over a real outgoing connection
// made through a dialer (network "tcp").
//
// Threads: one loop task owns the connection table and every connection field.
// Each connection has one reader task that only dials, reads and waits; it hands
// its results to the loop and, when its connection has to end, asks the loop to
// end it (it never touches the table itself). CloseFromTun is handed to the loop
// the same way, and also closes the open outgoing connections so that a loop
// blocked writing to a slow remote wakes up. Once the loop has ended every
// hand-over fails at once, so a reader never waits for a loop that is gone.
//
// Dropping the last reference to the relay closes it and waits for the loop
// task to end (unless that happens on the loop task itself). Reader tasks run
// on the task group the relay is given and are not waited for here (one may
// still sit in its dial, and ends when the dial returns): the group's owner
// waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Velmar/kwVpn/kwVpnPacket/IpInterface.h"
#include "zul/zulNet/conn.h"
#include "zul/zulTask/zulTask.h"

namespace kwVpnPacket {

// Bytes of one read from a remote connection, and the largest segment body
// towards the local side.
inline constexpr size_t kRelayReadSize = 32768;
// Window of every relay segment that carries ACK (RST segments carry 0).
inline constexpr uint16_t kRelayWindow = 65535;
// Packets ReadFromTun queues before it waits.
inline constexpr size_t kRelayTunReadCap = 3;

// Makes a relay over `dialer` and starts its loop task; connection readers run
// on `readers`, which must outlive every relay that uses it. Call
// SetWriteToTunCallback before handing in the first packet.
std::shared_ptr<TunEventOnTunProcessor> RunTcpDirectOutMethod(zulNet::Dialer dialer,
                                                              zulTask::TaskGroup& readers);

}  // namespace kwVpnPacket
