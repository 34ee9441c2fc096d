// Random sources for the credentials tests: one that counts, so that drawn
// secrets and ids are predictable, and one that always fails.
#ifndef TEVU_INTERNAL_CREDENTIALS_TESTING_RANDOM_SOURCES_H_
#define TEVU_INTERNAL_CREDENTIALS_TESTING_RANDOM_SOURCES_H_

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/crypto/crypto.h"

namespace tevu::credentials::testing {

// Fills with 0, 1, 2, ... continuing across calls.
class CountingRandom final : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::Ok();
  }

 private:
  uint8_t next_ = 0;
};

// Fails every draw with "no entropy".
class FailingRandom final : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t>) override { return base::Error::New("no entropy"); }
};

}  // namespace tevu::credentials::testing

#endif  // TEVU_INTERNAL_CREDENTIALS_TESTING_RANDOM_SOURCES_H_
