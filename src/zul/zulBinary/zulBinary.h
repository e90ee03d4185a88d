// Little byte-format helpers for the wire formats: short strings (one length
// byte, then at most 255 bytes) and a bounds-checked reader over a byte view.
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
