/*
 * Holds the out-of-line parts of the JSON codec declared in zulRpcJson.h, so only this file
 * includes the full nlohmann header. Time converts to and from RFC 3339 text through zulTime. The
 * put* writers append scalars for AppendJson. parse builds a shared tree that ReadJson walks with
 * kindOf, member, intOf and the other accessors. typeError forms the "json: cannot unmarshal … of
 * type …" messages that ReadJson returns for a member of the wrong kind.
 */
#include "zul/zulRpc/zulRpcJson.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "zul/zulJson/zulJson.h"
#include "zul/zulTime/zulTime.h"

namespace zulRpc {

zulErr::Result<std::string> Time::Format() const {
  auto text = zulTime::FormatRfc3339({UnixSec, Nsec, OffsetSec}, zulTime::Fraction::kTrimmed);
  // Only a year outside 0..9999 makes formatting fail; the message gets this prefix.
  if (!text) return zulErr::Fail("Time.MarshalJSON: " + text.error().Message());
  return text;
}

zulErr::Result<Time> Time::Parse(std::string_view text) {
  auto s = zulTime::ParseRfc3339(text);
  if (!s) return zulErr::Fail(s.error());
  return Time{s->UnixSec, s->Nsec, s->OffsetSec};
}

namespace detail {

void putString(std::string& out, std::string_view s) {
  zulJson::AppendQuoted(out, s);
}

void putInt(std::string& out, int64_t v) {
  out += std::to_string(v);
}

// Infinity and NaN have no JSON form; the error quotes to_chars text such as "inf".
zulErr::Status putDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return zulErr::Fail("json: unsupported value: " + std::string(buf, r.ptr));
  }
  // Plain decimal for ordinary magnitudes, exponent form for very large and very
  // small ones; always the shortest text that reads back as the same value.
  const double a = std::fabs(v);
  char buf[64];
  // Examples: 12.5 is written "12.5", and 1e-7 is written "1e-07". Zero is excluded from the
  // exponent branch so that it prints as "0".
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
  return {};
}

Kind kindOf(const Node& n) {
  switch (n.type()) {
    case Node::value_t::null:
    // A discarded value, which nlohmann leaves after a rejected parse, counts as null.
    case Node::value_t::discarded:
      return Kind::Null;
    case Node::value_t::boolean:
      return Kind::Bool;
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return Kind::Number;
    case Node::value_t::string:
      return Kind::String;
    case Node::value_t::array:
      return Kind::Array;
    default:
      // Any remaining type that is not an object, such as binary, reads as Null.
      return n.is_object() ? Kind::Object : Kind::Null;
  }
}

const char* kindName(const Node& n) {
  switch (kindOf(n)) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Reached only for a Kind outside its enumerators.
  return "value";
}

bool boolOf(const Node& n) {
  return n.get<bool>();
}

const std::string& stringOf(const Node& n) {
  return n.get_ref<const std::string&>();
}

// nlohmann stores a non-negative integer as number_unsigned, so only hi is checked there. Example:
// 2147483648 read as int32 exceeds hi and gives nullopt, which the caller reports as a type error.
std::optional<int64_t> intOf(const Node& n, int64_t lo, int64_t hi) {
  if (n.is_number_unsigned()) {
    auto u = n.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (n.is_number_integer()) {
    auto v = n.get<int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  // Even 2.0 is stored as number_float and is rejected.
  return std::nullopt;  // a fraction or exponent is no integer
}

double doubleOf(const Node& n) {
  return n.get<double>();
}

size_t arraySize(const Node& n) {
  return n.size();
}

const Node& arrayAt(const Node& n, size_t i) {
  return n[i];
}

// Called only on objects, since ReadJson checks Kind::Object first. nlohmann's default object is a
// std::map, so the case-insensitive scan meets keys in sorted order.
const Node* member(const Node& n, std::string_view name) {
  auto exact = n.find(name);
  if (exact != n.end()) return &*exact;
  // Only ASCII letters are folded; other bytes, including UTF-8, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (auto it = n.begin(); it != n.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    if (same) return &*it;
  }
  return nullptr;
}

struct Parsed {
  Node root;
};

// Any parse error, including an empty text, comes back prefixed "json: ". The tree is shared-owned
// so that Unmarshal can hold it while ReadJson walks it.
zulErr::Result<std::shared_ptr<Parsed>> parse(std::string_view text) {
  auto p = std::make_shared<Parsed>();
  try {
    p->root = Node::parse(text);
  } catch (const Node::exception& e) {
    return zulErr::Fail(std::string("json: ") + e.what());
  }
  return p;
}

const Node& root(const Parsed& p) {
  return p.root;
}

// An empty where, meaning the top-level value, reads "into value".
zulErr::Error typeError(const Node& n, std::string_view where, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(n);
  if (!where.empty()) {
    msg += " into field ";
    msg += where;
  } else {
    msg += " into value";
  }
  msg += " of type ";
  msg += type;
  return zulErr::Error(std::move(msg));
}

}  // namespace detail

}  // namespace zulRpc
