/*
 * Signs a rules file into a policy envelope and reports what was written. CmdBundleSign works in a
 * fixed order: flags, output path, rules, issue time, key, signature, and only then the write, so
 * a failure at any earlier step leaves the output file untouched. Usage, input and I/O errors exit
 * with 2; rules that parse but cannot be signed as a bundle exit with 1.
 */
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/bundle/bundle.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::bundle {

namespace {

constexpr std::string_view kPrefix = "tevuctl bundle sign: ";

// The --json summary of a signed envelope.
struct SignSummary {
  std::string algorithm;
  std::string bundle_id;
  std::string engine_version;
  base::Time issued_at;
  std::string key_id;
  // Stays at its default, since the summary is built only after the envelope has been written;
  // failures go through Fail instead.
  bool ok = true;
  std::string out;
  int64_t rules = 0;
  std::string schema;
  uint64_t version = 0;
};

// The pointer argument is never read; its type alone selects this overload for SignSummary. The
// codec is a function-local static, so it is built once, on first use.
const base::json::RecordCodec<SignSummary>& JsonCodec(const SignSummary*) {
  using F = SignSummary;
  static const base::json::RecordCodec<F> codec("tevuctl.bundleSign",
                                                {
                                                    {"algorithm", &F::algorithm},
                                                    {"bundle_id", &F::bundle_id},
                                                    {"engine_version", &F::engine_version},
                                                    {"issued_at", &F::issued_at},
                                                    {"key_id", &F::key_id},
                                                    {"ok", &F::ok},
                                                    {"out", &F::out},
                                                    {"rules", &F::rules},
                                                    {"schema", &F::schema},
                                                    {"version", &F::version},
                                                });
  return codec;
}

}  // namespace

int CmdBundleSign(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("bundle sign", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* rules_path = fs.String("rules", "", "JSON file holding the rule array");
  uint64_t* version = fs.Uint64("version", 0, "monotonic bundle version (1, 2, 3 ...)");
  std::string* out = fs.String("out", "", "file to write the signed envelope to");
  std::string* key = fs.String("key", "", "private key file (hex or base64 seed)");
  std::string* keys = fs.String("keys", "", "key directory (signing.FileStore layout)");
  std::string* issued = fs.String("issued-at", "", "issued-at time (RFC3339; default now)");
  bool* json = fs.Bool("json", false, "print a machine-readable summary");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help also ends parsing with an error, but counts as success.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // Zero is the flag's default, so an explicit `--version 0` cannot be told from a missing one and
  // both are refused. Versions start at 1.
  if (rules_path->empty() || out->empty() || *version == 0) {
    return Fail(io, 2, kPrefix, "--rules, --version and --out are required");
  }
  // Passed to the output check so that --out can be compared with the paths this command reads.
  const RunInput inputs[] = {{"rules", *rules_path}, {"key", *key}, {"keys", *keys}};
  // Only a bundle, or nothing yet, is replaced by the signed one.
  if (base::Result<fsutil::OutputFile> ok =
          CheckOutputDocumentFlag("out", *out, fsutil::DocumentKind::kPolicyBundle, inputs, io.fs);
      !ok) {
    return Fail(io, 2, kPrefix, ok.error().Message());
  }
  base::Result<std::string> raw = ReadNamedFile(*rules_path, kMaxDocumentBytes, io.fs);
  if (!raw) {
    return Fail(io, 2, kPrefix, raw.error().Message());
  }
  base::Result<std::vector<policy::Rule>> rules = ParseRules(*raw, *rules_path);
  if (!rules) {
    return Fail(io, 2, kPrefix, rules.error().Message());
  }
  base::Time issued_at;
  if (!issued->empty()) {
    base::Result<base::Time> t = base::Parse(base::kRFC3339, *issued);
    if (!t) {
      return Fail(io, 2, kPrefix, "--issued-at: ", t.error().Message());
    }
    // Both branches convert to UTC, so the envelope does not depend on the offset typed or on the
    // local time zone: 12:00:00+02:00 is recorded as 10:00:00Z.
    issued_at = t->UTC();
  } else {
    issued_at = io.clock.Now().UTC();
  }
  // Asks for a signer, so a --key file is read as a private seed and must be closed to group and
  // others.
  base::Result<std::unique_ptr<signing::KeyStore>> store = BundleKeys(*keys, *key, true, io.fs);
  if (!store) {
    return Fail(io, 2, kPrefix, store.error().Message());
  }
  // The signer is a shared pointer that stays in scope until the function ends, so the raw pointer
  // given to SignBundle remains valid.
  base::Result<std::shared_ptr<const signing::Signer>> signer = (*store)->Active(nullptr);
  if (!signer) {
    return Fail(io, 2, kPrefix, "resolve the signing key: ", signer.error().Message());
  }
  base::Result<policy::Envelope> env =
      policy::SignBundle(*rules, *version, issued_at, signer->get());
  if (!env) {
    // The one exit with 1: the file was readable and well typed, but the rules were rejected, for
    // example because two share an id.
    return Fail(io, 1, kPrefix, env.error().Message());
  }
  if (base::Result<void> w = policy::WriteEnvelope(*out, *env, io.fs); !w) {
    return Fail(io, 2, kPrefix, w.error().Message());
  }
  if (*json) {
    // `ok` is left out of the initialiser and keeps its default of true.
    PrintJSON(io, SignSummary{.algorithm = env->algorithm,
                              .bundle_id = env->bundle_id,
                              .engine_version = env->engine_version,
                              .issued_at = env->issued_at,
                              .key_id = env->key_id,
                              .out = *out,
                              .rules = static_cast<int64_t>(env->rules.size()),
                              .schema = env->schema,
                              .version = env->version});
  } else {
    io.out << "wrote " << *out << "\n"
           << "bundle:    " << env->bundle_id << "\n"
           << "version:   " << env->version << "\n"
           << "engine:    " << env->engine_version << "\n"
           << "key:       " << env->key_id << " (" << env->algorithm << ")\n"
           << "rules:     " << env->rules.size() << "\n";
  }
  // Provides the exit code, so the result also depends on finishing the output and not only on the
  // envelope being written.
  return FinishOutput(io, kPrefix);
}

}  // namespace tevu::tevuctl::bundle
