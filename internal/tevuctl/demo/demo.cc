/*
 * Runs one credentialed action through a gateway built in process and turns what happened into an
 * exit code. CmdDemo checks flags and paths, resolves the capability, opens custody, seeds the
 * directory, dials the gateway, and sends a single brokered request. That request passes from the
 * gateway to BindingExecutor, on to the HTTP connector, and ends in FakeRail, which records it
 * instead of using the network. The recorded call is then compared with the custody material.
 * Several objects refer to each other by pointer or reference, and copies of the credential are
 * zeroed by destructors, so the declaration order in CmdDemo matters.
 */
#include "internal/tevuctl/demo/demo.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/capability/registry.h"
#include "internal/capability/registry_file.h"
#include "internal/credentials/broker.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/demo/seams.h"
#include "internal/gateway/brokered_wire.h"
#include "internal/gateway/wire.h"
#include "internal/policy/bundle.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl::demo {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

FakeRail::~FakeRail() {
  base::crypto::SecureZero(seen_.injected);
  base::crypto::SecureZero(seen_.body);
}

Result<base::http::Response> FakeRail::RoundTrip(const base::http::Request& request) {
  // The body is cut and copied before the lock is taken, so the mutex covers just the record
  // itself. A body of 1048577 bytes is kept as its first 1048576.
  std::string body = request.body.substr(0, std::min(request.body.size(), kFakeRailBodyLimit));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_.calls;
    seen_.method = request.method;
    seen_.url = request.url.String();
    // The previous value is wiped before it is replaced, because a plain assignment may free the
    // old buffer, or leave the tail of a longer value in it, with the bytes intact.
    base::crypto::SecureZero(seen_.injected);
    seen_.injected = request.header.Get("Authorization");
    base::crypto::SecureZero(seen_.body);
    seen_.body = std::move(body);
  }
  base::http::Response resp;
  resp.status = 200;
  resp.header.Set("X-Effect-Id", effect_id_);
  // The length is written by hand and must equal the size of the body below: {"ok":true} is 11
  // bytes. Change the two together.
  resp.header.Set("Content-Length", "11");
  resp.body = std::make_unique<base::http::StringBody>(R"({"ok":true})");
  return resp;
}

FakeRailSnapshot FakeRail::Snapshot() const {
  // The result is a full copy, credential included, so the caller has a second copy to wipe; the
  // destructor here clears just the rail's own. CmdDemo does that with its WipeOnExit guards.
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

Result<gateway::Outcome> BindingExecutor::Execute(const base::Context* ctx,
                                                  const gateway::ExecutionRequest& req) {
  // URL and method come from the constructor, so nothing in the gateway's request can redirect the
  // call. An empty request version falls back to the registered one: "" becomes "1.0.0" when
  // version_ is "1.0.0", while a version that is given passes through unchanged.
  connectors::Request r{.capability_id = req.capability_id,
                        .version = req.version.empty() ? version_ : req.version,
                        .tenant_id = req.tenant_id,
                        .actor_id = req.actor_id,
                        .task_id = req.task_id,
                        .method = method_,
                        .url = url_,
                        .body = req.payload,
                        .timeout = req.timeout};
  connectors::Execution run = inner_.Execute(ctx, r);
  // On failure the connector's outcome is dropped and the gateway gets the error alone.
  if (!run.ok()) return *run.error;
  return demo::OutcomeOf(run.outcome);
}

std::optional<types::CapabilityBinding> DemoBindings::Binding(std::string_view,
                                                              std::string_view capability_id,
                                                              std::string_view version) const {
  if (capability_id != cap_.capability_id) return std::nullopt;
  // With a registered version of 1.0.0, both "" and "1.0.0" match, and "1.0.1" gives no binding.
  if (!version.empty() && version != cap_.version) return std::nullopt;
  return demo::BindingOf(cap_);
}

std::string RandomHex(size_t n) {
  Result<std::string> bytes = base::crypto::RandomBytes(n);
  // The fallback is neither hex nor 2n characters long, so callers must not rely on the shape of
  // the result. In CmdDemo, RandomHex(6) normally adds 12 digits to "rail_eff_"; on failure the id
  // becomes "rail_eff_unavailable" and the run goes on.
  if (!bytes) return "unavailable";
  return base::encoding::HexEncode(*bytes);
}

Result<DemoCapability> DemoResolveCapability(std::string_view registry_path,
                                             std::string_view capability_id,
                                             std::string_view version, fsutil::FileSystem& fs) {
  Result<capability::FileRegistry> reg = capability::RegistryFromFile(registry_path, fs);
  if (!reg) return reg.error();
  // Both id and version must match exactly. Unlike in DemoBindings, an empty version is no
  // wildcard here: it finds a capability only if that one's own version is empty.
  auto found = std::find_if(reg->capabilities.begin(), reg->capabilities.end(),
                            [&](const types::Capability& c) {
                              return c.capability_id == capability_id && c.version == version;
                            });
  if (found == reg->capabilities.end()) {
    return Errorf("capability %s@%s is not registered in %s", capability_id, version,
                  registry_path);
  }
  // A copy, because `found` points into the registry that the return statement moves out.
  types::Capability cap = *found;
  if (cap.secret_ref_id.empty()) {
    return Errorf(
        "capability %s declares no secret reference; v0.1 executes credentialed capabilities "
        "only",
        cap.capability_id);
  }
  if (cap.inject != types::Injection::kHeader || cap.inject_name.empty()) {
    return Errorf("capability %s must inject a header for this harness, got %s %q",
                  cap.capability_id, types::String(cap.inject), cap.inject_name);
  }
  Result<std::string> authority = cap.EndpointAuthority();
  if (!authority) return authority.error();
  // A capability whose own endpoint it may not reach is refused here, before custody is opened, so
  // the mistake shows up as a registry error and not as a failed call later on.
  if (!cap.EgressAllowed(*authority)) {
    std::vector<std::string> allow(cap.egress_allowlist.begin(), cap.egress_allowlist.end());
    return Errorf(
        "capability %s egress allowlist %v does not include its own endpoint authority %s",
        cap.capability_id, allow, *authority);
  }
  // The comparison is case-sensitive, so "authorization" is refused too. FakeRail reads this one
  // header; a credential injected under another name would leave its record empty and look like a
  // credential that never arrived.
  if (cap.inject_name != "Authorization") {
    return Errorf("the fake rail records the Authorization header; capability injects %q",
                  cap.inject_name);
  }
  // The whole registry travels with the chosen capability because CmdDemo builds the connector's
  // registry view from it.
  return DemoCapability{.registry = *std::move(reg), .cap = std::move(cap)};
}

Result<DemoMaterial> DemoOpenMaterial(std::string_view store_dir, std::string_view master_key_path,
                                      std::string_view tenant, const types::Capability& cap,
                                      fsutil::FileSystem& fs, const base::Clock& clock) {
  Result<std::unique_ptr<tevu::secret::Custody>> custody =
      secret::OpenCustody(store_dir, master_key_path, fs, clock);
  if (!custody) return custody.error();
  // Describe is called for its error alone: a reference that cannot be described is reported as
  // "describe secret" before the material itself is opened. The returned reference is not used.
  if (Result<types::SecretRef> ref = (*custody)->Describe(tenant, cap.secret_ref_id); !ref) {
    return Errorf("describe secret: %w", ref.error());
  }
  Result<std::string> material = (*custody)->Open(tenant, cap.secret_ref_id);
  if (!material) return Errorf("open secret: %w", material.error());
  // The plaintext now belongs to the caller, who must zero it; CmdDemo hands that duty to
  // DemoCleanup as soon as this returns.
  return DemoMaterial{.custody = *std::move(custody), .material = *std::move(material)};
}

Result<std::shared_ptr<directory::MemRegistry>> DemoSeedActors(std::string_view tenant,
                                                               std::string_view actor,
                                                               const types::Capability& cap,
                                                               std::ostream& out) {
  std::shared_ptr<directory::MemRegistry> dir = directory::NewMemRegistry();
  types::ActorRef agent{.actor_id = std::string(actor),
                        .kind = types::ActorKind::kAgent,
                        .role = "demo",
                        .tenant_id = std::string(tenant),
                        .sponsor = std::string(kDemoManager),
                        .trust_score = 1};
  // The scope's ceiling is the capability's own risk tier. CmdDemo sends its request at that same
  // tier, so the action sits exactly at the limit.
  types::Scope scope{.capability = cap.capability_id, .max_tier = cap.risk_tier};
  const std::vector<types::Scope> scopes = {scope};
  // This call is expected to fail, since the sponsor named in `agent` does not exist yet. Success
  // is the error case. Registering the manager any earlier would defeat the check.
  Result<void> early = dir->UpsertActor(agent, scopes);
  if (early)
    return base::Error::New(
        "the directory registered an agent whose manager is not in the register");
  // A refusal must also leave nothing behind, so the actor is looked up again after the failed
  // call.
  if (dir->Actor(tenant, actor))
    return base::Error::New("the refused registration was stored anyway");
  out << Sprintf("(0) agent %s naming manager %s was refused while %s was not registered: %v\n",
                 actor, kDemoManager, kDemoManager, early.error());
  types::ActorRef manager{.actor_id = std::string(kDemoManager),
                          .kind = types::ActorKind::kHuman,
                          .role = "manager",
                          .tenant_id = std::string(tenant),
                          .trust_score = 1};
  if (Result<void> r = dir->UpsertActor(manager, {}); !r)
    return Errorf("seed manager: %w", r.error());
  // The same agent and scopes as in the refused call; the manager's entry is the one thing that
  // changed, which shows that its absence caused the refusal.
  if (Result<void> r = dir->UpsertActor(agent, scopes); !r)
    return Errorf("seed actor: %w", r.error());
  return dir;
}

namespace {

// The broker and the key store it signs with, which must outlive it; members
// go in reverse order, the broker first.
struct KeyedBroker {
  std::unique_ptr<credentials::HMACKeyStore> keys;
  std::unique_ptr<credentials::Broker> broker;
};

}  // namespace

// Builds the gateway step by step. Each failing step sets `err` and returns what has been built so
// far, so callers must look at `err` before using `gateway`, which stays null until the last step
// succeeds.
DemoGateway DemoDialGateway(std::shared_ptr<directory::MemRegistry> directory,
                            const connectors::Executor& connector, std::string_view journal_dir,
                            const types::Capability& cap, fsutil::FileSystem& fs) {
  DemoGateway out;
  policy::Rule rule{.rule_id = "allow-" + cap.capability_id,
                    .capability = cap.capability_id,
                    .max_tier = cap.risk_tier,
                    .allow = true};
  Result<policy::Bundle> bundle = policy::Compile({rule});
  if (!bundle) {
    out.err = Errorf("compile policy: %w", bundle.error());
    return out;
  }
  auto keyed = std::make_shared<KeyedBroker>();
  keyed->keys = credentials::NewHMACKeyStore();
  if (Result<void> r = keyed->keys->Generate("default"); !r) {
    out.err = Errorf("generate signing key: %w", r.error());
    return out;
  }
  // Opened after the policy and the signing key, so a failure in either of those leaves no journal
  // to close.
  Result<std::unique_ptr<journal::JournalStore>> journal = journal::NewFileStore(journal_dir, fs);
  if (!journal) {
    out.err = journal.error();
    return out;
  }
  out.journal = *std::move(journal);
  // Scope lookups go through the same directory object that is given to the gateway below, so both
  // see the agent that DemoSeedActors registered.
  std::shared_ptr<capability::MemRegistry> caps =
      capability::NewMemRegistryWithScopes(std::make_shared<demo::DirectoryScopes>(directory));
  if (Result<void> r = caps->Register(cap); !r) {
    out.err = Errorf("register capability: %w", r.error());
    return out;
  }
  keyed->broker = credentials::NewMemBroker(keyed->keys.get());
  // An aliasing pointer: it points at the broker but shares ownership of the whole KeyedBroker. As
  // long as the gateway holds it, the key store that the broker signs with stays alive too.
  std::shared_ptr<credentials::Broker> broker(keyed, keyed->broker.get());
  gateway::Deps deps;
  deps.journal = out.journal;
  deps.policy = std::make_shared<const policy::Bundle>(*std::move(bundle));
  deps.directory = directory;
  deps.credentials = broker;
  // The executor keeps a reference to `connector`, not a copy, so the connector must outlive the
  // gateway. CmdDemo ensures this by declaring the connector first.
  deps.executor =
      std::make_shared<BindingExecutor>(cap.endpoint, cap.method, cap.version, connector);
  deps.execution_timeout = base::Duration::kSecond * 5;
  deps.capabilities = caps;
  // CmdDemo calls the gateway in process with a null context and fills in just tenant, actor,
  // task, capability, tier and payload, so both of these modes are switched on.
  deps.allow_unauthenticated = true;
  deps.allow_workless = true;
  deps.bindings = std::make_shared<DemoBindings>(cap);
  Result<std::shared_ptr<gateway::Gateway>> gw = gateway::New(std::move(deps));
  if (!gw) {
    out.err = gw.error();
    return out;
  }
  out.gateway = *std::move(gw);
  return out;
}

namespace {

// Closes the journal, then zeroes the material, on every way out.
struct DemoCleanup {
  std::shared_ptr<journal::JournalStore> journal;
  // Borrowed, not owned: the string must be declared before this object so that it still exists
  // when the destructor runs.
  std::string* material = nullptr;
  ~DemoCleanup() {
    // The result of Close is dropped because a destructor has no way to return it.
    if (journal != nullptr) (void)journal->Close();
    if (material != nullptr) base::crypto::SecureZero(*material);
  }
};

}  // namespace

// Returns 0 for a passed run or a help request, 2 for bad flags or paths, and 1 for anything that
// goes wrong from resolving the capability onwards, including a run that finished but failed its
// checks.
int CmdDemo(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("demo", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* registry = fs.String("registry", "", "registry file holding the capability");
  std::string* store = fs.String("store", "", "custody directory");
  std::string* master_key = fs.String("master-key", "", "master key file");
  std::string* journal_dir = fs.String("journal", "", "journal directory (created if needed)");
  std::string* tenant = fs.String("tenant", "", "tenant id");
  std::string* capability_id = fs.String("capability", "rail.echo", "capability id to exercise");
  std::string* version = fs.String("version", "1.0.0", "capability version to exercise");
  std::string* actor = fs.String("actor", "agent-demo-1", "agent actor id");
  std::string* task = fs.String("task", "task-demo-1", "task id");
  std::string* evidence =
      fs.String("evidence", "", "write the fake rail's evidence for tevuctl coverage here");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::pair<std::string_view, const std::string*> required[] = {{"--registry", registry},
                                                                      {"--store", store},
                                                                      {"--master-key", master_key},
                                                                      {"--journal", journal_dir},
                                                                      {"--tenant", tenant}};
  // The first missing flag in the order listed is reported, one per run. The flags left out of the
  // list have defaults, apart from --evidence, which is optional.
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      io.err << Sprintf("tevuctl demo: %s is required\n", name);
      return 2;
    }
  }
  const StoreFlag kinds[] = {{"store", *store, fsutil::StoreKind::kCustody},
                             {"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, "tevuctl demo: ", k.error().Message());
  }
  // The credential is read from custody, never stored: a mistyped custody
  // directory is an error, not a new store.
  if (Result<void> dir = RequireStoreDir(*store, "custody directory", io.fs); !dir) {
    return Fail(io, 2, "tevuctl demo: ", dir.error().Message());
  }
  // What the run writes is judged before anything is read or opened (the
  // custody store logs every open): the journal is a store of its own, apart
  // from the inputs and the custody store, and the evidence file is none of
  // them.
  const RunInput inputs[] = {{"registry", *registry},
                             {"store", *store},
                             {"master-key", *master_key},
                             {"journal", *journal_dir}};
  // Drops the last entry, so that the journal directory is not compared with itself: of four
  // inputs, the first three remain. The journal must therefore stay last in `inputs`.
  const std::span<const RunInput> read(inputs, std::size(inputs) - 1);
  Result<void> apart = CheckStoreDirFlag("journal", *journal_dir, read, io.fs);
  fsutil::OutputFile evidence_file;
  // The evidence path is looked at just when the journal directory has passed, and it is checked
  // against all four inputs, the journal included. Without --evidence the output file stays empty,
  // which DemoWriteEvidence takes as nothing to write.
  if (apart && !evidence->empty()) {
    Result<fsutil::OutputFile> checked = CheckOutputDocumentFlag(
        "evidence", *evidence, fsutil::DocumentKind::kRailEvidence, inputs, io.fs);
    if (checked) {
      evidence_file = *std::move(checked);
    } else {
      apart = checked.error();
    }
  }
  if (!apart) return Fail(io, 2, "tevuctl demo: ", apart.error().Message());
  auto fail = [&io](const base::Error& err) {
    return Fail(io, 1, "tevuctl demo: ", err.Message());
  };

  Result<DemoCapability> resolved =
      DemoResolveCapability(*registry, *capability_id, *version, io.fs);
  if (!resolved) return fail(resolved.error());
  const types::Capability& cap = resolved->cap;
  Result<DemoMaterial> opened =
      DemoOpenMaterial(*store, *master_key, *tenant, cap, io.fs, io.clock);
  if (!opened) return fail(opened.error());
  // Declared after the custody store and before everything that may hold the
  // credential, so that it runs last of all: journal closed, then material zeroed.
  DemoCleanup cleanup{.journal = nullptr, .material = &opened->material};
  const std::string& material = opened->material;

  // Shared, because the connector uses the rail as its transport while this function still needs
  // it for the snapshot after the call.
  auto rail = std::make_shared<FakeRail>("rail_eff_" + RandomHex(6));
  demo::CustodyCredentials creds(*opened->custody);
  demo::RegistryView view(*resolved->registry.registry);
  // The connector gets the addresses of `creds` and `view`, so both are declared before it and
  // destroyed after it. The effect id header named here must be the one FakeRail sets, or the
  // rail's id would not be picked up.
  Result<std::unique_ptr<connectors::Executor>> connector = connectors::NewHTTPExecutor(
      &creds, &view,
      {.transport = rail, .max_response_bytes = 65536, .effect_id_header = "X-Effect-Id"});
  if (!connector) return fail(connector.error());
  Result<std::shared_ptr<directory::MemRegistry>> dir =
      DemoSeedActors(*tenant, *actor, cap, io.out);
  if (!dir) return fail(dir.error());
  DemoGateway dialed = DemoDialGateway(*dir, **connector, *journal_dir, cap, io.fs);
  // Taken over before `err` is examined: a journal that was opened before a later step failed is
  // then still closed by the cleanup.
  cleanup.journal = dialed.journal;
  if (dialed.err) return fail(*dialed.err);

  gateway::BrokeredRequest req;
  req.action_request.tenant_id = *tenant;
  req.action_request.actor_id = *actor;
  req.action_request.task_id = *task;
  req.action_request.capability = cap.capability_id;
  req.action_request.tier = cap.risk_tier;
  req.payload.bytes = R"({"message":"hello from the agent"})";
  // An error in the answer does not end the run. It is carried into `run` and becomes one of the
  // findings, so the report is still printed.
  gateway::BrokeredAnswer answer = dialed.gateway->HandleBrokered(nullptr, req);

  DemoRun run{.call_err = answer.err, .resp = answer.resp, .rail = rail->Snapshot()};
  // These guards are declared after `run`, so they are destroyed before it and wipe strings that
  // still exist. They also cover the early returns below.
  tevu::secret::WipeOnExit wipe_injected(run.rail.injected);
  tevu::secret::WipeOnExit wipe_body(run.rail.body);
  if (Result<std::string> doc = gateway::MarshalBrokeredResponse(run.resp); doc) {
    run.response_json = *std::move(doc);
  }
  if (Result<std::string> doc = gateway::MarshalActionResponse(run.resp.action_response); doc) {
    run.action_json = *std::move(doc);
  }
  DemoFindings findings = DemoActionFailures(run, material, *journal_dir, io.fs);

  Result<DemoReconciled> reconciled = DemoReconcile(*dialed.journal, *tenant, run.resp, io.clock);
  if (!reconciled) return fail(reconciled.error());
  // DemoReconcile supplies evidence for this run's intent alone, so a count of zero is taken to
  // mean that the action was not matched.
  if (reconciled->recon.report.rail_confirmed == 0) {
    findings.failures.push_back("the just-executed action was not counted as rail-confirmed");
  }
  // The evidence is written before the verdict, so it also exists after a run whose checks failed.
  // If writing fails, the command ends here without a report.
  if (DemoWriteEvidence(evidence_file, reconciled->evidence, io.err, io.fs) != 0) return 1;

  // `injected` and `material` are views into `run` and `opened`, which outlive this call, so the
  // report makes no further copy of the credential that would need wiping.
  DemoPrintReport(DemoReport{.tenant = *tenant,
                             .actor = *actor,
                             .store_dir = *store,
                             .journal_dir = *journal_dir,
                             .evidence_path = *evidence,
                             .cap = cap,
                             .resp = run.resp,
                             .method = run.rail.method,
                             .url = run.rail.url,
                             .calls = run.rail.calls,
                             .injected = run.rail.injected,
                             .material = material,
                             .response_json = run.response_json,
                             .action_json = run.action_json,
                             .journal = findings.journal,
                             .recon = reconciled->recon},
                  io.out);
  io.out << "\n";
  if (!findings.failures.empty()) {
    std::string joined;
    // Two failures "a" and "b" are printed as "FAIL: a; b".
    for (const std::string& f : findings.failures) joined += (joined.empty() ? "" : "; ") + f;
    io.out << "FAIL: " << joined << "\n";
    return 1;
  }
  io.out << "PASS: the agent acted without ever holding the credential\n";
  return 0;
}

}  // namespace tevu::tevuctl::demo
