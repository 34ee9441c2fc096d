/*
 * Turns action requests and responses into JSON and back, and sorts payload field names into named
 * groups. A request body is first tried by a reader that walks the text without building a value
 * tree; when it gives up, the strict decoder starts again from the first byte, and its value or
 * error is the answer. Responses go through the codec alone. Tiers are written as names and spans
 * of time mostly as milliseconds, and both are checked on the way in. The codecs and name tables
 * are built on first use and only read afterwards.
 */
#include "internal/gateway/wire.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/gateway/wire_internal.h"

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
  // Kept raw because a request may give its tier as a name, a number or null, which no single
  // field type would hold.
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

// The pointer only selects the overload for the wire type and is never read. UsualRequestReader
// keeps its own list of these keys: one added only here is still read, by way of the decoder, but
// one removed or renamed here must be changed there too, or the reader goes on accepting it.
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
  // Written for whoever reads the JSON. ParseActionResponse ignores it and takes the grant's life
  // from issued_at and expires_at.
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
  // Unset when the response carries no grant, which an empty GrantWire could not tell apart from a
  // grant with blank fields.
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

// Raw holds JSON text, so the name has to be written as a JSON string, quotes included, before it
// is stored.
json::Raw TierName(types::RiskTier tier) {
  return json::Raw{json::Write(json::Value::FromString(types::String(tier)))};
}

// A grant's tier: a tier name only; null reads as the empty name.
Result<types::RiskTier> GrantTier(const json::Raw& raw) {
  // Empty bytes mean the key was absent and give kR0. An explicit null takes the other path and
  // gets whatever ParseRiskTier says of the empty name.
  if (raw.bytes.empty()) return types::RiskTier::kR0;
  Result<json::Value> v = json::ParseOne(raw.bytes);
  if (!v) return std::move(v).error();
  if (v->is_string()) return types::ParseRiskTier(v->string_value());
  if (v->is_null()) return types::ParseRiskTier("");
  // Numbers end here as well: unlike ParseTier, this accepts no numeric tier.
  return Errorf("types: invalid risk tier %q", raw.bytes);
}

// Milliseconds as nanoseconds, refused when they do not fit.
Result<Duration> MillisToDuration(int64_t ms, std::string_view key) {
  int64_t nanos = 0;
  // 9223372036854 ms still fits in 64 bits of nanoseconds, and 9223372036855 ms does not. The
  // builtin detects this without the undefined behaviour of a signed overflow.
  if (__builtin_mul_overflow(ms, kNanosPerMilli, &nanos)) {
    return Errorf("gateway: %s %d does not fit a duration", key, ms);
  }
  return Duration::FromNanos(nanos);
}

// The destination, request-shape and credential names, in lookup order.
struct FieldTable {
  std::string_view group;
  // Entries must be lower-case letters and digits only, because PayloadFieldGroup folds a key to
  // that form before looking it up; an entry such as "api_key" would never match there. The views
  // point at string literals, so they stay valid for the life of the program.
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

// The first table that holds the name decides, so a name added to two tables would belong to the
// earlier one. An empty result means no group. The returned view refers to a literal and not to
// `name`, so it outlives the caller's buffer.
std::string_view LookupGroup(std::string_view name) {
  for (const FieldTable* t : {&DestinationTable(), &ShapeTable(), &CredentialTable()}) {
    if (t->names.contains(name)) return t->group;
  }
  return {};
}

// The usual action request read straight into the record, without a value
// tree: one object of the request's own keys, each spelled exactly and given
// once; strings of printable ASCII without escapes; a tier name or a number
// from 0 to 4; plain numbers; a payload of any well-formed value, kept as
// sent. Whatever else a body holds (null, an escape, another spelling, a
// byte outside ASCII, a value the decoder refuses) gives nullopt and is left
// to the decoder, so that what is read and what is refused stays the
// decoder's.
class UsualRequestReader {
 public:
  // Only a view is kept, so the text must outlive the reader. The strings and the payload are
  // copied into the request, which can outlive both.
  explicit UsualRequestReader(std::string_view text) : s_(text) {}

  std::optional<ActionRequest> Read() {
    ActionRequest req;
    if (!Eat('{')) return std::nullopt;
    // One bit for each key index, 0 to 14, so that a repeated key is noticed. "tenant_id" has
    // index 0 and sets the value 1; when it comes a second time the bit is already set and the
    // body is left to the decoder.
    unsigned seen = 0;
    if (Eat('}')) return req;
    do {
      std::string_view key;
      // A comma brings the loop back here, where a quote is required, so a trailing comma as in
      // {"model":"m",} makes the reader give up.
      if (!Eat('"') || !PlainText(key) || !Eat(':')) return std::nullopt;
      const int k = KeyIndex(key);
      if (k < 0 || (seen & (1u << k)) != 0) return std::nullopt;
      seen |= 1u << k;
      if (!Member(k, req)) return std::nullopt;
    } while (Eat(','));
    if (!Eat('}')) return std::nullopt;
    return req;
  }

 private:
  // The text-valued keys first, in the order of kTextFields; then these.
  enum : int { kTier = 11, kAmount, kTTL, kPayload };
  // Paired with kTextFields by position: "capability" is entry 5 in both. The number of entries
  // must equal kTier, so another text key needs an entry in each array and kTier raised by one;
  // otherwise its index would be taken for the tier's.
  static constexpr std::string_view kTextKeys[] = {
      "tenant_id",        "actor_id",    "task_id", "work_id",
      "effect_key_step",  "capability",  "action",  "correlation_id",
      "parent_intent_id", "contract_id", "model"};
  static constexpr std::string ActionRequest::*kTextFields[] = {&ActionRequest::tenant_id,
                                                                &ActionRequest::actor_id,
                                                                &ActionRequest::task_id,
                                                                &ActionRequest::work_id,
                                                                &ActionRequest::effect_key_step,
                                                                &ActionRequest::capability,
                                                                &ActionRequest::action,
                                                                &ActionRequest::correlation_id,
                                                                &ActionRequest::parent_intent_id,
                                                                &ActionRequest::contract_id,
                                                                &ActionRequest::model};
  // Deeper payloads are left to the decoder.
  static constexpr int kMostDepth = 64;

  // The comparison is exact, so "Tenant_ID" gives -1 and the whole body goes to the decoder, which
  // decides whether to take that spelling.
  static int KeyIndex(std::string_view key) {
    for (size_t i = 0; i < std::size(kTextKeys); ++i) {
      if (key == kTextKeys[i]) return static_cast<int>(i);
    }
    if (key == "tier") return kTier;
    if (key == "amount_usd") return kAmount;
    if (key == "grant_ttl_ms") return kTTL;
    if (key == "payload") return kPayload;
    return -1;
  }

  // Reads the value of key `k` into `req`. False means "not the usual form" and is no verdict on
  // the body; `req` may then be partly filled, and Read discards it.
  bool Member(int k, ActionRequest& req) {
    std::string_view text;
    if (k < kTier) {
      if (!Eat('"') || !PlainText(text)) return false;
      (req.*kTextFields[k]).assign(text);
      return true;
    }
    switch (k) {
      case kTier: {
        if (Eat('"')) {
          if (!PlainText(text)) return false;
          // A name that does not parse is not reported from here: the decoder meets it again and
          // words the error.
          Result<types::RiskTier> tier = types::ParseRiskTier(text);
          if (!tier) return false;
          req.tier = *tier;
          return true;
        }
        // One character that passed Number must be a digit, so "3" is taken, while "-0", "10" and
        // "2.0" are left to the decoder. The size check also makes the cast below exact.
        if (!Number(text) || text.size() != 1 || text[0] > '4') return false;
        req.tier = static_cast<types::RiskTier>(text[0] - '0');
        return true;
      }
      case kAmount: {
        if (!Number(text)) return false;
        Result<double> d = json::ParseFloat(text, 64);
        if (!d) return false;
        req.amount_usd = *d;
        return true;
      }
      case kTTL: {
        if (!Number(text)) return false;
        // The sign is set aside and the digits are gathered as a positive number, so negating it
        // later cannot overflow. The one int64 whose magnitude does not fit, the lowest, is left
        // to the decoder.
        const bool negative = text.front() == '-';
        if (negative) text.remove_prefix(1);
        int64_t ms = 0;
        for (char c : text) {
          // Number also lets a fraction or an exponent through, so "1e3" and "5.0" get this far
          // and stop at the first character that is not a digit. For "250", `ms` goes 2, 25, 250.
          if (c < '0' || c > '9' || __builtin_mul_overflow(ms, 10, &ms) ||
              __builtin_add_overflow(ms, c - '0', &ms)) {
            return false;
          }
        }
        int64_t nanos = 0;
        // The same limit as in MillisToDuration, but giving up here lets the decoder's path
        // produce the message that names the key.
        if (__builtin_mul_overflow(negative ? -ms : ms, kNanosPerMilli, &nanos)) return false;
        req.grant_ttl = Duration::FromNanos(nanos);
        return true;
      }
      default: {
        // White space is passed before `start` is taken, so the payload begins at its first byte
        // and ends right after its last. White space inside it is kept: {"a": 1} is stored with
        // its blank.
        Space();
        const size_t start = i_;
        if (!SkipValue(0)) return false;
        req.payload.bytes.assign(s_.substr(start, i_ - start));
        return true;
      }
    }
  }

  void Space() {
    while (i_ < s_.size() && json::IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  // Passes white space, then `c` if it comes next.
  bool Eat(char c) {
    // White space is consumed even when `c` does not follow. That does no harm, since whatever is
    // tried next passes white space as well.
    Space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // The rest of a string whose quote was eaten, when it is printable ASCII
  // without escapes.
  bool PlainText(std::string_view& out) {
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        // The view stops before the closing quote, while i_ moves beyond it.
        out = s_.substr(start, i_++ - start);
        return true;
      }
      // Where char is signed, bytes from 0x80 up are negative and fail the first bound; where it
      // is unsigned they fail the second. Text outside ASCII is therefore refused on either kind
      // of platform.
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
    }
    return false;
  }

  // A number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(std::string_view& out) {
    Space();
    const size_t start = i_;
    auto digits = [this] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    auto next_is = [this](char c) { return i_ < s_.size() && s_[i_] == c; };
    if (next_is('-')) ++i_;
    // Nothing more is taken after a leading zero. In "01" the number ends at the 0, and the caller
    // then finds a 1 where a comma or a closing bracket must stand, and gives up.
    if (next_is('0')) {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (next_is('.')) {
      ++i_;
      if (digits() == 0) return false;
    }
    if (next_is('e') || next_is('E')) {
      ++i_;
      if (next_is('+') || next_is('-')) ++i_;
      if (digits() == 0) return false;
    }
    // The text is handed back unconverted, because the amount, the lifetime and the tier each read
    // it in their own way.
    out = s_.substr(start, i_ - start);
    return true;
  }

  // Passes one well-formed value.
  bool SkipValue(int depth) {
    // On success i_ stands just past the value, with any white space after it unread; the
    // payload's end is taken from there.
    Space();
    if (i_ == s_.size()) return false;
    std::string_view text;
    switch (s_[i_]) {
      case '"':
        ++i_;
        return String();
      case '{':
        ++i_;
        // The depth bounds the recursion, so a body of nothing but opening brackets cannot exhaust
        // the stack. The outermost container has depth 0, so 64 nested levels pass and the 65th
        // makes the reader give up.
        if (depth >= kMostDepth) return false;
        if (Eat('}')) return true;
        do {
          // Keys go through String and not PlainText, so inside a payload they may hold escapes
          // and bytes outside ASCII.
          if (!Eat('"') || !String() || !Eat(':') || !SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        ++i_;
        if (depth >= kMostDepth) return false;
        if (Eat(']')) return true;
        do {
          if (!SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number(text);
    }
  }

  bool Word(std::string_view w) {
    // i_ is never beyond the end, so substr cannot throw; near the end it gives a shorter piece,
    // which does not match.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // The rest of a string whose quote was eaten: any bytes but controls,
  // with well-formed escapes.
  bool String() {
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      // A backslash must have a character after it. From here i_ stands on that character, and the
      // loop's own step then passes it, which is why an escaped quote does not end the string.
      if (++i_ == s_.size()) return false;
      switch (s_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int n = 0; n < 4; ++n) {
            if (++i_ == s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
              return false;
            }
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  // Index of the next unread byte, at most s_.size(). It is not rewound after a failure, so a
  // reader serves for one attempt.
  size_t i_ = 0;
};

}  // namespace

Result<Duration> FractionalMillisToDuration(double ms, std::string_view key) {
  // Cuts toward zero to whole nanoseconds: 1.5 ms gives 1500000, and anything under a nanosecond
  // gives 0. NaN and infinity pass through trunc unchanged and are refused below. The range must
  // be checked before the cast, since converting a double that int64 cannot hold is undefined. The
  // lower bound itself is allowed because -2^63 is an int64.
  const double nanos = std::trunc(ms * static_cast<double>(kNanosPerMilli));
  // 2^63 is the first double outside int64.
  if (!std::isfinite(nanos) || nanos >= 9223372036854775808.0 || nanos < -9223372036854775808.0) {
    return Errorf("gateway: %s %v does not fit a duration", key, ms);
  }
  return Duration::FromNanos(static_cast<int64_t>(nanos));
}

// These three compare the name exactly as given, without the folding PayloadFieldGroup does, so
// "url" is found and "URL" is not.
bool InDestinationFields(std::string_view name) { return DestinationTable().names.contains(name); }
bool InShapeFields(std::string_view name) { return ShapeTable().names.contains(name); }
bool InCredentialFields(std::string_view name) { return CredentialTable().names.contains(name); }

// Finds the group of a payload key however it is spelled: ASCII capitals are lowered and
// everything but letters and digits is dropped. "Base-URL" and "base_url" both become "baseurl"
// and give "destination". An empty result means the key is in no table.
std::string_view PayloadFieldGroup(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name.push_back(c);
  }
  std::string_view group = LookupGroup(name);
  // A second try without a leading x covers headers of the X- kind: "X-Api-Key" folds to
  // "xapikey", which no table holds, and then "apikey" gives "credential". Only one x is removed,
  // and only after the whole name has failed.
  if (group.empty() && name.size() > 1 && name[0] == 'x') {
    group = LookupGroup(std::string_view(name).substr(1));
  }
  return group;
}

// Reads a request's tier from a name or a number. An absent key gives kR0, while null is read as
// the empty name.
Result<types::RiskTier> ParseTier(const json::Raw& raw) {
  if (raw.bytes.empty()) return types::RiskTier::kR0;
  Result<json::Value> v = json::ParseOne(raw.bytes);
  if (!v) return std::move(v).error();
  if (v->is_string()) return types::ParseRiskTier(v->string_value());
  if (v->is_null()) return types::ParseRiskTier("");
  Result<int64_t> n = json::Decode<int64_t>(raw.bytes);
  if (!n) return Errorf("gateway: tier must be a risk tier name or number: %w", n.error());
  // Checked while still an int64, because the cast to the enum would accept a number that stands
  // for no tier.
  if (*n < 0 || *n > static_cast<int64_t>(types::kMaxRiskTier)) {
    return Errorf("gateway: tier %d is out of range", *n);
  }
  return static_cast<types::RiskTier>(*n);
}

Result<ActionRequest> ParseActionRequest(std::string_view bytes) {
  // An empty optional carries no error, so a malformed body is always walked again by the decoder,
  // which supplies the message.
  if (std::optional<ActionRequest> req = UsualRequestReader(bytes).Read()) return *std::move(req);
  return wire_internal::DecodeActionRequest(bytes);
}

// Gives access to the reader alone, without the fallback, so that its result can be set beside
// DecodeActionRequest's for the same bytes.
std::optional<ActionRequest> wire_internal::ReadUsualActionRequest(std::string_view bytes) {
  return UsualRequestReader(bytes).Read();
}

// The full path, in three steps: the strict decode, then the tier, then the lifetime. The first to
// fail decides the error, so a body with both a bad tier and an oversized grant_ttl_ms is refused
// for its tier.
Result<ActionRequest> wire_internal::DecodeActionRequest(std::string_view bytes) {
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

// The lifetime is cut toward zero to whole milliseconds, so 1999999 ns is sent as 1 and anything
// shorter than a millisecond as 0. Parsing the result therefore need not give back the same
// grant_ttl.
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
  // When the response has no intent id of its own, the receipt's is sent in its place, so after
  // parsing it appears in intent_id itself. Latency keeps its fraction: 2500000 ns goes out as
  // 2.5.
  ResponseWire w{
      .allowed = resp.allowed,
      .reason = resp.reason,
      .intent_id = resp.intent_id.empty() ? resp.receipt.intent_id.str() : resp.intent_id,
      .latency_added_ms = static_cast<double>(resp.latency_added.Nanoseconds()) /
                          static_cast<double>(kNanosPerMilli),
  };
  // An empty grant_id is how a response says it has no grant. Other grant fields set without an id
  // are not sent.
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
  // The same convention for the receipt, decided by receipt_id.
  if (!resp.receipt.receipt_id.empty()) w.receipt = resp.receipt;
  return json::Encode(w);
}

// Decodes in the default mode, not the strict one used for requests. The latency is checked before
// the grant's tier, and either failure refuses the whole response.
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
  // Without a grant, out.grant keeps its defaults and so an empty id, the same mark
  // MarshalActionResponse tests for. With one, the strings are moved out of `w`, which must not be
  // read for them afterwards.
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
