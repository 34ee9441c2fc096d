#include "internal/tevuctl/family.h"

#include <ostream>

#include "internal/base/text/quote.h"

namespace tevu::tevuctl {

int RunFamilyAction(std::string_view family, std::string_view expected,
                    std::span<const FamilyAction> actions, std::span<const std::string> args,
                    Io& io) {
  if (args.empty()) {
    io.err << "tevuctl " << family << ": expected " << expected << "\n";
    return 2;
  }
  for (const FamilyAction& a : actions) {
    if (args[0] == a.name) return a.run(args.subspan(1), io);
  }
  io.err << "tevuctl " << family << ": unknown action " << base::text::Quote(args[0])
         << " (expected " << expected << ")\n";
  return 2;
}

}  // namespace tevu::tevuctl
