// Little byte-format helpers for the wire formats: short strings (one length
// byte, then at most 255 bytes), a bounds-checked reader over a byte view,
// fixed-width integers, lower-case hex and standard base64.
//
// The reader never reads past its view: running out of bytes gives the errors
// "EOF" (nothing left at the start of a field) or "unexpected EOF" (part of a
// field present), the texts callers of the wire decoders already know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulBinary {

inline constexpr size_t kMaxString255 = 255;

// The error of a text that a short string cannot hold; names the length.
zulErr::Error String255TooLong(size_t len);

// Appends the length byte and the bytes of s. A text over 255 bytes appends
// nothing and returns String255TooLong.
zulErr::Status WriteString255(std::vector<uint8_t>& out, std::string_view s);
// As WriteString255, raising the error instead of returning it.
void MustWriteString255(std::vector<uint8_t>& out, std::string_view s);

void AppendUint32LE(std::vector<uint8_t>& out, uint32_t v);

// Four bytes little-endian at p (the caller has checked the room).
inline void PutUint32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t Uint32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Four bytes big-endian (network order) at p (the caller has checked the room).
inline void PutUint32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t Uint32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Lower-case hex. The inline parts need no link to this package, so the
// packages below it (the JSON writer) can use them too.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// Two digits of b appended to out.
inline void AppendHexByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}
// Two digits per byte, no separators.
inline std::string HexLower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHexByte(out, b);
  return out;
}

// The value of one hex digit, either case; -1 for any other character.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line
// breaks).
std::string Base64Encode(std::span<const uint8_t> bytes);
// Strict decoding: padding required, nothing outside the alphabet; CR and LF
// are skipped (files edited by hand). Error: "illegal base64 data at input
// byte N".
zulErr::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t Remaining() const { return in_.size() - pos_; }
  size_t Offset() const { return pos_; }

  zulErr::Result<uint8_t> ReadByte();
  // A view of the next n bytes (no copy).
  zulErr::Result<std::span<const uint8_t>> ReadBytes(size_t n);
  zulErr::Result<uint32_t> ReadUint32LE();
  // The rest of the input, possibly empty.
  std::span<const uint8_t> ReadRest();

 private:
  zulErr::Error shortError() const;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// A short string read from r (a new text).
zulErr::Result<std::string> ReadString255(Reader& r);

}  // namespace zulBinary
