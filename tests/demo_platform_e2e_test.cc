// The platform demo as an operator runs it: the built binary on a fresh state
// directory, then the coverage command over the pristine copy it left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/matchers.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Plays the operator's part from key creation to a refused second run, with the built binary doing
// the work at each stage. The fixture stores a credential, registers capabilities and a resource
// that refer to one another through a shared registry, and writes the keys, so that one argument
// list can start the demo. The test then feeds the journal copy and the rail evidence left by that
// run to the coverage command and compares the two figures. Later checks search the captured
// output for secrets and compare the state directory before and after the second run, so their
// order matters.
Outcome Tevuctl(const std::vector<std::string>& args, std::string stdin_text = "") {
  return RunBinary(TevuctlPath(), args, RunOptions{.stdin_text = std::move(stdin_text)});
}

// Holds the paths and secrets shared by the setup commands, the demo run and the leak search.
// SetUp creates the keys, custody store and registry but leaves the state, pristine and evidence
// paths to the demo itself.
class DemoPlatformE2E : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp at once, and GoogleTest then skips the test body, so
  // the demo never runs on a half-built registry.
  void SetUp() override {
    ASSERT_EQ(Tevuctl({"secret", "keygen", "--out", master_}).exit_code, 0);
    // The credential goes in through standard input, not as an argument. The printed reference is
    // needed by the capability loop below, so this step must come first.
    Outcome put = Tevuctl({"secret", "put", "--store", store_, "--master-key", master_, "--tenant",
                           "tenant-demo", "--name", "rail-key", "--value-stdin"},
                          credential_);
    ASSERT_EQ(put.exit_code, 0) << put.err;
    size_t at = put.out.find("secret_ref: ");
    ASSERT_NE(at, std::string::npos);
    // The label "secret_ref: " is 12 characters long, so the value starts at at + 12, and
    // subtracting at and 12 from the newline's position leaves its length without the line end.
    const std::string ref = put.out.substr(at + 12, put.out.find('\n', at) - at - 12);
    struct Cap {
      std::string id, tier, custody, actions;
    };
    // The four entries share one secret reference and differ in tier, custody and action:
    // rail.observe is the one with pass_through custody, and rail.permission the one with tier R3
    // and the write action.
    for (const Cap& c : {Cap{"rail.settle", "R2", "inline", "invoke"},
                         Cap{"rail.review", "R2", "inline", "invoke"},
                         Cap{"rail.observe", "R2", "pass_through", "invoke"},
                         Cap{"rail.permission", "R3", "inline", "write"}}) {
      Outcome add = Tevuctl({"capability",    "add",
                             "--registry",    registry_,
                             "--id",          c.id,
                             "--version",     "1.0.0",
                             "--kind",        "tool",
                             "--tier",        c.tier,
                             "--owner",       "ops@example.com",
                             "--endpoint",    "https://rail.example.test/" + c.id,
                             "--egress",      "rail.example.test",
                             "--actions",     c.actions,
                             "--secret-ref",  ref,
                             "--inject-name", "Authorization",
                             "--custody",     c.custody});
      ASSERT_EQ(add.exit_code, 0) << add.err;
    }
    Outcome res =
        Tevuctl({"resource", "add", "--registry", registry_, "--tenant", "tenant-demo",
                 "--resource-id", "res_settlements", "--kind", "table", "--locator",
                 "db.settlements", "--data-class", "internal", "--owner", "finance@example.com"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    // The raw 40 bytes stay in auth_key_ for signing tokens, while the file gets their Base64
    // text. Both must come from the same draw, or Token would sign with a key the demo does not
    // hold.
    base::Result<std::string> raw = base::crypto::RandomBytes(40);
    ASSERT_TRUE(raw);
    auth_key_ = *raw;
    ASSERT_TRUE(base::fs::WriteFile(auth_, base::encoding::Base64Encode(auth_key_), 0600));
    ASSERT_EQ(Tevuctl({"keygen", "--out", witness_}).exit_code, 0);
  }

  std::vector<std::string> Args() const {
    return {"demo-platform", "--registry", registry_, "--store",       store_,   "--master-key",
            master_,         "--auth-key", auth_,     "--witness-key", witness_, "--state",
            state_,          "--pristine", pristine_, "--evidence",    evidence_};
  }

  // The bearer token the gateway and the console accept for `actor`.
  std::string Token(const std::string& actor) const {
    // The signature covers the tenant, the byte 0x1f and the actor, while the visible token
    // separates its parts with colons. Ending the literal right after \x1f matters: a hex escape
    // takes in any hex digits that follow it, so an actor starting with "a" must be joined at run
    // time.
    return "tenant-demo:" + actor + ":" +
           base::encoding::HexEncode(
               base::crypto::HmacSha256(auth_key_, "tenant-demo\x1f" + actor));
  }

  // Must stay the first member: members are initialised in declaration order, and the path members
  // below call tmp_.Join in their initialisers.
  base::testing::TempDir tmp_;
  std::string master_ = tmp_.Join("master.key");
  std::string store_ = tmp_.Join("custody");
  std::string registry_ = tmp_.Join("registry.json");
  std::string auth_ = tmp_.Join("auth.key");
  std::string witness_ = tmp_.Join("witness.key");
  std::string state_ = tmp_.Join("state");
  std::string pristine_ = tmp_.Join("pristine");
  std::string evidence_ = tmp_.Join("rail-evidence.json");
  std::string credential_ = "platform-rail-credential-51d0";
  std::string auth_key_;
};

TEST_F(DemoPlatformE2E, FreshStateRunThenCoverageOverThePristineCopy) {
  Outcome run = Tevuctl(Args());
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, Not(HasSubstr("FAIL:")));
  EXPECT_THAT(run.out,
              HasSubstr("\n=== AP/TREASURY ACCEPTANCE OUTCOMES (each observed above) ===\n"));
  // Two figures are accepted. With the 4 rail-confirmed effects checked below, 4/11 gives 3636
  // basis points and 4/10 gives 4000; the comparison with the coverage command then holds it to
  // whichever figure this run printed.
  EXPECT_THAT(run.out, base::testing::ContainsMatch(
                           "\n  coverage: +(3636 basis points \\(36\\.36%\\)|4000 basis "
                           "points \\(40\\.00%\\))\n"));

  Outcome cov =
      Tevuctl({"coverage", "--journal", pristine_, "--tenant", "tenant-demo", "--rail", evidence_});
  ASSERT_EQ(cov.exit_code, 0) << cov.err;
  EXPECT_THAT(cov.out, HasSubstr("governance events:         5 "));
  EXPECT_THAT(cov.out, HasSubstr("rail-confirmed:          4 "));
  // The same figure as the run printed.
  const size_t at = run.out.find("\n  coverage:                            ");
  ASSERT_NE(at, std::string::npos);
  // The 40 skips the searched text, from its leading newline through the padding. The search for
  // the line end starts at at + 1 because at is itself a newline; finding that one would make the
  // length wrap around to a huge value.
  const std::string figure = run.out.substr(at + 40, run.out.find('\n', at + 1) - at - 40);
  EXPECT_THAT(cov.out, HasSubstr("coverage:                  " + figure + "\n"));

  // The journal in the state directory no longer passes the integrity check once the demo has run,
  // which is why the coverage above had to read the pristine copy.
  Outcome tampered = Tevuctl({"coverage", "--journal", base::fs::Join(state_, "journal"),
                              "--tenant", "tenant-demo", "--rail", evidence_});
  EXPECT_EQ(tampered.exit_code, 1);
  EXPECT_THAT(tampered.err, HasSubstr("stored file failed integrity verification"));

  // The key is listed both as raw bytes and as the Base64 text stored in its file, since either
  // could be printed.
  std::vector<std::string> secrets = {credential_, auth_key_,
                                      base::encoding::Base64Encode(auth_key_)};
  for (const char* actor :
       {"operator@platform.example.com", "manager@platform.example.com", "agent-demo-1"}) {
    secrets.push_back(Token(actor));
  }
  // Six secrets in four forms make 24 searches: as is, padded Base64, unpadded URL-safe Base64 and
  // hex. Only standard output is searched, since standard error was already required to be empty.
  for (const std::string& s : secrets) {
    for (const std::string& form :
         {s, base::encoding::Base64Encode(s),
          base::encoding::Base64Encode(s, base::encoding::Base64::kRawURL),
          base::encoding::HexEncode(s)}) {
      EXPECT_EQ(run.out.find(form), std::string::npos) << "stdout holds " << form;
    }
  }

  // A second run on the same state is refused before any store is written.
  const std::map<std::string, std::string> before = base::testing::ReadTree(state_);
  // An empty snapshot would let the final comparison pass without proving anything, so the first
  // run must have left files here.
  ASSERT_THAT(before, Not(IsEmpty()));
  Outcome again = Tevuctl(Args());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, StartsWith("tevuctl demo-platform: the journal directory "));
  // The snapshot maps names to contents, so an added, removed or rewritten file would all break
  // the equality.
  EXPECT_EQ(base::testing::ReadTree(state_), before);
}

}  // namespace
}  // namespace tevu::testing
