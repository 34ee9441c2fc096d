/*
 * Keeps each error in one immutable, shared record, so copying an Error shares the record and with
 * it the identity. New, Wrap and Typed all reach the private constructor, whose fresh allocation
 * makes the new identity that Is later compares.
 */
#include "internal/base/errors/errors.h"

namespace tevu::base {

struct Error::Rep {
  std::string message;
  std::vector<Error> wrapped;
  std::shared_ptr<const ErrorPayload> payload;
};

Error::Error(std::string message, std::vector<Error> wrapped,
             std::shared_ptr<const ErrorPayload> payload)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::move(wrapped), std::move(payload)})) {}

Error Error::New(std::string message) { return Error(std::move(message), {}, nullptr); }

Error Error::Wrap(std::string message, std::vector<Error> wrapped) {
  return Error(std::move(message), std::move(wrapped), nullptr);
}

const std::string& Error::Message() const { return rep_->message; }

// The span views the shared record, so it is valid only while some copy of this error lives.
std::span<const Error> Error::Unwrapped() const { return rep_->wrapped; }

const ErrorPayload* Error::Payload() const { return rep_->payload.get(); }

Error Join(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].Message();
  }
  return Error::Wrap(std::move(message), std::move(errors));
}

Error Join(Error a, Error b) { return Join(std::vector<Error>{std::move(a), std::move(b)}); }

// Errors exist before whatever wraps them and never change, so there is no cycle and the recursion
// ends.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& e : err.Unwrapped()) {
    if (Is(e, target)) return true;
  }
  return false;
}

}  // namespace tevu::base
