// What the surface and provision families share: the repeatable flags, the
// credential source, the guards and the printing of a reported result.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/freeze/freeze.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/surface/budget.h"
#include "internal/surface/fake.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// A flag made only of white space counts as not given, so it neither selects a credential path nor
// clashes with the other one.
bool Given(std::string_view flag) { return !TrimSpace(flag).empty(); }

}  // namespace

// Splits at the first equals sign and trims both sides, so "url=a=b" gives the key url and the
// value a=b. A text without an equals sign or with a blank key is refused, while "url=" is
// accepted and stores an empty value.
Result<void> SpecFlag::Set(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || TrimSpace(text.substr(0, eq)).empty()) {
    return Errorf("a spec entry is key=value, got %q", text);
  }
  // A repeated key replaces the earlier value: a=1 followed by a=2 leaves a=2.
  entries_.insert_or_assign(std::string(TrimSpace(text.substr(0, eq))),
                            std::string(TrimSpace(text.substr(eq + 1))));
  return {};
}

std::string SpecFlag::String() const {
  std::string out;
  // The order comes from SpecKeys. The keys are taken from this same map, so at() finds each of
  // them.
  for (const std::string& key : surface::SpecKeys(entries_)) {
    if (!out.empty()) out += ",";
    out += key + "=" + entries_.at(key);
  }
  return out;
}

// Never refuses an item, and keeps repeats, blanks and the order given, in contrast to the keyed
// entries of SpecFlag.
Result<void> StringListFlag::Set(std::string_view text) {
  items_.emplace_back(TrimSpace(text));
  return {};
}

std::string StringListFlag::String() const { return base::text::Join(items_, ","); }

// Takes the credential from exactly one place, the file or the custody store. Giving both is
// refused before either is read, and giving neither ends in the error at the bottom.
Result<CommandCredentials> SurfaceFlags::Credentials(const Io& io) const {
  const bool file = Given(cred_file);
  const bool custody_store = Given(secret_dir);
  if (file && custody_store) {
    return base::Error::New(
        "give --credential-file or the custody store, not both: two credential paths is one path "
        "nobody reviewed");
  }
  CommandCredentials out;
  if (file) {
    Result<base::fs::FileInfo> info = io.fs.Stat(cred_file);
    if (!info) return Errorf("reading the credential file: %w", info.error());
    // The mask 077 keeps the group and other permission bits. Mode 0640 leaves 040 and is refused,
    // while 0600 leaves 0 and passes; the owner's own bits are not looked at.
    if ((info->mode & 077) != 0) {
      return Errorf(
          "the credential file %s is readable by group or other (%04o); a credential file is "
          "0600",
          cred_file, info->mode & 0777);
    }
    Result<std::string> bytes =
        fsutil::ReadFileAtMost(cred_file, secret::kMaxCredentialBytes, io.fs);
    if (!bytes) return Errorf("reading the credential file: %w", bytes.error());
    // A file of exactly the maximum size is accepted. The bytes already read are credential
    // material even when the file is refused, so this path has a wipe guard of its own.
    if (bytes->size() > secret::kMaxCredentialBytes) {
      tevu::secret::WipeOnExit wipe(*bytes);
      return Errorf("reading the credential file: %s is larger than %d bytes", cred_file,
                    secret::kMaxCredentialBytes);
    }
    tevu::secret::WipeOnExit wipe(*bytes);
    // The source is given its own copy of the string, because the guard above acts on the buffer
    // as soon as this block is left.
    out.source = std::make_unique<surface::StaticCredentials>(std::string(*bytes), tenant);
    return out;
  }
  if (custody_store) {
    Result<std::string> key = tevu::secret::LoadMasterKey(master_key, io.fs);
    if (!key) return Errorf("loading the master key: %w", key.error());
    // Lives until the end of the block, so the key is still intact when NewFileStore uses it
    // below.
    tevu::secret::WipeOnExit wipe_key(*key);
    Result<std::unique_ptr<tevu::secret::Custody>> store =
        tevu::secret::NewFileStore(secret_dir, *key, io.fs, {.clock = &io.clock});
    if (!store) return Errorf("opening the custody store: %w", store.error());
    // The three members form a chain: the resolver is built on the store, and the source on the
    // resolver. They travel together in one struct and sit on the heap, so a move keeps the links
    // intact; letting go of the store or the resolver earlier would leave the source without its
    // base.
    out.store = (*store)->As("tevuctl");
    out.resolver = std::make_unique<custody::InlineResolver>(out.store.get());
    out.source = std::make_unique<surface::CustodySource>(*out.resolver);
    return out;
  }
  return base::Error::New(
      "no credential was supplied: pass --credential-file or --secret-store with --master-key. "
      "The credential is never a flag value, because a flag value is in the process table");
}

// The provider appears only in the message. No provider name gets past a false live flag, not even
// the fake one.
Result<void> LiveAdapterRequired(bool live, std::string_view provider, std::string_view verb) {
  // Every provider: a fake reads its own in-memory list, so it would
  // "confirm" the removal of access that a live adapter granted.
  if (live) return {};
  return Errorf(
      "adapter fake cannot %s a %s registration; a fake confirmation is not evidence the "
      "client's provider holds or removed the access",
      verb, provider);
}

// Refuses only the pairing of the fake adapter with a named provider other than fake. The provider
// is trimmed, so " fake " passes, as does an empty one; the adapter has to match exactly.
Result<void> RejectFakeForRealProvider(std::string_view adapter, std::string_view provider) {
  std::string_view p = TrimSpace(provider);
  if (adapter != "fake" || p.empty() || p == "fake") return {};
  return Errorf(
      "adapter fake cannot operate a %s registration; a fake confirmation is not evidence the "
      "client's provider created or removed anything",
      provider);
}

// Identity here means provider, kind, owner and provider handle. Other fields, such as the
// locator, the residency or the spec, may differ without being refused. The message names the
// provider even when another of the four is what differs.
Result<void> SurfaceMatchesRegistered(const surface::Surface& existing,
                                      const surface::Surface& candidate) {
  if (existing.provider == candidate.provider && existing.kind == candidate.kind &&
      existing.owner == candidate.owner && existing.provider_ref == candidate.provider_ref) {
    return {};
  }
  return Errorf(
      "surface %q is already registered as provider %s; refusing to treat a different identity "
      "as the same surface",
      existing.surface_id, existing.provider);
}

// Columns are padded with spaces, two at the least between cells. Callers end each cell with a tab
// and must call Flush, or use a function that does, before the rows appear.
std::unique_ptr<base::tabwriter::Writer> SurfaceTable(std::ostream& out) {
  return std::make_unique<base::tabwriter::Writer>(out, 0, 0, 2, ' ', 0);
}

// Flushes the writer itself, so a caller may write straight to the stream afterwards and have its
// text land below the table.
void PrintReportedResult(base::tabwriter::Writer& w, std::string_view outcome, bool confirmed,
                         std::string_view handle, std::string_view detail,
                         std::span<const ReportedStep> steps) {
  w.Write(base::text::Sprintf("outcome\t%s\n", outcome));
  w.Write(base::text::Sprintf("confirmed\t%t\n", confirmed));
  if (!handle.empty()) w.Write(base::text::Sprintf("provider handle\t%s\n", handle));
  w.Write(base::text::Sprintf("detail\t%s\n", detail));
  // A step that was not performed is listed too, as already satisfied, so the reader sees the
  // whole plan and not just the changes.
  for (const ReportedStep& s : steps) {
    w.Write(base::text::Sprintf("step\t%s %s (%s)\n", s.step_id, s.verb,
                                s.performed ? "performed" : "already satisfied"));
  }
  (void)w.Flush();
}

// Adds rows to the caller's table and does not flush, so they line up with the rows before and
// after them.
void PrintSpec(base::tabwriter::Writer& w, const surface::Spec& spec) {
  for (const std::string& key : surface::SpecKeys(spec)) {
    if (surface::IsBudgetSpecKey(key)) continue;
    w.Write(base::text::Sprintf("spec %s\t%s\n", key, spec.at(key)));
  }
}

// Returns 0 to go on, or the exit code 2 after printing the reason. The optional exists result is
// written only once the store kind has been accepted; the earlier returns leave it untouched, so a
// caller has to initialise it.
int RequireRegisterFile(std::string_view family, std::string_view store, std::string_view what,
                        fsutil::StoreKind kind, Io& io, bool* exists) {
  const std::string_view path = TrimSpace(store);
  // A missing --store is no error here; opening the store reports it with its own message.
  if (path.empty()) return 0;
  const StoreFlag kinds[] = {{"store", path, kind, true}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, "tevuctl ", family, ": ", k.error().Message());
  }
  // A register not written yet is an empty register, but only in a
  // directory that exists: a mistyped directory is refused, not made.
  const bool there = io.fs.Lstat(path).has_value();
  if (exists != nullptr) *exists = there;
  Result<void> ok =
      there ? RequireStoreFile(path, what, io.fs)
            : RequireStoreDir(base::fs::Dir(path), std::string(what) + " directory", io.fs);
  if (!ok) {
    return Fail(io, 2, "tevuctl ", family, ": ", ok.error().Message());
  }
  return 0;
}

// Looks at the trimmed value and lets an empty one through; whether a flag is required is for the
// caller to decide.
Result<void> CheckIdentifierFlag(std::string_view flag, std::string_view value) {
  const std::string_view t = TrimSpace(value);
  // The bound counts bytes, not characters, so an accented letter in UTF-8 takes two. A value
  // exactly at the bound passes.
  if (t.size() > freeze::kMaxIdentifierBytes) {
    return Errorf("%s is %d bytes, the bound is %d", flag, t.size(), freeze::kMaxIdentifierBytes);
  }
  // The cast matters where char is signed: the byte 0xC3 would be -61 there, fall below 32 and be
  // refused as a control character. Bytes from 128 up are left to the UTF-8 check.
  if (std::any_of(t.begin(), t.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 32 || c == 127;
      })) {
    return Errorf("%s contains a control character", flag);
  }
  if (!base::text::ValidUTF8(t)) return Errorf("%s is not valid UTF-8", flag);
  return base::Ok();
}

// Returns 0 once the text is written. Callers whose exit code carries meaning, such as an
// unconfirmed revoke or a drift, ignore this value and return their own.
int SurfaceEmitEncoded(Io& io, const Result<std::string>& encoded) {
  if (!encoded) {
    return Fail(io, 1, "tevuctl surface: ", encoded.error().Message());
  }
  io.out << *encoded << "\n";
  return 0;
}

namespace {

// Where the last whole line of the open file `f` (of `size` bytes) ends: the
// offset after its last newline (0 when it holds none), or nothing when it
// ends with a newline or no newline lies within kMaxTornRecordBytes of its
// end.
Result<std::optional<int64_t>> TornTailOffset(fsutil::File& f, int64_t size) {
  // 64 << 10 is 65536 bytes. A file of 100000 bytes without a newline is read as bytes 34464 to
  // 99999 first and then 0 to 34463.
  constexpr int64_t kChunk = 64 << 10;
  std::string buf;
  // Walks backwards from the end, so a long file with a short last line costs one read. The
  // difference size - end is the number of bytes already searched.
  for (int64_t end = size; end > 0 && size - end < kMaxTornRecordBytes;) {
    const int64_t from = std::max<int64_t>(0, end - kChunk);
    buf.resize(static_cast<size_t>(end - from));
    Result<size_t> n = f.ReadAt(buf.data(), buf.size(), from);
    if (!n) return n.error();
    // A short read must shrink the buffer, or the search below would look at bytes that were not
    // read in this pass.
    buf.resize(*n);
    // Asked only for the chunk that holds the end of the file; a newline there means the last line
    // is whole.
    if (end == size && (buf.empty() || buf.back() == '\n')) return std::optional<int64_t>();
    // For a file holding "ab", a newline and "cd", the newline is at index 2, so the offset is 3
    // and the tail is "cd".
    if (size_t nl = buf.rfind('\n'); nl != std::string::npos) {
      return std::optional<int64_t>(from + static_cast<int64_t>(nl) + 1);
    }
    // The search has reached the start without a newline, so the whole file is one unfinished
    // line.
    if (from == 0) return std::optional<int64_t>(0);
    end = from;
  }
  return std::optional<int64_t>();
}

// The torn tail of `path` as it stands now: its offset and bytes, or nothing.
Result<std::optional<std::pair<int64_t, std::string>>> TornTail(std::string_view path,
                                                                fsutil::FileSystem& fs) {
  using Tail = std::optional<std::pair<int64_t, std::string>>;
  // A record file that does not exist yet has no tail to repair; any other failure is passed on.
  Result<base::fs::FileInfo> st = fs.Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return Tail();
    return st.error();
  }
  // Checked before opening, so something like a pipe or a device is neither opened nor read here.
  if (!st->is_regular || st->size == 0) return Tail();
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs);
  if (!f) return f.error();
  // The size is taken from the open file, since the file may have grown or shrunk since the Lstat
  // above.
  Result<base::fs::FileInfo> info = (*f)->Stat();
  if (!info) return info.error();
  Result<std::optional<int64_t>> at = TornTailOffset(**f, info->size);
  if (!at) return at.error();
  if (!*at) return Tail();
  std::string tail(static_cast<size_t>(info->size - **at), '\0');
  Result<size_t> n = (*f)->ReadAt(tail.data(), tail.size(), **at);
  if (!n) return n.error();
  tail.resize(*n);
  return Tail(std::pair(**at, std::move(tail)));
}

}  // namespace

// Looks twice. The first look takes no lock, so the usual case of a whole file leaves no lock file
// behind; only a torn tail leads to the lock and the second look.
Result<void> SetAsideTornRecord(std::string_view path, fsutil::FileSystem& fs) {
  Result<std::optional<std::pair<int64_t, std::string>>> torn = TornTail(path, fs);
  if (!torn) return torn.error();
  if (!*torn) return base::Ok();
  const std::string lock_path = std::string(path) + ".lock";
  Result<std::unique_ptr<fsutil::File>> lock = fs.OpenLockFile(lock_path);
  if (!lock) return Errorf("open record lock %s: %w", lock_path, lock.error());
  if (Result<void> held = (*lock)->LockExclusiveWait(); !held) {
    return Errorf("lock record file %s: %w", path, held.error());
  }
  // Read again under the lock: another run may have set the line aside
  // since, and appended after it.
  torn = TornTail(path, fs);
  if (!torn) return torn.error();
  if (*torn) {
    // Uses the offset and bytes found under the lock. Those of the first look could by now point
    // into lines that another run has added.
    Result<std::string> side = fsutil::MoveTornTail(path, (*torn)->first, (*torn)->second, fs);
    if (!side) return side.error();
  }
  return (*lock)->Close();
}

Result<void> CheckWrittenFlags(std::string_view record, std::string_view store,
                               std::string_view cred_file, std::string_view secret_dir,
                               std::string_view master_key, fsutil::FileSystem& fs) {
  const RunInput inputs[] = {{"credential-file", cred_file},
                             {"secret-store", secret_dir},
                             {"master-key", master_key},
                             {"store", store}};
  // Leaves out the last entry, the store, so that the store is compared with the credential files
  // and not with itself. The record is checked against all four, so the store has to stay last in
  // the array.
  const std::span<const RunInput> credentials(inputs, std::size(inputs) - 1);
  if (Result<void> ok = CheckOutputApart("store", store, credentials, fs); !ok) return ok;
  // Without --record there is no second output to check.
  if (TrimSpace(record).empty()) return base::Ok();
  return CheckOutputFlag("record", record, inputs, fs);
}

Result<void> AppendRecordLine(std::string_view path, std::string_view line,
                              fsutil::FileSystem& fs) {
  // Has to come first: a line appended after an unfinished one would join it, and the merged line
  // would be readable as neither.
  if (Result<void> r = SetAsideTornRecord(path, fs); !r) return r;
  return fsutil::AppendLineSync(base::fs::Dir(path), path, line, fs);
}

}  // namespace tevu::tevuctl::surface
