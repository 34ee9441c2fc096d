// What a request for help prints beyond a flag list: the line that says what
// a verb does, and the usage of a family that keeps no usage text of its own.
//
//   if (IsHelpWord(args[0])) { io.out << FamilyUsage("capability"); return 0; }
#ifndef TEVU_INTERNAL_TEVUCTL_HELP_H_
#define TEVU_INTERNAL_TEVUCTL_HELP_H_

#include <string>
#include <string_view>

namespace tevu::tevuctl {

// "tevuctl VERB - what it does" for the flag set named `flag_set_name`
// ("surface list", or "tevuctl simulate": a leading "tevuctl " is ignored),
// "" for a name that is no verb of the command line. The help of a verb
// that lists only the flags it reads begins with it.
std::string VerbSummaryLine(std::string_view flag_set_name);

// The usage of the family `family` as the command line's usage text gives
// it: its synopsis entries with their continuation lines, its paragraphs,
// and the exit-code line.
std::string FamilyUsage(std::string_view family);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_HELP_H_
