// Header maps, request targets, queries and media types.
#include <cctype>
#include <string>
#include <string_view>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulNet/zulHttp/httpText.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace zulHttp {

namespace {

// Goes through unsigned char because std::tolower on a negative char is undefined.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Percent-decoding; "+" is a space only in query components.
bool unescape(std::string_view s, bool plusIsSpace, std::string& out, std::string* err) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // "%41" decodes to 'A'. Both hex digits must exist and be valid: "%4" at the end fails because
    // i + 2 reaches the size, and the error quotes up to three bytes from the '%'.
    if (c == '%') {
      if (i + 2 >= s.size() || zulBinary::HexDigitValue(s[i + 1]) < 0 ||
          zulBinary::HexDigitValue(s[i + 2]) < 0) {
        if (err) *err = "invalid URL escape " + QuoteForError(s.substr(i, 3));
        return false;
      }
      out += static_cast<char>(zulBinary::HexDigitValue(s[i + 1]) * 16 +
                               zulBinary::HexDigitValue(s[i + 2]));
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
  // Controls, space, DEL and bytes from 0x80 up are never token characters; the separators listed
  // below are excluded too.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Takes the longest run of token characters from the front of v and advances v past it. The result
// is empty when v does not start with one.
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
  // Starts after the opening quote. Reaching the end without a closing quote fails, as does a bare
  // CR or LF inside the quotes.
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

}  // namespace

// Compares letter by letter after lower-casing, and the shorter text sorts first on a tie, so
// "Content-Type" and "content-type" are the same key.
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
  // Gives the first value of a name, or an empty string when the name is absent or holds no
  // values.
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  auto it = h.find(name);
  if (it == h.end()) it = h.emplace(std::string(name), std::vector<std::string>{}).first;
  // Replaces every value already stored under the name with the single new one. HeaderAdd appends
  // instead.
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
  // Absolute form only when "://" comes before any '/'; a missing slash (npos) also passes the
  // test. The host runs to the next '/', and a target with no path gets "/".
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
  // The path is percent-decoded with '+' kept literal, since plusIsSpace is false.
  if (!unescape(rest, false, u.Path, &err)) return zulErr::Fail(err);
  if (u.Path.empty()) u.Path = "/";
  return u;
}

Values ParseQuery(std::string_view query, std::string* firstError) {
  Values out;
  // Only the first error is recorded. The bad pair is skipped and parsing goes on, so a partly bad
  // query still yields its good pairs.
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
    // "a=1&&b" gives ("a", "1") and ("b", ""): the empty pair is skipped, and a key with no '='
    // gets an empty value.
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
    // Unreserved bytes stay as they are, a space becomes '+', and anything else becomes %XX in
    // upper-case hex: "a b/" gives "a+b%2F".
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
  // The type ends at the first ';' and must be one token or token/token with nothing after it.
  std::string_view base = TrimSpace(text.substr(0, semi));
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
  // The whole type is lower-cased, so "Text/HTML" becomes "text/html".
  mt.type = toLower(base);
  std::string_view v = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  // Each parameter is "; key=value" with optional white space around each part, and the value is a
  // token or a quoted string. Example: "; Charset=\"utf-8\"" stores charset = utf-8.
  while (!TrimSpace(v).empty()) {
    v = TrimSpace(v);
    if (v.front() != ';') return zulErr::Fail("mime: invalid media parameter");
    v.remove_prefix(1);
    v = TrimSpace(v);
    if (v.empty()) break;  // a trailing semicolon is ignored
    std::string_view key = consumeToken(v);
    v = TrimSpace(v);
    if (key.empty() || v.empty() || v.front() != '=')
      return zulErr::Fail("mime: invalid media parameter");
    v.remove_prefix(1);
    v = TrimSpace(v);
    std::string value;
    if (!consumeValue(v, value)) return zulErr::Fail("mime: invalid media parameter");
    // Keys are lower-cased before insertion, so "A=1; a=2" is a duplicate and fails.
    auto [it, fresh] = mt.params.emplace(toLower(key), std::move(value));
    if (!fresh) return zulErr::Fail("mime: duplicate parameter name");
  }
  return mt;
}
}  // namespace zulHttp
