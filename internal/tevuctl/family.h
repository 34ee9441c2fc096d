// Command families: a family's first argument is its action word, matched
// exactly, and the rest go to that action.
//
//   static constexpr FamilyAction kActions[] = {{"add", CmdThingAdd}, {"list", CmdThingList}};
//   return RunFamilyAction("thing", "add or list", kActions, args, io);
#ifndef TEVU_INTERNAL_TEVUCTL_FAMILY_H_
#define TEVU_INTERNAL_TEVUCTL_FAMILY_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

struct FamilyAction {
  std::string_view name;
  CommandFunc run;
};

// Runs the action `args[0]` names with the remaining arguments and returns
// its exit code. "-h", "-help" or "--help" prints the family's usage
// (FamilyUsage) on standard output and returns 0. No argument writes
// "tevuctl FAMILY: expected EXPECTED", any other word "tevuctl FAMILY:
// unknown action %q (expected EXPECTED)", to standard error, and returns 2.
int RunFamilyAction(std::string_view family, std::string_view expected,
                    std::span<const FamilyAction> actions, std::span<const std::string> args,
                    Io& io);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_FAMILY_H_
