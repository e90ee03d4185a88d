// Test helper: writes small MaxMind DB files from a list of networks, for the
// reader's tests and the fuzz seeds. Records, record sizes (24, 28, 32 bits),
// IPv4 and IPv6 trees, pointers and both country schemas can be chosen.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zulIpToCountry::testing {

// Encodes values of the MaxMind DB data section.
class DataWriter {
 public:
  // The same type numbers the reader decodes; those above 7 are written with an extension byte.
  enum Type : uint8_t {
    kPointer = 1,
    kUtf8 = 2,
    kDouble = 3,
    kUint16 = 5,
    kUint32 = 6,
    kMap = 7,
    kUint64 = 9,
    kArray = 11,
    kBoolean = 14,
  };

  // The encoded section. Offsets from Offset index into it, and pointers and record values refer
  // to them.
  std::vector<uint8_t> bytes;

  uint32_t Offset() const { return static_cast<uint32_t>(bytes.size()); }

  // Writes a control byte in the shortest form. Types above 7 put zero in the top bits and type
  // minus 7 in a following byte. Sizes of 29 or more use 29, 30 or 31 with one to three bytes past
  // the bias 29, 285 or 65821. Example: Control(kUtf8, 300) writes 0x5E, 0x00, 0x0F.
  void Control(uint8_t type, uint32_t size) {
    uint8_t ctrl = type <= 7 ? static_cast<uint8_t>(type << 5) : 0;
    std::vector<uint8_t> extra;
    if (size < 29) {
      ctrl |= static_cast<uint8_t>(size);
    } else if (size < 285) {
      ctrl |= 29;
      extra = {static_cast<uint8_t>(size - 29)};
    } else if (size < 65821) {
      ctrl |= 30;
      extra = {static_cast<uint8_t>((size - 285) >> 8), static_cast<uint8_t>(size - 285)};
    } else {
      ctrl |= 31;
      uint32_t v = size - 65821;
      extra = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
    }
    bytes.push_back(ctrl);
    // The extension byte goes before the size bytes, the order the reader's control expects.
    if (type > 7) bytes.push_back(static_cast<uint8_t>(type - 7));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
  }
  void Utf8(std::string_view s) {
    Control(kUtf8, static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  // Writes v big-endian in as few bytes as it needs. So 0 becomes a zero-size value with no
  // payload, and 4134 becomes the two bytes 0x10 0x26.
  void Uint(uint8_t type, uint64_t v) {
    std::vector<uint8_t> be;
    for (; v; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
    Control(type, static_cast<uint32_t>(be.size()));
    bytes.insert(bytes.end(), be.begin(), be.end());
  }
  void Double(double d) {
    Control(kDouble, 8);
    // The double's bits are copied out and written most significant byte first.
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A boolean has no payload, because its value is held in the size.
  void Bool(bool b) { Control(kBoolean, b ? 1 : 0); }
  void Map(uint32_t pairs) { Control(kMap, pairs); }
  void Array(uint32_t items) { Control(kArray, items); }
  // A pointer in its smallest form.
  void Pointer(uint32_t target) {
    // Each form covers the range the reader's biases assign to it: 11 bits below 2048, 19 bits
    // from 2048, and 27 bits from 526336 up to 134744063. Beyond that comes a plain 4-byte value
    // after control byte 0x38. The control byte is 0x20 (type 1) with the form in bits 3-4 and the
    // top target bits in bits 0-2.
    if (target < 2048) {
      bytes.push_back(static_cast<uint8_t>(0x20 | (target >> 8)));
      bytes.push_back(static_cast<uint8_t>(target));
    } else if (target < 526336) {
      uint32_t v = target - 2048;
      bytes.push_back(static_cast<uint8_t>(0x28 | (v >> 16)));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v));
    } else if (target < 134744064) {
      uint32_t v = target - 526336;
      bytes.push_back(static_cast<uint8_t>(0x30 | (v >> 24)));
      bytes.push_back(static_cast<uint8_t>(v >> 16));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v));
    } else {
      bytes.push_back(0x38);
      for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(target >> (8 * i)));
    }
  }
};

// Builds a database: records first (their data offsets), then networks.
class DbWriter {
 public:
  // Node 0 is the root and starts with two empty records; Insert grows the tree from it.
  DbWriter(int ipVersion, int recordSize) : ipVersion_(ipVersion), recordSize_(recordSize) {
    nodes_.push_back({Rec{}, Rec{}});
  }

  DataWriter& Data() { return data_; }

  // A GeoIP2 country record: the registered country (which must not be used)
  // comes before the country, and the names hold non-ASCII text.
  uint32_t AddGeoIp2Record(std::string_view iso, std::string_view registeredIso = "ZZ") {
    // The returned data offset is what Insert and InsertV4 take as a record value.
    uint32_t at = data_.Offset();
    // The three top-level pairs are registered_country, continent and country, in that order, so
    // an iso_code appears before the country's own.
    data_.Map(3);
    data_.Utf8("registered_country");
    data_.Map(2);
    data_.Utf8("geoname_id");
    data_.Uint(DataWriter::kUint32, 6252001);
    data_.Utf8("iso_code");
    data_.Utf8(registeredIso);
    data_.Utf8("continent");
    data_.Map(1);
    data_.Utf8("names");
    data_.Map(1);
    data_.Utf8("zh-CN");
    data_.Utf8("\xE4\xBA\x9A\xE6\xB4\xB2");
    data_.Utf8("country");
    data_.Map(3);
    data_.Utf8("is_in_european_union");
    data_.Bool(false);
    data_.Utf8("iso_code");
    data_.Utf8(iso);
    data_.Utf8("names");
    data_.Map(2);
    data_.Utf8("en");
    data_.Utf8(std::string(iso) + " land");
    data_.Utf8("de");
    data_.Utf8(std::string(iso) + " Land");
    return at;
  }
  // A flat record {"country_code": code, ...} with other value kinds around it.
  uint32_t AddFlatRecord(std::string_view code) {
    uint32_t at = data_.Offset();
    // The tags array of a double and a string comes after country_code, and it must still be
    // skipped to finish the map.
    data_.Map(3);
    data_.Utf8("asn");
    data_.Uint(DataWriter::kUint64, 4134);
    data_.Utf8("country_code");
    data_.Utf8(code);
    data_.Utf8("tags");
    data_.Array(2);
    data_.Double(1.5);
    data_.Utf8("x");
    return at;
  }
  // A record whose keys and country map are pointers to earlier values; the
  // first call writes the shared parts.
  uint32_t AddPointerRecord(std::string_view iso) {
    // The key strings are written once, on the first call, and later records point back to them.
    if (!sharedKeys_) {
      keyCountry_ = data_.Offset();
      data_.Utf8("country");
      keyIso_ = data_.Offset();
      data_.Utf8("iso_code");
      sharedKeys_ = true;
    }
    // The country map is written first so the record can point to it, and the record's offset is
    // taken after it.
    uint32_t country = data_.Offset();
    data_.Map(1);
    data_.Pointer(keyIso_);
    data_.Utf8(iso);
    uint32_t at = data_.Offset();
    data_.Map(1);
    data_.Pointer(keyCountry_);
    // Both the key and the value of the record's single pair are pointers.
    data_.Pointer(country);
    return at;
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;

  // An IPv4 network (host order) with a record offset or kEmpty. A network
  // inside one given before splits it; give the larger networks first.
  void InsertV4(uint32_t net, int prefix, uint32_t record) {
    std::array<uint8_t, 16> a{};
    int bits = prefix;
    // In an IPv6 tree the IPv4 address goes into the last four bytes and the prefix grows by 96.
    // This places the network under ::/96, where the reader's v4Start looks.
    if (ipVersion_ == 6) bits += 96;
    int base = ipVersion_ == 6 ? 12 : 0;
    for (int i = 0; i < 4; ++i) a[base + i] = static_cast<uint8_t>(net >> (24 - 8 * i));
    Insert(a, bits, record);
  }
  // Any network of the tree: `bytes` is the address (IPv4: first 4 bytes).
  void Insert(const std::array<uint8_t, 16>& bytes, int bits, uint32_t record) {
    // Walks from the root along the first bits-1 address bits. Where a record there is not a node,
    // a fresh node takes its place with both children copying the old record, so the rest of a
    // larger network keeps its value. The last bit picks the record to set, so bits must be at
    // least 1.
    uint32_t node = 0;
    // Bit i counts from the most significant bit of byte 0.
    auto bit = [&](int i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; };
    for (int i = 0; i + 1 < bits; ++i) {
      Rec r = nodes_[node][bit(i)];
      if (r.kind != Rec::kNode) {
        nodes_.push_back({r, r});
        uint32_t fresh = static_cast<uint32_t>(nodes_.size() - 1);
        nodes_[node][bit(i)] = Rec{Rec::kNode, fresh};
        node = fresh;
      } else {
        node = r.value;
      }
    }
    nodes_[node][bit(bits - 1)] = record == kEmpty ? Rec{} : Rec{Rec::kData, record};
  }

  std::vector<uint8_t> Build(std::string_view dbType = "Test-Country") const {
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    // Record values follow the reader's rule: node indexes below n, n for empty, and n + 16 +
    // offset for data. The 16 matches the zero separator written after the tree.
    auto value = [&](const Rec& r) -> uint32_t {
      if (r.kind == Rec::kNode) return r.value;
      if (r.kind == Rec::kEmpty) return n;
      return n + 16 + r.value;
    };
    std::vector<uint8_t> out;
    for (const auto& node : nodes_) {
      uint32_t l = value(node[0]), r = value(node[1]);
      if (recordSize_ == 24) {
        for (uint32_t v : {l, r})
          for (int i = 2; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      } else if (recordSize_ == 28) {
        out.push_back(static_cast<uint8_t>(l >> 16));
        out.push_back(static_cast<uint8_t>(l >> 8));
        out.push_back(static_cast<uint8_t>(l));
        // The 28-bit layout shares byte 3, with the left record's bits 24-27 in its high nibble
        // and the right's in its low nibble.
        out.push_back(static_cast<uint8_t>(((l >> 20) & 0xf0) | ((r >> 24) & 0x0f)));
        out.push_back(static_cast<uint8_t>(r >> 16));
        out.push_back(static_cast<uint8_t>(r >> 8));
        out.push_back(static_cast<uint8_t>(r));
      } else {
        for (uint32_t v : {l, r})
          for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
    }
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), data_.bytes.begin(), data_.bytes.end());
    static constexpr uint8_t kMarker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                          'i',  'n',  'd',  '.', 'c', 'o', 'm'};
    out.insert(out.end(), std::begin(kMarker), std::end(kMarker));
    DataWriter m;
    // Nine pairs follow. The reader needs only binary_format_major_version, ip_version, node_count
    // and record_size; the others, including a nested map and an array, must be skipped.
    m.Map(9);
    m.Utf8("binary_format_major_version");
    m.Uint(DataWriter::kUint16, 2);
    m.Utf8("binary_format_minor_version");
    m.Uint(DataWriter::kUint16, 0);
    m.Utf8("build_epoch");
    m.Uint(DataWriter::kUint64, 1700000000);
    m.Utf8("database_type");
    m.Utf8(dbType);
    m.Utf8("description");
    m.Map(1);
    m.Utf8("en");
    m.Utf8("test database");
    m.Utf8("ip_version");
    m.Uint(DataWriter::kUint16, static_cast<uint64_t>(ipVersion_));
    m.Utf8("languages");
    m.Array(1);
    m.Utf8("en");
    m.Utf8("node_count");
    m.Uint(DataWriter::kUint32, n);
    m.Utf8("record_size");
    m.Uint(DataWriter::kUint16, static_cast<uint64_t>(recordSize_));
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());
    return out;
  }

 private:
  struct Rec {
    // value holds a node index for kNode and a data offset for kData, and is unused for kEmpty.
    enum Kind : uint8_t { kEmpty, kNode, kData } kind = kEmpty;
    uint32_t value = 0;
  };
  int ipVersion_;
  int recordSize_;
  // Each node's left and right records; index 0 is the root.
  std::vector<std::array<Rec, 2>> nodes_;
  DataWriter data_;
  bool sharedKeys_ = false;
  uint32_t keyCountry_ = 0, keyIso_ = 0;
};

}  // namespace zulIpToCountry::testing
