// `identity review`: the periodic access review of one tenant, sealed in the
// journal before anything is printed.
#include "internal/identity/review.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include "internal/access/access.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/register.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/identity/identity.h"
#include "internal/tevuctl/identity/json.h"
#include "internal/tevuctl/person_act.h"

namespace tevu::tevuctl::identity {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Handed to each refusal below, so a line on stderr names the subcommand; the tests compare whole
// lines, so the colon and the trailing space count.
constexpr std::string_view kPrefix = "tevuctl identity review: ";

// Unrevoked and not yet expired at `now`. An entitlement without an expiry
// is authority without an end, so it is listed rather than hidden.
bool LiveForReview(const access::Entitlement& e, base::Time now) {
  // Either mark is enough: a revocation time, or a revoker's name that is more than white space.
  if (!e.revoked_at.IsZero() || !TrimSpace(e.revoked_by).empty()) return false;
  // After is strict, so an entitlement ending exactly at `now` is already over. One decided at
  // 09:00 for one hour is dropped by a review at 10:00.
  return e.expires_at.IsZero() || e.expires_at.After(now);
}

// Joins the registered actors with their live entitlements. The store is asked once for all ids,
// and a failed read returns the error rather than a partial list, so no review is built from half
// the data.
Result<std::vector<identity::ReviewActor>> ReviewActors(const identity::Register& reg,
                                                        access::AccessStore& store,
                                                        std::string_view tenant, base::Time now) {
  const std::vector<identity::RegisterActor> registered = reg.Actors();
  std::vector<std::string> ids;
  ids.reserve(registered.size());
  // The ids keep the register's order, because the answers are matched back to `registered` by
  // position alone.
  for (const identity::RegisterActor& a : registered) ids.push_back(a.actor_id);
  Result<std::vector<std::vector<access::Entitlement>>> each =
      store.EntitlementsOfEach(tenant, ids, now);
  if (!each) return Errorf("read entitlements: %w", each.error());
  std::vector<identity::ReviewActor> out;
  out.reserve(registered.size());
  for (size_t i = 0; i < registered.size(); ++i) {
    const identity::RegisterActor& a = registered[i];
    identity::ReviewActor r{.actor_id = a.actor_id,
                            .kind = a.kind,
                            .subject = a.subject,
                            .sponsor = a.sponsor,
                            .active = a.active,
                            .groups = a.groups,
                            .roles = a.roles,
                            .scopes = a.scopes};
    // Relies on the store giving one list per id, in the order asked; a changed order would put
    // entitlements under the wrong actor.
    for (const access::Entitlement& e : (*each)[i]) {
      // The store was given `now` as well, but what counts as live in the review is settled by
      // this check.
      if (!LiveForReview(e, now)) continue;
      r.entitlements.push_back(identity::ReviewEntitlement{.request_id = e.request_id,
                                                           .capability = e.capability,
                                                           .tier = e.tier,
                                                           .expires_at = e.expires_at});
    }
    out.push_back(std::move(r));
  }
  // Sorting waits until the join is done, since index i ties the two lists together. The order is
  // by bytes, so "agent-10" comes before "agent-2", and equal ids keep their register order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.actor_id < y.actor_id; });
  return out;
}

// Builds the `live=` column, "none" or a comma-separated list. Times show whole seconds, so two
// entitlements that end a nanosecond apart can look the same here while only one of them has a
// finding.
std::string LiveText(const identity::ReviewActor& a) {
  if (a.entitlements.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < a.entitlements.size(); ++i) {
    const identity::ReviewEntitlement& e = a.entitlements[i];
    if (i > 0) out += ", ";
    out += Sprintf("%s (%s, expires %s)", e.request_id, e.capability,
                   e.expires_at.UTC().Format(base::kRFC3339));
  }
  return out;
}

// Needs the sealed record, so it can run only after the journal has taken the review. `now` is the
// instant the review judged by, while `record.sealed_at` is the time of the seal; the two are
// printed separately. The return value is the exit code.
int PrintIdentityReview(Io& io, const identity::Review& review, const journal::AuditRecord& record,
                        std::string_view tenant, std::string_view reviewer, const types::Role& role,
                        base::Time now, bool as_json) {
  const std::vector<identity::ReviewActor>& actors = review.input.actors;
  if (as_json) {
    identityjson::ReviewDoc doc{.tenant = std::string(tenant),
                                .reviewer = std::string(reviewer),
                                .role = types::String(role),
                                .outcome = review.outcome,
                                .counts = {.actors = review.counts.actors,
                                           .humans = review.counts.humans,
                                           .agents = review.counts.agents,
                                           .scopes = review.counts.scopes,
                                           .entitlements = review.counts.entitlements,
                                           .findings = review.counts.findings},
                                .findings = base::List<std::string>(review.findings),
                                .actors = base::List<identityjson::ReviewActorDoc>::Empty(),
                                .intent_id = record.intent.intent_id.str(),
                                .sequence = record.intent.sequence,
                                .sealed_at = record.sealed_at};
    for (const identity::ReviewActor& a : actors) {
      doc.actors.push_back(identityjson::ReviewActorDocOf(a));
    }
    // A failed write exits 2 although the review is already sealed; running the command again
    // seals a further one.
    if (Result<void> ok = WriteJSON(io.out, doc); !ok) {
      return Fail(io, 2, kPrefix, ok.error().Message());
    }
    return 0;
  }
  io.out << Sprintf("access review of tenant %s at %s\n", tenant, now.UTC().Format(base::kRFC3339));
  io.out << Sprintf("reviewer: %s (role %s)\n", reviewer, types::String(role));
  io.out << Sprintf("saw: %d actor(s), %d registered scope(s), %d live entitlement(s)\n",
                    review.counts.actors, review.counts.scopes, review.counts.entitlements);
  // The widths pad short values but do not cut long ones, so a long actor id shifts the rest of
  // its row. The kind "human" is shown as "person"; other kinds print as registered.
  for (const identity::ReviewActor& a : actors) {
    io.out << Sprintf("  %-28s kind=%-5s active=%t roles=%-18s scopes=%d live=%s\n", a.actor_id,
                      a.kind == "human" ? std::string("person") : a.kind, a.active,
                      types::RolesDisplayText(a.roles), static_cast<int64_t>(a.scopes.size()),
                      LiveText(a));
  }
  // Every finding is printed, even where the sealed reason holds only the first eight.
  for (const std::string& f : review.findings) io.out << "  finding: " << f << "\n";
  io.out << "outcome: " << review.outcome << "\n";
  io.out << Sprintf("sealed review: %s (sequence %d, %s)\n", record.intent.intent_id,
                    record.intent.sequence, record.sealed_at.UTC().Format(base::kRFC3339));
  return FinishOutput(io, kPrefix);
}

}  // namespace

// Runs in a fixed order: check the flags and paths, judge the reviewer, open the journal and then
// the access store, judge again, read the entitlements, build the review, seal it, print it.
// Refused input exits 2; a reviewer without the role, or a failure to read or seal, exits 1.
int CmdIdentityReview(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("identity review", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, IdentityUsageText(), io);
  std::string* identity_path = fs.String("identity", "", "operator register file");
  std::string* tenant = fs.String("tenant", "", "tenant to review");
  std::string* reviewer = fs.String("reviewer", "", "directory actor performing the review");
  std::string* reviewer_subject =
      fs.String("reviewer-subject", "", "the reviewer's identity-provider subject");
  std::string* access_dir = fs.String("access", "", "access-request store directory");
  std::string* journal_dir = fs.String("journal", "", "journal directory for the sealed review");
  std::string* bundle =
      fs.String("bundle", DefaultBundleID(), "policy bundle the sealed review names");
  std::string* correlation = fs.String("correlation", "", "correlation id for the sealed review");
  bool* as_json = fs.Bool("json", false, "print the review as JSON");
  // Asking for help is a success; any other parse error is refused input.
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // Checked in this order, and the first blank one is reported. A value of only white space counts
  // as missing. The subject, bundle, correlation and JSON flags stay optional.
  const std::pair<const char*, const std::string*> required[] = {
      {"-identity", identity_path}, {"-tenant", tenant},       {"-reviewer", reviewer},
      {"-access", access_dir},      {"-journal", journal_dir},
  };
  for (const auto& [name, value] : required) {
    if (TrimSpace(*value).empty()) {
      return Fail(io, 2, kPrefix, name, " is required");
    }
  }
  const StoreFlag kinds[] = {{"access", *access_dir, fsutil::StoreKind::kAccess},
                             {"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, k.error().Message());
  }
  // The flag is named, so that a review run without the store grant request
  // keeps reads as the flag to fix, not as a bare file error.
  if (Result<void> st = RequireStoreDir(*access_dir, "access-request store directory", io.fs);
      !st) {
    return Fail(io, 2, kPrefix,
                Sprintf("--access: %v; name the directory that grant request keeps its access "
                        "register in (its --access)",
                        st.error()));
  }
  // Only an auditor or an admin reviews; the role is judged before any store
  // is opened and again under their locks, and the review reads the
  // register as it stands then.
  types::Role role;
  // Writes `role` as a side effect each time it runs, so the role that is sealed and printed is
  // the one from the second judgement.
  const OperatorJudgement reviewer_role = [&](const identity::Register& reg) -> Result<void> {
    Result<types::Role> r = identity::ReviewRoleFor(&reg, *reviewer);
    if (!r) return r.error();
    role = *r;
    return base::Ok();
  };
  // Comes before the journal is opened, so a refused reviewer leaves no journal directory behind.
  if (int code = JudgeOperator(*identity_path, *tenant, reviewer_role, kPrefix, io); code != 0) {
    return code;
  }
  Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(*journal_dir, io.fs);
  if (!j) {
    return Fail(io, 2, kPrefix, "open the journal: ", j.error().Message());
  }
  // Declared before `store`, which holds a plain pointer to it, so that the journal is also
  // destroyed after the store.
  std::unique_ptr<journal::JournalStore> jr = *std::move(j);
  std::unique_ptr<access::AccessStore> store;
  // From here on every return goes through `finish`, which closes the store before the journal it
  // points to. Its argument is evaluated first, so messages and output are written before anything
  // is closed.
  auto finish = [&](int code) {
    if (store) (void)store->Close();
    (void)jr->Close();
    return code;
  };
  access::Options o;
  o.dir = *access_dir;
  o.journal = jr.get();
  o.bundle_id = *bundle;
  o.clock = &io.clock;
  o.fs = &io.fs;
  Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
  if (!st) {
    return finish(Fail(io, 1, kPrefix, "open the access register: ", st.error().Message()));
  }
  store = *std::move(st);
  std::unique_ptr<identity::Register> reg;
  // The register may have changed since the first judgement, so it is judged again with both
  // stores open, and this time kept in `reg` for the review to read.
  if (int code = JudgeOperator(*identity_path, *tenant, reviewer_role, kPrefix, io, &reg);
      code != 0) {
    return finish(code);
  }

  // One instant serves the live check, the default correlation id and the review itself, so an
  // entitlement cannot be live for one and ended for another.
  const base::Time now = io.clock.Now().UTC();
  Result<std::vector<identity::ReviewActor>> actors = ReviewActors(*reg, *store, *tenant, now);
  if (!actors) {
    return finish(Fail(io, 1, kPrefix, actors.error().Message()));
  }
  const std::string correlation_id =
      !correlation->empty() ? *correlation
                            : "tevuctl-identity-review-" + std::to_string(now.UnixNano());
  // Takes the actors by move, so `actors` must not be read after this; printing uses the copy
  // inside `review.input`.
  const identity::Review review =
      identity::BuildReview(identity::ReviewInput{.tenant_id = *tenant,
                                                  .reviewer = *reviewer,
                                                  .reviewer_subject = *reviewer_subject,
                                                  .reviewer_role = role,
                                                  .at = now,
                                                  .actors = *std::move(actors),
                                                  .scope_source = *identity_path,
                                                  .entitlement_source = *access_dir,
                                                  .correlation_id = correlation_id});
  // Nothing has reached the output yet, so a review that cannot be sealed is never shown as done.
  Result<journal::AuditRecord> sealed = review.Record(jr.get(), *bundle, io.clock);
  if (!sealed) {
    return finish(Fail(io, 1, kPrefix, sealed.error().Message()));
  }
  return finish(PrintIdentityReview(io, review, *sealed, *tenant, *reviewer, role, now, *as_json));
}

}  // namespace tevu::tevuctl::identity
