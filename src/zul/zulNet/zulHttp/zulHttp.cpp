#include "zul/zulNet/zulHttp/zulHttp.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulCompress/zulCompress.h"
#include "zul/zulXss/zulXss.h"

namespace zulHttp {

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text in double quotes with unprintable bytes as \xNN, for error messages.
std::string quoteForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      zulBinary::AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Percent-decoding; "+" is a space only in query components.
bool unescape(std::string_view s, bool plusIsSpace, std::string& out, std::string* err) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        if (err) *err = "invalid URL escape " + quoteForError(s.substr(i, 3));
        return false;
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// token or quoted-string; false when neither.
bool consumeValue(std::string_view& v, std::string& out) {
  out.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    std::string_view tok = consumeToken(v);
    out = tok;
    return !tok.empty();
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a special character; before any other it is kept
    // (browsers send Windows paths that way).
    if (c == '\\' && i + 1 < v.size() &&
        std::string_view("()<>@,;:\\\"/[]?=").find(v[i + 1]) != std::string_view::npos) {
      out += v[++i];
    } else if (c == '\r' || c == '\n') {
      return false;
    } else {
      out += c;
    }
  }
  return false;
}

[[noreturn]] void raise(std::string text) {
  zulErr::Panic(zulErr::Error(std::move(text)));
}

// The body of a multipart/form-data request, split into its parts.
struct Part {
  Header header;
  std::string_view content;
};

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

std::vector<Part> splitMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  std::vector<Part> parts;
  // Skip the preamble up to the first boundary line.
  std::string_view rest = body;
  if (!rest.starts_with(dash)) {
    size_t at = rest.find(delim);
    if (at == std::string_view::npos) raise("multipart: NextPart: EOF");
    rest.remove_prefix(at + 2);
  }
  for (;;) {
    rest.remove_prefix(dash.size());
    if (rest.starts_with("--")) return parts;  // closing boundary
    bool ok = false;
    std::string_view tail = nextLine(rest, ok);
    if (!ok) raise("multipart: NextPart: EOF");
    if (!trimSpace(tail).empty()) {
      raise("multipart: NextPart: expecting a new Part; got line " +
            quoteForError(dash + std::string(tail)));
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
      HeaderAdd(p.header, trimSpace(line.substr(0, colon)),
                std::string(trimSpace(line.substr(colon + 1))));
    }
    size_t end = rest.find(delim);
    if (end == std::string_view::npos) raise("multipart: NextPart: EOF");
    p.content = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    parts.push_back(std::move(p));
  }
}

std::string baseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  auto it = h.find(name);
  if (it == h.end()) it = h.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.assign(1, std::move(value));
}

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  auto it = h.find(name);
  if (it == h.end()) it = h.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

zulErr::Result<Url> ParseRequestTarget(std::string_view target) {
  Url u;
  std::string_view rest = target;
  size_t q = rest.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  u.RawQuery = query;
  size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos && rest.find('/') > schemeEnd) {
    u.Scheme = toLower(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
    size_t slash = rest.find('/');
    u.Host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (rest == "*") {
    u.Path = "*";
    return u;
  } else if (!rest.starts_with('/')) {
    return zulErr::Fail("invalid URI for request");
  }
  std::string err;
  if (!unescape(rest, false, u.Path, &err)) return zulErr::Fail(err);
  if (u.Path.empty()) u.Path = "/";
  return u;
}

Values ParseQuery(std::string_view query, std::string* firstError) {
  Values out;
  auto note = [&](std::string e) {
    if (firstError && firstError->empty()) *firstError = std::move(e);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value, err;
    if (!unescape(pair.substr(0, eq), true, key, &err)) {
      note(err);
      continue;
    }
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, value, &err)) {
      note(err);
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

zulErr::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string_view base = trimSpace(text.substr(0, semi));
  if (base.empty()) return zulErr::Fail("mime: no media type");
  {
    std::string_view v = base;
    std::string_view first = consumeToken(v);
    if (first.empty()) return zulErr::Fail("mime: expected token after slash");
    if (!v.empty()) {
      if (v.front() != '/') return zulErr::Fail("mime: expected slash after first token");
      v.remove_prefix(1);
      if (consumeToken(v).empty()) return zulErr::Fail("mime: expected token after slash");
      if (!v.empty()) return zulErr::Fail("mime: unexpected content after media subtype");
    }
  }
  mt.type = toLower(base);
  std::string_view v = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (!trimSpace(v).empty()) {
    v = trimSpace(v);
    if (v.front() != ';') return zulErr::Fail("mime: invalid media parameter");
    v.remove_prefix(1);
    v = trimSpace(v);
    if (v.empty()) break;  // a trailing semicolon is ignored
    std::string_view key = consumeToken(v);
    v = trimSpace(v);
    if (key.empty() || v.empty() || v.front() != '=')
      return zulErr::Fail("mime: invalid media parameter");
    v.remove_prefix(1);
    v = trimSpace(v);
    std::string value;
    if (!consumeValue(v, value)) return zulErr::Fail("mime: invalid media parameter");
    auto [it, fresh] = mt.params.emplace(toLower(key), std::move(value));
    if (!fresh) return zulErr::Fail("mime: duplicate parameter name");
  }
  return mt;
}

std::string Gzip(std::string_view data) {
  const auto packed = zulCompress::GzipMustCompress(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(packed.begin(), packed.end());
}

namespace {

// Recently compressed bodies, most recent first. Bounded in count and bytes.
class GzipMemory {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kMinBody = 512;

  std::shared_ptr<const std::string> Find(std::size_t hash, std::string_view plain) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.hash == hash && *e.plain == plain) {
        auto packed = e.packed;
        if (i > 0)
          std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                      entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return packed;
      }
    }
    return nullptr;
  }

  void Keep(std::size_t hash, std::string_view plain, std::shared_ptr<const std::string> packed) {
    if (plain.size() > kMaxBytes / 4) return;
    std::lock_guard lock(mu_);
    entries_.insert(entries_.begin(),
                    Entry{hash, std::make_shared<const std::string>(plain), std::move(packed)});
    bytes_ += plain.size();
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= entries_.back().plain->size();
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::size_t hash;
    std::shared_ptr<const std::string> plain;
    std::shared_ptr<const std::string> packed;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};

GzipMemory& gzipMemory() {
  static GzipMemory m;
  return m;
}

}  // namespace

std::string GzipRemembered(std::string_view data) {
  if (data.size() < GzipMemory::kMinBody) return Gzip(data);
  std::size_t hash = std::hash<std::string_view>{}(data);
  if (auto packed = gzipMemory().Find(hash, data)) return *packed;
  auto packed = std::make_shared<const std::string>(Gzip(data));
  gzipMemory().Keep(hash, data, packed);
  return *packed;
}

// ---- Request ----

std::string Request::InStr(std::string_view name) {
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
    auto mt = ParseMediaType(contentType.empty() ? "application/octet-stream" : contentType);
    if (!mt) raise(mt.error().Message());
    if (mt->type == "application/x-www-form-urlencoded") bodyValues = ParseQuery(body, &err);
  }
  Values queryValues = ParseQuery(urlObj.RawQuery, err.empty() ? &err : nullptr);
  if (!err.empty()) raise(err);
  inMap.clear();
  inFile.clear();
  for (auto& [k, v] : bodyValues) inMap.emplace(k, v);
  for (auto& [k, v] : queryValues) inMap.emplace(k, v);

  if (ct != header.end()) {
    auto mt = ParseMediaType(contentType);
    if (!mt) raise("[mustParseFormFromGoRequest] " + contentType + " " + mt.error().Message());
    if (mt->type == "multipart/form-data") {
      auto b = mt->params.find("boundary");
      if (b == mt->params.end() || b->second.empty())
        raise("no multipart boundary param in Content-Type");
      if (body.size() > kMaxMultipartMemory) raise("multipart: message too large");
      std::map<std::string, std::string> fields;
      for (Part& p : splitMultipart(body, b->second)) {
        auto disp = ParseMediaType(HeaderGet(p.header, "Content-Disposition"));
        if (!disp || disp->type != "form-data") continue;
        std::string name = disp->params["name"];
        if (name.empty()) continue;
        auto fn = disp->params.find("filename");
        if (fn != disp->params.end() && !fn->second.empty()) {
          inFile.emplace(name,
                         UploadedFile{baseName(fn->second), p.header, std::string(p.content)});
        } else {
          fields.emplace(name, std::string(p.content));
        }
      }
      for (auto& [k, v] : fields) inMap[k] = v;
    }
  }
  inMapStorage = "struct";
}

// ---- Response ----

void Response::WriteString(std::string_view s) {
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
  return storageType == "buffer" ? bodyBuffer : body;
}

void Response::SetPublicCacheWithMaxAge(int seconds) {
  HeaderSet(header, "Cache-Control", "public, max-age=" + std::to_string(seconds));
}

// ---- Context ----

void Context::WriteJson(const nlohmann::ordered_json& v) {
  std::string out;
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
  response.code = 500;
  HeaderSet(response.header, "Content-Type", "text/plain; charset=utf-8");
  HeaderSet(response.header, "X-Content-Type-Options", "nosniff");
  response.SetBody(err.Message());
}

void Context::TryCompressToResponse() {
  if (response.header.contains("Content-Encoding")) return;
  bool takesGzip = false;
  if (auto it = request.header.find("Accept-Encoding"); it != request.header.end()) {
    for (const auto& v : it->second) takesGzip = takesGzip || v.find("gzip") != std::string::npos;
  }
  if (!takesGzip) return;
  const std::string& plain = response.Body();
  if (!response.header.contains("Content-Type")) {
    HeaderSet(response.header, "Content-Type", DetectContentType(plain));
  }
  std::string packed = GzipRemembered(plain);
  if (packed.size() >= plain.size()) return;
  HeaderSet(response.header, "Content-Encoding", "gzip");
  HeaderSet(response.header, "Content-Length", std::to_string(packed.size()));
  response.SetBody(std::move(packed));
}

void Context::WriteToResponseWriter(ResponseWriter& w) {
  TryCompressToResponse();
  Header& out = w.HeaderMap();
  for (const auto& [name, values] : response.header) {
    for (const auto& v : values) HeaderAdd(out, name, v);
  }
  const std::string& b = response.Body();
  // The library's writer types an untyped body by sniffing it.
  if (!out.contains("Content-Type") && !b.empty())
    HeaderSet(out, "Content-Type", DetectContentType(b));
  HeaderSet(out, "Content-Length", std::to_string(b.size()));
  w.WriteHeader(response.code);
  if (!b.empty()) w.Write(b);
}

}  // namespace zulHttp
