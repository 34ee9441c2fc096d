// The verbs an agent may perform, their tier floors and display groups, and the
// five shapes of access.
//
//   ParseAction("  PAY ") -> Action::kPay
//   MinTier(Action::kSend) == RiskTier::kR3; Irreversible(Action::kSend)
//   FormatActionsGrouped({kWrite, kSend, kRead}) == "observe: read; change: write; irreversible:
//   send" ParseAccessDuration(" JIT ") -> AccessDuration::kJustInTime
//
// Everything here is a pure function of its arguments, safe from any thread.
#ifndef TEVU_INTERNAL_TYPES_ACTION_H_
#define TEVU_INTERNAL_TYPES_ACTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/text_enum.h"
#include "internal/types/tier.h"

namespace tevu::types {

// A verb, stored as its number. Values outside 0..12 can be held; they print
// "unknown(N)", have the floor R4, are irreversible and group as irreversible.
enum class Action : int64_t {
  kUnspecified = -1,  // what a failed parse stands for
  kRead = 0,
  kWrite = 1,
  kCreate = 2,
  kUpdate = 3,
  kDelete = 4,
  kSend = 5,
  kExecute = 6,
  kPay = 7,
  kDeploy = 8,
  kInvoke = 9,
  kApprove = 10,
  kShare = 11,
  kTransfer = 12,
};

// The display group of a verb, a text value.
struct ActionGroupNames {
  static constexpr TextEnumConstant<ActionGroupNames> kObserve{"observe"};
  static constexpr TextEnumConstant<ActionGroupNames> kChange{"change"};
  static constexpr TextEnumConstant<ActionGroupNames> kRun{"run"};
  static constexpr TextEnumConstant<ActionGroupNames> kIrreversible{"irreversible"};
};
using ActionGroup = TextEnum<ActionGroupNames>;

// The name ("read".."transfer"), or "unknown(N)" outside 0..12.
std::string String(Action action);

// The thirteen actions in value order.
std::vector<Action> ActionVocabulary();

// Trims surrounding white space, lower-cases and compares with the names in
// value order. Nothing (an empty text included) matches: std::nullopt, which
// stands for Action::kUnspecified.
std::optional<Action> ParseAction(std::string_view s);

// Ok for 0..12; otherwise "unknown action N; TEVU refuses to name an action it
// does not define (want one of read, write, ...)".
[[nodiscard]] base::Result<void> Validate(Action action);

// The lowest tier an action may be registered at (R4 outside 0..12).
RiskTier MinTier(Action action);
// Whether the action cannot be undone (true outside 0..12).
bool Irreversible(Action action);
// The display group ("irreversible" outside 0..12).
ActionGroup Group(Action action);

// The group's text.
std::string String(const ActionGroup& group);
// The text shown for a group: the group's own text, any other text unchanged.
std::string Label(const ActionGroup& group);
// observe, change, run, irreversible.
std::vector<ActionGroup> ActionGroups();

// The console's one-line display of an action list: for each group in the
// order observe, change, run, irreversible that has actions, "label: a, b", the
// parts joined by "; ". Duplicates and list order within a group are kept; an
// empty list gives the empty text.
std::string FormatActionsGrouped(std::span<const Action> actions);

// The shape of a grant of access, a text value. The empty text reads as
// just_in_time (see OrJustInTime).
struct AccessDurationNames {
  static constexpr TextEnumConstant<AccessDurationNames> kJustInTime{"just_in_time"};
  static constexpr TextEnumConstant<AccessDurationNames> kStanding{"standing"};
  static constexpr TextEnumConstant<AccessDurationNames> kScheduledWindow{"scheduled_window"};
  static constexpr TextEnumConstant<AccessDurationNames> kWorkBound{"work_bound"};
  static constexpr TextEnumConstant<AccessDurationNames> kBreakGlass{"break_glass"};
};
using AccessDuration = TextEnum<AccessDurationNames>;

// The text, unchanged (the empty text stays empty).
std::string String(const AccessDuration& d);
// The value, or just_in_time when it is empty.
AccessDuration OrJustInTime(const AccessDuration& d);
// True only for the five exact names (the empty text is not valid).
bool Valid(const AccessDuration& d);
// After OrJustInTime: true for standing and break_glass.
bool ReviewControlled(const AccessDuration& d);
// Lower-cases and trims, then accepts the five names and their aliases (jit,
// just-in-time, standing_access, window, scheduled, scheduled-window, work,
// work-bound, emergency, breakglass, break-glass; blank reads as
// just_in_time). A failure reads `types: unknown access duration "x" (want one
// of break_glass, just_in_time, scheduled_window, standing, work_bound)`.
[[nodiscard]] base::Result<AccessDuration> ParseAccessDuration(std::string_view s);
// The five shapes in their fixed order (just_in_time first).
std::vector<AccessDuration> AccessDurations();
// The five names sorted bytewise, joined by ", ".
std::string AccessDurationVocabulary();

// Stored as a JSON string holding the text.
const base::json::TypeCodec<ActionGroup>& JsonCodec(const ActionGroup*);

// Stored as a JSON string holding the text.
const base::json::TypeCodec<AccessDuration>& JsonCodec(const AccessDuration*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_ACTION_H_
