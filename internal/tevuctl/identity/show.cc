// `identity show`, `identity team` and `identity away`: the register printed
// whole, agent teams recorded and printed, and a person marked out. None of
// them writes to the journal; team upsert and away write the register file
// through its own locked, revision-checked save.
#include <memory>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/register.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/identity/identity.h"
#include "internal/tevuctl/identity/json.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl::identity {

using base::Result;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// These commands share one path: flags are parsed, stray words and missing flags refused, the
// register loaded, and only then is anything printed or changed. A change is made on the loaded
// register first and reaches the file only through Save, so success is reported after the save and
// a refusal leaves the file alone. Exit code 1 means the loaded register turned the request down,
// such as an unknown team or a disallowed successor. Exit code 2 covers bad usage and failures to
// load, save or write JSON, while a request for help ends with 0.
int ParseExit(const base::Error& err) { return base::Is(err, base::flags::ErrHelp()) ? 0 : 2; }

// `none` stands in only for an empty list. The parts {"approver", "sponsor"} give
// "approver,sponsor", with no blank after the comma.
std::string Joined(std::span<const std::string> parts, std::string_view none) {
  if (parts.empty()) return std::string(none);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

// A scope on crm with max tier R2 reads "crm<=R2". A scope's list of actions is left out here and
// appears only in the JSON form. No scopes gives an empty string, so the printed line simply ends
// at "scopes=".
std::string ScopesText(std::span<const identity::RegisterScope> scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += ",";
    out += scopes[i].capability + "<=" + types::String(scopes[i].max_tier);
  }
  return out;
}

// The clock and file system come from Io, so a command uses whatever its caller supplies. The
// caller owns the register returned, and every command run loads its own.
Result<std::unique_ptr<identity::Register>> Load(std::string_view path, Io& io) {
  return identity::LoadRegister(path, io.clock, io.fs);
}

// The comma-separated ids in order, trimmed, blanks dropped; a repeat is
// kept for the team's own check to refuse.
std::vector<std::string> MemberList(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is <= so that the piece after a trailing comma is visited too. For " , ," start goes
  // 0, 2, 4: the pieces " ", " " and "" are all blank, and the last pass sets start to 5, which
  // ends the loop with no ids.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    // With no further comma the piece runs to the end of the text, and start then lands one past
    // the size, which stops the loop.
    if (comma == std::string_view::npos) comma = raw.size();
    std::string_view part = TrimSpace(raw.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

// The reference platform's boolean words.
std::optional<bool> ParseBoolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  // Words match exactly, so "yes" and "tRUE" both end here. An empty optional keeps an unknown
  // word apart from false, which lets the caller refuse it instead of clearing someone's away
  // mark.
  return std::nullopt;
}

// Records a team under its id, replacing the one already there if the id is known. Whether the
// manager, lead and members are acceptable is left to UpsertTeam; this function only checks that
// the required flags carry something.
int IdentityTeamUpsert(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl identity team upsert: ";
  base::flags::FlagSet fs("identity team upsert", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  std::string* identity_path = fs.String("identity", "", "operator register file");
  std::string* team_id = fs.String("team", "", "team id");
  std::string* name = fs.String("name", "", "team name");
  std::string* manager = fs.String("manager", "", "named person who decides member requests");
  std::string* lead =
      fs.String("lead", "", "member who may raise a team-wide grant (blank = any member)");
  std::string* members = fs.String("members", "", "comma-separated agent ids");
  if (Result<void> parsed = fs.Parse(args); !parsed) return ParseExit(parsed.error());
  if (!NoLeftoverArgs(fs, io)) return 2;
  // The first blank flag in this order is the one named in the error. -lead is missing from the
  // table because blank is a valid value for it.
  const std::pair<const char*, const std::string*> required[] = {
      {"-identity", identity_path}, {"-team", team_id},    {"-name", name},
      {"-manager", manager},        {"-members", members},
  };
  for (const auto& [flag, value] : required) {
    // Blankness is judged on the trimmed value, so a flag holding only spaces counts as missing.
    // The register path is still passed to Load as typed, since spaces can belong to a file name.
    if (TrimSpace(*value).empty()) {
      return Fail(io, 2, kPrefix, flag, " is required");
    }
  }
  Result<std::unique_ptr<identity::Register>> reg = Load(*identity_path, io);
  if (!reg) {
    return Fail(io, 2, kPrefix, reg.error().Message());
  }
  std::vector<std::string> ids = MemberList(*members);
  // A value such as " , ," is not blank and gets past the check above, yet it yields no ids.
  if (ids.empty()) {
    return Fail(io, 2, kPrefix, "-members names no agent");
  }
  // Taken now because ids is moved into the team below and can't be counted afterwards.
  const size_t count = ids.size();
  // The tenant comes from the loaded register and not from a flag, so this command cannot record a
  // team under another tenant.
  types::AgentTeam team{.team_id = std::string(TrimSpace(*team_id)),
                        .tenant_id = (*reg)->TenantID(),
                        .name = std::string(TrimSpace(*name)),
                        .manager_id = std::string(TrimSpace(*manager)),
                        .lead_actor_id = std::string(TrimSpace(*lead)),
                        .member_ids = base::List<std::string>(std::move(ids))};
  // A team that breaks the roster rules, for example one listing a person as a member, ends here
  // with 1 before Save is reached.
  if (Result<void> ok = (*reg)->UpsertTeam(team); !ok) {
    return Fail(io, 1, kPrefix, ok.error().Message());
  }
  // A held lock or a file changed since Load surfaces here, and the exit code is 2 because the
  // request itself was acceptable.
  if (Result<void> ok = (*reg)->Save(); !ok) {
    return Fail(io, 2, kPrefix, ok.error().Message());
  }
  io.out << Sprintf("team %s recorded: manager %s, %d member(s)\n", team.team_id, team.manager_id,
                    static_cast<int64_t>(count));
  return FinishOutput(io, kPrefix);
}

// One chosen team and the full list go through the same vector, so the JSON form is an array even
// when -team picks a single entry.
int IdentityTeamShow(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl identity team show: ";
  base::flags::FlagSet fs("identity team show", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  std::string* identity_path = fs.String("identity", "", "operator register file");
  std::string* team_id = fs.String("team", "", "team id (blank = every team)");
  bool* as_json = fs.Bool("json", false, "print JSON");
  if (Result<void> parsed = fs.Parse(args); !parsed) return ParseExit(parsed.error());
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (TrimSpace(*identity_path).empty()) {
    return Fail(io, 2, kPrefix, "-identity is required");
  }
  Result<std::unique_ptr<identity::Register>> reg = Load(*identity_path, io);
  if (!reg) {
    return Fail(io, 2, kPrefix, reg.error().Message());
  }
  std::vector<types::AgentTeam> teams;
  if (std::string_view id = TrimSpace(*team_id); !id.empty()) {
    std::optional<types::AgentTeam> t = (*reg)->Team(id);
    // An id that was asked for and not found is a failure, whereas a register with no teams at all
    // prints a plain line, or [] in JSON, and succeeds.
    if (!t) {
      return Fail(io, 1, kPrefix, Sprintf("team %q is not in the register", id));
    }
    teams.push_back(*std::move(t));
  } else {
    teams = (*reg)->Teams();
  }
  if (*as_json) {
    // Starting from List::Empty() makes a register without teams print [] and not null.
    base::List<identityjson::TeamDoc> docs = base::List<identityjson::TeamDoc>::Empty();
    for (const types::AgentTeam& t : teams) docs.push_back(identityjson::TeamDocOf(t));
    if (Result<void> ok = WriteJSON(io.out, docs); !ok) {
      return Fail(io, 2, kPrefix, ok.error().Message());
    }
    return 0;
  }
  if (teams.empty()) io.out << "no agent teams in the register\n";
  for (const types::AgentTeam& t : teams) {
    // "lead=" with nothing after it means that any member may raise a team-wide grant.
    io.out << Sprintf("team %s name=%s manager=%s lead=%s members=%s\n", t.team_id, t.name,
                      t.manager_id, t.lead_actor_id, Joined(t.member_ids.vector(), ""));
  }
  return FinishOutput(io, kPrefix);
}

}  // namespace

int CmdIdentityShow(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl identity show: ";
  base::flags::FlagSet fs("identity show", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  std::string* identity_path = fs.String("identity", "", "operator register file");
  bool* as_json = fs.Bool("json", false, "print the register as JSON");
  if (Result<void> parsed = fs.Parse(args); !parsed) return ParseExit(parsed.error());
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (TrimSpace(*identity_path).empty()) {
    return Fail(io, 2, kPrefix, "-identity is required");
  }
  Result<std::unique_ptr<identity::Register>> loaded = Load(*identity_path, io);
  if (!loaded) {
    return Fail(io, 2, kPrefix, loaded.error().Message());
  }
  // This refers into the register that `loaded` owns, so it is valid only while `loaded` lives.
  // Being const, it also keeps this command from changing the register.
  const identity::Register& reg = **loaded;
  const std::vector<identity::RegisterActor> actors = reg.Actors();
  const std::vector<types::AgentTeam> teams = reg.Teams();
  // The map iterates in key order, so groups are listed by name and repeated runs print them
  // alike.
  const std::map<std::string, std::vector<std::string>> mapping = reg.RoleMappingSnapshot();
  if (*as_json) {
    // Both lists start from List::Empty() so that a register without actors or teams prints [] for
    // them.
    identityjson::ShowDoc doc{.tenant = reg.TenantID(),
                              .register_path = *identity_path,
                              .role_mapping = mapping,
                              .actors = base::List<identityjson::ActorDoc>::Empty(),
                              .teams = base::List<identityjson::TeamDoc>::Empty()};
    for (const identity::RegisterActor& a : actors)
      doc.actors.push_back(identityjson::ActorDocOf(a));
    for (const types::AgentTeam& t : teams) doc.teams.push_back(identityjson::TeamDocOf(t));
    if (Result<void> ok = WriteJSON(io.out, doc); !ok) {
      return Fail(io, 2, kPrefix, ok.error().Message());
    }
    return 0;
  }
  io.out << Sprintf("register %s for tenant %s: %d actor(s)\n", *identity_path, reg.TenantID(),
                    static_cast<int64_t>(actors.size()));
  io.out << "group mapping:\n";
  if (mapping.empty()) io.out << "  (none: every imported group will be refused by name)\n";
  for (const auto& [group, roles] : mapping) {
    io.out << Sprintf("  %-32s %s\n", group, Joined(roles, ""));
  }
  io.out << "actors:\n";
  for (const identity::RegisterActor& a : actors) {
    // The widths are minimums: a longer value is printed whole and pushes the later columns right.
    // Kind "human" is shown as "person", and roles go through RolesDisplayText, which shows
    // sponsor as manager; the group mapping above prints role names unchanged.
    io.out << Sprintf(
        "  %-28s kind=%-5s active=%t subject=%-20s roles=%-18s groups=%-24s scopes=%s\n",
        a.actor_id, a.kind == "human" ? std::string("person") : a.kind, a.active, a.subject,
        types::RolesDisplayText(a.roles), Joined(a.groups, "none"), ScopesText(a.scopes));
    if (a.away) io.out << Sprintf("    away successor=%s\n", a.successor);
  }
  io.out << "teams:\n";
  if (teams.empty()) io.out << "  (none)\n";
  for (const types::AgentTeam& t : teams) {
    io.out << Sprintf("  %-28s manager=%s lead=%s members=%s\n", t.team_id, t.manager_id,
                      t.lead_actor_id, Joined(t.member_ids.vector(), ""));
  }
  return FinishOutput(io, kPrefix);
}

// The action table and the family are static, so they are built on the first call and stay valid
// for later ones. A new team action needs an entry in kActions.
int CmdIdentityTeam(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"upsert", IdentityTeamUpsert},
                                          {"show", IdentityTeamShow}};
  static const Family kTeam{
      .name = "identity team", .actions = kActions, .usage = IdentityUsageText()};
  return RunFamily(kTeam, args, io);
}

int CmdIdentityAway(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl identity away: ";
  base::flags::FlagSet fs("identity away", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  std::string* identity_path = fs.String("identity", "", "operator register file");
  std::string* actor = fs.String("actor", "", "named person who is out");
  // Taken as text, so both "--away false" and "--away=F" work and a wrong word gets this command's
  // own message. Leaving the flag out means true, which is why naming an actor and a successor is
  // enough to mark someone away.
  std::string* away_text = fs.String("away", "true", "true or false");
  std::string* successor =
      fs.String("successor", "", "named person who may decide while they are away");
  if (Result<void> parsed = fs.Parse(args); !parsed) return ParseExit(parsed.error());
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (TrimSpace(*identity_path).empty() || TrimSpace(*actor).empty()) {
    return Fail(io, 2, kPrefix, "-identity and -actor are required");
  }
  std::optional<bool> away = ParseBoolWord(TrimSpace(*away_text));
  if (!away) {
    return Fail(io, 2, kPrefix, "-away must be true or false");
  }
  Result<std::unique_ptr<identity::Register>> reg = Load(*identity_path, io);
  if (!reg) {
    return Fail(io, 2, kPrefix, reg.error().Message());
  }
  // The actor goes in as typed and " bob " still finds bob; the messages below trim it so that
  // they print the bare id. The register also decides who may be away and who may succeed them,
  // and those refusals exit with 1.
  if (Result<void> ok = (*reg)->SetAway(*actor, *away, *successor); !ok) {
    return Fail(io, 1, kPrefix, ok.error().Message());
  }
  // SetAway touched only the loaded register, so without this call the mark would be lost when the
  // command ends.
  if (Result<void> ok = (*reg)->Save(); !ok) {
    return Fail(io, 2, kPrefix, ok.error().Message());
  }
  if (*away) {
    io.out << Sprintf("actor %s is away; successor %s may decide\n", TrimSpace(*actor),
                      TrimSpace(*successor));
  } else {
    io.out << Sprintf("actor %s is no longer away\n", TrimSpace(*actor));
  }
  return FinishOutput(io, kPrefix);
}

}  // namespace tevu::tevuctl::identity
