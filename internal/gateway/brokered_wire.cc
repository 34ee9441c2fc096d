#include "internal/gateway/brokered_wire.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/status.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::Result;
using base::text::Errorf;

constexpr double kNanosPerMilli = 1'000'000;

struct ResultWire {
  std::string mode;
  std::string content_type;
  int64_t bytes = 0;
  std::string digest;
  std::string body_base64;
};

const json::RecordCodec<ResultWire>& JsonCodec(const ResultWire*) {
  static const json::RecordCodec<ResultWire> codec(
      "gateway.resultWire", {
                                {"mode", &ResultWire::mode},
                                {"content_type", &ResultWire::content_type},
                                {"bytes", &ResultWire::bytes},
                                {"digest", &ResultWire::digest, json::kOmitEmpty},
                                {"body_base64", &ResultWire::body_base64, json::kOmitEmpty},
                            });
  return codec;
}

struct OutcomeWire {
  bool executed = false;
  int64_t status_code = 0;
  std::string rail_effect_id;
  bool rail_confirmed = false;
  double latency_added_ms = 0;
  std::string response_digest;
  std::optional<ResultWire> result;
  std::string result_resource_id;
};

const json::RecordCodec<OutcomeWire>& JsonCodec(const OutcomeWire*) {
  static const json::RecordCodec<OutcomeWire> codec(
      "gateway.outcomeWire",
      {
          {"executed", &OutcomeWire::executed},
          {"status_code", &OutcomeWire::status_code, json::kOmitEmpty},
          {"rail_effect_id", &OutcomeWire::rail_effect_id, json::kOmitEmpty},
          {"rail_confirmed", &OutcomeWire::rail_confirmed},
          {"latency_added_ms", &OutcomeWire::latency_added_ms},
          {"response_digest", &OutcomeWire::response_digest, json::kOmitEmpty},
          {"result", &OutcomeWire::result, json::kOmitEmpty},
          {"result_resource_id", &OutcomeWire::result_resource_id, json::kOmitEmpty},
      });
  return codec;
}

OutcomeWire Wire(const Outcome& o) {
  OutcomeWire w{
      .executed = o.executed,
      .status_code = o.status_code,
      .rail_effect_id = o.rail_effect_id,
      .rail_confirmed = o.rail_confirmed,
      .latency_added_ms = static_cast<double>(o.latency_added.Nanoseconds()) / kNanosPerMilli,
      .response_digest = o.response_digest,
      .result_resource_id = o.result_resource_id,
  };
  if (o.result) {
    w.result = ResultWire{
        .mode = "inline_bounded",
        .content_type = o.result->content_type,
        .bytes = static_cast<int64_t>(o.result->data.size()),
        .digest = o.response_digest,
        .body_base64 = base::encoding::Base64Encode(o.result->data),
    };
  }
  return w;
}

Result<Outcome> FromWire(OutcomeWire w) {
  Result<base::Duration> latency =
      FractionalMillisToDuration(w.latency_added_ms, "outcome latency_added_ms");
  if (!latency) return std::move(latency).error();
  if (w.status_code < INT32_MIN || w.status_code > INT32_MAX) {
    return Errorf("gateway: outcome status_code %d is out of range", w.status_code);
  }
  Outcome o{
      .executed = w.executed,
      .status_code = static_cast<int>(w.status_code),
      .rail_effect_id = std::move(w.rail_effect_id),
      .rail_confirmed = w.rail_confirmed,
      .latency_added = *latency,
      .response_digest = std::move(w.response_digest),
      .result_resource_id = std::move(w.result_resource_id),
  };
  if (w.result) {
    Result<std::string> data = base::encoding::Base64Decode(w.result->body_base64);
    if (!data) return Errorf("gateway: outcome result body_base64: %w", data.error());
    o.result =
        ResultBody{.content_type = std::move(w.result->content_type), .data = std::move(*data)};
  }
  return o;
}

bool HasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One step of the guard over `v`, `depth` levels below the top-level object.
Result<void> ScanCallerRoute(const json::Value& v, int depth, int& nodes) {
  if (++nodes > kMaxPayloadScanNodes) {
    return Errorf("%w: brokered payload is too large to inspect; refusing", ErrInvalidRequest());
  }
  if (depth > kMaxPayloadScanDepth) {
    return Errorf("%w: brokered payload nests deeper than %d levels; refusing", ErrInvalidRequest(),
                  kMaxPayloadScanDepth);
  }
  if (v.is_object()) {
    std::vector<const json::Value::Member*> members;
    members.reserve(v.object().size());
    for (const json::Value::Member& m : v.object()) members.push_back(&m);
    std::sort(
        members.begin(), members.end(),
        [](const json::Value::Member* a, const json::Value::Member* b) { return a->key < b->key; });
    for (const json::Value::Member* m : members) {
      if (HasNonASCII(m->key)) {
        return Errorf(
            "%w: %w: payload field %q contains characters outside ASCII, so it cannot be compared "
            "with the names this path refuses; rename it in ASCII or remove it",
            ErrInvalidRequest(), ErrCallerRoute(), m->key);
      }
      if (std::string_view kind = PayloadFieldGroup(m->key); !kind.empty()) {
        return Errorf("%w: %w: %s field %q", ErrInvalidRequest(), ErrCallerRoute(), kind, m->key);
      }
      if (Result<void> r = ScanCallerRoute(m->value, depth + 1, nodes); !r) return r;
    }
    return {};
  }
  if (v.is_array()) {
    for (const json::Value& e : v.array()) {
      if (Result<void> r = ScanCallerRoute(e, depth + 1, nodes); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::string_view JSONKindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return "boolean";
    case json::Value::Kind::kNumber:
      return "number";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kArray:
      return "array";
    case json::Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Result<void> CallerRouteGuard(std::string_view payload) {
  const std::string_view trimmed = base::text::TrimSpace(payload);
  if (trimmed.empty()) return {};
  // The whole payload must be the one value inspected: text after it would
  // reach the executor uninspected.
  Result<json::Value> v = json::ParseOne(trimmed);
  if (!v) {
    return Errorf("%w: %w: brokered payload is not JSON", ErrInvalidRequest(), ErrCallerRoute());
  }
  if (!v->is_object()) {
    return Errorf(
        "%w: %w: brokered payload is a JSON %s, not an object; a brokered payload carries the "
        "fields of one intent",
        ErrInvalidRequest(), ErrCallerRoute(), JSONKindName(*v));
  }
  int nodes = 0;
  return ScanCallerRoute(*v, 0, nodes);
}

Result<BrokeredRequest> ParseBrokeredRequest(std::string_view bytes) {
  Result<ActionRequest> req = ParseActionRequest(bytes);
  if (!req) return std::move(req).error();
  BrokeredRequest out{.action_request = std::move(*req)};
  out.payload = std::move(out.action_request.payload);
  out.action_request.payload = {};
  return out;
}

Result<std::string> MarshalBrokeredRequest(const BrokeredRequest& req) {
  ActionRequest action = req.action_request;
  if (!base::text::TrimSpace(req.payload.bytes).empty()) action.payload = req.payload;
  return MarshalActionRequest(action);
}

Result<std::string> MarshalOutcome(const Outcome& o) { return json::Encode(Wire(o)); }

Result<Outcome> ParseOutcome(std::string_view bytes) {
  Result<OutcomeWire> w = json::Decode<OutcomeWire>(bytes);
  if (!w) return std::move(w).error();
  return FromWire(std::move(*w));
}

Result<std::string> MarshalBrokeredResponse(const BrokeredResponse& resp) {
  Result<std::string> action = MarshalActionResponse(resp.action_response);
  if (!action) return action;
  // Read back as a map so that the whole answer is written with sorted keys.
  Result<std::map<std::string, json::Raw>> fields =
      json::Decode<std::map<std::string, json::Raw>>(*action);
  if (!fields) return std::move(fields).error();
  Result<std::string> outcome = MarshalOutcome(resp.outcome);
  if (!outcome) return outcome;
  (*fields)["outcome"] = json::Raw{std::move(*outcome)};
  if (!resp.receipt.receipt_id.empty()) {
    Result<std::string> receipt = json::Encode(resp.receipt);
    if (!receipt) return receipt;
    (*fields)["receipt"] = json::Raw{std::move(*receipt)};
  }
  return json::Encode(*fields);
}

Result<BrokeredResponse> ParseBrokeredResponse(std::string_view bytes) {
  Result<json::Value> v = json::ParseOne(bytes);
  if (!v) return std::move(v).error();
  // Every key but `outcome` is the action response's; it ignores the rest.
  Result<ActionResponse> action = ParseActionResponse(bytes);
  if (!action) return std::move(action).error();
  BrokeredResponse out{.action_response = std::move(*action)};
  out.receipt = out.action_response.receipt;
  if (v->is_object()) {
    if (const json::Value* o = v->Find("outcome"); o != nullptr && !o->is_null()) {
      OutcomeWire w;
      if (Result<void> r = json::DecodeInto(*o, w); !r) return std::move(r).error();
      Result<Outcome> outcome = FromWire(std::move(w));
      if (!outcome) return std::move(outcome).error();
      out.outcome = std::move(*outcome);
    }
  }
  return out;
}

}  // namespace tevu::gateway
