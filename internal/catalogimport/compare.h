// One candidate per capability id, and each survivor compared with what the
// registry already holds: new, unchanged, or a change with every differing
// field and every way the suggestion would weaken the registration.
//
//   auto [kept, duplicates] = Deduplicate(candidates);
//   std::vector<Comparison> diff = Compare(resolved, registered);
//
// Pure functions; neither fails.
#ifndef TEVU_INTERNAL_CATALOGIMPORT_COMPARE_H_
#define TEVU_INTERNAL_CATALOGIMPORT_COMPARE_H_

#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/catalogimport/candidate.h"

namespace tevu::catalogimport {

// A candidate dropped because an earlier one had its id.
struct Duplicate {
  std::string capability_id;
  std::string kept;     // origin of the kept candidate
  std::string dropped;  // origin of the dropped one
  bool conflict = false;
  std::string reason;  // for a conflict, the first field they disagree on
};

// A registered capability version as the comparison sees it.
struct Registered {
  std::string capability_id;
  std::string version;
  std::string connector;
  std::string endpoint;
  std::string method;
  std::string risk_tier;
  std::string data_class;
  std::vector<std::string> actions;
  std::string resource_id;
  std::vector<std::string> egress_allowlist;
  std::string owner;
};

inline constexpr std::string_view kStatusNew = "new";
inline constexpr std::string_view kStatusUnchanged = "unchanged";
inline constexpr std::string_view kStatusChange = "change";

// The registered and the suggested value of one field; lists joined by ",".
struct Change {
  std::string field;
  std::string was;
  std::string now;
};

// One direction in which a suggestion would weaken a registration:
// "tier_lowering", "allowlist_widening" or "actions_widening".
struct Warning {
  std::string rule;
  std::string detail;
};

struct Comparison {
  Candidate candidate;
  std::string status;  // "new", "unchanged", "change"; empty when nothing was compared
  std::vector<Change> changes;
  std::vector<Warning> warnings;
};

const base::json::RecordCodec<Duplicate>& JsonCodec(const Duplicate*);
const base::json::RecordCodec<Change>& JsonCodec(const Change*);
const base::json::RecordCodec<Warning>& JsonCodec(const Warning*);
const base::json::RecordCodec<Comparison>& JsonCodec(const Comparison*);

// The first candidate of each id (exact), in order, and one Duplicate for
// every later one, compared with the kept one. Nothing is merged. The kept
// candidates are moved out of `cands`; pass it with std::move when it is not
// needed afterwards, so that a large document's candidates are held once.
std::pair<std::vector<Candidate>, std::vector<Duplicate>> Deduplicate(std::vector<Candidate> cands);

// One comparison per candidate, in order, each against the registered entry
// of its id and version (the id's first entry when no version matches).
// Each comparison holds its candidate, moved out of `cands`.
std::vector<Comparison> Compare(std::vector<Candidate> cands,
                                const std::vector<Registered>& existing);

}  // namespace tevu::catalogimport

#endif  // TEVU_INTERNAL_CATALOGIMPORT_COMPARE_H_
