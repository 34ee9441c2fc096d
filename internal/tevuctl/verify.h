// The verify command's readers and printout, shared by every command that
// verifies an export (verify, report, evidence, action-bundle).
#ifndef TEVU_INTERNAL_TEVUCTL_VERIFY_H_
#define TEVU_INTERNAL_TEVUCTL_VERIFY_H_

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/io.h"
#include "internal/verifier/verify.h"

namespace tevu::tevuctl {

// The TSA roots file at `path`, read through `fs`: nothing for an empty path;
// read failures are "read TSA roots: %w", parse failures ParseTSARootsPEM's.
[[nodiscard]] base::Result<std::optional<verifier::TSARoots>> LoadTSARoots(std::string_view path,
                                                                           fsutil::FileSystem& fs);

// The witness trust file at `path`, read through `fs`: a JSON object of
// witness id to public key text. Nothing for an empty path. Failures: "read witness trust: %w",
// "witness trust must be a JSON object mapping witness IDs to public keys:
// %w", "witness trust file names no trusted keys", "witness trust contains
// an empty or padded witness ID", "witness trust key for %q: %w".
[[nodiscard]] base::Result<std::optional<std::map<std::string, std::string>>> LoadWitnessTrust(
    std::string_view path, fsutil::FileSystem& fs);

// What ReadPublicKeyFile could not tell from the file alone.
struct KeyFileDoubt {
  // The file is readable by its owner only, as a private key is, and
  // neither its name nor a public key file beside it says what it holds:
  // until a signature verifies under it, it is named by `fingerprint` and
  // its bytes are never shown.
  bool undetermined = false;
  std::string fingerprint;  // signing::Ed25519KeyID of the 32 bytes it holds
};

// What the verifying commands' key and trust flags name, read and parsed.
struct VerifyInputs {
  std::string key;  // 32 bytes; empty: the key embedded in the export
  std::string key_path;
  KeyFileDoubt key_doubt;
  std::optional<verifier::TSARoots> tsa_roots;
  std::map<std::string, std::string> trusted_witness_keys;
  bool require_independent = false;

  // Options pointing into this value, which must outlive them.
  verifier::VerifyOptions Options() const;
};

// Refusal of a key flag naming a private key file.
const base::Error& ErrPrivateKeyFile();

// The bytes of the public key file `path` names, read as ReadNamedFile reads
// them, judged by what the file holds before its name or its mode. A file in
// the form of a key the tool keeps secret is refused whatever it is named:
// "PATH holds WHAT, not a public key; pass the public key file keygen wrote
// (64 hex digits), or \"ed25519:\" and the key in base64", WHAT being "a
// 32-byte key in base64, the form of a custody master key (secret keygen)"
// or "a signing key file of a key directory (its private seed)" (Is
// ErrPrivateKeyFile()). A file whose key, taken as an Ed25519 seed, derives
// the public key in the PATH.pub beside it is a private key whatever it is
// named (x.pub beside x.pub.pub included) and is refused, so that no byte of
// it reaches the output: "PATH is a private key file (the seed of the public
// key in PATH.pub, as keygen writes them), not a public key; pass PATH.pub"
// (Is ErrPrivateKeyFile(), PATH cut as ShownPath cuts it). Any other file is
// taken; when it is not named *.pub (IsPublicKeyName) and is readable by its
// owner only, `doubt` (when given) says so and names its key's fingerprint.
// Either way the caller holds the key against the key the export is signed
// with (see JudgeKeyAfterVerify). The file, the one beside it and its mode are read
// through `fs`. Other failures are ReadNamedFile's.
[[nodiscard]] base::Result<std::string> ReadPublicKeyFile(std::string_view path,
                                                          fsutil::FileSystem& fs,
                                                          KeyFileDoubt* doubt = nullptr);

// The refusal of the key file `path` that holds the seed of a signing key:
// "PATH holds a private Ed25519 seed (the file keygen writes to --out), not a
// public key; pass the public key file keygen wrote beside it (--pub, by
// default PATH.pub)" (Is ErrPrivateKeyFile(), PATH cut as ShownPath cuts it).
base::Error PrivateSeedFileError(std::string_view path);

// After a failed verification under a supplied key: refuses the key when it
// is the seed of the key the head of the export at `export_path` is signed
// with, whatever else fails in the export (PrivateSeedFileError); otherwise
// leaves the key out of `r`, since no signature shows it to be public
// (public_key_hex empty, and its fingerprint in its place in every error
// line that repeats it), and names it by its fingerprint in a warning: for a
// file it could not judge, "the key file PATH is readable by its owner only
// and no signature verified under it, so its key is named by its
// fingerprint F rather than shown", for any other, "no signature verified
// under the key in PATH, so it is named by its fingerprint F rather than
// shown". Nothing for a verification whose head signature held, or an
// embedded key. The export is read again through `fs`.
[[nodiscard]] base::Result<void> JudgeKeyAfterVerify(std::string_view export_path,
                                                     const VerifyInputs& inputs,
                                                     verifier::VerifyResult& r,
                                                     fsutil::FileSystem& fs);

// Reads the public key file (when `pubkey_path` is not empty; as
// ReadPublicKeyFile reads it), the TSA roots and the witness trust file, all
// through `fs`. Failures: "read public key: %w", ParsePublicKey's,
// LoadTSARoots' and LoadWitnessTrust's errors.
[[nodiscard]] base::Result<VerifyInputs> LoadVerifyInputs(std::string_view pubkey_path,
                                                          std::string_view tsa_roots_path,
                                                          std::string_view witness_trust_path,
                                                          bool require_independent,
                                                          fsutil::FileSystem& fs);

// "%d..%d" for each gap, joined by ", ".
std::string RenderGapRanges(const std::vector<verifier::GapView>& gaps);

// The readable block of a result, without a trailing line break.
std::string RenderVerify(const verifier::VerifyResult& result);

// The block (unless json_only), then the result as indented JSON. A result
// that cannot be encoded gives "tevuctl verify: marshal result: %v" on `err`
// and leaves `out` failed (MarkOutputLost): no verification is reported
// without its document.
void PrintVerifyResult(const verifier::VerifyResult& result, bool json_only, std::ostream& out,
                       std::ostream& err);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_VERIFY_H_
