/*
 * Parses IPv4 and IPv6 text into IP values and converts between the 4-byte form and the 16-byte
 * v4-mapped form. It formats addresses back to text, shortening the longest zero run to "::". CIDR
 * text becomes an IPNet whose address has its host bits cleared and whose mask is as long as the
 * address; Contains, IPMaskGetOnes and String read that mask. Equality and the private-range
 * checks go through To4 and To16, so an IPv4 address and its mapped IPv6 form are treated alike.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "zul/zulNet/zulNet.h"

#include "zul/zulBinary/zulBinary.h"

namespace zulNet {
namespace {

// The ::ffff:0:0/96 prefix that marks an IPv4 address held in 16 bytes.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
    // Up to four digits are scanned so that a fourth digit is seen and the field rejected rather
    // than split.
    if (n == 0 || n > 3) return std::nullopt;
    if (n > 1 && s[0] == '0') return std::nullopt;  // no octal-looking fields
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  // Text after the fourth field, as in "1.2.3.4.5", fails.
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // Byte index where "::" stood, or -1; once all groups are read, the bytes parsed after it are
  // moved up to the end.
  int ellipsis = -1;
  int i = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (i < 16) {
    size_t n = 0;
    int v = 0;
    // Reads hex digits; a fifth digit makes the group invalid below.
    while (n < s.size() && n < 5 && zulBinary::HexDigitValue(s[n]) >= 0)
      v = v * 16 + zulBinary::HexDigitValue(s[n++]);
    if (n == 0 || n > 4) return std::nullopt;
    // A dot after the digits means the group just read begins a dotted IPv4 tail. That tail is
    // parsed again from the same position and must fill bytes 12 to 15 or follow a "::".
    if (n < s.size() && s[n] == '.') {  // trailing IPv4 part
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i > 12) return std::nullopt;
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + i);
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A single trailing ':' fails here; s[0] below is then safe to read.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // Example "1::2": out holds 00 01 00 02 with i = 4 and ellipsis = 2. The 00 02 moves to bytes
    // 14 and 15, and bytes 2 to 13 become zero.
    std::move_backward(out.begin() + ellipsis, out.begin() + i, out.begin() + 16);
    std::fill(out.begin() + ellipsis, out.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  ip.len_ = 4;
  return ip;
}

// Takes the bytes from the high end down: 0x0a000001 becomes 10.0.0.1.
IP IP::FromV4(uint32_t v) {
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes_ = bytes;
  ip.len_ = 16;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6);
}

// A 16-byte value converts only when it carries the v4-mapped prefix.
std::optional<IP> IP::To4() const {
  if (len_ == 4) return *this;
  if (len_ == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin())) {
    return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  return std::nullopt;
}

IP IP::To16() const {
  if (len_ != 4) return *this;
  std::array<uint8_t, 16> b{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, b.begin() + 12);
  return V6(b);
}

uint32_t IP::V4Uint() const {
  auto v4 = To4();
  if (!v4) return 0;
  return zulBinary::Uint32BE(v4->bytes_.data());
}

bool IP::operator==(const IP& o) const {
  auto a = To16(), b = o.To16();
  return a.len_ == b.len_ && a.bytes_ == b.bytes_;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  // A v4-mapped 16-byte address prints in dotted form too.
  if (auto v4 = To4()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4->bytes_[0], v4->bytes_[1], v4->bytes_[2],
                  v4->bytes_[3]);
    return buf;
  }
  // Longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    int e = g;
    while (e < 8 && bytes_[2 * e] == 0 && bytes_[2 * e + 1] == 0) ++e;
    // Only a strictly longer run replaces the best, so of equal runs the first wins; a single zero
    // group stays as 0.
    if (e - g > bestLen && e - g >= 2) bestStart = g, bestLen = e - g;
    g = e == g ? g + 1 : e;
  }
  std::string out;
  // Example 1:0:0:2:0:0:0:3: the run at groups 4 to 6 beats the one at groups 1 and 2, giving
  // "1:0:0:2::3".
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    // No ':' is added right after "::" or before the first group.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", unsigned(bytes_[2 * g]) << 8 | bytes_[2 * g + 1]);
    out += buf;
  }
  return out;
}

bool IPNet::Contains(const IP& addr) const {
  IP a = addr;
  IP n = ip;
  // A 4-byte mask compares IPv4 forms and fails when either side has none; any other mask compares
  // 16-byte forms.
  if (mask.Len() == 4) {
    auto a4 = addr.To4();
    auto n4 = ip.To4();
    if (!a4 || !n4) return false;
    a = *a4;
    n = *n4;
  } else {
    a = addr.To16();
    n = ip.To16();
  }
  if (a.Len() != mask.Len() || n.Len() != mask.Len()) return false;
  for (size_t i = 0; i < mask.Len(); ++i) {
    if ((a.Bytes()[i] & mask.Bytes()[i]) != (n.Bytes()[i] & mask.Bytes()[i])) return false;
  }
  return true;
}

int IPMaskGetOnes(const IP& mask) {
  if (mask.Len() != 4 && mask.Len() != 16) return -1;
  int ones = 0;
  size_t i = 0;
  for (; i < mask.Len() && mask.Bytes()[i] == 0xff; ++i) ones += 8;
  if (i < mask.Len()) {
    uint8_t b = mask.Bytes()[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;
    for (++i; i < mask.Len(); ++i) {
      if (mask.Bytes()[i] != 0) return -1;
    }
  }
  return ones;
}

int IPNetGetOnes(const IPNet& net) {
  return IPMaskGetOnes(net.mask);
}

// True for an empty or non-contiguous mask.
bool IPNetIsZero(const IPNet& net) {
  return IPMaskGetOnes(net.mask) < 0;
}

std::string IPNet::String() const {
  int ones = IPMaskGetOnes(mask);
  // A mask with no prefix length is shown as hex bytes.
  if (ones < 0) {
    return ip.String() + "/" +
           zulBinary::HexLower(std::span<const uint8_t>(mask.Bytes(), mask.Len()));
  }
  return ip.String() + "/" + std::to_string(ones);
}

zulErr::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return zulErr::Fail("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = IP::Parse(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return bad();
  // A prefix length with a leading zero, such as "08", fails.
  if (bits.size() > 1 && bits[0] == '0') return bad();
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || p != bits.data() + bits.size()) return bad();
  // The parsed address decides the width, so a v4-mapped IPv6 text takes a prefix of up to 128.
  int total = ip->Len() * 8;
  if (n < 0 || n > total) return bad();
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < total / 8; ++i) {
    // Each mask byte keeps its top take bits: take 4 gives 0xff00 >> 4 = 0xff0, whose low byte is
    // 0xf0, and take 0 gives 0.
    int take = std::clamp(n - 8 * i, 0, 8);
    m[i] = static_cast<uint8_t>(0xff00 >> take);
  }
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < ip->Len(); ++i) a[i] = ip->Bytes()[i] & m[i];
  IPNet net;
  if (total == 32) {
    net.ip = IP::V4(a[0], a[1], a[2], a[3]);
    net.mask = IP::V4(m[0], m[1], m[2], m[3]);
  } else {
    net.ip = IP::V6(a);
    net.mask = IP::V6(m);
  }
  return net;
}

IPNet MustParseCIDR(std::string_view text) {
  return zulErr::Must(ParseCIDR(text));
}

bool IsPrivateNetworkV4(uint32_t v) {
  struct Block {
    uint32_t net, mask;
  };
  static constexpr Block blocks[] = {
      {0x00000000, 0xff000000},  // 0.0.0.0/8
      {0x0a000000, 0xff000000},  // 10.0.0.0/8
      {0x7f000000, 0xff000000},  // 127.0.0.0/8
      {0xac100000, 0xfff00000},  // 172.16.0.0/12
      {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
      {0xc0a80000, 0xffff0000},  // 192.168.0.0/16
      {0xc6120000, 0xfffe0000},  // 198.18.0.0/15
  };
  // A block matches when the address, masked by it, equals its network.
  for (const Block& b : blocks) {
    if ((v & b.mask) == b.net) return true;
  }
  return false;
}

bool IsPrivateNetwork(const IP& ip) {
  if (auto v4 = ip.To4()) return IsPrivateNetworkV4(v4->V4Uint());
  if (ip.Len() != 16) return false;
  const uint8_t* b = ip.Bytes();
  // ::1 counts as private, as do fc00::/7 and fe80::/10.
  bool loopback = b[15] == 1 && std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
  return loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace zulNet
