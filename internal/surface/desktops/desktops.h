// The desktop SKU catalogue: what a Cloud PC of each SKU needs the tenant to
// be subscribed to, and the refusal text when it is not.
//
//   desktops::Catalogue cat = desktops::NewCatalogue();
//   std::optional<desktops::SKU> sku = cat.Lookup(" Windows_365_Flex ");
//   auto missing = desktops::MissingLicenses(*sku, owned);
//   if (!missing.empty()) refuse(desktops::RefusalFor(*sku, missing));
//
// A catalogue hands out copies: a SKU is copied when it is registered and
// again when it is looked up. A catalogue is not guarded: one shared between
// threads must not be registered into while it is read.
#ifndef TEVU_INTERNAL_SURFACE_DESKTOPS_DESKTOPS_H_
#define TEVU_INTERNAL_SURFACE_DESKTOPS_DESKTOPS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::surface::desktops {

// "desktops: unknown desktop SKU"
const base::Error& ErrUnknownSKU();
// "desktops: the tenant does not own a licence this SKU requires"
const base::Error& ErrNoLicense();

struct SKU {
  std::string name;                           // as an operator writes it under the request key "sku"
  std::vector<std::string> licenses;          // human-readable subscription names, in order
  std::vector<std::string> sku_part_numbers;  // Microsoft's skuPartNumbers, where known
  double declared_monthly_cost_usd = 0;       // 0: not declared
  std::string verified;                       // where the licence requirement was read

  friend bool operator==(const SKU&, const SKU&) = default;
};

// The built-in SKUs. Neither declares part numbers, so a plan for one is
// refused until the operator names the tenant's part numbers.
extern const SKU kWindows365Enterprise;
extern const SKU kWindows365Flex;

// SKUs keyed by their name trimmed and lower-cased.
class Catalogue {
 public:
  // Stores a copy of `sku` under its key, replacing what was there; the
  // stored name keeps its letter case and white space.
  void Register(const SKU& sku);
  // A copy of the SKU under `name` trimmed and lower-cased; nothing when the
  // catalogue does not hold it.
  std::optional<SKU> Lookup(std::string_view name) const;
  // Every key, ascending by byte.
  std::vector<std::string> Names() const;
  // Copies of every SKU, ordered by name ascending by byte.
  std::vector<SKU> SKUs() const;

 private:
  std::map<std::string, SKU> skus_;
};

// A catalogue holding the two built-in SKUs.
Catalogue NewCatalogue();

// The entries of the SKU's licences, as written and in order, whose trimmed,
// lower-cased form is not among the trimmed, lower-cased `owned`; empty when
// nothing is missing.
std::vector<std::string> MissingLicenses(const SKU& sku, const std::vector<std::string>& owned);

// "SKU %s requires %s; tenant is missing %s, and a Cloud PC will not
// provision without them".
std::string RefusalFor(const SKU& sku, const std::vector<std::string>& missing);

}  // namespace tevu::surface::desktops

#endif  // TEVU_INTERNAL_SURFACE_DESKTOPS_DESKTOPS_H_
