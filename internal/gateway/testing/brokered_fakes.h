// Fakes for the tests of brokered execution: an executor that counts its
// calls and answers what the test set, and a work store that offers only the
// operations every work store has.
#ifndef TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_
#define TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/gateway/gateway.h"
#include "internal/work/work.h"

namespace tevu::gateway::testing {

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

// Passes the common operations to a real store and offers none of its
// optional abilities.
class ForwardingWorkStore final : public work::Store {
 public:
  explicit ForwardingWorkStore(std::shared_ptr<work::Store> inner) : inner_(std::move(inner)) {}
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
  std::shared_ptr<work::Store> inner_;
};

}  // namespace tevu::gateway::testing

#endif  // TEVU_INTERNAL_GATEWAY_TESTING_BROKERED_FAKES_H_
