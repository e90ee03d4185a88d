/*
 * Tests the sealed call protocol, first as framing without a network and then through sendRequest
 * against a loopback zulHttpTesting server. A request plaintext is one name-length byte, the name,
 * then the params JSON. An answer plaintext starts with a status byte: 2 for result JSON, 1 for an
 * error message. The HTTP status code is ignored, transport errors carry the "Post \"url\": "
 * prefix, and a silent service ends at Client::TimeLimit.
 */
#include "zul/zulRpc/zulRpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zul/zulNet/zulNet.h"
#include "zul/zulRpc/zulRpcTestServer.h"
#include "zulSettings/Settings.h"

namespace zulRpc {
namespace {

// Derived from the same string that clientFor passes to Client::Make, so the test service and the
// client share one key.
const zulCrypto::Key kKey = zulCrypto::Get32PskFromString("test service key");

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds answer bodies by hand; the first plaintext byte is the status.
zulCrypto::Bytes sealPlain(std::string_view plain) {
  return zulCrypto::CompressAndEncryptBytesEncodeV2(kKey, bytes(plain));
}

struct Echo {
  std::string Key;
  int64_t N = 0;
};
ZUL_RPC_FIELDS(Echo, Key, N)

struct Empty {};
// A record with no members. Its table is written out because the macro's expansion needs at least
// one member name.
constexpr auto RpcFields(const Empty*) {
  return Record<Empty>("Empty");
}

TEST(ZulRpcFraming, ApiNameLengthByteAndLimit) {
  std::string name255(255, 'n');
  // 255 is the longest name the single length byte can hold.
  auto body = EncodeRequest(kKey, name255, "{}");
  ASSERT_TRUE(body);
  auto plain = zulCrypto::CompressAndEncryptBytesDecodeV2(kKey, *body);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 255);
  auto call = DecodeRequest(kKey, *body);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Name, name255);
  EXPECT_EQ(call->Params, "{}");

  auto tooLong = EncodeRequest(kKey, std::string(256, 'n'), "{}");
  ASSERT_FALSE(tooLong);
  // A 256-character name is refused before anything is sealed.
  EXPECT_EQ(tooLong.error().Message(), "len(apiName)>255");
}

TEST(ZulRpcFraming, AnswerPlaintextsAndTheirOutcomes) {
  struct Case {
    const char* what;
    zulCrypto::Bytes body;
    bool ok;
    std::string text;  // result JSON or error message
  };
  const std::string msg = "邮箱与密码不匹配，请重新输入";
  // Statuses 3 and 0 are unknown and report both numbers. A body that is not a sealed blob fails
  // inside the cipher with its own message.
  const Case cases[] = {
      {"success", sealPlain(std::string("\x02{}", 3)), true, "{}"},
      {"service message", sealPlain("\x01" + msg), false, msg},
      {"empty service message", sealPlain("\x01"), false, ""},
      {"unknown status", sealPlain("\x03{}"), false, "httpjsonApi protocol error 1 3"},
      {"status 0", sealPlain(std::string("\x00", 1)), false, "httpjsonApi protocol error 1 0"},
      {"empty plaintext", sealPlain(""), false, "len(outByte)==0"},
      {"empty body", {}, false, "[zulCipher.CompressAndEncryptBytesDecode] input data too small"},
      {"html page", zulCrypto::Bytes(200, '<'), false,
       "[zulCipher.CompressAndEncryptBytesDecode] magicCode not match"},
  };
  for (const auto& c : cases) {
    auto r = DecodeResponse(kKey, c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.text) << c.what;
  }
}

TEST(ZulRpcFraming, ResultNullOrMissingMembersLeavesEmptyRecord) {
  // The stale values show that "null" and missing members yield an empty record, not the one
  // passed in, and that a failed read leaves it empty too.
  Echo e{"stale", 7};
  ASSERT_TRUE(ReadResponse(kKey, sealPlain("\x02null"), e));
  EXPECT_EQ(e.Key, "");
  EXPECT_EQ(e.N, 0);
  ASSERT_TRUE(ReadResponse(kKey, sealPlain("\x02{\"N\":5}"), e));
  EXPECT_EQ(e.N, 5);
  EXPECT_EQ(e.Key, "");
  auto bad = ReadResponse(kKey, sealPlain("\x02{\"N\":\"x\"}"), e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.N, 0) << "a failed call leaves the empty result";
  Empty none;
  // Unknown members are ignored even by a record with no fields.
  EXPECT_TRUE(ReadResponse(kKey, sealPlain("\x02{\"anything\":[1,2]}"), none));
}

// --- over HTTP on loopback ---

Client clientFor(const std::string& url) {
  Client c = Client::Make(url, "test service key");
  c.TimeLimit = std::chrono::milliseconds(2000);
  return c;
}

TEST(ZulRpcHttp, PostsSealedBodyWithImageJpegAndReadsAnswer) {
  std::vector<zulHttpTesting::Received> seen;
  std::mutex seenLock;
  // The handler may run on the server's thread, hence the lock around seen.
  zulHttpTesting::Server server([&](const zulHttpTesting::Received& r) {
    {
      std::lock_guard l(seenLock);
      seen.push_back(r);
    }
    // The echo returns the params unchanged, so out ends equal to the sent record.
    return test::SealedService(kKey, [](const Call& call) -> zulErr::Result<std::string> {
      if (call.Name != "Echo") return zulErr::Fail("unknown " + call.Name);
      return call.Params;
    })(r);
  });
  Client c = clientFor(server.Url("/ClientApi"));
  Echo out;
  ASSERT_TRUE(sendRequest(c, "Echo", Echo{"Pallowin.AIpList", 42}, out));
  EXPECT_EQ(out.Key, "Pallowin.AIpList");
  EXPECT_EQ(out.N, 42);
  // A second identical call, sent so that its body can be compared with the first.
  ASSERT_TRUE(sendRequest(c, "Echo", Echo{"Pallowin.AIpList", 42}, out));

  auto failed = sendRequest(c, "Nope", Echo{}, out);
  ASSERT_FALSE(failed);
  // The service's message comes back verbatim, without the "Post" prefix.
  EXPECT_EQ(failed.error().Message(), "unknown Nope");

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/ClientApi");
  EXPECT_EQ(seen[0].Header("Content-Type"), "image/jpeg");
  EXPECT_NE(seen[0].Body, seen[1].Body) << "every call draws a fresh IV";
  auto call = DecodeRequest(kKey, bytes(seen[0].Body));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Name, "Echo");
  // Members appear in field-table order.
  EXPECT_EQ(call->Params, R"({"Key":"Pallowin.AIpList","N":42})");
}

TEST(ZulRpcHttp, StatusCodeIsNotExamined) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  auto sealed = sealPlain("\x02{\"Key\":\"k\"}");
  // Only the body matters: 500 and 404 with a sealed body succeed, while an empty body or an HTML
  // page fails at unsealing.
  const Case cases[] = {
      {500, std::string(sealed.begin(), sealed.end()), true, ""},
      {404, std::string(sealed.begin(), sealed.end()), true, ""},
      {200, "", false, "[zulCipher.CompressAndEncryptBytesDecode] input data too small"},
      {502, "<html><body>Bad Gateway from the proxy in between</body></html>", false,
       "[zulCipher.CompressAndEncryptBytesDecode] magicCode not match"},
  };
  for (const auto& c : cases) {
    zulHttpTesting::Server server([&](const zulHttpTesting::Received&) {
      return zulHttpTesting::Answer{c.status, c.body};
    });
    Echo out;
    auto r = sendRequest(clientFor(server.Url()), "Echo", Echo{}, out);
    ASSERT_EQ(r.has_value(), c.ok) << c.status;
    if (c.ok) {
      EXPECT_EQ(out.Key, "k");
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ZulRpcHttp, LongNameFailsBeforeAnyTraffic) {
  zulHttpTesting::Server server(
      [](const zulHttpTesting::Received&) { return zulHttpTesting::Answer{}; });
  Echo out;
  auto r = sendRequest(clientFor(server.Url()), std::string(256, 'x'), Echo{}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "len(apiName)>255");
  // The name length is checked before connecting, so the server counts no request.
  EXPECT_EQ(server.Requests(), 0);
}

TEST(ZulRpcHttp, TransportErrorsKeepTheirUsualWording) {
  // A port that was just free: nothing listens there.
  uint16_t closedPort;
  {
    // A server is bound and destroyed at once to obtain a port where nothing listens.
    zulHttpTesting::Server s(
        [](const zulHttpTesting::Received&) { return zulHttpTesting::Answer{}; });
    closedPort = s.Port();
  }
  Echo out;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  auto refused = sendRequest(clientFor(refusedUrl), "Echo", Echo{}, out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(zulNet::IsConnectionRefused(refused.error())) << refused.error().Message();
  // rfind at position 0 returning 0 means the message starts with the prefix.
  EXPECT_EQ(refused.error().Message().rfind("Post \"" + refusedUrl + "\": ", 0), 0u);

  auto noHost = sendRequest(clientFor("http:///ClientApi"), "Echo", Echo{}, out);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().Message(), "Post \"http:///ClientApi\": http: no Host in request URL");

  auto scheme = sendRequest(clientFor("ftp://127.0.0.1/"), "Echo", Echo{}, out);
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().Contains("unsupported protocol scheme \"ftp\""));
}

TEST(ZulRpcHttp, SilentServiceEndsWithTimeoutWithinTheLimit) {
  zulHttpTesting::Server server(
      [](const zulHttpTesting::Received&) { return zulHttpTesting::Never(); });
  Client c = clientFor(server.Url());
  c.TimeLimit = std::chrono::milliseconds(300);
  Echo out{"stale", 1};
  auto start = std::chrono::steady_clock::now();
  auto r = sendRequest(c, "Echo", Echo{}, out);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(zulNet::IsIoTimeout(r.error())) << r.error().Message();
  // The elapsed time must lie near the 300 ms limit: at least 250 ms and well below the 2000 ms
  // that clientFor set.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // The timed-out call emptied out as well.
  EXPECT_EQ(out.Key, "");
}

TEST(ZulRpcHttp, DefaultTimeLimitIsTheSetting) {
  EXPECT_EQ(Client::Make("http://127.0.0.1/", "k").TimeLimit,
            std::chrono::milliseconds(zulSettings::rpcTimeLimitMs));
}

}  // namespace
}  // namespace zulRpc
