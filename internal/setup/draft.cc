/*
 * Loads and saves one JSON file per tenant, with the checks that tie its parts together. Read and
 * Save both go through ReadDraft, which decodes over a default draft and refuses a file whose
 * revision, history and selection disagree. Save runs that read, the revision comparison and the
 * replacement under one lock, so no other saver can slip in between them. The codecs fix the
 * stored key names, so changing one changes the format of files already on disk.
 */
#include "internal/setup/draft.h"

#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/canonical.h"

namespace tevu::setup {

using base::text::Errorf;

const base::Error& ErrConflict() {
  // Built once and shared, so the error Save returns and the one a caller hands to base::Is stem
  // from the same object.
  static const base::Error err =
      base::Error::New("setup: this draft changed; reload before saving");
  return err;
}

// The pointer argument only picks the overload by type and is never read. Keys are written in the
// order listed here.
const base::json::RecordCodec<Selection>& JsonCodec(const Selection*) {
  static const base::json::RecordCodec<Selection> codec(
      "setup.Selection", {
                             {"profile", &Selection::profile},
                             {"work_id", &Selection::work_id},
                             {"capability_id", &Selection::capability_id},
                             {"capability_version", &Selection::capability_version},
                             {"agent_id", &Selection::agent_id},
                         });
  return codec;
}

const base::json::RecordCodec<Change>& JsonCodec(const Change*) {
  static const base::json::RecordCodec<Change> codec("setup.Change",
                                                     {
                                                         {"revision", &Change::revision},
                                                         {"actor_id", &Change::actor_id},
                                                         {"at", &Change::at},
                                                         {"selection", &Change::selection},
                                                     });
  return codec;
}

const base::json::RecordCodec<Draft>& JsonCodec(const Draft*) {
  static const base::json::RecordCodec<Draft> codec("setup.Draft",
                                                    {
                                                        {"tenant_id", &Draft::tenant_id},
                                                        {"revision", &Draft::revision},
                                                        {"selection", &Draft::selection},
                                                        {"changes", &Draft::changes},
                                                    });
  return codec;
}

base::Result<void> Selection::Validate() const {
  if (profile != kProfileLocalEvaluation && profile != kProfileCustomerHosted) {
    return Errorf("setup: choose a supported deployment profile");
  }
  // The size counts bytes, not characters, so 200 passes and 201 fails. An empty reference passes.
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after CR
  // and LF.
  for (const std::string* ref : {&work_id, &capability_id, &capability_version, &agent_id}) {
    if (ref->size() > kMaxReferenceBytes ||
        ref->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("setup: invalid reference");
    }
  }
  return base::Ok();
}

std::string DraftFileName(std::string_view tenant_id) {
  // A digest holds only hex digits, so an id such as "../x" cannot bring a path separator into the
  // name.
  return hash::SHA256Hex(tenant_id) + ".json";
}

namespace {

Draft DefaultDraft(std::string_view tenant_id) {
  Draft d;
  d.tenant_id = std::string(tenant_id);
  d.changes = base::List<Change>(std::vector<Change>{});
  return d;
}

base::Result<Draft> ReadDraft(std::string_view dir, std::string_view tenant_id,
                              fsutil::FileSystem& fs) {
  const std::string path = base::fs::Join(dir, DraftFileName(tenant_id));
  auto data = fsutil::ReadFileAtMost(path, kMaxDraftBytes, fs);
  if (!data) {
    // Only a missing file counts as a fresh draft. Any other read error is passed on, so an
    // unreadable draft is not mistaken for revision 0 and then overwritten by Save.
    if (base::Is(data.error(), base::fs::ErrNotExist())) return DefaultDraft(tenant_id);
    return data.error();
  }
  if (data->size() > kMaxDraftBytes) return Errorf("setup: draft exceeds size limit");
  // Keys absent from the file keep the values set here, so a file without "tenant_id" takes the
  // requested tenant and passes the check below.
  Draft d = DefaultDraft(tenant_id);
  auto v = base::json::ParseOne(*data);
  if (!v) return v.error();
  if (auto r = base::json::DecodeInto(*v, d, base::json::DecodeMode::kLenient, *data); !r) {
    return r.error();
  }
  // Each save adds one to the revision and one change, so the two counts must match. Refusing
  // revision 0 also means the list is not empty past this point, which changes.back() below relies
  // on.
  if (d.tenant_id != tenant_id || d.revision == 0 || d.revision != d.changes.size()) {
    return Errorf("setup: inconsistent draft");
  }
  for (size_t i = 0; i < d.changes.size(); ++i) {
    const Change& c = d.changes[i];
    if (c.revision != i + 1 || c.actor_id.empty() || c.at.IsZero()) {
      return Errorf("setup: inconsistent history");
    }
  }
  // The top-level selection repeats that of the newest change; a file where only one of them was
  // edited is refused.
  if (!(d.selection == d.changes.back().selection)) return Errorf("setup: inconsistent selection");
  if (auto r = d.selection.Validate(); !r) return r.error();
  return d;
}

}  // namespace

base::Result<Draft> Read(std::string_view dir, std::string_view tenant_id, fsutil::FileSystem& fs) {
  if (dir.empty() || tenant_id.empty()) {
    return Errorf("setup: durable directory and tenant are required");
  }
  return ReadDraft(dir, tenant_id, fs);
}

base::Result<Draft> Save(std::string_view dir, std::string_view tenant_id,
                         std::string_view actor_id, uint64_t expected_revision,
                         const Selection& selection, base::Time now, fsutil::FileSystem& fs) {
  if (dir.empty() || tenant_id.empty() || actor_id.empty() || now.IsZero()) {
    return Errorf("setup: verified identity, time and durable directory required");
  }
  // Checked before the directory is made, so a refused selection leaves nothing on disk.
  if (auto r = selection.Validate(); !r) return r.error();
  if (auto r = fs.MkdirAll(dir, 0700); !r) return r.error();
  const std::string name = DraftFileName(tenant_id);
  // The lock sits on a sibling file because replacing the draft puts a new file under its name,
  // and a lock on the old one would no longer hold off later savers. The handle stays in scope
  // until Save returns.
  auto lock = fs.OpenLockFile(base::fs::Join(dir, name + ".lock"));
  if (!lock) return lock.error();
  // Never waited on: a saver that finds the lock held has raced another
  // saver of the same draft and must reload what that one wrote.
  if (auto l = (*lock)->LockExclusive(); !l) {
    if (base::Is(l.error(), flock::ErrWouldBlock())) return ErrConflict();
    return l.error();
  }
  // Read again under the lock, since the caller's copy may be old. With no file yet the revision
  // is 0, which a first save must expect.
  auto current = ReadDraft(dir, tenant_id, fs);
  if (!current) return current.error();
  if (current->revision != expected_revision) return ErrConflict();
  if (current->changes.size() >= kMaxChanges) {
    return Errorf("setup: change limit reached; archive through the operator runbook");
  }
  Draft next = *std::move(current);
  // Raised before the change is built, which copies it: from revision 2 with two changes, both
  // become 3, as ReadDraft demands.
  next.revision += 1;
  next.selection = selection;
  next.changes.push_back(Change{.revision = next.revision,
                                .actor_id = std::string(actor_id),
                                .at = now.UTC(),
                                .selection = selection});
  auto bytes = base::json::Encode(next);
  if (!bytes) return bytes.error();
  auto suffix = base::crypto::RandomBytes(8);
  if (!suffix) return suffix.error();
  fsutil::ReplaceOptions options{.temp_name = ".setup-" + base::encoding::HexEncode(*suffix)};
  if (auto r = fsutil::ReplaceFile(base::fs::Join(dir, name), *bytes, options, fs); !r) {
    const auto* failure = base::As<fsutil::ReplaceFailure>(r.error());
    // At the create stage the draft has not been touched, so the plain error is enough. Any other
    // failure, or one that carries no stage, is reported as uncertain.
    if (failure != nullptr && failure->stage == fsutil::ReplaceStage::kCreate) return r.error();
    return Errorf("setup: persistence uncertain; reload before retrying: %w", r.error());
  }
  return next;
}

}  // namespace tevu::setup
