// The records API: the work list with filters and cursor pages cut from one
// snapshot, and the evidence of one work record, paged or downloaded whole.
#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::Error;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::Raw;
using base::json::RecordCodec;

namespace {

constexpr int64_t kMaxPageSize = 100;
// Used when a request for evidence gives a cursor or a class but no page size.
constexpr int64_t kEvidencePageSize = 25;

// A position in a list, tied to what it was cut from: scope is the digest of tenant, endpoint and
// filter, snapshot the digest of the matching rows. PageRecords refuses a cursor when either
// differs.
struct Cursor {
  int64_t offset = 0;
  std::string scope;
  std::string snapshot;
};
const RecordCodec<Cursor>& JsonCodec(const Cursor*) {
  static const RecordCodec<Cursor> codec("console.recordCursor",
                                         {
                                             {"offset", &Cursor::offset},
                                             {"scope", &Cursor::scope},
                                             {"snapshot", &Cursor::snapshot},
                                         },
                                         base::json::KeyMatch::kExact);
  return codec;
}

// Encoded just to be hashed in PageRecords. Changing a key or a member changes the digest, so
// cursors already handed out stop matching.
struct Scope {
  std::string tenant;
  std::string endpoint;
  RecordQuery query;
};
const RecordCodec<Scope>& JsonCodec(const Scope*) {
  static const RecordCodec<Scope> codec("console.recordScope", {
                                                                   {"Tenant", &Scope::tenant},
                                                                   {"Endpoint", &Scope::endpoint},
                                                                   {"Query", &Scope::query},
                                                               });
  return codec;
}

struct RecordsDoc {
  base::List<Raw> records;
  RecordPage page;
  base::Time as_of;
  std::string scope;
};
const RecordCodec<RecordsDoc>& JsonCodec(const RecordsDoc*) {
  static const RecordCodec<RecordsDoc> codec("console.recordsDoc",
                                             {
                                                 {"records", &RecordsDoc::records},
                                                 {"page", &RecordsDoc::page},
                                                 {"as_of", &RecordsDoc::as_of},
                                                 {"scope", &RecordsDoc::scope},
                                             });
  return codec;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return v.empty() || std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The first value wins when a key is repeated, and a missing key looks the same as an empty one.
std::string First(const base::url::ParsedQuery& q, std::string_view key) {
  auto it = q.values.find(std::string(key));
  return it == q.values.end() || it->second.empty() ? "" : it->second.front();
}

std::string EncodeCursor(int64_t offset, const std::string& scope, const std::string& snapshot) {
  return base::encoding::Base64Encode(base::json::Encode(Cursor{offset, scope, snapshot}).value(),
                                      base::encoding::Base64::kRawURL);
}

std::string Encoded(const std::vector<Raw>& rows) {
  return base::json::Encode(base::List<Raw>(rows)).value_or("[]");
}

// The text of one record row that a filter matches against.
struct RowFacts {
  std::string state;
  std::string tone;
  std::string haystack;
};

}  // namespace

// Reads the query shared by the record list and the evidence pages; the first rule broken decides
// the message. A default_limit of 0 comes back as it is and means the whole list, whereas a client
// that sends limit=0 is refused.
base::Result<RecordQuery> ReadRecordQuery(const ServerRequest& r, int64_t default_limit) {
  const base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  RecordQuery out;
  out.cursor = First(q, "cursor");
  out.search = std::string(base::text::TrimSpace(First(q, "q")));
  out.state = First(q, "state");
  out.tone = First(q, "tone");
  out.status = First(q, "status");
  out.work_id = First(q, "work_id");
  out.klass = First(q, "class");
  const std::string limit = First(q, "limit");
  if (limit.empty()) {
    out.limit = default_limit;
  } else {
    // A decimal integer, an explicit plus sign allowed.
    std::string_view digits = limit;
    // from_chars does not accept a plus sign, so it is removed first: "+25" reads as 25.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The empty test comes first because digits[0] needs a character. The minus test refuses
    // "+-5", the end test refuses "25x", and ec catches a number too large for 64 bits; "0" and
    // "101" fall outside the range.
    if (digits.empty() || digits[0] == '-' || ec != std::errc() ||
        end != digits.data() + digits.size() || n < 1 || n > kMaxPageSize) {
      return Error::New("Page size must be between 1 and 100.");
    }
    out.limit = n;
  }
  if (out.search.size() > 200 || out.work_id.size() > 512 || out.cursor.size() > 2048) {
    return Error::New("The evidence filter or cursor exceeds its size limit.");
  }
  // The last value is not a work state: HandleAPIRecords reads it as a request for records whose
  // state is empty.
  if (!OneOf(out.state, {"draft", "open", "claimed", "blocked", "completed", "abandoned", "expired",
                         "__missing__"})) {
    return Error::New("Choose a supported work state.");
  }
  if (!OneOf(out.tone, {"all", "ok", "warn", "bad", "neutral"})) {
    return Error::New("Choose a supported enforcement tone.");
  }
  if (!OneOf(out.status, {"dispatch_unresolved", "unused_grant", "execution_unconfirmed",
                          "evidence_mismatch"})) {
    return Error::New("Choose a supported outcome review status.");
  }
  if (!OneOf(out.klass, {"denied", "authorized", "minted_unused", "executed"})) {
    return Error::New("Choose a supported receipt class.");
  }
  return out;
}

// Sha256 gives raw bytes, so they are turned into hex to fit in the JSON of a cursor or a page.
std::string RecordDigest(std::string_view encoded) {
  return base::encoding::HexEncode(base::crypto::Sha256(encoded));
}

// Cuts one page from rows that the caller has already filtered and put in order; total counts
// those, total_available the rows before filtering. A cursor with limit 0 must be dealt with by
// the caller, since that path returns the whole list: HandleAPIRecords refuses it and
// PaginateRecordEvidence sets a page size.
base::Result<PagedRows> PageRecords(std::string_view tenant_id, std::string_view endpoint,
                                    const std::vector<Raw>& rows, int64_t total_available,
                                    const RecordQuery& q) {
  const auto total = static_cast<int64_t>(rows.size());
  PagedRows out;
  out.page.limit = q.limit;
  out.page.total = total;
  out.page.total_available = total_available;
  // The digest covers the full filtered list, not just the page, so a change in a matching row on
  // another page also makes older cursors outdated.
  out.page.snapshot = RecordDigest(Encoded(rows));
  Scope scope{std::string(tenant_id), std::string(endpoint), q};
  // The scope must be equal on each page of one listing. With the cursor left in, the second
  // request would hash differently from the first and its cursor would be refused.
  scope.query.cursor.clear();
  base::Result<std::string> scope_json = base::json::Encode(scope);
  if (!scope_json) return scope_json.error();
  const std::string scope_digest = RecordDigest(*scope_json);

  int64_t offset = 0;
  if (!q.cursor.empty()) {
    base::Result<std::string> raw =
        base::encoding::Base64Decode(q.cursor, base::encoding::Base64::kRawURL);
    if (!raw) return Error::New("The evidence cursor is invalid.");
    base::Result<Cursor> c = base::json::Decode<Cursor>(*raw, base::json::DecodeMode::kStrict);
    // Scope is compared before snapshot, so a cursor from another filter is a bad request (400)
    // and one from the same filter over changed rows is a conflict (409).
    if (!c || c->offset < 0 || c->scope != scope_digest) {
      return Error::New("The evidence cursor does not match this workspace and filter.");
    }
    if (c->snapshot != out.page.snapshot) return ErrRecordPageChanged();
    if (c->offset > total) return Error::New("The evidence cursor is outside this snapshot.");
    offset = c->offset;
  }
  out.page.offset = offset;
  if (q.limit > 0) {
    // With 60 rows and a limit of 25, offset 0 ends at 25 and gets a next cursor for 25; offset 50
    // ends at 60, returns 10 rows and gets none.
    const int64_t end = std::min(offset + q.limit, total);
    if (end < total) out.page.next_cursor = EncodeCursor(end, scope_digest, out.page.snapshot);
    if (offset > 0) {
      out.page.has_previous = true;
      const int64_t previous = std::max<int64_t>(offset - q.limit, 0);
      // A previous page starting at 0 needs no cursor, as a request without one begins there. From
      // offset 25 with limit 25 the client therefore sees has_previous set and no previous_cursor.
      if (previous > 0) {
        out.page.previous_cursor = EncodeCursor(previous, scope_digest, out.page.snapshot);
      }
    }
    out.page.returned = end - offset;
    out.rows.assign(rows.begin() + offset, rows.begin() + end);
  } else {
    out.rows = rows;
    out.page.limit = total;
    out.page.returned = total;
  }
  return out;
}

// 409 tells the client that the rows changed under its cursor, so it has to start again from the
// first page; other errors answer 400.
void RecordQueryError(ResponseWriter& w, const Error& err) {
  const int status = base::Is(err, ErrRecordPageChanged()) ? 409 : 400;
  WriteJSON(w, status, APIErrorView{std::string(APIErrorCode(status)), err.Message()});
}

namespace {

// Unknown and empty tones fold into neutral, so a filter for neutral finds those records as well.
std::string ToneClass(std::string_view tone) {
  if (tone == "ok" || tone == "warn" || tone == "bad") return std::string(tone);
  return "neutral";
}

}  // namespace

void Server::HandleAPIRecords(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  base::Result<RecordQuery> q = ReadRecordQuery(r, 0);
  if (!q) return RecordQueryError(w, q.error());
  if (!q->cursor.empty() && q->limit == 0) {
    return FailJSON(w, r, 400, "A cursor requires an explicit page size.");
  }
  base::Result<WorkRows> views = WorkViews(op.tenant_id);
  if (!views) return ServerErrorJSON(w, r, "The records could not be read", views.error());
  std::vector<const views::WorkView*> sorted;
  for (const views::WorkView& v : views->works) sorted.push_back(&v);
  // A fixed order by id keeps the snapshot digest equal between requests. If the source order
  // leaked through, paging could answer 409 with no data changed.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const views::WorkView* a, const views::WorkView* b) { return a->id < b->id; });
  const std::string needle = base::text::ToLower(q->search);
  std::vector<Raw> matching;
  for (const views::WorkView* v : sorted) {
    if (q->state == "__missing__" ? !v->state.empty()
                                  : (!q->state.empty() && v->state != q->state)) {
      continue;
    }
    if (!q->tone.empty() && q->tone != "all" && ToneClass(v->enforcement_tone) != q->tone) continue;
    if (!needle.empty()) {
      const std::string hay =
          base::text::ToLower(v->id + " " + v->title + " " + v->sponsor + " " + v->assignee);
      if (hay.find(needle) == std::string::npos) continue;
    }
    static const std::vector<views::ReceiptView> kNone;
    auto it = views->receipts.find(v->id);
    matching.push_back(RecordRow(*v, it == views->receipts.end() ? kNone : it->second));
  }
  base::Result<PagedRows> page =
      PageRecords(op.tenant_id, "records", matching, static_cast<int64_t>(sorted.size()), *q);
  if (!page) return RecordQueryError(w, page.error());
  WriteJSON(w, 200,
            RecordsDoc{base::List<Raw>(std::move(page->rows)), page->page, Now().UTC(),
                       "work records in the verified operator workspace"});
}

void Server::HandleAPIRecordDetail(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("workID");
  // The read is recorded before any evidence is loaded; when that step returns false the handler
  // stops without loading or writing any.
  if (!RecordOperatorRead(w, r, "console/evidence", id, "read evidence for " + id)) return;
  base::Result<EvidenceView> ev = EvidenceFor(op.tenant_id, id);
  if (!ev) {
    if (base::Is(ev.error(), work::ErrNotFound())) {
      return NotFoundJSON(
          w, r,
          "No work with id " + id + " exists in this tenant, so there is no evidence to show.");
    }
    return ServerErrorJSON(w, r, "The evidence could not be read", ev.error());
  }
  base::url::ParsedQuery query = base::url::ParseQuery(r.raw_query);
  // A download takes precedence over paging, and its writer does not look at the filters or the
  // page size.
  if (First(query, "download") == "1")
    return WriteRecordEvidenceDownload(w, r, op.tenant_id, id, *ev);
  PaginateRecordEvidence(w, r, op.tenant_id, id, *ev);
}

void Server::PaginateRecordEvidence(ResponseWriter& w, ServerRequest& r, std::string_view tenant_id,
                                    std::string_view work_id, const EvidenceView& ev) {
  base::Result<RecordQuery> q = ReadRecordQuery(r, 0);
  if (!q) return RecordQueryError(w, q.error());
  // Without size, cursor or class the evidence goes out whole and unpaged.
  if (q->limit == 0 && q->cursor.empty() && q->klass.empty()) return WriteJSON(w, 200, ev);
  if (q->limit == 0) q->limit = kEvidencePageSize;
  // The two lists grow in step, so index i names the same receipt in both; the offset and count
  // that PageRecords works out over matching are later used to pick from kept.
  std::vector<Raw> matching;
  std::vector<const views::ReceiptView*> kept;
  for (const views::ReceiptView& v : ev.receipts) {
    if (!q->klass.empty() && v.class_name != q->klass) continue;
    matching.push_back({base::json::Encode(v).value_or("{}")});
    kept.push_back(&v);
  }
  // The work id is part of the endpoint, so a cursor issued for one work item is refused on
  // another.
  base::Result<PagedRows> page =
      PageRecords(tenant_id, "receipts/" + std::string(work_id), matching,
                  static_cast<int64_t>(ev.receipts.size()), *q);
  if (!page) return RecordQueryError(w, page.error());
  EvidenceView out = ev;
  out.receipt_page = page->page;
  // Taken from the full evidence, because excluded is cut down to the page below and the client
  // should still learn the whole number.
  out.excluded_total = static_cast<int64_t>(ev.excluded.size());
  out.receipts = base::List<views::ReceiptView>::Empty();
  std::set<std::string> on_page;
  for (int64_t i = page->page.offset; i < page->page.offset + page->page.returned; ++i) {
    out.receipts.push_back(*kept[static_cast<size_t>(i)]);
    on_page.insert(kept[static_cast<size_t>(i)]->receipt_id);
  }
  out.excluded = base::List<views::ReceiptView>::Empty();
  // Exclusions follow their receipts: an excluded entry is sent with the page that holds the same
  // receipt_id.
  for (const views::ReceiptView& v : ev.excluded) {
    if (on_page.contains(v.receipt_id)) out.excluded.push_back(v);
  }
  WriteJSON(w, 200, out);
}

void Server::WriteRecordEvidenceDownload(ResponseWriter& w, ServerRequest& r,
                                         std::string_view tenant_id, std::string_view work_id,
                                         const EvidenceView& ev) {
  base::Result<journal::TenantView> receipts = deps_.journal->Snapshot(tenant_id, 0);
  if (!receipts)
    return ServerErrorJSON(w, r, "The dispatch evidence could not be read", receipts.error());
  EvidenceView doc = ev;
  // Set to an empty list first, so that the loop has a list to add to and a work item with no
  // dispatch receipts gets an empty one.
  doc.execution_controls = base::List<journal::Receipt>::Empty();
  for (const journal::Receipt& rc : receipts->receipts) {
    if (rc.execution_state.empty()) continue;
    bool mine = rc.work_id == work_id;
    if (!mine) {
      // A receipt that does not name this work may still belong to it through its intent. ByIntent
      // takes no tenant, so the record's tenant is checked here along with its work id.
      auto [rec, found] = deps_.journal->ByIntent(rc.intent_id);
      mine = found && rec.intent.tenant_id == tenant_id && rec.intent.work_id == work_id;
    }
    if (mine) doc.execution_controls->push_back(rc);
  }
  // Six digest bytes become twelve hex digits, a stable file name that keeps the characters of the
  // work id out of the header.
  const std::string digest = base::crypto::Sha256(work_id).substr(0, 6);
  w.header().Set("Content-Disposition", "attachment; filename=\"tevu-work-" +
                                            base::encoding::HexEncode(digest) + ".json\"");
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
