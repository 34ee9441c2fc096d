#include "internal/tevuctl/demo/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/write.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::demo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Ran;
using testing::RunArgs;

// A master key, a credential in custody and a registry holding "rail.echo",
// which injects the credential into the Authorization header.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran key = RunArgs({"secret", "keygen", "--out", key_});
    ASSERT_EQ(key.code, 0) << key.err;
    secret_ref_ = PutSecret(credential_);
    ASSERT_THAT(secret_ref_, StartsWith("sec_"));
  }

  std::string PutSecret(const std::string& value, const std::string& name = "rail-key") {
    Ran put = RunArgs({"secret", "put", "--store", store_, "--master-key", key_, "--tenant", "acme",
                       "--name", name, "--value-stdin"},
                      value);
    EXPECT_EQ(put.code, 0) << put.err;
    size_t at = put.out.find("secret_ref: ");
    if (at == std::string::npos) return "";
    size_t start = at + 12;
    return put.out.substr(start, put.out.find('\n', start) - start);
  }

  Ran AddCapability(std::vector<std::string> more) {
    std::vector<std::string> args = {"capability", "add",
                                     "--registry", registry_,
                                     "--id",       "rail.echo",
                                     "--version",  "1.0.0",
                                     "--kind",     "tool",
                                     "--tier",     "R2",
                                     "--owner",    "ops@example.com",
                                     "--endpoint", "https://rail.example.test/echo",
                                     "--egress",   "rail.example.test",
                                     "--actions",  "invoke"};
    args.insert(args.end(), more.begin(), more.end());
    return RunArgs(args);
  }

  void AddHeaderCapability() {
    Ran cap = AddCapability(
        {"--secret-ref", secret_ref_, "--inject", "header", "--inject-name", "Authorization"});
    ASSERT_EQ(cap.code, 0) << cap.err;
  }

  std::vector<std::string> DemoArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"demo",   "--registry",   registry_, "--store",
                                     store_,   "--master-key", key_,      "--journal",
                                     journal_, "--tenant",     "acme"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  base::testing::TempDir tmp_;
  std::string key_ = tmp_.Join("master.key");
  std::string store_ = tmp_.Join("custody");
  std::string registry_ = tmp_.Join("registry.json");
  std::string journal_ = tmp_.Join("journal");
  std::string credential_ = "tok_live_9f8e7d6c5b4a";
  std::string secret_ref_;
};

// Every file under `dir` by name with its bytes (one level: custody's own).
std::map<std::string, std::string> FilesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  EXPECT_TRUE(entries);
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    base::Result<std::string> data = base::fs::ReadFile(base::fs::Join(dir, e.name));
    out[e.name] = data ? *data : "<dir>";
  }
  return out;
}

// What the run writes is refused before the credential is opened: custody
// logs every open, and a refused run adds nothing to its log, nor makes a
// journal.
TEST_F(DemoTest, ARefusedOutputComesBeforeTheCredentialIsOpened) {
  AddHeaderCapability();
  const std::string planted = tmp_.Join("other.head.json");
  ASSERT_TRUE(base::fs::WriteFile(planted, "{}", 0600));
  struct Case {
    std::vector<std::string> more;
    std::string err;
  } cases[] = {
      {{"--journal", planted},
       "tevuctl demo: --journal: refuse to write " + planted + ": not a directory\n"},
      {{"--evidence", key_},
       "tevuctl demo: --evidence: refuse to write " + key_ + ": it is what --master-key names\n"},
      {{"--journal", tmp_.Join("custody/journal")},
       "tevuctl demo: --journal: refuse to write " + tmp_.Join("custody/journal") +
           ": it lies inside " + store_ + ", which --store names\n"},
  };
  const std::map<std::string, std::string> custody = FilesIn(store_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = RunArgs(DemoArgs(c.more));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesIn(store_), custody);
    EXPECT_FALSE(base::fs::Lstat(journal_));
  }
}

// A mistyped custody directory is refused as secret list refuses it, in the
// same words, and neither it nor the journal is made.
TEST_F(DemoTest, AMissingCustodyDirectoryIsRefusedAndNotMade) {
  AddHeaderCapability();
  const std::string custdy = tmp_.Join("custdy");
  Ran listed =
      RunArgs({"secret", "list", "--store", custdy, "--master-key", key_, "--tenant", "acme"});
  ASSERT_EQ(listed.code, 2);
  const std::string words = "custody directory " + custdy + " does not exist\n";
  ASSERT_EQ(listed.err, "tevuctl secret list: " + words);
  Ran r = RunArgs(DemoArgs({"--store", custdy}));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tevuctl demo: " + words);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(base::fs::Lstat(custdy));
  EXPECT_FALSE(base::fs::Lstat(journal_));
}

// Every form a credential could be written in: as it is, as the JSON
// writer escapes it (with and without HTML escaping), base64 and hex.
std::vector<std::string> EveryForm(const std::string& cred) {
  std::vector<std::string> forms = {
      cred, base::encoding::Base64Encode(cred),
      base::encoding::Base64Encode(cred, base::encoding::Base64::kRawURL),
      base::encoding::HexEncode(cred)};
  for (bool html : {true, false}) {
    std::string q;
    base::json::AppendQuoted(q, cred, html);
    forms.push_back(q.substr(1, q.size() - 2));
  }
  return forms;
}

void ExpectNoForm(const std::string& where, const std::string& text, const std::string& cred) {
  for (const std::string& form : EveryForm(cred)) {
    EXPECT_EQ(text.find(form), std::string::npos) << where << " holds " << form;
  }
}

TEST_F(DemoTest, RunsOneGovernedActionAndPassesWithoutTheCredentialShowing) {
  // A credential the JSON writer escapes, so that a search for its raw bytes
  // alone would miss it.
  credential_ = R"(tok&"<live>\9f8e7d6c5b4a)";
  secret_ref_ = PutSecret(credential_, "escaped-key");
  AddHeaderCapability();
  const std::string evidence = tmp_.Join("rail.json");
  Ran demo = RunArgs(DemoArgs({"--evidence", evidence}));
  ASSERT_EQ(demo.code, 0) << demo.out << demo.err;
  EXPECT_THAT(demo.out, StartsWith("(0) agent agent-demo-1 naming manager "
                                   "manager@demo.example.com was refused while "
                                   "manager@demo.example.com was not registered: "));
  EXPECT_THAT(demo.out, HasSubstr("journal on disk: clean)\n"));
  EXPECT_THAT(demo.out,
              HasSubstr("(a) rail received Authorization matching custody material: true\n"));
  EXPECT_THAT(demo.out,
              HasSubstr("(c) receipt class: executed, rail_confirmed: true, effect id: rail_eff_"));
  EXPECT_THAT(
      demo.out,
      HasSubstr("(d) coverage: 10000 basis points (100.00%) = 1 rail-confirmed of 1 decisions in " +
                journal_ + "\n"));
  EXPECT_THAT(demo.out, HasSubstr("rail evidence written:         " + evidence + "\n"));
  EXPECT_THAT(demo.out, ::testing::EndsWith(
                            "\n\nPASS: the agent acted without ever holding the credential\n"));
  EXPECT_EQ(demo.err, "");
  ExpectNoForm("stdout", demo.out, credential_);
  ExpectNoForm("stderr", demo.err, credential_);
  base::Result<std::vector<base::fs::DirEntry>> files = base::fs::ReadDir(journal_);
  ASSERT_TRUE(files);
  ASSERT_FALSE(files->empty());
  for (const base::fs::DirEntry& e : *files) {
    if (e.is_dir) continue;
    base::Result<std::string> content = base::fs::ReadFile(base::fs::Join(journal_, e.name));
    ASSERT_TRUE(content) << e.name;
    ExpectNoForm(e.name, *content, credential_);
  }

  EXPECT_EQ(base::fs::Stat(evidence)->mode, 0600u);
  base::Result<std::vector<coverage::RailEvidence>> loaded =
      LoadRailEvidence(evidence, fsutil::RealFileSystem());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_THAT((*loaded)[0].rail_effect_id, StartsWith("rail_eff_"));
  EXPECT_EQ((*loaded)[0].source, "in-process fake rail (tevuctl demo)");

  Ran with_rail =
      RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--rail", evidence});
  ASSERT_EQ(with_rail.code, 0) << with_rail.err;
  EXPECT_THAT(with_rail.out,
              HasSubstr("coverage:                  10000 basis points (100.00%)\n"));
  Ran without = RunArgs({"coverage", "--journal", journal_, "--tenant", "acme"});
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_THAT(without.out, HasSubstr("  executed unconfirmed:    1   "));
  EXPECT_THAT(without.out, HasSubstr("coverage:                  0 basis points (0.00%)\n"));
}

// The whole demo, its custody, registry, journal and evidence file, runs on
// the command's file system alone: in memory, the journal and the evidence
// land there, verified and clean, and the disk holds nothing.
TEST(DemoOnMemory, SealsTheJournalAndWritesTheEvidenceThroughTheFileSystem) {
  fsutil::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/mem", 0700));
  auto run = [&fs](std::vector<std::string> args, const std::string& in = "") {
    return RunArgs(args, in, fs);
  };
  const std::string credential = "tok_live_9f8e7d6c5b4a";
  Ran key = run({"secret", "keygen", "--out", "/mem/master.key"});
  ASSERT_EQ(key.code, 0) << key.err;
  Ran put = run({"secret", "put", "--store", "/mem/custody", "--master-key", "/mem/master.key",
                 "--tenant", "acme", "--name", "rail-key", "--value-stdin"},
                credential);
  ASSERT_EQ(put.code, 0) << put.err;
  const size_t at = put.out.find("secret_ref: ") + 12;
  const std::string ref = put.out.substr(at, put.out.find('\n', at) - at);
  Ran cap = run({"capability",    "add",
                 "--registry",    "/mem/registry.json",
                 "--id",          "rail.echo",
                 "--version",     "1.0.0",
                 "--kind",        "tool",
                 "--tier",        "R2",
                 "--owner",       "ops@example.com",
                 "--endpoint",    "https://rail.example.test/echo",
                 "--egress",      "rail.example.test",
                 "--actions",     "invoke",
                 "--secret-ref",  ref,
                 "--inject",      "header",
                 "--inject-name", "Authorization"});
  ASSERT_EQ(cap.code, 0) << cap.err;

  Ran demo = run({"demo", "--registry", "/mem/registry.json", "--store", "/mem/custody",
                  "--master-key", "/mem/master.key", "--journal", "/mem/journal", "--tenant",
                  "acme", "--evidence", "/mem/rail.json"});
  ASSERT_EQ(demo.code, 0) << demo.out << demo.err;
  EXPECT_THAT(demo.out, HasSubstr("journal on disk: clean)\n"));
  EXPECT_THAT(demo.out, ::testing::EndsWith(
                            "\n\nPASS: the agent acted without ever holding the credential\n"));
  auto journal = journal::NewFileStoreReadOnly("/mem/journal", fs);
  ASSERT_TRUE(journal) << journal.error().Message();
  auto records = (*journal)->Records("acme", 0);
  ASSERT_TRUE(records);
  EXPECT_FALSE(records->empty());
  EXPECT_TRUE((*journal)->Close());
  std::optional<std::string> evidence = fs.Contents("/mem/rail.json");
  ASSERT_TRUE(evidence.has_value());
  EXPECT_THAT(*evidence, HasSubstr("in-process fake rail (tevuctl demo)"));
  EXPECT_EQ(evidence->find(credential), std::string::npos);
  EXPECT_FALSE(base::fs::Stat("/mem"));
}

#ifndef _WIN32
// The evidence's folder swapped for a link to another folder once the run
// is at its write (its first open there): the evidence is written through
// no link, and the other folder's file of that name keeps its bytes.
TEST_F(DemoTest, EvidenceIsNotWrittenThroughAFolderSwappedAfterItsCheck) {
  AddHeaderCapability();
  const std::string out = tmp_.Join("out");
  ASSERT_TRUE(base::fs::MkdirAll(out, 0700));
  const std::string theirs = tmp_.Join("rail.json");
  const std::string kept = "{\"schema\":\"tevu/rail-evidence/1\",\"evidence\":[]}\n";
  ASSERT_TRUE(base::fs::WriteFile(theirs, kept, 0600));
  fsutil::testing::FaultFileSystem fs;
  bool swapped = false;
  fs.OnCall([&](const fsutil::testing::Call& call) {
    if (swapped || call.op != fsutil::testing::Op::kOpen || !call.path.starts_with(out) ||
        call.path.find("rail.json") == std::string_view::npos) {
      return;
    }
    swapped = true;
    ASSERT_TRUE(base::fs::Rename(out, tmp_.Join("out.old")));
    ASSERT_TRUE(base::fs::Symlink(tmp_.path(), out));
  });
  Ran demo = RunArgs(DemoArgs({"--evidence", base::fs::Join(out, "rail.json")}), "", fs);
  fs.OnCall({});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(demo.code, 1) << demo.out;
  EXPECT_THAT(demo.err, HasSubstr("its folder changed since it was checked"));
  EXPECT_EQ(*base::fs::ReadFile(theirs), kept);
  base::Result<std::vector<base::fs::DirEntry>> here = base::fs::ReadDir(tmp_.path());
  ASSERT_TRUE(here);
  for (const base::fs::DirEntry& e : *here) {
    EXPECT_EQ(e.name.find(".rail.json.tmp-"), std::string::npos) << e.name;
  }
}
#endif

TEST_F(DemoTest, ReportLayoutWithTimesIdsAndDigestsMasked) {
  AddHeaderCapability();
  Ran demo = RunArgs(DemoArgs());
  ASSERT_EQ(demo.code, 0) << demo.out << demo.err;
  std::string masked = demo.out;
  for (auto [pattern, mask] : std::vector<std::pair<std::string, std::string>>{
           {"sec_[0-9a-f]+", "sec_X"},
           {"int_[0-9a-f]+", "int_X"},
           {"gr_[0-9A-Za-z._-]+", "gr_X"},
           {"rail_eff_[0-9a-f]{12}", "rail_eff_X"},
           {"[0-9a-f]{64}", "DIGEST"},
           {"custody at [^)]*\\)", "custody at STORE)"},
           {"decisions in .*\n", "decisions in JOURNAL\n"},
           {"searched [0-9]+ bytes of response JSON, [0-9]+ bytes",
            "searched N bytes of response JSON, N bytes"},
           {"refused while manager@demo.example.com was not registered: .*\n",
            "refused while manager@demo.example.com was not registered: REFUSAL\n"}}) {
    masked = std::regex_replace(masked, std::regex(pattern), mask);
  }
  EXPECT_EQ(
      masked,
      "(0) agent agent-demo-1 naming manager manager@demo.example.com was refused while "
      "manager@demo.example.com was not registered: REFUSAL\n"
      "==============================================================================\n"
      "TEVU v0.1 vertical: capability -> custody -> gateway -> grant -> connector -> rail\n"
      "==============================================================================\n"
      "tenant:                        acme\n"
      "manager (registered first):    manager@demo.example.com (person)\n"
      "agent (caller):                agent-demo-1 (agent, manager manager@demo.example.com)\n"
      "capability:                    rail.echo@1.0.0 (tool, R2, owner ops@example.com)\n"
      "declared egress:               rail.example.test\n"
      "registered endpoint:           POST https://rail.example.test/echo (a caller never names "
      "it)\n"
      "secret reference:              sec_X (custody at STORE)\n"
      "gateway auth:                  in-process call, no socket; the daemon (cmd/tevud) requires "
      "a bearer token\n"
      "decision:                      allowed=true reason=\"allowed by rule allow-rail.echo\"\n"
      "grant:                         gr_X ttl=15m0s non_transferable=true\n"
      "intent:                        int_X\n"
      "rail call:                     POST https://rail.example.test/echo (1 call)\n"
      "rail response:                 HTTP 200, body sha256 DIGEST\n"
      "------------------------------------------------------------------------------\n"
      "(a) rail received Authorization matching custody material: true\n"
      "(b) agent-facing response contains the credential: NO (searched N bytes of response JSON, N "
      "bytes of action JSON; journal on disk: clean)\n"
      "(c) receipt class: executed, rail_confirmed: true, effect id: rail_eff_X\n"
      "(d) coverage: 10000 basis points (100.00%) = 1 rail-confirmed of 1 decisions in JOURNAL\n"
      "------------------------------------------------------------------------------\n"
      "Note: coverage counts the rail's confirmation, never TEVU's own receipt:\n"
      "      drop --rail from tevuctl coverage and this execution is executed-but-unconfirmed.\n"
      "\n"
      "PASS: the agent acted without ever holding the credential\n");
}

TEST_F(DemoTest, CountsEveryDecisionTheJournalAlreadyHolds) {
  AddHeaderCapability();
  ASSERT_EQ(RunArgs(DemoArgs()).code, 0);
  Ran second = RunArgs(DemoArgs({"--actor", "agent-demo-2", "--task", "task-demo-2"}));
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_THAT(
      second.out,
      HasSubstr("(d) coverage: 5000 basis points (50.00%) = 1 rail-confirmed of 2 decisions"));
}

TEST_F(DemoTest, RefusalsNameTheirCause) {
  struct Case {
    std::string name;
    std::vector<std::string> capability;  // flags after the common ones; empty: none added
    std::vector<std::string> demo;        // extra demo flags
    bool hold_journal;
    int code;
    std::string err_prefix;
    bool report;
  };
  const std::string missing = tmp_.Join("missing/rail.json");
  const std::vector<Case> cases = {
      {"lower-case header",
       {"--secret-ref", "SECRET", "--inject", "header", "--inject-name", "authorization"},
       {},
       false,
       1,
       "tevuctl demo: the fake rail records the Authorization header; capability injects "
       "\"authorization\"\n",
       false},
      {"query injection",
       {"--secret-ref", "SECRET", "--inject", "query", "--inject-name", "api_key"},
       {},
       false,
       1,
       "tevuctl demo: capability rail.echo must inject a header for this harness, got query "
       "\"api_key\"\n",
       false},
      {"no secret reference",
       {},
       {"--master-key", "/nonexistent/master.key"},
       false,
       1,
       "tevuctl demo: capability rail.echo declares no secret reference; v0.1 executes "
       "credentialed capabilities only\n",
       false},
      {"evidence into a missing directory",
       {"--secret-ref", "SECRET", "--inject-name", "Authorization"},
       {"--evidence", missing},
       false,
       1,
       "tevuctl demo: write evidence: open " + missing + ": no such file or directory\n",
       false},
      {"journal held by another writer",
       {"--secret-ref", "SECRET", "--inject-name", "Authorization"},
       {},
       true,
       1,
       "tevuctl demo: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(registry_));
    std::vector<std::string> flags = c.capability;
    for (std::string& f : flags)
      if (f == "SECRET") f = secret_ref_;
    Ran cap = AddCapability(flags);
    ASSERT_EQ(cap.code, 0) << cap.err;
    std::unique_ptr<journal::JournalStore> holder;
    if (c.hold_journal) {
      auto opened = journal::NewFileStore(journal_, fsutil::RealFileSystem());
      ASSERT_TRUE(opened) << opened.error().Message();
      holder = *std::move(opened);
    }
    Ran demo = RunArgs(DemoArgs(c.demo));
    EXPECT_EQ(demo.code, c.code);
    EXPECT_THAT(demo.err, StartsWith(c.err_prefix));
    EXPECT_EQ(demo.out.find("====="), std::string::npos) << demo.out;
    if (c.hold_journal) {
      EXPECT_THAT(demo.err, HasSubstr("another writer"));
      // The holder's lock is still its own: the refused run closed nothing of it.
      EXPECT_TRUE(holder->Close());
    }
  }
}

TEST_F(DemoTest, RequiredFlagsInOrder) {
  Ran none = RunArgs({"demo", "--registry", registry_, "--store", store_, "--master-key", key_});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl demo: --journal is required\n");
  Ran blank = RunArgs({"demo"});
  EXPECT_EQ(blank.err, "tevuctl demo: --registry is required\n");
  EXPECT_EQ(RunArgs({"demo", "-h"}).code, 0);
  EXPECT_EQ(RunArgs({"demo", "--bogus"}).code, 2);
}

class FailingRandom final : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t>) override {
    return base::Error::New("random source is exhausted");
  }
};

TEST(DemoRandomHex, TwelveHexDigitsOrUnavailable) {
  EXPECT_THAT(RandomHex(6), base::testing::FullyMatches("[0-9a-f]{12}"));
  FailingRandom failing;
  base::crypto::ScopedRandomSource scoped(failing);
  EXPECT_EQ("rail_eff_" + RandomHex(6), "rail_eff_unavailable");
}

TEST(DemoChecks, LeakFailuresTable) {
  const std::string cred = R"(k&"ey)";
  std::string escaped;
  base::json::AppendQuoted(escaped, cred);
  struct Case {
    std::string name, injected, response;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"clean", cred, R"({"allowed":true})", {}},
      {"scheme word before the value",
       "Bearer " + cred,
       "{}",
       {"the fake rail did not receive the custody credential in the Authorization header"}},
      {"nothing received",
       "",
       "{}",
       {"the fake rail did not receive the custody credential in the Authorization header"}},
      {"raw in the response",
       cred,
       "{\"x\":1} " + cred,
       {"the agent-facing response contains the credential"}},
      {"JSON-escaped in the response",
       cred,
       "{\"note\":" + escaped + "}",
       {"the agent-facing response contains the credential"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DemoLeakFailures(c.injected, cred, c.response), c.want);
  }
  EXPECT_THAT(DemoLeakFailures("", "", "anything"), IsEmpty());
}

TEST(DemoChecks, JournalSearchFindsEveryFormAndNamesWhatItCouldNotRead) {
  const std::string cred = R"(k&"ey)";
  std::string escaped;
  base::json::AppendQuoted(escaped, cred);
  base::testing::TempDir tmp;
  const std::string dir = tmp.Join("journal");
  ASSERT_TRUE(base::fs::MkdirAll(dir));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "a.records.jsonl"), "{\"ok\":1}\n"));
  JournalSearch clean = SearchJournal(dir, CredentialForms(cred), fsutil::RealFileSystem());
  EXPECT_EQ(clean.leak, "");
  EXPECT_EQ(clean.unreadable, "");
  // A long file, with the escaped form straddling the search's chunk edge.
  std::string big(65536 - 3, 'x');
  big += "{\"v\":" + escaped + "}\n";
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "b.receipts.jsonl"), big));
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(dir, "aa-subdir")));
  EXPECT_EQ(SearchJournal(dir, CredentialForms(cred), fsutil::RealFileSystem()).leak,
            "b.receipts.jsonl");
  EXPECT_EQ(SearchJournal(dir, CredentialForms(""), fsutil::RealFileSystem()).leak, "");
  JournalSearch absent =
      SearchJournal(tmp.Join("absent"), CredentialForms(cred), fsutil::RealFileSystem());
  EXPECT_EQ(absent.leak, "");
  EXPECT_THAT(absent.unreadable, StartsWith("unreadable journal directory: open "));
}

// A file the search cannot read is named with the reason, never as the file
// that holds the credential.
TEST(DemoChecks, AnUnreadableJournalFileIsNamedAndNeverCalledALeak) {
  const std::string cred = R"(k&"ey)";
  base::testing::TempDir tmp;
  const std::string dir = tmp.Join("journal");
  ASSERT_TRUE(base::fs::MkdirAll(dir));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "a.records.jsonl"), "{\"ok\":1}\n"));
  ASSERT_TRUE(base::fs::Symlink("/nonexistent", base::fs::Join(dir, "0-link")));
  JournalSearch unreadable = SearchJournal(dir, CredentialForms(cred), fsutil::RealFileSystem());
  EXPECT_EQ(unreadable.leak, "");
  EXPECT_THAT(unreadable.unreadable, StartsWith("unreadable journal file 0-link: open "));

  DemoRun run;
  const std::vector<std::string> failures =
      DemoActionFailures(run, cred, dir, fsutil::RealFileSystem()).failures;
  EXPECT_THAT(failures,
              Contains(StartsWith("the journal on disk could not be searched for the credential "
                                  "(unreadable journal file 0-link: open ")));
  EXPECT_THAT(failures, Not(Contains(HasSubstr("contains the credential"))));
}

TEST(DemoChecks, ActionFailuresOfARefusedAction) {
  base::testing::TempDir tmp;
  DemoRun run;
  run.resp.action_response.allowed = false;
  run.resp.action_response.reason = "no scope";
  DemoFindings f = DemoActionFailures(run, "secret", tmp.path(), fsutil::RealFileSystem());
  EXPECT_THAT(
      f.failures,
      ElementsAre(
          "the action was not allowed: no scope", "the fake rail saw 0 calls, want exactly 1",
          "the fake rail did not receive the custody credential in the Authorization header",
          "the rail outcome is not a confirmed execution: {Executed:false StatusCode:0 "
          "RailEffectID: RailConfirmed:false LatencyAdded:0s ResponseDigest: "
          "Result:<nil> ResultResourceID:}",
          "the receipt class is denied, rail_confirmed=false",
          "the receipt does not carry the rail's own effect id"));
  EXPECT_EQ(f.journal.leak, "");
  EXPECT_EQ(f.journal.unreadable, "");
}

TEST(DemoEvidence, GoldenFileReadBack) {
  base::testing::TempDir tmp;
  const coverage::RailEvidence e{.intent_id = "int_1",
                                 .rail_effect_id = "rail_eff_00aa11bb22cc",
                                 .confirmed_at = base::Time::Unix(1768478400, 120000000),
                                 .source = "in-process fake rail (tevuctl demo)"};
  const std::string path = tmp.Join("rail.json");
  std::ostringstream err;
  base::Result<fsutil::OutputFile> out =
      fsutil::CheckOutputFile(path, fsutil::DocumentKind::kRailEvidence, fsutil::RealFileSystem());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(DemoWriteEvidence(*out, e, err, fsutil::RealFileSystem()), 0) << err.str();
  EXPECT_EQ(*base::fs::ReadFile(path),
            "{\n"
            "  \"schema\": \"tevu/rail-evidence/1\",\n"
            "  \"evidence\": [\n"
            "    {\n"
            "      \"intent_id\": \"int_1\",\n"
            "      \"rail_effect_id\": \"rail_eff_00aa11bb22cc\",\n"
            "      \"confirmed_at\": \"2026-01-15T12:00:00.12Z\",\n"
            "      \"source\": \"in-process fake rail (tevuctl demo)\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  base::Result<std::vector<coverage::RailEvidence>> back =
      LoadRailEvidence(path, fsutil::RealFileSystem());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].intent_id, e.intent_id);
  EXPECT_EQ((*back)[0].rail_effect_id, e.rail_effect_id);
  EXPECT_EQ((*back)[0].confirmed_at, e.confirmed_at);
  EXPECT_EQ((*back)[0].source, e.source);
  EXPECT_EQ(*MarshalRailEvidenceFile({}),
            "{\n  \"schema\": \"tevu/rail-evidence/1\",\n  \"evidence\": []\n}\n");
  EXPECT_EQ(DemoWriteEvidence(fsutil::OutputFile(), e, err, fsutil::RealFileSystem()), 0);
}

}  // namespace
}  // namespace tevu::tevuctl::demo
