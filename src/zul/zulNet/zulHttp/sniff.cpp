// Content sniffing after the WHATWG MIME sniffing rules: markup signatures after
// leading white space, exact magic numbers, then text or binary.
#include <cctype>
#include <string_view>

#include "zul/zulNet/zulHttp/zulHttp.h"

namespace zulHttp {

namespace {

bool isWhite(unsigned char c) {
  // The white-space set the sniffing rules skip before markup; vertical tab is not in it.
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagEnd(unsigned char c) {
  return c == ' ' || c == '>';
}

// upperSig must already be upper case; only the bytes of s are folded.
bool startsNoCase(std::string_view s, std::string_view upperSig) {
  if (s.size() < upperSig.size()) return false;
  for (size_t i = 0; i < upperSig.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(upperSig[i]))
      return false;
  }
  return true;
}

struct Magic {
  std::string_view sig;
  std::string_view type;
};

// Each tag matches case-insensitively and only when a space or '>' follows it, so "<B>" matches
// but "<BR" does not match as "<B".
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

using namespace std::string_view_literals;
// Checked in order against the untrimmed start of the data, and the first match wins.
constexpr Magic kMagic[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string DetectContentType(std::string_view body) {
  // Only the first 512 bytes are looked at. A shorter body is used whole.
  std::string_view data = body.substr(0, 512);
  std::string_view markup = data;
  // Markup signatures may follow leading white space; the magic numbers below must sit at the very
  // first byte.
  while (!markup.empty() && isWhite(static_cast<unsigned char>(markup.front())))
    markup.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    // The byte after the tag must exist, so a body that is exactly "<HTML" ends up as text.
    // Example: "  <html>" loses its spaces, "<HTML" matches, and the '>' that follows makes it
    // HTML.
    if (startsNoCase(markup, tag) && markup.size() > tag.size() &&
        isTagEnd(static_cast<unsigned char>(markup[tag.size()]))) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the tags, "<?xml" is matched case-sensitively.
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.sig)) return std::string(m.type);
  }
  // Needs at least 14 bytes: "RIFF", then four bytes at positions 4 to 7 that are not checked,
  // then "WEBPVP" at offset 8.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and 0x1B count as text; the other control bytes
    // below 0x20 make the body binary. Bytes from 0x20 up are never binary here.
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zulHttp
