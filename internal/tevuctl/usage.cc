/*
 * Assembles the program's help text from four fixed pieces and hands it out as one shared,
 * read-only string. The pieces are compile-time views over literals, so nothing about the text
 * depends on arguments, environment or files. The first request for the text joins them, with a
 * blank line between neighbours, into a string that lives until the process exits, and later
 * requests return a view of that same string. Neither step prints or sets an exit code; whoever
 * asks for the text decides where it goes. The wording is plain text kept by hand, so a changed
 * option or command form has to be edited both in the synopsis and in its paragraph.
 */
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {
namespace {

// The synopsis: one entry per command form; continuation lines carry the
// options that do not fit on the first line.
constexpr std::string_view kSynopsis =
    R"(tevuctl - TEVU operator CLI

usage:
  tevuctl verify  --export <file> [--pubkey <file>] [--tsa-roots <pem>] [--witness-trust <json>] [--require-independent] [--json]
  tevuctl prove   --export <file> --seq <n> [--json]
  tevuctl inspect --export <file> [--json]
  tevuctl inspect --journal <dir>|--records <file> --intent <id>|--seq <n> [--json]
  tevuctl evidence pack|verify
  tevuctl action-bundle build|verify
  tevuctl keygen  --out <private-key-file> [--pub <public-key-file>]
  tevuctl version [--json]
  tevuctl capability add  --registry <file> --id <id> --version <v> --kind tool|skill
                          --tier R0..R4 --owner <owner> [--actions <verb,...>] [--resource <id>] [--data-class <class>]
                          [--egress <host,...>] [--endpoint <url>] [--method <m>] [--connector <kind>] [--cost-ceiling-usd <n>]
                          [--secret-ref <id>] [--inject header|query|body|mcp] [--inject-name <name>] [--custody <kind>] [--source <origin>]
                          [--result-mode digest|inline_bounded|rendezvous] [--result-resource <id>] [--result-ack-owner <owner>] [--result-ack-reason <text>]
  tevuctl capability list --registry <file> [--kind tool|skill] [--min-tier R0..R4]
                          [--max-tier R0..R4] [--owner <owner>] [--credentialed] [--json]
  tevuctl resource add  --registry <file> --tenant <id> --resource-id <id> --kind <kind>
                        --locator <where> --data-class public|internal|pii|phi|financial --owner <owner>
                        [--residency <label>]
  tevuctl resource list --registry <file> --tenant <id>
  tevuctl bundle sign   --rules <file> --version <n> --out <file>
                        (--key <private-key-file> | --keys <key-dir>)
                        [--issued-at <RFC3339>] [--json]
  tevuctl surface add|list|show|plan|apply|revoke|inspect|budget check --store <file> --tenant <id> ...
  tevuctl provision plan|apply|revoke|inspect|list|show --store <file> --tenant <id> ...
                                                        --provider microsoft_365|google_workspace|saas_share
                                                        --target-kind entra_group|teams_team|sharepoint_site|google_group|saas_share --target-id <id>
                                                        --principal <agent> --role <role> --owner <manager>
                                                        (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                                                        [--mode grant|revoke|replace] [--adapter membership|google_group_fake|saas_share_fake]
                                                        [--spec key=value] [--fake-shared-with <principal>] [--fake-versions-acl]
  tevuctl bundle verify --bundle <file>
                        (--key <public-key-file> | --keys <key-dir>)
                        [--current-version <n>] [--json]
  tevuctl bundle show   --bundle <file>
                        (--key <public-key-file> | --keys <key-dir>)
                        [--current-version <n>] [--json]
  tevuctl retention plan  --journal <dir> --policy <file> [--tenant <id>] [--now <RFC3339>] [--json]
  tevuctl retention apply --journal <dir> --policy <file> [--tenant <id>] [--now <RFC3339>] [--apply] [--json]
  tevuctl identity import --identity <file> --tenant <id> --operator <actor>
                          (--csv <file> | --scim <url> [--scim-token-file <file>] |
                           --workos [--workos-api-key-file <file>] [--workos-directory <id>]
                                    [--workos-client-id <id>] [--workos-base-url <url>]
                                    [--workos-unverified])
                          [--map <group>=<role> ...] [--journal <dir>] [--access <dir>]
                          [--bundle <id>] [--operator-subject <sub>] [--dry-run] [--json]
  tevuctl identity review --identity <file> --tenant <id> --reviewer <actor>
                          --access <dir> --journal <dir>
                          [--bundle <id>] [--correlation <id>] [--reviewer-subject <sub>] [--json]
  tevuctl identity show   --identity <file> [--json]
  tevuctl identity team upsert --identity <file> --team <id> --name <name> --manager <person>
                               --members <agent,...> [--lead <agent>]
  tevuctl identity team show --identity <file> [--team <id>] [--json]
  tevuctl identity away   --identity <file> --actor <person> [--away true|false] [--successor <person>]
  tevuctl secret put  --store <dir> --master-key <file> --tenant <id> --name <name> --value-stdin
                      [--secret-ref <id>] [--expires <duration>]
  tevuctl secret list --store <dir> --master-key <file> --tenant <id> [--json]
  tevuctl secret rotate --store <dir> --master-key <file> --tenant <id> (--name <name> | --secret-ref <id>) --value-stdin
  tevuctl secret delete --store <dir> --master-key <file> --tenant <id> (--name <name> | --secret-ref <id>) --confirm <id>
  tevuctl secret keygen --out <master-key-file>
  tevuctl pack list --packs <dir>
  tevuctl pack show <provider> --packs <dir>
  tevuctl pack install <provider> --packs <dir> --registry <file> --tenant <id>
                       [--owner <person>] [--dry-run]
  tevuctl estate init   --dir <dir> --tenant <id> --owner <person>
  tevuctl estate ingest --registry <file> (--manifest <file> | --dir <dir>)
                        [--apply] [--apply-ready] [--custody-out <file>] [--json]
  tevuctl estate convert --registry <file> --custody-out <file>
  tevuctl import openapi|kong|mcp --from <file|url> [--connector <kind>] [--endpoint <url>]
                                  [--allow-network] [--owner <person>] [--data-class <class>]
                                  [--tier R0..R4] [--resource <id>] [--allowlist <host,...>]
                                  [--registry <file>] [--apply] [--dry-run] [--json]
                                  [--tenant <id>] [--requestable] [--catalogue <file>]
                                  [--approval-policy <id>]
  tevuctl inventory aws|azure|gcp|okta|entra --from <file> [--registry <file>]
                                             [--owner <person>] [--data-class <class>]
                                             [--tier R0..R4] [--resource <id>]
                                             [--endpoint <url>] [--allowlist <host,...>]
                                             [--method <operation>] [--connector <kind>]
                                             [--recipes <dir>] [--apply] [--json]
  tevuctl simulate --journal <dir|export.jsonl> --change <file>
                   [--window <d|from,to>] [--json]
  tevuctl lifecycle onboard --agent <file> --store <dir>
                            [--journal <dir>] [--operator <actor>] [--bundle <id>]
                            [--now <RFC3339>] [--dry-run] [--json]
  tevuctl lifecycle offboard --agent <id> --store <dir>
                             [--tenant <id>] [--apply] [--force] [--reason <text>]
                             [--operator <actor>] [--now <RFC3339>]
                             [--approvals <dir>] [--access <dir>]
                             [--secret-store <dir> --master-key <file>] [--surfaces <file>]
                             [--journal <dir>] [--bundle <id>] [--json]
  tevuctl grant request --access <dir> --approvals <dir> --journal <dir>
                        --tenant <id> --actor <id> --capability <id>[@version] --justification <text>
                        --duration just_in_time|standing|scheduled_window|work_bound|break_glass --work <id>
                        [--actions read,write] [--tier R0..R4] [--resource <id>] [--budget <usd>]
                        [--data-class public|internal|pii|phi|financial] [--registry <file>]
                        [--work-store <dir>] [--identity <file>] [--team <id>] [--surface <id>]
                        [--ttl <duration>] [--review-days <n>] [--window-start HH:MM --window-end HH:MM]
                        [--window-timezone <IANA>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant approve|deny|return|escalate --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --request <id> --operator <person> --identity <file> --reason <text> (optional to approve) [--work-store <dir>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant review  --access <dir> --journal <dir> --tenant <id> --request <id>
                        --operator <person> --identity <file> [--note <text>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant list    --access <dir> --tenant <id> [--due] [--open-reviews] [--within <d>] [--json]
  tevuctl grant revoke  --access <dir> --journal <dir> --tenant <id> --request <id>
                        --operator <person> --identity <file> [--reason <text>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl freeze engage --freeze <dir> --journal <dir> --tenant <id>
                        --operator <person> --identity <file> --reason <text> [--bundle <id>] [--now <RFC3339>] [--at-revision <hash>] [--json]
  tevuctl freeze lift   --freeze <dir> --journal <dir> --tenant <id>
                        --operator <person> --identity <file> --reason <text> [--bundle <id>] [--now <RFC3339>] [--at-revision <hash>] [--json]
  tevuctl freeze status --freeze <dir> --tenant <id> [--journal <dir>] [--json]
  tevuctl provision plan|apply|revoke|inspect|list|show --store <file> --tenant <id>
                                                        --grant-id <id>
                                                        [--provider <system>] [--target-kind <kind>] [--target-id <id>]
                                                        [--principal <agent>] [--role <role>] [--owner <manager>]
                                                        [--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>]]
                                                        [--apply] [--record <file.jsonl>] [--json]
  tevuctl store migrate --from <dir> --to <dsn> [--tenant <id>] [--dry-run] [--resume]
  tevuctl coverage --journal <dir> --tenant <id> [--rail <file>] [--json]
  tevuctl journal recover --journal <dir>
  tevuctl report --export <file> [--pubkey <file>] [--tsa-roots <pem>] [--witness-trust <json>] [--require-independent] [--attestation <file>] [--html]
  tevuctl demo --registry <file> --store <dir> --master-key <file> --journal <dir>
               --tenant <id> [--actor <id>] [--capability <id>] [--version <v>] [--task <id>] [--evidence <file>]
  tevuctl demo-platform --registry <file> --store <dir> --master-key <file>
                        --auth-key <file> --witness-key <file> --state <dir>
                        [--evidence <file>] [--pristine <dir>] [--tenant <id>] ...
)";

// One paragraph each for verify, prove, inspect, keygen and version.
constexpr std::string_view kAuditParagraphs =
    R"(verify   checks an exported transparency log offline: header, hash chain, every leaf,
         the Merkle root and signature of the signed tree head, sequence gaps against
         tombstones, anchors, RFC 3161 timestamps and witness countersignatures. Without
         --pubkey the key embedded in the export is used, which proves internal
         consistency only; --require-independent fails an export that no trusted witness
         or TSA-verified timestamp covers. Exits 1 when verification fails.
prove    prints the Merkle inclusion proof of the entry with sequence --seq, rebuilt from
         the entries' content, and checks it against that content and the export's signed
         tree head. Refuses an export without a signed head and a sequence not in it.
inspect  prints an unverified summary of an export as the file states it, or, with
         --intent (or --seq with --records), one sealed decision record read through the
         journal, which re-verifies every line on open, or from a tevu.records/v1 sidecar,
         whose record seal is re-derived first. Exits 1 when that re-seal fails.
keygen   writes a new Ed25519 key pair for the ledger service: the seed in hex to --out
         (mode 0600, never replacing an existing file) and the public key in hex to --pub
         or <out>.pub (mode 0644). Refuses a --pub that names the private key file.
version  prints the build's version, commit, build time and compiler version, stamped
         when the program is built; they read "dev", "none" and "unknown" when nothing
         stamped them. --json prints the four facts as one JSON object.
)";

// One paragraph each for the operator commands, in the order of the synopsis.
constexpr std::string_view kOperatorParagraphs =
    R"(capability add registers one capability version in the registry file (created when it is
         missing) and prints what it registered: the effective actions, the resource, the
         egress allowlist, the endpoint, the result path and the credential reference, never
         secret material. Refuses an id and version already registered (a change is a new
         version), a capability that does not validate, an id with more than one '@', a
         negative or non-finite --cost-ceiling-usd, a registry file another writer changed
         since it was read, and a directory whose store.lock another writer holds.
capability list prints the registered versions by id, best semantic version first, filtered by
         kind, tier range, owner or credentialed only; --json prints the registry document
         with the file's resources. Refuses a registry file that does not load and a minimum
         tier above the maximum.
resource add registers one resource of the --tenant in the registry file (created when it is
         missing), kept sorted by resource id. Refuses a resource id already registered (a
         change is reviewed, not overwritten), an unknown kind or data class, a resource
         without owner or locator, and PII, PHI or financial data that names no locator.
resource list prints the --tenant's resources by resource id with their kind, locator, data
         class, owner and residency. Refuses a registry file that does not exist or load and
         a resource entry that does not convert.
bundle   sign compiles a rule file and writes it as a signed policy bundle envelope (with a
         private seed file of mode 0600, or the active key of a key directory); verify checks
         the envelope's shape, key id, signature and that its version is strictly greater than
         --current-version; show verifies first, then prints the rules. A refusal names its
         check (malformed envelope, unknown key id, bad signature, rollback, io) and exits 1.
retention plan prints which of a tenant's journal records a retention policy (max_age,
         max_records, the reason and who authorised it) would remove, and writes nothing;
         apply is a dry run too unless --apply is given, and then removes the planned records
         and receipts after sealing one tombstone record that names the range, the reason,
         the time and the authority, so that a removal is sealed evidence, never a silent
         hole. Refuses a policy that names neither rule, no author or no reason, and a
         journal another writer holds.
identity import maps a directory's operators and groups (a CSV export, a SCIM endpoint or
         WorkOS Directory Sync) to actors and operator roles, printing the plan before it
         writes and stopping there with --dry-run; every change is sealed in --journal before
         the register is written, and a person the directory no longer lists is deactivated
         with their live entitlements revoked through --access. Refuses a group that no --map
         or stored mapping names. review seals one review of every actor's scopes and live
         entitlements (an active auditor or admin only); show prints the mapping, actors and
         teams; team upsert and team show keep agent teams; away marks a person out with a
         successor, routing decisions only.
grant    request files an access request of one of five shapes (just_in_time, standing,
         scheduled_window, work_bound, break_glass), each with its own control: a --ttl, a
         review date, the hours of a window, a work item, or a mandatory post-hoc review.
         approve, deny, return and escalate decide a pending request as a person named by
         --operator and --identity (approve also takes --ttl, --review-days, --budget and
         --work-store, which a work_bound request requires; the others take --work-store to
         complete a stopped approval of one); review re-attests a granted access; list prints
         the tenant's requests; revoke ends a grant. Every act is sealed in --journal. Refuses
         a request whose shape lacks what its control needs (a standing grant also needs
         --registry, to be narrower than just-in-time access could be).
estate   init writes a starter directory (estate.json with the tenant defaults and folders
         for OpenAPI, Kong, MCP, inventory, resources and skills exports) and registers
         nothing; ingest reads those exports (or a manifest's sources), applies the tenant
         defaults once, optionally creates one resource per destination and prints one plan,
         writing only with --apply (refused while any candidate is blocked) or --apply-ready
         (the resolved candidates alone), then the daemon custody file; convert writes that
         custody file from a registry. What a candidate still needs is set in the manifest,
         per source ("endpoint", "resource", "method") or for the estate. Never overwrites
         an existing id, never guesses a data class, never enables enforcement.
import   reads an OpenAPI document, a Kong declarative configuration or an MCP tool list
         into capability candidates, each with what it was inferred from and what a person
         must decide, and prints them with their difference from --registry; --apply
         registers the new ones through the registry's validators and --requestable marks
         them in --catalogue. Reads a URL only with --allow-network; never guesses an owner, a
         data class or a destination.
inventory
         reads an AWS, Azure, Google Cloud, Okta or Entra export into candidates: an inventory
         records what exists, not what an agent may do, so a candidate starts at the highest
         tier, R4, unless the export declares one, with the decisions a person must make
         (--owner, --data-class, --tier, --endpoint, --method), and --apply registers only
         what is decided. --recipes names the folder of egress-block recipes it points at.
provision
         plan reads the target's access list in the client's own system (Microsoft 365,
         Google Workspace or a SaaS share), names every principal on it and the calls a run
         would make, and creates nothing; apply is a dry run unless --apply is given, and then
         registers the grant in --store and appends one line naming it to --record; revoke
         removes only the agent's own entry and prints what the provider confirmed (an
         unconfirmed removal exits 1 and leaves the register alone); inspect exits 1 when the
         provider's list and the register have drifted; list and show print the register.
simulate replays the recorded decisions of a journal directory (opened read-only) or of an
         export (verified against its embedded key) against a candidate change document and
         prints what would change: outcomes before and after, per capability and per decision,
         and the limits of the replay. It writes nothing, and fingerprints the source before and
         after to show it; exits 1 when the source changed during the run.
lifecycle
         onboard records an agent's onboarding document (who it is, who answers for it,
         the model identity it claims, its work, scopes and holdings) in the lifecycle
         register, sealed in --journal first when one is given. offboard plans the
         offboarding from that record and the --approvals and --access stores and, only
         with --apply, revokes what a wired revoker can, lists what a person must release
         and seals what was confirmed. Refuses a document with a key the record does not
         define, a holding with neither a revoker nor a person action, and an agent with a
         pending approval, an unexpired entitlement or a store that cannot be read, unless
         --force is given; exits 1 when a programmatic revocation was not confirmed.
store    migrate copies one deployment's file stores under --from (journal/, work/,
         approval/, resources.jsonl, access/) into the PostgreSQL tables --to names,
         re-verifying every record and checking the counts before and after; --dry-run prints
         the plan and writes nothing, and --resume continues a migration whose rows are a
         prefix of the source. Refuses a target that already holds rows (without --resume)
         and a --tenant whose approval or access register also holds another tenant's.
pack     list prints the provider packs of --packs (one JSON file per provider, named after
         it), show prints what one would register, and install registers its capabilities
         and resources for --tenant in the registry file (--dry-run prints it and writes
         nothing). Refuses a pack whose owners are still the placeholder without --owner, an
         id and version or a resource already registered, resources into a registry of
         another tenant, and a file holding anything shaped like credential material.
secret put seals the credential read from standard input (--value-stdin; never an
         argument) for --name in the tenant's custody, rotating a name already stored.
secret list prints the tenant's references, never their material (--json prints them as
         JSON).
secret rotate replaces the material of an existing reference (named by --name or
         --secret-ref) with the value read from standard input.
secret delete removes a reference once --confirm repeats its reference id.
secret keygen writes a new 32-byte master key in base64 to --out (mode 0600, never replacing
         an existing file). Every access to custody is logged in its access log.
coverage reconciles one tenant's sealed journal (opened read-only) with a rail evidence
         file and prints the coverage figures in basis points, what was not counted and
         why, what coverage does not prove, and the canonical coverage attestation; --json
         prints the attestation alone.
report   verifies an export as verify does and writes the evidence report as Markdown, or
         with --html as one self-contained HTML page, quoting and re-checking a coverage
         attestation when --attestation names one. Exits 1 when the report is FAILED.
evidence pack builds an examiner's directory (tevu.evidence-pack/1) from one tenant's journal
         and export: the export, the key supplied out of band, the bound records sidecar, the
         verification result, the coverage attestation, the report, fixed scope documents,
         the trace of one decision with its inclusion proof, the verifier guide (and a copy
         of tevuverify when TEVUVERIFY, the search path or the program's directory holds
         one), SHA256SUMS and MANIFEST.json. Builds the pack in a hidden sibling of --out
         and renames it into place whole, so a run that fails leaves --out as it was (absent,
         or the earlier pack); refuses a non-empty --out that holds no earlier pack. Exits 1
         when the export does not verify; the pack is put in place so the failure can be
         inspected.
evidence verify checks a pack offline against --pubkey: the export, the sidecar binding, the
         manifest and every listed file's hash; a file the manifest does not list fails it.
action-bundle build writes one .tar.gz of one tenant's coverage attestation,
         integrity statement, control matrix, export copy and bundle.json with the source
         revision (git rev-parse HEAD unless --revision) and every member's hash; the tsa
         and witness statuses read absent, invalid or verified (a witness only when the
         trust file pins it). Two builds of the same inputs differ only in the build times
         (generated_at in control_matrix.json, created_at in bundle.json) and the hashes
         over them; member order, file times, owners and modes are fixed. An export that
         does not bind to the journal is built with integrity invalid, not refused.
action-bundle verify re-hashes every member against SHA256SUMS and bundle.json.
journal  recover opens a journal directory for writing and closes it at once: the open
         re-verifies every line and puts right what an interrupted writer left (a torn last
         line is kept in a side file beside its data file), and nothing is added. A
         read-only command that finds a journal needing this refuses and names it.
demo     runs one governed action end to end in this process: the capability --capability
         of --registry is decided, executed against a local fake rail with its credential
         injected from custody (--store, --master-key) and sealed in --journal with its
         receipt; it prints whether the rail received the credential, whether the agent's
         response or the journal holds it, and the run's coverage, and --evidence writes the
         rail's evidence for coverage. Needs the capability registered with a custody
         credential of --tenant and a journal directory of its own: a second run over the
         same journal fails, as the action was already executed.
demo-platform
         runs the platform's walk-through in this process, serving its console and gateway on
         loopback only while it runs: work with a budget, an approval decided by a person,
         an access request granted, an observation under pass_through custody, the journal
         witnessed and then tampered on purpose so that verification must fail (--pristine
         keeps the sealed copy from before). Needs a registry of its own holding the four
         capabilities it names and the resource it reads back, a custody credential of
         --tenant, a caller-authentication key and a witness key; prints a FAIL line for
         each claim it could not demonstrate and then exits 1.
)";

// Last line of the help text. Unlike the raw literals above, this is an ordinary literal, so its
// \n is an escape that becomes a real line end; typed inside a raw literal, the same two
// characters would be shown as a backslash and an n. That newline also ends the whole text, so a
// caller that writes the text as it stands leaves the cursor on a fresh line. The numbers are
// words only: nothing here makes a command return them. Several paragraphs above repeat code 1 for
// a particular failure, so a change of meaning has to be made there as well.
constexpr std::string_view kClosing =
    "exit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.\n";

// Joins the pieces in reading order: synopsis, audit paragraphs, operator paragraphs, closing
// line. It relies on one rule: a piece ends in exactly one newline and does not begin with one. A
// single newline added between two pieces then shows as one blank line. With all four pieces
// present the result is the sum of their lengths plus 3 separators; were the operator text empty,
// it would be the other three plus 2. The pieces are appended byte for byte with no formatting
// pass, so a percent sign or brace in them would come out as written. UsageText calls this once
// and keeps the result.
std::string BuildUsage() {
  // The conversion is written out because std::string takes a string_view only through an explicit
  // constructor; copy initialisation with an equals sign would not compile. It copies the synopsis
  // into a buffer the function owns, which the appends below can extend while the constant stays
  // untouched. The raw literal opens directly after its parenthesis, so the text starts with the
  // program's title and not with an empty line. A raw literal of this form ends at the first
  // closing parenthesis followed directly by a double quote, so that pair must not appear inside
  // any of the help texts.
  std::string usage(kSynopsis);
  // The synopsis already ends its last line with a newline, so this second one makes the empty
  // line before the paragraphs. If an edit moved the closing delimiter up onto the last synopsis
  // line, this newline would merely end that line and the blank line would vanish.
  usage += '\n';
  // Added without a test, unlike the operator text: the audit paragraphs are a fixed part of the
  // layout. Were they emptied, the separator before them and the one after would meet and leave
  // two blank lines in a row. They come before the operator paragraphs, so a reader meets verify,
  // prove, inspect, keygen and version first, although the synopsis lists version ahead of the
  // capability commands and the rest in one run.
  usage += kAuditParagraphs;
  // Ties the separator to the text it introduces, so that both appear or neither does. With text
  // present, the output runs audit, blank line, operator, blank line, closing line. With an empty
  // constant, the branch adds nothing and the output runs audit, blank line, closing line. Adding
  // the newline outside the test would give the empty case two newlines after the audit text's
  // own, which is two blank lines before the exit codes. The constant is fixed at compile time, so
  // the outcome is the same on every run of one build.
  if (!kOperatorParagraphs.empty()) {
    // Goes in before the paragraphs because it separates them from the audit text above; the
    // newline that follows them is added after the branch, since the closing line needs it in
    // either case.
    usage += '\n';
    // Copied whole, with its line breaks and the leading spaces of its continuation lines, as
    // nothing here wraps or indents text. The width and the hanging indent that the reader sees
    // are therefore exactly those typed in the literal, and a reworded paragraph has to be broken
    // into lines by hand. Tabs or trailing spaces would be shown too.
    usage += kOperatorParagraphs;
  }
  // Sits outside the branch because the closing line follows a blank line whichever piece came
  // last. It works after either one, since the audit and operator texts both end in a newline:
  // that one ends the last paragraph's line, and this one makes the empty line.
  usage += '\n';
  // Has to be the last append: the closing line brings its own final newline, so the finished text
  // ends in one newline, and a separator added after it would leave a stray empty line at the end
  // of the help.
  usage += kClosing;
  // Returns the string by value, so ownership passes to the caller and the local buffer is moved
  // or built in place, not copied as text. A view of the local must not be returned instead,
  // because its characters would be gone once the function ends. Views taken earlier in the
  // function would be no better, as each append may move the characters to a larger buffer.
  return usage;
}

}  // namespace

// Gives out the complete help text as a view that the caller must not free and need not copy. The
// text is built on the first call, so a run that does not ask for it does not pay for joining it.
// Successive calls return the same characters at the same address. The view stays good until
// static objects are destroyed at exit; a destructor that runs after this string's own, such as
// that of a static object finished before the first call here, must not read it.
std::string_view UsageText() {
  // The language runs this initialiser once, even when several threads make the first call
  // together: one builds the string and the others wait for it. If building it throws, for
  // instance when memory runs out, the static counts as not initialised and the next call tries
  // again, so a half-joined text is not seen. Both words in the declaration matter. Without
  // static, the returned view would point into a string destroyed on return; const keeps later
  // code here from changing the string, which could move or alter characters that callers already
  // hold views of.
  static const std::string usage = BuildUsage();
  // Converts to a view of pointer and length without copying the text. Because it spans the whole
  // string, the byte after its end is the string's terminating null, but a part cut from it, such
  // as one line, has no such terminator and has to be written by its length.
  return usage;
}

}  // namespace tevu::tevuctl
