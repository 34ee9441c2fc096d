#include "internal/verifier/verify.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <set>
#include <span>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/echo.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/hash/merkle.h"
#include "internal/verifier/internal_line.h"

namespace tevu::verifier {

using base::text::Errorf;
using base::text::Sprintf;

#define TEVU_VERIFIER_SENTINEL(Name, text)                 \
  const base::Error& Name() {                              \
    static const base::Error err = base::Error::New(text); \
    return err;                                            \
  }
TEVU_VERIFIER_SENTINEL(ErrEmptyLog, "verifier: no entries to verify")
TEVU_VERIFIER_SENTINEL(ErrNoPublicKey, "verifier: no public key supplied")
TEVU_VERIFIER_SENTINEL(ErrChain, "verifier: hash chain does not verify")
TEVU_VERIFIER_SENTINEL(ErrRoot, "verifier: merkle root does not match the signed tree head")
TEVU_VERIFIER_SENTINEL(ErrSignature,
                       "verifier: signature does not verify under the supplied public key")
TEVU_VERIFIER_SENTINEL(ErrKeyMismatch,
                       "verifier: supplied public key does not match the key in the export")
TEVU_VERIFIER_SENTINEL(ErrLegacyHead, "verifier: tree head predates log ids (empty log_id)")
TEVU_VERIFIER_SENTINEL(ErrLogIDMismatch,
                       "verifier: tree head log_id does not match the export's tenant")
#undef TEVU_VERIFIER_SENTINEL

const base::json::RecordCodec<GapView>& JsonCodec(const GapView*) {
  static const base::json::RecordCodec<GapView> codec(
      "verifier.GapView", {
                              {"from_sequence", &GapView::from_sequence},
                              {"to_sequence", &GapView::to_sequence},
                              {"tombstone_sequence", &GapView::tombstone_sequence},
                              {"reason", &GapView::reason},
                              {"authorised_by", &GapView::authorised_by},
                              {"policy_id", &GapView::policy_id, base::json::kOmitEmpty},
                              {"removed_at", &GapView::removed_at},
                          });
  return codec;
}

const base::json::RecordCodec<VerifyResult>& JsonCodec(const VerifyResult*) {
  using base::json::kOmitEmpty;
  static const base::json::RecordCodec<VerifyResult> codec(
      "verifier.Result", {
                             {"path", &VerifyResult::path, kOmitEmpty},
                             {"ok", &VerifyResult::ok},
                             {"schema", &VerifyResult::schema},
                             {"log_id", &VerifyResult::log_id},
                             {"tenant_id", &VerifyResult::tenant_id},
                             {"exported_at", &VerifyResult::exported_at},
                             {"entry_count", &VerifyResult::entry_count},
                             {"declared_entry_count", &VerifyResult::declared_entry_count},
                             {"first_sequence", &VerifyResult::first_sequence},
                             {"last_sequence", &VerifyResult::last_sequence},
                             {"head_index", &VerifyResult::head_index},
                             {"head_tree_size", &VerifyResult::head_tree_size},
                             {"head_root", &VerifyResult::head_root},
                             {"head_signed_at", &VerifyResult::head_signed_at},
                             {"recomputed_root", &VerifyResult::recomputed_root},
                             {"chain_ok", &VerifyResult::chain_ok},
                             {"root_ok", &VerifyResult::root_ok},
                             {"signature_ok", &VerifyResult::signature_ok},
                             {"key_source", &VerifyResult::key_source},
                             {"public_key_hex", &VerifyResult::public_key_hex},
                             {"anchor_count", &VerifyResult::anchor_count},
                             {"anchors_ok", &VerifyResult::anchors_ok},
                             {"anchors_verified", &VerifyResult::anchors_verified},
                             {"timestamps_checked", &VerifyResult::timestamps_checked},
                             {"timestamps_independent", &VerifyResult::timestamps_independent},
                             {"witnesses_verified", &VerifyResult::witnesses_verified},
                             {"independent_witnesses", &VerifyResult::independent_witnesses},
                             {"gapped", &VerifyResult::gapped},
                             {"gaps", &VerifyResult::gaps, kOmitEmpty},
                             {"tombstones_checked", &VerifyResult::tombstones_checked},
                             {"warnings", &VerifyResult::warnings, kOmitEmpty},
                             {"errors", &VerifyResult::errors, kOmitEmpty},
                         });
  return codec;
}

void VerifyResult::AddError(std::string line) {
  if (errors.size() < 25) {
    errors.push_back(std::move(line));
  } else if (errors.size() == 25) {
    errors.push_back("... further errors truncated");
  }
}

std::string HeadPayload(const hash::TreeHead& head) { return audit::HeadPayload(head); }

base::Result<void> VerifyTreeHead(std::string_view pub_key, const hash::TreeHead& head) {
  if (pub_key.size() != 32) {
    return Errorf("%w: public key is %d bytes, want %d", ErrSignature(), pub_key.size(), 32);
  }
  if (head.signature.size() != 64) {
    return Errorf("%w: signature is %d bytes, want %d", ErrSignature(), head.signature.size(), 64);
  }
  std::string payload = HeadPayload(head);
  if (payload.empty() || !base::crypto::Ed25519Verify(pub_key, payload, head.signature.view())) {
    return ErrSignature();
  }
  return base::Ok();
}

namespace {

// The log id check shared by the final head and every anchor head.
base::Result<void> CheckLogID(const hash::TreeHead& head, const std::string& expected) {
  if (head.log_id.empty()) {
    return Errorf("%w: a head with no log id cannot be verified as belonging to this log",
                  ErrLegacyHead());
  }
  if (head.log_id != expected) {
    return Errorf("%w: head names %q, this export's tenant derives %q", ErrLogIDMismatch(),
                  head.log_id, expected);
  }
  return base::Ok();
}

std::string Ranges(const std::vector<GapView>& gaps) {
  std::string out;
  for (const GapView& g : gaps) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%d..%d", g.from_sequence, g.to_sequence);
  }
  return out;
}

bool IsBlank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// What the gap check needs of the entries: their sequences in file order
// and the tombstones with the sequence of the entry that carries each.
struct Sequences {
  struct Tombstone {
    uint64_t sequence = 0;
    TombstoneView view;
  };
  std::vector<uint64_t> all;
  std::vector<bool> tombstoned;  // per entry of `all`
  std::vector<Tombstone> tombstones;

  void Reserve(uint64_t n) {
    base::sys::ReserveOnLargePages(all, static_cast<size_t>(n));
    tombstoned.reserve(static_cast<size_t>(n));
  }
  void Add(const EntryView& e) {
    all.push_back(e.sequence);
    tombstoned.push_back(e.tombstone.has_value());
    if (e.tombstone) tombstones.push_back({e.sequence, *e.tombstone});
  }
};

// Finds, for gaps met in order of their first sequence, the first usable
// tombstone in file order whose range covers the gap. Tombstones join as the
// gaps' starts pass their own starts; a tree over their end sequences holds
// the smallest file position among those that reach each end, so an export
// with many gaps and tombstones costs a logarithm each, not a scan each.
class CoverIndex {
 public:
  explicit CoverIndex(const std::vector<const Sequences::Tombstone*>& usable) : usable_(usable) {
    for (const Sequences::Tombstone* u : usable_) ends_.push_back(u->view.to_sequence);
    std::sort(ends_.begin(), ends_.end());
    ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
    for (size_t i = 0; i < usable_.size(); ++i) by_from_.push_back(i);
    std::stable_sort(by_from_.begin(), by_from_.end(), [this](size_t a, size_t b) {
      return usable_[a]->view.from_sequence < usable_[b]->view.from_sequence;
    });
    size_ = 1;
    while (size_ < ends_.size()) size_ *= 2;
    tree_.assign(2 * size_, kNone);
  }

  // `from` must not decrease from one call to the next.
  const Sequences::Tombstone* First(uint64_t from, uint64_t to) {
    for (; joined_ < by_from_.size(); ++joined_) {
      const size_t pos = by_from_[joined_];
      if (usable_[pos]->view.from_sequence > from) break;
      size_t k = size_ + Rank(usable_[pos]->view.to_sequence);
      for (tree_[k] = std::min(tree_[k], pos); k > 1; k /= 2) {
        tree_[k / 2] = std::min(tree_[k], tree_[k ^ 1]);
      }
    }
    // The smallest position over the ends at or above `to`.
    size_t best = kNone;
    size_t lo = size_ + Rank(to), hi = size_ + ends_.size();
    for (; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) best = std::min(best, tree_[lo++]);
      if (hi & 1) best = std::min(best, tree_[--hi]);
    }
    return best == kNone ? nullptr : usable_[best];
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t Rank(uint64_t end) const {
    return static_cast<size_t>(std::lower_bound(ends_.begin(), ends_.end(), end) - ends_.begin());
  }

  const std::vector<const Sequences::Tombstone*>& usable_;
  std::vector<uint64_t> ends_;   // distinct end sequences, ascending
  std::vector<size_t> by_from_;  // positions in `usable_` by start sequence
  size_t joined_ = 0;
  size_t size_ = 1;
  std::vector<size_t> tree_;
};

// Sequence gaps against tombstones; runs only over a verified chain, whose
// sequences strictly increase.
void CheckGaps(const Sequences& s, VerifyResult& r) {
  if (s.all.empty()) return;
  if (s.all.front() == 0) {
    r.AddError("the export's first entry has sequence 0; sequences start at 1");
    return;
  }
  std::vector<const Sequences::Tombstone*> usable;
  for (const Sequences::Tombstone& ts : s.tombstones) {
    ++r.tombstones_checked;
    const TombstoneView& t = ts.view;
    const uint64_t seq = ts.sequence;
    if (t.from_sequence == 0 || t.to_sequence < t.from_sequence) {
      r.AddError(Sprintf("entry sequence %d: tombstone range %d..%d is not a range", seq,
                         t.from_sequence, t.to_sequence));
    } else if (t.to_sequence >= seq) {
      r.AddError(
          Sprintf("entry sequence %d: tombstone names %d..%d, which does not precede the "
                  "tombstone's own sequence; a tombstone cannot explain itself away",
                  seq, t.from_sequence, t.to_sequence));
    } else if (IsBlank(t.reason)) {
      r.AddError(Sprintf("entry sequence %d: tombstone names range %d..%d and states no reason",
                         seq, t.from_sequence, t.to_sequence));
    } else if (IsBlank(t.authorised_by)) {
      r.AddError(
          Sprintf("entry sequence %d: tombstone names range %d..%d and no authorising "
                  "operator or policy",
                  seq, t.from_sequence, t.to_sequence));
    } else if (t.removed_at.IsZero()) {
      r.AddError(Sprintf("entry sequence %d: tombstone names range %d..%d and no removal time", seq,
                         t.from_sequence, t.to_sequence));
    } else {
      usable.push_back(&ts);
    }
  }
  CoverIndex covers(usable);
  uint64_t highest = 0;
  for (uint64_t seq : s.all) {
    if (seq > highest && seq - highest > 1) {
      uint64_t from = highest + 1;
      uint64_t to = seq - 1;
      const Sequences::Tombstone* namer = covers.First(from, to);
      if (namer == nullptr) {
        r.AddError(
            Sprintf("sequence range %d..%d is missing from the export and no tombstone "
                    "names it; a range removed without a tombstone is a deleted record, "
                    "not retention",
                    from, to));
      } else {
        const TombstoneView& t = namer->view;
        r.gaps.push_back(GapView{.from_sequence = from,
                                 .to_sequence = to,
                                 .tombstone_sequence = namer->sequence,
                                 .reason = t.reason,
                                 .authorised_by = t.authorised_by,
                                 .policy_id = t.policy_id,
                                 .removed_at = t.removed_at});
      }
    }
    highest = std::max(highest, seq);
  }
  // Entries still present inside each range, counted from running totals
  // over the ascending sequences.
  std::vector<int64_t> kept_before(s.all.size() + 1, 0);
  for (size_t k = 0; k < s.all.size(); ++k) {
    kept_before[k + 1] = kept_before[k] + (s.tombstoned[k] ? 0 : 1);
  }
  for (const Sequences::Tombstone* u : usable) {
    const TombstoneView& t = u->view;
    const size_t lo = static_cast<size_t>(
        std::lower_bound(s.all.begin(), s.all.end(), t.from_sequence) - s.all.begin());
    const size_t hi = static_cast<size_t>(
        std::upper_bound(s.all.begin(), s.all.end(), t.to_sequence) - s.all.begin());
    const int64_t count = kept_before[hi] - kept_before[lo];
    if (count > 0) {
      r.warnings.push_back(Sprintf(
          "tombstone at sequence %d names range %d..%d and the export still contains %d "
          "entry(ies) in it; the log was linked before the removal, so the removal is recorded "
          "but nothing is missing from this export",
          u->sequence, t.from_sequence, t.to_sequence, count));
    }
  }
  if (!r.gaps.empty()) {
    r.gapped = true;
    r.warnings.push_back(
        Sprintf("%d sequence range(s) were removed under retention and are named by tombstones: %s",
                r.gaps.size(), Ranges(r.gaps)));
  }
}

// The witnesses counted as independent so far in one verification.
class WitnessIdentities {
 public:
  bool Add(const std::string& id, const std::string& key_hex) {
    if (by_key_.contains(key_hex) || by_id_.contains(id)) return false;
    by_key_[key_hex] = id;
    by_id_[id] = key_hex;
    return true;
  }

 private:
  std::map<std::string, std::string> by_key_;
  std::map<std::string, std::string> by_id_;
};

struct EvidenceFlags {
  bool real_timestamp_seen = false;
  int64_t earlier_prefix_countersignatures = 0;
  // Where the warnings that name a limit of the independent evidence stand
  // in the result's warnings, in order: they become errors when independent
  // verification is required.
  std::vector<size_t> independence_limits;
};

// Appends a warning that names a limit of the independent evidence.
void WarnIndependenceLimit(VerifyResult& r, EvidenceFlags& flags, std::string line) {
  flags.independence_limits.push_back(r.warnings.size());
  r.warnings.push_back(std::move(line));
}

// A witness id as the messages repeat it, unquoted: one longer than a few
// hundred bytes is cut, since it comes from the export.
std::string ShownWitnessID(std::string_view id) {
  if (id.size() <= base::text::kEchoedValueBytes) return std::string(id);
  return std::string(id.substr(0, base::text::kEchoedValueBytes)) + "... (" +
         std::to_string(id.size()) + " bytes)";
}

struct AnchorContext {
  const hash::MerkleLevels* tree;
  std::string_view log_key;
  const std::string* expected_log_id;
  const hash::TreeHead* final_head;
  const VerifyOptions* opts;
  WitnessIdentities* identities;
  EvidenceFlags* flags;
};

void CheckAnchor(size_t i, const AnchorView& a, const AnchorContext& c, VerifyResult& r) {
  auto fail = [&](std::string line) {
    r.anchors_ok = false;
    r.AddError(std::move(line));
  };
  const hash::TreeHead& h = a.head;
  // An anchor that declares another algorithm would be judged by a rule it
  // does not claim to follow; none is declared by anchors that predate the
  // field.
  if (!a.algorithm.empty() && a.algorithm != kAnchorAlgorithm) {
    return fail(
        Sprintf("anchor %d: algorithm %s is not one this verifier implements; only %q "
                "heads are verified",
                i, base::text::QuoteEchoed(a.algorithm), kAnchorAlgorithm));
  }
  if (base::Result<void> s = VerifyTreeHead(c.log_key, h); !s) {
    return fail(Sprintf("anchor %d: %v", i, s.error()));
  }
  if (base::Result<void> l = CheckLogID(h, *c.expected_log_id); !l) {
    return fail(Sprintf("anchor %d: %v", i, l.error()));
  }
  if (h.tree_size == 0) {
    return fail(
        Sprintf("anchor %d: tree_size 0 commits to no entries and is never evidence; its "
                "witnesses are not counted",
                i));
  }
  if (h.tree_size > c.tree->size()) {
    return fail(
        Sprintf("anchor %d: covers %d entries, log has %d", i, h.tree_size, c.tree->size()));
  }
  // Every prefix root comes from the one tree built over the export's
  // leaves, so many anchors cost a few hashes each rather than a tree each.
  std::string root = c.tree->PrefixRoot(h.tree_size);
  if (root != h.root_hash) {
    return fail(Sprintf("anchor %d: root %s is not the root of the first %d entries (%s)", i,
                        h.root_hash, h.tree_size, root));
  }
  ++r.anchors_verified;
  const hash::TreeHead& fh = *c.final_head;
  const bool covers_final = h.log_id == fh.log_id && h.index == fh.index &&
                            h.tree_size == fh.tree_size && h.root_hash == fh.root_hash;
  const std::string payload = HeadPayload(h);

  if (a.timestamp) {
    const TimestampView& ts = *a.timestamp;
    ++r.timestamps_checked;
    if (ts.digest != hash::SHA256Hex(payload)) {
      return fail(Sprintf("anchor %d: timestamp digest %s does not cover this head", i, ts.digest));
    }
    if (!ts.noop) {
      c.flags->real_timestamp_seen = true;
      if (c.opts->tsa_roots != nullptr) {
        if (base::Result<void> v = VerifyTimestampWithTrust(c.opts->tsa_roots, base::Time(), ts);
            v) {
          ++r.timestamps_independent;
        } else {
          WarnIndependenceLimit(
              r, *c.flags, Sprintf("anchor %d: timestamp is not independent: %v", i, v.error()));
        }
      } else if (ts.token.empty()) {
        WarnIndependenceLimit(r, *c.flags,
                              Sprintf("anchor %d: timestamp is not a noop but carries no RFC 3161 "
                                      "token, so it was not counted as independent",
                                      i));
      }
    }
  }

  for (size_t j = 0; j < a.witnesses.size(); ++j) {
    const WitnessView& w = a.witnesses[j];
    if (w.witness_id.empty() || w.signature.empty()) {
      // Nothing can be verified or counted of it, but it is not passed over
      // in silence: an auditor who trusts witnesses expects each entry to
      // be a countersignature.
      std::string missing;
      if (w.witness_id.empty()) missing = "no witness_id";
      if (w.signature.empty()) missing += missing.empty() ? "no signature" : " and no signature";
      std::string line = Sprintf(
          "anchor %d witness %d (%s): the entry has %s, so it is neither verified nor counted", i,
          j, ShownWitnessID(w.witness_id), missing);
      if (c.opts->trusted_witness_keys.empty()) {
        r.warnings.push_back(std::move(line));
      } else {
        fail(std::move(line));
      }
      continue;
    }
    if (w.public_key.size() != 32) {
      fail(Sprintf("anchor %d witness %d (%s): no verifiable public key in the export", i, j,
                   ShownWitnessID(w.witness_id)));
      continue;
    }
    if (payload.empty() ||
        !base::crypto::Ed25519Verify(w.public_key.view(), payload, w.signature.view())) {
      fail(Sprintf("anchor %d witness %d (%s): countersignature does not verify", i, j,
                   ShownWitnessID(w.witness_id)));
      continue;
    }
    ++r.witnesses_verified;
    if (!covers_final) {
      ++c.flags->earlier_prefix_countersignatures;
      continue;
    }
    auto trusted = c.opts->trusted_witness_keys.find(w.witness_id);
    if (trusted == c.opts->trusted_witness_keys.end() || trusted->second.empty()) continue;
    if (trusted->second != w.public_key.str()) continue;
    if (trusted->second == c.log_key) continue;
    if (c.identities->Add(w.witness_id, base::encoding::HexEncode(w.public_key.view()))) {
      ++r.independent_witnesses;
    }
  }
}

// The warnings that say plainly how far the evidence reaches beyond the
// system itself.
void AddHonestyWarnings(const VerifyOptions& opts, EvidenceFlags& flags, VerifyResult& r) {
  if (r.key_source == "embedded") {
    r.warnings.push_back(
        "no public key was supplied; the export was verified against the key embedded in it, "
        "which proves internal consistency only");
  }
  if (r.timestamps_checked > 0 && r.timestamps_independent == 0) {
    if (opts.tsa_roots == nullptr && flags.real_timestamp_seen) {
      WarnIndependenceLimit(
          r, flags, "no TSA trust roots were supplied; timestamps were not counted as independent");
    } else if (flags.real_timestamp_seen) {
      // A plain warning: it stays one under independent verification.
      r.warnings.push_back("no timestamp token verified against the supplied TSA roots");
    } else {
      WarnIndependenceLimit(
          r, flags,
          "every external timestamp is a noop placeholder: no third party attested to these "
          "heads");
    }
  }
  if (flags.earlier_prefix_countersignatures > 0) {
    WarnIndependenceLimit(
        r, flags,
        Sprintf("%d witness countersignature(s) cover an earlier prefix of the log rather than the "
                "final published head; they verify, but only a countersignature over the final "
                "head is independent evidence for this export",
                flags.earlier_prefix_countersignatures));
  }
  if (r.independent_witnesses == 0) {
    if (r.witnesses_verified > 0) {
      WarnIndependenceLimit(r, flags,
                            Sprintf("%d witness countersignature(s) verify but none matches a "
                                    "trusted independent witness key supplied out of band",
                                    r.witnesses_verified));
    } else {
      WarnIndependenceLimit(
          r, flags,
          "zero independent witnesses: TEVU alone holds the only signature over this history");
    }
  }
}

// Moves every warning that names a limit of the independent evidence, in
// order, to the errors; the other warnings stay in order.
void MoveIndependenceLimitsToErrors(const EvidenceFlags& flags, VerifyResult& r) {
  std::vector<std::string> kept;
  size_t next = 0;
  for (size_t i = 0; i < r.warnings.size(); ++i) {
    if (next < flags.independence_limits.size() && flags.independence_limits[next] == i) {
      ++next;
      r.AddError(std::move(r.warnings[i]));
    } else {
      kept.push_back(std::move(r.warnings[i]));
    }
  }
  r.warnings = std::move(kept);
}

}  // namespace

namespace {

// Verification as the export is read: each entry is checked and reduced to
// what the later checks need (its leaf, its sequence, its tombstone) as it
// arrives, so memory grows with a few dozen bytes per entry rather than
// with the file. Finish() produces the same result as checking the whole
// file at once.
class Checker final : public internal::DigestingVisitor {
 public:
  Checker(std::string_view pub_key, const VerifyOptions& opts) : pub_key_(pub_key), opts_(opts) {}

  void OnHeader(HeaderView header) override {
    hd_ = std::move(header);
    // Room for the entries the header declares, up to a bound that a false
    // count cannot push memory past. The leaves and sequences are written
    // one after another on the reading thread, whose every first touch of a
    // page is a fault the other threads wait behind: large pages make those
    // few.
    const uint64_t room = std::min<uint64_t>(hd_.entry_count, kReserveEntries);
    tree_.ReserveOnLargePages(room);
    sequences_.Reserve(room);
  }

  // An entry that comes without digests is digested here, alone.
  void OnEntry(EntryView e) override {
    internal::EntryDigests d;
    DigestEntry(e, nullptr, d);
    Entry(e, d);
  }
  void OnAnchor(AnchorView anchor) override { anchors_.push_back(std::move(anchor)); }

  void Digest(std::span<const EntryView> run,
              std::span<internal::EntryDigests> out) const override {
    for (size_t i = 0; i < run.size(); ++i)
      DigestEntry(run[i], i == 0 ? nullptr : &run[i - 1], out[i]);
  }
  void OnDigestedEntry(EntryView& e, internal::EntryDigests& d) override { Entry(e, d); }

  // Checks `entries` in order: they are digested on all cores a batch at a
  // time, by one set of threads for the whole run, and the chain, the
  // sequence checks and the tree take each batch one entry after another
  // while the next batch is digested.
  void Entries(std::span<const EntryView> entries) {
    std::vector<internal::EntryDigests> digests[2];
    for (auto& slot : digests) slot.resize(std::min(kEntryBatch, entries.size()));
    size_t taken = 0;
    base::sys::WorkerPool pool;
    (void)pool.InBatches(
        entries.size(), kEntryBatch,
        [&](size_t slot, size_t i, size_t at) {
          DigestEntry(entries[at], at == 0 ? nullptr : &entries[at - 1], digests[slot][i]);
        },
        [&](size_t slot, size_t count) {
          for (size_t i = 0; i < count; ++i) Entry(entries[taken + i], digests[slot][i]);
          taken += count;
          return true;
        });
  }

  VerifyResult Finish();
  // Whether every entry checked had its leaf recomputed; then, after
  // Finish, the tree over those leaves may be taken.
  bool EveryLeaf() const { return every_leaf_; }
  hash::MerkleLevels TakeTree() { return std::move(tree_); }

 private:
  // The steps of Finish(), in order.
  VerifyResult Start() const;
  void CheckHeader(const std::string& expected_log_id, VerifyResult& r) const;
  // The key every signature is checked under, empty when none resolves;
  // sets `key_error` when resolution failed.
  std::string ResolveKey(VerifyResult& r, bool& key_error) const;
  void CheckChainRootAndSignature(std::string_view key, bool key_error, VerifyResult& r) const;
  void CheckRequiredEvidence(const EvidenceFlags& flags, VerifyResult& r) const;

  static constexpr size_t kEntryBatch = 4096;
  static constexpr uint64_t kReserveEntries = 1 << 20;

  // The digests of `e` whose entry before it in the file is `prev` (none
  // known: null). Each link is computed from the stored link of the entry
  // before; Entry keeps it wherever the chain it carries is that stored
  // link, which holds up to the first break, and recomputes from its own
  // chain after one.
  static void DigestEntry(const EntryView& e, const EntryView* prev, internal::EntryDigests& d) {
    d.preimage_made = internal::PreimageTo(e, d.preimage);
    d.has_link = false;
    if (!d.preimage_made) {
      d.leaf.clear();
      d.link.clear();
      return;
    }
    hash::SHA256HexTo({d.preimage}, d.leaf);
    d.leaf_digest = hash::LeafDigest(d.leaf);
    if (prev != nullptr) {
      hash::ChainTo(prev->chain_hash, d.preimage, d.link);
      d.has_link = true;
    }
  }

  void Entry(const EntryView& e, internal::EntryDigests& d) {
    const bool linked = d.has_link && count_ > 0 && link_ == prev_chain_;
    prev_chain_ = e.chain_hash;
    const size_t i = count_++;
    if (i == 0) first_sequence_ = e.sequence;
    if (!tenant_mismatch_ && e.tenant_id != hd_.tenant_id) {
      tenant_mismatch_ = Sprintf(
          "header names tenant %q and entry %d (sequence %d) belongs to tenant %q; "
          "the header is not covered by the head signature, so the disagreement "
          "is treated as a relabelled export",
          hd_.tenant_id, i, e.sequence, e.tenant_id);
    }
    if (e.tenant_id.empty()) Problem(Sprintf("entry %d: missing tenant_id", i));
    if (i > 0 && e.sequence <= last_sequence_) {
      Problem(Sprintf("entry %d: sequence %d does not follow %d", i, e.sequence, last_sequence_));
    }
    last_sequence_ = e.sequence;
    sequences_.Add(e);
    if (!d.preimage_made) {
      Problem(Sprintf("entry %d: %v", i, d.preimage_made.error()));
      every_leaf_ = false;
      tree_.Append("");
      return;
    }
    if (linked) {
      link_.swap(d.link);
    } else {
      hash::ChainTo(link_, d.preimage, link_);
    }
    if (e.chain_hash.empty()) {
      Problem(Sprintf("entry %d (sequence %d): missing chain_hash", i, e.sequence));
    } else if (e.chain_hash != link_) {
      Problem(Sprintf("entry %d (sequence %d): chain hash is %s, recomputed %s", i, e.sequence,
                      e.chain_hash, link_));
    }
    if (e.leaf.empty()) {
      Problem(Sprintf("entry %d (sequence %d): missing leaf", i, e.sequence));
    } else if (e.leaf != d.leaf) {
      Problem(Sprintf("entry %d (sequence %d): leaf is %s, recomputed %s", i, e.sequence, e.leaf,
                      d.leaf));
    }
    tree_.AppendLeafDigest(d.leaf_digest);
  }

  // The result keeps at most 25 error lines and a truncation line, so the
  // problems past the 26th can never show.
  void Problem(std::string line) {
    if (problems_.size() <= 25) problems_.push_back(std::move(line));
  }

  std::string_view pub_key_;
  const VerifyOptions& opts_;
  HeaderView hd_;
  size_t count_ = 0;
  uint64_t first_sequence_ = 0;
  uint64_t last_sequence_ = 0;
  std::optional<std::string> tenant_mismatch_;
  std::vector<std::string> problems_;
  std::string link_;
  std::string prev_chain_;  // the stored link of the last entry checked
  hash::MerkleLevels tree_;
  bool every_leaf_ = true;
  Sequences sequences_;
  std::vector<AnchorView> anchors_;
};

VerifyResult Checker::Finish() {
  tree_.Seal();
  VerifyResult r = Start();
  const std::string expected_log_id = hash::DeriveLogID(hd_.tenant_id);
  CheckHeader(expected_log_id, r);
  bool key_error = false;
  const std::string key = ResolveKey(r, key_error);
  r.public_key_hex = base::encoding::HexEncode(key);
  CheckChainRootAndSignature(key, key_error, r);
  if (r.chain_ok) CheckGaps(sequences_, r);

  r.anchors_ok = true;
  WitnessIdentities identities;
  EvidenceFlags flags;
  AnchorContext ctx{&tree_, key, &expected_log_id, &hd_.head, &opts_, &identities, &flags};
  for (size_t i = 0; i < anchors_.size(); ++i) CheckAnchor(i, anchors_[i], ctx, r);

  AddHonestyWarnings(opts_, flags, r);
  CheckRequiredEvidence(flags, r);
  r.ok = r.errors.empty();
  return r;
}

VerifyResult Checker::Start() const {
  VerifyResult r;
  r.ok = true;
  r.schema = hd_.schema;
  r.log_id = hd_.log_id;
  r.tenant_id = hd_.tenant_id;
  r.exported_at = hd_.exported_at;
  r.declared_entry_count = hd_.entry_count;
  r.head_index = hd_.head.index;
  r.head_tree_size = hd_.head.tree_size;
  r.head_root = hd_.head.root_hash;
  r.head_signed_at = hd_.head.signed_at;
  r.entry_count = static_cast<int64_t>(count_);
  r.anchor_count = static_cast<int64_t>(anchors_.size());
  return r;
}

void Checker::CheckHeader(const std::string& expected_log_id, VerifyResult& r) const {
  if (hd_.schema != kExportSchema) {
    r.AddError(Sprintf("unsupported export schema %q, want %q", hd_.schema, kExportSchema));
  }
  if (hd_.entry_count != count_) {
    r.AddError(Sprintf("header declares %d entries, file contains %d", hd_.entry_count, count_));
  }
  if (count_ > 0) {
    r.first_sequence = first_sequence_;
    r.last_sequence = last_sequence_;
  }
  if (tenant_mismatch_) r.AddError(*tenant_mismatch_);
  // The header's log id is what a reader is shown: it must be the one the
  // head signs, as the tenant must be the one the entries carry.
  if (hd_.log_id != hd_.head.log_id) {
    r.AddError(
        Sprintf("header names log id %s and the signed head names %s; the header is not covered "
                "by the head signature, so the disagreement is treated as a relabelled export",
                base::text::QuoteEchoed(hd_.log_id), base::text::QuoteEchoed(hd_.head.log_id)));
  }
  if (base::Result<void> l = CheckLogID(hd_.head, expected_log_id); !l) {
    r.AddError(Sprintf("published head: %v", l.error()));
  }
}

std::string Checker::ResolveKey(VerifyResult& r, bool& key_error) const {
  if (hd_.public_key.empty()) {
    if (pub_key_.empty()) {
      key_error = true;
      r.AddError(ErrNoPublicKey().Message());
      return std::string();
    }
    r.key_source = "supplied";
    return std::string(pub_key_);
  }
  base::Result<std::string> embedded = ParsePublicKey(hd_.public_key);
  if (!embedded) {
    key_error = true;
    r.AddError(Errorf("%w: embedded public key: %v", ErrMalformed(), embedded.error()).Message());
    return std::string();
  }
  if (pub_key_.empty()) {
    r.key_source = "embedded";
    return *std::move(embedded);
  }
  r.key_source = "supplied";
  std::string key(pub_key_);
  if (*embedded != key) {
    key_error = true;
    r.AddError(Errorf("%w: export was signed by %s, verifier was given %s", ErrKeyMismatch(),
                      base::encoding::HexEncode(*embedded), base::encoding::HexEncode(key))
                   .Message());
  }
  return key;
}

void Checker::CheckChainRootAndSignature(std::string_view key, bool key_error,
                                         VerifyResult& r) const {
  std::string chain_error, root_error, signature_error;
  std::span<const std::string> entry_errors;
  if (count_ == 0) {
    chain_error = ErrEmptyLog().Message();
  } else {
    if (!problems_.empty()) {
      chain_error = Errorf("%w: %s", ErrChain(), problems_.front()).Message();
      entry_errors = std::span<const std::string>(problems_).subspan(1);
    }
    r.recomputed_root = tree_.Root();
    const hash::TreeHead& head = hd_.head;
    if (head.tree_size != count_) {
      root_error = Errorf("%w: head tree_size is %d, export has %d entries", ErrRoot(),
                          head.tree_size, count_)
                       .Message();
    } else if (head.root_hash != r.recomputed_root) {
      root_error =
          Errorf("%w: head root is %s, recomputed %s", ErrRoot(), head.root_hash, r.recomputed_root)
              .Message();
    } else if (head.index != last_sequence_) {
      root_error = Errorf("%w: head index is %d, last entry sequence is %d", ErrRoot(), head.index,
                          last_sequence_)
                       .Message();
    }
    if (!key.empty()) {
      if (base::Result<void> s = VerifyTreeHead(key, head); !s) {
        signature_error = s.error().Message();
      }
    }
  }
  r.chain_ok = chain_error.empty();
  r.root_ok = root_error.empty();
  r.signature_ok = !key_error && signature_error.empty();
  if (!chain_error.empty()) r.AddError(chain_error);
  for (const std::string& e : entry_errors) r.AddError(e);
  if (!root_error.empty()) r.AddError(root_error);
  if (!signature_error.empty()) r.AddError(signature_error);
}

void Checker::CheckRequiredEvidence(const EvidenceFlags& flags, VerifyResult& r) const {
  if (anchors_.empty()) {
    if (hd_.pre_anchor) {
      r.warnings.push_back(
          "pre_anchor: the export declares it was written before the first anchor interval; the "
          "head is signed but never externally timestamped or witnessed");
    } else {
      r.AddError(
          "the export contains no anchors, timestamps or witnesses; tevu.export/v1 supports "
          "them, so an anchorless file is incomplete unless it declares pre_anchor=true");
    }
  }
  if (opts_.require_independent && r.independent_witnesses == 0 && r.timestamps_independent == 0) {
    MoveIndependenceLimitsToErrors(flags, r);
    r.AddError(
        "independent verification was requested and this export has zero independent witnesses "
        "and zero independent timestamps; an unkeyed head commitment is not an external witness");
  }
}

}  // namespace

VerifyResult VerifyParsed(const ExportFile& f, std::string_view pub_key, const VerifyOptions& opts,
                          std::optional<hash::MerkleLevels>* tree) {
  Checker c(pub_key, opts);
  c.OnHeader(f.header);
  c.Entries(f.entries);
  for (const AnchorView& a : f.anchors) c.OnAnchor(a);
  VerifyResult r = c.Finish();
  if (tree != nullptr) {
    tree->reset();
    if (c.EveryLeaf()) *tree = c.TakeTree();
  }
  return r;
}

VerifyResult VerifyExportReaderWithOptions(std::istream& in, std::string_view pub_key,
                                           const VerifyOptions& opts) {
  Checker c(pub_key, opts);
  if (base::Result<void> read = internal::VisitExportReaderDigesting(in, c); !read) {
    VerifyResult r;
    r.errors.push_back(read.error().Message());
    return r;
  }
  return c.Finish();
}

VerifyResult VerifyExportWithOptions(std::string_view path, std::string_view pub_key,
                                     const VerifyOptions& opts,
                                     std::optional<base::Error>* open_error,
                                     fsutil::FileSystem& fs) {
  Checker c(pub_key, opts);
  if (base::Result<void> read = internal::VisitExportDigesting(path, c, fs); !read) {
    VerifyResult r;
    r.path = std::string(path);
    if (base::Is(read.error(), ErrMalformed())) {
      r.errors.push_back(read.error().Message());
      return r;
    }
    // The open failure: the system's own text alone in the result.
    std::span<const base::Error> cause = read.error().Unwrapped();
    r.errors.push_back(cause.empty() ? read.error().Message() : cause.front().Message());
    if (open_error != nullptr) *open_error = read.error();
    return r;
  }
  VerifyResult r = c.Finish();
  r.path = std::string(path);
  return r;
}

}  // namespace tevu::verifier
