// Identifiers: minted ones that sort roughly by creation time and never repeat
// within a process, and derived ones that are the same wherever the same inputs
// are named.
//
//   ids::New("int")                        -> "int_019b2f6a8c1d40001a2b3c4d5e6f"
//   ids::Deterministic("plan", {"a", "b"}) -> "plan_" + 16 hex digits
#ifndef TEVU_INTERNAL_IDS_IDS_H_
#define TEVU_INTERNAL_IDS_IDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tevu::ids {

// Returns prefix, "_" and 29 lower-case hex digits: the Unix time in
// milliseconds (at least 13 digits), the low 16 bits of a process-wide counter
// (4 digits) and 6 random bytes (12 digits). Never fails; safe from any thread.
std::string New(std::string_view prefix);

// Returns prefix, "_" and the first 16 hex digits of SHA-256 over the prefix
// followed, for every part, by one 0x1F byte and the part's bytes.
std::string Deterministic(std::string_view prefix, const std::vector<std::string>& parts);

}  // namespace tevu::ids

#endif  // TEVU_INTERNAL_IDS_IDS_H_
