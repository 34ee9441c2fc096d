// What one permission really touches and whether the system can stop it: a
// declared capability resolved against the registry and the wiring, resource
// ids resolved against the inventory, the reach row of one scope, the
// enforcement label every permission and receipt carries, and the small text
// helpers the console's rows share.
//
//   CapabilityFacts f = ResolveCapability(src, "t1", "crm.read@2");
//   EnforcementLabelView l = EnforcementLabelFor(f.custody, f.live_path);
//   ReachRowView row = ReachRow(src, "t1", scope);
//
// An enforcement label comes only from the custody kind of the registration
// and from whether the tenant has a wired path for that version; a missing
// source, an unresolved id or a value outside the vocabulary is shown by a
// fixed sentence. Pure functions of their inputs and the sources; never fail.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_REACH_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_REACH_ROWS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/console/views/sources.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/scope.h"
#include "internal/types/vocabulary.h"

namespace tevu::console::views {

// A custody kind that names no kind: the custody of an unresolved capability.
inline constexpr types::CustodyKind kCustodyUnrecorded = static_cast<types::CustodyKind>(-1);

// The texts shared by several rows.
inline constexpr std::string_view kNoPerActionCap = "no per-action cap declared";
inline constexpr std::string_view kUnnamedPrincipal = "a principal the register did not name";

// An enforcement label (JSON keys "label", "tone", "detail").
struct EnforcementLabelView {
  std::string label;
  std::string tone;
  std::string detail;
  friend bool operator==(const EnforcementLabelView&, const EnforcementLabelView&) = default;
};

// A recorded custody text as shown (JSON keys "label", "known", "enforced").
struct CustodyView {
  std::string label;
  bool known = false;
  bool enforced = false;
  friend bool operator==(const CustodyView&, const CustodyView&) = default;
};

// What could be resolved about one declared capability.
struct CapabilityFacts {
  bool wildcard = false;  // the declared text, trimmed, is "*"
  std::string pin;        // the text after the last "@"; empty without one
  bool known = false;     // a registered version was found
  types::Capability cap;  // that version; zero when unresolved
  types::CustodyKind custody = kCustodyUnrecorded;
  bool live_path = false;  // known and wired for the tenant and version
};

// One resource id as the inventory resolved it.
struct ResourceView {
  std::string id;  // exactly as passed in
  bool resolved = false;
  std::string kind;
  std::string locator;
  std::string data_class;  // a class name, or "unknown"
  std::string owner;
  std::string note;  // why it did not resolve
  friend bool operator==(const ResourceView&, const ResourceView&) = default;
};

// One scope of an actor as the reach page and the cockpit show it.
struct ReachRowView {
  std::string declared;
  std::string capability_id;
  std::string version;
  std::string kind;  // "skill" or "tool", known only
  bool known = false;
  std::string version_note;
  std::string verbs;
  std::vector<ResourceView> resources;
  std::string resource_note;
  std::string data_classes;
  std::string data_class_note;
  std::string tier_ceiling;
  std::string spend_cap;
  bool requires_dual = false;
  std::string custody;
  EnforcementLabelView enforcement;
  bool live_path = false;
};

// "ok" for enforced, "warn" for observed, "muted" otherwise.
std::string EnforcementTone(types::Enforcement e);
// The sentence that says what the label means for a rejection.
std::string EnforcementDetail(types::Enforcement e);
// The label of EnforcementFor(custody, live_path), with its tone and detail.
EnforcementLabelView EnforcementLabelFor(types::CustodyKind custody, bool live_path);

// A receipt's recorded custody text (compared exactly) as shown.
CustodyView ViewCustody(std::string_view raw);
// The kind's name, or "custody unrecognised" outside the five kinds.
std::string CustodyModelText(types::CustodyKind kind);

// Cut at the last "@": (id, pin); (text, "") without one. Nothing is trimmed.
std::pair<std::string, std::string> SplitCapabilityPin(std::string_view text);

// Resolves a declared capability: a pinned version by Get, otherwise the
// active version by Latest; the wildcard and an unwired registry resolve
// nothing. The text is looked up untrimmed.
CapabilityFacts ResolveCapability(const Sources& src, std::string_view tenant_id,
                                  std::string_view declared);
// A binding source is wired and binds the capability's id and version for the
// tenant.
bool CapabilityLivePath(const Sources& src, std::string_view tenant_id,
                        const types::Capability& cap);
// One row per id, in order; ids are looked up untrimmed.
std::vector<ResourceView> ResourceRows(const Sources& src, std::string_view tenant_id,
                                       std::span<const std::string> ids);
// The id is not empty and the directory knows it in the tenant.
bool ActorRegistered(const Sources& src, std::string_view tenant_id, std::string_view actor_id);

// The reach row of one scope, and of each scope in order.
ReachRowView ReachRow(const Sources& src, std::string_view tenant_id, const types::Scope& scope);
std::vector<ReachRowView> ReachRows(const Sources& src, std::string_view tenant_id,
                                    std::span<const types::Scope> scopes);
// The reach rows counted by their enforcement label.
struct ReachCounts {
  int64_t enforced = 0;
  int64_t observed = 0;
  int64_t inventory = 0;  // neither enforced nor observed
};
ReachCounts CountReach(std::span<const ReachRowView> rows);
// "N registered scopes: E enforced, O observed, I inventory".
std::string ReachSummary(std::span<const ReachRowView> rows, const ReachCounts& counts);
// The parts of a reach row; `cap` is the zero capability when not `known`.
std::string ReachRowVerbs(const Sources& src, const types::Scope& scope,
                          const types::Capability& cap, bool known);
std::pair<std::vector<ResourceView>, std::string> ReachRowResources(const Sources& src,
                                                                    std::string_view tenant_id,
                                                                    const types::Scope& scope,
                                                                    const types::Capability& cap,
                                                                    bool known);
std::pair<std::string, std::string> ReachRowDataClasses(const types::Scope& scope,
                                                        const types::Capability& cap, bool known);

// Two decimals, no currency sign.
std::string Usd(double v);
// The grouped action text, or "no actions recorded" when it is empty.
std::string VerbsText(std::span<const types::Action> actions);
// (raw, true) for one of the five class names exactly, else ("unrecognised", false).
std::pair<std::string, bool> DataClassText(std::string_view raw);
// The parts joined by `sep`; empty parts ahead of the first non-empty one
// add no separator.
std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep);
// "1 scope", "0 scopes", "2 scopes".
std::string CountWord(int64_t n, std::string_view singular, std::string_view plural);

// The JSON forms: "label", "tone", "detail"; "label", "known", "enforced";
// a resource view under its field names.
const base::json::RecordCodec<EnforcementLabelView>& JsonCodec(const EnforcementLabelView*);
const base::json::RecordCodec<CustodyView>& JsonCodec(const CustodyView*);
const base::json::RecordCodec<ResourceView>& JsonCodec(const ResourceView*);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_REACH_ROWS_H_
