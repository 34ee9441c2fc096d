// The steps the `import` and `inventory` commands share, from the decisions
// of the flags to the plan of an apply and the common lines of the report.
#include "internal/tevuctl/catalog/candidate_pipeline.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/vocabulary.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl::catalog {

using base::text::Sprintf;
using base::text::TrimSpace;
using catalogimport::Comparison;

// The pointer parameter is never read; its type alone selects this overload for ImportBlocker. The
// codec is a function-local static, built on the first call and handed out by reference
// afterwards, so callers share one instance and must not treat it as their own.
const base::json::RecordCodec<ImportBlocker>& JsonCodec(const ImportBlocker*) {
  static const base::json::RecordCodec<ImportBlocker> codec(
      "tevuctl.importBlocker", {
                                   {"capability_id", &ImportBlocker::capability_id},
                                   {"field", &ImportBlocker::field},
                                   {"reason", &ImportBlocker::reason},
                               });
  return codec;
}

int Fail(const CandidateCommand& command, Io& io, std::string_view message, int code) {
  // The literal is nine characters long, hence the 9. Without the cut, a message from a store
  // helper would name the tool twice, as in "tevuctl import: tevuctl: ...".
  if (message.starts_with("tevuctl: ")) message.remove_prefix(9);
  io.err << command.prefix << message << "\n";
  return code;
}

catalogimport::Decisions DecisionsFromFlags(const DecisionFlags& flags) {
  // Only the outer whitespace is removed. No value is checked for its meaning here: a tier typed
  // as " r9 " goes on as "r9".
  catalogimport::Decisions d{
      .owner = std::string(TrimSpace(flags.owner)),
      .data_class = std::string(TrimSpace(flags.data_class)),
      .tier = std::string(TrimSpace(flags.tier)),
      .resource_id = std::string(TrimSpace(flags.resource)),
      .connector = std::string(TrimSpace(flags.connector)),
      .endpoint = std::string(TrimSpace(flags.endpoint)),
      .method = std::string(TrimSpace(flags.method)),
  };
  // An allowlist is decided by its entries: a list with none left, however
  // it was typed, leaves the endpoint's own authority in place.
  if (base::List<std::string> allowlist = SplitList(flags.allowlist); !allowlist.empty()) {
    // Assigned only on this branch, so that an absent allowlist stays distinct from a decided one:
    // "a.example, ,b.example" decides two entries, while " , ," never gets here.
    d.allowlist = allowlist.vector();
  }
  return d;
}

// Data moves one way through four stages: parse, deduplicate, resolve, compare. Each stage
// consumes the vector of the one before, so a step added in between must work on the vector that
// is live at that point. Open decisions are not errors here; they come back as blockers, and only
// an unreadable document or registry fails the call.
base::Result<CandidateFindings> FindCandidates(std::string_view source, std::string data,
                                               std::string_view shown_from,
                                               const catalogimport::Decisions& decisions,
                                               std::string_view registry_path,
                                               fsutil::FileSystem& fs) {
  base::Result<std::vector<catalogimport::Candidate>> cands = catalogimport::Parse(source, data);
  // From here on the candidates stand for the document, and each stage hands
  // them on rather than copying them, so that a document with many
  // operations is not held several times over while its report is written.
  std::string().swap(data);  // assigning an empty text would keep the buffer
  if (!cands) {
    // The document is named, as every other reader names the file it read.
    return base::Error::Wrap(Sprintf("%s: %s", ShownPath(shown_from), cands.error().Message()),
                             {cands.error()});
  }
  // The dropped duplicates take no part in resolution or comparison. They are kept aside and join
  // the findings at the end, where PlanApply looks for conflicts among them.
  auto [kept, duplicates] = catalogimport::Deduplicate(*std::move(cands));
  std::vector<catalogimport::Candidate> resolved;
  resolved.reserve(kept.size());
  std::map<std::string, std::vector<catalogimport::Decision>> blockers;
  for (catalogimport::Candidate& c : kept) {
    auto [r, open] = std::move(c).Resolve(decisions);
    // The id is read from `r` before the next line moves it away; in the other order the key would
    // come from a moved-from string. The assignment replaces an earlier value, so it counts on the
    // ids being distinct after deduplication. Candidates with nothing open get no entry at all.
    if (!open.empty()) blockers[r.capability_id] = std::move(open);
    resolved.push_back(std::move(r));
  }
  // The loop has moved the contents out, but the vector still holds the emptied elements.
  // Assigning a new vector frees that storage before the comparison, where clear() would keep the
  // capacity.
  kept = std::vector<catalogimport::Candidate>();

  // The trimmed path decides, so a --registry of blanks counts as none given.
  CandidateFindings found{.compared = !TrimSpace(registry_path).empty()};
  if (found.compared) {
    base::Result<capability::CapabilityFile> file =
        capability::LoadCapabilityFile(registry_path, true, fs);
    if (!file) return file.error();
    found.candidates = catalogimport::Compare(std::move(resolved), RegisteredFromFile(*file));
  } else {
    // The comparison still runs, against an empty list, because the later steps read candidates in
    // the form of a Comparison. The statuses it sets would describe a registry nobody named, so
    // the next line blanks them.
    found.candidates = catalogimport::Compare(std::move(resolved), {});
    for (Comparison& c : found.candidates) c.status.clear();
    found.notes.push_back(
        "no --registry was given, so no candidate was compared against a registration");
  }
  found.duplicates = std::move(duplicates);
  found.blockers = CollectBlockers(blockers);
  return found;
}

std::vector<catalogimport::Registered> RegisteredFromFile(const capability::CapabilityFile& file) {
  std::vector<catalogimport::Registered> out;
  for (const capability::CapabilityEntry& e : file.capabilities) {
    // A copy, so that the default below can be filled in without changing the loaded file, which
    // is const here. Without the default, a candidate with the action "invoke" would be compared
    // against an empty list.
    std::vector<std::string> actions = e.actions.vector();
    // A capability registered without actions behaves as invoke.
    if (actions.empty()) actions = {"invoke"};
    out.push_back({.capability_id = e.capability_id,
                   .version = e.version,
                   .connector = e.connector,
                   .endpoint = e.endpoint,
                   .method = e.method,
                   .risk_tier = e.risk_tier,
                   .data_class = e.data_class,
                   .actions = std::move(actions),
                   .resource_id = e.resource_id,
                   .egress_allowlist = e.egress_allowlist.vector(),
                   .owner = e.owner});
  }
  return out;
}

// Flattens the map into one row per open decision: {"a": [owner, tier], "b": [owner]} gives
// a/owner, a/tier, b/owner. The order comes from the map and the inner vectors, so equal input
// gives an equal report.
std::vector<ImportBlocker> CollectBlockers(
    const std::map<std::string, std::vector<catalogimport::Decision>>& by_id) {
  std::vector<ImportBlocker> out;
  for (const auto& [id, decisions] : by_id) {  // std::map: ids ascending
    for (const catalogimport::Decision& d : decisions) out.push_back({id, d.field, d.reason.str()});
  }
  return out;
}

// The two parses at the top serve only as checks: their results are dropped, and the entry stores
// text. They run before anything is built, so a refused candidate leaves no half-filled entry.
base::Result<capability::CapabilityEntry> EntryFromImportCandidate(
    base::Time at, const catalogimport::Candidate& c) {
  if (base::Result<types::ConnectorKind> k = capability::ParseConnector(c.connector); !k)
    return k.error();
  if (base::Result<types::RiskTier> t = types::ParseRiskTier(base::text::ToUpper(c.risk_tier));
      !t) {
    return t.error();
  }
  capability::CapabilityEntry e;
  e.capability_id = std::string(TrimSpace(c.capability_id));
  e.version = std::string(TrimSpace(c.version));
  e.kind = "tool";
  e.risk_tier = base::text::ToUpper(TrimSpace(c.risk_tier));
  e.owner = std::string(TrimSpace(c.owner));
  // Records where the entry came from: a candidate whose source is "kong" is stored as
  // "import:kong".
  e.source = "import:" + c.source;
  e.data_class = std::string(TrimSpace(c.data_class));
  // Assigned only when there is something to store, so an empty list leaves the field at its
  // default. The actions below follow the same rule.
  if (!c.egress_allowlist.empty()) e.egress_allowlist = c.egress_allowlist;
  e.endpoint = std::string(TrimSpace(c.endpoint));
  e.method = std::string(TrimSpace(c.method));
  // Fixed for every imported entry, whatever the document or the flags say; no field of the
  // candidate can switch it off.
  e.requires_review = true;
  e.custody = "inline";
  e.connector = std::string(TrimSpace(c.connector));
  if (!c.actions.empty()) e.actions = c.actions;
  e.resource_id = std::string(TrimSpace(c.resource_id));
  e.registered_at = at;
  return e;
}

// A candidate passes three checks in turn: the conversion to an entry, the registry's validation,
// and the lookup of its resource. The first failure ends its turn, so this function adds at most
// one refusal per candidate. Refusals are appended, which leaves those already in the list in
// front.
std::vector<CandidateWrite> CollectCandidateWrites(const std::vector<Comparison>& candidates,
                                                   const std::set<std::string>& known_resources,
                                                   base::Time now, std::string_view registry_path,
                                                   std::vector<std::string>& refusals) {
  std::vector<CandidateWrite> writes;
  // The skip names the two statuses of registered ids, so any other status, a blank one included,
  // goes on to the checks.
  for (const Comparison& cmp : candidates) {
    // An existing registration is shown, never written over.
    if (cmp.status == catalogimport::kStatusChange ||
        cmp.status == catalogimport::kStatusUnchanged) {
      continue;
    }
    const catalogimport::Candidate& c = cmp.candidate;
    base::Result<capability::CapabilityEntry> e = EntryFromImportCandidate(now, c);
    if (!e) {
      // The text must start with the capability id and ": ", because RefusedCandidates cuts the id
      // out at that point. The other refusals keep to the same form.
      refusals.push_back(Sprintf("%s: %v", c.capability_id, e.error()));
      continue;
    }
    // Only the outcome matters; the converted capability is dropped and the entry itself is what
    // gets written.
    if (base::Result<types::Capability> ok = capability::CapabilityFromEntry(*e); !ok) {
      refusals.push_back(Sprintf("%s: %v", c.capability_id, ok.error()));
      continue;
    }
    std::string resource(TrimSpace(c.resource_id));
    // A blank resource names nothing and passes. The id is trimmed here, as PlanApply trims the
    // known ones, so stray spaces on either side do not cause a refusal.
    if (!resource.empty() && !known_resources.contains(resource)) {
      refusals.push_back(
          Sprintf("%s: names resource %q, which %s does not register; register the resource first "
                  "(tevuctl resource add), because a capability that touches a resource nobody "
                  "registered cannot be reviewed",
                  c.capability_id, resource, registry_path));
      continue;
    }
    // The pointer refers to an element of `candidates`. Growing, moving elements out of or
    // destroying that vector while the writes are in use would leave it stale.
    writes.push_back({*std::move(e), &c});
  }
  return writes;
}

// Refusals are not errors here: a plan comes back even when it has some, with `merged` filled in
// all the same. A caller therefore has to look at `refusals` before it saves.
base::Result<ApplyPlan> PlanApply(const CandidateCommand& command, std::string_view registry_path,
                                  const std::vector<Comparison>& candidates,
                                  const std::vector<catalogimport::Duplicate>& duplicates,
                                  const std::vector<ImportBlocker>& blockers,
                                  fsutil::FileSystem& fs, const base::Clock& clock) {
  // This read is the state written back: a change after it refuses the save.
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(registry_path, true, fs);
  if (!file) return file.error();
  std::set<std::string> known;
  for (const capability::ResourceEntry& r : file->resources)
    known.emplace(TrimSpace(r.resource_id));

  ApplyPlan plan;
  for (const catalogimport::Duplicate& d : duplicates) {
    // A duplicate without a conflict is only reported and does not stop an apply.
    if (!d.conflict) continue;
    plan.refusals.push_back(
        Sprintf("%s: %s with different registrations, and the registry would refuse the second; %s",
                d.capability_id, command.twice, d.reason));
  }
  for (const ImportBlocker& b : blockers) {
    plan.refusals.push_back(Sprintf("%s: %s", b.capability_id, b.reason));
  }
  // One time for every entry of the run.
  const base::Time now = clock.Now().UTC();
  // Runs after the two loops above because it appends to the same list. A candidate with an open
  // decision is still examined, so it can be refused twice; RefusedCandidates counts it once.
  plan.writes = CollectCandidateWrites(candidates, known, now, registry_path, plan.refusals);

  // Starts from what the registry holds, so existing capabilities, resources and the tenant
  // survive the save. `loaded_sum` has to come from this same read, since the refusal of a
  // registry changed in the meantime rests on it.
  plan.merged = capability::CapabilityFile{.schema = std::string(capability::kCapabilityFileSchema),
                                           .capabilities = file->capabilities.vector(),
                                           .tenant_id = file->tenant_id,
                                           .resources = file->resources,
                                           .loaded_sum = file->loaded_sum};
  std::vector<capability::CapabilityEntry>& all = plan.merged.capabilities.vector();
  // Copied rather than moved, because `plan.writes` keeps its entries for the caller.
  for (const CandidateWrite& w : plan.writes) all.push_back(w.entry);
  capability::SortCapabilityEntries(all);
  return plan;
}

// Counts candidates, not reasons: three refusals about two ids print "refused 2 candidates".
int RefuseApply(const CandidateCommand& command, Io& io, const std::vector<std::string>& refusals,
                std::string_view registry_path) {
  io.err << Sprintf("%srefused %s; nothing was written to %s\n", command.prefix,
                    Plural(RefusedCandidates(refusals), "candidate", "candidates"), registry_path);
  return 1;
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

int64_t RefusedCandidates(const std::vector<std::string>& refusals) {
  std::set<std::string_view> ids;
  // The views point into `refusals`, which outlives the set. "a: x", "a: y" and "b: z" give the
  // ids a and b, so 2. A text without ": " counts whole, because find then returns npos.
  for (const std::string& r : refusals) ids.insert(std::string_view(r).substr(0, r.find(": ")));
  return static_cast<int64_t>(ids.size());
}

std::string OrDash(std::string_view s) {
  // Blankness is judged on the trimmed text, but a value that is not blank comes back untrimmed.
  return TrimSpace(s).empty() ? std::string("-") : std::string(s);
}

void PrintReportHead(std::string_view source, std::string_view from, std::string_view registry,
                     std::ostream& out) {
  out << "source:      " << source << " from " << from << "\n";
  if (registry.empty()) {
    out << "registry:    (none given; no comparison was run)\n";
  } else {
    out << "registry:    " << registry << "\n";
  }
}

void PrintCandidateBlocks(const std::vector<Comparison>& candidates, std::ostream& out) {
  for (const Comparison& cmp : candidates) {
    const catalogimport::Candidate& c = cmp.candidate;
    // Both headings are printed even when their lists are empty, so a candidate takes up at least
    // two lines.
    out << "inferred:    " << c.capability_id << "\n";
    for (const catalogimport::Finding& f : c.inferred) {
      out << Sprintf("               %s = %q  <- %s\n", f.field, f.value, f.basis);
    }
    out << "must decide: " << c.capability_id << "\n";
    for (const catalogimport::Decision& d : c.must_decide) {
      out << Sprintf("               %s: %s\n", d.field, d.reason);
    }
  }
}

void PrintDuplicates(const std::vector<catalogimport::Duplicate>& duplicates, std::ostream& out) {
  for (const catalogimport::Duplicate& d : duplicates) {
    out << Sprintf("%s: %s (kept %s, dropped %s)\n", d.conflict ? "CONFLICT" : "duplicate",
                   d.capability_id, d.kept, d.dropped);
    if (!d.reason.empty()) out << "               " << d.reason << "\n";
  }
}

void PrintChangeBlock(const Comparison& cmp, std::ostream& out) {
  // Returns before the heading, so that it never stands without changes below it.
  if (cmp.changes.empty()) return;
  out << Sprintf(
      "change:      %s is already registered; the suggestion would change it and is NOT "
      "written\n",
      cmp.candidate.capability_id);
  for (const catalogimport::Change& ch : cmp.changes) {
    out << Sprintf("               %s: %q -> %q\n", ch.field, ch.was, ch.now);
  }
}

void PrintWarnings(const Comparison& cmp, std::ostream& out) {
  for (const catalogimport::Warning& w : cmp.warnings) {
    out << Sprintf("WARNING:     %s %s: %s\n", cmp.candidate.capability_id, w.rule, w.detail);
  }
}

void PrintRefused(const std::vector<ImportBlocker>& blockers,
                  const std::vector<std::string>& refusals, std::ostream& out) {
  for (const ImportBlocker& b : blockers) {
    out << Sprintf("refused:     %s %s: %s\n", b.capability_id, b.field, b.reason);
  }
  // These strings already begin with their candidate's id and are printed as they are, while a
  // blocker's line is put together from its fields.
  for (const std::string& s : refusals) out << "refused:     " << s << "\n";
}

void PrintNotes(const std::vector<std::string>& notes, std::ostream& out) {
  for (const std::string& n : notes) out << "note:        " << n << "\n";
}

void PrintWrote(int64_t written, std::string_view registry, std::ostream& out) {
  out << "wrote:       " << Plural(written, "capability", "capabilities") << " to " << registry
      << "\n";
}

// The text points at refusals "above", so it belongs after PrintRefused on the same stream.
void PrintStopped(std::ostream& out) {
  out << "not written: the refusals above stopped --apply; nothing was written\n";
}

}  // namespace tevu::tevuctl::catalog
