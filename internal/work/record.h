// The stored form of one work-store change: a record line holding the op, the
// whole work item after it and the op's own fields, sealed by a SHA-256 over
// its own compact encoding with the "hash" key empty, and linked to the
// tenant's previous record by that record's hash.
//
//   DiskRecord rec{.tenant_id = "t1", .seq = 1, .op = "create", ...};
//   auto sealed = SealRecord(rec);        // fills rec.hash
//   auto line = EncodeRecord(*sealed);    // the line without its newline
//   VerifyRecord(decoded);                // re-seals and compares
//
// Plain values and pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_WORK_RECORD_H_
#define TEVU_INTERNAL_WORK_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/work.h"

namespace tevu::work {

// The format version of a record line.
inline constexpr int64_t kFileVersion = 1;

// The op words of the record lines.
inline constexpr std::string_view kOpCreate = "create";
inline constexpr std::string_view kOpTransition = "transition";
inline constexpr std::string_view kOpCommit = "commit";
inline constexpr std::string_view kOpRelease = "release";
inline constexpr std::string_view kOpCancel = "cancel";
inline constexpr std::string_view kOpClaim = "claim";
inline constexpr std::string_view kOpUnclaim = "unclaim";
inline constexpr std::string_view kOpOptIn = "optin";

// The work item inside a record line: the fields of types::Work under their
// stored keys, times as timeutil::FormatTime text (empty for the zero time).
struct WorkJSON {
  std::string work_id;
  std::string tenant_id;
  std::string parent_id;
  std::string title;
  int64_t state = 0;
  std::string sponsor;
  std::string assignee;
  double budget_usd = 0;
  double committed_usd = 0;
  std::string deadline;
  int64_t depth = 0;
  base::List<std::string> required_approvals;
  bool human_free_approval = false;
  std::string human_free_approval_sponsor;
  std::string human_free_approval_at;
  std::string created_at;
  std::string updated_at;
  uint64_t revision = 0;

  friend bool operator==(const WorkJSON&, const WorkJSON&) = default;
};

// One record line. Keys 8 to 13 are left out when empty or zero.
struct DiskRecord {
  int64_t version = 0;
  std::string tenant_id;
  uint64_t seq = 0;
  std::string op;
  std::string at;
  std::string prev_hash;
  WorkJSON work;
  std::string note;
  std::string actor_id;
  std::string effect_key;  // the step key alone; the work id is the record's own
  double amount_usd = 0;
  std::string intent_id;
  std::string claim_until;
  std::string hash;

  friend bool operator==(const DiskRecord&, const DiskRecord&) = default;
};

const base::json::RecordCodec<WorkJSON>& JsonCodec(const WorkJSON*);
const base::json::RecordCodec<DiskRecord>& JsonCodec(const DiskRecord*);

// The snapshot of `w` (times as FormatTime text, the approvals copied).
WorkJSON ToWorkJSON(const types::Work& w);

// The work item of a snapshot. Fails with "state %d is not a known work
// state", "created_at: %w" (and the same for updated_at, deadline and
// human_free_approval_at, in that order), or "created_at and updated_at are
// required"; the texts carry no prefix, callers wrap them.
[[nodiscard]] base::Result<types::Work> ToWork(const WorkJSON& j);

// The compact, HTML-safe encoding of `rec` in key order, without a newline.
[[nodiscard]] base::Result<std::string> EncodeRecord(const DiskRecord& rec);

// `rec` with "hash" set to the hex SHA-256 of its encoding with an empty hash.
// Fails with "work: encode record for sealing: %w".
[[nodiscard]] base::Result<DiskRecord> SealRecord(DiskRecord rec);

// Re-seals a decoded record and compares the hash. Failures wrap ErrIntegrity:
// "%w: tenant %q sequence %d carries no hash" and "%w: tenant %q sequence %d:
// stored hash does not match the stored bytes".
[[nodiscard]] base::Result<void> VerifyRecord(const DiskRecord& rec);

}  // namespace tevu::work

#endif  // TEVU_INTERNAL_WORK_RECORD_H_
