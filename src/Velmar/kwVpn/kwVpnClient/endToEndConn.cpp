/*
 * The client's link to one VPN server: dialAndAuth dials over a dialer and authenticates on a
 * retry schedule, after which packets are encoded into envelope frames and sealed in place, and
 * datagrams read back are opened and decoded into packets. Each outgoing packet takes the next
 * sequence id and the current client id, held packed in an atomic that the auth reply may replace.
 * The live connection sits behind connLocker_ and is fetched as a copy per call. While dialing,
 * the connection in hand is kept under handMu_ so CancelDial can close it and wake a waiting read.
 */
#include "Velmar/kwVpn/kwVpnClient/endToEndConn.h"

#include <algorithm>
#include <cstring>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulRand/zulRand.h"

namespace kwVpnClient {

using kwVpnCommon::VpnPacket;

// The i-th wait of a first connection, or nullopt for a negative i or one past tryTimeList's end,
// which ends dialAndAuth's loop, so a first connection makes at most tryTimeList.size() attempts.
std::optional<std::chrono::milliseconds> firstConnDuration(int i) {
  if (i < 0 || i >= static_cast<int>(tryTimeList.size())) return std::nullopt;
  return tryTimeList[static_cast<size_t>(i)];
}

// Never nullopt, so reconnecting goes on until a reply arrives or stop is requested: attempts 0 to
// 59 wait 1 s, every later one 3 s.
std::optional<std::chrono::milliseconds> reConnDuration(int i) {
  if (i <= 59) return std::chrono::seconds(1);
  return std::chrono::seconds(3);
}

namespace {

// Errors of opening a V3 envelope begin with this.
constexpr std::string_view kEnvelopeErrorPrefix = "[zulCrypto.DecryptV3]";

// Copies up to 8 bytes in memory order, leaving the rest zero; clientId() copies them back out the
// same way.
uint64_t packId(std::span<const uint8_t> id) {
  uint64_t v = 0;
  std::memcpy(&v, id.data(), std::min(id.size(), sizeof v));
  return v;
}

}  // namespace

// The client id starts as random bytes and stays so until the server's reply assigns one through
// SetClientId.
endToEndConn::endToEndConn(std::string addr, kwVpnCommon::Clock& clock)
    : addr_(std::move(addr)),
      clock_(clock),
      packetIdRepeatChecker_(kwVpnCommon::NewIdRepeatChecker(clock)),
      clientId_(packId(zulRand::MustCryptoRandBytes(kwVpnCommon::kClientIdLen))) {}

endToEndConn::~endToEndConn() {
  packetIdRepeatChecker_->Close();
  keepAliveChan_.Close();
}

EndToEndConnPtr newServerInClient(std::string addr, kwVpnCommon::Clock& clock) {
  return std::make_shared<endToEndConn>(std::move(addr), clock);
}

ClientIdBytes endToEndConn::clientId() const {
  ClientIdBytes out;
  // Acquire pairs with the release store in SetClientId.
  uint64_t v = clientId_.load(std::memory_order_acquire);
  std::memcpy(out.data(), &v, out.size());
  return out;
}

void endToEndConn::SetClientId(std::span<const uint8_t> id) {
  // An id of any other length is ignored and the current id kept.
  if (id.size() != kwVpnCommon::kClientIdLen) return;
  clientId_.store(packId(id), std::memory_order_release);
}

std::string endToEndConn::clientIdString() const {
  return zulBinary::HexLower(clientId());
}

void endToEndConn::logLine(const std::string& text) {
  zulLog::Log("vpnClient", text);
}

OutPacket endToEndConn::newPacket() {
  OutPacket p;
  // fetch_add returns the previous value, so the first packet gets 1, the next 2, and concurrent
  // callers each get a distinct id.
  p.pkt.SendSequenceId = sendSequenceId_.fetch_add(1, std::memory_order_relaxed) + 1;
  p.clientId = clientId();
  return p;
}

zulNet::ConnPtr endToEndConn::getConn() {
  // A copy of the shared pointer keeps the connection alive for the caller even if setConn
  // replaces it meanwhile.
  std::lock_guard lock(connLocker_);
  return conn_;
}

void endToEndConn::setConn(zulNet::ConnPtr c) {
  std::lock_guard lock(connLocker_);
  conn_ = std::move(c);
}

bool endToEndConn::getIsClosed() {
  std::lock_guard lock(closeLocker_);
  return isClosed_;
}

zulErr::Status endToEndConn::writeFrame(std::span<uint8_t> frame, size_t head, size_t tail) {
  auto c = getConn();
  // Before any dial there is no connection; this fails with the closed-connection text.
  if (!c) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
  auto n = c->WriteInPlace(frame, head, tail);
  if (!n) return zulErr::Fail(n.error());
  return {};
}

zulErr::Status endToEndConn::writePacket(OutPacket& p) {
  p.pkt.ClientId = p.clientId;
  // Encoded straight into the envelope's place: no allocation for any packet
  // a tunnel sends.
  constexpr size_t kStackFrame =
      kEnvelopeHead + kwVpnCommon::kDataHeaderLen + kReadBufferSize + kEnvelopeTail;
  // Frame layout: head room, encoded packet, tail room; with the envelope's 16 and 4 bytes, a
  // 100-byte packet needs a 120-byte frame.
  const size_t size = kwVpnCommon::EncodedVpnPacketSize(p.pkt);
  const size_t total = kEnvelopeHead + size + kEnvelopeTail;
  std::array<uint8_t, kStackFrame> stack;
  std::vector<uint8_t> heap;
  std::span<uint8_t> frame;
  // Frames up to kStackFrame bytes live on the stack; anything larger is built in a heap vector.
  if (total <= stack.size()) {
    frame = std::span<uint8_t>(stack.data(), total);
  } else {
    heap.resize(total);
    frame = heap;
  }
  // Encoded into the middle, so the head and tail stay free for the IV and check value.
  auto n = kwVpnCommon::WriteVpnPacketInto(p.pkt, frame.subspan(kEnvelopeHead, size));
  if (!n) return zulErr::Fail(n.error());
  return writeFrame(frame, kEnvelopeHead, kEnvelopeTail);
}

zulErr::Status endToEndConn::writeData(std::span<const uint8_t> ipPacket) {
  OutPacket p = newPacket();
  p.pkt.Cmd = kwVpnCommon::CmdData;
  p.pkt.Data = ipPacket;
  return writePacket(p);
}

// The frame must be kFrameHead bytes of room, the IP packet, then kFrameTail bytes; the packet's
// Data is that middle slice, so encoding from kEnvelopeHead writes only the header in front of
// bytes already in place. A frame shorter than kFrameHead + kFrameTail fails with nothing written.
zulErr::Status endToEndConn::putDataHeader(std::span<uint8_t> frame) {
  if (frame.size() < kFrameHead + kFrameTail)
    return zulErr::Fail("[serverInClient.writeData] frame len[" + std::to_string(frame.size()) +
                        "] has no room");
  OutPacket p = newPacket();
  p.pkt.Cmd = kwVpnCommon::CmdData;
  p.pkt.ClientId = p.clientId;
  p.pkt.Data = frame.subspan(kFrameHead, frame.size() - kFrameHead - kFrameTail);
  // The data lies where the encoder puts it: only the header is written.
  auto n = kwVpnCommon::WriteVpnPacketInto(p.pkt, frame.subspan(kEnvelopeHead));
  if (!n) return zulErr::Fail(n.error());
  return {};
}

zulErr::Status endToEndConn::WriteDataInPlace(std::span<uint8_t> frame) {
  if (auto h = putDataHeader(frame); !h) return h;
  return writeFrame(frame, kEnvelopeHead, kFrameTail);
}

zulErr::Status endToEndConn::WriteDataInPlaceMany(std::span<const std::span<uint8_t>> frames) {
  // All headers are written before anything is sent; the first frame that fails stops the batch
  // unsent, though earlier frames already carry headers.
  for (const auto& f : frames) {
    if (auto h = putDataHeader(f); !h) return h;
  }
  auto c = getConn();
  if (!c) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
  return c->WriteManyInPlace(frames, kEnvelopeHead, kFrameTail);
}

zulErr::Result<InPacket> endToEndConn::readPacket() {
  bool badDatagram = false;
  // The bad-datagram flag is dropped here: a datagram that does not open or decode is simply this
  // read's error.
  return readOne(badDatagram);
}

void endToEndConn::countDropped(std::string_view why) {
  const uint64_t n = droppedDatagrams_.fetch_add(1, std::memory_order_relaxed) + 1;
  LogAt(2, "[newUdpReadThread] datagram dropped:", why, "dropped so far:", n);
}

// Reads past datagrams that do not open or decode, counting each, until a packet arrives or the
// connection itself fails (timeout, close).
zulErr::Result<InPacket> endToEndConn::ReadPacketSkippingBad() {
  for (;;) {
    bool badDatagram = false;
    auto r = readOne(badDatagram);
    if (r || !badDatagram) return r;
    countDropped(r.error().Message());
  }
}

zulErr::Status endToEndConn::ReadPacketsSkippingBad(std::vector<InPacket>& out, size_t max) {
  // Clamped to 1..kReadBatchMax, the size of views; a max of 0 reads one datagram.
  max = std::clamp<size_t>(max, 1, kReadBatchMax);
  auto c = getConn();
  if (!c) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
  // readBufs_ and unopened_ are members reused from call to call; readBufs_ grows and never
  // shrinks.
  if (readBufs_.size() < max) readBufs_.resize(max);
  std::array<std::span<uint8_t>, kReadBatchMax> views;
  for (;;) {
    for (size_t i = 0; i < max; ++i) {
      // Not zeroed: the read overwrites what the packets' views will show. A
      // buffer stays for the next batch unless a packet took it along.
      if (!readBufs_[i]) readBufs_[i] = std::make_shared_for_overwrite<uint8_t[]>(kReadBufferSize);
      views[i] = std::span<uint8_t>(readBufs_[i].get(), kReadBufferSize);
    }
    unopened_.clear();
    auto n = c->ReadMany(std::span<std::span<uint8_t>>(views.data(), max), &unopened_);
    if (!n) {
      // A connection that reads one datagram at a time reports one that does
      // not open as its error.
      if (!n.error().Message().starts_with(kEnvelopeErrorPrefix)) return zulErr::Fail(n.error());
      countDropped(n.error().Message());
      continue;
    }
    const size_t before = out.size();
    size_t bad = 0;
    for (size_t i = 0; i < *n && i < max; ++i) {
      if (views[i].empty()) {
        // ReadMany appends an error per empty view in order, so bad walks unopened_ alongside
        // them; a fallback text covers a missing one.
        countDropped(bad < unopened_.size() ? unopened_[bad++].Message()
                                            : std::string("datagram does not open"));
        continue;
      }
      auto pkt = kwVpnCommon::ReadVpnPacketFromBytes(views[i]);
      if (!pkt) {
        countDropped(pkt.error().Message());
        continue;
      }
      // The packet takes the buffer its views point into, keeping them valid after the next batch.
      out.push_back(InPacket{std::move(readBufs_[i]), std::move(*pkt)});
    }
    // out is appended to, never cleared; a batch in which nothing decodes is read again rather
    // than returned empty.
    if (out.size() > before) return {};
  }
}

zulErr::Result<InPacket> endToEndConn::readOne(bool& badDatagram) {
  badDatagram = false;
  auto c = getConn();
  if (!c) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
  InPacket in;
  // Not zeroed: the read overwrites what the packet's views will show.
  in.buf = std::make_shared_for_overwrite<uint8_t[]>(kReadBufferSize);
  auto plain = c->ReadInPlace(std::span<uint8_t>(in.buf.get(), kReadBufferSize));
  if (!plain) {
    // The encrypted connection reports a datagram that does not open with
    // the envelope's own error texts; anything else is the connection's.
    badDatagram = plain.error().Message().starts_with(kEnvelopeErrorPrefix);
    return zulErr::Fail(plain.error());
  }
  auto pkt = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
  if (!pkt) {
    badDatagram = true;
    return zulErr::Fail(pkt.error());
  }
  in.pkt = std::move(*pkt);
  return in;
}

// The flag is set under handMu_ and the close done outside it; a dial that completes later sees
// the flag in setHand and closes its connection at once.
void endToEndConn::CancelDial() {
  zulNet::ConnPtr c;
  {
    std::lock_guard lock(handMu_);
    dialCanceled_ = true;
    c = inHand_;
  }
  if (c) (void)c->Close();
}

zulErr::Status endToEndConn::dialAndAuth(const zulNet::Dialer& dialer, const std::string& id,
                                         const std::string& sk, bool isFirstConn,
                                         std::stop_token stop) {
  OutPacket auth = newPacket();
  auth.pkt.Cmd = kwVpnCommon::CmdAuth;
  auth.pkt.Version = 1;
  auth.pkt.Id = id;
  auth.pkt.Sk = sk;
  // First connections follow tryTimeList and give up at its end; reconnects retry without end.
  auto schedule = isFirstConn ? firstConnDuration : reConnDuration;

  // CancelDial closes the connection in hand, which wakes a read that waits.
  auto setHand = [&](const zulNet::ConnPtr& c) {
    bool canceled;
    {
      std::lock_guard lock(handMu_);
      inHand_ = c;
      canceled = dialCanceled_;
    }
    if (canceled) (void)c->Close();
  };
  auto dropHand = [&] {
    zulNet::ConnPtr c;
    {
      std::lock_guard lock(handMu_);
      c = std::move(inHand_);
    }
    if (c) (void)c->Close();
  };
  std::optional<zulErr::Error> lastErr;
  std::optional<InPacket> reply;

  for (int i = 0;; ++i) {
    if (stop.stop_requested()) {
      lastErr = zulErr::Error("[dialAndAuth] canceled");
      break;
    }
    // d is both this attempt's reply wait and the pause after a failure.
    auto d = schedule(i);
    if (!d) break;
    zulNet::ConnPtr c;
    {
      std::lock_guard lock(handMu_);
      c = inHand_;
    }
    if (!c) {
      auto dialed = dialer("udp", addr_);
      if (!dialed) {
        zulLog::Log("error", "[dialAndAuth] Dialer ", dialed.error().Message());
        lastErr = dialed.error();
        clock_.SleepFor(*d, stop);
        continue;
      }
      c = *dialed;
      setConn(c);
      setHand(c);
      // Closing at once makes the coming read fail instead of waiting out d.
      if (stop.stop_requested()) (void)c->Close();
    }
    if (auto w = writePacket(auth); !w) {
      zulLog::Log("error", "[dialAndAuth] writePacket ", w.error().Message());
      lastErr = w.error();
      // Dropping the connection in hand makes the next attempt dial afresh.
      dropHand();
      clock_.SleepFor(*d, stop);
      continue;
    }
    LogAt(2, "send authpacket retry:", i);
    (void)c->SetReadDeadline(clock_.Now() + *d);
    auto r = readPacket();
    if (r) {
      // The assigned id is stored before the reply is judged, so later packets carry it.
      if (r->pkt.Cmd == kwVpnCommon::CmdNewClientId) SetClientId(r->pkt.NewClientId);
      reply = std::move(*r);
      break;
    }
    zulLog::Log("error", "[dialAndAuth] readPacket ", r.error().Message());
    lastErr = r.error();
    // A timeout keeps the connection and sends the auth again at once with the next wait, without
    // sleeping.
    if (r.error().Contains("timeout")) continue;
    dropHand();
    clock_.SleepFor(*d, stop);
  }

  if (reply) {
    LogAt(2, "recv authpacket");
    // Cleared so later reads block until data arrives.
    if (auto c = getConn()) (void)c->SetReadDeadline(zulNet::kNoDeadline);
    // Only CmdNewClientId is success; an error packet fails with its message, any other command
    // with its number.
    switch (reply->pkt.Cmd) {
      case kwVpnCommon::CmdNewClientId:
        return {};
      case kwVpnCommon::CmdError:
        return zulErr::Fail(reply->pkt.ErrorMessage);
      default:
        return zulErr::Fail("[serverInClient.dialAndAuth] auth response packet cmd[" +
                            std::to_string(reply->pkt.Cmd) + "] not expect");
    }
  }
  // Every failed attempt ends here with the last error seen.
  dropHand();
  if (lastErr) return zulErr::Fail(*lastErr);
  return zulErr::Fail("[dialAndAuth] impossible path");
}

zulErr::Status endToEndConn::Close() {
  std::lock_guard lock(closeLocker_);
  // A second Close returns success and does nothing.
  if (isClosed_) return {};
  isClosed_ = true;
  if (auto c = getConn()) {
    OutPacket p = newPacket();
    p.pkt.Cmd = kwVpnCommon::CmdClose;
    // The close packet is sent as the last thing on the connection; its failure is only logged and
    // closing goes on.
    if (auto w = writePacket(p); !w) {
      zulLog::Log("error", "[client.Conn.Close] clientId: " + clientIdString() +
                               "writePacket error " + w.error().Message());
    }
    (void)c->Close();
  }
  keepAliveChan_.Close();
  packetIdRepeatChecker_->Close();
  return {};
}

}  // namespace kwVpnClient
