/*
 * Runs a scripted walk-through of the platform inside one process. CmdDemoPlatform checks flags
 * and paths first, then RunPlatformDemo wires a harness and calls its steps in a fixed order.
 * Wiring goes from registry to custody and keys, then directory, stores and servers, each stage
 * using what earlier ones left in the harness. A broken precondition returns an error and stops
 * the run, while a claim that does not hold is collected in failures_ and becomes one error at the
 * end. Watched file systems let a storage failure be named as the cause.
 */
#include "internal/tevuctl/demo_platform/demo_platform.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "internal/approval/directory_lookup.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry_file.h"
#include "internal/demo/tools.h"
#include "internal/fsutil/store_kind.h"
#include "internal/gateway/governance.h"
#include "internal/policy/bundle.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/resource/resource.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::demo_platform {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

// The label and its colon are padded to 36 characters, so values line up: "tenant" becomes
// "tenant:" and 29 spaces. A longer label is not cut, it pushes its value to the right.
void PlatformDemo::Line(std::string_view label, std::string_view value) {
  out_ << Sprintf("  %-36s %s%s", std::string(label) + ":", value, "\n");
}

void PlatformDemo::Step(int number, std::string_view title) {
  out_ << Sprintf("\n=== STEP %d: %s ===%s", number, title, "\n");
}

void PlatformDemo::Note(std::string_view text) { out_ << "  " << text << "\n"; }

// The header and the rows go through one writer before the flush, so they are laid out together as
// one table. A row may have fewer cells than the header; nothing here checks the counts.
void PlatformDemo::Table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  base::tabwriter::Writer tw(out_, 0, 0, 2, ' ', 0);
  auto row = [&tw](const std::vector<std::string>& cells) {
    std::string text;
    // Tabs go between cells and none follows the last one: {"a", "b"} becomes "a", a tab, "b".
    for (size_t i = 0; i < cells.size(); ++i) text += (i == 0 ? "" : "\t") + cells[i];
    tw.Write(text + "\n");
  };
  row(headers);
  for (const std::vector<std::string>& r : rows) row(r);
  (void)tw.Flush();
}

// Records a claim that did not hold and lets the caller go on. The text is printed at once, where
// the step's output shows its context, and kept for Err, which joins the failures when the run is
// over.
void PlatformDemo::Fail(std::string text) {
  if (cause_) {
    // The harness supplies cause_ and returns an empty string when no store has failed, in which
    // case the text stays as it is. Otherwise a failure "x" reads "x (after the state journal
    // failed: ...)".
    if (std::string cause = cause_(); !cause.empty()) text += " (after " + cause + ")";
  }
  out_ << "  FAIL: " << text << "\n";
  // The move must stay after the print, since text is not to be read once it has been moved.
  failures_.push_back(std::move(text));
}

// Empty when no claim failed. Reading does not clear the list, so a second call gives the same
// answer; two failures "a" and "b" give a count of 2 and the text "a; b".
std::optional<base::Error> PlatformDemo::Err() const {
  if (failures_.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& f : failures_) joined += (joined.empty() ? "" : "; ") + f;
  return Errorf("the platform demo did not demonstrate %d claim(s): %s", failures_.size(), joined);
}

// The map keeps its keys sorted, so the same fields reach the encoder in the same order whatever
// order the caller wrote them in. A failed encoding gives an empty object instead of an error.
std::string PlatformPayload(const std::map<std::string, std::string>& fields) {
  Result<std::string> doc = base::json::Encode(fields);
  return doc ? *doc : "{}";
}

// Passes when each of the three store directories is absent or empty. It is stricter than
// CheckStateDir, which also accepts a directory that already holds a store of the right kind, and
// Wire calls it before it opens anything.
Result<void> CheckFreshState(std::string_view state_dir, fsutil::FileSystem& fs) {
  for (std::string_view name : {"journal", "work", "approvals"}) {
    const std::string dir = base::fs::Join(state_dir, name);
    // Lstat does not follow a symbolic link, so a link under one of these names is judged as a
    // link and refused below, even when it points to an empty directory.
    Result<base::fs::FileInfo> info = fs.Lstat(dir);
    if (!info) continue;  // absent: the store creates it
    if (!info->is_dir) {
      return Errorf(
          "the state directory %s holds %s, which is not a directory; give --state a "
          "fresh directory",
          state_dir, dir);
    }
    Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
    if (!entries) return Errorf("read the state directory: %w", entries.error());
    if (!entries->empty()) {
      return Errorf(
          "the %s directory %s already holds %s; the demo seals into fresh stores only, so give "
          "--state a directory no earlier run or deployment has written",
          name, dir, (*entries)[0].name);
    }
  }
  return base::Ok();
}

namespace {

// The stores the run makes in its state directory, each in a directory of
// its own name.
constexpr std::pair<std::string_view, fsutil::StoreKind> kStateStores[] = {
    {"journal", fsutil::StoreKind::kJournal},
    {"work", fsutil::StoreKind::kWork},
    {"approvals", fsutil::StoreKind::kApprovals}};

}  // namespace

// Judges what kind of directory --state names, not whether its stores are empty, which is left to
// CheckFreshState. The run's own three names must hold the matching kind of store; anything else
// in the directory is foreign, and one foreign entry is enough to refuse it.
Result<void> CheckStateDir(std::string_view state_dir, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> st = fs.Stat(state_dir);
  // What is not there the run makes; what is no directory CheckStoreDirFlag
  // refuses in its own words.
  if (!st) return base::Is(st.error(), base::fs::ErrNotExist()) ? base::Ok() : st.error();
  if (!st->is_dir) return base::Ok();
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(state_dir);
  if (!entries) return Errorf("--state: %w", CutValueIn(entries.error(), state_dir));
  // Sorting by name makes the entry named in the refusal independent of the order in which the
  // file system lists them. It must come before the loop, because foreign points into this vector.
  std::sort(
      entries->begin(), entries->end(),
      [](const base::fs::DirEntry& a, const base::fs::DirEntry& b) { return a.name < b.name; });
  const std::string shown = ShownPath(state_dir);
  // What the directory is named by, as CheckStoreDir names it: the first
  // entry that only one kind of store writes, else the first that several
  // do (a journal and a work register share their head's name), else the
  // first the run does not write.
  const base::fs::DirEntry* foreign = nullptr;
  std::vector<fsutil::StoreKind> looks;
  // Scores how much an entry says about the directory: 2 when one kind of store writes that name,
  // 1 when several do, 0 when none does.
  auto telling = [](const std::vector<fsutil::StoreKind>& kinds) {
    return kinds.empty() ? 0 : kinds.size() == 1 ? 2 : 1;
  };
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::fs::Join(state_dir, e.name);
    auto own = std::find_if(std::begin(kStateStores), std::end(kStateStores),
                            [&](const auto& s) { return s.first == e.name; });
    Result<base::fs::FileInfo> at = fs.Stat(path);
    // The name alone is not enough. A regular file called "journal", or an entry that Stat cannot
    // read, falls through and is treated as foreign.
    if (own != std::end(kStateStores) && at && at->is_dir) {
      // A store of another kind under one of the run's names is refused at once, ahead of a
      // foreign entry that was found earlier in the loop.
      if (Result<void> k = fsutil::CheckStoreDir(fs, path, own->second); !k) {
        return Errorf("--state %s: %w", shown, CutValueIn(k.error(), state_dir));
      }
      continue;
    }
    std::vector<fsutil::StoreKind> kinds = fsutil::KindsOfEntry(e.name, at && at->is_dir);
    // Only a strictly higher score replaces the current choice, so a tie keeps the first by name.
    // With entries a, b and c scoring 0, 1 and 1, a is taken first, b replaces it and c does not.
    if (foreign == nullptr || telling(kinds) > telling(looks)) {
      foreign = &e;
      looks = std::move(kinds);
    }
  }
  // Reached with no foreign entry when the directory is empty or holds nothing but the run's own
  // stores, each of which passed its check above.
  if (foreign == nullptr) return base::Ok();
  constexpr std::string_view kWant =
      "give --state a new or empty directory, or one an earlier demonstration made";
  // When several kinds share the entry's name, the message names the first of them. An empty list
  // means that no known store writes such an entry, so the refusal below names the entry alone.
  if (!looks.empty()) {
    return Errorf("--state %s holds %s (%s), not a demonstration's state; %s", shown,
                  fsutil::StoreKindNoun(looks.front()), foreign->name, kWant);
  }
  return Errorf("--state %s holds %s, which the demonstration does not write there; %s", shown,
                foreign->name, kWant);
}

// Positions count from 1, as a reader would count them: {"a", " ", ""} gives 2 and 3. A value of
// nothing but white space counts as blank.
std::vector<int> BlankPositions(const std::vector<std::string>& values) {
  std::vector<int> out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (base::text::TrimSpace(values[i]).empty()) out.push_back(static_cast<int>(i + 1));
  }
  return out;
}

// Wiring.

Result<void> PlatformHarness::Wire() {
  // The freshness check comes first because WireStores creates files in these directories, and
  // after that they could no longer be told from those of an earlier run.
  if (Result<void> r = CheckFreshState(cfg_.state_dir, fs_); !r) return r;
  if (Result<void> r = LoadRegistry(); !r) return r;
  // Custody is opened through the watched file system, so a failing read or write there can be
  // named as the cause of a later failure. LoadRegistry must have run by now, since the lookup
  // below uses settle_.
  Result<std::unique_ptr<tevu::secret::Custody>> custody =
      secret::OpenCustody(cfg_.store_dir, cfg_.master_key_path, custody_fs_, clock_);
  if (!custody) return custody.error();
  custody_ = *std::move(custody);
  // A missing credential is caught here, before any store or listener exists, instead of in the
  // middle of a step. The lookup covers the settle capability's reference.
  if (Result<types::SecretRef> ref = custody_->Describe(cfg_.tenant, settle_.secret_ref_id); !ref) {
    return Errorf("the credential registered for %s is not in custody: %w", settle_.capability_id,
                  ref.error());
  }
  Result<std::string> key = gateway::LoadAuthenticatorKey(cfg_.auth_key_path, fs_);
  if (!key) return key.error();
  Result<gateway::HMACTokenAuthenticator> auth = gateway::NewHMACTokenAuthenticator(*key);
  // The key text is wiped as soon as the authenticator has been built from it, and before the
  // result is tested, so it is wiped on the failure path too. The witness seed below is handled
  // the same way.
  base::crypto::SecureZero(*key);
  if (!auth) return auth.error();
  auth_ = std::make_shared<gateway::HMACTokenAuthenticator>(*std::move(auth));
  // The seed is a key file like every other: read through the guarded
  // reader, which refuses a file others may write or read.
  // Its refusals name the flag and the file, never what the file holds.
  Result<std::string> seed = tevu::secret::ReadGuardedFile(cfg_.witness_key_path, fs_);
  if (!seed) return Errorf("--witness-key: read witness key: %w", seed.error());
  Result<witness::FileWitness> w = witness::NewFileWitnessFromHex("demo-file-witness", *seed);
  base::crypto::SecureZero(*seed);
  if (!w) return Errorf("--witness-key %s: %w", ShownPath(cfg_.witness_key_path), w.error());
  file_witness_.emplace(*std::move(w));
  // The order of these three calls is fixed. WireStores needs directory_ for the human lookup and
  // bundle_ for its id, and WireSurfaces needs the stores as well as the capability registry.
  if (Result<void> r = WireDirectory(); !r) return r;
  if (Result<void> r = WireStores(); !r) return r;
  return WireSurfaces();
}

// Reads the registry path in two ways: once as a registry, for its capabilities, and once as a
// document, from which the tenant's resources are taken. The members are set only after both reads
// have succeeded.
Result<void> PlatformHarness::LoadRegistry() {
  Result<capability::FileRegistry> reg = capability::RegistryFromFile(cfg_.registry_path, fs_);
  if (!reg) return reg.error();
  Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(cfg_.registry_path, false, fs_);
  if (!file) return file.error();
  Result<resource::FileResources> res = resource::ResourcesFromFile(*file, cfg_.tenant);
  if (!res) return Errorf("registry %s: %w", cfg_.registry_path, res.error());
  res_registry_ = std::move(res->registry);
  registered_resources_ = std::move(res->resources);
  return PickCapabilities(reg->capabilities);
}

// Fills the four role slots from the registry, then checks that each capability suits its role. A
// role that cannot be filled, or an endpoint that cannot be parsed, ends the wiring; an unsuitable
// capability is recorded as a failed claim, so one run can show several such problems.
Result<void> PlatformHarness::PickCapabilities(const std::vector<types::Capability>& all) {
  std::map<std::string, types::Capability> index;
  // The key joins id and version, so "pay" at version "1" is found as "pay@1". If an id and
  // version occur twice, the later entry replaces the earlier one.
  for (const types::Capability& c : all) index[c.capability_id + "@" + c.version] = c;
  const std::pair<const std::string*, types::Capability*> roles[] = {{&cfg_.settle_cap, &settle_},
                                                                     {&cfg_.review_cap, &review_},
                                                                     {&cfg_.observe_cap, &observe_},
                                                                     {&cfg_.widen_cap, &widen_}};
  for (const auto& [id, slot] : roles) {
    // All four roles are looked up at the one version from the configuration, so a capability
    // registered under another version counts as missing.
    auto found = index.find(*id + "@" + cfg_.version);
    if (found == index.end()) {
      return Errorf("capability %s@%s is not registered in %s", *id, cfg_.version,
                    cfg_.registry_path);
    }
    *slot = found->second;
  }
  for (const auto& [id, c] : roles) {
    Result<std::string> authority = c->EndpointAuthority();
    if (!authority) {
      return Errorf("capability %s has no usable endpoint: %w", c->capability_id,
                    authority.error());
    }
    if (!c->IsCredentialed()) demo_.Failf("capability %s is not credentialed", c->capability_id);
    // The capability must allow the authority of its own endpoint. Catching a mismatch here names
    // the capability and its list before any action is tried.
    if (!c->EgressAllowed(*authority)) {
      std::vector<std::string> allow(c->egress_allowlist.begin(), c->egress_allowlist.end());
      demo_.Failf("capability %s endpoint authority %q is not in its own egress allowlist %v",
                  c->capability_id, *authority, allow);
    }
  }
  using types::CustodyKind;
  // The custody expectations keep the enforced and the observed roles apart. Giving the same
  // capability as both settle and observe cannot pass, because one expects inline custody and the
  // other pass_through.
  demo_.Expect(settle_.custody == CustodyKind::kInline,
               "the settle capability must be inline custody (enforcing), got %s",
               types::String(settle_.custody));
  demo_.Expect(review_.custody == CustodyKind::kInline,
               "the review capability must be inline custody (enforcing), got %s",
               types::String(review_.custody));
  demo_.Expect(observe_.custody == CustodyKind::kPassThrough,
               "the observe capability must be pass_through custody (observational), got %s",
               types::String(observe_.custody));
  demo_.Expect(widen_.custody == CustodyKind::kInline,
               "the widen capability must be inline custody so its execution is TEVU-brokered, "
               "got %s",
               types::String(widen_.custody));
  return base::Ok();
}

// Builds who may act and what is allowed: the actors with their scopes, the capability registry
// that resolves scopes through the same directory, and the policy bundle. It reads the four role
// slots, so PickCapabilities must have filled them.
Result<void> PlatformHarness::WireDirectory() {
  directory_ = directory::NewMemRegistry();
  const types::Scope everything{.capability = "*"};
  const types::ActorRef sponsor{.actor_id = cfg_.sponsor,
                                .kind = types::ActorKind::kHuman,
                                .role = "sponsor",
                                .tenant_id = cfg_.tenant,
                                .trust_score = 1.0};
  const types::ActorRef op{.actor_id = cfg_.operator_id,
                           .kind = types::ActorKind::kHuman,
                           .role = "operator",
                           .tenant_id = cfg_.tenant,
                           .trust_score = 1.0};
  const types::ActorRef agent{.actor_id = cfg_.agent,
                              .kind = types::ActorKind::kAgent,
                              .role = "executor",
                              .tenant_id = cfg_.tenant,
                              .sponsor = cfg_.sponsor,
                              .trust_score = 0.9};
  // One tier below the registered one, so that the widen capability at its
  // tier needs an entitlement.
  const auto below = static_cast<types::RiskTier>(static_cast<int>(widen_.risk_tier) - 1);
  // The scopes cover the registered tier for three capabilities and one tier less for widen: if
  // its tier has the value 2, the agent's scope ends at 1. The policy rule for widen below still
  // goes up to 2, so what the agent lacks is scope, not a policy rule.
  const std::vector<types::Scope> agent_scopes = {
      {.capability = settle_.capability_id, .max_tier = settle_.risk_tier},
      {.capability = review_.capability_id, .max_tier = review_.risk_tier},
      {.capability = observe_.capability_id, .max_tier = observe_.risk_tier},
      {.capability = widen_.capability_id, .max_tier = below}};
  // The sponsor comes first, ahead of the agent that names it as sponsor. The two people get the
  // scope for any capability, the agent just the four listed above.
  const std::pair<const types::ActorRef*, std::vector<types::Scope>> actors[] = {
      {&sponsor, {everything}}, {&op, {everything}}, {&agent, agent_scopes}};
  for (const auto& [actor, scopes] : actors) {
    if (Result<void> r = directory_->UpsertActor(*actor, scopes); !r) {
      return Errorf("register actor %s: %w", actor->actor_id, r.error());
    }
  }
  // The registry shares directory_ instead of holding a copy of the scopes, so both work from one
  // directory.
  caps_ = capability::NewMemRegistryWithScopes(std::make_shared<demo::DirectoryScopes>(directory_));
  for (const types::Capability* c : {&settle_, &review_, &observe_, &widen_}) {
    if (Result<void> r = caps_->Register(*c); !r) {
      return Errorf("register capability %s: %w", c->capability_id, r.error());
    }
  }
  // Each rule allows one capability up to its registered tier. The review capability is the one
  // given an approval threshold other than 0, namely 1 USD, which is what the approval step relies
  // on.
  auto allow = [](const types::Capability& c, double approval_above) {
    return policy::Rule{.rule_id = "allow-" + c.capability_id,
                        .capability = c.capability_id,
                        .max_tier = c.risk_tier,
                        .require_human_approval_above_usd = approval_above,
                        .allow = true};
  };
  // The wildcard rule at the end denies with a reason of its own, so that a refusal for want of a
  // matching rule can be told from other refusals.
  Result<policy::Bundle> bundle =
      policy::Compile({allow(settle_, 0), allow(review_, 1), allow(observe_, 0), allow(widen_, 0),
                       policy::Rule{.rule_id = "fallback-deny",
                                    .capability = "*",
                                    .allow = false,
                                    .deny_reason = "no capability rule matched; failing closed"}});
  if (!bundle) return bundle.error();
  bundle_ = std::make_shared<const policy::Bundle>(*std::move(bundle));
  return base::Ok();
}

// Opens the journal, the work register and the approval register under the state directory, then
// the access record, which is given no path there. Later objects hold raw pointers to earlier
// ones, such as humans_ and access_approvals_, so these members must live as long as the stores
// that use them.
Result<void> PlatformHarness::WireStores() {
  // The journal and the approval register are opened through watched file systems, while the work
  // register uses fs_ directly. A failure in the work register is therefore not among those that
  // Stores reports.
  Result<std::unique_ptr<journal::JournalStore>> j =
      journal::NewFileStore(base::fs::Join(cfg_.state_dir, "journal"), journal_fs_);
  if (!j) return j.error();
  journal_ = *std::move(j);
  Result<std::unique_ptr<work::WorkStore>> w =
      work::NewFileStore(base::fs::Join(cfg_.state_dir, "work"), fs_);
  if (!w) return w.error();
  work_ = *std::move(w);
  humans_ = approval::HumanLookupFromDirectory(*directory_);
  Result<std::unique_ptr<approval::FileStore>> a = approval::NewFileStore(
      base::fs::Join(cfg_.state_dir, "approvals"), humans_.get(), approvals_fs_);
  if (!a) return a.error();
  approvals_ = *std::move(a);
  // The access record works on the same approval register as the gateway, through this adapter, so
  // that an access request and an action approval are decided in one place.
  access_approvals_ = std::make_unique<access::RegisterApprovals>(*approvals_);
  // The adapter wraps the journal that the gateway also writes to, so access decisions and actions
  // land in one record.
  governance_journal_ = gateway::GovernanceJournal(journal_);
  access::Options o;
  o.approvals = access_approvals_.get();
  o.journal = governance_journal_.get();
  o.bundle_id = bundle_->BundleID();
  Result<std::unique_ptr<access::AccessStore>> st = access::NewMemStore(o);
  if (!st) return Errorf("open the access record: %w", st.error());
  access_ = *std::move(st);
  return base::Ok();
}

// Joins the parts into a gateway and a console and starts a server for each. Both are built over
// the same journal, work register, directory and authenticator, so the console shows what the
// gateway did in this run. The tokens and the caller context come last.
Result<void> PlatformHarness::WireSurfaces() {
  rail_ = std::make_shared<demo::PlatformRail>();
  creds_ = std::make_unique<demo::CustodyCredentials>(*custody_);
  view_ = std::make_unique<demo::RegistryView>(*caps_);
  // Outbound calls go to rail_ as their transport, and a response is limited to 65536 bytes, which
  // is 64 KiB. The executor holds raw pointers to creds_ and view_, so both must outlive it.
  Result<std::unique_ptr<connectors::Executor>> http = connectors::NewHTTPExecutor(
      creds_.get(), view_.get(),
      {.transport = rail_, .max_response_bytes = 65536, .effect_id_header = "X-Effect-Id"});
  if (!http) return http.error();
  http_exec_ = *std::move(http);
  exec_ = std::make_shared<demo::PlatformExecutor>(*caps_, *http_exec_, clock_);
  keys_ = credentials::NewHMACKeyStore();
  // The key has to exist before the broker issues anything, so it is generated before the broker
  // is built over this key store.
  if (Result<void> r = keys_->Generate("default"); !r) return r;
  broker_ = std::make_shared<demo::CountingBroker>(
      std::shared_ptr<credentials::Broker>(credentials::NewMemBroker(keys_.get())));

  // The gateway takes shared ownership of most of its parts. The harness keeps its own pointers to
  // them, because the steps and the console read the same objects directly.
  gateway::Deps deps;
  deps.journal = journal_;
  deps.policy = bundle_;
  deps.directory = directory_;
  deps.credentials = broker_;
  deps.executor = exec_;
  deps.execution_timeout = base::Duration::kSecond * 5;
  deps.capabilities = caps_;
  deps.resources = res_registry_;
  deps.auth = auth_;
  deps.work = work_;
  deps.approvals = approvals_;
  deps.approval_ttl = base::Duration::kHour;
  bindings_ = std::make_shared<demo::PlatformBindings>(*caps_);
  deps.bindings = bindings_;
  deps.access = access_;
  deps.max_entitlement_ttl = base::Duration::kHour;
  deps.observation_window = cfg_.observation_window;
  // deps is moved from here and must not be used afterwards; the console below gets a separate set
  // of dependencies.
  Result<std::shared_ptr<gateway::Gateway>> gw = gateway::New(std::move(deps));
  if (!gw) return gw.error();
  gw_ = *std::move(gw);

  // The console decides approvals through this wrapper, which also knows the access record,
  // whereas the gateway was given approvals_ itself.
  aware_ = std::make_unique<access::AwareApprovals>(*approvals_, access_.get(),
                                                    base::Duration::kHour * 24);
  // The console accepts the tokens that the gateway accepts, since both ask the same
  // authenticator. The lambda copies the shared pointer, so the authenticator lives as long as the
  // function, and just the tenant and the actor are carried over into the console's own caller
  // type.
  console_auth_ = std::make_unique<console::AuthenticateFunc>(
      [auth = auth_](std::string_view token) -> Result<console::Caller> {
        Result<gateway::Caller> c = auth->Authenticate(token);
        if (!c) return c.error();
        return console::Caller{.tenant_id = c->tenant_id, .actor_id = c->actor_id};
      });
  console::Deps cd;
  cd.work = work_.get();
  cd.approvals = aware_.get();
  cd.journal = journal_.get();
  cd.directory = directory_.get();
  cd.auth = console_auth_.get();
  // The evidence comes from the executor that the gateway runs actions through. The argument is
  // ignored, because the run has one tenant and one rail.
  cd.rail_evidence = [exec = exec_](std::string_view) { return exec->RailEvidence(); };
  // What the run holds, so that the access, inbox, reach and directory
  // pages show the walk-through's own registrations and grants.
  console_entitlements_ = std::make_unique<PlatformEntitlements>(*access_, clock_);
  console_capabilities_ = std::make_unique<PlatformCapabilities>(*caps_);
  console_resources_ = std::make_unique<PlatformResources>(*res_registry_);
  console_bindings_ = std::make_unique<PlatformConsoleBindings>(*bindings_);
  cd.entitlements = console_entitlements_.get();
  // One object fills both the capability source and the catalogue, since PlatformCapabilities
  // implements the two interfaces.
  cd.capabilities = console_capabilities_.get();
  cd.catalog = console_capabilities_.get();
  cd.resources = console_resources_.get();
  cd.bindings = console_bindings_.get();
  Result<std::unique_ptr<console::Server>> cs = console::New(cd);
  if (!cs) return cs.error();
  console_ = *std::move(cs);

  // Each server starts only when its handler is complete, so no request can reach a console or
  // gateway that is partly wired. The URLs are to be read after this point.
  Result<std::unique_ptr<base::http::Server>> ch =
      base::http::Server::New(console_->Handler(), base::http::ServerOptions{});
  if (!ch) return ch.error();
  console_http_ = *std::move(ch);
  if (Result<void> r = console_http_->Start(); !r) return r;
  Result<std::unique_ptr<base::http::Server>> gh =
      base::http::Server::New(gw_->Handler(), base::http::ServerOptions{});
  if (!gh) return gh.error();
  gateway_http_ = *std::move(gh);
  if (Result<void> r = gateway_http_->Start(); !r) return r;

  // Both tokens name the same tenant and differ in the actor. This lets a step call the console
  // once as the operator and once as the agent and compare the answers.
  Result<std::string> op_token = auth_->Token(cfg_.tenant, cfg_.operator_id);
  if (!op_token) return op_token.error();
  operator_token_ = *std::move(op_token);
  Result<std::string> agent_token = auth_->Token(cfg_.tenant, cfg_.agent);
  if (!agent_token) return agent_token.error();
  agent_token_ = *std::move(agent_token);
  // Act passes this context to the gateway directly, so those calls carry the agent's identity
  // without a token.
  caller_ctx_ = std::make_unique<gateway::CallerContext>(
      nullptr, gateway::Caller{.tenant_id = cfg_.tenant, .actor_id = cfg_.agent});
  return base::Ok();
}

// Stops the servers before it closes the registers their handlers write to. The null checks allow
// a call after Wire has stopped half way, when later members were never set.
void PlatformHarness::Close() {
  if (gateway_http_ != nullptr) gateway_http_->Stop();
  if (console_http_ != nullptr) console_http_->Stop();
  if (approvals_ != nullptr) (void)approvals_->Close();
  if (journal_ != nullptr) (void)journal_->Close();
}

// Both URLs need a server that Wire has created, so neither may be asked for before Wire has
// succeeded.
std::string PlatformHarness::GatewayURL() const { return gateway_http_->Url(); }
std::string PlatformHarness::ConsoleURL() const { return console_http_->Url(); }

// Harness operations.

PlatformHarness::PlatformHarness(PlatformDemo& demo, fsutil::FileSystem& fs,
                                 const base::Clock& clock)
    : demo_(demo),
      cfg_(demo.cfg()),
      fs_(fs),
      clock_(clock),
      journal_fs_(fs),
      approvals_fs_(fs),
      custody_fs_(fs) {
  // The callback holds this harness, so the demo may record failures only while the harness is
  // alive. Calling Err later is fine, as it reads the collected texts and not the callback.
  demo_.SetFailureCause([this] { return PendingFailures(); });
}

std::array<std::pair<std::string_view, demo::WatchedFileSystem*>, 3> PlatformHarness::Stores() {
  return {{{"the state journal", &journal_fs_},
           {"the approval register", &approvals_fs_},
           {"the custody store", &custody_fs_}}};
}

// Joins the store failures already reported with those still waiting in the watchers, so that a
// failed claim can name a probable cause. An empty string means that no watched store has failed.
std::string PlatformHarness::PendingFailures() {
  // A report of a failure names that failure itself.
  if (reporting_) return "";
  // A store that failed once may refuse every later write without another
  // file operation, so a failure stays a possible cause for the rest of the
  // run.
  std::vector<std::string> all = failed_;
  for (const auto& [name, fs] : Stores()) {
    for (const std::string& f : fs->Failures()) all.push_back(std::string(name) + " failed: " + f);
  }
  return base::text::Join(all, "; ");
}

// Turns the failures waiting in the watchers into failed claims, each naming the store and the
// moment. Each one is also kept in failed_, so that PendingFailures still names it as a cause in
// later steps.
void PlatformHarness::ReportStoreFailures(std::string_view during) {
  // While this flag is set PendingFailures returns nothing; without it the report of a journal
  // failure would end by giving the same journal failure as its own cause. It is cleared once the
  // loops are done.
  reporting_ = true;
  for (const auto& [name, fs] : Stores()) {
    for (const std::string& f : fs->TakeFailures()) {
      demo_.Failf("%s failed %s (%s), so the step's outcome is not the one it shows", name, during,
                  f);
      failed_.push_back(std::string(name) + " failed: " + f);
    }
  }
  reporting_ = false;
}

// Sends one action to the gateway by a direct call, not over HTTP. Tenant, agent and work id are
// the same for each action; the caller chooses the step key, capability, verb, amount and payload.
gateway::BrokeredAnswer PlatformHarness::Act(const PlatformAction& a) {
  gateway::BrokeredRequest req;
  req.action_request.tenant_id = cfg_.tenant;
  req.action_request.actor_id = cfg_.agent;
  req.action_request.work_id = std::string(kPlatformWorkID);
  req.action_request.effect_key_step = a.step_key;
  req.action_request.capability = a.capability.capability_id;
  // The tier asked for is the registered one. For the widen capability that is one above the
  // agent's own scope, so such an action depends on an entitlement.
  req.action_request.tier = a.capability.risk_tier;
  req.action_request.action = a.verb;
  req.action_request.amount_usd = a.amount_usd;
  req.payload.bytes = a.payload;
  return gw_->HandleBrokered(caller_ctx_.get(), req);
}

Result<types::Work> PlatformHarness::ReadWork() { return work_->Get(cfg_.tenant, kPlatformWorkID); }

Result<void> PlatformHarness::PrintWork(std::string_view label) {
  Result<types::Work> w = ReadWork();
  if (!w) {
    // An unreadable work record counts as a failed claim, and the step goes on because Ok is
    // returned.
    demo_.Failf("read work for %s: %v", label, w.error());
    return base::Ok();
  }
  // Remaining is worked out here and not stored: a budget of 50 with 20 committed prints
  // remaining=$30.00.
  demo_.Line(label, Sprintf("state=%s revision=%d committed=$%.2f remaining=$%.2f",
                            types::String(w->state), w->revision, w->committed_usd,
                            w->budget_usd - w->committed_usd));
  return base::Ok();
}

void PlatformHarness::PrintIntro() {
  demo_.Line("tenant", cfg_.tenant);
  demo_.Line("manager (person)", cfg_.sponsor);
  demo_.Line("agent", cfg_.agent + " (manager " + cfg_.sponsor + ")");
  demo_.Line("operator (person)", cfg_.operator_id);
  demo_.Line("console", ConsoleURL() +
                            " (the in-process loopback server; the run's only "
                            "listeners are this one and the gateway API)");
  demo_.Line("acceptance chain",
             "supplier invoice -> authorized human approval -> agent approval denied -> budget "
             "refusal -> observation versus enforcement");
  demo_.Line("adapter scope", "Adapters are local-format, not connected to a live tenant or bank.");
}

// Runs the wiring, then the steps, then the verdict. An error from a step ends the run at once,
// while failed claims let the remaining steps go on and are returned together at the end.
Result<void> RunPlatformDemo(PlatformDemo& demo, fsutil::FileSystem& fs, const base::Clock& clock) {
  PlatformHarness h(demo, fs, clock);
  if (Result<void> r = h.Wire(); !r) return r;
  // Failures seen while the stores were opened are reported before the first step, so that they
  // are not put down to it.
  h.ReportStoreFailures("while it was opened");
  h.PrintIntro();
  using Step = Result<void> (PlatformHarness::*)();
  // The steps act on one harness and build on what earlier ones left in its stores, so the order
  // is part of the demonstration. The evidence step, for one, has to come before the step that
  // tampers.
  const std::pair<std::string_view, Step> steps[] = {
      {"work", &PlatformHarness::StepWork},
      {"delegate and claim", &PlatformHarness::StepDelegateClaim},
      {"budget as an aggregate", &PlatformHarness::StepBudgetAggregate},
      {"the approval gate", &PlatformHarness::StepApprovalGate},
      {"an agent cannot approve", &PlatformHarness::StepAgentCannotApprove},
      {"idempotency", &PlatformHarness::StepIdempotency},
      {"the adoption ladder", &PlatformHarness::StepAdoptionLadder},
      {"the access request", &PlatformHarness::StepAccessRequest},
      {"the access revocation", &PlatformHarness::StepAccessRevoke},
      {"evidence", &PlatformHarness::StepEvidence},
      {"permission", &PlatformHarness::StepPermission},
      {"tamper", &PlatformHarness::StepTamper},
      {"coverage", &PlatformHarness::StepCoverage},
  };
  for (const auto& [name, s] : steps) {
    Result<void> r = (h.*s)();
    // Before the step's own error: the store failure is its cause.
    h.ReportStoreFailures("during step \"" + std::string(name) + "\"");
    // A step that returns an error ends the run here, so the steps after it and the outcome
    // summary are not printed.
    if (!r) return r;
  }
  // The summary states fixed results, so it is printed only when no claim failed. Its figures
  // agree with each other: two actions of 10.00 leave 30.00 of 50.00, and 45.00 is more than that.
  if (demo.failures().empty()) {
    demo.out() << Sprintf("\n=== AP/TREASURY ACCEPTANCE OUTCOMES (each observed above) ===%s",
                          "\n");
    const PlatformDemoConfig& c = demo.cfg();
    demo.Line("supplier invoice",
              "committed against the work: two $10.00 actions, receipt on the sealed record");
    demo.Line("authorized human approval", "refused while pending, granted by " + c.operator_id +
                                               " through the console, ApprovalID on the receipt");
    demo.Line("agent approval denied",
              "the agent's own decision was refused by the approval store and HTTP 403 from the "
              "console");
    demo.Line("budget refusal", "$45.00 action refused: the work has 30.00 remaining of 50.00");
    demo.Line("observation vs enforcement",
              "pass_through report labelled observational, rail_confirmed=false, excluded from "
              "the coverage numerator");
    demo.Line("adapter scope",
              "Adapters are local-format, not connected to a live tenant or bank.");
  }
  // The servers and registers are closed before the verdict, on the path with failed claims as
  // well as on the one without.
  h.Close();
  if (std::optional<base::Error> err = demo.Err()) return *err;
  return base::Ok();
}

// Returns 0 for a completed run or a request for help, 2 when the arguments or the paths they name
// are refused, and 1 when the run itself fails or a claim did not hold.
int CmdDemoPlatform(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("demo-platform", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  // The defaults shown in the help come from this object, so changing a default in
  // PlatformDemoConfig changes the flag as well.
  PlatformDemoConfig d;
  std::string* registry =
      fs.String("registry", "", "capability registry file written by capability add");
  std::string* store = fs.String("store", "", "custody directory holding the credential");
  std::string* master_key = fs.String("master-key", "", "custody master key file");
  std::string* auth_key =
      fs.String("auth-key", "", "caller-authentication key file (base64 or raw, 32 bytes or more)");
  std::string* witness_key =
      fs.String("witness-key", "", "Ed25519 witness key file (hex seed) written by keygen");
  std::string* state = fs.String(
      "state", "", "directory for the journal, work and approval stores (created if needed)");
  std::string* evidence =
      fs.String("evidence", "", "write the rail evidence for tevuctl coverage here");
  std::string* pristine = fs.String("pristine", "",
                                    "copy the sealed journal here BEFORE tampering, so the "
                                    "operator CLI can reconcile the verified bytes");
  std::string* tenant = fs.String("tenant", d.tenant, "tenant id");
  std::string* sponsor = fs.String(
      "sponsor", d.sponsor, "accountable manager of the work (the flag keeps its historical name)");
  std::string* op =
      fs.String("operator", d.operator_id, "operator who decides the approval through the console");
  std::string* agent = fs.String("agent", d.agent, "agent that performs the work");
  std::string* settle = fs.String("settle-capability", d.settle_cap,
                                  "enforced capability used for the budget and idempotency steps");
  std::string* review = fs.String("review-capability", d.review_cap,
                                  "capability whose policy requires an approval by a person");
  std::string* observe = fs.String("observe-capability", d.observe_cap,
                                   "pass_through capability used for the observation step");
  std::string* widen = fs.String("widen-capability", d.widen_cap,
                                 "capability the access-request step asks for at its registered "
                                 "tier");
  std::string* resource =
      fs.String("resource", d.resource_id,
                "resource id registered in the registry file that the permission step reads back");
  base::Duration* window = fs.Duration(
      "observation-window", d.observation_window,
      "how long an intent under pass_through custody may be reported through /v1/observe "
      "(ADR-012)");
  std::string* version = fs.String("version", d.version, "capability version, pinned");
  double* budget = fs.Float64("budget", d.budget_usd,
                              "work budget in USD; only 50 is accepted, the budget the "
                              "walk-through's expected figures are computed from");
  base::Duration* deadline = fs.Duration("deadline", d.deadline, "work deadline, from now");
  // The pointers above hold the defaults until Parse has filled them in, so cfg is built from them
  // only afterwards.
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  PlatformDemoConfig cfg{.registry_path = *registry,
                         .store_dir = *store,
                         .master_key_path = *master_key,
                         .auth_key_path = *auth_key,
                         .witness_key_path = *witness_key,
                         .state_dir = *state,
                         .evidence_path = *evidence,
                         .pristine_dir = *pristine,
                         .tenant = *tenant,
                         .sponsor = *sponsor,
                         .operator_id = *op,
                         .agent = *agent,
                         .settle_cap = *settle,
                         .review_cap = *review,
                         .observe_cap = *observe,
                         .widen_cap = *widen,
                         .resource_id = *resource,
                         .version = *version,
                         .budget_usd = *budget,
                         .deadline = *deadline,
                         .observation_window = *window};
  // The steps check fixed figures (a $45.00 action refused with 30.00 of
  // 50.00 remaining), so another budget would fail them for no fault of the
  // platform's.
  if (cfg.budget_usd != PlatformDemoConfig{}.budget_usd) {
    // The comparison is exact, which works because both sides are whole-number figures: "50" and
    // "50.0" pass, 49.99 and "nan" do not.
    io.err << Sprintf(
        "tevuctl demo-platform: --budget must be %.2f: the demonstration's expected figures "
        "assume it (got %v)\n",
        PlatformDemoConfig{}.budget_usd, cfg.budget_usd);
    return 2;
  }
  // Zero is refused along with negative values, since a window of no length would leave no time to
  // report an observation.
  if (cfg.observation_window <= base::Duration()) {
    return Fail(io, 2, "tevuctl demo-platform: --observation-window must be positive");
  }
  const std::pair<std::string_view, const std::string*> required[] = {
      {"--registry", &cfg.registry_path},       {"--store", &cfg.store_dir},
      {"--master-key", &cfg.master_key_path},   {"--auth-key", &cfg.auth_key_path},
      {"--witness-key", &cfg.witness_key_path}, {"--state", &cfg.state_dir}};
  for (const auto& [name, value] : required) {
    // A value of nothing but spaces counts as missing, so it is refused here by the flag's name
    // and not later as an odd path. The two output flags, --evidence and --pristine, are not in
    // this list because they are optional.
    if (base::text::TrimSpace(*value).empty()) {
      io.err << Sprintf("tevuctl demo-platform: %s is required\n", name);
      return 2;
    }
  }
  // The credential is read from custody, never stored: a mistyped custody
  // directory is an error, not a new store.
  const StoreFlag custody[] = {{"store", cfg.store_dir, fsutil::StoreKind::kCustody}};
  // The two checks run in turn and the first refusal is kept: the directory must not be another
  // kind of store, and it must exist.
  Result<void> held = CheckStoreFlags(custody, io.fs);
  if (held) held = RequireStoreDir(cfg.store_dir, "custody directory", io.fs);
  if (!held) return Fail(io, 2, "tevuctl demo-platform: ", held.error().Message());
  // Every output is judged before the run writes anything: none may name,
  // hold or lie inside an input or a store of the run, nor another output.
  const RunInput inputs[] = {{"registry", cfg.registry_path},       {"store", cfg.store_dir},
                             {"master-key", cfg.master_key_path},   {"auth-key", cfg.auth_key_path},
                             {"witness-key", cfg.witness_key_path}, {"state", cfg.state_dir},
                             {"pristine", cfg.pristine_dir}};
  // The state is where the stores are made: a directory of its own.
  const std::span<const RunInput> read(inputs, 5);
  // The span holds the first five inputs and so leaves out the state directory itself, which would
  // otherwise clash with itself. The order of the inputs array matters for this reason: state has
  // to stay sixth.
  Result<void> state_ok = CheckStoreDirFlag("state", cfg.state_dir, read, io.fs);
  if (state_ok) state_ok = CheckStateDir(cfg.state_dir, io.fs);
  if (!state_ok) return Fail(io, 2, "tevuctl demo-platform: ", state_ok.error().Message());
  if (!cfg.evidence_path.empty()) {
    // The evidence file is compared with all seven entries, the state and pristine directories
    // included. The checked result is kept in cfg.evidence_file for the run.
    Result<fsutil::OutputFile> ok = CheckOutputDocumentFlag(
        "evidence", cfg.evidence_path, fsutil::DocumentKind::kRailEvidence, inputs, io.fs);
    if (!ok) return Fail(io, 2, "tevuctl demo-platform: ", ok.error().Message());
    cfg.evidence_file = *std::move(ok);
  }
  if (!cfg.pristine_dir.empty()) {
    // The pristine entry is the last of the seven, so dropping one leaves the six others and keeps
    // the path from being compared with itself. The evidence path is not in that array and gets a
    // check of its own.
    const std::span<const RunInput> others(inputs, std::size(inputs) - 1);
    const RunInput evidence[] = {{"evidence", cfg.evidence_path}};
    Result<void> ok = CheckOutputApart("pristine", cfg.pristine_dir, others, io.fs);
    if (ok) ok = CheckOutputApart("pristine", cfg.pristine_dir, evidence, io.fs);
    // The target directory itself is judged last, once its path is known to be apart from the
    // inputs and the evidence file.
    if (ok) ok = demo::CheckPristineTarget(cfg.pristine_dir, io.fs);
    if (!ok) return Fail(io, 2, "tevuctl demo-platform: ", ok.error().Message());
  }
  // cfg is moved into the demo here, so the code after this line must read the configuration
  // through demo.
  PlatformDemo demo(io.out, std::move(cfg));
  if (Result<void> r = RunPlatformDemo(demo, io.fs, io.clock); !r) {
    return Fail(io, 1, "tevuctl demo-platform: ", r.error().Message());
  }
  return 0;
}

}  // namespace tevu::tevuctl::demo_platform
