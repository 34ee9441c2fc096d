// The reporting window the dashboards and the cockpit count sealed records
// in, the period before it and the comparison word between the two, the
// dashboards' record of a capability version, and the two inputs every
// dashboard page shares: the days it covers and the capability population.
//
//   Window w = LastDays(now.UTC(), 30);     // exactly 720h, ending at now
//   if (w.Contains(coverage::DecisionInstant(rec))) ++n;
//   w.Label();  // "2025-01-01T00:00:00Z to 2025-01-31T00:00:00Z (UTC)"
//
// The window, Trend and Capability are pure values; the console operations
// read the request and the sources they are given.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_WINDOW_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_WINDOW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/console/views/sources.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/vocabulary.h"

namespace tevu::console::views {

// A half-open period: Start <= t < End. Zero when either bound is zero; a
// zero window contains nothing, lasts 0 and has no previous window.
struct Window {
  base::Time start;
  base::Time end;

  bool IsZero() const { return start.IsZero() || end.IsZero(); }
  // End - Start, or 0 for a zero window.
  base::Duration Duration() const;
  // False for a zero window or the zero instant.
  bool Contains(base::Time t) const;
  // The window of the same length that ends where this one starts.
  Window Previous() const;
  // "START to END (UTC)" at whole seconds in each bound's own zone, or "no
  // period: this deployment did not establish one" for a zero window.
  std::string Label() const;

  friend bool operator==(const Window&, const Window&) = default;
};

// {"start", "end"}, each RFC 3339 with up to nine fraction digits.
const base::json::RecordCodec<Window>& JsonCodec(const Window*);

// From `start` to `end`, both in UTC; the zero window when `end` is before
// `start`. Zero bounds stay zero.
Window WindowOf(base::Time start, base::Time end);
// The `n` calendar days that end at `now` (the same wall-clock time `n` days
// earlier in now's zone); the zero window for n <= 0.
Window LastDays(base::Time now, int64_t n);

// How a count compares with the same count in the period before.
enum class Trend : int64_t { kUnknown = 0, kFalling = 1, kFlat = 2, kRising = 3 };
// "no earlier period", "falling", "flat", "rising"; any other value reads as
// the first.
std::string String(Trend t);

// A capability version as the dashboards count it; in memory only.
struct Capability {
  std::string capability_id;
  std::string version;  // may be empty
  std::string kind;     // "tool" or "skill"
  std::string owner;
  types::CustodyKind custody = types::CustodyKind::kInline;
  bool live_path = false;  // the tenant has a binding for this version
  double cost_ceiling_usd = 0;

  types::Enforcement Enforcement() const;
  // "id@version", or the id alone without a version.
  std::string IDVersion() const;
};

inline constexpr int64_t kDefaultAdoptionDays = 30;
inline constexpr int64_t kMaxAdoptionDays = 365;

// The days a dashboard covers: the first "days" query value, trimmed, as a
// signed base-10 integer above 0, capped at 365; anything else gives 30.
int64_t AdoptionDays(const base::http::ServerRequest& r);

// Every distinct capability text the tenant's sealed records name (governance
// records included), trimmed, non-empty, sorted bytewise, pins kept;
// "journal records: %w" when the journal cannot be read.
[[nodiscard]] base::Result<std::vector<std::string>> EvidenceCapabilitySpellings(
    const Sources& src, std::string_view tenant_id);

// The capability versions a dashboard counts.
struct CapabilityPopulation {
  std::vector<Capability> capabilities;  // by id, then version
  bool catalog_complete = false;         // the whole registry's catalogue was read
};
// With a catalogue, every version it lists ("capability catalog: %w" on
// failure); without one, the spellings the tenant's records carry, resolved
// through the capability source (unresolved ones left out).
[[nodiscard]] base::Result<CapabilityPopulation> AdoptionCapabilities(const Sources& src,
                                                                      std::string_view tenant_id);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_WINDOW_H_
