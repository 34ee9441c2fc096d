/*
 * Tests the checks mostly through a complete HTTP executor with a fake registry, credential source
 * and transport, so a refusal is judged by what it prevented as well as by its error. Table rows
 * edit a fresh capability and request, run them, and compare either the full refusal or the URL
 * that was sent. The lookup without a registry and the pinned dialer are called directly instead,
 * the dialer with callbacks that record their arguments. Messages are compared whole, so a change
 * of wording in the checks has to be made here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/connectors/connectors.h"
#include "internal/connectors/internal_gate.h"
#include "internal/connectors/testing_test.h"

namespace tevu::connectors {
namespace {

using testing::Answer;
using testing::Cap;
using testing::FakeRegistry;
using testing::FakeSource;
using testing::FakeTransport;
using testing::Req;

// Execute puts this text in front of the error a check returned. A full message is this prefix,
// the sentinel's message, a colon and space, then the row's detail.
const std::string kNotDispatched = "connectors: the request was not dispatched: ";

// The registry and the source live as long as the test, so the rows of a table share them, while
// each Run builds its own executor and transport. Counts kept by the source therefore add up over
// the rows, and the list of sent requests starts again.
class GatesTest : public ::testing::Test {
 protected:
  // Registers `cap`, runs `request` and reports what reached the transport.
  Execution Run(const types::Capability& cap, const Request& request,
                CredentialSource* source = nullptr) {
    // The registration has to be in place before Execute runs, because the lookup goes to the
    // registry with the id and version named by the request.
    registry_.Put(cap);
    auto transport = std::make_shared<FakeTransport>([](const base::http::Request&) {
      return base::Result<base::http::Response>(Answer(200, "ok"));
    });
    // The executor gets plain pointers to the source and registry. Both outlive it: the registry
    // is a fixture member, and the source is either one too or belongs to the calling test.
    auto ex = NewHTTPExecutor(source != nullptr ? source : &source_, &registry_,
                              {.transport = transport});
    EXPECT_TRUE(ex);
    Execution run = (*ex)->Execute(nullptr, request);
    // Replaces the list from the previous Run with what this call's own transport saw.
    sent_ = transport->Sent();
    return run;
  }

  FakeRegistry registry_;
  FakeSource source_;
  std::vector<base::http::Request> sent_;
};

// One row of the refusal table. The edit may break several rules at once, and the sentinel and
// message then say which check has to answer first.
struct Refusal {
  std::string name;
  std::function<void(types::Capability&, Request&)> edit;
  const base::Error* sentinel;
  std::string message;  // after the not-dispatched and sentinel prefixes
};

// The source and the sent list are references to state that `run` changes. They must be the very
// objects the runner uses, or the checks for side effects would look at something the call never
// touched.
void ExpectRefusals(const std::vector<Refusal>& cases,
                    const std::function<Execution(const types::Capability&, const Request&)>& run,
                    FakeSource& source, std::vector<base::http::Request>& sent) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    Request req = Req();
    c.edit(cap, req);
    // The counter keeps its value from row to row, so it is compared with its reading before the
    // call and not with zero.
    int opens = source.opens.load();
    Execution e = run(cap, req);
    // A call that unexpectedly succeeds has no error to read, so this leaves the helper at once
    // and the remaining rows do not run.
    ASSERT_FALSE(e.ok());
    // The error has to answer to two sentinels: the one for the broken rule, and the general one
    // that tells a caller the request was not dispatched.
    EXPECT_TRUE(Is(*e.error, *c.sentinel)) << e.error->Message();
    EXPECT_TRUE(Is(*e.error, ErrNotDispatched()));
    EXPECT_EQ(e.error->Message(), kNotDispatched + c.sentinel->Message() + ": " + c.message);
    EXPECT_EQ(source.opens.load(), opens) << "no credential may be read before the gates pass";
    EXPECT_TRUE(sent.empty());
    // A refused call must leave the outcome at its defaults. The added latency is the one field
    // allowed to differ, so it is copied over before the rest is compared as a whole.
    Outcome empty;
    empty.latency_added = e.outcome.latency_added;
    EXPECT_EQ(e.outcome, empty);
  }
}

// Several rows break two rules together to pin the order of the checks, and the expected sentinel
// belongs to the one that runs first. Reordering the checks can fail such a row even though the
// call is still refused.
TEST_F(GatesTest, RefusalsInTheirOrderAndTexts) {
  using types::ConnectorKind;
  using types::CustodyKind;
  // Rows follow the order of the checks: lookup, binding, data class, destination, method,
  // allowlist. Among the URL rows, "../admin" keeps the registered host and fails on its path,
  // /admin. A URL starting with // is refused earlier, while it is parsed, because it has no
  // scheme; its host is never compared.
  const std::vector<Refusal> cases = {
      {"retired or unknown version, before the binding is looked at",
       [](types::Capability&, Request& r) {
         // Both edits are grounds for refusal. The lookup comes first, so the expected answer is
         // not found and not a connector mismatch.
         r.version = "2.0.0";
         r.binding.connector = ConnectorKind::kMCP;
       },
       &ErrCapabilityNotFound(), "\"crm.update\" version \"2.0.0\""},
      {"mcp binding",
       [](types::Capability&, Request& r) { r.binding.connector = ConnectorKind::kMCP; },
       &ErrConnectorMismatch(),
       "capability \"crm.update\" is bound to mcp and this executor runs http"},
      {"pass_through binding before custody comparison",
       [](types::Capability&, Request& r) { r.binding.custody = CustodyKind::kPassThrough; },
       &ErrPassThroughCustody(), "capability \"crm.update\" declares pass_through custody"},
      {"pass_through registration",
       [](types::Capability& c, Request& r) {
         // Both sides say pass_through, so a comparison of the two would find nothing wrong. Only
         // the check for that kind itself can give this refusal.
         c.custody = CustodyKind::kPassThrough;
         r.binding.custody = CustodyKind::kPassThrough;
       },
       &ErrPassThroughCustody(), "capability \"crm.update\" declares pass_through custody"},
      {"vault custody through the store, whatever the binding says",
       [](types::Capability& c, Request& r) {
         // Registration and binding agree here, so the refusal comes from the source: FakeSource
         // by itself does not resolve customer_vault.
         c.custody = CustodyKind::kCustomerVault;
         r.binding.custody = CustodyKind::kCustomerVault;
       },
       &ErrBindingMismatch(),
       "capability \"crm.update\" is registered under customer_vault custody and this executor "
       "resolves credentials through the TEVU store, which serves inline custody only"},
      {"binding custody differs",
       [](types::Capability&, Request& r) { r.binding.custody = CustodyKind::kCustomerBroker; },
       &ErrBindingMismatch(),
       "capability \"crm.update\" is registered under inline custody and the binding says "
       "customer_broker"},
      {"binding secret differs",
       [](types::Capability&, Request& r) { r.binding.secret_ref_id = "sec_2"; },
       &ErrBindingMismatch(),
       "capability \"crm.update\": the binding and the registration name different secret "
       "references"},
      {"binding endpoint differs",
       [](types::Capability&, Request& r) {
         // The request's own URL is left alone. The binding's endpoint is compared with the
         // registration as text, before any destination is parsed.
         r.binding.endpoint = "https://api.example.com/v1/other";
       },
       &ErrBindingMismatch(),
       "capability \"crm.update\": the binding and the registration name different endpoints"},
      {"pii over http, before the destination is compared",
       [](types::Capability& c, Request& r) {
         // The upper-case scheme shows that letter case does not get around the check, and the
         // message has it in lower case as the parsed URL gives it. The unrelated request URL
         // would be an egress refusal if destinations were compared first.
         c.data_class = types::DataClassification::kPII;
         c.endpoint = "HTTP://api.example.com/v1/records";
         r.url = "https://elsewhere.example/";
       },
       &ErrDataClassTransport(),
       "capability \"crm.update\" is registered for pii data and its destination uses the \"http\" "
       "scheme; name an https destination"},
      {"no registered endpoint", [](types::Capability& c, Request&) { c.endpoint = "  "; },
       &ErrInvalidRequest(), "capability \"crm.update\" has no registered endpoint"},
      {"endpoint with user information",
       [](types::Capability& c, Request& r) {
         c.endpoint = "https://u:p@api.example.com/v1/records";
         // A blank URL stands for the endpoint, so the refusal can only come from parsing the
         // registered side.
         r.url = " ";
       },
       &ErrInvalidRequest(),
       "credentials in the URL authority are not accepted; the credential comes from custody"},
      {"endpoint with another scheme",
       [](types::Capability& c, Request&) { c.endpoint = "ftp://api.example.com/x"; },
       &ErrInvalidRequest(), "scheme \"ftp\" is not http or https"},
      {"endpoint that does not parse",
       [](types::Capability& c, Request&) { c.endpoint = "https://[::1/x"; }, &ErrInvalidRequest(),
       "the URL cannot be parsed: parse \"https://[::1/x\": missing ']' in host"},
      {"trailing slash added",
       [](types::Capability&, Request& r) { r.url = "https://api.example.com/v1/records/"; },
       &ErrEgressDenied(),
       "request https://api.example.com/v1/records/ is not the registered endpoint of capability "
       "\"crm.update\" (https://api.example.com/v1/records)"},
      {"explicit default port",
       [](types::Capability&, Request& r) { r.url = "https://api.example.com:443/v1/records"; },
       &ErrEgressDenied(),
       "request https://api.example.com:443/v1/records is not the registered endpoint of "
       "capability \"crm.update\" (https://api.example.com/v1/records)"},
      {"another host",
       [](types::Capability&, Request& r) { r.url = "https://evil.example/v1/records"; },
       &ErrEgressDenied(),
       "request https://evil.example/v1/records is not the registered endpoint of capability "
       "\"crm.update\" (https://api.example.com/v1/records)"},
      {"scheme-relative URL to another host",
       [](types::Capability&, Request& r) { r.url = "//evil.example/v1/records"; },
       &ErrInvalidRequest(), "scheme \"\" is not http or https"},
      {"relative path elsewhere", [](types::Capability&, Request& r) { r.url = "../admin"; },
       &ErrEgressDenied(),
       "request https://api.example.com/admin is not the registered endpoint of capability "
       "\"crm.update\" (https://api.example.com/v1/records)"},
      {"request URL with user information",
       [](types::Capability&, Request& r) { r.url = "https://me@api.example.com/v1/records"; },
       &ErrInvalidRequest(),
       "credentials in the URL authority are not accepted; the credential comes from custody"},
      {"binding method differs from registration",
       [](types::Capability&, Request& r) { r.binding.method = "PUT"; }, &ErrBindingMismatch(),
       "capability \"crm.update\" registers operation \"POST\" and the binding names \"PUT\""},
      {"no request method means GET", [](types::Capability&, Request& r) { r.method = ""; },
       &ErrBindingMismatch(),
       "capability \"crm.update\" registers HTTP method \"POST\" and the request names \"GET\""},
      {"method letter case counts", [](types::Capability& c, Request&) { c.method = "post"; },
       &ErrBindingMismatch(),
       "capability \"crm.update\" registers HTTP method \"post\" and the request names \"POST\""},
      {"host not allowlisted",
       [](types::Capability& c, Request&) { c.egress_allowlist = {"other.example.com"}; },
       &ErrEgressDenied(),
       "host \"api.example.com\" is not in the allowlist of capability \"crm.update\", whose "
       "registered endpoint is \"api.example.com\""},
      {"an allowlist entry with a port admits only that port",
       [](types::Capability& c, Request&) { c.egress_allowlist = {"api.example.com:443"}; },
       &ErrEgressDenied(),
       "host \"api.example.com\" is not in the allowlist of capability \"crm.update\", whose "
       "registered endpoint is \"api.example.com\""},
      {"an empty allowlist allows nothing",
       [](types::Capability& c, Request&) {
         // Even the registered endpoint's own host is refused when the list has no entries.
         c.egress_allowlist = base::List<std::string>::Empty();
       },
       &ErrEgressDenied(),
       "host \"api.example.com\" is not in the allowlist of capability \"crm.update\", whose "
       "registered endpoint is \"api.example.com\""},
  };
  // No source is passed, so Run falls back to the fixture's source, the same object whose open
  // count the helper watches.
  ExpectRefusals(
      cases, [this](const types::Capability& c, const Request& r) { return Run(c, r); }, source_,
      sent_);
}

// Differences the checks must let through. The expected URL follows the registered endpoint and
// not the request, which is why the first row loses its upper-case letters, its query and its
// fragment.
TEST_F(GatesTest, AdmittedVariationsOfTheRegisteredEndpoint) {
  struct Case {
    std::string name;
    std::function<void(types::Capability&, Request&)> edit;
    std::string sent_url;
  };
  const Case cases[] = {
      {"scheme and host letter case, caller query dropped",
       [](types::Capability&, Request& r) { r.url = "HTTPS://Api.Example.COM/v1/records?q=1#f"; },
       "https://api.example.com/v1/records"},
      {"blank URL stands for the endpoint", [](types::Capability&, Request& r) { r.url = "   "; },
       "https://api.example.com/v1/records"},
      {"relative reference", [](types::Capability&, Request& r) { r.url = "records?x=1"; },
       "https://api.example.com/v1/records"},
      {"an endpoint without a path matches a request for /",
       [](types::Capability& c, Request& r) {
         // An empty path and "/" compare as equal, yet the URL sent has no slash, because the
         // endpoint's own text is used.
         c.endpoint = "https://api.example.com";
         r.url = "https://api.example.com/";
       },
       "https://api.example.com"},
      {"upper-case allowlist entry",
       [](types::Capability& c, Request&) { c.egress_allowlist = {"API.EXAMPLE.COM"}; },
       "https://api.example.com/v1/records"},
      {"empty binding fields agree with anything",
       [](types::Capability&, Request& r) {
         // An empty field in the binding makes no claim, so there is nothing that could disagree
         // with the registration.
         r.binding.secret_ref_id = "";
         r.binding.endpoint = "";
         r.binding.method = "";
       },
       "https://api.example.com/v1/records"},
      {"the binding supplies the operation when the registration has none",
       [](types::Capability& c, Request& r) {
         // With no method registered, the binding's is the only operation named. It is trimmed
         // before the comparison, so " POST " equals the request's "POST".
         c.method = "";
         r.binding.method = " POST ";
         r.method = "POST";
       },
       "https://api.example.com/v1/records"},
      {"pii over https",
       [](types::Capability& c, Request&) { c.data_class = types::DataClassification::kPII; },
       "https://api.example.com/v1/records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    Request req = Req();
    c.edit(cap, req);
    Execution e = Run(cap, req);
    ASSERT_TRUE(e.ok()) << e.error->Message();
    // One request must have gone out, no more and no fewer. Stopping here on a failure also
    // protects the index on the next line.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].url.String(), c.sent_url);
  }
}

// Counterpart of the vault row in the refusal table: custody is the same on both sides again, but
// this source declares that it can resolve that kind.
TEST_F(GatesTest, ACustodyAwareSourceServesOtherCustodyKinds) {
  // Inherits from both classes so that the dynamic_cast in CheckBinding can cross from the
  // credential source to the custody interface of the same object.
  class VaultSource : public FakeSource, public CustodyAwareCredentialSource {
   public:
    bool ResolvesCustody(types::CustodyKind k) const override {
      return k == types::CustodyKind::kCustomerVault;
    }
  } vault;
  types::Capability cap = Cap();
  cap.custody = types::CustodyKind::kCustomerVault;
  Request req = Req(cap);
  // The binding must name the same custody. Accepting the source is not enough, since the equality
  // check comes after it.
  req.binding.custody = types::CustodyKind::kCustomerVault;
  Execution e = Run(cap, req, &vault);
  ASSERT_TRUE(e.ok()) << e.error->Message();
  // Shows that the credential came from the source passed to Run, and that it was opened once.
  EXPECT_EQ(vault.opens.load(), 1);
}

// The registry pointer stays null, which sends the lookup to the capability carried in the
// request. Calling LookupCapability directly also means the messages lack the prefix Execute adds.
TEST_F(GatesTest, WithoutARegistryTheCarriedCapabilityMustMatch) {
  internal::Gate gate;
  gate.secrets = &source_;
  base::FakeClock clock;
  gate.clock = &clock;
  Request r = Req();
  base::Result<types::Capability> none = gate.LookupCapability(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "connectors: capability is not registered at the requested version: \"crm.update\" "
            "version \"1.0.0\"; the request carries no resolved capability and this executor has "
            "no registry");
  // The id is right and only the version differs, so this proves that a matching id alone is not
  // accepted.
  r.capability = Cap();
  r.capability.version = "0.9";
  base::Result<types::Capability> other = gate.LookupCapability(r);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrCapabilityMismatch()));
  EXPECT_EQ(other.error().Message(),
            "connectors: the request does not carry the capability it names: the request names "
            "\"crm.update\" version \"1.0.0\" and carries \"crm.update\" version \"0.9\"");
  // With the version put back, both fields match and the same request is accepted.
  r.capability.version = "1.0.0";
  EXPECT_TRUE(gate.LookupCapability(r));
}

// Needs no network: both callbacks are lambdas that note their arguments and give fixed answers by
// name or address. They hold the two lists by reference, so the lists have to outlive the pinned
// function.
TEST(PinnedDialTest, DialsExactlyTheResolvedAddressesInOrder) {
  struct Attempt {
    std::string ip, port;
  };
  std::vector<Attempt> attempts;
  std::vector<std::string> lookups;
  auto dial = [&](std::string_view ip, std::string_view port,
                  std::optional<base::http::TimePoint>) -> base::Result<base::http::Socket> {
    attempts.push_back({std::string(ip), std::string(port)});
    // The one address that connects. Duplicating descriptor 0 gives the socket a descriptor of its
    // own, so closing it leaves standard input open.
    if (ip == "10.0.0.2") return base::http::Socket(::dup(0));
    // Carries the dial sentinel, so the test can check that the error's kind survives the trip
    // through the pinned dialer.
    return base::Error::Wrap(
        "dial tcp " + base::http::JoinHostPort(ip, port) + ": connect: connection refused",
        {base::http::ErrDial()});
  };
  auto lookup = [&](std::string_view host) -> base::Result<std::vector<std::string>> {
    lookups.emplace_back(host);
    // The address that fails is listed first, so success depends on moving on to the second.
    if (host == "two.example") return std::vector<std::string>{"2001:db8::1", "10.0.0.2"};
    if (host == "dead.example") return std::vector<std::string>{"10.0.0.8", "10.0.0.9"};
    if (host == "empty.example") return std::vector<std::string>{};
    return base::Error::Wrap("lookup " + std::string(host) + ": no such host",
                             {base::http::ErrResolve()});
  };
  base::http::DialFunc pinned = internal::PinnedDial(dial, lookup);

  EXPECT_TRUE(pinned("two.example:443", std::nullopt));
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].ip, "2001:db8::1");
  EXPECT_EQ(attempts[1].ip, "10.0.0.2");
  EXPECT_EQ(attempts[1].port, "443");

  attempts.clear();
  base::Result<base::http::Socket> dead = pinned("dead.example:80", std::nullopt);
  ASSERT_FALSE(dead);
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(dead.error().Message(), "dial tcp 10.0.0.8:80: connect: connection refused");
  EXPECT_TRUE(Is(dead.error(), base::http::ErrDial()));

  attempts.clear();
  // The list still holds the two names looked up above, so it is emptied before checking that a
  // literal adds none.
  lookups.clear();
  // The fake refuses this address too. What matters is that it was tried once, without a lookup.
  EXPECT_FALSE(pinned("10.0.0.9:80", std::nullopt));
  EXPECT_TRUE(lookups.empty()) << "an address literal is dialled without a lookup";
  EXPECT_EQ(attempts.size(), 1u);

  base::Result<base::http::Socket> unknown = pinned("nowhere.example:80", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "connectors: the allowlisted host \"nowhere.example\" could not be resolved to pin its "
            "dial: lookup nowhere.example: no such host");
  // The added text must not hide the cause: the error still counts as a failed lookup, and it must
  // not count as a failed dial because none was made.
  EXPECT_TRUE(Is(unknown.error(), base::http::ErrResolve()));
  EXPECT_FALSE(Is(unknown.error(), base::http::ErrDial()));

  // A lookup can succeed and still give no addresses. That case has a message of its own, since
  // there is no dial error to report.
  base::Result<base::http::Socket> empty = pinned("empty.example:80", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "connectors: the allowlisted host \"empty.example\" resolved to no addresses, so no "
            "dial was made");

  // Without a port the split fails, and the dialer returns before it looks up or dials anything.
  base::Result<base::http::Socket> bad = pinned("no-port", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "connectors: the pinned egress dialer cannot split \"no-port\": address no-port: "
            "missing port in address");
}

}  // namespace
}  // namespace tevu::connectors
