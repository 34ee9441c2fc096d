/*
 * Checks a signed policy bundle envelope from the command line and reports the result as text or
 * JSON. LoadVerifiedEnvelope parses the flags, opens the key store, loads the envelope, verifies
 * it against the keys and the version already held, and then compiles its rules. The order
 * matters: nothing from the envelope is handed back until the last of these steps has passed. A
 * failure comes back as an empty optional plus an exit code, which CmdBundleVerify returns
 * unchanged. The action name passed in lets another bundle command share the same loading path
 * with its own messages.
 */
#include "internal/tevuctl/verify.h"

#include <ostream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/signing/signing.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/bundle/bundle.h"
#include "internal/tevuctl/output.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl::bundle {

namespace {

// Whether the key file `path`, its key read as an Ed25519 seed, holds the
// seed of the key `key_id` names: hex of a seed and of a public key look
// alike, and a seed given as --key otherwise reads as an unknown key. Only
// asked after a failed verification.
bool SeedOfSigningKey(const std::string& path, std::string_view key_id, fsutil::FileSystem& fs) {
  // A file that can't be read, decoded or turned into a key answers false, so the caller falls
  // back to reporting the verification failure it already holds.
  base::Result<std::string> bytes = ReadPublicKeyFile(path, fs);
  if (!bytes) return false;
  base::Result<std::string> seed = verifier::ParsePublicKey(*bytes);
  if (!seed) return false;
  base::Result<std::string> pub = base::crypto::Ed25519PublicKeyFromSeed(*seed);
  // Any 32 bytes work as an Ed25519 seed, so a successful derivation proves nothing by itself. The
  // match of the derived key's ID with the ID the envelope names is what shows that the file holds
  // the signer's seed.
  return pub && *pub != *seed && signing::Ed25519KeyID(*pub) == key_id;
}

// The --json result of a verified envelope.
struct VerifySummary {
  // The designated initializers in CmdBundleVerify have to follow this declaration order, so a new
  // field needs the same position in both places.
  std::string algorithm;
  std::string bundle_id;
  uint64_t current_version = 0;
  std::string engine_version;
  base::Time issued_at;
  std::string key_id;
  // CmdBundleVerify never sets this field. A summary is built only after every check has passed,
  // so the default is the value printed.
  bool ok = true;
  std::string path;
  int64_t rules = 0;
  std::string schema;
  uint64_t version = 0;
};

// The parameter is unnamed and never read; its type alone picks this overload. The codec is a
// function-local static, built on the first call and shared by later ones, so the returned
// reference stays valid.
const base::json::RecordCodec<VerifySummary>& JsonCodec(const VerifySummary*) {
  using F = VerifySummary;
  static const base::json::RecordCodec<F> codec("tevuctl.bundleVerify",
                                                {
                                                    {"algorithm", &F::algorithm},
                                                    {"bundle_id", &F::bundle_id},
                                                    {"current_version", &F::current_version},
                                                    {"engine_version", &F::engine_version},
                                                    {"issued_at", &F::issued_at},
                                                    {"key_id", &F::key_id},
                                                    {"ok", &F::ok},
                                                    {"path", &F::path},
                                                    {"rules", &F::rules},
                                                    {"schema", &F::schema},
                                                    {"version", &F::version},
                                                });
  return codec;
}

// The signature proves who issued the rules, not that they are the bundle
// the envelope names; a reader compiles them before it reports or shows
// them. A failure is refused under its own check.
base::Result<void> CheckEnvelopeCompiles(const policy::Envelope& env) {
  // Only success or failure counts here. The compiled bundle is dropped on return, and callers go
  // on working with the envelope.
  base::Result<policy::Bundle> compiled = env.Compile();
  if (compiled) return {};
  const policy::Refusal* refusal = policy::AsRefusal(compiled.error());
  // When the error is already a refusal, only its detail is taken, since the new refusal below
  // supplies its own check name. Other errors contribute their whole message.
  std::string detail = refusal != nullptr ? refusal->detail : compiled.error().Message();
  return policy::NewRefusal(kCheckCompile, std::move(detail), policy::ErrBundleMalformed());
}

}  // namespace

// Returns the envelope once it has passed every check, or nullopt with the exit code in *code.
// Each nullopt return sets *code first, while success leaves it untouched, so the caller reads it
// only when the result is empty. The pointer must not be null.
std::optional<VerifiedEnvelope> LoadVerifiedEnvelope(std::span<const std::string> args, Io& io,
                                                     std::string_view action, int* code) {
  const std::string prefix = "tevuctl bundle " + std::string(action) + ": ";
  base::flags::FlagSet fs("bundle " + std::string(action),
                          base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  // The action changes only the help texts and the message prefix; the checks are the same for
  // each action.
  const bool show = action == "show";
  std::string* bundle = fs.String(
      "bundle", "", show ? "signed bundle envelope to show" : "signed bundle envelope to verify");
  std::string* key = fs.String("key", "", "public key file (hex or base64)");
  std::string* keys = fs.String("keys", "", "key directory (signing.FileStore layout)");
  uint64_t* current = fs.Uint64("current-version", 0, "the version this deployment already holds");
  bool* json = fs.Bool(
      "json", false,
      show ? "print the envelope as canonical JSON" : "print only the machine-readable result");
  // A request for help also arrives as a parse error, but it ends with exit code 0 where a bad
  // flag gives 2.
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    *code = base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
    return std::nullopt;
  }
  if (!NoLeftoverArgs(fs, io)) {
    *code = 2;
    return std::nullopt;
  }
  if (bundle->empty()) {
    io.err << prefix << "--bundle is required\n";
    *code = 2;
    return std::nullopt;
  }
  // The keys are opened before the envelope is read, so a bad key option is reported as a usage
  // error with code 2 even if the bundle path is wrong as well.
  base::Result<std::unique_ptr<signing::KeyStore>> store = BundleKeys(*keys, *key, false, io.fs);
  if (!store) {
    io.err << prefix << store.error().Message() << "\n";
    *code = 2;
    return std::nullopt;
  }
  base::Result<policy::Envelope> env = policy::LoadEnvelope(*bundle, io.fs);
  if (!env) {
    *code = ReportBundleRefusal(io, *json, *bundle, env.error());
    return std::nullopt;
  }
  if (base::Result<void> ok = policy::VerifyEnvelopeNotStale(&*env, store->get(), *current); !ok) {
    // Tried only when --key was given, because a --keys directory offers no single file to test. A
    // match replaces the refusal with a message about the key file and exit code 2, since the
    // fault lies in the option and not in the bundle.
    if (!key->empty() && SeedOfSigningKey(*key, env->key_id, io.fs)) {
      io.err << prefix << PrivateSeedFileError(*key).Message() << "\n";
      *code = 2;
      return std::nullopt;
    }
    *code = ReportBundleRefusal(io, *json, *bundle, ok.error());
    return std::nullopt;
  }
  // Runs after the signature check, so rules from an envelope that failed verification are not
  // compiled here.
  if (base::Result<void> ok = CheckEnvelopeCompiles(*env); !ok) {
    *code = ReportBundleRefusal(io, *json, *bundle, ok.error());
    return std::nullopt;
  }
  return VerifiedEnvelope{std::move(*env), *bundle, *current, *json};
}

// Writes only the lines that identify the envelope, so that a caller can add its own below. Labels
// are padded to 11 columns, and added lines need the same width to line up, as the rules and
// result lines in CmdBundleVerify do.
void WriteEnvelopeSummary(Io& io, const policy::Envelope& env) {
  io.out << "bundle:    " << env.bundle_id << "\n"
         << "version:   " << env.version << "\n"
         << "engine:    " << env.engine_version << "\n"
         << "issued at: " << env.issued_at.Format(base::kRFC3339) << "\n"
         << "key:       " << env.key_id << " (" << env.algorithm << ")\n";
}

int CmdBundleVerify(std::span<const std::string> args, Io& io) {
  int code = 0;
  std::optional<VerifiedEnvelope> v = LoadVerifiedEnvelope(args, io, "verify", &code);
  if (!v) return code;
  const policy::Envelope& env = v->env;
  // The JSON form prints the summary object alone, so the output stays parseable; the text lines
  // belong to the other branch.
  if (v->json) {
    PrintJSON(io, VerifySummary{.algorithm = env.algorithm,
                                .bundle_id = env.bundle_id,
                                .current_version = v->current_version,
                                .engine_version = env.engine_version,
                                .issued_at = env.issued_at,
                                .key_id = env.key_id,
                                .path = v->path,
                                .rules = static_cast<int64_t>(env.rules.size()),
                                .schema = env.schema,
                                .version = env.version});
  } else {
    WriteEnvelopeSummary(io, env);
    io.out << "rules:     " << env.rules.size() << "\n"
           << "result:    OK\n";
  }
  return FinishOutput(io, "tevuctl bundle verify: ");
}

}  // namespace tevu::tevuctl::bundle
