/*
 * Checks the catalogue's folding, copying and ordering, then the licence comparison and the
 * refusal text built from it. Catalogues are made inside the tests, so a SKU registered in one
 * cannot show up in another. Expected texts are spelled out in full, which pins the built-in
 * records as well as the code.
 */
#include "internal/surface/desktops/desktops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::surface::desktops {
namespace {

using Names = std::vector<std::string>;

TEST(CatalogueTest, HoldsTheBuiltInSKUs) {
  const Catalogue c = NewCatalogue();
  EXPECT_EQ(c.Names(), (Names{"windows_365_enterprise", "windows_365_flex"}));
  std::optional<SKU> flex = c.Lookup("  WINDOWS_365_FLEX \t");
  ASSERT_TRUE(flex);
  EXPECT_EQ(*flex, kWindows365Flex);
  EXPECT_EQ(flex->licenses,
            (Names{"Windows E3", "Intune", "Microsoft Entra ID P1", "Windows 365 Flex"}));
  EXPECT_TRUE(flex->sku_part_numbers.empty());
  EXPECT_EQ(flex->verified,
            "https://learn.microsoft.com/windows-365/enterprise/requirements, licensing "
            "requirements");
  EXPECT_EQ(c.Lookup("windows_365_enterprise"), kWindows365Enterprise);
  EXPECT_FALSE(c.Lookup("windows_365_business"));
  // A default-constructed catalogue is empty; the built-in SKUs come from NewCatalogue alone.
  EXPECT_FALSE(Catalogue().Lookup("windows_365_flex"));
  EXPECT_TRUE(Catalogue().Names().empty());
}

TEST(CatalogueTest, HandsOutCopies) {
  Catalogue c = NewCatalogue();
  // Folds to the key of the built-in flex SKU, so registering it replaces that entry and the
  // catalogue still holds two keys, while the stored name keeps its capitals and spaces.
  SKU mine{.name = " Windows_365_FLEX ", .licenses = {"A"}, .sku_part_numbers = {"P_A"}};
  c.Register(mine);
  // The caller's later change does not reach the catalogue ...
  mine.licenses.push_back("B");
  mine.sku_part_numbers.clear();
  std::optional<SKU> got = c.Lookup("windows_365_flex");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, " Windows_365_FLEX ");
  EXPECT_EQ(got->licenses, Names{"A"});
  EXPECT_EQ(got->sku_part_numbers, Names{"P_A"});
  // ... nor does a change of what a lookup handed out.
  got->licenses.push_back("C");
  got->sku_part_numbers.push_back("P_C");
  EXPECT_EQ(c.Lookup("windows_365_flex")->licenses, Names{"A"});
  EXPECT_EQ(c.Lookup("windows_365_flex")->sku_part_numbers, Names{"P_A"});
  EXPECT_EQ(c.Names(), (Names{"windows_365_enterprise", "windows_365_flex"}));
  // The built-in record itself is untouched.
  EXPECT_EQ(NewCatalogue().Lookup("windows_365_flex"), kWindows365Flex);
}

// Capitals sort before small letters by byte, so "Alpha" leads.
TEST(CatalogueTest, SKUsAreOrderedByName) {
  Catalogue c = NewCatalogue();
  c.Register(SKU{.name = "Alpha"});
  c.Register(SKU{.name = "beta"});
  Names got;
  for (const SKU& s : c.SKUs()) got.push_back(s.name);
  EXPECT_EQ(got, (Names{"Alpha", "beta", "windows_365_enterprise", "windows_365_flex"}));
}

TEST(MissingLicensesTest, ComparesTrimmedAndFolded) {
  // The padded " INTUNE_A " shows both halves of the rule: it matches "intune_a" when compared,
  // yet is reported with its spaces when missing.
  const SKU sku{.name = "s", .licenses = {"SPE_E3", " INTUNE_A ", "W365_X"}};
  struct Case {
    std::string name;
    Names owned;
    Names want;
  };
  // The third case also owns a licence the SKU does not ask for, which must be ignored.
  const Case cases[] = {
      {"nothing owned", {}, {"SPE_E3", " INTUNE_A ", "W365_X"}},
      {"all owned in other forms", {"spe_e3", "intune_a", "  w365_x"}, {}},
      {"one missing", {"SPE_E3", "W365_X", "AAD_PREMIUM"}, {" INTUNE_A "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MissingLicenses(sku, c.owned), c.want);
  }
}

// Both lists keep their given order, and the required one is printed whole, not just the missing
// part.
TEST(RefusalForTest, NamesTheSKUAndWhatIsMissing) {
  EXPECT_EQ(RefusalFor(kWindows365Flex, {"Intune", "Windows 365 Flex"}),
            "SKU windows_365_flex requires Windows E3, Intune, Microsoft Entra ID P1, Windows 365 "
            "Flex; tenant is missing Intune, Windows 365 Flex, and a Cloud PC will not provision "
            "without them");
}

TEST(SentinelsTest, Texts) {
  EXPECT_EQ(ErrUnknownSKU().Message(), "desktops: unknown desktop SKU");
  EXPECT_EQ(ErrNoLicense().Message(),
            "desktops: the tenant does not own a licence this SKU requires");
}

}  // namespace
}  // namespace tevu::surface::desktops
