// Access review: a person's periodic look at who holds what in one tenant,
// computed from an assembled input and sealed into the tenant's journal as
// one governance record. The review changes nothing it looks at.
//
//   Result<Role> role = ReviewRoleFor(reg.get(), "p1");          // auditor or admin
//   Review review = BuildReview({.tenant_id = "t1", .reviewer = "p1",
//                                .reviewer_role = *role, .at = now, .actors = actors});
//   Result<journal::AuditRecord> sealed = review.Record(&journal, bundle_id);
//
// No state and no locks of its own; the journal serialises writes.
#ifndef TEVU_INTERNAL_IDENTITY_REVIEW_H_
#define TEVU_INTERNAL_IDENTITY_REVIEW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/identity/register.h"
#include "internal/journal/journal.h"
#include "internal/types/role.h"
#include "internal/types/tier.h"

namespace tevu::identity {

// An entitlement ending within this of the review time is a finding.
inline constexpr base::Duration kReviewFindingWindow = base::Duration::kHour * 168;

// The most findings the reason lists, and the most ids a list part names.
inline constexpr size_t kMaxReviewFindingParts = 8;
inline constexpr size_t kMaxReviewIDs = 64;

// One live entitlement.
struct ReviewEntitlement {
  std::string request_id;
  std::string capability;
  types::RiskTier tier = types::RiskTier::kR0;
  base::Time expires_at;  // the zero time: no end
};

// One registered actor as the review sees it.
struct ReviewActor {
  std::string actor_id;
  std::string kind;  // "human" for a person; anything else counts as an agent
  std::string subject;
  std::string sponsor;
  bool active = false;
  std::vector<std::string> groups;
  std::vector<types::Role> roles;
  std::vector<RegisterScope> scopes;
  std::vector<ReviewEntitlement> entitlements;
};

struct ReviewInput {
  std::string tenant_id;
  std::string reviewer;  // the reviewer's register id
  std::string reviewer_subject;
  types::Role reviewer_role;  // as ReviewRoleFor answered
  base::Time at;              // the expiry horizon is measured from it
  std::vector<ReviewActor> actors;
  std::string scope_source;        // where the scopes were read; may be empty
  std::string entitlement_source;  // where the entitlements were read; may be empty
  std::string correlation_id;
};

struct ReviewCounts {
  int64_t actors = 0;
  int64_t humans = 0;
  int64_t agents = 0;
  int64_t scopes = 0;
  int64_t entitlements = 0;
  int64_t findings = 0;
};

struct Review {
  ReviewInput input;
  ReviewCounts counts;
  std::vector<std::string> findings;  // sorted bytewise
  std::string outcome;                // "findings" or "no-findings"

  // The actor ids, and every entitlement's request id, sorted bytewise,
  // duplicates kept.
  std::vector<std::string> ActorIDs() const;
  std::vector<std::string> EntitlementIDs() const;

  // The one-line reason of the review record: role, subject, actor,
  // correlation, outcome, the counts with the id lists (64 ids at most, then
  // ",+N"), the sources when given, and up to eight "finding=" parts followed
  // by "findings_truncated=N" when there are more; at most 4096 bytes.
  std::string ReasonText() const;

  // Seals the review as a governance record "identity-review/" +
  // SanitizeID(tenant) + "/" + nanoseconds of the review time (the clock's
  // time when zero), capability "identity/access-review", action "review".
  // Refused before anything is written: no store (ErrNotConfigured), a blank
  // reviewer, a role other than auditor or admin ("%w: %q may not perform an
  // access review"). The bundle id and tenant are left to the journal's own
  // checks. A failed record reads "identity: seal the access review: %w"; a
  // failed seal "identity: the access review was recorded but could not be
  // read back: %w", carrying the unsealed record as UnsealedRecord.
  [[nodiscard]] base::Result<journal::AuditRecord> Record(
      journal::Store* store, std::string_view bundle_id,
      const base::Clock& clock = base::SystemClockInstance()) const;
};

// The role the reviewer reviews under: the first of its stored roles that is
// auditor or admin. Refused: no register (ErrNotConfigured); "%w: reviewer %q
// is not registered", "%w: reviewer %q is inactive" (ErrInvalid); a reviewer
// with neither role, with the role refusal for "auditor" and "performing an
// access review" (types::RoleRefusalError).
[[nodiscard]] base::Result<types::Role> ReviewRoleFor(const Register* reg,
                                                      std::string_view reviewer);

// Counts, findings (sorted) and outcome of `input`, taking its time as given.
Review BuildReview(const ReviewInput& input);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_REVIEW_H_
