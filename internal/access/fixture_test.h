// Shared pieces of the access tests: a fixed clock, builders of requests,
// an approval register, a work store and a journal the tests can steer.
#ifndef TEVU_INTERNAL_ACCESS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_ACCESS_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/journal/journal.h"

namespace tevu::access::testing {

inline base::Time At(std::string_view rfc3339) { return *base::Parse(base::kRFC3339Nano, rfc3339); }

inline const base::Time kT0 = At("2026-03-01T10:00:00Z");
inline const base::Duration kHour = base::Duration::kHour;
inline const base::Duration kDay = base::Duration::kHour * 24;

// A pending just-in-time request as the raising side prepares it.
inline Request JIT(std::string id, std::string tenant = "t1", std::string actor = "a1") {
  Request r;
  r.request_id = std::move(id);
  r.tenant_id = std::move(tenant);
  r.actor_id = std::move(actor);
  r.capability = "mail.send";
  r.actions = base::List<types::Action>{types::Action::kRead, types::Action::kWrite};
  r.data_class = types::DataClassification::kInternal;
  r.tier = types::RiskTier::kR2;
  r.ttl = kHour;
  r.work_id = "w1";
  r.approval_id = "apr-" + r.request_id;
  r.state = State::kPending;
  r.created_at = kT0;
  return r;
}

inline Request Standing(std::string id, base::Duration review = kDay * 90) {
  Request r = JIT(std::move(id));
  r.duration = types::AccessDuration::kStanding;
  r.ttl = base::Duration();
  r.review_ttl = review;
  return r;
}

inline Request BreakGlass(std::string id, base::Duration ttl = base::Duration::kMinute * 10) {
  Request r = JIT(std::move(id));
  r.duration = types::AccessDuration::kBreakGlass;
  r.ttl = ttl;
  return r;
}

inline Request Scheduled(std::string id, Window w = {"09:00", "17:00", "Europe/Berlin"}) {
  Request r = JIT(std::move(id));
  r.duration = types::AccessDuration::kScheduledWindow;
  r.window = std::move(w);
  return r;
}

// `r` granted at `at` by p1 (the fields a grant decision sets).
inline Request Granted(Request r, base::Time at) {
  r.state = State::kGranted;
  r.decided_by = base::List<std::string>{"p1"};
  r.decided_at = at;
  if (internal::ShapeOf(r) == types::AccessDuration::kStanding) {
    r.expires_at = at.Add(internal::GrantedReviewTTL(r));
  } else {
    r.expires_at = at.Add(internal::GrantedTTL(r));
  }
  r.review_required = internal::ShapeOf(r) == types::AccessDuration::kBreakGlass;
  r.reason = "ok";
  return r;
}

// The approval register as the raising side fills it.
class FakeApprovals final : public Approvals {
 public:
  // Raises the pending approval that governs `r`, as the gateway does.
  types::Approval Raise(const Request& r) {
    types::Approval a;
    a.approval_id = r.approval_id;
    a.tenant_id = r.tenant_id;
    a.work_id = r.work_id;
    a.intent_id = IntentIDFor(r.request_id);
    a.requester = r.actor_id;
    a.state = types::ApprovalState::kPending;
    a.payload_hash = ShownDigest(r);
    a.expires_at = kT0.Add(kDay);
    approvals_[{a.tenant_id, a.approval_id}] = a;
    return a;
  }
  void Put(const types::Approval& a) { approvals_[{a.tenant_id, a.approval_id}] = a; }
  // Answers `a` for (tenant, its id), whatever tenant it names itself.
  void PutAt(const std::string& tenant, const types::Approval& a) {
    approvals_[{tenant, a.approval_id}] = a;
  }

  base::Result<types::Approval> Get(std::string_view tenant, std::string_view id) const override {
    auto it = approvals_.find({std::string(tenant), std::string(id)});
    if (it == approvals_.end()) return base::Error::New("approval: approval not found");
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, types::Approval> approvals_;
};

// Work items by (tenant, id).
class FakeWork final : public WorkReader {
 public:
  void Put(types::Work w) { items_[{w.tenant_id, w.work_id}] = std::move(w); }
  base::Result<types::Work> Get(std::string_view tenant, std::string_view id) override {
    auto it = items_.find({std::string(tenant), std::string(id)});
    if (it == items_.end()) {
      return base::Error::New(
          base::text::Sprintf("work: not found: work %q in tenant %q", id, tenant));
    }
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, types::Work> items_;
};

// The journal's own memory store, with a switch that makes it refuse every
// record and a hook that runs before each record is taken.
class SteeredJournal final : public journal::Store {
 public:
  std::optional<base::Error> refuse;
  std::function<void(const journal::AuditRecord&)> before_record;

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_->ByIntent(id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_->Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return inner_->Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    if (before_record) before_record(rec);
    if (refuse) return *refuse;
    return inner_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_->Seal(id); }

 private:
  std::unique_ptr<journal::JournalStore> inner_ = journal::NewMemStore();
};

// A register directory with a fake clock, approvals, work and a journal.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(kT0) {}

  Options Opts() {
    Options o;
    o.dir = dir_.path();
    o.approvals = &approvals_;
    o.journal = &journal_;
    o.bundle_id = "bundle-1";
    o.work = &work_;
    o.clock = &clock_;
    return o;
  }
  std::unique_ptr<AccessStore> MustOpen() {
    auto st = NewFileStore(Opts());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *std::move(st) : nullptr;
  }
  // Closes `st` and opens the register again: every operation must leave a
  // register that re-verifies.
  std::unique_ptr<AccessStore> Reopen(std::unique_ptr<AccessStore>& st) {
    EXPECT_TRUE(st->Close());
    st.reset();
    return MustOpen();
  }
  // Raises the governing approval, then creates the request.
  base::Result<Request> Raise(AccessStore& st, const Request& r) {
    approvals_.Raise(r);
    return st.Create(r);
  }
  std::string Path(std::string_view name) const { return dir_.Join(name); }
  std::string Read(std::string_view name) const {
    auto data = base::fs::ReadFile(Path(name));
    return data ? *data : std::string();
  }
  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(base::fs::WriteFile(Path(name), data, 0600));
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string all = Read(internal::kLinesFile);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  base::testing::TempDir dir_;
  base::FakeClock clock_;
  FakeApprovals approvals_;
  FakeWork work_;
  SteeredJournal journal_;
};

}  // namespace tevu::access::testing

#endif  // TEVU_INTERNAL_ACCESS_FIXTURE_TEST_H_
