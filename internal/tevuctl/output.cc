/*
 * Carries lost output as the stream's fail state: MarkOutputLost sets it, and FinishOutput flushes
 * first, then turns it into exit code 2.
 */
#include "internal/tevuctl/output.h"

#include <ostream>

namespace tevu::tevuctl {

base::json::WriteOptions IndentedJSON() { return {.escape_html = true, .indent = "  "}; }

void MarkOutputLost(std::ostream& out) { out.setstate(std::ios::failbit); }

int FinishOutput(Io& io, std::string_view prefix) {
  io.out.flush();
  if (io.out.fail()) {
    return Fail(io, 2, prefix, "write standard output failed");
  }
  return 0;
}

}  // namespace tevu::tevuctl
