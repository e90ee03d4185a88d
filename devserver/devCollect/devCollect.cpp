/*
 * Routes "/collect" hits into the store and serves them back as JSON from "/collect/hits". A hit's
 * raw query is stored with the injected clock's time, the method and the remote address; a POST
 * without a query has its body stored instead. The listing re-parses each stored query into
 * name/value pairs and formats the time as RFC 3339 with milliseconds. Both paths go through
 * Handle, which matches the exact path and method.
 */
#include "devserver/devCollect/devCollect.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulTime/zulTime.h"
#include "zulSettings/Settings.h"

namespace devCollect {

namespace {

// Returns `fallback` when the name is absent, the value is not a base-10 integer, or characters
// follow the digits, e.g. "12x" or "abc".
int64_t parseInt(const std::map<std::string, std::string>& params, const std::string& name,
                 int64_t fallback) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return fallback;
  return v;
}

std::string formatMs(int64_t ms) {
  // Floor division keeps the fraction non-negative for times before the epoch: -1 ms gives sec -1
  // and nsec 999000000, while 1800000000123 gives 1800000000 and 123000000.
  const int64_t sec = ms / 1000 - (ms % 1000 < 0);
  const auto nsec = static_cast<int32_t>((ms - sec * 1000) * 1000000);
  return zulTime::FormatRfc3339({sec, nsec, 0}, zulTime::Fraction::kMillis).value_or("-");
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  // emplace leaves an existing entry alone, so the first value of a repeated name is kept.
  for (auto& [name, value] : zulHttp::ParseQuery(query, nullptr))
    out.emplace(std::move(name), std::move(value));
  return out;
}

Collector::Collector(devStore::Store& store, std::function<int64_t()> nowMs)
    : store_(store), nowMs_(std::move(nowMs)) {}

devHttp::Response Collector::Handle(const devHttp::Request& request) {
  std::string path = request.Path();
  if (path == "/collect" && (request.Method == "POST" || request.Method == "GET")) {
    return record(request);
  }
  if (path == "/collect/hits" && request.Method == "GET") return list(request);
  return devHttp::Text(404, "not found");
}

devHttp::Response Collector::record(const devHttp::Request& request) {
  // A hit may also come as a form body, as the protocol allows; the client of
  // this system sends it in the query.
  std::string query = request.Query();
  if (query.empty() && request.Method == "POST") query = request.Body;
  auto id = store_.AddHit(devStore::Hit{0, nowMs_(), request.Method, query, request.RemoteAddress});
  if (!id) {
    zulLog::Log("devserver", "[devCollect] AddHit fail", id.error());
    return devHttp::Text(500, "cannot record the hit");
  }
  zulLog::Log("devserver", "[devCollect] hit", *id, query);
  return devHttp::Response{200, "image/gif", ""};
}

devHttp::Response Collector::list(const devHttp::Request& request) {
  if (!request.RemoteIsLoopback) return devHttp::Text(403, "loopback only");
  auto params = ParseQuery(request.Query());
  int64_t after = parseInt(params, "after", 0);
  // A missing limit means the maximum; a negative one becomes 0 and a larger one the maximum.
  int64_t limit = std::clamp<int64_t>(parseInt(params, "limit", zulSettings::devMaxHitsAnswer), 0,
                                      zulSettings::devMaxHitsAnswer);
  auto hits = store_.HitsAfter(after, limit);
  if (!hits) return devHttp::Text(500, hits.error().Message());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& h : *hits) {
    nlohmann::json p = nlohmann::json::object();
    for (auto& [k, v] : ParseQuery(h.Query)) p[k] = v;
    list.push_back({{"Id", h.Id},
                    {"Time", formatMs(h.ReceivedAtMs)},
                    {"Method", h.Method},
                    {"Query", h.Query},
                    {"Remote", h.Remote},
                    {"Params", std::move(p)}});
  }
  nlohmann::json answer = {{"Hits", std::move(list)}};
  // Replacing invalid UTF-8 keeps dump from throwing on a stored query with stray bytes.
  return devHttp::Json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace devCollect
