/*
 * Checks inline resolution and the material rule behind it, comparing refusals both by sentinel
 * and by full text. A fake store supplies chosen answers and counts opens, which shows which
 * refusals come before any read. Take is also called directly, because the fake store cannot
 * deliver material and an error together. The last test uses a real file store to show that
 * results are independent copies and that each access is logged.
 */
#include "internal/custody/custody.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"

namespace tevu::custody {
namespace {

using ::testing::HasSubstr;
using types::CustodyKind;
using types::SecretRef;

// Leaves location at its default, which the resolver accepts as inline. The handle "h-77" and the
// name "billing-api" are distinctive so that the tests can look for them in refusal texts.
SecretRef Ref() {
  return SecretRef{
      .secret_ref_id = "sec_1", .tenant_id = "ops", .name = "billing-api", .handle = "h-77"};
}

// A store whose Open answers what the test set, counting the calls.
class FakeStore final : public secret::Store {
 public:
  // Open returns a copy of this, so the resolver's zeroing of what it received does not alter the
  // next answer.
  base::Result<std::string> answer = std::string("material");
  int opens = 0;

  base::Result<std::string> Open(std::string_view, std::string_view) override {
    ++opens;
    return answer;
  }
  // This and the other operations the resolver has no need of answer with an error, so an
  // unexpected call would surface as a failed resolution.
  base::Result<SecretRef> Put(const SecretRef&, std::string_view) override { return Unused(); }
  base::Result<SecretRef> Describe(std::string_view, std::string_view) override { return Unused(); }
  base::Result<std::vector<SecretRef>> List(std::string_view) override { return Unused(); }
  base::Result<SecretRef> Rotate(std::string_view, std::string_view, std::string_view) override {
    return Unused();
  }
  base::Result<void> Delete(std::string_view, std::string_view) override { return Unused(); }

 private:
  static base::Error Unused() { return base::Error::New("not used"); }
};

// The kinds 5 and -1 lie outside the enumeration and must read as observational, so an unknown
// number never passes for an enforcing kind.
TEST(Label, EnforcementForEveryKindButPassThrough) {
  struct Case {
    CustodyKind kind;
    std::string label;
  } cases[] = {
      {CustodyKind::kInline, "enforcement"},
      {CustodyKind::kCustomerVault, "enforcement"},
      {CustodyKind::kIdentityFederation, "enforcement"},
      {CustodyKind::kCustomerBroker, "enforcement"},
      {CustodyKind::kPassThrough, "observational"},
      {static_cast<CustodyKind>(5), "observational"},
      {static_cast<CustodyKind>(-1), "observational"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(types::String(c.kind));
    EXPECT_EQ(Label(c.kind), c.label);
    // Ties the two functions together: the label is "enforcement" exactly when Enforcing is true.
    EXPECT_EQ(Enforcing(c.kind), c.label == "enforcement");
  }
}

TEST(InlineResolver, RefusesBeforeReadingTheStore) {
  FakeStore store;
  InlineResolver resolver(&store);
  // Each broken reference differs from a valid one in a single field, so the refusal can only be
  // due to that field.
  SecretRef no_tenant = Ref();
  no_tenant.tenant_id = "";
  SecretRef kms = Ref();
  kms.location = types::Location::kKMS;
  signing::CancelContext cancelled;
  cancelled.Cancel();
  struct Case {
    std::string label;
    SecretRef ref;
    const signing::Context* ctx;
    // A pointer, so the table can refer to the shared sentinel objects that base::Is is given
    // below.
    const base::Error* sentinel;
    std::string message;
  } cases[] = {
      {"no tenant", no_tenant, nullptr, &ErrInvalidRef(),
       "custody: the secret reference is not usable by this resolver: inline custody needs a "
       "reference with a TenantID and a SecretRefID"},
      {"kms", kms, nullptr, &ErrInvalidRef(),
       "custody: the secret reference is not usable by this resolver: reference ops/sec_1 "
       "claims location kms; inline custody serves [inline]"},
      {"cancelled", Ref(), &cancelled, &ErrResolve(),
       "custody: could not resolve the reference: inline ops/sec_1: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got = resolver.Resolve(c.ctx, c.ref);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Covers all three refusals above: the store was not opened for a bad reference or for an ended
  // context.
  EXPECT_EQ(store.opens, 0);
  // The table checked for ErrResolve; the same refusal also keeps the context's error as a cause.
  EXPECT_TRUE(base::Is(resolver.Resolve(&cancelled, Ref()).error(), signing::ErrCanceled()));

  // The reference is valid and the context null, so only the missing store is left to refuse.
  InlineResolver without_store(nullptr);
  base::Result<std::string> none = without_store.Resolve(nullptr, Ref());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "custody: the resolver has no client and cannot resolve anything: inline custody of "
            "ops/sec_1");
  EXPECT_EQ(without_store.Kind(), CustodyKind::kInline);
}

TEST(InlineResolver, StoreErrorsAreRedactedOrWrapped) {
  FakeStore store;
  InlineResolver resolver(&store);
  // Contains nothing to redact, so the store's error passes through unchanged and its own sentinel
  // can still be found beneath ErrResolve.
  store.answer = base::text::Errorf("%w: ops/sec_1", secret::ErrNotFound());
  base::Result<std::string> missing = resolver.Resolve(nullptr, Ref());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrResolve()));
  EXPECT_TRUE(base::Is(missing.error(), secret::ErrNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "custody: could not resolve the reference: inline ops/sec_1: secret: secret "
            "reference not found: ops/sec_1");

  // Contains the handle, so redaction has to build a new error from the cleaned text. That costs
  // the link to ErrExpired, though its wording stays readable.
  store.answer = base::text::Errorf("%w: backend said h-77 is locked", secret::ErrExpired());
  base::Result<std::string> leaky = resolver.Resolve(nullptr, Ref());
  ASSERT_FALSE(leaky);
  EXPECT_TRUE(base::Is(leaky.error(), ErrResolve()));
  EXPECT_FALSE(base::Is(leaky.error(), secret::ErrExpired()));  // replaced by the redacted text
  EXPECT_EQ(leaky.error().Message(),
            "custody: could not resolve the reference: inline ops/sec_1: secret: reference is "
            "expired: backend said [redacted] is locked");
  // The name is not among the strings redacted; it is absent because refusals label a reference by
  // tenant and id only.
  EXPECT_EQ(leaky.error().Message().find("billing-api"), std::string::npos);
}

// The material rule, where every resolver's result is made: the source's
// buffer is zeroed on every path and the caller gets its own copy or nothing.
TEST(Take, ZeroesTheSourceBufferOnEveryPath) {
  const std::string value = "s3cr3t-value";
  // Four rows for the four combinations of material present or absent and error present or absent.
  // The row with both echoes the value plainly, in base64 and beside the handle, and expects three
  // separate markers.
  struct Case {
    std::string label;
    std::string material;
    base::Result<void> source;
    const base::Error* sentinel;  // null: success
    std::string message;
  } cases[] = {
      {"material", value, base::Ok(), nullptr, ""},
      {"material and error", value,
       base::Error::New("upstream echoed s3cr3t-value and " + base::encoding::Base64Encode(value) +
                        " for h-77"),
       &ErrMaterialWithError(),
       "custody: the source returned material alongside an error; the material was discarded "
       "and the call refused: inline ops/sec_1: upstream echoed [redacted] and [redacted] for "
       "[redacted]"},
      {"error only", "", base::Error::New("timeout"), &ErrResolve(),
       "custody: could not resolve the reference: inline ops/sec_1: timeout"},
      {"nothing", "", base::Ok(), &ErrEmptyMaterial(),
       "custody: empty material is refused: inline ops/sec_1"},
  };
  // Not const, because Take overwrites the material in the row itself.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken before the call so that the check below can state the expected length.
    const size_t size = c.material.size();
    base::Result<std::string> got = Take(CustodyKind::kInline, c.material, c.source, Ref());
    // Wiping keeps the length and clears the content: the 12-byte value must read as 12 NUL bytes.
    // This is checked before the outcome is looked at, so it holds for success and refusal alike.
    EXPECT_EQ(c.material, std::string(size, '\0'));
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, value);
      // A success has no error to examine, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(InlineResolver, EachResolutionIsAPrivateCopy) {
  base::testing::TempDir dir;
  auto store = secret::NewFileStore(dir.path(), std::string(32, 'k'), fsutil::RealFileSystem());
  ASSERT_TRUE(store);
  SecretRef ref = Ref();
  ref.handle = "";
  ASSERT_TRUE((*store)->Put(ref, "shared-material"));
  InlineResolver resolver(store->get());
  base::Result<std::string> a = resolver.Resolve(nullptr, ref);
  base::Result<std::string> b = resolver.Resolve(nullptr, ref);
  ASSERT_TRUE(a && b);
  // Both results are alive at once, so different addresses mean different buffers.
  EXPECT_NE(a->data(), b->data());
  // Zeroing one result, as callers are told to do, must leave the other result and the stored
  // material intact. The third resolution below reads the store again to show the latter.
  base::crypto::SecureZero(*a);
  EXPECT_EQ(*b, "shared-material");
  EXPECT_EQ(*resolver.Resolve(nullptr, ref), "shared-material");
  // The store logs the accesses under its own actor.
  std::vector<secret::AccessEntry> log = (*store)->AccessLog("ops");
  // One put and three opens make four entries, so index 1 is the first open.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].operation, "open");
  // No actor was set on this store, so its default is what gets recorded; the resolver passes none
  // of its own.
  EXPECT_EQ(log[1].actor, "unknown");
}

}  // namespace
}  // namespace tevu::custody
