/*
 * Exercises devRpc::Service end to end through sealed bodies. requestBody seals a call framed as
 * the client frames it, and openAnswer opens the answer and splits off its status byte. The cases
 * cover plain and record functions, refusals, exceptions, unknown names, bodies that do not open,
 * and fresh sealing per answer.
 */
#include "devserver/devRpc/devRpc.h"

#include <gtest/gtest.h>

namespace devRpc {
namespace {

const zulCrypto::Key kKey = zulCrypto::Get32PskFromString("service key");

std::string requestBody(std::string_view name, std::string_view json,
                        const zulCrypto::Key& key = kKey) {
  // Framing is one length byte, the name bytes, then the parameter JSON, so a name can be at most
  // 255 bytes.
  std::vector<uint8_t> plain{static_cast<uint8_t>(name.size())};
  plain.insert(plain.end(), name.begin(), name.end());
  plain.insert(plain.end(), json.begin(), json.end());
  auto sealed = zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain);
  return std::string(sealed.begin(), sealed.end());
}

// Status byte and payload of a sealed answer.
std::pair<int, std::string> openAnswer(const devHttp::Response& r) {
  EXPECT_EQ(r.Status, 200);
  // The content type that sealed() takes from zulRpc::kContentType.
  EXPECT_EQ(r.ContentType, "image/jpeg");
  auto plain = zulCrypto::CompressAndEncryptBytesDecodeV2(
      kKey, std::span(reinterpret_cast<const uint8_t*>(r.Body.data()), r.Body.size()));
  EXPECT_TRUE(plain && !plain->empty());
  if (!plain || plain->empty()) return {-1, ""};
  return {(*plain)[0], std::string(plain->begin() + 1, plain->end())};
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    service_.Add("Echo", [](std::string_view params) -> zulErr::Result<std::string> {
      return "{\"Got\":" + std::string(params) + "}";
    });
    service_.Add("Refuse", [](std::string_view) -> zulErr::Result<std::string> {
      return zulErr::Fail("邮箱与密码不匹配，请重新输入");
    });
    service_.Add("Throw", [](std::string_view) -> zulErr::Result<std::string> {
      throw std::runtime_error("boom");
    });
    // An empty name is a valid function name, reached by a length byte of 0.
    service_.Add("", [](std::string_view) -> zulErr::Result<std::string> { return "{}"; });
  }
  devHttp::Response Post(std::string body) {
    devHttp::Request r;
    r.Method = "POST";
    r.Target = "/ClientApi";
    r.Body = std::move(body);
    return service_.Handle(r);
  }
  Service service_{kKey};
};

// Covers a long payload that must survive compression, a refusal whose non-ASCII message passes
// through unchanged, and a thrown exception that turns into "internal error". It also covers the
// empty name and unknown names up to the 255-byte limit.
TEST_F(ServiceTest, AnswersWithStatusByteAndPayload) {
  struct Case {
    std::string name, params;
    int status;
    std::string payload;
  } cases[] = {
      {"Echo", "{\"Key\":\"Pallowin.AIpList\"}", 2, "{\"Got\":{\"Key\":\"Pallowin.AIpList\"}}"},
      {"Echo", std::string(4000, ' ') + "1", 2, "{\"Got\":" + std::string(4000, ' ') + "1}"},
      {"Refuse", "{}", 1, "邮箱与密码不匹配，请重新输入"},
      {"Throw", "{}", 1, "internal error"},
      {"", "{}", 2, "{}"},
      {"Missing", "{}", 1, "unknown function: Missing"},
      {std::string(255, 'x'), "{}", 1, "unknown function: " + std::string(255, 'x')},
  };
  for (const auto& c : cases) {
    auto [status, payload] = openAnswer(Post(requestBody(c.name, c.params)));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(payload, c.payload) << c.name;
  }
}

// Every body here fails to open: empty, foreign text, sealed under another key, or a name length
// byte of 5 followed by only 2 name bytes. None of them gets a sealed answer.
TEST_F(ServiceTest, BodiesThatDoNotOpenArePlainErrors) {
  EXPECT_EQ(Post("").Status, 400);
  EXPECT_EQ(Post("<html>proxy error</html>").Status, 400);
  EXPECT_EQ(Post(requestBody("Echo", "{}", zulCrypto::Get32PskFromString("other key"))).Status,
            400);
  // The name's length byte promises more bytes than follow.
  auto cut = zulCrypto::CompressAndEncryptBytesEncodeV2(kKey, std::vector<uint8_t>{5, 'E', 'c'});
  EXPECT_EQ(Post(std::string(cut.begin(), cut.end())).Status, 400);
  devHttp::Request get;
  get.Method = "GET";
  EXPECT_EQ(service_.Handle(get).Status, 405);
}

struct Greeting {
  std::string Name;
  int32_t Times = 0;
};
ZUL_RPC_FIELDS(Greeting, Name, Times)
struct Greeted {
  zulRpc::List<std::string> Lines;
};
ZUL_RPC_FIELDS(Greeted, Lines)

TEST(devRpc, RecordFunctionsReadAndWriteTheClientsRecords) {
  Service service(kKey);
  // A Times of 0 leaves Lines empty, which the records write as null; a negative count is refused
  // with the message "negative".
  service.AddRecords<Greeting, Greeted>("Greet", [](const Greeting& g) -> zulErr::Result<Greeted> {
    if (g.Times < 0) return zulErr::Fail("negative");
    Greeted out;
    if (g.Times > 0) out.Lines = std::vector<std::string>(size_t(g.Times), "hi " + g.Name);
    return out;
  });
  auto post = [&](std::string_view params) {
    devHttp::Request r;
    r.Method = "POST";
    r.Body = requestBody("Greet", params);
    return openAnswer(service.Handle(r));
  };
  // Member names match regardless of case and unknown members are ignored, as the client reads
  // them; "null" params read as an empty record.
  struct Case {
    std::string params;
    int status;
    std::string payload;
  } cases[] = {
      {R"({"Name":"a","Times":2})", 2, R"({"Lines":["hi a","hi a"]})"},
      {R"({"name":"a","times":1,"Other":true})", 2,
       R"({"Lines":["hi a"]})"},       // as the client reads
      {"{}", 2, R"({"Lines":null})"},  // absent members stay empty; an empty list is null
      {"null", 2, R"({"Lines":null})"},
      {R"({"Times":-1})", 1, "negative"},
  };
  for (const auto& c : cases) {
    auto [status, payload] = post(c.params);
    EXPECT_EQ(status, c.status) << c.params;
    EXPECT_EQ(payload, c.payload) << c.params;
  }
  // Each fails in Unmarshal before the function runs: a string where a number belongs, a number
  // beyond int32, broken JSON, and JSON that is not an object. The error comes back sealed with
  // status 1.
  for (const char* bad : {R"({"Times":"2"})", R"({"Times":1e12})", "[", "7"}) {
    auto [status, payload] = post(bad);
    EXPECT_EQ(status, 1) << bad;
    EXPECT_FALSE(payload.empty()) << bad;
  }
}

TEST_F(ServiceTest, AnswersUseFreshIvs) {
  auto a = Post(requestBody("Echo", "{}"));
  auto b = Post(requestBody("Echo", "{}"));
  // Two identical answers differ in their sealed bytes yet open to the same status and payload.
  EXPECT_NE(a.Body, b.Body);
  EXPECT_EQ(openAnswer(a), openAnswer(b));
}

}  // namespace
}  // namespace devRpc
