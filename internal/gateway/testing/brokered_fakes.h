// Fakes for the tests of brokered execution: an executor that counts its
// calls and answers what the test set, and a work store that offers only the
// operations every work store has.
#ifndef TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_
#define TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/credentials/broker.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"
#include "internal/work/work.h"

namespace tevu::gateway::testing {

// The open work item "w1" of tenant "acme", assigned to "agent-1" under
// the sponsor "mgr-1", with a budget of 100.
inline types::Work OpenWork() {
  return types::Work{.work_id = "w1",
                     .tenant_id = "acme",
                     .title = "rent",
                     .state = types::WorkState::kOpen,
                     .sponsor = "mgr-1",
                     .assignee = "agent-1",
                     .budget_usd = 100};
}

// Counts its calls and answers the outcome or the error last set; a delay
// or a hook (run before answering, outside the fake's lock) lets a test hold
// the call open. Thread-safe.
class CountingExecutor final : public Executor {
 public:
  base::Result<Outcome> Execute(const base::Context*, const ExecutionRequest& req) override {
    std::function<void()> hook;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard<std::mutex> l(mu_);
      ++calls_;
      last_ = req;
      hook = hook_;
      delay = delay_;
    }
    if (hook) hook();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return *err_;
    return outcome_;
  }

  void SetOutcome(Outcome o) {
    std::lock_guard<std::mutex> l(mu_);
    outcome_ = std::move(o);
    err_.reset();
  }
  void SetError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    err_ = std::move(e);
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    delay_ = d;
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
  }
  int Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  ExecutionRequest LastRequest() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;  // guarded by mu_
  ExecutionRequest last_;
  Outcome outcome_;
  std::optional<base::Error> err_;
  std::chrono::milliseconds delay_{0};
  std::function<void()> hook_;
};

// Passes everything to a real store but cannot cancel a reservation: it
// offers the intent-owned reservations a brokered decision takes, and not
// their cancellation.
class NoCancelWorkStore final : public work::Store,
                                public work::ReservationReader,
                                public work::LeaseReader,
                                public work::IntentReserver,
                                public work::IntentReservationReader {
 public:
  explicit NoCancelWorkStore(std::shared_ptr<work::WorkStore> inner) : inner_(std::move(inner)) {}
  base::Result<work::Reservation> LiveReservation(std::string_view t, std::string_view w,
                                                  const types::EffectKey& key) override {
    return inner_->LiveReservation(t, w, key);
  }
  base::Result<work::LeaseAnswer> Lease(std::string_view t, std::string_view w) override {
    return inner_->Lease(t, w);
  }
  base::Result<types::Work> CommitForIntent(std::string_view t, std::string_view w, double amount,
                                            const types::EffectKey& key,
                                            std::string_view intent_id) override {
    return inner_->CommitForIntent(t, w, amount, key, intent_id);
  }
  base::Result<work::Reservation> LiveReservationForIntent(std::string_view t, std::string_view w,
                                                           const types::EffectKey& key,
                                                           std::string_view intent_id) override {
    return inner_->LiveReservationForIntent(t, w, key, intent_id);
  }
  base::Result<types::Work> Claim(std::string_view t, std::string_view w, std::string_view a,
                                  base::Duration lease) override {
    return inner_->Claim(t, w, a, lease);
  }
  base::Result<types::Work> Commit(std::string_view t, std::string_view w, double amount,
                                   const types::EffectKey& key) override {
    return inner_->Commit(t, w, amount, key);
  }
  base::Result<types::Work> Create(const types::Work& w) override { return inner_->Create(w); }
  base::Result<bool> EffectCommitted(std::string_view t, std::string_view w,
                                     const types::EffectKey& key) override {
    return inner_->EffectCommitted(t, w, key);
  }
  base::Result<types::Work> Get(std::string_view t, std::string_view w) override {
    return inner_->Get(t, w);
  }
  base::Result<std::vector<types::Work>> List(std::string_view t, const work::Filter& f) override {
    return inner_->List(t, f);
  }
  base::Result<types::Work> Release(std::string_view t, std::string_view w,
                                    const types::EffectKey& key) override {
    return inner_->Release(t, w, key);
  }
  base::Result<types::Work> Transition(std::string_view t, std::string_view w,
                                       types::WorkState target, std::string_view note) override {
    return inner_->Transition(t, w, target, note);
  }
  base::Result<types::Work> Unclaim(std::string_view t, std::string_view w,
                                    std::string_view a) override {
    return inner_->Unclaim(t, w, a);
  }

 private:
  std::shared_ptr<work::WorkStore> inner_;
};

// A journal that passes everything to a real one, with switches that make
// receipt reads (after a count) or the recording of outcome receipts (those
// without an execution state) fail, and a hook that sees each record before
// it is written and may hold its writer there. Execution state is read by
// replaying the receipts, since the fake offers no ExecutionReader.
class FaultyJournal final : public journal::Store,
                            public journal::ReceiptSealer,
                            public journal::AuthorizingReader {
 public:
  explicit FaultyJournal(std::shared_ptr<journal::JournalStore> inner) : inner_(std::move(inner)) {}

  // Receipt reads that still succeed before every later one fails; -1: never fail.
  std::atomic<int> reads_before_failure{-1};
  std::atomic<bool> fail_outcome_receipts{false};
  // Run on the writing thread with each record before it is passed on; set
  // before the journal is shared.
  std::function<void(const journal::AuditRecord&)> before_record;

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_->ByIntent(id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_->Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    if (reads_before_failure.load() == 0) return base::Error::New("journal: receipts unreadable");
    if (reads_before_failure.load() > 0) --reads_before_failure;
    return inner_->Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    if (before_record) before_record(rec);
    return inner_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    if (Refused(r)) return base::Error::New("journal: receipt append failed");
    return inner_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_->Seal(id); }
  base::Result<journal::Receipt> RecordReceiptSealed(journal::Receipt r) override {
    if (Refused(r)) return base::Error::New("journal: receipt append failed");
    return inner_->RecordReceiptSealed(std::move(r));
  }
  std::pair<journal::AuditRecord, bool> AuthorizingByIntent(std::string_view id) override {
    return inner_->AuthorizingByIntent(id);
  }

 private:
  bool Refused(const journal::Receipt& r) const {
    return fail_outcome_receipts && r.execution_state.empty();
  }
  std::shared_ptr<journal::JournalStore> inner_;
};

// A broker that passes everything to a real one; with `revoke_on_verify`
// set, a grant is revoked just before it is verified, as if an operator had
// revoked it between minting and presentation.
class RevokingBroker final : public credentials::Broker, public credentials::BrokerWrapper {
 public:
  explicit RevokingBroker(std::shared_ptr<credentials::Broker> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> revoke_on_verify{false};

  std::vector<credentials::Denial> Denials() const override { return inner_->Denials(); }
  credentials::Denial Deny(std::string_view actor_id, std::string_view capability,
                           std::string_view reason) override {
    return inner_->Deny(actor_id, capability, reason);
  }
  std::optional<types::Grant> Lookup(std::string_view tenant_id,
                                     std::string_view grant_id) const override {
    return inner_->Lookup(tenant_id, grant_id);
  }
  base::Result<types::Grant> Mint(types::Grant grant) override {
    return inner_->Mint(std::move(grant));
  }
  std::vector<credentials::Revocation> Revocations() const override {
    return inner_->Revocations();
  }
  base::Result<void> Revoke(std::string_view tenant_id, std::string_view grant_id,
                            std::string_view reason) override {
    return inner_->Revoke(tenant_id, grant_id, reason);
  }
  int RevokeActor(std::string_view tenant_id, std::string_view actor_id,
                  std::string_view reason) override {
    return inner_->RevokeActor(tenant_id, actor_id, reason);
  }
  base::Result<types::Grant> Verify(std::string_view tenant_id, std::string_view grant_id,
                                    std::string_view presenter) const override {
    if (revoke_on_verify) (void)inner_->Revoke(tenant_id, grant_id, "revoked by an operator");
    return inner_->Verify(tenant_id, grant_id, presenter);
  }
  credentials::Broker* WrappedBroker() const override { return inner_.get(); }

 private:
  std::shared_ptr<credentials::Broker> inner_;
};

}  // namespace tevu::gateway::testing

#endif  // TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_
