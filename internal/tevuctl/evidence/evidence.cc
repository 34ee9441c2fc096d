/*
 * Dispatches the evidence subcommands, supplies the fixed texts of a pack, and verifies a pack
 * directory offline. CmdEvidenceVerify parses the flags, loads the key and trust inputs, verifies
 * the export, judges the key, binds the records sidecar to the export, and has CheckManifest
 * compare the files with the manifest and the hash list. Each step runs only if the one before it
 * did not return, but a failed export verdict is held back and reported last. Status 2 stands for
 * bad usage, unusable inputs or a key that is not accepted, and 1 for a pack that fails a check.
 */
#include "internal/tevuctl/evidence/evidence.h"

#include <ostream>
#include <set>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/bind.h"
#include "internal/evidencepack/manifest.h"
#include "internal/evidencepack/sums.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/evidence/files.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/verify.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl::evidence {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

// Given to the family table in CmdEvidence as its usage text. The flags of verify are also
// declared in CmdEvidenceVerify, so the two must change together. Like the other raw literals
// here, it ends at the first closing parenthesis directly followed by a double quote, so the text
// cannot contain that pair.
constexpr std::string_view kEvidenceUsage =
    R"(tevuctl evidence pack|verify

  tevuctl evidence pack --journal <dir> --export <export.jsonl> --pubkey <ledger.pub>
                        --out <dir> --tenant <id> [--records <records.jsonl>] [--rail <file>]
                        [--witness-trust <json>] [--tsa-roots <pem>] [--require-independent]
                        [--trace-intent <id>] [--appendix <nda.md>]
  tevuctl evidence verify --pack <dir> --pubkey <ledger.pub> [--witness-trust <json>]
                          [--tsa-roots <pem>] [--require-independent]

pack builds an examiner directory ("tevu.evidence-pack/1"); it is not a capability pack
(tevuctl pack). verify checks that directory offline against a key obtained out of band.
The customer remains the regulated entity: the pack is supporting evidence for brokered
and enforced tool calls, not a certificate.
)";

// By the formula in this text, 2 confirmed executions out of 3 decisions would read as 6666 basis
// points, rounded down.
constexpr std::string_view kScope =
    R"(# Scope

Population: the journaled decisions for brokered+enforced tool calls in the period named by
the coverage attestation (coverage.json), or by the export when no attestation is supplied.

Coverage arithmetic, when present: rail_confirmed_executions / journaled_action_decisions,
floored, in basis points. Without a --rail file the numerator is zero. The rail evidence
Source field is a label, not a verification.
)";

// This text makes statements about what evidence verify checks, so a change to the checks in
// CmdEvidenceVerify has to be matched here.
constexpr std::string_view kDoesNotProve =
    R"(# What this pack does not prove

This pack is runtime evidence for tool use, authority and the action log, for calls that
cannot happen without TEVU (brokered + enforced).

It does not prove:
- that every in-scope agent effect went through TEVU (unseen calls);
- that the customer's agents are AIUC-1 certified or "compliant";
- that the model behaved correctly (hallucinations, content safety, red-team);
- that pass_through or observational receipts were enforced;
- independent attestation, unless a pinned witness or TSA token is present and the pack
  was verified with --require-independent.

No signature covers the outcome receipts in records.jsonl. The export's signed head covers
each record's hash and grant id, which binds the sealed records to it; a receipt's outcome
(its effect, class, rail confirmation and result) is only hash-chained: evidence verify
checks that each receipt's hash derives from its bytes and from the receipt before it, in
the order of the chain, so an edit holds only with every later receipt rewritten, which
whoever holds the sidecar can still do. The receipts are not signed.

The customer owns the evals, the model, the certificate and every call TEVU never saw.
TEVU does not certify the customer's agents.
)";

// Sends the reader to evidence verify for the sidecar check, which is the BindPaths step in
// CmdEvidenceVerify.
constexpr std::string_view kVerifyGuide =
    R"(VERIFY.md

Run the stand-alone verifier from the pack directory:

  tevuverify --export export.jsonl --pubkey ledger.pub

or, with the operator tool, tevuctl verify with the same flags.

Both ledger.pub and the verifier in this pack come from the audited party. Before relying
on a PASS, compare ledger.pub with the public key obtained out of band, and the SHA-256 of
verifier/tevuverify (verifier_sha256 in MANIFEST.json) with the hash of a copy of the
verifier obtained out of band; better still, run your own copy with your own key.

PASS means the hash chain, the Merkle root and the head signature hold under the held key.
A key embedded in the export proves internal consistency only. --require-independent
requires a pinned witness or a TSA token verified against supplied roots.

tevuverify does not bind the tevu.records/v1 sidecar (records.jsonl) to the export; that
check is tevuctl evidence verify.

)";

// Whether `name` is a slash-separated relative name without empty, "." or
// ".." elements ("." alone is one).
bool ValidRelativeName(std::string_view name) {
  if (name == ".") return true;
  // Rules out absolute names and a trailing slash before the elements are examined one by one.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // For the last element slash is npos, and substr cuts the oversized length down to the end of
    // the name. "verifier/tevuverify" yields two good elements, while "a//b" yields an empty one
    // and is refused.
    std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Decides from the text of the paths alone, before the file is opened. The form of the name and
// the place it joins to are both tested: "sub/../a" lands inside the pack but is refused for its
// form. For a pack at "/tmp/p", the slash added to the root keeps "/tmp/p2/x" from counting as
// inside. A root of "/" or "." needs its own case, since joined names do not begin with "//" or
// "./".
base::Result<void> CheckManifestPath(std::string_view pack, std::string_view name) {
  const std::string root = base::fs::Clean(pack);
  const std::string joined = base::fs::Join(pack, name);
  // Joining drops a leading "./", so under the working directory a name
  // inside reads as itself.
  const bool inside =
      joined == root ||
      (joined.size() > root.size() + 1 && joined.compare(0, root.size() + 1, root + "/") == 0) ||
      (root == "/" && joined.size() > 1) ||
      (root == "." && joined != ".." && !joined.starts_with("../") && !base::fs::IsAbs(joined));
  if (!ValidRelativeName(name) || base::fs::IsAbs(name) || !inside) {
    return base::Error::New(
        Sprintf("manifest file %q is not a clean relative path inside the pack", name));
  }
  return {};
}

// Ties three things together: the names in MANIFEST.json, the digests in SHA256SUMS, and the files
// really present. Each listed file must hash to its recorded digest, and each present file must be
// listed. The first failure is returned, so later files may be unchecked when an error comes back.
base::Result<void> CheckManifest(std::string_view pack, fsutil::FileSystem& fs) {
  base::Result<std::string> raw =
      ReadNamedFile(base::fs::Join(pack, "MANIFEST.json"), kMaxDocumentBytes, fs);
  if (!raw) return Errorf("read MANIFEST.json: %w", raw.error());
  // The manifest is what the pack's hashes vouch for: a key named twice, or
  // in two letter cases, would read as another manifest to another reader.
  base::Result<evidencepack::Manifest> m = base::json::Decode<evidencepack::Manifest>(
      *raw, base::json::DecodeMode::kLenient, base::json::RepeatedKeys::kRefuse);
  // A repeated key ends up here too, as a decoding error.
  if (!m) return Errorf("MANIFEST.json: %w", m.error());
  // The schema must match exactly, so a pack of any other schema is refused rather than read in
  // part.
  if (m->schema != evidencepack::kPackSchema) {
    return Errorf("manifest schema %q, want %q", m->schema, evidencepack::kPackSchema);
  }
  if (m->does_not_cover.empty()) return base::Error::New("manifest does_not_cover is empty");
  // A manifest that lists nothing vouches for nothing, so it cannot pass.
  if (m->files.empty()) return base::Error::New("manifest lists no files");
  base::Result<std::string> sums_text =
      ReadNamedFile(base::fs::Join(pack, "SHA256SUMS"), kMaxDocumentBytes, fs);
  if (!sums_text) return Errorf("read SHA256SUMS: %w", sums_text.error());
  const std::map<std::string, std::string> sums = evidencepack::ParseSHA256SUMS(*sums_text);
  for (const std::string& name : m->files) {
    // The names come from the pack under examination, so each is checked before it is joined and
    // opened.
    if (base::Result<void> p = CheckManifestPath(pack, name); !p) return p;
    base::Result<std::string> sum = FileSHA256(base::fs::Join(pack, name), fs);
    if (!sum) return Errorf("manifest file %s: %w", name, sum.error());
    auto it = sums.find(name);
    // A name absent from SHA256SUMS and a digest that differs give the same message. Digests are
    // compared as strings, so FileSHA256 and the parsed list have to use the same hex form.
    if (it == sums.end() || it->second != *sum) {
      return base::Error::New(Sprintf("SHA256SUMS mismatch for %s", name));
    }
  }
  // A file the manifest does not vouch for (a planted program beside the
  // guide, say) must not travel as part of the pack.
  const std::set<std::string> listed(m->files.begin(), m->files.end());
  // This is the reverse direction: the loop above starts from the manifest and cannot notice an
  // extra file. Names are compared byte for byte, so PackFiles must return them in the form the
  // manifest uses.
  base::Result<std::vector<std::string>> present = PackFiles(pack, fs);
  if (!present) return Errorf("list pack files: %w", present.error());
  for (const std::string& name : *present) {
    if (!listed.contains(name)) {
      return base::Error::New(Sprintf("pack file %s is not listed in MANIFEST.json", name));
    }
  }
  return {};
}

}  // namespace

// These views point at constants with static storage, so callers may hold them for the life of the
// program.
std::string_view PackScopeText() { return kScope; }
std::string_view PackDoesNotProveText() { return kDoesNotProve; }
std::string_view PackVerifyGuideText() { return kVerifyGuide; }

int CmdEvidence(std::span<const std::string> args, Io& io) {
  // A new subcommand needs a row here and its synopsis in kEvidenceUsage.
  static const FamilyAction kActions[] = {{"pack", CmdEvidencePack}, {"verify", CmdEvidenceVerify}};
  static const Family kEvidence{.name = "evidence",
                                .actions = kActions,
                                .usage = kEvidenceUsage,
                                .missing = MissingAction::kUsageOnOut};
  return RunFamily(kEvidence, args, io);
}

int CmdEvidenceVerify(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("evidence verify", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  // The flag set hands back pointers that hold the defaults until Parse fills them, so they are
  // read only after it succeeds.
  std::string* pack = fs.String("pack", "", "evidence pack directory (required)");
  std::string* pubkey =
      fs.String("pubkey", "", "Ed25519 public key obtained out of band (required)");
  std::string* witness_trust =
      fs.String("witness-trust", "", "JSON object mapping trusted witness IDs to keys");
  std::string* tsa_roots = fs.String("tsa-roots", "", "PEM bundle of TSA trust roots");
  bool* require_independent =
      fs.Bool("require-independent", false, "require a pinned witness or TSA token");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help also comes back as a parse error, but it ends with 0 where any other one
    // ends with 2.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // An omitted flag and one given an empty value look the same here, and both are refused.
  if (pack->empty() || pubkey->empty()) {
    return Fail(io, 2, "tevuctl evidence verify: --pack and --pubkey are required");
  }
  // The key and trust inputs come from the caller's flags, not from the pack's own ledger.pub, and
  // are loaded before the pack is read, so a bad key file gives 2 and not a failed pack.
  base::Result<VerifyInputs> inputs =
      LoadVerifyInputs(*pubkey, *tsa_roots, *witness_trust, *require_independent, io.fs);
  if (!inputs) {
    return Fail(io, 2, "tevuctl evidence verify: ", inputs.error().Message());
  }
  const std::string export_path = base::fs::Join(*pack, "export.jsonl");
  // A failed verification does not return here: the verdict stays in result while the remaining
  // checks run.
  verifier::VerifyResult result = verifier::VerifyExportWithOptions(
      export_path, inputs->key, inputs->Options(), nullptr, io.fs);
  // Needs the verification result, so it cannot move ahead of the call above. A refusal counts as
  // an input problem and ends with 2, before any verdict is printed.
  if (base::Result<void> judged = JudgeKeyAfterVerify(export_path, *inputs, result, io.fs);
      !judged) {
    return Fail(io, 2, "tevuctl evidence verify: ", judged.error().Message());
  }
  // Runs whatever the export verdict was. If both the export and the sidecar are bad, the sidecar
  // error is the one reported and the verdict is not printed.
  if (base::Result<void> bound =
          evidencepack::BindPaths(export_path, base::fs::Join(*pack, "records.jsonl"), io.fs);
      !bound) {
    return Fail(io, 1, "tevuctl evidence verify: sidecar: ", bound.error().Message());
  }
  if (base::Result<void> checked = CheckManifest(*pack, io.fs); !checked) {
    return Fail(io, 1, "tevuctl evidence verify: ", checked.error().Message());
  }
  // Reached only when the sidecar and the manifest have passed, so a failure printed from here on
  // concerns the export itself.
  PrintVerifyResult(result, false, io.out, io.err);
  if (!result.ok) return 1;
  // The two OK words are fixed text: reaching this line is what proves them, so a new check must
  // return before it on failure.
  io.out << "sidecar:               OK\nmanifest:              OK\n";
  // The final status comes from finishing the output rather than from a constant 0.
  return FinishOutput(io, "tevuctl evidence verify: ");
}

}  // namespace tevu::tevuctl::evidence
