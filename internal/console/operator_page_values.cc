// The page values of the rows the read-only operator views list.
#include <string>
#include <utility>

#include "internal/console/access_pages.h"
#include "internal/console/core_pages.h"
#include "internal/console/operator_views.h"

namespace tevu::console {

using base::html::Value;

// The keys are the names the templates read, so renaming one here means renaming it there.
// Resolved picks what the reach table prints after the ID: kind, locator and data class when true,
// the note when false.
Value PageValue(const views::ResourceView& v) {
  return Value::Map({{"ID", v.id},
                     {"Resolved", v.resolved},
                     {"Kind", v.kind},
                     {"Locator", v.locator},
                     {"DataClass", v.data_class},
                     {"Owner", v.owner},
                     {"Note", v.note}});
}

// Both row types below nest this map under Enforcement, which is why the templates read
// .Enforcement.Label. Tone is printed as a CSS class on the pill and therefore has to be a class
// name, not text for the reader.
Value PageValue(const views::EnforcementLabelView& v) {
  return Value::Map({{"Label", v.label}, {"Tone", v.tone}, {"Detail", v.detail}});
}

// Nested data must be converted too: RowValues turns the resources into a list the template can
// range over, and the enforcement label goes through its own overload. When Known is false the
// table prints VersionNote in place of the id, version and kind.
Value PageValue(const views::ReachRowView& v) {
  return Value::Map({{"Declared", v.declared},
                     {"CapabilityID", v.capability_id},
                     {"Version", v.version},
                     {"Kind", v.kind},
                     {"Known", v.known},
                     {"VersionNote", v.version_note},
                     {"Verbs", v.verbs},
                     {"Resources", RowValues(v.resources)},
                     {"ResourceNote", v.resource_note},
                     {"DataClasses", v.data_classes},
                     {"DataClassNote", v.data_class_note},
                     {"TierCeiling", v.tier_ceiling},
                     {"SpendCap", v.spend_cap},
                     {"RequiresDual", v.requires_dual},
                     {"Custody", v.custody},
                     {"Enforcement", PageValue(v.enforcement)},
                     {"LivePath", v.live_path}});
}

// The members are gathered in a local list first, because a shared helper adds its own in the
// middle before the map is made.
Value PageValue(const views::ReachEntitlementView& v) {
  Value::Members m = {{"RequestID", v.request_id},
                      {"Capability", v.capability},
                      {"CapabilityID", v.capability_id},
                      {"Version", v.version},
                      {"Kind", v.kind}};
  // The entitlement table also reads Known, VersionNote, Verbs, VerbsNote and Tier. None of them
  // is listed in this function, so they depend on this call.
  AppendPermissionValues(m, v);
  // ExpiresAt is passed as a time and not as text, since the template tests it with isZero and
  // prints "not recorded" for a zero time. Live also controls the enforcement column: a lapsed row
  // shows an explanation there, whatever label is passed.
  m.insert(m.end(), {{"ExpiresAt", v.expires_at},
                     {"GrantedBy", v.granted_by},
                     {"GrantedByNote", v.granted_by_note},
                     {"Live", v.live},
                     {"LapsedReason", v.lapsed_reason},
                     {"Custody", v.custody},
                     {"Enforcement", PageValue(v.enforcement)},
                     {"Duration", v.duration},
                     {"DurationNote", v.duration_note},
                     {"Window", v.window},
                     {"WindowNote", v.window_note},
                     {"ReviewObligation", v.review_obligation},
                     {"Reviewed", v.reviewed},
                     {"ReviewedBy", v.reviewed_by},
                     {"ReviewedAt", v.reviewed_at}});
  // The list is moved into the map and must not be used afterwards.
  return Value::Map(std::move(m));
}

// One reading of a request row serves the register, the inbox and the
// operator views alike.
Value PageValue(const views::AccessRequestView& v) { return AccessRowValue(v); }

// Primary and Registered are passed as conditions, not as text. The cockpit adds "primary" to a
// manager's entry for the first and "not registered" when the second is false.
Value PageValue(const views::ManagerView& v) {
  return Value::Map({{"ActorID", v.actor_id},
                     {"Kind", v.kind},
                     {"Role", v.role},
                     {"Primary", v.primary},
                     {"Deciding", v.deciding},
                     {"Registered", v.registered},
                     {"HumanRoot", v.human_root},
                     {"Channel", v.channel}});
}

// The counts go in as they are, and LastAt stays unformatted because the cockpit template applies
// ts to it.
Value PageValue(const views::TouchedRowView& v) {
  return Value::Map({{"Capability", v.capability},
                     {"Decisions", v.decisions},
                     {"Denied", v.denied},
                     {"Executed", v.executed},
                     {"RailConfirmed", v.rail_confirmed},
                     {"Observed", v.observed},
                     {"LastAt", v.last_at}});
}

}  // namespace tevu::console
