// The request context of the local control server: the incoming request with
// lazily parsed input parameters, the response being built, compression and
// writing out. Free of Beast and Asio so that every controller can include it;
// the listener lives in zulHttpServer.h.
//
// Threads: one Context per request, owned by the task that serves it; never
// shared between tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zul/zulErr/zulErr.h"

namespace zulHttp {

// Header names compare without regard to case, as HTTP wants.
struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Header = std::map<std::string, std::vector<std::string>, CaseLess>;

// The first value of a header, or "".
std::string HeaderGet(const Header& h, std::string_view name);
// Replaces every value of a header by one.
void HeaderSet(Header& h, std::string_view name, std::string value);
void HeaderAdd(Header& h, std::string_view name, std::string value);

struct Url {
  std::string Scheme;    // "http" or "https"
  std::string Host;      // host[:port]
  std::string Path;      // unescaped
  std::string RawQuery;  // without "?"
};

// Splits a request target ("/p?q" or "http://h/p?q") into a Url; fails on a bad
// percent escape in the path.
zulErr::Result<Url> ParseRequestTarget(std::string_view target);

// One query or form string into name -> values in order of appearance; the first
// error (bad escape, ";" separator) is returned beside what could be parsed.
using Values = std::vector<std::pair<std::string, std::string>>;
Values ParseQuery(std::string_view query, std::string* firstError);
// Form encoding of one component: space as "+", unreserved bytes kept, others %XX.
std::string QueryEscape(std::string_view s);

// A media type and its parameters ("multipart/form-data; boundary=x"); error
// texts as "mime: invalid media parameter".
struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // keys lower case
};
zulErr::Result<MediaType> ParseMediaType(std::string_view text);

// WHATWG-style content sniffing of the first 512 bytes of a body.
std::string DetectContentType(std::string_view body);

// One member of the gzip file format at the default level.
std::string Gzip(std::string_view data);
// Gzip with a small process-wide memory of recent bodies: a body that was
// compressed a moment ago (the same page again, a resource file) gets the same
// bytes without compressing again. Safe from any task.
std::string GzipRemembered(std::string_view data);

struct UploadedFile {
  std::string FileName;
  Header header;
  std::string Content;
};

// Largest multipart body kept in memory (and largest request body accepted).
inline constexpr std::size_t kMaxMultipartMemory = 33554432;

class Request {
 public:
  std::string method;
  std::string requestURI;  // the request target as sent
  Url urlObj;
  Header header;
  std::string inMapStorage = "goRequest";  // "goRequest" until parsed, then "struct"
  std::string body;                        // raw body: the source of lazy parsing
  std::string remoteAddr;
  std::map<std::string, std::string> inMap;
  std::map<std::string, UploadedFile> inFile;

  std::string InStr(std::string_view name);
  // Raises "Need <name> parameter" when absent or empty.
  std::string MustInStr(std::string_view name);
  // Builds inMap/inFile once; raises on a parse failure.
  void MustParseInput();
};

class Response {
 public:
  int code = 200;
  Header header;
  std::string storageType;  // "", "buffer" or "byteList"
  std::string body;         // when "byteList"
  std::string bodyBuffer;   // when "buffer"

  // Appends; raises "[Response.WriteString] storageType mix with others ..."
  // after the body was set whole.
  void WriteString(std::string_view s);
  // Appends; raises "[Response.Write] storageType mix with others ...".
  void Write(std::string_view bytes);
  // Sets the body whole, discarding a buffered body.
  void SetBody(std::string bytes);
  // The body as it stands, whatever its storage.
  const std::string& Body() const;
  void SetPublicCacheWithMaxAge(int seconds);
};

// What writing out needs from the HTTP library.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& HeaderMap() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual void Write(std::string_view bytes) = 0;
};

class Context {
 public:
  Request request;
  Response response;

  std::string InStr(std::string_view name) { return request.InStr(name); }
  std::string MustInStr(std::string_view name) { return request.MustInStr(name); }
  void WriteString(std::string_view s) { response.WriteString(s); }
  // Appends the JSON encoding (strings HTML-safe); raises when it cannot encode.
  void WriteJson(const nlohmann::ordered_json& v);
  // 302 to the URL unchanged, with a small HTML body linking it.
  void Redirect(std::string_view url);
  void NotFound(std::string_view text);
  void Error(const zulErr::Error& err);
  // Gzip the body when the client takes it and it gets strictly shorter.
  void TryCompressToResponse();
  void WriteToResponseWriter(ResponseWriter& w);
};

using HandlerFunc = std::function<void(Context&)>;

}  // namespace zulHttp
