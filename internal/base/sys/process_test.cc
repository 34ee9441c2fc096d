/*
 * Checks process starting, output capture, deadlines, killing and command-line quoting by having
 * the test binary start itself as the child. main sends a run whose second argument is "--child"
 * to RunChild, which acts out one mode and returns its exit code; any other run goes to
 * GoogleTest. SelfArgs and RunSelf build such argument lists, and Framed serves both sides: the
 * child prints with it and the parent builds the expected text with it. The WindowsCommandLine
 * test and the refused starts need no child to run.
 */
#include "internal/base/sys/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sys/path.h"

namespace tevu::base::sys {
namespace {

// Each argument as "<length>:<bytes>\n".
std::string Framed(const std::vector<std::string>& args) {
  std::string out;
  // The length in front keeps boundaries visible when an argument is empty or holds a newline
  // itself: {"a\n", ""} gives "2:a\n\n0:\n", which no other list produces.
  for (const std::string& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

// The child's part: `self --child MODE ARG...`.
//   echo CODE ARG...  prints each ARG as "<length>:<bytes>\n", the number of
//                     bytes on standard input, writes to standard error and
//                     exits with CODE;
//   flood N           prints N bytes;
//   env NAME...       prints each variable's value framed, "<unset>" for one
//                     the environment lacks;
//   stall             prints "ready" and waits to be killed.
int RunChild(int argc, char** argv) {
  UseBinaryStandardStreams();
  // On Windows exactly as the system hands them over: the wide command line
  // split by the system's own rules.
  std::vector<std::string> args = ProgramArguments(argc, argv).value();
  // args[0] is the program name and args[1] is "--child", so the mode is args[2] and its own
  // arguments start at args[3].
  const std::string mode = args.size() > 2 ? args[2] : "";
  if (mode == "flood" && args.size() == 4) {
    const std::string chunk(1000, 'f');
    // Whole chunks are written until less than one is left: 2500 goes out as 1000, 1000 and 500. A
    // count of zero, or text that is no number, prints nothing.
    for (long left = std::atol(args[3].c_str()); left > 0; left -= 1000) {
      std::fwrite(chunk.data(), 1, static_cast<size_t>(std::min(left, 1000L)), stdout);
    }
    return 0;
  }
  if (mode == "env") {
    std::vector<std::string> values;
    for (size_t i = 3; i < args.size(); ++i) {
      // A null pointer means the variable is absent, while one set to nothing comes back as "".
      // Framed, they read "7:<unset>" and "0:", so the parent can tell them apart.
      const char* v = std::getenv(args[i].c_str());
      values.push_back(v == nullptr ? "<unset>" : v);
    }
    const std::string out = Framed(values);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "stall") {
    std::fputs("ready\n", stdout);
    // Standard output is a pipe here, hence buffered; without the flush "ready" would stay in this
    // process while it sleeps and the parent would never see it.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // 100 marks a malformed call, a status that no test expects. The size check also makes the
  // begin() + 4 below valid; with exactly four arguments the list is simply empty.
  if (mode != "echo" || args.size() < 4) return 100;
  std::string out = Framed(std::vector<std::string>(args.begin() + 4, args.end()));
  size_t in = 0;
  while (std::fgetc(stdin) != EOF) ++in;
  out += "stdin=" + std::to_string(in) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Shows up in a captured result if standard error were ever mixed into the output.
  std::fputs("this goes nowhere\n", stderr);
  return std::atoi(args[3].c_str());
}

// The name in args[0] is only what the child sees as its own; the program actually started is the
// ExecutablePath() passed beside it.
std::vector<std::string> SelfArgs(std::vector<std::string> tail) {
  std::vector<std::string> args = {"tevu_base_sys_test", "--child"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// Everything the child prints until its output ends.
std::string ReadToEnd(Child& child) {
  std::string out;
  while (!child.OutputEnded()) {
    // With no deadline in reach, an empty result can only mean that the output has ended, which
    // the loop condition then sees.
    Result<std::string> got = child.Read(std::chrono::steady_clock::time_point::max());
    EXPECT_TRUE(got) << got.error().Message();
    // A failed read may leave OutputEnded false, so going on could loop forever, and there is no
    // value to append.
    if (!got) break;
    out += *got;
  }
  return out;
}

// Changes this process's own environment, replacing an existing value, so it must run before the
// child that should inherit it is started.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(ChildTest, SeesTheCallersEnvironmentWithTheExtraVariablesOverIt) {
  SetEnv("TEVU_CHILD_KEPT", "kept");
  SetEnv("TEVU_CHILD_REPLACED", "old");
  // One entry replaces an inherited variable, one has a second "=" that belongs to the value ("a=b
  // c"), and one sets an empty value, which must not count as unset.
  const ChildOptions options = {
      .env = {"TEVU_CHILD_REPLACED=new", "TEVU_CHILD_ADDED=a=b c", "TEVU_CHILD_EMPTY="}};
  Result<Child> child =
      Child::Start(ExecutablePath(),
                   SelfArgs({"env", "TEVU_CHILD_KEPT", "TEVU_CHILD_REPLACED", "TEVU_CHILD_ADDED",
                             "TEVU_CHILD_EMPTY", "TEVU_CHILD_MISSING"}),
                   options);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(ReadToEnd(*child), Framed({"kept", "new", "a=b c", "", "<unset>"}));
  Result<ChildExit> ended = child->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_FALSE(ended->killed);
}

TEST(ChildTest, ReadReturnsWhatArrivedByTheDeadlineAndKillEndsTheChild) {
  Result<Child> child = Child::Start(ExecutablePath(), SelfArgs({"stall"}));
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // A pipe may deliver the six bytes of "ready\n" in pieces, so reads are joined until all are
  // there. The five minutes only keep a broken child from hanging the test.
  while (out.size() < 6 && !child->OutputEnded() && std::chrono::steady_clock::now() < patience) {
    Result<std::string> got = child->Read(patience);
    ASSERT_TRUE(got) << got.error().Message();
    out += *got;
  }
  ASSERT_EQ(out, "ready\n");
  // Nothing more comes: the read gives up at its deadline with nothing.
  Result<std::string> none =
      child->Read(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(child->OutputEnded());

  ASSERT_TRUE(child->Kill());
  Result<ChildExit> ended = child->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(ended->killed);
  EXPECT_EQ(ended->exit_code, -1);
  // The output ends with the child.
  EXPECT_EQ(ReadToEnd(*child), "");
  EXPECT_TRUE(child->OutputEnded());
}

TEST(ChildTest, WaitReportsTheExitCodeAndKillAfterTheEndIsNoError) {
  Result<Child> child = Child::Start(ExecutablePath(), SelfArgs({"echo", "7", "x"}));
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(ReadToEnd(*child), "1:x\nstdin=0\n");
  ASSERT_TRUE(child->Kill());  // ended by itself, not yet reaped
  // The second pass asks again after the child has been reaped and must get the same answer.
  for (int i = 0; i < 2; ++i) {
    Result<ChildExit> ended = child->Wait();
    ASSERT_TRUE(ended) << ended.error().Message();
    EXPECT_EQ(ended->exit_code, 7);
    EXPECT_FALSE(ended->killed);
  }
  EXPECT_TRUE(child->Kill());
}

TEST(ChildTest, AMovedChildIsOwnedOnce) {
  Result<Child> started = Child::Start(ExecutablePath(), SelfArgs({"echo", "0"}));
  ASSERT_TRUE(started) << started.error().Message();
  Child child = *std::move(started);
  Result<Child> other = Child::Start(ExecutablePath(), SelfArgs({"stall"}));
  ASSERT_TRUE(other) << other.error().Message();
  child = *std::move(other);  // the first is killed and reaped here
  ASSERT_TRUE(child.Kill());
  Result<ChildExit> ended = child.Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  // True only if the assignment handed over the stalled child: the echo child could have ended by
  // itself with status 0.
  EXPECT_TRUE(ended->killed);
}

Result<Captured> RunSelf(std::vector<std::string> tail, size_t max_out = 1 << 20) {
  const std::string self = ExecutablePath();
  std::vector<std::string> args = {"tevu_base_sys_test", "--child"};
  args.insert(args.end(), tail.begin(), tail.end());
  return RunCapture(self, args, max_out);
}

TEST(RunCaptureTest, ArgumentsArriveExactlyAndOnlyStandardOutputIsKept) {
  const std::vector<std::string> awkward = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "trailing\\",
      "trailing space\\",
      "back\\\\\"slash",
      "\\\\server\\share\\",
      "C:\\Program Files\\x",
      "semi;colon&amp|pipe<gt>",
      "%PATH% $HOME `cmd` *?",
      "caf\xc3\xa9 \xe2\x82\xac",
      "\"",
      "\\\"",
  };
  std::vector<std::string> tail = {"echo", "0"};
  tail.insert(tail.end(), awkward.begin(), awkward.end());
  Result<Captured> ran = RunSelf(tail);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, Framed(awkward) + "stdin=0\n");
}

TEST(RunCaptureTest, ReportsTheExitCode) {
  Result<Captured> ran = RunSelf({"echo", "3"});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "stdin=0\n");
}

TEST(RunCaptureTest, KeepsTheBoundAndDrainsTheRest) {
  // Far more than a pipe holds: the child would block if it were not drained.
  Result<Captured> ran = RunSelf({"flood", "300000"}, 10);
  ASSERT_TRUE(ran) << ran.error().Message();
  // Status 0 shows that the child got through all 300000 bytes instead of being cut off after the
  // ten that are kept.
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, "ffffffffff");
}

TEST(RunCaptureTest, RefusesWhatCannotBeStarted) {
  const std::string self = ExecutablePath();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::string missing = self + "-no-such-program";
  // The first reason comes from the system and varies, so only the prefix is compared. The
  // explicit length 3 is needed because a string built from the bare literal would stop at the
  // NUL.
  const Case cases[] = {
      {missing, {"x"}, "start " + missing + ": "},
      {self, {}, "start " + self + ": no arguments"},
      {self, {"x", std::string("a\0b", 3)}, "start " + self + ": an argument holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<Captured> ran = RunCapture(c.program, c.args, 100);
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error().Message(), ::testing::StartsWith(c.prefix));
  }
  // In turn: no "=", an empty name, and a NUL byte inside the value.
  for (const std::string& entry :
       {std::string("NOEQUALS"), std::string("=value"), std::string("A=b\0c", 5)}) {
    SCOPED_TRACE(entry);
    Result<Child> child = Child::Start(self, std::vector<std::string>{"x"}, {.env = {entry}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(),
              "start " + self + ": an environment entry is not NAME=value");
  }
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatTheParserWouldSplitOrStrip) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"git", "rev-parse", "HEAD"}, "git rev-parse HEAD"},
      {{"C:\\Program Files\\Git\\cmd\\git.exe", "x"}, "\"C:\\Program Files\\Git\\cmd\\git.exe\" x"},
      {{"C:\\tools\\", "x"}, "C:\\tools\\ x"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b"}, "p \"a b\""},
      {{"p", "a\\b"}, "p a\\b"},
      {{"p", "a\\b c\\"}, "p \"a\\b c\\\\\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {{"p", "tab\t"}, "p \"tab\t\""},
      {{"p", "line\nbreak"}, "p \"line\nbreak\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> line = WindowsCommandLine(c.args);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, c.want);
  }
  Result<std::string> quoted_name = WindowsCommandLine(std::vector<std::string>{"a\"b", "x"});
  ASSERT_FALSE(quoted_name);
  EXPECT_EQ(quoted_name.error().Message(), "program name \"a\\\"b\" holds a double quote");
}

}  // namespace
}  // namespace tevu::base::sys

// This binary is also the child of the RunCapture tests.
int main(int argc, char** argv) {
  // Has to come before GoogleTest starts, or the child would run the whole suite, start children
  // of its own and print test output into the pipe.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
    return tevu::base::sys::RunChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
