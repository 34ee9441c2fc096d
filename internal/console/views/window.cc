/*
 * Turns a pair of instants into a half-open reporting period, and turns catalogue or journal data
 * into the sorted list of capability versions that dashboards count. WindowOf is where bounds are
 * put in order and converted to UTC; LastDays builds on it, and the Window methods treat a zero
 * bound as "no period". AdoptionCapabilities prefers the catalogue and otherwise resolves the
 * texts gathered by EvidenceCapabilitySpellings, passing both through AnalyticsCapability. No
 * state is kept between calls.
 */
#include "internal/console/views/window.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/views/reach_rows.h"

namespace tevu::console::views {

using base::Result;
using base::text::Errorf;

base::Duration Window::Duration() const {
  if (IsZero()) return base::Duration();
  return end.Sub(start);
}

bool Window::Contains(base::Time t) const {
  if (IsZero() || t.IsZero()) return false;
  return !t.Before(start) && t.Before(end);
}

Window Window::Previous() const {
  if (IsZero()) return Window{};
  // Steps back by elapsed time, not by calendar: January 1 to January 31 lasts 30 days, so the
  // previous window starts on December 2. Its end equals this start, and as ends are exclusive no
  // instant counts in both.
  return Window{.start = start.Add(-Duration()), .end = start};
}

std::string Window::Label() const {
  if (IsZero()) return "no period: this deployment did not establish one";
  // The suffix is fixed text. It holds for windows from WindowOf, which converts both bounds to
  // UTC; a Window built field by field must bring UTC bounds itself.
  return start.Format(base::kRFC3339) + " to " + end.Format(base::kRFC3339) + " (UTC)";
}

Window WindowOf(base::Time start, base::Time end) {
  // Only a reversed pair is rejected. Equal bounds pass and give a window that is not zero yet
  // contains nothing.
  if (!start.IsZero() && !end.IsZero() && end.Before(start)) return Window{};
  return Window{.start = start.IsZero() ? start : start.UTC(),
                .end = end.IsZero() ? end : end.UTC()};
}

Window LastDays(base::Time now, int64_t n) {
  if (n <= 0) return Window{};
  // Clamps before narrowing, so that a count above INT_MAX cannot wrap to a negative number of
  // days and put the start after now.
  int days = static_cast<int>(std::min<int64_t>(n, INT_MAX));
  return WindowOf(now.AddDate(0, 0, -days), now);
}

std::string String(Trend t) {
  switch (t) {
    case Trend::kFalling:
      return "falling";
    case Trend::kFlat:
      return "flat";
    case Trend::kRising:
      return "rising";
    default:
      return "no earlier period";
  }
}

types::Enforcement Capability::Enforcement() const {
  // Derived on each call from the two fields, so a change to custody or live_path shows at once.
  return types::EnforcementFor(custody, live_path);
}

std::string Capability::IDVersion() const {
  return version.empty() ? capability_id : capability_id + "@" + version;
}

namespace {

// A signed base-10 integer filling the whole text; a leading "+" is accepted.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars accepts a minus but no plus, so one plus is dropped here. "+-7" keeps its plus and
  // fails below instead of being read as -7.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Requiring the parse to stop at the end of the text refuses "7d", which would otherwise read as
  // 7.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The registry record as the dashboards count it.
Capability AnalyticsCapability(const Sources& src, std::string_view tenant_id,
                               const types::Capability& c) {
  return Capability{.capability_id = c.capability_id,
                    .version = c.version,
                    .kind = c.kind == types::CapabilityKind::kSkill ? "skill" : "tool",
                    .owner = c.owner,
                    .custody = c.custody,
                    .live_path = CapabilityLivePath(src, tenant_id, c),
                    .cost_ceiling_usd = c.cost_ceiling_usd};
}

}  // namespace

int64_t AdoptionDays(const base::http::ServerRequest& r) {
  base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find("days");
  if (it == q.values.end() || it->second.empty()) return kDefaultAdoptionDays;
  std::optional<int64_t> n = ParseDecimal(base::text::TrimSpace(it->second.front()));
  // An overflowing number fails to parse and so gives the default of 30, not the cap; 366 parses
  // and is cut to 365.
  if (!n || *n <= 0) return kDefaultAdoptionDays;
  return std::min(*n, kMaxAdoptionDays);
}

Result<std::vector<std::string>> EvidenceCapabilitySpellings(const Sources& src,
                                                             std::string_view tenant_id) {
  if (src.journal == nullptr) {
    return Errorf("journal records: %w", base::Error::New("no journal is wired"));
  }
  std::set<std::string> seen;
  Result<void> read = src.journal->View(tenant_id, 1, [&seen](const journal::TenantView& v) {
    for (const journal::AuditRecord& rec : v.records) {
      std::string_view c = base::text::TrimSpace(rec.intent.capability);
      // The set removes duplicates and sorts, and emplace builds an owned string, so the result
      // does not depend on the record's text after the callback returns.
      if (!c.empty()) seen.emplace(c);
    }
    return Result<void>();
  });
  if (!read) return Errorf("journal records: %w", read.error());
  return std::vector<std::string>(seen.begin(), seen.end());
}

Result<CapabilityPopulation> AdoptionCapabilities(const Sources& src, std::string_view tenant_id) {
  CapabilityPopulation pop;
  if (src.catalog != nullptr) {
    Result<std::vector<types::Capability>> all = src.catalog->Capabilities();
    if (!all) return Errorf("capability catalog: %w", all.error());
    pop.catalog_complete = true;
    for (const types::Capability& c : *all) {
      pop.capabilities.push_back(AnalyticsCapability(src, tenant_id, c));
    }
  } else {
    Result<std::vector<std::string>> spellings = EvidenceCapabilitySpellings(src, tenant_id);
    // Passed on as it is, because the callee has already added the "journal records" prefix.
    if (!spellings) return spellings.error();
    if (src.capabilities != nullptr) {
      for (const std::string& s : *spellings) {
        auto [id, pin] = SplitCapabilityPin(s);
        std::optional<types::Capability> c =
            pin.empty() ? src.capabilities->Latest(id) : src.capabilities->Get(id, pin);
        // "x" and "x@2" may resolve to the same version; both are then added, since only spellings
        // are distinct here, not versions.
        if (c) pop.capabilities.push_back(AnalyticsCapability(src, tenant_id, *c));
      }
    }
  }
  std::stable_sort(pop.capabilities.begin(), pop.capabilities.end(),
                   [](const Capability& a, const Capability& b) {
                     if (a.capability_id != b.capability_id) {
                       return a.capability_id < b.capability_id;
                     }
                     // Versions compare as text, so "10" sorts before "2".
                     return a.version < b.version;
                   });
  return pop;
}

}  // namespace tevu::console::views
