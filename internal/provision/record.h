// The provisioning audit record: one line per provider call, naming the
// grant, the target, the principal, the approved plan, the outcome and
// whether the provider confirmed it.
//
//   auto rec = provision::RecordFor("apply", req, plan, result, now);
//   if (rec) line = *base::json::Encode(*rec);   // sixteen keys, At in UTC
//
// Record file: JSON lines, one record per line, only ever appended to. The
// keys are the field names in order: "Action", "GrantID", "TenantID",
// "Provider", "TargetKind", "TargetID", "Principal", "Role", "PlanID",
// "PlanDigest", "Outcome", "OutcomeName", "Confirmed", "ProviderRef",
// "Detail", "At"; every key is always present.
#ifndef TEVU_INTERNAL_PROVISION_RECORD_H_
#define TEVU_INTERNAL_PROVISION_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/provision/plan.h"
#include "internal/provision/request.h"

namespace tevu::provision {

struct Record {
  std::string action;  // one of RecordActions()
  std::string grant_id;
  std::string tenant_id;
  std::string provider;
  std::string target_kind;
  std::string target_id;
  std::string principal;
  std::string role;
  std::string plan_id;
  std::string plan_digest;  // empty in a revoke record
  int64_t outcome = 0;
  std::string outcome_name;
  bool confirmed = false;
  std::string provider_ref;
  std::string detail;
  base::Time at;  // UTC

  // Stops at the first failure; every failure wraps ErrBadRequest().
  [[nodiscard]] base::Result<void> Validate() const;
};

const base::json::RecordCodec<Record>& JsonCodec(const Record*);

// "plan", "apply", "revoke", "inspect".
const std::vector<std::string>& RecordActions();

// The checked record of one action. The plan's digest is taken for every
// action but "revoke" (its error is returned); `now` is stored in UTC.
[[nodiscard]] base::Result<Record> RecordFor(std::string_view action, const GrantRequest& req,
                                             const Plan& plan, const Result& res, base::Time now);

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_RECORD_H_
