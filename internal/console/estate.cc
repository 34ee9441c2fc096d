// The estate wiring view: every registered capability version with its one
// enforcement label, what stands between each capability that is not
// enforced and enforcement, and the destinations those capabilities can
// still reach without the system, ranked. Reads only.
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
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::RecordCodec;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

constexpr size_t kTopDestinations = 10;

void CountBlocked(EstatePage& page, EstateCapabilityView& c, types::Enforcement e,
                  bool custody_known) {
  if (e == types::Enforcement::kEnforced) {
    c.blocked_by = "nothing";
    c.next_step =
        "nothing: a wired path resolves the credential, so a rejection prevents the effect";
  } else if (custody_known && c.custody_enforces && !c.destinations.empty()) {
    c.blocked_by = "egress";
    c.next_step = "block direct egress to " + views::JoinParts(c.destinations, ", ") +
                  " and wire the path; the registration's own custody model then makes a refusal "
                  "stop the call";
    ++page.needs_egress_block;
  } else if (custody_known && c.custody_enforces) {
    c.blocked_by = "destination";
    c.next_step =
        "declare the destination the capability is registered against; there is nothing to block "
        "yet";
    ++page.no_destination;
  } else if (custody_known) {
    c.blocked_by = "custody";
    c.next_step =
        "move the credential to TEVU custody (the registered custody model is pass_through, "
        "which types.EnforcementFor labels observed whatever the wiring says); blocking direct "
        "egress first is still worth doing";
    ++page.needs_custody_change;
  } else {
    c.blocked_by = "custody";
    c.next_step =
        "the recorded custody model is not one TEVU recognises, so the console claims no "
        "enforcement; re-register the capability with a custody model TEVU defines";
    ++page.needs_custody_change;
  }
}

Value DestinationValue(const EstateDestinationView& d) {
  Value::List caps(d.capabilities.begin(), d.capabilities.end());
  return Value::Map({{"Host", d.host},
                     {"Capabilities", Value::ListOf(std::move(caps))},
                     {"Count", d.count},
                     {"RequiresEgressBlock", d.requires_egress_block},
                     {"RequiresCustodyChange", d.requires_custody_change}});
}

Value CapabilityValue(const EstateCapabilityView& c) {
  Value::List dests(c.destinations.begin(), c.destinations.end());
  return Value::Map({{"CapabilityID", c.capability_id},
                     {"Version", c.version},
                     {"Kind", c.kind},
                     {"Owner", c.owner},
                     {"DataClass", c.data_class},
                     {"RiskTier", c.risk_tier},
                     {"Custody", c.custody},
                     {"CustodyEnforces", c.custody_enforces},
                     {"Endpoint", c.endpoint},
                     {"Destinations", Value::ListOf(std::move(dests))},
                     {"LivePath", c.live_path},
                     {"Enforcement", PageValue(c.enforcement)},
                     {"BlockedBy", c.blocked_by},
                     {"NextStep", c.next_step}});
}

// The JSON document's records.
struct EstateCountsJSON {
  int64_t registered = 0, enforced = 0, observed = 0, inventory = 0;
  std::string note;
};
struct EstateToEnforceJSON {
  int64_t requires_egress_block = 0, requires_custody_change = 0, no_destination = 0;
  std::string note;
};
struct EstateDestinationJSON {
  std::string host;
  base::List<std::string> capabilities;
  int64_t count = 0, requires_egress_block = 0, requires_custody_change = 0;
};
struct EstateRowJSON {
  std::string capability_id, version, kind, owner, risk_tier, data_class, custody;
  bool live_path = false;
  std::string enforcement, blocked_by, next_step;
  base::List<std::string> destinations;  // null when the capability names none
};
struct EstateJSONDoc {
  std::string schema;
  std::string tenant_id;
  base::Time generated_at;
  bool catalogue_wired = false, bindings_wired = false;
  EstateCountsJSON capabilities;
  EstateToEnforceJSON to_enforce;
  base::List<EstateDestinationJSON> direct_destinations;
  base::List<EstateRowJSON> rows;
  base::List<std::string> notes;  // left out when empty
  base::List<std::string> does_not_prove;
};

const RecordCodec<EstateCountsJSON>& JsonCodec(const EstateCountsJSON*) {
  using T = EstateCountsJSON;
  static const RecordCodec<T> codec("console.estateCapabilities", {{"registered", &T::registered},
                                                                   {"enforced", &T::enforced},
                                                                   {"observed", &T::observed},
                                                                   {"inventory", &T::inventory},
                                                                   {"note", &T::note}});
  return codec;
}
const RecordCodec<EstateToEnforceJSON>& JsonCodec(const EstateToEnforceJSON*) {
  using T = EstateToEnforceJSON;
  static const RecordCodec<T> codec("console.estateToEnforce",
                                    {{"requires_egress_block", &T::requires_egress_block},
                                     {"requires_custody_change", &T::requires_custody_change},
                                     {"no_destination", &T::no_destination},
                                     {"note", &T::note}});
  return codec;
}
const RecordCodec<EstateDestinationJSON>& JsonCodec(const EstateDestinationJSON*) {
  using T = EstateDestinationJSON;
  static const RecordCodec<T> codec("console.estateDestination",
                                    {{"host", &T::host},
                                     {"capabilities", &T::capabilities},
                                     {"count", &T::count},
                                     {"requires_egress_block", &T::requires_egress_block},
                                     {"requires_custody_change", &T::requires_custody_change}});
  return codec;
}
const RecordCodec<EstateRowJSON>& JsonCodec(const EstateRowJSON*) {
  using T = EstateRowJSON;
  static const RecordCodec<T> codec("console.estateRow", {{"capability_id", &T::capability_id},
                                                          {"version", &T::version},
                                                          {"kind", &T::kind},
                                                          {"owner", &T::owner},
                                                          {"risk_tier", &T::risk_tier},
                                                          {"data_class", &T::data_class},
                                                          {"custody", &T::custody},
                                                          {"live_path", &T::live_path},
                                                          {"enforcement", &T::enforcement},
                                                          {"blocked_by", &T::blocked_by},
                                                          {"next_step", &T::next_step},
                                                          {"destinations", &T::destinations}});
  return codec;
}
const RecordCodec<EstateJSONDoc>& JsonCodec(const EstateJSONDoc*) {
  using T = EstateJSONDoc;
  static const RecordCodec<T> codec("console.estateDocument",
                                    {{"schema", &T::schema},
                                     {"tenant_id", &T::tenant_id},
                                     {"generated_at", &T::generated_at},
                                     {"catalogue_wired", &T::catalogue_wired},
                                     {"bindings_wired", &T::bindings_wired},
                                     {"capabilities", &T::capabilities},
                                     {"to_enforce", &T::to_enforce},
                                     {"direct_destinations", &T::direct_destinations},
                                     {"rows", &T::rows},
                                     {"notes", &T::notes, base::json::kOmitEmpty},
                                     {"does_not_prove", &T::does_not_prove}});
  return codec;
}

}  // namespace

std::string AuthorityOfEndpoint(std::string_view endpoint) {
  std::string_view t = TrimSpace(endpoint);
  if (t.empty()) return "";
  base::Result<base::url::Url> u = base::url::Parse(t);
  if (!u || u->scheme.empty()) return "";
  if (!u->host.empty()) return u->host;
  return u->opaque;
}

std::vector<std::string> CapabilityDestinations(const types::Capability& c) {
  std::vector<std::string> candidates = {AuthorityOfEndpoint(c.endpoint)};
  candidates.insert(candidates.end(), c.egress_allowlist.begin(), c.egress_allowlist.end());
  std::vector<std::string> out;
  for (const std::string& raw : candidates) {
    std::string host = base::text::ToLower(TrimSpace(raw));
    if (host.empty() || std::find(out.begin(), out.end(), host) != out.end()) continue;
    out.push_back(std::move(host));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<EstatePage> EstateFor(const views::Sources& src, std::string_view tenant_id) {
  EstatePage page;
  page.bindings_wired = src.bindings != nullptr;
  if (src.catalog == nullptr) {
    page.notes.push_back(
        "no capability catalogue is wired to this console, so the registry cannot be listed and "
        "no estate number is computed; a page of zeroes would read as an empty estate");
    return page;
  }
  base::Result<std::vector<types::Capability>> caps = src.catalog->Capabilities();
  if (!caps) return Errorf("capability catalog: %w", caps.error());
  page.catalogue_wired = true;
  page.registered = static_cast<int64_t>(caps->size());
  std::map<std::string, EstateDestinationView> by_host;
  for (const types::Capability& cap : *caps) {
    const bool live = views::CapabilityLivePath(src, tenant_id, cap);
    const types::Enforcement e = types::EnforcementFor(cap.custody, live);
    if (e == types::Enforcement::kEnforced) {
      ++page.enforced;
    } else if (e == types::Enforcement::kObserved) {
      ++page.observed;
    } else {
      ++page.inventory;
    }
    const std::string custody = views::CustodyModelText(cap.custody);
    const bool custody_known = custody != "custody unrecognised";
    EstateCapabilityView v{
        .capability_id = cap.capability_id,
        .version = cap.version,
        .kind = types::String(cap.kind),
        .owner = cap.owner,
        .data_class = types::String(cap.data_class),
        .risk_tier = types::String(cap.risk_tier),
        .custody = custody,
        .custody_enforces = custody_known && cap.custody != types::CustodyKind::kPassThrough,
        .endpoint = cap.endpoint,
        .destinations = CapabilityDestinations(cap),
        .live_path = live,
        .enforcement = views::EnforcementLabelFor(cap.custody, live),
    };
    CountBlocked(page, v, e, custody_known);
    if (e != types::Enforcement::kEnforced) {
      for (const std::string& host : v.destinations) {
        EstateDestinationView& d = by_host[host];
        d.host = host;
        d.capabilities.push_back(cap.capability_id);
        ++d.count;
        if (v.blocked_by == "egress") ++d.requires_egress_block;
        if (v.blocked_by == "custody") ++d.requires_custody_change;
      }
    }
    page.capabilities.push_back(std::move(v));
  }
  std::stable_sort(page.capabilities.begin(), page.capabilities.end(),
                   [](const EstateCapabilityView& a, const EstateCapabilityView& b) {
                     if (a.capability_id != b.capability_id)
                       return a.capability_id < b.capability_id;
                     return a.version < b.version;
                   });
  for (auto& [host, d] : by_host) {
    std::sort(d.capabilities.begin(), d.capabilities.end());
    page.destinations.push_back(std::move(d));
  }
  std::stable_sort(page.destinations.begin(), page.destinations.end(),
                   [](const EstateDestinationView& a, const EstateDestinationView& b) {
                     if (a.count != b.count) return a.count > b.count;
                     return a.host < b.host;
                   });
  page.direct_destinations = static_cast<int64_t>(page.destinations.size());
  const size_t top = std::min(page.destinations.size(), kTopDestinations);
  page.top_destinations.assign(page.destinations.begin(), page.destinations.begin() + top);
  if (page.destinations.size() > kTopDestinations) {
    page.notes.push_back(
        Sprintf("%d destinations are reachable directly; the page prints the top %d and the JSON "
                "document carries every one",
                page.destinations.size(), kTopDestinations));
  }
  page.summary = Sprintf("%s: %d enforced, %d observed, %d inventory",
                         views::CountWord(page.registered, "registered capability version",
                                          "registered capability versions"),
                         page.enforced, page.observed, page.inventory);
  if (!page.bindings_wired) {
    page.notes.push_back(
        "no wired-path table is wired to this console, so no permission is labelled enforced and "
        "every destination stays on the direct-reach list; the console will not claim a path it "
        "cannot see");
  }
  page.notes.push_back(
      "an egress block moves a capability to enforced only when its registered custody model "
      "enforces; a pass_through capability must move its credential to TEVU custody, and the two "
      "populations are counted separately");
  page.notes.push_back(
      "the capability catalogue is the registry's own list, which includes RETIRED versions: a "
      "retired registration is counted here as registered and is not a live permission, because "
      "a capability carries no retirement flag to this surface");
  return page;
}

base::Result<std::string> BuildEstateJSON(std::string_view tenant_id, base::Time now,
                                          const EstatePage& page) {
  EstateJSONDoc doc;
  doc.schema = "tevu/estate-wiring/1";
  doc.tenant_id = std::string(tenant_id);
  doc.generated_at = now.UTC().Truncate(base::Duration::kSecond);
  doc.catalogue_wired = page.catalogue_wired;
  doc.bindings_wired = page.bindings_wired;
  doc.capabilities = {page.registered, page.enforced, page.observed, page.inventory,
                      "the registered/enforced/observed/inventory counts describe the registry "
                      "when this document was served; observed and inventory are NOT coverage, "
                      "and the catalogue includes retired versions (a retired registration is not "
                      "a live permission)"};
  doc.to_enforce = {page.needs_egress_block, page.needs_custody_change, page.no_destination,
                    "counts of capabilities, and they are disjoint: egress means an enforcing "
                    "custody model with no live path, custody means pass_through (an egress block "
                    "is not sufficient), and destination means the registration names nowhere to "
                    "block"};
  doc.direct_destinations = base::List<EstateDestinationJSON>::Empty();
  for (const EstateDestinationView& d : page.destinations) {
    doc.direct_destinations.push_back({d.host, base::List<std::string>(d.capabilities), d.count,
                                       d.requires_egress_block, d.requires_custody_change});
  }
  doc.rows = base::List<EstateRowJSON>::Empty();
  for (const EstateCapabilityView& c : page.capabilities) {
    EstateRowJSON row{c.capability_id,     c.version,    c.kind,      c.owner,
                      c.risk_tier,         c.data_class, c.custody,   c.live_path,
                      c.enforcement.label, c.blocked_by, c.next_step, {}};
    if (!c.destinations.empty()) row.destinations = base::List<std::string>(c.destinations);
    doc.rows.push_back(std::move(row));
  }
  for (const std::string& n : page.notes) doc.notes.push_back(n);
  doc.does_not_prove = base::List<std::string>(std::vector<std::string>{
      "it does not prove a destination is unreachable: the console cannot see the network, only "
      "the registrations and the wired paths",
      "it does not count an observed capability as enforced: pass_through custody is labelled "
      "observed by types.EnforcementFor whatever the wiring says",
      "it does not count a registered capability as coverage: an inventory capability is "
      "registered so it can be reviewed, and a rejection would not prevent the effect",
      "it does not verify that an egress block was applied: the recipes prove the block with a "
      "command whose failure is the proof, and the operator runs it"});
  return base::json::Encode(doc, {.indent = "  "});
}

void Server::HandleEstate(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  base::Result<EstatePage> page = EstateFor(ViewSources(deps_), op.tenant_id);
  if (!page) return ServerError(w, r, "The estate wiring view could not be computed", page.error());
  Value::List caps, dests;
  for (const EstateCapabilityView& c : page->capabilities) caps.push_back(CapabilityValue(c));
  for (const EstateDestinationView& d : page->top_destinations)
    dests.push_back(DestinationValue(d));
  Value::List notes(page->notes.begin(), page->notes.end());
  Render(w, r, 200, "estate",
         Value::Map({{"Chrome", ChromeFor(r, "Estate wiring").ToValue()},
                     {"Now", Now().UTC()},
                     {"CatalogueWired", page->catalogue_wired},
                     {"BindingsWired", page->bindings_wired},
                     {"Registered", page->registered},
                     {"Enforced", page->enforced},
                     {"Observed", page->observed},
                     {"Inventory", page->inventory},
                     {"NeedsEgressBlock", page->needs_egress_block},
                     {"NeedsCustodyChange", page->needs_custody_change},
                     {"NoDestination", page->no_destination},
                     {"DirectDestinations", page->direct_destinations},
                     {"TopDestinations", Value::ListOf(std::move(dests))},
                     {"Capabilities", Value::ListOf(std::move(caps))},
                     {"Summary", page->summary},
                     {"Notes", Value::ListOf(std::move(notes))}}));
}

void Server::HandleEstateJSON(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  base::Result<EstatePage> page = EstateFor(ViewSources(deps_), op.tenant_id);
  if (!page) {
    return ServerErrorJSON(w, r, "The estate wiring document could not be computed", page.error());
  }
  WriteComputedText(w, r, "The estate wiring document could not be encoded",
                    BuildEstateJSON(op.tenant_id, Now().UTC(), *page));
}

}  // namespace tevu::console
