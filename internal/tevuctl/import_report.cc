// The report every import run ends with, in JSON and in text, and the pieces
// the import and inventory commands share to fill it.
#include <algorithm>
#include <ostream>
#include <set>

#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/import.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl {

using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;
using catalogimport::Comparison;

// The pointer argument is never read; its type alone picks the overload. The codec is a
// function-local static, built once on the first call and handed out by reference from then on.
const base::json::RecordCodec<ImportBlocker>& JsonCodec(const ImportBlocker*) {
  static const base::json::RecordCodec<ImportBlocker> codec(
      "tevuctl.importBlocker", {
                                   {"capability_id", &ImportBlocker::capability_id},
                                   {"field", &ImportBlocker::field},
                                   {"reason", &ImportBlocker::reason},
                               });
  return codec;
}

const base::json::RecordCodec<ImportReport>& JsonCodec(const ImportReport*) {
  using base::json::kOmitEmpty;
  // The keys are what readers of the JSON see, so renaming one changes the command's output.
  // Counts such as written and catalogue_entries carry no kOmitEmpty, so a zero shows as a zero
  // and not as a missing key.
  static const base::json::RecordCodec<ImportReport> codec(
      "tevuctl.importReport", {
                                  {"source", &ImportReport::source},
                                  {"from", &ImportReport::from},
                                  {"compared", &ImportReport::compared},
                                  {"registry", &ImportReport::registry, kOmitEmpty},
                                  {"catalogue", &ImportReport::catalogue, kOmitEmpty},
                                  {"dry_run", &ImportReport::dry_run},
                                  {"applied", &ImportReport::applied},
                                  {"written", &ImportReport::written},
                                  {"catalogue_entries", &ImportReport::catalogue_entries},
                                  {"candidates", &ImportReport::candidates},
                                  {"duplicates", &ImportReport::duplicates, kOmitEmpty},
                                  {"blockers", &ImportReport::blockers, kOmitEmpty},
                                  {"refusals", &ImportReport::refusals, kOmitEmpty},
                                  {"notes", &ImportReport::notes, kOmitEmpty},
                              });
  return codec;
}

// Entries keep the file's order and are not merged, so two entries with one capability_id give two
// records.
std::vector<catalogimport::Registered> RegisteredFromFile(const CapabilityFile& file) {
  std::vector<catalogimport::Registered> out;
  for (const CapabilityEntry& e : file.capabilities) {
    // A copy, since the file is const: the default is filled in here and the list is then moved
    // into the record.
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

// Flattens the map to one blocker per decision, repeating the id: {a: [d1, d2], b: []} gives two
// blockers for a and none for b. Decisions keep their order within an id.
std::vector<ImportBlocker> CollectBlockers(
    const std::map<std::string, std::vector<catalogimport::Decision>>& by_id) {
  std::vector<ImportBlocker> out;
  for (const auto& [id, decisions] : by_id) {  // std::map: ids ascending
    for (const catalogimport::Decision& d : decisions) out.push_back({id, d.field, d.reason});
  }
  return out;
}

// Only 1 takes the singular, so 0 reads as "0 changes". Both forms are passed in whole because
// capabilities cannot be made from capability by adding an s.
std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

// Counts candidates, not refusals: the text before the first ": " is taken as the id, and the set
// drops repeats. The refusals "a: x", "a: y" and "b: z" give 2.
int64_t RefusedCandidates(const std::vector<std::string>& refusals) {
  std::set<std::string_view> ids;
  // Without a ": " find returns npos and the whole string becomes the id. The views point into
  // refusals, which outlives the set.
  for (const std::string& r : refusals) ids.insert(std::string_view(r).substr(0, r.find(": ")));
  return static_cast<int64_t>(ids.size());
}

namespace {

// Whitespace alone counts as empty, but any other value comes back untrimmed. The dash keeps a
// blank cell visible in the table.
std::string OrDash(std::string_view s) {
  return TrimSpace(s).empty() ? std::string("-") : std::string(s);
}

// Both headings are printed even when their lists are empty, so a candidate with nothing left to
// decide still shows a bare "must decide" line.
void PrintCandidateBlock(const Comparison& cmp, std::ostream& out) {
  const catalogimport::Candidate& c = cmp.candidate;
  out << "inferred:    " << c.capability_id << "\n";
  for (const catalogimport::Finding& f : c.inferred) {
    out << Sprintf("               %s = %q  <- %s\n", f.field, f.value, f.basis);
  }
  out << "must decide: " << c.capability_id << "\n";
  for (const catalogimport::Decision& d : c.must_decide) {
    out << Sprintf("               %s: %s\n", d.field, d.reason);
  }
}

void PrintDuplicates(const std::vector<catalogimport::Duplicate>& dups, std::ostream& out) {
  for (const catalogimport::Duplicate& d : dups) {
    out << Sprintf("%s: %s (kept %s, dropped %s)\n", d.conflict ? "CONFLICT" : "duplicate",
                   d.capability_id, d.kept, d.dropped);
    if (!d.reason.empty()) out << "               " << d.reason << "\n";
  }
}

void PrintChangeBlock(const Comparison& cmp, std::ostream& out) {
  if (cmp.changes.empty()) return;
  out << Sprintf(
      "change:      %s is already registered; the suggestion would change it and is NOT "
      "written\n",
      cmp.candidate.capability_id);
  for (const catalogimport::Change& ch : cmp.changes) {
    out << Sprintf("               %s: %q -> %q\n", ch.field, ch.was, ch.now);
  }
}

void PrintText(const ImportReport& r, std::ostream& out) {
  out << "source:      " << r.source << " from " << r.from << "\n";
  if (r.registry.empty()) {
    out << "registry:    (none given; no comparison was run)\n";
  } else {
    out << "registry:    " << r.registry << "\n";
  }
  if (!r.catalogue.empty()) out << "catalogue:   " << r.catalogue << "\n";
  out << "candidates:  " << r.candidates.size() << "\n";
  {
    // The writer holds its cells back to work out column widths, so it has to be flushed before
    // the blocks below write to the same stream; otherwise the table could come out after them.
    base::tabwriter::Writer tw(out, 0, 8, 2, ' ', 0);
    tw.Write(
        "STATUS\tCAPABILITY_ID\tCONNECTOR\tMETHOD\tTIER\tDATA "
        "CLASS\tACTIONS\tRESOURCE\tENDPOINT\n");
    for (const Comparison& cmp : r.candidates) {
      const catalogimport::Candidate& c = cmp.candidate;
      // Nine cells, in the order of the header above; a column added to one must be added to the
      // other.
      tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
                       cmp.status.empty() ? "?" : cmp.status, c.capability_id, c.connector,
                       OrDash(c.method), c.risk_tier, c.data_class, Join(c.actions, ","),
                       OrDash(c.resource_id), OrDash(c.endpoint)));
    }
    (void)tw.Flush();  // a failed stream is reported by the command's last step
  }
  for (const Comparison& cmp : r.candidates) PrintCandidateBlock(cmp, out);
  PrintDuplicates(r.duplicates, out);
  for (const Comparison& cmp : r.candidates) PrintChangeBlock(cmp, out);
  for (const Comparison& cmp : r.candidates) {
    for (const catalogimport::Warning& w : cmp.warnings) {
      out << Sprintf("WARNING:     %s %s: %s\n", cmp.candidate.capability_id, w.rule, w.detail);
    }
  }
  // Blockers and refusals share one label: a blocker is put together from its three parts, a
  // refusal is printed as it came.
  for (const ImportBlocker& b : r.blockers) {
    out << Sprintf("refused:     %s %s: %s\n", b.capability_id, b.field, b.reason);
  }
  for (const std::string& s : r.refusals) out << "refused:     " << s << "\n";
  for (const std::string& n : r.notes) out << "note:        " << n << "\n";

  // Counts candidates whose status is a change, not the fields that differ: one candidate with
  // three changed fields adds 1.
  int64_t changed =
      std::count_if(r.candidates.begin(), r.candidates.end(),
                    [](const Comparison& c) { return c.status == catalogimport::kStatusChange; });
  std::string not_written = Sprintf(
      "not written: %s the registry already holds; a registration change is an operator "
      "decision, not an import\n",
      Plural(changed, "change", "changes"));
  // applied is tested first, so a run that wrote reports its count even if refusals is not empty.
  // The dry-run ending is what remains when applied is false and there are no refusals.
  if (r.applied) {
    out << "wrote:       " << Plural(r.written, "capability", "capabilities") << " to "
        << r.registry << "\n";
    if (changed > 0) out << not_written;
    if (!r.catalogue.empty() && r.catalogue_entries > 0) {
      out << "catalogue:   " << Plural(r.catalogue_entries, "capability", "capabilities")
          << " marked requestable in " << r.catalogue << "\n";
    }
  } else if (!r.refusals.empty()) {
    out << "not written: the refusals above stopped --apply; nothing was written\n";
  } else {
    if (changed > 0) out << not_written;
    out << "dry run:     nothing written; pass --apply to register the new candidates\n";
  }
}

}  // namespace

void PrintImportReport(const ImportReport& report, bool json_out, Io& io) {
  if (!json_out) {
    PrintText(report, io.out);
    return;
  }
  // The document is encoded in full before anything is written, so a failure here leaves io.out
  // untouched and puts one line on io.err.
  base::Result<std::string> encoded = base::json::Encode(report, IndentedJSON());
  if (!encoded) {
    io.err << "tevuctl import: " << encoded.error().Message() << "\n";
    return;
  }
  io.out << *encoded << "\n";
}

}  // namespace tevu::tevuctl
