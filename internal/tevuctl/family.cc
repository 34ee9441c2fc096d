#include "internal/tevuctl/family.h"

#include <ostream>

#include "internal/base/text/quote.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/help.h"

namespace tevu::tevuctl {

int RunFamilyAction(std::string_view family, std::string_view expected,
                    std::span<const FamilyAction> actions, std::span<const std::string> args,
                    Io& io) {
  if (args.empty()) {
    return Fail(io, 2, "tevuctl ", family, ": expected ", expected);
  }
  // "help" stays an action word these families do not know.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    io.out << FamilyUsage(family);
    return 0;
  }
  for (const FamilyAction& a : actions) {
    if (args[0] == a.name) return a.run(args.subspan(1), io);
  }
  return Fail(io, 2, "tevuctl ", family, ": unknown action ", ShownValue(args[0]), " (expected ",
              expected, ")");
}

}  // namespace tevu::tevuctl
