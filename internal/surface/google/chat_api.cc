// The two Chat membership reads, with administrator access: the paged list
// of a space's members and the read of one member.
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/surface/google/internal.h"

namespace tevu::surface::google::internal_google {

namespace {

// One page of the listing. A blank token marks the last page; an empty list of memberships does
// not.
struct MembershipPage {
  std::vector<ChatMembership> memberships;
  std::string next_page_token;
};

// Selected by argument type; the pointer itself is not used.
const base::json::RecordCodec<MembershipPage>& JsonCodec(const MembershipPage*) {
  static const base::json::RecordCodec<MembershipPage> codec(
      "google.chatMembershipPage", {
                                       {"memberships", &MembershipPage::memberships},
                                       {"nextPageToken", &MembershipPage::next_page_token},
                                   });
  return codec;
}

// Built the same way as in the adapter, so reads and writes address one space alike.
std::string SpacePath(std::string_view space) {
  return "/spaces/" + PathSegment(SpaceIDPath(space));
}

}  // namespace

const base::json::RecordCodec<ChatUser>& JsonCodec(const ChatUser*) {
  static const base::json::RecordCodec<ChatUser> codec("google.chatUser",
                                                       {
                                                           {"name", &ChatUser::name},
                                                           {"displayName", &ChatUser::display_name},
                                                           {"type", &ChatUser::type},
                                                       });
  return codec;
}

// The member is a nested object, described by the ChatUser codec above.
const base::json::RecordCodec<ChatMembership>& JsonCodec(const ChatMembership*) {
  static const base::json::RecordCodec<ChatMembership> codec(
      "google.chatMembership", {
                                   {"name", &ChatMembership::name},
                                   {"state", &ChatMembership::state},
                                   {"role", &ChatMembership::role},
                                   {"member", &ChatMembership::member},
                               });
  return codec;
}

std::string MemberResource(std::string_view member) {
  if (member.starts_with("users/")) return std::string(member);
  return "users/" + std::string(member);
}

// All pages or an error: if a later page fails, the members gathered so far are dropped, so a
// caller cannot take a partial list for proof that someone is absent.
base::Result<std::vector<ChatMembership>> ListMemberships(const base::Context* ctx, const Client& c,
                                                          std::string_view tenant_id,
                                                          std::string_view space) {
  const std::string base = SpacePath(space) + "/members?";
  std::vector<ChatMembership> out;
  std::string path = base + "useAdminAccess=true&showInvited=true";
  while (true) {
    Answer a = Call(ctx, c, tenant_id, kAPIChat, "GET", path);
    if (a.error) return *a.error;
    base::Result<MembershipPage> page =
        DecodeAnswer<MembershipPage>("GET /v1/spaces/{space}/members", a.result);
    if (!page) return page.error();
    for (ChatMembership& m : page->memberships) out.push_back(std::move(m));
    // Trimmed, so " t3 " asks for page t3 and a token of blanks ends the loop.
    const std::string token(base::text::TrimSpace(page->next_page_token));
    if (token.empty()) return out;
    // The token is Google's and may hold any character, so it is encoded. Both flags are repeated,
    // since a page asked for without showInvited could leave out invited members.
    path = base +
           base::url::EncodeQuery(
               {{"pageToken", {token}}, {"showInvited", {"true"}}, {"useAdminAccess", {"true"}}});
  }
}

base::Result<Found<ChatMembership>> GetChatMembership(const base::Context* ctx, const Client& c,
                                                      std::string_view tenant_id,
                                                      std::string_view space,
                                                      std::string_view member) {
  const std::string path =
      SpacePath(space) + "/members/" + PathSegment(MemberResource(member)) + "?useAdminAccess=true";
  Answer a = Call(ctx, c, tenant_id, kAPIChat, "GET", path);
  if (a.error) {
    // The 404 may stand for the member or for the space; FindMember settles which by listing the
    // space next.
    if (IsNotFound(*a.error)) return Found<ChatMembership>(ChatMembership{}, false);
    return *a.error;
  }
  base::Result<ChatMembership> m =
      DecodeAnswer<ChatMembership>("GET /v1/spaces/{space}/members/{member}", a.result);
  if (!m) return m.error();
  // An answer that names neither the membership nor its user identifies nobody and counts as not
  // found. Either name is enough, and MemberID can work from either.
  if (base::text::TrimSpace(m->name).empty() && base::text::TrimSpace(m->member.name).empty()) {
    return Found<ChatMembership>(ChatMembership{}, false);
  }
  return Found<ChatMembership>(*std::move(m), true);
}

Found<ChatMembership> FindMembership(const std::vector<ChatMembership>& memberships,
                                     std::string_view member) {
  const std::string want = base::text::ToLower(MemberResource(member));
  for (const ChatMembership& m : memberships) {
    if (base::text::ToLower(base::text::TrimSpace(m.member.name)) == want) {
      return Found<ChatMembership>(m, true);
    }
  }
  return Found<ChatMembership>(ChatMembership{}, false);
}

std::string MemberID(const ChatMembership& m) {
  const std::string_view name = base::text::TrimSpace(m.name);
  // The second condition rejects a trailing slash: "spaces/AAA/members/" has no ID after it, so
  // the user's name is used and "users/456" gives "456".
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size()) {
    return std::string(name.substr(slash + 1));
  }
  const std::string_view user = base::text::TrimSpace(m.member.name);
  // With no user to fall back on, the name is returned as it is, even without an ID in it.
  if (user.empty()) return std::string(name);
  return std::string(base::text::TrimPrefix(user, "users/"));
}

}  // namespace tevu::surface::google::internal_google
