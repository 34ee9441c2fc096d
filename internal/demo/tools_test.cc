#include "internal/demo/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/http/client.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::demo {
namespace {

using ::testing::HasSubstr;

TEST(ApiRequest, SendsOnlyTheHeadersItHasAndBoundsTheBody) {
  base::http::testing::LoopbackServer server;
  std::string seen_auth, seen_type, seen_body;
  bool had_auth = true, had_type = true;
  server.server().Post("/v1/x", [&](const httplib::Request& req, httplib::Response& res) {
    had_auth = req.has_header("Authorization");
    had_type = req.has_header("Content-Type");
    seen_auth = req.get_header_value("Authorization");
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.status = 403;
    res.set_content(R"({"reason":"no"})", "application/json");
  });
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
  });
  server.Start();
  const std::string base = server.Url("");

  HttpAnswer bare = ApiRequest(base, "POST", "/v1/x", "", "");
  ASSERT_FALSE(bare.err) << bare.err->Message();
  EXPECT_EQ(bare.status, 403) << "an error status is an answer";
  EXPECT_EQ(bare.body, R"({"reason":"no"})");
  EXPECT_FALSE(had_auth);
  EXPECT_FALSE(had_type);
  EXPECT_EQ(seen_body, "");

  HttpAnswer full = ApiRequest(base, "POST", "/v1/x", "tok", R"({"a":1})");
  ASSERT_FALSE(full.err);
  EXPECT_EQ(seen_auth, "Bearer tok");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"a":1})");

  HttpAnswer form = ConsoleRequest(base, "POST", "/v1/x", "", "a=1&b=2");
  ASSERT_FALSE(form.err);
  EXPECT_EQ(seen_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(had_auth);

  HttpAnswer big = ApiRequest(base, "GET", "/big", "", "");
  ASSERT_FALSE(big.err) << big.err->Message();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 1048576u);
}

TEST(ConsoleRequest, ReturnsARedirectUnfollowed) {
  base::http::testing::LoopbackServer server;
  std::atomic<int> followed{0};
  server.server().Post("/approve", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/approvals?done=1");
    res.set_content("see other", "text/plain");
  });
  server.server().Get("/approvals", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    res.set_content("list", "text/plain");
  });
  server.Start();
  HttpAnswer a = ConsoleRequest(server.Url(""), "POST", "/approve", "tok", "id=1");
  ASSERT_FALSE(a.err) << a.err->Message();
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/approvals?done=1");
  EXPECT_EQ(followed.load(), 0);
}

TEST(ApiRequest, GivesUpOnAServerThatNeverAnswers) {
  base::http::testing::LoopbackServer server;
  std::atomic<bool> release{false};
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("late", "text/plain");
  });
  server.Start();
  HttpAnswer a =
      ApiRequest(server.Url(""), "GET", "/stall", "", "", base::Duration::kMillisecond * 200);
  release = true;
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(base::Is(*a.err, base::http::ErrDeadlineExceeded())) << a.err->Message();
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.body, "");
}

TEST(ConsoleMessage, TheRefusalTextOrItsAbsence) {
  struct Case {
    std::string body, want;
  };
  const std::string none = "(the console rendered no refusal text)";
  const std::vector<Case> cases = {
      {R"(<p>x</p><div class="notice bad"> agents may not approve &amp; </div><div class="notice bad">2</div>)",
       " agents may not approve &amp; "},
      {"<p>all good</p>", none},
      {R"(<div class="notice bad">no end)", none},
      {R"(</div><div class="notice bad">)", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ConsoleMessage(c.body), c.want);
  }
}

// The names of the entries of `dir`; none when it cannot be listed.
std::set<std::string> Beside(const std::string& dir) {
  std::set<std::string> names;
  for (const base::fs::DirEntry& e :
       base::fs::ReadDir(dir).value_or(std::vector<base::fs::DirEntry>())) {
    names.insert(e.name);
  }
  return names;
}

TEST(CopyJournalFiles, CopiesPlainFilesAndRefusesAnEmptyJournal) {
  base::testing::TempDir tmp;
  const std::string src = tmp.Join("journal"), dst = tmp.Join("copies/pristine");
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(src, "sub")));
  CopyResult none = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Message(), "the journal directory " + src + " holds no files to copy");
  EXPECT_EQ(none.copied, 0);
  EXPECT_FALSE(base::fs::Lstat(dst));  // a refused copy leaves no directory

  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, "acme.records.jsonl"), "{\"a\":1}\n"));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, "acme.head.json"), "{}\n"));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, "store.lock"), ""));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, ".acme.head.json.tmp-7a1c"), "{\"ten"));
  // An earlier copy is replaced whole, never cut and rewritten in place.
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, "old.records.jsonl"), "old old old"));
  CopyResult one = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
  ASSERT_FALSE(one.err) << one.err->Message();
  ASSERT_TRUE(base::fs::Remove(base::fs::Join(src, "old.records.jsonl")));
  CopyResult two = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
  ASSERT_FALSE(two.err) << two.err->Message();
  // The lock file holds no journal content, nor a writer's temporary file
  // the journal's: neither is copied nor counted; the list names each file
  // the copy holds by its SHA-256.
  EXPECT_EQ(two.copied, 2);
  EXPECT_EQ(
      base::testing::ReadTree(dst),
      (std::map<std::string, std::string>{
          {"acme.head.json", "{}\n"},
          {"acme.records.jsonl", "{\"a\":1}\n"},
          {std::string(kPristineListName),
           "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356  acme.head.json\n"
           "e346432021b04179518d9614f3560ccd71354a4ee101ddcb893d6959a9d6301c  "
           "acme.records.jsonl\n"}}));
  EXPECT_EQ(base::fs::Stat(base::fs::Join(dst, "acme.records.jsonl"))->mode & 0077, 0u);

  CopyResult missing = CopyJournalFiles(tmp.Join("absent"), dst, fsutil::RealFileSystem());
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(missing.err->Message(), testing::StartsWith("read journal for the pristine copy: "));
}

// A copy that fails part way leaves no copy at all, or the earlier one as it
// was: never a directory holding some of the journal's files.
TEST(CopyJournalFiles, IsWholeOrAbsentWhenAWriteOrTheRenameFails) {
  using fsutil::testing::Op;
  base::testing::TempDir tmp;
  const std::string src = tmp.Join("journal");
  ASSERT_TRUE(base::fs::MkdirAll(src));
  const std::map<std::string, std::string> journal = {
      {"acme.head.json", "{}\n"},
      {"acme.receipts.jsonl", "{\"r\":1}\n"},
      {"acme.records.jsonl", std::string(6000, 'x') + "\n"},
  };
  for (const auto& [name, data] : journal) {
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, name), data, 0600));
  }
  const std::string old = tmp.Join("old-journal");
  ASSERT_TRUE(base::fs::MkdirAll(old));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(old, "old.records.jsonl"), "old\n", 0600));
  struct Case {
    std::string name;
    Op op;
    int skip;  // matching calls that pass first
  };
  // The copy's directory made, three file renames inside the copy, then the
  // copy's own.
  const Case cases[] = {
      {"the making of the copy's directory", Op::kMkdirAll, 0},
      {"the first file's rename", Op::kRename, 0},
      {"a later file's rename", Op::kRename, 2},
      {"the list's rename", Op::kRename, 3},
      {"the rename into place", Op::kRename, 4},
      {"a file's flush", Op::kSync, 1},
  };
  for (bool earlier : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (earlier ? " over an earlier copy" : ""));
      base::testing::TempDir out;
      const std::string dst = out.Join("copies/pristine");
      std::map<std::string, std::string> before;
      if (earlier) {
        ASSERT_FALSE(CopyJournalFiles(old, dst, fsutil::RealFileSystem()).err);
        before = base::testing::ReadTree(out.path());
      }
      fsutil::testing::FaultFileSystem fs;
      fs.Fail(c.op, "", EIO, c.skip, 1);
      CopyResult r = CopyJournalFiles(src, dst, fs);
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err->Message(), testing::HasSubstr("input/output error"));
      EXPECT_EQ(r.copied, 0);
      if (earlier) {
        EXPECT_EQ(base::testing::ReadTree(out.path()), before);
      } else {
        EXPECT_FALSE(base::fs::Lstat(dst));
      }
      // No partial copy is left beside it either (nor, when its making
      // failed, the directory that holds it), nor the copy's lock.
      auto left = base::fs::ReadDir(out.Join("copies")).value_or(std::vector<base::fs::DirEntry>());
      EXPECT_EQ(left.size(), earlier ? 1u : 0u);
    }
  }
  // Without a fault the new copy takes the earlier one's place whole.
  base::testing::TempDir out;
  const std::string dst = out.Join("pristine");
  ASSERT_FALSE(CopyJournalFiles(old, dst, fsutil::RealFileSystem()).err);
  CopyResult r = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.copied, 3);
  std::map<std::string, std::string> copied = base::testing::ReadTree(dst);
  EXPECT_EQ(copied.erase(std::string(kPristineListName)), 1u);
  EXPECT_EQ(copied, journal);
  EXPECT_EQ(Beside(out.path()), (std::set<std::string>{"pristine"}));
}

// Copies the journal `args[0]` to `args[1]`, its file operations stopped for
// a kill at call `args[2]` (from 0), a write cut in half: exits 0 when the
// copy completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(PristineCopyKilledAt) {
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[2]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  return CopyJournalFiles(args[0], args[1], fs).err ? 3 : 0;
}

// A copy killed between any two of its steps, over nothing and over an
// earlier copy: the next copy takes its place whole and leaves nothing of
// the stopped one beside it, its staging folder and its lock included; a
// folder of the operator's named like a staging folder is left.
TEST(CopyJournalFiles, TheCopyAfterAKilledOneLeavesNothingOfItBeside) {
  base::testing::TempDir tmp;
  const std::string src = tmp.Join("journal"), old = tmp.Join("old-journal");
  const std::map<std::string, std::string> journal = {
      {"acme.head.json", "{}\n"},
      {"acme.receipts.jsonl", std::string(5000, 'r') + "\n" + std::string(5000, 's') + "\n"},
      {"acme.records.jsonl", std::string(6000, 'x') + "\n" + std::string(6000, 'y') + "\n"},
  };
  for (const auto& [name, data] : journal) {
    ASSERT_TRUE(base::fs::MkdirAll(src));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, name), data, 0600));
  }
  ASSERT_TRUE(base::fs::MkdirAll(old));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(old, "old.records.jsonl"), "old\n", 0600));
  for (bool earlier : {false, true}) {
    bool completed = false;
    int kills = 0;
    for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
      SCOPED_TRACE(base::text::Sprintf("kill at %d%s", kill_at, earlier ? " over a copy" : ""));
      base::testing::TempDir out;
      const std::string dst = out.Join("pristine");
      // The operator's own folders, named as a staging folder is but
      // without the check of its run's marker that a copy gives it.
      const std::string mine = out.Join(".pristine.tmp-7");
      const std::string lookalike =
          out.Join(".pristine.tmp-" + std::string(32, 'a') + "." + std::string(16, '0'));
      for (const std::string& dir : {mine, lookalike}) {
        ASSERT_TRUE(base::fs::MkdirAll(dir));
        ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "acme.head.json"), "{}\n", 0600));
      }
      if (earlier) {
        ASSERT_FALSE(CopyJournalFiles(old, dst, fsutil::RealFileSystem()).err);
      }
      base::testing::ProgressPipe child("PristineCopyKilledAt",
                                        {src, dst, std::to_string(kill_at)});
      if (child.Await("kill")) {
        child.Kill();
        const base::sys::ChildExit exit = child.Wait();
        ASSERT_TRUE(exit.killed) << "the copy ended by itself: " << exit.exit_code;
        ++kills;
      } else {
        const base::sys::ChildExit exit = child.Wait();
        ASSERT_EQ(exit.exit_code, 0) << "the copy failed without a kill";
        completed = true;
      }
      CopyResult again = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
      ASSERT_FALSE(again.err) << again.err->Message();
      EXPECT_EQ(again.copied, 3);
      std::map<std::string, std::string> copied = base::testing::ReadTree(dst);
      EXPECT_EQ(copied.erase(std::string(kPristineListName)), 1u);
      EXPECT_EQ(copied, journal);
      EXPECT_EQ(Beside(out.path()), (std::set<std::string>{"pristine", base::fs::Base(mine),
                                                           base::fs::Base(lookalike)}));
      for (const std::string& dir : {mine, lookalike}) {
        EXPECT_EQ(base::testing::ReadTree(dir),
                  (std::map<std::string, std::string>{{"acme.head.json", "{}\n"}}));
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(kills, 5);
  }
}

// The files of the directory `dir` on `fs` by name; nullopt when there is
// no directory.
std::optional<std::map<std::string, std::string>> FilesOn(fsutil::testing::MemoryFileSystem& fs,
                                                          const std::string& dir) {
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return std::nullopt;
  std::map<std::string, std::string> files;
  for (const base::fs::DirEntry& e : *entries) {
    files[e.name] = fs.Contents(base::fs::Join(dir, e.name)).value_or("(a directory)");
  }
  return files;
}

// A power loss at any step of a copy over an earlier one, on a disk that
// keeps a name only once its directory is flushed, leaves the earlier copy
// or the new one whole in its place, and the new one once the copy has
// reported success; the next copy takes the place of what it left.
TEST(CopyJournalFiles, PowerLossAtAnyStepLeavesTheEarlierCopyOrTheNewOneWhole) {
  fsutil::testing::MemoryFileSystem mem(fsutil::testing::Durability::kStrict);
  const std::string src = "/case/journal", old = "/case/old", dst = "/case/copies/pristine";
  ASSERT_TRUE(mem.MkdirAll(src, 0700));
  ASSERT_TRUE(mem.MkdirAll(old, 0700));
  for (const auto& [name, data] : std::map<std::string, std::string>{
           {"acme.head.json", "{}\n"}, {"acme.records.jsonl", std::string(6000, 'x') + "\n"}}) {
    ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(src, name), data, 0600, mem));
  }
  ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(old, "old.records.jsonl"), "old\n", 0600, mem));
  ASSERT_FALSE(CopyJournalFiles(old, dst, mem).err);
  const std::optional<std::map<std::string, std::string>> earlier = FilesOn(mem, dst);
  mem.Settle();
  ASSERT_FALSE(CopyJournalFiles(src, dst, mem).err);
  const std::optional<std::map<std::string, std::string>> next = FilesOn(mem, dst);
  ASSERT_TRUE(earlier && next && *earlier != *next);
  for (size_t step = 0; step <= mem.Steps(); ++step) {
    for (std::unique_ptr<fsutil::testing::MemoryFileSystem>& lost : mem.PowerLossStates(step)) {
      SCOPED_TRACE(testing::Message() << "power lost after step " << step << " of " << mem.Steps());
      const std::optional<std::map<std::string, std::string>> left = FilesOn(*lost, dst);
      // Between the two renames the earlier copy stands whole beside its
      // place, under the name it was moved aside to.
      bool aside = false;
      for (const base::fs::DirEntry& e :
           lost->ReadDir(base::fs::Dir(dst)).value_or(std::vector<base::fs::DirEntry>())) {
        aside = aside || (e.name.starts_with(".pristine.old-") &&
                          FilesOn(*lost, base::fs::Join(base::fs::Dir(dst), e.name)) == earlier);
      }
      if (step == mem.Steps()) {
        EXPECT_TRUE(left == next);
      } else {
        EXPECT_TRUE(left == earlier || left == next || (!left && aside));
      }
      if (!left && aside) {
        // The next copy puts the earlier one back before anything else, so
        // that even one that fails leaves it in its place.
        std::unique_ptr<fsutil::testing::MemoryFileSystem> failing =
            std::move(lost->PowerLossStates(0).front());
        ASSERT_TRUE(failing->MkdirAll("/case/empty", 0700));
        CopyResult failed = CopyJournalFiles("/case/empty", dst, *failing);
        ASSERT_TRUE(failed.err);
        EXPECT_TRUE(FilesOn(*failing, dst) == earlier);
      }
      CopyResult again = CopyJournalFiles(src, dst, *lost);
      ASSERT_FALSE(again.err) << again.err->Message();
      EXPECT_TRUE(FilesOn(*lost, dst) == next);
      // Nothing of the earlier copy is left aside, whole or in part.
      for (const base::fs::DirEntry& e :
           lost->ReadDir(base::fs::Dir(dst)).value_or(std::vector<base::fs::DirEntry>())) {
        EXPECT_FALSE(e.name.starts_with(".pristine.old-")) << e.name;
      }
    }
  }
}

// What a power loss left aside beside the copy is put right by the next copy
// only as far as it is the tool's own: an earlier copy goes back only whole
// and only to an empty place, and is removed only for a copy standing there.
TEST(CopyJournalFiles, NextCopyPutsRightOnlyAWholeEarlierCopyLeftAside) {
  const std::string src = "/case/journal", dst = "/case/pristine";
  auto journal = [&](fsutil::FileSystem& fs) {
    ASSERT_TRUE(fs.MkdirAll(src, 0700));
    ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(src, "acme.records.jsonl"), "new\n", 0600, fs));
  };
  struct Case {
    std::string name;
    bool earlier_at_place;  // a copy stands at dst as well
    std::function<void(fsutil::FileSystem&, const std::string& aside)> spoil;
    bool put_back;    // the aside copy takes dst's place before the copy
    bool left_aside;  // the aside stays after the copy
  };
  const Case cases[] = {
      {"a whole copy, nothing in its place", false, nullptr, true, false},
      {"a whole copy, a copy in its place", true, nullptr, false, false},
      {"a copy missing a file it lists", false,
       [](fsutil::FileSystem& fs, const std::string& aside) {
         ASSERT_TRUE(fs.Remove(base::fs::Join(aside, "acme.head.json")));
       },
       false, true},
      {"a copy holding a file of someone's", false,
       [](fsutil::FileSystem& fs, const std::string& aside) {
         ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(aside, "notes.md"), "mine\n", 0600, fs));
       },
       false, true},
      {"a copy holding a file of someone's, a copy in its place", true,
       [](fsutil::FileSystem& fs, const std::string& aside) {
         ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(aside, "notes.md"), "mine\n", 0600, fs));
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem mem;
    ASSERT_TRUE(mem.MkdirAll("/case/old", 0700));
    for (const char* name : {"acme.head.json", "acme.records.jsonl"}) {
      ASSERT_TRUE(fsutil::WriteFile(base::fs::Join("/case/old", name), "old\n", 0600, mem));
    }
    const std::string aside = "/case/.pristine.old-7";
    ASSERT_FALSE(CopyJournalFiles("/case/old", aside, mem).err);
    if (c.spoil) c.spoil(mem, aside);
    const std::optional<std::map<std::string, std::string>> was = FilesOn(mem, aside);
    if (c.earlier_at_place) {
      ASSERT_TRUE(mem.MkdirAll("/case/other", 0700));
      ASSERT_TRUE(fsutil::WriteFile("/case/other/acme.records.jsonl", "other\n", 0600, mem));
      ASSERT_FALSE(CopyJournalFiles("/case/other", dst, mem).err);
    }
    ASSERT_TRUE(mem.MkdirAll("/case/empty", 0700));
    // A copy that fails still puts right what it may first.
    ASSERT_TRUE(CopyJournalFiles("/case/empty", dst, mem).err);
    EXPECT_EQ(FilesOn(mem, dst) == was, c.put_back);
    ASSERT_NO_FATAL_FAILURE(journal(mem));
    CopyResult r = CopyJournalFiles(src, dst, mem);
    ASSERT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(mem.Contents(base::fs::Join(dst, "acme.records.jsonl")), "new\n");
    if (c.left_aside) {
      EXPECT_TRUE(FilesOn(mem, aside) == was);
    } else {
      EXPECT_FALSE(mem.Lstat(aside));
    }
  }
}

// A file put into the earlier copy after it was judged, as it is moved
// aside, is not removed with it: the copy is judged again once aside, put
// back and the run refused, the file kept.
TEST(CopyJournalFiles, EarlierCopyChangedBeforeItsMoveIsPutBackAndRefused) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string src = "/case/journal", dst = "/case/pristine";
  ASSERT_TRUE(mem.MkdirAll(src, 0700));
  ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(src, "acme.records.jsonl"), "rec\n", 0600, mem));
  ASSERT_FALSE(CopyJournalFiles(src, dst, mem).err);
  class Adding : public fsutil::ForwardingFileSystem {
   public:
    Adding(fsutil::FileSystem& inner, std::string dst)
        : ForwardingFileSystem(inner), inner_(inner), dst_(std::move(dst)) {}
    base::Result<void> Rename(std::string_view from, std::string_view to) override {
      if (from == dst_) {
        EXPECT_TRUE(fsutil::WriteFile(base::fs::Join(dst_, "notes.md"), "mine\n", 0600, inner_));
      }
      return ForwardingFileSystem::Rename(from, to);
    }

   private:
    fsutil::FileSystem& inner_;
    std::string dst_;
  } adding(mem, dst);
  std::optional<std::map<std::string, std::string>> want = FilesOn(mem, dst);
  ASSERT_TRUE(want);
  (*want)["notes.md"] = "mine\n";
  ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(src, "acme.records.jsonl"), "rec2\n", 0600, mem));
  CopyResult r = CopyJournalFiles(src, dst, adding);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(),
            "--pristine /case/pristine holds notes.md, which this tool did not write there; name "
            "a new directory or an earlier pristine copy");
  EXPECT_EQ(r.copied, 0);
  EXPECT_TRUE(FilesOn(mem, dst) == want);
  // Nothing of the run is left beside it.
  base::Result<std::vector<base::fs::DirEntry>> beside = mem.ReadDir("/case");
  ASSERT_TRUE(beside);
  std::vector<std::string> names;
  for (const base::fs::DirEntry& e : *beside) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"journal", "pristine"}));
}

// A pristine copy takes the place only of nothing, an empty directory or an
// earlier copy of its own whose files are still the bytes its list names;
// anything else at the name is refused and kept.
TEST(CopyJournalFiles, ReplacesOnlyAnEarlierCopyOfItsOwn) {
  base::testing::TempDir tmp;
  const std::string src = tmp.Join("journal");
  ASSERT_TRUE(base::fs::MkdirAll(src));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(src, "acme.records.jsonl"),
                                  std::string(6000, 'x') + "\n", 0600));
  struct Case {
    std::string name;
    std::function<void(const std::string& dst)> make;  // what stands at the name
    std::string err;                                   // "" when the copy may replace it
  };
  auto ours = [&](const std::string& dst) {
    ASSERT_FALSE(CopyJournalFiles(src, dst, fsutil::RealFileSystem()).err);
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"an empty directory", [](const std::string& d) { ASSERT_TRUE(base::fs::MkdirAll(d)); }, ""},
      {"an earlier copy", ours, ""},
      {"an earlier copy opened since",
       [&](const std::string& d) {
         ours(d);
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(d, "store.lock"), ""));
       },
       ""},
      {"a folder of the operator's",
       [](const std::string& d) {
         ASSERT_TRUE(base::fs::MkdirAll(d));
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(d, "todo.txt"), "buy milk\n"));
       },
       "holds todo.txt, which this tool did not write there"},
      {"an earlier copy with a file added",
       [&](const std::string& d) {
         ours(d);
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(d, "notes.md"), "mine\n"));
       },
       "holds notes.md, which this tool did not write there"},
      {"an earlier copy with a file edited",
       [&](const std::string& d) {
         ours(d);
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(d, "acme.records.jsonl"), "edited\n"));
       },
       "holds acme.records.jsonl, which this tool did not write there"},
      {"an earlier copy holding a folder",
       [&](const std::string& d) {
         ours(d);
         ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(d, "keep")));
       },
       "holds keep, which this tool did not write there"},
      {"a file", [](const std::string& d) { ASSERT_TRUE(base::fs::WriteFile(d, "x")); },
       "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir out;
    const std::string dst = out.Join("pristine");
    c.make(dst);
    const std::map<std::string, std::string> before = base::testing::ReadTree(out.path());
    base::Result<void> judged = CheckPristineTarget(dst, fsutil::RealFileSystem());
    CopyResult r = CopyJournalFiles(src, dst, fsutil::RealFileSystem());
    if (c.err.empty()) {
      EXPECT_TRUE(judged) << judged.error().Message();
      ASSERT_FALSE(r.err) << r.err->Message();
      EXPECT_EQ(base::fs::ReadFile(base::fs::Join(dst, "acme.records.jsonl")).value_or(""),
                std::string(6000, 'x') + "\n");
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_THAT(judged.error().Message(), testing::HasSubstr(c.err));
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->Message(), testing::HasSubstr(c.err));
    EXPECT_EQ(base::testing::ReadTree(out.path()), before);
  }
}

TEST(JournalRecordFile, FirstRecordsFileByName) {
  base::testing::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Join("a.records.jsonl")));
  base::Result<std::string> none = JournalRecordFile(tmp.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "journal directory " + tmp.path() + " holds no .records.jsonl file");
  ASSERT_TRUE(base::fs::WriteFile(tmp.Join("zeta.records.jsonl"), ""));
  ASSERT_TRUE(base::fs::WriteFile(tmp.Join("beta.records.jsonl"), ""));
  ASSERT_TRUE(base::fs::WriteFile(tmp.Join("alpha.receipts.jsonl"), ""));
  EXPECT_EQ(*JournalRecordFile(tmp.path(), fsutil::RealFileSystem()),
            tmp.Join("beta.records.jsonl"));
}

TEST(TamperOneByte, MovesTheFirstLetterOnOrRefusesUntouched) {
  base::testing::TempDir tmp;
  const std::string path = tmp.Join("acme.records.jsonl");
  const std::string line1 = R"({"seq":1,"work_id":"zeta-7","x":"y"})";
  const std::string line2 = R"({"seq":2,"work_id":"zeta-8"})";
  ASSERT_TRUE(base::fs::WriteFile(path, line1 + "\n" + line2 + "\n", 0640));
  base::Result<Tampered> t = TamperOneByte(path, "zeta", fsutil::RealFileSystem());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->offset, 20);
  EXPECT_EQ(t->before, 'z');
  EXPECT_EQ(t->after, 'a');
  EXPECT_EQ(*base::fs::ReadFile(path), R"({"seq":1,"work_id":"aeta-7","x":"y"})"
                                       "\n" +
                                           line2 + "\n");
  // Replaced whole through a temporary file, owner-only as the journal keeps
  // its files; nothing else is left beside it.
  EXPECT_EQ(base::fs::Stat(path)->mode & 0077, 0u);
  EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), 1u);

  struct Case {
    std::string content, work_id, message;
  };
  const std::vector<Case> cases = {
      {R"({"work_id":"9lives"})", "9lives",
       R"(the byte at offset 12 is "9", not a lowercase letter, so this is not the work id)"},
      {R"({"work_id":"Work-1"})", "Work-1",
       R"(the byte at offset 12 is "W", not a lowercase letter, so this is not the work id)"},
      {R"({"work_id":"other"})", "work-platform-demo",
       "the work_id field in " + path +
           R"( does not hold "work-platform-demo", so this is not the record the demo sealed)"},
      {R"({"work_id": "spaced"})", "spaced", "no work_id field found in " + path},
      {R"({"work_id":")", "w", "the work_id field in " + path + " has no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(base::fs::WriteFile(path, c.content));
    base::Result<Tampered> refused = TamperOneByte(path, c.work_id, fsutil::RealFileSystem());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_EQ(*base::fs::ReadFile(path), c.content);
  }
  base::Result<Tampered> absent = TamperOneByte(tmp.Join("absent"), "w", fsutil::RealFileSystem());
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), testing::StartsWith("read the sealed record file: "));
}

TEST(JsonIndent, SixLinesForAnObjectHoldingATwoElementArray) {
  base::Result<std::string> out = JsonIndent(R"( {"ids" : [ 1, "b<c" ]} )");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{\n  \"ids\": [\n    1,\n    \"b<c\"\n  ]\n}");
  base::Result<std::string> bad = JsonIndent("{nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), testing::StartsWith("indent the attestation: "));
}

}  // namespace
}  // namespace tevu::demo
