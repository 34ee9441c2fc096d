/*
 * Answers requests for help from two sources: a fixed table of one-line verb summaries, and the
 * command line's full usage text, from which one family's part is cut. VerbSummaryLine looks a
 * flag set's name up in the table and yields an empty string when there is no entry. FamilyUsage
 * walks the usage text line by line, sorting lines into synopsis entries and paragraphs by their
 * indentation and opening words. The two paths share no data, so a new verb needs an entry in the
 * table as well as its lines in the usage text. The table is built on first use and never changes
 * afterwards.
 */
#include "internal/tevuctl/help.h"

#include <map>
#include <vector>

#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {
namespace {

// One line per verb, said as the usage text's paragraphs say it.
const std::map<std::string_view, std::string_view, std::less<>>& Summaries() {
  // Allocated once and never freed, so it stays valid even for code that runs while the program
  // shuts down. Keys and values are views of string literals, which live as long as the program. A
  // key must equal the verb's flag set name without the leading "tevuctl ", such as "surface
  // budget check"; a misspelt key goes unnoticed and simply leaves that verb without a summary. If
  // a key appears twice, the map keeps one entry and drops the other without an error.
  static const auto* summaries = new std::map<std::string_view, std::string_view, std::less<>>{
      {"verify", "checks an exported transparency log offline"},
      {"prove", "prints and checks the Merkle inclusion proof of one entry of an export"},
      {"inspect",
       "prints an export's summary, or one sealed record of a journal or a records "
       "sidecar"},
      {"keygen", "writes a new Ed25519 key pair for the ledger service"},
      {"version", "prints the build's version, commit, build time and compiler"},
      {"coverage", "reconciles one tenant's journal with rail evidence and prints coverage"},
      {"report", "verifies an export and writes its evidence report as Markdown or HTML"},
      {"simulate", "replays recorded decisions against a candidate change; writes nothing"},
      {"demo", "runs the end-to-end demonstration against a fresh journal"},
      {"demo-platform", "runs the in-process platform walk-through with its console and gateway"},
      {"evidence pack", "builds an examiner's evidence pack directory from a journal and export"},
      {"evidence verify", "checks an evidence pack offline against a public key"},
      {"action-bundle build", "writes one action bundle archive of one tenant"},
      {"action-bundle verify", "re-hashes every member of an action bundle archive"},
      {"capability add", "registers one capability version in a registry file"},
      {"capability list", "prints the registered capability versions of a registry file"},
      {"resource add", "registers one resource of a tenant in a registry file"},
      {"resource list", "prints a tenant's resources of a registry file"},
      {"bundle sign", "compiles a rule file into a signed policy bundle envelope"},
      {"bundle verify", "checks a policy bundle envelope's shape, key, signature and version"},
      {"bundle show", "verifies a policy bundle envelope, then prints its rules"},
      {"surface add", "registers a surface an agent already holds"},
      {"surface list", "prints the registered surfaces of one tenant"},
      {"surface show", "prints one registered surface"},
      {"surface plan", "prints what a provider would create for a surface; creates nothing"},
      {"surface apply", "carries a surface plan out with --apply (a dry run without it)"},
      {"surface revoke", "removes a surface at its provider and prints what it confirmed"},
      {"surface inspect", "compares a registered surface with what its provider says now"},
      {"surface budget check", "decides whether one spend fits a surface's budget grant"},
      {"provision plan", "prints the access change a grant would make; changes nothing"},
      {"provision apply", "carries a grant plan out with --apply (a dry run without it)"},
      {"provision revoke", "removes the agent's own entry and prints what the provider confirmed"},
      {"provision inspect", "compares a registered grant with the provider's access list"},
      {"provision list", "prints the registered grants of one tenant"},
      {"provision show", "prints one registered grant"},
      {"retention plan", "prints what a retention policy would remove; writes nothing"},
      {"retention apply", "removes what a retention policy allows, with --apply"},
      {"store migrate", "copies a journal directory into Postgres"},
      {"identity import", "imports people, agents and teams into the identity register"},
      {"identity review", "records a reviewer's attestation of the identity register"},
      {"identity show", "prints the identity register"},
      {"identity team upsert", "creates or replaces one agent team in the identity register"},
      {"identity team show", "prints the agent teams of the identity register"},
      {"identity away", "marks a person away or back, naming a successor"},
      {"secret put", "seals a credential read from standard input in a tenant's custody"},
      {"secret list", "prints a tenant's secret references, never their material"},
      {"secret rotate", "replaces the material of an existing secret reference"},
      {"secret delete", "removes a secret reference once --confirm repeats its id"},
      {"secret keygen", "writes a new 32-byte custody master key"},
      {"pack list", "prints the provider packs of a pack directory"},
      {"pack show", "prints what one provider pack would register"},
      {"pack install", "registers one provider pack's capabilities and resources"},
      {"estate init", "writes a starter estate directory; registers nothing"},
      {"estate ingest", "reads an estate's exports and prints one registration plan"},
      {"estate convert", "writes daemon custody JSON from a CLI registry"},
      {"import openapi", "reads an OpenAPI document into capability candidates"},
      {"import kong", "reads a Kong declarative configuration into capability candidates"},
      {"import mcp", "reads an MCP tool list into capability candidates"},
      {"inventory aws", "reads an AWS inventory export into resource candidates"},
      {"inventory azure", "reads an Azure inventory export into resource candidates"},
      {"inventory gcp", "reads a Google Cloud inventory export into resource candidates"},
      {"inventory okta", "reads an Okta applications export into resource candidates"},
      {"inventory entra", "reads an Entra applications export into resource candidates"},
      {"lifecycle onboard", "records an agent's onboarding document in the lifecycle register"},
      {"lifecycle offboard", "plans an agent's offboarding and, with --apply, carries it out"},
      {"grant request", "files an access request for an agent"},
      {"grant approve", "approves a pending access request"},
      {"grant deny", "denies a pending access request"},
      {"grant return", "returns a pending access request to its requester"},
      {"grant escalate", "escalates a pending access request to the next approver"},
      {"grant review", "records the periodic review of a granted access"},
      {"grant list", "prints a tenant's access requests"},
      {"grant revoke", "revokes a granted access"},
      {"freeze engage", "freezes a tenant's actions and seals the freeze in the journal"},
      {"freeze lift", "lifts a tenant's freeze and seals the lift in the journal"},
      {"freeze status", "prints whether a tenant is frozen"},
      {"journal recover",
       "opens a journal for writing so that its open puts right what an "
       "interrupted writer left"},
  };
  return *summaries;
}

// The lines of `text`, each without its newline.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // When no newline is left, `nl` is npos and substr takes the whole rest.
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // The npos case needs its own branch: npos + 1 wraps round to 0, which would remove nothing
    // and keep the loop running for ever on a last line without a newline.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

}  // namespace

// The match is exact, so a family name such as "grant" finds nothing although "grant list" does.
// For "grant list" the result is "tevuctl grant list - prints a tenant's access requests".
std::string VerbSummaryLine(std::string_view flag_set_name) {
  std::string_view name = flag_set_name;
  // 8 is the length of "tevuctl " with its space. Only one leading occurrence is removed, and
  // names without it are looked up as they are.
  if (name.starts_with("tevuctl ")) name.remove_prefix(8);
  auto it = Summaries().find(name);
  if (it == Summaries().end()) return "";
  return "tevuctl " + std::string(name) + " - " + std::string(it->second);
}

// Makes one pass over the usage text and collects entries and paragraphs separately, so the result
// shows all entries first even if the text mixes them. An unknown family is no error: it gets the
// heading, an empty usage part and the exit codes.
std::string FamilyUsage(std::string_view family) {
  // The trailing space in both prefixes makes the family match as a whole word. For "demo", a line
  // starting "  tevuctl demo-platform" is not taken.
  const std::string entry = "  tevuctl " + std::string(family) + " ";
  const std::string head = std::string(family) + " ";
  std::string synopsis, paragraphs;
  // A synopsis entry goes on while its lines are indented without starting a
  // new entry; a paragraph goes on while its lines are indented.
  enum class In { kNone, kEntry, kParagraph } in = In::kNone;
  // `in` carries over from line to line. An indented line that starts no new entry leaves it as it
  // was, which is how continuation lines follow the entry or paragraph above them.
  for (std::string_view line : Lines(UsageText())) {
    // An empty line counts as not indented, so it ends whatever was being collected and is not
    // copied itself. Two paragraphs of a family therefore come out directly below each other.
    const bool indented = line.starts_with(" ");
    if (line.starts_with("  tevuctl ")) {
      in = line.starts_with(entry) ? In::kEntry : In::kNone;
    } else if (!indented) {
      in = (line.starts_with(head) || line == family) ? In::kParagraph : In::kNone;
    }
    // Lines() removed the newline, so it is put back here. The line that opens an entry or
    // paragraph is copied too, because `in` was updated just before.
    if (in == In::kEntry) synopsis.append(line).push_back('\n');
    if (in == In::kParagraph) paragraphs.append(line).push_back('\n');
  }
  std::string out = "tevuctl " + std::string(family) + "\n\nusage:\n" + synopsis;
  // The blank separating line is added only together with paragraphs, so a family without any does
  // not get a double gap before the exit codes.
  if (!paragraphs.empty()) out += "\n" + paragraphs;
  out += "\nexit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.\n";
  return out;
}

}  // namespace tevu::tevuctl
