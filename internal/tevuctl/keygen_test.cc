#include "internal/tevuctl/keygen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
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
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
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
  fsutil::testing::FaultFileSystem planting;
  planting.OnCall([&](const fsutil::testing::Call& call) {
    if (call.op == fsutil::testing::Op::kOpen && call.path == out) {
      EXPECT_TRUE(base::fs::Symlink(victim, out + ".pub"));
    }
  });
  Ran r = RunArgs({"keygen", "--out", out}, "", planting);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tevuctl keygen: write public key: " + out +
                       ".pub already exists; refuse to overwrite a public key file\n");
  EXPECT_EQ(*base::fs::ReadFile(victim), "root's file");
  EXPECT_EQ(base::fs::Stat(victim)->mode, 0644u);
  // The refused run takes back the seed it wrote, so that the rerun is not
  // refused for it.
  EXPECT_FALSE(base::fs::Lstat(out));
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

// Each name is judged as the file it is, after links and `..`, with its
// folder, before the seed is written: a refusal leaves no new file, and the
// rerun, once the cause is mended, succeeds.
TEST(KeygenCommand, JudgesBothNamesAndTheirFoldersBeforeWritingEither) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;                           // made before the run
    std::vector<std::string> files;                          // regular files there before
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::vector<std::string> args;                           // after "keygen"
    std::string err;
    std::string mend;  // a folder made before the rerun, which then succeeds; "" for none
  } cases[] = {
      {"--pub in a missing folder",
       {},
       {},
       {},
       {"--out", "ledger.key", "--pub", "keys/ledger.pub"},
       "tevuctl keygen: write public key: open keys/ledger.pub: no such file or directory\n",
       "keys"},
      {"--out in a missing folder",
       {},
       {},
       {},
       {"--out", "no/k.key", "--pub", "k.pub"},
       "tevuctl keygen: write private key: open no/k.key: no such file or directory\n",
       "no"},
      {"--pub below a regular file",
       {},
       {"plain"},
       {},
       {"--out", "p.key", "--pub", "plain/p.pub"},
       "tevuctl keygen: --pub: lstat plain/p.pub: not a directory\n",
       ""},
#ifndef _WIN32
      // Windows takes a `..` away by its spelling before it looks for the
      // folder, so there the name is the folder's own q.pub and is written.
      {"--pub through the .. of a missing folder",
       {},
       {},
       {},
       {"--out", "q.key", "--pub", "gone/../q.pub"},
       "tevuctl keygen: write public key: open gone/../q.pub: no such file or directory\n",
       "gone"},
      {"--out through a link to its own folder, --pub the same file",
       {},
       {},
       {{"here", "."}},
       {"--out", "here/b.key", "--pub", "b.key"},
       "tevuctl keygen: --pub names the private key file here/b.key; the public key needs a "
       "file of its own\n",
       ""},
      {"--pub through the .. of a link, the same file as --out",
       {"a/b"},
       {},
       {{"deep", "a/b"}},
       {"--out", "a/c.key", "--pub", "deep/../c.key"},
       "tevuctl keygen: --pub names the private key file a/c.key",
       ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir d;
    for (const std::string& dir : c.dirs) ASSERT_TRUE(base::fs::MkdirAll(d.Join(dir), 0700));
    for (const std::string& f : c.files) ASSERT_TRUE(base::fs::WriteFile(d.Join(f), f, 0600));
    for (const auto& [name, target] : c.links) {
      ASSERT_TRUE(base::fs::Symlink(target, d.Join(name)));
    }
    base::Result<std::vector<base::fs::DirEntry>> before = base::fs::ReadDir(d.path());
    ASSERT_TRUE(before);
    std::vector<std::string> args = {"keygen"};
    // Joined as spelt: a cleaned join would take the `..` away.
    for (const std::string& a : c.args) args.push_back(a.starts_with("-") ? a : d.path() + "/" + a);
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 2);
    std::string err = r.err;
    const std::string prefix = d.path() + "/";
    for (size_t at; (at = err.find(prefix)) != std::string::npos;) err.erase(at, prefix.size());
    EXPECT_THAT(err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    base::Result<std::vector<base::fs::DirEntry>> after = base::fs::ReadDir(d.path());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
    for (const std::string& dir : c.dirs) {
      base::Result<std::vector<base::fs::DirEntry>> in = base::fs::ReadDir(d.Join(dir));
      ASSERT_TRUE(in);
      EXPECT_TRUE(in->empty()) << dir;
    }
    if (c.mend.empty()) continue;
    ASSERT_TRUE(base::fs::MkdirAll(d.Join(c.mend), 0700));
    Ran again = RunArgs(args);
    EXPECT_EQ(again.code, 0) << again.err;
  }
}

// A refused run takes back only what it made: a file put at the seed's name
// after it was written is someone else's, and stays.
TEST(KeygenCommand, ARefusedRunRemovesOnlyTheFileItCreated) {
  base::testing::TempDir dir;
  const std::string out = dir.Join("k.key");
  const std::string pub = dir.Join("k.pub");
  const std::string other = dir.Join("other");
  ASSERT_TRUE(base::fs::WriteFile(other, "another seed", 0600));
  // As the public key is created: the seed's name is given to another file,
  // and the public key's name is taken.
  fsutil::testing::FaultFileSystem swapping;
  swapping.OnCall([&](const fsutil::testing::Call& call) {
    if (call.op == fsutil::testing::Op::kOpen && call.path == pub) {
      EXPECT_TRUE(base::fs::Rename(other, out));
      EXPECT_TRUE(base::fs::WriteFile(pub, "taken", 0644));
    }
  });
  Ran r = RunArgs({"keygen", "--out", out, "--pub", pub}, "", swapping);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tevuctl keygen: write public key: " + pub +
                       " already exists; refuse to overwrite a public key file\n");
  EXPECT_EQ(*base::fs::ReadFile(out), "another seed");
  EXPECT_EQ(*base::fs::ReadFile(pub), "taken");
}

// Both key commands report a key only once its name is flushed into its
// folder; a flush that fails takes the new files back, so that the rerun
// can make them.
TEST(KeygenCommand, AFailedFolderFlushLeavesNoKeyFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the key names, relative to the folder
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {"keygen",
       {"keygen", "--out", "ledger.key"},
       {"ledger.key", "ledger.key.pub"},
       "tevuctl keygen: write private key: fsutil: flush directory "},
      {"secret keygen",
       {"secret", "keygen", "--out", "master.key"},
       {"master.key"},
       "tevuctl secret keygen: write master key: fsutil: flush directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    std::vector<std::string> args = c.args;
    args.back() = dir.Join(args.back());
    fsutil::testing::FaultFileSystem fault;
    fault.Fail(fsutil::testing::Op::kSync, dir.path(), EIO);
    Ran r = RunArgs(args, "", fault);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_THAT(r.err, HasSubstr("input/output error"));
    EXPECT_EQ(r.out, "");
    for (const std::string& name : c.names) EXPECT_FALSE(base::fs::Lstat(dir.Join(name))) << name;
    Ran again = RunArgs(args);
    EXPECT_EQ(again.code, 0) << again.err;
  }
}

// A power loss at every step of a key command, on the strict reading of a
// disk, and the next run over what it left: a run that reported success
// left every key whole, a state with no key lets the rerun make them, and a
// state holding any refuses the rerun without touching it, since a key file
// is never written over.
TEST(KeygenCommand, KeyFilesSurviveAPowerLossAtEveryStep) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> names;
  } cases[] = {
      {"keygen", {"keygen", "--out", "/k/ledger.key"}, {"/k/ledger.key", "/k/ledger.key.pub"}},
      {"keygen with its public key in another folder",
       {"keygen", "--out", "/k/ledger.key", "--pub", "/k/pub/ledger.pub"},
       {"/k/ledger.key", "/k/pub/ledger.pub"}},
      {"secret keygen", {"secret", "keygen", "--out", "/k/master.key"}, {"/k/master.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem mem(fsutil::testing::Durability::kStrict);
    for (const std::string& n : c.names) ASSERT_TRUE(mem.MkdirAll(base::fs::Dir(n), 0700));
    mem.Settle();
    Ran r = RunArgs(c.args, "", mem);
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t steps = mem.Steps();
    for (size_t step = 0; step <= steps; ++step) {
      SCOPED_TRACE(step);
      for (const std::unique_ptr<fsutil::testing::MemoryFileSystem>& lost :
           mem.PowerLossStates(step)) {
        std::map<std::string, std::string> left;
        for (const std::string& n : c.names) {
          if (std::optional<std::string> bytes = lost->Contents(n)) left[n] = *bytes;
        }
        if (step == steps) {
          // Reported written: every key is there whole.
          ASSERT_EQ(left.size(), c.names.size());
          for (const auto& [name, bytes] : left) EXPECT_EQ(bytes, *mem.Contents(name)) << name;
        }
        Ran next = RunArgs(c.args, "", *lost);
        if (left.empty()) {
          EXPECT_EQ(next.code, 0) << next.err;
          continue;
        }
        EXPECT_EQ(next.code, 2);
        EXPECT_THAT(next.err, HasSubstr(" already exists; refuse to overwrite a "));
        for (const std::string& n : c.names) {
          EXPECT_EQ(lost->Contents(n), left.contains(n) ? std::optional(left.at(n)) : std::nullopt)
              << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tevu::tevuctl
