// The `inventory` command: the source word, the flags, and the run that joins
// reading the export, the reader, resolution, comparison and the report.
#include "internal/tevuctl/catalog/inventory.h"

#include <limits>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/args.h"

namespace tevu::tevuctl::catalog {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Runs one already validated source word: binds the flags to a request, parses them and hands the
// request to RunInventory. Status 0 answers a help request and 2 a usage error; otherwise the
// status is RunInventory's. The source must arrive trimmed and in lower case, as CmdInventory
// passes it, because InventoryRecipePath compares it exactly.
int CmdInventoryFrom(std::string_view source, std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("inventory " + std::string(source),
                          base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  InventoryRequest req;
  req.source = std::string(source);
  // Each registration hands the flag set a pointer into req, so req has to outlive the Parse call
  // below, and a field holds its default unless the flag is given.
  fs.StringVar(&req.from, "from", "",
               "the JSON export the client's own CLI produced (a file; this command never opens a "
               "network connection)");
  fs.StringVar(&req.registry, "registry", "",
               "registry file to compare against, and to write to with --apply (created if it "
               "does not exist)");
  fs.StringVar(&req.owner, "owner", "",
               "accountable person for every candidate this run writes; no inventory names one");
  fs.StringVar(&req.data_class, "data-class", "",
               "the class a person declares for candidates whose class the export does not "
               "declare (public, internal, pii, phi, financial)");
  fs.StringVar(&req.tier, "tier", "",
               "the tier a person declares for every candidate, replacing the R4 guess (R0..R4)");
  fs.StringVar(&req.resource, "resource", "",
               "resource id for candidates the export does not bind to one");
  fs.StringVar(&req.allowlist, "allowlist", "",
               "comma-separated destinations that replace the endpoint's own authority");
  fs.StringVar(&req.endpoint, "endpoint", "",
               "the destination to register candidates against when the export names none or "
               "names only a host");
  fs.StringVar(&req.method, "method", "",
               "the registered operation every candidate would run (one printable token, no "
               "whitespace; for the cli connector, the command name); an inventory names none, "
               "and a registration at R2+ without one is refused");
  fs.StringVar(&req.connector, "connector", "",
               "the surface every candidate is reached through (default: cli for aws/azure/gcp, "
               "http for okta/entra)");
  fs.BoolVar(&req.apply, "apply", false,
             "register the candidates whose every operator decision is resolved; without it "
             "nothing is written");
  fs.BoolVar(&req.json_out, "json", false,
             "print the candidates, their annotations, the diff and the refusals as one JSON "
             "object");
  fs.StringVar(&req.recipes, "recipes", "deploy/recipes",
               "directory of egress-block recipes to point at, so an observed capability can be "
               "made enforced");
  // Parse reports a help request as an error too, so ErrHelp is told apart here and ends with 0.
  // Nothing is printed at this point; the flag set has io.err for its output.
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  // A leftover word is refused rather than ignored: `inventory aws export.json` ends with 2 and
  // points to --from.
  if (fs.NArg() > 0) {
    io.err << "tevuctl inventory " << source << ": unexpected argument " << ShownValue(fs.Arg(0))
           << ": takes no positional arguments; name the export with --from\n";
    return 2;
  }
  return RunInventory(req, io);
}

}  // namespace

// Joins the recipe directory and the file name for a source. "deploy/recipes/" with "aws" gives
// "deploy/recipes/aws-security-group.md"; a blank directory gives the bare file name, and an
// unlisted source gives an empty string. A new source needs its own line here, or its report
// carries no recipe.
std::string InventoryRecipePath(std::string_view dir, std::string_view source) {
  std::string_view file;
  if (source == "aws") file = "aws-security-group.md";
  if (source == "azure") file = "azure-nsg.md";
  if (source == "gcp") file = "gcp-vpc-firewall.md";
  if (source == "okta" || source == "entra") file = "forward-proxy.md";
  if (file.empty()) return "";
  if (TrimSpace(dir).empty()) return std::string(file);
  return std::string(base::text::TrimRight(TrimSpace(dir), "/")) + "/" + std::string(file);
}

// Checks the request, reads the export, resolves candidates, then either applies or prints. A
// request refused before the read returns 2; a failed read or a failed candidate search returns 1.
int RunInventory(const InventoryRequest& req, Io& io, const InventorySeams& seams) {
  if (TrimSpace(req.from).empty()) {
    return Fail(kInventoryCommand, io,
                "--from is required (the JSON export the client's CLI produced)", 2);
  }
  if (req.apply && TrimSpace(req.registry).empty()) {
    return Fail(kInventoryCommand, io,
                "--apply writes through the registry, so --registry is required", 2);
  }
  // The parsed kind is dropped, since this only rejects a bad name before any file is read; the
  // text itself stays in req. A value of blanks counts as not given.
  if (!TrimSpace(req.connector).empty()) {
    if (base::Result<types::ConnectorKind> k = capability::ParseConnector(req.connector); !k) {
      return Fail(kInventoryCommand, io, k.error().Message(), 2);
    }
  }
  // The trimmed copy is used for the output check, the read, the messages and the report, so they
  // all refer to the same path.
  const std::string from(TrimSpace(req.from));
  if (req.apply) {
    // The registry an apply writes is judged before the export is read: it
    // is a file of its own, never the export.
    const RunInput inputs[] = {{"from", from}};
    if (base::Result<void> ok = CheckOutputFlag("registry", req.registry, inputs, io.fs); !ok) {
      return Fail(kInventoryCommand, io, ok.error().Message(), 2);
    }
  }
  // Only a regular file is read, so a FIFO or a device cannot hold the
  // command open.
  base::Result<std::string> data =
      fsutil::ReadFileAtMost(from, std::numeric_limits<size_t>::max() - 1, io.fs);
  if (!data)
    return Fail(kInventoryCommand, io,
                Errorf("read %s: %w", ShownPath(from), data.error()).Message(), 1);
  // The export text is moved into the call, so data must not be read after this.
  base::Result<CandidateFindings> found =
      FindCandidates(req.source, *std::move(data), from, DecisionsFromFlags(DecisionFlagsOf(req)),
                     req.registry, io.fs);
  if (!found) return Fail(kInventoryCommand, io, found.error().Message(), 1);
  // The lists are moved out of found, which is spent from here on; later code works from report.
  InventoryReport report{
      .source = req.source,
      .from = from,
      .compared = found->compared,
      .registry = std::string(TrimSpace(req.registry)),
      .candidates = std::move(found->candidates),
      .duplicates = std::move(found->duplicates),
      .blockers = std::move(found->blockers),
      .recipe = InventoryRecipePath(req.recipes, req.source),
      .notes = std::move(found->notes),
  };
  // Added before the branch below, so the note is in the report whether the run applies or prints.
  report.notes.push_back(
      "an inventory records an object, not an operation: every candidate is suggested at the "
      "HIGHEST tier (R4) with invoke until a person declares the tier, the operation and the "
      "destination");
  // ApplyInventory decides the status of an apply. A run without --apply returns 0 even if the
  // report lists blockers.
  if (req.apply) return ApplyInventory(report, req, io, seams);
  PrintInventoryReport(report, req.json_out, io);
  return 0;
}

// Takes the source word from args[0] and passes the rest on as flags. A missing or unknown source
// goes to io.err with 2, while help goes to io.out with 0.
int CmdInventory(std::span<const std::string> args, Io& io) {
  const std::string vocabulary = catalogimport::InventorySourceVocabulary();
  if (args.empty()) {
    io.err << "tevuctl inventory: expected one of " << vocabulary << "\n";
    return 2;
  }
  if (IsHelpWord(args[0])) {
    io.out << "usage: tevuctl inventory aws|azure|gcp|okta|entra --from <file> [flags]\n"
              "each source's flags: tevuctl inventory <source> -h\n";
    return 0;
  }
  // Case and surrounding blanks are forgiven, so " AWS" becomes "aws". The error below still
  // quotes args[0] as it was typed.
  std::string source = base::text::ToLower(TrimSpace(args[0]));
  if (!catalogimport::IsInventorySource(source)) {
    io.err << Sprintf(
        "tevuctl inventory: unknown source %q (want one of %s); an interface description is "
        "read by %q, not by this command\n",
        args[0], vocabulary, "tevuctl import");
    return 2;
  }
  // args holds at least one element here, so subspan(1) is valid and may be empty; a bare
  // `inventory aws` then fails in RunInventory for lack of --from.
  return CmdInventoryFrom(source, args.subspan(1), io);
}

}  // namespace tevu::tevuctl::catalog
