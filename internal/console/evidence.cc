/*
 * Seals an audit record of an operator's act before the act takes effect, and reads the target and
 * note back out of a sealed reason text. The read and write entry points differ in how they get
 * the role and in the failure text; both end in one shared step that gathers caller, session and
 * correlation id into an action and hands it to the identity package with the journal. A false
 * return means the error response has already been written, so a handler must return at once and
 * touch neither the store nor the response.
 */
#include "internal/console/evidence.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/identity/evidence.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

constexpr std::string_view kWriteFailWhat =
    "The write was refused because its evidence could not be sealed";
constexpr std::string_view kReadFailWhat =
    "The page was refused because its evidence could not be sealed";

// Bytes from 128 up pass, so UTF-8 text is accepted; the cast to unsigned keeps them from
// comparing as negative where char is signed. A semicolon passes too and is left for the identity
// side to refuse.
bool UsableCorrelation(std::string_view v) {
  if (v.empty() || v.size() > kMaxCorrelationBytes) return false;
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return false;
  }
  return true;
}

}  // namespace

std::string Server::CorrelationID(const ServerRequest& r) const {
  for (std::string_view name : {"X-Correlation-ID", "X-Request-ID"}) {
    // Trimming comes before the check, so blanks around a value don't disqualify it. An unusable
    // value is dropped whole, never shortened: with 129 bytes in the first header, the second one
    // is tried.
    const std::string v(base::text::TrimSpace(r.header.Get(name)));
    if (UsableCorrelation(v)) return v;
  }
  return "console-" + std::to_string(Now().UTC().UnixNano());
}

identity::OperatorAction Server::OperatorActionFor(const ServerRequest& r, const types::Role& role,
                                                   std::string_view operation,
                                                   std::string_view verb, std::string_view target,
                                                   std::string_view reason) const {
  const Caller op = Operator(r);
  const std::optional<identity::Session> session = RequestSession(r);
  identity::OperatorAction act;
  act.intent_id = identity::NewOperatorIntentID(verb, target, Now().UTC(), *clock_);
  act.tenant_id = op.tenant_id;
  act.actor_id = op.actor_id;
  // A caller without a session, such as one with a bearer token, leaves the subject empty.
  act.subject = session ? session->subject : "";
  act.role = role;
  act.correlation_id = CorrelationID(r);
  act.operation = std::string(operation);
  act.verb = std::string(verb);
  act.target_id = std::string(target);
  act.reason = std::string(reason);
  act.at = Now().UTC();
  return act;
}

bool Server::RecordOperatorEvidence(ResponseWriter& w, ServerRequest& r, const types::Role& role,
                                    std::string_view operation, std::string_view verb,
                                    std::string_view target, std::string_view reason,
                                    std::string_view fail_what) {
  // Without a role model nothing is sealed: the one case in which a governed
  // console act goes ahead without evidence.
  if (deps_.roles == nullptr) return true;
  const identity::OperatorAction act = OperatorActionFor(r, role, operation, verb, target, reason);
  base::Result<journal::AuditRecord> sealed =
      verb == "read"
          ? identity::RecordOperatorRead(deps_.journal, deps_.policy_bundle_id, act, *clock_)
          : identity::RecordOperatorWrite(deps_.journal, deps_.policy_bundle_id, act, *clock_);
  if (!sealed) {
    ServerError(w, r, fail_what, sealed.error());
    return false;
  }
  return true;
}

bool Server::RecordOperatorWrite(ResponseWriter& w, ServerRequest& r, const types::Role& role,
                                 std::string_view operation, std::string_view verb,
                                 std::string_view target, std::string_view reason) {
  return RecordOperatorEvidence(w, r, role, operation, verb, target, reason, kWriteFailWhat);
}

bool Server::RecordOperatorRead(ResponseWriter& w, ServerRequest& r, std::string_view operation,
                                std::string_view target, std::string_view reason) {
  if (deps_.roles == nullptr) return true;
  // The first carried role of the vocabulary; with none the identity side
  // refuses the empty role and the page is refused.
  types::Role role;
  for (const types::Role& carried : OperatorRoles(r)) {
    if (types::Valid(carried)) {
      role = carried;
      break;
    }
  }
  return RecordOperatorEvidence(w, r, role, operation, "read", target, reason, kReadFailWhat);
}

std::pair<std::string, std::string> OperatorWriteReasonFields(std::string_view reason) {
  static constexpr std::string_view kKeys[] = {
      "role=", "subject=", "actor=", "correlation=", "operation=", "verb=", "target=", "outcome="};
  std::string_view rest = reason;
  std::string target;
  for (std::string_view key : kKeys) {
    if (!rest.starts_with(key)) return {};
    rest.remove_prefix(key.size());
    // For the last field find gives npos, so substr takes all that is left and rest becomes empty.
    // If that happens before "outcome=", the next key can't match and the target already read is
    // dropped with the empty result.
    const size_t end = rest.find("; ");
    const std::string_view value = rest.substr(0, end);
    if (key == "target=") target = std::string(value);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  if (!rest.starts_with("note=")) return {std::move(target), ""};
  return {std::move(target), std::string(rest.substr(5))};
}

}  // namespace tevu::console
