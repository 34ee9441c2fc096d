// The surface register: the register of record of the work surfaces the
// agents of every tenant hold, one file of JSON lines at a path the caller
// names. Opening reads the whole file into memory through the same rules the
// changes follow; every change is appended as one line holding the whole
// surface after it, durably, before it takes effect in memory.
//
//   auto reg = surface::NewFileStore("/var/lib/tevu/surfaces.jsonl", fs);
//   auto s = (*reg)->Register(candidate);              // revision 1
//   auto f = (*reg)->Finalize(confirmed_at_revision);  // revision 2
//   (*reg)->Transition("acme", "mbx-1", surface::State::kDeprovisioned);  // final
//
// The file format (one line per change, compact, at most 1 MiB with its
// newline):
//   {"version":1,"op":"register"|"transition"|"finalize","tenant_id":T,
//    "surface_id":S,"surface":{...the surface under its register keys...}}
//
// Per tenant a surface id is registered once and a provider reference of one
// provider is held by one surface, in every state; a deprovisioned surface
// never comes back. A file with a line that breaks a rule is refused whole
// (ErrIntegrity(), naming path and line). A final line cut short by an
// interrupted append, which no caller was ever told had succeeded, is left
// unread by the open, which serves what is whole and writes nothing to the
// register; the next change moves it to a side file (path + ".torn-" + its
// offset and digest, its bytes kept) and cuts it off.
//
// Several processes may change one register file: each change takes a
// waiting exclusive lock on path + ".lock" and, under it, first replays what
// other processes appended since this register last read the file. Reads
// answer from memory. A register opened for reading only (a read verb, a dry
// run) takes no lock and creates nothing: it replays the file as it stands. Within a process one
// mutex serialises every operation. After an append whose outcome is uncertain every later change
// fails with that error until the register is opened again; reads keep answering.
#ifndef TEVU_INTERNAL_SURFACE_FILE_STORE_H_
#define TEVU_INTERNAL_SURFACE_FILE_STORE_H_

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/line_reader.h"
#include "internal/surface/surface.h"

namespace tevu::surface {

// A register line with its newline is at most this long: the stored-line
// bound every store shares, under the name this package uses.
inline constexpr size_t kMaxLineBytes = fsutil::kMaxStoredLineBytes;
// The format version every line carries.
inline constexpr int64_t kFileVersion = 1;

// The register's operations. Every surface returned is a copy (its spec map
// too); on an error the surface returned is the zero surface. Thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;
  // Records the provider reference and state a provider confirmed for a
  // registered surface, when the given revision is the registered one; raises
  // the revision by one. Of `s` only TenantID, SurfaceID, ProviderRef, State
  // and Revision are read.
  [[nodiscard]] virtual base::Result<Surface> Finalize(const Surface& s) = 0;
  // One registered surface, looked up exactly as given (ErrUnknown()).
  [[nodiscard]] virtual base::Result<Surface> Get(std::string_view tenant_id,
                                                  std::string_view surface_id) = 0;
  // Every surface of the tenant, by surface id in byte order.
  [[nodiscard]] virtual base::Result<std::vector<Surface>> List(std::string_view tenant_id) = 0;
  // Registers a new surface (revision 0 is stored as 1) and returns it as stored.
  [[nodiscard]] virtual base::Result<Surface> Register(const Surface& s) = 0;
  // Moves a registered surface to `next`; to its current state it writes
  // nothing and returns the surface unchanged.
  [[nodiscard]] virtual base::Result<Surface> Transition(std::string_view tenant_id,
                                                         std::string_view surface_id,
                                                         State next) = 0;
};

struct FileStoreOptions {
  // The time of transitions and finalizations; nullptr: the system clock.
  const base::Clock* clock = nullptr;
};

// Opens the register at `path` (trimmed; its missing parent directories are
// made with mode 0700) and replays it. Every file operation, the directory,
// the lock, the replay and the appends, goes through `fs`, which must
// outlive the register. A missing file is an empty register;
// the first change creates it with mode 0600. Errors: "surface: a file store
// requires a path", "surface: create directory for PATH: cause", "surface:
// open PATH: cause", "surface: read PATH: cause" (a line over the bound
// included), "surface: lock PATH.lock: cause", and the ErrIntegrity() refusals
// of the replay; no register is made on any of them.
[[nodiscard]] base::Result<std::unique_ptr<Registry>> NewFileStore(
    std::string_view path, fsutil::FileSystem& fs, const FileStoreOptions& options = {});

// Opens the register at `path` (trimmed) for reading only and replays it,
// writing nothing: no directory, no lock file, no register file, and a torn
// final line is left where it is, unread. A missing file, or a file in a
// missing directory, is an empty register. Every file operation goes through
// `fs`, which must outlive the register. Get and List answer as on a
// register NewFileStore opened; Register, Transition and Finalize write
// nothing and fail with "surface: register PATH was opened read-only".
// Errors: "surface: a file store requires a path", "surface: open PATH:
// cause", "surface: read PATH: cause" and the ErrIntegrity() refusals of the
// replay; no register is made on any of them.
[[nodiscard]] base::Result<std::unique_ptr<Registry>> NewFileStoreReadOnly(std::string_view path,
                                                                           fsutil::FileSystem& fs);

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_FILE_STORE_H_
