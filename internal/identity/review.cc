/*
 * Turns a list of actors into counts, findings and an outcome, renders them as one line of text,
 * and seals that line in a journal. The role from ReviewRoleFor goes into the input, BuildReview
 * computes the Review from it, and Record seals it with the text from ReasonText. Counts, findings
 * and outcome are fixed when BuildReview runs, while the id lists are read from the input at each
 * call. Changing the actors of a finished Review therefore makes the two disagree.
 */
#include "internal/identity/review.h"

#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/evidence.h"
#include "internal/identity/internal.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

// "none", the ids joined by ",", or the first 64 and ",+" the number left out.
std::string IDsText(const std::vector<std::string>& ids) {
  if (ids.empty()) return "none";
  // With 65 ids, 64 are shown and the suffix reads ",+1"; with exactly 64 there is no suffix.
  const size_t shown = std::min(ids.size(), kMaxReviewIDs);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ',';
    out += ids[i];
  }
  if (ids.size() > shown) out += ",+" + std::to_string(ids.size() - shown);
  return out;
}

// Keeps a "key=value" part from ending in nothing. Callers pass text already through OneLine, so
// the cleaned text is what counts.
std::string OrNone(std::string s) { return s.empty() ? "none" : s; }

}  // namespace

base::Result<types::Role> ReviewRoleFor(const Register* reg, std::string_view reviewer) {
  if (reg == nullptr) {
    return Errorf("%w: no register, so a review cannot be attributed", ErrNotConfigured());
  }
  // The lookup uses the trimmed id, but the refusals below quote the reviewer exactly as given,
  // spaces included.
  std::optional<RegisterActor> row = reg->Actor(base::text::TrimSpace(reviewer));
  if (!row) return Errorf("%w: reviewer %q is not registered", ErrInvalid(), reviewer);
  if (!row->active) return Errorf("%w: reviewer %q is inactive", ErrInvalid(), reviewer);
  // The stored order decides for a reviewer holding both roles, so a row stored as auditor, admin
  // reviews as auditor.
  for (const types::Role& role : row->roles) {
    if (role == types::Role::kAuditor || role == types::Role::kAdmin) return role;
  }
  // The refusal names auditor as the required role, although admin would have passed as well.
  return types::RoleRefusal(types::Role::kAuditor, row->roles, "performing an access review");
}

Review BuildReview(const ReviewInput& input) {
  // The input is copied whole, so the Review does not depend on the caller's object afterwards.
  Review review{.input = input};
  review.counts.actors = static_cast<int64_t>(input.actors.size());
  for (const ReviewActor& actor : input.actors) {
    // A kind such as "service" is counted as an agent, yet the missing-scope check below asks for
    // exactly "agent", so a service without scopes gives no finding.
    const bool human = actor.kind == "human";
    ++(human ? review.counts.humans : review.counts.agents);
    review.counts.scopes += static_cast<int64_t>(actor.scopes.size());
    review.counts.entitlements += static_cast<int64_t>(actor.entitlements.size());
    // The checks are independent: an inactive person without roles yields two findings.
    if (!actor.active) {
      review.findings.push_back(
          Sprintf("actor %s is inactive but still registered", actor.actor_id));
    }
    if (human && actor.roles.empty()) {
      review.findings.push_back(Sprintf("actor %s carries no operator role", actor.actor_id));
    }
    if (actor.kind == "agent" && actor.scopes.empty()) {
      review.findings.push_back(Sprintf("agent %s has no registered scope", actor.actor_id));
    }
    for (const ReviewEntitlement& e : actor.entitlements) {
      // The zero time means no end. Without this skip it would look long past and be reported.
      if (e.expires_at.IsZero()) continue;
      // The limit is inclusive, and an entitlement already past gives a negative difference, so it
      // is reported too. For a review at 2026-05-01T12:00Z, an end at 2026-05-08T12:00Z is a
      // finding and one a nanosecond later is not.
      if (e.expires_at.Sub(input.at) <= kReviewFindingWindow) {
        review.findings.push_back(Sprintf("entitlement %s for %s expires at %s", e.request_id,
                                          actor.actor_id,
                                          e.expires_at.UTC().Format(base::kRFC3339)));
      }
    }
  }
  // Sorting makes the result independent of actor order, and it also decides which findings
  // ReasonText lists when there are too many.
  std::sort(review.findings.begin(), review.findings.end());
  review.counts.findings = static_cast<int64_t>(review.findings.size());
  review.outcome = review.findings.empty() ? "no-findings" : "findings";
  return review;
}

std::vector<std::string> Review::ActorIDs() const {
  std::vector<std::string> ids;
  for (const ReviewActor& a : input.actors) ids.push_back(a.actor_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Review::EntitlementIDs() const {
  std::vector<std::string> ids;
  for (const ReviewActor& a : input.actors) {
    for (const ReviewEntitlement& e : a.entitlements) ids.push_back(e.request_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string Review::ReasonText() const {
  // "operators" prints the number of humans, so a person without any role is included.
  std::vector<std::string> parts = {
      "role=" + input.reviewer_role.text(),
      "subject=" + OrNone(OneLine(input.reviewer_subject)),
      "actor=" + input.reviewer,
      "correlation=" + OrNone(OneLine(input.correlation_id)),
      "outcome=" + outcome,
      "actors=" + std::to_string(counts.actors),
      "actor_ids=" + IDsText(ActorIDs()),
      "operators=" + std::to_string(counts.humans),
      "agents=" + std::to_string(counts.agents),
      "scopes=" + std::to_string(counts.scopes),
      "entitlements=" + std::to_string(counts.entitlements),
      "entitlement_ids=" + IDsText(EntitlementIDs()),
      "findings=" + std::to_string(counts.findings),
  };
  // An empty source leaves its part out altogether, unlike subject and correlation, which then
  // read "none".
  if (!input.scope_source.empty()) parts.push_back("scope_source=" + OneLine(input.scope_source));
  if (!input.entitlement_source.empty()) {
    parts.push_back("entitlement_source=" + OneLine(input.entitlement_source));
  }
  for (size_t i = 0; i < findings.size() && i < kMaxReviewFindingParts; ++i) {
    parts.push_back("finding=" + OneLine(findings[i]));
  }
  // Nine findings list eight and add "findings_truncated=1"; the "findings" part above still gives
  // the full nine.
  if (findings.size() > kMaxReviewFindingParts) {
    parts.push_back("findings_truncated=" +
                    std::to_string(findings.size() - kMaxReviewFindingParts));
  }
  // The length limit is applied to the joined line, so it holds whatever the single parts add up
  // to.
  return TruncateReason(base::text::Join(parts, "; "));
}

base::Result<journal::AuditRecord> Review::Record(journal::Store* store, std::string_view bundle_id,
                                                  const base::Clock& clock) const {
  if (store == nullptr) {
    return Errorf("%w: no journal is wired, so the review cannot be sealed", ErrNotConfigured());
  }
  if (base::text::TrimSpace(input.reviewer).empty()) {
    return Errorf("%w: a review must name the reviewer", ErrInvalid());
  }
  // The role is checked again because the input is a plain struct that can be filled without
  // asking ReviewRoleFor.
  if (input.reviewer_role != types::Role::kAuditor && input.reviewer_role != types::Role::kAdmin) {
    return Errorf("%w: %q may not perform an access review", ErrInvalid(),
                  input.reviewer_role.text());
  }
  // The clock only dates the record; the findings were already measured from the input's own time.
  const base::Time at = input.at.IsZero() ? clock.Now().UTC() : input.at.UTC();
  // The intent id rests on tenant and nanosecond, so recording one review twice collides and the
  // journal refuses the second. Only the id uses the sanitised tenant; the tenant_id field keeps
  // the original text.
  const journal::AuditRecord rec = internal::GovernanceRecord({
      .intent_id =
          "identity-review/" + SanitizeID(input.tenant_id) + "/" + std::to_string(at.UnixNano()),
      .tenant_id = input.tenant_id,
      .actor_id = input.reviewer,
      .capability = "identity/access-review",
      .action = "review",
      .correlation_id = input.correlation_id,
      .role = input.reviewer_role,
      .reason = ReasonText(),
      .bundle_id = std::string(bundle_id),
      .at = at,
  });
  return internal::RecordAndSeal(
      *store, rec, "identity: seal the access review",
      "identity: the access review was recorded but could not be read back");
}

}  // namespace tevu::identity
