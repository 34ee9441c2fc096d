/*
 * Resolves secret references held in inline custody, answering with a private copy of the material
 * or a refusal that wraps a sentinel. Resolve checks the store pointer, the reference and the
 * context in that order, and opens the store only when all three pass. Whatever the store answers
 * then goes through Take, which decides the outcome and wipes the buffer it was given. Error text
 * from the source is redacted on the way, so neither the material nor the handle reaches the
 * caller in it.
 */
#include "internal/custody/custody.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"

namespace tevu::custody {

using base::Error;
using base::Result;
using base::text::Errorf;

namespace {

Error Sentinel(std::string_view text) { return Error::New(std::string(text)); }

// How texts added here name a reference: never by its name or handle.
std::string ReferenceLabel(const types::SecretRef& ref) {
  return ref.tenant_id + "/" + ref.secret_ref_id;
}

// Space-separated in brackets: a single inline location gives "[inline]", and an empty list gives
// "[]".
std::string LocationList(const std::vector<types::Location>& served) {
  std::string out = "[";
  for (size_t i = 0; i < served.size(); ++i) {
    if (i > 0) out += " ";
    out += types::String(served[i]);
  }
  return out + "]";
}

Result<void> CheckRef(types::CustodyKind kind, const std::vector<types::Location>& served,
                      const types::SecretRef& ref) {
  // Comes first because the refusal further down labels the reference as tenant/id, which needs
  // both halves.
  if (ref.tenant_id.empty() || ref.secret_ref_id.empty()) {
    return Errorf("%w: %s custody needs a reference with a TenantID and a SecretRefID",
                  ErrInvalidRef(), types::String(kind));
  }
  for (types::Location l : served) {
    if (l == ref.location) return base::Ok();
  }
  return Errorf("%w: reference %s claims location %s; %s custody serves %v", ErrInvalidRef(),
                ReferenceLabel(ref), types::String(ref.location), types::String(kind),
                LocationList(served));
}

void ReplaceAll(std::string& text, std::string_view secret) {
  // An empty string is found at every position, so without this return the loop would insert
  // markers forever.
  if (secret.empty()) return;
  // Searching resumes after the marker just written, 10 characters without the terminating NUL. A
  // secret such as "red", which occurs inside "[redacted]", would otherwise match its own
  // replacement endlessly.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + sizeof("[redacted]") - 1)) {
    text.replace(at, secret.size(), "[redacted]");
  }
}

}  // namespace

// clang-format off
const Error& ErrResolve() { static const Error e = Sentinel("custody: could not resolve the reference"); return e; }
// Each sentinel is a function-local static: built once on first use, even with several threads
// calling, and the same object from then on.
const Error& ErrInvalidRef() { static const Error e = Sentinel("custody: the secret reference is not usable by this resolver"); return e; }
const Error& ErrNoClient() { static const Error e = Sentinel("custody: the resolver has no client and cannot resolve anything"); return e; }
const Error& ErrEmptyMaterial() { static const Error e = Sentinel("custody: empty material is refused"); return e; }
const Error& ErrMaterialWithError() { static const Error e = Sentinel("custody: the source returned material alongside an error; the material was discarded and the call refused"); return e; }
// clang-format on

bool Enforcing(types::CustodyKind kind) {
  // A number outside the known kinds has a name that does not parse back, so it is answered false
  // before IsEnforcement is asked about it.
  return types::ParseCustodyKind(types::String(kind)).has_value() && types::IsEnforcement(kind);
}

std::string Label(types::CustodyKind kind) {
  return Enforcing(kind) ? "enforcement" : "observational";
}

Error RedactSourceError(const Error& err, const std::vector<std::string_view>& secrets) {
  std::string text = err.Message();
  for (std::string_view secret : secrets) ReplaceAll(text, secret);
  if (text == err.Message()) return err;
  Error redacted = Error::New(text);
  // This working string started as the unredacted text; the new error already has its own.
  base::crypto::SecureZero(text);
  return redacted;
}

Result<std::string> Take(types::CustodyKind kind, std::string& material,
                         const Result<void>& source_result, const types::SecretRef& ref) {
  // Runs on every return below, after the returned value has been built.
  secret::WipeOnExit wipe(material);
  if (!source_result) {
    // The material in all the forms a source might have echoed it in.
    std::string b64 = base::encoding::Base64Encode(material);
    std::string hex = base::encoding::HexEncode(material);
    secret::WipeOnExit wipe_b64(b64);
    secret::WipeOnExit wipe_hex(hex);
    // With no material the first three entries are empty and are skipped, which leaves only the
    // handle to redact.
    Error redacted = RedactSourceError(source_result.error(), {material, b64, hex, ref.handle});
    // Here the source's error is added as text with %v, while the branch below wraps it with %w so
    // that callers can still test for its cause.
    if (!material.empty()) {
      return Errorf("%w: %s %s: %v", ErrMaterialWithError(), types::String(kind),
                    ReferenceLabel(ref), redacted);
    }
    return Errorf("%w: %s %s: %w", ErrResolve(), types::String(kind), ReferenceLabel(ref),
                  redacted);
  }
  if (material.empty()) {
    return Errorf("%w: %s %s", ErrEmptyMaterial(), types::String(kind), ReferenceLabel(ref));
  }
  return std::string(material.data(), material.size());
}

Result<std::string> InlineResolver::Resolve(const signing::Context* ctx,
                                            const types::SecretRef& ref) {
  if (store_ == nullptr) {
    return Errorf("%w: inline custody of %s", ErrNoClient(), ReferenceLabel(ref));
  }
  if (Result<void> ok = CheckRef(types::CustodyKind::kInline, {types::Location::kInline}, ref);
      !ok) {
    return std::move(ok).error();
  }
  // Checked after the reference, so a bad reference is reported as such even when the context has
  // ended. Both ErrResolve and the context's own error stay testable.
  if (std::optional<Error> done = signing::ContextErr(ctx)) {
    return Errorf("%w: inline %s: %w", ErrResolve(), ReferenceLabel(ref), *done);
  }
  Result<std::string> opened = store_->Open(ref.tenant_id, ref.secret_ref_id);
  std::string material;
  Result<void> source_result;
  if (opened) {
    // Copied, then the store's buffer zeroed where it lies: a move could leave
    // the bytes behind in a short-string buffer.
    material.assign(*opened);
    base::crypto::SecureZero(*opened);
  } else {
    source_result = std::move(opened).error();
  }
  // Material is filled only when the open succeeded, so from here a store failure becomes
  // ErrResolve and an empty success becomes ErrEmptyMaterial.
  return Take(types::CustodyKind::kInline, material, source_result, ref);
}

}  // namespace tevu::custody
