#include "internal/tevuctl/verify.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/regular_file.h"
#include "internal/secret/secret.h"
#include "internal/signing/signing.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/keygen.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/terminal.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl {

using base::text::Errorf;
using base::text::Sprintf;

const base::Error& ErrPrivateKeyFile() {
  static const base::Error err = base::Error::New("private key file given as a public key");
  return err;
}

namespace {

// What `bytes` holds when it is in the form of a key the tool keeps secret,
// judged by the form alone, whatever the file is named: a custody master
// key (secret keygen writes 32 bytes in standard base64; keygen and the
// export write public keys in hex, so base64 of 32 bytes without the
// "ed25519:" prefix is a master key's form; hex of 32 bytes is twice as
// long and never reads so), or a key directory's signing key file.
std::optional<std::string_view> SecretKeyForm(std::string_view bytes) {
  std::string_view t = base::text::TrimSpace(bytes);
  if (!t.starts_with("ed25519:")) {
    for (base::encoding::Base64 enc :
         {base::encoding::Base64::kStd, base::encoding::Base64::kRawStd}) {
      base::Result<std::string> key = base::encoding::Base64Decode(t, enc);
      if (!key) continue;
      const bool master = key->size() == secret::kMasterKeyLen;
      base::crypto::SecureZero(*key);
      if (master) {
        return "a 32-byte key in base64, the form of a custody master key (secret keygen)";
      }
    }
  }
  if (fsutil::LooksLike(bytes) == fsutil::DocumentKind::kSigningKey) {
    return "a signing key file of a key directory (its private seed)";
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> ReadPublicKeyFile(std::string_view path, fsutil::FileSystem& fs,
                                            KeyFileDoubt* doubt) {
  base::Result<std::string> bytes = ReadNamedFile(path, kMaxTrustFileBytes, fs);
  if (!bytes) return bytes;
  if (std::optional<std::string_view> what = SecretKeyForm(*bytes)) {
    return base::Error::Wrap(
        Sprintf("%s holds %s, not a public key; pass the public key file keygen wrote (64 hex "
                "digits), or \"ed25519:\" and the key in base64",
                ShownPath(path), *what),
        {ErrPrivateKeyFile()});
  }
  // Hex of a seed and of a public key look alike, and a mode says only who
  // may read a file (git checks a public key out 0600 under umask 077, and
  // cp keeps a key's mode): what the file holds decides, before its name
  // does. A key that is the seed of the public key beside it is that
  // private key, whatever it is called (keygen --out x.pub once wrote the
  // seed to x.pub and its public key to x.pub.pub).
  base::Result<std::string> key = verifier::ParsePublicKey(*bytes);
  if (!key) return bytes;  // the caller's parse names the fault
  const std::string beside = std::string(path) + ".pub";
  if (base::Result<std::string> pub_bytes = ReadNamedFile(beside, kMaxTrustFileBytes, fs);
      pub_bytes) {
    base::Result<std::string> pub = verifier::ParsePublicKey(*pub_bytes);
    base::Result<std::string> derived = base::crypto::Ed25519PublicKeyFromSeed(*key);
    if (pub && derived && *pub == *derived && *pub != *key) {
      return base::Error::Wrap(
          Sprintf("%s is a private key file (the seed of the public key in %s, as keygen writes "
                  "them), not a public key; pass %s",
                  ShownPath(path), ShownPath(beside), ShownPath(beside)),
          {ErrPrivateKeyFile()});
    }
  }
  // Only now may the name speak: a *.pub that is no seed of a key beside it
  // is taken as the public key it is named, whatever its mode.
  if (doubt != nullptr && !IsPublicKeyName(path)) {
    base::Result<base::fs::FileInfo> st = fs.Stat(path);
    *doubt = KeyFileDoubt{};
    if (st && st->is_regular && (st->mode & 077) == 0) {
      doubt->undetermined = true;
      doubt->fingerprint = signing::Ed25519KeyID(*key);
    }
  }
  return bytes;
}

base::Result<std::optional<verifier::TSARoots>> LoadTSARoots(std::string_view path,
                                                             fsutil::FileSystem& fs) {
  if (path.empty()) return std::optional<verifier::TSARoots>();
  base::Result<std::string> pem = ReadNamedFile(path, kMaxTrustFileBytes, fs);
  if (!pem) return Errorf("read TSA roots: %w", pem.error());
  base::Result<verifier::TSARoots> roots = verifier::ParseTSARootsPEM(*pem);
  if (!roots) return std::move(roots).error();
  return std::optional<verifier::TSARoots>(*std::move(roots));
}

base::Result<std::optional<std::map<std::string, std::string>>> LoadWitnessTrust(
    std::string_view path, fsutil::FileSystem& fs) {
  using Trust = std::map<std::string, std::string>;
  if (path.empty()) return std::optional<Trust>();
  base::Result<std::string> text = ReadNamedFile(path, kMaxTrustFileBytes, fs);
  if (!text) return Errorf("read witness trust: %w", text.error());
  base::Result<base::Map<std::string, std::string>> decoded =
      base::json::Decode<base::Map<std::string, std::string>>(*text);
  if (!decoded) {
    return Errorf("witness trust must be a JSON object mapping witness IDs to public keys: %w",
                  decoded.error());
  }
  if (decoded->empty()) return base::Error::New("witness trust file names no trusted keys");
  Trust out;
  for (const auto& [id, value] : *decoded) {
    std::string_view trimmed = base::text::TrimSpace(id);
    if (trimmed.empty() || trimmed != id) {
      return base::Error::New("witness trust contains an empty or padded witness ID");
    }
    base::Result<std::string> key = verifier::ParsePublicKey(value);
    if (!key) return Errorf("witness trust key for %q: %w", id, key.error());
    out[id] = *key;
  }
  return std::optional<Trust>(std::move(out));
}

verifier::VerifyOptions VerifyInputs::Options() const {
  verifier::VerifyOptions opts;
  opts.trusted_witness_keys = trusted_witness_keys;
  if (tsa_roots) opts.tsa_roots = &*tsa_roots;
  opts.require_independent = require_independent;
  return opts;
}

base::Result<VerifyInputs> LoadVerifyInputs(std::string_view pubkey_path,
                                            std::string_view tsa_roots_path,
                                            std::string_view witness_trust_path,
                                            bool require_independent, fsutil::FileSystem& fs) {
  VerifyInputs in{.require_independent = require_independent};
  if (!pubkey_path.empty()) {
    in.key_path = std::string(pubkey_path);
    base::Result<std::string> text = ReadPublicKeyFile(pubkey_path, fs, &in.key_doubt);
    if (!text) {
      if (base::Is(text.error(), ErrPrivateKeyFile())) return std::move(text).error();
      return Errorf("read public key: %w", text.error());
    }
    base::Result<std::string> parsed = verifier::ParsePublicKey(*text);
    if (!parsed) return std::move(parsed).error();
    in.key = *std::move(parsed);
  }
  base::Result<std::optional<verifier::TSARoots>> roots = LoadTSARoots(tsa_roots_path, fs);
  if (!roots) return std::move(roots).error();
  in.tsa_roots = *std::move(roots);
  base::Result<std::optional<std::map<std::string, std::string>>> trust =
      LoadWitnessTrust(witness_trust_path, fs);
  if (!trust) return std::move(trust).error();
  if (*trust) in.trusted_witness_keys = **std::move(trust);
  return in;
}

std::string RenderGapRanges(const std::vector<verifier::GapView>& gaps) {
  std::string out;
  for (const verifier::GapView& g : gaps) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%d..%d", g.from_sequence, g.to_sequence);
  }
  return out;
}

namespace {

const char* OkText(bool ok) { return ok ? "OK" : "FAILED"; }

std::string KeySourceText(const std::string& source) {
  if (source == "embedded") return "key embedded in the export: internal consistency only";
  if (source == "supplied") return "against supplied public key; key provenance not verified";
  return source;
}

}  // namespace

std::string RenderVerify(const verifier::VerifyResult& r) {
  std::string out;
  // Values come from the export: one that could steer a terminal is quoted,
  // so that it cannot forge or hide a row.
  auto row = [&out](std::string_view label, const std::string& value) {
    out += Sprintf("%-22s %s\n", label.empty() ? std::string(":") : std::string(label) + ":",
                   TerminalText(value));
  };
  row("export", r.path);
  row("schema", r.schema);
  row("log id", r.log_id);
  row("tenant", r.tenant_id);
  row("entries", Sprintf("%d (sequence %d..%d, header declares %d)", r.entry_count,
                         r.first_sequence, r.last_sequence, r.declared_entry_count));
  row("head", Sprintf("tree_size=%d index=%d", r.head_tree_size, r.head_index));
  row("head root", r.head_root);
  row("head signed at", r.head_signed_at.UTC().Format(base::kRFC3339Nano));
  row("recomputed root", r.recomputed_root);
  row("chain", OkText(r.chain_ok));
  row("merkle root", OkText(r.root_ok));
  row("head signature", Sprintf("%s (%s)", OkText(r.signature_ok), KeySourceText(r.key_source)));
  row("anchors", Sprintf("%d (%d verified, %d external timestamps of which %d independent, %d "
                         "independent witnesses)",
                         r.anchor_count, r.anchors_verified, r.timestamps_checked,
                         r.timestamps_independent, r.independent_witnesses));
  for (size_t i = 0; i < r.warnings.size(); ++i) row(i == 0 ? "warnings" : "", r.warnings[i]);
  for (size_t i = 0; i < r.errors.size(); ++i) row(i == 0 ? "errors" : "", r.errors[i]);
  std::string result;
  if (!r.ok) {
    result = "FAIL";
  } else if (r.gapped || !r.gaps.empty()) {
    result = Sprintf("OK with gaps (%d range(s) removed under retention: %s)", r.gaps.size(),
                     RenderGapRanges(r.gaps));
  } else {
    result = "PASS";
  }
  row("result", result);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void PrintVerifyResult(const verifier::VerifyResult& r, bool json_only, std::ostream& out,
                       std::ostream& err) {
  if (!json_only) out << RenderVerify(r) << "\n";
  base::Result<std::string> doc = base::json::Encode(r, {.indent = "  "});
  if (!doc) {
    err << "tevuctl verify: marshal result: " << doc.error().Message() << "\n";
    MarkOutputLost(out);
    return;
  }
  if (!json_only) out << "--- json ---\n";
  out << *doc << "\n";
}

namespace {

// Whether the key `inputs` holds, read as a private seed, is the seed of the
// key the export's head is signed with: hex of a seed and of a public key
// look alike, and a seed passed as --pubkey otherwise reads as a plain
// mismatch. The head signature alone tells it, whatever else fails in the
// export. Only asked after a failed verification, so a second pass costs
// nothing on the ordinary path.
bool SeedOfSigningKey(std::string_view export_path, const VerifyInputs& inputs,
                      fsutil::FileSystem& fs) {
  base::Result<std::string> pub = base::crypto::Ed25519PublicKeyFromSeed(inputs.key);
  if (!pub || *pub == inputs.key) return false;
  return verifier::VerifyExportWithOptions(export_path, *pub, inputs.Options(), nullptr, fs)
      .signature_ok;
}

}  // namespace

base::Error PrivateSeedFileError(std::string_view path) {
  return base::Error::Wrap(
      Sprintf("%s holds a private Ed25519 seed (the file keygen writes to --out), not a public "
              "key; pass the public key file keygen wrote beside it (--pub, by default %s.pub)",
              ShownPath(path), ShownPath(path)),
      {ErrPrivateKeyFile()});
}

base::Result<void> JudgeKeyAfterVerify(std::string_view export_path, const VerifyInputs& inputs,
                                       verifier::VerifyResult& r, fsutil::FileSystem& fs) {
  if (r.ok || r.signature_ok || inputs.key.empty()) return {};
  if (SeedOfSigningKey(export_path, inputs, fs)) return PrivateSeedFileError(inputs.key_path);
  // No signature verified under it, so it may be a seed whatever its file is
  // named: it is named, not shown, in the result's key and in every line
  // that repeats it (a key mismatch names the key the verifier was given).
  const std::string fingerprint = signing::Ed25519KeyID(inputs.key);
  r.public_key_hex.clear();
  const std::string shown = base::encoding::HexEncode(inputs.key);
  for (std::string& line : r.errors) {
    for (size_t at = line.find(shown); at != std::string::npos; at = line.find(shown, at)) {
      line.replace(at, shown.size(), fingerprint);
      at += fingerprint.size();
    }
  }
  if (inputs.key_doubt.undetermined) {
    r.warnings.push_back(Sprintf(
        "the key file %s is readable by its owner only and no signature verified under it, so "
        "its key is named by its fingerprint %s rather than shown",
        ShownPath(inputs.key_path), fingerprint));
  } else {
    r.warnings.push_back(Sprintf(
        "no signature verified under the key in %s, so it is named by its fingerprint %s rather "
        "than shown",
        ShownPath(inputs.key_path), fingerprint));
  }
  return {};
}

int CmdVerify(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("verify", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* export_path = fs.String("export", "", "exported JSONL log to verify");
  std::string* pubkey = fs.String(
      "pubkey", "",
      "Ed25519 public key file (hex or base64); omit to use the key embedded in the export");
  std::string* tsa_roots = fs.String("tsa-roots", "",
                                     "PEM bundle of TSA trust roots; without this, timestamps are "
                                     "checked but independence is not claimed");
  std::string* witness_trust = fs.String("witness-trust", "",
                                         "JSON object mapping trusted witness IDs to hex/base64 "
                                         "public keys obtained independently of the export");
  bool* require_independent = fs.Bool(
      "require-independent", false,
      "require a countersignature or timestamp verified against supplied witness keys or TSA "
      "roots");
  bool* json_only = fs.Bool("json", false, "print only the machine-readable JSON summary");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (export_path->empty()) {
    return Fail(io, 2, "tevuctl verify: --export is required");
  }
  base::Result<VerifyInputs> inputs =
      LoadVerifyInputs(*pubkey, *tsa_roots, *witness_trust, *require_independent, io.fs);
  if (!inputs) {
    return Fail(io, 2, "tevuctl verify: ", inputs.error().Message());
  }
  std::optional<base::Error> open_error;
  verifier::VerifyResult r = verifier::VerifyExportWithOptions(
      *export_path, inputs->key, inputs->Options(), &open_error, io.fs);
  // Judged before anything is printed: the result names the key it was
  // checked against.
  if (!open_error) {
    if (base::Result<void> judged = JudgeKeyAfterVerify(*export_path, *inputs, r, io.fs); !judged) {
      return Fail(io, 2, "tevuctl verify: ", judged.error().Message());
    }
  }
  PrintVerifyResult(r, *json_only, io.out, io.err);
  int code = r.ok ? 0 : 1;
  if (open_error) {
    io.err << "tevuctl verify: " << ShownMessage(open_error->Message()) << "\n";
    // The export is what verify checks: one that cannot be opened, or is
    // not a regular file, fails the verification.
    code = 1;
  }
  // A result is reported only with its document: output that did not reach
  // its reader is said so and exits 2, whatever the verification found.
  if (int finished = FinishOutput(io, "tevuctl verify: "); finished != 0) return finished;
  return code;
}

}  // namespace tevu::tevuctl
