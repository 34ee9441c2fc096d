// Command-line flag parsing: one FlagSet per command, flags defined with a
// name, a default and a usage text, then Parse over the arguments.
//
//   flags::FlagSet fs("verify", flags::ErrorHandling::kContinueOnError);
//   fs.SetOutput(io.err);
//   bool* json = fs.Bool("json", false, "print one JSON document");
//   int64_t* seq = fs.Int("seq", 0, "first `sequence` number to check");
//   if (auto r = fs.Parse(args); !r) {
//     return Is(r.error(), flags::ErrHelp()) ? 0 : 2;
//   }
//   for (const std::string& arg : fs.Args()) { ... }
//
// Syntax: "-name" or "--name" (one or two dashes mean the same); "-name=value"
// or "-name value" for non-boolean flags; "-name" or "-name=value" for
// boolean flags (the value 1 t T TRUE true True 0 f F FALSE false False).
// Parsing stops at the first argument that is not a flag (a lone "-" is not
// a flag) or after "--", which is consumed. "-h", "-help", "--h" and "--help"
// ask for help unless such a flag is defined.
//
// Integer flags accept base prefixes: "010" is 8, "0x1f", "0b101", "0o17",
// with '_' between digits. Int and Uint are 64-bit.
//
// Errors are printed to Output(), followed by the usage, and returned. The
// usage lists each flag, sorted by name, as PrintDefaults describes.
//
// Defining a flag whose name is taken, starts with '-' or contains '=' is a
// programming error: the message is printed to Output() and the process
// aborts.
//
// A FlagSet is not safe for concurrent use.
#ifndef TEVU_INTERNAL_BASE_FLAGS_FLAGS_H_
#define TEVU_INTERNAL_BASE_FLAGS_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"

namespace tevu::base::flags {

// What Parse does after printing an error.
enum class ErrorHandling {
  kContinueOnError,  // return the error
  kExitOnError,      // std::exit(0) for a help request, std::exit(2) otherwise
  kPanicOnError,     // std::abort()
};

// Returned by Parse for -h/-help when no such flag is defined; the usage has
// been printed. Message "flag: help requested".
const Error& ErrHelp();

// The value behind a flag. Implement it to define a flag of another type and
// register it with FlagSet::Var.
class Value {
 public:
  virtual ~Value() = default;

  // The current value as text; at definition time this is the default.
  virtual std::string String() const = 0;

  // Sets the value from its text form. The error's message is shown after
  // "invalid value \"x\" for flag -n: ".
  [[nodiscard]] virtual Result<void> Set(std::string_view text) = 0;

  // True when the flag takes no argument ("-v" means Set("true")).
  virtual bool IsBoolFlag() const { return false; }

  // What String() returns for the type's zero value. PrintDefaults omits a
  // default equal to it; override when the zero value's text is not "".
  virtual std::string ZeroString() const { return ""; }
};

// One defined flag.
struct Flag {
  std::string name;
  std::string usage;
  Value* value;           // never null; lives as long as the FlagSet (or the Var caller's object)
  std::string def_value;  // value->String() when the flag was defined
  bool listed = true;     // whether PrintDefaults shows it
};

class FlagSet {
 public:
  // `name` appears in the default usage ("Usage of NAME:").
  FlagSet(std::string name, ErrorHandling error_handling);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Flag definitions. The returned pointer is owned by the FlagSet and
  // holds the value (the default until Parse or Set changes it). The *Var
  // forms store into `p`, which must outlive the FlagSet, and set it to the
  // default.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t value, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t value, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  base::Duration* Duration(std::string_view name, base::Duration value, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration value,
                   std::string_view usage);

  // A flag that calls `fn` with its argument each time it is given.
  void Func(std::string_view name, std::string_view usage,
            std::function<Result<void>(std::string_view)> fn);
  // As Func, for a flag that takes no argument ("-x" calls fn("true")).
  void BoolFunc(std::string_view name, std::string_view usage,
                std::function<Result<void>(std::string_view)> fn);

  // A flag of a caller-defined type; the first form takes ownership, the
  // second does not (`value` must outlive the FlagSet).
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  void Var(Value& value, std::string_view name, std::string_view usage);

  // Parses flags from `args` (without the command name). May be called once
  // per FlagSet. On error the message has been printed to Output(), followed
  // by the usage; with kContinueOnError it is returned (ErrHelp() itself for
  // a help request), otherwise the process exits or aborts.
  [[nodiscard]] Result<void> Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  std::span<const std::string> Args() const;
  int NArg() const;
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(int i) const;
  // The number of flags that have been set.
  int NFlag() const { return static_cast<int>(actual_.size()); }

  // The flag called `name`, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Leaves the defined flag `name` out of PrintDefaults: a flag the command
  // parses only to refuse with its own message, and so does not offer.
  // Does nothing when no such flag is defined.
  void Unlist(std::string_view name);
  // Sets a flag as Parse would; "no such flag -NAME" when undefined.
  [[nodiscard]] Result<void> Set(std::string_view name, std::string_view value);

  // Calls fn for each flag that has been set (Visit) or defined (VisitAll),
  // in order of name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where usage and errors go; std::cerr until set. `out` must outlive the
  // FlagSet.
  void SetOutput(std::ostream& out) { output_ = &out; }
  std::ostream& Output() const;

  // Replaces the usage printer that Parse calls on errors.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage: the one SetUsage gave, else "Usage of NAME:\n" (or
  // "Usage:\n" for an empty name) followed by PrintDefaults().
  void Usage() const;

  // Prints every flag, sorted by name, as
  //   "  -name type\n    \tusage (default value)\n"
  // The type is the first back-quoted word of the usage (printed without
  // the quotes) or the flag's kind: string, int, uint, float, duration,
  // value, or nothing for boolean flags. A flag whose "  -name type" is at
  // most four bytes keeps its usage on the same line after a tab. Newlines
  // in the usage are followed by "    \t". The default is omitted when it is
  // the zero value and quoted for string flags.
  void PrintDefaults() const;

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return error_handling_; }

 private:
  void Define(Value* value, std::string_view name, std::string_view usage);
  Result<void> SetFlag(const std::string& name, std::string_view value);
  // Parses the flag at args_[first_]; false with no error when flags end.
  Result<bool> ParseOne();
  // Prints the message and the usage, then returns it as an error.
  Error Fail(std::string message) const;
  void DefaultUsage() const;

  std::string name_;
  ErrorHandling error_handling_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;   // defined flags
  std::map<std::string, Flag*, std::less<>> actual_;  // flags set so far
  std::vector<std::unique_ptr<Value>> owned_;         // values the FlagSet owns
  std::vector<std::string> args_;
  size_t first_ = 0;  // args_[first_..] are still to be parsed, then the rest
  std::ostream* output_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace tevu::base::flags

#endif  // TEVU_INTERNAL_BASE_FLAGS_FLAGS_H_
