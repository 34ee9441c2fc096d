// The identity family's dispatcher and usage text, and what its actions
// share.
#include "internal/tevuctl/identity/identity.h"

#include <ostream>
#include <set>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::identity {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// CmdIdentity takes the action word that begins its arguments, finds it in a fixed table and hands
// the rest to that action's entry point, so a new action needs a table row as well as its usage
// text. The usage text is one constant, given to the dispatcher and to each action's flag set
// alike. The other functions are pure helpers for the actions: one collects repeated --map texts,
// one turns a mapping's role list into roles, one merges string lists and one writes encoded JSON.
// They keep no state between calls and report failure through Result, leaving the exit code to the
// caller.
constexpr std::string_view kIdentityUsage =
    R"(tevuctl identity - operator administration: register operators, review entitlements

usage:
  tevuctl identity import --identity <file> --tenant <id> --operator <actor>
                          (--csv <file> | --scim <url> [--scim-token-file <file>] |
                           --workos [--workos-api-key-file <file>] [--workos-directory <id>]
                                    [--workos-client-id <id>] [--workos-base-url <url>]
                                    [--workos-unverified])
                          [--map <group>=<role> ...] [--journal <dir>] [--access <dir>]
                          [--bundle <id>] [--operator-subject <sub>] [--dry-run] [--json]
  tevuctl identity review --identity <file> --tenant <id> --reviewer <actor> --access <dir>
                          --journal <dir> [--bundle <id>] [--correlation <id>] [--json]
  tevuctl identity show   --identity <file> [--json]
  tevuctl identity team upsert --identity <file> --team <id> --name <name> --manager <person>
                          --members <agent,agent,...> [--lead <agent>]
  tevuctl identity team show --identity <file> [--team <id>] [--json]
  tevuctl identity away   --identity <file> --actor <person> --away=true|false
                          [--successor <person>]

import reads a CSV export, a SCIM endpoint or WorkOS Directory Sync and maps the
directory's operators and their groups to TEVU actors and operator roles. It is plan
first: the plan is printed before anything is written, and --dry-run stops there. A
directory group that no --map or stored mapping names is refused by name. Every change
is sealed in the journal naming the operator, the role that permitted it and the
correlation id before the register is written, with mode 0600. WorkOS is never on the
decision path: it is read at import time only. A person the directory no longer lists is
planned as a deactivation, and their live entitlements are revoked through --access
first. The WorkOS API key is read only from a file or WORKOS_API_KEY, never from an
argument, and the live WorkOS API needs --workos-unverified.

review lists every actor with its registered scopes and live entitlements, derives the
findings and seals one review record in the journal before it prints; only an active
auditor or admin may review.

show prints the group mapping, the actors and the agent teams, and changes nothing.

team upsert records an agent team: a named person as manager, agents as members and
optionally one member as the lead who may ask for the whole team. team show prints one
team or all of them.

away marks a registered person out with a successor who may decide in their place, or
clears the mark; it routes decisions only and never changes authorisation.

Exit codes: 0 success, 1 operation refused or failed, 2 usage or I/O error.
)";

}  // namespace

// The view refers to a constant that lives as long as the program, so a caller may keep it.
std::string_view IdentityUsageText() { return kIdentityUsage; }

int CmdIdentity(std::span<const std::string> args, Io& io) {
  // Static because kIdentity refers to this array instead of copying it, and kIdentity itself
  // outlives the call.
  static const FamilyAction kActions[] = {
      {"import", CmdIdentityImport}, {"review", CmdIdentityReview}, {"show", CmdIdentityShow},
      {"team", CmdIdentityTeam},     {"away", CmdIdentityAway},
  };
  static const Family kIdentity{.name = "identity", .actions = kActions, .usage = kIdentityUsage};
  return RunFamily(kIdentity, args, io);
}

// An empty list gives an empty string. The texts are joined as typed, so "a=x,y" followed by "b=z"
// reads "a=x,y,b=z" and cannot be split back reliably.
std::string MapFlag::String() const {
  std::string out;
  for (size_t i = 0; i < texts_->size(); ++i) {
    if (i > 0) out += ",";
    out += (*texts_)[i];
  }
  return out;
}

// No syntax is checked here. A text without "=" is accepted at this point and refused later by
// CmdIdentityImport, which can then name the bad text in its own message.
Result<void> MapFlag::Set(std::string_view text) {
  texts_->emplace_back(text);
  return base::Ok();
}

Result<std::vector<types::Role>> IdentityRoles(std::string_view raw) {
  std::vector<std::string> words;
  size_t start = 0;
  // Each round takes the text up to the next comma, or to the end when none is left. "admin,
  // ,approver," yields "admin" and "approver": the blank middle part and the blank after the last
  // comma are dropped. An empty input runs one round and adds nothing.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string_view::npos) comma = raw.size();
    std::string_view part = TrimSpace(raw.substr(start, comma - start));
    if (!part.empty()) words.emplace_back(part);
    start = comma + 1;
  }
  // Input such as "" or " , " ends up here. It is refused because a group mapped to no role would
  // look configured while granting nothing.
  if (words.empty()) {
    return Errorf("identity: %q names no role; a mapping that grants nothing reads as configured",
                  raw);
  }
  return types::ParseRoleList(words);
}

std::vector<std::string> UnionStrings(std::span<const std::string> a,
                                      std::span<const std::string> b) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (std::span<const std::string> list : {a, b}) {
    for (const std::string& s : list) {
      std::string_view v = TrimSpace(s);
      // Comparison happens after trimming and is case-sensitive. For {" ops ", "eng"} and {"eng",
      // "", "qa"} the result is ops, eng, qa, so entries of the first list keep their place ahead
      // of new ones from the second.
      if (v.empty() || taken.contains(v)) continue;
      taken.emplace(v);
      out.emplace_back(v);
    }
  }
  return out;
}

Result<void> WriteJSONText(std::ostream& sink, const Result<std::string>& encoded) {
  if (!encoded) return encoded.error();
  sink << *encoded << "\n";
  // Flushing before the test matters: a buffered stream may accept the text and show the failure
  // only when it is pushed out.
  sink.flush();
  if (!sink) return base::Error::New("write standard output failed");
  return base::Ok();
}

}  // namespace tevu::tevuctl::identity
