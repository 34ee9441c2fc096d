// The caller's side of an operation that may be cancelled or that must end by
// a deadline: a key store look-up, a countersignature made on someone's
// behalf, a call to an outside provider. An operation handed a context that
// has ended answers with the context's own error and does nothing; a null
// context never ends.
//
//   base::CancelContext ctx;
//   ctx.Cancel();
//   auto s = store.Active(&ctx);  // fails with ErrCanceled()
//
//   base::DeadlineContext call(clock, clock.Now().Add(30 * Duration::kSecond));
//   provider.Plan(&call, request);  // ends with ErrDeadlineExceeded() at the deadline
#ifndef TEVU_INTERNAL_BASE_CONTEXT_CONTEXT_H_
#define TEVU_INTERNAL_BASE_CONTEXT_CONTEXT_H_

#include <mutex>
#include <optional>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace tevu::base {

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

class Context {
 public:
  virtual ~Context() = default;
  // Why the context ended, or nullopt while it has not. Thread-safe.
  virtual std::optional<Error> Err() const = 0;
  // The instant by which the operation must be done, or nullopt when there is
  // none. A caller that waits (an HTTP exchange, a retry pause) bounds its wait
  // by it. Thread-safe.
  virtual std::optional<Time> Deadline() const { return std::nullopt; }
  // The value a ValueContext in this context's chain holds under `key`, or
  // nullptr. A key is the address of an object only its owner names, so two
  // owners never collide. Thread-safe.
  virtual const void* Value(const void* key) const {
    (void)key;
    return nullptr;
  }
};

// The error of `ctx` if it has ended; a null context never has.
inline std::optional<Error> ContextErr(const Context* ctx) {
  return ctx == nullptr ? std::nullopt : ctx->Err();
}

// The deadline of `ctx`; a null context has none.
inline std::optional<Time> ContextDeadline(const Context* ctx) {
  return ctx == nullptr ? std::nullopt : ctx->Deadline();
}

// A context ended by calling Cancel (with ErrCanceled()) or
// CancelWithError (with the given error, e.g. ErrDeadlineExceeded()). The
// first end wins. Thread-safe.
class CancelContext : public Context {
 public:
  void Cancel() { CancelWithError(ErrCanceled()); }
  void CancelWithError(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  std::optional<Error> Err() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
};

// A context that ends with ErrDeadlineExceeded() once `clock` reads the
// deadline or later, unless it was cancelled first, and that is ended too
// when its parent (if any) ends, with the parent's error. The clock and the
// parent must outlive it. Thread-safe.
class DeadlineContext final : public CancelContext {
 public:
  DeadlineContext(const Clock& clock, Time deadline, const Context* parent = nullptr);

  std::optional<Error> Err() const override;
  // The earlier of this deadline and the parent's.
  std::optional<Time> Deadline() const override;
  const void* Value(const void* key) const override {
    return parent_ == nullptr ? nullptr : parent_->Value(key);
  }

 private:
  const Clock& clock_;
  const Time deadline_;
  const Context* parent_;  // not owned; may be null
};

// A context that carries one value under one key and otherwise answers as its
// parent: it ends when the parent ends. The parent (which may be null) and
// the value are not owned and must outlive it.
//
//   static const int kOperatorKey = 0;
//   ValueContext ctx(request.context, &kOperatorKey, &op);
//   static_cast<const Operator*>(ctx.Value(&kOperatorKey));
class ValueContext final : public Context {
 public:
  ValueContext(const Context* parent, const void* key, const void* value)
      : parent_(parent), key_(key), value_(value) {}

  std::optional<Error> Err() const override { return ContextErr(parent_); }
  std::optional<Time> Deadline() const override { return ContextDeadline(parent_); }
  const void* Value(const void* key) const override {
    if (key == key_) return value_;
    return parent_ == nullptr ? nullptr : parent_->Value(key);
  }

 private:
  const Context* parent_;
  const void* key_;
  const void* value_;
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_CONTEXT_CONTEXT_H_
