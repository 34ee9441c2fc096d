#include "internal/base/fs/internal_windows.h"

#ifdef _WIN32

#include <aclapi.h>

#include <cerrno>
#include <memory>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/internal_stat.h"
#include "internal/base/sys/internal.h"

namespace tevu::base::fs::internal_windows {
namespace {

// Mode bits as stat(2) reports the type, so that raw_mode reads the same on
// both systems.
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kTypeChar = 0020000;
constexpr uint32_t kTypeFifo = 0010000;

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

// The rights each permission bit grants.
constexpr DWORD kReadRights = FILE_GENERIC_READ;
constexpr DWORD kWriteRights = FILE_GENERIC_WRITE | FILE_DELETE_CHILD;
constexpr DWORD kExecuteRights = FILE_GENERIC_EXECUTE;
// What the owner always keeps, whatever the mode: reading and changing the
// attributes and the access list, and removing or renaming the file, as the
// owner of a file on Linux can whatever its mode says.
constexpr DWORD kOwnerRights =
    DELETE | READ_CONTROL | WRITE_DAC | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

DWORD RightsOf(uint32_t bits) {
  DWORD rights = 0;
  if (bits & 4) rights |= kReadRights;
  if (bits & 2) rights |= kWriteRights;
  if (bits & 1) rights |= kExecuteRights;
  return rights;
}

// The permission bits (0-7) that `mask` grants; generic rights count as what
// they stand for on a file.
uint32_t BitsOf(DWORD mask) {
  if (mask & GENERIC_ALL) return 7;
  uint32_t bits = 0;
  if ((mask & FILE_READ_DATA) || (mask & GENERIC_READ)) bits |= 4;
  if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || (mask & GENERIC_WRITE)) bits |= 2;
  if ((mask & FILE_EXECUTE) || (mask & GENERIC_EXECUTE)) bits |= 1;
  return bits;
}

// A well-known SID (SYSTEM, Everyone, ...), built once.
class KnownSid {
 public:
  explicit KnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof buf_;
    ok_ = CreateWellKnownSid(type, nullptr, buf_, &size) != 0;
  }
  PSID get() { return ok_ ? static_cast<PSID>(buf_) : nullptr; }

 private:
  alignas(8) unsigned char buf_[SECURITY_MAX_SID_SIZE];
  bool ok_ = false;
};

PSID SystemSid() {
  static KnownSid sid(WinLocalSystemSid);
  return sid.get();
}

PSID EveryoneSid() {
  static KnownSid sid(WinWorldSid);
  return sid.get();
}

PSID OwnerRightsSid() {
  static KnownSid sid(WinCreatorOwnerRightsSid);
  return sid.get();
}

// The SID of the user this process runs as, read once from its token.
PSID CurrentUserSid() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.resize(GetLengthSid(sid));
      if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) out.clear();
    }
    CloseHandle(token);
    return out;
  }();
  return user.empty() ? nullptr : const_cast<unsigned char*>(user.data());
}

bool SameSid(PSID a, PSID b) { return a != nullptr && b != nullptr && EqualSid(a, b); }

// One allowed entry of an access list being built.
struct Grant {
  PSID sid;
  DWORD rights;
};

// Builds an access list of `grants` into `acl`, each entry passed on to
// files and directories created below when `inherit` is set. Returns 0 or
// an errno value.
int BuildAcl(const std::vector<Grant>& grants, bool inherit, std::vector<unsigned char>& acl) {
  DWORD size = sizeof(ACL);
  for (const Grant& g : grants) {
    if (g.sid == nullptr) return EIO;
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(g.sid);
  }
  size = (size + 3) & ~DWORD{3};
  acl.assign(size, 0);
  PACL p = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(p, size, ACL_REVISION)) return LastErrno();
  const DWORD flags = inherit ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  for (const Grant& g : grants) {
    if (g.rights == 0) continue;
    if (!AddAccessAllowedAceEx(p, ACL_REVISION, flags, g.rights, g.sid)) return LastErrno();
  }
  return 0;
}

// The permission bits the access list of the open handle grants; see the
// header. A handle whose list cannot be read counts as open to everyone, so
// that a check of "no group or other access" fails rather than passes.
uint32_t ModeOf(HANDLE h, bool directory, DWORD attributes) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  uint32_t mode = 0777;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
    // A missing list (a null DACL) lets everyone in.
    if (dacl != nullptr) {
      uint32_t owner_bits = 0;
      uint32_t other_bits = 0;
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Denials only take away; leaving them out can only show more
        // access than there is, never less.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &ace->SidStart;
        const uint32_t bits = BitsOf(ace->Mask);
        if (SameSid(sid, owner) || SameSid(sid, OwnerRightsSid())) {
          owner_bits |= bits;
        } else if (!SameSid(sid, SystemSid())) {
          other_bits |= bits;
        }
      }
      mode = owner_bits << 6 | other_bits << 3 | other_bits;
    }
    LocalFree(sd);
  }
  if (!directory) mode &= ~uint32_t{0111};
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~uint32_t{0222};
  return mode;
}

Time FromFileTime(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      kUnixEpochTicks;
  int64_t sec = ticks / 10000000;
  int64_t rem = ticks % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  return Time::Unix(sec, rem * 100);
}

}  // namespace

bool WidePath(std::string_view path, std::wstring& out) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  return sys::internal::Widen(path, out);
}

bool Narrow(std::wstring_view wide, std::string& out) { return sys::internal::Narrow(wide, out); }

int LastErrno() { return ErrnoOfWin32(GetLastError()); }

int PathErrno(const std::wstring& wide, DWORD code) {
  if (code != ERROR_PATH_NOT_FOUND && code != ERROR_FILE_NOT_FOUND && code != ERROR_DIRECTORY) {
    return ErrnoOfWin32(code);
  }
  // The nearest ancestor that exists tells which.
  std::wstring prefix = wide;
  for (;;) {
    while (!prefix.empty() && (prefix.back() == L'/' || prefix.back() == L'\\')) prefix.pop_back();
    const size_t cut = prefix.find_last_of(L"/\\");
    if (cut == std::wstring::npos) return ENOENT;
    prefix.resize(cut);
    if (prefix.empty() || prefix.back() == L':') return ENOENT;
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ENOENT : ENOTDIR;
    }
  }
}

bool IsLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (info.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
          info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool IsDirectory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

int StatHandle(HANDLE h, std::string_view name, bool as_link, FileInfo& out) {
  out = FileInfo();
  out.name = internal_stat::BaseName(name);
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    // A console, a pipe, a device: never a regular file.
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastErrno();
    out.mode = 0666;
    out.raw_mode = (type == FILE_TYPE_PIPE ? kTypeFifo : kTypeChar) | out.mode;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return LastErrno();
  const bool link = as_link && IsLink(h);
  out.is_symlink = link;
  out.is_dir = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.is_regular = !link && !out.is_dir;
  out.size = out.is_regular
                 ? static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow)
                 : 0;
  out.mode = link ? 0777 : ModeOf(h, out.is_dir, info.dwFileAttributes);
  out.raw_mode = (link ? kTypeLink : out.is_dir ? kTypeDir : kTypeRegular) | out.mode;
  out.mod_time = FromFileTime(info.ftLastWriteTime);
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

int CreateSecurity::Init(uint32_t mode, bool directory) {
  owner_only_ = (mode & 077) == 0;
  if (!owner_only_) return 0;
  PSID user = CurrentUserSid();
  if (user == nullptr) return EIO;
  // The owner keeps what the mode grants it plus its own rights; a mode of
  // 0 still lets the owner remove the file.
  const std::vector<Grant> grants = {
      {user, RightsOf((mode >> 6) & 7) | kOwnerRights},
      {SystemSid(), FILE_ALL_ACCESS},
  };
  if (int err = BuildAcl(grants, directory, acl_); err != 0) return err;
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_.data()), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return LastErrno();
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  return 0;
}

int SetMode(HANDLE h, uint32_t mode) {
  // The file's owner and group, so that the owner's entry names the owner
  // whoever that is.
  PSID owner = nullptr;
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  const DWORD got =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                      &owner, &group, nullptr, nullptr, &current);
  if (got != ERROR_SUCCESS) return ErrnoOfWin32(got);
  std::unique_ptr<void, decltype(&LocalFree)> free_current(current, &LocalFree);
  const bool directory = IsDirectory(h);

  std::vector<Grant> grants = {
      {owner, RightsOf((mode >> 6) & 7) | kOwnerRights},
      {SystemSid(), FILE_ALL_ACCESS},
  };
  if (((mode >> 3) & 7) != 0 && group != nullptr && !SameSid(group, owner)) {
    grants.push_back({group, RightsOf((mode >> 3) & 7)});
  }
  if ((mode & 7) != 0) grants.push_back({EveryoneSid(), RightsOf(mode & 7)});
  std::vector<unsigned char> acl;
  // Only an owner-only directory passes its list on, as at creation.
  const bool inherit = directory && (mode & 077) == 0;
  if (int err = BuildAcl(grants, inherit, acl); err != 0) return err;

  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd)) {
    return LastErrno();
  }
  return 0;
}

}  // namespace tevu::base::fs::internal_windows

#endif  // _WIN32
