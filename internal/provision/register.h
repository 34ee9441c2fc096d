// The grant register: every membership grant a provider confirmed, in one
// append-only file of JSON lines, replayed and checked when it is opened and
// held in memory until it is closed.
//
//   auto store = provision::NewFileStore("/var/lib/tevu/grants/grants.jsonl", fs);
//   if (!store) return store.error();   // "... is already open by another writer"
//   auto g = provision::GrantFor(req, plan, result, clock.Now());
//   if (g) (void)(*store)->Register(*g);
//
// Register file, one compact JSON object per line:
//   {"version":1,"op":"register"|"transition","tenant_id":..,"grant_id":..,"grant":{..}}
// where "grant" holds the whole grant after the change under snake_case
// keys ("grant_id" ... "secret_ref_location"; empty optional keys left out).
// "store.lock" in the register's directory is held exclusively from open to
// close.
//
// Durability: a line counts as written once an append reported it, that is
// once the line and its newline are in the file and the file and directory
// are flushed. An unterminated last line is therefore never a written one:
// an append that was interrupted left it, and the next open sets it aside
// in a side file (PATH.torn-<ns>) and cuts the register back to the last
// newline. An append whose outcome is unknown latches the store: every
// later change is refused until the register is reopened.
#ifndef TEVU_INTERNAL_PROVISION_REGISTER_H_
#define TEVU_INTERNAL_PROVISION_REGISTER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/provision/plan.h"
#include "internal/provision/request.h"

namespace tevu::provision {

enum class State : int { kGranted = 0, kRevoked = 1 };
std::string String(State s);  // "granted", "revoked", else "unknown(N)"
bool StateValid(State s);

// One registered access grant. In command output it is written under its
// field names; the register file has its own line form.
struct Grant {
  std::string grant_id;
  std::string tenant_id;
  std::string provider;
  std::string target_kind;
  std::string target_id;
  std::string principal;
  std::string role;
  std::string owner;
  State state = State::kGranted;
  std::string provider_ref;
  base::Time created_at;
  base::Time updated_at;
  Spec spec;
  types::SecretRef secret_ref;

  // Failures wrap ErrBadRequest().
  [[nodiscard]] base::Result<void> Validate() const;
  // The request revoke and inspect hand to the broker (mode "grant").
  [[nodiscard]] base::Result<GrantRequest> Request() const;
};

const base::json::RecordCodec<Grant>& JsonCodec(const Grant*);

// The grant to register after an apply: only a confirmed applied or
// unchanged result of a grant-mode plan forms one.
[[nodiscard]] base::Result<Grant> GrantFor(const GrantRequest& req, const Plan& plan,
                                           const Result& res, base::Time now);

// The register's operations. Every grant handed out is a copy.
class Registry {
 public:
  virtual ~Registry() = default;
  // Tenant and id trimmed; ErrNotFound() when unknown.
  [[nodiscard]] virtual base::Result<Grant> Get(std::string_view tenant_id,
                                                std::string_view grant_id) = 0;
  // The grants whose tenant equals `tenant_id` exactly, by grant id.
  [[nodiscard]] virtual base::Result<std::vector<Grant>> List(std::string_view tenant_id) = 0;
  // ErrAlreadyRegistered() when the tenant and id are held.
  [[nodiscard]] virtual base::Result<Grant> Register(const Grant& g) = 0;
  // Sets the state (and the updated time when it changes); always appends.
  [[nodiscard]] virtual base::Result<Grant> Transition(std::string_view tenant_id,
                                                       std::string_view grant_id, State next) = 0;
};

struct FileStoreOptions {
  const base::Clock* clock = nullptr;  // dates transitions; the system clock when null
};

// The file register. Every operation runs under one mutex, appends
// included, so lines are written in the order of the changes.
class FileStore final : public Registry {
 public:
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  [[nodiscard]] base::Result<Grant> Get(std::string_view tenant_id,
                                        std::string_view grant_id) override;
  [[nodiscard]] base::Result<std::vector<Grant>> List(std::string_view tenant_id) override;
  [[nodiscard]] base::Result<Grant> Register(const Grant& g) override;
  [[nodiscard]] base::Result<Grant> Transition(std::string_view tenant_id,
                                               std::string_view grant_id, State next) override;
  // Releases the lock; a second Close does nothing. Operations after Close
  // are refused.
  [[nodiscard]] base::Result<void> Close();

  // The register file's path, trimmed.
  const std::string& path() const { return path_; }

  struct Impl;  // the state; defined in register.cc

 private:
  explicit FileStore(std::unique_ptr<Impl> impl, std::string path);
  friend base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view,
                                                               fsutil::FileSystem&,
                                                               const FileStoreOptions&);
  friend base::Result<std::unique_ptr<FileStore>> NewFileStoreReadOnly(std::string_view,
                                                                       fsutil::FileSystem&);
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

// Opens (or starts) the register at `path` and holds "store.lock" in its
// directory until Close. A second open of any register in the directory,
// from this process or another, is refused at once. A register that cannot
// be replayed is not opened and the lock is released. Every file operation,
// the directory, the lock, the replay and the appends, goes through `fs`.
// `fs` and the options are not owned and must outlive the store.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStore(
    std::string_view path, fsutil::FileSystem& fs, const FileStoreOptions& options = {});

// The register at `path` opened to be read: no directory, lock or side file
// is made, and an unfinished last line is left where it is, the lines
// before it served. A missing file is an empty register. Register and
// Transition are refused ("provision: the grant register PATH was opened
// read-only"); other errors as NewFileStore's replay reports them.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStoreReadOnly(std::string_view path,
                                                                            fsutil::FileSystem& fs);

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_REGISTER_H_
