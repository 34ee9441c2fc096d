/*
 * Turns the file stores of one deployment into rows that a database target can write, checking the
 * stored lines on the way. Control runs from CmdStore through CmdStoreMigrate to BuildMigratePlan,
 * which calls one reader per store found; Units then regroups the rows by transaction, and Report
 * passes the plan to the target hook and prints the answer. The plan is complete before the hook
 * is called, so a store that fails verification ends the run before the target is asked for
 * anything. Sequences and record hashes come from the stores, while the prev_hash links and the
 * payload digests are worked out here.
 */
#include "internal/tevuctl/store/migrate.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/journal/journal.h"
#include "internal/resource/filestore.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/outside.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::store {

using base::Result;
using base::text::Errorf;

namespace {

// Used both by CmdStore's family table and by StoreUsage. The paths listed in it must agree with
// kSources in BuildMigratePlan, and the exit codes with the returns of CmdStoreMigrate and Report.
constexpr std::string_view kUsage =
    R"(tevuctl store - file-store to Postgres migration (ADR-011)

usage:
  tevuctl store migrate --from <dir> --to <dsn> [--tenant <id>] [--dry-run] [--resume]

migrate copies the file stores of one deployment under --from into the
PostgreSQL tables that the DSN names:
  <from>/journal/          journal directory
  <from>/work/             work directory
  <from>/approval/         approval directory (approvals.jsonl)
  <from>/resources.jsonl   resource registry file
  <from>/access/           access directory (access.jsonl)
Every component is optional; at least one must be present. Each record is
re-verified before it is written, and the counts before and after must match.
The target writes one transaction per tenant and one per global chain (the
approval and access registers, whose sequence and hash chain run across
tenants).

--tenant copies one tenant only; it is refused when the approval or access
register also holds another tenant's records, since a subset of a global chain
cannot be copied without re-sealing it. --dry-run prints the plan and writes
nothing. --resume continues a previous migration: the rows already in the
target must be a prefix of the source, and only the rows after it are written;
without it a target that already holds rows is refused.

Writing needs the PostgreSQL driver. A build without it, such as this one,
still prints the plan for --dry-run and refuses to write.

exit codes: 0 success, 1 refusal or I/O error, 2 usage error.
)";

// A line together with its line feed.
constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;

constexpr std::string_view kPrefix = "tevuctl store migrate: ";

// A failed Stat answers false, so a store that is not there is passed over by BuildMigratePlan
// without an error.
bool IsDir(const std::string& path, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(path);
  return info && info->is_dir;
}

// Whatever exists and is not a directory passes; what kind of file it is gets no check at this
// point.
bool IsFile(const std::string& path, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(path);
  return info && !info->is_dir;
}

// Encodes the decoded value again and demands the same bytes. JSON texts that differ only in the
// white space between tokens decode to the same value, so a successful decode does not prove that
// the line, which becomes the row's payload, is the text the encoder produces.
template <typename T>
Result<void> CanonicalLine(const std::string& line, const T& decoded, const std::string& path,
                           int64_t number) {
  Result<std::string> again = base::json::Encode(decoded);
  if (!again) return Errorf("re-encode %s line %d: %w", path, number, again.error());
  if (*again != line) {
    return Errorf(
        "%w: %s line %d is not stored in its canonical encoding, so a copy of it would not be the "
        "bytes that were verified",
        journal::ErrIntegrity(), path, number);
  }
  return base::Ok();
}

// Orders rows by tenant then by `key`, and chains PrevHash within a tenant.
template <typename Less>
void SortPerTenant(std::vector<MigrateRow>& rows, Less less, bool chain) {
  // Rows (b,1), (a,2), (a,1) become (a,1), (a,2), (b,1). The sort is stable, so rows with the same
  // tenant and key keep the order in which they were read.
  std::stable_sort(rows.begin(), rows.end(), [&](const MigrateRow& a, const MigrateRow& b) {
    if (a.tenant_id != b.tenant_id) return a.tenant_id < b.tenant_id;
    return less(a, b);
  });
  // Resource rows take this exit: they carry no record hash, so there is nothing to link.
  if (!chain) return;
  // Has to follow the sort, since a row's predecessor is found by position alone. If tenant a has
  // hashes h1 and h2 and tenant b has h3, the links become empty, h1, empty: the first row of a
  // tenant never points into the tenant before it.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].prev_hash = (i > 0 && rows[i - 1].tenant_id == rows[i].tenant_id)
                            ? rows[i - 1].record_hash
                            : std::string();
  }
}

bool BySequence(const MigrateRow& a, const MigrateRow& b) { return a.sequence < b.sequence; }

// The journal's files whose names end in `suffix`, as paths, sorted.
Result<std::vector<std::string>> JournalPaths(const std::string& dir, std::string_view suffix,
                                              fsutil::FileSystem& fs) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("list the journal's *%s: %w", suffix, entries.error());
  std::vector<std::string> out;
  for (const base::fs::DirEntry& e : *entries) {
    // A name made of the suffix alone would give an empty slug, so it is skipped with the
    // directories. ReadJournalLines relies on this when it cuts the suffix off by length.
    if (e.is_dir || !e.name.ends_with(suffix) || e.name.size() == suffix.size()) continue;
    out.push_back(base::fs::Join(dir, e.name));
  }
  // Makes the order of reading, and with it which of several bad files is reported, independent of
  // the order of the directory listing.
  std::sort(out.begin(), out.end());
  return out;
}

// The tenant whose files start with `slug` in the journal at `dir`, as its
// head names it; nullopt when it has no head, and so no committed line.
Result<std::optional<std::string>> JournalTenant(const std::string& dir, std::string_view slug,
                                                 fsutil::FileSystem& fs) {
  const std::string path = base::fs::Join(dir, std::string(slug) + ".head.json");
  Result<base::fs::FileInfo> st = fs.Stat(path);
  if (!st) {
    // Only a missing head gives the empty answer that lets the caller skip the file. Turning other
    // Stat failures into the same answer would drop a tenant from the plan without a word.
    if (base::Is(st.error(), base::fs::ErrNotExist())) return std::optional<std::string>();
    return Errorf("read %s: %w", path, st.error());
  }
  Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxLineBytes, fs);
  if (!data) return data.error();
  Result<base::json::Value> head = base::json::ParseOne(*data);
  // Stays null when the text did not parse or has no such field, so those cases share the
  // integrity error below with a field that is not a string and a slug that does not match.
  const base::json::Value* tenant = head ? head->Find("tenant_id") : nullptr;
  // The slug is computed again from the tenant id inside the head. A head that sits under another
  // tenant's file name is therefore refused, and its lines are not taken for that tenant's.
  if (tenant == nullptr || !tenant->is_string() ||
      journal::TenantSlug(tenant->string_value()) != slug) {
    return Errorf("%w: %s names no tenant of its files", journal::ErrIntegrity(), path);
  }
  return std::optional<std::string>(tenant->string_value());
}

// The rows of the journal files `paths`, each line decoded as `T` (a journal
// "record" or "receipt", as `what` names it) and checked canonical, those of
// `tenant` (every tenant when empty) kept, ordered by sequence per tenant. Each
// file is read as far as `verified` holds it: the lines of its tenant that
// the read-only open of `dir` verified (`entries_of` gives them), each the
// bytes of the entry verified in its place, and nothing a writer beside it
// has added since. `row_of` makes the row of one line from its decoded
// value, its text and its 1-based number.
template <typename T, typename EntriesOf, typename RowOf>
Result<std::vector<MigrateRow>> ReadJournalLines(const std::string& dir,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view suffix, const std::string& tenant,
                                                 journal::JournalStore& verified,
                                                 fsutil::FileSystem& fs, std::string_view what,
                                                 EntriesOf entries_of, RowOf row_of) {
  std::vector<MigrateRow> rows;
  for (const std::string& path : paths) {
    const std::string name = base::fs::Base(path);
    // Cuts the suffix off the file name: "t1.records.jsonl" has 16 characters and ".records.jsonl"
    // has 14, which leaves the slug "t1". The subtraction cannot wrap, because JournalPaths lets
    // through only names longer than the suffix.
    Result<std::optional<std::string>> owner =
        JournalTenant(dir, std::string_view(name).substr(0, name.size() - suffix.size()), fs);
    if (!owner) return owner.error();
    if (!owner->has_value()) continue;
    // Every file is checked, that of a tenant left out included.
    const bool wanted = tenant.empty() || **owner == tenant;
    Result<journal::TenantView> view = verified.Snapshot(**owner, 1);
    if (!view) return view.error();
    // A reference into *view, which is why the entries_of lambdas declare a reference as their
    // return type and why view has to live until the loop is done.
    const auto& entries = entries_of(*view);
    Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
    if (!f) return Errorf("open %s: %w", path, f.error());
    fsutil::LineReader reader(**f, kMaxLineBytes);
    // Counts the entries matched so far, not the physical lines: a blank line does not advance it.
    // With one blank line between two entries, the second still has number 2, and that number goes
    // to row_of and into the messages.
    size_t at = 0;
    // Holds the first failure so that the loop can break instead of returning, and the file is
    // closed on the failing path as well.
    Result<void> read;
    // Bounded by the verified entries and not by the end of the file. With 3 entries and 5 lines
    // the loop stops once `at` is 3, and with no entries it reads nothing.
    while (at < entries.size()) {
      Result<std::optional<fsutil::Line>> next = reader.Next();
      if (!next) {
        read = Errorf("read %s: %w", path, next.error());
        break;
      }
      if (!next->has_value()) {
        read = Errorf("%w: %s ended before the %d verified line(s) of tenant %q",
                      journal::ErrIntegrity(), path, static_cast<int64_t>(entries.size()), **owner);
        break;
      }
      std::string_view text = (*next)->text;
      // Drops one carriage return, so that a file with CRLF line ends can still equal its
      // encoding; left in place, it would fail the comparisons below and end up in the payload.
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (base::text::TrimSpace(text).empty()) continue;
      const std::string line(text);
      const int64_t number = static_cast<int64_t>(++at);
      Result<T> decoded = base::json::Decode<T>(line);
      if (!decoded) {
        read = Errorf("%w: %s line %d is not a journal %s: %v", journal::ErrIntegrity(), path,
                      number, what, decoded.error());
        break;
      }
      if (Result<void> c = CanonicalLine(line, *decoded, path, number); !c) {
        read = c.error();
        break;
      }
      // The canonical check ties the line only to its own decoded value; this one ties it to the
      // entry verified at the same place, the first line to entries[0]. A well-formed line that
      // replaced the verified one since the journal was opened is caught here and nowhere else.
      Result<std::string> want = base::json::Encode(entries[at - 1]);
      if (!want || *want != line) {
        read = Errorf(
            "%w: %s line %d is not the %s the journal verified there; it changed while it was "
            "read",
            journal::ErrIntegrity(), path, number, what);
        break;
      }
      // Reached only after every check on the line has passed, so a tenant that was not asked for
      // can still fail the run but adds no rows.
      if (wanted) rows.push_back(row_of(*decoded, line, number));
    }
    (void)(*f)->Close();
    if (!read) return read.error();
  }
  // A tenant is either kept whole or left out whole, so the links made here are not broken by the
  // filter.
  SortPerTenant(rows, BySequence, true);
  return rows;
}

Result<std::vector<MigrateRow>> ReadJournalRecords(const std::string& dir,
                                                   const std::string& tenant,
                                                   journal::JournalStore& verified,
                                                   fsutil::FileSystem& fs) {
  Result<std::vector<std::string>> paths = JournalPaths(dir, ".records.jsonl", fs);
  if (!paths) return paths.error();
  return ReadJournalLines<journal::AuditRecord>(
      dir, *paths, ".records.jsonl", tenant, verified, fs, "record",
      [](const journal::TenantView& v) -> const auto& { return v.records; },
      [](const journal::AuditRecord& rec, const std::string& line, int64_t) {
        // Tenant, sequence and intent id come from the record's intent, while the hash and the
        // time come from the sealed record around it.
        return MigrateRow{.tenant_id = rec.intent.tenant_id.str(),
                          .sequence = rec.intent.sequence,
                          .record_hash = rec.record_hash.str(),
                          .at = rec.sealed_at,
                          .intent_id = rec.intent.intent_id.str(),
                          .payload = line};
      });
}

Result<std::vector<MigrateRow>> ReadJournalReceipts(const std::string& dir,
                                                    const std::string& tenant,
                                                    journal::JournalStore& verified,
                                                    fsutil::FileSystem& fs) {
  Result<std::vector<std::string>> paths = JournalPaths(dir, ".receipts.jsonl", fs);
  if (!paths) return paths.error();
  return ReadJournalLines<journal::Receipt>(
      dir, *paths, ".receipts.jsonl", tenant, verified, fs, "receipt",
      [](const journal::TenantView& v) -> const auto& { return v.receipts; },
      [](const journal::Receipt& rc, const std::string& line, int64_t number) {
        // The sequence is the receipt's place among its tenant's receipts: the third one gets 3.
        // Each tenant has its own file and `at` starts again for each, so the numbers begin at 1
        // for every tenant.
        return MigrateRow{.tenant_id = rc.tenant_id.str(),
                          .sequence = static_cast<uint64_t>(number),
                          .record_hash = rc.receipt_hash.str(),
                          .at = rc.issued_at,
                          .intent_id = rc.intent_id.str(),
                          .receipt_id = rc.receipt_id.str(),
                          .payload = line};
      });
}

Result<MigrateComponentPlan> ReadJournalPlan(const std::string& dir, const std::string& tenant,
                                             fsutil::FileSystem& fs) {
  // The journal's committed view, as every read-only open reads it: beside a
  // writer at work, the state its head commits to, never the lines it is
  // still writing. The rows are the bytes of what that open verified.
  Result<std::unique_ptr<journal::JournalStore>> st = journal::NewFileStoreReadOnly(dir, fs);
  if (!st) {
    return Errorf("the journal at %s failed verification: %w", dir,
                  journal::WithRecoveryRemedy(st.error(), dir));
  }
  // Wrapped in a lambda so that its early returns end only the reading, and control always comes
  // to the Close below.
  auto read = [&]() -> Result<MigrateComponentPlan> {
    MigrateComponentPlan c{.name = "journal", .path = dir};
    Result<std::vector<MigrateRow>> records = ReadJournalRecords(dir, tenant, **st, fs);
    if (!records) return records.error();
    Result<std::vector<MigrateRow>> receipts = ReadJournalReceipts(dir, tenant, **st, fs);
    if (!receipts) return receipts.error();
    // A table without rows is left out. With both left out, RowCount is 0 and BuildMigratePlan
    // drops the component.
    if (!records->empty()) c.tables.push_back({"journal_records", *std::move(records)});
    if (!receipts->empty()) c.tables.push_back({"journal_receipts", *std::move(receipts)});
    return c;
  };
  Result<MigrateComponentPlan> c = read();
  // A failed close fails the component even when the rows were read well. When both went wrong the
  // two errors are joined, so the reading error, which comes first, is not hidden by the later
  // one.
  if (Result<void> closed = (*st)->Close(); !closed) {
    const base::Error e = Errorf("close the journal %s: %w", dir, closed.error());
    if (!c) return base::Join(c.error(), e);
    return e;
  }
  return c;
}

Result<MigrateComponentPlan> ReadWorkPlan(const std::string& dir, const std::string& tenant,
                                          fsutil::FileSystem& fs) {
  // The tenant filter is applied by this call; what follows only maps fields and links the rows.
  Result<std::vector<work::StoredOperation>> stored = work::ReadStored(dir, tenant, fs);
  if (!stored) return Errorf("the work store at %s failed verification: %w", dir, stored.error());
  std::vector<MigrateRow> rows;
  for (work::StoredOperation& r : *stored) {
    // The payload is moved, which leaves the element of `stored` without its text; nothing reads
    // it afterwards.
    rows.push_back({.tenant_id = r.tenant_id,
                    .sequence = r.sequence,
                    .record_hash = r.hash,
                    .at = r.at,
                    .op = r.op,
                    .work_id = r.work_id,
                    .effect_key = r.effect_key,
                    .payload = std::move(r.payload)});
  }
  SortPerTenant(rows, BySequence, true);
  MigrateComponentPlan c{.name = "work", .path = dir};
  if (!rows.empty()) c.tables.push_back({"work_records", std::move(rows)});
  return c;
}

// The resource registry's reader takes no file system: it reads the disk.
Result<MigrateComponentPlan> ReadResourcePlan(const std::string& path, const std::string& tenant,
                                              fsutil::FileSystem&) {
  Result<std::vector<resource::StoredResource>> stored = resource::ReadStored(path, tenant);
  if (!stored) {
    return Errorf("the resource registry at %s failed verification: %w", path, stored.error());
  }
  std::vector<MigrateRow> rows;
  for (resource::StoredResource& r : *stored) {
    rows.push_back(
        {.tenant_id = r.tenant_id, .resource_id = r.resource_id, .payload = std::move(r.payload)});
  }
  // Ordered by resource id, because these rows have no sequence to sort by: it stays 0, and both
  // hash fields stay empty.
  SortPerTenant(
      rows, [](const MigrateRow& a, const MigrateRow& b) { return a.resource_id < b.resource_id; },
      false);
  MigrateComponentPlan c{.name = "resource", .path = path};
  if (!rows.empty()) c.tables.push_back({"resource_records", std::move(rows)});
  return c;
}

// The approval and access registers: read whole, whatever the filter.
template <typename Stored>
Result<MigrateComponentPlan> ReadChainedGlobalPlan(
    std::string_view noun, std::string_view table, const std::string& dir,
    const std::string& tenant, Result<std::vector<std::string>> (*stored_tenants)(std::string_view),
    Result<std::vector<Stored>> (*read_stored)(std::string_view, std::string_view,
                                               fsutil::FileSystem&),
    void (*fill)(const Stored&, MigrateRow&), fsutil::FileSystem& fs) {
  // Runs before the register is read. With tenants a and b in it, --tenant a is refused and b is
  // named; a register that holds only a, or nothing, passes.
  if (!tenant.empty()) {
    Result<std::vector<std::string>> tenants = stored_tenants(dir);
    if (!tenants) return Errorf("the %s store failed verification: %w", noun, tenants.error());
    for (const std::string& t : *tenants) {
      if (t == tenant) continue;
      return Errorf(
          "--tenant %q would remove records of tenant %q from the %s store; its sequence and hash "
          "chain are global across tenants, so a subset cannot be copied without re-sealing. Run "
          "the migration without --tenant, or migrate the whole %s store.",
          tenant, t, noun, noun);
    }
  }
  // The empty filter asks for every tenant. If --tenant was given, the loop above has already
  // shown that the register holds no other, so the result is the same and the chain stays whole.
  Result<std::vector<Stored>> stored = read_stored(dir, "", fs);
  if (!stored) {
    return Errorf("the %s store at %s failed verification: %w", noun, dir, stored.error());
  }
  std::vector<MigrateRow> rows;
  rows.reserve(stored->size());
  for (const Stored& s : *stored) {
    // The link goes to the row just before in reading order, whoever its tenant is. Rows of
    // tenants a, b, a with hashes h1, h2, h3 get empty, h1, h2. SortPerTenant must not be used on
    // them: it would move the third row next to the first and link it to h1.
    MigrateRow row{.tenant_id = s.tenant_id,
                   .sequence = s.sequence,
                   .record_hash = s.hash,
                   .prev_hash = rows.empty() ? std::string() : rows.back().record_hash,
                   .state = s.state,
                   .payload = s.payload};
    // Sets the one id field in which the two registers differ, approval_id or request_id.
    fill(s, row);
    rows.push_back(std::move(row));
  }
  // The global mark makes Units keep this component in one piece instead of dividing it by tenant.
  MigrateComponentPlan c{.name = std::string(noun), .path = dir, .global = true};
  if (!rows.empty()) c.tables.push_back({std::string(table), std::move(rows)});
  return c;
}

Result<MigrateComponentPlan> ReadApprovalPlan(const std::string& dir, const std::string& tenant,
                                              fsutil::FileSystem& fs) {
  // The row type has to be written out: a lambda converts to the function pointer parameter
  // `fill`, but the compiler cannot deduce Stored from it.
  return ReadChainedGlobalPlan<approval::StoredApproval>(
      "approval", "approval_records", dir, tenant, &approval::StoredTenants, &approval::ReadStored,
      [](const approval::StoredApproval& s, MigrateRow& row) { row.approval_id = s.approval_id; },
      fs);
}

Result<MigrateComponentPlan> ReadAccessPlan(const std::string& dir, const std::string& tenant,
                                            fsutil::FileSystem& fs) {
  return ReadChainedGlobalPlan<access::StoredRequest>(
      "access", "access_records", dir, tenant, &access::StoredTenants, &access::ReadStored,
      [](const access::StoredRequest& s, MigrateRow& row) { row.request_id = s.request_id; }, fs);
}

size_t RowCount(const MigrateComponentPlan& c) {
  size_t n = 0;
  for (const MigrateTable& t : c.tables) n += t.rows.size();
  return n;
}

}  // namespace

std::string_view StoreUsage() { return kUsage; }

Result<MigratePlan> BuildMigratePlan(const MigrateConfig& config, fsutil::FileSystem& fs) {
  MigratePlan plan{.from = config.from, .to = config.to, .tenant = config.tenant};
  struct Source {
    std::string_view name;
    std::string_view path;
    bool (*exists)(const std::string&, fsutil::FileSystem&);
    Result<MigrateComponentPlan> (*read)(const std::string&, const std::string&,
                                         fsutil::FileSystem&);
  };
  // The order of this table decides the order of reading, which failure is reported when several
  // stores are bad, and the order of the components in the plan. The function pointers give all
  // readers one signature, which is why ReadResourcePlan accepts a file system it does not use.
  static constexpr Source kSources[] = {
      {"journal", "journal", &IsDir, &ReadJournalPlan},
      {"work", "work", &IsDir, &ReadWorkPlan},
      {"approval", "approval", &IsDir, &ReadApprovalPlan},
      {"resource", "resources.jsonl", &IsFile, &ReadResourcePlan},
      {"access", "access", &IsDir, &ReadAccessPlan},
  };
  bool found = false;
  for (const Source& s : kSources) {
    const std::string path = base::fs::Join(config.from, s.path);
    if (!s.exists(path, fs)) continue;
    Result<MigrateComponentPlan> c = s.read(path, config.tenant, fs);
    if (!c) return c.error();
    // Set for a store that exists even if it gave no rows. This separates "no store here", an
    // error below, from an empty plan, which CmdStoreMigrate reports as no records found.
    found = true;
    if (RowCount(*c) > 0) plan.components.push_back(*std::move(c));
  }
  if (!found) {
    return Errorf(
        "--from %s holds none of the file stores: expected a journal/, work/, approval/ or "
        "access/ directory or a resources.jsonl file",
        config.from);
  }
  for (MigrateComponentPlan& c : plan.components) {
    for (MigrateTable& t : c.tables) {
      // The digest is filled in here for all stores at once, so no reader has to set it. Code that
      // changes a payload after this point would leave the digest stale.
      for (MigrateRow& r : t.rows) r.digest = base::crypto::Sha256(r.payload);
    }
  }
  return plan;
}

std::vector<std::string> Tenants(const MigratePlan& plan) {
  // The ordered set removes duplicates and sorts in one step; a plan without rows gives an empty
  // list.
  std::set<std::string> tenants;
  for (const MigrateComponentPlan& c : plan.components) {
    for (const MigrateTable& t : c.tables) {
      for (const MigrateRow& r : t.rows) tenants.insert(r.tenant_id);
    }
  }
  return {tenants.begin(), tenants.end()};
}

std::vector<MigrateUnit> Units(const MigratePlan& plan) {
  // Each tenant's rows, gathered in one pass over the plan: a tenant meets
  // the components, tables and rows in the plan's order, so a part or table
  // of its unit begins where the row's component or table changes.
  struct Gathering {
    // The unit is what is being built; the two pointers remember which component and table of the
    // plan this tenant's last row came from, and are compared by address.
    MigrateUnit unit;
    const MigrateComponentPlan* component = nullptr;
    const MigrateTable* table = nullptr;
  };
  std::map<std::string, Gathering> by_tenant;
  for (const MigrateComponentPlan& c : plan.components) {
    if (c.global) continue;
    for (const MigrateTable& t : c.tables) {
      for (const MigrateRow& r : t.rows) {
        // Creates an empty gathering at the tenant's first row, so a tenant without rows outside
        // the global registers gets no unit of its own.
        Gathering& g = by_tenant[r.tenant_id];
        // For a tenant with journal and work rows, the first record opens the part "journal" and
        // its first table, the first receipt opens only a second table, and the first work row
        // opens the part "work".
        if (g.component != &c) {
          g.unit.components.push_back({.name = c.name, .path = c.path, .global = false});
          g.component = &c;
          // Makes the next test open a table in the new part, which has none yet; the back() calls
          // further down need one to exist.
          g.table = nullptr;
        }
        if (g.table != &t) {
          g.unit.components.back().tables.push_back({.name = t.name});
          g.table = &t;
        }
        // Copies the row, since the plan is const and Report still hands it to the target. Every
        // such payload is thus held twice while the run lasts.
        g.unit.components.back().tables.back().rows.push_back(r);
      }
    }
  }
  std::vector<MigrateUnit> units;
  units.reserve(by_tenant.size());
  // The map is walked in key order, which gives the units their tenant order. The unit is moved
  // out, so by_tenant must not be read after this loop.
  for (auto& [tenant, g] : by_tenant) {
    g.unit.label = tenant;
    g.unit.tenant = tenant;
    units.push_back(std::move(g.unit));
  }
  for (const MigrateComponentPlan& c : plan.components) {
    // The component is copied whole. A plan with tenants a and b in the work store and an approval
    // register gives three units: a, b and approval.
    if (c.global) units.push_back({.label = c.name, .tenant = "", .components = {c}});
  }
  return units;
}

namespace {

int Report(const MigratePlan& plan, const std::vector<MigrateUnit>& units,
           const MigrateConfig& config, Io& io);

// The target this run calls: the outside one, or this build's, which has no
// driver.
MigrateHook TargetOf(const Io& io) {
  // An empty std::function tests false and falls through to the built-in answer, so the caller
  // always gets something it can call.
  if (const MigrateHook& outside = OutsideOf(io).migrate_target) return outside;
  return [](const MigrateConfig&, const MigratePlan&,
            MigrateMode) -> Result<std::vector<MigrateUnitReport>> {
    // Report looks for exactly this error to tell a build without a driver from a target that
    // failed.
    return base::Unexpected(ErrTargetNotInspected());
  };
}

int CmdStoreMigrate(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("tevuctl store migrate", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* from = fs.String("from", "", "the file-store directory to read (required)");
  std::string* to = fs.String("to", "", "the Postgres DSN to write (required)");
  std::string* tenant = fs.String("tenant", "", "copy one tenant only");
  bool* dry_run = fs.Bool("dry-run", false, "print the plan and write nothing");
  bool* resume = fs.Bool("resume", false,
                         "continue a previous migration instead of refusing a non-empty target");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    // Help that was asked for counts as success; any other parse error is a usage error.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (fs.NArg() > 0) {
    return Fail(io, 2, kPrefix, "unexpected argument ", ShownValue(fs.Args()[0]));
  }
  // Trimming comes before the checks for empty values, so a --from of spaces only is treated as
  // missing, and a --tenant of spaces only means every tenant.
  MigrateConfig config{.from = std::string(base::text::TrimSpace(*from)),
                       .to = std::string(base::text::TrimSpace(*to)),
                       .tenant = std::string(base::text::TrimSpace(*tenant)),
                       .dry_run = *dry_run,
                       .resume = *resume};
  if (config.from.empty()) {
    return Fail(io, 2, kPrefix, "--from is required");
  }
  // Required for a dry run too, because the target hook is called in both modes.
  if (config.to.empty()) {
    return Fail(io, 2, kPrefix, "--to is required");
  }
  // From here on failures exit with 1, not 2: the arguments were complete and the trouble lies in
  // what they point to. Without this check a missing directory would be reported as one that holds
  // no stores.
  Result<base::fs::FileInfo> info = io.fs.Stat(config.from);
  if (!info) {
    return Fail(io, 1, kPrefix, "read --from ", config.from, ": ", info.error().Message());
  }
  if (!info->is_dir) {
    return Fail(io, 1, kPrefix, "--from ", config.from, " is not a directory");
  }
  Result<MigratePlan> plan = BuildMigratePlan(config, io.fs);
  if (!plan) {
    return Fail(io, 1, kPrefix, plan.error().Message());
  }
  std::vector<MigrateUnit> units = Units(*plan);
  // Happens when stores exist but give no rows, for example --tenant x over a journal that knows
  // only tenant a. It exits with 1, so that a mistyped tenant does not pass for a finished
  // migration.
  if (units.empty()) {
    if (!config.tenant.empty()) {
      io.err << kPrefix << "no records found for tenant " << base::text::Quote(config.tenant)
             << " under " << config.from << "\n";
    } else {
      io.err << kPrefix << "no records found under " << config.from << "\n";
    }
    return 1;
  }
  return Report(*plan, units, config, io);
}

int Report(const MigratePlan& plan, const std::vector<MigrateUnit>& units,
           const MigrateConfig& config, Io& io) {
  if (config.dry_run) {
    // Printed before the target is called, so the plan is shown even when the call then fails.
    io.out << RenderMigratePlan(plan, units, config);
    Result<std::vector<MigrateUnitReport>> reports =
        TargetOf(io)(config, plan, MigrateMode::kPlanTarget);
    if (!reports) {
      // A dry run without a driver still succeeds, since the plan it was asked for has been
      // printed; the missing inspection is only noted in the output.
      if (base::Is(reports.error(), ErrTargetNotInspected())) {
        io.out << "target: not inspected (dry run): " << reports.error().Message() << "\n";
        return 0;
      }
      return Fail(io, 1, kPrefix, reports.error().Message());
    }
    io.out << RenderMigrateReports(*reports, true);
    return 0;
  }
  // Whether to resume is not decided here: the flag reaches the target inside config.
  Result<std::vector<MigrateUnitReport>> reports =
      TargetOf(io)(config, plan, MigrateMode::kExecute);
  if (!reports) {
    // The same error that a dry run accepts ends with exit code 1 here, because a write was asked
    // for and none took place.
    if (base::Is(reports.error(), ErrTargetNotInspected())) {
      return Fail(io, 1, kPrefix, "refusing to write: ", reports.error().Message());
    }
    return Fail(io, 1, kPrefix, reports.error().Message());
  }
  io.out << RenderMigrateReports(*reports, false);
  return 0;
}

}  // namespace

int CmdStore(std::span<const std::string> args, Io& io) {
  // Maps the action name to its handler; a new action needs an entry here and its text in kUsage.
  static const FamilyAction kActions[] = {{"migrate", CmdStoreMigrate}};
  static const Family kStore{.name = "store", .actions = kActions, .usage = kUsage};
  return RunFamily(kStore, args, io);
}

}  // namespace tevu::tevuctl::store
