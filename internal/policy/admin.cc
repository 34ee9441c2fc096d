/*
 * Takes one tenant's policy draft through saving, simulation, review by a second administrator and
 * publication, keeping the draft and its event history in one JSON record. The four changes share
 * Change, which checks authority, takes the mutex and the bundle file's lock, rereads the record,
 * compares the caller's revision, runs the operation's own step and writes the record back with
 * one more event. ReadDraft recomputes hashes and simulation results, so a record that contradicts
 * itself is refused. Publishing replaces the startup bundle file but not the active policy in
 * memory; a snapshot says when a restart is needed.
 */
#include "internal/policy/admin.h"

#include <cmath>
#include <memory>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::policy {

using base::Error;
using base::Result;
using base::text::Errorf;

// The keys in these codecs are the format of the record on disk, so a renamed key would no longer
// match records already written. Each codec is a local static, built once even when several
// threads make the first call together.
const base::json::RecordCodec<AdminEvent>& JsonCodec(const AdminEvent*) {
  static const base::json::RecordCodec<AdminEvent> codec("policy.AdminEvent",
                                                         {
                                                             {"revision", &AdminEvent::revision},
                                                             {"kind", &AdminEvent::kind},
                                                             {"actor_id", &AdminEvent::actor_id},
                                                             {"hash", &AdminEvent::hash},
                                                             {"at", &AdminEvent::at},
                                                             {"reason", &AdminEvent::reason},
                                                         });
  return codec;
}

const base::json::RecordCodec<AdminCase>& JsonCodec(const AdminCase*) {
  static const base::json::RecordCodec<AdminCase> codec(
      "policy.AdminCase", {
                              {"name", &AdminCase::name},
                              {"request", &AdminCase::request},
                              {"allowed", &AdminCase::allowed},
                              {"approval", &AdminCase::approval},
                              {"dual_control", &AdminCase::dual_control},
                              {"step_up", &AdminCase::step_up},
                          });
  return codec;
}

// The JSON key is "case", which is a reserved word in C++ and cannot name a member; hence
// scenario.
const base::json::RecordCodec<AdminResult>& JsonCodec(const AdminResult*) {
  static const base::json::RecordCodec<AdminResult> codec("policy.AdminResult",
                                                          {
                                                              {"case", &AdminResult::scenario},
                                                              {"decision", &AdminResult::decision},
                                                              {"matches", &AdminResult::matches},
                                                          });
  return codec;
}

// base_hash is the content hash of the bundle file the publication was prepared against, empty
// when there was no file. PublishStep compares it with the file again when it resumes.
const base::json::RecordCodec<AdminPublication>& JsonCodec(const AdminPublication*) {
  static const base::json::RecordCodec<AdminPublication> codec(
      "policy.AdminPublication", {
                                     {"envelope", &AdminPublication::envelope},
                                     {"hash", &AdminPublication::hash},
                                     {"base_hash", &AdminPublication::base_hash},
                                     {"actor_id", &AdminPublication::actor_id},
                                 });
  return codec;
}

// Three hashes tie the draft together: hash stands for the rules, simulation_hash is a copy of
// hash taken when a simulation ran, and base_hash names the bundle file found at the time of
// saving. The draft counts as simulated while the first two are equal.
const base::json::RecordCodec<AdminDraft>& JsonCodec(const AdminDraft*) {
  static const base::json::RecordCodec<AdminDraft> codec(
      "policy.AdminDraft", {
                               {"tenant_id", &AdminDraft::tenant_id},
                               {"revision", &AdminDraft::revision},
                               {"rules", &AdminDraft::rules},
                               {"hash", &AdminDraft::hash},
                               {"base_hash", &AdminDraft::base_hash},
                               {"author", &AdminDraft::author},
                               {"reviewer", &AdminDraft::reviewer},
                               {"simulation_hash", &AdminDraft::simulation_hash},
                               {"results", &AdminDraft::results},
                               {"publication", &AdminDraft::publication},
                               {"events", &AdminDraft::events},
                           });
  return codec;
}

// The active fields describe the policy this process was configured with, the staged ones what the
// bundle file holds now. After a publication they differ until a restart.
const base::json::RecordCodec<AdminSnapshot>& JsonCodec(const AdminSnapshot*) {
  static const base::json::RecordCodec<AdminSnapshot> codec(
      "policy.AdminSnapshot", {
                                  {"draft", &AdminSnapshot::draft},
                                  {"active_hash", &AdminSnapshot::active_hash},
                                  {"active_version", &AdminSnapshot::active_version},
                                  {"staged_version", &AdminSnapshot::staged_version},
                                  {"staged_hash", &AdminSnapshot::staged_hash},
                                  {"staged_on_disk", &AdminSnapshot::staged_on_disk},
                                  {"restart_required", &AdminSnapshot::restart_required},
                              });
  return codec;
}

namespace {

// The error texts of ValidateAdminRules and Simulate spell out 500 and 50, so they have to change
// together with this bound and the next.
constexpr size_t kMaxRules = 500;
constexpr size_t kMaxCases = 50;
// Change refuses the event after the 500th. Events are never dropped to make room, since
// VerifyAdminHistory needs them complete.
constexpr size_t kMaxEvents = 500;
// This bound and the other text bounds count bytes, not characters.
constexpr size_t kMaxCapability = 512;
constexpr size_t kMaxRuleID = 256;
constexpr size_t kMaxDenyReason = 4096;
constexpr size_t kMaxReason = 4096;
constexpr size_t kMaxCaseName = 256;
// Counts the newline WriteDraft adds. Writing and reading apply the same bound, so a record that
// could be written is not refused for its size later.
constexpr size_t kMaxRecordBytes = 8 * 1024 * 1024;

// The times of the administrative history, the instant a simulation
// evaluates at and the issue time of a published envelope are read from the
// system clock: an Admin is configured without a clock of its own.
base::Time NowUTC() { return base::SystemClockInstance().Now().UTC(); }

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// The finiteness test is needed beside the sign test: NaN < 0 is false, so NaN would otherwise
// pass as an amount.
bool BadAmount(double v) { return !std::isfinite(v) || v < 0; }

Result<void> ValidateAdminRules(const std::vector<Rule>& rules) {
  if (rules.empty() || rules.size() > kMaxRules) {
    return Errorf("%w: between 1 and 500 rules required", ErrAdminInvalid());
  }
  for (const Rule& r : rules) {
    // The rule id and the deny reason may be empty; the capability must hold more than white
    // space.
    if (Blank(r.capability) || r.capability.size() > kMaxCapability ||
        r.rule_id.size() > kMaxRuleID || r.deny_reason.size() > kMaxDenyReason) {
      return Errorf("%w: bounded rule IDs, capabilities and reasons required", ErrAdminInvalid());
    }
    if (BadAmount(r.require_human_approval_above_usd) ||
        BadAmount(r.require_dual_control_above_usd)) {
      return Errorf("%w: thresholds must be finite and nonnegative; zero disables a threshold",
                    ErrAdminInvalid());
    }
  }
  // Compiled for the verdict alone; Save compiles again under the lock. The cause is passed on as
  // text, so the error Is ErrAdminInvalid and does not wrap the compiler's own error.
  if (Result<Bundle> b = Compile(rules); !b) {
    return Errorf("%w: %v", ErrAdminInvalid(), b.error().Message());
  }
  return {};
}

Result<void> ValidateAdminCase(const AdminCase& c) {
  // Compared as a signed number, so that both ends of the accepted range, 0 to 4, can be tested.
  const int64_t tier = static_cast<int64_t>(c.request.tier);
  if (c.name.empty() || c.name.size() > kMaxCaseName || Blank(c.request.capability) ||
      c.request.capability.size() > kMaxCapability || BadAmount(c.request.amount_usd) || tier < 0 ||
      tier > 4) {
    return Errorf("%w: invalid simulation scenario", ErrAdminInvalid());
  }
  return {};
}

// The four flags must agree in both directions: an approval the case did not expect fails it just
// as a missing one does. The rest of the decision, such as its time, does not count.
bool MatchesAdminCase(const AdminCase& c, const Decision& d) {
  return c.allowed == d.allowed && c.approval == d.requires_approval &&
         c.dual_control == d.requires_dual_control && c.step_up == d.requires_step_up;
}

// The history has no gaps: the revision equals the number of events, and the event at index i has
// revision i + 1. At revision 3 there are exactly the events 1, 2 and 3, so a removed or reordered
// event is noticed.
Result<void> VerifyAdminHistory(const AdminDraft& d, std::string_view tenant) {
  if (d.tenant_id != tenant || d.revision != d.events.size()) {
    return Error::New("policy: administrative state does not match tenant/revision");
  }
  for (size_t i = 0; i < d.events.size(); ++i) {
    const AdminEvent& e = d.events[i];
    if (e.revision != i + 1 || e.actor_id.empty() || e.at.IsZero() || e.hash.empty()) {
      return Error::New("policy: administrative history is inconsistent");
    }
  }
  return {};
}

// Replays each saved scenario against the saved rules instead of relying on the stored outcome. It
// evaluates at the saved decided_at, because the whole decision is compared and another instant
// could give another one.
Result<void> VerifyAdminSimulation(const AdminDraft& d, const Bundle& bundle) {
  // Not simulated since the last Save, so there is nothing to replay.
  if (d.simulation_hash.empty()) return {};
  if (d.simulation_hash != d.hash || d.results.empty()) {
    return Error::New("policy: simulation is not bound to this draft");
  }
  for (const AdminResult& r : d.results) {
    // Simulate puts the draft's tenant into each scenario, so a different one here was not written
    // by it.
    if (r.scenario.request.tenant_id != d.tenant_id || r.decision.decided_at.IsZero()) {
      return Error::New("policy: simulation scope is invalid");
    }
    Decision again = bundle.Evaluate(r.scenario.request, r.decision.decided_at);
    if (again != r.decision || r.matches != MatchesAdminCase(r.scenario, again)) {
      return Error::New("policy: simulation result does not match the saved rules");
    }
  }
  return {};
}

// The conditions for publishing: an author, a different reviewer, and a simulation of exactly
// these rules with all expectations met. Save clears the reviewer and the simulation, and Simulate
// clears the reviewer, so a change after the review has to pass through here afresh.
Result<void> RequireReviewedSimulation(const AdminDraft& d) {
  if (d.author.empty() || d.reviewer.empty() || d.reviewer == d.author ||
      d.simulation_hash != d.hash) {
    return Errorf("%w: reviewed simulation required", ErrAdminInvalid());
  }
  // The loop below passes an empty list, so a draft without results must be refused here.
  if (d.results.empty()) {
    return Errorf("%w: passing simulation scenarios are required", ErrAdminInvalid());
  }
  for (const AdminResult& r : d.results) {
    if (!r.matches) return Errorf("%w: a simulation expectation failed", ErrAdminInvalid());
  }
  return {};
}

// A file lock held for one operation, released on every path.
class LockGuard {
 public:
  explicit LockGuard(std::unique_ptr<fsutil::File> f) : f_(std::move(f)) {}
  // Moving leaves the source's pointer null, so one guard alone closes the file. The move is what
  // lets the guard travel inside LockedBundle and Result.
  LockGuard(LockGuard&&) noexcept = default;
  ~LockGuard() {
    // Closing the file gives up the lock. A destructor has no way to report an error, so the
    // result is dropped.
    if (f_) (void)f_->Close();
  }

 private:
  std::unique_ptr<fsutil::File> f_;
};

// The bundle file locked under its canonical path, held until destroyed.
struct LockedBundle {
  std::string path;
  LockGuard release;
};

// The path is made canonical before locking, so that different spellings of one bundle path meet
// at the same lock. The caller gets that path along with the lock, because PublishStep must write
// under the name that was locked.
Result<LockedBundle> LockBundle(const std::string& bundle_path, fsutil::FileSystem& fs) {
  Result<std::string> canonical = internal_envelope::CanonicalBundlePath(bundle_path, fs);
  if (!canonical) return std::move(canonical).error();
  Result<std::unique_ptr<fsutil::File>> lock = internal_envelope::LockBundlePath(*canonical, fs);
  if (!lock) return std::move(lock).error();
  return LockedBundle{.path = std::move(*canonical), .release = LockGuard(std::move(*lock))};
}

}  // namespace

// A hash of the compiled rules, to be compared with BundleHash. It is not comparable with an
// envelope's ContentHash, which is what Disk::hash holds.
std::string Admin::ActiveHash() const { return BundleHash(config_.active.get()); }

// With no authorize function configured every request is refused, so a forgotten setting closes
// the interface instead of opening it. A wrong tenant or an empty actor is ErrAdminInvalid; a lack
// of authority is ErrAdminPermission. Review and PublishStep also call this for people other than
// the caller.
Result<void> Admin::Check(std::string_view tenant, std::string_view actor) const {
  if (tenant != config_.tenant_id || actor.empty()) {
    return Errorf("%w: verified tenant and actor required", ErrAdminInvalid());
  }
  if (!config_.authorize) {
    return Errorf("%w: %v", ErrAdminPermission(), "no administrator authority is configured");
  }
  if (Result<void> a = config_.authorize(tenant, actor); !a) {
    return Errorf("%w: %v", ErrAdminPermission(), a.error().Message());
  }
  return {};
}

// Without a record the draft starts from the active rules and their hash, with no events. Both
// callers hold the mutex and the bundle lock, so the record does not change under them between
// this read and a following write by another holder of that lock.
Result<AdminDraft> Admin::ReadDraft() const {
  AdminDraft d;
  d.tenant_id = config_.tenant_id;
  d.rules = Rules(config_.active.get());
  d.hash = ActiveHash();
  const std::string path = base::fs::Join(config_.directory, kAdminFileName);
  // Read one byte past the bound, so that a larger record is refused
  // rather than read whole; a FIFO or a device is refused, never waited on.
  Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxRecordBytes, Files());
  if (!data) {
    // Only a missing file means a fresh start. Any other failure is reported, since treating it as
    // empty would let the next change overwrite an existing history.
    if (base::Is(data.error(), base::fs::ErrNotExist())) return d;
    return std::move(data).error();
  }
  if (data->size() > kMaxRecordBytes) {
    return Error::New("policy: administrative record exceeds limit");
  }
  Result<base::json::ParseResult> parsed = base::json::ParseNext(*data);
  if (!parsed) return std::move(parsed).error();
  if (auto r = base::json::DecodeInto(parsed->value, d, base::json::DecodeMode::kStrict,
                                      std::string_view(*data).substr(0, parsed->consumed));
      !r) {
    return std::move(r).error();
  }
  // ParseNext stops after one value, so the rest is examined here. The newline from WriteDraft
  // passes as white space; a second JSON value does not.
  for (size_t i = parsed->consumed; i < data->size(); ++i) {
    if (!base::json::IsSpace(static_cast<unsigned char>((*data)[i]))) {
      return Error::New("policy: trailing data in administrative state");
    }
  }
  if (auto h = VerifyAdminHistory(d, config_.tenant_id); !h) return std::move(h).error();
  // Compiling the saved rules ties them to the saved hash, so rules altered without their hash are
  // refused. The result is then used to replay the simulation.
  Result<Bundle> b = Compile(d.rules);
  if (!b || b->BundleHash() != d.hash) {
    return Error::New("policy: administrative rule commitment is invalid");
  }
  if (auto s = VerifyAdminSimulation(d, *b); !s) return std::move(s).error();
  return d;
}

// Replaces the whole record in one step through a temporary file, so the history is rewritten with
// each change.
Result<void> Admin::WriteDraft(const AdminDraft& draft) const {
  Result<std::string> doc = base::json::Encode(draft);
  if (!doc) return std::move(doc).error();
  // The 1 is the newline appended below. A record of exactly the bound is accepted, as it is in
  // ReadDraft.
  if (doc->size() + 1 > kMaxRecordBytes) {
    return Error::New("policy: administrative history exceeds limit");
  }
  // Eight random bytes become 16 hex digits in the temporary name, so a file left by an
  // interrupted write is not in the way of the next one.
  Result<std::string> suffix = base::crypto::RandomBytes(8);
  if (!suffix) return std::move(suffix).error();
  Result<void> r = fsutil::ReplaceFile(
      base::fs::Join(config_.directory, kAdminFileName), *doc + "\n",
      {.temp_name = ".policy-admin-" + base::encoding::HexEncode(*suffix)}, Files());
  if (r) return r;
  const Error& cause = r.error().Unwrapped()[0];
  // If the temporary file could not even be created, the old record is untouched and the plain
  // cause is returned. At a later stage the new record may or may not be in place, so the caller
  // is told to read again: the revision it holds may be out of date.
  if (base::As<fsutil::ReplaceFailure>(r.error())->stage == fsutil::ReplaceStage::kCreate) {
    return cause;
  }
  return Errorf("policy: administrative persistence uncertain; refresh before retrying: %w", cause);
}

// Reads the bundle file and places its version against the active one. With version 5 active, a
// file at 5 must compile to the active rules, one at 4 is a conflict, and one at 6 is a staged
// bundle. A missing file is accepted only when the active version is 0, and then gives an empty
// Disk.
Result<Admin::Disk> Admin::DiskEnvelope() const {
  Result<std::string> data =
      fsutil::ReadFileAtMost(config_.bundle_path, internal_envelope::kMaxBundleFileBytes, Files());
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrNotExist())) {
      if (config_.active_version == 0) return Disk{};
      return Errorf("%w: accepted startup bundle is missing", ErrAdminConflict());
    }
    return std::move(data).error();
  }
  if (data->size() > internal_envelope::kMaxBundleFileBytes) {
    return Errorf("policy: read bundle %s: larger than %d bytes", config_.bundle_path,
                  internal_envelope::kMaxBundleFileBytes);
  }
  Result<Envelope> env = ParseEnvelope(*data);
  if (!env) return std::move(env).error();
  // An empty Accepted is passed because the order of versions is decided below, against the active
  // version.
  if (auto v = VerifyEnvelope(&*env, config_.keys.get(), Accepted{}); !v) {
    return std::move(v).error();
  }
  if (env->version == config_.active_version) {
    Result<Bundle> b = env->Compile();
    if (!b || b->BundleHash() != ActiveHash()) {
      return Errorf("%w: startup artifact replaced the active version", ErrAdminConflict());
    }
  }
  if (env->version < config_.active_version) {
    return Errorf("%w: startup bundle is older than active policy", ErrAdminConflict());
  }
  Result<std::string> hash = env->ContentHash();
  if (!hash) return std::move(hash).error();
  return Disk{.envelope = std::move(*env), .hash = std::move(*hash)};
}

Result<AdminSnapshot> Admin::Snapshot(const AdminDraft& draft) const {
  AdminSnapshot s;
  s.draft = draft;
  s.active_hash = ActiveHash();
  s.active_version = config_.active_version;
  Result<Disk> disk = DiskEnvelope();
  if (!disk) return std::move(disk).error();
  if (disk->envelope.has_value()) {
    s.staged_version = disk->envelope->version;
    s.staged_hash = disk->hash;
    Result<Bundle> b = disk->envelope->Compile();
    if (!b) return std::move(b).error();
    // False only when both the version and the rules are the active ones. With version 3 active, a
    // file at version 4 needs a restart even if its rules are the same.
    s.restart_required =
        !(s.staged_version == config_.active_version && b->BundleHash() == s.active_hash);
  }
  // Compares content hashes, so it is true just when the file holds this draft's own envelope. It
  // is false while a prepared publication has not been written yet, and Save uses that to
  // recognise a pending one.
  s.staged_on_disk = draft.publication.has_value() && !s.staged_hash.empty() &&
                     draft.publication->hash == s.staged_hash;
  return s;
}

// The frame around Save, Simulate, Review and Publish. The step edits a local draft, so when it
// fails its edits are lost and no event is added; the exception is PublishStep, which saves the
// prepared envelope itself before it goes on.
Result<AdminSnapshot> Admin::Change(std::string_view tenant, std::string_view actor,
                                    uint64_t revision, std::string_view kind,
                                    std::string_view reason, const Step& step) {
  if (auto c = Check(tenant, actor); !c) return std::move(c).error();
  if (Blank(reason) || reason.size() > kMaxReason) {
    return Errorf("%w: bounded reason required", ErrAdminInvalid());
  }
  // The mutex comes before the file lock here and in Read; a different order in one of them could
  // deadlock two threads. Locals are destroyed in reverse order, so the file lock is released
  // first, after the snapshot has been taken.
  std::lock_guard<std::mutex> hold(mu_);
  Result<LockedBundle> bundle = LockBundle(config_.bundle_path, Files());
  if (!bundle) return std::move(bundle).error();
  Result<AdminDraft> draft = ReadDraft();
  if (!draft) return std::move(draft).error();
  // A caller that read revision 3 while someone else moved the draft to 4 gets a conflict and has
  // to read again, instead of overwriting a change it has not seen.
  if (revision != draft->revision) return ErrAdminConflict();
  if (draft->events.size() >= kMaxEvents) {
    return Errorf("%w: archive this administrative history before further changes",
                  ErrAdminInvalid());
  }
  if (auto s = step(*draft, bundle->path); !s) return std::move(s).error();
  // The revision and the list of events must grow together, as VerifyAdminHistory demands:
  // revision 3 becomes 4 and the fourth event carries 4. The event takes its hash after the step,
  // so a save logs the hash of the new rules.
  draft->revision += 1;
  draft->events.push_back(AdminEvent{.revision = draft->revision,
                                     .kind = std::string(kind),
                                     .actor_id = std::string(actor),
                                     .hash = draft->hash,
                                     .at = NowUTC(),
                                     .reason = std::string(reason)});
  // In a publication the bundle file is already written by now. If this write fails without taking
  // effect, the record still has the old revision and the prepared envelope, so the same Publish
  // can be repeated and completes.
  if (auto w = WriteDraft(*draft); !w) return std::move(w).error();
  return Snapshot(*draft);
}

// Takes the same locks as a change, so it cannot see a publication halfway, with the bundle file
// replaced and the record not yet updated.
Result<AdminSnapshot> Admin::Read(std::string_view tenant, std::string_view actor) {
  if (auto c = Check(tenant, actor); !c) return std::move(c).error();
  std::lock_guard<std::mutex> hold(mu_);
  Result<LockedBundle> bundle = LockBundle(config_.bundle_path, Files());
  if (!bundle) return std::move(bundle).error();
  Result<AdminDraft> draft = ReadDraft();
  if (!draft) return std::move(draft).error();
  return Snapshot(*draft);
}

Result<AdminSnapshot> Admin::Save(std::string_view tenant, std::string_view actor,
                                  uint64_t revision, const std::vector<Rule>& rules,
                                  std::string_view reason) {
  // Needs no stored state, so bad rules are refused before a lock is taken or the record is read.
  if (auto v = ValidateAdminRules(rules); !v) return std::move(v).error();
  return Change(tenant, actor, revision, "draft", reason,
                [&](AdminDraft& d, const std::string&) -> Result<void> {
                  // A publication that is not in the bundle file is still pending, and the record
                  // holds its prepared envelope. Saving over it would lose that envelope, so
                  // editing waits until the file has it.
                  if (d.publication.has_value()) {
                    Result<AdminSnapshot> s = Snapshot(d);
                    if (!s) return std::move(s).error();
                    if (!s->staged_on_disk) {
                      return Errorf("%w: finish the pending publication before editing",
                                    ErrAdminConflict());
                    }
                  }
                  Result<Bundle> b = Compile(rules);
                  if (!b) return std::move(b).error();
                  Result<Disk> disk = DiskEnvelope();
                  if (!disk) return std::move(disk).error();
                  d.rules = b->Rules();
                  d.hash = b->BundleHash();
                  // Remembers which bundle file this draft was made against; PublishStep refuses
                  // to prepare an envelope if a different one is there by then.
                  d.base_hash = disk->hash;
                  d.author = std::string(actor);
                  // New rules void what was established for the old ones. A reviewer kept here
                  // would appear to have approved rules that person never saw.
                  d.reviewer.clear();
                  d.simulation_hash.clear();
                  d.results = base::List<AdminResult>();
                  d.publication.reset();
                  return {};
                });
}

Result<AdminSnapshot> Admin::Simulate(std::string_view tenant, std::string_view actor,
                                      uint64_t revision, const std::vector<AdminCase>& cases) {
  if (cases.empty() || cases.size() > kMaxCases) {
    return Errorf("%w: provide between 1 and 50 scenarios", ErrAdminInvalid());
  }
  // The caller gives no reason for a simulation, but Change refuses a blank one, so a fixed text
  // goes into the history.
  return Change(tenant, actor, revision, "simulate", "pure policy simulation",
                [&](AdminDraft& d, const std::string&) -> Result<void> {
                  if (d.publication.has_value()) {
                    return Errorf("%w: create a new draft before changing a published candidate",
                                  ErrAdminConflict());
                  }
                  Result<Bundle> b = Compile(d.rules);
                  if (!b) return std::move(b).error();
                  // One instant serves all scenarios of a run; it is stored in the decisions, and
                  // VerifyAdminSimulation replays them at it.
                  const base::Time now = NowUTC();
                  std::vector<AdminResult> results;
                  for (const AdminCase& c : cases) {
                    // One invalid scenario fails the whole step, so the results collected before
                    // it are not saved.
                    if (auto v = ValidateAdminCase(c); !v) return v;
                    AdminResult r{.scenario = c};
                    // Overwrites whatever tenant the caller put into the request;
                    // VerifyAdminSimulation refuses the record otherwise.
                    r.scenario.request.tenant_id = config_.tenant_id;
                    r.decision = b->Evaluate(r.scenario.request, now);
                    r.matches = MatchesAdminCase(r.scenario, r.decision);
                    // A failed expectation is saved as a result and is not an error of this call;
                    // Review and PublishStep refuse it later.
                    results.push_back(std::move(r));
                  }
                  d.results = base::List<AdminResult>(std::move(results));
                  // Binds the results to the present rules. The reviewer is cleared next because
                  // an earlier review was based on other results.
                  d.simulation_hash = d.hash;
                  d.reviewer.clear();
                  return {};
                });
}

Result<AdminSnapshot> Admin::Review(std::string_view tenant, std::string_view actor,
                                    uint64_t revision, std::string_view reason) {
  return Change(tenant, actor, revision, "review", reason,
                [&](AdminDraft& d, const std::string&) -> Result<void> {
                  // An empty author means that no draft has been saved yet. The author cannot also
                  // review, so a publication needs two different people.
                  if (d.author.empty() || d.author == actor) {
                    return Errorf(
                        "%w: review requires a different authorized administrator from the "
                        "author",
                        ErrAdminInvalid());
                  }
                  if (d.publication.has_value()) {
                    return Errorf("%w: candidate already published", ErrAdminConflict());
                  }
                  if (d.simulation_hash != d.hash || d.results.empty()) {
                    return Errorf("%w: simulate this exact draft before review", ErrAdminInvalid());
                  }
                  for (const AdminResult& r : d.results) {
                    if (!r.matches) {
                      return Errorf("%w: all simulation expectations must pass before review",
                                    ErrAdminInvalid());
                    }
                  }
                  // The author may have lost the administrator's right since saving, so it is
                  // asked for again; the present actor was checked by Change.
                  if (auto c = Check(config_.tenant_id, d.author); !c) return c;
                  d.reviewer = std::string(actor);
                  return {};
                });
}

// Works in two phases: sign an envelope and save it in the record, then write it to the bundle
// file. If the record already has a publication, the first phase is skipped and the saved envelope
// is checked and written, so a repeated call does not sign another version. Called from Change,
// under its locks.
Result<void> Admin::PublishStep(const signing::Context* ctx, std::string_view actor, AdminDraft& d,
                                const std::string& canonical) {
  if (auto r = RequireReviewedSimulation(d); !r) return r;
  // The author, the reviewer and the publisher must all hold the right now, not just when they
  // acted. Asked at the start and once more right before the bundle is written, because signing
  // and file access lie between.
  auto principals = [&]() -> Result<void> {
    for (std::string_view who : {std::string_view(d.author), std::string_view(d.reviewer), actor}) {
      if (auto c = Check(config_.tenant_id, who); !c) return c;
    }
    return {};
  };
  if (auto p = principals(); !p) return p;
  Result<Disk> disk = DiskEnvelope();
  if (!disk) return std::move(disk).error();
  const std::string& base_hash = disk->hash;

  if (!d.publication.has_value()) {
    if (base_hash != d.base_hash) {
      return Errorf(
          "%w: startup bundle changed since this draft was saved; create and review a fresh "
          "draft",
          ErrAdminConflict());
    }
    // The new version is one above the higher of the active and the staged one: active 3 with a
    // file at 5 gives 6, and active 0 with no file gives 1.
    uint64_t version_base = config_.active_version;
    if (disk->envelope.has_value() && disk->envelope->version > version_base) {
      version_base = disk->envelope->version;
    }
    // Adding one to the largest 64-bit value would wrap round to 0, a version below all earlier
    // ones.
    if (version_base == UINT64_MAX) {
      return Errorf("%w: version space exhausted", ErrAdminInvalid());
    }
    if (config_.keys == nullptr) {
      return Errorf("%w: %v", ErrAdminInvalid(), "no key store is configured");
    }
    Result<std::shared_ptr<const signing::Signer>> signer = config_.keys->Active(ctx);
    if (!signer) return std::move(signer).error();
    Result<Envelope> env = SignBundle(d.rules, version_base + 1, NowUTC(), signer->get());
    if (!env) return std::move(env).error();
    const Accepted prior = disk->envelope.has_value()
                               ? Accepted{.version = disk->envelope->version, .hash = base_hash}
                               : Accepted{};
    // Checked against the envelope now on disk before it is saved, so that one which could not
    // follow it does not enter the record.
    if (auto v = VerifyEnvelope(&*env, config_.keys.get(), prior); !v) return v;
    Result<std::string> content = env->ContentHash();
    if (!content) return std::move(content).error();
    d.publication = AdminPublication{.envelope = std::move(*env),
                                     .hash = std::move(*content),
                                     .base_hash = base_hash,
                                     .actor_id = std::string(actor)};
    // First phase: the signed envelope is recorded before it is written, so
    // an interrupted publication resumes with exactly this artifact.
    if (auto w = WriteDraft(d); !w) return w;
  }

  // A new and a resumed publication share the path from here on. In the resumed case the envelope
  // was read from the record, so its signature, hash and rules are all checked again.
  const AdminPublication& pub = *d.publication;
  if (pub.envelope.schema.empty() && pub.envelope.signature.empty()) {
    return Errorf("%w: missing prepared envelope", ErrAdminInvalid());
  }
  if (auto v = VerifyEnvelope(&pub.envelope, config_.keys.get(), Accepted{}); !v) return v;
  Result<std::string> content = pub.envelope.ContentHash();
  if (!content || *content != pub.hash) {
    return Errorf("%w: invalid prepared envelope commitment", ErrAdminInvalid());
  }
  // A valid signature does not show which rules the envelope carries; comparing the compiled hash
  // with the draft's ties it to what was reviewed.
  Result<Bundle> compiled = pub.envelope.Compile();
  if (!compiled || compiled->BundleHash() != d.hash) {
    return Errorf("%w: prepared envelope differs from reviewed draft", ErrAdminInvalid());
  }
  // Two states of the file are acceptable: the one the envelope was prepared against, when the
  // write has not happened, and this very envelope, when an earlier attempt wrote it but did not
  // finish the record. Anything else means another bundle was put there meanwhile.
  if (base_hash != pub.base_hash && base_hash != pub.hash) {
    return Errorf("%w: startup bundle changed since publication preparation", ErrAdminConflict());
  }
  if (auto p = principals(); !p) return p;
  // Written at the canonical path, the file the held lock is named after.
  return internal_envelope::WriteEnvelopeLocked(canonical, pub.envelope, Files());
}

Result<AdminSnapshot> Admin::Publish(const signing::Context* ctx, std::string_view tenant,
                                     std::string_view actor, uint64_t revision,
                                     std::string_view reason) {
  // The lambda may capture by reference because Change runs the step before it returns. This is
  // the one step that uses the canonical path it is given.
  return Change(tenant, actor, revision, "publish", reason,
                [&](AdminDraft& d, const std::string& canonical) {
                  return PublishStep(ctx, actor, d, canonical);
                });
}

}  // namespace tevu::policy
