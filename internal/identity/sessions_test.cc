// The console session store, in memory and bound to a directory, against a
// fake clock and a counting random source.
#include "internal/identity/sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/identity/errors.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using base::Duration;
using testing::T;

// Every byte the next value of a counter: tokens are distinct and repeatable.
class CountingSource final : public base::crypto::RandomSource {
 public:
  // The counter carries on from one call to the next and wraps from 255 to 0, so values are
  // distinct only within the first 256 bytes drawn. A test that needs more needs another source.
  base::Result<void> Fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_ = 0;
};

// GoogleTest builds a new fixture for each test, so the clock, the counter and the directory start
// afresh every time. Stores point at these members, and the tests keep them in locals, which are
// gone before the fixture is destroyed.
class SessionsTest : public ::testing::Test {
 protected:
  // Expects success: a refused open is recorded as a failure and comes back as null. Tests that
  // look for a refusal call NewSessions themselves.
  std::unique_ptr<Sessions> Open(std::string dir = "", Duration ttl = Duration(),
                                 fsutil::FileSystem* fs = nullptr) {
    // Designated initializers have to follow the declaration order of SessionOptions: ttl, clock,
    // random, dir, fs.
    auto s = NewSessions({.ttl = ttl, .clock = &clock_, .random = &random_, .dir = dir, .fs = fs});
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }
  // Derives the subject from the actor ("ada" gives "ada@idp") and uses tenant-1 throughout. A
  // failed issue yields an empty Session, so the test runs on to its own checks.
  Session Issue(Sessions& s, std::string actor = "ada", Duration ttl = Duration()) {
    base::Result<Session> r = s.Issue(nullptr, "tenant-1", actor + "@idp", actor, ttl);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Session{};
  }
  // A missing file and an empty one both read as "". The path is read from the real file system,
  // so this shows nothing of a store opened on a memory file system.
  std::string FileText() {
    base::Result<std::string> data = base::fs::ReadFile(dir_.Join("sessions.json"));
    return data ? *data : "";
  }

  // The default lifetime of 8 hours ends at 15:08:09Z from this start, a time the expiry test
  // spells out in its expected message.
  base::FakeClock clock_{T("2026-05-06T07:08:09Z")};
  CountingSource random_;
  base::testing::TempDir dir_;
};

// The ceiling applies twice, to the store's own ttl and to the one asked of Issue, with different
// messages. The two differ on negative values: the store option is refused, while Issue falls back
// to the store's default.
TEST_F(SessionsTest, TimeToLive) {
  struct Case {
    Duration ttl;
    std::string want;  // empty: accepted
  };
  // The ceiling is inclusive: exactly 12 hours is accepted and one nanosecond more is refused.
  const Case cases[] = {
      {Duration(), ""},
      {Duration::kHour * 12, ""},
      {Duration::kHour * 12 + Duration::kNanosecond,
       "identity: invalid: session ttl 12h0m0.000000001s exceeds the 12h0m0s ceiling"},
      {-Duration::kMinute, "identity: invalid: session ttl -1m0s is negative"},
  };
  for (const Case& c : cases) {
    auto s = NewSessions({.ttl = c.ttl, .clock = &clock_});
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.ttl.String();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
  std::unique_ptr<Sessions> s = Open();
  // Both zero and minus five minutes mean the store's ttl here, so each session ends 8 hours after
  // the fake clock's now.
  for (Duration ttl : {Duration(), -Duration::kMinute * 5}) {
    EXPECT_EQ(Issue(*s, "ada", ttl).expires_at, clock_.Now().Add(kDefaultSessionTTL));
  }
  base::Result<Session> r = s->Issue(nullptr, "tenant-1", "ada@idp", "ada", Duration::kHour * 13);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "identity: invalid: requested session ttl 13h0m0s exceeds the 12h0m0s ceiling");
  // The two sessions from the loop are the only ones; the refused 13-hour request left nothing
  // behind.
  EXPECT_EQ(s->Live(), 2u);
  // The subject is trimmed before it is checked, so blanks alone count as none.
  r = s->Issue(nullptr, "tenant-1", "   ", "ada", Duration());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "identity: invalid: a session requires a subject");
}

TEST_F(SessionsTest, IssueVerifyExpireRevoke) {
  std::unique_ptr<Sessions> s = Open();
  // The padding checks that identifiers are trimmed on the way in, so later lookups by tenant or
  // actor match the plain spelling.
  base::Result<Session> issued = s->Issue(nullptr, " tenant-1 ", " ada@idp ", " ada ", Duration());
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->tenant_id, "tenant-1");
  EXPECT_EQ(issued->actor_id, "ada");
  for (const std::string& t : {issued->token, issued->csrf}) {
    // 32 bytes in unpadded base64url take 43 characters: 256 bits at 6 bits each is 42.7, rounded
    // up. The alphabet below therefore has no "=".
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
  EXPECT_NE(issued->token, issued->csrf);

  base::Result<Session> v = s->Verify(issued->token);
  ASSERT_TRUE(v);
  // Verify does not hand the token back. The CSRF token is still available in plain because this
  // same store issued it.
  EXPECT_TRUE(v->token.empty());
  EXPECT_EQ(v->csrf, issued->csrf);
  // Blanks around a submitted CSRF token are ignored, but a shortened or empty one is refused.
  EXPECT_TRUE(v->CSRFAccepts(" " + issued->csrf + " "));
  EXPECT_FALSE(v->CSRFAccepts(issued->csrf.substr(1)));
  EXPECT_FALSE(v->CSRFAccepts(""));

  // Session tokens get no such leniency: one trailing space makes it a different token. Only a
  // token that is blank throughout gets the separate "empty" message.
  v = s->Verify(issued->token + " ");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "identity: unknown session");
  v = s->Verify("  ");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "identity: unknown session: empty session token");

  // The end is exclusive: at exactly expires_at the session is already over.
  clock_.Set(issued->expires_at);
  v = s->Verify(issued->token);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrExpiredSession()));
  EXPECT_EQ(v.error().Message(),
            "identity: expired session: the session ended at 2026-05-06T15:08:09Z");
  // The first Verify after the end reports the expiry and drops the session, so the same token is
  // merely unknown the second time.
  v = s->Verify(issued->token);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "identity: unknown session");

  Session other = Issue(*s);
  // Revoking is idempotent: a blank or unknown token succeeds, so signing out twice is no error.
  EXPECT_TRUE(s->Revoke("  "));
  EXPECT_TRUE(s->Revoke("no-such-token"));
  ASSERT_TRUE(s->Revoke(other.token));
  EXPECT_TRUE(base::Is(s->Verify(other.token).error(), ErrUnknownSession()));
}

TEST_F(SessionsTest, CapacityAndSweep) {
  // The ceiling is one variable for the whole process, so its value is kept here to be put back
  // after the last check.
  const size_t saved = live_session_ceiling;
  live_session_ceiling = 3;
  std::unique_ptr<Sessions> s = Open();
  // "a" ends one hour from now, "b" and "c" in two, so a one-hour step frees exactly one of the
  // three places.
  Issue(*s, "a", Duration::kHour);
  Issue(*s, "b", Duration::kHour * 2);
  Issue(*s, "c", Duration::kHour * 2);
  base::Result<Session> r = s->Issue(nullptr, "tenant-1", "d@idp", "d", Duration());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "identity: invalid: session store is at capacity (3)");
  // This lands exactly on the end of "a". The next Issue sweeps it before counting, so 3 - 1 + 1
  // leaves the store full again at 3.
  clock_.Advance(Duration::kHour);
  r = s->Issue(nullptr, "tenant-1", "d@idp", "d", Duration());
  EXPECT_TRUE(r);
  EXPECT_EQ(s->Live(), 3u);
  live_session_ceiling = saved;
}

TEST_F(SessionsTest, Administration) {
  std::unique_ptr<Sessions> s = Open(dir_.path());
  Session a = Issue(*s, "ada");
  Session b = Issue(*s, "bob");
  Session c = Issue(*s, "ada", Duration::kHour);
  ASSERT_TRUE(s->Issue(nullptr, "tenant-2", "eve@idp", "eve", Duration()));
  // An empty token gives an empty reference, not the digest of the prefix and an empty token's
  // hash.
  EXPECT_EQ(SessionReference(""), "");
  std::vector<std::string> want = {SessionReference(a.token), SessionReference(b.token),
                                   SessionReference(c.token)};
  // The listing comes in order of reference, not of issue, so the expected values are sorted the
  // same way.
  std::sort(want.begin(), want.end());
  // An empty actor scope covers every actor of the tenant. The session of "eve" stays out because
  // it belongs to tenant-2.
  auto listed = s->ManagedSessions("tenant-1", "");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const ManagedSession& m : *listed) ids.push_back(m.id);
  EXPECT_EQ(ids, want);
  clock_.Advance(Duration::kHour);  // c has expired, unswept
  // The scope "ada" matches both a and c, but c ended at this very instant, and an expired session
  // is not listed even while it is still in the table.
  listed = s->ManagedSessions("tenant-1", "ada");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, SessionReference(a.token));

  const std::string ref = SessionReference(a.token);
  // A reference has to match whole; one character short finds nothing.
  EXPECT_EQ(s->RevokeManagedSession("tenant-1", ref.substr(1), "").error().Message(),
            "identity: unknown session");
  // A wrong tenant or a scope naming another actor gets the same error as a reference that does
  // not exist, so the answer does not reveal that the session is there.
  EXPECT_TRUE(base::Is(s->RevokeManagedSession("tenant-2", ref, "").error(), ErrUnknownSession()));
  EXPECT_TRUE(
      base::Is(s->RevokeManagedSession("tenant-1", ref, "bob").error(), ErrUnknownSession()));
  // The three refused attempts must have left the session in place.
  EXPECT_TRUE(s->Verify(a.token));
  ASSERT_TRUE(s->RevokeManagedSession("tenant-1", ref, "ada"));
  EXPECT_TRUE(base::Is(s->Verify(a.token).error(), ErrUnknownSession()));

  // Closing gives up administration but not verification: listing and revoking by reference are
  // refused from here on, while Verify still answers from memory.
  ASSERT_TRUE(s->Close());
  const std::string closed = "identity: not configured: session store ownership is closed";
  EXPECT_EQ(s->ManagedSessions("tenant-1", "").error().Message(), closed);
  EXPECT_EQ(s->RevokeManagedSession("tenant-1", SessionReference(b.token), "").error().Message(),
            closed);
  EXPECT_TRUE(s->Verify(b.token));
}

TEST_F(SessionsTest, FileSurvivesARestartWithoutTokens) {
  std::vector<Session> issued;
  {
    std::unique_ptr<Sessions> s = Open(dir_.path());
    // Opening an empty directory writes no session file; the first issue creates it.
    EXPECT_FALSE(base::fs::Lstat(dir_.Join("sessions.json")));
    issued.push_back(Issue(*s, "ada"));
    issued.push_back(Issue(*s, "bob", Duration::kHour));
    const std::string text = FileText();
    for (const Session& x : issued) {
      EXPECT_EQ(text.find(x.token), std::string::npos);
      EXPECT_EQ(text.find(x.csrf), std::string::npos);
    }
    // The lock has to be released before the same directory can be opened again below.
    ASSERT_TRUE(s->Close());
  }
  std::unique_ptr<Sessions> s = Open(dir_.path());
  base::Result<Session> v = s->Verify(issued[0].token);
  ASSERT_TRUE(v) << v.error().Message();
  // The file holds only the hash of the CSRF token, so after a reload the plain value is empty.
  // CSRFAccepts still works, by comparing against the hash.
  EXPECT_TRUE(v->csrf.empty());
  EXPECT_EQ(v->csrf_hash, issued[0].csrf_hash);
  EXPECT_TRUE(v->CSRFAccepts(issued[0].csrf));
  // The other session's CSRF token is genuine but belongs elsewhere, so it must not pass here.
  EXPECT_FALSE(v->CSRFAccepts(issued[1].csrf));
  EXPECT_EQ(v->expires_at, issued[0].expires_at);
  EXPECT_EQ(s->Live(), 2u);
}

// Sessions kept open write only into the directory whose lock they hold:
// with a copy of it at its path a sign-in is refused and the copy left as it
// was, and with the directory back the next one is kept in it.
TEST_F(SessionsTest, WritesOnlyIntoTheDirectoryItLocked) {
  // A subdirectory is used so that it can be renamed within the temporary directory. It does not
  // exist yet; opening the store creates it.
  const std::string dir = dir_.Join("sessions");
  const std::string aside = dir_.Join("sessions.aside");
  std::unique_ptr<Sessions> s = Open(dir);
  ASSERT_NE(s, nullptr);
  Issue(*s, "ada");

  // The locked directory moves away under its new name, and a different one with the same files
  // takes over the path. Names and contents alone cannot tell the two apart.
  ASSERT_TRUE(base::fs::Rename(dir, aside));
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  for (const auto& [name, data] : base::testing::ReadTree(aside)) {
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, name), data, 0600));
  }
  // Taken after the copy is complete, so any later difference comes from the store.
  const auto copy = base::testing::ReadTreeEntries(dir);
  base::Result<Session> refused = s->Issue(nullptr, "tenant-1", "bob@idp", "bob", Duration());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), fsutil::ErrStoreDirMoved()));
  EXPECT_EQ(refused.error().Message(),
            "identity: store directory " + dir +
                " is no longer the one this writer locked (moved or replaced since it was "
                "opened); nothing was written");
  EXPECT_EQ(base::testing::ReadTreeEntries(dir), copy);

  ASSERT_TRUE(base::fs::RemoveAll(dir));
  ASSERT_TRUE(base::fs::Rename(aside, dir));
  // The same store writes again once its own directory is back at the path; no reopening is
  // needed.
  Session bob = Issue(*s, "bob");
  ASSERT_TRUE(s->Close());
  // A fresh load shows that the session reached the file and not just the first store's memory.
  std::unique_ptr<Sessions> reopened = Open(dir);
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->Verify(bob.token));
}

TEST_F(SessionsTest, GoldenFile) {
  std::unique_ptr<Sessions> s = Open(dir_.path());
  // The half second checks that fractions survive in the file: issued at 07:08:09.5 for one hour,
  // expiring at 08:08:09.5.
  clock_.Set(T("2026-05-06T07:08:09.5Z"));
  Session a = Issue(*s, "ada", Duration::kHour);
  // The digest is taken over the token's text as issued, not over the bytes it encodes.
  auto hex = [](std::string_view x) { return base::encoding::HexEncode(base::crypto::Sha256(x)); };
  // Compared byte for byte, so field order, spacing and the absence of a final newline are all
  // part of the format. A change here changes what existing directories hold.
  EXPECT_EQ(FileText(), "{\"schema\":\"tevu/sessions/1\",\"sessions\":[{\"token_hash\":\"" +
                            hex(a.token) +
                            "\",\"tenant\":\"tenant-1\",\"subject\":\"ada@idp\",\"actor\":\"ada\","
                            "\"csrf_hash\":\"" +
                            hex(a.csrf) +
                            "\",\"issued\":\"2026-05-06T07:08:09.5Z\",\"expires\":\"2026-05-"
                            "06T08:08:09.5Z\"}]}");
  // Revoking rewrites the file too. Removing the last session leaves an empty list, not a null or
  // a missing file.
  ASSERT_TRUE(s->Revoke(a.token));
  EXPECT_EQ(FileText(), "{\"schema\":\"tevu/sessions/1\",\"sessions\":[]}");
}

TEST_F(SessionsTest, OpensLocksAndPersistsOnTheGivenFileSystemAlone) {
  // Declared before the stores that use it, so it outlives them.
  fsutil::testing::MemoryFileSystem fs;
  const std::string dir = "/mem/sessions";
  Session a;
  {
    std::unique_ptr<Sessions> s = Open(dir, Duration(), &fs);
    ASSERT_TRUE(s);
    a = Issue(*s, "ada");
    EXPECT_TRUE(fs.Contents(dir + "/sessions.json"));
    // The directory's lock is held on that file system.
    auto second = NewSessions({.clock = &clock_, .dir = dir, .fs = &fs});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "identity: session directory " + dir + " is already open by another writer");
    ASSERT_TRUE(s->Close());
  }
  std::unique_ptr<Sessions> s = Open(dir, Duration(), &fs);
  ASSERT_TRUE(s);
  base::Result<Session> v = s->Verify(a.token);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->csrf_hash, a.csrf_hash);
  // Nothing may have leaked to the real file system under the same path.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

// Exits 0 when the session directory `args[0]` opens, 3 when it is refused.
TEVU_CHILD_ROLE(OpenSessions) { return NewSessions({.dir = args[0]}) ? 0 : 3; }

// The directory is refused both to a second store in this process and to one in another process. A
// lock owned by the process as a whole would satisfy only the second check.
TEST_F(SessionsTest, OneOwnerPerDirectory) {
  std::unique_ptr<Sessions> s = Open(dir_.path());
  auto second = NewSessions({.clock = &clock_, .dir = dir_.path()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "identity: session directory " + dir_.path() + " is already open by another writer");
  EXPECT_EQ(base::testing::RunChildRole("OpenSessions", {dir_.path()}), 3);
  ASSERT_TRUE(s->Close());
  // The first store object still exists here; Close alone is what frees the directory.
  EXPECT_TRUE(NewSessions({.clock = &clock_, .dir = dir_.path()}));
}

TEST_F(SessionsTest, LoadRefusals) {
  // 64 hexadecimal digits, the length of a SHA-256 digest, so this value passes the digest checks.
  const std::string h(64, 'a');
  auto rec = [&](std::string fields) {
    return "{\"schema\":\"tevu/sessions/1\",\"sessions\":[{" + fields + "}]}";
  };
  const std::string good = "\"tenant\":\"t\",\"subject\":\"s\",\"actor\":\"a\"";
  // These times enclose the fake clock's now, so a record is not skipped as expired and is judged
  // by its faulty field.
  const std::string times =
      ",\"issued\":\"2026-05-06T07:00:00Z\",\"expires\":\"2026-05-07T07:00:00Z\"";
  struct Case {
    std::string body;
    std::string want;  // after "identity: sessions PATH"
  };
  // Each body has one fault, so the expected message names the check that stopped it.
  const Case cases[] = {
      {"{\"schema\":", " is not a session document: "},
      {"{\"schema\":\"tevu/sessions/2\",\"sessions\":[]}",
       " has schema \"tevu/sessions/2\", want \"tevu/sessions/1\""},
      {rec("\"token_hash\":\"abc\"," + good + ",\"csrf_hash\":\"" + h + "\"" + times),
       ": identity: invalid: token_hash is not a SHA-256 hex digest"},
      {rec("\"token_hash\":\"" + h + "\",\"tenant\":\" \",\"subject\":\"s\",\"actor\":\"a\"," +
           "\"csrf_hash\":\"" + h + "\"" + times),
       ": identity: invalid: a persisted session requires a tenant"},
      {rec("\"token_hash\":\"" + h + "\",\"tenant\":\"t\",\"subject\":\"\",\"actor\":\"a\"," +
           "\"csrf_hash\":\"" + h + "\"" + times),
       ": identity: invalid: a persisted session requires a subject"},
      {rec("\"token_hash\":\"" + h + "\",\"tenant\":\"t\",\"subject\":\"s\",\"actor\":\"\"," +
           "\"csrf_hash\":\"" + h + "\"" + times),
       ": identity: invalid: a persisted session requires an actor"},
      {rec("\"token_hash\":\"" + h + "\"," + good + ",\"csrf_hash\":\"x\"" + times),
       ": identity: invalid: csrf_hash is not a SHA-256 hex digest"},
  };
  const std::string path = dir_.Join("sessions.json");
  for (const Case& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(path, c.body, 0600));
    auto s = NewSessions({.clock = &clock_, .dir = dir_.path()});
    // A refused open also has to let go of the lock, or the next round would be told that the
    // directory is already open.
    ASSERT_FALSE(s) << c.want;
    const std::string prefix = "identity: sessions " + path + c.want;
    // Only the beginning is compared, because for broken JSON the parser's own text follows.
    EXPECT_EQ(s.error().Message().substr(0, prefix.size()), prefix);
    EXPECT_EQ(*base::fs::ReadFile(path), c.body);  // nothing repaired
  }
  // Blank files, a null list and expired records load as empty.
  for (std::string body :
       {std::string(" \n"), std::string("{\"SCHEMA\":\" tevu/sessions/1 \",\"sessions\":null}"),
        rec("\"token_hash\":\"" + h + "\"," + good + ",\"csrf_hash\":\"" + h +
            "\",\"issued\":\"2026-05-01T00:00:00Z\",\"expires\":\"2026-05-06T07:08:09Z\"")}) {
    // The second body shows that the key's case and blanks around the schema value are tolerated.
    // The third expires at 07:08:09Z, exactly the clock's now, which already counts as expired.
    ASSERT_TRUE(base::fs::WriteFile(path, body, 0600));
    auto s = NewSessions({.clock = &clock_, .dir = dir_.path()});
    ASSERT_TRUE(s) << body << s.error().Message();
    EXPECT_EQ((*s)->Live(), 0u);
  }
}

TEST_F(SessionsTest, FailingWriteWithdrawsTheIssue) {
  fsutil::testing::FaultFileSystem fs;
  std::unique_ptr<Sessions> s = Open(dir_.path(), Duration(), &fs);
  Session kept = Issue(*s, "ada");
  const std::string before = FileText();
  // Set only after the first session is stored. The rename is the step that puts the finished
  // temporary file in place, so the failure comes as late as it can.
  fs.Fail(fsutil::testing::Op::kRename, "", EIO);
  base::Result<Session> r = s->Issue(nullptr, "tenant-1", "bob@idp", "bob", Duration());
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's error text follows it.
  EXPECT_EQ(r.error().Message().rfind("identity: replace " + dir_.Join("sessions.json"), 0), 0u)
      << r.error().Message();
  // The new session is taken out of memory again, so the table and the unchanged file still agree.
  EXPECT_EQ(s->Live(), 1u);
  EXPECT_EQ(FileText(), before);
  EXPECT_FALSE(base::fs::Lstat(dir_.Join("sessions.json.tmp")));
  EXPECT_TRUE(s->Verify(kept.token));
}

// A link planted at the temporary name, dangling or naming a file outside,
// is removed and never written through: the write succeeds and the target
// is neither created nor changed.
TEST_F(SessionsTest, PlantedTemporaryLinkIsReplacedNotFollowed) {
  base::testing::TempDir outside;
  const std::string existing = outside.Join("existing");
  ASSERT_TRUE(base::fs::WriteFile(existing, "kept\n", 0644));
  const std::string dangling = outside.Join("created");
  const std::string tmp = dir_.Join("sessions.json.tmp");
  std::unique_ptr<Sessions> s = Open(dir_.path());
  // The link is planted anew each round, since a successful write leaves nothing at the temporary
  // name.
  for (const std::string& target : {dangling, existing}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(base::fs::Symlink(target, tmp));
    Session issued = Issue(*s, "ada");
    EXPECT_NE(FileText().find(base::encoding::HexEncode(base::crypto::Sha256(issued.token))),
              std::string::npos);
    // Lstat examines the name itself. Stat would follow a dangling link and report it missing even
    // if it were still there.
    EXPECT_FALSE(base::fs::Lstat(tmp));
  }
  EXPECT_FALSE(base::fs::Lstat(dangling));
  EXPECT_EQ(*base::fs::ReadFile(existing), "kept\n");
  auto info = base::fs::Stat(dir_.Join("sessions.json"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_regular);
  // The outside file has mode 0644, so 0600 shows that the session file is not that target seen
  // through a link.
  EXPECT_EQ(info->mode, 0600u);
}

// The lock file is never opened through a link: a planted one fails the open
// and its target is neither created nor written.
TEST_F(SessionsTest, PlantedLockLinkIsRefused) {
  base::testing::TempDir outside;
  const std::string existing = outside.Join("existing");
  ASSERT_TRUE(base::fs::WriteFile(existing, "kept\n", 0600));
  const std::string dangling = outside.Join("created");
  const std::string lock = dir_.Join("store.lock");
  for (const std::string& target : {dangling, existing}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(base::fs::Symlink(target, lock));
    auto s = NewSessions({.clock = &clock_, .dir = dir_.path()});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "identity: open session lock " + lock + ": open " + lock + ": not a regular file");
    // The refused open leaves the link where it was, so it is cleared here for the next target.
    ASSERT_TRUE(base::fs::Remove(lock));
  }
  EXPECT_FALSE(base::fs::Lstat(dangling));
  EXPECT_EQ(*base::fs::ReadFile(existing), "kept\n");
  EXPECT_FALSE(base::fs::Lstat(dir_.Join("sessions.json")));
}

// Issues sessions in directory `args[0]` until killed; long subjects make
// each rewrite span several pages. Reports each finished rewrite.
TEVU_CHILD_ROLE(IssueForever) {
  auto s = NewSessions({.dir = args[0]});
  if (!s) return 3;
  // Every issue adds a session of over 3000 bytes and rewrites the whole list, so ten sessions
  // already make more than 30,000 bytes. The loop ends by itself only when an issue fails, for
  // instance at capacity.
  for (int i = 0;; ++i) {
    if (!(*s)->Issue(nullptr, "tenant-1", std::string(3000, 'a' + i % 26), "ada", Duration())) {
      return 4;
    }
    // Reached only after Issue has returned, so a report means that a complete file is in place.
    base::testing::ReportProgress();
  }
}

// All eight rounds share one directory, so each child has to load what the killed one before it
// left, and the file grows from round to round.
TEST_F(SessionsTest, KilledWriterLeavesAWholeFile) {
  int whole = 0;
  for (int round = 0; round < 8; ++round) {
    base::testing::ProgressPipe progress("IssueForever", {dir_.path()});
    // The kill lands during a later rewrite, however slow the machine is.
    const bool issued = progress.Await();
    // The delay grows from 0 to 49 milliseconds over the rounds, so the kills fall at different
    // points of a rewrite.
    if (issued) progress.TakeFor(std::chrono::microseconds(round * 7000));
    progress.Kill();
    // The child must be gone before the file is read and the directory reopened; until then it
    // could still be writing and holding the lock.
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(issued) << "the writer ended before its first rewrite: " << exit.exit_code;
    const std::string text = FileText();
    if (text.empty()) continue;  // killed before the first write
    base::Result<base::json::Value> parsed = base::json::ParseOne(text);
    ASSERT_TRUE(parsed) << "round " << round << ": torn file of " << text.size() << " bytes";
    // Opens with the system clock, as the child did. Success also shows that the lock did not
    // outlive the killed process, and this store releases it at the end of the round.
    auto s = NewSessions({.dir = dir_.path()});
    ASSERT_TRUE(s) << s.error().Message();
    ++whole;
  }
  // Guards against a run in which every round was skipped and nothing was checked.
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace tevu::identity
