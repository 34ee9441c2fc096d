/*
 * Defines two sentinel errors as function-local statics; an accessor builds its object on first
 * call and returns the same reference afterwards.
 */
#include "internal/gateway/brokered_pending.h"

namespace tevu::gateway {

const base::Error& ErrCallerRoute() {
  static const base::Error e =
      base::Error::New("brokered payload names a destination, request shape or credential");
  return e;
}
const base::Error& ErrResultDelivery() {
  static const base::Error e =
      base::Error::New("gateway: the result may not be delivered to this caller");
  return e;
}

}  // namespace tevu::gateway
