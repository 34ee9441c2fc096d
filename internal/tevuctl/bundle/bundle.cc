/*
 * Routes the bundle subcommands through the shared family runner, parses rule files and reports
 * refusals. ParseRules works in two steps, text to JSON value and then value to rules, and keeps
 * the parsed value so that RuleFileError can look up what the file holds at the place the decoder
 * rejected. The resulting message names the file, the rule by its position and id, the field, the
 * value found and what is expected there. ReportBundleRefusal turns an error into a report and
 * exit code 1.
 */
#include "internal/tevuctl/bundle/bundle.h"

#include <ostream>
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/decode_error.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::bundle {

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
  // Members are filled by position in ReportBundleRefusal, so their order has to match the
  // initializer there; check and error share a type and could be swapped unnoticed.
  std::string check;
  std::string error;
  bool ok = false;
  std::string path;
};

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

// What each field of a rule takes, in the rule file's words.
std::string_view RuleFieldWants(std::string_view key) {
  // Completes the phrase "where ... is expected". A new rule field needs an entry here, or its
  // errors fall back to "another value".
  static constexpr std::pair<std::string_view, std::string_view> kWants[] = {
      {"rule_id", "a string"},
      {"capability", "a string"},
      {"max_tier", "a number 0 to 4 (0 for R0 up to 4 for R4)"},
      {"require_human_approval_above_usd", "a number"},
      {"require_dual_control_above_usd", "a number"},
      {"require_step_up", "true or false"},
      {"allow", "true or false"},
      {"deny_reason", "a string"},
  };
  for (const auto& [field, wants] : kWants) {
    // Case is ignored, so "Max_Tier" finds the entry for "max_tier".
    if (base::text::EqualFold(field, key)) return wants;
  }
  return "another value";
}

// A value of the rule file as its reader shows it.
std::string ShownJSON(const base::json::Value& v) {
  // Strings go through ShownValue, which quotes and cuts them. Arrays and objects are named by
  // kind only, which keeps the message to one short line however large they are.
  if (v.is_string()) return ShownValue(v.string_value());
  if (v.is_number()) return v.number_text();
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  if (v.is_null()) return "null";
  return v.is_array() ? "an array" : "an object";
}

// The decoder's refusal of a rule file said in the file's own terms (which
// rule, which field, the value found and what the field takes) rather than
// in the decoder's, which names the types it fills.
Error RuleFileError(std::string_view file, const base::json::Value& doc, const Error& err) {
  // Only a mismatch with a known place can be retold in the file's terms; other errors, such as an
  // unknown key, keep the decoder's wording as the wrapped cause.
  const base::json::TypeMismatch* m = base::As<base::json::TypeMismatch>(err);
  if (m == nullptr || !m->located) return Errorf("%s is not a rule array: %w", file, err);
  // An empty path means the top-level value itself has the wrong type: a file holding {} is said
  // to hold "an object".
  if (m->path.empty()) {
    return Errorf(
        "%s is not a rule array: the file holds %s, where an array of rule objects is expected",
        file, ShownJSON(doc));
  }
  // A rule's fields are all plain values, so the place is "[i]" or "[i].field".
  const size_t close = m->path.find(']');
  // Reads the decimal index between the brackets. For "[12].max_tier", close is 3 and index goes
  // 1, then 12; the size bound ends the loop when no bracket was found.
  size_t index = 0;
  for (size_t k = 1; k < close && k < m->path.size(); ++k) {
    index = index * 10 + static_cast<size_t>(m->path[k] - '0');
  }
  // The order of these tests matters: is_array() comes before array(), and the npos test before
  // close + 1, which would wrap to 0. A path of another shape falls back to the wrapped error.
  if (!doc.is_array() || m->path[0] != '[' || close == std::string::npos ||
      index >= doc.array().size() || (close + 1 < m->path.size() && m->path[close + 1] != '.')) {
    return Errorf("%s is not a rule array: %w", file, err);
  }
  const base::json::Value& rule = doc.array()[index];
  // Positions are shown counting from 1, so "[12]" is reported as "rule 13".
  std::string which = "rule " + std::to_string(index + 1);
  if (close + 1 >= m->path.size()) {
    return Errorf("%s: %s is %s, where a rule object is expected", file, which, ShownJSON(rule));
  }
  // Skips "]" and ".": in "[12].max_tier" the field starts at 3 + 2 = 5.
  const std::string field = m->path.substr(close + 2);
  // The id is added only when it is a string. If rule_id is itself the bad field, say 7, the
  // message reads "rule 1: rule_id is 7, where a string is expected".
  if (const base::json::Value* id = rule.Find("rule_id"); id != nullptr && id->is_string()) {
    which += " (" + ShownValue(id->string_value()) + ")";
  }
  // Find returns null when the rule has no member under the name in the path; the message then
  // stays general instead of dereferencing it.
  const base::json::Value* value = rule.Find(field);
  return Errorf("%s: %s: %s is %s, where %s is expected", file, which, field,
                value != nullptr ? ShownJSON(*value) : std::string("another kind of value"),
                RuleFieldWants(field));
}

}  // namespace

int CmdBundle(std::span<const std::string> args, Io& io) {
  // Both tables are static, so they are built once and stay valid for later calls. RunFamily gets
  // the arguments whole, action word included, and its result is the exit code.
  static const FamilyAction kActions[] = {
      {"sign", CmdBundleSign}, {"verify", CmdBundleVerify}, {"show", CmdBundleShow}};
  static const Family kBundle{.name = "bundle",
                              .actions = kActions,
                              .usage = kBundleHelp,
                              .expected = "sign, verify or show",
                              .missing = MissingAction::kExpected,
                              .unknown = UnknownAction::kSubcommand};
  return RunFamily(kBundle, args, io);
}

Result<std::vector<policy::Rule>> ParseRules(std::string_view bytes, std::string_view path) {
  // Every refusal names the file, so that a run over several rule files
  // says which one to mend.
  const std::string file = "rules file " + ShownPath(path);
  // ParseNext stops after the first value and tells how many bytes it used. Text that is not JSON
  // fails here, before there is a value for RuleFileError to consult.
  Result<base::json::ParseResult> parsed = base::json::ParseNext(bytes);
  if (!parsed) return Errorf("%s is not a rule array: %w", file, parsed.error());
  base::List<policy::Rule> rules;
  if (Result<void> d = base::json::DecodeInto(parsed->value, rules, base::json::DecodeMode::kStrict,
                                              bytes.substr(0, parsed->consumed));
      !d) {
    return RuleFileError(file, parsed->value, d.error());
  }
  // Only whitespace may follow the array, so a final newline passes while "[] x" is refused for
  // trailing data, before the check for an empty list. A type error in the array is reported ahead
  // of either.
  for (size_t i = parsed->consumed; i < bytes.size(); ++i) {
    // The cast keeps bytes above 0x7f from turning negative where char is signed.
    if (!base::json::IsSpace(static_cast<unsigned char>(bytes[i]))) {
      return Errorf("%s is not a rule array: trailing data after the rule array", file);
    }
  }
  if (rules.empty()) return Errorf("%s holds no rules", file);
  return std::vector<policy::Rule>(rules.begin(), rules.end());
}

int ReportBundleRefusal(Io& io, bool json, std::string_view path, const Error& err) {
  const policy::Refusal* refusal = policy::AsRefusal(err);
  // A refusal without a check name counts as "io", just like an error that holds no refusal at
  // all.
  std::string check = refusal != nullptr && !refusal->check.empty() ? refusal->check : "io";
  if (json) {
    PrintJSON(io, RefusalReport{check, err.Message(), false, std::string(path)});
    (void)FinishOutput(io, "tevuctl bundle: ");
  } else {
    io.err << "tevuctl bundle: refused (" << check << "): " << err.Message() << "\n";
  }
  // Returned for both forms, whatever FinishOutput reported for the JSON one.
  return 1;
}

}  // namespace tevu::tevuctl::bundle
