/*
 * Builds the fixed refusals that card, decision and link handling wrap. Every accessor works
 * alike: a function-local static is made by base::Error::New on the first call, and later calls
 * return a reference to that same object. Callers can therefore hold the reference and match a
 * wrapped refusal against it with base::Is. The accessors share no state and may be called in any
 * order.
 */
#include "internal/approval/channel/errors.h"

namespace tevu::approval::channel {

const base::Error& ErrInvalid() {
  // Static because the accessor returns a reference, which must outlive the call. The language
  // also makes this first-use initialisation happen once, even when threads race to it, and spares
  // other static initialisers any ordering concern.
  static const base::Error e = base::Error::New("approvals: invalid request");
  return e;
}
const base::Error& ErrNoReachableChannel() {
  static const base::Error e =
      base::Error::New("approvals: no reachable channel for the person who must be asked");
  return e;
}
const base::Error& ErrActorNotHuman() {
  static const base::Error e =
      base::Error::New("approvals: the identity is not a registered person");
  return e;
}
const base::Error& ErrUnknownIdentity() {
  static const base::Error e =
      base::Error::New("approvals: the asserted identity is not registered");
  return e;
}
const base::Error& ErrIdentityMismatch() {
  static const base::Error e =
      base::Error::New("approvals: the asserted identity is not the person this approval names");
  return e;
}
const base::Error& ErrUnverifiedAssertion() {
  static const base::Error e =
      base::Error::New("approvals: the channel did not verify the identity it asserts");
  return e;
}
const base::Error& ErrChannelCannotDecide() {
  static const base::Error e =
      base::Error::New("approvals: this channel cannot carry an approval decision");
  return e;
}
const base::Error& ErrChannelMismatch() {
  static const base::Error e =
      base::Error::New("approvals: the decision arrived through a different channel from the card");
  return e;
}
const base::Error& ErrUnknownCard() {
  // The wording covers an id that was never issued as well as a card that is no longer live, so
  // the text does not tell a caller which it was.
  static const base::Error e = base::Error::New("approvals: no live card with that id was issued");
  return e;
}
// Separate from the refusals for a lapsed approval, link or delegation: a test for one of the four
// does not match the others, so a caller that treats them alike must test each.
const base::Error& ErrCardExpired() {
  static const base::Error e = base::Error::New("approvals: the card has expired");
  return e;
}
const base::Error& ErrApprovalExpired() {
  static const base::Error e = base::Error::New("approvals: the approval has expired");
  return e;
}
// Shares its name with a sentinel of the enclosing approval namespace but is a different object,
// with the prefix "approvals:" instead of "approval:". Code that handles both has to qualify the
// name, and unqualified use inside this namespace finds this one.
const base::Error& ErrAlreadyDecided() {
  static const base::Error e = base::Error::New("approvals: the approval was already decided");
  return e;
}
const base::Error& ErrPayloadMismatch() {
  static const base::Error e =
      base::Error::New("approvals: the decision is bound to a different payload");
  return e;
}
const base::Error& ErrPolicyMismatch() {
  static const base::Error e =
      base::Error::New("approvals: the decision is bound to a different policy");
  return e;
}
const base::Error& ErrPolicyUnresolved() {
  static const base::Error e =
      base::Error::New("approvals: the approval's policy is not resolvable");
  return e;
}
const base::Error& ErrLinkUnknown() {
  static const base::Error e = base::Error::New("approvals: the link token is not recognised");
  return e;
}
const base::Error& ErrLinkUsed() {
  static const base::Error e = base::Error::New("approvals: the link has already been used");
  return e;
}
const base::Error& ErrLinkExpired() {
  static const base::Error e = base::Error::New("approvals: the link has expired");
  return e;
}
const base::Error& ErrDelegationExpired() {
  static const base::Error e = base::Error::New("approvals: the delegation window has closed");
  return e;
}
const base::Error& ErrDelegationConflict() {
  static const base::Error e =
      base::Error::New("approvals: an active delegation already covers this approval");
  return e;
}

}  // namespace tevu::approval::channel
