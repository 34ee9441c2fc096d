// Build facts: the version, commit and build time stamped when the program is
// built, and the version of the compiler that built it.
#ifndef TEVU_INTERNAL_VERSION_VERSION_H_
#define TEVU_INTERNAL_VERSION_VERSION_H_

#include <string>
#include <string_view>

namespace tevu::version {

struct BuildFacts {
  std::string version;    // "dev" when nothing was stamped
  std::string commit;     // "none" when nothing was stamped
  std::string built_at;   // "unknown" when nothing was stamped
  std::string toolchain;  // the compiler's own version text, untrimmed
};

// The facts of this build. Never fails and reads nothing at run time.
BuildFacts Facts();

// The facts for the given stamped texts: each is trimmed of white space and
// replaced by its placeholder when nothing is left; the toolchain text is kept
// as given.
BuildFacts FactsFrom(std::string_view version, std::string_view commit, std::string_view built_at,
                     std::string_view toolchain);

// The version text of the compiler that built this file, such as "g++ 12.2.0".
std::string_view Toolchain();

}  // namespace tevu::version

#endif  // TEVU_INTERNAL_VERSION_VERSION_H_
