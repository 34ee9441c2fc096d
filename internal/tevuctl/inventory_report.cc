// The report every inventory run ends with, in JSON and in text.
#include <ostream>

#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/inventory.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl {

using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;
using catalogimport::Comparison;

// The pointer argument only selects the overload and is never read, so it may be null. The codec
// is built on the first call and lives until the program ends, which makes returning a reference
// valid.
const base::json::RecordCodec<InventoryReport>& JsonCodec(const InventoryReport*) {
  using base::json::kOmitEmpty;
  // Members without kOmitEmpty are written even at their zero value, so a reader always finds
  // applied, written and candidates. The optional lists disappear when empty.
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

std::string OrDash(std::string_view s) {
  // Text of spaces alone counts as blank, but other text is returned as it stands, with its
  // surrounding spaces.
  return TrimSpace(s).empty() ? std::string("-") : std::string(s);
}

// The endpoint, else the allowlist an export's host was carried into.
std::string Destination(const catalogimport::Candidate& c) {
  // A non-blank endpoint wins. Otherwise allowlist hosts a and b print as "a,b", and an empty
  // allowlist prints as "-".
  if (!TrimSpace(c.endpoint).empty()) return c.endpoint;
  return OrDash(Join(c.egress_allowlist, ","));
}

// Prints the table first, then the details by candidate, then duplicates, warnings, changes and
// refusals, and ends with one line saying whether anything was written.
void PrintText(const InventoryReport& r, std::ostream& out) {
  out << "source:      " << r.source << " from " << r.from << "\n";
  if (r.registry.empty()) {
    out << "registry:    (none given; no comparison was run)\n";
  } else {
    out << "registry:    " << r.registry << "\n";
  }
  out << "candidates:  " << r.candidates.size() << "\n";
  {
    // The writer can align columns only once it has the rows, so it has a block of its own and is
    // flushed before the code below writes to the same stream. Without that, the table could come
    // out after later lines.
    base::tabwriter::Writer tw(out, 0, 8, 2, ' ', 0);
    tw.Write(
        "STATUS\tCAPABILITY_ID\tCONNECTOR\tOPERATION\tTIER\tDATA CLASS\tACTIONS\tDESTINATION\n");
    for (const Comparison& cmp : r.candidates) {
      const catalogimport::Candidate& c = cmp.candidate;
      // A candidate with no status shows "?", so its first column is never blank.
      tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", cmp.status.empty() ? "?" : cmp.status,
                       c.capability_id, c.connector, OrDash(c.method), c.risk_tier, c.data_class,
                       Join(c.actions, ","), Destination(c)));
    }
    (void)tw.Flush();  // a failed stream is reported by the command's last step
  }
  for (const Comparison& cmp : r.candidates) {
    const catalogimport::Candidate& c = cmp.candidate;
    out << "inferred:    " << c.capability_id << "\n";
    for (const catalogimport::Finding& f : c.inferred) {
      out << Sprintf("               %s = %q  <- %s\n", f.field, f.value, f.basis);
    }
    // This heading and the one for inferred values are printed for every candidate, even when the
    // list under them is empty.
    out << "must decide: " << c.capability_id << "\n";
    for (const catalogimport::Decision& d : c.must_decide) {
      out << Sprintf("               %s: %s\n", d.field, d.reason);
    }
  }
  for (const catalogimport::Duplicate& d : r.duplicates) {
    // CONFLICT marks the duplicates that make ApplyInventory refuse the run; the others are only
    // reported.
    out << Sprintf("%s: %s (kept %s, dropped %s)\n", d.conflict ? "CONFLICT" : "duplicate",
                   d.capability_id, d.kept, d.dropped);
    if (!d.reason.empty()) out << "               " << d.reason << "\n";
  }
  for (const Comparison& cmp : r.candidates) {
    for (const catalogimport::Warning& w : cmp.warnings) {
      out << Sprintf("WARNING:     %s %s: %s\n", cmp.candidate.capability_id, w.rule, w.detail);
    }
    // Skips only the change block; the warnings of this candidate are already printed.
    if (cmp.changes.empty()) continue;
    out << Sprintf(
        "change:      %s is already registered; the suggestion would change it and is NOT "
        "written\n",
        cmp.candidate.capability_id);
    for (const catalogimport::Change& ch : cmp.changes) {
      out << Sprintf("               %s: %q -> %q\n", ch.field, ch.was, ch.now);
    }
  }
  // Blockers are listed with their field whether or not --apply was given. ApplyInventory also
  // turns each of them into a refusal, which the next loop prints.
  for (const ImportBlocker& b : r.blockers) {
    out << Sprintf("refused:     %s %s: %s\n", b.capability_id, b.field, b.reason);
  }
  for (const std::string& s : r.refusals) out << "refused:     " << s << "\n";
  if (!r.recipe.empty()) {
    out << "enforce:     block the destinations above, then wire the path: " << r.recipe
        << " (see docs/runbooks/ESTATE-WIRING.md)\n";
  }
  for (const std::string& n : r.notes) out << "note:        " << n << "\n";
  // Tested first, since an applied run may have written nothing: when every candidate is already
  // registered, written is 0 and this branch still reports it. Without applied, refusals tell a
  // stopped --apply from a dry run.
  if (r.applied) {
    out << "wrote:       " << Plural(r.written, "capability", "capabilities") << " to "
        << r.registry << "\n";
  } else if (!r.refusals.empty()) {
    out << "not written: the refusals above stopped --apply; nothing was written\n";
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
  base::Result<std::string> encoded = base::json::Encode(report, IndentedJSON());
  if (!encoded) {
    io.err << "tevuctl inventory: " << encoded.error().Message() << "\n";
    return;
  }
  io.out << *encoded << "\n";
}

}  // namespace tevu::tevuctl
