// Retention: the only way sealed records leave the journal. A written
// policy, a plan computed from the store, and a sealed tombstone that stays
// behind and names everything removed.
//
//   auto policy = journal::DecodeRetentionPolicy(doc);
//   auto plan = journal::PlanRetention(store, *policy, clock.Now());
//   if (plan && plan->removes_anything) auto ts = journal::ApplyRetention(store, *plan);
#ifndef TEVU_INTERNAL_JOURNAL_RETENTION_H_
#define TEVU_INTERNAL_JOURNAL_RETENTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"

namespace tevu::journal {

// A decoded retention policy document.
struct RetentionPolicy {
  std::string policy_id;
  std::string tenant_id;
  base::Duration max_age;
  int64_t max_records = 0;
  std::string reason;
  std::string authorised_by;

  // The policy's checks; every failure wraps ErrRetentionPolicy().
  [[nodiscard]] base::Result<void> Validate() const;
};

// Reads the strict policy document (unknown keys refused); does not Validate.
[[nodiscard]] base::Result<RetentionPolicy> DecodeRetentionPolicy(std::string_view doc);

// One record a plan removes.
struct RemovedRecord {
  uint64_t sequence = 0;
  std::string intent_id;
  base::Time sealed_at;
  bool was_tombstone = false;
  friend bool operator==(const RemovedRecord&, const RemovedRecord&) = default;
};

// What one application of a policy to one tenant would remove.
struct RetentionPlan {
  std::string policy_id;
  std::string tenant_id;
  base::Time planned_at;
  std::string max_age;
  int64_t max_records = 0;
  std::string authorised_by;
  base::List<RemovedRecord> remove_records;
  base::List<RemovedReceipt> remove_receipts;
  int64_t keep_records = 0;
  int64_t keep_receipts = 0;
  Tombstone tombstone;
  bool removes_anything = false;

  // The plan's own checks; every failure wraps ErrRetentionPlan().
  [[nodiscard]] base::Result<void> Validate() const;
};

const base::json::RecordCodec<RemovedRecord>& JsonCodec(const RemovedRecord*);
const base::json::RecordCodec<RetentionPlan>& JsonCodec(const RetentionPlan*);

// Plans against any Store, reading only Records and Receipts; writes nothing.
// An error comes with the plan filled so far.
[[nodiscard]] std::pair<RetentionPlan, base::Result<void>> PlanRetention(
    Store* store, const RetentionPolicy& policy, base::Time now);

// Seals the plan's tombstone (or finds an equivalent one already sealed),
// removes the planned lines and commits the new head, all under the store's
// lock. Only a JournalStore can apply retention (ErrRetentionUnsupported()
// otherwise). A failure while rewriting files makes the file store refuse
// every later write until the directory is reopened; a writable reopen then
// completes the removal the sealed tombstone names, and a read-only open
// refuses with ErrNeedsRecovery() until it has.
[[nodiscard]] base::Result<Tombstone> ApplyRetention(Store* store, const RetentionPlan& plan);

}  // namespace tevu::journal

#endif  // TEVU_INTERNAL_JOURNAL_RETENTION_H_
