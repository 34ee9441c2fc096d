// The sealed journal: every decision written ahead and sealed by its own
// hashes, every outcome a receipt chained to its tenant's earlier receipts, a
// head commitment file per tenant replaced after every append, and every line
// re-verified on every open.
//
//   auto st = journal::NewFileStore("/var/lib/tevu/journal");
//   if (!st) return st.error();
//   if (auto r = (*st)->Record(rec); !r) { /* refuse the effect */ }
//   auto sealed = (*st)->Seal(rec.intent.intent_id);
//
// Every store guards its state with one mutex held across the calls into its
// file sink, so a store may be shared between threads. A reader of a whole
// tenant takes a snapshot, which shares the store's own sealed records and
// receipts (they never change once sealed) and is read with no lock held:
//
//   Result<journal::TenantView> v = st->Snapshot(tenant, 1);
//   if (!v) return v.error();
//   for (const journal::AuditRecord& r : v->records) ...
#ifndef TEVU_INTERNAL_JOURNAL_JOURNAL_H_
#define TEVU_INTERNAL_JOURNAL_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/heap_optional.h"
#include "internal/base/json/list_map.h"
#include "internal/base/text/compact_string.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/tenant_file.h"
#include "internal/journal/chain_log.h"
#include "internal/policy/decision.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::journal {

// The engine version every record sealed by this build carries.
inline constexpr std::string_view kEngineVersion = "tevu-policy/1";

// Sentinel errors.
const base::Error& ErrExecutionClaimed();  // "journal: intent execution is already claimed"
const base::Error& ErrClosed();            // "journal: store is closed"
const base::Error& ErrNotFound();          // "journal: intent not found"
const base::Error& ErrDuplicateIntent();   // "journal: intent already recorded"
const base::Error& ErrDuplicateReceipt();  // "journal: receipt id already recorded"
const base::Error& ErrInvalidRecord();     // "journal: record is not attributable"
const base::Error& ErrNotAuthorizing();    // "journal: record is not an authorizing record"
const base::Error& ErrMissingBundle();     // "journal: record has no policy bundle id"
const base::Error& ErrIntegrity();         // "journal: stored file failed integrity verification"
const base::Error& ErrNeedsRecovery();     // "journal needs recovery; refusing to repair ..."
// A read-only open beside a writer whose change is not yet committed as a
// whole: "journal: another process is writing the store"
const base::Error& ErrWriterAtWork();
const base::Error& ErrRetentionPolicy();       // "journal: retention policy is not usable"
const base::Error& ErrRetentionPlan();         // "journal: retention plan does not match the store"
const base::Error& ErrRetentionUnsupported();  // "journal: this store cannot apply retention"

// One removed receipt and the chain link it had.
struct RemovedReceipt {
  std::string receipt_id;
  std::string intent_id;
  std::string receipt_hash;
  friend bool operator==(const RemovedReceipt&, const RemovedReceipt&) = default;
};

// One run of consecutive removed receipts in a tenant's chain.
struct ReceiptCut {
  std::string before_receipt_id;  // empty when the run starts the chain
  std::string after_receipt_id;   // empty when the run ends the chain
  int64_t removed_count = 0;
  std::string removed_head_hash;  // receipt hash of the run's last receipt
  friend bool operator==(const ReceiptCut&, const ReceiptCut&) = default;
};

// The account of a retention removal, carried only by a governance intent.
struct Tombstone {
  std::string tombstone_id;
  std::string tenant_id;
  uint64_t from_sequence = 0;
  uint64_t to_sequence = 0;
  std::string reason;
  std::string authorised_by;
  std::string policy_id;
  uint64_t record_count = 0;
  uint64_t receipt_count = 0;
  base::List<std::string> removed_intent_ids;
  base::List<RemovedReceipt> removed_receipts;
  base::List<ReceiptCut> receipt_cuts;
  base::Time removed_at;

  // The shape checks; every failure wraps ErrRetentionPlan().
  [[nodiscard]] base::Result<void> Validate() const;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// The texts of an intent, a record and a receipt are compact texts: a store
// holds these by the hundred thousand and most of their texts are empty or
// short, so that a text costs 16 bytes instead of a string's 32.
// They read as std::string_view; `.str()` gives a std::string.

// What was asked.
struct Intent {
  base::text::CompactString intent_id;
  base::text::CompactString tenant_id;
  base::text::CompactString actor_id;
  base::text::CompactString kind;  // "", "action" or "governance"
  base::text::CompactString model_provider;
  base::text::CompactString model_family;
  base::text::CompactString model;
  base::text::CompactString model_source;
  base::text::CompactString identity_source;  // "", "bearer" or "mtls"
  base::text::CompactString task_id;
  base::text::CompactString work_id;
  uint64_t work_revision = 0;
  base::text::CompactString effect_key;
  base::text::CompactString budget_grant_id;
  base::text::CompactString approval_id;
  base::text::CompactString approval_policy_id;
  base::text::CompactString correlation_id;
  base::text::CompactString parent_intent_id;
  base::text::CompactString contract_id;
  base::text::CompactString capability;
  base::text::CompactString capability_version;
  base::text::CompactString action;
  base::text::CompactString resource_id;
  base::text::CompactString data_class;
  types::RiskTier tier = types::RiskTier::kR0;
  double amount_usd = 0;
  double amount_at_risk_usd = 0;
  base::text::CompactString payload_hash;
  base::Time requested_at;
  bool human_free_approval = false;
  base::text::CompactString human_free_approval_sponsor;
  base::Time human_free_approval_at;
  base::Time observation_expires_at;
  // Rare (one record per retention run), so held apart from the record.
  base::HeapOptional<Tombstone> tombstone;
  uint64_t sequence = 0;

  friend bool operator==(const Intent&, const Intent&) = default;
};

// One sealed decision.
struct AuditRecord {
  Intent intent;
  policy::Decision decision;
  base::text::CompactString intent_hash;
  base::text::CompactString decision_hash;
  base::text::CompactString record_hash;
  base::text::CompactString policy_bundle_id;
  base::text::CompactString policy_bundle_hash;
  base::text::CompactString evaluator_input;
  base::text::CompactString input_hash;
  base::text::CompactString engine_version;
  base::Time sealed_at;
  // Never stored: set on a reader's copy while the head commitment of the
  // record's line is not durable.
  bool commitment_pending = false;
  // Never stored: sealed or re-verified under the current layout.
  bool authorizing = false;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// One outcome of an intent.
struct Receipt {
  base::text::CompactString receipt_id;
  base::text::CompactString execution_state;  // "", "claimed" or "not_dispatched"
  base::text::CompactString intent_id;
  base::text::CompactString tenant_id;
  base::text::CompactString work_id;
  base::text::CompactString approval_id;
  base::text::CompactString custody;
  base::text::CompactString grant_id;
  base::text::CompactString effect_id;
  base::text::CompactString effect;
  base::text::CompactString record_hash;
  base::Time issued_at;
  types::EffectClass class_ = types::EffectClass::kDenied;
  bool rail_confirmed = false;
  bool payload_returned = false;  // beside the other flag, which leaves no gap
  base::Time confirmed_at;
  base::text::CompactString result_mode;
  int64_t result_bytes = 0;
  base::text::CompactString result_content_type;
  base::text::CompactString result_digest;
  base::text::CompactString result_resource_id;
  base::text::CompactString reported_by;
  base::Time reported_at;
  base::Time observed_at;
  base::text::CompactString reported_outcome;
  base::text::CompactString note;
  base::text::CompactString policy_bundle_hash;
  base::text::CompactString input_hash;
  base::text::CompactString engine_version;
  base::text::CompactString receipt_hash;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

const base::json::RecordCodec<RemovedReceipt>& JsonCodec(const RemovedReceipt*);
const base::json::RecordCodec<ReceiptCut>& JsonCodec(const ReceiptCut*);
const base::json::RecordCodec<Tombstone>& JsonCodec(const Tombstone*);
const base::json::RecordCodec<Intent>& JsonCodec(const Intent*);
const base::json::RecordCodec<AuditRecord>& JsonCodec(const AuditRecord*);
const base::json::RecordCodec<Receipt>& JsonCodec(const Receipt*);

// Predicates (pure).
std::string KindOf(const Intent& in);
bool IsGovernance(const Intent& in);
std::pair<base::Time, bool> ObservationDeadline(const Intent& in);
bool ValidPolicyID(std::string_view id);
bool IsExecutionControl(const Receipt& r);
bool IsObservation(const Receipt& r);
bool CountsTowardCoverage(const Receipt& r);
std::vector<Receipt> OutcomeReceipts(const std::vector<Receipt>& receipts);

// Binds the canonical evaluator input `req` and `bundle_hash` to `rec`.
[[nodiscard]] base::Result<void> BindReplay(AuditRecord& rec, std::string_view bundle_hash,
                                            const policy::Request& req);

// Re-derives a stored record's hashes under every accepted layout.
[[nodiscard]] base::Result<void> VerifySealed(const AuditRecord& rec);

// Re-derives a stored receipt's hash as the link of its chain that extends
// `previous`, the receipt hash before it (empty for the chain's first), as an
// open does. Failures wrap ErrIntegrity(): a receipt without a receipt hash,
// one that does not encode, one whose hash is not that link.
[[nodiscard]] base::Result<void> VerifyReceiptLink(const Receipt& r, std::string_view previous);

// One tenant's records and receipts as the store held them at one instant.
// Copying it is O(1); it stays as it was while the store appends, rewrites
// for retention or closes, and any thread may read it with no lock held.
// Its records carry commitment_pending false: ByIntent tells a record whose
// head commitment is not yet durable.
struct TenantView {
  Chain<AuditRecord> records;  // sequence order, from the sequence asked for
  Chain<Receipt> receipts;     // chain order
};
using ViewFn = std::function<base::Result<void>(const TenantView&)>;

// The journal as every caller sees it.
class Store {
 public:
  virtual ~Store() = default;
  // The tenant's records from sequence `from_seq` on (0 and 1 give all of
  // them) and all its receipts; both are empty for a tenant the store does
  // not hold. A closed store answers ErrClosed(). The journal's own store
  // answers in O(1) and shares its records; this default builds the
  // snapshot from copies through Records and Receipts, for stores that hold
  // their records elsewhere.
  [[nodiscard]] virtual base::Result<TenantView> Snapshot(std::string_view tenant_id,
                                                          uint64_t from_seq);
  // Runs `fn` over Snapshot(tenant_id, from_seq), with no lock of the store
  // held; `fn` may call the store. Its error is returned as it is.
  [[nodiscard]] base::Result<void> View(std::string_view tenant_id, uint64_t from_seq,
                                        const ViewFn& fn);
  virtual std::pair<AuditRecord, bool> ByIntent(std::string_view intent_id) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Result<uint64_t> Head(std::string_view tenant_id) = 0;
  // Records and Receipts answer new lists of copies: what a store other
  // than the journal's own implements, from which the default Snapshot is
  // built. Readers take a Snapshot instead.
  [[nodiscard]] virtual base::Result<std::vector<Receipt>> Receipts(std::string_view tenant_id) = 0;
  [[nodiscard]] virtual base::Result<void> Record(AuditRecord rec) = 0;
  [[nodiscard]] virtual base::Result<void> RecordReceipt(Receipt r) = 0;
  [[nodiscard]] virtual base::Result<std::vector<AuditRecord>> Records(std::string_view tenant_id,
                                                                       uint64_t from_seq) = 0;
  [[nodiscard]] virtual base::Result<AuditRecord> Seal(std::string_view intent_id) = 0;
};

class ExecutionReader {
 public:
  virtual ~ExecutionReader() = default;
  [[nodiscard]] virtual base::Result<bool> ExecutionStarted(std::string_view tenant_id,
                                                            std::string_view intent_id) = 0;
};

class ReceiptSealer {
 public:
  virtual ~ReceiptSealer() = default;
  [[nodiscard]] virtual base::Result<Receipt> RecordReceiptSealed(Receipt r) = 0;
};

// A journal that tells the record that authorised an intent from one that is
// only written: found only when the record's commitment is durable and it
// verified under the current layout.
class AuthorizingReader {
 public:
  virtual ~AuthorizingReader() = default;
  virtual std::pair<AuditRecord, bool> AuthorizingByIntent(std::string_view intent_id) = 0;
};

// A journal that can say whether it takes writes and serves as a production
// journal.
class ReadinessProbe {
 public:
  virtual ~ReadinessProbe() = default;
  [[nodiscard]] virtual base::Result<void> Ready() = 0;
};

// Whether the execution of the intent has started: through ExecutionReader
// when `st` offers it, else by replaying the tenant's receipts.
[[nodiscard]] base::Result<bool> HasExecutionStarted(Store& st, std::string_view tenant_id,
                                                     std::string_view intent_id);

class JournalStoreImpl;

// The journal's own store, over a journal directory or in memory.
// Thread-safe.
class JournalStore final : public Store,
                           public ExecutionReader,
                           public ReceiptSealer,
                           public AuthorizingReader,
                           public ReadinessProbe {
 public:
  explicit JournalStore(std::unique_ptr<JournalStoreImpl> impl);
  ~JournalStore() override;

  std::pair<AuditRecord, bool> ByIntent(std::string_view intent_id) override;
  [[nodiscard]] base::Result<TenantView> Snapshot(std::string_view tenant_id,
                                                  uint64_t from_seq) override;
  [[nodiscard]] base::Result<void> Close() override;
  [[nodiscard]] base::Result<uint64_t> Head(std::string_view tenant_id) override;
  [[nodiscard]] base::Result<std::vector<Receipt>> Receipts(std::string_view tenant_id) override;
  [[nodiscard]] base::Result<void> Record(AuditRecord rec) override;
  [[nodiscard]] base::Result<void> RecordReceipt(Receipt r) override;
  [[nodiscard]] base::Result<std::vector<AuditRecord>> Records(std::string_view tenant_id,
                                                               uint64_t from_seq) override;
  [[nodiscard]] base::Result<AuditRecord> Seal(std::string_view intent_id) override;
  [[nodiscard]] base::Result<bool> ExecutionStarted(std::string_view tenant_id,
                                                    std::string_view intent_id) override;
  [[nodiscard]] base::Result<Receipt> RecordReceiptSealed(Receipt r) override;

  // The record that authorised an intent: found only when its commitment is
  // durable and it verified under the current layout.
  std::pair<AuditRecord, bool> AuthorizingByIntent(std::string_view intent_id) override;
  // Whether the store can take writes and serve as a production journal.
  [[nodiscard]] base::Result<void> Ready() override;

  JournalStoreImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<JournalStoreImpl> impl_;
};

// A journal directory opened for writing (holding "store.lock") or for
// reading only. `fs` carries every file operation of the store (its reads,
// listings, stats, directory creation and lock too), so that tests can fail
// any of them or run the store in memory;
// it must outlive the store, which keeps its data files open through it.
//
// Before a writable store serves anything it puts right what an interrupted
// writer left: a last line beyond the head's committed count that is unterminated,
// or whole but undecodable (its first sector lost), is moved into a side file beside its
// data file (DATA.torn-OFFSET-DIGEST, never deleted) and the data file cut back to it; heads are
// matched to complete lines; a removal that a sealed tombstone names and the
// files still partly hold is completed; leftover temporary files are
// removed. A read-only open writes nothing and answers ErrNeedsRecovery()
// wherever such a repair is due and no writer holds the store; beside a
// writable store that is open (its lock held), it reads each file up to what
// the head commits to, as the writer's last whole change left it, and
// answers ErrWriterAtWork() when even that is not a whole state (a removal
// half made). Both refuse data and head files that are not
// regular files, and read every file through a buffer of at most 1 MiB.
[[nodiscard]] base::Result<std::unique_ptr<JournalStore>> NewFileStore(std::string_view dir,
                                                                       fsutil::FileSystem& fs);
// What a writable open put right before it served anything, told to a
// caller that reports it: judged under the writer's lock, so that no reader
// beside it can make a due repair look like none.
struct OpenRepairs {
  std::vector<std::string> leftovers;  // temporary files removed, by name, in directory order
  std::vector<std::string> set_aside;  // data files whose unfinished last line went aside
  std::vector<std::string> heads;      // tenants whose head commitment was rewritten
  std::vector<std::string> removals;   // tenants whose sealed removal was completed
  bool Any() const {
    return !leftovers.empty() || !set_aside.empty() || !heads.empty() || !removals.empty();
  }
};
// NewFileStore that fills `*repaired` with what the open put right.
[[nodiscard]] base::Result<std::unique_ptr<JournalStore>> NewFileStore(std::string_view dir,
                                                                       fsutil::FileSystem& fs,
                                                                       OpenRepairs& repaired);
// Beside writers that open, append and close one after another, each of its
// reads may catch one between a line and its head: it reads again while each
// read finds the journal moved on since the one before (a bounded number of
// times, then as beside a writer at work), and answers ErrNeedsRecovery()
// once a read finds it where the last one left it.
[[nodiscard]] base::Result<std::unique_ptr<JournalStore>> NewFileStoreReadOnly(
    std::string_view dir, fsutil::FileSystem& fs);
// The journal at `dir` verified, and repaired only where a repair is due, as
// `journal recover` does it: read-only first, under a shared hold of its
// "store.lock" (none where there is no lock file, or one this process may
// not open), which keeps writers out and lets readers in; a writer's lock
// refuses it with the second writer's refusal.
// When that read finds nothing to put right (no repair due, no leftover
// temporary file), it is the store returned, read-only, and `*repaired` is
// empty: a folder this process cannot write is refused only when something
// there needs repair. Otherwise the hold is let go and the writable open
// (NewFileStore) puts it right, with its refusals and its repairs in
// `*repaired`. Refusals of stored content are the read-only open's.
[[nodiscard]] base::Result<std::unique_ptr<JournalStore>> RecoverFileStore(std::string_view dir,
                                                                           fsutil::FileSystem& fs,
                                                                           OpenRepairs& repaired);
// Whether a directory entry named `name` (not a directory) is one of a
// journal's own files, a tenant's records, receipts or head, which its open
// reads: not "store.lock", a writer's temporary or side file, or anything
// else a reader of the directory has to leave alone.
bool IsJournalFile(std::string_view name);
// The temporary files a writer killed part-way left in `dir` (head
// replacements, rewrites, side files), which the next writable open removes:
// their names, in directory order. Reads the directory and writes nothing;
// "journal: read journal directory: cause".
[[nodiscard]] base::Result<std::vector<std::string>> LeftoverTemporaries(std::string_view dir,
                                                                         fsutil::FileSystem& fs);

// A journal with no files; never ready.
std::unique_ptr<JournalStore> NewMemStore();

// The per-tenant file name prefix (shared by every per-tenant store) and the
// paths built on it.
using fsutil::TenantLabel;
using fsutil::TenantSlug;
std::string RecordPath(std::string_view dir, std::string_view tenant_id);
std::string ReceiptPath(std::string_view dir, std::string_view tenant_id);
std::string HeadPath(std::string_view dir, std::string_view tenant_id);

}  // namespace tevu::journal

#endif  // TEVU_INTERNAL_JOURNAL_JOURNAL_H_
