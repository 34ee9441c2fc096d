// An environment variable set for a test's scope, and put back as it was
// when the object goes. The children the test starts meanwhile inherit it.
//
//   base::testing::ScopedEnv tmp(base::testing::kTempDirVariable, dir.path().c_str());
#ifndef TEVU_INTERNAL_BASE_TESTING_SCOPED_ENV_H_
#define TEVU_INTERNAL_BASE_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace tevu::base::testing {

// The variable that names the system's temporary directory, the first that
// fs::TempDir() reads.
#ifdef _WIN32
inline constexpr char kTempDirVariable[] = "TMP";
#else
inline constexpr char kTempDirVariable[] = "TMPDIR";
#endif

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is null. Windows has
  // no empty variables: there an empty value removes it too.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_SCOPED_ENV_H_
