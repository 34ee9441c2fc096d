/*
 * Runs the demonstration both as the whole command, through RunArgs, and as library calls on
 * PlatformDemo and PlatformHarness, and checks exit codes, printed text and what is left on disk.
 * The fixture makes the key files and a custody store once for each test, BuildRegistry adds the
 * capabilities and resources, and Args or a PlatformDemoConfig points a run at them. Fault tests
 * pass a FaultFileSystem in place of the real one, so that a chosen file operation fails inside an
 * otherwise normal run. Full output is compared with golden files after Masked has removed what
 * differs between runs. A state directory serves one completed run, so loops over cases either
 * name a new one for each case or remove the old one first.
 */
#include "internal/tevuctl/demo_platform/demo_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/demo/tools.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/gateway/auth.h"
#include "internal/journal/journal.h"
#include "internal/signing/file_store.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::demo_platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Ran;
using testing::RunArgs;

// Makes the call of `op` numbered `skip` (from 0) among those on `prefix` or
// a path under it fail with EIO, once: what a file system of that store's own
// would have seen as its skip-th call, when every store shares `fs`.
void FailUnder(fsutil::testing::FaultFileSystem& fs, fsutil::testing::Op op, std::string prefix,
               int skip) {
  // Both values sit behind shared pointers so that copies of the hook keep one count and one mark.
  // They are atomic because the loopback servers reach the same stores from their own threads.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto marked = std::make_shared<std::atomic<bool>>(false);
  // The hook arms a fault from inside the very call that is to fail, so it depends on running
  // before the file system looks up its faults for that call. It holds `fs` by reference and is
  // stored in it, so it does not outlive it.
  fs.OnCall([&fs, op, prefix = std::move(prefix), skip, seen,
             marked](const fsutil::testing::Call& call) {
    // The slash keeps siblings out: with the prefix "s/journal", "s/journal/x" counts but
    // "s/journal-old/x" does not.
    if (call.path != prefix && !call.path.starts_with(prefix + "/")) return;
    // The store's mark, put at its first open, and the flush of its
    // directory after it are not the store's own writes.
    if (call.op == fsutil::testing::Op::kRename && call.to.ends_with(fsutil::kStoreMarkName)) {
      // Remembers that the next flush of the store's directory belongs to the mark. The exchange
      // further down clears this again, so one flush is passed over for each mark and later ones
      // count.
      marked->store(true);
      return;
    }
    // Compares the beginning of the name, so a file whose name extends the mark's, such as a
    // temporary one renamed to it, is left out of the count too.
    if (base::fs::Base(std::string(call.path)).starts_with(fsutil::kStoreMarkName)) return;
    if (call.op == fsutil::testing::Op::kSync && call.path == prefix && marked->exchange(false)) {
      return;
    }
    if (call.op != op) return;
    // fetch_add gives the count before this call, so a skip of 0 hits the first match and a skip
    // of 6 the seventh. The count keeps rising afterwards, so the equality holds once and a single
    // fault is armed.
    if (seen->fetch_add(1) == skip) fs.Fail(op, std::string(call.path), EIO, 0, 1);
  });
}

// Without TEVU_TESTDATA the path is relative, so the files are found only when the test runs from
// the directory that holds `internal`.
std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return base::fs::Join(dir != nullptr ? dir : "internal/tevuctl/testdata", name);
}

// With TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(const std::string& got, std::string_view name) {
  const std::string path = Testdata(name);
  // Only the presence of the variable counts, so an empty value rewrites the files as well. A run
  // in this mode compares nothing here and cannot report a changed output.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(path, got, 0644));
    return;
  }
  base::Result<std::string> want = base::fs::ReadFile(path);
  // A fatal assertion in a helper returns from the helper alone. The calling test goes on, marked
  // as failed.
  ASSERT_TRUE(want) << "no golden file " << path;
  EXPECT_EQ(got, *want) << name;
}

// Every form a secret could be printed in.
std::vector<std::string> EveryForm(const std::string& secret) {
  // A leak need not be literal: a value may be printed as part of a header, a URL or a dump. The
  // unpadded standard form is the beginning of the padded one, while the URL form differs wherever
  // the alphabet does.
  return {secret, base::encoding::Base64Encode(secret),
          base::encoding::Base64Encode(secret, base::encoding::Base64::kRawStd),
          base::encoding::Base64Encode(secret, base::encoding::Base64::kRawURL),
          base::encoding::HexEncode(secret)};
}

// A registry with the four capabilities and the resource the permission
// step reads back, a credential in custody, the caller-authentication key
// and a witness seed.
class PlatformDemoTest : public ::testing::Test {
 protected:
  // The order matters: the master key must exist before the credential is put into custody, and
  // the put prints the reference that AddCapability later hands to every capability. The
  // credential goes in on standard input, under the tenant "tenant-demo", which is also the
  // default tenant of a run.
  void SetUp() override {
    ASSERT_EQ(RunArgs({"secret", "keygen", "--out", master_}).code, 0);
    Ran put = RunArgs({"secret", "put", "--store", store_, "--master-key", master_, "--tenant",
                       "tenant-demo", "--name", "rail-key", "--value-stdin"},
                      credential_);
    ASSERT_EQ(put.code, 0) << put.err;
    size_t at = put.out.find("secret_ref: ");
    ASSERT_NE(at, std::string::npos);
    // The label "secret_ref: " is 12 characters long. With the label at 0 and the line's end at
    // 30, this takes the 18 characters from position 12.
    ref_ = put.out.substr(at + 12, put.out.find('\n', at) - at - 12);
    base::Result<std::string> raw = base::crypto::RandomBytes(48);
    ASSERT_TRUE(raw);
    // The member keeps the raw bytes while the file holds them in base64 with a newline. Tests
    // build their own authenticator from the raw bytes and so make tokens the run accepts.
    auth_key_ = *raw;
    ASSERT_TRUE(base::fs::WriteFile(auth_, base::encoding::Base64Encode(auth_key_) + "\n", 0600));
    Ran key = RunArgs({"keygen", "--out", witness_});
    ASSERT_EQ(key.code, 0) << key.err;
  }

  // Registers one capability through the command itself, so the registry file has the form the
  // demonstration reads. All capabilities share the one credential in ref_; what varies is the
  // tier, the custody mode, the allowed actions and where the credential is injected. An injection
  // other than "header" is given the parameter name "api_key".
  void AddCapability(const std::string& id, const std::string& tier,
                     const std::string& custody = "inline", const std::string& actions = "invoke",
                     const std::string& inject = "header") {
    Ran r = RunArgs({"capability",    "add",
                     "--registry",    registry_,
                     "--id",          id,
                     "--version",     "1.0.0",
                     "--kind",        "tool",
                     "--tier",        tier,
                     "--owner",       "ops@example.com",
                     "--endpoint",    "https://rail.example.test/" + id,
                     "--egress",      "rail.example.test",
                     "--actions",     actions,
                     "--secret-ref",  ref_,
                     "--inject",      inject,
                     "--inject-name", inject == "header" ? "Authorization" : "api_key",
                     "--custody",     custody});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Adds to the registry file whatever it already holds, so a test that builds it twice removes
  // the file first. The four capability ids and the version are the defaults of
  // PlatformDemoConfig, which is why most tests name none of them. Each argument bends one input:
  // the custody mode of the observe capability, the presence of the review capability, or the
  // place of the settle credential.
  void BuildRegistry(const std::string& observe_custody = "pass_through", bool with_review = true,
                     const std::string& settle_inject = "header") {
    AddCapability("rail.settle", "R2", "inline", "invoke", settle_inject);
    if (with_review) AddCapability("rail.review", "R2");
    AddCapability("rail.observe", "R2", observe_custody);
    AddCapability("rail.permission", "R3", "inline", "write");
    // The resource the permission step expects, and one of the wrong shape.
    for (const auto& [id, kind, locator, data] :
         {std::tuple{"res_settlements", "table", "db.settlements", "internal"},
          std::tuple{"res_outbox", "queue", "mq.outbox", "public"}}) {
      Ran r = RunArgs({"resource", "add", "--registry", registry_, "--tenant", registry_tenant_,
                       "--resource-id", id, "--kind", kind, "--locator", locator, "--data-class",
                       data, "--owner", "finance@example.com"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }

  // Extra flags go last, and callers rely on a repeated flag replacing the earlier one:
  // Args({"--state", pack}) runs on `pack`, not on state_.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"demo-platform", "--registry",    registry_, "--store",
                                     store_,          "--master-key",  master_,   "--auth-key",
                                     auth_,           "--witness-key", witness_,  "--state",
                                     state_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Ports, times, ids, hashes and this test's directory masked.
  std::string Masked(std::string text) const {
    size_t at;
    // The loop ends because the replacement "TMP" does not contain the directory's path. This runs
    // before the patterns, so that none of them can alter part of the path and keep it from being
    // found.
    while ((at = text.find(tmp_.path())) != std::string::npos) {
      text.replace(at, tmp_.path().size(), "TMP");
    }
    // The patterns apply in this order, each to the result of the one before. Ids keep their
    // prefix, so "apr_7Qx.2" becomes "apr_ID" and the golden file still shows which kind of id
    // stood there. Ids go before hashes, so an id made of a long hex string is masked as an id.
    // The offset pattern also folds the column padding to one blank.
    for (
        const auto& [pattern, mask] : std::vector<std::pair<std::string, std::string>>{
            {R"(127\.0\.0\.1:[0-9]+)", "127.0.0.1:PORT"},
            {R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2}))",
             "TIME"},
            {R"(\b(int|apr|acc|rcpt|gr)_[0-9A-Za-z_.-]+)", "$1_ID"},
            {R"([0-9a-f]{64})", "HASH"},
            {R"(one byte at offset: +[0-9]+)", "one byte at offset: N"}}) {
      text = std::regex_replace(text, std::regex(pattern), mask);
    }
    return text;
  }

  // Finds lines by the exact prefix that Fail prints, two blanks included. A failure text with a
  // line break in it would give only its first line.
  static std::vector<std::string> FailLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  FAIL: ")) lines.push_back(line);
    }
    return lines;
  }

  // Must stay the first member: the initialisers below call tmp_.Join, and members are initialised
  // in the order they are declared. For the same reason the directory is destroyed after all of
  // them.
  base::testing::TempDir tmp_;
  std::string master_ = tmp_.Join("master.key");
  std::string store_ = tmp_.Join("custody");
  std::string registry_ = tmp_.Join("registry.json");
  std::string registry_tenant_ = "tenant-demo";  // whose resources BuildRegistry adds
  std::string auth_ = tmp_.Join("auth.key");
  std::string witness_ = tmp_.Join("witness.key");
  std::string state_ = tmp_.Join("state");
  std::string evidence_ = tmp_.Join("rail-evidence.json");
  std::string pristine_ = tmp_.Join("pristine");
  std::string credential_ = "rail-credential-7f3e9a1c";
  std::string ref_;
  // Raw bytes, not the base64 text that the file holds.
  std::string auth_key_;
};

TEST_F(PlatformDemoTest, WholeRoadShowsEveryClaimAndLeavesVerifiableEvidence) {
  BuildRegistry();
  Ran run = RunArgs(Args({"--evidence", evidence_, "--pristine", pristine_}));
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(FailLines(run.out), IsEmpty());
  EXPECT_THAT(run.out,
              HasSubstr("\n=== AP/TREASURY ACCEPTANCE OUTCOMES (each observed above) ===\n"));
  // The whole masked output is pinned, so a change to a step's wording or order calls for the
  // golden file to be written again with TEVU_UPDATE_GOLDEN set.
  ExpectGolden(Masked(run.out), "demo_platform.txt");

  // The state journal no longer opens; the pristine copy opens verified and
  // reconciles with the evidence file to the figures the run printed.
  for (bool read_only : {true, false}) {
    // The tampered journal is opened both ways because each constructor must detect the edit for
    // itself. The error must be the integrity one, so a missing file or a refused lock would not
    // pass for detection.
    const std::string dir = base::fs::Join(state_, "journal");
    base::Result<std::unique_ptr<journal::JournalStore>> tampered =
        read_only ? journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem())
                  : journal::NewFileStore(dir, fsutil::RealFileSystem());
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(base::Is(tampered.error(), journal::ErrIntegrity())) << tampered.error().Message();
  }
  base::Result<std::unique_ptr<journal::JournalStore>> pristine =
      journal::NewFileStoreReadOnly(pristine_, fsutil::RealFileSystem());
  ASSERT_TRUE(pristine) << pristine.error().Message();
  // The figures are worked out again by a separate command from the pristine copy and the evidence
  // file alone, with nothing kept in memory from the run.
  Ran cov =
      RunArgs({"coverage", "--journal", pristine_, "--tenant", "tenant-demo", "--rail", evidence_});
  ASSERT_EQ(cov.code, 0) << cov.err;
  EXPECT_THAT(cov.out, HasSubstr("(4 entries, 4 matched, 0 unmatched)"));
  EXPECT_THAT(cov.out, HasSubstr("governance events:         5 "));
  // Two results are accepted. As plain ratios, 4 of 11 is 3636 basis points with the fraction cut
  // off, and 4 of 10 is 4000.
  EXPECT_THAT(cov.out, base::testing::ContainsMatch("coverage: +(3636 basis points \\(36\\.36%\\)|"
                                                    "4000 basis points \\(40\\.00%\\))"));
  EXPECT_EQ(base::fs::Stat(evidence_)->mode & 0777, 0600u);

  // No secret is printed in any form: the credential, the authenticator key
  // and the bearer tokens it makes.
  base::Result<gateway::HMACTokenAuthenticator> auth =
      gateway::NewHMACTokenAuthenticator(auth_key_);
  ASSERT_TRUE(auth);
  std::vector<std::string> secrets = {credential_, auth_key_,
                                      base::encoding::Base64Encode(auth_key_)};
  for (const char* actor :
       {"operator@platform.example.com", "manager@platform.example.com", "agent-demo-1"}) {
    secrets.push_back(*auth->Token("tenant-demo", actor));
  }
  for (const std::string& s : secrets) {
    for (const std::string& form : EveryForm(s)) {
      EXPECT_EQ(run.out.find(form), std::string::npos) << "stdout holds " << form;
    }
  }
}

// One failed file operation of the state journal anywhere in the run: the
// run fails, names the failure, and prints no acceptance summary, whichever
// refusal the failed write turned into.
TEST_F(PlatformDemoTest, EveryJournalFailureFailsTheRun) {
  using fsutil::testing::Op;
  BuildRegistry();
  // Selects where the fault lands. kAny counts the calls on the journal directory and everything
  // under it through FailUnder; the others name one exact path and leave the counting to the fault
  // file system.
  enum class On { kAny, kDir, kRecords, kReceipts };
  struct Case {
    std::string name;
    Op op;
    On on;
    int skip;
  };
  // The skip counts from 0, so a directory flush with skip 2 is the third one. Early positions hit
  // the wiring or the first steps and late ones a run well under way, so that both ways of
  // reporting are met: a returned error and a failed claim.
  const Case cases[] = {
      {"first directory flush", Op::kSync, On::kDir, 0},
      {"a later directory flush", Op::kSync, On::kDir, 2},
      {"a head rename", Op::kRename, On::kAny, 0},
      {"a later head rename", Op::kRename, On::kAny, 6},
      {"a late head rename", Op::kRename, On::kAny, 20},
      {"records open for append", Op::kOpen, On::kRecords, 0},
      {"a later records write", Op::kWrite, On::kRecords, 5},
      {"receipts open for append", Op::kOpen, On::kReceipts, 0},
      {"a later receipts write", Op::kWrite, On::kReceipts, 4},
      {"a records flush", Op::kSync, On::kRecords, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own state directory, because a run refuses one whose stores already hold
    // entries, and a failed run may leave some behind.
    const std::string state = tmp_.Join("state-" + std::to_string(n++));
    const std::string dir = base::fs::Join(state, "journal");
    // Stays empty for kAny, where the branch below uses the directory instead.
    const std::string path = c.on == On::kDir        ? dir
                             : c.on == On::kRecords  ? journal::RecordPath(dir, "tenant-demo")
                             : c.on == On::kReceipts ? journal::ReceiptPath(dir, "tenant-demo")
                                                     : std::string();
    fsutil::testing::FaultFileSystem fs;
    // The journal's own operations only, as when it had a file system of its
    // own: any of them, or those on one path.
    if (c.on == On::kAny) {
      FailUnder(fs, c.op, dir, c.skip);
    } else {
      fs.Fail(c.op, path, EIO, c.skip, 1);
    }
    // Fields not named keep their defaults. The evidence path is therefore empty, and the pristine
    // copy lies beside the state directory, outside the prefix whose calls are counted.
    PlatformDemoConfig cfg{.registry_path = registry_,
                           .store_dir = store_,
                           .master_key_path = master_,
                           .auth_key_path = auth_,
                           .witness_key_path = witness_,
                           .state_dir = state,
                           .pristine_dir = state + "-pristine"};
    std::ostringstream out;
    PlatformDemo demo(out, cfg);
    base::Result<void> r = RunPlatformDemo(demo, fs, base::SystemClockInstance());
    ASSERT_FALSE(r) << out.str();
    // A failure during wiring comes back as an error before any claim is printed, while one met in
    // a step may show as a FAIL line. The message is therefore looked for in both texts together.
    const std::string text = out.str() + r.error().Message();
    EXPECT_THAT(text, HasSubstr("input/output error")) << out.str();
    EXPECT_THAT(out.str(), Not(HasSubstr("ACCEPTANCE OUTCOMES")));
    if (!FailLines(out.str()).empty()) {
      EXPECT_THAT(out.str(), HasSubstr("  FAIL: the state journal failed ")) << out.str();
    }
    // What it copied as pristine evidence, if anything, opens verified.
    if (base::fs::Lstat(state + "-pristine")) {
      EXPECT_TRUE(journal::NewFileStoreReadOnly(state + "-pristine", fsutil::RealFileSystem()))
          << out.str();
    }
  }
}

// An I/O error in the approval register or the custody store's access log
// fails the run, and every FAIL line from the failure on names it: a claim
// that failed after it may owe its failure to it, never to nothing.
TEST_F(PlatformDemoTest, EveryFailLineNamesTheApprovalOrCustodyFailureBeforeIt) {
  using fsutil::testing::Op;
  BuildRegistry();
  struct Case {
    std::string name;
    bool approvals;  // else the custody store
    Op op;
    std::string store;
  };
  const Case cases[] = {
      {"an approval register flush", true, Op::kSync, "the approval register failed"},
      {"an approval register write", true, Op::kWrite, "the approval register failed"},
      {"a custody access log flush", false, Op::kSync, "the custody store failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = tmp_.Join("io-state-" + std::to_string(n++));
    fsutil::testing::FaultFileSystem faulty;
    // The first such call of that store alone, as when it had a file system
    // of its own.
    FailUnder(faulty, c.op, c.approvals ? base::fs::Join(state, "approvals") : store_, 0);
    PlatformDemoConfig cfg{.registry_path = registry_,
                           .store_dir = store_,
                           .master_key_path = master_,
                           .auth_key_path = auth_,
                           .witness_key_path = witness_,
                           .state_dir = state};
    std::ostringstream out;
    PlatformDemo demo(out, cfg);
    base::Result<void> r = RunPlatformDemo(demo, faulty, base::SystemClockInstance());
    ASSERT_FALSE(r) << out.str();
    const std::vector<std::string> fails = FailLines(out.str());
    // Stricter than the journal test: here at least one claim must have failed, so a run that only
    // returned an error would not pass.
    ASSERT_FALSE(fails.empty()) << out.str();
    EXPECT_THAT(out.str(), HasSubstr("  FAIL: " + c.store + " ")) << out.str();
    // Covers every FAIL line, not just those after the fault, so it also shows that no claim
    // failed before the store did.
    for (const std::string& line : fails) {
      EXPECT_THAT(line, HasSubstr("input/output error")) << out.str();
    }
    EXPECT_THAT(out.str(), Not(HasSubstr("ACCEPTANCE OUTCOMES")));
  }
}

// The console the run serves reads what the run holds: the access register
// the walk-through granted a request in, the registry's resources and the
// capabilities with their bindings.
TEST_F(PlatformDemoTest, TheConsoleShowsTheRunsAccessRegisterInventoryAndReach) {
  BuildRegistry();
  PlatformDemoConfig cfg{.registry_path = registry_,
                         .store_dir = store_,
                         .master_key_path = master_,
                         .auth_key_path = auth_,
                         .witness_key_path = witness_,
                         .state_dir = state_};
  std::ostringstream out;
  PlatformDemo demo(out, cfg);
  // The harness is used directly because RunPlatformDemo closes it before returning, and the
  // console must still be serving. It is declared after `demo` and `out`, which it refers to, and
  // so is destroyed before them.
  PlatformHarness h(demo, fsutil::RealFileSystem(), base::SystemClockInstance());
  ASSERT_TRUE(h.Wire());
  // Steps hand values to later ones through the harness, so none may be skipped or moved. The list
  // stops before StepAccessRevoke, so the pages are read before the revocation step has run.
  for (auto step : {&PlatformHarness::StepWork, &PlatformHarness::StepDelegateClaim,
                    &PlatformHarness::StepBudgetAggregate, &PlatformHarness::StepApprovalGate,
                    &PlatformHarness::StepAgentCannotApprove, &PlatformHarness::StepIdempotency,
                    &PlatformHarness::StepAdoptionLadder, &PlatformHarness::StepAccessRequest}) {
    ASSERT_TRUE((h.*step)()) << out.str();
  }
  // A failed claim does not make its step return an error, so the loop above cannot notice one.
  // The ledger's output has to be looked at as well.
  ASSERT_THAT(FailLines(out.str()), IsEmpty()) << out.str();
  base::Result<gateway::HMACTokenAuthenticator> auth =
      gateway::NewHMACTokenAuthenticator(auth_key_);
  ASSERT_TRUE(auth);
  const std::string token = *auth->Token("tenant-demo", "operator@platform.example.com");
  struct Page {
    std::string path;
    std::string shows;
  };
  // Each page is paired with text that has to come from the run's own data: the widened
  // capability, the count of requests, the two resources that BuildRegistry adds, and a capability
  // within the agent's reach.
  for (const Page& p : std::vector<Page>{{"/access", "rail.permission"},
                                         {"/access/inbox", "of 1 request(s) in the register"},
                                         {"/reach", "2 resource"},
                                         {"/reach/agent-demo-1", "rail.settle"}}) {
    SCOPED_TRACE(p.path);
    demo::HttpAnswer a = demo::ConsoleRequest(h.ConsoleURL(), "GET", p.path, token, "");
    ASSERT_FALSE(a.err);
    ASSERT_EQ(a.status, 200) << a.body;
    // A console without these sources can still answer 200 and say so in the page. The status
    // alone would therefore not show that the harness wired them.
    EXPECT_THAT(a.body, Not(HasSubstr("no access register wired")));
    EXPECT_THAT(a.body, Not(HasSubstr("No resource inventory is wired")));
    EXPECT_THAT(a.body, Not(HasSubstr("no capability registry")));
    EXPECT_THAT(a.body, HasSubstr(p.shows));
  }
  // The agent's four scopes: settle, review and widen are enforced, observe
  // is observed.
  demo::HttpAnswer reach =
      demo::ConsoleRequest(h.ConsoleURL(), "GET", "/reach/agent-demo-1", token, "");
  EXPECT_THAT(reach.body, HasSubstr("4 registered scopes: 3 enforced, 1 observed, 0 inventory"));
  // Stops the servers while the rest is still in use here. The destructor calls Close again, which
  // is allowed, and it also covers an early return from an assertion.
  h.Close();
}

// The refusal comes from the freshness check and exits with 1, unlike the wrong kind of directory,
// which exits with 2. The journal is the store named in the message. Comparing the tree's contents
// before and after shows that the refused run changed none of the finished run's files.
TEST_F(PlatformDemoTest, SecondRunOnTheSameStateIsRefusedBeforeAnyStoreIsWritten) {
  BuildRegistry();
  Ran first = RunArgs(Args());
  ASSERT_EQ(first.code, 0) << first.err;
  // Without --pristine and --evidence nothing is copied or written.
  EXPECT_THAT(first.out, Not(HasSubstr("pristine copy:")));
  EXPECT_THAT(first.out, Not(HasSubstr("rail evidence written:")));
  const std::map<std::string, std::string> before = base::testing::ReadTree(state_);
  ASSERT_THAT(before, Not(IsEmpty()));
  Ran again = RunArgs(Args());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, StartsWith("tevuctl demo-platform: the journal directory " +
                                    base::fs::Join(state_, "journal") + " already holds "));
  EXPECT_EQ(base::testing::ReadTree(state_), before);
}

// A state directory is new, empty or one the demonstration made; a custody
// directory is there. Anything else is refused before anything is made,
// naming what it looks like, and every tree is left as it was.
TEST_F(PlatformDemoTest, StoresOfAnotherKindAndAMissingCustodyAreRefusedUntouched) {
  BuildRegistry();
  // A completed run supplies genuine stores, so the cases below test recognition on real files and
  // not on imitations. It uses a directory other than state_, which the remaining flags still
  // point at.
  const std::string earlier = tmp_.Join("earlier");
  Ran first =
      RunArgs({"demo-platform", "--registry", registry_, "--store", store_, "--master-key", master_,
               "--auth-key", auth_, "--witness-key", witness_, "--state", earlier});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string pack = tmp_.Join("audit-pack");
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"MANIFEST.json",
                                            R"({"schema":"tevu.evidence-pack/1","files":[]})"},
        {"SCOPE.md", "scope\n"},
        {"SHA256SUMS", ""}}) {
    ASSERT_TRUE(base::fs::MkdirAll(pack));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(pack, name), text, 0644));
  }
  const std::string keys = tmp_.Join("keys");
  {
    base::Result<std::unique_ptr<signing::FileStore>> made =
        signing::NewFileStore({.dir = keys, .fs = fsutil::RealFileSystem()});
    ASSERT_TRUE(made) << made.error().Message();
  }
  const std::string noted = tmp_.Join("noted");
  // The directory has a name the run does use, so the notes file alone must cause the refusal.
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(noted, "journal")));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(noted, "notes.txt"), "mine\n", 0600));
  const std::string crossed = tmp_.Join("crossed");
  ASSERT_TRUE(base::fs::MkdirAll(crossed));
  // Moves a real approval register to the place of a journal. From here on `earlier` holds only
  // its journal and work directories, and the last check of this test still accepts it.
  ASSERT_TRUE(
      base::fs::Rename(base::fs::Join(earlier, "approvals"), base::fs::Join(crossed, "journal")));
  const std::string want =
      "; give --state a new or empty directory, or one an earlier demonstration made\n";
  // Nothing creates this directory, and the comparison of trees below also shows that the command
  // does not create it.
  const std::string custdy = tmp_.Join("custdy");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string err;  // a prefix when `whole` is false
    bool whole = true;
  };
  const std::vector<Case> cases = {
      {"an evidence pack",
       {"--state", pack},
       "tevuctl demo-platform: --state " + pack +
           " holds an evidence pack (MANIFEST.json), not a demonstration's state" + want},
      {"a journal",
       {"--state", base::fs::Join(earlier, "journal")},
       "tevuctl demo-platform: --state " + base::fs::Join(earlier, "journal") +
           " holds a journal (",
       false},
      {"a work register",
       {"--state", base::fs::Join(earlier, "work")},
       "tevuctl demo-platform: --state " + base::fs::Join(earlier, "work") +
           " holds a work register (",
       false},
      {"a key directory",
       {"--state", keys},
       "tevuctl demo-platform: --state " + keys +
           " holds a key directory (manifest.json), not a demonstration's state" + want},
      {"a user's notes beside the run's stores",
       {"--state", noted},
       "tevuctl demo-platform: --state " + noted +
           " holds notes.txt, which the demonstration does not write there" + want},
      {"an approval register where the journal goes",
       {"--state", crossed},
       "tevuctl demo-platform: --state " + crossed + ": " + base::fs::Join(crossed, "journal") +
           " holds an approval register (",
       false},
      {"a custody directory that is not there",
       {"--store", custdy},
       "tevuctl demo-platform: custody directory " + custdy + " does not exist\n"},
      {"a custody directory that is a journal",
       {"--store", base::fs::Join(earlier, "journal")},
       "tevuctl demo-platform: --store " + base::fs::Join(earlier, "journal") +
           " holds a journal (",
       false},
  };
  // Taken after all the preparation and over the whole temporary directory, so a file created
  // anywhere in it by a refused run would show, not just a change to the directory that was named.
  const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran run = RunArgs(Args(c.flags));
    // Exit code 2 marks these as faults of the flags, found before any step, and standard output
    // stays empty.
    EXPECT_EQ(run.code, 2);
    if (c.whole) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_THAT(run.err, StartsWith(c.err));
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(base::testing::ReadTreeEntries(tmp_.path()), before);
  }
  // The words are secret list's own.
  Ran listed = RunArgs(
      {"secret", "list", "--store", custdy, "--master-key", master_, "--tenant", "tenant-demo"});
  EXPECT_EQ(listed.err, "tevuctl secret list: custody directory " + custdy + " does not exist\n");
  // What the demonstration made, stores emptied by a stopped run included, it
  // takes again.
  EXPECT_TRUE(CheckStateDir(tmp_.Join("new"), fsutil::RealFileSystem()));
  EXPECT_TRUE(CheckStateDir(earlier, fsutil::RealFileSystem()));
}

// CheckFreshState looks only at whether the three store directories are empty. A stray file beside
// them passes here, although CheckStateDir refuses it, so a run needs both checks. An entry of any
// sort inside a store directory counts, be it a lock file or a sub-directory.
TEST(PlatformDemoState, FreshStateCheck) {
  base::testing::TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> make;  // path under state, directory or file
    std::string err;                                 // empty: accepted
  };
  const std::vector<Case> cases = {
      {"absent", {}, ""},
      {"empty store directories", {{"journal", true}, {"work", true}, {"approvals", true}}, ""},
      {"other entries of the state directory", {{"notes.txt", false}}, ""},
      {"a lock left in approvals",
       {{"approvals", true}, {"approvals/store.lock", false}},
       "the approvals directory STATE/approvals already holds store.lock; "},
      {"a sub-directory in work", {{"work", true}, {"work/t1", true}}, "the work directory"},
      {"journal is a file", {{"journal", false}}, "the state directory STATE holds STATE/journal"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = tmp.Join("s" + std::to_string(n++));
    for (const auto& [path, dir] : c.make) {
      const std::string p = base::fs::Join(state, path);
      // For a file, only its parent is made. For "journal" as a file, that is the state directory
      // itself; for the "absent" case the loop does not run, and not even the state directory
      // exists.
      ASSERT_TRUE(base::fs::MkdirAll(dir ? p : base::fs::Dir(p)));
      if (!dir) {
        ASSERT_TRUE(base::fs::WriteFile(p, "x", 0600));
      }
    }
    base::Result<void> r = CheckFreshState(state, fsutil::RealFileSystem());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    std::string msg = r.error().Message();
    // Puts a fixed word in place of the directory so the expected texts can be constants. It ends
    // because "STATE" does not contain the path it replaces.
    for (size_t at; (at = msg.find(state)) != std::string::npos;)
      msg.replace(at, state.size(), "STATE");
    EXPECT_THAT(msg, StartsWith(c.err));
  }
}

// Claims that the inputs alone fail: each prints its FAIL lines where they
// are found, the run ends naming their count, exit 1, no outcome summary.
TEST_F(PlatformDemoTest, ClaimsFailedByInputs) {
  struct Case {
    std::string name;
    std::string observe_custody;
    std::vector<std::string> flags;
    std::string golden;
    std::string settle_inject = "header";
  };
  const std::vector<Case> cases = {
      {"resource absent from the registry",
       "pass_through",
       {"--resource", "res_absent"},
       "demo_platform_fail_resource.txt"},
      // A queue of public data: the kind and data class claims fail, in
      // that order; the locator and the owner hold.
      {"resource of the wrong shape",
       "pass_through",
       {"--resource", "res_outbox"},
       "demo_platform_fail_resource_shape.txt"},
      // A pass_through claim on an inline capability: the gateway mints a
      // signed grant, which the failure names by id and length only.
      {"observe capability inline", "inline", {}, "demo_platform_fail_observe_inline.txt"},
      // The credential travels in the query: the rail sees calls without an
      // Authorization value, and the failure names their positions only.
      {"settle credential in the query",
       "pass_through",
       {},
       "demo_platform_fail_query_credential.txt",
       "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the registry and the state of the case before are removed.
    // Otherwise the capabilities would be added a second time and the run refused as not fresh.
    ASSERT_TRUE(base::fs::RemoveAll(registry_));
    ASSERT_TRUE(base::fs::RemoveAll(state_));
    BuildRegistry(c.observe_custody, true, c.settle_inject);
    Ran run = RunArgs(Args(c.flags));
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.out, Not(HasSubstr("ACCEPTANCE OUTCOMES")));
    if (c.observe_custody == "inline") {
      // A capability claim of the wiring comes before the introduction.
      EXPECT_THAT(run.out, StartsWith("  FAIL: the observe capability must be pass_through"));
    }
    std::vector<std::string> fails = FailLines(run.out);
    ASSERT_THAT(fails, Not(IsEmpty()));
    // The count in the error must equal the number of FAIL lines, which ties the two together:
    // every recorded claim was printed, and none was printed without being recorded.
    EXPECT_THAT(run.err, StartsWith(base::text::Sprintf(
                             "tevuctl demo-platform: the platform demo did not demonstrate %d "
                             "claim(s): ",
                             fails.size())));
    // The golden files hold the FAIL lines and the final error only, so a change in a step's
    // ordinary output does not touch them.
    std::string got;
    for (const std::string& f : fails) got += f + "\n";
    ExpectGolden(Masked(got + run.err), c.golden);
    for (const std::string& form : EveryForm(credential_)) {
      EXPECT_EQ(run.out.find(form), std::string::npos) << "stdout holds " << form;
      EXPECT_EQ(run.err.find(form), std::string::npos) << "stderr holds " << form;
    }
  }
}

// Inputs that a step cannot carry out end the run with that step's error:
// the steps after it do not run and no outcome summary is printed.
TEST_F(PlatformDemoTest, StepErrorsEndTheRun) {
  // The two inputs pass the checks made before the steps and fail only when a step uses them: the
  // past deadline when the work is claimed, the missing directory when the evidence is written.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string err;
    std::string last_step;
  };
  const std::string missing = tmp_.Join("absent/rail-evidence.json");
  const std::vector<Case> cases = {
      {"deadline in the past",
       {"--deadline", "-1h"},
       "tevuctl demo-platform: claim the work: ",
       "STEP 3:"},
      {"evidence into a missing directory",
       {"--evidence", missing},
       "tevuctl demo-platform: write rail evidence: open " + missing +
           ": no such file or directory\n",
       "STEP 12:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(registry_));
    ASSERT_TRUE(base::fs::RemoveAll(state_));
    BuildRegistry();
    Ran run = RunArgs(Args(c.flags));
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, StartsWith(c.err));
    EXPECT_THAT(run.out, HasSubstr("\n=== " + c.last_step));
    const size_t last = run.out.rfind("\n=== STEP ");
    ASSERT_NE(last, std::string::npos);
    // The search text begins with a line break and "=== ", five characters, so skipping them lands
    // on "STEP 3:". Taking the last heading shows that no later step began. The colon in the
    // expected text keeps "STEP 1" from matching "STEP 12".
    EXPECT_EQ(run.out.substr(last + 5, c.last_step.size()), c.last_step);
    EXPECT_THAT(run.out, Not(HasSubstr("ACCEPTANCE OUTCOMES")));
  }
}

TEST_F(PlatformDemoTest, WiringFailuresRunNoStep) {
  struct Case {
    std::string name;
    bool with_review;
    // Runs after the registry has been built for the case, so it can damage a key file or replace
    // the registry.
    std::function<void()> prepare;
    std::vector<std::string> flags;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"review capability missing",
       false,
       [] {},
       {},
       "tevuctl demo-platform: capability rail.review@1.0.0 is not registered in " + registry_ +
           "\n"},
      // Custody is checked before any key file is read: the absent key file
      // is never reached.
      {"credential not in custody for the tenant",
       true,
       [this] {
         // SetUp put the credential into custody for tenant-demo. Rebuilding the registry for
         // tenant-other lets the check of the registry's tenant pass, so the run gets as far as
         // looking the credential up and finds none for that tenant. The member is then set back
         // for the cases that follow.
         ASSERT_TRUE(base::fs::RemoveAll(registry_));
         registry_tenant_ = "tenant-other";
         BuildRegistry();
         registry_tenant_ = "tenant-demo";
       },
       {"--tenant", "tenant-other", "--auth-key", tmp_.Join("absent.key")},
       "tevuctl demo-platform: the credential registered for rail.settle is not in custody: "},
      {"registry of another tenant",
       true,
       [] {},
       {"--tenant", "tenant-other"},
       "tevuctl demo-platform: registry " + registry_ +
           ": the registry holds the resources of tenant \"tenant-demo\", not \"tenant-other\"\n"},
      {"witness key writable by others",
       true,
       [this] { ASSERT_TRUE(base::fs::Chmod(witness_, 0602)); },
       {},
       "tevuctl demo-platform: --witness-key: read witness key: "},
      // Neither refusal of what the file holds repeats it.
      {"witness key not hex",
       true,
       [this] { ASSERT_TRUE(base::fs::WriteFile(witness_, "kept-private-words\n", 0600)); },
       {},
       "tevuctl demo-platform: --witness-key " + witness_ +
           ": witness: the signing key is not a usable Ed25519 key: seed is not hex\n"},
      {"witness key of the wrong length",
       true,
       [this] { ASSERT_TRUE(base::fs::WriteFile(witness_, "00ff00ff\n", 0600)); },
       {},
       "tevuctl demo-platform: --witness-key " + witness_ +
           ": witness: the signing key is not a usable Ed25519 key: key is 4 bytes; want a "
           "32-byte seed or a 64-byte private key\n"},
      {"authenticator key of 31 raw bytes",
       true,
       [this] { ASSERT_TRUE(base::fs::WriteFile(auth_, std::string(31, '\x01'), 0600)); },
       {},
       "tevuctl demo-platform: gateway: key at " + auth_ + " is neither base64"},
  };
  // Both key files are saved before the first case, because some cases overwrite them and the next
  // one must start from usable keys.
  const std::string auth_text = *base::fs::ReadFile(auth_);
  const std::string witness_text = *base::fs::ReadFile(witness_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(registry_));
    ASSERT_TRUE(base::fs::WriteFile(witness_, witness_text, 0600));
    // Set explicitly, since writing to a file that already exists need not change its mode, and
    // one case leaves the witness key writable by others.
    ASSERT_TRUE(base::fs::Chmod(witness_, 0600));
    ASSERT_TRUE(base::fs::WriteFile(auth_, auth_text, 0600));
    BuildRegistry("pass_through", c.with_review);
    c.prepare();
    Ran run = RunArgs(Args(c.flags));
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, StartsWith(c.err));
    EXPECT_THAT(run.err, Not(HasSubstr("kept-private-words")));
    EXPECT_EQ(run.out, "");
    // Nothing here removes state_, so a journal directory made by one case would also be caught in
    // the cases after it.
    EXPECT_FALSE(base::fs::Stat(base::fs::Join(state_, "journal")).has_value());
  }
}

TEST_F(PlatformDemoTest, WitnessSeedWithATrailingNewlineIsAccepted) {
  BuildRegistry();
  base::Result<std::string> seed = base::fs::ReadFile(witness_);
  ASSERT_TRUE(seed);
  // Trimmed first, so the file ends in exactly one newline whatever the key command wrote.
  ASSERT_TRUE(
      base::fs::WriteFile(witness_, std::string(base::text::TrimSpace(*seed)) + "\n", 0600));
  Ran run = RunArgs(Args());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("witness countersignature:            demo-file-witness "
                                 "verified=true\n"));
}

// Each case ends on the flags alone, so names such as "r" and "s" need not exist. The cases also
// fix the order of the checks: a bad window, a bad budget or a stray word is reported even while
// required flags are missing, and of the missing flags --registry comes first. A value of blanks
// counts as missing.
TEST(PlatformDemoFlags, UsageFaults) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
    bool whole = true;  // false: err is a prefix of what the parser prints
  };
  const std::vector<Case> cases = {
      {"help", {"-h"}, 0, "Usage of demo-platform:\n", false},
      {"window before required flags",
       {"--observation-window", "0"},
       2,
       "tevuctl demo-platform: --observation-window must be positive\n"},
      {"negative window",
       {"--observation-window", "-1s", "--registry", "r"},
       2,
       "tevuctl demo-platform: --observation-window must be positive\n"},
      {"all required blank", {}, 2, "tevuctl demo-platform: --registry is required\n"},
      {"state of blanks",
       {"--registry", "r", "--store", "s", "--master-key", "m", "--auth-key", "a", "--witness-key",
        "w", "--state", "  "},
       2,
       "tevuctl demo-platform: --state is required\n"},
      {"auth key missing",
       {"--registry", "r", "--store", "s", "--master-key", "m"},
       2,
       "tevuctl demo-platform: --auth-key is required\n"},
      {"unknown flag", {"--bogus"}, 2, "flag provided but not defined: -bogus\n", false},
      {"bad budget", {"--budget", "lots"}, 2, "invalid value \"lots\" for flag -budget", false},
      // The steps check figures that assume the default budget.
      {"other budget",
       {"--budget", "75", "--registry", "r"},
       2,
       "tevuctl demo-platform: --budget must be 50.00: the demonstration's expected figures "
       "assume it (got 75)\n"},
      {"negative budget",
       {"--budget", "-1"},
       2,
       "tevuctl demo-platform: --budget must be 50.00: the demonstration's expected figures "
       "assume it (got -1)\n"},
      {"budget not a number",
       {"--budget", "NaN"},
       2,
       "tevuctl demo-platform: --budget must be 50.00: the demonstration's expected figures "
       "assume it (got NaN)\n"},
      {"stray word",
       {"--registry", "r", "stray", "--state", "s"},
       2,
       "tevuctl demo-platform: unexpected argument \"stray\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"demo-platform"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.whole) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err));
    }
  }
}

// A claim that holds leaves no trace, so Err stays empty after the first call. Failures are
// printed at once and also kept, and Err joins their texts with "; " in the order they came. No
// cause source is set, so the lines carry the text alone.
TEST(PlatformDemoLedger, FailuresAreCollectedInOrderAndNamedByCount) {
  std::ostringstream out;
  PlatformDemo demo(out, {});
  demo.Expect(true, "never %s", "shown");
  EXPECT_FALSE(demo.Err());
  demo.Failf("first %d", 1);
  demo.Expect(false, "second %q", "two");
  demo.Fail("third");
  EXPECT_EQ(out.str(), "  FAIL: first 1\n  FAIL: second \"two\"\n  FAIL: third\n");
  ASSERT_TRUE(demo.Err());
  EXPECT_EQ(demo.Err()->Message(),
            "the platform demo did not demonstrate 3 claim(s): first 1; second \"two\"; third");
}

// The label and its colon are padded to 36 characters and followed by one blank. "short:" thus
// gets 30 blanks of padding, while a label of 40 characters overflows the column and keeps the
// single blank. In the table the first column is as wide as "ccc" plus 2, so "A" is followed by
// four blanks, and the last column is not padded.
TEST(PlatformDemoLedger, LinesStepsAndTable) {
  std::ostringstream out;
  PlatformDemo demo(out, {});
  demo.Line("short", "v");
  demo.Line(std::string(40, 'k'), "long");
  demo.Step(3, "TITLE");
  demo.Note("a note");
  demo.Table({"A", "BB"}, {{"ccc", "d"}});
  EXPECT_EQ(out.str(),
            "  short:                               v\n"
            "  " +
                std::string(40, 'k') +
                ": long\n"
                "\n=== STEP 3: TITLE ===\n"
                "  a note\n"
                "A    BB\n"
                "ccc  d\n");
}

TEST(PlatformDemoHelpers, PayloadAndBlankPositions) {
  // The fields are given out of order to show that the output is sorted by key. Equal fields
  // therefore give the same payload text.
  EXPECT_EQ(PlatformPayload({{"note", "b"}, {"invoice", "INV-1"}}),
            R"({"invoice":"INV-1","note":"b"})");
  EXPECT_EQ(PlatformPayload({}), "{}");
  // Positions count from 1: the empty string is the second value and the blank with a tab is the
  // third. Failure messages can then name the calls without showing their values.
  EXPECT_THAT(BlankPositions({"tok", "", " \t", "x"}), ElementsAre(2, 3));
  EXPECT_THAT(BlankPositions({"a", "b"}), IsEmpty());
  EXPECT_THAT(BlankPositions({}), IsEmpty());
}

}  // namespace
}  // namespace tevu::tevuctl::demo_platform
