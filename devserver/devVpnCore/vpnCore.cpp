/*
 * Implements the protocol core. Each received datagram is decrypted with the shared key, parsed
 * into a VpnPacket and dispatched by command to auth, data, keep-alive or close handling. Each
 * device packet is matched by its destination pool address to a session, then sealed in place back
 * to that session's client. Sessions are indexed by an 8-byte key taken from their ClientId, by
 * the auth id that created them and by pool index, and each belongs to an Account that accumulates
 * pending byte counts. mu_ guards these maps; sends, Deliver and CountTraffic run outside it.
 * Tick, called from outside, expires idle sessions, ages ended_ and triggers traffic counting.
 */
#include "devserver/devVpnCore/vpnCore.h"

#include <algorithm>
#include <cstring>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulRand/zulRand.h"

namespace devVpnCore {

namespace {

using kwVpnCommon::VpnPacket;

// Copies up to the first 8 bytes of the id into a uint64 in memory order, leaving the rest zero
// for shorter ids. Ids equal in their first 8 bytes therefore share a key, which is why handleAuth
// checks keys for uniqueness.
uint64_t keyOf(std::span<const uint8_t> id) {
  uint64_t k = 0;
  std::memcpy(&k, id.data(), std::min(id.size(), sizeof k));
  return k;
}

std::string hex(const ClientId& id) {
  return zulBinary::HexLower(id);
}

// A refusal text fits a short string: cut at 255 bytes, on a UTF-8 boundary.
std::string shortText(std::string_view text) {
  if (text.size() <= 255) return std::string(text);
  // For example, a 300-byte text whose byte 255 is a UTF-8 continuation byte is cut back to the
  // start of that character, so no multi-byte character is split.
  size_t n = 255;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xc0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace

std::string Peer::String() const {
  return zulNet::JoinHostPort(Ip.String(), Port);
}

// Atomics, so every thread can bump them without mu_; GetStats reads each one separately, so its
// snapshot need not be consistent across counters.
struct Core::Counters {
  std::atomic<uint64_t> datagrams{0}, badEnvelope{0}, badPacket{0}, unexpectedCmd{0},
      unknownClient{0}, badIpPacket{0}, blocked{0}, noSession{0}, deliverErrors{0}, sendErrors{0},
      authenticated{0}, refused{0}, evicted{0}, expired{0}, bytesFromClients{0}, bytesToClients{0};
};

// Stays in accounts_ while it has sessions; countTraffic drops an account without sessions once
// its pending bytes are taken, and recreates one only to keep bytes whose counting failed.
struct Core::Account {
  std::string name;
  std::vector<uint64_t> sessions;  // oldest first
  int64_t pending = 0;             // bytes not yet handed to CountTraffic
};

// key is keyOf(id); authId is keyOf of the auth request's ClientId, used to spot repeats. sendSeq
// numbers the data sent to the client, starting at 1, and order gives Clients() its creation
// order.
struct Core::Session {
  uint64_t key = 0;
  ClientId id{};
  uint64_t authId = 0;
  Peer peer;
  Account* account = nullptr;
  std::optional<uint32_t> address;  // pool index
  uint32_t sendSeq = 0;
  kwVpnCommon::Clock::time_point lastSeen;
  uint64_t order = 0;
};

// An error queued while mu_ is held and sent once mu_ is released.
struct Core::Notice {
  Peer to;
  ClientId id;
  std::string text;
};

// Builds the address pool first, so a bad pool config makes Make fail instead of producing a core
// without one.
zulErr::Result<std::unique_ptr<Core>> Core::Make(Options options, SendFunc send) {
  std::optional<AddressPool> pool;
  if (options.Pool) {
    auto p = AddressPool::Make(*options.Pool);
    if (!p) return zulErr::Fail(p.error());
    pool = std::move(*p);
  }
  return std::unique_ptr<Core>(new Core(std::move(options), std::move(send), std::move(pool)));
}

Core::Core(Options options, SendFunc send, std::optional<AddressPool> pool)
    : opts_(std::move(options)),
      send_(std::move(send)),
      key_(opts_.Key ? *opts_.Key : kwVpnCommon::GetDefaultKey()),
      pool_(std::move(pool)),
      c_(std::make_unique<Counters>()) {
  // One slot per pool index; null means no session holds that address.
  if (pool_) byAddress_.assign(pool_->Span(), nullptr);
  // The first traffic count falls due one CountInterval after construction.
  lastCount_ = clock().Now();
}

Core::~Core() = default;

kwVpnCommon::Clock& Core::clock() const {
  return opts_.Clock ? *opts_.Clock : kwVpnCommon::SystemClock();
}

// Every datagram is counted. One that fails to decrypt counts as badEnvelope, and one that fails
// to parse counts as badPacket; neither gets an answer. Decryption works in place, so the caller's
// buffer is changed.
void Core::HandleDatagram(std::span<uint8_t> datagram, const Peer& from) {
  ++c_->datagrams;
  auto plain = zulCrypto::DecryptV3InPlace(key_, datagram);
  if (!plain) {
    ++c_->badEnvelope;
    return;
  }
  auto p = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
  if (!p) {
    ++c_->badPacket;
    return;
  }
  // Sees every parsed packet before dispatch, on the receiving thread.
  if (opts_.Observe) opts_.Observe(*p, from);
  switch (p->Cmd) {
    case kwVpnCommon::CmdAuth:
      handleAuth(*p, from);
      return;
    case kwVpnCommon::CmdData:
      // The decoded view is read-only; the same bytes of our own buffer are
      // rewritten in place.
      handleData(*p, plain->subspan(kwVpnCommon::kDataHeaderLen), from);
      return;
    case kwVpnCommon::CmdKeepAlive:
      handleKeepAlive(*p, from);
      return;
    case kwVpnCommon::CmdClose:
      handleClose(*p);
      return;
    default:
      ++c_->unexpectedCmd;
      return;
  }
}

// Without Authorize, every request is accepted and its Id names the account. A refused request
// gets a CmdError carrying Authorize's message, cut to 255 bytes.
void Core::handleAuth(const VpnPacket& p, const Peer& from) {
  Grant grant;
  if (opts_.Authorize) {
    auto g = opts_.Authorize(p.Id, p.Sk);
    if (!g) {
      ++c_->refused;
      zulLog::Log("devserver", "[devVpnCore] auth refused", p.Id, from.String(), g.error());
      VpnPacket e;
      e.ClientId = p.ClientId;
      e.Cmd = kwVpnCommon::CmdError;
      e.ErrorMessage = shortText(g.error().Message());
      reply(from, e);
      return;
    }
    grant = std::move(*g);
  } else {
    grant.Account = p.Id;
  }

  const uint64_t authId = keyOf(p.ClientId);
  std::vector<Notice> notices;
  ClientId given{};
  std::optional<Ip4> address;
  bool repeat = false, full = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock().Now();
    // The client sends its authentication again until it hears back: a
    // repeat gets the session its first copy made.
    if (auto a = byAuthId_.find(authId); a != byAuthId_.end()) {
      auto s = sessions_.find(a->second);
      // A repeat counts only for the same account. The same auth id under another account gets a
      // new session, which then takes over the byAuthId_ entry.
      if (s != sessions_.end() && s->second->account->name == grant.Account) {
        s->second->peer = from;
        s->second->lastSeen = now;
        given = s->second->id;
        repeat = true;
      }
    }
    if (!repeat) {
      auto& slot = accounts_[grant.Account];
      if (!slot) {
        slot = std::make_unique<Account>();
        slot->name = grant.Account;
      }
      Account& account = *slot;
      if (grant.ConnectionLimit) {
        // A limit below 1 is treated as 1, and the oldest sessions are ended until one slot is
        // free. For example, limit 2 with 2 live sessions ends the first one, and its client is
        // told kSessionIdNotExist.
        const size_t limit = static_cast<size_t>(std::max<int64_t>(1, *grant.ConnectionLimit));
        while (account.sessions.size() >= limit) {
          ++c_->evicted;
          zulLog::Log("devserver", "[devVpnCore] connection limit", grant.Account, limit);
          endLocked(account.sessions.front(), std::string(kSessionIdNotExist), &notices);
        }
      }
      std::optional<uint32_t> index;
      if (pool_) index = pool_->Take();
      ClientId id{};
      bool unique = false;
      // Makes up to 64 tries for an id whose key is neither live nor remembered in ended_, so a
      // new session never inherits an ended client's reason.
      for (int i = 0; i < 64 && !unique; ++i) {
        id = newId();
        const uint64_t k = keyOf(id);
        unique = !sessions_.contains(k) && !ended_.contains(k);
      }
      // Either no free address or no unique id: the taken index goes back to the pool, and the
      // client gets ServerFullText.
      if ((pool_ && !index) || !unique) {
        if (index) pool_->Give(*index);
        full = true;
      } else {
        auto s = std::make_unique<Session>();
        s->key = keyOf(id);
        s->id = id;
        s->authId = authId;
        s->peer = from;
        s->account = &account;
        s->address = index;
        s->lastSeen = now;
        s->order = ++order_;
        if (index) {
          byAddress_[*index] = s.get();
          address = pool_->Address(*index);
        }
        account.sessions.push_back(s->key);
        byAuthId_[authId] = s->key;
        given = id;
        sessions_.emplace(s->key, std::move(s));
      }
    }
  }
  // Eviction notices go out only after mu_ is released.
  sendNotices(notices);
  VpnPacket r;
  r.ClientId = p.ClientId;
  if (full) {
    ++c_->refused;
    zulLog::Log("devserver", "[devVpnCore] auth refused: no free session", grant.Account);
    r.Cmd = kwVpnCommon::CmdError;
    r.ErrorMessage = shortText(opts_.ServerFullText);
    reply(from, r);
    return;
  }
  // A repeat is answered again with the same id but is not logged or counted a second time.
  if (!repeat) {
    ++c_->authenticated;
    zulLog::Log("devserver", "[devVpnCore] session", grant.Account, hex(given), from.String(),
                address ? kwVpnPacket::Ip4String(*address) : std::string());
  }
  r.Cmd = kwVpnCommon::CmdNewClientId;
  r.NewClientId = given;
  reply(from, r);
}

void Core::handleData(const VpnPacket& p, std::span<uint8_t> data, const Peer& from) {
  // Checked before the look-up, counted after it: an unknown id is told so
  // whatever it sent.
  auto ip = kwVpnPacket::NewIpPacketFromBuf(data);
  // Only IPv4 packets up to kMaxIpPacket are valid; with a pool, the source must also equal
  // kwVpnCommon::ClientIp.
  bool valid = ip && ip->IsIpv4() && data.size() <= kMaxIpPacket;
  bool blocked = false;
  if (valid && pool_) {
    valid = std::ranges::equal(ip->GetSrcIp(), kwVpnCommon::ClientIp);
    // Other sessions' addresses are not reachable through the server; its own is.
    auto dst = ip->GetDstIp();
    blocked = pool_->Contains(dst) && !std::ranges::equal(dst, pool_->ServerAddr());
  }
  const uint64_t key = keyOf(p.ClientId);
  ClientId id{};
  std::optional<uint32_t> index;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      known = true;
      Session& s = *it->second;
      if (!(s.peer == from)) s.peer = from;  // the client's address may change
      s.lastSeen = clock().Now();
      // Counted when it goes somewhere: a server without a device drops it.
      if (valid && !blocked && opts_.Deliver)
        s.account->pending += static_cast<int64_t>(data.size());
      id = s.id;
      index = s.address;
    }
  }
  if (!known) {
    answerUnknown(key, from);
    return;
  }
  if (!valid) {
    ++c_->badIpPacket;
    return;
  }
  if (blocked) {
    ++c_->blocked;
    return;
  }
  c_->bytesFromClients += data.size();
  // Rewrites the packet in place in the datagram buffer to the session's pool address before
  // Deliver sees it.
  if (pool_ && index) RewriteToDevice(*ip, pool_->Address(*index));
  if (opts_.Deliver) {
    // A failing Deliver is only counted; its bytes were already added to the account's pending
    // total.
    if (auto st = opts_.Deliver(id, data); !st) ++c_->deliverErrors;
  }
}

void Core::handleKeepAlive(const VpnPacket& p, const Peer& from) {
  const uint64_t key = keyOf(p.ClientId);
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      known = true;
      if (!(it->second->peer == from)) it->second->peer = from;
      it->second->lastSeen = clock().Now();
    }
  }
  if (!known) {
    answerUnknown(key, from);
    return;
  }
  // With echo off, a keep-alive still refreshes the session but gets no answer.
  if (!echoKeepAlive_.load()) return;
  VpnPacket r;
  r.ClientId = p.ClientId;
  r.Cmd = kwVpnCommon::CmdKeepAlive;
  r.SendSequenceId = p.SendSequenceId;
  reply(from, r);
}

// Close ends the session without a reason, so nothing goes into ended_ and later packets from it
// get kClientIdNotFound.
void Core::handleClose(const VpnPacket& p) {
  const uint64_t key = keyOf(p.ClientId);
  std::lock_guard lock(mu_);
  if (sessions_.contains(key)) {
    endLocked(key, std::nullopt, nullptr);
  } else {
    ended_.erase(key);  // the client has heard enough
  }
}

// The reply's ClientId carries the key bytes. The message is the stored reason when the session
// ended with one, and kClientIdNotFound otherwise.
void Core::answerUnknown(uint64_t key, const Peer& from) {
  ++c_->unknownClient;
  VpnPacket r;
  ClientId id;
  std::memcpy(id.data(), &key, sizeof key);
  r.ClientId = id;
  r.Cmd = kwVpnCommon::CmdError;
  {
    std::lock_guard lock(mu_);
    auto it = ended_.find(key);
    r.ErrorMessage = it != ended_.end() ? it->second.why : std::string(kClientIdNotFound);
  }
  reply(from, r);
}

// Reuses the member replyBuf_ without locking. Every caller shown runs under HandleDatagram; other
// senders use sendAnyThread, which has its own buffer.
void Core::reply(const Peer& to, const VpnPacket& p) {
  auto out = std::span(replyBuf_);
  // The packet is encoded after kIvSize bytes, then sealed into the buffer from its front.
  auto n = kwVpnCommon::WriteVpnPacketInto(p, out.subspan(zulCrypto::kIvSize));
  if (!n) return;  // texts are cut to fit; nothing else can fail
  const size_t sealed = zulCrypto::EncryptV3Into(key_, out.subspan(zulCrypto::kIvSize, *n), out);
  if (!send_(to, out.first(sealed))) ++c_->sendErrors;
}

bool Core::sendAnyThread(const Peer& to, const VpnPacket& p) {
  // Allocates exactly the encoded size plus the envelope overhead, so any thread can call this at
  // the same time.
  std::vector<uint8_t> buf(zulCrypto::kV3Overhead + kwVpnCommon::EncodedVpnPacketSize(p));
  auto n = kwVpnCommon::WriteVpnPacketInto(p, std::span(buf).subspan(zulCrypto::kIvSize));
  if (!n) return false;
  const size_t sealed =
      zulCrypto::EncryptV3Into(key_, std::span(buf).subspan(zulCrypto::kIvSize, *n), buf);
  if (send_(to, std::span(buf).first(sealed))) return true;
  ++c_->sendErrors;
  return false;
}

void Core::sendNotices(const std::vector<Notice>& notices) {
  for (const auto& n : notices) {
    VpnPacket e;
    e.ClientId = n.id;
    e.Cmd = kwVpnCommon::CmdError;
    e.ErrorMessage = shortText(n.text);
    sendAnyThread(n.to, e);
  }
}

// Options.NewClientId, when set, replaces the random id.
ClientId Core::newId() {
  if (opts_.NewClientId) return opts_.NewClientId();
  ClientId id;
  zulRand::MustCryptoRandFill(id);
  return id;
}

// The caller holds mu_. The auth-id entry is removed only if it still points at this session. With
// a reason, a notice is queued when a list is given, and the reason is kept in ended_. Unknown
// keys are ignored.
void Core::endLocked(uint64_t key, std::optional<std::string> why, std::vector<Notice>* notices) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  std::erase(s.account->sessions, key);
  if (s.address) {
    byAddress_[*s.address] = nullptr;
    pool_->Give(*s.address);
  }
  if (auto a = byAuthId_.find(s.authId); a != byAuthId_.end() && a->second == key) {
    byAuthId_.erase(a);
  }
  if (why) {
    if (notices) notices->push_back({s.peer, s.id, *why});
    rememberEndedLocked(key, std::move(*why));
  }
  sessions_.erase(it);
}

// Keeps at most MaxEnded reasons, dropping the oldest first.
void Core::rememberEndedLocked(uint64_t key, std::string why) {
  ended_[key] = Ended{std::move(why), clock().Now()};
  endedOrder_.push_back(key);
  while (endedOrder_.size() > opts_.MaxEnded) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

// The frame holds kFrontRoom bytes, the IP packet and kBackRoom bytes. The packet is rewritten,
// encoded and sealed within this same buffer, so it goes out without a copy.
void Core::HandleDevicePacket(std::span<uint8_t> frame) {
  if (frame.size() < kFrontRoom + kBackRoom) return;
  auto data = frame.subspan(kFrontRoom, frame.size() - kFrontRoom - kBackRoom);
  auto ip = kwVpnPacket::NewIpPacketFromBuf(data);
  if (!ip || !ip->IsIpv4() || data.size() > kMaxIpPacket) {
    ++c_->badIpPacket;
    return;
  }
  std::optional<uint32_t> index;
  // A destination outside the pool, or a pool index with no session, counts as noSession.
  if (pool_) index = pool_->IndexOf(ip->GetDstIp());
  Peer to;
  ClientId id;
  uint32_t seq;
  {
    std::lock_guard lock(mu_);
    Session* s = index ? byAddress_[*index] : nullptr;
    if (!s) {
      ++c_->noSession;
      return;
    }
    to = s->peer;
    id = s->id;
    // Per-session sequence numbers start at 1 and are shared with SendData.
    seq = ++s->sendSeq;
    // Counted before sending, so the bytes count even if the send fails.
    s->account->pending += static_cast<int64_t>(data.size());
  }
  RewriteToClient(*ip);
  VpnPacket p;
  p.ClientId = id;
  p.Cmd = kwVpnCommon::CmdData;
  p.SendSequenceId = seq;
  p.Data = data;  // already where the encoder puts it: not moved
  auto n = kwVpnCommon::WriteVpnPacketInto(p, frame.subspan(zulCrypto::kIvSize));
  if (!n) return;
  const size_t sealed =
      zulCrypto::EncryptV3Into(key_, frame.subspan(zulCrypto::kIvSize, *n), frame);
  c_->bytesToClients += data.size();
  if (!send_(to, frame.first(sealed))) ++c_->sendErrors;
}

// Idle keys are gathered first and ended afterwards, because endLocked erases from sessions_.
void Core::Tick() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock().Now();
    std::vector<uint64_t> silent;
    for (const auto& [key, s] : sessions_) {
      if (now - s->lastSeen >= opts_.IdleTimeout) silent.push_back(key);
    }
    for (uint64_t key : silent) {
      ++c_->expired;
      zulLog::Log("devserver", "[devVpnCore] session expired", sessions_.at(key)->account->name,
                  hex(sessions_.at(key)->id));
      endLocked(key, std::nullopt, nullptr);
    }
    // ended_ entries are dropped oldest first once they are older than EndedMemory; keys already
    // erased elsewhere are simply popped.
    while (!endedOrder_.empty()) {
      auto it = ended_.find(endedOrder_.front());
      if (it != ended_.end() && now - it->second.at < opts_.EndedMemory) break;
      if (it != ended_.end()) ended_.erase(it);
      endedOrder_.pop_front();
    }
    // For example, with a 2 s CountInterval, ticks 1 s and 2 s after the last count make the
    // second one due.
    if (now - lastCount_ >= opts_.CountInterval) {
      lastCount_ = now;
      due = true;
    }
  }
  if (due) countTraffic();
}

void Core::CountTrafficNow() {
  countTraffic();
}

// countMu_ keeps Tick and CountTrafficNow from counting at the same time. Pending totals are taken
// and zeroed under mu_, then handed to CountTraffic outside it, one account at a time.
void Core::countTraffic() {
  std::lock_guard one(countMu_);
  std::vector<std::pair<std::string, int64_t>> batch;
  {
    std::lock_guard lock(mu_);
    for (auto it = accounts_.begin(); it != accounts_.end();) {
      Account& a = *it->second;
      if (a.pending > 0) batch.emplace_back(a.name, a.pending);
      a.pending = 0;
      // An account without sessions is dropped once its bytes are in the batch.
      it = a.sessions.empty() ? accounts_.erase(it) : std::next(it);
    }
  }
  if (!opts_.CountTraffic) return;
  std::vector<Notice> notices;
  for (auto& [name, bytes] : batch) {
    auto verdict = opts_.CountTraffic(name, bytes);
    std::lock_guard lock(mu_);
    if (!verdict) {
      // Kept for the next round rather than lost.
      zulLog::Log("devserver", "[devVpnCore] count traffic fail", name, verdict.error());
      // The account may have been dropped above, so it is recreated to hold the bytes.
      auto& slot = accounts_[name];
      if (!slot) {
        slot = std::make_unique<Account>();
        slot->name = name;
      }
      slot->pending += bytes;
      continue;
    }
    // nullopt keeps the sessions; a text ends every session of the account, with that text as the
    // reason.
    if (!*verdict) continue;
    auto it = accounts_.find(name);
    if (it == accounts_.end() || it->second->sessions.empty()) continue;
    zulLog::Log("devserver", "[devVpnCore] sessions ended", name, **verdict);
    // Copied, because endLocked erases from the account's own list.
    auto keys = it->second->sessions;
    for (uint64_t key : keys) endLocked(key, **verdict, &notices);
  }
  sendNotices(notices);
}

// Fills in ClientId from the session when it is empty, and leaves sendSeq untouched.
zulErr::Status Core::SendPacket(const ClientId& to, VpnPacket p) {
  Peer peer;
  ClientId id;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(keyOf(to));
    if (it == sessions_.end()) return zulErr::Fail("[devVpnCore.SendPacket] unknown client");
    peer = it->second->peer;
    id = it->second->id;
  }
  if (p.ClientId.empty()) p.ClientId = id;
  if (!sendAnyThread(peer, p)) return zulErr::Fail("[devVpnCore.SendPacket] not sent");
  return {};
}

zulErr::Status Core::SendData(const ClientId& to, std::span<const uint8_t> ipPacket) {
  VpnPacket p;
  Peer peer;
  ClientId id;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(keyOf(to));
    if (it == sessions_.end()) return zulErr::Fail("[devVpnCore.SendData] unknown client");
    peer = it->second->peer;
    id = it->second->id;
    p.SendSequenceId = ++it->second->sendSeq;
  }
  p.ClientId = id;
  p.Cmd = kwVpnCommon::CmdData;
  p.Data = ipPacket;
  if (!sendAnyThread(peer, p)) return zulErr::Fail("[devVpnCore.SendData] not sent");
  return {};
}

// Sends the bytes to the session's current peer exactly as given, without sealing.
zulErr::Status Core::SendRaw(const ClientId& to, std::span<const uint8_t> datagram) {
  Peer peer;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(keyOf(to));
    if (it == sessions_.end()) return zulErr::Fail("[devVpnCore.SendRaw] unknown client");
    peer = it->second->peer;
  }
  if (!send_(peer, datagram)) return zulErr::Fail("[devVpnCore.SendRaw] not sent");
  return {};
}

// Ends the session without a reason; an unknown id does nothing.
void Core::ForgetClient(const ClientId& id) {
  std::lock_guard lock(mu_);
  endLocked(keyOf(id), std::nullopt, nullptr);
}

// Returns the live ids in the order their sessions were created.
std::vector<ClientId> Core::Clients() {
  std::lock_guard lock(mu_);
  std::vector<const Session*> live;
  for (const auto& [key, s] : sessions_) live.push_back(s.get());
  std::ranges::sort(live, {}, &Session::order);
  std::vector<ClientId> out;
  for (const Session* s : live) out.push_back(s->id);
  return out;
}

// The counters are read without mu_; only Sessions is taken under it.
Stats Core::GetStats() {
  Stats s;
  s.Datagrams = c_->datagrams;
  s.BadEnvelope = c_->badEnvelope;
  s.BadPacket = c_->badPacket;
  s.UnexpectedCmd = c_->unexpectedCmd;
  s.UnknownClient = c_->unknownClient;
  s.BadIpPacket = c_->badIpPacket;
  s.Blocked = c_->blocked;
  s.NoSession = c_->noSession;
  s.DeliverErrors = c_->deliverErrors;
  s.SendErrors = c_->sendErrors;
  s.Authenticated = c_->authenticated;
  s.Refused = c_->refused;
  s.Evicted = c_->evicted;
  s.Expired = c_->expired;
  s.BytesFromClients = c_->bytesFromClients;
  s.BytesToClients = c_->bytesToClients;
  std::lock_guard lock(mu_);
  s.Sessions = sessions_.size();
  return s;
}

}  // namespace devVpnCore
