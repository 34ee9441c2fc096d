/*
 * Keeps registered resources in an ordered in-memory map behind a reader-writer lock. A
 * registration must pass the tenant check and then the resource's own Validate before it takes the
 * exclusive lock and is inserted. Lookups and listings share the lock and copy out what they find.
 * Refusals wrap ErrInvalid or ErrDuplicate, so callers can tell them apart with base::Is instead
 * of by text.
 */
#include "internal/resource/resource.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::resource {

using base::text::Errorf;
using types::Resource;

const base::Error& ErrDuplicate() {
  static const base::Error e = base::Error::New("resource: the resource is already registered");
  return e;
}
const base::Error& ErrInvalid() {
  static const base::Error e = base::Error::New("resource: the resource is not registrable");
  return e;
}
const base::Error& ErrIntegrity() {
  static const base::Error e =
      base::Error::New("resource: stored file failed integrity verification");
  return e;
}

namespace {

class MemRegistry final : public Registry {
 public:
  std::optional<Resource> Get(std::string_view tenant_id,
                              std::string_view resource_id) const override {
    std::shared_lock lock(mu_);
    auto it = resources_.find({std::string(tenant_id), std::string(resource_id)});
    if (it == resources_.end()) return std::nullopt;
    // The copy is made before the lock is released, so the caller never holds a reference into the
    // map.
    return it->second;
  }

  base::Result<std::vector<Resource>> List(std::string_view tenant_id) const override {
    // Trimming only decides whether the id is blank; the search below uses it as given.
    if (base::text::TrimSpace(tenant_id).empty()) {
      return Errorf(
          "%w: listing resources needs a tenant; the whole register is not one tenant's to read",
          ErrInvalid());
    }
    std::vector<Resource> out;
    std::shared_lock lock(mu_);
    // Keys order by tenant, then resource id, so one tenant's range is
    // already sorted by resource id.
    for (auto it = resources_.lower_bound({std::string(tenant_id), std::string()});
         it != resources_.end() && it->first.first == tenant_id; ++it) {
      // The scan ends at the first key of another tenant: listing "t1" stops at ("t10", "0"),
      // which sorts after every "t1" key.
      out.push_back(it->second);
    }
    return out;
  }

  base::Result<void> Register(const Resource& r) override {
    if (base::text::TrimSpace(r.tenant_id).empty()) {
      return Errorf("%w: resource %q has no tenant, so it can be neither keyed nor found",
                    ErrInvalid(), r.resource_id);
    }
    if (base::Result<void> ok = r.Validate(); !ok) {
      return Errorf("%w: %w", ErrInvalid(), ok.error());
    }
    std::unique_lock lock(mu_);
    // Lookup and insertion are one step under the exclusive lock, so of two concurrent
    // registrations of one key exactly one succeeds. try_emplace leaves an existing entry
    // untouched.
    auto [it, inserted] = resources_.try_emplace({r.tenant_id, r.resource_id}, r);
    if (!inserted) {
      return Errorf(
          "%w: resource %q in tenant %q is registered twice; the first registration stands and "
          "the second must be reviewed as a change",
          ErrDuplicate(), r.resource_id, r.tenant_id);
    }
    return base::Ok();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, Resource> resources_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Registry> NewMemRegistry() { return std::make_unique<MemRegistry>(); }

}  // namespace tevu::resource
