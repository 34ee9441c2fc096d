/*
 * Copies environment entries and values into owned strings, so that results do not point into the
 * C runtime's storage.
 */
#include "internal/base/sys/env.h"

#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tevu::base::sys {

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminating zero, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tevu::base::sys
