/*
 * Dispatches the bundle command line to its sign, verify and show handlers, and holds the
 * rule-file decoding and refusal report for that family. CmdBundle looks only at the first word
 * and hands the rest on untouched, so flags are left to the handler. Exit codes keep two kinds of
 * failure apart: 2 for a command line it cannot dispatch, 1 for a reported refusal.
 */
#include "internal/tevuctl/bundle.h"

#include <ostream>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl {

using base::Error;
using base::Result;
using base::text::Errorf;

namespace {

constexpr std::string_view kBundleHelp =
    R"(tevuctl bundle - signed policy bundles

usage:
  tevuctl bundle sign   --rules <file> --version <n> --out <file>
                        (--key <private-key-file> | --keys <key-dir>)
                        [--issued-at <RFC3339>] [--json]
  tevuctl bundle verify --bundle <file>
                        (--key <public-key-file> | --keys <key-dir>)
                        [--current-version <n>] [--json]
  tevuctl bundle show   --bundle <file>
                        (--key <public-key-file> | --keys <key-dir>)
                        [--current-version <n>] [--json]

A bundle envelope carries a schema, a monotonic integer version, the bundle id,
the issued-at time, the engine version, the rules and a signature over their
canonical bytes. verify refuses: a malformed envelope, an unknown key id, a bad
signature, and a version that is not strictly greater than --current-version
(the rollback check). show verifies first and only then prints the rules, so it
can never display a bundle this build would refuse to compile.

exit codes: 0 verified, 1 refused, 2 usage or I/O error.
)";

// The refusal report printed with --json.
struct RefusalReport {
  // The report is filled by position, and check and error are both strings, so swapping these two
  // members would still compile but exchange their values in the output.
  std::string check;
  std::string error;
  bool ok = false;
  std::string path;
};

// The unnamed pointer carries no data; its type picks the overload. The codec is built on the
// first call and lives until the program ends, so returning a reference to it is sound.
const base::json::RecordCodec<RefusalReport>& JsonCodec(const RefusalReport*) {
  using F = RefusalReport;
  static const base::json::RecordCodec<F> codec("tevuctl.bundleRefusal", {
                                                                             {"check", &F::check},
                                                                             {"error", &F::error},
                                                                             {"ok", &F::ok},
                                                                             {"path", &F::path},
                                                                         });
  return codec;
}

}  // namespace

int CmdBundle(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    io.err << "tevuctl bundle: expected sign, verify or show\n";
    return 2;
  }
  const std::string& action = args[0];
  // Taking args[0] and subspan(1) relies on the empty check above. With {"verify", "--json"}, the
  // handler receives just {"--json"}.
  std::span<const std::string> rest = args.subspan(1);
  if (IsHelpWord(action)) {
    io.out << kBundleHelp;
    return FinishOutput(io, "tevuctl bundle: ");
  }
  if (action == "sign") return CmdBundleSign(rest, io);
  if (action == "verify") return CmdBundleVerify(rest, io);
  if (action == "show") return CmdBundleShow(rest, io);
  io.err << "tevuctl bundle: unknown subcommand " << ShownValue(action) << "\n";
  return 2;
}

Result<std::vector<policy::Rule>> ParseRules(std::string_view bytes) {
  // Strict mode refuses keys that a rule does not define. An empty array decodes without error,
  // hence the separate check for it below.
  Result<base::List<policy::Rule>> rules =
      base::json::Decode<base::List<policy::Rule>>(bytes, base::json::DecodeMode::kStrict);
  if (!rules) return Errorf("rules file is not a rule array: %w", rules.error());
  if (rules->empty()) return Error::New("rules file holds no rules");
  return std::vector<policy::Rule>(rules->begin(), rules->end());
}

int ReportBundleRefusal(Io& io, bool json, std::string_view path, const Error& err) {
  const policy::Refusal* refusal = policy::AsRefusal(err);
  // An error that carries no policy refusal, or one with an empty check name, is reported under
  // "io", so the check is never blank.
  std::string check = refusal != nullptr && !refusal->check.empty() ? refusal->check : "io";
  if (json) {
    PrintJSON(io, RefusalReport{check, err.Message(), false, std::string(path)});
    (void)FinishOutput(io, "tevuctl bundle: ");
  } else {
    io.err << "tevuctl bundle: refused (" << check << "): " << err.Message() << "\n";
  }
  // The result is 1 in both forms; with JSON, the status from FinishOutput is dropped so that it
  // cannot replace the refusal's code.
  return 1;
}

}  // namespace tevu::tevuctl
