// Test helper: plays a service of the sealed call protocol on the scripted
// test server of zulHttpTesting. Linked only into tests.
#pragma once

#include <functional>
#include <string>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"
#include "zul/zulRpc/zulRpc.h"

namespace zulRpc::test {

// A handler that opens the body under `key`, calls `f` with the call, and
// answers its result JSON sealed (status 2) or its error message (status 1);
// a body that does not open is a 400.
using ServiceFunction = std::function<zulErr::Result<std::string>(const Call&)>;
zulHttpTesting::Server::Handler SealedService(const zulCrypto::Key& key, ServiceFunction f);

}  // namespace zulRpc::test
