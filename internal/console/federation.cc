// The federation result-mode dashboard: every action record of the period
// in exactly one of seven populations, decided from the receipts sealed for
// its intent. The populations are never added into one number.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/views/window.h"
#include "internal/federation/marker.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::RecordCodec;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Caps the rows listed on the records page; the total shown beside them isn't capped.
constexpr size_t kFederationRowLimit = 500;

struct ModeRow {
  std::string_view mode, label, meaning;
  // Three states: true when content passed through TEVU, false when none was seen, and empty when
  // the mode alone doesn't settle it, as for rendezvous and unclassified.
  std::optional<bool> payload_seen;
};
constexpr std::string_view kUnclassifiedMeaning =
    "the sealed record does not establish a mode; the reason is shown per action";
// The order here is the order of the populations on the page and in the JSON document. The mode
// strings must match those ClassifyAction returns, because counts are looked up by them.
const ModeRow kModes[] = {
    {"federated", "federated (no payload seen)",
     "a federated grant was issued and NO payload was seen by TEVU; the agent called the "
     "application itself",
     false},
    {"rendezvous", "rendezvous (output at a resource)",
     "the call produced its output at a registered resource; TEVU recorded the effect and the "
     "location, never the payload",
     std::nullopt},
    {"bounded_passthrough", "bounded passthrough (payload returned)",
     "the response body was returned to the caller through TEVU; content touched TEVU", true},
    {"bounded_no_payload", "bounded, nothing delivered",
     "the capability is registered for a bounded inline result and delivered no content in this "
     "period",
     false},
    {"digest", "digest only",
     "the response body was read once, digested and discarded; no content left TEVU, and the "
     "call was not federated",
     true},
    {"observed", "observed (no payload)",
     "the ACTOR reported the effect under observational custody; TEVU did not mediate it", false},
    {"unclassified", "unclassified", kUnclassifiedMeaning, std::nullopt},
};

const ModeRow& ModeOf(std::string_view mode) {
  for (const ModeRow& m : kModes) {
    if (m.mode == mode) return m;
  }
  // Index 6 is the unclassified row, so inserting or reordering rows above means changing this
  // index too. An unknown mode therefore gets the unclassified label instead of an error.
  return kModes[6];
}

std::string Rfc3339(base::Time t) { return t.UTC().Format(base::kRFC3339); }

// Ignores case and surrounding blanks, so a custody of " Identity_Federation " counts as well.
bool FederationCustody(const journal::Receipt& r) {
  return base::text::EqualFold(TrimSpace(r.custody), "identity_federation");
}

struct WindowJSON {
  std::string start, end, label;
};
struct ModeJSON {
  std::string mode, label, meaning;
  int64_t count = 0;
  std::optional<bool> payload_seen;
  // Holds the URL of the records page for this mode, not the records themselves.
  std::string records;
};
struct FederationJSONDoc {
  std::string schema, tenant_id, generated_at;
  WindowJSON period;
  std::string population;
  int64_t population_size = 0, governance_events_excluded = 0;
  std::string federated_share_of_population;
  base::List<ModeJSON> modes;
  base::List<std::string> does_not_prove;
};
// The unnamed pointer serves only to pick the overload by type, so its value is never read. The
// codec is a function-local static, built on first use and shared by later calls.
const RecordCodec<WindowJSON>& JsonCodec(const WindowJSON*) {
  using T = WindowJSON;
  static const RecordCodec<T> codec("console.federationWindow",
                                    {{"start", &T::start}, {"end", &T::end}, {"label", &T::label}});
  return codec;
}
const RecordCodec<ModeJSON>& JsonCodec(const ModeJSON*) {
  using T = ModeJSON;
  static const RecordCodec<T> codec("console.federationMode", {{"mode", &T::mode},
                                                               {"label", &T::label},
                                                               {"meaning", &T::meaning},
                                                               {"count", &T::count},
                                                               {"payload_seen", &T::payload_seen},
                                                               {"records", &T::records}});
  return codec;
}
// The names given here are the keys of the published document; renaming a struct member leaves
// them unchanged, while editing a string changes what readers of the JSON see.
const RecordCodec<FederationJSONDoc>& JsonCodec(const FederationJSONDoc*) {
  using T = FederationJSONDoc;
  static const RecordCodec<T> codec(
      "console.federationDocument",
      {{"schema", &T::schema},
       {"tenant_id", &T::tenant_id},
       {"generated_at", &T::generated_at},
       {"period", &T::period},
       {"population", &T::population},
       {"population_size", &T::population_size},
       {"governance_events_excluded", &T::governance_events_excluded},
       {"federated_share_of_population", &T::federated_share_of_population},
       {"modes", &T::modes},
       {"does_not_prove", &T::does_not_prove}});
  return codec;
}

}  // namespace

// The HTML pages and the JSON document all take their caveats from this one list, so they can't
// drift apart. The reference stays valid for the life of the program.
const std::vector<std::string>& FederationDoesNotProve() {
  static const std::vector<std::string> kText = {
      "it does not prove the application returned nothing to the AGENT: a federated action's "
      "content never transits TEVU, and TEVU does not observe the agent's call. What the marker "
      "proves is that no payload reached TEVU.",
      "it does not verify the journal's hash chain: this view reads the sealed lines and binds "
      "each mode to the receipt that states it; the evidence pack's verifier is what checks the "
      "chain.",
      "it does not establish a mode for a record whose sealed receipt is missing: those actions "
      "are reported in the unclassified population, with the reason, and are never folded into "
      "another count.",
      "it does not sum the populations: each row is its own count, because \"governed actions\" "
      "is not a number a client can use to answer whether content touched TEVU."};
  return kText;
}

bool FederationInWindow(const journal::AuditRecord& rec, const views::Window& window) {
  // The request time places a record in the period; the sealing time stands in only when no
  // request time was recorded. An action requested just before the window opens and sealed inside
  // it is therefore left out.
  const base::Time at = rec.intent.requested_at.IsZero() ? rec.sealed_at : rec.intent.requested_at;
  return window.Contains(at);
}

// Returns the mode and the reason for it. Each pass below goes through all receipts before the
// next one starts, so the strength of the evidence outranks receipt order: for a digest receipt
// followed by one with a valid marker the answer is "federated". Some branch always returns, which
// is what puts every action in exactly one population.
std::pair<std::string, std::string> ClassifyAction(
    const journal::AuditRecord& rec, std::span<const journal::Receipt* const> receipts) {
  for (const journal::Receipt* rp : receipts) {
    const journal::Receipt& r = *rp;
    if (std::optional<federation::Marker> m = federation::MarkerFromReceipt(r)) {
      return {"federated", Sprintf("sealed marker receipt %s: grant %s for scope %s, expires %s, "
                                   "payload_seen=false, payload_returned=false",
                                   r.receipt_id, m->federation_id, m->scope_key, m->expires_at)};
    }
  }
  // Reached only when no receipt carries a valid marker. Federation custody without one stops the
  // search here, so a result mode on any receipt can't turn the action into a digest or a
  // rendezvous.
  for (const journal::Receipt* rp : receipts) {
    const journal::Receipt& r = *rp;
    if (FederationCustody(r)) {
      return {"unclassified",
              Sprintf("receipt %s records identity-federation custody and carries no valid marker "
                      "of schema %s, so the record does not state that no payload was seen",
                      r.receipt_id, "tevu/federation-marker/1")};
    }
  }
  for (const journal::Receipt* rp : receipts) {
    const journal::Receipt& r = *rp;
    if (journal::IsObservation(r)) {
      return {"observed", Sprintf("receipt %s was reported by %s at %s; the actor's word, not rail "
                                  "confirmation",
                                  r.receipt_id, r.reported_by, Rfc3339(r.reported_at))};
    }
  }
  // The intent alone is enough for "observed", even with no receipts yet. As this stands before
  // the result modes, an intent issued for observation stays observed whatever mode its receipts
  // name.
  if (!rec.intent.observation_expires_at.IsZero()) {
    return {"observed",
            "the intent was issued under observational custody with a report window closing " +
                Rfc3339(rec.intent.observation_expires_at)};
  }
  for (const journal::Receipt* rp : receipts) {
    const journal::Receipt& r = *rp;
    std::optional<types::ResultMode> mode = types::ParseResultMode(r.result_mode);
    // A receipt whose mode is missing or unknown is passed over, and the first one with a known
    // mode decides. With modes "" and "digest", the second receipt gives the answer.
    if (!mode) continue;
    switch (*mode) {
      case types::ResultMode::kDigest:
        return {"digest", Sprintf("receipt %s records result_mode=digest; the body was read once, "
                                  "digested and discarded",
                                  r.receipt_id)};
      case types::ResultMode::kInlineBounded:
        // The registered mode only permits content; this flag says whether any was delivered, and
        // it splits the one mode into two populations.
        if (r.payload_returned) {
          return {"bounded_passthrough",
                  Sprintf("receipt %s records result_mode=inline_bounded with "
                          "payload_returned=true (%d bytes, %s); content touched TEVU",
                          r.receipt_id, r.result_bytes, r.result_content_type)};
        }
        return {"bounded_no_payload",
                Sprintf("receipt %s records result_mode=inline_bounded with "
                        "payload_returned=false; the capability permits content and none was "
                        "delivered",
                        r.receipt_id)};
      case types::ResultMode::kRendezvous:
        return {"rendezvous", Sprintf("receipt %s records result_mode=rendezvous at resource %q; "
                                      "the payload is at the resource, not here",
                                      r.receipt_id, r.result_resource_id)};
    }
  }
  // The two unclassified endings differ only in the reason given, so that a reader can tell a
  // receipt that says too little from one that isn't there.
  if (!receipts.empty()) {
    return {"unclassified",
            "the sealed receipt records neither a federation marker, nor observation, nor a "
            "result mode, so the mode is not established"};
  }
  return {"unclassified", "no sealed receipt names this intent, so the mode is not established"};
}

// Classifies the tenant's action records of the window, newest first. Governance records are left
// out of the result and, when the caller passes a counter, added to it; the counter is
// incremented, not reset, so it must start at zero.
base::Result<std::vector<FederationClassified>> Server::ClassifyActions(std::string_view tenant_id,
                                                                        const views::Window& window,
                                                                        int64_t* governance) {
  base::Result<journal::TenantView> snap = deps_.journal->Snapshot(tenant_id, 0);
  if (!snap) return snap.error();
  // Keys and pointers borrow from the snapshot, which has to stay alive and unchanged while the
  // map is in use.
  std::map<std::string_view, std::vector<const journal::Receipt*>> by_intent;
  for (const journal::Receipt& r : snap->receipts) {
    // Execution control receipts are kept out of the map and so have no say in the mode.
    if (!journal::IsExecutionControl(r)) by_intent[r.intent_id].push_back(&r);
  }
  std::vector<FederationClassified> out;
  for (const journal::AuditRecord& rec : snap->records) {
    // The window is checked before the governance test, so the excluded count covers the same
    // period as the population.
    if (!FederationInWindow(rec, window)) continue;
    if (journal::IsGovernance(rec.intent)) {
      if (governance != nullptr) ++*governance;
      continue;
    }
    auto it = by_intent.find(rec.intent.intent_id);
    // An intent without receipts is passed on with an empty span instead of being skipped; it
    // stays in the population, where a missing receipt shows up as a reason.
    auto [mode, why] = ClassifyAction(
        rec, it == by_intent.end() ? std::span<const journal::Receipt* const>() : it->second);
    out.push_back({rec, std::move(mode), std::move(why)});
  }
  // The stable sort keeps snapshot order among records with equal request times, so the rows that
  // survive the limit on the records page don't vary for the same snapshot.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.record.intent.requested_at.After(b.record.intent.requested_at);
  });
  return out;
}

// Builds the values for the page and, when json_doc is given, the JSON document from the same
// counts, so the two can't disagree. The now argument only stamps the document; the window has to
// be computed by the caller beforehand. On failure json_doc is left as it was.
base::Result<Value> Server::FederationView(std::string_view tenant_id, const views::Window& window,
                                           int64_t days, std::string* json_doc, base::Time now) {
  int64_t governance = 0;
  base::Result<std::vector<FederationClassified>> actions =
      ClassifyActions(tenant_id, window, &governance);
  if (!actions) return actions.error();
  std::map<std::string, int64_t> counts;
  for (const FederationClassified& a : *actions) ++counts[a.mode];
  const int64_t size = static_cast<int64_t>(actions->size());
  // An empty period gets a phrase, since a share of zero actions would divide by zero. Multiplying
  // by 100.0 first makes the division a floating-point one: 1 federated action out of 8 gives
  // "12.5%", where integers would give 0.
  const std::string share = size == 0 ? std::string("no actions in the period")
                                      : Sprintf("%.1f%%", 100.0 * counts["federated"] / size);
  const std::string population =
      "ACTION records for this tenant whose decision instant falls in the period; TEVU's own "
      "governance records are counted separately and are not part of the population. Every "
      "action appears in exactly ONE population below, and the populations are never summed "
      "into a single number.";
  Value::List buckets;
  Value::Members by_mode;
  FederationJSONDoc doc;
  // Walks the table of modes and not the counts, so a population without actions is still shown,
  // with a count of 0.
  for (const ModeRow& m : kModes) {
    // The link carries the same number of days, so the records page covers a window of the same
    // length, though it ends at the time of that later request.
    const std::string url =
        "/federation/records?mode=" + std::string(m.mode) + "&days=" + std::to_string(days);
    const int64_t count = counts[std::string(m.mode)];
    buckets.push_back(Value::Map({{"Mode", m.mode},
                                  {"Label", m.label},
                                  {"Meaning", m.meaning},
                                  {"Count", count},
                                  {"RecordsURL", url}}));
    by_mode.emplace_back(std::string(m.mode), count);
    doc.modes.push_back({std::string(m.mode), std::string(m.label), std::string(m.meaning), count,
                         m.payload_seen, url});
  }
  // Modes are collected above in either case, but the remaining fields and the encoding are done
  // only when a document was asked for.
  if (json_doc != nullptr) {
    doc.schema = "tevu/federation-dashboard/1";
    doc.tenant_id = std::string(tenant_id);
    doc.generated_at = Rfc3339(now);
    doc.period = {Rfc3339(window.start), Rfc3339(window.end), window.Label()};
    doc.population = population;
    doc.population_size = size;
    doc.governance_events_excluded = governance;
    doc.federated_share_of_population = share;
    doc.does_not_prove = base::List<std::string>(FederationDoesNotProve());
    base::Result<std::string> encoded = base::json::Encode(doc, {.indent = "  "});
    if (!encoded) return encoded.error();
    *json_doc = std::move(*encoded);
  }
  Value::List dnp(FederationDoesNotProve().begin(), FederationDoesNotProve().end());
  return Value::Map({{"Window", PageValue(window)},
                     {"Days", days},
                     {"Population", population},
                     {"PopulationSize", size},
                     {"Governance", governance},
                     {"Buckets", Value::ListOf(std::move(buckets))},
                     {"Counts", Value::Map(std::move(by_mode))},
                     {"FederatedShare", share},
                     {"DoesNotProve", Value::ListOf(std::move(dnp))}});
}

void Server::HandleFederation(ResponseWriter& w, ServerRequest& r) {
  const int64_t days = views::AdoptionDays(r);
  // One clock reading serves both as the end of the window and as the time of the view, so the two
  // always agree.
  const base::Time now = Now().UTC();
  base::Result<Value> view =
      FederationView(Operator(r).tenant_id, views::LastDays(now, days), days, nullptr, now);
  if (!view) return ServerError(w, r, "The federation view could not be computed", view.error());
  Value::Members m = {{"Chrome", ChromeFor(r, "Federation").ToValue()}};
  // The page template expects a single flat map, so the view's members are appended beside the
  // page chrome.
  for (const auto& member : view->members()) m.push_back(member);
  Render(w, r, 200, "federation", Value::Map(std::move(m)));
}

void Server::HandleFederationJSON(ResponseWriter& w, ServerRequest& r) {
  const int64_t days = views::AdoptionDays(r);
  const base::Time now = Now().UTC();
  std::string doc;
  base::Result<Value> view =
      FederationView(Operator(r).tenant_id, views::LastDays(now, days), days, &doc, now);
  // Failures here are answered through ServerErrorJSON, so a client of the JSON route doesn't get
  // the error page that the HTML route uses.
  if (!view) {
    return ServerErrorJSON(w, r, "The federation view could not be computed", view.error());
  }
  WriteComputedText(w, r, "The federation view could not be encoded", std::move(doc));
}

void Server::HandleFederationRecords(ResponseWriter& w, ServerRequest& r) {
  const base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find("mode");
  // A missing mode becomes an empty string, which the check below refuses; if the parameter is
  // repeated, the first value counts.
  const std::string mode(
      TrimSpace(it == q.values.end() || it->second.empty() ? "" : it->second.front()));
  // The check has to come before ModeOf is used, because that function would quietly label an
  // unknown mode as unclassified. The comparison is exact, so "Digest" is refused with a 400.
  const bool valid = std::any_of(std::begin(kModes), std::end(kModes),
                                 [&](const ModeRow& m) { return m.mode == mode; });
  if (!valid) {
    return Fail(w, r, 400,
                "The records page needs a result mode from this dashboard: "
                "/federation/records?mode=federated&days=30. The federation page links to each "
                "one.");
  }
  const int64_t days = views::AdoptionDays(r);
  const views::Window window = views::LastDays(Now().UTC(), days);
  // The governance count isn't shown on this page, so no counter is passed.
  base::Result<std::vector<FederationClassified>> actions =
      ClassifyActions(Operator(r).tenant_id, window, nullptr);
  if (!actions)
    return ServerError(w, r, "The federation records could not be read", actions.error());
  Value::List rows;
  int64_t total = 0;
  for (const FederationClassified& a : *actions) {
    if (a.mode != mode) continue;
    // Counted before the limit is tested, so the total stays true when the list is cut: 620
    // matching actions give 500 rows, a total of 620 and a page marked as truncated.
    ++total;
    if (rows.size() >= kFederationRowLimit) continue;
    const journal::Intent& in = a.record.intent;
    rows.push_back(Value::Map({{"IntentID", in.intent_id},
                               {"Mode", a.mode},
                               {"ModeLabel", ModeOf(a.mode).label},
                               {"Why", a.why},
                               {"TenantID", in.tenant_id},
                               {"ActorID", in.actor_id},
                               {"Capability", in.capability},
                               {"Action", in.action},
                               {"ResourceID", in.resource_id},
                               {"WorkID", in.work_id},
                               {"SealedAt", a.record.sealed_at}}));
  }
  const ModeRow& m = ModeOf(mode);
  // Must be read before the rows are moved into the page values, or the size would no longer be
  // reliable.
  const int64_t listed = static_cast<int64_t>(rows.size());
  Value::List dnp(FederationDoesNotProve().begin(), FederationDoesNotProve().end());
  Render(
      w, r, 200, "federationrecords",
      Value::Map({{"Chrome", ChromeFor(r, "Federation records: " + std::string(m.label)).ToValue()},
                  {"Days", days},
                  {"Mode", mode},
                  {"ModeLabel", m.label},
                  {"Meaning", m.meaning},
                  {"Window", PageValue(window)},
                  {"Rows", Value::ListOf(std::move(rows))},
                  {"Listed", listed},
                  {"Total", total},
                  {"Truncated", listed < total},
                  {"DoesNotProve", Value::ListOf(std::move(dnp))}}));
}

}  // namespace tevu::console
