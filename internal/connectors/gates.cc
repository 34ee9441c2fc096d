// The checks that prove a call is exactly the registered one before anything
// touches the network, and the dialer that keeps connections on the
// registered host's own addresses.
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/connectors/internal_gate.h"

namespace tevu::connectors::internal {

using base::Error;
using base::Result;
using base::text::Errorf;

// Checks that compare a call with its registration before it goes out. LookupCapability supplies
// the registered capability, and the later checks hold the request and its binding against that
// copy. A broken rule comes back as an error wrapping the sentinel for that rule, so callers can
// tell refusals apart by kind as well as by text. HTTPDestination hands back the registered
// endpoint instead of the caller's URL, so the caller's spelling decides only whether the call
// goes on. PinnedDial works later, at connection time, and limits the addresses tried to the
// result of one lookup.
Result<void> ValidateRequest(const Request& request) {
  if (request.tenant_id.empty()) return Errorf("%w: tenant_id is required", ErrInvalidRequest());
  if (request.actor_id.empty()) return Errorf("%w: actor_id is required", ErrInvalidRequest());
  if (request.capability_id.empty()) {
    return Errorf("%w: capability_id is required", ErrInvalidRequest());
  }
  if (request.version.empty()) {
    return Errorf("%w: version is required; a capability is always pinned to a version",
                  ErrInvalidRequest());
  }
  if (request.url.empty()) return Errorf("%w: url is required", ErrInvalidRequest());
  // The comparison includes equality, so a zero timeout is refused like a negative one.
  if (request.timeout <= base::Duration()) {
    return Errorf("%w: timeout must be positive, got %s", ErrInvalidRequest(), request.timeout);
  }
  // An empty method passes because HTTPDestination reads it as GET when it compares methods. Any
  // other value must be a token, which keeps spaces and line breaks out of it.
  if (!request.method.empty() && !base::http::IsToken(request.method)) {
    return Errorf("%w: method %q is not a valid HTTP method token", ErrInvalidRequest(),
                  request.method);
  }
  return base::Ok();
}

// With a registry, its answer is final: a capability carried in the request is ignored, even on a
// miss. Without one, the carried copy is used, provided it has the id and version the request
// names.
Result<types::Capability> Gate::LookupCapability(const Request& request) const {
  if (registry != nullptr) {
    std::optional<types::Capability> cap = registry->Get(request.capability_id, request.version);
    if (!cap) {
      return Errorf("%w: %q version %q", ErrCapabilityNotFound(), request.capability_id,
                    request.version);
    }
    return *cap;
  }
  const types::Capability& carried = request.capability;
  // An empty id means the request carries nothing, which is reported as not found. The mismatch
  // below is for a capability that is present but is a different one.
  if (carried.capability_id.empty()) {
    return Errorf(
        "%w: %q version %q; the request carries no resolved capability and this "
        "executor has no registry",
        ErrCapabilityNotFound(), request.capability_id, request.version);
  }
  if (carried.capability_id != request.capability_id || carried.version != request.version) {
    return Errorf("%w: the request names %q version %q and carries %q version %q",
                  ErrCapabilityMismatch(), request.capability_id, request.version,
                  carried.capability_id, carried.version);
  }
  return carried;
}

// The order decides which sentinel is reported: connector, pass_through, custody the source cannot
// resolve, then agreement field by field. A pass_through binding on an inline registration breaks
// two rules and is reported as ErrPassThroughCustody, because that check comes first.
Result<void> CheckBinding(const Gate& gate, const Request& request, const types::Capability& cap) {
  const types::CapabilityBinding& b = request.binding;
  if (b.connector != gate.kind) {
    return Errorf("%w: capability %q is bound to %s and this executor runs %s",
                  ErrConnectorMismatch(), cap.capability_id, types::String(b.connector),
                  types::String(gate.kind));
  }
  // Either side is enough to refuse. The equality check further down could not do this job, since
  // two pass_through sides agree with each other.
  if (cap.custody == types::CustodyKind::kPassThrough ||
      b.custody == types::CustodyKind::kPassThrough) {
    return Errorf("%w: capability %q declares pass_through custody", ErrPassThroughCustody(),
                  cap.capability_id);
  }
  // For custody other than inline, the source must also implement CustodyAwareCredentialSource and
  // accept that kind. The cast gives null both for a null source and for one without the
  // interface, and both end in the refusal.
  if (cap.custody != types::CustodyKind::kInline) {
    auto* aware = dynamic_cast<CustodyAwareCredentialSource*>(gate.Source(request));
    if (aware == nullptr || !aware->ResolvesCustody(cap.custody)) {
      return Errorf(
          "%w: capability %q is registered under %s custody and this executor resolves "
          "credentials through the TEVU store, which serves inline custody only",
          ErrBindingMismatch(), cap.capability_id, types::String(cap.custody));
    }
  }
  // Custody has to be equal in every case. The secret reference and endpoint below may be empty in
  // the binding, which then raises no objection to the registration.
  if (b.custody != cap.custody) {
    return Errorf("%w: capability %q is registered under %s custody and the binding says %s",
                  ErrBindingMismatch(), cap.capability_id, types::String(cap.custody),
                  types::String(b.custody));
  }
  if (!b.secret_ref_id.empty() && b.secret_ref_id != cap.secret_ref_id) {
    return Errorf(
        "%w: capability %q: the binding and the registration name different secret "
        "references",
        ErrBindingMismatch(), cap.capability_id);
  }
  if (!b.endpoint.empty() && b.endpoint != cap.endpoint) {
    return Errorf("%w: capability %q: the binding and the registration name different endpoints",
                  ErrBindingMismatch(), cap.capability_id);
  }
  return base::Ok();
}

// Refuses one pairing only, inline_bounded with a connector other than HTTP. Other result modes
// pass here whatever the connector.
Result<void> CheckResultModeSupported(types::ConnectorKind kind, const types::Capability& cap) {
  if (cap.result_mode == types::ResultMode::kInlineBounded && kind != types::ConnectorKind::kHTTP) {
    return Errorf(
        "%w: capability %q is registered for result mode inline_bounded and is bound to the %s "
        "connector; the bounded result path applies the deployment's content-type allowlist to "
        "the rail's own response, and only the HTTP connector reports one, so this mode is "
        "refused here rather than returned unlabelled",
        ErrResultUnsupported(), cap.capability_id, types::String(kind));
  }
  return base::Ok();
}

// Applies to pii, phi and financial data, and refuses the http scheme alone. Other schemes are
// left to HTTPDestination, which accepts just http and https.
Result<void> CheckDataClassTransport(const Request& request, const types::Capability& cap) {
  using types::DataClassification;
  if (cap.data_class != DataClassification::kPII && cap.data_class != DataClassification::kPHI &&
      cap.data_class != DataClassification::kFinancial) {
    return base::Ok();
  }
  // The registered endpoint is examined first because it is what HTTPDestination returns; the
  // request's URL counts only when the endpoint is blank. With an https endpoint and an http
  // request URL this check passes, and HTTPDestination then refuses the differing scheme.
  std::string target = Trim(cap.endpoint);
  if (target.empty()) target = Trim(request.url);
  std::string scheme;
  if (Result<base::url::Url> u = base::url::Parse(target)) scheme = u->scheme;
  if (ASCIIEqualFold(scheme, "http")) {
    return Errorf(
        "%w: capability %q is registered for %s data and its destination uses the %q "
        "scheme; name an https destination",
        ErrDataClassTransport(), cap.capability_id, types::String(cap.data_class), scheme);
  }
  return base::Ok();
}

namespace {

// Serves both the registered endpoint and an absolute request URL, so both meet the same rules
// before they are compared. A missing host is reported as ErrEgressDenied, the other failures as
// ErrInvalidRequest.
Result<base::url::Url> ParseHTTPDestination(std::string_view raw) {
  Result<base::url::Url> u = base::url::Parse(raw);
  if (!u) return Errorf("%w: the URL cannot be parsed: %v", ErrInvalidRequest(), u.error());
  std::string scheme = base::text::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return Errorf("%w: scheme %q is not http or https", ErrInvalidRequest(), u->scheme);
  }
  if (u->user.has_value()) {
    return Errorf(
        "%w: credentials in the URL authority are not accepted; the credential comes "
        "from custody",
        ErrInvalidRequest());
  }
  if (u->host.empty()) return Errorf("%w: the URL names no host", ErrEgressDenied());
  return u;
}

std::string PathOrSlash(const base::url::Url& u) {
  std::string p = u.EscapedPath();
  return p.empty() ? "/" : p;
}

}  // namespace

// Works in three stages: the endpoint must be usable, the requested URL is made absolute and
// compared on scheme, host and path, and then the methods are compared. A query or fragment takes
// no part in the comparison.
Result<Destination> HTTPDestination(const Request& request, const types::Capability& cap) {
  if (Trim(cap.endpoint).empty()) {
    return Errorf("%w: capability %q has no registered endpoint", ErrInvalidRequest(),
                  cap.capability_id);
  }
  Result<base::url::Url> registered = ParseHTTPDestination(cap.endpoint);
  if (!registered) return registered.error();

  std::string raw = Trim(request.url);
  base::url::Url requested;
  if (raw.empty()) {
    requested = *registered;
  } else {
    Result<base::url::Url> u = base::url::Parse(raw);
    if (!u) return Errorf("%w: the URL cannot be parsed: %v", ErrInvalidRequest(), u.error());
    // A URL that brings its own scheme or authority must stand as a full address. The prefix test
    // also catches a double slash with no host after it, where both parsed fields are empty.
    if (!u->scheme.empty() || !u->host.empty() || raw.starts_with("//")) {
      Result<base::url::Url> abs = ParseHTTPDestination(raw);
      if (!abs) return abs.error();
      requested = std::move(*abs);
    } else {
      requested = base::url::ResolveReference(*registered, *u);
      if (!ASCIIEqualFold(requested.scheme, registered->scheme) ||
          !ASCIIEqualFold(requested.host, registered->host)) {
        return Errorf("%w: relative URL %q resolved off the registered host", ErrEgressDenied(),
                      raw);
      }
    }
  }
  // Apart from letter case, hosts are compared as written, port included, so api.example.com:443
  // is not api.example.com even for https. Paths must match exactly, and a trailing slash makes a
  // different one.
  if (!ASCIIEqualFold(requested.scheme, registered->scheme) ||
      !ASCIIEqualFold(requested.host, registered->host) ||
      PathOrSlash(requested) != PathOrSlash(*registered)) {
    return Errorf("%w: request %s://%s%s is not the registered endpoint of capability %q (%s)",
                  ErrEgressDenied(), requested.scheme, requested.host, PathOrSlash(requested),
                  cap.capability_id, cap.endpoint);
  }

  std::string reg_method = Trim(cap.method);
  std::string bind_method = Trim(request.binding.method);
  if (!reg_method.empty() && !bind_method.empty() && reg_method != bind_method) {
    return Errorf("%w: capability %q registers operation %q and the binding names %q",
                  ErrBindingMismatch(), cap.capability_id, reg_method, bind_method);
  }
  // Either side may name the operation, and one name alone is enough. When neither does, the
  // request's method is not compared here.
  std::string operation = !reg_method.empty() ? reg_method : bind_method;
  if (!operation.empty()) {
    std::string method = Trim(request.method);
    if (method.empty()) method = "GET";
    if (method != operation) {
      return Errorf("%w: capability %q registers HTTP method %q and the request names %q",
                    ErrBindingMismatch(), cap.capability_id, operation, method);
    }
  }
  // Both fields come from the registration, so differences let through above, such as host letter
  // case or a query, go no further.
  return Destination{.authority = registered->host, .destination = cap.endpoint};
}

// Only words the refusal; the allowlist is not consulted here. If the endpoint yields no
// authority, the shorter text is used.
Error EgressRefusal(std::string_view authority, const types::Capability& cap) {
  Result<std::string> registered = cap.EndpointAuthority();
  if (!registered) {
    return Errorf("%w: host %q is not in the allowlist of capability %q", ErrEgressDenied(),
                  authority, cap.capability_id);
  }
  return Errorf(
      "%w: host %q is not in the allowlist of capability %q, whose registered endpoint "
      "is %q",
      ErrEgressDenied(), authority, cap.capability_id, *registered);
}

// The returned function owns both callables, so it can outlive this call. The dial callback
// receives looked-up addresses and not the host name, which leaves it no name to resolve a second
// time to something else.
base::http::DialFunc PinnedDial(DialAddressFunc dial, LookupFunc lookup) {
  return [dial = std::move(dial), lookup = std::move(lookup)](
             std::string_view hostport,
             std::optional<base::http::TimePoint> deadline) -> Result<base::http::Socket> {
    Result<std::pair<std::string, std::string>> hp = base::http::SplitHostPort(hostport);
    if (!hp) {
      return Errorf("connectors: the pinned egress dialer cannot split %q: %w", hostport,
                    hp.error());
    }
    const auto& [host, port] = *hp;
    if (base::http::IsIPLiteral(host)) return dial(host, port, deadline);
    Result<std::vector<std::string>> ips = lookup(host);
    if (!ips) {
      return Errorf("connectors: the allowlisted host %q could not be resolved to pin its dial: %w",
                    host, ips.error());
    }
    // An empty list has to stop here: the loop would not run, and the final return would read an
    // error that was never set.
    if (ips->empty()) {
      return Errorf(
          "connectors: the allowlisted host %q resolved to no addresses, so no dial was "
          "made",
          host);
    }
    // The attempts share one absolute deadline, so time spent on a failing address is not given
    // back to the next.
    std::optional<Error> first;
    for (const std::string& ip : *ips) {
      Result<base::http::Socket> s = dial(ip, port, deadline);
      if (s) return s;
      if (!first) first = s.error();
    }
    return *first;
  };
}

}  // namespace tevu::connectors::internal
