// The analytics collector: records every hit posted to "/collect" (the query of
// a Measurement Protocol hit, as the client sends it) and lets tests and
// developers read them back from "/collect/hits" (loopback callers only).
//
//   GET /collect/hits?after=<id>&limit=<n>
//   -> {"Hits":[{"Id":1,"Time":"...","Method":"POST","Query":"cid=...","Remote":"127.0.0.1",
//                "Params":{"cid":"...","ea":"连接成功",...}}]}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "devserver/devHttp/devHttp.h"
#include "devserver/devStore/devStore.h"

namespace devCollect {

// An application/x-www-form-urlencoded query by name; for a repeated name the
// first value wins, a pair with a malformed escape is left out.
std::map<std::string, std::string> ParseQuery(std::string_view query);

class Collector {
 public:
  // `nowMs` gives the receive time in Unix milliseconds.
  Collector(devStore::Store& store, std::function<int64_t()> nowMs);

  devHttp::Response Handle(const devHttp::Request& request);

 private:
  devHttp::Response record(const devHttp::Request& request);
  devHttp::Response list(const devHttp::Request& request);

  devStore::Store& store_;
  std::function<int64_t()> nowMs_;
};

}  // namespace devCollect
