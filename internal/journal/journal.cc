/*
 * Holds the parts of the journal that do no file work themselves: its error values, the JSON keys
 * of its stored types, the rules that sort intents and receipts, and the checks around sealing.
 * ValidateRecord and the two UTF-8 checks judge input before it is sealed; VerifySealed and
 * VerifyReceiptLink recompute the hashes of what is already sealed. BindReplay has to run before
 * sealing, since the seal covers the hashes it sets. The validating functions stop at the first
 * failure and build their error on one of the named values. The only lasting state is
 * function-local statics.
 */
#include "internal/journal/journal.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/journal/internal.h"
#include "internal/types/model.h"

namespace tevu::journal {

using base::Error;
using base::Result;
using base::text::Errorf;

// Defines a function that returns one error object, built on the first call by the thread-safe
// initialisation C++ gives function-local statics. It therefore does not depend on the order in
// which source files are initialised, and each call refers to the same object, which the checks
// below wrap with %w.
#define TEVU_JOURNAL_SENTINEL(name, text)    \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }

TEVU_JOURNAL_SENTINEL(ErrExecutionClaimed, "journal: intent execution is already claimed")
TEVU_JOURNAL_SENTINEL(ErrClosed, "journal: store is closed")
TEVU_JOURNAL_SENTINEL(ErrNotFound, "journal: intent not found")
TEVU_JOURNAL_SENTINEL(ErrDuplicateIntent, "journal: intent already recorded")
TEVU_JOURNAL_SENTINEL(ErrDuplicateReceipt, "journal: receipt id already recorded")
TEVU_JOURNAL_SENTINEL(ErrInvalidRecord, "journal: record is not attributable")
TEVU_JOURNAL_SENTINEL(ErrNotAuthorizing, "journal: record is not an authorizing record")
TEVU_JOURNAL_SENTINEL(ErrMissingBundle, "journal: record has no policy bundle id")
TEVU_JOURNAL_SENTINEL(ErrIntegrity, "journal: stored file failed integrity verification")
TEVU_JOURNAL_SENTINEL(ErrNeedsRecovery,
                      "journal needs recovery; refusing to repair from a read-only open")
TEVU_JOURNAL_SENTINEL(ErrWriterAtWork, "journal: another process is writing the store")
TEVU_JOURNAL_SENTINEL(ErrRetentionPolicy, "journal: retention policy is not usable")
TEVU_JOURNAL_SENTINEL(ErrRetentionPlan, "journal: retention plan does not match the store")
TEVU_JOURNAL_SENTINEL(ErrRetentionUnsupported, "journal: this store cannot apply retention")

namespace internal {
TEVU_JOURNAL_SENTINEL(ErrHeadStale, "journal: head commitment could not be updated")
}  // namespace internal

#undef TEVU_JOURNAL_SENTINEL

namespace json = base::json;

// The pointer parameter is unnamed and never read: its type alone picks the overload, here and in
// the codecs below. None of these three keys is marked kOmitEmpty, so an empty id is still
// written.
const json::RecordCodec<RemovedReceipt>& JsonCodec(const RemovedReceipt*) {
  static const json::RecordCodec<RemovedReceipt> codec(
      "journal.RemovedReceipt", {
                                    {"receipt_id", &RemovedReceipt::receipt_id},
                                    {"intent_id", &RemovedReceipt::intent_id},
                                    {"receipt_hash", &RemovedReceipt::receipt_hash},
                                });
  return codec;
}

const json::RecordCodec<ReceiptCut>& JsonCodec(const ReceiptCut*) {
  static const json::RecordCodec<ReceiptCut> codec(
      "journal.ReceiptCut",
      {
          {"before_receipt_id", &ReceiptCut::before_receipt_id, json::kOmitEmpty},
          {"after_receipt_id", &ReceiptCut::after_receipt_id, json::kOmitEmpty},
          {"removed_count", &ReceiptCut::removed_count},
          {"removed_head_hash", &ReceiptCut::removed_head_hash},
      });
  return codec;
}

// A tombstone is hashed inside its intent as the whole stored object, so renaming a key or
// changing its kOmitEmpty would alter the intent hash of tombstones already stored.
const json::RecordCodec<Tombstone>& JsonCodec(const Tombstone*) {
  static const json::RecordCodec<Tombstone> codec(
      "journal.Tombstone",
      {
          {"tombstone_id", &Tombstone::tombstone_id},
          {"tenant_id", &Tombstone::tenant_id},
          {"from_sequence", &Tombstone::from_sequence},
          {"to_sequence", &Tombstone::to_sequence},
          {"reason", &Tombstone::reason},
          {"authorised_by", &Tombstone::authorised_by},
          {"policy_id", &Tombstone::policy_id, json::kOmitEmpty},
          {"record_count", &Tombstone::record_count},
          {"receipt_count", &Tombstone::receipt_count},
          {"removed_intent_ids", &Tombstone::removed_intent_ids, json::kOmitEmpty},
          {"removed_receipts", &Tombstone::removed_receipts, json::kOmitEmpty},
          {"receipt_cuts", &Tombstone::receipt_cuts, json::kOmitEmpty},
          {"removed_at", &Tombstone::removed_at},
      });
  return codec;
}

// A key marked kOmitEmpty is left out at its empty value, and the hashed layout then counts it as
// empty text, 0 or false: an intent with amount 0 stores no amount_usd and still hashes a 0. Tier,
// sequence and the three times carry no mark and are written even when zero.
const json::RecordCodec<Intent>& JsonCodec(const Intent*) {
  static const json::RecordCodec<Intent> codec(
      "journal.Intent",
      {
          {"intent_id", &Intent::intent_id},
          {"tenant_id", &Intent::tenant_id},
          {"actor_id", &Intent::actor_id},
          {"kind", &Intent::kind, json::kOmitEmpty},
          {"model_provider", &Intent::model_provider, json::kOmitEmpty},
          {"model_family", &Intent::model_family, json::kOmitEmpty},
          {"model", &Intent::model, json::kOmitEmpty},
          {"model_source", &Intent::model_source, json::kOmitEmpty},
          {"identity_source", &Intent::identity_source, json::kOmitEmpty},
          {"task_id", &Intent::task_id, json::kOmitEmpty},
          {"work_id", &Intent::work_id, json::kOmitEmpty},
          {"work_revision", &Intent::work_revision, json::kOmitEmpty},
          {"effect_key", &Intent::effect_key, json::kOmitEmpty},
          {"budget_grant_id", &Intent::budget_grant_id, json::kOmitEmpty},
          {"approval_id", &Intent::approval_id, json::kOmitEmpty},
          {"approval_policy_id", &Intent::approval_policy_id, json::kOmitEmpty},
          {"correlation_id", &Intent::correlation_id, json::kOmitEmpty},
          {"parent_intent_id", &Intent::parent_intent_id, json::kOmitEmpty},
          {"contract_id", &Intent::contract_id, json::kOmitEmpty},
          {"capability", &Intent::capability, json::kOmitEmpty},
          {"capability_version", &Intent::capability_version, json::kOmitEmpty},
          {"action", &Intent::action, json::kOmitEmpty},
          {"resource_id", &Intent::resource_id, json::kOmitEmpty},
          {"data_class", &Intent::data_class, json::kOmitEmpty},
          {"tier", &Intent::tier},
          {"amount_usd", &Intent::amount_usd, json::kOmitEmpty},
          {"amount_at_risk_usd", &Intent::amount_at_risk_usd, json::kOmitEmpty},
          {"payload_hash", &Intent::payload_hash, json::kOmitEmpty},
          {"requested_at", &Intent::requested_at},
          {"human_free_approval", &Intent::human_free_approval, json::kOmitEmpty},
          {"human_free_approval_sponsor", &Intent::human_free_approval_sponsor, json::kOmitEmpty},
          {"human_free_approval_at", &Intent::human_free_approval_at},
          {"observation_expires_at", &Intent::observation_expires_at},
          {"tombstone", &Intent::tombstone, json::kOmitEmpty},
          {"sequence", &Intent::sequence},
      });
  return codec;
}

// The keys marked kOmitEmpty are absent on a record that has no replay data; engine_version, which
// BindReplay also sets, is written even when empty.
const json::RecordCodec<AuditRecord>& JsonCodec(const AuditRecord*) {
  static const json::RecordCodec<AuditRecord> codec(
      "journal.AuditRecord",
      {
          {"intent", &AuditRecord::intent},
          {"decision", &AuditRecord::decision},
          {"intent_hash", &AuditRecord::intent_hash},
          {"decision_hash", &AuditRecord::decision_hash},
          {"record_hash", &AuditRecord::record_hash},
          {"policy_bundle_id", &AuditRecord::policy_bundle_id},
          {"policy_bundle_hash", &AuditRecord::policy_bundle_hash, json::kOmitEmpty},
          {"evaluator_input", &AuditRecord::evaluator_input, json::kOmitEmpty},
          {"input_hash", &AuditRecord::input_hash, json::kOmitEmpty},
          {"engine_version", &AuditRecord::engine_version},
          {"sealed_at", &AuditRecord::sealed_at},
      });
  return codec;
}

// A receipt's link covers its canonical form without receipt_hash, so the other keys here take
// part in it. Renaming one or changing its kOmitEmpty could make the links of stored receipts fail
// to verify.
const json::RecordCodec<Receipt>& JsonCodec(const Receipt*) {
  static const json::RecordCodec<Receipt> codec(
      "journal.Receipt",
      {
          {"receipt_id", &Receipt::receipt_id},
          {"execution_state", &Receipt::execution_state, json::kOmitEmpty},
          {"intent_id", &Receipt::intent_id},
          {"tenant_id", &Receipt::tenant_id},
          {"work_id", &Receipt::work_id, json::kOmitEmpty},
          {"approval_id", &Receipt::approval_id, json::kOmitEmpty},
          {"custody", &Receipt::custody, json::kOmitEmpty},
          {"grant_id", &Receipt::grant_id, json::kOmitEmpty},
          {"effect_id", &Receipt::effect_id, json::kOmitEmpty},
          {"effect", &Receipt::effect, json::kOmitEmpty},
          {"record_hash", &Receipt::record_hash},
          {"issued_at", &Receipt::issued_at},
          {"class", &Receipt::class_},
          {"rail_confirmed", &Receipt::rail_confirmed},
          {"confirmed_at", &Receipt::confirmed_at},
          {"result_mode", &Receipt::result_mode, json::kOmitEmpty},
          {"payload_returned", &Receipt::payload_returned, json::kOmitEmpty},
          {"result_bytes", &Receipt::result_bytes, json::kOmitEmpty},
          {"result_content_type", &Receipt::result_content_type, json::kOmitEmpty},
          {"result_digest", &Receipt::result_digest, json::kOmitEmpty},
          {"result_resource_id", &Receipt::result_resource_id, json::kOmitEmpty},
          {"reported_by", &Receipt::reported_by, json::kOmitEmpty},
          {"reported_at", &Receipt::reported_at},
          {"observed_at", &Receipt::observed_at},
          {"reported_outcome", &Receipt::reported_outcome, json::kOmitEmpty},
          {"note", &Receipt::note, json::kOmitEmpty},
          {"policy_bundle_hash", &Receipt::policy_bundle_hash, json::kOmitEmpty},
          {"input_hash", &Receipt::input_hash, json::kOmitEmpty},
          {"engine_version", &Receipt::engine_version, json::kOmitEmpty},
          {"receipt_hash", &Receipt::receipt_hash, json::kOmitEmpty},
      });
  return codec;
}

// Judges the tombstone by its own fields and returns the first problem, wrapped around
// ErrRetentionPlan. ValidateRecord calls it for an intent that carries a tombstone.
Result<void> Tombstone::Validate() const {
  if (tenant_id.empty())
    return base::Unexpected(Errorf("%w: tombstone names no tenant", ErrRetentionPlan()));
  // With zero refused for the start, the next check keeps the end at 1 or more as well. A range of
  // one, such as 3..3, passes; 4..3 does not.
  if (from_sequence == 0) {
    return base::Unexpected(
        Errorf("%w: tombstone from_sequence must be at least 1", ErrRetentionPlan()));
  }
  if (to_sequence < from_sequence) {
    return base::Unexpected(Errorf("%w: tombstone range %d..%d is inverted", ErrRetentionPlan(),
                                   from_sequence, to_sequence));
  }
  if (reason.empty())
    return base::Unexpected(Errorf("%w: tombstone states no reason", ErrRetentionPlan()));
  if (authorised_by.empty()) {
    return base::Unexpected(
        Errorf("%w: tombstone names no authorising operator or policy", ErrRetentionPlan()));
  }
  if (removed_at.IsZero()) {
    return base::Unexpected(Errorf("%w: tombstone names no removal time", ErrRetentionPlan()));
  }
  // Each cut needs a positive count and a head hash; its neighbour ids are not required here. The
  // error gives the cut's index counted from 0.
  for (size_t i = 0; i < receipt_cuts.size(); ++i) {
    const ReceiptCut& c = receipt_cuts[i];
    if (c.removed_count <= 0 || c.removed_head_hash.empty()) {
      return base::Unexpected(Errorf("%w: receipt cut %d has no head hash", ErrRetentionPlan(), i));
    }
  }
  return {};
}

// Supplies the default without changing the intent, so one stored without a kind keeps its bytes
// and hash and still reads as an action.
std::string KindOf(const Intent& in) { return in.kind.empty() ? "action" : in.kind.str(); }

bool IsGovernance(const Intent& in) { return in.kind == "governance"; }

// The zero time marks an intent without a deadline. Callers have to look at the flag before the
// time, which means nothing when the flag is false.
std::pair<base::Time, bool> ObservationDeadline(const Intent& in) {
  if (in.observation_expires_at.IsZero()) return {base::Time(), false};
  return {in.observation_expires_at.UTC(), true};
}

// Empty is accepted, as it stands for the deployment's default. Otherwise the length must be 19,
// three for ap_ and sixteen hex digits: ap_0123456789abcdef passes, while one digit fewer or a
// capital letter fails. Testing the length first also keeps substr(3) within the text.
bool ValidPolicyID(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() != 19 || id.substr(0, 3) != "ap_") return false;
  for (char c : id.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsExecutionControl(const Receipt& r) { return !r.execution_state.empty(); }

// A reporter made of white space alone counts as none. Pass-through custody makes the receipt an
// observation even when no reporter is named.
bool IsObservation(const Receipt& r) {
  return !base::text::TrimSpace(r.reported_by).empty() || r.custody == "pass_through";
}

// All the conditions have to hold together. An executed, confirmed receipt with inline custody
// counts; the same receipt with a reported_by does not, as it is then an observation.
bool CountsTowardCoverage(const Receipt& r) {
  if (IsExecutionControl(r) || IsObservation(r)) return false;
  if (r.class_ != types::EffectClass::kExecuted || !r.rail_confirmed) return false;
  // This is a closed list: an empty or unknown custody does not count, and a new one has to be
  // added here before it does.
  return r.custody == "inline" || r.custody == "customer_vault" ||
         r.custody == "identity_federation" || r.custody == "customer_broker";
}

std::vector<Receipt> OutcomeReceipts(const std::vector<Receipt>& receipts) {
  std::vector<Receipt> out;
  out.reserve(receipts.size());
  for (const Receipt& r : receipts) {
    if (!IsExecutionControl(r)) out.push_back(r);
  }
  return out;
}

// Only the record read is given from_seq; the receipts are read without it, so a view may hold
// receipts whose record is not in it. If either read fails, its error is returned and no partial
// view.
Result<TenantView> Store::Snapshot(std::string_view tenant_id, uint64_t from_seq) {
  Result<std::vector<AuditRecord>> records = Records(tenant_id, from_seq);
  if (!records) return base::Unexpected(records.error());
  Result<std::vector<Receipt>> receipts = Receipts(tenant_id);
  if (!receipts) return base::Unexpected(receipts.error());
  return TenantView{Chain<AuditRecord>::Of(*std::move(records)),
                    Chain<Receipt>::Of(*std::move(receipts))};
}

// Runs fn only when the snapshot succeeds, and returns what fn returns. The view is a local of
// this call, so fn must not keep a reference to it afterwards.
Result<void> Store::View(std::string_view tenant_id, uint64_t from_seq, const ViewFn& fn) {
  Result<TenantView> v = Snapshot(tenant_id, from_seq);
  if (!v) return base::Unexpected(v.error());
  return fn(*v);
}

// Has to run before sealing, as the record layout covers the bundle hash, the input hash and the
// engine version. An empty bundle_hash would leave input_hash without its partner, which
// ValidateRecord refuses.
Result<void> BindReplay(AuditRecord& rec, std::string_view bundle_hash,
                        const policy::Request& req) {
  // The bytes are made before a field is set, so a request that cannot be written canonically
  // leaves the record as it was.
  Result<std::string> bytes = hash::CanonicalJSON(hash::Generic(req));
  if (!bytes)
    return base::Unexpected(Errorf("journal: canonical evaluator input: %w", bytes.error()));
  rec.policy_bundle_hash = std::string(bundle_hash);
  rec.evaluator_input = *bytes;
  // Hashes the very bytes stored in evaluator_input, so a reader can check the hash from the
  // stored line without rebuilding the request.
  rec.input_hash = hash::SHA256Hex(*bytes);
  rec.engine_version = std::string(kEngineVersion);
  return {};
}

// Reports only whether the record verifies and drops the one VerifyAndBind returns; rec itself
// stays unchanged. Code that goes on to rely on the record needs that returned one.
Result<void> VerifySealed(const AuditRecord& rec) {
  Result<AuditRecord> r = internal::VerifyAndBind(rec);
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Here previous is the receipt_hash of the receipt before this one in the chain, or the chain's
// starting text for the first. A receipt without a hash fails outright, since there is nothing to
// compare its bytes with.
Result<void> VerifyReceiptLink(const Receipt& r, std::string_view previous) {
  if (r.receipt_hash.empty()) {
    return base::Unexpected(
        Errorf("%w: receipt %s (tenant %s) carries no receipt hash, so it cannot be told "
               "whether it was edited",
               ErrIntegrity(), r.receipt_id, r.tenant_id));
  }
  // ReceiptEntry takes a non-const reference, so it is given a copy.
  Receipt copy = r;
  Result<std::string> entry = internal::ReceiptEntry(copy);
  if (!entry) return base::Unexpected(entry.error());
  // The recomputed link differs when a covered field was changed, and also when an unchanged
  // receipt is checked against the wrong previous hash.
  if (hash::Chain(previous, *entry) != r.receipt_hash.view()) {
    return base::Unexpected(
        Errorf("%w: receipt %s (tenant %s): stored hash does not match the stored bytes",
               ErrIntegrity(), r.receipt_id, r.tenant_id));
  }
  return {};
}

namespace internal {
namespace {

Result<void> Invalid(const Error& e) { return base::Unexpected(e); }

bool HasSpaceAtEnds(std::string_view s) { return base::text::TrimSpace(s).size() != s.size(); }

}  // namespace

// Only reads the record, and stops at the first rule broken. Failures are built on
// ErrInvalidRecord, except a missing bundle id, which returns ErrMissingBundle so that callers can
// tell it apart.
Result<void> ValidateRecord(const AuditRecord& rec) {
  const Intent& in = rec.intent;
  const Error& bad = ErrInvalidRecord();
  if (in.intent_id.empty() || in.tenant_id.empty() || in.actor_id.empty()) {
    return Invalid(Errorf("%w: intent id, tenant id and actor id are required", bad));
  }
  // An enum can hold a number outside its named values, so the range is tested on the integer: 0
  // and 4 pass, -1 and 5 do not.
  int64_t tier = static_cast<int64_t>(in.tier);
  if (tier < 0 || tier > 4) return Invalid(Errorf("%w: tier %d is out of range", bad, tier));
  if (in.amount_usd < 0) return Invalid(Errorf("%w: negative amount %v", bad, in.amount_usd));
  if (!in.kind.empty() && in.kind != "action" && in.kind != "governance") {
    return Invalid(Errorf("%w: intent %s has kind %q, which is not one of %q or %q", bad,
                          in.intent_id, in.kind, "action", "governance"));
  }
  if (in.tombstone) {
    // An empty kind reads as action, so a tombstone on an intent without a kind is refused too; it
    // takes an explicit governance intent to carry one.
    if (in.kind != "governance") {
      return Invalid(Errorf("%w: intent %s carries a tombstone and has kind %q, which is not %q",
                            bad, in.intent_id, in.kind, "governance"));
    }
    if (Result<void> v = in.tombstone->Validate(); !v) {
      return Invalid(Errorf("%w: intent %s: %v", bad, in.intent_id, v.error()));
    }
    // Without this, a record of one tenant could state the removal of another tenant's records.
    if (in.tombstone->tenant_id != in.tenant_id) {
      return Invalid(Errorf("%w: intent %s belongs to tenant %s and its tombstone names tenant %s",
                            bad, in.intent_id, in.tenant_id, in.tombstone->tenant_id));
    }
  }
  if (!in.identity_source.empty() && in.identity_source != "mtls" &&
      in.identity_source != "bearer") {
    return Invalid(
        Errorf("%w: intent %s has identity source %q, which is not one of %q or %q (empty reads as "
               "bearer)",
               bad, in.intent_id, in.identity_source, "bearer", "mtls"));
  }
  // Tested in the order end spaces, length, control characters, keeping the first reason. The
  // bound is in bytes: 128 pass, 129 do not. Bytes from 0x80 up pass here; whether they form valid
  // UTF-8 is left to CheckRecordUTF8.
  if (std::string_view v = in.capability_version; !v.empty()) {
    std::string reason;
    if (HasSpaceAtEnds(v)) {
      reason = base::text::Sprintf("%q has leading or trailing space", v);
    } else if (v.size() > 128) {
      reason = base::text::Sprintf("it is %d bytes, the bound is %d", v.size(), 128);
    } else {
      // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative,
      // fall below 0x20 and be taken for a control character.
      for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) {
          reason = base::text::Sprintf("%q contains a control character", v);
          break;
        }
      }
    }
    if (!reason.empty()) {
      return Invalid(Errorf("%w: intent %s: capability version: %v", bad, in.intent_id, reason));
    }
  }
  if (!ValidPolicyID(in.approval_policy_id)) {
    return Invalid(Errorf(
        "%w: intent %s has approval policy id %q, which is neither empty (the deployment "
        "default) nor an approval policy identifier: the vocabulary approval.PolicyID mints is "
        "%q followed by sixteen lowercase hex digits, and a value of another shape is a policy "
        "nobody can resolve",
        bad, in.intent_id, in.approval_policy_id, "ap_"));
  }
  // Stricter on characters than the capability version: only 0x20 to 0x7e pass, so an accented
  // letter is refused while a space is not. An empty id skips the checks, as the field is
  // optional.
  if (std::string_view g = in.budget_grant_id; !g.empty()) {
    std::string reason;
    if (g.size() > 256) {
      reason = base::text::Sprintf("%d bytes, the bound is %d", g.size(), 256);
    } else {
      for (unsigned char c : g) {
        if (c < 0x20 || c > 0x7e) {
          reason = "contains a byte that is not printable ASCII";
          break;
        }
      }
    }
    if (!reason.empty()) {
      return Invalid(Errorf("%w: intent %s: budget grant id: %v", bad, in.intent_id, reason));
    }
  }
  // Flag, sponsor and time go together: with the flag both others are required, without it neither
  // may be set.
  if (in.human_free_approval) {
    if (in.human_free_approval_sponsor.empty() || in.human_free_approval_at.IsZero()) {
      return Invalid(
          Errorf("%w: intent %s records an automated approval with no manager or no time; autonomy "
                 "must name the accountable person and when they granted it",
                 bad, in.intent_id));
    }
  } else if (!in.human_free_approval_sponsor.empty() || !in.human_free_approval_at.IsZero()) {
    return Invalid(
        Errorf("%w: intent %s names the manager of an automated approval, or its time, without "
               "recording the approval itself",
               bad, in.intent_id));
  }
  types::ModelRef model{in.model_provider.str(), in.model_family.str(), in.model.str(),
                        types::ModelSource(in.model_source.view())};
  if (Result<void> v = model.Validate(); !v) {
    return Invalid(Errorf("%w: intent %s: %v", bad, in.intent_id, v.error()));
  }
  if (rec.policy_bundle_id.empty()) return Invalid(ErrMissingBundle());
  // The comparison is true when exactly one of the two hashes is present. Both absent is a record
  // without replay data; both present is what BindReplay leaves.
  if (rec.policy_bundle_hash.empty() != rec.input_hash.empty()) {
    return Invalid(Errorf(
        "%w: intent %s carries a policy bundle hash or an input hash without the other; replay "
        "commitments are all or nothing",
        bad, in.intent_id));
  }
  return {};
}

namespace {

// The first text that is not valid UTF-8, named by its key, or empty.
std::string_view FirstInvalid(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // The list's order decides which field is named when several are invalid. The result is a view
  // of the key, not of the bad text; the callers pass string literals as keys, so it stays valid
  // after the call.
  for (const auto& [key, v] : fields) {
    if (!base::text::ValidUTF8(v)) return key;
  }
  return {};
}

// The id may itself be the invalid text, so its bad bytes are replaced with U+FFFD before it goes
// into the message.
Result<void> RefuseInvalid(std::string_view what, std::string_view id, std::string_view key) {
  return base::Unexpected(
      Errorf("%w: %s %q: %s is not valid UTF-8; its stored form would differ from the text given",
             ErrInvalidRecord(), what, base::text::ToValidUTF8(id, "\uFFFD"), key));
}

}  // namespace

// The encoder writes U+FFFD for invalid bytes while the indexes and the file
// names would keep the raw bytes, so such text is refused before anything is
// written.
Result<void> CheckRecordUTF8(const AuditRecord& rec) {
  const Intent& in = rec.intent;
  // A text field added to the stored record needs a row here, or its invalid bytes would reach the
  // encoder unrefused. The decision's keys carry a prefix so that the message tells them from the
  // intent's own.
  std::string_view key = FirstInvalid({
      {"intent_id", in.intent_id},
      {"tenant_id", in.tenant_id},
      {"actor_id", in.actor_id},
      {"kind", in.kind},
      {"model_provider", in.model_provider},
      {"model_family", in.model_family},
      {"model", in.model},
      {"model_source", in.model_source},
      {"identity_source", in.identity_source},
      {"task_id", in.task_id},
      {"work_id", in.work_id},
      {"effect_key", in.effect_key},
      {"budget_grant_id", in.budget_grant_id},
      {"approval_id", in.approval_id},
      {"approval_policy_id", in.approval_policy_id},
      {"correlation_id", in.correlation_id},
      {"parent_intent_id", in.parent_intent_id},
      {"contract_id", in.contract_id},
      {"capability", in.capability},
      {"capability_version", in.capability_version},
      {"action", in.action},
      {"resource_id", in.resource_id},
      {"data_class", in.data_class},
      {"payload_hash", in.payload_hash},
      {"human_free_approval_sponsor", in.human_free_approval_sponsor},
      {"policy_bundle_id", rec.policy_bundle_id},
      {"policy_bundle_hash", rec.policy_bundle_hash},
      {"evaluator_input", rec.evaluator_input},
      {"input_hash", rec.input_hash},
      {"engine_version", rec.engine_version},
      {"decision.matched_rule_id", rec.decision.matched_rule_id},
      {"decision.reason", rec.decision.reason},
  });
  // The tombstone is looked at only when the fields above are valid, so the first problem found
  // stays the one reported.
  if (key.empty() && in.tombstone) {
    const Tombstone& t = *in.tombstone;
    key = FirstInvalid({{"tombstone.tombstone_id", t.tombstone_id},
                        {"tombstone.tenant_id", t.tenant_id},
                        {"tombstone.reason", t.reason},
                        {"tombstone.authorised_by", t.authorised_by},
                        {"tombstone.policy_id", t.policy_id}});
    // Once a key is set, the remaining entries and lists are passed over. The key names the list
    // and not the entry at fault.
    for (const std::string& id : t.removed_intent_ids) {
      if (key.empty() && !base::text::ValidUTF8(id)) key = "tombstone.removed_intent_ids";
    }
    for (const RemovedReceipt& r : t.removed_receipts) {
      if (key.empty()) {
        key = FirstInvalid({{"tombstone.removed_receipts", r.receipt_id},
                            {"tombstone.removed_receipts", r.intent_id},
                            {"tombstone.removed_receipts", r.receipt_hash}});
      }
    }
    for (const ReceiptCut& c : t.receipt_cuts) {
      if (key.empty()) {
        key = FirstInvalid({{"tombstone.receipt_cuts", c.before_receipt_id},
                            {"tombstone.receipt_cuts", c.after_receipt_id},
                            {"tombstone.receipt_cuts", c.removed_head_hash}});
      }
    }
  }
  if (key.empty()) return {};
  return RefuseInvalid("intent", in.intent_id, key);
}

// One flat list is enough, as a receipt's numbers, flags, times and class hold no text to check. A
// new text field needs a row here too.
Result<void> CheckReceiptUTF8(const Receipt& r) {
  std::string_view key = FirstInvalid({
      {"receipt_id", r.receipt_id},
      {"execution_state", r.execution_state},
      {"intent_id", r.intent_id},
      {"tenant_id", r.tenant_id},
      {"work_id", r.work_id},
      {"approval_id", r.approval_id},
      {"custody", r.custody},
      {"grant_id", r.grant_id},
      {"effect_id", r.effect_id},
      {"effect", r.effect},
      {"record_hash", r.record_hash},
      {"result_mode", r.result_mode},
      {"result_content_type", r.result_content_type},
      {"result_digest", r.result_digest},
      {"result_resource_id", r.result_resource_id},
      {"reported_by", r.reported_by},
      {"reported_outcome", r.reported_outcome},
      {"note", r.note},
      {"policy_bundle_hash", r.policy_bundle_hash},
      {"input_hash", r.input_hash},
      {"engine_version", r.engine_version},
  });
  if (key.empty()) return {};
  return RefuseInvalid("receipt", r.receipt_id, key);
}

}  // namespace internal
}  // namespace tevu::journal
