// The pieces every reader shares: the candidate builder, the effect
// suggestions, URL joining and the identifier functions. Not part of the
// package's surface; the readers and the tests include it.
#ifndef TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_BUILDER_H_
#define TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_BUILDER_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/text/compact_string.h"
#include "internal/catalogimport/candidate.h"
#include "internal/types/action.h"
#include "internal/types/tier.h"

namespace tevu::catalogimport::internal {

// A suggested effect: the verb, the tier, why, and whether it is a guess;
// and the basis of the tier it suggests, which says so. Made by MakeEffect.
struct Effect {
  types::Action verb;
  types::RiskTier tier;
  base::text::CompactString basis;
  bool guessed;
  base::text::CompactString tier_basis;
};

// The effect of `verb` at `tier` for the reason `basis`, its texts
// permanent: for the few effects the readers suggest again and again, each
// made once and kept.
Effect MakeEffect(types::Action verb, types::RiskTier tier, std::string_view basis, bool guessed);

// The effect table of an HTTP method (trimmed, upper-cased); anything
// unrecognised, the empty text included, is invoke at R4, guessed.
Effect SuggestForMethod(std::string_view method);

// An MCP tool's two effect hints, each absent, false or true.
struct ToolHints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
};
// The effect table of a tool's hints; no annotations object is `nullptr`.
Effect SuggestForTool(const ToolHints* hints);

// The URL's host with its port as written, its opaque part when it has no
// host, or "" when it does not parse.
std::string AuthorityOf(std::string_view endpoint);
// AuthorityOf as a one-entry list, or no entry.
std::vector<std::string> AuthorityAllowlist(std::string_view endpoint);
// A server address and a path joined with one "/" at the seam.
std::string JoinURL(std::string_view base, std::string_view path);
// Lower-case ASCII letters and digits joined by single "_".
std::string SlugID(std::string_view text);
// A text of letters, digits, ".", "_" and "-" as it is (trimmed), else its slug.
std::string CleanID(std::string_view text);

// The texts one after another, in one allocation: the messages a reader
// writes for every candidate are put together with it rather than formatted.
std::string Concat(std::initializer_list<std::string_view> parts);
// `head`, then `value` as %q writes it (Quote), then `tail`, in one text.
std::string QuotedIn(std::string_view head, std::string_view value, std::string_view tail);

// Whether every byte of `s` is ASCII: its letters then lower-case, and its
// white space trims, byte by byte.
inline bool AllASCII(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}
// `ch` lower-cased when it is an ASCII capital letter, else `ch`.
inline char LowerASCII(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The five standing decisions of a finished candidate, in a list with room
// for `room` more.
std::vector<Decision> DecisionsFor(const Candidate& c, bool guessed_tier, size_t room = 0);
// By field, then value, bytewise.
void SortFindings(std::vector<Finding>& findings);

// One candidate under construction, owned by the reader that made it.
class Builder {
 public:
  Builder(Source source, std::string id, std::string origin, std::string connector);

  // Each `basis` and `reason` becomes a finding's or decision's text as it
  // is: a permanent text is shared rather than copied.
  void Endpoint(std::string_view raw, base::text::CompactString basis);
  // As Endpoint, for an endpoint already trimmed and not empty whose
  // AuthorityOf the caller has (from its own parse of the same text).
  void KnownEndpoint(std::string_view endpoint, std::string authority,
                     base::text::CompactString basis);
  void Method(std::string_view m);
  void SetEffect(const Effect& e);
  [[nodiscard]] base::Result<void> Tier(std::string_view raw, base::text::CompactString basis);
  [[nodiscard]] base::Result<void> Actions(std::span<const std::string> names,
                                           base::text::CompactString basis);
  [[nodiscard]] base::Result<void> DataClass(std::string_view raw, base::text::CompactString basis);
  void Resource(std::string_view id, base::text::CompactString basis);
  void Allowlist(std::span<const std::string> hosts, base::text::CompactString basis);
  void Note(std::string field, base::text::CompactString reason);
  // Adds a finding as it is (for what a reader records beyond the steps).
  void Find(std::string field, std::string value, base::text::CompactString basis);
  // Sorts the findings, sets the decisions, and hands the candidate over;
  // the builder is spent afterwards.
  Candidate Finish();

 private:
  Candidate c_;
  bool guessed_tier_ = false;
  std::vector<Decision> extra_;
};

// The candidates of `n` items, item i's made by `build(i)`, built side by side
// on the machine's cores (a document of a few hundred items on one): the
// candidates in item order, or the refusal of the first item that has one,
// as the loop over the items in order gives. `build` may run on any thread
// and must read nothing that another item's build changes.
using CandidateFn = std::function<base::Result<Candidate>(size_t)>;
[[nodiscard]] base::Result<std::vector<Candidate>> BuildCandidates(size_t n,
                                                                   const CandidateFn& build);
// The same on at most `threads` threads.
[[nodiscard]] base::Result<std::vector<Candidate>> BuildCandidates(size_t n,
                                                                   const CandidateFn& build,
                                                                   size_t threads);

// A decoder's refusal of a document as its author reads it: where the value
// of the wrong type stands ("routes[0].service"), what it is and what is
// expected there, wrapping `err`; any other error is returned as it is.
base::Error DocumentDecodeError(const base::Error& err);

// The readers, each reached through Parse.
[[nodiscard]] base::Result<std::vector<Candidate>> ParseOpenAPI(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseKong(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseMCP(std::string_view data);

// Puts the item at `order[i]` at position i for every i < `n` (`order` is a
// permutation of those positions), moving each item once: each cycle of the
// permutation is walked through one spare item. `placed` holds `n` falses.
template <typename T, typename Order, typename Placed>
void ApplyOrder(std::vector<T>& items, const Order& order, size_t n, Placed& placed) {
  for (size_t start = 0; start < n; ++start) {
    if (placed[start] || order[start] == start) continue;
    T spare = std::move(items[start]);
    size_t i = start;
    while (order[i] != start) {
      items[i] = std::move(items[order[i]]);
      placed[i] = true;
      i = order[i];
    }
    items[i] = std::move(spare);
    placed[i] = true;
  }
}

}  // namespace tevu::catalogimport::internal

#endif  // TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_BUILDER_H_
