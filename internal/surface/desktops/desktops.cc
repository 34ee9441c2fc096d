/*
 * Holds desktop SKUs under a folded form of their name and compares what a SKU requires with what
 * a tenant owns. Names and licences pass through the same folding on both sides of a comparison,
 * while results give the text as it was written. A caller looks a SKU up, asks for the missing
 * licences and, if there are some, turns them into the refusal sentence.
 */
#include "internal/surface/desktops/desktops.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::surface::desktops {

using base::Error;
using base::text::Join;

namespace {

std::string Key(std::string_view name) { return base::text::ToLower(base::text::TrimSpace(name)); }

constexpr std::string_view kRequirements =
    "https://learn.microsoft.com/windows-365/enterprise/requirements, licensing requirements";

}  // namespace

// Built on first use and then the same object for the life of the process, so it is ready even
// during static initialisation.
const Error& ErrUnknownSKU() {
  static const Error e = Error::New("desktops: unknown desktop SKU");
  return e;
}

const Error& ErrNoLicense() {
  static const Error e =
      Error::New("desktops: the tenant does not own a licence this SKU requires");
  return e;
}

// Built at start-up, not at compile time, so NewCatalogue must not run from another file's static
// initialiser.
const SKU kWindows365Enterprise{
    .name = "windows_365_enterprise",
    .licenses = {"Windows E3", "Intune", "Microsoft Entra ID P1", "Windows 365 Enterprise"},
    .sku_part_numbers = {},
    .declared_monthly_cost_usd = 0,
    .verified = std::string(kRequirements),
};

const SKU kWindows365Flex{
    .name = "windows_365_flex",
    .licenses = {"Windows E3", "Intune", "Microsoft Entra ID P1", "Windows 365 Flex"},
    .sku_part_numbers = {},
    .declared_monthly_cost_usd = 0,
    .verified = std::string(kRequirements),
};

void Catalogue::Register(const SKU& sku) { skus_.insert_or_assign(Key(sku.name), sku); }

std::optional<SKU> Catalogue::Lookup(std::string_view name) const {
  auto it = skus_.find(Key(name));
  if (it == skus_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Catalogue::Names() const {
  std::vector<std::string> out;
  for (const auto& [key, sku] : skus_) out.push_back(key);
  return out;
}

// The map runs in folded-key order, which differs from name order once capitals appear: "Zeta"
// sorts before "alpha" by byte, hence the second sort.
std::vector<SKU> Catalogue::SKUs() const {
  std::vector<SKU> out;
  for (const auto& [key, sku] : skus_) out.push_back(sku);
  std::stable_sort(out.begin(), out.end(),
                   [](const SKU& a, const SKU& b) { return a.name < b.name; });
  return out;
}

Catalogue NewCatalogue() {
  Catalogue c;
  c.Register(kWindows365Enterprise);
  c.Register(kWindows365Flex);
  return c;
}

std::vector<std::string> MissingLicenses(const SKU& sku, const std::vector<std::string>& owned) {
  std::set<std::string> have;
  for (const std::string& o : owned) have.insert(Key(o));
  std::vector<std::string> out;
  for (const std::string& l : sku.licenses) {
    if (!have.contains(Key(l))) out.push_back(l);
  }
  return out;
}

// Meant for a non-empty `missing`; the sentence claims a lack in any case.
std::string RefusalFor(const SKU& sku, const std::vector<std::string>& missing) {
  return base::text::Sprintf(
      "SKU %s requires %s; tenant is missing %s, and a Cloud PC will not provision without them",
      sku.name, Join(sku.licenses, ", "), Join(missing, ", "));
}

}  // namespace tevu::surface::desktops
