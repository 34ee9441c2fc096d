// Grant receipts: the holder's report on a presented grant, bound to the
// sealed record that authorised it.
#include "internal/gateway/grants.h"

#include "internal/base/text/format.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_internal.h"
#include "internal/ids/ids.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::text::Errorf;

// `err` answered with `status`; its text and what it wraps stay as they are.
base::Error WithStatus(int status, base::Error err) {
  // The text is copied out first because err is moved from in the same call below, and the order
  // in which arguments are evaluated is not fixed.
  std::string text = err.Message();
  return base::Error::Typed(std::move(text), GrantReceiptFailure(status), {std::move(err)});
}

// The value of a hexadecimal digit in either case, or -1.
int HexValue(char c) {
  // 'f' and 'F' both give 5 + 10 = 15. Since digits yield 0 to 15, the caller can tell a bad
  // character by the negative sign alone.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The pointer only selects the overload and is not read. The codec is a function-local static,
// built once on the first call even with several threads, so the returned reference stays good for
// later calls. The other codecs work the same way.
const json::RecordCodec<GrantPresentRequest>& JsonCodec(const GrantPresentRequest*) {
  static const json::RecordCodec<GrantPresentRequest> codec(
      "gateway.GrantPresentRequest", {{"grant_id", &GrantPresentRequest::grant_id}});
  return codec;
}

const json::RecordCodec<GrantReceiptRequest>& JsonCodec(const GrantReceiptRequest*) {
  static const json::RecordCodec<GrantReceiptRequest> codec(
      "gateway.GrantReceiptRequest", {
                                         {"grant_id", &GrantReceiptRequest::grant_id},
                                         {"executed", &GrantReceiptRequest::executed},
                                         {"rail_confirmed", &GrantReceiptRequest::rail_confirmed},
                                     });
  return codec;
}

const json::RecordCodec<GrantPresentView>& JsonCodec(const GrantPresentView*) {
  static const json::RecordCodec<GrantPresentView> codec(
      "gateway.GrantPresentView",
      {
          {"grant_id", &GrantPresentView::grant_id},
          {"actor_id", &GrantPresentView::actor_id},
          {"tenant_id", &GrantPresentView::tenant_id},
          {"capability", &GrantPresentView::capability},
          {"tier", &GrantPresentView::tier},
          {"task_id", &GrantPresentView::task_id, json::kOmitEmpty},
          {"issued_at", &GrantPresentView::issued_at},
          {"expires_at", &GrantPresentView::expires_at},
          {"spend_cap_usd", &GrantPresentView::spend_cap_usd, json::kOmitEmpty},
      });
  return codec;
}

const json::RecordCodec<GrantReceiptView>& JsonCodec(const GrantReceiptView*) {
  static const json::RecordCodec<GrantReceiptView> codec(
      "gateway.GrantReceiptView", {
                                      {"grant_id", &GrantReceiptView::grant_id},
                                      {"intent_id", &GrantReceiptView::intent_id},
                                      {"executed", &GrantReceiptView::executed},
                                      {"rail_confirmed", &GrantReceiptView::rail_confirmed},
                                      {"receipt", &GrantReceiptView::receipt},
                                  });
  return codec;
}

GrantPresentView GrantPresentViewOf(const types::Grant& g) {
  return GrantPresentView{
      .grant_id = g.grant_id,
      .actor_id = g.actor_id,
      .tenant_id = g.tenant_id,
      .capability = g.capability,
      .tier = static_cast<int64_t>(g.tier),
      .task_id = g.task_id,
      .issued_at = g.issued_at.UTC(),
      .expires_at = g.expires_at.UTC(),
      .spend_cap_usd = g.spend_cap_usd,
  };
}

// executed is worked out from the receipt's class, not from the latest report, so a holder who now
// reports "unused" still sees true when the stored receipt is an executed one.
GrantReceiptView GrantReceiptViewOf(const journal::Receipt& r) {
  return GrantReceiptView{
      .grant_id = r.grant_id.str(),
      .intent_id = r.intent_id.str(),
      .executed = r.class_ == types::EffectClass::kExecuted,
      .rail_confirmed = r.rail_confirmed,
      .receipt = r,
  };
}

std::optional<uint64_t> SequenceFromGrantID(const types::Grant& g) {
  // The capability is matched whole instead of splitting the id at "_", so a capability that
  // itself contains underscores still works. For "crm" the prefix is "gr_crm_", and an id starting
  // "gr_pay_" is turned away.
  const std::string prefix = "gr_" + g.capability + "_";
  std::string_view id = g.grant_id;
  if (!id.starts_with(prefix)) return std::nullopt;
  id.remove_prefix(prefix.size());
  if (id.size() < 16) return std::nullopt;
  uint64_t seq = 0;
  // Sixteen digits of four bits fill a uint64_t exactly, so seq cannot overflow. For
  // 00000000000000ff the last two steps give 0 * 16 + 15 = 15 and then 15 * 16 + 15 = 255.
  // Characters after the sixteenth are not looked at.
  for (char c : id.substr(0, 16)) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    seq = seq * 16 + static_cast<uint64_t>(v);
  }
  return seq;
}

int GrantReceiptStatus(const base::Error& err) {
  if (const auto* f = base::As<GrantReceiptFailure>(err)) return f->status;
  return 503;
}

// Expects a grant that has already been verified for this caller. Under a lock for the tenant and
// grant it looks for an executed receipt, then for the authorising record, and only then builds
// and stores a new receipt. The grant id is taken from the grant; the one in the report is not
// read. Errors made here carry the HTTP status to answer with.
base::Result<GrantReceiptView> Gateway::RecordPresentedGrantReceipt(
    const Caller& caller, const types::Grant& grant, const GrantReceiptRequest& report) const {
  // The check for an executed receipt and the write of a new one must not
  // interleave with another report of the same grant.
  reports_internal::KeyedLockGuard lock(
      observe_locks_, LockKey({"grant-receipt", caller.tenant_id, grant.grant_id}));
  base::Result<std::optional<journal::Receipt>> executed =
      ExecutedReceiptForGrant(caller.tenant_id, grant.grant_id);
  if (!executed) {
    return WithStatus(
        503, Errorf("existing receipts could not be read; failing closed: %w", executed.error()));
  }
  // An executed receipt is final: it answers every later report.
  if (*executed) return GrantReceiptViewOf(**executed);

  base::Result<journal::AuditRecord> rec = AuthorizingRecordForGrant(grant);
  if (!rec) return WithStatus(404, rec.error());

  // One reading of the clock serves issued_at, reported_at and confirmed_at, so the three are
  // equal on a confirmed receipt.
  const base::Time now = Now().UTC();
  const bool ran = report.executed;
  // Executed false with rail_confirmed true gives confirmed false, class kMintedUnused and an
  // unset confirmed_at.
  const bool confirmed = report.executed && report.rail_confirmed;
  const types::EffectClass cls =
      ran ? types::EffectClass::kExecuted : types::EffectClass::kMintedUnused;
  // The intent, tenant, work and approval come from the sealed record, whose hash is copied in as
  // well; that binds the receipt to what was authorised and not merely to what the holder says.
  journal::Receipt r{
      .receipt_id = ids::New("rcpt"),
      .intent_id = rec->intent.intent_id,
      .tenant_id = rec->intent.tenant_id,
      .work_id = rec->intent.work_id,
      .approval_id = rec->intent.approval_id,
      .custody = CustodyKind(rec->intent.tenant_id, SplitScopePin(rec->intent.capability).first,
                             rec->intent.capability_version),
      .grant_id = grant.grant_id,
      .effect = types::String(cls),
      .record_hash = rec->record_hash,
      .issued_at = now,
      .class_ = cls,
      .rail_confirmed = confirmed,
      .confirmed_at = confirmed ? now : base::Time(),
      .reported_by = caller.actor_id,
      .reported_at = now,
      .reported_outcome = types::String(cls),
  };
  base::Result<journal::Receipt> stored = PersistOutcomeReceipt(std::move(r));
  if (!stored) {
    return WithStatus(503,
                      Errorf("the receipt for grant %s could not be recorded; failing closed: %w",
                             grant.grant_id, stored.error()));
  }
  // Built from the receipt that came back from storing, which need not equal the one handed in
  // when the journal seals receipts.
  return GrantReceiptViewOf(*stored);
}

// Prefers the sealing interface when the journal has it and returns what the sealer hands back.
// Otherwise the receipt is recorded as given, and that same receipt is the answer.
base::Result<journal::Receipt> Gateway::PersistOutcomeReceipt(journal::Receipt r) const {
  if (auto* sealer = dynamic_cast<journal::ReceiptSealer*>(journal_.get()); sealer != nullptr) {
    return sealer->RecordReceiptSealed(std::move(r));
  }
  // Passed as a copy, not moved, because r is still needed for the return.
  if (base::Result<void> ok = journal_->RecordReceipt(r); !ok) return ok.error();
  return r;
}

// Has three outcomes: an error when the journal can't be read, an empty optional when no executed
// receipt exists, and otherwise the first one in snapshot order. The caller must keep the first
// two apart, since only the empty one allows a new receipt. Receipts with an execution_state set
// are passed over.
base::Result<std::optional<journal::Receipt>> Gateway::ExecutedReceiptForGrant(
    std::string_view tenant_id, std::string_view grant_id) const {
  base::Result<journal::TenantView> receipts = journal_->Snapshot(tenant_id, 0);
  if (!receipts) return receipts.error();
  for (const journal::Receipt& r : receipts->receipts) {
    if (r.grant_id == grant_id && r.execution_state.empty() &&
        r.class_ == types::EffectClass::kExecuted) {
      return std::optional(r);
    }
  }
  return std::optional<journal::Receipt>();
}

// Tries the strongest evidence first: a record that an earlier receipt of this grant names, then
// the sequence in the grant id, then a single record that fits holder, capability and task.
// Several fits without a deciding sequence are an error, so a receipt is not bound to a guess.
base::Result<journal::AuditRecord> Gateway::AuthorizingRecordForGrant(
    const types::Grant& grant) const {
  // A record an earlier receipt of the grant was bound to.
  if (base::Result<journal::TenantView> receipts = journal_->Snapshot(grant.tenant_id, 0)) {
    // A failed read merely skips this step; the second snapshot below reports the error if the
    // journal is still unreadable.
    for (const journal::Receipt& r : receipts->receipts) {
      if (r.grant_id != grant.grant_id || r.intent_id.empty() || !r.execution_state.empty()) {
        continue;
      }
      auto [rec, found] = journal_->ByIntent(r.intent_id);
      if (found && rec.intent.tenant_id == grant.tenant_id) return rec;
    }
  }

  base::Result<journal::TenantView> records = journal_->Snapshot(grant.tenant_id, 0);
  if (!records) return Errorf("the journal could not be read; failing closed: %w", records.error());
  // Records of refused intents are left out here, so a denial can't be taken for the
  // authorisation.
  auto same_holder = [&](const journal::AuditRecord& rec) {
    return rec.decision.allowed && rec.intent.tenant_id == grant.tenant_id &&
           rec.intent.actor_id == grant.actor_id;
  };
  // These point into records, which stays alive and unchanged until the chosen record is copied
  // out by the return.
  std::vector<const journal::AuditRecord*> matches;
  for (const journal::AuditRecord& rec : records->records) {
    if (same_holder(rec) && rec.intent.capability == grant.capability &&
        rec.intent.task_id == grant.task_id) {
      matches.push_back(&rec);
    }
  }
  if (std::optional<uint64_t> seq = SequenceFromGrantID(grant)) {
    // Full matches are tried first, so when several records fit, the sequence decides between
    // them.
    for (const journal::AuditRecord* rec : matches) {
      if (rec->intent.sequence == *seq) return *rec;
    }
    // This second pass drops the capability and task tests; the holder, the tenant, the allowed
    // decision and the sequence must still agree.
    for (const journal::AuditRecord& rec : records->records) {
      if (same_holder(rec) && rec.intent.sequence == *seq) return rec;
    }
  }
  // Reached when the id names no sequence or no record of the holder carries it.
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) {
    return Errorf("grant %s matches more than one sealed intent; refusing rather than guessing",
                  grant.grant_id);
  }
  return Errorf("no sealed intent in tenant %q authorises grant %s", grant.tenant_id,
                grant.grant_id);
}

}  // namespace tevu::gateway
