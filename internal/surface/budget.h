// Period budget grants and the spend decision. A grant is a person's grant of
// a spending cap to one agent for the life of a unit of work or per calendar
// day, week (from Monday), month or quarter, all in UTC; it is carried as
// "budget_*" spec entries of one of the agent's surfaces. The decision checks
// the work item's budget, the capability's cost ceiling, then the grant.
//
//   auto grant = surface::BudgetGrantFromSpec(tenant, surface_id, s.spec);
//   surface::Spend q{.work = w, .ceiling_usd = 50, .grant = grant->grant,
//                    .committed_in_grant_period_usd = 12.5};
//   surface::SpendAnswer a = q.Decide(20);
//   if (a.decision.needs_approval) ...  // an approval under a.decision.approval_policy_id
//
// Amounts are US dollars as doubles; nothing is rounded except in message
// texts. Every function is pure (Decide reads the system clock only when the
// question carries no instant).
#ifndef TEVU_INTERNAL_SURFACE_BUDGET_H_
#define TEVU_INTERNAL_SURFACE_BUDGET_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/surface/surface.h"
#include "internal/types/work.h"

namespace tevu::surface {

// The period a cap renews over, stored as its number.
enum class BudgetPeriod : int64_t {
  kWork = 0,  // the life of the work item
  kDay = 1,
  kWeek = 2,
  kMonth = 3,
  kQuarter = 4,
};
std::string String(BudgetPeriod period);  // "work".."quarter", "unknown(N)"
const std::vector<BudgetPeriod>& BudgetPeriods();
// Trimmed and lower-cased; nullopt names no period.
std::optional<BudgetPeriod> ParseBudgetPeriod(std::string_view s);

// What happens at the cap, stored as its number.
enum class CapPolicy : int64_t {
  kRefuse = 0,
  kRequireApproval = 1,  // an approval under the grant's approval policy lets it through
};
std::string String(CapPolicy policy);  // "refuse", "require_approval", "unknown(N)"
const std::vector<CapPolicy>& CapPolicies();
std::optional<CapPolicy> ParseCapPolicy(std::string_view s);

// The spec keys of a grant, in this order.
inline constexpr std::array<std::string_view, 9> kBudgetGrantSpecKeys = {
    "budget_cap_usd",         "budget_period",    "budget_at_cap",
    "budget_approval_policy", "budget_grant_id",  "budget_actor",
    "budget_issued_by",       "budget_issued_at", "budget_expires_at",
};
// Exactly the nine keys, byte for byte.
bool IsBudgetSpecKey(std::string_view key);

// One window of a grant: [start, end), and whether the grant applies.
struct GrantWindow {
  base::Time start;
  base::Time end;  // zero for a work grant: no end
  bool inside = false;
};

struct BudgetGrant {
  std::string grant_id;
  std::string tenant_id;
  std::string actor_id;  // the agent the cap applies to
  std::string surface_id;
  BudgetPeriod period = BudgetPeriod::kWork;
  double cap_usd = 0;
  CapPolicy at_cap = CapPolicy::kRefuse;
  std::string approval_policy_id;  // required with kRequireApproval
  std::string issued_by;           // the person who gave the grant
  base::Time issued_at;            // zero: from any time
  base::Time expires_at;           // zero: never; at the instant itself it still applies

  // First failure decides; wraps ErrBudgetInvalid(), or ErrInvalid() for a
  // credential-shaped grant id or approval policy id.
  [[nodiscard]] base::Result<void> Validate() const;
  // The window holding `at`, computed in UTC.
  GrantWindow Window(base::Time at) const;
  // The cap minus what is committed (may be negative).
  double Remaining(double committed) const { return cap_usd - committed; }
  // A new spec map holding the grant's entries (instants to the second).
  Spec SpecEntries() const;

  friend bool operator==(const BudgetGrant&, const BudgetGrant&) = default;
};

// The whole grant under its field names, as the surface commands print it.
const base::json::RecordCodec<BudgetGrant>& JsonCodec(const BudgetGrant*);

// What a surface's spec says about its grant: absent (no cap entry), or the
// grant together with its fault. A grant whose entries cannot be read is
// present, empty and faulty.
struct GrantFromSpec {
  BudgetGrant grant;
  bool present = false;
  std::optional<base::Error> error;
};
GrantFromSpec BudgetGrantFromSpec(std::string_view tenant_id, std::string_view surface_id,
                                  const Spec& spec);

struct BudgetDecision {
  bool allowed = false;
  bool needs_approval = false;
  std::string binding;  // "work", "capability" or "grant" when one of them refused
  std::string approval_policy_id;
  double remaining_work_usd = 0;
  double remaining_grant_usd = -1;  // -1 until a grant in its window is reached
  std::string grant_id;
  base::Time period_end;
  std::string reason;
};

// The decision and, for every refusal and every faulty question, its failure.
struct SpendAnswer {
  BudgetDecision decision;
  std::optional<base::Error> error;
};

// The whole decision under its field names, as the budget check prints it.
const base::json::RecordCodec<BudgetDecision>& JsonCodec(const BudgetDecision*);

// The question put to the decision.
struct Spend {
  types::Work work;
  double ceiling_usd = 0;  // the capability's cost ceiling; 0: none
  std::optional<BudgetGrant> grant;
  double committed_in_grant_period_usd = 0;
  base::Time now;  // zero: the current time

  SpendAnswer Decide(double amount) const;
};

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_BUDGET_H_
