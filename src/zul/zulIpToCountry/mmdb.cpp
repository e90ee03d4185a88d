/*
 * Reads a MaxMind DB image held in memory. Open finds the metadata marker near the end, decodes
 * the metadata map and splits the bytes into the search tree and the data section, both kept as
 * views into the caller's buffer. Lookups walk the binary tree bit by bit from the IPv4 root that
 * v4Start gives, with record reading the two children of each node. codeOfRecord turns a leaf
 * value into a country code by decoding that record's map through Decoder. V4Ranges walks the same
 * tree depth first to list the whole space in order, and Decoder checks offsets against its
 * section before reading.
 */
#include "zul/zulIpToCountry/mmdb.h"

#include "zul/zulBinary/zulBinary.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zulIpToCountry {
namespace {

using zulErr::Fail;
using zulErr::Result;

// The metadata map begins right after the last occurrence of this marker, and Open searches for it
// only within the final kMetadataSearchWindow bytes.
constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr size_t kMetadataSearchWindow = 128 * 1024;
// Sixteen zero bytes sit between the search tree and the data section. Record values for data
// count from the tree's end, so codeOfRecord subtracts this gap again.
constexpr size_t kDataSeparator = 16;

// Type numbers as they sit in the top three bits of a control byte (1 to 7). Types 8 and above sit
// in an extension byte that holds the type minus 7.
enum Type : uint8_t {
  kPointer = 1,
  kUtf8 = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kContainer = 12,
  kEndMarker = 13,
  kBoolean = 14,
  kFloat = 15,
};

// One decoded control byte (with its extension bytes): the field's type, its
// size (or a pointer's target) and where its payload starts.
struct Field {
  uint8_t type = 0;
  // For a pointer this is the target offset in the section, for maps and arrays the count of pairs
  // or items, and for booleans the value itself. For every other type it is the payload length in
  // bytes.
  uint32_t size = 0;
  size_t payload = 0;
};

// Decodes fields of one section (data or metadata); pointers are offsets into
// that same section.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> section) : s_(section) {}

  // Decodes the control byte at off. The top three bits give the type, with zero meaning an
  // extended type in the next byte. The low five bits give the size, where 29, 30 and 31 mean one,
  // two or three further big-endian bytes. Fails when the byte, its extensions or a sized payload
  // would run past the section.
  Result<Field> control(size_t off) const {
    if (off >= s_.size()) return Fail("mmdb: data offset out of range");
    uint8_t ctrl = s_[off++];
    Field f;
    f.type = ctrl >> 5;
    if (f.type == kPointer) {
      // A pointer's control byte holds SS in bits 3-4, the count of following bytes minus one. It
      // holds VVV in bits 0-2, extra high bits used only by the three shorter forms.
      uint32_t ss = (ctrl >> 3) & 3;
      uint32_t vvv = ctrl & 7;
      size_t n = ss + 1;
      if (s_.size() - off < n) return Fail("mmdb: pointer cut short");
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | s_[off + i];
      // Each longer form starts where the shorter one's range ends: one byte plus 3 bits covers
      // 0..2047, two bytes start at 2048, and three start at 2048 + 2^19 = 526336. The 4-byte form
      // drops VVV. Example: ctrl 0x29 with bytes 00 10 gives ss 1 and vvv 1, so v = (1<<16 | 0x10)
      // + 2048 = 67600.
      static constexpr uint32_t kBias[4] = {0, 2048, 526336, 0};
      if (ss < 3) v = ((vvv << (8 * n)) | v) + kBias[ss];
      f.size = v;
      f.payload = off + n;
      return f;
    }
    if (f.type == 0) {
      if (off >= s_.size()) return Fail("mmdb: extended type cut short");
      // The extension byte stores the type minus 7, so a byte of 1 gives 8 (kInt32). A byte of 0
      // gives 7 and anything above 8 gives more than kFloat; both are rejected.
      uint32_t ext = 7u + s_[off++];
      if (ext < 8 || ext > kFloat) return Fail("mmdb: unknown data type");
      f.type = static_cast<uint8_t>(ext);
    }
    uint32_t size = ctrl & 0x1f;
    if (size >= 29) {
      size_t n = size - 28;
      if (s_.size() - off < n) return Fail("mmdb: size cut short");
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | s_[off + i];
      off += n;
      // Larger sizes follow the same pattern. 29 plus one byte covers 29..284, 285 plus two bytes
      // covers up to 65820, and 65821 plus three bytes goes beyond. Example: size bits 30 with
      // bytes 01 00 give 285 + 256 = 541.
      static constexpr uint32_t kBias[3] = {29, 285, 65821};
      size = kBias[n - 1] + v;
    }
    f.size = size;
    f.payload = off;
    if (f.type == kContainer || f.type == kEndMarker) return Fail("mmdb: invalid data type");
    // Maps and arrays keep a count in size and booleans keep their value there. So only the other
    // types must have size bytes present after the payload start.
    if (f.type != kMap && f.type != kArray && f.type != kBoolean && s_.size() - off < size)
      return Fail("mmdb: value runs past the end of its section");
    return f;
  }

  // The field at `off`, following one pointer; a pointer to a pointer is invalid.
  Result<Field> resolved(size_t off) const {
    auto f = control(off);
    if (!f || f->type != kPointer) return f;
    auto g = control(f->size);
    if (g && g->type == kPointer) return Fail("mmdb: pointer to a pointer");
    return g;
  }

  // The offset just past the value at `off` (pointers are not followed). Each
  // step consumes at least one byte, so this ends on any input.
  Result<size_t> skip(size_t off) const {
    // pending counts values still to consume: a map adds two per pair (key and value) and an array
    // one per item, so nesting is walked without recursion. Example: a map of 1 pair whose value
    // is an array of 2 takes 1 + 2 + 2 = 5 control reads.
    uint64_t pending = 1;
    while (pending > 0) {
      auto f = control(off);
      if (!f) return std::unexpected(f.error());
      --pending;
      off = f->payload;
      switch (f->type) {
        // A pointer's payload starts just past its own bytes and a boolean has none, so off
        // already points past them; a pointer's target is not skipped.
        case kPointer:
        case kBoolean:
          break;
        case kMap:
          pending += 2ull * f->size;
          break;
        case kArray:
          pending += f->size;
          break;
        default:
          off += f->size;
      }
    }
    return off;
  }

  // A text value (a map key or a string value), following one pointer.
  Result<std::string_view> text(const Field& f) const {
    // For fields from control, the f.size bytes from the payload start were checked there to lie
    // within the section.
    if (f.type != kUtf8) return Fail("mmdb: expected a string");
    return std::string_view(reinterpret_cast<const char*>(s_.data()) + f.payload, f.size);
  }

  // An unsigned integer of at most 8 bytes.
  Result<uint64_t> uint(const Field& f) const {
    // Any size up to 8 is accepted for all three unsigned types, and a size of 0 yields 0. The
    // bytes are read big-endian.
    if ((f.type != kUint16 && f.type != kUint32 && f.type != kUint64) || f.size > 8)
      return Fail("mmdb: expected an unsigned integer");
    uint64_t v = 0;
    for (size_t i = 0; i < f.size; ++i) v = (v << 8) | s_[f.payload + i];
    return v;
  }

  // Calls visit(key, valueOffset) for each pair of the map `m`; visit returns
  // a Status. Values are skipped after the visit.
  template <class Visit>
  zulErr::Status forEachPair(const Field& m, Visit&& visit) const {
    if (m.type != kMap) return Fail("mmdb: expected a map");
    // A key may itself be a pointer to a string. skip(off) steps over the key's own bytes (not its
    // target) to reach the value, and skip(valueOff) steps over the value to the next key.
    size_t off = m.payload;
    for (uint32_t i = 0; i < m.size; ++i) {
      auto k = resolved(off);
      if (!k) return std::unexpected(k.error());
      auto key = text(*k);
      if (!key) return std::unexpected(key.error());
      auto valueOff = skip(off);
      if (!valueOff) return std::unexpected(valueOff.error());
      // A failing visit stops the walk, and its error is returned as is.
      auto st = visit(*key, *valueOff);
      if (!st) return st;
      auto next = skip(*valueOff);
      if (!next) return std::unexpected(next.error());
      off = *next;
    }
    return {};
  }

 private:
  std::span<const uint8_t> s_;
};

// Decodes the metadata map at the start of section, where pointers count from that start. Unknown
// keys are ignored. The four numeric keys must be present and in range, while database_type is
// optional and kept as text.
Result<MmdbMetadata> readMetadata(std::span<const uint8_t> section) {
  Decoder d(section);
  auto root = d.resolved(0);
  if (!root) return std::unexpected(root.error());
  MmdbMetadata m;
  bool haveNodes = false, haveRecord = false, haveIp = false, haveMajor = false;
  auto st = d.forEachPair(*root, [&](std::string_view key, size_t off) -> zulErr::Status {
    // Reads an unsigned value for the current key and rejects it if above max. It then narrows the
    // value into the target field and marks that field as present.
    auto number = [&](uint64_t max, auto& out, bool& have) -> zulErr::Status {
      auto f = d.resolved(off);
      if (!f) return std::unexpected(f.error());
      auto v = d.uint(*f);
      if (!v) return std::unexpected(v.error());
      if (*v > max) return Fail("mmdb: metadata value out of range: " + std::string(key));
      out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
      have = true;
      return {};
    };
    if (key == "node_count") return number(UINT32_MAX, m.nodeCount, haveNodes);
    if (key == "record_size") return number(UINT16_MAX, m.recordSize, haveRecord);
    if (key == "ip_version") return number(UINT16_MAX, m.ipVersion, haveIp);
    if (key == "binary_format_major_version") return number(UINT16_MAX, m.majorVersion, haveMajor);
    if (key == "database_type") {
      auto f = d.resolved(off);
      if (!f) return std::unexpected(f.error());
      auto t = d.text(*f);
      if (!t) return std::unexpected(t.error());
      m.databaseType = std::string(*t);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (!haveNodes || !haveRecord || !haveIp || !haveMajor)
    return Fail("mmdb: metadata lacks a required key");
  // Only major version 2, the three record sizes that record can read, and IPv4 or IPv6 trees
  // pass. A zero node count would leave no root node.
  if (m.majorVersion != 2) return Fail("mmdb: unsupported format version");
  if (m.recordSize != 24 && m.recordSize != 28 && m.recordSize != 32)
    return Fail("mmdb: unsupported record size");
  if (m.ipVersion != 4 && m.ipVersion != 6) return Fail("mmdb: unsupported IP version");
  if (m.nodeCount == 0) return Fail("mmdb: empty search tree");
  return m;
}

}  // namespace

Result<MmdbReader> MmdbReader::Open(std::span<const uint8_t> db) {
  // Only the last kMetadataSearchWindow bytes are searched, or the whole buffer if it is smaller,
  // and rfind takes the last occurrence in that window.
  size_t windowStart = db.size() > kMetadataSearchWindow ? db.size() - kMetadataSearchWindow : 0;
  std::string_view hay(reinterpret_cast<const char*>(db.data()) + windowStart,
                       db.size() - windowStart);
  size_t at = hay.rfind(kMetadataMarker);
  if (at == std::string_view::npos) return Fail("mmdb: metadata marker not found");
  size_t markerStart = windowStart + at;
  auto meta = readMetadata(db.subspan(markerStart + kMetadataMarker.size()));
  if (!meta) return std::unexpected(meta.error());

  MmdbReader r;
  r.meta_ = std::move(*meta);
  // Each node holds two records of recordSize bits, so it takes recordSize / 4 bytes; for example,
  // 1000 nodes of 28 bits take 7000 bytes. The product is taken in 64 bits so a large node count
  // cannot wrap.
  uint64_t treeSize = uint64_t(r.meta_.nodeCount) * r.meta_.recordSize / 4;
  // The tree plus the separator must end at or before the marker. The data section is whatever
  // lies between them and the marker.
  if (treeSize + kDataSeparator > markerStart) return Fail("mmdb: search tree larger than file");
  r.tree_ = db.first(static_cast<size_t>(treeSize));
  r.data_ = db.subspan(static_cast<size_t>(treeSize) + kDataSeparator,
                       markerStart - static_cast<size_t>(treeSize) - kDataSeparator);
  return r;
}

uint32_t MmdbReader::record(uint32_t node, int side) const {
  // Node n starts at n * recordSize / 4 bytes. Side 0 is the record for a 0 bit and side 1 the
  // record for a 1 bit.
  const uint8_t* p = tree_.data() + size_t(node) * meta_.recordSize / 4;
  switch (meta_.recordSize) {
    case 24:
      p += side * 3;
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    case 28:
      if (side == 0)
        return uint32_t(p[3] & 0xf0) << 20 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      return uint32_t(p[3] & 0x0f) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
    default:
      // After Open's check, 32 is the only record size that reaches here.
      return zulBinary::Uint32BE(p + side * 4);
  }
}

Result<uint32_t> MmdbReader::v4Start() const {
  uint32_t value = 0;
  // In an IPv6 tree the IPv4 addresses sit under ::/96, reached by taking the left record 96 times
  // from node 0. The walk stops early at a leaf, which then stands for the whole IPv4 space.
  if (meta_.ipVersion == 6) {
    for (int i = 0; i < 96 && value < meta_.nodeCount; ++i) value = record(value, 0);
  }
  return value;
}

Result<std::string> MmdbReader::codeOfRecord(uint32_t value) const {
  // A value equal to nodeCount marks a network with no data, so it gives the empty code.
  if (value == meta_.nodeCount) return std::string();
  // Data values count from the start of the separator, so value nodeCount + 16 + x is offset x in
  // data_. Example: nodeCount 100 and value 150 give off 50 and data offset 34.
  uint64_t off = uint64_t(value) - meta_.nodeCount;
  if (off < kDataSeparator || off - kDataSeparator >= data_.size())
    return Fail("mmdb: corrupt search tree");
  Decoder d(data_);
  auto rec = d.resolved(static_cast<size_t>(off - kDataSeparator));
  if (!rec) return std::unexpected(rec.error());
  // Both schemas are read; a wrong type counts as absent.
  std::string iso, flat;
  // haveIso, not a non-empty iso, decides the result, so an empty country.iso_code string still
  // wins over country_code.
  bool haveIso = false;
  auto stringAt = [&](size_t at, std::string& out) -> zulErr::Status {
    auto f = d.resolved(at);
    if (!f) return std::unexpected(f.error());
    // A value that is not a string leaves out unchanged, but a decoding error still fails the
    // lookup.
    if (auto t = d.text(*f)) out = std::string(*t);
    return {};
  };
  auto st = d.forEachPair(*rec, [&](std::string_view key, size_t at) -> zulErr::Status {
    if (key == "country_code") return stringAt(at, flat);
    if (key != "country") return {};
    auto country = d.resolved(at);
    if (!country) return std::unexpected(country.error());
    // A country value that is not a map is treated as missing.
    if (country->type != kMap) return {};
    return d.forEachPair(*country, [&](std::string_view k, size_t v) -> zulErr::Status {
      if (k != "iso_code") return {};
      auto f = d.resolved(v);
      if (!f) return std::unexpected(f.error());
      if (auto t = d.text(*f)) {
        iso = std::string(*t);
        haveIso = true;
      }
      return {};
    });
  });
  if (!st) return std::unexpected(st.error());
  return haveIso ? iso : flat;
}

Result<std::string> MmdbReader::LookupV4(uint32_t addr) const {
  auto start = v4Start();
  if (!start) return std::unexpected(start.error());
  uint32_t value = *start;
  // Each step takes the next address bit from the top, choosing the left record for 0 and the
  // right for 1. The walk stops as soon as a value is not a node.
  for (int bit = 31; bit >= 0 && value < meta_.nodeCount; --bit)
    value = record(value, (addr >> bit) & 1);
  // After all 32 bits the value must be a leaf; a node here means the tree goes deeper than IPv4
  // allows.
  if (value < meta_.nodeCount) return Fail("mmdb: corrupt search tree");
  return codeOfRecord(value);
}

Result<std::vector<V4Range>> MmdbReader::V4Ranges() const {
  auto start = v4Start();
  if (!start) return std::unexpected(start.error());

  // In a tree each node is reached once; a file whose nodes are shared or
  // cyclic could otherwise make this walk visit 2^32 leaves.
  const uint64_t maxVisits = 2ull * meta_.nodeCount + 64;
  uint64_t visits = 0;
  // Caches the decoded code for each leaf value, so a record shared by many networks is decoded
  // once.
  std::unordered_map<uint32_t, std::string> codes;
  std::vector<V4Range> out;

  auto leaf = [&](uint32_t first, int depth, uint32_t value) -> zulErr::Status {
    auto it = codes.find(value);
    if (it == codes.end()) {
      auto code = codeOfRecord(value);
      if (!code) return std::unexpected(code.error());
      it = codes.emplace(value, std::move(*code)).first;
    }
    uint32_t last = depth == 0 ? UINT32_MAX : first + uint32_t((uint64_t(1) << (32 - depth)) - 1);
    // Leaves arrive in address order, so a leaf with the same code as the previous range simply
    // extends it. This is what merges neighbours.
    if (!out.empty() && out.back().code == it->second)
      out.back().last = last;
    else
      out.push_back(V4Range{first, last, it->second});
    return {};
  };

  struct Item {
    uint32_t value;
    uint32_t first;
    int depth;
  };
  // Each item is a tree value with the first address it covers and its depth. The root covers
  // everything from address 0 at depth 0.
  std::vector<Item> stack{{*start, 0, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    // Values at or above nodeCount are leaves, either empty or pointing to data.
    if (it.value >= meta_.nodeCount) {
      auto st = leaf(it.first, it.depth, it.value);
      if (!st) return std::unexpected(st.error());
      continue;
    }
    // A node at depth 32 would need a 33rd address bit.
    if (it.depth == 32) return Fail("mmdb: corrupt search tree");
    if (++visits > maxVisits) return Fail("mmdb: search tree is not a tree");
    // Right pushed first so the left half comes out first: ranges stay in order.
    stack.push_back(
        {record(it.value, 1), it.first | (uint32_t(1) << (31 - it.depth)), it.depth + 1});
    stack.push_back({record(it.value, 0), it.first, it.depth + 1});
  }
  return out;
}

}  // namespace zulIpToCountry
