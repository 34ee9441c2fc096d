/*
 * Exercises the custody store through its interface, and its file backing directly, mostly over a
 * temporary directory with a clock the test sets. Fixture builds any number of stores over one
 * directory, through a file system that can be told to fail, so a test can damage files between
 * calls and compare what one store holds with what a freshly built one reads. Outcomes and
 * PendingChanges condense the log and the unfinished changes for comparison. The failure tests arm
 * a fault, call the store, reset the fault, then check bytes, log and a new store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/secret/internal_files.h"
#include "internal/secret/secret.h"

namespace tevu::secret {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::SecretRef;

// 32 bytes, the length NewFileStore requires. Another fill character gives a key that is accepted
// at build but authenticates nothing sealed under this one.
std::string Master(char fill = 'm') { return std::string(32, fill); }
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339Nano, text); }

// The name defaults to the id, which matters to PutNamed, as it searches by name. The location is
// left at its default, which custody accepts as inline.
SecretRef Ref(std::string id, std::string tenant = "ops", std::string name = "") {
  return SecretRef{.secret_ref_id = id, .tenant_id = tenant, .name = name.empty() ? id : name};
}

// A custody directory and a store over it on a fixed clock.
struct Fixture {
  base::testing::TempDir tmp;
  // Stores keep a reference to this clock, so the Fixture has to outlive them; declaring it first
  // in a test sees to that.
  base::FakeClock clock{At("2026-03-01T10:00:00Z")};
  fsutil::testing::FaultFileSystem fs;

  // Each call builds an independent store with its own memory of the directory, unlike As, whose
  // views share one. On failure it records the error and returns null, so it is for builds
  // expected to succeed.
  std::unique_ptr<Custody> Open(std::string key = Master()) {
    auto store = NewFileStore(tmp.path(), key, fs, {.clock = &clock});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  }
  // For builds expected to fail: the error is handed back instead of failing the test.
  base::Result<std::unique_ptr<Custody>> TryOpen(std::string key = Master()) {
    return NewFileStore(tmp.path(), key, fs, {.clock = &clock});
  }
  // Reads past the fault file system, so armed failures do not touch it. A missing file comes back
  // as "", the same as an empty one.
  std::string Read(std::string_view name) {
    return base::fs::ReadFile(tmp.Join(name)).value_or("");
  }
  // Also bypasses the store and its lock, which is how the tests plant damaged files behind a
  // store's back.
  void Write(std::string_view name, std::string_view content) {
    ASSERT_TRUE(base::fs::WriteFile(tmp.Join(name), content, 0600));
  }
};

// The names of the pending changes in the fixture's directory.
std::vector<std::string> PendingChanges(Fixture& f) {
  std::vector<std::string> out;
  const base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(f.tmp.path());
  EXPECT_TRUE(entries);
  for (const base::fs::DirEntry& e : entries.value_or(std::vector<base::fs::DirEntry>{})) {
    if (e.name.find(".pending-") != std::string::npos) out.push_back(e.name);
  }
  return out;
}

// Formats an entry as "operation outcome actor", for example "put ok unknown". It reads the log
// the store holds in memory; calling it on a fresh store checks the file instead.
std::vector<std::string> Outcomes(Custody& store, std::string_view tenant) {
  std::vector<std::string> out;
  for (const AccessEntry& e : store.AccessLog(tenant)) {
    out.push_back(e.operation + " " + e.outcome + " " + e.actor);
  }
  return out;
}

// Puts `each` references "a0".. through `one` on one thread and as many
// "b0".. through `two` on another, at once.
void PutFromTwoThreads(Custody& one, Custody& two, int each) {
  // A failed ASSERT returns from this lambda alone, so one writer stops early while the other goes
  // on. The stores are passed as pointers because std::thread copies its arguments.
  auto writer = [each](Custody* store, std::string prefix) {
    for (int i = 0; i < each; ++i) {
      ASSERT_TRUE(store->Put(Ref(prefix + std::to_string(i)), std::string(5000, 'v')));
    }
  };
  std::thread a(writer, &one, "a");
  std::thread b(writer, &two, "b");
  a.join();
  b.join();
}

// A plain id of up to 64 characters is its own file name; 65 characters, a space, an empty id or a
// leading "t_" switch to the escaped form, "t_", at most 24 characters of the id, "_" and a
// 32-character suffix. "t_ops" is plain by its characters but is escaped too, so no tenant can
// claim another's escaped name outright.
TEST(TenantSlug, NamesEveryTenantSafely) {
  struct Case {
    std::string tenant;
    std::string slug;
  } cases[] = {
      {"ops", "ops"},
      {"ops.eu-1", "ops.eu-1"},
      {"Ops Team", "t_Ops_Team_c57887fb0e083979757cdef643d791d7"},
      {"", "t_t_e3b0c44298fc1c149afbf4c8996fb924"},
      {"t_ops", "t_t_ops_85e469b67a87a65e70dea67fb2396de6"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "t_" + std::string(24, 'a') + "_635361c48bb9eab14198e76ea8ab7f1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    EXPECT_EQ(TenantSlug(c.tenant), c.slug);
  }
  // Separators never reach a file name.
  EXPECT_EQ(TenantSlug("../etc").substr(0, 9), "t____etc_");
  // "../etc" becomes "___etc", so the readable part is 2 + 6 + 1 = 9 characters, followed by the
  // suffix of 32.
  EXPECT_EQ(TenantSlug("../etc").size(), 9u + 32u);
}

// The accepted form is a tenant's secrets file name, ".pending-", a decimal offset, "-" and 16
// lower-case hex digits. The refused names each break one part of it: capital digits, 15 digits
// instead of 16, no offset, no slug, a leading temporary-file name. An offset may have 18 digits
// but not 19, even though the 19-digit one here would still fit in an int64_t.
TEST(ParsePending, ReadsOnlyThePendingChangesName) {
  struct Case {
    std::string name;
    bool pending;
    std::string slug;
    int64_t offset;
  } cases[] = {
      {"ops.secrets.json.pending-0-0123456789abcdef", true, "ops", 0},
      {"ops.secrets.json.pending-123456789012345678-fedcba9876543210", true, "ops",
       123456789012345678},
      // A plain tenant id may itself hold the infix; the last one counts.
      {"a.secrets.json.pending-1-0123456789abcdef.secrets.json.pending-7-0123456789abcdef", true,
       "a.secrets.json.pending-1-0123456789abcdef", 7},
      {".ops.secrets.json.pending-0-0123456789abcdef.tmp-0011223344556677", false, "", 0},
      {"ops.secrets.json", false, "", 0},
      {"ops.access.jsonl.torn-10-0123456789abcdef", false, "", 0},
      {"ops.secrets.json.pending-0-0123456789ABCDEF", false, "", 0},
      {"ops.secrets.json.pending--0123456789abcdef", false, "", 0},
      {"ops.secrets.json.pending-1234567890123456789-0123456789abcdef", false, "", 0},
      {"ops.secrets.json.pending-0-0123456789abcde", false, "", 0},
      {".secrets.json.pending-0-0123456789abcdef", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<internal::Pending> p = internal::ParsePending(c.name);
    ASSERT_EQ(p.has_value(), c.pending);
    // A refused name has nothing further to compare.
    if (!p) continue;
    EXPECT_EQ(p->slug, c.slug);
    EXPECT_EQ(p->offset, c.offset);
    EXPECT_EQ(p->name, c.name);
  }
}

// Follows two secrets from put to file and back. sec_b is put first and sec_a second, so that the
// order of the list and of the file shows sorting by id rather than order of arrival.
TEST(Store, PutOpenDescribeListRoundTripWithItsStoredForm) {
  Fixture f;
  auto store = f.Open();
  SecretRef b = Ref("sec_b", "ops", "beta");
  b.handle = "vault/b";
  b.expires_at = At("2026-04-01T12:00:00.25+02:00");
  b.created_at = At("2026-02-01T00:00:00+01:00");
  base::Result<SecretRef> put_b = store->Put(b, "beta-value");
  ASSERT_TRUE(put_b) << put_b.error().Message();
  // The offset is normalised as well as the instant: midnight at +01:00 comes back as 23:00 UTC on
  // the day before.
  EXPECT_EQ(put_b->created_at.Offset(), 0);
  EXPECT_TRUE(put_b->created_at.Equal(At("2026-01-31T23:00:00Z")));
  base::Result<SecretRef> put_a = store->Put(Ref("sec_a", "ops", "alpha"), "alpha-value");
  ASSERT_TRUE(put_a);
  EXPECT_EQ(put_a->created_at, At("2026-03-01T10:00:00Z"));  // the clock's time

  EXPECT_EQ(*store->Open("ops", "sec_a"), "alpha-value");
  EXPECT_EQ(*store->Open("ops", "sec_b"), "beta-value");
  EXPECT_EQ(*store->Describe("ops", "sec_b"), *put_b);
  base::Result<std::vector<SecretRef>> listed = store->List("ops");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].secret_ref_id, "sec_a");
  EXPECT_EQ((*listed)[1].secret_ref_id, "sec_b");
  EXPECT_TRUE(store->List("nobody")->empty());

  // The file: compact, keys in format order, entries sorted by id, nonce and
  // ciphertext as padded base64, no final newline, the value nowhere in it.
  const std::string file = f.Read("ops.secrets.json");
  // Optional fields that were not set, here handle and expires_at, are absent from the entry
  // rather than written empty.
  EXPECT_THAT(file, ::testing::StartsWith(
                        "{\"version\":1,\"tenant_id\":\"ops\",\"entries\":[{\"ref\":{"
                        "\"secret_ref_id\":\"sec_a\",\"tenant_id\":\"ops\",\"name\":\"alpha\","
                        "\"location\":0,\"created_at\":\"2026-03-01T10:00:00Z\"},\"nonce\":\""));
  // With both set, expires_at keeps its fraction and moves to UTC: 12:00:00.25+02:00 is written as
  // 10:00:00.25Z.
  EXPECT_THAT(file, HasSubstr("{\"ref\":{\"secret_ref_id\":\"sec_b\",\"tenant_id\":\"ops\","
                              "\"name\":\"beta\",\"location\":0,\"handle\":\"vault/b\","
                              "\"expires_at\":\"2026-04-01T10:00:00.25Z\","
                              "\"created_at\":\"2026-01-31T23:00:00Z\"},\"nonce\":\""));
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(file.find("alpha-value"), std::string::npos);
  EXPECT_EQ(base::fs::Stat(f.tmp.Join("ops.secrets.json"))->mode, 0600u);
  base::Result<internal::DecodedTenant> decoded =
      internal::DecodeTenantFile(f.tmp.Join("ops.secrets.json"), file);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Decoding and encoding again must give the same bytes, or rewriting a file would alter entries
  // nobody touched.
  EXPECT_EQ(*internal::EncodeTenantFile("ops", decoded->entries), file);

  // The log: one compact line per access, keys in order.
  const std::string log = f.Read("ops.access.jsonl");
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            "{\"secret_ref_id\":\"sec_b\",\"tenant_id\":\"ops\",\"actor\":\"unknown\","
            "\"operation\":\"put\",\"at\":\"2026-03-01T10:00:00Z\",\"outcome\":\"ok\"}\n");
  // Two puts and two opens; the Describe and List calls above add no line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  EXPECT_THAT(Outcomes(*store, "ops"), ElementsAre("put ok unknown", "put ok unknown",
                                                   "open ok unknown", "open ok unknown"));

  // A second store over the same directory reads it all back.
  auto again = f.Open();
  EXPECT_EQ(*again->Open("ops", "sec_b"), "beta-value");
  EXPECT_EQ(*again->Describe("ops", "sec_b"), *put_b);
  // The four entries loaded from the file and the one open made through this store.
  EXPECT_EQ(again->AccessLog("ops").size(), 5u);
}

// The secrets file of docs/custody.md: written by one build, it opens in any
// other, and re-encodes to the same bytes.
TEST(Store, OpensTheDocumentedSecretsFile) {
  const std::string golden =
      R"({"version":1,"tenant_id":"ops","entries":[{"ref":{"secret_ref_id":"sec_1","tenant_id":)"
      R"("ops","name":"api","location":0,"created_at":"2026-01-02T03:04:05Z"},"nonce":)"
      R"("oKGio6Slpqeoqaqr","ciphertext":"HUIdNQhJJ98TNc4CbJ09BxltFcgA6A=="}]})";
  Fixture f;
  f.Write("ops.secrets.json", golden);
  // The bytes 0 to 31. The first is a NUL, so the key is built byte by byte rather than from a C
  // string.
  std::string master;
  for (int i = 0; i < 32; ++i) master.push_back(static_cast<char>(i));
  auto store = f.Open(master);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->Open("ops", "sec_1"), "s3cr3t");
  base::Result<internal::DecodedTenant> d =
      internal::DecodeTenantFile(f.tmp.Join("ops.secrets.json"), golden);
  ASSERT_TRUE(d);
  EXPECT_EQ(*internal::EncodeTenantFile("ops", d->entries), golden);
}

// Each refusal must carry the right sentinel and exact message, leave a log entry and store
// nothing.
TEST(Store, RefusesBadPutsAndLogsThem) {
  Fixture f;
  auto store = f.Open();
  SecretRef kms_handle = Ref("k1");
  kms_handle.location = types::Location::kKMS;
  kms_handle.handle = "arn:kms:1";
  SecretRef kms_bare = Ref("k2");
  kms_bare.location = types::Location::kKMS;
  struct Case {
    std::string label;
    SecretRef ref;
    std::string material;
    const base::Error* sentinel;
    std::string message;
  } cases[] = {
      {"no name", SecretRef{.secret_ref_id = "x", .tenant_id = "ops"}, "v", &ErrInvalid(),
       "secret: invalid secret reference or material: secret reference requires SecretRefID, "
       "TenantID and Name"},
      {"kms with handle", kms_handle, "v", &ErrNotInline(),
       "secret: custody holds inline references only: reference \"k1\" is kms-backed"},
      {"kms without handle", kms_bare, "v", &ErrInvalid(),
       "secret: invalid secret reference or material: secret \"k2\" is KMS-backed but carries "
       "no handle"},
      {"empty material", Ref("e"), "", &ErrInvalid(),
       "secret: invalid secret reference or material: material is empty"},
      {"one byte over", Ref("big"), std::string(kMaxMaterialBytes + 1, 'x'), &ErrInvalid(),
       "secret: invalid secret reference or material: material is 1048577 bytes, the limit is "
       "1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<SecretRef> put = store->Put(c.ref, c.material);
    ASSERT_FALSE(put);
    EXPECT_TRUE(base::Is(put.error(), *c.sentinel));
    EXPECT_EQ(put.error().Message(), c.message);
  }
  EXPECT_THAT(Outcomes(*store, "ops"),
              ElementsAre("put invalid unknown", "put invalid unknown", "put invalid unknown",
                          "put invalid unknown", "put invalid unknown"));
  EXPECT_TRUE(store->List("ops")->empty());

  // The limit itself is accepted; the case above is one byte past it.
  ASSERT_TRUE(store->Put(Ref("limit"), std::string(kMaxMaterialBytes, 'x')));
  EXPECT_EQ(store->Open("ops", "limit")->size(), kMaxMaterialBytes);

  ASSERT_TRUE(store->Put(Ref("dup"), "first"));
  base::Result<SecretRef> dup = store->Put(Ref("dup"), "second");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate()));
  EXPECT_EQ(dup.error().Message(), "secret: secret reference already exists: ops/dup");
  EXPECT_EQ(*store->Open("ops", "dup"), "first");
  // Index 8 follows from the calls so far: five refusals take 0 to 4, the put and open of "limit"
  // 5 and 6, the first put of "dup" 7, and the refused second put 8.
  EXPECT_EQ(Outcomes(*store, "ops")[8], "put duplicate unknown");
}

// Stores over one directory, each opened while it was empty: what a write
// checks, the key and the name, is the directory as it stands under the
// write's lock, not as the store last read it.
TEST(Store, WritesJudgeTheDirectoryAsItStandsUnderTheirLock) {
  Fixture f;
  auto open = [&f](const std::string& key) {
    auto store =
        NewFileStore(f.tmp.path(), key, f.fs, {.clock = &f.clock, .verify_key_on_write = true});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  };
  // The wrong key cannot be noticed at build, as nothing is sealed yet.
  std::unique_ptr<Custody> right = open(Master());
  std::unique_ptr<Custody> wrong = open(Master('w'));
  std::unique_ptr<Custody> late = open(Master());
  ASSERT_TRUE(right && wrong && late);
  ASSERT_TRUE(right->Put(Ref("sec_1", "ops", "api"), "v1"));

  // Passed where the judge must not be reached, either because the key check fails first or
  // because the name is new.
  auto never = [](const SecretRef&) -> base::Result<void> {
    ADD_FAILURE() << "judged a reference that does not exist";
    return base::Ok();
  };
  // Brings the differing result types of the writes down to success or error, so that one table
  // can hold them all.
  auto done = [](auto r) -> base::Result<void> {
    if (!r) return std::move(r).error();
    return base::Ok();
  };
  struct Case {
    std::string name;
    std::function<base::Result<void>()> write;
  } cases[] = {
      {"put", [&] { return done(wrong->Put(Ref("sec_2", "ops", "db"), "x")); }},
      {"put for a tenant holding nothing",
       [&] { return done(wrong->Put(Ref("sec_3", "hr", "db"), "x")); }},
      {"put by name", [&] { return done(wrong->PutNamed(Ref("sec_4", "hr", "db"), "x", never)); }},
      {"rotate", [&] { return done(wrong->Rotate("ops", "sec_1", "x")); }},
      {"delete", [&] { return wrong->Delete("ops", "sec_1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = c.write();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadKey())) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr("ops/sec_1 does not authenticate"));
  }
  EXPECT_EQ(*right->Open("ops", "sec_1"), "v1");
  EXPECT_EQ(right->List("hr")->size(), 0u);

  // A put by name from a store that has not seen sec_1 rotates it, once the
  // judge lets it; a refusal of the judge is returned and writes nothing.
  base::Result<Custody::NamedPut> refused =
      late->PutNamed(Ref("sec_9", "ops", "api"), "v2", [](const SecretRef& existing) {
        return base::Result<void>(base::Error::New("held as " + existing.secret_ref_id));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "held as sec_1");
  EXPECT_EQ(*right->Open("ops", "sec_1"), "v1");
  base::Result<Custody::NamedPut> named =
      late->PutNamed(Ref("sec_9", "ops", "api"), "v2", [](const SecretRef&) { return base::Ok(); });
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_TRUE(named->rotated);
  // The rotation keeps the stored id; sec_9 is never created.
  EXPECT_EQ(named->ref.secret_ref_id, "sec_1");
  EXPECT_EQ(*right->Open("ops", "sec_1"), "v2");
  // No entry is named "db" yet, so this one stores under the id it was given and the judge stays
  // uncalled.
  named = late->PutNamed(Ref("sec_5", "ops", "db"), "d", never);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_FALSE(named->rotated);
  EXPECT_EQ(named->ref.secret_ref_id, "sec_5");
  base::Result<std::vector<SecretRef>> refs = right->List("ops");
  ASSERT_TRUE(refs);
  // Two references after all the attempts: neither the wrong key's writes nor sec_9 left anything
  // behind.
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].name, "api");
  EXPECT_EQ((*refs)[1].name, "db");
}

// Steps the clock to the expiry and then past it by the smallest amount, to fix which side the
// boundary falls on.
TEST(Store, ExpiryIsCheckedByOpenOnly) {
  Fixture f;
  auto store = f.Open();
  SecretRef ref = Ref("exp");
  ref.expires_at = At("2026-03-01T11:00:00.5Z");
  ASSERT_TRUE(store->Put(ref, "v"));
  f.clock.Set(ref.expires_at);
  EXPECT_TRUE(store->Open("ops", "exp"));  // at the very instant
  // One nanosecond past the expiry is enough to refuse.
  f.clock.Advance(base::Duration::kNanosecond);
  base::Result<std::string> late = store->Open("ops", "exp");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrExpired()));
  // The message formats the expiry without its fraction, so 11:00:00.5 reads as 11:00:00.
  EXPECT_EQ(late.error().Message(),
            "secret: reference is expired: ops/exp expired at 2026-03-01T11:00:00Z");
  EXPECT_TRUE(store->Describe("ops", "exp"));
  base::Result<SecretRef> rotated = store->Rotate("ops", "exp", "w");
  ASSERT_TRUE(rotated);
  // Rotation replaces the value and sets rotated_at, but leaves the expiry alone, so the open that
  // follows is refused as well.
  EXPECT_EQ(rotated->expires_at, ref.expires_at);
  EXPECT_EQ(rotated->rotated_at, f.clock.Now());
  EXPECT_FALSE(store->Open("ops", "exp"));
  EXPECT_THAT(Outcomes(*store, "ops"),
              ElementsAre("put ok unknown", "open ok unknown", "open expired unknown",
                          "rotate ok unknown", "open expired unknown"));
}

// Runs three views over one shared state. The log read through `store` at the end therefore shows
// the accesses made through `tool` and `blank`, in the order in which they happened.
TEST(Store, RotateAndDeleteWithTheirRefusals) {
  Fixture f;
  auto store = f.Open();
  auto tool = store->As("  tevuctl\n");
  // An actor of nothing but whitespace is logged as "unknown".
  auto blank = store->As(" \t");
  ASSERT_TRUE(tool->Put(Ref("r"), "old"));
  f.clock.Advance(base::Duration::kHour);
  base::Result<SecretRef> rotated = tool->Rotate("ops", "r", "new");
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->rotated_at, At("2026-03-01T11:00:00Z"));
  EXPECT_EQ(*blank->Open("ops", "r"), "new");
  // Two refusals with different causes: empty material is rejected even though "r" exists, and a
  // missing id is reported although its material is fine.
  EXPECT_TRUE(base::Is(tool->Rotate("ops", "r", "").error(), ErrInvalid()));
  EXPECT_TRUE(base::Is(tool->Rotate("ops", "none", "x").error(), ErrNotFound()));
  base::Result<void> gone = tool->Delete("ops", "none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "secret: secret reference not found: ops/none");
  ASSERT_TRUE(tool->Delete("ops", "r"));
  EXPECT_TRUE(base::Is(store->Open("ops", "r").error(), ErrNotFound()));
  EXPECT_THAT(
      Outcomes(*store, "ops"),
      ElementsAre("put ok tevuctl", "rotate ok tevuctl", "open ok unknown",
                  "rotate invalid tevuctl", "rotate not_found tevuctl", "delete not_found tevuctl",
                  "delete ok tevuctl", "open not_found unknown"));
  // The last reference gone, the tenant's file stays with no entries.
  EXPECT_EQ(f.Read("ops.secrets.json"), "{\"version\":1,\"tenant_id\":\"ops\",\"entries\":null}");
  EXPECT_TRUE(store->List("ops")->empty());
  EXPECT_TRUE(f.Open()->List("ops")->empty());
}

// Builds a new store after each alteration, so the damage is read from the file. Each of these
// files loads normally, since loading does not open the values.
TEST(Store, WrongKeyAndTamperingAreRefusedAsBadKey) {
  Fixture f;
  ASSERT_TRUE(f.Open()->Put(Ref("t"), "value"));
  const std::string before = f.Read("ops.secrets.json");

  auto wrong = f.Open(Master('w'));
  base::Result<std::string> opened = wrong->Open("ops", "t");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), ErrBadKey()));
  // The put was loaded from the file, which shows that the wrong key stands in the way of opening
  // values, not of building the store or reading its log.
  EXPECT_THAT(Outcomes(*wrong, "ops"), ElementsAre("put ok unknown", "open bad_key unknown"));

  // One flipped ciphertext byte, or a renamed reference, no longer opens.
  base::Result<internal::DecodedTenant> d =
      internal::DecodeTenantFile(f.tmp.Join("ops.secrets.json"), before);
  ASSERT_TRUE(d);
  internal::TenantEntries flipped = d->entries;
  // A single bit of the ciphertext, put back through the encoder so that the file itself stays
  // well formed.
  flipped["t"].ciphertext[3] ^= 0x40;
  f.Write("ops.secrets.json", *internal::EncodeTenantFile("ops", flipped));
  EXPECT_TRUE(base::Is(f.Open()->Open("ops", "t").error(), ErrBadKey()));
  internal::TenantEntries renamed = d->entries;
  // The value is untouched here; altering the name alone makes it fail, since the sealed value is
  // bound to its reference.
  renamed["t"].ref.name = "other";
  f.Write("ops.secrets.json", *internal::EncodeTenantFile("ops", renamed));
  EXPECT_TRUE(base::Is(f.Open()->Open("ops", "t").error(), ErrBadKey()));
}

// Covers the three ways a tenant is checked: against its own values, against another tenant's when
// it has none, and not at all when the custody is empty.
TEST(Store, VerifyKeyFindsAWrongKeyOrATamperedEntry) {
  Fixture f;
  EXPECT_TRUE(f.Open(Master('w'))->VerifyKey("ops"));  // nothing to check against yet
  ASSERT_TRUE(f.Open()->Put(Ref("a"), "va"));
  ASSERT_TRUE(f.Open()->Put(Ref("b"), "vb"));
  EXPECT_TRUE(f.Open()->VerifyKey("ops"));
  EXPECT_TRUE(f.Open()->VerifyKey("new-tenant"));
  // A tenant whose entries were all deleted still has a file, and must be treated like one never
  // seen.
  auto emptied = f.Open();  // a tenant whose file is left with no entries
  ASSERT_TRUE(emptied->Put(Ref("z", "gone"), "vz"));
  ASSERT_TRUE(emptied->Delete("gone", "z"));
  // The three tenants all report ops/a: it is the first value of "ops" itself, and the value
  // borrowed for the other two.
  for (std::string tenant : {"ops", "new-tenant", "gone"}) {
    SCOPED_TRACE(tenant);
    base::Result<void> wrong = f.Open(Master('w'))->VerifyKey(tenant);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(base::Is(wrong.error(), ErrBadKey()));
    EXPECT_EQ(wrong.error().Message(),
              "secret: master key is not 32 bytes or does not authenticate this material: ops/a "
              "does not authenticate under this master key (wrong master key, altered "
              "reference, or tampered store); nothing was changed");
  }
  base::Result<internal::DecodedTenant> d =
      internal::DecodeTenantFile(f.tmp.Join("ops.secrets.json"), f.Read("ops.secrets.json"));
  ASSERT_TRUE(d);
  // "a" is left intact, so the failure naming "b" shows that checking does not stop at the first
  // value that opens.
  d->entries["b"].ciphertext.back() ^= 1;
  f.Write("ops.secrets.json", *internal::EncodeTenantFile("ops", d->entries));
  base::Result<void> tampered = f.Open()->VerifyKey("ops");
  ASSERT_FALSE(tampered);
  EXPECT_THAT(tampered.error().Message(), HasSubstr("ops/b does not authenticate"));
  // Two puts and no more, after several verifications.
  EXPECT_TRUE(f.Open()->AccessLog("ops").size() == 2u);  // verifying logs nothing
}

// Starts from an entry with a valid shape and breaks one thing per case, so that a message can be
// tied to one cause. The expected text is compared as a prefix after the file's path.
TEST(Store, BuildRefusesMalformedDirectories) {
  // Filler bytes in the right lengths, a 12-byte nonce and a 16-byte ciphertext. That is enough
  // for loading, which does not open the value, and an empty created_at is accepted.
  const std::string ok_entry =
      "{\"ref\":{\"secret_ref_id\":\"a\",\"tenant_id\":\"y\",\"name\":\"a\",\"location\":0,"
      "\"created_at\":\"\"},\"nonce\":\"" +
      base::encoding::Base64Encode(std::string(12, 'n')) + "\",\"ciphertext\":\"" +
      base::encoding::Base64Encode(std::string(16, 'c')) + "\"}";
  auto with_entry = [](std::string entry) {
    return "{\"version\":1,\"tenant_id\":\"y\",\"entries\":[" + entry + "]}";
  };
  std::string short_nonce = ok_entry;
  // 11 and 12 bytes both take 16 characters in padded base64, so the text stays the same length
  // and only the decoded length is wrong.
  short_nonce.replace(short_nonce.find(base::encoding::Base64Encode(std::string(12, 'n'))), 16,
                      base::encoding::Base64Encode(std::string(11, 'n')));
  std::string short_ct = ok_entry;
  // The 24 characters that encode 16 bytes are replaced by the 20 that encode 15.
  short_ct.replace(short_ct.find(base::encoding::Base64Encode(std::string(16, 'c'))), 24,
                   base::encoding::Base64Encode(std::string(15, 'c')));
  std::string bad_time = ok_entry;
  bad_time.replace(bad_time.find("\"created_at\":\"\""), 15, "\"created_at\":\"yesterday\"");
  struct Case {
    std::string label;
    std::string name;
    std::string content;
    std::string message;  // after "secret: custody file is malformed: DIR/NAME"
  } cases[] = {
      {"wrong tenant", "x.secrets.json", with_entry(ok_entry), " holds custody for tenant \"y\""},
      {"version 2", "y.secrets.json", "{\"version\":2,\"tenant_id\":\"y\",\"entries\":null}",
       " has format version 2, want 1"},
      {"no version", "y.secrets.json", "{\"tenant_id\":\"y\"}", " has format version 0, want 1"},
      {"no tenant", "y.secrets.json", "{\"version\":1}", " names no tenant"},
      {"not json", "y.secrets.json", "{\"version\":1,", ": unexpected end of JSON input"},
      {"11-byte nonce", "y.secrets.json", with_entry(short_nonce),
       ": reference \"a\" has a 11-byte nonce, want 12"},
      {"15-byte ciphertext", "y.secrets.json", with_entry(short_ct),
       ": reference \"a\" has a 15-byte ciphertext"},
      {"bad time", "y.secrets.json", with_entry(bad_time), ": reference \"a\": created_at: "},
      {"duplicate", "y.secrets.json", with_entry(ok_entry + "," + ok_entry),
       " has duplicate reference \"a\""},
      // Each would read as a tenant holding no secrets.
      {"no entries", "y.secrets.json", "{\"version\":1,\"tenant_id\":\"y\"}",
       " is not a custody secrets file: it lacks one of \"version\", \"tenant_id\", \"entries\""},
      {"operator register", "y.secrets.json",
       "{\n  \"version\": 1,\n  \"tenant_id\": \"y\",\n  \"updated_at\": "
       "\"2026-03-01T09:00:00Z\",\n"
       "  \"role_mapping\": {},\n  \"actors\": null\n}\n",
       " looks like an operator register, not a custody secrets file"},
      {"journal head", "y.secrets.json",
       "{\"version\":1,\"tenant_id\":\"y\",\"record_count\":0,\"receipt_count\":0}\n",
       " looks like a journal head, not a custody secrets file"},
      {"capability registry", "y.secrets.json",
       "{\n  \"schema\": \"tevu/capability-registry-file/1\",\n  \"capabilities\": null\n}\n",
       " looks like a capability registry, not a custody secrets file"},
      {"{}", "y.secrets.json", "{}", " has format version 0, want 1"},
  };
  // Each case gets its own directory, because one malformed file is enough to refuse the build.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.Write(c.name, c.content);
    base::Result<std::unique_ptr<Custody>> store = f.TryOpen();
    ASSERT_FALSE(store);
    EXPECT_TRUE(base::Is(store.error(), ErrCorrupt()));
    EXPECT_THAT(store.error().Message(),
                ::testing::StartsWith("secret: custody file is malformed: " + f.tmp.Join(c.name) +
                                      c.message));
  }
  {
    // The counterpart that must load: a valid file next to a half-written temporary one and a
    // directory that has a secrets file's name. Neither of those may be read as custody.
    Fixture f;
    f.Write("y.secrets.json", with_entry(ok_entry));
    f.Write(".y.secrets.json.tmp-0011223344556677", "{half");  // an interrupted save
    ASSERT_TRUE(base::fs::Mkdir(f.tmp.Join("z.secrets.json")));
    EXPECT_TRUE(f.TryOpen());
  }
}

#ifndef _WIN32
// A FIFO with no writer would block the load for ever: each is refused at
// once, so the test finishing is the proof that nothing waited on it.
TEST(Store, BuildRefusesSpecialFilesAtOnce) {
  struct Case {
    std::string label;
    std::string name;
    bool link;  // a link to a FIFO elsewhere rather than a FIFO
  } cases[] = {
      {"secrets file is a FIFO", "y.secrets.json", false},
      {"secrets file links to a FIFO", "y.secrets.json", true},
      {"access log is a FIFO", "y.access.jsonl", false},
      {"access log links to a FIFO", "y.access.jsonl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    const std::string path = f.tmp.Join(c.name);
    // In the link cases the FIFO gets a name that is not a custody file's, so it can be reached
    // only through the link.
    const std::string fifo = c.link ? f.tmp.Join("elsewhere") : path;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (c.link) {
      ASSERT_TRUE(base::fs::Symlink(fifo, path));
    }
    base::Result<std::unique_ptr<Custody>> store = f.TryOpen();
    ASSERT_FALSE(store);
    EXPECT_TRUE(base::Is(store.error(), ErrCorrupt()));
    // The message names the path in the custody directory, not the link's target.
    EXPECT_EQ(store.error().Message(),
              "secret: custody file is malformed: " + path + " is not a regular file");
  }
}
#endif  // !_WIN32

// The directory lock is never opened through a link: a planted one fails the
// write, and its target is neither created nor written.
TEST(Store, PlantedLockLinkFailsTheWriteAndLeavesItsTargetAlone) {
  Fixture f;
  auto store = f.Open();
  ASSERT_TRUE(store->Put(Ref("a"), "va"));
  const std::string secrets = f.Read("ops.secrets.json");
  base::testing::TempDir outside;
  const std::string existing = outside.Join("existing");
  ASSERT_TRUE(base::fs::WriteFile(existing, "kept\n", 0600));
  const std::string dangling = outside.Join("created");
  const std::string lock = f.tmp.Join(".custody.lock");
  // The first put left the lock file behind; it has to go before a link can take its name.
  ASSERT_TRUE(base::fs::Remove(lock));
  for (const std::string& target : {dangling, existing}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(base::fs::Symlink(target, lock));
    base::Result<SecretRef> put = store->Put(Ref("b"), "vb");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(),
              "secret: open custody lock " + lock + ": open " + lock + ": not a regular file");
    // Rotation takes the same lock and must fail in the same way, leaving the value of "a" as it
    // was.
    EXPECT_FALSE(store->Rotate("ops", "a", "new"));
    // Cleared so that the next target can be linked, and so that the open at the end meets no
    // planted link.
    ASSERT_TRUE(base::fs::Remove(lock));
  }
  // Lstat, so that nothing at that path, not even a link, goes unnoticed.
  EXPECT_FALSE(base::fs::Lstat(dangling));
  EXPECT_EQ(*base::fs::ReadFile(existing), "kept\n");
  EXPECT_EQ(f.Read("ops.secrets.json"), secrets);
  EXPECT_EQ(*store->Open("ops", "a"), "va");
}

// Damage that must refuse the build, in contrast to a torn last line, which loads.
TEST(Store, AccessLogsTornAndCorrupt) {
  const std::string line =
      "{\"secret_ref_id\":\"a\",\"tenant_id\":\"ops\",\"actor\":\"x\",\"operation\":\"open\","
      "\"at\":\"2026-01-01T00:00:00Z\",\"outcome\":\"ok\"}";
  {
    SCOPED_TRACE("corrupt middle line, counted past a blank one");
    Fixture f;
    f.Write("ops.access.jsonl", line + "\n\n{oops\n" + line + "\n");
    base::Result<std::unique_ptr<Custody>> store = f.TryOpen();
    ASSERT_FALSE(store);
    EXPECT_TRUE(base::Is(store.error(), ErrCorrupt()));
    EXPECT_THAT(store.error().Message(),
                HasSubstr(f.tmp.Join("ops.access.jsonl") + " line 3 is not an access entry: "));
  }
  {
    SCOPED_TRACE("entry of another tenant");
    Fixture f;
    // A well-formed entry, but for "ops" in the log of "dev".
    f.Write("dev.access.jsonl", line + "\n");
    EXPECT_THAT(f.TryOpen().error().Message(),
                HasSubstr("dev.access.jsonl holds an access entry for tenant \"ops\""));
  }
  {
    SCOPED_TRACE("no operation");
    Fixture f;
    // Ends in a carriage return and line feed and names its tenant; what it lacks is an operation.
    f.Write("ops.access.jsonl", "{\"tenant_id\":\"ops\"}\r\n");
    EXPECT_THAT(f.TryOpen().error().Message(), HasSubstr("line 1 is not attributable"));
  }
  {
    SCOPED_TRACE("a line of 1 MiB");
    Fixture f;
    // The line is nothing but spaces, so its length alone is the cause of the refusal.
    f.Write("ops.access.jsonl", std::string(internal::kMaxLineBytes, ' ') + "\n");
    EXPECT_EQ(f.TryOpen().error().Message(),
              "secret: read " + f.tmp.Join("ops.access.jsonl") + ": bufio.Scanner: token too long");
  }
}

// A torn last line (an append cut short by a full disk or a crash) loads with
// the entries before it; the tenant's next access sets it aside in a side
// file, says so in the log, and goes on, in this store and in one built
// beside it before the repair. An unterminated last line was never
// acknowledged, so it is torn even when it decodes: an append cut off just
// before its line feed, or with only its carriage return.
TEST(Store, TornAccessLogIsSetAsideByTheNextAccess) {
  const std::string line =
      "{\"secret_ref_id\":\"a\",\"tenant_id\":\"ops\",\"actor\":\"x\",\"operation\":\"open\","
      "\"at\":\"2026-01-01T00:00:00Z\",\"outcome\":\"ok\"}";
  struct Case {
    std::string label;
    std::string torn;
  } cases[] = {
      {"cut short", line.substr(0, 40)},
      {"all but its line feed", line},
      {"with its carriage return only", line + "\r"},
      {"blank and unterminated", "  "},
      {"cut short, then a blank line", line.substr(0, 40) + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    ASSERT_TRUE(f.Open()->Put(Ref("keep"), "v"));
    // A second tenant, to show that one tenant's torn log does not hold up another's.
    ASSERT_TRUE(f.Open()->Put(Ref("other", "dev"), "v"));
    const std::string whole = f.Read("ops.access.jsonl");
    f.Write("ops.access.jsonl", whole + c.torn);
    auto store = f.Open();
    auto beside = f.Open();
    // The put alone: the torn text is left out of the log held in memory, even in the case where
    // it would decode.
    EXPECT_EQ(store->AccessLog("ops").size(), 1u);

    base::Result<std::string> opened = store->Open("ops", "keep");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, "v");
    // The repair is logged before the access that brought it about, so the open adds two entries.
    EXPECT_EQ(
        Outcomes(*store, "ops"),
        (std::vector<std::string>{"put ok unknown", "set_aside ok unknown", "open ok unknown"}));
    const std::vector<AccessEntry> log = store->AccessLog("ops");
    // The set_aside entry carries the side file's name in place of a secret's id. The number in
    // that name is whole.size(), the offset at which the torn bytes began.
    EXPECT_THAT(log[1].secret_ref_id, ::testing::StartsWith("ops.access.jsonl.torn-" +
                                                            std::to_string(whole.size()) + "-"));
    EXPECT_EQ(f.Read(log[1].secret_ref_id), c.torn);  // the torn bytes are kept
    // A fresh store reads the same sequence from the file as the repairing store holds in memory.
    EXPECT_EQ(Outcomes(*f.Open(), "ops"), Outcomes(*store, "ops"));

    // The store built while the log was torn finds it set aside already and
    // appends after it; its puts and rotations are not held up.
    ASSERT_TRUE(beside->Put(Ref("new"), "v"));
    ASSERT_TRUE(beside->Rotate("ops", "keep", "v2"));
    EXPECT_EQ(Outcomes(*f.Open(), "ops"),
              (std::vector<std::string>{"put ok unknown", "set_aside ok unknown", "open ok unknown",
                                        "put ok unknown", "rotate ok unknown"}));
    EXPECT_EQ(*f.Open()->Open("dev", "other"), "v");  // other tenants were never held up
  }
}

// When the torn line cannot be set aside (the side file cannot be written on
// a full disk), no material of that tenant leaves the store, refusals still
// come back as themselves and nothing changes, a change neither; once space
// returns the next access repairs the log.
TEST(Store, TornAccessLogThatCannotBeSetAsideBlocksOnlyUntilItCan) {
  Fixture f;
  ASSERT_TRUE(f.Open()->Put(Ref("keep"), "v"));
  const std::string secrets_before = f.Read("ops.secrets.json");
  const std::string torn_log = f.Read("ops.access.jsonl") + "{\"secret_ref_id\":\"a\",\"ten";
  f.Write("ops.access.jsonl", torn_log);
  auto store = f.Open();
  // From here on writes fail, including the one that would create the side file.
  f.fs.Fail(fsutil::testing::Op::kWrite, "", ENOSPC);
  base::Result<std::string> refused = store->Open("ops", "keep");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAccessLog()));
  EXPECT_THAT(refused.error().Message(),
              ::testing::StartsWith("secret: access log could not be written: tenant \"ops\" "
                                    "access log has a torn final line that could not be set "
                                    "aside: fsutil: keep torn final line of "));
  // This refusal cannot be logged either, yet the caller still gets "not found" and not the log's
  // error.
  EXPECT_TRUE(base::Is(store->Open("ops", "nope").error(), ErrNotFound()));
  f.fs.Reset();
  f.fs.Fail(fsutil::testing::Op::kWrite, "", ENOSPC);
  EXPECT_TRUE(base::Is(store->Put(Ref("new"), "v").error(), ErrAccessLog()));
  EXPECT_EQ(f.Read("ops.secrets.json"), secrets_before);
  // The torn bytes stay in the log, so a later access can still keep them.
  EXPECT_EQ(f.Read("ops.access.jsonl"), torn_log);
  EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
  // The failed put was taken out of memory as well as kept off the disk.
  ASSERT_EQ(store->List("ops")->size(), 1u);

  f.fs.Reset();
  base::Result<std::string> opened = store->Open("ops", "keep");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(
      Outcomes(*f.Open(), "ops"),
      (std::vector<std::string>{"put ok unknown", "set_aside ok unknown", "open ok unknown"}));
}

// A tenant of blanks gets past the reference's own validation and is refused when the access is to
// be logged. By then the entry is already in the map, so the empty list shows that the put was
// undone.
TEST(Store, UnattributableTenantUndoesThePut) {
  Fixture f;
  auto store = f.Open();
  base::Result<SecretRef> put = store->Put(Ref("w", "   "), "v");
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), ErrAccessLog()));
  EXPECT_TRUE(store->List("   ")->empty());
  EXPECT_TRUE(f.Open()->List("   ")->empty());
}

// Fails a put, a rotation and a deletion at three points of a write, and expects files, log and
// memory to be as they were before.
TEST(Store, FailedWritesChangeNothing) {
  struct Case {
    std::string label;
    fsutil::testing::Op op;
    std::string file;  // in the custody directory
    std::string message;
  } cases[] = {
      {"secrets rename", fsutil::testing::Op::kRename, "", "secret: replace "},
      {"secrets flush", fsutil::testing::Op::kSync, "", "secret: flush "},
      {"log open", fsutil::testing::Op::kOpen, "ops.access.jsonl",
       "secret: access log could not be written: tenant \"ops\": open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store->Put(Ref("a"), "va"));
    const std::string secrets = f.Read("ops.secrets.json");
    const std::string log = f.Read("ops.access.jsonl");
    f.fs.Fail(c.op, c.file.empty() ? "" : f.tmp.Join(c.file), EIO);
    // All three writes run, in this order, while the list is built, before the first message is
    // checked; each therefore meets what the failures before it left behind.
    for (const base::Error& err :
         {store->Put(Ref("b"), "vb").error(), store->Rotate("ops", "a", "new").error(),
          store->Delete("ops", "a").error()}) {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.message));
    }
    f.fs.Reset();
    EXPECT_EQ(f.Read("ops.secrets.json"), secrets);
    EXPECT_EQ(f.Read("ops.access.jsonl"), log);
    EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
    // Answered by the store that failed, from its restored map; the fresh store below answers from
    // the files.
    EXPECT_EQ(*store->Open("ops", "a"), "va");
    EXPECT_TRUE(base::Is(store->Open("ops", "b").error(), ErrNotFound()));
    EXPECT_EQ(*f.Open()->Open("ops", "a"), "va");
  }
  // An open whose entry cannot be written hands out no material.
  Fixture f;
  auto store = f.Open();
  ASSERT_TRUE(store->Put(Ref("a"), "va"));
  f.fs.Fail(fsutil::testing::Op::kOpen, f.tmp.Join("ops.access.jsonl"), EIO);
  base::Result<std::string> opened = store->Open("ops", "a");
  ASSERT_FALSE(opened);
  // The value was already decrypted when the log failed, but the caller is given the error alone.
  EXPECT_TRUE(base::Is(opened.error(), ErrAccessLog()));
}

// An access entry whose flush failed is cut back before the failure is
// reported: the change it records is undone, the log holds no entry for it,
// and the store goes on.
TEST(Store, AccessEntryWhoseFlushFailedIsUndone) {
  for (int errnum : {EIO, ENOSPC}) {
    SCOPED_TRACE(errnum);
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store->Put(Ref("a"), "va"));
    const std::string secrets = f.Read("ops.secrets.json");
    const std::string log = f.Read("ops.access.jsonl");
    f.fs.Fail(fsutil::testing::Op::kSync, f.tmp.Join("ops.access.jsonl"), errnum, 0, 1);
    base::Result<SecretRef> put = store->Put(Ref("b"), "vb");
    ASSERT_FALSE(put);
    EXPECT_TRUE(base::Is(put.error(), ErrAccessLog()));
    // Not uncertain, because cutting the line back succeeded: the entry is known to be absent.
    // When the cut fails too, the change is left pending instead.
    EXPECT_FALSE(base::Is(put.error(), fsutil::ErrAppendUncertain()));
    EXPECT_EQ(f.Read("ops.secrets.json"), secrets);
    EXPECT_EQ(f.Read("ops.access.jsonl"), log);
    EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
    auto reopened = f.Open();
    EXPECT_EQ(Outcomes(*reopened, "ops"), (std::vector<std::string>{"put ok unknown"}));
    EXPECT_TRUE(base::Is(reopened->Open("ops", "b").error(), ErrNotFound()));
    // The same store writes its log again after the failed flush.
    EXPECT_EQ(*store->Open("ops", "a"), "va");  // not latched
  }
}

// A change whose access line is written stands even when its secrets file
// could not be renamed into place: a store built beside it reads it, without
// writing anything, and the next write puts it in place.
TEST(Store, ChangeWhoseLineIsWrittenStandsBeforeItIsInPlace) {
  Fixture f;
  ASSERT_TRUE(f.Open()->Put(Ref("a"), "va"));
  const std::string secrets = f.Read("ops.secrets.json");
  auto store = f.Open();
  f.fs.Fail(fsutil::testing::Op::kRename, "", EIO, 1, 1);  // the pending change's own rename
  base::Result<SecretRef> rotated = store->Rotate("ops", "a", "va2");
  ASSERT_TRUE(rotated) << rotated.error().Message();
  f.fs.Reset();
  ASSERT_EQ(PendingChanges(f).size(), 1u);
  EXPECT_EQ(f.Read("ops.secrets.json"), secrets);
  // Named after where its line begins and what the line holds.
  const std::string log = f.Read("ops.access.jsonl");
  // Finds the start of the last line by searching from before the final line feed. For "A\nB\n",
  // of size 4, the search starts at index 2, finds the line feed at 1 and gives 2; the length 4 -
  // 2 - 1 = 1 then takes "B" alone.
  const size_t line_at = log.rfind('\n', log.size() - 2) + 1;
  EXPECT_EQ(PendingChanges(f)[0],
            "ops.secrets.json.pending-" + std::to_string(line_at) + "-" +
                internal::LineDigest(log.substr(line_at, log.size() - line_at - 1)));

  auto reader = f.Open();
  // The new reference comes from the pending change, since the secrets file was just shown to be
  // unchanged.
  EXPECT_EQ(*reader->Describe("ops", "a"), *rotated);
  EXPECT_EQ(*reader->Open("ops", "a"), "va2");
  EXPECT_EQ(*store->Open("ops", "a"), "va2");
  EXPECT_EQ(f.Read("ops.secrets.json"), secrets);  // reads write no secrets file
  // Reading leaves the pending change where it is, for a write to settle.
  ASSERT_EQ(PendingChanges(f).size(), 1u);

  ASSERT_TRUE(reader->Put(Ref("b"), "vb"));
  EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
  auto after = f.Open();
  EXPECT_EQ(*after->Open("ops", "a"), "va2");
  EXPECT_EQ(*after->Open("ops", "b"), "vb");
  EXPECT_THAT(
      Outcomes(*after, "ops"),
      ElementsAre("put ok unknown", "rotate ok unknown", "open ok unknown", "open ok unknown",
                  "put ok unknown", "open ok unknown", "open ok unknown"));
}

// An append whose outcome is uncertain leaves its change pending: the change
// stands when the line is in the log, and when it is not the next write
// removes it.
TEST(Store, ChangeWithAnUncertainLineStandsOnlyWithItsLine) {
  {
    SCOPED_TRACE("the line was written; its flush failed and so did cutting it back");
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store->Put(Ref("a"), "va"));
    f.fs.Fail(fsutil::testing::Op::kSync, f.tmp.Join("ops.access.jsonl"), EIO);
    // With the cut failing as well, the store cannot tell whether the line will last, so it
    // reports an error and keeps the change pending.
    f.fs.Fail(fsutil::testing::Op::kTruncate, f.tmp.Join("ops.access.jsonl"), EIO);
    base::Result<void> deleted = store->Delete("ops", "a");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(base::Is(deleted.error(), ErrAccessLog()));
    EXPECT_THAT(deleted.error().Message(), HasSubstr("append outcome is uncertain"));
    f.fs.Reset();
    // Delete put the entry back in memory when it failed, so this answer comes from reading the
    // directory again: the line is there, and the deletion with it.
    EXPECT_TRUE(base::Is(store->Describe("ops", "a").error(), ErrNotFound()));
    auto next = f.Open();
    EXPECT_TRUE(base::Is(next->Describe("ops", "a").error(), ErrNotFound()));
    ASSERT_TRUE(next->Put(Ref("b"), "vb"));
    EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
    // The deletion is logged as "ok" even though its caller got an error.
    EXPECT_THAT(Outcomes(*f.Open(), "ops"),
                ElementsAre("put ok unknown", "delete ok unknown", "put ok unknown"));
    EXPECT_TRUE(base::Is(f.Open()->Describe("ops", "a").error(), ErrNotFound()));
  }
  {
    SCOPED_TRACE("the line was not written: another store left the log torn");
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store->Put(Ref("a"), "va"));
    // Added after `store` loaded the log, so that store does not expect the torn end.
    const std::string torn = f.Read("ops.access.jsonl") + "{\"secret_ref_id\":\"a\"";
    f.Write("ops.access.jsonl", torn);
    base::Result<void> deleted = store->Delete("ops", "a");
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().Message(), HasSubstr("has an unterminated final record"));
    EXPECT_EQ(PendingChanges(f).size(), 1u);
    // The pending file exists but its line does not, so the store that failed and a fresh one both
    // still hold "a".
    EXPECT_EQ(*store->Describe("ops", "a"), *f.Open()->Describe("ops", "a"));
    auto next = f.Open();
    ASSERT_TRUE(next->Put(Ref("b"), "vb"));
    EXPECT_EQ(PendingChanges(f), std::vector<std::string>{});
    // The next write sets the torn text aside and discards the pending deletion: no "delete" entry
    // appears, and "a" still opens.
    EXPECT_THAT(Outcomes(*f.Open(), "ops"),
                ElementsAre("put ok unknown", "set_aside ok unknown", "put ok unknown"));
    EXPECT_EQ(*f.Open()->Open("ops", "a"), "va");
  }
}

// First takes turns between two stores, then writes through both at once.
TEST(Store, StoresSharingADirectorySeeEachOther) {
  Fixture f;
  auto one = f.Open();
  auto two = f.Open();
  ASSERT_TRUE(one->List("ops")->empty());
  ASSERT_TRUE(two->Put(Ref("x"), "from-two"));
  EXPECT_EQ(*one->Open("ops", "x"), "from-two");
  EXPECT_TRUE(one->Describe("ops", "x"));
  ASSERT_TRUE(one->Put(Ref("y"), "from-one"));  // its write re-reads under the lock
  EXPECT_EQ(two->List("ops")->size(), 2u);
  // The put by `two` is missing although its entry was read: a refresh takes over secrets, not log
  // entries.
  EXPECT_THAT(Outcomes(*one, "ops"), ElementsAre("open ok unknown", "put ok unknown"));

  // Writers on two threads through two stores: every put lands, the file
  // stays whole.
  constexpr int kEach = 20;
  PutFromTwoThreads(*one, *two, kEach);
  auto fresh = f.Open();
  // "x" and "y" plus 20 from each thread, 42 in all. A writer working from an outdated view would
  // overwrite the other's entries and lower the count.
  ASSERT_EQ(fresh->List("ops")->size(), 2u + 2 * kEach);
  // Kept in a variable because looping over *fresh->List("ops") directly would leave the list
  // destroyed before the first pass, before C++23.
  const std::vector<SecretRef> all = *fresh->List("ops");
  for (const SecretRef& r : all) EXPECT_TRUE(fresh->Open("ops", r.secret_ref_id));
}

// Every file operation goes through the file system the store is given: the
// custody opens, lists, locks (waiting for another store's lock), writes and
// reads back on one held in memory, with no real directory.
TEST(Store, OpensWritesAndReadsOnTheFileSystemItIsGiven) {
  fsutil::testing::MemoryFileSystem fs;
  base::FakeClock clock{At("2026-03-01T10:00:00Z")};
  const std::string dir = "/mem/custody";
  auto open = [&] {
    auto store = NewFileStore(dir, Master(), fs, {.clock = &clock});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  };
  auto one = open();
  ASSERT_NE(one, nullptr);
  // NewFileStore created the directory itself.
  ASSERT_TRUE(fs.Stat(dir));
  auto two = open();
  ASSERT_TRUE(one->Put(Ref("x"), "from-one"));
  EXPECT_TRUE(fs.Contents(dir + "/ops.secrets.json"));
  EXPECT_EQ(*two->Open("ops", "x"), "from-one");  // its listing and stats saw the change

  // Two stores writing at once wait for each other's lock.
  constexpr int kEach = 5;
  PutFromTwoThreads(*one, *two, kEach);
  // "x" and five from each thread, 11 in all, counted by a store built afterwards.
  ASSERT_EQ(open()->List("ops")->size(), 1u + 2 * kEach);

  // A torn access log is read, and set aside by the next access, on the same
  // file system.
  const std::string log = dir + "/ops.access.jsonl";
  {
    auto f = fs.Open(log, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("{\"secret_ref_id\":\"a\",\"ten"));
  }
  auto repaired = open();
  ASSERT_TRUE(repaired->Open("ops", "x"));
  EXPECT_EQ(Outcomes(*repaired, "ops").back(), "open ok unknown");
  EXPECT_TRUE(fs.Contents(log)->ends_with("\n"));
  // Compares the repaired log in memory with the one read back, so the set_aside entry must be in
  // both.
  EXPECT_EQ(open()->AccessLog("ops").size(), Outcomes(*repaired, "ops").size());
}

// Guards the test that reads rely on to decide whether to reload: if a backing's own writes
// counted as changes, every read after a write would load the directory again; if another's did
// not, reads would return old values.
TEST(FileBacking, OwnSavesAreNotChangesAndOthersAre) {
  base::testing::TempDir tmp;
  internal::FileBacking backing(tmp.path(), fsutil::RealFileSystem());
  internal::Tenants tenants;
  internal::AccessLogs logs;
  ASSERT_TRUE(backing.Load(tenants, logs));
  EXPECT_FALSE(backing.ChangedOnDisk());
  std::vector<AccessEntry> appended;
  auto change = [&appended](internal::FileBacking& b, std::string tenant) {
    const AccessEntry e{.secret_ref_id = "x",
                        .tenant_id = tenant,
                        .actor = "t",
                        .operation = "delete",
                        .outcome = "ok"};
    // Writes a tenant with no entries, which still creates its secrets file.
    return b.Change(tenant, {}, e, appended);
  };
  ASSERT_TRUE(change(backing, "ops"));
  EXPECT_FALSE(backing.ChangedOnDisk());
  internal::FileBacking other(tmp.path(), fsutil::RealFileSystem());
  // This backing never loaded the directory, yet can write to it; what matters is that its write
  // is not known to the first one.
  ASSERT_TRUE(change(other, "dev"));
  EXPECT_TRUE(backing.ChangedOnDisk());
  ASSERT_TRUE(backing.Reload(tenants));
  // Reloading takes the current state as the new point of comparison.
  EXPECT_FALSE(backing.ChangedOnDisk());
  // A file that disappears is a change too, not just one that is written.
  ASSERT_TRUE(base::fs::Remove(tmp.Join("dev.secrets.json")));
  EXPECT_TRUE(backing.ChangedOnDisk());
}

// Checks the arguments that are refused before anything is read, then a path with several missing
// parents, which is created.
TEST(Store, BuildChecksItsArguments) {
  base::testing::TempDir tmp;
  base::Result<std::unique_ptr<Custody>> no_dir =
      NewFileStore("  ", Master(), fsutil::RealFileSystem());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(),
            "secret: invalid secret reference or material: custody directory is required");
  base::Result<std::unique_ptr<Custody>> short_key =
      NewFileStore(tmp.path(), "short", fsutil::RealFileSystem());
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(base::Is(short_key.error(), ErrBadKey()));
  EXPECT_THAT(short_key.error().Message(), HasSubstr("master key is 5 bytes, want 32"));
  const std::string nested = tmp.Join("a/b/custody");
  ASSERT_TRUE(NewFileStore(nested, Master(), fsutil::RealFileSystem()));
  // Open to the owner alone, as the mode is fixed by NewFileStore and not taken from the caller.
  EXPECT_EQ(base::fs::Stat(nested)->mode, 0700u);
}

}  // namespace
}  // namespace tevu::secret
