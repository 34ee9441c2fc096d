// An in-memory key store for the package's tests.
#ifndef TEVU_INTERNAL_POLICY_TESTING_KEYS_TEST_H_
#define TEVU_INTERNAL_POLICY_TESTING_KEYS_TEST_H_

#include <map>
#include <memory>
#include <string>

#include "internal/signing/signing.h"

namespace tevu::policy::testing {

// AddKey files each verifier under its id for ByKeyID to find, while Active reads one separate
// signer pointer. The two are independent: dropping the active key's verifier leaves it signing,
// and clearing the active key leaves its verifier findable.
class MemoryKeys final : public signing::KeyStore {
 public:
  // Holds a fresh Ed25519 key with id `id` and makes it active.
  std::shared_ptr<const signing::Ed25519Signer> AddKey(const std::string& id, bool active = true) {
    // The seed is one byte repeated 32 times, taken from the map's size before the insert, so the
    // first key uses 1 and the second 2, the same on every run.
    std::string seed(32, static_cast<char>(verifiers_.size() + 1));
    auto s = std::make_shared<const signing::Ed25519Signer>(
        *signing::NewEd25519SignerFromSeed(id, seed));
    verifiers_[id] = std::make_shared<const signing::Ed25519Verifier>(s->Verifier());
    // With `active` false the earlier active signer, if there is one, stays in place.
    if (active) active_ = s;
    return s;
  }
  void Drop(const std::string& id) { verifiers_.erase(id); }
  void ClearActive() { active_ = nullptr; }

  base::Result<std::shared_ptr<const signing::Signer>> Active(
      const signing::Context* ctx) const override {
    if (auto e = signing::ContextErr(ctx)) return *e;
    if (active_ == nullptr) return signing::ErrNoActiveKey();
    return std::shared_ptr<const signing::Signer>(active_);
  }
  base::Result<signing::KeyLookup> ByKeyID(const signing::Context* ctx,
                                           std::string_view key_id) const override {
    if (auto e = signing::ContextErr(ctx)) return *e;
    auto it = verifiers_.find(std::string(key_id));
    // An unknown id is a successful lookup holding a default KeyLookup, not an error.
    if (it == verifiers_.end()) return signing::KeyLookup{};
    return signing::KeyLookup{.verifier = it->second, .found = true};
  }
  base::Result<std::shared_ptr<const signing::Signer>> Rotate(const signing::Context*) override {
    return signing::ErrNoActiveKey();
  }

 private:
  std::map<std::string, std::shared_ptr<const signing::Verifier>> verifiers_;
  std::shared_ptr<const signing::Ed25519Signer> active_;
};

}  // namespace tevu::policy::testing

#endif  // TEVU_INTERNAL_POLICY_TESTING_KEYS_TEST_H_
