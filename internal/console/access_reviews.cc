// The review queue: post-hoc review obligations and standing grants due for
// re-attestation, the recording of one review, the reminder document that
// says who is owed a review and whom to tell, and the CSV export of the
// reviews already recorded.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/access_pages.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/review_rows.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// Counted in bytes after trimming, so a note in a multi-byte script reaches the limit with fewer
// characters. A note of exactly 4096 bytes passes.
constexpr size_t kMaxNoteBytes = 4096;
// How long a review may be owed before the reminder names whom to tell.
constexpr base::Duration kEscalationBand = base::Duration::kHour * 24;

// Turns the outcome code that HandleReview puts in its redirect into the notice on the queue page.
// The codes here and there must stay the same, or the operator sees no confirmation.
std::string ReviewNotice(std::string_view outcome) {
  if (outcome == "closed") {
    return "The post-hoc review is recorded and the obligation is closed, attributed to the "
           "operator shown above. The obligation does not reopen.";
  }
  if (outcome == "lapsed") {
    return "The review is recorded. The standing grant had already lapsed, so nothing was "
           "re-attested: a lapsed grant is not resurrected by looking at it.";
  }
  if (outcome == "reattested") {
    return "The standing grant is re-attested for one more bounded review window, attributed to "
           "the operator shown above. It still expires, and it will appear here again.";
  }
  // The code arrives in the query string, so it can be missing or unknown. Either gives no notice,
  // and the text of the query is not echoed.
  return "";
}

Value ReviewRowValue(const views::ReviewRow& row) {
  return Value::Map({{"RequestID", row.request_id},
                     {"ActorID", row.actor_id},
                     {"ActorReach", row.actor_reach},
                     {"Capability", row.capability},
                     {"GrantedBy", row.granted_by},
                     {"Justification", row.justification},
                     {"Shape", row.shape},
                     {"ShapeTone", row.shape_tone},
                     {"Obligation", row.obligation},
                     {"DueAt", row.due_at},
                     {"Overdue", row.overdue},
                     {"DueIn", row.due_in},
                     {"Live", row.live},
                     {"LapsedReason", row.lapsed_reason},
                     {"Renewable", row.renewable},
                     {"ReviewedBy", row.reviewed_by},
                     {"ReviewedAt", row.reviewed_at},
                     {"ReviewNote", row.review_note},
                     {"ExpiresAt", row.expires_at}});
}

// Soonest first, or most recent first; equal times by request id.
void SortByDue(std::vector<views::ReviewRow>& rows, bool newest_first) {
  std::stable_sort(rows.begin(), rows.end(),
                   [newest_first](const views::ReviewRow& a, const views::ReviewRow& b) {
                     if (!a.due_at.Equal(b.due_at)) {
                       return newest_first ? a.due_at.After(b.due_at) : a.due_at.Before(b.due_at);
                     }
                     // The tie-break runs in ascending id order in both directions. It makes the
                     // order independent of how the register lists its requests.
                     return a.request_id < b.request_id;
                   });
}

// One owed review as the reminder document shows it. Most fields are copied from the
// views::ReviewRow; the band and the escalation fields are worked out in HandleAPIReviewReminders.
struct ReviewReminder {
  std::string request_id;
  std::string actor_id;
  std::string capability;
  std::string shape;
  // One of obligation_open, standing_overdue or standing_due_soon. The summary counts are taken
  // from this value.
  std::string band;
  std::string band_label;
  base::Time due_at;
  std::string due_in;
  bool overdue = false;
  std::string justification;
  std::string granted_by;
  bool live = false;
  bool renewable = false;
  bool obligation = false;
  bool escalate = false;
  std::string escalation_basis;
  // Unset unless escalate is true. When it is set, the list can still be empty, which means that
  // nobody could be named.
  std::optional<base::List<std::string>> escalate_to;
  std::string reviewed_by;
  base::Time reviewed_at;
};
// The pointer argument is unnamed and never read: its type alone selects the overload. The codec
// is built once, on first use, and lives until the program ends, so returning a reference is fine.
// A field added to the struct does not appear in the JSON until it is listed here, and changing a
// key changes what clients receive.
const base::json::RecordCodec<ReviewReminder>& JsonCodec(const ReviewReminder*) {
  using R = ReviewReminder;
  static const base::json::RecordCodec<R> codec("console.reviewReminder",
                                                {
                                                    {"request_id", &R::request_id},
                                                    {"actor_id", &R::actor_id},
                                                    {"capability", &R::capability},
                                                    {"shape", &R::shape},
                                                    {"band", &R::band},
                                                    {"band_label", &R::band_label},
                                                    {"due_at", &R::due_at},
                                                    {"due_in", &R::due_in},
                                                    {"overdue", &R::overdue},
                                                    {"justification", &R::justification},
                                                    {"granted_by", &R::granted_by},
                                                    {"live", &R::live},
                                                    {"renewable", &R::renewable},
                                                    {"obligation", &R::obligation},
                                                    {"escalate", &R::escalate},
                                                    {"escalation_basis", &R::escalation_basis},
                                                    {"escalate_to", &R::escalate_to},
                                                    {"reviewed_by", &R::reviewed_by},
                                                    {"reviewed_at", &R::reviewed_at},
                                                });
  return codec;
}

// Each reminder counts in exactly one of the first three, so their sum is the length of the list.
// An escalated one counts in escalations as well: one overdue standing grant past the band gives
// overdue_standing 1 and escalations 1.
struct ReminderSummary {
  int64_t open_obligations = 0;
  int64_t overdue_standing = 0;
  int64_t due_soon_standing = 0;
  int64_t escalations = 0;
};
const base::json::RecordCodec<ReminderSummary>& JsonCodec(const ReminderSummary*) {
  using S = ReminderSummary;
  static const base::json::RecordCodec<S> codec("console.reminderSummary",
                                                {
                                                    {"open_obligations", &S::open_obligations},
                                                    {"overdue_standing", &S::overdue_standing},
                                                    {"due_soon_standing", &S::due_soon_standing},
                                                    {"escalations", &S::escalations},
                                                });
  return codec;
}

// The whole reply of the reminder endpoint. Without a register it still goes out, with
// register_wired false, no reminders and zero counts, so a client must look at register_wired
// before it reads an empty list as nothing owed.
struct ReminderDoc {
  bool register_wired = false;
  base::Time observed_at;
  base::List<ReviewReminder> reminders;
  ReminderSummary summary;
  std::optional<std::string> escalation_band;  // only with a register
  // Caveats sent along with the data; the text differs with and without a register.
  base::List<std::string> does_not_prove;
};
const base::json::RecordCodec<ReminderDoc>& JsonCodec(const ReminderDoc*) {
  using D = ReminderDoc;
  // Only escalation_band may be left out of the output; it is unset when there is no register to
  // derive reminders from.
  static const base::json::RecordCodec<D> codec(
      "console.reminderDoc", {
                                 {"register_wired", &D::register_wired},
                                 {"observed_at", &D::observed_at},
                                 {"reminders", &D::reminders},
                                 {"summary", &D::summary},
                                 {"escalation_band", &D::escalation_band, base::json::kOmitEmpty},
                                 {"does_not_prove", &D::does_not_prove},
                             });
  return codec;
}

// The trimmed values in first-seen order, empty and repeated ones dropped.
std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t(base::text::TrimSpace(v));
    // Comparison comes after trimming, so "p1", " p1" and "" give just "p1". Each value is
    // searched for in the output so far, which keeps the order but suits short lists only.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Whether a spreadsheet would read a cell beginning so as a formula.
bool FormulaLead(std::string_view v) {
  // The empty check must come first, since v[0] is read right after it.
  return !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos;
}

// One CSV field: quoted when it holds a comma, a quote, a line break or
// begins with white space. A cell a spreadsheet would run as a formula gets
// a leading "'" inside its quotes, so that it opens as the text it is.
std::string CSVField(std::string_view v) {
  const bool formula = FormulaLead(v);
  // A formula lead forces quoting even when nothing else in the cell needs it, because the added
  // apostrophe is written only on the quoted path.
  const bool quote = formula || v.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!v.empty() && (v[0] == ' ' || v[0] == '\t'));
  if (!quote) return std::string(v);
  // For example, =1+1 becomes "'=1+1" with the quotes, and a plain id such as p1 has already been
  // returned unchanged.
  std::string out = formula ? "\"'" : "\"";
  for (char c : v) {
    // A quote inside a quoted field is written twice, so that it does not end the field: a "b"
    // comes out as "a ""b""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Converts to UTC first, so that the times in the export can be compared whatever zone the stored
// value carries.
std::string CSVTime(base::Time t) { return t.UTC().Format(base::kRFC3339); }

}  // namespace

// Shows the queue as two tables, standing grants due for review and open post-hoc obligations. The
// read is recorded before the register is touched, and when that returns false the handler stops
// without showing anything.
void Server::HandleReviews(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  if (!RecordOperatorRead(w, r, "console/access-reviews", op.tenant_id,
                          "read the access review queue")) {
    return;
  }
  const Chrome chrome = ChromeFor(r, "Reviews");
  // Taken once, so every row is judged against the same instant that the page displays.
  const base::Time now = Now().UTC();
  const bool wired = deps_.entitlements != nullptr;
  const bool review_wired = deps_.access_reviews != nullptr;
  // Both stay empty without a register. The page is still rendered with status 200 and tells the
  // template so through RegisterWired, where HandleReview answers 503.
  std::vector<views::ReviewRow> due, open;
  if (wired) {
    base::Result<std::vector<access::Request>> requests =
        deps_.entitlements->Requests(op.tenant_id);
    if (!requests) {
      return ServerError(w, r, "The access register could not be read", requests.error());
    }
    const views::Sources src = ViewSources(deps_);
    for (const access::Request& req : *requests) {
      auto [row, ok] = views::ReviewRowFor(src, op.tenant_id, req, now, access::kDefaultReviewLead);
      // ok is false for a request with nothing to review, which is therefore not listed.
      if (!ok) continue;
      (row.obligation ? open : due).push_back(std::move(row));
    }
    // Due grants run soonest first, open obligations most recent first.
    SortByDue(due, false);
    SortByDue(open, true);
  }
  // Each table is a map of its own, so the CSRF token and the ReviewWired flag are repeated in
  // both for the review form.
  auto table = [&](const std::vector<views::ReviewRow>& rows) {
    Value::List list;
    for (const views::ReviewRow& row : rows) list.push_back(ReviewRowValue(row));
    return Value::Map({{"Rows", Value::ListOf(std::move(list))},
                       {"ReviewWired", review_wired},
                       {"CSRF", chrome.csrf}});
  };
  Render(w, r, 200, "reviews",
         Value::Map({{"Chrome", chrome.ToValue()},
                     {"Now", now},
                     {"Notice", ReviewNotice(FirstQueryValue(r, "outcome"))},
                     {"RegisterWired", wired},
                     {"ReviewWired", review_wired},
                     {"DueTable", table(due)},
                     {"OpenTable", table(open)},
                     {"Summary", base::text::Sprintf("%d post-hoc review obligation(s) open, %d "
                                                     "standing grant(s) due for review",
                                                     open.size(), due.size())}}));
}

// Records one review. The steps run from cheap refusals to the write: permission, wiring, form,
// then under the request's lock the lookup, the due check, the audit record and the register's own
// review. A refusal at any step returns at once, so the later ones never run.
void Server::HandleReview(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("requestID");
  const base::Time now = Now().UTC();
  // The role returned here is kept because the audit record below is written with it. An empty
  // result ends the request.
  std::optional<types::Role> role =
      RequirePermission(w, r, "reviewing a grant", types::Role::kOwner, types::CanEndEntitlement);
  if (!role) return;
  if (deps_.entitlements == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no access register wired to the console, so no review can be "
                "recorded here. Nothing was reviewed.");
  }
  if (deps_.access_reviews == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no review write wired to the console, so no review can be "
                "recorded here. Nothing was reviewed.");
  }
  // Must run before PostFormValue is used. The body is read up to kMaxFormBytes only.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The review form could not be read, so nothing was reviewed.");
  }
  if (RefuseNonUTF8Form(w, r)) return;
  // Trimmed before it is measured, so padding does not count towards the limit. An empty note is
  // not refused here.
  const std::string note(base::text::TrimSpace(r.PostFormValue("note")));
  if (note.size() > kMaxNoteBytes) {
    return Fail(
        w, r, 400,
        base::text::Sprintf("The review note is longer than %d bytes, so nothing was reviewed.",
                            kMaxNoteBytes));
  }
  // The due check, the seal and the review hold the request's key.
  base::sync::KeyedLockGuard subject(subject_locks_,
                                     SubjectKey("access-request", op.tenant_id, id));
  // Read after the lock is taken. Of two posts for the same id, the second waits and then judges
  // the state the first one left; a list read before the lock could be out of date.
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(op.tenant_id);
  if (!requests) {
    return ServerError(w, r, "The access register could not be read, so nothing was reviewed",
                       requests.error());
  }
  // An unknown id is refused before the audit step, so it leaves no write record.
  std::optional<access::Request> req = FindRequest(*requests, id);
  if (!req) {
    return Fail(w, r, 404,
                "No access request with id " + id +
                    " exists in this tenant, so there is nothing to review. Nothing was reviewed.");
  }
  // Uses the same function and lead time as the queue page, so a request that the page would not
  // list cannot be reviewed by posting its id.
  auto [row, ok] =
      views::ReviewRowFor(ViewSources(deps_), op.tenant_id, *req, now, access::kDefaultReviewLead);
  if (!ok) {
    return Fail(w, r, 409,
                "That request has no review to record: it carries no open post-hoc obligation and "
                "it is not a standing grant whose review is due. Nothing was reviewed.");
  }
  // Recorded before the register is changed: if the record cannot be made, no review happens. The
  // other way round, a record can stand for a review that the register then refuses.
  if (!RecordOperatorWrite(w, r, *role, "console/entitlement", "review", id,
                           base::text::Sprintf("recorded the %s review of access request %s for "
                                               "actor %s",
                                               row.shape, req->request_id, req->actor_id))) {
    return;
  }
  // The register judges the request again and may refuse although the due check passed, which is
  // why its errors are sorted below.
  base::Result<void> done = deps_.access_reviews->Review(op.tenant_id, id, op.actor_id, note);
  if (!done) {
    const base::Error& err = done.error();
    // Known refusals by the register are answered as client errors, 404, 409 or 400, with the
    // reason where it helps. Whatever is left goes to ServerError.
    if (base::Is(err, access::ErrNotFound())) {
      return Fail(w, r, 404,
                  "No access request with id " + id +
                      " exists in this tenant, so there was nothing to review. Nothing was "
                      "reviewed.");
    }
    // Three different reasons share one answer, since for the operator each means that there is no
    // review to record. The register's message at the end tells them apart.
    if (base::Is(err, access::ErrAlreadyReviewed()) || base::Is(err, access::ErrNotReviewable()) ||
        base::Is(err, access::ErrNotPending())) {
      return Fail(w, r, 409,
                  "The register refused the review because that request has no review to record. "
                  "Nothing was reviewed: " +
                      err.Message());
    }
    if (base::Is(err, access::ErrInvalid())) {
      return Fail(w, r, 400,
                  "The register refused the review. Nothing was reviewed: " + err.Message());
    }
    return ServerError(
        w, r,
        "The review could not be recorded, so nothing was reviewed and the grant is unchanged",
        err);
  }
  // Chosen from the row as it was before the review. A renewable row gives "reattested", a
  // standing one that is not renewable gives "lapsed", and any other shape gives "closed".
  const std::string outcome = row.renewable             ? "reattested"
                              : row.shape == "standing" ? "lapsed"
                                                        : "closed";
  w.header().Set("Location", "/access/reviews?outcome=" + outcome);
  // With 303 the browser fetches the queue by GET, so reloading the page does not post the review
  // again.
  w.WriteHeader(303);
}

// Derives the reminder document from the register on each call: which reviews are owed, how late
// they are, and whom to tell once one is a full day late. It stores and sends nothing, and it uses
// the same row function as the queue page, so both cover the same requests.
void Server::HandleAPIReviewReminders(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  if (!RecordOperatorRead(w, r, "console/access-reviews", op.tenant_id,
                          "read the access review queue")) {
    return;
  }
  const base::Time now = Now().UTC();
  ReminderDoc doc;
  doc.observed_at = now;
  doc.reminders = base::List<ReviewReminder>::Empty();
  // Answered with 200 and a caveat, not an error. The summary stays at zero and escalation_band
  // stays unset.
  if (deps_.entitlements == nullptr) {
    doc.does_not_prove = base::List<std::string>{
        "The access register is not wired to this console, so no reminder can be derived."};
    return WriteJSON(w, 200, doc);
  }
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(op.tenant_id);
  if (!requests) {
    return ServerError(w, r, "The access register could not be read", requests.error());
  }
  const views::Sources src = ViewSources(deps_);
  // Worked out once, so the band quoted in each escalation_basis matches the one given for the
  // whole document.
  const std::string band_text = views::HumanDuration(kEscalationBand);
  std::vector<ReviewReminder> reminders;
  for (const access::Request& req : *requests) {
    auto [row, ok] = views::ReviewRowFor(src, op.tenant_id, req, now, access::kDefaultReviewLead);
    if (!ok) continue;
    ReviewReminder rem;
    rem.request_id = row.request_id;
    rem.actor_id = row.actor_id;
    rem.capability = row.capability;
    rem.shape = row.shape;
    rem.due_at = row.due_at;
    rem.due_in = row.due_in;
    rem.overdue = row.overdue;
    rem.justification = row.justification;
    rem.granted_by = row.granted_by;
    rem.live = row.live;
    rem.renewable = row.renewable;
    rem.obligation = row.obligation;
    rem.reviewed_by = row.reviewed_by;
    rem.reviewed_at = row.reviewed_at;
    // The obligation is tested first, so an emergency review that is also overdue is still
    // reported as obligation_open, and its lateness shows in overdue and escalate.
    if (row.obligation) {
      rem.band = "obligation_open";
      rem.band_label = "Emergency review obligation open";
    } else if (row.overdue) {
      rem.band = "standing_overdue";
      rem.band_label = "Standing review overdue";
    } else {
      rem.band = "standing_due_soon";
      rem.band_label = "Standing review due soon";
    }
    // The end of the band is included: a review due Monday 09:00 escalates from Tuesday 09:00 on,
    // not a moment later. A standing grant that is only due soon never escalates.
    if ((row.obligation || row.overdue) && !now.Before(row.due_at.Add(kEscalationBand))) {
      rem.escalate = true;
      // Those who decided the request come first, then the agent's managers. With p1 as decider
      // and p1 and p2 as managers, the list becomes p1, p2.
      std::vector<std::string> to(req.decided_by.begin(), req.decided_by.end());
      // An actor that the directory does not know adds no managers, so the deciders alone are
      // named.
      if (std::optional<types::ActorRef> agent =
              deps_.directory->Actor(op.tenant_id, req.actor_id)) {
        for (const types::ManagerEntry& m : agent->EffectiveManagers()) to.push_back(m.actor_id);
      }
      rem.escalate_to = base::List<std::string>(DedupeNonEmpty(to));
      rem.escalation_basis =
          base::text::Sprintf("owed since %s, past the %s escalation band",
                              row.due_at.UTC().Format(base::kRFC3339), band_text);
    }
    if (rem.band == "obligation_open") {
      ++doc.summary.open_obligations;
    } else if (rem.band == "standing_overdue") {
      ++doc.summary.overdue_standing;
    } else {
      // The band is one of three values set above, so what remains here is standing_due_soon.
      ++doc.summary.due_soon_standing;
    }
    if (rem.escalate) ++doc.summary.escalations;
    reminders.push_back(std::move(rem));
  }
  // Obligations and standing grants share one list here, soonest due first, while the page shows
  // open obligations most recent first.
  std::stable_sort(reminders.begin(), reminders.end(),
                   [](const ReviewReminder& a, const ReviewReminder& b) {
                     if (!a.due_at.Equal(b.due_at)) return a.due_at.Before(b.due_at);
                     return a.request_id < b.request_id;
                   });
  // Set only once the register has been read; a failed read has already returned an error in place
  // of a document.
  doc.register_wired = true;
  doc.reminders = base::List<ReviewReminder>(std::move(reminders));
  doc.escalation_band = band_text;
  doc.does_not_prove = base::List<std::string>{
      "Reminders are derived from the register; the console sends no notification and contacts "
      "nobody.",
      "An escalation row names the humans to tell. It does not prove they were told.",
      "An empty reminder list proves only that no review is currently owed, not that access is "
      "appropriate.",
  };
  WriteJSON(w, 200, doc);
}

// Writes the completed reviews as a CSV attachment. The permission check comes first, so a refused
// operator does not reach the step that records the export. All that can fail in reading the
// register happens before a header of the download is set.
void Server::HandleAPIReviewExport(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  std::optional<types::Role> role = RequirePermission(
      w, r, "exporting completed reviews", types::Role::kAdmin, types::CanChangeIdentityPolicy);
  if (!role) return;
  if (!RecordOperatorRead(w, r, "console/access-reviews", op.tenant_id,
                          "export completed access reviews")) {
    return;
  }
  // An error and not an empty file, so that a console without a register is not mistaken for one
  // with no completed reviews.
  if (deps_.entitlements == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no access register wired to the console, so there are no "
                "completed reviews to export. Nothing was exported.");
  }
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(op.tenant_id);
  if (!requests) {
    return ServerError(w, r, "The access register could not be read, so nothing was exported",
                       requests.error());
  }
  std::vector<access::Request> reviewed;
  for (const access::Request& req : *requests) {
    // A zero reviewed_at marks a request that has not been reviewed.
    if (!req.reviewed_at.IsZero()) reviewed.push_back(req);
  }
  // Oldest review first, with the id deciding between equal times, so the same register contents
  // give the same row order.
  std::stable_sort(reviewed.begin(), reviewed.end(),
                   [](const access::Request& a, const access::Request& b) {
                     if (!a.reviewed_at.Equal(b.reviewed_at))
                       return a.reviewed_at.Before(b.reviewed_at);
                     return a.request_id < b.request_id;
                   });
  // The body is built in memory in full and sent with one write at the end.
  std::string out;
  // Appends one record: a comma before every field but the first, each field passed through
  // CSVField, and a CRLF at the end.
  auto line = [&out](std::initializer_list<std::string> fields) {
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) out += ',';
      first = false;
      out += CSVField(f);
    }
    out += "\r\n";
  };
  // These eleven names must stay in the same order as the fields of the row below, since nothing
  // else ties them together. The header line is written even when there are no reviews.
  line({"request_id", "actor_id", "capability", "shape", "state", "decided_by", "decided_at",
        "expires_at", "reviewed_by", "reviewed_at", "review_note"});
  for (const access::Request& req : reviewed) {
    // Several deciders share one cell as "p1; p2". The semicolon needs no quoting, where a comma
    // would.
    line({req.request_id, req.actor_id, req.capability, types::String(req.duration),
          access::String(req.state),
          views::JoinParts(std::vector<std::string>(req.decided_by.begin(), req.decided_by.end()),
                           "; "),
          CSVTime(req.decided_at), CSVTime(req.expires_at), req.reviewed_by,
          CSVTime(req.reviewed_at), req.review_note});
  }
  // Headers have to be complete before WriteHeader sends them.
  SecurityHeaders(w);
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  // The name carries the UTC day as eight digits, so near midnight it can differ from the
  // operator's local date.
  w.header().Set("Content-Disposition", "attachment; filename=completed-reviews-" +
                                            Now().UTC().Format("20060102") + ".csv");
  w.WriteHeader(200);
  // The status is sent; a failed write can only stop the output.
  (void)w.Write(out);
}

}  // namespace tevu::console
