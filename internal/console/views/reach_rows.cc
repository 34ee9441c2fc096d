/*
 * Resolves the capability a scope declares and turns the result into display rows, labels and
 * sentences. ReachRow drives the work: ResolveCapability gathers the facts, EnforcementLabelFor
 * derives the label from custody and live path, and the ReachRow* helpers fill verbs, resources
 * and data classes from the scope first and the registration second. Source pointers are tested
 * for null before use, and a gap becomes a fixed sentence instead of an error. CountReach and
 * ReachSummary then work on finished rows.
 */
#include "internal/console/views/reach_rows.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/custody/custody.h"
#include "internal/types/tier.h"

namespace tevu::console::views {

using base::text::Sprintf;
using base::text::TrimSpace;
using types::Enforcement;

std::string EnforcementTone(Enforcement e) {
  switch (e) {
    case Enforcement::kEnforced:
      return "ok";
    case Enforcement::kObserved:
      return "warn";
    default:
      return "muted";
  }
}

std::string EnforcementDetail(Enforcement e) {
  switch (e) {
    case Enforcement::kEnforced:
      return "TEVU holds or issues the credential for this permission, and a rejection prevents "
             "the effect.";
    case Enforcement::kObserved:
      return "The actor holds the credential: TEVU recorded the decision and cannot prevent the "
             "call. Observation is not enforcement.";
    default:
      return "Registered so it can be reviewed, owned and reported; no live enforcement path is "
             "established, so a rejection would not prevent the effect.";
  }
}

EnforcementLabelView EnforcementLabelFor(types::CustodyKind custody, bool live_path) {
  // Label, tone and detail all come from this one value, so they cannot disagree within a view.
  Enforcement e = types::EnforcementFor(custody, live_path);
  return {.label = types::String(e), .tone = EnforcementTone(e), .detail = EnforcementDetail(e)};
}

CustodyView ViewCustody(std::string_view raw) {
  if (std::optional<types::CustodyKind> kind = types::ParseCustodyKind(raw)) {
    // Any kind that parses counts as enforced except pass-through; no live path is consulted here,
    // unlike in EnforcementLabelFor.
    return {.label = custody::Label(*kind),
            .known = true,
            .enforced = *kind != types::CustodyKind::kPassThrough};
  }
  // known and enforced keep their false defaults; only the label tells an empty text from one that
  // does not parse.
  return {.label = raw.empty() ? "custody not recorded" : "custody unrecognised"};
}

std::string CustodyModelText(types::CustodyKind kind) {
  int64_t n = static_cast<int64_t>(kind);
  // The number is checked before it is named, so kCustodyUnrecorded (-1) and a stray cast such as
  // 9 both give the fixed text.
  if (n < 0 || n > 4) return "custody unrecognised";
  return types::String(kind);
}

std::pair<std::string, std::string> SplitCapabilityPin(std::string_view text) {
  // Searching from the end lets an id contain "@" itself: "a@b@2" splits into "a@b" and "2".
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

CapabilityFacts ResolveCapability(const Sources& src, std::string_view tenant_id,
                                  std::string_view declared) {
  CapabilityFacts f;
  // Trimming applies to this test alone. " * " is a wildcard, but " crm.read" keeps its blank for
  // the look-up, and "*@2" is treated as an ordinary id "*" with pin "2".
  f.wildcard = TrimSpace(declared) == "*";
  auto [id, pin] = SplitCapabilityPin(declared);
  f.pin = pin;
  if (!f.wildcard && src.capabilities != nullptr) {
    // An empty pin selects Latest, so "crm.read@" resolves like "crm.read".
    std::optional<types::Capability> cap =
        pin.empty() ? src.capabilities->Latest(id) : src.capabilities->Get(id, pin);
    if (cap) {
      f.known = true;
      f.cap = std::move(*cap);
    }
  }
  // Without a registered version, custody stays kCustodyUnrecorded and live_path stays false, so
  // nothing downstream can take an unresolved capability for a wired one.
  if (f.known) {
    f.custody = f.cap.custody;
    f.live_path = CapabilityLivePath(src, tenant_id, f.cap);
  }
  return f;
}

bool CapabilityLivePath(const Sources& src, std::string_view tenant_id,
                        const types::Capability& cap) {
  // The binding is looked up for the exact version: a path wired for version "1" does not make
  // version "2" live.
  return src.bindings != nullptr &&
         src.bindings->Binding(tenant_id, cap.capability_id, cap.version).has_value();
}

std::vector<ResourceView> ResourceRows(const Sources& src, std::string_view tenant_id,
                                       std::span<const std::string> ids) {
  std::vector<ResourceView> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // The id is set before any look-up, so an unresolved id still gets its row and a repeated id
    // gets one row per occurrence.
    ResourceView v{.id = id};
    if (src.resources == nullptr) {
      v.note =
          "the resource inventory is not wired to this console, so this id could not be "
          "resolved";
    } else if (std::optional<types::Resource> r = src.resources->Get(tenant_id, id)) {
      v.resolved = true;
      v.kind = types::String(r->kind);
      v.locator = r->locator;
      v.data_class = types::String(r->data_class);
      v.owner = r->owner;
    } else {
      v.note = "no resource with this id is registered in this tenant";
    }
    out.push_back(std::move(v));
  }
  return out;
}

bool ActorRegistered(const Sources& src, std::string_view tenant_id, std::string_view actor_id) {
  return !actor_id.empty() && src.directory != nullptr &&
         src.directory->Actor(tenant_id, actor_id).has_value();
}

ReachRowView ReachRow(const Sources& src, std::string_view tenant_id, const types::Scope& scope) {
  ReachRowView row;
  row.declared = scope.capability;
  // This is the provisional id, shown when nothing resolves; a found registration overwrites it
  // below.
  row.capability_id = SplitCapabilityPin(scope.capability).first;
  row.tier_ceiling = types::String(scope.max_tier);
  row.requires_dual = scope.requires_dual;
  // Zero and negative caps both read as no cap declared.
  row.spend_cap = scope.spend_cap_usd > 0 ? Usd(scope.spend_cap_usd) : std::string(kNoPerActionCap);

  CapabilityFacts facts = ResolveCapability(src, tenant_id, scope.capability);
  if (facts.known) {
    row.known = true;
    row.capability_id = facts.cap.capability_id;
    row.version = facts.cap.version;
    row.kind = types::String(facts.cap.kind);
    row.custody = CustodyModelText(facts.cap.custody);
    row.live_path = facts.live_path;
  } else if (facts.wildcard) {
    row.version = "every capability this scope matches";
    row.version_note =
        "a wildcard scope names no capability version, so the console cannot read one custody "
        "model or one wired path from it";
    row.custody = "no single custody model: this scope matches every capability";
  } else {
    // The missing registry must be tested first, because the pin is split off even without one;
    // otherwise "crm.read@1" on an unwired console would be reported as an unregistered version.
    if (src.capabilities == nullptr) {
      row.version_note =
          "no capability registry is wired to this console, so no version or custody model can "
          "be resolved";
    } else if (!facts.pin.empty()) {
      row.version_note = "the pinned version is not registered, or it has been retired";
    } else {
      row.version_note = "no active version of this capability is registered";
    }
    row.custody = "no registered capability resolved";
  }
  // Unresolved and wildcard rows pass kCustodyUnrecorded with no live path here, which yields the
  // label "inventory".
  row.enforcement = EnforcementLabelFor(facts.custody, row.live_path);
  row.verbs = ReachRowVerbs(src, scope, facts.cap, facts.known);
  std::tie(row.resources, row.resource_note) =
      ReachRowResources(src, tenant_id, scope, facts.cap, facts.known);
  std::tie(row.data_classes, row.data_class_note) =
      ReachRowDataClasses(scope, facts.cap, facts.known);
  return row;
}

std::vector<ReachRowView> ReachRows(const Sources& src, std::string_view tenant_id,
                                    std::span<const types::Scope> scopes) {
  std::vector<ReachRowView> out;
  out.reserve(scopes.size());
  for (const types::Scope& s : scopes) out.push_back(ReachRow(src, tenant_id, s));
  return out;
}

std::string ReachRowVerbs(const Sources& src, const types::Scope& scope,
                          const types::Capability& cap, bool known) {
  // Actions named by the scope are shown as they are, even if the capability did not resolve; only
  // a scope without actions needs the registration.
  if (!scope.actions.empty()) return VerbsText(scope.actions);
  if (!known) {
    return src.capabilities != nullptr
               ? "all declared, but no capability is registered to declare them"
               : "all declared, but the capability registry is not wired, so the declared actions "
                 "are unknown";
  }
  // A registration without actions stands for the one action invoke.
  std::vector<types::Action> declared = cap.EffectiveActions();
  return "all declared (" + VerbsText(declared) + ")";
}

std::pair<std::vector<ResourceView>, std::string> ReachRowResources(const Sources& src,
                                                                    std::string_view tenant_id,
                                                                    const types::Scope& scope,
                                                                    const types::Capability& cap,
                                                                    bool known) {
  std::vector<std::string> ids(scope.resource_ids.begin(), scope.resource_ids.end());
  std::string note;
  // The registration's resource stands in only when the scope names none. The note is set here
  // alone, so rows taken from the scope carry an empty one.
  if (ids.empty() && known && !cap.resource_id.empty()) {
    ids.push_back(cap.resource_id);
    note = "named by the capability registration; the scope does not narrow it";
  }
  std::vector<ResourceView> rows = ResourceRows(src, tenant_id, ids);
  // ResourceRows returns a row even for an id it cannot resolve, so an empty result means that
  // neither the scope nor the registration named a resource.
  if (!rows.empty()) return {std::move(rows), note};
  if (!known) {
    return {{},
            "the scope names no resources and no capability is registered to declare one: the "
            "console cannot say what this permission touches"};
  }
  return {{},
          "the scope names no resources and the capability declares none: this permission is "
          "not bound to a resource, so the console cannot say what it touches"};
}

std::pair<std::string, std::string> ReachRowDataClasses(const types::Scope& scope,
                                                        const types::Capability& cap, bool known) {
  if (!scope.data_classes.empty()) {
    std::string names;
    for (types::DataClassification c : scope.data_classes) {
      if (!names.empty()) names += ", ";
      names += types::String(c);
    }
    return {names, "restricted by the scope"};
  }
  // cap is the zero capability when nothing resolved, so its data class must not be quoted as if
  // it had been registered.
  if (!known) {
    return {"unrestricted",
            "the scope narrows no class, and no capability is registered to "
            "declare one"};
  }
  return {"unrestricted", "the scope narrows no class; the capability is registered for " +
                              types::String(cap.data_class)};
}

std::string Usd(double v) { return Sprintf("%.2f", v); }

std::string VerbsText(std::span<const types::Action> actions) {
  std::string text = types::FormatActionsGrouped(actions);
  return text.empty() ? "no actions recorded" : text;
}

std::pair<std::string, bool> DataClassText(std::string_view raw) {
  for (std::string_view name : {"public", "internal", "pii", "phi", "financial"}) {
    // The match is exact, so "PII" is unrecognised, and the rejected text itself is not returned.
    if (raw == name) return {std::string(raw), true};
  }
  return {"unrecognised", false};
}

std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    // The test looks at the text built so far, not at the position, which is why leading empty
    // parts leave no separator.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string CountWord(int64_t n, std::string_view singular, std::string_view plural) {
  // Only exactly 1 takes the singular; 0 takes the plural.
  return Sprintf("%d %s", n, n == 1 ? singular : plural);
}

ReachCounts CountReach(std::span<const ReachRowView> rows) {
  ReachCounts c;
  for (const ReachRowView& row : rows) {
    // Rows are matched by the label text that types::String produced. If those names change, these
    // comparisons must change too, or the rows fall silently into inventory. The three counts add
    // up to the number of rows.
    if (row.enforcement.label == "enforced") {
      ++c.enforced;
    } else if (row.enforcement.label == "observed") {
      ++c.observed;
    } else {
      ++c.inventory;
    }
  }
  return c;
}

std::string ReachSummary(std::span<const ReachRowView> rows, const ReachCounts& counts) {
  // The counts are printed as passed and not recomputed, so they must come from CountReach over
  // the same rows. Two rows, one enforced and one inventory, read "2 registered scopes: 1
  // enforced, 0 observed, 1 inventory".
  return Sprintf(
      "%s: %d enforced, %d observed, %d inventory",
      CountWord(static_cast<int64_t>(rows.size()), "registered scope", "registered scopes"),
      counts.enforced, counts.observed, counts.inventory);
}

}  // namespace tevu::console::views
