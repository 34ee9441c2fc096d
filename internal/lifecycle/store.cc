#include "internal/lifecycle/store.h"

#include <algorithm>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::lifecycle {
namespace {

using base::text::Errorf;

constexpr std::string_view kOffboardings = "offboardings";

std::string FileName(std::string_view tenant_id, std::string_view agent_id) {
  return Slug(tenant_id) + "__" + Slug(agent_id) + ".json";
}

// The file's bytes, refused past kMaxRecordFileBytes so that a stray huge
// file cannot exhaust memory.
base::Result<std::string> ReadBounded(const std::string& path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxRecordFileBytes, fs);
  if (data && data->size() > kMaxRecordFileBytes) {
    return Errorf("read %s: file is larger than %d bytes", path, kMaxRecordFileBytes);
  }
  return data;
}

base::Result<void> WriteJSONAtomic(const std::string& path, const std::string& data,
                                   fsutil::FileSystem& fs) {
  auto r = fsutil::ReplaceFile(path, data, {}, fs);
  if (r) return r;
  const fsutil::ReplaceFailure* failure = base::As<fsutil::ReplaceFailure>(r.error());
  if (failure == nullptr) return r;
  switch (failure->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("lifecycle: create temporary register file: %w", r.error());
    case fsutil::ReplaceStage::kWrite:
      return Errorf("lifecycle: write the register file: %w", r.error());
    case fsutil::ReplaceStage::kSync:
      return Errorf("lifecycle: flush the register file: %w", r.error());
    case fsutil::ReplaceStage::kClose:
      return Errorf("lifecycle: close the register file: %w", r.error());
    case fsutil::ReplaceStage::kChmod:
    case fsutil::ReplaceStage::kRename:
      return Errorf("lifecycle: install the register file: %w", r.error());
    case fsutil::ReplaceStage::kSyncDir:
      return r;
  }
  return r;
}

template <typename T>
base::Result<std::string> EncodeFile(const T& rec) {
  auto text = base::json::Encode(rec, {.indent = "  "});
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

// The stored record at `path`, when one decodes there.
template <typename T>
std::optional<T> Stored(const std::string& path, fsutil::FileSystem& fs) {
  auto data = ReadBounded(path, fs);
  if (!data) return std::nullopt;
  auto rec = base::json::Decode<T>(*data);
  if (!rec) return std::nullopt;
  return *std::move(rec);
}

base::Result<void> Verify(const Record& rec) {
  if (rec.record_hash.empty()) {
    return Errorf(
        "lifecycle: the stored record for %s carries no record_hash; the seal was removed after it "
        "was stored, and a record that cannot be verified cannot be answered from",
        rec.agent_id);
  }
  auto h = Hash(rec);
  if (!h) return h.error();
  if (*h != rec.record_hash) {
    return Errorf(
        "lifecycle: the stored record for %s does not match its own hash; it was edited after it "
        "was sealed",
        rec.agent_id);
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("lifecycle: the register holds no such agent");
  return err;
}

std::string Slug(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const int width = base::text::DecodeRune(id.substr(i)).size;
    out.push_back('_');
    i += width <= 0 ? 1 : static_cast<size_t>(width);
  }
  return out.empty() ? "unnamed" : out;
}

base::Result<Store> OpenStore(std::string_view dir, fsutil::FileSystem& fs) {
  if (base::text::TrimSpace(dir).empty()) {
    return base::Error::New("lifecycle: the register requires a directory");
  }
  if (auto m = fs.MkdirAll(dir, 0700); !m) {
    return Errorf("lifecycle: create register directory: %w", m.error());
  }
  return Store(std::string(dir), fs);
}

base::Result<Record> Store::Save(const Record& rec) {
  if (auto v = rec.Validate(); !v) return v.error();
  const std::string path = base::fs::Join(dir_, FileName(rec.tenant_id, rec.agent_id));
  if (auto old = Stored<Record>(path, *fs_);
      old && (old->agent_id != rec.agent_id || old->tenant_id != rec.tenant_id)) {
    return Errorf(
        "lifecycle: the register file %s already holds agent %q of tenant %q; two agents whose ids "
        "differ only in punctuation cannot share a file",
        path, old->agent_id, old->tenant_id);
  }
  Record out = rec;
  auto h = Hash(out);
  if (!h) return Errorf("lifecycle: hash the onboarding record: %w", h.error());
  out.record_hash = *h;
  if (out.sealed_at.IsZero()) out.sealed_at = base::SystemClockInstance().Now().UTC();
  auto data = EncodeFile(out);
  if (!data) return data.error();
  if (auto w = WriteJSONAtomic(path, *data, *fs_); !w) return w.error();
  return out;
}

base::Result<Record> Store::Get(std::string_view tenant_id, std::string_view agent_id) {
  const std::string path = base::fs::Join(dir_, FileName(tenant_id, agent_id));
  auto data = ReadBounded(path, *fs_);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrNotExist())) {
      return Errorf("%w: %s in tenant %s", ErrNotFound(), agent_id, tenant_id);
    }
    return data.error();
  }
  // A record is hashed: one that names a key twice, or in two letter cases,
  // would read as another record to another reader.
  auto rec = base::json::Decode<Record>(*data, base::json::DecodeMode::kLenient,
                                        base::json::RepeatedKeys::kRefuse);
  if (!rec) return Errorf("lifecycle: %s is not an onboarding record: %w", path, rec.error());
  if (rec->agent_id != agent_id || rec->tenant_id != tenant_id) {
    return Errorf("lifecycle: %s holds agent %q of tenant %q, not %q of %q", path, rec->agent_id,
                  rec->tenant_id, agent_id, tenant_id);
  }
  if (auto v = Verify(*rec); !v) return v.error();
  return rec;
}

base::Result<std::vector<Record>> Store::List() {
  auto entries = fs_->ReadDir(dir_);
  if (!entries) return entries.error();
  std::vector<Record> out;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto data = ReadBounded(base::fs::Join(dir_, e.name), *fs_);
    if (!data) return data.error();
    auto rec = base::json::Decode<Record>(*data, base::json::DecodeMode::kLenient,
                                          base::json::RepeatedKeys::kRefuse);
    if (!rec) return Errorf("lifecycle: %s is not an onboarding record: %w", e.name, rec.error());
    if (auto v = Verify(*rec); !v) return v.error();
    out.push_back(*std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.tenant_id != b.tenant_id) return a.tenant_id < b.tenant_id;
    return a.agent_id < b.agent_id;
  });
  return out;
}

base::Result<std::string> Store::SaveOffboarding(const Offboarding& off) {
  const std::string sub = base::fs::Join(dir_, kOffboardings);
  if (auto m = fs_->MkdirAll(sub, 0700); !m) return m.error();
  if (static_cast<int64_t>(off.confirmed.size()) != off.confirmed_count ||
      static_cast<int64_t>(off.unconfirmed.size()) != off.unconfirmed_count) {
    return Errorf(
        "lifecycle: offboarding %s counts %d confirmed and %d unconfirmed but carries %d and %d; "
        "the counts and the lists disagree",
        off.offboarding_id, off.confirmed_count, off.unconfirmed_count, off.confirmed.size(),
        off.unconfirmed.size());
  }
  Offboarding out = off;
  out.record_hash.clear();
  auto h = Hash(out);
  if (!h) return h.error();
  if (!off.record_hash.empty() && off.record_hash != *h) {
    return Errorf("lifecycle: offboarding %s carries hash %s but its bytes hash to %s",
                  off.offboarding_id, off.record_hash, *h);
  }
  out.record_hash = *h;
  const std::string path = base::fs::Join(sub, FileName(off.tenant_id, off.agent_id));
  if (auto old = Stored<Offboarding>(path, *fs_);
      old && (old->agent_id != off.agent_id || old->tenant_id != off.tenant_id)) {
    return Errorf(
        "lifecycle: the register file %s already holds an offboarding of agent %q of tenant %q; "
        "two identities whose ids differ only in punctuation cannot share a file",
        path, old->agent_id, old->tenant_id);
  }
  auto data = EncodeFile(out);
  if (!data) return data.error();
  if (auto w = WriteJSONAtomic(path, *data, *fs_); !w) return w.error();
  return path;
}

}  // namespace tevu::lifecycle
