// Access-aware approvals: an approval store that keeps the access register
// in step with every decision on an access approval.
//
//   access::AwareApprovals aware(approvals, &access_store, base::Duration::kHour * 24);
//   Result<Approval> d = aware.DecideGrant(tenant, approval_id, "p1", true, "ok",
//                                          {.ttl = base::Duration::kMinute * 30});
//
// A decision moves the approval first and the access request second, under
// two different locks. The approval decision is durable before the register
// is touched and is never undone; it carries the approver's narrowing and
// whether it was a return, so that reconciliation completes the request
// exactly as the person decided it when the second step fails.
#ifndef TEVU_INTERNAL_ACCESS_AWARE_H_
#define TEVU_INTERNAL_ACCESS_AWARE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/approval.h"

namespace tevu::access {

// What a decided approval's stored reason says beyond the person's words.
struct DecisionReason {
  std::string reason;     // the person's own words
  GrantOverride grant;    // the approver's narrowing of a grant
  bool returned = false;  // a rejection that asked for a revision
};
// The reason as the approval store keeps it: the words, then a bracketed
// trailer when the decision narrowed or returned.
std::string EncodeDecisionReason(const DecisionReason& d);
// The inverse; a reason without a trailer is the words alone.
DecisionReason DecodeDecisionReason(std::string_view stored);

// An approval store wrapper. Every operation it does not redefine passes
// through unchanged. `store` and `access` are borrowed; `access` may be null,
// and then decisions touch approvals only. `clock` null: the system clock.
class AwareApprovals final : public approval::Store, public approval::Escalator {
 public:
  AwareApprovals(approval::Store& store, AccessStore* access, base::Duration ttl = {},
                 const base::Clock* clock = nullptr)
      : store_(store), access_(access), ttl_(ttl), clock_(clock) {}

  // DecideGrant with no narrowing.
  base::Result<types::Approval> Decide(std::string_view tenant_id, std::string_view approval_id,
                                       std::string_view approver, bool grant,
                                       std::string_view reason) override;
  // Refuses an approver outside the approval's sealed deciding managers,
  // checks the narrowing against the request, decides the approval, moves
  // the access request and raises the next approval a quorum still needs.
  // After the approval is decided, failures read "access: the decision on
  // approval ID is recorded, but ...". An approval that already holds this
  // very decision (the same approver, grant, words and narrowing: a rerun of
  // an act a stop cut short) is not decided again: the steps after the
  // decision run, each finding done what was done, and the decision is
  // answered.
  [[nodiscard]] base::Result<types::Approval> DecideGrant(std::string_view tenant_id,
                                                          std::string_view approval_id,
                                                          std::string_view approver, bool grant,
                                                          std::string_view reason,
                                                          const GrantOverride& grant_override);
  // Rejects the approval for revision and marks the request returned; a
  // rerun of a return already recorded is answered as DecideGrant answers
  // one.
  [[nodiscard]] base::Result<types::Approval> Return(std::string_view tenant_id,
                                                     std::string_view approval_id,
                                                     std::string_view approver,
                                                     std::string_view reason);
  base::Result<types::Approval> Escalate(std::string_view tenant_id, std::string_view approval_id,
                                         std::string_view by, std::string_view successor,
                                         std::string_view reason) override;

  base::Result<types::Approval> Request(types::Approval approval, base::Duration ttl) override {
    return store_.Request(std::move(approval), ttl);
  }
  std::pair<int64_t, base::Result<void>> Expire(base::Time now) override {
    return store_.Expire(now);
  }
  base::Result<types::Approval> Get(std::string_view tenant_id,
                                    std::string_view approval_id) const override {
    return store_.Get(tenant_id, approval_id);
  }
  base::Result<std::vector<types::Approval>> ForIntent(std::string_view tenant_id,
                                                       std::string_view intent_id) const override {
    return store_.ForIntent(tenant_id, intent_id);
  }
  base::Result<std::vector<types::Approval>> ListPending(
      std::string_view tenant_id) const override {
    return store_.ListPending(tenant_id);
  }
  std::pair<types::Approval, bool> Satisfied(std::string_view tenant_id, std::string_view intent_id,
                                             base::Time now) const override {
    return store_.Satisfied(tenant_id, intent_id, now);
  }

 private:
  base::Time Now() const;
  [[nodiscard]] base::Result<void> RaiseNextIfNeeded(const types::Approval& decided);

  approval::Store& store_;
  AccessStore* access_;
  base::Duration ttl_;
  const base::Clock* clock_;
};

}  // namespace tevu::access

#endif  // TEVU_INTERNAL_ACCESS_AWARE_H_
