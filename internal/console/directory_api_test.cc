// The agent and capability directory documents, as exact golden texts for a
// directory without a listing and for one holding a wildcard scope.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/http/recorder.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console::testing {
namespace {

using base::http::ResponseRecorder;

// Both tests compare whole response bodies, so key order, note wording and the final newline are
// part of the contract they pin. Each test assembles its own dependencies from env_ and swaps in
// only the fakes it needs.
class DirectoryAPITest : public ::testing::Test {
 protected:
  // plain_ is built over env_.directory, which works because env_ is declared before it and so is
  // constructed first. The same capability goes into both fakes, so a test can wire either one
  // without the other.
  DirectoryAPITest() : plain_(env_.directory) {
    types::Capability crm;
    crm.capability_id = "crm.read";
    crm.version = "v1";
    crm.risk_tier = types::RiskTier::kR2;
    capabilities_.Add(crm);
    catalog_.Add(crm);
  }

  // A new console is built for every request, so a test may change deps between two calls and the
  // second call sees the change.
  std::string Get(const Deps& deps, std::string_view target) {
    base::Result<std::unique_ptr<Server>> s = New(deps);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    // EXPECT_TRUE records a failure but lets the function run on, so this return keeps the empty
    // result from being dereferenced. The empty string then fails the caller's comparison as well.
    if (!s) return "";
    base::http::ServerRequest r = Request("GET", target);
    WithBearer(r, "tok-p1");
    ResponseRecorder w;
    (*s)->Handler()(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.body();
  }

  Env env_;
  PlainDirectory plain_;
  FakeCapabilities capabilities_;
  FakeCatalog catalog_;
};

// The fragment starts at its key and ends at the closing bracket. The caller supplies the comma
// before it and the two closing braces and newline after it.
constexpr std::string_view kAgentsNotProved =
    "\"does_not_prove\":[\"Registration and held scopes do not prove that every execution path "
    "enforces them.\",\"A trust score is a supplied assessment, not an authorization "
    "decision.\"]";
constexpr std::string_view kCapabilitiesTail =
    "\"currency\":\"USD\",\"currency_known\":true,\"currency_note\":\"Amounts are denominated in "
    "USD by the registration and scope types.\",\"does_not_prove\":[\"A declared ceiling is a "
    "policy input, not proof that a spend path enforces it.\",\"Holder lists reflect registered "
    "scopes; a wildcard scope matches every capability and is noted above rather than "
    "expanded.\"]";

// With no listing, holders is null, meaning unknown, where an empty array would claim that nobody
// holds the capability. The ceiling makes a similar distinction: value 0 comes with declared
// false, and the note says it is not a zero ceiling.
TEST_F(DirectoryAPITest, ADirectoryWithoutAListingIsPartialAndListsOnlyTheCatalogue) {
  Deps deps = env_.WithRoles();
  deps.directory = &plain_;
  deps.capabilities = &capabilities_;
  deps.catalog = &catalog_;
  EXPECT_EQ(Get(deps, "/api/agents"),
            "{\"as_of\":\"2026-03-01T10:00:00Z\",\"scope\":\"tenant:t1\",\"completeness\":"
            "\"partial\",\"notes\":[\"The directory wired to this console does not expose a "
            "listing of registered actors, so this list is empty rather than guessed.\"],"
            "\"data\":{\"agents\":[]," +
                std::string(kAgentsNotProved) + "}}\n");
  // The one row is the fixture's crm.read: its kR2 tier is printed as "R2", and its name falls
  // back to the id.
  EXPECT_EQ(Get(deps, "/api/capabilities"),
            "{\"as_of\":\"2026-03-01T10:00:00Z\",\"scope\":\"tenant:t1\",\"completeness\":"
            "\"partial\",\"notes\":[\"The directory wired to this console does not expose a "
            "listing of registered actors, so holder lists are null rather than guessed.\"],"
            "\"data\":{\"capabilities\":[{\"id\":\"crm.read\",\"name\":\"crm.read\","
            "\"description\":\"\",\"risk_tier\":\"R2\",\"per_action_ceiling\":{\"value\":0,"
            "\"declared\":false},\"ceiling_note\":\"No per-action monetary ceiling is declared. "
            "This is not a zero ceiling.\",\"holders\":null,\"enforcement\":{\"mode\":"
            "\"unknown\",\"boundary\":null,\"basis\":\"the capability is registered with no live "
            "enforcement path, so a rejection would not prevent the effect\",\"assessed_at\":"
            "\"2026-03-01T10:00:00Z\",\"does_not_prove\":[\"Registered so it can be reviewed, "
            "owned and reported; no live enforcement path is established, and unknown is never "
            "reported as enforced.\"]}}]," +
                std::string(kCapabilitiesTail) + "}}\n");
  // Neither a listing nor a catalogue: nothing listed, both gaps noted.
  deps.catalog = nullptr;
  // capabilities_ is still wired here and still holds crm.read, yet the list comes out empty. The
  // rows therefore come from the catalogue and from held scopes, not from that registry.
  const std::string bare = Get(deps, "/api/capabilities");
  EXPECT_NE(bare.find("\"capabilities\":[]"), std::string::npos) << bare;
  EXPECT_NE(bare.find("The capability catalog is not wired to this console, so only "
                      "capabilities named by held scopes are listed."),
            std::string::npos);
}

// Three scopes give two capability names for a1: "*" stays as it is, while mail.send@v2 and
// mail.send merge into mail.send once the version is dropped. The scopes array still shows all
// three spellings.
TEST_F(DirectoryAPITest, AWildcardScopeIsNotedAndListedUnderNoCapability) {
  types::Scope wildcard;
  wildcard.capability = "*";
  types::Scope pinned;
  pinned.capability = "mail.send@v2";
  pinned.spend_cap_usd = 5;
  types::Scope loose;
  loose.capability = "mail.send";
  loose.spend_cap_usd = 0;  // a zero cap is no cap
  // The seeded actor is copied and only its trust score is changed before it is stored again, so
  // its manager p1 survives into the expected text.
  types::ActorRef a1 = *env_.directory.Actor("t1", "a1");
  a1.trust_score = 0.75;
  // Everything below depends on these scopes being stored, so a failure ends the test here.
  ASSERT_TRUE(env_.directory.UpsertActor(a1, std::vector<types::Scope>{wildcard, pinned, loose}));
  Deps deps = env_.WithRoles();
  // p1 holds no scopes, so its scopes array is empty while its capabilities field is null. The
  // agents document stays complete despite the wildcard; only the capabilities document is marked
  // partial.
  EXPECT_EQ(Get(deps, "/api/agents"),
            "{\"as_of\":\"2026-03-01T10:00:00Z\",\"scope\":\"tenant:t1\",\"completeness\":"
            "\"complete\",\"notes\":[],\"data\":{\"agents\":[{\"id\":\"a1\",\"name\":\"a1\","
            "\"kind\":\"agent\",\"manager\":{\"id\":\"p1\",\"name\":\"p1\"},\"trust\":{\"value\":"
            "0.75,\"maximum\":1,\"source\":\"directory registration: rolling evaluation pass "
            "rate\",\"assessed_at\":\"\"},\"scopes\":[\"*\",\"mail.send@v2\",\"mail.send\"],"
            "\"capabilities\":[\"*\",\"mail.send\"],\"reach\":\"in_scope\",\"reach_note\":\"\"},"
            "{\"id\":\"p1\",\"name\":\"p1\",\"kind\":\"human\",\"manager\":null,\"trust\":null,"
            "\"scopes\":[],\"capabilities\":null,\"reach\":\"in_scope\",\"reach_note\":\"\"}]," +
                std::string(kAgentsNotProved) + "}}\n");
  // The ceiling is the tightest positive cap among the holder scopes: 5 from the pinned scope,
  // since the 0 of the loose one does not count. The risk tier is null because no registered
  // capability backs the name. The wildcard adds a note but no row of its own.
  EXPECT_EQ(Get(deps, "/api/capabilities"),
            "{\"as_of\":\"2026-03-01T10:00:00Z\",\"scope\":\"tenant:t1\",\"completeness\":"
            "\"partial\",\"notes\":[\"One or more wildcard scopes are held; a wildcard matches "
            "every capability, so holder lists understate reach for those actors.\",\"The "
            "capability catalog is not wired to this console, so only capabilities named by held "
            "scopes are listed.\"],\"data\":{\"capabilities\":[{\"id\":\"mail.send\",\"name\":"
            "\"mail.send\",\"description\":\"\",\"risk_tier\":null,\"per_action_ceiling\":{"
            "\"value\":5,\"declared\":true},\"ceiling_note\":\"No ceiling is declared by the "
            "registration; the value is the tightest per-action cap declared by a holder "
            "scope.\",\"holders\":[{\"id\":\"a1\",\"name\":\"a1\",\"reach\":\"in_scope\"}],"
            "\"enforcement\":{\"mode\":\"unknown\",\"boundary\":null,\"basis\":null,"
            "\"assessed_at\":null,\"does_not_prove\":[\"No registered capability resolved for "
            "this spelling, so no custody model or wired path could be read; unknown is never "
            "reported as enforced.\"]}}]," +
                std::string(kCapabilitiesTail) + "}}\n");
}

}  // namespace
}  // namespace tevu::console::testing
