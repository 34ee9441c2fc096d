// The one order a store and the journal it seals into are closed in: the
// store first, so that nothing it still holds is sealed into a closed
// journal, then the journal.
//
//   Result<void> Close() {
//     return journal::CloseJournalAfter(store_->Close(), journal_.get());
//   }
#ifndef TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_
#define TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_

#include <memory>

#include "internal/base/errors/errors.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal/journal.h"

namespace tevu::tevuctl::journal {

// Closes `journal` (nothing when it is null) after its store was closed with
// `store_closed`; the store's failure when there is one, else the journal's.
// The journal is closed either way.
[[nodiscard]] base::Result<void> CloseJournalAfter(base::Result<void> store_closed,
                                                   journal::JournalStore* journal);

// Closes the journal `journal` holds when it goes out of scope, if it holds
// one by then; the close's result is not looked at. For a command that opens
// its journal only on some paths and may return on any of them.
//
//   std::unique_ptr<journal::JournalStore> journal;
//   journal::JournalCloser closer(journal);
class JournalCloser {
 public:
  explicit JournalCloser(std::unique_ptr<journal::JournalStore>& journal) : journal_(journal) {}
  JournalCloser(const JournalCloser&) = delete;
  JournalCloser& operator=(const JournalCloser&) = delete;
  ~JournalCloser() {
    if (journal_) (void)journal_->Close();
  }

 private:
  std::unique_ptr<journal::JournalStore>& journal_;
};

}  // namespace tevu::tevuctl::journal

#endif  // TEVU_INTERNAL_TEVUCTL_JOURNAL_CLOSE_H_
