/*
 * Cuts the oldest part of a tenant's audit records, with the receipts tied to them, out of a
 * journal and leaves a tombstone record that accounts for the cut. A JSON policy is decoded,
 * PlanRetention turns it into a plan while only reading the store, and ApplyRetention checks that
 * plan against the current store before acting on it. Applying runs in a fixed order under one
 * lock: seal the tombstone, rewrite the files, then replace the in-memory chains. Kept records and
 * receipts are never rehashed, so each gap in the receipt chain is described by a cut that carries
 * the hash the next receipt links to.
 */
#include "internal/journal/retention.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/ids/ids.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

using base::Error;
using base::Result;
using base::text::Errorf;

namespace {

Result<void> Fail(Error e) { return base::Unexpected(std::move(e)); }

// The JSON form of a policy. It differs from RetentionPolicy in max_age, which is text here and
// becomes a duration in DecodeRetentionPolicy.
struct PolicyDoc {
  std::string policy_id;
  std::string tenant_id;
  std::string max_age;
  int64_t max_records = 0;
  std::string reason;
  std::string authorised_by;
};

// The pointer argument is never read; its type alone selects the overload. The codec is a
// function-local static, so it is built once, on first use.
const base::json::RecordCodec<PolicyDoc>& JsonCodec(const PolicyDoc*) {
  static const base::json::RecordCodec<PolicyDoc> codec(
      "journal.retentionPolicyDoc", {
                                        {"policy_id", &PolicyDoc::policy_id},
                                        {"tenant_id", &PolicyDoc::tenant_id},
                                        {"max_age", &PolicyDoc::max_age},
                                        {"max_records", &PolicyDoc::max_records},
                                        {"reason", &PolicyDoc::reason},
                                        {"authorised_by", &PolicyDoc::authorised_by},
                                    });
  return codec;
}

// The link of every receipt that follows a run an earlier removal cut out:
// receipt id -> the hash it chains on, from the earliest tombstone among
// `records` (in sequence order) that names it. A receipt's link never changes,
// so once its predecessor is gone the kept receipt before it is not what it
// chains on; tombstones written before this was taken into account may name
// that receipt's hash in a later cut, and the earliest cut is always right.
template <typename Records>
std::map<std::string, std::string> CutLinks(const Records& records) {
  std::map<std::string, std::string> links;
  for (const AuditRecord& r : records) {
    if (!r.intent.tombstone) continue;
    for (const ReceiptCut& c : r.intent.tombstone->receipt_cuts) {
      // emplace keeps the entry already present, so with records in sequence order the first cut
      // naming a receipt wins. A cut that reached the end of its chain has no following receipt
      // and gives no link.
      if (!c.after_receipt_id.empty()) links.emplace(c.after_receipt_id, c.removed_head_hash);
    }
  }
  return links;
}

// The receipt cuts of a chain for the removed receipt ids, in chain order.
// A cut's removed head hash is what the receipt after it chains on: the hash
// of the run's last receipt, unless an earlier cut already stands before that
// receipt (`links`, see CutLinks).
base::List<ReceiptCut> ReceiptCuts(const Chain<Receipt>& chain,
                                   const std::set<std::string>& removed,
                                   const std::map<std::string, std::string>& links) {
  base::List<ReceiptCut> cuts;
  if (removed.empty() || chain.empty()) return cuts;
  size_t i = 0;
  while (i < chain.size()) {
    if (!removed.contains(chain[i].receipt_id.str())) {
      ++i;
      continue;
    }
    // Each pass takes one unbroken run of removed receipts. For a chain r1 to r5 with r2 and r3
    // removed, start is 1 and i stops at 3: the count is 2, the head hash is that of r3, and the
    // cut lies between r1 and r4.
    size_t start = i;
    while (i < chain.size() && removed.contains(chain[i].receipt_id.str())) ++i;
    ReceiptCut c;
    c.removed_count = static_cast<int64_t>(i - start);
    c.removed_head_hash = chain[i - 1].receipt_hash;
    // A run at the very start of the chain leaves before_receipt_id empty, and a run at the very
    // end leaves after_receipt_id empty.
    if (start > 0) c.before_receipt_id = chain[start - 1].receipt_id;
    if (i < chain.size()) {
      c.after_receipt_id = chain[i].receipt_id;
      // Suppose r2 and r3 went in an earlier cut and r1 goes now. The run's last receipt is r1,
      // but r4 still chains on the hash of r3, so the hash from the earlier cut replaces that of
      // r1.
      if (auto l = links.find(c.after_receipt_id); l != links.end())
        c.removed_head_hash = l->second;
    }
    cuts.push_back(std::move(c));
  }
  return cuts;
}

// Compares what was removed and on whose authority, leaving out tombstone_id and removed_at, so
// two plans for the same removal match although each has its own id and time. The lists are
// compared in order and by length; the intent ids come out of a std::set, which gives equal sets
// the same order.
bool TombstonesEquivalent(const Tombstone& a, const Tombstone& b) {
  return a.tenant_id == b.tenant_id && a.from_sequence == b.from_sequence &&
         a.to_sequence == b.to_sequence && a.reason == b.reason &&
         a.authorised_by == b.authorised_by && a.policy_id == b.policy_id &&
         a.record_count == b.record_count && a.receipt_count == b.receipt_count &&
         std::equal(a.removed_intent_ids.begin(), a.removed_intent_ids.end(),
                    b.removed_intent_ids.begin(), b.removed_intent_ids.end()) &&
         std::equal(a.removed_receipts.begin(), a.removed_receipts.end(),
                    b.removed_receipts.begin(), b.removed_receipts.end()) &&
         std::equal(a.receipt_cuts.begin(), a.receipt_cuts.end(), b.receipt_cuts.begin(),
                    b.receipt_cuts.end());
}

}  // namespace

const base::json::RecordCodec<RemovedRecord>& JsonCodec(const RemovedRecord*) {
  static const base::json::RecordCodec<RemovedRecord> codec(
      "journal.RemovedRecord",
      {
          {"sequence", &RemovedRecord::sequence},
          {"intent_id", &RemovedRecord::intent_id},
          {"sealed_at", &RemovedRecord::sealed_at},
          {"was_tombstone", &RemovedRecord::was_tombstone, base::json::kOmitEmpty},
      });
  return codec;
}

const base::json::RecordCodec<RetentionPlan>& JsonCodec(const RetentionPlan*) {
  static const base::json::RecordCodec<RetentionPlan> codec(
      "journal.RetentionPlan",
      {
          {"policy_id", &RetentionPlan::policy_id},
          {"tenant_id", &RetentionPlan::tenant_id},
          {"planned_at", &RetentionPlan::planned_at},
          {"max_age", &RetentionPlan::max_age, base::json::kOmitEmpty},
          {"max_records", &RetentionPlan::max_records, base::json::kOmitEmpty},
          {"authorised_by", &RetentionPlan::authorised_by},
          {"remove_records", &RetentionPlan::remove_records, base::json::kOmitEmpty},
          {"remove_receipts", &RetentionPlan::remove_receipts, base::json::kOmitEmpty},
          {"keep_records", &RetentionPlan::keep_records},
          {"keep_receipts", &RetentionPlan::keep_receipts},
          {"tombstone", &RetentionPlan::tombstone},
          {"removes_anything", &RetentionPlan::removes_anything},
      });
  return codec;
}

// Checks the form of the document only. Whether the values make a usable policy is decided by
// RetentionPolicy::Validate, which PlanRetention calls.
Result<RetentionPolicy> DecodeRetentionPolicy(std::string_view doc) {
  Result<PolicyDoc> d = base::json::Decode<PolicyDoc>(doc, base::json::DecodeMode::kStrict);
  if (!d) {
    return base::Unexpected(
        Errorf("%w: the document is not a retention policy: %v", ErrRetentionPolicy(), d.error()));
  }
  // A document is one JSON value; a second one is refused rather than
  // silently ignored, since an operator may have pasted two policies.
  if (Result<base::json::ParseResult> first = base::json::Parse(doc); first) {
    // consumed is where the first value ended, so a trailing newline passes while a second object
    // or any stray text is refused.
    if (!base::text::TrimSpace(doc.substr(first->consumed)).empty()) {
      return base::Unexpected(
          Errorf("%w: the document is not a retention policy: it holds more than one JSON value",
                 ErrRetentionPolicy()));
    }
  }
  RetentionPolicy p;
  p.policy_id = d->policy_id;
  p.tenant_id = d->tenant_id;
  p.max_records = d->max_records;
  p.reason = d->reason;
  p.authorised_by = d->authorised_by;
  // A missing or blank max_age leaves the policy's duration at its default instead of failing to
  // parse.
  if (!base::text::TrimSpace(d->max_age).empty()) {
    Result<base::Duration> age = base::ParseDuration(d->max_age);
    if (!age) {
      return base::Unexpected(
          Errorf("%w: max_age %q is not a duration (write for example 720h for 30 days)",
                 ErrRetentionPolicy(), d->max_age));
    }
    p.max_age = *age;
  }
  return p;
}

// Returns the first rule broken. Zero means that a limit is not set, so either limit may be zero
// but not both.
Result<void> RetentionPolicy::Validate() const {
  const Error& e = ErrRetentionPolicy();
  if (policy_id.empty()) return Fail(Errorf("%w: policy_id is required", e));
  if (tenant_id.empty()) return Fail(Errorf("%w: tenant_id is required", e));
  if (max_age.Nanoseconds() < 0) return Fail(Errorf("%w: max_age must not be negative", e));
  if (max_records < 0) return Fail(Errorf("%w: max_records must not be negative", e));
  if (max_age.Nanoseconds() == 0 && max_records == 0) {
    return Fail(Errorf(
        "%w: the policy names neither max_age nor max_records, so it authorises no removal", e));
  }
  if (reason.empty()) {
    return Fail(
        Errorf("%w: reason is required; a removal with no stated reason is not accountable", e));
  }
  if (authorised_by.empty()) {
    return Fail(
        Errorf("%w: authorised_by is required; a removal with no author is silent deletion", e));
  }
  return {};
}

// Checks the plan only against itself and its tombstone; ApplyRetention does the comparison with
// the store. A plan that removes nothing is refused before its tombstone is looked at, since
// PlanCut leaves that tombstone unfilled.
Result<void> RetentionPlan::Validate() const {
  const Error& e = ErrRetentionPlan();
  if (tenant_id.empty()) return Fail(Errorf("%w: tenant_id is required", e));
  if (!removes_anything) return Fail(Errorf("%w: the plan removes nothing", e));
  if (Result<void> t = tombstone.Validate(); !t) return t;
  if (tombstone.tenant_id != tenant_id) {
    return Fail(Errorf("%w: plan tenant %q and tombstone tenant %q disagree", e, tenant_id,
                       tombstone.tenant_id));
  }
  if (remove_records.size() != tombstone.record_count) {
    return Fail(Errorf("%w: plan lists %d records and the tombstone counts %d", e,
                       remove_records.size(), tombstone.record_count));
  }
  if (remove_receipts.size() != tombstone.receipt_count) {
    return Fail(Errorf("%w: plan lists %d receipts and the tombstone counts %d", e,
                       remove_receipts.size(), tombstone.receipt_count));
  }
  return {};
}

namespace {

// Fills `plan` with the cut `policy` makes of a tenant's records and
// receipts as of `now`.
void PlanCut(const Chain<AuditRecord>& records, const Chain<Receipt>& receipts,
             const RetentionPolicy& policy, base::Time now, RetentionPlan& plan) {
  // The keep counts start as the full totals and are reduced at the end, so they are also right
  // when nothing is cut.
  plan.keep_records = static_cast<int64_t>(records.size());
  plan.keep_receipts = static_cast<int64_t>(receipts.size());

  // Both are lengths of a prefix of the chain, not indexes of a last record; zero means that the
  // limit removes nothing.
  size_t age_cut = 0, count_cut = 0;
  if (policy.max_age.Nanoseconds() > 0) {
    // With max_age 720h the cutoff is 30 days before now. A record sealed exactly at the cutoff
    // stays, and the walk stops at the first record that is not older, so the removed part is
    // always an unbroken prefix even if a later record has an earlier time.
    base::Time cutoff = now.Add(base::Duration::FromNanos(-policy.max_age.Nanoseconds()));
    while (age_cut < records.size() && records[age_cut].sealed_at.Before(cutoff)) ++age_cut;
  }
  if (policy.max_records > 0) {
    int64_t plain = 0;
    for (const AuditRecord& r : records) plain += r.intent.tombstone ? 0 : 1;
    // Tombstones do not count towards max_records, but they go when the prefix passes over them.
    // With ten records of which two are tombstones and max_records 5, plain is 8 and excess 3; if
    // the second record is a tombstone, the walk needs four steps to pass three plain records, so
    // count_cut is 4.
    int64_t excess = plain - policy.max_records;
    while (excess > 0 && count_cut < records.size()) {
      if (!records[count_cut].intent.tombstone) --excess;
      ++count_cut;
    }
  }
  // The longer prefix satisfies both limits: an age_cut of 2 and a count_cut of 4 remove four
  // records. A cut of zero returns with removes_anything untouched, and past this point records[0]
  // and records[cut - 1] exist.
  size_t cut = std::max(age_cut, count_cut);
  if (cut == 0) return;

  std::set<std::string> removed_ids, already_removed;
  uint64_t from = records[0].intent.sequence, to = records[cut - 1].intent.sequence;
  for (size_t i = 0; i < cut; ++i) {
    const AuditRecord& r = records[i];
    removed_ids.insert(r.intent.intent_id.str());
    RemovedRecord rr{r.intent.sequence, r.intent.intent_id.str(), r.sealed_at,
                     r.intent.tombstone.has_value()};
    plan.remove_records.push_back(rr);
    if (r.intent.tombstone) {
      // Removing an older tombstone must not lose the range it covered. If records 1 to 4 went
      // earlier under a tombstone sealed as record 11, and 5 to 11 go now, from drops from 5 to 1
      // and the new tombstone spans 1 to 11.
      from = std::min(from, r.intent.tombstone->from_sequence);
      for (const std::string& id : r.intent.tombstone->removed_intent_ids) {
        // Receipts may still be present for intents that an earlier tombstone removed; collecting
        // those ids takes such receipts out along with that tombstone.
        already_removed.insert(id);
      }
    }
  }
  std::set<std::string> removed_receipt_ids;
  for (const Receipt& r : receipts) {
    if (removed_ids.contains(r.intent_id.str()) || already_removed.contains(r.intent_id.str())) {
      plan.remove_receipts.push_back({r.receipt_id.str(), r.intent_id.str(), r.receipt_hash.str()});
      removed_receipt_ids.insert(r.receipt_id.str());
    }
  }
  Tombstone& t = plan.tombstone;
  t.tombstone_id = ids::New("ts");
  t.tenant_id = policy.tenant_id;
  t.reason = policy.reason;
  t.authorised_by = policy.authorised_by;
  t.policy_id = policy.policy_id;
  t.from_sequence = from;
  t.to_sequence = to;
  t.record_count = plan.remove_records.size();
  t.receipt_count = plan.remove_receipts.size();
  for (const std::string& id : removed_ids) t.removed_intent_ids.push_back(id);
  t.removed_receipts = plan.remove_receipts;
  // The whole record chain is searched for links, including tombstones about to be removed,
  // because a kept receipt may still chain on a hash that only one of them names.
  t.receipt_cuts = ReceiptCuts(receipts, removed_receipt_ids, CutLinks(records));
  t.removed_at = now.UTC();
  plan.keep_records -= static_cast<int64_t>(plan.remove_records.size());
  plan.keep_receipts -= static_cast<int64_t>(plan.remove_receipts.size());
  plan.removes_anything = true;
}

}  // namespace

// Leaves the store unchanged. The plan comes back on failure as well, with the policy's details
// filled in, so the second member must be checked before the plan is used.
std::pair<RetentionPlan, Result<void>> PlanRetention(Store* store, const RetentionPolicy& policy,
                                                     base::Time now) {
  // Plans are values: every list below is built fresh, so the answer shares
  // nothing with the store or within itself.
  RetentionPlan plan;
  plan.policy_id = policy.policy_id;
  plan.tenant_id = policy.tenant_id;
  plan.authorised_by = policy.authorised_by;
  plan.max_records = policy.max_records;
  plan.planned_at = now.UTC();
  if (policy.max_age.Nanoseconds() > 0) plan.max_age = policy.max_age.String();
  // The policy is checked before the store is read, so an invalid policy is reported even when
  // there is no store.
  if (Result<void> v = policy.Validate(); !v) return {plan, v};
  if (store == nullptr) return {plan, Fail(Errorf("%w: no store", ErrRetentionUnsupported()))};
  Result<void> read = store->View(policy.tenant_id, 0, [&](const TenantView& v) {
    PlanCut(v.records, v.receipts, policy, now, plan);
    return Result<void>();
  });
  if (!read) return {plan, Fail(read.error())};
  return {plan, {}};
}

Result<Tombstone> ApplyRetention(Store* store, const RetentionPlan& plan) {
  // The cast gives null both for a null store and for another kind of store, so the two report the
  // same error.
  auto* js = dynamic_cast<JournalStore*>(store);
  if (js == nullptr) return base::Unexpected(ErrRetentionUnsupported());
  if (Result<void> v = plan.Validate(); !v) return base::Unexpected(v.error());
  JournalStoreImpl& s = js->impl();
  // Held until return, so the comparison with the plan, the sealing of the tombstone and the
  // removal all work on one state of the store.
  std::unique_lock<std::mutex> lock = s.LockIdle();
  const std::string& tenant = plan.tenant_id;

  // Records are matched by sequence alone. The set holds a repeated sequence once while the plan's
  // size counts it twice, so a plan with duplicates fails the count below.
  std::set<uint64_t> planned;
  for (const RemovedRecord& r : plan.remove_records) planned.insert(r.sequence);
  const Chain<AuditRecord> records = s.by_tenant[tenant].Snapshot();
  std::set<uint64_t> sequences;
  std::set<std::string> removed_intents;
  size_t found = 0;
  for (const AuditRecord& r : records) {
    if (!planned.contains(r.intent.sequence)) continue;
    ++found;
    sequences.insert(r.intent.sequence);
    removed_intents.insert(r.intent.intent_id.str());
    if (r.intent.tombstone) {
      for (const std::string& id : r.intent.tombstone->removed_intent_ids) {
        // Ids named by a tombstone that is itself leaving are carried into the new one, which
        // thereby goes on accounting for those intents.
        removed_intents.insert(id);
      }
    }
  }
  // Also catches a plan that was already carried out, since its records are no longer in the
  // store.
  if (found < plan.remove_records.size()) {
    return base::Unexpected(
        Errorf("%w: the plan names %d records to remove and the store holds %d of them",
               ErrRetentionPlan(), plan.remove_records.size(), found));
  }
  const Chain<Receipt> chain = s.receipts[tenant].Snapshot();
  base::List<RemovedReceipt> removed_receipts;
  std::set<std::string> removed_receipt_ids;
  for (const Receipt& r : chain) {
    if (removed_intents.contains(r.intent_id.str())) {
      removed_receipts.push_back({r.receipt_id.str(), r.intent_id.str(), r.receipt_hash.str()});
      removed_receipt_ids.insert(r.receipt_id.str());
    }
  }
  // Receipts can arrive between planning and applying. If the plan names three and a fourth has
  // since been written for a removed intent, the counts differ and nothing is changed; a new plan
  // is needed.
  if (found != plan.remove_records.size() ||
      removed_receipts.size() != plan.remove_receipts.size()) {
    return base::Unexpected(
        Errorf("%w: the store now holds %d removed records and %d receipts, the plan names %d "
               "and %d",
               ErrRetentionPlan(), found, removed_receipts.size(), plan.remove_records.size(),
               plan.remove_receipts.size()));
  }
  // The id, reason, author, range and time come from the plan, while the lists, cuts and counts
  // are rebuilt from the store, so the hashes that get sealed are those of the current chain and
  // not those the caller handed in.
  Tombstone ts = plan.tombstone;
  ts.removed_intent_ids = base::List<std::string>();
  for (const std::string& id : removed_intents) ts.removed_intent_ids.push_back(id);
  ts.removed_receipts = removed_receipts;
  ts.receipt_cuts = ReceiptCuts(chain, removed_receipt_ids, CutLinks(records));
  ts.record_count = found;
  ts.receipt_count = removed_receipts.size();
  if (Result<void> v = ts.Validate(); !v) return base::Unexpected(v.error());

  bool sealed_before = false;
  // The test comes before the decrement, so three records are visited as 2, 1, 0 and an empty
  // chain is skipped without wrapping the unsigned index.
  for (size_t i = records.size(); i-- > 0;) {
    const AuditRecord& r = records[i];
    if (r.intent.tombstone && TombstonesEquivalent(*r.intent.tombstone, ts)) {
      // The same removal is already sealed, so its tombstone is taken over, id and time included,
      // and no second one is written.
      ts = *r.intent.tombstone;
      sealed_before = true;
      break;
    }
  }
  // The tombstone has to be in the journal before any line goes; otherwise an interruption would
  // leave a gap that no record explains. The set of sequences to remove was gathered before this
  // record existed, so the removal does not take it.
  if (!sealed_before) {
    AuditRecord rec;
    rec.intent.intent_id = ids::New("int");
    rec.intent.tenant_id = ts.tenant_id;
    rec.intent.actor_id = ts.authorised_by;
    rec.intent.kind = "governance";
    rec.intent.capability = "retention";
    rec.intent.action = "retention.remove";
    rec.intent.tombstone = ts;
    // This and the other times below are the tombstone's removed_at, which the plan set, and not
    // the moment of applying.
    rec.intent.requested_at = ts.removed_at.UTC();
    rec.decision.allowed = true;
    rec.decision.reason =
        base::text::Sprintf("retention removal authorised by %s under policy %s: %s",
                            ts.authorised_by, ts.policy_id, ts.reason);
    rec.decision.matched_rule_id = ts.policy_id;
    rec.decision.decided_at = ts.removed_at.UTC();
    rec.policy_bundle_id = ts.policy_id;
    rec.sealed_at = ts.removed_at.UTC();
    if (Result<void> w = s.RecordLocked(std::move(rec)); !w) {
      return base::Unexpected(
          Errorf("journal: write the tombstone for tenant %s: %w", tenant, w.error()));
    }
  }
  // Reached with a new tombstone or a reused one; the reused path has not gone through
  // RecordLocked, so the closed state is tested here for both.
  if (s.closed) return base::Unexpected(ErrClosed());

  if (Result<void> r = s.CompleteRemovalLocked(tenant, sequences, removed_receipt_ids); !r) {
    return base::Unexpected(
        Errorf("journal: remove the retained lines for tenant %s: %w", tenant, r.error()));
  }
  return ts;
}

// The caller must hold the store's lock, as ApplyRetention does. The kept chains are walked twice:
// once to count them and find their last entries for the new head, and again, after the files are
// rewritten, to copy them.
Result<void> JournalStoreImpl::CompleteRemovalLocked(const std::string& tenant,
                                                     const std::set<uint64_t>& sequences,
                                                     const std::set<std::string>& receipt_ids) {
  // What stays is counted first and moved only once the files are rewritten,
  // so a failed rewrite leaves memory as it was.
  const ChainLog<AuditRecord>& records = by_tenant[tenant];
  const ChainLog<Receipt>& chain = receipts[tenant];
  const AuditRecord* last_record = nullptr;
  size_t kept_record_count = 0;
  for (const AuditRecord& r : records) {
    if (sequences.contains(r.intent.sequence)) continue;
    ++kept_record_count;
    last_record = &r;
  }
  const Receipt* last_receipt = nullptr;
  size_t kept_receipt_count = 0;
  for (const Receipt& r : chain) {
    // The parameter receipt_ids hides the member of the same name throughout this method;
    // ReplaceExecutionReceipts is where the member is updated.
    if (receipt_ids.contains(r.receipt_id.str())) continue;
    ++kept_receipt_count;
    last_receipt = &r;
  }
  // The head describes only what stays. If records 1 to 3 of 6 go, the count is 3 and the hash is
  // that of record 6, unchanged. A chain with nothing left gets a count of zero and an empty hash.
  FileHead head;
  head.tenant_id = tenant;
  head.record_count = kept_record_count;
  head.record_hash = last_record == nullptr ? "" : last_record->record_hash;
  head.receipt_count = kept_receipt_count;
  head.receipt_hash = last_receipt == nullptr ? "" : last_receipt->receipt_hash;
  if (Result<void> r = sink->RewriteRetention(tenant, sequences, receipt_ids, head); !r) return r;
  // Readers' snapshots may still hold the old values, so what stays is
  // copied into a new generation that replaces the old one whole.
  std::vector<AuditRecord> kept_records;
  kept_records.reserve(kept_record_count);
  for (const AuditRecord& r : records) {
    // Every entry goes while the record its key views is held; the kept
    // copies are indexed again below.
    by_intent.erase(r.intent.intent_id);
    if (!sequences.contains(r.intent.sequence)) kept_records.push_back(r);
  }
  ChainLog<AuditRecord> next;
  next.Adopt(std::move(kept_records));
  // The reference records names this same element, so from here on it no longer shows the old
  // chain, and last_record must not be used.
  by_tenant[tenant] = std::move(next);
  // Has to follow the assignment, so that the index is built from the records in the new log.
  ReindexTenant(tenant);
  std::vector<Receipt> kept_receipts;
  kept_receipts.reserve(kept_receipt_count);
  for (const Receipt& r : chain) {
    if (!receipt_ids.contains(r.receipt_id.str())) kept_receipts.push_back(r);
  }
  // This replaces the log that chain refers to, which is why the kept receipts are copied out
  // beforehand.
  ReplaceExecutionReceipts(tenant, std::move(kept_receipts));
  if (head.receipt_hash.empty()) {
    // A tenant with no receipts left has no entry at all, rather than one with an empty hash.
    receipt_head.erase(tenant);
  } else {
    receipt_head[tenant] = head.receipt_hash;
  }
  return {};
}

// Drops everything derived from the tenant's receipts and rebuilds it by replaying the kept ones
// in chain order, so an execution whose receipts are all gone does not come back. Other tenants'
// entries are untouched.
void JournalStoreImpl::ReplaceExecutionReceipts(const std::string& tenant,
                                                std::vector<Receipt> kept) {
  executions.EraseIf([&tenant](const auto& e) { return e.first.first == tenant; });
  receipt_ids.EraseIf([&tenant](const auto& id) { return id.first == tenant; });
  for (const Receipt& r : kept) {
    UpdateExecution(r);
    receipt_ids.insert({r.tenant_id, r.receipt_id});
  }
  ChainLog<Receipt> next;
  // The move comes last because the loop above still reads kept.
  next.Adopt(std::move(kept));
  receipts[tenant] = std::move(next);
}

namespace {

// A replacement of one file written piece by piece into a temporary file
// beside it, so that a rewrite never holds the file whole: created
// exclusively with mode 0600, flushed, closed, set to mode 0600 and renamed
// over the target, then the directory is flushed. Until Commit succeeds with
// the rename, abandoning it (or destroying it) removes the temporary file.
class StreamedReplacement {
 public:
  StreamedReplacement(fsutil::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  // After a successful rename tmp_ is empty, so this leaves the new file alone.
  ~StreamedReplacement() { Abandon(); }

  // Must succeed before AddLine or Commit, which use file_ without checking it. The temporary file
  // sits in the target's own directory so that the later rename stays within one directory; its
  // random suffix is 8 bytes, written as 16 hex digits.
  Result<void> Begin() {
    Result<std::string> suffix = base::crypto::RandomBytes(8);
    if (!suffix) return Fail(suffix.error());
    tmp_ =
        base::fs::Join(base::fs::Dir(path_), "." + base::fs::Base(path_) + std::string(kTempInfix) +
                                                 base::encoding::HexEncode(*suffix));
    Result<std::unique_ptr<fsutil::File>> f = fs_.Open(
        tmp_,
        base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kExclusive,
        0600);
    if (!f) {
      // Nothing was created under this name by this object, so Abandon must not remove whatever
      // may exist there.
      tmp_.clear();
      return Fail(f.error());
    }
    file_ = *std::move(f);
    return {};
  }

  // Buffers `line` and its line feed, writing whenever enough has gathered.
  Result<void> AddLine(std::string_view line) {
    pending_.append(line);
    pending_.push_back('\n');
    // The size is tested after the line is added, so the buffer can pass the limit by at most
    // about one line before it is written out.
    return pending_.size() >= fsutil::kMaxStoredLineBytes ? Flush() : Result<void>();
  }

  // The contents are flushed to storage before the rename, so that a crash cannot leave the
  // target's name on data that was never written; flushing the directory then makes the rename
  // itself last.
  Result<void> Commit() {
    if (Result<void> w = Flush(); !w) return w;
    if (Result<void> y = fsutil::SyncFile(*file_); !y) return y;
    Result<void> c = file_->Close();
    // The handle is dropped even if closing failed, so that Abandon does not close it a second
    // time.
    file_.reset();
    if (!c) return c;
    if (Result<void> m = fs_.Chmod(tmp_, 0600); !m) return m;
    if (Result<void> r = fs_.Rename(tmp_, path_); !r) return r;
    // Cleared before the directory flush, because the temporary name no longer exists. An error
    // from that flush therefore comes after the target has already been replaced.
    tmp_.clear();
    return fsutil::SyncDir(base::fs::Dir(path_), fs_);
  }

 private:
  Result<void> Flush() {
    Result<void> w = file_->Write(pending_);
    // The buffer is emptied even when the write fails; a failed write ends the whole rewrite, so
    // nothing is tried again.
    pending_.clear();
    return w;
  }
  // May run more than once, since it clears what it has released. Errors are ignored because the
  // destructor has no way to report them.
  void Abandon() {
    if (file_) (void)file_->Close();
    file_.reset();
    if (!tmp_.empty()) (void)fs_.Remove(tmp_);
    tmp_.clear();
  }

  fsutil::FileSystem& fs_;
  std::string path_;
  std::string tmp_;
  std::unique_ptr<fsutil::File> file_;
  std::string pending_;
};

// Rewrites one data file keeping the lines `keep` accepts; blank lines go.
// The file is read through the bounded line reader and the kept lines, their
// bytes unchanged, are streamed into the replacement.
template <typename T>
Result<void> RewriteLines(fsutil::FileSystem& fs, const std::string& path, const char* label,
                          bool (*keep)(const T&, const void*), const void* arg) {
  Result<std::unique_ptr<fsutil::File>> file = OpenStored(fs, path);
  if (!file) {
    if (base::Is(file.error(), ErrIntegrity())) return Fail(file.error());
    return Fail(Errorf("journal: open %s: %w", path, file.error()));
  }
  // A successful open can still give a null handle; then there is nothing to rewrite and no
  // replacement is started.
  if (*file == nullptr) return {};
  auto rewrite_failed = [&path](const Error& e) {
    return Fail(Errorf("journal: rewrite %s: %w", path, e));
  };
  StreamedReplacement out(fs, path);
  if (Result<void> b = out.Begin(); !b) return rewrite_failed(b.error());
  // A failed write to the replacement and a bad source line both come back through ScanLines.
  // Keeping the write error apart lets it be reported as a failed rewrite, while scan errors are
  // returned as they are.
  std::optional<Error> write_error;
  Result<void> scanned = ScanLines(**file, path, [&](const ScannedLine& l) -> Result<void> {
    if (base::text::TrimSpace(l.text).empty()) return {};
    Result<T> v = base::json::Decode<T>(l.text, base::json::DecodeMode::kLenient,
                                        base::json::RepeatedKeys::kRefuse);
    // A line that cannot be decoded stops the rewrite instead of being dropped or copied, and the
    // target keeps its old contents.
    if (!v) {
      return Fail(
          Errorf("%s line %d: %w", path, l.number,
                 Errorf("%w: a %s line is not a %s: %v", ErrIntegrity(), label, label, v.error())));
    }
    if (!keep(*v, arg)) return {};
    if (Result<void> w = out.AddLine(l.text); !w) {
      write_error = w.error();
      return w;
    }
    return {};
  });
  Result<void> closed = (*file)->Close();
  // Commit is reached only when every write, the scan and the close have succeeded. Any earlier
  // return destroys out, which removes the temporary file. The source is closed by this point,
  // before it is renamed over.
  if (write_error) return rewrite_failed(*write_error);
  if (!scanned) return scanned;
  if (!closed) return closed;
  if (Result<void> c = out.Commit(); !c) return rewrite_failed(c.error());
  return {};
}

// The cast is unchecked: arg must point to the set of receipt ids, as RewriteRetention passes it.
// The untyped pointer lets both filters share the plain function signature that RewriteLines
// takes.
bool KeepReceipt(const Receipt& r, const void* arg) {
  return !static_cast<const std::set<std::string>*>(arg)->contains(r.receipt_id.str());
}
// Here arg must be the set of sequences, of type std::set<uint64_t>; the set for receipts would
// compile just as well.
bool KeepRecord(const AuditRecord& r, const void* arg) {
  return !static_cast<const std::set<uint64_t>*>(arg)->contains(r.intent.sequence);
}

}  // namespace

Result<void> FileSink::RewriteRetention(const std::string& tenant,
                                        const std::set<uint64_t>& sequences,
                                        const std::set<std::string>& receipt_ids,
                                        const FileHead& head) {
  if (read_only_) return Fail(Error::New("journal: store was opened read-only"));
  // A failed rewrite is remembered, and each later call returns the same error without touching
  // the files, which may by then be only partly replaced.
  if (rewrite_failed_) return Fail(*rewrite_failed_);
  if (Result<void> here = CheckLocked(); !here) return here;
  // The receipts file is rewritten first, then the records file, then the
  // head. A crash or a failure between them leaves the sealed tombstone
  // naming lines some file still holds; the next writable open completes the
  // removal, and a read-only one refuses until then. The files are replaced,
  // so the handles kept for their appends are let go first.
  appends_.Release(ReceiptPath(dir_, tenant));
  appends_.Release(RecordPath(dir_, tenant));
  Result<void> r =
      RewriteLines<Receipt>(fs_, ReceiptPath(dir_, tenant), "receipt", &KeepReceipt, &receipt_ids);
  if (r) {
    // Runs only if the receipts file succeeded, so the first error is the one that is kept and
    // returned.
    r = RewriteLines<AuditRecord>(fs_, RecordPath(dir_, tenant), "record", &KeepRecord, &sequences);
  }
  // Once both files are rewritten a head that still counts the removed lines
  // is accounted for by the tombstone, and the next open repairs it.
  if (r) r = WriteHead(fs_, dir_, HeadPath(dir_, tenant), head);
  if (!r) {
    rewrite_failed_ = r.error();
    return r;
  }
  // The remembered head and line counts change only after all three files are written, so they
  // never describe a rewrite that stopped partway.
  heads_[tenant] = head;
  lines_[tenant] = {head.record_count, head.receipt_count};
  return {};
}

}  // namespace tevu::journal
