#include "internal/coverage/coverage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/json/codec.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/sys/sharded_index.h"
#include "internal/hash/canonical.h"
#include "internal/types/vocabulary.h"

namespace tevu::coverage {
namespace {

using journal::AuditRecord;
using journal::Receipt;

constexpr char kKeySeparator = '\x1f';

constexpr std::string_view kGovernanceReason =
    "intent is an TEVU governance event, not a decision about an effect";

constexpr std::string_view kCoverageDefinition =
    "rail_confirmed_executions / action_decisions_in_period, floored, in basis points; TEVU's "
    "own governance events are excluded from the denominator and reported separately as "
    "governance_events";
constexpr std::string_view kPopulation =
    "action intents: intent.kind is \"action\" (an absent kind reads as action). Records whose "
    "intent kind is \"governance\" are TEVU's own bookkeeping -- discovery reads, access-request "
    "transitions, revocations -- and are excluded from every bucket and from decisions; they are "
    "reported separately as governance_events.";
constexpr std::string_view kBucketIdentity =
    "for action intents: denied + unclassified + (executed - rail_confirmed) + rail_confirmed == "
    "decisions; governance_events are excluded";
constexpr std::string_view kPartitionIdentity =
    "for action intents: identity_bearer + identity_mtls + identity_unrecorded == decisions; "
    "governance_events are excluded";
constexpr std::string_view kIdentityPopulation =
    "These are the same action intents, split by the transport proof recorded on each intent: "
    "bearer is a shared value presented in a request header, mtls is a verified client "
    "certificate whose subject alternative name named a registered actor, and unrecorded means "
    "the record carries no identity_source, which is the value of every record written before "
    "the field existed and of any value the system cannot name. An absent identity_source is "
    "read as bearer when access is decided, and is reported as unrecorded here so that a reader "
    "can see how much of the population predates the field instead of having it folded into one "
    "of the two named proofs. Governance events are excluded from all three counts.";
constexpr std::string_view kRailExplanation =
    "Rail confirmation is client-reported: the evidence is supplied to the reconciler from "
    "outside TEVU and its source field is a label, not a verification, so rail_confirmed counts "
    "statements the outside world made rather than effects TEVU observed. "
    "coverage_basis_points is a ratio over the population above, not a completeness claim: work "
    "outside the journaled decisions is invisible, and a small denominator moves the ratio "
    "without any change in enforcement. When no rail evidence is supplied (an absent --rail "
    "input, or evidence naming no known intent) coverage reads zero by construction, and the "
    "population, the buckets and this label are still reported in full.";

constexpr std::string_view kDoesNotProve[] = {
    "it does not prove that every effect an agent caused went through TEVU: only journaled "
    "decisions are counted, and work performed outside the gateway is invisible to this number",
    "it does not prove that a rail-confirmed execution produced the effect the caller intended; "
    "it proves the rail acknowledged the call",
    "it does not prove that an executed action was correct, policy-compliant or safe, only that "
    "it was authorized, executed and confirmed",
    "it does not prove that a denied action could not have been performed by another route",
    "it does not authenticate the rail evidence: the evidence is supplied to the reconciler from "
    "outside TEVU and its source field is a label, not a verification",
    "it does not count TEVU's own governance events -- discovery reads, access-request "
    "transitions and revocations -- as decisions or as coverage of an effect: they are TEVU's "
    "own bookkeeping, reported separately as governance_events",
    "it does not verify an observational report: observed effects are the account of the actor "
    "that reported them, which is why pass_through custody is excluded from the numerator",
    "it does not cover decisions, tenants or time outside the period named above",
};

// An intent of one tenant as the reconciler tells intents apart: the text
// tenant id, 0x1f, intent id. Two are the same intent when those texts are
// equal; the views point into the reconciled inputs.
struct IntentKey {
  std::string_view tenant;
  std::string_view intent;

  std::string Text() const {
    std::string key;
    key.reserve(tenant.size() + 1 + intent.size());
    key += tenant;
    key += kKeySeparator;
    key += intent;
    return key;
  }
  friend bool operator==(const IntentKey& a, const IntentKey& b) {
    if (a.tenant.size() == b.tenant.size()) return a.tenant == b.tenant && a.intent == b.intent;
    return a.tenant.size() + a.intent.size() == b.tenant.size() + b.intent.size() &&
           a.Text() == b.Text();
  }
};

// FNV-1a over the key's text, so that equal texts hash alike however the
// tenant and intent ids split them.
struct IntentKeyHash {
  size_t operator()(const IntentKey& k) const {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
      }
    };
    add(k.tenant);
    add(std::string_view(&kKeySeparator, 1));
    add(k.intent);
    return static_cast<size_t>(h);
  }
};

// The tables take their nodes from an arena (see Reconciler); the large
// ones are split into shards, filled at once (see Index).
using KeySet = std::pmr::unordered_set<IntentKey, IntentKeyHash>;
template <typename V>
using KeyMap = base::sys::ShardedIndex<std::pmr::unordered_map<IntentKey, V, IntentKeyHash>>;
template <typename V>
using IdMap = base::sys::ShardedIndex<std::pmr::unordered_map<std::string_view, V>>;
using ConflictSet = base::sys::ShardedIndex<KeySet>;

// Receipt strength: which of two receipts of one intent claims more.
int CoverageRank(const Receipt& r) {
  if (journal::CountsTowardCoverage(r)) return 3;
  if (r.class_ == types::EffectClass::kExecuted) return 2;
  if (r.class_ == types::EffectClass::kMintedUnused) return 1;
  return 0;
}

bool CustodyEnforces(std::string_view custody) {
  return custody == "inline" || custody == "customer_vault" || custody == "identity_federation" ||
         custody == "customer_broker";
}

// Same instant and receipt id, same strength, yet different claims: neither
// can be believed over the other.
bool ReceiptsTiedConflict(const Receipt& a, const Receipt& b) {
  return a.issued_at.Equal(b.issued_at) && a.receipt_id == b.receipt_id &&
         CoverageRank(a) == CoverageRank(b) &&
         (a.effect_id != b.effect_id || a.rail_confirmed != b.rail_confirmed ||
          a.class_ != b.class_);
}

// Whether `a` supersedes `b`. At equal instant and id the weaker claim wins,
// so that a tie never raises coverage.
bool LaterReceipt(const Receipt& a, const Receipt& b) {
  if (int c = a.issued_at.Compare(b.issued_at); c != 0) return c > 0;
  if (a.receipt_id != b.receipt_id) return a.receipt_id > b.receipt_id;
  return CoverageRank(a) < CoverageRank(b);
}

bool LessEvidence(const RailEvidence& a, const RailEvidence& b) {
  if (a.intent_id != b.intent_id) return a.intent_id < b.intent_id;
  if (int c = a.confirmed_at.Compare(b.confirmed_at); c != 0) return c < 0;
  if (a.rail_effect_id != b.rail_effect_id) return a.rail_effect_id < b.rail_effect_id;
  return a.source < b.source;
}

}  // namespace

// The working state of one reconciliation; see ReconcileDetailed for the
// order of the steps.
class Reconciler {
 public:
  // The inputs are read where they are, by reference: every record, and of
  // the receipts only the outcome receipts.
  Reconciler(std::span<const AuditRecord> records, std::span<const Receipt> receipts,
             std::span<const RailEvidence> rail)
      : rail_(rail) {
    Point(records, receipts);
  }
  Reconciler(std::span<const AuditRecord* const> records, std::span<const Receipt* const> receipts,
             std::span<const RailEvidence> rail)
      : records_(records.begin(), records.end()), rail_(rail) {
    for (const Receipt* rc : receipts) {
      if (!journal::IsExecutionControl(*rc)) receipts_.push_back(rc);
    }
  }

  Reconciler(const journal::Chain<AuditRecord>& records, const journal::Chain<Receipt>& receipts,
             std::span<const RailEvidence> rail)
      : rail_(rail) {
    Point(records, receipts);
  }

  Reconciliation Run() {
    SplitGovernance();
    DerivePeriodAndTenants();
    Index();
    JudgeAllEvidence();
    // The orphans read only the tables Index built, and the evidence and
    // the classification only what the other fills: each serial step runs
    // on the calling thread while the helpers judge the next step's items.
    std::vector<std::string_view> orphan_reasons(receipts_.size());
    pool_.ParallelFor(
        receipts_.size(), [&](size_t i) { orphan_reasons[i] = OrphanReason(*receipts_[i]); },
        [&] { TakeEvidence(); });
    ClassifyActions([&] { CollectOrphans(orphan_reasons); });
    RecordAnomalies();
    Report& r = out_.report;
    if (r.decisions > 0) r.coverage_basis_points = r.rail_confirmed * 10000 / r.decisions;
    FreeTables();
    return std::move(out_);
  }

 private:
  // Points at every record and at each receipt that is not an execution
  // control, in their order.
  template <typename Records, typename Receipts>
  void Point(const Records& records, const Receipts& receipts) {
    records_.reserve(records.size());
    for (const AuditRecord& rec : records) records_.push_back(&rec);
    for (const Receipt& rc : receipts) {
      if (!journal::IsExecutionControl(rc)) receipts_.push_back(&rc);
    }
  }

  // Reads the records a part each on all cores, and joins the parts in
  // order: the actions in the records' order, the counts summed.
  void SplitGovernance() {
    struct Part {
      std::vector<const AuditRecord*> actions, governance;
      int64_t bearer = 0, mtls = 0, unrecorded = 0;
    };
    constexpr size_t kParts = 16;
    std::array<Part, kParts> parts;
    const size_t n = records_.size();
    pool_.ForEachTask(kParts, n, [&](size_t k) {
      Part& part = parts[k];
      for (size_t i = n * k / kParts, end = n * (k + 1) / kParts; i < end; ++i) {
        const AuditRecord& rec = *records_[i];
        if (rec.intent.kind == "governance") {
          part.governance.push_back(&rec);
          continue;
        }
        part.actions.push_back(&rec);
        if (rec.intent.identity_source == "bearer") {
          ++part.bearer;
        } else if (rec.intent.identity_source == "mtls") {
          ++part.mtls;
        } else {
          ++part.unrecorded;
        }
      }
    });
    Report& r = out_.report;
    for (const Part& part : parts) {
      for (const AuditRecord* rec : part.governance) {
        governance_.insert({rec->intent.tenant_id, rec->intent.intent_id});
      }
      r.governance_events += static_cast<int64_t>(part.governance.size());
      actions_.insert(actions_.end(), part.actions.begin(), part.actions.end());
      r.identity_bearer += part.bearer;
      r.identity_mtls += part.mtls;
      r.identity_unrecorded += part.unrecorded;
    }
    r.decisions = static_cast<int64_t>(actions_.size());
  }

  void DerivePeriodAndTenants() {
    // Each of a few parts of the inputs is read on a thread of its own, and
    // the parts' findings are then merged: the tenants as a set, and the
    // earliest and latest decision instant (instants in UTC, so equal ones
    // are the same value, whichever part met them first).
    struct Part {
      std::set<std::string, std::less<>> tenants;
      std::optional<base::Time> start, end;
    };
    constexpr size_t kParts = 16;
    std::array<Part, kParts> parts;
    const auto slice = [](size_t n, size_t k) {
      return std::pair{n * k / kParts, n * (k + 1) / kParts};
    };
    pool_.ForEachTask(kParts, records_.size() + receipts_.size() + actions_.size(), [&](size_t k) {
      Part& part = parts[k];
      // A journal's lines come a tenant at a time: each run of one tenant
      // is looked up in the set once.
      std::string_view last;
      auto add = [&](std::string_view tenant) {
        if (tenant.empty() || tenant == last) return;
        last = *part.tenants.emplace(tenant).first;
      };
      for (auto [i, end] = slice(records_.size(), k); i < end; ++i) {
        add(records_[i]->intent.tenant_id);
      }
      for (auto [i, end] = slice(receipts_.size(), k); i < end; ++i) add(receipts_[i]->tenant_id);
      for (auto [i, end] = slice(actions_.size(), k); i < end; ++i) {
        const base::Time t = DecisionInstant(*actions_[i]);
        if (!part.start || t.Before(*part.start)) part.start = t;
        if (!part.end || t.After(*part.end)) part.end = t;
      }
    });
    std::set<std::string, std::less<>> tenants;
    Report& r = out_.report;
    std::optional<base::Time> start, end;
    for (Part& part : parts) {
      tenants.merge(part.tenants);
      if (part.start && (!start || part.start->Before(*start))) start = part.start;
      if (part.end && (!end || part.end->After(*end))) end = part.end;
    }
    out_.tenants.assign(tenants.begin(), tenants.end());
    if (out_.tenants.size() == 1) r.tenant_id = out_.tenants[0];
    if (start) r.period_start = *start;
    if (end) r.period_end = *end;
  }

  // Fills the receipts' and the actions' tables. Each table is split into
  // shards by its key, and every shard is filled by one task that takes
  // its keys in the inputs' order, so each key's entries are met in the
  // order a single pass would meet them; the tasks run at once.
  void Index() {
    const size_t nr = receipts_.size();
    const size_t na = actions_.size();
    auto receipt_key = [this](size_t i) {
      return IntentKey{receipts_[i]->tenant_id, receipts_[i]->intent_id};
    };
    auto receipt_id = [this](size_t i) { return std::string_view(receipts_[i]->intent_id); };
    auto action_key = [this](size_t i) {
      return IntentKey{actions_[i]->intent.tenant_id, actions_[i]->intent.intent_id};
    };
    auto action_id = [this](size_t i) { return std::string_view(actions_[i]->intent.intent_id); };
    // The tables of one key kind share its hash, and so its shards.
    using ByKey = decltype(by_intent_);
    using ById = decltype(intent_keys_);
    const std::vector<uint8_t> receipt_shard = ByKey::ShardsOf(nr, receipt_key, pool_);
    const std::vector<uint8_t> action_shard = ByKey::ShardsOf(na, action_key, pool_);
    const std::vector<uint8_t> action_id_shard = ById::ShardsOf(na, action_id, pool_);
    // Whether receipt i was the first of its key to be chosen.
    std::vector<char> chosen_first(nr);
    first_of_key_.resize(na);
    pool_.ForEachTask(ByKey::kShards, nr + 2 * na, [&](size_t k) {
      by_intent_.ReserveFor(k, receipt_shard);
      for (size_t i = 0; i < nr; ++i) {
        if (receipt_shard[i] == k) chosen_first[i] = IndexReceipt(*receipts_[i], receipt_key(i));
      }
      first_by_key_.ReserveFor(k, action_shard);
      auto& by_key = first_by_key_.Shard(k);
      for (size_t i = 0; i < na; ++i) {
        if (action_shard[i] == k) {
          first_of_key_[i] = by_key.emplace(action_key(i), actions_[i]).second;
        }
      }
      first_by_intent_.ReserveFor(k, action_id_shard);
      auto& by_id = first_by_intent_.Shard(k);
      for (size_t i = 0; i < na; ++i) {
        if (action_id_shard[i] == k) by_id.emplace(action_id(i), actions_[i]);
      }
    });
    // Each intent id's key, from the receipts first chosen for their keys,
    // in the receipts' order.
    const std::vector<uint8_t> id_shard = ById::ShardsOf(nr, receipt_id, pool_);
    pool_.ForEachTask(ById::kShards, nr, [&](size_t k) {
      intent_keys_.ReserveFor(k, id_shard);
      auto& keys = intent_keys_.Shard(k);
      for (size_t i = 0; i < nr; ++i) {
        if (id_shard[i] != k || !chosen_first[i]) continue;
        const IntentKey key = receipt_key(i);
        auto [owner, inserted] = keys.emplace(key.intent, key);
        if (!inserted && owner->second != key) owner->second = std::nullopt;
      }
    });
  }

  // Takes receipt `rc` of key `key` into the chosen receipts (its key's
  // shard is the caller's): the later of two receipts of one key stands,
  // and a tie that conflicts drops the key for good. True when `rc` is the
  // first receipt chosen for its key.
  bool IndexReceipt(const Receipt& rc, const IntentKey& key) {
    if (rc.intent_id.empty() || conflicted_.contains(key)) return false;
    auto& chosen = by_intent_.For(key);
    auto [it, inserted] = chosen.try_emplace(key, &rc);
    if (inserted) return true;
    if (ReceiptsTiedConflict(rc, *it->second)) {
      chosen.erase(it);
      conflicted_.insert(key);
    } else if (LaterReceipt(rc, *it->second)) {
      it->second = &rc;
    }
    return false;
  }

  const Receipt* ReceiptForIntent(std::string_view intent_id) const {
    const std::optional<IntentKey>* owner = intent_keys_.Find(intent_id);
    if (owner == nullptr || !*owner) return nullptr;
    const Receipt* const* rc = by_intent_.Find(**owner);
    return rc == nullptr ? nullptr : *rc;
  }

  // What the evidence finds on its own, before duplicates are told apart.
  struct EvidenceFinding {
    const Receipt* receipt = nullptr;
    std::string_view reason;  // empty: it confirms its receipt, unless another did first
  };

  // The finding of one piece of evidence. Reads the tables only, so that
  // the evidence is judged on all cores.
  EvidenceFinding JudgeEvidence(const RailEvidence& ev) const {
    const Receipt* rc = ReceiptForIntent(ev.intent_id);
    if (rc == nullptr) return {nullptr, "no receipt for intent"};
    if (governance_.contains(IntentKey{rc->tenant_id, ev.intent_id})) {
      return {rc, kGovernanceReason};
    }
    if (rc->class_ != types::EffectClass::kExecuted) {
      return {rc, "receipt does not record an execution"};
    }
    if (rc->effect_id.empty()) return {rc, "receipt records no rail effect id"};
    if (rc->effect_id != ev.rail_effect_id) {
      return {rc, "rail effect id does not match the receipt"};
    }
    if (!rc->rail_confirmed) return {rc, "receipt does not record rail confirmation"};
    return {rc, {}};
  }

  // Sorts the evidence and judges each piece on all cores.
  void JudgeAllEvidence() {
    // Sorted by reference: the keys below name the evidence's intent ids,
    // which the caller's evidence holds for as long as the reconciler.
    sorted_rail_.resize(rail_.size());
    for (size_t i = 0; i < rail_.size(); ++i) sorted_rail_[i] = &rail_[i];
    base::sys::ParallelStableSort(sorted_rail_, [](const RailEvidence* a, const RailEvidence* b) {
      return LessEvidence(*a, *b);
    });
    rail_findings_.resize(sorted_rail_.size());
    pool_.ParallelFor(sorted_rail_.size(),
                      [&](size_t i) { rail_findings_[i] = JudgeEvidence(*sorted_rail_[i]); });
  }

  // Takes the judged evidence in its sorted order, in which only the first
  // of an intent's matching pieces confirms it.
  void TakeEvidence() {
    for (size_t i = 0; i < sorted_rail_.size(); ++i) {
      const RailEvidence& ev = *sorted_rail_[i];
      const Receipt* rc = rail_findings_[i].receipt;
      std::string_view reason = rail_findings_[i].reason;
      const IntentKey key{rc != nullptr ? std::string_view(rc->tenant_id) : "", ev.intent_id};
      if (rc != nullptr) has_evidence_.insert(key);
      if (reason.empty()) {
        if (confirmed_.insert(key).second) continue;
        reason = "duplicate rail evidence for intent";
      }
      out_.unmatched_rail.push_back({ev, std::string(reason)});
    }
  }

  // What the classification finds of one action decision.
  enum class Finding : uint8_t {
    kRepeat,  // authorized again: only the first can be executed
    kDenied,
    kDeniedConfirmed,  // denied, yet rail evidence confirms an effect of it
    kUnclassified,     // authorized; no receipt shows it executed
    kObserved,         // executed under custody that does not enforce
    kExecuted,
    kConfirmed,  // executed, and its confirmation matched by evidence
    kClaimed,    // executed, confirmation claimed with no evidence
    kUnclaimed,  // executed, evidence matches what it does not claim
  };

  // The finding of action `i`. Reads the tables only, so that the actions
  // are judged on all cores.
  Finding Classify(size_t i) const {
    const AuditRecord* rec = actions_[i];
    const IntentKey key{rec->intent.tenant_id, rec->intent.intent_id};
    if (!first_of_key_[i] || !rec->decision.allowed) {
      // A repeat is never executed: only the first record of an intent
      // can be matched to its receipt.
      if (rec->decision.allowed) return Finding::kRepeat;
      return confirmed_.contains(key) ? Finding::kDeniedConfirmed : Finding::kDenied;
    }
    const Receipt* const* chosen = by_intent_.Find(key);
    if (chosen == nullptr || conflicted_.contains(key)) return Finding::kUnclassified;
    const Receipt& rc = **chosen;
    if ((!rc.tenant_id.empty() && rc.tenant_id != rec->intent.tenant_id) ||
        rc.class_ != types::EffectClass::kExecuted) {
      return Finding::kUnclassified;
    }
    if (!CustodyEnforces(rc.custody)) return Finding::kObserved;
    if (rc.rail_confirmed)
      return confirmed_.contains(key) ? Finding::kConfirmed : Finding::kClaimed;
    return has_evidence_.contains(key) ? Finding::kUnclaimed : Finding::kExecuted;
  }

  // Judges every action, `beside` on the calling thread meanwhile, then
  // counts the findings in the actions' order.
  template <typename Beside>
  void ClassifyActions(const Beside& beside) {
    std::vector<Finding> findings(actions_.size());
    pool_.ParallelFor(
        actions_.size(), [&](size_t i) { findings[i] = Classify(i); }, beside);
    Report& r = out_.report;
    for (size_t i = 0; i < findings.size(); ++i) {
      const Finding f = findings[i];
      if (f == Finding::kDenied || f == Finding::kDeniedConfirmed) {
        ++r.denied;
        if (f == Finding::kDeniedConfirmed) denied_but_confirmed_ = true;
        continue;
      }
      ++r.authorized;
      switch (f) {
        case Finding::kRepeat:
        case Finding::kUnclassified:
          ++r.unclassified;
          break;
        case Finding::kObserved:
          ++r.unclassified;
          ++r.observed;
          ++out_.observational_;
          break;
        default:
          ++r.executed;
          if (f == Finding::kConfirmed) ++r.rail_confirmed;
          if (f == Finding::kClaimed) claim_without_evidence_ = true;
          if (f == Finding::kUnclaimed) evidence_unclaimed_ = true;
          break;
      }
    }
  }

  void RecordAnomalies() {
    std::vector<std::string>& a = out_.anomalies;
    if (claim_without_evidence_) {
      a.emplace_back("receipt records rail confirmation with no matching rail evidence");
    }
    if (evidence_unclaimed_) {
      a.emplace_back("rail evidence matches an execution the receipt does not record as confirmed");
    }
    if (denied_but_confirmed_) {
      a.emplace_back("rail evidence confirms an effect for a decision the gateway denied");
    }
    std::sort(a.begin(), a.end());
  }

  // Why the receipt is an orphan, or nothing when it is not one. Reads the
  // tables only, so that the receipts are judged on all cores.
  std::string_view OrphanReason(const Receipt& rc) const {
    if (rc.intent_id.empty()) return {};
    const IntentKey key{rc.tenant_id, rc.intent_id};
    const AuditRecord* rec = nullptr;
    if (const AuditRecord* const* first = first_by_key_.Find(key);
        !rc.tenant_id.empty() && first != nullptr) {
      rec = *first;
    } else if (const AuditRecord* const* any = first_by_intent_.Find(rc.intent_id);
               any != nullptr) {
      rec = *any;
    }
    if (governance_.contains(key)) return kGovernanceReason;
    if (rec == nullptr) return "no record for intent";
    if (rc.tenant_id.empty() || rc.tenant_id == rec->intent.tenant_id) return {};
    return "receipt tenant differs from the record tenant";
  }

  // The orphans among the receipts, each receipt's reason judged already.
  void CollectOrphans(std::span<const std::string_view> reasons) {
    for (size_t i = 0; i < receipts_.size(); ++i) {
      if (!reasons[i].empty()) out_.orphans.push_back({*receipts_[i], std::string(reasons[i])});
    }
    std::stable_sort(out_.orphans.begin(), out_.orphans.end(),
                     [](const OrphanReceipt& a, const OrphanReceipt& b) {
                       if (a.receipt.intent_id != b.receipt.intent_id) {
                         return a.receipt.intent_id < b.receipt.intent_id;
                       }
                       return a.receipt.receipt_id < b.receipt.receipt_id;
                     });
  }

  // Frees the sharded tables on all cores, a shard a task: freeing their
  // nodes and blocks one by one would otherwise be a serial tail as long
  // as a step.
  void FreeTables() {
    pool_.ForEachTask(KeyMap<const Receipt*>::kShards, records_.size() + receipts_.size(),
                      [&](size_t k) {
                        by_intent_.Release(k);
                        conflicted_.Release(k);
                        first_by_key_.Release(k);
                        first_by_intent_.Release(k);
                        intent_keys_.Release(k);
                      });
  }

  std::vector<const AuditRecord*> records_;
  std::vector<const Receipt*> receipts_;  // outcome receipts only
  std::span<const RailEvidence> rail_;
  Reconciliation out_;
  std::vector<const AuditRecord*> actions_;
  // The evidence in its sorted order, and what each piece finds on its own.
  std::vector<const RailEvidence*> sorted_rail_;
  std::vector<EvidenceFinding> rail_findings_;
  // The helpers that fill the tables' shards and judge the actions and
  // receipts; started by the first loop with enough work.
  base::sys::WorkerPool pool_;
  // The tables built from the whole inputs are sharded, each shard's nodes
  // in a pool of its own on large pages. The small ones take theirs from
  // one arena: a few large blocks rather than an allocation a key.
  std::pmr::monotonic_buffer_resource arena_{1 << 16, base::sys::LargePageResource()};
  KeySet governance_{&arena_};
  KeyMap<const Receipt*> by_intent_;  // the chosen receipt of each key
  ConflictSet conflicted_;
  // The first action decision of each key and of each intent id, and per
  // action whether it is the first of its key.
  KeyMap<const AuditRecord*> first_by_key_;
  IdMap<const AuditRecord*> first_by_intent_;
  std::vector<char> first_of_key_;
  // Intent id to its key; none when its receipts were seen under two keys.
  IdMap<std::optional<IntentKey>> intent_keys_;
  // Filled once the tables are built.
  KeySet confirmed_{&arena_};
  KeySet has_evidence_{&arena_};
  bool claim_without_evidence_ = false;
  bool evidence_unclaimed_ = false;
  bool denied_but_confirmed_ = false;
};

Reconciliation ReconcileDetailed(std::span<const AuditRecord> records,
                                 std::span<const Receipt> receipts,
                                 std::span<const RailEvidence> rail) {
  return Reconciler(records, receipts, rail).Run();
}

Reconciliation ReconcileDetailed(std::span<const AuditRecord* const> records,
                                 std::span<const Receipt* const> receipts,
                                 std::span<const RailEvidence> rail) {
  return Reconciler(records, receipts, rail).Run();
}

Reconciliation ReconcileDetailed(const journal::Chain<AuditRecord>& records,
                                 const journal::Chain<Receipt>& receipts,
                                 std::span<const RailEvidence> rail) {
  return Reconciler(records, receipts, rail).Run();
}

Report Reconcile(std::span<const AuditRecord> records, std::span<const Receipt> receipts,
                 std::span<const RailEvidence> rail) {
  return ReconcileDetailed(records, receipts, rail).report;
}

base::Time DecisionInstant(const AuditRecord& record) {
  if (!record.decision.decided_at.IsZero()) return record.decision.decided_at.UTC();
  if (!record.sealed_at.IsZero()) return record.sealed_at.UTC();
  return record.intent.requested_at.UTC();
}

double Report::CoveragePercent() const { return static_cast<double>(coverage_basis_points) / 100; }

std::vector<std::string> DoesNotProve() {
  return std::vector<std::string>(std::begin(kDoesNotProve), std::end(kDoesNotProve));
}

std::vector<std::string> RailProvenanceNotes(bool rail_supplied) {
  std::vector<std::string> notes = {
      "rail confirmation is client-reported: the evidence is supplied from outside TEVU and its "
      "source field is a label, not a verification",
      "coverage basis points are a ratio over the journaled action population, not a "
      "completeness claim; work outside TEVU is invisible to the number",
  };
  if (!rail_supplied) {
    notes.emplace_back(
        "no outside rail evidence was supplied, so rail-confirmed coverage reads zero by "
        "construction; the population and buckets are still the client-reported action "
        "population, reported in full");
  }
  return notes;
}

base::Result<std::string> Report::Attestation() const {
  hash::GenericList does_not_prove;
  for (std::string_view s : kDoesNotProve) does_not_prove.emplace_back(s);
  hash::GenericMap doc{
      {"schema", kAttestationSchema},
      {"tenant_id", tenant_id},
      {"period_start", period_start.UTC()},
      {"period_end", period_end.UTC()},
      {"decisions", decisions},
      {"denied", denied},
      {"authorized", authorized},
      {"executed", executed},
      {"executed_unconfirmed", executed - rail_confirmed},
      {"rail_confirmed", rail_confirmed},
      {"unclassified", unclassified},
      {"observed", observed},
      {"coverage_basis_points", coverage_basis_points},
      {"coverage_definition", kCoverageDefinition},
      {"population", kPopulation},
      {"bucket_identity", kBucketIdentity},
      {"identity_sources", hash::GenericMap{{"bearer", identity_bearer},
                                            {"mtls", identity_mtls},
                                            {"unrecorded", identity_unrecorded},
                                            {"population", kIdentityPopulation},
                                            {"partition_identity", kPartitionIdentity}}},
      {"rail_evidence",
       hash::GenericMap{{"provenance", "client-reported"}, {"explanation", kRailExplanation}}},
      {"governance_events", governance_events},
      {"does_not_prove", std::move(does_not_prove)},
  };
  return hash::CanonicalJSON(doc);
}

const base::json::RecordCodec<Report>& JsonCodec(const Report*) {
  static const base::json::RecordCodec<Report> codec(
      "coverage.Report", {
                             {"TenantID", &Report::tenant_id},
                             {"PeriodStart", &Report::period_start},
                             {"PeriodEnd", &Report::period_end},
                             {"Decisions", &Report::decisions},
                             {"Denied", &Report::denied},
                             {"Authorized", &Report::authorized},
                             {"Executed", &Report::executed},
                             {"RailConfirmed", &Report::rail_confirmed},
                             {"Unclassified", &Report::unclassified},
                             {"Observed", &Report::observed},
                             {"GovernanceEvents", &Report::governance_events},
                             {"IdentityBearer", &Report::identity_bearer},
                             {"IdentityMTLS", &Report::identity_mtls},
                             {"IdentityUnrecorded", &Report::identity_unrecorded},
                             {"CoverageBasisPoints", &Report::coverage_basis_points},
                         });
  return codec;
}

}  // namespace tevu::coverage
