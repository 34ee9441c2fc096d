// Record and receipt sealing: the hashed layouts, written today and accepted
// on re-verification, and the receipt chain link.
#include "internal/base/text/format.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/journal/internal.h"

namespace tevu::journal::internal {
namespace {

using base::Error;
using base::Result;
using base::text::Errorf;
using hash::Generic;
using hash::GenericList;

using Hasher = Result<std::string> (*)(const Generic&);

Result<std::string> Current(const Generic& v) { return hash::HashObject(v); }
Result<std::string> Legacy(const Generic& v) { return hash::LegacyHashObject(v); }

GenericList IntentPrefix(std::string_view tag, const Intent& in) {
  return GenericList{
      Generic(tag),
      Generic(in.intent_id),
      Generic(in.tenant_id),
      Generic(in.actor_id),
      Generic(in.kind),
      Generic(in.model_provider),
      Generic(in.model_family),
      Generic(in.model),
      Generic(in.model_source),
      Generic(in.task_id),
      Generic(in.work_id),
      Generic(in.work_revision),
      Generic(in.effect_key),
      Generic(in.approval_id),
      Generic(in.correlation_id),
      Generic(in.parent_intent_id),
      Generic(in.contract_id),
      Generic(in.capability),
      Generic(in.action),
      Generic(in.resource_id),
      Generic(in.data_class),
      Generic(static_cast<int64_t>(in.tier)),
      Generic(in.amount_usd),
      Generic(in.amount_at_risk_usd),
      Generic(in.payload_hash),
      Generic(in.requested_at),
      Generic(in.observation_expires_at),
  };
}

Generic TombstoneValue(const Intent& in) {
  if (!in.tombstone) return Generic();
  return Generic(*in.tombstone);
}

Generic Pair(std::string_view name, Generic v) {
  return Generic(GenericList{Generic(name), std::move(v)});
}

GenericList CurrentIntent(const Intent& in, bool with_tombstone) {
  GenericList l = IntentPrefix("tevu/intent/2", in);
  if (with_tombstone) l.push_back(TombstoneValue(in));
  l.push_back(Generic(in.sequence));
  l.push_back(Pair("identity_source", Generic(in.identity_source)));
  l.push_back(Pair("capability_version", Generic(in.capability_version)));
  l.push_back(Pair("approval_policy_id", Generic(in.approval_policy_id)));
  l.push_back(Pair("budget_grant_id", Generic(in.budget_grant_id)));
  l.push_back(Pair("human_free_approval", Generic(in.human_free_approval)));
  l.push_back(Pair("human_free_approval_sponsor", Generic(in.human_free_approval_sponsor)));
  l.push_back(Pair("human_free_approval_at", Generic(in.human_free_approval_at)));
  return l;
}

GenericList LegacyIntent(const Intent& in, bool with_tombstone) {
  GenericList l = IntentPrefix("tevu/intent/1", in);
  if (with_tombstone) l.push_back(TombstoneValue(in));
  l.push_back(Generic(in.sequence));
  if (!in.identity_source.empty()) l.push_back(Generic(in.identity_source));
  if (!in.capability_version.empty()) l.push_back(Generic(in.capability_version));
  if (!in.approval_policy_id.empty()) l.push_back(Generic(in.approval_policy_id));
  if (!in.budget_grant_id.empty()) l.push_back(Generic(in.budget_grant_id));
  if (in.human_free_approval) l.push_back(Generic(true));
  if (!in.human_free_approval_sponsor.empty()) l.push_back(Generic(in.human_free_approval_sponsor));
  if (!in.human_free_approval_at.IsZero()) l.push_back(Generic(in.human_free_approval_at));
  return l;
}

GenericList DecisionLayout(const policy::Decision& d) {
  return GenericList{
      Generic("tevu/decision/1"),
      Generic(d.allowed),
      Generic(d.requires_approval),
      Generic(d.requires_dual_control),
      Generic(d.requires_step_up),
      Generic(d.matched_rule_id),
      Generic(d.reason),
      Generic(d.grant_ttl.Nanoseconds()),
      Generic(d.decided_at),
  };
}

struct Variant {
  const char* rec_tag;
  bool current_intent;
  bool with_tombstone;
  bool replay;
  Hasher hasher;
};

constexpr Variant kHashCurrent{"tevu/record/2", true, true, true, &Current};
constexpr Variant kHashLegacy{"tevu/record/1", false, true, false, &Legacy};
constexpr Variant kHashPreTombstone{"tevu/record/2", true, false, true, &Current};
constexpr Variant kHashPreTombstoneLegacy{"tevu/record/1", false, false, false, &Legacy};

struct SealHashes {
  std::string intent_hash, decision_hash, record_hash;
};

// The three hashes of `rec` under the layout `v`, computed without copying the
// record.
Result<SealHashes> HashesOf(const AuditRecord& rec, const Variant& v) {
  const Intent& in = rec.intent;
  if (in.intent_id.empty() || in.tenant_id.empty()) {
    return base::Unexpected(Errorf("%w: intent id and tenant id are required", ErrInvalidRecord()));
  }
  if (rec.policy_bundle_id.empty()) return base::Unexpected(ErrMissingBundle());
  if (in.tombstone && in.tombstone->to_sequence >= in.sequence) {
    return base::Unexpected(Errorf(
        "%w: intent %s is sequence %d and its tombstone names %d..%d; a tombstone must follow "
        "the range it removes",
        ErrInvalidRecord(), in.intent_id, in.sequence, in.tombstone->from_sequence,
        in.tombstone->to_sequence));
  }
  GenericList intent_fields =
      v.current_intent ? CurrentIntent(in, v.with_tombstone) : LegacyIntent(in, v.with_tombstone);
  Result<std::string> ih = v.hasher(Generic(std::move(intent_fields)));
  if (!ih) return base::Unexpected(ih.error());
  Result<std::string> dh = v.hasher(Generic(DecisionLayout(rec.decision)));
  if (!dh) return base::Unexpected(dh.error());
  GenericList record_fields{
      Generic(v.rec_tag),
      Generic(*ih),
      Generic(*dh),
      Generic(rec.policy_bundle_id),
      Generic(rec.engine_version),
      Generic(in.tenant_id),
      Generic(in.sequence),
      Generic(rec.sealed_at),
  };
  if (v.replay) {
    record_fields.push_back(Generic(rec.policy_bundle_hash));
    record_fields.push_back(Generic(rec.input_hash));
  }
  Result<std::string> rh = v.hasher(Generic(std::move(record_fields)));
  if (!rh) return base::Unexpected(rh.error());
  return SealHashes{*std::move(ih), *std::move(dh), *std::move(rh)};
}

Result<AuditRecord> HashSeal(AuditRecord rec, const Variant& v) {
  Result<SealHashes> h = HashesOf(rec, v);
  if (!h) return base::Unexpected(h.error());
  rec.intent_hash = std::move(h->intent_hash);
  rec.decision_hash = std::move(h->decision_hash);
  rec.record_hash = std::move(h->record_hash);
  return rec;
}

bool HashesMatch(const AuditRecord& stored, const Variant& v) {
  Result<SealHashes> s = HashesOf(stored, v);
  return s && s->intent_hash == stored.intent_hash && s->decision_hash == stored.decision_hash &&
         s->record_hash == stored.record_hash;
}

}  // namespace

Result<AuditRecord> SealRecord(AuditRecord rec) {
  rec.engine_version = std::string(kEngineVersion);
  Result<AuditRecord> s = HashSeal(std::move(rec), kHashCurrent);
  if (!s) return s;
  s->authorizing = true;
  return s;
}

Result<AuditRecord> VerifyAndBind(const AuditRecord& rec) {
  AuditRecord out = rec;
  if (Result<void> v = VerifyInPlace(out); !v) return base::Unexpected(v.error());
  return out;
}

Result<void> VerifyInPlace(AuditRecord& rec) {
  if (HashesMatch(rec, kHashCurrent)) {
    if (rec.policy_bundle_hash.empty() != rec.input_hash.empty()) {
      return base::Unexpected(Errorf(
          "%w: intent %s: replay commitments are all or nothing; a record/2 seal carries the "
          "bundle hash and the input hash together or not at all",
          ErrIntegrity(), rec.intent.intent_id));
    }
    if ((!rec.evaluator_input.empty() || !rec.input_hash.empty()) &&
        hash::SHA256Hex(rec.evaluator_input) != rec.input_hash) {
      return base::Unexpected(
          Errorf("%w: intent %s: stored evaluator input does not match input_hash", ErrIntegrity(),
                 rec.intent.intent_id));
    }
    rec.authorizing = true;
    return {};
  }
  for (const Variant* v : {&kHashLegacy, &kHashPreTombstone, &kHashPreTombstoneLegacy}) {
    if (HashesMatch(rec, *v)) {
      rec.policy_bundle_hash.clear();
      rec.evaluator_input.clear();
      rec.input_hash.clear();
      rec.authorizing = false;
      return {};
    }
  }
  return base::Unexpected(Errorf("%w: intent %s: stored hashes do not match the stored bytes",
                                 ErrIntegrity(), rec.intent.intent_id));
}

Result<std::string> ReceiptEntry(Receipt& r) {
  std::string stored = std::move(r.receipt_hash);
  r.receipt_hash.clear();
  Result<std::string> bytes = hash::CanonicalJSON(Generic(r));
  r.receipt_hash = std::move(stored);
  if (!bytes) {
    return base::Unexpected(
        Errorf("journal: canonically encode receipt %s: %w", r.receipt_id, bytes.error()));
  }
  return bytes;
}

Result<Receipt> SealReceipt(std::string_view previous, Receipt r) {
  r.receipt_hash.clear();
  Result<std::string> bytes = ReceiptEntry(r);
  if (!bytes) return base::Unexpected(bytes.error());
  r.receipt_hash = hash::Chain(previous, *bytes);
  return r;
}

Result<void> BindReceiptReplay(Receipt& r, const AuditRecord& rec) {
  std::pair<std::string*, const std::string*> fields[] = {
      {&r.policy_bundle_hash, &rec.policy_bundle_hash},
      {&r.input_hash, &rec.input_hash},
      {&r.engine_version, &rec.engine_version},
  };
  for (auto& [mine, theirs] : fields) {
    if (mine->empty()) {
      *mine = *theirs;
    } else if (*mine != *theirs) {
      return base::Unexpected(Errorf(
          "%w: receipt replay commitments do not match the sealed record", ErrInvalidRecord()));
    }
  }
  return {};
}

}  // namespace tevu::journal::internal
