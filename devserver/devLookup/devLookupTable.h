// The answers of the name lookup service: full lookup keys ("<cluster>.<name>")
// to address lists, fixed when the service starts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace devLookup {

// Where the devserver's own services can be reached, as the client should see them.
struct Endpoints {
  std::string ClusterName;       // "Pallowin"
  std::string AccountAddr;       // host:port of the account service
  std::string VpnHost;           // address of the VPN servers (ports are the client's)
  std::string WebSchemeAndAddr;  // "http://host:port" of the web site
};

class Table {
 public:
  // The four names the client asks for, answered with the given endpoints.
  static Table ForEndpoints(const Endpoints& e);

  // Replaces (or adds) the answer of `name` (without the cluster prefix) with
  // the comma-separated `values`; an empty text makes the answer an empty list.
  // Fails for a name that is empty or carries the cluster prefix itself.
  zulErr::Status Override(std::string_view name, std::string_view values);

  // The answer for a full key; nullptr for a key the service does not know.
  const std::vector<std::string>* Find(std::string_view key) const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& Entries() const {
    return entries_;
  }

 private:
  std::string cluster_;
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
};

}  // namespace devLookup
