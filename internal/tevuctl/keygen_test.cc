#include "internal/tevuctl/keygen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;

using testing::Ran;
using testing::RunArgs;

TEST(KeygenCommand, WritesMatchingHalvesWithTheirModes) {
  base::testing::TempDir dir;
  const std::string out = dir.Join("ledger.key");
  Ran r = RunArgs({"keygen", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  base::Result<std::string> seed_text = base::fs::ReadFile(out);
  base::Result<std::string> pub_text = base::fs::ReadFile(out + ".pub");
  ASSERT_TRUE(seed_text && pub_text);
  EXPECT_EQ(seed_text->size(), 65u);
  EXPECT_EQ(pub_text->size(), 65u);
  EXPECT_EQ(base::fs::Stat(out)->mode, 0600u);
  EXPECT_EQ(base::fs::Stat(out + ".pub")->mode, 0644u);
  base::Result<std::string> seed = verifier::ParseSeed(*seed_text);
  base::Result<std::string> pub = verifier::ParsePublicKey(*pub_text);
  ASSERT_TRUE(seed && pub);
  EXPECT_EQ(*base::crypto::Ed25519PublicKeyFromSeed(*seed), *pub);
  EXPECT_EQ(r.out, "wrote private key: " + out + " (keep it off the audit workstation)\n" +
                       "wrote public key:  " + out + ".pub\n" +
                       "public key:        " + base::encoding::HexEncode(*pub) + "\n");
  EXPECT_EQ(r.out.find(seed_text->substr(0, 64)), std::string::npos);

  // A second run refuses and leaves both files alone.
  Ran again = RunArgs({"keygen", "--out", out});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "tevuctl keygen: write private key: " + out +
                           " already exists; refuse to overwrite a private key file\n");
  EXPECT_EQ(*base::fs::ReadFile(out), *seed_text);
  EXPECT_EQ(*base::fs::ReadFile(out + ".pub"), *pub_text);
}

TEST(KeygenCommand, PublicFileNeverReplacesAPrivateKey) {
  base::testing::TempDir dir;
  const std::string out = dir.Join("a.key");
  Ran same = RunArgs({"keygen", "--out", out, "--pub", dir.Join("./a.key")});
  EXPECT_EQ(same.code, 2);
  EXPECT_THAT(same.err, HasSubstr("--pub names the private key file"));
  EXPECT_FALSE(base::fs::Stat(out));

  // An existing private key named by --pub survives; the new seed is kept.
  ASSERT_TRUE(RunArgs({"keygen", "--out", dir.Join("old.key")}).code == 0);
  const std::string old_seed = *base::fs::ReadFile(dir.Join("old.key"));
  Ran onto_private = RunArgs({"keygen", "--out", out, "--pub", dir.Join("old.key")});
  EXPECT_EQ(onto_private.code, 2);
  EXPECT_THAT(onto_private.err, HasSubstr("tevuctl keygen: write public key: "));
  EXPECT_EQ(*base::fs::ReadFile(dir.Join("old.key")), old_seed);
  EXPECT_TRUE(base::fs::Stat(out));

  // An ordinary existing file is replaced by the public key.
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("pub.txt"), "old", 0644));
  Ran replace = RunArgs({"keygen", "--out", dir.Join("b.key"), "--pub", dir.Join("pub.txt")});
  EXPECT_EQ(replace.code, 0) << replace.err;
  EXPECT_EQ(base::fs::ReadFile(dir.Join("pub.txt"))->size(), 65u);
}

TEST(KeygenCommand, UsageAndMissingDirectory) {
  Ran none = RunArgs({"keygen"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl keygen: --out is required\n");
  base::testing::TempDir dir;
  Ran missing = RunArgs({"keygen", "--out", dir.Join("no/such/k")});
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, HasSubstr("tevuctl keygen: write private key: open "));
  EXPECT_FALSE(base::fs::Stat(dir.Join("no/such/k.pub")));
}

}  // namespace
}  // namespace tevu::tevuctl
