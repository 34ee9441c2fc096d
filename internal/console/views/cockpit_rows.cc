/*
 * Builds the data behind the cockpit: ownership, the agents that touched owned capabilities,
 * access requests, and activity counts. Capability text from records is reduced to a base id
 * before it is compared, so spellings that differ only in their version pin meet in one set entry
 * or row. The owned set from OwnedCapabilities is meant to feed both AgentsTouching and a narrowed
 * TouchedRows. Functions that read a source hand its failure back as an error, while the receipt
 * and row functions work purely on their arguments.
 */
#include "internal/console/views/cockpit_rows.h"

#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/views/reach_rows.h"
#include "internal/coverage/coverage.h"

namespace tevu::console::views {

using base::Result;
using base::text::Errorf;

std::string BaseCapabilitySpelling(std::string_view text) {
  // Trimming comes first so that outer spaces never end up in the id: " crm.read@2 " gives
  // "crm.read".
  return SplitCapabilityPin(base::text::TrimSpace(text)).first;
}

Result<std::set<std::string>> OwnedCapabilities(const Sources& src, std::string_view tenant_id,
                                                std::string_view owner) {
  std::set<std::string> owned;
  // Without a registry no active version can be looked up, so the answer is an empty set and not
  // an error.
  if (base::text::TrimSpace(owner).empty() || src.capabilities == nullptr) return owned;
  std::set<std::string> candidates;
  if (src.catalog != nullptr) {
    Result<std::vector<types::Capability>> all = src.catalog->Capabilities();
    if (!all) return Errorf("capability catalog: %w", all.error());
    for (const types::Capability& c : *all) candidates.insert(c.capability_id);
  }
  // The catalogue may be absent or may not list an id that records already name, so both sources
  // fill the candidates. The set removes duplicates, which keeps it to one registry lookup per id.
  Result<std::vector<std::string>> spellings = EvidenceCapabilitySpellings(src, tenant_id);
  if (!spellings) return spellings.error();
  for (const std::string& s : *spellings) candidates.insert(BaseCapabilitySpelling(s));
  for (const std::string& id : candidates) {
    std::optional<types::Capability> active = src.capabilities->Latest(id);
    // The owner is compared as given, spaces included; trimming above only decides whether it is
    // blank.
    if (active && active->owner == owner) owned.insert(id);
  }
  return owned;
}

Result<std::map<std::string, std::vector<std::string>>> AgentsTouching(
    const Sources& src, std::string_view tenant_id, const std::set<std::string>& owned) {
  std::map<std::string, std::vector<std::string>> out;
  // This check precedes the journal check, so an operator who owns nothing gets an empty result
  // even where no journal is wired.
  if (owned.empty()) return out;
  if (src.journal == nullptr) {
    return Errorf("journal records: %w", base::Error::New("no journal is wired"));
  }
  Result<journal::TenantView> records = src.journal->Snapshot(tenant_id, 1);
  if (!records) return Errorf("journal records: %w", records.error());
  // Sets collapse repeated records of one actor and capability, and their order makes the copied
  // vectors sorted.
  std::map<std::string, std::set<std::string>> sets;
  for (const journal::AuditRecord& rec : records->records) {
    if (rec.intent.actor_id.empty()) continue;
    std::string base = BaseCapabilitySpelling(rec.intent.capability);
    if (!base.empty() && owned.contains(base)) sets[rec.intent.actor_id.str()].insert(base);
  }
  for (auto& [actor, ids] : sets) out[actor] = std::vector<std::string>(ids.begin(), ids.end());
  return out;
}

Result<std::vector<access::Request>> CockpitRequests(const Sources& src,
                                                     std::string_view tenant_id) {
  if (src.entitlements == nullptr) return std::vector<access::Request>{};
  Result<std::vector<access::Request>> reqs = src.entitlements->Requests(tenant_id);
  if (!reqs) return Errorf("the access register could not be read: %w", reqs.error());
  return reqs;
}

std::map<std::string, ReceiptView> LatestReceiptsByIntent(std::span<const ReceiptView> receipts) {
  std::map<std::string, ReceiptView> latest;
  for (const ReceiptView& r : receipts) {
    if (r.intent_id.empty()) continue;
    auto [it, inserted] = latest.try_emplace(r.intent_id, r);
    // Only a strictly later receipt replaces the stored one, so with equal times the input order
    // decides.
    if (!inserted && r.issued_at.After(it->second.issued_at)) it->second = r;
  }
  return latest;
}

void CountReceiptOutcome(TouchedRowView& row, const ReceiptView& receipt) {
  if (receipt.intent_id.empty()) return;
  if (receipt.class_name == "executed") {
    ++row.executed;
    if (receipt.rail_confirmed) ++row.rail_confirmed;
  }
  // Counted apart from the class, so one receipt can raise both executed and observed;
  // rail_confirmed rises only together with executed and can't exceed it.
  if (receipt.enforcement.label == "observed") ++row.observed;
}

std::vector<TouchedRowView> TouchedRows(const journal::Chain<journal::AuditRecord>& records,
                                        std::span<const ReceiptView> receipts,
                                        std::string_view actor_id, const Window& window,
                                        const std::set<std::string>& owned, bool narrow) {
  // Reducing receipts to one per intent first keeps a decision with several receipts from being
  // counted by each of them.
  std::map<std::string, ReceiptView> latest = LatestReceiptsByIntent(receipts);
  std::map<std::string, TouchedRowView> rows;
  for (const journal::AuditRecord& rec : records) {
    if (journal::IsGovernance(rec.intent) || rec.intent.actor_id != actor_id) continue;
    base::Time at = coverage::DecisionInstant(rec);
    if (!window.Contains(at)) continue;
    std::string capability = BaseCapabilitySpelling(rec.intent.capability);
    // The placeholder is set before the narrow test, so a record without a capability gets its own
    // row in the full view and drops out of the narrowed one unless the set holds that very text.
    if (capability.empty()) capability = "no capability recorded";
    if (narrow && !owned.contains(capability)) continue;
    auto [it, inserted] = rows.try_emplace(capability);
    TouchedRowView& row = it->second;
    if (inserted) row.capability = capability;
    ++row.decisions;
    if (!rec.decision.allowed) ++row.denied;
    if (auto r = latest.find(rec.intent.intent_id.str()); r != latest.end()) {
      CountReceiptOutcome(row, r->second);
    }
    // Records need not arrive in time order; the row keeps the latest instant seen.
    if (at.After(row.last_at)) row.last_at = at;
  }
  std::vector<TouchedRowView> out;
  out.reserve(rows.size());
  for (auto& [_, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace tevu::console::views
