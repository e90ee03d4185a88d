/*
 * Pins the datagram format through the public encoders and the decoder. Datagram builds raw input
 * as a client id, a command byte and a body. Mk builds a packet with one command and the fields
 * set by a lambda. Err turns a decode result into its error text, or "no error". The tests cover
 * exact decode errors, views into the input, the byte layout of each command and refused overlong
 * strings. They also cover encode-decode round trips of every command and encoding around data
 * already lying in the output buffer.
 */
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kwVpnCommon;
using Bytes = std::vector<uint8_t>;

const Bytes kId = {0, 1, 2, 3, 4, 5, 6, 7};

// The client id defaults to kId, so only the command and the body vary per case.
Bytes Datagram(uint8_t cmd, Bytes body, Bytes id = kId) {
  Bytes b = id;
  b.push_back(cmd);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

VpnPacket Mk(uint8_t cmd, const std::function<void(VpnPacket&)>& set) {
  VpnPacket p;
  p.Cmd = cmd;
  set(p);
  return p;
}

std::string Err(const zulErr::Result<VpnPacket>& r) {
  return r ? std::string("no error") : r.error().Message();
}

TEST(VpnProtocol, DecodeErrors) {
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {Bytes(8, 0xff), "[serverInClient.writePacket] len(b)[8]<9"},
      {{}, "[serverInClient.writePacket] len(b)[0]<9"},
      {Datagram(1, {1, 2, 3}), "[serverInClient.writePacket] len(b)[12]<13"},
      {Datagram(0, {}), "[serverInClient.readPacket] packet cmd[0] not expect"},
      {Datagram(7, {1, 2, 3, 4}), "[serverInClient.readPacket] packet cmd[7] not expect"},
      {Datagram(255, {}), "[serverInClient.readPacket] packet cmd[255] not expect"},
      {Datagram(3, {1, 2, 3, 4, 5, 6, 7}), "unexpected EOF"},  // 16 bytes
      {Datagram(2, {}), "EOF"},                                // no version byte
      {Datagram(2, {1, 3, 'a'}), "unexpected EOF"},            // Id runs past the end
      {Datagram(2, {1, 1, 'a'}), "EOF"},                       // Sk missing
      {Datagram(4, {5, 'x'}), "unexpected EOF"},
      {Datagram(5, {1, 0, 0}), "unexpected EOF"},
  };
  // Whole messages are compared, so both the prefixes and the reader's texts are pinned. In these
  // expectations, a body that stops before a field starts gives EOF, and one that stops inside a
  // field gives unexpected EOF. Examples are the auth cases: no version byte, an Id announcing 3
  // bytes with 1 present, and an absent Sk.
  for (const auto& c : cases) EXPECT_EQ(Err(ReadVpnPacketFromBytes(c.in)), c.err);
}

TEST(VpnProtocol, DecodeViewsAndShortForms) {
  Bytes close = Datagram(6, {});
  auto p = ReadVpnPacketFromBytes(close);
  ASSERT_TRUE(p) << Err(p);
  EXPECT_EQ(p->Cmd, CmdClose);
  EXPECT_EQ(Bytes(p->ClientId.begin(), p->ClientId.end()), kId);
  // Pointer equality shows that ClientId views the input rather than holding a copy.
  EXPECT_EQ(p->ClientId.data(), close.data());  // a view, not a copy

  // Exactly 13 bytes: the sequence bytes 78 56 34 12 read little-endian as 0x12345678, and Data is
  // empty.
  Bytes empty = Datagram(1, {0x78, 0x56, 0x34, 0x12});
  auto d = ReadVpnPacketFromBytes(empty);
  ASSERT_TRUE(d) << Err(d);
  EXPECT_EQ(d->SendSequenceId, 0x12345678u);
  EXPECT_TRUE(d->Data.empty());

  Bytes data = Datagram(1, {1, 0, 0, 0, 0x45, 0, 9});
  auto d2 = ReadVpnPacketFromBytes(data);
  ASSERT_TRUE(d2);
  // Data starts at offset 13 of the input; 7 body bytes minus the 4 of the sequence id leaves 3.
  EXPECT_EQ(d2->Data.data(), data.data() + 13);
  EXPECT_EQ(d2->Data.size(), 3u);

  // Bytes behind the last field of a non-data command are ignored.
  auto ka = ReadVpnPacketFromBytes(Datagram(5, {9, 0, 0, 0, 0xee, 0xee}));
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->SendSequenceId, 9u);
}

TEST(VpnProtocol, EncodeLayouts) {
  VpnPacket auth;
  auth.Cmd = CmdAuth;
  auth.Version = 1;
  auth.ClientId = kId;
  auth.Id = "u";
  auth.Sk = "sk";
  auth.SendSequenceId = 99;  // not on the wire for auth
  auto a = WriteVpnPacketToBytes(auth);
  ASSERT_TRUE(a);
  // The body is version 1, length 1, 'u', length 2, 's', 'k': 9 header bytes plus 6 makes 15.
  EXPECT_EQ(*a, Datagram(2, {1, 1, 'u', 2, 's', 'k'}));
  EXPECT_EQ(a->size(), 15u);

  VpnPacket data;
  data.Cmd = CmdData;
  data.ClientId = kId;
  data.SendSequenceId = 1;
  Bytes ip = {0x45, 1, 2};
  data.Data = ip;
  // Sequence id 1 is written as 1, 0, 0, 0, and the data follows unchanged.
  EXPECT_EQ(*WriteVpnPacketToBytes(data), Datagram(1, {1, 0, 0, 0, 0x45, 1, 2}));

  VpnPacket ka = Mk(CmdKeepAlive, [&](VpnPacket& p) {
    p.ClientId = kId;
    p.SendSequenceId = 0xA1B2C3D4;
  });
  // 0xA1B2C3D4 goes out low byte first.
  EXPECT_EQ(*WriteVpnPacketToBytes(ka), Datagram(5, {0xD4, 0xC3, 0xB2, 0xA1}));
  VpnPacket cl = Mk(CmdClose, [&](VpnPacket& p) {
    p.ClientId = kId;
    p.SendSequenceId = 5;
  });
  // Close is header only, 9 bytes; the SendSequenceId set above is not written.
  EXPECT_EQ(WriteVpnPacketToBytes(cl)->size(), 9u);
  Bytes nid = {9, 9, 9, 9, 9, 9, 9, 9};
  VpnPacket nc = Mk(CmdNewClientId, [&](VpnPacket& p) {
    p.ClientId = kId;
    p.NewClientId = nid;
  });
  // 9 header bytes plus the 8 bytes of the new id.
  EXPECT_EQ(WriteVpnPacketToBytes(nc)->size(), 17u);

  // Both commands lie just outside 1..6. AppendVpnPacket must also leave the existing byte 7
  // alone.
  for (uint8_t cmd : {uint8_t(0), uint8_t(7)}) {
    VpnPacket bad = Mk(cmd, [&](VpnPacket& p) { p.ClientId = kId; });
    auto r = WriteVpnPacketToBytes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "[serverInClient.writePacket] packet cmd[" + std::to_string(cmd) + "] not expect");
    Bytes out{7};
    EXPECT_FALSE(AppendVpnPacket(out, bad));
    EXPECT_EQ(out, Bytes{7});
  }
}

TEST(VpnProtocol, OverlongShortStringsAreRefusedNotCut) {
  VpnPacket auth = Mk(CmdAuth, [&](VpnPacket& p) {
    p.Version = 1;
    p.ClientId = kId;
    p.Id = std::string(255, 'i');
    p.Sk = std::string(256, 's');
  });
  // Id at exactly 255 passes, so the error names Sk at 256.
  auto r = WriteVpnPacketToBytes(auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[serverInClient.writePacket] Sk len[256]>255");
  auth.Sk = "ok";
  auth.Id = std::string(300, 'i');
  EXPECT_EQ(WriteVpnPacketToBytes(auth).error().Message(),
            "[serverInClient.writePacket] Id len[300]>255");
  VpnPacket err = Mk(CmdError, [&](VpnPacket& p) {
    p.ClientId = kId;
    p.ErrorMessage = std::string(1000, 'e');
  });
  EXPECT_EQ(WriteVpnPacketToBytes(err).error().Message(),
            "[serverInClient.writePacket] ErrorMessage len[1000]>255");
  // 255 is still fine and round-trips.
  err.ErrorMessage = std::string(255, 'e');
  auto ok = WriteVpnPacketToBytes(err);
  ASSERT_TRUE(ok);
  // A 255-byte message survives the round trip behind a length byte of 255.
  EXPECT_EQ(ReadVpnPacketFromBytes(*ok)->ErrorMessage, err.ErrorMessage);
}

TEST(VpnProtocol, RoundTripOfEveryCommand) {
  // A 1399-byte payload, so the size check covers 13 + 1399 = 1412 bytes.
  Bytes ip(1399, 0x5a);
  Bytes nid = {8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<VpnPacket> packets = {
      Mk(CmdData,
         [&](VpnPacket& p) {
           p.ClientId = kId;
           p.Data = ip;
           p.SendSequenceId = 0xffffffff;
         }),
      Mk(CmdAuth,
         [&](VpnPacket& p) {
           p.Version = 1;
           p.ClientId = kId;
           // The Id length counts bytes, so multi-byte characters count several times toward 255.
           p.Id = "用户@example.com";
           p.Sk = std::string(255, 'k');
         }),
      Mk(CmdAuth,
         [&](VpnPacket& p) {
           p.Version = 7;
           p.ClientId = kId;
         }),
      Mk(CmdNewClientId,
         [&](VpnPacket& p) {
           p.ClientId = kId;
           p.NewClientId = nid;
         }),
      Mk(CmdError,
         [&](VpnPacket& p) {
           p.ClientId = kId;
           p.ErrorMessage = "Client Id Not Found";
         }),
      Mk(CmdKeepAlive,
         [&](VpnPacket& p) {
           p.ClientId = kId;
           p.SendSequenceId = 42;
         }),
      Mk(CmdClose, [&](VpnPacket& p) { p.ClientId = kId; }),
  };
  for (const auto& p : packets) {
    auto b = WriteVpnPacketToBytes(p);
    ASSERT_TRUE(b);
    // The size function must match the produced length exactly, since WriteVpnPacketInto checks
    // the buffer against it.
    EXPECT_EQ(b->size(), EncodedVpnPacketSize(p));
    auto q = ReadVpnPacketFromBytes(*b);
    ASSERT_TRUE(q) << Err(q);
    EXPECT_EQ(q->Cmd, p.Cmd);
    EXPECT_TRUE(std::ranges::equal(q->ClientId, p.ClientId));
    EXPECT_EQ(q->Version, p.Version);
    EXPECT_EQ(q->Id, p.Id);
    EXPECT_EQ(q->Sk, p.Sk);
    EXPECT_TRUE(std::ranges::equal(q->Data, p.Data));
    EXPECT_EQ(q->ErrorMessage, p.ErrorMessage);
    EXPECT_TRUE(std::ranges::equal(q->NewClientId, p.NewClientId));
    // Only these commands carry a sequence id on the wire; for the others the decoded value stays
    // at its default of 0.
    if (p.Cmd == CmdData || p.Cmd == CmdKeepAlive) {
      EXPECT_EQ(q->SendSequenceId, p.SendSequenceId);
    }
    // The form that writes into the caller's buffer gives the same bytes.
    Bytes into(b->size(), 0xcc);
    auto n = WriteVpnPacketInto(p, into);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, b->size());
    EXPECT_EQ(into, *b) << int(p.Cmd);
  }
}

TEST(VpnProtocol, EncodeAroundDataAlreadyInPlace) {
  // A device packet read behind 13 bytes of room: only the header is written,
  // the packet bytes stay (and are not moved or damaged).
  Bytes frame(13 + 1400);
  for (size_t i = 0; i < 1400; ++i) frame[13 + i] = static_cast<uint8_t>(i * 7);
  const Bytes ip(frame.begin() + 13, frame.end());
  VpnPacket p = Mk(CmdData, [&](VpnPacket& q) {
    q.ClientId = kId;
    q.SendSequenceId = 0x01020304;
    q.Data = std::span(frame).subspan(13);
  });
  auto n = WriteVpnPacketInto(p, frame);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, frame.size());
  // 0x01020304 little-endian is 4, 3, 2, 1.
  Bytes want = Datagram(1, {4, 3, 2, 1});
  want.insert(want.end(), ip.begin(), ip.end());
  EXPECT_EQ(frame, want);

  // Data overlapping the header's place from the front is moved, not smeared.
  Bytes overlap(20 + 13);
  for (size_t i = 0; i < 20; ++i) overlap[i] = static_cast<uint8_t>(100 + i);
  const Bytes body(overlap.begin(), overlap.begin() + 20);
  p.Data = std::span(overlap).first(20);
  ASSERT_TRUE(WriteVpnPacketInto(p, overlap));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), overlap.begin() + 13));

  // Too small a buffer is an error naming both lengths; nothing is written.
  Bytes small(13 + 3, 0xee);
  p.Data = ip;
  auto r = WriteVpnPacketInto(p, small);
  ASSERT_FALSE(r);
  // 1413 is 13 header bytes plus the 1400-byte payload, against a buffer of 16.
  EXPECT_EQ(r.error().Message(), "[serverInClient.writePacket] buffer len[16]<1413");
  // The size check precedes every write, so the buffer keeps its 0xee fill.
  EXPECT_EQ(small, Bytes(16, 0xee));
}

}  // namespace
