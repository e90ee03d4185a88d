#include "Velmar/kwVpn/kwVpnClient/client.h"

#include <array>
#include <cstring>

#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNet.h"

namespace kwVpnClient {

using kwVpnCommon::DebugLog;

namespace {

// Tasks of all sessions now running, for the connect log line.
std::atomic<int> gRunningTasks{0};

struct taskCount {
  taskCount() { gRunningTasks.fetch_add(1); }
  ~taskCount() { gRunningTasks.fetch_sub(1); }
};

void joinUnlessSelf(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

oneConnectionClient::oneConnectionClient(clientManager& manager, SessionOptions opts)
    : manager_(manager), opts_(std::move(opts)), clock_(*opts_.clock) {}

oneConnectionClient::~oneConnectionClient() {
  disconnect();  // nothing to do when never started or ended
  closeChan_.request_stop();
  joinUnlessSelf(task_);
  joinUnlessSelf(tunReader_);
  for (auto& t : udpReaders_) joinUnlessSelf(t);
  joinUnlessSelf(keepAlive_);
  joinUnlessSelf(loader_);
  // The relay's loop hands its segments to this session's inbox: dropping the
  // last reference ends that loop, before the inbox goes with the members.
  tcpDirectOutMethodTunEvent_.reset();
}

std::vector<EndToEndConnPtr> oneConnectionClient::requestStopLocked() {
  closeChan_.request_stop();
  // A dial waiting for an answer wakes only when its connection closes.
  if (state_ == SessionState::Connecting) return links_;
  return {};
}

void oneConnectionClient::CancelConnect() {
  std::vector<EndToEndConnPtr> dialing;
  {
    std::lock_guard lock(mu_);
    // Past the dials a stop would close a session that has connected.
    if (state_ > SessionState::Connecting) return;
    dialing = requestStopLocked();
  }
  inbox_.Notify();
  for (auto& link : dialing) link->CancelDial();
}

bool oneConnectionClient::advance(SessionState next) {
  std::lock_guard lock(mu_);
  if (next == SessionState::Running && closeChan_.stop_requested()) return false;
  state_ = next;
  cv_.notify_all();
  return true;
}

bool oneConnectionClient::Ended() {
  std::lock_guard lock(mu_);
  return state_ == SessionState::NotStarted || state_ == SessionState::Ended;
}

bool oneConnectionClient::Closed() {
  std::lock_guard lock(mu_);
  return state_ >= SessionState::Closing;
}

std::vector<EndToEndConnPtr> oneConnectionClient::ServerListForTest() {
  std::lock_guard lock(mu_);
  return links_;
}

zulErr::Status oneConnectionClient::connect(bool isFirstConn) {
  req_ = manager_.GetRequest();
  if (opts_.ensureCountryData) {
    loader_ = std::jthread([f = opts_.ensureCountryData] { f(); });
  }
  DebugLog(1, "VpnClient",
           "[RunClientFromTun] start connecting " + serverAddr_ + " " + req_.Id +
               " thread num: " + std::to_string(gRunningTasks.load()));
  if (req_.IsAndroidChinaNotToVPN && opts_.runRelay) {
    tcpDirectOutMethodTunEvent_ = opts_.runRelay(req_.Dialer);
    tcpDirectOutMethodTunEvent_->SetWriteToTunCallback(
        [this](std::vector<uint8_t> b) { (void)pushTunWrite(std::move(b)); });
  }
  auto result = connectFinish_.get_future();
  (void)advance(SessionState::Connecting);
  task_ = std::jthread([this, isFirstConn] { sessionTask(isFirstConn); });
  return result.get();
}

void oneConnectionClient::disconnect() {
  std::unique_lock lock(mu_);
  if (state_ == SessionState::NotStarted || state_ == SessionState::Ended) return;
  if (state_ < SessionState::Closing) {
    std::vector<EndToEndConnPtr> dialing = requestStopLocked();
    lock.unlock();
    inbox_.Notify();
    for (auto& link : dialing) link->CancelDial();
    lock.lock();
  }
  if (opts_.testHook) {
    lock.unlock();
    hook(SessionPoint::DisconnectWaiting);
    lock.lock();
  }
  // Not until the task has ended: a session that closed itself goes on to its
  // manager's reconnect or error report, which waits for the manager's lock
  // that our caller may hold.
  cv_.wait(lock, [&] { return state_ >= SessionState::Closed; });
}

void oneConnectionClient::hook(SessionPoint p) {
  if (opts_.testHook) opts_.testHook(p);
}

bool oneConnectionClient::pushTunRead(serverTunReadOutput v, std::stop_token stop) {
  return tunReadChan_.Send(std::move(v), stop);
}

bool oneConnectionClient::pushUdpRead(serverUdpReadOutput v, std::stop_token stop) {
  return udpReadChan_.Send(std::move(v), stop);
}

bool oneConnectionClient::pushTunWrite(std::vector<uint8_t> v) {
  // Never waits: the relay calls this from its loop, and the session task may
  // itself be waiting for that loop to take a packet. A full queue drops the
  // packet, as a device whose queue is full does.
  if (tunWriteChan_.TrySend(std::move(v))) return true;
  if (tunWriteChan_.Closed()) return false;
  const uint64_t dropped = ++tunWriteDropped_;
  if (dropped == 1 || dropped % 1000 == 0) {
    zulLog::Log("error", "[tcpDirectOutMethod] tun write queue full, packet dropped, " +
                             std::to_string(dropped) + " so far");
  }
  return false;
}

void oneConnectionClient::sessionTask(bool isFirstConn) {
  taskCount counted;
  connectFinish_.set_value(connectSteps(isFirstConn));
  const std::stop_token stop = closeChan_.get_token();
  for (;;) {
    // Read before looking, so that nothing that arrives after the look is
    // missed by the wait (a stop notifies the inbox too).
    const uint64_t epoch = inbox_.Epoch();
    if (isClosed()) break;  // closed by a failed connect or by itself
    if (stop.stop_requested()) {
      Close();  // disconnect, or a stop that came while the device opened
      break;
    }
    // One item of each kind per turn, so no source starves the others; a
    // reader's item is a batch, so the relay's writes are taken as many.
    tunWrites_.clear();
    while (tunWrites_.size() < kTunReadBatch) {
      auto w = tunWriteChan_.TryRecv();
      if (!w) break;
      tunWrites_.push_back(std::move(*w));
    }
    std::optional<serverUdpReadOutput> udpRead = udpReadChan_.TryRecv();
    std::optional<serverTunReadOutput> tunRead = tunReadChan_.TryRecv();
    if (tunWrites_.empty() && !udpRead && !tunRead) {
      inbox_.WaitChange(epoch);
      continue;
    }
    for (const auto& w : tunWrites_) {
      if (!isClosed()) tunWrite(w);
    }
    if (udpRead && !isClosed()) udpReadProcess(*udpRead);
    if (tunRead && !isClosed()) tunReadProcess(*tunRead);
  }
  (void)advance(SessionState::Ended);
}

zulErr::Status oneConnectionClient::connectSteps(bool isFirstConn) {
  if (req_.CanConnect) {
    if (auto s = req_.CanConnect(); !s) {
      zulLog::Log("VpnClient", s.error().Message());
      Close();
      return zulErr::Fail(s.error());
    }
  }
  key_ = &kwVpnCommon::GetDefaultKey();
  ClientId_ = req_.Id;
  ClientSk_ = req_.Sk;
  if (!req_.GetInOutChinaServerAddr) {
    Close();
    return zulErr::Fail("[RunClientFromTun] getServerAddr fail no address source");
  }
  auto addrs = req_.GetInOutChinaServerAddr();
  if (!addrs) {
    std::string msg = "[RunClientFromTun] getServerAddr fail " + addrs.error().Message();
    zulLog::Log("VpnClient", msg);
    Close();
    return zulErr::Fail(msg);
  }
  serverAddr_ = addrs->first;
  inChinaServerList_ = {newServerInClient(addrs->first, clock_)};
  outChinaServerList_ = {newServerInClient(addrs->second, clock_)};
  serverList_ = {inChinaServerList_[0], outChinaServerList_[0]};
  {
    std::lock_guard lock(mu_);
    links_ = serverList_;
  }
  zulNet::Dialer dialer = NewEncryptedUdpDialer(req_.Dialer, *key_);

  std::mutex holderMu;
  std::optional<zulErr::Error> holder;
  {
    std::vector<std::jthread> auths;
    for (auto& link : serverList_) {
      auths.emplace_back([&, link] {
        auto r =
            link->dialAndAuth(dialer, ClientId_, ClientSk_, isFirstConn, closeChan_.get_token());
        if (!r) {
          zulLog::Log("error", "[RunClientFromTun] dialAndAuth " + r.error().Message());
          std::lock_guard lock(holderMu);
          holder = r.error();
        } else {
          link->log("userid:[", ClientId_, "] auth success");
        }
      });
    }
  }  // waits for every authentication task
  if (holder) {
    Close();
    return zulErr::Fail(*holder);
  }
  // A stop that came after the last dial had answered cancels the connect all
  // the same; once Running, a stop closes the session instead.
  if (!advance(SessionState::Running)) {
    Close();
    return zulErr::Fail("[dialAndAuth] canceled");
  }

  auto tun = req_.EstablishTun ? req_.EstablishTun(kTunMtu)
                               : zulErr::Result<zulNet::PacketDevicePtr>(
                                     std::unexpected(zulErr::Error("tunConn==null")));
  if (tun && !*tun) {
    // Success without a device: the set-up is broken, not the device.
    tun = zulErr::Result<zulNet::PacketDevicePtr>(std::unexpected(zulErr::Error("tunConn==null")));
  }
  if (!tun) {
    const std::string& m = tun.error().Message();
    zulLog::Log("error", "[RunClientFromTun] EstablishTun " + m);
    std::string msg = tun.error().Contains("tunConn==null")
                          ? "tun设备建立失败,联系开发人员\n" + m
                          : "tun设备建立失败,请尝试重启手机\n" + m;
    Close();
    return zulErr::Fail(msg);
  }
  tun_ = *tun;
  DebugLog(1, "VpnClient", "[RunClientFromTun] connected success " + serverAddr_);
  for (auto& link : serverList_) {
    udpReaders_.emplace_back([this, link] { newUdpReadThread(link); });
  }
  tunReader_ = std::jthread([this] { tunReadThread(); });
  keepAlive_ = std::jthread([this] { keepAliveThread(); });
  return {};
}

void oneConnectionClient::tunReadThread() {
  taskCount counted;
  auto stop = closeChan_.get_token();
  std::array<PacketFrame, kTunReadBatch> frames;
  std::array<std::span<uint8_t>, kTunReadBatch> rooms;
  while (!stop.stop_requested()) {
    // Each packet is read into a frame of its own that travels to the link,
    // which sends it from there: no copy on the way out. What the device holds
    // at once goes over as one batch.
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].Room().empty()) frames[i] = PacketFrame::WithCapacity(kTunReadBufferSize);
      rooms[i] = frames[i].Room();
    }
    auto n = tun_->ReadMany(rooms);
    if (stop.stop_requested()) return;
    if (!n) {
      if (!pushTunRead({{}, n.error()}, stop)) return;
      continue;
    }
    serverTunReadOutput out;
    out.packets.reserve(*n);
    for (size_t i = 0; i < *n && i < frames.size(); ++i) {
      frames[i].SetSize(rooms[i].size());
      std::span<uint8_t> got = frames[i].Packet();
      auto ip = kwVpnPacket::NewIpPacketFromBuf(got);
      if (!ip) {
        zulLog::Log("error", "[tun.Read] not ip packet", ip.error().Message(),
                    zulBinary::HexLower(got));
        continue;
      }
      if ((got[0] >> 4) == 6) {
        zulLog::Log("error", "[tun.Read] not support ipv6", ip->String());
        continue;
      }
      out.packets.push_back(std::move(frames[i]));
    }
    if (out.packets.empty()) continue;
    if (!pushTunRead(std::move(out), stop)) return;
  }
}

void oneConnectionClient::newUdpReadThread(EndToEndConnPtr link) {
  taskCount counted;
  auto stop = closeChan_.get_token();
  while (!stop.stop_requested()) {
    // Stray or damaged datagrams are dropped by the link: only the connection's
    // own failures reach the session.
    serverUdpReadOutput out;
    auto r = link->ReadPacketsSkippingBad(out.packets, kUdpReadBatch);
    if (stop.stop_requested()) return;
    if (r) {
      out.server = link;
    } else {
      out.packets.clear();
      out.err = r.error();
    }
    if (!pushUdpRead(std::move(out), stop)) return;
  }
}

void oneConnectionClient::keepAliveThread() {
  taskCount counted;
  auto stop = closeChan_.get_token();
  for (;;) {
    if (!clock_.SleepFor(kKeepAlivePeriod, stop)) return;
    for (auto& link : serverList_) {
      OutPacket p = link->newPacket();
      p.pkt.Cmd = kwVpnCommon::CmdKeepAlive;
      const uint32_t id = p.pkt.SendSequenceId;
      bool answered = false;
      bool sendFailed = false;
      for (int attempt = 0; attempt < kKeepAliveTries && !answered; ++attempt) {
        if (auto w = link->writePacket(p); !w) {
          if (zulNet::IsSocketCloseError(w.error())) return;
          zulLog::Log("error", "[keepAliveThread] keep alive error " + w.error().Message());
          sendFailed = true;
          break;
        }
        const auto deadline = clock_.Now() + kKeepAliveWait;
        for (;;) {
          uint32_t got = 0;
          auto st = link->keepAliveChan().RecvUntil(clock_, deadline, got, stop);
          if (st == zulChan::Chan<uint32_t>::RecvState::Closed) return;
          if (st == zulChan::Chan<uint32_t>::RecvState::Timeout) break;
          if (got == id) {
            answered = true;
            break;
          }
        }
      }
      if (!answered && !sendFailed) {
        zulLog::Log("error", "[keepAliveThread] client id:[" + link->clientIdString() +
                                 "] keep alive timeout,id [" + std::to_string(id) + "]");
        // A minute without an answer: the server has stopped answering (a
        // dropped path sends no refusal). The session reconnects, so the
        // window shows the connecting state instead of a dead "Connected".
        serverUdpReadOutput silent;
        silent.err = zulErr::Error("keep alive timeout");
        silent.serverSilent = true;
        (void)pushUdpRead(std::move(silent), stop);
        return;
      }
    }
  }
}

void oneConnectionClient::tunReadProcess(serverTunReadOutput& in) {
  if (in.err) {
    if (isClosed()) return;
    std::string text = "[tunReadProcess.read] " + in.err->Message();
    zulLog::Log("error", text);
    // Without its device the tunnel carries nothing: the user must learn it.
    endWithError(text);
    return;
  }
  toInChina_.clear();
  toOutChina_.clear();
  for (auto& frame : in.packets) {
    std::span<uint8_t> b = frame.Packet();
    if (b.size() < 20) continue;
    std::span<const uint8_t, 4> dst(b.data() + 16, 4);
    const uint32_t dstHost = (uint32_t{dst[0]} << 24) | (uint32_t{dst[1]} << 16) |
                             (uint32_t{dst[2]} << 8) | uint32_t{dst[3]};
    const bool isServerIp = std::equal(dst.begin(), dst.end(), kwVpnCommon::ServerIp.begin());
    if (zulNet::IsPrivateNetworkV4(dstHost) && !isServerIp) continue;
    std::string country = opts_.countryOf ? opts_.countryOf(dst) : std::string();
    const uint8_t proto = b[9];
    const size_t ipLen = size_t{b[0] & 0x0fu} * 4;
    std::vector<PacketFrame*>* to = &toOutChina_;
    if (proto == 17 && b.size() >= ipLen + 4 && ((b[ipLen + 2] << 8) | b[ipLen + 3]) == 53) {
      to = &toInChina_;
    } else if (country == "CN") {
      if (tcpDirectOutMethodTunEvent_ && proto == 6) {
        tcpDirectOutMethodTunEvent_->ReadFromTun(std::vector<uint8_t>(b.begin(), b.end()));
        continue;
      }
      to = &toInChina_;
    }
    to->push_back(&frame);
  }
  // Each link gets its packets in the order they were read, in one write.
  if (!sendToList(inChinaServerList_, toInChina_)) return;
  (void)sendToList(outChinaServerList_, toOutChina_);
}

bool oneConnectionClient::sendToList(const std::vector<EndToEndConnPtr>& list,
                                     std::vector<PacketFrame*>& frames) {
  if (frames.empty()) return true;
  for (size_t i = 0; i < list.size(); ++i) {
    auto& link = list[i];
    zulErr::Status w;
    if (i + 1 == list.size()) {
      // The last link seals the packets where they lie; any before it send copies.
      sendViews_.clear();
      for (PacketFrame* f : frames) sendViews_.push_back(f->Frame());
      w = link->WriteDataInPlaceMany(sendViews_);
    } else {
      for (PacketFrame* f : frames) {
        w = link->writeData(f->Packet());
        if (!w) break;
      }
    }
    if (!w) {
      std::string text = "server.writeData " + w.error().Message();
      if (link->getIsClosed()) {
        endWithError(text);
        return false;
      }
      zulLog::Log("error", text);
      reConnect();
      return false;
    }
  }
  return true;
}

void oneConnectionClient::udpReadProcess(serverUdpReadOutput& in) {
  if (in.err) {
    if (isClosed()) return;
    // The way to the server is down for now (refused, unreachable, a silent
    // server): reconnect, which retries until the servers answer again.
    if (in.serverSilent || zulNet::IsConnectionRefused(*in.err) ||
        zulNet::IsNetworkIsUnreachable(*in.err) || zulNet::IsHostOrNetworkDown(*in.err)) {
      reConnect();
      return;
    }
    std::string text = "[udpReadProcess.read] " + in.err->Message();
    zulLog::Log("error", text);
    endWithError(text);
    return;
  }
  for (auto& p : in.packets) {
    // A packet of the batch may end the session; the rest then goes unread.
    if (isClosed()) return;
    udpPacketProcess(in.server, p);
  }
}

void oneConnectionClient::udpPacketProcess(const EndToEndConnPtr& link, InPacket& in) {
  auto& pkt = in.pkt;
  switch (pkt.Cmd) {
    case kwVpnCommon::CmdData: {
      auto mine = link->clientId();
      if (pkt.ClientId.size() != mine.size() ||
          !std::equal(mine.begin(), mine.end(), pkt.ClientId.begin())) {
        zulLog::Log("error", "client read id not equal send", link->clientIdString());
        return;
      }
      if (link->packetIdRepeatChecker().AddPacketIdAndIsRepeat(pkt.SendSequenceId)) return;
      auto ip = kwVpnPacket::NewIpPacketFromConstBuf(pkt.Data);
      if (!ip) {
        zulLog::Log("error", "[udp.Read] not ip packet", ip.error().Message(),
                    zulBinary::HexLower(pkt.Data));
        return;
      }
      if ((pkt.Data[0] >> 4) == 6) {
        zulLog::Log("error", "[udp.Read] not support ipv6", ip->String());
        return;
      }
      tunWrite(pkt.Data);
      return;
    }
    case kwVpnCommon::CmdNewClientId:
      link->SetClientId(pkt.NewClientId);
      return;
    case kwVpnCommon::CmdError: {
      zulLog::Log("error", "[newUdpReadThread] server error " + pkt.ErrorMessage);
      if (pkt.ErrorMessage == "Client Id Not Found") {
        link->LogAt(1, "[newUdpReadThread] client id not found from server, reauthing");
        OutPacket auth = link->newPacket();
        auth.pkt.Cmd = kwVpnCommon::CmdAuth;
        auth.pkt.Version = 1;
        auth.pkt.Id = ClientId_;
        auth.pkt.Sk = ClientSk_;
        if (auto w = link->writePacket(auth); !w) {
          zulLog::Log("error", "[newUdpReadThread] reauthing error " + w.error().Message());
          endWithError(w.error().Message());
        }
        return;
      }
      endWithError(pkt.ErrorMessage == "SessionIdNotExist" ? std::string("SessionIdNotExist")
                                                           : pkt.ErrorMessage);
      return;
    }
    case kwVpnCommon::CmdKeepAlive:
      // A full echo queue gives up its oldest id rather than hold up this task.
      link->keepAliveChan().SendDropOldest(pkt.SendSequenceId);
      return;
    default: {
      std::string msg = "[newUdpReadThread] unexpect cmd[" + std::to_string(pkt.Cmd) + "]";
      zulLog::Log("error", msg);
      endWithError(msg);
      return;
    }
  }
}

void oneConnectionClient::tunWrite(std::span<const uint8_t> bytes) {
  if (!tun_) return;
  auto w = tun_->Write(bytes);
  if (w) return;
  if (zulNet::IsBadFileDescripter(w.error())) return;
  zulLog::Log("error", "[udp.Read] tun.Write fail " + w.error().Message());
}

void oneConnectionClient::Close() {
  if (isClosed()) return;
  (void)advance(SessionState::Closing);
  tunReadChan_.Close();
  udpReadChan_.Close();
  tunWriteChan_.Close();
  closeChan_.request_stop();
  if (tun_) (void)tun_->Close();
  if (tcpDirectOutMethodTunEvent_) tcpDirectOutMethodTunEvent_->CloseFromTun();
  if (req_.Closer) (void)req_.Closer();
  for (auto& link : serverList_) (void)link->Close();
  DebugLog(1, "VpnClient", "[Client] disconnected");
  (void)advance(SessionState::Closed);
}

void oneConnectionClient::reConnect() {
  hook(SessionPoint::EndingItself);
  Close();
  manager_.reConnect(this);
}

void oneConnectionClient::endWithError(const std::string& text) {
  hook(SessionPoint::EndingItself);
  Close();
  manager_.connOnError(this, text);
}

}  // namespace kwVpnClient
