// What every act a named person records from the command line shares,
// whichever family records it (a decision on an access request, a freeze, an
// access review, an onboarding): the parsing of its flags and the instant it
// is recorded at, the operator register that vouches for the person, and the
// policy bundle its evidence names by default.
//
//   base::Time now;
//   if (int code = ParsePersonActFlags(flags, args, required, now_arg, kPrefix, io, now);
//       code >= 0) {
//     return code;
//   }
//   Result<OperatorRegister> reg = LoadOperatorRegister(*identity, *tenant, io.fs, io.clock);
//   if (reg) ok = RequireActiveOperator(*reg->reg, *tenant, *operator_id);
//   ... open every store the act writes, taking their writer locks ...
//   if (int code = JudgeActiveOperator(*identity, *tenant, *operator_id, prefix, io); code != 0) {
//     return code;  // close the stores; nothing was written
//   }
//
// An act judges its person twice. First before it opens any store, so that a
// refusal opens, creates and seals nothing. Then again once it holds the
// writer locks of every store it writes and before it writes any of them,
// from the register as it stands then: a register changed in between (a
// person deactivated by an import that ran whole meanwhile) is what the act
// stands on, never the copy it read first. An import seals its change while
// it holds the journal's lock across the register write, so an act that
// holds that lock reads the register before or after the whole change.
#ifndef TEVU_INTERNAL_TEVUCTL_PERSON_ACT_H_
#define TEVU_INTERNAL_TEVUCTL_PERSON_ACT_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/approval/approval.h"
#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/directory/mem_registry.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/register.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

// The operator register of one tenant and the views an act derives from it.
// The lookup reads `directory`, which must outlive it; both are owned. (The
// package is named in full: inside tevu::tevuctl, identity:: is the family.)
struct OperatorRegister {
  std::unique_ptr<tevu::identity::Register> reg;
  std::unique_ptr<directory::MemRegistry> directory;
  std::unique_ptr<approval::ActorLookup> lookup;
};

// The register at `path` (trimmed) as it stands now, read through `fs` with
// `clock`, which must hold `tenant`. Errors: "--identity is required: ..."
// for a blank path, the register's load errors, "register PATH is for tenant
// %q, not %q".
[[nodiscard]] base::Result<std::unique_ptr<tevu::identity::Register>> ReadOperatorRegister(
    std::string_view path, std::string_view tenant, fsutil::FileSystem& fs,
    const base::Clock& clock);

// ReadOperatorRegister and the views derived from it; a further error:
// "seed the directory from the register: %w".
[[nodiscard]] base::Result<OperatorRegister> LoadOperatorRegister(std::string_view path,
                                                                  std::string_view tenant,
                                                                  fsutil::FileSystem& fs,
                                                                  const base::Clock& clock);

// Ok only for an active person of the register.
[[nodiscard]] base::Result<void> RequireActiveOperator(const tevu::identity::Register& reg,
                                                       std::string_view tenant,
                                                       std::string_view operator_id);

// How an act holds its person to the register: RequireActiveOperator for
// most acts, a role for some.
using OperatorJudgement = std::function<base::Result<void>(const tevu::identity::Register& reg)>;

// Reads the register at `path` for `tenant` as it stands now
// (ReadOperatorRegister) and holds the act's person to it with `judge`: 0,
// with `*read` (when not null) the register read, else the exit code after
// the refusal was written after `prefix`: 2 for a register that cannot be
// read, 1 for a person `judge` refuses.
int JudgeOperator(std::string_view path, std::string_view tenant, const OperatorJudgement& judge,
                  std::string_view prefix, Io& io,
                  std::unique_ptr<tevu::identity::Register>* read = nullptr);
// JudgeOperator with RequireActiveOperator for `operator_id`.
int JudgeActiveOperator(std::string_view path, std::string_view tenant,
                        std::string_view operator_id, std::string_view prefix, Io& io);

// The instant an act is recorded at: `clock`'s current time for a blank
// text, else the RFC 3339 instant; UTC either way ("--now must be RFC3339:
// ...").
[[nodiscard]] base::Result<base::Time> ActInstant(std::string_view raw, const base::Clock& clock);

// Parses `args` into `flags`, refuses a word left over and a blank flag of
// `required`, and fixes the instant `*now_arg` names as ActInstant does with
// io.clock: -1 with `now` set to go on, else the exit code (0 for a request
// for help), a refusal written after `prefix` and a space.
int ParsePersonActFlags(base::flags::FlagSet& flags, std::span<const std::string> args,
                        std::span<const std::pair<const char*, const std::string*>> required,
                        const std::string* now_arg, std::string_view prefix, Io& io,
                        base::Time& now);

// The id of the built-in policy bundle, the default of every --bundle flag;
// empty when the bundle cannot be built.
std::string DefaultBundleID();

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_PERSON_ACT_H_
