// The report every import run ends with, in JSON and in text.
#include <algorithm>
#include <ostream>
#include <set>

#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::catalog {

using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;
using catalogimport::Comparison;

const base::json::RecordCodec<ImportReport>& JsonCodec(const ImportReport*) {
  using base::json::kOmitEmpty;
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

namespace {

void PrintText(const ImportReport& r, std::ostream& out) {
  PrintReportHead(r.source, r.from, r.registry, out);
  if (!r.catalogue.empty()) out << "catalogue:   " << r.catalogue << "\n";
  out << "candidates:  " << r.candidates.size() << "\n";
  {
    base::tabwriter::Writer tw(out, 0, 8, 2, ' ', 0);
    tw.Write(
        "STATUS\tCAPABILITY_ID\tCONNECTOR\tMETHOD\tTIER\tDATA "
        "CLASS\tACTIONS\tRESOURCE\tENDPOINT\n");
    for (const Comparison& cmp : r.candidates) {
      const catalogimport::Candidate& c = cmp.candidate;
      tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
                       cmp.status.empty() ? "?" : cmp.status, c.capability_id, c.connector,
                       OrDash(c.method), c.risk_tier, c.data_class, Join(c.actions, ","),
                       OrDash(c.resource_id), OrDash(c.endpoint)));
    }
    (void)tw.Flush();  // a failed stream is reported by the command's last step
  }
  PrintCandidateBlocks(r.candidates, out);
  PrintDuplicates(r.duplicates, out);
  // Every change block comes before any warning.
  for (const Comparison& cmp : r.candidates) PrintChangeBlock(cmp, out);
  for (const Comparison& cmp : r.candidates) PrintWarnings(cmp, out);
  PrintRefused(r.blockers, r.refusals, out);
  PrintNotes(r.notes, out);

  int64_t changed =
      std::count_if(r.candidates.begin(), r.candidates.end(),
                    [](const Comparison& c) { return c.status == catalogimport::kStatusChange; });
  std::string not_written = Sprintf(
      "not written: %s the registry already holds; a registration change is an operator "
      "decision, not an import\n",
      Plural(changed, "change", "changes"));
  if (r.applied) {
    PrintWrote(r.written, r.registry, out);
    if (changed > 0) out << not_written;
    if (!r.catalogue.empty() && r.catalogue_entries > 0) {
      out << "catalogue:   " << Plural(r.catalogue_entries, "capability", "capabilities")
          << " marked requestable in " << r.catalogue << "\n";
    }
  } else if (!r.refusals.empty()) {
    PrintStopped(out);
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
  WriteJSONDocument(io, kImportCommand.prefix, report);
}

}  // namespace tevu::tevuctl::catalog
