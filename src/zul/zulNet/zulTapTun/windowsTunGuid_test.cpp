// Finding the TAP adapter in the machine's own registry: the test writes the
// network adapter class and the network connections under HKEY_LOCAL_MACHINE
// (of the wine prefix it runs in) and removes what it wrote afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zul/zulNet/zulNetTesting/stdoutCapture_windows.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"
#include "zul/zulSys/zulSys.h"

namespace {

using Strings = std::vector<std::string>;
using zulTapTun::PanelReg;

const std::string kClass(zulTapTun::kAdapterClassKey);
const std::string kNetwork(zulTapTun::kNetworkConnectionsKey);
const char* kTapA = "{6A5B2F31-0A41-4C1E-9F0B-3E1D2C4B5A61}";  // no connection name
const char* kTapB = "{9C1D7E42-5B3A-4F2E-8A1C-7D6E5F4A3B22}";  // "Local Area Connection 2"
const char* kLan = "{0E3F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A53}";

std::wstring w(const std::string& s) {
  return zulSys::Widen(s);
}

bool keyExists(const std::string& path) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(k);
  return true;
}

void writeKey(const std::string& path, std::vector<std::pair<std::string, std::string>> values) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << path;
  for (const auto& [name, value] : values) {
    std::wstring v = w(value);
    ::RegSetValueExW(k, w(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     DWORD((v.size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(k);
}

// An empty access list: nobody may open the key for reading (as the class
// key's "Properties" subkey is for anyone but the system).
void denyEveryone(const std::string& path) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, WRITE_DAC, &k), ERROR_SUCCESS);
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ACL acl;
  ::InitializeAcl(&acl, sizeof acl, ACL_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
  EXPECT_EQ(::RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  ::RegCloseKey(k);
}

void removeKey(const std::string& path) {
  HKEY k = nullptr;
  // Give a denied key its access back first (the owner may always do that).
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, WRITE_DAC, &k) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR sd;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    ::RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd);
    ::RegCloseKey(k);
  }
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, w(path).c_str());
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, w(path).c_str());
}

// The keys of a machine with a LAN adapter and two TAP adapters, only the
// second of which has a connection name, plus the odd entries a real
// registry holds.
class TapRegistry : public ::testing::Test {
 protected:
  std::vector<std::string> written_;
  bool classExisted_ = keyExists(kClass);
  bool networkExisted_ = keyExists(kNetwork);

  void SetUp() override {
    for (const char* sub : {"0000", "0001", "0002", "0003", "0004", "0005"}) {
      removeKey(kClass + "\\" + sub);
    }
    add(kClass + "\\0000", {{"ComponentId", "pci\\ven_8086&dev_100e"}, {"NetCfgInstanceId", kLan}});
    add(kClass + "\\0001", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kTapA}});
    add(kClass + "\\0002", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kLan}});
    denyEveryone(kClass + "\\0002");
    add(kClass + "\\0003", {{"ComponentId", "TAP0901"}, {"NetCfgInstanceId", kLan}});
    add(kClass + "\\0004", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kTapB}});
    add(kNetwork + "\\" + kLan + "\\Connection", {{"Name", "Ethernet"}});
    add(kNetwork + "\\" + kTapB + "\\Connection", {{"Name", "Local Area Connection 2"}});
    add(kNetwork + "\\Descriptions", {});  // no Connection key under it
  }
  void TearDown() override {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) removeKey(*it);
    removeKey(kNetwork + "\\" + kLan);
    removeKey(kNetwork + "\\" + kTapB);
    if (!classExisted_) removeKey(kClass);
    if (!networkExisted_) removeKey(kNetwork);
  }
  void add(const std::string& path, std::vector<std::pair<std::string, std::string>> values) {
    writeKey(path, std::move(values));
    written_.push_back(path);
  }
};

TEST_F(TapRegistry, FindsTheFirstTapAdapterWithAConnectionNameSkippingUnopenableKeys) {
  zulNetTesting::StdoutCapture out;
  Strings guids = zulTapTun::MustGetTapReg();
  std::vector<PanelReg> panels = zulTapTun::MustGetPanelReg();
  auto found = zulTapTun::GetDeviceGuidAndActualName();
  out.Restore();

  EXPECT_EQ(guids, (Strings{kTapA, kTapB}))
      << "exactly \"tap0901\", in the class key's order, the denied key skipped";
  std::sort(panels.begin(), panels.end(),
            [](const PanelReg& a, const PanelReg& b) { return a.Name < b.Name; });
  EXPECT_EQ(panels,
            (std::vector<PanelReg>{{"Ethernet", kLan}, {"Local Area Connection 2", kTapB}}));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->deviceGuid, kTapB);
  EXPECT_EQ(found->actualName, "Local Area Connection 2");

  std::string text = out.Text();
  EXPECT_NE(text.find("[MustGetTagReg] " + kClass + "\\0002 regopenkeyex: "), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("[MustGetPanelReg] " + kNetwork + "\\Descriptions\\Connection regopenkeyex: "),
      std::string::npos)
      << text;
}

TEST_F(TapRegistry, AnOpenableAdapterKeyWithoutComponentIdFailsTheSearch) {
  add(kClass + "\\0005", {{"DriverDesc", "no component id"}});
  zulNetTesting::StdoutCapture out;
  auto st = zulErr::PanicToError([] { zulTapTun::MustGetTapReg(); });
  auto found = zulTapTun::GetDeviceGuidAndActualName();
  out.Restore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("regqueryvalueex: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("(error 2)"), std::string::npos) << st.error().Message();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), st.error());
}

TEST_F(TapRegistry, TheCreationReportsAMissingAdapterOrConnectionAndTheDeviceFilesError) {
  zulTapTun::CreateIpv4TunContext ctx;
  ctx.SrcIp = *zulNet::IP::Parse("172.21.0.1");
  ctx.DstIp = ctx.DhcpServerIp = *zulNet::IP::Parse("172.21.0.2");
  ctx.FirstIp = *zulNet::IP::Parse("172.21.0.0");
  ctx.Mask = *zulNet::IP::Parse("255.255.255.252");
  ctx.Mtu = 1399;
  zulNetTesting::StdoutCapture out;

  // The connection of the TAP adapter exists: its device file is next, and
  // this machine has no TAP driver behind it.
  auto st = zulTapTun::CreateIpv4Tun(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message().rfind("createfile \\\\.\\Global\\" + std::string(kTapB) + ".tap: ", 0),
      0u)
      << st.error().Message();
  EXPECT_FALSE(ctx.ReturnTun);

  removeKey(kNetwork + "\\" + kTapB);
  st = zulTapTun::CreateIpv4Tun(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can not GetDeviceGuidAndActualName()");

  removeKey(kClass + "\\0001");
  removeKey(kClass + "\\0004");
  st = zulTapTun::CreateIpv4Tun(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can not found tap guid");
}

}  // namespace
