// The request context: a request's inputs (query, form and multipart bodies),
// the response being built, and the context's answers (JSON, redirect, errors).
#include "zul/zulNet/zulHttp/zulHttp.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "zul/zulNet/zulHttp/httpText.h"
#include "zul/zulXss/zulXss.h"

namespace zulHttp {

namespace {

// Raises through zulErr::Panic with the given text, so callers never continue past it; the request
// parser and the Response writers use it to report failures.
[[noreturn]] void raise(std::string text) {
  zulErr::Panic(zulErr::Error(std::move(text)));
}

// The body of a multipart/form-data request, split into its parts.
struct Part {
  Header header;
  std::string_view content;
};

// Takes one line off the front of s, dropping the newline and a trailing carriage return, so both
// CRLF and bare LF lines work; ok turns false, and s is left as it was, when no newline remains.
std::string_view nextLine(std::string_view& s, bool& ok) {
  size_t n = s.find('\n');
  if (n == std::string_view::npos) {
    ok = false;
    return {};
  }
  std::string_view line = s.substr(0, n);
  s.remove_prefix(n + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ok = true;
  return line;
}

// Splits body on "--boundary" lines into header maps and content views that point into body, so
// body must outlive the parts. Trace for boundary b and body "--b\r\nContent-Disposition:
// form-data; name=\"x\"\r\n\r\nhi\r\n--b--": one part with content "hi". Any truncation or a
// malformed header line raises.
std::vector<Part> splitMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  std::vector<Part> parts;
  // Skip the preamble up to the first boundary line.
  std::string_view rest = body;
  if (!rest.starts_with(dash)) {
    size_t at = rest.find(delim);
    if (at == std::string_view::npos) raise("multipart: NextPart: EOF");
    // The +2 skips the leading CRLF of the delimiter, leaving rest at "--boundary" as the loop
    // expects.
    rest.remove_prefix(at + 2);
  }
  for (;;) {
    rest.remove_prefix(dash.size());
    // rest now follows the boundary text, so a "--" right after it marks the closing boundary.
    if (rest.starts_with("--")) return parts;  // closing boundary
    bool ok = false;
    std::string_view tail = nextLine(rest, ok);
    if (!ok) raise("multipart: NextPart: EOF");
    // Only whitespace may follow the boundary on its line.
    if (!TrimSpace(tail).empty()) {
      raise("multipart: NextPart: expecting a new Part; got line " +
            QuoteForError(dash + std::string(tail)));
    }
    Part p;
    for (;;) {
      std::string_view line = nextLine(rest, ok);
      if (!ok) raise("multipart: NextPart: EOF");
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        raise("multipart: NextPart: malformed MIME header line: " + std::string(line));
      }
      HeaderAdd(p.header, TrimSpace(line.substr(0, colon)),
                std::string(TrimSpace(line.substr(colon + 1))));
    }
    // The content runs up to the CRLF before the next boundary, which is not part of the content.
    size_t end = rest.find(delim);
    if (end == std::string_view::npos) raise("multipart: NextPart: EOF");
    p.content = rest.substr(0, end);
    // Leaves rest at the next "--boundary" for the next turn of the loop.
    rest.remove_prefix(end + 2);
    parts.push_back(std::move(p));
  }
}

// Keeps only the last path component, split on either slash, so "C:\\dir\\a.txt" and "dir/a.txt"
// both give "a.txt".
std::string baseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

// ---- Request ----

std::string Request::InStr(std::string_view name) {
  // An absent name and an empty value both give "", so MustInStr treats them alike.
  MustParseInput();
  auto it = inMap.find(std::string(name));
  return it == inMap.end() ? std::string() : it->second;
}

std::string Request::MustInStr(std::string_view name) {
  std::string v = InStr(name);
  if (v.empty()) raise("Need " + std::string(name) + " parameter");
  return v;
}

void Request::MustParseInput() {
  // "struct" marks input as already parsed, so later calls return without parsing again.
  if (inMapStorage == "struct") return;
  // The page script sends this odd form type; the form parser needs it plain.
  auto ct = header.find("Content-Type");
  if (ct != header.end() && !ct->second.empty() &&
      ct->second.front() == "application/x-www-form-urlencoded; text/html; charset=utf-8") {
    ct->second.front() = "application/x-www-form-urlencoded; charset=utf-8";
  }
  const std::string contentType = HeaderGet(header, "Content-Type");
  std::string err;
  Values bodyValues;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    // A missing Content-Type counts as octet-stream, which is not parsed as a form; a malformed
    // one raises.
    auto mt = ParseMediaType(contentType.empty() ? "application/octet-stream" : contentType);
    if (!mt) raise(mt.error().Message());
    if (mt->type == "application/x-www-form-urlencoded") bodyValues = ParseQuery(body, &err);
  }
  // Only the first error is kept: the query gets a null error pointer once the body has already
  // failed.
  Values queryValues = ParseQuery(urlObj.RawQuery, err.empty() ? &err : nullptr);
  if (!err.empty()) raise(err);
  inMap.clear();
  inFile.clear();
  for (auto& [k, v] : bodyValues) inMap.emplace(k, v);
  // emplace never overwrites, so for a repeated name the body's first value wins over the query's.
  for (auto& [k, v] : queryValues) inMap.emplace(k, v);

  // Multipart bodies are parsed for any method that has a Content-Type, unlike the form body
  // above.
  if (ct != header.end()) {
    auto mt = ParseMediaType(contentType);
    if (!mt) raise("[mustParseFormFromGoRequest] " + contentType + " " + mt.error().Message());
    if (mt->type == "multipart/form-data") {
      auto b = mt->params.find("boundary");
      if (b == mt->params.end() || b->second.empty())
        raise("no multipart boundary param in Content-Type");
      // A body over 33554432 bytes raises before any splitting.
      if (body.size() > kMaxMultipartMemory) raise("multipart: message too large");
      std::map<std::string, std::string> fields;
      for (Part& p : splitMultipart(body, b->second)) {
        auto disp = ParseMediaType(HeaderGet(p.header, "Content-Disposition"));
        if (!disp || disp->type != "form-data") continue;
        std::string name = disp->params["name"];
        if (name.empty()) continue;
        auto fn = disp->params.find("filename");
        // A part with a non-empty filename becomes an upload under its field name; fields.emplace
        // and inFile.emplace keep only the first part of a repeated name.
        if (fn != disp->params.end() && !fn->second.empty()) {
          inFile.emplace(name,
                         UploadedFile{baseName(fn->second), p.header, std::string(p.content)});
        } else {
          fields.emplace(name, std::string(p.content));
        }
      }
      // Assignment here, unlike emplace above, lets multipart fields replace same-named query
      // values.
      for (auto& [k, v] : fields) inMap[k] = v;
    }
  }
  inMapStorage = "struct";
}

// ---- Response ----

void Response::WriteString(std::string_view s) {
  // Once the body was set whole, appending raises; SetBody after appends instead discards them.
  if (storageType == "byteList") {
    raise("[Response.WriteString] storageType mix with others old:" + storageType + " new:buffer");
  }
  storageType = "buffer";
  bodyBuffer.append(s);
}

void Response::Write(std::string_view bytes) {
  if (storageType == "byteList") {
    raise("[Response.Write] storageType mix with others old:" + storageType + " new:buffer");
  }
  storageType = "buffer";
  bodyBuffer.append(bytes);
}

void Response::SetBody(std::string bytes) {
  bodyBuffer.clear();
  body = std::move(bytes);
  storageType = "byteList";
}

const std::string& Response::Body() const {
  // Both "" and "byteList" read from body.
  return storageType == "buffer" ? bodyBuffer : body;
}

void Response::SetPublicCacheWithMaxAge(int seconds) {
  HeaderSet(header, "Cache-Control", "public, max-age=" + std::to_string(seconds));
}

// ---- Context ----

void Context::WriteJson(const nlohmann::ordered_json& v) {
  std::string out;
  // The encoded JSON goes through Write, so it appends to earlier output and raises after SetBody.
  zulXss::AppendJson(out, v);
  response.Write(out);
}

void Context::Redirect(std::string_view url) {
  response.code = 302;
  HeaderSet(response.header, "Location", std::string(url));
  response.SetBody("<a href=\"" + zulXss::H(url) + "\">redirect</a>");
}

void Context::NotFound(std::string_view text) {
  response.code = 404;
  response.SetBody(std::string(text));
}

void Context::Error(const zulErr::Error& err) {
  // SetBody replaces anything the handler already appended, so no partial output is sent with the
  // error.
  response.code = 500;
  HeaderSet(response.header, "Content-Type", "text/plain; charset=utf-8");
  HeaderSet(response.header, "X-Content-Type-Options", "nosniff");
  response.SetBody(err.Message());
}

void Context::TryCompressToResponse() {
  // A body that is already encoded is left alone.
  if (response.header.contains("Content-Encoding")) return;
  bool takesGzip = false;
  if (auto it = request.header.find("Accept-Encoding"); it != request.header.end()) {
    // Any Accept-Encoding value containing "gzip" enables compression.
    for (const auto& v : it->second) takesGzip = takesGzip || v.find("gzip") != std::string::npos;
  }
  if (!takesGzip) return;
  const std::string& plain = response.Body();
  // The type is sniffed from the plain body here, because after compression the writer would sniff
  // gzip bytes instead.
  if (!response.header.contains("Content-Type")) {
    HeaderSet(response.header, "Content-Type", DetectContentType(plain));
  }
  std::string packed = GzipRemembered(plain);
  // Compression is kept only when it makes the body strictly shorter; otherwise the headers stay
  // untouched.
  if (packed.size() >= plain.size()) return;
  HeaderSet(response.header, "Content-Encoding", "gzip");
  HeaderSet(response.header, "Content-Length", std::to_string(packed.size()));
  response.SetBody(std::move(packed));
}

void Context::WriteToResponseWriter(ResponseWriter& w) {
  TryCompressToResponse();
  Header& out = w.HeaderMap();
  for (const auto& [name, values] : response.header) {
    // HeaderAdd appends, so values already on the writer's map are kept beside the response's.
    for (const auto& v : values) HeaderAdd(out, name, v);
  }
  const std::string& b = response.Body();
  // The library's writer types an untyped body by sniffing it.
  if (!out.contains("Content-Type") && !b.empty())
    HeaderSet(out, "Content-Type", DetectContentType(b));
  // Content-Length is always set from the final body, overriding any earlier value.
  HeaderSet(out, "Content-Length", std::to_string(b.size()));
  w.WriteHeader(response.code);
  if (!b.empty()) w.Write(b);
}

}  // namespace zulHttp
