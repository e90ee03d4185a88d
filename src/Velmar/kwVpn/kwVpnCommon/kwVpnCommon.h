// The VPN protocol and what the tunnel client shares with its platform set-up.
#pragma once

#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"
#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnCommon/packetIdRepeatChecker.h"
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
