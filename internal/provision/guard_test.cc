/*
 * Checks the write-set guard and the broker's texts through direct calls, with no provider behind
 * them. Tests build a Roster by hand, pass it with a request to WriteSet, GuardMutation or
 * OtherPrincipals, and compare the entries, codes or full messages that come back. Since many
 * messages are compared word for word, rewording one in the guard means changing it here as well.
 * A stub adapter stands in where only the served target kinds matter. The tests share helper
 * functions but no state, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/provision/adapters.h"
#include "internal/provision/internal.h"

namespace tevu::provision {
namespace {

using namespace internal_provision;  // NOLINT

// The blanks and capitals around the principal and role are part of the tests: write sets and
// refusals must show them trimmed, while the replace message shows the principal as given.
GrantRequest Req() {
  GrantRequest r;
  r.target_kind = "saas_share";
  r.target_id = "doc-1";
  r.principal = " Agent@Example.com ";
  r.role = " editor ";
  return r;
}

// Leaves names empty, so a label made from such an entry falls back to its id.
Entry E(std::string id, std::string role = "viewer", std::string ref = "") {
  Entry e;
  e.id = std::move(id);
  e.role = std::move(role);
  e.ref = std::move(ref);
  return e;
}

// Keeps the order and any repeats, so one comparison checks which codes came, how often and in
// what sequence.
std::vector<std::string> Codes(const std::vector<Refusal>& rs) {
  std::vector<std::string> out;
  for (const Refusal& r : rs) out.push_back(r.code);
  return out;
}

// Two of the four entries belong to the principal, one through its id and one through its ref,
// both in other letter case.
TEST(WriteSetTest, GrantReplacesEveryMatchingEntryAndRemoveDropsThemAll) {
  Roster roster;
  roster.entries = {E("alice"), E("agent@example.com", "owner"), E("bob"),
                    E("x", "viewer", "AGENT@example.com")};
  const auto grant = WriteSet(roster, Req(), false);
  // Two foreign entries plus one new own entry. The assertion ends the test on a wrong size,
  // before the indexing below.
  ASSERT_EQ(grant.size(), 3u);
  EXPECT_EQ(grant[0].id, "alice");
  EXPECT_EQ(grant[1].id, "bob");
  // The own entry is appended last; its blanks are gone but its capitals stay.
  EXPECT_EQ(grant[2].id, "Agent@Example.com");
  EXPECT_EQ(grant[2].role, "editor");
  const auto remove = WriteSet(roster, Req(), true);
  ASSERT_EQ(remove.size(), 2u);
  EXPECT_EQ(remove[1].id, "bob");
}

TEST(GuardMutationTest, RefusalsInOrder) {
  Roster partial;
  partial.entries = {E("alice")};
  partial.more = true;
  const GrantRequest req = Req();

  // Entry scope refuses nothing, whatever the read.
  EXPECT_TRUE(GuardMutation(Scope::kEntry, false, partial, req, {}).empty());

  // List scope, no revision, partial read: two refusals in order, nothing else.
  auto rs = GuardMutation(Scope::kList, false, partial, req, WriteSet(partial, req, false));
  // No shared_target appears although the read is partial: alice is in both lists, and the added
  // entry is the principal's own.
  EXPECT_EQ(Codes(rs), (std::vector<std::string>{"no_conflict_check", "read_truncated"}));
  EXPECT_EQ(rs[0].reason,
            "saas_share writes the whole access list of saas_share doc-1 and offers no revision "
            "to make the write conditional, so a write computed from this read could strip an "
            "entry that arrived in between; refusing rather than racing");
  EXPECT_EQ(rs[1].reason,
            "saas_share doc-1 holds more entries than one read returns, so a write would strip "
            "every entry this read did not see; refusing");
}

// These calls pass a revision and a complete read, so whatever is refused comes from comparing the
// two lists.
TEST(GuardMutationTest, ForeignWriteSetsAreSharedTarget) {
  Roster roster;
  Entry alice = E("alice");
  // The blank first name must be skipped and the second one trimmed to form the label.
  alice.names = {" ", " Alice Liddell "};
  roster.entries = {alice, E("bob")};
  const GrantRequest req = Req();
  struct Case {
    const char* name;
    std::vector<Entry> write;
    std::vector<std::string> reasons;
  };
  // In the last case the key of alice changes with the ref, so both loops report her: once by the
  // name on the entry read, once by the bare id of the entry to be written.
  const Case cases[] = {
      {"drops alice",
       {E("bob")},
       {"the write set would drop Alice Liddell, which is not Agent@Example.com's own entry; a "
        "write that removes another principal's access is never performed"}},
      {"adds carol",
       {alice, E("bob"), E("carol")},
       {"the write set would add carol, which nobody asked for; a write may add only "
        "Agent@Example.com"}},
      {"id in other case and blanks counts as the same", {E(" ALICE "), E("bob")}, {}},
      {"a different ref is dropped and added",
       {E("alice", "viewer", "r2"), E("bob")},
       {"the write set would drop Alice Liddell, which is not Agent@Example.com's own entry; a "
        "write that removes another principal's access is never performed",
        "the write set would add alice, which nobody asked for; a write may add only "
        "Agent@Example.com"}},
  };
  for (const Case& c : cases) {
    // Puts the case name into the output of a failing expectation.
    SCOPED_TRACE(c.name);
    std::vector<std::string> reasons;
    for (const Refusal& r : GuardMutation(Scope::kList, true, roster, req, c.write)) {
      EXPECT_EQ(r.code, "shared_target");
      reasons.push_back(r.reason);
    }
    // Compares the whole list, so a missing, extra or reordered refusal fails, and a case with no
    // reasons demands no refusal.
    EXPECT_EQ(reasons, c.reasons);
  }
}

TEST(OtherPrincipalsTest, ListsEightThenCounts) {
  Roster roster;
  roster.entries = {E("agent@example.com")};
  // With only the principal's own entry there is nobody to list.
  EXPECT_EQ(OtherPrincipals(roster, "agent@example.com"), "");
  // Adds p9 down to p0, so the expected ascending order shows that the labels are sorted and not
  // taken in roster order.
  for (int i = 9; i >= 0; --i) roster.entries.push_back(E("p" + std::to_string(i)));
  EXPECT_EQ(OtherPrincipals(roster, "agent@example.com"),
            "p0, p1, p2, p3, p4, p5, p6, p7, and 2 more");
}

TEST(CheckModeTest, ReplaceAndUnknownModes) {
  GrantRequest req = Req();
  // The mode is recognised despite its blanks. The principal's blanks survive, hence the double
  // space after "exactly" in the expected text.
  req.mode = " replace ";
  auto r = CheckMode(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrReplaceRefused()));
  EXPECT_EQ(r.error().Message(),
            "provision: an access list is never replaced: mode replace would make saas_share "
            "doc-1's access list exactly  Agent@Example.com 's own entry, which strips every "
            "other principal on it; this package has no such operation and will not acquire one "
            "-- grant with mode grant and revoke with mode revoke, and let the provider's own "
            "list stay the list");
  // Modes are case-sensitive, and the message quotes the text the caller gave.
  req.mode = "Grant";
  r = CheckMode(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadRequest()));
  EXPECT_EQ(r.error().Message(),
            "provision: the grant request is not usable: mode \"Grant\" is not one this package "
            "knows; the modes are grant, revoke, replace");
  // An empty mode is accepted as the default.
  req.mode = "";
  EXPECT_TRUE(CheckMode(req));
}

// An adapter that only names kinds, for the target-kind check.
class KindsOnly final : public RosterAPI {
 public:
  // The given kinds are the one thing that varies; the other methods return empty or fixed values.
  explicit KindsOnly(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}
  std::vector<std::string> APIVersions() const override { return {}; }
  base::Result<Receipt> Add(const Context*, const GrantRequest&, const std::vector<Entry>&,
                            const std::string&) override {
    return Receipt{};
  }
  base::Result<std::pair<Endpoint, Endpoint>> Endpoints(const GrantRequest&) const override {
    return std::pair<Endpoint, Endpoint>{};
  }
  std::vector<std::string> Notes(const GrantRequest&) const override { return {}; }
  // This name is expected in the messages below.
  std::string ProviderName() const override { return "microsoft_365"; }
  base::Result<Roster> Read(const Context*, const GrantRequest&) override { return Roster{}; }
  base::Result<Receipt> Remove(const Context*, const GrantRequest&, const Entry&,
                               const std::vector<Entry>&, const std::string&) override {
    return Receipt{};
  }
  bool RevisionToken(const GrantRequest&) const override { return false; }
  base::Result<Scope> ScopeFor(const GrantRequest&) const override { return Scope::kEntry; }
  std::vector<std::string> TargetKinds() const override { return kinds_; }

 private:
  std::vector<std::string> kinds_;
};

TEST(CheckTargetKindTest, NamesTheKindsServed) {
  GrantRequest req = Req();
  req.target_kind = "google_group";
  auto r = CheckTargetKind(KindsOnly({"entra_group", "teams_team", "sharepoint_site"}), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "provision: the grant request is not usable: adapter microsoft_365 does not serve "
            "target kind \"google_group\"; it serves entra_group, teams_team, sharepoint_site");
  // An adapter with no kinds gets a message of its own, without an empty list at the end.
  r = CheckTargetKind(KindsOnly({}), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "provision: the grant request is not usable: adapter microsoft_365 serves no target "
            "kind");
  EXPECT_TRUE(CheckTargetKind(KindsOnly({"google_group"}), req));
}

TEST(BrokerTextTest, RefusalAndWriteErrors) {
  const base::Error e = RefusalError({{"no_conflict_check", "no revision"}});
  EXPECT_TRUE(base::Is(e, ErrSharedTarget()));
  EXPECT_TRUE(base::Is(e, ErrNoConflictCheck()));
  // The joined sentinels are separated by a line break; the reason follows the last one after a
  // colon.
  EXPECT_EQ(e.Message(),
            "provision: the target is shared and the provider writes the whole list\n"
            "provision: the provider offers no way to detect a concurrent change: no revision");

  // The wrapped text "version 3 != 2" must not reach the result, though the sentinel must still be
  // found.
  const base::Error moved = WriteError(base::Error::Wrap("version 3 != 2", {ErrRosterChanged()}));
  EXPECT_TRUE(base::Is(moved, ErrRosterChanged()));
  EXPECT_EQ(moved.Message().find("version 3"), std::string::npos);
  EXPECT_NE(moved.Message().find("re-plan"), std::string::npos);

  // Any other error keeps its text except for what looks like a credential.
  const base::Error other = WriteError(base::Error::New("denied for token abc"));
  EXPECT_EQ(other.Message(), "denied for [redacted]");
}

}  // namespace
}  // namespace tevu::provision
