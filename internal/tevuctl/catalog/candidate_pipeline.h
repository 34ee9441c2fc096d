// The pipeline the `import` and `inventory` commands share: the operator's
// decisions taken from the flags, a document's candidates parsed, deduplicated,
// resolved and compared with a registry file, the plan of an --apply run, and
// the pieces of the report both commands print. What tells the commands apart
// (how the document is read, their texts, their report's layout and their
// writes) stays with each command.
//
//   base::Result<CandidateFindings> found =
//       FindCandidates("aws", *std::move(data), from, DecisionsFromFlags({.owner = req.owner}),
//                      req.registry, io.fs);
//   if (!found) return Fail(kInventoryCommand, io, found.error().Message(), 1);
#ifndef TEVU_INTERNAL_TEVUCTL_CATALOG_CANDIDATE_PIPELINE_H_
#define TEVU_INTERNAL_TEVUCTL_CATALOG_CANDIDATE_PIPELINE_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry_file.h"
#include "internal/catalogimport/candidate.h"
#include "internal/catalogimport/compare.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::catalog {

// What tells the two commands apart in the steps they share.
struct CandidateCommand {
  // The start of every line the command writes to standard error:
  // "tevuctl import: ".
  std::string_view prefix;
  // How an apply refusal says that the document names one capability twice
  // with different registrations: "the document declares it twice".
  std::string_view twice;
};

// One open decision stopping one candidate's registration.
struct ImportBlocker {
  std::string capability_id;
  std::string field;
  std::string reason;
};

const base::json::RecordCodec<ImportBlocker>& JsonCodec(const ImportBlocker*);

// Writes `message` as one line after the command's prefix, without the tool's
// own "tevuctl: " that a shared store helper may have put before it, and
// returns `code`.
int Fail(const CandidateCommand& command, Io& io, std::string_view message, int code);

// The operator's answers as typed on the command line; the same for every
// candidate of a run. `method` stays empty for a command without --method.
struct DecisionFlags {
  std::string_view owner;
  std::string_view data_class;
  std::string_view tier;
  std::string_view resource;
  std::string_view connector;
  std::string_view endpoint;
  std::string_view method;
  std::string_view allowlist;
};

// The decision flags of a command's parsed request, which names them alike;
// a request without a method leaves it empty.
template <class Request>
DecisionFlags DecisionFlagsOf(const Request& req) {
  DecisionFlags flags{.owner = req.owner,
                      .data_class = req.data_class,
                      .tier = req.tier,
                      .resource = req.resource,
                      .connector = req.connector,
                      .endpoint = req.endpoint,
                      .allowlist = req.allowlist};
  if constexpr (requires { req.method; }) flags.method = req.method;
  return flags;
}

// The decisions of a run: every text trimmed; the allowlist split at commas
// into trimmed entries, blank ones dropped, and left undecided (absent) when
// no entry remains, so that a blank or comma-only --allowlist decides nothing.
catalogimport::Decisions DecisionsFromFlags(const DecisionFlags& flags);

// What a run found: the part of the report both commands fill alike.
struct CandidateFindings {
  bool compared = false;  // a registry was named and compared with
  std::vector<catalogimport::Comparison> candidates;
  std::vector<catalogimport::Duplicate> duplicates;
  std::vector<ImportBlocker> blockers;
  // "no --registry was given, ..." when no registry was named.
  std::vector<std::string> notes;
};

// Parses `data` as a `source` document (the text is released as soon as the
// candidates stand for it), deduplicates the candidates, resolves each with
// `decisions`, and compares them with the registry file at `registry_path`
// (a missing file reads as an empty registry), read through `fs`; with a
// blank path every status is blank. Errors: the reader's refusal as "SHOWN:
// message", naming the document as `shown_from` does; the registry's read
// error.
[[nodiscard]] base::Result<CandidateFindings> FindCandidates(
    std::string_view source, std::string data, std::string_view shown_from,
    const catalogimport::Decisions& decisions, std::string_view registry_path,
    fsutil::FileSystem& fs);

// The registry's capability versions as Compare reads them; an entry with no
// actions reads as ["invoke"].
std::vector<catalogimport::Registered> RegisteredFromFile(
    const tevu::capability::CapabilityFile& file);

// The blockers of every id, ids ascending, each id's in its own order.
std::vector<ImportBlocker> CollectBlockers(
    const std::map<std::string, std::vector<catalogimport::Decision>>& by_id);

// The registry entry of a resolved candidate, registered at `at`; refused
// when its connector or tier cannot be named.
[[nodiscard]] base::Result<tevu::capability::CapabilityEntry> EntryFromImportCandidate(
    base::Time at, const catalogimport::Candidate& c);

// One registry entry an apply writes and the candidate it was made from.
struct CandidateWrite {
  tevu::capability::CapabilityEntry entry;
  const catalogimport::Candidate* candidate;  // one of the comparisons' own
};

// The entries an apply would write, each through the registry's validation
// and naming only resources in `known_resources`; what is refused is added to
// `refusals`. Registered ids ("change", "unchanged") are skipped, never
// written over. Every candidate is examined, so a refused run lists all its
// refusals at once. The candidates must outlive the result.
std::vector<CandidateWrite> CollectCandidateWrites(
    const std::vector<catalogimport::Comparison>& candidates,
    const std::set<std::string>& known_resources, base::Time now, std::string_view registry_path,
    std::vector<std::string>& refusals);

// What an --apply run has decided before it writes.
struct ApplyPlan {
  // The registry as read by the plan, with the new entries added and every
  // capability sorted by id and then version; saving it refuses a registry
  // another writer changed after that read.
  tevu::capability::CapabilityFile merged;
  std::vector<CandidateWrite> writes;
  // Conflicting duplicates, then blockers, then what CollectCandidateWrites
  // refused; nothing may be written when there is one.
  std::vector<std::string> refusals;
};

// Reads the registry file at `registry_path` again through `fs` (a missing
// file reads as empty), takes `clock` once for every entry, and plans the
// writes of a run's candidates, which must outlive the plan. Error: the
// registry's read error.
[[nodiscard]] base::Result<ApplyPlan> PlanApply(
    const CandidateCommand& command, std::string_view registry_path,
    const std::vector<catalogimport::Comparison>& candidates,
    const std::vector<catalogimport::Duplicate>& duplicates,
    const std::vector<ImportBlocker>& blockers, fsutil::FileSystem& fs, const base::Clock& clock);

// Writes "PREFIX refused N candidate(s); nothing was written to REGISTRY" on
// standard error and returns 1.
int RefuseApply(const CandidateCommand& command, Io& io, const std::vector<std::string>& refusals,
                std::string_view registry_path);

// "1 capability", "0 capabilities".
std::string Plural(int64_t n, std::string_view one, std::string_view many);

// How many candidates a list of refusals refuses: each refusal begins with
// its candidate's capability id and ": ", and one candidate may be refused
// for several reasons.
int64_t RefusedCandidates(const std::vector<std::string>& refusals);

// The report's pieces in text, each line as both reports write it.
//
// "-" for a blank value.
std::string OrDash(std::string_view s);
// The source line and the registry line.
void PrintReportHead(std::string_view source, std::string_view from, std::string_view registry,
                     std::ostream& out);
// What was inferred and what must be decided, for every candidate in order.
void PrintCandidateBlocks(const std::vector<catalogimport::Comparison>& candidates,
                          std::ostream& out);
void PrintDuplicates(const std::vector<catalogimport::Duplicate>& duplicates, std::ostream& out);
// The changes of one candidate already registered; nothing when none.
void PrintChangeBlock(const catalogimport::Comparison& cmp, std::ostream& out);
void PrintWarnings(const catalogimport::Comparison& cmp, std::ostream& out);
// The blocker lines, then the refusal lines.
void PrintRefused(const std::vector<ImportBlocker>& blockers,
                  const std::vector<std::string>& refusals, std::ostream& out);
void PrintNotes(const std::vector<std::string>& notes, std::ostream& out);
// "wrote:       N capabilities to REGISTRY".
void PrintWrote(int64_t written, std::string_view registry, std::ostream& out);
// The line of a run whose refusals stopped --apply.
void PrintStopped(std::ostream& out);

}  // namespace tevu::tevuctl::catalog

#endif  // TEVU_INTERNAL_TEVUCTL_CATALOG_CANDIDATE_PIPELINE_H_
