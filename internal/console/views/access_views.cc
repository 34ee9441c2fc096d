/*
 * Turns access register records into the words, notes and flags the console shows.
 * AccessRequestRow builds a whole request row: it copies the plain fields, resolves the
 * capability, resource and actor through the sources, derives the state at the given instant, then
 * lets RequestDurationFacts and RequestDecisionFacts fill in the rest. EntitlementLapsed judges
 * entitlements separately but shares the window, name and time helpers. Absent or unknown values
 * become fixed text, so a reader can tell a gap from a real value.
 */
#include "internal/console/views/access_views.h"

#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::console::views {

using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Drops any fraction of a second and fixes the zone, so 09:30:00.5 UTC reads 09:30:00Z.
std::string WholeSeconds(base::Time t) { return t.UTC().Format(base::kRFC3339); }

std::string NamedOr(std::string_view who) {
  std::string_view t = TrimSpace(who);
  return t.empty() ? std::string(kUnnamedPrincipal) : std::string(t);
}

}  // namespace

// Any one of the three marks of revocation is enough: a "pending" request with revoked_by "p1"
// reads "revoked", while a revoked_by of " " is blank and does not count.
std::string RequestState(const access::Request& r, base::Time now) {
  if (r.state == access::State::kRevoked || !r.revoked_at.IsZero() || !Blank(r.revoked_by)) {
    return "revoked";
  }
  // Compared without trimming or case folding, so "Granted" falls through to "unrecognised".
  const std::string& s = r.state.text();
  if (s == "denied" || s == "expired" || s == "pending" || s == "returned") return s;
  if (s == "granted") {
    // A granted request without a recorded expiry is never read as live.
    if (r.expires_at.IsZero()) return "expired";
    return r.StateAt(now).text();
  }
  return "unrecognised";
}

std::string RequestStateLabel(std::string_view state) {
  return state == "denied" ? "rejected" : std::string(state);
}

std::string RequestStateTone(std::string_view state) {
  if (state == "granted") return "ok";
  if (state == "denied" || state == "revoked") return "bad";
  return "warn";
}

AccessRequestView AccessRequestRow(const Sources& src, std::string_view tenant_id,
                                   const access::Request& r, base::Time now) {
  AccessRequestView row;
  // Set first and replaced below only by a positive budget, so zero and negative amounts keep this
  // text.
  row.budget = std::string(kNoPerActionCap);
  row.request_id = r.request_id;
  row.actor_id = r.actor_id;
  row.capability = r.capability;
  row.created_at = r.created_at;
  row.expires_at = r.expires_at;
  row.justification = std::string(TrimSpace(r.justification));
  row.reason = std::string(TrimSpace(r.reason));
  row.surface = std::string(TrimSpace(r.surface_resource_id));
  row.team_id = std::string(TrimSpace(r.team_id));
  row.tier = types::String(r.tier);
  row.team_members =
      JoinParts(std::vector<std::string>(r.team_members.begin(), r.team_members.end()), ", ");
  if (r.budget_usd > 0) row.budget = Usd(r.budget_usd);
  // A zero or negative ttl counts as not carried.
  if (r.ttl > base::Duration()) {
    row.ttl = r.ttl.String();
  } else {
    row.ttl = "not recorded";
    row.ttl_note = "the access register wired to this console did not carry the requested ttl";
  }
  // The value is checked before it is named, because a stored number may lie outside the enum.
  if (types::Valid(r.data_class)) {
    row.data_class = types::String(r.data_class);
  } else {
    row.data_class = "unrecognised";
    row.data_class_note =
        "the recorded value is not in the data-class vocabulary, so it is not echoed";
  }
  if (!r.actions.empty()) {
    row.verbs = VerbsText(r.actions);
  } else {
    row.verbs = "no actions recorded";
    row.verbs_note = "a request that names no action authorises nothing";
  }
  if (std::string_view id = TrimSpace(r.resource_id); !id.empty()) {
    std::string ids[] = {std::string(id)};
    row.resources = ResourceRows(src, tenant_id, ids);
  } else {
    row.resource_note = "the request names no resource, so the console cannot say what it touches";
  }

  // The order of the branches decides which note is shown. A missing registry must be tested
  // before the pin, since without a registry nothing can be said about whether a pinned version is
  // registered.
  CapabilityFacts facts = ResolveCapability(src, tenant_id, r.capability);
  if (facts.known) {
    row.known = true;
    row.capability_id = facts.cap.capability_id;
    row.version = facts.cap.version;
  } else if (facts.wildcard) {
    row.version_note =
        "a wildcard names no capability version, so the console cannot read one "
        "from it";
  } else if (src.capabilities == nullptr) {
    row.version_note =
        "no capability registry is wired to this console, so no version can be resolved";
  } else if (!facts.pin.empty()) {
    row.version_note = "the pinned version is not registered, or it has been retired";
  } else {
    row.version_note = "no active version of this capability is registered";
  }

  row.actor_reach = ActorRegistered(src, tenant_id, r.actor_id);
  if (src.directory != nullptr) {
    if (std::optional<types::ActorRef> a = src.directory->Actor(tenant_id, r.actor_id)) {
      row.actor_kind = a->kind == types::ActorKind::kHuman ? "human" : "agent";
    }
  }

  // The state must be set before the label, tone and flags derived from it, and before
  // RequestDecisionFacts, which branches on it. Use this word and not r.state, which may still say
  // "granted" after expiry or revocation.
  row.state = RequestState(r, now);
  row.state_label = RequestStateLabel(row.state);
  row.state_tone = RequestStateTone(row.state);
  row.revocable = row.live = row.state == "granted";
  RequestDurationFacts(row, r);
  RequestDecisionFacts(row, r);
  return row;
}

void RequestDurationFacts(AccessRequestView& row, const access::Request& r) {
  // GrantShape cleans the raw duration first; the branches below compare its result, so padded
  // text such as " standing " still gets its review date.
  std::tie(row.duration, row.duration_note) = GrantShape(r.duration.text());
  if (r.review_ttl > base::Duration()) row.review_ttl = HumanDuration(r.review_ttl);
  if (row.duration == "scheduled_window") {
    row.window = WindowText(r.window.start, r.window.end, r.window.timezone);
    // Matches the exact text WindowText returns for an empty window; change the two together or
    // the note is lost.
    if (row.window == "not recorded") {
      row.window_note =
          "the register recorded a scheduled grant and did not carry its hours, so the console "
          "cannot say when it is honoured";
    }
  }
  if (row.duration == "standing") {
    row.review_due = r.expires_at;
    row.review_due_note = "the review date: the grant expires then unless a person re-attests it";
  }
  // The obligation stands only while a required review has no recorded time. A review that was not
  // required is still shown below if one took place.
  if (r.review_required) row.review_obligation = r.reviewed_at.IsZero();
  if (!r.reviewed_at.IsZero()) {
    row.reviewed = true;
    row.reviewed_at = r.reviewed_at;
    row.reviewed_by = NamedOr(r.reviewed_by);
  }
}

void RequestDecisionFacts(AccessRequestView& row, const access::Request& r) {
  // Tests the derived state, so a revoker recorded on a request still marked "pending" is named
  // here, ahead of anyone in decided_by.
  if (row.state == "revoked") {
    row.decided_by = NamedOr(r.revoked_by);
    row.decided_by_note = r.revoked_at.IsZero() ? "revoked; the register records no revocation time"
                                                : "revoked at " + WholeSeconds(r.revoked_at);
  } else if (!r.decided_by.empty()) {
    row.decided_by =
        JoinParts(std::vector<std::string>(r.decided_by.begin(), r.decided_by.end()), ", ");
    row.decided_by_note = "decided";
  } else {
    row.decided_by_note = "no decision recorded";
  }
}

// The first rule that applies supplies the reason, so a revoked entitlement that has also expired
// is reported as revoked.
std::pair<bool, std::string> EntitlementLapsed(const access::Entitlement& e, base::Time now) {
  if (!e.revoked_at.IsZero() || !Blank(e.revoked_by)) {
    std::string who = NamedOr(e.revoked_by);
    if (e.revoked_at.IsZero()) {
      return {true, "revoked by " + who + "; the register records no revocation time"};
    }
    return {true, "revoked by " + who + " at " + WholeSeconds(e.revoked_at)};
  }
  // Trimming only decides whether a reason exists; the text is returned as recorded, outer spaces
  // included.
  if (!Blank(e.lapsed_reason)) return {true, e.lapsed_reason};
  if (e.duration.text() == "scheduled_window") {
    access::Window w = GrantWindow(e.window.start, e.window.end, e.window.timezone);
    // Being inside the hours is not enough: control goes on to the expiry checks, so a scheduled
    // grant past its expiry still lapses.
    if (!w.Contains(now)) {
      return {true, "outside the scheduled window " + w.Text() +
                        "; a scheduled grant authorises nothing outside its hours"};
    }
  }
  if (e.expires_at.IsZero()) {
    return {true,
            "the register records no expiry, and an entitlement with no expiry is not read as live "
            "authority"};
  }
  // Strictly after: an expiry equal to now has lapsed, the same boundary RequestState keeps.
  if (e.expires_at.After(now)) return {false, ""};
  return {true, "expired at " + WholeSeconds(e.expires_at)};
}

std::pair<std::string, std::string> GrantShape(std::string_view duration) {
  std::string_view t = TrimSpace(duration);
  // Spaces around the value are forgiven but case is not: " standing " gives "standing",
  // "Standing" gives "unrecognised".
  for (const types::AccessDuration& d : types::AccessDurations()) {
    if (t == d.text()) return {std::string(t), ""};
  }
  if (!t.empty()) {
    return {"unrecognised",
            "the recorded duration is not one this console knows, so it is not "
            "echoed"};
  }
  return {"not recorded",
          "the access register wired to this console did not carry the grant's duration, so the "
          "console cannot say which shape it is"};
}

std::string WindowText(std::string_view start, std::string_view end, std::string_view timezone) {
  access::Window w = GrantWindow(start, end, timezone);
  return w.Empty() ? "not recorded" : w.Text();
}

// Takes hours and zone as given without checking them; EntitlementLapsed relies on Contains to
// judge them.
access::Window GrantWindow(std::string_view start, std::string_view end,
                           std::string_view timezone) {
  return access::Window{
      .start = std::string(start), .end = std::string(end), .timezone = std::string(timezone)};
}

// Rounds down to the largest unit that fits: 119 seconds is "1 minute", and 71 hours is 71 / 24 =
// 2, so "2 days".
std::string HumanDuration(base::Duration d) {
  // Without this, minus 48 hours would fail every hour test and read "less than a minute".
  d = d.Abs();
  const int64_t hours = d / base::Duration::kHour;
  const int64_t minutes = d / base::Duration::kMinute;
  if (hours >= 48) return Sprintf("%d days", hours / 24);
  if (hours >= 24) return "1 day";
  if (hours >= 2) return Sprintf("%d hours", hours);
  if (hours >= 1) return "1 hour";
  if (minutes < 1) return "less than a minute";
  if (minutes < 2) return "1 minute";
  return Sprintf("%d minutes", minutes);
}

}  // namespace tevu::console::views
