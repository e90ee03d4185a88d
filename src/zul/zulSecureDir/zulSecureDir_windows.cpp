#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>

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
