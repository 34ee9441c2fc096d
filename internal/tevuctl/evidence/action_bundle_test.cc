/*
 * Exercises the action bundle commands end to end: bundles are built from a generated journal and
 * export, then the archives are read back, edited or handed to the verify command. The fixture
 * keeps one output path, and its build helper pins the clock, so whole documents and archive bytes
 * can be compared exactly. Refusal tests take the members of a sound bundle, change them, pack
 * them again and check the exit code and the message. Other tests cover where the revision comes
 * from, the removal of staging directories on success and failure, and the command line's usage
 * errors.
 */
#include "internal/tevuctl/evidence/action_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/scoped_env.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/evidence/archive.h"
#include "internal/tevuctl/evidence_fixture_test.h"

namespace tevu::tevuctl::evidence {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Put;
using testing::PutTreeOn;
using testing::Ran;
using testing::Read;
using testing::RunEnv;
namespace gen = verifier::testing;

// Hex SHA-256, the form in which both SHA256SUMS and artifact_hashes hold a digest, so a result
// can be compared with either list or spliced into it.
std::string Sha(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data));
}

// 2026-03-07T08:00:00.25Z.
const base::Time kAt = base::Time::Unix(1772870400, 250000000);

// The name set the tests hand to ReadTarGzMembers. Besides the six names a build can write it has
// two that only edited archives use: an added file, and the bundle document under a "./" prefix.
const std::set<std::string, std::less<>> kAllNames = {
    "SHA256SUMS",   "bundle.json",    "control_matrix.json", "coverage.json",
    "export.jsonl", "integrity.json", "extra.txt",           "./bundle.json"};

// Finds the verifier's timestamp test data. With TEVU_TESTDATA set, the path climbs two levels
// from that directory; otherwise it is relative to the working directory, which then has to be the
// source root.
std::string TsaFile(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::string root = dir != nullptr ? base::fs::Join(dir, "../../verifier/testdata")
                                    : std::string("internal/verifier/testdata");
  return base::fs::Join(base::fs::Join(root, "tsa"), name);
}

// The tar stream inside a gzip file, and the gzip header's fixed bytes.
std::string Gunzip(const std::string& gz) {
  // Value-initialised because zlib reads the allocator fields in inflateInit2, and null there
  // selects its default allocator.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a raw or zlib stream
  // fails here; 15 allows the largest window, 32 KiB.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  // The whole tar has to fit in this 1 MiB buffer, since inflate is called once with Z_FINISH. A
  // larger stream would not reach Z_STREAM_END and the expectation below would fail.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // nothing after the one member
  // total_out must be read before inflateEnd is called; it cuts the buffer to the bytes really
  // produced, so the tar checks see no leftover zeros from the buffer itself.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Adds build, verify and read-back helpers to the evidence fixture. Build writes to out_ and
// Member reads from it, so a test that builds twice sees only the later archive and must save what
// it wants to compare first.
class ActionBundleTest : public testing::EvidenceFixture {
 protected:
  // Calls the build command directly, which lets the test supply the clock as well as the
  // environment and file system. The journal, tenant and output flags are always given; `extra`
  // follows them.
  Ran Build(std::vector<std::string> extra, base::Time at = kAt,
            std::map<std::string, std::string> env = {},
            fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    std::vector<std::string> args = {"--journal", journal_, "--tenant", "acme", "--out", out_};
    args.insert(args.end(), extra.begin(), extra.end());
    base::FakeClock clock(at);
    return testing::RunCommand(&CmdActionBundleBuild, args, "", Env({env.begin(), env.end()}), fs,
                               clock);
  }
  // Goes through the top-level command line, so the dispatch to the verify subcommand is covered
  // too.
  Ran Verify(const std::string& archive) {
    return RunEnv({"action-bundle", "verify", "--archive", archive});
  }
  // A read failure is recorded as a test failure and yields an empty map, so callers go on and
  // fail on their own checks instead of dereferencing an error.
  std::map<std::string, ArchiveMember> Members(const std::string& archive) {
    base::Result<std::map<std::string, ArchiveMember>> m =
        ReadTarGzMembers(archive, kAllNames, fsutil::RealFileSystem());
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? *m : std::map<std::string, ArchiveMember>{};
  }
  // The names come out in the map's byte order, where upper case sorts before lower case, so
  // SHA256SUMS leads. This shows which members exist, not how they are ordered in the archive.
  std::vector<std::string> Names(const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& [name, m] : Members(archive)) out.push_back(name);
    return out;
  }
  // Reads the archive again on each call. Indexing the temporary map gives empty content for a
  // missing member rather than throwing, so the comparison that uses it reports the failure.
  std::string Member(const std::string& name) { return Members(out_)[name].content; }

  // Lies inside the fixture's own directory. Tests may reassign it to steer where Build writes.
  std::string out_ = dir_.Join("bundle.tar.gz");
};

// The bundle is staged, hashed, archived and verified through the file
// system the command is handed, and through nothing beside it: with the
// journal and the export held in memory only, the archive lands there,
// nothing on the disk, its staging directory is gone, and it verifies there.
TEST_F(ActionBundleTest, BundleIsBuiltAndVerifiedWhollyThroughTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  // Read before the disk copy is removed, because it is needed twice: to fill the memory file
  // system and to compare with the archived member.
  const std::string exported = Read(export_);
  ASSERT_NO_FATAL_FAILURE(PutTreeOn(mem, journal_, base::testing::ReadTree(journal_)));
  ASSERT_NO_FATAL_FAILURE(
      PutTreeOn(mem, dir_.path(), {{"export.jsonl", exported}, {"ledger.pub", Read(pubkey_)}}));
  // With the disk copies gone, a read of the journal or export that went round `mem` would fail
  // the build rather than find the same bytes on disk.
  ASSERT_TRUE(base::fs::RemoveAll(journal_));
  ASSERT_TRUE(base::fs::Remove(export_));

  Ran r = Build({"--export", export_, "--pubkey", pubkey_, "--revision", "r1"}, kAt, {}, mem);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("integrity: verified  tsa: absent  witness: absent\n"));
  // Lstat does not follow links, so even a dangling link at the output path would count as
  // something written to the disk.
  EXPECT_FALSE(base::fs::Lstat(out_));
  base::Result<std::map<std::string, ArchiveMember>> members =
      ReadTarGzMembers(out_, kAllNames, mem);
  ASSERT_TRUE(members) << members.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, m] : *members) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("SHA256SUMS", "bundle.json", "control_matrix.json",
                                 "coverage.json", "export.jsonl", "integrity.json"));
  EXPECT_EQ(members->at("export.jsonl").content, exported);
  // The staging directory is made under "/tmp" of the memory file system. The directory itself
  // must still be listable; only entries with the staging prefix count as leftovers.
  base::Result<std::vector<base::fs::DirEntry>> tmp = mem.ReadDir("/tmp");
  ASSERT_TRUE(tmp);
  for (const base::fs::DirEntry& e : *tmp) {
    EXPECT_FALSE(e.name.starts_with("tevu-action-bundle-")) << e.name;
  }

  // Given the same `mem`, since the archive exists nowhere else.
  Ran v = RunEnv({"action-bundle", "verify", "--archive", out_}, {}, mem);
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_THAT(v.out, HasSubstr("verdict: PASS (all 6 members hash-verified)\n"));
}

// Pins the exact text of the documents for the smallest bundle. The TSA and witness options name
// files this test never creates, and the build still succeeds: without an export there is nothing
// to check them against.
TEST_F(ActionBundleTest, BuildWithoutExportHoldsFiveMembersAndVerifies) {
  Ran r = Build({"--tsa-roots", "none.pem", "--witness-trust", "none.json", "--revision", "r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, base::text::Sprintf("action bundle: %s\nrevision: r1 (operator-supplied)\n"
                                       "integrity: absent  tsa: absent  witness: absent\n",
                                       out_));
  // Five members: the export is the only optional one, and no empty placeholder stands in for it.
  EXPECT_THAT(Names(out_), ElementsAre("SHA256SUMS", "bundle.json", "control_matrix.json",
                                       "coverage.json", "integrity.json"));
  // verify_ok and entry_count are left out altogether when no verification ran, rather than
  // written as false and 0.
  EXPECT_EQ(Member("integrity.json"),
            "{\n  \"schema\": \"tevu/bundle-integrity/1\",\n  \"status\": \"absent\",\n"
            "  \"detail\": \"no export/pubkey supplied; integrity not evaluated\"\n}\n");
  // The time keeps only the digits it needs: 250000000 nanoseconds print as ".25", not as nine
  // digits.
  EXPECT_EQ(Member("control_matrix.json"),
            "{\n"
            "  \"schema\": \"tevu/control-matrix/1\",\n"
            "  \"matrix_version\": 1,\n"
            "  \"generated_at\": \"2026-03-07T08:00:00.25Z\",\n"
            "  \"controls\": [\n"
            "    {\n"
            "      \"id\": \"ACT-LOG-1\",\n"
            "      \"control\": \"every high-risk action decision is journaled as a signed, "
            "hash-chained record\",\n"
            "      \"evidenced_by\": \"export.jsonl + integrity.json\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"ACT-COV-1\",\n"
            "      \"control\": \"executions are reconciled against outside rail confirmations "
            "and reported as coverage_basis_points over a named population\",\n"
            "      \"evidenced_by\": \"coverage.json\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"ACT-TAMPER-1\",\n"
            "      \"control\": \"any modification of the bundle members is detected by hash "
            "comparison\",\n"
            "      \"evidenced_by\": \"SHA256SUMS + action-bundle verify\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"ACT-TRACE-1\",\n"
            "      \"control\": \"the source revision and configuration that produced the "
            "evidence are recorded\",\n"
            "      \"evidenced_by\": \"bundle.json\"\n"
            "    }\n"
            "  ],\n"
            "  \"does_not_claim\": [\n"
            "    \"regulator approval\",\n"
            "    \"independent witnessing beyond what the witness status field states\",\n"
            "    \"authenticated coverage through packaging alone\"\n"
            "  ]\n"
            "}\n");
  // The configuration records which options were given, the statuses what came of them, so
  // witness_supplied is true here while the witness status is absent. artifact_hashes omits
  // bundle.json, which cannot contain its own digest, and SHA256SUMS, which is derived from
  // bundle.json.
  EXPECT_EQ(Member("bundle.json"),
            base::text::Sprintf("{\n"
                                "  \"schema\": \"tevu/action-bundle/1\",\n"
                                "  \"created_at\": \"2026-03-07T08:00:00.25Z\",\n"
                                "  \"revision\": \"r1\",\n"
                                "  \"revision_source\": \"operator-supplied\",\n"
                                "  \"configuration\": {\n"
                                "    \"export_supplied\": false,\n"
                                "    \"journal\": %q,\n"
                                "    \"rail_supplied\": false,\n"
                                "    \"tenant\": \"acme\",\n"
                                "    \"tsa_roots_supplied\": true,\n"
                                "    \"witness_supplied\": true\n"
                                "  },\n"
                                "  \"statuses\": {\n"
                                "    \"integrity\": \"absent\",\n"
                                "    \"tsa\": \"absent\",\n"
                                "    \"witness\": \"absent\"\n"
                                "  },\n"
                                "  \"artifact_hashes\": {\n"
                                "    \"control_matrix.json\": \"%s\",\n"
                                "    \"coverage.json\": \"%s\",\n"
                                "    \"integrity.json\": \"%s\"\n"
                                "  }\n"
                                "}\n",
                                journal_, Sha(Member("control_matrix.json")),
                                Sha(Member("coverage.json")), Sha(Member("integrity.json"))));
  // Each line is digest, two spaces, name and newline, in name order. bundle.json is covered here,
  // which closes the gap artifact_hashes leaves; SHA256SUMS does not list itself.
  std::string sums;
  for (const char* n : {"bundle.json", "control_matrix.json", "coverage.json", "integrity.json"}) {
    sums += Sha(Member(n)) + "  " + n + "\n";
  }
  EXPECT_EQ(Member("SHA256SUMS"), sums);
  // Unlike the other JSON members, the attestation is compact, with no space after the colon; a
  // pretty-printed form would not match.
  EXPECT_THAT(Member("coverage.json"), HasSubstr("\"schema\":\"tevu/coverage-attestation/1\""));

  Ran v = Verify(out_);
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  // The count of 5 takes in SHA256SUMS itself, although that file lists only four names. The
  // revision and statuses are repeated from the bundle.
  EXPECT_EQ(v.out, base::text::Sprintf("action bundle: %s\nrevision: r1 (operator-supplied)\n"
                                       "verdict: PASS (all 5 members hash-verified)\n"
                                       "integrity: absent  tsa: absent  witness: absent\n",
                                       out_));
}

// The export is archived byte for byte, and the entry count of 2 is that of the fixture's export.
TEST_F(ActionBundleTest, VerifiedExportTravelsWithItsIntegrity) {
  Ran r = Build({"--export", export_, "--pubkey", pubkey_, "--revision", "r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("integrity: verified  tsa: absent  witness: absent\n"));
  EXPECT_EQ(Member("export.jsonl"), Read(export_));
  EXPECT_EQ(Member("integrity.json"),
            "{\n  \"schema\": \"tevu/bundle-integrity/1\",\n  \"status\": \"verified\",\n"
            "  \"detail\": \"export verified against the supplied public key\",\n"
            "  \"verify_ok\": true,\n  \"entry_count\": 2\n}\n");
  Ran v = Verify(out_);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_THAT(v.out, HasSubstr("verdict: PASS (all 6 members hash-verified)\n"));
}

// An export that verifies under the key but publishes other records than the
// journal's is not vouched for: the bundle is still built, integrity reads
// invalid, and the build says why, as evidence pack refuses the same pair.
TEST_F(ActionBundleTest, AnExportTheJournalIsNotBoundToIsNotVouchedFor) {
  // The log seed is shared with the fixture's export, so the signature check passes under the same
  // public key. Five generated entries, against the fixture's two, make it a different log.
  gen::GenSpec unrelated{.log_seed = spec_.log_seed, .entries = gen::Entries(5)};
  unrelated.embed_key = false;
  unrelated.anchors = {gen::GenAnchor{.tree_size = 5}};
  const std::string other = dir_.Join("unrelated.jsonl");
  Put(other, gen::BuildExport(unrelated));
  Ran r = Build({"--export", other, "--pubkey", pubkey_, "--revision", "r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("integrity: invalid  tsa: absent  witness: absent\n"));
  EXPECT_THAT(r.err, HasSubstr("tevuctl action-bundle build: the export is not bound to the "
                               "journal of tenant \"acme\", so integrity reads invalid: "
                               "evidencepack: records sidecar does not bind to the export: "));
  // verify_ok stays true and entry_count reads 5 because both describe the export alone; only the
  // status takes the failed binding into account.
  EXPECT_EQ(
      Member("integrity.json"),
      "{\n  \"schema\": \"tevu/bundle-integrity/1\",\n  \"status\": \"invalid\",\n"
      "  \"detail\": \"export verified against the supplied public key but does not bind "
      "to the tenant's journal records\",\n  \"verify_ok\": true,\n  \"entry_count\": 5\n}\n");
  // Verify passes because it compares hashes and does not judge the recorded statuses: an invalid
  // integrity status that is faithfully packed is still a sound archive.
  EXPECT_EQ(Verify(out_).code, 0);
  // The bound pair still reads verified, and says nothing more.
  Ran bound = Build({"--export", export_, "--pubkey", pubkey_, "--revision", "r1"});
  ASSERT_EQ(bound.code, 0) << bound.err;
  EXPECT_THAT(bound.out, HasSubstr("integrity: verified  tsa: absent  witness: absent\n"));
  EXPECT_EQ(bound.err, "");
}

// Statuses by what was supplied and what verified. A witness counts only when
// the trust file pins it: one the export vouches for itself reads invalid.
TEST_F(ActionBundleTest, StatusesFollowWhatWasSuppliedAndVerified) {
  // The anchor at tree size 2 covers both entries and is cosigned by the witness "w-ext". Rewrite
  // has to follow, as changing the spec alone leaves the files on disk as they were.
  spec_.anchors = {gen::GenAnchor{.tree_size = 2, .witnesses = {{"w-ext", gen::Seed('W')}}}};
  Rewrite();
  const std::string pinned = dir_.Join("pinned.json");
  Put(pinned, "{\"w-ext\": \"" + gen::PublicKeyHex(gen::Seed('W')) + "\"}");
  const std::string other = dir_.Join("other.json");
  // Pins a different witness under a different key, so nothing in the export's anchor matches this
  // trust file.
  Put(other, "{\"w-mine\": \"" + gen::PublicKeyHex(gen::Seed('M')) + "\"}");
  const std::string wrong_key = dir_.Join("wrong.pub");
  Put(wrong_key, gen::PublicKeyHex(gen::Seed('O')));
  const std::string roots = TsaFile("root.pem");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string statuses;
    std::string integrity_tail;  // the end of integrity.json after "detail"
  };
  // A status is absent when its check could not be asked for, and invalid when it was asked for
  // and did not succeed. Roots without a timestamp in the export therefore give tsa invalid, and a
  // bad key turns each requested check invalid. With no key at all the export is not evaluated, so
  // even a pinned witness reads absent.
  const Case cases[] = {
      {"pinned witness",
       {"--export", export_, "--pubkey", pubkey_, "--witness-trust", pinned},
       "integrity: verified  tsa: absent  witness: verified",
       "verified against the supplied public key\",\n  \"verify_ok\": true,\n  \"entry_count\": "
       "2\n}\n"},
      {"witness only the export vouches for",
       {"--export", export_, "--pubkey", pubkey_, "--witness-trust", other},
       "integrity: verified  tsa: absent  witness: invalid",
       ""},
      {"no independent timestamp",
       {"--export", export_, "--pubkey", pubkey_, "--tsa-roots", roots},
       "integrity: verified  tsa: invalid  witness: absent",
       ""},
      {"wrong key",
       {"--export", export_, "--pubkey", wrong_key, "--tsa-roots", roots, "--witness-trust",
        pinned},
       "integrity: invalid  tsa: invalid  witness: invalid",
       "did not verify\",\n  \"verify_ok\": false,\n  \"entry_count\": 2\n}\n"},
      {"unreadable key",
       {"--export", export_, "--pubkey", dir_.Join("none.pub"), "--tsa-roots", roots},
       "integrity: invalid  tsa: invalid  witness: absent",
       "export and pubkey were supplied but did not verify\"\n}\n"},
      {"export without key",
       {"--export", export_, "--witness-trust", pinned},
       "integrity: absent  tsa: absent  witness: absent",
       "integrity not evaluated\"\n}\n"},
  };
  // The cases share out_, each build replacing the archive of the one before, so every check on a
  // case has to run before the next build.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--revision", "r1"});
    // Every case exits 0: a status of invalid is a finding written into the bundle, not a failed
    // build.
    Ran r = Build(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.statuses + "\n"));
    EXPECT_TRUE(Member("integrity.json").ends_with(c.integrity_tail)) << Member("integrity.json");
    // The export travels with the bundle whatever the statuses say, even when no key was given or
    // the key could not be read.
    EXPECT_EQ(Member("export.jsonl"), Read(export_));
    Ran v = Verify(out_);
    EXPECT_EQ(v.code, 0);
    // Verify prints the recorded statuses straight after its verdict, so PASS may stand directly
    // above an invalid status.
    EXPECT_THAT(v.out, HasSubstr("verdict: PASS (all 6 members hash-verified)\n" + c.statuses));
  }
}

// Walks the raw tar block by block and checks every header field, because anything taken from the
// machine, such as an owner, a file time or a name, would make two builds of the same content
// differ.
TEST_F(ActionBundleTest, ArchiveBytesDependOnContentOnly) {
  const std::vector<std::string> args = {"--export", export_,      "--pubkey",
                                         pubkey_,    "--revision", "r1"};
  // Both builds use the same arguments and the default fixed time, so the archives must be equal
  // byte for byte.
  ASSERT_EQ(Build(args).code, 0);
  const std::string first = Read(out_);
  ASSERT_EQ(Build(args).code, 0);
  EXPECT_EQ(Read(out_), first);

  // The gzip header: no name, time 0, no extra flags, operating system 255.
  ASSERT_GT(first.size(), 10u);
  // The explicit length of 10 is needed because the literal holds NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const std::string tar = Gunzip(first);
  std::map<std::string, ArchiveMember> members = Members(out_);
  size_t at = 0;
  std::vector<std::string> order;
  // Each turn starts at a header block. A name that begins with NUL marks the end-of-archive
  // blocks, and the bound keeps a full 512-byte header in reach.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    SCOPED_TRACE(at);
    std::string h = tar.substr(at, 512);
    std::string name = h.substr(0, h.find('\0'));
    order.push_back(name);
    const std::string& content = members[name].content;
    // Mode 0644, then user and group id 0, each as seven octal digits and a NUL, whatever the
    // staged files had.
    EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(h.substr(108, 8), std::string("0000000\0", 8));
    EXPECT_EQ(h.substr(116, 8), std::string("0000000\0", 8));
    // The size is eleven octal digits and a NUL: 600 bytes would read "00000001130".
    EXPECT_EQ(h.substr(124, 12), base::text::Sprintf("%011o", content.size()) + '\0');
    // The modification time is zero, so neither the clock nor the staging files leave a trace in
    // the headers.
    EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
    // Type '0' is a regular file, and the link name that follows must then be empty.
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(h.substr(157, 100), std::string(100, '\0'));
    // The literal is split after the NUL because "\000" would be read as a single octal escape,
    // which would swallow the version digits "00".
    EXPECT_EQ(h.substr(257, 8), std::string("ustar\0"
                                            "00",
                                            8));
    EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));  // owner and group names
    // The device major and minor numbers, both zero; the literal is split for the same octal
    // escape reason.
    EXPECT_EQ(h.substr(329, 16), std::string("0000000\0"
                                             "0000000\0",
                                             16));
    // The name prefix and the header's final padding, 155 + 12 = 167 bytes. An empty prefix means
    // each name fits whole in the first 100 bytes.
    EXPECT_EQ(h.substr(345), std::string(167, '\0'));
    std::string blank = h;
    // The checksum is defined over the header with its own eight bytes taken as spaces, so they
    // add 8 * 32 = 256 to the sum.
    blank.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    // Bytes are summed as unsigned; where char is signed, a byte of 0x80 or above would otherwise
    // lower the sum.
    for (char c : blank) sum += static_cast<unsigned char>(c);
    EXPECT_EQ(h.substr(148, 8), base::text::Sprintf("%06o", sum) + '\0' + ' ');
    EXPECT_EQ(tar.substr(at + 512, content.size()), content);
    // Rounds up to whole blocks: 600 bytes take 1024, exactly 512 take 512, and an empty member
    // takes none. The filler after the content must be zeros.
    const size_t padded = (content.size() + 511) / 512 * 512;
    EXPECT_EQ(tar.substr(at + 512 + content.size(), padded - content.size()),
              std::string(padded - content.size(), '\0'));
    // One header block plus the padded content: a 600-byte member moves on by 1536 bytes to the
    // next header.
    at += 512 + padded;
  }
  // This order is read from the stream itself, so it shows that members are written sorted by
  // name.
  EXPECT_THAT(order, ElementsAre("SHA256SUMS", "bundle.json", "control_matrix.json",
                                 "coverage.json", "export.jsonl", "integrity.json"));
  // Exactly two zero blocks close the stream, with no further padding to a larger tar record size.
  EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));

  // Another time changes the two documents that carry it and nothing else.
  ASSERT_EQ(Build(args, kAt.Add(base::Duration::FromNanos(90000000000))).code, 0);
  std::map<std::string, ArchiveMember> later = Members(out_);
  for (const auto& [name, m] : members) {
    SCOPED_TRACE(name);
    // SHA256SUMS is included because it holds the digests of the other two, so their change
    // carries over. coverage.json is not, so the build time must not leak into it.
    const bool timed =
        name == "bundle.json" || name == "control_matrix.json" || name == "SHA256SUMS";
    // Works both ways: a timed member has to change and any other has to stay the same.
    EXPECT_EQ(later[name].sha256 == m.sha256, !timed);
  }
}

// Pins what each hash list catches by itself. The edits go from one untouched list entry to a
// change carried through both lists, and the verdict names the list that failed.
TEST_F(ActionBundleTest, VerifyRefusesChangedAddedOrMissingMembers) {
  ASSERT_EQ(Build({"--export", export_, "--pubkey", pubkey_, "--revision", "r1"}).code, 0);
  const std::map<std::string, ArchiveMember> sound = Members(out_);
  // Returns SHA256SUMS with one member's digest replaced by that of `content`. The member must be
  // listed: otherwise find gives npos and replace throws.
  auto sums_with = [&](const std::string& name, const std::string& content) {
    std::string sums = sound.at("SHA256SUMS").content;
    const std::string old = sound.at(name).sha256;
    sums.replace(sums.find(old), old.size(), Sha(content));
    return sums;
  };
  // A trailing space leaves the JSON valid and its meaning unchanged, so only the hash comparison
  // can notice it.
  const std::string coverage = sound.at("coverage.json").content + " ";
  std::string bundle_doc = sound.at("bundle.json").content;
  {
    const std::string old = sound.at("coverage.json").sha256;
    // The digest of the changed coverage.json goes into the bundle document first, since the
    // document's own digest depends on this text.
    bundle_doc.replace(bundle_doc.find(old), old.size(), Sha(coverage));
  }
  using Edit = std::function<void(std::vector<TarMember>&)>;
  // The returned edit captures its strings by copy, as it runs long after the arguments of this
  // call are gone. A name that no member has leaves the list unchanged.
  auto set = [](std::string name, std::string content) -> Edit {
    return [name, content](std::vector<TarMember>& ms) {
      for (TarMember& m : ms) {
        if (m.name == name) m.content = content;
      }
    };
  };
  auto drop = [](std::string name) -> Edit {
    return [name](std::vector<TarMember>& ms) {
      std::erase_if(ms, [&](const TarMember& m) { return m.name == name; });
    };
  };
  // Applies `a`, then `b`, to the same member list.
  auto both = [](Edit a, Edit b) -> Edit {
    return [a, b](std::vector<TarMember>& ms) {
      a(ms);
      b(ms);
    };
  };
  std::string without_export = sound.at("SHA256SUMS").content;
  {
    // The whole line goes, newline included, so the remaining list stays well formed.
    const std::string line = sound.at("export.jsonl").sha256 + "  export.jsonl\n";
    without_export.erase(without_export.find(line), line.size());
  }
  struct Case {
    std::string name;
    Edit edit;
    std::string verdict;  // "" when the archive passes
  };
  // SHA256SUMS is checked ahead of artifact_hashes: a change to coverage.json alone breaks both
  // lists, yet the verdict names SHA256SUMS. Only when that list has been updated as well does the
  // bundle document's list decide. A member SHA256SUMS does not mention counts as failing it.
  const Case cases[] = {
      {"member changed", set("coverage.json", coverage), "coverage.json fails SHA256SUMS"},
      {"member added",
       [](std::vector<TarMember>& ms) {
         ms.push_back({"extra.txt", "x"});
       },
       "extra.txt fails SHA256SUMS"},
      {"bundle document changed alone", set("bundle.json", sound.at("bundle.json").content + " "),
       "bundle.json fails SHA256SUMS"},
      {"member changed with its SHA256SUMS line",
       both(set("coverage.json", coverage),
            set("SHA256SUMS", sums_with("coverage.json", coverage))),
       "coverage.json fails bundle.json artifact_hashes"},
      {"export removed", drop("export.jsonl"),
       "export.jsonl listed in SHA256SUMS but missing from the archive"},
      {"export removed with its SHA256SUMS line",
       both(drop("export.jsonl"), set("SHA256SUMS", without_export)),
       "export.jsonl listed in bundle.json artifact_hashes but missing from the archive"},
      // Without a signature, a change carried through every list passes.
      {"member changed in every list",
       both(both(set("coverage.json", coverage), set("bundle.json", bundle_doc)),
            [&](std::vector<TarMember>& ms) {
              // Digests are refreshed from the inside out: coverage.json in the list first, then
              // the digest of the document that already carries the new coverage.json digest.
              std::string sums = sums_with("coverage.json", coverage);
              const std::string old = sound.at("bundle.json").sha256;
              sums.replace(sums.find(old), old.size(), Sha(bundle_doc));
              set("SHA256SUMS", sums)(ms);
            }),
       ""},
  };
  const std::string tampered = dir_.Join("tampered.tar.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarMember> ms;
    // Starts again from the sound members for each case, so edits do not pile up.
    for (const auto& [name, m] : sound) ms.push_back({name, m.content});
    c.edit(ms);
    Put(tampered, *Gzip(*TarStream(ms)));
    Ran v = Verify(tampered);
    if (c.verdict.empty()) {
      EXPECT_EQ(v.code, 0) << v.out;
      continue;
    }
    EXPECT_EQ(v.code, 1);
    // Full equality also shows that a failed archive gets no revision or status lines, only its
    // path and the verdict.
    EXPECT_EQ(v.out,
              base::text::Sprintf("action bundle: %s\nverdict: FAIL (%s)\n", tampered, c.verdict));
  }
}

// These archives fail before any verdict is reached: the exit code is 1, standard output stays
// empty and the reason goes to standard error. Hash mismatches, by contrast, print a FAIL verdict
// on standard output.
TEST_F(ActionBundleTest, VerifyRefusesArchivesItCannotRead) {
  ASSERT_EQ(Build({"--revision", "r1"}).code, 0);
  const std::map<std::string, ArchiveMember> sound = Members(out_);
  // Packs the sound members after `edit`. No list is brought up to date, so an edited bundle.json
  // also no longer matches its SHA256SUMS line.
  auto archive = [&](std::function<void(std::vector<TarMember>&)> edit) {
    std::vector<TarMember> ms;
    for (const auto& [name, m] : sound) ms.push_back({name, m.content});
    edit(ms);
    return *Gzip(*TarStream(ms));
  };
  auto rename = [](std::string from, std::string to) {
    return [from, to](std::vector<TarMember>& ms) {
      for (TarMember& m : ms) {
        if (m.name == from) m.name = to;
      }
    };
  };
  std::string wrong_schema = sound.at("bundle.json").content;
  // The schema name is exactly 20 characters long, so the replacement changes only the version
  // digit.
  wrong_schema.replace(wrong_schema.find("tevu/action-bundle/1"), 20, "tevu/action-bundle/2");
  // The hashed value last, where a reader that keeps the first sees another.
  std::string schema_twice = sound.at("bundle.json").content;
  // Inserted before the first key, so version 2 comes first and the original version 1 after it.
  schema_twice.insert(schema_twice.find("\"schema\""), "\"schema\": \"tevu/action-bundle/2\", ");
  const std::string gz = Read(out_);
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // start of standard error after the prefix
  };
  // The edited documents are reported for their schema, duplicate key or syntax although their
  // digests are stale too, which shows that bundle.json is parsed before hashes are judged. A
  // member called "./bundle.json" is not taken for bundle.json, and a tar without gzip around it
  // is refused at the header.
  const Case cases[] = {
      {"document under ./", archive(rename("bundle.json", "./bundle.json")),
       "archive has no bundle.json\n"},
      {"no hash list", archive(rename("SHA256SUMS", "SUMS")), "archive has no SHA256SUMS\n"},
      {"other schema", archive([&](std::vector<TarMember>& ms) {
         for (TarMember& m : ms) {
           if (m.name == "bundle.json") m.content = wrong_schema;
         }
       }),
       "bundle schema \"tevu/action-bundle/2\", want \"tevu/action-bundle/1\"\n"},
      {"document names a key twice", archive([&](std::vector<TarMember>& ms) {
         for (TarMember& m : ms) {
           if (m.name == "bundle.json") m.content = schema_twice;
         }
       }),
       "bundle.json: json: key \"schema\" appears twice; each key may appear only once\n"},
      {"document not JSON", archive([](std::vector<TarMember>& ms) {
         for (TarMember& m : ms) {
           if (m.name == "bundle.json") m.content = "{";
         }
       }),
       "bundle.json: "},
      {"plain tar", *TarStream({{"SHA256SUMS", ""}}), "open gzip: gzip: invalid header\n"},
      {"empty file", "", "open gzip: gzip: invalid header\n"},
      {"truncated", gz.substr(0, gz.size() / 2), ""},
  };
  const std::string bad = dir_.Join("bad.tar.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(bad, c.bytes);
    Ran v = Verify(bad);
    EXPECT_EQ(v.code, 1);
    EXPECT_EQ(v.out, "");
    EXPECT_TRUE(v.err.starts_with("tevuctl action-bundle verify: " + c.err)) << v.err;
  }
  Ran missing = Verify(dir_.Join("none.tar.gz"));
  // A path that does not exist counts as an unreadable archive, exit 1, and not as a usage error,
  // which would be 2.
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, base::text::Sprintf("tevuctl action-bundle verify: open %s: no such "
                                             "file or directory\n",
                                             dir_.Join("none.tar.gz")));
}

// Puts small scripts named git on the search path, first through GitRevParse directly and then
// through whole builds, so the result does not depend on a real repository.
TEST_F(ActionBundleTest, RevisionComesFromGitWithoutAShell) {
  const std::string bin = dir_.Join("bin");
  ASSERT_TRUE(base::fs::Mkdir(bin));
  // The script touches this file whenever it starts, even if it then rejects its arguments, so its
  // presence tells whether git was run.
  const std::string marker = dir_.Join("git-ran");
  // The stand-in answers only the exact argument list.
  Put(base::fs::Join(bin, "git"),
      "#!/bin/sh\ntouch '" + marker +
          "'\n[ \"$#\" = 2 ] && [ \"$1\" = rev-parse ] && [ \"$2\" = HEAD ] || exit 3\n"
          "echo '  0123abcd  '\n",
      0755);
  const std::string failing = dir_.Join("failing");
  ASSERT_TRUE(base::fs::Mkdir(failing));
  // Prints something that looks like a revision and then exits 1: the exit code has to win over
  // the output.
  Put(base::fs::Join(failing, "git"), "#!/bin/sh\necho deadbeef\nexit 1\n", 0755);
  const std::string silent = dir_.Join("silent");
  ASSERT_TRUE(base::fs::Mkdir(silent));
  // Exits 0 with nothing but spaces, which must count as a failure and not as a blank revision.
  Put(base::fs::Join(silent, "git"), "#!/bin/sh\necho '   '\n", 0755);

  // The spaces and newline around the script's output are trimmed off.
  EXPECT_EQ(GitRevParse(bin),
            (std::pair<std::string, std::string>{"0123abcd", "git-rev-parse-at-runtime"}));
  const std::pair<std::string, std::string> failed{"unavailable", "git-rev-parse-failed"};
  EXPECT_EQ(GitRevParse(failing), failed);
  EXPECT_EQ(GitRevParse(silent), failed);
  EXPECT_EQ(GitRevParse(dir_.Join("nowhere")), failed);
  EXPECT_EQ(GitRevParse(""), failed);

  // The direct call above created the marker. It has to go before the next build, or its absence
  // could not show that --revision keeps git from being run.
  ASSERT_TRUE(base::fs::Remove(marker));
  Ran supplied = Build({"--revision", "v1.2"}, kAt, {{"PATH", bin}});
  ASSERT_EQ(supplied.code, 0);
  EXPECT_THAT(supplied.out, HasSubstr("revision: v1.2 (operator-supplied)\n"));
  EXPECT_FALSE(base::fs::Stat(marker));
  Ran from_git = Build({}, kAt, {{"PATH", bin}});
  ASSERT_EQ(from_git.code, 0);
  EXPECT_THAT(from_git.out, HasSubstr("revision: 0123abcd (git-rev-parse-at-runtime)\n"));
  EXPECT_THAT(Member("bundle.json"), HasSubstr("\"revision\": \"0123abcd\""));
  // Not finding git does not stop the build: the bundle is written and records that the revision
  // is unavailable.
  Ran no_git = Build({}, kAt, {{"PATH", dir_.Join("nowhere")}});
  ASSERT_EQ(no_git.code, 0);
  EXPECT_THAT(no_git.out, HasSubstr("revision: unavailable (git-rev-parse-failed)\n"));
}

// Stops the build at different steps and checks each time that nothing is left behind. The exit
// codes differ as well: 2 when a file cannot be copied or written, 1 when the coverage attestation
// fails.
TEST_F(ActionBundleTest, StagingIsRemovedOnEveryWayOut) {
  const std::string tmp = dir_.Join("tmp");
  ASSERT_TRUE(base::fs::Mkdir(tmp));
  // Points temporary files at a directory of the test's own, so that being empty is a meaningful
  // check, undisturbed by other programs.
  base::testing::ScopedEnv override_tmp(base::testing::kTempDirVariable, tmp.c_str());
  ASSERT_EQ(Build({"--revision", "r1"}).code, 0);
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());

  // The export does not exist, so the build stops while copying it into staging.
  Ran bad_copy = Build({"--export", dir_.Join("none.jsonl"), "--revision", "r1"});
  EXPECT_EQ(bad_copy.code, 2);
  EXPECT_TRUE(bad_copy.err.starts_with("tevuctl action-bundle build: copy export: open "))
      << bad_copy.err;
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());

  // A missing journal leaves nothing to attest coverage from, which is the exit 1 case.
  journal_ = dir_.Join("no-journal");
  Ran no_journal = Build({"--revision", "r1"});
  EXPECT_EQ(no_journal.code, 1);
  EXPECT_TRUE(no_journal.err.starts_with("tevuctl action-bundle build: coverage: "))
      << no_journal.err;
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());

  // The journal is valid again, so the only fault left is the output path. Its parent does not
  // exist, and the build fails at opening the archive, after the members were prepared.
  journal_ = dir_.Join("journal");
  out_ = dir_.Join("missing-dir/bundle.tar.gz");
  Ran no_parent = Build({"--revision", "r1"});
  EXPECT_EQ(no_parent.code, 2);
  EXPECT_TRUE(no_parent.err.starts_with("tevuctl action-bundle build: archive: open "))
      << no_parent.err;
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());
}

// Needs no fixture, as no case gets as far as reading a journal or an archive; the arguments go
// through the top-level dispatch.
TEST(ActionBundleCommandTest, UsageAndRequiredFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // start of standard error
    std::string out;  // start of standard output
  };
  const std::string usage = "tevuctl action-bundle build|verify\n";
  // All three build flags are needed, so giving two of them yields the same message as giving
  // none. Help for a subcommand goes to standard error with exit 0. The family's own usage goes to
  // standard output, with exit 2 when the subcommand is missing and 0 when help was asked for.
  const Case cases[] = {
      {{"action-bundle", "build"},
       2,
       "tevuctl action-bundle build: --journal, --tenant and --out are required\n",
       ""},
      {{"action-bundle", "build", "--journal", "j", "--tenant", "acme"},
       2,
       "tevuctl action-bundle build: --journal, --tenant and --out are required\n",
       ""},
      {{"action-bundle", "build", "-h"}, 0, "Usage of action-bundle build:\n", ""},
      {{"action-bundle", "verify"}, 2, "tevuctl action-bundle verify: --archive is required\n", ""},
      {{"action-bundle", "verify", "--x"}, 2, "flag provided but not defined: -x\n", ""},
      {{"action-bundle", "bogus"},
       2,
       "tevuctl action-bundle: unknown subcommand \"bogus\"\n" + usage,
       ""},
      {{"action-bundle"}, 2, "", usage},
      {{"action-bundle", "--help"}, 0, "", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = RunEnv(c.args);
    EXPECT_EQ(r.code, c.code);
    // Compared as prefixes, since the flag package's usage text goes on after the first line given
    // here.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
}

}  // namespace
}  // namespace tevu::tevuctl::evidence
