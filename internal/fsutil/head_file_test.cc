/*
 * Checks the stored form of head commitments in both directions: exact bytes out of EncodeHead,
 * and exact refusal messages out of DecodeHead. Three formats are used, the register's and two
 * defined here, so that optional keys are seen both present and absent. Everything runs on strings
 * in memory; "h" is only the path quoted in messages.
 */
#include "internal/fsutil/head_file.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::fsutil {
namespace {

// Each call returns the same object, so the sentinel handed to DecodeHead is the one base::Is
// later looks for.
const base::Error& ErrTest() {
  static const base::Error e = base::Error::New("test: integrity");
  return e;
}

// The two formats share a record name but are separate objects, so as template arguments they give
// separate StoredHead types, each with its own codec.
inline constexpr HeadFormat kTenantHead{"test.fileHead", /*tenant=*/true};
inline constexpr HeadFormat kTwoChainHead{"test.fileHead", /*tenant=*/true, /*receipts=*/true};

TEST(HeadCodec, EachFormatWritesItsKeysInOrder) {
  HeadCommitment plain{kHeadCommitmentVersion, 2, "ab"};
  plain.tenant_id = "t1";  // no key for it in this format
  EXPECT_EQ(*EncodeHead(plain), "{\"version\":1,\"record_count\":2,\"record_hash\":\"ab\"}\n");
  // An empty record_hash drops its key, while a zero record_count is still written.
  EXPECT_EQ(*EncodeHead(HeadCommitment{}), "{\"version\":1,\"record_count\":0}\n");

  StoredHead<kTenantHead> tenant;
  tenant.tenant_id = "t1";
  tenant.record_count = 1;
  tenant.record_hash = "cd";
  EXPECT_EQ(*EncodeHead(tenant),
            "{\"version\":1,\"tenant_id\":\"t1\",\"record_count\":1,\"record_hash\":\"cd\"}\n");

  StoredHead<kTwoChainHead> two;
  two.tenant_id = "t1";
  EXPECT_EQ(*EncodeHead(two),
            "{\"version\":1,\"tenant_id\":\"t1\",\"record_count\":0,\"receipt_count\":0}\n");
  two.receipt_count = 3;
  two.receipt_hash = "ef";
  EXPECT_EQ(*EncodeHead(two),
            "{\"version\":1,\"tenant_id\":\"t1\",\"record_count\":0,\"receipt_count\":3,"
            "\"receipt_hash\":\"ef\"}\n");
  base::Result<StoredHead<kTwoChainHead>> back =
      DecodeHead<kTwoChainHead>(*EncodeHead(two), "h", ErrTest());
  ASSERT_TRUE(back) << back.error().Message();
  // Equality covers every member, so this holds only because each member set above has a key in
  // this format.
  EXPECT_EQ(*back, two);
}

TEST(HeadCodec, DecodeRefusesWhatNoWriterLeaves) {
  struct Case {
    const char* name;
    std::string data;
    bool tenant;
    std::string want;  // the message, after "test: integrity: "
  };
  const Case cases[] = {
      {"no version", "{\"record_count\":0}", false, "h has head format version 0, want 1"},
      {"other version", "{\"version\":2}", false, "h has head format version 2, want 1"},
      {"no tenant", "{\"version\":1,\"record_count\":0}", true, "h names no tenant"},
      {"repeated key", "{\"version\":1,\"version\":1}", false,
       "h is not a head commitment: json: key \"version\" appears twice; each key may appear "
       "only once"},
      {"wrong type", "{\"version\":1,\"record_count\":\"1\"}", false,
       "h is not a head commitment: json: cannot unmarshal string into Go struct field "
       "HeadCommitment.record_count of type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = base::Ok();
    // The format is a template argument, so a run-time flag has to choose between two
    // instantiations.
    if (c.tenant) {
      if (auto h = DecodeHead<kTenantHead>(c.data, "h", ErrTest()); !h) r = h.error();
    } else if (auto h = DecodeHead<kRegisterHead>(c.data, "h", ErrTest()); !h) {
      r = h.error();
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTest()));
    EXPECT_EQ(r.error().Message(), "test: integrity: " + c.want);
  }
  // A format reads only its own keys: another's are ignored, not checked.
  base::Result<HeadCommitment> plain =
      DecodeHead<kRegisterHead>("{\"version\":1,\"tenant_id\":7}", "h", ErrTest());
  // The number 7 would be a type error for a string member; success shows the key was skipped.
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->tenant_id, "");
}

}  // namespace
}  // namespace tevu::fsutil
