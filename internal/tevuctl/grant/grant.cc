// The grant family's dispatcher and usage text, and what every action shares.
#include "internal/tevuctl/grant/grant.h"

#include <algorithm>
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/directory/seal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/close.h"
#include "internal/tevuctl/outside.h"

namespace tevu::tevuctl::grant {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Routes a grant subcommand to its handler and supplies the steps the handlers share: turning
// duration flags into a request shape, opening the stores, and settling acts the journal records
// but the access register does not. Flag text flows through ResolveGrantShape, which parses it,
// hands it to ShapeFromDuration for the rules of the chosen duration, and then refuses flags that
// belong to another duration. The access register writes its evidence through a journal it does
// not own, so both travel in one AccessOwningJournal, opened journal first and closed register
// first. Helpers that return Result leave printing to the caller; the two that return int print to
// io.err themselves and give 2 to stop or 0 to go on.
constexpr std::string_view kGrantUsage =
    R"(tevuctl grant - access durations (ADR-010)

usage:
  tevuctl grant request --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --actor <id> --capability <id>[@version]
                        --duration just_in_time|standing|scheduled_window|work_bound|break_glass
                        --justification <text> --work <id>
                        [--actions read,write] [--tier R0..R4] [--resource <id>]
                        [--data-class public|internal|pii|phi|financial] [--budget <usd>]
                        [--work-store <dir>] [--identity <file>] [--team <id>]
                        [--surface <id>] [--ttl <duration>] [--review-days <n>]
                        [--registry <file>]
                        [--window-start HH:MM --window-end HH:MM --window-timezone <IANA>]
                        [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant approve --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --request <id> --operator <person> --identity <file>
                        [--reason <text>] [--ttl <duration>] [--review-days <n>] [--budget <usd>]
                        [--work-store <dir>] REQUIRED when the request is work_bound,
                        because approving it blind would issue a grant that reads
                        as already ended
                        [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant deny    --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --request <id> --operator <person> --identity <file> --reason <text>
                        [--work-store <dir>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant return  --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --request <id> --operator <person> --identity <file> --reason <text>
                        [--work-store <dir>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant escalate --access <dir> --approvals <dir> --journal <dir> --tenant <id>
                        --request <id> --operator <person> --identity <file> --reason <text>
                        [--work-store <dir>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant review  --access <dir> --journal <dir> --tenant <id> --request <id>
                        --operator <person> --identity <file>
                        [--note <text>] [--bundle <id>] [--now <RFC3339>] [--json]
  tevuctl grant list    --access <dir> --tenant <id>
                        [--due] [--open-reviews] [--within <duration>] [--json]
  tevuctl grant revoke  --access <dir> --journal <dir> --tenant <id> --request <id>
                        --operator <person> --identity <file>
                        [--reason <text>] [--bundle <id>] [--now <RFC3339>] [--json]

Shapes and what each one needs:
  just_in_time      --ttl; the window is the control; nothing survives it.
  standing          --review-days (default 90, at most 365); the REVIEW is the control; the
                    grant expires at its review date and must be re-attested; a review taken
                    while it is live extends it by one more bounded window; it REQUIRES
                    --registry, because a standing grant must be strictly narrower than what
                    just-in-time access could grant on demand for the same capability.
  scheduled_window  --ttl plus --window-start/--window-end/--window-timezone; the HOURS are
                    the control; outside them it authorises nothing, and the refusal names
                    the window.
  work_bound        --ttl and --work plus --work-store; the WORK is the control; the grant
                    ends when the work's deadline passes or the work reaches a terminal
                    state, whichever is first.
  break_glass       --ttl, bounded by the deployment's emergency ceiling, 15m by default;
                    short, loud, and carrying a MANDATORY post-hoc review obligation that
                    stays open until a person closes it; the count of open ones is on the
                    console's access page.

exit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.
)";

// The int64_t factor makes the final multiplication 64-bit. One day is 86,400,000,000,000 ns,
// which would not fit in 32 bits; 365 days is about 3.15e16, far inside the int64 range.
constexpr int64_t kDayNanos = 24 * 3600 * int64_t{1000000000};

}  // namespace

// The same text is given to the family table in CmdGrant, so both routes to the usage show
// identical wording.
std::string_view GrantUsageText() { return kGrantUsage; }

int CmdGrant(std::span<const std::string> args, Io& io) {
  // Static storage keeps the table alive for kGrant, which is itself static and is set up from it
  // once. A new action needs a row here as well as its paragraph in the usage text, since neither
  // is derived from the other.
  static const FamilyAction kActions[] = {
      {"request", CmdGrantRequest}, {"approve", CmdGrantApprove},   {"deny", CmdGrantDeny},
      {"return", CmdGrantReturn},   {"escalate", CmdGrantEscalate}, {"review", CmdGrantReview},
      {"revoke", CmdGrantRevoke},   {"list", CmdGrantList},
  };
  static const Family kGrant{.name = "grant", .actions = kActions, .usage = kGrantUsage};
  return RunFamily(kGrant, args, io);
}

// Blank text gives a zero duration rather than an error, because whether a ttl is needed depends
// on the duration, which is not known here. ShapeFromDuration makes that decision, and it treats a
// zero ttl as one that was not given.
Result<base::Duration> ParseGrantTTL(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return base::Duration();
  Result<base::Duration> d = base::ParseDuration(text);
  if (!d) {
    return base::Error::New("--ttl must be a duration such as 2h30m: " + d.error().Message());
  }
  // Refused here so that a negative value gets its own message; further on, the "<= 0" tests would
  // report it as a missing ttl, and the standing branch, which tests only for "> 0", would let it
  // through.
  if (d->Nanoseconds() < 0) return base::Error::New("--ttl cannot be negative");
  return *d;
}

// Zero days means the flag was not given and selects the default, cut down to the maximum. With a
// default of 90 and a maximum of 30, 0 yields 30 days, 30 is accepted and 31 is refused. An
// explicit value is refused when too large, not shortened, so the caller gets the window asked for
// or an error.
Result<base::Duration> StandingReviewWindow(int64_t review_days, int max_standing_days) {
  if (review_days < 0) return base::Error::New("--review-days cannot be negative");
  int64_t days = review_days;
  if (days == 0) {
    // With a maximum of zero or less, an unset value yields a zero-length window and no error,
    // while an explicit 1 fails the test below because 1 is greater than the maximum.
    if (max_standing_days <= 0) {
      days = 0;
    } else {
      // The template argument is spelled out because the maximum is an int, and std::min cannot
      // deduce one type from mixed operands.
      days = std::min<int64_t>(access::kDefaultStandingDays, max_standing_days);
    }
  } else if (days > max_standing_days) {
    return Errorf(
        "--review-days %d exceeds the maximum standing window of %d day(s); a standing grant "
        "must be re-attested, and the review is the control that replaces the window",
        days, max_standing_days);
  }
  return base::Duration::FromNanos(days * kDayNanos);
}

// Applies the rules of one duration and fills only the fields that duration uses: standing sets
// review_ttl and leaves ttl at its default, scheduled_window sets ttl and window, and the others
// set ttl alone. It does not object to a stray review_days or window; ResolveGrantShape does that,
// so calling this function directly skips those refusals.
Result<GrantRequestShape> ShapeFromDuration(const types::AccessDuration& shape, base::Duration ttl,
                                            int64_t review_days, const access::Window& window,
                                            int max_standing_days,
                                            base::Duration max_break_glass_ttl) {
  GrantRequestShape out;
  out.shape = shape;
  using D = types::AccessDurationNames;
  if (shape == D::kStanding) {
    // A zero ttl passes, since it cannot be told apart from an absent flag once parsed.
    if (ttl.Nanoseconds() > 0) {
      return base::Error::New(
          "--ttl and --duration standing name two different lives; a standing grant's life is "
          "its review window (--review-days), and a ttl it did not ask to be held to is refused "
          "rather than ignored");
    }
    Result<base::Duration> review = StandingReviewWindow(review_days, max_standing_days);
    if (!review) return review.error();
    out.review_ttl = *review;
    return out;
  }
  if (shape == D::kBreakGlass) {
    if (ttl.Nanoseconds() <= 0) {
      return base::Error::New(
          "--duration break_glass requires --ttl: even emergency access ends, and a shorter one "
          "ends sooner");
    }
    // The limit is inclusive: with a ceiling of 15m, a ttl of 15m is accepted and 16m is refused.
    // The missing-ttl test comes first, so a zero ttl is not taken for a short one that fits.
    if (ttl.Nanoseconds() > max_break_glass_ttl.Nanoseconds()) {
      return Errorf(
          "--ttl %s exceeds the maximum break-glass ttl of %s; break-glass is short because its "
          "review is post-hoc, and a longer window is a standing grant wearing an emergency's "
          "name",
          ttl.String(), max_break_glass_ttl.String());
    }
    out.ttl = ttl;
    return out;
  }
  if (shape == D::kScheduledWindow) {
    if (ttl.Nanoseconds() <= 0) {
      return base::Error::New(
          "--duration scheduled_window requires --ttl: a scheduled grant still ends, and the ttl "
          "is when");
    }
    // The window is checked after the ttl, so a request that lacks both hears about the ttl first.
    // It is copied into the shape only once it has validated.
    if (Result<void> ok = window.Validate(); !ok) {
      return Errorf("--window-start/--window-end/--window-timezone: %v", ok.error().Message());
    }
    out.ttl = ttl;
    out.window = window;
    return out;
  }
  // Reached by every duration not handled above, which includes just_in_time and work_bound. The
  // --work and --work-store needs of work_bound are not checked here; OpenGrantWork refuses a
  // blank store directory. A duration added later would also land here and be held to nothing more
  // than a positive ttl.
  if (ttl.Nanoseconds() <= 0) {
    return base::Error::New(
        "--ttl is required: an entitlement with no expiry is a scope rewrite, not an "
        "entitlement");
  }
  out.ttl = ttl;
  return out;
}

// Errors surface in a fixed order: unknown duration, unreadable ttl, the rules of the duration
// itself, then flags that do not belong to it. For just_in_time with a ttl of 2h30m and 30 review
// days, the shape is built successfully and the request is then refused for the review days.
Result<GrantRequestShape> ResolveGrantShape(std::string_view duration, std::string_view ttl_raw,
                                            int64_t review_days, const access::Window& window,
                                            int max_standing_days,
                                            base::Duration max_break_glass_ttl) {
  Result<types::AccessDuration> shape = types::ParseAccessDuration(duration);
  if (!shape) return shape.error();
  Result<base::Duration> ttl = ParseGrantTTL(ttl_raw);
  if (!ttl) return ttl.error();
  Result<GrantRequestShape> out =
      ShapeFromDuration(*shape, *ttl, review_days, window, max_standing_days, max_break_glass_ttl);
  if (!out) return out.error();
  using D = types::AccessDurationNames;
  // An explicit --review-days 0 equals the flag being absent, so it passes for any duration. A
  // negative value on a non-standing duration is caught here, because StandingReviewWindow runs
  // only for standing.
  if (review_days != 0 && !(*shape == D::kStanding)) {
    return Errorf(
        "--review-days is a standing bound and --duration is %s; a review horizon on a grant "
        "whose control is the clock is a bound nothing enforces",
        shape->text());
  }
  // Without this refusal the window would be dropped silently, since ShapeFromDuration copies it
  // only for scheduled_window.
  if (!window.Empty() && !(*shape == D::kScheduledWindow)) {
    return Errorf(
        "a window (%s) is a scheduled_window restriction and --duration is %s; a window on a "
        "grant whose enforcement does not read one is a restriction nobody applies",
        window.Text(), shape->text());
  }
  return out;
}

// Builds the widest grant the registry entry allows, for a requested grant to be measured against.
// An empty pin takes the latest version and a non-empty one must match a registered version; the
// two misses have separate messages, so a wrong version is not mistaken for an unknown capability.
Result<GrantCeiling> GrantJITCeiling(const capability::Registry& registry,
                                     std::string_view capability_id, std::string_view pin) {
  std::optional<types::Capability> found =
      pin.empty() ? registry.Latest(capability_id) : registry.Get(capability_id, pin);
  if (!found) {
    if (!pin.empty()) {
      return Errorf("capability %q is not registered at version %q (or that version is retired)",
                    capability_id, pin);
    }
    return Errorf("capability %q is not registered", capability_id);
  }
  GrantCeiling out;
  out.ceiling.capability = found->capability_id;
  out.ceiling.actions = found->EffectiveActions();
  // R4 is the top of the R0..R4 range the usage text gives, so the ceiling does not narrow the
  // tier; the limits taken from the entry are its identifier and its effective actions.
  out.ceiling.tier = types::RiskTier::kR4;
  out.ceiling.budget_usd = 0;
  // The move has to stay last: the lines above still read from the found entry, which is left in a
  // moved-from state afterwards.
  out.capability = *std::move(found);
  return out;
}

// Without an identity file the result is an empty manager set marked kLegacy, not an error, so
// callers must look at the source to tell "no register was consulted" from "the register lists no
// managers". With a file, failure to load it or to find the actor stops the request instead of
// falling back to the legacy answer.
Result<std::pair<types::ManagerSet, types::ManagerSource>> GrantRequesterManagers(
    std::string_view identity_path, std::string_view tenant, std::string_view actor_id,
    const Io& io) {
  if (TrimSpace(identity_path).empty()) {
    return std::pair<types::ManagerSet, types::ManagerSource>{types::ManagerSet{},
                                                              types::ManagerSource::kLegacy};
  }
  Result<OperatorRegister> id = LoadOperatorRegister(identity_path, tenant, io.fs, io.clock);
  if (!id) return id.error();
  // Checked before sealing so that an unknown actor is reported by name and tenant.
  if (!id->directory->Actor(tenant, actor_id)) {
    return Errorf("actor %q is not in the operator register for tenant %q", actor_id, tenant);
  }
  return directory::SealAccessManagers(id->directory.get(), tenant, actor_id, 1);
}

// reader_ is built from store_ and not from the parameter, which is null once it has been moved
// from. This works only while the class declares store_ before reader_, because members are
// initialised in declaration order whatever the order written here.
GrantWork::GrantWork(std::unique_ptr<work::WorkStore> store)
    : store_(std::move(store)), reader_(*store_) {}

// Passes straight through to the store and keeps no closed flag, unlike
// AccessOwningJournal::Close, so a second call reaches the store again.
Result<void> GrantWork::Close() { return store_->Close(); }

Result<std::unique_ptr<GrantWork>> OpenGrantWork(std::string_view dir, const Io& io) {
  if (TrimSpace(dir).empty()) {
    return base::Error::New(
        "--work-store is required for duration work_bound: a grant bound to a work this command "
        "cannot read is a grant nobody can say the end of");
  }
  // Opening a missing directory would make an empty store, in which no work
  // can be found: a mistyped name is refused before anything is created.
  if (Result<void> d = RequireStoreDir(dir, "work store", io.fs); !d) {
    return Errorf("open the work register: %w", d.error());
  }
  // The store receives the address of io's clock, not a copy, so io should outlive the returned
  // object.
  Result<std::unique_ptr<work::WorkStore>> st =
      work::NewFileStore(dir, io.fs, {.clock = &io.clock});
  if (!st) return Errorf("open the work register: %w", st.error());
  return std::make_unique<GrantWork>(*std::move(st));
}

// The decider pairs the actor lookup with the approval policies taken from io. OpenAccessForGrant
// reads its policies from the same place, so approvals and grants are judged against one set.
Result<std::unique_ptr<approval::FileStore>> OpenGrantApprovals(std::string_view dir,
                                                                const approval::ActorLookup* lookup,
                                                                const base::Clock& clock,
                                                                const Io& io) {
  approval::Decider decider{lookup, OutsideOf(io).approval_policies};
  return approval::OpenFileStore(dir, decider, &clock, io.fs);
}

AccessOwningJournal::AccessOwningJournal(std::unique_ptr<journal::JournalStore> journal,
                                         std::unique_ptr<access::AccessStore> store)
    : journal_(std::move(journal)), store_(std::move(store)) {}

// A destructor cannot report failure, so the result is dropped here. A caller that needs to know
// whether the register and journal closed properly must call Close itself first; the call made
// here then does nothing.
AccessOwningJournal::~AccessOwningJournal() { (void)Close(); }

Result<void> AccessOwningJournal::Close() {
  if (closed_) return base::Ok();
  // Set before the work starts, so a failed close is not tried again. Only the first call can
  // return the error; later calls, including the destructor's, return success.
  closed_ = true;
  // The argument is evaluated before the function is entered, so the register closes while its
  // journal is still open. The register's result is passed along with the journal so that one
  // result answers for both.
  return journal::CloseJournalAfter(store_->Close(), journal_.get());
}

// Opens the journal first because the register's options need a pointer to it. The clock comes as
// its own parameter, apart from io, so the caller can run the register on a time other than
// io.clock. Approvals, work reader, clock and file system are passed as plain pointers and are not
// owned by the result, so they must outlive it.
Result<std::unique_ptr<AccessOwningJournal>> OpenAccessForGrant(
    std::string_view access_dir, std::string_view journal_dir, std::string_view bundle_id,
    const access::Approvals* approvals, access::WorkReader* work, const base::Clock& clock,
    const Io& io) {
  if (TrimSpace(access_dir).empty()) return base::Error::New("--access is required");
  if (TrimSpace(journal_dir).empty()) {
    return base::Error::New(
        "--journal is required: an access transition whose evidence cannot be sealed is refused "
        "rather than applied");
  }
  Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(journal_dir, io.fs);
  if (!j) return Errorf("open the journal: %w", j.error());
  access::Options o;
  o.dir = std::string(access_dir);
  o.approvals = approvals;
  o.policies = OutsideOf(io).approval_policies;
  // This raw pointer stays valid after the journal is moved into the wrapper at the end: moving a
  // unique_ptr transfers ownership and leaves the object at the same address.
  o.journal = j->get();
  o.bundle_id = std::string(bundle_id);
  o.work = work;
  o.clock = &clock;
  o.fs = &io.fs;
  Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
  // The journal is already open at this point, so it is closed before returning. Its own close
  // result is dropped because the register's failure is the error worth reporting.
  if (!st) {
    (void)(*j)->Close();
    return Errorf("open the access register: %w", st.error());
  }
  return std::make_unique<AccessOwningJournal>(*std::move(j), *std::move(st));
}

// Takes pairs of flag name, without dashes, and directory, and stops at the first one that fails,
// so one run reports one missing store. The message says nothing was opened, created or sealed,
// which holds only if the caller runs this before any of the openers.
int RefuseMissingGrantStores(std::span<const std::pair<std::string_view, std::string_view>> dirs,
                             std::string_view prefix, Io& io) {
  for (const auto& [flag, dir] : dirs) {
    if (Result<void> ok = RequireStoreDir(dir, "store directory", io.fs); !ok) {
      io.err << prefix << "--" << flag << ": " << ok.error().Message()
             << "; this action acts on what an earlier one stored, so nothing was opened, "
                "created or sealed\n";
      return 2;
    }
  }
  return 0;
}

// Brings the register into line with the journal in a fixed order: creations sealed but not stored
// are retracted, revocations sealed but not stored are completed, then grants that wait on a work
// register are reported or completed. The first failing step returns 2 and skips the rest, but
// what earlier steps changed and printed stands. A return of 0 does not mean nothing was found;
// the findings are on io.err.
int SettleUnstoredGrantActs(AccessOwningJournal& store, std::string_view access_dir,
                            std::string_view tenant, std::string_view prefix, Io& io,
                            std::string_view acting_on) {
  auto failed = [&](const base::Error& e) {
    io.err << prefix << "reconcile the access register with the journal: " << e.Message() << "\n";
    return 2;
  };
  // Collects creations the store could not settle. They are printed before the result is tested,
  // so they are shown even when the call as a whole fails, and they do not by themselves change
  // the return value.
  std::vector<base::Error> unproven;
  Result<std::vector<std::string>> retracted = store->RetractUnstoredCreations(tenant, &unproven);
  for (const base::Error& left : unproven) {
    io.err << prefix << "--access " << ShownPath(access_dir) << ": " << left.Message() << "\n";
  }
  if (!retracted) return failed(retracted.error());
  for (const std::string& id : *retracted) {
    io.err << prefix << "access request " << ShownValue(id)
           << " was sealed as created but never stored, so it was never created; its creation is "
              "retracted in the journal\n";
  }
  Result<std::vector<std::string>> revoked = store->CompleteUnstoredRevocations(tenant);
  if (!revoked) return failed(revoked.error());
  for (const std::string& id : *revoked) {
    io.err << prefix << "access request " << ShownValue(id)
           << " was sealed as revoked but never stored; the revocation is completed from its "
              "sealed record\n";
  }
  // This step only reports. A waiting grant is no failure, so the action continues and the message
  // tells the operator which flag would complete it.
  Result<std::vector<access::WaitingDecision>> waiting = store->DecisionsAwaitingWork(tenant);
  if (!waiting) return failed(waiting.error());
  for (const access::WaitingDecision& w : *waiting) {
    io.err << prefix << "access request " << ShownValue(w.request.request_id)
           << " is bound to work " << ShownValue(w.request.work_id) << " and approval "
           << ShownValue(w.approval.approval_id) << " holds its grant by "
           << ShownValue(w.approval.approver)
           << ", which is not stored yet; this run reads no work register, so the grant is "
              "neither issued nor lapsed and nothing was sealed for it: --work-store naming the "
              "work register completes it\n";
  }
  // A run that reads the work completes those grants whatever request it
  // acts on, so that none is left to stand behind the journal's record.
  Result<std::vector<access::Request>> completed = store->CompleteDecisionsAwaitingWork(tenant);
  if (!completed) return failed(completed.error());
  for (const access::Request& r : *completed) {
    // The request this run acts on is completed like the others; only its line is left out here.
    // An empty acting_on would match no ordinary id, so each completed request would be announced.
    if (r.request_id == acting_on) continue;
    io.err << prefix << "access request " << ShownValue(r.request_id) << " is bound to work "
           << ShownValue(r.work_id)
           << " and its grant was decided on the approval record but never stored; read with "
              "the work register, it is completed now and the request is "
           << access::String(r.state) << "\n";
  }
  return 0;
}

// Chooses the wording for a request the journal knows and the register does not hold. kEnded means
// its ending is sealed too, so deny is offered only for an approval still pending; any other value
// gets the text in which deny also seals the ending. Both name the request id twice, once as the
// subject and once inside the command to run, hence the repeated argument.
std::string UnheldRequestText(std::string_view request_id, std::string_view access_dir,
                              access::Unheld unheld) {
  if (unheld == access::Unheld::kEnded) {
    return Sprintf(
        "access request %s was sealed as created, and its ending is sealed since: no register "
        "holds it, so nothing decides or revokes it; an approval of it still pending is ended "
        "with tevuctl grant deny --request %s --reason <why>",
        request_id, request_id);
  }
  return Sprintf(
      "access request %s was sealed as created in the journal, and --access %s holds no line of "
      "it (a register put back from before its line, or another register), so it cannot be "
      "decided or revoked there; end it with tevuctl grant deny --request %s --reason <why>, "
      "which decides its approval and seals that the request is ended",
      request_id, ShownPath(access_dir), request_id);
}

// Opens the register without a journal directory by giving it an in-memory journal, which is
// discarded with the returned object, so nothing written to that journal lasts. Approvals,
// policies and work reader stay at their defaults. Returning the same wrapper type lets callers
// read and close it just as they would a writable one.
Result<std::unique_ptr<AccessOwningJournal>> OpenReadOnlyAccess(std::string_view access_dir,
                                                                std::string_view bundle_id,
                                                                const Io& io) {
  if (TrimSpace(access_dir).empty()) return base::Error::New("--access is required");
  std::unique_ptr<journal::JournalStore> sink = journal::NewMemStore();
  access::Options o;
  o.dir = std::string(access_dir);
  o.journal = sink.get();
  o.bundle_id = std::string(bundle_id);
  o.read_only = true;
  o.clock = &io.clock;
  o.fs = &io.fs;
  Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
  if (!st) return Errorf("open the access register: %w", st.error());
  return std::make_unique<AccessOwningJournal>(std::move(sink), *std::move(st));
}

// Picks the approval the next person has to decide. When the named approval cannot be read, is not
// granted, has no listable siblings or has no pending successor, the answer is the id stored on
// the request. Lookup errors are therefore not reported here; the caller gets an id in each case.
std::string GrantLiveApproval(const approval::Store& approvals, const access::Request& r) {
  Result<types::Approval> named = approvals.Get(r.tenant_id, r.approval_id);
  if (!named || named->state != types::ApprovalState::kGranted) return r.approval_id;
  // A quorum still short after the named approval was granted raised the
  // next approval for the same intent; that one is what the next person
  // decides.
  Result<std::vector<types::Approval>> listed =
      approvals.ForIntent(r.tenant_id, access::IntentIDFor(r.request_id));
  if (!listed) return r.approval_id;
  for (const types::Approval& a : *listed) {  // newest first
    // The policy must match as well as the state. If the list holds C pending under policy Q, B
    // pending under P and A granted under P, and the request names A, then C is skipped and B is
    // returned. Because the list is newest first, the latest matching approval wins.
    if (a.state == types::ApprovalState::kPending &&
        a.approval_policy_id == named->approval_policy_id) {
      return a.approval_id;
    }
  }
  return r.approval_id;
}

// Converting to UTC first makes printed times comparable whatever zone the value carried: 14:00 at
// +02:00 is shown as 12:00 UTC.
std::string GrantTimeText(base::Time t) { return t.UTC().Format(base::kRFC3339); }

}  // namespace tevu::tevuctl::grant
