// Pieces shared by the live operations and the replay of stored records.
#ifndef TEVU_INTERNAL_WORK_INTERNAL_H_
#define TEVU_INTERNAL_WORK_INTERNAL_H_

#include <string_view>

#include "internal/base/time/time.h"
#include "internal/types/work.h"
#include "internal/work/record.h"
#include "internal/work/work.h"

namespace tevu::work::internal_work {

// Whether a work item may move from `from` to `to`: never out of a terminal
// state, never to itself, never to draft, and draft not to claimed or blocked.
bool LegalTransition(types::WorkState from, types::WorkState to);

// A FormatTime text read back; the zero time when empty or unreadable.
base::Time ParseOrZero(std::string_view text);

// The history entry of a sealed record applied to an item, `next` being the
// item after it.
Event EventFromRecord(const DiskRecord& rec, const types::Work& next);

}  // namespace tevu::work::internal_work

#endif  // TEVU_INTERNAL_WORK_INTERNAL_H_
