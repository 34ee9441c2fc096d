/*
 * Runs the key store through real temporary directories, an in-memory file system and one that
 * injects faults, and compares what it holds in memory with what it leaves on disk. The fixture
 * supplies a directory, a fake clock shared by the stores its helpers open, and functions that
 * plant files or list the result. Tests typically plant or mint keys, act on one store, then open
 * a second on the same directory to see what persisted. The last tests race threads and child
 * processes over one directory and check that the rotation history is still a single chain.
 */
#include "internal/signing/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::signing {
namespace {

using base::Duration;
using base::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts up from 0: key ids and seeds drawn under it are predictable.
class CountingRandom final : public base::crypto::RandomSource {
 public:
  // Carries on where the previous call stopped, so the bytes reveal the order of the draws: a
  // 4-byte id suffix gets 0 to 3 and a 32-byte seed drawn next gets 4 to 35. The counter wraps to
  // 0 after 255.
  base::Result<void> Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::Ok();
  }

 private:
  uint8_t next_ = 0;
};

// The seed behind the planted keys unless a row overrides it. The adoption test pins the public
// key derived from it, so the two values must change together.
const char kSeedHex[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Builds a complete key file whose arguments are pasted in unescaped, so a row can plant a wrong
// id, algorithm or seed while the rest stays valid. Text in `extra` lands after the last member
// and must start with a comma to keep the result JSON.
std::string KeyJSON(std::string_view id, std::string_view extra = "",
                    std::string_view algorithm = "ed25519", std::string_view seed = kSeedHex) {
  return std::string("{\"version\": 1, \"key_id\": \"") + std::string(id) +
         "\", \"algorithm\": \"" + std::string(algorithm) +
         "\", \"created_at\": \"2026-01-02T03:04:05Z\", \"seed\": \"" + std::string(seed) + "\"" +
         std::string(extra) + "}\n";
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The half second matters: it is expected in created_at and rotation times, but not in key ids,
  // which carry whole seconds.
  FileStoreTest() : clock_(Time::Unix(1772373902, 500000000)) {}

  std::string Dir() const { return tmp_.Join("keys"); }
  std::string At(std::string_view name) const { return tmp_.Join("keys/" + std::string(name)); }

  // Creates the directory on demand, so a test that never calls this starts without one. It
  // returns void because ASSERT macros need that.
  void Put(std::string_view name, std::string_view data, uint32_t mode = 0600) {
    ASSERT_TRUE(base::fs::MkdirAll(Dir(), 0700));
    ASSERT_TRUE(base::fs::WriteFile(At(name), data, mode));
    // Sets the exact bits whatever the umask or an earlier file of that name left; the permission
    // cases depend on modes such as 0640 being real.
    ASSERT_TRUE(base::fs::Chmod(At(name), mode));
  }

  // What the directory holds but the lock and the mark every store's
  // directory holds.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // A directory that cannot be read, for instance because it does not exist yet, gives an empty
    // list and not a test failure.
    auto entries = base::fs::ReadDir(Dir());
    if (entries) {
      for (const auto& e : *entries) {
        if (e.name != fsutil::kStoreLockName && e.name != fsutil::kStoreMarkName) {
          names.push_back(e.name);
        }
      }
    }
    return names;
  }

  // Passes the address of the fixture's clock, so advancing clock_ later moves time for every
  // store opened here. The default overlap of zero selects the store's own 30 days.
  base::Result<std::unique_ptr<FileStore>> Open(Duration overlap = Duration()) {
    return NewFileStore(FileConfig{Dir(), overlap, &clock_, fsutil::RealFileSystem()});
  }

  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded with
  // EXPECT and answered with null; callers must check the pointer before using it.
  std::unique_ptr<FileStore> MustOpen() {
    auto store = Open();
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // Asks with a null context, so it works even in tests that hold an ended one. On failure it
  // records the error and returns an empty id.
  std::string ActiveID(const FileStore& store) {
    auto active = store.Active(nullptr);
    EXPECT_TRUE(active);
    return active ? (*active)->KeyID() : "";
  }

  base::testing::TempDir tmp_;
  base::FakeClock clock_;
};

TEST_F(FileStoreTest, EmptyDirectoryMintsOneKeyAndAManifest) {
  // Declared before the scope that installs it, so it is destroyed after the scope ends. Only the
  // mint below needs predictable bytes; most other tests compare ids with each other and never
  // spell out a minted one.
  CountingRandom random;
  base::crypto::ScopedRandomSource scope(random);
  auto store = MustOpen();
  ASSERT_TRUE(store);
  // Traced from the inputs: the clock reads 2026-03-01 14:05:02.5 UTC, which gives
  // k20260301T140502Z with the fraction dropped, and the first four random bytes 00 01 02 03 give
  // the suffix.
  const std::string id = "k20260301T140502Z-00010203";
  EXPECT_EQ(ActiveID(*store), id);
  EXPECT_THAT(Names(), ElementsAre(id + ".key", "manifest.json"));
  EXPECT_EQ(base::fs::ReadFile(At(std::string(fsutil::kStoreMarkName))).value_or(""),
            fsutil::StoreMarkText(fsutil::StoreKind::kKeys));

  auto dir_info = base::fs::Stat(Dir());
  ASSERT_TRUE(dir_info);
  EXPECT_EQ(dir_info->mode, 0700u);
  for (const std::string& name : Names()) {
    auto info = base::fs::Stat(At(name));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, 0600u) << name;
  }
  // The seed is the 32 bytes drawn after the id's 4.
  std::string seed;
  for (int i = 4; i < 36; ++i) seed += static_cast<char>(i);
  // Compares the whole file, so member order, indentation and the final newline are pinned as a
  // format. Here created_at keeps the .5 that the id dropped.
  EXPECT_EQ(base::fs::ReadFile(At(id + ".key")).value_or(""),
            "{\n"
            "  \"version\": 1,\n"
            "  \"key_id\": \"k20260301T140502Z-00010203\",\n"
            "  \"algorithm\": \"ed25519\",\n"
            "  \"created_at\": \"2026-03-01T14:05:02.5Z\",\n"
            "  \"seed\": \"" +
                base::encoding::HexEncode(seed) +
                "\"\n"
                "}\n");
  // With no rotation yet, the "rotations" member is left out entirely and not written as an empty
  // list.
  EXPECT_EQ(base::fs::ReadFile(At("manifest.json")).value_or(""),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active_key_id\": \"k20260301T140502Z-00010203\"\n"
            "}\n");

  auto keys = store->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, id);
  EXPECT_EQ(keys[0].algorithm, "ed25519");
  EXPECT_TRUE(keys[0].active);
  EXPECT_EQ(keys[0].created_at, clock_.Now());
  EXPECT_TRUE(keys[0].retired_at.IsZero());
  EXPECT_TRUE(keys[0].verifiable_until.IsZero());
  EXPECT_TRUE(store->Rotations().empty());
  EXPECT_EQ(store->Dir(), Dir());
}

TEST_F(FileStoreTest, ReopeningMintsNothing) {
  // Stays open while the second store opens the same directory, so the comparison below is between
  // two live views. An unchanged list of names shows that no second key file was written.
  auto first = MustOpen();
  ASSERT_TRUE(first);
  std::string id = ActiveID(*first);
  auto names = Names();
  auto second = MustOpen();
  ASSERT_TRUE(second);
  EXPECT_EQ(ActiveID(*second), id);
  EXPECT_EQ(Names(), names);
  EXPECT_EQ(second->Keys()[0].created_at, first->Keys()[0].created_at);
}

TEST(FileStoreMemoryTest, MintsReopensAndRotatesOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  base::FakeClock clock(Time::Unix(1772373902, 0));
  // One config serves both opens. The file system and the clock are declared before the stores
  // because the stores keep using them and locals are destroyed in reverse order.
  const FileConfig config{"/mem/keys", Duration(), &clock, fs};
  auto first = NewFileStore(config);
  ASSERT_TRUE(first) << first.error().Message();
  auto active = (*first)->Active(nullptr);
  ASSERT_TRUE(active);
  const std::string id = (*active)->KeyID();
  ASSERT_TRUE(fs.Contents("/mem/keys/" + id + ".key"));
  EXPECT_THAT(fs.Contents("/mem/keys/manifest.json").value_or(""), HasSubstr(id));
  // The directory lock is gone once the mint is done.
  EXPECT_FALSE(fs.Contents("/mem/keys/manifest.json.lock"));
  // Looks at the real disk: a call that bypassed the given file system would have created /mem
  // there.
  EXPECT_FALSE(base::fs::Lstat("/mem"));

  auto second = NewFileStore(config);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*(*second)->Active(nullptr))->KeyID(), id);
  clock.Advance(Duration::kSecond);
  auto rotated = (*second)->Rotate(nullptr);
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_THAT(fs.Contents("/mem/keys/manifest.json").value_or(""), HasSubstr((*rotated)->KeyID()));
  EXPECT_EQ((*second)->Keys().size(), 2u);
  EXPECT_FALSE(fs.Contents("/mem/keys/manifest.json.lock"));
}

// With exactly one key file there is no doubt about which key is active, so the open writes the
// missing manifest itself. Two files without a manifest are refused, as the first row of
// OpenRefusals shows.
TEST_F(FileStoreTest, SingleKeyFileWithoutManifestIsAdopted) {
  Put("ka.key", KeyJSON("ka"));
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(ActiveID(*store), "ka");
  EXPECT_THAT(Names(), ElementsAre("ka.key", "manifest.json"));
  EXPECT_EQ(base::fs::ReadFile(At("manifest.json")).value_or(""),
            "{\n  \"version\": 1,\n  \"active_key_id\": \"ka\"\n}\n");
  auto active = store->Active(nullptr);
  ASSERT_TRUE(active);
  EXPECT_EQ(base::encoding::HexEncode((*active)->PublicKey()),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // 1767323045 is 2026-01-02T03:04:05Z, the created_at that KeyJSON writes; adoption keeps the
  // file's time and does not use the clock.
  EXPECT_EQ(store->Keys()[0].created_at, Time::Unix(1767323045, 0));
}

TEST_F(FileStoreTest, OpenRefusals) {
  struct File {
    std::string name;
    std::string data;
    uint32_t mode = 0600;
  };
  const std::string manifest_ka = "{\"version\": 1, \"active_key_id\": \"ka\"}\n";
  // Some rows break more than one rule and so pin the order of the checks. The version 2 key file
  // also lacks an algorithm and a seed, and the version 3 manifest names no active key, yet the
  // version is what gets reported. A new check placed before the version check would change these
  // messages.
  struct Case {
    const char* name;
    std::vector<File> files;
    const base::Error* sentinel;
    std::string want;  // %d is the directory
  } cases[] = {
      {"two keys, no manifest",
       {{"ka.key", KeyJSON("ka")}, {"kb.key", KeyJSON("kb")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d holds 2 key files and no manifest, so the active key is "
       "ambiguous"},
      {"key file mode 0640",
       {{"ka.key", KeyJSON("ka"), 0640}},
       &ErrKeyPermissions(),
       "signing: key material permissions are too open: %d/ka.key is mode 0640, want 0600"},
      {"key file mode 0200",
       {{"ka.key", KeyJSON("ka"), 0200}},
       &ErrKeyPermissions(),
       "signing: key material permissions are too open: %d/ka.key is mode 0200 and is not "
       "readable by its owner"},
      {"manifest mode 0644",
       {{"ka.key", KeyJSON("ka")}, {"manifest.json", manifest_ka, 0644}},
       &ErrKeyPermissions(),
       "signing: key material permissions are too open: %d/manifest.json is mode 0644, want "
       "0600"},
      {"declared id differs",
       {{"ka.key", KeyJSON("kb")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/ka.key declares key id \"kb\" but is named \"ka\""},
      {"algorithm letter case",
       {{"ka.key", KeyJSON("ka", "", "Ed25519")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/ka.key names algorithm \"Ed25519\", want \"ed25519\""},
      {"seed not hex",
       {{"ka.key", KeyJSON("ka", "", "ed25519", "zz")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/ka.key seed is not hex: encoding/hex: invalid byte at offset "
       "0"},
      {"short seed",
       {{"ka.key", KeyJSON("ka", "", "ed25519", "0011")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/ka.key: signing: malformed key: ed25519 seed is 2 bytes, "
       "want 32"},
      {"key file version",
       {{"ka.key", "{\"version\": 2, \"key_id\": \"ka\"}"}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/ka.key has version 2, want 1"},
      {"manifest version",
       {{"ka.key", KeyJSON("ka")}, {"manifest.json", "{\"version\": 3}"}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/manifest.json has version 3, want 1"},
      {"manifest without active key",
       {{"ka.key", KeyJSON("ka")}, {"manifest.json", "{\"version\": 1}"}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/manifest.json names no active key"},
      {"active key without file",
       {{"ka.key", KeyJSON("ka")},
        {"manifest.json", "{\"version\": 1, \"active_key_id\": \"kz\"}"}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/manifest.json names active key \"kz\", which has no key file "
       "in %d"},
      {"file named .key",
       {{".key", KeyJSON("")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/.key: signing: invalid key id: key id is empty"},
      {"space in name",
       {{"a b.key", KeyJSON("a b")}},
       &ErrMalformedKey(),
       "signing: malformed key: %d/a b.key: signing: invalid key id: \"a b\" contains ' '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's files; otherwise a leftover key file would change which refusal
    // the next row meets.
    ASSERT_TRUE(base::fs::RemoveAll(Dir()));
    for (const File& f : c.files) Put(f.name, f.data, f.mode);
    auto names = Names();
    auto store = Open();
    ASSERT_FALSE(store);
    EXPECT_TRUE(base::Is(store.error(), *c.sentinel));
    std::string want = c.want;
    // Replaces every %d, since a message can name the directory twice, as the row for an active
    // key without a file does.
    for (size_t at; (at = want.find("%d")) != std::string::npos;) want.replace(at, 2, Dir());
    EXPECT_EQ(store.error().Message(), want);
    EXPECT_EQ(Names(), names);  // a failed open writes nothing
  }
}

TEST_F(FileStoreTest, KeyFileThatIsNotJSONOfTheRightShapeFails) {
  Put("ka.key", "{\"version\": \"one\"}");
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_TRUE(base::Is(store.error(), ErrMalformedKey()));
  EXPECT_THAT(store.error().Message(), HasSubstr("signing: malformed key: " + At("ka.key") + ": "));
}

TEST_F(FileStoreTest, SymbolicLinksAreRefused) {
  // The target holds a valid key for "ka" but its name lacks the .key suffix, so it is ignored
  // itself. The link is then the only candidate, and being a link is the only reason to refuse it.
  Put("real", KeyJSON("ka"));
  ASSERT_TRUE(base::fs::Symlink(At("real"), At("ka.key")));
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(),
            "signing: malformed key: " + At("ka.key") + " is not a regular file");

  std::string link = tmp_.Join("link");
  ASSERT_TRUE(base::fs::Symlink(Dir(), link));
  // The directory behind this link still holds the refused ka.key. Getting the message about the
  // directory shows that the directory itself is checked before its entries.
  auto via_link = NewFileStore(FileConfig{link, Duration(), &clock_, fsutil::RealFileSystem()});
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(base::Is(via_link.error(), ErrMalformedKey()));
  EXPECT_EQ(via_link.error().Message(), "signing: malformed key: " + link + " is not a directory");
}

TEST_F(FileStoreTest, BlankDirectoryIsRefused) {
  // One space and one tab are not empty as a string, so this covers the trimming. The refusal
  // comes before the null clock or the file system could matter.
  auto store = NewFileStore(FileConfig{" \t", Duration(), nullptr, fsutil::RealFileSystem()});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "signing: a file key store needs a directory");
}

TEST_F(FileStoreTest, UnrelatedEntriesAreIgnored) {
  Put("ka.key", KeyJSON("ka"));
  Put("manifest.json", "{\"version\": 1, \"active_key_id\": \"ka\", \"Extra\": true}\n");
  Put("notes.txt", "hello");
  Put("x.key.tmp", "garbage");
  // A directory with a key file's name is skipped, whereas a symbolic link with such a name fails
  // the open.
  ASSERT_TRUE(base::fs::Mkdir(At("old.key"), 0700));
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Keys().size(), 1u);
  EXPECT_EQ(ActiveID(*store), "ka");
}

TEST_F(FileStoreTest, ReaderIsLenientAndMissingCreatedAtUsesModificationTime) {
  // Member names match in any letter case and unknown members are passed over. Values are
  // stricter: the algorithm "Ed25519" is refused in OpenRefusals.
  Put("ka.key", "{\"VERSION\": 1, \"Key_Id\": \"ka\", \"algorithm\": \"ed25519\", \"seed\": \"" +
                    std::string(kSeedHex) + "\", \"comment\": \"x\"}");
  Put("manifest.json", "{\"version\": 1, \"active_key_id\": \"ka\"}");
  auto info = base::fs::Stat(At("ka.key"));
  ASSERT_TRUE(info);
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Keys()[0].created_at, info->mod_time.UTC());
  // A zero time reads as absent too.
  Put("ka.key", KeyJSON("ka").replace(KeyJSON("ka").find("2026-01-02T03:04:05Z"), 20,
                                      "0001-01-01T00:00:00Z"));
  // Put has just rewritten the file, so its modification time must be read again before it can
  // serve as the expected value.
  info = base::fs::Stat(At("ka.key"));
  store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Keys()[0].created_at, info->mod_time.UTC());
}

TEST_F(FileStoreTest, ManifestDisagreementsThatAreTolerated) {
  // kb has no mention in the manifest: held, never retired, not active. The
  // rotation naming kz (no file) stays in the history and changes nothing.
  Put("ka.key", KeyJSON("ka"));
  Put("kb.key", KeyJSON("kb"));
  Put("manifest.json",
      "{\"version\": 1, \"active_key_id\": \"ka\", \"rotations\": ["
      "{\"new_key_id\": \"kz\", \"old_key_id\": \"ky\", \"at\": \"2026-01-01T00:00:00Z\", "
      "\"reason\": \"r1\"},"
      "{\"new_key_id\": \"ka\", \"old_key_id\": \"kz\", \"at\": \"2026-01-02T00:00:00Z\", "
      "\"reason\": \"r2\"}]}");
  auto store = MustOpen();
  ASSERT_TRUE(store);
  auto keys = store->Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_id, "ka");
  EXPECT_TRUE(keys[0].active);
  EXPECT_EQ(keys[1].key_id, "kb");
  EXPECT_FALSE(keys[1].active);
  EXPECT_TRUE(keys[1].retired_at.IsZero());
  ASSERT_EQ(store->Rotations().size(), 2u);
  EXPECT_EQ(store->Rotations()[0].new_key_id, "kz");
  auto found = store->ByKeyID(nullptr, "kb");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
}

TEST_F(FileStoreTest, RotationRetiresTheOldKeyForTheOverlap) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  std::string old_id = ActiveID(*store);
  auto old_active = store->Active(nullptr);
  ASSERT_TRUE(old_active);
  auto old_sig = (*old_active)->Sign("payload");
  ASSERT_TRUE(old_sig);

  // Ten seconds give the two ids different timestamps, 140502 and 140512, so the old key's file
  // sorts first. The check on Keys()[0] after the reopening below relies on that order, not on the
  // random suffixes.
  clock_.Advance(Duration::kSecond * 10);
  const Time at = clock_.Now();
  auto next = store->Rotate(nullptr);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE((*next)->KeyID(), old_id);
  EXPECT_EQ(ActiveID(*store), (*next)->KeyID());

  auto rotations = store->Rotations();
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].new_key_id, (*next)->KeyID());
  EXPECT_EQ(rotations[0].old_key_id, old_id);
  EXPECT_EQ(rotations[0].at, at);
  EXPECT_EQ(rotations[0].reason, "rotation requested");
  EXPECT_THAT(base::fs::ReadFile(At("manifest.json")).value_or(""),
              HasSubstr("  \"rotations\": [\n    {\n      \"new_key_id\": \"" + (*next)->KeyID() +
                        "\",\n      \"old_key_id\": \"" + old_id +
                        "\",\n      \"at\": \"2026-03-01T14:05:12.5Z\",\n      \"reason\": "
                        "\"rotation requested\"\n    }\n  ]\n"));
  // Two key files and the manifest, with nothing left from replacing files or from locking. The
  // ids are random here, hence the wildcards.
  EXPECT_THAT(Names(), ElementsAre(::testing::_, ::testing::_, "manifest.json"));

  auto keys = store->Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_id, old_id);
  EXPECT_FALSE(keys[0].active);
  EXPECT_EQ(keys[0].retired_at, at);
  EXPECT_EQ(keys[0].verifiable_until.Sub(keys[0].retired_at), Duration::kHour * 720);
  EXPECT_TRUE(keys[1].active);

  // The old key verifies up to retirement plus 30 days, and not 1ns later.
  clock_.Set(at.Add(Duration::kHour * 720));
  // The limit is inclusive: at exactly retirement plus 720 hours the lookup still finds the key,
  // and the signature made before the rotation still verifies.
  auto found = store->ByKeyID(nullptr, old_id);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->verifier->KeyID(), old_id);
  EXPECT_TRUE(found->verifier->Verify("payload", *old_sig));
  clock_.Advance(Duration::kNanosecond);
  found = store->ByKeyID(nullptr, old_id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);
  EXPECT_EQ(found->verifier, nullptr);
  // The active key never expires.
  found = store->ByKeyID(nullptr, (*next)->KeyID());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);

  // A reopened store sees the same history and retirement.
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Rotations(), rotations);
  EXPECT_EQ(reopened->Keys()[0].retired_at, at);
  EXPECT_EQ(ActiveID(*reopened), (*next)->KeyID());
}

TEST_F(FileStoreTest, RotateWithReasonRecordsTheReason) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RotateWithReason(nullptr, "compromise drill"));
  // The clock has not moved, so both rotations carry the same time. Their order comes from the
  // position in the history, which the old_key_id check below confirms.
  ASSERT_TRUE(store->RotateWithReason(nullptr, ""));
  auto rotations = store->Rotations();
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].reason, "compromise drill");
  EXPECT_EQ(rotations[1].reason, "rotation requested");
  EXPECT_EQ(rotations[1].old_key_id, rotations[0].new_key_id);
  EXPECT_FALSE(base::fs::Lstat(At("manifest.json.lock")));  // the lock file is gone
}

TEST_F(FileStoreTest, EndedContextIsAnsweredWithItsError) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  CancelContext ctx;
  ctx.Cancel();
  auto active = store->Active(&ctx);
  ASSERT_FALSE(active);
  EXPECT_TRUE(base::Is(active.error(), ErrCanceled()));
  auto lookup = store->ByKeyID(&ctx, ActiveID(*store));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), "context canceled");
  CancelContext expired;
  expired.CancelWithError(ErrDeadlineExceeded());
  // The error given to CancelWithError comes back, not the general cancellation error, and the
  // empty history shows that the rotation stopped before changing anything.
  auto rotated = store->Rotate(&expired);
  ASSERT_FALSE(rotated);
  EXPECT_TRUE(base::Is(rotated.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(store->Rotations().empty());

  // An unknown id is a successful lookup with found false; errors are kept for lookups that could
  // not be answered.
  auto unknown = store->ByKeyID(nullptr, "no-such-key");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->found);
}

TEST_F(FileStoreTest, OverlapSettings) {
  // The second pass opens the directory the first one filled, with two keys minted in the same
  // second, so random suffixes decide their order. One is already retired and Rotate retires the
  // other, so keys[0] has a retirement time whichever sorts first.
  for (Duration configured : {Duration(), Duration() - Duration::kHour}) {
    auto store = Open(configured);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Rotate(nullptr));
    auto keys = (*store)->Keys();
    EXPECT_EQ(keys[0].verifiable_until.Sub(keys[0].retired_at), Duration::kHour * 720);
    (*store)->SetOverlap(Duration() - Duration::kSecond);  // ignored
    keys = (*store)->Keys();
    EXPECT_EQ(keys[0].verifiable_until.Sub(keys[0].retired_at), Duration::kHour * 720);
  }
  auto store = Open(Duration::kHour);
  ASSERT_TRUE(store);
  std::string retiring = ActiveID(**store);
  ASSERT_TRUE((*store)->Rotate(nullptr));
  // Zero is accepted: a retired key verifies only up to its retirement instant.
  (*store)->SetOverlap(Duration());
  auto found = (*store)->ByKeyID(nullptr, retiring);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);  // retired at this very instant
  clock_.Advance(Duration::kNanosecond);
  found = (*store)->ByKeyID(nullptr, retiring);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);

  base::FakeClock later(clock_.Now().Add(Duration::kHour * 10000));
  (*store)->SetClock(nullptr);  // ignored
  (*store)->SetOverlap(Duration::kHour * 20000);
  // The window had closed a moment ago and is open again: the limit is worked out from the current
  // overlap at each lookup, not fixed at retirement. The next step closes it once more, with a
  // clock 10000 hours on against an overlap of one hour.
  found = (*store)->ByKeyID(nullptr, retiring);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  (*store)->SetClock(&later);
  (*store)->SetOverlap(Duration::kHour);
  found = (*store)->ByKeyID(nullptr, retiring);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);
}

TEST_F(FileStoreTest, FailedRotationLeavesMemoryAsItWas) {
  fsutil::testing::FaultFileSystem fs;
  auto opened = NewFileStore(FileConfig{Dir(), Duration(), &clock_, fs});
  ASSERT_TRUE(opened);
  FileStore& store = **opened;
  std::string active = ActiveID(store);

  // Only the manifest's rename matches this path, so the new key file is already in place when the
  // rotation fails. That is the point at which disk and memory could come to disagree.
  fs.Fail(fsutil::testing::Op::kRename, At("manifest.json.tmp"), EIO);
  auto r = store.Rotate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signing: write manifest: rename " + At("manifest.json.tmp") +
                                     " " + At("manifest.json") + ": input/output error");
  EXPECT_EQ(ActiveID(store), active);
  EXPECT_EQ(store.Keys().size(), 1u);
  EXPECT_TRUE(store.Rotations().empty());
  EXPECT_EQ(Names().size(), 3u);  // the new key file stays behind

  // The next open holds it as an extra, never-retired key.
  auto reopened = MustOpen();
  // Two key files are not ambiguous here because the old manifest survived and still names the
  // active key.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ActiveID(*reopened), active);
  auto keys = reopened->Keys();
  ASSERT_EQ(keys.size(), 2u);
  for (const KeyInfo& k : keys) EXPECT_TRUE(k.retired_at.IsZero());

  // A key file write failure changes nothing at all.
  fs.Reset();
  fs.Fail(fsutil::testing::Op::kWrite, "", ENOSPC);
  auto again = store.Rotate(nullptr);
  ASSERT_FALSE(again);
  // The key file is written before the manifest, so this is the first write to fail. The id is
  // random, so only its leading k can be expected.
  EXPECT_THAT(again.error().Message(), HasSubstr("signing: write key \"k"));
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(FileStoreTest, FailedFirstMintIsAdoptedByTheNextOpen) {
  fsutil::testing::FaultFileSystem fs;
  fs.Fail(fsutil::testing::Op::kRename, At("manifest.json.tmp"), EIO);
  auto failed = NewFileStore(FileConfig{Dir(), Duration(), &clock_, fs});
  ASSERT_FALSE(failed);
  // One name means the key file alone, without a manifest or a leftover .tmp. That is the state
  // the adoption rule accepts, so the next open takes over this key and mints no other.
  ASSERT_EQ(Names().size(), 1u);
  std::string key_file = Names()[0];
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(ActiveID(*store) + ".key", key_file);
}

// Without the lock, each thread could find the directory empty and mint its own key. One active id
// among four stores, and one key file beside the manifest, show that the later opens saw the first
// one's work.
TEST_F(FileStoreTest, ConcurrentFirstOpensMintOneKey) {
  std::vector<std::unique_ptr<FileStore>> stores(4);
  std::vector<std::thread> threads;
  for (auto& slot : stores) {
    // Each thread writes only its own element of a vector sized in advance, so the slots need no
    // mutex. A failed open leaves its slot null, which the main thread checks after joining.
    threads.emplace_back([&] {
      auto s = NewFileStore(FileConfig{Dir(), Duration(), nullptr, fsutil::RealFileSystem()});
      if (s) slot = std::move(*s);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> actives;
  for (auto& s : stores) {
    ASSERT_NE(s, nullptr);
    actives.insert(ActiveID(*s));
  }
  EXPECT_EQ(actives.size(), 1u);
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(FileStoreTest, RotationsOfTwoStoresOnOneDirectoryAreNotLost) {
  auto a = MustOpen();
  auto b = MustOpen();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->RotateWithReason(nullptr, "by a"));
  // b has not seen a's rotation; rotating must build on it, not replace it.
  auto made = b->RotateWithReason(nullptr, "by b");
  ASSERT_TRUE(made);
  auto rotations = b->Rotations();
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].reason, "by a");
  EXPECT_EQ(rotations[1].reason, "by b");
  EXPECT_EQ(rotations[1].old_key_id, rotations[0].new_key_id);
  // The initial key, the one a made and the one b made: b picked up a's key by reading the
  // directory again during its own rotation.
  EXPECT_EQ(b->Keys().size(), 3u);
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Rotations(), rotations);
  EXPECT_EQ(ActiveID(*reopened), (*made)->KeyID());
}

// Shared by the child role and the test that counts its results: 3 processes with 4 rotations each
// must give 12 history entries and 13 keys, counting the initial one.
constexpr int kRotations = 4;

// Rotates the keys in `args[0]` kRotations times with the reason `args[1]`.
TEVU_CHILD_ROLE(RotateKeys) {
  // Runs in a process of its own, out of reach of the fixture's clock, so it uses the system
  // clock. The differing exit codes tell a failed open (2) from a failed rotation (3).
  auto store = NewFileStore(FileConfig{args[0], Duration(), nullptr, fsutil::RealFileSystem()});
  if (!store) return 2;
  for (int i = 0; i < kRotations; ++i) {
    if (!(*store)->RotateWithReason(nullptr, args[1])) return 3;
  }
  return 0;
}

TEST_F(FileStoreTest, ConcurrentRotationsAcrossProcessesFormOneChain) {
  auto seed_store = MustOpen();
  ASSERT_TRUE(seed_store);
  constexpr int kProcesses = 3;
  std::vector<std::unique_ptr<base::testing::ProgressPipe>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<base::testing::ProgressPipe>(
        "RotateKeys", std::vector<std::string>{Dir(), "p" + std::to_string(p)}));
  }
  for (auto& child : children) {
    const base::sys::ChildExit exit = child->Wait();
    EXPECT_EQ(exit.exit_code, 0);
  }
  auto store = MustOpen();
  ASSERT_TRUE(store);
  auto rotations = store->Rotations();
  ASSERT_EQ(rotations.size(), static_cast<size_t>(kProcesses * kRotations));
  // seed_store has not rotated since the children ran, so it still reports the initial key, which
  // must be the first one retired.
  EXPECT_EQ(rotations[0].old_key_id, ActiveID(*seed_store));
  // Each entry must retire the key its predecessor made. A rotation built on a stale view would
  // name an older key here, or overwrite an entry and leave fewer than 12.
  for (size_t i = 1; i < rotations.size(); ++i) {
    EXPECT_EQ(rotations[i].old_key_id, rotations[i - 1].new_key_id) << i;
  }
  EXPECT_EQ(ActiveID(*store), rotations.back().new_key_id);
  EXPECT_EQ(store->Keys().size(), static_cast<size_t>(kProcesses * kRotations + 1));
  for (const std::string& name : Names()) {
    EXPECT_FALSE(base::text::HasSuffix(name, ".tmp")) << name;
    EXPECT_NE(name, "manifest.json.lock");
  }
}

}  // namespace
}  // namespace tevu::signing
