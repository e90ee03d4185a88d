// The VPN datagram format shared by the client and the servers.
//
//   offset 0  ClientId (8 bytes)
//          8  Cmd
//          9  body by command:
//             1 CmdData        SendSequenceId (4, little-endian), Data to the end
//             2 CmdAuth        Version, Id (short string), Sk (short string)
//             3 CmdNewClientId NewClientId (8)
//             4 CmdError       ErrorMessage (short string)
//             5 CmdKeepAlive   SendSequenceId (4, little-endian)
//             6 CmdClose       nothing
//
// Nothing here encrypts: the transport seals each datagram as a whole.
// Encoder and decoder keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace kwVpnCommon {

enum : uint8_t {
  CmdData = 1,
  CmdAuth = 2,
  CmdNewClientId = 3,
  CmdError = 4,
  CmdKeepAlive = 5,
  CmdClose = 6,
};

inline constexpr size_t kClientIdLen = 8;
inline constexpr size_t kHeaderLen = 9;       // ClientId + Cmd
inline constexpr size_t kDataHeaderLen = 13;  // + SendSequenceId

// One datagram's plaintext. ClientId, Data and NewClientId are views: after a
// decode they point into the decoded bytes, for an encode into whatever the
// caller holds; either way the owner of those bytes must outlive the packet.
struct VpnPacket {
  // User-provided, so a new packet is not zeroed as a whole before its fields
  // take their initial values (a decode per datagram makes one).
  VpnPacket() {}

  uint8_t Cmd = 0;
  uint8_t Version = 0;
  std::span<const uint8_t> ClientId;
  std::string Id;
  std::string Sk;
  std::span<const uint8_t> Data;
  std::string ErrorMessage;
  uint32_t SendSequenceId = 0;
  std::span<const uint8_t> NewClientId;
};

// Encodes the fields that the packet's command carries. An Id, Sk or
// ErrorMessage over 255 bytes is an error naming its length; nothing is cut.
zulErr::Result<std::vector<uint8_t>> WriteVpnPacketToBytes(const VpnPacket& p);
// As WriteVpnPacketToBytes, appending to `out` (which may already hold, say, room
// for an envelope IV in front). On error `out` is left as it was.
zulErr::Status AppendVpnPacket(std::vector<uint8_t>& out, const VpnPacket& p);
// The encoded size of p, or 0 for a command that has no encoding.
size_t EncodedVpnPacketSize(const VpnPacket& p);
// Encodes p into the front of `out` and returns the encoded length; `out` must
// hold EncodedVpnPacketSize(p) bytes. A Data view that already lies at
// out[kDataHeaderLen..] stays where it is: a packet read in place behind room
// for the header is encoded without copying it. Same errors as the other forms.
zulErr::Result<size_t> WriteVpnPacketInto(const VpnPacket& p, std::span<uint8_t> out);

// Decodes one datagram's plaintext; ClientId, Data and NewClientId view `b`.
zulErr::Result<VpnPacket> ReadVpnPacketFromBytes(std::span<const uint8_t> b);

}  // namespace kwVpnCommon
