/*
 * Defines the errors by which callers tell one refusal from another, the translation of a store's
 * own errors into two of them, and the default list of result types. Code elsewhere wraps a
 * sentinel with %w and adds details, so callers match with Is and not by text. MarkSourceError
 * lets a store keep its own sentinels while the executor still recognises not found and expired.
 */
#include "internal/connectors/connectors.h"

namespace tevu::connectors {

// The error is built on the first call and lives until the program ends. A static inside the
// function is ready even when another file's static initialiser asks for it, and concurrent first
// calls are safe by the language. Each call returns the same object.
#define TEVU_SENTINEL(name, text)                        \
  const base::Error& name() {                            \
    static const base::Error e = base::Error::New(text); \
    return e;                                            \
  }

TEVU_SENTINEL(ErrInvalidRequest, "connectors: invalid execution request")
TEVU_SENTINEL(ErrCapabilityNotFound,
              "connectors: capability is not registered at the requested version")
TEVU_SENTINEL(ErrCapabilityMismatch,
              "connectors: the request does not carry the capability it names")
TEVU_SENTINEL(ErrConnectorMismatch,
              "connectors: the capability is bound to a different connector surface")
TEVU_SENTINEL(ErrBindingMismatch,
              "connectors: the capability binding disagrees with the registered capability")
TEVU_SENTINEL(ErrPassThroughCustody,
              "connectors: pass_through custody is observation, not enforcement")
TEVU_SENTINEL(ErrDataClassTransport, "connectors: this data class may only be reached over https")
TEVU_SENTINEL(ErrEgressDenied, "connectors: destination is not in the capability egress allowlist")
TEVU_SENTINEL(ErrNoSecret, "connectors: no secret is available for this capability")
TEVU_SENTINEL(ErrSecretExpired, "connectors: the secret reference has expired")
TEVU_SENTINEL(ErrInjectionConflict,
              "connectors: caller already set the field the credential is injected into")
TEVU_SENTINEL(ErrUnsupportedInjection,
              "connectors: this injection point is not supported by the HTTP executor")
TEVU_SENTINEL(ErrNotDispatched, "connectors: the request was not dispatched")
TEVU_SENTINEL(ErrUnavailable, "connectors: the rail is unavailable")
TEVU_SENTINEL(ErrRefused, "connectors: the rail permanently refused the call")
TEVU_SENTINEL(ErrResponseTooLarge, "connectors: the response body exceeded MaxResponseBytes")
TEVU_SENTINEL(ErrResultUnsupported, "connectors: this connector cannot return a bounded result")
TEVU_SENTINEL(ErrResultContentType,
              "connectors: the result content type is not in the deployment allowlist")
TEVU_SENTINEL(ErrResultEncoding, "connectors: the result content encoding is not supported")
TEVU_SENTINEL(ErrResultTooLarge, "connectors: the result body exceeded the configured size cap")
TEVU_SENTINEL(ErrResultTimeout,
              "connectors: the result body was not received within the bounded timeout")
TEVU_SENTINEL(ErrResultLocation,
              "connectors: the rail named a result location the capability did not register")
TEVU_SENTINEL(ErrResultCredential, "connectors: the rail result echoed the injected credential")
TEVU_SENTINEL(ErrSourceNotFound, "connectors: secret not found")
TEVU_SENTINEL(ErrSourceExpired, "connectors: secret expired")

#undef TEVU_SENTINEL

base::Error MarkSourceError(const base::Error& err, const base::Error& not_found,
                            const base::Error& expired) {
  // The original error is kept as a second cause, so the store's own sentinel still matches, and
  // the message is taken over unchanged. Not found is tested first and wins if an error matches
  // both.
  if (Is(err, not_found)) return base::Error::Wrap(err.Message(), {ErrSourceNotFound(), err});
  if (Is(err, expired)) return base::Error::Wrap(err.Message(), {ErrSourceExpired(), err});
  return err;
}

const std::vector<std::string>& DefaultResultContentTypes() {
  // Used by ResolveResultPolicy when no list is configured. Entries pass through the same parser
  // as configured ones.
  static const std::vector<std::string> types = {
      "application/json", "application/pdf",           "application/xml", "text/csv",
      "text/plain",       "text/tab-separated-values", "text/xml",
  };
  return types;
}

}  // namespace tevu::connectors
