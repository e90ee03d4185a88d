// Directories that only the system and administrators can change, and files
// written into them: the client's cache and the driver installer it runs.
//
// Windows: the directory carries a protected DACL granting full control to SYSTEM
// and Administrators only (inherited by its files), with Administrators as owner
// where the token allows; it is created that way and the protection is applied
// again on every write. Linux: the directory is owned by the process's user
// with mode 0700, files are 0600. On both, a directory that is a link (or a
// junction) is refused and files are never reached through a link. A folder
// that may have been made in advance by someone else is never trusted: its
// user claims it with ClaimDirectory before reading anything from it.
//
// Safe to call from any thread; callers serialise writes to one file themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulSecureDir {

// Creates `dir` with its missing parents and (re)applies its owner-only protection.
zulErr::Status MakeDirectory(const std::string& dir);

// Makes sure that `dir` holds only what this program (or an administrator) put
// there, before anything in it is read. When it exists and it, or any entry
// directly in it, has another owner (Windows: neither Administrators, SYSTEM
// nor the process's own user; Linux: not the process's user), or is a link, a
// junction or other reparse point, or cannot be examined, it is renamed to
// `dir` + ".untrusted-" + 16 random hexadecimal digits, link and all (nothing
// is followed), and a new directory is created in its place with the
// protection above given at its creation; a name that has come back by then
// is a failure. A missing `dir` is created the same way (missing parents with
// ordinary protection). Returns the name the old directory got; empty when
// there was none or it was kept.
zulErr::Result<std::string> ClaimDirectory(const std::string& dir);

// MakeDirectory, then replaces the content of file `name` in `dir` with `bytes`;
// the file gets the same protection.
zulErr::Status WriteFile(const std::string& dir, const std::string& name, std::string_view bytes);

// A new directory named `prefix` + "-" + 32 random hexadecimal digits under the
// first of `parents` where one can be made, created with the protection above
// from its first moment (Windows: the security descriptor is given to the call
// that creates it), so that nobody can have prepared it or opened it before.
// An existing directory is never used: a name that exists is drawn again.
// Returns the new directory's path; on failure, what each parent answered.
zulErr::Result<std::string> MakeFreshDirectory(const std::vector<std::string>& parents,
                                               const std::string& prefix);

// Creates file `name` in `dir` with `bytes` and the protection above; fails
// when the name exists already (nothing is ever reached through a link).
zulErr::Status WriteNewFile(const std::string& dir, const std::string& name,
                            std::string_view bytes);

// `dir` and `name` joined with the platform's separator.
std::string Join(const std::string& dir, const std::string& name);

// The protection MakeDirectory gives, in the platform's own notation (Windows:
// SDDL of owner and DACL; Linux: mode and owner).
std::string DirectoryProtection();

}  // namespace zulSecureDir
