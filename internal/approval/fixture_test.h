// Shared pieces of the approval tests: a directory of actors, a fixed clock
// and builders of approvals.
#ifndef TEVU_INTERNAL_APPROVAL_FIXTURE_TEST_H_
#define TEVU_INTERNAL_APPROVAL_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/approval/approval.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"

namespace tevu::approval::testing {

inline base::Time At(std::string_view rfc3339) { return *base::Parse(base::kRFC3339Nano, rfc3339); }

inline const base::Time kT0 = At("2026-03-01T10:00:00Z");
inline const base::Duration kHour = base::Duration::kHour;

// Actors registered per tenant, answered as the actor directory would.
class FakeDirectory final : public ActorLookup {
 public:
  void AddPerson(const std::string& tenant, const std::string& id) {
    actors_[{tenant, id}] = ActorIdentity{.kind = types::ActorKind::kHuman};
  }
  void AddAgent(const std::string& tenant, const std::string& id, const std::string& sponsor,
                const std::string& family) {
    ActorIdentity a{.kind = types::ActorKind::kAgent, .sponsor = sponsor};
    if (!family.empty()) {
      a.model = types::ModelRef{"prov", family, family + "-1", types::ModelSource()};
    }
    actors_[{tenant, id}] = a;
  }
  void Add(const std::string& tenant, const std::string& id, ActorIdentity a) {
    actors_[{tenant, id}] = std::move(a);
  }

  bool IsHuman(std::string_view tenant, std::string_view id) const override {
    auto [a, found] = LookupActor(tenant, id);
    return found && a.kind == types::ActorKind::kHuman;
  }
  std::pair<ActorIdentity, bool> LookupActor(std::string_view tenant,
                                             std::string_view id) const override {
    auto it = actors_.find({std::string(tenant), std::string(id)});
    if (it == actors_.end()) return {ActorIdentity{}, false};
    return {it->second, true};
  }

 private:
  std::map<std::pair<std::string, std::string>, ActorIdentity> actors_;
};

// Only persons, through the narrower interface.
class FakeHumans final : public HumanLookup {
 public:
  bool IsHuman(std::string_view, std::string_view id) const override { return id.starts_with("p"); }
};

// A pending approval as a gateway raises it.
inline Approval Pending(std::string id, std::string intent = "i1", std::string requester = "a1",
                        std::string tenant = "t1") {
  Approval a;
  a.approval_id = std::move(id);
  a.tenant_id = std::move(tenant);
  a.work_id = "w1";
  a.intent_id = std::move(intent);
  a.requester = std::move(requester);
  a.payload_hash = "ph";
  a.bundle_hash = "bh";
  a.engine_version = "e1";
  return a;
}

inline types::ManagerEntry Manager(std::string id, types::ManagerRole role,
                                   types::ActorKind kind = types::ActorKind::kHuman,
                                   bool primary = false) {
  return types::ManagerEntry{std::move(id), kind, role, primary};
}

// A register directory with a fake clock and a directory of actors.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(kT0) {}

  base::Result<std::unique_ptr<FileStore>> Open(const PolicyLookup* policies = nullptr) {
    return OpenFileStore(dir_.path(), Decider{&actors_, policies}, &clock_,
                         fsutil::RealFileSystem());
  }
  // Opens the register, failing the test when it does not open.
  std::unique_ptr<FileStore> MustOpen(const PolicyLookup* policies = nullptr) {
    auto st = Open(policies);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *std::move(st) : nullptr;
  }
  // Closes `st` and opens the register again: every operation must leave a
  // register that re-verifies.
  std::unique_ptr<FileStore> Reopen(std::unique_ptr<FileStore>& st,
                                    const PolicyLookup* policies = nullptr) {
    EXPECT_TRUE(st->Close());
    st.reset();
    return MustOpen(policies);
  }
  std::string Path(std::string_view name) const { return dir_.Join(name); }
  std::string Read(std::string_view name) const {
    auto data = base::fs::ReadFile(Path(name));
    return data ? *data : std::string();
  }
  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(base::fs::WriteFile(Path(name), data, 0600));
  }

  base::testing::TempDir dir_;
  base::FakeClock clock_;
  FakeDirectory actors_;
};

}  // namespace tevu::approval::testing

#endif  // TEVU_INTERNAL_APPROVAL_FIXTURE_TEST_H_
