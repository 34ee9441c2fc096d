/*
 * Checks which candidate survives a repeated id, which registered entry a candidate is set
 * against, and the exact wording of reasons and warnings. Cand builds candidates that agree in
 * everything but id, origin and method, and Reg turns one into a registration that compares as
 * unchanged. Each test then alters only the fields it is about, so any reported difference can be
 * traced to that alteration.
 */
#include "internal/catalogimport/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::catalogimport {
namespace {

// Leaves resource_id and owner unset; tests that need them fill them in. Candidates built with the
// same id and method differ only in origin, which Deduplicate does not count as a conflict.
Candidate Cand(std::string id, std::string origin, std::string method = "GET") {
  return Candidate{.capability_id = std::move(id),
                   .version = "1.0.0",
                   .source = "openapi",
                   .origin = std::move(origin),
                   .kind = "tool",
                   .connector = "http",
                   .endpoint = "https://h/x",
                   .method = std::move(method),
                   .risk_tier = "R0",
                   .data_class = "unknown",
                   .actions = {"read"},
                   .egress_allowlist = {"h"}};
}

// Copies the fields Compare looks at but sets an owner the candidate lacks. Compare skips a blank
// suggested owner, so Compare({c}, {Reg(c)}) still reports "unchanged".
Registered Reg(const Candidate& c) {
  return Registered{.capability_id = c.capability_id,
                    .version = c.version,
                    .connector = c.connector,
                    .endpoint = c.endpoint,
                    .method = c.method,
                    .risk_tier = c.risk_tier,
                    .data_class = c.data_class,
                    .actions = c.actions,
                    .resource_id = c.resource_id,
                    .egress_allowlist = c.egress_allowlist,
                    .owner = "owner@x"};
}

// The second "a" differs only in origin and is a plain repeat; the third has another method and is
// a conflict. "b" stands between them to show that the kept index of "a" is still found after
// another id was added.
TEST(Deduplicate, KeepsTheFirstAndComparesEveryLaterOneWithIt) {
  auto [kept, dups] = Deduplicate(
      {Cand("a", "first"), Cand("a", "second"), Cand("b", "other"), Cand("a", "third", "POST")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].origin, "first");
  EXPECT_EQ(kept[1].origin, "other");
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].kept, "first");
  EXPECT_EQ(dups[0].dropped, "second");
  EXPECT_FALSE(dups[0].conflict);
  EXPECT_EQ(dups[0].reason, "");
  EXPECT_EQ(dups[1].kept, "first");
  EXPECT_TRUE(dups[1].conflict);
  EXPECT_EQ(dups[1].reason,
            "the two suggestions disagree about method: \"GET\" versus \"POST\"; one capability "
            "id cannot mean two registrations");
}

TEST(Deduplicate, SetsIgnoreOrderRepeatsAndSpaces) {
  Candidate a = Cand("a", "1");
  a.actions = {"read", "update"};
  Candidate b = Cand("a", "2");
  b.actions = {" update", "read", "read"};
  auto [kept, dups] = Deduplicate({a, b});
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_FALSE(dups[0].conflict);
  // Compared with a registration, the order does matter.
  std::vector<Comparison> cmp = Compare({b}, {Reg(a)});
  // The joined texts "read,update" and " update,read,read" differ, although Deduplicate took the
  // same two lists for equal sets.
  EXPECT_EQ(cmp[0].status, "change");
  ASSERT_EQ(cmp[0].changes.size(), 1u);
  EXPECT_EQ(cmp[0].changes[0].field, "actions");
}

// The two candidates disagree about version and method alike; the reason names version because
// DifferingField tests it first.
TEST(Deduplicate, FieldOrderDecidesTheReason) {
  Candidate a = Cand("a", "1");
  Candidate b = Cand("a", "2", "POST");
  b.version = "2.0.0";
  auto [kept, dups] = Deduplicate({a, b});
  EXPECT_TRUE(dups[0].reason.starts_with("the two suggestions disagree about version: "));
}

// Thousands of candidates, every third repeating an earlier id (short ids,
// held inside each candidate rather than on the heap): the first of each id
// kept in order, every repeat reported against it.
TEST(Deduplicate, ManyCandidatesKeepTheFirstOfEachIdInOrder) {
  constexpr int kIds = 2000;
  auto id = [](int i) { return "c" + std::to_string(i); };
  std::vector<Candidate> cands;
  for (int i = 0; i < kIds; ++i) {
    cands.push_back(Cand(id(i), "first " + std::to_string(i)));
    // i / 2 is smaller than i, so the repeated id has always been added before: i = 2 repeats c1
    // and i = 5 repeats c2.
    if (i % 3 == 2) cands.push_back(Cand(id(i / 2), "again " + std::to_string(i)));
  }
  // The lookup map in Deduplicate views ids inside the kept vector. If that vector grew by
  // reallocating, the bytes of short ids would move and lookups would read stale memory, which a
  // list of this size could bring out.
  auto [kept, dups] = Deduplicate(std::move(cands));
  ASSERT_EQ(kept.size(), size_t{kIds});
  for (int i = 0; i < kIds; ++i) {
    EXPECT_EQ(kept[i].capability_id, id(i));
    EXPECT_EQ(kept[i].origin, "first " + std::to_string(i));
  }
  // Repeats come at i = 2, 5, ..., 1997, which makes 666, the same as 2000 / 3 in whole numbers.
  ASSERT_EQ(dups.size(), size_t{kIds / 3});
  for (size_t k = 0; k < dups.size(); ++k) {
    // Inverts the loop above: duplicate k was added at i = 3k + 2, so k = 0 gives i = 2 and id c1.
    const int i = static_cast<int>(3 * k + 2);
    EXPECT_EQ(dups[k].capability_id, id(i / 2));
    EXPECT_EQ(dups[k].kept, "first " + std::to_string(i / 2));
    EXPECT_EQ(dups[k].dropped, "again " + std::to_string(i));
    EXPECT_FALSE(dups[k].conflict);
  }
}

TEST(Compare, ChoosesTheMatchingVersionElseTheFirst) {
  Candidate c = Cand("a", "o");
  Registered v1 = Reg(c);
  Registered v2 = Reg(c);
  v2.version = "2.0.0";
  c.version = "2.0.0";
  // Only v2 has version 2.0.0; a comparison with the first entry would have reported a version
  // change.
  EXPECT_EQ(Compare({c}, {v1, v2})[0].status, "unchanged");
  c.version = "3.0.0";
  std::vector<Comparison> cmp = Compare({c}, {v1, v2});
  EXPECT_EQ(cmp[0].status, "change");
  ASSERT_EQ(cmp[0].changes.size(), 1u);
  EXPECT_EQ(cmp[0].changes[0].field, "version");
  EXPECT_EQ(cmp[0].changes[0].was, "1.0.0");
  EXPECT_EQ(cmp[0].changes[0].now, "3.0.0");
}

TEST(Compare, TierWarningsOnlyWhenLowered) {
  struct Case {
    std::string registered, suggested;
    // The r3 to r1 row shows that case is ignored when tiers are ordered; in the "high" row the
    // suggestion does not parse as a tier, so nothing can be called lower.
    bool warned;
  } cases[] = {{"R3", "R2", true}, {"R3", "R4", false}, {"r3", "r1", true}, {"R3", "high", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.registered + " -> " + tc.suggested);
    Candidate c = Cand("a", "o");
    Registered r = Reg(c);
    r.risk_tier = tc.registered;
    c.risk_tier = tc.suggested;
    // Copies the element out, because the vector Compare returns is destroyed at the end of this
    // statement.
    Comparison cmp = Compare({c}, {r})[0];
    EXPECT_EQ(cmp.status, "change");
    // Being first means that the fields compared earlier, from version to method, agree.
    EXPECT_EQ(cmp.changes[0].field, "risk_tier");
    EXPECT_EQ(!cmp.warnings.empty(), tc.warned);
    if (tc.warned) {
      EXPECT_EQ(cmp.warnings[0].rule, "tier_lowering");
    }
  }
  Candidate c = Cand("a", "o");
  Registered r = Reg(c);
  r.risk_tier = "R3";
  c.risk_tier = "R2";
  EXPECT_EQ(Compare({c}, {r})[0].warnings[0].detail,
            "the registry holds R3 and the suggestion is R2; a tier may be raised by a "
            "registration and never lowered silently");
}

TEST(Compare, WideningNamesOnlyWhatIsMissing) {
  Candidate c = Cand("a", "o");
  Registered r = Reg(c);
  r.egress_allowlist = {"a", "b"};
  // Holds both registered entries in another order plus "c". The change shows the whole lists,
  // while the warning names only the addition.
  c.egress_allowlist = {"b", "c", "a"};
  Comparison cmp = Compare({c}, {r})[0];
  ASSERT_EQ(cmp.changes.size(), 1u);
  EXPECT_EQ(cmp.changes[0].field, "allowlist");
  EXPECT_EQ(cmp.changes[0].was, "a,b");
  EXPECT_EQ(cmp.changes[0].now, "b,c,a");
  ASSERT_EQ(cmp.warnings.size(), 1u);
  EXPECT_EQ(cmp.warnings[0].rule, "allowlist_widening");
  EXPECT_EQ(cmp.warnings[0].detail,
            "the suggestion adds the destination(s) c to the registered allowlist [a b]; an "
            "allowlist that grows is a widening and must be a decision, not a diff");
  // A narrower list is a change and no warning.
  c.egress_allowlist = {"a"};
  cmp = Compare({c}, {r})[0];
  EXPECT_EQ(cmp.status, "change");
  EXPECT_TRUE(cmp.warnings.empty());
}

// The additions come out sorted, "delete, read", although the suggestion lists read first. The
// loss of invoke is not mentioned, since dropping an action widens nothing.
TEST(Compare, ActionsWidening) {
  Candidate c = Cand("a", "o");
  Registered r = Reg(c);
  r.actions = {"invoke"};
  c.actions = {"read", "delete"};
  Comparison cmp = Compare({c}, {r})[0];
  ASSERT_EQ(cmp.warnings.size(), 1u);
  EXPECT_EQ(cmp.warnings[0].detail,
            "the suggestion adds the action(s) delete, read to the registered actions [invoke]; "
            "an action list that grows is a widening and must be a decision, not a diff");
}

TEST(Compare, OwnerComparedOnlyWhenTheCandidateHasOne) {
  Candidate c = Cand("a", "o");
  Registered r = Reg(c);
  // The registration has an owner and the candidate none, which is not a difference.
  EXPECT_EQ(Compare({c}, {r})[0].status, "unchanged");
  c.owner = "someone@else";
  Comparison cmp = Compare({c}, {r})[0];
  ASSERT_EQ(cmp.changes.size(), 1u);
  EXPECT_EQ(cmp.changes[0].field, "owner");
  EXPECT_EQ(cmp.changes[0].was, "owner@x");
}

TEST(Compare, EveryFieldInOrder) {
  Candidate c = Cand("a", "o");
  // The fields left out here are empty and so differ from what Cand fills in. Only resource_id and
  // owner need setting on the candidate, as Cand leaves those two blank.
  Registered r{.capability_id = "a", .version = "0", .owner = "z"};
  c.owner = "y";
  c.resource_id = "res";
  std::vector<std::string> fields;
  std::vector<Comparison> cmp = Compare({c}, {r});
  for (const Change& ch : cmp[0].changes) fields.push_back(ch.field);
  // Pins the order of the diff calls in Compare; a field added or moved there changes this list.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"version", "connector", "endpoint", "method", "risk_tier",
                                      "data_class", "actions", "resource", "allowlist", "owner"}));
}

// An id without a registered entry skips the field comparison altogether, hence no changes and no
// warnings.
TEST(Compare, EmptyRegistryIsAllNew) {
  std::vector<Comparison> cmp = Compare({Cand("a", "1"), Cand("b", "2")}, {});
  ASSERT_EQ(cmp.size(), 2u);
  for (const Comparison& c : cmp) {
    EXPECT_EQ(c.status, "new");
    EXPECT_TRUE(c.changes.empty());
    EXPECT_TRUE(c.warnings.empty());
  }
}

}  // namespace
}  // namespace tevu::catalogimport
