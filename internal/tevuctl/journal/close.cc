/*
 * Joins two close results into one: when both closes fail, the store's error is returned and the
 * journal's dropped.
 */
#include "internal/tevuctl/journal/close.h"

namespace tevu::tevuctl::journal {

base::Result<void> CloseJournalAfter(base::Result<void> store_closed,
                                     journal::JournalStore* journal) {
  base::Result<void> journal_closed = journal ? journal->Close() : base::Ok();
  if (!store_closed) return store_closed;
  return journal_closed;
}

}  // namespace tevu::tevuctl::journal
