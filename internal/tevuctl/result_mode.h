// The result modes as the command line and the registry file write them.
#ifndef TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_
#define TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/types/vocabulary.h"

namespace tevu::tevuctl {

struct CapabilityEntry;

// Blank is digest; otherwise types::ParseResultMode (trim, lower-case), a
// failure reading "result mode %q is not one of digest, inline_bounded,
// rendezvous".
[[nodiscard]] base::Result<types::ResultMode> ParseResultMode(std::string_view text);

// The registry file's form: the empty text for digest, "inline_bounded",
// "rendezvous", "unknown(N)" for any other number.
std::string ResultModeString(types::ResultMode mode);

// The result column of the capability list: "inline_bounded";
// "rendezvous -> " and the trimmed result resource id ("rendezvous" alone when
// it is blank); "digest" for every other mode text.
std::string ResultLabel(const CapabilityEntry& entry);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_
