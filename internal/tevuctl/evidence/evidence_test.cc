#include "internal/tevuctl/evidence/evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/sys/path.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/scoped_dir.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/evidencepack/manifest.h"
#include "internal/evidencepack/records.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/evidence/files.h"
#include "internal/tevuctl/evidence/place.h"
#include "internal/tevuctl/evidence_fixture_test.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/prove.h"
#include "internal/verifier/export.h"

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

std::string Sha(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data));
}

class EvidencePackTest : public testing::EvidenceFixture {
 protected:
  Ran Pack(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"evidence", "pack",  "--journal", journal_,
                                     "--export", export_, "--pubkey",  pubkey_,
                                     "--out",    out_,    "--tenant",  "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunEnv(args, env);
  }
  Ran Verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"evidence", "verify", "--pack", out_, "--pubkey", pubkey_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunEnv(args);
  }
  std::string In(std::string_view name) const { return base::fs::Join(out_, name); }
  // A copy of the export with one digit of its first record hash changed,
  // which verifies nowhere and binds to no sidecar; "" when the export holds
  // no record hash.
  std::string UnboundExport() {
    std::string text = Read(export_);
    const std::string_view key = "\"record_hash\":\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    char& c = text[at + key.size()];
    c = c == '0' ? '1' : '0';
    const std::string unbound = dir_.Join("unbound.jsonl");
    Put(unbound, text);
    return unbound;
  }
  // The hidden entries beside --out but the placement locks, which stay:
  // a build left behind.
  std::vector<std::string> HiddenSiblings() const {
    std::vector<std::string> hidden;
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir_.path());
    EXPECT_TRUE(entries);
    if (!entries) return hidden;
    for (const base::fs::DirEntry& e : *entries) {
      if (e.name.starts_with(".") && !e.name.ends_with(".lock")) hidden.push_back(e.name);
    }
    return hidden;
  }
  // Cuts every file of the journal to half a line, which its open refuses.
  void BreakJournal() {
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(journal_);
    ASSERT_TRUE(entries);
    for (const base::fs::DirEntry& e : *entries) {
      // The journal's own files: its mark still names it a journal.
      if (e.is_regular && e.name != fsutil::kStoreMarkName) {
        Put(base::fs::Join(journal_, e.name), "{\"intent\":\n");
      }
    }
  }
  evidencepack::Manifest Manifest() const {
    base::Result<evidencepack::Manifest> m =
        base::json::Decode<evidencepack::Manifest>(Read(In("MANIFEST.json")));
    EXPECT_TRUE(m);
    return m ? *m : evidencepack::Manifest{};
  }

  std::string out_ = dir_.Join("pack");
};

const std::vector<std::string> kPackFiles = {
    "DOES_NOT_PROVE.md", "README.txt",   "SCOPE.md",           "TRACE.md",
    "coverage.json",     "export.jsonl", "ledger.pub",         "proof-1.json",
    "records.jsonl",     "report.md",    "verifier/VERIFY.md", "verify.json"};

// Writes the files of `tree` (names relative to `root`, "/" between them)
// under `root`.
void PutTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [name, data] : tree) {
    const std::string path = base::fs::Join(root, name);
    ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(path), 0755)) << path;
    Put(path, data);
  }
}

// A copy that is hashed as it is written and flushed before it is closed:
// its hash is the copy's, and it is durable once the copy returns.
TEST(CopyFileFlushedTest, HashesTheCopyAndFlushesItBeforeItIsClosed) {
  for (size_t size : {size_t{0}, size_t{5}, (size_t{64} << 10) * 3 + 5}) {
    SCOPED_TRACE(size);
    base::testing::TempDir dir;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 % 251);
    const std::string src = dir.Join("src"), dst = dir.Join("dst");
    ASSERT_TRUE(base::fs::WriteFile(src, data, 0600));
    fsutil::testing::FaultFileSystem fs;
    std::vector<fsutil::testing::Op> ops;
    fs.OnCall([&](const fsutil::testing::Call& c) {
      if (c.path == dst &&
          (c.op == fsutil::testing::Op::kSync || c.op == fsutil::testing::Op::kClose)) {
        ops.push_back(c.op);
      }
    });
    base::Result<std::string> sum = CopyFileFlushed(src, dst, fs);
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(*sum, Sha(data));
    EXPECT_EQ(*base::fs::ReadFile(dst), data);
    EXPECT_THAT(ops, ElementsAre(fsutil::testing::Op::kSync, fsutil::testing::Op::kClose));
  }
  // A flush that fails is the copy's failure.
  base::testing::TempDir dir;
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("src"), "bytes", 0600));
  fsutil::testing::FaultFileSystem fs;
  fs.Fail(fsutil::testing::Op::kSync, dir.Join("dst"), EIO);
  EXPECT_FALSE(CopyFileFlushed(dir.Join("src"), dir.Join("dst"), fs));
}

TEST_F(EvidencePackTest, PackOfVerifiedExportVerifiesOffline) {
  Ran r = Pack();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, base::text::Sprintf("wrote evidence pack %s (12 files)\n", out_));
  EXPECT_EQ(r.err, "");

  evidencepack::Manifest m = Manifest();
  EXPECT_EQ(m.schema, "tevu.evidence-pack/1");
  EXPECT_EQ(m.tenant_id, "acme");
  EXPECT_EQ(m.files, kPackFiles);
  EXPECT_EQ(m.verifier_binary, "tevuverify");
  EXPECT_EQ(m.verifier_sha256, "");
  EXPECT_EQ(m.does_not_cover, evidencepack::PackDoesNotCover());
  std::string manifest = Read(In("MANIFEST.json"));
  EXPECT_THAT(manifest, Not(HasSubstr("verifier_sha256")));
  EXPECT_EQ(manifest,
            "{\n"
            "  \"schema\": \"tevu.evidence-pack/1\",\n"
            "  \"tenant_id\": \"acme\",\n"
            "  \"export_schema\": \"tevu.export/v1\",\n"
            "  \"records_schema\": \"tevu.records/v1\",\n"
            "  \"population\": \"journaled decisions for brokered+enforced tool calls in the "
            "supplied period. Calls that never hit the gateway, pass_through observation, evals, "
            "model behaviour and certification are out of this population.\",\n"
            "  \"does_not_cover\": [\n"
            "    \"evals\",\n"
            "    \"model_behavior\",\n"
            "    \"certification\",\n"
            "    \"unseen_calls\",\n"
            "    \"pass_through_is_not_enforced\",\n"
            "    \"independent_attestation_without_a_pinned_witness_or_tsa\"\n"
            "  ],\n"
            "  \"files\": [\n"
            "    \"DOES_NOT_PROVE.md\",\n"
            "    \"README.txt\",\n"
            "    \"SCOPE.md\",\n"
            "    \"TRACE.md\",\n"
            "    \"coverage.json\",\n"
            "    \"export.jsonl\",\n"
            "    \"ledger.pub\",\n"
            "    \"proof-1.json\",\n"
            "    \"records.jsonl\",\n"
            "    \"report.md\",\n"
            "    \"verifier/VERIFY.md\",\n"
            "    \"verify.json\"\n"
            "  ],\n"
            "  \"verifier_binary\": \"tevuverify\"\n"
            "}\n");

  std::string sums;
  for (const std::string& f : kPackFiles) sums += Sha(Read(In(f))) + "  " + f + "\n";
  EXPECT_EQ(Read(In("SHA256SUMS")), sums);

  EXPECT_EQ(Read(In("export.jsonl")), Read(export_));
  EXPECT_EQ(Read(In("ledger.pub")), Read(pubkey_));
  EXPECT_EQ(Read(In("README.txt")), Read(In("DOES_NOT_PROVE.md")));
  std::string verify_json = Read(In("verify.json"));
  EXPECT_NE(verify_json.back(), '\n');
  EXPECT_THAT(verify_json, HasSubstr("\"ok\": true"));
  EXPECT_THAT(Read(In("coverage.json")), HasSubstr("\"schema\":\"tevu/coverage-attestation/1\""));
  EXPECT_THAT(Read(In("verifier/VERIFY.md")), HasSubstr("\nBuild: "));

  Ran v = Verify();
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.err, "");
  EXPECT_THAT(v.out, HasSubstr("\n--- json ---\n"));
  EXPECT_TRUE(v.out.ends_with("}\nsidecar:               OK\nmanifest:              OK\n"))
      << v.out;
}

// Each case changes, adds or removes one file of a sound pack.
TEST_F(EvidencePackTest, ChangedAddedOrRemovedFileIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string& pack)> mutate;
    std::string err;  // the whole standard error, or its start when ending in "..."
  };
  auto append = [](std::string rel) {
    return [rel](const std::string& pack) {
      std::string p = base::fs::Join(pack, rel);
      Put(p, Read(p) + " ");
    };
  };
  auto remove = [](std::string rel) {
    return [rel](const std::string& pack) {
      ASSERT_TRUE(base::fs::Remove(base::fs::Join(pack, rel)));
    };
  };
  const Case cases[] = {
      {"changed report", append("report.md"),
       "tevuctl evidence verify: SHA256SUMS mismatch for report.md\n"},
      {"changed guide", append("verifier/VERIFY.md"),
       "tevuctl evidence verify: SHA256SUMS mismatch for verifier/VERIFY.md\n"},
      {"added verifier",
       [](const std::string& pack) { Put(base::fs::Join(pack, "verifier/tevuverify"), "x"); },
       "tevuctl evidence verify: pack file verifier/tevuverify is not listed in MANIFEST.json\n"},
      {"added top-level file",
       [](const std::string& pack) { Put(base::fs::Join(pack, "proof-9.json"), "{}"); },
       "tevuctl evidence verify: pack file proof-9.json is not listed in MANIFEST.json\n"},
      {"removed trace", remove("TRACE.md"),
       "tevuctl evidence verify: manifest file TRACE.md: open ..."},
      {"removed manifest", remove("MANIFEST.json"),
       "tevuctl evidence verify: read MANIFEST.json: open ..."},
      {"removed sums", remove("SHA256SUMS"), "tevuctl evidence verify: read SHA256SUMS: open ..."},
      {"removed records", remove("records.jsonl"), "tevuctl evidence verify: sidecar: ..."},
      {"removed export", remove("export.jsonl"), "tevuctl evidence verify: sidecar: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = dir_.Join("pack-" + std::to_string(&c - cases));
    ASSERT_EQ(Pack().code, 0);
    c.mutate(out_);
    Ran v = Verify();
    EXPECT_EQ(v.code, 1);
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(v.err.starts_with(c.err.substr(0, c.err.size() - 3))) << v.err;
    } else {
      EXPECT_EQ(v.err, c.err);
    }
    EXPECT_THAT(v.out, Not(HasSubstr("manifest:")));
  }
}

TEST_F(EvidencePackTest, ChangedExportFailsVerification) {
  ASSERT_EQ(Pack().code, 0);
  std::string text = Read(In("export.jsonl"));
  size_t at = text.find("\"amount_usd\":12.5");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 17, "\"amount_usd\":12.6");
  Put(In("export.jsonl"), text);
  Ran v = Verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.out, Not(HasSubstr("manifest:")));
}

// Each case edits one file of a sound pack and derives SHA256SUMS again, as
// a forger would: what is then refused is refused by the file's own check.
TEST_F(EvidencePackTest, EditWithItsSumsDerivedAgainIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;  // file, then "from=>to"
    std::string err;         // the whole standard error; empty: verification itself fails
    std::string error_line;  // with verification failed, a line of its errors
  };
  const std::string log_id = "tevu/log-id/1/" + Sha("tevu/log-id/1/acme");
  const std::string relabelled = "tevu/log-id/1/" + std::string(64, '0');
  const std::string stale =
      "tevuctl evidence verify: sidecar: evidencepack: records sidecar does not bind to the "
      "export: receipt of sequence 1: journal: stored file failed integrity verification: "
      "receipt r-1 (tenant acme): stored hash does not match the stored bytes\n";
  const Case cases[] = {
      {"receipt custody",
       {{"records.jsonl", R"("custody":"inline"=>"custody":"broker")"}},
       stale,
       ""},
      {"receipt confirmation",
       {{"records.jsonl", R"("rail_confirmed":true=>"rail_confirmed":false)"}},
       stale,
       ""},
      // The hashed value last, where a reader that keeps the first sees another.
      {"receipt key named twice",
       {{"records.jsonl", R"("custody":"inline"=>"custody":"broker","custody":"inline")"}},
       "tevuctl evidence verify: sidecar: evidencepack: decode receipt line: json: key "
       "\"custody\" appears twice; each key may appear only once\n",
       ""},
      {"export and sidecar relabelled",
       {{"export.jsonl",
         "\"log_id\":\"" + log_id + "\",\"tenant=>\"log_id\":\"" + relabelled + "\",\"tenant"},
        {"records.jsonl", "\"log_id\":\"" + log_id + "\"=>\"log_id\":\"" + relabelled + "\""}},
       "",
       "header names log id \"" + relabelled + "\" and the signed head names \"" + log_id +
           "\"; the header is not covered by the head signature, so the disagreement is treated "
           "as a relabelled export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = dir_.Join("pack-" + std::to_string(&c - cases));
    ASSERT_EQ(Pack().code, 0);
    for (const auto& [file, edit] : c.edits) {
      const std::string from = edit.substr(0, edit.find("=>"));
      const std::string to = edit.substr(edit.find("=>") + 2);
      std::string text = Read(In(file));
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << file << ": " << from;
      Put(In(file), text.replace(at, from.size(), to));
    }
    std::string sums;
    for (const std::string& f : Manifest().files) sums += Sha(Read(In(f))) + "  " + f + "\n";
    Put(In("SHA256SUMS"), sums);
    Ran v = Verify();
    EXPECT_EQ(v.code, 1);
    EXPECT_THAT(v.out, Not(HasSubstr("sidecar:")));
    if (!c.err.empty()) {
      EXPECT_EQ(v.err, c.err);
      continue;
    }
    EXPECT_THAT(v.out, HasSubstr("\"ok\": false"));
    EXPECT_THAT(v.out, HasSubstr(c.error_line));
  }
}

// The manifest and hash list rules, each on a sound pack with one of the
// two integrity files rewritten.
// A receipt told otherwise with its own hash derived again, as anyone who
// holds the sidecar can derive it, no longer binds: the receipt after it
// extends the hash it had. The pack itself says no signature covers them.
TEST_F(EvidencePackTest, ReceiptEditedWithItsHashDerivedAgainIsRefusedAndSaidUnsigned) {
  ASSERT_EQ(Pack().code, 0);
  EXPECT_THAT(Read(In("DOES_NOT_PROVE.md")),
              HasSubstr("No signature covers the outcome receipts in records.jsonl."));
  EXPECT_EQ(Read(In("README.txt")), Read(In("DOES_NOT_PROVE.md")));
  std::vector<std::string> lines = base::text::Split(Read(In("records.jsonl")), "\n");
  std::vector<size_t> receipt_lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("{\"type\":\"receipt\"")) receipt_lines.push_back(i);
  }
  ASSERT_GE(receipt_lines.size(), 2u);
  base::Result<evidencepack::ReceiptLine> line =
      base::json::Decode<evidencepack::ReceiptLine>(lines[receipt_lines[0]]);
  ASSERT_TRUE(line);
  journal::Receipt& r = line->receipt;
  const std::string was = r.receipt_hash.str();
  r.rail_confirmed = !r.rail_confirmed;
  r.receipt_hash.clear();
  const std::string_view previous = line->left_out_receipts.empty()
                                        ? std::string_view(*line->previous_receipt_hash)
                                        : line->left_out_receipts.back().receipt_hash.view();
  r.receipt_hash = hash::Chain(previous, *hash::CanonicalJSON(hash::Generic(r)));
  lines[receipt_lines[0]] = *base::json::Encode(*line);
  std::string text;
  for (const std::string& l : lines) text += l.empty() ? "" : l + "\n";
  Put(In("records.jsonl"), text);
  std::string sums;
  for (const std::string& f : Manifest().files) sums += Sha(Read(In(f))) + "  " + f + "\n";
  Put(In("SHA256SUMS"), sums);

  Ran v = Verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.err, HasSubstr(base::text::Sprintf("does not follow the receipt line before it: "
                                                   "it extends %q, where the sidecar's chain "
                                                   "stands at %q",
                                                   was, r.receipt_hash.str())));
  EXPECT_THAT(v.out, Not(HasSubstr("sidecar:")));
}

// The manifest's names are judged inside the pack however its folder is
// spelt, the working directory itself included.
TEST_F(EvidencePackTest, SoundPackVerifiesUnderEverySpellingOfItsFolder) {
  ASSERT_EQ(Pack().code, 0);
  base::Result<std::string> abs = base::fs::Abs(out_);
  ASSERT_TRUE(abs) << abs.error().Message();
  // Where the platform lets the test make one, a link to the pack as well.
  const std::string link = dir_.Join("pack-link");
  const bool linked = static_cast<bool>(base::fs::Symlink(*abs, link));
  struct Case {
    std::string from;  // the working directory
    std::string pack;
  };
  const Case cases[] = {
      {*abs, "."},
      {*abs, "./"},
      {*abs, ".//"},
      {*abs, "../pack"},
      {dir_.path(), "pack"},
      {dir_.path(), "pack/"},
      {dir_.path(), "./pack/."},
      {dir_.path(), *abs},
      {dir_.path(), *abs + "/"},
      {dir_.path(), "pack-link"},
      {dir_.path(), link + "/"},
      {link, "."},
  };
  for (const Case& c : cases) {
    if (!linked &&
        (c.from == link || c.pack.starts_with("pack-link") || c.pack.starts_with(link))) {
      continue;
    }
    SCOPED_TRACE(c.from + " " + c.pack);
    base::testing::ScopedWorkingDir here(c.from);
    Ran v = RunEnv({"evidence", "verify", "--pack", c.pack, "--pubkey", pubkey_});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.err, "");
    EXPECT_TRUE(v.out.ends_with("sidecar:               OK\nmanifest:              OK\n")) << v.out;
  }
}

TEST_F(EvidencePackTest, ManifestAndHashListRules) {
  ASSERT_EQ(Pack().code, 0);
  const std::string manifest = Read(In("MANIFEST.json"));
  const std::string sums = Read(In("SHA256SUMS"));
  auto with_manifest = [&](std::function<void(evidencepack::Manifest&)> edit) {
    evidencepack::Manifest m = *base::json::Decode<evidencepack::Manifest>(manifest);
    edit(m);
    Put(In("MANIFEST.json"), *base::json::Encode(m, {.indent = "  "}));
  };
  auto files = [&](std::vector<std::string> f) {
    with_manifest([f](evidencepack::Manifest& m) { m.files = f; });
  };
  const std::string first_line = sums.substr(0, sums.find('\n') + 1);
  const std::string bad_hash = std::string(64, '0') + "  DOES_NOT_PROVE.md\n";
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string err;  // "" when the pack still verifies
  };
  const Case cases[] = {
      {"other schema", [&] { with_manifest([](auto& m) { m.schema = "tevu.evidence-pack/2"; }); },
       "manifest schema \"tevu.evidence-pack/2\", want \"tevu.evidence-pack/1\""},
      {"empty does_not_cover", [&] { with_manifest([](auto& m) { m.does_not_cover.clear(); }); },
       "manifest does_not_cover is empty"},
      {"no files listed", [&] { files({}); }, "manifest lists no files"},
      {"a key named twice",
       [&] {
         std::string twice = manifest;
         twice.insert(twice.find("\"schema\""), "\"schema\": \"tevu.evidence-pack/2\", ");
         Put(In("MANIFEST.json"), twice);
       },
       "MANIFEST.json: json: key \"schema\" appears twice; each key may appear only once"},
      {"population changed", [&] { with_manifest([](auto& m) { m.population = "all"; }); }, ""},
      {"tenant changed", [&] { with_manifest([](auto& m) { m.tenant_id = "other"; }); }, ""},
      {"dot-dot", [&] { files({"../export.jsonl"}); },
       "manifest file \"../export.jsonl\" is not a clean relative path inside the pack"},
      {"absolute", [&] { files({"/etc/passwd"}); },
       "manifest file \"/etc/passwd\" is not a clean relative path inside the pack"},
      {"empty element", [&] { files({"verifier//VERIFY.md"}); },
       "manifest file \"verifier//VERIFY.md\" is not a clean relative path inside the pack"},
      {"dot element", [&] { files({"./SCOPE.md"}); },
       "manifest file \"./SCOPE.md\" is not a clean relative path inside the pack"},
      {"trailing slash", [&] { files({"verifier/"}); },
       "manifest file \"verifier/\" is not a clean relative path inside the pack"},
      {"the pack itself", [&] { files({"."}); },
       base::text::Sprintf("manifest file .: open %s: not a regular file", out_)},
      {"name with space",
       [&] {
         files({"SCOPE.md", "my file"});
       },
       "manifest file my file: open ..."},
      {"upper-case hash",
       [&] {
         Put(In("SHA256SUMS"), base::text::ToUpper(first_line.substr(0, 64)) +
                                   first_line.substr(64) + sums.substr(first_line.size()));
       },
       "SHA256SUMS mismatch for DOES_NOT_PROVE.md"},
      {"later line wins over earlier", [&] { Put(In("SHA256SUMS"), bad_hash + sums); }, ""},
      {"later wrong line", [&] { Put(In("SHA256SUMS"), sums + bad_hash); },
       "SHA256SUMS mismatch for DOES_NOT_PROVE.md"},
      {"extra sums line", [&] { Put(In("SHA256SUMS"), sums + bad_hash.substr(0, 66) + "x\n"); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(In("MANIFEST.json"), manifest);
    Put(In("SHA256SUMS"), sums);
    c.edit();
    Ran v = Verify();
    if (c.err.empty()) {
      EXPECT_EQ(v.code, 0) << v.err;
      continue;
    }
    EXPECT_EQ(v.code, 1);
    const std::string want = "tevuctl evidence verify: " + c.err;
    if (want.ends_with("...")) {
      EXPECT_TRUE(v.err.starts_with(want.substr(0, want.size() - 3))) << v.err;
    } else {
      EXPECT_EQ(v.err, want + "\n");
    }
    EXPECT_EQ(v.out, "");
  }
}

TEST_F(EvidencePackTest, FailedVerificationStillWritesInspectablePack) {
  const std::string other = dir_.Join("other.pub");
  Put(other, testing::gen::PublicKeyHex(testing::gen::Seed('O')));
  pubkey_ = other;
  Ran r = Pack();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl evidence pack: export verification FAILED; the pack was written so the "
            "failure is inspectable\n");
  EXPECT_THAT(Read(In("verify.json")), HasSubstr("\"ok\": false"));
  EXPECT_EQ(Manifest().files, kPackFiles);
  Ran v = Verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.out, HasSubstr("\n--- json ---\n"));
  EXPECT_THAT(v.out, Not(HasSubstr("sidecar:")));
}

TEST_F(EvidencePackTest, RelabelledExportFailsThePack) {
  const std::string log_id = "tevu/log-id/1/" + Sha("tevu/log-id/1/acme");
  const std::string relabelled = "tevu/log-id/1/" + std::string(64, '0');
  std::string text = Read(export_);
  const size_t at = text.find("\"log_id\":\"" + log_id + "\",\"tenant_id\"");
  ASSERT_NE(at, std::string::npos);
  Put(export_, text.replace(at + 10, log_id.size(), relabelled));
  Ran r = Pack();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl evidence pack: export verification FAILED; the pack was written so the "
            "failure is inspectable\n");
  EXPECT_THAT(Read(In("verify.json")), HasSubstr("\"ok\": false"));
  EXPECT_THAT(Read(In("report.md")), HasSubstr("**Result: FAILED**"));
}

TEST_F(EvidencePackTest, SoundPackFailsUnderAnotherKey) {
  ASSERT_EQ(Pack().code, 0);
  pubkey_ = dir_.Join("other.pub");
  Put(pubkey_, testing::gen::PublicKeyHex(testing::gen::Seed('O')));
  Ran v = Verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_THAT(v.out, Not(HasSubstr("manifest:")));
}

// A pack that fails verification is still written with a copy of its key,
// so the seed of the export's own key given as --pubkey is refused first,
// whatever the file is named, and no pack is put in place.
TEST_F(EvidencePackTest, SeedOfTheExportsKeyIsRefusedBeforeAPackKeepsIt) {
  const std::string seed = base::encoding::HexEncode(testing::gen::Seed('L'));
  for (const char* name : {"copy.pub", "log.key"}) {
    SCOPED_TRACE(name);
    pubkey_ = dir_.Join(name);
    Put(pubkey_, seed + "\n");
    // The seed is never written, not even into the run's build.
    fsutil::testing::FaultFileSystem fs;
    std::vector<std::string> key_copies;
    fs.OnCall([&](const fsutil::testing::Call& c) {
      if (c.op == fsutil::testing::Op::kOpen && c.path.ends_with("ledger.pub")) {
        key_copies.emplace_back(c.path);
      }
    });
    Ran r = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                    pubkey_, "--out", out_, "--tenant", "acme"},
                   {}, fs);
    EXPECT_THAT(key_copies, ::testing::IsEmpty());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "tevuctl evidence pack: " + pubkey_ +
                         " holds a private Ed25519 seed (the file keygen writes to --out), not a "
                         "public key; pass the public key file keygen wrote beside it (--pub, by "
                         "default " +
                         pubkey_ + ".pub)\n");
    EXPECT_FALSE(base::fs::Lstat(out_));
    EXPECT_TRUE(HiddenSiblings().empty());
  }
}

TEST_F(EvidencePackTest, TraceIntentIsTrimmedAndProvedBySequence) {
  ASSERT_EQ(Pack({"--trace-intent", "  int-2 "}).code, 0);
  const journal::AuditRecord& rec = records_[1];
  EXPECT_EQ(Read(In("TRACE.md")),
            base::text::Sprintf("intent: int-2\ntenant: acme\nactor: agent-7\ncapability: "
                                "payments.send\nallowed: false\nrecord_hash: %s\n"
                                "policy_bundle_id: pb_0123456789abcdef\npolicy_bundle_hash: %s\n"
                                "engine_version: %s\ncapability_version: \n"
                                "model: none recorded (the intent named no model)\n",
                                rec.record_hash, rec.policy_bundle_hash, rec.engine_version));
  base::Result<ProofOutput> proof = base::json::Decode<ProofOutput>(Read(In("proof-2.json")));
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->tenant_id, "acme");
  EXPECT_EQ(proof->sequence, 2u);
  EXPECT_EQ(proof->index, 1u);
  EXPECT_EQ(proof->tree_size, 2u);
  EXPECT_TRUE(proof->self_check);
  EXPECT_TRUE(proof->head_check);
  EXPECT_EQ(proof->note, "");
  EXPECT_TRUE(Read(In("proof-2.json")).ends_with("}\n"));
  EXPECT_THAT(Manifest().files, ::testing::Contains("proof-2.json"));

  Ran missing = Pack({"--trace-intent", "int-9"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "tevuctl evidence pack: trace: trace intent int-9 is not in the records sidecar\n");
}

TEST_F(EvidencePackTest, ExportWithoutEntriesStopsAtTrace) {
  testing::gen::GenSpec empty{.tenant = "other", .log_seed = spec_.log_seed, .pre_anchor = true};
  Put(export_, testing::gen::BuildExport(empty));
  Ran r = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                  pubkey_, "--out", out_, "--tenant", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tevuctl evidence pack: trace: export has no entries to trace\n");
  // The pack stopped after its reports were begun; none of it is at --out.
  EXPECT_FALSE(base::fs::Lstat(out_));
  EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
  EXPECT_EQ(Verify().code, 1);
}

// The journal and the export that the sidecar is written from are read side
// by side; a fault in both is still reported as the journal's, and a fault
// in the export alone as the export's, each before any sidecar is written.
TEST_F(EvidencePackTest, SidecarReportsJournalFaultBeforeExportFault) {
  const std::string good_export = Read(export_);
  struct Case {
    const char* name;
    bool break_journal;
    bool break_export;
  };
  // The journal, once broken, stays so: the case with a sound one comes first.
  for (const Case& c : {Case{"export only", false, true}, Case{"both", true, true},
                        Case{"journal only", true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.break_journal) BreakJournal();
    Put(export_, c.break_export ? std::string("{\"type\":\n") : good_export);
    const std::string out = dir_.Join(std::string("pack-") + (c.break_journal ? "j" : "") +
                                      (c.break_export ? "e" : ""));
    Ran r = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                    pubkey_, "--out", out, "--tenant", "acme"});
    EXPECT_EQ(r.code, 1);
    std::string want;
    if (c.break_journal) {
      TenantJournal j = ReadTenantJournal(journal_, "acme", fsutil::RealFileSystem());
      ASSERT_TRUE(j.open_error);
      want = journal::WithRecoveryRemedy(*j.open_error, journal_).Message();
    } else {
      // The copy the pack read was built beside --out and removed with it.
      base::Result<verifier::ExportFile> exp =
          verifier::LoadExport(export_, fsutil::RealFileSystem());
      ASSERT_FALSE(exp);
      want = exp.error().Message();
    }
    EXPECT_EQ(r.err, "tevuctl evidence pack: " + want + "\n");
    EXPECT_FALSE(base::fs::Stat(base::fs::Join(out, "records.jsonl")));
  }
}

// The export is copied while the journal is read; a copy that fails is
// still the fault reported, as when the copy came first, whatever the
// journal holds, and with --records too.
TEST_F(EvidencePackTest, ExportCopyFaultComesBeforeTheJournalsFault) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a regular file whose read fails";
#else
  // A regular file by its metadata whose first read fails: the copy starts
  // and cannot finish.
  export_ = "/proc/self/mem";
#endif
  const std::string sidecar = dir_.Join("acme.records.jsonl");
  ASSERT_TRUE(evidencepack::WriteRecordsFile(sidecar, {.tenant_id = "acme"}, records_, receipts_,
                                             fsutil::RealFileSystem()));
  struct Case {
    const char* name;
    bool break_journal;
    std::vector<std::string> extra;
  };
  // The journal, once broken, stays so: the cases with a sound one come first.
  for (const Case& c : {Case{"sound journal", false, {}},
                        Case{"sound journal, sidecar named", false, {"--records", sidecar}},
                        Case{"broken journal", true, {}},
                        Case{"broken journal, sidecar named", true, {"--records", sidecar}}}) {
    SCOPED_TRACE(c.name);
    if (c.break_journal) BreakJournal();
    Ran r = Pack(c.extra);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("tevuctl evidence pack: copy export: ")) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("journal")));
    EXPECT_FALSE(base::fs::Lstat(out_));
    EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
  }
}

TEST_F(EvidencePackTest, SuppliedSidecarIsCopiedAndMustBind) {
  const std::string sidecar = dir_.Join("acme.records.jsonl");
  ASSERT_TRUE(evidencepack::WriteRecordsFile(
      sidecar, {.log_id = "tevu/log-id/1/" + Sha("tevu/log-id/1/acme"), .tenant_id = "acme"},
      records_, receipts_, fsutil::RealFileSystem()));
  ASSERT_EQ(Pack({"--records", sidecar}).code, 0);
  EXPECT_EQ(Read(In("records.jsonl")), Read(sidecar));

  ASSERT_TRUE(evidencepack::WriteRecordsFile(sidecar, {.log_id = "other", .tenant_id = "acme"},
                                             records_, receipts_, fsutil::RealFileSystem()));
  Ran r = Pack({"--records", sidecar});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(
      r.err.starts_with("tevuctl evidence pack: sidecar bind: evidencepack: records "
                        "sidecar does not bind to the export: log_id"))
      << r.err;
}

// The coverage is reconciled beside the bind and the verification, yet its
// faults are reported where they always were: after the verification's
// report is written, and never in place of a bind fault.
TEST_F(EvidencePackTest, CoverageFaultsComeAfterTheVerificationAndNeverBeforeTheBind) {
  const std::string missing_rail = dir_.Join("no-rail.json");
  Ran rail = Pack({"--rail", missing_rail});
  EXPECT_EQ(rail.code, 1);
  EXPECT_TRUE(rail.err.starts_with("tevuctl evidence pack: coverage: ")) << rail.err;
  EXPECT_FALSE(base::fs::Lstat(out_));

  // With --records the journal is read only for the coverage.
  const std::string sidecar = dir_.Join("acme.records.jsonl");
  ASSERT_TRUE(evidencepack::WriteRecordsFile(
      sidecar, {.log_id = "tevu/log-id/1/" + Sha("tevu/log-id/1/acme"), .tenant_id = "acme"},
      records_, receipts_, fsutil::RealFileSystem()));
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(journal_);
  ASSERT_TRUE(entries);
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_regular && e.name != fsutil::kStoreMarkName) {
      Put(base::fs::Join(journal_, e.name), "{\"intent\":\n");
    }
  }
  const std::string copied = dir_.Join("pack-records");
  Ran journal = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                        pubkey_, "--out", copied, "--tenant", "acme", "--records", sidecar});
  EXPECT_EQ(journal.code, 1);
  EXPECT_TRUE(journal.err.starts_with("tevuctl evidence pack: coverage: ")) << journal.err;
  EXPECT_FALSE(base::fs::Lstat(copied));

  ASSERT_TRUE(evidencepack::WriteRecordsFile(sidecar, {.log_id = "other", .tenant_id = "acme"},
                                             records_, receipts_, fsutil::RealFileSystem()));
  const std::string unbound = dir_.Join("pack-unbound");
  Ran bind =
      RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", pubkey_,
              "--out", unbound, "--tenant", "acme", "--records", sidecar, "--rail", missing_rail});
  EXPECT_EQ(bind.code, 1);
  EXPECT_TRUE(bind.err.starts_with("tevuctl evidence pack: sidecar bind: ")) << bind.err;
  EXPECT_FALSE(base::fs::Lstat(unbound));
  EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
}

// A pack is built beside --out and put in place only whole: a run that
// fails after it began writing leaves no --out, or the earlier pack as it
// was, and nothing of its own beside it.
TEST_F(EvidencePackTest, FailedRunLeavesOutAsItWas) {
  const std::string unbound = UnboundExport();
  ASSERT_FALSE(unbound.empty());
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string err;  // start of standard error
  };
  const Case cases[] = {
      {"export does not bind", {"--export", unbound}, "tevuctl evidence pack: sidecar bind: "},
      {"coverage fails",
       {"--rail", dir_.Join("no-rail.json")},
       "tevuctl evidence pack: coverage: "},
      {"trace fails",
       {"--trace-intent", "int-9"},
       "tevuctl evidence pack: trace: trace intent int-9 is not in the records sidecar\n"},
  };
  for (bool earlier : {false, true}) {
    if (earlier) {
      ASSERT_EQ(Pack({"--trace-intent", "int-2"}).code, 0);
    }
    const std::map<std::string, std::string> before =
        earlier ? base::testing::ReadTree(out_) : std::map<std::string, std::string>{};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier pack" : ""));
      Ran r = Pack(c.extra);
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
      if (!earlier) {
        EXPECT_FALSE(base::fs::Lstat(out_));
        continue;
      }
      EXPECT_EQ(base::testing::ReadTree(out_), before);
      EXPECT_EQ(Verify().code, 0);
    }
  }
}

// A refused run changes nothing on the disk, beside --out included: no
// lock, no build, no folder made for it, whether its folder stood empty or
// had to be made, and whether the refusal came before the placement lock or
// after it (an input judged as the build reads it).
TEST_F(EvidencePackTest, RefusedRunLeavesNoTraceBesideOut) {
  const std::string unbound = UnboundExport();
  ASSERT_FALSE(unbound.empty());
  const std::string registry = dir_.Join("registry.json");
  Put(registry, "{\"capabilities\": []}\n");
  const std::string empty_object = dir_.Join("empty.json");
  Put(empty_object, "{}");
  const std::string empty_file = dir_.Join("empty-file.json");
  Put(empty_file, "");
  const std::string bad_key = dir_.Join("bad.pub");
  Put(bad_key, "not a key\n");
  const std::string broken = dir_.Join("broken-journal");
  ASSERT_TRUE(base::fs::MkdirAll(broken, 0700));
  for (const auto& [name, data] : base::testing::ReadTree(journal_)) {
    Put(base::fs::Join(broken, name), name == fsutil::kStoreMarkName ? data : "{\"intent\":\n");
  }
  const std::string sidecar = dir_.Join("other.records.jsonl");
  ASSERT_TRUE(evidencepack::WriteRecordsFile(sidecar, {.log_id = "other", .tenant_id = "acme"},
                                             records_, receipts_, fsutil::RealFileSystem()));
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // replacing or added to the pack's own
    int code;
    std::string err;  // in standard error
  };
  const Case cases[] = {
      {"--rail a capability registry", {"--rail", registry}, 1, "looks like a capability registry"},
      {"--rail the export", {"--rail", export_}, 1, "not a rail evidence file"},
      {"--rail an empty object", {"--rail", empty_object}, 1, "coverage: "},
      {"--rail an empty file", {"--rail", empty_file}, 1, "coverage: "},
      {"--rail the journal's head",
       {"--rail", base::fs::Join(journal_, "acme.head.json")},
       1,
       "looks like a journal head"},
      {"--rail missing", {"--rail", dir_.Join("no-rail.json")}, 1, "coverage: "},
      {"--journal missing", {"--journal", dir_.Join("no-journal")}, 1, "no-journal"},
      {"--journal torn", {"--journal", broken}, 1, "broken-journal"},
      {"--pubkey not a key", {"--pubkey", bad_key}, 2, "not a 32-byte hex or base64"},
      {"--pubkey missing", {"--pubkey", dir_.Join("no.pub")}, 2, "read public key: open "},
      {"an export that does not bind", {"--export", unbound}, 1, "sidecar bind: "},
      {"--records that does not bind", {"--records", sidecar}, 1, "sidecar bind: "},
      {"another tenant", {"--tenant", "other"}, 1, "sidecar bind: "},
      {"--trace-intent not in the records", {"--trace-intent", "int-9"}, 1, "trace: "},
  };
  const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
  for (const Case& c : cases) {
    for (const char* out : {"fresh/pack", "fresh/new/deeper/pack"}) {
      SCOPED_TRACE(std::string(c.name) + ", --out " + out);
      const std::string fresh = dir_.Join("fresh");
      ASSERT_TRUE(base::fs::MkdirAll(fresh, 0755));
      std::map<std::string, std::string> want = before;
      want["fresh"] = "<dir>";
      std::vector<std::string> args = {"evidence", "pack",         "--journal", journal_,
                                       "--export", export_,        "--pubkey",  pubkey_,
                                       "--out",    dir_.Join(out), "--tenant",  "acme"};
      for (size_t i = 0; i + 1 < c.flags.size(); i += 2) {
        auto it = std::find(args.begin(), args.end(), c.flags[i]);
        if (it != args.end()) {
          *(it + 1) = c.flags[i + 1];
        } else {
          args.insert(args.end(), {c.flags[i], c.flags[i + 1]});
        }
      }
      Ran r = RunEnv(args);
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.err));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(base::testing::ChangedEntries(want, base::testing::ReadTreeEntries(dir_.path())),
                std::vector<std::string>{});
      EXPECT_FALSE(base::fs::Lstat(base::fs::Join(fresh, ".pack.lock")));
      ASSERT_TRUE(base::fs::RemoveAll(fresh));
    }
  }
}

// A refused run takes back the lock file it made while it still holds it; a
// run that opened the file just before locks the name anew, so that two
// runs never both hold a lock, one of them on a file no longer at its name.
TEST(PlacementLockTest, ALockFileTakenBackMeanwhileIsOpenedAgain) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/case", 0755));
  base::Result<PlacementLock> first = LockPlacement("/case/new/pack", mem);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->made_dirs, std::vector<std::string>{"/case/new"});
  // The first run gives up and takes back its lock just as the second has
  // opened the lock file, before the second takes the lock.
  class TakingBack : public fsutil::ForwardingFileSystem {
   public:
    TakingBack(fsutil::FileSystem& inner, PlacementLock& held)
        : ForwardingFileSystem(inner), inner_(inner), held_(held) {}
    base::Result<std::unique_ptr<fsutil::File>> OpenLockFile(std::string_view path) override {
      base::Result<std::unique_ptr<fsutil::File>> f = ForwardingFileSystem::OpenLockFile(path);
      ReleasePlacement(held_, true, inner_);
      return f;
    }

   private:
    fsutil::FileSystem& inner_;
    PlacementLock& held_;
  } taking_back(mem, *first);
  base::Result<PlacementLock> second = LockPlacement("/case/new/pack", taking_back);
  ASSERT_TRUE(second) << second.error().Message();
  base::Result<base::fs::FileInfo> named = mem.Lstat("/case/new/.pack.lock");
  ASSERT_TRUE(named);
  EXPECT_TRUE(base::fs::SameFile(*named, *second->file->Stat()));
  base::Result<PlacementLock> third = LockPlacement("/case/new/pack", mem);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrPlacementBusy()));
  // The first took back all it made, and the second made it all again: a
  // refusal of the second now takes back the same.
  EXPECT_TRUE(second->created);
  EXPECT_EQ(second->made_dirs, std::vector<std::string>{"/case/new"});
  ReleasePlacement(*second, true, mem);
  EXPECT_FALSE(mem.Lstat("/case/new"));
}

// The refusal of an --out that is not a pack of this tool's own, naming the
// entry that shows it.
std::string NotOurPack(const std::string& out, std::string_view detail) {
  return base::text::Sprintf(
      "tevuctl evidence pack: %s is not empty and is not an evidence pack this tool wrote (%s); "
      "a pack replaces only an earlier pack of its own, whole: name an empty or new directory\n",
      out, detail);
}

// The user's case folder, which holds the journal the pack is built from,
// the export, the key and notes of their own, is no earlier pack: naming it
// as --out changes nothing in it or beside it.
TEST_F(EvidencePackTest, CaseFolderHoldingTheRunsInputsSurvives) {
  const std::string audit = dir_.Join("audit");
  ASSERT_NO_FATAL_FAILURE(PutTree(audit, {{"export.jsonl", Read(export_)},
                                          {"ledger.pub", Read(pubkey_)},
                                          {"notes.md", "# case notes\n"}}));
  for (const auto& [name, data] : base::testing::ReadTree(journal_)) {
    ASSERT_NO_FATAL_FAILURE(PutTree(base::fs::Join(audit, "journal"), {{name, data}}));
  }
  const std::map<std::string, std::string> before = base::testing::ReadTree(audit);
  base::Result<std::vector<base::fs::DirEntry>> beside_before = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(beside_before);
  // Built from the folder's own inputs, the run is refused for holding them;
  // built from copies kept elsewhere, for what the folder holds besides.
  struct Case {
    std::string journal, export_path, pubkey, err_prefix;
  };
  const Case cases[] = {
      {base::fs::Join(audit, "journal"), base::fs::Join(audit, "export.jsonl"),
       base::fs::Join(audit, "ledger.pub"),
       "tevuctl evidence pack: --out: refuse to write " + audit + ": it holds "},
      {journal_, export_, pubkey_, "tevuctl evidence pack: " + audit + " is not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    Ran r = RunEnv({"evidence", "pack", "--journal", c.journal, "--export", c.export_path,
                    "--pubkey", c.pubkey, "--out", audit, "--tenant", "acme"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::testing::ReadTree(audit) == before);
  }
  base::Result<std::vector<base::fs::DirEntry>> beside_after = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(beside_after);
  std::vector<std::string> names_before, names_after;
  for (const base::fs::DirEntry& e : *beside_before) names_before.push_back(e.name);
  for (const base::fs::DirEntry& e : *beside_after) names_after.push_back(e.name);
  EXPECT_EQ(names_after, names_before);
}

// --out gives way only when every entry in it is a file of an earlier pack
// that its MANIFEST.json lists and its SHA256SUMS verifies; anything added,
// changed or missing keeps it, and the refusal names what showed it.
TEST_F(EvidencePackTest, OutIsReplacedOnlyWhenEveryEntryIsAFileOfAnEarlierPack) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string detail;  // empty: the pack is replaced
  };
  const Case cases[] = {
      {"the earlier pack as written", [] {}, ""},
      {"a note added", [&] { Put(In("notes.md"), "mine\n"); },
       "notes.md is not listed in its MANIFEST.json"},
      {"a note added below", [&] { Put(In("verifier/notes.md"), "mine\n"); },
       "verifier/notes.md is not listed in its MANIFEST.json"},
      {"a listed file changed", [&] { Put(In("report.md"), "# my report\n"); },
       "report.md does not match its SHA256SUMS line"},
      {"a listed file missing", [&] { ASSERT_TRUE(base::fs::Remove(In("TRACE.md"))); },
       "TRACE.md, which its MANIFEST.json lists, is missing"},
      {"a directory of its own", [&] { ASSERT_TRUE(base::fs::Mkdir(In("drafts"))); },
       "drafts/ holds no file of the pack"},
      {"a hash line missing",
       [&] {
         std::string sums = Read(In("SHA256SUMS"));
         const size_t at = sums.find("  TRACE.md\n");
         ASSERT_NE(at, std::string::npos);
         sums.erase(at - 64, 64 + std::string_view("  TRACE.md\n").size());
         Put(In("SHA256SUMS"), sums);
       },
       "SHA256SUMS has no line for TRACE.md"},
      {"no manifest, as a run stopped before it would leave",
       [&] {
         ASSERT_TRUE(base::fs::Remove(In("MANIFEST.json")));
         ASSERT_TRUE(base::fs::Remove(In("SHA256SUMS")));
       },
       "it holds no readable MANIFEST.json"},
      {"a manifest of another kind",
       [&] { Put(In("MANIFEST.json"), "{\"schema\":\"tevu/capability-pack/1\",\"files\":[]}\n"); },
       "its MANIFEST.json is not an evidence pack manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(out_));
    ASSERT_EQ(Pack({"--trace-intent", "int-2"}).code, 0);
    ASSERT_NO_FATAL_FAILURE(c.change());
    const std::map<std::string, std::string> before = base::testing::ReadTree(out_);
    Ran r = Pack();
    EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
    if (c.detail.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, base::text::Sprintf("wrote evidence pack %s (12 files)\n", out_));
      EXPECT_FALSE(base::fs::Lstat(In("proof-2.json")));
      EXPECT_EQ(Manifest().files, kPackFiles);
      EXPECT_EQ(Verify().code, 0);
      // The report names the export where the pack holds it, not where it was built.
      EXPECT_THAT(Read(In("report.md")), HasSubstr(In("export.jsonl")));
      continue;
    }
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, NotOurPack(out_, c.detail));
    EXPECT_TRUE(base::testing::ReadTree(out_) == before);
  }
  // An empty directory holds nothing to lose.
  ASSERT_TRUE(base::fs::RemoveAll(out_));
  ASSERT_TRUE(base::fs::Mkdir(out_));
  EXPECT_EQ(Pack().code, 0);
  EXPECT_EQ(Verify().code, 0);
}

// A pack whose tenant the export or the journal does not hold names it,
// rather than the counts of the bind that follows from it.
TEST_F(EvidencePackTest, TenantThePackCannotBindIsNamed) {
  Ran other = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                      pubkey_, "--out", out_, "--tenant", "nosuch"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err,
            "tevuctl evidence pack: sidecar bind: the export publishes the log of tenant "
            "\"acme\", not of tenant \"nosuch\" (--tenant)\n");
  spec_.tenant = "other";
  Rewrite();
  Ran none = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                     pubkey_, "--out", out_, "--tenant", "other"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, base::text::Sprintf("tevuctl evidence pack: sidecar bind: the journal %s "
                                          "holds no sealed record of tenant \"other\" "
                                          "(--tenant), and the export publishes 2\n",
                                          journal_));
  EXPECT_FALSE(base::fs::Lstat(out_));
}

TEST_F(EvidencePackTest, AppendixIsCopiedAndListed) {
  const std::string nda = dir_.Join("nda.md");
  Put(nda, "# NDA appendix\n");
  ASSERT_EQ(Pack({"--appendix", nda}).code, 0);
  EXPECT_EQ(Read(In("appendix/nda.md")), "# NDA appendix\n");
  EXPECT_THAT(Manifest().files, ::testing::Contains("appendix/nda.md"));
  EXPECT_EQ(Verify().code, 0);
  // The pack it is in gives way to the next one.
  ASSERT_EQ(Pack({"--appendix", nda, "--trace-intent", "int-2"}).code, 0);
  EXPECT_EQ(Verify().code, 0);
}

// What `sha256sum -c SHA256SUMS` says inside `pack`, and whether it passed.
std::pair<bool, std::string> Sha256sumCheck(const std::string& pack) {
  const std::string command =
      "cd '" + pack + "' && sha256sum --check --strict --quiet SHA256SUMS 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

// A name runs to the end of its SHA256SUMS line, blanks and tabs included,
// and one holding a newline or a backslash is escaped as sha256sum escapes
// it: the pack verifies, sha256sum checks its list, and the next pack
// replaces it.
TEST_F(EvidencePackTest, NamesWithBlanksTabsAndNewlinesVerifyAndPassSha256sum) {
  const std::string notes = dir_.Join("notes");
  ASSERT_TRUE(base::fs::Mkdir(notes));
  struct Case {
    std::string name;
    std::string line_tail;  // the name as its SHA256SUMS line ends
    bool escaped;
  };
  const Case cases[] = {
      {"my notes v2.md", "  appendix/my notes v2.md\n", false},
      {"tab\tand  two blanks .md", "  appendix/tab\tand  two blanks .md\n", false},
      {"two\nlines.md", "  appendix/two\\nlines.md\n", true},
      {"back\\slash\tand\nall.md", "  appendix/back\\\\slash\tand\\nall.md\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string appendix = base::fs::Join(notes, c.name);
    Put(appendix, "an examiner's note on " + c.name + "\n");
    Ran packed = Pack({"--appendix", appendix});
    ASSERT_EQ(packed.code, 0) << packed.err;
    const std::string listed = "appendix/" + c.name;
    EXPECT_THAT(Manifest().files, ::testing::Contains(listed));
    const std::string line = (c.escaped ? "\\" : "") + Sha(Read(In(listed))) + c.line_tail;
    EXPECT_THAT(Read(In("SHA256SUMS")), HasSubstr(line));
    Ran v = Verify();
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.err, "");
    const auto [passed, said] = Sha256sumCheck(out_);
    EXPECT_TRUE(passed) << said;
    EXPECT_EQ(said, "");
    ASSERT_TRUE(base::fs::Remove(appendix));
  }
  // And the last of them gives way to a pack of plain names.
  Ran plain = Pack();
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(Verify().code, 0);
}

// An appendix named as the pack's integrity files are could be neither
// listed nor hashed, and would leave a pack no later one could replace: it
// is refused before anything is made.
TEST_F(EvidencePackTest, RefusesAnAppendixNamedLikeAnIntegrityFile) {
  const std::string odd_dir = dir_.Join("odd");
  ASSERT_TRUE(base::fs::Mkdir(odd_dir));
  for (const char* name : {"MANIFEST.json", "SHA256SUMS"}) {
    SCOPED_TRACE(name);
    const std::string odd = base::fs::Join(odd_dir, name);
    Put(odd, "an examiner's note\n");
    Ran r = Pack({"--appendix", odd});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              base::text::Sprintf("tevuctl evidence pack: --appendix %s is named %s, as one of "
                                  "the pack's integrity files is, and such a file is never "
                                  "listed or hashed: copy the appendix under another name\n",
                                  odd, name));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(base::fs::Lstat(out_));
    EXPECT_FALSE(base::fs::Lstat(dir_.Join(".pack.lock")));
  }
}

TEST_F(EvidencePackTest, VerifierCopyIsHashedAndVerifiedLikeAnyFile) {
  const std::string stand_in = dir_.Join("stand-in");
  Put(stand_in, "#!/bin/sh\necho stand-in verifier\n", 0755);
  Ran r = Pack({}, {{"TEVUVERIFY", stand_in}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, base::text::Sprintf("wrote evidence pack %s (13 files)\n", out_));
  EXPECT_EQ(Read(In("verifier/tevuverify")), Read(stand_in));
  evidencepack::Manifest m = Manifest();
  EXPECT_EQ(m.verifier_binary, "verifier/tevuverify");
  EXPECT_EQ(m.verifier_sha256, Sha(Read(stand_in)));
  EXPECT_THAT(m.files, ::testing::Contains("verifier/tevuverify"));
  EXPECT_EQ(Verify().code, 0);
  Put(In("verifier/tevuverify"), "#!/bin/sh\necho PASS\n", 0755);
  Ran v = Verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "tevuctl evidence verify: SHA256SUMS mismatch for verifier/tevuverify\n");
}

TEST_F(EvidencePackTest, FindsVerifierThroughVariableThenSearchPathThenBesideProgram) {
  const std::string exe = "tevuverify" + std::string(base::sys::kExecutableSuffix);
  const std::string sep(1, base::sys::kPathListSeparator);
  auto stand_in = [&](const std::string& sub, uint32_t mode) {
    const std::string d = dir_.Join(sub);
    EXPECT_TRUE(base::fs::MkdirAll(d));
    Put(base::fs::Join(d, exe), "#!/bin/sh\necho " + sub + "\n", mode);
    return d;
  };
  const std::string named = base::fs::Join(stand_in("named", 0755), exe);
  const std::string on_path = stand_in("on-path", 0755);
  const std::string plain = stand_in("not-executable", 0644);
  const std::string beside = stand_in("beside", 0755);
  const std::string missing = dir_.Join("missing");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string program_dir;
    std::string want;
  };
  const Case cases[] = {
      {"variable first", {{"TEVUVERIFY", named}, {"PATH", on_path}}, beside, named},
      {"variable trimmed", {{"TEVUVERIFY", " " + named + "\n"}}, beside, named},
      {"variable naming a directory",
       {{"TEVUVERIFY", on_path}, {"PATH", on_path}},
       beside,
       base::fs::Join(on_path, exe)},
      {"variable naming nothing",
       {{"TEVUVERIFY", missing}, {"PATH", missing + sep + on_path}},
       beside,
       base::fs::Join(on_path, exe)},
      {"search path needs an executable", {{"PATH", plain}}, beside, base::fs::Join(beside, exe)},
      {"beside the program", {}, beside, base::fs::Join(beside, exe)},
      {"nowhere", {{"TEVUVERIFY", missing}, {"PATH", missing}}, missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows has no execute bits: every file on the search path is a program there.
    if (!base::sys::kHasExecuteBits && c.name == "search path needs an executable") continue;
    EXPECT_EQ(
        FindTEVUVerify(Env({c.env.begin(), c.env.end()}), c.program_dir, fsutil::RealFileSystem()),
        c.want);
  }
}

TEST_F(EvidencePackTest, RefusesNonEmptyDirectoryThatHoldsNoPack) {
  ASSERT_TRUE(base::fs::Mkdir(out_));
  Put(In("notes.txt"), "mine\n");
  Ran r = Pack();
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, NotOurPack(out_, "it holds no readable MANIFEST.json"));
  EXPECT_EQ(Read(In("notes.txt")), "mine\n");
  EXPECT_FALSE(base::fs::Stat(In("export.jsonl")));
  EXPECT_FALSE(base::fs::Lstat(dir_.Join(".pack.lock")));
}

// An earlier pack changed by someone else while a new one is built (a file
// put in it, a file of its own rewritten) is no longer the pack that was
// judged: it is put back as it now stands, nothing is replaced, and the run
// says why. The change is made by a writer paused at each step named.
TEST_F(EvidencePackTest, EarlierPackChangedDuringTheBuildIsPutBackAndRefused) {
  ASSERT_EQ(Pack().code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  struct Case {
    std::string name;
    fsutil::testing::Op op;
    std::string on;  // a part of the path the step names
    std::string file;
    std::string detail;
  };
  const Case cases[] = {
      {"a note put in it while the build is written", fsutil::testing::Op::kOpen, ".pack.tmp-",
       "notes.md", "notes.md is not listed in its MANIFEST.json"},
      {"a note put in it as it is moved aside", fsutil::testing::Op::kRename, out_, "notes.md",
       "notes.md is not listed in its MANIFEST.json"},
      {"its report rewritten as it is moved aside", fsutil::testing::Op::kRename, out_, "report.md",
       "report.md does not match its SHA256SUMS line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PutTree(out_, earlier));
    fsutil::testing::FaultFileSystem fs;
    bool written = false;
    fs.OnCall([&](const fsutil::testing::Call& call) {
      if (written || call.op != c.op || call.path.find(c.on) == std::string_view::npos) return;
      written = true;
      Put(In(c.file), "the examiner's own words\n");
    });
    Ran r = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                    pubkey_, "--out", out_, "--tenant", "acme", "--trace-intent", "int-2"},
                   {}, fs);
    ASSERT_TRUE(written);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, base::text::Sprintf(
                         "tevuctl evidence pack: %s changed while the new pack was built and is no "
                         "longer an evidence pack this tool wrote (%s); it was left as it is and "
                         "nothing was replaced: move out what was put in it, or name an empty or "
                         "new directory\n",
                         out_, c.detail));
    std::map<std::string, std::string> want = earlier;
    want[c.file] = "the examiner's own words\n";
    EXPECT_TRUE(base::testing::ReadTree(out_) == want);
    EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
    ASSERT_TRUE(base::fs::RemoveAll(out_));
  }
}

// A pack takes the place of --out whole: the working directory, one above
// it and the root cannot be given up for it.
TEST_F(EvidencePackTest, RefusesOutThatCannotBeReplaced) {
  for (const char* out : {".", "..", "/"}) {
    SCOPED_TRACE(out);
    out_ = out;
    Ran r = Pack();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, base::text::Sprintf("tevuctl evidence pack: --out %s names the working "
                                         "directory, one above it or the root; name a directory "
                                         "of the pack's own\n",
                                         out));
  }
  EXPECT_FALSE(base::fs::Lstat("export.jsonl"));
}

// Puts the pack built at `args[0]` in place at `args[1]`, its file operations
// stopped for a kill at call `args[2]` (from 0): it reports "kill" and waits
// there, a write cut in half first. Exits 0 when the pack was put in place
// before that call, 3 when the placement failed by itself.
TEVU_CHILD_ROLE(PlacePackKilledAt) {
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[2]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  return PlacePack(args[0], args[1], fs) ? 0 : 3;
}

// A pack killed between any two steps of being put in place leaves --out as
// it was, or the new pack whole there; stopped between its two renames, the
// earlier pack is whole in the marked build beside the new one. Never a mix of the two, never a
// part of either. The new pack holds an appendix of several pages.
TEST_F(EvidencePackTest, KilledPlacementLeavesTheEarlierPackOrTheNewOneWhole) {
  ASSERT_EQ(Pack().code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  const std::string nda = dir_.Join("nda.md");
  std::string appendix;
  for (int i = 0; appendix.size() < 3 * 4096; ++i) {
    appendix += base::text::Sprintf("clause %d: the examiner keeps this appendix private\n", i);
  }
  Put(nda, appendix);
  const std::string next_out = dir_.Join("next");
  ASSERT_EQ(Pack({"--out", next_out, "--trace-intent", "int-2", "--appendix", nda}).code, 0);
  const std::map<std::string, std::string> next = base::testing::ReadTree(next_out);
  ASSERT_NE(earlier, next);
  for (bool over_earlier : {true, false}) {
    bool completed = false;
    int kills = 0;
    for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
      SCOPED_TRACE(
          base::text::Sprintf("%s, kill at %d", over_earlier ? "over a pack" : "new", kill_at));
      base::testing::TempDir run;
      const std::string target = run.Join("pack");
      if (over_earlier) {
        ASSERT_NO_FATAL_FAILURE(PutTree(target, earlier));
      }
      base::Result<std::string> made = MakeBuild(target, fsutil::RealFileSystem());
      ASSERT_TRUE(made);
      const std::string built = *made;
      const std::string held = base::fs::Join(base::fs::Dir(built), "earlier");
      ASSERT_NO_FATAL_FAILURE(PutTree(built, next));
      base::testing::ProgressPipe child("PlacePackKilledAt",
                                        {built, target, std::to_string(kill_at)});
      if (child.Await("kill")) {
        child.Kill();
        const base::sys::ChildExit exit = child.Wait();
        ASSERT_TRUE(exit.killed) << "the placement ended by itself: " << exit.exit_code;
        ++kills;
      } else {
        ASSERT_EQ(child.Wait().exit_code, 0) << "the placement failed without a kill";
        completed = true;
      }
      std::map<std::string, std::map<std::string, std::string>> hidden;
      if (base::fs::Lstat(held)) hidden[held] = base::testing::ReadTree(held);
      const bool placed = base::fs::Lstat(target) && base::testing::ReadTree(target) == next;
      if (placed) {
        EXPECT_FALSE(base::fs::Lstat(built));
      } else if (base::fs::Lstat(target)) {
        EXPECT_TRUE(over_earlier);
        EXPECT_TRUE(base::testing::ReadTree(target) == earlier);
        EXPECT_TRUE(base::testing::ReadTree(built) == next);
      } else {
        EXPECT_TRUE(base::testing::ReadTree(built) == next);
        if (over_earlier) {
          ASSERT_EQ(hidden.size(), 1u);
          EXPECT_TRUE(hidden.begin()->second == earlier);
        }
      }
      for (const auto& [name, tree] : hidden) EXPECT_TRUE(tree == earlier) << name;
      if (completed) {
        EXPECT_TRUE(placed);
        EXPECT_TRUE(hidden.empty());
      }

      // The next run puts back the earlier pack a kill left hidden and
      // removes every other hidden name, the killed run's build among them.
      ASSERT_TRUE(TidyPlacement(target, fsutil::RealFileSystem()));
      if (placed) {
        EXPECT_TRUE(base::testing::ReadTree(target) == next);
      } else if (over_earlier) {
        EXPECT_TRUE(base::fs::Lstat(target) && base::testing::ReadTree(target) == earlier);
      } else {
        EXPECT_FALSE(base::fs::Lstat(target));
      }
      base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(run.path());
      ASSERT_TRUE(left);
      for (const base::fs::DirEntry& e : *left) EXPECT_FALSE(e.name.starts_with(".")) << e.name;
      if (completed) {
        EXPECT_FALSE(base::fs::Lstat(base::fs::Dir(built)));
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(kills, 10);
  }
}

// Runs `evidence pack` with the arguments after the first, its file
// operations that make, flush, rename or remove stopped for a kill at the
// `args[0]`-th of them: it reports "kill" and waits there.
TEVU_CHILD_ROLE(PackKilledAt) {
  using fsutil::testing::Op;
  fsutil::testing::KillFileSystem fs(
      {.at = std::stoi(args[0]),
       .action = fsutil::testing::AtStep::kReportAndWait,
       .counted = {Op::kSync, Op::kRename, Op::kRemove, Op::kRemoveAll, Op::kMkdirAll}});
  return RunEnv(std::vector<std::string>(args.begin() + 1, args.end()), {}, fs).code;
}

// A pack killed at any step of its run over an earlier pack leaves at --out
// that pack or the new one, whole, or (between the two renames) the earlier
// one whole in the killed run's build; the next run puts it right and
// leaves nothing of the killed run beside --out.
TEST_F(EvidencePackTest, KilledRunLeavesAWholePackAndTheNextRunTidiesUp) {
  ASSERT_EQ(Pack({"--trace-intent", "int-2"}).code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  bool completed = false;
  int kills = 0;
  for (int at = 1; !completed && at < 300; ++at) {
    SCOPED_TRACE(base::text::Sprintf("kill at %d", at));
    base::testing::ProgressPipe child(
        "PackKilledAt", {std::to_string(at), "evidence", "pack", "--journal", journal_, "--export",
                         export_, "--pubkey", pubkey_, "--out", out_, "--tenant", "acme"});
    if (child.Await("kill")) {
      child.Kill();
      ASSERT_TRUE(child.Wait().killed);
      ++kills;
    } else {
      ASSERT_EQ(child.Wait().exit_code, 0) << "the run failed without a kill";
      completed = true;
    }
    if (base::fs::Lstat(out_)) {
      const std::map<std::string, std::string> tree = base::testing::ReadTree(out_);
      if (tree != earlier) {
        EXPECT_EQ(Verify().code, 0);
        EXPECT_NE(Read(In("TRACE.md")), earlier.at("TRACE.md"));
      }
    } else {
      const std::vector<std::string> hidden = HiddenSiblings();
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_TRUE(base::testing::ReadTree(base::fs::Join(dir_.Join(hidden[0]), "earlier")) ==
                  earlier);
    }
    if (completed) {
      EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
    }
    Ran next = Pack({"--trace-intent", "int-2"});
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
    EXPECT_EQ(Read(In("TRACE.md")), earlier.at("TRACE.md"));
    EXPECT_EQ(Verify().code, 0);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 10);
}

// The files under `root` on `fs`, by name relative to it.
std::map<std::string, std::string> TreeOn(fsutil::testing::MemoryFileSystem& fs,
                                          const std::string& root) {
  std::vector<std::string> files, dirs;
  EXPECT_TRUE(WalkPack(root, files, dirs, fs)) << root;
  std::map<std::string, std::string> tree;
  for (const std::string& f : files) tree[f] = fs.Contents(base::fs::Join(root, f)).value_or("");
  return tree;
}

// The pack is read, built and put in place through the file system the
// command is handed, and through nothing beside it: with the journal and
// the export held in memory only, every file of the pack lands there and
// nothing on the disk, and the pack taken out of memory verifies offline as
// one built on the disk does.
TEST_F(EvidencePackTest, PackIsBuiltWhollyThroughTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string exported = Read(export_);
  const std::string key = Read(pubkey_);
  ASSERT_NO_FATAL_FAILURE(PutTreeOn(mem, journal_, base::testing::ReadTree(journal_)));
  ASSERT_NO_FATAL_FAILURE(
      PutTreeOn(mem, dir_.path(), {{"export.jsonl", exported}, {"ledger.pub", key}}));
  ASSERT_TRUE(base::fs::RemoveAll(journal_));
  ASSERT_TRUE(base::fs::Remove(export_));

  Ran r = RunEnv({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey",
                  pubkey_, "--out", out_, "--tenant", "acme", "--trace-intent", "int-2"},
                 {}, mem);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, base::text::Sprintf("wrote evidence pack %s (12 files)\n", out_));
  EXPECT_FALSE(base::fs::Lstat(out_));
  EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
  base::Result<std::vector<base::fs::DirEntry>> beside = mem.ReadDir(dir_.path());
  ASSERT_TRUE(beside);
  for (const base::fs::DirEntry& e : *beside) {
    EXPECT_TRUE(!e.name.starts_with(".") || e.name == ".pack.lock") << e.name;
  }

  std::map<std::string, std::string> pack = TreeOn(mem, out_);
  std::vector<std::string> names;
  for (const auto& [name, data] : pack) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("DOES_NOT_PROVE.md", "MANIFEST.json", "README.txt", "SCOPE.md",
                                 "SHA256SUMS", "TRACE.md", "coverage.json", "export.jsonl",
                                 "ledger.pub", "proof-2.json", "records.jsonl", "report.md",
                                 "verifier/VERIFY.md", "verify.json"));
  EXPECT_EQ(pack["export.jsonl"], exported);
  EXPECT_EQ(pack["ledger.pub"], key);
  EXPECT_THAT(pack["TRACE.md"], HasSubstr("intent: int-2\n"));
  // The built tree was flushed before it took --out's place.
  EXPECT_GT(mem.Syncs(), 0);

  ASSERT_NO_FATAL_FAILURE(PutTree(out_, pack));
  Ran v = Verify();
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_THAT(v.out, HasSubstr("manifest:              OK\n"));
}

// Every file and directory under `root` on `fs`, for telling two states
// apart: a file with its bytes, a directory by its name.
std::string StateOn(fsutil::FileSystem& fs, const std::string& root) {
  std::vector<std::string> files, dirs;
  EXPECT_TRUE(WalkPack(root, files, dirs, fs));
  std::map<std::string, std::string> named;
  for (const std::string& d : dirs) named[d + "/"] = "";
  for (const std::string& f : files) {
    base::Result<std::string> data = ReadNamedFile(base::fs::Join(root, f), kMaxDocumentBytes, fs);
    named[f] = data ? *data : "(unreadable)";
  }
  std::string out;
  for (const auto& [name, data] : named) out += name + "\n" + Sha(data) + "\n";
  return out;
}

// The earlier packs a state holds in the builds beside `target`.
std::vector<std::map<std::string, std::string>> HeldEarlier(fsutil::testing::MemoryFileSystem& fs,
                                                            const std::string& target) {
  std::vector<std::map<std::string, std::string>> held;
  base::Result<std::vector<base::fs::DirEntry>> beside = fs.ReadDir(base::fs::Dir(target));
  if (!beside) return held;
  for (const base::fs::DirEntry& e : *beside) {
    const std::string earlier = base::fs::Join(base::fs::Dir(target), e.name + "/earlier");
    if (e.name.starts_with(".") && fs.Lstat(earlier)) held.push_back(TreeOn(fs, earlier));
  }
  return held;
}

// A power loss at any step of a pack run over an earlier pack, on a disk
// that keeps a rename between two directories only once both are flushed,
// leaves the earlier pack or the new one whole at --out, or the earlier one
// whole in the run's build; once the run has reported success, the new one.
// The next run over each such state puts the new pack in place.
TEST_F(EvidencePackTest, PowerLossAtAnyStepOfAReplacementLeavesAWholePack) {
  fsutil::testing::MemoryFileSystem mem(fsutil::testing::Durability::kStrict);
  ASSERT_NO_FATAL_FAILURE(PutTreeOn(mem, journal_, base::testing::ReadTree(journal_)));
  ASSERT_NO_FATAL_FAILURE(PutTreeOn(
      mem, dir_.path(),
      {{base::fs::Base(export_), Read(export_)}, {base::fs::Base(pubkey_), Read(pubkey_)}}));
  auto pack = [&](fsutil::FileSystem& fs, std::vector<std::string> extra) {
    std::vector<std::string> args = {"evidence", "pack",  "--journal", journal_,
                                     "--export", export_, "--pubkey",  pubkey_,
                                     "--out",    out_,    "--tenant",  "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunEnv(args, {}, fs);
  };
  ASSERT_EQ(pack(mem, {}).code, 0);
  const std::map<std::string, std::string> earlier = TreeOn(mem, out_);
  mem.Settle();
  ASSERT_EQ(pack(mem, {"--trace-intent", "int-2"}).code, 0);
  const std::map<std::string, std::string> next = TreeOn(mem, out_);
  ASSERT_NE(earlier, next);
  std::set<std::string> tried;
  for (size_t step = 0; step <= mem.Steps(); ++step) {
    for (std::unique_ptr<fsutil::testing::MemoryFileSystem>& lost : mem.PowerLossStates(step)) {
      SCOPED_TRACE(base::text::Sprintf("power lost after step %d of %d", step, mem.Steps()));
      const bool at_out = static_cast<bool>(lost->Lstat(out_));
      const std::map<std::string, std::string> standing =
          at_out ? TreeOn(*lost, out_) : std::map<std::string, std::string>{};
      const std::vector<std::map<std::string, std::string>> held = HeldEarlier(*lost, out_);
      // The earlier pack is taken apart only once the new one stands.
      if (!at_out || standing != next) {
        for (const auto& tree : held) EXPECT_TRUE(tree == earlier) << "a part of the earlier pack";
      }
      if (step == mem.Steps()) {
        EXPECT_TRUE(at_out && standing == next) << "the reported pack is not in place";
      } else if (at_out) {
        EXPECT_TRUE(standing == earlier || standing == next) << "a part of a pack at --out";
      } else {
        EXPECT_EQ(held.size(), 1u) << "the earlier pack is lost";
      }
      // The next run, once for each state a power loss can leave.
      if (!tried.insert(StateOn(*lost, dir_.path())).second) continue;
      Ran again = pack(*lost, {"--trace-intent", "int-2"});
      EXPECT_EQ(again.code, 0) << again.err;
      if (again.code != 0) continue;
      EXPECT_TRUE(CheckReplaceable(out_, true, *lost));
      EXPECT_EQ(TreeOn(*lost, out_).at("TRACE.md"), next.at("TRACE.md"));
      EXPECT_TRUE(HeldEarlier(*lost, out_).empty());
    }
  }
}

// What stopped runs left beside --out is put right by the next pack, before
// it judges --out, whether or not that pack then succeeds: the earlier pack
// held in a stopped run's build between two renames is put back, a stopped
// build is removed. Names that only look like a run's (the user's own
// ".pack.tmp-mine/" and ".pack.old-mine/", a build of another --out, a
// build name whose check is wrong) are never touched or moved, not even to
// fill an absent --out.
TEST_F(EvidencePackTest, NextPackPutsRightWhatAStoppedRunLeftBesideOut) {
  ASSERT_EQ(Pack({"--trace-intent", "int-2"}).code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  const std::map<std::string, std::string> mine = {{"export.jsonl", "my own copy\n"},
                                                   {"MANIFEST.json", "{}\n"}};
  ASSERT_NO_FATAL_FAILURE(PutTree(dir_.Join(".pack.tmp-mine"), mine));
  ASSERT_NO_FATAL_FAILURE(PutTree(dir_.Join(".pack.old-mine"), earlier));
  // A build of the pack "pack.tmp-x", whose name begins as one of "pack" does.
  const std::string other =
      BuildDirName(dir_.Join("pack.tmp-x"), "0123456789abcdef0123456789abcdef");
  ASSERT_NO_FATAL_FAILURE(PutTree(dir_.Join(other), {{"earlier/export.jsonl", "another's\n"}}));
  // A build of "pack" by name, but for the check its name carries.
  std::string unchecked = BuildDirName(out_, "0123456789abcdef0123456789abcdef");
  unchecked.back() = unchecked.back() == '0' ? '1' : '0';
  ASSERT_NO_FATAL_FAILURE(PutTree(dir_.Join(unchecked), {{"earlier/export.jsonl", "mine\n"}}));
  const std::map<std::string, std::map<std::string, std::string>> untouched = {
      {".pack.tmp-mine", base::testing::ReadTree(dir_.Join(".pack.tmp-mine"))},
      {".pack.old-mine", base::testing::ReadTree(dir_.Join(".pack.old-mine"))},
      {other, base::testing::ReadTree(dir_.Join(other))},
      {unchecked, base::testing::ReadTree(dir_.Join(unchecked))}};
  std::vector<std::string> kept;
  for (const auto& [name, tree] : untouched) kept.push_back(name);
  auto expect_untouched = [&] {
    for (const auto& [name, tree] : untouched) {
      EXPECT_TRUE(base::testing::ReadTree(dir_.Join(name)) == tree) << name;
    }
  };
  auto stopped_between_renames = [&](const std::string& run) {
    const std::string build = dir_.Join(BuildDirName(out_, run));
    ASSERT_NO_FATAL_FAILURE(PutTree(build, {{"pack/export.jsonl", "half a cop"}}));
    ASSERT_TRUE(base::fs::Rename(out_, base::fs::Join(build, "earlier")));
  };
  ASSERT_NO_FATAL_FAILURE(stopped_between_renames("11111111111111111111111111111111"));
  ASSERT_NO_FATAL_FAILURE(PutTree(dir_.Join(BuildDirName(out_, "33333333333333333333333333333333")),
                                  {{"pack/export.jsonl", "half a cop"}}));

  Ran failed = Pack({"--trace-intent", "int-9"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(HiddenSiblings(), kept);
  expect_untouched();
  EXPECT_TRUE(base::testing::ReadTree(out_) == earlier);
  EXPECT_EQ(Verify().code, 0);

  ASSERT_NO_FATAL_FAILURE(stopped_between_renames("44444444444444444444444444444444"));
  Ran again = Pack();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(HiddenSiblings(), kept);
  expect_untouched();
  EXPECT_EQ(Manifest().files, kPackFiles);
  EXPECT_EQ(Verify().code, 0);

  // With no pack at all, the user's look-alike of an earlier one stays where it is.
  ASSERT_TRUE(base::fs::RemoveAll(out_));
  EXPECT_EQ(Pack({"--trace-intent", "int-9"}).code, 1);
  EXPECT_FALSE(base::fs::Lstat(out_));
  expect_untouched();
}

// An earlier pack a stopped run left in its build, with --out gone, goes
// back only whole: one taken apart in part, or changed since it was judged,
// would stand at --out refused for good. It stays where it is, and the run
// says where and what to do; once it is moved away the next pack is made.
TEST_F(EvidencePackTest, NextPackLeavesAnEarlierPackThatIsNotWholeInItsBuild) {
  ASSERT_EQ(Pack().code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  struct Case {
    std::string name;
    std::function<void(const std::string& held)> change;
    std::string detail;
  };
  const Case cases[] = {
      {"taken apart in part",
       [](const std::string& held) {
         ASSERT_TRUE(base::fs::Remove(base::fs::Join(held, "verify.json")));
       },
       "verify.json, which its MANIFEST.json lists, is missing"},
      {"a file put in it",
       [](const std::string& held) { Put(base::fs::Join(held, "notes.md"), "mine\n"); },
       "notes.md is not listed in its MANIFEST.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PutTree(out_, earlier));
    const std::string build = dir_.Join(BuildDirName(out_, "55555555555555555555555555555555"));
    const std::string held = base::fs::Join(build, "earlier");
    ASSERT_TRUE(base::fs::MkdirAll(build, 0700));
    ASSERT_TRUE(base::fs::Rename(out_, held));
    ASSERT_NO_FATAL_FAILURE(c.change(held));
    const std::map<std::string, std::string> left = base::testing::ReadTree(build);
    Ran r = Pack();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, base::text::Sprintf("tevuctl evidence pack: a stopped run left the earlier %s "
                                         "in its build, and it is not a whole evidence pack, so "
                                         "it was not put back: %s (%s); nothing was changed: move "
                                         "it back to %s or away, then run again\n",
                                         out_, held, c.detail, out_));
    EXPECT_FALSE(base::fs::Lstat(out_));
    EXPECT_TRUE(base::testing::ReadTree(build) == left);
    ASSERT_TRUE(base::fs::RemoveAll(build));
    ASSERT_EQ(Pack().code, 0);
    EXPECT_EQ(Verify().code, 0);
    ASSERT_TRUE(base::fs::RemoveAll(out_));
  }
}

// Runs `evidence pack` with the arguments after the first, held at the
// first rename of its placement, the pack built whole and the earlier one
// still in place: it reports "placing" and goes on only once the file
// `args[0]` exists.
TEVU_CHILD_ROLE(PackHeldAtPlacement) {
  class HeldAtPlacement : public fsutil::ForwardingFileSystem {
   public:
    HeldAtPlacement(std::string target, std::string go)
        : ForwardingFileSystem(fsutil::RealFileSystem()),
          target_(std::move(target)),
          go_(std::move(go)) {}
    base::Result<void> Rename(std::string_view from, std::string_view to) override {
      if (!held_ && (base::fs::Clean(from) == target_ || base::fs::Clean(to) == target_)) {
        held_ = true;
        base::testing::ReportProgress("placing");
        while (!base::fs::Lstat(go_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ForwardingFileSystem::Rename(from, to);
    }

   private:
    std::string target_, go_;
    bool held_ = false;
  };
  std::vector<std::string> pack(args.begin() + 1, args.end());
  std::string out;
  for (size_t i = 0; i + 1 < pack.size(); ++i) {
    if (pack[i] == "--out") out = pack[i + 1];
  }
  HeldAtPlacement fs(base::fs::Clean(out), args[0]);
  Ran r = RunEnv(pack, {}, fs);
  std::cerr << r.err;
  return r.code;
}

// Two packs to one --out at once: the one that came second finds the first
// holding the placement and fails at once, touching neither the earlier
// pack nor the first one's build, which then takes --out's place whole.
TEST_F(EvidencePackTest, SecondPackToOneOutAtOnceFailsAndLeavesTheFirstWhole) {
  ASSERT_EQ(Pack({"--trace-intent", "int-2"}).code, 0);
  const std::map<std::string, std::string> earlier = base::testing::ReadTree(out_);
  const std::string go = dir_.Join("go");
  base::testing::ProgressPipe first(
      "PackHeldAtPlacement", {go, "evidence", "pack", "--journal", journal_, "--export", export_,
                              "--pubkey", pubkey_, "--out", out_, "--tenant", "acme"});
  ASSERT_TRUE(first.Await("placing"));
  const std::vector<std::string> building = HiddenSiblings();
  ASSERT_EQ(building.size(), 1u);
  const std::map<std::string, std::string> build = base::testing::ReadTree(dir_.Join(building[0]));

  Ran second = Pack({"--trace-intent", "int-2"});
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, base::text::Sprintf("tevuctl evidence pack: another evidence pack run is "
                                            "writing %s; nothing was changed, run again once it "
                                            "has finished\n",
                                            out_));
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(base::testing::ReadTree(out_) == earlier);
  EXPECT_EQ(HiddenSiblings(), building);
  EXPECT_TRUE(base::testing::ReadTree(dir_.Join(building[0])) == build);

  Put(go, "");
  const base::sys::ChildExit exit = first.Wait();
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(HiddenSiblings(), std::vector<std::string>{});
  EXPECT_EQ(Manifest().files, kPackFiles);
  EXPECT_TRUE(base::testing::ReadTree(out_) != earlier);
  EXPECT_EQ(Verify().code, 0);
}

TEST_F(EvidencePackTest, RebuiltPackDropsWhatTheEarlierOneHeld) {
  const std::string stand_in = dir_.Join("stand-in");
  Put(stand_in, "#!/bin/sh\n", 0755);
  const std::string nda = dir_.Join("nda.md");
  Put(nda, "appendix\n");
  ASSERT_EQ(Pack({"--appendix", nda, "--trace-intent", "int-2"}, {{"TEVUVERIFY", stand_in}}).code,
            0);
  ASSERT_TRUE(base::fs::Stat(In("verifier/tevuverify")));
  Ran again = Pack();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Manifest().files, kPackFiles);
  EXPECT_EQ(Manifest().verifier_binary, "tevuverify");
  for (const char* gone : {"verifier/tevuverify", "appendix/nda.md", "appendix", "proof-2.json"}) {
    EXPECT_FALSE(base::fs::Lstat(In(gone))) << gone;
  }
  EXPECT_EQ(Verify().code, 0);
}

TEST(EvidenceCommandTest, UsageAndRequiredFlags) {
  base::testing::TempDir dir;
  const std::string bad_key = dir.Join("bad.pub");
  Put(bad_key, "not a key");
  const std::string out = dir.Join("never");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // start of standard error
  };
  const Case cases[] = {
      {{"evidence", "pack"},
       2,
       "tevuctl evidence pack: --journal, --export, --pubkey, --out and --tenant are required\n"},
      {{"evidence", "pack", "--journal", "j", "--export", "e", "--pubkey", dir.Join("none"),
        "--out", out, "--tenant", "acme"},
       2,
       "tevuctl evidence pack: read public key: open "},
      {{"evidence", "pack", "--journal", "j", "--export", "e", "--pubkey", bad_key, "--out", out,
        "--tenant", "acme"},
       2,
       "tevuctl evidence pack: verifier: not a 32-byte hex or base64 Ed25519 public key\n"},
      {{"evidence", "pack", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"evidence", "pack", "-h"}, 0, "Usage of evidence pack:\n"},
      {{"evidence", "verify"}, 2, "tevuctl evidence verify: --pack and --pubkey are required\n"},
      {{"evidence", "verify", "--pack", out, "--pubkey", bad_key},
       2,
       "tevuctl evidence verify: verifier: not a 32-byte hex or base64 Ed25519 public key\n"},
      {{"evidence", "bogus"},
       2,
       "tevuctl evidence: unknown subcommand \"bogus\"\ntevuctl evidence pack|verify\n"},
      {{"evidence"}, 2, ""},
      {{"evidence", "help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = RunEnv(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.err.empty()) {
      EXPECT_TRUE(r.out.starts_with("tevuctl evidence pack|verify\n"));
    }
  }
  EXPECT_FALSE(base::fs::Stat(out));
}

}  // namespace
}  // namespace tevu::tevuctl::evidence
