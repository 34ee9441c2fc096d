/*
 * Defines the identity sentinels, one accessor for each. Each accessor builds its error in a
 * function-local static on the first call and then returns a reference to that same object.
 * Construction on first use means other static initialisers may call these functions without
 * depending on the order in which source files are initialised, and the language makes that first
 * construction safe between threads.
 */
#include "internal/identity/errors.h"

namespace tevu::identity {

// Input refusals in the CSV source and in operator evidence wrap this one. Its text opens their
// full messages, which the CSV tests compare exactly, as in "identity: invalid: no CSV reader".
const base::Error& ErrInvalid() {
  static const base::Error e = base::Error::New("identity: invalid");
  return e;
}
// Operator evidence wraps this when it is given a null journal store, which keeps a wiring failure
// distinct from a badly formed action under ErrInvalid.
const base::Error& ErrNotConfigured() {
  static const base::Error e = base::Error::New("identity: not configured");
  return e;
}
const base::Error& ErrRoleRevision() {
  static const base::Error e = base::Error::New("identity: role revision conflict");
  return e;
}
const base::Error& ErrLastAdministrator() {
  static const base::Error e =
      base::Error::New("identity: cannot remove the final active administrator");
  return e;
}
const base::Error& ErrUnmappedGroup() {
  static const base::Error e = base::Error::New("identity: group has no role mapping");
  return e;
}
const base::Error& ErrCredential() {
  static const base::Error e = base::Error::New("identity: credential refused");
  return e;
}
const base::Error& ErrUnknownSession() {
  static const base::Error e = base::Error::New("identity: unknown session");
  return e;
}
const base::Error& ErrExpiredSession() {
  static const base::Error e = base::Error::New("identity: expired session");
  return e;
}
const base::Error& ErrMFANotEnrolled() {
  static const base::Error e = base::Error::New("identity: MFA is not enrolled");
  return e;
}
const base::Error& ErrMFAUnconfirmed() {
  static const base::Error e = base::Error::New("identity: MFA enrolment is not confirmed");
  return e;
}
const base::Error& ErrMFAAlreadyActive() {
  static const base::Error e = base::Error::New("identity: MFA is already active");
  return e;
}
const base::Error& ErrMFAInvalidCode() {
  static const base::Error e = base::Error::New("identity: MFA code refused");
  return e;
}
const base::Error& ErrMFAReplay() {
  static const base::Error e = base::Error::New("identity: MFA code replay refused");
  return e;
}
const base::Error& ErrMFALocked() {
  static const base::Error e = base::Error::New("identity: MFA is locked");
  return e;
}
const base::Error& ErrRecoveryInvalid() {
  static const base::Error e = base::Error::New("identity: recovery code refused");
  return e;
}
const base::Error& ErrRecoveryExhausted() {
  static const base::Error e = base::Error::New("identity: recovery codes exhausted");
  return e;
}
const base::Error& ErrTOTPConfig() {
  static const base::Error e = base::Error::New("identity: TOTP configuration refused");
  return e;
}
const base::Error& ErrTOTPSecret() {
  static const base::Error e = base::Error::New("identity: TOTP secret refused");
  return e;
}

}  // namespace tevu::identity
