/*
 * Drives the command-line entry point in process to check that the demo command completes one
 * action using a stored credential. The fixture builds its state through the same commands: a
 * master key first, then a secret encoded in custody under it, then a registry entry that refers
 * to that secret. These steps share no in-memory objects, only paths under one temporary directory
 * and the reference parsed from the put command's output.
 */
#include "internal/tevuctl/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/flock/flock.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Empty stdin_text gives the command immediate end of input. The output is copied out of the local
// streams, so a Ran stays valid after they are gone.
Ran RunWith(std::vector<std::string> args, std::string stdin_text = "") {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  Io io{in, out, err, Env()};
  int code = Run(args, io);
  return {code, out.str(), err.str()};
}

// A master key, a credential in custody and a registry holding "rail.echo",
// which injects the credential into the Authorization header.
class DemoTest : public ::testing::Test {
 protected:
  // The key must come first because storing the credential passes its path as --master-key. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    Ran key = RunWith({"secret", "keygen", "--out", key_});
    ASSERT_EQ(key.code, 0) << key.err;
    secret_ref_ = PutSecret(credential_);
    ASSERT_THAT(secret_ref_, StartsWith("sec_"));
  }

  // Returns a value, so it can use EXPECT but not ASSERT; without a label in the output it yields
  // "", which the prefix check in SetUp rejects.
  std::string PutSecret(const std::string& value, const std::string& name = "rail-key") {
    Ran put = RunWith({"secret", "put", "--store", store_, "--master-key", key_, "--tenant", "acme",
                       "--name", name, "--value-stdin"},
                      value);
    EXPECT_EQ(put.code, 0) << put.err;
    size_t at = put.out.find("secret_ref: ");
    if (at == std::string::npos) return "";
    // 12 is the length of "secret_ref: ". With the label at 0 and "sec_ab" after it, start is 12,
    // the newline is at 18 and 6 characters are taken. If no newline follows, substr stops at the
    // end of the output.
    size_t start = at + 12;
    return put.out.substr(start, put.out.find('\n', start) - start);
  }

  Ran AddCapability(std::vector<std::string> more) {
    std::vector<std::string> args = {"capability", "add",
                                     "--registry", registry_,
                                     "--id",       "rail.echo",
                                     "--version",  "1.0.0",
                                     "--kind",     "tool",
                                     "--tier",     "R2",
                                     "--owner",    "ops@example.com",
                                     "--endpoint", "https://rail.example.test/echo",
                                     "--egress",   "rail.example.test",
                                     "--actions",  "invoke"};
    args.insert(args.end(), more.begin(), more.end());
    return RunWith(args);
  }

  void AddHeaderCapability() {
    Ran cap = AddCapability(
        {"--secret-ref", secret_ref_, "--inject", "header", "--inject-name", "Authorization"});
    ASSERT_EQ(cap.code, 0) << cap.err;
  }

  std::vector<std::string> DemoArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"demo",   "--registry",   registry_, "--store",
                                     store_,   "--master-key", key_,      "--journal",
                                     journal_, "--tenant",     "acme"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Must stay declared before the paths below, whose initializers call tmp_.Join in declaration
  // order.
  base::fs::testing::TempDir tmp_;
  std::string key_ = tmp_.Join("master.key");
  std::string store_ = tmp_.Join("custody");
  std::string registry_ = tmp_.Join("registry.json");
  std::string journal_ = tmp_.Join("journal");
  std::string credential_ = "tok_live_9f8e7d6c5b4a";
  std::string secret_ref_;
};

TEST_F(DemoTest, RunsOneGovernedActionAndPasses) {
  AddHeaderCapability();
  const std::string evidence = tmp_.Join("rail.json");
  Ran demo = RunWith(DemoArgs({"--evidence", evidence}));
  EXPECT_EQ(demo.code, 0) << demo.out << demo.err;
  EXPECT_THAT(demo.out, HasSubstr("journal on disk: clean"));
  // The surrounding newlines require the verdict to be a complete line of its own, with output
  // before it.
  EXPECT_THAT(demo.out, HasSubstr("\nPASS: the agent acted without ever holding the credential\n"));
  EXPECT_EQ(demo.err, "");
}

}  // namespace
}  // namespace tevu::tevuctl
