// The agent lifecycle register: a directory holding one onboarding record
// per agent ("TENANT__AGENT.json", both slugged) and, under "offboardings",
// the latest offboarding record of each offboarded agent. Every file is
// replaced whole by an atomic rename; every record answered is first
// verified against its own hash, so an edited file is never answered from.
//
//   auto st = lifecycle::OpenStore("/var/lib/tevu/agents", fsutil::RealFileSystem());
//   auto stored = st->Save(rec);          // sets record_hash and sealed_at
//   auto again = st->Get("acme", "agent-7");
//
// No lock and no state besides the path: two writers of one file race and
// the last rename wins; readers never see a partly written file.
#ifndef TEVU_INTERNAL_LIFECYCLE_STORE_H_
#define TEVU_INTERNAL_LIFECYCLE_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/record.h"

namespace tevu::lifecycle {

// "lifecycle: the register holds no such agent"
const base::Error& ErrNotFound();

// The largest register file read back.
inline constexpr size_t kMaxRecordFileBytes = 8 << 20;

// The file-name form of an id: ASCII letters, digits, "-", "." and "_" kept,
// every other character (each invalid byte counting as one) made "_";
// "unnamed" when empty.
std::string Slug(std::string_view id);

class Store {
 public:
  // `fs` is where the register is read, listed and written (the seam fault
  // tests use); it must outlive the store.
  Store(std::string dir, fsutil::FileSystem& fs) : dir_(std::move(dir)), fs_(&fs) {}

  const std::string& Dir() const { return dir_; }

  // Validates, refuses a file at the record's path holding another agent,
  // sets record_hash (and sealed_at to now when zero) and writes it.
  [[nodiscard]] base::Result<Record> Save(const Record& rec);
  // One agent's record, verified; ErrNotFound when there is no file.
  [[nodiscard]] base::Result<Record> Get(std::string_view tenant_id, std::string_view agent_id);
  // Every record, verified, by tenant then agent id; one bad file fails it.
  [[nodiscard]] base::Result<std::vector<Record>> List();
  // Checks the counts and the hash and writes the offboarding; returns the
  // path written.
  [[nodiscard]] base::Result<std::string> SaveOffboarding(const Offboarding& off);

 private:
  std::string dir_;
  fsutil::FileSystem* fs_;
};

// Creates the directory (with parents, mode 0700); reads nothing.
[[nodiscard]] base::Result<Store> OpenStore(std::string_view dir, fsutil::FileSystem& fs);

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_STORE_H_
