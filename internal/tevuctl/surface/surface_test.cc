/*
 * Checks the surface commands at two levels. The fixtures based on SurfaceCommandTest run whole
 * command lines and compare exit code, standard output and standard error, while the other tests
 * call the flag types, credential source, guards, printers and adapter choice directly. Commands
 * run within one test share a register file in the fixture's temporary directory, so a list, show
 * or budget check sees what an earlier add wrote. Table-driven tests trace the case at hand, so a
 * failure names its row. Exit code 2 stands for a command line refused during parsing or dispatch,
 * and 1 for an action that failed or a spend that was refused.
 */
#include "internal/tevuctl/surface/surface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/surface/fake.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::surface {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunArgs;

// The text must be a valid RFC3339 instant, because the parse result is dereferenced without a
// check.
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// Every test runs on a fixed clock.
class SurfaceCommandTest : public ::testing::Test {
 protected:
  // Expected output depends on this instant: show prints it as the created and updated times, and
  // budget grants are issued at it. Changing it means changing those strings and the earlier --now
  // in the budget tests.
  SurfaceCommandTest() : clock_(At("2025-03-01T09:30:00Z")) {}

  // The reg directory is not made by the fixture, so the first successful add also shows that a
  // writing command creates the register's directory.
  std::string Store() const { return dir_.Join("reg/surfaces.jsonl"); }

  // Takes the arguments by value because it puts the family word in front of them; a caller's
  // vector, such as one used for two runs, stays as it was. Each call is a separate command that
  // must reopen the register from disk.
  testing::Ran Surface(std::vector<std::string> args) {
    args.insert(args.begin(), "surface");
    return RunArgs(args, "", fsutil::RealFileSystem(), clock_);
  }

  // GoogleTest builds a new fixture object for each test, so a register written in one test is not
  // seen by the next.
  base::testing::TempDir dir_;
  base::FakeClock clock_;
};

TEST(SpecFlagTest, EntriesAreTrimmedAndTheLastOneWins) {
  struct Case {
    std::string arg, key, value;
  };
  // The split is at the first "=", so "a==b" gives key "a" and value "=b". A missing value is
  // accepted, unlike a missing key.
  const Case cases[] = {
      {" a = b ", "a", "b"},
      {"a==b", "a", "=b"},
      {"a=", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    SpecFlag f;
    ASSERT_TRUE(f.Set(c.arg));
    EXPECT_EQ(f.entries().at(c.key), c.value);
  }
  // The second "b" replaces the first instead of adding an entry, and String lists keys in byte
  // order, not in the order given: b=2, a=1, b=3 prints as "a=1,b=3".
  SpecFlag f;
  ASSERT_TRUE(f.Set("b=2"));
  ASSERT_TRUE(f.Set("a=1"));
  ASSERT_TRUE(f.Set("b=3"));
  EXPECT_EQ(f.String(), "a=1,b=3");
  // Two ways to fail: "ab" has no "=", while "=b" and " =x" have one but leave a blank key. The
  // last shows that the key is trimmed before it is judged.
  for (std::string_view bad : {"=b", "ab", " =x"}) {
    SCOPED_TRACE(bad);
    base::Result<void> r = SpecFlag().Set(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("a spec entry is key=value, got"));
  }
}

// " e3 " is trimmed to "e3" and so equals the third value, yet both stay. A list flag never merges
// values the way SpecFlag merges keys.
TEST(StringListFlagTest, KeepsEmptyItemsAndDuplicates) {
  StringListFlag f;
  ASSERT_TRUE(f.Set(" e3 "));
  ASSERT_TRUE(f.Set(""));
  ASSERT_TRUE(f.Set("e3"));
  EXPECT_EQ(f.items(), (std::vector<std::string>{"e3", "", "e3"}));
}

// The refusal comes from SpecFlag::Set while flags are parsed, hence 2. An error found later, when
// the action runs, would exit with 1.
TEST_F(SurfaceCommandTest, SpecFlagRefusalExitsTwo) {
  testing::Ran r = Surface({"add", "--store", Store(), "--tenant", "t1", "--spec", "ab"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("a spec entry is key=value, got \"ab\""));
}

// The secret id is the same for every tenant, so in the tests that resolve a reference the tenant
// alone decides the outcome.
types::SecretRef SecretRefFor(std::string_view tenant) {
  types::SecretRef ref;
  ref.tenant_id = std::string(tenant);
  ref.secret_ref_id = "any";
  return ref;
}

// Calls SurfaceFlags::Credentials without a command around it, so messages can be compared without
// the "tevuctl surface: " prefix. The system clock is enough because none of these tests checks a
// time.
class CredentialTest : public ::testing::Test {
 protected:
  // The mode is set in a second step because the umask can strip bits such as 0020 or 0004 from a
  // creation mode, and the refusal cases need exactly those bits. EXPECT is used since the ASSERT
  // macros return without a value and cannot stand in a function that returns a string.
  std::string WriteCredential(std::string_view bytes, uint32_t mode) {
    std::string path = dir_.Join("cred");
    EXPECT_TRUE(base::fs::WriteFile(path, bytes, 0600));
    EXPECT_TRUE(base::fs::Chmod(path, mode));
    return path;
  }
  base::testing::TempDir dir_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  // Must stay declared after the streams: members are initialized in declaration order, and a
  // stream cannot be copied, so the Io can only refer to these three.
  Io io_{in_, out_, err_, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
};

TEST_F(CredentialTest, FileOpenToGroupOrOtherIsRefused) {
  struct Case {
    uint32_t mode;
    std::string shown;  // "" when accepted
  };
  // What counts is whether group or other has a permission bit, not whether the owner can write:
  // 0400 passes like 0600. Mode 0620 gives the group write access without read access and gets the
  // same refusal. The message shows the mode as four octal digits.
  const Case cases[] = {{0600, ""},     {0400, ""},     {0640, "0640"},
                        {0604, "0604"}, {0660, "0660"}, {0620, "0620"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The tenant is left unset, so the accepted modes also show that Credentials does not itself
    // ask for one; requiring --tenant is the work of ParseSurfaceFlags.
    SurfaceFlags f;
    f.cred_file = WriteCredential("tok", c.mode);
    base::Result<CommandCredentials> got = f.Credentials(io_);
    if (c.shown.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the credential file " + f.cred_file +
                                         " is readable by group or other (" + c.shown +
                                         "); a credential file is 0600");
  }
}

TEST_F(CredentialTest, FileBytesAreTheCredentialForItsTenantOnly) {
  SurfaceFlags f;
  f.tenant = "t1";
  // The trailing newline is part of the credential. Trimming the file's content would change the
  // bytes sent to a provider, so the resolved value is compared with the newline still in place.
  f.cred_file = WriteCredential("secret-bytes\n", 0600);
  base::Result<CommandCredentials> got = f.Credentials(io_);
  ASSERT_TRUE(got);
  for (std::string_view tenant : {"t1", ""}) {
    SCOPED_TRACE(tenant);
    base::Result<std::string> v = got->source->Resolve(nullptr, SecretRefFor(tenant));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "secret-bytes\n");
  }
  // A credential loaded under tenant t1 must not be handed out for a reference that belongs to
  // another tenant.
  EXPECT_FALSE(got->source->Resolve(nullptr, SecretRefFor("t2")));
}

// The master key and the custody store are read through the command's file
// system, as the credential file is.
TEST(CommandCredentialTest, TheCustodyStoreIsOpenedOnTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/mem-custody", 0700));
  // The key file holds 32 raw bytes, with no encoding and no newline. Credentials needs it to be
  // there already, while the store directory beside it does not exist yet.
  ASSERT_TRUE(fsutil::WriteFile("/mem-custody/master.key", std::string(32, 'k'), 0600, mem));
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err, Env(), mem, base::SystemClockInstance()};
  SurfaceFlags f;
  f.tenant = "t1";
  f.secret_dir = "/mem-custody/store";
  f.master_key = "/mem-custody/master.key";
  base::Result<CommandCredentials> got = f.Credentials(io);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->source, nullptr);
  // The store directory was not made by the test, so finding it here shows that Credentials
  // created it through the Io's file system.
  EXPECT_TRUE(mem.Stat("/mem-custody/store")->is_dir);
  // Looks at the real disk. If some step bypassed the Io and used the platform's file system, the
  // directory could turn up here.
  EXPECT_FALSE(base::fs::Lstat("/mem-custody"));
}

TEST_F(CredentialTest, PathChoiceRefusals) {
  struct Case {
    std::string name, cred_file, secret_dir, master_key, want;
  };
  // The "both" row names relative paths that the test never creates, yet gets the refusal about
  // the choice, so that choice is judged before a file is read. A master key alone does not count
  // as a source and is answered like no flags at all. The last two rows match only the prefix,
  // because what follows it is the underlying error.
  const Case cases[] = {
      {"both", "c", "d", "", "give --credential-file or the custody store, not both"},
      {"none", "", "", "", "no credential was supplied: pass --credential-file"},
      {"master key alone", "", "", "k", "no credential was supplied"},
      {"store without key", "", dir_.Join("custody"), "", "loading the master key: "},
      {"missing file", dir_.Join("absent"), "", "", "reading the credential file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceFlags f;
    f.cred_file = c.cred_file;
    f.secret_dir = c.secret_dir;
    f.master_key = c.master_key;
    base::Result<CommandCredentials> got = f.Credentials(io_);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

TEST(SurfaceGuardTest, FakeAdapterOnlyForFakeOrBlankProviders) {
  // The provider is trimmed before the comparison, so " fake " counts as the fake provider.
  for (std::string_view p : {"fake", " fake ", ""}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(RejectFakeForRealProvider("fake", p));
  }
  base::Result<void> r = RejectFakeForRealProvider("fake", "microsoft_365");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "adapter fake cannot operate a microsoft_365 registration; a fake confirmation is not "
            "evidence the client's provider created or removed anything");
  // The guard looks only for the fake adapter. Whether a live adapter suits the provider is
  // decided elsewhere, in ResolveAdapterName.
  EXPECT_TRUE(RejectFakeForRealProvider("mailbox", "microsoft_365"));
}

// The message is built from the provider and the verb, so both are passed through. With live set
// to true the same providers pass, which shows that liveness decides and not the provider's name.
TEST(SurfaceGuardTest, NonLiveAdapterCannotRevokeOrInspectAnyProvider) {
  for (std::string_view p : {"microsoft_365", "google_workspace", "saas_share"}) {
    SCOPED_TRACE(p);
    base::Result<void> r = LiveAdapterRequired(false, p, "revoke");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "adapter fake cannot revoke a " + std::string(p) +
                  " registration; a fake confirmation is not evidence the client's provider "
                  "holds or removed the access");
    EXPECT_TRUE(LiveAdapterRequired(true, p, "inspect"));
  }
}

TEST(SurfaceGuardTest, RegisteredSurfaceMatchesOnIdentityOnly) {
  surface::Surface reg{.surface_id = "s1",
                       .kind = surface::kKindMailbox,
                       .provider = "fake",
                       .provider_ref = "h1",
                       .locator = "a",
                       .owner = "ops"};
  // Locator, residency and data class may differ between a registration and a candidate for the
  // same surface, so changing all three must still match.
  surface::Surface same = reg;
  same.locator = "b";
  same.residency = "eu";
  same.data_class = types::DataClassification::kPII;
  EXPECT_TRUE(SurfaceMatchesRegistered(reg, same));
  surface::Surface other = reg;
  // One differing identity field is enough to refuse. The message quotes the registered surface's
  // id and provider even when, as here, it is the owner that differs.
  other.owner = "someone";
  base::Result<void> r = SurfaceMatchesRegistered(reg, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "surface \"s1\" is already registered as provider fake; refusing to treat a "
            "different identity as the same surface");
}

TEST(SurfacePrintTest, ReportedResultAndSpecLines) {
  std::ostringstream out;
  auto w = SurfaceTable(out);
  // The performed flag chooses the words at the end of a step line: true prints "(performed)" and
  // false "(already satisfied)", so a step that needed no work is still reported.
  const ReportedStep steps[] = {{"s1", "create", true}, {"s2", "assign", false}};
  surface::Spec spec{{"zone", "eu"}, {"budget_cap_usd", "5"}, {"alias", "a"}};
  // PrintSpec does not flush, so its rows and those of PrintReportedResult form one table. The
  // widest label, "spec alias" with 10 characters, plus two spaces puts all values at column 12,
  // the outcome rows included. Reading the stream before the second call would miss the pending
  // rows. The budget entry is left out and the other keys come in byte order.
  PrintSpec(*w, spec);
  PrintReportedResult(*w, "created", true, "", "done", steps);
  EXPECT_EQ(out.str(),
            "spec alias  a\n"
            "spec zone   eu\n"
            "outcome     created\n"
            "confirmed   true\n"
            "detail      done\n"
            "step        s1 create (performed)\n"
            "step        s2 assign (already satisfied)\n");
}

TEST(SurfaceAdapterTest, ChoosesOnlyTheNamedVendorsAdapters) {
  struct Case {
    std::string provider;
    types::ResourceKind kind;
    std::string adapter_flag;
    std::string want;  // the adapter name, or a refusal's fragment after "!"
  };
  // With no --adapter, a known vendor is looked at before the kind: browserbase gives "browser"
  // even for a mailbox. An unknown provider such as contoso falls back to the kind's adapter. The
  // provider is matched exactly, so " fake" with a leading space is not the fake and gets
  // "mailbox". The flag is trimmed but case-sensitive: " gmail " works and "GMAIL" does not. A
  // named adapter must belong to the provider's vendor but may differ from the kind's default, as
  // gmail for a desktop does.
  const Case cases[] = {
      {"fake", surface::kKindMailbox, "", "fake"},
      {"browserbase", surface::kKindMailbox, "", "browser"},
      {"google_cloud", surface::kKindNumber, "", "cloud"},
      {"google_workspace", surface::kKindMailbox, "", "gmail"},
      {"google_workspace", surface::kKindBrowserProfile, "", "chrome_policy"},
      {"google_workspace", surface::kKindDesktop, "", "workspace"},
      {"google_workspace", surface::kKindNumber, "",
       "!google_workspace has no number adapter in this build"},
      {"microsoft_365", surface::kKindChatHandle, "", "teams"},
      {"microsoft_365", surface::kKindBrowserProfile, "",
       "!browser providers are browserbase, steel, browserless"},
      {"steel", surface::kKindBrowserProfile, "", "steel"},
      {"browserless", surface::kKindBrowserProfile, "", "browserless"},
      {"contoso", surface::kKindNumber, "", "telephony"},
      {" fake", surface::kKindMailbox, "", "mailbox"},
      {"google_workspace", surface::kKindDesktop, " gmail ", "gmail"},
      {"google_workspace", surface::kKindDesktop, "GMAIL", "!adapter \"GMAIL\" is not one"},
      {"microsoft_365", surface::kKindMailbox, "identity", "identity"},
      // A provider named for one vendor never gets another vendor's adapter.
      {"steel", surface::kKindMailbox, "", "!provider \"steel\" takes only its own adapters"},
      {"fake", surface::kKindMailbox, "identity", "!provider \"fake\" takes only"},
      {"google_workspace", surface::kKindMailbox, "mailbox", "!takes only its own adapters"},
      {"microsoft_365", surface::kKindMailbox, "fake", "!adapter fake cannot operate"},
      {"browserbase", surface::kKindBrowserProfile, "steel", "!takes only its own adapters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + "/" + surface::KindString(c.kind) + "/" + c.adapter_flag);
    SurfaceFlags f;
    f.adapter = c.adapter_flag;
    base::Result<std::string> got = ResolveAdapterName(f, c.kind, c.provider);
    // The marker is cut off before matching, so "!takes only its own adapters" looks for the text
    // after the exclamation mark anywhere in the error.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want.substr(1)));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // AdapterNameFor reports a missing adapter as a blank name, not as an error. ResolveAdapterName
  // turns the same two combinations into the refusals listed in the table above, so callers should
  // go through it.
  EXPECT_EQ(AdapterNameFor(surface::kKindNumber, "google_workspace"), "");
  EXPECT_EQ(AdapterNameFor(surface::kKindBrowserProfile, "microsoft_365"), "");
}

TEST(SurfaceAdapterTest, BuildsEveryLiveAdapterAndTheFake) {
  surface::StaticCredentials creds("tok", "t1");
  struct Case {
    std::string adapter, provider;
  };
  // Each row pairs an adapter with a provider of its own vendor, since any other pairing is
  // refused before anything is built. The kind stays mailbox throughout, because a named adapter
  // is not held to the kind's default.
  const Case cases[] = {
      {"mailbox", "microsoft_365"},
      {"teams", "microsoft_365"},
      {"telephony", "microsoft_365"},
      {"desktop", "microsoft_365"},
      {"identity", "microsoft_365"},
      {"browser", "browserbase"},
      {"steel", "steel"},
      {"browserless", "browserless"},
      {"gmail", "google_workspace"},
      {"workspace", "google_workspace"},
      {"chat", "google_workspace"},
      {"meet", "google_workspace"},
      {"chrome_policy", "google_workspace"},
      {"cloudidentity", "google_workspace"},
      {"cloud", "google_cloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapter);
    SurfaceFlags f;
    f.adapter = c.adapter;
    // Only the returned record is inspected; no plan, apply or inspect is run, so the test needs
    // no registry and no provider to answer.
    base::Result<BuiltAdapter> a =
        AdapterFor(f, &creds, surface::kKindMailbox, c.provider, nullptr, Outside{});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->name, c.adapter);
    EXPECT_TRUE(a->live);
    EXPECT_NE(a->provider, nullptr);
    EXPECT_NE(a->reporter, nullptr);
  }
  // With --adapter unset the provider picks the adapter, so this covers building from a default
  // name as well as from a given one.
  SurfaceFlags f;
  base::Result<BuiltAdapter> cloud =
      AdapterFor(f, &creds, surface::kKindMailbox, "google_cloud", nullptr, Outside{});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  EXPECT_EQ(cloud->name, "cloud");
  base::Result<BuiltAdapter> fake =
      AdapterFor(f, &creds, surface::kKindMailbox, "fake", nullptr, Outside{});
  ASSERT_TRUE(fake);
  // The fake must report itself as not live, since LiveAdapterRequired relies on that flag to keep
  // it from confirming a revocation.
  EXPECT_FALSE(fake->live);
}

TEST_F(SurfaceCommandTest, DispatchAndRequiredFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Usage goes to standard output with 0 when asked for, and to standard error with 2 when no
  // action is given. Action words are case-sensitive, so "Add" is unknown. A blank --tenant is
  // caught by flag parsing and exits 2, whereas a missing --store is found when the register is
  // opened and exits 1.
  const Case cases[] = {
      {{}, 2, "", "tevuctl surface - give an agent its own surfaces and budget"},
      {{"help"}, 0, "tevuctl surface - give an agent", ""},
      {{"--help"}, 0, "usage:", ""},
      {{"Add"}, 2, "", "tevuctl surface: unknown subcommand \"Add\"\n\ntevuctl surface -"},
      {{"list", "--store", "r.jsonl"}, 2, "", "--tenant is required; every surface is tenant"},
      {{"list", "--store", "r.jsonl", "--tenant", " "}, 2, "", "--tenant is required"},
      {{"list", "--tenant", "t1"}, 1, "", "tevuctl surface: --store is required: the register"},
      {{"add", "-h"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Ran r = Surface(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST_F(SurfaceCommandTest, AddListShowText) {
  // Add normalizes its input: the padded tenant is found later as "t1", "MAILBOX" is stored as
  // mailbox and "Month" as month. The budget appears as its own row and not among the spec rows,
  // although it is stored as spec entries.
  testing::Ran a = Surface({"add",
                            "--store",
                            Store(),
                            "--tenant",
                            " t1 ",
                            "--surface-id",
                            "mbx-1",
                            "--kind",
                            "MAILBOX",
                            "--provider",
                            "microsoft_365",
                            "--provider-ref",
                            "u-1",
                            "--owner",
                            "ops@acme.example",
                            "--principal",
                            "agent-1",
                            "--spec",
                            "zone=eu",
                            "--budget-usd",
                            "25",
                            "--budget-period",
                            "Month"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out,
            "registered       mbx-1\n"
            "kind             mailbox\n"
            "provider         microsoft_365\n"
            "provider handle  u-1\n"
            "state            active\n"
            "enforcement      enforced\n"
            "spec zone        eu\n"
            "budget           $25.00 per month, at cap: refuse\n");
  // This surface is given no provider handle, principal or budget. The list below shows it as
  // provisioning with enforcement "inventory", beside the active and enforced mailbox, and with
  // "-" in the budget column.
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "num-1", "--kind",
                     "number", "--provider", "fake", "--owner", "ops"})
                .code,
            0);
  testing::Ran l = Surface({"list", "--store", Store(), "--tenant", "t1"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out,
            "SURFACE  KIND     PROVIDER       HANDLE  STATE         ENFORCEMENT  OWNER             "
            "BUDGET\n"
            "mbx-1    mailbox  microsoft_365  u-1     active        enforced     ops@acme.example  "
            "$25.00/month refuse\n"
            "num-1    number   fake                   provisioning  inventory    ops               "
            "-\n"
            "2 surface(s) in tenant t1\n");
  // The tenant is matched as typed by list.
  EXPECT_THAT(Surface({"list", "--store", Store(), "--tenant", " t1"}).out,
              HasSubstr("0 surface(s) in tenant  t1"));
  // No spec or budget rows follow for a surface that has neither. Created and updated are equal
  // because the fixed clock does not move between the commands.
  testing::Ran s = Surface({"show", "--store", Store(), "--tenant", "t1", "--surface-id", "num-1"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out,
            "surface          num-1\n"
            "tenant           t1\n"
            "kind             number\n"
            "provider         fake\n"
            "provider handle  \n"
            "locator          \n"
            "data class       public\n"
            "owner            ops\n"
            "residency        \n"
            "state            provisioning\n"
            "custody          inline\n"
            "enforcement      inventory\n"
            "created          2025-03-01T09:30:00Z\n"
            "updated          2025-03-01T09:30:00Z\n");
}

TEST_F(SurfaceCommandTest, AddAndListJSON) {
  testing::Ran a = Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s<1>",
                            "--kind", "desktop", "--provider", "fake", "--owner", "ops", "--json"});
  ASSERT_EQ(a.code, 0) << a.err;
  // Compared byte for byte, final newline included. The id "s<1>" shows that angle brackets are
  // escaped in strings. Kind, data class, state and custody are written as numbers here, though
  // the text output names them; desktop is 12. A surface with no spec gives null.
  EXPECT_EQ(a.out, R"({
  "budget": null,
  "surface": {
    "SurfaceID": "s\u003c1\u003e",
    "TenantID": "t1",
    "Kind": 12,
    "Provider": "fake",
    "ProviderRef": "",
    "Locator": "",
    "DataClass": 0,
    "Owner": "ops",
    "Residency": "",
    "State": 0,
    "Custody": 0,
    "CreatedAt": "2025-03-01T09:30:00Z",
    "UpdatedAt": "2025-03-01T09:30:00Z",
    "Spec": null,
    "ProvisionedBy": "",
    "EntitlementRef": "",
    "Revision": 1
  }
}
)");
  // The register holds a surface of t1, so the zero count shows that list filters by tenant. An
  // empty result is written as [] and not null, so a reader can iterate over it without a special
  // case.
  testing::Ran l = Surface({"list", "--store", Store(), "--tenant", "t2", "--json"});
  ASSERT_EQ(l.code, 0);
  EXPECT_EQ(l.out, "{\n  \"count\": 0,\n  \"surfaces\": [],\n  \"tenant\": \"t2\"\n}\n");
}

TEST_F(SurfaceCommandTest, AddRefusalsRegisterNothing) {
  // Leaves out --kind on purpose, so that each case supplies its own, including the one that gives
  // a bad kind.
  const std::vector<std::string> base_args = {"add", "--store",      Store(), "--tenant",
                                              "t1",  "--surface-id", "s1",    "--owner",
                                              "ops", "--provider",   "fake"};
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  // Flag errors name the flag and quote the value as typed. The last two rows pass the flag checks
  // and fail when the grant is read back from the spec entries, which also catches a budget key
  // set by hand through --spec.
  const Case cases[] = {
      {{"--kind", "channel"},
       "--kind \"channel\" is not a work surface; the kinds are mailbox, "
       "number, chat_handle, browser_profile, desktop"},
      {{"--kind", "mailbox", "--data-class", "secret"}, "data class \"secret\" is not public"},
      {{"--kind", "mailbox", "--budget-period", "month"},
       "--budget-period, --budget-at-cap and --budget-approval-policy require --budget-usd"},
      {{"--kind", "mailbox", "--budget-usd", "0"}, "--budget-usd \"0\" is not a finite positive"},
      {{"--kind", "mailbox", "--budget-usd", "abc"}, "--budget-usd \"abc\" is not a finite"},
      {{"--kind", "mailbox", "--budget-usd", "5", "--budget-at-cap", "stop"},
       "--budget-at-cap \"stop\" is not refuse or require_approval"},
      // A budget that cannot be read back is refused before it is registered.
      {{"--kind", "mailbox", "--spec", "budget_cap_usd=abc"}, "surface: the budget grant is not"},
      {{"--kind", "mailbox", "--budget-usd", "5", "--budget-at-cap", "require_approval"},
       "surface: the budget grant is not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = base_args;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testing::Ran r = Surface(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("tevuctl surface: " + c.want));
    // The file must be absent after each case, not merely unchanged: validation has to finish
    // before the register is written. The cases share one path, so a write by one row would show
    // up in the later rows too.
    EXPECT_FALSE(base::fs::Stat(Store())) << "the register was written";
  }
  std::vector<std::string> ok = base_args;
  ok.insert(ok.end(), {"--kind", "mailbox", "--data-class", ""});
  ASSERT_EQ(Surface(ok).code, 0);
  // The same arguments succeed once and then fail, so add never overwrites a registration. An id
  // is taken within its tenant, which the message therefore names.
  testing::Ran again = Surface(ok);
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("surface id \"s1\" in tenant \"t1\" is already registered"));
  EXPECT_THAT(Surface({"show", "--store", Store(), "--tenant", "t1", "--surface-id", "nope"}).err,
              HasSubstr("surface: unknown surface: surface \"nope\" is not registered"));
  EXPECT_THAT(Surface({"show", "--store", Store(), "--tenant", "t1"}).err,
              HasSubstr("reading a surface needs a surface id"));
}

TEST_F(SurfaceCommandTest, BudgetEntriesFollowTheAtCapPolicy) {
  // An approval policy is given although the at-cap choice is refuse. It has no use there and must
  // not be stored, which the JSON check below confirms.
  ASSERT_EQ(Surface({"add",     "--store",         Store(),   "--tenant",
                     "t1",      "--surface-id",    "s1",      "--kind",
                     "mailbox", "--provider",      "fake",    "--owner",
                     "ops",     "--principal",     "agent-1", "--budget-usd",
                     "12.5",    "--budget-at-cap", "refuse",  "--budget-approval-policy",
                     "ap-1"})
                .code,
            0);
  ASSERT_EQ(Surface({"add",
                     "--store",
                     Store(),
                     "--tenant",
                     "t1",
                     "--surface-id",
                     "s2",
                     "--kind",
                     "mailbox",
                     "--provider",
                     "fake",
                     "--owner",
                     "ops",
                     "--principal",
                     "agent-1",
                     "--budget-usd",
                     "25",
                     "--budget-at-cap",
                     "require_approval",
                     "--budget-approval-policy",
                     "ap-1"})
                .code,
            0);
  testing::Ran s1 =
      Surface({"show", "--store", Store(), "--tenant", "t1", "--surface-id", "s1", "--json"});
  // The cap is stored as the text "12.5", while the text views format amounts with two decimals.
  EXPECT_THAT(s1.out, HasSubstr("\"budget_cap_usd\": \"12.5\""));
  EXPECT_THAT(s1.out, Not(HasSubstr("budget_approval_policy")));
  testing::Ran s2 = Surface({"show", "--store", Store(), "--tenant", "t1", "--surface-id", "s2"});
  // No --budget-period was given, so "per work" is the default period.
  EXPECT_THAT(s2.out, HasSubstr("budget           $25.00 per work, at cap: require_approval "
                                "(approval policy ap-1)\n"));
  EXPECT_THAT(s2.out, Not(HasSubstr("spec budget")));
}

// Registers two surfaces for the budget checks: s1 with a $100 grant and "bare" with none. A
// derived fixture changes what s1 does at its cap through at_cap_.
class BudgetCheckTest : public SurfaceCommandTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no check runs against a
  // half-filled register.
  void SetUp() override {
    ASSERT_EQ(Surface({"add",     "--store",         Store(),   "--tenant",
                       "t1",      "--surface-id",    "s1",      "--kind",
                       "mailbox", "--provider",      "fake",    "--owner",
                       "ops",     "--principal",     "agent-1", "--budget-usd",
                       "100",     "--budget-at-cap", at_cap_,   "--budget-approval-policy",
                       "ap-1"})
                  .code,
              0);
    ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "bare",
                       "--kind", "mailbox", "--provider", "fake", "--owner", "ops"})
                  .code,
              0);
  }
  testing::Ran Check(std::string surface_id, std::string amount,
                     std::vector<std::string> extra = {}) {
    // The defaults leave $500 of work budget and, for s1, 100 - 60 = $40 of its grant, so the
    // grant is the tighter limit. Extra flags are appended last and the later value wins, which is
    // how a test replaces --work-budget.
    std::vector<std::string> args = {
        "budget",        "check",    "--store",          Store(), "--tenant",          "t1",
        "--surface-id",  surface_id, "--work-id",        "w1",    "--amount",          amount,
        "--work-budget", "500",      "--work-committed", "0",     "--grant-committed", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Surface(args);
  }
  // Read by SetUp, so a derived class has to set it in its constructor; a change made in a test
  // body would come too late for the registration.
  std::string at_cap_ = "refuse";
};

TEST_F(BudgetCheckTest, GrantCapDecidesAtItsRemainder) {
  // The cap may be reached but not crossed: 60 + 40 is exactly 100 and is allowed, while 60 +
  // 40.01 = 100.01 is refused. The refusal still prints the whole decision on standard output and
  // shows in the exit code.
  testing::Ran ok = Check("s1", "40");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("grant           grant:s1 over work, cap $100.00, committed "
                                "$60.00, remaining $40.00\n"));
  EXPECT_THAT(ok.out, HasSubstr("allowed         true\n"));
  testing::Ran over = Check("s1", "40.01");
  EXPECT_EQ(over.code, 1);
  EXPECT_THAT(over.out, HasSubstr("binding ceiling  grant\n"));
  EXPECT_THAT(over.out, HasSubstr("refused          surface: the spend exceeds a ceiling: amount "
                                  "40.01 would cross budget grant grant:s1"));
}

TEST_F(BudgetCheckTest, CasesWithoutAGrantAndWithBadInput) {
  // The spend of 6 fits the $500 work budget but crosses the ceiling of 5, so the capability
  // ceiling binds. With no grant the remaining amount is -1, a marker and not a debt;
  // grant_present tells the two apart.
  testing::Ran bare = Check("bare", "6", {"--ceiling", "5", "--json"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_THAT(bare.out, HasSubstr("\"Binding\": \"capability\""));
  EXPECT_THAT(bare.out, HasSubstr("\"grant_present\": false"));
  EXPECT_THAT(bare.out, HasSubstr("\"RemainingGrantUSD\": -1"));
  EXPECT_THAT(bare.out, HasSubstr("\"error\": \"surface: the spend exceeds a ceiling"));
  // A ceiling of 0 means that there is none. Were it taken as a limit, this spend of 6 would be
  // refused.
  testing::Ran none = Check("bare", "6", {"--ceiling", "0"});
  EXPECT_EQ(none.code, 0);
  EXPECT_THAT(none.out, HasSubstr("grant           none registered for this surface\n"));
  // "-5" parses as a number, so it is the decision that rejects it and not flag checking. The work
  // remainder is still printed and stays at the full $500.
  testing::Ran negative = Check("bare", "-5");
  EXPECT_EQ(negative.code, 1);
  EXPECT_THAT(negative.out, HasSubstr("work remaining  $500.00 of $500.00\n"));
  EXPECT_THAT(negative.out, HasSubstr("is not an amount"));
  // This instant lies a month before the grant was issued, so the grant does not cover the spend.
  // The remainder prints as the -1 marker, not as 100 - 60.
  testing::Ran before = Check("s1", "1", {"--now", "2025-02-01T00:00:00Z"});
  EXPECT_EQ(before.code, 1);
  EXPECT_THAT(before.out, HasSubstr("remaining $-1.00\n"));
  EXPECT_THAT(before.out, HasSubstr("does not cover"));
  // NaN is accepted as a number but has no JSON form, so encoding the result fails. Nothing
  // reaches standard output, and a reader never gets half a document.
  testing::Ran nan = Check("bare", "1", {"--json", "--work-budget", "NaN"});
  EXPECT_EQ(nan.code, 1);
  EXPECT_EQ(nan.out, "");
  EXPECT_THAT(nan.err, HasSubstr("tevuctl surface: "));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The rows with a bad --amount or --now give neither --store nor --tenant and still get the
  // error about the value, so these values are parsed before the register or the tenant is asked
  // for. A missing or unknown word after "budget" exits 2, while a bad value exits 1.
  const Case cases[] = {
      {{"budget"}, 2, "tevuctl surface budget: usage: check --store"},
      {{"budget", "-h"}, 0, ""},
      {{"budget", "frob"}, 2, "unknown subcommand \"frob\"; the only one is check"},
      {{"budget", "check", "-h"}, 0, ""},
      {{"budget", "check", "--store", Store(), "--tenant", "t1", "--surface-id", "s1"},
       1,
       "tevuctl surface: --amount is required"},
      {{"budget", "check", "--amount", "x"}, 1, "--amount \"x\" is not a number"},
      {{"budget", "check", "--amount", "1", "--work-budget", "1", "--work-committed", "0",
        "--grant-committed", "0", "--now", "yesterday"},
       1,
       "--now \"yesterday\" is not an RFC3339 instant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Ran r = Surface(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST_F(BudgetCheckTest, UnreadableGrantPrintsNoDecision) {
  // Written to the register by another writer than add, which refuses it.
  {
    // The enclosing block destroys this registry before Check opens the same file, so the command
    // reads what was written and shares no object with the test.
    base::Result<std::unique_ptr<surface::Registry>> reg =
        surface::NewFileStore(Store(), fsutil::RealFileSystem());
    ASSERT_TRUE(reg) << reg.error().Message();
    // The entries ask for approval at the cap but name no approval policy. Register accepts them
    // because the grant is judged when it is read back, so the command has to cope with such a
    // record.
    surface::Surface s{
        .surface_id = "odd",
        .tenant_id = "t1",
        .kind = surface::kKindMailbox,
        .provider = "fake",
        .owner = "ops",
        .created_at = clock_.Now(),
        .updated_at = clock_.Now(),
        .spec = surface::Spec{{"budget_cap_usd", "25"}, {"budget_at_cap", "require_approval"}}};
    ASSERT_TRUE((*reg)->Register(s));
  }
  testing::Ran r = Check("odd", "1");
  EXPECT_EQ(r.code, 1);
  // Unlike a refused spend, which prints its decision, a grant that cannot be read leaves standard
  // output empty, so no caller can take partial rows for an answer.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("tevuctl surface: surface: the budget grant is not usable"));
}

class ApprovalBudgetCheckTest : public BudgetCheckTest {
 protected:
  // The base class has already set "refuse" when this body runs, and GoogleTest calls SetUp after
  // all constructors, so s1 is registered with the new value.
  ApprovalBudgetCheckTest() { at_cap_ = "require_approval"; }
};

TEST_F(ApprovalBudgetCheckTest, CrossingTheCapNeedsAnApproval) {
  // 60 + 41 = 101 crosses the cap of 100. The exit code is 1, the same as for a plain refusal, so
  // a caller must read the "needs approval" row to learn that an approval under the named policy
  // is what is missing.
  testing::Ran r = Check("s1", "41");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("at cap           require_approval (approval policy ap-1)\n"));
  EXPECT_THAT(r.out, HasSubstr("needs approval   policy ap-1\n"));
}

}  // namespace
}  // namespace tevu::tevuctl::surface
