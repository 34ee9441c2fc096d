// The `demo` command's pieces: the fake rail the connector executor sends its
// one request to, the executor and binding source the gateway is built with,
// the setup steps and the checks, reconciliation, evidence file and report
// that decide the verdict. Declared here so that the tests can reach each one.
//
// Everything runs on the command's thread; the fake rail alone is guarded by
// its mutex, because the HTTP client inside the connector executor calls it.
#ifndef TEVU_INTERNAL_TEVUCTL_DEMO_DEMO_H_
#define TEVU_INTERNAL_TEVUCTL_DEMO_DEMO_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/capability/registry_file.h"
#include "internal/connectors/connectors.h"
#include "internal/coverage/coverage.h"
#include "internal/directory/mem_registry.h"
#include "internal/fsutil/output_file.h"
#include "internal/gateway/brokered.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/io.h"
#include "internal/types/capability.h"

namespace tevu::demo {}

namespace tevu::tevuctl::demo {

// Inside the family, demo:: names the package it drives.
namespace demo = ::tevu::demo;
// Elsewhere in the commands, where this family's demo:: is found first, a
// name it does not declare is the package's, so that demo:: keeps naming the
// package there too.
using namespace ::tevu::demo;  // NOLINT: the package the family drives

// The person the demo agent answers to: an address in a reserved example domain.
inline constexpr std::string_view kDemoManager = "manager@demo.example.com";

// The most of a request body the fake rail keeps.
inline constexpr size_t kFakeRailBodyLimit = 1 << 20;

// What the fake rail saw: the number of calls and the last call's method,
// full URL, "Authorization" value and body (at most kFakeRailBodyLimit bytes).
struct FakeRailSnapshot {
  int calls = 0;
  std::string method;
  std::string url;
  std::string injected;
  std::string body;
};

// The rail in place of the registered endpoint: answers every request itself,
// 200 with "X-Effect-Id" set to its effect id and the body {"ok":true}, and
// keeps what it was sent. Safe for concurrent use.
class FakeRail final : public base::http::Transport {
 public:
  explicit FakeRail(std::string effect_id) : effect_id_(std::move(effect_id)) {}
  // Zeroes the value it received, which is a credential.
  ~FakeRail() override;
  base::Result<base::http::Response> RoundTrip(const base::http::Request& request) override;
  FakeRailSnapshot Snapshot() const;

 private:
  const std::string effect_id_;
  mutable std::mutex mu_;
  FakeRailSnapshot seen_;  // guarded by mu_
};

// The gateway's executor over the connector's: the capability's registered
// endpoint and method, the brokered payload as the body. `inner` must
// outlive it.
class BindingExecutor final : public gateway::Executor {
 public:
  BindingExecutor(std::string url, std::string method, std::string version,
                  const connectors::Executor& inner)
      : url_(std::move(url)),
        method_(std::move(method)),
        version_(std::move(version)),
        inner_(inner) {}
  base::Result<gateway::Outcome> Execute(const base::Context* ctx,
                                         const gateway::ExecutionRequest& req) override;

 private:
  const std::string url_;
  const std::string method_;
  const std::string version_;
  const connectors::Executor& inner_;
};

// The binding source of one capability: it applies to that capability id at
// an empty version or its own, in any tenant.
class DemoBindings final : public gateway::BindingSource {
 public:
  explicit DemoBindings(types::Capability cap) : cap_(std::move(cap)) {}
  std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                  std::string_view capability_id,
                                                  std::string_view version) const override;

 private:
  const types::Capability cap_;
};

// `n` bytes of the process's random source as 2n lower-case hex digits;
// "unavailable" when the source fails.
std::string RandomHex(size_t n);

// The registry read from the file and the capability chosen from it.
struct DemoCapability {
  tevu::capability::FileRegistry registry;
  types::Capability cap;
};

// Reads the registry file and picks `capability_id`@`version`, refusing a
// capability this harness cannot exercise: no secret reference, no header
// injection, an endpoint outside its own egress allowlist, or a header other
// than "Authorization".
[[nodiscard]] base::Result<DemoCapability> DemoResolveCapability(std::string_view registry_path,
                                                                 std::string_view capability_id,
                                                                 std::string_view version,
                                                                 fsutil::FileSystem& fs);

// Custody opened as the tool, and the capability's credential material.
struct DemoMaterial {
  std::unique_ptr<tevu::secret::Custody> custody;
  std::string material;
};

// Custody is opened through `fs` and takes its times from `clock`.
[[nodiscard]] base::Result<DemoMaterial> DemoOpenMaterial(
    std::string_view store_dir, std::string_view master_key_path, std::string_view tenant,
    const types::Capability& cap, fsutil::FileSystem& fs, const base::Clock& clock);

// The directory holding the demo manager and the agent with its one scope.
// Shows first that the agent is refused while its manager is missing, and
// writes the "(0)" line saying so to `out`.
[[nodiscard]] base::Result<std::shared_ptr<directory::MemRegistry>> DemoSeedActors(
    std::string_view tenant, std::string_view actor, const types::Capability& cap,
    std::ostream& out);

// The gateway and the journal it writes. `journal` is set once the journal
// was opened, also when a later step failed (`err` set), so that the caller
// closes it.
struct DemoGateway {
  std::shared_ptr<gateway::Gateway> gateway;
  std::shared_ptr<journal::JournalStore> journal;
  std::optional<base::Error> err;
};

DemoGateway DemoDialGateway(std::shared_ptr<directory::MemRegistry> directory,
                            const connectors::Executor& connector, std::string_view journal_dir,
                            const types::Capability& cap, fsutil::FileSystem& fs);

// The forms a credential may take in a JSON document: its bytes as they are
// and as the JSON writer escapes them inside a string (with and without HTML
// escaping), each once; nothing for empty material.
std::vector<std::string> CredentialForms(std::string_view material);

// Whether `doc` holds any of `forms`.
bool ContainsAny(std::string_view doc, const std::vector<std::string>& forms);

// What a search of the journal directory for the credential found.
struct JournalSearch {
  // The first file (in name order, directories skipped) that holds one of
  // the forms; empty when none does.
  std::string leak;
  // Why the search could not show the journal clean, when it could not:
  // "unreadable journal directory: ERROR" or "unreadable journal file NAME:
  // ERROR". An unreadable file is a finding, never taken as clean, and never
  // named as holding the credential.
  std::string unreadable;
};

// Searches the journal directory's files for `forms`, through `fs`. Files are
// read through a bounded buffer; one that is not a regular file is
// unreadable.
JournalSearch SearchJournal(std::string_view dir, const std::vector<std::string>& forms,
                            fsutil::FileSystem& fs);

// The failure texts of the received value and the response JSON.
std::vector<std::string> DemoLeakFailures(std::string_view injected, std::string_view material,
                                          std::string_view response_json);

// What the action showed.
struct DemoRun {
  std::optional<base::Error> call_err;
  gateway::BrokeredResponse resp;
  FakeRailSnapshot rail;
  std::string response_json;
  std::string action_json;
};

struct DemoFindings {
  std::vector<std::string> failures;
  JournalSearch journal;
};

DemoFindings DemoActionFailures(const DemoRun& run, std::string_view material,
                                std::string_view journal_dir, fsutil::FileSystem& fs);

// The outcome in its named-field form: {Executed:true StatusCode:200 ...}.
std::string OutcomeFields(const gateway::Outcome& o);

struct DemoReconciled {
  coverage::RailEvidence evidence;
  coverage::Reconciliation recon;
};

[[nodiscard]] base::Result<DemoReconciled> DemoReconcile(journal::Store& journal,
                                                         std::string_view tenant,
                                                         const gateway::BrokeredResponse& resp,
                                                         const base::Clock& clock);

// Writes the rail evidence file (mode 0600) through its checked output, by a
// temporary file in the folder checked and a rename, when one was asked for;
// 0, or 1 with the reason on `err`.
int DemoWriteEvidence(const fsutil::OutputFile& out, const coverage::RailEvidence& evidence,
                      std::ostream& err, fsutil::FileSystem& fs);

struct DemoReport {
  std::string tenant;
  std::string actor;
  std::string store_dir;
  std::string journal_dir;
  std::string evidence_path;
  types::Capability cap;
  gateway::BrokeredResponse resp;
  std::string method;
  std::string url;
  int calls = 0;
  std::string_view injected;
  std::string_view material;
  std::string response_json;
  std::string action_json;
  JournalSearch journal;
  coverage::Reconciliation recon;
};

void DemoPrintReport(const DemoReport& r, std::ostream& out);

// "YES (FAIL)" or "NO".
std::string_view YesNo(bool b);

// The `demo` command.
int CmdDemo(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::demo

#endif  // TEVU_INTERNAL_TEVUCTL_DEMO_DEMO_H_
