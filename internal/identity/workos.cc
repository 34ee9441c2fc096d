/*
 * Builds a WorkOS client from its configuration, reads Directory Sync listings and passes session
 * calls on to an issuer. NewWorkOS runs its configuration checks before it creates the default
 * session store and transport, and the constructor then wires them to the API client. A listing
 * starts from DirectoryQuery, goes through Paginate, which fetches and decodes page after page,
 * and ends in ToHuman or ToGroup, which turn wire records into the system's own types. A failure
 * on a page or record discards the whole listing, so callers do not see partial results.
 */
#include "internal/identity/workos.h"

#include <string>
#include <utility>

#include "internal/base/http/curl_transport.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// The starting value in ClientOptions; a caller's HTTP client replaces it only with a timeout
// above zero.
constexpr base::Duration kDefaultTimeout = base::Duration::kSecond * 15;

// Directory Sync answers, read leniently: unknown keys are ignored and keys
// match ignoring letter case.
struct DirectoryEmail {
  bool primary = false;
  std::string value;
};

// A group as it appears inside a user record. ToHuman uses the id when the name is blank.
struct DirectoryUserGroup {
  std::string id;
  std::string name;
};

// Holds the strings as they were sent; trimming and the choice between alternatives happen in
// ToHuman. `email` is the last resort there, after the `emails` list.
struct DirectoryUser {
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string state;
  std::vector<DirectoryEmail> emails;
  std::vector<DirectoryUserGroup> groups;
};

// `after` drives the paging: Paginate sends it back as the cursor of the next request, and an
// empty value ends the listing.
struct ListMetadata {
  std::string before;
  std::string after;
};

// Paginate reaches into its page type by member name, so a page type needs `data` and
// `list_metadata` spelled as here.
struct UsersPage {
  std::vector<DirectoryUser> data;
  ListMetadata list_metadata;
};

struct DirectoryRef {
  std::string id;
};

struct DirectoryGroup {
  std::string id;
  std::string name;
  DirectoryRef directory;
};

struct GroupsPage {
  std::string object;
  std::vector<DirectoryGroup> data;
  ListMetadata list_metadata;
};

// The pointer parameter only selects the overload by type; its value is not read. The codec is a
// function-local static, built on first use, which C++ guarantees to be safe when several threads
// arrive together. The overloads below follow the same pattern.
const base::json::RecordCodec<DirectoryEmail>& JsonCodec(const DirectoryEmail*) {
  static const base::json::RecordCodec<DirectoryEmail> codec(
      "identity.directoryEmail",
      {{"primary", &DirectoryEmail::primary}, {"value", &DirectoryEmail::value}});
  return codec;
}

const base::json::RecordCodec<DirectoryUserGroup>& JsonCodec(const DirectoryUserGroup*) {
  static const base::json::RecordCodec<DirectoryUserGroup> codec(
      "identity.directoryUserGroup",
      {{"id", &DirectoryUserGroup::id}, {"name", &DirectoryUserGroup::name}});
  return codec;
}

// The quoted names are the keys of the WorkOS answer, so a member can be renamed freely but its
// key cannot.
const base::json::RecordCodec<DirectoryUser>& JsonCodec(const DirectoryUser*) {
  using R = DirectoryUser;
  static const base::json::RecordCodec<R> codec("identity.directoryUser",
                                                {
                                                    {"id", &R::id},
                                                    {"username", &R::username},
                                                    {"first_name", &R::first_name},
                                                    {"last_name", &R::last_name},
                                                    {"email", &R::email},
                                                    {"state", &R::state},
                                                    {"emails", &R::emails},
                                                    {"groups", &R::groups},
                                                });
  return codec;
}

const base::json::RecordCodec<ListMetadata>& JsonCodec(const ListMetadata*) {
  static const base::json::RecordCodec<ListMetadata> codec(
      "identity.listMetadata",
      {{"before", &ListMetadata::before}, {"after", &ListMetadata::after}});
  return codec;
}

const base::json::RecordCodec<UsersPage>& JsonCodec(const UsersPage*) {
  static const base::json::RecordCodec<UsersPage> codec(
      "identity.directoryUsersPage",
      {{"data", &UsersPage::data}, {"list_metadata", &UsersPage::list_metadata}});
  return codec;
}

const base::json::RecordCodec<DirectoryRef>& JsonCodec(const DirectoryRef*) {
  static const base::json::RecordCodec<DirectoryRef> codec("identity.directoryRef",
                                                           {{"id", &DirectoryRef::id}});
  return codec;
}

const base::json::RecordCodec<DirectoryGroup>& JsonCodec(const DirectoryGroup*) {
  static const base::json::RecordCodec<DirectoryGroup> codec(
      "identity.directoryGroup", {{"id", &DirectoryGroup::id},
                                  {"name", &DirectoryGroup::name},
                                  {"directory", &DirectoryGroup::directory}});
  return codec;
}

const base::json::RecordCodec<GroupsPage>& JsonCodec(const GroupsPage*) {
  static const base::json::RecordCodec<GroupsPage> codec(
      "identity.workosList", {{"object", &GroupsPage::object},
                              {"data", &GroupsPage::data},
                              {"list_metadata", &GroupsPage::list_metadata}});
  return codec;
}

// Returns an owned string because TrimSpace yields a view. ToHuman passes a temporary here, and a
// view into it would dangle.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The base without surrounding white space and trailing slashes.
std::string_view CleanBase(std::string_view base) {
  // White space goes first, since a trailing blank would otherwise hide the slashes. The result is
  // a view into the argument and lives only as long as it does. A base of nothing but slashes ends
  // up empty, which callers treat as the live service.
  base = TrimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Only "active" counts, in any letter case and with blanks around it. An empty or unfamiliar state
// makes the person inactive.
bool WorkOSStateIsActive(std::string_view state) {
  return base::text::ToLower(TrimSpace(state)) == "active";
}

base::Result<Human> ToHuman(const DirectoryUser& u) {
  Human h;
  h.actor_id = Trimmed(u.id);
  // The username stands in as subject when the id is blank; actor_id then stays empty.
  h.subject = h.actor_id.empty() ? Trimmed(u.username) : h.actor_id;
  // Because Users passes this error on through Paginate, one record with neither id nor username
  // fails the whole listing.
  if (h.subject.empty()) return Errorf("%w: a WorkOS directory user carries no id", ErrInvalid());
  // The first entry marked primary decides, even if its value is blank, because the loop stops
  // there. A blank result then falls back to the first entry of the list, and after that to the
  // single `email` field.
  for (const DirectoryEmail& e : u.emails) {
    if (e.primary) {
      h.email = Trimmed(e.value);
      break;
    }
  }
  if (h.email.empty() && !u.emails.empty()) h.email = Trimmed(u.emails.front().value);
  if (h.email.empty()) h.email = Trimmed(u.email);
  // Trimming after the join removes the stray space when one part is missing: "" and "Lovelace"
  // give "Lovelace".
  h.name = Trimmed(u.first_name + " " + u.last_name);
  h.active = WorkOSStateIsActive(u.state);
  for (const DirectoryUserGroup& g : u.groups) {
    // The id replaces a blank name, and an entry with neither is dropped, so no empty group name
    // reaches the result.
    std::string name = Trimmed(g.name);
    if (name.empty()) name = Trimmed(g.id);
    if (!name.empty()) h.groups.push_back(std::move(name));
  }
  return h;
}

// Unlike ToHuman this cannot refuse a record. The name takes the id when blank, so it is empty
// only if both were.
Group ToGroup(const DirectoryGroup& g) {
  Group out{.id = Trimmed(g.id), .name = Trimmed(g.name)};
  if (out.name.empty()) out.name = out.id;
  return out;
}

// Reads every page of one listing: `path` with `query`, then with `after`
// set to the previous page's cursor, until a page is empty or carries no
// cursor. Each record of a page goes to `take`; the first failure ends the
// listing.
template <typename PageT, typename Take>
base::Result<void> Paginate(const WorkOSClient& api, const base::Context* ctx,
                            std::string_view path, base::url::Values query, std::string_view plural,
                            Take take) {
  // Drops the leading "/" for error texts: "/directory_users" is reported as "directory_users".
  // The path must not be empty, or substr throws.
  const std::string_view resource = path.substr(1);
  std::string cursor;
  // The bound keeps a server that goes on returning cursors from holding the caller forever; even
  // a cursor that repeats ends in the error after the loop.
  for (int page = 0; page < kWorkOSMaxPages; ++page) {
    // Assignment replaces the previous cursor instead of adding a second value. `query` was taken
    // by value, so the caller's copy is unaffected.
    if (!cursor.empty()) query["after"] = {cursor};
    base::Result<std::string> body = api.Get(ctx, path, query, ErrInvalid());
    if (!body) return body.error();
    base::Result<PageT> decoded = base::json::Decode<PageT>(*body);
    if (!decoded) {
      return Errorf("%w: the %s response is not JSON: %v", ErrInvalid(), resource, decoded.error());
    }
    for (const auto& record : decoded->data) {
      if (base::Result<void> ok = take(record); !ok) return ok;
    }
    // Tested after the records are handed over, so those of the last page are kept. An empty page
    // ends the listing even if it carries a cursor.
    if (decoded->data.empty() || decoded->list_metadata.after.empty()) return base::Ok();
    cursor = decoded->list_metadata.after;
  }
  // Reached only when the hundredth page still had records and a cursor. A listing of exactly 100
  // pages succeeds if the last one names no successor.
  return Errorf("%w: Directory Sync returned more than %d pages of %s", ErrInvalid(),
                static_cast<int64_t>(kWorkOSMaxPages), plural);
}

// An empty base counts as live because NewWorkOS replaces it with the live address. One that does
// not parse returns false here.
bool LiveProductionBase(std::string_view base_url) {
  const std::string_view base = CleanBase(base_url);
  if (base.empty()) return true;
  base::Result<base::url::Url> u = base::url::Parse(base);
  if (!u) return false;
  // Parsed once and dereferenced unchecked, so the constant must remain a valid URL. Its host must
  // also stay in lower case, since only the other side of the comparison is lowered.
  static const std::string live_host = base::url::Parse(kWorkOSLiveBaseURL)->Hostname();
  return base::text::ToLower(u->Hostname()) == live_host;
}

// A selector of white space alone counts as not set. Both ValidateInteractive and InteractiveReady
// rely on this count, which keeps their idea of "configured" the same.
int SelectorCount(const WorkOSConfig& c) {
  int n = 0;
  for (const std::string* s : {&c.connection_id, &c.organization_id, &c.provider}) {
    if (!TrimSpace(*s).empty()) ++n;
  }
  return n;
}

base::Result<void> ValidateInteractive(const WorkOSConfig& c) {
  const std::string_view redirect = TrimSpace(c.redirect_uri);
  const int selectors = SelectorCount(c);
  // Neither part present means a client for directory and session use only, which is a valid
  // setup.
  if (redirect.empty() && selectors == 0) return base::Ok();
  // At this point at least one selector is set, so sign-on was half configured.
  if (redirect.empty()) {
    return Errorf("%w: WorkOS interactive SSO needs a redirect URI", ErrNotConfigured());
  }
  base::Result<base::url::Url> u = base::url::Parse(redirect);
  // The parse result has to be tested first, because the other conditions dereference it.
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Errorf("%w: WorkOS redirect URI %q is not an http(s) URL", ErrInvalid(), redirect);
  }
  // Refuses none as well as several: a redirect URI with both a connection and a provider fails
  // just like one with no selector.
  if (selectors != 1) {
    return Errorf(
        "%w: WorkOS interactive SSO needs exactly one of connection, organization, or provider",
        ErrNotConfigured());
  }
  return base::Ok();
}

// `owned` is null when the configuration brings its own HTTP client; the branch below then
// supplies that client's transport instead. Attempts and backoff are passed on as configured, zero
// included.
WorkOSClientOptions ClientOptions(const WorkOSConfig& c, base::http::Transport* owned) {
  WorkOSClientOptions o{.transport = owned,
                        .timeout = kDefaultTimeout,
                        .attempts = c.max_attempts,
                        .backoff = c.retry_backoff,
                        .allow_insecure_http = c.allow_insecure_http};
  if (c.http_client != nullptr) {
    o.transport = &c.http_client->transport();
    // A zero or negative timeout on the caller's client counts as not set and leaves the default
    // in place.
    if (c.http_client->options().timeout > base::Duration()) {
      o.timeout = c.http_client->options().timeout;
    }
    o.check_redirect = c.http_client->options().check_redirect;
  }
  return o;
}

}  // namespace

// After a successful NewWorkOS, false means that neither a redirect URI nor a selector was given.
// ValidateInteractive has refused the mixed cases, and config_ is const.
bool WorkOS::InteractiveReady() const {
  return !TrimSpace(config_.redirect_uri).empty() && SelectorCount(config_) == 1;
}

// `allow` is tested first, so with permission given the base is not examined at all.
base::Result<void> RefuseUnverifiedWorkOSLive(std::string_view base_url, bool allow) {
  if (allow || !LiveProductionBase(base_url)) return base::Ok();
  return Errorf(
      "%w: the live WorkOS service at %s has never been tested in this repository; set "
      "WorkOSConfig.AllowUnverifiedLive (or tevud -identity-workos-unverified) to rehearse "
      "against it",
      ErrInvalid(), kWorkOSLiveBaseURL);
}

// Members are initialized in the order the class declares them, not the order written here.
// sessions_ and api_ must stay declared last: they read config_, base_url_ and the owned objects,
// while the `config` parameter has already been moved from. Destruction runs in reverse, so api_
// goes before the transport it points to.
WorkOS::WorkOS(WorkOSConfig config, std::string base_url, int64_t page_size,
               std::unique_ptr<base::http::Transport> owned_transport,
               std::unique_ptr<Sessions> owned_sessions)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      page_size_(page_size),
      owned_transport_(std::move(owned_transport)),
      owned_sessions_(std::move(owned_sessions)),
      sessions_(config_.sessions != nullptr ? config_.sessions : owned_sessions_.get()),
      api_(base_url_, config_.api_key, ClientOptions(config_, owned_transport_.get())) {}

WorkOS::~WorkOS() = default;

// Checks come before construction, so a configuration refused by them creates neither a session
// store nor a transport. The order of the checks decides which error a configuration with several
// problems reports.
base::Result<std::unique_ptr<WorkOS>> NewWorkOS(WorkOSConfig config) {
  if (TrimSpace(config.client_id).empty()) {
    return Errorf("%w: no WorkOS client id configured", ErrNotConfigured());
  }
  if (TrimSpace(config.api_key).empty()) {
    return Errorf("%w: no WorkOS API key configured", ErrNotConfigured());
  }
  // Copied into a string of its own because CleanBase returns a view into `config`, which is moved
  // away at the end.
  std::string base(CleanBase(config.base_url));
  if (base.empty()) base = std::string(kWorkOSLiveBaseURL);
  base::Result<base::url::Url> u = base::url::Parse(base);
  if (!u || u->host.empty()) {
    return Errorf("%w: WorkOS base URL %q is not a URL", ErrInvalid(), base);
  }
  if (base::Result<void> ok = CheckIssuerTransport(*u, config.allow_insecure_http); !ok) {
    return ok.error();
  }
  // Zero or less selects the maximum. Larger values are refused, not clamped: 100 passes and 101
  // is an error.
  int64_t page_size = config.page_size <= 0 ? kWorkOSMaxPageSize : config.page_size;
  if (page_size > kWorkOSMaxPageSize) {
    return Errorf("%w: Directory Sync page size %d exceeds the documented maximum of 100",
                  ErrInvalid(), page_size);
  }
  // Takes the base as configured, not the cleaned one; the check cleans it again and reads a blank
  // as live. A malformed base has already failed above with its own message.
  if (base::Result<void> ok =
          RefuseUnverifiedWorkOSLive(config.base_url, config.allow_unverified_live);
      !ok) {
    return ok.error();
  }
  if (base::Result<void> ok = ValidateInteractive(config); !ok) return ok.error();

  std::unique_ptr<Sessions> owned_sessions;
  // A store is created only when the caller named none; the client then owns it for its whole
  // life.
  if (config.sessions == nullptr) {
    base::Result<std::unique_ptr<Sessions>> s = NewSessions({});
    if (!s) return s.error();
    owned_sessions = *std::move(s);
  }
  std::unique_ptr<base::http::Transport> owned_transport;
  if (config.http_client == nullptr) {
    base::Result<std::unique_ptr<base::http::CurlTransport>> t = base::http::CurlTransport::New({});
    if (!t) return Errorf("%w: no HTTP transport for WorkOS: %v", ErrNotConfigured(), t.error());
    owned_transport = *std::move(t);
  }
  // Uses `new` because the constructor is private and open to this friend function, but not to
  // std::make_unique. `config` is moved only now, after its last use above.
  return std::unique_ptr<WorkOS>(new WorkOS(std::move(config), std::move(base), page_size,
                                            std::move(owned_transport), std::move(owned_sessions)));
}

// sessions_ is set in every client: the constructor takes the configured issuer, or else the store
// NewWorkOS made for that case.
base::Result<Session> WorkOS::Issue(const base::Context* ctx, std::string_view tenant_id,
                                    std::string_view subject, std::string_view actor_id,
                                    base::Duration ttl) {
  return sessions_->Issue(ctx, tenant_id, subject, actor_id, ttl);
}

base::Result<Session> WorkOS::Verify(std::string_view token) { return sessions_->Verify(token); }

base::Result<void> WorkOS::Revoke(std::string_view token) { return sessions_->Revoke(token); }

// Returns a fresh value on each call, so a caller can add keys, as MembershipsFor does with
// `user`, without affecting other listings.
base::url::Values WorkOS::DirectoryQuery() const {
  base::url::Values q{{"limit", {std::to_string(page_size_)}}};
  if (!config_.directory_id.empty()) q["directory"] = {config_.directory_id};
  return q;
}

base::Result<std::vector<Human>> WorkOS::Users(const base::Context* ctx) {
  std::vector<Human> out;
  base::Result<void> ok = Paginate<UsersPage>(api_, ctx, "/directory_users", DirectoryQuery(),
                                              "users", [&](const DirectoryUser& u) {
                                                base::Result<Human> h = ToHuman(u);
                                                // Both returns spell out base::Result<void>, because
                                                // a lambda without a declared return type needs the
                                                // same type from each return statement.
                                                if (!h) return base::Result<void>(h.error());
                                                out.push_back(*std::move(h));
                                                return base::Result<void>();
                                              });
  if (!ok) return ok.error();
  return out;
}

// Takes the query from outside so that Groups and MembershipsFor share one path; they differ only
// in the `user` key.
base::Result<std::vector<Group>> WorkOS::ListGroups(const base::Context* ctx,
                                                    base::url::Values query) const {
  std::vector<Group> out;
  base::Result<void> ok = Paginate<GroupsPage>(api_, ctx, "/directory_groups", std::move(query),
                                               "groups", [&](const DirectoryGroup& g) {
                                                 out.push_back(ToGroup(g));
                                                 return base::Result<void>();
                                               });
  if (!ok) return ok.error();
  return out;
}

base::Result<std::vector<Group>> WorkOS::Groups(const base::Context* ctx) {
  return ListGroups(ctx, DirectoryQuery());
}

base::Result<std::vector<std::string>> WorkOS::MembershipsFor(const base::Context* ctx,
                                                              std::string_view directory_user_id) {
  // Trimmed before the test, so an id of blanks is refused too and no request goes out with an
  // empty `user` filter.
  const std::string_view id = TrimSpace(directory_user_id);
  if (id.empty()) return Errorf("%w: MembershipsFor needs a directory user id", ErrInvalid());
  base::url::Values query = DirectoryQuery();
  query["user"] = {std::string(id)};
  base::Result<std::vector<Group>> groups = ListGroups(ctx, std::move(query));
  if (!groups) return groups.error();
  std::vector<std::string> names;
  names.reserve(groups->size());
  // The names can be moved because the list is local and dropped right after. A nameless group
  // appears under its id, as ToGroup arranged, and repeated names are kept.
  for (Group& g : *groups) names.push_back(std::move(g.name));
  return names;
}

}  // namespace tevu::identity
