// The console's one reading of the access register: the state word a request
// has at an instant (never the raw state), its label and tone, the display
// row of one request with its permission resolved against the registry, the
// inventory and the directory, and whether an entitlement still authorises
// anything and, if not, why.
//
//   std::string s = RequestState(req, now);          // "granted" only before expiry
//   AccessRequestView row = AccessRequestRow(src, "t1", req, now);
//   auto [lapsed, why] = EntitlementLapsed(ent, now);
//
// Pure functions of their inputs, the sources and the instant given; nothing
// fails. A missing source, an empty field or a value outside the vocabulary
// is shown by a fixed word or sentence, never echoed.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_ACCESS_VIEWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_ACCESS_VIEWS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/sources.h"
#include "internal/types/codec_fwd.h"

namespace tevu::console::views {

// The display row of one access request.
struct AccessRequestView {
  std::string request_id;
  std::string actor_id;
  bool actor_reach = false;
  std::string actor_kind;  // "human", "agent", or empty when the directory does not know it
  std::string capability;
  std::string capability_id;
  std::string version;
  bool known = false;
  std::string version_note;
  std::string verbs;
  std::string verbs_note;
  std::vector<ResourceView> resources;
  std::string resource_note;
  std::string data_class;
  std::string data_class_note;
  std::string tier;
  std::string budget;
  std::string ttl;
  std::string ttl_note;
  std::string justification;
  std::string state;
  std::string state_label;
  std::string state_tone;
  std::string decided_by;
  std::string decided_by_note;
  std::string reason;
  base::Time created_at;
  base::Time expires_at;
  bool revocable = false;
  std::string duration;
  std::string duration_note;
  std::string review_ttl;
  std::string review_note;
  std::string window;
  std::string window_note;
  base::Time review_due;
  std::string review_due_note;
  bool review_obligation = false;
  std::string reviewed_by;
  base::Time reviewed_at;
  bool reviewed = false;
  bool live = false;
  std::string surface;
  std::string team_id;
  std::string team_members;
};

// A revocation wins; a granted request is "granted" only while its recorded
// expiry lies strictly after `now`; a recorded state outside the six words
// (compared exactly) is "unrecognised".
std::string RequestState(const access::Request& r, base::Time now);
// "rejected" for "denied", any other word itself.
std::string RequestStateLabel(std::string_view state);
// "ok" for granted, "bad" for denied and revoked, "warn" otherwise.
std::string RequestStateTone(std::string_view state);

AccessRequestView AccessRequestRow(const Sources& src, std::string_view tenant_id,
                                   const access::Request& r, base::Time now);
// The shape, window and review fields of a row.
void RequestDurationFacts(AccessRequestView& row, const access::Request& r);
// Who decided or revoked, for a row whose state is set.
void RequestDecisionFacts(AccessRequestView& row, const access::Request& r);

// (lapsed, reason): revoked, then the register's own lapse reason, then a
// scheduled window that does not contain `now`, then a missing expiry, then
// the expiry reached. Not lapsed gives an empty reason.
std::pair<bool, std::string> EntitlementLapsed(const access::Entitlement& e, base::Time now);

// (shape, note): one of the five words, "unrecognised" or "not recorded" (an
// empty shape is not read as just_in_time here).
std::pair<std::string, std::string> GrantShape(std::string_view duration);
// "09:00-17:00 Europe/Paris", or "not recorded" for an empty window.
std::string WindowText(std::string_view start, std::string_view end, std::string_view timezone);
access::Window GrantWindow(std::string_view start, std::string_view end, std::string_view timezone);
// A length of time in words, sign dropped: "less than a minute", "1 minute",
// "N minutes", "1 hour", "N hours", "1 day", "N days".
std::string HumanDuration(base::Duration d);

// Written under its field names ("RequestID", "ActorID", ...).
const base::json::RecordCodec<AccessRequestView>& JsonCodec(const AccessRequestView*);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_ACCESS_VIEWS_H_
