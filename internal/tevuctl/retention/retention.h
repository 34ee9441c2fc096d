// The `retention` family: plans and applies one tenant's retention policy
// against a journal directory. Only `apply --apply` removes anything, and then
// only after the journal has sealed a tombstone that names what goes.
#ifndef TEVU_INTERNAL_TEVUCTL_RETENTION_RETENTION_H_
#define TEVU_INTERNAL_TEVUCTL_RETENTION_RETENTION_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/journal/retention.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::retention {

int CmdRetention(std::span<const std::string> args, Io& io);

// The family's usage text.
std::string_view RetentionUsage();

// The plan as aligned "label: value" lines, each ending with a newline.
std::string RenderRetentionPlan(const journal::RetentionPlan& plan);

}  // namespace tevu::tevuctl::retention

#endif  // TEVU_INTERNAL_TEVUCTL_RETENTION_RETENTION_H_
