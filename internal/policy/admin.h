// One tenant's two-administrator policy change workflow: an administrator
// saves a draft, the draft is simulated against stated expectations, a second
// administrator reviews it, and publication writes the next signed envelope
// at the startup path. The running process keeps its active bundle; every
// answer reports what is staged on disk and whether a restart is needed.
//
//   Admin admin(AdminConfig{.tenant_id = "t1", .directory = dir, .bundle_path = path,
//                           .keys = keys, .active = active, .active_version = 3,
//                           .authorize = IsPolicyAdmin, .fs = fs});
//   Result<AdminSnapshot> s = admin.Read("t1", "alice");
//   s = admin.Save("t1", "alice", s->draft.revision, rules, "tighten spend");
//   s = admin.Simulate("t1", "alice", s->draft.revision, cases);
//   s = admin.Review("t1", "bob", s->draft.revision, "checked the scenarios");
//   s = admin.Publish(nullptr, "t1", "bob", s->draft.revision, "ship it");
//
// The whole workflow lives in DIRECTORY/"policy-admin.json". Every operation
// holds the instance mutex and, across processes, the lock file of the
// startup envelope (the same lock WriteEnvelope takes) from before it reads
// the record until after it has written it; a busy lock fails at once with
// ErrAdminConflict(). Refusals wrap ErrAdminInvalid(), ErrAdminConflict() or
// ErrAdminPermission(); other errors (persistence, a record that fails
// verification, envelope refusals) are returned as they are.
#ifndef TEVU_INTERNAL_POLICY_ADMIN_H_
#define TEVU_INTERNAL_POLICY_ADMIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/policy/bundle.h"
#include "internal/policy/decision.h"
#include "internal/policy/envelope.h"
#include "internal/signing/context.h"
#include "internal/signing/signing.h"
#include "internal/types/codec_fwd.h"

namespace tevu::policy {

inline constexpr std::string_view kAdminFileName = "policy-admin.json";

// One history entry.
struct AdminEvent {
  uint64_t revision = 0;  // the n-th event has revision n
  std::string kind;       // "draft", "simulate", "review" or "publish"
  std::string actor_id;
  std::string hash;  // the draft's hash after the change
  base::Time at;     // UTC
  std::string reason;

  friend bool operator==(const AdminEvent&, const AdminEvent&) = default;
};

// A simulation scenario with its expectations.
struct AdminCase {
  std::string name;  // 1 to 256 bytes
  Request request;   // its tenant is replaced by the configured tenant
  bool allowed = false;
  bool approval = false;
  bool dual_control = false;
  bool step_up = false;

  friend bool operator==(const AdminCase&, const AdminCase&) = default;
};

struct AdminResult {
  AdminCase scenario;  // key "case"
  Decision decision;
  bool matches = false;  // all four expectations equal the decision's flags

  friend bool operator==(const AdminResult&, const AdminResult&) = default;
};

struct AdminPublication {
  Envelope envelope;
  std::string hash;       // the envelope's content hash
  std::string base_hash;  // content hash of the envelope on disk when prepared
  std::string actor_id;   // the publisher

  friend bool operator==(const AdminPublication&, const AdminPublication&) = default;
};

// The content of "policy-admin.json".
struct AdminDraft {
  std::string tenant_id;
  uint64_t revision = 0;  // equals the number of events
  std::vector<Rule> rules;
  std::string hash;
  std::string base_hash;
  std::string author;
  std::string reviewer;
  std::string simulation_hash;
  base::List<AdminResult> results;  // nil until simulated
  std::optional<AdminPublication> publication;
  std::vector<AdminEvent> events;

  friend bool operator==(const AdminDraft&, const AdminDraft&) = default;
};

// The answer of every operation.
struct AdminSnapshot {
  AdminDraft draft;
  std::string active_hash;
  uint64_t active_version = 0;
  uint64_t staged_version = 0;  // 0 when no envelope is on disk
  std::string staged_hash;
  bool staged_on_disk = false;
  bool restart_required = false;
};

const base::json::RecordCodec<AdminEvent>& JsonCodec(const AdminEvent*);
const base::json::RecordCodec<AdminCase>& JsonCodec(const AdminCase*);
const base::json::RecordCodec<AdminResult>& JsonCodec(const AdminResult*);
const base::json::RecordCodec<AdminPublication>& JsonCodec(const AdminPublication*);
const base::json::RecordCodec<AdminDraft>& JsonCodec(const AdminDraft*);
const base::json::RecordCodec<AdminSnapshot>& JsonCodec(const AdminSnapshot*);

// Answers whether `actor` is an authorised policy administrator of `tenant`;
// an error means no.
using AuthorizeFunc =
    std::function<base::Result<void>(std::string_view tenant, std::string_view actor)>;

// Everything the owner of an Admin supplies. A missing `authorize` rejects
// every actor; a missing `keys` refuses every envelope and publication; a
// missing `active` stands for a process without a bundle (empty hash).
struct AdminConfig {
  std::string tenant_id;
  std::string directory;
  std::string bundle_path;
  std::shared_ptr<const signing::KeyStore> keys;
  std::shared_ptr<const Bundle> active;
  uint64_t active_version = 0;
  AuthorizeFunc authorize;
  // The file system of the record, the bundle and its lock. Must outlive the
  // Admin.
  fsutil::FileSystem& fs;
};

class Admin {
 public:
  explicit Admin(AdminConfig config) : config_(std::move(config)) {}

  // The current snapshot; writes nothing.
  [[nodiscard]] base::Result<AdminSnapshot> Read(std::string_view tenant, std::string_view actor);
  // Replaces the draft with `rules` (1 to 500, bounded texts, compiling).
  [[nodiscard]] base::Result<AdminSnapshot> Save(std::string_view tenant, std::string_view actor,
                                                 uint64_t revision, const std::vector<Rule>& rules,
                                                 std::string_view reason);
  // Evaluates 1 to 50 scenarios against the draft and stores the results.
  [[nodiscard]] base::Result<AdminSnapshot> Simulate(std::string_view tenant,
                                                     std::string_view actor, uint64_t revision,
                                                     const std::vector<AdminCase>& cases);
  // Records `actor`, who must not be the author, as reviewer of the draft.
  [[nodiscard]] base::Result<AdminSnapshot> Review(std::string_view tenant, std::string_view actor,
                                                   uint64_t revision, std::string_view reason);
  // Signs the reviewed draft as the next envelope and writes it to the
  // startup path, in two phases (prepared in the record, then written), so an
  // interrupted publication is finished by calling Publish again.
  [[nodiscard]] base::Result<AdminSnapshot> Publish(const signing::Context* ctx,
                                                    std::string_view tenant, std::string_view actor,
                                                    uint64_t revision, std::string_view reason);

 private:
  struct Disk {
    std::optional<Envelope> envelope;
    std::string hash;
  };
  using Step = std::function<base::Result<void>(AdminDraft&, const std::string& canonical)>;

  fsutil::FileSystem& Files() const { return config_.fs; }

  base::Result<void> Check(std::string_view tenant, std::string_view actor) const;
  base::Result<AdminSnapshot> Change(std::string_view tenant, std::string_view actor,
                                     uint64_t revision, std::string_view kind,
                                     std::string_view reason, const Step& step);
  base::Result<AdminDraft> ReadDraft() const;
  base::Result<void> WriteDraft(const AdminDraft& draft) const;
  base::Result<Disk> DiskEnvelope() const;
  base::Result<AdminSnapshot> Snapshot(const AdminDraft& draft) const;
  base::Result<void> PublishStep(const signing::Context* ctx, std::string_view actor,
                                 AdminDraft& draft, const std::string& canonical);
  std::string ActiveHash() const;

  const AdminConfig config_;
  std::mutex mu_;  // serialises every operation of this instance
};

}  // namespace tevu::policy

#endif  // TEVU_INTERNAL_POLICY_ADMIN_H_
