// What the decision verbs of the grant family share: the stores and the
// request a decision on one pending request opens and reads, and the way a
// decided request is printed as JSON.
#ifndef TEVU_INTERNAL_TEVUCTL_GRANT_INTERNAL_DECIDE_H_
#define TEVU_INTERNAL_TEVUCTL_GRANT_INTERNAL_DECIDE_H_

#include <memory>
#include <string>

#include "internal/access/access.h"
#include "internal/access/aware.h"
#include "internal/base/time/clock.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::grant::internal_decide {

// What an action on one pending request opened and read. Closing it closes
// the access register (and its journal), the work register and the approval
// register, in that order.
struct Prepared {
  base::Time now;
  std::unique_ptr<base::FakeClock> clock;
  OperatorRegister identity;
  std::unique_ptr<approval::FileStore> approvals;
  std::unique_ptr<access::RegisterApprovals> view;
  std::unique_ptr<GrantWork> work;
  std::unique_ptr<AccessOwningJournal> store;
  access::Request pending;
  // Not kNone when the register holds no line of the request while the
  // journal holds its creation: only a deny is prepared for it, and it ends
  // the request rather than deciding `pending`, which is empty.
  access::Unheld unheld = access::Unheld::kNone;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  Prepared& operator=(Prepared&&) = default;
  ~Prepared() { Close(); }

  void Close() {
    if (store) (void)store->Close();
    if (work) (void)work->Close();
    if (approvals) (void)approvals->Close();
    store.reset();
    work.reset();
    approvals.reset();
  }
};

struct PrepareInputs {
  std::string verb;
  std::string access_dir, approvals_dir, journal_dir, bundle, tenant, request_id, operator_id,
      identity_path, work_store_dir;
  base::Time now;
};

// Opens and reads everything a decision needs; 0 and the prepared value, or
// the exit code after the message was printed (nothing left open).
int Prepare(const PrepareInputs& in, Prepared& p, Io& io);

// The request read back after an act, printed as JSON or by `text`.
int FinishDecided(Io& io, const std::string& verb, bool as_json, const access::Request& r,
                  base::Time moment);

}  // namespace tevu::tevuctl::grant::internal_decide

#endif  // TEVU_INTERNAL_TEVUCTL_GRANT_INTERNAL_DECIDE_H_
