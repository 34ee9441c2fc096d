// The agent lifecycle's shared pieces: the refusal value its steps hand
// back, and the snapshot a suspension seals into its reason so that a resume
// can give back exactly what it cleared.
//
//   std::string tail = SuspendSnapshotMarker(snapshot);   // " [tevu-suspend-snapshot:{...}]"
//   auto [snap, found] = *ParseSuspendSnapshot(note);
#ifndef TEVU_INTERNAL_CONSOLE_AGENT_LIFECYCLE_H_
#define TEVU_INTERNAL_CONSOLE_AGENT_LIFECYCLE_H_

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/types/scope.h"

namespace tevu::console {

// The operation every agent lifecycle write is sealed under.
inline constexpr std::string_view kAgentsOperation = "console/agents";
// Opens the snapshot inside a suspension's sealed note; "]" closes it.
inline constexpr std::string_view kSuspendSnapshotMarker = " [tevu-suspend-snapshot:";

// What a suspension cleared: the scopes the directory held and the request
// ids of the entitlements live at that moment. Both lists are present ([])
// when empty.
struct SuspendSnapshot {
  base::List<types::Scope> scopes;
  base::List<std::string> entitlements;
};
const base::json::RecordCodec<SuspendSnapshot>& JsonCodec(const SuspendSnapshot*);

// The marker text carrying `snap`, to append to a suspension note.
[[nodiscard]] base::Result<std::string> SuspendSnapshotMarker(const SuspendSnapshot& snap);

// The snapshot in `note`, and whether the note carries a marker at all.
// Errors: "the snapshot in the suspension record is truncated" (no "]"
// after the marker), "the snapshot in the suspension record could not be
// read: %w".
[[nodiscard]] base::Result<std::pair<SuspendSnapshot, bool>> ParseSuspendSnapshot(
    std::string_view note);

// The note without its marker: the text before the first marker, trimmed;
// the note unchanged when it carries none.
std::string StripSuspendSnapshot(std::string_view note);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_AGENT_LIFECYCLE_H_
