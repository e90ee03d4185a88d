#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"

#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace kwVpnClientDefaults {

kwVpnClient::sessionOptions RealSessionOptions(zulTask::TaskGroup& relayReaders,
                                               zulNet::TcpDialOptions tcp) {
  kwVpnClient::sessionOptions o;
  o.ensureCountryData = [] { zulIpToCountry::EnsureInit(); };
  o.countryOf = [](std::span<const uint8_t, 4> ip) {
    const uint32_t host = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) |
                          (uint32_t{ip[2]} << 8) | uint32_t{ip[3]};
    return std::string(zulIpToCountry::MustGetCountryIsoCode(host));
  };
  o.runRelay = [tcp = std::move(tcp), readers = &relayReaders](zulNet::Dialer) {
    return kwVpnPacket::RunTcpDirectOutMethod(zulNet::NewTcpDialer(tcp), *readers);
  };
  return o;
}

}  // namespace kwVpnClientDefaults
