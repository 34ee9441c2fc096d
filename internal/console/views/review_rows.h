// Which access requests need a person's review now, and how urgent each is:
// a break-glass grant's post-hoc obligation stays open until a person closes
// it; a standing grant lapses at its expiry, its review date, unless a
// person re-attests it first.
//
//   if (auto [row, ok] = ReviewRowFor(src, "t1", req, now, access::kDefaultReviewLead); ok) ...
//
// Pure functions of the request, the instant and, for the actor link, the
// directory.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_REVIEW_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_REVIEW_ROWS_H_

#include <string>
#include <string_view>
#include <utility>

#include "internal/access/access.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/console/views/sources.h"
#include "internal/types/codec_fwd.h"

namespace tevu::console::views {

// One entry of the review queue.
struct ReviewRow {
  std::string request_id;
  std::string actor_id;
  bool actor_reach = false;
  std::string capability;
  std::string granted_by;
  std::string justification;
  std::string shape;       // "break_glass" or "standing"
  std::string shape_tone;  // "bad" or "warn"
  bool obligation = false;
  base::Time due_at;
  bool overdue = false;
  std::string due_in;
  bool live = false;
  std::string lapsed_reason;
  bool renewable = false;
  std::string reviewed_by;
  base::Time reviewed_at;
  std::string review_note;
  base::Time expires_at;
};

// A post-hoc review is required and none is recorded.
bool BreakGlassObligationOpen(const access::Request& r);
// A granted, unrevoked standing grant with an expiry, not reviewed at or after
// that expiry, and `now` within `lead` of it (a negative lead counts as 0).
bool StandingReviewDue(const access::Request& r, base::Time now, base::Duration lead);
// The queue row of a request, or false with an empty row when it needs none.
std::pair<ReviewRow, bool> ReviewRowFor(const Sources& src, std::string_view tenant_id,
                                        const access::Request& r, base::Time now,
                                        base::Duration lead);

// Written under its field names ("RequestID", "ActorID", ...).
const base::json::RecordCodec<ReviewRow>& JsonCodec(const ReviewRow*);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_REVIEW_ROWS_H_
