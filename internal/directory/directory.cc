/*
 * Defines the sentinel errors of the directory and the intersections of the restriction lists
 * carried by scopes. Each sentinel is built on the first call and then returned by reference, so
 * that all callers wrap and test the same object. The three public intersections differ only in
 * the list they pick from a scope; one template does the work and its answer is passed on
 * unchanged.
 */
#include "internal/directory/directory.h"

#include <algorithm>

namespace tevu::directory {
namespace {

using types::Scope;

// The common elements of the non-empty lists that `list_of` reads from each
// scope: the first such list deduplicated and sorted, then filtered by each
// later one in turn, keeping its order.
template <typename T, typename ListOf>
std::optional<base::List<T>> Intersect(std::span<const Scope> scopes, ListOf list_of) {
  // Stays nullopt until a scope restricts something. That state must be kept apart from an empty
  // vector, which would mean that the restrictions have nothing in common.
  std::optional<std::vector<T>> current;
  for (const Scope& scope : scopes) {
    const base::List<T>& list = list_of(scope);
    // Skipped because an empty list restricts nothing; filtering by it would erase every element.
    if (list.empty()) continue;
    if (!current.has_value()) {
      current.emplace(list.begin(), list.end());
      // Sorting has to come first, since std::unique drops only equal neighbours: 3, 1, 3 becomes
      // 1, 3, 3 and then 1, 3.
      std::sort(current->begin(), current->end());
      current->erase(std::unique(current->begin(), current->end()), current->end());
    } else {
      std::erase_if(*current, [&](const T& v) {
        // The later list may be unsorted, hence the linear search. Filtering 1, 3 by the list 3, 2
        // leaves 3, still in ascending order.
        return std::find(list.begin(), list.end(), v) == list.end();
      });
    }
    // Checked after each scope, so a list returned from the end of the function has at least one
    // element.
    if (current->empty()) return std::nullopt;
  }
  // No scope restricted anything, which callers must be able to tell from the nullopt of
  // restrictions that do not meet.
  if (!current.has_value()) return base::List<T>();
  return base::List<T>(std::move(*current));
}

}  // namespace

// A function-local static is initialised once even when several threads call first, and it is
// ready for use during the start-up of other files.
const base::Error& ErrDepthExceeded() {
  static const base::Error e = base::Error::New("directory: delegation depth exceeds cap");
  return e;
}
const base::Error& ErrUnknownActor() {
  static const base::Error e = base::Error::New("directory: unknown actor");
  return e;
}
const base::Error& ErrSponsorNotHuman() {
  static const base::Error e = base::Error::New("directory: sponsor is not a registered person");
  return e;
}
const base::Error& ErrTierExceedsScope() {
  static const base::Error e = base::Error::New("directory: requested tier exceeds actor scope");
  return e;
}
const base::Error& ErrUnknownContract() {
  static const base::Error e = base::Error::New("directory: unknown delegation contract");
  return e;
}
const base::Error& ErrDuplicateContract() {
  static const base::Error e = base::Error::New("directory: delegation contract already assigned");
  return e;
}
const base::Error& ErrAlreadyCompleted() {
  static const base::Error e = base::Error::New("directory: delegation contract already completed");
  return e;
}
const base::Error& ErrManagerAgentUnregistered() {
  static const base::Error e = base::Error::New("directory: agent manager is not registered");
  return e;
}
const base::Error& ErrManagerAgentNoModel() {
  static const base::Error e =
      base::Error::New("directory: agent manager has no registered model identity");
  return e;
}
const base::Error& ErrManagerKindMismatch() {
  static const base::Error e =
      base::Error::New("directory: manager kind disagrees with the registration");
  return e;
}
const base::Error& ErrManagerCycle() {
  static const base::Error e = base::Error::New("directory: cycle in the manager chain");
  return e;
}
const base::Error& ErrManagerNoHumanRoot() {
  static const base::Error e =
      base::Error::New("directory: manager chain does not terminate at a person");
  return e;
}
const base::Error& ErrManagerSponsorConflict() {
  static const base::Error e =
      base::Error::New("directory: single manager field disagrees with the manager set");
  return e;
}

std::optional<base::List<types::Action>> IntersectActions(std::span<const Scope> scopes) {
  // The auto& return type hands the template a reference; plain auto would copy the list for each
  // scope.
  return Intersect<types::Action>(
      scopes, [](const Scope& s) -> auto& { return s.actions; });
}

std::optional<base::List<std::string>> IntersectResourceIDs(std::span<const Scope> scopes) {
  // Ids are compared whole with ==, so two that differ only in case or spacing do not match.
  return Intersect<std::string>(
      scopes, [](const Scope& s) -> auto& { return s.resource_ids; });
}

std::optional<base::List<types::DataClassification>> IntersectDataClasses(
    std::span<const Scope> scopes) {
  return Intersect<types::DataClassification>(
      scopes, [](const Scope& s) -> auto& { return s.data_classes; });
}

}  // namespace tevu::directory
