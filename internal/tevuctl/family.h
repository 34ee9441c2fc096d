// Command families: a family's first argument is its action word, matched
// exactly, and the rest go to that action. Every family, and every verb with
// words of its own ("identity team", "surface budget"), is run by RunFamily;
// what tells families apart is data: their words, their usage text and how
// they word each fault.
//
//   static const FamilyAction kActions[] = {{"add", CmdThingAdd}, {"list", CmdThingList}};
//   static const Family kThing{.name = "thing", .actions = kActions, .expected = "add or list",
//                                  .missing = MissingAction::kExpected,
//                                  .unknown = UnknownAction::kExpected};
//   return RunFamily(kThing, args, io);
#ifndef TEVU_INTERNAL_TEVUCTL_FAMILY_H_
#define TEVU_INTERNAL_TEVUCTL_FAMILY_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

struct FamilyAction {
  std::string_view name;
  std::function<int(std::span<const std::string> args, Io& io)> run;
};

// What a family writes when no action word is given; each returns 2.
enum class MissingAction {
  kExpected,    // "tevuctl NAME: expected EXPECTED" on standard error
  kUsageOnErr,  // the usage text on standard error
  kUsageOnOut,  // the usage text on standard output
};

// What a family writes to standard error for a word that names none of its
// actions; each returns 2. The word is quoted and cut as ShownValue does.
enum class UnknownAction {
  kExpected,           // "tevuctl NAME: unknown action %q (expected EXPECTED)"
  kSubcommand,         // "tevuctl NAME: unknown subcommand %q"
  kSubcommandUsage,    // that line, then the usage text
  kSubcommandSpaced,   // that line, an empty line, then the usage text
  kSubcommandOnlyOne,  // "tevuctl NAME: unknown subcommand %q; the only one is EXPECTED"
};

// The words that ask a family for its usage, printed on standard output with
// exit code 0.
enum class HelpWords {
  kWords,   // "-h", "--help" and "help", as IsHelpWord
  kDashed,  // "-h", "-help" and "--help"; "help" is an unknown action
};

struct Family {
  std::string_view name;  // as the messages name it: "grant", "identity team"
  std::span<const FamilyAction> actions;
  std::string_view usage;     // empty: FamilyUsage(name), the family's part of the usage text
  std::string_view expected;  // the action words as the messages list them
  MissingAction missing = MissingAction::kUsageOnErr;
  UnknownAction unknown = UnknownAction::kSubcommandUsage;
  HelpWords help = HelpWords::kWords;
};

// Runs the action `args[0]` names with the remaining arguments and returns
// its exit code; a help word, a missing word and an unknown word are answered
// as `family` says.
int RunFamily(const Family& family, std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_FAMILY_H_
