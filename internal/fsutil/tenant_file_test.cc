/*
 * Checks tenant slugs on both sides of each rule for plain ids, such as 64 bytes against 65, and
 * pins one complete hashed slug.
 */
#include "internal/fsutil/tenant_file.h"

#include <gtest/gtest.h>

namespace tevu::fsutil {
namespace {

TEST(TenantFile, PlainIdsAreTheirOwnSlugAndOthersAreHashed) {
  struct Case {
    std::string id;
    std::string slug;  // exact, or the prefix before the 32 hex digits
    bool hashed;
  };
  const Case cases[] = {
      {"a", "a", false},
      {std::string(64, 'b'), std::string(64, 'b'), false},
      {"tenant-01.eu_x", "tenant-01.eu_x", false},
      {"tenant-1", "tenant-1", false},
      {"Tenant 7", "t_Tenant_7_", true},
      {"t_tenant7", "t_t_tenant7_", true},
      {std::string(65, 'a'), "t_" + std::string(24, 'a') + "_", true},
      {"-lead", "t_-lead_", true},
      {".x", "t__x_", true},  // "." is not kept in the label
      {"caf\xc3\xa9", "t_caf___", true},
      {"", "t_t_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string slug = TenantSlug(c.id);
    if (!c.hashed) {
      EXPECT_EQ(slug, c.slug);
      continue;
    }
    // The digest part is checked here by its length alone: "t_Tenant_7_" has 11 characters, so the
    // slug must have 43.
    ASSERT_EQ(slug.size(), c.slug.size() + 32);
    EXPECT_EQ(slug.substr(0, c.slug.size()), c.slug);
  }
  // The full value is fixed because a change in the digest or its cut would give a tenant's files
  // another name.
  EXPECT_EQ(TenantSlug("Tenant 7"), "t_Tenant_7_b77afad198bfb4181e7edb311159a7ba");
  EXPECT_EQ(TenantLabel(""), "t");
}

}  // namespace
}  // namespace tevu::fsutil
