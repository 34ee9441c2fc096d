// Credential resolution, the caller's header and query rules, injection at
// the registered point, and the removal of every encoding of the credential
// from the texts a call gives back.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/header.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/connectors/internal_gate.h"

namespace tevu::connectors::internal {

using base::Error;
using base::Result;
using base::text::Errorf;

// Brings a credential from custody into one outgoing request and keeps it out of the texts that
// come back. Gate::ResolveCredential fills the caller's buffer with the material, and Inject
// places it in a header, the query or a JSON body. CallerHeaders and RefuseCallerQuery check what
// the caller supplied and need no material. The redaction functions share the spellings listed by
// MaterialForms, so the caller must keep the material until the last text has been cleaned.
std::string Trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// A credential echoed inside JSON appears escaped, as a"b does in the form a\"b. The surrounding
// quotes are cut off so that the form also matches in the middle of a longer string.
std::string JSONStringForm(std::string_view material) {
  std::string quoted;
  base::json::AppendQuoted(quoted, material, /*escape_html=*/true);
  return quoted.substr(1, quoted.size() - 2);
}

// Lists the spellings under which the material may appear in a text. Duplicates are possible and
// harmless: for "abc" the raw, escaped and JSON forms are all the same, and a second replacement
// finds nothing. Empty material has no forms, so nothing is redacted for it.
std::vector<std::string> MaterialForms(std::string_view material) {
  std::vector<std::string> forms;
  if (material.empty()) return forms;
  forms.emplace_back(material);
  forms.push_back(base::url::QueryEscape(material));
  forms.push_back(base::url::PathEscape(material));
  forms.push_back(JSONStringForm(material));
  // Covers texts in which line breaks were turned into spaces: "a\nb" is also looked for as "a b".
  std::string flat(material);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (flat != material) forms.push_back(std::move(flat));
  // Encodings of very short material would match unrelated text by chance; a single "a" is "61" in
  // hex and would blank out ordinary numbers.
  if (material.size() >= kMinEncodedRedactionLen) {
    using base::encoding::Base64;
    // Padded forms come before unpadded ones because RedactString works in list order. "ab"
    // encodes as "YWI=" and "YWI"; with the shorter form first, a stray "=" would be left behind.
    forms.push_back(base::encoding::Base64Encode(material, Base64::kStd));
    forms.push_back(base::encoding::Base64Encode(material, Base64::kRawStd));
    forms.push_back(base::encoding::Base64Encode(material, Base64::kURL));
    forms.push_back(base::encoding::Base64Encode(material, Base64::kRawURL));
    std::string hex = base::encoding::HexEncode(material);
    forms.push_back(hex);
    // Only the letters change, so "6a6b" is also looked for as "6A6B".
    for (char& c : hex) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    forms.push_back(std::move(hex));
  }
  return forms;
}

// Makes one pass per form, each over the result of the pass before, so the order of MaterialForms
// matters.
std::string RedactString(std::string_view text, std::string_view material) {
  std::string out(text);
  for (const std::string& form : MaterialForms(material)) {
    // An empty form would match at every position without moving pos, and the loop would never
    // end.
    if (form.empty()) continue;
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(form, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += kRedacted;
      pos = hit + form.size();
    }
    // Appends what follows the last hit, or the whole text when there was none.
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// A changed text yields a new error without the wrapped chain, since the chain could still carry
// the credential. Tests against sentinels then no longer match, which is why an error that needs
// no cleaning is returned as it is.
Error RedactError(const Error& err, std::string_view material) {
  if (material.empty()) return err;
  std::string cleaned = RedactString(err.Message(), material);
  if (cleaned == err.Message()) return err;
  return Error::New(std::move(cleaned));
}

// Looks for the forms that RedactString replaces, but leaves the text alone; empty material is
// never present.
bool MaterialPresent(std::string_view text, std::string_view material) {
  for (const std::string& form : MaterialForms(material)) {
    if (!form.empty() && text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

std::string BoundedEffectID(std::string_view raw, std::string_view material) {
  // An overlong value is replaced whole and not cut, because a cut could leave part of the
  // credential that no form matches. A value of exactly the limit is kept.
  if (raw.size() > kMaxEffectIDBytes) return std::string(kTooLong);
  return RedactString(raw, material);
}

std::string BoundedResultLocation(std::string_view raw, std::string_view material) {
  // Trimming comes first, so surrounding white space does not count towards the limit.
  std::string v = Trim(raw);
  if (v.size() > kMaxResultLocationBytes) return std::string(kTooLong);
  return RedactString(v, material);
}

// May return null when neither side supplies a source; ResolveCredential turns that into
// ErrNoSecret.
CredentialSource* Gate::Source(const Request& request) const {
  return secrets != nullptr ? secrets : request.credentials;
}

namespace {

// Sorts a source's failure of `op` ("describing", "opening").
Error SourceFailure(const Error& err, std::string_view op, const types::Capability& cap) {
  // Expiry is tested first, so an error that wraps both sentinels is reported as expired.
  if (Is(err, ErrSourceExpired())) {
    return Errorf("%w: secret %q", ErrSecretExpired(), cap.secret_ref_id);
  }
  if (Is(err, ErrSourceNotFound())) {
    return Errorf("%w: capability %q references unknown secret %q", ErrNoSecret(),
                  cap.capability_id, cap.secret_ref_id);
  }
  // The source's error is added as text only, so callers can test for ErrNoSecret but not for the
  // source's own errors.
  return Errorf("%w: %s secret %q failed: %v", ErrNoSecret(), op, cap.secret_ref_id, err);
}

}  // namespace

// The checks run from cheapest to most sensitive: the registration, the source, the vault
// catalogue, the description and its expiry, and only then the opening. A secret already known to
// be expired is therefore not opened. The buffer out is written only on success, and from then on
// the material in it is the caller's to look after.
Result<void> Gate::ResolveCredential(const signing::Context* ctx, const Request& request,
                                     const types::Capability& cap, std::string& out) const {
  if (cap.secret_ref_id.empty()) {
    return Errorf(
        "%w: capability %q declares no secret reference; this executor runs credentialed "
        "capabilities only",
        ErrNoSecret(), cap.capability_id);
  }
  CredentialSource* source = Source(request);
  if (source == nullptr) {
    return Errorf("%w: capability %q references secret %q and no custody source is available",
                  ErrNoSecret(), cap.capability_id, cap.secret_ref_id);
  }
  // The catalogue is asked before Describe, and only under vault custody. A source without that
  // interface goes straight on to Describe.
  if (cap.custody == types::CustodyKind::kCustomerVault) {
    if (auto* catalogue = dynamic_cast<CatalogueAwareCredentialSource*>(source);
        catalogue != nullptr && !catalogue->Knows(request.tenant_id, cap.secret_ref_id)) {
      return Errorf(
          "%w: capability %q is registered under %s custody and references secret %q, which the "
          "vault catalogue does not hold; refusing rather than resolving inline material under a "
          "vault label",
          ErrNoSecret(), cap.capability_id, types::String(cap.custody), cap.secret_ref_id);
    }
  }
  Result<types::SecretRef> ref = source->Describe(request.tenant_id, cap.secret_ref_id);
  if (!ref) return SourceFailure(ref.error(), "describing", cap);
  // Expiry is judged by the Gate's clock at this moment. If the source itself reports expiry while
  // opening, SourceFailure gives the same ErrSecretExpired.
  if (ref->Expired(clock->Now())) {
    return Errorf("%w: secret %q expired at %s", ErrSecretExpired(), cap.secret_ref_id,
                  ref->expires_at.UTC().Truncate(base::Duration::kSecond).Format(base::kRFC3339));
  }
  // A source that can honour cancellation gets the caller's context; for others the opening cannot
  // be interrupted from here.
  Result<std::string> material = [&]() -> Result<std::string> {
    if (auto* contextual = dynamic_cast<ContextualCredentialSource*>(source)) {
      return contextual->OpenWithContext(ctx, request.tenant_id, cap.secret_ref_id);
    }
    return source->Open(request.tenant_id, cap.secret_ref_id);
  }();
  if (!material) return SourceFailure(material.error(), "opening", cap);
  // Copy, then wipe the source's buffer: a move of a short string would leave
  // its bytes behind.
  out.assign(*material);
  base::crypto::SecureZero(*material);
  return base::Ok();
}

namespace {

// The default stands for the body, because Inject calls RequireInjectName only for header, query
// and body injection.
std::string_view PlaceName(types::Injection inject) {
  switch (inject) {
    case types::Injection::kHeader:
      return "header";
    case types::Injection::kQuery:
      return "query parameter";
    default:
      return "body field";
  }
}

Result<void> RequireInjectName(const types::Capability& cap) {
  if (cap.inject_name.empty()) {
    return Errorf("%w: capability %q injects into a %s but names no injection point",
                  ErrInvalidRequest(), cap.capability_id, PlaceName(cap.inject));
  }
  // A JSON key may be any string, so a body name only has to be non-empty: "api key" is accepted
  // there, but refused as a header or query name because of its space.
  if (cap.inject != types::Injection::kBody && !base::http::IsToken(cap.inject_name)) {
    return Errorf("%w: capability %q names injection point %q, which is not a valid token",
                  ErrInvalidRequest(), cap.capability_id, cap.inject_name);
  }
  return base::Ok();
}

// Returns a new body holding the caller's members plus the credential. A blank body and a JSON
// null both count as an empty object, so injecting into "token" gives an object with that one
// member, while an array such as [1] is refused.
Result<std::string> InjectJSONField(std::string_view material, const Request& request,
                                    const types::Capability& cap) {
  std::string_view body = base::text::TrimSpace(request.body);
  base::json::Value::Object members;
  if (!body.empty()) {
    Result<base::json::Value> v = base::json::ParseOne(body);
    if (!v || !(v->is_object() || v->is_null())) {
      return Errorf(
          "%w: capability %q injects into a JSON body field but the body is not a JSON "
          "object",
          ErrInvalidRequest(), cap.capability_id);
    }
    if (v->is_object()) members = v->object();
  }
  for (const auto& m : members) {
    // Case is ignored so that "Token" cannot stand beside "token" and leave the rail to choose
    // between them.
    if (ASCIIEqualFold(m.key, cap.inject_name)) {
      return Errorf("%w: caller set body field %q, which is the injection point of capability %q",
                    ErrInjectionConflict(), m.key, cap.capability_id);
    }
  }
  members.push_back({cap.inject_name, base::json::Value::FromString(std::string(material))});
  // Sorting makes the member order depend on the keys and not on where the credential was added:
  // b, a plus an injected k is written as a, b, k.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return base::json::Write(base::json::Value::FromObject(std::move(members)));
}

}  // namespace

// The request's map tells names apart by case, so "X-Id" and "x-id" can both be in it, although
// they are one header. Such a pair is refused; otherwise the later one would silently replace the
// earlier.
Result<base::http::Header> CallerHeaders(const Request& request) {
  base::http::Header out;
  std::map<std::string, std::string> first_name;  // canonical form -> the name met first
  for (const auto& [name, value] : request.headers) {
    if (!base::http::IsToken(name)) {
      return Errorf("%w: %q is not a valid HTTP header name", ErrInvalidRequest(), name);
    }
    std::string canonical = base::http::CanonicalHeaderKey(name);
    // A failed emplace leaves the first entry in place, which lets the message quote both
    // spellings.
    auto [it, fresh] = first_name.emplace(canonical, name);
    if (!fresh) {
      return Errorf("%w: header %q is supplied twice (%q and %q)", ErrInvalidRequest(), canonical,
                    it->second, name);
    }
    if (!base::http::IsValidHeaderValue(value)) {
      return Errorf("%w: header %q contains a control character", ErrInvalidRequest(), canonical);
    }
    out.Set(canonical, value);
  }
  return out;
}

Result<void> RefuseCallerQuery(const Request& request, const types::Capability& cap) {
  if (cap.inject != types::Injection::kQuery || request.url.empty()) return base::Ok();
  Result<base::url::Url> u = base::url::Parse(Trim(request.url));
  // No parameter can be read from a URL that does not parse, so Ok here means that no conflict was
  // found, not that the URL is valid.
  if (!u) return base::Ok();
  for (const auto& [name, values] : base::url::ParseQuery(u->raw_query).values) {
    if (ASCIIEqualFold(name, cap.inject_name)) {
      return Errorf(
          "%w: caller set query parameter %q, which is the injection point of "
          "capability %q",
          ErrInjectionConflict(), name, cap.capability_id);
    }
  }
  return base::Ok();
}

// Returns the body to send, which is the caller's own for header and query injection. The endpoint
// and header are changed in place, but only after every check of that case has passed, so a
// refusal leaves both as they were.
Result<std::string> Inject(std::string_view material, base::url::Url& endpoint,
                           base::http::Header& header, const Request& request,
                           const types::Capability& cap) {
  switch (cap.inject) {
    case types::Injection::kHeader: {
      if (Result<void> ok = RequireInjectName(cap); !ok) return ok.error();
      for (const auto& [name, value] : request.headers) {
        // HTTP header names ignore case, so a caller's "authorization" conflicts with an injection
        // into "Authorization".
        if (ASCIIEqualFold(name, cap.inject_name)) {
          return Errorf("%w: caller set header %q, which is the injection point of capability %q",
                        ErrInjectionConflict(), cap.inject_name, cap.capability_id);
        }
      }
      // A line break in the material could end the header and begin another one. The message names
      // the capability and header, and leaves out the value.
      if (!base::http::IsValidHeaderValue(material)) {
        return Errorf(
            "%w: the custodied material of capability %q contains a control character "
            "and cannot be injected as header %q",
            ErrInvalidRequest(), cap.capability_id, cap.inject_name);
      }
      header.Set(base::http::CanonicalHeaderKey(cap.inject_name), std::string(material));
      return request.body;
    }
    case types::Injection::kQuery: {
      if (Result<void> ok = RequireInjectName(cap); !ok) return ok.error();
      // This reads the endpoint's query, while RefuseCallerQuery reads the one in the request's
      // URL.
      base::url::Values values = base::url::ParseQuery(endpoint.raw_query).values;
      for (const auto& [name, list] : values) {
        if (ASCIIEqualFold(name, cap.inject_name)) {
          return Errorf(
              "%w: caller set query parameter %q, which is the injection point of "
              "capability %q",
              ErrInjectionConflict(), name, cap.capability_id);
        }
      }
      values[cap.inject_name] = {std::string(material)};
      // The query is rebuilt from the parsed values, so the material is escaped like any other
      // value, and the order of parameters may differ from the original text.
      endpoint.raw_query = base::url::EncodeQuery(values);
      endpoint.force_query = false;
      return request.body;
    }
    case types::Injection::kBody:
      if (Result<void> ok = RequireInjectName(cap); !ok) return ok.error();
      return InjectJSONField(material, request, cap);
    case types::Injection::kMCP:
      return Errorf(
          "%w: capability %q injects at an MCP tool session, and MCP proxying is out of "
          "scope for v0.1",
          ErrUnsupportedInjection(), cap.capability_id);
  }
  // Reached only by a value with no case above, since each case returns; an unknown injection
  // point is thus refused and nothing is injected.
  return Errorf("%w: capability %q declares injection %s, which this executor does not implement",
                ErrUnsupportedInjection(), cap.capability_id, types::String(cap.inject));
}

}  // namespace tevu::connectors::internal
