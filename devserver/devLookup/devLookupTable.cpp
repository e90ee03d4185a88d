/*
 * Builds and edits the lookup service's answer table. ForEndpoints fills four keys under the
 * cluster prefix from one set of endpoints, and Override then replaces or adds single answers
 * under that same prefix. Find serves lookups by full key and returns a pointer into the map
 * rather than a copy.
 */
#include "devserver/devLookup/devLookupTable.h"

namespace devLookup {

Table Table::ForEndpoints(const Endpoints& e) {
  Table t;
  t.cluster_ = e.ClusterName;
  const std::string p = e.ClusterName + ".";
  t.entries_[p + "ApiAddrList"] = {e.AccountAddr};
  t.entries_[p + "AIpList"] = {e.VpnHost};
  t.entries_[p + "OfficialWebsiteSchemeAndAddr"] = {e.WebSchemeAndAddr};
  t.entries_[p + "ClientWebViewSchemeAndAddr"] = {e.WebSchemeAndAddr};
  return t;
}

zulErr::Status Table::Override(std::string_view name, std::string_view values) {
  if (name.empty() || name.starts_with(cluster_ + ".")) {
    return zulErr::Fail("lookup name without the cluster prefix expected: " + std::string(name));
  }
  std::vector<std::string> list;
  // Splits on commas and drops empty pieces, so "a,,b," gives {"a","b"} and "" gives an empty
  // list.
  while (!values.empty()) {
    auto comma = values.find(',');
    auto v = values.substr(0, comma);
    if (!v.empty()) list.emplace_back(v);
    values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
  }
  entries_[cluster_ + "." + std::string(name)] = std::move(list);
  return {};
}

const std::vector<std::string>* Table::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace devLookup
