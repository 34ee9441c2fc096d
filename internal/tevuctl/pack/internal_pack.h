// What the pack verbs share: the flag naming the packs directory, the parse
// of one verb's flags and words, the lookup of a named pack, and how a
// pack's actions are shown.
#ifndef TEVU_INTERNAL_TEVUCTL_PACK_INTERNAL_PACK_H_
#define TEVU_INTERNAL_TEVUCTL_PACK_INTERNAL_PACK_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags/flags.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/pack/pack.h"

namespace tevu::tevuctl::pack::internal_pack {

// The pack `name` names under `packs`, read and resolved for `tenant`. On a
// failure prints why after `prefix` and sets `code`: 2 for a pack that is not
// found, 1 for one that cannot be read or resolved.
std::optional<ResolvedPack> ResolveNamedPack(const std::string& packs, const std::string& name,
                                             std::string_view tenant, std::string_view owner,
                                             std::string_view prefix, Io& io, int& code);

// The actions joined by ",", or "invoke" when there are none.
std::string Verbs(const base::List<std::string>& actions);

// The family's usage: the verbs, and the pack file they read with a short
// example, which docs/capability-pack.md gives whole.
std::string_view PackUsageText();

// Binds --packs to `packs`.
void PackFlag(base::flags::FlagSet& fs, std::string* packs);

// Parses the flags of one action; nullopt-like -1 when parsing finished the
// run with `code`.
struct Parsed {
  std::vector<std::string> positionals;
  int code = -1;  // the exit code when the run ends here
};
Parsed Parse(base::flags::FlagSet& fs, std::span<const std::string> args, Io& io);

// `pack install`, io.clock stamping what it registers.
int CmdPackInstall(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::pack::internal_pack

#endif  // TEVU_INTERNAL_TEVUCTL_PACK_INTERNAL_PACK_H_
