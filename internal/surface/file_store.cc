// The surface register file: replay through the same rules as the changes,
// the per-change file lock with catch-up, and torn-tail repair.
#include "internal/surface/file_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_kind.h"
#include "internal/surface/internal.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::surface {

using base::Error;
using base::Ok;
using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;
using internal::Refuse;

namespace {

// The surface under its register keys.
struct SurfaceLine {
  // One surface as it is written to a line, with the times as text. A new Surface field has to be
  // added here, in the codec, in ToLine and FromLine, and in SameRegistration; otherwise it is
  // lost on replay or its change goes unnoticed there.
  std::string surface_id;
  std::string tenant_id;
  types::ResourceKind kind = types::ResourceKind::kBucket;
  std::string provider;
  std::string provider_ref;
  std::string locator;
  types::DataClassification data_class = types::DataClassification::kPublic;
  std::string owner;
  std::string residency;
  State state = State::kProvisioning;
  types::CustodyKind custody = types::CustodyKind::kInline;
  std::string created_at;
  std::string updated_at;
  std::string provisioned_by;
  std::string entitlement_ref;
  Spec spec;
  uint64_t revision = 0;
};

// The unnamed pointer is not read; its type only tells this overload from the one for DiskRecord.
const base::json::RecordCodec<SurfaceLine>& JsonCodec(const SurfaceLine*) {
  using L = SurfaceLine;
  using base::json::kOmitEmpty;
  // A function-local static is built once, on first use, and C++ makes that initialization safe
  // between threads.
  static const base::json::RecordCodec<L> codec(
      "surface.surfaceJSON", {
                                 {"surface_id", &L::surface_id},
                                 {"tenant_id", &L::tenant_id},
                                 {"kind", &L::kind},
                                 {"provider", &L::provider},
                                 {"provider_ref", &L::provider_ref, kOmitEmpty},
                                 {"locator", &L::locator, kOmitEmpty},
                                 {"data_class", &L::data_class},
                                 {"owner", &L::owner},
                                 {"residency", &L::residency, kOmitEmpty},
                                 {"state", &L::state},
                                 {"custody", &L::custody},
                                 {"created_at", &L::created_at, kOmitEmpty},
                                 {"updated_at", &L::updated_at, kOmitEmpty},
                                 {"provisioned_by", &L::provisioned_by, kOmitEmpty},
                                 {"entitlement_ref", &L::entitlement_ref, kOmitEmpty},
                                 {"spec", &L::spec, kOmitEmpty},
                                 {"revision", &L::revision, kOmitEmpty},
                             });
  return codec;
}

// One line of the file. It holds the whole surface as it stood after the change, not a difference,
// and repeats tenant and surface id outside it so that ReplayLine can check that the two agree.
// The op is "register", "transition" or "finalize", and Apply picks the rules to replay by it.
struct DiskRecord {
  int64_t version = 0;
  std::string op;
  std::string tenant_id;
  std::string surface_id;
  SurfaceLine surface;
};

const base::json::RecordCodec<DiskRecord>& JsonCodec(const DiskRecord*) {
  static const base::json::RecordCodec<DiskRecord> codec(
      "surface.diskRecord", {
                                {"version", &DiskRecord::version},
                                {"op", &DiskRecord::op},
                                {"tenant_id", &DiskRecord::tenant_id},
                                {"surface_id", &DiskRecord::surface_id},
                                {"surface", &DiskRecord::surface},
                            });
  return codec;
}

SurfaceLine ToLine(const Surface& s) {
  return SurfaceLine{
      .surface_id = s.surface_id,
      .tenant_id = s.tenant_id,
      .kind = s.kind,
      .provider = s.provider,
      .provider_ref = s.provider_ref,
      .locator = s.locator,
      .data_class = s.data_class,
      .owner = s.owner,
      .residency = s.residency,
      .state = s.state,
      .custody = s.custody,
      .created_at = timeutil::FormatTime(s.created_at),
      .updated_at = timeutil::FormatTime(s.updated_at),
      .provisioned_by = s.provisioned_by,
      .entitlement_ref = s.entitlement_ref,
      .spec = CopySpec(s.spec),
      .revision = s.revision,
  };
}

// The way back from ToLine. It ends in the same Validate call that Register makes, so a surface
// that could not be registered is not accepted from the file either.
Result<Surface> FromLine(const SurfaceLine& l) {
  Result<base::Time> created = timeutil::ParseTime(l.created_at);
  if (!created) return Errorf("created_at: %w", created.error());
  Result<base::Time> updated = timeutil::ParseTime(l.updated_at);
  if (!updated) return Errorf("updated_at: %w", updated.error());
  // Designated initializers must follow the order in which Surface declares its fields, which is
  // why spec comes before provisioned_by here and after entitlement_ref in ToLine.
  Surface s{
      .surface_id = l.surface_id,
      .tenant_id = l.tenant_id,
      .kind = l.kind,
      .provider = l.provider,
      .provider_ref = l.provider_ref,
      .locator = l.locator,
      .data_class = l.data_class,
      .owner = l.owner,
      .residency = l.residency,
      .state = l.state,
      .custody = l.custody,
      .created_at = *created,
      .updated_at = *updated,
      .spec = CopySpec(l.spec),
      .provisioned_by = l.provisioned_by,
      .entitlement_ref = l.entitlement_ref,
      .revision = l.revision,
  };
  if (auto r = s.Validate(); !r) return r.error();
  return s;
}

// Every field equal, times as instants, spec maps with the same entries.
bool SameRegistration(const Surface& a, const Surface& b) {
  // Equal sizes plus a one-way lookup are enough: keys are unique, so if every entry of a is in b
  // and the counts match, b has no entry of its own.
  if (a.spec.size() != b.spec.size()) return false;
  for (const auto& [k, v] : a.spec) {
    auto it = b.spec.find(k);
    if (it == b.spec.end() || it->second != v) return false;
  }
  return a.surface_id == b.surface_id && a.tenant_id == b.tenant_id && a.kind == b.kind &&
         a.provider == b.provider && a.provider_ref == b.provider_ref && a.locator == b.locator &&
         a.data_class == b.data_class && a.owner == b.owner && a.residency == b.residency &&
         a.state == b.state && a.custody == b.custody && a.created_at.Equal(b.created_at) &&
         a.updated_at.Equal(b.updated_at) && a.provisioned_by == b.provisioned_by &&
         a.entitlement_ref == b.entitlement_ref && a.revision == b.revision;
}

Surface Copy(const Surface& s) {
  Surface c = s;
  c.spec = CopySpec(s.spec);
  return c;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

Error NeedsTenant() {
  return Refuse("reading surfaces needs a tenant; the whole register is not one tenant's to read");
}

// A file read from a byte offset on: what another process appended since
// this register last read the file, numbered by the line reader from 1.
class FileFrom final : public fsutil::File {
 public:
  // Keeps a reference to the caller's open file, which must outlive this view. CatchUp creates
  // both in one call and lets the file go last.
  FileFrom(fsutil::File& f, int64_t start) : f_(f), start_(start) {}
  const std::string& Name() const override { return f_.Name(); }
  Result<void> Write(std::string_view) override {
    return Errorf("write %s: bad file descriptor", f_.Name());
  }
  Result<void> Sync() override { return f_.Sync(); }
  // Answers for the whole file, so the size is not reduced by the start offset.
  Result<base::fs::FileInfo> Stat() override { return f_.Stat(); }
  // Offsets given here are relative to the start. With start 1000, a read at 0 fetches byte 1000
  // of the file, and the line offsets a reader reports must have 1000 added again.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return f_.ReadAt(buf, n, start_ + offset);
  }
  // Does nothing, because the file belongs to the code that opened it.
  Result<void> Close() override { return Ok(); }

 private:
  fsutil::File& f_;
  const int64_t start_;
};

using SurfaceKey = std::pair<std::string, std::string>;            // tenant, surface id
using RefKey = std::tuple<std::string, std::string, std::string>;  // tenant, provider, reference

SurfaceKey KeyOf(const Surface& s) { return {s.tenant_id, s.surface_id}; }
// Tenant and provider are part of the key, so the same reference text at two providers, or in two
// tenants, is not a clash.
RefKey RefOf(const Surface& s) { return {s.tenant_id, s.provider, s.provider_ref}; }

// An append-only file with its replayed state in memory. items_ holds the latest version of each
// surface and refs_ maps each non-blank provider reference to the surface holding it. A change
// takes mu_, then the file lock, replays what other processes appended, checks the rules, appends
// its line, and only then updates the two tables. Replay goes through the same checks, so a file
// that breaks them is reported as ErrIntegrity. Open has to succeed before the register is used.
class FileStore final : public Registry {
 public:
  // The file system and a given clock are kept by reference and must outlive the register; a null
  // clock selects the system clock.
  FileStore(std::string path, fsutil::FileSystem& fs, const FileStoreOptions& options,
            bool read_only)
      : path_(std::move(path)),
        dir_(base::fs::Dir(path_)),
        clock_(options.clock != nullptr ? *options.clock : base::SystemClockInstance()),
        fs_(fs),
        read_only_(read_only) {}

  // Replays the whole file, under the file lock unless the register is read
  // only. An open is a read: a torn final line is left where it is (and
  // unread) for the next change to set aside, so that a full disk never makes
  // the register unreadable.
  Result<void> Open() {
    std::lock_guard lock(mu_);
    // A reader takes no lock: the lock file would be the one thing it made.
    if (read_only_) return CatchUp(false);
    return WithFileLock([] { return Ok(); }, false);
  }

  // Adds a surface that is not yet in the register and answers it as stored. The checks that need
  // only the argument come before any lock; those against the tables wait until the file lock is
  // held and the file is replayed.
  Result<Surface> Register(const Surface& given) override {
    if (Blank(given.tenant_id)) {
      return Refuse(
          "surface %q has no TenantID; every method in this package is tenant-scoped and refuses "
          "an empty tenant, so one tenant's register is never read out of another's",
          given.surface_id);
    }
    if (auto r = given.Validate(); !r) return r.error();
    Surface s = Copy(given);
    // Revisions start at 1 when the caller gives none; another starting number is kept as it is.
    if (s.revision == 0) s.revision = 1;
    std::lock_guard lock(mu_);
    Surface stored;
    auto r = WithFileLock([&]() -> Result<void> {
      // The order matters: Reserve checks without changing anything, Append makes the line
      // durable, and RegisterLocked then cannot be refused. A failed append leaves the tables as
      // they were.
      if (auto ok = Reserve(s); !ok) return ok;
      if (auto ok = Append("register", s); !ok) return ok;
      RegisterLocked(s);
      stored = Copy(s);
      return Ok();
    });
    if (!r) return r.error();
    return stored;
  }

  // Answers from memory without reading the file again. Lines another process appends show up once
  // a change made through this register has caught up; a read-only register keeps what it read in
  // Open.
  Result<Surface> Get(std::string_view tenant_id, std::string_view surface_id) override {
    if (Blank(tenant_id)) return NeedsTenant();
    if (Blank(surface_id)) return Refuse("reading a surface needs a surface id");
    std::lock_guard lock(mu_);
    auto found = Find(tenant_id, surface_id);
    if (!found) return found.error();
    return Copy(**found);
  }

  Result<std::vector<Surface>> List(std::string_view tenant_id) override {
    if (Blank(tenant_id)) return NeedsTenant();
    std::lock_guard lock(mu_);
    std::vector<Surface> out;
    // The table is ordered by tenant, then surface id in byte order.
    for (auto it = items_.lower_bound(SurfaceKey{std::string(tenant_id), ""});
         it != items_.end() && it->first.first == tenant_id; ++it) {
      out.push_back(Copy(it->second));
    }
    return out;
  }

  // Changes only the state and updated_at. Asking for the state the surface is already in
  // succeeds, but writes no line and leaves the time alone.
  Result<Surface> Transition(std::string_view tenant_id, std::string_view surface_id,
                             State next) override {
    if (Blank(tenant_id)) return NeedsTenant();
    if (Blank(surface_id)) return Refuse("moving a surface needs a surface id");
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now().UTC();
    Surface out;
    auto r = WithFileLock([&]() -> Result<void> {
      // Looked up inside the file lock, after the catch-up, so the move is judged against the
      // newest state in the file and not against what this process last saw.
      auto found = Find(tenant_id, surface_id);
      if (!found) return found.error();
      Surface& current = **found;
      auto advanced = Advance(current, next, now);
      if (!advanced) return advanced.error();
      if (!advanced->second) {
        out = Copy(current);
        return Ok();
      }
      // The line is written before the table entry changes, so a failed append leaves memory in
      // step with the file. refs_ needs no update because a transition does not touch the provider
      // reference.
      if (auto ok = Append("transition", advanced->first); !ok) return ok;
      current = advanced->first;
      out = Copy(current);
      return Ok();
    });
    if (!r) return r.error();
    return out;
  }

  // Records the reference and state the caller confirmed. Nothing else is taken from `given`
  // except its key and revision; other edited fields are ignored.
  Result<Surface> Finalize(const Surface& given) override {
    if (Blank(given.tenant_id)) return NeedsTenant();
    if (Blank(given.surface_id)) return Refuse("moving a surface needs a surface id");
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now().UTC();
    Surface out;
    auto r = WithFileLock([&]() -> Result<void> {
      auto found = Find(given.tenant_id, given.surface_id);
      if (!found) return found.error();
      const Surface& registered = **found;
      // A caller must have seen the latest finalize. A surface registered at revision 1 and
      // finalized is at 2, so a second caller still holding 1 gets ErrRevision instead of
      // overwriting the first one's result. A transition does not raise the revision.
      if (registered.revision != given.revision) {
        return Errorf("%w: surface %q is at revision %d, not %d", ErrRevision(), given.surface_id,
                      registered.revision, given.revision);
      }
      auto updated = FinalizeChecked(registered, given.provider_ref, given.state, now);
      if (!updated) return updated.error();
      if (auto ok = Append("finalize", *updated); !ok) return ok;
      CommitFinalize(registered, *updated);
      out = Copy(*updated);
      return Ok();
    });
    if (!r) return r.error();
    return out;
  }

 private:
  // Runs `change` under the exclusive lock of path + ".lock", after replaying
  // what was appended to the file since it was last read; `writing` says
  // whether `change` may append (and so whether a torn final line is set
  // aside first). A read-only register refuses before it touches a file.
  // Caller holds mu_.
  template <typename F>
  Result<void> WithFileLock(F change, bool writing = true) {
    if (read_only_) return Errorf("surface: register %s was opened read-only", path_);
    // The lock is taken on a file beside the register, so a change that has not yet created the
    // register still has something to lock.
    const std::string lock_path = path_ + ".lock";
    auto lock = fs_.OpenLockFile(lock_path);
    if (!lock) return Errorf("surface: lock %s: %w", lock_path, lock.error());
    // This waits for other processes with mu_ held, so Get and List in this process wait as well.
    if (auto r = (*lock)->LockExclusiveWait(); !r) {
      return Errorf("surface: lock %s: %w", lock_path, r.error());
    }
    // If the catch-up fails, the change does not run: it would be checked against tables that lag
    // behind the file.
    Result<void> r = CatchUp(writing);
    if (r) r = change();
    (void)(*lock)->Close();  // releases the lock; nothing was written through it
    return r;
  }

  // Replays the lines past `read_bytes_`. A missing file is an empty one. A
  // torn final line is set aside when `writing`, and otherwise left unread.
  Result<void> CatchUp(bool writing) {
    // The non-blocking flag keeps the open from hanging on a named pipe, so that the regular-file
    // check below gets to refuse it.
    auto f = fs_.Open(path_, base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNonBlock, 0);
    if (!f) {
      // Missing counts as empty only while nothing has been read. Once lines were replayed, a
      // vanished file is an error, since the tables would describe records that are gone.
      if (base::Is(f.error(), base::fs::ErrNotExist()) && read_bytes_ == 0) return Ok();
      return Errorf("surface: open %s: %w", path_, f.error());
    }
    auto info = (*f)->Stat();
    if (!info) return Errorf("surface: open %s: %w", path_, info.error());
    if (!info->is_regular) {
      return Errorf("surface: open %s: %w", path_, Errorf("not a regular file"));
    }
    // A shorter file means that lines already replayed were cut away, so the tables can no longer
    // be trusted to match it.
    if (info->size < read_bytes_) {
      return Errorf(
          "%w: %s holds %d bytes, fewer than the %d already read; the register is "
          "appended to and never cut",
          ErrIntegrity(), path_, info->size, read_bytes_);
    }
    if (info->size == read_bytes_) return Ok();
    FileFrom rest(**f, read_bytes_);
    fsutil::LineReader reader(rest, kMaxLineBytes);
    const int64_t base_offset = read_bytes_;
    const int64_t base_line = read_lines_;
    while (true) {
      auto next = reader.Next();
      if (!next) return Errorf("surface: read %s: %w", path_, next.error());
      if (!next->has_value()) break;
      const fsutil::Line& line = **next;
      const int64_t number = base_line + line.number;
      std::string_view text = line.text;
      // Only the text to decode loses the carriage return; the offsets below use line.text, which
      // still has it.
      if (line.terminated && text.ends_with('\r')) text.remove_suffix(1);
      if (!Blank(text)) {
        // Decoding decides, not the missing newline: an unterminated final line that decodes is
        // replayed like any other.
        auto rec = base::json::Decode<DiskRecord>(text);
        if (!rec && !line.terminated) {
          // An append cut short: its writer never answered, so nobody was
          // told the change happened. Only a change moves it aside: a read
          // serves what is whole and writes nothing.
          if (!writing) return Ok();
          return MoveTornTail(base_offset + line.offset, line.text);
        }
        // A power loss can keep an append's newline and lose its first
        // sector, which then reads as zeros: a final line that starts with a
        // zero byte, which no record does. Its append was never flushed, and
        // an append is answered only once it is, so it is unfinished and set
        // aside as a cut one is. Any other line that does not decode is
        // damage.
        const int64_t end = base_offset + line.offset + static_cast<int64_t>(line.text.size()) + 1;
        if (!rec && fsutil::LostFirstSector(line) && end == info->size) {
          if (!writing) return Ok();
          // The newline is put back because line.text leaves it out, and the tail set aside has to
          // reach the end of the file.
          return MoveTornTail(base_offset + line.offset, std::string(line.text) + "\n");
        }
        if (!rec) {
          return Errorf("%w: %s line %d is not a surface record: %v", ErrIntegrity(), path_, number,
                        rec.error());
        }
        if (auto r = ReplayLine(*rec, number); !r) return r;
      }
      // Advanced only after the line was applied. If a later line fails, the lines before it stay
      // counted and are not replayed a second time, which would fail as a duplicate registration
      // or a repeated state.
      read_bytes_ = base_offset + line.offset + static_cast<int64_t>(line.text.size()) +
                    (line.terminated ? 1 : 0);
      read_lines_ = number;
    }
    return Ok();
  }

  // Checks one decoded line from the outside in: format version, then the surface itself, then
  // that the outer key names the same surface, and last the rules of its op. Each failure becomes
  // ErrIntegrity with the line number.
  Result<void> ReplayLine(const DiskRecord& rec, int64_t number) {
    if (rec.version != kFileVersion) {
      return Errorf("%w: %s line %d has format version %d, want %d", ErrIntegrity(), path_, number,
                    rec.version, kFileVersion);
    }
    auto s = FromLine(rec.surface);
    if (!s) return Errorf("%w: %s line %d: %v", ErrIntegrity(), path_, number, s.error());
    if (rec.tenant_id != s->tenant_id || rec.surface_id != s->surface_id) {
      return Errorf(
          "%w: %s line %d is filed under %q/%q but its contents are %q/%q; the key and the record "
          "must agree",
          ErrIntegrity(), path_, number, rec.tenant_id, rec.surface_id, s->tenant_id,
          s->surface_id);
    }
    if (auto r = Apply(rec.op, *s); !r) {
      return Errorf("%w: %s line %d: %v", ErrIntegrity(), path_, number, r.error());
    }
    return Ok();
  }

  // Replays one op with the checks the live change used: Reserve, Advance or FinalizeChecked. A
  // rule tightened in one of those therefore also applies to lines already written, and can make
  // an existing file fail to open.
  Result<void> Apply(const std::string& op, const Surface& line) {
    if (op == "register") {
      if (auto r = Reserve(line); !r) return r;
      RegisterLocked(line);
      return Ok();
    }
    if (op == "transition") {
      auto it = items_.find(KeyOf(line));
      if (it == items_.end()) return NoRegistrationLine(op, line);
      // The table's version with only the permitted fields taken from the line. If the line still
      // differs from it, something else was changed, such as the owner.
      Surface expected = it->second;
      expected.state = line.state;
      expected.updated_at = line.updated_at;
      if (!SameRegistration(line, expected)) {
        return Errorf(
            "a transition for surface %q changed a registration field; only State and UpdatedAt "
            "may differ",
            line.surface_id);
      }
      // The line's own time is passed on instead of the clock's, so replay gives the same
      // updated_at that was written.
      auto advanced = Advance(it->second, line.state, line.updated_at);
      if (!advanced) return advanced.error();
      // Transition writes no line for a repeated state, so finding one means the file does not
      // come from this sequence of changes.
      if (!advanced->second) {
        return Errorf(
            "a transition for surface %q repeats the state it is already in, so it records no "
            "change",
            line.surface_id);
      }
      it->second = advanced->first;
      return Ok();
    }
    if (op == "finalize") {
      auto it = items_.find(KeyOf(line));
      if (it == items_.end()) return NoRegistrationLine(op, line);
      // As for a transition, with the reference and revision also free to differ, since a finalize
      // sets those.
      Surface expected = it->second;
      expected.provider_ref = line.provider_ref;
      expected.state = line.state;
      expected.updated_at = line.updated_at;
      expected.revision = line.revision;
      if (!SameRegistration(line, expected)) {
        return Errorf(
            "a finalize for surface %q changed a field other than ProviderRef, State, UpdatedAt "
            "and Revision",
            line.surface_id);
      }
      const Surface registered = it->second;
      auto updated = FinalizeChecked(registered, line.provider_ref, line.state, line.updated_at);
      if (!updated) return updated.error();
      CommitFinalize(registered, *updated);
      return Ok();
    }
    return Errorf("unknown op %q", op);
  }

  static Error NoRegistrationLine(std::string_view op, const Surface& line) {
    return Errorf("a %s for surface %q in tenant %q has no registration line before it", op,
                  line.surface_id, line.tenant_id);
  }

  // The pointer leads into items_, so it is good only while mu_ is held, and writing through it
  // changes the register.
  Result<Surface*> Find(std::string_view tenant_id, std::string_view surface_id) {
    auto it = items_.find(SurfaceKey{std::string(tenant_id), std::string(surface_id)});
    if (it == items_.end()) {
      return Errorf(
          "%w: surface %q is not registered in tenant %q; an unknown surface is refused rather "
          "than answered with a zero value nobody reviewed",
          ErrUnknown(), surface_id, tenant_id);
    }
    return &it->second;
  }

  // Checks that the id and the provider reference are free; despite the name it takes nothing, and
  // RegisterLocked fills the tables.
  Result<void> Reserve(const Surface& s) {
    if (items_.contains(KeyOf(s))) {
      return Errorf(
          "%w: surface id %q in tenant %q is already registered; a surface id is registered once, "
          "and a correction is a reviewed change rather than a second line",
          ErrDuplicate(), s.surface_id, s.tenant_id);
    }
    // Blank references are neither checked nor indexed, so many surfaces can wait for their
    // reference at the same time.
    if (!Blank(s.provider_ref)) {
      if (auto it = refs_.find(RefOf(s)); it != refs_.end()) return DuplicateRef(s, it->second);
    }
    return Ok();
  }

  // Wraps both ErrDuplicate and ErrDuplicateRef, so a caller can test for any duplicate or for
  // this one in particular.
  static Error DuplicateRef(const Surface& s, const SurfaceKey& holder) {
    return Errorf(
        "%w: %w: provider reference %q from provider %q in tenant %q is already registered to "
        "surface %q; two surfaces cannot act through one provider reference, so surface %q must "
        "be reviewed first",
        ErrDuplicate(), ErrDuplicateRef(), s.provider_ref, s.provider, s.tenant_id, holder.second,
        holder.second);
  }

  // Updates both tables without checks. Reserve must have passed first, or an existing entry would
  // be overwritten.
  void RegisterLocked(const Surface& s) {
    items_[KeyOf(s)] = Copy(s);
    if (!Blank(s.provider_ref)) refs_[RefOf(s)] = KeyOf(s);
  }

  // The surface moved to `next` at `at`, and whether that is a change.
  static Result<std::pair<Surface, bool>> Advance(const Surface& s, State next, base::Time at) {
    if (!Valid(next)) {
      return Refuse("surface %q cannot move to state %d; the states are %s", s.surface_id,
                    static_cast<int64_t>(next), StatesList());
    }
    // Deprovisioned is final. Asking for it again passes this test and ends below as no change.
    if (s.state == State::kDeprovisioned && next != State::kDeprovisioned) {
      return Errorf(
          "%w: surface %q is deprovisioned and cannot be reactivated; register a NEW provisioning "
          "record under a new surface id, because the deprovisioned record is the evidence that "
          "the old surface was taken away",
          ErrDeprovisioned(), s.surface_id);
    }
    // Comes before the time is set, so a repeat does not look like a later update.
    if (next == s.state) return std::pair{Copy(s), false};
    Surface moved = Copy(s);
    moved.state = next;
    moved.updated_at = at;
    // Validated after the move, because a surface that is valid in one state may not be in
    // another.
    if (auto r = moved.Validate(); !r) {
      return Errorf("cannot move surface %q to %s: %w", s.surface_id, String(next), r.error());
    }
    return std::pair{std::move(moved), true};
  }

  // The registered surface with the confirmed reference and state, checked
  // against validation, deprovisioning and the reference index.
  Result<Surface> FinalizeChecked(const Surface& registered, std::string_view ref, State state,
                                  base::Time at) {
    Surface updated = Copy(registered);
    // A reference of only spaces becomes empty here, which leaves the surface out of the index.
    updated.provider_ref = std::string(TrimSpace(ref));
    updated.state = state;
    updated.updated_at = at;
    // Goes up on every finalize, even one that repeats the same reference and state; this is what
    // makes an older copy's revision stale.
    updated.revision = registered.revision + 1;
    if (auto r = updated.Validate(); !r) {
      return Errorf("cannot finalize surface %q: %w", registered.surface_id, r.error());
    }
    if (registered.state == State::kDeprovisioned && updated.state != State::kDeprovisioned) {
      return Errorf("%w: surface %q is deprovisioned and cannot be finalized back to life",
                    ErrDeprovisioned(), registered.surface_id);
    }
    // The index is consulted only when the reference is new to this surface; keeping the one it
    // already holds is no clash.
    if (!Blank(updated.provider_ref) &&
        (Blank(registered.provider_ref) || RefOf(updated) != RefOf(registered))) {
      auto it = refs_.find(RefOf(updated));
      if (it != refs_.end() && it->second != KeyOf(registered)) {
        return DuplicateRef(updated, it->second);
      }
    }
    return updated;
  }

  // Moves the index along with the surface. Going from reference "a" to "b" drops the entry for
  // "a", which another surface may then use, and adds one for "b". A reference that did not change
  // keeps its entry.
  void CommitFinalize(const Surface& registered, const Surface& updated) {
    if (!Blank(registered.provider_ref) &&
        (Blank(updated.provider_ref) || RefOf(updated) != RefOf(registered))) {
      refs_.erase(RefOf(registered));
    }
    if (!Blank(updated.provider_ref)) refs_[RefOf(updated)] = KeyOf(updated);
    // Must stay last: Finalize passes `registered` as a reference into this very entry, so
    // overwriting it earlier would lose the old reference that the erase above needs.
    items_[KeyOf(updated)] = Copy(updated);
  }

  // Encodes and appends one line; nothing changes in memory here.
  Result<void> Append(std::string_view op, const Surface& s) {
    DiskRecord rec{kFileVersion, std::string(op), s.tenant_id, s.surface_id, ToLine(s)};
    auto line = base::json::Encode(rec);
    if (!line) return Errorf("surface: encode %s/%s: %w", s.tenant_id, s.surface_id, line.error());
    // The reader in CatchUp is given the same bound, so a longer line would be written once and
    // then stop the register from being read. The 1 is the newline.
    if (line->size() + 1 > kMaxLineBytes) {
      return Refuse(
          "a surface record of %d bytes exceeds the %d-byte loader bound (including the newline)",
          line->size() + 1, kMaxLineBytes);
    }
    // On failure the counters stay where they were, so the next catch-up looks at whatever did
    // reach the file.
    if (auto r = guard_.AppendLineSync(dir_, path_, *line, fs_); !r) return r;
    // Counts this register's own line as read. Without it the next catch-up would replay the line
    // and refuse it, a registration for instance as a duplicate.
    read_bytes_ += static_cast<int64_t>(line->size()) + 1;
    ++read_lines_;
    return Ok();
  }

  // Sets aside a torn final line (fsutil::MoveTornTail) and reads on from
  // the cut.
  Result<void> MoveTornTail(int64_t offset, std::string_view tail) {
    // The counters change only once the tail is out of the file. read_lines_ stays, since the torn
    // line was not counted.
    if (auto r = fsutil::MoveTornTail(path_, offset, tail, fs_); !r) return r.error();
    read_bytes_ = offset;
    return Ok();
  }

  // Must be declared before dir_, whose initializer reads it: members are initialized in the order
  // of declaration.
  const std::string path_;
  const std::string dir_;
  const base::Clock& clock_;
  fsutil::FileSystem& fs_;
  const bool read_only_;

  std::mutex mu_;
  fsutil::AppendGuard guard_;            // guarded by mu_
  std::map<SurfaceKey, Surface> items_;  // guarded by mu_
  std::map<RefKey, SurfaceKey> refs_;    // guarded by mu_
  int64_t read_bytes_ = 0;               // bytes of the file replayed or written; guarded by mu_
  int64_t read_lines_ = 0;               // lines of the file replayed or written; guarded by mu_
};

}  // namespace

// Opens the register for changes. The path is trimmed, and the store kind is checked before a
// directory is made, so a refused path leaves nothing behind. The answer is handed out only after
// the whole file has replayed without error.
Result<std::unique_ptr<Registry>> NewFileStore(std::string_view raw_path, fsutil::FileSystem& fs,
                                               const FileStoreOptions& options) {
  const std::string path(TrimSpace(raw_path));
  if (path.empty()) return Error::New("surface: a file store requires a path");
  if (auto k = fsutil::CheckStoreFile(fs, path, fsutil::StoreKind::kSurface); !k) {
    return Errorf("surface: %w", k.error());
  }
  const std::string dir = base::fs::Dir(path);
  // A bare file name has no directory of its own to create. New directories get mode 0700, open to
  // the owner only.
  if (!dir.empty() && dir != ".") {
    if (auto r = fs.MkdirAll(dir, 0700); !r) {
      return Errorf("surface: create directory for %s: %w", path, r.error());
    }
  }
  auto store = std::make_unique<FileStore>(path, fs, options, false);
  if (auto r = store->Open(); !r) return r.error();
  return std::unique_ptr<Registry>(std::move(store));
}

// Opens the register for reading: it makes no directory and no lock file, and later changes are
// refused in WithFileLock. The contents are those of the moment it was opened, because a read does
// not catch up.
Result<std::unique_ptr<Registry>> NewFileStoreReadOnly(std::string_view raw_path,
                                                       fsutil::FileSystem& fs) {
  const std::string path(TrimSpace(raw_path));
  if (path.empty()) return Error::New("surface: a file store requires a path");
  if (auto k = fsutil::CheckStoreFile(fs, path, fsutil::StoreKind::kSurface); !k) {
    return Errorf("surface: %w", k.error());
  }
  auto store = std::make_unique<FileStore>(path, fs, FileStoreOptions{}, true);
  if (auto r = store->Open(); !r) return r.error();
  return std::unique_ptr<Registry>(std::move(store));
}

}  // namespace tevu::surface
