// The one order a store and the journal it seals into are closed in: the
// store first, so that nothing it still holds is sealed into a closed
// journal, then the journal.
//
//   Result<void> Close() { return CloseJournalAfter(store_->Close(), journal_.get()); }
#ifndef TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_
#define TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_

#include "internal/base/errors/errors.h"
#include "internal/journal/journal.h"

namespace tevu::tevuctl {

// Closes `journal` (nothing when it is null) after its store was closed with
// `store_closed`; the store's failure when there is one, else the journal's.
// The journal is closed either way.
[[nodiscard]] base::Result<void> CloseJournalAfter(base::Result<void> store_closed,
                                                   journal::JournalStore* journal);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_
