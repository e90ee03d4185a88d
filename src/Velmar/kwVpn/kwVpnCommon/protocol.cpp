#include "Velmar/kwVpn/kwVpnCommon/protocol.h"

#include <string>

#include "zul/zulBinary/zulBinary.h"

namespace kwVpnCommon {

namespace {

zulErr::Status checkShort(const char* field, const std::string& s) {
  if (s.size() <= zulBinary::kMaxString255) return {};
  return zulErr::Fail("[serverInClient.writePacket] " + std::string(field) + " len[" +
                      std::to_string(s.size()) + "]>255");
}

}  // namespace

size_t EncodedVpnPacketSize(const VpnPacket& p) {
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
    default:
      return 0;
  }
}

zulErr::Status AppendVpnPacket(std::vector<uint8_t>& out, const VpnPacket& p) {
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
  out.reserve(out.size() + EncodedVpnPacketSize(p));
  out.insert(out.end(), p.ClientId.begin(), p.ClientId.end());
  out.push_back(p.Cmd);
  switch (p.Cmd) {
    case CmdData:
      zulBinary::AppendUint32LE(out, p.SendSequenceId);
      out.insert(out.end(), p.Data.begin(), p.Data.end());
      break;
    case CmdAuth:
      out.push_back(p.Version);
      zulBinary::MustWriteString255(out, p.Id);  // lengths checked above
      zulBinary::MustWriteString255(out, p.Sk);
      break;
    case CmdNewClientId:
      out.insert(out.end(), p.NewClientId.begin(), p.NewClientId.end());
      break;
    case CmdError:
      zulBinary::MustWriteString255(out, p.ErrorMessage);
      break;
    case CmdKeepAlive:
      zulBinary::AppendUint32LE(out, p.SendSequenceId);
      break;
    default:  // CmdClose: nothing more
      break;
  }
  return {};
}

zulErr::Result<std::vector<uint8_t>> WriteVpnPacketToBytes(const VpnPacket& p) {
  std::vector<uint8_t> out;
  if (auto st = AppendVpnPacket(out, p); !st) return zulErr::Fail(st.error());
  return out;
}

zulErr::Result<VpnPacket> ReadVpnPacketFromBytes(std::span<const uint8_t> b) {
  if (b.size() < kHeaderLen)
    return zulErr::Fail("[serverInClient.writePacket] len(b)[" + std::to_string(b.size()) + "]<9");
  VpnPacket p;
  p.ClientId = b.first(kClientIdLen);
  p.Cmd = b[8];
  zulBinary::Reader r(b.subspan(kHeaderLen));
  switch (p.Cmd) {
    case CmdData:
      if (b.size() < kDataHeaderLen)
        return zulErr::Fail("[serverInClient.writePacket] len(b)[" + std::to_string(b.size()) +
                            "]<13");
      p.SendSequenceId = *r.ReadUint32LE();
      p.Data = r.ReadRest();
      return p;
    case CmdAuth: {
      auto v = r.ReadByte();
      if (!v) return zulErr::Fail(v.error());
      p.Version = *v;
      auto id = zulBinary::ReadString255(r);
      if (!id) return zulErr::Fail(id.error());
      p.Id = std::move(*id);
      auto sk = zulBinary::ReadString255(r);
      if (!sk) return zulErr::Fail(sk.error());
      p.Sk = std::move(*sk);
      return p;
    }
    case CmdNewClientId: {
      auto id = r.ReadBytes(kClientIdLen);
      if (!id) return zulErr::Fail(id.error());
      p.NewClientId = *id;
      return p;
    }
    case CmdError: {
      auto m = zulBinary::ReadString255(r);
      if (!m) return zulErr::Fail(m.error());
      p.ErrorMessage = std::move(*m);
      return p;
    }
    case CmdKeepAlive: {
      auto s = r.ReadUint32LE();
      if (!s) return zulErr::Fail(s.error());
      p.SendSequenceId = *s;
      return p;
    }
    case CmdClose:
      return p;
    default:
      return zulErr::Fail("[serverInClient.readPacket] packet cmd[" + std::to_string(p.Cmd) +
                          "] not expect");
  }
}

}  // namespace kwVpnCommon
