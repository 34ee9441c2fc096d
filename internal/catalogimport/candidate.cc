/*
 * Turns import documents into capability candidates that a person still has to complete. Parse
 * picks the reader for a named source. Builder then collects what was found and why, with effects
 * suggested by SuggestForMethod or SuggestForTool, and Finish sorts the findings and adds the open
 * decisions from DecisionsFor. BuildCandidates runs such builds in parallel and reports the
 * refusal that a loop in order would have met first. Fixed reason texts are made once in
 * function-local statics and shared among candidates.
 */
#include "internal/catalogimport/candidate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport {

using base::text::CompactString;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Indexed by the numeric value of Source: String, ParseSource and Sources cast between position
// and enumerator, so the order here must follow the enum.
constexpr std::array<std::string_view, 8> kSourceNames = {"openapi", "kong", "mcp",  "aws",
                                                          "azure",   "gcp",  "okta", "entra"};
// ParseDataClass matches against these lower-case spellings. A new class also has to be added to
// DataClassVocabulary, to the reasons in DecisionsFor and, where it applies, to Regulated.
constexpr std::array<std::string_view, 5> kDataClasses = {"public", "internal", "pii", "phi",
                                                          "financial"};

}  // namespace

// A value outside the table gives "unknown" instead of reading past its end; a negative one
// becomes a huge size_t and ends there too.
std::string_view String(Source s) {
  auto i = static_cast<size_t>(s);
  return i < kSourceNames.size() ? kSourceNames[i] : std::string_view("unknown");
}

// The match is exact, with no trimming or case folding, so "AWS" is not a source name.
std::optional<Source> ParseSource(std::string_view name) {
  for (size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<Source>(i);
  }
  return std::nullopt;
}

std::vector<Source> Sources() {
  std::vector<Source> out;
  for (size_t i = 0; i < kSourceNames.size(); ++i) out.push_back(static_cast<Source>(i));
  return out;
}

std::vector<Source> InventorySources() {
  return {Source::kAWS, Source::kAzure, Source::kGCP, Source::kOkta, Source::kEntra};
}

std::string SourceVocabulary() {
  std::string out;
  for (std::string_view n : kSourceNames) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The unnamed pointer only selects the overload by type. The codec is a function-local static,
// built on first use, which C++ makes thread-safe.
const base::json::RecordCodec<Finding>& JsonCodec(const Finding*) {
  static const base::json::RecordCodec<Finding> codec("catalogimport.Finding",
                                                      {
                                                          {"field", &Finding::field},
                                                          {"value", &Finding::value},
                                                          {"basis", &Finding::basis},
                                                      });
  return codec;
}

const base::json::RecordCodec<Decision>& JsonCodec(const Decision*) {
  static const base::json::RecordCodec<Decision> codec("catalogimport.Decision",
                                                       {
                                                           {"field", &Decision::field},
                                                           {"reason", &Decision::reason},
                                                       });
  return codec;
}

// Fields marked kOmitEmpty may be absent in the source. The findings and decisions are not marked.
// The flag allowlist_from_endpoint, which Builder keeps, has no entry here and so is not part of
// the record.
const base::json::RecordCodec<Candidate>& JsonCodec(const Candidate*) {
  using base::json::kOmitEmpty;
  static const base::json::RecordCodec<Candidate> codec(
      "catalogimport.Candidate", {
                                     {"capability_id", &Candidate::capability_id},
                                     {"version", &Candidate::version},
                                     {"source", &Candidate::source},
                                     {"origin", &Candidate::origin},
                                     {"kind", &Candidate::kind},
                                     {"connector", &Candidate::connector},
                                     {"endpoint", &Candidate::endpoint, kOmitEmpty},
                                     {"method", &Candidate::method, kOmitEmpty},
                                     {"risk_tier", &Candidate::risk_tier},
                                     {"data_class", &Candidate::data_class},
                                     {"actions", &Candidate::actions, kOmitEmpty},
                                     {"owner", &Candidate::owner, kOmitEmpty},
                                     {"resource_id", &Candidate::resource_id, kOmitEmpty},
                                     {"egress_allowlist", &Candidate::egress_allowlist, kOmitEmpty},
                                     {"inferred", &Candidate::inferred},
                                     {"must_decide", &Candidate::must_decide},
                                 });
  return codec;
}

base::Result<std::vector<Candidate>> Parse(std::string_view source, std::string_view data) {
  std::optional<Source> s = ParseSource(source);
  if (!s) {
    return Errorf("catalogimport: unknown source %q (want one of %s)", source, SourceVocabulary());
  }
  // There is no default case, so a compiler can warn when a new Source lacks one. The return after
  // the switch covers a value that no case handles.
  switch (*s) {
    case Source::kOpenAPI:
      return internal::ParseOpenAPI(data);
    case Source::kKong:
      return internal::ParseKong(data);
    case Source::kMCP:
      return internal::ParseMCP(data);
    case Source::kAWS:
      return internal::ParseAWS(data);
    case Source::kAzure:
      return internal::ParseAzure(data);
    case Source::kGCP:
      return internal::ParseGCP(data);
    case Source::kOkta:
      return internal::ParseOkta(data);
    case Source::kEntra:
      return internal::ParseEntra(data);
  }
  return Errorf("catalogimport: unknown source %q (want one of %s)", source, SourceVocabulary());
}

std::string VerbVocabulary() {
  std::string out;
  for (types::Action a : types::ActionVocabulary()) {
    if (!out.empty()) out += ", ";
    out += types::String(a);
  }
  return out;
}

// Written out by hand in the same order as kDataClasses.
std::string DataClassVocabulary() { return "public, internal, pii, phi, financial"; }

// Trims and ignores case, so " PII " gives "pii". The word "unknown", which Builder starts with,
// is not accepted: a source cannot declare it.
std::optional<std::string> ParseDataClass(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (internal::AllASCII(t)) {
    // An ASCII text is compared without building its lower-cased copy.
    for (std::string_view c : kDataClasses) {
      // The form of std::equal with both ends compares lengths as well, so "pi" does not match
      // "pii". Only the input is lower-cased, as the table already is.
      if (std::equal(t.begin(), t.end(), c.begin(), c.end(),
                     [](char a, char b) { return internal::LowerASCII(a) == b; })) {
        return std::string(c);
      }
    }
    return std::nullopt;
  }
  // Text with other characters needs the Unicode lower-casing, which makes a copy.
  std::string folded = base::text::ToLower(t);
  for (std::string_view c : kDataClasses) {
    if (folded == c) return std::string(c);
  }
  return std::nullopt;
}

bool Regulated(std::string_view data_class) {
  return data_class == "pii" || data_class == "phi" || data_class == "financial";
}

namespace internal {

// Fills both reasons of an effect: the basis as given for the verb, and the same basis with a note
// in brackets for the tier that says whether it was guessed or declared. `guessed` is also kept as
// a flag, which later decides the wording of the tier decision.
Effect MakeEffect(types::Action verb, types::RiskTier tier, std::string_view basis, bool guessed) {
  return {verb, tier, CompactString::Permanent(basis), guessed,
          CompactString::Permanent(Concat(
              {basis, " (",
               guessed ? "GUESSED from an absent effect: it is the highest tier, and a person "
                         "must lower it deliberately"
                       : "suggested from the effect the source declares",
               ")"}))};
}

// Maps a method to a verb and the floor tier of that verb, after trimming and upper-casing, so "
// post " is read as POST. Each effect is built on first use and returned as a copy.
Effect SuggestForMethod(std::string_view method) {
  std::string m = base::text::ToUpper(TrimSpace(method));
  if (m == "GET" || m == "HEAD" || m == "TRACE" || m == "OPTIONS") {
    static const Effect kRead = MakeEffect(
        types::Action::kRead, types::RiskTier::kR0,
        "the HTTP method observes state and changes nothing, so it is suggested as read at "
        "the read floor R0",
        false);
    return kRead;
  }
  if (m == "PUT" || m == "PATCH") {
    static const Effect kUpdate =
        MakeEffect(types::Action::kUpdate, types::RiskTier::kR2,
                   "PUT/PATCH changes an existing thing, and update has a floor of R2", false);
    return kUpdate;
  }
  if (m == "POST") {
    static const Effect kCreate = MakeEffect(
        types::Action::kCreate, types::RiskTier::kR2,
        "POST brings a new thing into existence, and create has a floor of R2 (an internal "
        "state change)",
        false);
    return kCreate;
  }
  if (m == "DELETE") {
    static const Effect kDelete =
        MakeEffect(types::Action::kDelete, types::RiskTier::kR3,
                   "DELETE removes a thing irreversibly, and delete has a floor of R3", false);
    return kDelete;
  }
  // Whatever matched nothing above, blank text included, gets the highest tier and is marked as a
  // guess, so an unclear source never lowers the risk by itself.
  static const Effect kUndeclared =
      MakeEffect(types::Action::kInvoke, types::RiskTier::kR4,
                 "the document declares no HTTP method, so the importer cannot tell a read from a "
                 "destructive call: it suggests the HIGHEST tier (R4) and a person must lower it "
                 "deliberately",
                 true);
  return kUndeclared;
}

// Reads two hints that may each be true, false or absent; a null pointer counts as both absent.
// The order of the tests matters: the contradiction must be caught before either hint is used
// alone, and read-only true with destructive false then gives read at R0.
Effect SuggestForTool(const ToolHints* hints) {
  std::optional<bool> ro = hints != nullptr ? hints->read_only : std::nullopt;
  std::optional<bool> de = hints != nullptr ? hints->destructive : std::nullopt;
  // This tests whether the hints are present, not their values. The later comparisons with true
  // and false are not met by an absent hint.
  if (!ro && !de) {
    static const Effect kNoHints = MakeEffect(
        types::Action::kInvoke, types::RiskTier::kR4,
        "the tool declares no effect, so the importer cannot tell a read from a destructive "
        "call: it suggests the HIGHEST tier (R4) and a person must lower it deliberately",
        true);
    return kNoHints;
  }
  if (ro == true && de == true) {
    static const Effect kContradictory = MakeEffect(
        types::Action::kInvoke, types::RiskTier::kR4,
        "the tool declares readOnlyHint AND destructiveHint, which contradict each other, so "
        "the importer takes the strict reading and suggests the HIGHEST tier (R4)",
        true);
    return kContradictory;
  }
  if (ro == true) {
    static const Effect kReadOnly = MakeEffect(
        types::Action::kRead, types::RiskTier::kR0,
        "the tool declares readOnlyHint: true, so it is suggested as read at the read floor R0",
        false);
    return kReadOnly;
  }
  if (de == true) {
    static const Effect kDestructive = MakeEffect(
        types::Action::kDelete, types::RiskTier::kR3,
        "the tool declares destructiveHint: true, so it is suggested as delete at the delete "
        "floor R3",
        false);
    return kDestructive;
  }
  // Read-only is false or absent by now, since true has returned above.
  if (de == false) {
    static const Effect kChangesState = MakeEffect(
        types::Action::kWrite, types::RiskTier::kR2,
        "the tool declares that it is neither read-only nor destructive, so it changes state "
        "and is suggested at the write floor R2",
        false);
    return kChangesState;
  }
  // readOnlyHint false, destructiveHint absent: the protocol's default for
  // the missing hint is true.
  static const Effect kDestructiveByDefault = MakeEffect(
      types::Action::kDelete, types::RiskTier::kR3,
      "the tool is not read-only and omits destructiveHint; MCP defaults that hint to true, so "
      "the importer suggests delete at the delete floor R3",
      true);
  return kDestructiveByDefault;
}

// Gives the host when there is one and otherwise the opaque part. Text that does not parse gives
// an empty string, which callers take as no destination.
std::string AuthorityOf(std::string_view endpoint) {
  base::Result<base::url::Url> u = base::url::Parse(TrimSpace(endpoint));
  if (!u) return "";
  if (!u->host.empty()) return u->host;
  return u->opaque;
}

// At most one entry: an endpoint without an authority gives an empty list rather than a list
// holding an empty name.
std::vector<std::string> AuthorityAllowlist(std::string_view endpoint) {
  std::string a = AuthorityOf(endpoint);
  if (a.empty()) return {};
  return {a};
}

// Joins with one slash between the two: "/v1/" and "pets" give "/v1/pets". An empty path gives the
// base without its trailing slash, and an empty base gives the path with a leading one.
std::string JoinURL(std::string_view base, std::string_view path) {
  std::string_view b = base::text::TrimRight(TrimSpace(base), "/");
  std::string_view p = TrimSpace(path);
  if (p.empty()) return std::string(b);
  std::string joined = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
  if (b.empty()) return joined;
  return std::string(b) + joined;
}

// Keeps ASCII letters and digits, lower-cased, and turns each run of other bytes into one
// underscore, with none at either end: "Get /Pets/{id}" becomes "get_pets_id". Text with no letter
// or digit gives an empty string, and different texts can give the same slug.
std::string SlugID(std::string_view text) {
  // An ASCII text needs neither the trim (white space only ever makes a
  // separator, and none is kept at either end) nor the Unicode lower-casing:
  // its letters are lower-cased as they are read.
  std::string lowered;
  std::string_view letters = text;
  if (!AllASCII(text)) {
    // `letters` views this string, which is why it is declared outside the block.
    lowered = base::text::ToLower(TrimSpace(text));
    letters = lowered;
  }
  std::string out;
  out.reserve(letters.size());
  for (char ch : letters) {
    ch = LowerASCII(ch);
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// An id made only of letters, digits, '.', '_' and '-' is kept as written, capitals included;
// anything else goes through SlugID. "Pay.v2" stays as it is, while "Pay v2" becomes "pay_v2".
std::string CleanID(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  bool clean = std::all_of(t.begin(), t.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
  });
  return clean ? std::string(t) : SlugID(t);
}

// Adds up the sizes first so that the text is allocated once. The parts are copied, so they need
// to live only until the call returns.
std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out += p;
  return out;
}

std::string QuotedIn(std::string_view head, std::string_view value, std::string_view tail) {
  std::string out;
  // The 2 is for the quotation marks; escapes inside the value may still make the string grow.
  out.reserve(head.size() + value.size() + 2 + tail.size());
  out += head;
  base::text::AppendQuote(out, value);
  out += tail;
  return out;
}

namespace {

// Permanent texts for a reason whose one varying part takes a few known
// values (the tiers, the class names): each made once by `make(key)`.
class FixedTexts {
 public:
  template <typename Make>
  FixedTexts(std::initializer_list<std::string_view> keys, const Make& make) {
    for (std::string_view k : keys) texts_.emplace_back(k, CompactString::Permanent(make(k)));
  }
  // The text of `key`, shared; for a key not among them, make(key) anew.
  template <typename Make>
  CompactString For(std::string_view key, const Make& make) const {
    // A linear search, as the lists hold five keys.
    for (const auto& [k, text] : texts_) {
      if (k == key) return text;
    }
    return CompactString(make(key));
  }

 private:
  // The keys are views, not copies, so they must outlive this object. The tables in DecisionsFor
  // pass string literals for that reason.
  std::vector<std::pair<std::string_view, CompactString>> texts_;
};

}  // namespace

// Lists what a person must settle, in a fixed order: owner, data class, tier, resource and
// allowlist. There is one entry for each whatever the candidate holds; its values only change the
// reason. It must therefore see the finished candidate. `room` is extra capacity for notes the
// caller appends.
std::vector<Decision> DecisionsFor(const Candidate& c, bool guessed_tier, size_t room) {
  // Each reason is its fixed text with the candidate's value laid in, written
  // straight into the decision: %s as the value is, %q as Quote writes it and
  // %v of a list as its entries in brackets, separated by single spaces.
  // The reasons that never vary are made once and shared.
  static const CompactString kOwner = CompactString::Permanent(
      "no document names an accountable person; the owner is a person, and TEVU refuses an "
      "unowned registration");
  static const CompactString kUnknownClass = CompactString::Permanent(
      "the importer never guesses a class and unknown is not internal; a person must declare "
      "public, internal, pii, phi or financial");
  static const CompactString kNoResource = CompactString::Permanent(
      "the source names no resource; a person must declare one when the capability touches "
      "regulated data, because a pii/phi/financial registration must name the object it touches");
  static const CompactString kNoDestination = CompactString::Permanent(
      "no destination is declared, so there is no authority to allow; a tool at R2+ cannot be "
      "registered without one");
  auto class_reason = [](std::string_view data_class) {
    return Concat({"the source declares ", data_class,
                   "; a person must ratify the class this registration records"});
  };
  auto guessed_reason = [](std::string_view tier) {
    return Concat({tier,
                   " is a GUESS from an absent effect, not a conclusion; a person must confirm it "
                   "or lower it deliberately (policy may raise a tier and the minimum tier for an "
                   "action may not be undercut)"});
  };
  auto floor_reason = [](std::string_view tier) {
    return Concat({tier,
                   " is the floor of the effect the source declares; a person must ratify it, and "
                   "may raise it"});
  };
  static const FixedTexts kClassReasons({"public", "internal", "pii", "phi", "financial"},
                                        class_reason);
  static const FixedTexts kGuessedReasons({"R0", "R1", "R2", "R3", "R4"}, guessed_reason);
  static const FixedTexts kFloorReasons({"R0", "R1", "R2", "R3", "R4"}, floor_reason);
  std::vector<Decision> out;
  out.reserve(5 + room);
  out.push_back({"owner", kOwner});
  // The starting value set by Builder, still there when the source declared no class. A declared
  // class is not final either and only gets another reason.
  if (c.data_class == "unknown") {
    out.push_back({"data_class", kUnknownClass});
  } else {
    out.push_back({"data_class", kClassReasons.For(c.data_class, class_reason)});
  }
  // The same tier reads differently by origin: a guess must be confirmed or lowered, a declared
  // floor ratified and perhaps raised.
  if (guessed_tier) {
    out.push_back({"tier", kGuessedReasons.For(c.risk_tier, guessed_reason)});
  } else {
    out.push_back({"tier", kFloorReasons.For(c.risk_tier, floor_reason)});
  }
  if (!TrimSpace(c.resource_id).empty()) {
    out.push_back({"resource", QuotedIn("the source names resource ", c.resource_id,
                                        "; a person must confirm the locator and class it will "
                                        "be registered against")});
  } else {
    out.push_back({"resource", kNoResource});
  }
  if (!TrimSpace(c.endpoint).empty()) {
    constexpr std::string_view kHead = "the importer seeded [";
    constexpr std::string_view kTail =
        "] from the endpoint's own authority; a person must confirm it is the only destination "
        "this capability may reach";
    size_t size = kHead.size() + kTail.size();
    // One extra byte for each entry covers the spaces between them, so the reason is built without
    // growing.
    for (const std::string& a : c.egress_allowlist) size += a.size() + 1;
    std::string reason;
    reason.reserve(size);
    reason += kHead;
    for (size_t i = 0; i < c.egress_allowlist.size(); ++i) {
      if (i > 0) reason += ' ';
      reason += c.egress_allowlist[i];
    }
    reason += kTail;
    out.push_back({"allowlist", std::move(reason)});
  } else {
    out.push_back({"allowlist", kNoDestination});
  }
  return out;
}

// Orders by field and then by value, and leaves findings equal in both in the order they were
// added.
void SortFindings(std::vector<Finding>& findings) {
  auto less = [](const Finding& a, const Finding& b) {
    if (int c = a.field.compare(b.field); c != 0) return c < 0;
    return a.value < b.value;
  };
  // A candidate holds a handful of findings. Their order is found over
  // positions with an insertion sort, which keeps equal ones in their order as
  // the stable sort does, and each finding is then moved once (none when they
  // are in order already). A long list goes to the stable sort.
  constexpr size_t kInsertionLimit = 32;
  const size_t n = findings.size();
  if (n > kInsertionLimit) {
    std::stable_sort(findings.begin(), findings.end(), less);
    return;
  }
  // order[k] is the present index of the finding that belongs at position k. For the fields
  // version, actions, tier it ends as {1, 2, 0}. A uint8_t is enough because indexes stay below
  // kInsertionLimit; raising that limit past 256 would need a wider type.
  std::array<uint8_t, kInsertionLimit> order;
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    // The strict comparison stops at an equal finding, which is what keeps equal ones in their
    // order.
    while (j > 0 && less(findings[i], findings[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint8_t>(i);
    // Stays true only while no finding had to move in front of an earlier one.
    sorted = sorted && j == i;
  }
  if (sorted) return;
  std::array<bool, kInsertionLimit> placed{};
  ApplyOrder(findings, order, n, placed);
}

base::Result<std::vector<Candidate>> BuildCandidates(size_t n, const CandidateFn& build) {
  return BuildCandidates(n, build, base::sys::DefaultThreads());
}

// Builds n candidates on several threads and gives all of them in index order, or one refusal.
// `build` is called from different threads at once and must allow that. When items 7 and 3 both
// refuse, item 3's refusal is returned whichever thread came first, since items below the recorded
// index are still built.
base::Result<std::vector<Candidate>> BuildCandidates(size_t n, const CandidateFn& build,
                                                     size_t threads) {
  // Tens of thousands of candidates take tens of megabytes before their
  // texts: on large pages, filling the list faults in a page per 2 MiB.
  std::vector<Candidate> out;
  base::sys::ReserveOnLargePages(out, n);
  // Gives each index its own slot, so the threads can store results without the lock.
  out.resize(n);
  // The first refused item so far and its refusal. The builds read
  // refused_at without the lock (an item after a refusal need not be built,
  // as the loop in order would have stopped); it changes only under it.
  std::mutex mu;
  // Starts at n, above every index, so that nothing is skipped until something refuses.
  std::atomic<size_t> refused_at{n};
  std::optional<base::Error> refusal;  // guarded by mu
  base::sys::ParallelForBalanced(
      n,
      [&](size_t i) {
        if (i > refused_at.load(std::memory_order_relaxed)) return;
        base::Result<Candidate> c = build(i);
        if (c) {
          out[i] = *std::move(c);
          return;
        }
        std::lock_guard lock(mu);
        // Tested again under the lock, because another thread may have recorded a lower index
        // since the check at the top.
        if (i < refused_at.load(std::memory_order_relaxed)) {
          refused_at.store(i, std::memory_order_relaxed);
          refusal = std::move(c).error();
        }
      },
      threads);
  // Read without the lock, as the parallel loop has ended. Candidates already built are dropped.
  if (refusal) return *std::move(refusal);
  return out;
}

// Starts a candidate with the values no source has to give: version 1.0.0, kind "tool" and data
// class "unknown". The version is also recorded as a finding, since it is assumed and not read.
Builder::Builder(Source source, std::string id, std::string origin, std::string connector) {
  c_.capability_id = std::move(id);
  c_.version = "1.0.0";
  c_.source = std::string(String(source));
  c_.origin = std::move(origin);
  c_.kind = "tool";
  c_.connector = std::move(connector);
  c_.data_class = "unknown";
  // Room for what a reader usually finds, so that the findings grow once.
  c_.inferred.reserve(8);
  static const CompactString kVersionBasis = CompactString::Permanent(
      "the source states no capability version; a new registration starts at 1.0.0, and the "
      "version is pinned once registered");
  c_.inferred.push_back({"version", "1.0.0", kVersionBasis});
}

// Blank text leaves the candidate without an endpoint and without a finding, and DecisionsFor then
// reports that no destination is declared.
void Builder::Endpoint(std::string_view raw, CompactString basis) {
  std::string_view e = TrimSpace(raw);
  if (e.empty()) return;
  KnownEndpoint(e, AuthorityOf(e), std::move(basis));
}

// For callers that already hold the authority, so the endpoint is not parsed again. The endpoint
// is stored as given, without trimming.
void Builder::KnownEndpoint(std::string_view endpoint, std::string authority, CompactString basis) {
  static const CompactString kAuthorityBasis = CompactString::Permanent(
      "the endpoint's own authority, so the capability can reach the destination it is "
      "registered against");
  c_.endpoint = std::string(endpoint);
  // The authority only fills an empty list, so hosts set earlier through Allowlist are kept. The
  // flag records that the list came from the endpoint.
  if (!authority.empty() && c_.egress_allowlist.empty()) {
    c_.egress_allowlist.push_back(std::move(authority));
    c_.allowlist_from_endpoint = true;
  }
  c_.inferred.push_back({"endpoint", c_.endpoint, std::move(basis)});
  if (!c_.egress_allowlist.empty()) {
    c_.inferred.push_back({"allowlist",
                           c_.egress_allowlist.size() == 1
                               ? c_.egress_allowlist.front()
                               : base::text::Join(c_.egress_allowlist, ","),
                           kAuthorityBasis});
  }
}

void Builder::Method(std::string_view m) { c_.method = std::string(TrimSpace(m)); }

// Sets one action, the tier and whether the tier was guessed. It overwrites all three, so a tier
// or actions the source declares must be applied after it.
void Builder::SetEffect(const Effect& e) {
  c_.actions = {types::String(e.verb)};
  c_.risk_tier = types::String(e.tier);
  guessed_tier_ = e.guessed;
  c_.inferred.push_back({"actions", c_.actions.front(), e.basis});
  c_.inferred.push_back({"tier", c_.risk_tier, e.tier_basis});
}

// Blank text keeps the tier already set. A declared tier replaces it and clears the guessed mark,
// which changes the wording of the tier decision. The earlier tier finding stays in the list
// beside the new one. A name that does not parse is an error and changes nothing.
base::Result<void> Builder::Tier(std::string_view raw, CompactString basis) {
  if (TrimSpace(raw).empty()) return {};
  base::Result<types::RiskTier> t = types::ParseRiskTier(base::text::ToUpper(TrimSpace(raw)));
  if (!t) {
    return Errorf(
        "the source declares risk tier %q, which TEVU cannot name; it must be one of R0, R1, R2, "
        "R3 or R4",
        raw);
  }
  c_.risk_tier = types::String(*t);
  guessed_tier_ = false;
  c_.inferred.push_back({"tier", c_.risk_tier, std::move(basis)});
  return {};
}

// Parses every name before storing any, so one unknown action refuses the whole list and leaves
// the candidate as it was. An empty list keeps the suggested action.
base::Result<void> Builder::Actions(std::span<const std::string> names, CompactString basis) {
  std::vector<std::string> parsed;
  for (const std::string& n : names) {
    std::optional<types::Action> a = types::ParseAction(n);
    if (!a) {
      return Errorf(
          "the source declares the action %q, which TEVU does not define (want one of %s)", n,
          VerbVocabulary());
    }
    parsed.push_back(types::String(*a));
  }
  if (parsed.empty()) return {};
  c_.actions = parsed;
  c_.inferred.push_back(
      {"actions", base::text::Join(std::vector<std::string>(names.begin(), names.end()), ","),
       std::move(basis)});
  return {};
}

// Blank text leaves the class as it was, but a class that cannot be named is an error, so a
// misspelled declaration does not pass as undeclared.
base::Result<void> Builder::DataClass(std::string_view raw, CompactString basis) {
  if (TrimSpace(raw).empty()) return {};
  std::optional<std::string> dc = ParseDataClass(raw);
  if (!dc) {
    return Errorf("the source declares data class %q, which TEVU cannot name (want one of %s)", raw,
                  DataClassVocabulary());
  }
  c_.data_class = *dc;
  c_.inferred.push_back({"data_class", *dc, std::move(basis)});
  return {};
}

void Builder::Resource(std::string_view id, CompactString basis) {
  std::string_view r = TrimSpace(id);
  if (r.empty()) return;
  c_.resource_id = std::string(r);
  c_.inferred.push_back({"resource", c_.resource_id, std::move(basis)});
}

// Replaces the list, including an entry seeded from the endpoint, and clears the flag that says
// so. An empty list is ignored and does not remove what is there.
void Builder::Allowlist(std::span<const std::string> hosts, CompactString basis) {
  if (hosts.empty()) return;
  c_.egress_allowlist.assign(hosts.begin(), hosts.end());
  c_.allowlist_from_endpoint = false;
  c_.inferred.push_back(
      {"allowlist", base::text::Join(c_.egress_allowlist, ","), std::move(basis)});
}

// Adds a decision of the reader's own. Notes wait in extra_ because Finish assigns the standard
// decisions first and puts these after them.
void Builder::Note(std::string field, CompactString reason) {
  if (extra_.capacity() == 0) extra_.reserve(4);  // an inventory object gets three or four
  extra_.push_back({std::move(field), std::move(reason)});
}

void Builder::Find(std::string field, std::string value, CompactString basis) {
  c_.inferred.push_back({std::move(field), std::move(value), std::move(basis)});
}

// Ends the build and must come last: the decisions are worked out from the values as they stand
// now. The candidate is moved out, so the builder is not to be used again.
Candidate Builder::Finish() {
  SortFindings(c_.inferred);
  // Passing the number of notes lets the list be allocated once for the five standard decisions
  // and the notes.
  c_.must_decide = DecisionsFor(c_, guessed_tier_, extra_.size());
  c_.must_decide.insert(c_.must_decide.end(), std::make_move_iterator(extra_.begin()),
                        std::make_move_iterator(extra_.end()));
  extra_.clear();
  return std::move(c_);
}

}  // namespace internal
}  // namespace tevu::catalogimport
