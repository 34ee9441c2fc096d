// Record and receipt sealing: the hashed layouts, written today and accepted
// on re-verification, and the receipt chain link.
#include <atomic>
#include <concepts>
#include <string>

#include "internal/base/json/codec.h"
#include "internal/base/json/write.h"
#include "internal/base/sys/per_thread.h"
#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"
#include "internal/hash/canonical_number.h"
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

// Whether layouts and receipt entries are written straight from their fields.
std::atomic<bool> direct_canonical{true};

Result<std::string> Current(const Generic& v) { return hash::HashObject(v); }
Result<std::string> Legacy(const Generic& v) { return hash::LegacyHashObject(v); }

// The hashed layouts are lists of plain values, built by the functions below
// into either of two forms of one list. CanonicalLayout writes the canonical
// bytes as the items come, which is the usual way; it gives up on an item it
// cannot write alike in both forms (a tombstone, whose bytes are its
// encoding's, or a float with no canonical form), and the layout is then
// built again as a GenericList for the general writer, whose bytes or
// refusal are the answer. The two forms differ only in numbers read back
// from an encoding, so CanonicalLayout serves the legacy form as well.
class CanonicalLayout {
 public:
  // Appends to whatever `out` holds, so the caller clears it first.
  explicit CanonicalLayout(std::string& out) : out_(out) { out_.push_back('['); }

  template <typename V>
  void Add(const V& v) {
    if (!first_) out_.push_back(',');
    first_ = false;
    Write(v);
  }
  // Writes the item as a list of its own, such as ["budget_grant_id",""]. The name keeps an empty
  // value visible and tied to its field.
  template <typename V>
  void AddPair(std::string_view name, const V& v) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('[');
    Write(name);
    out_.push_back(',');
    Write(v);
    out_.push_back(']');
  }
  // The null for a present tombstone is a filler that keeps the list going; with written_ false,
  // the bytes are thrown away. Without a tombstone, null is the real item.
  void AddTombstone(const base::HeapOptional<Tombstone>& t) {
    if (t) written_ = false;
    Add(nullptr);
  }
  // Whether every item was written; the list is closed when it was.
  bool Close() {
    out_.push_back(']');
    return written_;
  }

 private:
  void Write(std::nullptr_t) { out_ += "null"; }
  // Takes exactly bool. A plain bool parameter would also accept pointers and numbers by implicit
  // conversion and write them as true or false.
  template <std::same_as<bool> B>
  void Write(B b) {
    out_ += b ? "true" : "false";
  }
  void Write(std::string_view s) { base::json::AppendCanonicalQuoted(out_, s); }
  void Write(const std::string& s) { Write(std::string_view(s)); }
  void Write(const base::text::CompactString& s) { Write(s.view()); }
  void Write(const char* s) { Write(std::string_view(s)); }
  // The magnitude is computed unsigned, because negating the lowest int64_t overflows. For -5 the
  // cast gives 2^64 - 5, and subtracting that from 0 wraps round to 5.
  void Write(int64_t i) {
    base::json::AppendDecimal(
        out_,
        i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i),
        i < 0);
  }
  void Write(uint64_t u) { base::json::AppendDecimal(out_, u, false); }
  void Write(double d) {
    if (!hash::AppendCanonicalFloat(out_, d)) written_ = false;
  }
  // Converted to UTC first, so the same instant hashes alike whatever zone it was given in. The
  // text holds no character that needs escaping, so plain quotes do.
  void Write(const base::Time& t) {
    out_.push_back('"');
    t.UTC().AppendFormat(out_, base::kRFC3339Nano);
    out_.push_back('"');
  }

  std::string& out_;
  bool first_ = true;
  bool written_ = true;
};

// The same list as Generic values.
class ListLayout {
 public:
  template <typename V>
  void Add(const V& v) {
    items_.push_back(Generic(v));
  }
  template <typename V>
  void AddPair(std::string_view name, const V& v) {
    items_.push_back(Generic(GenericList{Generic(name), Generic(v)}));
  }
  void AddTombstone(const base::HeapOptional<Tombstone>& t) {
    items_.push_back(t ? Generic(*t) : Generic());
  }
  GenericList Take() { return std::move(items_); }

 private:
  GenericList items_;
};

// The hash of the layout `fill` builds, under `hasher`, written over `out`.
template <typename Fill>
Result<void> HashLayout(Hasher hasher, const Fill& fill, std::string& out) {
  // One buffer per thread, reused by every layout it hashes.
  if (direct_canonical.load(std::memory_order_relaxed)) {
    static base::sys::PerThread<std::string> bufs;
    std::string& buf = bufs.Get();
    // The buffer still holds the last layout hashed through it, and CanonicalLayout only appends.
    buf.clear();
    CanonicalLayout direct(buf);
    fill(direct);
    // The hasher is not consulted on this path, since both forms have the same canonical bytes
    // here. If Close reports a gap, the buffer is dropped and `fill` runs a second time below, so
    // it must add the same items each time and change nothing outside the layout.
    if (direct.Close()) {
      hash::SHA256HexTo({buf}, out);
      return {};
    }
  }
  ListLayout list;
  fill(list);
  Result<std::string> h = hasher(Generic(list.Take()));
  if (!h) return base::Unexpected(std::move(h).error());
  // Reached only with a hash in hand; on an error `out` keeps what it held before.
  out = *std::move(h);
  return {};
}

// The fields both intent versions share. The list is positional, so the order here is the format:
// moving, adding or dropping a line changes the hash of each intent, and records already stored
// would no longer verify.
template <typename Layout>
void IntentPrefix(Layout& l, std::string_view tag, const Intent& in) {
  l.Add(tag);
  l.Add(in.intent_id);
  l.Add(in.tenant_id);
  l.Add(in.actor_id);
  l.Add(in.kind);
  l.Add(in.model_provider);
  l.Add(in.model_family);
  l.Add(in.model);
  l.Add(in.model_source);
  l.Add(in.task_id);
  l.Add(in.work_id);
  l.Add(in.work_revision);
  l.Add(in.effect_key);
  l.Add(in.approval_id);
  l.Add(in.correlation_id);
  l.Add(in.parent_intent_id);
  l.Add(in.contract_id);
  l.Add(in.capability);
  l.Add(in.action);
  l.Add(in.resource_id);
  l.Add(in.data_class);
  l.Add(static_cast<int64_t>(in.tier));
  l.Add(in.amount_usd);
  l.Add(in.amount_at_risk_usd);
  l.Add(in.payload_hash);
  l.Add(in.requested_at);
  l.Add(in.observation_expires_at);
}

// The fields after the sequence come as named pairs and are written even when empty, so the list
// has the same length for each record under one setting of `with_tombstone`. Without that setting
// the slot is left out altogether, which is not the same as null: the list then runs from
// observation_expires_at straight to the sequence.
template <typename Layout>
void CurrentIntent(Layout& l, const Intent& in, bool with_tombstone) {
  IntentPrefix(l, "tevu/intent/2", in);
  if (with_tombstone) l.AddTombstone(in.tombstone);
  l.Add(in.sequence);
  l.AddPair("identity_source", in.identity_source);
  l.AddPair("capability_version", in.capability_version);
  l.AddPair("approval_policy_id", in.approval_policy_id);
  l.AddPair("budget_grant_id", in.budget_grant_id);
  l.AddPair("human_free_approval", in.human_free_approval);
  l.AddPair("human_free_approval_sponsor", in.human_free_approval_sponsor);
  l.AddPair("human_free_approval_at", in.human_free_approval_at);
}

// Here the later fields are bare values, present only when set. A record with none of them ends at
// its sequence, which is the list its stored hash was made over. The conditions must stay as they
// are for such hashes to match.
template <typename Layout>
void LegacyIntent(Layout& l, const Intent& in, bool with_tombstone) {
  IntentPrefix(l, "tevu/intent/1", in);
  if (with_tombstone) l.AddTombstone(in.tombstone);
  l.Add(in.sequence);
  if (!in.identity_source.empty()) l.Add(in.identity_source);
  if (!in.capability_version.empty()) l.Add(in.capability_version);
  if (!in.approval_policy_id.empty()) l.Add(in.approval_policy_id);
  if (!in.budget_grant_id.empty()) l.Add(in.budget_grant_id);
  if (in.human_free_approval) l.Add(true);
  if (!in.human_free_approval_sponsor.empty()) l.Add(in.human_free_approval_sponsor);
  if (!in.human_free_approval_at.IsZero()) l.Add(in.human_free_approval_at);
}

// One layout serves all four variants; just the hasher differs. The grant's lifetime goes in as
// whole nanoseconds, so 15 minutes is written as 900000000000.
template <typename Layout>
void DecisionLayout(Layout& l, const policy::Decision& d) {
  l.Add("tevu/decision/1");
  l.Add(d.allowed);
  l.Add(d.requires_approval);
  l.Add(d.requires_dual_control);
  l.Add(d.requires_step_up);
  l.Add(d.matched_rule_id);
  l.Add(d.reason);
  l.Add(d.grant_ttl.Nanoseconds());
  l.Add(d.decided_at);
}

// One combination of choices a stored record may have been hashed under. `replay` says whether the
// record hash covers the policy bundle hash and the input hash.
struct Variant {
  const char* rec_tag;
  bool current_intent;
  bool with_tombstone;
  bool replay;
  Hasher hasher;
};

// The one variant SealRecord writes. The three below are tried on verification alone, and their
// tags and flags must stay fixed, or the records sealed under them stop matching.
constexpr Variant kHashCurrent{"tevu/record/2", true, true, true, &Current};
constexpr Variant kHashLegacy{"tevu/record/1", false, true, false, &Legacy};
// Has the same tags as the current variant and differs only in lacking the tombstone slot, so the
// tags alone do not tell the two apart; the hashes have to be tried.
constexpr Variant kHashPreTombstone{"tevu/record/2", true, false, true, &Current};
constexpr Variant kHashPreTombstoneLegacy{"tevu/record/1", false, false, false, &Legacy};

struct SealHashes {
  std::string intent_hash, decision_hash, record_hash;
};

// The three hashes of `rec` under the layout `v`, computed without copying the
// record and written over `out`, whose storage is reused.
Result<void> HashesOf(const AuditRecord& rec, const Variant& v, SealHashes& out) {
  const Intent& in = rec.intent;
  // These checks run on verification too, where HashesMatch takes a failure as no match. A stored
  // record with an empty tenant id is thus reported as one whose hashes do not match.
  if (in.intent_id.empty() || in.tenant_id.empty()) {
    return base::Unexpected(Errorf("%w: intent id and tenant id are required", ErrInvalidRecord()));
  }
  if (rec.policy_bundle_id.empty()) return base::Unexpected(ErrMissingBundle());
  // A record cannot name itself or a later one for removal: at sequence 5 a tombstone may name
  // 1..4, while 1..5 is refused.
  if (in.tombstone && in.tombstone->to_sequence >= in.sequence) {
    return base::Unexpected(Errorf(
        "%w: intent %s is sequence %d and its tombstone names %d..%d; a tombstone must follow "
        "the range it removes",
        ErrInvalidRecord(), in.intent_id, in.sequence, in.tombstone->from_sequence,
        in.tombstone->to_sequence));
  }
  if (Result<void> ih = HashLayout(
          v.hasher,
          [&in, &v](auto& l) {
            if (v.current_intent) {
              CurrentIntent(l, in, v.with_tombstone);
            } else {
              LegacyIntent(l, in, v.with_tombstone);
            }
          },
          out.intent_hash);
      !ih) {
    return ih;
  }
  if (Result<void> dh = HashLayout(
          v.hasher, [&rec](auto& l) { DecisionLayout(l, rec.decision); }, out.decision_hash);
      !dh) {
    return dh;
  }
  // Must come last, because it takes in the two hashes just written to `out`. Through them the
  // record hash covers the whole intent and decision, so a change in either shows up in it.
  return HashLayout(
      v.hasher,
      [&](auto& l) {
        l.Add(v.rec_tag);
        l.Add(out.intent_hash);
        l.Add(out.decision_hash);
        l.Add(rec.policy_bundle_id);
        l.Add(rec.engine_version);
        l.Add(in.tenant_id);
        l.Add(in.sequence);
        l.Add(rec.sealed_at);
        // Left out altogether for record/1 rather than added as empty strings, since two extra
        // items would change the hash.
        if (v.replay) {
          l.Add(rec.policy_bundle_hash);
          l.Add(rec.input_hash);
        }
      },
      out.record_hash);
}

// The hashes go into the record only once all three are computed, so a failure hands back an error
// and no half-sealed record.
Result<AuditRecord> HashSeal(AuditRecord rec, const Variant& v) {
  SealHashes h;
  if (Result<void> r = HashesOf(rec, v, h); !r) return base::Unexpected(r.error());
  rec.intent_hash = std::move(h.intent_hash);
  rec.decision_hash = std::move(h.decision_hash);
  rec.record_hash = std::move(h.record_hash);
  return rec;
}

bool HashesMatch(const AuditRecord& stored, const Variant& v) {
  // Re-verification compares and keeps nothing: one set per thread.
  static base::sys::PerThread<SealHashes> kept;
  SealHashes& s = kept.Get();
  // All three stored hashes must agree. A matching record hash alone does not do, because it is
  // computed from the recomputed intent and decision hashes and not from the stored ones.
  return HashesOf(stored, v, s) && s.intent_hash == stored.intent_hash &&
         s.decision_hash == stored.decision_hash && s.record_hash == stored.record_hash;
}

}  // namespace

Result<AuditRecord> SealRecord(AuditRecord rec) {
  // Set before hashing, since the record hash covers it; whatever version the caller put there is
  // replaced. The sequence, the sealing time and the replay hashes are taken as they stand, so
  // they must be filled in before this call.
  rec.engine_version = std::string(kEngineVersion);
  Result<AuditRecord> s = HashSeal(std::move(rec), kHashCurrent);
  if (!s) return s;
  s->authorizing = true;
  return s;
}

// Works on a copy because verification changes the record: it sets the authorizing flag and may
// clear the replay fields. The caller's record stays as it was.
Result<AuditRecord> VerifyAndBind(const AuditRecord& rec) {
  AuditRecord out = rec;
  if (Result<void> v = VerifyInPlace(out); !v) return base::Unexpected(v.error());
  return out;
}

// Tries the current layout first, then the three older ones. On an error the record is left as it
// came, its authorizing flag included, so callers must go by the result and not by the flag.
Result<void> VerifyInPlace(AuditRecord& rec) {
  if (HashesMatch(rec, kHashCurrent)) {
    // The hashes can match with just one of the two present, since an empty string is hashed like
    // any other value. The pair therefore needs a check of its own.
    if (rec.policy_bundle_hash.empty() != rec.input_hash.empty()) {
      return base::Unexpected(Errorf(
          "%w: intent %s: replay commitments are all or nothing; a record/2 seal carries the "
          "bundle hash and the input hash together or not at all",
          ErrIntegrity(), rec.intent.intent_id));
    }
    // The seal covers input_hash but not the evaluator input itself, so the input is hashed again
    // here. The check runs when either is set: an input stored without its hash fails as well.
    // With both empty there is nothing to compare.
    if (!rec.evaluator_input.empty() || !rec.input_hash.empty()) {
      static base::sys::PerThread<std::string> input_hashes;
      std::string& input_hash = input_hashes.Get();
      hash::SHA256HexTo({rec.evaluator_input}, input_hash);
      if (input_hash != rec.input_hash) {
        return base::Unexpected(
            Errorf("%w: intent %s: stored evaluator input does not match input_hash",
                   ErrIntegrity(), rec.intent.intent_id));
      }
    }
    rec.authorizing = true;
    return {};
  }
  // A match here proves the record intact but gives it no authority. The replay fields are cleared
  // for all three, even under kHashPreTombstone, whose record hash does cover two of them.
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

// The entry is the receipt's canonical encoding with its own hash emptied, since a hash cannot
// cover itself. The receipt is changed for the length of the call, so no other thread may use it
// meanwhile.
Result<void> ReceiptEntryTo(Receipt& r, std::string& out) {
  std::string stored = r.receipt_hash.str();
  r.receipt_hash.clear();
  // The usual receipt is written canonically straight from its fields; the
  // general writer, which reads its encoding back, takes the rest and says
  // why one does not encode.
  out.clear();
  Result<void> written;
  if (!direct_canonical.load(std::memory_order_relaxed) ||
      !base::json::AppendCanonicalRecord(out, r)) {
    // A direct write that gave up may have left part of a receipt in `out`; the assignment below
    // replaces it whole. When this writer fails too, `out` holds nothing usable.
    Result<std::string> general = hash::CanonicalJSON(Generic(r));
    if (general) {
      out = *std::move(general);
    } else {
      written = base::Unexpected(std::move(general).error());
    }
  }
  // Put back before the error check, so the caller's receipt has its hash again on both ways out.
  r.receipt_hash = std::move(stored);
  if (!written) {
    return base::Unexpected(
        Errorf("journal: canonically encode receipt %s: %w", r.receipt_id, written.error()));
  }
  return {};
}

Result<std::string> ReceiptEntry(Receipt& r) {
  std::string out;
  if (Result<void> w = ReceiptEntryTo(r, out); !w) return base::Unexpected(w.error());
  return out;
}

// The new hash covers the hash of the receipt before and this receipt's entry. With r1 then r2, a
// change to r1 gives it another hash, and r2 no longer follows from it. The caller must pass the
// hash of the receipt that really comes before.
Result<Receipt> SealReceipt(std::string_view previous, Receipt r) {
  r.receipt_hash.clear();
  Result<std::string> bytes = ReceiptEntry(r);
  if (!bytes) return base::Unexpected(bytes.error());
  r.receipt_hash = hash::Chain(previous, *bytes);
  return r;
}

// Both ways of writing give the same bytes, so a thread that sees the change late still computes
// the same hashes. That is why relaxed order is enough.
void SetDirectCanonical(bool on) { direct_canonical.store(on, std::memory_order_relaxed); }

// Copies the record's replay commitments into the receipt's empty fields and refuses a field that
// is set to something else. A value in the receipt where the record has none is a mismatch too.
Result<void> BindReceiptReplay(Receipt& r, const AuditRecord& rec) {
  std::pair<base::text::CompactString*, const base::text::CompactString*> fields[] = {
      {&r.policy_bundle_hash, &rec.policy_bundle_hash},
      {&r.input_hash, &rec.input_hash},
      {&r.engine_version, &rec.engine_version},
  };
  // Fields are filled one at a time and not undone. If the bundle hash was empty and the input
  // hash then differs, the receipt comes back with an error and the bundle hash already filled in,
  // so it should be dropped.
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
