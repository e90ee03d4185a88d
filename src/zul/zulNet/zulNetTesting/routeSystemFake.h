// An in-memory route system for tests of code that changes routes: a device
// list and a forward table that the route rules read and change, and a record
// of every call in the order made. The system's "already exists" and "not
// found" answers behave as the IP helper API gives them.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zul/zulNet/route.h"

namespace zulNetTesting {

class RouteSystemFake : public zulNet::RouteSystem {
 public:
  using Row = zulNet::mIB_IPFORWARDROW;

  // A device with IPv4 networks given as CIDR texts of the device's own
  // addresses ("192.168.1.20/24").
  void AddDevice(int index, std::string name, std::vector<std::string> cidrs) {
    std::vector<zulNet::IPNet> nets;
    for (const std::string& c : cidrs) {
      auto slash = c.find('/');
      auto net = zulNet::MustParseCIDR(c);
      net.ip = *zulNet::IP::Parse(c.substr(0, slash));  // keep the host's own address
      nets.push_back(net);
    }
    std::lock_guard g(mu_);
    devices_.emplace_back(index, std::move(name), std::move(nets));
  }
  // A route already in the table ("0.0.0.0/0" via "192.168.1.1" on device 2).
  void AddRoute(const std::string& cidr, const std::string& gateway, int ifIndex,
                uint32_t metric = 25) {
    auto net = zulNet::MustParseCIDR(cidr);
    Row r;
    r.DwForwardDest = zulNet::RowWord(net.ip);
    r.DwForwardMask = zulNet::RowWord(net.mask);
    r.DwForwardNextHop = zulNet::RowWord(*zulNet::IP::Parse(gateway));
    r.DwForwardIfIndex = static_cast<uint32_t>(ifIndex);
    r.DwForwardType = zulNet::kRouteTypeIndirect;
    r.DwForwardProto = zulNet::kRouteProtoNetMgmt;
    r.DwForwardMetric1 = metric;
    std::lock_guard g(mu_);
    rows_.push_back(r);
  }

  // "dst/ones via gateway if index metric m" for every row, in table order.
  std::vector<std::string> Table() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const Row& r : rows_) out.push_back(Text(r));
    return out;
  }
  // Every call: "list", "read", "create <row>", "set <row>", "delete <row>",
  // "batch <n>", "delete batch <n>" (followed by the deletes of its rows).
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard g(mu_);
    calls_.clear();
  }
  // The next matching call fails with this text ("create", "delete", "read", "list").
  void FailNext(std::string call, std::string text) {
    std::lock_guard g(mu_);
    failCall_ = std::move(call);
    failText_ = std::move(text);
  }

  // The next set finds its route gone, as when another program deletes it
  // between a create that answered "already exists" and the set.
  void VanishBeforeNextSet() {
    std::lock_guard g(mu_);
    vanishBeforeSet_ = true;
  }

  static std::string Text(const Row& r) {
    return zulNet::RowAddr(r.DwForwardDest).String() + "/" +
           std::to_string(zulNet::IPMaskGetOnes(zulNet::RowAddr(r.DwForwardMask))) + " via " +
           zulNet::RowAddr(r.DwForwardNextHop).String() + " if " +
           std::to_string(r.DwForwardIfIndex) + " metric " + std::to_string(r.DwForwardMetric1);
  }

  zulErr::Result<std::vector<zulNet::NetDevice>> ListDevices() override {
    std::lock_guard g(mu_);
    calls_.push_back("list");
    if (auto e = takeFailure("list")) return zulErr::Fail(*e);
    return devices_;
  }
  zulErr::Result<std::vector<Row>> ReadForwardTable() override {
    std::lock_guard g(mu_);
    calls_.push_back("read");
    if (auto e = takeFailure("read")) return zulErr::Fail(*e);
    return rows_;
  }
  zulErr::Result<RowResult> CreateEntry(const Row& row) override {
    std::lock_guard g(mu_);
    calls_.push_back("create " + Text(row));
    if (auto e = takeFailure("create")) return zulErr::Fail(*e);
    if (find(row) != rows_.end()) return RowResult::AlreadyExists;
    rows_.push_back(row);
    return RowResult::Done;
  }
  zulErr::Result<RowResult> SetEntry(const Row& row) override {
    std::lock_guard g(mu_);
    calls_.push_back("set " + Text(row));
    if (auto e = takeFailure("set")) return zulErr::Fail(*e);
    if (std::exchange(vanishBeforeSet_, false)) {
      if (auto gone = find(row); gone != rows_.end()) rows_.erase(gone);
    }
    auto it = find(row);
    if (it == rows_.end()) return RowResult::NotFound;
    *it = row;
    return RowResult::Done;
  }
  zulErr::Result<RowResult> DeleteEntry(const Row& row) override {
    std::lock_guard g(mu_);
    calls_.push_back("delete " + Text(row));
    if (auto e = takeFailure("delete")) return zulErr::Fail(*e);
    auto it = std::find(rows_.begin(), rows_.end(), row);
    if (it == rows_.end()) return RowResult::NotFound;
    rows_.erase(it);
    return RowResult::Done;
  }
  zulErr::Status SetEntries(std::span<const Row> rows) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back("batch " + std::to_string(rows.size()));
    }
    return RouteSystem::SetEntries(rows);
  }
  zulErr::Status DeleteEntries(std::span<const Row> rows) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back("delete batch " + std::to_string(rows.size()));
    }
    return RouteSystem::DeleteEntries(rows);
  }

 private:
  // A route for the same destination, mask and interface is the same route.
  std::vector<Row>::iterator find(const Row& row) {
    return std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
      return r.DwForwardDest == row.DwForwardDest && r.DwForwardMask == row.DwForwardMask &&
             r.DwForwardIfIndex == row.DwForwardIfIndex;
    });
  }
  std::optional<std::string> takeFailure(const std::string& call) {
    if (failCall_ != call) return std::nullopt;
    failCall_.clear();
    return failText_;
  }

  std::mutex mu_;
  std::vector<zulNet::NetDevice> devices_;
  std::vector<Row> rows_;
  std::vector<std::string> calls_;
  std::string failCall_;
  std::string failText_;
  bool vanishBeforeSet_ = false;
};

}  // namespace zulNetTesting
