/*
 * Checks that a signed policy envelope survives signing, marshalling, parsing and storage, and
 * that altered, malformed, replayed or mis-stored ones are refused with the expected check name
 * and detail. The tests start from an envelope signed by the fixture, change one thing, and look
 * at which stage answers: parsing, verification, compiling or writing. Refusals are read through
 * the Refusal payload inside the error, so the exact wording is part of what is tested. The
 * writing tests run on a temporary directory or an in-memory file system and hold the lock
 * themselves to play a competing writer, once against a child process.
 */
#include "internal/policy/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/hash/canonical.h"
#include "internal/policy/testing_keys_test.h"

namespace tevu::policy {
namespace {

using base::Result;
using base::Time;
using ::testing::HasSubstr;

// Drops the envelope and keeps the error, so that results of SignBundle can go through
// ExpectRefusal, which takes a Result<void>.
Result<void> Void(const Result<Envelope>& r) {
  if (!r) return r.error();
  return {};
}

// 2026-01-01 00:00:00 UTC plus 5 ns, seen at an offset of 3600 s. The non-zero offset makes the
// conversion to UTC in SignBundle observable, and the odd nanosecond shows that the payload keeps
// full precision.
Time Issued() { return Time::Unix(1767225600, 5).In(3600); }

// Fixture holding one key store and the signer registered in it. Signing goes through signer_ and
// verification through keys_, so an envelope from Signed() verifies until a test edits it.
class EnvelopeTest : public ::testing::Test {
 protected:
  // Must run before Signed(): until then signer_ is null, and SignBundle refuses a null signer.
  void SetUp() override { signer_ = keys_.AddKey("k-policy-1"); }

  // The same version gives an equal envelope on repeated calls within a test, because the rules,
  // time and key are fixed and Ed25519 signatures are deterministic. ParseIsStrict relies on this.
  Envelope Signed(uint64_t version = 5) {
    Result<Envelope> env = SignBundle(DefaultRules(), version, Issued(), signer_.get());
    // EXPECT rather than ASSERT, since ASSERT macros return without a value and this function
    // returns an Envelope.
    EXPECT_TRUE(env) << env.error().Message();
    return *env;
  }

  // Checks a refusal from four sides: its check name, the sentinel it wraps, its detail and the
  // full message built from them. A failed ASSERT here leaves only this helper, and the calling
  // test goes on.
  static void ExpectRefusal(const Result<void>& r, std::string_view check, const base::Error& err,
                            std::string_view detail) {
    ASSERT_FALSE(r);
    const Refusal* ref = AsRefusal(r.error());
    ASSERT_NE(ref, nullptr) << r.error().Message();
    EXPECT_EQ(ref->check, check);
    EXPECT_TRUE(base::Is(r.error(), err)) << r.error().Message();
    EXPECT_EQ(ref->detail, detail);
    EXPECT_EQ(r.error().Message(), std::string("policy: bundle refused (") + std::string(check) +
                                       "): " + std::string(detail));
  }

  testing::MemoryKeys keys_;
  std::shared_ptr<const signing::Ed25519Signer> signer_;
};

TEST_F(EnvelopeTest, SignVerifyAndCompile) {
  Envelope env = Signed();
  EXPECT_EQ(env.schema, "tevu.policy-bundle/v1");
  EXPECT_EQ(env.key_id, "k-policy-1");
  EXPECT_EQ(env.algorithm, "ed25519");
  // An Ed25519 signature has 64 bytes; padded base64 turns them into 22 groups of 4 characters,
  // which is 88.
  EXPECT_EQ(env.signature.size(), 88u);
  // Issued() carries an offset of 3600, so 0 here shows that the time was converted.
  EXPECT_EQ(env.issued_at.Offset(), 0);
  // The empty Accepted means that no version was accepted before, so the rollback check has
  // nothing to compare with.
  EXPECT_TRUE(VerifyEnvelope(&env, &keys_, {}));
  Result<Bundle> b = env.Compile();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BundleID(), env.bundle_id);
  // The bundle id follows from the rules alone: the default bundle has no envelope version or
  // issue time, yet yields the same id.
  EXPECT_EQ(b->BundleID(), DefaultBundle()->BundleID());

  Result<std::string> payload = env.Payload();
  ASSERT_TRUE(payload);
  EXPECT_THAT(*payload, ::testing::StartsWith(
                            R"({"algorithm":"ed25519","bundle_id":")" + env.bundle_id +
                            R"(","engine_version":"tevu-policy/1",)"
                            R"("issued_at":"2026-01-01T00:00:00.000000005Z","key_id":"k-policy-1",)"
                            R"("rules":[{"allow":true,"capability":"draft","max_tier":1,)"));
  // Keys are in sorted order, so "signature" would stand between "schema" and "version". Their
  // being adjacent shows that the emptied field is omitted, not written as an empty string.
  EXPECT_THAT(*payload, ::testing::EndsWith(R"(],"schema":"tevu.policy-bundle/v1","version":5})"));
  EXPECT_THAT(*payload, ::testing::Not(HasSubstr("signature")));
  // The hash covers the payload, so it identifies the signed content and leaves the signature
  // itself out.
  EXPECT_EQ(*env.ContentHash(), hash::SHA256Hex(*payload));
}

TEST_F(EnvelopeTest, TamperingIsRefused) {
  struct Case {
    const char* name;
    void (*edit)(Envelope&);
    std::string_view check;
  };
  // The expected check also fixes the order of verification. A wrong algorithm is reported as
  // malformed and an absent key as unknown, although the signature no longer matches in those
  // cases either.
  const Case cases[] = {
      {"rule", [](Envelope& e) { e.rules[0].allow = false; }, kCheckSignature},
      {"bundle id", [](Envelope& e) { e.bundle_id = "pb_0000000000000000"; }, kCheckSignature},
      {"version", [](Envelope& e) { e.version = 6; }, kCheckSignature},
      {"issue time", [](Envelope& e) { e.issued_at = e.issued_at.Add(base::Duration::kSecond); },
       kCheckSignature},
      {"key id not held", [](Envelope& e) { e.key_id = "k-other"; }, kCheckUnknownKey},
      {"algorithm", [](Envelope& e) { e.algorithm = "rsa"; }, kCheckMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for every case, so that one edit can't hide behind the previous one.
    Envelope env = Signed();
    c.edit(env);
    Result<void> r = VerifyEnvelope(&env, &keys_, {});
    ASSERT_FALSE(r);
    const Refusal* ref = AsRefusal(r.error());
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->check, c.check);
  }
  // A key id the store does hold, but not the key that signed.
  keys_.AddKey("k-policy-2", false);
  // Still signed by k-policy-1, since signer_ is unchanged. Renaming the key id then both selects
  // the wrong public key and alters the signed bytes, and the answer is a bad signature rather
  // than an unknown key.
  Envelope env = Signed();
  env.key_id = "k-policy-2";
  Result<void> r = VerifyEnvelope(&env, &keys_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBundleSignature()));
}

TEST_F(EnvelopeTest, TamperedFileByteIsRefused) {
  Envelope signed_env = Signed();
  Result<std::string> file = MarshalEnvelope(&signed_env);
  ASSERT_TRUE(file);
  std::string bytes = *file;
  size_t at = bytes.find("\"draft\"");
  ASSERT_NE(at, std::string::npos);
  // Skips the opening quote and turns "draft" into "Draft". The file stays valid JSON of the same
  // shape, so parsing accepts it and only the signature can reveal the change.
  bytes[at + 1] = 'D';
  Result<Envelope> parsed = ParseEnvelope(bytes);
  ASSERT_TRUE(parsed);
  Result<void> r = VerifyEnvelope(&*parsed, &keys_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBundleSignature()));
}

// Each edit breaks one field of an otherwise valid envelope, and the table fixes the exact detail
// text. Changing a message in the verifier means changing it here.
TEST_F(EnvelopeTest, ShapeAndKeyRefusals) {
  struct Case {
    const char* name;
    void (*edit)(Envelope&);
    std::string_view check;
    const base::Error& err;
    std::string detail;
  };
  const Case cases[] = {
      {"schema", [](Envelope& e) { e.schema = "x"; }, kCheckMalformed, ErrBundleMalformed(),
       "schema \"x\", want \"tevu.policy-bundle/v1\""},
      {"version 0", [](Envelope& e) { e.version = 0; }, kCheckMalformed, ErrBundleMalformed(),
       "version 0 is not a monotonic version"},
      {"bundle id", [](Envelope& e) { e.bundle_id.clear(); }, kCheckMalformed, ErrBundleMalformed(),
       "bundle id is empty"},
      {"issued", [](Envelope& e) { e.issued_at = Time(); }, kCheckMalformed, ErrBundleMalformed(),
       "issued-at is missing"},
      {"engine", [](Envelope& e) { e.engine_version = "v2"; }, kCheckMalformed,
       ErrBundleMalformed(), "engine version \"v2\", this build evaluates \"tevu-policy/1\""},
      {"rules", [](Envelope& e) { e.rules.clear(); }, kCheckMalformed, ErrBundleMalformed(),
       "the envelope carries no rules"},
      {"key id", [](Envelope& e) { e.key_id.clear(); }, kCheckMalformed, ErrBundleMalformed(),
       "key id and algorithm are required to verify a signature"},
      {"algorithm", [](Envelope& e) { e.algorithm = "rsa"; }, kCheckMalformed, ErrBundleMalformed(),
       "algorithm \"rsa\" is not supported for bundles (want \"ed25519\")"},
      {"unknown key", [](Envelope& e) { e.key_id = "k-gone"; }, kCheckUnknownKey,
       ErrBundleUnknownKey(),
       "key \"k-gone\" is not held by the key store (unknown key id, or its verification window "
       "has closed)"},
      {"no signature", [](Envelope& e) { e.signature.clear(); }, kCheckSignature,
       ErrBundleSignature(), "the envelope carries no signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env = Signed();
    c.edit(env);
    ExpectRefusal(VerifyEnvelope(&env, &keys_, {}), c.check, c.err, c.detail);
  }
  Envelope env = Signed();
  // The envelope itself is intact, so the shape checks pass and the missing store is reported
  // under the unknown key check, naming the key that was wanted.
  ExpectRefusal(VerifyEnvelope(&env, nullptr, {}), kCheckUnknownKey, ErrBundleUnknownKey(),
                "no key store is configured, so key \"k-policy-1\" cannot be resolved");
  ExpectRefusal(VerifyEnvelope(nullptr, &keys_, {}), kCheckMalformed, ErrBundleMalformed(),
                "envelope is nil");
  // A signature that can't be decoded is a malformed envelope; the bad signature check is for an
  // absent one or one that decodes but doesn't match.
  env.signature = "!!!";
  Result<void> r = VerifyEnvelope(&env, &keys_, {});
  ASSERT_FALSE(r);
  ASSERT_NE(AsRefusal(r.error()), nullptr);
  EXPECT_EQ(AsRefusal(r.error())->check, kCheckMalformed);
  // Only the prefix is compared, because the text after it describes the decoding error.
  EXPECT_THAT(AsRefusal(r.error())->detail, ::testing::StartsWith("signature is not base64: "));
}

TEST_F(EnvelopeTest, RollbackAgainstAcceptedVersionAndHash) {
  Envelope five = Signed(5);
  const std::string hash5 = *five.ContentHash();
  // The artifact already accepted may be verified again: version 5 equals 5 and the hashes match.
  // A process can thus reload its current bundle without a rollback refusal.
  EXPECT_TRUE(VerifyEnvelope(&five, &keys_, Accepted{5, hash5}));
  ExpectRefusal(VerifyEnvelope(&five, &keys_, Accepted{5, ""}), kCheckRollback, ErrBundleRollback(),
                "version 5 is already accepted; a different artifact at that version requires a "
                "higher version");
  // Same rules and version, issued one second later. The bundle id is unchanged but the payload
  // differs, so the content hash is what tells the two artifacts apart.
  Result<Envelope> other5 =
      SignBundle(DefaultRules(), 5, Issued().Add(base::Duration::kSecond), signer_.get());
  ASSERT_TRUE(other5);
  EXPECT_NE(*other5->ContentHash(), hash5);
  Result<void> r = VerifyEnvelope(&*other5, &keys_, Accepted{5, hash5});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBundleRollback()));
  // A lower version is refused under its own wording, before any question of equal hashes; the
  // signature on version 4 is valid.
  Envelope four = Signed(4);
  ExpectRefusal(VerifyEnvelope(&four, &keys_, Accepted{5, hash5}), kCheckRollback,
                ErrBundleRollback(),
                "version 4 is lower than version 5, which this process has already accepted");
  Envelope six = Signed(6);
  EXPECT_TRUE(VerifyEnvelope(&six, &keys_, Accepted{5, hash5}));
}

TEST_F(EnvelopeTest, NotStale) {
  // Runs across the boundary at current version 3: 1, 2 and 3 are refused, 4 passes. Unlike
  // VerifyEnvelope with a matching hash, an equal version doesn't pass here.
  for (uint64_t v = 1; v <= 4; ++v) {
    SCOPED_TRACE(v);
    Envelope env = Signed(v);
    Result<void> r = VerifyEnvelopeNotStale(&env, &keys_, 3);
    if (v <= 3) {
      ExpectRefusal(
          r, kCheckRollback, ErrBundleRollback(),
          "version " + std::to_string(v) + " is not strictly greater than the current version 3");
    } else {
      EXPECT_TRUE(r);
    }
  }
  Envelope one = Signed(1);
  // With a current version of 0, the lowest valid version, 1, is already strictly greater.
  EXPECT_TRUE(VerifyEnvelopeNotStale(&one, &keys_, 0));
}

// The inputs are wrong in more than one way on purpose: the rule list is empty in the first three
// calls, so the reported error shows that version and issue time are checked before the rules are
// compiled.
TEST_F(EnvelopeTest, SignBundleRefusals) {
  ExpectRefusal(Void(SignBundle({}, 0, Issued(), signer_.get())), kCheckMalformed,
                ErrBundleMalformed(), "bundle version 0 is not a monotonic version; start at 1");
  ExpectRefusal(Void(SignBundle({}, 1, Time(), signer_.get())), kCheckMalformed,
                ErrBundleMalformed(), "issued-at is required");
  // Version and time are now valid, so the empty list reaches the compiler and its ErrNoBundle
  // comes through.
  Result<Envelope> empty = SignBundle({}, 1, Issued(), signer_.get());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrNoBundle()));
  // The default rules compile, which leaves the null signer as the only cause.
  Result<Envelope> none = SignBundle(DefaultRules(), 1, Issued(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(AsRefusal(none.error())->detail, "no signer configured");
}

TEST_F(EnvelopeTest, CompileChecksBundleIdentity) {
  Envelope env = Signed();
  env.rules.pop_back();  // drop fallback-deny and re-sign under the old id
  // Seal replaces the key id, algorithm and signature but leaves bundle_id alone, so the envelope
  // is now correctly signed under an id that belongs to the longer rule list.
  ASSERT_TRUE(env.Seal(signer_.get()));
  // Verification passes because it doesn't recompile the rules. Callers need Compile() as well to
  // learn that the id and the rules agree.
  EXPECT_TRUE(VerifyEnvelope(&env, &keys_, {}));
  Result<Bundle> b = env.Compile();
  ASSERT_FALSE(b);
  const Refusal* ref = AsRefusal(b.error());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->check, kCheckMalformed);
  EXPECT_EQ(ref->detail, "bundle id \"" + env.bundle_id +
                             "\" does not name these rules; the rules compile to \"" +
                             policy::Compile(env.rules)->BundleID() + "\"");
}

TEST_F(EnvelopeTest, ParseIsStrict) {
  const Envelope signed_env = Signed();
  const std::string file = *MarshalEnvelope(&signed_env);
  ASSERT_EQ(file.back(), '\n');
  // The file already ends in a newline; further white space is tolerated, while the "{}" below is
  // a second value and is refused.
  Result<Envelope> parsed = ParseEnvelope(file + " \t\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Signed());
  // Parsing and marshalling again gives the same bytes, so a file can be rewritten without
  // disturbing its signature.
  EXPECT_EQ(*MarshalEnvelope(&*parsed), file);

  Result<Envelope> second = ParseEnvelope(file + "{}");
  ASSERT_FALSE(second);
  EXPECT_EQ(AsRefusal(second.error())->detail, "trailing data after the envelope");
  std::string unknown = file;
  // Position 1 is just after the opening brace, so the result is valid JSON whose sole oddity is
  // an extra key.
  unknown.insert(1, R"("extra":1,)");
  Result<Envelope> u = ParseEnvelope(unknown);
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrBundleMalformed()));
  EXPECT_EQ(AsRefusal(u.error())->check, kCheckMalformed);

  // A key named twice, or in two letter cases, the signed value last: a
  // reader that kept the first would take a deny rule for an allow rule.
  const std::string once = "; each key may appear only once";
  // The first element spells out the pair type, from which the type of the braced second element
  // is deduced.
  for (const auto& [inserted, detail] : {
           std::pair<std::string, std::string>{R"("allow":true,)",
                                               "json: key \"allow\" appears twice" + once},
           {R"("Allow":true,)", "json: keys \"Allow\" and \"allow\" fill one field" + once},
       }) {
    SCOPED_TRACE(inserted);
    std::string twice = file;
    const size_t deny = twice.find(R"("allow":false)");
    ASSERT_NE(deny, std::string::npos);
    // Puts the allow value directly before the signed deny, giving "allow":true,"allow":false in
    // one rule.
    twice.insert(deny, inserted);
    Result<Envelope> t = ParseEnvelope(twice);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrBundleMalformed()));
    EXPECT_EQ(AsRefusal(t.error())->detail, detail);
  }

  // A signature key left out of the file reads as no signature.
  std::string unsigned_file = *Signed().Payload();
  Result<Envelope> p = ParseEnvelope(unsigned_file);
  ASSERT_TRUE(p);
  Result<void> r = VerifyEnvelope(&*p, &keys_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRefusal(r.error())->detail, "the envelope carries no signature");
}

class WriteEnvelopeTest : public EnvelopeTest {
 protected:
  // A real directory, needed because modes, symbolic links and locks between processes are tested
  // on the platform's own file system.
  base::testing::TempDir dir_;
};

TEST_F(WriteEnvelopeTest, WritesLoadsAndRefusesMissingDirectory) {
  const std::string path = dir_.Join("bundle.json");
  Envelope env = Signed();
  ASSERT_TRUE(WriteEnvelope(path, env, fsutil::RealFileSystem()));
  Result<Envelope> back = LoadEnvelope(path, fsutil::RealFileSystem());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
  // Only the owner may read or write the file.
  EXPECT_EQ(base::fs::Stat(path)->mode & 0777, 0600u);
  Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);  // the envelope and its lock file, no temporary left

  const std::string missing = dir_.Join("nope/bundle.json");
  EXPECT_FALSE(WriteEnvelope(missing, env, fsutil::RealFileSystem()));
  // The failed write must not create the missing directory as a side effect.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("nope")));
  Result<Envelope> gone = LoadEnvelope(dir_.Join("absent.json"), fsutil::RealFileSystem());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("policy: read bundle "));
}

TEST_F(WriteEnvelopeTest, BusyLockRefusesSecondWriter) {
  const std::string path = dir_.Join("bundle.json");
  ASSERT_TRUE(WriteEnvelope(path, Signed(5), fsutil::RealFileSystem()));
  // LockBundlePath expects the canonical path. Locking the raw spelling could name another lock
  // file if the temporary directory is itself reached through a symbolic link.
  Result<std::string> canonical =
      internal_envelope::CanonicalBundlePath(path, fsutil::RealFileSystem());
  ASSERT_TRUE(canonical);
  // Succeeds although the first write left its lock file behind: what excludes others is the lock
  // held on the open file, not the file's existence.
  auto held = internal_envelope::LockBundlePath(*canonical, fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  // Another spelling of the same path meets the same lock.
  Result<void> w =
      WriteEnvelope(dir_.path() + "/./bundle.json", Signed(6), fsutil::RealFileSystem());
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrAdminConflict()));
  EXPECT_EQ(w.error().Message(),
            "policy: administrative revision conflict: another policy writer owns the startup "
            "artifact");
  // The refused write must leave the earlier envelope in place.
  EXPECT_EQ(LoadEnvelope(path, fsutil::RealFileSystem())->version, 5u);
  // Closing the file releases the lock, after which the same write goes through.
  ASSERT_TRUE((*held)->Close());
  EXPECT_TRUE(WriteEnvelope(path, Signed(6), fsutil::RealFileSystem()));
  EXPECT_EQ(LoadEnvelope(path, fsutil::RealFileSystem())->version, 6u);
}

// The path is resolved, locked, replaced and read on the given file system
// alone: its directory exists nowhere else.
TEST_F(EnvelopeTest, WritesLocksAndLoadsOnTheGivenFileSystemAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem fs;
  // The directory has to exist first, as WriteEnvelope doesn't create it.
  ASSERT_TRUE(fs.MkdirAll("/mem-policy", 0700));
  const std::string path = "/mem-policy/startup-bundle.json";
  // base::fs looks at the real disk. The directory's absence there means that any step bypassing
  // `fs` would fail or show up in the last check.
  ASSERT_FALSE(base::fs::Lstat("/mem-policy"));
  ASSERT_TRUE(WriteEnvelope(path, Signed(5), fs));
  ASSERT_TRUE(fs.Contents(path));
  ASSERT_TRUE(fs.Contents(path + ".lock"));
  EXPECT_EQ(LoadEnvelope(path, fs)->version, 5u);

  // The path is passed as it is because it is already absolute and has no links, so it equals its
  // canonical form.
  auto held = internal_envelope::LockBundlePath(path, fs);
  ASSERT_TRUE(held);
  Result<void> w = WriteEnvelope(path, Signed(6), fs);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrAdminConflict()));
  ASSERT_TRUE((*held)->Close());
  ASSERT_TRUE(WriteEnvelope(path, Signed(6), fs));
  EXPECT_EQ(LoadEnvelope(path, fs)->version, 6u);
  EXPECT_FALSE(base::fs::Lstat(path));
}

// A writer of the fixture's envelopes in a process of its own.
class EnvelopeWriter final : public EnvelopeTest {
 public:
  // The test framework declares this pure virtual; the empty body lets the child process create
  // the fixture directly, outside a test run.
  void TestBody() override {}

  // Exits 0 when writing version 2 to `path` is refused as a conflict.
  int WriteRefused(const std::string& path) {
    // No test runner calls SetUp for an object made by hand, and without it there would be no
    // signer.
    SetUp();
    Result<void> w = WriteEnvelope(path, Signed(2), fsutil::RealFileSystem());
    // Success and any other failure both give 1, so 0 can't come from an unrelated error such as a
    // bad path.
    return !w && base::Is(w.error(), ErrAdminConflict()) ? 0 : 1;
  }
};

// Exits 0 when writing an envelope to `args[0]` is refused as a conflict.
TEVU_CHILD_ROLE(WriteEnvelopeRefused) { return EnvelopeWriter().WriteRefused(args[0]); }

// The parent holds the lock while a child process tries to write, which shows that the lock works
// across processes and not just between handles in one.
TEST_F(WriteEnvelopeTest, ConcurrentProcessesAreSerialised) {
  const std::string path = dir_.Join("bundle.json");
  ASSERT_TRUE(WriteEnvelope(path, Signed(1), fsutil::RealFileSystem()));
  auto held = internal_envelope::LockBundlePath(
      *internal_envelope::CanonicalBundlePath(path, fsutil::RealFileSystem()),
      fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  EXPECT_EQ(base::testing::RunChildRole("WriteEnvelopeRefused", {path}), 0);
  // The child offered version 2, so still reading 1 confirms that it replaced nothing.
  EXPECT_EQ(LoadEnvelope(path, fsutil::RealFileSystem())->version, 1u);
}

TEST_F(WriteEnvelopeTest, SymbolicLinkIsWrittenAtItsTarget) {
  const std::string real = dir_.Join("real.json");
  const std::string link = dir_.Join("link.json");
  ASSERT_TRUE(WriteEnvelope(real, Signed(1), fsutil::RealFileSystem()));
  ASSERT_TRUE(base::fs::Symlink(real, link));
  ASSERT_TRUE(WriteEnvelope(link, Signed(2), fsutil::RealFileSystem()));
  // The link still points at the real file, which holds the new envelope, so
  // both spellings keep naming one file and one lock.
  Result<base::fs::FileInfo> st = base::fs::Lstat(link);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
  EXPECT_EQ(LoadEnvelope(real, fsutil::RealFileSystem())->version, 2u);
  // The lock belongs to the resolved path: it stands beside real.json, and none is made beside the
  // link. Two locks would let writers using different spellings run at once.
  EXPECT_FALSE(base::fs::Stat(link + ".lock"));
  EXPECT_TRUE(base::fs::Stat(real + ".lock"));
  // Takes the lock through the real name and then writes through the link, so the conflict proves
  // that both names meet at one lock.
  auto held = internal_envelope::LockBundlePath(
      *internal_envelope::CanonicalBundlePath(real, fsutil::RealFileSystem()),
      fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  Result<void> w = WriteEnvelope(link, Signed(3), fsutil::RealFileSystem());
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrAdminConflict()));
}

TEST_F(WriteEnvelopeTest, DanglingSymbolicLinkIsRefused) {
  const std::string link = dir_.Join("link.json");
  // Neither the target nor its directory exists, so the link resolves to nothing.
  ASSERT_TRUE(base::fs::Symlink(dir_.Join("elsewhere/real.json"), link));
  EXPECT_FALSE(WriteEnvelope(link, Signed(1), fsutil::RealFileSystem()));
  // Lstat examines the link itself, whereas following it would fail. The link must survive, not be
  // replaced by a regular file.
  Result<base::fs::FileInfo> st = base::fs::Lstat(link);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
}

}  // namespace
}  // namespace tevu::policy
