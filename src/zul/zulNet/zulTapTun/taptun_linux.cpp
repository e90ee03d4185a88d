// The tunnel device on Linux: a kernel TUN device (/dev/net/tun, IFF_TUN |
// IFF_NO_PI: bare IP packets, no header in front), named by the kernel after
// "pallowin%d" so several can exist at once (each VPN server of the devserver
// makes its own in its own namespace). Address, far end, MTU and link state
// are set through rtnetlink. The device is not persistent: it disappears with
// its addresses and routes when its descriptor is closed, also when the
// process ends without closing it.
//
// Reads and writes use a non-blocking descriptor: Read tries the descriptor
// first and waits in poll only when it is empty, so a burst of packets costs
// one system call each and one wake-up for the burst; ReadMany hands the whole
// burst over to its caller at once (one wake-up of the caller too). Close
// wakes a waiting Read through an eventfd that every wait watches.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zul/zulNet/netlink.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulTapTun {
namespace {

constexpr char kTunPath[] = "/dev/net/tun";
constexpr char kNamePattern[] = "pallowin%d";
constexpr std::string_view kOp = "[CreateIpv4Tun] ";

// One open TUN device. Read and Write may run on different threads at once;
// Close may run on any thread, more than once, and waits until calls in
// progress have left the descriptor before closing it, so a descriptor
// number is never used after it was handed back to the system.
class linuxTun : public zulNet::PacketDevice {
 public:
  linuxTun(zulSys::UniqueFd fd, zulSys::UniqueFd wake, std::string name)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)) {}
  ~linuxTun() override { (void)Close(); }

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!enter()) return zulErr::Fail(closedError("read"));
    inUse guard(*this);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return zulErr::Fail(zulNet::SystemCallError("read " + name_, errno));
      if (auto w = wait(POLLIN, "read"); !w) return zulErr::Fail(w.error());
    }
  }

  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs) override {
    if (bufs.empty()) return size_t{0};
    if (!enter()) return zulErr::Fail(closedError("read"));
    inUse guard(*this);
    size_t got = 0;
    while (got == 0) {
      ssize_t n = ::read(fd_.get(), bufs[0].data(), bufs[0].size());
      if (n >= 0) {
        bufs[0] = bufs[0].first(static_cast<size_t>(n));
        got = 1;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        return zulErr::Fail(zulNet::SystemCallError("read " + name_, errno));
      } else if (auto w = wait(POLLIN, "read"); !w) {
        return zulErr::Fail(w.error());
      }
    }
    // Then what already waits; an error here is the next call's to report.
    while (got < bufs.size()) {
      ssize_t n = ::read(fd_.get(), bufs[got].data(), bufs[got].size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bufs[got] = bufs[got].first(static_cast<size_t>(n));
      ++got;
    }
    return got;
  }

  zulErr::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (!enter()) return zulErr::Fail(closedError("write"));
    inUse guard(*this);
    for (;;) {
      ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return zulErr::Fail(zulNet::SystemCallError("write " + name_, errno));
      if (auto w = wait(POLLOUT, "write"); !w) return zulErr::Fail(w.error());
    }
  }

  zulErr::Status Close() override {
    bool was = false;
    if (!closing_.compare_exchange_strong(was, true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    for (int n = inFlight_.load(); n != 0; n = inFlight_.load()) inFlight_.wait(n);
    fd_.reset();  // the kernel removes the device here
    wake_.reset();
    return {};
  }

 private:
  struct inUse {
    linuxTun& t;
    explicit inUse(linuxTun& tun) : t(tun) {}
    ~inUse() { t.leave(); }
  };
  // Counts a call in; false once Close has begun.
  bool enter() {
    inFlight_.fetch_add(1);
    if (closing_.load()) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    if (inFlight_.fetch_sub(1) == 1 && closing_.load()) inFlight_.notify_all();
  }
  // Waits for the device to become ready or for Close.
  zulErr::Status wait(short events, std::string_view op) {
    for (;;) {
      pollfd p[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return zulErr::Fail(zulNet::SystemCallError(std::string(op) + " " + name_, errno));
      }
      if (p[1].revents) return zulErr::Fail(closedError(op));
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return zulErr::Fail(std::string(op) + " " + name_ + ": device error");
      }
      if (p[0].revents) return {};
    }
  }
  // After Close: the text the tunnel recognises as a closed device.
  zulErr::Error closedError(std::string_view op) const {
    return zulErr::Error(std::string(op) + " " + name_ + ": " +
                         std::string(zulNet::kBadFileDescriptor));
  }

  zulSys::UniqueFd fd_;
  zulSys::UniqueFd wake_;
  const std::string name_;
  std::atomic<bool> closing_{false};
  std::atomic<int> inFlight_{0};
};

zulErr::Error fail(std::string text) {
  return zulErr::Error(std::string(kOp) + std::move(text));
}

// The descriptor of a new TUN device and the name the kernel gave it.
zulErr::Status openTun(zulSys::UniqueFd& fd, std::string& name) {
  fd.reset(::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int e = errno;
    std::string why = e == ENOENT || e == ENODEV || e == ENXIO
                          ? "the kernel's TUN driver is missing (module tun)"
                      : e == EACCES || e == EPERM ? "needs administrator rights (CAP_NET_ADMIN)"
                                                  : "can not open it";
    return zulErr::Fail(
        fail("no TUN device: " + why + ": " + zulNet::SystemCallError(kTunPath, e).Message()));
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kNamePattern, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    int e = errno;
    std::string why = e == EPERM ? "can not create a TUN device, needs administrator rights "
                                   "(CAP_NET_ADMIN)"
                                 : "can not create a TUN device";
    return zulErr::Fail(fail(why + ": " + zulNet::SystemCallError("TUNSETIFF", e).Message()));
  }
  name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return {};
}

zulErr::Result<int> linkIndex(zulNet::NetlinkSocket& sock, const std::string& name) {
  zulNet::NetlinkRequest req;
  req.Begin(RTM_GETLINK, 0, ifinfomsg{});
  req.AttrString(IFLA_IFNAME, name);
  req.AttrU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  int index = 0;
  auto s = sock.Query(
      req, [] {},
      [&](const zulNet::NetlinkMessage& m) -> zulErr::Status {
        if (auto ifi = m.Header<ifinfomsg>(); m.type == RTM_NEWLINK && ifi) index = ifi->ifi_index;
        return {};
      });
  if (!s) return zulErr::Fail(s.error());
  if (index <= 0) return zulErr::Fail(fail("no index for the new device " + name));
  return index;
}

// MTU, no IPv6 on the link (as the Windows device has none), the address
// with its far end, and the link up: one exchange, one ack per step.
zulErr::Status configure(zulNet::NetlinkSocket& sock, const CreateIpv4TunContext& ctx, int index,
                         const std::string& name) {
  const zulNet::IP src = *ctx.SrcIp.To4();
  const zulNet::IP dst = ctx.DstIp.Empty() ? src : *ctx.DstIp.To4();
  const int prefix = zulNet::IPMaskGetOnes(ctx.Mask);

  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  zulNet::NetlinkRequest req;
  std::vector<std::string> steps;

  req.Begin(RTM_NEWLINK, 0, link);
  req.AttrU32(IFLA_MTU, static_cast<uint32_t>(ctx.Mtu));
  steps.push_back("set mtu " + std::to_string(ctx.Mtu) + " on " + name);

  req.Begin(RTM_NEWLINK, 0, link);
  size_t spec = req.BeginNest(IFLA_AF_SPEC);
  size_t inet6 = req.BeginNest(AF_INET6);
  req.AttrU8(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
  req.EndNest(inet6);
  req.EndNest(spec);
  steps.push_back("");  // a kernel without IPv6 refuses it; nothing to remove then

  ifaddrmsg addr{};
  addr.ifa_family = AF_INET;
  addr.ifa_prefixlen = static_cast<unsigned char>(prefix);
  addr.ifa_scope = RT_SCOPE_UNIVERSE;
  addr.ifa_index = static_cast<uint32_t>(index);
  req.Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, addr);
  req.Attr(IFA_LOCAL, src.Bytes(), 4);
  req.Attr(IFA_ADDRESS, dst.Bytes(), 4);
  steps.push_back("set address " + src.String() + " peer " + dst.String() + "/" +
                  std::to_string(prefix) + " on " + name);

  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  req.Begin(RTM_NEWLINK, 0, link);
  steps.push_back("set " + name + " up");

  auto acks = sock.Exchange(req);
  if (!acks) return zulErr::Fail(fail(acks.error().Message()));
  for (size_t i = 0; i < acks->size(); ++i) {
    const zulNet::NetlinkAck& a = (*acks)[i];
    if (a.error != 0 && !steps[i].empty()) {
      return zulErr::Fail(fail(zulNet::SystemCallError(steps[i], a.error, a.kernelText).Message()));
    }
  }
  return {};
}

zulErr::Status create(CreateIpv4TunContext& ctx) {
  if (!ctx.SrcIp.To4()) return zulErr::Fail(fail("SrcIp is not an IPv4 address"));
  if (!ctx.DstIp.Empty() && !ctx.DstIp.To4()) {
    return zulErr::Fail(fail("DstIp is not an IPv4 address"));
  }
  if (ctx.Mask.Len() != 4 || zulNet::IPMaskGetOnes(ctx.Mask) < 0) {
    return zulErr::Fail(fail("Mask is not an IPv4 prefix mask"));
  }
  if (ctx.Mtu <= 0) return zulErr::Fail(fail("Mtu " + std::to_string(ctx.Mtu) + " is not valid"));

  zulSys::UniqueFd fd;
  std::string name;
  if (auto s = openTun(fd, name); !s) return s;
  zulSys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return zulErr::Fail(fail(zulNet::SystemCallError("eventfd", errno).Message()));
  auto sock = zulNet::NetlinkSocket::Open(std::string(kOp) + "netlink");
  if (!sock) return zulErr::Fail(sock.error());
  auto index = linkIndex(*sock, name);
  if (!index) return zulErr::Fail(index.error());
  if (auto s = configure(*sock, ctx, *index, name); !s) return s;
  auto dev = zulNet::GetNetDeviceByIndex(*index);
  if (!dev) return zulErr::Fail(fail(dev.error().Message()));

  ctx.ReturnTun = std::make_shared<linuxTun>(std::move(fd), std::move(wake), name);
  ctx.ReturnDev = std::move(*dev);
  return {};
}

}  // namespace

zulErr::Status CreateIpv4Tun(CreateIpv4TunContext& ctx) {
  zulErr::Status result;
  auto raised = zulErr::PanicToError([&] { result = create(ctx); });
  if (!raised) return raised;
  return result;
}

void MustCreateIpv4Tun(CreateIpv4TunContext& ctx) {
  zulErr::PanicIfError(CreateIpv4Tun(ctx));
}

}  // namespace zulTapTun
