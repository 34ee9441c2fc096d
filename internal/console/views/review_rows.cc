/*
 * Sorts an access request into one of two review shapes and turns it into a queue row.
 * ReviewRowFor asks about an open break-glass obligation first and a due standing grant second,
 * and returns false at once when neither holds. The shape that matched then decides how the
 * deadline, its wording and the live flag are worked out.
 */
#include "internal/console/views/review_rows.h"

#include <string>

#include "internal/base/text/unicode.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/reach_rows.h"

namespace tevu::console::views {

using base::text::TrimSpace;

bool BreakGlassObligationOpen(const access::Request& r) {
  return r.review_required && r.reviewed_at.IsZero();
}

bool StandingReviewDue(const access::Request& r, base::Time now, base::Duration lead) {
  if (r.duration.text() != "standing") return false;
  if (r.state.text() != "granted") return false;
  if (!r.revoked_at.IsZero() || !TrimSpace(r.revoked_by).empty()) return false;
  if (r.expires_at.IsZero()) return false;
  if (!r.reviewed_at.IsZero() && !r.reviewed_at.Before(r.expires_at)) return false;
  if (lead < base::Duration()) lead = base::Duration();
  // The window opens inclusively: with an expiry of 8 March 10:00 and a lead of 7 days, 1 March
  // 10:00 is due and one second earlier is not. It has no upper end, so a lapsed grant stays due.
  return !now.Before(r.expires_at.Add(-lead));
}

std::pair<ReviewRow, bool> ReviewRowFor(const Sources& src, std::string_view tenant_id,
                                        const access::Request& r, base::Time now,
                                        base::Duration lead) {
  ReviewRow row;
  // Evaluated at `now` rather than read from the stored state, because a standing grant past its
  // expiry still needs a row but must not be shown as renewable or live.
  const bool granted = RequestState(r, now) == "granted";
  if (BreakGlassObligationOpen(r)) {
    row.shape = "break_glass";
    row.shape_tone = "bad";
    row.obligation = true;
  } else if (StandingReviewDue(r, now, lead)) {
    row.shape = "standing";
    row.shape_tone = "warn";
    row.renewable = granted;
  } else {
    return {ReviewRow{}, false};
  }
  row.request_id = r.request_id;
  row.actor_id = r.actor_id;
  row.capability = r.capability;
  row.reviewed_at = r.reviewed_at;
  row.expires_at = r.expires_at;
  row.actor_reach = ActorRegistered(src, tenant_id, r.actor_id);
  for (const std::string& d : r.decided_by) {
    if (!row.granted_by.empty()) row.granted_by += ", ";
    row.granted_by += d;
  }
  if (row.granted_by.empty()) row.granted_by = std::string(kUnnamedPrincipal);
  row.justification = std::string(TrimSpace(r.justification));
  row.reviewed_by = std::string(TrimSpace(r.reviewed_by));
  row.review_note = std::string(TrimSpace(r.review_note));

  if (!row.obligation) {
    row.due_at = r.expires_at;
    row.overdue = !now.Before(r.expires_at);
    row.due_in = row.overdue ? HumanDuration(now.Sub(r.expires_at)) + " overdue"
                             : "due in " + HumanDuration(r.expires_at.Sub(now));
    row.live = row.renewable;
  } else {
    // The open period runs from the decision, or from creation when no decision time is set. With
    // both zero, due_in stays empty.
    row.due_at = r.decided_at.IsZero() ? r.created_at : r.decided_at;
    if (!row.due_at.IsZero()) row.due_in = "open for " + HumanDuration(now.Sub(row.due_at));
    row.live = granted;
  }
  if (!row.live) row.lapsed_reason = "the grant no longer authorises anything";
  return {row, true};
}

}  // namespace tevu::console::views
