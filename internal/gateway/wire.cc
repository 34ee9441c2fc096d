#include "internal/gateway/wire.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::Duration;
using base::Result;
using base::text::Errorf;

constexpr int64_t kNanosPerMilli = 1'000'000;

// The request as it travels; the tier stays raw until ParseTier reads it.
struct RequestWire {
  std::string tenant_id;
  std::string actor_id;
  std::string task_id;
  std::string work_id;
  std::string effect_key_step;
  std::string capability;
  json::Raw tier;
  std::string action;
  std::string correlation_id;
  std::string parent_intent_id;
  std::string contract_id;
  std::string model;
  double amount_usd = 0;
  int64_t grant_ttl_ms = 0;
  json::Raw payload;
};

const json::RecordCodec<RequestWire>& JsonCodec(const RequestWire*) {
  static const json::RecordCodec<RequestWire> codec(
      "gateway.ActionRequest",
      {
          {"tenant_id", &RequestWire::tenant_id},
          {"actor_id", &RequestWire::actor_id},
          {"task_id", &RequestWire::task_id, json::kOmitEmpty},
          {"work_id", &RequestWire::work_id, json::kOmitEmpty},
          {"effect_key_step", &RequestWire::effect_key_step, json::kOmitEmpty},
          {"capability", &RequestWire::capability},
          {"tier", &RequestWire::tier},
          {"action", &RequestWire::action, json::kOmitEmpty},
          {"correlation_id", &RequestWire::correlation_id, json::kOmitEmpty},
          {"parent_intent_id", &RequestWire::parent_intent_id, json::kOmitEmpty},
          {"contract_id", &RequestWire::contract_id, json::kOmitEmpty},
          {"model", &RequestWire::model, json::kOmitEmpty},
          {"amount_usd", &RequestWire::amount_usd, json::kOmitEmpty},
          {"grant_ttl_ms", &RequestWire::grant_ttl_ms, json::kOmitEmpty},
          {"payload", &RequestWire::payload, json::kOmitEmpty},
      });
  return codec;
}

// The grant as it travels: tier by name, its life also in seconds.
struct GrantWire {
  std::string grant_id;
  std::string actor_id;
  std::string tenant_id;
  std::string capability;
  json::Raw tier;
  std::string task_id;
  base::Time issued_at;
  base::Time expires_at;
  double ttl_seconds = 0;
  double spend_cap_usd = 0;
  bool non_transferable = false;
  std::string budget_grant_id;
  std::string issuer;
  base::Bytes signature;
};

const json::RecordCodec<GrantWire>& JsonCodec(const GrantWire*) {
  static const json::RecordCodec<GrantWire> codec(
      "gateway.grantWire", {
                               {"grant_id", &GrantWire::grant_id},
                               {"actor_id", &GrantWire::actor_id},
                               {"tenant_id", &GrantWire::tenant_id},
                               {"capability", &GrantWire::capability},
                               {"tier", &GrantWire::tier},
                               {"task_id", &GrantWire::task_id, json::kOmitEmpty},
                               {"issued_at", &GrantWire::issued_at},
                               {"expires_at", &GrantWire::expires_at},
                               {"ttl_seconds", &GrantWire::ttl_seconds},
                               {"spend_cap_usd", &GrantWire::spend_cap_usd, json::kOmitEmpty},
                               {"non_transferable", &GrantWire::non_transferable},
                               {"budget_grant_id", &GrantWire::budget_grant_id, json::kOmitEmpty},
                               {"issuer", &GrantWire::issuer, json::kOmitEmpty},
                               {"signature", &GrantWire::signature, json::kOmitEmpty},
                           });
  return codec;
}

struct ResponseWire {
  bool allowed = false;
  std::string reason;
  std::string intent_id;
  std::optional<GrantWire> grant;
  std::optional<journal::Receipt> receipt;
  double latency_added_ms = 0;
};

const json::RecordCodec<ResponseWire>& JsonCodec(const ResponseWire*) {
  static const json::RecordCodec<ResponseWire> codec(
      "gateway.ActionResponse", {
                                    {"allowed", &ResponseWire::allowed},
                                    {"reason", &ResponseWire::reason, json::kOmitEmpty},
                                    {"intent_id", &ResponseWire::intent_id, json::kOmitEmpty},
                                    {"grant", &ResponseWire::grant, json::kOmitEmpty},
                                    {"receipt", &ResponseWire::receipt, json::kOmitEmpty},
                                    {"latency_added_ms", &ResponseWire::latency_added_ms},
                                });
  return codec;
}

json::Raw TierName(types::RiskTier tier) {
  return json::Raw{json::Write(json::Value::FromString(types::String(tier)))};
}

// A grant's tier: a tier name only; null reads as the empty name.
Result<types::RiskTier> GrantTier(const json::Raw& raw) {
  if (raw.bytes.empty()) return types::RiskTier::kR0;
  Result<json::Value> v = json::ParseOne(raw.bytes);
  if (!v) return std::move(v).error();
  if (v->is_string()) return types::ParseRiskTier(v->string_value());
  if (v->is_null()) return types::ParseRiskTier("");
  return Errorf("types: invalid risk tier %q", raw.bytes);
}

// Milliseconds as nanoseconds, refused when they do not fit.
Result<Duration> MillisToDuration(int64_t ms, std::string_view key) {
  int64_t nanos = 0;
  if (__builtin_mul_overflow(ms, kNanosPerMilli, &nanos)) {
    return Errorf("gateway: %s %d does not fit a duration", key, ms);
  }
  return Duration::FromNanos(nanos);
}

// The destination, request-shape and credential names, in lookup order.
struct FieldTable {
  std::string_view group;
  std::unordered_set<std::string_view> names;
};

const FieldTable& DestinationTable() {
  static const FieldTable t{
      "destination",
      {"url",         "uri",       "endpoint",    "endpointurl",    "endpointuri", "host",
       "hostname",    "hostport",  "authority",   "domain",         "baseurl",     "baseuri",
       "targeturl",   "targeturi", "destination", "destinationurl", "dest",        "desturl",
       "proxy",       "proxyurl",  "origin",      "originurl",      "server",      "serverurl",
       "address",     "addr",      "ip",          "redirect",       "redirecturl", "callback",
       "callbackurl", "webhook",   "webhookurl",  "socket"}};
  return t;
}

const FieldTable& ShapeTable() {
  static const FieldTable t{"request shape",
                            {"method", "headers", "header", "httpmethod", "requestmethod", "verb",
                             "contenttype", "requestline", "queryparams"}};
  return t;
}

const FieldTable& CredentialTable() {
  static const FieldTable t{
      "credential",
      {"authorization", "authorisation", "auth",       "bearer",       "authtoken",
       "bearertoken",   "authheader",    "authvalue",  "credential",   "credentials",
       "credentialref", "secret",        "secrets",    "secretref",    "secretrefid",
       "secretkey",     "secretvalue",   "token",      "tokens",       "accesstoken",
       "refreshtoken",  "idtoken",       "apitoken",   "sessiontoken", "tokenref",
       "tokenid",       "apikey",        "apikeyid",   "apikeysecret", "apisecret",
       "password",      "passwd",        "pwd",        "passphrase",   "privatekey",
       "privatekeyid",  "clientsecret",  "accesskey",  "accesskeyid",  "secretaccesskey",
       "signingkey",    "signature",     "cookie",     "cookies",      "setcookie",
       "session",       "sessionid",     "sessionkey", "userinfo",     "usercredentials"}};
  return t;
}

std::string_view LookupGroup(std::string_view name) {
  for (const FieldTable* t : {&DestinationTable(), &ShapeTable(), &CredentialTable()}) {
    if (t->names.contains(name)) return t->group;
  }
  return {};
}

}  // namespace

Result<Duration> FractionalMillisToDuration(double ms, std::string_view key) {
  const double nanos = std::trunc(ms * static_cast<double>(kNanosPerMilli));
  // 2^63 is the first double outside int64.
  if (!std::isfinite(nanos) || nanos >= 9223372036854775808.0 || nanos < -9223372036854775808.0) {
    return Errorf("gateway: %s %v does not fit a duration", key, ms);
  }
  return Duration::FromNanos(static_cast<int64_t>(nanos));
}

bool InDestinationFields(std::string_view name) { return DestinationTable().names.contains(name); }
bool InShapeFields(std::string_view name) { return ShapeTable().names.contains(name); }
bool InCredentialFields(std::string_view name) { return CredentialTable().names.contains(name); }

std::string_view PayloadFieldGroup(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name.push_back(c);
  }
  std::string_view group = LookupGroup(name);
  if (group.empty() && name.size() > 1 && name[0] == 'x') {
    group = LookupGroup(std::string_view(name).substr(1));
  }
  return group;
}

Result<types::RiskTier> ParseTier(const json::Raw& raw) {
  if (raw.bytes.empty()) return types::RiskTier::kR0;
  Result<json::Value> v = json::ParseOne(raw.bytes);
  if (!v) return std::move(v).error();
  if (v->is_string()) return types::ParseRiskTier(v->string_value());
  if (v->is_null()) return types::ParseRiskTier("");
  Result<int64_t> n = json::Decode<int64_t>(raw.bytes);
  if (!n) return Errorf("gateway: tier must be a risk tier name or number: %w", n.error());
  if (*n < 0 || *n > static_cast<int64_t>(types::kMaxRiskTier)) {
    return Errorf("gateway: tier %d is out of range", *n);
  }
  return static_cast<types::RiskTier>(*n);
}

Result<ActionRequest> ParseActionRequest(std::string_view bytes) {
  Result<RequestWire> w = json::Decode<RequestWire>(bytes, json::DecodeMode::kStrict);
  if (!w) return std::move(w).error();
  Result<types::RiskTier> tier = ParseTier(w->tier);
  if (!tier) return std::move(tier).error();
  Result<Duration> ttl = MillisToDuration(w->grant_ttl_ms, "grant_ttl_ms");
  if (!ttl) return std::move(ttl).error();
  return ActionRequest{
      .tenant_id = std::move(w->tenant_id),
      .actor_id = std::move(w->actor_id),
      .task_id = std::move(w->task_id),
      .work_id = std::move(w->work_id),
      .effect_key_step = std::move(w->effect_key_step),
      .capability = std::move(w->capability),
      .tier = *tier,
      .action = std::move(w->action),
      .correlation_id = std::move(w->correlation_id),
      .parent_intent_id = std::move(w->parent_intent_id),
      .contract_id = std::move(w->contract_id),
      .model = std::move(w->model),
      .amount_usd = w->amount_usd,
      .grant_ttl = *ttl,
      .payload = std::move(w->payload),
  };
}

Result<std::string> MarshalActionRequest(const ActionRequest& req) {
  const RequestWire w{
      .tenant_id = req.tenant_id,
      .actor_id = req.actor_id,
      .task_id = req.task_id,
      .work_id = req.work_id,
      .effect_key_step = req.effect_key_step,
      .capability = req.capability,
      .tier = TierName(req.tier),
      .action = req.action,
      .correlation_id = req.correlation_id,
      .parent_intent_id = req.parent_intent_id,
      .contract_id = req.contract_id,
      .model = req.model,
      .amount_usd = req.amount_usd,
      .grant_ttl_ms = req.grant_ttl.Nanoseconds() / kNanosPerMilli,
      .payload = req.payload,
  };
  return json::Encode(w);
}

Result<std::string> MarshalActionResponse(const ActionResponse& resp) {
  ResponseWire w{
      .allowed = resp.allowed,
      .reason = resp.reason,
      .intent_id = resp.intent_id.empty() ? resp.receipt.intent_id : resp.intent_id,
      .latency_added_ms = static_cast<double>(resp.latency_added.Nanoseconds()) /
                          static_cast<double>(kNanosPerMilli),
  };
  if (!resp.grant.grant_id.empty()) {
    const types::Grant& g = resp.grant;
    w.grant = GrantWire{
        .grant_id = g.grant_id,
        .actor_id = g.actor_id,
        .tenant_id = g.tenant_id,
        .capability = g.capability,
        .tier = TierName(g.tier),
        .task_id = g.task_id,
        .issued_at = g.issued_at,
        .expires_at = g.expires_at,
        .ttl_seconds = g.TTL().Seconds(),
        .spend_cap_usd = g.spend_cap_usd,
        .non_transferable = g.non_transferable,
        .budget_grant_id = g.budget_grant_id,
        .issuer = g.issuer,
        .signature = g.signature,
    };
  }
  if (!resp.receipt.receipt_id.empty()) w.receipt = resp.receipt;
  return json::Encode(w);
}

Result<ActionResponse> ParseActionResponse(std::string_view bytes) {
  Result<ResponseWire> w = json::Decode<ResponseWire>(bytes);
  if (!w) return std::move(w).error();
  Result<Duration> latency = FractionalMillisToDuration(w->latency_added_ms, "latency_added_ms");
  if (!latency) return std::move(latency).error();
  ActionResponse out{
      .allowed = w->allowed,
      .reason = std::move(w->reason),
      .intent_id = std::move(w->intent_id),
      .latency_added = *latency,
  };
  if (w->grant) {
    GrantWire& g = *w->grant;
    Result<types::RiskTier> tier = GrantTier(g.tier);
    if (!tier) return std::move(tier).error();
    out.grant = types::Grant{
        .grant_id = std::move(g.grant_id),
        .actor_id = std::move(g.actor_id),
        .tenant_id = std::move(g.tenant_id),
        .capability = std::move(g.capability),
        .tier = *tier,
        .task_id = std::move(g.task_id),
        .issued_at = g.issued_at,
        .expires_at = g.expires_at,
        .spend_cap_usd = g.spend_cap_usd,
        .non_transferable = g.non_transferable,
        .budget_grant_id = std::move(g.budget_grant_id),
        .issuer = std::move(g.issuer),
        .signature = std::move(g.signature),
    };
  }
  if (w->receipt) out.receipt = std::move(*w->receipt);
  return out;
}

}  // namespace tevu::gateway
