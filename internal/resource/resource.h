// The resource registry: which things of a tenant are registered for governed
// actions to touch.
//
//   std::unique_ptr<Registry> reg = NewMemRegistry();
//   if (auto r = reg->Register(bucket); !r && base::Is(r.error(), ErrDuplicate())) ...
//   std::optional<types::Resource> got = reg->Get("t1", "bucket-1");
//   Result<std::vector<types::Resource>> mine = reg->List("t1");  // by resource id
//
// Resources are keyed by (tenant id, resource id) exactly as given. The
// registry holds its own copies and hands out copies; registrations are added,
// never changed or removed, and nothing is written anywhere. Every operation is
// safe for concurrent callers.
#ifndef TEVU_INTERNAL_RESOURCE_RESOURCE_H_
#define TEVU_INTERNAL_RESOURCE_RESOURCE_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/resource.h"

namespace tevu::resource {

// "resource: the resource is already registered"
const base::Error& ErrDuplicate();
// "resource: the resource is not registrable"
const base::Error& ErrInvalid();
// "resource: stored file failed integrity verification"
const base::Error& ErrIntegrity();

class Registry {
 public:
  virtual ~Registry() = default;

  // The resource stored under exactly (tenant id, resource id); the arguments
  // are not checked.
  virtual std::optional<types::Resource> Get(std::string_view tenant_id,
                                             std::string_view resource_id) const = 0;
  // The tenant's resources in resource-id byte order (an empty list when it
  // has none). A tenant id that is blank is refused (ErrInvalid()).
  [[nodiscard]] virtual base::Result<std::vector<types::Resource>> List(
      std::string_view tenant_id) const = 0;
  // Stores a copy. Refuses a blank tenant id and a resource that fails
  // Validate (both wrapping ErrInvalid(), the latter also the validation
  // error), and a (tenant, resource id) already stored (ErrDuplicate(); the
  // first registration stands).
  [[nodiscard]] virtual base::Result<void> Register(const types::Resource& r) = 0;
};

// An empty in-memory registry.
std::unique_ptr<Registry> NewMemRegistry();

}  // namespace tevu::resource

#endif  // TEVU_INTERNAL_RESOURCE_RESOURCE_H_
