// The refusals of the approval channels: cards sent to a person, the
// decisions that come back through a channel, and single-use approval links.
// A link or card source wraps one of these; callers test them with base::Is,
// never by text.
//
//   if (base::Is(err, approval::channel::ErrLinkUsed())) ...   // the link was redeemed
#ifndef TEVU_INTERNAL_APPROVAL_CHANNEL_ERRORS_H_
#define TEVU_INTERNAL_APPROVAL_CHANNEL_ERRORS_H_

#include "internal/base/errors/errors.h"

namespace tevu::approval::channel {

const base::Error& ErrInvalid();  // "approvals: invalid request"
// "approvals: no reachable channel for the person who must be asked"
const base::Error& ErrNoReachableChannel();
const base::Error& ErrActorNotHuman();  // "approvals: the identity is not a registered person"
// "approvals: the asserted identity is not registered"
const base::Error& ErrUnknownIdentity();
// "approvals: the asserted identity is not the person this approval names"
const base::Error& ErrIdentityMismatch();
// "approvals: the channel did not verify the identity it asserts"
const base::Error& ErrUnverifiedAssertion();
// "approvals: this channel cannot carry an approval decision"
const base::Error& ErrChannelCannotDecide();
// "approvals: the decision arrived through a different channel from the card"
const base::Error& ErrChannelMismatch();
const base::Error& ErrUnknownCard();      // "approvals: no live card with that id was issued"
const base::Error& ErrCardExpired();      // "approvals: the card has expired"
const base::Error& ErrApprovalExpired();  // "approvals: the approval has expired"
const base::Error& ErrAlreadyDecided();   // "approvals: the approval was already decided"
const base::Error&
ErrPayloadMismatch();  // "approvals: the decision is bound to a different payload"
const base::Error& ErrPolicyMismatch();  // "approvals: the decision is bound to a different policy"
const base::Error& ErrPolicyUnresolved();   // "approvals: the approval's policy is not resolvable"
const base::Error& ErrLinkUnknown();        // "approvals: the link token is not recognised"
const base::Error& ErrLinkUsed();           // "approvals: the link has already been used"
const base::Error& ErrLinkExpired();        // "approvals: the link has expired"
const base::Error& ErrDelegationExpired();  // "approvals: the delegation window has closed"
// "approvals: an active delegation already covers this approval"
const base::Error& ErrDelegationConflict();

}  // namespace tevu::approval::channel

#endif  // TEVU_INTERNAL_APPROVAL_CHANNEL_ERRORS_H_
