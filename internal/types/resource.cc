/*
 * Names, parses and validates resource kinds, and checks and encodes whole resources. One table of
 * names drives the kind functions: a kind's number is its index there, so printing indexes the
 * table and parsing searches it. Validation uses the table's size as the bound for a known kind,
 * and refuses a resource at the first rule it breaks.
 */
#include "internal/types/resource.h"

#include <array>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {
namespace {

// Position is meaning: entry i must name the ResourceKind whose value is i, so "mailbox" at index
// 5 is kMailbox. Reordering the entries would change what stored numbers print as and what names
// parse to.
constexpr std::array<std::string_view, 13> kResourceKinds = {
    "bucket",  "table",           "queue",  "repo",       "site",
    "mailbox", "channel",         "number", "mcp_server", "graph",
    "api",     "browser_profile", "desktop"};

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

}  // namespace

std::string String(ResourceKind kind) {
  // The range test runs before the cast to size_t, because kUnspecified is -1 and would become a
  // huge index. It prints as "unknown(-1)" instead.
  auto v = static_cast<int64_t>(kind);
  if (v >= 0 && v < static_cast<int64_t>(kResourceKinds.size())) {
    return std::string(kResourceKinds[static_cast<size_t>(v)]);
  }
  return base::text::Sprintf("unknown(%d)", v);
}

std::optional<ResourceKind> ParseResourceKind(std::string_view s) {
  // Only the input is normalised, so the names in the table must stay lower case to be found.
  std::string want = base::text::ToLower(base::text::TrimSpace(s));
  for (size_t i = 0; i < kResourceKinds.size(); ++i) {
    if (kResourceKinds[i] == want) return static_cast<ResourceKind>(i);
  }
  return std::nullopt;
}

std::vector<ResourceKind> ResourceKindVocabulary() {
  std::vector<ResourceKind> out;
  for (size_t i = 0; i < kResourceKinds.size(); ++i) out.push_back(static_cast<ResourceKind>(i));
  return out;
}

base::Result<void> Resource::Validate() const {
  using base::text::Errorf;
  if (Blank(resource_id) || Blank(tenant_id) || Blank(owner)) {
    return Errorf(
        "resource %q requires ResourceID, TenantID and Owner; an unowned or unattributable "
        "resource is not a registration",
        resource_id);
  }
  // An enum with a fixed underlying type can hold any int64_t, so a decoded or cast number need
  // not be a declared kind. Here 0 to 12 pass, while -1 and 13 are refused.
  auto k = static_cast<int64_t>(kind);
  if (k < 0 || k >= static_cast<int64_t>(kResourceKinds.size())) {
    return Errorf(
        "resource %q names an unknown kind %d; TEVU refuses to govern a thing it cannot "
        "name",
        resource_id, k);
  }
  if (Blank(locator)) {
    return Errorf(
        "resource %q has no locator; the locator is what the owner reviews and what tells a "
        "reader where the data lives",
        resource_id);
  }
  if (!Valid(data_class)) {
    return Errorf(
        "resource %q has an unknown data classification %d; a classification TEVU cannot name "
        "is not one it may record as public",
        resource_id, static_cast<int64_t>(data_class));
  }
  return base::Ok();
}

// The pointer is unnamed and never read; its type alone selects the overload. The codec is built
// on the first call and the same object is returned afterwards.
const base::json::RecordCodec<Resource>& JsonCodec(const Resource*) {
  static const base::json::RecordCodec<Resource> codec("types.Resource",
                                                       {
                                                           {"ResourceID", &Resource::resource_id},
                                                           {"TenantID", &Resource::tenant_id},
                                                           {"Kind", &Resource::kind},
                                                           {"Locator", &Resource::locator},
                                                           {"DataClass", &Resource::data_class},
                                                           {"Owner", &Resource::owner},
                                                           {"Residency", &Resource::residency},
                                                           {"CreatedAt", &Resource::created_at},
                                                       });
  return codec;
}

}  // namespace tevu::types
