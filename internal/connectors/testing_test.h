// Fakes of the executor's collaborators, shared by its tests.
#ifndef TEVU_INTERNAL_CONNECTORS_TESTING_TEST_H_
#define TEVU_INTERNAL_CONNECTORS_TESTING_TEST_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/connectors/connectors.h"

namespace tevu::connectors::testing {

// A credential that is long enough for every encoded form and holds bytes that
// every escaping changes.
inline const std::string kSecret = "s3cr3t/Key+v=1 &<x>";

// A baseline that the other fakes agree with: sec_1 is the reference FakeSource serves, and the
// allowlist names the endpoint's host. A test that changes one side must change the other, or the
// call fails for an unrelated reason.
inline types::Capability Cap() {
  types::Capability c;
  c.capability_id = "crm.update";
  c.version = "1.0.0";
  c.endpoint = "https://api.example.com/v1/records";
  c.method = "POST";
  c.egress_allowlist = {"api.example.com"};
  c.secret_ref_id = "sec_1";
  c.inject = types::Injection::kHeader;
  c.inject_name = "X-Api-Key";
  c.custody = types::CustodyKind::kInline;
  return c;
}

// Copies id, version, method and URL from the capability, so edit the capability before calling
// this. The tenant matches FakeSource, and the body is a JSON object so that body injection has
// something to add a member to.
inline Request Req(const types::Capability& c = Cap()) {
  Request r;
  r.capability_id = c.capability_id;
  r.version = c.version;
  r.tenant_id = "t1";
  r.actor_id = "agent-7";
  r.task_id = "task-1";
  r.method = c.method;
  r.url = c.endpoint;
  r.timeout = base::Duration::kSecond * 5;
  r.body = R"({"name":"x"})";
  return r;
}

// Looks capabilities up by exact id and version and returns a copy, so a later Put does not alter
// one already handed out.
class FakeRegistry : public CapabilityRegistry {
 public:
  void Put(const types::Capability& c) {
    std::lock_guard<std::mutex> lock(mu_);
    caps_[{c.capability_id, c.version}] = c;
  }
  std::optional<types::Capability> Get(std::string_view id,
                                       std::string_view version) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Misses are counted as well.
    ++gets;
    auto it = caps_.find({std::string(id), std::string(version)});
    if (it == caps_.end()) return std::nullopt;
    return it->second;
  }
  mutable std::atomic<int> gets{0};

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, types::Capability> caps_;
};

// Serves secrets of tenant "t1" from memory and counts what it is asked.
class FakeSource : public virtual CredentialSource {
 public:
  // The base is virtual, so a test class can combine this fake with another interface derived
  // virtually from CredentialSource and still have a single base object.
  explicit FakeSource(std::string material = kSecret) {
    ref.secret_ref_id = "sec_1";
    ref.tenant_id = "t1";
    ref.name = "crm key";
    this->material = std::move(material);
  }
  base::Result<types::SecretRef> Describe(std::string_view tenant, std::string_view id) override {
    ++describes;
    // A configured error wins over the lookup and is returned on every call until it is reset. The
    // call has been counted by then.
    if (describe_error) return *describe_error;
    if (tenant != ref.tenant_id || id != ref.secret_ref_id) return Missing(id);
    return ref;
  }
  base::Result<std::string> Open(std::string_view tenant, std::string_view id) override {
    ++opens;
    if (open_error) return *open_error;
    if (tenant != ref.tenant_id || id != ref.secret_ref_id) return Missing(id);
    return material;
  }
  // A wrong tenant and an unknown id give the same error, so the caller cannot tell that another
  // tenant owns the secret.
  static base::Error Missing(std::string_view id) {
    return base::Error::Wrap(base::text::Sprintf("store: secret %q not found", id),
                             {ErrSourceNotFound()});
  }

  // Only the counters are atomic. Change these fields before the executor runs, not while it may
  // be reading them.
  types::SecretRef ref;
  std::string material;
  std::optional<base::Error> describe_error;
  std::optional<base::Error> open_error;
  std::atomic<int> describes{0};
  std::atomic<int> opens{0};
};

// Answers every request through `handler` and keeps what it was sent.
class FakeTransport : public base::http::Transport {
 public:
  using Handler = std::function<base::Result<base::http::Response>(const base::http::Request&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // The request is recorded before the handler runs, so failed calls show up in Sent too. The lock
  // is released first, which lets a handler call Sent without deadlock but also lets handlers
  // overlap.
  base::Result<base::http::Response> RoundTrip(const base::http::Request& r) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(r);
    }
    // A connection is reported even if the handler then returns a dial error.
    if (r.on_connection) r.on_connection({.remote_address = "192.0.2.1:443"});
    return handler_(r);
  }
  std::vector<base::http::Request> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<base::http::Request> sent_;
};

// A response with `status`, `body` and the given header fields.
inline base::http::Response Answer(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> fields = {}) {
  base::http::Response resp;
  resp.status = status;
  // Add keeps repeated names as separate values, so a test can send a header twice.
  for (auto& [k, v] : fields) resp.header.Add(k, v);
  resp.body = std::make_unique<base::http::StringBody>(std::move(body));
  return resp;
}

// Collects log lines for later inspection, possibly from several threads.
class CaptureLogger : public Logger {
 public:
  void Line(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Stores an owned copy, since the view may be valid only during the call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tevu::connectors::testing

#endif  // TEVU_INTERNAL_CONNECTORS_TESTING_TEST_H_
