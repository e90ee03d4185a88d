/*
 * Fills SessionOptions with the built-in country lookup and a relay that dials real TCP
 * connections.
 */
#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"

#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace kwVpnClientDefaults {

kwVpnClient::SessionOptions RealSessionOptions(zulTask::TaskGroup& relayReaders,
                                               zulNet::TcpDialOptions tcp) {
  kwVpnClient::SessionOptions o;
  o.ensureCountryData = [] { zulIpToCountry::EnsureInit(); };
  o.countryOf = [](std::span<const uint8_t, 4> ip) {
    return std::string(zulIpToCountry::MustGetCountryIsoCode(zulBinary::Uint32BE(ip.data())));
  };
  // The dialer passed in is ignored; relayReaders is held by pointer, so it must outlive the
  // relay.
  o.runRelay = [tcp = std::move(tcp), readers = &relayReaders](zulNet::Dialer) {
    return kwVpnPacket::RunTcpDirectOutMethod(zulNet::NewTcpDialer(tcp), *readers);
  };
  return o;
}

}  // namespace kwVpnClientDefaults
