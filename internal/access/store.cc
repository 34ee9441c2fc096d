// The access register's store core: building, the two sinks, the durable
// write path, the journal evidence, opening with full re-verification and
// head repair, raising requests, and the migration read.
#include <algorithm>
#include <mutex>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/approval/approval.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/stored_lines.h"
#include "internal/journal/journal.h"
#include "internal/work/work.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using internal::Record;

namespace {

constexpr std::string_view kMatchedRule = "ADR-010/access-request";

Request Copy(const Request& r) {
  // Requests hold their lists by value, so a copy shares nothing; a nil list
  // stays nil.
  return r;
}

class MemSink final : public internal::Sink {
 public:
  Result<void> AppendRecord(const Record&) override { return base::Ok(); }
  Result<void> Ready() const override { return base::Ok(); }
  Result<void> Close() override { return base::Ok(); }
};

const fsutil::HeadNames& HeadNames() {
  static const fsutil::HeadNames names{"access", "access", &ErrIntegrity()};
  return names;
}

class FileSink final : public internal::Sink {
 public:
  FileSink(std::string dir, std::unique_ptr<fsutil::File> lock, internal::FileHead head,
           fsutil::FileSystem& fs)
      : dir_(dir),
        writer_(fs, std::move(dir), internal::kLinesFile, internal::kHeadFile, std::move(lock),
                std::move(head), HeadNames()) {}

  Result<void> AppendRecord(const Record& rec) override {
    if (writer_.Closed()) return Errorf("access: store %s is closed", dir_);
    Result<std::string> line = base::json::Encode(rec);
    if (!line) return line.error();
    // A line the open could not read back would make the whole register
    // unreadable; refuse it before anything is written.
    if (line->size() + 1 > fsutil::kMaxStoredLineBytes) {
      return Errorf(
          "%w: request %s would be stored as a line of %d bytes, more than the register reads "
          "back (%d)",
          ErrInvalid(), rec.request.request_id, line->size() + 1, fsutil::kMaxStoredLineBytes);
    }
    return writer_.Append(*line, rec.hash);
  }

  Result<void> HeadCommitted() const override { return writer_.HeadCommitted(); }
  Result<void> Ready() const override { return writer_.Ready(); }
  Result<void> Close() override { return writer_.Close(); }
  Result<std::string> StoreID() override { return writer_.StoreID(); }
  std::string KnownStoreID() const override { return writer_.KnownStoreID(); }
  Result<std::string> RenewStoreID() override { return writer_.RenewStoreID(); }
  uint64_t Count() const override { return writer_.Count(); }

 private:
  std::string dir_;
  fsutil::RegisterWriter writer_;
};

// The sink of a register opened for reading only.
class ReadOnlySink final : public internal::Sink {
 public:
  explicit ReadOnlySink(std::string dir) : dir_(std::move(dir)) {}
  Result<void> AppendRecord(const Record&) override { return Refusal(); }
  Result<void> Ready() const override { return Refusal(); }
  Result<void> Close() override { return base::Ok(); }

 private:
  Result<void> Refusal() const { return Errorf("access: store %s was opened read-only", dir_); }
  std::string dir_;
};

Result<std::vector<Record>> DecodeLines(const std::vector<std::string>& lines,
                                        std::string_view where);

// The lines of the register that are not blank, without their newlines (one
// carriage return before a newline dropped), read through a bounded buffer.
// With `torn_after` set, a final line without its newline that comes after
// at least that many kept lines was never acknowledged: it is moved aside,
// or with `keep_torn` only left out. With `whole_after` set, so is a final
// line with its newline after that many that does not decode, and with
// `first_only` too only when it is the register's only line.
Result<std::vector<std::string>> ReadLines(fsutil::FileSystem& fs, const std::string& path,
                                           std::optional<uint64_t> torn_after,
                                           bool keep_torn = false,
                                           std::optional<uint64_t> whole_after = std::nullopt,
                                           bool first_only = false) {
  // Appends refuse a link at the register's name, and so does every read.
  fsutil::StoredLineRules rules{"access", &ErrIntegrity()};
  if (torn_after) {
    rules.torn = [after = *torn_after](uint64_t kept) -> Result<bool> { return kept >= after; };
  }
  rules.keep_torn = keep_torn;
  std::vector<std::string> lines;
  Result<fsutil::StoredTail> tail =
      fsutil::ReadStoredLines(fs, path, rules, [&lines](const fsutil::StoredLine& l) {
        lines.emplace_back(l.text);
        return base::Ok();
      });
  if (!tail) return tail.error();
  // A power loss can keep an append's newline and lose its first sector: a
  // whole last line that does not decode, beyond the head, was never
  // acknowledged either.
  if (tail->whole && whole_after && lines.size() > *whole_after &&
      (!first_only || lines.size() == 1) && !DecodeLines({lines.back()}, "")) {
    if (!keep_torn) {
      const std::string bytes = lines.back() + std::string(tail->ending);
      if (auto r = fsutil::MoveTornTail(path, tail->offset, bytes, fs); !r) return r.error();
    }
    lines.pop_back();
  }
  return lines;
}

Result<std::vector<Record>> DecodeLines(const std::vector<std::string>& lines,
                                        std::string_view where) {
  std::vector<Record> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line is hashed: one that names a key twice, or in two letter
    // cases, would read as another record to another reader.
    Result<Record> rec = base::json::Decode<Record>(lines[i], base::json::DecodeMode::kLenient,
                                                    base::json::RepeatedKeys::kRefuse);
    if (!rec) {
      return Errorf("%w: %sline %d is not an access record: %v", ErrIntegrity(), where, i + 1,
                    rec.error());
    }
    out.push_back(*std::move(rec));
  }
  return out;
}

// The checks both constructors run, and the store they build.
Result<std::unique_ptr<StoreImpl>> Build(const Options& o) {
  if (o.journal == nullptr) {
    return Errorf(
        "access: a journal is required; an access request whose events are not recorded is not "
        "attributable");
  }
  if (internal::Blank(o.bundle_id)) {
    return Errorf(
        "access: a policy bundle id is required; an evidence record without one cannot be "
        "replayed");
  }
  if (o.max_break_glass_ttl < base::Duration()) {
    return Errorf("access: a negative maximum break-glass ttl is not a bound");
  }
  Result<int> days = BoundMaxStandingDays(o.max_standing_days);
  if (!days) return Errorf("access: %v", days.error());
  auto impl = std::make_unique<StoreImpl>();
  impl->journal = o.journal;
  impl->bundle_id = o.bundle_id;
  impl->approvals = o.approvals;
  impl->policies = o.policies;
  impl->work = o.work;
  impl->max_standing_days = *days;
  impl->max_break_glass_ttl =
      o.max_break_glass_ttl == base::Duration() ? kDefaultMaxBreakGlassTTL : o.max_break_glass_ttl;
  impl->clock = o.clock != nullptr ? o.clock : &base::SystemClockInstance();
  return impl;
}

std::string EvidenceIntentID(const std::string& event, const Request& r) {
  std::string id = r.tenant_id + "/" + r.request_id + "/" + event;
  if (event == "reviewed") {
    id += "/" + r.reviewed_by + "/" + r.reviewed_at.UTC().Format("2006-01-02T15:04:05.000000000Z");
  }
  return id;
}

constexpr std::string_view kRegisterRefPrefix = "access-register:";

}  // namespace

namespace internal {

std::string RegisterRef(std::string_view store_id, uint64_t count) {
  if (store_id.empty()) return "";
  return std::string(kRegisterRefPrefix) + std::string(store_id) + ":" + std::to_string(count);
}

std::optional<ParsedRegisterRef> ParseRegisterRef(std::string_view ref) {
  if (!ref.starts_with(kRegisterRefPrefix)) return std::nullopt;
  ref.remove_prefix(kRegisterRefPrefix.size());
  const size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) {
    return std::nullopt;
  }
  ParsedRegisterRef out{std::string(ref.substr(0, colon)), 0};
  for (char c : ref.substr(colon + 1)) {
    if (c < '0' || c > '9' || out.count > (UINT64_MAX - 9) / 10) return std::nullopt;
    out.count = out.count * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

}  // namespace internal

namespace {

// The record that ends the request whose creation `created` sealed, under
// the intent id `ending_id`: not allowed, with the creation's facts and
// `note` as its reason.
journal::AuditRecord EndingRecord(const journal::AuditRecord& created, const std::string& ending_id,
                                  std::string note, base::Time at, const std::string& bundle_id) {
  journal::AuditRecord rec;
  rec.intent.intent_id = ending_id;
  rec.intent.tenant_id = created.intent.tenant_id;
  rec.intent.actor_id = created.intent.actor_id;
  rec.intent.work_id = created.intent.work_id;
  rec.intent.kind = "governance";
  rec.intent.capability = created.intent.capability;
  rec.intent.action = created.intent.action;
  rec.intent.resource_id = created.intent.resource_id;
  rec.intent.data_class = created.intent.data_class;
  rec.intent.tier = created.intent.tier;
  rec.intent.requested_at = created.intent.requested_at;
  rec.decision.allowed = false;
  rec.decision.matched_rule_id = std::string(kMatchedRule);
  rec.decision.reason = std::move(note);
  rec.decision.decided_at = at;
  rec.policy_bundle_id = bundle_id;
  rec.sealed_at = at;
  return rec;
}

}  // namespace

Result<std::string> RequestSealedAgainstARegister(journal::Store& journal,
                                                  const IntentLister& approvals,
                                                  std::string_view tenant_id) {
  const std::string tenant(base::text::TrimSpace(tenant_id));
  if (tenant.empty()) return std::string();
  Result<journal::TenantView> view = journal.Snapshot(tenant, 0);
  if (!view) return Errorf("access: read the journal of tenant %s: %w", tenant, view.error());
  const std::string prefix = tenant + "/";
  constexpr std::string_view kCreated = "/created";
  for (const journal::AuditRecord& sealed : view->records) {
    std::string_view id = sealed.intent.intent_id;
    if (sealed.decision.matched_rule_id != kMatchedRule || !id.starts_with(prefix) ||
        !id.ends_with(kCreated) || id.size() <= prefix.size() + kCreated.size() ||
        !internal::ParseRegisterRef(sealed.intent.correlation_id)) {
      continue;
    }
    const std::string request_id(
        id.substr(prefix.size(), id.size() - prefix.size() - kCreated.size()));
    Result<std::vector<types::Approval>> raised =
        approvals.ForIntent(tenant, IntentIDFor(request_id));
    if (raised && !raised->empty()) return request_id;
  }
  return std::string();
}

Result<types::Approval> RegisterApprovals::Get(std::string_view tenant_id,
                                               std::string_view approval_id) const {
  return store_.Get(tenant_id, approval_id);
}

Result<std::vector<types::Approval>> RegisterApprovals::ForIntent(
    std::string_view tenant_id, std::string_view intent_id) const {
  return store_.ForIntent(tenant_id, intent_id);
}

Result<types::Work> StoreWorkReader::Get(std::string_view tenant_id, std::string_view work_id) {
  return store_.Get(tenant_id, work_id);
}

// ---- the store core --------------------------------------------------------

base::Time StoreImpl::Now() const { return clock->Now(); }

base::Time StoreImpl::AtOrNow(base::Time at) const { return (at.IsZero() ? Now() : at).UTC(); }

Request* StoreImpl::Find(std::string_view tenant, std::string_view request_id) const {
  auto it = by_id.find(RequestKey(tenant, request_id));
  return it == by_id.end() ? nullptr : it->second;
}

Result<void> StoreImpl::Persist(const Request& r) {
  Result<Record> rec = internal::SealRecord(seq + 1, head, r);
  if (!rec) return rec.error();
  if (Result<void> ok = sink->AppendRecord(*rec); !ok) {
    return Errorf("access: persist request %s: %w", r.request_id, ok.error());
  }
  seq = rec->sequence;
  head = rec->hash;
  return base::Ok();
}

void StoreImpl::Apply(const Request& r) {
  if (Request* known = Find(r.tenant_id, r.request_id)) {
    *known = Copy(r);
    return;
  }
  order.push_back(Copy(r));
  Request* stored = &order.back();
  by_id[RequestKey(r.tenant_id, r.request_id)] = stored;
  by_approval.emplace(RequestKey(r.tenant_id, r.approval_id), stored);
  auto cover = [&](const std::string& actor) {
    if (internal::Blank(actor)) return;
    std::vector<Request*>& list = by_actor[RequestKey(r.tenant_id, actor)];
    if (list.empty() || list.back() != stored) list.push_back(stored);
  };
  if (r.team_members.empty()) {
    cover(r.actor_id);
  } else {
    for (const std::string& m : r.team_members) cover(m);
  }
}

std::span<Request* const> StoreImpl::Covering(std::string_view tenant,
                                              std::string_view actor) const {
  auto it = by_actor.find(RequestKey(tenant, actor));
  if (it == by_actor.end()) return {};
  return it->second;
}

Result<void> StoreImpl::RecordEvidence(const internal::Evidence& ev, const Request& r) {
  if (journal == nullptr) {
    return Errorf("%w: %s of request %s", ErrUnrecorded(), ev.event, r.request_id);
  }
  base::Time at = ev.at.IsZero() ? Now() : ev.at;
  journal::AuditRecord rec;
  rec.intent.intent_id = EvidenceIntentID(ev.event, r);
  rec.intent.tenant_id = r.tenant_id;
  rec.intent.actor_id = r.actor_id;
  rec.intent.work_id = r.work_id;
  rec.intent.kind = "governance";
  rec.intent.capability = r.capability;
  rec.intent.action = internal::ActionNames(r.actions);
  rec.intent.resource_id = r.resource_id;
  rec.intent.data_class = types::String(r.data_class);
  rec.intent.tier = r.tier;
  rec.intent.requested_at = r.created_at;
  rec.decision.allowed = ev.allowed;
  rec.decision.matched_rule_id = std::string(kMatchedRule);
  rec.decision.reason = ev.note;
  rec.decision.decided_at = at;
  rec.intent.correlation_id = ev.register_ref;
  rec.policy_bundle_id = bundle_id;
  rec.sealed_at = at;
  Result<void> sealed = journal->Record(rec);
  if (sealed) return base::Ok();
  if (base::Is(sealed.error(), journal::ErrDuplicateIntent())) {
    // An earlier attempt of the same transition sealed this evidence and then
    // failed to write its line; the same facts complete it now.
    auto [stored, found] = journal->ByIntent(rec.intent.intent_id);
    if (found && stored.intent.tenant_id == rec.intent.tenant_id &&
        stored.intent.actor_id == rec.intent.actor_id &&
        stored.intent.action == rec.intent.action &&
        stored.decision.reason == rec.decision.reason) {
      return base::Ok();
    }
  }
  return Errorf("%w: %s of request %s: %v", ErrUnrecorded(), ev.event, r.request_id,
                sealed.error());
}

Result<Request> StoreImpl::Commit(const Request& next,
                                  const std::optional<internal::Evidence>& ev) {
  if (Result<void> ok = sink->Ready(); !ok) return ok.error();
  Request* current = Find(next.tenant_id, next.request_id);
  if (current == nullptr) {
    return Errorf("%w: %s in tenant %s", ErrNotFound(), next.request_id, next.tenant_id);
  }
  if (Result<void> ok = next.Validate(); !ok) return ok.error();
  // A version the history rules refuse would keep the whole register from
  // opening again, for every tenant; it is refused here instead.
  if (Result<void> ok = internal::CheckSuccessor(*current, next); !ok) {
    return Errorf("%w: %v", ErrInvalid(), ok.error());
  }
  if (ev) {
    if (Result<void> ok = RecordEvidence(*ev, next); !ok) return ok.error();
  }
  if (Result<void> ok = Persist(next); !ok) return ok.error();
  Apply(next);
  return Copy(next);
}

Result<void> StoreImpl::CheckApproval(const Request& r) const {
  const std::string& id = r.request_id;
  if (approvals == nullptr) {
    return Errorf(
        "%w: request %s names approval %s and no approval record is wired, so the approval cannot "
        "be checked",
        ErrInvalid(), id, r.approval_id);
  }
  Result<types::Approval> a = approvals->Get(r.tenant_id, r.approval_id);
  if (!a) {
    return Errorf("%w: request %s names approval %s, which cannot be read: %v", ErrInvalid(), id,
                  r.approval_id, a.error());
  }
  if (a->tenant_id != r.tenant_id) {
    return Errorf("%w: approval %s belongs to tenant %s, not %s", ErrInvalid(), r.approval_id,
                  a->tenant_id, r.tenant_id);
  }
  std::string intent = IntentIDFor(id);
  if (a->intent_id != intent) {
    return Errorf("%w: approval %s governs intent %q, not this request's intent %q", ErrInvalid(),
                  r.approval_id, a->intent_id, intent);
  }
  if (a->work_id != r.work_id) {
    return Errorf("%w: approval %s is bound to work %s and request %s names work %s", ErrInvalid(),
                  r.approval_id, a->work_id, id, r.work_id);
  }
  if (a->state != types::ApprovalState::kPending) {
    return Errorf("%w: approval %s is %s, so request %s cannot be created as pending", ErrInvalid(),
                  r.approval_id, types::String(a->state), id);
  }
  if (!a->requester.empty() && a->requester != r.actor_id) {
    return Errorf("%w: approval %s was raised by %s, not actor %s", ErrInvalid(), r.approval_id,
                  a->requester, r.actor_id);
  }
  std::string shown = ShownDigest(r);
  if (shown.empty() || shown != a->payload_hash) {
    return Errorf("%w: approval %s payload hash %q does not cover request %s", ErrInvalid(),
                  r.approval_id, a->payload_hash, id);
  }
  return base::Ok();
}

// ---- the store -------------------------------------------------------------

AccessStore::AccessStore(std::unique_ptr<StoreImpl> impl) : impl_(std::move(impl)) {}
AccessStore::~AccessStore() = default;

Result<Request> AccessStore::Create(Request r) {
  std::unique_lock lock(impl_->mu);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  r.state = State::kPending;
  r.created_at = impl_->Now();
  r.decided_by = base::List<std::string>();
  r.decided_at = base::Time();
  r.expires_at = base::Time();
  r.reason.clear();
  r.revoked_by.clear();
  r.revoked_at = base::Time();
  r.reviewed_by.clear();
  r.reviewed_at = base::Time();
  r.review_note.clear();
  r.granted_ttl = base::Duration();
  r.granted_review_ttl = base::Duration();
  r.granted_budget_usd = 0;
  if (Result<void> ok = r.Validate(); !ok) return ok.error();
  if (impl_->Find(r.tenant_id, r.request_id) != nullptr) {
    return Errorf("%w: %s in tenant %s", ErrDuplicate(), r.request_id, r.tenant_id);
  }
  auto governed = impl_->by_approval.find(RequestKey(r.tenant_id, r.approval_id));
  if (governed != impl_->by_approval.end()) {
    return Errorf("%w: approval %s already governs request %s", ErrDuplicate(), r.approval_id,
                  governed->second->request_id);
  }
  if (Result<void> ok = impl_->CheckShapeBounds(r); !ok) return ok.error();
  if (Result<void> ok = impl_->CheckApproval(r); !ok) return ok.error();
  // The creation's evidence names this register as it stands before the
  // line, so that only this register, holding at least these lines, can
  // later be shown to be the one its line should be in.
  Result<std::string> store_id = impl_->sink->StoreID();
  if (!store_id) {
    return Errorf("access: persist request %s: %w", r.request_id, store_id.error());
  }
  internal::Evidence ev{
      "created", r.created_at,
      base::text::Sprintf(
          "access request created for capability %q; pending approval %s; no authority was issued",
          r.capability, r.approval_id),
      false, internal::RegisterRef(*store_id, impl_->sink->Count())};
  if (Result<void> ok = impl_->RecordEvidence(ev, r); !ok) return ok.error();
  if (Result<void> ok = impl_->Persist(r); !ok) return ok.error();
  impl_->Apply(r);
  return Copy(r);
}

Result<std::vector<std::string>> AccessStore::RetractUnstoredCreations(
    std::string_view tenant_id, std::vector<base::Error>* unproven) {
  std::unique_lock lock(impl_->mu);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  std::vector<std::string> retracted;
  const auto* lister = dynamic_cast<const IntentLister*>(impl_->approvals);
  const std::string tenant(base::text::TrimSpace(tenant_id));
  if (lister == nullptr || tenant.empty()) return retracted;
  Result<journal::TenantView> view = impl_->journal->Snapshot(tenant, 0);
  if (!view) return Errorf("access: read the journal of tenant %s: %w", tenant, view.error());
  const std::string prefix = tenant + "/";
  constexpr std::string_view kCreated = "/created";
  const std::string here = impl_->sink->KnownStoreID();
  const uint64_t count = impl_->sink->Count();
  // Every retraction is judged before the first is sealed, and on what all
  // the unstored creations say of this register.
  struct Unstored {
    const journal::AuditRecord* sealed;
    std::string request_id;
    std::string approval_id;
    internal::ParsedRegisterRef against;
  };
  std::vector<Unstored> unstored;
  for (const journal::AuditRecord& sealed : view->records) {
    std::string_view id = sealed.intent.intent_id;
    if (sealed.decision.matched_rule_id != kMatchedRule || !id.starts_with(prefix) ||
        !id.ends_with(kCreated) || id.size() <= prefix.size() + kCreated.size()) {
      continue;
    }
    std::string request_id(id.substr(prefix.size(), id.size() - prefix.size() - kCreated.size()));
    if (impl_->Find(tenant, request_id) != nullptr) continue;
    // Another register sealing into the same journal is not this one's to
    // judge: its request is known here only by the approval raised for it.
    Result<std::vector<types::Approval>> raised =
        lister->ForIntent(tenant, IntentIDFor(request_id));
    if (!raised || raised->empty()) continue;
    const std::string abort_id = prefix + request_id + "/aborted";
    if (impl_->journal->ByIntent(abort_id).second) continue;
    std::optional<internal::ParsedRegisterRef> against =
        internal::ParseRegisterRef(sealed.intent.correlation_id);
    // Sealed before registers took ids: no register can be shown to be the
    // one it was sealed against, so it is left as the journal holds it (a
    // rerun of the same request completes it).
    if (!against) continue;
    unstored.push_back(
        {&sealed, std::move(request_id), raised->back().approval_id, *std::move(against)});
  }
  // A register holding fewer lines than a creation sealed against it names
  // is a copy put back from before them. Its line N + 1 is then known only
  // while N + 1 is among the lines it kept: a creation sealed against it at
  // exactly what it holds may have had its line in what was lost.
  bool restored = false;
  for (const Unstored& u : unstored) {
    restored = restored || (u.against.store_id == here && count < u.against.count);
  }
  std::vector<std::pair<const journal::AuditRecord*, std::string>> due;  // and its approval
  for (const Unstored& u : unstored) {
    const internal::ParsedRegisterRef& against = u.against;
    const bool proven =
        against.store_id == here && (restored ? against.count < count : against.count <= count);
    if (proven) {
      due.emplace_back(u.sealed, u.approval_id);
      continue;
    }
    // A register that cannot be shown to be the one proves nothing about
    // where the line went: the creation stands as sealed, and nothing else
    // waits on it.
    if (unproven == nullptr) continue;
    const std::string is = here.empty() ? std::string("has no id yet")
                           : against.store_id != here
                               ? "is register " + here
                               : base::text::Sprintf("is that register with %d line(s)", count);
    unproven->push_back(Errorf(
        "%w: request %s was sealed as created against register %s holding %d line(s), and this "
        "register %s; its creation is left as sealed, and nothing is reconciled against it",
        ErrUnprovenRegister(), u.request_id, against.store_id, against.count, is));
  }
  if (restored) {
    // The lines the copy takes from now on would stand where the lost ones
    // were, and a creation sealed against those would read as one whose
    // line never came. Under a new id it is a register of its own, against
    // which none of them is judged.
    if (Result<std::string> renewed = impl_->sink->RenewStoreID(); !renewed) {
      return Errorf("access: give the restored register a new id: %w", renewed.error());
    }
  }
  for (const auto& [sealed_ptr, approval_id] : due) {
    const journal::AuditRecord& sealed = *sealed_ptr;
    std::string_view id = sealed.intent.intent_id;
    const std::string request_id(
        id.substr(prefix.size(), id.size() - prefix.size() - kCreated.size()));
    const std::string abort_id = prefix + request_id + "/aborted";
    journal::AuditRecord rec = EndingRecord(
        sealed, abort_id,
        base::text::Sprintf(
            "access request %s was sealed as created but its line never reached the access "
            "register, so the request was never created and this record retracts it; approval %s "
            "governs no request",
            request_id, approval_id),
        impl_->Now(), impl_->bundle_id);
    if (Result<void> ok = impl_->journal->Record(rec); !ok) {
      return Errorf("%w: retraction of request %s: %v", ErrUnrecorded(), request_id, ok.error());
    }
    retracted.push_back(request_id);
  }
  return retracted;
}

Result<Unheld> AccessStore::UnheldRequest(std::string_view tenant_id,
                                          std::string_view request_id) const {
  const std::string tenant(base::text::TrimSpace(tenant_id));
  const std::string id(base::text::TrimSpace(request_id));
  std::shared_lock lock(impl_->mu);
  if (tenant.empty() || id.empty() || impl_->journal == nullptr ||
      impl_->Find(tenant, id) != nullptr) {
    return Unheld::kNone;
  }
  const std::string prefix = tenant + "/" + id + "/";
  auto [created, found] = impl_->journal->ByIntent(prefix + "created");
  if (!found || created.decision.matched_rule_id != kMatchedRule ||
      created.intent.tenant_id != tenant) {
    return Unheld::kNone;
  }
  return impl_->journal->ByIntent(prefix + "aborted").second ? Unheld::kEnded : Unheld::kStanding;
}

Result<bool> AccessStore::EndUnheldRequest(std::string_view tenant_id, std::string_view request_id,
                                           const types::Approval& approval, std::string_view by,
                                           std::string_view reason, base::Time at) {
  Result<Unheld> unheld = UnheldRequest(tenant_id, request_id);
  if (!unheld) return unheld.error();
  if (*unheld == Unheld::kEnded) return false;
  if (*unheld == Unheld::kNone) {
    return Errorf("%w: %s in tenant %s", ErrNotFound(), request_id, tenant_id);
  }
  if (Result<void> ok = internal::CheckMadeBy("decision", by); !ok) return ok.error();
  std::unique_lock lock(impl_->mu);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  const std::string tenant(base::text::TrimSpace(tenant_id));
  const std::string id(base::text::TrimSpace(request_id));
  const std::string prefix = tenant + "/" + id + "/";
  auto [created, found] = impl_->journal->ByIntent(prefix + "created");
  if (!found) return Errorf("%w: %s in tenant %s", ErrNotFound(), id, tenant);
  journal::AuditRecord rec = EndingRecord(
      created, prefix + "aborted",
      base::text::Sprintf(
          "access request %s was sealed as created, and the access register this act ran on "
          "holds no line of it (a register put back from before its line, or another one); it is "
          "ended here by %s: %s; approval %s is %s, so no register grants it",
          id, base::text::TrimSpace(by), internal::Bounded(reason), approval.approval_id,
          types::String(approval.state)),
      impl_->AtOrNow(at), impl_->bundle_id);
  if (Result<void> ok = impl_->journal->Record(rec); !ok) {
    return Errorf("%w: ending of request %s: %v", ErrUnrecorded(), id, ok.error());
  }
  return true;
}

Result<Request> AccessStore::Get(std::string_view tenant_id, std::string_view request_id) const {
  if (internal::Blank(tenant_id) || internal::Blank(request_id)) {
    return Errorf("%w: a tenant and a request id are required", ErrNotFound());
  }
  // A read catches a pending request up with its approvals first, so the
  // caller never sees a request behind the decisions already made.
  std::unique_lock lock(impl_->mu);
  const Request* r = impl_->Find(tenant_id, request_id);
  if (r == nullptr) return Errorf("%w: %s in tenant %s", ErrNotFound(), request_id, tenant_id);
  Request before = *r;
  if (Result<void> ok = impl_->ReconcileLocked(before); !ok) return ok.error();
  return Copy(*impl_->Find(tenant_id, request_id));
}

Result<void> AccessStore::Ready() const {
  std::shared_lock lock(impl_->mu);
  return impl_->sink->Ready();
}

Result<void> AccessStore::Close() {
  std::unique_lock lock(impl_->mu);
  return impl_->sink->Close();
}

Result<void> AccessStore::HeadCommitted() const {
  std::shared_lock lock(impl_->mu);
  return impl_->sink->HeadCommitted();
}

// ---- opening ---------------------------------------------------------------

Result<std::unique_ptr<AccessStore>> NewMemStore(const Options& options) {
  Result<std::unique_ptr<StoreImpl>> impl = Build(options);
  if (!impl) return impl.error();
  (*impl)->sink = std::make_unique<MemSink>();
  return std::make_unique<AccessStore>(*std::move(impl));
}

Result<std::unique_ptr<AccessStore>> NewFileStore(const Options& options) {
  if (internal::Blank(options.dir)) return Errorf("access: file store requires a directory");
  fsutil::FileSystem& fs = options.fs != nullptr ? *options.fs : fsutil::RealFileSystem();
  const std::string& d = options.dir;
  const bool read_only = options.read_only;
  const fsutil::StoreAccess access =
      read_only ? fsutil::StoreAccess::kRead : fsutil::StoreAccess::kWrite;
  Result<std::unique_ptr<fsutil::File>> opened = fsutil::OpenStoreDir(
      fs, d, access, fsutil::StoreKind::kAccess, internal::kLockFile, "access", "access directory");
  if (!opened) return opened.error();
  std::unique_ptr<fsutil::File> lock = *std::move(opened);
  // From here every failure drops `lock`, which closes the file and releases
  // the lock before the error reaches the caller.
  std::string lines_path = base::fs::Join(d, internal::kLinesFile);
  Result<std::optional<internal::FileHead>> stored_head =
      fsutil::ReadHeadCommitment(base::fs::Join(d, internal::kHeadFile), HeadNames(), fs);
  // A torn tail is moved aside only when the head can be read and commits to
  // none of it: a line the head covers was acknowledged and must not vanish.
  std::optional<uint64_t> torn_after;
  if (stored_head) torn_after = *stored_head ? (*stored_head)->record_count : 0;
  // A whole line that does not decode is told from damage only beyond a
  // head. With none, a first line can only be one whose append never
  // finished (an append is reported once its line is durable, and a durable
  // line keeps its first sector); any later one is refused as damage.
  std::optional<uint64_t> whole_after;
  bool first_only = false;
  if (stored_head) {
    whole_after = *stored_head ? (*stored_head)->record_count : 0;
    first_only = !*stored_head;
  }
  Result<std::vector<std::string>> lines =
      ReadLines(fs, lines_path, torn_after, read_only, whole_after, first_only);
  if (!lines) return lines.error();
  Result<std::vector<Record>> records = DecodeLines(*lines, lines_path + " ");
  if (!records) return records.error();
  Result<std::unique_ptr<StoreImpl>> built = Build(options);
  if (!built) return built.error();
  std::unique_ptr<StoreImpl> impl = *std::move(built);
  std::vector<std::string> hashes;
  hashes.reserve(records->size());
  {
    std::unique_lock guard(impl->mu);
    internal::History history;
    for (size_t i = 0; i < records->size(); ++i) {
      const Record& rec = (*records)[i];
      if (Result<void> ok = internal::VerifyLine(rec, i + 1, impl->head, history); !ok) {
        return ok.error();
      }
      impl->Apply(rec.request);
      impl->seq = rec.sequence;
      impl->head = rec.hash;
      hashes.push_back(rec.hash);
    }
  }
  Result<std::optional<internal::FileHead>> head = fsutil::SettleHeadCommitment(
      access, fs, d, internal::kLinesFile, internal::kHeadFile, stored_head, hashes, HeadNames());
  if (!head) return head.error();
  if (*head) {
    impl->sink = std::make_unique<FileSink>(d, std::move(lock), **std::move(head), fs);
  } else {
    impl->sink = std::make_unique<ReadOnlySink>(d);
  }
  return std::make_unique<AccessStore>(std::move(impl));
}

// ---- the migration read ----------------------------------------------------

Result<std::vector<StoredRequest>> ReadStored(std::string_view dir, std::string_view tenant_id,
                                              fsutil::FileSystem& fs) {
  std::string_view d = base::text::TrimSpace(dir);
  if (d.empty()) return Errorf("access: reading stored records requires a directory");
  // The head is read before the lines, as an open reads it: a line appended
  // in between is ahead of the head, which passes, while a head read after
  // the lines could commit to lines this read never saw.
  Result<std::optional<fsutil::HeadCommitment>> stored_head =
      fsutil::ReadHeadCommitment(base::fs::Join(d, internal::kHeadFile), HeadNames(), fs);
  if (!stored_head) return stored_head.error();
  Result<std::vector<std::string>> lines =
      ReadLines(fs, base::fs::Join(d, internal::kLinesFile), std::nullopt);
  if (!lines) return lines.error();
  Result<std::vector<Record>> records = DecodeLines(*lines, "");
  if (!records) return records.error();
  internal::History history;
  std::string prev;
  std::vector<StoredRequest> out;
  std::vector<std::string> hashes;
  hashes.reserve(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const Record& rec = (*records)[i];
    if (Result<void> ok = internal::VerifyLine(rec, i + 1, prev, history); !ok) return ok.error();
    Result<std::string> again = base::json::Encode(rec);
    if (!again) return Errorf("access: re-encode sequence %d: %w", rec.sequence, again.error());
    if (*again != (*lines)[i]) {
      return Errorf(
          "%w: sequence %d is not stored in its canonical encoding, so a copy of it would not be "
          "the bytes that were verified",
          ErrIntegrity(), rec.sequence);
    }
    prev = rec.hash;
    hashes.push_back(rec.hash);
    if (tenant_id.empty() || rec.request.tenant_id == tenant_id) {
      out.push_back(StoredRequest{rec.request.tenant_id, rec.request.request_id,
                                  rec.request.state.text(), rec.sequence, rec.hash, (*lines)[i]});
    }
  }
  // A register cut at its tail, or whose lines are gone, still verifies line
  // by line; only its head shows what was acknowledged and is missing.
  if (Result<void> ok = fsutil::CheckHeadCommitment(d, internal::kLinesFile, internal::kHeadFile,
                                                    stored_head, hashes, HeadNames());
      !ok) {
    return ok.error();
  }
  return out;
}

Result<std::vector<StoredRequest>> ReadStored(std::string_view dir, std::string_view tenant_id) {
  return ReadStored(dir, tenant_id, fsutil::RealFileSystem());
}

Result<std::vector<std::string>> StoredTenants(std::string_view dir) {
  Result<std::vector<StoredRequest>> all = ReadStored(dir, "");
  if (!all) return all.error();
  std::vector<std::string> tenants;
  for (const StoredRequest& r : *all) tenants.push_back(r.tenant_id);
  std::sort(tenants.begin(), tenants.end());
  tenants.erase(std::unique(tenants.begin(), tenants.end()), tenants.end());
  return tenants;
}

}  // namespace tevu::access
