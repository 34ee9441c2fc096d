// A journal that writes governance evidence: every record it is given is
// stored with intent kind "governance", whatever kind it carried; every other
// operation, receipts included, goes to the wrapped journal unchanged.
//
//   std::shared_ptr<journal::Store> gov = GovernanceJournal(journal);
//   access register over `gov`: its records are sealed as governance evidence
//
// The wrapper offers journal::ReceiptSealer exactly when the wrapped journal
// does. It is as thread-safe as the wrapped journal.
#ifndef TEVU_INTERNAL_GATEWAY_GOVERNANCE_H_
#define TEVU_INTERNAL_GATEWAY_GOVERNANCE_H_

#include <memory>

#include "internal/journal/journal.h"

namespace tevu::gateway {

// The intent kind of governance evidence.
inline constexpr std::string_view kGovernanceKind = "governance";

// `store` wrapped as above; null for a null store.
std::shared_ptr<journal::Store> GovernanceJournal(std::shared_ptr<journal::Store> store);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_GOVERNANCE_H_
