// The executor's pipeline: construction, one execution from the first check to
// the log line, the rail call, the result modes and the status classes.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/decode.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/timer.h"
#include "internal/connectors/internal_gate.h"

namespace tevu::connectors {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

// Read from what the outcome holds, not from the capability. An inline result goes first, and an
// outcome with neither a result nor a resource id counts as digest.
std::string ResultModeLabel(const Outcome& outcome) {
  if (outcome.result.has_value()) return "inline_bounded";
  if (!outcome.result_resource_id.empty()) return "rendezvous";
  return "digest";
}

namespace internal {
namespace {

// The media type of a Content-Type value, lower case and without
// parameters, or why the value is not one.
Result<std::string> ParseMediaType(std::string_view v) {
  auto is_token_byte = [](char c) { return base::http::IsToken(std::string_view(&c, 1)); };
  size_t i = 0;
  // The lambdas share the cursor i. This one returns an empty string and leaves i in place when no
  // token starts there, which the callers use as their error test.
  auto token = [&]() {
    size_t start = i;
    while (i < v.size() && is_token_byte(v[i])) ++i;
    return std::string(v.substr(start, i - start));
  };
  auto skip_space = [&]() {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  skip_space();
  std::string type = token();
  if (type.empty()) return Error::New("mime: no media type");
  std::string media = type;
  skip_space();
  // The subtype is optional, so a bare "text" is accepted, but a slash with nothing after it is
  // not. For " Text/CSV ; a=b" the result is "text/csv".
  if (i < v.size() && v[i] == '/') {
    ++i;
    std::string sub = token();
    if (sub.empty()) return Error::New("mime: expected token after slash");
    media += "/" + sub;
  } else if (i < v.size() && v[i] != ';') {
    return Error::New("mime: expected slash after first token");
  }
  skip_space();
  // Parameters are checked for form and then dropped. Each round starts at a ";" and moves past at
  // least that byte, so the loop ends.
  while (i < v.size()) {
    if (v[i] != ';') return Error::New("mime: unexpected content after media subtype");
    ++i;
    skip_space();
    if (i == v.size()) break;  // a trailing ";" is tolerated
    if (token().empty()) return Error::New("mime: invalid media parameter");
    if (i >= v.size() || v[i] != '=') return Error::New("mime: invalid media parameter");
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash takes the next byte with it, so \" does not close the string. A backslash as
        // the last byte moves i to one past the size, which is why the check after the loop uses
        // >= and comes before any further access.
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= v.size()) return Error::New("mime: invalid media parameter");
      ++i;
    } else if (token().empty()) {
      return Error::New("mime: invalid media parameter");
    }
    skip_space();
  }
  // The allowlist is searched by exact string, so both sides must be in lower case.
  return base::text::ToLower(media);
}

// Makes a header value from the rail fit for an error message: quoted if it is short printable
// ASCII, otherwise a fixed placeholder.
std::string BoundedEncoding(std::string_view raw) {
  std::string v = Trim(raw);
  if (v.empty() || v.size() > kMaxResultEncodingBytes) return "[unprintable]";
  for (unsigned char c : v) {
    if (c < 32 || c > 126) return "[unprintable]";
  }
  return base::text::Quote(v);
}

// Reads at most `limit` bytes of `body` into `out` (limit+1 to detect more).
Result<void> ReadUpTo(base::http::Body& body, int64_t limit, std::string& out) {
  char buf[32768];
  // A read may deliver less than asked for, so the loop goes on until the limit or the end of the
  // body. Bytes already in out count toward the limit.
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - out.size()));
    Result<size_t> n = body.Read(std::span<char>(buf, want));
    if (!n) return n.error();
    // Zero bytes read means the end of the body, not an error.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return base::Ok();
}

std::string Sha256Hex(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data));
}

}  // namespace

std::string ResultPolicy::Vocabulary() const {
  std::vector<std::string> sorted(allowlist.begin(), allowlist.end());
  return base::text::Join(sorted, ", ");
}

Result<ResultPolicy> ResolveResultPolicy(int64_t max_bytes, base::Duration timeout,
                                         const std::vector<std::string>& types) {
  // Negative settings are errors, while zero selects the default further down.
  if (max_bytes < 0) return Errorf("connectors: the result size cap %d is negative", max_bytes);
  if (timeout < base::Duration()) {
    return Errorf("connectors: the result timeout %s is negative", timeout);
  }
  ResultPolicy p;
  p.max_bytes = max_bytes == 0 ? kDefaultResultMaxBytes : max_bytes;
  p.timeout = timeout == base::Duration() ? kDefaultResultTimeout : timeout;
  // Keeps the list as it was given, even when it is empty and the defaults are used.
  p.configured = types;
  const std::vector<std::string>& list = types.empty() ? DefaultResultContentTypes() : types;
  for (const std::string& entry : list) {
    std::string t = Trim(entry);
    // Blank entries are skipped. A list made of nothing else, such as {" "}, does not fall back to
    // the defaults, because it is not empty; it ends in the empty-allowlist error below.
    if (t.empty()) continue;
    Result<std::string> media = ParseMediaType(t);
    if (!media) {
      return Errorf("connectors: result content type %q is not a media type: %v", t, media.error());
    }
    if (media->find('*') != std::string::npos) {
      return Errorf(
          "connectors: result content type %q contains a wildcard; an allowlist that "
          "matches everything is not an allowlist",
          t);
    }
    p.allowlist.insert(*media);
  }
  if (p.allowlist.empty()) {
    return Error::New(
        "connectors: the result content type allowlist is empty, so every inline result would be "
        "refused; configure at least one type or register no inline_bounded capability");
  }
  return p;
}

std::optional<Error> ClassifyHTTPStatus(int status) {
  // 408 and 429 must be picked out before the general test for 400 and above. So 429 and 503 are
  // unavailable and 404 is refused, while a 302 gives no error although Call does not mark it
  // confirmed.
  if (status == 408 || status == 429 || status >= 500) {
    return Errorf("%w: rail returned HTTP %d", ErrUnavailable(), status);
  }
  if (status >= 400) return Errorf("%w: rail returned HTTP %d", ErrRefused(), status);
  return std::nullopt;
}

// Runs the checks in order and fills r only at the end, except for the material. The credential
// comes last, so a request that fails any earlier check never causes a secret to be opened.
Result<void> Gate::Prepare(const signing::Context* ctx, const Request& request, Resolved& r) const {
  if (std::optional<Error> ended = signing::ContextErr(ctx)) {
    return Errorf("%w: the caller's context already ended: %v", ErrInvalidRequest(), *ended);
  }
  if (Result<void> ok = ValidateRequest(request); !ok) return ok.error();
  // From here on the registry's capability is what counts; the binding sent by the caller is only
  // checked against it.
  Result<types::Capability> cap = LookupCapability(request);
  if (!cap) return cap.error();
  if (Result<void> ok = CheckBinding(*this, request, *cap); !ok) return ok.error();
  if (Result<void> ok = CheckResultModeSupported(kind, *cap); !ok) return ok.error();
  if (Result<void> ok = CheckDataClassTransport(request, *cap); !ok) return ok.error();
  Result<Destination> dest = HTTPDestination(request, *cap);
  if (!dest) return dest.error();
  // Must stay ahead of ResolveCredential, so that no secret is fetched for a destination outside
  // the allowlist.
  if (!cap->EgressAllowed(dest->authority)) {
    return EgressRefusal(dest->authority, *cap);
  }
  // Writes straight into r.material, the buffer that Execute wipes on success and on failure
  // alike.
  if (Result<void> ok = ResolveCredential(ctx, request, *cap, r.material); !ok) return ok.error();
  // The capability is moved only now because the steps above still read it; from here on
  // r.capability has to be used.
  r.capability = std::move(*cap);
  r.binding = request.binding;
  r.authority = std::move(dest->authority);
  r.destination = std::move(dest->destination);
  // A nil allowlist is not the same as an empty one: with nil, allowed_authorities is left
  // untouched, with an empty one it is set to an empty list.
  if (!r.capability.egress_allowlist.is_nil()) {
    r.allowed_authorities = std::vector<std::string>(r.capability.egress_allowlist.begin(),
                                                     r.capability.egress_allowlist.end());
  }
  return base::Ok();
}

Result<RailResult> Gate::Call(const signing::Context* ctx, base::http::TimePoint deadline,
                              const Request& request, const Resolved& r) const {
  const types::Capability& cap = r.capability;
  // Starts from the destination that Prepare resolved, not from the URL in the request.
  Result<base::url::Url> endpoint = base::url::Parse(r.destination);
  if (!endpoint) {
    return Errorf("%w: the registered endpoint cannot be parsed", ErrInvalidRequest());
  }
  // Errors pass through here before they leave, since the parser, the header checks or the
  // transport may quote the material. An error that does not contain it keeps its sentinels.
  auto clean = [&r](const Error& e) { return RedactError(e, r.material); };
  if (Result<void> ok = RefuseCallerQuery(request, cap); !ok) return clean(ok.error());
  Result<base::http::Header> header = CallerHeaders(request);
  if (!header) return clean(header.error());
  // Runs after the caller's query and headers have been checked. Inject may change the endpoint
  // and the header set in place, and it returns the body to send, so these three must not be read
  // for sending before this line.
  Result<std::string> body = Inject(r.material, *endpoint, *header, request, cap);
  if (!body) return clean(body.error());
  // The default applies only to a call with a body and no type from the caller.
  if (!body->empty() && header->Get("Content-Type").empty()) {
    header->Set("Content-Type", "application/json");
  }
  // The first method that is not blank wins: the capability's, then the binding's, then the
  // request's, then GET. A registered method therefore overrides the caller's.
  std::string method = Trim(cap.method);
  if (method.empty()) method = Trim(r.binding.method);
  if (method.empty()) method = Trim(request.method);
  if (method.empty()) method = "GET";

  Result<base::http::Request> out = base::http::NewRequest(method, endpoint->String(), *body);
  if (!out) {
    // Names the registered destination and not the final URL, which holds the credential when it
    // is injected as a query parameter.
    return Errorf("%w: the outbound request cannot be built for %s: %v", ErrInvalidRequest(),
                  r.destination, clean(out.error()));
  }
  out->header = std::move(*header);
  out->deadline = deadline;
  // Holds the bare ctx pointer, so the context must stay alive for as long as the transport may
  // ask.
  out->canceled = [ctx] { return signing::ContextErr(ctx); };
  // Shared ownership keeps the flag valid for as long as the transport holds a copy of the
  // callback.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  out->on_connection = [connected](const base::http::ConnectionInfo&) { connected->store(true); };

  base::http::Client client(*transport);
  Result<base::http::Response> resp = client.Do(*out);
  if (!resp) {
    // Cleaned before it is sorted. An error that had to be rewritten has lost its causes, so it
    // matches none of the tests below and is reported by the last branch.
    Error cleaned = clean(resp.error());
    Error sorted = [&] {
      if (Is(cleaned, base::http::ErrDeadlineExceeded()) ||
          Is(cleaned, signing::ErrDeadlineExceeded())) {
        // If both deadlines match, the context's is reported.
        const Error& reason = Is(cleaned, signing::ErrDeadlineExceeded())
                                  ? signing::ErrDeadlineExceeded()
                                  : base::http::ErrDeadlineExceeded();
        return Errorf("%w: the outbound call to %s exceeded the supplied timeout: %w",
                      ErrUnavailable(), r.destination, reason);
      }
      if (Is(cleaned, base::http::ErrCanceled())) {
        // The context may know why it ended; otherwise the transport's own cancel error is used.
        std::optional<Error> why = signing::ContextErr(ctx);
        return Errorf("%w: the outbound call to %s was canceled: %w", ErrUnavailable(),
                      r.destination, why ? *why : base::http::ErrCanceled());
      }
      return Errorf("%w: the outbound call to %s failed: %v", ErrUnavailable(), r.destination,
                    cleaned);
    }();
    // The not-dispatched mark is a promise that nothing was sent, so it needs all three: a real
    // network transport, no connection reported, and a failure while dialing. In any other case
    // the request may have reached the rail.
    if (network_transport && !connected->load() && Is(cleaned, base::http::ErrDial())) {
      return Errorf("%w: %w", ErrNotDispatched(), sorted);
    }
    return sorted;
  }
  RailResult rail;
  rail.executed = true;
  rail.status = resp->status;
  // Any 2xx confirms; ApplyResultMode can still lead Execute to take this back.
  rail.confirmed = resp->status >= 200 && resp->status <= 299;
  rail.effect_id = resp->header.Get(effect_id_header);
  rail.content_type = resp->header.Get("Content-Type");
  rail.content_encoding = resp->header.Get("Content-Encoding");
  rail.result_location = resp->header.Get(result_location_header);
  // The body is still an unread stream here. Its ownership goes to the RailResult, and Execute
  // closes it.
  rail.body = std::move(resp->body);
  return rail;
}

std::optional<Error> Gate::ApplyResultMode(const types::Capability& cap, RailResult& rail,
                                           Outcome& out, std::string_view material) const {
  auto digest = [&]() -> std::optional<Error> {
    // An answer without a body object is no error and leaves the digest unset.
    if (rail.body == nullptr) return std::nullopt;
    base::crypto::Sha256Hasher hasher;
    char buf[32768];
    int64_t total = 0;
    while (total <= max_response_bytes) {
      // Asks for one byte beyond the limit to tell a full body from an oversized one. With a limit
      // of 10, a body of 10 bytes leaves total at 10 and the next read returns 0, while a body of
      // 11 brings total to 11 and is refused.
      size_t want =
          static_cast<size_t>(std::min<int64_t>(sizeof buf, max_response_bytes + 1 - total));
      Result<size_t> n = rail.body->Read(std::span<char>(buf, want));
      if (!n) {
        return Errorf("connectors: reading the response body from the rail failed: %v", n.error());
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      hasher.Update(std::string_view(buf, *n));
    }
    if (total > max_response_bytes) {
      return Errorf("%w: read more than %d bytes", ErrResponseTooLarge(), max_response_bytes);
    }
    out.response_digest = base::encoding::HexEncode(hasher.Final());
    return std::nullopt;
  };

  if (cap.result_mode == types::ResultMode::kRendezvous) {
    // The body is still read and hashed in this mode, and before the location is judged, so the
    // digest is set even when the location is refused.
    if (std::optional<Error> e = digest()) return e;
    std::string location = BoundedResultLocation(rail.result_location, material);
    std::string registered = Trim(cap.result_resource_id);
    // A rail that names no location is accepted. If it names one, it must equal the registered one
    // apart from case, and it is the registered spelling that is reported.
    if (!location.empty() && !ASCIIEqualFold(location, registered)) {
      return Errorf("%w: capability %q registers result resource %q and the rail named %q",
                    ErrResultLocation(), cap.capability_id, registered, location);
    }
    out.result_resource_id = registered;
    return std::nullopt;
  }
  if (cap.result_mode != types::ResultMode::kInlineBounded) return digest();

  // inline_bounded: the type is admitted before anything of the body is read.
  std::string type = Trim(rail.content_type);
  if (type.empty()) {
    return Errorf(
        "%w: the rail returned no Content-Type and this capability's result mode is "
        "inline_bounded, so the deployment allowlist (%s) cannot be applied; register the "
        "capability as digest or rendezvous, or fix the rail to declare the type it returns",
        ErrResultContentType(), result.Vocabulary());
  }
  // Checked before parsing, and the message gives only the length, so an oversized header is not
  // copied into errors and logs.
  if (type.size() > kMaxResultContentTypeBytes) {
    return Errorf("%w: the rail's Content-Type header is %d bytes, the bound is %d",
                  ErrResultContentType(), type.size(), kMaxResultContentTypeBytes);
  }
  Result<std::string> media = ParseMediaType(type);
  if (!media) {
    return Errorf("%w: the rail returned a Content-Type that is not a media type",
                  ErrResultContentType());
  }
  if (!result.allowlist.contains(*media)) {
    return Errorf(
        "%w: the rail returned %q and this deployment allows (%s); a type outside the "
        "allowlist is refused by name rather than truncated or relabelled",
        ErrResultContentType(), *media, result.Vocabulary());
  }

  std::string raw;
  const int64_t cap_bytes = result.max_bytes;
  // The raw body may exceed the cap by the slack, because compressed data can be longer than what
  // it decodes to. A body without encoding is held to the cap itself further down.
  const int64_t wire_limit = cap_bytes + kResultWireSlack;
  // Declared outside the block so that it outlives the timer whose callback writes to it.
  std::atomic<bool> timed_out{false};
  std::optional<Error> read_error;
  {
    std::optional<base::Timer> timer;
    base::http::Body* body = rail.body.get();
    if (body != nullptr) {
      // Closing the body from the timer is what ends a read that is waiting for a slow rail. The
      // flag is set first, so that the reader can tell this close from a failure.
      timer.emplace(result.timeout, [&timed_out, body] {
        timed_out.store(true);
        body->Close();
      });
      Result<void> read = ReadUpTo(*body, wire_limit + 1, raw);
      timer->Stop();
      if (!read) read_error = read.error();
    }
  }
  if (!read_error && static_cast<int64_t>(raw.size()) > wire_limit) {
    return Errorf("%w: the wire body exceeded %d bytes", ErrResultTooLarge(), wire_limit);
  }
  // The flag counts even without a read error, because a body closed by the timer may look like
  // one that simply ended, and a cut-off result must not be returned as whole.
  if (read_error || timed_out.load()) {
    if (timed_out.load()) {
      return Errorf("%w: the rail was still sending when the %s result timeout expired",
                    ErrResultTimeout(), result.timeout);
    }
    return Errorf("connectors: reading the result body from the rail failed: %v", *read_error);
  }

  std::string encoding = base::text::ToLower(Trim(rail.content_encoding));
  std::string decoded;
  if (encoding.empty() || encoding == "identity") {
    // Needed in addition to the wire check, which let the slack through.
    if (static_cast<int64_t>(raw.size()) > cap_bytes) {
      return Errorf("%w: the body is %d bytes, the cap is %d", ErrResultTooLarge(), raw.size(),
                    cap_bytes);
    }
    decoded = std::move(raw);
  } else if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    bool gzip = encoding != "deflate";
    auto source = std::make_unique<base::http::StringBody>(std::move(raw));
    Result<std::unique_ptr<base::http::Body>> reader =
        gzip ? base::http::NewGzipReader(std::move(source))
             : base::http::NewZlibReader(std::move(source));
    // Creation fails if the data does not begin as the declared format. Deflate is read as a zlib
    // stream.
    if (!reader) {
      if (gzip) {
        return Errorf("%w: the rail declared gzip and the body is not a gzip stream",
                      ErrResultEncoding());
      }
      return Errorf("%w: the rail declared deflate and the body is not a zlib stream",
                    ErrResultEncoding());
    }
    // Decoding stops one byte past the cap, so a small body that expands enormously cannot fill
    // the memory.
    Result<void> read = ReadUpTo(**reader, cap_bytes + 1, decoded);
    (*reader)->Close();
    if (!read) return Errorf("connectors: decoding the result body failed: %v", read.error());
    if (static_cast<int64_t>(decoded.size()) > cap_bytes) {
      return Errorf("%w: the body decoded to more than %d bytes", ErrResultTooLarge(), cap_bytes);
    }
  } else {
    // The whole value is compared, so a list such as "gzip, br" ends here as well.
    return Errorf(
        "%w: the rail declared Content-Encoding %s, which this result path does not decode; "
        "returning the still-compressed bytes would hand the caller a body that is not the body",
        ErrResultEncoding(), BoundedEncoding(rail.content_encoding));
  }
  // Taken over the decoded bytes, the same ones the caller receives, and before they are moved
  // away. It goes into out only after the credential check, so a refused body leaves no digest
  // behind.
  std::string digest_hex = Sha256Hex(decoded);
  if (MaterialPresent(decoded, material)) {
    return Errorf("%w: the rail echoed the injected credential; the body is not returned",
                  ErrResultCredential());
  }
  out.response_digest = std::move(digest_hex);
  out.result = ResultBody{.content_type = *media, .data = std::move(decoded)};
  return std::nullopt;
}

Execution Gate::Execute(const signing::Context* ctx, const Request& request) const {
  const base::Time start = clock->Now();
  Execution run;
  Outcome& out = run.outcome;
  // Set just before Call and separates the two kinds of failure: an error while this is false gets
  // the not-dispatched mark below.
  bool dispatched = false;
  Resolved prepared;  // holds the call's one buffer of credential material
  const std::string& material = prepared.material;
  RailResult rail;
  std::optional<Error> err = [&]() -> std::optional<Error> {
    if (Result<void> ok = Prepare(ctx, request, prepared); !ok) return ok.error();
    // The timeout starts here, so time spent in Prepare, including opening the secret, does not
    // count against it.
    const base::http::TimePoint deadline = base::http::Deadline(request.timeout);
    dispatched = true;
    Result<RailResult> called = Call(ctx, deadline, request, prepared);
    if (!called) return RedactError(called.error(), material);
    rail = std::move(*called);
    // The outcome is filled before the result is judged, so a refused body still reports that the
    // call ran and with which status.
    out.executed = rail.executed;
    out.status_code = rail.status;
    out.rail_confirmed = rail.confirmed;
    out.rail_effect_id = BoundedEffectID(rail.effect_id, material);
    if (std::optional<Error> e = ApplyResultMode(prepared.capability, rail, out, material)) {
      // A result that was refused must not count as confirmed, even after a 200.
      out.rail_confirmed = false;
      return RedactError(*e, material);
    }
    // The status is judged last, so the outcome of a 404 with a readable body carries the digest
    // along with the error.
    return ClassifyHTTPStatus(rail.status);
  }();
  if (rail.body != nullptr) rail.body->Close();
  rail.body.reset();
  // Safe only at this point: the lambda above has already redacted its errors, and nothing below
  // uses the material.
  base::crypto::SecureZero(prepared.material);
  if (err && !dispatched) err = Errorf("%w: %w", ErrNotDispatched(), *err);
  base::Duration latency = clock->Now().Sub(start);
  // The clock may be set back during the call; a negative latency is reported as zero.
  out.latency_added = latency < base::Duration() ? base::Duration() : latency;
  run.error = std::move(err);

  if (logger != nullptr) {
    const Request& q = request;
    if (run.error) {
      logger->Line(
          Sprintf("connectors: refused capability=%q version=%q tenant=%q actor=%q "
                  "task=%q status=%d err=%q",
                  q.capability_id, q.version, q.tenant_id, q.actor_id, q.task_id, out.status_code,
                  run.error->Message()));
    } else {
      std::string line = Sprintf(
          "connectors: executed capability=%q version=%q tenant=%q actor=%q task=%q status=%d "
          "rail_confirmed=%t effect_id=%q digest=%s latency=%s",
          q.capability_id, q.version, q.tenant_id, q.actor_id, q.task_id, out.status_code,
          out.rail_confirmed, out.rail_effect_id, out.response_digest, out.latency_added);
      // A plain digest result adds nothing to the line. For a rendezvous result_bytes is 0, as no
      // body is kept.
      if (out.result.has_value() || !out.result_resource_id.empty()) {
        line += Sprintf(" result_mode=%s result_bytes=%d result_resource=%q", ResultModeLabel(out),
                        out.result.has_value() ? out.result->data.size() : size_t{0},
                        out.result_resource_id);
      }
      logger->Line(line);
    }
  }
  return run;
}

namespace {

// Keeps the gate by value and adds no state of its own. Each call has its own buffers in
// Gate::Execute, while the source, registry and transport are shared between calls.
class HTTPExecutor final : public Executor {
 public:
  explicit HTTPExecutor(Gate gate) : gate_(std::move(gate)) {}
  Execution Execute(const signing::Context* ctx, const Request& request) const override {
    return gate_.Execute(ctx, request);
  }

 private:
  Gate gate_;
};

}  // namespace
}  // namespace internal

// Checks the options and fills in defaults before anything is sent, so a bad setting shows up at
// construction. The executor keeps the secrets and caps pointers without owning them, so both must
// outlive it.
Result<std::unique_ptr<Executor>> NewHTTPExecutor(CredentialSource* secrets,
                                                  const CapabilityRegistry* caps, Options opts) {
  if (secrets == nullptr) {
    return Error::New(
        "connectors: refusing to build an executor without a secret store; credential custody "
        "cannot be skipped");
  }
  if (caps == nullptr) {
    return Error::New(
        "connectors: refusing to build an executor without a capability registry; egress cannot "
        "be enforced");
  }
  if (opts.max_response_bytes < 0) {
    return Errorf("connectors: MaxResponseBytes %d is negative", opts.max_response_bytes);
  }
  std::string effect_header = internal::Trim(opts.effect_id_header);
  // A blank name selects the default; any other must be a valid header token.
  if (effect_header.empty()) effect_header = "X-Effect-Id";
  if (!base::http::IsToken(effect_header)) {
    return Errorf("connectors: EffectIDHeader %q is not a valid HTTP header name",
                  opts.effect_id_header);
  }
  std::shared_ptr<base::http::Transport> transport = opts.transport;
  // Only the executor's own transport gets the pinned dialer; a transport from the options is used
  // as it is.
  if (transport == nullptr) {
    base::http::CurlTransportOptions direct;
    direct.dial = internal::PinnedDial(base::http::DialAddress, base::http::LookupIP);
    Result<std::unique_ptr<base::http::CurlTransport>> t =
        base::http::CurlTransport::New(std::move(direct));
    if (!t) return t.error();
    transport = std::move(*t);
  }
  Result<internal::ResultPolicy> policy = internal::ResolveResultPolicy(
      opts.result_max_bytes, opts.result_timeout, opts.result_content_types);
  if (!policy) return policy.error();

  internal::Gate gate;
  gate.kind = types::ConnectorKind::kHTTP;
  gate.registry = caps;
  gate.secrets = secrets;
  gate.clock = opts.clock != nullptr ? opts.clock : &base::SystemClockInstance();
  gate.logger = opts.logger;
  gate.max_response_bytes =
      opts.max_response_bytes == 0 ? kDefaultMaxResponseBytes : opts.max_response_bytes;
  gate.result = std::move(*policy);
  gate.effect_id_header = std::move(effect_header);
  // Judged by the actual type, so a curl transport passed in through the options counts too, while
  // a test fake never leads to a not-dispatched mark in Call. Must come before the pointer is
  // moved.
  gate.network_transport = dynamic_cast<base::http::CurlTransport*>(transport.get()) != nullptr;
  gate.transport = std::move(transport);
  return std::unique_ptr<Executor>(new internal::HTTPExecutor(std::move(gate)));
}

}  // namespace tevu::connectors
