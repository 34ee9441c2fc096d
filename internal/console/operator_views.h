// What the read-only operator pages share: the page values of the rows they
// list, and the cockpit's visibility rule.
//
//   Visibility v = VisibleAgents("p1", roles, owned, agents, touched);
//   if (v.word == "none") ...               // an empty page, never everything
#ifndef TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_H_
#define TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_H_

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/html/template.h"
#include "internal/base/time/time.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/cockpit_rows.h"
#include "internal/console/views/operator_rows.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/views.h"
#include "internal/console/views/window.h"
#include "internal/directory/directory.h"
#include "internal/journal/journal.h"
#include "internal/types/actor.h"
#include "internal/types/role.h"

namespace tevu::console {

// What every cockpit card of one page is built from.
struct CockpitInputs {
  std::string operator_id;
  journal::Chain<journal::AuditRecord> records;
  std::span<const views::ReceiptView> receipts;
  std::span<const access::Request> requests;
  const std::set<std::string>& owned;
  bool sees_all = false;   // the operator is an auditor or an admin
  bool decidable = false;  // the operator may decide access approvals
  base::Time horizon_start;
  base::Time now;
};

// The agents an operator's cockpit shows, in list order, and the word that
// says why: "auditor", "admin", "manager+owner", "manager", "owner" or "none".
struct Visibility {
  std::vector<types::ActorRef> agents;
  std::string word;
};
// An auditor or admin sees every agent; otherwise an agent is shown to a
// recorded manager of it (informed included) and, when the operator owns
// something, to an owner whose capability the agent's records name.
Visibility VisibleAgents(std::string_view operator_id, std::span<const types::Role> roles,
                         const std::set<std::string>& owned,
                         const std::vector<types::ActorRef>& agents,
                         const std::map<std::string, std::vector<std::string>>& touched);
// The first sentence for the word, then what the wiring hides.
std::string VisibilityNote(std::string_view word, bool listed, bool roles_wired);

// One actor of the reach index; an id the directory does not hold carries
// only its id and counts.
struct ActorRowView {
  std::string id;
  std::string kind;
  std::string role;  // "sponsor" shown as "manager"
  std::string sponsor;
  std::string managers;
  std::string manager_source;
  std::string human_root;
  bool registered = false;
  int64_t decisions = 0;    // the tenant's sealed records that name it
  int64_t assignments = 0;  // the tenant's work items assigned to it
};
ActorRowView ActorRow(const directory::ManagerReader* reader, const types::ActorRef& a);

// One registered capability version as the estate view shows it.
struct EstateCapabilityView {
  std::string capability_id;
  std::string version;
  std::string kind;
  std::string owner;
  std::string data_class;
  std::string risk_tier;
  std::string custody;
  bool custody_enforces = false;  // recognised and not pass_through
  std::string endpoint;
  std::vector<std::string> destinations;
  bool live_path = false;
  views::EnforcementLabelView enforcement;
  std::string blocked_by;  // "nothing", "egress", "destination" or "custody"
  std::string next_step;
};
// One destination host that capabilities which are not enforced name.
struct EstateDestinationView {
  std::string host;
  std::vector<std::string> capabilities;  // one id per capability version
  int64_t count = 0;
  int64_t requires_egress_block = 0;
  int64_t requires_custody_change = 0;
};
struct EstatePage {
  bool catalogue_wired = false;
  bool bindings_wired = false;
  int64_t registered = 0, enforced = 0, observed = 0, inventory = 0;
  int64_t needs_egress_block = 0, needs_custody_change = 0, no_destination = 0;
  int64_t direct_destinations = 0;
  std::vector<EstateDestinationView> destinations;      // every one, most reached first
  std::vector<EstateDestinationView> top_destinations;  // the first ten
  std::vector<EstateCapabilityView> capabilities;       // by id, then version as text
  std::string summary;
  std::vector<std::string> notes;
};
// The estate of the tenant ("capability catalog: %w" when it cannot be
// listed); without a catalogue, zero counts and a note saying why.
[[nodiscard]] base::Result<EstatePage> EstateFor(const views::Sources& src,
                                                 std::string_view tenant_id);
// The endpoint's host as written (with its port), else its opaque part; ""
// for an empty, unparseable or scheme-less text.
std::string AuthorityOfEndpoint(std::string_view endpoint);
// The endpoint's authority and the allowlist, trimmed, lower-cased, without
// repeats, in byte order.
std::vector<std::string> CapabilityDestinations(const types::Capability& c);
// The document "tevu/estate-wiring/1", indented by two spaces.
[[nodiscard]] base::Result<std::string> BuildEstateJSON(std::string_view tenant_id, base::Time now,
                                                        const EstatePage& page);

// One action record of the federation dashboard with its result mode and
// the reason its receipts give.
struct FederationClassified {
  journal::AuditRecord record;
  std::string mode;
  std::string why;
};
// The four statements of what the federation view does not prove.
const std::vector<std::string>& FederationDoesNotProve();
// The record's requested time (its sealing time when none) lies in the window.
bool FederationInWindow(const journal::AuditRecord& rec, const views::Window& window);
// The mode and reason of one record from its outcome receipts, in journal
// order: marker, federation custody without one, observation, observation
// window, result mode, else unclassified.
std::pair<std::string, std::string> ClassifyAction(
    const journal::AuditRecord& rec, std::span<const journal::Receipt* const> receipts);

// The tenant's receipt views of one intent, newest issued first; receipts of
// one instant keep ascending receipt id ("journal receipts: %w").
[[nodiscard]] base::Result<std::vector<views::ReceiptView>> ReceiptsForIntent(
    const views::Sources& src, std::string_view tenant_id, std::string_view intent_id);

base::html::Value PageValue(const ActorRowView& v);
base::html::Value PageValue(const views::ResourceView& v);
base::html::Value PageValue(const views::EnforcementLabelView& v);
base::html::Value PageValue(const views::ReachRowView& v);
base::html::Value PageValue(const views::ReachEntitlementView& v);
base::html::Value PageValue(const views::AccessRequestView& v);
base::html::Value PageValue(const views::ManagerView& v);
base::html::Value PageValue(const views::TouchedRowView& v);

template <typename T>
base::html::Value RowValues(const std::vector<T>& items) {
  base::html::Value::List out;
  for (const T& item : items) out.push_back(PageValue(item));
  return base::html::Value::ListOf(std::move(out));
}

// Appends what a row shows of the permission it grants or asks for, in this
// order: whether the registry knows the capability, its verbs, resources,
// data class, tier and budget, each with its note.
template <typename Row>
void AppendPermissionValues(base::html::Value::Members& m, const Row& v) {
  m.insert(m.end(), {{"Known", v.known},
                     {"VersionNote", v.version_note},
                     {"Verbs", v.verbs},
                     {"VerbsNote", v.verbs_note},
                     {"Resources", RowValues(v.resources)},
                     {"ResourceNote", v.resource_note},
                     {"DataClass", v.data_class},
                     {"DataClassNote", v.data_class_note},
                     {"Tier", v.tier},
                     {"Budget", v.budget}});
}

// The templates of the operator views (operator_templates.cc).
std::string_view OperatorViewTemplateText();

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_H_
