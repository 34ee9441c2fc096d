/*
 * Turns what a browser platform reports into the statuses and sessions the surface provider works
 * with. DecodeSessionList parses a list body, reads it into plain elements, keeps those whose tags
 * name the request's tenant and surface, maps the status word through ParseStatus and checks the
 * id through Session::Validate before returning the first live match. A body that cannot be read
 * is an error, while a readable list without a match is a success holding nullopt, and callers
 * must keep the two apart.
 */
#include "internal/surface/browsing/browsing.h"

#include <utility>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/surface.h"

namespace tevu::surface::browsing {

using base::Error;
using base::text::Errorf;
using base::text::TrimSpace;

// Each of these accessors builds its error on first use and returns that same object from then on.
// Failures wrap it with %w, so base::Is still recognises it under a longer message.
const Error& ErrProviderRefused() {
  static const Error e = Error::New("browsing: the browser provider refused");
  return e;
}
const Error& ErrNoCredential() {
  static const Error e = Error::New("browsing: no credential is available for this call");
  return e;
}
const Error& ErrBadHandle() {
  static const Error e =
      Error::New("browsing: the provider returned a session id that is not a usable handle");
  return e;
}
const Error& ErrNoRead() {
  static const Error e =
      Error::New("browsing: the browser platform publishes no read for this session");
  return e;
}

std::string String(Status status) {
  switch (status) {
    case Status::kPending:
      return "pending";
    case Status::kRunning:
      return "running";
    case Status::kCompleted:
      return "completed";
    case Status::kReleased:
      return "released";
    case Status::kUnknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Status>(9), which prints
  // as "unknown(9)". The switch has no default, so a new enumerator needs its own case or it
  // prints this way too.
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(status));
}

// Upper-cases the trimmed word and looks for an exact table entry, so " timed_out " becomes
// TIMED_OUT and gives kCompleted. A word outside the table gives nullopt, leaving the fallback to
// the caller.
std::optional<Status> ParseStatus(std::string_view raw) {
  struct Word {
    std::string_view word;
    Status status;
  };
  static constexpr Word kWords[] = {
      {"CREATED", Status::kPending},          {"PENDING", Status::kPending},
      {"STARTING", Status::kPending},         {"LIVE", Status::kRunning},
      {"ACTIVE", Status::kRunning},           {"RUNNING", Status::kRunning},
      {"CLOSED", Status::kCompleted},         {"COMPLETED", Status::kCompleted},
      {"TIMED_OUT", Status::kCompleted},      {"RELEASED", Status::kReleased},
      {"REQUEST_RELEASE", Status::kReleased},
  };
  const std::string upper = base::text::ToUpper(TrimSpace(raw));
  for (const Word& w : kWords) {
    if (upper == w.word) return w.status;
  }
  return std::nullopt;
}

base::Result<void> Session::Validate() const {
  SessionRef ref;
  ref.surface_id = "browsing";
  ref.handle = id;
  if (base::Result<void> ok = ref.Validate(); !ok) {
    return Errorf("%w: %v", ErrBadHandle(), ok.error());
  }
  return {};
}

// An absent or unparseable expiry gives zero, the same value as a session expiring exactly now, so
// zero alone does not prove that the session is over.
base::Duration Session::Lifetime(base::Time now) const {
  if (TrimSpace(expires_at).empty()) return base::Duration();
  base::Result<base::Time> end = base::ParseRFC3339(expires_at);
  if (!end) return base::Duration();
  return end->Sub(now);
}

namespace {

// One list element as far as the search reads it; other members are ignored.
struct Element {
  std::string id;
  std::string status;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// A member that is absent or null reads as empty; one of another type makes
// the list unreadable.
bool ReadString(const base::json::Value& obj, std::string_view key, std::string* out) {
  const base::json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->string_value();
  return true;
}

std::optional<std::vector<Element>> ReadList(const base::json::Value& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Element> out;
  for (const base::json::Value& v : list.array()) {
    Element e;
    // A null entry is kept as an empty element; having no metadata, it is passed over by the
    // search instead of spoiling the whole list.
    if (v.is_null()) {
      out.push_back(std::move(e));
      continue;
    }
    if (!v.is_object()) return std::nullopt;
    if (!ReadString(v, "id", &e.id) || !ReadString(v, "status", &e.status)) return std::nullopt;
    const base::json::Value* meta = v.Find("userMetadata");
    if (meta != nullptr && !meta->is_null()) {
      if (!meta->is_object()) return std::nullopt;
      for (const auto& m : meta->object()) {
        if (m.value.is_null()) continue;
        if (!m.value.is_string()) return std::nullopt;
        e.metadata.emplace_back(m.key, m.value.string_value());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string Tag(const Element& e, std::string_view key) {
  std::string out;
  for (const auto& [k, v] : e.metadata) {
    if (k == key) out = v;  // a repeated key keeps its last value
  }
  return std::string(TrimSpace(out));
}

}  // namespace

base::Result<std::optional<Session>> DecodeSessionList(std::string_view body,
                                                       const Request& request) {
  // Stays empty unless ReadList succeeds, so bad JSON, an object without "sessions" and a
  // malformed element all end in the one error below.
  std::optional<std::vector<Element>> list;
  base::Result<base::json::Value> doc = base::json::ParseOne(body);
  if (doc && doc->is_object()) {
    const base::json::Value* sessions = doc->Find("sessions");
    if (sessions != nullptr && !sessions->is_null()) list = ReadList(*sessions);
  } else if (doc) {
    list = ReadList(*doc);
  }
  if (!list) return Errorf("%w: the session list could not be read", ErrProviderRefused());
  for (const Element& e : *list) {
    if (e.metadata.empty()) continue;
    // Both tags must match, because one tenant may own several surfaces. Only the tag side is
    // trimmed; the request's ids are compared as given.
    if (Tag(e, kTenantTag) != request.tenant_id || Tag(e, kSurfaceTag) != request.surface_id) {
      continue;
    }
    Session s;
    s.id = std::string(TrimSpace(e.id));
    s.surface_id = request.surface_id;
    // An unlisted status word becomes kUnknown, which is not live, so such a session is never
    // offered for reuse.
    s.status = ParseStatus(e.status).value_or(Status::kUnknown);
    // The id is checked before the status, so a matching session with an unusable id fails the
    // search even if a later one would do.
    if (base::Result<void> ok = s.Validate(); !ok) return ok.error();
    if (Live(s.status)) return std::optional<Session>(std::move(s));
  }
  return std::optional<Session>();
}

}  // namespace tevu::surface::browsing
