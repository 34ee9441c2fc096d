// The approval register on disk: the line and head formats, the durable write
// path, readiness and closing, and raising, expiry and the queries.
#include <algorithm>
#include <mutex>

#include "internal/approval/approval.h"
#include "internal/approval/internal.h"
#include "internal/approval/store_internal.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/stored_lines.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/ids/ids.h"

namespace tevu::approval {

using base::Result;
using base::text::Errorf;
using types::ApprovalState;

namespace {

base::Error Sentinel(const char* text) { return base::Error::New(text); }

}  // namespace

// Each accessor here returns one function-local static, built on first use and the same object on
// every call. Code may therefore keep its address, as the line rules and HeadNames do with
// &ErrIntegrity(), and wrap it with %w so that the kind of failure travels with the message.
const base::Error& ErrNotFound() {
  static const base::Error e = Sentinel("approval: approval not found");
  return e;
}
const base::Error& ErrNotHuman() {
  static const base::Error e = Sentinel("approval: approver is not a registered person");
  return e;
}
const base::Error& ErrAlreadyDecided() {
  static const base::Error e = Sentinel("approval: approval was already decided");
  return e;
}
const base::Error& ErrExpiredApproval() {
  static const base::Error e = Sentinel("approval: approval has expired");
  return e;
}
const base::Error& ErrDuplicateApproval() {
  static const base::Error e = Sentinel("approval: duplicate approval id");
  return e;
}
const base::Error& ErrIntegrity() {
  static const base::Error e = Sentinel("approval: stored file failed integrity verification");
  return e;
}
const base::Error& ErrInvalid() {
  static const base::Error e = Sentinel("approval: invalid approval");
  return e;
}
const base::Error& ErrNotPermitted() {
  static const base::Error e =
      Sentinel("approval: the approver's class is not permitted by the approval policy");
  return e;
}
const base::Error& ErrNotApprover() {
  static const base::Error e =
      Sentinel("approval: the actor cannot be an approver in this deployment");
  return e;
}
const base::Error& ErrSelfApproval() {
  static const base::Error e = Sentinel("approval: the requester cannot approve its own intent");
  return e;
}
const base::Error& ErrIndependence() {
  static const base::Error e = Sentinel("approval: the approver is not independent of the request");
  return e;
}
const base::Error& ErrPolicyUnresolved() {
  static const base::Error e =
      Sentinel("approval: the policy this approval was raised under is not resolvable");
  return e;
}
const base::Error& ErrNotManager() {
  static const base::Error e = Sentinel(
      "approval: the approver is not a deciding manager of the actor this approval was raised "
      "for");
  return e;
}

// ---- formats ---------------------------------------------------------------

namespace internal {

// The unnamed pointer is never read; its type alone selects this overload. The quoted keys are the
// names stored on disk, so renaming one changes what existing lines decode to and breaks the byte
// comparison in ReadStored.
const base::json::RecordCodec<Record>& JsonCodec(const Record*) {
  static const base::json::RecordCodec<Record> codec("approval.record",
                                                     {
                                                         {"Sequence", &Record::sequence},
                                                         {"Approval", &Record::approval},
                                                         {"Hash", &Record::hash},
                                                     });
  return codec;
}

// Builds the record for one line: the approval is put into canonical JSON and hashed together with
// the previous line's hash, so each hash depends on all lines before it. The sequence is stored
// but is not an input to the hash; VerifyLine compares it on its own. The first line is chained to
// an empty prev.
Result<Record> SealRecord(uint64_t seq, std::string_view prev, const types::Approval& approval) {
  Result<std::string> canonical = hash::CanonicalJSON(hash::Generic(approval));
  if (!canonical) {
    return Errorf("approval: canonically encode %s: %w", approval.approval_id, canonical.error());
  }
  return Record{seq, approval, hash::Chain(prev, *canonical)};
}

// Returns the register's lines undecoded, in file order. Given a head in `stored`, it also
// tolerates one unfinished append at the end of the file, but only where that head does not count
// the line. With set_aside the leftover is moved out of the file; without it the file stays as it
// is and the caller just gets the shorter list.
Result<std::vector<std::string>> ReadLines(
    std::string_view path_arg, fsutil::FileSystem& fs,
    const Result<std::optional<fsutil::HeadCommitment>>* stored, bool set_aside) {
  const std::string path(path_arg);
  // Appends refuse a link at the register's name, and so does every read.
  fsutil::StoredLineRules rules{"approval", &ErrIntegrity()};
  if (stored != nullptr) {
    // A last line without its line break is what an interrupted append
    // leaves; no append reported it written unless a head commits to it (a
    // head is replaced only after the whole line is durable).
    rules.torn = [stored](uint64_t kept) -> Result<bool> {
      // A head that could not be read cannot tell a leftover from a lost line, so its error ends
      // the read, and only at this point: an undamaged tail never asks. With 5 whole lines kept, a
      // head counting 5 lets the torn sixth go, while a head counting 6 makes it a missing record.
      if (!*stored) return stored->error();
      return !(*stored)->has_value() || (**stored)->record_count <= kept;
    };
    rules.keep_torn = !set_aside;
  }
  std::vector<std::string> lines;
  Result<fsutil::StoredTail> tail =
      fsutil::ReadStoredLines(fs, path, rules, [&lines](const fsutil::StoredLine& l) {
        lines.emplace_back(l.text);
        return base::Ok();
      });
  if (!tail) return tail.error();
  if (stored != nullptr && tail->whole && !DecodeLines({lines.back()}, "")) {
    // A whole last line that does not decode is what a power loss leaves
    // when it keeps an append's line break and loses its first sector.
    // Beyond a head it was never reported written either, and is set aside
    // the same way. With no head, a first line can only be one whose append
    // never finished: an append is reported only once its line is durable,
    // and a durable line keeps its first sector. Any later line with no head
    // to tell a lost sector from damage is refused by the decode that
    // follows.
    if (!*stored) return stored->error();
    const size_t before = lines.size() - 1;
    if ((*stored)->has_value() ? (**stored)->record_count <= before : before == 0) {
      if (set_aside) {
        // The line ending is put back on so that the bytes set aside are the ones the file holds
        // from tail->offset onwards.
        const std::string bytes = lines.back() + std::string(tail->ending);
        // A failed move ends the read. Returning the shorter list anyway would let a writer
        // continue the chain after bytes that are still in the file.
        if (Result<std::string> side = fsutil::MoveTornTail(path, tail->offset, bytes, fs); !side) {
          return side.error();
        }
      }
      lines.resize(before);
    }
  }
  return lines;
}

// Decodes every line or none: the first bad line fails the call. `where` is put before the line
// number in the message, so a caller passes a path with a trailing space, or an empty string.
// Numbers start at 1, matching the sequence VerifyLine expects at that place.
Result<std::vector<Record>> DecodeLines(const std::vector<std::string>& lines,
                                        std::string_view where) {
  std::vector<Record> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line is hashed: one that names a key twice, or in two letter
    // cases, would read as another record to another reader.
    Result<Record> rec = base::json::Decode<Record>(lines[i], base::json::DecodeMode::kLenient,
                                                    base::json::RepeatedKeys::kRefuse);
    if (!rec) {
      return Errorf("%w: %sline %d is not an approval record: %v", ErrIntegrity(), where, i + 1,
                    rec.error());
    }
    out.push_back(*std::move(rec));
  }
  return out;
}

// Checks one line against its place in the register. The caller walks the lines in order and
// passes the 1-based position, the hash of the line before, and the latest earlier record of the
// same approval, or null if there is none.
Result<void> VerifyLine(const Record& rec, uint64_t n, std::string_view prev_hash,
                        const types::Approval* previous) {
  // Sequences run from 1 without gaps. If the third line were removed, the old fourth would be met
  // at n = 3 and fail with "expected sequence 3, found 4".
  if (rec.sequence != n) {
    return Errorf("%w: expected sequence %d, found %d", ErrIntegrity(), n, rec.sequence);
  }
  Result<Record> sealed = SealRecord(rec.sequence, prev_hash, rec.approval);
  if (!sealed) return Errorf("%w: %v", ErrIntegrity(), sealed.error());
  if (sealed->hash != rec.hash) {
    return Errorf("%w: approval %s does not match the hash recorded beside it", ErrIntegrity(),
                  rec.approval.approval_id);
  }
  if (Result<void> ok = ValidateStored(rec.approval); !ok) {
    return Errorf("%w: %v", ErrIntegrity(), ok.error());
  }
  // History must start with the pending request and then move by steps CheckSuccessor accepts. A
  // granted or expired record with nothing before it is refused even when its hash is right.
  if (previous == nullptr) {
    if (rec.approval.state != ApprovalState::kPending) {
      return Errorf("%w: approval %s first appears as %s, without the request that raised it",
                    ErrIntegrity(), rec.approval.approval_id, rec.approval.state);
    }
  } else if (Result<void> ok = CheckSuccessor(*previous, rec.approval); !ok) {
    return Errorf("%w: %v", ErrIntegrity(), ok.error());
  }
  return base::Ok();
}

}  // namespace internal

namespace {

const fsutil::HeadNames& HeadNames() {
  static const fsutil::HeadNames names{"approval", "approval", &ErrIntegrity()};
  return names;
}

}  // namespace

Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir, const FileHead& head) {
  return fsutil::WriteHeadCommitment(fs, dir, internal::kHeadFile, head, HeadNames());
}

// ---- the file sink ---------------------------------------------------------

FileSink::FileSink(std::string dir, std::unique_ptr<fsutil::File> lock, FileHead head,
                   fsutil::FileSystem& fs)
    : writer_(fs, std::move(dir), internal::kLinesFile, internal::kHeadFile, std::move(lock),
              std::move(head), HeadNames()) {}

// Encodes the record and checks its size before the writer is touched, so a refusal here leaves
// the file as it was.
Result<void> FileSink::AppendRecord(const internal::Record& rec) {
  Result<std::string> line = base::json::Encode(rec);
  if (!line) return line.error();
  // A line the open could not read back would make the whole register
  // unreadable; refuse it before anything is written.
  if (line->size() + 1 > internal::kMaxLineBytes) {
    return Errorf(
        "%w: approval %s would be stored as a line of %d bytes, more than the register "
        "reads back (%d)",
        ErrInvalid(), rec.approval.approval_id, line->size() + 1, internal::kMaxLineBytes);
  }
  return writer_.Append(*line, rec.hash);
}

// ---- the store -------------------------------------------------------------

base::Time FileStore::Impl::Now() const { return clock->Now(); }

// Without a policy source only the empty id resolves, to a default-built policy, and any named
// policy is reported as not found. With a source, every id goes to it, the empty one included.
// Callers must test the bool, since the policy beside a false is only a filler.
std::pair<ApprovalPolicy, bool> FileStore::Impl::PolicyFor(std::string_view id) const {
  if (decider.policies == nullptr) {
    if (id.empty()) return {ApprovalPolicy{}, true};
    return {ApprovalPolicy{}, false};
  }
  return decider.policies->PolicyByID(id);
}

// With no actor lookup configured nobody is found, whatever the tenant or actor.
std::pair<ActorIdentity, bool> FileStore::Impl::ActorIdentityOf(std::string_view tenant,
                                                                std::string_view actor) const {
  if (decider.actors == nullptr) return {ActorIdentity{}, false};
  return decider.actors->LookupActor(tenant, actor);
}

// The register is written before memory changes: callers update the indexes only after this
// succeeds, so a query cannot show a state whose append failed.
Result<void> FileStore::Impl::Persist(const Approval& a) {
  Result<internal::Record> rec = internal::SealRecord(seq + 1, head, a);
  if (!rec) return rec.error();
  if (Result<void> ok = sink->AppendRecord(*rec); !ok) {
    return Errorf("approval: persist %s: %w", a.approval_id, ok.error());
  }
  // Both advance together and only after the append succeeded. After a failure the next attempt is
  // sealed with the same sequence and the same previous hash.
  seq = rec->sequence;
  head = rec->hash;
  return base::Ok();
}

void FileStore::Impl::Apply(const Approval& a) {
  // A known approval is overwritten in place. That keeps its position in raise order and leaves
  // the pointers in both indexes valid; pushing it again would list the approval twice.
  if (Approval* existing = Find(a.tenant_id, a.approval_id)) {
    *existing = a;
    return;
  }
  order.push_back(a);
  // The address is taken from the element inside the deque, not from the argument, which may go
  // away after the call. Elements must never be erased from `order`, or both indexes would dangle.
  Approval* entry = &order.back();
  by_id[{a.tenant_id, a.approval_id}] = entry;
  by_intent[{a.tenant_id, a.intent_id}].push_back(entry);
}

// The pointer leads into live state that a writer may overwrite, so it must not be used after mu
// is released. The public queries return copies for this reason.
Approval* FileStore::Impl::Find(std::string_view tenant, std::string_view id) const {
  auto it = by_id.find(ApprovalKey(tenant, id));
  return it == by_id.end() ? nullptr : it->second;
}

FileStore::FileStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileStore::~FileStore() = default;

Result<void> FileStore::Ready() const {
  std::shared_lock lock(impl_->mu);
  return impl_->sink->Ready();
}

// The exclusive lock waits for running queries and appends to finish. Queries read memory and do
// not ask the sink, so they keep answering after a close.
Result<void> FileStore::Close() {
  std::unique_lock lock(impl_->mu);
  return impl_->sink->Close();
}

Result<void> FileStore::HeadCommitted() const {
  std::shared_lock lock(impl_->mu);
  return impl_->sink->HeadCommitted();
}

// Raises a pending approval. Fields are checked and filled in before the lock is taken; the sink
// check, the duplicate check, the append and the indexing then run under one exclusive lock. The
// returned copy carries the generated id and the times.
Result<Approval> FileStore::Request(Approval a, base::Duration ttl) {
  if (a.approval_id.empty()) a.approval_id = ids::New("apr");
  if (ttl <= base::Duration()) {
    return Errorf("%w: approval %s needs a positive ttl, got %s", ErrInvalid(), a.approval_id,
                  ttl.String());
  }
  if (Result<void> ok = internal::ValidateRequest(a); !ok) return ok.error();
  // An approval under a policy that cannot be resolved is refused before anything is stored.
  if (!impl_->PolicyFor(a.approval_policy_id).second) {
    return Errorf("%w: approval %s names policy %s, which this deployment does not hold",
                  ErrPolicyUnresolved(), a.approval_id,
                  internal::DescribePolicyID(a.approval_policy_id));
  }
  a.requester_managers = types::Copy(a.requester_managers);
  // The outcome fields and times are set here whatever the caller passed in, so a new approval
  // starts out pending. VerifyLine depends on this: it refuses a first record in any other state
  // when the register is opened again.
  a.state = ApprovalState::kPending;
  a.approver.clear();
  a.reason.clear();
  a.decided_at = base::Time();
  // The clock is read before the lock, so two concurrent requests may be stored in the opposite
  // order to their created_at. The listing queries sort by time instead of relying on raise order.
  a.created_at = impl_->Now();
  a.expires_at = a.created_at.Add(ttl);

  std::unique_lock lock(impl_->mu);
  // A closed or read-only sink is reported first, ahead of any duplicate.
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  // The lookup shares the exclusive lock with the append, so two requests with the same id cannot
  // both pass. Ids are unique per tenant; another tenant may use the same one.
  if (impl_->Find(a.tenant_id, a.approval_id) != nullptr) {
    return Errorf("%w: %s in tenant %s", ErrDuplicateApproval(), a.approval_id, a.tenant_id);
  }
  if (Result<void> ok = impl_->Persist(a); !ok) return ok.error();
  impl_->Apply(a);
  return a;
}

// Moves overdue pending approvals to expired, one appended line each, and returns how many were
// moved. The count holds even beside an error: if the second of three appends fails, the result is
// 1 with the error, the first stays expired, and a later call takes up the remaining two because
// it skips whatever is no longer pending.
std::pair<int64_t, Result<void>> FileStore::Expire(base::Time now) {
  std::unique_lock lock(impl_->mu);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return {0, ok};
  int64_t moved = 0;
  for (Approval& a : impl_->order) {
    if (a.state != ApprovalState::kPending) continue;
    // An approval is still valid at exactly expires_at and lapses only after it. A zero expiry is
    // not "no limit": it fails the first test and is expired at once.
    if (!a.expires_at.IsZero() && !now.After(a.expires_at)) continue;
    // The change is made on a copy, so a failed append leaves the approval in memory pending, as
    // it is on disk.
    Approval next = a;
    next.state = ApprovalState::kExpired;
    if (Result<void> ok = impl_->Persist(next); !ok) return {moved, ok};
    // Assigning into the deque element keeps the index pointers good. Tenant, approval id and
    // intent id are unchanged, so no index needs updating.
    a = std::move(next);
    ++moved;
  }
  return {moved, base::Ok()};
}

Result<Approval> FileStore::Get(std::string_view tenant_id, std::string_view approval_id) const {
  if (tenant_id.empty() || approval_id.empty()) {
    return Errorf("%w: reading an approval requires a tenant and an approval id", ErrInvalid());
  }
  std::shared_lock lock(impl_->mu);
  const Approval* a = impl_->Find(tenant_id, approval_id);
  if (a == nullptr) {
    return Errorf("%w: approval %s in tenant %s", ErrNotFound(), approval_id, tenant_id);
  }
  // The state is returned as stored. A pending approval past its expiry still reads as pending
  // until Expire has recorded the change.
  return *a;
}

// Returns approvals in every state, and an empty list rather than an error when the intent has
// none.
Result<std::vector<Approval>> FileStore::ForIntent(std::string_view tenant_id,
                                                   std::string_view intent_id) const {
  if (tenant_id.empty() || intent_id.empty()) {
    return Errorf("%w: listing approvals for an intent requires a tenant and an intent id",
                  ErrInvalid());
  }
  std::vector<Approval> out;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->by_intent.find(IntentKey(tenant_id, intent_id));
    if (it != impl_->by_intent.end()) {
      for (const Approval* a : it->second) out.push_back(*a);
    }
  }
  // Newest first, with the larger approval id first on equal times, so that the order is the same
  // on every call. Sorting works on the copies, after the lock is released.
  std::sort(out.begin(), out.end(), [](const Approval& a, const Approval& b) {
    if (int c = a.created_at.Compare(b.created_at); c != 0) return c > 0;
    return a.approval_id > b.approval_id;
  });
  return out;
}

Result<std::vector<Approval>> FileStore::ListPending(std::string_view tenant_id) const {
  if (tenant_id.empty()) {
    return Errorf("%w: listing pending approvals requires a tenant", ErrInvalid());
  }
  // One clock reading serves the whole scan, so all entries are measured against the same moment.
  base::Time now = impl_->Now();
  std::vector<Approval> out;
  {
    std::shared_lock lock(impl_->mu);
    for (const Approval& a : impl_->order) {
      if (a.tenant_id != tenant_id || a.state != ApprovalState::kPending) continue;
      // Uses the same boundary as Expire: an entry at exactly its expiry is listed, while one past
      // it or with a zero expiry is left out even though its stored state is still pending.
      if (a.expires_at.IsZero() || a.expires_at.Before(now)) continue;
      out.push_back(a);
    }
  }
  // Oldest first, the reverse of ForIntent, with the smaller id first on equal times.
  std::sort(out.begin(), out.end(), [](const Approval& a, const Approval& b) {
    if (int c = a.created_at.Compare(b.created_at); c != 0) return c < 0;
    return a.approval_id < b.approval_id;
  });
  return out;
}

// Looks for a grant that covers the intent at `now`, which the caller supplies. Expiry is tested
// here directly, so the answer does not depend on Expire having run. Blank ids and an intent
// without a usable grant both give false, with an empty approval beside it.
std::pair<Approval, bool> FileStore::Satisfied(std::string_view tenant_id,
                                               std::string_view intent_id, base::Time now) const {
  if (tenant_id.empty() || intent_id.empty()) return {Approval{}, false};
  std::shared_lock lock(impl_->mu);
  auto it = impl_->by_intent.find(IntentKey(tenant_id, intent_id));
  if (it == impl_->by_intent.end()) return {Approval{}, false};
  const Approval* best = nullptr;
  for (const Approval* a : it->second) {
    // The state alone is not enough: the approver's authority must be recorded as granted too, and
    // the expiry must be set and not yet passed.
    if (a->state != ApprovalState::kGranted ||
        a->approver_authority != types::ApprovalAuthority::kGranted || a->intent_id != intent_id ||
        a->expires_at.IsZero() || now.After(a->expires_at)) {
      continue;
    }
    if (best == nullptr) {
      best = a;
      continue;
    }
    // The latest decision wins, and the larger id breaks a tie. Of grants decided at 10:00 and
    // 10:05 the second is returned; with both at 10:05, "b" is chosen over "a". The result
    // therefore does not hinge on index order.
    int c = a->decided_at.Compare(best->decided_at);
    if (c > 0 || (c == 0 && a->approval_id > best->approval_id)) best = a;
  }
  if (best == nullptr) return {Approval{}, false};
  return {*best, true};
}

// ---- opening ---------------------------------------------------------------

namespace {

// Adapts a lookup that knows only persons: every person is found as a human
// with nothing else known, every other actor is not found.
class HumanOnly final : public ActorLookup {
 public:
  explicit HumanOnly(const HumanLookup& humans) : humans_(humans) {}
  bool IsHuman(std::string_view tenant_id, std::string_view actor_id) const override {
    return humans_.IsHuman(tenant_id, actor_id);
  }
  std::pair<ActorIdentity, bool> LookupActor(std::string_view tenant_id,
                                             std::string_view actor_id) const override {
    if (humans_.IsHuman(tenant_id, actor_id)) {
      return {ActorIdentity{.kind = types::ActorKind::kHuman}, true};
    }
    // The kind here is only a filler beside the false; it does not say that the actor is known to
    // be an agent.
    return {ActorIdentity{.kind = types::ActorKind::kAgent}, false};
  }

 private:
  // Held by reference, so the caller's lookup must outlive the store that owns this adapter.
  const HumanLookup& humans_;
};

// The sink of a register opened for reading only.
class ReadOnlySink final : public Sink {
 public:
  explicit ReadOnlySink(std::string dir) : dir_(std::move(dir)) {}
  Result<void> AppendRecord(const internal::Record&) override { return Refusal(); }
  // Request and Expire ask Ready before they do anything under the lock, so on a read-only store
  // they stop here with no state changed, while the queries work as usual.
  Result<void> Ready() const override { return Refusal(); }
  Result<void> Close() override { return base::Ok(); }

 private:
  Result<void> Refusal() const { return Errorf("approval: store %s was opened read-only", dir_); }
  std::string dir_;
};

// Opens the directory, reads the head and the lines, then replays every line through VerifyLine
// and Apply to rebuild memory. Any failure gives the caller an error and no store, never a partly
// loaded one.
Result<std::unique_ptr<FileStore>> Open(std::string_view dir, Decider decider,
                                        std::unique_ptr<ActorLookup> adapter,
                                        const base::Clock* clock, fsutil::FileSystem& fs,
                                        bool read_only = false) {
  if (base::text::TrimSpace(dir).empty()) {
    return Errorf("approval: file store requires a directory");
  }
  std::string d(dir);
  const fsutil::StoreAccess access =
      read_only ? fsutil::StoreAccess::kRead : fsutil::StoreAccess::kWrite;
  Result<std::unique_ptr<fsutil::File>> opened =
      fsutil::OpenStoreDir(fs, d, access, fsutil::StoreKind::kApprovals, internal::kLockFile,
                           "approval", "approval directory");
  if (!opened) return opened.error();
  std::unique_ptr<fsutil::File> lock = *std::move(opened);
  // From here every failure drops `lock`, which closes the file and releases
  // the lock before the error reaches the caller.
  std::string lines_path = base::fs::Join(d, internal::kLinesFile);
  // The head is read before the lines: a line a writer appends in between is
  // ahead of the head, which passes, while a head read after the lines could
  // commit to lines this read never saw. Only a reader can meet a writer.
  Result<std::optional<fsutil::HeadCommitment>> stored =
      fsutil::ReadHeadCommitment(base::fs::Join(d, internal::kHeadFile), HeadNames(), fs);
  // The register's lines, the last one set aside when an interrupted append
  // or a power loss left it beyond the head, so that the register opens.
  Result<std::vector<std::string>> lines =
      internal::ReadLines(lines_path, fs, &stored, /*set_aside=*/!read_only);
  if (!lines) return lines.error();
  Result<std::vector<internal::Record>> records = internal::DecodeLines(*lines, lines_path + " ");
  if (!records) return records.error();

  auto impl = std::make_unique<FileStore::Impl>();
  impl->decider = decider;
  // The store takes ownership because decider.actors may point at this adapter. Moving the
  // unique_ptr does not move the object, so that pointer stays good.
  impl->human_only = std::move(adapter);
  impl->clock = clock != nullptr ? clock : &base::SystemClockInstance();
  std::vector<std::string> hashes;
  hashes.reserve(records->size());
  {
    // No other thread can reach impl yet; holding the lock keeps to the rule that Apply and Find
    // run with mu held.
    std::unique_lock guard(impl->mu);
    for (size_t i = 0; i < records->size(); ++i) {
      const internal::Record& rec = (*records)[i];
      // The earlier record must be looked up and checked before Apply, which overwrites that same
      // element in place.
      const Approval* previous = impl->Find(rec.approval.tenant_id, rec.approval.approval_id);
      if (Result<void> ok = internal::VerifyLine(rec, i + 1, impl->head, previous); !ok) {
        return ok.error();
      }
      impl->Apply(rec.approval);
      impl->seq = rec.sequence;
      impl->head = rec.hash;
      hashes.push_back(rec.hash);
    }
  }
  Result<std::optional<FileHead>> head = fsutil::SettleHeadCommitment(
      access, fs, d, internal::kLinesFile, internal::kHeadFile, stored, hashes, HeadNames());
  if (!head) return head.error();
  // A settled head means the register may be written: the sink takes over the lock file and keeps
  // it for the life of the store. Without one the store gets the refusing sink, and `lock` is
  // released when this function returns.
  if (*head) {
    impl->sink = std::make_unique<FileSink>(d, std::move(lock), **std::move(head), fs);
  } else {
    impl->sink = std::make_unique<ReadOnlySink>(d);
  }
  return std::make_unique<FileStore>(std::move(impl));
}

// Turns an optional human lookup into a decider. Null leaves the decider as built. When a wrapper
// is needed it is handed back through `adapter`, and the caller must keep it alive as long as the
// decider.
Decider DeciderFrom(const HumanLookup* humans, std::unique_ptr<ActorLookup>& adapter) {
  Decider d;
  if (humans == nullptr) return d;
  // A lookup that also knows full identities is used directly; wrapping it in HumanOnly would
  // discard everything except whether the actor is a person.
  if (const auto* actors = dynamic_cast<const ActorLookup*>(humans)) {
    d.actors = actors;
    return d;
  }
  adapter = std::make_unique<HumanOnly>(*humans);
  d.actors = adapter.get();
  return d;
}

Result<std::unique_ptr<FileStore>> OpenWithHumans(std::string_view dir, const HumanLookup* humans,
                                                  const base::Clock* clock,
                                                  fsutil::FileSystem& fs) {
  std::unique_ptr<ActorLookup> adapter;
  Decider d = DeciderFrom(humans, adapter);
  return Open(dir, d, std::move(adapter), clock, fs);
}

}  // namespace

Result<std::unique_ptr<FileStore>> OpenFileStore(std::string_view dir, Decider decider,
                                                 const base::Clock* clock, fsutil::FileSystem& fs) {
  // No adapter is passed, so the store does not own the actor lookup in `decider`, and the caller
  // must keep it alive while the store is in use.
  return Open(dir, decider, nullptr, clock, fs);
}

Result<std::unique_ptr<FileStore>> OpenFileStoreReadOnly(std::string_view dir, Decider decider,
                                                         const base::Clock* clock,
                                                         fsutil::FileSystem& fs) {
  return Open(dir, decider, nullptr, clock, fs, true);
}

Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view dir, const HumanLookup* humans,
                                                fsutil::FileSystem& fs) {
  // The null clock makes Open fall back to the system clock.
  return OpenWithHumans(dir, humans, nullptr, fs);
}

Result<std::unique_ptr<FileStore>> NewFileStoreWithClock(std::string_view dir,
                                                         const HumanLookup* humans,
                                                         const base::Clock& clock) {
  return OpenWithHumans(dir, humans, &clock, fsutil::RealFileSystem());
}

Result<std::unique_ptr<FileStore>> NewFileStoreWithDecider(std::string_view dir, Decider decider) {
  return OpenFileStore(dir, decider, nullptr, fsutil::RealFileSystem());
}

// ---- the migration read ----------------------------------------------------

Result<std::vector<StoredApproval>> ReadStored(std::string_view dir, std::string_view tenant_id,
                                               fsutil::FileSystem& fs) {
  std::string_view d = base::text::TrimSpace(dir);
  // Verifies the whole register and returns one entry per stored line, not per approval: one that
  // was raised and later expired appears twice, under two sequences. It builds no store and
  // appends nothing.
  if (d.empty()) return Errorf("approval: reading stored records requires a directory");
  // The head is read before the lines, as an open reads it: a line appended
  // in between is ahead of the head, which passes, while a head read after
  // the lines could commit to lines this read never saw.
  Result<std::optional<fsutil::HeadCommitment>> stored_head =
      fsutil::ReadHeadCommitment(base::fs::Join(d, internal::kHeadFile), HeadNames(), fs);
  if (!stored_head) return stored_head.error();
  Result<std::vector<std::string>> read =
      internal::ReadLines(base::fs::Join(d, internal::kLinesFile), fs);
  if (!read) return read.error();
  const std::vector<std::string>* lines = &*read;
  Result<std::vector<internal::Record>> records = internal::DecodeLines(*lines, "");
  if (!records) return records.error();
  // Holds the latest record of each approval seen so far, playing the part that Find plays in
  // Open.
  std::map<ApprovalKey, Approval> history;
  std::string prev;
  std::vector<StoredApproval> out;
  std::vector<std::string> hashes;
  hashes.reserve(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const internal::Record& rec = (*records)[i];
    ApprovalKey key(rec.approval.tenant_id, rec.approval.approval_id);
    auto seen = history.find(key);
    const Approval* previous = seen == history.end() ? nullptr : &seen->second;
    if (Result<void> ok = internal::VerifyLine(rec, i + 1, prev, previous); !ok) return ok.error();
    // The hash covers the decoded approval, not the bytes of the line, so a line with extra spaces
    // between its keys could still pass VerifyLine. Since the raw line is handed out, it must also
    // equal its own re-encoding.
    Result<std::string> again = base::json::Encode(rec);
    if (!again) return Errorf("approval: re-encode sequence %d: %w", rec.sequence, again.error());
    if (*again != (*lines)[i]) {
      return Errorf(
          "%w: sequence %d is not stored in its canonical encoding, so a copy of it would not be "
          "the bytes that were verified",
          ErrIntegrity(), rec.sequence);
    }
    history[key] = rec.approval;
    prev = rec.hash;
    hashes.push_back(rec.hash);
    // The tenant filter comes after verification because the chain runs through all tenants:
    // leaving out another tenant's line would break the sequence and the previous hash for the
    // next one. An empty tenant_id selects everything.
    if (tenant_id.empty() || rec.approval.tenant_id == tenant_id) {
      out.push_back(StoredApproval{rec.approval.tenant_id, rec.approval.approval_id,
                                   types::String(rec.approval.state), rec.sequence, rec.hash,
                                   (*lines)[i]});
    }
  }
  // A register cut at its tail, or whose lines are gone, still verifies line
  // by line; only its head shows what was acknowledged and is missing.
  if (Result<void> ok = fsutil::CheckHeadCommitment(d, internal::kLinesFile, internal::kHeadFile,
                                                    stored_head, hashes, HeadNames());
      !ok) {
    return ok.error();
  }
  return out;
}

Result<std::vector<StoredApproval>> ReadStored(std::string_view dir, std::string_view tenant_id) {
  return ReadStored(dir, tenant_id, fsutil::RealFileSystem());
}

// Goes through the full verification in ReadStored, so a damaged register gives an error instead
// of a partial list of tenants.
Result<std::vector<std::string>> StoredTenants(std::string_view dir) {
  Result<std::vector<StoredApproval>> all = ReadStored(dir, "");
  if (!all) return all.error();
  std::vector<std::string> tenants;
  for (const StoredApproval& r : *all) tenants.push_back(r.tenant_id);
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(tenants.begin(), tenants.end());
  tenants.erase(std::unique(tenants.begin(), tenants.end()), tenants.end());
  return tenants;
}

}  // namespace tevu::approval
