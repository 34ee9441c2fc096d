/*
 * Exercises the in-memory registry through the Registry interface alone: keying, duplicates,
 * refusals and listing. Each test builds its own registry, so no state passes between them. Error
 * texts are compared in full as well as by sentinel, so rewording a message in the registry or in
 * Validate can fail a test here.
 */
#include "internal/resource/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::resource {
namespace {

using types::Resource;
using types::ResourceKind;

// A resource that passes Validate as it stands; tests spoil single fields of it to reach a given
// refusal.
Resource Res(std::string tenant, std::string id) {
  return Resource{
      .resource_id = std::move(id),
      .tenant_id = std::move(tenant),
      .kind = ResourceKind::kBucket,
      .locator = "s3://bucket",
      .owner = "ops@example.com",
  };
}

// Keeps the order of the list, so comparing ids also checks the sorting.
std::vector<std::string> Ids(const std::vector<Resource>& rs) {
  std::vector<std::string> out;
  for (const Resource& r : rs) out.push_back(r.resource_id);
  return out;
}

// Fails if resources were keyed by resource id alone: the second Register would be a duplicate.
TEST(RegistryTest, SameIdUnderTwoTenants) {
  std::unique_ptr<Registry> reg = NewMemRegistry();
  ASSERT_TRUE(reg->Register(Res("t1", "r1")).has_value());
  ASSERT_TRUE(reg->Register(Res("t2", "r1")).has_value());
  EXPECT_EQ(Ids(*reg->List("t1")), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(Ids(*reg->List("t2")), (std::vector<std::string>{"r1"}));
}

TEST(RegistryTest, DuplicateKeepsTheFirst) {
  std::unique_ptr<Registry> reg = NewMemRegistry();
  ASSERT_TRUE(reg->Register(Res("t1", "r1")).has_value());
  Resource second = Res("t1", "r1");
  // Only the locator differs, which lets the Get at the end show which of the two was kept.
  second.locator = "s3://other";
  base::Result<void> r = reg->Register(second);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate()));
  EXPECT_EQ(r.error().Message(),
            "resource: the resource is already registered: resource \"r1\" in tenant \"t1\" is "
            "registered twice; the first registration stands and the second must be reviewed as "
            "a change");
  EXPECT_EQ(reg->Get("t1", "r1")->locator, "s3://bucket");
}

TEST(RegistryTest, RefusesUnregistrable) {
  std::unique_ptr<Registry> reg = NewMemRegistry();
  // A tenant of spaces is refused before Validate, which would name other
  // missing fields.
  Resource spaces = Res("   ", "r1");
  spaces.owner.clear();
  base::Result<void> r = reg->Register(spaces);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  EXPECT_EQ(r.error().Message(),
            "resource: the resource is not registrable: resource \"r1\" has no tenant, so it can "
            "be neither keyed nor found");

  Resource no_locator = Res("t1", "r1");
  // A space, not an empty string, so this also covers a locator that is present but blank.
  no_locator.locator = " ";
  base::Result<void> v = reg->Register(no_locator);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), ErrInvalid()));
  // Two wrapped errors in one text: ErrInvalid's words, then the validation error's own.
  EXPECT_EQ(v.error().Message(),
            "resource: the resource is not registrable: resource \"r1\" has no locator; the "
            "locator is what the owner reviews and what tells a reader where the data lives");
  // A refused resource leaves nothing behind under its key.
  EXPECT_FALSE(reg->Get("t1", "r1").has_value());
}

TEST(RegistryTest, ListNeedsATenantAndSortsBytewise) {
  std::unique_ptr<Registry> reg = NewMemRegistry();
  // Registered out of order; bytewise, "B" (0x42) comes before "a" (0x61) and "b" (0x62).
  for (const char* id : {"b", "B", "a"}) ASSERT_TRUE(reg->Register(Res("t1", id)).has_value());
  // "t10" starts with "t1", so matching tenants by prefix would let "0" into the list below.
  ASSERT_TRUE(reg->Register(Res("t10", "0")).has_value());
  EXPECT_EQ(Ids(*reg->List("t1")), (std::vector<std::string>{"B", "a", "b"}));
  // An unknown tenant is an empty success, unlike the blank ids below, which are errors.
  base::Result<std::vector<Resource>> none = reg->List("t9");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const char* blank : {"", "  "}) {
    base::Result<std::vector<Resource>> r = reg->List(blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  }
  // The tenant is matched exactly, not trimmed.
  EXPECT_TRUE(reg->List(" t1")->empty());
}

}  // namespace
}  // namespace tevu::resource
