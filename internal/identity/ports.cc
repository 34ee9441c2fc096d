#include "internal/identity/ports.h"

#include <cstdint>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;

base::Result<void> AssertedIdentity::Validate() const {
  if (base::text::TrimSpace(subject).empty()) {
    return Errorf("%w: an asserted identity carries no subject", ErrCredential());
  }
  if (subject.size() > kMaxSubjectBytes) {
    return Errorf("%w: subject is %d bytes, the bound is %d", ErrInvalid(),
                  static_cast<int64_t>(subject.size()), static_cast<int64_t>(kMaxSubjectBytes));
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (base::text::TrimSpace(groups[i]).empty()) {
      return Errorf("%w: group at index %d is empty", ErrInvalid(), static_cast<int64_t>(i));
    }
  }
  return base::Ok();
}

}  // namespace tevu::identity
