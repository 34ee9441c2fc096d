/*
 * Reads users and groups from a SCIM service and converts the JSON into Human and Group records.
 * Users and Groups both run ReadAllPages, which calls list for one page body at a time, parses it
 * and hands each resource to human or group. Results gather in one vector that is returned only
 * when the listing ends, so a failure on a later page discards the earlier ones. NewSCIM checks
 * and normalises the settings that list then uses as they are.
 */
#include "internal/identity/scim.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"
#include "internal/identity/evidence.h"

namespace tevu::identity {

using base::json::Value;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// The manager sits in an extension object whose member name is this whole URN, so it is looked up
// like any other member.
constexpr std::string_view kEnterpriseUser =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

// The member of an object whose name matches `key` ignoring letter case; the
// last such member wins. Null for a value that is not an object.
const Value* Member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const std::string want = base::text::ToLower(key);
  const Value* found = nullptr;
  // The loop runs to the end instead of stopping at a match, which is what lets the last one win:
  // {"ID": "a", "id": "b"} gives "b".
  for (const Value::Member& m : v.object()) {
    if (base::text::ToLower(m.key) == want) found = &m.value;
  }
  return found;
}

// A text member: absent or null reads as empty; another kind is refused.
base::Result<std::string> Text(const Value& v, std::string_view key) {
  // Member also answers null for a value that is not an object, so an `emails` entry that is a
  // bare string reads as empty text and is not refused.
  const Value* m = Member(v, key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("member %q is not a string", key);
  return m->string_value();
}

// The items of an array member: absent or null reads as none.
base::Result<const Value::Array*> Items(const Value& v, std::string_view key) {
  // Static, so the pointer returned for an absent array stays valid after the call. In the other
  // case the pointer leads into `v`, which must outlive its use.
  static const Value::Array kNone;
  const Value* m = Member(v, key);
  if (m == nullptr || m->is_null()) return &kNone;
  if (!m->is_array()) return Errorf("member %q is not an array", key);
  return &m->array();
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// ": " and the error body's detail made one line, or nothing.
std::string scimErrorDetail(std::string_view body) {
  // The detail is only an addition to the message: a body that is not JSON, or has no text detail,
  // yields nothing, and the caller still reports the status.
  base::Result<Value> v = base::json::ParseOne(body);
  if (!v) return "";
  base::Result<std::string> detail = Text(*v, "detail");
  if (!detail) return "";
  const std::string line = OneLine(*detail);
  return line.empty() ? "" : ": " + line;
}

// Builds one person. Members of the wrong kind are mostly refused with a plain error, which
// ReadAllPages wraps; only a user without any identifier is refused with ErrInvalid here.
base::Result<Human> human(const Value& u) {
  base::Result<std::string> id = Text(u, "id");
  if (!id) return id.error();
  base::Result<std::string> external = Text(u, "externalId");
  if (!external) return external.error();
  Human h;
  h.actor_id = Trimmed(*id);
  // A user with id "7" and a blank externalId gets subject "7". The fallback does not work the
  // other way: with externalId alone, actor_id stays empty.
  h.subject = Trimmed(*external).empty() ? h.actor_id : Trimmed(*external);
  if (h.subject.empty())
    return Errorf("%w: a SCIM user carries neither externalId nor id", ErrInvalid());

  base::Result<std::string> display = Text(u, "displayName");
  if (!display) return display.error();
  h.name = Trimmed(*display);
  if (h.name.empty()) {
    if (const Value* name = Member(u, "name"); name != nullptr && !name->is_null()) {
      base::Result<std::string> given = Text(*name, "givenName");
      base::Result<std::string> family = Text(*name, "familyName");
      if (!given) return given.error();
      if (!family) return family.error();
      // Trimming after the join removes the extra blank when one part is missing: "" and "Li" give
      // "Li".
      h.name = Trimmed(*given + " " + *family);
    }
  }

  base::Result<const Value::Array*> emails = Items(u, "emails");
  if (!emails) return emails.error();
  std::string first;
  bool have_first = false;
  for (const Value& e : **emails) {
    base::Result<std::string> value = Text(e, "value");
    if (!value) return value.error();
    // The flag marks that an entry was seen, which an empty `first` could not show. A blank first
    // entry therefore stays the fallback, and later entries do not replace it.
    if (!have_first) {
      first = Trimmed(*value);
      have_first = true;
    }
    const Value* primary = Member(e, "primary");
    // The first primary entry with a non-blank value wins, since later ones find the email already
    // set. A `primary` that is not a boolean is passed over, not refused.
    if (h.email.empty() && primary != nullptr && primary->is_bool() && primary->bool_value()) {
      h.email = Trimmed(*value);
    }
  }
  if (h.email.empty()) h.email = first;

  // A user counts as active when the member is absent or null. Any other kind, such as the string
  // "false", is refused, so it cannot be misread as either state.
  h.active = true;
  if (const Value* active = Member(u, "active"); active != nullptr && !active->is_null()) {
    if (!active->is_bool()) return Errorf("member %q is not a boolean", std::string_view("active"));
    h.active = active->bool_value();
  }

  base::Result<const Value::Array*> groups = Items(u, "groups");
  if (!groups) return groups.error();
  for (const Value& g : **groups) {
    base::Result<std::string> gd = Text(g, "display");
    base::Result<std::string> gv = Text(g, "value");
    if (!gd) return gd.error();
    if (!gv) return gv.error();
    // The display text is preferred: a blank display with value "g1" gives "g1". An entry with
    // neither is dropped, so no empty group name reaches the record.
    std::string name = Trimmed(*gd).empty() ? Trimmed(*gv) : Trimmed(*gd);
    if (!name.empty()) h.groups.push_back(std::move(name));
  }

  // A null extension needs no check of its own, because Member finds nothing in a value that is
  // not an object.
  if (const Value* ext = Member(u, kEnterpriseUser); ext != nullptr) {
    if (const Value* manager = Member(*ext, "manager"); manager != nullptr && !manager->is_null()) {
      base::Result<std::string> value = Text(*manager, "value");
      if (!value) return value.error();
      h.reports_to = Trimmed(*value);
    }
  }
  return h;
}

// Members are kept in the order received, repeats included; only those with a blank value are left
// out.
base::Result<Group> group(const Value& g) {
  base::Result<std::string> id = Text(g, "id");
  base::Result<std::string> display = Text(g, "displayName");
  if (!id) return id.error();
  if (!display) return display.error();
  Group out{.id = Trimmed(*id), .name = Trimmed(*display)};
  if (out.name.empty()) out.name = out.id;
  base::Result<const Value::Array*> members = Items(g, "members");
  if (!members) return members.error();
  for (const Value& m : **members) {
    base::Result<std::string> value = Text(m, "value");
    if (!value) return value.error();
    if (!Trimmed(*value).empty()) out.members.push_back(Trimmed(*value));
  }
  return out;
}

// Every resource of one kind, page by page. `convert` turns one resource
// into a record; `plural` names the kind in messages ("users", "groups").
template <typename T, typename Convert>
base::Result<std::vector<T>> ReadAllPages(
    const std::function<base::Result<std::string>(int64_t)>& fetch, std::string_view resource,
    std::string_view plural, Convert convert) {
  std::vector<T> out;
  // SCIM counts resources from 1, so the first page starts at 1 and not at 0.
  int64_t start = 1;
  for (int pages = 0;; ++pages) {
    // Tested before the fetch, so pages 0 to 99 are read and a listing that has not ended by then
    // is refused instead of being returned cut short.
    if (pages == kSCIMMaxPages) {
      return Errorf("%w: the directory returned more than %d pages of %s", ErrInvalid(),
                    static_cast<int64_t>(kSCIMMaxPages), plural);
    }
    base::Result<std::string> body = fetch(start);
    if (!body) return body.error();
    base::Result<Value> envelope = base::json::ParseOne(*body);
    // Zero stands for an unknown total. In that case only an empty page ends the listing.
    int64_t total = 0;
    if (envelope && !envelope->is_object()) {
      // Storing the error in `envelope` sends wrong shapes down the same path as parse failures,
      // so both get the one message below.
      envelope = Errorf("json: cannot read a list from a %s", std::string_view("non-object"));
    }
    if (envelope) {
      if (const Value* t = Member(*envelope, "totalResults"); t != nullptr && !t->is_null()) {
        if (!t->is_number()) {
          envelope = Errorf("member %q is not a number", std::string_view("totalResults"));
        } else {
          total = std::atoll(t->number_text().c_str());
        }
      }
    }
    if (!envelope) {
      return Errorf("%w: the %s response is not a SCIM list: %v", ErrInvalid(), resource,
                    envelope.error());
    }
    base::Result<const Value::Array*> resources = Items(*envelope, "Resources");
    if (!resources) {
      return Errorf("%w: the %s resources are not SCIM %s: %v", ErrInvalid(), resource, plural,
                    resources.error());
    }
    for (const Value& r : **resources) {
      if (!r.is_object()) {
        return Errorf("%w: the %s resources are not SCIM %s: %v", ErrInvalid(), resource, plural,
                      Errorf("a resource is not an object"));
      }
      base::Result<T> item = convert(r);
      if (!item) {
        // An error that already carries ErrInvalid is passed on as it is; wrapping it again would
        // only repeat the prefix.
        if (base::Is(item.error(), ErrInvalid())) return item.error();
        return Errorf("%w: the %s resources are not SCIM %s: %v", ErrInvalid(), resource, plural,
                      item.error());
      }
      out.push_back(*std::move(item));
    }
    // An empty page ends the listing even when the total promises more. Going on would ask for the
    // same start again, since `start` grows by the page's size.
    if ((*resources)->empty()) return out;
    // Saves the extra request for an empty page. With a total of 250 and pages of 100, the starts
    // are 1, 101 and 201, and the third page brings the count to 250.
    if (total > 0 && static_cast<int64_t>(out.size()) >= total) return out;
    // Advances by what arrived, not by what was asked for. If the service answers 50 resources to
    // count=100, the next start is 51 and none is skipped.
    start += static_cast<int64_t>((*resources)->size());
  }
}

}  // namespace

// Fetches one page and returns its raw body; only status 200 counts as success. The address is
// joined with a single slash because NewSCIM has stripped those at the end of the base URL.
base::Result<std::string> SCIM::list(const base::Context* ctx, std::string_view resource,
                                     int64_t start) const {
  base::Result<base::http::Request> req = base::http::NewRequest(
      "GET",
      base::text::Sprintf("%s/%s?startIndex=%d&count=%d", base_url_, resource, start, page_size_));
  if (!req) return Errorf("%w: build the %s request: %v", ErrInvalid(), resource, req.error());
  if (!token_.empty()) req->header.Set("Authorization", "Bearer " + token_);
  req->header.Set("Accept", "application/scim+json, application/json");
  // Worked out anew for each request, so the time limit covers one page and not the whole listing.
  req->deadline = base::http::Deadline(timeout_);
  // The callback keeps the raw `ctx` pointer, so the context must outlive the request.
  req->canceled = [ctx] { return base::ContextErr(ctx); };
  base::Result<base::http::Response> resp = client_.Do(*req);
  if (!resp) {
    return Errorf("%w: the directory could not be reached: %v", ErrCredential(), resp.error());
  }
  // The body is read before the status is looked at, because a refusal's message quotes the detail
  // found in it.
  base::Result<std::string> body = base::http::ReadAll(*resp->body, kSCIMMaxBodyBytes);
  // Closed before the read result is checked, so each return below leaves the body closed.
  resp->body->Close();
  if (!body && base::Is(body.error(), base::http::ErrBodyTooLarge())) {
    // An answer cut at the bound cannot decode.
    return Errorf("%w: the %s response is not a SCIM list: %v", ErrInvalid(), resource,
                  Errorf("the answer is larger than %d bytes", kSCIMMaxBodyBytes));
  }
  if (!body) return Errorf("%w: read the %s response: %v", ErrInvalid(), resource, body.error());
  if (resp->status != 200) {
    return Errorf("%w: the directory answered %s for %s%s", ErrCredential(),
                  HTTPStatusLine(resp->status), resource, scimErrorDetail(*body));
  }
  return body;
}

// The lambda captures by reference, which holds because ReadAllPages calls it only while this call
// is running.
base::Result<std::vector<Human>> SCIM::Users(const base::Context* ctx) {
  return ReadAllPages<Human>([&](int64_t start) { return list(ctx, "Users", start); }, "Users",
                             "users", human);
}

base::Result<std::vector<Group>> SCIM::Groups(const base::Context* ctx) {
  return ReadAllPages<Group>([&](int64_t start) { return list(ctx, "Groups", start); }, "Groups",
                             "groups", group);
}

base::Result<std::unique_ptr<SCIM>> NewSCIM(SCIMConfig config) {
  std::string_view base = TrimSpace(config.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return Errorf("%w: no directory URL configured", ErrNotConfigured());
  base::Result<base::url::Url> u = base::url::Parse(base);
  if (!u || u->host.empty()) {
    return Errorf("%w: directory URL %q is not a URL", ErrInvalid(), config.base_url);
  }
  // Runs on the parsed URL before the source exists, so a base URL refused by the transport rule
  // never gets a request or the token.
  if (base::Result<void> ok = CheckIssuerTransport(*u, config.allow_insecure_http); !ok) {
    return ok.error();
  }
  if (config.transport == nullptr) {
    return Errorf("%w: no HTTP transport for the directory", ErrNotConfigured());
  }
  const base::Duration timeout =
      config.timeout > base::Duration() ? config.timeout : base::Duration::kSecond * 15;
  int64_t page = config.page_size <= 0 ? kSCIMDefaultPageSize : config.page_size;
  if (page > kSCIMMaxPageSize) page = kSCIMMaxPageSize;
  base::http::ClientOptions options{
      .follow_redirects = true,
      .max_redirects = 1000,  // the pinned rule bounds the chain
      .check_redirect =
          PinnedRedirectRule(config.allow_insecure_http, std::move(config.check_redirect))};
  // The transport is passed by reference, which is why null had to be refused above. The URL is
  // copied into a string of its own because `config` ends with this call.
  return std::make_unique<SCIM>(std::string(base), std::move(config.token), *config.transport,
                                std::move(options), timeout, page);
}

}  // namespace tevu::identity
