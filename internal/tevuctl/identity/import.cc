// `identity import`: reads a directory, plans what it changes in the
// operator register, and applies the plan: revocations first, then one
// sealed record per change, then the register file.
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/access/access.h"
#include "internal/base/flags/flags.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/identity/apply.h"
#include "internal/identity/csv_source.h"
#include "internal/identity/plan.h"
#include "internal/identity/register.h"
#include "internal/identity/revocation.h"
#include "internal/identity/scim.h"
#include "internal/identity/workos.h"
#include "internal/journal/journal.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/identity/identity.h"
#include "internal/tevuctl/identity/json.h"
#include "internal/tevuctl/outside.h"
#include "internal/tevuctl/person_act.h"

namespace tevu::tevuctl::identity {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// An import runs in two halves, planning and applying. CmdIdentityImport checks the flags, applies
// --map to the opened register, and builds a second register that keeps the loaded rows under the
// new mapping; PlanIdentityImport compares the directory with that second one. The plan is
// printed, and unless this is a dry run ApplyIdentityImport judges the operator against the second
// register and applies the plan to the first. Order carries meaning: rows are copied before --map
// touches them, and the register file is locked before the journal or access register is opened.
// Usage, opening and output errors exit with 2, refused or failed work with 1.
constexpr std::string_view kPrefix = "tevuctl identity import: ";

// The largest CSV export read from a file; a directory of the row ceiling
// with generous rows stays well inside it.
constexpr size_t kMaxCSVBytes = size_t{256} << 20;

// csv_path, scim_url and workos select the source, and the other fields only refine one of them.
// CmdIdentityImport makes sure exactly one is set before OpenSource runs, because OpenSource tests
// CSV, then WorkOS, and takes whatever is left as SCIM. Refinements of a source that was not
// selected are not read.
struct SourceOpts {
  std::string csv_path;
  std::string scim_url;
  std::string scim_token_file;
  bool workos = false;
  std::string workos_key_file;
  std::string workos_directory;
  std::string workos_client_id;
  std::string workos_base_url;
  bool workos_unverified = false;
};

// An opened directory source with what it needs kept alive beside it.
struct OpenedSource {
  // Owns the source; PlanIdentityImport reads users and groups through it.
  std::unique_ptr<identity::DirectoryImport> source;
  // Not owned, and null for CSV and SCIM. EnrichWorkOSMemberships uses that null to decide that
  // there are no extra memberships to read.
  identity::WorkOS* workos = nullptr;  // the same source when it is WorkOS
  // Set only for SCIM, whose source was configured with a raw pointer to it. It is held here so
  // that it still exists when the directory is read after OpenSource has returned.
  std::unique_ptr<base::http::Transport> transport;
  // Names the source in the printed plan and in the plan options: the CSV path (or "-"), the SCIM
  // URL, or "workos:" and the directory id.
  std::string label;
};

// A sleep supplied by `outside` replaces everything here, the context checks included. Otherwise
// the context is checked on both sides of the wait, since sleep_for cannot be interrupted: a
// cancellation that arrives during the pause is reported only once the pause is over.
Result<void> Pause(const Outside& outside, const base::Context* ctx, base::Duration d) {
  if (outside.sleep) return outside.sleep(ctx, d);
  if (std::optional<base::Error> e = base::ContextErr(ctx)) return *e;
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
  if (std::optional<base::Error> e = base::ContextErr(ctx)) return *e;
  return base::Ok();
}

// The first of the values that is non-blank after trimming, trimmed.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  if (std::string_view t = TrimSpace(a); !t.empty()) return std::string(t);
  // When both are blank the result is empty. OpenWorkOSSource reports that as a missing setting
  // for the client id and the directory, but passes an empty base URL on to NewWorkOS.
  return std::string(TrimSpace(b));
}

// Settings are resolved in the order key, client id, directory, so with several missing the error
// names the first of them. A command-line value wins over its environment variable.
Result<OpenedSource> OpenWorkOSSource(const SourceOpts& o, const Io& io) {
  const Env& env = io.env;
  std::string key;
  if (!o.workos_key_file.empty()) {
    // A key file that turns out empty is a mistake to report, not a reason
    // to reach for whatever the environment holds.
    Result<std::string> raw = secret::ReadGuardedFile(o.workos_key_file, io.fs);
    if (!raw) return Errorf("read the WorkOS API key: %w", raw.error());
    key = std::string(TrimSpace(*raw));
  } else {
    key = std::string(TrimSpace(env.Get("WORKOS_API_KEY")));
  }
  if (key.empty()) {
    return base::Error::New(
        "WorkOS API key is required: set --workos-api-key-file or WORKOS_API_KEY");
  }
  // Unlike the key file, a blank flag value here falls through to the environment, because
  // FirstNonBlank looks at the trimmed text and not at whether the flag was given.
  const std::string client_id = FirstNonBlank(o.workos_client_id, env.Get("WORKOS_CLIENT_ID"));
  if (client_id.empty()) {
    return base::Error::New(
        "WorkOS client id is required: set --workos-client-id or WORKOS_CLIENT_ID");
  }
  const std::string directory = FirstNonBlank(o.workos_directory, env.Get("WORKOS_DIRECTORY_ID"));
  if (directory.empty()) {
    return base::Error::New(
        "WorkOS directory id is required: set --workos-directory or WORKOS_DIRECTORY_ID");
  }
  const std::string base_url = FirstNonBlank(o.workos_base_url, env.Get("WORKOS_BASE_URL"));
  // Either switch is enough. The variable must read exactly "true" after trimming; "1" or "TRUE"
  // leaves the permission off.
  const bool allow_live =
      o.workos_unverified || TrimSpace(env.Get("TEVU_IDENTITY_WORKOS_UNVERIFIED")) == "true";
  Result<std::unique_ptr<identity::WorkOS>> w =
      identity::NewWorkOS(identity::WorkOSConfig{.client_id = client_id,
                                                 .api_key = key,
                                                 .base_url = base_url,
                                                 .directory_id = directory,
                                                 .allow_unverified_live = allow_live});
  if (!w) return w.error();
  OpenedSource out;
  // The raw pointer has to be taken before the next line moves ownership out. Taken afterwards it
  // would be null, and the membership reads would be skipped without an error.
  out.workos = w->get();
  out.source = *std::move(w);
  out.label = "workos:" + directory;
  return out;
}

Result<OpenedSource> OpenSource(const SourceOpts& o, Io& io) {
  OpenedSource out;
  if (!o.csv_path.empty()) {
    out.label = o.csv_path;
    identity::CSVConfig config{.source = o.csv_path};
    Result<std::unique_ptr<identity::CSV>> csv;
    // Standard input is handed over as a stream, so the byte ceiling in the other branch concerns
    // named files only.
    if (o.csv_path == "-") {
      csv = identity::NewCSV(&io.in, config);
    } else {
      Result<std::string> bytes = fsutil::ReadFileAtMost(o.csv_path, kMaxCSVBytes, io.fs);
      if (!bytes) return bytes.error();
      // The ceiling is 256 << 20, or 268435456 bytes, and content of exactly that size passes.
      if (bytes->size() > kMaxCSVBytes) {
        return Errorf("CSV export %s is larger than %d bytes", o.csv_path,
                      static_cast<int64_t>(kMaxCSVBytes));
      }
      std::istringstream in(*std::move(bytes));
      csv = identity::NewCSV(&in, config);
    }
    if (!csv) return csv.error();
    out.source = *std::move(csv);
    return out;
  }
  if (o.workos) return OpenWorkOSSource(o, io);
  // Stays empty when no token file is named, and NewSCIM then receives the empty token.
  std::string token;
  if (!o.scim_token_file.empty()) {
    Result<std::string> raw = secret::ReadGuardedFile(o.scim_token_file, io.fs);
    if (!raw) return Errorf("read the SCIM token: %w", raw.error());
    token = std::string(TrimSpace(*raw));
  }
  Result<std::unique_ptr<base::http::CurlTransport>> t = base::http::CurlTransport::New({});
  if (!t) return t.error();
  Result<std::unique_ptr<identity::SCIM>> scim = identity::NewSCIM(
      identity::SCIMConfig{.base_url = o.scim_url, .token = token, .transport = t->get()});
  if (!scim) return scim.error();
  // Moving the unique_ptr hands over ownership but leaves the transport at the same address, so
  // the pointer already stored in the SCIM configuration stays valid. If NewSCIM fails, the
  // transport is released on return.
  out.transport = *std::move(t);
  out.source = *std::move(scim);
  out.label = o.scim_url;
  return out;
}

// A WorkOS user's groups also come from its memberships, one read per user
// with a pause between two reads so a large directory does not trip the
// service's rate limit.
Result<std::vector<identity::Human>> EnrichWorkOSMemberships(const Outside& outside,
                                                             const base::Context* ctx,
                                                             identity::WorkOS* workos,
                                                             std::vector<identity::Human> users) {
  if (workos == nullptr) return users;
  for (size_t i = 0; i < users.size(); ++i) {
    // The pause comes before each user except the first, so n users cost n - 1 pauses. Five users
    // wait 4 × 250 ms, one second in total, and a single user does not wait.
    if (i > 0) {
      if (Result<void> ok = Pause(outside, ctx, kWorkOSMembershipPause); !ok) return ok.error();
    }
    Result<std::vector<std::string>> groups = workos->MembershipsFor(ctx, users[i].subject);
    if (!groups) {
      // One failed read abandons the whole plan. Going on with that user's groups incomplete could
      // make the plan show groups or roles as lost when they were merely not read.
      return Errorf("read WorkOS group memberships for %s: %w", users[i].subject, groups.error());
    }
    // Merged, not replaced: groups that came with the user record keep their position and the
    // memberships add only names not yet present.
    users[i].groups = UnionStrings(users[i].groups, *groups);
  }
  return users;
}

// The register the plan is made against: the rows as loaded, under the
// mapping as --map leaves it. Planning against the remapped rows themselves
// would show a person whose roles --map changed as unchanged, and that
// change would reach the register file without a sealed record.
Result<std::unique_ptr<identity::Register>> PlanningRegister(
    const identity::Register& mapped, std::span<const identity::RegisterActor> loaded, Io& io) {
  // The mapping is held in a local so that the pointer given to NewRegister is valid throughout
  // the call.
  std::unique_ptr<identity::RoleMapping> mapping = mapped.Mapping();
  Result<std::unique_ptr<identity::Register>> reg =
      identity::NewRegister(mapped.TenantID(), mapping.get(), io.clock, io.fs);
  if (!reg) return reg.error();
  // Rows go in as they were before --map, roles included. A single row that Upsert rejects fails
  // the whole step, since a plan against a partial register would misreport the missing people.
  for (const identity::RegisterActor& row : loaded) {
    if (Result<void> ok = (*reg)->Upsert(row); !ok) return ok.error();
  }
  return reg;
}

// Reads users first, adds WorkOS memberships, then reads groups, and passes the combined result to
// PlanImport along with the planning register. A failure at any step returns an error and no
// partial plan.
Result<identity::ImportPlan> PlanIdentityImport(const Outside& outside, const base::Context* ctx,
                                                const identity::Register& planning,
                                                const OpenedSource& src,
                                                std::span<const std::string> remapped) {
  Result<std::vector<identity::Human>> users = src.source->Users(ctx);
  if (!users) return Errorf("read the directory users: %w", users.error());
  Result<std::vector<identity::Human>> enriched =
      EnrichWorkOSMemberships(outside, ctx, src.workos, *std::move(users));
  if (!enriched) return enriched.error();
  Result<std::vector<identity::Group>> groups = src.source->Groups(ctx);
  if (!groups) return Errorf("read the directory groups: %w", groups.error());
  std::vector<identity::Human> people = *std::move(enriched);
  // Computed before the loop below appends register rows, so the memberships reflect only people
  // the directory returned.
  std::map<std::string, std::vector<std::string>> memberships =
      identity::MembershipByGroup(*groups, people);

  // An inactive person the directory no longer lists is not planned at all,
  // yet --map may have changed their roles; they are planned as they stand
  // so that the change is shown and sealed like any other.
  std::set<std::string> listed;
  for (const identity::Human& h : people) {
    std::string_view id = TrimSpace(h.actor_id);
    // A person is keyed by the trimmed actor id, or by the subject when that id is blank. An entry
    // with actor id " bob " and subject "u7" is listed as "bob"; without the actor id it would be
    // "u7".
    listed.emplace(id.empty() ? TrimSpace(h.subject) : id);
  }
  for (const std::string& id : remapped) {
    std::optional<identity::RegisterActor> row = planning.Actor(id);
    // The missing-row test has to come first, because the later ones dereference the row. Active
    // people are passed over since PlanImport itself plans an unlisted active person as a
    // deactivation, agents do not come from the directory, and listed people are already in the
    // list, so adding them would duplicate them.
    if (!row || row->active || row->kind != "human" || listed.contains(row->actor_id)) continue;
    // The values are copied from the register row and the person stays inactive, so being planned
    // does not reactivate them. What can differ is the roles their groups give under the new
    // mapping.
    people.push_back(identity::Human{.subject = row->subject,
                                     .actor_id = row->actor_id,
                                     .email = row->email,
                                     .name = row->name,
                                     .groups = row->groups,
                                     .active = false,
                                     .reports_to = row->reports_to});
  }
  return identity::PlanImport(
      &planning, people,
      identity::PlanOptions{.source = src.label, .memberships = std::move(memberships)});
}

// Puts the separator between parts only: {"a", "b"} with "; " gives "a; b", and an empty list
// gives an empty string.
std::string JoinText(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Each kind of change gets its own block, with actor ids padded to 28 columns so that the details
// line up. The stream is not tested here; the text paths of the command end in FinishOutput, whose
// result becomes the exit code.
void PrintImportPlan(std::ostream& out, const identity::ImportPlan& plan, std::string_view tenant,
                     std::string_view label) {
  out << Sprintf("plan for tenant %s from %s\n", tenant, label);
  for (const identity::PlannedActor& p : plan.created) {
    out << Sprintf("  create     %-28s roles=%s groups=%s\n", p.actor_id,
                   types::RolesDisplayText(p.roles),
                   p.groups.empty() ? std::string("none") : JoinText(p.groups, ","));
  }
  for (const identity::PlannedActor& p : plan.updated) {
    out << Sprintf("  update     %-28s %s\n", p.actor_id, JoinText(p.changes, "; "));
  }
  for (const identity::PlannedActor& p : plan.deactivated) {
    out << Sprintf("  deactivate %-28s (%s)\n", p.actor_id, JoinText(p.changes, "; "));
  }
  for (const identity::PlannedActor& p : plan.skipped) {
    out << Sprintf("  skip       %-28s %s\n", p.actor_id, JoinText(p.changes, "; "));
  }
  // Only the count is printed, as unchanged people need no decision from the operator.
  out << Sprintf("  unchanged  %d\n", static_cast<int64_t>(plan.unchanged.size()));
  out << "summary: " << plan.Summary() << "\n";
}

// The flag values the apply step needs, as typed. A blank access_dir means that no access register
// is opened and no entitlement can be revoked.
struct ApplyInputs {
  std::string identity_path;
  std::string operator_id;
  std::string operator_subject;
  std::string journal_dir;
  std::string access_dir;
  std::string bundle;
  bool as_json = false;
};

// Works with two registers that must not be swapped: `reg` carries the --map changes and the file
// lock and receives the plan, while `as_loaded` has the rows as read and serves only to judge the
// operator. The returned value is the process exit code.
int ApplyIdentityImport(Io& io, identity::Register& reg, const identity::Register& as_loaded,
                        const identity::ImportPlan& plan, const ApplyInputs& in) {
  // The operator's authority is judged on the register as it was read:
  // a --map on this command line cannot lend its own operator the admin
  // role that then permits the import.
  if (Result<identity::ImportRole> role = identity::ImportOperatorRole(as_loaded, in.operator_id);
      !role) {
    return Fail(io, 1, kPrefix, role.error().Message());
  }
  // The register's lock is taken, on a file that still holds what was
  // planned against, before any other store is opened: a refused import
  // changes no store, the journal included, and from here to the register
  // write no other writer comes between.
  if (Result<void> held = reg.HoldFile(); !held) {
    return Fail(io, 1, kPrefix, held.error().Message());
  }
  Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(in.journal_dir, io.fs);
  if (!j) {
    return Fail(io, 2, kPrefix, "open the journal: ", j.error().Message());
  }
  std::unique_ptr<journal::JournalStore> jr = *std::move(j);
  // Built from the command's clock in nanoseconds: a clock standing at 5 seconds gives
  // "tevuctl-identity-import-5000000000". The same value goes to ApplyImport and into the JSON
  // result, so the output can be matched with the journal.
  const std::string correlation =
      "tevuctl-identity-import-" + std::to_string(io.clock.Now().UnixNano());
  std::unique_ptr<access::AccessStore> store;
  // Declared after the store it is built on, so it is destroyed before it. It stays empty without
  // --access.
  std::optional<identity::AccessEntitlementRevocation> revocation;
  // Once the journal is open, each return goes through here. The access store is closed before the
  // journal because it was given a pointer to that journal. The code is worked out before the
  // call, so a failure message is printed first, and close errors do not alter the code.
  auto finish = [&](int code) {
    if (store) (void)store->Close();
    (void)jr->Close();
    return code;
  };
  // When this is skipped, ApplyImport gets a null entitlements pointer. That is enough for a plan
  // that deactivates nobody.
  if (!TrimSpace(in.access_dir).empty()) {
    access::Options o;
    o.dir = in.access_dir;
    o.journal = jr.get();
    o.bundle_id = in.bundle;
    o.clock = &io.clock;
    o.fs = &io.fs;
    Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
    if (!st) {
      return finish(Fail(io, 2, kPrefix, "open the access register: ", st.error().Message()));
    }
    store = *std::move(st);
    revocation.emplace(*store);
  }
  // The plan was computed on the planning register but is applied to `reg`, so the stored mapping
  // and the changed rows are written together. The first argument, the context, is null, so this
  // step gets no deadline or cancellation from the command.
  identity::ApplyOutcome applied = identity::ApplyImport(
      nullptr, &reg, plan, jr.get(),
      identity::ApplyOptions{.operator_id = in.operator_id,
                             .operator_subject = in.operator_subject,
                             .correlation_id = correlation,
                             .bundle_id = in.bundle,
                             .clock = [&io] { return io.clock.Now(); },
                             .entitlements = revocation ? &*revocation : nullptr});
  if (applied.error) {
    // Without --access nothing can withdraw a deactivated person's
    // entitlements, so the refusal names the flag that lets the import go on.
    if (!revocation && base::Is(*applied.error, identity::ErrNotConfigured())) {
      return finish(Fail(io, 1, kPrefix, applied.error->Message(),
                         "; pass --access with the access register whose live entitlements the "
                         "deactivation revokes"));
    }
    // With --access given, an error of the same kind is printed without the hint, which would tell
    // the operator to pass a flag they already passed.
    return finish(Fail(io, 1, kPrefix, applied.error->Message()));
  }
  const identity::ApplyResult& r = applied.result;
  if (in.as_json) {
    // In JSON mode this is a second document on standard output, after the plan. WriteJSON flushes
    // and tests the stream itself, so success can return 0 directly. A failure here exits with 2
    // although the import has already been applied.
    Result<void> ok = WriteJSON(
        io.out, identityjson::ApplyDoc{.correlation_id = correlation,
                                       .role = types::String(r.role),
                                       .bootstrap = r.bootstrap,
                                       .intent_ids = base::List<std::string>(r.intent_ids),
                                       .register_path = in.identity_path});
    if (!ok) {
      return finish(Fail(io, 2, kPrefix, ok.error().Message()));
    }
    return finish(0);
  }
  if (r.bootstrap) {
    io.out << "bootstrap import: the register was empty, so this import created its first admin\n";
  }
  io.out << Sprintf("applied by %s under role %s: %s\n", in.operator_id, types::String(r.role),
                    plan.Summary());
  io.out << "register: " << in.identity_path << "\n";
  for (const std::string& id : r.intent_ids) io.out << "sealed: " << id << "\n";
  // As in the JSON branch, a failing code at this point speaks of the output and not of the
  // import, which is complete by now.
  return finish(FinishOutput(io, kPrefix));
}

}  // namespace

// Arguments are checked from cheap to costly: flag syntax, required values, store flags, the
// register, the mappings, and only then the directory source. A mistyped --map is therefore
// reported before any credential file is read or service contacted.
int CmdIdentityImport(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("identity import", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  SourceOpts src;
  std::string* identity_path =
      fs.String("identity", "", "operator register file (created when absent)");
  fs.StringVar(&src.csv_path, "csv", "", "CSV export of the directory (- reads stdin)");
  fs.StringVar(&src.scim_url, "scim", "",
               "SCIM base URL, e.g. https://directory.example.com/scim/v2");
  fs.StringVar(&src.scim_token_file, "scim-token-file", "", "file holding the SCIM bearer token");
  fs.BoolVar(&src.workos, "workos", false,
             "read WorkOS Directory Sync (GET /directory_users and /directory_groups)");
  fs.StringVar(&src.workos_key_file, "workos-api-key-file", "",
               "file holding the WorkOS API key; otherwise WORKOS_API_KEY");
  fs.StringVar(&src.workos_directory, "workos-directory", "",
               "Directory Sync id (directory_...); otherwise WORKOS_DIRECTORY_ID");
  fs.StringVar(&src.workos_client_id, "workos-client-id", "",
               "WorkOS client id; otherwise WORKOS_CLIENT_ID");
  fs.StringVar(&src.workos_base_url, "workos-base-url", "",
               "WorkOS API base URL; otherwise WORKOS_BASE_URL or " +
                   std::string(identity::kWorkOSLiveBaseURL));
  fs.BoolVar(&src.workos_unverified, "workos-unverified", false,
             "permit the live WorkOS API (" + std::string(identity::kWorkOSLiveBaseURL) +
                 "), which this adapter has never been tested against; a rehearsal override");
  std::string* tenant = fs.String("tenant", "", "tenant the register belongs to");
  std::string* operator_id = fs.String("operator", "", "directory actor applying the import");
  std::string* operator_subject =
      fs.String("operator-subject", "", "the operator's identity-provider subject");
  std::string* journal_dir = fs.String("journal", "", "journal directory for the sealed records");
  std::string* access_dir = fs.String(
      "access", "",
      "access-request store a deactivation revokes live entitlements from; required when the "
      "plan deactivates anyone");
  std::string* bundle =
      fs.String("bundle", DefaultBundleID(), "policy bundle the sealed records name");
  bool* dry_run = fs.Bool("dry-run", false, "print the plan and write nothing");
  bool* as_json = fs.Bool("json", false, "print the plan and result as JSON");
  std::vector<std::string> maps;
  // Holds a pointer to `maps`, so parsing fills that vector in command-line order.
  MapFlag map_flag(&maps);
  fs.Var(map_flag, "map", "group=roles mapping, e.g. --map tevu-approvers=approver (repeatable)");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help arrives as a parse error but counts as success; any other parse error is
    // a usage error.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;

  if (TrimSpace(*identity_path).empty() || TrimSpace(*tenant).empty() ||
      TrimSpace(*operator_id).empty()) {
    return Fail(io, 2, kPrefix, "-identity, -tenant and -operator are required");
  }
  // Adds up the selected sources: none gives 0 and --csv with --workos gives 2, both refused. An
  // empty --csv or --scim value counts as not given.
  if (int(src.workos) + int(!src.csv_path.empty()) + int(!src.scim_url.empty()) != 1) {
    return Fail(io, 2, kPrefix, "provide exactly one of -csv, -scim, or -workos");
  }
  if (!*dry_run && TrimSpace(*journal_dir).empty()) {
    return Fail(io, 2, kPrefix,
                "-journal is required unless -dry-run is set; an import without evidence is "
                "refused");
  }
  const StoreFlag kinds[] = {{"journal", *journal_dir, fsutil::StoreKind::kJournal},
                             {"access", *access_dir, fsutil::StoreKind::kAccess}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, k.error().Message());
  }

  Result<std::unique_ptr<identity::Register>> opened =
      identity::OpenRegister(*identity_path, *tenant, io.clock, io.fs);
  if (!opened) {
    return Fail(io, 2, kPrefix, opened.error().Message());
  }
  std::unique_ptr<identity::Register> reg = *std::move(opened);
  // This copy has to be made before the --map loop, because SetGroupRoles changes the roles of
  // rows inside `reg`. The planning register needs the earlier roles to show such changes as
  // changes.
  const std::vector<identity::RegisterActor> loaded = reg->Actors();

  std::set<std::string> remapped_set;
  for (const std::string& text : maps) {
    // The split is at the first "=", so "ops=admin,approver" maps group "ops" to two roles, and a
    // group name containing "=" cannot be written this way.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      return Fail(io, 2, kPrefix, Sprintf("-map %q is not group=role", text));
    }
    Result<std::vector<types::Role>> roles = IdentityRoles(std::string_view(text).substr(eq + 1));
    if (!roles) {
      return Fail(io, 2, kPrefix, roles.error().Message());
    }
    Result<std::vector<std::string>> changed =
        reg->SetGroupRoles(std::string_view(text).substr(0, eq), *roles);
    if (!changed) {
      return Fail(io, 2, kPrefix, changed.error().Message());
    }
    // Two mappings may affect the same person; the set keeps one entry for each id and yields them
    // sorted, so the order of additions to the plan does not depend on the order of the flags.
    remapped_set.insert(changed->begin(), changed->end());
  }
  const std::vector<std::string> remapped(remapped_set.begin(), remapped_set.end());

  // Planned and judged against the rows as loaded; with no --map that is
  // the register itself.
  Result<std::unique_ptr<identity::Register>> planning = PlanningRegister(*reg, loaded, io);
  if (!planning) {
    return Fail(io, 2, kPrefix, planning.error().Message());
  }

  Result<OpenedSource> source = OpenSource(src, io);
  if (!source) {
    return Fail(io, 2, kPrefix, source.error().Message());
  }
  Result<identity::ImportPlan> plan =
      PlanIdentityImport(OutsideOf(io), nullptr, **planning, *source, remapped);
  // A directory that cannot be read or planned is a failed operation and exits with 1, whereas a
  // source that cannot be opened exits with 2 above.
  if (!plan) {
    return Fail(io, 1, kPrefix, plan.error().Message());
  }

  // The plan goes out before any change is made. If its JSON cannot be written the command stops
  // here, with the register and journal untouched by the apply step.
  if (*as_json) {
    Result<void> ok =
        WriteJSON(io.out, identityjson::PlanDoc{.dry_run = *dry_run,
                                                .source = source->label,
                                                .plan = identityjson::PlanDocOf(*plan)});
    if (!ok) {
      return Fail(io, 2, kPrefix, ok.error().Message());
    }
  } else {
    PrintImportPlan(io.out, *plan, *tenant, source->label);
  }
  // Returns before the register lock is taken and before the journal or access register is opened,
  // which is why a dry run needs no --journal.
  if (*dry_run) {
    io.out << "dry run: nothing was written\n";
    return FinishOutput(io, kPrefix);
  }
  // `reg` comes first as the register to change, then the planning register as the one to judge
  // the operator by.
  return ApplyIdentityImport(io, *reg, **planning, *plan,
                             ApplyInputs{.identity_path = *identity_path,
                                         .operator_id = *operator_id,
                                         .operator_subject = *operator_subject,
                                         .journal_dir = *journal_dir,
                                         .access_dir = *access_dir,
                                         .bundle = *bundle,
                                         .as_json = *as_json});
}

}  // namespace tevu::tevuctl::identity
