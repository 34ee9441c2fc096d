// The two read-only summaries of a tenant for the console's clients: the
// overview of one evidence window (coverage split by how far each outcome is
// confirmed, the most recently active work, what the figures do not prove)
// and the outcome review queue of every action intent whose latest outcome
// or dispatch state leaves it uncertain. Neither writes nor seals anything.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::Raw;
using base::json::RecordCodec;

namespace {

// ---- The overview -------------------------------------------------------

constexpr int64_t kDefaultOverviewDays = 30;
// Applied after sorting, so the rows kept are the most recent ones in the window.
constexpr size_t kOverviewRecentRecords = 10;
// Added to the notes only when no rail evidence source is set, so that a reader does not take the
// zero for a measured result.
constexpr std::string_view kNoRailNote =
    "No outside rail evidence is wired, so rail-confirmed coverage reads zero by construction.";

// The unit and the provenance keep these defaults, since OverviewCoverageFrom sets only the
// counts.
struct OverviewCoverage {
  std::string unit = "decisions";
  int64_t enforced = 0;
  int64_t observed = 0;
  int64_t executed_unconfirmed = 0;
  int64_t unknown = 0;
  int64_t access_plane_excluded = 0;
  std::string rail_evidence_provenance = "client-reported";
};
// The unnamed pointer selects this overload by type and is never read. The codec is a
// function-local static, built once on first use and then shared; the other JsonCodec functions
// below work alike. A new struct field must also be listed in its codec.
const RecordCodec<OverviewCoverage>& JsonCodec(const OverviewCoverage*) {
  static const RecordCodec<OverviewCoverage> codec(
      "console.overviewCoverage",
      {
          {"unit", &OverviewCoverage::unit},
          {"enforced", &OverviewCoverage::enforced},
          {"observed", &OverviewCoverage::observed},
          {"executed_unconfirmed", &OverviewCoverage::executed_unconfirmed},
          {"unknown", &OverviewCoverage::unknown},
          {"access_plane_excluded", &OverviewCoverage::access_plane_excluded},
          {"rail_evidence_provenance", &OverviewCoverage::rail_evidence_provenance},
      });
  return codec;
}

// The sealed_at text is the latest issue time among the work's receipts and serves as the sort
// key. The record is the encoded row that RecordRow returns.
struct OverviewRecord {
  std::string sealed_at;
  Raw record;
};
const RecordCodec<OverviewRecord>& JsonCodec(const OverviewRecord*) {
  static const RecordCodec<OverviewRecord> codec("console.overviewRecord",
                                                 {
                                                     {"sealed_at", &OverviewRecord::sealed_at},
                                                     {"record", &OverviewRecord::record},
                                                 });
  return codec;
}

struct OverviewData {
  std::string window_start;
  std::string window_end;
  OverviewCoverage coverage;
  std::string recent_records_scope = "window";
  base::List<OverviewRecord> recent_records = base::List<OverviewRecord>::Empty();
  base::List<std::string> does_not_prove = base::List<std::string>::Empty();
};
const RecordCodec<OverviewData>& JsonCodec(const OverviewData*) {
  static const RecordCodec<OverviewData> codec(
      "console.overviewData", {
                                  {"window_start", &OverviewData::window_start},
                                  {"window_end", &OverviewData::window_end},
                                  {"coverage", &OverviewData::coverage},
                                  {"recent_records_scope", &OverviewData::recent_records_scope},
                                  {"recent_records", &OverviewData::recent_records},
                                  {"does_not_prove", &OverviewData::does_not_prove},
                              });
  return codec;
}

// Completeness keeps its default because HandleAPIOverview answers a failed read with an error,
// not with a partial document.
struct OverviewDocument {
  std::string as_of;
  std::string scope;
  std::string completeness = "complete";
  base::List<std::string> notes = base::List<std::string>::Empty();
  OverviewData data;
};
const RecordCodec<OverviewDocument>& JsonCodec(const OverviewDocument*) {
  static const RecordCodec<OverviewDocument> codec(
      "console.overviewDocument", {
                                      {"as_of", &OverviewDocument::as_of},
                                      {"scope", &OverviewDocument::scope},
                                      {"completeness", &OverviewDocument::completeness},
                                      {"notes", &OverviewDocument::notes},
                                      {"data", &OverviewDocument::data},
                                  });
  return codec;
}

// Formats in UTC, as in 2026-02-28T11:00:00Z. With one zone and a fixed layout, comparing the
// texts gives time order, which OverviewRecentRecords relies on.
std::string Seconds(base::Time t) { return t.UTC().Format(base::kRFC3339); }

// The window's day count: the first "days" value exactly as sent, 7, 30 or
// 90; missing or empty gives 30. Nothing else is read, so " 30" and "+30"
// are refused.
std::optional<int64_t> OverviewDays(const ServerRequest& r) {
  const base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find(std::string("days"));
  if (it == q.values.end() || it->second.empty() || it->second.front().empty()) {
    return kDefaultOverviewDays;
  }
  const std::string& text = it->second.front();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so "30x" parses as 30 with end before
  // the x; the second test refuses it. Text without a leading number and values too large for
  // int64_t are caught by ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n != 7 && n != 30 && n != 90) return std::nullopt;
  return n;
}

// Splits the report's totals into the parts that clients see. With 8 executed and 5
// rail-confirmed, enforced is 5 and executed_unconfirmed is 3; with 6 unclassified and 4 observed,
// unknown is 2. The lower bound of 0 keeps a difference from going negative if the subtracted
// count is the larger one.
OverviewCoverage OverviewCoverageFrom(const dashboards::CoverageResult& cov) {
  const coverage::Report& rep = cov.report;
  OverviewCoverage out;
  out.enforced = rep.rail_confirmed;
  out.observed = rep.observed;
  out.executed_unconfirmed = std::max<int64_t>(rep.executed - rep.rail_confirmed, 0);
  out.unknown = std::max<int64_t>(rep.unclassified - rep.observed, 0);
  out.access_plane_excluded = static_cast<int64_t>(cov.access_plane.size());
  return out;
}

// One work item's row of the recent records, or nullopt when none of its
// receipts falls in [start, now] by the latest issue time.
std::optional<OverviewRecord> OverviewRecordInWindow(const std::vector<views::ReceiptView>& rs,
                                                     base::Time start, base::Time now,
                                                     const views::WorkView& work) {
  // Starts as the zero time, so if no receipt carries a later time the IsZero test below drops the
  // work.
  base::Time latest;
  for (const views::ReceiptView& r : rs) {
    if (r.issued_at.After(latest)) latest = r.issued_at;
  }
  // Both window ends are inclusive. The latest time alone decides: with a start of 1 March,
  // receipts of 10 February and 5 March keep the work, dated 5 March. A latest receipt after now
  // drops the work even if an earlier one lies in the window.
  if (latest.IsZero() || latest.Before(start) || latest.After(now)) return std::nullopt;
  // The row is built from all receipts of the work, including those issued before the window.
  return OverviewRecord{Seconds(latest), RecordRow(work, rs)};
}

std::vector<OverviewRecord> OverviewRecentRecords(const WorkRows& rows, base::Time start,
                                                  base::Time now) {
  std::vector<OverviewRecord> out;
  for (const views::WorkView& v : rows.works) {
    auto it = rows.receipts.find(v.id);
    if (it == rows.receipts.end() || it->second.empty()) continue;
    if (std::optional<OverviewRecord> rec = OverviewRecordInWindow(it->second, start, now, v)) {
      out.push_back(std::move(*rec));
    }
  }
  // Newest first, compared as text. Receipts within the same second give equal keys, and the
  // stable sort then keeps those works in the order of WorkViews.
  std::stable_sort(out.begin(), out.end(), [](const OverviewRecord& a, const OverviewRecord& b) {
    return a.sealed_at > b.sealed_at;
  });
  // Cutting before the sort could lose the newest works, because the input comes in work-list
  // order.
  if (out.size() > kOverviewRecentRecords) out.resize(kOverviewRecentRecords);
  return out;
}

// Two fixed statements come first, followed by the rail notes, which depend on whether an evidence
// source is set.
std::vector<std::string> OverviewDoesNotProve(bool rail_wired) {
  std::vector<std::string> out = {
      "Coverage counts only what the journal reconciled in the period. Work outside TEVU is "
      "invisible to it.",
      "A sealed record establishes the recorded authorization and the integrity of the sealed "
      "bytes, not the intended outcome of the action.",
  };
  for (std::string& note : coverage::RailProvenanceNotes(rail_wired)) {
    out.push_back(std::move(note));
  }
  return out;
}

// ---- The outcome review queue -------------------------------------------

constexpr int64_t kOutcomePageSize = 25;
// Given to every queue row whatever its status, so the advice must suit a mismatch as well as an
// unresolved dispatch.
constexpr std::string_view kNextStep =
    "Inspect the ledger export and provider records using the existing intent or effect "
    "identifiers. Preserve the effect key; do not replay an uncertain action. This queue does "
    "not settle or retry effects.";

// Counts intents, not receipts. The uncertain count is the number of queue rows and includes the
// evidence mismatches: 2 mismatches and 3 unresolved dispatches give uncertain 5 and
// evidence_mismatch 2. Adding the fields up would therefore count some intents twice, while
// intents that fit none of them are not counted at all.
struct OutcomeTotals {
  int64_t no_dispatch = 0;
  int64_t uncertain = 0;
  int64_t completed = 0;
  int64_t evidence_mismatch = 0;
};
const RecordCodec<OutcomeTotals>& JsonCodec(const OutcomeTotals*) {
  static const RecordCodec<OutcomeTotals> codec(
      "console.outcomeTotals", {
                                   {"no_dispatch", &OutcomeTotals::no_dispatch},
                                   {"uncertain", &OutcomeTotals::uncertain},
                                   {"completed", &OutcomeTotals::completed},
                                   {"evidence_mismatch", &OutcomeTotals::evidence_mismatch},
                               });
  return codec;
}

// One uncertain intent. The receipt, hash and effect ids name the receipt the row cites, while
// last_seen is the issue time of the last receipt in journal order; the two can come from
// different receipts.
struct OutcomeReviewRow {
  std::string intent_id;
  std::string work_id;
  bool work_known = false;
  std::string actor_id;
  std::string capability;
  std::string status;
  std::string label;
  std::string basis;
  std::string next_step;
  std::string receipt_id;
  std::string record_hash;
  std::string effect_id;
  base::Time last_seen;
  bool actor_reported = false;
};
const RecordCodec<OutcomeReviewRow>& JsonCodec(const OutcomeReviewRow*) {
  static const RecordCodec<OutcomeReviewRow> codec(
      "console.outcomeReviewRow", {
                                      {"intent_id", &OutcomeReviewRow::intent_id},
                                      {"work_id", &OutcomeReviewRow::work_id},
                                      {"work_known", &OutcomeReviewRow::work_known},
                                      {"actor_id", &OutcomeReviewRow::actor_id},
                                      {"capability", &OutcomeReviewRow::capability},
                                      {"status", &OutcomeReviewRow::status},
                                      {"label", &OutcomeReviewRow::label},
                                      {"basis", &OutcomeReviewRow::basis},
                                      {"next_step", &OutcomeReviewRow::next_step},
                                      {"receipt_id", &OutcomeReviewRow::receipt_id},
                                      {"record_hash", &OutcomeReviewRow::record_hash},
                                      {"effect_id", &OutcomeReviewRow::effect_id},
                                      {"last_seen", &OutcomeReviewRow::last_seen},
                                      {"actor_reported", &OutcomeReviewRow::actor_reported},
                                  });
  return codec;
}

// The keys in byte order.
struct OutcomesResponse {
  base::Time as_of;
  base::List<std::string> does_not_prove;
  base::List<Raw> outcomes = base::List<Raw>::Empty();
  RecordPage page;
  bool read_only = true;
  // Covers the tenant's whole set of intents. Search, filters and paging change the rows returned
  // but not these counts.
  OutcomeTotals reconciliation;
  std::string reconciliation_note =
      "Safe reconciliation distinguishes explicit no-dispatch cancellations, uncertain outcomes, "
      "and rail-confirmed completed executions. The three counts are separate facts and are "
      "never summed. Completed means rail-confirmed execution as recorded, not provider "
      "settlement.";
  std::string scope =
      "latest recorded outcome and dispatch state for action intents in this operator workspace";
};
const RecordCodec<OutcomesResponse>& JsonCodec(const OutcomesResponse*) {
  static const RecordCodec<OutcomesResponse> codec(
      "console.outcomesResponse",
      {
          {"as_of", &OutcomesResponse::as_of},
          {"does_not_prove", &OutcomesResponse::does_not_prove},
          {"outcomes", &OutcomesResponse::outcomes},
          {"page", &OutcomesResponse::page},
          {"read_only", &OutcomesResponse::read_only},
          {"reconciliation", &OutcomesResponse::reconciliation},
          {"reconciliation_note", &OutcomesResponse::reconciliation_note},
          {"scope", &OutcomesResponse::scope},
      });
  return codec;
}

// Returns a reference to a static list that is built once; the handler copies it into its
// response.
const base::List<std::string>& OutcomesDoesNotProve() {
  static const base::List<std::string> kTexts = {
      "This queue is derived from existing journal facts. It does not query a provider or prove "
      "settlement.",
      "An empty queue does not prove that every external action was mediated or completed.",
      "Authorized-only requests and explicitly not-dispatched cancellations are not presented as "
      "unknown executions.",
  };
  return kTexts;
}

// What one intent's receipts say, in journal order.
struct OutcomeAssembly {
  // Set by every receipt, so an assembly that came out of AssembleOutcomeReceipts always has one.
  // OutcomeReviewRowFor dereferences it on that ground.
  std::optional<journal::Receipt> latest;
  std::optional<journal::Receipt> latest_outcome;  // neither a claim nor a cancellation
  // The last outcome that still lacks independent confirmation. A cancellation clears it, and so
  // does a later rail-confirmed execution that no actor reported.
  std::optional<journal::Receipt> unconfirmed_outcome;
  // True while a claim is open, that is, with neither a cancellation nor an execution after it.
  bool dispatch_claim = false;
  bool not_dispatched = false;
  // Never cleared: a later receipt that joins well does not undo an earlier failure.
  bool evidence_issues = false;
  std::optional<journal::Receipt> issue_receipt;  // the last that failed the evidence join
};

// Folds one receipt into the intent's state, so calls must follow journal order. Traced: "claimed"
// opens the claim; an executed receipt without confirmation closes it and sets
// unconfirmed_outcome; a confirmed one with no reporter then clears that. The intent moves from
// dispatch_unresolved through execution_unconfirmed to completed.
void NoteOutcomeReceipt(OutcomeAssembly& a, const journal::Receipt& r) {
  a.latest = r;
  // A new claim after a cancellation makes the intent uncertain again, so the cancellation no
  // longer counts.
  if (r.execution_state == "claimed") {
    a.dispatch_claim = true;
    a.not_dispatched = false;
    return;
  }
  // A cancellation closes the claim and drops any doubt left by earlier outcomes. The early return
  // keeps it out of latest_outcome, which holds outcomes only.
  if (r.execution_state == "not_dispatched") {
    a.dispatch_claim = false;
    a.not_dispatched = true;
    a.unconfirmed_outcome.reset();
    return;
  }
  // An outcome that is neither executed nor an unused grant changes this field and latest, and
  // leaves the claim and cancellation flags as they were.
  a.latest_outcome = r;
  const bool executed = r.class_ == types::EffectClass::kExecuted;
  const bool reported = !r.reported_by.empty();
  // An execution with a reporter counts as unconfirmed even when rail_confirmed is set, because an
  // actor's own report is treated as a claim.
  if (r.class_ == types::EffectClass::kMintedUnused ||
      (executed && (!r.rail_confirmed || reported))) {
    a.unconfirmed_outcome = r;
    a.not_dispatched = false;
  }
  // An execution settles an open claim whether confirmed or not. An unused grant does not:
  // "claimed" followed by an unused grant leaves dispatch_claim true, and the intent is listed as
  // dispatch_unresolved.
  if (executed) {
    a.dispatch_claim = false;
    a.not_dispatched = false;
    if (r.rail_confirmed && !reported) a.unconfirmed_outcome.reset();
  }
}

// Whether a receipt fails to join its sealed record: no record, another
// tenant's, a record hash that is empty or differs, another work id, or a
// commitment the journal has not completed.
bool OutcomeReceiptFailsEvidenceJoin(journal::Store& journal, std::string_view tenant_id,
                                     const journal::Receipt& r) {
  auto [rec, found] = journal.ByIntent(r.intent_id);
  // The lookup takes no tenant id, so the record found may belong to someone else and has to be
  // checked here.
  if (!found || rec.intent.tenant_id != tenant_id) return true;
  // Emptiness is tested separately because two empty hashes would compare equal and pass as a
  // match.
  if (rec.record_hash.empty() || rec.record_hash != r.record_hash) return true;
  // A receipt without a work id is accepted; a mismatch needs an id that contradicts the record.
  if (!r.work_id.empty() && r.work_id != rec.intent.work_id) return true;
  return rec.commitment_pending;
}

// Replays the chain from front to back and keeps one assembly per intent. The map orders them by
// intent id, so the result does not depend on which intent appeared first.
base::Result<std::map<std::string, OutcomeAssembly>> AssembleOutcomeReceipts(
    journal::Store& journal, std::string_view tenant_id,
    const journal::Chain<journal::Receipt>& receipts) {
  std::map<std::string, OutcomeAssembly> out;
  for (const journal::Receipt& r : receipts) {
    // A receipt of another tenant fails the whole review instead of being skipped, since its
    // presence means the snapshot is not limited to this tenant.
    if (r.tenant_id != tenant_id) {
      return base::Error::New("outcome receipt scope does not match the operator workspace");
    }
    OutcomeAssembly& a = out[r.intent_id.str()];
    // The receipt is folded in even if it then fails the join, so latest is set either way. The
    // evidence flag takes precedence when the intent is classified.
    NoteOutcomeReceipt(a, r);
    if (OutcomeReceiptFailsEvidenceJoin(journal, tenant_id, r)) {
      a.evidence_issues = true;
      a.issue_receipt = r;
    }
  }
  return out;
}

// The views point at string literals, which live as long as the program; the row copies them into
// its own strings.
struct Classified {
  std::string_view status;
  std::string_view label;
  std::string_view basis;
};

// The row's status, or nullopt when the intent is no row; counts the totals
// other than "uncertain" as it goes.
std::optional<Classified> ClassifyOutcomeReview(const OutcomeAssembly& a, OutcomeTotals& totals) {
  // The order of these tests is the order of precedence. Broken evidence comes first, so an intent
  // whose receipts also show a cancellation or a confirmed execution is still listed and adds to
  // neither of those totals.
  if (a.evidence_issues) {
    ++totals.evidence_mismatch;
    return Classified{"evidence_mismatch", "Evidence needs investigation",
                      "A receipt cannot be joined consistently to its committed authorization "
                      "record. No successful outcome is inferred from it."};
  }
  if (a.not_dispatched) {
    ++totals.no_dispatch;
    return std::nullopt;
  }
  // Tested before the unconfirmed outcomes: when a new claim follows an unconfirmed execution,
  // both are set and the open claim decides the status.
  if (a.dispatch_claim) {
    return Classified{"dispatch_unresolved", "Dispatch outcome unknown",
                      "A durable dispatch claim remains without a recorded execution outcome or a "
                      "not-dispatched cancellation. The external effect may have occurred."};
  }
  if (a.unconfirmed_outcome && a.unconfirmed_outcome->class_ == types::EffectClass::kMintedUnused) {
    return Classified{"unused_grant", "Attempt has no confirmed outcome",
                      "The latest outcome is an unused grant. This does not establish whether an "
                      "external effect occurred."};
  }
  if (a.unconfirmed_outcome && a.unconfirmed_outcome->class_ == types::EffectClass::kExecuted) {
    return Classified{"execution_unconfirmed", "Execution lacks independent confirmation",
                      "An execution was recorded without rail acknowledgement. An actor report, "
                      "when present, is an attributed claim."};
  }
  // Reached only when nothing is left uncertain. A confirmed execution is counted but gives no
  // row; an intent whose receipts show no execution passes through without being counted.
  if (a.latest_outcome && a.latest_outcome->class_ == types::EffectClass::kExecuted &&
      a.latest_outcome->rail_confirmed) {
    ++totals.completed;
  }
  return std::nullopt;
}

// Builds the queue row for one intent and updates the totals on the way, even when it returns no
// row. Call it once per intent, or the counts come out too high.
std::optional<OutcomeReviewRow> OutcomeReviewRowFor(
    journal::Store& journal, std::string_view tenant_id, const std::string& intent_id,
    const OutcomeAssembly& a, const std::set<std::string>& known_work, OutcomeTotals& totals) {
  auto [rec, found] = journal.ByIntent(intent_id);
  // An absent or foreign record does not end the work here. Such an intent already carries
  // evidence_issues and must reach the queue, but nothing is copied from a record that is not this
  // tenant's.
  const bool ours = found && rec.intent.tenant_id == tenant_id;
  // The console's own bookkeeping and access-register transitions are no
  // action outcomes.
  if (ours && (journal::IsGovernance(rec.intent) ||
               rec.decision.matched_rule_id == dashboards::kAccessRequestRule)) {
    return std::nullopt;
  }
  const journal::Receipt& latest = *a.latest;
  OutcomeReviewRow row;
  row.intent_id = intent_id;
  // The receipt's work id stands in when there is no record of this tenant. Actor and capability
  // then stay empty, as they are taken from the record alone.
  row.work_id = latest.work_id;
  row.receipt_id = latest.receipt_id;
  row.record_hash = latest.record_hash;
  row.effect_id = latest.effect_id;
  row.last_seen = latest.issued_at.UTC();
  if (ours) {
    // The record's work id replaces the receipt's, so a receipt that names no work or a different
    // one does not decide where the row belongs.
    row.work_id = rec.intent.work_id;
    row.actor_id = rec.intent.actor_id;
    row.capability = rec.intent.capability;
  }
  // Must follow the choice of work_id above. An empty or unlisted id gives false.
  row.work_known = known_work.contains(row.work_id);
  // A first value from the latest outcome. It stands when no source receipt is found below, as
  // with a lone dispatch claim, which has no outcome and so gives false.
  row.actor_reported = a.latest_outcome && !a.latest_outcome->reported_by.empty();
  std::optional<Classified> c = ClassifyOutcomeReview(a, totals);
  if (!c) return std::nullopt;
  row.status = c->status;
  row.label = c->label;
  row.basis = c->basis;
  row.next_step = kNextStep;
  // Chooses the receipt the row should cite: the last one that failed the join, or else the
  // outcome still unconfirmed. Suppose r1 fails the join and r2 joins well: the row cites r1 but
  // keeps the last_seen of r2. With neither set, the ids of the latest receipt remain.
  const std::optional<journal::Receipt>& source =
      a.evidence_issues ? a.issue_receipt : a.unconfirmed_outcome;
  if (source) {
    row.receipt_id = source->receipt_id;
    row.record_hash = source->record_hash;
    row.effect_id = source->effect_id;
    row.actor_reported = !source->reported_by.empty();
  }
  return row;
}

struct OutcomeReviews {
  std::vector<OutcomeReviewRow> rows;
  OutcomeTotals totals;
};

}  // namespace

// Checks the window before reading anything, then reconciles coverage and loads the works. The
// same start and now go to the coverage, the recent records and the printed window, so the parts
// of the document describe one period.
void Server::HandleAPIOverview(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const base::Time now = Now().UTC();
  std::optional<int64_t> days = OverviewDays(r);
  if (!days) return FailJSON(w, r, 400, "The evidence window must be 7, 30 or 90 days.");
  // The narrowing cast loses nothing, as OverviewDays returns at most 90.
  const base::Time start = now.AddDate(0, 0, -static_cast<int>(*days));
  base::Result<dashboards::CoverageResult> cov = ReconcileWithin(op.tenant_id, start, now);
  if (!cov) return ServerError(w, r, "Coverage could not be reconciled", cov.error());
  // Loads the tenant's works without regard to the window; OverviewRecentRecords applies it
  // afterwards.
  base::Result<WorkRows> rows = WorkViews(op.tenant_id);
  if (!rows) return ServerError(w, r, "The records could not be read", rows.error());

  // One flag drives both the note on missing rail evidence and the provenance statements, so the
  // two cannot disagree.
  const bool rail_wired = static_cast<bool>(deps_.rail_evidence);
  OverviewDocument doc;
  doc.as_of = Seconds(now);
  doc.scope = "tenant:" + op.tenant_id;
  if (!rail_wired) doc.notes.push_back(std::string(kNoRailNote));
  doc.data.window_start = Seconds(start);
  doc.data.window_end = Seconds(now);
  doc.data.coverage = OverviewCoverageFrom(*cov);
  doc.data.recent_records = OverviewRecentRecords(*rows, start, now);
  doc.data.does_not_prove = OverviewDoesNotProve(rail_wired);
  WriteJSON(w, 200, doc);
}

namespace {

// Runs the whole review: snapshot, known work ids, one assembly per intent, then rows and totals.
// An error in any read is returned as it is, and no partial queue comes back.
base::Result<OutcomeReviews> ReviewOutcomes(journal::Store& journal, work::Store& works,
                                            std::string_view tenant_id) {
  base::Result<journal::TenantView> receipts = journal.Snapshot(tenant_id, 0);
  if (!receipts) return receipts.error();
  base::Result<std::vector<types::Work>> items = works.List(tenant_id, {});
  if (!items) return items.error();
  // Collected once so that each row can tell whether its work id is still in the work list,
  // without a query per row.
  std::set<std::string> known_work;
  for (const types::Work& item : *items) known_work.insert(item.work_id);
  base::Result<std::map<std::string, OutcomeAssembly>> assemblies =
      AssembleOutcomeReceipts(journal, tenant_id, receipts->receipts);
  if (!assemblies) return assemblies.error();
  OutcomeReviews out;
  for (const auto& [intent_id, a] : *assemblies) {
    if (std::optional<OutcomeReviewRow> row =
            OutcomeReviewRowFor(journal, tenant_id, intent_id, a, known_work, out.totals)) {
      out.rows.push_back(std::move(*row));
    }
  }
  // Newest first, with equal times ordered by intent id. The ids are unique map keys, so no two
  // rows tie and the order is the same for the same data, which keeps page boundaries steady
  // between requests.
  std::sort(out.rows.begin(), out.rows.end(),
            [](const OutcomeReviewRow& a, const OutcomeReviewRow& b) {
              if (!a.last_seen.Equal(b.last_seen)) return a.last_seen.After(b.last_seen);
              return a.intent_id < b.intent_id;
            });
  // Taken from the finished rows, because ClassifyOutcomeReview leaves this count alone. Mismatch
  // rows are included.
  out.totals.uncertain = static_cast<int64_t>(out.rows.size());
  return out;
}

// Status and work id must match exactly, and an empty filter accepts any row. The needle must
// already be in lower case, since only the row's text is lowered here.
bool OutcomeMatches(const OutcomeReviewRow& row, const RecordQuery& q, std::string_view needle) {
  if (!q.status.empty() && row.status != q.status) return false;
  if (!q.work_id.empty() && row.work_id != q.work_id) return false;
  if (needle.empty()) return true;
  // The fields are joined with spaces, so a search without a space cannot match across two of
  // them. Status and label are not searched.
  const std::string hay =
      base::text::ToLower(row.intent_id + " " + row.work_id + " " + row.actor_id + " " +
                          row.capability + " " + row.effect_id);
  return hay.find(needle) != std::string::npos;
}

}  // namespace

// Reviews all of the tenant's intents on each request, then filters, encodes and pages the rows in
// that order. A bad query is refused before the journal is read.
void Server::HandleAPIOutcomes(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const base::Time now = Now().UTC();
  base::Result<RecordQuery> q = ReadRecordQuery(r, kOutcomePageSize);
  if (!q) return RecordQueryError(w, q.error());
  base::Result<OutcomeReviews> reviews = ReviewOutcomes(*deps_.journal, *deps_.work, op.tenant_id);
  if (!reviews) return ServerError(w, r, "Outcome evidence could not be read", reviews.error());

  // Lowered once for all rows, which makes the search ignore case.
  const std::string needle = base::text::ToLower(q->search);
  std::vector<Raw> matching;
  for (const OutcomeReviewRow& row : reviews->rows) {
    if (!OutcomeMatches(row, *q, needle)) continue;
    base::Result<std::string> encoded = base::json::Encode(row);
    // One row that cannot be encoded fails the request, so the list is never silently short.
    if (!encoded) return ServerError(w, r, "Outcome evidence could not be read", encoded.error());
    matching.push_back(Raw{std::move(*encoded)});
  }
  // Receives the filtered rows together with the size of the unfiltered queue, so the paging code
  // knows both. An error here goes to the same query-error answer as a malformed request.
  base::Result<PagedRows> page = PageRecords(op.tenant_id, "outcomes", matching,
                                             static_cast<int64_t>(reviews->rows.size()), *q);
  if (!page) return RecordQueryError(w, page.error());

  OutcomesResponse doc;
  doc.as_of = now;
  doc.does_not_prove = OutcomesDoesNotProve();
  doc.outcomes = std::move(page->rows);
  doc.page = std::move(page->page);
  // The totals come from the full review, not from the matching rows or the current page.
  doc.reconciliation = reviews->totals;
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
