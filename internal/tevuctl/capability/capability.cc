// The capability family's dispatcher.
#include "internal/tevuctl/capability/capability.h"

#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::capability {

// Passes the arguments to the shared RunFamily with a table of two actions, and returns what it
// returns as the exit code.
int CmdCapability(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"add", CmdCapabilityAdd}, {"list", CmdCapabilityList}};
  // Under kDashed a bare `help` is an unknown action, answered like `remove`.
  static const Family kCapability{.name = "capability",
                                  .actions = kActions,
                                  .expected = "add or list",
                                  .missing = MissingAction::kExpected,
                                  .unknown = UnknownAction::kExpected,
                                  .help = HelpWords::kDashed};
  return RunFamily(kCapability, args, io);
}

}  // namespace tevu::tevuctl::capability
