// RFC 3161 time-stamp tokens over anchor heads, and the pool of trusted
// time-stamping-authority roots they are checked against.
#ifndef TEVU_INTERNAL_VERIFIER_TIMESTAMP_H_
#define TEVU_INTERNAL_VERIFIER_TIMESTAMP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace tevu::verifier {

struct TimestampView;

// A pool of trusted root certificates, each kept as its DER encoding.
// Immutable once built; safe to share.
class TSARoots {
 public:
  const std::vector<std::string>& der() const { return der_; }
  size_t size() const { return der_.size(); }

 private:
  friend base::Result<TSARoots> ParseTSARootsPEM(std::string_view pem);
  std::vector<std::string> der_;
};

// Every PEM block of type CERTIFICATE without headers whose content parses
// as X.509. Refusals: "verifier: TSA roots PEM is empty" (nothing but white
// space) and "verifier: TSA roots PEM contains no certificates".
[[nodiscard]] base::Result<TSARoots> ParseTSARootsPEM(std::string_view pem);

// Checks that the timestamp's token proves a root in `roots` attested its
// digest at its time; `now` is the chain's verification time (the zero time:
// the current time). Ok only when every check passes.
[[nodiscard]] base::Result<void> VerifyTimestampWithTrust(const TSARoots* roots, base::Time now,
                                                          const TimestampView& ts);

}  // namespace tevu::verifier

#endif  // TEVU_INTERNAL_VERIFIER_TIMESTAMP_H_
