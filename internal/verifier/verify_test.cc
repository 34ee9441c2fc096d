/*
 * Runs the export verifier over two kinds of input, the committed files under testdata and exports
 * that the independent writer builds in memory from a GenSpec, and compares the resulting flags,
 * counts and message texts. Committed files go in by path, built texts go in as a stream, and a
 * few tests also parse a text first and require the same result from both routes. The tests share
 * no mutable state, but they share one convention: seed 1 is the log key and seed 2 is the trusted
 * witness "w1". Most expected messages are spelt out, so rewording a verifier message means
 * changing it here too.
 */
#include "internal/verifier/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::verifier {
namespace {

namespace gen = testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Without TEVU_TESTDATA the directory is relative, so the tests then find their files only when
// run from the directory that contains internal/.
std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return base::fs::Join(dir != nullptr ? dir : "internal/verifier/testdata", name);
}

// The key of seed 1, which also signs every export built below through log_seed. The parse result
// is dereferenced unchecked, which relies on PublicKeyHex giving hex that ParsePublicKey accepts.
std::string LogKey() { return *ParsePublicKey(gen::PublicKeyHex(gen::Seed(1))); }

// Trusts one witness. A countersignature counts as independent only under both this id and this
// key, so a spec that wants one has to pair "w1" with seed 2.
VerifyOptions Trusting() {
  return VerifyOptions{
      .trusted_witness_keys = {{"w1", *ParsePublicKey(gen::PublicKeyHex(gen::Seed(2)))}}};
}

VerifyResult VerifyText(const std::string& text, std::string_view key, const VerifyOptions& opts) {
  std::istringstream in(text);
  return VerifyExportReaderWithOptions(in, key, opts);
}

// Substring search for messages whose remainder holds a hash or other detail that the test does
// not spell out. Tests that know the full line use Contains instead.
bool AnyContains(const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The committed exports are exactly what the independent writer makes; set
// TEVU_REGENERATE_TESTDATA=1 to rewrite them.
TEST(Testdata, IsCurrent) {
  // Only the presence of the variable counts, so setting it to 0 or to an empty string also
  // rewrites the files.
  const bool regenerate = std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr;
  for (const gen::Fixture& f : gen::Fixtures()) {
    SCOPED_TRACE(f.name);
    // The write comes before the read, so a regenerating run still compares what reached the disk
    // with the generated content.
    if (regenerate) {
      ASSERT_TRUE(base::fs::WriteFile(Testdata(f.name), f.content, 0644));
    }
    base::Result<std::string> got = base::fs::ReadFile(Testdata(f.name));
    // A fatal assertion leaves the test at the first unreadable file, so the fixtures after it are
    // not compared in that run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, f.content);
  }
}

TEST(Verify, ValidExportWithSuppliedKeyAndTrustedWitness) {
  VerifyResult r = VerifyExportWithOptions(Testdata("valid.jsonl"), LogKey(), Trusting(), nullptr,
                                           fsutil::RealFileSystem());
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  EXPECT_TRUE(r.chain_ok && r.root_ok && r.signature_ok && r.anchors_ok);
  EXPECT_EQ(r.path, Testdata("valid.jsonl"));
  EXPECT_EQ(r.key_source, "supplied");
  EXPECT_EQ(r.public_key_hex, gen::PublicKeyHex(gen::Seed(1)));
  EXPECT_EQ(r.entry_count, 5);
  EXPECT_EQ(r.first_sequence, 1u);
  EXPECT_EQ(r.last_sequence, 5u);
  // Both anchors carry a countersignature that verifies, yet only one counts as independent: the
  // other covers an earlier prefix and not the final head, as the warning below states. Hence 2
  // verified and 1 independent.
  EXPECT_EQ(r.anchor_count, 2);
  EXPECT_EQ(r.anchors_verified, 2);
  // Noop timestamps are still counted as checked. They add nothing to the independent evidence,
  // which is why the second warning is expected beside a count of 2.
  EXPECT_EQ(r.timestamps_checked, 2);
  EXPECT_EQ(r.witnesses_verified, 2);
  EXPECT_EQ(r.independent_witnesses, 1);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_THAT(r.warnings,
              Contains("1 witness countersignature(s) cover an earlier prefix of the log rather "
                       "than the final published head; they verify, but only a countersignature "
                       "over the final head is independent evidence for this export"));
  EXPECT_THAT(r.warnings, Contains("every external timestamp is a noop placeholder: no third "
                                   "party attested to these heads"));

  // One independent witness is enough for require_independent even though every timestamp here is
  // a placeholder: the option asks for a witness or a timestamp, not both.
  VerifyResult strict =
      VerifyExportWithOptions(Testdata("valid.jsonl"), LogKey(),
                              VerifyOptions{.trusted_witness_keys = Trusting().trusted_witness_keys,
                                            .require_independent = true},
                              nullptr, fsutil::RealFileSystem());
  EXPECT_TRUE(strict.ok) << ::testing::PrintToString(strict.errors);
}

TEST(Verify, EmbeddedKeyProvesInternalConsistencyOnly) {
  // An empty key string selects the key embedded in the export. The result still passes, so a
  // caller that needs outside proof has to look at key_source or the warnings and not at ok alone.
  VerifyResult r =
      VerifyExportWithOptions(Testdata("valid.jsonl"), "", {}, nullptr, fsutil::RealFileSystem());
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(r.key_source, "embedded");
  EXPECT_THAT(r.warnings, Contains("no public key was supplied; the export was verified against "
                                   "the key embedded in it, which proves internal consistency "
                                   "only"));
  // With no trusted keys in the options, both countersignatures verify and neither is independent,
  // so the count here is 2 where the trusting run reported 1 for the earlier prefix.
  EXPECT_THAT(r.warnings,
              Contains("2 witness countersignature(s) verify but none matches a trusted "
                       "independent witness key supplied out of band"));
}

TEST(Verify, RequireIndependentMovesIndependenceWarningsToErrors) {
  // The log key is supplied but no witness key is, so the signatures hold and only the lack of
  // independence can fail this export.
  VerifyResult r = VerifyExportWithOptions(Testdata("valid.jsonl"), LogKey(),
                                           VerifyOptions{.require_independent = true}, nullptr,
                                           fsutil::RealFileSystem());
  EXPECT_FALSE(r.ok);
  // The line has to move, not be copied: it is gone from the warnings and present in the errors.
  EXPECT_FALSE(AnyContains(r.warnings, "noop placeholder"));
  EXPECT_THAT(r.errors, Contains("every external timestamp is a noop placeholder: no third party "
                                 "attested to these heads"));
  // The summary line comes after the moved warnings, so it is the last error whatever number of
  // them precede it.
  EXPECT_EQ(r.errors.back(),
            "independent verification was requested and this export has zero independent "
            "witnesses and zero independent timestamps; an unkeyed head commitment is not an "
            "external witness");
}

TEST(Verify, RequireIndependentKeepsWarningsThatNameNoLimitInOrder) {
  // This run has both kinds of warning at once, from the removed range and the embedded key on one
  // side and the untrusted witness on the other. Only the last concerns independent evidence, so
  // it alone becomes an error.
  VerifyResult r = VerifyExportWithOptions(Testdata("gap_tombstone.jsonl"), "",
                                           VerifyOptions{.require_independent = true}, nullptr,
                                           fsutil::RealFileSystem());
  EXPECT_FALSE(r.ok);
  // ElementsAre fixes the number and the order of the lines, so the two remaining warnings must
  // keep their relative order when the one about witnesses is taken out.
  EXPECT_THAT(r.warnings,
              ElementsAre("1 sequence range(s) were removed under retention and are named by "
                          "tombstones: 3..4",
                          "no public key was supplied; the export was verified against the key "
                          "embedded in it, which proves internal consistency only"));
  EXPECT_THAT(r.errors,
              ElementsAre("1 witness countersignature(s) verify but none matches a trusted "
                          "independent witness key supplied out of band",
                          "independent verification was requested and this export has zero "
                          "independent witnesses and zero independent timestamps; an unkeyed "
                          "head commitment is not an external witness"));
}

TEST(Verify, EachDefectIsRefusedWithItsOwnMessage) {
  struct Case {
    std::string file;
    // Later errors are left open, because one defect can cause several: a changed byte breaks its
    // own leaf, the links after it and the root.
    std::string first_error;  // the start of the first error line
  };
  // Messages give the zero-based position in the file and then the sequence, so in an untouched
  // export entry 1 has sequence 2. In reordered.jsonl entry 1 has sequence 3, which shows the
  // swap. The prefixes stop before hash values, so they hold without repeating any digest.
  const Case cases[] = {
      {"changed_byte.jsonl",
       "verifier: hash chain does not verify: entry 1 (sequence 2): chain "
       "hash is "},
      {"reordered.jsonl",
       "verifier: hash chain does not verify: entry 1 (sequence 3): chain "
       "hash is "},
      {"broken_link.jsonl",
       "verifier: hash chain does not verify: entry 2 (sequence 3): chain "
       "hash is "},
      {"wrong_root.jsonl",
       "verifier: merkle root does not match the signed tree head: head root "
       "is "},
      {"bad_head_sig.jsonl", "verifier: signature does not verify under the supplied public key"},
      {"gap_no_tombstone.jsonl",
       "sequence range 3..4 is missing from the export and no tombstone "
       "names it; a range removed without a tombstone is a deleted "
       "record, not retention"},
      {"forged_witness.jsonl", "anchor 1 witness 0 (w1): countersignature does not verify"},
      {"relabelled_log_id.jsonl", "header names log id \"tevu/log-id/1/"},
      {"foreign_algorithm.jsonl",
       "anchor 1: algorithm \"rsa-pkcs1-sha1\" is not one this verifier implements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VerifyResult r = VerifyExportWithOptions(Testdata(c.file), LogKey(), Trusting(), nullptr,
                                             fsutil::RealFileSystem());
    EXPECT_FALSE(r.ok);
    // Must be fatal, since the next line reads errors[0].
    ASSERT_FALSE(r.errors.empty());
    EXPECT_TRUE(r.errors[0].starts_with(c.first_error)) << r.errors[0];
  }
}

// `text` with the first match of `pattern` replaced by `with`.
std::string ReplaceFirst(const std::string& text, const std::string& pattern,
                         const std::string& with) {
  // The pattern is an ECMAScript regular expression and the replacement is a format string, so a
  // "$" in the replacement would be read as a reference to a match. When nothing matches, the text
  // comes back unchanged and no error is raised.
  return std::regex_replace(text, std::regex(pattern), with,
                            std::regex_constants::format_first_only);
}

TEST(Verify, TamperedExportsAreRefused) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  spec.anchors = {{.tree_size = 3, .witnesses = {{"w1", gen::Seed(2)}}}};
  const std::string text = gen::BuildExport(spec);
  // The id that the signed head of this spec carries, written as a literal. If the writer comes to
  // produce another id for seed 1, the expected messages below fail until this line follows.
  const std::string log_id =
      "tevu/log-id/1/fa0fb491ae3e26717c4a1e3b6ea2bc701aa7d5dd545a568811d7144ebb4bedea";
  // Has the same prefix and length as a real id, 14 plus 64 characters, so the header is refused
  // for naming another log and not for its shape.
  const std::string zeros = "tevu/log-id/1/" + std::string(64, '0');
  // 14 characters of prefix and 4000 zeros make the 4014 bytes that the expected message reports
  // after the first 256 bytes of the value.
  const std::string long_id = "tevu/log-id/1/" + std::string(4000, '0');
  ASSERT_TRUE(VerifyText(text, LogKey(), Trusting()).ok);
  // Requiring "signed_at" right after the signature picks out the witness entry. A looser pattern
  // could remove the signature of a head and test something else.
  const std::string no_signature =
      ReplaceFirst(text, R"("signature":"[^"]*","signed_at")", R"("signed_at")");
  // Empties the id but keeps the key and the signature, so a blank id is shown to count as a
  // missing one even when a signature is present.
  const std::string no_id = ReplaceFirst(text, R"("witness_id":"w1")", R"("witness_id":"")");
  struct Case {
    std::string name;
    std::string text;
    VerifyOptions opts;
    std::string error;    // the whole error line; empty: the export passes
    std::string warning;  // a warning line it must carry; empty: none asked
    int64_t witnesses_verified = 0;
  };
  const std::string relabelled =
      "the header is not covered by the head signature, so the disagreement is treated as a "
      "relabelled export";
  const std::string unverified = ", so it is neither verified nor counted";
  // A relabelled header still has witnesses_verified at 1, since the header is outside the signed
  // head and the anchor stays intact. A refused algorithm gives 0, because the anchor's witnesses
  // are then not counted. Leaving the algorithm out passes, while "Ed25519" is refused: the
  // comparison respects letter case. A missing witness id or signature is an error when witnesses
  // are trusted and a warning otherwise.
  const Case cases[] = {
      {.name = "header log id changed",
       .text = ReplaceFirst(text, R"("log_id":"[^"]*")", R"("log_id":")" + zeros + "\""),
       .opts = Trusting(),
       .error = "header names log id \"" + zeros + "\" and the signed head names \"" + log_id +
                "\"; " + relabelled,
       .witnesses_verified = 1},
      {.name = "header log id left out",
       .text = ReplaceFirst(text, R"("log_id":"[^"]*",)", ""),
       .opts = Trusting(),
       .error =
           "header names log id \"\" and the signed head names \"" + log_id + "\"; " + relabelled,
       .witnesses_verified = 1},
      {.name = "anchor algorithm another",
       .text = ReplaceFirst(text, R"("algorithm":"ed25519")", R"("algorithm":"rsa-pkcs1-sha1")"),
       .opts = Trusting(),
       .error = "anchor 0: algorithm \"rsa-pkcs1-sha1\" is not one this verifier implements; "
                "only \"ed25519\" heads are verified"},
      {.name = "anchor algorithm in another case",
       .text = ReplaceFirst(text, R"("algorithm":"ed25519")", R"("algorithm":"Ed25519")"),
       .opts = Trusting(),
       .error = "anchor 0: algorithm \"Ed25519\" is not one this verifier implements; only "
                "\"ed25519\" heads are verified"},
      // A value a message repeats is cut: it may be as long as a line.
      {.name = "header log id as long as a line",
       .text = ReplaceFirst(text, R"("log_id":"[^"]*")", R"("log_id":")" + long_id + "\""),
       .opts = Trusting(),
       .error = "header names log id \"" + long_id.substr(0, 256) +
                "\"... (4014 bytes) and the signed head names \"" + log_id + "\"; " + relabelled,
       .witnesses_verified = 1},
      {.name = "anchor algorithm as long as a line",
       .text = ReplaceFirst(text, R"("algorithm":"ed25519")",
                            R"("algorithm":")" + std::string(4000, 'a') + "\""),
       .opts = Trusting(),
       .error = "anchor 0: algorithm \"" + std::string(256, 'a') +
                "\"... (4000 bytes) is not one this verifier implements; only \"ed25519\" heads "
                "are verified"},
      {.name = "witness id as long as a line, signature left out",
       .text = ReplaceFirst(no_signature, R"("witness_id":"w1")",
                            R"("witness_id":")" + std::string(4000, 'w') + "\""),
       .warning = "anchor 0 witness 0 (" + std::string(256, 'w') +
                  "... (4000 bytes)): the entry has no signature" + unverified},
      {.name = "anchor algorithm not declared",
       .text = ReplaceFirst(text, R"("algorithm":"ed25519",)", ""),
       .opts = Trusting(),
       .witnesses_verified = 1},
      {.name = "witness signature left out, witnesses trusted",
       .text = no_signature,
       .opts = Trusting(),
       .error = "anchor 0 witness 0 (w1): the entry has no signature" + unverified},
      {.name = "witness signature left out, no trust",
       .text = no_signature,
       .warning = "anchor 0 witness 0 (w1): the entry has no signature" + unverified},
      {.name = "witness id left out, witnesses trusted",
       .text = no_id,
       .opts = Trusting(),
       .error = "anchor 0 witness 0 (): the entry has no witness_id" + unverified},
      {.name = "witness id and signature left out, no trust",
       .text = ReplaceFirst(no_signature, R"("witness_id":"w1")", R"("witness_id":"")"),
       .warning =
           "anchor 0 witness 0 (): the entry has no witness_id and no signature" + unverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Proves that the edit took effect. Without it, a pattern that stopped matching would leave
    // the text as it was, and a case that expects a pass, such as the undeclared algorithm, would
    // succeed while testing nothing.
    ASSERT_NE(c.text, text);
    VerifyResult r = VerifyText(c.text, LogKey(), c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.errors, Contains(c.error));
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(r.warnings, Contains(c.warning));
    }
    EXPECT_EQ(r.witnesses_verified, c.witnesses_verified);
  }
}

TEST(Verify, ChangedContentFailsLeafAndEveryLaterLink) {
  VerifyResult r = VerifyExportWithOptions(Testdata("changed_byte.jsonl"), LogKey(), Trusting(),
                                           nullptr, fsutil::RealFileSystem());
  // The changed entry feeds both the chain and the Merkle root through its recomputed leaf, so
  // both flags drop. The signature over the head is a separate matter and is not asserted here.
  EXPECT_FALSE(r.chain_ok);
  EXPECT_FALSE(r.root_ok);
  EXPECT_TRUE(AnyContains(r.errors, "entry 1 (sequence 2): leaf is "));
  // Entries 2 to 4 hold sequences 3 to 5 and were not edited. They fail because each link builds
  // on the one before it, so the difference made at entry 1 carries to the end of the export.
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(AnyContains(r.errors, "entry " + std::to_string(i) + " (sequence " +
                                          std::to_string(i + 1) + "): chain hash is "));
  }
  VerifyResult reordered = VerifyExportWithOptions(Testdata("reordered.jsonl"), LogKey(),
                                                   Trusting(), nullptr, fsutil::RealFileSystem());
  // The swapped pair is caught a second time by the order check, at the position where sequence 2
  // comes after 3.
  EXPECT_THAT(reordered.errors, Contains("entry 2: sequence 2 does not follow 3"));

  // A changed stored link alone fails that entry only; the root still verifies.
  VerifyResult link = VerifyExportWithOptions(Testdata("broken_link.jsonl"), LogKey(), Trusting(),
                                              nullptr, fsutil::RealFileSystem());
  EXPECT_TRUE(link.root_ok);
  // Exactly one error shows that the verifier carries its own computed link forward. Were the
  // altered stored link used as input for the next entry, that entry would fail as well.
  EXPECT_EQ(link.errors.size(), 1u) << ::testing::PrintToString(link.errors);
}

TEST(Verify, GapNamedByTombstonePassesWithGaps) {
  VerifyResult r = VerifyExportWithOptions(Testdata("gap_tombstone.jsonl"), LogKey(), Trusting(),
                                           nullptr, fsutil::RealFileSystem());
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  EXPECT_TRUE(r.gapped);
  ASSERT_EQ(r.gaps.size(), 1u);
  EXPECT_EQ(r.gaps[0].from_sequence, 3u);
  EXPECT_EQ(r.gaps[0].to_sequence, 4u);
  // The tombstone sits on entry 5, directly after the range 3..4 that it names. A tombstone has to
  // name sequences lower than its own.
  EXPECT_EQ(r.gaps[0].tombstone_sequence, 5u);
  EXPECT_EQ(r.tombstones_checked, 1);
  EXPECT_THAT(r.warnings, Contains("1 sequence range(s) were removed under retention and are "
                                   "named by tombstones: 3..4"));
}

TEST(Verify, TombstoneRules) {
  using gen::GenEntry;
  using gen::GenTombstone;
  // Builds and verifies an export with no anchors and no trusted witnesses. pre_anchor is what
  // lets such an export pass; without it the absence of anchors is itself an error and would hide
  // the outcome of the tombstone rules.
  auto run = [](std::vector<GenEntry> entries) {
    gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = std::move(entries), .pre_anchor = true};
    return VerifyText(gen::BuildExport(spec), LogKey(), {});
  };
  // Tombstone 2..6 on entry 7 over entries 1, 2, 5, 7: gaps 3..4 and 6..6, and a partial removal.
  VerifyResult wide =
      run({GenEntry{.sequence = 1}, GenEntry{.sequence = 2}, GenEntry{.sequence = 5},
           GenEntry{.sequence = 7, .tombstone = GenTombstone{.from = 2, .to = 6}}});
  EXPECT_TRUE(wide.ok) << ::testing::PrintToString(wide.errors);
  // One tombstone may account for several gaps. Of 2..6, sequences 2 and 5 are present, which
  // leaves 3..4 and 6..6 as two separate gaps and gives the count of 2 in the warning.
  ASSERT_EQ(wide.gaps.size(), 2u);
  EXPECT_EQ(wide.gaps[1].from_sequence, 6u);
  EXPECT_EQ(wide.gaps[1].to_sequence, 6u);
  EXPECT_THAT(wide.warnings,
              Contains("tombstone at sequence 7 names range 2..6 and the export still contains 2 "
                       "entry(ies) in it; the log was linked before the removal, so the removal "
                       "is recorded but nothing is missing from this export"));

  struct Case {
    std::string name;
    std::vector<GenEntry> entries;
    std::string error;
  };
  // Each case breaks one rule. A range that reaches the tombstone's own sequence, 3..5 on entry 5,
  // is refused. The gap 3..4 needs a single tombstone that covers it whole, so 3..3 and 4..4
  // together do not explain it. A reason made only of spaces counts as no reason. The first
  // sequence may not be 0.
  const Case cases[] = {
      {"explains itself",
       {GenEntry{.sequence = 1}, GenEntry{.sequence = 2},
        GenEntry{.sequence = 5, .tombstone = GenTombstone{.from = 3, .to = 5}}},
       "entry sequence 5: tombstone names 3..5, which does not precede the tombstone's own "
       "sequence; a tombstone cannot explain itself away"},
      {"two halves",
       {GenEntry{.sequence = 1}, GenEntry{.sequence = 2},
        GenEntry{.sequence = 5, .tombstone = GenTombstone{.from = 3, .to = 3}},
        GenEntry{.sequence = 6, .tombstone = GenTombstone{.from = 4, .to = 4}}},
       "sequence range 3..4 is missing from the export and no tombstone names it"},
      {"blank reason",
       {GenEntry{.sequence = 1},
        GenEntry{.sequence = 3, .tombstone = GenTombstone{.from = 2, .to = 2, .reason = "  "}}},
       "entry sequence 3: tombstone names range 2..2 and states no reason"},
      {"no authoriser",
       {GenEntry{.sequence = 1},
        GenEntry{.sequence = 3,
                 .tombstone = GenTombstone{.from = 2, .to = 2, .authorised_by = ""}}},
       "entry sequence 3: tombstone names range 2..2 and no authorising operator or policy"},
      {"sequence zero",
       {GenEntry{.sequence = 0}},
       "the export's first entry has sequence 0; sequences start at 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyResult r = run(c.entries);
    EXPECT_FALSE(r.ok);
    // A substring match among all errors, because a refused tombstone can also leave its gap
    // unexplained and so bring a second error.
    EXPECT_TRUE(AnyContains(r.errors, c.error)) << ::testing::PrintToString(r.errors);
  }
}

TEST(Verify, EachGapIsNamedByTheFirstCoveringTombstoneInFileOrder) {
  using gen::GenEntry;
  using gen::GenTombstone;
  // Present: 1, 4, 5, 8..11; missing: 2..3 and 6..7. Tombstones in file
  // order: 6..7 (on 9), 2..7 (on 10), 1..3 (on 11).
  gen::GenSpec spec{.log_seed = gen::Seed(1), .pre_anchor = true};
  // The order of these pushes is the file order that decides which tombstone names a gap, so the
  // calls cannot be rearranged freely.
  for (uint64_t seq : {1, 4, 5, 8}) spec.entries.push_back(GenEntry{.sequence = seq});
  spec.entries.push_back(GenEntry{.sequence = 9, .tombstone = GenTombstone{.from = 6, .to = 7}});
  spec.entries.push_back(GenEntry{.sequence = 10, .tombstone = GenTombstone{.from = 2, .to = 7}});
  spec.entries.push_back(GenEntry{.sequence = 11, .tombstone = GenTombstone{.from = 1, .to = 3}});
  VerifyResult r = VerifyText(gen::BuildExport(spec), LogKey(), {});
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  ASSERT_EQ(r.gaps.size(), 2u);
  EXPECT_EQ(r.gaps[0].from_sequence, 2u);
  EXPECT_EQ(r.gaps[0].to_sequence, 3u);
  EXPECT_EQ(r.gaps[0].tombstone_sequence, 10u);  // before 11, though 11 is narrower
  EXPECT_EQ(r.gaps[1].from_sequence, 6u);
  // The range 6..7 is covered by the tombstones on 9 and on 10, and the one on 9 comes first.
  EXPECT_EQ(r.gaps[1].tombstone_sequence, 9u);
  // Counts every tombstone, including the one on 11, which ends up naming no gap.
  EXPECT_EQ(r.tombstones_checked, 3);
  std::vector<std::string> partial;
  for (const std::string& w : r.warnings) {
    // Cutting at " entry(" keeps the number of entries still present and drops the fixed wording
    // after it.
    if (w.starts_with("tombstone at sequence")) partial.push_back(w.substr(0, w.find(" entry(")));
  }
  // The range 2..7 still holds 4 and 5, and 1..3 still holds 1. The tombstone on 9 gets no warning
  // because nothing of 6..7 is left in the export.
  EXPECT_EQ(partial,
            (std::vector<std::string>{
                "tombstone at sequence 10 names range 2..7 and the export still contains 2",
                "tombstone at sequence 11 names range 1..3 and the export still contains 1"}));
}

TEST(Verify, WitnessIndependence) {
  // The export's own key for "w1" is not the auditor's: it verifies but is not independent.
  VerifyResult self = VerifyExportWithOptions(Testdata("self_witness.jsonl"), LogKey(), Trusting(),
                                              nullptr, fsutil::RealFileSystem());
  EXPECT_TRUE(self.ok);
  EXPECT_EQ(self.witnesses_verified, 2);
  EXPECT_EQ(self.independent_witnesses, 0);
  // The same file passes without the strict option, so this failure can only come from the missing
  // independence.
  VerifyOptions strict = Trusting();
  strict.require_independent = true;
  EXPECT_FALSE(VerifyExportWithOptions(Testdata("self_witness.jsonl"), LogKey(), strict, nullptr,
                                       fsutil::RealFileSystem())
                   .ok);

  // A witness holding the log key never counts, even when trusted.
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(2)};
  spec.anchors = {
      gen::GenAnchor{.tree_size = 2,
                     .witnesses = {gen::GenWitness{.id = "log", .seed = gen::Seed(1)},
                                   gen::GenWitness{.id = "w1", .seed = gen::Seed(2)}}},
      gen::GenAnchor{.tree_size = 2, .witnesses = {{.id = "w1", .seed = gen::Seed(2)}}}};
  VerifyOptions opts = Trusting();
  // Puts the log's own key on the trusted list, so the witness "log" matches by id and by key. It
  // must still be left out, because a log that countersigns itself adds no second party.
  opts.trusted_witness_keys["log"] = LogKey();
  VerifyResult r = VerifyText(gen::BuildExport(spec), LogKey(), opts);
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  // Three countersignatures verify: "log" once and "w1" on both anchors.
  EXPECT_EQ(r.witnesses_verified, 3);
  EXPECT_EQ(r.independent_witnesses, 1);  // w1 once, however many anchors carry it
}

TEST(Verify, AnchorRefusals) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  spec.anchors = {
      gen::GenAnchor{.tree_size = 0, .witnesses = {{.id = "w1", .seed = gen::Seed(2)}}}};
  VerifyResult zero = VerifyText(gen::BuildExport(spec), LogKey(), Trusting());
  EXPECT_FALSE(zero.ok);
  EXPECT_THAT(zero.errors, Contains("anchor 0: tree_size 0 commits to no entries and is never "
                                    "evidence; its witnesses are not counted"));
  // The witness signed with its proper key, so the zero comes from the refused anchor and not from
  // a bad countersignature.
  EXPECT_EQ(zero.witnesses_verified, 0);

  spec.anchors = {gen::GenAnchor{.tree_size = 3}};
  // Built while the key is still embedded, because the mismatch check further down needs an export
  // that names its own key. Clearing embed_key afterwards does not affect this string.
  std::string text = gen::BuildExport(spec);
  VerifyResult no_key = VerifyText(text, "", {});
  spec.embed_key = false;
  no_key = VerifyText(gen::BuildExport(spec), "", {});
  EXPECT_FALSE(no_key.signature_ok);
  EXPECT_TRUE(no_key.key_source.empty());
  EXPECT_TRUE(no_key.public_key_hex.empty());
  // With neither a supplied nor an embedded key, the anchor is still checked, against an empty
  // key. That explains the second message with 0 bytes where 32 are wanted.
  EXPECT_THAT(no_key.errors, Contains("verifier: no public key supplied"));
  EXPECT_THAT(no_key.errors, Contains("anchor 0: verifier: signature does not verify under the "
                                      "supplied public key: public key is 0 bytes, want 32"));

  std::string other = *ParsePublicKey(gen::PublicKeyHex(gen::Seed(9)));
  // A supplied key is not replaced by the embedded one when the two differ. The signature is
  // reported as not verified, and the message names both keys so the reader can tell which side is
  // wrong.
  VerifyResult mismatch = VerifyText(text, other, {});
  EXPECT_FALSE(mismatch.signature_ok);
  EXPECT_THAT(mismatch.errors,
              Contains("verifier: supplied public key does not match the key in the export: "
                       "export was signed by " +
                       gen::PublicKeyHex(gen::Seed(1)) + ", verifier was given " +
                       gen::PublicKeyHex(gen::Seed(9))));
}

TEST(Verify, HeaderChecksAndErrorBound) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(30), .pre_anchor = true};
  std::string text = gen::BuildExport(spec);
  std::string cleared;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // The searched text is 8 characters long, so at + 8 is the first hex digit, and erasing 64
    // characters leaves an empty string under the key. The header line has no such key and passes
    // through unchanged.
    size_t at = l.find("\"leaf\":\"");
    if (at != std::string::npos) l.erase(at + 8, 64);
    // getline strips the newline, so it is put back to keep one document per line.
    cleared += l + "\n";
  }
  VerifyResult r = VerifyText(cleared, LogKey(), {});
  // All 30 entries lack a leaf, but the list stops at 25 lines plus the truncation notice, which
  // makes 26. The check is fatal because errors[25] is read below.
  ASSERT_EQ(r.errors.size(), 26u);
  EXPECT_EQ(r.errors[0],
            "verifier: hash chain does not verify: entry 0 (sequence 1): missing leaf");
  EXPECT_EQ(r.errors[25], "... further errors truncated");
  // The root is built from leaves recomputed from the content, so clearing the stored leaves does
  // not disturb it.
  EXPECT_TRUE(r.root_ok);

  // Neither entries nor pre_anchor are set, so two separate errors are expected: nothing to
  // verify, and no anchors.
  gen::GenSpec empty{.log_seed = gen::Seed(1)};
  VerifyResult none = VerifyText(gen::BuildExport(empty), LogKey(), {});
  EXPECT_FALSE(none.chain_ok);
  // An empty export still has a head whose root agrees with that of an empty tree. chain_ok is
  // false all the same, so having no entries does not count as an intact chain.
  EXPECT_TRUE(none.root_ok);
  EXPECT_THAT(none.errors, Contains("verifier: no entries to verify"));
  EXPECT_TRUE(AnyContains(none.errors, "an anchorless file is incomplete"));
}

TEST(Verify, HandsOverTheTreeOfTheRecomputedLeaves) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(11)};
  spec.anchors.push_back({.tree_size = 11});
  std::istringstream in(gen::BuildExport(spec));
  base::Result<ExportFile> f = LoadExportReader(in);
  ASSERT_TRUE(f) << f.error().Message();
  std::optional<hash::MerkleLevels> tree;
  VerifyResult r = VerifyParsed(*f, LogKey(), {}, &tree);
  // Comparing the encoded documents covers every field at once and shows that asking for the tree
  // does not alter the result.
  EXPECT_EQ(*base::json::Encode(r), *base::json::Encode(VerifyParsed(*f, LogKey(), {})));
  ASSERT_TRUE(tree);
  std::vector<std::string> leaves;
  // Recomputes the leaves apart from the verifier, so the checks below test the tree against the
  // content and not against the leaf values stored in the file.
  for (const EntryView& e : f->entries) leaves.push_back(*RecomputeLeaf(e));
  EXPECT_EQ(tree->size(), leaves.size());
  EXPECT_EQ(tree->Root(), hash::MerkleRoot(leaves));
  for (uint64_t i = 0; i < leaves.size(); ++i) {
    // Compares each proof with the one computed directly from the list of leaves. Eleven is not a
    // power of two, so the leaves at the right edge, where the tree is uneven, are covered too.
    EXPECT_EQ(*tree->Prove(i), *hash::ProveInclusion(leaves, i)) << i;
  }

  // An entry whose leaf cannot be recomputed (a time with no canonical
  // form) leaves no tree to hand over, whatever was there before.
  f->entries[4].occurred_at = base::Time::Unix(253402300800, 0);
  // Confirms the precondition: if this time did have a canonical form, the check for an absent
  // tree would be testing the wrong thing.
  ASSERT_FALSE(RecomputeLeaf(f->entries[4]));
  // Passes the optional that still holds the tree of the first run, so the last assertion shows
  // that the verifier clears it and does not merely leave it unset.
  VerifyResult broken = VerifyParsed(*f, LogKey(), {}, &tree);
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(tree);
}

TEST(Verify, AnchorsOverEveryPrefix) {
  // Anchors over every prefix size, odd levels included, each against the
  // root of exactly its own prefix.
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(9)};
  // Gives one anchor each for the prefixes of 1 to 9 entries. Sizes 1, 2, 4 and 8 are full trees
  // and the others are uneven, so a wrong rule for an unpaired node would show in some of them.
  for (uint64_t n = 1; n <= 9; ++n) spec.anchors.push_back({.tree_size = n});
  VerifyResult r = VerifyText(gen::BuildExport(spec), LogKey(), {});
  EXPECT_EQ(r.anchors_verified, 9);
  EXPECT_TRUE(r.anchors_ok);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST(Verify, AChangeInALaterBatchIsNamedByItsEntry) {
  // Past the first batch of entries the verifier checks together.
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(4500)};
  spec.anchors = {{.tree_size = 4500, .witnesses = {{"w1", gen::Seed(2)}}}};
  std::string changed = gen::BuildExport(spec);
  const size_t line = changed.find("\"sequence\":4201,");
  ASSERT_NE(line, std::string::npos);
  // Goes back from the sequence to the start of its line and searches from there, since the amount
  // may stand before the sequence in the same record.
  const size_t amount = changed.find("\"amount_usd\":12.5", changed.rfind('\n', line));
  // The search does not stop at the end of the line, so this makes sure that the amount found
  // belongs to sequence 4201 and not to a later entry. A failed search gives npos and is caught
  // here as well.
  ASSERT_LT(amount, changed.find('\n', line));
  // Both texts are 17 characters long, so no other byte of the export moves.
  changed.replace(amount, 17, "\"amount_usd\":13.5");
  VerifyResult r = VerifyText(changed, LogKey(), Trusting());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.chain_ok);
  EXPECT_FALSE(r.root_ok);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_THAT(r.errors[0], HasSubstr("entry 4200 (sequence 4201): chain hash is "));
  EXPECT_TRUE(AnyContains(r.errors, "entry 4200 (sequence 4201): leaf is "));
  // Every entry from 4200 on has a broken link, far more than the 25 lines that are kept. Only
  // lines close to the change can be looked for here.
  EXPECT_TRUE(AnyContains(r.errors, "entry 4201 (sequence 4202): chain hash is "));
  // The entry just before the change must stay clean. The trailing space ends the number, so only
  // entry 4199 itself can match.
  EXPECT_FALSE(AnyContains(r.errors, "entry 4199 "));
  base::Result<ExportFile> f = ParseExport(changed);
  ASSERT_TRUE(f);
  EXPECT_EQ(*base::json::Encode(r), *base::json::Encode(VerifyParsed(*f, LogKey(), Trusting())));
}

TEST(Verify, StreamedAndParsedExportsGiveTheSameResult) {
  gen::GenSpec gapped{.log_seed = gen::Seed(1), .entries = gen::Entries(6)};
  // Removes sequences 2 and 3 and leaves 1, 4, 5 and 6. The tombstone has to be set after this
  // step, because index 2 then means sequence 5, which comes after the range it names.
  gapped.entries.erase(gapped.entries.begin() + 1, gapped.entries.begin() + 3);
  gapped.entries[2].tombstone = gen::GenTombstone{.from = 2, .to = 3};
  gapped.anchors = {{.tree_size = 2}, {.tree_size = 4, .witnesses = {{"w1", gen::Seed(2)}}}};
  gen::GenSpec broken{.log_seed = gen::Seed(1), .entries = gen::Entries(40)};
  std::string broken_text = gen::BuildExport(broken);
  // Needs no step past each replacement: the new text ends in 13.5 and no longer matches, so the
  // next search moves on and the loop ends.
  for (size_t at = 0; (at = broken_text.find("\"amount_usd\":12.5", at)) != std::string::npos;) {
    broken_text.replace(at, 17, "\"amount_usd\":13.5");
  }
  // The two texts cover a passing export with a gap and a failing one in which all 40 entries are
  // wrong, so the cut at 25 errors must also fall at the same place on both routes.
  for (const std::string& text : {gen::BuildExport(gapped), broken_text}) {
    base::Result<ExportFile> f = ParseExport(text);
    ASSERT_TRUE(f);
    VerifyResult parsed = VerifyParsed(*f, LogKey(), Trusting());
    VerifyResult streamed = VerifyText(text, LogKey(), Trusting());
    EXPECT_EQ(*base::json::Encode(streamed), *base::json::Encode(parsed));
  }
}

// A line that could be read as two documents under one signature fails,
// naming the key and the line: a key named twice, whose first value another
// reader would keep, or a key in another letter case beside the exact one,
// which a reader that folds case would read in its place.
TEST(Verify, RepeatedKeysCannotCarryASecondHistory) {
  gen::GenSpec exact{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  exact.anchors = {{.tree_size = 3, .witnesses = {{"w1", gen::Seed(2)}}}};
  gen::GenSpec shadow = exact;
  // The second export is complete and signed under the same log seed, and differs in the amounts.
  // Joined with the first, it gives two readings that could each verify alone.
  for (gen::GenEntry& e : shadow.entries) e.amount = "999";
  const std::string text = gen::BuildExport(exact);
  // Shows that the plain text passes, so the refusals below come from the added keys.
  ASSERT_TRUE(VerifyText(text, LogKey(), Trusting()).ok);
  const size_t second = text.find('\n') + 1;  // the first entry is line 2
  const size_t flag = text.find("\"allowed\":true", second);
  ASSERT_NE(flag, std::string::npos);
  std::string repeated = text;
  // Inserted in front of the existing key, so a reader that keeps the last value still sees true
  // while one that keeps the first sees false.
  repeated.insert(flag, "\"allowed\":false,");
  std::string escaped = text;  // the key spelt with an escape
  escaped.insert(flag, "\"\\u0061llowed\":false,");
  const std::string once = "; each key may appear only once";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"a key named twice", repeated,
       "verifier: malformed export: line 2: json: key \"allowed\" appears twice" + once},
      {"a key named twice, once escaped", escaped,
       "verifier: malformed export: line 2: json: key \"allowed\" appears twice" + once},
      {"keys in two cases", gen::WithCaseTwins(text, gen::BuildExport(shadow)),
       "verifier: malformed export: line 1: json: keys \"type\" and \"TYPE\" fill one field" +
           once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyResult got = VerifyText(c.text, LogKey(), Trusting());
    EXPECT_FALSE(got.ok);
    // Compares the whole list: a malformed line ends the work at loading, so no chain or signature
    // error may follow.
    EXPECT_EQ(got.errors, std::vector<std::string>{c.want});
  }
}

TEST(Verify, OpenFailureAndMalformedExport) {
  std::optional<base::Error> err;
  VerifyResult r =
      VerifyExportWithOptions("/nonexistent/x.jsonl", LogKey(), {}, &err, fsutil::RealFileSystem());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "/nonexistent/x.jsonl");
  // The result carries the plain system text, while the separate error wraps the same text in a
  // prefix. A caller that prints both would repeat itself.
  EXPECT_EQ(r.errors, std::vector<std::string>{"open /nonexistent/x.jsonl: no such file or "
                                               "directory"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(),
            "verifier: open export: open /nonexistent/x.jsonl: no such file or "
            "directory");

  VerifyResult bad = VerifyText("nope\n", LogKey(), {});
  EXPECT_FALSE(bad.ok);
  // Only the loader's message is expected, with no further lines about missing entries or anchors.
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_TRUE(bad.errors[0].starts_with("verifier: malformed export: line 1: "));
}

}  // namespace
}  // namespace tevu::verifier
