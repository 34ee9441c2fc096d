/*
 * Exercises the catalogue from single entries up to a process killed in mid-save. Tables of entry
 * lists go through validation and merging, and whole error messages are compared, so a reworded
 * message fails here. The file tests save into a temporary directory and read the result back; one
 * of them swaps in a file system that fails a chosen operation. The crash test starts a child
 * process that saves numbered generations without end, kills it, and checks that the file left on
 * disk is one complete generation.
 */
#include "internal/gateway/catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::gateway {
namespace {

using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;

// The defaults make Entry("t", "c") the smallest valid registration: requestable, with no version,
// no policy and zero hops. Nothing is trimmed here, so a test can pass blanks on purpose.
CatalogueEntry Entry(std::string tenant, std::string cap, std::string version = "",
                     bool requestable = true, std::string policy = "", int hops = 0) {
  return {.tenant_id = std::move(tenant),
          .capability_id = std::move(cap),
          .version = std::move(version),
          .requestable = requestable,
          .approval_policy = std::move(policy),
          .hops = hops};
}

// Has the one accepted form, "ap_" and sixteen lowercase hex digits, so that the valid cases can
// share it.
constexpr std::string_view kPolicy = "ap_0123456789abcdef";

TEST(NewCatalogueTest, ValidatesEachEntry) {
  // The cases sit on both sides of each limit: hops 0, 1 and 2 pass while -1 and 3 fail, and
  // sixteen digits pass while fifteen fail. Entry numbers in messages count from zero, so the bad
  // second entry of "no tenant" is entry 1. The duplicate case differs in blanks and in version,
  // "" against "2", and is still refused: only the trimmed tenant and capability make a pair.
  struct Case {
    std::string name;
    std::vector<CatalogueEntry> entries;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"empty list", {}, ""},
      {"policy of sixteen lower-case hex digits",
       {Entry("t", "c", "1", true, std::string(kPolicy))},
       ""},
      {"hops 0, 1 and 2",
       {Entry("t", "a", "", true, "", 0), Entry("t", "b", "", true, "", 1),
        Entry("t", "c", "", true, "", 2)},
       ""},
      {"no tenant",
       {Entry("t", "c"), Entry("  ", "d")},
       "catalogue entry 1 names no tenant_id; a requestable capability belongs to a tenant and an "
       "entry without one would be an opt-in for every tenant"},
      {"no capability",
       {Entry(" t1 ", " ")},
       "catalogue entry 0 (tenant \"t1\") names no capability_id"},
      {"upper-case hex",
       {Entry("t", "c", "1", true, "ap_0123456789ABCDEF")},
       "catalogue entry c@1 names approval policy \"ap_0123456789ABCDEF\"; an approval policy "
       "identifier is \"ap_\" followed by sixteen lowercase hex digits, or empty for the "
       "deployment default"},
      {"fifteen digits",
       {Entry("t", "c", "1", true, "ap_0123456789abcde")},
       "catalogue entry c@1 names approval policy \"ap_0123456789abcde\"; an approval policy "
       "identifier is \"ap_\" followed by sixteen lowercase hex digits, or empty for the "
       "deployment default"},
      {"upper-case prefix, no version",
       {Entry("t", "c", "", true, "AP_0123456789abcdef")},
       "catalogue entry c@ names approval policy \"AP_0123456789abcdef\"; an approval policy "
       "identifier is \"ap_\" followed by sixteen lowercase hex digits, or empty for the "
       "deployment default"},
      {"a single letter",
       {Entry("t", "c", "", true, "x")},
       "catalogue entry c@ names approval policy \"x\"; an approval policy identifier is \"ap_\" "
       "followed by sixteen lowercase hex digits, or empty for the deployment default"},
      {"hops -1",
       {Entry("t", "c", "2", true, "", -1)},
       "catalogue entry c@2 names hops -1; want 0, 1 or 2"},
      {"hops 3",
       {Entry("t", "c", "", true, "", 3)},
       "catalogue entry c@ names hops 3; want 0, 1 or 2"},
      {"declared twice once trimmed",
       {Entry(" t-blue ", "crm.update"), Entry("t-blue", " crm.update", "2")},
       "catalogue entry crm.update in tenant \"t-blue\" is declared twice; one capability has one "
       "requestability registration, and a second would make the answer depend on file order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::shared_ptr<Catalogue>> got = NewCatalogue(c.entries);
    if (c.want_error.empty()) {
      // ASSERT and not EXPECT, because the next line reads through the result and must not run on
      // a failed one.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->Entries().size(), c.entries.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST(CatalogueTest, StoresTrimmedEntriesAndAnswersLookups) {
  // Given out of order and with blanks around tenant, capability, version and policy, so the
  // expectations below show both the trimming and the sorting.
  auto c = NewCatalogue({Entry(" t1 ", " crm.update ", " 2 ", true, " " + std::string(kPolicy), 2),
                         Entry("t1", "crm.read"), Entry("t1", "crm.delete", "", false),
                         Entry("t2", "crm.update", "3")});
  ASSERT_TRUE(c) << c.error().Message();
  // Sorted by tenant and then by capability, so "crm.delete" comes before "crm.read". The entry
  // that is not requestable is kept here, but is missing from ListRequestable below.
  EXPECT_EQ((*c)->Entries(), (std::vector<CatalogueEntry>{
                                 Entry("t1", "crm.delete", "", false), Entry("t1", "crm.read"),
                                 Entry("t1", "crm.update", "2", true, std::string(kPolicy), 2),
                                 Entry("t2", "crm.update", "3")}));
  EXPECT_EQ(
      (*c)->ListRequestable("t1"),
      (std::vector<CatalogueEntry>{Entry("t1", "crm.read"),
                                   Entry("t1", "crm.update", "2", true, std::string(kPolicy), 2)}));
  // A tenant without registrations gets an empty list, not an error.
  EXPECT_TRUE((*c)->ListRequestable("t3").empty());

  // The version has to match the registered one. "crm.update" registered as "2" is not found by ""
  // or "3", and "crm.read" registered without a version is found by "" but not by "1.0". The
  // version asked for is trimmed, so " 3 " finds "3". "crm.delete" matches in full and is still
  // not found, because it is not requestable.
  struct Lookup {
    std::string tenant, cap, version;
    bool found;
  } lookups[] = {
      {"t1", "crm.update", "2", true},   {"t1", "crm.update", "", false},
      {"t1", "crm.update", "3", false},  {"t1", "crm.read", "", true},
      {"t1", "crm.read", "1.0", false},  {"t1", "crm.delete", "", false},
      {"t2", "crm.update", " 3 ", true}, {"t2", "crm.read", "", false},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.tenant + "/" + l.cap + "@" + l.version);
    std::optional<CatalogueEntry> e = (*c)->Requestable(l.tenant, l.cap, l.version);
    EXPECT_EQ(e.has_value(), l.found);
    // A wrong has_value() above does not stop the test, so the entry is read only when there is
    // one.
    if (e) {
      EXPECT_EQ(e->capability_id, l.cap);
    }
  }
}

// Adding a registration that is already held, unchanged, is accepted and adds nothing, so an
// import can be repeated. A differing one for the same pair is refused, whether the first came
// from the existing list or from the same batch of additions. Pairs are matched here as written: "
// crm.update" passes as new beside "crm.update", and only the validation of the merged list, which
// trims, finds the two to be one pair.
TEST(MergeCatalogueEntriesTest, AddsNewPairsAndRefusesChanges) {
  const CatalogueEntry held = Entry("t-blue", "crm.update", "2");
  // Rows that expect an error leave `want` empty, and it is not looked at. The quoted messages
  // give the held registration first and the refused one second, each with its four fields.
  struct Case {
    std::string name;
    std::vector<CatalogueEntry> existing, added, want;
    std::string want_error;
  } cases[] = {
      {"the same registration again changes nothing", {held}, {held}, {held}, ""},
      {"a new pair is added, sorted",
       {held},
       {Entry("t-blue", "crm.read"), Entry("t-a", "x")},
       {Entry("t-a", "x"), Entry("t-blue", "crm.read"), held},
       ""},
      {"a changed version is for a person to review",
       {held},
       {Entry("t-blue", "crm.update", "3")},
       {},
       "crm.update in tenant \"t-blue\" is already registered as requestable=true version=\"2\" "
       "policy=\"\" hops=0; changing it to requestable=true version=\"3\" policy=\"\" hops=0 is a "
       "registration change a person must review, not something an import writes over"},
      {"two differing adds of one new pair",
       {},
       {Entry("t", "c", "", true), Entry("t", "c", "", false, std::string(kPolicy), 2)},
       {},
       "c in tenant \"t\" is already registered as requestable=true version=\"\" policy=\"\" "
       "hops=0; changing it to requestable=false version=\"\" policy=\"ap_0123456789abcdef\" "
       "hops=2 is a registration change a person must review, not something an import writes "
       "over"},
      {"the existing list declares a pair twice",
       {held, Entry("t-blue", "crm.update", "9")},
       {},
       {},
       "the existing catalogue declares crm.update in tenant \"t-blue\" twice"},
      {"pairs that differ only in blanks meet in validation",
       {held},
       {Entry("t-blue", " crm.update", "2")},
       {},
       "catalogue entry crm.update in tenant \"t-blue\" is declared twice; one capability has one "
       "requestability registration, and a second would make the answer depend on file order"},
      {"an added entry that fails validation",
       {held},
       {Entry("t-blue", "x", "", true, "", 5)},
       {},
       "catalogue entry x@ names hops 5; want 0, 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<CatalogueEntry>> got = MergeCatalogueEntries(c.existing, c.added);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Compares order as well as content, so the added entries must already be sorted in among
      // the existing ones.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

constexpr std::string_view kThreeEntries = R"({
  "schema": "tevu/requestable-catalogue/1",
  "entries": [
    {
      "tenant_id": "a",
      "capability_id": "x",
      "requestable": true
    },
    {
      "tenant_id": "a",
      "capability_id": "y",
      "version": "1.2.0",
      "requestable": false,
      "approval_policy": "ap_0123456789abcdef",
      "hops": 2
    },
    {
      "tenant_id": "b",
      "capability_id": "x",
      "version": "\u003c1\u003e \u0026",
      "requestable": true,
      "hops": 1
    }
  ]
}
)";

TEST(CatalogueFileTest, SavesTheStoredOrderAndReadsItBack) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  // In the reverse of the stored order, so that a save which did not sort would fail the
  // comparison of bytes.
  const std::vector<CatalogueEntry> given = {
      Entry("b", "x", "<1> &", true, "", 1),
      Entry("a", "y", "1.2.0", false, std::string(kPolicy), 2), Entry("a", "x")};
  ASSERT_TRUE(SaveCatalogueFile(path, given, fsutil::RealFileSystem()));
  base::Result<std::string> bytes = base::fs::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kThreeEntries);
  base::Result<base::fs::FileInfo> info = base::fs::Stat(path);
  ASSERT_TRUE(info);
  // Only the owner may read or write the saved file.
  EXPECT_EQ(info->mode, 0600u);

  base::Result<CatalogueFile> doc = ReadCatalogueFile(path, fsutil::RealFileSystem());
  ASSERT_TRUE(doc) << doc.error().Message();
  // The file's order is the sorted one, which is the given list from back to front. The version
  // "<1> &" must also come back without its escapes.
  EXPECT_EQ(doc->entries.vector(), (std::vector<CatalogueEntry>{given[2], given[1], given[0]}));
  // Decoded and saved again, the file is the same bytes.
  ASSERT_TRUE(SaveCatalogueFile(path, doc->entries.vector(), fsutil::RealFileSystem()));
  EXPECT_EQ(*base::fs::ReadFile(path), kThreeEntries);
}

TEST(CatalogueFileTest, ValuesAreWrittenAsGivenAndLoadedTrimmed) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  // Validation looks at trimmed values, so this entry is accepted, but the text is encoded from
  // the list as it was passed.
  ASSERT_TRUE(SaveCatalogueFile(path, {Entry(" t ", "c ")}, fsutil::RealFileSystem()));
  EXPECT_NE(base::fs::ReadFile(path)->find("\"tenant_id\": \" t \""), std::string::npos);
  auto c = LoadCatalogueFile(path, fsutil::RealFileSystem());
  ASSERT_TRUE(c) << c.error().Message();
  // The blanks disappear only when the catalogue is built from the document that was read.
  EXPECT_EQ((*c)->Entries(), std::vector<CatalogueEntry>{Entry("t", "c")});
}

TEST(CatalogueFileTest, AnEmptyListIsWrittenAsNull) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  // Null has to be readable too: the load below must give a catalogue without entries and not a
  // decoding error.
  ASSERT_TRUE(SaveCatalogueFile(path, {}, fsutil::RealFileSystem()));
  EXPECT_EQ(*base::fs::ReadFile(path),
            "{\n  \"schema\": \"tevu/requestable-catalogue/1\",\n  \"entries\": null\n}\n");
  auto c = LoadCatalogueFile(path, fsutil::RealFileSystem());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Entries().empty());
}

// Each content goes through ReadCatalogueFile and LoadCatalogueFile, which must agree on whether
// it is acceptable. Decoding is strict about unknown keys, at the top level and inside an entry,
// but ignores text after the first JSON value. A missing "entries" key and an empty array both
// read as no entries, and blanks around the schema do no harm.
TEST(CatalogueFileTest, ReadsOrRefusesWhatItFinds) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  struct Case {
    std::string name;
    std::string content;
    std::string want_error;  // empty: read; "%p" stands for the path
    // Zero by default, so only the row that holds an entry has to name a count.
    size_t want_entries = 0;
  } cases[] = {
      {"no entries key", R"({"schema":"tevu/requestable-catalogue/1"})", ""},
      {"an empty array", R"({"schema":" tevu/requestable-catalogue/1 ","entries":[]})", ""},
      {"text after the first value is not read",
       R"({"schema":"tevu/requestable-catalogue/1","entries":[{"tenant_id":"t","capability_id":"c","requestable":true}]} trailing)",
       "", 1},
      {"white space only", " \n\t ", "catalogue %p is empty"},
      {"an extra key inside an entry",
       R"({"schema":"tevu/requestable-catalogue/1","entries":[{"tenant_id":"t","capability_id":"c","requestable":true,"note":"x"}]})",
       "catalogue %p is not a requestable-catalogue document: json: unknown field \"note\""},
      {"an extra top-level key", R"({"schema":"tevu/requestable-catalogue/1","owner":"x"})",
       "catalogue %p is not a requestable-catalogue document: json: unknown field \"owner\""},
      {"schema 2", R"({"schema":"tevu/requestable-catalogue/2","entries":null})",
       "catalogue %p has schema \"tevu/requestable-catalogue/2\", want "
       "\"tevu/requestable-catalogue/1\"; a format this binary does not know is refused rather "
       "than half-read"},
      {"an invalid entry",
       R"({"schema":"tevu/requestable-catalogue/1","entries":[{"tenant_id":"","capability_id":"c"}]})",
       "catalogue %p: catalogue entry 0 names no tenant_id; a requestable capability belongs to a "
       "tenant and an entry without one would be an opt-in for every tenant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, and each write replaces the content of the row before.
    ASSERT_TRUE(base::fs::WriteFile(path, c.content, 0600));
    base::Result<CatalogueFile> got = ReadCatalogueFile(path, fsutil::RealFileSystem());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->entries.size(), c.want_entries);
      EXPECT_TRUE(LoadCatalogueFile(path, fsutil::RealFileSystem()));
    } else {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      // Every expected error must contain "%p": without it find() gives npos and replace() throws.
      // Only the first one is replaced.
      want.replace(want.find("%p"), 2, path);
      EXPECT_EQ(got.error().Message(), want);
      EXPECT_FALSE(LoadCatalogueFile(path, fsutil::RealFileSystem()));
    }
  }
}

TEST(CatalogueFileTest, AMissingFileStaysRecognisable) {
  base::testing::TempDir dir;
  base::Result<CatalogueFile> got =
      ReadCatalogueFile(dir.Join("absent.json"), fsutil::RealFileSystem());
  ASSERT_FALSE(got);
  // The path is added to the message by wrapping, so the original error must still be found
  // inside.
  EXPECT_TRUE(base::Is(got.error(), base::fs::ErrNotExist()));
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The text after "open " is left open.
  EXPECT_EQ(got.error().Message().rfind("read catalogue " + dir.Join("absent.json") + ": open ", 0),
            0u)
      << got.error().Message();
}

TEST(CatalogueFileTest, AnInvalidListWritesNothing) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  ASSERT_TRUE(SaveCatalogueFile(path, {Entry("t", "c")}, fsutil::RealFileSystem()));
  const std::string before = *base::fs::ReadFile(path);
  // The two entries differ in version only, which still makes them one pair declared twice.
  base::Result<void> r =
      SaveCatalogueFile(path, {Entry("t", "c"), Entry("t", "c", "2")}, fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(*base::fs::ReadFile(path), before);
}

// Every failure of the replacement leaves the previous file as it was and no
// temporary file behind, except a failed directory flush, which comes after
// the rename and must still be reported: the save is not known to be durable.
TEST(CatalogueFileTest, AFailedSaveKeepsThePreviousFile) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  ASSERT_TRUE(SaveCatalogueFile(path, {Entry("t", "old")}, fsutil::RealFileSystem()));
  const std::string before = *base::fs::ReadFile(path);
  // A save flushes twice, first the temporary file and then the directory. The kSync row with an
  // empty path stops at the first flush; the row with dir.path() lets that one pass and fails the
  // second.
  struct Case {
    Op op;
    std::string path;  // empty: any
    std::string want_prefix;
    // True only for the directory flush, the one step that runs after the rename.
    bool replaced;
  } cases[] = {
      {Op::kOpen, "", "create temporary catalogue: ", false},
      {Op::kWrite, "", "write temporary catalogue: ", false},
      {Op::kSync, "", "flush temporary catalogue: ", false},
      {Op::kClose, "", "close temporary catalogue: ", false},
      {Op::kChmod, "", "set catalogue permissions: ", false},
      {Op::kRename, "", "replace catalogue " + path + ": ", false},
      {Op::kSync, dir.path(), "flush catalogue directory of " + path + ": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // A new file system for each row, so that a fault set for one does not reach the next.
    FaultFileSystem fs;
    fs.Fail(c.op, c.path, EIO);
    // One entry more than the file on disk holds, so a replacement that did take place shows as
    // changed bytes.
    base::Result<void> r = SaveCatalogueFile(path, {Entry("t", "old"), Entry("t", "new")}, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u) << r.error().Message();
    const std::string now = *base::fs::ReadFile(path);
    if (c.replaced) {
      EXPECT_NE(now, before);
      // Puts the old content back, so that a row added after this one can again be compared with
      // `before`.
      ASSERT_TRUE(SaveCatalogueFile(path, {Entry("t", "old")}, fsutil::RealFileSystem()));
    } else {
      EXPECT_EQ(now, before);
    }
    base::Result<std::vector<base::fs::DirEntry>> names = base::fs::ReadDir(dir.path());
    ASSERT_TRUE(names);
    // The one name is the catalogue itself. A temporary file left behind would make two, and a
    // name from the directory is printed to help find it.
    ASSERT_EQ(names->size(), 1u) << (*names)[names->size() - 1].name;
  }
}

// Registrations of generation `gen`, with values longer than a page.
std::vector<CatalogueEntry> Generation(int gen) {
  std::vector<CatalogueEntry> out;
  // The versions carry 5000, 6000 and 7000 letters after the generation, so the first one of
  // generation 1 is "g1-" and 5000 letters, 5003 characters in all. As the number stands in all
  // three entries, a file mixed from two saves cannot pass for either.
  for (int i = 0; i < 3; ++i) {
    out.push_back(Entry("t" + std::to_string(i), "cap",
                        "g" + std::to_string(gen) + "-" + std::string(5000 + 1000 * i, 'v')));
  }
  return out;
}

// Saves generation after generation to `args[0]`, reporting each save.
TEVU_CHILD_ROLE(SaveCatalogueForever) {
  // Has no end of its own: the child runs until it is killed or a save fails, and the parent
  // treats the second as a test failure.
  for (int gen = 1;; ++gen) {
    if (!SaveCatalogueFile(args[0], Generation(gen), fsutil::RealFileSystem())) return 3;
    // Reported only after the save has returned, so once the parent hears of progress a complete
    // file has been written.
    base::testing::ReportProgress();
  }
}

TEST(CatalogueCrashTest, AKilledSaveLeavesTheOldOrTheNewFileWhole) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("catalogue.json");
  // The fixed seed repeats the same delays in each run, but where a kill lands within a save still
  // depends on timing.
  std::mt19937 rng(20261215);
  // Both ends are included, so a delay is anything from 2 to 30 milliseconds.
  std::uniform_int_distribution<int> delay_ms(2, 30);
  int seen = 0;
  // The path is the same in all rounds, so from the second round on the child, starting again at
  // generation 1, replaces a file left by the round before.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("SaveCatalogueForever", {path});
    // The kill lands during a later save, however slow the machine is.
    const bool saved = progress.Await();
    if (saved) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    // The kill and the wait also run when no save was reported. The child is then gone, and its
    // exit code known, before an ASSERT below can leave the test.
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(saved) << "the writer ended before its first save: " << exit.exit_code;
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;

    // Loading decodes and validates, so a file cut off in the middle fails here, before any entry
    // is compared.
    auto c = LoadCatalogueFile(path, fsutil::RealFileSystem());
    if (!c && base::Is(c.error(), base::fs::ErrNotExist())) continue;  // killed before a save
    ASSERT_TRUE(c) << c.error().Message();
    ++seen;
    std::vector<CatalogueEntry> got = (*c)->Entries();
    ASSERT_EQ(got.size(), 3u);
    // Takes the digits between "g" and "-". In "g12-vvv" the dash is at index 3, so substr(1, 2)
    // gives "12".
    const std::string gen = got[0].version.substr(1, got[0].version.find('-') - 1);
    // The whole generation is built again from that number and compared, so a shortened value or
    // an entry from another save is caught. Sorting leaves t0, t1, t2 in the order in which
    // Generation makes them.
    EXPECT_EQ(got, Generation(std::stoi(gen)));
  }
  // A run in which no file was ever loaded would otherwise pass without having compared anything.
  EXPECT_GT(seen, 0) << "no kill landed after a save; the test checked nothing";
}

}  // namespace
}  // namespace tevu::gateway
