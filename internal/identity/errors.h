// The sentinel errors of operator identity. A refusal that wraps one reads as
// the sentinel's text, ": ", then the detail; callers test the sentinel with
// base::Is, never the text.
#ifndef TEVU_INTERNAL_IDENTITY_ERRORS_H_
#define TEVU_INTERNAL_IDENTITY_ERRORS_H_

#include "internal/base/errors/errors.h"

namespace tevu::identity {

const base::Error& ErrInvalid();        // "identity: invalid"
const base::Error& ErrNotConfigured();  // "identity: not configured"
const base::Error& ErrRoleRevision();   // "identity: role revision conflict"
// "identity: cannot remove the final active administrator"
const base::Error& ErrLastAdministrator();
const base::Error& ErrUnmappedGroup();      // "identity: group has no role mapping"
const base::Error& ErrCredential();         // "identity: credential refused"
const base::Error& ErrUnknownSession();     // "identity: unknown session"
const base::Error& ErrExpiredSession();     // "identity: expired session"
const base::Error& ErrMFANotEnrolled();     // "identity: MFA is not enrolled"
const base::Error& ErrMFAUnconfirmed();     // "identity: MFA enrolment is not confirmed"
const base::Error& ErrMFAAlreadyActive();   // "identity: MFA is already active"
const base::Error& ErrMFAInvalidCode();     // "identity: MFA code refused"
const base::Error& ErrMFAReplay();          // "identity: MFA code replay refused"
const base::Error& ErrMFALocked();          // "identity: MFA is locked"
const base::Error& ErrRecoveryInvalid();    // "identity: recovery code refused"
const base::Error& ErrRecoveryExhausted();  // "identity: recovery codes exhausted"
const base::Error& ErrTOTPConfig();         // "identity: TOTP configuration refused"
const base::Error& ErrTOTPSecret();         // "identity: TOTP secret refused"

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_ERRORS_H_
