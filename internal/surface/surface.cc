/*
 * Checks registration records, session references and secret references before they are used, and
 * gives kinds and states their names. Surface::Validate runs a fixed series of checks and returns
 * the first refusal; the helpers in namespace internal judge single texts, with
 * LooksLikeCredential as the common test for secrets. Refusals are returned as values built on
 * sentinel errors. The statics are const and built on first call, so no call changes what another
 * one sees.
 */
#include "internal/surface/surface.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/surface/internal.h"

namespace tevu::surface {

using base::Error;
using base::Ok;
using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;
using internal::Refuse;
using types::ResourceKind;

namespace {

Error Sentinel(const char* text) { return Error::New(text); }

// Decodes whole code points instead of testing bytes, because white space outside ASCII takes
// several bytes in UTF-8 and no single one of them would be recognised.
bool HasSpace(std::string_view v) {
  while (!v.empty()) {
    base::text::DecodedRune r = base::text::DecodeRune(v);
    if (base::text::IsSpace(r.rune)) return true;
    v.remove_prefix(static_cast<size_t>(r.size));
  }
  return false;
}

bool IsBase64Byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Counts consecutive bytes of the base64 alphabet; any other byte sets the run back to zero. For
// "ab-cdef" the run reaches 2, drops to 0 at the hyphen and climbs to 4, so the result is 4.
size_t LongestBase64Run(std::string_view v) {
  size_t best = 0, run = 0;
  for (unsigned char c : v) {
    run = IsBase64Byte(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Every prefix in lower case; the value is lower-cased before the match.
constexpr std::array<std::string_view, 31> kCredentialPrefixes = {
    "bearer ",      // HTTP Bearer authorization
    "basic ",       // HTTP Basic authorization
    "sk-",          // OpenAI secret keys
    "sk_live_",     // Stripe secret key, live mode
    "sk_test_",     // Stripe secret key, test mode
    "rk_live_",     // Stripe restricted key, live mode
    "rk_test_",     // Stripe restricted key, test mode
    "ghp_",         // GitHub classic personal access token
    "gho_",         // GitHub OAuth access token
    "ghu_",         // GitHub App user-to-server token
    "ghs_",         // GitHub App server-to-server (installation) token
    "ghr_",         // GitHub refresh token
    "github_pat_",  // GitHub fine-grained personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "xoxa-",        // Slack workspace-app token
    "xoxr-",        // Slack refresh token
    "xoxs-",        // Slack session token
    "akia",         // AWS long-term access key id
    "asia",         // AWS temporary (STS) access key id
    "aiza",         // Google API key
    "ya29.",        // Google OAuth 2.0 access token
    "glpat-",       // GitLab personal access token
    "npm_",         // npm access token
    "pypi-",        // PyPI API token
    "secret_",     "token_", "api_key", "apikey", "private_key",
    "-----begin",  // PEM armour
};

constexpr std::array<std::string_view, 12> kSecretQueryNames = {
    "key",    "sas",     "sig",      "token",     "apikey",     "passwd",
    "secret", "api_key", "password", "signature", "credential", "access_token",
};

// True for a URL with a user part or with a query parameter named in kSecretQueryNames. In the
// query "a=1&Sig=xyz" the second part is cut to "Sig", lower-cased to "sig" and found. Text that
// does not parse gives false, which leaves it to the other tests in LooksLikeCredential.
bool SignedURL(std::string_view v) {
  Result<base::url::Url> u = base::url::Parse(v);
  if (!u) return false;
  if (u->user.has_value()) return true;
  if (u->raw_query.empty()) return false;
  for (const std::string& part : base::text::Split(u->raw_query, "&")) {
    std::string_view name = part;
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    // Names are unescaped before the comparison, so "%6Bey" is seen as "key". A name that cannot
    // be unescaped is skipped and the remaining parts are still examined.
    Result<std::string> decoded = base::url::QueryUnescape(name);
    if (!decoded) continue;
    const std::string lower = base::text::ToLower(*decoded);
    if (std::find(kSecretQueryNames.begin(), kSecretQueryNames.end(), lower) !=
        kSecretQueryNames.end()) {
      return true;
    }
  }
  return false;
}

// The first text field of `s` that is not valid UTF-8, by its field name.
std::optional<std::string> InvalidUTF8Field(const Surface& s) {
  // The order here decides which field is reported when several are bad. A new text field of
  // Surface needs an entry, or its bytes go unchecked.
  const std::pair<const char*, const std::string*> fields[] = {
      {"SurfaceID", &s.surface_id},
      {"TenantID", &s.tenant_id},
      {"Provider", &s.provider},
      {"ProviderRef", &s.provider_ref},
      {"Locator", &s.locator},
      {"Owner", &s.owner},
      {"Residency", &s.residency},
      {"ProvisionedBy", &s.provisioned_by},
      {"EntitlementRef", &s.entitlement_ref},
  };
  for (const auto& [name, value] : fields) {
    if (!base::text::ValidUTF8(*value)) return std::string(name);
  }
  for (const auto& [k, v] : s.spec) {
    if (!base::text::ValidUTF8(k)) return std::string("a spec key");
    if (!base::text::ValidUTF8(v)) return "spec " + k;
  }
  return std::nullopt;
}

}  // namespace

// The function-local static is built once, on the first call, and C++ makes other threads wait
// until it is ready. The reference stays the same afterwards. The functions below follow this
// pattern.
const Error& ErrInvalid() {
  static const Error e = Sentinel("surface: not registrable");
  return e;
}
const Error& ErrBadRequest() {
  static const Error e = Sentinel("surface: the provisioning request is not usable");
  return e;
}
const Error& ErrNoCredential() {
  static const Error e = Sentinel("surface: no credential is available for this call");
  return e;
}
const Error& ErrPlanRefused() {
  static const Error e = Sentinel("surface: the plan states a precondition that is not met");
  return e;
}
const Error& ErrNotApplied() {
  static const Error e = Sentinel("surface: the provider did not confirm the step");
  return e;
}
const Error& ErrProviderRefused() {
  static const Error e = Sentinel("surface: the provider refused");
  return e;
}
const Error& ErrProviderUnavailable() {
  static const Error e = Sentinel("surface: the provider is unavailable");
  return e;
}
const Error& ErrBudgetExceeded() {
  static const Error e = Sentinel("surface: the spend exceeds a ceiling");
  return e;
}
const Error& ErrBudgetInvalid() {
  static const Error e = Sentinel("surface: the budget grant is not usable");
  return e;
}
const Error& ErrDuplicate() {
  static const Error e = Sentinel("surface: the surface id is already registered");
  return e;
}
const Error& ErrDuplicateRef() {
  static const Error e = Sentinel("surface: the provider reference is already registered");
  return e;
}
const Error& ErrUnknown() {
  static const Error e = Sentinel("surface: unknown surface");
  return e;
}
const Error& ErrDeprovisioned() {
  static const Error e = Sentinel("surface: a deprovisioned surface cannot be reactivated");
  return e;
}
const Error& ErrIntegrity() {
  static const Error e = Sentinel("surface: stored file failed integrity verification");
  return e;
}
const Error& ErrRevision() {
  // Wrapping with %w lets a test for ErrInvalid() match this error too. Calling ErrInvalid() here
  // also makes sure the wrapped sentinel is built first, whichever of the two is asked for first.
  static const Error e = Errorf("%w: the surface revision does not match", ErrInvalid());
  return e;
}

// ParseSurfaceKind, IsSurfaceKind and KindsList all read this list, so a kind added here also
// needs its name in KindString.
const std::vector<ResourceKind>& SurfaceKinds() {
  static const std::vector<ResourceKind> kinds = {kKindMailbox, kKindNumber, kKindChatHandle,
                                                  kKindBrowserProfile, kKindDesktop};
  return kinds;
}

std::string KindsList() {
  std::vector<std::string> names;
  for (ResourceKind k : SurfaceKinds()) names.push_back(KindString(k));
  return base::text::Join(names, ", ");
}

std::string KindString(ResourceKind kind) {
  switch (kind) {
    case kKindMailbox:
      return "mailbox";
    case kKindChatHandle:
      return "chat_handle";
    case kKindNumber:
      return "number";
    case kKindBrowserProfile:
      return "browser_profile";
    case kKindDesktop:
      return "desktop";
    default:
      return types::String(kind);
  }
}

// Compares with the output of KindString, so accepted and printed names cannot drift apart: "
// Mailbox " becomes "mailbox" and matches.
std::optional<ResourceKind> ParseSurfaceKind(std::string_view s) {
  const std::string want = base::text::ToLower(TrimSpace(s));
  for (ResourceKind k : SurfaceKinds()) {
    if (KindString(k) == want) return k;
  }
  return std::nullopt;
}

bool IsSurfaceKind(ResourceKind kind) {
  const auto& kinds = SurfaceKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string String(State state) {
  switch (state) {
    case State::kProvisioning:
      return "provisioning";
    case State::kActive:
      return "active";
    case State::kSuspended:
      return "suspended";
    case State::kDeprovisioned:
      return "deprovisioned";
  }
  // Reached for a number outside the enumerators: 7 gives "unknown(7)". Without a default in the
  // switch, a compiler can still warn about a missing case.
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(state));
}

// A State can hold any 64-bit number, so the range is tested on the number. The enumerators must
// run from 0 to 3 without gaps; a new state must extend this bound, String and States together.
bool Valid(State state) {
  return static_cast<int64_t>(state) >= 0 && static_cast<int64_t>(state) <= 3;
}

const std::vector<State>& States() {
  static const std::vector<State> states = {State::kProvisioning, State::kActive, State::kSuspended,
                                            State::kDeprovisioned};
  return states;
}

std::string StatesList() {
  std::vector<std::string> names;
  for (State s : States()) names.push_back(String(s));
  return base::text::Join(names, ", ");
}

Spec CopySpec(const Spec& spec) {
  if (spec.empty()) return Spec();
  return Spec(spec.map());
}

std::vector<std::string> SpecKeys(const Spec& spec) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : spec) keys.push_back(k);
  return keys;  // the map keeps byte order
}

// A missing key and a blank value give the same answer: " 5 " gives "5", "  " gives nullopt. The
// trimmed view points into the map's string, so it is copied before it is returned.
std::optional<std::string> SpecValue(const Spec& spec, std::string_view key) {
  auto it = spec.find(key);
  if (it == spec.end()) return std::nullopt;
  std::string_view v = TrimSpace(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Result<void> Surface::Validate() const {
  if (std::optional<std::string> field = InvalidUTF8Field(*this)) {
    return Refuse(
        "%s is not valid UTF-8; registration data is stored and compared byte for byte, so a text "
        "that cannot be read back exactly as written is not registrable",
        *field);
  }
  // The blank test is separate because UsableIdentifier accepts an empty string. It comes before
  // the other fields since their refusals quote surface_id to say which record is meant.
  if (TrimSpace(surface_id).empty()) {
    return Refuse(
        "a surface needs a SurfaceID; a registration with no id cannot be read, reviewed or "
        "revoked");
  }
  if (!internal::UsableIdentifier(surface_id, kMaxSurfaceIDLen)) {
    return Refuse(
        "surface id %q is not a usable identifier; use a single token of at most %d bytes with no "
        "whitespace",
        surface_id, kMaxSurfaceIDLen);
  }
  if (TrimSpace(tenant_id).empty()) {
    return Refuse(
        "surface %q has no TenantID; a registration that cannot be keyed to a tenant is not one",
        surface_id);
  }
  if (!internal::UsableIdentifier(tenant_id, kMaxTenantIDLen)) {
    return Refuse(
        "surface %q names tenant %q, which is not a usable identifier; use a single token of at "
        "most %d bytes with no whitespace",
        surface_id, tenant_id, kMaxTenantIDLen);
  }
  // A Surface whose kind was left at its default, kBucket, is refused here, so the caller has to
  // set a kind.
  if (!IsSurfaceKind(kind)) {
    return Refuse(
        "surface %q names kind %s, which is not a work surface; a surface is one of %s, and a "
        "table, bucket, repo, queue, API, MCP server or graph is data or an endpoint rather than "
        "somewhere an agent works from",
        surface_id, KindString(kind), KindsList());
  }
  if (TrimSpace(provider).empty()) {
    return Refuse(
        "surface %q has no Provider; a surface is provided by a system the client already runs, "
        "and an unnamed provider cannot be reviewed, brokered or revoked",
        surface_id);
  }
  if (!internal::UsableIdentifier(provider, kMaxProviderLen)) {
    return Refuse(
        "surface %q names provider %q, which is not a usable identifier; use a single token of at "
        "most %d bytes with no whitespace",
        surface_id, provider, kMaxProviderLen);
  }
  if (auto r = internal::CheckNoCredential("Provider", provider); !r) return r;
  if (!provider_ref.empty()) {
    if (TrimSpace(provider_ref) != provider_ref) {
      return Refuse(
          "surface %q has a provider reference with leading or trailing whitespace; a "
          "registration is stored as written and reviewed as written",
          surface_id);
    }
    if (provider_ref.size() > kMaxProviderRefLen) {
      return Refuse("surface %q has a provider reference of %d bytes; the bound is %d", surface_id,
                    provider_ref.size(), kMaxProviderRefLen);
    }
    if (internal::HasControl(provider_ref)) {
      return Refuse("surface %q has a provider reference containing a control character",
                    surface_id);
    }
    if (auto r = internal::CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  // An empty reference passes the block above, so a surface can be recorded before it has one;
  // this check ends that allowance once the state is active. A reference of white space alone has
  // already been refused.
  if (state == State::kActive && TrimSpace(provider_ref).empty()) {
    return Refuse(
        "surface %q is active with no provider reference; an active surface must name the "
        "provider's own identifier, because that reference is what ties the record to the "
        "account it acts through and what a broker resolves",
        surface_id);
  }
  if (!internal::ValidOwnerShape(owner)) {
    return Refuse(
        "surface %q names Owner %q, which is not a registered person identifier; every surface "
        "has an accountable person, and a token, a sentence or a blank is not one",
        surface_id, owner);
  }
  if (auto r = internal::CheckNoCredential("Owner", owner); !r) return r;
  if (!types::Valid(data_class)) {
    return Refuse(
        "surface %q has an unknown data classification %d; a classification TEVU cannot name is "
        "not one it may record as public",
        surface_id, static_cast<int64_t>(data_class));
  }
  if (!types::ParseCustodyKind(types::String(custody))) {
    return Refuse(
        "surface %q names an unknown custody model %q; the custody model is what decides whether "
        "the surface is enforced or observed, so it cannot be guessed",
        surface_id, types::String(custody));
  }
  if (!Valid(state)) {
    return Refuse("surface %q names an unknown state %d; the states are %s", surface_id,
                  static_cast<int64_t>(state), StatesList());
  }
  // CheckText accepts empty text, so the locator, residency, provisioner and entitlement reference
  // are optional.
  if (auto r = internal::CheckText("Locator", locator, kMaxLocatorLen); !r) return r;
  if (auto r = internal::CheckText("Residency", residency, kMaxResidencyLen); !r) return r;
  if (auto r = internal::CheckSpec("surface " + surface_id, spec); !r) return r;
  if (auto r = internal::CheckText("ProvisionedBy", provisioned_by, kMaxProvisionedByLen); !r) {
    return r;
  }
  return internal::CheckText("EntitlementRef", entitlement_ref, kMaxRefLen);
}

// The pointer argument is never read; its type selects this overload. The strings are the field
// names in the JSON, so changing one changes the format, and a new field of Surface stays out
// until it has an entry.
const base::json::RecordCodec<Surface>& JsonCodec(const Surface*) {
  static const base::json::RecordCodec<Surface> codec(
      "surface.Surface", {
                             {"SurfaceID", &Surface::surface_id},
                             {"TenantID", &Surface::tenant_id},
                             {"Kind", &Surface::kind},
                             {"Provider", &Surface::provider},
                             {"ProviderRef", &Surface::provider_ref},
                             {"Locator", &Surface::locator},
                             {"DataClass", &Surface::data_class},
                             {"Owner", &Surface::owner},
                             {"Residency", &Surface::residency},
                             {"State", &Surface::state},
                             {"Custody", &Surface::custody},
                             {"CreatedAt", &Surface::created_at},
                             {"UpdatedAt", &Surface::updated_at},
                             {"Spec", &Surface::spec},
                             {"ProvisionedBy", &Surface::provisioned_by},
                             {"EntitlementRef", &Surface::entitlement_ref},
                             {"Revision", &Surface::revision},
                         });
  return codec;
}

types::Enforcement Enforcement(const Surface& s) {
  // The conditions are tested here rather than assumed from an earlier Validate, so blank names
  // are handled too. A suspended surface is not wired, even with a complete provider reference.
  const bool wired = s.state == State::kActive && !TrimSpace(s.provider).empty() &&
                     !TrimSpace(s.provider_ref).empty();
  return types::EnforcementFor(s.custody, wired);
}

std::string BoundedDetail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= kMaxDetailBytes) return std::string(t);
  // Three bytes are kept for the ellipsis, which takes three in UTF-8, so the result stays within
  // 512. The loop steps back while cut points at a continuation byte. If a two-byte character
  // fills bytes 508 and 509, cut moves from 509 to 508 and the result has 508 + 3 = 511 bytes.
  size_t cut = kMaxDetailBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "\u2026";
}

Result<void> SessionRef::Validate() const {
  if (TrimSpace(surface_id).empty()) {
    return Refuse(
        "a session reference must name the surface it identifies; a handle with no surface cannot "
        "be tied to an action");
  }
  // An empty handle must stop here, because the checks below read handle[0].
  if (TrimSpace(handle).empty()) {
    return Refuse(
        "session reference for surface %q has an empty handle; an empty handle is not a session",
        surface_id);
  }
  if (handle.size() > kMaxHandleBytes) {
    return Refuse(
        "session reference for surface %q has a handle of %d bytes; the bound is %d, because a "
        "handle is the provider's name for a session and not a payload",
        surface_id, handle.size(), kMaxHandleBytes);
  }
  // The first matching test sets the reason. The compact text {"id":1} has no white space and no
  // control character, so its opening brace is what gives it away.
  const char* reason = nullptr;
  if (HasSpace(handle)) {
    reason = "contains whitespace";
  } else if (internal::HasControl(handle)) {
    reason = "contains a control character";
  } else if (handle[0] == '{' || handle[0] == '[' || handle[0] == '"' || handle[0] == '<') {
    reason = "opens like a serialized body";
  }
  if (reason != nullptr) {
    return Refuse(
        "session reference for surface %q has a handle that %s; a session handle identifies a "
        "session in the provider's system and must never be used to carry content",
        surface_id, reason);
  }
  return Ok();
}

Result<types::SecretRef> BindSecretRef(const types::SecretRef& ref, std::string_view tenant_id,
                                       std::string_view default_ref_id) {
  std::string_view tenant = TrimSpace(tenant_id);
  if (tenant.empty())
    return Errorf("%w: credential resolution requires a tenant", ErrNoCredential());
  // An empty tenant in the reference is filled in below; a different one is refused, so a
  // reference cannot be used for another tenant. Only the operation's tenant is trimmed: " acme "
  // matches a reference holding "acme", but a reference holding " acme" is refused.
  if (!ref.tenant_id.empty() && ref.tenant_id != tenant) {
    return Errorf("%w: secret reference tenant %q does not match operation tenant %q",
                  ErrNoCredential(), ref.tenant_id, tenant);
  }
  types::SecretRef bound = ref;
  bound.tenant_id = std::string(tenant);
  // A reference id that is already set wins over the default. If both are empty, the id stays
  // empty and the call still succeeds.
  if (bound.secret_ref_id.empty() && !default_ref_id.empty()) {
    bound.secret_ref_id = std::string(default_ref_id);
  }
  return bound;
}

namespace internal {

// The bound is in bytes and inclusive: with max 256, an identifier of 256 bytes passes and one of
// 257 does not. An empty string passes too, so Validate tests for blank text first.
bool UsableIdentifier(std::string_view v, size_t max) {
  return TrimSpace(v) == v && !HasSpace(v) && !HasControl(v) && v.size() <= max;
}

// Punctuation is allowed from the second byte on: "ops.team" passes, ".ops" fails at index 0.
// Bytes of non-ASCII characters match neither class, so such names are refused.
bool ValidOwnerShape(std::string_view v) {
  if (v.empty() || v.size() > kMaxOwnerLen || TrimSpace(v) != v) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool punct = c == '-' || c == '.' || c == '@' || c == '_';
    if (!alnum && !(punct && i > 0)) return false;
  }
  return true;
}

bool HasControl(std::string_view v) {
  // Bytes of a multi-byte sequence are all 0x80 or above, so a byte test
  // finds exactly the control code points.
  return std::any_of(v.begin(), v.end(), [](char ch) {
    // Where plain char is signed, a byte of 0x80 or above would be negative and so below 32;
    // without this cast, non-ASCII text would be taken for control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
}

// The refusals for white space, length and control characters name the field without its value.
// The value is first quoted in CheckNoCredential, and there in redacted form.
Result<void> CheckText(std::string_view field, std::string_view v, size_t max) {
  if (v.empty()) return Ok();
  if (TrimSpace(v) != v) {
    return Refuse(
        "%s has leading or trailing whitespace; registration data is stored as written and "
        "reviewed as written",
        field);
  }
  if (v.size() > max) return Refuse("%s is %d bytes; the bound is %d", field, v.size(), max);
  if (HasControl(v)) return Refuse("%s contains a control character", field);
  return CheckNoCredential(field, v);
}

Result<void> CheckNoCredential(std::string_view field, std::string_view v) {
  if (!LooksLikeCredential(v)) return Ok();
  return Refuse(
      "%s %q looks like a credential; a surface record is registration data and never holds a "
      "secret, so register the credential reference in custody and put the provider's own "
      "identifier here",
      field, Redact(v));
}

// One hit is enough. Prefixes are matched on a lower-cased copy, so "Bearer abc" matches "bearer
// "; the later tests use the original text, since base64 is case-sensitive.
bool LooksLikeCredential(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return false;
  const std::string lower = base::text::ToLower(v);
  for (std::string_view p : kCredentialPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  // A signed JSON Web Token is three base64url segments joined by dots, and a header opening with
  // {" encodes to "eyJ". So "eyJa.b.c" matches, while "eyJa.b" has one dot and does not.
  if (v.size() >= 3 && v.starts_with("eyJ") && std::count(v.begin(), v.end(), '.') == 2) {
    return true;
  }
  if (SignedURL(v)) return true;
  // Catches keys with no listed prefix by one unbroken run of at least kKeyRunBound bytes. Hyphens
  // and dots end a run, so hyphenated text is judged by its longest part.
  return LongestBase64Run(v) >= kKeyRunBound;
}

// Text of up to four bytes is hidden completely, because showing four would reveal all of it.
// Longer text keeps its first four: "ghp_abc" becomes "ghp_" followed by an ellipsis and the mark.
std::string Redact(std::string_view v) {
  if (v.size() <= 4) return "[redacted]";
  return std::string(v.substr(0, 4)) + "\u2026[redacted]";
}

Result<void> CheckSpec(std::string_view what, const Spec& spec) {
  for (const auto& [k, v] : spec) {
    if (TrimSpace(k).empty()) {
      return Errorf("%w: %s has a spec entry with an empty key", ErrBadRequest(), what);
    }
    if (HasControl(k) || HasControl(v)) {
      return Errorf("%w: %s spec entry %q contains a control character", ErrBadRequest(), what, k);
    }
    if (auto r = CheckNoCredential("spec " + k, v); !r) return r;
  }
  return Ok();
}

// Text from BoundedDetail fits the length bound but can still be refused here for a control
// character or a credential. Outer white space is accepted, unlike in CheckText.
Result<void> CheckDetail(std::string_view field, std::string_view v) {
  if (v.empty()) return Ok();
  if (v.size() > kMaxDetailBytes) {
    return Errorf(
        "%w: %s is %d bytes; the bound is %d, because a detail is a sentence about an action and "
        "not a payload",
        ErrBadRequest(), field, v.size(), kMaxDetailBytes);
  }
  if (HasControl(v)) return Errorf("%w: %s contains a control character", ErrBadRequest(), field);
  return CheckNoCredential(field, v);
}

}  // namespace internal

}  // namespace tevu::surface
