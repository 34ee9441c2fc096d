/*
 * Loads recorded decisions from a journal directory or an export file into one sorted list of
 * records, and works out the time window to replay. Both public loaders stat the path and then
 * share one routine, which gives the chosen loader a file system whose reads feed the fingerprint,
 * so contents and fingerprint come from the same bytes. Each loader maps its own format onto the
 * common record; an export carries less, and its records list the fields it lacks. Window parsing
 * needs the loaded records, because a duration is counted back from the newest of them.
 */
#include "internal/simulate/source.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/duration.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/journal/journal.h"
#include "internal/simulate/fingerprint.h"
#include "internal/verifier/export.h"
#include "internal/verifier/verify.h"

namespace tevu::simulate {

using base::Error;
using base::Ok;
using base::Result;
using base::Time;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace json = base::json;

// The unnamed pointer only selects the overload and is never read. The codec is a local static,
// built once on first use and valid for the rest of the program, so returning a reference is
// sound.
const json::RecordCodec<Record>& JsonCodec(const Record*) {
  using F = Record;
  // Keys without kOmitEmpty are written even when empty, so a denied decision shows an explicit
  // "allowed": false instead of a missing key.
  static const json::RecordCodec<F> codec(
      "simulate.Record", {
                             {"intent_id", &F::intent_id},
                             {"tenant_id", &F::tenant_id},
                             {"actor_id", &F::actor_id},
                             {"sequence", &F::sequence},
                             {"capability", &F::capability},
                             {"capability_version", &F::capability_version, json::kOmitEmpty},
                             {"tier", &F::tier},
                             {"action", &F::action, json::kOmitEmpty},
                             {"resource_id", &F::resource_id, json::kOmitEmpty},
                             {"data_class", &F::data_class, json::kOmitEmpty},
                             {"work_id", &F::work_id, json::kOmitEmpty},
                             {"declared_amount_usd", &F::declared_amount_usd, json::kOmitEmpty},
                             {"amount_at_risk_usd", &F::amount_at_risk_usd, json::kOmitEmpty},
                             {"requested_at", &F::requested_at},
                             {"allowed", &F::allowed},
                             {"requires_approval", &F::requires_approval, json::kOmitEmpty},
                             {"requires_dual_control", &F::requires_dual_control, json::kOmitEmpty},
                             {"requires_step_up", &F::requires_step_up, json::kOmitEmpty},
                             {"approval_id", &F::approval_id, json::kOmitEmpty},
                             {"policy_bundle_id", &F::policy_bundle_id, json::kOmitEmpty},
                             {"observed", &F::observed, json::kOmitEmpty},
                             {"fields_not_recorded", &F::fields_not_recorded, json::kOmitEmpty},
                         });
  return codec;
}

const json::RecordCodec<Window>& JsonCodec(const Window*) {
  using F = Window;
  static const json::RecordCodec<F> codec("simulate.Window", {
                                                                 {"from", &F::from},
                                                                 {"to", &F::to},
                                                                 {"label", &F::label},
                                                                 {"applied", &F::applied},
                                                             });
  return codec;
}

// LoadExport copies these names into each record, so a reader can tell an empty field from one the
// export never held. They are the JSON keys of the record, except custody, which the record has no
// field for. If LoadExport starts to fill one of them, its name must leave this list.
const std::vector<std::string>& ExportFieldsNotRecorded() {
  static const std::vector<std::string> fields = {"action",
                                                  "resource_id",
                                                  "data_class",
                                                  "work_id",
                                                  "capability_version",
                                                  "requires_approval",
                                                  "requires_dual_control",
                                                  "requires_step_up",
                                                  "approval_id",
                                                  "custody"};
  return fields;
}

bool Window::Covers(Time t) const {
  // A window that was not applied covers every time, whatever its bounds hold.
  if (!applied) return true;
  // An applied window with a zero bound covers nothing. ParseWindow returns one when a duration is
  // given but there are no records to count back from.
  if (from.IsZero() || to.IsZero()) return false;
  // Both ends are inclusive; the newest decision sits exactly on `to` in a duration window and
  // would be lost with a strict comparison.
  return !t.Before(from) && !t.After(to);
}

void SortRecords(std::vector<Record>& records) {
  // Tenant first, then sequence, then intent id. std::tie compares references, so no strings are
  // copied. The same ordering must serve the check and the sort, or unsorted input could pass as
  // sorted.
  auto before = [](const Record& a, const Record& b) {
    return std::tie(a.tenant_id, a.sequence, a.intent_id) <
           std::tie(b.tenant_id, b.sequence, b.intent_id);
  };
  // A journal's records come in this order already (which is checked on
  // all cores); a stable sort would only copy each of them through a buffer
  // as large as the source.
  if (!base::sys::ParallelIsSorted(records, before)) {
    std::stable_sort(records.begin(), records.end(), before);
  }
}

namespace {

constexpr size_t kChunk = 64 * 1024;
// The longest first line the tenant probe reads.
constexpr size_t kMaxProbeLine = 4 * 1024 * 1024;

// The first line of the file that is not blank, or an empty text when there
// is none or it is longer than the probe reads.
Result<std::string> FirstNonBlankLine(fsutil::File& f) {
  // Holds the current line across reads, since a line may be longer than one chunk.
  std::string line;
  std::string buf(kChunk, '\0');
  int64_t offset = 0;
  for (;;) {
    // The offset is kept here and advanced by what was actually read, so short reads are fine;
    // zero bytes means the end of the file.
    Result<size_t> n = f.ReadAt(buf.data(), buf.size(), offset);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    offset += static_cast<int64_t>(*n);
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a newline `nl` is npos and the rest of the chunk is taken.
      std::string_view part = chunk.substr(0, nl);
      line.append(part);
      // Checked after the append, so memory can pass the limit by at most one chunk. The empty
      // text makes the caller skip the file instead of failing the load.
      if (line.size() > kMaxProbeLine) return std::string();
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // For "\n  \n{...}\n" the first two parts trim to nothing and are cleared, and the third is
      // returned without its newline and otherwise untrimmed.
      if (!TrimSpace(line).empty()) return line;
      line.clear();
    }
  }
  // The last line may lack a newline, in which case the loop ends with it still in `line`.
  if (!TrimSpace(line).empty()) return line;
  return std::string();
}

// Declares just the one value the probe needs, so the tenant is found without building a whole
// audit record.
struct ProbeIntent {
  std::string tenant_id;
};
struct Probe {
  ProbeIntent intent;
};
const json::RecordCodec<ProbeIntent>& JsonCodec(const ProbeIntent*) {
  static const json::RecordCodec<ProbeIntent> codec("simulate.probeIntent",
                                                    {{"tenant_id", &ProbeIntent::tenant_id}});
  return codec;
}
const json::RecordCodec<Probe>& JsonCodec(const Probe*) {
  static const json::RecordCodec<Probe> codec("simulate.probe", {{"intent", &Probe::intent}});
  return codec;
}

// What was asked comes from the intent and what was answered from the decision.
// fields_not_recorded stays empty, unlike for records from an export.
Record RecordFromAudit(const journal::AuditRecord& a) {
  const journal::Intent& in = a.intent;
  Record r;
  r.intent_id = in.intent_id;
  r.tenant_id = in.tenant_id;
  r.actor_id = in.actor_id;
  r.sequence = in.sequence;
  r.capability = in.capability;
  r.capability_version = in.capability_version;
  r.tier = in.tier;
  r.action = in.action;
  r.resource_id = in.resource_id;
  r.data_class = in.data_class;
  r.work_id = in.work_id;
  r.approval_id = in.approval_id;
  r.declared_amount_usd = in.amount_usd;
  // A zero amount at risk falls back to the declared amount: declared 40 with 0 at risk gives 40,
  // while 25 at risk stays 25. A recorded zero therefore cannot be told from an amount that was
  // never set.
  r.amount_at_risk_usd = in.amount_at_risk_usd == 0 ? in.amount_usd : in.amount_at_risk_usd;
  r.requested_at = in.requested_at.UTC();
  r.allowed = a.decision.allowed;
  r.requires_approval = a.decision.requires_approval;
  r.requires_dual_control = a.decision.requires_dual_control;
  r.requires_step_up = a.decision.requires_step_up;
  r.policy_bundle_id = a.policy_bundle_id;
  // Derived, not copied: an intent counts as observed when it carries an observation expiry, even
  // one that has since passed.
  r.observed = !in.observation_expires_at.IsZero();
  return r;
}

// The tenants the journal's own files among `entries` (in the directory
// `path`) name on their first line that is not blank. What else lies there
// is left alone: "store.lock", or a writer's temporary file, gone by the time
// it would be read.
Result<std::set<std::string>> ProbeTenants(const std::string& path,
                                           const std::vector<base::fs::DirEntry>& entries,
                                           fsutil::FileSystem& fs) {
  // A set, because several files can name the same tenant and each tenant must be loaded once; its
  // order also makes the load order repeatable.
  std::set<std::string> tenants;
  for (const base::fs::DirEntry& e : entries) {
    if (e.is_dir || !journal::IsJournalFile(e.name)) continue;
    const std::string file = base::fs::Join(path, e.name);
    Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(file, fsutil::Links::kFollow, fs);
    if (!f) return Errorf("simulate: open %s: %w", file, f.error());
    Result<std::string> line = FirstNonBlankLine(**f);
    (void)(*f)->Close();
    // The file is already closed at this point, so a failed read leaves no handle open.
    if (!line) return Errorf("simulate: open %s: %w", file, line.error());
    if (line->empty()) continue;
    // A line that does not decode, or names no tenant, adds nothing and is not an error here; only
    // a failure to open or read a file stops the probe.
    Result<Probe> probe = json::Decode<Probe>(*line);
    if (probe && !probe->intent.tenant_id.empty()) tenants.insert(probe->intent.tenant_id);
  }
  return tenants;
}

Result<Source> LoadJournalDir(const std::string& path, fsutil::FileSystem& fs) {
  // Tenants are probed from this one listing, so a journal file that appears later does not add a
  // tenant to the source.
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(path);
  if (!entries) return Errorf("simulate: read journal directory: %w", entries.error());
  // The store is opened before the files are probed for their tenants: it
  // reads each tenant's files in the order the fingerprint hashes them
  // (head, receipts, records), where the probe of a records file would wait
  // for its every receipt to be hashed first. A probe's fault is still the
  // one reported, before the store's.
  Result<std::unique_ptr<journal::JournalStore>> st = journal::NewFileStoreReadOnly(path, fs);
  Result<std::set<std::string>> probed = ProbeTenants(path, *entries, fs);
  if (!probed) {
    // The probe's error is returned even if the store opened, so the store has to be closed on
    // this path too.
    if (st) (void)(*st)->Close();
    return probed.error();
  }
  const std::set<std::string>& tenants = *probed;
  if (!st) return Errorf("simulate: open journal %s: %w", path, st.error());
  Source src;
  src.kind = std::string(kSourceJournal);
  src.path = path;
  for (const std::string& tenant : tenants) {
    Result<journal::TenantView> snap = (*st)->Snapshot(tenant, 0);
    if (!snap) {
      (void)(*st)->Close();
      return Errorf("simulate: read tenant %s: %w", tenant, snap.error());
    }
    // Pointers into the snapshot, valid only while `snap` lives, which is until the end of this
    // iteration. Filtering first gives the exact count and a fixed index for each record, both of
    // which the parallel copy needs.
    std::vector<const journal::AuditRecord*> decisions;
    decisions.reserve(snap->records.size());
    for (const journal::AuditRecord& a : snap->records) {
      if (a.intent.kind != "governance") decisions.push_back(&a);
    }
    // Copied on all cores, each record into its place, its room faulted
    // in on all cores first.
    const size_t first = src.records.size();
    base::sys::ReserveFaultedIn(src.records, first + decisions.size());
    // The list reaches its final size before the workers start, so nothing reallocates under them
    // and each writes only its own slot. With 3 records already loaded and 2 decisions, they fill
    // slots 3 and 4.
    src.records.resize(first + decisions.size());
    base::sys::ParallelFor(decisions.size(), [&](size_t i) {
      src.records[first + i] = RecordFromAudit(*decisions[i]);
    });
  }
  (void)(*st)->Close();
  // Tenants come from the probe, so one whose records are all of kind "governance" is still listed
  // although it adds no decisions.
  src.tenants.assign(tenants.begin(), tenants.end());
  SortRecords(src.records);
  return src;
}

Result<Source> LoadExport(const std::string& path, fsutil::FileSystem& fs) {
  // The whole file is held in memory, in effect without a size limit, because the same bytes are
  // first verified and then parsed. Reading the file a second time could parse something other
  // than what was verified.
  Result<std::string> bytes =
      fsutil::ReadFileAtMost(path, std::numeric_limits<size_t>::max() - 1, fs);
  if (!bytes) return Errorf("simulate: %w", bytes.error());
  std::istringstream in(*bytes);
  verifier::VerifyResult checked = verifier::VerifyExportReaderWithOptions(in, "", {});
  // An export that fails verification yields no records at all, and the error joins every reported
  // problem.
  if (!checked.ok) {
    return Errorf("simulate: export %s does not verify (embedded-key consistency only): %s", path,
                  base::text::Join(checked.errors, "; "));
  }
  Result<verifier::ExportFile> file = verifier::ParseExport(*bytes);
  if (!file) return Errorf("simulate: %w", file.error());
  Source src;
  src.kind = std::string(kSourceExport);
  src.path = path;
  // Verification here shows only that the export agrees with the key it carries, so the source is
  // marked to let a report say so.
  src.embedded_key_only = true;
  std::set<std::string> tenants;
  for (const verifier::EntryView& e : file->entries) {
    // A tombstone adds neither a record nor its tenant, so the loaded sequence numbers may have
    // gaps.
    if (e.tombstone) continue;
    Record r;
    r.intent_id = e.intent_id;
    r.tenant_id = e.tenant_id;
    r.actor_id = e.actor_id;
    r.sequence = e.sequence;
    r.capability = e.capability;
    r.tier = static_cast<types::RiskTier>(e.tier);
    r.allowed = e.allowed;
    // An export entry has one amount, which serves as both the declared amount and the amount at
    // risk.
    r.declared_amount_usd = e.amount_usd;
    r.amount_at_risk_usd = e.amount_usd;
    r.requested_at = e.occurred_at.UTC();
    for (const std::string& f : ExportFieldsNotRecorded()) r.fields_not_recorded.push_back(f);
    // Must come before the push below, which moves the record away.
    tenants.insert(r.tenant_id.str());
    src.records.push_back(std::move(r));
  }
  src.tenants.assign(tenants.begin(), tenants.end());
  SortRecords(src.records);
  return src;
}

// Days and Go-style durations, both refused unless positive.
Result<base::Duration> ParseWindowDuration(std::string_view spec) {
  // Go durations have no day unit, so taking the suffix "d" here shadows no valid duration.
  if (base::text::HasSuffix(spec, "d")) {
    std::string_view num = spec.substr(0, spec.size() - 1);
    std::string_view digits = num;
    bool negative = false;
    // One sign is accepted, so "+7d" means 7 days, while "-7d" is read as a number and then
    // refused with the day-count message.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Requires at least one digit and nothing else, which refuses "d", "+d" and "1.5d".
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
    // The largest day count whose span still fits the duration range.
    constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / (24 * 3600 * 1000000000LL);
    int64_t days = 0;
    // Stops as soon as the count passes kMaxDays (106751), so the multiplication never starts from
    // a larger value and cannot overflow. "106752d" ends the loop at 106752 and is refused below.
    for (char c : digits) {
      if (!ok) break;
      if (days > kMaxDays) break;
      days = days * 10 + (c - '0');
    }
    if (!ok || negative || days <= 0 || days > kMaxDays) {
      return Errorf("simulate: --window %q is not a positive number of days", spec);
    }
    // Cannot overflow after the bound above; "7d" becomes 168 hours.
    return base::Duration::kHour * (24 * days);
  }
  Result<base::Duration> d = base::ParseDuration(spec);
  if (!d) {
    return Errorf(
        "simulate: --window %q is not a duration (e.g. 168h or 7d) or a <from>,<to> pair of "
        "RFC3339 times",
        spec);
  }
  // "0s" and "-1h" parse as durations but are refused, since neither reaches back from the newest
  // decision.
  if (*d <= base::Duration()) {
    return Errorf("simulate: --window %q is not a positive duration", spec);
  }
  return *d;
}

std::string SecondText(Time t) { return t.UTC().Format(base::kRFC3339); }

// The source at `path` (a journal directory when `is_dir`, else an export),
// with its fingerprint, taken from the load's own reads: each byte the load
// reads was hashed first, or is hashed as it is read, as when the whole
// fingerprint comes first. So a change the load could have seen is one the
// fingerprint after the run sees too. A failed fingerprint is the error,
// before the load's.
Result<Source> LoadWhileFingerprinting(const std::string& path, bool is_dir,
                                       fsutil::FileSystem& fs) {
  Result<std::unique_ptr<ReadFingerprint>> fp = ReadFingerprint::Start(path, is_dir, fs);
  if (!fp) return fp.error();
  // The loader must read through Reads() and not through `fs`; bytes read past it would be missing
  // from the fingerprint.
  Result<Source> src =
      is_dir ? LoadJournalDir(path, (*fp)->Reads()) : LoadExport(path, (*fp)->Reads());
  // Finished even when the load failed, because a fingerprint error takes precedence over the
  // load's.
  Result<std::shared_ptr<const FingerprintTrace>> trace = (*fp)->Finish();
  if (!trace) return trace.error();
  if (!src) return src;
  // Copied out before the next line moves the trace pointer away.
  src->fingerprint = (*trace)->fingerprint;
  src->fingerprint_trace = *std::move(trace);
  return src;
}

}  // namespace

// The stat decides which loader runs: a directory is read as a journal, anything else as an
// export.
Result<Source> LoadSource(std::string_view path_view, fsutil::FileSystem& fs) {
  const std::string path(path_view);
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) return Errorf("simulate: %w", info.error());
  return LoadWhileFingerprinting(path, info->is_dir, fs);
}

// Loads exactly as LoadSource does; only the message for a path that cannot be statted differs,
// and it names the fingerprint and the path.
Result<Source> LoadFingerprinted(std::string_view path_view, fsutil::FileSystem& fs) {
  const std::string path(path_view);
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) return Errorf("simulate: fingerprint %s: %w", path, info.error());
  return LoadWhileFingerprinting(path, info->is_dir, fs);
}

Result<Window> ParseWindow(std::string_view raw, const std::vector<Record>& records) {
  std::string_view spec = TrimSpace(raw);
  Window w;
  // A blank window leaves `applied` false, so Covers accepts every record.
  if (spec.empty()) {
    w.label = "every recorded decision in the source (no window given)";
    return w;
  }
  // A comma marks a pair of times; without one the text must be a duration.
  if (spec.find(',') == std::string_view::npos) {
    Result<base::Duration> d = ParseWindowDuration(spec);
    if (!d) return d.error();
    w.applied = true;
    // The window counts as applied but keeps zero bounds, so it matches nothing instead of
    // everything.
    if (records.empty()) {
      w.label = Sprintf(
          "the last %s ending at the newest recorded decision (the source holds none, so no "
          "decision matches)",
          d->String());
      return w;
    }
    // Records are sorted by tenant and sequence, not by time, so the newest can be anywhere and
    // the whole list is scanned. Counting from it instead of from the clock gives the same window
    // for the same source on any day.
    Time newest = records.front().requested_at;
    for (const Record& r : records) {
      if (r.requested_at.After(newest)) newest = r.requested_at;
    }
    w.to = newest.UTC();
    // With the newest decision at noon and "24h", the window runs from noon the day before up to
    // and including that decision.
    w.from = newest.UTC().Add(-*d);
    w.label = Sprintf("the last %s ending at the newest recorded decision (%s)", d->String(),
                      SecondText(newest));
    return w;
  }
  std::vector<std::string> parts = base::text::Split(spec, ",");
  // "a,b,c" is refused here, while "a," splits into two parts and fails below when a part does not
  // parse as a time.
  if (parts.size() != 2) {
    return Errorf("simulate: --window %q is not one of <duration>, <from>,<to>", spec);
  }
  Result<Time> from = base::Parse(base::kRFC3339, TrimSpace(parts[0]));
  if (!from) return Errorf("simulate: --window from: %v", from.error());
  Result<Time> to = base::Parse(base::kRFC3339, TrimSpace(parts[1]));
  if (!to) return Errorf("simulate: --window to: %v", to.error());
  // Equal ends are allowed and cover that single instant, since both bounds are inclusive.
  if (to->Before(*from)) return Errorf("simulate: --window %q ends before it starts", spec);
  w.from = from->UTC();
  w.to = to->UTC();
  w.applied = true;
  w.label = Sprintf("recorded request time in [%s, %s] (inclusive)", SecondText(w.from),
                    SecondText(w.to));
  return w;
}

}  // namespace tevu::simulate
