// Applying an import plan over a real journal and register file.
#include "internal/identity/apply.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/identity/errors.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;
using testing::T;
using Roles = std::vector<types::Role>;
using Strings = std::vector<std::string>;

// Runs ApplyImport over a real journal store and a register file in a temporary directory, with
// entitlements held in memory. The fixture saves a small register first, then derives a plan from
// it, so an apply has a create, an update and a deactivation to carry out. Tests look for effects
// in four places: the returned outcome, the revocation count, the sealed records and the bytes of
// the register file. Refused applies must leave the file as it was, whatever else has already
// happened. The fixed time below goes through the options' clock into the intent ids and
// updated_at, which makes both predictable.
const base::Time kAt = T("2026-04-01T10:00:00Z");

// An access register in memory: entitlements by actor, each revocable once.
class FakeEntitlements final : public EntitlementRevocation {
 public:
  struct Held {
    std::string actor_id, request_id, capability;
    bool revoked = false;
    std::string by, reason;
  };
  std::vector<Held> held;
  std::string fail_revoke;  // a request id whose revocation fails
  // Goes up for a matching entry even if it was already revoked, so a second revocation of the
  // same id shows up as a count that is too high.
  int revocations = 0;

  base::Result<std::vector<LiveEntitlement>> LiveEntitlements(const base::Context*,
                                                              std::string_view,
                                                              std::string_view actor_id,
                                                              base::Time) override {
    // Keyed by request id, so the answer comes back in id order whatever the order of `held`:
    // req-a precedes req-b although SetUp lists them the other way round. The failed-revocation
    // test relies on req-a being handled before req-b fails.
    std::map<std::string, LiveEntitlement> live;
    for (const Held& h : held) {
      if (h.actor_id == actor_id && !h.revoked) live[h.request_id] = {h.request_id, h.capability};
    }
    std::vector<LiveEntitlement> out;
    for (auto& [id, e] : live) out.push_back(e);
    return out;
  }
  base::Result<void> RevokeEntitlement(const base::Context*, std::string_view,
                                       std::string_view request_id, std::string_view by,
                                       std::string_view reason, base::Time) override {
    // Fails before touching the entry, so the entitlement stays live and a later apply finds it
    // again.
    if (request_id == fail_revoke) return base::text::Errorf("access: store is read-only");
    for (Held& h : held) {
      if (h.request_id == request_id) {
        h.revoked = true;
        h.by = by;
        h.reason = reason;
        ++revocations;
      }
    }
    // An unknown request id is also a success and leaves the count alone.
    return base::Ok();
  }
};

// A journal that refuses records once `allow` of them were written.
class FailingJournal final : public journal::Store {
 public:
  explicit FailingJournal(journal::Store& inner, int allow) : inner_(inner), allow_(allow) {}
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return inner_.Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    // The counter is tested before it drops: with allow = 1 the first record sees 1 and is
    // written, the second sees 0 and fails, and later ones keep failing. Record is the one call
    // that is limited; the others go straight to the inner store.
    if (allow_-- <= 0) return base::text::Errorf("journal: disk full");
    return inner_.Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_.RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_.Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_.Seal(id); }

 private:
  // Held by reference, so the wrapped store must outlive this one. Tests can still read what got
  // through directly from that store.
  journal::Store& inner_;
  int allow_;
};

class ApplyImportTest : public testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    auto mapping = NewRoleMapping({{"ops", {"approver"}}, {"admins", {"admin"}}});
    ASSERT_TRUE(mapping);
    auto reg = NewRegister("tenant-1", mapping->get(), base::SystemClockInstance(),
                           fsutil::RealFileSystem());
    ASSERT_TRUE(reg);
    reg_ = *std::move(reg);
    RegisterActor alice = Person("alice", {"ops"}, Roles{"approver"});
    alice.subject = "alice";
    // Away, successor and manager are absent from alice's row in Plan(), so finding them after an
    // apply shows that an update merges into the existing row instead of replacing it.
    alice.away = true;
    alice.successor = "root";
    alice.reports_to = "root";
    for (const RegisterActor& row :
         {Person("root", {"admins"}, Roles{"admin"}), alice,
          Person("leaver", {"ops"}, Roles{"approver"}), Person("clerk", {"ops"}, Roles{"approver"}),
          Agent("bot", "root")}) {
      ASSERT_TRUE(reg_->Upsert(row)) << row.actor_id;
    }
    path_ = dir_.path() + "/identity.json";
    // Saving ties the register to a file whose contents it knows. An apply holds that file and
    // refuses if it has since changed, so a test that alters it must do so after this point.
    ASSERT_TRUE(reg_->SaveTo(path_));
    // The clerk stays active in the plan, so req-c must survive an apply that withdraws both of
    // the leaver's entitlements.
    ents_.held = {{"leaver", "req-b", "crm.update"},
                  {"leaver", "req-a", "mail.send"},
                  {"clerk", "req-c", "crm.read"}};
  }

  // alice changes e-mail, frank is new, leaver is absent.
  ImportPlan Plan() {
    // root and clerk match their register rows and make up unchanged=2. The agent bot is missing
    // here too, yet it is neither deactivated nor counted: 1 created, 1 updated, 1 deactivated and
    // 2 unchanged account for the five people alone.
    const std::vector<Human> people = {
        {.subject = "root", .groups = {"admins"}, .active = true},
        {.subject = "alice", .email = "alice@x.io", .groups = {"ops"}, .active = true},
        {.subject = "clerk", .groups = {"ops"}, .active = true},
        {.subject = "frank", .groups = {"ops"}, .active = true},
    };
    // Compares against the register as it is at the time of the call, so calling this again after
    // a failed apply plans whatever is still outstanding.
    auto plan = PlanImport(reg_.get(), people, PlanOptions{.source = "people.csv"});
    EXPECT_TRUE(plan) << plan.error().Message();
    return *plan;
  }

  ApplyOptions Options() {
    // The padding is deliberate input: the role lookup and the sealed record use the trimmed
    // "root", while the revocation port receives " root " as given. The first test pins down both.
    return ApplyOptions{.operator_id = " root ",
                        .operator_subject = "root@idp",
                        .correlation_id = "req-9",
                        .bundle_id = "bundle-1",
                        .clock = [] { return kAt; },
                        .entitlements = &ents_};
  }

  std::vector<journal::AuditRecord> Sealed() {
    auto recs = store_->Records("tenant-1", 0);
    EXPECT_TRUE(recs);
    // ASSERT macros need a void function, so a failed read is recorded by EXPECT and an empty list
    // is returned in place of dereferencing the error.
    return recs ? *recs : std::vector<journal::AuditRecord>{};
  }

  // Gives the raw bytes, so a comparison also catches a rewrite that leaves the rows equal but
  // changes the text.
  std::string OnDisk() {
    auto data = base::fs::ReadFile(path_);
    EXPECT_TRUE(data);
    return data ? *data : "";
  }

  std::unique_ptr<Register> reg_;
  std::string path_;
  FakeEntitlements ents_;
};

TEST_F(ApplyImportTest, RevokesThenSealsThenWrites) {
  const ImportPlan plan = Plan();
  // Confirms the plan's shape first, because the three ids and three records expected below follow
  // from these counts.
  ASSERT_EQ(plan.Summary(), "create=1 update=1 deactivate=1 unchanged=2 skipped=0");
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), plan, store_.get(), Options());
  ASSERT_FALSE(out.error) << out.error->Message();
  // The apply time in nanoseconds closes each intent id; for kAt it is 1775037600000000000. With
  // the system clock the ids could not be spelled out.
  const std::string ns = base::text::Sprintf("%d", kAt.UnixNano());
  EXPECT_EQ(out.result.intent_ids, (Strings{"operator/registration-create/frank/" + ns,
                                            "operator/registration-update/alice/" + ns,
                                            "operator/registration-deactivate/leaver/" + ns}));
  EXPECT_EQ(out.result.revoked, (Strings{"req-a", "req-b"}));
  EXPECT_TRUE(out.result.written);
  EXPECT_EQ(out.result.role, types::Role::kAdmin);
  EXPECT_FALSE(out.result.bootstrap);

  for (const auto& h : ents_.held) {
    // An equality, so it checks both directions: the leaver's entries are revoked and the clerk's
    // is not.
    EXPECT_EQ(h.revoked, h.actor_id == "leaver") << h.request_id;
    if (h.revoked) {
      EXPECT_EQ(h.by, " root ");
      EXPECT_EQ(h.reason, "import: leaver deactivated by the directory import");
    }
  }

  const std::vector<journal::AuditRecord> recs = Sealed();
  // Must be an ASSERT, since the lines below index three records.
  ASSERT_EQ(recs.size(), 3u);
  const std::string head =
      "role=admin; subject=root@idp; actor=root; correlation=req-9; "
      "operation=identity/registration; ";
  EXPECT_EQ(recs[0].decision.reason,
            head +
                "verb=create; target=frank; outcome=permitted; note=create actor frank "
                "roles=approver groups=ops");
  EXPECT_EQ(recs[1].decision.reason,
            head +
                "verb=update; target=alice; outcome=permitted; note=update actor alice: email "
                "\"\" -> \"alice@x.io\"");
  // The note can list the withdrawn ids because revocation has finished by the time this record is
  // sealed.
  EXPECT_EQ(recs[2].decision.reason,
            head +
                "verb=deactivate; target=leaver; outcome=permitted; note=deactivate actor "
                "leaver (absent from the directory snapshot); revoked 2 live "
                "entitlement(s): req-a,req-b");

  // The file holds the new rows; the updated person kept away, successor and
  // manager, and the agent is untouched.
  auto loaded = LoadRegister(path_, base::SystemClockInstance(), fsutil::RealFileSystem());
  // Reads the file into a fresh register, so the checks below concern what was written, not what
  // reg_ holds in memory.
  ASSERT_TRUE(loaded) << loaded.error().Message();
  RegisterActor alice = *(*loaded)->Actor("alice");
  EXPECT_EQ(alice.email, "alice@x.io");
  EXPECT_TRUE(alice.away);
  EXPECT_EQ(alice.successor, "root");
  EXPECT_EQ(alice.reports_to, "root");
  EXPECT_EQ(alice.source, "people.csv");
  EXPECT_EQ(alice.updated_at, kAt);
  EXPECT_FALSE((*loaded)->Actor("leaver")->active);
  EXPECT_TRUE((*loaded)->Actor("frank")->active);
  EXPECT_EQ((*loaded)->Actor("bot"), reg_->Actor("bot"));
  // An unchanged person keeps the old source; alice, who was updated, takes the plan's
  // "people.csv".
  EXPECT_EQ((*loaded)->Actor("clerk")->source, "manual");
}

TEST_F(ApplyImportTest, DryRunChecksAndChangesNothing) {
  const std::string before = OnDisk();
  ApplyOptions opts = Options();
  opts.dry_run = true;
  opts.bundle_id = "";
  // Neither a journal nor a bundle id is supplied. A real apply refuses without them, but a dry
  // run seals nothing and passes.
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), Plan(), nullptr, opts);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.result.role, types::Role::kAdmin);
  EXPECT_TRUE(out.result.intent_ids.empty());
  EXPECT_FALSE(out.result.written);
  EXPECT_EQ(ents_.revocations, 0);
  EXPECT_TRUE(Sealed().empty());
  EXPECT_EQ(OnDisk(), before);

  // dry_run is still set, so this shows that the operator's role is judged in a dry run as well:
  // the clerk is an approver, not an admin, and is refused.
  opts.operator_id = "clerk";
  out = ApplyImport(nullptr, reg_.get(), Plan(), nullptr, opts);
  ASSERT_TRUE(out.error);
  EXPECT_NE(base::As<types::RoleRefusalError>(*out.error), nullptr);
}

TEST_F(ApplyImportTest, RefusalsBeforeAnythingHappens) {
  ImportPlan other = Plan();
  other.tenant_id = "t1";
  struct Case {
    std::string name;
    ImportPlan plan;
    ApplyOptions opts;
    bool journal;
    std::string want;
  };
  // Starts from fresh options for each case, so one case's change cannot leak into another and
  // cause its refusal. The single-space values used below show that blank text counts as missing.
  auto with = [&](auto change) {
    ApplyOptions o = Options();
    change(o);
    return o;
  };
  const Case cases[] = {
      {"tenant", other, Options(), true,
       "identity: invalid: plan is for tenant \"t1\", register is tenant \"tenant-1\""},
      {"operator", Plan(), with([](ApplyOptions& o) { o.operator_id = " "; }), true,
       "identity: invalid: an import must name the operator applying it"},
      {"correlation", Plan(), with([](ApplyOptions& o) {
         o.correlation_id = " ";
         // Unlike the bundle id, the correlation id is demanded even when nothing will be written.
         o.dry_run = true;
       }),
       true, "identity: invalid: an import must carry a correlation id"},
      {"bundle", Plan(), with([](ApplyOptions& o) { o.bundle_id = " "; }), true,
       "identity: invalid: an import must name the policy bundle its records are sealed under"},
      {"journal", Plan(), Options(), false,
       "identity: not configured: an import cannot be written without a journal to record it"},
      {"port", Plan(), with([](ApplyOptions& o) { o.entitlements = nullptr; }), true,
       "identity: not configured: the import deactivates \"leaver\" and no entitlement "
       "revocation is wired; a person whose authority cannot be withdrawn is not marked gone"},
  };
  const std::string before = OnDisk();
  // The cases share one register and file, so a refusal that left something behind would disturb
  // the next case or the comparison after the loop. The port case matters most here: its plan also
  // creates frank and updates alice, and neither may be sealed before the missing port is noticed.
  for (const Case& c : cases) {
    ApplyOutcome out =
        ApplyImport(nullptr, reg_.get(), c.plan, c.journal ? store_.get() : nullptr, c.opts);
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->Message(), c.want) << c.name;
    EXPECT_TRUE(out.result.intent_ids.empty()) << c.name;
    EXPECT_FALSE(out.result.written) << c.name;
  }
  EXPECT_EQ(ents_.revocations, 0);
  EXPECT_TRUE(Sealed().empty());
  EXPECT_EQ(OnDisk(), before);
  auto none = ApplyImport(nullptr, nullptr, Plan(), store_.get(), Options());
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(base::Is(*none.error, ErrNotConfigured()));

  // Without deactivations no port is needed.
  ImportPlan keep = Plan();
  // With this list empty the leaver simply stays active, while frank's creation and alice's update
  // go through. This apply really writes the file, so it has to come after the comparison with
  // `before`.
  keep.deactivated.clear();
  ApplyOptions no_port = Options();
  no_port.entitlements = nullptr;
  EXPECT_FALSE(ApplyImport(nullptr, reg_.get(), keep, store_.get(), no_port).error);
}

TEST_F(ApplyImportTest, FailedRevocationSealsNothingAndARetryRevokesOnlyWhatIsLeft) {
  ents_.fail_revoke = "req-b";
  const std::string before = OnDisk();
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), Plan(), store_.get(), Options());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(),
            "identity: the import deactivating \"leaver\" was refused because the entitlement "
            "req-b (crm.update) could not be revoked, so the person stays active: access: store "
            "is read-only");
  EXPECT_EQ(ents_.revocations, 1);  // req-a stays revoked
  // req-a has been withdrawn, but the result does not list it, because the leaver's revocations
  // did not complete.
  EXPECT_TRUE(out.result.revoked.empty());
  EXPECT_TRUE(Sealed().empty());
  EXPECT_EQ(OnDisk(), before);
  EXPECT_TRUE(reg_->Actor("leaver")->active);

  ents_.fail_revoke.clear();
  // The leaver is still active in the register, so the new plan deactivates that person again and
  // the apply picks up what is left.
  out = ApplyImport(nullptr, reg_.get(), Plan(), store_.get(), Options());
  ASSERT_FALSE(out.error) << out.error->Message();
  // One from the first apply and one from this one; revoking req-a again would have made it three.
  EXPECT_EQ(ents_.revocations, 2);
  EXPECT_EQ(out.result.revoked, Strings{"req-b"});
}

TEST_F(ApplyImportTest, FailedSealKeepsEarlierRecordsAndLeavesTheRegister) {
  const std::string before = OnDisk();
  // Lets frank's creation be sealed and fails on alice's update, the second change in order.
  FailingJournal journal(*store_, 1);
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), Plan(), &journal, Options());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Message().starts_with(
      "identity: the import was refused because its evidence could not be sealed: identity: seal "
      "the operator action for"))
      << out.error->Message();
  ASSERT_EQ(out.result.intent_ids.size(), 1u);
  EXPECT_EQ(Sealed().size(), 1u);
  // Both are gone although the leaver's own record was never reached: revocation for the whole
  // plan precedes the first seal.
  EXPECT_EQ(out.result.revoked, (Strings{"req-a", "req-b"}));
  EXPECT_FALSE(out.result.written);
  EXPECT_EQ(OnDisk(), before);
  EXPECT_TRUE(reg_->Actor("leaver")->active);
  // frank has a sealed record but no row, since staged rows are installed only after the last
  // record is sealed.
  EXPECT_FALSE(reg_->Actor("frank"));
}

// A file somebody else changed since the register was read is refused
// before anything is revoked or sealed: the apply would otherwise judge the
// journal against rows that are no longer the file's, and seal changes whose
// write is then refused.
TEST_F(ApplyImportTest, RegisterChangedSinceItWasReadIsRefusedBeforeAnythingHappens) {
  // One extra newline leaves the rows as they were, yet it is enough for a conflict: the file's
  // content is compared, not its meaning.
  ASSERT_TRUE(base::fs::WriteFile(path_, OnDisk() + "\n", 0600));
  // Taken after the outside edit, so the last comparison shows that the refused apply did not
  // overwrite it.
  const std::string before = OnDisk();
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), Plan(), store_.get(), Options());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::Is(*out.error, ErrRoleRevision()));
  EXPECT_EQ(out.error->Message(),
            "identity: role revision conflict: identity register changed on disk; reload before "
            "writing");
  EXPECT_TRUE(out.result.intent_ids.empty());
  EXPECT_TRUE(Sealed().empty());
  EXPECT_EQ(ents_.revocations, 0);
  EXPECT_EQ(OnDisk(), before);
  EXPECT_TRUE(reg_->Actor("leaver")->active);
  EXPECT_FALSE(reg_->Actor("frank"));
}

TEST_F(ApplyImportTest, BootstrapMarksEveryReason) {
  auto mapping = NewRoleMapping({{"admins", {"admin"}}});
  ASSERT_TRUE(mapping);
  auto empty = NewRegister("tenant-1", mapping->get(), base::SystemClockInstance(),
                           fsutil::RealFileSystem());
  ASSERT_TRUE(empty);
  // The fixture's register already has people, so an empty one with its own file is needed. It
  // keeps the same tenant, which lets Sealed() find its records.
  ASSERT_TRUE((*empty)->SaveTo(dir_.path() + "/boot.json"));
  const std::vector<Human> people = {{.subject = "first", .groups = {"admins"}, .active = true},
                                     {.subject = "second", .active = true}};
  auto plan = PlanImport(empty->get(), people, PlanOptions{});
  ASSERT_TRUE(plan);
  ApplyOptions opts = Options();
  // This id is in neither the register nor the plan; it is accepted because an empty register has
  // nobody who could hold the admin role.
  opts.operator_id = "whoever";
  ApplyOutcome out = ApplyImport(nullptr, empty->get(), *plan, store_.get(), opts);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_TRUE(out.result.bootstrap);
  const std::vector<journal::AuditRecord> recs = Sealed();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_TRUE(r.decision.reason.ends_with("; bootstrap import into an empty register"))
        << r.decision.reason;
  }
  // A person without groups is still created, and the note says roles=none with an empty group
  // list.
  EXPECT_TRUE(recs[1].decision.reason.find("create actor second roles=none groups=; bootstrap") !=
              std::string::npos)
      << recs[1].decision.reason;
  // The plan was made without a source, and the row falls back to "import".
  EXPECT_EQ((*empty)->Actor("second")->source, "import");
}

// The plan still lists unchanged people but holds no change, so there is no evidence to seal; the
// file write happens regardless and `written` is true.
TEST_F(ApplyImportTest, OnlyUnchangedPeopleSealNothingAndStillWrite) {
  ImportPlan plan = Plan();
  plan.created.clear();
  plan.updated.clear();
  plan.deactivated.clear();
  ApplyOutcome out = ApplyImport(nullptr, reg_.get(), plan, store_.get(), Options());
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_TRUE(out.result.written);
  EXPECT_TRUE(Sealed().empty());
}

}  // namespace
}  // namespace tevu::identity
