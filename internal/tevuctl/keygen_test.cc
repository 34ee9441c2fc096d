#include "internal/tevuctl/keygen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

// Neither key file is ever written over what stands at its name: an
// existing seed, an auditor's trusted public key, or a link planted there
// (in a shared directory by another user), which would be written through.
// A refusal comes before the seed is written, so it leaves no new file.
TEST(KeygenCommand, RefusesWhatAlreadyStandsAtEitherName) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // regular files there before, holding their own name
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::vector<std::string> args;                           // after "keygen"
    std::string err;
    std::vector<std::string> absent;  // names the run must not create
  } cases[] = {
      {"--out ending in .pub",
       {},
       {},
       {"--out", "signing.pub"},
       "tevuctl keygen: --out signing.pub ends in .pub, the name of a public key file; name the "
       "private key file otherwise (such as ledger.key)\n",
       {"signing.pub", "signing.pub.pub"}},
      {"--out ending in .PUB",
       {},
       {},
       {"--out", "signing.PUB", "--pub", "p"},
       "tevuctl keygen: --out signing.PUB ends in .pub",
       {"signing.PUB", "p"}},
      {"an existing --pub, the auditor's trusted key",
       {"trusted.pub"},
       {},
       {"--out", "new.key", "--pub", "trusted.pub"},
       "tevuctl keygen: write public key: trusted.pub already exists; refuse to overwrite a "
       "public key file\n",
       {"new.key"}},
      {"an existing <out>.pub",
       {"a.key.pub"},
       {},
       {"--out", "a.key"},
       "tevuctl keygen: write public key: a.key.pub already exists; refuse to overwrite a public "
       "key file\n",
       {"a.key"}},
      {"--pub naming an existing private key",
       {"old.key"},
       {},
       {"--out", "b.key", "--pub", "old.key"},
       "tevuctl keygen: write public key: old.key already exists",
       {"b.key"}},
      {"an existing seed",
       {"c.key"},
       {},
       {"--out", "c.key", "--pub", "c.pub"},
       "tevuctl keygen: write private key: c.key already exists; refuse to overwrite a private "
       "key file\n",
       {"c.pub"}},
      {"--pub naming --out",
       {},
       {},
       {"--out", "d.key", "--pub", "./d.key"},
       "tevuctl keygen: --pub names the private key file d.key",
       {"d.key"}},
#ifndef _WIN32
      {"<out>.pub a link to another's file",
       {"victim"},
       {{"v.key.pub", "victim"}},
       {"--out", "v.key"},
       "tevuctl keygen: write public key: v.key.pub already exists",
       {"v.key"}},
      {"<out>.pub a dangling link",
       {},
       {{"w.key.pub", "planted"}},
       {"--out", "w.key"},
       "tevuctl keygen: write public key: w.key.pub already exists",
       {"w.key", "planted"}},
      {"--out a dangling link",
       {},
       {{"x.key", "planted-seed"}},
       {"--out", "x.key"},
       "tevuctl keygen: write private key: x.key already exists",
       {"planted-seed", "x.key.pub"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir d;
    for (const std::string& f : c.files) ASSERT_TRUE(base::fs::WriteFile(d.Join(f), f, 0600));
    for (const auto& [name, target] : c.links) {
      ASSERT_TRUE(base::fs::Symlink(target, d.Join(name)));
    }
    std::vector<std::string> args = {"keygen"};
    for (const std::string& a : c.args) args.push_back(a.starts_with("-") ? a : d.Join(a));
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 2);
    // Paths are shown as given: the case's names stand for the directory's.
    std::string err = r.err;
    const std::string prefix = d.path() + "/";
    for (size_t at; (at = err.find(prefix)) != std::string::npos;) err.erase(at, prefix.size());
    EXPECT_THAT(err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    for (const std::string& f : c.files) {
      EXPECT_EQ(*base::fs::ReadFile(d.Join(f)), f) << f;
      EXPECT_EQ(base::fs::Stat(d.Join(f))->mode, 0600u) << f;
    }
    for (const auto& [name, target] : c.links) {
      base::Result<base::fs::FileInfo> st = base::fs::Lstat(d.Join(name));
      ASSERT_TRUE(st) << name;
      EXPECT_TRUE(st->is_symlink) << name;
    }
    for (const std::string& f : c.absent) EXPECT_FALSE(base::fs::Lstat(d.Join(f))) << f;
  }
}

// A link planted at the public key's name after keygen's first look is not
// written through: the file is created exclusively.
TEST(KeygenCommand, APublicKeyNameTakenAfterTheLookIsNotWrittenThrough) {
#ifndef _WIN32
  base::testing::TempDir dir;
  const std::string out = dir.Join("k.key");
  const std::string victim = dir.Join("victim");
  ASSERT_TRUE(base::fs::WriteFile(victim, "root's file", 0644));
  // Plants the link as the seed is created, between the look and the write.
  class PlantingFileSystem : public fsutil::ForwardingFileSystem {
   public:
    PlantingFileSystem(std::string seed, std::string pub, std::string target)
        : ForwardingFileSystem(fsutil::RealFileSystem()),
          seed_(std::move(seed)),
          pub_(std::move(pub)),
          target_(std::move(target)) {}
    base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path,
                                                     base::fs::OpenFlag flags,
                                                     uint32_t mode) override {
      if (path == seed_) {
        EXPECT_TRUE(base::fs::Symlink(target_, pub_));
      }
      return ForwardingFileSystem::Open(path, flags, mode);
    }

   private:
    std::string seed_, pub_, target_;
  } planting(out, out + ".pub", victim);
  Ran r = RunArgs({"keygen", "--out", out}, "", planting);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tevuctl keygen: write public key: " + out +
                       ".pub already exists; refuse to overwrite a public key file\n");
  EXPECT_EQ(*base::fs::ReadFile(victim), "root's file");
  EXPECT_EQ(base::fs::Stat(victim)->mode, 0644u);
#endif
}

// The public key is 0644 whatever the umask, as auditors are to read it.
TEST(KeygenCommand, PublicKeyIsWorldReadableUnderUmask077) {
#ifndef _WIN32
  base::testing::TempDir dir;
  const mode_t saved = ::umask(077);
  Ran r = RunArgs({"keygen", "--out", dir.Join("u.key")});
  ::umask(saved);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(base::fs::Stat(dir.Join("u.key"))->mode, 0600u);
  EXPECT_EQ(base::fs::Stat(dir.Join("u.key.pub"))->mode, 0644u);
#endif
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
