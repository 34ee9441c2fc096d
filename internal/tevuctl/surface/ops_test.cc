// surface plan, apply, revoke and inspect, run in-process over the built-in
// fake provider on a fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/surface/fake.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/tevuctl/surface/surface.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::surface {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
namespace ms = surface::microsoft::testing;

// Runs the surface verbs in-process and checks their exit codes, both output streams and the files
// they leave. The fixture supplies a credential file, a fixed clock, a file system that a test can
// swap and the providers' addresses and client, and its helpers build argument lists that a test
// extends. Every run builds its own fake provider from the register, so what one run did reaches
// the next only through the files. The vendor tests instead point the real Graph and Google
// clients at scripted servers, whose replies a test changes by hand to play the provider's side.
constexpr std::string_view kToken = "tok-Zq81-never-shown";

// GoogleTest creates a new fixture object for each test, so the directory, clock and file system
// choice of one test never reach another.
class SurfaceOpsTest : public ::testing::Test {
 protected:
  // The file is written with mode 0600 because the commands refuse a credential that group or
  // others can read. EXPECT is used since ASSERT returns from the function, which a constructor
  // does not allow.
  SurfaceOpsTest() : clock_(*base::Parse(base::kRFC3339, "2025-03-01T09:30:00Z")) {
    cred_ = dir_.Join("cred");
    EXPECT_TRUE(base::fs::WriteFile(cred_, kToken, 0600));
  }

  // The constructor does not create the reg directory. A test can therefore look for the register
  // to see whether a run wrote one, and a real apply or add has to make the directory itself.
  std::string Store() const { return dir_.Join("reg/surfaces.jsonl"); }
  std::string RecordPath() const { return dir_.Join("evidence.jsonl"); }

  // The file system and addresses are read at each call, so a test can run one command on a
  // failing file system and the next on the real one. Whatever run_fs_ or outside_ points to has
  // to be alive during the call.
  Ran Surface(std::vector<std::string> args) {
    args.insert(args.begin(), "surface");
    return testing::RunArgs(args, "", *run_fs_, clock_, &outside_);
  }

  // The flags every plan of the fake mailbox s1 needs.
  std::vector<std::string> PlanArgs(std::string_view action, std::vector<std::string> extra = {}) {
    // The tenant, surface, owner and principal given here reappear in expected output, plan ids
    // and handles across the tests, so a change here changes those strings too. Extra flags go
    // last.
    std::vector<std::string> args = {
        std::string(action), "--store", Store(),      "--tenant",    "t1",
        "--surface-id",      "s1",      "--provider", "fake",        "--kind",
        "mailbox",           "--owner", "ops",        "--principal", "agent-1",
        "--credential-file", cred_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<std::string> RevokeArgs(std::string_view action,
                                      std::vector<std::string> extra = {}) {
    // Provider, kind and owner are left out because revoke and inspect take them from the
    // registration. This works only once s1 is in the register; without it the run is refused as
    // an unknown surface.
    std::vector<std::string> args = {
        std::string(action), "--store", Store(), "--tenant", "t1", "--surface-id", "s1",
        "--credential-file", cred_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A missing file and an empty one both give no lines, so tests that care about the difference
  // call Stat. Empty pieces are dropped because the newline that ends the last line would add one:
  // "a\nb\n" splits into three pieces and counts as two lines.
  std::vector<std::string> Lines(const std::string& path) {
    base::Result<std::string> text = base::fs::ReadFile(path);
    if (!text) return {};
    std::vector<std::string> out;
    for (std::string_view line : base::text::Split(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  base::testing::TempDir dir_;
  fsutil::FileSystem* run_fs_ = &fsutil::RealFileSystem();  // what the commands run on
  base::FakeClock clock_;
  Outside outside_;  // the providers' own addresses; a test sends through its fake's client
  std::string cred_;
};

TEST_F(SurfaceOpsTest, PlanPrintsEveryRowAndCreatesNothing) {
  // The fake is told it owns mail-basic, which is what makes the precondition print as ok. The
  // refusal test below asks for a licence the fake does not own and gets MISSING. Two --spec flags
  // show that the flag can be repeated.
  Ran r = Surface(PlanArgs("plan", {"--spec", "license=mail-basic", "--fake-license", "mail-basic",
                                    "--spec", "alias=a1"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("plan          " + surface::PlanID("t1", "s1", "fake") +
                               "\n"
                               "surface       s1 (mailbox)\n"
                               "provider      fake\n"
                               "principal     agent-1\n"
                               "owner         ops\n"));
  EXPECT_THAT(r.out, HasSubstr("licences      mail-basic\n"
                               "cost          not declared (TEVU does not read vendor price "
                               "lists)\n"
                               "precondition  license: mail-basic [ok]\n"));
  EXPECT_THAT(r.out, HasSubstr("step 2        license POST /fake/licenses -- attach licence "
                               "mail-basic to agent-1 licence=mail-basic\n"));
  // The output has to say that a built-in fake made the plan, so that nobody reads it as a
  // vendor's answer.
  EXPECT_THAT(r.out, HasSubstr("note          this plan was produced by TEVU's built-in fake"));
  EXPECT_THAT(r.out, ::testing::EndsWith("dry run: nothing was created; plan never applies. Run "
                                         "tevuctl surface apply with the same flags and --apply "
                                         "to carry this plan out.\n"));
  EXPECT_FALSE(base::fs::Stat(Store())) << "plan wrote the register";
}

TEST_F(SurfaceOpsTest, PlanJSONIsOneDocumentThenTheDryRunLine) {
  Ran r = Surface(PlanArgs("plan", {"--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard output carries the JSON document and then the plain dry-run line, so a reader that
  // parses all of it as one document would fail at the end.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"digest\": \""));
  // Having no refusals is written as null rather than as an empty list; a change in that would
  // alter the document for its readers.
  EXPECT_THAT(r.out, HasSubstr("\n  \"plan\": {\n    \"PlanID\": \"plan_"));
  EXPECT_THAT(r.out,
              HasSubstr("\n  \"refusals\": null\n}\ndry run: nothing was created; plan never "
                        "applies."));
}

// The dry run's last line names the step that carries the plan out: plan
// never applies, with --apply or without, so it names apply.
TEST_F(SurfaceOpsTest, DryRunLineNamesTheApplyStep) {
  const std::string plan_only =
      "dry run: nothing was created; plan never applies. Run tevuctl surface apply with the same "
      "flags and --apply to carry this plan out.\n";
  struct Case {
    std::string_view action;
    std::vector<std::string> extra;
    std::string last;
  };
  // The second case is the important one: plan gets both --apply and --record and still has to
  // behave as a dry run, writing neither register nor evidence. The third shows that apply without
  // --apply asks for a re-run of itself instead of naming another verb.
  const Case cases[] = {
      {"plan", {}, plan_only},
      {"plan", {"--apply", "--record", RecordPath()}, plan_only},
      {"apply", {}, "dry run: nothing was created. Re-run with --apply to carry this plan out.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + ::testing::PrintToString(c.extra));
    Ran r = Surface(PlanArgs(c.action, c.extra));
    EXPECT_EQ(r.code, 0) << r.err;
    // The leading newline makes sure that the sentence is a line of its own and not the tail of a
    // longer one.
    EXPECT_THAT(r.out, ::testing::EndsWith("\n" + c.last));
    EXPECT_FALSE(base::fs::Stat(Store()));
    EXPECT_FALSE(base::fs::Stat(RecordPath()));
  }
}

TEST_F(SurfaceOpsTest, RefusedPlanIsPrintedAndNeverApplied) {
  for (std::string_view action : {"plan", "apply"}) {
    SCOPED_TRACE(action);
    // With --apply and --record given, the missing licence is the only thing that stops the run.
    // Both verbs have to print the plan on standard output, report the refusal on standard error
    // under their own name and exit 1.
    Ran r = Surface(
        PlanArgs(action, {"--spec", "license=mail-e3", "--apply", "--record", RecordPath()}));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("precondition  license: mail-e3 [MISSING]\n"));
    EXPECT_THAT(r.out, HasSubstr("REFUSED       tenant t1 does not own licence mail-e3"));
    EXPECT_THAT(r.err, HasSubstr("tevuctl surface " + std::string(action) +
                                 ": REFUSED: surface: the plan states a precondition"));
    // A refused plan leaves no trace at all: there was no attempt to act, so not even an evidence
    // line is written.
    EXPECT_FALSE(base::fs::Stat(Store()));
    EXPECT_FALSE(base::fs::Stat(RecordPath()));
  }
}

TEST_F(SurfaceOpsTest, RequestRefusalsBeforeAnyPlan) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The base has a store, a tenant and a credential but neither provider nor surface id. The cases
  // add flags step by step, so each reaches the next check of the request.
  const std::vector<std::string> base_args = {"plan", "--store",           Store(), "--tenant",
                                              "t1",   "--credential-file", cred_};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base_args;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The order of the checks shows in the rows: the first lacks both provider and owner yet is told
  // only about the provider. Reordering the checks in the command would break these expectations
  // even if each check still worked.
  const Case cases[] = {
      {with({"--surface-id", "s1"}),
       "--provider is required: the adapter is chosen from the provider and the kind"},
      {with({"--provider", "fake"}), "--surface-id is required"},
      {with({"--provider", "fake", "--surface-id", "s1", "--principal", "a"}),
       "--owner is required: a surface nobody is accountable for"},
      {with({"--provider", "fake", "--surface-id", "s1", "--owner", "ops"}),
       "--principal is required: the register holds the provider's handle"},
      {with({"--provider", "fake", "--surface-id", "s1", "--owner", "ops", "--principal", "a"}),
       "--kind \"\" is not a work surface; the kinds are mailbox, number"},
      {with({"--provider", "fake", "--surface-id", "s1", "--owner", "ops", "--principal", "a",
             "--kind", "mailbox", "--data-class", "secret"}),
       "data class \"secret\" is not public, internal, pii, phi or financial"},
      // A budget that could not be read back is refused before it is planned.
      {with({"--provider", "fake", "--surface-id", "s1", "--owner", "ops", "--principal", "a",
             "--kind", "mailbox", "--budget-usd", "5", "--budget-at-cap", "require_approval"}),
       "surface: the budget grant is not usable"},
      {with({"--provider", "microsoft_365", "--surface-id", "s1", "--owner", "ops", "--principal",
             "a", "--kind", "mailbox", "--adapter", "fake"}),
       "adapter fake cannot operate a microsoft_365 registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = Surface(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("tevuctl surface: " + c.err));
    // Empty standard output shows that the refusal came before any plan was printed.
    EXPECT_EQ(r.out, "");
  }
  // Spaces and capitals are accepted in a data class. The refusal above lists public, internal and
  // pii in that order, which, counted from 0, fits the 2 expected here.
  Ran pii = Surface(PlanArgs("plan", {"--data-class", " PII ", "--json"}));
  EXPECT_EQ(pii.code, 0) << pii.err;
  EXPECT_THAT(pii.out, HasSubstr("\"DataClass\": 2"));
}

TEST_F(SurfaceOpsTest, ApplyRegistersAndRecordsEachRunOnce) {
  // The dry run comes first, while neither file exists, so the two Stat checks prove that it
  // created nothing even with --record given.
  Ran dry = Surface(PlanArgs("apply", {"--record", RecordPath()}));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("dry run: nothing was created."));
  EXPECT_FALSE(base::fs::Stat(RecordPath()));
  EXPECT_FALSE(base::fs::Stat(Store()));

  Ran first = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("outcome          applied\nconfirmed        true\n"));
  EXPECT_THAT(first.out, HasSubstr("(performed)"));
  EXPECT_THAT(first.out, HasSubstr("registered s1 as active with provider handle "));

  // The same command again. Its fake is new but is seeded with the registered handle, so it finds
  // the steps already satisfied and performs none.
  Ran second = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("outcome          unchanged\n"));
  EXPECT_THAT(second.out, Not(HasSubstr("(performed)")));
  EXPECT_THAT(second.out, HasSubstr("(already satisfied)"));

  std::vector<std::string> lines = Lines(RecordPath());
  // The unchanged run is recorded as well: evidence counts runs, not changes.
  ASSERT_EQ(lines.size(), 2u);
  // Comparing from the start of the line pins the order of the fields as well as their values.
  // Kind is written both as a number and as a name.
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "{\"Action\":\"apply\",\"SurfaceID\":\"s1\",\"TenantID\":\"t1\","
                            "\"Kind\":5,\"Provider\":\"fake\",\"KindName\":\"mailbox\","
                            "\"PlanID\":\"" +
                            surface::PlanID("t1", "s1", "fake") + "\",\"PlanDigest\":\""));
  // The first run printed applied and has Outcome 0; the second printed unchanged and has Outcome
  // 1.
  EXPECT_THAT(lines[0], HasSubstr("\"Outcome\":0,"));
  EXPECT_THAT(lines[1], HasSubstr("\"Outcome\":1,"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\"At\":\"2025-03-01T09:30:00Z\"}"));
  base::Result<base::fs::FileInfo> info = base::fs::Stat(RecordPath());
  ASSERT_TRUE(info);
  // The mask drops the bits that are not permissions. Only the owner may read or write the
  // evidence.
  EXPECT_EQ(info->mode & 0777, 0600u);
  // The register holds one registration: the second apply matched it.
  EXPECT_EQ(Lines(Store()).size(), 1u);

  // The credential reaches no output, register or evidence line in any form.
  std::string everything = first.out + first.err + second.out + second.err +
                           *base::fs::ReadFile(Store()) + *base::fs::ReadFile(RecordPath());
  // The credential is searched for as plain text, in two base64 forms and in hex, because an
  // encoded copy would give it away just as well. Its 20 bytes leave a remainder of 2 when divided
  // by 3, so the standard form has 28 characters with one padding sign and the raw form has 27.
  for (const std::string& form :
       {std::string(kToken), base::encoding::Base64Encode(kToken),
        base::encoding::Base64Encode(kToken, base::encoding::Base64::kRawURL),
        base::encoding::HexEncode(kToken)}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(everything, Not(HasSubstr(form)));
  }
}

// A last line a crash cut short was never acknowledged: the next apply sets
// it aside beside the file, byte for byte, and appends its own line after the
// last whole one, never glued to the torn bytes; a later apply finds nothing
// to set aside.
TEST_F(SurfaceOpsTest, ATornLastLineOfTheRecordFileIsSetAsideAndTheApplyRecorded) {
  const std::string whole = "{\"Action\":\"apply\",\"SurfaceID\":\"s0\"}\n";
  // There is no closing brace and no newline, as after a write cut short. With 18 bytes of JSON
  // and 5000 of filler it is 5018 bytes long, more than a 4096-byte page.
  const std::string torn = "{\"Action\":\"apply\"," + std::string(5000, 'x');
  struct Case {
    const char* file;
    std::string before;  // the whole lines the file keeps
  };
  // One file has whole lines before the torn one, the other has nothing but the torn bytes, so the
  // place to cut is in the middle in one case and at 0 in the other.
  const Case cases[] = {{"after-lines.jsonl", whole + whole}, {"torn-alone.jsonl", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string record = dir_.Join(c.file);
    ASSERT_TRUE(base::fs::WriteFile(record, c.before + torn, 0600));
    Ran r = Surface(PlanArgs("apply", {"--apply", "--record", record}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Both cases share one register. The first registers s1 and the second finds it there, so the
    // count stays at one while each evidence file still gets its line.
    EXPECT_EQ(Lines(Store()).size(), 1u);
    base::Result<std::string> kept = base::fs::ReadFile(record);
    ASSERT_TRUE(kept);
    // The whole lines have to survive byte for byte; only what follows them may be replaced.
    ASSERT_TRUE(kept->starts_with(c.before)) << *kept;
    const std::string added = kept->substr(c.before.size());
    EXPECT_THAT(added, ::testing::StartsWith("{\"Action\":\"apply\",\"SurfaceID\":\"s1\","));
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_TRUE(added.ends_with("}\n")) << added;
    // The name of the side file contains the offset at which the torn bytes began. Each whole line
    // has 36 bytes, so the first case expects 72 and the second 0. The rest of the name is not
    // fixed here, so the directory is searched for it.
    const std::string side = record + ".torn-" + std::to_string(c.before.size()) + "-";
    std::vector<std::string> sides;
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir_.path());
    ASSERT_TRUE(entries);
    for (const base::fs::DirEntry& e : *entries) {
      if (dir_.Join(e.name).starts_with(record + ".torn-")) sides.push_back(dir_.Join(e.name));
    }
    // Exactly one side file may exist, and its content has to equal the torn bytes, so nothing is
    // lost or shortened on the way.
    ASSERT_EQ(sides.size(), 1u);
    EXPECT_THAT(sides[0], ::testing::StartsWith(side));
    EXPECT_EQ(*base::fs::ReadFile(sides[0]), torn);

    Ran again = Surface(PlanArgs("apply", {"--apply", "--record", record}));
    ASSERT_EQ(again.code, 0) << again.err;
    base::Result<std::string> after = base::fs::ReadFile(record);
    ASSERT_TRUE(after);
    // The second apply may only append: what was there is still the beginning of the file, and
    // there is one newline more.
    EXPECT_TRUE(after->starts_with(*kept));
    EXPECT_EQ(std::count(after->begin(), after->end(), '\n'),
              std::count(kept->begin(), kept->end(), '\n') + 1);
  }
}

// Every file of a run goes through the command's file system: on one held in
// memory the credential is read, the register and the evidence line are
// written and read back there alone, and its mode and directory checks are
// made there too.
TEST_F(SurfaceOpsTest, ApplyOnAnInMemoryFileSystemWritesOnlyThere) {
  // The paths used with this file system do not exist on the real disk, so an operation that went
  // around it would fail or leave something that the Lstat check below would find.
  fsutil::testing::MemoryFileSystem mem;
  const std::string cred = "/mem-surface/cred";
  const std::string store = "/mem-surface/reg/surfaces.jsonl";
  const std::string record = "/mem-surface/evidence.jsonl";
  ASSERT_TRUE(mem.MkdirAll("/mem-surface", 0700));
  ASSERT_TRUE(fsutil::WriteFile(cred, kToken, 0600, mem));
  run_fs_ = &mem;
  // The list is written out because PlanArgs uses the store and credential in the real temporary
  // directory.
  const std::vector<std::string> apply = {
      "apply",   "--apply",           "--store", store,        "--tenant",
      "t1",      "--surface-id",      "s1",      "--provider", "fake",
      "--kind",  "mailbox",           "--owner", "ops",        "--principal",
      "agent-1", "--credential-file", cred,      "--record",   record};

  // The register is not there yet, and its directory is looked for in memory.
  Ran none = Surface({"list", "--store", store, "--tenant", "t1"});
  // A missing register directory is a usage error with code 2, not an empty list, so a mistyped
  // path is noticed.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "tevuctl surface: surface register directory /mem-surface/reg does not exist\n");

  Ran r = Surface(apply);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("registered s1 as active with provider handle "));
  std::optional<std::string> reg = mem.Contents(store);
  ASSERT_TRUE(reg);
  EXPECT_THAT(*reg, ::testing::StartsWith(
                        R"({"version":1,"op":"register","tenant_id":"t1","surface_id":"s1",)"));
  // One newline means one register line, and a complete one.
  EXPECT_EQ(std::count(reg->begin(), reg->end(), '\n'), 1);
  std::optional<std::string> evidence = mem.Contents(record);
  ASSERT_TRUE(evidence);
  EXPECT_THAT(*evidence, ::testing::StartsWith(R"({"Action":"apply","SurfaceID":"s1",)"));
  EXPECT_THAT(*evidence, ::testing::EndsWith("\"At\":\"2025-03-01T09:30:00Z\"}\n"));
  EXPECT_EQ(mem.Stat(record)->mode & 0777, 0600u);
  // This asks the real file system, unlike the checks around it, and so proves that nothing leaked
  // out of memory.
  EXPECT_FALSE(base::fs::Lstat("/mem-surface"));

  Ran show = Surface({"show", "--store", store, "--tenant", "t1", "--surface-id", "s1"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("state            active\n"));
  Ran list = Surface({"list", "--store", store, "--tenant", "t1"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, ::testing::EndsWith("1 surface(s) in tenant t1\n"));

  // The credential file's mode is judged where it is read.
  ASSERT_TRUE(mem.Chmod(cred, 0640));
  Ran loose = Surface(apply);
  EXPECT_EQ(loose.code, 1);
  EXPECT_THAT(loose.err,
              HasSubstr("the credential file " + cred + " is readable by group or other (0640)"));
}

// Every file and directory below `dir` in `fs`, a file with its bytes.
std::map<std::string, std::string> Tree(fsutil::FileSystem& fs, const std::string& dir) {
  // Directories are entered with a trailing slash and no content, so a run that made just an empty
  // directory still changes the result. Two snapshots are compared as plain maps.
  std::map<std::string, std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  // A directory that cannot be listed contributes no entries below it.
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::fs::Join(dir, e.name);
    if (e.is_dir) {
      out[path + "/"] = "";
      // The merge loses nothing, because keys are full paths and two subtrees never share one.
      out.merge(Tree(fs, path));
    } else {
      // Reads at most 1 << 20 bytes, 1,048,576, of a file. One that cannot be read still gets an
      // entry, with a fixed marker, so its presence counts.
      base::Result<std::string> data = fsutil::ReadFileAtMost(path, 1 << 20, fs);
      out[path] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

// The verbs that only read the register, and the dry runs, make nothing: not
// the register's lock file, its directory or anything else, over a register
// that is there (its lock file gone, as in a copy), over one not written yet
// and over one whose directory is missing; and each prints what it printed.
TEST_F(SurfaceOpsTest, ReadVerbsAndDryRunsCreateNothing) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string cred = "/mem-read/cred";
  const std::string store = "/mem-read/reg/surfaces.jsonl";
  ASSERT_TRUE(mem.MkdirAll("/mem-read/reg", 0700));
  ASSERT_TRUE(fsutil::WriteFile(cred, kToken, 0600, mem));
  run_fs_ = &mem;
  // The surface is registered with a handle, a principal and a budget, so that list, show,
  // inspect, budget check and revoke all have something to report.
  ASSERT_EQ(Surface({"add", "--store", store, "--tenant", "t1", "--surface-id", "s1", "--kind",
                     "mailbox", "--provider", "fake", "--owner", "ops", "--principal", "agent-1",
                     "--provider-ref", "h-1", "--budget-usd", "100"})
                .code,
            0);
  // Checks first that writing did make a lock file. Without that, finding none after the read
  // verbs would prove nothing.
  ASSERT_TRUE(mem.Contents(store + ".lock"));
  ASSERT_TRUE(mem.Remove(store + ".lock"));

  const std::vector<std::string> at = {"--store", store, "--tenant", "t1", "--surface-id", "s1"};
  // The verb goes in front, then the flags that select the surface, then the extras. The verb is a
  // list because budget check consists of two words, and both have to come before the flags.
  auto with = [&](std::vector<std::string> verb, std::vector<std::string> extra = {}) {
    verb.insert(verb.end(), at.begin(), at.end());
    verb.insert(verb.end(), extra.begin(), extra.end());
    return verb;
  };
  const std::vector<std::string> plan = {"--provider",        "fake", "--kind",      "mailbox",
                                         "--owner",           "ops",  "--principal", "agent-1",
                                         "--credential-file", cred};
  // The 60 already committed against the cap of 100 leaves 40, and the amount is exactly 40, so
  // the case also shows that a spend equal to what remains is allowed.
  const std::vector<std::string> budget = {"--work-id",         "w1",  "--amount",         "40",
                                           "--work-budget",     "500", "--work-committed", "0",
                                           "--grant-committed", "60"};
  const std::string unknown =
      "tevuctl surface: surface: unknown surface: surface \"s1\" is not registered in tenant "
      "\"t1\"; an unknown surface is refused rather than answered with a zero value nobody "
      "reviewed\n";
  const std::string no_dir =
      "tevuctl surface: surface register directory /mem-read/reg does not exist\n";
  const std::string plan_dry =
      "dry run: nothing was created; plan never applies. Run tevuctl surface apply with the same "
      "flags and --apply to carry this plan out.\n";
  const std::string apply_dry =
      "dry run: nothing was created. Re-run with --apply to carry this plan out.\n";

  // What a run printed: its exit code, the end of its standard output, and
  // its standard error whole.
  struct Printed {
    int code;
    std::string out_ends;
    std::string err;
  };
  struct Case {
    std::vector<std::string> args;
    // One expectation for each state of the register: present, directory there but file not yet
    // written, and directory missing.
    Printed there, unwritten, no_directory;
  };
  // Plan and apply need no registration, so they answer the same in all three states. List treats
  // an unwritten register as empty, while the verbs about one surface call it unknown. With the
  // directory gone, list, show, inspect and budget check exit 2 with the directory message, but
  // revoke still reports the unknown surface and exits 1.
  const Case cases[] = {
      {{"list", "--store", store, "--tenant", "t1"},
       {0, "1 surface(s) in tenant t1\n", ""},
       {0,
        "SURFACE  KIND  PROVIDER  HANDLE  STATE  ENFORCEMENT  OWNER  BUDGET\n"
        "0 surface(s) in tenant t1\n",
        ""},
       {2, "", no_dir}},
      {{"list", "--store", store, "--tenant", "t1", "--json"},
       {0, "  \"tenant\": \"t1\"\n}\n", ""},
       {0, "{\n  \"count\": 0,\n  \"surfaces\": [],\n  \"tenant\": \"t1\"\n}\n", ""},
       {2, "", no_dir}},
      {with({"show"}),
       {0,
        "surface          s1\n"
        "tenant           t1\n"
        "kind             mailbox\n"
        "provider         fake\n"
        "provider handle  h-1\n"
        "locator          \n"
        "data class       public\n"
        "owner            ops\n"
        "residency        \n"
        "state            active\n"
        "custody          inline\n"
        "enforcement      enforced\n"
        "created          2025-03-01T09:30:00Z\n"
        "updated          2025-03-01T09:30:00Z\n"
        "budget           $100.00 per work, at cap: refuse\n",
        ""},
       {1, "", unknown},
       {2, "", no_dir}},
      {with({"inspect"}, {"--credential-file", cred}),
       {0,
        "surface     s1\n"
        "registered  active (handle h-1)\n"
        "provider    active (handle h-1, found true)\n"
        "detail      the fake holds this object\n"
        "drift       no\n",
        ""},
       {1, "", unknown},
       {2, "", no_dir}},
      {with({"budget", "check"}, budget),
       {0,
        "amount          $40.00\n"
        "work remaining  $500.00 of $500.00\n"
        "grant           grant:s1 over work, cap $100.00, committed $60.00, remaining $40.00\n"
        "at cap          refuse\n"
        "allowed         true\n"
        "reason          amount 40.00 is within grant grant:s1 over work (40.00 of 100.00 "
        "remains this work) and within the work budget (500.00 remains)\n",
        ""},
       {1, "", unknown},
       {2, "", no_dir}},
      {with({"plan"}, plan), {0, plan_dry, ""}, {0, plan_dry, ""}, {0, plan_dry, ""}},
      {with({"apply"}, plan), {0, apply_dry, ""}, {0, apply_dry, ""}, {0, apply_dry, ""}},
      {with({"revoke"}, {"--credential-file", cred}),
       {0, "dry run: s1 would ask fake (fake) to take h-1 away. Re-run with --apply.\n", ""},
       {1, "", unknown},
       {1, "", unknown}},
  };
  // The pointer to member picks which of the three expectations to use, so one loop serves all the
  // states.
  auto run_all = [&](std::string_view state, Printed Case::*expected) {
    // The snapshot is taken once per state and compared after each run. Something created by one
    // case therefore shows up as a failure in the following ones too; the first failure is the one
    // to look at.
    const std::map<std::string, std::string> before = Tree(mem, "/");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + ": " + ::testing::PrintToString(c.args));
      Ran r = Surface(c.args);
      const Printed& want = c.*expected;
      EXPECT_EQ(r.code, want.code) << r.err;
      EXPECT_THAT(r.out, ::testing::EndsWith(want.out_ends));
      // Standard error is compared whole, so an additional warning would also fail the case.
      EXPECT_EQ(r.err, want.err);
      EXPECT_EQ(Tree(mem, "/"), before) << "the run changed the file system";
    }
    EXPECT_FALSE(mem.Contents(store + ".lock"));
  };
  // The states are reached by taking things away, so the order matters: the register has to go
  // before the directory that contains it, and the full state has to be tested first.
  run_all("there", &Case::there);
  ASSERT_TRUE(mem.Remove(store));
  run_all("not written yet", &Case::unwritten);
  ASSERT_TRUE(mem.Remove("/mem-read/reg"));
  run_all("no directory", &Case::no_directory);
  // The directory must still be missing after plan and apply have run without one, although a real
  // apply would have made it.
  EXPECT_FALSE(mem.Lstat("/mem-read/reg"));
}

TEST_F(SurfaceOpsTest, ApplyJSONCarriesResultSurfaceAndDigest) {
  Ran r = Surface(PlanArgs("apply", {"--apply", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The plan document, then the apply document.
  size_t second = r.out.find("}\n{\n");
  ASSERT_NE(second, std::string::npos) << r.out;
  // The match begins at the brace that closes the plan document. Skipping 2 characters, that brace
  // and its newline, leaves the text starting at the opening brace of the apply document.
  std::string apply_doc = r.out.substr(second + 2);
  EXPECT_THAT(apply_doc, ::testing::StartsWith("{\n  \"plan_digest\": \""));
  EXPECT_THAT(apply_doc, HasSubstr("\n  \"result\": {\n    \"PlanID\""));
  EXPECT_THAT(apply_doc, HasSubstr("\n  \"surface\": {\n    \"SurfaceID\": \"s1\""));
  EXPECT_THAT(apply_doc, HasSubstr("\"State\": 1"));
}

TEST_F(SurfaceOpsTest, ApplyRefusesAnIdRegisteredToAnotherIdentityBeforeActing) {
  // The existing registration has another owner and its own handle, h-9, while the apply below
  // uses the same id, provider and kind. Sharing an id is not enough to count as the same surface.
  ASSERT_EQ(
      Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s1", "--kind",
               "mailbox", "--provider", "fake", "--owner", "someone", "--provider-ref", "h-9"})
          .code,
      0);
  Ran r = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("tevuctl surface: surface \"s1\" is already registered as provider "
                               "fake; refusing to treat a different identity as the same "
                               "surface"));
  EXPECT_THAT(r.out, Not(HasSubstr("outcome")));  // the provider was never asked
  // No evidence is expected, because the refusal came before there was any action at the provider
  // to record.
  EXPECT_FALSE(base::fs::Stat(RecordPath()));
  // The one line is the registration made by add, so the refused apply neither replaced nor
  // extended it.
  EXPECT_EQ(Lines(Store()).size(), 1u);
}

TEST_F(SurfaceOpsTest, RefusedRegistrationStillLeavesTheEvidenceLine) {
  // Another surface already holds the handle the fake makes for agent-1.
  const std::string handle = "agent-1@" + std::string(surface::kFakeMailDomain);
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s0", "--kind",
                     "mailbox", "--provider", "fake", "--owner", "ops", "--provider-ref", handle})
                .code,
            0);
  Ran r = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  EXPECT_EQ(r.code, 1);
  // The provider's part succeeded and is reported as applied, although the run as a whole exits 1.
  EXPECT_THAT(r.out, HasSubstr("outcome          applied\n"));
  EXPECT_THAT(r.err, HasSubstr("surface: the provider reference is already registered"));
  EXPECT_EQ(Lines(Store()).size(), 1u);
  std::vector<std::string> lines = Lines(RecordPath());
  ASSERT_EQ(lines.size(), 1u);
  // The evidence names the handle that was made. It is the only record of it under s1, as the
  // register refused the registration.
  EXPECT_THAT(lines[0], HasSubstr("\"ProviderRef\":\"" + handle + "\""));
}

TEST_F(SurfaceOpsTest, ApplyGivesAWaitingRegistrationItsHandle) {
  // Registered before the provider made it: no handle, provisioning.
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s1", "--kind",
                     "mailbox", "--provider", "fake", "--owner", "ops"})
                .code,
            0);
  Ran r = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The handle and the active state are filled into the existing registration; the id is not
  // refused as taken, because the identity matches and only the handle was missing.
  EXPECT_THAT(r.out, HasSubstr("registered s1 as active with provider handle "));
  Ran show = Surface({"show", "--store", Store(), "--tenant", "t1", "--surface-id", "s1"});
  EXPECT_THAT(show.out, HasSubstr("state            active\n"));
  // Two spaces followed directly by a newline would be an empty handle in the printed table.
  EXPECT_THAT(show.out, Not(HasSubstr("provider handle  \n")));
  EXPECT_EQ(Lines(RecordPath()).size(), 1u);
  // Once it has its handle, a further apply matches it and changes nothing.
  Ran again = Surface(PlanArgs("apply", {"--apply"}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("outcome          unchanged\n"));
  // The register grows by a line for each change: one from add and one from the first apply. The
  // second apply changes nothing and so adds nothing.
  EXPECT_EQ(Lines(Store()).size(), 2u);
}

TEST_F(SurfaceOpsTest, PlanTakesWhatTheRegisterHoldsAndRewritesTheBudget) {
  // Registers a desktop with values that the plan below leaves out (kind, owner, residency, zone)
  // and values that it changes (size and budget).
  ASSERT_EQ(Surface({"add",    "--store",     Store(),   "--tenant",     "t1",      "--surface-id",
                     "s1",     "--kind",      "desktop", "--provider",   "fake",    "--owner",
                     "ops",    "--residency", "eu",      "--spec",       "zone=eu", "--spec",
                     "size=s", "--principal", "agent-1", "--budget-usd", "10"})
                .code,
            0);
  // Moves the clock from 09:30 to 10:30, so the issue time in the plan shows whether the grant was
  // written anew or carried over.
  clock_.Advance(base::Duration::kHour);
  Ran r = Surface({"plan", "--store", Store(), "--tenant", "t1", "--surface-id", "s1", "--provider",
                   "fake", "--principal", "agent-1", "--credential-file", cred_, "--spec", "size=m",
                   "--budget-usd", "20", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The first entries and zone come from the register, as the plan's flags do not mention them.
  // Size went from s to m and the cap from 10 to 20, so a flag wins over the stored value key by
  // key, and the new grant has the new issue time.
  for (std::string_view want :
       {"\"Kind\": 12", "\"Owner\": \"ops\"", "\"Residency\": \"eu\"", "\"zone\": \"eu\"",
        "\"size\": \"m\"", "\"budget_cap_usd\": \"20\"", "\"budget_grant_id\": \"grant:s1\"",
        "\"budget_issued_at\": \"2025-03-01T10:30:00Z\""}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
}

// The apply of the fake mailbox s1 into the register `args[0]`, its evidence
// in `args[1]`, with the credential `args[2]`, its file operations stopped
// for a kill at call `args[3]` (from 0): reports "kill" and waits there, the
// write of that step cut in half. Exits 0 when the apply finished first, 3
// when it failed by itself.
TEVU_CHILD_ROLE(SurfaceApplyKilledAt) {
  // The argument counts calls from 0 and the file system's step counts from 1, hence the added 1.
  // Argument 0 stops at the very first operation.
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[3]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  Outside outside;
  const std::vector<std::string> apply = {
      "surface", "apply",        "--apply", "--store",     args[0],   "--tenant",
      "t1",      "--surface-id", "s1",      "--provider",  "fake",    "--kind",
      "mailbox", "--owner",      "ops",     "--principal", "agent-1", "--credential-file",
      args[2],   "--record",     args[1]};
  // Uses the system clock, because this role runs in its own process without the fixture. Any
  // non-zero exit code of the command is reported as 3.
  return testing::RunArgs(apply, "", fs, base::SystemClockInstance(), &outside).code == 0 ? 0 : 3;
}

// An apply killed between any two of its file operations, after earlier
// applies left the evidence file longer than a page, never leaves a surface
// registered without its evidence line; what it leaves torn at the end of
// the evidence file is set aside by the next apply, which registers the
// surface and leaves only whole lines.
TEST_F(SurfaceOpsTest, AKilledApplyLeavesNoSurfaceWithoutItsEvidence) {
  std::string earlier;
  // Twelve lines with 400 bytes of filler each come to more than 4800 bytes, which is past a
  // 4096-byte page.
  for (int i = 0; i < 12; ++i) {
    earlier += "{\"Action\":\"apply\",\"SurfaceID\":\"old-" + std::to_string(i) +
               "\",\"Detail\":\"" + std::string(400, 'd') + "\"}\n";
  }
  bool completed = false;
  int kills = 0;
  // Each round stops the apply one file operation later than the round before, until a round
  // finishes without reaching its stopping point. That covers the operations in turn without
  // knowing how many there are; the limit of 200 only keeps a run that never finishes from looping
  // forever.
  for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    // A new directory for each round, so that what an earlier kill left behind does not influence
    // where this one stops.
    base::testing::TempDir run;
    const std::string store = run.Join("reg/surfaces.jsonl");
    const std::string record = run.Join("evidence.jsonl");
    ASSERT_TRUE(base::fs::WriteFile(record, earlier, 0600));
    base::testing::ProgressPipe child("SurfaceApplyKilledAt",
                                      {store, record, cred_, std::to_string(kill_at)});
    // True means that the child reported its stopping point and is waiting there, so the kill hits
    // exactly that operation. False means that it ended without getting that far.
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      // Makes sure that the signal ended the child; an apply that exited by itself would say
      // nothing about a crash.
      ASSERT_TRUE(exit.killed) << "the apply ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the apply failed without a kill";
      completed = true;
    }
    // The first register line is enough, because this run can register only s1. A half-written
    // line that already contains the id counts as registered too, which makes the check stricter.
    const bool registered = !Lines(store).empty() &&
                            Lines(store).front().find("\"surface_id\":\"s1\"") != std::string::npos;
    base::Result<std::string> evidence = base::fs::ReadFile(record);
    ASSERT_TRUE(evidence);
    ASSERT_TRUE(evidence->starts_with(earlier));
    // The search starts behind the earlier lines, so only this run's evidence counts, and the file
    // has to end in a newline for that line to be whole.
    const bool recorded =
        evidence->find("\"SurfaceID\":\"s1\"", earlier.size()) != std::string::npos &&
        evidence->ends_with("\n");
    // Reads as an implication: if the surface is registered, it has to be recorded. Evidence
    // without a registration is allowed, since the next apply repairs that.
    EXPECT_TRUE(!registered || recorded) << "a surface registered without its evidence line";

    std::vector<std::string> again = PlanArgs("apply", {"--apply", "--record", record});
    // PlanArgs names the fixture's register, so the path is exchanged for this round's before the
    // rerun.
    std::replace(again.begin(), again.end(), Store(), store);
    Ran rerun = Surface(again);
    // Whatever state the kill left, a plain second apply has to succeed without any repair by
    // hand.
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    base::Result<std::string> after = base::fs::ReadFile(record);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->starts_with(earlier));
    EXPECT_TRUE(after->ends_with("}\n"));
    // Looks at each line on its own, so torn bytes glued to the front of a good line would be
    // noticed as well.
    for (const std::string& line : Lines(record)) {
      EXPECT_TRUE(line.starts_with("{\"Action\":") && line.ends_with("}")) << line;
    }
  }
  EXPECT_TRUE(completed);
  // Guards against a test that passes for nothing: if the kill points were never reached, the
  // first round would complete and no crash would have been tried.
  EXPECT_GT(kills, 3);
}

// A --record that cannot be an evidence file is refused before the register
// is opened or the provider asked: nothing is made, registered or recorded.
TEST_F(SurfaceOpsTest, AnUnwritableRecordFlagIsRefusedBeforeAnythingIsMade) {
  // A directory can never be opened as an evidence file, which makes it a dependable bad value for
  // the flag.
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("adir"), 0700));
  Ran r = Surface(PlanArgs("apply", {"--apply", "--record", dir_.Join("adir")}));
  // Exit code 2 marks a wrong flag, unlike the 1 of a run that was refused or failed.
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("tevuctl surface: --record: refuse to write "));
  EXPECT_FALSE(base::fs::Stat(Store()));
  // A blank record path is no record, not an error.
  Ran blank = Surface(PlanArgs("apply", {"--apply", "--record", "  "}));
  EXPECT_EQ(blank.code, 0) << blank.err;
}

// The evidence line is written before the register line: a failure (or a
// power loss) between the two leaves evidence and no surface, which the next
// apply registers; a failed evidence line leaves no registration behind an
// apply reported failed.
TEST_F(SurfaceOpsTest, TheEvidenceLineComesBeforeTheRegisterLine) {
  fsutil::testing::FaultFileSystem register_fails;
  // Only writes to the register fail; the evidence file on the same file system works, so the run
  // gets as far as it can before the error.
  register_fails.Fail(fsutil::testing::Op::kWrite, Store(), EIO);
  run_fs_ = &register_fails;
  Ran r = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  EXPECT_EQ(r.code, 1);
  // The evidence line is there and the register is empty, which is possible only if the evidence
  // was written first.
  EXPECT_EQ(Lines(RecordPath()).size(), 1u);
  EXPECT_TRUE(Lines(Store()).empty());
  run_fs_ = &fsutil::RealFileSystem();
  Ran rerun = Surface(PlanArgs("apply", {"--apply", "--record", RecordPath()}));
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  // The failed run and the rerun each left an evidence line, but only the rerun registered the
  // surface.
  EXPECT_EQ(Lines(RecordPath()).size(), 2u);
  EXPECT_EQ(Lines(Store()).size(), 1u);

  // The second half turns the fault around: the evidence cannot be written while the register can.
  // It uses a new record path, so the lines from above do not get in the way.
  const std::string other = dir_.Join("other.jsonl");
  fsutil::testing::FaultFileSystem record_fails;
  record_fails.Fail(fsutil::testing::Op::kWrite, other, EIO);
  run_fs_ = &record_fails;
  std::vector<std::string> s2 = PlanArgs("apply", {"--apply", "--record", other});
  // Replaces the elements that are exactly s1, which is the surface id alone. A new id matters
  // here: s1 is registered already, so a wrongly written registration would not stand out.
  std::replace(s2.begin(), s2.end(), std::string("s1"), std::string("s2"));
  Ran failed = Surface(s2);
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, HasSubstr("tevuctl surface: "));
  // Still the one line for s1. An apply that registered first and recorded afterwards would have
  // left two.
  EXPECT_EQ(Lines(Store()).size(), 1u) << "the failed apply registered its surface";
  run_fs_ = &fsutil::RealFileSystem();
}

TEST_F(SurfaceOpsTest, RevokeDryRunThenConfirmedThenAgain) {
  ASSERT_EQ(Surface(PlanArgs("apply", {"--apply"})).code, 0);
  // The --kind number contradicts the registered mailbox, and the dry run still succeeds and names
  // the fake. A dry run writes no evidence, which the Stat below confirms although --record is
  // given.
  Ran dry = Surface(RevokeArgs("revoke", {"--record", RecordPath(), "--kind", "number"}));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out, ::testing::StartsWith("dry run: s1 would ask fake (fake) to take "));
  EXPECT_THAT(dry.out, ::testing::EndsWith(" away. Re-run with --apply.\n"));
  EXPECT_FALSE(base::fs::Stat(RecordPath()));

  Ran gone = Surface(RevokeArgs("revoke", {"--apply", "--record", RecordPath()}));
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("outcome          revoked\nconfirmed        true\n"));
  EXPECT_THAT(gone.out,
              ::testing::EndsWith("the provider confirmed s1 is gone; the register records it "
                                  "deprovisioned\n"));
  // One line for the registration and one for the change to deprovisioned; the old line stays
  // where it is.
  EXPECT_EQ(Lines(Store()).size(), 2u);

  Ran again = Surface(RevokeArgs("revoke", {"--apply", "--record", RecordPath(), "--json"}));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::StartsWith("{\n  \"confirmed\": true,\n  \"result\": {"));
  // Each run's fake holds what the register holds, so it removes it again.
  EXPECT_THAT(again.out, HasSubstr("\"Outcome\": 2"));
  EXPECT_THAT(again.out, HasSubstr("\n  \"revoked\": true,\n  \"surface\": {"));
  EXPECT_THAT(again.out, HasSubstr("\"State\": 3"));
  EXPECT_EQ(Lines(Store()).size(), 2u) << "a second confirmed revoke appended to the register";

  std::vector<std::string> lines = Lines(RecordPath());
  // Both confirmed runs are recorded, even though the second did not change the register.
  ASSERT_EQ(lines.size(), 2u);
  const std::string plan_id = surface::PlanID("t1", "s1", "fake");
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::StartsWith("{\"Action\":\"revoke\",\"SurfaceID\":\"s1\""));
    // A revoke has no plan of its own to digest, so the digest is empty. The plan id is the one an
    // apply of the same tenant, surface and provider has, which ties the lines of one surface
    // together.
    EXPECT_THAT(line, HasSubstr("\"PlanID\":\"" + plan_id + "\",\"PlanDigest\":\"\""));
  }
}

TEST_F(SurfaceOpsTest, RevokeAndInspectRefusals) {
  // A registration with a real provider but no handle. The cases that use it have to be refused on
  // the choice of adapter, before any request is sent.
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "m1", "--kind",
                     "mailbox", "--provider", "microsoft_365", "--owner", "ops"})
                .code,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case has neither a credential nor a registered surface and complains about the
  // credential, so that check comes first. The last two name m1 with an adapter that is not
  // Microsoft's: the fake and a Google adapter are refused with different messages.
  const Case cases[] = {
      {{"revoke", "--store", Store(), "--tenant", "t1", "--surface-id", "s1"},
       "no credential was supplied"},
      {RevokeArgs("revoke"), "surface: unknown surface: surface \"s1\" is not registered"},
      {{"inspect", "--store", Store(), "--tenant", "t1", "--surface-id", "m1", "--adapter", "fake",
        "--credential-file", cred_},
       "adapter fake cannot operate a microsoft_365 registration"},
      {{"revoke", "--store", Store(), "--tenant", "t1", "--surface-id", "m1", "--adapter", "gmail",
        "--credential-file", cred_},
       "provider \"microsoft_365\" takes only its own adapters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = Surface(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("tevuctl surface: " + c.err));
  }
}

TEST_F(SurfaceOpsTest, InspectReportsDriftAndExitsOneOnIt) {
  // Two registrations: s1 has a handle and is therefore active, s2 has none and waits as
  // provisioning.
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s1", "--kind",
                     "mailbox", "--provider", "fake", "--owner", "ops", "--provider-ref", "h-1"})
                .code,
            0);
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "t1", "--surface-id", "s2", "--kind",
                     "mailbox", "--provider", "fake", "--owner", "ops"})
                .code,
            0);
  Ran same = Surface(RevokeArgs("inspect"));
  EXPECT_EQ(same.code, 0) << same.err;
  // The whole text is compared, so the order and alignment of the rows are part of the
  // expectation.
  EXPECT_EQ(same.out,
            "surface     s1\n"
            "registered  active (handle h-1)\n"
            "provider    active (handle h-1, found true)\n"
            "detail      the fake holds this object\n"
            "drift       no\n");
  // Registered as provisioning, and the provider holds nothing.
  Ran missing = Surface({"inspect", "--store", Store(), "--tenant", "t1", "--surface-id", "s2",
                         "--credential-file", cred_, "--json"});
  // Drift gives exit code 1 even though the inspection itself worked, so a script can act on the
  // code alone. The JSON still goes to standard output in full.
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, R"({
  "detail": "the fake holds no such object",
  "drift": true,
  "found": false,
  "provider_handle": "",
  "provider_state": "deprovisioned",
  "registered_state": "provisioning",
  "surface": "s2"
}
)");
  // Recorded deprovisioned while the provider (a fresh fake seeded from the
  // register) still holds it: drift.
  ASSERT_EQ(Surface(RevokeArgs("revoke", {"--apply"})).code, 0);
  Ran after = Surface(RevokeArgs("inspect"));
  EXPECT_EQ(after.code, 1) << after.out;
  // The handle stays in the register after the revoke. That is why the new fake can be given the
  // object again and disagree with the recorded state.
  EXPECT_THAT(after.out, HasSubstr("registered  deprovisioned (handle h-1)\n"));
  EXPECT_THAT(after.out, HasSubstr("drift       YES -- the register and the provider disagree\n"));
  EXPECT_FALSE(base::fs::Stat(RecordPath()));
}

// Microsoft 365 surfaces, the Graph client aimed at an in-process Graph.
class GraphSurfaceTest : public SurfaceOpsTest {
 protected:
  static constexpr std::string_view kSkus = "/v1.0/subscribedSkus";
  // The at sign of the address is percent-encoded and the query is part of the string. The
  // scripted replies are registered under the whole target, so a change in the selected fields
  // needs a change here too.
  static constexpr std::string_view kUser =
      "/v1.0/users/agent%40contoso.com"
      "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";
  static constexpr std::string_view kRules = "/v1.0/users/u-agent/mailFolders/inbox/messageRules";
  static constexpr std::string_view kAssign = "/v1.0/users/u-agent/assignLicense";
  static constexpr std::string_view kAccount = "/v1.0/users/u-agent";

  GraphSurfaceTest() {
    // Runs after the base constructor, so the credential file written there is replaced by the
    // Graph token, and http_ is already built when its address is taken.
    outside_.http_client = &http_;
    // No trailing newline: the file's bytes are the bearer token exactly.
    EXPECT_TRUE(base::fs::WriteFile(cred_, kGraphToken, 0600));
    // One of five units is in use, so a licence is free and the plan's precondition can be met.
    graph_.On("GET", kSkus,
              ms::Json(200, R"({"value":[{"skuId":"sku-exo","skuPartNumber":"EXCHANGESTANDARD",)"
                            R"("consumedUnits":1,"prepaidUnits":{"enabled":5}}]})"));
    // The starting point is an account with no licence and an alias other than the one the plan
    // asks for, which gives the first apply something to do.
    Account("", "agent");
    graph_.On("GET", kRules, ms::Page({}));
    graph_.On("POST", kAssign, ms::Json(200, R"({"id":"u-agent"})"));
    graph_.On("PATCH", kAccount, ms::Status(204));
  }

  // Sets what Graph says about the account from now on. The first argument is put into a JSON
  // array as it stands, so it has to be empty or valid JSON objects. Posts to the scripted server
  // do not change this reply; tests call this again to show their effect.
  void Account(std::string_view skus, std::string_view alias) {
    graph_.On("GET", kUser,
              ms::Json(200, R"({"id":"u-agent","userPrincipalName":"agent@contoso.com",)"
                            R"("mail":"agent@contoso.com","mailNickname":")" +
                                std::string(alias) + R"(","assignedLicenses":[)" +
                                std::string(skus) + "]}"));
  }

  // The record flag is always included, for inspect and plan as well, so the line counts in the
  // tests also cover verbs that should not record.
  std::vector<std::string> Args(std::string_view action, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        std::string(action), "--store", Store(),    "--tenant",  "acme", "--surface-id", "mbx-1",
        "--credential-file", cred_,     "--record", RecordPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The licence is in lower case here while Graph reports it in capitals, so the tests also rely
  // on a match that ignores case.
  std::vector<std::string> PlanFlags(std::string_view action, std::vector<std::string> extra = {}) {
    std::vector<std::string> more = {
        "--provider", "microsoft_365",         "--kind",      "mailbox",
        "--owner",    "ops@acme.example",      "--principal", "agent-7",
        "--spec",     "upn=agent@contoso.com", "--spec",      "license=exchangestandard",
        "--spec",     "alias=agent-ops"};
    more.insert(more.end(), extra.begin(), extra.end());
    return Args(action, more);
  }
  size_t Writes() const {
    size_t n = 0;
    // Counts each request that is not a GET; the comparison adds 1 or 0. Zero after a run means
    // that it only read from the provider.
    for (const ms::Received& r : graph_.Requests()) n += r.method != "GET";
    return n;
  }

  static constexpr std::string_view kGraphToken = "graph-tok-Zq81";
  // Declared before http_ because the client is built from it and members are constructed in the
  // order of declaration.
  ms::FakeGraph graph_;
  base::http::Client http_{graph_};
};

TEST_F(GraphSurfaceTest, PlanApplyInspectRevokeCycle) {
  std::string all;
  // Collects what the runs print, so that the search for the token at the end covers the whole
  // cycle and not just one command.
  auto run = [&](std::vector<std::string> args) {
    Ran r = Surface(std::move(args));
    all += r.out + r.err;
    return r;
  };
  Ran plan = run(PlanFlags("plan"));
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("licences      EXCHANGESTANDARD\n"));
  EXPECT_EQ(Writes(), 0u);

  // Asks for a licence that the tenant's list does not contain. The added flag comes after the one
  // from PlanFlags and names the same key, so the test relies on the later value being used.
  Ran refused = run(PlanFlags("apply", {"--apply", "--spec", "license=spe_e5"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("tevuctl surface apply: REFUSED: "));
  // The refusal has to come from reading alone; the Stat below shows that the register was not
  // touched either.
  EXPECT_EQ(Writes(), 0u);
  EXPECT_FALSE(base::fs::Stat(Store()));

  Ran applied = run(PlanFlags("apply", {"--apply"}));
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_THAT(applied.out,
              HasSubstr("registered mbx-1 as active with provider handle agent@contoso.com\n"));
  // Exactly one licence request, so the step was neither skipped nor repeated.
  EXPECT_EQ(graph_.Count("POST", kAssign), 1u);
  // Checks each request made so far and not just the last. The header has to match exactly, which
  // would fail if a newline from the file got into the token.
  for (const ms::Received& r : graph_.Requests()) {
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + std::string(kGraphToken));
  }

  // The account now carries the licence and the alias: nothing is written.
  Account(R"({"skuId":"sku-exo"})", "agent-ops");
  // Remembers the number so far, since the server counts across the whole test and the next apply
  // may add none.
  const size_t writes = Writes();
  Ran again = run(PlanFlags("apply", {"--apply"}));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("outcome          unchanged\n"));
  EXPECT_EQ(Writes(), writes);

  Ran same = run(Args("inspect"));
  EXPECT_EQ(same.code, 0) << same.out << same.err;
  EXPECT_THAT(same.out, HasSubstr("drift       no\n"));

  // The licence was taken away at the provider: the register says active.
  Account("", "agent-ops");
  Ran drift = run(Args("inspect"));
  // The account still exists, so it is found, but without its licence it is reported as suspended.
  // That differs from the active state in the register, hence drift and exit code 1.
  EXPECT_EQ(drift.code, 1);
  EXPECT_THAT(drift.out, HasSubstr("provider    suspended (handle agent@contoso.com, found true)"));

  // Graph refuses the removal: nothing is recorded and the register stays.
  Account(R"({"skuId":"sku-exo"})", "agent-ops");
  // Replaces the reply for the licence request, so from here on the removal fails at the provider.
  graph_.On("POST", kAssign, ms::GraphErrorReply(403, "Authorization_RequestDenied", "no"));
  const size_t lines = Lines(RecordPath()).size();
  Ran denied = run(Args("revoke", {"--apply"}));
  EXPECT_EQ(denied.code, 1);
  EXPECT_THAT(denied.err, HasSubstr("tevuctl surface revoke: "));
  // A removal that the provider refused outright leaves no evidence line. This differs from one
  // that was accepted but could not be confirmed, which the Chat test further down expects to be
  // recorded.
  EXPECT_EQ(Lines(RecordPath()).size(), lines);
  EXPECT_THAT(run({"show", "--store", Store(), "--tenant", "acme", "--surface-id", "mbx-1"}).out,
              HasSubstr("state            active\n"));

  // Lets the request succeed again, so the same command that just failed can now complete. Nothing
  // needs to be cleaned up in between.
  graph_.On("POST", kAssign, ms::Json(200, R"({"id":"u-agent"})"));
  Ran gone = run(Args("revoke", {"--apply"}));
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("outcome          revoked\nconfirmed        true\n"));
  EXPECT_THAT(run({"show", "--store", Store(), "--tenant", "acme", "--surface-id", "mbx-1"}).out,
              HasSubstr("state            deprovisioned\n"));
  EXPECT_EQ(Lines(RecordPath()).size(), lines + 1);

  // The two files are added to the collected output, because the token must not be stored either.
  all += *base::fs::ReadFile(Store()) + *base::fs::ReadFile(RecordPath());
  for (const std::string& form :
       {std::string(kGraphToken), base::encoding::Base64Encode(kGraphToken),
        base::encoding::Base64Encode(kGraphToken, base::encoding::Base64::kRawURL),
        base::encoding::HexEncode(kGraphToken)}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(all, Not(HasSubstr(form)));
  }
}

// A Chat membership, the Google client aimed at an in-process Google whose
// removal reads back as still present until told otherwise.
TEST_F(SurfaceOpsTest, UnconfirmedRevokeLeavesTheRegisterAndIsRecorded) {
  namespace gt = surface::google::testing;
  // The member is read by address but removed by the name the registration holds as its handle.
  // The two are different targets, so the test can count deletions separately from reads.
  constexpr std::string_view kMember =
      "/v1/spaces/AAA/members/users%2Fagent@acme.example?useAdminAccess=true";
  constexpr std::string_view kDelete = "/v1/spaces/AAA/members/123?useAdminAccess=true";
  const std::string agent =
      R"({"name":"spaces/AAA/members/123","state":"JOINED","role":"ROLE_MEMBER",)"
      R"("member":{"name":"users/agent@acme.example","type":"HUMAN"}})";
  gt::FakeGoogle google;
  base::http::Client http(google);
  // The client is local to the test; outside_ only points to it, so no command may run after the
  // test's scope ends.
  outside_.http_client = &http;
  ASSERT_TRUE(base::fs::WriteFile(cred_, "ya29.chat-tok", 0600));
  // One fixed answer for every read: even after the DELETE succeeds, the member is still shown as
  // present, and that is what leaves the removal unconfirmed.
  google.On("GET", kMember, gt::Json(200, agent));
  google.On("DELETE", kDelete, gt::Json(200, "{}"));
  // The registration comes with its handle, so the surface is active from the start and the revoke
  // knows what to delete.
  ASSERT_EQ(Surface({"add", "--store", Store(), "--tenant", "acme", "--surface-id", "chat-1",
                     "--kind", "chat_handle", "--provider", "google_workspace", "--owner", "ops",
                     "--provider-ref", "spaces/AAA/members/123", "--spec", "space_id=spaces/AAA",
                     "--spec", "member=agent@acme.example"})
                .code,
            0);
  const std::vector<std::string> revoke = {
      "revoke",  "--store",           Store(), "--tenant", "acme",      "--surface-id", "chat-1",
      "--apply", "--credential-file", cred_,   "--record", RecordPath()};
  Ran still = Surface(revoke);
  // A successful reply to the DELETE is not enough for exit code 0; the reading afterwards
  // decides.
  EXPECT_EQ(still.code, 1) << still.err;
  EXPECT_THAT(still.out, HasSubstr("outcome          unchanged\nconfirmed        false\n"));
  EXPECT_THAT(still.out,
              ::testing::EndsWith("NOT CONFIRMED: the provider did not confirm the removal, so the "
                                  "register is unchanged.\n"));
  // The request was really sent, so the missing confirmation is not due to a revoke that never
  // tried.
  EXPECT_EQ(google.Count("DELETE", kDelete), 1u);
  EXPECT_EQ(Lines(Store()).size(), 1u);
  std::vector<std::string> lines = Lines(RecordPath());
  // The attempt is recorded because the provider was asked to act, although the register still has
  // its single line. The Outcome of 1 matches the printed unchanged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"Action\":\"revoke\""));
  EXPECT_THAT(lines[0], HasSubstr("\"Outcome\":1,"));

  std::vector<std::string> as_json = revoke;
  as_json.push_back("--json");
  Ran json = Surface(as_json);
  EXPECT_EQ(json.code, 1);
  EXPECT_THAT(json.out, ::testing::StartsWith("{\n  \"confirmed\": false,\n  \"result\": {"));
  // Here the document ends with the revoked field; the confirmed revoke in the fake's test has the
  // surface after it.
  EXPECT_THAT(json.out, ::testing::EndsWith("\n  \"revoked\": false\n}\n"));

  // Read back as gone: confirmed, and only now the register moves.
  google.On("GET", kMember,
            {gt::Json(200, agent), gt::GoogleErrorReply(404, "NOT_FOUND", "Not Found")});
  Ran gone = Surface(revoke);
  EXPECT_EQ(gone.code, 0) << gone.err;
  // The confirmed run adds the second register line. The evidence has three lines, one for each of
  // the runs with --apply, whether confirmed or not.
  EXPECT_EQ(Lines(Store()).size(), 2u);
  EXPECT_EQ(Lines(RecordPath()).size(), 3u);
}

// Google membership surfaces, the Google client aimed at an in-process
// Google: a membership that is not there is absent, which is what a
// confirmed revoke leaves and drift for a surface the register holds active.
TEST_F(SurfaceOpsTest, AMembershipThatIsNotThereIsAbsent) {
  namespace gt = surface::google::testing;
  struct Route {
    std::string method;
    std::string target;
    gt::Reply reply;
  };
  // Describes one kind of membership: how to register it, what the provider answers while it
  // exists, which read shows that it is gone and which request removes it. The test body is the
  // same for all of them.
  struct Case {
    std::string name;
    std::string kind;
    std::string adapter;
    std::vector<std::string> spec;
    std::string handle;
    std::vector<Route> present;  // the provider's answers while the member is there
    std::string member_read;     // the read that answers 404 once it is gone
    Route removal;
  };
  const gt::Reply not_found = gt::GoogleErrorReply(404, "NOT_FOUND", "Not Found");
  // Chat and the workspace group leave the adapter blank and use the default for their kind. Cloud
  // Identity is also a desktop, whose default would be workspace, so it has to name its adapter.
  // In each row the member read is also among the present answers, which the loop below relies on.
  const Case cases[] = {
      {"chat",
       "chat_handle",
       "",
       {"space_id=spaces/AAA", "member=agent@acme.example"},
       "spaces/AAA/members/123",
       {{"GET", "/v1/spaces/AAA?useAdminAccess=true", gt::Json(200, R"({"name":"spaces/AAA"})")},
        {"GET", "/v1/spaces/AAA/members/users%2Fagent@acme.example?useAdminAccess=true",
         gt::Json(200, R"({"name":"spaces/AAA/members/123","state":"JOINED",)"
                       R"("role":"ROLE_MEMBER","member":{"name":"users/agent@acme.example"}})")},
        {"GET", "/v1/spaces/AAA/members?useAdminAccess=true&showInvited=true",
         gt::Paged("memberships", {})}},
       "/v1/spaces/AAA/members/users%2Fagent@acme.example?useAdminAccess=true",
       {"DELETE", "/v1/spaces/AAA/members/123?useAdminAccess=true", gt::Json(200, "{}")}},
      {"cloud identity",
       "desktop",
       "cloudidentity",
       {"group=agents@acme.example", "member=agent@acme.example"},
       "groups/g1/memberships/m1",
       {{"GET", "/v1/groups:lookup?groupKey.id=agents%40acme.example",
         gt::Json(200, R"({"name":"groups/g1"})")},
        {"GET", "/v1/groups/g1/memberships:lookup?memberKey.id=agent%40acme.example",
         gt::Json(200, R"({"name":"groups/g1/memberships/m1"})")},
        {"GET", "/v1/groups/g1/memberships/m1",
         gt::Json(200, R"({"name":"groups/g1/memberships/m1",)"
                       R"("preferredMemberKey":{"id":"agent@acme.example"},)"
                       R"("roles":[{"name":"MEMBER"}]})")}},
       "/v1/groups/g1/memberships:lookup?memberKey.id=agent%40acme.example",
       {"DELETE", "/v1/groups/g1/memberships/m1", gt::Operation("operations/d", true)}},
      {"workspace group",
       "desktop",
       "",
       {"group=ops@acme.example", "member=agent@acme.example"},
       "ops@acme.example/members/agent@acme.example",
       {{"GET", "/admin/directory/v1/groups/ops@acme.example/members/agent@acme.example",
         gt::Json(200, R"({"email":"agent@acme.example","role":"MEMBER"})")}},
       "/admin/directory/v1/groups/ops@acme.example/members/agent@acme.example",
       {"DELETE", "/admin/directory/v1/groups/ops@acme.example/members/agent@acme.example",
        gt::Status(204)}},
  };
  ASSERT_TRUE(base::fs::WriteFile(cred_, "ya29.google-tok", 0600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so counts and replies do not carry over. outside_ is pointed at the
    // new client before any command of the case runs, as the previous one no longer exists.
    gt::FakeGoogle google;
    base::http::Client http(google);
    outside_.http_client = &http;
    for (const Route& r : c.present) google.On(r.method, r.target, r.reply);
    google.On(c.removal.method, c.removal.target, c.removal.reply);
    // The cases share the tenant, the surface id and the path of the register. Without clearing
    // it, the second case would meet the first one's m-1.
    ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
    std::vector<std::string> add = {"add",
                                    "--store",
                                    Store(),
                                    "--tenant",
                                    "acme",
                                    "--surface-id",
                                    "m-1",
                                    "--kind",
                                    c.kind,
                                    "--provider",
                                    "google_workspace",
                                    "--owner",
                                    "ops",
                                    "--provider-ref",
                                    c.handle};
    for (const std::string& kv : c.spec) add.insert(add.end(), {"--spec", kv});
    ASSERT_EQ(Surface(add).code, 0);
    // The adapter flag is passed only if the case names one, so the blank cases really go through
    // the default table.
    auto args = [&](std::string_view action, std::vector<std::string> extra = {}) {
      std::vector<std::string> out = {
          std::string(action), "--store", Store(), "--tenant", "acme", "--surface-id", "m-1",
          "--credential-file", cred_};
      if (!c.adapter.empty()) out.insert(out.end(), {"--adapter", c.adapter});
      out.insert(out.end(), extra.begin(), extra.end());
      return out;
    };

    // Starts from agreement: with the member present, inspect finds no drift. Only then does the
    // change below mean something.
    Ran held = Surface(args("inspect"));
    EXPECT_EQ(held.code, 0) << held.out << held.err;
    EXPECT_THAT(held.out, HasSubstr("drift       no\n"));

    // Removed by hand while the register holds it active: drift.
    google.On("GET", c.member_read, not_found);
    Ran removed = Surface(args("inspect"));
    EXPECT_EQ(removed.code, 1) << removed.err;
    // Standard error stays empty because a 404 on this read is an answer, not a failure. The exit
    // code of 1 comes from the drift alone.
    EXPECT_EQ(removed.err, "");
    EXPECT_THAT(removed.out, HasSubstr("registered  active (handle " + c.handle + ")\n"));
    // The handle is blank on the provider's side, since there is no object to take it from, while
    // the register keeps its own.
    EXPECT_THAT(removed.out, HasSubstr("provider    deprovisioned (handle , found false)\n"));
    EXPECT_THAT(removed.out,
                HasSubstr("drift       YES -- the register and the provider disagree\n"));

    // Back, then revoked: the read-back finds it gone.
    gt::Reply held_reply;
    for (const Route& r : c.present) {
      // Finds the original answer for the member read, so it can be served once more after the 404
      // set above.
      if (r.method == "GET" && r.target == c.member_read) held_reply = r.reply;
    }
    // The first read finds the member and the read after the removal does not. The inspections
    // that follow also expect it to be gone, so they depend on the last reply being repeated.
    google.On("GET", c.member_read, {held_reply, not_found});
    Ran revoked = Surface(args("revoke", {"--apply"}));
    ASSERT_EQ(revoked.code, 0) << revoked.out << revoked.err;
    EXPECT_THAT(revoked.out, HasSubstr("outcome          revoked\nconfirmed        true\n"));
    // One removal per revoke, counted on the server made for this case.
    EXPECT_EQ(google.Count(c.removal.method, c.removal.target), 1u);

    Ran after = Surface(args("inspect"));
    // Register and provider now agree that the surface is gone, so the same absence that was drift
    // before the revoke is none after it.
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_EQ(after.err, "");
    EXPECT_THAT(after.out, HasSubstr("registered  deprovisioned (handle " + c.handle + ")\n"));
    EXPECT_THAT(after.out, HasSubstr("drift       no\n"));
    Ran json = Surface(args("inspect", {"--json"}));
    EXPECT_EQ(json.code, 0);
    EXPECT_THAT(json.out, HasSubstr("\"drift\": false"));
    // Drift and found are separate answers: both are false here, since nothing is there and
    // nothing is expected.
    EXPECT_THAT(json.out, HasSubstr("\"found\": false"));
  }
}

TEST_F(GraphSurfaceTest, DesktopTakesItsHandleWhenTheCloudPCAppears) {
  constexpr std::string_view kPolicy =
      "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/pol-1?$select=id,displayName";
  constexpr std::string_view kAssignments =
      "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/pol-1/assignments";
  constexpr std::string_view kCloudPCs = "/v1.0/deviceManagement/virtualEndpoint/cloudPCs";
  constexpr std::string_view kMember = "/v1.0/groups/grp-1/members/agent%40contoso.com";
  graph_.On("GET", kSkus, ms::Json(200, R"({"value":[{"skuId":"s3","skuPartNumber":"CPC_E"}]})"));
  graph_.On("GET", kPolicy, ms::Json(200, R"({"id":"pol-1","displayName":"Agents"})"));
  graph_.On("GET", kAssignments,
            ms::Page({R"({"id":"as-1","target":{"@odata.type":)"
                      R"("#microsoft.graph.cloudPcManagementGroupAssignmentTarget",)"
                      R"("groupId":"grp-1"}})"}));
  // The principal already belongs to the group, so the apply has no membership to add. That is why
  // the count of writes at the end can be zero.
  graph_.On("GET", kMember, ms::Json(200, R"({"id":"agent-obj"})"));
  // No Cloud PC exists yet, which is the situation in which an apply succeeds without getting a
  // handle.
  graph_.On("GET", kCloudPCs, ms::Page({}));
  // Each run uses identical flags, so differences between the three come from the provider's
  // answers and the register only.
  auto apply = [&] {
    return Surface({"apply",
                    "--apply",
                    "--store",
                    Store(),
                    "--tenant",
                    "acme",
                    "--surface-id",
                    "desk-1",
                    "--credential-file",
                    cred_,
                    "--provider",
                    "microsoft_365",
                    "--kind",
                    "desktop",
                    "--owner",
                    "ops@acme.example",
                    "--principal",
                    "agent@contoso.com",
                    "--spec",
                    "policy_id=pol-1",
                    "--spec",
                    "group_id=grp-1",
                    "--spec",
                    "sku=Windows_365_Enterprise",
                    "--spec",
                    "license_skus=CPC_E"});
  };
  Ran before = apply();
  // Waiting for the provider is not a failure: the exit code is 0, and the surface is registered
  // as provisioning with a blank handle.
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_THAT(before.out,
              ::testing::EndsWith("registered desk-1 as provisioning with provider handle \n"));

  // Now the list contains a machine. Its user principal name equals the plan's principal, its
  // userId is empty, and its id is what becomes the handle.
  graph_.On("GET", kCloudPCs,
            ms::Page({R"({"id":"pc-1","displayName":"CPC-pc-1","userPrincipalName":)"
                      R"("agent@contoso.com","userId":"","status":"provisioned"})"}));
  Ran after = apply();
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_THAT(after.out,
              ::testing::EndsWith("registered desk-1 as active with provider handle pc-1\n"));
  EXPECT_EQ(Lines(Store()).size(), 2u);  // the registration and its finalization
  Ran show = Surface({"show", "--store", Store(), "--tenant", "acme", "--surface-id", "desk-1"});
  EXPECT_THAT(show.out, HasSubstr("provider handle    pc-1\n"));

  // With the handle in place, a third apply has nothing left to finish, so the register stays at
  // two lines.
  Ran again = apply();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Lines(Store()).size(), 2u);
  // Across all three runs the client only read from Graph: the machine's appearance was the
  // provider's doing, and apply merely took note of it.
  EXPECT_EQ(Writes(), 0u);
}

}  // namespace
}  // namespace tevu::tevuctl::surface
