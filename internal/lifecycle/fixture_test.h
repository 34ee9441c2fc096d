// Shared fixtures of the lifecycle tests.
#ifndef TEVU_INTERNAL_LIFECYCLE_FIXTURE_TEST_H_
#define TEVU_INTERNAL_LIFECYCLE_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/time/time.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/record.h"

namespace tevu::lifecycle::testing {

// A text that does not parse records a non-fatal failure showing the text and yields a zero Time,
// so the calling test runs on. EXPECT is used because gtest's ASSERT macros need a function
// returning void.
inline base::Time T(std::string_view text) {
  auto t = base::Parse(base::kRFC3339Nano, text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time();
}

// Binary mode keeps the bytes exactly as stored, with no newline translation. A file that cannot
// be opened gives an empty string and no test failure here.
inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(TEVU_LIFECYCLE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record that passes Validate: a credential released by "secret-store", a
// surface released by "surface-registry" and a mailbox a person closes.
inline Record ValidRecord() {
  Record r;
  r.agent_id = "agent-7";
  r.tenant_id = "acme";
  r.display_name = "Invoice bot";
  r.manager = "alice";
  r.model = {.provider = "anthropic", .family = "claude", .model = "claude-x", .source = ""};
  r.work.description = "reconciles invoices";
  r.scopes = {Scope{.capability = "billing.invoice", .max_tier = "R2", .actions = {"read"}}};
  // The third holding has no revoker, so planning always makes it a manual step. The first two
  // become programmatic only when revokers with those names and kinds are in Options; with none
  // wired, all three are manual.
  r.holdings = {
      Holding{.kind = "credential", .locator = "sec_1", .revoker = "secret-store"},
      Holding{.kind = "surface", .locator = "mbx-1", .revoker = "surface-registry"},
      Holding{
          .kind = "mailbox", .locator = "bot@acme.example", .human_action = "close the mailbox"},
  };
  r.onboarded_at = T("2026-03-04T05:06:07Z");
  r.onboarded_by = "ops-1";
  r.policy_bundle_id = "bundle-1";
  return r;
}

// A revoker answering what it is told, counting its calls.
class FakeRevoker final : public Revoker {
 public:
  FakeRevoker(std::string name, std::string kind)
      : name_(std::move(name)), kind_(std::move(kind)) {}
  // Exact match on one kind: a fake named "secret-store" must be built with kind "credential" to
  // be given the first holding of ValidRecord.
  bool Handles(std::string_view kind) const override { return kind == kind_; }
  std::string Name() const override { return name_; }
  base::Result<Evidence> Revoke(const base::Context*, const Holding& h) override {
    // Counted and copied before the failure check, so failed attempts show up in calls and seen
    // too.
    ++calls;
    seen.push_back(h);
    if (fail) return base::Error::New("provider down");
    // The fixed time keeps results repeatable. Setting confirm to false gives evidence of an
    // unconfirmed release, which is a different outcome from the error that fail produces.
    return Evidence{confirm, detail, T("2026-05-01T10:00:01Z")};
  }
  int calls = 0;
  bool fail = false;
  bool confirm = true;
  std::string detail = "released";
  std::vector<Holding> seen;

 private:
  std::string name_;
  std::string kind_;
};

}  // namespace tevu::lifecycle::testing

#endif  // TEVU_INTERNAL_LIFECYCLE_FIXTURE_TEST_H_
