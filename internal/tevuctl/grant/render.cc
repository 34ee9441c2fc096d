// One access request as every grant action shows it: a labelled text block
// or one JSON object, and the short expiry, review and obligation texts.
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/vocabulary.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::tevuctl::grant {

using base::json::Value;
using base::text::TrimSpace;
using D = types::AccessDurationNames;

namespace {

// Turns one access request into what an operator reads: small helpers phrase expiry, review,
// obligation and deciders, the text block prints those phrases, and the JSON object carries the
// raw fields. Nothing here changes a request or reads a clock; the caller passes `now`, and the
// review text and the JSON state depend on it. The JSON is built as a value first and encoded and
// written in a separate step.
constexpr int64_t kSecondNanos = 1000000000;

Value SecondsValue(base::Duration d) { return Value::FromInt(d.Nanoseconds() / kSecondNanos); }

// A budget is a finite amount by the register's validation; a value the
// encoder cannot write is left out rather than written as something else.
void SetAmount(Value& doc, std::string key, double v) {
  if (base::Result<Value> n = Value::FromDouble(v); n) doc.Set(std::move(key), *std::move(n));
}

}  // namespace

std::string GrantExpiryText(const access::Request& r) {
  if (r.expires_at.IsZero()) return "not set";
  return GrantTimeText(r.expires_at);
}

// A recorded review wins over everything else, so a standing grant reviewed after its due time no
// longer reads as overdue. For an unreviewed standing grant the expiry doubles as the review
// deadline; other shapes just read as not reviewed.
std::string GrantReviewText(const access::Request& r, base::Time now) {
  if (!r.reviewed_at.IsZero()) {
    std::string by(TrimSpace(r.reviewed_by));
    if (by.empty()) by = "a principal the register did not name";
    return "reviewed by " + by + " at " + GrantTimeText(r.reviewed_at);
  }
  if (types::OrJustInTime(r.duration) == D::kStanding && !r.expires_at.IsZero()) {
    // Before is strict: at exactly the expiry instant the text already says overdue.
    if (now.Before(r.expires_at)) return "due by " + GrantTimeText(r.expires_at);
    return "overdue since " + GrantTimeText(r.expires_at);
  }
  return "not reviewed";
}

// The open case is tested first, so "closed by" appears only when nothing is open and a review
// time exists. A request with neither reads "none".
std::string GrantObligationText(const access::Request& r) {
  if (r.ReviewOpen()) return "OPEN (a person must close it)";
  if (!r.reviewed_at.IsZero()) {
    return "closed by " + std::string(TrimSpace(r.reviewed_by)) + " at " +
           GrantTimeText(r.reviewed_at);
  }
  return "none";
}

std::string GrantGrantedBy(const access::Request& r) {
  if (r.decided_by.empty()) return "nobody yet";
  std::string out;
  for (const std::string& d : r.decided_by) {
    // The separator goes in front of each later name, so "ana" and "ben" become "ana, ben" with no
    // trailing comma.
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

// Prints only the indented detail lines; the caller writes the headline above them and checks the
// stream afterwards. Lines that apply to some shapes only, such as the review window or the work,
// are left out elsewhere. A request without a duration is shown as just-in-time.
void RenderGrantRequest(std::ostream& out, const access::Request& r, base::Time now) {
  types::AccessDuration shape = types::OrJustInTime(r.duration);
  out << "  shape:        " << shape.text() << "\n";
  out << "  actor:        " << r.actor_id << "\n";
  out << "  capability:   " << r.capability << "\n";
  out << "  actions:      " << JoinActions(r.actions) << "\n";
  out << "  resource:     " << r.resource_id << "\n";
  out << "  data class:   " << types::String(r.data_class) << "\n";
  out << "  tier ceiling: " << types::String(r.tier) << "\n";
  if (shape == D::kStanding) out << "  review window " << r.review_ttl.String() << "\n";
  if (!r.window.Empty()) out << "  window:       " << r.window.Text() << "\n";
  if (shape == D::kWorkBound)
    out << "  work:         " << r.work_id << " (the grant ends with it)\n";
  out << "  granted by:   " << GrantGrantedBy(r) << "\n";
  out << "  expiry:       " << GrantExpiryText(r) << "\n";
  out << "  reviewed:     " << GrantReviewText(r, now) << "\n";
  if (r.review_required) out << "  review obligation: " << GrantObligationText(r) << "\n";
  out << "  justification: " << r.justification << "\n";
}

// The keys up to decided_by are present in every document, even when their text is empty. The
// later ones appear only when the request carries a value, so a reader must treat their absence as
// "not set" rather than as zero.
Value GrantRequestJSON(const access::Request& r, base::Time now) {
  Value doc = Value::EmptyObject();
  doc.Set("request_id", Value::FromString(r.request_id));
  doc.Set("tenant_id", Value::FromString(r.tenant_id));
  doc.Set("actor_id", Value::FromString(r.actor_id));
  doc.Set("capability", Value::FromString(r.capability));
  doc.Set("duration", Value::FromString(types::OrJustInTime(r.duration).text()));
  // The state is worked out for `now`, so the same stored request can print differently at another
  // moment.
  doc.Set("state", Value::FromString(access::String(r.StateAt(now))));
  doc.Set("approval_id", Value::FromString(r.approval_id));
  doc.Set("work_id", Value::FromString(r.work_id));
  doc.Set("justification", Value::FromString(r.justification));
  doc.Set("review_required", Value::FromBool(r.review_required));
  doc.Set("reviewed", Value::FromBool(r.Reviewed()));
  // No decision yet is written as null, not as an empty array.
  if (r.decided_by.empty()) {
    doc.Set("decided_by", Value::Null());
  } else {
    Value::Array by;
    for (const std::string& d : r.decided_by) by.push_back(Value::FromString(d));
    doc.Set("decided_by", Value::FromArray(std::move(by)));
  }
  if (!r.expires_at.IsZero()) doc.Set("expires_at", Value::FromString(GrantTimeText(r.expires_at)));
  // The guard tests nanoseconds, before the rounding to seconds: a zero duration drops the key,
  // while 500 milliseconds keeps it with the value 0.
  if (r.ttl.Nanoseconds() > 0) doc.Set("ttl_seconds", SecondsValue(r.ttl));
  if (r.granted_ttl.Nanoseconds() > 0) doc.Set("granted_ttl_seconds", SecondsValue(r.granted_ttl));
  if (r.budget_usd > 0) SetAmount(doc, "budget_usd", r.budget_usd);
  if (r.granted_budget_usd > 0) SetAmount(doc, "granted_budget_usd", r.granted_budget_usd);
  if (r.review_ttl.Nanoseconds() > 0) doc.Set("review_ttl_seconds", SecondsValue(r.review_ttl));
  if (!r.window.Empty()) {
    doc.Set("window_start", Value::FromString(r.window.start));
    doc.Set("window_end", Value::FromString(r.window.end));
    doc.Set("window_timezone", Value::FromString(r.window.timezone));
  }
  if (!r.reviewed_at.IsZero()) {
    doc.Set("reviewed_by", Value::FromString(r.reviewed_by));
    doc.Set("reviewed_at", Value::FromString(GrantTimeText(r.reviewed_at)));
  }
  if (r.review_required) doc.Set("review_open", Value::FromBool(r.reviewed_at.IsZero()));
  if (!r.revoked_at.IsZero()) {
    doc.Set("revoked_by", Value::FromString(r.revoked_by));
    doc.Set("revoked_at", Value::FromString(GrantTimeText(r.revoked_at)));
  }
  return doc;
}

int WriteGrantJSON(Io& io, const Value& doc, std::string_view prefix) {
  // Encoding finishes before the first byte is written, so a document that cannot be encoded gives
  // exit code 2 and no partial JSON on the output.
  base::Result<std::string> encoded = base::json::Encode(doc, IndentedJSON());
  if (!encoded) {
    return Fail(io, 2, prefix, " ", encoded.error().Message());
  }
  io.out << *encoded << "\n";
  return FinishOutput(io, std::string(prefix) + " ");
}

}  // namespace tevu::tevuctl::grant
