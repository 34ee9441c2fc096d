// The caller's side of an operation that may be cancelled: a key store look-up
// or a countersignature made on someone's behalf. An operation handed a
// context that has ended answers with the context's own error and does
// nothing; a null context never ends.
//
//   signing::CancelContext ctx;
//   ctx.Cancel();
//   auto s = store.Active(&ctx);  // fails with ErrCanceled()
#ifndef TEVU_INTERNAL_SIGNING_CONTEXT_H_
#define TEVU_INTERNAL_SIGNING_CONTEXT_H_

#include <mutex>
#include <optional>

#include "internal/base/errors/errors.h"

namespace tevu::signing {

// "context canceled"
const base::Error& ErrCanceled();
// "context deadline exceeded"
const base::Error& ErrDeadlineExceeded();

class Context {
 public:
  virtual ~Context() = default;
  // Why the context ended, or nullopt while it has not. Thread-safe.
  virtual std::optional<base::Error> Err() const = 0;
};

// The error of `ctx` if it has ended; a null context never has.
inline std::optional<base::Error> ContextErr(const Context* ctx) {
  return ctx == nullptr ? std::nullopt : ctx->Err();
}

// A context ended by calling Cancel (with ErrCanceled()) or
// CancelWithError (with the given error, e.g. ErrDeadlineExceeded()). The
// first end wins. Thread-safe.
class CancelContext final : public Context {
 public:
  void Cancel() { CancelWithError(ErrCanceled()); }
  void CancelWithError(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  std::optional<base::Error> Err() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
};

}  // namespace tevu::signing

#endif  // TEVU_INTERNAL_SIGNING_CONTEXT_H_
