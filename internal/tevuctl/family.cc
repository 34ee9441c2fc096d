/*
 * Matches the first argument against a family's action table and hands the remaining arguments to
 * the action found. A word that matches nothing is then tried as a help word and at last answered
 * as unknown. Wording and output stream come from the Family value, so nothing here knows a
 * particular command.
 */
#include "internal/tevuctl/family.h"

#include <ostream>

#include "internal/tevuctl/args.h"
#include "internal/tevuctl/help.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl {
namespace {

bool AsksForHelp(const Family& family, std::string_view word) {
  if (family.help == HelpWords::kDashed) return word == "-h" || word == "-help" || word == "--help";
  return IsHelpWord(word);
}

std::string UsageOf(const Family& family) {
  if (family.usage.empty()) return FamilyUsage(family.name);
  return std::string(family.usage);
}

int Missing(const Family& family, Io& io) {
  switch (family.missing) {
    case MissingAction::kExpected:
      return Fail(io, 2, "tevuctl ", family.name, ": expected ", family.expected);
    case MissingAction::kUsageOnErr:
      io.err << UsageOf(family);
      return 2;
    case MissingAction::kUsageOnOut:
      io.out << UsageOf(family);
      return 2;
  }
  // Reached only with a value outside the enumerators; it still gives the usage exit code.
  return 2;
}

int Unknown(const Family& family, std::string_view word, Io& io) {
  const std::string head = "tevuctl " + std::string(family.name) + ": ";
  switch (family.unknown) {
    case UnknownAction::kExpected:
      return Fail(io, 2, head, "unknown action ", ShownValue(word), " (expected ", family.expected,
                  ")");
    case UnknownAction::kSubcommand:
      return Fail(io, 2, head, "unknown subcommand ", ShownValue(word));
    case UnknownAction::kSubcommandUsage:
    case UnknownAction::kSubcommandSpaced:
      // The usage text ends in its own line feed.
      io.err << head << "unknown subcommand " << ShownValue(word) << "\n"
             << (family.unknown == UnknownAction::kSubcommandSpaced ? "\n" : "") << UsageOf(family);
      return 2;
    case UnknownAction::kSubcommandOnlyOne:
      return Fail(io, 2, head, "unknown subcommand ", ShownValue(word), "; the only one is ",
                  family.expected);
  }
  return 2;
}

}  // namespace

int RunFamily(const Family& family, std::span<const std::string> args, Io& io) {
  // Must come first, since the next line reads args[0].
  if (args.empty()) return Missing(family, io);
  const std::string& word = args[0];
  // Actions are tried before help words, so a family that lists an action named "help" gets that
  // action run, not its usage text.
  for (const FamilyAction& a : family.actions) {
    if (word == a.name) return a.run(args.subspan(1), io);
  }
  if (AsksForHelp(family, word)) {
    io.out << UsageOf(family);
    // Requested usage is a success, unlike the usage printed for a missing word, so the exit code
    // comes from finishing the output and not from a fixed 2.
    return FinishOutput(io, "tevuctl " + std::string(family.name) + ": ");
  }
  return Unknown(family, word, io);
}

}  // namespace tevu::tevuctl
