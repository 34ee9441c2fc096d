/*
 * Checks candidates along the path they travel: Builder setters gather values and findings, Finish
 * returns the Candidate, Resolve applies an operator's Decisions and lists blockers, and Validate
 * has the last word. The pure helpers beneath them, for effects, ids, URLs, sorting and reasons,
 * are tested on their own, mostly by tables. Where a function has a quicker route, its answer is
 * compared with a plain reference written here. Messages are compared in full, so rewording a
 * sentence in the library means changing it here too. Nothing is shared between tests but small
 * factory and formatting helpers, so they can run in any order.
 */
#include "internal/catalogimport/candidate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport {

// GoogleTest finds this through the namespace of Finding, so it has to stay outside the unnamed
// namespace below. Moved inside, it would no longer be found and a failed comparison would lose
// this readable form.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.field << ", " << f.value << ", " << f.basis << "}";
}

namespace {

using internal::Builder;
using internal::Effect;
using internal::ToolHints;
using types::Action;
using types::RiskTier;

// Success becomes the empty string, so one EXPECT_EQ against the wanted message also fails when
// the call succeeds where it should have refused.
std::string Err(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

// The method is matched trimmed and in any case, so " Get " reads as GET. A method outside the
// known set, the empty one included, falls to invoke at R4, and in this table only those rows are
// marked as guesses.
TEST(SuggestForMethod, EffectTable) {
  struct Case {
    std::string method;
    Action verb;
    RiskTier tier;
    bool guessed;
  } cases[] = {
      {"get", Action::kRead, RiskTier::kR0, false},
      {" Get ", Action::kRead, RiskTier::kR0, false},
      {"GET", Action::kRead, RiskTier::kR0, false},
      {"HEAD", Action::kRead, RiskTier::kR0, false},
      {"trace", Action::kRead, RiskTier::kR0, false},
      {"OPTIONS", Action::kRead, RiskTier::kR0, false},
      {"put", Action::kUpdate, RiskTier::kR2, false},
      {"PATCH", Action::kUpdate, RiskTier::kR2, false},
      {"POST", Action::kCreate, RiskTier::kR2, false},
      {"delete", Action::kDelete, RiskTier::kR3, false},
      {"CONNECT", Action::kInvoke, RiskTier::kR4, true},
      {"", Action::kInvoke, RiskTier::kR4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Effect e = internal::SuggestForMethod(c.method);
    EXPECT_EQ(e.verb, c.verb);
    EXPECT_EQ(e.tier, c.tier);
    EXPECT_EQ(e.guessed, c.guessed);
  }
}

// Two hints with three states each give nine rows. Read-only wins unless destructive is also true;
// that contradiction is treated like no hints at all, invoke at R4 and guessed. With read-only
// false and destructive absent, the tool is taken as destructive: delete at R3, but still a guess
// because nobody declared it.
TEST(SuggestForTool, EffectTableOverEveryHintCombination) {
  // Only f and t receive values; abs stays an empty optional and stands for a hint the tool did
  // not give, which differs from one given as false.
  std::optional<bool> abs, f = false, t = true;
  struct Case {
    std::optional<bool> ro, de;
    Action verb;
    RiskTier tier;
    bool guessed;
  } cases[] = {
      {abs, abs, Action::kInvoke, RiskTier::kR4, true},
      {t, t, Action::kInvoke, RiskTier::kR4, true},
      {t, f, Action::kRead, RiskTier::kR0, false},
      {t, abs, Action::kRead, RiskTier::kR0, false},
      {f, t, Action::kDelete, RiskTier::kR3, false},
      {abs, t, Action::kDelete, RiskTier::kR3, false},
      {f, f, Action::kWrite, RiskTier::kR2, false},
      {abs, f, Action::kWrite, RiskTier::kR2, false},
      {f, abs, Action::kDelete, RiskTier::kR3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ro=" << (c.ro ? (*c.ro ? "true" : "false") : "absent")
                                    << " de=" << (c.de ? (*c.de ? "true" : "false") : "absent"));
    ToolHints h{c.ro, c.de};
    Effect e = internal::SuggestForTool(&h);
    EXPECT_EQ(e.verb, c.verb);
    EXPECT_EQ(e.tier, c.tier);
    EXPECT_EQ(e.guessed, c.guessed);
  }
  // A null pointer means the tool carries no hints object, and must read the same as an object
  // whose two hints are both absent.
  Effect none = internal::SuggestForTool(nullptr);
  EXPECT_EQ(none.verb, Action::kInvoke);
  EXPECT_TRUE(none.guessed);
}

// The slug lower-cases and turns each run of other characters into one underscore, with none at
// either end: "GET /pets/{id}" becomes "get_pets_id". The clean form leaves an id alone when its
// characters are already acceptable, so "Orders.List-v2" keeps its case, dot and dash, and "--"
// survives although its slug is empty. One space is enough to send "orders list" to the slug form.
TEST(Identifiers, SlugAndClean) {
  struct Case {
    std::string in, slug, clean;
  } cases[] = {
      {"GET /pets/{id}", "get_pets_id", "get_pets_id"},
      {"__A--b__", "a_b", "__A--b__"},
      {"Orders.List-v2", "orders_list_v2", "Orders.List-v2"},
      {"orders list", "orders_list", "orders_list"},
      {"  spaced  ", "spaced", "spaced"},
      {"--", "", "--"},
      {"", "", ""},
      {"caf\xc3\xa9 bar", "caf_bar", "caf_bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::SlugID(c.in), c.slug);
    EXPECT_EQ(internal::CleanID(c.in), c.clean);
  }
}

// The slug as the Unicode path makes it for any text: trimmed, lower-cased,
// then cut. The ASCII path must give the same for every ASCII text.
std::string UnicodeSlug(std::string_view text) {
  std::string out;
  // The loop walks bytes, not code points. The two bytes of an accented letter are therefore two
  // separators, which collapse into one underscore like any other run.
  for (char ch : base::text::ToLower(base::text::TrimSpace(text))) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      // The guard above drops separators before the first kept character and merges runs. At most
      // one trailing underscore is left for the loop below to remove, and a text of separators
      // alone ends up empty.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

TEST(Identifiers, SlugOfAnASCIITextIsTheUnicodeSlug) {
  // Some literals are split because a hex escape takes every hex digit that follows it: "\x7f"
  // directly followed by b would be read as one longer escape. The text with a NUL inside is given
  // its length, 8, since it would otherwise end after three characters.
  const std::string cases[] = {
      "",
      " ",
      "\t\n\v\f\r",
      " \tMixed CASE  words\n",
      "aws s3 bucket-7",
      "__x__",
      "a\x7f"
      "b",
      std::string("nul\0byte", 8),
      "ARN:AWS:S3:::LEDGER",
      "--  --",
      "Z9-a0",
      // Not ASCII: the Unicode path, where the Kelvin sign lower-cases to k
      // and a no-break space is white space.
      "\xe2\x84\xaa"
      "ey",
      "\xc2\xa0"
      "Name\xc2\xa0",
      "caf\xc3\xa9 BAR",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(internal::SlugID(c), UnicodeSlug(c));
  }
  // Every single byte and pair of bytes below 0x80 besides.
  for (int a = 0; a < 0x80; ++a) {
    for (int b = 0; b < 0x80; b += 7) {
      // The x in the middle keeps the slug from being empty and puts both varied bytes at an end,
      // where trimming and separator rules meet. The last byte takes every seventh value from 0 to
      // 126, so the loops try 128 times 19, or 2432, texts.
      const std::string t = {static_cast<char>(a), 'x', static_cast<char>(b)};
      ASSERT_EQ(internal::SlugID(t), UnicodeSlug(t)) << a << " " << b;
    }
  }
  // The wanted text is written out here because the reference uses the same lower-casing library.
  // If the Kelvin sign stopped folding to k, comparing the two slugs alone might not show it.
  EXPECT_EQ(internal::SlugID("\xe2\x84\xaa"
                             "ey"),
            "key");
}

TEST(ParseDataClass, AnyTextReadsAsItsLowerCasedForm) {
  // An ASCII text is compared without being lower-cased; every text must read
  // as its trimmed, lower-cased form does.
  auto lowered = [](std::string_view text) -> std::optional<std::string> {
    // The reference takes the slow road on purpose, trimming and lower-casing every text first.
    // "unknown" is not in its list, so the undecided marker is not found, just like a misspelt
    // class.
    std::string f = base::text::ToLower(base::text::TrimSpace(text));
    for (std::string_view c : {"public", "internal", "pii", "phi", "financial"}) {
      if (f == c) return std::string(c);
    }
    return std::nullopt;
  };
  // The near misses differ from a class name by one character or by length, so a prefix match
  // would show. '@' and '[' stand directly before 'A' and after 'Z', the places where a
  // hand-written case fold with a wrong range goes astray.
  const std::string cases[] = {
      "pii",
      " PII ",
      "Internal",
      "\tFINANCIAL\n",
      "unknown",
      "UNKNOWN",
      "",
      "  ",
      "pi",
      "piii",
      "publicx",
      "phi\x7f",
      "\xc2\xa0phi",
      "p\xc3\xafi",
      "\xc4\xb0nternal",  // İ lower-cases to i
      "[ii",
      "@ii",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ParseDataClass(c), lowered(c));
  }
  // These two answers are spelled out so that the test does not rest on the reference alone.
  EXPECT_EQ(ParseDataClass(" PII "), "pii");
  EXPECT_EQ(ParseDataClass("UNKNOWN"), std::nullopt);
}

TEST(JoinURL, OneSlashAtTheSeam) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://api.example.com/v1/", "pets", "https://api.example.com/v1/pets"},
      {"https://api.example.com/v1//", "/pets", "https://api.example.com/v1/pets"},
      {"", "pets", "/pets"},
      {"https://h/", "", "https://h"},
      {"https://h///", "   ", "https://h"},
      {" https://h ", " /a ", "https://h/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    EXPECT_EQ(internal::JoinURL(c.base, c.path), c.want);
  }
}

// The host keeps its case and its port. A relative path and an address that does not parse both
// give the empty string, so a caller sees simply that there is no authority to seed an allowlist
// from.
TEST(AuthorityOf, HostPortOpaqueOrNothing) {
  EXPECT_EQ(internal::AuthorityOf("https://API.example.com:8443/v1"), "API.example.com:8443");
  EXPECT_EQ(internal::AuthorityOf(" mailto:ops@example.com "), "ops@example.com");
  EXPECT_EQ(internal::AuthorityOf("/relative/path"), "");
  EXPECT_EQ(internal::AuthorityOf("http://[::1"), "");
}

TEST(Builder, StartsWithVersionFindingAndUnknownClass) {
  Candidate c = Builder(Source::kOpenAPI, "x", "GET /x", "http").Finish();
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.kind, "tool");
  EXPECT_EQ(c.source, "openapi");
  EXPECT_EQ(c.data_class, "unknown");
  ASSERT_EQ(c.inferred.size(), 1u);
  EXPECT_EQ(c.inferred[0].field, "version");
  // The open questions come in a fixed order: owner, data class, tier, resource, allowlist. Later
  // tests pick a reason by its index, so inserting or moving a decision breaks them.
  ASSERT_EQ(c.must_decide.size(), 5u);
  EXPECT_EQ(c.must_decide[0].field, "owner");
  EXPECT_EQ(c.must_decide[4].reason,
            "no destination is declared, so there is no authority to allow; a tool at R2+ cannot "
            "be registered without one");
}

TEST(Builder, RelativeEndpointSeedsNoAllowlist) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Endpoint("/pets", "basis");
  Candidate c = b.Finish();
  EXPECT_EQ(c.endpoint, "/pets");
  EXPECT_TRUE(c.egress_allowlist.empty());
  for (const Finding& f : c.inferred) EXPECT_NE(f.field, "allowlist");
  // The endpoint is set although it has no host, so the sentence for a seeded allowlist is used
  // and shows the empty list as []. The sentence about no declared destination belongs to a
  // candidate without any endpoint.
  EXPECT_EQ(c.must_decide[4].reason,
            "the importer seeded [] from the endpoint's own authority; a person must confirm it "
            "is the only destination this capability may reach");
}

// The endpoint is trimmed, but declared hosts are stored as given, spaces included. The declared
// list replaces the seeded api.example.com rather than joining it, and clears the mark; otherwise
// Resolve would later treat the list as one it may reseed.
TEST(Builder, DeclaredAllowlistReplacesSeededOneExactly) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Endpoint(" https://api.example.com/pets ", "basis");
  std::vector<std::string> hosts = {" a.example ", "b.example"};
  b.Allowlist(hosts, "declared");
  Candidate c = b.Finish();
  EXPECT_EQ(c.endpoint, "https://api.example.com/pets");
  EXPECT_EQ(c.egress_allowlist, hosts);
  EXPECT_FALSE(c.allowlist_from_endpoint);
}

TEST(Builder, SeededAllowlistIsMarked) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Endpoint("https://api.example.com/pets", "basis");
  Candidate c = b.Finish();
  EXPECT_EQ(c.egress_allowlist, std::vector<std::string>{"api.example.com"});
  // This mark is what lets Resolve replace the list when the operator names another endpoint.
  EXPECT_TRUE(c.allowlist_from_endpoint);
}

TEST(Builder, DeclaredActions) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.SetEffect(internal::SuggestForMethod("GET"));
  std::vector<std::string> twice = {"Read", "read"};
  ASSERT_TRUE(b.Actions(twice, "declared"));
  // The second call fails on "fly" and must leave nothing behind, not even its valid "read". The
  // candidate finished below still has the actions of the first call.
  std::vector<std::string> bad = {"read", "fly"};
  EXPECT_EQ(Err(b.Actions(bad, "declared")),
            "the source declares the action \"fly\", which TEVU does not define (want one of "
            "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, "
            "share, transfer)");
  Candidate c = b.Finish();
  EXPECT_EQ(c.actions, (std::vector<std::string>{"read", "read"}));
  bool found = false;
  for (const Finding& f : c.inferred) {
    if (f.field == "actions" && f.basis == "declared") {
      // The finding quotes the source's own spelling while the actions are folded to lower case.
      // Duplicates are kept in both.
      EXPECT_EQ(f.value, "Read,read");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Builder, DeclaredTierAndClass) {
  struct Case {
    std::string tier;
    std::string want;  // "" when refused
  } tiers[] = {{" r2 ", "R2"}, {"R4", "R4"}, {"R5", ""}, {"high", ""}};
  for (const Case& c : tiers) {
    SCOPED_TRACE(c.tier);
    Builder b(Source::kMCP, "x", "o", "mcp");
    b.SetEffect(internal::SuggestForTool(nullptr));
    base::Result<void> r = b.Tier(c.tier, "declared");
    Candidate got = b.Finish();
    if (c.want.empty()) {
      EXPECT_EQ(Err(r), "the source declares risk tier \"" + c.tier +
                            "\", which TEVU cannot name; it must be one of R0, R1, R2, R3 or R4");
      // A refused tier leaves the one set by SetEffect in place, here the R4 guessed for a tool
      // without hints.
      EXPECT_EQ(got.risk_tier, "R4");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(got.risk_tier, c.want);
      // A declared tier is no guess: the decision says so.
      EXPECT_EQ(got.must_decide[2].reason,
                c.want +
                    " is the floor of the effect the source declares; a person must ratify "
                    "it, and may raise it");
    }
  }
  Builder b(Source::kMCP, "x", "o", "mcp");
  // The undecided marker cannot be declared, although a new candidate starts with it. The refusal
  // leaves the builder usable, and the next call stores its class in lower case.
  EXPECT_EQ(Err(b.DataClass("UNKNOWN", "d")),
            "the source declares data class \"UNKNOWN\", which TEVU cannot name (want one of "
            "public, internal, pii, phi, financial)");
  ASSERT_TRUE(b.DataClass("PII", "d"));
  EXPECT_EQ(b.Finish().data_class, "pii");
}

TEST(Builder, GuessedTierWording) {
  // This is the one pair of hints that yields a guess below R4, so it shows that the reason quotes
  // the candidate's actual tier, R3, rather than a fixed one.
  ToolHints h{false, std::nullopt};
  Builder b(Source::kMCP, "x", "o", "mcp");
  b.SetEffect(internal::SuggestForTool(&h));
  Candidate c = b.Finish();
  EXPECT_EQ(c.risk_tier, "R3");
  bool found = false;
  for (const Finding& f : c.inferred) {
    if (f.field == "tier") {
      EXPECT_TRUE(f.basis.ends_with(
          "(GUESSED from an absent effect: it is the highest tier, and a person must lower it "
          "deliberately)"));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(c.must_decide[2].reason,
            "R3 is a GUESS from an absent effect, not a conclusion; a person must confirm it or "
            "lower it deliberately (policy may raise a tier and the minimum tier for an action "
            "may not be undercut)");
}

// Resource trims the name before it is stored. DecisionsFor quotes whatever the candidate holds,
// so spaces left here would appear inside the quotation marks.
TEST(Builder, ResourceDecisionQuotesTheResource) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Resource(" crm-db ", "declared");
  Candidate c = b.Finish();
  EXPECT_EQ(c.resource_id, "crm-db");
  EXPECT_EQ(c.must_decide[3].reason,
            "the source names resource \"crm-db\"; a person must confirm the locator and class it "
            "will be registered against");
}

TEST(Builder, FindingsSortedByFieldThenValue) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Find("tier", "R1", "z");
  b.Find("actions", "b", "y");
  b.Find("actions", "a", "x");
  Candidate c = b.Finish();
  std::vector<std::string> order;
  for (const Finding& f : c.inferred) order.push_back(f.field + "=" + f.value);
  // The version finding was recorded first, by the constructor, yet comes last: Finish orders by
  // field and then by value, whatever the order of the calls.
  EXPECT_EQ(order,
            (std::vector<std::string>{"actions=a", "actions=b", "tier=R1", "version=1.0.0"}));
}

// What the stable sort gives, the order every candidate's findings are in.
std::vector<Finding> StableSorted(std::vector<Finding> f) {
  // The basis is left out of the comparison, so findings with equal field and value keep the order
  // in which they were recorded.
  std::stable_sort(f.begin(), f.end(), [](const Finding& a, const Finding& b) {
    if (a.field != b.field) return a.field < b.field;
    return a.value < b.value;
  });
  return f;
}

TEST(SortFindings, OrdersAsTheStableSortDoes) {
  // Equal field and value, told apart by the basis, must keep their order.
  auto f = [](std::string field, std::string value, std::string basis) {
    return Finding{std::move(field), std::move(value), std::move(basis)};
  };
  // In the fourth list the three findings a=1 tie and a=0 moves ahead of them, giving third,
  // first, second, fourth. The last list shows plain byte order: A, Z, a, then the accented
  // letter.
  std::vector<std::vector<Finding>> cases = {
      {},
      {f("version", "1.0.0", "v")},
      {f("version", "1.0.0", "v"), f("actions", "invoke", "a"), f("tier", "R4", "t"),
       f("data_class", "internal", "d"), f("endpoint", "https://x", "e"), f("allowlist", "x", "l")},
      {f("a", "1", "first"), f("a", "1", "second"), f("a", "0", "third"), f("a", "1", "fourth")},
      {f("b", "", "1"), f("a", "", "2"), f("b", "", "3"), f("a", "", "4"), f("", "", "5")},
      {f("tier", "R1", "1"), f("tier", "R0", "2"), f("tier", "R1", "3")},
      {f("Z", "", ""), f("a", "", ""), f("\xc3\xa9", "", ""), f("A", "", "")},
  };
  // Longer lists on both sides of the insertion limit, with many ties.
  for (size_t n : {31u, 32u, 33u, 80u}) {
    std::vector<Finding> many;
    for (size_t i = 0; i < n; ++i) {
      // Field and value repeat together every 20 entries, so entries 3 and 23 are both b with
      // value 1. The basis holds the original index, which exposes any swap between such ties;
      // with 80 entries each pair occurs four times.
      many.push_back(f(std::string(1, static_cast<char>('a' + (i * 7) % 5)),
                       std::to_string((i * 3) % 4), std::to_string(i)));
    }
    cases.push_back(many);
  }
  for (const std::vector<Finding>& c : cases) {
    SCOPED_TRACE(c.size());
    std::vector<Finding> got = c;
    internal::SortFindings(got);
    EXPECT_EQ(got, StableSorted(c));
  }
}

TEST(DecisionsFor, ReasonsReadAsTheirFormats) {
  // The reasons are put together without the formatter; each must read as
  // its format does, with values that %q escapes and %v lists.
  struct Case {
    std::string data_class, risk_tier, resource_id, endpoint;
    std::vector<std::string> allowlist;
    bool guessed;
  } cases[] = {
      {"unknown", "R4", "", "", {}, true},
      {"pii", "R2", "ledger", "https://a.example", {"a.example"}, false},
      {"odd \"class\"",
       "R?7",
       "res \"q\" \\ \t\x01\xff\xe2\x98\xba\xc2\xa0",
       "https://a.example",
       {"a.example", " spaced ", ""},
       true},
      {"internal", "R0", "  ", "relative/path", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource_id);
    // The fields are filled directly, not through Builder, so that values its setters would
    // refuse, such as the tier "R?7", still reach the code that builds the reasons.
    Candidate cand;
    cand.data_class = c.data_class;
    cand.risk_tier = c.risk_tier;
    cand.resource_id = c.resource_id;
    cand.endpoint = c.endpoint;
    cand.egress_allowlist = c.allowlist;
    std::vector<Decision> got = internal::DecisionsFor(cand, c.guessed);
    ASSERT_EQ(got.size(), 5u);
    if (c.data_class != "unknown") {
      EXPECT_EQ(got[1].reason, base::text::Sprintf("the source declares %s; a person must "
                                                   "ratify the class this registration records",
                                                   c.data_class));
    }
    EXPECT_EQ(got[2].reason,
              c.guessed ? base::text::Sprintf(
                              "%s is a GUESS from an absent effect, not a conclusion; a person "
                              "must confirm it or lower it deliberately (policy may raise a tier "
                              "and the minimum tier for an action may not be undercut)",
                              c.risk_tier)
                        : base::text::Sprintf("%s is the floor of the effect the source "
                                              "declares; a person must ratify it, and may raise it",
                                              c.risk_tier));
    // A resource of spaces alone counts as none named, so the quoting sentence is expected only
    // when something is left after trimming.
    if (!base::text::TrimSpace(c.resource_id).empty()) {
      EXPECT_EQ(got[3].reason,
                base::text::Sprintf("the source names resource %q; a person must confirm the "
                                    "locator and class it will be registered against",
                                    c.resource_id));
    }
    // The endpoint, not the allowlist, chooses the sentence. "relative/path" with an empty list
    // still gets the seeded wording.
    if (!c.endpoint.empty()) {
      EXPECT_EQ(got[4].reason,
                base::text::Sprintf("the importer seeded %v from the endpoint's own authority; a "
                                    "person must confirm it is the only destination this "
                                    "capability may reach",
                                    c.allowlist));
    }
  }
}

TEST(Parse, UnknownSourceIsRefused) {
  // Source names are matched exactly, so "OpenAPI" is as unknown as "swagger". The message quotes
  // the name as given, even when it is empty.
  for (std::string_view s : {"OpenAPI", "swagger", ""}) {
    SCOPED_TRACE(s);
    base::Result<std::vector<Candidate>> r = Parse(s, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "catalogimport: unknown source \"" + std::string(s) +
                  "\" (want one of openapi, kong, mcp, aws, azure, gcp, okta, entra)");
  }
}

// A candidate from a GET on a server, R0, unknown class.
Candidate ReadCandidate() {
  Builder b(Source::kOpenAPI, "listPets", "GET /pets", "http");
  b.Endpoint("https://api.example.com/pets", "server");
  b.Method("GET");
  b.SetEffect(internal::SuggestForMethod("GET"));
  return b.Finish();
}

// The counterpart of ReadCandidate: no hints and no endpoint, hence invoke at a guessed R4. It
// stays blocked for want of an endpoint until one is named or its tier is lowered below R2.
Candidate GuessedCandidate() {
  Builder b(Source::kMCP, "tool", "MCP tool tool", "mcp");
  b.Method("tool");
  b.SetEffect(internal::SuggestForTool(nullptr));
  return b.Finish();
}

// Compares which blockers were raised and in what order, without tying each test to their full
// sentences.
std::vector<std::string> Fields(const std::vector<Decision>& ds) {
  std::vector<std::string> out;
  for (const Decision& d : ds) out.push_back(d.field);
  return out;
}

TEST(Resolve, NoDecisionsGivesAnEqualCopyAndTheOpenBlockers) {
  Candidate c = ReadCandidate();
  auto [r, blockers] = c.Resolve({});
  // Equality covers findings, open decisions and the seeded mark, so blank answers must not leave
  // even a finding behind. The endpoint raises no blocker, since this candidate has one.
  EXPECT_EQ(r, c);
  EXPECT_EQ(Fields(blockers), (std::vector<std::string>{"owner", "data_class"}));
  EXPECT_EQ(blockers[0].reason,
            "no document names an accountable person and the importer will not invent one; pass "
            "--owner <person>");
}

TEST(Resolve, LeavesTheCandidateUnchanged) {
  // Calling Resolve on a named object selects the copying overload, the one that promises to leave
  // it alone. Temporaries, as in GuessedCandidate().Resolve, go to the overload that resolves the
  // object itself.
  Candidate c = ReadCandidate();
  Candidate before = c;
  (void)c.Resolve({.owner = "alice",
                   .data_class = "pii",
                   .tier = "r1",
                   .resource_id = "db",
                   .allowlist = std::vector<std::string>{"x"},
                   .connector = "mcp",
                   .endpoint = "https://other.example/x"});
  EXPECT_EQ(c, before);
}

TEST(Resolve, TierIsStoredAsGivenUpperCased) {
  auto [r1, b1] = GuessedCandidate().Resolve({.owner = "a", .data_class = "public", .tier = "r1"});
  EXPECT_EQ(r1.risk_tier, "R1");
  // The tier finding comes before the class finding of the same run.
  ASSERT_GE(r1.inferred.size(), 2u);
  // Findings of a run are appended, so the tier is next to last and the class last. The size check
  // above also keeps the subtraction from wrapping below zero.
  EXPECT_EQ(r1.inferred[r1.inferred.size() - 2],
            (Finding{"tier", "R1", "declared by the operator on the command line"}));
  EXPECT_TRUE(b1.empty());
  // An unnamed tier is the registry's to refuse; it raises no endpoint blocker.
  auto [r9, b9] = GuessedCandidate().Resolve({.owner = "a", .data_class = "public", .tier = "R9"});
  EXPECT_EQ(r9.risk_tier, "R9");
  EXPECT_TRUE(b9.empty());
  // The guessed R4 with no endpoint is blocked until one is named.
  auto [r4, b4] = GuessedCandidate().Resolve({.owner = "a", .data_class = "public"});
  EXPECT_EQ(Fields(b4), std::vector<std::string>{"endpoint"});
  EXPECT_EQ(b4[0].reason,
            "a tool at R4 must name the destination it is registered against, and the source names "
            "none; pass --endpoint <url>");
}

TEST(Resolve, EndpointBlockerFromR2) {
  // Owner and class are answered, and public data needs no resource, so any blocker left can only
  // be the missing endpoint. R1 and R2 are the two sides of the limit.
  for (auto [tier, blocked] : {std::pair{"R1", false}, std::pair{"R2", true}}) {
    SCOPED_TRACE(tier);
    auto [r, b] = GuessedCandidate().Resolve({.owner = "a", .data_class = "public", .tier = tier});
    EXPECT_EQ(!b.empty(), blocked);
  }
}

TEST(Resolve, OperatorClassNeverOverDeclaredOne) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Endpoint("https://h/x", "s");
  b.SetEffect(internal::SuggestForMethod("GET"));
  ASSERT_TRUE(b.DataClass("public", "declared"));
  Candidate declared_public = b.Finish();
  for (std::string_view flag : {"pii", " PII "}) {
    SCOPED_TRACE(flag);
    auto [r, blockers] = declared_public.Resolve({.owner = "a", .data_class = std::string(flag)});
    // The declared class stands even against a stricter flag, and the flag is recorded in its
    // normal form: " PII " appears as pii in the finding. As public is not regulated, no resource
    // is asked for either.
    EXPECT_EQ(r.data_class, "public");
    EXPECT_EQ(r.inferred.back(),
              (Finding{"data_class", "public",
                       "the source declares public, so --data-class pii was NOT applied: a "
                       "declared class is not a guess and a blanket flag must not lower it"}));
    EXPECT_TRUE(blockers.empty());
  }
  // The same flag fills an undecided class, and a regulated one then needs
  // its resource.
  auto [r, blockers] = ReadCandidate().Resolve({.owner = "a", .data_class = "PII"});
  EXPECT_EQ(r.data_class, "pii");
  EXPECT_EQ(Fields(blockers), std::vector<std::string>{"resource"});
  EXPECT_EQ(blockers[0].reason,
            "a capability registered for pii data must name the resource it touches, and the "
            "source names none; pass --resource <id> or register the resource first");
}

TEST(Resolve, ResourceFillsOnlyWhatTheSourceLeftOpen) {
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Resource("declared-db", "d");
  Candidate named = b.Finish();
  auto [kept, kb] = named.Resolve({.resource_id = "flag-db"});
  EXPECT_EQ(kept.resource_id, "declared-db");
  // An ignored resource flag leaves no finding, unlike an ignored class flag, which is recorded
  // with its reason.
  EXPECT_EQ(kept.inferred.size(), named.inferred.size());
  auto [filled, fb] = ReadCandidate().Resolve({.resource_id = " flag-db "});
  EXPECT_EQ(filled.resource_id, "flag-db");
}

TEST(Resolve, EndpointReseedsOnlyASeededOrEmptyAllowlist) {
  // Seeded from the old endpoint: follows the new one.
  auto [seeded, b1] = ReadCandidate().Resolve({.endpoint = "https://new.example:8443/x"});
  EXPECT_EQ(seeded.endpoint, "https://new.example:8443/x");
  EXPECT_EQ(seeded.egress_allowlist, std::vector<std::string>{"new.example:8443"});
  // Being last shows that Resolve appends and does not sort again: in sorted order the version
  // finding would follow this one.
  EXPECT_EQ(seeded.inferred.back(), (Finding{"allowlist", "new.example:8443",
                                             "the operator-declared endpoint's own authority"}));

  // Declared by the source: kept.
  Builder b(Source::kOpenAPI, "x", "o", "http");
  b.Endpoint("https://old.example/x", "s");
  std::vector<std::string> declared = {"gw.example"};
  b.Allowlist(declared, "declared");
  auto [kept, b2] = b.Finish().Resolve({.endpoint = "https://new.example/x"});
  // The endpoint moves to new.example but the list does not follow, because a declared list is not
  // marked as seeded.
  EXPECT_EQ(kept.egress_allowlist, declared);

  // Together with --allowlist the given allowlist wins.
  auto [given, b3] = ReadCandidate().Resolve(
      {.allowlist = std::vector<std::string>{"a", "b"}, .endpoint = "https://new.example/x"});
  EXPECT_EQ(given.egress_allowlist, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(given.inferred.back().value, "a,b");

  // An endpoint with no authority leaves an empty allowlist, which Validate
  // refuses.
  auto [rel, b4] = GuessedCandidate().Resolve({.endpoint = "/relative"});
  EXPECT_TRUE(rel.egress_allowlist.empty());
  // Resolve cannot fail, so it hands back the endpoint with an empty list and leaves the refusal
  // to Validate. A caller has to run Validate on the resolved candidate, not only look at the
  // blockers.
  EXPECT_EQ(Err(rel.Validate()),
            "catalogimport: candidate \"tool\" names endpoint \"/relative\" and no egress "
            "allowlist; an allowlist the importer left empty would read as unrestricted");
}

TEST(Resolve, BlockersInOrderAtMostThree) {
  auto [r, blockers] = GuessedCandidate().Resolve({});
  // Three is the most there can be: a class is either undecided, which raises data_class, or
  // regulated without a resource, which raises resource, never both. Owner and endpoint are
  // independent of that.
  EXPECT_EQ(Fields(blockers), (std::vector<std::string>{"owner", "data_class", "endpoint"}));
}

TEST(Validate, RulesInOrder) {
  Candidate ok = ReadCandidate();
  EXPECT_TRUE(ok.Validate());  // unknown class, no owner, no resource pass
  struct Case {
    std::string name;
    std::function<void(Candidate&)> change;
    std::string want;
  } cases[] = {
      {"no id", [](Candidate& c) { c.capability_id = " "; },
       "catalogimport: a candidate with no capability_id cannot be reviewed or registered"},
      {"no version", [](Candidate& c) { c.version = ""; },
       "catalogimport: candidate \"listPets\" names no version; a capability version is pinned "
       "and never floats"},
      {"source", [](Candidate& c) { c.source = "OpenAPI"; },
       "catalogimport: candidate \"listPets\" names unknown source \"OpenAPI\""},
      {"lower-case tier", [](Candidate& c) { c.risk_tier = "r2"; },
       "catalogimport: candidate \"listPets\": types: invalid risk tier \"r2\""},
      {"action",
       [](Candidate& c) {
         // The known action comes first to show that the check goes through the whole list and
         // names the entry that failed.
         c.actions = {"read", "fly"};
       },
       "catalogimport: candidate \"listPets\" names the action \"fly\", which TEVU does not "
       "define"},
      {"class", [](Candidate& c) { c.data_class = "secret"; },
       "catalogimport: candidate \"listPets\" names data class \"secret\", which TEVU cannot name "
       "(want public, internal, pii, phi, financial, or \"unknown\" for undecided)"},
      {"no allowlist", [](Candidate& c) { c.egress_allowlist.clear(); },
       "catalogimport: candidate \"listPets\" names endpoint \"https://api.example.com/pets\" and "
       "no egress allowlist; an allowlist the importer left empty would read as unrestricted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a new copy of the passing candidate, so one broken rule cannot hide or
    // cause another row's message. Tier and source must already be in their exact spelling here,
    // while the builder and Resolve accept a tier in either case.
    Candidate bad = ok;
    c.change(bad);
    EXPECT_EQ(Err(bad.Validate()), c.want);
  }
  Candidate spaced = ok;
  spaced.actions = {" READ "};  // actions are trimmed and folded here
  EXPECT_TRUE(spaced.Validate());
}

}  // namespace
}  // namespace tevu::catalogimport
