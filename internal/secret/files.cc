// The custody directory's files: formats, loading, change detection, whole-file
// replacement of a tenant's secrets, the directory lock and access appends.
#include <algorithm>
#include <memory>
#include <tuple>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/secret/internal_files.h"
#include "internal/secret/internal_seal.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::secret {

using base::Error;
using base::Result;
using base::text::Errorf;

const base::json::RecordCodec<AccessEntry>& JsonCodec(const AccessEntry*) {
  static const base::json::RecordCodec<AccessEntry> codec(
      "secret.AccessEntry", {
                                {"secret_ref_id", &AccessEntry::secret_ref_id},
                                {"tenant_id", &AccessEntry::tenant_id},
                                {"actor", &AccessEntry::actor},
                                {"operation", &AccessEntry::operation},
                                {"at", &AccessEntry::at},
                                {"outcome", &AccessEntry::outcome},
                            });
  return codec;
}

namespace {

bool PlainTenant(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

constexpr size_t kTenantLabelLen = 24;

std::string TenantLabel(std::string_view id) {
  std::string label;
  for (char c : id) {
    if (label.size() == kTenantLabelLen) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    label.push_back(keep ? c : '_');
  }
  return label.empty() ? "t" : label;
}

}  // namespace

std::string TenantSlug(std::string_view tenant_id) {
  if (PlainTenant(tenant_id) && !tenant_id.starts_with("t_")) return std::string(tenant_id);
  return "t_" + TenantLabel(tenant_id) + "_" +
         base::encoding::HexEncode(base::crypto::Sha256(tenant_id)).substr(0, 32);
}

namespace internal {
namespace {

// The stored form of a reference: times as text, the empty text for zero.
struct RefJSON {
  std::string secret_ref_id;
  std::string tenant_id;
  std::string name;
  int64_t location = 0;
  std::string handle;
  std::string expires_at;
  std::string created_at;
  std::string rotated_at;
};

const base::json::RecordCodec<RefJSON>& JsonCodec(const RefJSON*) {
  static const base::json::RecordCodec<RefJSON> codec(
      "secret.refJSON", {
                            {"secret_ref_id", &RefJSON::secret_ref_id},
                            {"tenant_id", &RefJSON::tenant_id},
                            {"name", &RefJSON::name},
                            {"location", &RefJSON::location},
                            {"handle", &RefJSON::handle, base::json::kOmitEmpty},
                            {"expires_at", &RefJSON::expires_at, base::json::kOmitEmpty},
                            {"created_at", &RefJSON::created_at},
                            {"rotated_at", &RefJSON::rotated_at, base::json::kOmitEmpty},
                        });
  return codec;
}

struct FileEntry {
  RefJSON ref;
  base::Bytes nonce;
  base::Bytes ciphertext;
};

const base::json::RecordCodec<FileEntry>& JsonCodec(const FileEntry*) {
  static const base::json::RecordCodec<FileEntry> codec("secret.fileEntry",
                                                        {
                                                            {"ref", &FileEntry::ref},
                                                            {"nonce", &FileEntry::nonce},
                                                            {"ciphertext", &FileEntry::ciphertext},
                                                        });
  return codec;
}

struct TenantFile {
  int64_t version = 0;
  std::string tenant_id;
  base::List<FileEntry> entries;
};

const base::json::RecordCodec<TenantFile>& JsonCodec(const TenantFile*) {
  static const base::json::RecordCodec<TenantFile> codec("secret.tenantFile",
                                                         {
                                                             {"version", &TenantFile::version},
                                                             {"tenant_id", &TenantFile::tenant_id},
                                                             {"entries", &TenantFile::entries},
                                                         });
  return codec;
}

RefJSON ToRefJSON(const types::SecretRef& ref) {
  return RefJSON{
      .secret_ref_id = ref.secret_ref_id,
      .tenant_id = ref.tenant_id,
      .name = ref.name,
      .location = static_cast<int64_t>(ref.location),
      .handle = ref.handle,
      .expires_at = timeutil::FormatTime(ref.expires_at),
      .created_at = timeutil::FormatTime(ref.created_at),
      .rotated_at = timeutil::FormatTime(ref.rotated_at),
  };
}

Result<Entry> ToEntry(const FileEntry& in, std::string_view file_tenant) {
  const RefJSON& r = in.ref;
  Entry out;
  out.ref.secret_ref_id = r.secret_ref_id;
  out.ref.tenant_id = r.tenant_id;
  out.ref.name = r.name;
  out.ref.location = static_cast<types::Location>(r.location);
  out.ref.handle = r.handle;
  struct TimeField {
    std::string_view key;
    const std::string& text;
    base::Time& into;
  };
  for (const TimeField& t : {TimeField{"created_at", r.created_at, out.ref.created_at},
                             TimeField{"expires_at", r.expires_at, out.ref.expires_at},
                             TimeField{"rotated_at", r.rotated_at, out.ref.rotated_at}}) {
    Result<base::Time> parsed = timeutil::ParseTime(t.text);
    if (!parsed) {
      return Errorf("reference %q: %v", r.secret_ref_id, Errorf("%s: %w", t.key, parsed.error()));
    }
    t.into = *parsed;
  }
  if (Result<void> valid = out.ref.Validate(); !valid) {
    return Errorf("reference %q is not a valid secret reference: %v", r.secret_ref_id,
                  valid.error());
  }
  if (r.tenant_id != file_tenant) {
    return Errorf("reference %q belongs to tenant %q, not %q", r.secret_ref_id, r.tenant_id,
                  file_tenant);
  }
  if (in.nonce.size() != kNonceLen) {
    return Errorf("reference %q has a %d-byte nonce, want %d", r.secret_ref_id, in.nonce.size(),
                  kNonceLen);
  }
  if (in.ciphertext.size() < kTagLen) {
    return Errorf("reference %q has a %d-byte ciphertext", r.secret_ref_id, in.ciphertext.size());
  }
  out.nonce = in.nonce.str();
  out.ciphertext = in.ciphertext.str();
  return out;
}

// The largest secrets file this store reads: far above what any tenant's
// references take (each value is at most 1 MiB), and a bound on what one bad
// file can make the process hold.
constexpr size_t kMaxSecretsFileBytes = size_t{512} << 20;

Error NotRegular(std::string_view path) {
  return Errorf("%w: %s is not a regular file", ErrCorrupt(), path);
}

// Reads a file through a fixed buffer, refusing one larger than `limit`.
Result<std::string> ReadBounded(std::string_view path, size_t limit, fsutil::FileSystem& fs) {
  Result<std::string> data = fsutil::ReadFileAtMost(path, limit, fs);
  if (data && data->size() > limit) {
    return Errorf("read %s: file is larger than %d bytes", path, limit);
  }
  return data;
}

}  // namespace

Result<std::string> EncodeTenantFile(std::string_view tenant_id, const TenantEntries& entries) {
  TenantFile file{.version = kFileVersion, .tenant_id = std::string(tenant_id)};
  for (const auto& [id, e] : entries) {  // the map is ordered bytewise by id
    file.entries.MakePresent();
    file.entries.push_back(
        FileEntry{ToRefJSON(e.ref), base::Bytes(e.nonce), base::Bytes(e.ciphertext)});
  }
  return base::json::Encode(file);
}

Result<DecodedTenant> DecodeTenantFile(std::string_view path, std::string_view content,
                                       std::string_view slug_arg) {
  // Another kind's file under a secrets file's name would otherwise decode as
  // a tenant holding no secrets. One that looks like a known kind is named at
  // once; one that only lacks a key is refused after the version and tenant
  // checks, whose words say more.
  Result<void> kind = fsutil::CheckDocumentKind(content, fsutil::DocumentKind::kCustodySecrets);
  const fsutil::DocumentKindError* other =
      kind ? nullptr : base::As<fsutil::DocumentKindError>(kind.error());
  if (other != nullptr && other->looks_like) {
    return Errorf("%w: %s %w", ErrCorrupt(), path, kind.error());
  }
  Result<TenantFile> file = base::json::Decode<TenantFile>(content);
  if (!file) return Errorf("%w: %s: %v", ErrCorrupt(), path, file.error());
  if (file->version != kFileVersion) {
    return Errorf("%w: %s has format version %d, want %d", ErrCorrupt(), path, file->version,
                  kFileVersion);
  }
  if (file->tenant_id.empty()) return Errorf("%w: %s names no tenant", ErrCorrupt(), path);
  if (!kind) return Errorf("%w: %s %w", ErrCorrupt(), path, kind.error());
  const std::string slug =
      !slug_arg.empty()
          ? std::string(slug_arg)
          : base::fs::Base(path).substr(0, base::fs::Base(path).size() - kSecretsSuffix.size());
  if (TenantSlug(file->tenant_id) != slug) {
    return Errorf("%w: %s holds custody for tenant %q", ErrCorrupt(), path, file->tenant_id);
  }
  DecodedTenant out{.tenant_id = file->tenant_id};
  for (const FileEntry& fe : file->entries) {
    Result<Entry> e = ToEntry(fe, file->tenant_id);
    if (!e) return Errorf("%w: %s: %v", ErrCorrupt(), path, e.error());
    const std::string id = e->ref.secret_ref_id;
    if (!out.entries.emplace(id, *std::move(e)).second) {
      return Errorf("%w: %s has duplicate reference %q", ErrCorrupt(), path, id);
    }
  }
  return out;
}

std::optional<Pending> ParsePending(std::string_view name) {
  const size_t at = name.rfind(kPendingInfix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = name.substr(at + kPendingInfix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 18) return std::nullopt;
  const std::string_view offset = rest.substr(0, dash);
  const std::string_view digest = rest.substr(dash + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(offset.begin(), offset.end(), digit) || digest.size() != 16 ||
      !std::all_of(digest.begin(), digest.end(), hex)) {
    return std::nullopt;
  }
  Pending p{.slug = std::string(name.substr(0, at)),
            .digest = std::string(digest),
            .name = std::string(name)};
  for (char c : offset) p.offset = p.offset * 10 + (c - '0');  // at most 18 digits: no overflow
  return p;
}

std::string LineDigest(std::string_view line) {
  return base::encoding::HexEncode(base::crypto::Sha256(line)).substr(0, 16);
}

Result<ReadLog> ReadAccessLog(std::string_view path, fsutil::FileSystem& fs) {
  // Appends refuse a link at the log's name, and so does this read.
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs);
  if (!f) {
    if (base::Is(f.error(), fsutil::ErrNotRegular())) return NotRegular(path);
    return Errorf("secret: open %s: %w", path, f.error());
  }
  ReadLog out;
  std::optional<Error> pending;  // a line that did not decode; torn if nothing follows it
  int64_t pending_offset = 0;
  uint64_t number = 0;
  auto take = [&](std::string_view line, int64_t offset, bool terminated) -> Result<void> {
    ++number;
    // An append is acknowledged only once its line feed is written and
    // flushed, so a last line without one is torn whatever it holds: even
    // one that decodes, or only white space, was never reported written.
    if (!terminated) {
      if (!pending) {
        pending = Errorf("%w: %s line %d has no line feed", ErrCorrupt(), path, number);
        pending_offset = offset;
      }
      return base::Ok();
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::text::TrimSpace(line).empty()) return base::Ok();
    if (pending) return *pending;
    Result<AccessEntry> e = base::json::Decode<AccessEntry>(line);
    if (!e) {
      pending = Errorf("%w: %s line %d is not an access entry: %v", ErrCorrupt(), path, number,
                       e.error());
      pending_offset = offset;
      return base::Ok();
    }
    if (e->tenant_id.empty()) return base::Ok();
    if (e->operation.empty()) {
      return Errorf("%w: %s line %d is not attributable", ErrCorrupt(), path, number);
    }
    e->at = e->at.UTC();
    out.entries.push_back(*std::move(e));
    return base::Ok();
  };
  // Lines are cut from a buffer that grows from 64 KiB as long lines need,
  // never beyond kMaxLineBytes.
  fsutil::LineReader reader(**f, kMaxLineBytes);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Errorf("secret: read %s: %w", path, next.error());
    if (!next->has_value()) break;
    const fsutil::Line& line = **next;
    if (Result<void> r = take(line.text, line.offset, line.terminated); !r) {
      return std::move(r).error();
    }
  }
  out.torn = pending.has_value();
  if (out.torn) {
    // The torn line and whatever blank lines follow it: the bytes a repair
    // keeps aside.
    Result<base::fs::FileInfo> info = (*f)->Stat();
    if (!info) return Errorf("secret: read %s: %w", path, info.error());
    out.torn_offset = pending_offset;
    out.tail.resize(static_cast<size_t>(std::max<int64_t>(info->size - pending_offset, 0)));
    Result<size_t> n = (*f)->ReadAt(out.tail.data(), out.tail.size(), pending_offset);
    if (!n) return Errorf("secret: read %s: %w", path, n.error());
    out.tail.resize(*n);
  }
  return out;
}

Result<std::vector<FileBacking::Listed>> FileBacking::ListFiles(
    std::string_view suffix, std::vector<Pending>* pending) const {
  Result<std::vector<base::fs::DirEntry>> entries = fs_.ReadDir(dir_);
  if (!entries) return Errorf("secret: read custody directory: %w", entries.error());
  std::vector<Listed> out;
  if (pending != nullptr) pending->clear();
  for (const base::fs::DirEntry& e : *entries) {  // sorted by name
    if (e.is_dir) continue;
    if (e.name.ends_with(suffix)) out.push_back({e.name, base::fs::Join(dir_, e.name)});
    if (pending == nullptr) continue;
    if (std::optional<Pending> p = ParsePending(e.name)) pending->push_back(*std::move(p));
  }
  if (pending != nullptr) {
    // A tenant's changes in the order they were made, should a settle that
    // failed part-way have left two.
    std::sort(pending->begin(), pending->end(), [](const Pending& a, const Pending& b) {
      return std::tie(a.slug, a.offset) < std::tie(b.slug, b.offset);
    });
  }
  return out;
}

Result<bool> FileBacking::LineWritten(const Pending& p) const {
  const std::string path = base::fs::Join(dir_, p.slug + std::string(kAccessSuffix));
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs_);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return false;
    if (base::Is(f.error(), fsutil::ErrNotRegular())) return NotRegular(path);
    return Errorf("secret: open %s: %w", path, f.error());
  }
  // Only the lines from the offset on: every line before it was written
  // before the change was begun.
  fsutil::File& file = **f;
  fsutil::LineReader reader(
      [&file, at = p.offset](char* buf, size_t n) mutable -> Result<size_t> {
        Result<size_t> got = file.ReadAt(buf, n, at);
        if (got) at += static_cast<int64_t>(*got);
        return got;
      },
      kMaxLineBytes);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Errorf("secret: read %s: %w", path, next.error());
    if (!next->has_value() || !(*next)->terminated) return false;
    if (LineDigest((*next)->text) == p.digest) return true;
  }
}

void FileBacking::NoteStamp(const std::string& path,
                            std::map<std::string, FileStamp>& stamps) const {
  const std::string name = base::fs::Base(path);
  Result<base::fs::FileInfo> info = fs_.Stat(path);
  if (!info) {
    stamps.erase(name);
    return;
  }
  stamps[name] = FileStamp{info->size, info->mod_time};
}

Result<void> FileBacking::Reload(Tenants& tenants) {
  // A pending change that a writer puts in place while this reads it is
  // read again from where it went.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    bool vanished = false;
    Result<void> r = ReloadOnce(tenants, vanished);
    if (r || !vanished || attempt == kAttempts) return r;
  }
}

Result<void> FileBacking::ReloadOnce(Tenants& tenants, bool& vanished) {
  std::vector<Pending> pending;
  Result<std::vector<Listed>> files = ListFiles(kSecretsSuffix, &pending);
  if (!files) return std::move(files).error();
  // Stamps go into a fresh set that replaces the old one only when every file
  // passed, so a reload that failed part-way is tried again at the next read.
  std::map<std::string, FileStamp> stamps;
  Tenants loaded;
  for (const Listed& file : *files) {
    NoteStamp(file.path, stamps);
    Result<std::string> content = ReadBounded(file.path, kMaxSecretsFileBytes, fs_);
    if (!content) {
      if (base::Is(content.error(), fsutil::ErrNotRegular())) return NotRegular(file.path);
      return Errorf("secret: read %s: %w", file.path, content.error());
    }
    Result<DecodedTenant> decoded = DecodeTenantFile(file.path, *content);
    base::crypto::SecureZero(*content);
    if (!decoded) return std::move(decoded).error();
    loaded[decoded->tenant_id] = std::move(decoded->entries);
  }
  for (const Pending& p : pending) {
    Result<bool> written = LineWritten(p);
    if (!written) return std::move(written).error();
    if (!*written) continue;  // not begun as far as anyone was told
    const std::string path = base::fs::Join(dir_, p.name);
    Result<std::string> content = ReadBounded(path, kMaxSecretsFileBytes, fs_);
    if (!content) {
      if (base::Is(content.error(), base::fs::ErrNotExist())) vanished = true;
      if (base::Is(content.error(), fsutil::ErrNotRegular())) return NotRegular(path);
      return Errorf("secret: read %s: %w", path, content.error());
    }
    Result<DecodedTenant> decoded = DecodeTenantFile(path, *content, p.slug);
    base::crypto::SecureZero(*content);
    if (!decoded) return std::move(decoded).error();
    loaded[decoded->tenant_id] = std::move(decoded->entries);
  }
  stamps_ = std::move(stamps);
  tenants = std::move(loaded);
  return base::Ok();
}

Result<void> FileBacking::Load(Tenants& tenants, AccessLogs& logs) {
  if (Result<void> r = Reload(tenants); !r) return r;
  Result<std::vector<Listed>> files = ListFiles(kAccessSuffix);
  if (!files) return std::move(files).error();
  AccessLogs loaded;
  for (const Listed& file : *files) {
    Result<ReadLog> log = ReadAccessLog(file.path, fs_);
    if (!log) return std::move(log).error();
    const std::string slug = file.name.substr(0, file.name.size() - kAccessSuffix.size());
    if (log->torn) torn_.insert(slug);
    for (AccessEntry& e : log->entries) {
      if (TenantSlug(e.tenant_id) != slug) {
        return Errorf("%w: %s holds an access entry for tenant %q", ErrCorrupt(), file.path,
                      e.tenant_id);
      }
      loaded[e.tenant_id].push_back(std::move(e));
    }
  }
  logs = std::move(loaded);
  return base::Ok();
}

bool FileBacking::ChangedOnDisk() {
  std::vector<Pending> pending;
  Result<std::vector<Listed>> files = ListFiles(kSecretsSuffix, &pending);
  if (!files) return true;
  // A pending change may stand by now, its line written since the last read.
  if (!pending.empty()) return true;
  if (files->size() != stamps_.size()) return true;
  for (const Listed& file : *files) {
    Result<base::fs::FileInfo> info = fs_.Stat(file.path);
    if (!info) return true;
    auto it = stamps_.find(file.name);
    if (it == stamps_.end() || it->second != FileStamp{info->size, info->mod_time}) return true;
  }
  return false;
}

Result<std::function<void()>> FileBacking::LockExclusive() {
  // The lock every store in a directory takes, and the directory judged again
  // under it, so that no writer of another kind can have begun a store here.
  Result<std::unique_ptr<fsutil::File>> store = fsutil::LockStoreDir(
      fs_, dir_, fsutil::StoreKind::kCustody, "secret", fsutil::LockWait::kYes);
  if (!store) return std::move(store).error();
  // The custody's own lock as well, under it: the writers of the releases
  // before store.lock take only this one, and may still be at work here.
  const std::string path = base::fs::Join(dir_, kLockName);
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenLockFile(path, fs_);
  if (!f) {
    (void)(*store)->Close();
    return Errorf("secret: open custody lock %s: %w", path, f.error());
  }
  if (Result<void> locked = (*f)->LockExclusiveWait(); !locked) {
    (void)(*f)->Close();
    (void)(*store)->Close();
    return Errorf("secret: lock custody directory %s: %w", dir_, locked.error());
  }
  // Closing the lock files releases the locks, the custody's first.
  std::shared_ptr<fsutil::File> held = *std::move(f);
  std::shared_ptr<fsutil::File> held_store = *std::move(store);
  locked_ = true;
  return std::function<void()>([this, held, held_store] {
    locked_ = false;
    (void)held->Close();
    (void)held_store->Close();
  });
}

namespace {

// Writes `data` as the file `path` in one step, through a temporary file,
// with the custody's words for each step that can fail.
Result<void> ReplaceCustodyFile(std::string_view path, std::string_view data,
                                fsutil::FileSystem& fs) {
  Result<void> replaced = fsutil::ReplaceFile(path, data, {}, fs);
  if (replaced) return replaced;
  const auto* failure = base::As<fsutil::ReplaceFailure>(replaced.error());
  const std::string tmp = failure != nullptr ? failure->temp_path : "";
  switch (failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("secret: create temporary custody file: %w", replaced.error());
    case fsutil::ReplaceStage::kWrite:
      return Errorf("secret: write %s: %w", tmp, replaced.error());
    case fsutil::ReplaceStage::kSync:
      return Errorf("secret: flush %s: %w", tmp, replaced.error());
    case fsutil::ReplaceStage::kClose:
      return Errorf("secret: close %s: %w", tmp, replaced.error());
    case fsutil::ReplaceStage::kChmod:
      return Errorf("secret: chmod %s: %w", tmp, replaced.error());
    case fsutil::ReplaceStage::kRename:
      return Errorf("secret: replace %s: %w", path, replaced.error());
    case fsutil::ReplaceStage::kSyncDir:
      break;
  }
  return replaced;
}

}  // namespace

Result<void> FileBacking::Settle() {
  std::vector<Pending> pending;
  if (Result<std::vector<Listed>> r = ListFiles(kSecretsSuffix, &pending); !r) {
    return std::move(r).error();
  }
  for (const Pending& p : pending) {
    const std::string path = base::fs::Join(dir_, p.name);
    Result<bool> written = LineWritten(p);
    if (!written) return std::move(written).error();
    if (!*written) {
      if (Result<void> r = fs_.Remove(path); !r) {
        return Errorf("secret: remove %s: %w", path, r.error());
      }
      continue;
    }
    const std::string target = base::fs::Join(dir_, p.slug + std::string(kSecretsSuffix));
    if (Result<void> r = fs_.Rename(path, target); !r) {
      return Errorf("secret: replace %s: %w", target, r.error());
    }
    if (Result<void> r = fsutil::SyncDir(dir_, fs_); !r) return r;
  }
  return base::Ok();
}

Result<void> FileBacking::Change(std::string_view tenant_id, const TenantEntries& entries,
                                 const AccessEntry& entry, std::vector<AccessEntry>& appended) {
  Result<std::string> data = EncodeTenantFile(tenant_id, entries);
  if (!data) return Errorf("secret: encode custody for tenant %q: %w", tenant_id, data.error());
  Result<std::string> line = EncodeLine(entry);
  if (!line) return std::move(line).error();
  if (Result<void> r = SetAsideIfTorn(entry, appended); !r) return r;
  // The line goes at the log's end, or later when opens of other stores,
  // which take no lock, append first.
  const std::string log = AccessPath(tenant_id);
  int64_t offset = 0;
  if (Result<base::fs::FileInfo> info = fs_.Stat(log); info) {
    offset = info->size;
  } else if (!base::Is(info.error(), base::fs::ErrNotExist())) {
    return Errorf("%w: tenant %q: %v", ErrAccessLog(), tenant_id, info.error());
  }
  const std::string pending =
      SecretsPath(tenant_id) + ".pending-" + std::to_string(offset) + "-" + LineDigest(*line);
  if (Result<void> r = ReplaceCustodyFile(pending, *data, fs_); !r) {
    if (const auto* f = base::As<fsutil::ReplaceFailure>(r.error());
        f != nullptr && f->stage == fsutil::ReplaceStage::kSyncDir) {
      (void)fs_.Remove(pending);
    }
    return r;
  }
  if (Result<void> r = guard_.AppendLineSync(dir_, log, *line, fs_); !r) {
    // An append that was undone leaves no line, so its change never stands;
    // one whose outcome is uncertain is judged by the log at the next write.
    if (!base::Is(r.error(), fsutil::ErrAppendUncertain())) (void)fs_.Remove(pending);
    return Errorf("%w: tenant %q: %v", ErrAccessLog(), tenant_id, r.error());
  }
  appended.push_back(entry);
  // The change stands: its file and its line are durable. Putting the file
  // in place is the next write's when it cannot be done here.
  const std::string path = SecretsPath(tenant_id);
  if (fs_.Rename(pending, path)) (void)fsutil::SyncDir(dir_, fs_);
  NoteStamp(path, stamps_);
  return base::Ok();
}

Result<std::string> FileBacking::EncodeLine(const AccessEntry& entry) const {
  if (base::text::TrimSpace(entry.tenant_id).empty()) {
    return Errorf("%w: access entry names no tenant", ErrAccessLog());
  }
  Result<std::string> line = base::json::Encode(entry);
  if (!line) return Errorf("%w: encode access entry: %v", ErrAccessLog(), line.error());
  return line;
}

Result<void> FileBacking::SetAsideIfTorn(const AccessEntry& entry,
                                         std::vector<AccessEntry>& appended) {
  const std::string slug = TenantSlug(entry.tenant_id);
  if (!torn_.contains(slug)) return base::Ok();
  if (Result<void> r = SetAsideTornLine(entry, appended); !r) {
    return Errorf("%w: tenant %q access log has a torn final line that could not be set aside: %v",
                  ErrAccessLog(), entry.tenant_id, r.error());
  }
  torn_.erase(slug);
  return base::Ok();
}

Result<void> FileBacking::LogAccess(const AccessEntry& entry, std::vector<AccessEntry>& appended) {
  Result<std::string> line = EncodeLine(entry);
  if (!line) return std::move(line).error();
  if (Result<void> r = SetAsideIfTorn(entry, appended); !r) return r;
  if (Result<void> r = guard_.AppendLineSync(dir_, AccessPath(entry.tenant_id), *line, fs_); !r) {
    return Errorf("%w: tenant %q: %v", ErrAccessLog(), entry.tenant_id, r.error());
  }
  appended.push_back(entry);
  return base::Ok();
}

// A torn final line is what an append cut short left behind (a full disk, a
// crash): no caller was told it was written. It is kept, not dropped, and the
// log says so in a line of its own.
Result<void> FileBacking::SetAsideTornLine(const AccessEntry& entry,
                                           std::vector<AccessEntry>& appended) {
  // Opens append without the directory lock, but only to logs that end in a
  // newline; the cut happens under the lock, so that two stores never cut
  // one log at once. A write of this store may already hold it.
  std::function<void()> release;
  if (!locked_) {
    Result<std::function<void()>> held = LockExclusive();
    if (!held) return std::move(held).error();
    release = *std::move(held);
  }
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } unlock{release};
  const std::string path = AccessPath(entry.tenant_id);
  // Read again under the lock: another store may have set the line aside
  // since this one was loaded.
  Result<ReadLog> log = ReadAccessLog(path, fs_);
  if (!log) return std::move(log).error();
  if (!log->torn) return base::Ok();
  Result<std::string> side = fsutil::MoveTornTail(path, log->torn_offset, log->tail, fs_);
  if (!side) return std::move(side).error();
  AccessEntry note{
      .secret_ref_id = base::fs::Base(*side),
      .tenant_id = entry.tenant_id,
      .actor = entry.actor,
      .operation = "set_aside",
      .at = entry.at,
      .outcome = "ok",
  };
  Result<std::string> line = base::json::Encode(note);
  if (!line) return Errorf("encode access entry: %v", line.error());
  if (Result<void> r = guard_.AppendLineSync(dir_, path, *line, fs_); !r) return r;
  appended.push_back(std::move(note));
  return base::Ok();
}

std::string FileBacking::SecretsPath(std::string_view tenant_id) const {
  return base::fs::Join(dir_, TenantSlug(tenant_id) + std::string(kSecretsSuffix));
}

std::string FileBacking::AccessPath(std::string_view tenant_id) const {
  return base::fs::Join(dir_, TenantSlug(tenant_id) + std::string(kAccessSuffix));
}

}  // namespace internal
}  // namespace tevu::secret
