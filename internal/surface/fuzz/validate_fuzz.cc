// Feeds arbitrary bytes to the surface checks. No input may crash them, and a
// refused value longer than four bytes is never printed whole: a refusal
// prints a credential-looking value only redacted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/surface/internal.h"
#include "internal/surface/surface.h"

namespace surface = tevu::surface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const bool credential = surface::internal::LooksLikeCredential(raw);
  if (surface::BoundedDetail(raw).size() > surface::kMaxDetailBytes) std::abort();

  // A credential-shaped locator is refused.
  surface::Surface c{.surface_id = "s1",
                     .tenant_id = "t1",
                     .kind = surface::kKindMailbox,
                     .provider = "fake",
                     .locator = raw,
                     .owner = "ops@example.com"};
  if (credential && c.Validate()) std::abort();

  // A marker no message text holds, so that finding the whole value in a
  // message means the value itself was printed.
  const std::string value = "zq9" + raw;

  // The value in each field a refusal may print redacted.
  surface::Surface s{.surface_id = "s1",
                     .tenant_id = "t1",
                     .kind = surface::kKindMailbox,
                     .provider = "fake",
                     .owner = "ops@example.com"};
  s.locator = value;
  tevu::base::Result<void> r = s.Validate();
  if (!r && value.size() > 4 && r.error().Message().find(value) != std::string::npos) {
    std::abort();  // the refused value printed whole
  }
  s.locator.clear();
  s.spec["k"] = value;
  r = s.Validate();
  if (!r && value.size() > 4 && r.error().Message().find(value) != std::string::npos) {
    std::abort();
  }
  if (auto c = surface::internal::CheckNoCredential("Provider", value);
      !c && value.size() > 4 && c.error().Message().find(value) != std::string::npos) {
    std::abort();
  }
  surface::SessionRef ref{.surface_id = "s1", .handle = value};
  (void)ref.Validate();
  return 0;
}
