/*
 * Exercises freeze records and the file store that keeps them, on real temporary directories and
 * on one in-memory file system. Three builder functions supply the engaged, lifted and re-engaged
 * records that the expectations compare against, and Sealed turns altered fields into file bytes
 * with a matching hash. The store tests either act through Engage and Lift and compare the bytes
 * written, or plant a file first and then open a store over it with Env::Open and read it through
 * Get. Planting needs the directory made by hand, since Env itself makes none before Open.
 */
#include "internal/freeze/freeze.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/freeze/internal.h"
#include "internal/freeze/test_util.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::freeze {
namespace {

using base::text::Sprintf;
using testing::At;
using testing::Env;
using testing::kTenant;
using testing::Read;
using testing::Testdata;

// Filled by position: tenant, state, the engagement's operator, time and reason, then the lift's
// operator, time and reason. A record that was not yet lifted carries empty lift texts and a zero
// lift time.
Record Engaged() {
  return Record{kTenant, StateNames::kEngaged, "op-17", At("2024-05-01T10:00:00Z"), "incident 42",
                "",      base::Time(),         ""};
}

Record Lifted() {
  // Starts from the engaged record because a lift keeps the engagement's fields beside its own.
  Record r = Engaged();
  r.state = StateNames::kLifted;
  r.lifted_by = "op-18";
  r.lifted_at = At("2024-05-02T09:30:00Z");
  // The angle brackets make the file form matter: the encoder is HTML-safe, so they exercise
  // escaping on write and unescaping on read.
  r.lift_reason = "fixed <ok>";
  return r;
}

// Engaging again replaces the engagement's time and reason but leaves the earlier lift's fields in
// place, so a filled lifted_by does not mean that the freeze is lifted; the state decides.
Record Reengaged() {
  Record r = Lifted();
  r.state = StateNames::kEngaged;
  r.engaged_at = At("2024-05-03T08:00:00Z");
  r.engage_reason = "incident 43";
  return r;
}

// A file with the fields of `d`, sealed afresh.
std::string Sealed(internal_freeze::DiskRecord d) {
  // SealOf hashes a copy whose hash is emptied, so a hash already present in `d` has no influence
  // on the new one.
  d.hash = *internal_freeze::SealOf(d);
  return *base::json::Encode(d) + "\n";
}

TEST(Record, RefusalAndEngaged) {
  EXPECT_EQ(Engaged().Refusal(),
            "the fleet is frozen: operator op-17 engaged the freeze at 2024-05-01T10:00:00Z "
            "because incident 42; every action is refused until a person lifts it");
  EXPECT_TRUE(Engaged().Engaged());
  EXPECT_FALSE(Lifted().Engaged());
  // This record still holds op-18's lift, which shows that Engaged() goes by the state and not by
  // the presence of lift fields.
  EXPECT_TRUE(Reengaged().Engaged());
}

TEST(Revision, IsTheHashOfTheFieldNamedRecord) {
  // No record has the empty revision, so a caller can tell "nothing stored" from any stored record
  // by the revision text.
  EXPECT_EQ(Revision(std::nullopt), "");
  // SHA-256 of {"TenantID":"tenant-7","State":"engaged","EngagedBy":"op-17",
  // "EngagedAt":"2024-05-01T10:00:00Z","EngageReason":"incident 42",
  // "LiftedBy":"","LiftedAt":"0001-01-01T00:00:00Z","LiftReason":""}.
  EXPECT_EQ(Revision(Engaged()),
            "38badf53d52f47b558bfcda7ede884e60cbe2f3ceb3e9801f4cf22f4fed4b217");
  EXPECT_NE(Revision(Engaged()), Revision(Lifted()));
  Record nudged = Engaged();
  // One nanosecond is enough to change the revision, so times enter the hash at full precision,
  // not rounded to seconds.
  nudged.engaged_at = nudged.engaged_at.Add(base::Duration::kNanosecond);
  EXPECT_NE(Revision(Engaged()), Revision(nudged));
  Record far = Engaged();
  // One second past the end of 9999 falls in year 10000, which RFC 3339's four-digit year cannot
  // express. Revision has no error to return, so it answers with the fixed text "invalid".
  far.engaged_at = At("9999-12-31T23:59:59Z").Add(base::Duration::kSecond);
  EXPECT_EQ(Revision(far), "invalid");
}

TEST(FileName, SharesTheTenantSlugOfEveryStore) {
  struct Case {
    std::string tenant;
    std::string file;
  };
  // Surrounding blanks are trimmed before naming, so "  tenant-7 " and "tenant-7" share a file. A
  // name with capitals or a space gets a "t_" prefix, underscores for the spaces and a 32-digit
  // suffix.
  const Case cases[] = {
      {"  tenant-7 ", "tenant-7.freeze.json"},
      {"Tenant Seven", "t_Tenant_Seven_529e8e28280e2c29412ac52fedb7d161.freeze.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    EXPECT_EQ(FileStore::PathFor("/d", c.tenant), "/d/" + c.file);
  }
  // An id that itself begins with "t_" is prefixed again, giving "t_t_x", so a plain id cannot
  // pass for a rewritten one.
  EXPECT_EQ(FileStore::PathFor("/d", "t_x").substr(0, 8), "/d/t_t_x");
  // 65 bytes of otherwise plain letters also take the "t_" form, so length alone can force the
  // rewriting.
  EXPECT_EQ(FileStore::PathFor("/d", std::string(65, 'a')).substr(0, 5), "/d/t_");
}

TEST(FileStore, GoldenFilesAreWrittenExactlyAndReadBack) {
  Env env;
  // One store serves the three steps, and each act builds on the file left by the step before: the
  // lift needs the engagement, and the second engagement must carry the lift's fields along.
  // Reordering the steps changes the expected records.
  FileStore& st = env.Open();
  struct Step {
    bool engage;
    std::string op, reason, at, golden;
    Record want;
  };
  const Step steps[] = {
      {true, "op-17", "incident 42", "2024-05-01T10:00:00Z", "engaged.freeze.json", Engaged()},
      {false, "op-18", "fixed <ok>", "2024-05-02T09:30:00Z", "lifted.freeze.json", Lifted()},
      {true, "op-17", "incident 43", "2024-05-03T08:00:00Z", "reengaged.freeze.json", Reengaged()},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.golden);
    auto r = s.engage ? st.Engage(kTenant, s.op, s.reason, At(s.at))
                      : st.Lift(kTenant, s.op, s.reason, At(s.at));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, s.want);
    EXPECT_EQ(Read(env.File()), Read(Testdata(s.golden)));

    // Reads the golden file in a separate environment, so the reader is tested against fixed bytes
    // and not against what this run's writer produced.
    Env other;
    ASSERT_TRUE(base::fs::MkdirAll(other.dir, 0700));
    ASSERT_TRUE(base::fs::WriteFile(other.File(), Read(Testdata(s.golden)), 0600));
    auto got = other.Open().Get(kTenant);
    ASSERT_TRUE(got) << got.error().Message();
    // Get nests two answers: the Result says whether the read worked, the optional inside it
    // whether a record exists. Hence the two checks before the double dereference.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, s.want);
    EXPECT_EQ(Revision(*got), Revision(s.want));
  }
  EXPECT_EQ(base::testing::PermissionsOf(env.File()), 0600u);
}

TEST(FileStore, LayoutOfTheFileIsNotPartOfTheSeal) {
  // One hash fits the three texts below because the seal is computed from the decoded fields, not
  // from the bytes in the file.
  const std::string hash = "bab4ba5f94e3db07cba54602ccf2b6852f5ed7aca054ceb780302fb7fbc01fd9";
  const std::string variants[] = {
      // Re-spaced and indented, "<" written raw.
      "{\n  \"version\": 1,\n  \"tenant_id\": \"tenant-7\",\n  \"state\": \"lifted\",\n"
      "  \"engaged_by\": \"op-17\",\n  \"engaged_at\": \"2024-05-01T10:00:00Z\",\n"
      "  \"engage_reason\": \"incident 42\",\n  \"lifted_by\": \"op-18\",\n"
      "  \"lifted_at\": \"2024-05-02T09:30:00Z\",\n  \"lift_reason\": \"fixed <ok>\",\n"
      "  \"hash\": \"" +
          hash + "\"\n}\n",
      // Keys in another order, no final line feed.
      "{\"hash\":\"" + hash +
          "\",\"lift_reason\":\"fixed \\u003cok\\u003e\",\"lifted_at\":"
          "\"2024-05-02T09:30:00Z\",\"lifted_by\":\"op-18\",\"engage_reason\":\"incident 42\","
          "\"engaged_at\":\"2024-05-01T10:00:00Z\",\"engaged_by\":\"op-17\",\"state\":\"lifted\","
          "\"tenant_id\":\"tenant-7\",\"version\":1}",
      // An extra key, ignored.
      "{\"version\":1,\"tenant_id\":\"tenant-7\",\"state\":\"lifted\",\"engaged_by\":\"op-17\","
      "\"engaged_at\":\"2024-05-01T10:00:00Z\",\"engage_reason\":\"incident 42\",\"lifted_by\":"
      "\"op-18\",\"lifted_at\":\"2024-05-02T09:30:00Z\",\"lift_reason\":\"fixed <ok>\","
      "\"comment\":\"restored from backup\",\"hash\":\"" +
          hash + "\"}\n",
  };
  for (const std::string& v : variants) {
    SCOPED_TRACE(v);
    Env env;
    ASSERT_TRUE(base::fs::MkdirAll(env.dir, 0700));
    ASSERT_TRUE(base::fs::WriteFile(env.File(), v, 0600));
    auto got = env.Open().Get(kTenant);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, Lifted());
  }
}

TEST(FileStore, RefusesFilesThatFailVerification) {
  const std::string golden = Read(Testdata("engaged.freeze.json"));
  internal_freeze::DiskRecord base = internal_freeze::ToDisk(Engaged());
  // Edits a copy of the good record and seals it afresh, so the hash matches and the refusal has
  // to come from the check on the edited field.
  auto with = [&](auto edit) {
    internal_freeze::DiskRecord d = base;
    edit(d);
    return Sealed(d);
  };
  std::string edited = golden;
  // Both texts are 11 bytes long and the old hash stays, so the file is still well formed and just
  // the hash comparison can catch the change.
  edited.replace(edited.find("incident 42"), 11, "incident 24");
  std::string unhashed = golden;
  // Skips the 8 characters of "hash":" and cuts the 64 hex digits after them, leaving an empty
  // hash in valid JSON.
  unhashed.replace(unhashed.find("\"hash\":\"") + 8, 64, "");
  std::string big = golden;
  // Pads with blanks before the closing line feed up to kMaxFileBytes + 1, that is 1048577 bytes.
  // The JSON stays valid, so the size is the sole reason to refuse.
  big.insert(big.size() - 1, std::string(kMaxFileBytes + 1 - golden.size(), ' '));
  // The sealed value last, where a reader that keeps the first sees another.
  std::string repeated = golden, twinned = golden;
  repeated.insert(repeated.find("\"engage_reason\""), R"("engage_reason":"incident 24",)");
  twinned.insert(twinned.find("\"engage_reason\""), R"("Engage_Reason":"incident 24",)");

  struct Case {
    std::string name;
    std::string data;
    std::string want;  // after "freeze: stored file failed integrity verification: PATH"
  };
  // Each `want` is appended directly to the path, so it begins with a colon or a blank as the
  // message needs.
  const Case cases[] = {
      {"edited reason", edited, ": the freeze record hash does not match the stored bytes"},
      {"no hash", unhashed, ": the freeze record names no hash"},
      {"version 2", with([](auto& d) { d.version = 2; }),
       ": version 2 is not a known freeze file version"},
      {"unknown state", with([](auto& d) { d.state = "paused"; }),
       ": state \"paused\" is not a freeze state"},
      {"bad engage time", with([](auto& d) { d.engaged_at = "yesterday"; }),
       ": engaged_at: parsing time \"yesterday\" as \"2006-01-02T15:04:05.999999999Z07:00\": "
       "cannot parse \"yesterday\" as \"2006\""},
      {"no operator", with([](auto& d) { d.engaged_by = ""; }),
       ": engaged freeze fields are missing"},
      {"lifted without a reason", with([](auto& d) {
         // Fills everything a lift needs except lift_reason, so that one empty field is what
         // fails.
         d.state = "lifted";
         d.lifted_by = "op-18";
         d.lifted_at = "2024-05-02T09:30:00Z";
       }),
       ": lifted freeze fields are missing"},
      {"too large", big, " is 1048577 bytes, the bound is 1048576"},
      {"not JSON", "<frozen>\n",
       " is not a freeze record: invalid character at offset 0 looking for "
       "beginning of value"},
      {"a key named twice", repeated,
       " is not a freeze record: json: key \"engage_reason\" appears twice; each key may "
       "appear only once"},
      {"a key in two letter cases", twinned,
       " is not a freeze record: json: keys \"Engage_Reason\" and \"engage_reason\" fill one "
       "field; each key may appear only once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(base::fs::MkdirAll(env.dir, 0700));
    ASSERT_TRUE(base::fs::WriteFile(env.File(), c.data, 0600));
    auto got = env.Open().Get(kTenant);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrIntegrity()));
    EXPECT_EQ(got.error().Message(),
              "freeze: stored file failed integrity verification: " + env.File() + c.want);
    // An unverifiable file can be neither engaged nor lifted over, and stays.
    EXPECT_TRUE(
        base::Is(env.store->Lift(kTenant, "op-18", "r", base::Time()).error(), ErrIntegrity()));
    EXPECT_EQ(Read(env.File()), c.data);
    // Evidence() closes and reopens the journal to read it from disk; an empty list shows that the
    // refused lift left no audit record either.
    EXPECT_TRUE(env.Evidence().empty());
  }
}

TEST(FileStore, ReadsAFileOfExactlyTheBound) {
  std::string data = Read(Testdata("engaged.freeze.json"));
  // Blanks before the final line feed bring the file to exactly 1048576 bytes, one fewer than the
  // refused case, which fixes the bound as inclusive.
  data.insert(data.size() - 1, std::string(kMaxFileBytes - data.size(), ' '));
  ASSERT_EQ(data.size(), kMaxFileBytes);
  Env env;
  ASSERT_TRUE(base::fs::MkdirAll(env.dir, 0700));
  ASSERT_TRUE(base::fs::WriteFile(env.File(), data, 0600));
  auto got = env.Open().Get(kTenant);
  ASSERT_TRUE(got) << got.error().Message();
  // If no record came back, the default Record{} would differ from the expected one and fail here.
  EXPECT_EQ(got->value_or(Record{}), Engaged());
}

// The planted file is correctly sealed, so its hash passes; what gives it away is the tenant named
// inside. The id is trimmed to find the file, while the message quotes it as the caller passed it.
TEST(FileStore, RefusesAnotherTenantsFile) {
  Env env;
  ASSERT_TRUE(base::fs::MkdirAll(env.dir, 0700));
  ASSERT_TRUE(
      base::fs::WriteFile(env.File("tenant-8"), Read(Testdata("engaged.freeze.json")), 0600));
  auto got = env.Open().Get(" tenant-8");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrIntegrity()));
  EXPECT_EQ(got.error().Message(),
            "freeze: stored file failed integrity verification: " + env.File("tenant-8") +
                " names tenant \"tenant-7\", not \" tenant-8\"");
}

TEST(FileStore, ChecksTheTenantID) {
  Env env;
  FileStore& st = env.Open();
  struct Case {
    std::string tenant;
    std::string want;  // empty: accepted
  };
  // Trimming comes first: 161 letters between blanks count as 161 bytes, and a lone line feed
  // between blanks is reported as missing, not as a control character. Inside the text, a tab and
  // byte 127 are refused.
  const Case cases[] = {
      {std::string(160, 'a'), ""},
      {"  " + std::string(161, 'a') + " ",
       "freeze: invalid freeze record: tenant_id is 161 bytes, "
       "the bound is 160"},
      {"tenant\t7", "freeze: invalid freeze record: tenant_id contains a control character"},
      {"tenant\x7f", "freeze: invalid freeze record: tenant_id contains a control character"},
      {" \n ", "freeze: invalid freeze record: tenant_id is required"},
      {"tenant-\xff", "freeze: invalid freeze record: tenant_id is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    auto got = st.Get(c.tenant);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // An accepted id has no file here, so success means an empty optional.
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalid()));
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(FileStore, NoRecordAndMissingDirectory) {
  Env env;
  FileStore& st = env.Open();
  auto none = st.Get(kTenant);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Revision(*none), "");
  EXPECT_TRUE(st.Ready());

  // With the directory gone, Get must fail instead of answering "no record", because that answer
  // would read as "not frozen".
  ASSERT_TRUE(base::fs::RemoveAll(env.dir));
  auto gone = st.Get(kTenant);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), Sprintf("freeze: store directory %s: stat %s: no such file or "
                                            "directory",
                                            env.dir, env.dir));
  EXPECT_EQ(st.Ready().error().Message(),
            Sprintf("freeze: stat store directory: stat %s: no such file or directory", env.dir));
  // A plain file at the directory's path passes the stat, so this reaches the separate check on
  // the file type.
  ASSERT_TRUE(base::fs::WriteFile(env.dir, "x", 0600));
  EXPECT_EQ(st.Ready().error().Message(), Sprintf("freeze: %s is not a directory", env.dir));
}

// Closing twice succeeds, while reads, readiness and acts report the closed store.
TEST(FileStore, CloseRefusesEveryLaterCall) {
  Env env;
  FileStore& st = env.Open();
  ASSERT_TRUE(st.Close());
  EXPECT_TRUE(base::Is(st.Get(kTenant).error(), ErrClosed()));
  EXPECT_TRUE(base::Is(st.Ready().error(), ErrClosed()));
  EXPECT_EQ(st.Engage(kTenant, "op-17", "r", base::Time()).error().Message(),
            "freeze: store is closed");
  EXPECT_TRUE(st.Close());
  EXPECT_TRUE(env.journal->Ready());  // the journal is not the store's to close
}

TEST(NewFileStore, CreatesTheDirectoryAndRefusesNone) {
  Env env;
  Options opts;
  // Neither "a" nor "b" exists yet, so the open has to create the parents too. No journal is set,
  // and the open still succeeds.
  opts.dir = env.tmp.Join("a/b/freeze");
  auto st = NewFileStore(opts, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(base::testing::PermissionsOf(opts.dir), 0700u);
  EXPECT_FALSE(base::fs::Stat(base::fs::Join(opts.dir, "store.lock")));  // no lock taken

  opts.dir = "  ";
  EXPECT_EQ(NewFileStore(opts, fsutil::RealFileSystem()).error().Message(),
            "freeze: file store requires a directory");
  // A plain file in the middle of the path makes creating the directory fail.
  ASSERT_TRUE(base::fs::WriteFile(env.tmp.Join("plain"), "x", 0600));
  opts.dir = env.tmp.Join("plain/freeze");
  auto bad = NewFileStore(opts, fsutil::RealFileSystem());
  ASSERT_FALSE(bad);
  // rfind with start 0 is a prefix test; the rest of the message comes from the failed directory
  // creation and is left unchecked.
  EXPECT_EQ(bad.error().Message().rfind("freeze: create freeze directory: ", 0), 0u);
}

// Every file operation goes through the file system the store is given: the
// store opens, acts under its lock and reads back on one held in memory, with
// no real directory.
TEST(FileStore, OpensActsAndReadsOnTheFileSystemItIsGiven) {
  // Declared first so that it is destroyed last: the store goes before the journal it was given,
  // and both before the file system they work on.
  fsutil::testing::MemoryFileSystem fs;
  auto journal = journal::NewFileStore("/mem/journal", fs);
  ASSERT_TRUE(journal) << journal.error().Message();
  Options opts{.dir = "/mem/freeze", .journal = journal->get(), .bundle_id = testing::kBundle};
  auto st = NewFileStore(opts, fs);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(fs.Stat("/mem/freeze"));
  EXPECT_FALSE(fs.Stat("/mem/freeze/store.lock"));  // no lock taken by the open
  EXPECT_TRUE((*st)->Ready());
  auto none = (*st)->Get(kTenant);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  const base::Time engaged = At("2024-05-01T10:00:00Z");
  ASSERT_TRUE((*st)->Engage(kTenant, "op-17", "incident 42", engaged));
  EXPECT_TRUE(fs.Contents(FileStore::PathFor("/mem/freeze", kTenant)));
  auto got = (*st)->Get(kTenant);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->Engaged());

  // An act takes the directory's lock on the same file system.
  auto held = fs.OpenLockFile("/mem/freeze/store.lock");
  ASSERT_TRUE(held);
  // Plays the other writer. Lift is expected to return an error while this lock is held, not to
  // wait for it; waiting would hang this single-threaded test.
  ASSERT_TRUE((*held)->LockExclusive());
  const base::Time lifted_at = At("2024-05-02T09:30:00Z");
  auto refused = (*st)->Lift(kTenant, "op-18", "fixed", lifted_at);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "freeze: store directory /mem/freeze is already open by another writer");
  // Closing the lock file releases the lock, and the same store then lifts with the same
  // arguments, so an earlier refusal does not leave it unusable.
  ASSERT_TRUE((*held)->Close());
  auto lift = (*st)->Lift(kTenant, "op-18", "fixed", lifted_at);
  ASSERT_TRUE(lift) << lift.error().Message();
  auto lifted = (*st)->Get(kTenant);
  ASSERT_TRUE(lifted && lifted->has_value());
  EXPECT_FALSE((*lifted)->Engaged());

  // Empties the directory before removing it, under a store that is still open. Ready then reports
  // the missing directory, which shows that it looks at the given file system at the time of the
  // call.
  ASSERT_TRUE(fs.Remove(FileStore::PathFor("/mem/freeze", kTenant)));
  ASSERT_TRUE(fs.Remove("/mem/freeze/store.lock"));
  ASSERT_TRUE(fs.Remove("/mem/freeze/.tevu-store.json"));
  ASSERT_TRUE(fs.Remove(std::string("/mem/freeze/") + std::string(kStoreIDFile)));
  ASSERT_TRUE(fs.Remove("/mem/freeze"));
  EXPECT_EQ((*st)->Ready().error().Message(),
            "freeze: stat store directory: stat /mem/freeze: no such file or directory");
}

}  // namespace
}  // namespace tevu::freeze
