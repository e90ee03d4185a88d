/*
 * Turns the list of recorded system changes into a versioned text with a CRC-32 line, parses that
 * text back, and keeps the list in a store file. SystemChangeJournal reads the file lazily on
 * first use under its mutex, holds the parsed list in changes_, and rewrites the whole file after
 * every record or forget. Each write goes to a temporary name that is then renamed over the
 * journal. A missing file reads as no changes; a damaged one is renamed aside with ".damaged" and
 * its error returned. MustRecord panics instead of returning an error, both for a field that could
 * break the line format and for a failed write.
 */
#include "Velmar/kwVpn/kwVpnUnix/journal.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbFile.h"
#include "zul/zulLog/zulLog.h"

namespace kwVpnUnix {
namespace {

constexpr std::string_view kHeader = "pallowin-tunnel-journal 1";
constexpr std::string_view kCrcTag = "crc32 ";

// Returns the CRC-32 as exactly eight lowercase hex digits. The mask keeps 32 bits where uLong is
// wider, and the nine-byte buffer holds the digits plus the terminator.
std::string crcText(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc & 0xffffffffu));
  return buf;
}

zulErr::Error damaged(std::string_view why) {
  return zulErr::Error("[SystemChangeJournal] damaged journal: " + std::string(why));
}

// The next word of `line` (up to a blank); the rest stays in `line`.
std::string_view word(std::string_view& line) {
  // With no blank, sp is npos, so the whole line is the word and the rest becomes empty. "a b c"
  // gives "a" and leaves "b c", while a doubled blank yields an empty word.
  size_t sp = line.find(' ');
  std::string_view w = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  return w;
}

bool toInt(std::string_view text, int& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed and the value must not be negative. So "7x", "" and "-1" all
  // fail, and from_chars also refuses a leading '+' or blank.
  return ec == std::errc() && p == text.data() + text.size() && !text.empty() && out >= 0;
}

}  // namespace

bool SystemChange::SameAs(const SystemChange& o) const {
  if (Kind != o.Kind) return false;
  // Host routes match on Net alone, so the gateway is ignored. The other kinds match on IfIndex
  // alone, so the same index under another name still counts as the same change.
  return Kind == ChangeKind::HostRoute ? Net == o.Net : IfIndex == o.IfIndex;
}

std::string FormatJournal(const std::vector<SystemChange>& changes) {
  std::string text(kHeader);
  text += '\n';
  for (const SystemChange& c : changes) {
    switch (c.Kind) {
      case SystemChange::ChangeKind::HostRoute:
        text += "hostRoute " + c.Net + " " + c.Gateway;
        break;
      case SystemChange::ChangeKind::DeviceRoutes:
        text += "deviceRoutes " + std::to_string(c.IfIndex) + " " + c.Gateway + " " + c.IfName;
        break;
      case SystemChange::ChangeKind::LinkDns:
        text += "linkDns " + std::to_string(c.IfIndex) + " " + c.IfName;
        break;
    }
    text += '\n';
  }
  // The checksum covers the header and every change line including their line feeds, which is
  // exactly the body ParseJournal recomputes it over.
  text += std::string(kCrcTag) + crcText(text) + "\n";
  return text;
}

zulErr::Result<std::vector<SystemChange>> ParseJournal(std::string_view text) {
  // Takes the last "crc32 " and requires it to start a line. The tag text inside a device name
  // therefore cannot be taken for the checksum line.
  size_t tag = text.rfind(kCrcTag);
  if (tag == std::string_view::npos || (tag > 0 && text[tag - 1] != '\n')) {
    return std::unexpected(damaged("no checksum line"));
  }
  std::string_view body = text.substr(0, tag);
  std::string_view crcLine = text.substr(tag + kCrcTag.size());
  // The rest must be the eight digits and one line feed, nothing more. A write torn before the
  // final line feed fails here, and so does any trailing byte.
  if (crcLine != crcText(body) + "\n") return std::unexpected(damaged("checksum mismatch"));
  std::vector<SystemChange> out;
  bool first = true;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = body.substr(nl + 1);  // the body ends with a line feed (before the checksum line)
    if (first) {
      if (line != kHeader) return std::unexpected(damaged("unknown version: " + std::string(line)));
      first = false;
      continue;
    }
    std::string_view rest = line;
    std::string_view k = word(rest);
    SystemChange c;
    if (k == "hostRoute") {
      c.Kind = SystemChange::ChangeKind::HostRoute;
      c.Net = std::string(word(rest));
      c.Gateway = std::string(word(rest));
      // A host route needs exactly two non-empty words. A missing gateway or any extra word
      // rejects the whole journal.
      if (c.Net.empty() || c.Gateway.empty() || !rest.empty())
        return std::unexpected(damaged(line));
    } else if (k == "deviceRoutes") {
      c.Kind = SystemChange::ChangeKind::DeviceRoutes;
      if (!toInt(word(rest), c.IfIndex)) return std::unexpected(damaged(line));
      c.Gateway = std::string(word(rest));
      // The device name runs to the end of the line and keeps its inner blanks; it may also be
      // empty.
      c.IfName = std::string(rest);
      if (c.Gateway.empty()) return std::unexpected(damaged(line));
    } else if (k == "linkDns") {
      c.Kind = SystemChange::ChangeKind::LinkDns;
      if (!toInt(word(rest), c.IfIndex)) return std::unexpected(damaged(line));
      c.IfName = std::string(rest);
    } else {
      // An unknown kind fails the whole parse rather than being skipped, so no partial list is
      // ever returned.
      return std::unexpected(damaged(line));
    }
    out.push_back(std::move(c));
  }
  // This is reached when the checksummed body is empty. For example, "crc32 00000000\n" passes the
  // checksum but has no version line.
  if (first) return std::unexpected(damaged("no version line"));
  return out;
}

SystemChangeJournal::SystemChangeJournal(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  path_ = dir_;
  // A separator is added unless dir already ends in '/' or '\\'. An empty dir leaves the path as
  // the bare name.
  if (!path_.empty() && path_.back() != '/' && path_.back() != '\\') path_ += '/';
  path_ += name_;
}

zulErr::Result<std::vector<SystemChange>> SystemChangeJournal::loadLocked() {
  // loaded_ is set before reading, so ensureLoadedLocked never retries a failed load. The cleared
  // list leaves the journal empty after any failure.
  loaded_ = true;
  changes_.clear();
  auto bytes = kvdb::ReadStoreFile(dir_, name_);
  if (!bytes) {
    if (kvdb::IsKeyNotExist(bytes.error())) return changes_;
    return zulErr::Fail("[SystemChangeJournal] " + bytes.error().Message());
  }
  auto parsed = ParseJournal(*bytes);
  if (!parsed) {
    // Kept for a look, out of the way of the records to come.
    if (auto moved = RenameOver(path_, path_ + ".damaged"); !moved) {
      zulLog::Log("error", "[SystemChangeJournal] move aside", moved.error().Message());
    }
    return std::unexpected(parsed.error());
  }
  changes_ = std::move(*parsed);
  return changes_;
}

void SystemChangeJournal::ensureLoadedLocked() {
  if (loaded_) return;
  auto r = loadLocked();
  // A failed first load is only logged; callers then go on with the empty list that loadLocked
  // left behind.
  if (!r) zulLog::Log("error", r.error().Message());
}

zulErr::Status SystemChangeJournal::writeLocked() {
  const std::string tmp = name_ + ".tmp";
  if (auto st = kvdb::WriteStoreFile(dir_, tmp, FormatJournal(changes_)); !st) {
    return zulErr::Fail("[SystemChangeJournal] " + st.error().Message());
  }
  // Strips name_ from path_ and keeps the constructor's separator. For example, "/d/tunnelJournal"
  // becomes "/d/tunnelJournal.tmp", in the same directory as the journal.
  std::string tmpPath = path_.substr(0, path_.size() - name_.size()) + tmp;
  if (auto st = RenameOver(tmpPath, path_); !st) {
    return zulErr::Fail("[SystemChangeJournal] " + st.error().Message());
  }
  return {};
}

void SystemChangeJournal::MustRecord(const SystemChange& c) {
  // One change is one line of blank-separated fields: a field that could end
  // the line or split itself would make the next start undo something else.
  auto bad = [](std::string_view field, std::string_view refused) {
    return field.find_first_of(refused) != std::string_view::npos;
  };
  // IfName may hold blanks because it runs to the end of its line; only a line break would split
  // it.
  if (bad(c.Net, " \t\r\n") || bad(c.Gateway, " \t\r\n") || bad(c.IfName, "\r\n")) {
    zulErr::Panic("[SystemChangeJournal] a change with a blank or line break in a field");
  }
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  // This copy restores memory to match the file when the write fails, before the panic.
  auto before = changes_;
  // An existing record that is SameAs this change is replaced, and the new one goes to the end.
  std::erase_if(changes_, [&](const SystemChange& o) { return o.SameAs(c); });
  changes_.push_back(c);
  if (auto st = writeLocked(); !st) {
    changes_ = std::move(before);
    zulErr::Panic(st.error());
  }
}

void SystemChangeJournal::Forget(const SystemChange& c) {
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  size_t n = std::erase_if(changes_, [&](const SystemChange& o) { return o.SameAs(c); });
  // When nothing matched, the file is left unwritten.
  if (n == 0) return;
  if (auto st = writeLocked(); !st) zulLog::Log("error", st.error().Message());
}

std::vector<SystemChange> SystemChangeJournal::Changes() {
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  return changes_;
}

zulErr::Result<std::vector<SystemChange>> SystemChangeJournal::Reload() {
  std::lock_guard lock(mu_);
  // Rereads even when already loaded, replacing changes_ with the file's contents or with nothing.
  return loadLocked();
}

SystemChangeJournal& ProcessJournal() {
  // Built on the first call with the default file name "tunnelJournal" and shared by every later
  // caller.
  static SystemChangeJournal journal(kvdb::DataDirectory());
  return journal;
}

}  // namespace kwVpnUnix
