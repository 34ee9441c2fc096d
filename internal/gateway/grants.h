// Grant presentation and grant receipts: the holder of a grant shows it to
// learn what it entitles, and reports afterwards whether it used it. A report
// becomes an outcome receipt bound to the sealed record that authorised the
// grant; only an executed one counts toward coverage, and the first executed
// receipt of a grant answers every later report.
//
//   Result<types::Grant> g = broker.Verify(caller.tenant_id, req.grant_id, caller.actor_id);
//   GrantPresentView v = GrantPresentViewOf(*g);
//   Result<GrantReceiptView> r = gw.RecordPresentedGrantReceipt(caller, *g, report);
//   if (!r) answer GrantReceiptStatus(r.error()) with r.error().Message()
#ifndef TEVU_INTERNAL_GATEWAY_GRANTS_H_
#define TEVU_INTERNAL_GATEWAY_GRANTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"
#include "internal/types/grant.h"

namespace tevu::gateway {

struct GrantPresentRequest {
  std::string grant_id;
};

struct GrantReceiptRequest {
  std::string grant_id;
  bool executed = false;
  bool rail_confirmed = false;  // counts only together with executed
};

// What a presented grant entitles; the tier as its number.
struct GrantPresentView {
  std::string grant_id;
  std::string actor_id;
  std::string tenant_id;
  std::string capability;
  int64_t tier = 0;
  std::string task_id;  // left out when empty
  base::Time issued_at;
  base::Time expires_at;
  double spend_cap_usd = 0;  // left out when zero

  friend bool operator==(const GrantPresentView&, const GrantPresentView&) = default;
};

struct GrantReceiptView {
  std::string grant_id;
  std::string intent_id;
  bool executed = false;
  bool rail_confirmed = false;
  journal::Receipt receipt;
};

const base::json::RecordCodec<GrantPresentRequest>& JsonCodec(const GrantPresentRequest*);
const base::json::RecordCodec<GrantReceiptRequest>& JsonCodec(const GrantReceiptRequest*);
const base::json::RecordCodec<GrantPresentView>& JsonCodec(const GrantPresentView*);
const base::json::RecordCodec<GrantReceiptView>& JsonCodec(const GrantReceiptView*);

// The view of a verified grant, its times in UTC.
GrantPresentView GrantPresentViewOf(const types::Grant& g);
// The view of a receipt as stored.
GrantReceiptView GrantReceiptViewOf(const journal::Receipt& r);

// The journal sequence a grant id names: "gr_" + the grant's capability +
// "_" + 16 hex digits (+ anything after them); nullopt for any other id.
std::optional<uint64_t> SequenceFromGrantID(const types::Grant& g);

// The HTTP status a refused report is answered with.
struct GrantReceiptFailure : base::ErrorPayload {
  explicit GrantReceiptFailure(int s) : status(s) {}
  int status;
};
// The status of a RecordPresentedGrantReceipt error: its failure's, else 503.
int GrantReceiptStatus(const base::Error& err);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_GRANTS_H_
