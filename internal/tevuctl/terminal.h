// Text from files shown on a terminal, as base/text quotes it: a value that
// could steer the terminal is shown quoted with escapes instead.
#ifndef TEVU_INTERNAL_TEVUCTL_TERMINAL_H_
#define TEVU_INTERNAL_TEVUCTL_TERMINAL_H_

#include "internal/base/text/terminal.h"

namespace tevu::tevuctl {

using base::text::NeedsTerminalQuoting;
using base::text::TerminalText;

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_TERMINAL_H_
