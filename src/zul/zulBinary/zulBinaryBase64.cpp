// Kept apart and free of raising: the build-time data tool compiles it alone.
#include <array>

#include "zul/zulBinary/zulBinary.h"

namespace zulBinary {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

zulErr::Result<std::vector<uint8_t>> Illegal(size_t at) {
  return zulErr::Fail("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = b.size() - i; rest) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

zulErr::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // characters of the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t lastPos = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    lastPos = i;
    if (c == '=') {
      // Padding only in the third or fourth place of a quantum.
      if (have < 2) return Illegal(i);
      ++padding;
      ++have;
      if (have == 3) continue;  // the fourth must be '=' too
    } else {
      if (padding) return Illegal(i);
      const int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v < 0) return Illegal(i);
      quantum = (quantum << 6) | static_cast<uint32_t>(v);
      ++have;
    }
    if (have < 4) continue;
    if (padding == 0) {
      out.push_back(static_cast<uint8_t>(quantum >> 16));
      out.push_back(static_cast<uint8_t>(quantum >> 8));
      out.push_back(static_cast<uint8_t>(quantum));
    } else {
      // 2 data characters (padding 2) or 3 (padding 1).
      quantum <<= 6 * padding;
      out.push_back(static_cast<uint8_t>(quantum >> 16));
      if (padding == 1) out.push_back(static_cast<uint8_t>(quantum >> 8));
      // Nothing but line breaks may follow the padding.
      for (size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '\r' && text[j] != '\n') return Illegal(j);
      return out;
    }
    quantum = 0;
    have = 0;
  }
  if (have != 0) return Illegal(padding ? lastPos : text.size());
  return out;
}

}  // namespace zulBinary
