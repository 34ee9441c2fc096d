// The `simulate` command: replays recorded decisions against a candidate
// change, prints what would change, and shows by fingerprints that the
// source was not written.
#ifndef TEVU_INTERNAL_TEVUCTL_SIMULATE_SIMULATE_H_
#define TEVU_INTERNAL_TEVUCTL_SIMULATE_SIMULATE_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "internal/simulate/replay.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::simulate {

// Inside the family, simulate:: names the package it drives.
namespace simulate = ::tevu::simulate;

int CmdSimulate(std::span<const std::string> args, Io& io);

// The plan as text; every line ends with a newline.
std::string RenderSimulationPlan(const simulate::Plan& plan);
// The same text written to `out` a line at a time, never held whole.
void WriteSimulationPlan(std::ostream& out, const simulate::Plan& plan);

// `text` with every run of Unicode white space (line breaks included)
// replaced by one space and none at either end.
std::string OneLine(std::string_view text);

}  // namespace tevu::tevuctl::simulate

#endif  // TEVU_INTERNAL_TEVUCTL_SIMULATE_SIMULATE_H_
