#include "internal/evidencepack/bind.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/internal_places.h"
#include "internal/types/tier.h"

namespace tevu::evidencepack {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

const base::Error& ErrBind() {
  static const base::Error err =
      base::Error::New("evidencepack: records sidecar does not bind to the export");
  return err;
}

namespace {

template <typename... A>
base::Error Fail(std::string_view format, const A&... args) {
  return Errorf("%w: %s", ErrBind(), Sprintf(format, args...));
}

// The first published field of `e` that differs from its record and
// receipt, as "key: export X sidecar Y"; empty when all agree.
std::string ProjectionMismatch(const verifier::EntryView& e, const journal::AuditRecord& rec,
                               const journal::Receipt& rc) {
  const journal::Intent& in = rec.intent;
  if (e.tenant_id != in.tenant_id) {
    return Sprintf("tenant_id: export %q sidecar %q", e.tenant_id, in.tenant_id);
  }
  if (e.sequence != in.sequence) {
    return Sprintf("sequence: export %d sidecar %d", e.sequence, in.sequence);
  }
  if (e.intent_id != in.intent_id) {
    return Sprintf("intent_id: export %q sidecar %q", e.intent_id, in.intent_id);
  }
  if (e.actor_id != in.actor_id) {
    return Sprintf("actor_id: export %q sidecar %q", e.actor_id, in.actor_id);
  }
  if (e.capability != in.capability) {
    return Sprintf("capability: export %q sidecar %q", e.capability, in.capability);
  }
  if (e.tier != static_cast<int64_t>(in.tier)) {
    return Sprintf("tier: export %s sidecar %s", types::String(types::RiskTier{e.tier}),
                   types::String(in.tier));
  }
  if (e.allowed != rec.decision.allowed) {
    return Sprintf("allowed: export %v sidecar %v", e.allowed, rec.decision.allowed);
  }
  if (!(e.amount_usd == in.amount_usd)) {  // a NaN on either side never matches
    return Sprintf("amount_usd: export %v sidecar %v", e.amount_usd, in.amount_usd);
  }
  if (e.record_hash != rec.record_hash) {
    return Sprintf("record_hash: export %q sidecar %q", e.record_hash, rec.record_hash);
  }
  if (e.grant_id != rc.grant_id) {
    return Sprintf("grant_id: export %q sidecar receipt %q", e.grant_id, rc.grant_id);
  }
  return "";
}

// The sidecar's records by the place of their hash, each with the receipt
// bound to it.
struct Bound {
  const journal::AuditRecord* record = nullptr;
  const journal::Receipt* receipt = nullptr;
};
struct ByHash {
  const internal::RecordPlaces& places;
  std::vector<Bound> bound;
};

// The two headers and the sidecar's count of record lines.
Result<void> BindHeaders(const verifier::ExportFile& exp, const Header& sh, size_t record_lines) {
  const verifier::HeaderView& eh = exp.header;
  if (eh.schema != verifier::kExportSchema) {
    return Fail("export schema %q, want %q", eh.schema, verifier::kExportSchema);
  }
  if (sh.binds != kBindsSchema || sh.schema != kRecordsSchema) {
    return Fail("sidecar schema %q binds %q", sh.schema, sh.binds);
  }
  if (sh.log_id != eh.log_id) {
    return Fail("log_id %q does not match export %q", sh.log_id, eh.log_id);
  }
  if (sh.tenant_id != eh.tenant_id) {
    return Fail("tenant_id %q does not match export %q", sh.tenant_id, eh.tenant_id);
  }
  if (sh.entry_count != eh.entry_count || sh.entry_count != exp.entries.size()) {
    return Fail("sidecar entry_count %d, export header %d, entries %d", sh.entry_count,
                eh.entry_count, exp.entries.size());
  }
  if (record_lines != sh.entry_count) {
    return Fail("sidecar has %d record lines, header declares %d", record_lines, sh.entry_count);
  }
  return base::Ok();
}

// Each export entry against the record of its hash, in export order; then
// every record must have been published, the first unpublished one named in
// bytewise order of its hash. The entries are looked up and compared on all
// cores; the first failing one in export order is the one reported.
Result<void> BindEntries(const verifier::ExportFile& exp, const ByHash& records,
                         base::sys::WorkerPool& pool) {
  const journal::Receipt no_receipt;
  const size_t n = exp.entries.size();
  std::vector<size_t> place(n);
  std::vector<std::string> diff(n);
  pool.ParallelFor(n, [&](size_t i) {
    const verifier::EntryView& e = exp.entries[i];
    place[i] = records.places.Find(e.record_hash);
    if (place[i] == internal::kNoPlace) return;
    const Bound& b = records.bound[place[i]];
    diff[i] = ProjectionMismatch(e, *b.record, b.receipt == nullptr ? no_receipt : *b.receipt);
  });
  std::vector<bool> matched(records.places.size());
  for (size_t i = 0; i < n; ++i) {
    const verifier::EntryView& e = exp.entries[i];
    if (place[i] == internal::kNoPlace) {
      return Fail("export sequence %d record_hash %s has no sidecar record", e.sequence,
                  e.record_hash);
    }
    if (!diff[i].empty()) return Fail("sequence %d: %v", e.sequence, diff[i]);
    matched[place[i]] = true;
  }
  std::optional<std::string_view> unmatched;
  for (size_t p = 0; p < matched.size(); ++p) {
    const std::string_view hash = records.places.Hash(p);
    if (!matched[p] && (!unmatched || hash < *unmatched)) unmatched = hash;
  }
  if (unmatched) return Fail("sidecar record_hash %s has no matching v1 entry", *unmatched);
  return base::Ok();
}

// The receipt-chain breaks that retention sealed into the sidecar's
// tombstones: per tenant and receipt id, the hash of the removed run before
// it, which that receipt's link extends in place of the receipt before it.
using CutHeads = std::map<std::pair<std::string_view, std::string_view>, std::string_view>;
CutHeads SealedCuts(const File& recs) {
  CutHeads cuts;
  for (const RecordLine& line : recs.records) {
    const journal::Intent& in = line.record.intent;
    if (!in.tombstone) continue;
    for (const journal::ReceiptCut& c : in.tombstone->receipt_cuts) {
      if (!c.after_receipt_id.empty())
        cuts[{in.tenant_id.view(), c.after_receipt_id}] = c.removed_head_hash;
    }
  }
  return cuts;
}

// The link `r` extends when it follows `previous` in the chain.
std::string_view LinkOf(const journal::Receipt& r, std::string_view previous,
                        const CutHeads& cuts) {
  if (auto c = cuts.find({r.tenant_id.view(), r.receipt_id.view()}); c != cuts.end()) {
    return c->second;
  }
  return previous;
}

// Re-derives the hash of each receipt a line carries, its left-out ones and
// then its own, each from its bytes and the one before it, the first from
// the link the line names.
Result<void> LinkRun(const ReceiptLine& line, const CutHeads& cuts) {
  std::string_view p = *line.previous_receipt_hash;
  for (const journal::Receipt& r : line.left_out_receipts) {
    if (r.tenant_id != line.receipt.tenant_id) {
      return Errorf("left-out receipt %s is of tenant %s, not %s", r.receipt_id, r.tenant_id,
                    line.receipt.tenant_id);
    }
    if (Result<void> l = journal::VerifyReceiptLink(r, LinkOf(r, p, cuts)); !l) return l;
    p = r.receipt_hash.view();
  }
  return journal::VerifyReceiptLink(line.receipt, LinkOf(line.receipt, p, cuts));
}

// Whether `line` continues the chain where the receipt line before it (of
// its tenant, in `heads`) ended, or starts it afresh where a sealed cut says
// so: a receipt moved, left out or edited without every later one rewritten
// breaks it. Moves the tenant's head on.
Result<void> FollowsChain(const ReceiptLine& line, const CutHeads& cuts,
                          std::unordered_map<std::string_view, std::string_view>& heads) {
  std::string_view& head = heads[line.receipt.tenant_id.view()];
  const journal::Receipt& first =
      line.left_out_receipts.empty() ? line.receipt : line.left_out_receipts.front();
  const std::string_view want = LinkOf(first, head, cuts);
  if (*line.previous_receipt_hash != want) {
    return Fail(
        "receipt line sequence %d does not follow the receipt line before it: it extends %q, "
        "where the sidecar's chain stands at %q",
        line.sequence, *line.previous_receipt_hash, want);
  }
  head = line.receipt.receipt_hash.view();
  return base::Ok();
}

// Whether `line` carries what its record binds to, its last outcome, and
// leaves out only what no line could carry in its place: a receipt moved
// from one line into another's left-out ones keeps the chain whole, so the
// chain alone cannot tell which outcome a record's line should carry. A
// line carries an outcome, never an execution-control receipt; a left-out
// outcome of a record the sidecar holds stands before the receipt that
// record's line carries. `first_left_out` is where the line's left-out
// receipts start among the file's receipts, and `carried_at` says where
// each record's line carries its receipt (kNoPlace: no line does).
Result<void> CarriesLastOutcomes(const ReceiptLine& line, size_t first_left_out,
                                 const internal::RecordPlaces& places,
                                 const std::vector<size_t>& carried_at) {
  if (journal::IsExecutionControl(line.receipt)) {
    return Fail(
        "receipt line sequence %d carries the execution-control receipt %s, which a record's "
        "line never carries: a record binds to its last outcome receipt",
        line.sequence, line.receipt.receipt_id);
  }
  for (size_t k = 0; k < line.left_out_receipts.size(); ++k) {
    const journal::Receipt& r = line.left_out_receipts[k];
    if (journal::IsExecutionControl(r) || r.record_hash.empty()) continue;
    const size_t place = places.Find(r.record_hash.view());
    if (place == internal::kNoPlace) continue;  // a receipt of a record the sidecar leaves out
    if (carried_at[place] == internal::kNoPlace || carried_at[place] < first_left_out + k) {
      return Fail(
          "receipt line sequence %d leaves out the outcome receipt %s of record %s, whose own "
          "line carries no later one: a record binds to its last outcome receipt, which its own "
          "line carries",
          line.sequence, r.receipt_id, r.record_hash);
    }
  }
  return base::Ok();
}

}  // namespace

Result<void> Bind(const verifier::ExportFile* exp, const File* recs) {
  if (exp == nullptr || recs == nullptr) {
    return Fail("export and records sidecar are both required");
  }
  if (Result<void> h = BindHeaders(*exp, recs->header, recs->records.size()); !h) return h;
  // Every seal and every receipt link is re-derived up front, on all cores;
  // the checks below still report the first failing line in file order.
  std::vector<Result<void>> sealed(recs->records.size());
  base::sys::ParallelFor(recs->records.size(), [&](size_t i) {
    sealed[i] = journal::VerifySealed(recs->records[i].record);
  });
  const CutHeads cuts = SealedCuts(*recs);
  std::vector<Result<void>> linked(recs->receipts.size());
  base::sys::ParallelFor(recs->receipts.size(), [&](size_t i) {
    const ReceiptLine& line = recs->receipts[i];
    if (line.previous_receipt_hash) linked[i] = LinkRun(line, cuts);
  });
  base::sys::WorkerPool pool;
  const internal::RecordPlaces places(
      recs->records.size(),
      [&](size_t i) { return std::string_view(recs->records[i].record_hash); }, pool);
  ByHash records{places, std::vector<Bound>(places.size())};
  for (size_t i = 0; i < recs->records.size(); ++i) {
    const RecordLine& line = recs->records[i];
    const journal::AuditRecord& rec = line.record;
    if (line.record_hash.empty() || rec.record_hash.empty()) {
      return Fail("sidecar record sequence %d has no record_hash", line.sequence);
    }
    if (line.record_hash != rec.record_hash) {
      return Fail("sidecar line hash %q disagrees with nested record %q", line.record_hash,
                  rec.record_hash);
    }
    if (line.sequence != rec.intent.sequence) {
      return Fail("sidecar sequence %d disagrees with nested intent sequence %d", line.sequence,
                  rec.intent.sequence);
    }
    if (places.FirstRepeat() == i) {
      return Fail("duplicate sidecar record_hash %s", line.record_hash);
    }
    if (!sealed[i]) return Fail("re-seal of sequence %d: %v", line.sequence, sealed[i].error());
    records.bound[i].record = &rec;
  }
  // The record of each receipt line, and where the first line of each
  // record carries its receipt among the receipts the file holds in chain
  // order (each line's left-out ones, then its own).
  std::vector<size_t> line_place(recs->receipts.size());
  pool.ParallelFor(recs->receipts.size(),
                   [&](size_t i) { line_place[i] = places.Find(recs->receipts[i].record_hash); });
  std::vector<size_t> carried_at(places.size(), internal::kNoPlace);
  for (size_t i = 0, at = 0; i < recs->receipts.size(); ++i, ++at) {
    at += recs->receipts[i].left_out_receipts.size();
    const size_t place = line_place[i];
    if (place != internal::kNoPlace && carried_at[place] == internal::kNoPlace) {
      carried_at[place] = at;
    }
  }
  // Per tenant, the receipt hash of the receipt line before, in file order.
  std::unordered_map<std::string_view, std::string_view> heads;
  for (size_t i = 0, at = 0; i < recs->receipts.size(); ++i, ++at) {
    const ReceiptLine& line = recs->receipts[i];
    const size_t first_left_out = at;
    at += line.left_out_receipts.size();
    if (line.record_hash.empty()) {
      return Fail("receipt line sequence %d has no record_hash", line.sequence);
    }
    const size_t place = line_place[i];
    if (place == internal::kNoPlace) {
      return Fail("receipt %s has no matching sidecar record", line.record_hash);
    }
    Bound& rec = records.bound[place];
    if (!line.receipt.record_hash.empty() && line.receipt.record_hash != line.record_hash) {
      return Fail("receipt nested record_hash %q disagrees with line %q", line.receipt.record_hash,
                  line.record_hash);
    }
    // A receipt's outcome is no part of the export: its own hash is what
    // says it was not edited.
    if (!line.previous_receipt_hash) {
      return Fail(
          "receipt line sequence %d names no previous_receipt_hash, so its receipt hash cannot "
          "be re-derived; write the sidecar again from the journal",
          line.sequence);
    }
    if (!linked[i]) return Fail("receipt of sequence %d: %v", line.sequence, linked[i].error());
    if (Result<void> f = FollowsChain(line, cuts, heads); !f) return f;
    if (Result<void> l = CarriesLastOutcomes(line, first_left_out, places, carried_at); !l) {
      return l;
    }
    // The sidecar carries one receipt a record: a second would let a reader
    // that keeps the first see another outcome than one that keeps the last.
    if (rec.receipt != nullptr) {
      return Fail("receipt line sequence %d is a second receipt of record %s", line.sequence,
                  line.record_hash);
    }
    rec.receipt = &line.receipt;
  }
  return BindEntries(*exp, records, pool);
}

Result<void> BindWritten(const verifier::ExportFile& exp, const Header& header,
                         const journal::Chain<journal::AuditRecord>& recs,
                         const journal::Chain<journal::Receipt>& receipts) {
  const Header sh = WrittenHeader(header, recs.size());
  if (Result<void> h = BindHeaders(exp, sh, recs.size()); !h) return h;
  base::sys::WorkerPool pool;
  const internal::RecordPlaces places(
      recs.size(), [&](size_t i) { return recs[i].record_hash.view(); }, pool);
  if (std::optional<size_t> repeat = places.FirstRepeat()) {
    return Fail("duplicate sidecar record_hash %s", places.Hash(*repeat));
  }
  ByHash records{places, std::vector<Bound>(recs.size())};
  // The receipt the writer puts after each record: the last of its
  // outcome receipts.
  pool.ParallelFor(recs.size(), [&](size_t i) { records.bound[i].record = &recs[i]; });
  const std::vector<size_t> last = internal::LastOutcomes(receipts, places, recs.size(), pool);
  pool.ParallelFor(recs.size(), [&](size_t i) {
    if (last[i] != internal::kNoPlace) records.bound[i].receipt = &receipts[last[i]];
  });
  return BindEntries(exp, records, pool);
}

Result<void> BindPaths(std::string_view export_path, std::string_view records_path,
                       fsutil::FileSystem& fs) {
  Result<verifier::ExportFile> exp = verifier::LoadExport(export_path, fs);
  if (!exp) return std::move(exp).error();
  Result<File> recs = LoadRecords(records_path, fs);
  if (!recs) return std::move(recs).error();
  return Bind(&*exp, &*recs);
}

}  // namespace tevu::evidencepack
