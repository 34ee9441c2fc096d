// The setup draft store: per tenant, the operator's draft of the deployment
// setup (the profile followed and the work item, capability version and agent
// the guided setup points at), with its whole change history.
//
//   auto d = setup::Read(dir, tenant);
//   if (!d) return d.error();
//   auto saved = setup::Save(dir, tenant, actor, d->revision, selection, clock.Now());
//   if (!saved && base::Is(saved.error(), setup::ErrConflict())) { /* reload, retry */ }
//
// One compact JSON file per tenant in `dir`, named by the lower-case hex
// SHA-256 of the tenant id's bytes plus ".json" (the name never shows the
// id), at most kMaxDraftBytes. Saves are compare-and-set on the revision and
// serialised by an exclusive lock on the file's ".lock" sibling that is never
// waited for: a second saver and a saver holding an older revision both get
// ErrConflict. The draft is replaced whole through a temporary file
// (".setup-" + random hex), so readers, who take no lock, see the old or the
// new draft. A file that fails any check is refused by Read and Save alike
// and never rewritten.
//
// Functions are safe from any thread and any number of processes.
#ifndef TEVU_INTERNAL_SETUP_DRAFT_H_
#define TEVU_INTERNAL_SETUP_DRAFT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"

namespace tevu::setup {

inline constexpr size_t kMaxDraftBytes = 4194304;
inline constexpr size_t kMaxChanges = 1000;
inline constexpr size_t kMaxReferenceBytes = 200;

inline constexpr char kProfileLocalEvaluation[] = "local_evaluation";
inline constexpr char kProfileCustomerHosted[] = "customer_hosted";

// "setup: this draft changed; reload before saving"
const base::Error& ErrConflict();

struct Selection {
  std::string profile = kProfileLocalEvaluation;
  std::string work_id;
  std::string capability_id;
  std::string capability_version;
  std::string agent_id;

  // The profile is exactly one of the two; each reference at most 200 bytes
  // without CR, LF or NUL. Errors: "setup: choose a supported deployment
  // profile", "setup: invalid reference".
  [[nodiscard]] base::Result<void> Validate() const;

  bool operator==(const Selection&) const = default;
};

struct Change {
  uint64_t revision = 0;
  std::string actor_id;
  base::Time at;
  Selection selection;
};

struct Draft {
  std::string tenant_id;
  uint64_t revision = 0;
  Selection selection;
  base::List<Change> changes;
};

const base::json::RecordCodec<Selection>& JsonCodec(const Selection*);
const base::json::RecordCodec<Change>& JsonCodec(const Change*);
const base::json::RecordCodec<Draft>& JsonCodec(const Draft*);

// The draft's file name for `tenant_id`.
std::string DraftFileName(std::string_view tenant_id);

// The tenant's draft; the default draft (revision 0, profile
// "local_evaluation", no changes) when no file exists. Errors: "setup:
// durable directory and tenant are required"; the read error unchanged;
// "setup: draft exceeds size limit"; the decode error unchanged; "setup:
// inconsistent draft", "setup: inconsistent history", "setup: inconsistent
// selection"; Validate's errors. The draft must not be used on an error.
[[nodiscard]] base::Result<Draft> Read(std::string_view dir, std::string_view tenant_id,
                                       fsutil::FileSystem& fs);

// Saves `selection` as the next revision when the draft is still at
// `expected_revision`, recording `actor_id` and `now` (in UTC) in the
// history, and answers the saved draft. Errors: "setup: verified identity,
// time and durable directory required"; Validate's; the directory, lock-file
// and Read errors; ErrConflict() for a held lock or a stale revision; "setup:
// change limit reached; archive through the operator runbook" at 1000
// changes; "setup: persistence uncertain; reload before retrying: cause" for
// a failure once the temporary file exists (the old or the new draft is then
// in place).
[[nodiscard]] base::Result<Draft> Save(std::string_view dir, std::string_view tenant_id,
                                       std::string_view actor_id, uint64_t expected_revision,
                                       const Selection& selection, base::Time now,
                                       fsutil::FileSystem& fs);

}  // namespace tevu::setup

#endif  // TEVU_INTERNAL_SETUP_DRAFT_H_
