#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "zul/zulRand/zulRand.h"
#include "zul/zulSecureDir/zulSecureDir.h"
#include "zul/zulSys/zulSys.h"

namespace zulSecureDir {
namespace {

zulErr::Error SysError(const char* op, const std::string& path, DWORD code) {
  return zulErr::Error(std::string(op) + " " + path + ": " + zulSys::SystemErrorText(code));
}

// The protected DACL: full control for SYSTEM and Administrators, inherited by
// files and folders below; nobody else.
class OwnerOnlyAcl {
 public:
  OwnerOnlyAcl() {
    DWORD size = sizeof system_;
    ok_ = CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size);
    size = sizeof admins_;
    ok_ = ok_ && CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size);
    if (!ok_) {
      error_ = GetLastError();
      return;
    }
    EXPLICIT_ACCESS_W ea[2] = {};
    PSID sids[2] = {system_, admins_};
    for (int i = 0; i < 2; ++i) {
      ea[i].grfAccessPermissions = FILE_ALL_ACCESS;
      ea[i].grfAccessMode = SET_ACCESS;
      ea[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
      ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      ea[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
      ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    error_ = SetEntriesInAclW(2, ea, nullptr, &acl);
    acl_.reset(acl);
    ok_ = error_ == ERROR_SUCCESS;
  }
  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  PACL acl() const { return static_cast<PACL>(acl_.get()); }
  PSID admins() { return admins_; }

  // A security descriptor with this DACL, for objects created with it.
  SECURITY_DESCRIPTOR descriptor() {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl(), FALSE);
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return sd;
  }

 private:
  alignas(8) BYTE system_[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE admins_[SECURITY_MAX_SID_SIZE];
  zulSys::UniqueWinLocal acl_;
  bool ok_ = false;
  DWORD error_ = 0;
};

// Applies the protected DACL (and, where the token allows, the Administrators
// owner) to `path`.
DWORD Protect(const std::wstring& path, OwnerOnlyAcl& acl) {
  const SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                   dacl | OWNER_SECURITY_INFORMATION, acl.admins(), nullptr,
                                   acl.acl(), nullptr);
  if (rc == ERROR_SUCCESS) return rc;
  // Not allowed to name the owner (a token without Administrators): the DACL
  // alone still shuts everyone else out.
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, dacl, nullptr,
                               nullptr, acl.acl(), nullptr);
}

zulErr::Status makeDirectory(const std::string& dir, OwnerOnlyAcl& acl) {
  const std::wstring wdir = zulSys::Widen(dir);
  const std::filesystem::path parent = std::filesystem::path(wdir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(wdir).root_path()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return zulErr::Fail(SysError("mkdir", dir, static_cast<DWORD>(ec.value())));
  }
  // Created with the protected DACL, so it is never open to others, not even briefly.
  SECURITY_DESCRIPTOR sd = acl.descriptor();
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (!CreateDirectoryW(wdir.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    return zulErr::Fail(SysError("mkdir", dir, GetLastError()));
  const DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return zulErr::Fail(SysError("stat", dir, GetLastError()));
  // A junction or link could lead the file elsewhere.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return zulErr::Fail(zulErr::Error("mkdir " + dir + ": not a plain directory"));
  if (DWORD rc = Protect(wdir, acl); rc != ERROR_SUCCESS)
    return zulErr::Fail(SysError("protect", dir, rc));
  return {};
}

// The SIDs an entry of a claimed directory may be owned by: Administrators,
// SYSTEM and the process's own user (the owner of what an elevated process
// makes is Administrators or, by policy, its user). Nobody else can make a
// file owned by one of these.
class TrustedOwners {
 public:
  TrustedOwners() {
    for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
      std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
      DWORD size = static_cast<DWORD>(sid.size());
      if (CreateWellKnownSid(type, nullptr, sid.data(), &size)) sids_.push_back(std::move(sid));
    }
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    zulSys::UniqueWinHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return;
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const BYTE* first = static_cast<const BYTE*>(user);
    sids_.emplace_back(first, first + GetLengthSid(user));
  }
  bool contains(PSID sid) const {
    return std::any_of(sids_.begin(), sids_.end(), [sid](const std::vector<BYTE>& s) {
      return EqualSid(sid, const_cast<BYTE*>(s.data()));
    });
  }

 private:
  std::vector<std::vector<BYTE>> sids_;
};

// Empty when the entry at `path` is neither a reparse point nor owned by
// anyone but `owners`; else why not. The entry itself is opened, never what a
// link leads to.
std::string untrustedEntry(const std::wstring& path, const TrustedOwners& owners) {
  zulSys::UniqueWinHandle h(
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // A DACL that refuses administrators even a look is not one of ours.
  if (!h) return "cannot be examined (" + zulSys::SystemErrorText(GetLastError()) + ")";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return "cannot be examined (" + zulSys::SystemErrorText(GetLastError()) + ")";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link or reparse point";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "owner unknown (" + zulSys::SystemErrorText(rc) + ")";
  zulSys::UniqueWinLocal held(sd);  // owner points into it
  if (owner == nullptr || !owners.contains(owner)) return "has another owner";
  return {};
}

// Empty when the directory `dir` and every entry directly in it may be trusted;
// else what was found first.
std::string untrustedDirectory(const std::wstring& dir) {
  const TrustedOwners owners;
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return "is not a directory";
  if (std::string why = untrustedEntry(dir, owners); !why.empty()) return why;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = dir + L"\\*";
  HANDLE raw =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return "cannot be listed (" + zulSys::SystemErrorText(err) + ")";
  }
  struct FindCloser {
    HANDLE h;
    ~FindCloser() { FindClose(h); }
  } closer{raw};
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return zulSys::Narrow(name) + " is a link or reparse point";
    if (std::string why = untrustedEntry(dir + L"\\" + name, owners); !why.empty())
      return zulSys::Narrow(name) + " " + why;
  } while (FindNextFileW(raw, &found));
  const DWORD err = GetLastError();
  if (err != ERROR_NO_MORE_FILES) return "cannot be listed (" + zulSys::SystemErrorText(err) + ")";
  return {};
}

// Writes all of `bytes` to `f`.
zulErr::Status writeAll(HANDLE f, const std::string& path, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(f, bytes.data() + done, n, &wrote, nullptr))
      return zulErr::Fail(SysError("write", path, GetLastError()));
    done += wrote;
  }
  return {};
}

}  // namespace

zulErr::Result<std::string> MakeFreshDirectory(const std::vector<std::string>& parents,
                                               const std::string& prefix) {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return zulErr::Fail(SysError("protect", prefix, acl.error()));
  // A name that exists is drawn again; 128 random bits make a second clash
  // all but impossible, so a few draws are plenty.
  constexpr int kDraws = 4;
  std::string failures;
  for (const std::string& parent : parents) {
    DWORD last = ERROR_SUCCESS;
    for (int i = 0; i < kDraws; ++i) {
      const std::string dir = Join(parent, prefix + "-" + zulRand::MustCryptoRandHex(16));
      SECURITY_DESCRIPTOR sd = acl.descriptor();
      SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
      if (CreateDirectoryW(zulSys::Widen(dir).c_str(), &sa)) {
        // Ours from the start; the owner becomes Administrators where the
        // token allows (the DACL above already shuts everyone else out).
        (void)Protect(zulSys::Widen(dir), acl);
        return dir;
      }
      last = GetLastError();
      if (last != ERROR_ALREADY_EXISTS) break;
    }
    if (!failures.empty()) failures += "; ";
    failures += SysError("mkdir", Join(parent, prefix + "-*"), last).Message();
  }
  if (failures.empty()) failures = "mkdir " + prefix + ": no parent directory";
  return zulErr::Fail(failures);
}

zulErr::Result<std::string> ClaimDirectory(const std::string& dir) {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return zulErr::Fail(SysError("protect", dir, acl.error()));
  std::wstring wdir = zulSys::Widen(dir);
  while (wdir.size() > 3 && (wdir.back() == L'\\' || wdir.back() == L'/')) wdir.pop_back();
  const std::filesystem::path parent = std::filesystem::path(wdir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(wdir).root_path()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return zulErr::Fail(SysError("mkdir", dir, static_cast<DWORD>(ec.value())));
  }

  std::string aside;
  if (GetFileAttributesW(wdir.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const std::string why = untrustedDirectory(wdir);
    if (why.empty()) return aside;
    aside = zulSys::Narrow(wdir) + ".untrusted-" + zulRand::MustCryptoRandHex(8);
    // Renaming moves a link or junction itself, never what it leads to.
    if (!MoveFileExW(wdir.c_str(), zulSys::Widen(aside).c_str(), 0))
      return zulErr::Fail(SysError("move aside", dir + " (" + why + ")", GetLastError()));
  } else if (const DWORD err = GetLastError();
             err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
    return zulErr::Fail(SysError("stat", dir, err));
  }
  // Protected from its creation; a name that is back already was made by
  // someone else in the meantime.
  SECURITY_DESCRIPTOR sd = acl.descriptor();
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (!CreateDirectoryW(wdir.c_str(), &sa))
    return zulErr::Fail(SysError("mkdir", dir, GetLastError()));
  (void)Protect(wdir, acl);  // the owner, where the token allows
  return aside;
}

zulErr::Status WriteNewFile(const std::string& dir, const std::string& name,
                            std::string_view bytes) {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return zulErr::Fail(SysError("protect", dir, acl.error()));
  const std::string path = Join(dir, name);
  SECURITY_DESCRIPTOR sd = acl.descriptor();
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  zulSys::UniqueWinHandle f(
      CreateFileW(zulSys::Widen(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) return zulErr::Fail(SysError("open", path, GetLastError()));
  return writeAll(f.get(), path, bytes);
}

std::string DirectoryProtection() {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return "error " + std::to_string(acl.error());
  SECURITY_DESCRIPTOR sd = acl.descriptor();
  SetSecurityDescriptorOwner(&sd, acl.admins(), FALSE);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr))
    return "error " + std::to_string(GetLastError());
  zulSys::UniqueWinLocal owner(text);
  return zulSys::Narrow(text);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

zulErr::Status MakeDirectory(const std::string& dir) {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return zulErr::Fail(SysError("protect", dir, acl.error()));
  return makeDirectory(dir, acl);
}

zulErr::Status WriteFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  OwnerOnlyAcl acl;
  if (!acl.ok()) return zulErr::Fail(SysError("protect", dir, acl.error()));
  if (auto st = makeDirectory(dir, acl); !st) return st;

  const std::string path = Join(dir, name);
  const std::wstring wpath = zulSys::Widen(path);
  SECURITY_DESCRIPTOR sd = acl.descriptor();
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  {
    zulSys::UniqueWinHandle f(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!f) return zulErr::Fail(SysError("open", path, GetLastError()));
    if (auto st = writeAll(f.get(), path, bytes); !st) return st;
  }
  // An older file keeps the security it had: give it the protected DACL too
  // (after closing it: the handle above shares nothing).
  if (DWORD rc = Protect(wpath, acl); rc != ERROR_SUCCESS)
    return zulErr::Fail(SysError("protect", path, rc));
  return {};
}

}  // namespace zulSecureDir
