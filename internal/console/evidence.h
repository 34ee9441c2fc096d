// Reading back the reason text of a sealed operator act.
//
//   auto [target, note] = OperatorWriteReasonFields(record.decision.reason);
#ifndef TEVU_INTERNAL_CONSOLE_EVIDENCE_H_
#define TEVU_INTERNAL_CONSOLE_EVIDENCE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tevu::console {

// The longest correlation id taken from a request header, in bytes.
inline constexpr size_t kMaxCorrelationBytes = 128;

// The target and the note of a sealed reason text: its fields "role=",
// "subject=", "actor=", "correlation=", "operation=", "verb=", "target=" and
// "outcome=" must each begin the text left, in that order, and run to the
// next "; "; the note is all that follows a "note=" after them (it may hold
// "; " itself), else empty. Both are empty when any field is out of place.
std::pair<std::string, std::string> OperatorWriteReasonFields(std::string_view reason);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_EVIDENCE_H_
