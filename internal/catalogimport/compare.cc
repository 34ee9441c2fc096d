/*
 * Reduces a list of candidates to one per capability id, then sets each survivor against the
 * registry's entries. Deduplicate comes first and its kept candidates go on to Compare; the two
 * share no state beyond what the caller passes along. They judge lists differently: Deduplicate
 * treats actions and allowlists as trimmed sets, while Compare records a change as soon as the
 * joined text differs and leaves it to WeakeningWarnings to say whether a list gained entries. The
 * JsonCodec overloads give the results their JSON field names.
 */
#include "internal/catalogimport/compare.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/tier.h"

namespace tevu::catalogimport {

using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;

// The pointer only selects the overload and is never read. The codec is built on the first call
// and the same object is returned afterwards. `reason` carries kOmitEmpty because Deduplicate
// fills it only for a conflict.
const base::json::RecordCodec<Duplicate>& JsonCodec(const Duplicate*) {
  static const base::json::RecordCodec<Duplicate> codec(
      "catalogimport.Duplicate", {
                                     {"capability_id", &Duplicate::capability_id},
                                     {"kept", &Duplicate::kept},
                                     {"dropped", &Duplicate::dropped},
                                     {"conflict", &Duplicate::conflict},
                                     {"reason", &Duplicate::reason, base::json::kOmitEmpty},
                                 });
  return codec;
}

const base::json::RecordCodec<Change>& JsonCodec(const Change*) {
  static const base::json::RecordCodec<Change> codec("catalogimport.Change",
                                                     {
                                                         {"field", &Change::field},
                                                         {"was", &Change::was},
                                                         {"now", &Change::now},
                                                     });
  return codec;
}

const base::json::RecordCodec<Warning>& JsonCodec(const Warning*) {
  static const base::json::RecordCodec<Warning> codec("catalogimport.Warning",
                                                      {
                                                          {"rule", &Warning::rule},
                                                          {"detail", &Warning::detail},
                                                      });
  return codec;
}

// `changes` and `warnings` carry kOmitEmpty because a new candidate has neither and an unchanged
// one has no changes.
const base::json::RecordCodec<Comparison>& JsonCodec(const Comparison*) {
  static const base::json::RecordCodec<Comparison> codec(
      "catalogimport.Comparison", {
                                      {"candidate", &Comparison::candidate},
                                      {"status", &Comparison::status},
                                      {"changes", &Comparison::changes, base::json::kOmitEmpty},
                                      {"warnings", &Comparison::warnings, base::json::kOmitEmpty},
                                  });
  return codec;
}

namespace {

// Trims each entry, drops blank ones and lets the set absorb repeats: {" update", "read", "read"}
// and {"read", "update"} both become {read, update}. Letter case still counts.
std::set<std::string> TrimmedSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& s : list) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return TrimmedSet(a) == TrimmedSet(b);
}

// Takes the names DifferingField returns, so a field added there needs a branch here, or the
// conflict's reason would quote two empty values. Lists are joined as written, so the reason shows
// their original order and repeats.
std::string FieldValue(const Candidate& c, std::string_view field) {
  if (field == "version") return c.version;
  if (field == "connector") return c.connector;
  if (field == "endpoint") return c.endpoint;
  if (field == "method") return c.method;
  if (field == "tier") return c.risk_tier;
  if (field == "data_class") return c.data_class;
  if (field == "actions") return Join(c.actions, ",");
  if (field == "resource") return c.resource_id;
  if (field == "allowlist") return Join(c.egress_allowlist, ",");
  return "";
}

// The first field on which two candidates describe different registrations,
// or "" when they are the same one.
std::string_view DifferingField(const Candidate& a, const Candidate& b) {
  // The order of these tests decides which field a conflict names: candidates that differ in both
  // version and method are reported for version. Origin and owner are not tested, so a difference
  // only there is no conflict. The returned views point at string literals, which outlive the
  // call.
  if (a.version != b.version) return "version";
  if (a.connector != b.connector) return "connector";
  if (a.endpoint != b.endpoint) return "endpoint";
  if (a.method != b.method) return "method";
  if (a.risk_tier != b.risk_tier) return "tier";
  if (a.data_class != b.data_class) return "data_class";
  if (!SameSet(a.actions, b.actions)) return "actions";
  if (a.resource_id != b.resource_id) return "resource";
  if (!SameSet(a.egress_allowlist, b.egress_allowlist)) return "allowlist";
  return "";
}

// The trimmed, non-blank wanted entries that `allowed` lacks, repeats kept,
// sorted.
std::vector<std::string> MissingFrom(const std::vector<std::string>& wanted,
                                     const std::vector<std::string>& allowed) {
  std::set<std::string> have;
  for (const std::string& s : allowed) have.emplace(TrimSpace(s));
  std::vector<std::string> out;
  for (const std::string& s : wanted) {
    std::string_view t = TrimSpace(s);
    // The set's default ordering offers no lookup by string_view, hence the temporary string. With
    // wanted {b, c, a} and allowed {a, b}, only c gets past this line.
    if (t.empty() || have.contains(std::string(t))) continue;
    out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks in one direction only: a raised tier, a shortened list or a mere reordering yields
// nothing. At most three warnings come back, in the order tier, allowlist, actions.
std::vector<Warning> WeakeningWarnings(const Registered& r, const Candidate& c) {
  std::vector<Warning> out;
  base::Result<types::RiskTier> was = types::ParseRiskTier(base::text::ToUpper(r.risk_tier));
  base::Result<types::RiskTier> now = types::ParseRiskTier(base::text::ToUpper(c.risk_tier));
  // Both tiers must parse before they can be ordered. When one does not, as with R3 against
  // "high", the difference shows only as a risk_tier change. Upper-casing beforehand lets r3 to r1
  // count as a lowering.
  if (was && now && *now < *was) {
    out.push_back(
        {"tier_lowering", Sprintf("the registry holds %s and the suggestion is %s; a tier "
                                  "may be raised by a registration and never lowered "
                                  "silently",
                                  types::String(*was), types::String(*now))});
  }
  if (std::vector<std::string> m = MissingFrom(c.egress_allowlist, r.egress_allowlist);
      !m.empty()) {
    out.push_back({"allowlist_widening",
                   Sprintf("the suggestion adds the destination(s) %s to the registered allowlist "
                           "%v; an allowlist that grows is a widening and must be a decision, not "
                           "a diff",
                           Join(m, ", "), r.egress_allowlist)});
  }
  // New entries count, not length: replacing {invoke} with {read} keeps the size and still warns.
  if (std::vector<std::string> m = MissingFrom(c.actions, r.actions); !m.empty()) {
    out.push_back({"actions_widening",
                   Sprintf("the suggestion adds the action(s) %s to the registered actions %v; an "
                           "action list that grows is a widening and must be a decision, not a "
                           "diff",
                           Join(m, ", "), r.actions)});
  }
  return out;
}

}  // namespace

std::pair<std::vector<Candidate>, std::vector<Duplicate>> Deduplicate(
    std::vector<Candidate> cands) {
  std::vector<Candidate> kept;
  kept.reserve(cands.size());  // never moved again: `first` views their ids
  std::vector<Duplicate> dups;
  std::unordered_map<std::string_view, size_t> first;  // id -> index in kept
  first.reserve(cands.size());
  for (Candidate& c : cands) {
    auto it = first.find(c.capability_id);
    if (it == first.end()) {
      // The move leaves the id in `c` unspecified, so the map key has to be taken from
      // kept.back(), after the push.
      kept.push_back(std::move(c));
      first.emplace(kept.back().capability_id, kept.size() - 1);
      continue;
    }
    // Repeats are measured against the kept candidate, not against each other: with GET, POST,
    // POST under one id, both later ones are conflicts. `c` has not been moved on this path, so
    // its fields are still readable.
    const Candidate& k = kept[it->second];
    Duplicate d{.capability_id = c.capability_id, .kept = k.origin, .dropped = c.origin};
    if (std::string_view field = DifferingField(k, c); !field.empty()) {
      d.conflict = true;
      d.reason = Sprintf(
          "the two suggestions disagree about %s: %q versus %q; one capability id cannot mean two "
          "registrations",
          field, FieldValue(k, field), FieldValue(c, field));
    }
    dups.push_back(std::move(d));
  }
  return {std::move(kept), std::move(dups)};
}

std::vector<Comparison> Compare(std::vector<Candidate> cands,
                                const std::vector<Registered>& existing) {
  // A vector here comes into being only together with its first push_back, so front() below is
  // valid for any id that is found. Entries keep the order of `existing`, which decides the
  // fallback.
  std::map<std::string, std::vector<const Registered*>> by_id;
  for (const Registered& r : existing) by_id[r.capability_id].push_back(&r);
  std::vector<Comparison> out;
  out.reserve(cands.size());
  for (Candidate& moved : cands) {
    Comparison cmp{.candidate = std::move(moved)};
    // Refers into `cmp`, since `moved` has given up its contents; it must not be read once `cmp`
    // itself is moved into `out`.
    const Candidate& c = cmp.candidate;
    auto it = by_id.find(c.capability_id);
    if (it == by_id.end()) {
      cmp.status = kStatusNew;
      out.push_back(std::move(cmp));
      continue;
    }
    // Stays the choice when no version matches: with 1.0.0 and 2.0.0 registered, a suggested 3.0.0
    // is set against the first entry, and the version itself becomes a change.
    const Registered* r = it->second.front();
    for (const Registered* e : it->second) {
      if (e->version == c.version) {
        r = e;
        break;
      }
    }
    // Compares exact text, so "r3" against "R3" is a change although no tier was lowered. The tier
    // is called "risk_tier" here but "tier" in a conflict's reason.
    auto diff = [&](std::string_view field, const std::string& was, const std::string& now) {
      if (was != now) cmp.changes.push_back({std::string(field), was, now});
    };
    diff("version", r->version, c.version);
    diff("connector", r->connector, c.connector);
    diff("endpoint", r->endpoint, c.endpoint);
    diff("method", r->method, c.method);
    diff("risk_tier", r->risk_tier, c.risk_tier);
    diff("data_class", r->data_class, c.data_class);
    diff("actions", Join(r->actions, ","), Join(c.actions, ","));
    diff("resource", r->resource_id, c.resource_id);
    diff("allowlist", Join(r->egress_allowlist, ","), Join(c.egress_allowlist, ","));
    // A blank owner means the suggestion says nothing about ownership, so the registered owner is
    // not reported as removed.
    if (!TrimSpace(c.owner).empty()) diff("owner", r->owner, c.owner);
    // Has to follow the last diff call, because the status rests on whether any change was
    // recorded.
    cmp.status = cmp.changes.empty() ? kStatusUnchanged : kStatusChange;
    cmp.warnings = WeakeningWarnings(*r, c);
    out.push_back(std::move(cmp));
  }
  return out;
}

}  // namespace tevu::catalogimport
