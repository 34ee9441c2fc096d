// Carrying out an import plan against a tenant's register: stage the new
// rows, withdraw what deactivated people hold, seal one governance record
// per change, and only then install the rows and write the register file.
//
//   ApplyOptions opts{.operator_id = "root", .correlation_id = "req-9",
//                     .bundle_id = "bundle-1", .entitlements = &revocation};
//   auto [result, err] = ApplyImport(ctx, reg, *plan, journal, opts);
//
// Evidence comes before the register write, so the register never shows an
// imported change that was not sealed; revocation comes before evidence, so
// nobody is recorded as gone while they still hold a usable entitlement. A
// failure stops the apply and what an earlier step did outside the register
// stays done (revocations, sealed records); the register is then unchanged
// in memory and on disk. A repeated apply finds revoked entitlements no
// longer live and revokes nothing twice.
//
// One apply runs at a time for a register: the staged rows replace the
// whole actor set, and from before they are staged to the register write the
// apply holds the register's lock (Register::HoldFile) on a file that still
// holds what the register was read from, so a refused write cannot follow
// sealed records, and no other writer's changes are judged in between.
#ifndef TEVU_INTERNAL_IDENTITY_APPLY_H_
#define TEVU_INTERNAL_IDENTITY_APPLY_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/identity/plan.h"
#include "internal/identity/register.h"
#include "internal/identity/revocation.h"
#include "internal/journal/journal.h"
#include "internal/types/role.h"

namespace tevu::identity {

struct ApplyOptions {
  std::string operator_id;                        // the register id of the person applying it
  std::string operator_subject;                   // copied into the evidence as given
  std::string correlation_id;                     // required
  std::string bundle_id;                          // required unless dry_run
  std::function<base::Time()> clock;              // the apply time; now when absent
  EntitlementRevocation* entitlements = nullptr;  // required once anyone is deactivated
  bool dry_run = false;                           // check only
};

struct ApplyResult {
  ImportPlan plan;
  types::Role role;
  bool bootstrap = false;
  std::vector<std::string> intent_ids;  // sealed, in change order
  std::vector<std::string> revoked;     // access request ids, in change order
  bool written = false;
};

// The result so far and, on failure, the error. Refusals before anything
// happens (the result is then empty): no register (ErrNotConfigured, "%w: no
// register to import into"); "%w: plan is for tenant %q, register is tenant
// %q"; "%w: an import must name the operator applying it"; "%w: an import
// must carry a correlation id"; ImportOperatorRole's refusals; "%w: an import
// must name the policy bundle its records are sealed under"; no journal
// (ErrNotConfigured, "%w: an import cannot be written without a journal to
// record it"); the lock and revision refusals of Register::HoldFile (another
// writer, ErrRoleRevision: the file changed since it was read). Later: a staged row's refusal; a
// deactivation without a port (ErrNotConfigured) or a failed revocation; "identity: the import was
// refused because its evidence could not be sealed: %w"; "identity: the
// changes were recorded but the register file was not written: %w".
struct ApplyOutcome {
  ApplyResult result;
  std::optional<base::Error> error;
};
[[nodiscard]] ApplyOutcome ApplyImport(const base::Context* ctx, Register* reg,
                                       const ImportPlan& plan, journal::Store* journal,
                                       const ApplyOptions& options);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_APPLY_H_
