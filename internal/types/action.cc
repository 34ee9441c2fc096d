/*
 * Answers questions about an action from one constant table indexed by the action's number, so its
 * name, tier floor, irreversibility and group come from the same row. Lookups by action go through
 * Info, and a number without a row gets the most cautious answer; Validate, and CheckActions
 * through it, turn it into an error instead. Access durations work on text: ParseAccessDuration
 * folds aliases into five canonical names, while kDurationOrder settles which exact names are
 * valid and in what order they are listed.
 */
#include "internal/types/action.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/internal_json.h"
#include "internal/types/internal_vocabulary.h"

namespace tevu::types {
namespace {

// The row does not store its action's number, because its position in kActions stands for it.
struct ActionInfo {
  std::string_view name;
  RiskTier min_tier;
  bool irreversible;
  std::string_view group;
};

// Row i must describe the action whose value is i: kPay is 7, so "pay" sits at index 7. Reordering
// rows without the enum would give actions each other's names and floors. The size is written out,
// so a row missing at the end would still compile, as a zeroed entry with an empty name and
// irreversible false.
constexpr std::array<ActionInfo, 13> kActions = {{
    {"read", RiskTier::kR0, false, ActionGroup::kObserve},
    {"write", RiskTier::kR2, false, ActionGroup::kChange},
    {"create", RiskTier::kR2, false, ActionGroup::kChange},
    {"update", RiskTier::kR2, false, ActionGroup::kChange},
    {"delete", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"send", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"execute", RiskTier::kR2, false, ActionGroup::kRun},
    {"pay", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"deploy", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"invoke", RiskTier::kR2, false, ActionGroup::kRun},
    {"approve", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"share", RiskTier::kR3, true, ActionGroup::kIrreversible},
    {"transfer", RiskTier::kR3, true, ActionGroup::kIrreversible},
}};

// Gives a pointer into the static table, or null when the number has no row. Both bounds are
// tested on the signed value before the cast to size_t: -1 fails the first test, 13 the second,
// and 12 yields "transfer".
const ActionInfo* Info(Action action) {
  auto v = static_cast<int64_t>(action);
  if (v < 0 || v >= static_cast<int64_t>(kActions.size())) return nullptr;
  return &kActions[static_cast<size_t>(v)];
}

constexpr std::array<std::string_view, 5> kDurationOrder = {
    AccessDuration::kJustInTime, AccessDuration::kStanding, AccessDuration::kScheduledWindow,
    AccessDuration::kWorkBound, AccessDuration::kBreakGlass};

}  // namespace

// The fallback text is for display only; ParseAction does not read "unknown(13)" back.
std::string String(Action action) {
  if (const ActionInfo* info = Info(action)) return std::string(info->name);
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(action));
}

std::vector<Action> ActionVocabulary() {
  std::vector<Action> out;
  for (size_t i = 0; i < kActions.size(); ++i) out.push_back(static_cast<Action>(i));
  return out;
}

std::optional<Action> ParseAction(std::string_view s) {
  // Only the input is normalised, so the names in kActions must stay lower-case and free of
  // surrounding space to be found.
  std::string want = base::text::ToLower(base::text::TrimSpace(s));
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i].name == want) return static_cast<Action>(i);
  }
  return std::nullopt;
}

base::Result<void> Validate(Action action) {
  if (Info(action) != nullptr) return base::Ok();
  return base::text::Errorf(
      "unknown action %d; TEVU refuses to name an action it does not define (want one of %s)",
      static_cast<int64_t>(action), internal_types::ActionVocabularyText());
}

// The fallback R4 lies above each floor in the table, whose highest is R3.
RiskTier MinTier(Action action) {
  const ActionInfo* info = Info(action);
  return info != nullptr ? info->min_tier : RiskTier::kR4;
}

bool Irreversible(Action action) {
  const ActionInfo* info = Info(action);
  // The null test must come first, as it guards the dereference and also makes an unknown action
  // count as irreversible.
  return info == nullptr || info->irreversible;
}

ActionGroup Group(Action action) {
  const ActionInfo* info = Info(action);
  return info != nullptr ? ActionGroup(info->group) : ActionGroup(ActionGroup::kIrreversible);
}

std::string String(const ActionGroup& group) { return group.text(); }

std::string Label(const ActionGroup& group) { return group.text(); }

std::vector<ActionGroup> ActionGroups() {
  return {ActionGroup::kObserve, ActionGroup::kChange, ActionGroup::kRun,
          ActionGroup::kIrreversible};
}

// Scans the whole list once per group, which fixes the group order while keeping the list order
// inside a group. Group answers only with texts that ActionGroups lists; a row given some further
// group would vanish from this display until ActionGroups named it too.
std::string FormatActionsGrouped(std::span<const Action> actions) {
  std::string out;
  for (const ActionGroup& group : ActionGroups()) {
    std::string names;
    for (Action a : actions) {
      if (Group(a) != group) continue;
      if (!names.empty()) names += ", ";
      names += String(a);
    }
    if (names.empty()) continue;
    if (!out.empty()) out += "; ";
    out += Label(group) + ": " + names;
  }
  return out;
}

std::string String(const AccessDuration& d) { return d.text(); }

AccessDuration OrJustInTime(const AccessDuration& d) {
  return d.empty() ? AccessDuration(AccessDuration::kJustInTime) : d;
}

// Compares the text as it stands, without OrJustInTime, so the empty text is refused here although
// ReviewControlled reads it as just_in_time.
bool Valid(const AccessDuration& d) {
  return std::find(kDurationOrder.begin(), kDurationOrder.end(), d.text()) != kDurationOrder.end();
}

bool ReviewControlled(const AccessDuration& d) {
  AccessDuration shape = OrJustInTime(d);
  return shape == AccessDuration::kStanding || shape == AccessDuration::kBreakGlass;
}

base::Result<AccessDuration> ParseAccessDuration(std::string_view s) {
  struct Alias {
    std::string_view text;
    std::string_view shape;
  };
  // The canonical names are listed beside their aliases, so a parsed value's text parses back to
  // itself. The empty entry is what makes blank input mean just_in_time.
  static constexpr Alias kAliases[] = {
      {"", AccessDuration::kJustInTime},
      {"jit", AccessDuration::kJustInTime},
      {"just-in-time", AccessDuration::kJustInTime},
      {"just_in_time", AccessDuration::kJustInTime},
      {"standing", AccessDuration::kStanding},
      {"standing_access", AccessDuration::kStanding},
      {"window", AccessDuration::kScheduledWindow},
      {"scheduled", AccessDuration::kScheduledWindow},
      {"scheduled-window", AccessDuration::kScheduledWindow},
      {"scheduled_window", AccessDuration::kScheduledWindow},
      {"work", AccessDuration::kWorkBound},
      {"work-bound", AccessDuration::kWorkBound},
      {"work_bound", AccessDuration::kWorkBound},
      {"emergency", AccessDuration::kBreakGlass},
      {"breakglass", AccessDuration::kBreakGlass},
      {"break-glass", AccessDuration::kBreakGlass},
      {"break_glass", AccessDuration::kBreakGlass},
  };
  // The lowered text needs its own variable because want is a view into it and is read throughout
  // the loop.
  std::string lowered = base::text::ToLower(s);
  std::string_view want = base::text::TrimSpace(lowered);
  for (const Alias& alias : kAliases) {
    if (alias.text == want) return AccessDuration(alias.shape);
  }
  return base::text::Errorf("types: unknown access duration %q (want one of %s)", s,
                            AccessDurationVocabulary());
}

std::vector<AccessDuration> AccessDurations() {
  return {kDurationOrder.begin(), kDurationOrder.end()};
}

std::string AccessDurationVocabulary() {
  // Sorts a copy, leaving the order that AccessDurations reports untouched.
  std::vector<std::string> names(kDurationOrder.begin(), kDurationOrder.end());
  std::sort(names.begin(), names.end());
  return base::text::Join(names, ", ");
}

namespace internal_types {

std::string ActionVocabularyText() {
  std::string out;
  for (const ActionInfo& info : kActions) {
    if (!out.empty()) out += ", ";
    out += info.name;
  }
  return out;
}

base::Result<void> CheckActions(std::string_view what, std::span<const Action> actions) {
  std::set<Action> seen;
  for (Action a : actions) {
    // Validity is tested before the set is touched, so an undefined number listed twice is
    // reported as unusable, not as a duplicate.
    if (base::Result<void> valid = Validate(a); !valid) {
      return base::text::Errorf("%s names an unusable action: %v", what, valid.error());
    }
    // insert reports false in second when the action is already in the set, which catches repeats
    // that are not adjacent as well.
    if (!seen.insert(a).second) {
      return base::text::Errorf(
          "%s names the action %q twice; a duplicated action tells a reader the list was "
          "reviewed when it was not",
          what, a);
    }
  }
  return base::Ok();
}

}  // namespace internal_types

// The pointer is never read; its type alone picks the overload. The codec is built on the first
// call and the same object is returned from then on.
const base::json::TypeCodec<ActionGroup>& JsonCodec(const ActionGroup*) {
  static const base::json::TypeCodec<ActionGroup> codec =
      internal_types::TextEnumCodec<ActionGroup>("types.ActionGroup");
  return codec;
}

const base::json::TypeCodec<AccessDuration>& JsonCodec(const AccessDuration*) {
  static const base::json::TypeCodec<AccessDuration> codec =
      internal_types::TextEnumCodec<AccessDuration>("types.AccessDuration");
  return codec;
}

}  // namespace tevu::types
