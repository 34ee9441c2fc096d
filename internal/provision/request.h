// Grant requests and the text guards of provisioning.
//
// A grant request asks for one agent identity's own entry on one access list
// that a client owns (an Entra group, a Teams team, a SharePoint site, a
// Google group, a SaaS tool's shared list), given or taken back.
//
//   provision::GrantRequest req{.tenant_id = "t1", .grant_id = "g-1", ...};
//   if (auto v = req.Validate(); !v) { /* Is(v.error(), ErrBadRequest()) */ }
//   std::string shown = provision::SafeDetail(provider_text);  // redacted, <= 512 bytes
//
// Every failure of this package wraps one of the twelve sentinels below;
// callers test the sentinel and never parse the text. Everything here is a
// pure function of its arguments and safe from any thread.
#ifndef TEVU_INTERNAL_PROVISION_REQUEST_H_
#define TEVU_INTERNAL_PROVISION_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/secret_ref.h"

namespace tevu::provision {

// "provision: the grant request is not usable"
const base::Error& ErrBadRequest();
// "provision: the plan states a reason it cannot be applied"
const base::Error& ErrPlanRefused();
// "provision: the provider is unavailable"
const base::Error& ErrProviderUnavailable();
// "provision: the provider refused the request"
const base::Error& ErrProviderRefused();
// "provision: an access list is never replaced"
const base::Error& ErrReplaceRefused();
// "provision: the target is shared and the provider writes the whole list"
const base::Error& ErrSharedTarget();
// "provision: the provider offers no way to detect a concurrent change"
const base::Error& ErrNoConflictCheck();
// "provision: the access list changed between the read and the write"
const base::Error& ErrRosterChanged();
// "provision: the target does not exist at the provider"
const base::Error& ErrNoTarget();
// "provision: the grant was not confirmed": the provider did not confirm
// the add a grant would be registered for
const base::Error& ErrUnconfirmed();
// "provision: no grant is registered under that id"
const base::Error& ErrNotFound();
// "provision: a grant is already registered under that id"
const base::Error& ErrAlreadyRegistered();

inline constexpr size_t kMaxSpecEntries = 32;
inline constexpr size_t kMaxDetailBytes = 512;
// A run of this many base64 characters reads as key material.
inline constexpr size_t kKeyRunBound = 40;

using Spec = base::Map<std::string, std::string>;

// One grant of access: the operator's request. Fields in their stored order;
// written as JSON under the field names.
struct GrantRequest {
  std::string tenant_id;
  std::string grant_id;
  std::string provider;     // the adapter's provider name
  std::string target_kind;  // one of TargetKinds(), compared exactly
  std::string target_id;
  std::string principal;  // the agent identity: the only entry any write may touch
  std::string role;
  std::string owner;  // the accountable person
  std::string mode;   // "grant" (also when blank), "revoke" or "replace"
  types::SecretRef secret_ref;
  Spec spec;  // adapter options, at most kMaxSpecEntries

  // The checks in order, stopping at the first; every failure wraps
  // ErrBadRequest(). "replace" passes here and is refused by the broker.
  [[nodiscard]] base::Result<void> Validate() const;
  // The trimmed mode, "grant" when blank.
  std::string ModeOrDefault() const;
  // The trimmed value under exactly `key`; nullopt when absent or blank.
  std::optional<std::string> SpecValue(std::string_view key) const;
  // Every spec key in ascending byte order.
  std::vector<std::string> SpecKeys() const;
};

const base::json::RecordCodec<GrantRequest>& JsonCodec(const GrantRequest*);

// "entra_group", "teams_team", "sharepoint_site", "google_group", "saas_share".
const std::vector<std::string>& TargetKinds();
bool IsTargetKind(std::string_view kind);
// "grant", "revoke", "replace".
const std::vector<std::string>& Modes();

// The shown form of a provider's text: credential-looking words and
// authorization headers replaced by "[redacted]", white space runs folded to
// one blank, cut on a character boundary to at most kMaxDetailBytes bytes
// (with "…" when cut). Never fails.
std::string SafeDetail(std::string_view text);

// `err` with its text passed through SafeDetail. The very same error when
// nothing changes; otherwise a new error carrying the redacted text that
// wraps `err`, so every sentinel `err` wraps is still found by Is.
base::Error SafeError(const base::Error& err);

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_REQUEST_H_
