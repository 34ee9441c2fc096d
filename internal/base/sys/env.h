// The process's environment, read the same way on every system.
//
//   for (const std::string& entry : base::sys::Environment()) { ... }  // "NAME=value"
//   std::optional<std::string> dir = base::sys::LookupEnv("TEVU_TESTDATA");
#ifndef TEVU_INTERNAL_BASE_SYS_ENV_H_
#define TEVU_INTERNAL_BASE_SYS_ENV_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::base::sys {

// Every entry of the process's environment as the C runtime holds it,
// "NAME=value", in its order.
std::vector<std::string> Environment();

// The value of the variable `name`, or nothing when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_ENV_H_
