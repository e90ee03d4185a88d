/*
 * Creates the Windows tunnel on the real system; CreateIpv4Tun returns any panic of
 * MustCreateIpv4Tun as a failed status.
 */
#include "zul/zulNet/zulTapTun/taptun.h"

#include "zul/zulNet/zulTapTun/windowsTun.h"

namespace zulTapTun {

zulErr::Status CreateIpv4Tun(CreateIpv4TunContext& ctx) {
  return zulErr::PanicToError([&] { MustCreateIpv4Tun(ctx); });
}

void MustCreateIpv4Tun(CreateIpv4TunContext& ctx) {
  mustCreateIpv4Tun(ctx, SystemTapSystem());
}

}  // namespace zulTapTun
