/*
 * Verifies an exported log and renders the outcome as a Markdown or HTML evidence report, with an
 * exit code to match. CmdReport loads the key and trust inputs, verifies the export, judges the
 * key against the result, attaches an attestation through LoadAttestation if one was named, and
 * only then writes to io.out. Unusable flags, keys or attestations exit 2 with no report. Once
 * rendering has happened, the code is 0 for verified, 1 for failed and 2 for an export that could
 * not be opened.
 */
#include "internal/tevuctl/report.h"

#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/verify.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl {

using base::text::Errorf;

base::Result<evidencereport::Attestation> LoadAttestation(std::string_view path,
                                                          fsutil::FileSystem& fs) {
  base::Result<std::string> content = ReadNamedFile(path, kMaxDocumentBytes, fs);
  if (!content) return Errorf("read attestation: %w", content.error());
  // Blank content gets its own message instead of a parse error: a file of spaces and newlines
  // trims to empty and stops here.
  if (base::text::TrimSpace(*content).empty()) return Errorf("attestation %s is empty", path);
  // The first value alone: what follows it is not read.
  base::Result<base::json::ParseResult> first = base::json::Parse(*content);
  // The lambda brings syntax errors and decoding errors to one place, so both get the same wrapper
  // naming the file. A partly filled attestation is dropped when decoding fails.
  base::Result<evidencereport::Attestation> decoded =
      [&]() -> base::Result<evidencereport::Attestation> {
    if (!first) return std::move(first).error();
    evidencereport::Attestation a;
    if (base::Result<void> d =
            base::json::DecodeInto(first->value, a, base::json::DecodeMode::kLenient, *content);
        !d) {
      return std::move(d).error();
    }
    return a;
  }();
  if (!decoded) {
    return Errorf("attestation %s is not a coverage attestation document: %w", path,
                  decoded.error());
  }
  return decoded;
}

int CmdReport(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("report", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* export_path = fs.String("export", "", "exported JSONL log to report on");
  std::string* pubkey = fs.String("pubkey", "",
                                  "Ed25519 public key file (hex or base64) obtained out of band; "
                                  "omit to use the key embedded in the export");
  std::string* attestation_path =
      fs.String("attestation", "", "coverage attestation JSON produced by tevuctl coverage");
  std::string* tsa_roots = fs.String("tsa-roots", "",
                                     "PEM bundle of TSA trust roots; without this, timestamps are "
                                     "checked but independence is not claimed");
  std::string* witness_trust = fs.String("witness-trust", "",
                                         "JSON object mapping trusted witness IDs to independently "
                                         "obtained hex/base64 public keys");
  bool* require_independent =
      fs.Bool("require-independent", false,
              "require verification against a trusted witness key or TSA root");
  bool* html = fs.Bool("html", false, "render one self-contained HTML page instead of Markdown");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help is not a failure and exits 0; other parse errors exit 2.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (export_path->empty()) {
    return Fail(io, 2, "tevuctl report: --export is required");
  }
  base::Result<VerifyInputs> inputs =
      LoadVerifyInputs(*pubkey, *tsa_roots, *witness_trust, *require_independent, io.fs);
  if (!inputs) {
    return Fail(io, 2, "tevuctl report: ", inputs.error().Message());
  }
  // Set when the export cannot be opened, apart from failures found inside it, which are in
  // result. The key is then not judged, since nothing was read to judge it against.
  std::optional<base::Error> open_error;
  verifier::VerifyResult result = verifier::VerifyExportWithOptions(
      *export_path, inputs->key, inputs->Options(), &open_error, io.fs);
  if (!open_error) {
    if (base::Result<void> judged = JudgeKeyAfterVerify(*export_path, *inputs, result, io.fs);
        !judged) {
      return Fail(io, 2, "tevuctl report: ", judged.error().Message());
    }
  }
  evidencereport::Report rep{.export_path = *export_path, .key_path = *pubkey, .result = &result};
  // Declared outside the branch because rep keeps its address until after rendering; moving it
  // inside would leave a dangling pointer.
  evidencereport::Attestation attestation;
  if (!attestation_path->empty()) {
    base::Result<evidencereport::Attestation> loaded = LoadAttestation(*attestation_path, io.fs);
    if (!loaded) {
      return Fail(io, 2, "tevuctl report: ", loaded.error().Message());
    }
    attestation = *std::move(loaded);
    rep.attestation_path = *attestation_path;
    rep.attestation = &attestation;
  }
  // Rendering comes before the failure codes below, so a failed verification still leaves a full
  // report on the output.
  io.out << (*html ? evidencereport::RenderHTML(&rep) : evidencereport::RenderMarkdown(&rep));
  if (open_error) {
    return Fail(io, 2, "tevuctl report: ", open_error->Message());
  }
  // This judges the whole report, not just the export: a valid export with an attestation claiming
  // 2 rail-confirmed out of 1 executed still exits 1.
  if (evidencereport::Verified(&rep)) return 0;
  return Fail(io, 1, "tevuctl report: verification FAILED; the report above names every failure");
}

}  // namespace tevu::tevuctl
