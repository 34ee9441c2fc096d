// A person's answers applied to a candidate, what still stops its
// registration, and the structural check of a candidate.
#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/candidate.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/types/action.h"
#include "internal/types/tier.h"

namespace tevu::catalogimport {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Turns an operator's answers into a candidate ready to register, or into the list of questions
// still open. Resolve writes the routing answers, then the classification answers, and computes
// the blockers last from the resulting fields, so an answer that fills a gap removes its blocker
// in the same call. Applied answers other than the owner also append an entry to inferred, giving
// the value and its reason. Validate stands apart: it changes nothing, stops at the first
// structural fault, and accepts the undecided data class that RegistrationBlockers reports.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The registry's rule for a registered operation: 1 to 64 visible ASCII
// characters. A tool at R2+ without one is refused at registration.
bool UsableOperation(std::string_view method) {
  // The empty name needs its own test, because all_of is true for an empty range.
  if (method.empty() || method.size() > 64) return false;
  return std::all_of(method.begin(), method.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    // The range leaves out space (0x20) and DEL (0x7F), so "get user" fails at its space; bytes of
    // multi-byte UTF-8 characters are 0x80 or above and fail too.
    return b >= 0x21 && b <= 0x7E;
  });
}

// Why a candidate has no operation, and what settles it, in the words of
// its source.
std::string MissingOperation(const Candidate& c) {
  // The caller has already found the operation unusable, so a non-empty one here is malformed, not
  // absent. This must be tested before the source cases, whose texts all say that none was named.
  if (!c.method.empty()) {
    return Sprintf(
        "the source names the operation %q, which is not one token of 1 to 64 visible "
        "ASCII characters, and a tool at %s must register a usable one",
        c.method, c.risk_tier);
  }
  if (c.source == String(Source::kKong)) {
    return Sprintf(
        "the Kong route declares no \"methods\", so the candidate has no HTTP method "
        "to register, and a tool at %s must register the operation it runs; list the "
        "route's methods in the configuration (each becomes its own candidate)",
        c.risk_tier);
  }
  if (IsInventorySource(c.source)) {
    return Sprintf(
        "an inventory names no operation, and a tool at %s must register the operation "
        "it runs; pass --method <operation>",
        c.risk_tier);
  }
  return Sprintf(
      "the source names no operation, and a tool at %s must register the operation it "
      "runs",
      c.risk_tier);
}

// A blank answer leaves its field as it was. The endpoint comes before the explicit allowlist, so
// that a list given by the operator has the last word over one seeded from the endpoint.
void ApplyRoutingDecisions(Candidate& c, const Decisions& d) {
  if (!Blank(d.connector)) {
    c.connector = d.connector;
    c.inferred.push_back({"connector", d.connector,
                          "declared by the operator on the command line, not inferred from the "
                          "source"});
  }
  if (!Blank(d.method)) {
    c.method = d.method;
    c.inferred.push_back({"method", d.method,
                          "declared by the operator on the command line because the source names "
                          "no operation"});
  }
  if (!Blank(d.endpoint)) {
    c.endpoint = d.endpoint;
    c.inferred.push_back({"endpoint", d.endpoint,
                          "declared by the operator on the command line, not inferred from the "
                          "source"});
    // An allowlist seeded from the old endpoint follows the new one; one the
    // source declared is the source's and stays.
    if (!d.allowlist && (c.allowlist_from_endpoint || c.egress_allowlist.empty())) {
      c.egress_allowlist = internal::AuthorityAllowlist(d.endpoint);
      // Remembers that the list was derived, so a later Resolve with another endpoint may replace
      // it.
      c.allowlist_from_endpoint = true;
      if (!c.egress_allowlist.empty()) {
        c.inferred.push_back(
            {"allowlist", c.egress_allowlist[0], "the operator-declared endpoint's own authority"});
      }
    }
  }
  // A list that is present but empty still replaces the old one; Validate then refuses the
  // candidate if it names an endpoint.
  if (d.allowlist) {
    c.egress_allowlist = *d.allowlist;
    c.allowlist_from_endpoint = false;
    c.inferred.push_back({"allowlist", base::text::Join(*d.allowlist, ","),
                          "declared by the operator on the command line, replacing the "
                          "endpoint's own authority"});
  }
}

// Answers are trimmed and brought to one case, so " r2 " becomes "R2" and "PII" becomes "pii", and
// later comparisons can be exact. The tier and owner replace what the candidate holds, while the
// data class and resource only fill a gap.
void ApplyClassificationDecisions(Candidate& c, const Decisions& d) {
  if (!Blank(d.owner)) c.owner = std::string(TrimSpace(d.owner));
  if (!Blank(d.tier)) {
    // The text is not parsed here; a tier that ParseRiskTier rejects is stored and fails in
    // Validate.
    c.risk_tier = base::text::ToUpper(TrimSpace(d.tier));
    c.inferred.push_back({"tier", c.risk_tier, "declared by the operator on the command line"});
  }
  if (!Blank(d.data_class)) {
    std::string dc = base::text::ToLower(TrimSpace(d.data_class));
    if (c.data_class == "unknown") {
      c.data_class = dc;
      c.inferred.push_back({"data_class", dc,
                            "declared by the operator on the command line because the source "
                            "declares none"});
    } else if (c.data_class != dc) {
      // A declared class is the source's statement; a run-wide flag fills
      // only what is undecided, in either direction.
      c.inferred.push_back(
          {"data_class", c.data_class,
           Sprintf("the source declares %s, so --data-class %s was NOT applied: a declared class "
                   "is not a guess and a blanket flag must not lower it",
                   c.data_class, dc)});
    }
  }
  // A resource named by the source wins, and the unused answer leaves no entry.
  if (!Blank(d.resource_id) && Blank(c.resource_id)) {
    c.resource_id = std::string(TrimSpace(d.resource_id));
    c.inferred.push_back({"resource", c.resource_id,
                          "declared by the operator on the command line because the source names "
                          "no resource"});
  }
}

// Collects every blocker instead of stopping at the first, so the operator can answer them in one
// go. An empty list means that none of these checks found a gap.
std::vector<Decision> RegistrationBlockers(const Candidate& c) {
  std::vector<Decision> out;
  if (c.owner.empty()) {
    out.push_back({"owner",
                   "no document names an accountable person and the importer will not invent "
                   "one; pass --owner <person>"});
  }
  // The resource question depends on a known class, so it can appear only after this one is
  // settled: a candidate with neither gets "data_class" now and may get "resource" on the next
  // run.
  if (c.data_class == "unknown") {
    out.push_back({"data_class",
                   "the importer does not guess a data class, and unknown is not internal; pass "
                   "--data-class public|internal|pii|phi|financial"});
  } else if (Regulated(c.data_class) && Blank(c.resource_id)) {
    out.push_back({"resource", Sprintf("a capability registered for %s data must name the resource "
                                       "it touches, and the source names none; pass --resource "
                                       "<id> or register the resource first",
                                       c.data_class)});
  }
  // An unreadable tier skips both checks below and adds no blocker; Validate is what reports it.
  // The comparison relies on the enumerators rising with risk.
  base::Result<types::RiskTier> tier = types::ParseRiskTier(c.risk_tier);
  if (tier && *tier >= types::RiskTier::kR2 && Blank(c.endpoint)) {
    out.push_back({"endpoint", Sprintf("a tool at %s must name the destination it is registered "
                                       "against, and the source names none; pass --endpoint <url>",
                                       c.risk_tier)});
  }
  // Candidates of other kinds need no operation. A tool at R2 with neither endpoint nor operation
  // gets both blockers.
  if (tier && *tier >= types::RiskTier::kR2 && c.kind == "tool" && !UsableOperation(c.method)) {
    out.push_back({"method", MissingOperation(c)});
  }
  return out;
}

}  // namespace

// Copies first, so the candidate it is called on keeps its old values.
std::pair<Candidate, std::vector<Decision>> Candidate::Resolve(const Decisions& d) const& {
  return Candidate(*this).Resolve(d);
}

// Consumes the candidate; the caller must go on with the returned one.
std::pair<Candidate, std::vector<Decision>> Candidate::Resolve(const Decisions& d) && {
  Candidate c = std::move(*this);
  ApplyRoutingDecisions(c, d);
  ApplyClassificationDecisions(c, d);
  std::vector<Decision> blockers = RegistrationBlockers(c);
  return {std::move(c), std::move(blockers)};
}

// The identifier is checked first because the later messages quote it.
base::Result<void> Candidate::Validate() const {
  if (Blank(capability_id)) {
    return Errorf(
        "catalogimport: a candidate with no capability_id cannot be reviewed or registered");
  }
  if (Blank(version)) {
    return Errorf(
        "catalogimport: candidate %q names no version; a capability version is pinned and "
        "never floats",
        capability_id);
  }
  if (!ParseSource(source)) {
    return Errorf("catalogimport: candidate %q names unknown source %q", capability_id, source);
  }
  if (base::Result<types::RiskTier> t = types::ParseRiskTier(risk_tier); !t) {
    return Errorf("catalogimport: candidate %q: %w", capability_id, t.error());
  }
  for (const std::string& a : actions) {
    if (!types::ParseAction(a)) {
      return Errorf("catalogimport: candidate %q names the action %q, which TEVU does not define",
                    capability_id, a);
    }
  }
  // "unknown" passes because undecided is a valid state for a candidate, though not for a
  // registration.
  if (data_class != "unknown" && !ParseDataClass(data_class)) {
    return Errorf(
        "catalogimport: candidate %q names data class %q, which TEVU cannot name (want %s, or %q "
        "for undecided)",
        capability_id, data_class, DataClassVocabulary(), "unknown");
  }
  // An empty allowlist is accepted as long as no endpoint is named.
  if (!Blank(endpoint) && egress_allowlist.empty()) {
    return Errorf(
        "catalogimport: candidate %q names endpoint %q and no egress allowlist; an allowlist the "
        "importer left empty would read as unrestricted",
        capability_id, endpoint);
  }
  return {};
}

}  // namespace tevu::catalogimport
