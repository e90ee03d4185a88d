/*
 * Encodes and decodes the VPN datagram plaintext. Every encoder first runs checkEncodable;
 * EncodedVpnPacketSize then gives the exact length and WriteVpnPacketInto fills it.
 * AppendVpnPacket and WriteVpnPacketToBytes only size a vector and call WriteVpnPacketInto. The
 * decoder checks the 9-byte header and takes data packets as views into the input. It reads other
 * bodies field by field with zulBinary::Reader and passes the reader's errors on.
 */
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"

#include <cstring>
#include <string>

#include "zul/zulBinary/zulBinary.h"

namespace kwVpnCommon {

namespace {

zulErr::Status checkShort(const char* field, const std::string& s) {
  // Exactly 255 bytes is accepted, since one length byte in front of the string must hold the
  // size.
  if (s.size() <= zulBinary::kMaxString255) return {};
  return zulErr::Fail("[serverInClient.writePacket] " + std::string(field) + " len[" +
                      std::to_string(s.size()) + "]>255");
}

}  // namespace

size_t EncodedVpnPacketSize(const VpnPacket& p) {
  // head counts ClientId at its own size plus the Cmd byte. An auth packet with Id "u" and Sk "sk"
  // gives 9 + 1 + 1 + 1 + 1 + 2 = 15.
  const size_t head = p.ClientId.size() + 1;
  switch (p.Cmd) {
    case CmdData:
      return head + 4 + p.Data.size();
    case CmdAuth:
      return head + 1 + 1 + p.Id.size() + 1 + p.Sk.size();
    case CmdNewClientId:
      return head + p.NewClientId.size();
    case CmdError:
      return head + 1 + p.ErrorMessage.size();
    case CmdKeepAlive:
      return head + 4;
    case CmdClose:
      return head;
    // Zero only for an unknown command; the encoders here run checkEncodable first, so it is not
    // used as a buffer size.
    default:
      return 0;
  }
}

zulErr::Status checkEncodable(const VpnPacket& p) {
  // Only commands 1 to 6 encode, and only Auth and Error carry short strings. Id is checked before
  // Sk, so the first overlong field is the one reported.
  if (p.Cmd < CmdData || p.Cmd > CmdClose)
    return zulErr::Fail("[serverInClient.writePacket] packet cmd[" + std::to_string(p.Cmd) +
                        "] not expect");
  if (p.Cmd == CmdAuth) {
    if (auto st = checkShort("Id", p.Id); !st) return st;
    if (auto st = checkShort("Sk", p.Sk); !st) return st;
  }
  if (p.Cmd == CmdError) {
    if (auto st = checkShort("ErrorMessage", p.ErrorMessage); !st) return st;
  }
  return {};
}

namespace {

uint8_t* putBytes(uint8_t* at, std::span<const uint8_t> b) {
  // memmove: the bytes may overlap the output (or already be in place).
  if (!b.empty() && b.data() != at) std::memmove(at, b.data(), b.size());
  return at + b.size();
}

uint8_t* putShort(uint8_t* at, const std::string& s) {
  *at++ = static_cast<uint8_t>(s.size());
  return putBytes(at, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

zulErr::Result<size_t> WriteVpnPacketInto(const VpnPacket& p, std::span<uint8_t> out) {
  // Validation and the buffer length check come before any write, so on error `out` is untouched.
  if (auto st = checkEncodable(p); !st) return zulErr::Fail(st.error());
  const size_t n = EncodedVpnPacketSize(p);
  if (out.size() < n)
    return zulErr::Fail("[serverInClient.writePacket] buffer len[" + std::to_string(out.size()) +
                        "]<" + std::to_string(n));
  uint8_t* at = out.data();
  // The data first: it may lie just behind the header, where a copy of the
  // client id must not overwrite it before it has moved.
  if (p.Cmd == CmdData) putBytes(at + p.ClientId.size() + 5, p.Data);
  // The header is written only after the data has reached its place; the command's body then
  // starts at offset 9 for an 8-byte client id.
  at = putBytes(at, p.ClientId);
  *at++ = p.Cmd;
  switch (p.Cmd) {
    case CmdData:
      // The sequence id goes low byte first directly after the Cmd byte.
      zulBinary::PutUint32LE(at, p.SendSequenceId);
      break;
    case CmdAuth:
      *at++ = p.Version;
      at = putShort(at, p.Id);
      // The returned position is dropped because nothing follows Sk; the same holds for the other
      // last fields below.
      putShort(at, p.Sk);
      break;
    case CmdNewClientId:
      putBytes(at, p.NewClientId);
      break;
    case CmdError:
      putShort(at, p.ErrorMessage);
      break;
    case CmdKeepAlive:
      zulBinary::PutUint32LE(at, p.SendSequenceId);
      break;
    default:  // CmdClose: nothing more
      break;
  }
  return n;
}

zulErr::Status AppendVpnPacket(std::vector<uint8_t>& out, const VpnPacket& p) {
  if (auto st = checkEncodable(p); !st) return st;
  // Validated before the resize, so on error `out` keeps its old size. The new tail has the exact
  // encoded length, which WriteVpnPacketInto then fills.
  const size_t at = out.size();
  out.resize(at + EncodedVpnPacketSize(p));
  (void)WriteVpnPacketInto(p, std::span(out).subspan(at));  // checked above: cannot fail
  return {};
}

zulErr::Result<std::vector<uint8_t>> WriteVpnPacketToBytes(const VpnPacket& p) {
  std::vector<uint8_t> out;
  if (auto st = AppendVpnPacket(out, p); !st) return zulErr::Fail(st.error());
  return out;
}

zulErr::Result<VpnPacket> ReadVpnPacketFromBytes(std::span<const uint8_t> b) {
  // One result built in place and returned by name on every path, so the
  // packet (three texts and four views) is never moved: this runs per datagram.
  zulErr::Result<VpnPacket> out(std::in_place);
  // fail turns the one result into an error in place; each path then returns out itself.
  auto fail = [&](zulErr::Error e) { out = zulErr::Fail(std::move(e)); };
  if (b.size() < kHeaderLen) {
    fail(zulErr::Error("[serverInClient.writePacket] len(b)[" + std::to_string(b.size()) + "]<9"));
    return out;
  }
  VpnPacket& p = *out;
  // ClientId views the first 8 bytes of b, and Cmd is the byte after them; b must outlive the
  // packet.
  p.ClientId = b.first(kClientIdLen);
  p.Cmd = b[8];
  if (p.Cmd == CmdData) {
    if (b.size() < kDataHeaderLen) {
      fail(zulErr::Error("[serverInClient.writePacket] len(b)[" + std::to_string(b.size()) +
                         "]<13"));
      return out;
    }
    p.SendSequenceId = zulBinary::Uint32LE(b.data() + kHeaderLen);
    // A datagram of exactly 13 bytes gives an empty Data view.
    p.Data = b.subspan(kDataHeaderLen);
    return out;
  }
  // Other bodies are read from offset 9. Bytes past the last field are left unread and are not an
  // error.
  zulBinary::Reader r(b.subspan(kHeaderLen));
  switch (p.Cmd) {
    case CmdAuth: {
      auto v = r.ReadByte();
      if (!v) {
        fail(v.error());
        break;
      }
      p.Version = *v;
      auto id = zulBinary::ReadString255(r);
      if (!id) {
        fail(id.error());
        break;
      }
      p.Id = std::move(*id);
      auto sk = zulBinary::ReadString255(r);
      if (!sk) {
        fail(sk.error());
        break;
      }
      p.Sk = std::move(*sk);
      break;
    }
    case CmdNewClientId: {
      auto id = r.ReadBytes(kClientIdLen);
      if (!id) {
        fail(id.error());
        break;
      }
      p.NewClientId = *id;
      break;
    }
    case CmdError: {
      auto m = zulBinary::ReadString255(r);
      if (!m) {
        fail(m.error());
        break;
      }
      p.ErrorMessage = std::move(*m);
      break;
    }
    case CmdKeepAlive: {
      auto s = r.ReadUint32LE();
      if (!s) {
        fail(s.error());
        break;
      }
      p.SendSequenceId = *s;
      break;
    }
    case CmdClose:
      break;
    // Command 0 and commands 7 to 255 end here, with an error naming the byte.
    default:
      fail(zulErr::Error("[serverInClient.readPacket] packet cmd[" + std::to_string(p.Cmd) +
                         "] not expect"));
      break;
  }
  return out;
}

}  // namespace kwVpnCommon
