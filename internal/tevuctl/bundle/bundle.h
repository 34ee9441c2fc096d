// The `bundle` family over signed policy bundle envelopes: sign a rule file,
// verify an envelope (key, rollback and compile checks), show its rules after
// the same verification. Shared by the family's source files.
#ifndef TEVU_INTERNAL_TEVUCTL_BUNDLE_BUNDLE_H_
#define TEVU_INTERNAL_TEVUCTL_BUNDLE_BUNDLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/policy/decision.h"
#include "internal/policy/envelope.h"
#include "internal/signing/signing.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::bundle {

// The family: "sign", "verify" or "show" and its arguments.
int CmdBundle(std::span<const std::string> args, Io& io);
int CmdBundleSign(std::span<const std::string> args, Io& io);
int CmdBundleVerify(std::span<const std::string> args, Io& io);
int CmdBundleShow(std::span<const std::string> args, Io& io);

// The key store a command works with: the key directory `keys_dir`, or the
// single key in `key_file` (a private seed when `want_signer`, else a public
// key), known under its derived key id. Exactly one of the two must be
// given. A key directory without any ".key" file is refused, so that no
// command ever mints a key. A seed file readable or writable by group or
// others is refused (wrapping signing::ErrKeyPermissions()). The directory
// and the seed file are read through `fs`.
[[nodiscard]] base::Result<std::unique_ptr<signing::KeyStore>> BundleKeys(std::string_view keys_dir,
                                                                          std::string_view key_file,
                                                                          bool want_signer,
                                                                          fsutil::FileSystem& fs);

// The first JSON value of `bytes`, read from the file at `path`, as a rule
// list, unknown keys refused. Errors, each naming the file (its path cut as
// ShownPath cuts it): "rules file PATH is not a rule array: %w", "rules file
// PATH: rule N ...: FIELD is VALUE, where ... is expected", "rules file PATH
// holds no rules".
[[nodiscard]] base::Result<std::vector<policy::Rule>> ParseRules(std::string_view bytes,
                                                                 std::string_view path);

// Writes the refusal report for `err` (its first Refusal's check, "io"
// without one) to standard error, or as JSON to standard output, and
// returns 1.
int ReportBundleRefusal(Io& io, bool json, std::string_view path, const base::Error& err);

// The check name of an envelope whose rules do not compile, or compile to
// another bundle id or engine version than the envelope names.
inline constexpr std::string_view kCheckCompile = "compile";

// An envelope that passed `bundle verify`'s checks, with the flags it was
// checked under.
struct VerifiedEnvelope {
  policy::Envelope env;
  std::string path;
  uint64_t current_version = 0;
  bool json = false;
};

// The steps verify and show share: flags of the set "bundle ACTION", the
// key source, loading, verifying (shape, key, signature, rollback) and
// compiling the rules to the envelope's bundle id and engine version (check
// kCheckCompile). On failure writes the message (or the refusal report) and
// sets `*code`.
std::optional<VerifiedEnvelope> LoadVerifiedEnvelope(std::span<const std::string> args, Io& io,
                                                     std::string_view action, int* code);

// The lines "bundle:", "version:", "engine:", "issued at:" and "key:".
void WriteEnvelopeSummary(Io& io, const policy::Envelope& env);

}  // namespace tevu::tevuctl::bundle

#endif  // TEVU_INTERNAL_TEVUCTL_BUNDLE_BUNDLE_H_
