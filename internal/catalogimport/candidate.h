// Capability candidates: what an estate declares about itself (an OpenAPI
// document, a Kong declarative configuration, an MCP tools/list answer, a
// cloud resource or identity-provider application export), turned into
// suggested registrations that a person decides and never into enabled ones.
//
//   Result<std::vector<Candidate>> cands = Parse(Source::kOpenAPI, bytes);
//   auto [kept, dups] = Deduplicate(*cands);
//   auto [resolved, blockers] = kept[0].Resolve({.owner = "alice"});
//   std::vector<Comparison> diff = Compare({resolved}, registered);
//
// Every value a candidate carries has a Finding naming its basis; every
// question its source leaves open is a Decision. An effect the source does not
// declare is suggested at R4 and marked as a guess, a data class is never
// guessed, and a document that cannot be read whole is refused whole: a reader
// returns all its candidates or none. The package is pure: it reads the bytes
// it is given, touches no file or network, reads no clock and keeps no state,
// so every function is safe from any thread.
#ifndef TEVU_INTERNAL_CATALOGIMPORT_CANDIDATE_H_
#define TEVU_INTERNAL_CATALOGIMPORT_CANDIDATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/compact_string.h"

namespace tevu::catalogimport {

// Where candidates came from, stored as its name.
enum class Source {
  kOpenAPI,
  kKong,
  kMCP,
  kAWS,
  kAzure,
  kGCP,
  kOkta,
  kEntra,
};

// "openapi", "kong", "mcp", "aws", "azure", "gcp", "okta", "entra".
std::string_view String(Source s);
// The exact (case-sensitive) name, or nothing.
std::optional<Source> ParseSource(std::string_view name);
// All eight in order; the last five are the inventory sources.
std::vector<Source> Sources();
std::vector<Source> InventorySources();
// "openapi, kong, mcp, aws, azure, gcp, okta, entra".
std::string SourceVocabulary();
// Exactly (byte for byte) one of the five inventory source names.
bool IsInventorySource(std::string_view source);
// "aws, azure, gcp, okta, entra".
std::string InventorySourceVocabulary();

// One value a candidate carries and what it was taken from. A list value is
// its entries joined by ",".
// A finding's basis and a decision's reason are mostly fixed sentences that
// every candidate of a kind carries: compact texts, which such a sentence
// made once as a permanent text fills without allocating.
struct Finding {
  std::string field;
  std::string value;
  base::text::CompactString basis;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// One question a person must answer, named by the field it concerns.
struct Decision {
  std::string field;
  base::text::CompactString reason;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The operator's answers for one run, applied alike to every candidate. Blank
// texts leave a question undecided; an absent allowlist is undecided, a given
// one replaces the candidate's whole.
struct Decisions {
  std::string owner;
  std::string data_class;
  std::string tier;
  std::string resource_id;
  std::optional<std::vector<std::string>> allowlist;
  std::string connector;
  std::string endpoint;
  std::string method;
};

// One suggested registration of one capability version. Every value is text,
// so that an undecided or operator-typed value can be held until Validate and
// the registry's validators check it.
struct Candidate {
  std::string capability_id;
  std::string version;
  std::string source;  // a Source name
  std::string origin;  // the place in the source, in the reader's words
  std::string kind;
  std::string connector;
  std::string endpoint;
  std::string method;
  std::string risk_tier;
  std::string data_class;  // a class name, or "unknown" while undecided
  std::vector<std::string> actions;
  std::string owner;
  std::string resource_id;
  std::vector<std::string> egress_allowlist;
  std::vector<Finding> inferred;
  std::vector<Decision> must_decide;
  // The allowlist was seeded from the endpoint's own authority, not declared.
  // Never serialised: a candidate read back from JSON has it false.
  bool allowlist_from_endpoint = false;

  // A resolved copy and the blockers still stopping its registration (none:
  // it may be registered). This candidate is not changed. Cannot fail.
  std::pair<Candidate, std::vector<Decision>> Resolve(const Decisions& d) const&;
  // The same for a candidate handed over: resolved itself, not copied.
  std::pair<Candidate, std::vector<Decision>> Resolve(const Decisions& d) &&;

  // The structural check every reader applies: an id, a version, a known
  // source, a tier name, known actions, a class name or "unknown", and no
  // endpoint without an allowlist. The first rule broken is the error.
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

const base::json::RecordCodec<Finding>& JsonCodec(const Finding*);
const base::json::RecordCodec<Decision>& JsonCodec(const Decision*);
const base::json::RecordCodec<Candidate>& JsonCodec(const Candidate*);

// The candidates of a document of `source`, or the reader's refusal and no
// candidate. An unknown name is "catalogimport: unknown source %q (want one
// of %s)". On success there is at least one candidate, each passing Validate.
[[nodiscard]] base::Result<std::vector<Candidate>> Parse(std::string_view source,
                                                         std::string_view data);

// "read, write, ..., transfer" and "public, internal, pii, phi, financial".
std::string VerbVocabulary();
std::string DataClassVocabulary();

// Trim, lower-case, one of the five class names; "unknown" is not found.
std::optional<std::string> ParseDataClass(std::string_view text);

// pii, phi or financial.
bool Regulated(std::string_view data_class);

}  // namespace tevu::catalogimport

#endif  // TEVU_INTERNAL_CATALOGIMPORT_CANDIDATE_H_
