// Workspace licences: a SKU named as the Enterprise License Manager API names
// it (productId/skuId), the reads of who holds one, and the check whether a
// tenant owns a licence at all, which the Workspace adapters turn into a plan
// precondition and refusal.
//
//   base::Result<google::License> lic = google::ParseLicense("Google-Apps/1010020027");
//   base::Result<google::LicenseCheck> check =
//       google::CheckLicense(&ctx, client, "acme", customer_id, *lic, "Business Starter");
//   plan.preconditions.push_back(check->Precondition("acme"));
//
// Every read is one request through the Client (CheckLicense lists and
// decides); none writes.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_LICENSING_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_LICENSING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"

namespace tevu::surface::google {

// One Workspace licence SKU.
struct License {
  std::string product_id;
  std::string sku_id;
  std::string sku_name;

  // The product id, "/" and the SKU id.
  std::string String() const;
  // `human_name` trimmed (else the SKU name trimmed) with the key in
  // parentheses; the key alone without a name; the name alone when both ids
  // are empty.
  std::string Label(std::string_view human_name) const;
};

// `raw` trimmed and split at its first "/", both sides trimmed and not blank;
// otherwise ErrBadRequest() naming `raw` as given.
[[nodiscard]] base::Result<License> ParseLicense(std::string_view raw);

// One licence held by one account, as the licensing API lists it.
struct Assignment {
  std::string product_id;
  std::string sku_id;
  std::string sku_name;
  std::string user_id;
};
const base::json::RecordCodec<Assignment>& JsonCodec(const Assignment*);

// What asking whether a tenant owns a licence found.
struct LicenseCheck {
  google::License license;
  std::string human_name;
  std::vector<Assignment> assigned;  // every assignment of the product listed
  bool owned = false;                // some account holds the SKU
  bool readable = false;             // the listing was read
  std::string why;                   // why it was not

  // Kind "license", named by the licence's Label, required; satisfied only
  // when owned.
  surface::Precondition Precondition(std::string_view tenant_id) const;
  // Empty when owned; otherwise what to buy or what the check needs.
  std::string Refusal(std::string_view tenant_id) const;
  // The names the tenant's accounts hold for the product: sorted, each once,
  // at most 12 and then "and N more"; "nothing" for none.
  std::string HeldLabel() const;
};

// The first page of the product's assignments for the customer.
[[nodiscard]] base::Result<std::vector<Assignment>> AssignedLicenses(const base::Context* ctx,
                                                                     const Client& c,
                                                                     std::string_view tenant_id,
                                                                     std::string_view customer_id,
                                                                     std::string_view product_id);

// Whether `user_id` holds the licence: the assignment and true, or an empty
// one and false when Google answers 404.
[[nodiscard]] base::Result<std::pair<Assignment, bool>> UserLicense(const base::Context* ctx,
                                                                    const Client& c,
                                                                    std::string_view tenant_id,
                                                                    const License& license,
                                                                    std::string_view user_id);

// Whether the tenant owns `license`. A blank customer id sends nothing, and a
// refused listing (other than a 404) is recorded as not readable: both give a
// check that fails closed and no error. A 404, an unavailable provider or a
// missing credential is returned as the error.
[[nodiscard]] base::Result<LicenseCheck> CheckLicense(const base::Context* ctx, const Client& c,
                                                      std::string_view tenant_id,
                                                      std::string_view customer_id,
                                                      const License& license,
                                                      std::string_view human_name);

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_LICENSING_H_
