// Any bytes into the datagram decoder. What decodes must encode again to the
// same leading bytes (the decoder ignores bytes behind the last field of a
// command, and a data packet keeps every byte) and decode again to the same
// fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/protocol.h"

namespace {

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool sameFields(const kwVpnCommon::VpnPacket& a, const kwVpnCommon::VpnPacket& b) {
  return a.Cmd == b.Cmd && a.Version == b.Version && sameBytes(a.ClientId, b.ClientId) &&
         a.Id == b.Id && a.Sk == b.Sk && sameBytes(a.Data, b.Data) &&
         a.ErrorMessage == b.ErrorMessage && a.SendSequenceId == b.SendSequenceId &&
         sameBytes(a.NewClientId, b.NewClientId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so reads past the end are caught.
  std::vector<uint8_t> in(data, data + size);
  auto p = kwVpnCommon::ReadVpnPacketFromBytes(in);
  if (!p) return 0;
  auto out = kwVpnCommon::WriteVpnPacketToBytes(*p);
  if (!out) __builtin_trap();  // a decoded packet always encodes
  if (out->size() > in.size() || std::memcmp(out->data(), in.data(), out->size()) != 0)
    __builtin_trap();
  if (p->Cmd == kwVpnCommon::CmdData && out->size() != in.size()) __builtin_trap();
  if (out->size() != kwVpnCommon::EncodedVpnPacketSize(*p)) __builtin_trap();
  auto again = kwVpnCommon::ReadVpnPacketFromBytes(*out);
  if (!again || !sameFields(*p, *again)) __builtin_trap();
  return 0;
}
