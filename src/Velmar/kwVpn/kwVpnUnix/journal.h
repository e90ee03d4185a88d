// The record of the system changes that the tunnel has made and not yet
// undone (host routes of the servers, the routes into the tunnel device, the
// tunnel device's DNS), kept in a small file of the data directory so that the
// next start undoes what a crashed or killed run left behind
// (RecoverTunnelSystemChanges in client.h).
//
// A change is recorded before it is made and forgotten once it is undone.
// Format, version 1: lines separated by a line feed,
//
//   pallowin-tunnel-journal 1
//   hostRoute <cidr> <gateway>
//   deviceRoutes <ifIndex> <gateway> <device name, to the end of the line>
//   linkDns <ifIndex> <device name, to the end of the line>
//   crc32 <8 lowercase hex digits: CRC-32 of every byte before this line>
//
// Every change rewrites the whole file (a handful of lines): the text goes to
// a temporary file beside the journal, which is then renamed over it, so a
// reader finds the old or the new journal, never a mix; the checksum and the
// version line catch a file damaged in any other way. The directory and files
// get the cache's owner-only protection (kvdb).
//
// Threads: every operation takes the journal's lock; the file is written under it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace kwVpnUnix {

struct SystemChange {
  enum class ChangeKind { HostRoute, DeviceRoutes, LinkDns };
  ChangeKind Kind = ChangeKind::HostRoute;
  std::string Net;      // hostRoute: "1.2.3.4/32"
  std::string Gateway;  // hostRoute: the physical gateway; deviceRoutes: the tunnel's far end
  int IfIndex = 0;      // deviceRoutes, linkDns: the tunnel device
  std::string IfName;   // deviceRoutes, linkDns: its name (a reused index is not the same device)

  // The same change: the same kind and the same network, resp. device index.
  bool SameAs(const SystemChange& o) const;
  bool operator==(const SystemChange&) const = default;
};

// The journal's text and back. Parse fails with "[SystemChangeJournal] ..."
// for any damage.
std::string FormatJournal(const std::vector<SystemChange>& changes);
zulErr::Result<std::vector<SystemChange>> ParseJournal(std::string_view text);

class SystemChangeJournal {
 public:
  // The journal file `name` in `dir`; nothing is read or written yet.
  SystemChangeJournal(std::string dir, std::string name = "tunnelJournal");

  // Records a change (replacing a recorded one that is the same) before it is
  // made. Raises "[SystemChangeJournal] ..." when the file cannot be written:
  // the caller then does not make the change.
  void MustRecord(const SystemChange& c);
  // Forgets a change that has been undone. A failure to write is logged and
  // otherwise ignored (the next start then undoes the change once more, which
  // finds nothing to do).
  void Forget(const SystemChange& c);
  // The changes recorded and not forgotten, from the file on first use.
  std::vector<SystemChange> Changes();
  // Reads the file again: its changes, none when there is no file, or the
  // error of a damaged file, which is then moved aside (name + ".damaged") so
  // that it is reported once and later records start afresh.
  zulErr::Result<std::vector<SystemChange>> Reload();

  const std::string& Path() const { return path_; }

 private:
  zulErr::Result<std::vector<SystemChange>> loadLocked();
  void ensureLoadedLocked();
  zulErr::Status writeLocked();

  std::mutex mu_;
  std::string dir_, name_, path_;
  bool loaded_ = false;
  std::vector<SystemChange> changes_;
};

// The process's journal, in the data directory (kvdb::DataDirectory()).
SystemChangeJournal& ProcessJournal();

// Platform part: renames `from` over `to` in one step (the old `to` replaced).
zulErr::Status RenameOver(const std::string& from, const std::string& to);

}  // namespace kwVpnUnix
