// Helpers shared by the files of the package: the text guards, the write-set
// guard and the labels the broker prints. Pure functions.
#ifndef TEVU_INTERNAL_PROVISION_INTERNAL_H_
#define TEVU_INTERNAL_PROVISION_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/provision/plan.h"
#include "internal/provision/request.h"

namespace tevu::provision::internal_provision {

// The five target kinds joined by ", ".
std::string TargetKindList();

// The byte bound, the control-character refusal and the credential refusal
// of one field; `field` is the label the message names.
[[nodiscard]] base::Result<void> CheckText(std::string_view field, std::string_view value,
                                           size_t max);
[[nodiscard]] base::Result<void> CheckNoCredential(std::string_view field, std::string_view value);
// None for an empty value, else CheckText with kMaxDetailBytes.
[[nodiscard]] base::Result<void> CheckDetail(std::string_view field, std::string_view value);
[[nodiscard]] base::Result<void> CheckMemberText(std::string_view role, std::string_view grant_id,
                                                 std::string_view target_id,
                                                 std::string_view principal,
                                                 std::string_view owner);
[[nodiscard]] base::Result<void> CheckSpecMap(const Spec& spec, std::string_view grant_id);
[[nodiscard]] base::Result<void> CheckSecretRef(const types::SecretRef& ref);

bool LooksLikeCredential(std::string_view value);
bool CredentialQuery(std::string_view value);
size_t LongestKeyRun(std::string_view value);
bool HasControl(std::string_view value);
std::string Redact(std::string_view value);
bool Utf8Start(unsigned char b);

std::vector<std::string> SortedKeys(const Spec& spec);
// The sentinel a refusal code maps to, or nullopt.
std::optional<base::Error> SentinelFor(std::string_view code);

// Write-set guard.
std::string TargetLabel(const GrantRequest& req);
std::string EntryKey(const Entry& e);
std::string EntryLabel(const Entry& e);
bool ContainsEntry(const std::vector<Entry>& entries, const Entry& want);
std::vector<Entry> WriteSet(const Roster& roster, const GrantRequest& req, bool removing);
std::vector<Refusal> GuardMutation(Scope scope, bool has_revision, const Roster& roster,
                                   const GrantRequest& req, const std::vector<Entry>& write);
std::string OtherPrincipals(const Roster& roster, std::string_view principal);
[[nodiscard]] base::Result<void> CheckMode(const GrantRequest& req);
[[nodiscard]] base::Result<void> CheckTargetKind(const RosterAPI& api, const GrantRequest& req);

// The broker's texts.
std::string MembershipObject(const GrantRequest& req);
std::string IdempotencyKey(const GrantRequest& req);
std::string RoleOf(const Entry& e, const GrantRequest& req);
std::string PlanIDFor(std::string_view tenant_id, std::string_view grant_id,
                      std::string_view provider);
// The guard's refusals at write time as one error wrapping ErrSharedTarget()
// and the sentinel of each code.
base::Error RefusalError(const std::vector<Refusal>& reasons);
// A failed Add or Remove: the re-plan error for a moved list, else SafeError.
base::Error WriteError(const base::Error& err);

}  // namespace tevu::provision::internal_provision

#endif  // TEVU_INTERNAL_PROVISION_INTERNAL_H_
