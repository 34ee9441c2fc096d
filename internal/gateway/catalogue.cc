/*
 * Builds, queries and merges per-tenant registrations of requestable capabilities. NewCatalogue
 * trims and checks entries and keys them by tenant and capability in a map, stopping at the first
 * bad one. The lookups read that map under a shared lock, trim the names they are given in the
 * same way and hand back copies. MergeCatalogueEntries works on plain vectors, comparing text as
 * given, then passes its result through NewCatalogue just for the checks, so both follow the same
 * rules.
 */
#include "internal/gateway/catalogue.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/journal/journal.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::text::Errorf;

// The policy ids a registration may name: the journal's own rule.
bool ValidCataloguePolicyID(std::string_view id) { return journal::ValidPolicyID(id); }

// Works on its own copy, so the caller's entry keeps its spacing.
CatalogueEntry Trimmed(CatalogueEntry e) {
  e.tenant_id = std::string(base::text::TrimSpace(e.tenant_id));
  e.capability_id = std::string(base::text::TrimSpace(e.capability_id));
  e.version = std::string(base::text::TrimSpace(e.version));
  e.approval_policy = std::string(base::text::TrimSpace(e.approval_policy));
  return e;
}

// Tenant and capability are left out because the merge has already matched them through its map.
// Text is compared exactly, so version "2" against "2 " counts as a change.
bool SameRegistration(const CatalogueEntry& a, const CatalogueEntry& b) {
  return a.version == b.version && a.requestable == b.requestable &&
         a.approval_policy == b.approval_policy && a.hops == b.hops;
}

}  // namespace

// The pointer serves to pick the overload by type and is not read. The codec is built once, on the
// first call. requestable lacks kOmitEmpty, so a false value is still written out.
const json::RecordCodec<CatalogueEntry>& JsonCodec(const CatalogueEntry*) {
  static const json::RecordCodec<CatalogueEntry> codec(
      "gateway.CatalogueEntry",
      {
          {"tenant_id", &CatalogueEntry::tenant_id},
          {"capability_id", &CatalogueEntry::capability_id},
          {"version", &CatalogueEntry::version, json::kOmitEmpty},
          {"requestable", &CatalogueEntry::requestable},
          {"approval_policy", &CatalogueEntry::approval_policy, json::kOmitEmpty},
          {"hops", &CatalogueEntry::hops, json::kOmitEmpty},
      });
  return codec;
}

const json::RecordCodec<CatalogueFile>& JsonCodec(const CatalogueFile*) {
  static const json::RecordCodec<CatalogueFile> codec("gateway.CatalogueFile",
                                                      {
                                                          {"schema", &CatalogueFile::schema},
                                                          {"entries", &CatalogueFile::entries},
                                                      });
  return codec;
}

base::Result<std::shared_ptr<Catalogue>> NewCatalogue(const std::vector<CatalogueEntry>& entries) {
  // The constructor is private and this function is a friend, which std::make_shared is not, hence
  // the plain new.
  std::shared_ptr<Catalogue> c(new Catalogue());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The checks and the key use the trimmed copy: " t1 " and "t1" are one tenant here, and an id
    // of spaces alone is refused as empty.
    const CatalogueEntry e = Trimmed(entries[i]);
    if (e.tenant_id.empty()) {
      return Errorf(
          "catalogue entry %d names no tenant_id; a requestable capability belongs to a tenant and "
          "an entry without one would be an opt-in for every tenant",
          i);
    }
    if (e.capability_id.empty()) {
      return Errorf("catalogue entry %d (tenant %q) names no capability_id", i, e.tenant_id);
    }
    if (!ValidCataloguePolicyID(e.approval_policy)) {
      return Errorf(
          "catalogue entry %s@%s names approval policy %q; an approval policy identifier is %q "
          "followed by sixteen lowercase hex digits, or empty for the deployment default",
          e.capability_id, e.version, e.approval_policy, "ap_");
    }
    if (e.hops < 0 || e.hops > 2) {
      return Errorf("catalogue entry %s@%s names hops %d; want 0, 1 or 2", e.capability_id,
                    e.version, e.hops);
    }
    // No lock is needed, as the catalogue has not been handed out yet. try_emplace keeps the
    // earlier entry when the pair exists, and the flag turns the repeat into an error.
    auto [it, inserted] = c->entries_.try_emplace({e.tenant_id, e.capability_id}, e);
    if (!inserted) {
      return Errorf(
          "catalogue entry %s in tenant %q is declared twice; one capability has one "
          "requestability registration, and a second would make the answer depend on file order",
          e.capability_id, e.tenant_id);
    }
  }
  return c;
}

std::vector<CatalogueEntry> Catalogue::Entries() const {
  std::vector<CatalogueEntry> out;
  {
    // The lock covers just the copying; sorting works on the private copy after it is released.
    std::shared_lock lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [key, e] : entries_) out.push_back(e);
  }
  SortCatalogueEntries(out);
  return out;
}

std::vector<CatalogueEntry> Catalogue::ListRequestable(std::string_view tenant) const {
  const std::string_view t = base::text::TrimSpace(tenant);
  std::vector<CatalogueEntry> out;
  {
    std::shared_lock lock(mu_);
    // The map is ordered by (tenant, capability): the tenant's run is contiguous.
    for (auto it = entries_.lower_bound({std::string(t), std::string()});
         it != entries_.end() && it->first.first == t; ++it) {
      if (it->second.requestable) out.push_back(it->second);
    }
  }
  SortCatalogueEntries(out);
  return out;
}

std::optional<CatalogueEntry> Catalogue::Requestable(std::string_view tenant,
                                                     std::string_view capability_id,
                                                     std::string_view version) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find({std::string(base::text::TrimSpace(tenant)),
                           std::string(base::text::TrimSpace(capability_id))});
  if (it == entries_.end() || !it->second.requestable) return std::nullopt;
  // An empty version is not a wildcard: with "2" stored, asking for "" gives nullopt, the same
  // answer as for an unknown capability.
  if (it->second.version != base::text::TrimSpace(version)) return std::nullopt;
  return it->second;
}

void SortCatalogueEntries(std::vector<CatalogueEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogueEntry& a, const CatalogueEntry& b) {
                     return std::tie(a.tenant_id, a.capability_id, a.version) <
                            std::tie(b.tenant_id, b.capability_id, b.version);
                   });
}

base::Result<std::vector<CatalogueEntry>> MergeCatalogueEntries(
    const std::vector<CatalogueEntry>& existing, const std::vector<CatalogueEntry>& added) {
  using Pair = std::pair<std::string, std::string>;
  std::vector<CatalogueEntry> out;
  out.reserve(existing.size() + added.size());
  // Holds positions rather than pointers, and each pair maps to the slot its entry takes when it
  // is pushed next.
  std::map<Pair, size_t> held;  // pair -> index in `out`, compared as given
  for (const CatalogueEntry& e : existing) {
    if (!held.try_emplace({e.tenant_id, e.capability_id}, out.size()).second) {
      return Errorf("the existing catalogue declares %s in tenant %q twice", e.capability_id,
                    e.tenant_id);
    }
    out.push_back(e);
  }
  for (const CatalogueEntry& e : added) {
    auto [it, inserted] = held.try_emplace({e.tenant_id, e.capability_id}, out.size());
    if (inserted) {
      out.push_back(e);
      continue;
    }
    // The held entry may come from `existing` or from earlier in `added`, so two conflicting adds
    // in one import are refused as well.
    const CatalogueEntry& h = out[it->second];
    if (SameRegistration(h, e)) continue;
    return Errorf(
        "%s in tenant %q is already registered as requestable=%t version=%q policy=%q hops=%d; "
        "changing it to requestable=%t version=%q policy=%q hops=%d is a registration change a "
        "person must review, not something an import writes over",
        e.capability_id, e.tenant_id, h.requestable, h.version, h.approval_policy, h.hops,
        e.requestable, e.version, e.approval_policy, e.hops);
  }
  SortCatalogueEntries(out);
  // The built catalogue is discarded; only its verdict counts. It catches what the untrimmed
  // comparison above lets through, such as "t1" and "t1 " registering the same capability.
  if (base::Result<std::shared_ptr<Catalogue>> c = NewCatalogue(out); !c) return c.error();
  return out;
}

}  // namespace tevu::gateway
