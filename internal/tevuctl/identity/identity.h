// The `identity` command family: the operator register of one tenant from
// the command line. `identity import` brings people in from a CSV export, a
// SCIM 2.0 service or WorkOS Directory Sync, plan first, sealing every change
// before the register file is written; `identity review` seals who holds
// what; `identity show` prints the register; `identity team` records and
// prints agent teams; `identity away` marks a person out.
//
//   Io io{std::cin, std::cout, std::cerr, Env::FromProcess(), fsutil::RealFileSystem(),
//         base::SystemClockInstance()};
//   int code = CmdIdentity(args, io);   // 0 success, 1 refused or failed, 2 usage or I/O
//
// Every command opens what its flags name for the length of the command and
// closes it before it returns; nothing outlives a run. The register, the
// journal and the access register are opened on io.fs, every time the
// commands take is io.clock's, and the pause between two WorkOS reads is
// OutsideOf(io).sleep.
#ifndef TEVU_INTERNAL_TEVUCTL_IDENTITY_IDENTITY_H_
#define TEVU_INTERNAL_TEVUCTL_IDENTITY_IDENTITY_H_

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/duration.h"
#include "internal/identity/ports.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/output.h"
#include "internal/types/role.h"

namespace tevu::tevuctl::identity {

// Inside the family, identity:: names the package it drives.
namespace identity = ::tevu::identity;

// The family entry: the action word first, then that action's flags.
int CmdIdentity(std::span<const std::string> args, Io& io);

// The actions, each with the arguments after its word.
int CmdIdentityImport(std::span<const std::string> args, Io& io);
int CmdIdentityReview(std::span<const std::string> args, Io& io);
int CmdIdentityShow(std::span<const std::string> args, Io& io);
int CmdIdentityTeam(std::span<const std::string> args, Io& io);
int CmdIdentityAway(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole by every action.
std::string_view IdentityUsageText();

// The pause between two WorkOS membership reads.
inline constexpr base::Duration kWorkOSMembershipPause = base::Duration::kMillisecond * 250;

// The raw texts given to a repeatable --map, in command-line order. Set
// appends the text unchanged and never fails; String joins with ",".
class MapFlag final : public base::flags::Value {
 public:
  explicit MapFlag(std::vector<std::string>* texts) : texts_(texts) {}
  std::string String() const override;
  base::Result<void> Set(std::string_view text) override;

 private:
  std::vector<std::string>* texts_;
};

// The roles of one mapping's right-hand side: split at ",", parts trimmed,
// blanks dropped; none left is "identity: %q names no role; a mapping that
// grants nothing reads as configured"; otherwise types::ParseRoleList.
[[nodiscard]] base::Result<std::vector<types::Role>> IdentityRoles(std::string_view raw);

// The entries of both lists, trimmed, blanks and repeats dropped, in
// first-seen order (not sorted).
std::vector<std::string> UnionStrings(std::span<const std::string> a,
                                      std::span<const std::string> b);

// Encodes `value` as one JSON document indented by two spaces and writes it
// with a final newline to `sink`: the same writer as PrintJSON, aimed at
// another stream. An encoding failure writes nothing; a failed stream is an
// error too.
[[nodiscard]] base::Result<void> WriteJSONText(std::ostream& sink,
                                               const base::Result<std::string>& encoded);
template <base::json::Codable T>
[[nodiscard]] base::Result<void> WriteJSON(std::ostream& sink, const T& value) {
  return WriteJSONText(sink, base::json::Encode(value, IndentedJSON()));
}

}  // namespace tevu::tevuctl::identity

#endif  // TEVU_INTERNAL_TEVUCTL_IDENTITY_IDENTITY_H_
