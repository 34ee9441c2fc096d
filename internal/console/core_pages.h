// What the core pages share: the work rows with their receipts, the evidence
// of one work record, the records API's query and cursor pages, and the page
// values the templates read.
//
//   Result<RecordQuery> q = ReadRecordQuery(r, 0);
//   Result<RecordPage> p = PageRecords(tenant, "records", rows, rows.size(), *q);
//
// Everything here is per request; nothing is kept.
#ifndef TEVU_INTERNAL_CONSOLE_CORE_PAGES_H_
#define TEVU_INTERNAL_CONSOLE_CORE_PAGES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/html/template.h"
#include "internal/base/http/server.h"
#include "internal/base/json/list_map.h"
#include "internal/base/json/value.h"
#include "internal/console/dashboards/adoption.h"
#include "internal/console/dashboards/coverage_view.h"
#include "internal/console/dashboards/spend.h"
#include "internal/console/views/views.h"
#include "internal/types/codec_fwd.h"

namespace tevu::console {

// Every work record of a tenant as a row, and the receipts each was built from.
struct WorkRows {
  std::vector<views::WorkView> works;
  std::map<std::string, std::vector<views::ReceiptView>> receipts;
};

// One row of the work list: the work view's keys, then "receipts" and
// "last_record_hash", as one JSON object.
base::json::Raw RecordRow(const views::WorkView& work,
                          const std::vector<views::ReceiptView>& receipts);

// The facts of one page of a listing.
struct RecordPage {
  int64_t limit = 0;
  int64_t returned = 0;
  int64_t total = 0;
  int64_t total_available = 0;
  int64_t offset = 0;
  std::string next_cursor;
  std::string previous_cursor;
  bool has_previous = false;
  std::string snapshot;
};
const base::json::RecordCodec<RecordPage>& JsonCodec(const RecordPage*);

// One work record's evidence.
struct EvidenceView {
  base::json::Raw work;  // its record row
  base::List<views::ReceiptView> receipts;
  std::string attestation;
  coverage::Report coverage;  // not written
  base::List<std::string> does_not_prove;
  base::List<views::ReceiptView> excluded;
  int64_t access_plane_excluded = 0;
  // Written only when set: the paged answer's facts and the download's
  // execution controls.
  std::optional<RecordPage> receipt_page;
  std::optional<int64_t> excluded_total;
  std::optional<base::List<journal::Receipt>> execution_controls;
  views::WorkView work_view;  // for the page; not written
};
const base::json::RecordCodec<EvidenceView>& JsonCodec(const EvidenceView*);

// The filters of one records request.
struct RecordQuery {
  int64_t limit = 0;  // 0: not given
  std::string cursor;
  std::string search;
  std::string state;
  std::string tone;
  std::string status;
  std::string work_id;
  std::string klass;
};
const base::json::RecordCodec<RecordQuery>& JsonCodec(const RecordQuery*);

// The query of a listing, its first value per key; `default_limit` when
// "limit" is absent or empty. Errors carry the system's messages.
[[nodiscard]] base::Result<RecordQuery> ReadRecordQuery(const base::http::ServerRequest& r,
                                                        int64_t default_limit);

// The lower-case hex SHA-256 of an encoded JSON value.
std::string RecordDigest(std::string_view encoded);

// The page of `rows` (each one encoded JSON value) the query's cursor and
// limit select, with its facts. Fails with the cursor's refusal or
// ErrRecordPageChanged().
struct PagedRows {
  std::vector<base::json::Raw> rows;
  RecordPage page;
};
[[nodiscard]] base::Result<PagedRows> PageRecords(std::string_view tenant_id,
                                                  std::string_view endpoint,
                                                  const std::vector<base::json::Raw>& rows,
                                                  int64_t total_available, const RecordQuery& q);

// Answers a refused query or cursor as the JSON error document: 409 for
// ErrRecordPageChanged(), 400 for every other refusal.
void RecordQueryError(base::http::ResponseWriter& w, const base::Error& err);

// The eight statements of what a coverage number does not prove, as the
// adoption document extends them.
std::vector<std::string> AdoptionDoesNotProve();

// The adoption document "tevu/adoption-dashboard/1", indented by two spaces.
[[nodiscard]] base::Result<std::string> BuildAdoptionJSON(std::string_view tenant_id,
                                                          base::Time now, int64_t days,
                                                          const dashboards::Adoption& a);

// The values the templates read.
base::html::Value PageValue(const views::WorkView& v);
base::html::Value PageValue(const views::ApprovalView& v);
base::html::Value PageValue(const views::ReceiptView& v);
base::html::Value PageValue(const views::EventView& v);
base::html::Value PageValue(const views::EnforcementView& v);
base::html::Value PageValue(const coverage::Report& r);
base::html::Value PageValue(const views::Window& w);
base::html::Value PageValue(const dashboards::MetricEvidence& e);
base::html::Value PageValue(const dashboards::Adoption& a);
base::html::Value PageValue(const dashboards::Spend& s);
template <typename T>
base::html::Value PageValues(const std::vector<T>& items) {
  base::html::Value::List out;
  for (const T& item : items) out.push_back(PageValue(item));
  return base::html::Value::ListOf(std::move(out));
}

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_CORE_PAGES_H_
