// Resources: the things an action may touch, each under a tenant.
//
//   ParseResourceKind(" Mailbox ") -> ResourceKind::kMailbox
//   Resource r{...}; if (Result<void> ok = r.Validate(); !ok) ...
#ifndef TEVU_INTERNAL_TYPES_RESOURCE_H_
#define TEVU_INTERNAL_TYPES_RESOURCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/vocabulary.h"

namespace tevu::types {

// What kind of thing a resource is, stored as its number.
enum class ResourceKind : int64_t {
  kUnspecified = -1,  // what a failed parse stands for
  kBucket = 0,
  kTable = 1,
  kQueue = 2,
  kRepo = 3,
  kSite = 4,
  kMailbox = 5,
  kChannel = 6,
  kNumber = 7,
  kMCPServer = 8,
  kGraph = 9,
  kAPI = 10,
  kBrowserProfile = 11,
  kDesktop = 12,
};

// "bucket".."desktop", "unknown(N)" outside 0..12.
std::string String(ResourceKind kind);
// Trims, lower-cases and compares with the thirteen names in value order;
// nullopt stands for ResourceKind::kUnspecified.
std::optional<ResourceKind> ParseResourceKind(std::string_view s);
// The thirteen kinds in value order.
std::vector<ResourceKind> ResourceKindVocabulary();

// One thing an action may touch. Stored whole under its field names.
struct Resource {
  std::string resource_id;
  std::string tenant_id;
  ResourceKind kind = ResourceKind::kBucket;
  std::string locator;  // where the data lives; what the owner reviews
  DataClassification data_class = DataClassification::kPublic;
  std::string owner;      // the accountable owner
  std::string residency;  // a free-text residency label, not checked
  base::Time created_at;

  // The registration rules, first failure decides: ids and owner present
  // (after trimming), a known kind, a locator, a known data class.
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const Resource&, const Resource&) = default;
};

// The stored form.
const base::json::RecordCodec<Resource>& JsonCodec(const Resource*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_RESOURCE_H_
