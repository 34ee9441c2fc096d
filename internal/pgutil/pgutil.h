// What a PostgreSQL store target shares with its callers. This build links no
// PostgreSQL driver, so nothing in it returns these errors yet; a target that
// writes refuses with them.
#ifndef TEVU_INTERNAL_PGUTIL_PGUTIL_H_
#define TEVU_INTERNAL_PGUTIL_PGUTIL_H_

#include "internal/base/errors/errors.h"

namespace tevu::pgutil {

// "pgutil: the table does not resolve on this connection": a table the
// target needs is not visible to the connection's search path and grants.
const base::Error& ErrUnresolvedTable();

}  // namespace tevu::pgutil

#endif  // TEVU_INTERNAL_PGUTIL_PGUTIL_H_
