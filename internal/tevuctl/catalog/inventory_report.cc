// The report every inventory run ends with, in JSON and in text.
#include <ostream>

#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/catalog/inventory.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::catalog {

using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;
using catalogimport::Comparison;

// Turns a filled InventoryReport into output, either as a JSON document through the field codec
// below or as text made of a head, a table of candidates and detail blocks. PrintInventoryReport
// picks the shape and PrintText writes the parts in a fixed order. Nothing here changes the
// report, so applied, written and refusals must hold their final values before printing, as
// ApplyInventory arranges.
const base::json::RecordCodec<InventoryReport>& JsonCodec(const InventoryReport*) {
  using base::json::kOmitEmpty;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Fields without kOmitEmpty appear even at their zero value: a run without a registry
  // still says "compared": false.
  static const base::json::RecordCodec<InventoryReport> codec(
      "tevuctl.inventoryReport", {
                                     {"source", &InventoryReport::source},
                                     {"from", &InventoryReport::from},
                                     {"compared", &InventoryReport::compared},
                                     {"registry", &InventoryReport::registry, kOmitEmpty},
                                     {"applied", &InventoryReport::applied},
                                     {"written", &InventoryReport::written},
                                     {"candidates", &InventoryReport::candidates},
                                     {"duplicates", &InventoryReport::duplicates, kOmitEmpty},
                                     {"blockers", &InventoryReport::blockers, kOmitEmpty},
                                     {"refusals", &InventoryReport::refusals, kOmitEmpty},
                                     {"recipe", &InventoryReport::recipe, kOmitEmpty},
                                     {"notes", &InventoryReport::notes, kOmitEmpty},
                                 });
  return codec;
}

namespace {

// The endpoint, else the allowlist an export's host was carried into.
std::string Destination(const catalogimport::Candidate& c) {
  // Trimming only decides whether the endpoint counts as blank; the text itself is returned as
  // stored. With a blank endpoint and the allowlist {"h.example:9000"} the column shows
  // h.example:9000, and with both empty it shows "-".
  if (!TrimSpace(c.endpoint).empty()) return c.endpoint;
  return OrDash(Join(c.egress_allowlist, ","));
}

void PrintText(const InventoryReport& r, std::ostream& out) {
  PrintReportHead(r.source, r.from, r.registry, out);
  out << "candidates:  " << r.candidates.size() << "\n";
  {
    // Column widths depend on all rows, so the table has to be flushed before the blocks below
    // write to the same stream. With a padding of 2 the STATUS column is 8 wide, so "?" is
    // followed by seven spaces.
    base::tabwriter::Writer tw(out, 0, 8, 2, ' ', 0);
    tw.Write(
        "STATUS\tCAPABILITY_ID\tCONNECTOR\tOPERATION\tTIER\tDATA CLASS\tACTIONS\tDESTINATION\n");
    for (const Comparison& cmp : r.candidates) {
      const catalogimport::Candidate& c = cmp.candidate;
      // A candidate has no status when no registry was compared, and "?" keeps its first column
      // from being blank.
      tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", cmp.status.empty() ? "?" : cmp.status,
                       c.capability_id, c.connector, OrDash(c.method), c.risk_tier, c.data_class,
                       Join(c.actions, ","), Destination(c)));
    }
    (void)tw.Flush();  // a failed stream is reported by the command's last step
  }
  PrintCandidateBlocks(r.candidates, out);
  PrintDuplicates(r.duplicates, out);
  // Each candidate's warnings, then its changes.
  for (const Comparison& cmp : r.candidates) {
    PrintWarnings(cmp, out);
    PrintChangeBlock(cmp, out);
  }
  PrintRefused(r.blockers, r.refusals, out);
  if (!r.recipe.empty()) {
    out << "enforce:     block the destinations above, then wire the path: " << r.recipe
        << " (see docs/runbooks/ESTATE-WIRING.md)\n";
  }
  PrintNotes(r.notes, out);
  // The order matters: a refused apply also has applied false, so refusals are tested before the
  // dry-run line, which would otherwise tell the operator to pass the flag already given.
  // ApplyInventory prints with applied set only after its save succeeded.
  if (r.applied) {
    PrintWrote(r.written, r.registry, out);
  } else if (!r.refusals.empty()) {
    PrintStopped(out);
  } else {
    out << "dry run:     nothing written; pass --apply to register the candidates whose "
           "decisions are resolved\n";
  }
}

}  // namespace

void PrintInventoryReport(const InventoryReport& report, bool json_out, Io& io) {
  if (!json_out) {
    PrintText(report, io.out);
    return;
  }
  WriteJSONDocument(io, kInventoryCommand.prefix, report);
}

}  // namespace tevu::tevuctl::catalog
