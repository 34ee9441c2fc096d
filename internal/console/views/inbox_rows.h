// The request inbox: the access requests that wait for a decision, each
// joined to the pending approval that will decide it. Only a person named as
// a deciding manager in the approval's sealed manager set may decide; seeing
// a row gives no right to decide it, and a changed live manager set is shown
// as drift while the sealed set stays as it was.
//
//   bool mine = InboxYoursOnly(view == "all", roles);
//   std::vector<InboxRow> rows = AssembleInboxRows(src, "t1", op, requests, pending, now, mine);
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_INBOX_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_INBOX_ROWS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/time/time.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/sources.h"
#include "internal/types/approval.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/role.h"

namespace tevu::console::views {

// One inbox row.
struct InboxRow {
  AccessRequestView request;
  std::string approval_id;
  std::string approval_state;
  std::string policy_label;
  std::string policy_detail;
  std::string quorum;
  std::string quorum_tone;
  bool decidable = false;
  std::string note;
  std::string drift;
};

// Whether only the operator's own decidable requests are shown: always unless
// the whole inbox was asked for by an operator carrying admin or auditor.
bool InboxYoursOnly(bool view_all, std::span<const types::Role> roles);
// A deciding entry of the approval's sealed manager set names the operator
// exactly.
bool SealedManagerMayDecide(const types::Approval& a, std::string_view operator_id);
// The rows of the requests pending at `now`, newest first (ties by request
// id). A request without a pending approval is listed with a note, also in
// the operator's own view.
std::vector<InboxRow> AssembleInboxRows(const Sources& src, std::string_view tenant_id,
                                        std::string_view operator_id,
                                        std::span<const access::Request> requests,
                                        std::span<const types::Approval> pending, base::Time now,
                                        bool yours_only);

// Written under its field names ("Request", "ApprovalID", ...).
const base::json::RecordCodec<InboxRow>& JsonCodec(const InboxRow*);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_INBOX_ROWS_H_
