/*
 * Drives the secret command end to end through RunWith, which passes in arguments and standard
 * input and gives back the exit code, output and error text. Most tests build a Custody, which
 * makes a fresh directory and master key, then run put, list, rotate or delete with the flags from
 * Args. They check the result twice: by the exact text the command prints, and by opening the
 * store directly through Custody's Open and Log or by reading its files. The custody directory and
 * its files are the state that carries over from one command to the next, so the order of runs
 * within a test matters.
 */
#include "internal/tevuctl/secret/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::secret {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Ran;

// The defaults are the real file system and the system clock. A test that needs a fixed time or
// another file system passes its own, and both reach the command as references, so they must
// outlive the call.
Ran RunWith(const std::vector<std::string>& args, const std::string& stdin_text = "",
            fsutil::FileSystem& fs = fsutil::RealFileSystem(),
            const base::Clock& clock = base::SystemClockInstance()) {
  return testing::RunArgs(args, stdin_text, fs, clock);
}

// A custody directory with a master key, and the common flags for both.
struct Custody {
  // Has to stay the first member: members are initialised in declaration order, and the two paths
  // below are built by calling Join on it.
  base::testing::TempDir tmp;
  std::string store = tmp.Join("custody");
  std::string key = tmp.Join("master.key");

  // Makes the key file but not the store directory, so tests can check that a refused command
  // leaves the store absent. The check is an EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  Custody() {
    Ran made = RunWith({"secret", "keygen", "--out", key});
    EXPECT_EQ(made.code, 0) << made.err;
  }
  // The positions are fixed: index 3 is the store path and index 5 the key path, and the lock test
  // overwrites args[5] to swap in another key. Flags from more are appended after the common ones.
  std::vector<std::string> Args(std::string action, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"secret",       action, "--store",  store,
                                     "--master-key", key,    "--tenant", "ops"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Opens a second store object on the same directory, so it sees what the commands left on disk
  // and not state held in memory. The key file must still load at this point.
  std::vector<secret::AccessEntry> Log() {
    auto opened = secret::NewFileStore(store, *secret::LoadMasterKey(key, fsutil::RealFileSystem()),
                                       fsutil::RealFileSystem());
    EXPECT_TRUE(opened);
    return (*opened)->AccessLog("ops");
  }
  // Goes straight to the store and not through the command. A failure comes back as the error
  // message in angle brackets, so a comparison with the expected value fails and shows the reason.
  std::string Open(const std::string& id) {
    auto opened = secret::NewFileStore(store, *secret::LoadMasterKey(key, fsutil::RealFileSystem()),
                                       fsutil::RealFileSystem());
    base::Result<std::string> v = (*opened)->Open("ops", id);
    return v ? *v : "<" + v.error().Message() + ">";
  }
};

// Returns the rest of the first line that holds the label and a colon, or an empty string if the
// label is missing. If no line feed follows, the length becomes huge and substr cuts it at the end
// of the text.
std::string ValueOf(const std::string& out, std::string_view label) {
  size_t at = out.find(std::string(label) + ":");
  if (at == std::string::npos) return "";
  // Values start at column 12 whatever the label: "secret_ref:" is 11 characters plus one space,
  // "name:" is 5 plus seven. A change of that padding in the command's output breaks this helper.
  size_t start = at + 12;
  return out.substr(start, out.find('\n', start) - start);
}

// Fixes the exit codes for usage: 2 for a missing action, an unknown action or an unknown flag,
// and 0 for a request for help.
TEST(SecretCommand, DispatchAndHelp) {
  Ran none = RunWith({"secret"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl secret: expected put, list, rotate, delete or keygen\n");
  Ran show = RunWith({"secret", "show"});
  EXPECT_EQ(show.code, 2);
  EXPECT_EQ(show.err,
            "tevuctl secret: unknown action \"show\" (expected put, list, rotate, delete or "
            "keygen)\n");
  Ran help = RunWith({"secret", "put", "-h"});
  EXPECT_EQ(help.code, 0);
  // Help is written to the error stream even though the exit code is 0.
  EXPECT_THAT(help.err, HasSubstr("read the credential value from stdin (required)"));
  EXPECT_EQ(RunWith({"secret", "list", "--bogus"}).code, 2);
}

TEST(SecretCommand, KeygenWritesALoadableKeyOnce) {
  base::testing::TempDir tmp;
  const std::string key = tmp.Join("master.key");
  Ran made = RunWith({"secret", "keygen", "--out", key});
  ASSERT_EQ(made.code, 0) << made.err;
  base::Result<std::string> content = base::fs::ReadFile(key);
  ASSERT_TRUE(content);
  // A 32-byte key takes 44 characters in base64, since 32 bytes make 11 groups of three (the last
  // one padded) and each group gives 4 characters. The line feed makes 45.
  EXPECT_EQ(content->size(), 45u);
  EXPECT_EQ(content->back(), '\n');
  EXPECT_EQ(base::fs::Stat(key)->mode, 0600u);
  base::Result<std::string> loaded = secret::LoadMasterKey(key, fsutil::RealFileSystem());
  ASSERT_TRUE(loaded);
  // The fingerprint is taken over the decoded key that LoadMasterKey returns, not over the base64
  // text in the file, so hashing the file itself gives a different value.
  const std::string fingerprint = base::encoding::HexEncode(base::crypto::Sha256(*loaded));
  EXPECT_EQ(made.out, "wrote master key: " + key + " (mode 0600, AES-256-GCM)\n" +
                          "fingerprint:      " + fingerprint +
                          " (sha256 of the key; the key itself is not printed)\n");
  // The first 44 characters are the encoded key without its line feed. Searching with the line
  // feed included could miss a key printed in the middle of a line.
  EXPECT_EQ(made.out.find(content->substr(0, 44)), std::string::npos);

  // Overwriting the key would leave stored secrets that no longer authenticate, so a second keygen
  // on the same path must fail and leave the bytes as they were.
  Ran again = RunWith({"secret", "keygen", "--out", key});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "tevuctl secret keygen: write master key: " + key +
                           " already exists; refuse to overwrite a private key file\n");
  EXPECT_EQ(*base::fs::ReadFile(key), *content);
  Ran no_out = RunWith({"secret", "keygen"});
  EXPECT_EQ(no_out.code, 2);
  EXPECT_EQ(no_out.err, "tevuctl secret keygen: --out is required\n");
}

// A reader of public keys takes a *.pub for one, so a master key under
// such a name would be read, copied and printed as a public key: the names
// keygen refuses for its seed are refused here too, and nothing is made.
TEST(SecretCommand, KeygenRefusesThePublicKeyNames) {
  base::testing::TempDir tmp;
  // The three names cover a plain suffix, an upper-case one and a mixed-case one after another
  // extension, so the match has to ignore case and look at the end of the name.
  for (const std::string name : {"master.pub", "master.PUB", "master.key.Pub"}) {
    SCOPED_TRACE(name);
    const std::string out = tmp.Join(name);
    Ran r = RunWith({"secret", "keygen", "--out", out});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "tevuctl secret keygen: --out " + out +
                         " ends in .pub, the name of a public key file; name the master key file "
                         "otherwise (such as master.key)\n");
    EXPECT_EQ(r.out, "");
  }
  // An empty directory shows that the refusal comes before anything is written, with no partial or
  // temporary file left over.
  EXPECT_THAT(base::testing::ReadTreeEntries(tmp.path()), ::testing::IsEmpty());
}

TEST(SecretCommand, PutStoresThenRotatesByName) {
  Custody c;
  // The line feed after the value is not part of the credential: the Open check below expects
  // "hunter2" without it.
  Ran put = RunWith(c.Args("put", {"--name", "crm-api", "--value-stdin"}), "hunter2\n");
  ASSERT_EQ(put.code, 0) << put.err;
  const std::string id = ValueOf(put.out, "secret_ref");
  EXPECT_THAT(id, StartsWith("sec_"));
  // The whole output has to match, so an extra, missing or reordered line fails here. No
  // --secret-ref was given, so the id is a generated one: "sec_" followed by hex digits.
  EXPECT_THAT(put.out, base::testing::FullyMatches(
                           "store:      " + c.store +
                           "\ntenant:     ops\naction:     stored\nsecret_ref: sec_[0-9a-f]+"
                           "\nname:       crm-api\nlocation:   inline\ncreated:    "
                           "[0-9-]+T[0-9:]+Z\nexpires:    never\n"));
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(c.Open(id), "hunter2");

  // A put on an existing name acts as a rotation: the reference id stays the same, so whatever
  // names it goes on working, and the value behind it changes.
  Ran again = RunWith(c.Args("put", {"--name", "crm-api", "--value-stdin"}), "second");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ValueOf(again.out, "action"), "rotated (same reference, new material)");
  EXPECT_EQ(ValueOf(again.out, "secret_ref"), id);
  EXPECT_EQ(c.Open(id), "second");

  // An expiry on an existing name is a usage error with code 2, while a different reference id for
  // it, tried next, is a conflict with what is stored and gives code 1.
  Ran expires =
      RunWith(c.Args("put", {"--name", "crm-api", "--value-stdin", "--expires", "720h"}), "third");
  EXPECT_EQ(expires.code, 2);
  EXPECT_EQ(expires.err,
            "tevuctl secret put: --expires sets the lifetime at creation; crm-api already exists, "
            "so this rotation would keep its recorded expiry — refusing to ignore the flag\n");
  Ran other_id = RunWith(
      c.Args("put", {"--name", "crm-api", "--value-stdin", "--secret-ref", "sec_other"}), "x");
  EXPECT_EQ(other_id.code, 1);
  EXPECT_EQ(other_id.err, "tevuctl secret put: \"crm-api\" is already stored as " + id +
                              "; refusing to store it under a second reference id\n");
  // Still "second", not "third" or "x": neither refused put changed the material.
  EXPECT_EQ(c.Open(id), "second");

  Ran timed = RunWith(c.Args("put", {"--name", "short", "--value-stdin", "--secret-ref", "sec_t",
                                     "--expires", "1h30m"}),
                      "v");
  ASSERT_EQ(timed.code, 0) << timed.err;
  EXPECT_EQ(ValueOf(timed.out, "secret_ref"), "sec_t");
  // The run uses the system clock, so the exact expiry is not known here; the check is that 1h30m
  // was recorded as a time at all.
  EXPECT_NE(ValueOf(timed.out, "expires"), "never");

  // Every access these commands caused is the tool's.
  std::vector<secret::AccessEntry> log = c.Log();
  // Without this check an empty log would pass the loop below without testing anything. Entries
  // for "open" are left out there because the test's own Open calls go to the store directly, not
  // through the command.
  ASSERT_FALSE(log.empty());
  for (const secret::AccessEntry& e : log) {
    if (e.operation != "open") {
      EXPECT_EQ(e.actor, "tevuctl") << e.operation;
    }
  }
}

// A put on a file system held in memory reads the master key and writes the
// custody files there alone, stamped by the command's clock; list reads them
// back from it.
TEST(SecretCommand, PutOnAnInMemoryFileSystemWritesOnlyThere) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/mem-custody", 0700));
  // The file holds the base64 form of 32 bytes of 'k', while NewFileStore further down takes the
  // 32 raw bytes. The two must describe the same key or the stored value will not open.
  const std::string key = base::encoding::Base64Encode(std::string(32, 'k'));
  ASSERT_TRUE(fsutil::WriteFile("/mem-custody/master.key", key + "\n", 0600, mem));
  base::FakeClock clock(*base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"));
  // Custody is not used here because its constructor runs keygen on the real file system, which
  // this test must leave alone.
  const std::vector<std::string> flags = {"--store",      "/mem-custody/store",
                                          "--master-key", "/mem-custody/master.key",
                                          "--tenant",     "ops"};
  std::vector<std::string> put = {"secret", "put"};
  put.insert(put.end(), flags.begin(), flags.end());
  put.insert(put.end(), {"--name", "crm-api", "--secret-ref", "sec_mem", "--value-stdin"});
  Ran r = RunWith(put, "hunter2\n", mem, clock);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ValueOf(r.out, "created"), "2026-03-01T10:00:00Z");
  // This looks at the real file system. The directory would show up there if a part of the command
  // went round the file system it was given.
  EXPECT_FALSE(base::fs::Lstat("/mem-custody"));
  // The files are named after the tenant: "ops" gives ops.secrets.json for the references and
  // ops.access.jsonl for the access log.
  ASSERT_TRUE(mem.Contents("/mem-custody/store/ops.secrets.json"));
  ASSERT_TRUE(mem.Contents("/mem-custody/store/ops.access.jsonl"));

  auto opened = secret::NewFileStore("/mem-custody/store", std::string(32, 'k'), mem);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*(*opened)->Open("ops", "sec_mem"), "hunter2");
  std::vector<secret::AccessEntry> log = (*opened)->AccessLog("ops");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].operation, "put");
  EXPECT_EQ(log[0].actor, "tevuctl");
  // The fake clock does not move between the runs, so the log entry and the "created" line must
  // both carry exactly its time.
  EXPECT_EQ(log[0].at, clock.Now().UTC());

  std::vector<std::string> list = {"secret", "list"};
  list.insert(list.end(), flags.begin(), flags.end());
  Ran listed = RunWith(list, "", mem, clock);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("sec_mem"));
}

TEST(SecretCommand, PutRefusesBeforeTouchingCustody) {
  Custody c;
  // One refused put: its arguments, what waits on standard input, and the exit code and full error
  // text expected. Each error must match exactly, so a case that failed for some other reason is
  // noticed.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string err;
  } cases[] = {
      {"missing name", c.Args("put", {"--value-stdin"}), "v", 2,
       "tevuctl secret put: --store, --master-key, --tenant and --name are required\n"},
      {"no --value-stdin", c.Args("put", {"--name", "n"}), "v", 2,
       "tevuctl secret put: --value-stdin is required; the credential value is never accepted "
       "as an argument because command-line arguments are visible in the process table\n"},
      {"only a newline", c.Args("put", {"--name", "n", "--value-stdin"}), "\n", 2,
       "tevuctl secret put: refusing to store an empty credential; pipe the value on stdin\n"},
      {"over the limit", c.Args("put", {"--name", "n", "--value-stdin"}),
       std::string(secret::kMaxMaterialBytes + 1, 'x'), 2,
       "tevuctl secret put: read value from stdin: credential exceeds 1048576 bytes; refusing "
       "to store a truncated prefix\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // These cases share one Custody on purpose: if one of them created the store directory, the
    // check after the loop would fail.
    Ran r = RunWith(k.args, k.stdin_text);
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::fs::Stat(c.store));  // custody was never opened

  // The limit itself is allowed: 1048576 bytes are stored whole, while the case above with one
  // byte more is refused. Checking the size after opening shows that nothing was cut off.
  Ran limit = RunWith(c.Args("put", {"--name", "big", "--value-stdin"}),
                      std::string(secret::kMaxMaterialBytes, 'x'));
  ASSERT_EQ(limit.code, 0) << limit.err;
  EXPECT_EQ(c.Open(ValueOf(limit.out, "secret_ref")).size(), secret::kMaxMaterialBytes);
}

TEST(SecretCommand, OneTrailingNewlineIsTrimmed) {
  // At most one line ending goes, and "\r\n" counts as one. So "abc\n\n" keeps its first line
  // feed, and "abc\n\r" loses just the final "\r", since that order is not a line ending pair.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc\n", "abc"},     {"abc\r", "abc"},     {"abc\r\n", "abc"},
      {"abc\n\n", "abc\n"}, {"abc\n\r", "abc\n"}, {"abc", "abc"},
  };
  for (const Case& k : cases) {
    // The inputs differ in control characters that would be invisible in a failure message, so the
    // trace shows them in hex.
    SCOPED_TRACE(base::encoding::HexEncode(k.in));
    std::istringstream in(k.in);
    std::string got;
    ASSERT_TRUE(ReadSecretStdin(in, got));
    EXPECT_EQ(got, k.want);
  }
}

TEST(SecretCommand, ListInTextAndJson) {
  Custody c;
  // Listing reads: a custody directory that is not there is named, not made.
  Ran missing = RunWith(c.Args("list"));
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tevuctl secret list: custody directory " + c.store + " does not exist\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(base::fs::Stat(c.store));
  // A directory that exists but holds nothing is a valid custody: list then succeeds with code 0,
  // unlike the missing directory above, which gives code 2.
  ASSERT_TRUE(base::fs::Mkdir(c.store, 0700));
  Ran empty = RunWith(c.Args("list"));
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no secrets stored for tenant ops in " + c.store + "\n");
  EXPECT_EQ(RunWith(c.Args("list", {"--json"})).out, "[]\n");

  // A lifetime of 1ns has run out by the time list is called, which gives the EXPIRED column a
  // "yes" row without waiting.
  ASSERT_EQ(RunWith(c.Args("put", {"--name", "b-api", "--value-stdin", "--secret-ref", "sec_b",
                                   "--expires", "1ns"}),
                    "vb")
                .code,
            0);
  // Stored second but expected first in the listing, so the rows are seen not to come out in the
  // order they were stored.
  ASSERT_EQ(
      RunWith(c.Args("put", {"--name", "a-api", "--value-stdin", "--secret-ref", "sec_a"}), "va")
          .code,
      0);
  // Rotates one of the two references, so that the JSON checks below can tell a record with
  // "rotated_at" from one without.
  ASSERT_EQ(RunWith(c.Args("rotate", {"--name", "a-api", "--value-stdin"}), "va2").code, 0);
  Ran text = RunWith(c.Args("list"));
  ASSERT_EQ(text.code, 0) << text.err;
  // A timestamp such as 2026-03-01T10:00:00Z is 20 characters long, hence the {20}; "never" is
  // padded to that width to keep the EXPIRED column in line.
  EXPECT_THAT(text.out, base::testing::FullyMatches(
                            "SECRET_REF  NAME   LOCATION  CREATED               EXPIRES          "
                            "     EXPIRED\n"
                            "sec_a       a-api  inline    [0-9T:Z-]{20}  never                 no\n"
                            "sec_b       b-api  inline    [0-9T:Z-]{20}  [0-9T:Z-]{20}  yes\n"
                            "\\(2 reference\\(s\\); material is never listed\\)\n"));
  Ran json = RunWith(c.Args("list", {"--json"}));
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"secret_ref_id\": \"sec_a\",\n    \"tenant_id\": "
                                   "\"ops\",\n    \"name\": \"a-api\",\n    \"location\": "
                                   "\"inline\",\n    \"created_at\": \""));
  EXPECT_THAT(json.out, HasSubstr("\"rotated_at\""));
  // Cuts the document at the second record, so the checks that follow cannot be met, or broken, by
  // fields of sec_a. This relies on sec_a being listed first.
  const std::string second = json.out.substr(json.out.find("\"sec_b\""));
  EXPECT_THAT(second, HasSubstr("\"expires_at\""));
  EXPECT_EQ(second.find("\"rotated_at\""), std::string::npos);
  // "va" is also the start of "va2", so this one search covers both the old and the new material
  // of a-api.
  EXPECT_EQ(json.out.find("va"), std::string::npos);
  EXPECT_EQ(RunWith({"secret", "list", "--store", c.store}).code, 2);
}

// A name is the user's text: one that holds a line feed could forge result
// lines, an escape or a bidirectional override could steer the terminal. Text
// output shows such a name quoted, on its own line; JSON carries it as is.
TEST(SecretCommand, NamesThatCouldSteerTheTerminalAreQuoted) {
  struct Case {
    const char* label;
    std::string name;
    std::string shown;
    std::string json;  // the name as the JSON document writes it
  } cases[] = {
      {"line feed", "x\nstore:      /elsewhere", R"("x\nstore:      /elsewhere")",
       R"("x\nstore:      /elsewhere")"},
      {"escape", "x\x1b[2Jy", R"("x\x1b[2Jy")", R"("x\u001b[2Jy")"},
      {"bidirectional override", "x\u202Eyz", R"("x\u202eyz")", "\"x\u202Eyz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh custody for each name, since the cases reuse the reference id sec_1.
    Custody cu;
    Ran put =
        RunWith(cu.Args("put", {"--name", c.name, "--value-stdin", "--secret-ref", "sec_1"}), "v");
    ASSERT_EQ(put.code, 0) << put.err;
    // The name's part of the pattern excludes line feeds, so a raw one in the output would break
    // the match even if the rest looked right.
    EXPECT_THAT(put.out, base::testing::FullyMatches(
                             "store:      " + cu.store +
                             "\ntenant:     ops\naction:     stored\nsecret_ref: sec_1"
                             "\nname:       [^\n]+\nlocation:   inline\ncreated:    "
                             "[0-9-]+T[0-9:]+Z\nexpires:    never\n"));
    EXPECT_EQ(ValueOf(put.out, "name"), c.shown);

    Ran list = RunWith(cu.Args("list"));
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("\nsec_1       " + c.shown + "  inline    "));
    // Three line feeds are the header, one row and the closing count. A name printed raw with its
    // line feed would make it four.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;

    Ran json = RunWith(cu.Args("list", {"--json"}));
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"name\": " + c.json + ",\n"));

    // The quoted form names the same reference the raw name does.
    Ran again = RunWith(cu.Args("put", {"--name", c.name, "--value-stdin"}), "w");
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(ValueOf(again.out, "name"), c.shown);
    EXPECT_EQ(cu.Open("sec_1"), "w");
  }
}

TEST(SecretCommand, RotateAndDeleteFindTheirReference) {
  Custody c;
  ASSERT_EQ(
      RunWith(c.Args("put", {"--name", "n", "--value-stdin", "--secret-ref", "sec_1"}), "v1").code,
      0);
  // The cases mix usage errors with code 2 and lookups that find nothing with code 1. The two
  // deletes with a missing or wrong --confirm select by name, yet expect sec_1 in the error, so
  // the name is resolved before the confirmation is judged.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"rotate both", c.Args("rotate", {"--value-stdin", "--name", "n", "--secret-ref", "sec_1"}),
       2, "tevuctl secret rotate: exactly one of --name or --secret-ref is required\n"},
      {"rotate neither", c.Args("rotate", {"--value-stdin"}), 2,
       "tevuctl secret rotate: exactly one of --name or --secret-ref is required\n"},
      {"rotate unknown name", c.Args("rotate", {"--value-stdin", "--name", "ghost"}), 1,
       "tevuctl secret rotate: no reference matches --name ghost for tenant \"ops\"; refusing "
       "to rotate nothing (secret put creates a reference)\n"},
      {"rotate no --value-stdin", c.Args("rotate", {"--name", "n"}), 2,
       "tevuctl secret rotate: --value-stdin is required; the credential value is never "
       "accepted as an argument because command-line arguments are visible in the process "
       "table\n"},
      {"delete unknown id", c.Args("delete", {"--secret-ref", "sec_9", "--confirm", "sec_9"}), 1,
       "tevuctl secret delete: no reference matches --secret-ref sec_9 for tenant \"ops\"; "
       "refusing to delete nothing (secret put creates a reference)\n"},
      {"delete without confirm", c.Args("delete", {"--name", "n"}), 2,
       "tevuctl secret delete: --confirm sec_1 is required; deletion removes the material and "
       "only the access-log record of the deletion remains\n"},
      {"delete mismatched confirm", c.Args("delete", {"--name", "n", "--confirm", "sec_2"}), 2,
       "tevuctl secret delete: --confirm \"sec_2\" does not match the resolved reference sec_1; "
       "refusing to delete\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Standard input holds a value that must never be read by a refusal.
    Ran r = RunWith(k.args, "unread");
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.err, k.err);
  }
  // The refused rotations and deletions above left the material as it was.
  EXPECT_EQ(c.Open("sec_1"), "v1");

  Ran empty = RunWith(c.Args("rotate", {"--value-stdin", "--name", "n"}), "");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err,
            "tevuctl secret rotate: refusing to store an empty credential; pipe the new value on "
            "stdin\n");
  Ran rotated = RunWith(c.Args("rotate", {"--value-stdin", "--secret-ref", "sec_1"}), "v2\n");
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  // The text differs from that of a put on an existing name: rotate also states that the expiry is
  // kept.
  EXPECT_EQ(ValueOf(rotated.out, "action"), "rotated (same reference, new material, expiry kept)");
  EXPECT_EQ(c.Open("sec_1"), "v2");

  // The reference is selected by name, but the confirmation has to be its id; repeating the name
  // would not do.
  Ran deleted = RunWith(c.Args("delete", {"--name", "n", "--confirm", "sec_1"}));
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "store:      " + c.store +
                             "\ntenant:     ops\naction:     deleted\nsecret_ref: sec_1\nname:     "
                             "  n\nnote:       the custody access log keeps the delete event; "
                             "only the material is gone\nnote:       a capability or binding "
                             "still naming sec_1 now fails closed at decision time\n");
  EXPECT_EQ(RunWith(c.Args("list")).out, "no secrets stored for tenant ops in " + c.store + "\n");
  std::vector<std::string> ops;
  for (const secret::AccessEntry& e : c.Log()) {
    if (e.actor == "tevuctl") ops.push_back(e.operation + " " + e.outcome);
  }
  // Three entries for the whole test: the refused commands, the empty rotation and list added none
  // under this actor. The filter drops entries from the test's own Open calls, which do not run as
  // tevuctl.
  EXPECT_THAT(ops, ::testing::ElementsAre("put ok", "rotate ok", "delete ok"));
}

TEST(SecretCommand, BadKeysAreRefusedAndChangeNothing) {
  Custody c;
  ASSERT_EQ(
      RunWith(c.Args("put", {"--name", "n", "--value-stdin", "--secret-ref", "sec_1"}), "v1").code,
      0);
  // Both files are kept as text and compared after the loop, so even a refused command that merely
  // added a log entry would be caught.
  const std::string secrets = *base::fs::ReadFile(c.store + "/ops.secrets.json");
  const std::string log = *base::fs::ReadFile(c.store + "/ops.access.jsonl");
  const std::string wrong = c.tmp.Join("wrong.key");
  ASSERT_EQ(RunWith({"secret", "keygen", "--out", wrong}).code, 0);
  const std::string readable = c.tmp.Join("readable.key");
  // Same bytes as the right key, so the file mode is the one thing that can cause a refusal. Chmod
  // then sets 0644 outright, where a mode given at creation is reduced by the umask.
  ASSERT_TRUE(base::fs::WriteFile(readable, *base::fs::ReadFile(c.key), 0600));
  ASSERT_TRUE(base::fs::Chmod(readable, 0644));
  for (const std::string& key : {wrong, readable}) {
    SCOPED_TRACE(key);
    for (std::string action : {"put", "rotate", "list", "delete"}) {
      SCOPED_TRACE(action);
      // Spelled out because Args puts in the fixture's own key path.
      std::vector<std::string> args = {"secret",       action, "--store",  c.store,
                                       "--master-key", key,    "--tenant", "ops"};
      // Each action gets arguments that would succeed with the right key: a new name for put, an
      // existing one for rotate, and the matching confirmation for delete. The key is then the one
      // reason left to refuse.
      if (action == "put") args.insert(args.end(), {"--name", "m", "--value-stdin"});
      if (action == "rotate") args.insert(args.end(), {"--name", "n", "--value-stdin"});
      if (action == "delete") args.insert(args.end(), {"--name", "n", "--confirm", "sec_1"});
      Ran r = RunWith(args, "new-value");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      if (key == wrong) {
        EXPECT_THAT(r.err, HasSubstr("ops/sec_1 does not authenticate under this master key"));
      } else {
        EXPECT_THAT(r.err, HasSubstr(": load master key: secret: shared-writable secret file: the "
                                     "file " +
                                     readable + " is readable by others (0644)"));
      }
    }
  }
  EXPECT_EQ(*base::fs::ReadFile(c.store + "/ops.secrets.json"), secrets);
  EXPECT_EQ(*base::fs::ReadFile(c.store + "/ops.access.jsonl"), log);
  Ran missing = RunWith({"secret", "list", "--store", c.store, "--master-key", c.tmp.Join("none"),
                         "--tenant", "ops"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "tevuctl secret list: load master key: secret: read master key: stat " +
                             c.tmp.Join("none") + ": no such file or directory\n");
}

// A file system that, the first time a command waits for the custody lock,
// first lets another writer run to its end: the command has made every
// check it makes before the lock, and the other's write lands between those
// checks and its own write, as when a second put waits at the lock while the
// first one writes. The other writer opens its own lock file, so the lock
// (which belongs to the open file) is free for it.
class OtherWriterAtTheLock : public fsutil::ForwardingFileSystem {
 public:
  explicit OtherWriterAtTheLock(std::function<void()> other)
      : ForwardingFileSystem(fsutil::RealFileSystem()), other_(std::move(other)) {}

  // Passes the open on to the real file system and wraps the file it gets, so that waiting for the
  // lock can be intercepted. A failed open is returned unchanged and the other writer stays
  // pending.
  base::Result<std::unique_ptr<fsutil::File>> OpenLockFile(std::string_view path) override {
    base::Result<std::unique_ptr<fsutil::File>> f = ForwardingFileSystem::OpenLockFile(path);
    if (!f) return f;
    return std::unique_ptr<fsutil::File>(std::make_unique<Held>(*std::move(f), this));
  }

 private:
  class Held : public fsutil::ForwardingFile {
   public:
    Held(std::unique_ptr<fsutil::File> inner, OtherWriterAtTheLock* fs)
        : ForwardingFile(std::move(inner)), fs_(fs) {}
    base::Result<void> LockExclusiveWait() override {
      // The callback is taken out before it is called, so it runs once for the whole file system,
      // however many lock files are opened or waits are made. Later waits go straight to the real
      // lock.
      if (std::function<void()> other = std::exchange(fs_->other_, nullptr)) other();
      return ForwardingFile::LockExclusiveWait();
    }

   private:
    // Not owned: the file system object has to outlive the files it hands out.
    OtherWriterAtTheLock* fs_;
  };

  std::function<void()> other_;
};

// Two puts of one name at once: the one that waited at the lock sees the
// reference the other stored and rotates it, or refuses it as the command
// refuses an existing name; a put under another master key into a custody
// that held nothing when it looked is refused once the other's value is
// there. Either way the tenant holds one reference named "api", which the
// right key opens.
TEST(SecretCommand, APutWaitingAtTheLockJudgesTheNameAndKeyAsTheyStandUnderIt) {
  struct Case {
    std::string name;
    std::vector<std::string> more;  // the waiting put's flags after --name api --value-stdin
    bool wrong_key;
    int code;
    std::string out, err;  // expected substrings of the waiting put's streams
    std::string value;     // what the one reference holds afterwards
  } cases[] = {
      {"same name",
       {},
       false,
       0,
       "action:     rotated (same reference, new material)",
       "",
       "second"},
      {"same name, another reference id",
       {"--secret-ref", "sec_other"},
       false,
       1,
       "",
       "\"api\" is already stored as sec_first; refusing to store it under a second reference id",
       "first"},
      {"same name, an expiry",
       {"--expires", "1h"},
       false,
       2,
       "",
       "--expires sets the lifetime at creation; api already exists",
       "first"},
      {"another master key",
       {},
       true,
       1,
       "",
       "ops/sec_first does not authenticate under this master key",
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Custody cu;
    const std::string wrong = cu.tmp.Join("wrong.key");
    ASSERT_EQ(RunWith({"secret", "keygen", "--out", wrong}).code, 0);
    // Declared before the file system because the callback writes to it by reference, and that
    // happens while the second put below is running.
    Ran first{};
    OtherWriterAtTheLock fs([&] {
      // Runs on the default real file system, not on fs, so its own wait for the lock does not
      // pass through the wrapper.
      first = RunWith(
          cu.Args("put", {"--name", "api", "--value-stdin", "--secret-ref", "sec_first"}), "first");
    });
    std::vector<std::string> args = cu.Args("put", {"--name", "api", "--value-stdin"});
    args.insert(args.end(), c.more.begin(), c.more.end());
    // Index 5 is the key path in the list that Args builds.
    if (c.wrong_key) args[5] = wrong;
    Ran second = RunWith(args, "second", fs);
    EXPECT_EQ(first.code, 0) << first.err;
    // Also proves that the callback ran: had the second put never waited at the lock, first.out
    // would be empty and ValueOf would return an empty string.
    EXPECT_EQ(ValueOf(first.out, "action"), "stored");
    EXPECT_EQ(second.code, c.code) << second.err;
    // An empty expected text matches any output, so each case checks just the stream it fills in.
    EXPECT_THAT(second.out, HasSubstr(c.out));
    EXPECT_THAT(second.err, HasSubstr(c.err));
    if (c.code == 0) {
      EXPECT_EQ(ValueOf(second.out, "secret_ref"), "sec_first");
    }
    Ran list = RunWith(cu.Args("list", {"--json"}));
    ASSERT_EQ(list.code, 0) << list.err;
    size_t named = 0;
    // Counts the matches by moving one character past the start of each one before searching
    // again.
    for (size_t at = 0; (at = list.out.find("\"name\": \"api\"", at)) != std::string::npos; ++at) {
      ++named;
    }
    EXPECT_EQ(named, 1u) << list.out;
    // For the refused cases this is still "first"; in the rotation case it is "second", under the
    // id the other writer chose.
    EXPECT_EQ(cu.Open("sec_first"), c.value);
    // Custody stays usable under its key.
    EXPECT_EQ(RunWith(cu.Args("put", {"--name", "later", "--value-stdin"}), "v").code, 0);
  }
}

#ifndef _WIN32
// A master key that is a FIFO with no writer, a device or a huge file would
// block or run on for ever if it were read: each is refused at once, so the
// test finishing is the proof that nothing waited on it.
TEST(SecretCommand, MasterKeyThatIsNoKeyFileIsRefusedAtOnce) {
  Custody c;
  ASSERT_EQ(
      RunWith(c.Args("put", {"--name", "n", "--value-stdin", "--secret-ref", "sec_1"}), "v1").code,
      0);
  const std::string secrets = *base::fs::ReadFile(c.store + "/ops.secrets.json");
  const std::string fifo = c.tmp.Join("fifo.key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = c.tmp.Join("link.key");
  // The link is refused under its own path, but for the type of the file it points to, so the
  // check has to follow links.
  ASSERT_TRUE(base::fs::Symlink(fifo, link));
  const std::string sparse = c.tmp.Join("sparse.key");
  {
    auto f = base::fs::File::Open(
        sparse,
        base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kExclusive,
        0600);
    ASSERT_TRUE(f);
    // Sets the length to 1073741824 bytes without writing data. The file is regular and has mode
    // 0600, so its size is what is left to refuse it.
    ASSERT_TRUE(f->Truncate(int64_t{1} << 30));
    ASSERT_TRUE(f->Close());
  }
  struct Case {
    std::string name;
    std::string key;
    std::string why;
  };
  const Case cases[] = {
      {"FIFO", fifo, fifo + " is not a regular file"},
      {"link to a FIFO", link, link + " is not a regular file"},
      {"device", "/dev/zero", "/dev/zero is not a regular file"},
      {"1 GiB sparse file", sparse,
       "read " + sparse + ": larger than 1048576 bytes; not a key file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One action that reads and one that writes, since both load the master key before they do
    // anything else with the custody.
    for (std::string action : {"list", "put"}) {
      SCOPED_TRACE(action);
      std::vector<std::string> args = {"secret",       action, "--store",  c.store,
                                       "--master-key", k.key,  "--tenant", "ops"};
      if (action == "put") args.insert(args.end(), {"--name", "m", "--value-stdin"});
      Ran r = RunWith(args, "new-value");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tevuctl secret " + action +
                           ": load master key: secret: read master key: " + k.why + "\n");
    }
  }
  EXPECT_EQ(*base::fs::ReadFile(c.store + "/ops.secrets.json"), secrets);
}
#endif  // !_WIN32

}  // namespace
}  // namespace tevu::tevuctl::secret
