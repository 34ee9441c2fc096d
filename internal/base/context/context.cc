#include "internal/base/context/context.h"

namespace tevu::base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

DeadlineContext::DeadlineContext(const Clock& clock, Time deadline, const Context* parent)
    : clock_(clock), deadline_(deadline), parent_(parent) {}

std::optional<Error> DeadlineContext::Err() const {
  // A cancellation recorded here wins over the parent's end and the
  // deadline, so that the first end seen stays the answer.
  if (std::optional<Error> own = CancelContext::Err()) return own;
  if (std::optional<Error> up = ContextErr(parent_)) return up;
  if (!clock_.Now().Before(deadline_)) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Time> DeadlineContext::Deadline() const {
  std::optional<Time> up = ContextDeadline(parent_);
  if (up && up->Before(deadline_)) return up;
  return deadline_;
}

}  // namespace tevu::base
