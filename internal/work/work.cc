/*
 * Keeps work items in memory in step with a hash-linked record log per tenant. A mutating call
 * checks its arguments, takes mu_, finds the item, applies the state, deadline and budget rules,
 * and hands a changed copy with a record to WriteChangeLocked; Create builds its item itself.
 * AppendRecordLocked numbers, links and seals the record and gives it to the sink. The maps change
 * only after the sink accepts it, so a failed write leaves memory as it was. Methods ending in
 * Locked expect the caller to hold mu_.
 */
#include "internal/work/work.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/timeutil/timeutil.h"
#include "internal/work/internal.h"

namespace tevu::work {
namespace {

using base::text::Errorf;
using types::Work;
using types::WorkState;

constexpr size_t kMaxIntentIDBytes = 256;

// A record's text fields are written as JSON, which carries only valid UTF-8:
// any other text would replay as a different value, so it is refused before
// anything is written.
base::Result<void> CheckText(std::string_view what, std::string_view text) {
  if (base::text::ValidUTF8(text)) return base::Ok();
  return Errorf("work: %s %q is not valid UTF-8", what, text);
}

base::Result<void> CheckWorkTexts(const Work& w) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"tenant id", &w.tenant_id},
      {"work id", &w.work_id},
      {"parent id", &w.parent_id},
      {"title", &w.title},
      {"sponsor", &w.sponsor},
      {"assignee", &w.assignee},
      {"automated approval sponsor", &w.human_free_approval_sponsor},
  };
  for (const auto& [what, text] : texts) {
    if (auto r = CheckText(what, *text); !r) return r;
  }
  for (const auto& id : w.required_approvals) {
    if (auto r = CheckText("required approval", id); !r) return r;
  }
  return base::Ok();
}

// The checks of every operation that takes an effect key.
base::Result<void> CheckKey(std::string_view work_id, const types::EffectKey& key) {
  if (auto r = key.Validate(); !r) return r;
  // The ledger is indexed by the step key alone and records store no more than that, so a key made
  // for another work item would otherwise hit an entry of this one.
  if (key.work_id != work_id) {
    return Errorf("work: effect key names work %q, not %q", key.work_id, work_id);
  }
  return base::Ok();
}

// Comparing with the trimmed text refuses blanks at either end, so " i1" and "i1" cannot name two
// owners. The empty id is refused because CommitImpl uses an empty owner for reservations made
// without an intent.
base::Result<void> ValidReservationOwner(std::string_view intent_id) {
  const std::string_view trimmed = base::text::TrimSpace(intent_id);
  if (trimmed.empty() || trimmed != intent_id || intent_id.size() > kMaxIntentIDBytes ||
      !base::text::ValidUTF8(intent_id)) {
    return Errorf("%w: a plain nonempty intent id of at most 256 bytes is required",
                  ErrReservationOwner());
  }
  return base::Ok();
}

base::Error NotFound(std::string_view tenant_id, std::string_view work_id) {
  return Errorf("%w: work %q in tenant %q", ErrNotFound(), work_id, tenant_id);
}

// For error texts: whole seconds in UTC, so 12:00:00.7 shows as 12:00:00Z. Records use
// timeutil::FormatTime instead, whose text keeps the fraction.
std::string SecondsRFC3339(base::Time t) { return t.UTC().Format(base::kRFC3339); }

DiskRecord NewRecord(std::string_view op) {
  DiskRecord rec;
  rec.op = std::string(op);
  return rec;
}

}  // namespace

namespace internal_work {

// The state table for Transition and TransitionAtRevision. Terminal states have no way out and a
// move to the same state is refused; the three closing states can be reached from any state left,
// draft included. Claim and Unclaim set the state on their own: a claim over a lapsed lease goes
// from claimed to claimed, which this table would refuse.
bool LegalTransition(WorkState from, WorkState to) {
  if (Terminal(from) || from == to) return false;
  switch (to) {
    case WorkState::kCompleted:
    case WorkState::kAbandoned:
    case WorkState::kExpired:
      return true;
    case WorkState::kOpen:
      return from == WorkState::kDraft || from == WorkState::kClaimed ||
             from == WorkState::kBlocked;
    case WorkState::kClaimed:
    case WorkState::kBlocked:
      return from != WorkState::kDraft;
    default:
      return false;  // draft, and anything outside the seven states
  }
}

// Never reports a failure: text that cannot be parsed gives the zero time, the same as empty text,
// so callers cannot tell the two apart.
base::Time ParseOrZero(std::string_view text) {
  if (text.empty()) return base::Time();
  auto t = timeutil::ParseTime(text);
  return t ? *t : base::Time();
}

// Revision and state come from the item after the change, the rest from the record, which must be
// sealed already so that seq and at are filled in.
Event EventFromRecord(const DiskRecord& rec, const Work& next) {
  Event e;
  e.seq = rec.seq;
  e.kind = rec.op;
  e.revision = next.revision;
  e.state = next.state;
  e.note = rec.note;
  e.actor_id = rec.actor_id;
  if (!rec.effect_key.empty()) e.effect_key = types::EffectKey{next.work_id, rec.effect_key};
  e.amount_usd = rec.amount_usd;
  e.claim_until = ParseOrZero(rec.claim_until);
  e.at = ParseOrZero(rec.at);
  return e;
}

}  // namespace internal_work

using internal_work::EventFromRecord;
using internal_work::LegalTransition;
using internal_work::ParseOrZero;

// The sentinels are function-local statics: built on first use, once even with several threads,
// and returned by reference so that wrapping errors and base::Is refer to one value. This one also
// covers an intent id that ValidReservationOwner refuses.
const base::Error& ErrReservationOwner() {
  static const base::Error e = base::Error::New("work: reservation belongs to a different intent");
  return e;
}
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("work: store is closed");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("work: not found");
  return e;
}
const base::Error& ErrTerminal() {
  static const base::Error e = base::Error::New("work: work is terminal");
  return e;
}
const base::Error& ErrBudgetExceeded() {
  static const base::Error e = base::Error::New("work: budget exceeded");
  return e;
}
const base::Error& ErrExpired() {
  static const base::Error e = base::Error::New("work: work passed its deadline");
  return e;
}
const base::Error& ErrIllegalTransition() {
  static const base::Error e = base::Error::New("work: illegal transition");
  return e;
}
const base::Error& ErrAlreadyClaimed() {
  static const base::Error e = base::Error::New("work: already claimed");
  return e;
}
const base::Error& ErrDuplicateEffect() {
  static const base::Error e = base::Error::New("work: effect key already used");
  return e;
}
const base::Error& ErrIntegrity() {
  static const base::Error e =
      base::Error::New("work: stored work file failed integrity verification");
  return e;
}
const base::Error& ErrNotSponsor() {
  static const base::Error e =
      base::Error::New("work: only the accountable manager may record the automated approval");
  return e;
}
const base::Error& ErrRevisionConflict() {
  static const base::Error e = base::Error::New("work: revision conflict");
  return e;
}

// Takes over the sink. The clock is borrowed and must outlive the store; null selects the system
// clock.
WorkStore::WorkStore(std::unique_ptr<Sink> sink, const base::Clock* clock)
    : sink_(std::move(sink)), clock_(clock != nullptr ? clock : &base::SystemClockInstance()) {}

WorkStore::~WorkStore() = default;

base::Time WorkStore::NowUTC() const { return clock_->Now().UTC(); }

// Needs mu_. The pointer leads into items_ and may be used only while the lock is held; null means
// no such item in this tenant.
WorkStore::Item* WorkStore::FindLocked(std::string_view tenant_id, std::string_view work_id) {
  auto it = items_.find(Key{std::string(tenant_id), std::string(work_id)});
  return it == items_.end() ? nullptr : &it->second;
}

// Adds up the unreleased amounts afresh instead of subtracting the skipped one, because
// subtraction leaves rounding behind: 0.1 + 0.2 - 0.2 gives 0.10000000000000003, while the sum
// without the second entry is exactly the stored 0.1.
double WorkStore::SumWithout(const std::vector<EffectRecord>& effects, size_t skip) {
  double sum = 0;
  for (size_t k = 0; k < effects.size(); ++k) {
    if (k != skip && !effects[k].released) sum += effects[k].amount;
  }
  return sum;
}

// Needs mu_. Turns a filled-in record into the tenant's next log entry: after seq 4 with hash h4
// it gets seq 5 and prev_hash h4, and a tenant's first record gets seq 1 and an empty link.
// Sealing comes last, since the hash covers all the other fields.
base::Result<DiskRecord> WorkStore::AppendRecordLocked(std::string_view tenant_id,
                                                       std::string_view work_id, base::Time at,
                                                       DiskRecord rec) {
  // The closed check sits on the write path, so Get, List and the other reads still answer after
  // Close, and a change refused by its own rules reports that error, not ErrClosed.
  if (closed_) return ErrClosed();
  const std::string tenant(tenant_id);
  rec.version = kFileVersion;
  rec.tenant_id = tenant;
  auto seq = seq_.find(tenant);
  rec.seq = seq == seq_.end() ? 1 : seq->second + 1;
  auto head = head_.find(tenant);
  rec.prev_hash = head == head_.end() ? std::string() : head->second;
  rec.at = timeutil::FormatTime(at);
  auto sealed = SealRecord(std::move(rec));
  if (!sealed) return sealed.error();
  if (auto r = sink_->Append(*sealed); !r) {
    return Errorf("work: persist %s for work %q (tenant %q): %w", sealed->op, work_id, tenant_id,
                  r.error());
  }
  // Both move only after the sink has accepted the record. If it fails, the next change takes the
  // same seq and prev_hash again, so the accepted records form a chain without a gap.
  seq_[tenant] = sealed->seq;
  head_[tenant] = sealed->hash;
  return sealed;
}

// Needs mu_. The shared end of each change to an existing item. Revision and updated_at of `next`
// are set here, so callers leave them alone. `change` says what happens to the claim or the effect
// ledger; `position` counts for kRelease and kRemove alone, where it must be a valid index into
// item.effects.
base::Result<Work> WorkStore::WriteChangeLocked(Item& item, Work next, DiskRecord rec,
                                                base::Time at, LedgerChange change,
                                                size_t position) {
  next.revision = item.work.revision + 1;
  next.updated_at = at;
  rec.work = ToWorkJSON(next);
  auto sealed = AppendRecordLocked(next.tenant_id, next.work_id, at, std::move(rec));
  if (!sealed) return sealed.error();
  // From here on nothing returns early, so the ledger, work, ops and events move together with the
  // record just written.
  switch (change) {
    case LedgerChange::kNone:
      break;
    case LedgerChange::kAppend:
      item.effect_index[sealed->effect_key] = item.effects.size();
      item.effects.push_back(
          EffectRecord{sealed->effect_key, sealed->intent_id, sealed->amount_usd, false, at});
      break;
    case LedgerChange::kRelease:
      // The entry and its index stay, so the step key remains used and a later commit under it is
      // refused as a duplicate.
      item.effects[position].released = true;
      break;
    case LedgerChange::kRemove:
      // The index entry goes first because its key is read from the vector element erased next.
      // The entries behind it then slide down by one: removing position 0 of a, b, c turns b from
      // 1 to 0 and c from 2 to 1, and the loop writes that back. The step key is free for a new
      // commit afterwards.
      item.effect_index.erase(item.effects[position].step_key);
      item.effects.erase(item.effects.begin() + static_cast<ptrdiff_t>(position));
      for (size_t k = position; k < item.effects.size(); ++k) {
        item.effect_index[item.effects[k].step_key] = k;
      }
      break;
    case LedgerChange::kSetClaim:
      // The expiry is read back from the record's text, so memory holds the same value that the
      // record states.
      item.claim = ClaimRecord{sealed->actor_id, ParseOrZero(sealed->claim_until)};
      break;
    case LedgerChange::kDropClaim:
      item.claim.reset();
      break;
  }
  item.work = std::move(next);
  item.ops++;
  item.events.push_back(EventFromRecord(*sealed, item.work));
  return item.work;
}

base::Result<Work> WorkStore::Create(const Work& w) {
  if (auto r = w.Validate(); !r) return r.error();
  if (w.state != WorkState::kDraft && w.state != WorkState::kOpen) {
    return Errorf("%w: work %q may start only draft or open, not %s", ErrIllegalTransition(),
                  w.work_id, w.state);
  }
  // SumWithout rebuilds the committed amount from the ledger, so an amount with no entry would be
  // lost: starting at 30, a commit of 10 gives 40 and its release 0.
  if (w.committed_usd != 0) {
    return Errorf(
        "%w: work %q must be created with nothing committed; Commit is the only way budget is "
        "committed",
        ErrBudgetExceeded(), w.work_id);
  }
  if (w.human_free_approval || !w.human_free_approval_sponsor.empty() ||
      !w.human_free_approval_at.IsZero()) {
    return Errorf(
        "%w: work %q carries an automated approval; that grant is recorded by "
        "OptInHumanFreeApproval, not Create",
        ErrIllegalTransition(), w.work_id);
  }
  if (auto r = CheckWorkTexts(w); !r) return r.error();

  std::lock_guard lock(mu_);
  const base::Time at = NowUTC();
  if (FindLocked(w.tenant_id, w.work_id) != nullptr) {
    return Errorf("work: %q already exists in tenant %q", w.work_id, w.tenant_id);
  }
  Work stored = w;
  stored.revision = 1;
  stored.created_at = at;
  stored.updated_at = at;
  if (!stored.deadline.IsZero()) stored.deadline = stored.deadline.UTC();
  DiskRecord rec = NewRecord(kOpCreate);
  rec.work = ToWorkJSON(stored);
  auto sealed = AppendRecordLocked(stored.tenant_id, stored.work_id, at, std::move(rec));
  if (!sealed) return sealed.error();
  // operator[] makes the item, so it must come after the append; a failed write would otherwise
  // leave an empty item behind that blocks the id.
  Item& item = items_[Key{stored.tenant_id, stored.work_id}];
  item.work = stored;
  item.ops = 1;
  item.events.push_back(EventFromRecord(*sealed, stored));
  return stored;
}

// Needs mu_. The terminal check comes before LegalTransition, which would refuse the move as well,
// so that closed work reports ErrTerminal rather than ErrIllegalTransition.
base::Result<Work> WorkStore::TransitionLocked(Item& item, std::string_view work_id,
                                               WorkState target, std::string_view note) {
  const Work& cur = item.work;
  if (Terminal(cur.state)) {
    return Errorf("%w: work %q is %s and cannot move to %s", ErrTerminal(), work_id, cur.state,
                  target);
  }
  if (!LegalTransition(cur.state, target)) {
    return Errorf("%w: work %q cannot move from %s to %s", ErrIllegalTransition(), work_id,
                  cur.state, target);
  }
  if (target == WorkState::kAbandoned && base::text::TrimSpace(note).empty()) {
    return Errorf(
        "%w: work %q cannot be abandoned without a reason; an abandonment with no reason is not "
        "evidence",
        ErrIllegalTransition(), work_id);
  }
  const base::Time at = NowUTC();
  Work next = cur;
  next.state = target;
  DiskRecord rec = NewRecord(kOpTransition);
  rec.note = std::string(note);
  // A closing state ends the lease too; other moves leave the claim in place, so blocked work
  // keeps its holder.
  return WriteChangeLocked(item, std::move(next), std::move(rec), at,
                           Terminal(target) ? LedgerChange::kDropClaim : LedgerChange::kNone);
}

base::Result<Work> WorkStore::Transition(std::string_view tenant_id, std::string_view work_id,
                                         WorkState target, std::string_view note) {
  if (auto r = CheckText("transition note", note); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  return TransitionLocked(*item, work_id, target, note);
}

// Like Transition, but goes ahead only if the caller has seen the latest revision. The comparison
// and the write share one lock, so of two callers that both expect revision 3 the first moves the
// item to 4 and the second gets ErrRevisionConflict. An expected 0 is refused outright; created
// items start at 1.
base::Result<Work> WorkStore::TransitionAtRevision(std::string_view tenant_id,
                                                   std::string_view work_id,
                                                   uint64_t expected_revision, WorkState target,
                                                   std::string_view note) {
  if (auto r = CheckText("transition note", note); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return ErrNotFound();
  if (expected_revision == 0 || expected_revision != item->work.revision) {
    return ErrRevisionConflict();
  }
  return TransitionLocked(*item, work_id, target, note);
}

// Leases the item to one actor up to now plus `lease`. Claimed and blocked items can be claimed as
// well once no lease is running, and the new holder then replaces the old one as assignee.
base::Result<Work> WorkStore::Claim(std::string_view tenant_id, std::string_view work_id,
                                    std::string_view actor_id, base::Duration lease) {
  if (base::text::TrimSpace(actor_id).empty()) {
    return Errorf("work: a claim requires an actor id");
  }
  if (lease <= base::Duration()) return Errorf("work: a claim requires a positive lease");
  if (auto r = CheckText("actor id", actor_id); !r) return r.error();

  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  const base::Time at = NowUTC();
  const Work& cur = item->work;
  if (cur.state == WorkState::kDraft) {
    return Errorf("%w: work %q is draft and must be opened before it can be claimed",
                  ErrIllegalTransition(), work_id);
  }
  if (Terminal(cur.state)) {
    return Errorf("%w: work %q is %s and cannot be claimed", ErrTerminal(), work_id, cur.state);
  }
  if (!cur.deadline.IsZero() && at.After(cur.deadline)) {
    return Errorf("%w: work %q passed its deadline at %s", ErrExpired(), work_id,
                  SecondsRFC3339(cur.deadline));
  }
  // A lease is over at its expiry instant: granted at 12:00 for ten minutes, it stops a claim at
  // 12:09 but not one at 12:10. The holder is not compared, so an actor cannot renew its own
  // running lease this way.
  if (item->claim && item->claim->expires_at.After(at)) {
    return Errorf("%w: work %q is leased to %q until %s", ErrAlreadyClaimed(), work_id,
                  item->claim->holder, SecondsRFC3339(item->claim->expires_at));
  }
  Work next = cur;
  next.state = WorkState::kClaimed;
  next.assignee = std::string(actor_id);
  DiskRecord rec = NewRecord(kOpClaim);
  rec.actor_id = std::string(actor_id);
  rec.claim_until = timeutil::FormatTime(at.Add(lease));
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kSetClaim);
}

// Needs no UTF-8 check on actor_id, since it must equal the holder that Claim has already checked.
// Expiry is not looked at: a holder may hand back a lapsed lease as long as nobody has taken it
// over.
base::Result<Work> WorkStore::Unclaim(std::string_view tenant_id, std::string_view work_id,
                                      std::string_view actor_id) {
  if (base::text::TrimSpace(actor_id).empty()) {
    return Errorf("work: unclaim requires an actor id");
  }
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  const Work& cur = item->work;
  if (Terminal(cur.state)) {
    return Errorf("%w: work %q is %s and cannot be unclaimed", ErrTerminal(), work_id, cur.state);
  }
  if (!item->claim) {
    return Errorf("%w: work %q has no claim to release", ErrNotFound(), work_id);
  }
  if (item->claim->holder != actor_id) {
    return Errorf("%w: work %q is claimed by %q, not %q", ErrAlreadyClaimed(), work_id,
                  item->claim->holder, actor_id);
  }
  const base::Time at = NowUTC();
  Work next = cur;
  // Blocked work stays blocked; giving up the lease reopens claimed work only.
  if (next.state == WorkState::kClaimed) next.state = WorkState::kOpen;
  next.assignee.clear();
  DiskRecord rec = NewRecord(kOpUnclaim);
  rec.actor_id = std::string(actor_id);
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kDropClaim);
}

// Reserves `amount` under a step key for `owner`, which is empty for a commit without an intent.
// The key is entered in the ledger even for an amount of 0.
base::Result<Work> WorkStore::CommitImpl(std::string_view tenant_id, std::string_view work_id,
                                         double amount, const types::EffectKey& key,
                                         std::string_view owner) {
  if (auto r = CheckKey(work_id, key); !r) return r.error();
  if (auto r = CheckText("effect key", key.step_key); !r) return r.error();
  // Must be caught here: NaN makes both `amount < 0` and `amount > Remaining()` false, so it would
  // pass the later checks and turn committed_usd into NaN.
  if (std::isnan(amount) || std::isinf(amount)) {
    return Errorf("%w: work %q cannot commit an amount of %v", ErrBudgetExceeded(), work_id,
                  amount);
  }
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  const Work& cur = item->work;
  if (Terminal(cur.state)) {
    return Errorf("%w: work %q is %s and accepts no further spend", ErrTerminal(), work_id,
                  cur.state);
  }
  if (!AcceptsSpend(cur.state)) {
    return Errorf("%w: work %q is %s and accepts no spend", ErrIllegalTransition(), work_id,
                  cur.state);
  }
  const base::Time at = NowUTC();
  if (!cur.deadline.IsZero() && at.After(cur.deadline)) {
    return Errorf("%w: work %q passed its deadline at %s", ErrExpired(), work_id,
                  SecondsRFC3339(cur.deadline));
  }
  if (amount < 0) {
    return Errorf("%w: work %q cannot commit a negative amount %.2f", ErrBudgetExceeded(), work_id,
                  amount);
  }
  // Asked before the budget, so that retrying a commit that used up the budget is answered as a
  // duplicate and not as a lack of funds. Released keys are still in the index and count as used.
  if (item->effect_index.contains(key.step_key)) {
    return Errorf("%w: work %q already committed effect key %q; a retry is refused, not repeated",
                  ErrDuplicateEffect(), work_id, key.step_key);
  }
  if (amount > cur.Remaining()) {
    return Errorf("%w: work %q has %.2f remaining of %.2f and cannot cover %.2f",
                  ErrBudgetExceeded(), work_id, cur.Remaining(), cur.budget_usd, amount);
  }
  Work next = cur;
  next.committed_usd = cur.committed_usd + amount;
  DiskRecord rec = NewRecord(kOpCommit);
  rec.effect_key = key.step_key;
  rec.amount_usd = amount;
  rec.intent_id = std::string(owner);
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kAppend);
}

base::Result<Work> WorkStore::Commit(std::string_view tenant_id, std::string_view work_id,
                                     double amount, const types::EffectKey& key) {
  return CommitImpl(tenant_id, work_id, amount, key, "");
}

base::Result<Work> WorkStore::CommitForIntent(std::string_view tenant_id, std::string_view work_id,
                                              double amount, const types::EffectKey& key,
                                              std::string_view intent_id) {
  if (auto r = ValidReservationOwner(intent_id); !r) return r.error();
  return CommitImpl(tenant_id, work_id, amount, key, intent_id);
}

// Gives the amount back but keeps the ledger entry, marked released, unlike CancelImpl, which
// removes it. No owner is asked for; the entry's own intent id goes into the record.
base::Result<Work> WorkStore::Release(std::string_view tenant_id, std::string_view work_id,
                                      const types::EffectKey& key) {
  if (auto r = CheckKey(work_id, key); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  const Work& cur = item->work;
  if (Terminal(cur.state)) {
    return Errorf("%w: work %q is %s and its budget is closed", ErrTerminal(), work_id, cur.state);
  }
  auto pos = item->effect_index.find(key.step_key);
  if (pos == item->effect_index.end()) {
    return Errorf("%w: work %q never committed effect key %q", ErrNotFound(), work_id,
                  key.step_key);
  }
  const EffectRecord& entry = item->effects[pos->second];
  if (entry.released) {
    return Errorf("%w: work %q already released effect key %q", ErrDuplicateEffect(), work_id,
                  key.step_key);
  }
  const base::Time at = NowUTC();
  Work next = cur;
  next.committed_usd = SumWithout(item->effects, pos->second);
  DiskRecord rec = NewRecord(kOpRelease);
  rec.effect_key = key.step_key;
  rec.amount_usd = entry.amount;
  rec.intent_id = entry.intent_id;
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kRelease,
                           pos->second);
}

// Takes a commit out of the ledger, so its key can be used again. `owner` must equal the entry's
// intent id exactly, so an empty owner cancels plain commits alone. A released entry is refused,
// which keeps its key used for good.
base::Result<Work> WorkStore::CancelImpl(std::string_view tenant_id, std::string_view work_id,
                                         const types::EffectKey& key, std::string_view owner) {
  if (auto r = CheckKey(work_id, key); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return ErrNotFound();
  const Work& cur = item->work;
  if (Terminal(cur.state)) return ErrTerminal();
  auto pos = item->effect_index.find(key.step_key);
  if (pos == item->effect_index.end()) return ErrNotFound();
  const EffectRecord& entry = item->effects[pos->second];
  if (entry.intent_id != owner) return ErrReservationOwner();
  if (entry.released) return ErrDuplicateEffect();
  const base::Time at = NowUTC();
  Work next = cur;
  next.committed_usd = SumWithout(item->effects, pos->second);
  DiskRecord rec = NewRecord(kOpCancel);
  rec.effect_key = key.step_key;
  rec.amount_usd = entry.amount;
  rec.intent_id = std::string(owner);
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kRemove,
                           pos->second);
}

base::Result<Work> WorkStore::CancelReservation(std::string_view tenant_id,
                                                std::string_view work_id,
                                                const types::EffectKey& key) {
  return CancelImpl(tenant_id, work_id, key, "");
}

base::Result<Work> WorkStore::CancelReservationForIntent(std::string_view tenant_id,
                                                         std::string_view work_id,
                                                         const types::EffectKey& key,
                                                         std::string_view intent_id) {
  if (auto r = ValidReservationOwner(intent_id); !r) return r.error();
  return CancelImpl(tenant_id, work_id, key, intent_id);
}

// Has no terminal check, so it also answers for closed work. An unknown key is an empty
// Reservation and not an error; a released one still shows its amount, with the second field
// false.
base::Result<Reservation> WorkStore::LiveReservationImpl(std::string_view tenant_id,
                                                         std::string_view work_id,
                                                         const types::EffectKey& key,
                                                         std::string_view owner, bool check_owner) {
  if (auto r = CheckKey(work_id, key); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  auto pos = item->effect_index.find(key.step_key);
  if (pos == item->effect_index.end()) return Reservation{};
  const EffectRecord& entry = item->effects[pos->second];
  if (check_owner && entry.intent_id != owner) return ErrReservationOwner();
  return Reservation{entry.amount, !entry.released};
}

base::Result<Reservation> WorkStore::LiveReservation(std::string_view tenant_id,
                                                     std::string_view work_id,
                                                     const types::EffectKey& key) {
  return LiveReservationImpl(tenant_id, work_id, key, "", false);
}

base::Result<Reservation> WorkStore::LiveReservationForIntent(std::string_view tenant_id,
                                                              std::string_view work_id,
                                                              const types::EffectKey& key,
                                                              std::string_view intent_id) {
  if (auto r = ValidReservationOwner(intent_id); !r) return r.error();
  return LiveReservationImpl(tenant_id, work_id, key, intent_id, true);
}

// Records the sponsor's own grant. The trimmed actor id must equal the stored sponsor, which also
// spares a UTF-8 check here, as Create has checked that text.
base::Result<Work> WorkStore::OptInHumanFreeApproval(std::string_view tenant_id,
                                                     std::string_view work_id,
                                                     std::string_view actor_id) {
  const std::string_view manager = base::text::TrimSpace(actor_id);
  if (manager.empty()) {
    return Errorf("%w: an approval must name the manager who granted it", ErrNotSponsor());
  }
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  const Work& cur = item->work;
  if (manager != cur.sponsor) {
    return Errorf("%w: work %q has accountable manager %q and the approval came from %q",
                  ErrNotSponsor(), work_id, cur.sponsor, manager);
  }
  // A repeated grant is a success without a record, so the revision and the first grant time stay.
  // Standing before the terminal check, it holds for closed work too.
  if (cur.human_free_approval) return cur;
  if (Terminal(cur.state)) {
    return Errorf(
        "%w: work %q is %s and mints nothing, so its manager can no longer widen how it is "
        "approved",
        ErrTerminal(), work_id, cur.state);
  }
  const base::Time at = NowUTC();
  Work next = cur;
  next.human_free_approval = true;
  next.human_free_approval_sponsor = std::string(manager);
  next.human_free_approval_at = at;
  if (auto r = next.Validate(); !r) return r.error();
  DiskRecord rec = NewRecord(kOpOptIn);
  rec.actor_id = std::string(manager);
  return WriteChangeLocked(*item, std::move(next), std::move(rec), at, LedgerChange::kNone);
}

base::Result<Work> WorkStore::Get(std::string_view tenant_id, std::string_view work_id) {
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  return item->work;
}

// Reports a claim even if it has run out; the caller has to compare the expiry with its own time.
base::Result<LeaseAnswer> WorkStore::Lease(std::string_view tenant_id, std::string_view work_id) {
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  if (!item->claim) return LeaseAnswer{};
  return LeaseAnswer{work::Lease{item->claim->holder, item->claim->expires_at}, true};
}

// The filters combine with "and"; an empty one lets everything through. An unknown tenant gives an
// empty list, not an error.
base::Result<std::vector<Work>> WorkStore::List(std::string_view tenant_id, const Filter& filter) {
  std::lock_guard lock(mu_);
  const base::Time now = NowUTC();
  std::vector<Work> out;
  // Items are ordered by (tenant, work id) bytewise, so one tenant's items
  // are one run, already sorted by work id.
  for (auto it = items_.lower_bound(Key{std::string(tenant_id), ""});
       it != items_.end() && it->first.tenant == tenant_id; ++it) {
    const Work& w = it->second.work;
    if (!filter.states.empty() &&
        std::find(filter.states.begin(), filter.states.end(), w.state) == filter.states.end()) {
      continue;
    }
    if (!filter.sponsor.empty() && w.sponsor != filter.sponsor) continue;
    if (!filter.assignee.empty() && w.assignee != filter.assignee) continue;
    if (filter.overdue && (w.deadline.IsZero() || !now.After(w.deadline) || Terminal(w.state))) {
      continue;
    }
    out.push_back(w);
  }
  return out;
}

// Asks whether the key is used, not whether money is held: true after Release, false again after a
// cancel.
base::Result<bool> WorkStore::EffectCommitted(std::string_view tenant_id, std::string_view work_id,
                                              const types::EffectKey& key) {
  if (auto r = CheckKey(work_id, key); !r) return r.error();
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  return item->effect_index.contains(key.step_key);
}

// Returns a copy, oldest change first, with one event for each record written for the item.
base::Result<std::vector<Event>> WorkStore::History(std::string_view tenant_id,
                                                    std::string_view work_id) {
  std::lock_guard lock(mu_);
  Item* item = FindLocked(tenant_id, work_id);
  if (item == nullptr) return NotFound(tenant_id, work_id);
  return item->events;
}

base::Result<void> WorkStore::Ready() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed();
  return sink_->Ready();
}

// closed_ is set before the sink is asked, so the store takes no more changes even if closing the
// sink fails. A second call reaches the sink again.
base::Result<void> WorkStore::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return sink_->Close();
}

}  // namespace tevu::work
