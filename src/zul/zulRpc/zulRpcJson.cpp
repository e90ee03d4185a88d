#include "zul/zulRpc/zulRpcJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "zul/zulJson/zulJson.h"

namespace zulRpc {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

zulErr::Error timeParseError(std::string_view text) {
  return zulErr::Error("parsing time \"" + std::string(text) + "\" as RFC 3339: cannot parse");
}

}  // namespace

zulErr::Result<std::string> Time::Format() const {
  const int64_t local = UnixSec + OffsetSec;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  if (y < 0 || y > 9999) return zulErr::Fail("Time.MarshalJSON: year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), mo,
                        d, static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (Nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", Nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (OffsetSec == 0) {
    out += 'Z';
  } else {
    const int off = OffsetSec < 0 ? -OffsetSec : OffsetSec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", OffsetSec < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

zulErr::Result<Time> Time::Parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t at, size_t count, int64_t& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return std::unexpected(timeParseError(text));
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
      s > 59) {
    return std::unexpected(timeParseError(text));
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nsec += static_cast<int32_t>((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::unexpected(timeParseError(text));
  }
  int32_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int64_t oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(i + 4, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(timeParseError(text));
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (text[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::unexpected(timeParseError(text));
  }
  if (i != text.size()) return std::unexpected(timeParseError(text));
  const int64_t local =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s;
  return Time{local - offset, nsec, offset};
}

namespace detail {

void putString(std::string& out, std::string_view s) {
  zulJson::AppendQuoted(out, s);
}

void putInt(std::string& out, int64_t v) {
  out += std::to_string(v);
}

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
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
  return {};
}

Kind kindOf(const Node& n) {
  switch (n.type()) {
    case Node::value_t::null:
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
  return "value";
}

bool boolOf(const Node& n) {
  return n.get<bool>();
}

const std::string& stringOf(const Node& n) {
  return n.get_ref<const std::string&>();
}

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

const Node* member(const Node& n, std::string_view name) {
  auto exact = n.find(name);
  if (exact != n.end()) return &*exact;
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
