// JSON form of the call records: one declarative field table per record, read
// and written the way the services' own programs read and write them.
//
//   struct Req { Ctx Ctx; std::string Key; };
//   constexpr auto RpcFields(const Req*) {
//     return zulRpc::Record<Req>("Req", zulRpc::F("Ctx", &Req::Ctx), zulRpc::F("Key", &Req::Key));
//   }
//
// Writing: members in table order, texts HTML-safe quoted, an absent reference
// or list as null, times as RFC 3339 (the zero time as "0001-01-01T00:00:00Z").
// Reading: members matched by name (exactly, else ignoring case), unknown members
// ignored, absent or null members leave the field as it was (null empties a
// reference or list), a member of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulRpc {

// A point in time with the zone offset it was written in. The zero value is the
// first instant of year 1 in UTC, "never set".
struct Time {
  static constexpr int64_t kYear1Unix = -62135596800;
  int64_t UnixSec = kYear1Unix;
  int32_t Nsec = 0;
  int32_t OffsetSec = 0;

  bool IsZero() const { return UnixSec == kYear1Unix && Nsec == 0; }
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSec = 0) {
    return Time{sec, nsec, offsetSec};
  }
  // RFC 3339 with the non-zero fraction digits; "Z" for offset 0. Fails for a
  // year outside 0..9999, which has no such text.
  zulErr::Result<std::string> Format() const;
  static zulErr::Result<Time> Parse(std::string_view text);
  // Same instant (offset ignored).
  bool operator==(const Time& o) const { return UnixSec == o.UnixSec && Nsec == o.Nsec; }
};

template <class T>
using Ref = std::optional<T>;  // a reference: an object or null
template <class T>
using List = std::optional<std::vector<T>>;  // a list: an array or null

template <class C, class M>
struct Field {
  std::string_view Name;
  M C::*Member;
};
template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member) {
  return {name, member};
}

template <class C, class... Fs>
struct RecordDef {
  std::string_view Name;
  std::tuple<Fs...> Fields;
};
template <class C, class... Fs>
constexpr RecordDef<C, Fs...> Record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

// The field table of a record whose JSON member names are its member names:
//   ZUL_RPC_FIELDS(Req, Ctx, Key)
// defines RpcFields for Req with the members "Ctx" and "Key" in that order. Put it
// in the record's namespace (found by argument-dependent lookup).
#define ZUL_RPC_FIELDS(Type, ...)                                               \
  [[maybe_unused]] constexpr auto RpcFields(const Type*) {                      \
    return ::zulRpc::Record<Type>(#Type, ZUL_RPC_FOR_EACH_(Type, __VA_ARGS__)); \
  }

#define ZUL_RPC_PARENS_ ()
#define ZUL_RPC_EXPAND_(...) ZUL_RPC_EXPAND4_(ZUL_RPC_EXPAND4_(ZUL_RPC_EXPAND4_(__VA_ARGS__)))
#define ZUL_RPC_EXPAND4_(...) ZUL_RPC_EXPAND3_(ZUL_RPC_EXPAND3_(ZUL_RPC_EXPAND3_(__VA_ARGS__)))
#define ZUL_RPC_EXPAND3_(...) ZUL_RPC_EXPAND2_(ZUL_RPC_EXPAND2_(ZUL_RPC_EXPAND2_(__VA_ARGS__)))
#define ZUL_RPC_EXPAND2_(...) ZUL_RPC_EXPAND1_(ZUL_RPC_EXPAND1_(ZUL_RPC_EXPAND1_(__VA_ARGS__)))
#define ZUL_RPC_EXPAND1_(...) __VA_ARGS__
#define ZUL_RPC_FOR_EACH_(Type, ...) \
  __VA_OPT__(ZUL_RPC_EXPAND_(ZUL_RPC_FOR_EACH_HELPER_(Type, __VA_ARGS__)))
#define ZUL_RPC_FOR_EACH_HELPER_(Type, first, ...) \
  ::zulRpc::F(#first, &Type::first)                \
      __VA_OPT__(, ZUL_RPC_FOR_EACH_AGAIN_ ZUL_RPC_PARENS_(Type, __VA_ARGS__))
#define ZUL_RPC_FOR_EACH_AGAIN_() ZUL_RPC_FOR_EACH_HELPER_

template <class T>
concept IsRecord = requires {
  RpcFields(static_cast<const T*>(nullptr));
};

namespace detail {

// Writers of the scalar kinds (zulRpcJson.cpp).
void putString(std::string& out, std::string_view s);
void putInt(std::string& out, int64_t v);
zulErr::Status putDouble(std::string& out, double v);

// A parsed JSON value; the parser's header stays in one file.
using Node = nlohmann::json;
enum class Kind { Null, Bool, Number, String, Array, Object };
Kind kindOf(const Node& n);
const char* kindName(const Node& n);
bool boolOf(const Node& n);
const std::string& stringOf(const Node& n);
// Integer value if the number is an integer within [lo, hi].
std::optional<int64_t> intOf(const Node& n, int64_t lo, int64_t hi);
double doubleOf(const Node& n);
size_t arraySize(const Node& n);
const Node& arrayAt(const Node& n, size_t i);
// Member by exact name, else the first one whose name matches ignoring ASCII case.
const Node* member(const Node& n, std::string_view name);

struct Parsed;  // owns a parse tree
zulErr::Result<std::shared_ptr<Parsed>> parse(std::string_view text);
const Node& root(const Parsed& p);

zulErr::Error typeError(const Node& n, std::string_view where, std::string_view type);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace detail

template <class T>
zulErr::Status AppendJson(std::string& out, const T& v);

template <class T>
zulErr::Status AppendJson(std::string& out, const T& v) {
  using detail::putInt;
  if constexpr (std::is_same_v<T, std::string>) {
    detail::putString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    putInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::putDouble(out, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    auto text = v.Format();
    if (!text) return std::unexpected(text.error());
    out += '"';
    out += *text;
    out += '"';
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return AppendJson(out, *v);
  } else if constexpr (detail::is_vector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (auto s = AppendJson(out, v[i]); !s) return s;
    }
    out += ']';
  } else {
    static_assert(IsRecord<T>, "no JSON form for this type");
    const auto def = RpcFields(static_cast<const T*>(nullptr));
    out += '{';
    zulErr::Status status;
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!status) return;
                if (!first) out += ',';
                first = false;
                detail::putString(out, f.Name);
                out += ':';
                status = AppendJson(out, v.*(f.Member));
              }(),
              ...);
        },
        def.Fields);
    if (!status) return status;
    out += '}';
  }
  return {};
}

// JSON text of a record, or the encoder's error (a float without a JSON form).
template <class T>
zulErr::Result<std::string> Marshal(const T& v) {
  std::string out;
  if (auto s = AppendJson(out, v); !s) return std::unexpected(s.error());
  return out;
}

template <class T>
zulErr::Status ReadJson(const detail::Node& n, std::string_view where, T& v);

template <class T>
zulErr::Status ReadJson(const detail::Node& n, std::string_view where, T& v) {
  using detail::Kind;
  const Kind k = detail::kindOf(n);
  if constexpr (detail::is_optional<T>::value) {
    if (k == Kind::Null) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return ReadJson(n, where, *v);
  } else {
    if (k == Kind::Null) return {};  // null leaves a value as it was
    if constexpr (std::is_same_v<T, std::string>) {
      if (k != Kind::String) return std::unexpected(detail::typeError(n, where, "string"));
      v = detail::stringOf(n);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (k != Kind::Bool) return std::unexpected(detail::typeError(n, where, "bool"));
      v = detail::boolOf(n);
    } else if constexpr (std::is_integral_v<T>) {
      std::optional<int64_t> x;
      if (k == Kind::Number) {
        x = detail::intOf(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      }
      if (!x) {
        return std::unexpected(detail::typeError(n, where, sizeof(T) == 8 ? "int64" : "int32"));
      }
      v = static_cast<T>(*x);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (k != Kind::Number) return std::unexpected(detail::typeError(n, where, "float64"));
      v = static_cast<T>(detail::doubleOf(n));
    } else if constexpr (std::is_same_v<T, Time>) {
      if (k != Kind::String) return std::unexpected(detail::typeError(n, where, "time.Time"));
      auto t = Time::Parse(detail::stringOf(n));
      if (!t) return std::unexpected(t.error());
      v = *t;
    } else if constexpr (detail::is_vector<T>::value) {
      if (k != Kind::Array) return std::unexpected(detail::typeError(n, where, "slice"));
      T list(detail::arraySize(n));
      for (size_t i = 0; i < list.size(); ++i) {
        if (auto s = ReadJson(detail::arrayAt(n, i), where, list[i]); !s) return s;
      }
      v = std::move(list);
    } else {
      static_assert(IsRecord<T>, "no JSON form for this type");
      const auto def = RpcFields(static_cast<const T*>(nullptr));
      if (k != Kind::Object) return std::unexpected(detail::typeError(n, where, def.Name));
      zulErr::Status status;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!status) return;
                  const detail::Node* m = detail::member(n, f.Name);
                  if (!m) return;
                  std::string path(where.empty() ? def.Name : where);
                  path += '.';
                  path += f.Name;
                  status = ReadJson(*m, path, v.*(f.Member));
                }(),
                ...);
          },
          def.Fields);
      return status;
    }
  }
  return {};
}

// Reads a JSON text into `v`. The literal null leaves `v` as it was.
template <class T>
zulErr::Status Unmarshal(std::string_view text, T& v) {
  auto parsed = detail::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return ReadJson(detail::root(**parsed), "", v);
}

}  // namespace zulRpc
