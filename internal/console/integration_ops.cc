// Integration operations, which the daemon performs and the console only
// authorises, seals and forwards, and the read side of the operations
// ledger.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/identity/ports.h"
#include "internal/operations/ledger.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// Applies to the document after the handler has trimmed it, so surrounding whitespace in the form
// field does not count; exactly 8192 bytes still passes.
constexpr size_t kMaxOperationDocumentBytes = 8192;
// Counted in bytes, not characters, so a surface name in a multi-byte script reaches the limit
// with fewer characters.
constexpr size_t kMaxSurfaceBytes = 256;
// One byte past the largest reply read as a document: a longer reply is cut
// there and no longer parses.
constexpr size_t kMaxDaemonReplyBytes = 8193;
// Used twice in one call: as the request's own deadline and as the client timeout. A supplied
// client replaces the second with its own timeout, but the request deadline stays.
constexpr base::Duration kIntegrationOpsDeadline = base::Duration::kSecond * 15;
constexpr size_t kMaxRequestIDBytes = 256;

constexpr std::string_view kNotWired =
    "This console is not wired to the daemon's integration-operations endpoint, so no operation "
    "was attempted. Ask the deployment to configure the endpoint.";
constexpr std::string_view kNoLedger =
    "The operation ledger is not configured on this deployment, so no operation history can be "
    "read. This is the absence of the record, not an empty history.";

// needs_admin has two effects in the handler: it demands the admin role up front, and it fixes the
// role under which the operation is recorded.
struct IntegrationAction {
  std::string_view name;
  bool needs_admin;
};

// Names are matched exactly and then become the last path segment of the daemon's address, so they
// must agree with the daemon's routes. The 404 text in the handler spells them out separately and
// has to change along with this table.
constexpr std::array<IntegrationAction, 3> kIntegrationOpsActions = {{
    {"connection-check", false},
    {"rotate", true},
    {"revoke", true},
}};

void WriteOpsError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, APIErrorView{std::string(code), std::string(message)});
}

// The document's size, first byte and JSON validity.
bool IntegrationOpsReadable(std::string_view document) {
  // The empty test must come first because front() needs at least one byte. A leading brace plus a
  // successful parse means the root is an object, which lets the handler look up a key without
  // testing the parse again.
  return !document.empty() && document.size() <= kMaxOperationDocumentBytes &&
         document.front() == '{' && base::json::ParseOne(document).has_value();
}

// The base address the token may be sent to: https anywhere, http only to a
// loopback host, with a host named; nullopt otherwise.
std::optional<base::url::Url> SafeBaseURL(std::string_view raw) {
  base::Result<base::url::Url> u = base::url::Parse(raw);
  if (!u || u->host.empty()) return std::nullopt;
  if (!identity::CheckIssuerTransport(*u, /*allow_insecure=*/false)) return std::nullopt;
  return *std::move(u);
}

// Reads at most `limit` bytes of the body; a longer body is cut there.
base::Result<std::string> ReadAtMost(base::http::Body& body, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // The last read is shortened so the total never passes the limit: with a limit of 8193 and
    // full reads, the sizes are 4096, 4096 and 1. Short reads only add more rounds.
    const size_t want = std::min(sizeof(buf), limit - out.size());
    base::Result<size_t> n = body.Read(std::span<char>(buf, want));
    if (!n) return std::move(n).error();
    // A read of zero bytes is the end of the body, not an error.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

// Any HTTP answer fills this, refusals included; status is the daemon's own code and the caller
// decides what it means.
struct Forwarded {
  int status = 0;
  std::string reply;
};

// The outbound call: one POST, no redirect followed (the bearer token must
// not reach another origin), bounded by the deadline and by the operator's
// request. An error means no usable answer.
base::Result<Forwarded> ForwardIntegrationOp(const IntegrationOpsEndpoint& endpoint,
                                             const base::url::Url& base, const base::Context* ctx,
                                             std::string_view action, std::string body) {
  // Trailing slashes are dropped so the join gives exactly one: a base ending in "/ops/" leads to
  // "/ops/v1/integration-ops/rotate", not "/ops//v1/...".
  std::string address = base.String();
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/v1/integration-ops/" + std::string(action);
  base::Result<base::http::Request> req = base::http::NewRequest("POST", address, std::move(body));
  if (!req) return std::move(req).error();
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Accept", "application/json");
  // Trimmed in the same way as in IntegrationOpsWired, so a token stored with a trailing newline
  // passes that check and also makes a well-formed header.
  req->header.Set("Authorization", "Bearer " + std::string(base::text::TrimSpace(endpoint.token)));
  req->deadline = base::http::Deadline(kIntegrationOpsDeadline);
  // The lambda keeps a bare pointer, so the context must outlive the call. It does here, because
  // the request is performed and its body read before this function returns.
  req->canceled = [ctx]() { return base::ContextErr(ctx); };

  // Declared before the client and the response so that it is destroyed after them; both may still
  // use the transport while the body is read. It stays null when the transport is borrowed from a
  // supplied client.
  std::unique_ptr<base::http::CurlTransport> own;
  base::http::Transport* transport = nullptr;
  base::http::ClientOptions options{.timeout = kIntegrationOpsDeadline};
  // Only the transport and the timeout are taken from a supplied client. All its other options are
  // left behind, and the defaults of ClientOptions apply.
  if (endpoint.client != nullptr) {
    transport = &endpoint.client->transport();
    options.timeout = endpoint.client->options().timeout;
  } else {
    auto made = base::http::CurlTransport::New({});
    if (!made) return std::move(made).error();
    own = *std::move(made);
    transport = own.get();
  }
  const base::http::Client client(*transport, options);
  base::Result<base::http::Response> resp = client.Do(*req);
  if (!resp) return std::move(resp).error();
  base::Result<std::string> reply = ReadAtMost(*resp->body, kMaxDaemonReplyBytes);
  if (!reply) return std::move(reply).error();
  return Forwarded{resp->status, *std::move(reply)};
}

// Reached for a non-2xx status other than 401, or for a 2xx whose reply does not parse. The second
// case becomes a 503 with an unknown outcome, since the daemon reported success and the operation
// may have run.
void WriteIntegrationOpRefusal(ResponseWriter& w, int status, std::string_view reply) {
  if (status >= 200 && status <= 299) {
    WriteOpsError(w, 503, "integration_op_refused",
                  "the daemon answered with a document this console cannot read; the "
                  "operation's outcome is unknown");
    return;
  }
  std::string message = "the daemon refused the operation";
  // The general message stands unless the reply is an object with a non-empty string under
  // "error". A 409 with {"error":"surface busy"} is passed on as a 409 saying "surface busy"; a
  // plain-text or cut-off reply keeps the default.
  if (base::Result<base::json::Value> doc = base::json::ParseOne(reply); doc && doc->is_object()) {
    const base::json::Value* err = doc->Find("error");
    if (err != nullptr && err->is_string() && !err->string_value().empty()) {
      message = err->string_value();
    }
  }
  WriteOpsError(w, status, "integration_op_refused", message);
}

// The list reply. It carries its own limits: limit repeats the page size actually applied, and
// scope and does_not_prove tell the reader what an absent entry does not show.
struct OperationsDoc {
  std::vector<operations::Entry> operations;
  int limit = 0;
  base::Time as_of;
  bool read_only = true;
  std::string scope;
  std::vector<std::string> does_not_prove;
};

// The pointer parameter is never read; its type alone selects this overload. The codec is built
// once, on first use, and lives until the program ends, so returning a reference is sound.
const base::json::RecordCodec<OperationsDoc>& JsonCodec(const OperationsDoc*) {
  static const base::json::RecordCodec<OperationsDoc> codec(
      "console.operations", {
                                {"operations", &OperationsDoc::operations},
                                {"limit", &OperationsDoc::limit},
                                {"as_of", &OperationsDoc::as_of},
                                {"read_only", &OperationsDoc::read_only},
                                {"scope", &OperationsDoc::scope},
                                {"does_not_prove", &OperationsDoc::does_not_prove},
                            });
  return codec;
}

// HandleAPIOperationsDetail fills this by position, so the order of the members matters.
struct OperationDetailDoc {
  operations::Entry operation;
  base::Time as_of;
  bool read_only = true;
};

const base::json::RecordCodec<OperationDetailDoc>& JsonCodec(const OperationDetailDoc*) {
  static const base::json::RecordCodec<OperationDetailDoc> codec(
      "console.operationDetail", {
                                     {"operation", &OperationDetailDoc::operation},
                                     {"as_of", &OperationDetailDoc::as_of},
                                     {"read_only", &OperationDetailDoc::read_only},
                                 });
  return codec;
}

// The page size: 20 when absent or empty, else an integer from 1 to 100.
std::optional<int> ReadOperationsLimit(const ServerRequest& r) {
  const base::url::ParsedQuery query = base::url::ParseQuery(r.raw_query);
  auto it = query.values.find("limit");
  // Only the first value counts when the parameter is repeated: "limit=5&limit=50" gives 5.
  if (it == query.values.end() || it->second.empty() || it->second.front().empty()) {
    return operations::kDefaultRecentLimit;
  }
  const std::string& text = it->second.front();
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so "20x" fails because parsing stops at the x. A number too
  // large for int sets ec, and "0" parses but falls below the range. Bad values are refused rather
  // than clamped.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > operations::kMaxRecentLimit) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

// A true result promises that the endpoint pointer is set, the trimmed token is not empty and the
// trimmed base address passes SafeBaseURL. HandleIntegrationOpsAction dereferences on the strength
// of this.
bool Server::IntegrationOpsWired() const {
  const IntegrationOpsEndpoint* e = deps_.integration_ops;
  if (e == nullptr) return false;
  const std::string_view base = base::text::TrimSpace(e->base_url);
  if (base.empty() || base::text::TrimSpace(e->token).empty()) return false;
  return SafeBaseURL(base).has_value();
}

// Works as a chain of gates, each writing its own reply and returning: known action, role, wiring,
// document, record. The daemon is called only after all of them, so every refusal before that
// point means nothing was attempted.
void Server::HandleIntegrationOpsAction(ResponseWriter& w, ServerRequest& r) {
  const std::string action = r.PathValue("action");
  const IntegrationAction* found = nullptr;
  for (const IntegrationAction& a : kIntegrationOpsActions) {
    if (a.name == action) found = &a;
  }
  if (found == nullptr) {
    WriteOpsError(w, 404, "not_found",
                  action +
                      " is not an integration operation. The operations are connection-check, "
                      "rotate and revoke.");
    return;
  }
  // Tested before the wiring, so an operator without the admin role gets 403 for rotate even where
  // no endpoint is configured.
  if (found->needs_admin && !CanAdminister(r)) {
    WriteOpsError(w, 403, "forbidden",
                  "Rotating a credential reference or revoking a surface requires the admin role.");
    return;
  }
  if (!IntegrationOpsWired()) {
    WriteOpsError(w, 503, "not_wired", kNotWired);
    return;
  }
  const std::string kBadDocument =
      "Supply the operation's JSON document in the request field: an object naming the surface "
      "and the credential REFERENCES it acts on (paths, never material).";
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    WriteOpsError(w, 400, "bad_request", kBadDocument);
    return;
  }
  const std::string document(base::text::TrimSpace(r.PostFormValue("request")));
  // Stays empty when the document is unreadable, has no surface or has one that is not a string,
  // so the single test below answers all these cases.
  std::string surface;
  if (IntegrationOpsReadable(document)) {
    base::Result<base::json::Value> doc = base::json::ParseOne(document);
    const base::json::Value* s = doc->Find("surface");
    if (s != nullptr && s->is_string()) surface = s->string_value();
  }
  if (surface.empty() || surface.size() > kMaxSurfaceBytes) {
    WriteOpsError(w, 400, "bad_request", kBadDocument);
    return;
  }
  // A connection check is sealed under the operator's first governing role;
  // an operator with none of them checks without a sealed record.
  std::optional<types::Role> role;
  if (found->needs_admin) {
    role = types::Role::kAdmin;
  } else {
    // The order of OperatorRoles decides, not the order of the tests: an operator carrying auditor
    // and then approver is recorded as auditor.
    for (const types::Role& carried : OperatorRoles(r)) {
      if (carried == types::Role::kApprover || carried == types::Role::kOwner ||
          carried == types::Role::kSponsor || carried == types::Role::kAuditor ||
          carried == types::Role::kAdmin) {
        role = carried;
        break;
      }
    }
  }
  // With no role the record is skipped and the check still goes ahead. Otherwise the record comes
  // before the call, and a false result stops the operation. It says "requested" because the
  // daemon's outcome is not yet known at this point.
  if (role && !RecordOperatorWrite(
                  w, r, *role, "console/integration-ops", action, surface,
                  "requested integration operation " + action + " on surface " + surface)) {
    return;
  }
  // Dereferenced without a test because IntegrationOpsWired has already put the same trimmed
  // address through SafeBaseURL.
  const base::url::Url base = *SafeBaseURL(base::text::TrimSpace(deps_.integration_ops->base_url));
  base::Result<Forwarded> answer =
      ForwardIntegrationOp(*deps_.integration_ops, base, r.context, action, document);
  if (!answer) {
    WriteOpsError(w, 503, "unreachable",
                  "The daemon's integration-operations endpoint could not be reached. The "
                  "operation was not confirmed; review the surface's state before retrying.");
    return;
  }
  // This 401 concerns the console's token, not the operator's login. Passing it on unchanged would
  // suggest to the browser that the operator must sign in again, so it becomes a 503.
  if (answer->status == 401) {
    WriteOpsError(w, 503, "not_wired",
                  "The daemon refused this console's configured credential, so the operation was "
                  "not attempted. The deployment's integration-operations wiring must be "
                  "repaired.");
    return;
  }
  if (answer->status < 200 || answer->status > 299 || !base::json::ParseOne(answer->reply)) {
    WriteIntegrationOpRefusal(w, answer->status, answer->reply);
    return;
  }
  // A readable success goes back with the daemon's own status and bytes, not encoded again; a 202
  // stays a 202. The no-store header keeps the reply out of caches.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(answer->status);
  (void)w.Write(answer->reply);
}

void Server::HandleAPIOperations(ResponseWriter& w, ServerRequest& r) {
  // A missing ledger gives a 503, so it cannot be mistaken for a workspace with no operations.
  if (deps_.operations == nullptr) {
    FailJSON(w, r, 503, kNoLedger);
    return;
  }
  const std::optional<int> limit = ReadOperationsLimit(r);
  if (!limit) {
    FailJSON(w, r, 400, "Page size must be between 1 and 100.");
    return;
  }
  OperationsDoc doc;
  // The tenant comes from the signed-in operator and not from the query, so a caller cannot ask
  // for another workspace's entries.
  doc.operations = deps_.operations->Recent(*limit, Operator(r).tenant_id);
  doc.limit = *limit;
  doc.as_of = Now().UTC();
  doc.scope = "journalled operator commands in this workspace, newest first";
  doc.does_not_prove = {
      "Only the commands this deployment journals appear here; a console change outside the "
      "journalled surfaces is absent, not disproved.",
      "This is the operation journal, not the sealed audit record of agent actions or external "
      "effects."};
  WriteJSON(w, 200, doc);
}

void Server::HandleAPIOperationsDetail(ResponseWriter& w, ServerRequest& r) {
  if (deps_.operations == nullptr) {
    FailJSON(w, r, 503, kNoLedger);
    return;
  }
  const std::string id = r.PathValue("requestID");
  // Checked before the ledger is queried; it also bounds the id that the 404 message below
  // repeats.
  if (id.empty() || id.size() > kMaxRequestIDBytes) {
    FailJSON(w, r, 400, "A request id of at most 256 bytes is required.");
    return;
  }
  std::optional<operations::Entry> entry = deps_.operations->Query(id, Operator(r).tenant_id);
  if (!entry) {
    FailJSON(w, r, 404, "No operation with request id " + id + " is journalled in this workspace.");
    return;
  }
  WriteJSON(w, 200, OperationDetailDoc{*std::move(entry), Now().UTC(), true});
}

}  // namespace tevu::console
