// Keeps a bearer token out of what an adapter reports. A provider may echo
// the token it was sent (in an error message, a body, a header); a Scrubber
// built from the token replaces every form in which it could come back (as
// it is, in both base64 alphabets, in hex of either case) by "[redacted]".
//
//   retry::Scrubber scrub(token);
//   scrub.Scrub(answer.result);               // body and header values
//   std::string shown = scrub.Scrub(message);
//
// The Scrubber overwrites its own copies of the token with zeros when it is
// destroyed. Forms shorter than eight bytes are not searched for: so short a
// string would blank out ordinary words, and no bearer token is that short.
#ifndef TEVU_INTERNAL_SURFACE_RETRY_SCRUB_H_
#define TEVU_INTERNAL_SURFACE_RETRY_SCRUB_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/surface/retry/retry.h"

namespace tevu::surface::retry {

class Scrubber {
 public:
  explicit Scrubber(std::string_view token);
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  // `text` with every form replaced by "[redacted]"; the replaced bytes are
  // zeroed before they are dropped.
  std::string Scrub(std::string text) const;
  // The result with its body and header values scrubbed.
  void Scrub(Result& r) const;

 private:
  void Add(std::string form);
  std::vector<std::string> forms_;
};

}  // namespace tevu::surface::retry

#endif  // TEVU_INTERNAL_SURFACE_RETRY_SCRUB_H_
