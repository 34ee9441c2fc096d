// Custody kinds and the resolvers through which adapters obtain credential
// material for a secret reference.
//
//   custody::InlineResolver resolver(store.get());   // reads inline custody
//   base::Result<std::string> material = resolver.Resolve(&ctx, ref);
//   if (material) { use(*material); base::crypto::SecureZero(*material); }
//
// A resolver answers either a private copy of the material, which the caller
// owns and zeroes after use, or a refusal whose text carries neither the
// material nor the reference's handle. Every refusal wraps one of the
// sentinels below. Only inline custody has a resolver here; the other
// enforcing kinds are labelled but resolved elsewhere.
//
// Thread safety: the package keeps no state; an InlineResolver is as safe as
// the store it reads, and the custody store serialises its own operations.
#ifndef TEVU_INTERNAL_CUSTODY_CUSTODY_H_
#define TEVU_INTERNAL_CUSTODY_CUSTODY_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/secret/secret.h"
#include "internal/signing/context.h"
#include "internal/types/secret_ref.h"
#include "internal/types/vocabulary.h"

namespace tevu::custody {

// "custody: could not resolve the reference"
const base::Error& ErrResolve();
// "custody: the secret reference is not usable by this resolver"
const base::Error& ErrInvalidRef();
// "custody: the resolver has no client and cannot resolve anything"
const base::Error& ErrNoClient();
// "custody: empty material is refused"
const base::Error& ErrEmptyMaterial();
// "custody: the source returned material alongside an error; the material was
// discarded and the call refused"
const base::Error& ErrMaterialWithError();

// Whether a kind is known and enforcing: every kind but pass_through; false
// for a number outside the five kinds.
bool Enforcing(types::CustodyKind kind);

// "enforcement" for an enforcing kind, "observational" otherwise.
std::string Label(types::CustodyKind kind);

// How an adapter obtains the material of a reference under one custody kind.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual types::CustodyKind Kind() const = 0;
  // The material, owned by the caller; or a refusal (see the header comment).
  // A null context never ends.
  [[nodiscard]] virtual base::Result<std::string> Resolve(const signing::Context* ctx,
                                                          const types::SecretRef& ref) = 0;
};

// Inline custody, read from a custody store. The store may be null, in which
// case every resolution is refused with ErrNoClient. The store's own acting
// actor is the one its access log records.
class InlineResolver final : public Resolver {
 public:
  explicit InlineResolver(secret::Store* store) : store_(store) {}

  types::CustodyKind Kind() const override { return types::CustodyKind::kInline; }
  [[nodiscard]] base::Result<std::string> Resolve(const signing::Context* ctx,
                                                  const types::SecretRef& ref) override;

 private:
  secret::Store* store_;  // not owned; may be null
};

// The material rule every resolver applies to what its source answered,
// exposed for the resolvers' tests. `material` is the source's buffer, owned
// by the resolver: it is overwritten with zeros before this returns, whatever
// the outcome, so the only copy left is the one returned.
//  - an error with material: ErrMaterialWithError, the material discarded;
//  - an error without material: ErrResolve around the error;
//  - material without error: a fresh copy;
//  - neither: ErrEmptyMaterial.
// Error texts are redacted against the material and the reference's handle.
[[nodiscard]] base::Result<std::string> Take(types::CustodyKind kind, std::string& material,
                                             const base::Result<void>& source_result,
                                             const types::SecretRef& ref);

// `err`, with every occurrence of each non-empty secret replaced by
// "[redacted]"; the same error when nothing was replaced, so that its causes
// stay testable, otherwise a new error carrying the redacted text.
base::Error RedactSourceError(const base::Error& err, const std::vector<std::string_view>& secrets);

}  // namespace tevu::custody

#endif  // TEVU_INTERNAL_CUSTODY_CUSTODY_H_
