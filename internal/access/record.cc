// The access request record: its stored form, the sentinels, the record
// validation, the shown digest, the just-in-time ceiling and the review tests.
#include <cmath>
#include <set>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using types::AccessDuration;

namespace {

// Each message below becomes one error object, built on the first call of its function and kept
// for the life of the program. Function-local statics are used because other static objects may
// ask for a sentinel during start-up, before namespace-scope objects in this file would have been
// constructed.
base::Error Sentinel(const char* text) { return base::Error::New(text); }

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e = Sentinel("access: access request not found");
  return e;
}
const base::Error& ErrDuplicate() {
  static const base::Error e = Sentinel("access: duplicate access request id");
  return e;
}
// This is the sentinel that the validators in this file wrap with %w, so a caller can test for it
// with base::Is whatever detail follows the prefix.
const base::Error& ErrInvalid() {
  static const base::Error e = Sentinel("access: invalid access request");
  return e;
}
const base::Error& ErrIntegrity() {
  static const base::Error e = Sentinel("access: stored file failed integrity verification");
  return e;
}
const base::Error& ErrNotPending() {
  static const base::Error e = Sentinel("access: access request is not pending");
  return e;
}
const base::Error& ErrNotDecided() {
  static const base::Error e = Sentinel("access: access request has no entitlement to revoke");
  return e;
}
const base::Error& ErrUnrecorded() {
  static const base::Error e =
      Sentinel("access: the transition could not be recorded in the journal");
  return e;
}
const base::Error& ErrNotReviewable() {
  static const base::Error e = Sentinel("access: the access request has no review to record");
  return e;
}
const base::Error& ErrAlreadyReviewed() {
  static const base::Error e = Sentinel("access: the post-hoc review obligation is already closed");
  return e;
}
const base::Error& ErrUnprovenRegister() {
  static const base::Error e = Sentinel(
      "access: the register cannot be shown to be the one the journal's act was sealed against");
  return e;
}

const base::Error& ErrNoWorkReader() {
  static const base::Error e =
      Sentinel("access: the work a work-bound request is bound to cannot be read by this store");
  return e;
}

// ---- stored forms ----------------------------------------------------------

std::string String(const State& s) { return s.text(); }

// The vocabulary is closed: an empty state or any other text is not valid. kExpired belongs to it
// as a stored value, although StateAt can also report it for a record still stored as granted.
bool Valid(const State& s) {
  return s == State::kPending || s == State::kGranted || s == State::kDenied ||
         s == State::kReturned || s == State::kRevoked || s == State::kExpired;
}

// The pointer parameter is never read. It only lets overload resolution pick the codec by type,
// and the same holds for the other JsonCodec overloads.
const base::json::TypeCodec<State>& JsonCodec(const State*) {
  static const base::json::TypeCodec<State> codec{
      "access.State",
      [](const State& v) -> Result<base::json::Value> {
        return base::json::Value::FromString(v.text());
      },
      [](const base::json::Value& in, State& v) -> Result<void> {
        // Decoding checks only that the value is a string. An unknown state such as "live" is
        // accepted here and refused later by ValidateRecord, which can name the request in its
        // message.
        if (!in.is_string()) return base::json::ErrWrongType();
        v = State(in.string_value());
        return base::Ok();
      },
      [](const State& v) { return v.empty(); },
  };
  return codec;
}

const base::json::RecordCodec<Window>& JsonCodec(const Window*) {
  static const base::json::RecordCodec<Window> codec(
      "access.Window", {
                           {"start", &Window::start, base::json::kOmitEmpty},
                           {"end", &Window::end, base::json::kOmitEmpty},
                           {"timezone", &Window::timezone, base::json::kOmitEmpty},
                       });
  return codec;
}

// The order of this list is the order of the stored bytes, so moving an entry changes the written
// form. Entries without kOmitEmpty are written even when they hold nothing: a pending request
// still carries "window":{}, an empty work_id and zero times. Adding or removing the flag
// therefore changes stored records too.
const base::json::RecordCodec<Request>& JsonCodec(const Request*) {
  using base::json::kOmitEmpty;
  static const base::json::RecordCodec<Request> codec(
      "access.Request", {
                            {"request_id", &Request::request_id},
                            {"tenant_id", &Request::tenant_id},
                            {"actor_id", &Request::actor_id},
                            {"capability", &Request::capability},
                            {"actions", &Request::actions},
                            {"resource_id", &Request::resource_id, kOmitEmpty},
                            {"data_class", &Request::data_class},
                            {"tier", &Request::tier},
                            {"budget_usd", &Request::budget_usd, kOmitEmpty},
                            {"granted_budget_usd", &Request::granted_budget_usd, kOmitEmpty},
                            {"ttl_ns", &Request::ttl, kOmitEmpty},
                            {"granted_ttl_ns", &Request::granted_ttl, kOmitEmpty},
                            {"duration", &Request::duration, kOmitEmpty},
                            {"review_ttl_ns", &Request::review_ttl, kOmitEmpty},
                            {"granted_review_ttl_ns", &Request::granted_review_ttl, kOmitEmpty},
                            {"window", &Request::window},
                            {"work_id", &Request::work_id},
                            {"justification", &Request::justification, kOmitEmpty},
                            {"surface_resource_id", &Request::surface_resource_id, kOmitEmpty},
                            {"team_id", &Request::team_id, kOmitEmpty},
                            {"team_members", &Request::team_members, kOmitEmpty},
                            {"state", &Request::state},
                            {"approval_id", &Request::approval_id},
                            {"decided_by", &Request::decided_by, kOmitEmpty},
                            {"decided_at", &Request::decided_at},
                            {"expires_at", &Request::expires_at},
                            {"created_at", &Request::created_at},
                            {"reason", &Request::reason, kOmitEmpty},
                            {"revoked_by", &Request::revoked_by, kOmitEmpty},
                            {"revoked_at", &Request::revoked_at},
                            {"review_required", &Request::review_required, kOmitEmpty},
                            {"reviewed_by", &Request::reviewed_by, kOmitEmpty},
                            {"reviewed_at", &Request::reviewed_at},
                            {"review_note", &Request::review_note, kOmitEmpty},
                        });
  return codec;
}

namespace internal {

const base::json::RecordCodec<Record>& JsonCodec(const Record*) {
  static const base::json::RecordCodec<Record> codec("access.record",
                                                     {
                                                         {"Sequence", &Record::sequence},
                                                         {"Request", &Record::request},
                                                         {"Hash", &Record::hash},
                                                     });
  return codec;
}

// The request is turned into its canonical form and then hashed together with prev, which ties the
// record to whatever hash it follows. seq is stored beside the result and is not passed to the
// hash. If the request cannot be encoded, no record is returned, and the error names the request
// and wraps the cause.
Result<Record> SealRecord(uint64_t seq, std::string_view prev, const Request& r) {
  Result<std::string> canonical = hash::CanonicalJSON(hash::Generic(r));
  if (!canonical)
    return Errorf("access: canonically encode %s: %w", r.request_id, canonical.error());
  return Record{seq, r, hash::Chain(prev, *canonical)};
}

// An empty duration reads as just in time. Unknown text must come through unchanged, because
// ValidateShape relies on seeing it in order to refuse it. Code that compares r.duration directly
// would miss the empty case.
AccessDuration ShapeOf(const Request& r) { return types::OrJustInTime(r.duration); }

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// Only blankness is tested here; length and control bytes are the business of PlainIdentifier. The
// word passed as what is placed in the message to say which act lacks a name.
base::Result<void> CheckMadeBy(std::string_view what, std::string_view by) {
  if (Blank(by)) {
    return Errorf("%w: a %s must name the principal that made it", ErrInvalid(), what);
  }
  return base::Ok();
}

// Converting to UTC first makes one instant print one way whatever offset it was recorded with:
// 08:00+02:00 prints as 06:00Z.
std::string MessageTime(const base::Time& t) { return t.UTC().Format(base::kRFC3339); }

// Names are joined in list order with no space, as in "read,write". ShownDigest hashes this text
// as well as refusals printing it, so a new separator or a sort would change the digests.
std::string ActionNames(const base::List<types::Action>& actions) {
  std::string out;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ",";
    out += types::String(actions[i]);
  }
  return out;
}

namespace {

bool HasControlByte(std::string_view s) {
  // The bytes are read as unsigned. Where plain char is signed, a UTF-8 byte of 0x80 or more would
  // be negative, fall below 0x20 and make ordinary non-ASCII text look like control bytes.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A text stored as given: at most `bound` bytes, no control byte but tab
// and line feed.
Result<void> BoundedText(std::string_view key, std::string_view value, size_t bound) {
  // The bound counts bytes, not characters, and is inclusive: with a bound of 2048, a text of 2048
  // bytes passes and one of 2049 is refused.
  if (value.size() > bound) {
    // These errors carry no sentinel. The caller adds ErrInvalid and the request id.
    return base::Error::New(
        base::text::Sprintf("%s is %d bytes, the bound is %d", key, value.size(), bound));
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      return base::Error::New(base::text::Sprintf("%s contains a control character", key));
    }
  }
  return base::Ok();
}

}  // namespace

// The checks run on the trimmed text but the stored value is left as it is, so " r1 " passes and
// keeps its spaces. Padding does not count towards the bound. Failures already wrap ErrInvalid,
// which is why callers that add their own context print the inner error with %v and the sentinel
// text appears twice in the message.
Result<void> PlainIdentifier(std::string_view key, std::string_view value) {
  std::string_view v = base::text::TrimSpace(value);
  if (v.empty()) return Errorf("%w: %s is required", ErrInvalid(), key);
  if (v.size() > kMaxIdentifierBytes) {
    return Errorf("%w: %s is %d bytes, the bound is %d", ErrInvalid(), key, v.size(),
                  kMaxIdentifierBytes);
  }
  if (HasControlByte(v)) return Errorf("%w: %s contains a control character", ErrInvalid(), key);
  return base::Ok();
}

namespace {

Result<void> ValidateIdentity(const Request& r) {
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"request_id", &r.request_id}, {"tenant_id", &r.tenant_id}, {"actor_id", &r.actor_id},
      {"capability", &r.capability}, {"work_id", &r.work_id},     {"approval_id", &r.approval_id},
  };
  // All six must be present in any state, so even a pending request needs its approval_id. They
  // are checked in the order listed, and the first failure decides the message.
  for (const auto& [key, value] : ids) {
    if (Result<void> ok = PlainIdentifier(key, *value); !ok) return ok;
  }
  const std::string& id = r.request_id;
  if (r.actions.empty()) {
    return Errorf(
        "%w: request %s names no action; an entitlement with no action authorises nothing and a "
        "person cannot review it",
        ErrInvalid(), id);
  }
  for (size_t i = 0; i < r.actions.size(); ++i) {
    if (Result<void> ok = types::Validate(r.actions[i]); !ok) {
      return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
    }
    // Each action is compared with the ones before it. For read, send, read the match is found at
    // i = 2 and j = 0, so duplicates need not be adjacent. NarrowerThanJIT compares list sizes,
    // which is only meaningful when no action repeats.
    for (size_t j = 0; j < i; ++j) {
      if (r.actions[j] == r.actions[i]) {
        return Errorf(
            "%w: request %s names the action %q twice; a duplicated action tells a reader the "
            "list was reviewed when it was not",
            ErrInvalid(), id, types::String(r.actions[i]));
      }
    }
  }
  // The enum may hold a number outside its named values, so the range is checked on the integer: 0
  // and 4 pass, 5 is refused.
  int64_t tier = static_cast<int64_t>(r.tier);
  if (tier < 0 || tier > 4) {
    return Errorf("%w: request %s has an invalid tier %d", ErrInvalid(), id, tier);
  }
  if (!types::Valid(r.data_class)) {
    return Errorf(
        "%w: request %s names an unknown data classification %d; a classification TEVU cannot "
        "name is not one it may record as public",
        ErrInvalid(), id, static_cast<int64_t>(r.data_class));
  }
  // The finite test is needed beside the sign test because NaN < 0 is false, as is +Inf < 0. A
  // budget of zero passes.
  if (!std::isfinite(r.budget_usd) || r.budget_usd < 0) {
    return Errorf(
        "%w: request %s names a budget %.2f; a cap that is negative or non-finite compares false "
        "against every bound and would read as unlimited",
        ErrInvalid(), id, r.budget_usd);
  }
  return base::Ok();
}

// ValidateShape has already refused negative durations, so comparing with zero here is enough to
// mean "not positive". Exactly one clock is expected: a standing request has review_ttl and no
// ttl, and the other shapes have a ttl.
Result<void> ValidateDurationWindow(const Request& r, const AccessDuration& shape) {
  const std::string& id = r.request_id;
  if (shape == AccessDuration::kStanding) {
    if (r.review_ttl == base::Duration()) {
      return Errorf(
          "%w: standing request %s names no review window; a standing grant is longer than a "
          "just-in-time one by construction, and the review is the control that replaces the "
          "window",
          ErrInvalid(), id);
    }
    if (r.ttl > base::Duration()) {
      return Errorf(
          "%w: standing request %s names a ttl of %s; a standing grant's life is its review "
          "window, and a ttl it did not ask to be held to is refused rather than silently ignored",
          ErrInvalid(), id, r.ttl);
    }
    return base::Ok();
  }
  if (shape == AccessDuration::kScheduledWindow) {
    if (r.ttl == base::Duration()) {
      return Errorf(
          "%w: scheduled request %s names a ttl of %s; a scheduled window still ends, and the ttl "
          "is when",
          ErrInvalid(), id, r.ttl);
    }
    // The window's own error is printed with %v, leaving ErrInvalid as the wrapped error.
    if (Result<void> ok = r.window.Validate(); !ok) {
      return Errorf("%w: scheduled request %s: %v", ErrInvalid(), id, ok.error());
    }
    return base::Ok();
  }
  // Every shape that is neither standing nor scheduled arrives here and needs a positive ttl,
  // including a request whose duration was left empty.
  if (r.ttl == base::Duration()) {
    return Errorf(
        "%w: request %s names a ttl of %s; an entitlement with no expiry is a scope rewrite, not "
        "an entitlement",
        ErrInvalid(), id, r.ttl);
  }
  return base::Ok();
}

// The checks build on one another: the shape must be known before its rules are chosen, and
// negative durations must be gone before ValidateDurationWindow compares with zero. What follows
// that call refuses fields that belong to another shape.
Result<void> ValidateShape(const Request& r) {
  const std::string& id = r.request_id;
  AccessDuration shape = ShapeOf(r);
  if (!types::Valid(shape)) {
    return Errorf("%w: request %s names the duration %q, which is not one of %s", ErrInvalid(), id,
                  r.duration.text(), types::AccessDurationVocabulary());
  }
  if (r.ttl < base::Duration()) {
    return Errorf("%w: request %s names a negative ttl of %s", ErrInvalid(), id, r.ttl);
  }
  if (r.review_ttl < base::Duration()) {
    return Errorf("%w: request %s names a negative review window of %s", ErrInvalid(), id,
                  r.review_ttl);
  }
  if (Result<void> ok = ValidateDurationWindow(r, shape); !ok) return ok;
  if (shape != AccessDuration::kStanding && r.review_ttl > base::Duration()) {
    return Errorf(
        "%w: request %s names a review window of %s and is %s; a review horizon on a grant whose "
        "control is the clock is a bound nothing enforces",
        ErrInvalid(), id, r.review_ttl, shape.text());
  }
  // Window::Empty decides whether a window was given, and a window holding only blanks counts as
  // empty, so it is accepted on any shape.
  if (shape != AccessDuration::kScheduledWindow && !r.window.Empty()) {
    return Errorf(
        "%w: request %s names the window %q and is %s; a window on a grant whose enforcement does "
        "not read one is a restriction nobody applies",
        ErrInvalid(), id, r.window.Text(), shape.text());
  }
  // Revoked is allowed beside granted so that revoking a break-glass grant does not make its
  // record invalid while the review is still owed. A pending break-glass request with the flag set
  // is refused.
  if (r.review_required && !(shape == AccessDuration::kBreakGlass &&
                             (r.state == State::kGranted || r.state == State::kRevoked))) {
    return Errorf(
        "%w: request %s carries a post-hoc review obligation and is %s in state %s; only a granted "
        "(or revoked) break-glass grant carries one, because the obligation is about what was "
        "done under the grant and not about what is still held",
        ErrInvalid(), id, shape.text(), r.state.text());
  }
  return base::Ok();
}

Result<void> ValidateRecord(const Request& r) {
  const std::string& id = r.request_id;
  // Comparing the two flags demands both or neither: a review time needs a non-blank reviewer and
  // a reviewer needs a time. ReviewOpen looks at the time alone and depends on this pairing.
  if (r.reviewed_at.IsZero() != Blank(r.reviewed_by)) {
    return Errorf(
        "%w: request %s records a review and names nobody, or names a reviewer and records no "
        "time",
        ErrInvalid(), id);
  }
  if (Result<void> ok = BoundedText("review_note", r.review_note, 1024); !ok) {
    return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
  }
  // Empty is tested before Valid, which would also refuse it, so that the message says the state
  // is missing and not that it is unusable.
  if (r.state.empty()) return Errorf("%w: request %s names no state", ErrInvalid(), id);
  if (!Valid(r.state)) {
    return Errorf("%w: request %s has unusable state %q", ErrInvalid(), id, r.state.text());
  }
  if (Result<void> ok = BoundedText("justification", r.justification, 2048); !ok) {
    return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
  }
  if (Result<void> ok = BoundedText("reason", r.reason, 1024); !ok) {
    return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
  }
  // Only a truly empty string means no surface resource. A single space is not empty, so it goes
  // on to PlainIdentifier and is refused as missing.
  if (!r.surface_resource_id.empty()) {
    if (Result<void> ok = PlainIdentifier("surface_resource_id", r.surface_resource_id); !ok) {
      return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
    }
  }
  return base::Ok();
}

Result<void> ValidateAttribution(const Request& r) {
  const std::string& id = r.request_id;
  if (r.decided_by.size() > kMaxDeciders) {
    return Errorf("%w: request %s names %d deciders, the bound is %d", ErrInvalid(), id,
                  r.decided_by.size(), kMaxDeciders);
  }
  // One blank name spoils the whole list: p1 followed by an empty string is refused. Repeated
  // names are not looked for here.
  for (const std::string& d : r.decided_by) {
    if (Result<void> ok = PlainIdentifier("decided_by", d); !ok) {
      return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
    }
  }
  // A name is checked whenever it is present. Without one, a revocation time is refused, so a
  // recorded time has somebody to answer for it.
  if (!Blank(r.revoked_by)) {
    if (Result<void> ok = PlainIdentifier("revoked_by", r.revoked_by); !ok) {
      return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
    }
  } else if (!r.revoked_at.IsZero()) {
    return Errorf("%w: request %s records a revocation time and names nobody", ErrInvalid(), id);
  }
  return base::Ok();
}

}  // namespace

Result<void> ValidateTeam(const Request& r) {
  const std::string& id = r.request_id;
  // Having neither a team nor members is the ordinary single-actor request. Past this line at
  // least one of the two is set, and the checks that follow require both.
  if (r.team_id.empty() && r.team_members.empty()) return base::Ok();
  if (r.team_id.empty()) {
    return Errorf(
        "%w: request %s names team members and no team_id; a team-wide grant is a snapshot of one "
        "team",
        ErrInvalid(), id);
  }
  if (Result<void> ok = PlainIdentifier("team_id", r.team_id); !ok) {
    return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
  }
  if (r.team_members.empty()) {
    return Errorf(
        "%w: request %s names team %s and no members; a team-wide grant is one entitlement per "
        "member",
        ErrInvalid(), id, r.team_id);
  }
  // The views point into the strings of r, which outlive the set, so nothing is copied. insert
  // reports false in second when the name is already present.
  std::set<std::string_view> seen;
  for (const std::string& m : r.team_members) {
    if (Result<void> ok = PlainIdentifier("team_member", m); !ok) {
      return Errorf("%w: request %s: %v", ErrInvalid(), id, ok.error());
    }
    if (!seen.insert(m).second) {
      return Errorf("%w: request %s names team member %q twice", ErrInvalid(), id, m);
    }
  }
  return base::Ok();
}

}  // namespace internal

// The first failing rule is returned, so the order decides which message a request with several
// faults gets. Identity comes first because the later messages quote the request id, and shape
// comes before the granted-duration check so that an unknown duration is refused beforehand.
Result<void> Request::Validate() const {
  if (Result<void> ok = internal::ValidateIdentity(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateShape(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateRecord(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateTeam(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateGrantedDuration(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateGrantedBudget(*this); !ok) return ok;
  if (Result<void> ok = internal::ValidateAttribution(*this); !ok) return ok;
  return internal::ValidateRequestState(*this);
}

// Expiry is worked out from the clock and nothing is written back. The grant covers the time up to
// but not including expires_at: with an expiry of 10:00 it is granted one nanosecond earlier and
// expired at 10:00 exactly. Denied, revoked and other states come back as stored, and a zero
// expires_at never expires.
State Request::StateAt(base::Time t) const {
  if (state == State::kGranted && !expires_at.IsZero() && !t.Before(expires_at)) {
    return State::kExpired;
  }
  return state;
}

// For a standing grant expires_at doubles as the review date. The state is not consulted, so a
// revoked standing grant still yields its date; ReviewDue is the one that asks whether the grant
// is live. When the flag is false the time is zero and means nothing.
std::pair<base::Time, bool> Request::ReviewDueAt() const {
  if (internal::ShapeOf(*this) == AccessDuration::kStanding && !expires_at.IsZero()) {
    return {expires_at, true};
  }
  return {base::Time(), false};
}

bool Request::ReviewDue(base::Time now, base::Duration lead) const {
  if (internal::ShapeOf(*this) != AccessDuration::kStanding || state != State::kGranted ||
      !revoked_at.IsZero() || expires_at.IsZero()) {
    return false;
  }
  // Only a review made at or after expires_at settles the review due at that date. An earlier one
  // leaves it due.
  if (!reviewed_at.IsZero() && !reviewed_at.Before(expires_at)) return false;
  // A negative lead would push the due time past the expiry, so it is raised to zero.
  if (lead < base::Duration()) lead = base::Duration();
  // The lead is subtracted by adding its negation. With an expiry at 10:00 and a lead of one hour,
  // the review is due from 09:00 onwards, that instant included.
  return !now.Before(expires_at.Add(base::Duration() - lead));
}

bool Request::ReviewOpen() const { return review_required && reviewed_at.IsZero(); }

bool Request::Reviewed() const { return !reviewed_at.IsZero() && !internal::Blank(reviewed_by); }

// When a roster is present it alone decides: actor_id is not consulted, so a requester who is not
// listed is not covered. Names are compared exactly, without trimming, and a blank actor is never
// covered.
bool Request::CoversActor(std::string_view actor) const {
  if (internal::Blank(actor)) return false;
  if (!team_members.empty()) {
    for (const std::string& m : team_members) {
      if (m == actor) return true;
    }
    return false;
  }
  return actor_id == actor;
}

// Trimming makes a padded id and its bare form give the same intent: both " r1 " and "r1" become
// "access:r1".
std::string IntentIDFor(std::string_view request_id) {
  return "access:" + std::string(base::text::TrimSpace(request_id));
}

// The digest is taken over a fixed list in which position gives each value its meaning, so adding,
// dropping or moving an entry changes it for every request. Duration, review window, window, state
// and decision fields are left out, so granting a request does not alter its digest. Action and
// roster order do count.
std::string ShownDigest(const Request& r) {
  std::string members;
  for (size_t i = 0; i < r.team_members.size(); ++i) {
    if (i > 0) members += ",";
    members += r.team_members[i];
  }
  hash::GenericList shown{
      "tevu/access-request/1",
      r.request_id,
      r.tenant_id,
      r.actor_id,
      r.capability,
      internal::ActionNames(r.actions),
      r.resource_id,
      r.surface_resource_id,
      types::String(r.data_class),
      types::String(r.tier),
      r.budget_usd,
      r.ttl.Nanoseconds(),
      r.work_id,
      r.justification,
      r.team_id,
      members,
  };
  Result<std::string> h = hash::HashObject(hash::Generic(std::move(shown)));
  // A hashing failure gives an empty string and not an error, so a caller has to treat an empty
  // digest as no digest.
  return h ? *h : std::string();
}

// First the request must fit inside the ceiling, then it must be smaller in at least one respect.
// Request::Validate is not called here, so this check does not replace it.
Result<void> NarrowerThanJIT(const Request& r, const JITCeiling& ceiling) {
  const std::string& id = r.request_id;
  AccessDuration shape = internal::ShapeOf(r);
  if (shape != AccessDuration::kStanding) {
    return Errorf(
        "%w: request %s is %s, and only a standing grant is held to the just-in-time "
        "ceiling",
        ErrInvalid(), id, shape.text());
  }
  for (types::Action a : r.actions) {
    bool held = false;
    // An empty ceiling leaves held false, so it refuses any request that names an action.
    for (types::Action c : ceiling.actions) held = held || c == a;
    if (!held) {
      return Errorf(
          "%w: standing request %s names the action %q, which the just-in-time ceiling for "
          "capability %q does not carry; a standing grant may not hold a verb that may not be "
          "granted on demand",
          ErrInvalid(), id, types::String(a), ceiling.capability);
    }
  }
  if (r.tier > ceiling.tier) {
    return Errorf(
        "%w: standing request %s names tier %s and the just-in-time ceiling for capability %q is "
        "%s",
        ErrInvalid(), id, types::String(r.tier), ceiling.capability, types::String(ceiling.tier));
  }
  // The loop above has shown the request's actions to be a subset, so with no repeats a larger
  // ceiling list means a verb was given up. A tier below the ceiling is also enough. A budget
  // counts only when the ceiling's is 0, meaning uncapped: 10 against 0 is narrower, while 10
  // against 50 does not count by itself.
  if (ceiling.actions.size() > r.actions.size() || r.tier < ceiling.tier ||
      (ceiling.budget_usd == 0 && r.budget_usd > 0)) {
    return base::Ok();
  }
  return Errorf(
      "%w: standing request %s is not narrower than what just-in-time access may grant on demand "
      "for capability %q: it holds every verb (%s), at the ceiling tier %s, with no per-action "
      "cap. A standing grant must be strictly narrower in at least one of verbs, tier or budget; "
      "a standing grant as broad as the on-demand ceiling is a registration change wearing a "
      "duration",
      ErrInvalid(), id, ceiling.capability, internal::ActionNames(r.actions),
      types::String(ceiling.tier));
}

}  // namespace tevu::access
