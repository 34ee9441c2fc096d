// How much of a value a message repeats. A value echoed into a message (a
// path, a flag value, a time text) comes from the user as often as not, and a
// message that repeated all 4,000 bytes of one would bury its own reason. Two
// cuts keep messages short, and they are set here together because each is
// chosen against the other:
//
//   - where a message is made, a value is cut to its first kEchoedValueBytes
//     bytes and marked as cut ("..." or "... (N bytes)");
//   - the filter in front of a command's standard error then cuts every word
//     longer than kEchoedWordBytes, whichever message carries it.
//
// The filter's cut sits a little above the first, so that a value a message
// already cut (kEchoedValueBytes bytes and "...") passes through it untouched
// instead of being cut a second time.
#ifndef TEVU_INTERNAL_BASE_TEXT_ECHO_H_
#define TEVU_INTERNAL_BASE_TEXT_ECHO_H_

#include <cstddef>
#include <string_view>

namespace tevu::base::text {

// The most bytes of a value a message repeats where it is made.
inline constexpr size_t kEchoedValueBytes = 256;

// The most bytes of one word (a run without a space, a tab or a line feed)
// the diagnostic filter lets through.
inline constexpr size_t kEchoedWordBytes = 320;

static_assert(kEchoedWordBytes >= kEchoedValueBytes + std::string_view("...").size(),
              "a value cut where its message is made must pass the filter whole");

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_ECHO_H_
