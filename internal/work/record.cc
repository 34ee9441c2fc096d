/*
 * Converts work items to and from the JSON snapshot held in a record, and seals and checks records
 * by hash. ToWorkJSON flattens an item into text times and an integer state; ToWork rebuilds it
 * and refuses a state or time it cannot read. The two codec tables fix the keys that EncodeRecord
 * writes, and SealRecord hashes those bytes, so renaming a key here makes records sealed earlier
 * fail VerifyRecord. Sealing has to be the last step, since a field changed afterwards no longer
 * matches the hash.
 */
#include "internal/work/record.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/hash/canonical.h"
#include "internal/timeutil/timeutil.h"
#include "internal/work/work.h"

namespace tevu::work {
namespace {

using base::json::kOmitEmpty;
using base::text::Errorf;

// Reads one snapshot time; an empty text is the zero time.
base::Result<void> ReadTime(std::string_view key, const std::string& text, base::Time& out) {
  // The key is wrapped into the error because ToWork reads four times through here; on failure
  // `out` is left untouched.
  auto t = timeutil::ParseTime(text);
  if (!t) return Errorf("%s: %w", key, t.error());
  out = *t;
  return base::Ok();
}

}  // namespace

// The unnamed pointer only selects the overload by type and is never read. The table is built on
// the first call and shared by later ones.
const base::json::RecordCodec<WorkJSON>& JsonCodec(const WorkJSON*) {
  static const base::json::RecordCodec<WorkJSON> codec(
      "work.workJSON",
      {
          {"work_id", &WorkJSON::work_id},
          {"tenant_id", &WorkJSON::tenant_id},
          {"parent_id", &WorkJSON::parent_id, kOmitEmpty},
          {"title", &WorkJSON::title, kOmitEmpty},
          {"state", &WorkJSON::state},
          {"sponsor", &WorkJSON::sponsor, kOmitEmpty},
          {"assignee", &WorkJSON::assignee, kOmitEmpty},
          {"budget_usd", &WorkJSON::budget_usd},
          {"committed_usd", &WorkJSON::committed_usd},
          {"deadline", &WorkJSON::deadline, kOmitEmpty},
          {"depth", &WorkJSON::depth, kOmitEmpty},
          {"required_approvals", &WorkJSON::required_approvals, kOmitEmpty},
          {"human_free_approval", &WorkJSON::human_free_approval, kOmitEmpty},
          {"human_free_approval_sponsor", &WorkJSON::human_free_approval_sponsor, kOmitEmpty},
          {"human_free_approval_at", &WorkJSON::human_free_approval_at, kOmitEmpty},
          {"created_at", &WorkJSON::created_at},
          {"updated_at", &WorkJSON::updated_at},
          {"revision", &WorkJSON::revision},
      });
  return codec;
}

const base::json::RecordCodec<DiskRecord>& JsonCodec(const DiskRecord*) {
  // The nested `work` and the `prev_hash` are part of the encoding, so the seal covers them too.
  // `hash` carries no kOmitEmpty; adding it could alter the bytes SealRecord hashes, as it encodes
  // with that field cleared.
  static const base::json::RecordCodec<DiskRecord> codec(
      "work.diskRecord", {
                             {"version", &DiskRecord::version},
                             {"tenant_id", &DiskRecord::tenant_id},
                             {"seq", &DiskRecord::seq},
                             {"op", &DiskRecord::op},
                             {"at", &DiskRecord::at},
                             {"prev_hash", &DiskRecord::prev_hash},
                             {"work", &DiskRecord::work},
                             {"note", &DiskRecord::note, kOmitEmpty},
                             {"actor_id", &DiskRecord::actor_id, kOmitEmpty},
                             {"effect_key", &DiskRecord::effect_key, kOmitEmpty},
                             {"amount_usd", &DiskRecord::amount_usd, kOmitEmpty},
                             {"intent_id", &DiskRecord::intent_id, kOmitEmpty},
                             {"claim_until", &DiskRecord::claim_until, kOmitEmpty},
                             {"hash", &DiskRecord::hash},
                         });
  return codec;
}

WorkJSON ToWorkJSON(const types::Work& w) {
  WorkJSON j;
  j.work_id = w.work_id;
  j.tenant_id = w.tenant_id;
  j.parent_id = w.parent_id;
  j.title = w.title;
  // Stored as a number, so renumbering WorkState would change the meaning of records already
  // written.
  j.state = static_cast<int64_t>(w.state);
  j.sponsor = w.sponsor;
  j.assignee = w.assignee;
  j.budget_usd = w.budget_usd;
  j.committed_usd = w.committed_usd;
  j.deadline = timeutil::FormatTime(w.deadline);
  j.depth = w.depth;
  j.required_approvals = w.required_approvals;
  j.human_free_approval = w.human_free_approval;
  j.human_free_approval_sponsor = w.human_free_approval_sponsor;
  j.human_free_approval_at = timeutil::FormatTime(w.human_free_approval_at);
  j.created_at = timeutil::FormatTime(w.created_at);
  j.updated_at = timeutil::FormatTime(w.updated_at);
  j.revision = w.revision;
  return j;
}

base::Result<types::Work> ToWork(const WorkJSON& j) {
  // Checked before the cast below, so no value outside the enum's range reaches it. The bound
  // relies on kExpired being the highest state: -1 or kExpired + 1 is refused, and so would be a
  // new state added after it.
  if (j.state < 0 || j.state > static_cast<int64_t>(types::WorkState::kExpired)) {
    return Errorf("state %d is not a known work state", j.state);
  }
  types::Work w;
  w.work_id = j.work_id;
  w.tenant_id = j.tenant_id;
  w.parent_id = j.parent_id;
  w.title = j.title;
  w.state = static_cast<types::WorkState>(j.state);
  w.sponsor = j.sponsor;
  w.assignee = j.assignee;
  w.budget_usd = j.budget_usd;
  w.committed_usd = j.committed_usd;
  w.depth = j.depth;
  w.required_approvals = j.required_approvals;
  w.human_free_approval = j.human_free_approval;
  w.human_free_approval_sponsor = j.human_free_approval_sponsor;
  w.revision = j.revision;
  if (auto r = ReadTime("created_at", j.created_at, w.created_at); !r) return r.error();
  if (auto r = ReadTime("updated_at", j.updated_at, w.updated_at); !r) return r.error();
  if (auto r = ReadTime("deadline", j.deadline, w.deadline); !r) return r.error();
  if (auto r =
          ReadTime("human_free_approval_at", j.human_free_approval_at, w.human_free_approval_at);
      !r) {
    return r.error();
  }
  // ReadTime accepts empty text, so the two mandatory times need their own check. An empty
  // deadline or human_free_approval_at stays the zero time.
  if (j.created_at.empty() || j.updated_at.empty()) {
    return Errorf("created_at and updated_at are required");
  }
  return w;
}

base::Result<std::string> EncodeRecord(const DiskRecord& rec) { return base::json::Encode(rec); }

base::Result<DiskRecord> SealRecord(DiskRecord rec) {
  // A hash cannot cover itself. Clearing it first also means that sealing an already sealed record
  // gives the same hash again.
  rec.hash.clear();
  auto bytes = EncodeRecord(rec);
  if (!bytes) return Errorf("work: encode record for sealing: %w", bytes.error());
  rec.hash = hash::SHA256Hex(*bytes);
  return rec;
}

base::Result<void> VerifyRecord(const DiskRecord& rec) {
  if (rec.hash.empty()) {
    return Errorf("%w: tenant %q sequence %d carries no hash", ErrIntegrity(), rec.tenant_id,
                  rec.seq);
  }
  // Works on a copy, as SealRecord takes its argument by value, so the stored hash in `rec`
  // survives for the comparison.
  auto sealed = SealRecord(rec);
  // An encoding failure is passed on without ErrIntegrity, which marks only a missing or differing
  // hash.
  if (!sealed) return sealed.error();
  if (sealed->hash != rec.hash) {
    return Errorf("%w: tenant %q sequence %d: stored hash does not match the stored bytes",
                  ErrIntegrity(), rec.tenant_id, rec.seq);
  }
  return base::Ok();
}

}  // namespace tevu::work
