// The `demo-platform` command: the gateway, the console, the journal, work,
// approval and access stores, the HTTP executor over the in-process rail and
// a counting grant broker, wired in one process and served on two loopback
// servers, and a fixed walk of steps that each check what they show.
//
//   PlatformDemo demo(io.out, cfg);
//   Result<void> r = RunPlatformDemo(demo);  // failed claims: "did not demonstrate"
//
// A claim that holds prints nothing of its own; a claim that fails prints
// "  FAIL: " and its text at once and is kept, and the run fails at its end.
// The steps run on the calling thread; the loopback servers serve on their
// own threads and reach the same stores, which guard themselves.
#ifndef TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_DEMO_PLATFORM_H_
#define TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_DEMO_PLATFORM_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/access/aware.h"
#include "internal/approval/approval.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/base/text/format.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/connectors/connectors.h"
#include "internal/console/console.h"
#include "internal/credentials/broker.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/demo/rail.h"
#include "internal/demo/seams.h"
#include "internal/demo/watched_file_system.h"
#include "internal/directory/mem_registry.h"
#include "internal/fsutil/output_file.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/brokered.h"
#include "internal/gateway/brokered_wire.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"
#include "internal/resource/resource.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/demo_platform/console.h"
#include "internal/tevuctl/io.h"
#include "internal/types/capability.h"
#include "internal/types/resource.h"
#include "internal/witness/witness.h"
#include "internal/work/work.h"

namespace tevu::tevuctl::demo_platform {

// The one unit of work every step acts on.
inline constexpr std::string_view kPlatformWorkID = "work-platform-demo";
// The default accountable manager and deciding operator: two persons in a
// reserved example domain.
inline constexpr std::string_view kPlatformSponsor = "manager@platform.example.com";
inline constexpr std::string_view kPlatformOperator = "operator@platform.example.com";

// The settings of one run, filled from the flags.
struct PlatformDemoConfig {
  std::string registry_path;
  std::string store_dir;
  std::string master_key_path;
  std::string auth_key_path;
  std::string witness_key_path;
  std::string state_dir;
  std::string evidence_path;
  // The rail evidence file as its check found it, written through it.
  fsutil::OutputFile evidence_file;
  std::string pristine_dir;
  std::string tenant = "tenant-demo";
  std::string sponsor = std::string(kPlatformSponsor);
  std::string operator_id = std::string(kPlatformOperator);
  std::string agent = "agent-demo-1";
  std::string settle_cap = "rail.settle";
  std::string review_cap = "rail.review";
  std::string observe_cap = "rail.observe";
  std::string widen_cap = "rail.permission";
  std::string resource_id = "res_settlements";
  std::string version = "1.0.0";
  double budget_usd = 50;
  base::Duration deadline = base::Duration::kHour * 2;
  base::Duration observation_window = base::Duration::kHour * 24;
};

// The run's output and claim ledger; used by the main thread only.
class PlatformDemo {
 public:
  PlatformDemo(std::ostream& out, PlatformDemoConfig cfg) : out_(out), cfg_(std::move(cfg)) {}

  const PlatformDemoConfig& cfg() const { return cfg_; }
  std::ostream& out() { return out_; }
  const std::vector<std::string>& failures() const { return failures_; }

  // "  %-36s %s\n" with the label and its colon.
  void Line(std::string_view label, std::string_view value);
  // An empty line, then "=== STEP n: title ===".
  void Step(int number, std::string_view title);
  // Two blanks, the text and a newline; records nothing.
  void Note(std::string_view text);
  // An aligned table (padding 2, blanks), header first.
  void Table(const std::vector<std::string>& headers,
             const std::vector<std::vector<std::string>>& rows);
  // Records the claim and prints it as "  FAIL: " + text, followed by the
  // file errors the cause source names, if one is set: the I/O failures a
  // step met before the claim failed, which its outcome may be owed to.
  void Fail(std::string text);
  // The source Fail asks; it answers "" when there is nothing to name.
  void SetFailureCause(std::function<std::string()> cause) { cause_ = std::move(cause); }
  template <typename... Args>
  void Failf(std::string_view format, const Args&... args) {
    Fail(base::text::Sprintf(format, args...));
  }
  template <typename... Args>
  void Expect(bool ok, std::string_view format, const Args&... args) {
    if (!ok) Failf(format, args...);
  }
  // None, or "the platform demo did not demonstrate %d claim(s): %s".
  std::optional<base::Error> Err() const;

 private:
  std::ostream& out_;
  const PlatformDemoConfig cfg_;
  std::vector<std::string> failures_;
  std::function<std::string()> cause_;
};

// One action a step asks the gateway to perform.
struct PlatformAction {
  std::string step_key;
  types::Capability capability;
  double amount_usd = 0;
  std::string payload;
  std::string verb;  // empty: the capability's default
};

// The text-to-text map as one compact JSON object, keys sorted; "{}" when it
// cannot be encoded.
std::string PlatformPayload(const std::map<std::string, std::string>& fields);

// Refuses a state directory whose "journal", "work" or "approvals"
// directory already holds an entry: the run seals into fresh stores only, and
// its tamper step edits the journal it wrote. Nothing is created or opened;
// the directories are looked at through `fs`.
[[nodiscard]] base::Result<void> CheckFreshState(std::string_view state_dir,
                                                 fsutil::FileSystem& fs);

// Ok when `state_dir` may hold the run's stores: nothing is there, it is no
// directory (CheckStoreDirFlag refuses that), or every entry it holds is one
// of the run's stores as a directory of its name ("journal", "work",
// "approvals") that holds no other kind's store (fsutil::CheckStoreDir).
// Otherwise, naming the first entry another kind of store writes, else the
// first the run does not write: "--state DIR holds KIND (ENTRY), not a
// demonstration's state; give --state a new or empty directory, or one an
// earlier demonstration made", "--state DIR holds ENTRY, which the
// demonstration does not write there; give ...", "--state DIR: SUB holds
// KIND (ENTRY), not WANT", or the platform's error listing it. Every look
// goes through `fs`; nothing is created or locked.
[[nodiscard]] base::Result<void> CheckStateDir(std::string_view state_dir, fsutil::FileSystem& fs);

// The 1-based positions of the values that are blank after trimming.
std::vector<int> BlankPositions(const std::vector<std::string>& values);

// The wired platform. Members are declared in the order they are built, so
// that they are destroyed in reverse; Close stops the servers first.
class PlatformHarness {
 public:
  // Every file the run reads or writes goes through `fs`, and every time it
  // takes is `clock`'s; both outlive the harness. The state journal,
  // the approval register and the custody store are each watched over it:
  // every failure of their file operations is a failed claim, and is named
  // by every claim that fails after it in the same step.
  PlatformHarness(PlatformDemo& demo, fsutil::FileSystem& fs, const base::Clock& clock);
  ~PlatformHarness() { Close(); }
  PlatformHarness(const PlatformHarness&) = delete;
  PlatformHarness& operator=(const PlatformHarness&) = delete;

  // Builds everything in a fixed order; the first part that cannot be built
  // ends the wiring with its error. Capability checks are failed claims.
  [[nodiscard]] base::Result<void> Wire();
  void PrintIntro();
  // The steps, in their fixed order; an error ends the run.
  [[nodiscard]] base::Result<void> StepWork();
  [[nodiscard]] base::Result<void> StepDelegateClaim();
  [[nodiscard]] base::Result<void> StepBudgetAggregate();
  [[nodiscard]] base::Result<void> StepApprovalGate();
  [[nodiscard]] base::Result<void> StepAgentCannotApprove();
  [[nodiscard]] base::Result<void> StepIdempotency();
  [[nodiscard]] base::Result<void> StepAdoptionLadder();
  [[nodiscard]] base::Result<void> StepAccessRequest();
  [[nodiscard]] base::Result<void> StepAccessRevoke();
  [[nodiscard]] base::Result<void> StepEvidence();
  [[nodiscard]] base::Result<void> StepPermission();
  [[nodiscard]] base::Result<void> StepTamper();
  [[nodiscard]] base::Result<void> StepCoverage();
  // Records each file operation of the state journal, the approval register
  // and the custody store that failed since the last call as a failed
  // claim: a step that met one cannot show what it claims, even when the
  // refusal it met looks like the one it expected.
  void ReportStoreFailures(std::string_view during);
  // The console's loopback base URL; valid once wired, until Close.
  std::string ConsoleURL() const;
  // Stops the gateway's server, then the console's, closes the approval
  // store and the journal; safe to call more than once.
  void Close();

 private:
  // Wiring.
  [[nodiscard]] base::Result<void> LoadRegistry();
  [[nodiscard]] base::Result<void> PickCapabilities(const std::vector<types::Capability>& all);
  [[nodiscard]] base::Result<void> WireDirectory();
  [[nodiscard]] base::Result<void> WireStores();
  [[nodiscard]] base::Result<void> WireSurfaces();
  // Harness operations.
  gateway::BrokeredAnswer Act(const PlatformAction& a);
  [[nodiscard]] base::Result<void> PrintWork(std::string_view label);
  [[nodiscard]] base::Result<types::Work> ReadWork();
  // Step pieces.
  [[nodiscard]] base::Result<void> AuthorizePassThrough();
  [[nodiscard]] base::Result<void> ReportObservedEffect(const std::string& intent_id,
                                                        const std::string& rail_effect_id,
                                                        base::Time requested_at);
  [[nodiscard]] base::Result<void> InterimCoverage();
  [[nodiscard]] base::Result<void> LadderCoverage();
  [[nodiscard]] base::Result<void> ReadSnapshot();
  void ShowGrantedReceipt(const journal::AuditRecord& granted);
  void RefuseUnknownAction();
  void RefuseActionBelowFloor();
  void RefuseClassWithNoResource();
  [[nodiscard]] base::Result<void> WriteRailEvidence();
  std::string GatewayURL() const;

  // The three watched stores, as the reports name them.
  std::array<std::pair<std::string_view, demo::WatchedFileSystem*>, 3> Stores();
  // Every file error of the three stores so far, each named by its store.
  std::string PendingFailures();

  PlatformDemo& demo_;
  const PlatformDemoConfig cfg_;
  fsutil::FileSystem& fs_;
  const base::Clock& clock_;
  demo::WatchedFileSystem journal_fs_;
  demo::WatchedFileSystem approvals_fs_;
  demo::WatchedFileSystem custody_fs_;
  std::vector<std::string> failed_;  // the store failures reported so far
  bool reporting_ = false;
  types::Capability settle_, review_, observe_, widen_;
  std::shared_ptr<tevu::resource::Registry> res_registry_;
  std::vector<types::Resource> registered_resources_;
  std::unique_ptr<tevu::secret::Custody> custody_;
  std::shared_ptr<gateway::HMACTokenAuthenticator> auth_;
  std::optional<witness::FileWitness> file_witness_;
  std::shared_ptr<directory::MemRegistry> directory_;
  std::shared_ptr<tevu::capability::MemRegistry> caps_;
  std::shared_ptr<const policy::Bundle> bundle_;
  std::shared_ptr<journal::Store> journal_;
  std::shared_ptr<work::Store> work_;
  std::unique_ptr<approval::HumanLookup> humans_;
  std::shared_ptr<approval::FileStore> approvals_;
  std::unique_ptr<access::RegisterApprovals> access_approvals_;
  std::shared_ptr<journal::Store> governance_journal_;
  std::shared_ptr<access::AccessStore> access_;
  std::shared_ptr<demo::PlatformRail> rail_;
  std::unique_ptr<demo::CustodyCredentials> creds_;
  std::unique_ptr<demo::RegistryView> view_;
  std::unique_ptr<connectors::Executor> http_exec_;
  std::shared_ptr<demo::PlatformExecutor> exec_;
  demo::ActorRail actor_rail_;
  std::unique_ptr<credentials::HMACKeyStore> keys_;
  std::shared_ptr<demo::CountingBroker> broker_;
  std::shared_ptr<gateway::Gateway> gw_;
  std::unique_ptr<access::AwareApprovals> aware_;
  std::shared_ptr<demo::PlatformBindings> bindings_;
  std::unique_ptr<PlatformEntitlements> console_entitlements_;
  std::unique_ptr<PlatformCapabilities> console_capabilities_;
  std::unique_ptr<PlatformResources> console_resources_;
  std::unique_ptr<PlatformConsoleBindings> console_bindings_;
  std::unique_ptr<console::AuthenticateFunc> console_auth_;
  std::unique_ptr<console::Server> console_;
  std::unique_ptr<base::http::Server> console_http_;
  std::unique_ptr<base::http::Server> gateway_http_;
  std::string operator_token_, agent_token_;
  std::unique_ptr<gateway::CallerContext> caller_ctx_;

  // Handed from one step to a later one.
  base::Time deadline_;
  PlatformAction settle_a_;
  PlatformAction widen_pre_;
  std::string access_request_id_, raised_approval_id_, review_step_key_;
  journal::Chain<journal::AuditRecord> records_;  // the journal's, shared
  journal::Chain<journal::Receipt> receipts_;
};

// Wires the harness, runs the steps, prints the outcome summary when every
// claim was shown, closes the harness. Every file goes through `fs` and every
// time is `clock`'s, as PlatformHarness says.
[[nodiscard]] base::Result<void> RunPlatformDemo(PlatformDemo& demo, fsutil::FileSystem& fs,
                                                 const base::Clock& clock);

// The `demo-platform` command.
int CmdDemoPlatform(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::demo_platform

#endif  // TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_DEMO_PLATFORM_H_
