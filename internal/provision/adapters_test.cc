/*
 * Calls the two adapters directly, without a broker, and compares paths, error texts and receipt
 * details word for word. Calls that need a provider run over in-memory fakes, which each test
 * builds for itself, so no state passes between tests. The last test drives the fakes alone and
 * pins down their versions, failure switches and call counts.
 */
#include "internal/provision/adapters.h"

#include <gtest/gtest.h>

#include "internal/provision/fakes.h"

namespace tevu::provision {
namespace {

// The role is left empty, so a role that shows up in a receipt must come from the provider's side.
GrantRequest Req(std::string kind, std::string target) {
  GrantRequest r;
  r.target_kind = std::move(kind);
  r.target_id = std::move(target);
  r.principal = "agent@example.com";
  r.role = "";
  return r;
}

TEST(AdapterTest, EndpointsEscapeTheTarget) {
  // No directory is wired: Endpoints only builds text and must work without one.
  GoogleGroups google;
  auto g = google.Endpoints(Req("google_group", " team/a b "));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first.String(), "POST /admin/directory/v1/groups/team%2Fa%20b/members");
  EXPECT_EQ(g->second.path, "/admin/directory/v1/groups/team%2Fa%20b/members/{memberKey}");
  // An empty id still fills its path level, with an escaped space.
  EXPECT_EQ(google.Endpoints(Req("google_group", ""))->first.path,
            "/admin/directory/v1/groups/%20/members");
  SaasShare share;
  auto s = share.Endpoints(Req("saas_share", "team/a b"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first.path, "/shares/team%2Fa%20b/permissions");
  EXPECT_EQ(s->second.path, s->first.path);
}

TEST(AdapterTest, WrongKindFailsTheCallsThatCheckIt) {
  FakeShare fake;
  SaasShare share(&fake);
  const GrantRequest req = Req("google_group", "g");
  const std::string want =
      "provision: the grant request is not usable: the SaaS share adapter grants on a "
      "saas_share, not a google_group";
  EXPECT_EQ(share.ScopeFor(req).error().Message(), want);
  EXPECT_EQ(share.Endpoints(req).error().Message(), want);
  // The fake is wired here, so this error can come only from the kind check.
  EXPECT_EQ(share.Read(nullptr, req).error().Message(), want);
  EXPECT_EQ(share.Add(nullptr, req, {}, "").error().Message(), want);
  EXPECT_EQ(share.Remove(nullptr, req, {}, {}, "").error().Message(), want);
  EXPECT_EQ(share.Notes(req).size(), 2u);  // answers; no version, so two notes
  // A default-built adapter has a null API, which RevisionToken must answer without using.
  EXPECT_FALSE(SaasShare().RevisionToken(req));
}

TEST(AdapterTest, ReceiptsAndReads) {
  FakeGoogleDirectory dir;
  dir.Seed("g", {{"alice@example.com", "OWNER", "id-1"}});
  GoogleGroups google(&dir);
  auto roster = google.Read(nullptr, Req("google_group", "g"));
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->entries[0].id, "alice@example.com");
  EXPECT_EQ(roster->entries[0].display, "id-1");
  auto added = google.Add(nullptr, Req("google_group", "g"), {}, "");
  ASSERT_TRUE(added);
  // MEMBER was not in the request; it is the role of the member the fake returned.
  EXPECT_EQ(added->detail, "Google Directory returned the member agent@example.com as MEMBER");

  FakeShare fake;
  SaasShare share(&fake);
  EXPECT_EQ(share.Add(nullptr, Req("saas_share", "s"), {Entry{.id = "a"}}, "")->detail,
            "the share accepted the whole list (1 entry, the agent's own included)");
  // Three default entries show that the count is taken from the write list, not from the share.
  EXPECT_EQ(share.Remove(nullptr, Req("saas_share", "s"), {}, {{}, {}, {}}, "")->detail,
            "the share accepted the whole list (3 entries, the agent's own removed)");
}

TEST(FakeTest, VersionsAndSwitches) {
  FakeShare share;
  share.versioned = true;
  // A share that was never seeded reads as version 0. Seeding moves it to 1, and the entries come
  // back sorted by id.
  EXPECT_EQ(share.ACL(nullptr, "s")->version, "0");
  share.Seed("s", {Entry{.id = "b"}, Entry{.id = "a"}});
  EXPECT_EQ(share.ACL(nullptr, "s")->version, "1");
  EXPECT_EQ(share.ACL(nullptr, "s")->entries[0].id, "a");
  EXPECT_TRUE(share.SetACL(nullptr, "s", {}, "1"));
  // The write before this one moved the share from version 1 to 2, so naming 1 again is stale.
  auto stale = share.SetACL(nullptr, "s", {}, "1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(),
            "provision: the access list changed between the read and the write: the fake share "
            "holds version 2 and the write named 1");
  // A swallowed write reports success even under the wrong version 9 and stores nothing.
  share.swallow_write = true;
  EXPECT_TRUE(share.SetACL(nullptr, "s", {Entry{.id = "z"}}, "9"));
  EXPECT_TRUE(share.Entries("s").empty());
  // Three reads and three writes: the stale and the swallowed write count too.
  EXPECT_EQ(share.Counts(), (std::pair<int64_t, int64_t>{3, 3}));

  FakeGoogleDirectory dir;
  // The first read succeeds, and the second and later ones fail.
  dir.fail_read_from = 2;
  EXPECT_TRUE(dir.ListMembers(nullptr, "g"));
  EXPECT_FALSE(dir.ListMembers(nullptr, "g"));
  EXPECT_FALSE(dir.ListMembers(nullptr, "g"));
  ASSERT_TRUE(dir.InsertMember(nullptr, "g", {"A@x", " ", ""}));
  EXPECT_EQ(dir.Members("g")[0].role, "MEMBER");
  // Members match without regard to case, so "a@X" is a duplicate of "A@x" and is refused.
  EXPECT_TRUE(
      base::Is(dir.InsertMember(nullptr, "g", {"a@X", "", ""}).error(), ErrProviderRefused()));
  // Failed calls are counted as well: three lists, two inserts and no delete.
  EXPECT_EQ(dir.Counts(), (std::tuple<int64_t, int64_t, int64_t>{3, 2, 0}));
}

}  // namespace
}  // namespace tevu::provision
