/*
 * Drives an access-request register through its public calls and its commit core, then checks the
 * returned errors, the bytes on disk and the evidence in a fake journal. A change flows in one
 * direction: the approval is checked, the evidence is sealed in the journal, a hashed and numbered
 * line is appended to the data file, and the head file is then replaced to commit to the line
 * count and last hash. Most tests stop that path at one step or damage one file, then open the
 * register again as a writer, as a read-only reader or through the migration read. Approvals,
 * journal, clock and directory belong to the fixture and outlast a store, so a reopened store
 * meets the evidence its predecessor sealed. A store has to be closed before another writer opens
 * the same directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/access/access.h"
#include "internal/access/fixture_test.h"
#include "internal/access/internal.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::access {
namespace {

using testing::At;
using testing::Granted;
using testing::JIT;
using testing::kDay;
using testing::kHour;
using testing::kT0;

// Prefix of the messages that come with ErrInvalid. Expected texts are spelled out in full after
// it, so a change of wording in the store fails these tests.
const std::string kInv = "access: invalid access request: ";
// Prefix of the messages that come with ErrIntegrity, used wherever stored bytes contradict each
// other.
const std::string kIntegrity = "access: stored file failed integrity verification: ";

// Adds direct access to the commit core and a way to capture the files around one append. The
// opening, raising and file-reading helpers come from the base fixture.
class AccessStoreTest : public testing::StoreTest {
 protected:
  // Writes `next` through the transition core, as the decision operations do.
  base::Result<Request> Commit(AccessStore& st, const Request& next,
                               std::optional<internal::Evidence> ev) {
    // The call goes to impl() directly rather than through a public operation, so the store's
    // mutex is taken here and held until Commit has returned.
    std::unique_lock lock(st.impl().mu);
    return st.impl().Commit(next, ev);
  }
  // Builds evidence whose reason is the word and its time, such as "granted at" followed by the
  // time. `allowed` defaults to false, so only grants and standing reviews pass true; denials,
  // revocations and break-glass reviews are recorded as giving no authority.
  static internal::Evidence Event(std::string word, base::Time at, bool allowed = false) {
    return internal::Evidence{word, at, word + " at " + internal::MessageTime(at), allowed};
  }
  // The register's files before and after the second of two requests raised
  // each by a store of its own.
  struct TwoRaised {
    // "Before" means one request on file and "after" means two, so lines_after begins with
    // lines_before and the rest is exactly the second line.
    std::string lines_before, head_before, lines_after, head_after;
  };
  // Reads both files ahead of each raise and overwrites the values, so after the loop the "before"
  // pair is what stood between the two requests. Problems are reported with EXPECT, which does not
  // stop the caller; callers check HasFailure() before they use the result.
  TwoRaised RaiseTwo(const Request& first, const Request& second) {
    TwoRaised out;
    for (const Request* r : {&first, &second}) {
      out.lines_before = Read(internal::kLinesFile);
      out.head_before = Read(internal::kHeadFile);
      // A new store for each request, closed again below, because the next MustOpen would be
      // refused while this one still held the directory.
      auto st = MustOpen();
      EXPECT_TRUE(Raise(*st, *r));
      EXPECT_TRUE(st->Close());
    }
    out.lines_after = Read(internal::kLinesFile);
    out.head_after = Read(internal::kHeadFile);
    return out;
  }
};

// Draws every random byte as 0xab, so a store's id is known to the test.
class FixedRandom final : public base::crypto::RandomSource {
 public:
  // Ignores how many bytes are asked for and cannot fail, so the result does not depend on the
  // order or size of the draws.
  base::Result<void> Fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t{0xab});
    return base::Ok();
  }
};
// The hex form of those 0xab bytes, as it appears under store_id in the head file.
constexpr std::string_view kFixedStoreID = "abababababababababababababababab";

// Follows one creation from an empty directory to a reopened store: evidence first, then the line,
// then the head. The head is compared byte for byte, so a change in its field order or spacing
// shows up here.
TEST_F(AccessStoreTest, EmptyDirectoryOpensEmptyAndTheFirstCreateWritesLineAndHead) {
  FixedRandom random;
  // Installed before the store opens, so the id is fixed whether it is drawn at open or at the
  // first write.
  base::crypto::ScopedRandomSource fixed(random);
  auto st = MustOpen();
  // Opening an empty directory leaves no head behind; it appears with the first write.
  EXPECT_FALSE(base::fs::Stat(Path(internal::kHeadFile)));
  // Starts at a value that is neither 0 nor 1, so the check below also fails if the hook never
  // runs.
  size_t lines_at_evidence = 99;
  journal_.before_record = [&](const journal::AuditRecord&) { lines_at_evidence = Lines().size(); };
  auto r = Raise(*st, JIT("r1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(lines_at_evidence, 0u);  // the evidence was sealed before the line existed
  EXPECT_EQ(r->state, State::kPending);
  EXPECT_TRUE(r->created_at.Equal(kT0));

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Sequence numbers start at 1, not 0.
  EXPECT_TRUE(lines[0].starts_with(R"({"Sequence":1,"Request":{"request_id":"r1",)")) << lines[0];
  auto rec = base::json::Decode<internal::Record>(lines[0]);
  ASSERT_TRUE(rec);
  // The head repeats the hash stored in the last line, which ties the count to that line's content
  // and not just to the number of lines.
  EXPECT_EQ(Read(internal::kHeadFile), R"({"version":1,"store_id":")" + std::string(kFixedStoreID) +
                                           R"(","record_count":1,"record_hash":")" + rec->hash +
                                           "\"}\n");

  // The evidence id is tenant, request and event joined by slashes. The tenant is part of it, so
  // equal request ids in two tenants do not collide in the journal.
  auto [ev, found] = journal_.ByIntent("t1/r1/created");
  ASSERT_TRUE(found);
  EXPECT_EQ(ev.intent.tenant_id, "t1");
  EXPECT_EQ(ev.intent.actor_id, "a1");
  EXPECT_EQ(ev.intent.work_id, "w1");
  EXPECT_EQ(ev.intent.kind, "governance");
  EXPECT_EQ(ev.intent.capability, "mail.send");
  EXPECT_EQ(ev.intent.action, "read,write");
  EXPECT_EQ(ev.intent.data_class, "internal");
  EXPECT_EQ(ev.intent.tier, types::RiskTier::kR2);
  EXPECT_TRUE(ev.intent.requested_at.Equal(kT0));
  // Creating a request only records that someone asked, so its evidence is marked as not allowed,
  // in line with the reason text below.
  EXPECT_FALSE(ev.decision.allowed);
  EXPECT_EQ(ev.decision.matched_rule_id, "ADR-010/access-request");
  EXPECT_EQ(ev.decision.reason,
            "access request created for capability \"mail.send\"; pending approval apr-r1; no "
            "authority was issued");
  EXPECT_TRUE(ev.decision.decided_at.Equal(kT0));
  EXPECT_EQ(ev.policy_bundle_id, "bundle-1");

  // The comparison covers the whole request, so a field that is returned by Create but lost in the
  // stored line makes it fail.
  st = Reopen(st);
  auto again = st->Get("t1", "r1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

// Fills in the fields that only a later decision or review may set, and expects Create to clear
// them. If they survived, a caller could store a request that is already granted and never passed
// a decision.
TEST_F(AccessStoreTest, CreateNormalisesTheRequestItIsGiven) {
  auto st = MustOpen();
  Request r = JIT("r1");
  // The approval is raised for the request as it stands before the fields below are filled in, and
  // Create must still find that it covers the request.
  approvals_.Raise(r);
  r.state = State::kGranted;
  r.decided_by = base::List<std::string>{"p1"};
  r.expires_at = kT0.Add(kDay);
  r.granted_ttl = base::Duration::kMinute;
  r.reviewed_by = "p2";
  // A caller cannot backdate a request: this date is dropped and the store's clock supplies kT0.
  r.created_at = At("2020-01-01T00:00:00Z");
  auto made = st->Create(r);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->state, State::kPending);
  EXPECT_TRUE(made->decided_by.empty());
  EXPECT_TRUE(made->expires_at.IsZero());
  EXPECT_EQ(made->granted_ttl, base::Duration());
  EXPECT_TRUE(made->reviewed_by.empty());
  EXPECT_TRUE(made->created_at.Equal(kT0));
}

// Each case breaks one condition of Create and expects the exact sentinel and message. Cases can
// share the id r3 because a refused creation stores nothing; if one were accepted, the next would
// fail as a duplicate instead of for its own reason.
TEST_F(AccessStoreTest, CreateRefusesAndLeavesRegisterAndJournalUntouched) {
  auto st = MustOpen();
  ASSERT_TRUE(Raise(*st, JIT("r0")));
  struct Case {
    const char* name;
    Request request;
    std::function<void(Request&, types::Approval&)> approval;  // after Raise; nullptr: none raised
    const base::Error* sentinel;
    std::string want;
  };
  // A new request id that names the approval of r0. An approval governs at most one request, so
  // this is refused although r2 itself is free.
  Request same_approval = JIT("r2");
  same_approval.approval_id = "apr-r0";
  // In the first case both the id and the approval are already taken, and the message names the
  // id, so the id is checked before the approval. In the edited-justification case the callback
  // changes the request after the digest was taken, so the expected hash is that of the unedited
  // request.
  const Case cases[] = {
      {"same id", JIT("r0"), [](Request&, types::Approval&) {}, &ErrDuplicate(),
       "access: duplicate access request id: r0 in tenant t1"},
      {"approval already governs a request", same_approval, nullptr, &ErrDuplicate(),
       "access: duplicate access request id: approval apr-r0 already governs request r0"},
      {"approval granted", JIT("r3"),
       [](Request&, types::Approval& a) { a.state = types::ApprovalState::kGranted; },
       &ErrInvalid(),
       kInv + "approval apr-r3 is granted, so request r3 cannot be created as pending"},
      {"approval rejected", JIT("r3"),
       [](Request&, types::Approval& a) { a.state = types::ApprovalState::kRejected; },
       &ErrInvalid(),
       kInv + "approval apr-r3 is rejected, so request r3 cannot be created as pending"},
      {"approval expired", JIT("r3"),
       [](Request&, types::Approval& a) { a.state = types::ApprovalState::kExpired; },
       &ErrInvalid(),
       kInv + "approval apr-r3 is expired, so request r3 cannot be created as pending"},
      {"raised for another actor", JIT("r3"),
       [](Request&, types::Approval& a) { a.requester = "a9"; }, &ErrInvalid(),
       kInv + "approval apr-r3 was raised by a9, not actor a1"},
      {"justification edited after the digest", JIT("r3"),
       [](Request& r, types::Approval&) { r.justification = "edited"; }, &ErrInvalid(),
       kInv + "approval apr-r3 payload hash \"" + ShownDigest(JIT("r3")) +
           "\" does not cover request r3"},
      {"another tenant's approval", JIT("r3"),
       [](Request&, types::Approval& a) { a.tenant_id = "t9"; }, &ErrInvalid(),
       kInv + "approval apr-r3 belongs to tenant t9, not t1"},
      {"another intent", JIT("r3"), [](Request&, types::Approval& a) { a.intent_id = "access:r9"; },
       &ErrInvalid(),
       kInv + "approval apr-r3 governs intent \"access:r9\", not this request's intent "
              "\"access:r3\""},
      {"another work item", JIT("r3"), [](Request&, types::Approval& a) { a.work_id = "w9"; },
       &ErrInvalid(), kInv + "approval apr-r3 is bound to work w9 and request r3 names work w1"},
      {"no such approval", JIT("r4"), nullptr, &ErrInvalid(),
       kInv + "request r4 names approval apr-r4, which cannot be read: approval: approval not "
              "found"},
      {"invalid request",
       [] {
         // A ttl of zero would mean no expiry, which is refused as invalid rather than read as
         // unlimited.
         Request r = JIT("r5");
         r.ttl = base::Duration();
         return r;
       }(),
       [](Request&, types::Approval&) {}, &ErrInvalid(),
       kInv + "request r5 names a ttl of 0s; an entitlement with no expiry is a scope rewrite, "
              "not an entitlement"},
  };
  const std::string before = Read(internal::kLinesFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = c.request;
    // A case built with nullptr holds an empty std::function, which tests false here, so no
    // approval is raised for it.
    if (c.approval) {
      types::Approval a = approvals_.Raise(r);
      c.approval(r, a);
      // The changed copy is stored under the request's own tenant even when its tenant_id now says
      // t9. The lookup therefore finds a record, and the refusal comes from comparing the tenants,
      // not from a missing approval.
      approvals_.PutAt(r.tenant_id, a);
    }
    auto got = st->Create(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Comparing the whole file shows that no refused case left a line, not even a partial one.
  EXPECT_EQ(Read(internal::kLinesFile), before);
  // The approval checks run before the evidence is sealed, so the journal holds nothing for a
  // request that was refused.
  EXPECT_FALSE(journal_.ByIntent("t1/r3/created").second);
  EXPECT_FALSE(journal_.ByIntent("t1/r4/created").second);

  // A store without an approval source can be built; the gap shows only when a creation needs to
  // check one.
  Options unwired = Opts();
  unwired.approvals = nullptr;
  auto mem = NewMemStore(unwired);
  ASSERT_TRUE(mem);
  auto none = (*mem)->Create(JIT("r6"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            kInv +
                "request r6 names approval apr-r6 and no approval record is wired, so the "
                "approval cannot be checked");
}

// Evidence comes before the line, so a journal that refuses must stop both a creation and a later
// decision with nothing written.
TEST_F(AccessStoreTest, JournalThatCannotSealRefusesTheTransition) {
  auto st = MustOpen();
  journal_.refuse = base::Error::New("journal: store is closed");
  auto r = Raise(*st, JIT("r1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnrecorded()));
  EXPECT_EQ(r.error().Message(),
            "access: the transition could not be recorded in the journal: created of request r1: "
            "journal: store is closed");
  // Not even an empty data file appears, since the refusal comes before the store touches it.
  EXPECT_FALSE(base::fs::Stat(Path(internal::kLinesFile)));
  EXPECT_FALSE(st->Get("t1", "r1"));

  // A later transition that cannot be sealed leaves the stored version.
  journal_.refuse.reset();
  // Calls Create directly because the failed Raise already left the approval in place. That it
  // succeeds also shows the refused attempt did not reserve the id r1.
  ASSERT_TRUE(st->Create(JIT("r1")));
  const std::string before = Read(internal::kLinesFile);
  journal_.refuse = base::Error::New("journal: store is closed");
  auto granted = Commit(*st, Granted(*st->Get("t1", "r1"), kT0.Add(kHour)),
                        Event("granted", kT0.Add(kHour), true));
  ASSERT_FALSE(granted);
  EXPECT_TRUE(base::Is(granted.error(), ErrUnrecorded()));
  EXPECT_EQ(Read(internal::kLinesFile), before);
  // The version in memory must not move ahead of the file, or readers would see a grant that
  // disappears at the next open.
  EXPECT_EQ(st->Get("t1", "r1")->state, State::kPending);
}

// Seals evidence for r1 and r2 before the store tries to. A retry after a lost append meets
// exactly this situation, so a matching record must be accepted, while a record with a different
// reason under the same id must be refused.
TEST_F(AccessStoreTest, RepeatedEvidenceIsAcceptedOnlyWhenItDescribesTheSameTransition) {
  // Leaves the times, the capability and the data class unset, and r1 is still accepted, so the
  // match does not depend on those fields.
  auto seal = [&](std::string intent, std::string note) {
    journal::AuditRecord rec;
    rec.intent.intent_id = std::move(intent);
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = "a1";
    rec.intent.kind = "governance";
    rec.intent.action = "read,write";
    rec.decision.reason = std::move(note);
    rec.policy_bundle_id = "bundle-1";
    ASSERT_TRUE(journal_.Record(rec));
  };
  seal("t1/r1/created",
       "access request created for capability \"mail.send\"; pending approval apr-r1; no "
       "authority was issued");
  seal("t1/r2/created", "something else");
  auto st = MustOpen();
  EXPECT_TRUE(Raise(*st, JIT("r1")));
  auto other = Raise(*st, JIT("r2"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrUnrecorded()));
  EXPECT_TRUE(other.error().Message().starts_with(
      "access: the transition could not be recorded in the journal: created of request r2: "
      "journal: intent already recorded"))
      << other.error().Message();
  // Only r1 was stored; the conflict over r2 was found before its line was written.
  EXPECT_EQ(Lines().size(), 1u);
}

// A failed flush is settled before it is reported: the line is cut back,
// the store goes on, and a reopened store does not hold the request.
TEST_F(AccessStoreTest, FailedFlushIsUndoneAndNotReplayed) {
  // Declared before the store that points to it, so it is destroyed after the store.
  fsutil::testing::FaultFileSystem fs;
  Options o = Opts();
  o.fs = &fs;
  auto opened = NewFileStore(o);
  ASSERT_TRUE(opened);
  auto st = *std::move(opened);
  // An acknowledged line is in place first, so the cut has to stop at the right offset instead of
  // simply emptying the file.
  ASSERT_TRUE(Raise(*st, JIT("r0")));
  const std::string before = base::fs::ReadFile(Path(internal::kLinesFile)).value_or("");
  // The bytes of r1 have been written by the time the flush fails, so there is a line to take
  // back.
  fs.Fail(fsutil::testing::Op::kSync, Path(internal::kLinesFile), ENOSPC, 0, 1);
  auto r = Raise(*st, JIT("r1"));
  ASSERT_FALSE(r);
  // The cut succeeded, so the outcome is known: r1 is not stored. The uncertain error is kept for
  // the case where the cut fails as well.
  EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_EQ(base::fs::ReadFile(Path(internal::kLinesFile)).value_or(""), before);
  EXPECT_TRUE(st->Ready());
  ASSERT_TRUE(st->Close());
  st.reset();
  st = MustOpen();
  EXPECT_FALSE(st->Get("t1", "r1"));
  EXPECT_TRUE(st->Get("t1", "r0"));
}

// Covers the two ways an append can be lost. In the first the bytes stay in the file but the store
// cannot tell, so it stops accepting writes until it is reopened; in the second nothing was
// written and the same creation can simply be repeated.
TEST_F(AccessStoreTest, FailedAppendLatchesAndTheRetryAfterReopenCompletes) {
  fsutil::testing::FaultFileSystem fs;
  Options o = Opts();
  o.fs = &fs;
  auto opened = NewFileStore(o);
  ASSERT_TRUE(opened);
  auto st = *std::move(opened);
  // The flush fails, and so does the cut that would undo the append.
  fs.Fail(fsutil::testing::Op::kSync, Path(internal::kLinesFile), EIO, 0, 1);
  // Without this second fault the store would cut the line back and carry on, as in the test
  // above.
  fs.Fail(fsutil::testing::Op::kTruncate, Path(internal::kLinesFile), EIO, 0, 1);
  auto r = Raise(*st, JIT("r1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  // The evidence was sealed before the append, so it stays in the journal whatever happens to the
  // line.
  EXPECT_TRUE(journal_.ByIntent("t1/r1/created").second);
  EXPECT_FALSE(st->Ready());
  EXPECT_FALSE(st->Create(JIT("r2")));  // latched until reopened
  ASSERT_TRUE(st->Close());
  st.reset();

  // The write itself reached the file: the reopened store holds the request
  // and a second creation is a duplicate.
  st = MustOpen();
  auto dup = st->Create(JIT("r1"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate()));

  // An append that wrote nothing: the same creation again records the same
  // evidence, which the journal already holds, and stores the request.
  ASSERT_TRUE(st->Close());
  st.reset();
  // A new fault file system, so nothing set on the first one can affect this half of the test.
  fsutil::testing::FaultFileSystem fs2;
  o.fs = &fs2;
  opened = NewFileStore(o);
  ASSERT_TRUE(opened);
  st = *std::move(opened);
  fs2.Fail(fsutil::testing::Op::kWrite, Path(internal::kLinesFile), ENOSPC, 0, 1);
  ASSERT_FALSE(Raise(*st, JIT("r2")));
  ASSERT_TRUE(st->Close());
  st.reset();
  st = MustOpen();
  ASSERT_FALSE(st->Get("t1", "r2"));
  // The failed attempt already raised the approval and sealed the evidence, so the retry calls
  // Create alone.
  auto retried = st->Create(JIT("r2"));
  ASSERT_TRUE(retried) << retried.error().Message();
  st = Reopen(st);
  EXPECT_TRUE(st->Get("t1", "r2"));
}

// The flushed line is what makes a request durable, and the head only has to catch up. A failed
// replacement is therefore reported through HeadCommitted() instead of failing a creation that is
// already on disk.
TEST_F(AccessStoreTest, HeadReplaceFailureStillSucceedsAndTheNextOpenRepairsIt) {
  FixedRandom random;
  base::crypto::ScopedRandomSource fixed(random);
  fsutil::testing::FaultFileSystem fs;
  Options o = Opts();
  o.fs = &fs;
  auto opened = NewFileStore(o);
  ASSERT_TRUE(opened);
  auto st = *std::move(opened);
  ASSERT_TRUE(Raise(*st, JIT("r1")));
  const std::string head1 = Read(internal::kHeadFile);
  ASSERT_TRUE(st->HeadCommitted());
  // The head is replaced by a rename, so failing that step leaves the old head whole rather than
  // half written.
  fs.Fail(fsutil::testing::Op::kRename, "", EIO);
  ASSERT_TRUE(Raise(*st, JIT("r2")));
  EXPECT_EQ(Read(internal::kHeadFile), head1);  // the head lags
  // The store says so, naming the failed replacement.
  auto lag = st->HeadCommitted();
  ASSERT_FALSE(lag);
  EXPECT_NE(lag.error().Message().find("access: replace head commitment "), std::string::npos)
      << lag.error().Message();
  EXPECT_NE(lag.error().Message().find("input/output error"), std::string::npos);
  ASSERT_TRUE(st->Close());
  st.reset();
  // A read serves both lines and leaves the lagging head alone.
  Options ro = Opts();
  // A reader may not write, so it has to accept two lines against a head that commits to one.
  ro.read_only = true;
  {
    auto reader = NewFileStore(ro);
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_TRUE((*reader)->Get("t1", "r2"));
    EXPECT_EQ(Read(internal::kHeadFile), head1);
    ASSERT_TRUE((*reader)->Close());
  }
  st = MustOpen();
  auto rec = base::json::Decode<internal::Record>(Lines()[1]);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Read(internal::kHeadFile), R"({"version":1,"store_id":")" + std::string(kFixedStoreID) +
                                           R"(","record_count":2,"record_hash":")" + rec->hash +
                                           "\"}\n");
}

// The directory belongs to one writer at a time. The refused attempt must not disturb the first
// store's hold on it, and closing the first store must release it.
TEST_F(AccessStoreTest, SecondWriterIsRefusedAndTheFirstKeepsWorking) {
  auto st = MustOpen();
  auto second = NewFileStore(Opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "access: store directory " + dir_.path() + " is already open by another writer");
  EXPECT_TRUE(Raise(*st, JIT("r1")));
  EXPECT_TRUE(st->Close());
  EXPECT_TRUE(st->Close());  // a second close does nothing
  EXPECT_TRUE(NewFileStore(Opts()));
}

// Every file operation goes through the file system the store is given: the
// register opens, appends, locks and reads back on one held in memory, with
// no real directory.
TEST_F(AccessStoreTest, OpensAppendsAndReadsOnTheFileSystemItIsGiven) {
  fsutil::testing::MemoryFileSystem fs;
  // Builds a writer or a reader on the same in-memory directory, so the two differ in read_only
  // alone.
  auto opts = [&](bool read_only) {
    Options o = Opts();
    o.dir = "/mem/access";
    o.fs = &fs;
    o.read_only = read_only;
    return o;
  };
  auto missing = NewFileStore(opts(true));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("access: open access directory: "))
      << missing.error().Message();
  // A read-only open of a missing directory fails without creating it; the writer opened next does
  // create it.
  EXPECT_FALSE(fs.Stat("/mem/access"));

  auto st = NewFileStore(opts(false));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(Raise(**st, JIT("r1")));
  EXPECT_TRUE((*st)->Ready());
  auto second = NewFileStore(opts(false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "access: store directory /mem/access is already open by another writer");

  // The writer is still open at this point, so a reader neither needs nor waits for the writer's
  // hold on the directory.
  auto reader = NewFileStore(opts(true));
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_TRUE((*reader)->Get("t1", "r1"));
  EXPECT_FALSE((*reader)->Create(JIT("r2")));
  auto stored = ReadStored("/mem/access", "", fs);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].request_id, "r1");
  // Closed before the file is edited by hand and before the next writer opens, which would
  // otherwise be refused.
  ASSERT_TRUE((*st)->Close());

  // A torn tail is left alone by a reader and set aside by the next writer,
  // both on the same file system.
  const std::string lines_path = "/mem/access/" + std::string(internal::kLinesFile);
  const std::string before = *fs.Contents(lines_path);
  {
    auto f = fs.Open(lines_path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
    ASSERT_TRUE(f);
    // The start of a second line with no newline, as an append cut short would leave it.
    ASSERT_TRUE((*f)->Write(R"({"Sequence":2,"Req)"));
  }
  ASSERT_TRUE(NewFileStore(opts(true)));
  // Still different from the text before the tail, so the reader served the file without trimming
  // it. Below, the writer's open brings it back to `before`.
  EXPECT_NE(*fs.Contents(lines_path), before);
  auto again = NewFileStore(opts(false));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*fs.Contents(lines_path), before);
  EXPECT_TRUE((*again)->Get("t1", "r1"));
  EXPECT_TRUE(Raise(**again, JIT("r2")));
  // Nothing reached the real directory, which an operation that went round the given file system
  // would have touched.
  EXPECT_FALSE(base::fs::Stat(Path(internal::kLinesFile)));
}

// Each setting is refused when the store is built, not at the first request. The file store and
// the memory store share these checks and their wording, apart from the one on the directory.
TEST_F(AccessStoreTest, ConstructionRefusesAMisconfiguredStore) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // A value of a single space counts as blank. The standing case uses 400 against a maximum of
  // 365, and the break-glass case uses minus one hour.
  const Case cases[] = {
      {"no journal", [](Options& o) { o.journal = nullptr; },
       "access: a journal is required; an access request whose events are not recorded is not "
       "attributable"},
      {"blank bundle", [](Options& o) { o.bundle_id = " "; },
       "access: a policy bundle id is required; an evidence record without one cannot be "
       "replayed"},
      {"negative break-glass bound",
       [](Options& o) { o.max_break_glass_ttl = base::Duration() - kHour; },
       "access: a negative maximum break-glass ttl is not a bound"},
      {"standing bound", [](Options& o) { o.max_standing_days = 400; },
       "access: maximum standing window of 400 day(s) exceeds the product maximum of 365 day(s); "
       "a standing grant must be re-attested, and a year is the longest window TEVU will issue"},
      {"blank directory", [](Options& o) { o.dir = " "; },
       "access: file store requires a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    c.change(o);
    auto st = NewFileStore(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // The memory store has no directory, so the blank-directory case does not apply to it.
    if (o.dir != " ") {
      auto mem = NewMemStore(o);
      ASSERT_FALSE(mem);
      EXPECT_EQ(mem.error().Message(), c.want);
    }
  }
  // A failed open holds no lock.
  EXPECT_TRUE(NewFileStore(Opts()));
}

// Three requests on disk, then the file is damaged in one way.
class DamagedRegisterTest : public AccessStoreTest {
 protected:
  // Leaves three lines and a head committing to them, with the store closed so that a test can
  // edit the files and open them itself.
  void SetUp() override {
    auto st = MustOpen();
    for (const char* id : {"r1", "r2", "r3"}) ASSERT_TRUE(Raise(*st, JIT(id)));
    ASSERT_TRUE(st->Close());
    lines_ = Lines();
    ASSERT_EQ(lines_.size(), 3u);
  }
  // Replaces the data file only. The head still commits to the three lines of SetUp, which is what
  // reveals a removed tail.
  void WriteLines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    Write(internal::kLinesFile, all);
  }
  // Returns the message of a refused open, or an empty string when the open succeeds. It opens as
  // a writer, so a successful call can change the files, for example by bringing a lagging head
  // forward; read anything that must be seen unchanged before calling it.
  std::string Refusal() {
    auto st = NewFileStore(Opts());
    if (st) return "";
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity())) << st.error().Message();
    return st.error().Message();
  }
  std::vector<std::string> lines_;
};

TEST_F(DamagedRegisterTest, RewrittenLineIsRefused) {
  std::vector<std::string> lines = lines_;
  size_t at = lines[1].find("\"actor_id\":\"a1\"");
  ASSERT_NE(at, std::string::npos);
  // Swaps 15 characters for 15, so the line remains well-formed JSON of the same length and only
  // the hash gives the edit away.
  lines[1].replace(at, 15, "\"actor_id\":\"a2\"");
  WriteLines(lines);
  EXPECT_EQ(Refusal(), kIntegrity + "request r2 does not match the hash recorded beside it");
  EXPECT_EQ(ReadStored(dir_.path(), "").error().Message(),
            kIntegrity + "request r2 does not match the hash recorded beside it");
}

TEST_F(DamagedRegisterTest, ReorderedOrRemovedLinesAreRefused) {
  // The lines now carry sequences 1, 3, 2. The second position needs 2 and finds 3, so the order
  // is refused even though each line is intact.
  WriteLines({lines_[0], lines_[2], lines_[1]});
  EXPECT_EQ(Refusal(), kIntegrity + "expected sequence 2, found 3");
  // Two intact lines in the right order form a valid chain of their own. Only the head's count of
  // 3 shows that 3 - 2 = 1 line is gone.
  WriteLines({lines_[0], lines_[1]});
  EXPECT_EQ(Refusal(), kIntegrity + Path(internal::kLinesFile) +
                           " holds 2 lines and the head commitment commits to 3; 1 access "
                           "line(s) were removed from the tail");
  // The broken line is followed by another, so it cannot be the remains of an interrupted append
  // and is not set aside.
  WriteLines({lines_[0], "{\"Sequence\":2,", lines_[2]});
  EXPECT_EQ(Refusal(), kIntegrity + Path(internal::kLinesFile) +
                           " line 2 is not an access record: unexpected end of JSON input");
}

// A line that reads as two requests, the hashed one last, is refused naming
// the key: a reader that kept the first value would see a request nobody
// sealed.
TEST_F(DamagedRegisterTest, LineNamingAKeyTwiceIsRefused) {
  const std::string once = "; each key may appear only once";
  struct Case {
    std::string name, inserted, want;
  } cases[] = {
      {"exact", "\"actor_id\":\"a2\",", "json: key \"actor_id\" appears twice" + once},
      {"another case", "\"Actor_ID\":\"a2\",",
       "json: keys \"Actor_ID\" and \"actor_id\" fill one field" + once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = lines_;
    const size_t at = lines[1].find("\"actor_id\":\"a1\"");
    ASSERT_NE(at, std::string::npos);
    // The added key goes directly in front of the real one. A decoder that lets the last value win
    // would still get a1 and a matching hash, so the repeated key has to be refused while
    // decoding.
    lines[1].insert(at, c.inserted);
    WriteLines(lines);
    EXPECT_EQ(Refusal(), kIntegrity + Path(internal::kLinesFile) +
                             " line 2 is not an access record: " + c.want);
  }
}

// A head behind the chain is normal after a stop between the append and the head's replacement. A
// head that contradicts itself or the line it names is damage.
TEST_F(DamagedRegisterTest, HeadChecks) {
  auto rec = base::json::Decode<internal::Record>(lines_[0]);
  ASSERT_TRUE(rec);
  // A head lagging a valid chain is accepted and brought forward.
  Write(internal::kHeadFile,
        R"({"version":1,"record_count":1,"record_hash":")" + rec->hash + "\"}\n");
  // The head written above has no store_id and is still accepted. This open also rewrites it,
  // which the next check relies on.
  EXPECT_EQ(Refusal(), "");
  EXPECT_NE(Read(internal::kHeadFile).find("\"record_count\":3"), std::string::npos);

  const std::string head = Path(internal::kHeadFile);
  struct Case {
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {R"({"version":2,"record_count":3})",
       kIntegrity + head + " has head format version 2, want 1"},
      {R"({"version":1,"record_count":2})",
       kIntegrity + head +
           " commits to 2 line(s) and names no hash, so the line it commits to "
           "cannot be checked"},
      {R"({"version":1,"record_count":1,"record_hash":"ab"})",
       kIntegrity + Path(internal::kLinesFile) + " line 1 hashes to " + rec->hash +
           " and the head commitment records ab; the committed line was rewritten"},
      {R"({"version":1,"record_count":0,"record_hash":"ab"})",
       kIntegrity + head + " commits to no lines and names a hash, which cannot both be true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Write(internal::kHeadFile, c.head + "\n");
    EXPECT_EQ(Refusal(), c.want);
  }
  Write(internal::kHeadFile, "not json\n");
  // Only the start is compared, because the rest of the message is the JSON decoder's own text.
  EXPECT_TRUE(Refusal().starts_with(kIntegrity + head + " is not a head commitment: "));
}

// Runs the migration read and a writer's open over the same files and expects the same verdict
// from both. A copy must not be taken from a register that the store itself would refuse.
TEST_F(DamagedRegisterTest, MigrationReadChecksTheHeadAsAnOpenDoesAndWritesNothing) {
  std::vector<std::string> hashes;
  for (const std::string& l : lines_) {
    auto rec = base::json::Decode<internal::Record>(l);
    ASSERT_TRUE(rec);
    hashes.push_back(rec->hash);
  }
  // The head left by SetUp, committing to all three lines.
  const std::string committed = Read(internal::kHeadFile);
  const std::string lagging =
      R"({"version":1,"record_count":1,"record_hash":")" + hashes[0] + "\"}\n";
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> lines;  // nullopt: the data file is gone
    std::optional<std::string> head;                // nullopt: no head file
    // Zero stands for a case that must be refused; the accepted ones give the number of rows
    // expected back.
    size_t want_rows;                               // when the read is accepted
  };
  const Case cases[] = {
      {"tail cut", std::vector<std::string>{lines_[0], lines_[1]}, committed, 0},
      {"data file gone", std::nullopt, committed, 0},
      {"committed line rewritten", lines_,
       R"({"version":1,"record_count":2,"record_hash":")" + hashes[0] + "\"}\n", 0},
      {"hash without count", lines_, R"({"version":1,"record_count":0,"record_hash":"ab"})", 0},
      {"count without hash", lines_, R"({"version":1,"record_count":2})", 0},
      {"missing head", lines_, std::nullopt, 3},
      {"lagging head", lines_, lagging, 3},
      {"matching head", lines_, committed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lines) {
      WriteLines(*c.lines);
    } else {
      ASSERT_TRUE(base::fs::Remove(Path(internal::kLinesFile)));
    }
    (void)base::fs::Remove(Path(internal::kHeadFile));
    if (c.head) Write(internal::kHeadFile, *c.head);
    // Runs before Refusal(), whose writer open would repair a missing or lagging head. The head is
    // read back at once, so a change would have to come from the migration read.
    auto stored = ReadStored(dir_.path(), "");
    auto head_after = base::fs::ReadFile(Path(internal::kHeadFile));
    EXPECT_EQ(head_after ? std::optional<std::string>(*head_after) : std::nullopt, c.head);
    if (c.want_rows > 0) {
      ASSERT_TRUE(stored) << stored.error().Message();
      EXPECT_EQ(stored->size(), c.want_rows);
      EXPECT_EQ(Refusal(), "");
    } else {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(base::Is(stored.error(), ErrIntegrity()));
      EXPECT_FALSE(StoredTenants(dir_.path()));
      // The same refusal, word for word, as the store's own open.
      EXPECT_EQ(stored.error().Message(), Refusal());
    }
  }
}

// An unknown key and a key in another letter case decode to the same request, so the hash still
// matches and the store opens. The migration read hands out the stored bytes themselves, so it
// also requires the line to be exactly what encoding the request would give.
TEST_F(DamagedRegisterTest, LenientLineOpensButIsNotACanonicalCopy) {
  std::vector<std::string> lines = lines_;
  lines[2].insert(lines[2].find("\"request_id\""), "\"extra\":1,");
  size_t at = lines[2].find("\"tenant_id\"");
  lines[2].replace(at, 11, "\"TENANT_ID\"");
  WriteLines(lines);
  EXPECT_EQ(Refusal(), "");
  auto stored = ReadStored(dir_.path(), "");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(),
            kIntegrity +
                "sequence 3 is not stored in its canonical encoding, so a copy of it "
                "would not be the bytes that were verified");
}

// Request ids are unique within a tenant, not across the register, so r1 can exist in both t1 and
// t2.
TEST_F(AccessStoreTest, MigrationReadGivesVerifiedLinesPerTenant) {
  auto st = MustOpen();
  ASSERT_TRUE(Raise(*st, JIT("r1", "t2")));
  ASSERT_TRUE(Raise(*st, JIT("r1", "t1")));
  ASSERT_TRUE(Raise(*st, JIT("r2", "t2")));
  // Read while the writer is still open, so the migration read does not need the directory to
  // itself.
  auto t2 = ReadStored(dir_.path(), "t2");
  ASSERT_TRUE(t2) << t2.error().Message();
  ASSERT_EQ(t2->size(), 2u);
  EXPECT_EQ((*t2)[0].request_id, "r1");
  EXPECT_EQ((*t2)[0].sequence, 1u);
  EXPECT_EQ((*t2)[0].state, "pending");
  // The payload is the stored line itself, without its newline.
  EXPECT_EQ((*t2)[0].payload, Lines()[0]);
  // Sequences run over the whole register. The line between belongs to t1, so the rows of t2 carry
  // 1 and 3, and a gap in one tenant's rows is not a missing line.
  EXPECT_EQ((*t2)[1].sequence, 3u);
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 3u);
  // Each tenant is listed once and in name order, although t2 wrote first.
  EXPECT_EQ(*StoredTenants(dir_.path()), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(ReadStored(" ", "").error().Message(),
            "access: reading stored records requires a directory");
}

#ifndef _WIN32
// A FIFO with no writer would block a read for ever: each is refused at
// once, so the test finishing is the proof that nothing waited on it.
TEST_F(AccessStoreTest, SpecialFilesInTheRegisterAreRefusedOnEveryOpen) {
  const std::string fifo = dir_.Join("elsewhere.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const std::string&)> plant;
  };
  auto make_fifo = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
  auto link_fifo = [&](const std::string& p) { ASSERT_TRUE(base::fs::Symlink(fifo, p)); };
  auto link_device = [](const std::string& p) { ASSERT_TRUE(base::fs::Symlink("/dev/zero", p)); };
  const Case cases[] = {
      {"data file is a FIFO", "access.jsonl", make_fifo},
      {"data file links to a FIFO", "access.jsonl", link_fifo},
      {"data file links to a device", "access.jsonl", link_device},
      {"head file is a FIFO", "access.head.json", make_fifo},
      {"head file links to a FIFO", "access.head.json", link_fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.file);
    c.plant(path);
    // A link is judged by what it leads to, so it gives the same message as the special file
    // itself, and the message names the path inside the register.
    const std::string want = kIntegrity + path + " is not a regular file";
    auto st = NewFileStore(Opts());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_EQ(st.error().Message(), want);
    // The migration read opens the head and the data file as the store does.
    auto stored = ReadStored(dir_.path(), "");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().Message(), want);
    // Lstat describes the entry itself without following a link, so this shows the planted FIFO or
    // link is still there.
    auto entry = base::fs::Lstat(path);  // left as it was found
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->is_regular);
    ASSERT_TRUE(base::fs::Remove(path));
    // This open must also create neither the data file nor the head, because the next case plants
    // its entry under one of those names and would find it taken.
    EXPECT_TRUE(NewFileStore(Opts()));  // the failed open released the lock
  }
}
#endif  // !_WIN32

// A request whose line is longer than a page, so a torn append can stop
// anywhere inside it.
Request Long(std::string id) {
  Request r = JIT(std::move(id));
  // 2000 characters here and about 4460 from the thirty members below give well over 6000 bytes,
  // past the 4096-byte page the cuts are placed around.
  r.justification = std::string(2000, 'j');
  r.team_id = "team-1";
  for (int i = 0; i < 30; ++i)
    r.team_members.push_back("member-" + std::to_string(i) + std::string(140, 'm'));
  return r;
}

// Rebuilds each state that an interrupted second append can leave and opens it. r2 may be missing
// only while its line lacks its newline; once the line is whole it is served, even if the head was
// never replaced.
TEST_F(AccessStoreTest, KilledAppendAtEveryStepOpensConsistently) {
  const auto [lines_before, head_before, lines_after, head_after] =
      RaiseTwo(Long("r1"), Long("r2"));
  if (HasFailure()) return;
  // What the second append added, including its newline.
  const std::string line = lines_after.substr(lines_before.size());
  ASSERT_GT(line.size(), 4096u + 100);

  struct Step {
    std::string name;
    std::string lines, head;
    bool holds_r2;
  };
  std::vector<Step> steps;
  // The cuts fall early in the line, on both sides of the page boundary and at the very end.
  // Cutting at size - 1 loses only the newline and leaves complete JSON, which still counts as
  // torn: the newline is what makes a line whole.
  for (size_t cut : {size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097},
                     line.size() - 2, line.size() - 1}) {
    steps.push_back(
        {"torn at " + std::to_string(cut), lines_before + line.substr(0, cut), head_before, false});
  }
  steps.push_back({"line whole, head not replaced", lines_after, head_before, true});
  steps.push_back({"head replaced", lines_after, head_after, true});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Write(internal::kLinesFile, s.lines);
    Write(internal::kHeadFile, s.head);
    auto st = MustOpen();
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->Get("t1", "r1"));
    EXPECT_EQ(static_cast<bool>(st->Get("t1", "r2")), s.holds_r2);
    // The store goes on from a whole last line.
    auto next = Raise(*st, JIT("r3"));
    ASSERT_TRUE(next) << next.error().Message();
    st = Reopen(st);
    EXPECT_TRUE(st->Get("t1", "r3"));
    ASSERT_TRUE(st->Close());
    journal_.refuse.reset();
  }
  // The cut-off bytes were kept beside the register.
  auto entries = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(entries);
  int kept = 0;
  for (const auto& e : *entries) kept += e.name.starts_with("access.jsonl.torn-") ? 1 : 0;
  // One for each of the seven cuts. They all start at the same offset, so the names must differ in
  // more than the offset or later ones would replace earlier ones.
  EXPECT_EQ(kept, 7);
}

TEST_F(AccessStoreTest, TornLineThatTheHeadCommitsToIsNotMovedAside) {
  {
    auto st = MustOpen();
    ASSERT_TRUE(Raise(*st, JIT("r1")));
    ASSERT_TRUE(st->Close());
  }
  std::string lines = Read(internal::kLinesFile);
  // Ten bytes are missing from the only line, and the head already commits to that line. An
  // acknowledged request was lost, so the open is refused and the file stays as it is, unlike a
  // tail beyond the head.
  Write(internal::kLinesFile, lines.substr(0, lines.size() - 10));
  auto st = NewFileStore(Opts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
  EXPECT_EQ(Read(internal::kLinesFile), lines.substr(0, lines.size() - 10));
}

// A power loss can keep an append's newline and lose its first sector: a
// whole last line that does not decode. Beyond the head no request was
// acknowledged for it: a reader leaves it in place unserved and a writer sets
// it aside. One the head commits to, or that any line follows, is damage.
TEST_F(AccessStoreTest, UndecodableLastLineBeyondTheHeadIsSetAside) {
  const auto [lines_before, head_before, lines_after, head_after] =
      RaiseTwo(Long("r1"), Long("r2"));
  if (HasFailure()) return;
  std::string line = lines_after.substr(lines_before.size());
  ASSERT_GT(line.size(), 4096u + 100);
  // Zeroes the first 4096 bytes and keeps the length and the final newline, so the line looks
  // finished but cannot be decoded.
  line.replace(0, 4096, std::string(4096, '\0'));
  Write(internal::kLinesFile, lines_before + line);
  Write(internal::kHeadFile, head_before);
  // Counted before the read-only open, so that a side file or lock file created by the reader
  // would show up as an extra entry.
  const size_t entries = base::fs::ReadDir(dir_.path())->size();
  {
    Options ro = Opts();
    ro.read_only = true;
    auto st = NewFileStore(ro);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE((*st)->Get("t1", "r1"));
    EXPECT_FALSE((*st)->Get("t1", "r2"));
    ASSERT_TRUE((*st)->Close());
    EXPECT_EQ(Read(internal::kLinesFile), lines_before + line);
    EXPECT_EQ(Read(internal::kHeadFile), head_before);
    EXPECT_EQ(base::fs::ReadDir(dir_.path())->size(), entries);
  }
  {
    auto st = MustOpen();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(Read(internal::kLinesFile), lines_before);
    // The head already committed to one line, so setting the second aside leaves nothing in it to
    // change.
    EXPECT_EQ(Read(internal::kHeadFile), head_before);
    std::string side;
    // Kept in a variable because, before C++23, a range-for over the dereferenced temporary would
    // read entries that had already been destroyed.
    const std::vector<base::fs::DirEntry> listed = *base::fs::ReadDir(dir_.path());
    for (const auto& e : listed) {
      // The name of a set-aside file contains the offset where its bytes began, here the length of
      // the first line.
      if (e.name.starts_with("access.jsonl.torn-" + std::to_string(lines_before.size()) + "-")) {
        side = e.name;
      }
    }
    ASSERT_FALSE(side.empty());
    // The bytes are kept exactly as found, newline included.
    EXPECT_EQ(Read(side), line);
    ASSERT_TRUE(Raise(*st, JIT("r3")));
    ASSERT_TRUE(st->Close());
  }

  struct Case {
    std::string name;
    std::string lines, head;
  };
  // In the first case the head counts two lines, so the broken one was acknowledged. In the other
  // two something follows it, and even an empty line is enough to show that it was not the last
  // append.
  const Case cases[] = {
      {"the head commits to it", lines_before + line, head_after},
      {"a blank line follows it", lines_before + line + "\n", head_before},
      {"a whole line follows it", lines_before + line + lines_before, head_before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(internal::kLinesFile, c.lines);
    Write(internal::kHeadFile, c.head);
    auto st = NewFileStore(Opts());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity())) << st.error().Message();
    EXPECT_NE(st.error().Message().find(" line 2 is not an access record"), std::string::npos)
        << st.error().Message();
    // A refused open moves nothing aside, so the evidence of the damage stays in place.
    EXPECT_EQ(Read(internal::kLinesFile), c.lines);
  }
}

// The first write of a register, stopped at each of its steps or cut by a
// power loss: the head of zero lines goes first, so a first line that did
// not become durable is beyond a head and set aside; a register written
// before that head existed, whose only line lost its first sector, opens
// the same way. Every state opens, serves what was acknowledged, and goes on.
TEST_F(AccessStoreTest, FirstWriteStoppedAtEveryStepOpensConsistently) {
  FixedRandom random;
  base::crypto::ScopedRandomSource fixed(random);
  // The head of an empty register: count 0 and no record_hash, since there is no line to take one
  // from.
  const std::string zero_head = R"({"version":1,"store_id":")" + std::string(kFixedStoreID) +
                                R"(","record_count":0})"
                                "\n";
  {
    // The first line's append fails: the zero head is already there.
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(fsutil::testing::Op::kWrite, Path(internal::kLinesFile), EIO);
    Options o = Opts();
    o.fs = &fs;
    auto st = NewFileStore(o);
    ASSERT_TRUE(st) << st.error().Message();
    // The creation is reported as failed, but by then the zero head is on disk, which fixes the
    // order of the two writes.
    EXPECT_FALSE(Raise(**st, Long("r0")));
    EXPECT_EQ(Read(internal::kHeadFile), zero_head);
    ASSERT_TRUE((*st)->Close());
    // Back to an empty directory for the next block. This remove reports a missing file by
    // returning false, so it does not matter whether the failed write created the data file.
    std::filesystem::remove(Path(internal::kHeadFile));
    std::filesystem::remove(Path(internal::kLinesFile));
  }
  {
    auto st = MustOpen();
    ASSERT_TRUE(Raise(*st, Long("r1")));
    ASSERT_TRUE(st->Close());
  }
  const std::string line = Read(internal::kLinesFile);
  const std::string head = Read(internal::kHeadFile);
  ASSERT_GT(line.size(), 4096u + 100);
  std::string zeroed = line;
  zeroed.replace(0, 4096, std::string(4096, '\0'));
  struct Step {
    std::string name;
    std::string lines;
    std::optional<std::string> head;  // no head file when empty
    bool holds_r1;
  };
  // The head alone does not decide whether r1 is served: a whole line counts with a zero head or
  // with none, while a zeroed line is dropped in both cases.
  std::vector<Step> steps = {
      {"directory and lock only", "", std::nullopt, false},
      {"zero head only", "", zero_head, false},
      {"zero head, first sector of the line lost", zeroed, zero_head, false},
      {"no head, first sector of the only line lost", zeroed, std::nullopt, false},
      {"line whole, head not replaced", line, zero_head, true},
      {"line whole, no head", line, std::nullopt, true},
      {"head replaced", line, head, true},
  };
  for (size_t cut : {size_t{1}, size_t{4095}, size_t{4097}, line.size() - 1}) {
    steps.push_back({"torn at " + std::to_string(cut), line.substr(0, cut), zero_head, false});
  }
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Write(internal::kLinesFile, s.lines);
    std::filesystem::remove(Path(internal::kHeadFile));
    if (s.head) Write(internal::kHeadFile, *s.head);
    {
      // The reader goes first, because the writer's open below changes the very state that the
      // reader has to cope with.
      Options ro = Opts();
      ro.read_only = true;
      auto reader = NewFileStore(ro);
      ASSERT_TRUE(reader) << reader.error().Message();
      EXPECT_EQ(static_cast<bool>((*reader)->Get("t1", "r1")), s.holds_r1);
      ASSERT_TRUE((*reader)->Close());
      EXPECT_EQ(Read(internal::kLinesFile), s.lines);
    }
    auto st = MustOpen();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(static_cast<bool>(st->Get("t1", "r1")), s.holds_r1);
    // The writer keeps a whole line untouched and empties the file otherwise, so no fragment
    // remains in front of the next append.
    EXPECT_EQ(Read(internal::kLinesFile), s.holds_r1 ? line : "");
    auto next = Raise(*st, JIT("r3"));
    ASSERT_TRUE(next) << next.error().Message();
    st = Reopen(st);
    EXPECT_TRUE(st->Get("t1", "r3"));
    ASSERT_TRUE(st->Close());
    const std::vector<base::fs::DirEntry> listed = *base::fs::ReadDir(dir_.path());
    for (const auto& e : listed) {
      // Clears the set-aside files, so that each step starts from only the files it writes itself.
      if (e.name.starts_with("access.jsonl.torn-")) std::filesystem::remove(Path(e.name));
    }
  }
  // Without a head, only a first line can be told from damage: a later one
  // that lost its first sector is refused.
  Write(internal::kLinesFile, line + zeroed);
  std::filesystem::remove(Path(internal::kHeadFile));
  auto refused = NewFileStore(Opts());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrIntegrity())) << refused.error().Message();
  EXPECT_EQ(Read(internal::kLinesFile), line + zeroed);
}

// Sets up the two things a writer repairs, a torn tail and a lagging head, and shows that a reader
// serves the register without repairing either.
TEST_F(AccessStoreTest, ReadOnlyOpenWritesNothingAndRefusesEveryWrite) {
  Options ro = Opts();
  ro.read_only = true;
  {
    Options missing = ro;
    missing.dir = Path("absent");
    auto st = NewFileStore(missing);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("access: open access directory: "), std::string::npos)
        << st.error().Message();
    EXPECT_FALSE(base::fs::Stat(Path("absent")));
  }
  {
    auto st = MustOpen();
    ASSERT_TRUE(Raise(*st, JIT("r1")));
    ASSERT_TRUE(Raise(*st, JIT("r2")));
    ASSERT_TRUE(st->Close());
  }
  // An unacknowledged torn tail and a head that lags by one line: a writer
  // would move the tail aside and rewrite the head.
  const std::vector<std::string> lines = Lines();
  // The tail is the first 30 bytes of another line, without a newline.
  Write(internal::kLinesFile, lines[0] + "\n" + lines[1] + "\n" + lines[1].substr(0, 30));
  auto first = base::json::Decode<internal::Record>(lines[0]);
  ASSERT_TRUE(first);
  Write(internal::kHeadFile,
        R"({"version":1,"record_count":1,"record_hash":")" + first->hash + "\"}\n");
  // With the lock file gone, a reader that created one would change the entry count compared
  // below.
  ASSERT_TRUE(base::fs::Remove(Path(internal::kLockFile)));
  auto before = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(before);
  const std::string lines_before = Read(internal::kLinesFile);
  const std::string head_before = Read(internal::kHeadFile);

  auto st = NewFileStore(ro);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*st)->Get("t1", "r2"));
  auto listed = (*st)->Requests("t1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto refused = Raise(**st, JIT("r3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "access: store " + dir_.path() + " was opened read-only");
  // A read holds no lock: a second reader opens beside it.
  auto beside = NewFileStore(ro);
  EXPECT_TRUE(beside) << beside.error().Message();
  ASSERT_TRUE((*st)->Close());

  auto after = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(Read(internal::kLinesFile), lines_before);
  EXPECT_EQ(Read(internal::kHeadFile), head_before);
  // The next writer puts both right.
  auto writer = MustOpen();
  EXPECT_EQ(Read(internal::kLinesFile), lines[0] + "\n" + lines[1] + "\n");
  EXPECT_NE(Read(internal::kHeadFile).find(R"("record_count":2)"), std::string::npos);
}

// The fault found in review: a version the history rules refuse on load must
// never be written, or no tenant's requests open again.
TEST_F(AccessStoreTest, TransitionTheHistoryRulesRefuseIsNeverWritten) {
  auto st = MustOpen();
  ASSERT_TRUE(Raise(*st, testing::Standing("r1", kDay * 90)));
  const base::Time decided = kT0.Add(kHour);
  auto granted =
      Commit(*st, Granted(*st->Get("t1", "r1"), decided), Event("granted", decided, true));
  ASSERT_TRUE(granted) << granted.error().Message();

  // A review dated before the decision moves the review date backwards.
  Request review = *granted;
  review.reviewed_by = "p2";
  review.reviewed_at = kT0;
  // Ninety days from 10:00 end at 10:00 on 30 May, one hour before the date set by the 11:00
  // decision. The review date would move back, so the version is refused.
  review.expires_at = kT0.Add(kDay * 90);
  const std::string before = Read(internal::kLinesFile);
  auto refused = Commit(*st, review, Event("reviewed", kT0, true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid()));
  EXPECT_EQ(refused.error().Message(),
            kInv +
                "standing request r1 was reviewed at 2026-03-01T10:00:00Z and its review date "
                "did not move forward from 2026-05-30T11:00:00Z");
  EXPECT_EQ(Read(internal::kLinesFile), before);
  // The evidence id of a review also contains the reviewer and the time to the nanosecond, so
  // repeated reviews of one request stay separate records.
  EXPECT_FALSE(journal_.ByIntent("t1/r1/reviewed/p2/2026-03-01T10:00:00.000000000Z").second);

  // A changed fixed field is refused the same way, before any evidence.
  Request widened = *granted;
  widened.reviewed_by = "p2";
  widened.reviewed_at = decided.Add(kHour);
  // The dates are valid this time, 12:00 plus ninety days, so the changed capability is the only
  // reason for the refusal.
  widened.expires_at = widened.reviewed_at.Add(kDay * 90);
  widened.capability = "mail.admin";
  auto changed = Commit(*st, widened, Event("reviewed", widened.reviewed_at, true));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            kInv +
                "request r1 changed capability from \"mail.send\" to \"mail.admin\" after it "
                "was created");

  // The valid review goes through and the register still opens.
  widened.capability = "mail.send";
  auto ok = Commit(*st, widened, Event("reviewed", widened.reviewed_at, true));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(journal_.ByIntent("t1/r1/reviewed/p2/2026-03-01T12:00:00.000000000Z").second);
  st = Reopen(st);
  EXPECT_EQ(*st->Get("t1", "r1"), *ok);

  // The core only adds versions to a request it already holds, so a grant for an id that was never
  // created is refused as not found.
  auto missing = Commit(*st, Granted(JIT("r9"), kT0), Event("granted", kT0));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
}

// A long seeded run of every kind of transition over two tenants: after each
// one the register re-opens verified and serves exactly what was written.
TEST_F(AccessStoreTest, RandomisedTransitionsAlwaysReopenVerified) {
  // The seed is fixed and the standard defines this generator's output, so a failing step number
  // can be reproduced.
  std::mt19937 rng(20261215);
  // Gives a number from 0 to n - 1. n must be above zero, which is why the call that picks a key
  // is made only when there are keys.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto st = MustOpen();
  // The expected latest version of each request. The map is ordered, so picking a key by index
  // repeats from run to run.
  std::map<RequestKey, Request> model;
  int created = 0;
  for (int step = 0; step < 160; ++step) {
    // Moves on by 1 to 90 minutes, so each step is later than the one before and review dates can
    // move forward.
    clock_.Advance(base::Duration::kMinute * (1 + pick(90)));
    const base::Time now = clock_.Now();
    std::vector<RequestKey> keys;
    for (const auto& [k, r] : model) {
      // Revocation does not always end a request: one whose review is still open can take one more
      // transition.
      bool open_review = r.state == State::kRevoked && r.ReviewOpen();
      if (r.state == State::kPending || r.state == State::kGranted || open_review) {
        keys.push_back(k);
      }
    }
    // With nothing left to change the step must create; otherwise it creates about one time in
    // four.
    int op = keys.empty() ? 0 : pick(4);
    if (op == 0) {
      std::string tenant = pick(2) == 0 ? "t1" : "t2";
      // The counter is shared by both tenants, so an id is never used twice.
      std::string id = "r" + std::to_string(++created);
      Request r;
      switch (pick(5)) {
        case 0:
          r = JIT(id, tenant);
          break;
        case 1:
          r = testing::Standing(id, kDay * (1 + pick(90)));
          break;
        case 2:
          r = testing::BreakGlass(id);
          break;
        case 3:
          // This window starts at 22:00 and ends at 06:00, so it crosses midnight.
          r = testing::Scheduled(id, {"22:00", "06:00", "Europe/Berlin"});
          break;
        default:
          r = JIT(id, tenant, "lead");
          r.team_id = "team-1";
          r.team_members = base::List<std::string>{"m1", "m2"};
      }
      // Set for every shape, since some builders above are not given a tenant. It comes before
      // Raise so that the approval is raised for the right one.
      r.tenant_id = tenant;
      auto made = Raise(*st, r);
      ASSERT_TRUE(made) << made.error().Message();
      model[RequestKey(tenant, id)] = *made;
    } else {
      Request cur = model[keys[pick(static_cast<int>(keys.size()))]];
      Request next = cur;
      // Stays empty for a single approval that does not yet decide the request: the version is
      // stored, but there is no event to seal.
      std::optional<internal::Evidence> ev;
      if (cur.state == State::kPending) {
        int choice = pick(3);
        // With 15 names already listed, a draw of 0 falls through to the grant branch, so the list
        // stops growing.
        if (choice == 0 && next.decided_by.size() < 15) {
          // Names come from the current length, p10 and then p11, so nobody approves twice.
          next.decided_by.push_back("p" + std::to_string(next.decided_by.size() + 10));
          next.decided_at = now;
        } else if (choice != 2) {
          // Applied before Granted() builds the next version, so the grant is made from the
          // overridden request.
          ASSERT_TRUE(internal::ApplyGrantOverride(next, GrantOverride{{}, {}, 5}));
          Request g = Granted(next, now);
          next = g;
          ev = Event("granted", now, true);
        } else {
          next.state = State::kDenied;
          next.decided_by.push_back("p1");
          next.decided_at = now;
          next.reason = "no";
          ev = Event("denied", now);
        }
      } else if (cur.state == State::kGranted) {
        types::AccessDuration shape = internal::ShapeOf(cur);
        bool live = now.Before(cur.expires_at);
        // A live standing grant is reviewed about half the time and revoked otherwise. A
        // break-glass grant not yet reviewed gets its own draw in the next branch. Any other grant
        // is revoked, even if it has already expired.
        if (pick(2) == 0 && shape == types::AccessDuration::kStanding && live) {
          next.reviewed_by = "p3";
          next.reviewed_at = now;
          next.review_note = "still needed";
          // Counted from now with the review period already granted, so the date moves forward as
          // the history rules demand.
          next.expires_at = now.Add(internal::GrantedReviewTTL(cur));
          ev = Event("reviewed", now, true);
        } else if (pick(2) == 0 && shape == types::AccessDuration::kBreakGlass &&
                   cur.reviewed_at.IsZero()) {
          next.reviewed_by = "p3";
          next.reviewed_at = now;
          ev = Event("reviewed", now);
        } else {
          next.state = State::kRevoked;
          next.revoked_by = "p4";
          next.revoked_at = now;
          next.reason = "done";
          ev = Event("revoked", now);
        }
      } else {  // a revoked break-glass grant whose review is open
        next.reviewed_by = "p5";
        next.reviewed_at = now;
        ev = Event("reviewed", now);
      }
      auto wrote = Commit(*st, next, ev);
      ASSERT_TRUE(wrote) << "step " << step << ": " << wrote.error().Message();
      // Stores what Commit returned, not what was passed in, so the comparison after reopening
      // covers anything the store filled in.
      model[RequestKey(cur.tenant_id, cur.request_id)] = *wrote;
    }
    // Reopening after every step makes the store rebuild its state from the file, so a version
    // that could be written but not loaded fails at the step that wrote it.
    st = Reopen(st);
    ASSERT_NE(st, nullptr) << "step " << step;
    for (const auto& [k, r] : model) {
      auto got = st->Get(k.first, k.second);
      ASSERT_TRUE(got) << k.second;
      ASSERT_EQ(*got, r) << "step " << step << " " << k.second;
    }
  }
  // Also shows that the store writes its lines in the canonical encoding, which this read insists
  // on.
  ASSERT_TRUE(ReadStored(dir_.path(), ""));
  ASSERT_TRUE(st->Close());
  st.reset();

  // Any rewritten line is refused.
  std::vector<std::string> lines = Lines();
  // Makes sure the run was long enough for the middle line to have many others before and after
  // it.
  ASSERT_GT(lines.size(), 100u);
  std::string& mid = lines[lines.size() / 2];
  size_t at = mid.find("\"capability\":\"mail.send\"");
  ASSERT_NE(at, std::string::npos);
  // One letter changes and the 24-character length stays the same, so the JSON still decodes and
  // only the recorded hash reveals the edit.
  mid.replace(at, 24, "\"capability\":\"mail.sent\"");
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  Write(internal::kLinesFile, all);
  auto reopened = NewFileStore(Opts());
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(base::Is(reopened.error(), ErrIntegrity()));
  EXPECT_NE(reopened.error().Message().find("does not match the hash recorded beside it"),
            std::string::npos);
}

}  // namespace
}  // namespace tevu::access
