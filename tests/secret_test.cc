// The secret commands as an operator runs them: the built binary, a custody
// directory and a master key file.
#include "internal/secret/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;

// Each call is a separate process with an empty environment, because only `stdin_text` is set in
// the options; one command's effect reaches the next through files alone.
Outcome Tevuctl(const std::vector<std::string>& args, std::string stdin_text = "") {
  return RunBinary(TevuctlPath(), args, RunOptions{.stdin_text = std::move(stdin_text)});
}

// `tmp` must stay the first member: `store` and `key` are initialised from it, in declaration
// order. Only the paths are set here, so a test has to put a key at `key` before it uses the
// directory.
struct CustodyDir {
  base::testing::TempDir tmp;
  std::string store = tmp.Join("custody");
  std::string key = tmp.Join("master.key");

  // An empty `key_path` means the directory's own key. Args("list", {"--json"}) gives secret list
  // --store <store> --master-key <key> --tenant ops --json; `more` comes last.
  std::vector<std::string> Args(std::string action, std::vector<std::string> more = {},
                                std::string key_path = "") {
    std::vector<std::string> args = {"secret",   action,         "--store",
                                     store,      "--master-key", key_path.empty() ? key : key_path,
                                     "--tenant", "ops"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Every file of the custody directory by name, with its bytes.
  std::map<std::string, std::string> Files() {
    // The results are dereferenced unchecked, so the directory must already exist and hold plain
    // files. Comparing two such maps shows an added, a removed or a changed file.
    std::map<std::string, std::string> out;
    const std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(store);
    for (const base::fs::DirEntry& e : entries) {
      out[e.name] = *base::fs::ReadFile(store + "/" + e.name);
    }
    return out;
  }
  // Reads the value through the library in this process, so the plaintext never enters the output
  // of a command. A value that does not open comes back as its message in angle brackets, and the
  // caller's comparison then fails showing the reason.
  std::string Open(const std::string& id) {
    auto custody = secret::NewFileStore(
        store, *secret::LoadMasterKey(key, fsutil::RealFileSystem()), fsutil::RealFileSystem());
    EXPECT_TRUE(custody) << custody.error().Message();
    base::Result<std::string> v = (*custody)->Open("ops", id);
    return v ? *v : "<" + v.error().Message() + ">";
  }
};

// Gives the trimmed rest of the line after the first "label:", or "" when there is none. In
// "secret_ref: sec_1\n" the label starts at 0 and the newline is at 17, so 17 - 0 - 10 - 1 = 6
// characters are taken from 11 on: " sec_1", trimmed to "sec_1".
std::string Field(const std::string& out, std::string_view label) {
  size_t at = out.find(std::string(label) + ":");
  if (at == std::string::npos) return "";
  return std::string(base::text::TrimSpace(
      out.substr(at + label.size() + 1, out.find('\n', at) - at - label.size() - 1)));
}

// The forms a credential could leak in.
std::vector<std::string> Forms(const std::string& value) {
  using base::encoding::Base64;
  // The searches are case-sensitive, so hex is needed in both cases.
  std::vector<std::string> out = {value, base::encoding::HexEncode(value),
                                  base::text::ToUpper(base::encoding::HexEncode(value))};
  // Padded and unpadded forms are both needed: a 25-byte value encodes with "==" at its end, and a
  // search for that would miss the same text written without it.
  for (Base64 b : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    out.push_back(base::encoding::Base64Encode(value, b));
  }
  return out;
}

// Takes one secret through its whole life and searches for the values only at the end. A command
// must go through `run` to be part of that search; one started with Tevuctl directly would not be
// looked at.
TEST(SecretEndToEnd, ValuesNeverLeaveCustodySealed) {
  CustodyDir s;
  std::vector<Outcome> seen;
  // Returns a copy, so an Outcome kept by the test stays valid when a later push_back moves the
  // elements of `seen`.
  auto run = [&](std::vector<std::string> args, std::string in = "") {
    seen.push_back(Tevuctl(args, std::move(in)));
    return seen.back();
  };
  const std::string v1 = "Zq9-first-credential-4711";
  const std::string v2 = "Zq9-second-credential-0815";
  const std::string v3 = "Zq9-third-credential-1234";

  ASSERT_EQ(run({"secret", "keygen", "--out", s.key}).exit_code, 0);
  // The three values arrive with "\n", with no line end and with "\r\n"; each must open as the
  // bare value, so a final line end is not part of the secret.
  Outcome put = run(s.Args("put", {"--name", "crm", "--value-stdin"}), v1 + "\n");
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The tool picks the reference here. The later rotate and put name only "crm", and the new
  // values must open under this same id.
  const std::string id = Field(put.out, "secret_ref");
  EXPECT_EQ(s.Open(id), v1);
  Outcome list = run(s.Args("list"));
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_THAT(list.out, HasSubstr(id + "  crm"));
  Outcome json = run(s.Args("list", {"--json"}));
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_THAT(json.out, HasSubstr("\"secret_ref_id\": \"" + id + "\""));
  Outcome rotate = run(s.Args("rotate", {"--name", "crm", "--value-stdin"}), v2);
  ASSERT_EQ(rotate.exit_code, 0) << rotate.err;
  EXPECT_EQ(s.Open(id), v2);
  Outcome again = run(s.Args("put", {"--name", "crm", "--value-stdin"}), v3 + "\r\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(s.Open(id), v3);
  // A refusal that had the value on its standard input does not echo it.
  EXPECT_EQ(run(s.Args("put", {"--name", "crm", "--value-stdin", "--expires", "1h"}), v1).exit_code,
            2);
  const std::map<std::string, std::string> before_delete = s.Files();
  Outcome del = run(s.Args("delete", {"--secret-ref", id, "--confirm", id}));
  ASSERT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(run(s.Args("list")).out, "no secrets stored for tenant ops in " + s.store + "\n");

  std::map<std::string, std::string> files = s.Files();
  files.insert(before_delete.begin(), before_delete.end());
  // Without these two checks the search could pass simply because the files it is meant for were
  // absent.
  ASSERT_TRUE(files.contains("ops.secrets.json"));
  ASSERT_TRUE(files.contains("ops.access.jsonl"));
  // Three values in seven forms each, looked for in both streams of each recorded run and in each
  // collected file.
  for (const std::string& value : {v1, v2, v3}) {
    for (const std::string& form : Forms(value)) {
      SCOPED_TRACE(form);
      for (const Outcome& o : seen) {
        EXPECT_EQ(o.out.find(form), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find(form), std::string::npos) << o.err;
      }
      for (const auto& [name, bytes] : files) {
        EXPECT_EQ(bytes.find(form), std::string::npos) << name;
      }
    }
  }
  // The log names the tool for every change.
  const std::string log = s.Files()["ops.access.jsonl"];
  // The match is on adjacent bytes, so it also fixes the key order and the lack of spaces in a log
  // line.
  for (std::string op : {"put", "rotate", "delete"}) {
    EXPECT_THAT(log, HasSubstr("\"actor\":\"tevuctl\",\"operation\":\"" + op + "\""));
  }
}

TEST(SecretEndToEnd, BadKeysAndTamperingChangeNothing) {
  CustodyDir s;
  ASSERT_EQ(Tevuctl({"secret", "keygen", "--out", s.key}).exit_code, 0);
  // A chosen reference lets the expected messages spell out ops/sec_1 and lets delete confirm it.
  ASSERT_EQ(Tevuctl(s.Args("put", {"--name", "crm", "--value-stdin", "--secret-ref", "sec_1"}),
                    "value-one")
                .exit_code,
            0);
  const std::string wrong = s.tmp.Join("wrong.key");
  ASSERT_EQ(Tevuctl({"secret", "keygen", "--out", wrong}).exit_code, 0);
  // Holds the right key bytes, so only its mode can be the cause of a refusal. Chmod sets 0644
  // whatever the umask is.
  const std::string shared = s.tmp.Join("shared.key");
  ASSERT_TRUE(base::fs::WriteFile(shared, *base::fs::ReadFile(s.key), 0600));
  ASSERT_TRUE(base::fs::Chmod(shared, 0644));

  // A flipped ciphertext byte, in a copy of the directory.
  CustodyDir t;
  ASSERT_TRUE(base::fs::MkdirAll(t.store, 0700));
  for (const auto& [name, bytes] : s.Files()) {
    std::string content = bytes;
    if (name == "ops.secrets.json") {
      // The searched text is 14 characters long, so `at` is the first character of the ciphertext.
      // 'A' becomes 'B' and anything else 'A', so the character does change, and to a letter that
      // base64 and hex both allow.
      const size_t at = content.find("\"ciphertext\":\"") + 14;
      content[at] = content[at] == 'A' ? 'B' : 'A';
    }
    ASSERT_TRUE(base::fs::WriteFile(t.store + "/" + name, content, 0600));
  }
  // The same key as in `s`, so the altered byte is the only difference.
  ASSERT_TRUE(base::fs::WriteFile(t.key, *base::fs::ReadFile(s.key), 0600));

  // `message` is compared with the end of standard error, so a case may leave out the front of a
  // long one.
  struct Case {
    std::string label;
    CustodyDir* setup;
    std::string key;
    std::string message;
  } cases[] = {
      {"wrong master key", &s, wrong,
       "secret: master key is not 32 bytes or does not authenticate this material: ops/sec_1 "
       "does not authenticate under this master key (wrong master key, altered reference, or "
       "tampered store); nothing was changed\n"},
      {"tampered entry", &t, t.key,
       "ops/sec_1 does not authenticate under this master key (wrong master key, altered "
       "reference, or tampered store); nothing was changed\n"},
      {"key file 0644", &s, shared,
       "load master key: secret: shared-writable secret file: the file " + shared +
           " is readable by others (0644); a secret file must not be readable beyond its owner "
           "and group (0600, 0640, or a read-only shared mount like Helm's 0440, passes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The comparison covers the access log too: a refused command may neither add a line to it nor
    // leave a stray file behind.
    const std::map<std::string, std::string> before = c.setup->Files();
    // "other" is a new name, so this put would touch no existing entry. It must be refused all the
    // same, or one store could hold entries sealed under two keys.
    Outcome put =
        Tevuctl(c.setup->Args("put", {"--name", "other", "--value-stdin"}, c.key), "value-two");
    EXPECT_EQ(put.exit_code, 1);
    EXPECT_THAT(put.err, ::testing::StartsWith("tevuctl secret put: "));
    EXPECT_THAT(put.err, ::testing::EndsWith(c.message));
    Outcome rotate =
        Tevuctl(c.setup->Args("rotate", {"--name", "crm", "--value-stdin"}, c.key), "value-two");
    EXPECT_EQ(rotate.exit_code, 1);
    EXPECT_THAT(rotate.err, ::testing::EndsWith(c.message));
    Outcome del = Tevuctl(c.setup->Args("delete", {"--name", "crm", "--confirm", "sec_1"}, c.key));
    EXPECT_EQ(del.exit_code, 1);
    EXPECT_THAT(del.err, ::testing::EndsWith(c.message));
    EXPECT_EQ(c.setup->Files(), before);
  }
  EXPECT_EQ(s.Open("sec_1"), "value-one");
}

TEST(SecretEndToEnd, ConcurrentWritersBothSucceed) {
  CustodyDir s;
  ASSERT_EQ(Tevuctl({"secret", "keygen", "--out", s.key}).exit_code, 0);
  constexpr int kEach = 6;
  // Each thread fills its own vector and only reads `s`, so no lock is needed. The outcomes are
  // checked after both joins.
  auto writer = [&](std::string prefix, std::vector<Outcome>* out) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = prefix + std::to_string(i);
      // The value begins with its own name, "a0:" for a0, so a value stored under the wrong name
      // shows up below.
      out->push_back(Tevuctl(s.Args("put", {"--name", name, "--value-stdin"}),
                             name + ":" + std::string(70000, 'v')));
    }
  };
  std::vector<Outcome> a, b;
  std::thread ta(writer, "a", &a);
  std::thread tb(writer, "b", &b);
  ta.join();
  tb.join();
  for (const std::vector<Outcome>* side : {&a, &b}) {
    for (const Outcome& o : *side) EXPECT_EQ(o.exit_code, 0) << o.err;
  }
  Outcome list = Tevuctl(s.Args("list"));
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // 12 is twice `kEach` and has to change with it. An entry lost when one writer overwrote the
  // other's work would lower this count.
  EXPECT_THAT(list.out, HasSubstr("(12 reference(s); material is never listed)"));
  auto custody = secret::NewFileStore(
      s.store, *secret::LoadMasterKey(s.key, fsutil::RealFileSystem()), fsutil::RealFileSystem());
  ASSERT_TRUE(custody) << custody.error().Message();
  const std::vector<types::SecretRef> refs = *(*custody)->List("ops");
  ASSERT_EQ(refs.size(), 2u * kEach);
  for (const types::SecretRef& r : refs) {
    EXPECT_EQ(*(*custody)->Open("ops", r.secret_ref_id), r.name + ":" + std::string(70000, 'v'));
  }
}

}  // namespace
}  // namespace tevu::testing
