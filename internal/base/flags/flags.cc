#include "internal/base/flags/flags.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"

namespace tevu::base::flags {

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

namespace {

// The reasons a flag value is refused, as the value types report them.
const Error& ErrParse() {
  static const Error err = Error::New("parse error");
  return err;
}

const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

enum class NumStatus { kOk, kSyntax, kRange };

char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores in a number are digit separators: each one
// between two digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDecimalDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer with its base taken from the prefix: 0b, 0o, 0x, a
// leading 0 for octal, decimal otherwise. Overflow is detected digit by
// digit, so a too-long number is out of range even when a bad character
// follows. `out` is the value, 0 after a syntax error or the maximum after
// an overflow (what a flag holds after a refused value).
NumStatus ParseUnsigned(std::string_view s0, int bit_size, uint64_t* out) {
  *out = 0;
  if (s0.empty()) return NumStatus::kSyntax;
  std::string_view s = s0;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDecimalDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) return NumStatus::kSyntax;
    if (n >= cutoff) {
      *out = max_val;
      return NumStatus::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return NumStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumStatus::kSyntax;
  *out = n;
  return NumStatus::kOk;
}

// A signed 64-bit integer: an optional sign, then as ParseUnsigned; `out`
// is clamped to the int64 bounds after an overflow.
NumStatus ParseSigned(std::string_view s0, int64_t* out) {
  *out = 0;
  if (s0.empty()) return NumStatus::kSyntax;
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (ParseUnsigned(s, 64, &un) == NumStatus::kSyntax) return NumStatus::kSyntax;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) {
    *out = std::numeric_limits<int64_t>::max();
    return NumStatus::kRange;
  }
  if (neg && un > kCutoff) {
    *out = std::numeric_limits<int64_t>::min();
    return NumStatus::kRange;
  }
  // Negation in unsigned arithmetic so that -2^63 does not overflow.
  *out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
  return NumStatus::kOk;
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (either with a sign) and "nan", in any letter case.
bool ParseInfOrNaN(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
  if (n > 3 && n < 8) n = 3;
  if ((n == 3 || n == 8) && nsign + n == s.size()) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Whether `s` is a whole floating-point literal: decimal ("1", ".5", "1e-3")
// or hexadecimal with a binary exponent ("0x1.8p1"), with an optional sign
// and '_' separators between digits.
bool IsFloatLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDecimalDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDecimalDigit(s[i])) return false;
    for (; i < s.size() && (IsDecimalDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal literal needs its exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  return i == s.size();
}

// `out` is 0 after a syntax error and the signed infinity after an overflow.
NumStatus ParseFloat64(std::string_view s, double* out) {
  *out = 0;
  if (ParseInfOrNaN(s, out)) return NumStatus::kOk;
  if (!IsFloatLiteral(s)) return NumStatus::kSyntax;
  std::string cleaned;
  cleaned.reserve(s.size());
  for (char c : s) {
    if (c != '_') cleaned.push_back(c);
  }
  // '.' is the decimal point whatever the process locale is; the parse
  // rounds correctly and reads the hexadecimal form. Underflow rounds to
  // zero or a subnormal and is accepted; overflow is not.
  switch (text::ParseFloat(cleaned, out)) {
    case text::ParseFloatStatus::kOk:
      return NumStatus::kOk;
    case text::ParseFloatStatus::kRange:
      return NumStatus::kRange;
    case text::ParseFloatStatus::kSyntax:
      break;
  }
  return NumStatus::kSyntax;
}

Result<void> NumResult(NumStatus st) {
  switch (st) {
    case NumStatus::kOk:
      return Ok();
    case NumStatus::kSyntax:
      return ErrParse();
    case NumStatus::kRange:
      return ErrRange();
  }
  return ErrParse();
}

// Value types of the flags defined through the typed methods. Each keeps its
// own storage unless given a caller's variable. A refused text still
// replaces the value (with zero, or the nearest bound on overflow), so what a
// flag holds after a failed Parse does not depend on its earlier value.
template <typename T>
class StoredValue : public Value {
 public:
  StoredValue(T* p, T value) : p_(p != nullptr ? p : &own_) { *p_ = std::move(value); }
  T* ptr() const { return p_; }

 protected:
  T own_{};
  T* p_;
};

class BoolValue final : public StoredValue<bool> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return *p_ ? "true" : "false"; }
  Result<void> Set(std::string_view s) override {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      *p_ = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      *p_ = false;
    } else {
      *p_ = false;
      return ErrParse();
    }
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }
};

class StringValue final : public StoredValue<std::string> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return *p_; }
  Result<void> Set(std::string_view s) override {
    *p_ = std::string(s);
    return Ok();
  }
};

class IntValue final : public StoredValue<int64_t> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return std::to_string(*p_); }
  Result<void> Set(std::string_view s) override {
    const NumStatus st = ParseSigned(s, p_);
    return NumResult(st);
  }
  std::string ZeroString() const override { return "0"; }
};

class UintValue final : public StoredValue<uint64_t> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return std::to_string(*p_); }
  Result<void> Set(std::string_view s) override {
    const NumStatus st = ParseUnsigned(s, 64, p_);
    return NumResult(st);
  }
  std::string ZeroString() const override { return "0"; }
};

class Float64Value final : public StoredValue<double> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return text::FormatFloat(*p_, 'g', -1, 64); }
  Result<void> Set(std::string_view s) override {
    const NumStatus st = ParseFloat64(s, p_);
    return NumResult(st);
  }
  std::string ZeroString() const override { return "0"; }
};

class DurationValue final : public StoredValue<base::Duration> {
 public:
  using StoredValue::StoredValue;
  std::string String() const override { return p_->String(); }
  Result<void> Set(std::string_view s) override {
    Result<base::Duration> d = ParseDuration(s);
    if (!d) {
      *p_ = base::Duration::FromNanos(0);
      return ErrParse();
    }
    *p_ = *d;
    return Ok();
  }
  std::string ZeroString() const override { return base::Duration::FromNanos(0).String(); }
};

class FuncValue final : public Value {
 public:
  FuncValue(std::function<Result<void>(std::string_view)> fn, bool is_bool)
      : fn_(std::move(fn)), is_bool_(is_bool) {}
  std::string String() const override { return ""; }
  Result<void> Set(std::string_view s) override { return fn_(s); }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  std::function<Result<void>(std::string_view)> fn_;
  bool is_bool_;
};

// The word PrintDefaults shows after the flag name, and the usage with the
// back quotes around that word removed.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string rest = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(rest)};
    }
  }
  // No back-quoted word (or only one back quote): name the kind of flag.
  const Value* v = flag.value;
  std::string name = "value";
  if (v->IsBoolFlag()) {
    name = "";
  } else if (dynamic_cast<const DurationValue*>(v) != nullptr) {
    name = "duration";
  } else if (dynamic_cast<const Float64Value*>(v) != nullptr) {
    name = "float";
  } else if (dynamic_cast<const IntValue*>(v) != nullptr) {
    name = "int";
  } else if (dynamic_cast<const StringValue*>(v) != nullptr) {
    name = "string";
  } else if (dynamic_cast<const UintValue*>(v) != nullptr) {
    name = "uint";
  }
  return {std::move(name), usage};
}

std::string ReplaceNewlines(std::string_view s, std::string_view with) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out.append(with);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name_(std::move(name)), error_handling_(error_handling) {}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

void FlagSet::Define(Value* value, std::string_view name, std::string_view usage) {
  // A bad or repeated name is a mistake in the program, not in its input.
  auto fatal = [this](const std::string& message) {
    Output() << message << "\n";
    Output().flush();
    std::abort();
  };
  if (!name.empty() && name[0] == '-') fatal(text::Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string_view::npos) {
    fatal(text::Sprintf("flag %q contains =", name));
  }
  if (formal_.find(name) != formal_.end()) {
    fatal(name_.empty() ? text::Sprintf("flag redefined: %s", name)
                        : text::Sprintf("%s flag redefined: %s", name_, name));
  }
  std::string key(name);
  formal_.emplace(key, Flag{key, std::string(usage), value, value->String()});
}

namespace {

// A value or a name repeated in a parse error: quoted (or as given) when it
// is at most 256 bytes, else its first 256 bytes and "... (N bytes)", so that
// a pasted document in a flag's place is not echoed back whole.
constexpr size_t kShownBytes = 256;

std::string ShownQuoted(std::string_view v) {
  if (v.size() <= kShownBytes) return text::Quote(v);
  return text::Quote(v.substr(0, kShownBytes)) + text::Sprintf("... (%d bytes)", v.size());
}

std::string ShownPlain(std::string_view v) {
  if (v.size() <= kShownBytes) return std::string(v);
  return std::string(v.substr(0, kShownBytes)) + text::Sprintf("... (%d bytes)", v.size());
}

// Defines a flag whose value lives in the flag set and returns where it is.
template <typename V, typename T>
auto DefineIn(FlagSet& fs, std::string_view name, std::string_view usage, T value) {
  auto v = std::make_unique<V>(nullptr, std::move(value));
  auto* p = v->ptr();
  fs.Var(std::move(v), name, usage);
  return p;
}

}  // namespace

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return DefineIn<BoolValue>(*this, name, usage, value);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  Var(std::make_unique<BoolValue>(p, value), name, usage);
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  return DefineIn<StringValue>(*this, name, usage, std::string(value));
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  Var(std::make_unique<StringValue>(p, std::string(value)), name, usage);
}

int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  return DefineIn<IntValue>(*this, name, usage, value);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  Var(std::make_unique<IntValue>(p, value), name, usage);
}

int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return Int(name, value, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  IntVar(p, name, value, usage);
}

uint64_t* FlagSet::Uint(std::string_view name, uint64_t value, std::string_view usage) {
  return DefineIn<UintValue>(*this, name, usage, value);
}

void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  Var(std::make_unique<UintValue>(p, value), name, usage);
}

uint64_t* FlagSet::Uint64(std::string_view name, uint64_t value, std::string_view usage) {
  return Uint(name, value, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                        std::string_view usage) {
  UintVar(p, name, value, usage);
}

double* FlagSet::Float64(std::string_view name, double value, std::string_view usage) {
  return DefineIn<Float64Value>(*this, name, usage, value);
}

void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  Var(std::make_unique<Float64Value>(p, value), name, usage);
}

base::Duration* FlagSet::Duration(std::string_view name, base::Duration value,
                                  std::string_view usage) {
  return DefineIn<DurationValue>(*this, name, usage, value);
}

void FlagSet::DurationVar(base::Duration* p, std::string_view name, base::Duration value,
                          std::string_view usage) {
  Var(std::make_unique<DurationValue>(p, value), name, usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Result<void>(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn), false), name, usage);
}

void FlagSet::BoolFunc(std::string_view name, std::string_view usage,
                       std::function<Result<void>(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn), true), name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Define(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  Define(&value, name, usage);
}

Result<void> FlagSet::SetFlag(const std::string& name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return text::Errorf("no such flag -%v", name);
  if (Result<void> r = it->second.value->Set(value); !r) return r;
  actual_[name] = &it->second;
  return Ok();
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  return SetFlag(std::string(name), value);
}

Error FlagSet::Fail(std::string message) const {
  Output() << message << "\n";
  Usage();
  return Error::New(std::move(message));
}

Result<bool> FlagSet::ParseOne() {
  if (first_ >= args_.size()) return false;
  const std::string& s = args_[first_];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t num_minuses = 1;
  if (s[1] == '-') {
    num_minuses++;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      first_++;
      return false;
    }
  }
  std::string name = s.substr(num_minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(text::Sprintf("bad flag syntax: %s", ShownPlain(s)));
  }

  first_++;
  bool has_value = false;
  std::string value;
  // '=' cannot be the first character of a name (refused above).
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp();
    }
    return Fail(text::Sprintf("flag provided but not defined: -%s", ShownPlain(name)));
  }
  Flag& flag = it->second;

  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Result<void> r = flag.value->Set(value); !r) {
        return Fail(text::Sprintf("invalid boolean value %s for -%s: %v", ShownQuoted(value), name,
                                  r.error()));
      }
    } else if (Result<void> r = flag.value->Set("true"); !r) {
      return Fail(text::Sprintf("invalid boolean flag %s: %v", name, r.error()));
    }
  } else {
    // The value may be the next argument, whatever it looks like.
    if (!has_value && first_ < args_.size()) {
      has_value = true;
      value = args_[first_++];
    }
    if (!has_value) return Fail(text::Sprintf("flag needs an argument: -%s", name));
    if (Result<void> r = flag.value->Set(value); !r) {
      return Fail(
          text::Sprintf("invalid value %s for flag -%s: %v", ShownQuoted(value), name, r.error()));
    }
  }
  actual_[name] = &flag;
  return true;
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  first_ = 0;
  for (;;) {
    Result<bool> seen = ParseOne();
    if (seen && *seen) continue;
    if (seen) return Ok();
    switch (error_handling_) {
      case ErrorHandling::kContinueOnError:
        return std::move(seen).error();
      case ErrorHandling::kExitOnError:
        Output().flush();
        std::exit(Is(seen.error(), ErrHelp()) ? 0 : 2);
      case ErrorHandling::kPanicOnError:
        Output().flush();
        std::abort();
    }
    return std::move(seen).error();
  }
}

std::span<const std::string> FlagSet::Args() const {
  return std::span<const std::string>(args_).subspan(first_);
}

int FlagSet::NArg() const { return static_cast<int>(args_.size() - first_); }

std::string FlagSet::Arg(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= args_.size() - first_) return "";
  return args_[first_ + static_cast<size_t>(i)];
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::Unlist(std::string_view name) {
  if (auto it = formal_.find(name); it != formal_.end()) it->second.listed = false;
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& flag) {
    if (!flag.listed) return;
    std::string line = "  -" + flag.name;
    auto [type_name, usage] = UnquoteUsage(flag);
    if (!type_name.empty()) line += " " + type_name;
    // "  -x" with no type name: short enough to keep the usage on this line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      // Four spaces before the tab align for both 4- and 8-column tab stops.
      line += "\n    \t";
    }
    line += ReplaceNewlines(usage, "\n    \t");
    if (flag.def_value != flag.value->ZeroString()) {
      if (dynamic_cast<const StringValue*>(flag.value) != nullptr) {
        line += text::Sprintf(" (default %q)", flag.def_value);
      } else {
        line += text::Sprintf(" (default %v)", flag.def_value);
      }
    }
    Output() << line << "\n";
  });
}

}  // namespace tevu::base::flags
