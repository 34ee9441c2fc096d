// The agent lifecycle writes over a real access register: every write is
// sealed before the directory changes, a resume gives back exactly what the
// suspension cleared, and a snapshot that would not fit is refused whole.
#include "internal/console/agent_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/console/access_fixture_test.h"
#include "internal/console/evidence.h"
#include "internal/hash/canonical.h"

namespace tevu::console::testing {
namespace {

using base::http::ResponseRecorder;

// The directory as the console sees it, noting for every change how many
// lifecycle writes the journal had sealed at that moment.
class RecordingDirectory final : public directory::Registry {
 public:
  // The directory and the journal are held by reference, so both must outlive this object. The
  // fixture passes members of its own environment.
  RecordingDirectory(directory::MemRegistry& inner, FakeJournal& journal)
      : inner_(inner), journal_(journal) {}
  // One directory write, paired with what the journal held when it arrived, so that a test can
  // tell sealing before the change from sealing after it.
  struct Change {
    std::string actor_id;
    // Empty when no lifecycle record had been sealed yet.
    std::string last_sealed_verb;  // of the newest lifecycle record when the change arrived
  };
  // In order of arrival. A change is noted before it is forwarded, so one that the inner directory
  // refuses is listed here too.
  std::vector<Change> changes;
  bool refuse_scopes = false;

  // The lookups and the task and contract calls go straight through. Only UpsertActor leaves a
  // trace, so a contract or task write would not show up in the change list.
  std::optional<types::ActorRef> Actor(std::string_view t, std::string_view a) const override {
    return inner_.Actor(t, a);
  }
  base::Result<void> AssignTask(std::string_view t, const types::DelegationContract& c) override {
    return inner_.AssignTask(t, c);
  }
  base::Result<types::Scope> Authorize(std::string_view t, std::string_view a, std::string_view c,
                                       types::RiskTier tier, double amount) const override {
    return inner_.Authorize(t, a, c, tier, amount);
  }
  base::Result<void> CompleteTask(std::string_view t, std::string_view c, bool f,
                                  std::string_view n) override {
    return inner_.CompleteTask(t, c, f, n);
  }
  std::optional<directory::TaskCompletion> CompletionOf(std::string_view t,
                                                        std::string_view c) const override {
    return inner_.CompletionOf(t, c);
  }
  base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view t, std::string_view task) const override {
    return inner_.Contracts(t, task);
  }
  base::Result<void> RegisterContract(const types::DelegationContract& c) override {
    return inner_.RegisterContract(c);
  }
  base::Result<std::vector<types::Scope>> Scopes(std::string_view t,
                                                 std::string_view a) const override {
    if (refuse_scopes) return base::Error::New("directory: told to refuse");
    return inner_.Scopes(t, a);
  }
  base::Result<int64_t> SponsorLoad(std::string_view t, std::string_view p) const override {
    return inner_.SponsorLoad(t, p);
  }
  base::Result<std::vector<types::DelegationContract>> TasksFor(std::string_view t,
                                                                std::string_view a) const override {
    return inner_.TasksFor(t, a);
  }
  base::Result<void> UpsertActor(const types::ActorRef& actor,
                                 std::span<const types::Scope> scopes) override {
    // Stays empty unless the loop meets a lifecycle record of this tenant.
    std::string verb;
    // The last match wins, so "newest" relies on the journal handing its records back oldest
    // first.
    for (const journal::AuditRecord& rec : journal_.Governance(actor.tenant_id)) {
      // Records under other capabilities are passed over, so that the verb is that of a lifecycle
      // write and not of some other governance record.
      if (rec.intent.capability == kAgentsOperation) verb = rec.intent.action;
    }
    // The note is taken before the inner directory is called. Taken afterwards, it would miss a
    // change whose write failed.
    changes.push_back({actor.actor_id, verb});
    return inner_.UpsertActor(actor, scopes);
  }

 private:
  directory::MemRegistry& inner_;
  FakeJournal& journal_;
};

// A small R2 scope that permits reading only. Tests that need more than a capability and a
// spending cap set the other fields themselves.
types::Scope ScopeOf(std::string capability, double cap = 0) {
  types::Scope s;
  s.capability = std::move(capability);
  s.max_tier = types::RiskTier::kR2;
  s.spend_cap_usd = cap;
  s.actions = base::List<types::Action>{types::Action::kRead};
  return s;
}

// Encodes the scopes, parses the text again and renders it canonically, so that two lists can be
// compared whole as strings. A field that the codec carries but a round trip lost would show as a
// difference.
std::string ScopesCanonical(const std::vector<types::Scope>& scopes) {
  base::Result<std::string> json = base::json::Encode(scopes);
  EXPECT_TRUE(json.has_value());
  base::Result<base::json::Value> v = base::json::ParseOne(*json);
  EXPECT_TRUE(v.has_value());
  base::Result<std::string> c = hash::CanonicalJSON(*v);
  EXPECT_TRUE(c.has_value());
  // A canonical form that failed has already been reported above; the empty string only lets the
  // test run on.
  return c ? *c : "";
}

class AgentLifecycleTest : public AccessStoreTest {
 protected:
  // The base class is built first, so its environment exists when the recorder binds to it. The
  // console is then built with the recorder as its directory, while the tests' own setup writes to
  // env_.directory directly. An empty change list therefore means that the console wrote nothing,
  // whatever the setup did.
  AgentLifecycleTest() : recording_(env_.directory, env_.journal) {
    // The posts act as p1, so p1 needs a role that may make lifecycle writes; the history later
    // shows it as "admin".
    env_.roles.Set("t1", "p1", {types::Role::kAdmin});
    // A second person, used as a new accountable manager and as the id that the agent lifecycle
    // must turn away because it is not an agent.
    AddPerson(env_.directory, "t1", "p2");
    Deps deps = BaseDeps();
    deps.directory = &recording_;
    Build(deps);
  }

  // Agent a1 holding `scopes`.
  void GiveScopes(std::vector<types::Scope> scopes) {
    // The actor is read back and written again unchanged, because UpsertActor takes the whole
    // record along with the scopes. The given list replaces the old one and is not added to it.
    types::ActorRef a1 = *env_.directory.Actor("t1", "a1");
    ASSERT_TRUE(env_.directory.UpsertActor(a1, scopes));
  }
  // Reads the real directory and not the recorder, so it sees what was stored.
  std::vector<types::Scope> HeldScopes(std::string_view id = "a1") {
    base::Result<std::vector<types::Scope>> s = env_.directory.Scopes("t1", id);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::vector<types::Scope>{};
  }
  // A granted request of a1 that lives for `ttl`.
  access::Request Granted(std::string id) {
    // Raising leaves the request pending, and p1's approval of the linked approval id moves it to
    // granted.
    access::Request r = Raise(std::move(id));
    base::Result<types::Approval> d = aware_->Decide("t1", r.approval_id, "p1", true, "fine");
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    // The request is read again because the copy in hand dates from before the decision.
    access::Request stored = Stored(r.request_id);
    EXPECT_EQ(access::String(stored.state), "granted");
    return stored;
  }
  // A body that does not parse fails the test and yields null, so callers that may meet one must
  // check the kind before looking up a field, as Message does.
  static base::json::Value JSON(const ResponseRecorder& w) {
    base::Result<base::json::Value> v = base::json::ParseOne(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : base::json::Value::Null();
  }
  static std::string Message(const ResponseRecorder& w) {
    // The document is kept in a local because the pointer from Find refers into it.
    const base::json::Value v = JSON(w);
    const base::json::Value* m = v.is_object() ? v.Find("message") : nullptr;
    return m != nullptr && m->is_string() ? m->string_value() : "";
  }
  // The lifecycle records of tenant t1 in journal order. Other governance records are left out, so
  // counts and emptiness checks speak of lifecycle writes alone.
  std::vector<journal::AuditRecord> LifecycleRecords() {
    std::vector<journal::AuditRecord> out;
    for (const journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.capability == kAgentsOperation) out.push_back(rec);
    }
    return out;
  }

  RecordingDirectory recording_;
};

// Runs a suspension and its resume from end to end. The snapshot in the sealed reason is the link
// between the two: the directory has lost the scopes by the time the resume starts.
TEST_F(AgentLifecycleTest, SuspendThenResumeRestoresExactlyWhatWasCleared) {
  // A spending cap, a resource list and a data class are all set, so a snapshot that kept only
  // capability names would fail the comparison at the end.
  types::Scope narrowed = ScopeOf("mail.send@v2", 12.5);
  narrowed.resource_ids = base::List<std::string>{"inbox-1"};
  narrowed.data_classes = base::List<types::DataClassification>{types::DataClassification(2)};
  const std::vector<types::Scope> before = {ScopeOf("crm.read"), narrowed};
  GiveScopes(before);
  // Granted before the suspension, so that the snapshot has a live entitlement to name.
  const access::Request live = Granted("r-live");

  // The body is form encoded, so the plus sign arrives as a space and the note reads "on leave".
  ResponseRecorder w = Post("/api/agents/a1/suspend", "note=on+leave");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"actor_id\":\"a1\",\"outcome\":\"suspended\"}\n");
  EXPECT_TRUE(HeldScopes().empty());
  // The entitlement stays granted and is only named in the snapshot.
  EXPECT_EQ(access::String(Stored("r-live").state), "granted");

  std::vector<journal::AuditRecord> sealed = LifecycleRecords();
  ASSERT_EQ(sealed.size(), 1u);
  // The sealed reason carries the target id as well as the note, so it is split before the note is
  // checked.
  auto [target, note] = OperatorWriteReasonFields(sealed[0].decision.reason);
  EXPECT_EQ(target, "a1");
  // Fixes the wording up to the opening of the scope list. The scopes themselves are not spelled
  // out here; the canonical comparison after the resume covers them.
  const std::string prefix =
      "suspend agent a1 (accountable manager p1): on leave [tevu-suspend-snapshot:{\"scopes\":[";
  EXPECT_TRUE(note.starts_with(prefix)) << note;
  // Read from the left, the closing characters end the scope list, give the entitlement list, end
  // the JSON object and, with the final bracket, end the marker.
  EXPECT_TRUE(note.ends_with("],\"entitlements\":[\"r-live\"]}]")) << note;

  ResponseRecorder h = Get("/api/agents/a1/lifecycle");
  ASSERT_EQ(h.status(), 200) << h.body();
  const base::json::Value doc = JSON(h);
  EXPECT_EQ(doc.Find("status")->string_value(), "suspended (no scopes held)");
  // One write has been sealed so far, so the first entry is the suspension.
  const base::json::Value& event = doc.Find("history")->array().at(0);
  // The history shows the note without its marker, though the sealed record above still carries
  // it. A resume must read the sealed text, because the shown text has lost the snapshot.
  EXPECT_EQ(event.Find("note")->string_value(),
            "suspend agent a1 (accountable manager p1): on leave");
  EXPECT_EQ(event.Find("role")->string_value(), "admin");
  EXPECT_EQ(event.Find("operator")->string_value(), "p1");

  // The confirmation decodes to the id with a space on either side and is still accepted, so outer
  // blanks do not count.
  ResponseRecorder r = Post("/api/agents/a1/resume", "note=back&confirm=+a1+");
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(r.body(), "{\"actor_id\":\"a1\",\"outcome\":\"resumed\",\"scopes_restored\":2}\n");
  // Order matters as well as content, since both lists are rendered as arrays.
  EXPECT_EQ(ScopesCanonical(HeldScopes()), ScopesCanonical(before));
  EXPECT_EQ(JSON(Get("/api/agents/a1/lifecycle")).Find("status")->string_value(), "registered");

  // A second resume finds the scopes held.
  ResponseRecorder again = Post("/api/agents/a1/resume", "note=back&confirm=a1");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(Message(again),
            "a1 already holds 2 scope(s), so the suspended state is gone: a resume would "
            "overwrite live grants. Nothing was resumed.");
}

// The size is checked before anything is sealed or cleared. A snapshot cut to fit could not be
// read back, and the scopes it should have kept would be lost.
TEST_F(AgentLifecycleTest, ASnapshotPastTheReasonBoundIsRefusedWithNothingSealedOrCleared) {
  // Forty scopes leave about 102 bytes each under a bound of 4096, and every name alone takes 30
  // or 31 of them before the field names and other values are counted.
  std::vector<types::Scope> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(ScopeOf("crm.records.export.quarterly-" + std::to_string(i)));
  }
  GiveScopes(many);
  ResponseRecorder w = Post("/api/agents/a1/suspend", "note=on+leave");
  EXPECT_EQ(w.status(), 400) << w.body();
  EXPECT_NE(Message(w).find("4096-byte bound"), std::string::npos) << Message(w);
  EXPECT_NE(Message(w).find("Nothing was suspended"), std::string::npos);
  EXPECT_TRUE(LifecycleRecords().empty());
  // GiveScopes bypasses the recorder, so this list would hold an entry only if the refused
  // suspension had touched the directory.
  EXPECT_TRUE(recording_.changes.empty());
  EXPECT_EQ(ScopesCanonical(HeldScopes()), ScopesCanonical(many));

  // Fewer scopes fit, and the sealed reason keeps the snapshot whole.
  many.resize(10);
  // Replaces the forty held scopes with the first ten.
  GiveScopes(many);
  ASSERT_EQ(Post("/api/agents/a1/suspend", "note=on+leave").status(), 200);
  // The resume succeeds only if the snapshot can be read, which shows that the reason was sealed
  // uncut.
  ASSERT_EQ(Post("/api/agents/a1/resume", "note=back&confirm=a1").status(), 200);
  EXPECT_EQ(ScopesCanonical(HeldScopes()), ScopesCanonical(many));
}

// Unlike a suspension, which leaves entitlements granted, an offboarding revokes the granted ones
// and counts them in its answer.
TEST_F(AgentLifecycleTest, OffboardRevokesLiveEntitlementsAndTheHistoryReadsOffboarded) {
  GiveScopes({ScopeOf("crm.read")});
  Granted("r1");
  Granted("r2");
  // Never approved, so it is not live: it is left out of the count of two and stays pending.
  Raise("r-pending");
  ResponseRecorder w = Post("/api/agents/a1/offboard", "note=left+the+project");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(),
            "{\"actor_id\":\"a1\",\"entitlements_revoked\":2,\"outcome\":\"offboarded\"}\n");
  EXPECT_EQ(access::String(Stored("r1").state), "revoked");
  EXPECT_EQ(access::String(Stored("r2").state), "revoked");
  EXPECT_EQ(access::String(Stored("r-pending").state), "pending");
  EXPECT_TRUE(HeldScopes().empty());

  // Scopes given by other means later do not undo the offboarding.
  GiveScopes({ScopeOf("crm.read")});
  // With a scope held again, a status worked out from the scopes alone would read "registered".
  // The sealed offboarding has to win.
  const base::json::Value doc = JSON(Get("/api/agents/a1/lifecycle"));
  EXPECT_EQ(doc.Find("status")->string_value(), "offboarded");
  // Compared as the number's text in the JSON.
  EXPECT_EQ(doc.Find("scopes")->number_text(), "1");
  EXPECT_EQ(doc.Find("kind")->string_value(), "agent");
  EXPECT_EQ(doc.Find("manager")->string_value(), "p1");
  EXPECT_TRUE(doc.Find("writes_sealed")->bool_value());
}

// Should the directory change first and the sealing then fail, the change would stand without a
// record. The verb noted at each change proves the order.
TEST_F(AgentLifecycleTest, EveryWriteIsSealedBeforeTheDirectoryChanges) {
  GiveScopes({ScopeOf("crm.read")});
  // The steps share one directory and one journal, so their order counts: the resume needs the
  // suspension before it, and the offboarding comes last because no resume may follow it.
  struct Step {
    std::string target;
    std::string body;
    std::string verb;
    std::string actor;
  } steps[] = {
      {"/api/agents/register", "actor_id=a9&sponsor=p1&note=new", "register", "a9"},
      {"/api/agents/a1/update", "display_name=Reporter&note=label", "update", "a1"},
      {"/api/agents/a1/suspend", "note=pause", "suspend", "a1"},
      {"/api/agents/a1/resume", "note=back&confirm=a1", "resume", "a1"},
      {"/api/agents/a1/offboard", "note=done", "offboard", "a1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target);
    const size_t before = recording_.changes.size();
    ResponseRecorder w = Post(s.target, s.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    // Each write makes exactly one directory change. A second one, such as clearing the scopes
    // separately, would fail here.
    ASSERT_EQ(recording_.changes.size(), before + 1);
    EXPECT_EQ(recording_.changes.back().actor_id, s.actor);
    // Had the directory changed before the sealing, the previous step's verb would stand here:
    // "register" during the update, for example, or "suspend" during the resume.
    EXPECT_EQ(recording_.changes.back().last_sealed_verb, s.verb);
  }
  // A registration makes an agent with a sponsor and no scopes; authority has to be granted
  // separately.
  types::ActorRef a9 = *env_.directory.Actor("t1", "a9");
  EXPECT_EQ(a9.kind, types::ActorKind::kAgent);
  EXPECT_EQ(a9.sponsor, "p1");
  EXPECT_TRUE(HeldScopes("a9").empty());
}

TEST_F(AgentLifecycleTest, RefusedWritesSealNothingAndLeaveTheDirectory) {
  // The register cases give the same answer for a sponsor that exists but is an agent (a1) and for
  // one that does not exist (nobody). A note of "+" decodes to a blank and counts as missing.
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/agents/register", "actor_id=p2&sponsor=p1&note=x", 409,
       "An actor with id p2 is already registered in this tenant. Nothing was registered."},
      {"/api/agents/register", "actor_id=a9&sponsor=a1&note=x", 400,
       "The accountable manager a1 is not a registered person in this tenant. An agent must name "
       "a person who answers for it. Nothing was registered."},
      {"/api/agents/register", "actor_id=a9&sponsor=nobody&note=x", 400,
       "The accountable manager nobody is not a registered person in this tenant. An agent must "
       "name a person who answers for it. Nothing was registered."},
      {"/api/agents/register", "actor_id=a9&sponsor=p1&note=+", 400,
       "Registering an agent requires an agent id, an accountable manager, and a note. Nothing "
       "was registered."},
      {"/api/agents/ghost/suspend", "note=x", 404,
       "No agent with id ghost is registered in this tenant, so there is nothing to suspend."},
      {"/api/agents/p2/suspend", "note=x", 400,
       "p2 is registered as a person. A person is managed through the identity surface, not the "
       "agent lifecycle. Nothing was suspended."},
      {"/api/agents/a1/offboard", "note=", 400,
       "offboarding an agent requires a note, because the record must say why. Nothing was "
       "offboarded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    ResponseRecorder w = Post(c.target, c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(Message(w), c.message);
  }
  // An id with ";" cannot be sealed, so it never reaches the directory.
  ResponseRecorder semi = Post("/api/agents/register", "actor_id=a%3B9&sponsor=p1&note=x");
  // The encoded %3B decodes to ";". This is answered as a sealing failure, with status 500, and
  // not as a bad request.
  EXPECT_EQ(semi.status(), 500);
  EXPECT_TRUE(Message(semi).starts_with(
      "The write was refused because its evidence could not be sealed: "));
  EXPECT_FALSE(env_.directory.Actor("t1", "a;9"));
  // A journal that refuses: 500, the scopes stay.
  GiveScopes({ScopeOf("crm.read")});
  // Refusing starts only after the scopes are given, and ends before the journal is read again
  // below.
  env_.journal.Refuse(true);
  EXPECT_EQ(Post("/api/agents/a1/suspend", "note=x").status(), 500);
  env_.journal.Refuse(false);
  // The suspension had a scope to clear, so its survival shows that the failed sealing stopped the
  // write.
  EXPECT_EQ(HeldScopes().size(), 1u);
  EXPECT_TRUE(LifecycleRecords().empty());
  // This and the check above cover the whole test, including the refused registrations.
  EXPECT_TRUE(recording_.changes.empty());
}

// Without roles no write can be sealed, so writes are turned off, while the lifecycle page can
// still be read and says why its history is empty.
TEST_F(AgentLifecycleTest, WithoutARoleModelWritesAre503AndTheHistorySaysSo) {
  Deps deps = BaseDeps();
  deps.roles = nullptr;
  Build(deps);
  ResponseRecorder w = Post("/api/agents/a1/suspend", "note=x");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(Message(w),
            "Operator roles must be configured before console changes are enabled. Nothing was "
            "changed.");
  const base::json::Value doc = JSON(Get("/api/agents/a1/lifecycle"));
  EXPECT_FALSE(doc.Find("writes_sealed")->bool_value());
  EXPECT_EQ(doc.Find("notes")->array().at(0).string_value(),
            "This deployment wires no operator role model, so operator writes are not sealed and "
            "this history is empty rather than reconstructed.");
  // The refusal of a read is taken out of the body with ErrorNotice, where refused writes are read
  // from the JSON "message" field.
  ResponseRecorder missing = Get("/api/agents/ghost/lifecycle");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_NE(
      ErrorNotice(missing.body()).find("No actor with id ghost is registered in this tenant."),
      std::string::npos);
}

// A sealed suspension note, as an older build or another tool wrote it.
void SealLifecycle(FakeJournal& journal, std::string_view verb, std::string_view note,
                   base::Time at, std::string_view agent = "a1") {
  // Goes to the journal directly and never through the console, so a test can plant notes that a
  // suspension would not write now: one with no snapshot, or one cut short.
  identity::OperatorAction act;
  // The id is made from the verb, the agent and the time, so records planted for one agent are
  // given different times.
  act.intent_id = identity::NewOperatorIntentID(verb, agent, at);
  act.tenant_id = "t1";
  act.actor_id = "p1";
  act.role = types::Role::kAdmin;
  act.correlation_id = "c1";
  act.operation = std::string(kAgentsOperation);
  act.verb = std::string(verb);
  act.target_id = std::string(agent);
  act.reason = std::string(note);
  act.at = at;
  base::Result<journal::AuditRecord> rec = identity::RecordOperatorWrite(&journal, "b", act);
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
}

// Each case breaks one condition of a resume and expects its own message, with nothing sealed and
// the held scopes unchanged. The offboarded case also has a readable snapshot, which shows that a
// later offboarding overrules it.
TEST_F(AgentLifecycleTest, ResumeRefusals) {
  // Two days back, so that the planted records are older than anything the test does through the
  // console.
  const base::Time t0 = env_.clock.Now().Add(-kDay * 2);
  // A readable snapshot that cleared nothing. It gets a case past the snapshot checks, so that the
  // refusal comes from the condition being tested.
  const std::string kEmpty = " [tevu-suspend-snapshot:{\"scopes\":[],\"entitlements\":[]}]";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> history;  // oldest first: verb, note
    // Given to the agent after its history is planted; empty stands for an agent still suspended.
    std::vector<types::Scope> held;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"offboarded",
       {{"suspend", "x" + kEmpty}, {"offboard", "gone"}},
       {},
       "note=n&confirm=a1",
       409,
       "a1 was offboarded, and an offboarding is terminal: its entitlements were revoked and its "
       "record is kept for what it did, not for returning to work. Register a new agent instead. "
       "Nothing was resumed."},
      {"predates snapshots",
       {{"suspend", "old style"}},
       {},
       "note=n&confirm=a1",
       409,
       "The suspension of a1 predates scope snapshots, so what it cleared is not recorded. "
       "Nothing was resumed; grant scopes through the access workflow."},
      {"none sealed",
       {{"update", "label"}},
       {},
       "note=n&confirm=a1",
       409,
       "No suspension is sealed for a1, so there is nothing to resume. Nothing was resumed."},
      {"cut snapshot",
       {{"suspend", "x [tevu-suspend-snapshot:{\"scopes\":[{\"Capa"}},
       {},
       "note=n&confirm=a1",
       409,
       "The suspension record's snapshot cannot be read, so the prior scopes cannot be restored "
       "exactly. Nothing was resumed: the snapshot in the suspension record is truncated"},
      {"scopes held",
       {{"suspend", "x" + kEmpty}},
       {ScopeOf("crm.read")},
       "note=n&confirm=a1",
       409,
       "a1 already holds 1 scope(s), so the suspended state is gone: a resume would overwrite "
       "live grants. Nothing was resumed."},
      {"confirm of another case",
       {{"suspend", "x" + kEmpty}},
       {},
       "note=n&confirm=A1",
       400,
       "Resuming a1 restores the scopes its suspension cleared. Type the agent id in the confirm "
       "field to say so. Nothing was resumed."},
      {"confirm with inner characters",
       {{"suspend", "x" + kEmpty}},
       {},
       "note=n&confirm=a+1",
       400,
       "Resuming a1 restores the scopes its suspension cleared. Type the agent id in the confirm "
       "field to say so. Nothing was resumed."},
      {"entitlement expired",
       {{"suspend", "x [tevu-suspend-snapshot:{\"scopes\":[],\"entitlements\":[\"r-exp\"]}]"}},
       {},
       "note=n&confirm=a1",
       409,
       "Entitlement r-exp is expired, not granted, so authority ended while the agent was "
       "suspended. Nothing was resumed; grant what is still wanted through the access workflow."},
      {"entitlement revoked",
       {{"suspend", "x [tevu-suspend-snapshot:{\"scopes\":[],\"entitlements\":[\"r-rev\"]}]"}},
       {},
       "note=n&confirm=a1",
       409,
       "Entitlement r-rev is revoked, not granted, so authority ended while the agent was "
       "suspended. Nothing was resumed; grant what is still wanted through the access workflow."},
      {"entitlement gone",
       {{"suspend", "x [tevu-suspend-snapshot:{\"scopes\":[],\"entitlements\":[\"r-none\"]}]"}},
       {},
       "note=n&confirm=a1",
       409,
       "Entitlement r-none is no longer in the access register, so the world changed while the "
       "agent was suspended. Nothing was resumed; grant what is still wanted through the access "
       "workflow."},
  };
  // r-exp lapses in an hour (the clock moves on below); r-rev is revoked.
  Granted("r-exp");
  // The cases that name these two requests run on agents ag8 and ag9, yet the refusals still
  // report their states: the snapshot refers to an entitlement by request id.
  Granted("r-rev");
  // Revoked while it is still live, so it must come before the clock moves.
  ASSERT_TRUE(store_->Revoke("t1", "r-rev", "p1", "no longer needed", {}));
  // Two hours take r-exp past its one hour. The revoked request is past it too, yet is still
  // expected to read "revoked" and not "expired".
  env_.clock.Advance(base::Duration::kHour * 2);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on an agent of its own, whose history only it has.
    const std::string agent = "ag" + std::to_string(++n);
    AddAgent(env_.directory, "t1", agent, "p1");
    // The table is written for a1, and this puts the case's own agent in its place. In the first
    // case "note=n&confirm=a1" becomes "note=n&confirm=ag1", and the expected message changes the
    // same way. Text such as "A1" or "a+1" does not match and is sent as written.
    auto named = [&](std::string text) {
      for (size_t at = text.find("a1"); at != std::string::npos; at = text.find("a1", at)) {
        text.replace(at, 2, agent);
        // Steps over the id just put in, so that an id containing "a1" would not be replaced again
        // without end.
        at += agent.size();
      }
      return text;
    };
    // Cases start ten minutes apart and their records one second apart, so in the first case the
    // offboarding is later than the suspension.
    base::Time at = t0.Add(base::Duration::kMinute * (n * 10));
    for (const auto& [verb, note] : c.history) {
      SealLifecycle(env_.journal, verb, note, at, agent);
      at = at.Add(base::Duration::kSecond);
    }
    types::ActorRef ref = *env_.directory.Actor("t1", agent);
    // Writes the scopes straight to the directory, without a lifecycle record, as a grant by other
    // means would.
    ASSERT_TRUE(env_.directory.UpsertActor(ref, c.held));
    // Counted after the planting, because the journal gathers the records of all earlier cases
    // too.
    const size_t sealed = LifecycleRecords().size();
    ResponseRecorder w = Post("/api/agents/" + agent + "/resume", named(c.body));
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(Message(w), named(c.message));
    EXPECT_EQ(LifecycleRecords().size(), sealed);
    EXPECT_EQ(HeldScopes(agent).size(), c.held.size());
  }
}

// Only the latest suspension describes what the agent lost last; restoring from the first one
// would bring back authority that has since been replaced.
TEST_F(AgentLifecycleTest, ResumeTakesTheNewestSnapshotAndNeedsNoRegisterWithoutEntitlements) {
  Deps deps = BaseDeps();
  deps.directory = &recording_;
  // A resume looks entitlements up only when the snapshot names some. Both snapshots here have an
  // empty list, so a missing register must not stop it.
  deps.entitlements = nullptr;
  Build(deps);
  const base::Time t0 = env_.clock.Now().Add(-kDay);
  // The two snapshots name different capabilities, so the restored scope tells which of them was
  // read.
  const std::string older =
      " [tevu-suspend-snapshot:{\"scopes\":[{\"Capability\":\"old.cap\"}],\"entitlements\":[]}]";
  const std::string newer =
      " [tevu-suspend-snapshot:{\"scopes\":[{\"Capability\":\"new.cap\",\"MaxTier\":1}],"
      "\"entitlements\":[]}]";
  SealLifecycle(env_.journal, "suspend", "first" + older, t0);
  // A resume between the suspensions makes this a full second round and not a repeated suspension.
  SealLifecycle(env_.journal, "resume", "back", t0.Add(base::Duration::kMinute));
  SealLifecycle(env_.journal, "suspend", "second" + newer, t0.Add(base::Duration::kMinute * 2));
  ResponseRecorder w = Post("/api/agents/a1/resume", "note=n&confirm=a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::vector<types::Scope> held = HeldScopes();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].capability, "new.cap");
  // The 1 in the snapshot's "MaxTier" comes back as R1, so the tier is restored along with the
  // name.
  EXPECT_EQ(held[0].max_tier, types::RiskTier::kR1);
}

// Covers the refusals first, then one update of all three fields, then where a new accountable
// manager lands in the manager list.
TEST_F(AgentLifecycleTest, UpdateChecksTheLabelAndPlacesThePrimaryManager) {
  // Exactly at the limit: 120 characters are accepted further down, and one more is refused in the
  // cases below.
  const std::string k120(120, 'x');
  // In the "+aUdItOr+" case the label is trimmed and matched whatever its letter case, while the
  // message repeats it as typed. Naming the present sponsor p1 counts as no change and is refused,
  // so no empty update is sealed.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"display_name=Admin&note=n", 400,
       "The display label \"Admin\" spells an operator role word. A label is text an operator "
       "reads, never a role. Nothing was updated."},
      {"display_name=+aUdItOr+&note=n", 400,
       "The display label \"aUdItOr\" spells an operator role word. A label is text an operator "
       "reads, never a role. Nothing was updated."},
      {"display_name=" + k120 + "y&note=n", 400,
       "The display label is longer than 120 characters. Nothing was updated."},
      {"note=n", 400,
       "The update names nothing to change: give a display label, an accountable manager, or a "
       "team. Nothing was updated."},
      {"sponsor=p1&note=n", 400,
       "The update asks for the values the agent already carries. Nothing was updated."},
      {"sponsor=a1&note=n", 400,
       "The accountable manager a1 is not a registered person in this tenant. An agent must name "
       "a person who answers for it. Nothing was updated."},
      {"display_name=x", 400,
       "Updating an agent requires a note, because the record must say why. Nothing was "
       "updated."},
  };
  for (const Case& c : refusals) {
    // Keeps the long label out of the trace; a shorter body is shown whole.
    SCOPED_TRACE(c.body.substr(0, 40));
    ResponseRecorder w = Post("/api/agents/a1/update", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(Message(w), c.message);
  }
  EXPECT_TRUE(LifecycleRecords().empty());

  // Gives the update something to lose: it writes the whole actor record, and the scopes must go
  // along with it.
  GiveScopes({ScopeOf("crm.read")});
  ResponseRecorder ok =
      Post("/api/agents/a1/update", "display_name=" + k120 + "&sponsor=p2&team_id=t-x&note=n");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // The changes are listed as label, manager, team, whatever was sent, with "none" for a value not
  // set before. The quotes around the label are escaped because they lie inside a JSON string.
  EXPECT_EQ(ok.body(), "{\"actor_id\":\"a1\",\"changes\":[\"display label \\\"none\\\" to \\\"" +
                           k120 +
                           "\\\"\",\"accountable manager p1 to p2\",\"team none to t-x\"],"
                           "\"outcome\":\"updated\"}\n");
  types::ActorRef a1 = *env_.directory.Actor("t1", "a1");
  // The display label is kept in the actor's role field. It is text for display, which is why the
  // operator role words are refused for it.
  EXPECT_EQ(a1.role, k120);
  ASSERT_EQ(a1.managers.size(), 1u);  // the empty list gains one primary person
  EXPECT_EQ(a1.managers[0].actor_id, "p2");
  EXPECT_TRUE(a1.managers[0].primary);
  EXPECT_EQ(HeldScopes().size(), 1u);  // scopes carried across
  // "manager" is not one of the refused role words, so it passes as a label.
  EXPECT_EQ(Post("/api/agents/a1/update", "display_name=manager&note=n").status(), 200);

  // A primary entry is replaced in place; without one the new entry goes first.
  AddPerson(env_.directory, "t1", "p3");
  // The manager list before the update and the ids expected after it, in order. With p2 as the
  // primary entry, [p1, p2] becomes [p1, p3]; with no primary entry, [p1] becomes [p3, p1] and p1
  // stays on the list.
  struct Placement {
    std::string name;
    std::string sponsor;
    std::vector<types::ManagerEntry> list;
    std::vector<std::string> want;
  } placements[] = {
      {"primary replaced in place",
       "p2",
       {{"p1", types::ActorKind::kHuman, types::ManagerRole::kApprover, false},
        {"p2", types::ActorKind::kHuman, types::ManagerRole::kAccountable, true}},
       {"p1", "p3"}},
      {"placed first",
       "p1",
       {{"p1", types::ActorKind::kHuman, types::ManagerRole::kAccountable, false}},
       {"p3", "p1"}},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    types::ActorRef agent = *env_.directory.Actor("t1", "a1");
    // Sponsor and list are set together, so each placement starts from its own state and not from
    // what the last one left.
    agent.sponsor = p.sponsor;
    agent.managers = types::ManagerSet(p.list);
    agent.managers_source = types::ManagerSource::kSet;
    // Written past the console, because an update through it takes a sponsor and not a whole list.
    // The scopes are passed again so that they are kept.
    base::Result<void> up = env_.directory.UpsertActor(agent, HeldScopes());
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    ResponseRecorder w = Post("/api/agents/a1/update", "sponsor=p3&note=n");
    ASSERT_EQ(w.status(), 200) << w.body();
    types::ActorRef got = *env_.directory.Actor("t1", "a1");
    std::vector<std::string> ids;
    for (const types::ManagerEntry& e : got.managers) ids.push_back(e.actor_id);
    // Comparing the ids in order catches an entry put in the wrong place as well as one lost or
    // doubled.
    EXPECT_EQ(ids, p.want);
  }
}

}  // namespace
}  // namespace tevu::console::testing
