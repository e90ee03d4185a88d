// Records of the account service shared with its feedback functions.
#pragma once

#include <string>

#include "zul/zulRpc/zulRpcJson.h"

namespace kwVpnAccountClient {

struct FeedbackTicket {
  std::string TicketId;
  std::string Title;
  std::string Type;
  zulRpc::Time CreateTime;
  zulRpc::Time LastUpdateTime;
  zulRpc::Time LastReadTime;
};
ZUL_RPC_FIELDS(FeedbackTicket, TicketId, Title, Type, CreateTime, LastUpdateTime, LastReadTime)

}  // namespace kwVpnAccountClient
