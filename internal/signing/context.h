// The signing operations take the shared call context (internal/base/context):
// a key store look-up or a countersignature made on someone's behalf answers
// an ended context with the context's own error and does nothing.
//
//   signing::CancelContext ctx;
//   ctx.Cancel();
//   auto s = store.Active(&ctx);  // fails with ErrCanceled()
#ifndef TEVU_INTERNAL_SIGNING_CONTEXT_H_
#define TEVU_INTERNAL_SIGNING_CONTEXT_H_

#include "internal/base/context/context.h"

namespace tevu::signing {

using base::CancelContext;
using base::Context;
using base::ContextErr;
using base::ErrCanceled;
using base::ErrDeadlineExceeded;

}  // namespace tevu::signing

#endif  // TEVU_INTERNAL_SIGNING_CONTEXT_H_
