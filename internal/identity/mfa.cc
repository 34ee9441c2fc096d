/*
 * Keeps TOTP second factors in a table, one record per tenant and subject, and takes each from
 * pending through active to removed. The store's operations hold mu_ while they touch the table
 * and reach a record through Find. Those that take a code check the lock first, then the code, and
 * count a wrong one towards a lockout. Confirming, using a recovery code and disabling must also
 * be sealed in the journal before the record changes, so a failed seal leaves the factor as it
 * was. A plain challenge writes no journal entry.
 */
#include "internal/identity/mfa.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"
#include "internal/identity/evidence.h"
#include "internal/identity/recovery.h"

namespace tevu::identity {

namespace {

using base::text::Errorf;
using base::text::TrimSpace;

// The separator keeps pairs apart: without it ("ab", "c") and ("a", "bc") would both give "abc".
// Trimming here means that a record's stored ids lead back to the key it was filed under.
std::string Key(std::string_view tenant_id, std::string_view subject) {
  std::string key(TrimSpace(tenant_id));
  key.push_back('\0');
  key.append(TrimSpace(subject));
  return key;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the "< 0x20"
    // test, so non-ASCII names would be refused without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The key joins the trimmed ids with a zero byte, so only ids free of
// control bytes keep two (tenant, subject) pairs from sharing one record.
base::Result<std::string> CheckedKey(std::string_view tenant_id, std::string_view subject) {
  // Trimmed before the check, so a stray newline at the end of an id is forgiven while one inside
  // it is refused.
  const std::string_view tenant = TrimSpace(tenant_id);
  const std::string_view who = TrimSpace(subject);
  if (HasControlByte(tenant)) {
    return Errorf("%w: tenant id %q holds a control byte", ErrInvalid(), tenant);
  }
  if (HasControlByte(who)) return Errorf("%w: subject %q holds a control byte", ErrInvalid(), who);
  return Key(tenant, who);
}

std::string Stamp(base::Time t) { return t.Format(base::kRFC3339); }

}  // namespace

// Reports the first missing fact only. Seal calls this after the code has been checked, so an
// incomplete operator is refused late, but still before anything is journaled or changed.
base::Result<void> MFAOperator::Validate() const {
  if (TrimSpace(tenant_id).empty()) {
    return Errorf("%w: an MFA state change requires a tenant", ErrInvalid());
  }
  if (TrimSpace(actor_id).empty()) {
    return Errorf("%w: an MFA state change requires the actor that made it", ErrInvalid());
  }
  if (!types::Valid(role)) {
    return Errorf("%w: an MFA state change carries role %q, which is not in the vocabulary",
                  ErrInvalid(), types::String(role));
  }
  if (TrimSpace(correlation_id).empty()) {
    return Errorf("%w: an MFA state change requires the request's correlation id", ErrInvalid());
  }
  return {};
}

// The clock is picked from options_, not from the parameter, which has been moved from by then.
// This needs options_ to be declared before clock_, as members are set up in declaration order. A
// null clock means the system clock.
MFAStore::MFAStore(MFAStoreOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClockInstance()) {}

// An unknown subject is a null pointer, not an error; an error means the ids themselves were
// refused. The pointer leads into records_, so callers hold mu_ for as long as they use it.
base::Result<MFAStore::Record*> MFAStore::Find(std::string_view tenant_id,
                                               std::string_view subject) {
  base::Result<std::string> key = CheckedKey(tenant_id, subject);
  if (!key) return key.error();
  auto it = records_.find(*key);
  return it == records_.end() ? nullptr : &it->second;
}

// Tells a missing record from one that is still pending, each with its own error; on success the
// pointer is not null.
base::Result<MFAStore::Record*> MFAStore::FindActive(std::string_view tenant_id,
                                                     std::string_view subject) {
  base::Result<Record*> found = Find(tenant_id, subject);
  if (!found) return found.error();
  Record* r = *found;
  if (r == nullptr) return Errorf("%w: %s", ErrMFANotEnrolled(), TrimSpace(subject));
  if (!r->confirmed) return Errorf("%w: %s", ErrMFAUnconfirmed(), TrimSpace(subject));
  return r;
}

base::Result<MFAStore::Record*> MFAStore::FindUnlocked(std::string_view tenant_id,
                                                       std::string_view subject, base::Time now) {
  base::Result<Record*> found = FindActive(tenant_id, subject);
  if (!found) return found.error();
  // The lock is tested before a code is looked at. During a lockout even a right code is refused,
  // and further tries neither count nor lengthen the lock.
  if (auto l = CheckLock(**found, now); !l) return l.error();
  return found;
}

// Copies out what may be shown: the secret and the recovery hashes stay behind, only their number
// goes along. "locked" means just that a lock time is set, so callers must first deal with a lock
// that has run out.
MFAView MFAStore::View(const Record& r) {
  return MFAView{.tenant_id = r.tenant_id,
                 .subject = r.subject,
                 .active = r.confirmed,
                 .pending = !r.confirmed,
                 .algorithm = r.config.algorithm,
                 .digits = r.config.digits,
                 .step = r.config.step,
                 .skew = r.config.skew,
                 .enabled_at = r.enabled_at,
                 .recovery_remaining = static_cast<int64_t>(r.recovery_hashes.size()),
                 .failures = r.failures,
                 .locked = !r.locked_until.IsZero(),
                 .locked_at = r.locked_at,
                 .locked_until = r.locked_until};
}

namespace {

// Shared by CheckLock and CountFailure, so the try that sets off the lock gets the same kind of
// error as those that come after it.
base::Error LockRefusal(base::Time locked_at, int64_t failures, base::Time locked_until) {
  return Errorf(
      "%w: the record was locked at %s after %d consecutive failures and stays locked until %s",
      ErrMFALocked(), Stamp(locked_at), failures, Stamp(locked_until));
}

}  // namespace

base::Result<void> MFAStore::CheckLock(Record& r, base::Time now) const {
  if (r.locked_until.IsZero()) return {};
  // The end is exclusive: a lock until 10:15:00 still refuses at 10:14:59 and is lifted at
  // 10:15:00 exactly.
  if (now.Before(r.locked_until)) return LockRefusal(r.locked_at, r.failures, r.locked_until);
  // Locks are lifted lazily, by the first try after they end. The count has to restart as well, or
  // a single wrong code would lock the record again at once.
  r.failures = 0;
  r.locked_at = base::Time();
  r.locked_until = base::Time();
  return {};
}

// Always returns an error: `otherwise`, or the lock refusal if this failure brought on a lock.
// With a threshold of 3 the first two failures return `otherwise` and the third locks.
base::Error MFAStore::CountFailure(Record& r, base::Time now, const base::Error& otherwise) {
  // A negative threshold turns lockout off, and failures are then not even counted.
  if (options_.lockout_threshold >= 0) {
    ++r.failures;
    if (r.failures >= options_.lockout_threshold) {
      r.locked_at = now;
      r.locked_until = now.Add(options_.lockout_duration);
    }
  }
  // With a lockout duration of zero, locked_until equals now, so no lock is in force and the
  // caller gets the plain reason.
  if (!r.locked_until.IsZero() && now.Before(r.locked_until)) {
    return LockRefusal(r.locked_at, r.failures, r.locked_until);
  }
  return otherwise;
}

// Returns the time step the code belongs to and leaves the record unchanged on success; the caller
// spends the step once its other conditions hold. An error from the verifier itself is passed on
// without counting as a failure.
base::Result<int64_t> MFAStore::VerifyCode(Record& r, std::string_view code, base::Time now) {
  base::Result<TOTPMatch> m = VerifyTOTPSecret(r.secret, code, now, r.config);
  if (!m) return m.error();
  if (!m->matched) {
    return CountFailure(r, now,
                        Errorf("%w: the code did not match within +/-%d step(s) of the current "
                               "step",
                               ErrMFAInvalidCode(), r.config.skew));
  }
  // A code stays valid for several steps, so the same digits would match again. If step 100 was
  // spent, a second use matches step 100, is found here and counts as a failure.
  if (auto it = r.spent.find(m->step); it != r.spent.end()) {
    return CountFailure(
        r, now,
        Errorf("%w: step %d was already spent at %s", ErrMFAReplay(), m->step, Stamp(it->second)));
  }
  return m->step;
}

void MFAStore::Spend(Record& r, int64_t step, base::Time now) {
  r.spent[step] = now;
  const int64_t current = static_cast<int64_t>(TOTPCounter(now, r.config.step));
  // Steps older than the accepted window can no longer match, so their marks may go and the map
  // stays small. At step 100 with a skew of 1, marks below 99 are erased and 99 itself is kept.
  r.spent.erase(r.spent.begin(), r.spent.lower_bound(current - r.config.skew));
}

// Writes the journal entry for a change that has not been made yet. Callers apply the change only
// if this succeeds; without a journal it fails, and so does the change.
base::Result<void> MFAStore::Seal(const MFAOperator& op, const Record& r, std::string_view event,
                                  std::string_view detail, base::Time now) {
  if (auto v = op.Validate(); !v) return v.error();
  // Keeps an operator from changing a record of another tenant, whichever tenant the call itself
  // named.
  if (TrimSpace(op.tenant_id) != r.tenant_id) {
    return Errorf("%w: the operator acts in tenant %q but the record is in %q", ErrInvalid(),
                  op.tenant_id, r.tenant_id);
  }
  // The note reads, for example, "mfa=recovery-code-used remaining=9"; a blank detail adds
  // nothing.
  std::string reason = "mfa=" + std::string(event);
  if (!TrimSpace(detail).empty()) reason += " " + std::string(detail);
  // Guarded by the caller's hold on mu_. It moves on even if the write then fails, so a number is
  // not used again and gaps are normal.
  ++sequence_;
  OperatorAction action{.intent_id = NewOperatorIntentID(event, r.subject, now, clock_) + "-" +
                                     std::to_string(sequence_),
                        .tenant_id = r.tenant_id,
                        .actor_id = op.actor_id,
                        .subject = r.subject,
                        .role = op.role,
                        .correlation_id = op.correlation_id,
                        .operation = "identity/mfa",
                        .verb = std::string(event),
                        .target_id = r.subject,
                        .reason = reason,
                        .at = now};
  base::Result<journal::AuditRecord> sealed =
      RecordOperatorWrite(options_.journal, options_.bundle_id, action, clock_);
  if (!sealed) return sealed.error();
  return {};
}

base::Result<MFAEnrollment> MFAStore::Enroll(std::string_view tenant_id, std::string_view subject) {
  const std::string_view tenant = TrimSpace(tenant_id);
  const std::string_view who = TrimSpace(subject);
  if (tenant.empty() || who.empty()) {
    return Errorf("%w: an enrolment names a tenant and a subject", ErrInvalid());
  }
  // Key, secret, URI and recovery codes are all prepared before the mutex is taken, so a failure
  // here leaves an earlier enrolment untouched and other callers do not wait for this work.
  base::Result<std::string> key = CheckedKey(tenant, who);
  if (!key) return key.error();
  base::Result<std::string> secret = NewTOTPSecret(options_.random);
  if (!secret) return secret.error();
  base::Result<std::string> uri = TOTPProvisioningURI(options_.issuer, who, *secret, options_.totp);
  if (!uri) return uri.error();
  base::Result<RecoveryBatch> batch = NewRecoveryBatch(options_.recovery_codes, options_.random);
  if (!batch) return batch.error();

  std::lock_guard<std::mutex> lock(mu_);
  // Only a confirmed record blocks a new enrolment. A pending one is replaced below, after which
  // its old secret and recovery codes no longer work.
  if (auto it = records_.find(*key); it != records_.end() && it->second.confirmed) {
    return Errorf("%w: %s already has an active second factor; disable it before enrolling again",
                  ErrMFAAlreadyActive(), subject);
  }
  // The record keeps the recovery hashes only; the codes themselves leave in the returned
  // enrolment. It also holds its own copy of the TOTP settings, which later checks use.
  records_[*key] = Record{.tenant_id = std::string(tenant),
                          .subject = std::string(who),
                          .secret = *secret,
                          .config = options_.totp,
                          .created_at = clock_.Now().UTC(),
                          .recovery_hashes = batch->hashes};
  return MFAEnrollment{.subject = std::string(who),
                       .secret = *std::move(secret),
                       .uri = *std::move(uri),
                       .algorithm = options_.totp.algorithm,
                       .digits = options_.totp.digits,
                       .step = options_.totp.step,
                       .skew = options_.totp.skew,
                       .recovery_codes = std::move(batch->codes)};
}

base::Result<std::pair<MFAEnrollment, bool>> MFAStore::PendingEnrollment(std::string_view tenant_id,
                                                                         std::string_view subject) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<Record*> found = Find(tenant_id, subject);
  if (!found) return found.error();
  const Record* r = *found;
  // Once the record is confirmed the secret is not shown again. That case and an unknown subject
  // both give false and no error.
  if (r == nullptr || r->confirmed) return std::pair{MFAEnrollment{}, false};
  base::Result<std::string> uri =
      TOTPProvisioningURI(options_.issuer, r->subject, r->secret, r->config);
  if (!uri) return uri.error();
  // Recovery codes are left empty, because only their hashes were kept when the subject enrolled.
  return std::pair{MFAEnrollment{.subject = r->subject,
                                 .secret = r->secret,
                                 .uri = *std::move(uri),
                                 .algorithm = r->config.algorithm,
                                 .digits = r->config.digits,
                                 .step = r->config.step,
                                 .skew = r->config.skew},
                   true};
}

base::Result<MFAView> MFAStore::Confirm(const MFAOperator& op, std::string_view tenant_id,
                                        std::string_view subject, std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  base::Result<Record*> found = Find(tenant_id, subject);
  if (!found) return found.error();
  Record* r = *found;
  if (r == nullptr) {
    return Errorf("%w: %s has no enrolment to confirm", ErrMFANotEnrolled(), TrimSpace(subject));
  }
  if (r->confirmed) return Errorf("%w: %s", ErrMFAAlreadyActive(), TrimSpace(subject));
  // Pending records can be locked too, since wrong codes count here just as they do in Challenge.
  if (auto l = CheckLock(*r, now); !l) return l.error();
  base::Result<int64_t> step = VerifyCode(*r, code, now);
  if (!step) return step.error();
  // Comes before the changes below: if sealing fails, the record stays pending and the code stays
  // unspent, so it can be tried again while it is still valid.
  if (auto s = Seal(op, *r, "enabled", "", now); !s) return s.error();
  // The confirming code is used up as well, so it cannot serve again for the first challenge.
  Spend(*r, *step, now);
  r->confirmed = true;
  r->enabled_at = now;
  r->failures = 0;
  return View(*r);
}

base::Result<MFAChallengeResult> MFAStore::Challenge(std::string_view tenant_id,
                                                     std::string_view subject,
                                                     std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  base::Result<Record*> r = FindUnlocked(tenant_id, subject, now);
  if (!r) return r.error();
  base::Result<int64_t> step = VerifyCode(**r, code, now);
  if (!step) return step.error();
  // Spending and checking happen under one hold of mu_, so of two calls with the same code only
  // one can succeed.
  Spend(**r, *step, now);
  (*r)->failures = 0;
  return MFAChallengeResult{.step = *step, .view = View(**r)};
}

base::Result<MFAView> MFAStore::UseRecoveryCode(const MFAOperator& op, std::string_view tenant_id,
                                                std::string_view subject, std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  base::Result<Record*> found = FindUnlocked(tenant_id, subject, now);
  if (!found) return found.error();
  Record& r = **found;
  if (r.recovery_hashes.empty()) {
    return Errorf("%w: %s has no recovery codes left; the second factor is the authenticator alone",
                  ErrRecoveryExhausted(), r.subject);
  }
  // A negative index means no match; otherwise it names the one hash to remove below.
  const int64_t index = RecoveryHashIndex(r.recovery_hashes, code);
  if (index < 0) {
    return CountFailure(r, now,
                        Errorf("%w: the code does not match any recovery code this subject holds",
                               ErrRecoveryInvalid()));
  }
  // The count after this use, worked out before the hash is removed. The empty check above keeps
  // the subtraction from wrapping.
  const std::string detail = "remaining=" + std::to_string(r.recovery_hashes.size() - 1);
  // If sealing fails, the hash is still in the list and the recovery code can be used again.
  if (auto s = Seal(op, r, "recovery-code-used", detail, now); !s) return s.error();
  r.recovery_hashes = RemoveRecoveryHash(r.recovery_hashes, index);
  r.failures = 0;
  return View(r);
}

// Needs a current authenticator code; a recovery code does not do here. The step is not marked as
// spent, because its marks go away with the record.
base::Result<void> MFAStore::Disable(const MFAOperator& op, std::string_view tenant_id,
                                     std::string_view subject, std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  base::Result<Record*> found = FindUnlocked(tenant_id, subject, now);
  if (!found) return found.error();
  Record& r = **found;
  base::Result<int64_t> step = VerifyCode(r, code, now);
  if (!step) return step.error();
  if (auto s = Seal(op, r, "disabled", "", now); !s) return s.error();
  // Ends the life of `r`, which refers into the table, so it must not be used after this line.
  records_.erase(Key(r.tenant_id, r.subject));
  return {};
}

bool MFAStore::Active(std::string_view tenant_id, std::string_view subject) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<Record*> found = Find(tenant_id, subject);  // ids Find refuses hold no record
  // A pending record does not count as active, but a locked one does: a lockout does not switch
  // the second factor off.
  return found && *found != nullptr && (*found)->confirmed;
}

std::pair<MFAView, bool> MFAStore::Status(std::string_view tenant_id, std::string_view subject) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  base::Result<Record*> found = Find(tenant_id, subject);  // ids Find refuses hold no record
  if (!found || *found == nullptr) return {MFAView{}, false};
  const Record* r = *found;
  MFAView view = View(*r);
  // Shows a lock that has run out as gone, with the same boundary as CheckLock, but only in the
  // copy. The record itself is left for the next try to reset, so asking for the status changes
  // nothing.
  if (!r->locked_until.IsZero() && !now.Before(r->locked_until)) {
    view.locked = false;
    view.failures = 0;
    view.locked_at = base::Time();
    view.locked_until = base::Time();
  }
  return {view, true};
}

}  // namespace tevu::identity
