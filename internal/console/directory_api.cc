// The agent and capability directory documents: what the directory, the
// scopes and the capability catalogue say, each gap named as a note that
// makes the document "partial" instead of being filled with a guess.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/reach_rows.h"
#include "internal/types/vocabulary.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

struct APIAgentManager {
  std::string id;
  std::string name;
};

const base::json::RecordCodec<APIAgentManager>& JsonCodec(const APIAgentManager*) {
  static const base::json::RecordCodec<APIAgentManager> codec(
      "console.apiAgentManager", {{"id", &APIAgentManager::id}, {"name", &APIAgentManager::name}});
  return codec;
}

struct APIAgentTrust {
  double value = 0;
  double maximum = 1;
  std::string source;
  std::string assessed_at;
};

const base::json::RecordCodec<APIAgentTrust>& JsonCodec(const APIAgentTrust*) {
  static const base::json::RecordCodec<APIAgentTrust> codec(
      "console.apiAgentTrust", {
                                   {"value", &APIAgentTrust::value},
                                   {"maximum", &APIAgentTrust::maximum},
                                   {"source", &APIAgentTrust::source},
                                   {"assessed_at", &APIAgentTrust::assessed_at},
                               });
  return codec;
}

struct APIAgent {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<APIAgentManager> manager;
  std::optional<APIAgentTrust> trust;
  base::List<std::string> scopes;        // nil when unreadable
  base::List<std::string> capabilities;  // nil when no scope names one
  std::string reach = "in_scope";
  std::string reach_note;
};

const base::json::RecordCodec<APIAgent>& JsonCodec(const APIAgent*) {
  static const base::json::RecordCodec<APIAgent> codec(
      "console.apiAgent", {
                              {"id", &APIAgent::id},
                              {"name", &APIAgent::name},
                              {"kind", &APIAgent::kind},
                              {"manager", &APIAgent::manager},
                              {"trust", &APIAgent::trust},
                              {"scopes", &APIAgent::scopes},
                              {"capabilities", &APIAgent::capabilities},
                              {"reach", &APIAgent::reach},
                              {"reach_note", &APIAgent::reach_note},
                          });
  return codec;
}

struct APIAgentDirectory {
  std::vector<APIAgent> agents;
  std::vector<std::string> does_not_prove = {
      "Registration and held scopes do not prove that every execution path enforces them.",
      "A trust score is a supplied assessment, not an authorization decision."};
};

const base::json::RecordCodec<APIAgentDirectory>& JsonCodec(const APIAgentDirectory*) {
  static const base::json::RecordCodec<APIAgentDirectory> codec(
      "console.apiAgentDirectory", {
                                       {"agents", &APIAgentDirectory::agents},
                                       {"does_not_prove", &APIAgentDirectory::does_not_prove},
                                   });
  return codec;
}

struct APICeiling {
  double value = 0;
  bool declared = false;
};

const base::json::RecordCodec<APICeiling>& JsonCodec(const APICeiling*) {
  static const base::json::RecordCodec<APICeiling> codec(
      "console.apiCeiling", {{"value", &APICeiling::value}, {"declared", &APICeiling::declared}});
  return codec;
}

struct APICapabilityHolder {
  std::string id;
  std::string name;
  std::string reach = "in_scope";
};

const base::json::RecordCodec<APICapabilityHolder>& JsonCodec(const APICapabilityHolder*) {
  static const base::json::RecordCodec<APICapabilityHolder> codec(
      "console.apiCapabilityHolder", {
                                         {"id", &APICapabilityHolder::id},
                                         {"name", &APICapabilityHolder::name},
                                         {"reach", &APICapabilityHolder::reach},
                                     });
  return codec;
}

struct APIEnforcement {
  std::string mode;
  std::optional<std::string> boundary;
  std::optional<std::string> basis;
  std::optional<std::string> assessed_at;
  std::vector<std::string> does_not_prove;
};

const base::json::RecordCodec<APIEnforcement>& JsonCodec(const APIEnforcement*) {
  static const base::json::RecordCodec<APIEnforcement> codec(
      "console.apiEnforcement", {
                                    {"mode", &APIEnforcement::mode},
                                    {"boundary", &APIEnforcement::boundary},
                                    {"basis", &APIEnforcement::basis},
                                    {"assessed_at", &APIEnforcement::assessed_at},
                                    {"does_not_prove", &APIEnforcement::does_not_prove},
                                });
  return codec;
}

struct APICapability {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> risk_tier;
  APICeiling per_action_ceiling;
  std::string ceiling_note;
  base::List<APICapabilityHolder> holders;  // nil without holder lists
  APIEnforcement enforcement;
};

const base::json::RecordCodec<APICapability>& JsonCodec(const APICapability*) {
  static const base::json::RecordCodec<APICapability> codec(
      "console.apiCapability", {
                                   {"id", &APICapability::id},
                                   {"name", &APICapability::name},
                                   {"description", &APICapability::description},
                                   {"risk_tier", &APICapability::risk_tier},
                                   {"per_action_ceiling", &APICapability::per_action_ceiling},
                                   {"ceiling_note", &APICapability::ceiling_note},
                                   {"holders", &APICapability::holders},
                                   {"enforcement", &APICapability::enforcement},
                               });
  return codec;
}

struct APICapabilityDirectory {
  std::vector<APICapability> capabilities;
  std::string currency = "USD";
  bool currency_known = true;
  std::string currency_note = "Amounts are denominated in USD by the registration and scope types.";
  std::vector<std::string> does_not_prove = {
      "A declared ceiling is a policy input, not proof that a spend path enforces it.",
      "Holder lists reflect registered scopes; a wildcard scope matches every capability and is "
      "noted above rather than expanded."};
};

const base::json::RecordCodec<APICapabilityDirectory>& JsonCodec(const APICapabilityDirectory*) {
  static const base::json::RecordCodec<APICapabilityDirectory> codec(
      "console.apiCapabilityDirectory",
      {
          {"capabilities", &APICapabilityDirectory::capabilities},
          {"currency", &APICapabilityDirectory::currency},
          {"currency_known", &APICapabilityDirectory::currency_known},
          {"currency_note", &APICapabilityDirectory::currency_note},
          {"does_not_prove", &APICapabilityDirectory::does_not_prove},
      });
  return codec;
}

// The envelope of both documents.
template <typename Data>
struct EvidenceDocument {
  base::Time as_of;
  std::string scope;
  std::string completeness = "complete";
  std::vector<std::string> notes;
  Data data;

  void Note(std::string note) {
    completeness = "partial";
    notes.push_back(std::move(note));
  }
};

template <typename Data>
const base::json::RecordCodec<EvidenceDocument<Data>>& JsonCodec(const EvidenceDocument<Data>*) {
  using Doc = EvidenceDocument<Data>;
  static const base::json::RecordCodec<Doc> codec("console.evidenceDocument",
                                                  {
                                                      {"as_of", &Doc::as_of},
                                                      {"scope", &Doc::scope},
                                                      {"completeness", &Doc::completeness},
                                                      {"notes", &Doc::notes},
                                                      {"data", &Doc::data},
                                                  });
  return codec;
}

// The scope's capability text cut before its last "@".
std::string CapabilityIDOf(std::string_view text) {
  const size_t at = text.rfind('@');
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

template <typename Data>
EvidenceDocument<Data> Envelope(base::Time now, std::string_view tenant_id) {
  EvidenceDocument<Data> doc;
  doc.as_of = now;
  doc.scope = "tenant:" + std::string(tenant_id);
  return doc;
}

APIEnforcement EnforcementView(const views::CapabilityFacts& facts, std::string_view id,
                               base::Time as_of) {
  APIEnforcement e;
  if (!facts.known) {
    e.mode = "unknown";
    e.does_not_prove = {
        "No registered capability resolved for this spelling, so no custody model or wired path "
        "could be read; unknown is never reported as enforced."};
    return e;
  }
  e.assessed_at = as_of.UTC().Format(base::kRFC3339);
  switch (types::EnforcementFor(facts.custody, facts.live_path)) {
    case types::Enforcement::kEnforced:
      e.mode = "enforced";
      e.boundary = "the wired connector path for capability " + std::string(id) + " version " +
                   facts.cap.version;
      e.basis = "registered custody model \"" + views::CustodyModelText(facts.custody) +
                "\" with a wired path reported by the binding table";
      e.does_not_prove = {
          "Enforced applies only to the supplied boundary and evidence basis; it is not a claim "
          "about every route to the underlying system."};
      break;
    case types::Enforcement::kObserved:
      e.mode = "observed";
      e.basis =
          "the registered custody model is pass_through: the actor holds the credential, so TEVU "
          "records the decision and cannot prevent the call";
      e.does_not_prove = {
          "Observed means TEVU records the decision without preventing the call; observation "
          "counts toward no coverage numerator."};
      break;
    default:
      e.mode = "unknown";
      e.basis =
          "the capability is registered with no live enforcement path, so a rejection would not "
          "prevent the effect";
      e.does_not_prove = {
          "Registered so it can be reviewed, owned and reported; no live enforcement path is "
          "established, and unknown is never reported as enforced."};
  }
  return e;
}

}  // namespace

void Server::HandleAPIAgents(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  auto doc = Envelope<APIAgentDirectory>(Now().UTC(), op.tenant_id);
  if (actor_lister_ == nullptr) {
    doc.Note(
        "The directory wired to this console does not expose a listing of registered actors, so "
        "this list is empty rather than guessed.");
    return WriteJSON(w, 200, doc);
  }
  for (const types::ActorRef& actor : actor_lister_->Actors(op.tenant_id)) {
    APIAgent a;
    a.id = a.name = actor.actor_id;
    const bool person = actor.kind == types::ActorKind::kHuman;
    a.kind = person ? "human" : "agent";
    if (actor.trust_score > 0) {
      a.trust = APIAgentTrust{.value = actor.trust_score,
                              .source = "directory registration: rolling evaluation pass rate"};
    }
    if (!person) {
      if (std::optional<types::ManagerEntry> m = actor.PrimaryManager()) {
        const bool known = deps_.directory->Actor(op.tenant_id, m->actor_id).has_value();
        a.manager = APIAgentManager{m->actor_id, known ? m->actor_id : ""};
      }
    }
    base::Result<std::vector<types::Scope>> scopes =
        deps_.directory->Scopes(op.tenant_id, actor.actor_id);
    if (!scopes) {
      doc.Note("Scopes for actor " + actor.actor_id +
               " could not be read, so scopes and capabilities are null for that actor.");
    } else {
      a.scopes = base::List<std::string>::Empty();
      std::set<std::string> seen;
      for (const types::Scope& s : *scopes) {
        a.scopes.push_back(s.capability);
        std::string id = CapabilityIDOf(s.capability);
        if (id.empty() || !seen.insert(id).second) continue;
        a.capabilities.push_back(std::move(id));
      }
    }
    doc.data.agents.push_back(std::move(a));
  }
  WriteJSON(w, 200, doc);
}

void Server::HandleAPICapabilities(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const base::Time now = Now().UTC();
  auto doc = Envelope<APICapabilityDirectory>(now, op.tenant_id);
  // Holders per capability id, and every listed actor's scopes for the
  // tightest holder cap (an unreadable actor left out).
  std::map<std::string, std::set<std::string>> holders;
  std::vector<std::vector<types::Scope>> listed_scopes;
  const bool lists = actor_lister_ != nullptr;
  if (lists) {
    int64_t wildcards = 0;
    for (const types::ActorRef& actor : actor_lister_->Actors(op.tenant_id)) {
      base::Result<std::vector<types::Scope>> scopes =
          deps_.directory->Scopes(op.tenant_id, actor.actor_id);
      if (!scopes) {
        doc.Note("Scopes for actor " + actor.actor_id +
                 " could not be read, so holder lists may be incomplete.");
        continue;
      }
      for (const types::Scope& s : *scopes) {
        if (s.capability == "*") {
          ++wildcards;
          continue;
        }
        std::string id = CapabilityIDOf(s.capability);
        if (id.empty()) continue;
        holders[id].insert(actor.actor_id);
      }
      listed_scopes.push_back(*std::move(scopes));
    }
    if (wildcards > 0) {
      doc.Note(
          "One or more wildcard scopes are held; a wildcard matches every capability, so holder "
          "lists understate reach for those actors.");
    }
  } else {
    doc.Note(
        "The directory wired to this console does not expose a listing of registered actors, so "
        "holder lists are null rather than guessed.");
  }
  std::set<std::string> ids;
  for (const auto& [id, _] : holders) ids.insert(id);
  if (deps_.catalog == nullptr) {
    doc.Note(
        "The capability catalog is not wired to this console, so only capabilities named by held "
        "scopes are listed.");
  } else if (base::Result<std::vector<types::Capability>> caps = deps_.catalog->Capabilities();
             !caps) {
    doc.Note(
        "The capability catalog could not be read, so only capabilities named by held scopes are "
        "listed.");
  } else {
    for (const types::Capability& c : *caps) ids.insert(c.capability_id);
  }
  const views::Sources src = ViewSources(deps_);
  for (const std::string& id : ids) {
    APICapability c;
    c.id = c.name = id;
    const views::CapabilityFacts facts = views::ResolveCapability(src, op.tenant_id, id);
    if (facts.known) c.risk_tier = types::String(facts.cap.risk_tier);
    double tightest = 0;
    for (const std::vector<types::Scope>& scopes : listed_scopes) {
      for (const types::Scope& s : scopes) {
        if (s.capability == "*" || CapabilityIDOf(s.capability) != id || !(s.spend_cap_usd > 0)) {
          continue;
        }
        if (tightest == 0 || s.spend_cap_usd < tightest) tightest = s.spend_cap_usd;
      }
    }
    if (facts.known && facts.cap.cost_ceiling_usd > 0) {
      c.per_action_ceiling = {facts.cap.cost_ceiling_usd, true};
      c.ceiling_note = "Declared by the capability registration.";
    } else if (tightest > 0) {
      c.per_action_ceiling = {tightest, true};
      c.ceiling_note =
          "No ceiling is declared by the registration; the value is the tightest per-action cap "
          "declared by a holder scope.";
    } else {
      c.ceiling_note = "No per-action monetary ceiling is declared. This is not a zero ceiling.";
    }
    if (lists) {
      c.holders = base::List<APICapabilityHolder>::Empty();
      auto it = holders.find(id);
      if (it != holders.end()) {
        for (const std::string& holder : it->second) c.holders.push_back({holder, holder});
      }
    }
    c.enforcement = EnforcementView(facts, id, now);
    doc.data.capabilities.push_back(std::move(c));
  }
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
