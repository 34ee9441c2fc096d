// The budget flags of a surface and `surface budget check`, which asks the
// spend decision about one amount and changes nothing.
#include "internal/surface/budget.h"

#include <cmath>
#include <optional>
#include <ostream>

#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/surface/surface.h"
#include "internal/types/work.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Writes budget flags into a surface's spec and later answers, from that stored grant, whether one
// amount may be spent. ApplyBudgetFlags checks every flag it parses before it touches the spec, so
// a refusal leaves the spec as it was. The check command parses its amounts, opens the register
// read-only, reads the grant back out of the spec and passes everything to Spend::Decide. What has
// been committed so far comes from the caller's flags, not from the register.
Result<void> ApplyBudgetFlags(const SurfaceFlags& flags, surface::Spec& spec,
                              std::string_view principal, std::string_view owner, base::Time now) {
  std::string_view usd = TrimSpace(flags.budget_usd);
  std::string_view period = TrimSpace(flags.budget_per);
  std::string_view at_cap = TrimSpace(flags.budget_cap);
  if (usd.empty()) {
    // No budget flag at all is a success that leaves any budget already in the spec alone; the
    // others without an amount are refused.
    if (period.empty() && at_cap.empty() && TrimSpace(flags.budget_ap).empty()) return {};
    return base::Error::New(
        "--budget-period, --budget-at-cap and --budget-approval-policy require --budget-usd");
  }
  // The finite test is separate because a NaN would pass cap <= 0 as false. Parsed infinities,
  // zero and negative amounts are refused here as well.
  double cap = 0;
  if (base::text::ParseFloat(usd, &cap) != base::text::ParseFloatStatus::kOk ||
      !std::isfinite(cap) || cap <= 0) {
    return Errorf("--budget-usd %q is not a finite positive amount", flags.budget_usd);
  }
  // The id derives from the surface alone, so surface s1 always has grant:s1 and a new budget
  // takes the place of the old one under the same id.
  surface::BudgetGrant g{
      .grant_id = "grant:" + flags.surface_id,
      .tenant_id = flags.tenant,
      .actor_id = std::string(principal),
      .surface_id = flags.surface_id,
      .cap_usd = cap,
      .approval_policy_id = flags.budget_ap,
      .issued_by = std::string(owner),
      .issued_at = now,
  };
  // A blank period or cap policy keeps the value a BudgetGrant starts with.
  if (!period.empty()) {
    std::optional<surface::BudgetPeriod> p = surface::ParseBudgetPeriod(period);
    if (!p) {
      return Errorf("--budget-period %q is not work, day, week, month or quarter",
                    flags.budget_per);
    }
    g.period = *p;
  }
  if (!at_cap.empty()) {
    std::optional<surface::CapPolicy> c = surface::ParseCapPolicy(at_cap);
    if (!c) return Errorf("--budget-at-cap %q is not refuse or require_approval", flags.budget_cap);
    g.at_cap = *c;
  }
  // The first change to the spec, made after the last check that can refuse.
  if (spec.is_nil()) spec = surface::Spec::Empty();
  // Entries overwrite by key: a spec holding a cap of 10 that is given 20 ends with 20, and keys
  // that are not about the budget stay.
  for (const auto& [key, value] : g.SpecEntries()) spec.insert_or_assign(key, value);
  // A policy left by an earlier require_approval grant would otherwise outlive the switch to
  // refuse. A policy id passed together with another cap policy is dropped in the same way.
  if (g.at_cap != surface::CapPolicy::kRequireApproval) spec.erase("budget_approval_policy");
  return {};
}

namespace {

// A ceiling of 0 is also what an omitted --ceiling leaves, so the two cannot be told apart after
// parsing.
struct BudgetCheckAmounts {
  double amount_usd = 0;
  double work_budget_usd = 0;
  double work_committed_usd = 0;
  double grant_committed_usd = 0;
  double ceiling_usd = 0;
};

// A blank value counts as missing: an error when required, 0.0 when not. The refusal quotes the
// raw text, spaces included, so the user sees what was typed.
Result<double> ParseUSDFlag(std::string_view name, std::string_view raw, bool required) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) {
    if (required) return Errorf("--%s is required", name);
    return 0.0;
  }
  double v = 0;
  if (base::text::ParseFloat(text, &v) == base::text::ParseFloatStatus::kSyntax) {
    return Errorf("--%s %q is not a number", name, raw);
  }
  return v;
}

Result<BudgetCheckAmounts> ParseBudgetCheckAmounts(std::string_view amount,
                                                   std::string_view work_budget,
                                                   std::string_view committed,
                                                   std::string_view grant_committed,
                                                   std::string_view ceiling) {
  BudgetCheckAmounts out;
  // Each row ties a flag to the field it fills. Rows are tried in order and the first failure is
  // returned, so with both --amount and --work-budget missing the message names --amount.
  const struct {
    std::string_view name;
    std::string_view raw;
    bool required;
    double* into;
  } fields[] = {
      {"amount", amount, true, &out.amount_usd},
      {"work-budget", work_budget, true, &out.work_budget_usd},
      {"work-committed", committed, true, &out.work_committed_usd},
      {"grant-committed", grant_committed, true, &out.grant_committed_usd},
      {"ceiling", ceiling, false, &out.ceiling_usd},
  };
  for (const auto& f : fields) {
    Result<double> v = ParseUSDFlag(f.name, f.raw, f.required);
    if (!v) return v.error();
    *f.into = *v;
  }
  return out;
}

// A blank --now means the run's own clock; a given one lets the decision be asked for another
// instant.
Result<base::Time> BudgetCheckInstant(std::string_view raw, const Io& io) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return SurfaceNow(io);
  Result<base::Time> t = base::Parse(base::kRFC3339, text);
  if (!t) return Errorf("--now %q is not an RFC3339 instant", raw);
  return *t;
}

struct BudgetCheckDocument {
  bool allowed = false;
  surface::BudgetDecision decision;
  std::optional<std::string> error;
  bool grant_present = false;
};

// The unnamed pointer only selects this overload by type. The codec is built on first use and
// shared afterwards, and an unset error leaves its key out of the JSON.
const base::json::RecordCodec<BudgetCheckDocument>& JsonCodec(const BudgetCheckDocument*) {
  using D = BudgetCheckDocument;
  static const base::json::RecordCodec<D> codec("tevuctl.budgetCheckDocument",
                                                {
                                                    {"allowed", &D::allowed},
                                                    {"decision", &D::decision},
                                                    {"error", &D::error, base::json::kOmitEmpty},
                                                    {"grant_present", &D::grant_present},
                                                });
  return codec;
}

constexpr std::string_view kBudgetUsage =
    "tevuctl surface budget: usage: check --store <file> --tenant <id> --surface-id <id> "
    "--amount <usd> --work-id <id> --work-budget <usd> --work-committed <usd> --grant-committed "
    "<usd> [--ceiling <usd>] [--now <RFC3339>]\n";

// `surface budget check`: whether one action's spend fits the surface's
// budget grant and the unit of work's budget.
int CmdSurfaceBudgetCheck(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("surface budget check", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* store = fs.String("store", "", "the surface register file");
  std::string* tenant = fs.String("tenant", "", "the tenant");
  std::string* surface_id = fs.String("surface-id", "", "the surface whose budget is read");
  std::string* work_id = fs.String("work-id", "", "the unit of work the spend commits against");
  std::string* amount = fs.String("amount", "", "the amount the action would cost, in USD");
  std::string* work_budget = fs.String("work-budget", "", "the unit of work's budget, in USD");
  std::string* work_committed =
      fs.String("work-committed", "", "what the unit of work has committed, in USD");
  std::string* grant_committed =
      fs.String("grant-committed", "", "what the budget grant has committed this period, in USD");
  std::string* ceiling =
      fs.String("ceiling", "", "the capability's per-action cost ceiling, in USD");
  std::string* now_raw = fs.String("now", "", "the instant the decision is taken, as RFC3339");
  bool* as_json = fs.Bool("json", false, "print machine-readable JSON");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // A read: a mistyped --store is an error, never an empty register made for it.
  if (int code = RequireRegisterFile("surface", *store, "surface register",
                                     fsutil::StoreKind::kSurface, io);
      code != 0) {
    return code;
  }
  // Gives failures after the register file check one prefix and exit code 1.
  auto fail = [&](const base::Error& err) {
    return Fail(io, 1, "tevuctl surface: ", err.Message());
  };
  // Amounts and instant are settled before the register is opened, so a bad flag is reported even
  // if the surface is unknown.
  Result<BudgetCheckAmounts> amounts =
      ParseBudgetCheckAmounts(*amount, *work_budget, *work_committed, *grant_committed, *ceiling);
  if (!amounts) return fail(amounts.error());
  Result<base::Time> at = BudgetCheckInstant(*now_raw, io);
  if (!at) return fail(at.error());
  Result<std::unique_ptr<surface::Registry>> reg = surface::NewFileStoreReadOnly(*store, io.fs);
  if (!reg) return fail(reg.error());
  Result<surface::Surface> s = (*reg)->Get(*tenant, *surface_id);
  if (!s) return fail(s.error());
  // Three outcomes are possible: a grant that cannot be read stops the command, a missing one goes
  // on as nullopt, and a present one is passed to the decision.
  surface::GrantFromSpec g = surface::BudgetGrantFromSpec(s->tenant_id, s->surface_id, s->spec);
  if (g.error) return fail(*g.error);
  // The unit of work is assembled from the flags and treated as open, with the surface's owner as
  // sponsor; it is not looked up anywhere.
  surface::Spend spend{
      .work = types::Work{.work_id = *work_id,
                          .tenant_id = *tenant,
                          .state = types::WorkState::kOpen,
                          .sponsor = s->owner,
                          .budget_usd = amounts->work_budget_usd,
                          .committed_usd = amounts->work_committed_usd},
      .ceiling_usd = amounts->ceiling_usd,
      .grant = g.present ? std::optional<surface::BudgetGrant>(g.grant) : std::nullopt,
      .committed_in_grant_period_usd = amounts->grant_committed_usd,
      .now = *at,
  };
  // With a cap of 100, 60 committed and an amount of 40, exactly 40 remains and the ops test
  // expects the spend to be allowed.
  surface::SpendAnswer answer = spend.Decide(amounts->amount_usd);
  const surface::BudgetDecision& d = answer.decision;
  // The exit code follows the error, not the allowed field.
  const int code = answer.error ? 1 : 0;
  if (*as_json) {
    BudgetCheckDocument doc{.allowed = d.allowed, .decision = d, .grant_present = g.present};
    if (answer.error) doc.error = answer.error->Message();
    // A failure to write the document outranks the decision's own exit code.
    int emitted = SurfaceEmit(io, doc);
    return emitted != 0 ? emitted : code;
  }
  auto w = SurfaceTable(io.out);
  w->Write(Sprintf("amount\t$%.2f\n", amounts->amount_usd));
  // Plain subtraction of two flags, so it shows the state before this amount is spent.
  w->Write(Sprintf("work remaining\t$%.2f of $%.2f\n",
                   amounts->work_budget_usd - amounts->work_committed_usd,
                   amounts->work_budget_usd));
  if (g.present) {
    // The committed figure repeats the flag, while the remaining one is the decision's own result.
    w->Write(Sprintf("grant\t%s over %s, cap $%.2f, committed $%.2f, remaining $%.2f\n",
                     g.grant.grant_id, surface::String(g.grant.period), g.grant.cap_usd,
                     amounts->grant_committed_usd, d.remaining_grant_usd));
    std::string policy = surface::String(g.grant.at_cap);
    if (g.grant.at_cap == surface::CapPolicy::kRequireApproval) {
      policy += " (approval policy " + g.grant.approval_policy_id + ")";
    }
    w->Write("at cap\t" + policy + "\n");
  } else {
    w->Write("grant\tnone registered for this surface\n");
  }
  w->Write(Sprintf("allowed\t%t\n", d.allowed));
  // The next rows appear only when the decision filled them in; allowed and reason are always
  // written.
  if (d.needs_approval) w->Write("needs approval\tpolicy " + d.approval_policy_id + "\n");
  if (!d.binding.empty()) w->Write("binding ceiling\t" + d.binding + "\n");
  w->Write("reason\t" + d.reason + "\n");
  if (answer.error) w->Write("refused\t" + answer.error->Message() + "\n");
  (void)w->Flush();
  return code;
}

}  // namespace

int CmdSurfaceBudget(std::span<const std::string> args, Io& io) {
  // Both tables are static because the family refers to the actions and stays alive across calls.
  static const FamilyAction kActions[] = {{"check", CmdSurfaceBudgetCheck}};
  static const Family kBudget{.name = "surface budget",
                              .actions = kActions,
                              .usage = kBudgetUsage,
                              .expected = "check",
                              .unknown = UnknownAction::kSubcommandOnlyOne};
  return RunFamily(kBudget, args, io);
}

}  // namespace tevu::tevuctl::surface
