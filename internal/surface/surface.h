// The work surfaces an agent holds (a mailbox, a chat handle, a telephone
// number, a browser profile, a cloud desktop) and the validation every
// registration passes before it is stored. A surface record is registration
// data and never holds a secret: any value that looks like a credential is
// refused, and refusals print such a value only in its redacted form.
//
//   surface::Surface s{.surface_id = "mbx-1", .tenant_id = "acme",
//                      .kind = types::ResourceKind::kMailbox, .provider = "m365",
//                      .owner = "ops@acme.example"};
//   if (auto ok = s.Validate(); !ok) {
//     base::Is(ok.error(), surface::ErrInvalid());  // "surface: not registrable: ..."
//   }
//
// Everything here is a pure function of its arguments and of constant tables,
// safe to call from any number of threads.
#ifndef TEVU_INTERNAL_SURFACE_SURFACE_H_
#define TEVU_INTERNAL_SURFACE_SURFACE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/resource.h"
#include "internal/types/secret_ref.h"
#include "internal/types/vocabulary.h"

namespace tevu::surface {

// Refusal kinds. Every refusal of the model, the provider contract, the
// register and the budget decision wraps one of these; test the sentinel,
// never the text.
const base::Error& ErrInvalid();       // "surface: not registrable"
const base::Error& ErrBadRequest();    // "surface: the provisioning request is not usable"
const base::Error& ErrNoCredential();  // "surface: no credential is available for this call"
const base::Error& ErrPlanRefused();   // "surface: the plan states a precondition that is not met"
const base::Error& ErrNotApplied();    // "surface: the provider did not confirm the step"
const base::Error& ErrProviderRefused();      // "surface: the provider refused"
const base::Error& ErrProviderUnavailable();  // "surface: the provider is unavailable"
const base::Error& ErrBudgetExceeded();       // "surface: the spend exceeds a ceiling"
const base::Error& ErrBudgetInvalid();        // "surface: the budget grant is not usable"
const base::Error& ErrDuplicate();            // "surface: the surface id is already registered"
const base::Error& ErrDuplicateRef();   // "surface: the provider reference is already registered"
const base::Error& ErrUnknown();        // "surface: unknown surface"
const base::Error& ErrDeprovisioned();  // "surface: a deprovisioned surface cannot be reactivated"
const base::Error& ErrIntegrity();      // "surface: stored file failed integrity verification"
// "surface: not registrable: the surface revision does not match"; wraps ErrInvalid().
const base::Error& ErrRevision();

// Bounds, in bytes of UTF-8 text.
inline constexpr size_t kMaxSurfaceIDLen = 256;
inline constexpr size_t kMaxTenantIDLen = 256;
inline constexpr size_t kMaxProviderLen = 128;
inline constexpr size_t kMaxProviderRefLen = 512;
inline constexpr size_t kMaxLocatorLen = 2048;
inline constexpr size_t kMaxOwnerLen = 128;
inline constexpr size_t kMaxResidencyLen = 64;
inline constexpr size_t kMaxRefLen = 256;
inline constexpr size_t kMaxProvisionedByLen = 256;
inline constexpr size_t kMaxHandleBytes = 256;
inline constexpr size_t kMaxDetailBytes = 512;

// The five surface kinds, as values of the shared resource kinds.
inline constexpr types::ResourceKind kKindMailbox = types::ResourceKind::kMailbox;
inline constexpr types::ResourceKind kKindChatHandle = types::ResourceKind::kChannel;
inline constexpr types::ResourceKind kKindNumber = types::ResourceKind::kNumber;
inline constexpr types::ResourceKind kKindBrowserProfile = types::ResourceKind::kBrowserProfile;
inline constexpr types::ResourceKind kKindDesktop = types::ResourceKind::kDesktop;

// mailbox, number, chat_handle, browser_profile, desktop (the order every list
// shown to a person uses).
const std::vector<types::ResourceKind>& SurfaceKinds();
// "mailbox, number, chat_handle, browser_profile, desktop"
std::string KindsList();
// The surface name of a surface kind ("chat_handle" for kind 6), otherwise the
// resource kind's own name.
std::string KindString(types::ResourceKind kind);
// The trimmed, lower-cased text compared with the five surface names; nullopt
// when none matches ("channel" is not a surface name).
std::optional<types::ResourceKind> ParseSurfaceKind(std::string_view s);
bool IsSurfaceKind(types::ResourceKind kind);

// A surface's state, stored as its number.
enum class State : int64_t {
  kProvisioning = 0,
  kActive = 1,
  kSuspended = 2,
  kDeprovisioned = 3,
};
// "provisioning".."deprovisioned", "unknown(N)" otherwise.
std::string String(State state);
bool Valid(State state);
// The four states in number order.
const std::vector<State>& States();
// "provisioning, active, suspended, deprovisioned"
std::string StatesList();

// Declared values a provider needs, including period budget grant entries.
// Absent (nil) and empty are told apart where a record is hashed.
using Spec = base::Map<std::string, std::string>;

// Nil when `spec` is nil or empty, otherwise a new map with the same entries.
Spec CopySpec(const Spec& spec);
// The keys in ascending byte order.
std::vector<std::string> SpecKeys(const Spec& spec);
// The value trimmed of white space, when the key is present and the trimmed
// value is not empty.
std::optional<std::string> SpecValue(const Spec& spec, std::string_view key);

// One registered surface.
struct Surface {
  std::string surface_id;
  std::string tenant_id;
  types::ResourceKind kind = types::ResourceKind::kBucket;
  std::string provider;
  std::string provider_ref;  // the provider's own handle for the surface
  std::string locator;       // where an operator finds it in the provider's console
  types::DataClassification data_class = types::DataClassification::kPublic;
  std::string owner;  // the accountable person
  std::string residency;
  State state = State::kProvisioning;
  types::CustodyKind custody = types::CustodyKind::kInline;
  base::Time created_at;
  base::Time updated_at;
  Spec spec;
  std::string provisioned_by;
  std::string entitlement_ref;
  uint64_t revision = 0;  // the register's compare-and-set revision

  // The registration checks, first refusal decides; wraps ErrInvalid() or,
  // for a faulty spec entry, ErrBadRequest(). Text that is not valid UTF-8
  // is refused, because the register stores and compares texts as written.
  [[nodiscard]] base::Result<void> Validate() const;

  std::vector<std::string> SpecKeys() const { return surface::SpecKeys(spec); }
  std::optional<std::string> SpecValue(std::string_view key) const {
    return surface::SpecValue(spec, key);
  }

  friend bool operator==(const Surface&, const Surface&) = default;
};

// The whole surface under its field names, as the surface commands print it.
const base::json::RecordCodec<Surface>& JsonCodec(const Surface*);

// Enforced, observed or inventory: the custody's class, given whether the
// surface is wired (active, with a provider and a provider reference that are
// not blank).
types::Enforcement Enforcement(const Surface& s);

// The text made fit for a detail: trimmed; when longer than kMaxDetailBytes,
// cut before byte 509 at a character boundary and ended with "…".
std::string BoundedDetail(std::string_view text);

// One session at a provider, named without any of its content.
struct SessionRef {
  std::string surface_id;
  std::string handle;  // the provider's name for the session
  std::string issued_at;
  std::string expires_at;
  std::string issued_by;

  // Nothing, or one ErrInvalid() refusal: no surface, an empty or over-long
  // handle, or a handle that carries a body.
  [[nodiscard]] base::Result<void> Validate() const;
};

// The reference bound to the operation's tenant (trimmed), with
// `default_ref_id` filling an empty reference id; an ErrNoCredential()
// failure when the tenant is blank or the reference names another tenant.
[[nodiscard]] base::Result<types::SecretRef> BindSecretRef(const types::SecretRef& ref,
                                                           std::string_view tenant_id,
                                                           std::string_view default_ref_id);

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_SURFACE_H_
