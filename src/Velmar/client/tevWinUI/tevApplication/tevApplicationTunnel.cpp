/*
 * Builds the tunnel request factory: each request carries the user's credentials, server address
 * function, error callback and a real UDP dialer, but opens no device, so every connection attempt
 * ends in an error.
 */
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"

#include "zul/zulNet/udpConn.h"

namespace tevApplication {

tevWebView::NewVpnClientRequestFunc TunnelSetUpWithoutDevice() {
  return [](const tevWebView::VpnRequestInput& in) {
    kwVpnCommon::VpnClientRequest r;
    r.Id = in.UserId;
    r.Sk = in.UserSk;
    r.GetInOutChinaServerAddr = in.GetInOutChinaServerAddr;
    r.OnError = in.OnError;
    r.OnStatusChange = [](const kwVpnCommon::VpnClientStatus&) {};
    r.CanConnect = []() -> zulErr::Status { return {}; };
    r.Dialer = zulNet::NewUdpDialer();
    // Ignores the MTU argument and always fails, so a connect stops at the device step.
    r.EstablishTun = [](int) -> zulErr::Result<zulNet::PacketDevicePtr> {
      return zulErr::Fail("[EstablishTun] no tunnel device set-up in this build");
    };
    return r;
  };
}

}  // namespace tevApplication
