/*
 * Implements the short-string writer and the bounds-checked Reader. WriteString255 checks the
 * length before it appends anything. Every Reader read first compares Remaining with the bytes it
 * needs, so a short input returns an error and leaves the position where it was.
 */
#include "zul/zulBinary/zulBinary.h"

namespace zulBinary {

zulErr::Error String255TooLong(size_t len) {
  return zulErr::Error("[zulBinary.WriteString255] len(s)[" + std::to_string(len) + "]>255");
}

zulErr::Status WriteString255(std::vector<uint8_t>& out, std::string_view s) {
  if (s.size() > kMaxString255) return zulErr::Fail(String255TooLong(s.size()));
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

void MustWriteString255(std::vector<uint8_t>& out, std::string_view s) {
  zulErr::PanicIfError(WriteString255(out, s));
}

void AppendUint32LE(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  out.insert(out.end(), b, b + 4);
}

zulErr::Error Reader::shortError() const {
  // Nothing left means the field had not started, so "EOF". Otherwise part of the field was
  // present, so "unexpected EOF".
  return zulErr::Error(Remaining() == 0 ? "EOF" : "unexpected EOF");
}

zulErr::Result<uint8_t> Reader::ReadByte() {
  if (Remaining() < 1) return zulErr::Fail(shortError());
  return in_[pos_++];
}

zulErr::Result<std::span<const uint8_t>> Reader::ReadBytes(size_t n) {
  if (Remaining() < n) return zulErr::Fail(shortError());
  auto v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

zulErr::Result<uint32_t> Reader::ReadUint32LE() {
  auto b = ReadBytes(4);
  if (!b) return zulErr::Fail(b.error());
  return Uint32LE(b->data());
}

std::span<const uint8_t> Reader::ReadRest() {
  auto v = in_.subspan(pos_);
  pos_ = in_.size();
  return v;
}

zulErr::Result<std::string> ReadString255(Reader& r) {
  auto n = r.ReadByte();
  if (!n) return zulErr::Fail(n.error());
  // Checked here because ReadBytes would say "EOF" when nothing follows the length byte. For
  // example, length 3 with no bytes left must still give "unexpected EOF", since the length byte
  // was read.
  if (r.Remaining() < *n) return zulErr::Fail("unexpected EOF");
  auto b = r.ReadBytes(*n);
  // b cannot be an error here, because the check above ensured the room.
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

}  // namespace zulBinary
