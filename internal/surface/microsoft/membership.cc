/*
 * Reads who has access to an Entra group, a team or a SharePoint site through Microsoft Graph, and
 * adds or removes one member on groups and teams; writes to a site are refused. Every request is
 * first sorted into a Kind from its target kind, and that Kind picks the path, the page type and
 * the roster builder. Read feeds each listing page to a builder that turns Graph records into
 * Entry values, and Remove takes one such Entry back as the thing to delete. Add and Remove turn
 * Graph's answer into a Receipt. The calls that reach Graph need a client, while the descriptive
 * ones such as ScopeFor, Endpoints and Notes work without one.
 */
#include "internal/surface/microsoft/membership.h"

#include <optional>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

using provision::Entry;
using provision::GrantRequest;
using provision::Receipt;
using provision::Roster;
using namespace internal_microsoft;  // NOLINT: the package's own helpers

namespace internal_microsoft {

// The pointer argument is never read; its type alone picks the overload for a record. The codec is
// a function-local static, so it is built on the first call, that construction is thread-safe, and
// the returned reference stays valid for later callers.
const base::json::RecordCodec<ConversationMember>& JsonCodec(const ConversationMember*) {
  static const base::json::RecordCodec<ConversationMember> codec(
      "microsoft.conversationMember", {
                                          {"id", &ConversationMember::id},
                                          {"roles", &ConversationMember::roles},
                                          {"userId", &ConversationMember::user_id},
                                          {"email", &ConversationMember::email},
                                          {"displayName", &ConversationMember::display_name},
                                      });
  return codec;
}

// The next-link key contains a dot and an at sign because it is an OData annotation; it must match
// the wire name exactly for the following page to be found.
const base::json::RecordCodec<ConversationMemberPage>& JsonCodec(const ConversationMemberPage*) {
  static const base::json::RecordCodec<ConversationMemberPage> codec(
      "microsoft.conversationMemberPage",
      {
          {"value", &ConversationMemberPage::value},
          {"@odata.nextLink", &ConversationMemberPage::next_link},
      });
  return codec;
}

// Builds the JSON body for adding a user to a team. The user is bound by reference through
// UserBind, so the body carries no mail or display name.
Value ConversationMemberBody(std::string_view object_id, std::string_view role) {
  Value body = Value::EmptyObject();
  body.Set("@odata.type", Value::FromString("#microsoft.graph.aadUserConversationMember"));
  Value::Array roles;
  // Only the text "owner" puts an element in the array. Role "member" gives "roles": [], which is
  // how Graph expresses an ordinary member, so the key is set even when the array is empty.
  if (role == "owner") roles.push_back(Value::FromString("owner"));
  body.Set("roles", Value::FromArray(std::move(roles)));
  body.Set("user@odata.bind", Value::FromString(UserBind(object_id)));
  return body;
}

}  // namespace internal_microsoft

namespace {

// The switches over this enum have no default case, so a new kind needs a case in each of them as
// well as a branch in KindOf and an item in TargetKinds.
enum class Kind { kGroup, kTeam, kSite };

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "membership";

// Surrounding blanks are ignored but the rest must match one of the three constants exactly.
// Anything else becomes an error wrapping ErrBadRequest, which quotes the kind as the caller wrote
// it, untrimmed.
base::Result<Kind> KindOf(const GrantRequest& req) {
  const std::string_view kind = TrimSpace(req.target_kind);
  if (kind == kEntraGroup) return Kind::kGroup;
  if (kind == kTeamsTeam) return Kind::kTeam;
  if (kind == kSharePointSite) return Kind::kSite;
  return Errorf("%w: the Microsoft 365 adapter grants on a %s, a %s or a %s, not a %s",
                provision::ErrBadRequest(), kEntraGroup, kTeamsTeam, kSharePointSite,
                req.target_kind);
}

// The client and kind every read and write begins with.
base::Result<Kind> Begin(const Client* client, const GrantRequest& req) {
  // The client is checked before the kind, so a request with both problems reports the missing
  // client. Callers may dereference the client only after this has succeeded.
  if (client == nullptr)
    return NoClient(kAdapter, kClientName, provision::ErrProviderUnavailable());
  return KindOf(req);
}

// Shared by Add and Remove so that both refuse a site with the same error. They return it before
// any lookup or write is sent, so a refused request costs no Graph call.
Error SiteWriteRefused() {
  return Errorf(
      "%w: Microsoft Graph writes a SharePoint site permission as a whole role set with no "
      "revision to make the write conditional, and its create-permission call cannot create a "
      "user site permission at all, so TEVU does not write a site permission list; add the agent "
      "to the Microsoft 365 group that backs the site instead",
      provision::ErrNoConflictCheck());
}

// The target id enters every path through PathSegment, so paths should be built from this result
// and not from req.target_id directly.
std::string Target(const GrantRequest& req) { return PathSegment(req.target_id); }

// Reduces Graph's role array to the single role an Entry holds. Blank items are skipped, so {" ",
// "owner"} gives "owner"; an empty array, which is what an ordinary team member has, gives an
// empty string.
std::string FirstRole(const std::vector<std::string>& roles) {
  for (const std::string& r : roles) {
    std::string_view t = TrimSpace(r);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Wire records of the three reads.
struct GroupMember {
  std::string id;
  std::string display_name;
  std::string user_principal_name;
  std::string mail;
};
// The page records share one shape: the items under "value" and the link to the next page, which
// Graph leaves out on the last one.
struct GroupPage {
  std::vector<GroupMember> value;
  std::string next_link;
};
struct GrantedIdentity {
  std::string id;
  std::string display_name;
};
// The members are optional so that an identity missing from the JSON can be told apart from one
// that is present with a blank id; Chosen treats the two differently.
struct IdentitySet {
  std::optional<GrantedIdentity> user;
  std::optional<GrantedIdentity> application;
  std::optional<GrantedIdentity> group;
  std::optional<GrantedIdentity> site_group;
  std::optional<GrantedIdentity> site_user;
};
// One permission can name several identities, in either or both of the two lists, while its id and
// roles apply to all of them.
struct Permission {
  std::string id;
  std::vector<std::string> roles;
  std::vector<IdentitySet> granted_to_identities;
  std::vector<IdentitySet> granted_to_identities_v2;
};
struct PermissionPage {
  std::vector<Permission> value;
  std::string next_link;
};

// The fields here have to stay in step with the $select list in Read: a field added only to the
// codec would not be requested from Graph.
const base::json::RecordCodec<GroupMember>& JsonCodec(const GroupMember*) {
  static const base::json::RecordCodec<GroupMember> codec(
      "microsoft.groupMember", {
                                   {"id", &GroupMember::id},
                                   {"displayName", &GroupMember::display_name},
                                   {"userPrincipalName", &GroupMember::user_principal_name},
                                   {"mail", &GroupMember::mail},
                               });
  return codec;
}
const base::json::RecordCodec<GroupPage>& JsonCodec(const GroupPage*) {
  static const base::json::RecordCodec<GroupPage> codec(
      "microsoft.groupPage", {
                                 {"value", &GroupPage::value},
                                 {"@odata.nextLink", &GroupPage::next_link},
                             });
  return codec;
}
const base::json::RecordCodec<GrantedIdentity>& JsonCodec(const GrantedIdentity*) {
  static const base::json::RecordCodec<GrantedIdentity> codec(
      "microsoft.identity", {
                                {"id", &GrantedIdentity::id},
                                {"displayName", &GrantedIdentity::display_name},
                            });
  return codec;
}
// The keys are Graph's JSON names, so the order of this list carries no priority; the order of
// preference is set in Chosen.
const base::json::RecordCodec<IdentitySet>& JsonCodec(const IdentitySet*) {
  static const base::json::RecordCodec<IdentitySet> codec(
      "microsoft.identitySet", {
                                   {"user", &IdentitySet::user},
                                   {"application", &IdentitySet::application},
                                   {"group", &IdentitySet::group},
                                   {"siteGroup", &IdentitySet::site_group},
                                   {"siteUser", &IdentitySet::site_user},
                               });
  return codec;
}
const base::json::RecordCodec<Permission>& JsonCodec(const Permission*) {
  static const base::json::RecordCodec<Permission> codec(
      "microsoft.permission", {
                                  {"id", &Permission::id},
                                  {"roles", &Permission::roles},
                                  {"grantedToIdentities", &Permission::granted_to_identities},
                                  {"grantedToIdentitiesV2", &Permission::granted_to_identities_v2},
                              });
  return codec;
}
const base::json::RecordCodec<PermissionPage>& JsonCodec(const PermissionPage*) {
  static const base::json::RecordCodec<PermissionPage> codec(
      "microsoft.permissionPage", {
                                      {"value", &PermissionPage::value},
                                      {"@odata.nextLink", &PermissionPage::next_link},
                                  });
  return codec;
}

// Each roster builder appends one page's entries to `r`.
void AddGroupPage(GroupPage& page, Roster& r) {
  for (GroupMember& m : page.value) {
    Entry e;
    e.id = std::string(TrimSpace(m.id));
    for (std::string_view name : {TrimSpace(m.user_principal_name), TrimSpace(m.mail)}) {
      if (!name.empty()) e.names.push_back(std::string(name));
    }
    e.display = BoundedDetail(m.display_name);
    r.entries.push_back(std::move(e));
  }
}

void AddTeamPage(ConversationMemberPage& page, Roster& r) {
  for (ConversationMember& m : page.value) {
    Entry e;
    const std::string_view email = TrimSpace(m.email);
    std::string_view user = TrimSpace(m.user_id);
    // The user id is preferred and the mail stands in when it is blank. An entry identified by its
    // mail cannot be matched by directory id later, in NameTeamPrincipal.
    e.id = std::string(user.empty() ? email : user);
    // A team membership has its own id, separate from the user's. It is kept in ref because the
    // team DELETE path takes the membership id and not the user id.
    e.ref = std::string(TrimSpace(m.id));
    if (!email.empty()) e.names.push_back(std::string(email));
    e.role = FirstRole(m.roles);
    e.display = BoundedDetail(m.display_name);
    r.entries.push_back(std::move(e));
  }
}

// The identity a set grants to: the first present of user, application,
// group, site group and site user; none when that one has no id.
std::optional<GrantedIdentity> Chosen(const IdentitySet& s) {
  for (const std::optional<GrantedIdentity>* i :
       {&s.user, &s.application, &s.group, &s.site_group, &s.site_user}) {
    if (!i->has_value()) continue;
    // A present identity with a blank id ends the search. A set with a blank user and a group with
    // id "g1" yields nothing, so the access is not credited to the group.
    if (TrimSpace((*i)->id).empty()) return std::nullopt;
    // The first dereference goes through the loop pointer and the second through the optional,
    // giving a copy that does not depend on the page.
    return **i;
  }
  return std::nullopt;
}

// One permission becomes one entry for each identity it grants to, all with the same ref and role.
// Both lists are walked, the V2 one first, with no removal of duplicates: an application named in
// both lists gives two entries with the same id and ref.
void AddSitePage(const PermissionPage& page, Roster& r) {
  for (const Permission& p : page.value) {
    const std::string role = FirstRole(p.roles);
    for (const std::vector<IdentitySet>* sets :
         {&p.granted_to_identities_v2, &p.granted_to_identities}) {
      for (const IdentitySet& s : *sets) {
        std::optional<GrantedIdentity> who = Chosen(s);
        // Sets without a usable identity are dropped, so the roster can hold fewer entries than
        // Graph returned grants.
        if (!who) continue;
        Entry e;
        e.id = std::string(TrimSpace(who->id));
        e.ref = std::string(TrimSpace(p.id));
        e.role = role;
        e.display = BoundedDetail(who->display_name);
        r.entries.push_back(std::move(e));
      }
    }
  }
}

// A team entry holds the member's user id and mail only, so a principal
// given as a user principal name that is not the mail matches nothing. The
// account is read then, and the name given to the entry of its id.
base::Result<void> NameTeamPrincipal(const provision::Context* ctx, const Client& c,
                                     const GrantRequest& req, Roster& roster) {
  const std::string principal(TrimSpace(req.principal));
  // The extra account read is made only when the roster does not already hold the principal, and a
  // blank principal has nothing to look up. Both cases count as success and leave the roster as it
  // is.
  if (principal.empty() || roster.Holds(principal)) return {};
  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, c, req.tenant_id, principal);
  if (!user) return user.error();
  // An account that was not found is not an error here: the roster stays unchanged, and the
  // principal simply remains absent from it.
  if (!user->second) return {};
  const std::string_view id = TrimSpace(user->first.id);
  if (id.empty()) return {};
  for (Entry& e : roster.entries) {
    // Directory ids are compared without regard to case, so "AB12" from one answer matches "ab12"
    // from another. If no entry has the id, the user is not a member and no name is added.
    if (base::text::EqualFold(TrimSpace(e.id), id)) {
      // The principal is stored as the caller gave it, apart from trimming, so that a later search
      // of the roster by the same text finds this entry.
      e.names.push_back(principal);
      break;
    }
  }
  return {};
}

// Builds the full reference that a group add sends as "@odata.id": Graph identifies the object to
// link by its URL, not by a bare id.
std::string ObjectRef(std::string_view object_id) {
  return std::string(kPublicRoot) + "/v1.0/directoryObjects/" + std::string(object_id);
}

}  // namespace

std::string Membership::ProviderName() const { return "microsoft_365"; }

std::vector<std::string> Membership::TargetKinds() const {
  // These are the same three constants KindOf accepts; a kind listed here but not handled there
  // would be advertised and then rejected.
  return {std::string(kEntraGroup), std::string(kTeamsTeam), std::string(kSharePointSite)};
}

std::vector<std::string> Membership::APIVersions() const { return {"microsoft.graph v1.0"}; }

base::Result<provision::Scope> Membership::ScopeFor(const GrantRequest& req) const {
  base::Result<Kind> kind = KindOf(req);
  if (!kind) return kind.error();
  // Groups and teams are changed by calls that name a single member, hence entry scope. A site's
  // permissions count as one list, which is the reason its writes are refused.
  return *kind == Kind::kSite ? provision::Scope::kList : provision::Scope::kEntry;
}

// The answer is the same for every kind, and Add and Remove accordingly leave their last two
// parameters, the entries and the string, unused.
bool Membership::RevisionToken(const GrantRequest&) const { return false; }

// Returns the add call first and the remove call second. The parts in braces are placeholders for
// display, since the id to remove is known only once an Entry is at hand; the target id is filled
// in.
base::Result<std::pair<provision::Endpoint, provision::Endpoint>> Membership::Endpoints(
    const GrantRequest& req) const {
  base::Result<Kind> kind = KindOf(req);
  if (!kind) return kind.error();
  const std::string id = Target(req);
  switch (*kind) {
    case Kind::kGroup:
      return std::pair{
          provision::Endpoint{"POST", "/groups/" + id + "/members/$ref"},
          provision::Endpoint{"DELETE", "/groups/" + id + "/members/{directory-object-id}/$ref"}};
    case Kind::kTeam:
      return std::pair{provision::Endpoint{"POST", "/teams/" + id + "/members"},
                       provision::Endpoint{"DELETE", "/teams/" + id + "/members/{membership-id}"}};
    case Kind::kSite:
      break;
  }
  // The site pair is descriptive only: it names the calls that concern a site permission, though
  // Add and Remove never send them.
  return std::pair{provision::Endpoint{"POST", "/sites/" + id + "/permissions"},
                   provision::Endpoint{"DELETE", "/sites/" + id + "/permissions/{permission-id}"}};
}

// The return type has no room for an error, so an unknown target kind is answered with one note
// listing the supported kinds.
std::vector<std::string> Membership::Notes(const GrantRequest& req) const {
  base::Result<Kind> kind = KindOf(req);
  if (!kind) {
    return {Sprintf("the Microsoft 365 adapter serves %s, %s and %s", kEntraGroup, kTeamsTeam,
                    kSharePointSite)};
  }
  switch (*kind) {
    case Kind::kGroup:
      return {
          "Graph adds a group member with POST /groups/{group-id}/members/$ref, which names one "
          "directory object and cannot change another member's membership",
          "Graph removes a group member only with the trailing /$ref (DELETE "
          "/groups/{group-id}/members/{id}/$ref); without it the call deletes the member OBJECT "
          "from the directory, which is why TEVU always appends it"};
    case Kind::kTeam:
      return {
          "Graph adds a team member with POST /teams/{team-id}/members and removes one with the "
          "membership id, so no call this adapter makes can change another member's access",
          "Microsoft's own reference for adding a team member recommends staggering calls with a "
          "two-second buffer; pace a bulk run accordingly"};
    case Kind::kSite:
      break;
  }
  return {
      "Graph documents no revision (ETag or version) on a site permission or on the site "
      "permissions collection, so a write of it cannot be made conditional on the list that was "
      "read",
      "Graph's create-permission call can only create an APPLICATION permission and cannot create "
      "a user site permission, so for an agent identity there is no documented call that grants "
      "the access at all",
      Sprintf("grant the agent access to the site by adding it to the Microsoft 365 group that "
              "backs the site instead: target-kind %s against that group's object id, which Graph "
              "serves with an entry-scoped call",
              kEntraGroup)};
}

// Collects the whole roster before returning it, so callers get either every page or an error. For
// a team, one further step may tie the principal to its entry after the listing is complete.
base::Result<Roster> Membership::Read(const provision::Context* ctx, const GrantRequest& req) {
  base::Result<Kind> kind = Begin(client, req);
  if (!kind) return kind.error();
  const std::string id = Target(req);
  std::string path;
  switch (*kind) {
    case Kind::kGroup:
      // The four selected properties are the ones GroupMember decodes. Principal name and mail
      // feed the names in the roster, so dropping either here would make principals given in that
      // form look absent.
      path = "/groups/" + id + "/members?$select=id,displayName,userPrincipalName,mail";
      break;
    case Kind::kTeam:
      path = "/teams/" + id + "/members";
      break;
    case Kind::kSite:
      path = "/sites/" + id + "/permissions";
      break;
  }
  // Graph answers a listing a page at a time (a group's members 100 to a
  // page); the principal's absence can only be taken from every page.
  const std::string op = "GET " + path;
  Roster roster;
  // Each case below assigns this result. A new Kind needs a case in both switches, or the path
  // stays empty and an unread listing would pass for an empty roster.
  base::Result<void> read;
  switch (*kind) {
    case Kind::kGroup:
      // The lambda holds the roster by reference and runs once per page, so entries accumulate in
      // the order Graph lists them. If a later page fails, the part already gathered is discarded
      // with the error return.
      read = ReadPages<GroupPage>(ctx, *client, req.tenant_id, kV1, path, op,
                                  [&](GroupPage& page) { AddGroupPage(page, roster); });
      break;
    case Kind::kTeam:
      read = ReadPages<ConversationMemberPage>(
          ctx, *client, req.tenant_id, kV1, path, op,
          [&](ConversationMemberPage& page) { AddTeamPage(page, roster); });
      break;
    case Kind::kSite:
      read = ReadPages<PermissionPage>(ctx, *client, req.tenant_id, kV1, path, op,
                                       [&](PermissionPage& page) { AddSitePage(page, roster); });
      break;
  }
  if (!read) {
    // A not-found answer means that the target itself is missing, so it is reported as ErrNoTarget
    // with the kind, id and tenant. Other errors pass through unchanged, which keeps a failed read
    // distinct from a missing target.
    if (IsNotFound(read.error())) {
      return Errorf("%w: %s %s was not found in tenant %s", provision::ErrNoTarget(),
                    TrimSpace(req.target_kind), req.target_id, req.tenant_id);
    }
    return read.error();
  }
  if (*kind == Kind::kTeam) {
    // This has to run after the last page, because the check whether the principal is already
    // held, and the search for its id, need the full member list.
    if (base::Result<void> named = NameTeamPrincipal(ctx, *client, req, roster); !named) {
      return named.error();
    }
  }
  return roster;
}

base::Result<Receipt> Membership::Add(const provision::Context* ctx, const GrantRequest& req,
                                      const std::vector<Entry>&, const std::string&) {
  base::Result<Kind> kind = Begin(client, req);
  if (!kind) return kind.error();
  // Site requests stop here, ahead of the directory lookup.
  if (*kind == Kind::kSite) return SiteWriteRefused();
  // Both remaining kinds need the directory object id, whatever form the principal was given in. A
  // failed lookup ends the call before anything has been written.
  base::Result<std::string> object_id = LookupDirectoryObjectID(ctx, *client, req);
  if (!object_id) return object_id.error();
  const std::string id = Target(req);
  if (*kind == Kind::kGroup) {
    const std::string path = "/groups/" + id + "/members/$ref";
    Value body = Value::EmptyObject();
    body.Set("@odata.id", Value::FromString(ObjectRef(*object_id)));
    Answer a = Call(ctx, *client, req.tenant_id, kV1, "POST", path, &body);
    if (a.error) return *a.error;
    // A group membership has no id of its own, so the receipt carries the member's object id,
    // which is also what the group DELETE path takes.
    return Receipt{true, *object_id,
                   Sprintf("Graph answered %d to %s, which adds exactly one member reference",
                           a.result.status_code, "POST " + path)};
  }
  std::string role(TrimSpace(req.role));
  // A blank role means an ordinary member. The word "member" then appears in the receipt, while
  // the body built from it carries an empty role array.
  if (role.empty()) role = "member";
  const std::string path = "/teams/" + id + "/members";
  const Value body = ConversationMemberBody(*object_id, role);
  Answer a = Call(ctx, *client, req.tenant_id, kV1, "POST", path, &body);
  if (a.error) return *a.error;
  // The answer is decoded because it is the source of the new membership's id, which a later
  // removal needs. Graph has accepted the POST by this point, so a decoding error does not mean
  // that the team is unchanged.
  base::Result<ConversationMember> created =
      DecodeAnswer<ConversationMember>("POST " + path, a.result);
  if (!created) return created.error();
  const std::string membership(TrimSpace(created->id));
  return Receipt{
      true, membership,
      Sprintf("Graph created membership %s for %s with role %q", membership, *object_id, role)};
}

base::Result<Receipt> Membership::Remove(const provision::Context* ctx, const GrantRequest& req,
                                         const Entry& existing, const std::vector<Entry>&,
                                         const std::string&) {
  base::Result<Kind> kind = Begin(client, req);
  if (!kind) return kind.error();
  if (*kind == Kind::kSite) return SiteWriteRefused();
  const std::string id = Target(req);
  if (*kind == Kind::kGroup) {
    std::string object_id(TrimSpace(existing.id));
    // The id from the roster entry is used when there is one, which saves a request. Only a blank
    // id leads to resolving the principal again through the directory.
    if (object_id.empty()) {
      base::Result<std::string> resolved = LookupDirectoryObjectID(ctx, *client, req);
      if (!resolved) return resolved.error();
      object_id = *std::move(resolved);
    }
    // The trailing /$ref removes the membership reference; without it Graph
    // deletes the member's directory object itself.
    const std::string path = "/groups/" + id + "/members/" + PathSegment(object_id) + "/$ref";
    Answer a = Call(ctx, *client, req.tenant_id, kV1, "DELETE", path);
    if (a.error) return *a.error;
    return Receipt{true, object_id,
                   Sprintf("Graph answered %d to %s, which removes exactly one member reference",
                           a.result.status_code, "DELETE " + path)};
  }
  // There is no directory lookup to fall back on here, unlike for a group: it would give the
  // user's object id, and this path needs the membership id.
  const std::string membership = existing.Handle();
  // Without this check a blank handle would produce a path ending in "/members/", which names no
  // single membership.
  if (membership.empty()) {
    return Errorf("%w: the membership of %s in team %s has no id to remove",
                  provision::ErrBadRequest(), req.principal, req.target_id);
  }
  const std::string path = "/teams/" + id + "/members/" + PathSegment(membership);
  Answer a = Call(ctx, *client, req.tenant_id, kV1, "DELETE", path);
  if (a.error) return *a.error;
  return Receipt{true, membership,
                 Sprintf("Graph answered %d to %s, which removes exactly one membership",
                         a.result.status_code, "DELETE " + path)};
}

}  // namespace tevu::surface::microsoft
