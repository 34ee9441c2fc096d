// Errors are values: an Error carries a message, the errors it wraps and an
// identity. Functions that can fail return Result<T>; no exception crosses a
// function boundary of ours.
//
//   const Error& ErrNotFound() { static const Error e = Error::New("x: not found"); return e; }
//   Result<int> Lookup(...) { if (...) return text::Errorf("%w: %q", ErrNotFound(), key); ... }
//   if (Is(result.error(), ErrNotFound())) { ... }
//
// Identity: Error::New and every Errorf call make a new identity; copies share
// it. Is() compares identities along every wrapped branch, never messages.
#ifndef TEVU_INTERNAL_BASE_ERRORS_ERRORS_H_
#define TEVU_INTERNAL_BASE_ERRORS_ERRORS_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tevu::base {

// Data that a typed error carries (an HTTP status, the role that refused).
// Derive from it and find it again with As<T>().
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // A new error with a new identity; the form sentinels are made with.
  static Error New(std::string message);

  // A new error with a new identity that wraps `wrapped` (in order).
  static Error Wrap(std::string message, std::vector<Error> wrapped);

  // A new error carrying `payload`, found again by As<T>().
  template <typename T>
  static Error Typed(std::string message, T payload, std::vector<Error> wrapped = {}) {
    static_assert(std::is_base_of_v<ErrorPayload, T>);
    return Error(std::move(message), std::move(wrapped),
                 std::make_shared<const T>(std::move(payload)));
  }

  // The full message, wrapped messages included as the creator wrote them.
  const std::string& Message() const;

  // The errors this one wraps directly.
  std::span<const Error> Unwrapped() const;

  // The carried payload, or nullptr.
  const ErrorPayload* Payload() const;

  // True when both are the same error (one was copied from the other).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  Error(std::string message, std::vector<Error> wrapped,
        std::shared_ptr<const ErrorPayload> payload);
  std::shared_ptr<const Rep> rep_;
};

// Joins errors: the message is each message on its own line; Is and As see
// every joined error. `errors` must not be empty.
Error Join(std::vector<Error> errors);
Error Join(Error a, Error b);

// True when `err` or any error it wraps, along every branch, is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in a depth-first walk of `err`, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const auto* p = dynamic_cast<const T*>(err.Payload())) return p;
  for (const Error& e : err.Unwrapped()) {
    if (const T* p = As<T>(e)) return p;
  }
  return nullptr;
}

// Marks the failure side of a Result, as in `return Unexpected(err);`. An Error
// converts to a failed Result on its own, so this is needed only where a
// conversion is ambiguous.
struct Unexpected {
  explicit Unexpected(Error e) : error(std::move(e)) {}
  Error error;
};

template <typename T>
class Result;

// Whether a type is a Result. A Result is never a value of another Result:
// without this rule a failed Result<void> would convert, through its explicit
// bool, into a Result<bool> holding false.
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// The outcome of an operation: a value or an Error. The interface is the part
// of std::expected that the code uses; it is our own type so that every
// compiler we build with (including those without <expected>) takes it.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !IsResult<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  Result(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    if (has_value()) std::abort();
    return std::get<1>(state_);
  }
  Error&& error() && {
    if (has_value()) std::abort();
    return std::move(std::get<1>(state_));
  }

 private:
  T& Checked() {
    if (!has_value()) std::abort();
    return std::get<0>(state_);
  }
  const T& Checked() const {
    if (!has_value()) std::abort();
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  Result(Unexpected u) : error_(std::move(u.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) std::abort();
  }
  const Error& error() const& {
    if (!error_) std::abort();
    return *error_;
  }
  Error&& error() && {
    if (!error_) std::abort();
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

// A successful Result<void>.
inline Result<void> Ok() { return Result<void>(); }

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_ERRORS_ERRORS_H_
