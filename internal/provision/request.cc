// Grant requests, the sentinels and the text guards.
#include "internal/provision/request.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/provision/internal.h"

namespace tevu::provision {

using base::Error;
using base::text::Errorf;
using base::text::TrimSpace;

// Defines a function that returns one error object, built on the first call and shared by all
// later ones, so callers can match it with base::Is. `text` must be a string literal, because it
// is joined to "provision: " at compile time.
#define TEVU_SENTINEL(name, text)                          \
  const Error& name() {                                    \
    static const Error e = Error::New("provision: " text); \
    return e;                                              \
  }

// The checks below wrap this one through %w, so a caller can test for a bad request without
// reading the message. The texts lead the messages users see, and tests compare those word for
// word.
TEVU_SENTINEL(ErrBadRequest, "the grant request is not usable")
TEVU_SENTINEL(ErrPlanRefused, "the plan states a reason it cannot be applied")
TEVU_SENTINEL(ErrProviderUnavailable, "the provider is unavailable")
TEVU_SENTINEL(ErrProviderRefused, "the provider refused the request")
TEVU_SENTINEL(ErrReplaceRefused, "an access list is never replaced")
TEVU_SENTINEL(ErrSharedTarget, "the target is shared and the provider writes the whole list")
TEVU_SENTINEL(ErrNoConflictCheck, "the provider offers no way to detect a concurrent change")
TEVU_SENTINEL(ErrRosterChanged, "the access list changed between the read and the write")
TEVU_SENTINEL(ErrNoTarget, "the target does not exist at the provider")
TEVU_SENTINEL(ErrUnconfirmed, "the grant was not confirmed")
TEVU_SENTINEL(ErrNotFound, "no grant is registered under that id")
TEVU_SENTINEL(ErrAlreadyRegistered, "a grant is already registered under that id")

#undef TEVU_SENTINEL

const std::vector<std::string>& TargetKinds() {
  // The order is visible to users, since TargetKindList joins the entries in this order for an
  // error message.
  static const std::vector<std::string> kinds = {"entra_group", "teams_team", "sharepoint_site",
                                                 "google_group", "saas_share"};
  return kinds;
}

// An exact comparison without trimming or case folding: "saas_share" is accepted, while "
// saas_share" and "SaaS_share" are not.
bool IsTargetKind(std::string_view kind) {
  const auto& kinds = TargetKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

const std::vector<std::string>& Modes() {
  static const std::vector<std::string> modes = {"grant", "revoke", "replace"};
  return modes;
}

namespace internal_provision {
namespace {

// Compared with the start of the lower-cased value: authorization schemes,
// the key and token prefixes of common services, generic key words and the
// start of PEM armour.
constexpr std::array<std::string_view, 31> kCredentialPrefixes = {
    "bearer ",     "basic ",                                           // HTTP schemes
    "sk-",         "sk_live_", "sk_test_", "rk_live_", "rk_test_",     // AI and payment keys
    "ghp_",        "gho_",     "ghu_",     "ghs_",     "ghr_",         // code hosting
    "github_pat_",                                                     //
    "xoxb-",       "xoxp-",    "xoxa-",    "xoxr-",    "xoxs-",        // chat workspace
    "akia",        "asia",                                             // cloud access key ids
    "aiza",        "ya29.",                                            // Google
    "glpat-",                                                          // second code host
    "npm_",        "pypi-",                                            // package registries
    "secret_",     "token_",   "api_key",  "apikey",   "private_key",  // generic words
    "-----begin",                                                      // PEM armour
};

// Compared for equality with a lower-cased query key, so the entries must be lower case.
// "?Token=x" matches "token", while "?token_id=x" matches nothing.
constexpr std::array<std::string_view, 12> kCredentialParams = {
    "key",    "sas",     "sig",      "token",     "apikey",     "passwd",
    "secret", "api_key", "password", "signature", "credential", "access_token",
};

// Takes the scheme and the value after it as one match, so "Authorization: Bearer abc" is replaced
// whole. SafeDetail needs this because it later looks at single words, and "Bearer" or "abc" alone
// would not be recognised.
const re2::RE2& AuthSchemeCred() {
  static const re2::RE2 re("(?i)(?:authorization\\s*:\\s*)?(?:bearer|basic|token)\\s+\\S+");
  return re;
}

// The characters of standard base64. A '-' or '_' ends a run, so a UUID in its usual form has a
// longest run of 12.
bool KeyRunChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Text made only of whitespace counts as missing, which is how Validate treats its required
// fields.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

std::string TargetKindList() { return base::text::Join(TargetKinds(), ", "); }

bool HasControl(std::string_view value) {
  // Bytes below 0x80 are always whole characters in UTF-8, so a byte test is
  // the character test.
  return std::any_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, a byte of 128 or more is negative where char is signed and would pass as a
    // control character, so any non-ASCII text would be refused.
    const auto c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
}

// Continuation bytes have the form 10xxxxxx. Of the three bytes E2 80 A6 only the first counts as
// a start.
bool Utf8Start(unsigned char b) { return (b & 0xC0) != 0x80; }

// Any other character resets the count. For "ab-cde" the run goes 1, 2, 0, 1, 2, 3 and the result
// is 3; empty text gives 0.
size_t LongestKeyRun(std::string_view value) {
  size_t best = 0, run = 0;
  for (char ch : value) {
    run = KeyRunChar(static_cast<unsigned char>(ch)) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

bool CredentialQuery(std::string_view value) {
  auto u = base::url::Parse(value);
  // Text that does not parse as a URL is no match here and is left to the other tests in
  // LooksLikeCredential.
  if (!u) return false;
  // User information before the host is enough by itself, whatever the query holds.
  if (u->user.has_value()) return true;
  if (u->raw_query.empty()) return false;
  for (const std::string& pair : base::text::Split(u->raw_query, "&")) {
    if (pair.find(';') != std::string::npos) continue;  // not a readable pair
    // Without an '=', find returns npos and the whole pair is taken as the key, so "?token"
    // matches as well. Unescaping comes before the comparison, so "%74oken" is read as "token".
    auto key = base::url::QueryUnescape(pair.substr(0, pair.find('=')));
    if (!key) continue;
    const std::string lower = base::text::ToLower(*key);
    if (std::find(kCredentialParams.begin(), kCredentialParams.end(), lower) !=
        kCredentialParams.end()) {
      return true;
    }
  }
  return false;
}

// Tries known prefixes first, then the shape of a signed token, then URLs, and last the length of
// an unbroken run of key characters. Blank text is never a credential. This is a judgement by
// form, so a harmless value with a long enough run is also caught.
bool LooksLikeCredential(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return false;
  const std::string lower = base::text::ToLower(value);
  for (std::string_view p : kCredentialPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  // Checked on the original text, because base64 is case-sensitive: "eyJ" is how an encoded JSON
  // object starts, and a signed web token has three parts joined by two dots.
  if (value.starts_with("eyJ") && std::count(value.begin(), value.end(), '.') == 2) return true;
  if (CredentialQuery(value)) return true;
  return LongestKeyRun(value) >= kKeyRunBound;
}

// Keeps four bytes so the reader can tell which value was meant: "sk-abcdef" becomes
// "sk-a…[redacted]". A value of four bytes or fewer would be shown in full that way, so it is
// hidden completely.
std::string Redact(std::string_view value) {
  if (value.size() <= 4) return "[redacted]";
  return std::string(value.substr(0, 4)) + "\u2026[redacted]";
}

// The message quotes the value through Redact, since the error may travel further than the request
// did.
base::Result<void> CheckNoCredential(std::string_view field, std::string_view value) {
  if (!LooksLikeCredential(value)) return base::Ok();
  return Errorf(
      "%w: %s %q looks like a credential; a grant is registration data and never holds a secret, "
      "so register the credential reference in custody and put the provider's own identifier "
      "here",
      ErrBadRequest(), field, Redact(value));
}

// The bound counts bytes, not characters, and a value of exactly `max` bytes passes. Length is
// tested first, so the scans that follow run only on text within the bound.
base::Result<void> CheckText(std::string_view field, std::string_view value, size_t max) {
  if (value.size() > max) {
    return Errorf("%w: %s is %d bytes; the bound is %d", ErrBadRequest(), field, value.size(), max);
  }
  if (HasControl(value))
    return Errorf("%w: %s contains a control character", ErrBadRequest(), field);
  return CheckNoCredential(field, value);
}

// A detail is optional, so empty text passes; anything else has to meet the same rules as the
// other fields.
base::Result<void> CheckDetail(std::string_view field, std::string_view value) {
  if (value.empty()) return base::Ok();
  return CheckText(field, value, kMaxDetailBytes);
}

base::Result<void> CheckMemberText(std::string_view role, std::string_view grant_id,
                                   std::string_view target_id, std::string_view principal,
                                   std::string_view owner) {
  struct Field {
    std::string_view label;
    std::string_view value;
    size_t max;
  };
  // Limits are in bytes, and the labels appear in the error message. Fields are checked in this
  // order and the first failure is returned, so a request with two bad fields reports one of them.
  const Field fields[] = {{"role", role, 64},
                          {"grant id", grant_id, 256},
                          {"target id", target_id, 512},
                          {"principal", principal, 320},
                          {"owner", owner, 256}};
  for (const Field& f : fields) {
    if (auto r = CheckText(f.label, f.value, f.max); !r) return r;
  }
  return base::Ok();
}

base::Result<void> CheckSpecMap(const Spec& spec, std::string_view grant_id) {
  // The map is walked in key order, so the same bad spec reports the same entry each time.
  // Validate checks the number of entries before calling this.
  for (const auto& [key, value] : spec.map()) {
    if (Blank(key))
      return Errorf("%w: grant %q has a spec entry with an empty key", ErrBadRequest(), grant_id);
    if (HasControl(key) || HasControl(value)) {
      return Errorf("%w: grant %q spec entry %q contains a control character", ErrBadRequest(),
                    grant_id, key);
    }
    // The key becomes part of the field name, so the message tells which entry to change.
    if (auto r = CheckNoCredential("spec " + key, value); !r) return r;
  }
  return base::Ok();
}

base::Result<void> CheckSecretRef(const types::SecretRef& ref) {
  const std::string_view id = TrimSpace(ref.secret_ref_id);
  // A grant may come without a secret reference, so a blank id is accepted.
  if (id.empty()) return base::Ok();
  return CheckNoCredential("SecretRefID", id);
}

// The keys are copied, so the list stays valid after the spec is changed or destroyed.
std::vector<std::string> SortedKeys(const Spec& spec) {
  std::vector<std::string> keys;
  keys.reserve(spec.size());
  for (const auto& kv : spec.map()) keys.push_back(kv.first);  // std::map: already ascending
  return keys;
}

}  // namespace internal_provision

using namespace internal_provision;  // NOLINT: the package's own helpers

// Returns the first problem found, wrapped in ErrBadRequest. Missing fields come first, each with
// its own message, then the content of the texts, the mode, the spec and the secret reference.
// Nothing is changed or trimmed in the request itself.
base::Result<void> GrantRequest::Validate() const {
  if (Blank(tenant_id)) return Errorf("%w: a grant request needs a tenant", ErrBadRequest());
  if (Blank(grant_id)) {
    return Errorf(
        "%w: a grant request needs a grant id, because the plan an operator approves and the "
        "record that is written must name the same grant",
        ErrBadRequest());
  }
  if (Blank(provider)) return Errorf("%w: grant %q names no provider", ErrBadRequest(), grant_id);
  if (!IsTargetKind(target_kind)) {
    return Errorf("%w: grant %q names target kind %q; access is granted on one of %s",
                  ErrBadRequest(), grant_id, target_kind, TargetKindList());
  }
  if (Blank(target_id)) {
    return Errorf(
        "%w: grant %q names no target: access is granted ON something the client owns, and a "
        "grant with no target is not a grant",
        ErrBadRequest(), grant_id);
  }
  if (Blank(principal)) {
    return Errorf(
        "%w: grant %q names no principal; access is given TO an agent identity, and a grant with "
        "no principal belongs to nobody and can be revoked by nobody",
        ErrBadRequest(), grant_id);
  }
  if (Blank(owner))
    return Errorf("%w: grant %q names no accountable person", ErrBadRequest(), grant_id);
  if (Blank(role)) {
    return Errorf(
        "%w: grant %q names no role; a membership with no role is a membership the client did "
        "not choose",
        ErrBadRequest(), grant_id);
  }
  // Runs after the blank checks, because CheckText accepts empty text and would let a missing role
  // or owner through.
  if (auto r = CheckMemberText(role, grant_id, target_id, principal, owner); !r) return r;
  // The trimmed mode is what gets checked, so " revoke " passes and a blank mode counts as
  // "grant". The message below quotes the mode as it was given. "replace" is a known mode and
  // passes here.
  const std::string m = ModeOrDefault();
  if (std::find(Modes().begin(), Modes().end(), m) == Modes().end()) {
    return Errorf("%w: mode %q is not one this package knows; the modes are %s", ErrBadRequest(),
                  mode, base::text::Join(Modes(), ", "));
  }
  // The count is bounded before CheckSpecMap goes through the entries.
  if (spec.size() > kMaxSpecEntries) {
    return Errorf("%w: grant %q declares %d spec entries; the bound is %d", ErrBadRequest(),
                  grant_id, spec.size(), kMaxSpecEntries);
  }
  if (auto r = CheckSpecMap(spec, grant_id); !r) return r;
  return CheckSecretRef(secret_ref);
}

std::string GrantRequest::ModeOrDefault() const {
  const std::string_view m = TrimSpace(mode);
  return m.empty() ? "grant" : std::string(m);
}

// An absent key and a key with a blank value both give nullopt, so a caller can't tell them apart.
// A value that is found comes back trimmed, as a copy.
std::optional<std::string> GrantRequest::SpecValue(std::string_view key) const {
  auto it = spec.map().find(key);
  if (it == spec.map().end()) return std::nullopt;
  const std::string_view v = TrimSpace(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> GrantRequest::SpecKeys() const { return SortedKeys(spec); }

// Makes text fit to show: authorization values are removed first, then each word that looks like a
// credential, and only then is the length cut. Cutting earlier could shorten a secret until it is
// no longer recognised.
std::string SafeDetail(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "";
  std::string s(text);
  re2::RE2::GlobalReplace(&s, AuthSchemeCred(), "[redacted]");
  // Splitting into words and joining with one space also flattens line breaks and tabs, so the
  // result is a single line.
  std::vector<std::string> words = base::text::Fields(s);
  for (std::string& w : words) {
    if (LooksLikeCredential(w)) w = "[redacted]";
  }
  s = base::text::Join(words, " ");
  if (s.size() <= kMaxDetailBytes) return s;
  // The ellipsis takes three bytes in UTF-8, so the result with it stays within kMaxDetailBytes.
  size_t cut = kMaxDetailBytes - 3;  // room for the ellipsis
  while (cut > 0 && !base::text::ValidUTF8(std::string_view(s).substr(0, cut))) cut--;
  while (cut > 0 && !Utf8Start(static_cast<unsigned char>(s[cut]))) cut--;
  // By now `cut` has moved back to a character boundary. If the limit fell after two bytes of the
  // three-byte E2 82 AC, both are dropped, so no half character precedes the ellipsis.
  return s.substr(0, cut) + "\u2026";
}

// An error whose text needs no change is returned as it is. Otherwise the cleaned text becomes the
// message and the original stays attached as the cause, so matching against a sentinel still
// works. Collapsed whitespace already counts as a change.
Error SafeError(const Error& err) {
  const std::string shown = SafeDetail(err.Message());
  if (shown == err.Message()) return err;
  return Error::Wrap(shown, {err});
}

// The pointer parameter has no name and is never read; its type alone selects this overload, so
// null will do. The quoted names are the JSON keys: renaming a member leaves the format alone,
// while editing a string changes it.
const base::json::RecordCodec<GrantRequest>& JsonCodec(const GrantRequest*) {
  static const base::json::RecordCodec<GrantRequest> codec(
      "provision.GrantRequest", {
                                    {"TenantID", &GrantRequest::tenant_id},
                                    {"GrantID", &GrantRequest::grant_id},
                                    {"Provider", &GrantRequest::provider},
                                    {"TargetKind", &GrantRequest::target_kind},
                                    {"TargetID", &GrantRequest::target_id},
                                    {"Principal", &GrantRequest::principal},
                                    {"Role", &GrantRequest::role},
                                    {"Owner", &GrantRequest::owner},
                                    {"Mode", &GrantRequest::mode},
                                    {"SecretRef", &GrantRequest::secret_ref},
                                    {"Spec", &GrantRequest::spec},
                                });
  return codec;
}

}  // namespace tevu::provision
