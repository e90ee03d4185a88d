/*
 * Splits "host:port" text into a host and a numeric port, with IPv6 hosts in brackets, and joins
 * them back. ParseHostPort returns bare error texts. SplitHostPort and SplitHostOptionalPort
 * prefix those texts with the address, and the latter supplies a default port when none is
 * written.
 */
#include "zul/zulNet/zulNet.h"

namespace zulNet {

std::expected<HostPort, std::string_view> ParseHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kMissingPort);
  HostPort out;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // no '[' resp. ']' may follow these
  if (hostport.front() == '[') {
    // The first ']' comes just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (end + 1 == hostport.size()) return std::unexpected(kMissingPort);
    // In "[::1]:80" the ']' at index 4 is directly followed by the last ':' at 5. "[a]:b:c" fails
    // on colons, and "[a]x:1" fails on the port.
    if (end + 1 != colon) {
      return std::unexpected(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.Host = std::string(hostport.substr(1, end - 1));
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.Host = std::string(hostport.substr(0, colon));
    // An unbracketed host may not hold a colon, so "::1:80" fails.
    if (out.Host.find(':') != std::string::npos) return std::unexpected(kTooManyColons);
  }
  // Brackets may not appear anywhere else; in the bracketed case, only the leading '[' and the
  // first ']' are allowed.
  if (hostport.find('[', noOpenFrom) != std::string_view::npos)
    return std::unexpected("unexpected '[' in address");
  if (hostport.find(']', noCloseFrom) != std::string_view::npos)
    return std::unexpected("unexpected ']' in address");
  unsigned port = 0;
  // The limit is checked after every digit, so "65536" fails before it can overflow; an empty port
  // leaves 0.
  for (char c : hostport.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::unexpected("invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return std::unexpected("invalid port");
  }
  out.Port = static_cast<uint16_t>(port);
  return out;
}

zulErr::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto hp = ParseHostPort(hostport);
  if (!hp) {
    return zulErr::Fail("address " + std::string(hostport) + ": " + std::string(hp.error()));
  }
  return std::move(*hp);
}

zulErr::Result<HostPort> SplitHostOptionalPort(std::string_view hostport, uint16_t defaultPort) {
  // Without brackets, any colon counts as a port, so a bare "::1" goes on and fails as too many
  // colons.
  const bool hasPort = hostport.starts_with('[') ? !hostport.ends_with(']')
                                                 : hostport.find(':') != std::string_view::npos;
  std::string withPort(hostport);
  if (!hasPort) withPort.push_back(':');
  auto hp = ParseHostPort(withPort);
  if (!hp) {
    return zulErr::Fail("address " + std::string(hostport) + ": " + std::string(hp.error()));
  }
  // The added ':' gives port 0, which the default replaces; this also happens when the caller's
  // own text ends in ':'.
  if (withPort.ends_with(':')) hp->Port = defaultPort;
  return std::move(*hp);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // Appended piece by piece: gcc 12 at -O3 warns falsely on "[" + s + "]".
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string text;
  // Room for two brackets, the colon and up to five port digits.
  text.reserve(host.size() + 8);
  if (v6) text.push_back('[');
  text.append(host);
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

}  // namespace zulNet
