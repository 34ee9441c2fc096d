/*
 * Builds the package's error on first use and returns that same object afterwards.
 */
#include "internal/pgutil/pgutil.h"

namespace tevu::pgutil {

const base::Error& ErrUnresolvedTable() {
  static const base::Error e =
      base::Error::New("pgutil: the table does not resolve on this connection");
  return e;
}

}  // namespace tevu::pgutil
