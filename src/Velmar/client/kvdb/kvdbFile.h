// Platform part of the file store: the files under the protected directory.
#pragma once

#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace kvdb {

// Whether anything (a directory, a file, a link) has the name `dir`.
bool StoreDirectoryExists(const std::string& dir);

// The bytes of file `name` in `dir`; KeyNotExist when it does not exist.
zulErr::Result<std::string> ReadStoreFile(const std::string& dir, const std::string& name);

// Creates `dir` with its missing parents, (re)applies its owner-only protection,
// then replaces the content of file `name` in it with `bytes`.
zulErr::Status WriteStoreFile(const std::string& dir, const std::string& name,
                              std::string_view bytes);

// The protection WriteStoreFile gives the directory, in the platform's own
// notation (Windows: SDDL of owner and DACL; Linux: mode and owner).
std::string DirectoryProtection();

}  // namespace kvdb
