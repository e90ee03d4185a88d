/*
 * Finds the TAP adapter in the registry. MustGetTapReg collects the instance GUIDs of class
 * subkeys whose ComponentId is exactly "tap0901". MustGetPanelReg collects the named network
 * connections. GetDeviceGuidAndActualName matches the two, taking the first GUID in class-key
 * order that has a connection. The Must functions raise failures through zulErr::Must and Panic,
 * and GetDeviceGuidAndActualName turns those back into an error result with PanicToError.
 */
#include <string>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"

namespace zulTapTun {
namespace {

// The named subkeys of a key; raised when the key cannot be opened or listed.
std::vector<std::string> mustSubKeyNames(TapSystem& sys, std::string_view path) {
  auto key = zulErr::Must(sys.OpenLocalMachineKey(std::string(path)));
  return zulErr::Must(key->SubKeyNames());
}

void printLine(std::string_view tag, const std::string& path, const zulErr::Error& err) {
  // Log line: the tag, the key path, then the error message.
  zulLog::WriteStdout(std::string(tag) + " " + path + " " + err.Message() + "\n");
}

}  // namespace

std::vector<std::string> MustGetTapReg(TapSystem& sys) {
  std::vector<std::string> guids;
  for (const std::string& name : mustSubKeyNames(sys, kAdapterClassKey)) {
    std::string path = std::string(kAdapterClassKey) + "\\" + name;
    auto key = sys.OpenLocalMachineKey(path);
    if (!key) {
      // The class key holds subkeys that only the system may open.
      printLine("[MustGetTagReg]", path, key.error());
      continue;
    }
    // The comparison is case-sensitive, so "TAP0901" is skipped. A readable subkey without
    // ComponentId raises and ends the whole search. NetCfgInstanceId is read only for matching
    // subkeys.
    std::string componentId = zulErr::Must((*key)->StringValue("ComponentId"));
    if (componentId != kTapComponentId) continue;
    guids.push_back(zulErr::Must((*key)->StringValue("NetCfgInstanceId")));
  }
  return guids;
}

std::vector<PanelReg> MustGetPanelReg(TapSystem& sys) {
  std::vector<PanelReg> panels;
  for (const std::string& name : mustSubKeyNames(sys, kNetworkConnectionsKey)) {
    // The subkey name is the adapter GUID, which becomes PanelReg's Guid.
    std::string path = std::string(kNetworkConnectionsKey) + "\\" + name + "\\Connection";
    auto key = sys.OpenLocalMachineKey(path);
    if (!key) {
      printLine("[MustGetPanelReg]", path, key.error());
      continue;
    }
    // A Connection key without a Name value raises.
    panels.push_back(PanelReg{zulErr::Must((*key)->StringValue("Name")), name});
  }
  return panels;
}

zulErr::Result<DeviceGuidAndActualName> GetDeviceGuidAndActualName(TapSystem& sys) {
  DeviceGuidAndActualName out;
  bool found = false;
  auto st = zulErr::PanicToError([&] {
    std::vector<std::string> guids = MustGetTapReg(sys);
    // The panic message becomes the returned error.
    if (guids.empty()) zulErr::Panic(std::string("can not found tap guid"));
    std::vector<PanelReg> panels = MustGetPanelReg(sys);
    // GUIDs form the outer loop, so the class key's order decides the match, not the connections'
    // order. The return leaves only the lambda.
    for (const std::string& guid : guids) {
      for (const PanelReg& p : panels) {
        if (p.Guid == guid) {
          out = {guid, p.Name};
          found = true;
          return;
        }
      }
    }
  });
  if (!st) return zulErr::Fail(st.error());
  // TAP adapters exist, but none of them has a named connection.
  if (!found) return zulErr::Fail("can not GetDeviceGuidAndActualName()");
  return out;
}

}  // namespace zulTapTun
