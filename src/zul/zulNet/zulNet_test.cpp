/*
 * Tests for the zulNet address and text helpers: which addresses count as private, how IPv4, IPv6
 * and CIDR text is parsed and printed, how socket errors are classified by their message text, how
 * host:port strings are split and joined, and how byte counts are formatted. Most tests walk a
 * table of text in and expected result out. P turns each address literal into an IP. No test keeps
 * state for another.
 */
#include "zul/zulNet/zulNet.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using zulNet::IP;

// A parse failure is recorded as a test failure naming the text, but the test goes on with a
// default IP, so a typo in a literal shows as this failure plus a wrong result.
IP P(std::string_view s) {
  auto ip = IP::Parse(s);
  EXPECT_TRUE(ip) << s;
  return ip.value_or(IP());
}

// The table takes both sides of each IPv4 range edge (172.15/172.16 and 172.31/172.32,
// 198.19/198.20), IPv6 loopback, unique-local and link-local, and IPv4-mapped IPv6 addresses,
// which are judged by their embedded IPv4 address.
TEST(ZulNet, IsPrivateNetwork) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.31.255.255", true},
      {"198.19.0.1", true},
      {"169.254.1.1", true},
      {"127.0.0.1", true},
      {"0.1.2.3", true},
      {"192.168.5.5", true},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"172.15.255.255", false},
      {"198.20.0.1", false},
      {"11.0.0.1", false},
      {"::1", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zulNet::IsPrivateNetwork(P(c.ip)), c.priv) << c.ip;
  }
  EXPECT_TRUE(zulNet::IsPrivateNetworkV4(0x0a000001));
  EXPECT_FALSE(zulNet::IsPrivateNetworkV4(0x08080808));
}

TEST(ZulNet, ParsesAndPrintsAddresses) {
  EXPECT_EQ(P("1.2.3.4").String(), "1.2.3.4");
  EXPECT_EQ(P("1.2.3.4").V4Uint(), 0x01020304u);
  EXPECT_EQ(P("::ffff:1.2.3.4").String(), "1.2.3.4");
  // Only the first of two equal zero runs is shortened: 2001:db8:0:0:1:0:0:1 has two runs of two
  // zeros, and only the first becomes ::.
  EXPECT_EQ(P("2001:db8:0:0:1:0:0:1").String(), "2001:db8::1:0:0:1");
  EXPECT_EQ(P("fe80::").String(), "fe80::");
  EXPECT_EQ(P("::").String(), "::");
  EXPECT_EQ(P("1:2:3:4:5:6:7:8").String(), "1:2:3:4:5:6:7:8");
  // A mapped address and its dotted form compare equal, so the two spellings are one value.
  EXPECT_EQ(P("1.2.3.4"), P("::ffff:1.2.3.4"));
  // Rejected, in order: empty, too few or too many parts, an octet over 255, a leading zero, an
  // empty part, non-digits, nine groups, two ::, a lone :::, a group over four hex digits, and too
  // few groups without ::.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", "a.b.c.d",
                          "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", "12345::", "1:2"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
}

TEST(ZulNet, ParseCIDRClearsHostBitsAndCountsOnes) {
  auto n = zulNet::MustParseCIDR("114.114.114.114/8");
  EXPECT_EQ(n.String(), "114.0.0.0/8");
  EXPECT_EQ(zulNet::IPNetGetOnes(n), 8);
  EXPECT_TRUE(n.Contains(P("114.255.0.1")));
  EXPECT_FALSE(n.Contains(P("115.0.0.1")));
  EXPECT_EQ(zulNet::MustParseCIDR("1.2.3.4/32").String(), "1.2.3.4/32");
  EXPECT_EQ(zulNet::MustParseCIDR("0.0.0.0/0").String(), "0.0.0.0/0");
  EXPECT_EQ(zulNet::MustParseCIDR("fc00::/7").String(), "fc00::/7");
  EXPECT_TRUE(zulNet::MustParseCIDR("fc00::/7").Contains(P("fdff::1")));
  // A mask that is not a prefix has no bit count: it is written in hex.
  EXPECT_EQ((zulNet::IPNet{P("10.0.0.0"), zulNet::IP::V4(255, 0, 0xab, 0x0f)}.String()),
            "10.0.0.0/ff00ab0f");

  // An IPv4 prefix longer than 32 is refused, and the error quotes the whole input text.
  auto bad = zulNet::ParseCIDR("1.2.3.4/33");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 1.2.3.4/33");
  // Also refused: no slash, an empty or non-numeric length, a short address, a length over 128 for
  // IPv6, and a length with a leading zero.
  for (const char* t : {"1.2.3.4", "1.2.3.4/", "1.2.3.4/x", "1.2.3/8", "::/129", "1.2.3.4/08"}) {
    EXPECT_FALSE(zulNet::ParseCIDR(t)) << t;
  }
  EXPECT_THROW(zulNet::MustParseCIDR("nope"), zulErr::Raised);

  zulNet::IPNet odd{P("1.2.3.0"), IP::V4(255, 0, 255, 0)};
  EXPECT_TRUE(zulNet::IPNetIsZero(odd));
  EXPECT_EQ(zulNet::IPMaskGetOnes(IP::V4(255, 255, 240, 0)), 20);
  EXPECT_TRUE(zulNet::IPNetIsZero(zulNet::IPNet{}));
}

TEST(ZulNet, ClassifiesSocketErrorsByText) {
  using zulErr::Error;
  // "EOF" alone counts as a close but "unexpected EOF" does not, so the close check is more than a
  // plain substring search for "EOF".
  EXPECT_TRUE(zulNet::IsSocketCloseError(Error("EOF")));
  EXPECT_TRUE(zulNet::IsSocketCloseError(Error("io: read/write on closed pipe")));
  EXPECT_TRUE(zulNet::IsSocketCloseError(Error("read udp: use of closed network connection")));
  EXPECT_TRUE(zulNet::IsSocketCloseError(Error("write: socket is not connected")));
  EXPECT_FALSE(zulNet::IsSocketCloseError(Error("unexpected EOF")));
  EXPECT_TRUE(zulNet::IsConnectionRefused(Error("read udp 1.2.3.4:5: connection refused")));
  EXPECT_TRUE(zulNet::IsNetworkIsUnreachable(Error("dial: network is unreachable")));
  EXPECT_TRUE(zulNet::IsBadFileDescripter(Error("read: bad file descriptor")));
  EXPECT_TRUE(zulNet::IsIoTimeout(Error("read udp: i/o timeout")));
  EXPECT_TRUE(zulNet::IsUseOfClosedNetworkConnection(Error("use of closed network connection")));
  EXPECT_FALSE(zulNet::IsConnectionRefused(Error("network is unreachable")));
  // No route to host, host is down and network is down all count as down; a refused connection
  // does not.
  for (const char* down : {"read udp: no route to host", "read: host is down", "network is down"})
    EXPECT_TRUE(zulNet::IsHostOrNetworkDown(Error(down))) << down;
  EXPECT_FALSE(zulNet::IsHostOrNetworkDown(Error("connection refused")));
  EXPECT_EQ(zulNet::SocketErrorText(std::make_error_code(std::errc::network_down)),
            "network is down");

  // A default Status is success and is never classified; a Status made by Fail with the same text
  // is classified like an Error.
  zulErr::Status ok;
  EXPECT_FALSE(zulNet::IsSocketCloseError(ok));
  EXPECT_FALSE(zulNet::IsConnectionRefused(ok));
  zulErr::Status refused = zulErr::Fail("connection refused");
  EXPECT_TRUE(zulNet::IsConnectionRefused(refused));
}

TEST(ZulNet, SocketErrorTextsKeepTheUsualWording) {
  // timed_out reads "i/o timeout" and operation_canceled reads "use of closed network connection",
  // the texts that the IsIoTimeout and IsUseOfClosedNetworkConnection checks above match.
  auto text = [](std::errc c) { return zulNet::SocketErrorText(std::make_error_code(c)); };
  EXPECT_EQ(text(std::errc::connection_refused), "connection refused");
  EXPECT_EQ(text(std::errc::network_unreachable), "network is unreachable");
  EXPECT_EQ(text(std::errc::timed_out), "i/o timeout");
  EXPECT_EQ(text(std::errc::operation_canceled), "use of closed network connection");
  EXPECT_EQ(text(std::errc::bad_file_descriptor), "bad file descriptor");
  // SocketError joins the operation and the text with ": ", and the result still classifies as
  // refused.
  auto e = zulNet::SocketError("read udp", std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.Message(), "read udp: connection refused");
  EXPECT_TRUE(zulNet::IsConnectionRefused(e));
}

TEST(ZulNet, OtherSocketErrorsGiveTheSystemTextInTheSameForm) {
  // An errc with no wording of its own falls back to the system message, expected here in lower
  // case.
  std::string t = zulNet::SocketErrorText(std::make_error_code(std::errc::permission_denied));
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t, "permission denied");
}

// A negative port marks a case that must fail with exactly that message. Bracketed hosts lose
// their brackets and may keep a zone. An empty host, an empty port (read as 0) and empty brackets
// are accepted. A port over 65535, a negative port or one too long for any integer is an invalid
// port.
TEST(ZulNet, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: the error below
    const char* error;
  } cases[] = {
      {"127.0.0.1:31004", "127.0.0.1", 31004, ""},
      {"localhost:0", "localhost", 0, ""},
      {":80", "", 80, ""},
      {"host:", "host", 0, ""},
      {"[::1]:443", "::1", 443, ""},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535, ""},
      {"[]:1", "", 1, ""},
      {"x:abc", "", -1, "address x:abc: invalid port"},
      {"x:65536", "", -1, "address x:65536: invalid port"},
      {"x:-1", "", -1, "address x:-1: invalid port"},
      {"x:99999999999999999999", "", -1, "address x:99999999999999999999: invalid port"},
      {"x", "", -1, "address x: missing port in address"},
      {"", "", -1, "address : missing port in address"},
      {"::1:80", "", -1, "address ::1:80: too many colons in address"},
      {"[::1]", "", -1, "address [::1]: missing port in address"},
      {"[::1]x:80", "", -1, "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", "", -1, "address [::1]:80:81: too many colons in address"},
      {"[::1:80", "", -1, "address [::1:80: missing ']' in address"},
      {"a[b:80", "", -1, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", -1, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = zulNet::SplitHostPort(c.text);
    if (c.port < 0) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().Message(), c.error);
      // ParseHostPort must fail on the same text, and SplitHostPort's message must end with its
      // reason after ": ", so both name one cause.
      auto reason = zulNet::ParseHostPort(c.text);
      ASSERT_FALSE(reason);
      EXPECT_TRUE(hp.error().Message().ends_with(": " + std::string(reason.error())));
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
  }
}

// A missing port, or an empty one after the colon, takes the default 80, while an explicit 0 stays
// 0. Bracketed IPv6 works with or without a port. An unclosed bracket or a bare IPv6 address
// fails.
TEST(ZulNet, SplitHostOptionalPortTakesTheDefault) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"example.com", "example.com", 80},  {"example.com:8080", "example.com", 8080},
      {"example.com:", "example.com", 80}, {"[::1]", "::1", 80},
      {"[::1]:8443", "::1", 8443},         {"1.2.3.4:0", "1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    auto hp = zulNet::SplitHostOptionalPort(c.text, 80);
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().Message();
    EXPECT_EQ(hp->Host, c.host) << c.text;
    EXPECT_EQ(hp->Port, c.port) << c.text;
  }
  auto bad = zulNet::SplitHostOptionalPort("example.com:http", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address example.com:http: invalid port");
  EXPECT_FALSE(zulNet::SplitHostOptionalPort("[::1", 80));
  EXPECT_FALSE(zulNet::SplitHostOptionalPort("::1", 80));
}

TEST(ZulNet, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(zulNet::JoinHostPort("127.0.0.1", 31004), "127.0.0.1:31004");
  EXPECT_EQ(zulNet::JoinHostPort("localhost", 0), "localhost:0");
  EXPECT_EQ(zulNet::JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(zulNet::JoinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  EXPECT_EQ(zulNet::JoinHostPort("", 80), ":80");
  // What JoinHostPort writes, SplitHostPort reads back.
  for (const char* host : {"10.0.0.1", "::ffff:1.2.3.4", "name"}) {
    auto hp = zulNet::SplitHostPort(zulNet::JoinHostPort(host, 65535));
    ASSERT_TRUE(hp) << host;
    EXPECT_EQ(hp->Host, host);
    EXPECT_EQ(hp->Port, 65535);
  }
}

// Counts up to 1000 print in bytes. Above 1000^k the value is divided by 1024^k with two decimals:
// 1001/1024 = 0.98 KB, 1000000/1024 = 976.56 KB, and 1000001/1048576 = 0.95 MB. The sign is kept,
// and INT64_MIN = -2^63 gives 2^63/2^50 = 8192 PB.
TEST(ZulNet, SizeString) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1000, "1000 B"},
      {1001, "0.98 KB"},
      {1500000, "1.43 MB"},
      {-2048, "-2.00 KB"},
      {-1000, "-1000 B"},
      {1000000, "976.56 KB"},
      {1000001, "0.95 MB"},
      {1000000000, "953.67 MB"},  // the threshold is decimal, the unit binary
      {1500000000, "1.40 GB"},
      {5000000000, "4.66 GB"},
      {2000000000000, "1.82 TB"},
      {3000000000000000, "2.66 PB"},
      {INT64_MIN, "-8192.00 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(zulNet::SizeString(c.n), c.text) << c.n;
}

}  // namespace
