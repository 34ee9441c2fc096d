#include "internal/surface/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::surface {
namespace {

using base::testing::TempDir;

base::Time At(std::string_view text) { return *base::Time::Parse(base::kRFC3339, text); }

std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/" + std::string(name);
}

std::string Read(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? *data : std::string();
}

Surface Mailbox(std::string id = "mbx-1", std::string ref = "agent@acme.example") {
  return Surface{.surface_id = std::move(id),
                 .tenant_id = "acme",
                 .kind = kKindMailbox,
                 .provider = "m365",
                 .provider_ref = std::move(ref),
                 .data_class = types::DataClassification::kInternal,
                 .owner = "ops@acme.example",
                 .state = State::kActive,
                 .created_at = At("2026-01-02T03:04:05Z"),
                 .updated_at = At("2026-01-02T03:04:05Z")};
}

class RegisterTest : public ::testing::Test {
 protected:
  // The register at path_ on `fs`, dated by clock_.
  std::unique_ptr<Registry> Open(fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    auto r = NewFileStore(path_, fs, {.clock = &clock_});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *std::move(r) : nullptr;
  }

  TempDir dir_;
  const std::string path_ = dir_.Join("reg/surfaces.jsonl");
  base::FakeClock clock_{At("2026-02-03T04:05:06.5Z")};
};

TEST_F(RegisterTest, GoldenLines) {
  auto reg = Open();
  Surface s = Mailbox();
  s.locator = "https://admin.example/mbx";
  s.residency = "eu";
  s.custody = types::CustodyKind::kCustomerVault;
  s.created_at = At("2026-01-02T05:04:05.120+02:00");
  s.spec = Spec{{"quota", "50GB"}, {"alias", "a<b>"}};
  s.provisioned_by = "ops@acme.example";
  s.entitlement_ref = "acc_1";
  ASSERT_TRUE(reg->Register(s));
  ASSERT_TRUE(reg->Transition("acme", "mbx-1", State::kSuspended));
  Surface f = *reg->Get("acme", "mbx-1");
  f.provider_ref = "  agent2@acme.example ";
  f.state = State::kActive;
  ASSERT_TRUE(reg->Finalize(f));
  Surface p{.surface_id = "num-1",
            .tenant_id = "acme",
            .kind = kKindNumber,
            .provider = "fake",
            .owner = "ops",
            .revision = 7};
  ASSERT_TRUE(reg->Register(p));
  EXPECT_EQ(Read(path_), Read(Testdata("golden.jsonl")));
  EXPECT_EQ(base::fs::Stat(path_)->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(base::fs::Dir(path_))->mode & 0777, 0700u);

  // The same lines replay into the same register.
  auto again = Open();
  auto got = again->Get("acme", "mbx-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->revision, 2u);
  EXPECT_EQ(got->provider_ref, "agent2@acme.example");
  EXPECT_TRUE(got->created_at.Equal(s.created_at));
  EXPECT_EQ(got->created_at.Offset(), 0);  // stored in UTC
  EXPECT_EQ(got->spec, s.spec);
  EXPECT_EQ(again->Get("acme", "num-1")->revision, 7u);
}

TEST_F(RegisterTest, ReplayRefusesEachBrokenFixture) {
  struct Case {
    std::string file;
    int line;
    std::string rest;  // the text after "PATH line N"; a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"not_json.jsonl", 3, " is not a surface record: ", true},
      {"wrong_type.jsonl", 1, " is not a surface record: json: cannot unmarshal", true},
      {"version_2.jsonl", 1, " has format version 2, want 1"},
      {"no_version.jsonl", 1, " has format version 0, want 1"},
      {"bad_created_at.jsonl", 1, ": created_at: ", true},
      {"invalid_surface.jsonl", 1,
       ": surface: not registrable: surface \"mbx-1\" names Owner \"the ops team\", which is not a "
       "registered person identifier; every surface has an accountable person, and a token, a "
       "sentence or a blank is not one"},
      {"misfiled.jsonl", 1,
       " is filed under \"acme\"/\"mbx-2\" but its contents are \"acme\"/\"mbx-1\"; the key and "
       "the record must agree"},
      {"duplicate_register.jsonl", 2,
       ": surface: the surface id is already registered: surface id \"mbx-1\" in tenant \"acme\" "
       "is already registered; a surface id is registered once, and a correction is a reviewed "
       "change rather than a second line"},
      {"duplicate_ref.jsonl", 2,
       ": surface: the surface id is already registered: surface: the provider reference is "
       "already registered: provider reference \"agent@acme.example\" from provider \"m365\" in "
       "tenant \"acme\" is already registered to surface \"mbx-1\"; two surfaces cannot act "
       "through one provider reference, so surface \"mbx-1\" must be reviewed first"},
      {"transition_first.jsonl", 1,
       ": a transition for surface \"mbx-1\" in tenant \"acme\" has no registration line before "
       "it"},
      {"finalize_first.jsonl", 1,
       ": a finalize for surface \"mbx-1\" in tenant \"acme\" has no registration line before it"},
      {"transition_changes_spec.jsonl", 2,
       ": a transition for surface \"mbx-1\" changed a registration field; only State and "
       "UpdatedAt may differ"},
      {"transition_changes_revision.jsonl", 2,
       ": a transition for surface \"mbx-1\" changed a registration field; only State and "
       "UpdatedAt may differ"},
      {"transition_repeats_state.jsonl", 2,
       ": a transition for surface \"mbx-1\" repeats the state it is already in, so it records "
       "no change"},
      {"finalize_changes_owner.jsonl", 2,
       ": a finalize for surface \"mbx-1\" changed a field other than ProviderRef, State, "
       "UpdatedAt and Revision"},
      {"reactivated.jsonl", 3,
       ": surface: a deprovisioned surface cannot be reactivated: surface \"mbx-1\" is "
       "deprovisioned and cannot be reactivated; register a NEW provisioning record under a new "
       "surface id, because the deprovisioned record is the evidence that the old surface was "
       "taken away"},
      {"unknown_op.jsonl", 2, ": unknown op \"delete\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string path = dir.Join(c.file);
    const std::string fixture = Read(Testdata("replay/" + c.file));
    ASSERT_FALSE(fixture.empty());
    ASSERT_TRUE(base::fs::WriteFile(path, fixture, 0600));
    auto reg = NewFileStore(path, fsutil::RealFileSystem());
    ASSERT_FALSE(reg);
    EXPECT_TRUE(base::Is(reg.error(), ErrIntegrity()));
    const std::string head = "surface: stored file failed integrity verification: " + path +
                             " line " + std::to_string(c.line);
    if (c.prefix) {
      EXPECT_TRUE(reg.error().Message().starts_with(head + c.rest)) << reg.error().Message();
    } else {
      EXPECT_EQ(reg.error().Message(), head + c.rest);
    }
    EXPECT_EQ(Read(path), fixture);  // the file is left as it is
    // A read-only open refuses the file alike.
    auto read_only = NewFileStoreReadOnly(path, fsutil::RealFileSystem());
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(base::Is(read_only.error(), ErrIntegrity()));
    EXPECT_EQ(read_only.error().Message(), reg.error().Message());
  }
}

TEST_F(RegisterTest, ReplayAcceptsWhatTheRulesAllow) {
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(path_), 0700));
  ASSERT_TRUE(base::fs::WriteFile(path_, Read(Testdata("accepted.jsonl")), 0600));
  auto reg = Open();
  ASSERT_NE(reg, nullptr);
  // The same surface id in another tenant is another surface.
  EXPECT_TRUE(reg->Get("globex", "mbx-1"));
  // A finalize repeating state and reference raised the revision by one; its
  // own revision value was not compared. The last one cleared the reference.
  auto s = reg->Get("acme", "mbx-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->revision, 3u);
  EXPECT_EQ(s->state, State::kDeprovisioned);
  EXPECT_EQ(s->provider_ref, "");
  // The freed reference was registered again.
  EXPECT_EQ(reg->Get("acme", "mbx-3")->provider_ref, "agent@acme.example");
  auto list = reg->List("acme");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].surface_id, "mbx-1");
  EXPECT_EQ((*list)[1].surface_id, "mbx-3");
}

TEST_F(RegisterTest, OpenEdges) {
  auto none = NewFileStore("  \t ", fsutil::RealFileSystem());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "surface: a file store requires a path");

  // A missing file is an empty register; the first change creates it.
  auto reg = NewFileStore("  " + path_ + " ", fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  EXPECT_TRUE((*reg)->List("acme")->empty());
  EXPECT_FALSE(base::fs::Stat(path_));
  ASSERT_TRUE((*reg)->Register(Mailbox()));
  EXPECT_TRUE(base::fs::Stat(path_));

  // A line over the bound cannot be read.
  TempDir dir;
  const std::string long_path = dir.Join("long.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(long_path, std::string(kMaxLineBytes, 'x') + "\n", 0600));
  auto too_long = NewFileStore(long_path, fsutil::RealFileSystem());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(),
            "surface: read " + long_path + ": bufio.Scanner: token too long");
}

TEST_F(RegisterTest, ReadsNeedTenantAndID) {
  auto reg = Open();
  ASSERT_TRUE(reg->Register(Mailbox()));
  const std::string invalid = "surface: not registrable: ";
  EXPECT_EQ(reg->Get(" ", "mbx-1").error().Message(),
            invalid +
                "reading surfaces needs a tenant; the whole register is not one tenant's to "
                "read");
  EXPECT_EQ(reg->Get("acme", "").error().Message(),
            invalid + "reading a surface needs a surface id");
  EXPECT_EQ(reg->List("").error().Message(),
            invalid +
                "reading surfaces needs a tenant; the whole register is not one tenant's to "
                "read");
  EXPECT_EQ(reg->Transition("acme", " ", State::kActive).error().Message(),
            invalid + "moving a surface needs a surface id");
  auto unknown = reg->Get("acme", " mbx-1");  // looked up as given
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknown()));
  EXPECT_EQ(unknown.error().Message(),
            "surface: unknown surface: surface \" mbx-1\" is not registered in tenant \"acme\"; an "
            "unknown surface is refused rather than answered with a zero value nobody reviewed");
  Surface no_tenant = Mailbox();
  no_tenant.tenant_id = " ";
  EXPECT_EQ(reg->Register(no_tenant).error().Message(),
            invalid +
                "surface \"mbx-1\" has no TenantID; every method in this package is "
                "tenant-scoped and refuses an empty tenant, so one tenant's register is "
                "never read out of another's");
  // A copy handed out does not share the register's spec.
  Surface spec = Mailbox("mbx-2", "other@acme.example");
  spec.spec = Spec{{"a", "1"}};
  ASSERT_TRUE(reg->Register(spec));
  Surface got = *reg->Get("acme", "mbx-2");
  got.spec["a"] = "2";
  EXPECT_EQ(reg->Get("acme", "mbx-2")->spec.at("a"), "1");
}

TEST_F(RegisterTest, RegistrationRules) {
  auto reg = Open();
  Surface first = Mailbox();
  auto stored = reg->Register(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);

  auto dup = reg->Register(Mailbox("mbx-1", "fresh@acme.example"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate()));
  EXPECT_FALSE(base::Is(dup.error(), ErrDuplicateRef()));

  // The reference stays reserved, deprovisioned included.
  ASSERT_TRUE(reg->Transition("acme", "mbx-1", State::kDeprovisioned));
  auto ref = reg->Register(Mailbox("mbx-2"));
  ASSERT_FALSE(ref);
  EXPECT_TRUE(base::Is(ref.error(), ErrDuplicate()));
  EXPECT_TRUE(base::Is(ref.error(), ErrDuplicateRef()));
  EXPECT_EQ(ref.error().Message(),
            "surface: the surface id is already registered: surface: the provider reference is "
            "already registered: provider reference \"agent@acme.example\" from provider \"m365\" "
            "in tenant \"acme\" is already registered to surface \"mbx-1\"; two surfaces cannot "
            "act through one provider reference, so surface \"mbx-1\" must be reviewed first");
  // Under another provider it is another reference.
  Surface other = Mailbox("mbx-2");
  other.provider = "google";
  EXPECT_TRUE(reg->Register(other));
  // A surface that fails validation is refused as validation says.
  Surface bad = Mailbox("mbx-3", "x@acme.example");
  bad.owner = "";
  EXPECT_TRUE(base::Is(reg->Register(bad).error(), ErrInvalid()));
}

TEST_F(RegisterTest, StateTable) {
  const State all[] = {State::kProvisioning, State::kActive, State::kSuspended,
                       State::kDeprovisioned};
  for (State from : all) {
    for (State to : all) {
      for (bool with_ref : {true, false}) {
        if (from == State::kActive && !with_ref) continue;  // not registrable
        SCOPED_TRACE(String(from) + " -> " + String(to) + (with_ref ? " with ref" : " no ref"));
        TempDir dir;
        auto opened =
            NewFileStore(dir.Join("r.jsonl"), fsutil::RealFileSystem(), {.clock = &clock_});
        ASSERT_TRUE(opened);
        Registry& reg = **opened;
        Surface s = Mailbox("s1", with_ref ? "ref-1" : "");
        s.state = from;
        ASSERT_TRUE(reg.Register(s));
        const std::string before = Read(dir.Join("r.jsonl"));
        auto moved = reg.Transition("acme", "s1", to);
        const std::string after = Read(dir.Join("r.jsonl"));
        if (from == State::kDeprovisioned && to != State::kDeprovisioned) {
          ASSERT_FALSE(moved);
          EXPECT_TRUE(base::Is(moved.error(), ErrDeprovisioned()));
          EXPECT_EQ(after, before);
        } else if (from == to) {
          ASSERT_TRUE(moved);
          EXPECT_EQ(after, before);  // nothing written
          EXPECT_TRUE(moved->updated_at.Equal(s.updated_at));
        } else if (to == State::kActive && !with_ref) {
          ASSERT_FALSE(moved);
          EXPECT_TRUE(base::Is(moved.error(), ErrInvalid()));
          EXPECT_TRUE(moved.error().Message().starts_with(
              "cannot move surface \"s1\" to active: surface: not registrable: surface \"s1\" is "
              "active with no provider reference"))
              << moved.error().Message();
          EXPECT_EQ(after, before);
        } else {
          ASSERT_TRUE(moved) << moved.error().Message();
          EXPECT_EQ(moved->state, to);
          EXPECT_TRUE(moved->updated_at.Equal(clock_.Now()));
          EXPECT_EQ(moved->revision, 1u);
          EXPECT_GT(after.size(), before.size());
        }
      }
    }
  }
}

TEST_F(RegisterTest, TransitionToAnUnknownState) {
  auto reg = Open();
  ASSERT_TRUE(reg->Register(Mailbox()));
  for (int64_t n : {4, -1}) {
    auto r = reg->Transition("acme", "mbx-1", static_cast<State>(n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(),
              "surface: not registrable: surface \"mbx-1\" cannot move to state " +
                  std::to_string(n) +
                  "; the states are provisioning, active, suspended, deprovisioned");
  }
}

TEST_F(RegisterTest, FinalizeRevisionsAndReferences) {
  auto reg = Open();
  Surface pending = Mailbox("mbx-1", "");
  pending.state = State::kProvisioning;
  ASSERT_TRUE(reg->Register(pending));
  ASSERT_TRUE(reg->Register(Mailbox("mbx-2", "held@acme.example")));

  Surface read = *reg->Get("acme", "mbx-1");
  Surface confirmed = read;
  confirmed.provider_ref = " made@acme.example ";
  confirmed.state = State::kActive;
  auto f = reg->Finalize(confirmed);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->revision, 2u);
  EXPECT_EQ(f->provider_ref, "made@acme.example");

  // The same earlier read again is stale.
  auto stale = reg->Finalize(confirmed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrRevision()));
  EXPECT_TRUE(base::Is(stale.error(), ErrInvalid()));
  EXPECT_EQ(stale.error().Message(),
            "surface: not registrable: the surface revision does not match: surface \"mbx-1\" is "
            "at revision 2, not 1");

  // Another surface's reference is refused; its own again is not.
  Surface steal = *f;
  steal.provider_ref = "held@acme.example";
  auto refused = reg->Finalize(steal);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrDuplicateRef()));
  auto same = reg->Finalize(*f);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 3u);  // a finalize is never "no change"

  // Deprovisioned with no reference frees it; the surface is then final.
  Surface gone = *same;
  gone.provider_ref = "";
  gone.state = State::kDeprovisioned;
  ASSERT_TRUE(reg->Finalize(gone));
  EXPECT_TRUE(reg->Register(Mailbox("mbx-3", "made@acme.example")));
  Surface back = *reg->Get("acme", "mbx-1");
  back.state = State::kActive;
  back.provider_ref = "new@acme.example";
  auto revived = reg->Finalize(back);
  ASSERT_FALSE(revived);
  EXPECT_TRUE(base::Is(revived.error(), ErrDeprovisioned()));
  EXPECT_EQ(revived.error().Message(),
            "surface: a deprovisioned surface cannot be reactivated: surface \"mbx-1\" is "
            "deprovisioned and cannot be finalized back to life");
  Surface invalid = *reg->Get("acme", "mbx-3");
  invalid.state = State::kActive;
  invalid.provider_ref = "  ";
  auto no_ref = reg->Finalize(invalid);
  ASSERT_FALSE(no_ref);
  EXPECT_TRUE(no_ref.error().Message().starts_with("cannot finalize surface \"mbx-3\": "));

  // All of it replays to the same state.
  auto again = Open();
  EXPECT_EQ(again->List("acme")->size(), 3u);
  EXPECT_EQ(again->Get("acme", "mbx-1")->revision, 4u);
  EXPECT_EQ(again->Get("acme", "mbx-1")->state, State::kDeprovisioned);
  EXPECT_FALSE(again->Register(Mailbox("mbx-4", "held@acme.example")));
  EXPECT_TRUE(again->Register(Mailbox("mbx-4", "spare@acme.example")));
}

TEST_F(RegisterTest, LineBound) {
  auto reg = Open();
  // Find the Spec value length that makes the line with its newline exactly
  // the bound, from the length of a line with an empty value.
  Surface probe = Mailbox("big", "");
  probe.state = State::kProvisioning;
  probe.spec = Spec{{"blob", "x"}};
  ASSERT_TRUE(reg->Register(probe));
  const size_t base_line = Read(path_).size();  // with its newline, value of 1 byte
  Surface big = probe;
  big.surface_id = "big2";
  // The value grows by the difference; "big2" adds a byte in each of the two
  // places the id is written.
  big.spec["blob"] =
      base::text::Repeat("blob-", kMaxLineBytes).substr(0, kMaxLineBytes - base_line - 1);
  ASSERT_TRUE(reg->Register(big)) << "line of exactly the bound";
  EXPECT_EQ(Read(path_).size() - base_line, kMaxLineBytes);

  Surface over = big;
  over.surface_id = "big3";
  over.spec["blob"] += "-";
  const std::string before = Read(path_);
  auto r = over.Validate();
  ASSERT_TRUE(r);
  auto refused = reg->Register(over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid()));
  EXPECT_EQ(refused.error().Message(),
            "surface: not registrable: a surface record of 1048577 bytes exceeds the "
            "1048576-byte loader bound (including the newline)");
  EXPECT_EQ(Read(path_), before);
  auto again = Open();
  EXPECT_EQ(again->Get("acme", "big2")->spec.at("blob").size(), big.spec.at("blob").size());
}

// A flush that fails is undone before it is reported: the register goes on,
// and a reopened one does not hold the change.
TEST_F(RegisterTest, FailedFlushIsUndoneAndNotReplayed) {
  fsutil::testing::FaultFileSystem fs;
  auto reg = Open(fs);
  ASSERT_TRUE(reg->Register(Mailbox()));
  const std::string before = Read(path_);
  fs.Fail(fsutil::testing::Op::kSync, path_, EIO, 0, 1);
  auto failed = reg->Register(Mailbox("mbx-2", "b@acme.example"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), fsutil::ErrAppendUncertain()));
  EXPECT_FALSE(reg->Get("acme", "mbx-2"));
  EXPECT_EQ(Read(path_), before);
  EXPECT_FALSE(Open()->Get("acme", "mbx-2"));
  ASSERT_TRUE(reg->Transition("acme", "mbx-1", State::kSuspended));
  EXPECT_EQ(Open()->Get("acme", "mbx-1")->state, State::kSuspended);
}

TEST_F(RegisterTest, UncertainAppendLatchesUntilReopened) {
  fsutil::testing::FaultFileSystem fs;
  auto reg = Open(fs);
  ASSERT_TRUE(reg->Register(Mailbox()));
  // The flush fails, and so does the cut that would undo the append.
  fs.Fail(fsutil::testing::Op::kSync, path_, EIO, 0, 1);
  fs.Fail(fsutil::testing::Op::kTruncate, path_, EIO, 0, 1);
  auto failed = reg->Register(Mailbox("mbx-2", "b@acme.example"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), fsutil::ErrAppendUncertain()));
  EXPECT_FALSE(reg->Get("acme", "mbx-2"));  // memory did not move ahead of the file

  auto later = reg->Transition("acme", "mbx-1", State::kSuspended);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), failed.error().Message());
  EXPECT_TRUE(reg->Get("acme", "mbx-1"));  // reads still answer

  auto again = Open();  // replays what reached the disk and clears the latch
  EXPECT_TRUE(again->Get("acme", "mbx-2"));
  EXPECT_TRUE(again->Transition("acme", "mbx-1", State::kSuspended));
}

TEST_F(RegisterTest, FileEnds) {
  auto reg = Open();
  ASSERT_TRUE(reg->Register(Mailbox("a", "ra")));
  ASSERT_TRUE(reg->Register(Mailbox("b", "rb")));
  const std::string two = Read(path_);
  ASSERT_TRUE(reg->Register(Mailbox("c", "rc")));

  // Whole lines removed from the end are not noticed.
  ASSERT_TRUE(base::fs::WriteFile(path_, two, 0600));
  auto cut = Open();
  EXPECT_EQ(cut->List("acme")->size(), 2u);

  // A complete last line without its newline opens; the next change is
  // refused by the append's boundary check and latches.
  ASSERT_TRUE(base::fs::WriteFile(path_, two.substr(0, two.size() - 1), 0600));
  auto unterminated = Open();
  EXPECT_EQ(unterminated->List("acme")->size(), 2u);
  auto r = unterminated->Register(Mailbox("d", "rd"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_FALSE(unterminated->Transition("acme", "a", State::kSuspended));
}

TEST_F(RegisterTest, TornFinalLineIsMovedAside) {
  auto reg = Open();
  ASSERT_TRUE(reg->Register(Mailbox("a", "ra")));
  Surface big = Mailbox("b", "rb");
  big.spec = Spec{{"notes", base::text::Repeat("notes-", 1500)}};  // longer than a page
  ASSERT_TRUE(reg->Register(big));
  const std::string whole = Read(path_);
  const size_t first = whole.find('\n') + 1;
  // Cuts inside the second line, as an interrupted append leaves it (a cut
  // just before the newline leaves a whole record, which opens as it is).
  for (size_t keep : {first + 1, first + 4096, whole.size() - 2}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(base::fs::WriteFile(path_, whole.substr(0, keep), 0600));
    auto opened = Open();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->Get("acme", "a"));
    EXPECT_FALSE(opened->Get("acme", "b"));
    // The open is a read: it serves what is whole and writes nothing, even
    // where nothing could be written (a full disk).
    EXPECT_EQ(Read(path_), whole.substr(0, keep));
    fsutil::testing::FaultFileSystem full;
    full.Fail(fsutil::testing::Op::kWrite, "", ENOSPC);
    full.LimitSpace(0);  // no file can be created; the register is still read
    auto while_full = Open(full);
    ASSERT_NE(while_full, nullptr);
    EXPECT_EQ(while_full->List("acme")->size(), 1u);
    EXPECT_EQ(full.Calls(fsutil::testing::Op::kWrite), 0);
    // A change sets the torn line aside before it appends; on a full disk it
    // fails and the register still reads.
    EXPECT_FALSE(while_full->Transition("acme", "a", State::kSuspended));
    EXPECT_EQ(Read(path_), whole.substr(0, keep));
    EXPECT_EQ(Open()->List("acme")->size(), 1u);

    ASSERT_TRUE(opened->Register(big));  // the change sets the torn line aside first
    EXPECT_EQ(Read(path_), whole);
    // The torn bytes are kept beside the register.
    bool kept = false;
    auto entries = base::fs::ReadDir(base::fs::Dir(path_));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name.find(".torn-") == std::string::npos) continue;
      kept =
          Read(base::fs::Join(base::fs::Dir(path_), e.name)) == whole.substr(first, keep - first);
      ASSERT_TRUE(base::fs::Remove(base::fs::Join(base::fs::Dir(path_), e.name)));
    }
    EXPECT_TRUE(kept);
  }
}

// A power loss can keep an append's newline and lose its first sector: a
// final line that begins with zero bytes was never flushed, so no change was
// answered for it. An open serves what is before it and writes nothing; the
// next change sets it aside. Anywhere else such a line is damage.
TEST_F(RegisterTest, FinalLineThatLostItsFirstSectorIsSetAside) {
  Surface big = Mailbox("b", "rb");
  big.spec = Spec{{"notes", base::text::Repeat("notes-", 1500)}};  // longer than a page
  {
    auto reg = Open();
    ASSERT_TRUE(reg->Register(Mailbox("a", "ra")));
    ASSERT_TRUE(reg->Register(big));
  }
  const std::string whole = Read(path_);
  const size_t first = whole.find('\n') + 1;
  auto zeroed = [](std::string line) {
    line.replace(0, std::min<size_t>(4096, line.size() - 1), std::string(4096, '\0'), 0,
                 std::min<size_t>(4096, line.size() - 1));
    return line;
  };
  const std::string a = whole.substr(0, first), b = whole.substr(first);
  struct Case {
    std::string name;
    std::string content;
    std::string kept;  // what the register holds once a change set the line aside
    std::vector<std::string> served;
  } cases[] = {
      {"the only line", zeroed(b), "", {}},
      {"the last of two lines", a + zeroed(b), a, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::WriteFile(path_, c.content, 0600));
    {
      auto ro = NewFileStoreReadOnly(path_, fsutil::RealFileSystem());
      ASSERT_TRUE(ro) << ro.error().Message();
      EXPECT_EQ((*ro)->List("acme")->size(), c.served.size());
    }
    auto reg = Open();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->List("acme")->size(), c.served.size());
    EXPECT_FALSE(reg->Get("acme", "b"));
    EXPECT_EQ(Read(path_), c.content);
    ASSERT_TRUE(reg->Register(Mailbox("c", "rc")));
    EXPECT_TRUE(Read(path_).starts_with(c.kept + "{"));
    EXPECT_EQ(Open()->List("acme")->size(), c.served.size() + 1);
    bool kept = false;
    auto entries = base::fs::ReadDir(base::fs::Dir(path_));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name.find(".torn-") == std::string::npos) continue;
      kept = Read(base::fs::Join(base::fs::Dir(path_), e.name)) == zeroed(b);
      ASSERT_TRUE(base::fs::Remove(base::fs::Join(base::fs::Dir(path_), e.name)));
    }
    EXPECT_TRUE(kept);
  }
  // Followed by another line, or not begun by a lost sector, it is damage.
  for (const std::string& content : {zeroed(b) + a, a + "{\"version\":\"one\"}\n"}) {
    ASSERT_TRUE(base::fs::WriteFile(path_, content, 0600));
    auto refused = NewFileStore(path_, fsutil::RealFileSystem(), {.clock = &clock_});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrIntegrity())) << refused.error().Message();
    EXPECT_EQ(Read(path_), content);
  }
}

// A disk that fills: the register takes changes until the disk is full (the
// change cut short by it is taken back), every read answers while the disk
// stays full, a torn final line a crash left included, whatever little space
// comes back, and changes go on once there is room again.
TEST_F(RegisterTest, FullDiskLeavesTheRegisterReadableAndChangesResumeWithSpace) {
  fsutil::testing::FaultFileSystem disk;
  disk.LimitSpace(64 << 10);
  auto reg = Open(disk);
  ASSERT_NE(reg, nullptr);
  auto big = [](int i) {
    Surface s = Mailbox("mbx-" + std::to_string(i), "r" + std::to_string(i) + "@acme.example");
    s.spec = Spec{{"notes", base::text::Repeat("notes-", 900)}};  // longer than a page
    return s;
  };
  size_t n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 100u) << "the disk never filled";
    auto r = reg->Register(big(static_cast<int>(n)));
    if (r) continue;
    EXPECT_NE(r.error().Message().find("no space left on device"), std::string::npos)
        << r.error().Message();
    EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
    break;
  }
  ASSERT_GT(n, 0u);
  const std::string whole = Read(path_);
  ASSERT_EQ(whole.back(), '\n');  // nothing of the failed change is left
  ASSERT_TRUE(base::fs::WriteFile(path_, whole + whole.substr(0, 3000), 0600));

  for (int64_t given : {0, 1 << 10, 5 << 10, 24 << 10, 90 << 10, 300 << 10}) {
    SCOPED_TRACE(given);
    disk.LimitSpace(given);
    auto reader = Open(disk);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->List("acme")->size(), n);
    EXPECT_TRUE(reader->Get("acme", "mbx-0"));
    EXPECT_EQ(Read(path_), whole + whole.substr(0, 3000));  // a read writes nothing
  }
  // Space is back: the next change sets the torn line aside and appends.
  ASSERT_TRUE(reg->Register(big(static_cast<int>(n))));
  EXPECT_EQ(Read(path_).substr(0, whole.size()), whole);
  EXPECT_EQ(Open()->List("acme")->size(), n + 1);
}

TEST_F(RegisterTest, ChangesOfAnotherRegisterAreReadFirst) {
  auto one = Open();
  auto two = Open();
  ASSERT_TRUE(one->Register(Mailbox("a", "shared")));
  // The second register learns of the first's line before it changes.
  auto dup = two->Register(Mailbox("b", "shared"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateRef()));
  EXPECT_FALSE(two->Register(Mailbox("a", "other")));
  ASSERT_TRUE(two->Transition("acme", "a", State::kSuspended));
  auto f = one->Finalize(*one->Get("acme", "a"));  // one still holds revision 1: current
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->state, State::kActive);
  EXPECT_TRUE(Open()->Get("acme", "a"));
}

TEST_F(RegisterTest, OpensWaitsForTheLockAndAppendsOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem memory;
  fsutil::testing::FaultFileSystem fs(memory);
  const std::string path = "/mem/reg/surfaces.jsonl";
  auto one = NewFileStore(path, fs, {.clock = &clock_});
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE((*one)->Register(Mailbox("a", "shared")));
  ASSERT_TRUE(memory.Contents(path));
  EXPECT_EQ(memory.Contents(path + ".lock"), std::optional<std::string>(""));

  // A change waits while another open file holds the lock, then goes on.
  auto holder = memory.OpenLockFile(path + ".lock");
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->LockExclusive());
  std::promise<void> waiting;
  bool signalled = false;
  fs.OnCall([&](const fsutil::testing::Call& call) {
    if (call.op == fsutil::testing::Op::kLock && !signalled) {
      signalled = true;
      waiting.set_value();
    }
  });
  std::thread writer([&] { EXPECT_TRUE((*one)->Register(Mailbox("b", "other"))); });
  waiting.get_future().wait();
  ASSERT_TRUE((*holder)->Close());
  writer.join();

  auto two = NewFileStore(path, memory, {.clock = &clock_});
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ((*two)->List("acme")->size(), 2u);
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

// A read-only open makes nothing on the file system, not the directory, the
// lock file or the register, whether the register is there or not, and
// leaves a torn final line as it is; its reads answer as a writer's, and its
// changes are refused before any file is touched.
TEST_F(RegisterTest, ReadOnlyOpenTakesNoLockAndCreatesNothing) {
  fsutil::testing::MemoryFileSystem memory;
  fsutil::testing::FaultFileSystem fs(memory);
  const std::string path = "/mem/reg/surfaces.jsonl";
  const fsutil::testing::Op kChanging[] = {
      fsutil::testing::Op::kWrite,     fsutil::testing::Op::kSync,
      fsutil::testing::Op::kChmod,     fsutil::testing::Op::kRename,
      fsutil::testing::Op::kRemove,    fsutil::testing::Op::kTruncate,
      fsutil::testing::Op::kMkdirAll,  fsutil::testing::Op::kOpenLockFile,
      fsutil::testing::Op::kLock,      fsutil::testing::Op::kRemoveAll,
      fsutil::testing::Op::kMkdirTemp,
  };
  auto changed_nothing = [&] {
    for (fsutil::testing::Op op : kChanging) {
      EXPECT_EQ(fs.Calls(op), 0) << "operation " << static_cast<int>(op);
    }
  };

  EXPECT_EQ(NewFileStoreReadOnly(" \t", fs).error().Message(),
            "surface: a file store requires a path");
  // Not written yet, its directory missing too: an empty register.
  auto empty = NewFileStoreReadOnly("  " + path + " ", fs);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE((*empty)->List("acme")->empty());
  EXPECT_TRUE(base::Is((*empty)->Get("acme", "a").error(), ErrUnknown()));
  EXPECT_FALSE(memory.Lstat("/mem"));
  changed_nothing();

  // Written by a writer, which made the lock file; the reader neither needs
  // it nor makes it again, and leaves the torn tail of an append cut short.
  {
    auto writer = NewFileStore(path, memory, {.clock = &clock_});
    ASSERT_TRUE(writer) << writer.error().Message();
    ASSERT_TRUE((*writer)->Register(Mailbox("a", "ra")));
    Surface big = Mailbox("b", "rb");
    big.spec = Spec{{"notes", base::text::Repeat("notes-", 1500)}};  // longer than a page
    ASSERT_TRUE((*writer)->Register(big));
    ASSERT_TRUE((*writer)->Transition("acme", "a", State::kSuspended));
  }
  const std::string whole = *memory.Contents(path);
  // The start of the long second line again, with no newline: an append cut short.
  const std::string torn = whole + whole.substr(whole.find('\n') + 1, 5000);
  {
    auto f = memory.Open(path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kTruncate, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(torn));
    ASSERT_TRUE((*f)->Close());
  }
  ASSERT_TRUE(memory.Remove(path + ".lock"));
  auto reg = NewFileStoreReadOnly(path, fs);
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ((*reg)->Get("acme", "a")->state, State::kSuspended);
  EXPECT_EQ((*reg)->Get("acme", "b")->spec.at("notes").size(), 9000u);
  EXPECT_EQ((*reg)->List("acme")->size(), 2u);

  // Every change is refused, a valid one included, and writes nothing.
  const std::string refusal = "surface: register " + path + " was opened read-only";
  auto registered = (*reg)->Register(Mailbox("c", "rc"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().Message(), refusal);
  auto moved = (*reg)->Transition("acme", "a", State::kActive);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), refusal);
  auto finalized = (*reg)->Finalize(*(*reg)->Get("acme", "b"));
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().Message(), refusal);

  EXPECT_EQ(memory.Contents(path), std::optional<std::string>(torn));
  EXPECT_FALSE(memory.Contents(path + ".lock"));
  auto entries = memory.ReadDir("/mem/reg");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
  changed_nothing();
}

constexpr int kEach = 40;

// Registers kEach mailboxes of writer `args[1]` into the file `args[0]`.
TEVU_CHILD_ROLE(RegisterMailboxes) {
  auto reg = NewFileStore(args[0], fsutil::RealFileSystem());
  if (!reg) return 2;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = args[1] + "-" + std::to_string(i);
    // Both processes also try one shared id and one shared reference.
    if (i % 10 == 0) (void)(*reg)->Register(Mailbox("shared-" + std::to_string(i), "shared"));
    if (!(*reg)->Register(Mailbox("s" + n, "r" + n))) return 3;
  }
  return 0;
}

// Two processes register into one file at once; the file then replays
// holding both sets.
TEST_F(RegisterTest, TwoProcessesRegisterIntoOneFile) {
  ASSERT_TRUE(Open()->List("acme"));  // makes the directory
  std::vector<std::unique_ptr<base::testing::ProgressPipe>> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(std::make_unique<base::testing::ProgressPipe>(
        "RegisterMailboxes", std::vector<std::string>{path_, std::to_string(p)}));
  }
  for (auto& child : children) {
    const base::sys::ChildExit exit = child->Wait();
    EXPECT_EQ(exit.exit_code, 0);
  }
  auto reg = Open();
  ASSERT_NE(reg, nullptr);
  auto list = reg->List("acme");
  ASSERT_TRUE(list);
  size_t shared = 0;
  for (const Surface& s : *list) shared += s.provider_ref == "shared" ? 1 : 0;
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(list->size(), 2u * kEach + 1u);
}

// Registers (and suspends some of) mailboxes of round `args[1]` into the
// file `args[0]` until killed, reporting each registration.
TEVU_CHILD_ROLE(RegisterMailboxesForever) {
  const std::string notes = base::text::Repeat("page-", 1000);  // lines longer than a page
  auto reg = NewFileStore(args[0], fsutil::RealFileSystem());
  if (!reg) return 2;
  for (int i = 0;; ++i) {
    Surface s = Mailbox("r" + args[1] + "-" + std::to_string(i),
                        "ref-" + args[1] + "-" + std::to_string(i));
    s.spec = Spec{{"notes", notes}};
    if (!(*reg)->Register(s)) return 3;
    base::testing::ReportProgress(s.surface_id);
    if (i % 3 == 0 && !(*reg)->Transition("acme", s.surface_id, State::kSuspended)) return 4;
  }
}

// A writer killed at any moment leaves a register that opens, holding every
// change it was told had succeeded, and that takes changes again.
TEST_F(RegisterTest, KilledWriterLeavesAnOpenableRegister) {
  ASSERT_TRUE(Open()->List("acme"));                            // makes the directory
  const std::string notes = base::text::Repeat("page-", 1000);  // lines longer than a page
  size_t before = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("RegisterMailboxesForever",
                                         {path_, std::to_string(round)});
    // The kill lands some time after the writer's first change.
    const bool registered = progress.Await();
    if (registered) progress.TakeFor(std::chrono::microseconds(2000 + round * 3000));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(registered) << "the writer registered nothing: " << exit.exit_code;
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;

    auto reg = Open();
    ASSERT_NE(reg, nullptr);
    auto list = reg->List("acme");
    ASSERT_TRUE(list);
    EXPECT_GT(list->size(), before);  // this round's first change at least
    for (const Surface& s : *list) {
      if (s.surface_id.starts_with("r")) {
        EXPECT_EQ(s.SpecValue("notes"), notes);
      }
    }
    before = list->size();
    ASSERT_TRUE(reg->Register(
        Mailbox("after-" + std::to_string(round), "after-ref-" + std::to_string(round))));
    ++before;
  }
}

}  // namespace
}  // namespace tevu::surface
