// Engage and lift: the new record, its evidence sealed in the journal before
// the file changes, and the retraction of an act whose file could not be
// replaced.
#include <optional>
#include <set>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/freeze/freeze.h"
#include "internal/freeze/internal.h"
#include "internal/fsutil/store_dir.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::freeze {

using base::Error;
using base::Result;
using base::text::Errorf;
using internal_freeze::CheckIdentifier;

struct FileStore::Act {
  bool engage = false;
  std::string_view tenant_id;
  std::string_view op;
  std::string_view reason;
  base::Time at;
  std::optional<std::string_view> revision;  // ChangeAtRevision only

  std::string_view Word() const { return engage ? "engage" : "lift"; }
  std::string_view PastWord() const { return engage ? "engaged" : "lifted"; }
};

struct FileStore::Examined {
  Reading reading;
  // The last act of this store, when the acts the file does not hold do not
  // follow from it: the next act retracts it.
  std::optional<journal::AuditRecord> stray;
  // The last of the acts the file does not hold, with the record they make.
  std::optional<Completed> completed;
};

namespace {

constexpr std::string_view kCapability = "tevu.freeze";
constexpr std::string_view kMatchedRule = "ADR-014/freeze";
constexpr std::string_view kAbortWord = "abort";
// How an act's evidence names the store it was sealed against.
constexpr std::string_view kStoreRefPrefix = "freeze-store:";

// The journal intent id of an act (or of its retraction, word "abort"): the
// last lift time is part of it, so an engage at the time of an engage before
// the last lift is still a new intent.
std::string EvidenceIntentID(const Record& next, std::string_view word, base::Time at) {
  return next.tenant_id + "/freeze/" + std::string(word) + "/" + timeutil::FormatTime(at) + "/" +
         timeutil::FormatTime(next.lifted_at);
}

// The intent id of the retraction of the act sealed under `act_id`, an id
// of EvidenceIntentID with the act's word.
std::string AbortIntentID(std::string_view tenant_id, std::string_view word,
                          std::string_view act_id) {
  const std::string prefix = std::string(tenant_id) + "/freeze/" + std::string(word) + "/";
  if (!act_id.starts_with(prefix)) return "";
  return std::string(tenant_id) + "/freeze/" + std::string(kAbortWord) + "/" +
         std::string(act_id.substr(prefix.size()));
}

journal::AuditRecord EvidenceRecordWithID(std::string intent_id, const std::string& tenant_id,
                                          std::string_view op, std::string_view word, base::Time at,
                                          bool allowed, std::string reason,
                                          const std::string& bundle_id) {
  journal::AuditRecord rec;
  rec.intent.intent_id = std::move(intent_id);
  rec.intent.tenant_id = tenant_id;
  rec.intent.actor_id = std::string(op);
  rec.intent.kind = "governance";
  rec.intent.capability = std::string(kCapability);
  rec.intent.action = std::string(word);
  rec.intent.tier = types::RiskTier::kR0;
  rec.intent.requested_at = at;
  rec.decision.allowed = allowed;
  rec.decision.matched_rule_id = std::string(kMatchedRule);
  rec.decision.reason = std::move(reason);
  rec.decision.decided_at = at;
  rec.policy_bundle_id = bundle_id;
  rec.sealed_at = at;
  return rec;
}

journal::AuditRecord EvidenceRecord(const Record& next, std::string_view op, std::string_view word,
                                    base::Time at, bool allowed, std::string reason,
                                    const std::string& bundle_id) {
  return EvidenceRecordWithID(EvidenceIntentID(next, word, at), next.tenant_id, op, word, at,
                              allowed, std::move(reason), bundle_id);
}

// The note of an act's evidence.
std::string EvidenceNote(std::string_view op, std::string_view past_word,
                         std::string_view tenant_id, std::string_view reason) {
  return base::text::Sprintf("operator %s %s the freeze for tenant %s because %s", op, past_word,
                             tenant_id, reason);
}

// The note of an act's retraction.
std::string RetractionNote(std::string_view word, std::string_view tenant_id, std::string_view op,
                           const Error& cause) {
  return base::text::Sprintf(
      "the %s of the freeze for tenant %s by operator %s was sealed but the freeze file could not "
      "be replaced (%v), so the act did not take effect and this record retracts it",
      word, tenant_id, op, cause);
}

// The reason, trimmed, or ErrInvalid. A tab and a line feed may stand in a
// reason; a carriage return may not.
Result<std::string> CheckReason(std::string_view reason) {
  reason = base::text::TrimSpace(reason);
  if (reason.empty()) {
    return Errorf(
        "%w: reason is required: a freeze or a lift with no reason is an act nobody can "
        "explain",
        ErrInvalid());
  }
  if (reason.size() > kMaxReasonBytes) {
    return Errorf("%w: %s is %d bytes, the bound is %d", ErrInvalid(), "reason", reason.size(),
                  kMaxReasonBytes);
  }
  for (unsigned char c : reason) {
    if (c <= 8 || (c >= 11 && c <= 31) || c == 127) {
      return Errorf("%w: %s contains a control character", ErrInvalid(), "reason");
    }
  }
  if (!base::text::ValidUTF8(reason)) {
    return Errorf("%w: %s is not valid UTF-8", ErrInvalid(), "reason");
  }
  return std::string(reason);
}

// The record an act makes of the current one.
Result<Record> NextRecord(bool engage, std::string_view tenant_id, std::string_view op,
                          std::string_view reason, base::Time at,
                          const std::optional<Record>& current) {
  Result<std::string> tenant = CheckIdentifier("tenant_id", tenant_id);
  if (!tenant) return tenant.error();
  Result<std::string> by = CheckIdentifier("operator", op);
  if (!by) return by.error();
  Result<std::string> why = CheckReason(reason);
  if (!why) return why.error();
  Record next;
  if (engage) {
    if (current && current->Engaged()) return Errorf("%w: tenant %s", ErrAlreadyEngaged(), *tenant);
    if (current) next = *current;
    next.tenant_id = *tenant;
    next.state = StateNames::kEngaged;
    next.engaged_by = *by;
    next.engaged_at = at;
    next.engage_reason = *why;
  } else {
    if (!current || !current->Engaged()) return Errorf("%w: tenant %s", ErrNotEngaged(), *tenant);
    next = *current;
    next.state = StateNames::kLifted;
    next.lifted_by = *by;
    next.lifted_at = at;
    next.lift_reason = *why;
  }
  // An act must come after the act it follows. A lift dated at or before its
  // engage, or an engage at or before the last lift, would also reuse the
  // intent id of an earlier act and be taken for that act's completion.
  if (current) {
    const bool after_lift = !current->Engaged();
    const base::Time last = after_lift ? current->lifted_at : current->engaged_at;
    if (!at.After(last)) {
      return Errorf("%w: the %s at %s is not after the %s of tenant %s at %s", ErrInvalid(),
                    engage ? "engage" : "lift", timeutil::FormatTime(at),
                    after_lift ? "lift" : "engage", *tenant, timeutil::FormatTime(last));
    }
  }
  return next;
}

}  // namespace

Result<Record> FileStore::Engage(std::string_view tenant_id, std::string_view op,
                                 std::string_view reason, base::Time at) {
  return Run(Act{true, tenant_id, op, reason, at, std::nullopt});
}

Result<Record> FileStore::Lift(std::string_view tenant_id, std::string_view op,
                               std::string_view reason, base::Time at) {
  return Run(Act{false, tenant_id, op, reason, at, std::nullopt});
}

Result<Record> FileStore::ChangeAtRevision(std::string_view tenant_id, std::string_view op,
                                           std::string_view reason, base::Time at, bool engage,
                                           std::string_view revision) {
  return Run(Act{engage, tenant_id, op, reason, at, revision});
}

Result<Record> FileStore::Run(const Act& act) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed();
  // Released when the act ends, before the mutex. The store's first act
  // judges the directory again under the lock and marks it; once marked, no
  // writer of another kind takes it, so later acts need not look again.
  Result<std::unique_ptr<fsutil::File>> dir_lock =
      claimed_ ? fsutil::LockStoreDir(fs_, dir_, fsutil::kStoreLockName, "freeze")
               : fsutil::LockStoreDir(fs_, dir_, fsutil::StoreKind::kFreeze, "freeze");
  if (!dir_lock) return dir_lock.error();
  claimed_ = true;

  Result<Examined> ex = ExamineLocked(act.tenant_id);
  if (!ex) return ex.error();
  std::optional<Record> current = ex->reading.stored;
  const std::string stored_revision = Revision(current);
  std::optional<Completed> completed;
  // An act that is refused as unrecorded settles nothing either.
  if (journal_ != nullptr && !bundle_id_.empty()) {
    Result<std::optional<Completed>> settled =
        SettleLocked(act.tenant_id, act.Word(), *ex, current);
    if (!settled) return settled.error();
    completed = *std::move(settled);
  }
  // The act an earlier attempt sealed and this one has just stored is the
  // act asked for again (its rerun, at another time): it is not made twice.
  // An engage that finds the fleet frozen by the engage just stored has what
  // it was asked for.
  if (completed && completed->engage == act.engage &&
      (act.engage || (completed->op == base::text::TrimSpace(act.op) &&
                      completed->reason == base::text::TrimSpace(act.reason)))) {
    return completed->record;
  }
  if (act.revision && Revision(current) != *act.revision &&
      !(act.engage && stored_revision == *act.revision)) {
    return ErrRevisionConflict();
  }
  const base::Time at = act.at.IsZero() ? clock_.Now().UTC() : act.at.UTC();
  Result<Record> next = NextRecord(act.engage, act.tenant_id, act.op, act.reason, at, current);
  if (!next) return next.error();
  // The store takes its id at its first act, before the act is sealed, so
  // that the evidence names the store it was sealed against; an act refused
  // before this point leaves no id behind.
  Result<std::string> id = PlaceStoreIDLocked();
  if (!id) return id.error();
  store_ref_ = std::string(kStoreRefPrefix) + *id;

  if (Result<void> e = Evidence(act, *next, at); !e) return e.error();

  Result<void> w = WriteLocked(*next);
  if (w) return *std::move(next);
  if (base::Is(w.error(), ErrStateInForce())) return w.error();
  if (Result<void> a = Aborted(act, *next, at, w.error()); !a) {
    return base::Join(w.error(), a.error());
  }
  return w.error();
}

namespace {

// One engage or lift as its evidence seals it.
struct SealedAct {
  const journal::AuditRecord* rec = nullptr;
  bool engage = false;
  std::string op;
  base::Time at;
  std::string reason;  // "" when the note is not an act's note for the tenant
};

SealedAct ParseAct(const journal::AuditRecord& rec, std::string_view tenant) {
  SealedAct a{&rec, rec.intent.action == "engage", rec.intent.actor_id.str(),
              rec.intent.requested_at.UTC(), ""};
  const std::string prefix = EvidenceNote(a.op, a.engage ? "engaged" : "lifted", tenant, "");
  const std::string_view note = rec.decision.reason;
  if (note.starts_with(prefix)) a.reason = std::string(note.substr(prefix.size()));
  return a;
}

// Whether the file holds the act: its operator, time and reason are the
// record's own.
bool Holds(const std::optional<Record>& file, const SealedAct& a) {
  if (!file) return false;
  return a.engage ? file->engaged_by == a.op && file->engaged_at.Equal(a.at) &&
                        file->engage_reason == a.reason
                  : file->lifted_by == a.op && file->lifted_at.Equal(a.at) &&
                        file->lift_reason == a.reason;
}

// The record the act makes of `from`, when its evidence is that of an act
// made on `from`: its intent id names the last lift time of the record it
// was made on.
std::optional<Record> Follow(const SealedAct& a, std::string_view tenant,
                             const std::optional<Record>& from) {
  if (a.reason.empty()) return std::nullopt;
  Result<Record> next = NextRecord(a.engage, tenant, a.op, a.reason, a.at, from);
  if (!next || EvidenceIntentID(*next, a.engage ? "engage" : "lift", a.at) !=
                   std::string_view(a.rec->intent.intent_id)) {
    return std::nullopt;
  }
  return *std::move(next);
}

Reading::Act ActOf(const journal::AuditRecord& rec) {
  const std::string_view against = rec.intent.correlation_id;
  return Reading::Act{
      rec.intent.action.str(), rec.intent.intent_id.str(),
      std::string(against.starts_with(kStoreRefPrefix) ? against.substr(kStoreRefPrefix.size())
                                                       : std::string_view()),
      rec.intent.resource_id.str()};
}

}  // namespace

Result<Reading> FileStore::Read(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed();
  Result<Examined> ex = ExamineLocked(tenant_id);
  if (!ex) return ex.error();
  return std::move(ex->reading);
}

Result<const std::vector<journal::AuditRecord>*> FileStore::SealedActsLocked(
    std::string_view tenant) {
  Result<journal::TenantView> view = journal_->Snapshot(tenant, 0);
  if (!view) return Errorf("freeze: read the journal of tenant %s: %w", tenant, view.error());
  const journal::Chain<journal::AuditRecord>& recs = view->records;
  auto it = sealed_.find(tenant);
  if (it == sealed_.end()) it = sealed_.emplace(std::string(tenant), SealedActs{}).first;
  SealedActs& known = it->second;
  // Retention took records from the front: what was read may name acts the
  // journal no longer holds, so it is read again.
  const uint64_t first = recs.empty() ? 0 : recs.front().intent.sequence;
  if (first != known.first_seq) known = SealedActs{.first_seq = first};
  const size_t from = recs.PartitionPoint(
      [&](const journal::AuditRecord& r) { return r.intent.sequence < known.next_seq; });
  for (const journal::AuditRecord& rec : recs.From(from)) {
    known.next_seq = rec.intent.sequence + 1;
    if (std::string_view(rec.intent.capability) != kCapability ||
        rec.decision.matched_rule_id != kMatchedRule) {
      continue;
    }
    const std::string_view word = rec.intent.action;
    if (word == "engage" || word == "lift" || word == kAbortWord) known.acts.push_back(rec);
  }
  return &known.acts;
}

Result<FileStore::Examined> FileStore::ExamineLocked(std::string_view tenant_arg) {
  Result<std::optional<Record>> stored = ReadLocked(tenant_arg);
  if (!stored) return stored.error();
  Examined ex;
  ex.reading.stored = *stored;
  ex.reading.record = *stored;
  if (journal_ == nullptr) return ex;
  // ReadLocked has checked the tenant id.
  const std::string tenant(base::text::TrimSpace(tenant_arg));
  Result<const std::vector<journal::AuditRecord>*> acts = SealedActsLocked(tenant);
  if (!acts) return acts.error();
  // The acts no retraction names, in order.
  std::set<std::string, std::less<>> aborts;
  for (const journal::AuditRecord& rec : **acts) {
    if (rec.intent.action == kAbortWord) aborts.insert(rec.intent.intent_id.str());
  }
  std::vector<const journal::AuditRecord*> standing;
  for (const journal::AuditRecord& rec : **acts) {
    const std::string_view word = rec.intent.action;
    if (word != kAbortWord && !aborts.contains(AbortIntentID(tenant, word, rec.intent.intent_id))) {
      standing.push_back(&rec);
    }
  }
  if (standing.empty()) return ex;
  Result<std::string> here = ReadStoreIDLocked();
  if (!here) return here.error();
  const std::string ours = here->empty() ? "" : std::string(kStoreRefPrefix) + *here;
  // An act sealed before stores took ids names none, and no store can be
  // shown to be its own: it is left as the journal holds it (a rerun of the
  // act completes it).
  const journal::AuditRecord& last = *standing.back();
  const std::string_view against = last.intent.correlation_id;
  if (against.starts_with(kStoreRefPrefix) && against != ours) ex.reading.elsewhere = ActOf(last);
  if (ours.empty()) return ex;

  // This store's acts from the last one the file holds on: each must follow
  // from the record the one before it made, its intent id naming that
  // record's last lift time, so that the journal alone says what they make.
  std::vector<SealedAct> mine;
  for (const journal::AuditRecord* rec : standing) {
    if (rec->intent.correlation_id == ours) mine.push_back(ParseAct(*rec, tenant));
  }
  size_t from = mine.size();
  while (from > 0 && !Holds(*stored, mine[from - 1])) --from;
  if (from == mine.size()) return ex;
  std::optional<Record> rec = *stored;
  for (size_t i = from; i < mine.size(); ++i) {
    rec = Follow(mine[i], tenant, rec);
    if (!rec) {
      ex.stray = *mine.back().rec;
      return ex;
    }
  }
  ex.reading.record = rec;
  ex.reading.behind = ActOf(*mine.back().rec);
  const SealedAct& done = mine.back();
  ex.completed = Completed{done.engage, done.op, done.reason, *std::move(rec)};
  return ex;
}

Result<std::optional<FileStore::Completed>> FileStore::SettleLocked(
    std::string_view tenant_arg, std::string_view word, const Examined& ex,
    std::optional<Record>& current) {
  const std::string tenant(base::text::TrimSpace(tenant_arg));
  if (const std::optional<Reading::Act>& other = ex.reading.elsewhere; other && unproven_) {
    // Nothing proves what that act did to this store, or that it was ever
    // meant for it: it stands in the journal as sealed, and the act asked
    // for goes on against the store as it is, which is all it changes.
    const std::string path = StorePath();
    const std::string there = other->path.empty() ? std::string() : " at " + other->path;
    const std::string that_store = other->path.empty()
                                       ? std::string("the store that act was sealed against")
                                       : "the store at " + other->path;
    const std::string here =
        store_id_.empty() ? std::string("has no id yet") : "is store " + store_id_;
    // A directory made again where that store was is another store: what
    // reads the path reads this one from now on.
    const std::string reach =
        other->path == path
            ? base::text::Sprintf(
                  "this %s is made in the freeze store now at %s, not in the one "
                  "that act was sealed against",
                  word, path)
            : base::text::Sprintf("this %s is made in the freeze store at %s alone: %s", word, path,
                                  word == "engage"
                                      ? "a fleet that reads " + that_store + " is not frozen by it"
                                      : "a freeze in " + that_store + " is not lifted by it");
    unproven_(Errorf(
        "%w: the last %s of tenant %s (%s) was sealed against freeze store %s%s, and this store "
        "%s; it is left as sealed, and nothing is reconciled against it; %s",
        ErrUnprovenStore(), other->word, tenant, other->intent_id, other->store_id, there, here,
        reach));
  }
  if (ex.completed) {
    const Completed& done = *ex.completed;
    const std::string_view done_word = done.engage ? "engage" : "lift";
    if (Result<void> w = WriteLocked(done.record); !w && !base::Is(w.error(), ErrStateInForce())) {
      return Errorf("freeze: complete the sealed %s of tenant %s: %w", done_word, tenant,
                    w.error());
    }
    current = done.record;
    if (settled_) {
      settled_(base::text::Sprintf(
          "the freeze store did not hold the %s of tenant %s sealed in the journal as %s; it "
          "holds it now",
          done_word, tenant, ex.reading.behind->intent_id));
    }
    return ex.completed;
  }
  if (!ex.stray) return std::nullopt;
  const journal::AuditRecord& last = *ex.stray;
  const bool engage = last.intent.action == "engage";
  const std::string_view last_word = engage ? "engage" : "lift";
  const std::string op = last.intent.actor_id.str();
  const Error cause = Error::New(
      "its writer stopped before replacing it, and the file no longer holds the state the act "
      "was made on");
  journal::AuditRecord rec =
      EvidenceRecordWithID(AbortIntentID(tenant, last_word, last.intent.intent_id), tenant, op,
                           kAbortWord, last.intent.requested_at.UTC(), false,
                           RetractionNote(last_word, tenant, op, cause), bundle_id_);
  rec.intent.correlation_id = last.intent.correlation_id;
  rec.intent.resource_id = last.intent.resource_id;
  if (Result<void> r = journal_->Record(rec); !r) {
    return Errorf("freeze: seal the abort record for the %s of tenant %s: %w", last_word, tenant,
                  r.error());
  }
  return std::nullopt;
}

Result<void> FileStore::Evidence(const Act& act, const Record& next, base::Time at) {
  if (journal_ == nullptr) {
    return Errorf(
        "%w: a journal is required: a freeze that is not sealed is a freeze nobody can "
        "date",
        ErrUnrecorded());
  }
  if (bundle_id_.empty()) {
    return Errorf(
        "%w: a policy bundle id is required; an evidence record without one cannot be "
        "replayed",
        ErrUnrecorded());
  }
  const std::string op(base::text::TrimSpace(act.op));
  journal::AuditRecord rec =
      EvidenceRecord(next, op, act.Word(), at, true,
                     EvidenceNote(op, act.PastWord(), next.tenant_id,
                                  act.engage ? next.engage_reason : next.lift_reason),
                     bundle_id_);
  rec.intent.correlation_id = store_ref_;
  rec.intent.resource_id = StorePath();
  Result<void> r = journal_->Record(rec);
  if (r) return r;
  if (base::Is(r.error(), journal::ErrDuplicateIntent())) {
    // An earlier attempt of this very act sealed its evidence and stopped
    // before the file was replaced (or after the journal's head failed):
    // complete it, unless it was retracted. Evidence sealed against another
    // store is not this act's in this one (evidence sealed before stores
    // took ids names none).
    auto [sealed, found] = journal_->ByIntent(rec.intent.intent_id);
    const std::string_view against = sealed.intent.correlation_id;
    if (found && (against.empty() || against == store_ref_) &&
        sealed.intent.tenant_id == rec.intent.tenant_id &&
        sealed.intent.actor_id == rec.intent.actor_id &&
        sealed.intent.action == rec.intent.action &&
        sealed.decision.reason == rec.decision.reason) {
      if (journal_->ByIntent(EvidenceIntentID(next, kAbortWord, at)).second) {
        return Errorf(
            "%w: the %s of freeze for tenant %s at %s was sealed and then aborted; retry "
            "with a fresh timestamp so the new act is recorded as itself",
            ErrUnrecorded(), act.Word(), next.tenant_id, timeutil::FormatTime(at));
      }
      return base::Ok();
    }
  }
  return Errorf("%w: %s of freeze for tenant %s: %v", ErrUnrecorded(), act.Word(), next.tenant_id,
                r.error());
}

Result<void> FileStore::Aborted(const Act& act, const Record& next, base::Time at,
                                const Error& cause) {
  const std::string op(base::text::TrimSpace(act.op));
  journal::AuditRecord rec =
      EvidenceRecord(next, op, kAbortWord, at, false,
                     RetractionNote(act.Word(), next.tenant_id, op, cause), bundle_id_);
  rec.intent.correlation_id = store_ref_;
  rec.intent.resource_id = StorePath();
  if (Result<void> r = journal_->Record(rec); !r) {
    return Errorf("freeze: seal the abort record for the %s of tenant %s: %w", act.Word(),
                  next.tenant_id, r.error());
  }
  return base::Ok();
}

Result<void> CheckActInputs(std::string_view tenant_id, std::string_view op,
                            std::string_view reason, std::string_view bundle_id) {
  if (Result<std::string> t = CheckIdentifier("tenant_id", tenant_id); !t) return t.error();
  if (Result<std::string> by = CheckIdentifier("operator", op); !by) return by.error();
  if (Result<std::string> why = CheckReason(reason); !why) return why.error();
  if (base::text::TrimSpace(bundle_id).empty()) {
    return Errorf(
        "%w: a policy bundle id is required; an evidence record without one cannot be "
        "replayed",
        ErrUnrecorded());
  }
  return {};
}

}  // namespace tevu::freeze
