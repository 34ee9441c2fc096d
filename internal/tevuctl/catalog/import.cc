// The `import` command: flags, the checks on their combinations, the pipeline
// that joins reading, parsing, resolution, comparison and the report, and the
// reading of the document itself.
#include "internal/tevuctl/catalog/import.h"

#include <limits>
#include <ostream>
#include <span>

#include "internal/base/flags/flags.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/server.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/capability/entry.h"
#include "internal/catalogimport/compare.h"
#include "internal/fsutil/fsutil.h"
#include "internal/surface/retry/retry.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl::catalog {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// This one test separates network from file throughout the command: what ShownFrom redacts, what
// needs --allow-network, and whether ReadImportSource fetches or opens a file. A further scheme
// would have to be right for all of these.
bool IsURL(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// --from as it may be shown: a URL without user information, query or
// fragment, so that a token typed into it reaches neither output nor logs.
std::string ShownFrom(std::string_view trimmed) {
  return IsURL(trimmed) ? surface::retry::RedactURL(trimmed) : std::string(trimmed);
}

// The proxy the environment names for `u`, as the usual HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY variables (either letter case) say; "" for a
// direct connection. Loopback destinations are never proxied.
std::string ProxyFromEnvironment(const Env& env, const base::url::Url& u) {
  // The upper-case name wins. A variable set to an empty text counts as unset, so the lower-case
  // one is then tried.
  auto get = [&env](std::string_view upper, std::string_view lower) {
    std::string v = env.Get(upper);
    return v.empty() ? env.Get(lower) : v;
  };
  std::string proxy =
      u.scheme == "https" ? get("HTTPS_PROXY", "https_proxy") : get("HTTP_PROXY", "http_proxy");
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty()) return "";
  // Lower-cased to match the NO_PROXY entries, which are lower-cased below; host names do not
  // depend on letter case.
  std::string host = base::text::ToLower(u.Hostname());
  // Comes before the NO_PROXY list, so loopback stays direct even when that list is empty.
  if (host == "localhost" || host.starts_with("127.") || host == "::1") return "";
  for (std::string& entry : base::text::Split(get("NO_PROXY", "no_proxy"), ",")) {
    std::string e = base::text::ToLower(TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return "";
    // Exactly one colon and no bracket means host:port, so "example.com:8080" becomes
    // "example.com". An IPv6 literal such as "::1" has more colons and is kept whole; cutting at
    // its last colon would spoil the address.
    if (size_t colon = e.rfind(':');
        colon != std::string::npos && e.find(']') == std::string::npos && e.find(':') == colon) {
      e = e.substr(0, colon);
    }
    std::string_view bare = base::text::TrimPrefix(e, ".");
    // The leading dot is optional in an entry: "example.com" and ".example.com" both match
    // example.com and api.example.com. The dot put before the suffix keeps "badexample.com" from
    // matching.
    if (host == bare || host.ends_with("." + std::string(bare))) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// A fetch failure without the URL the client wrote into it: the URL shown
// is the redacted one.
base::Error FetchFailure(const std::string& shown, const base::Error& cause) {
  std::string reason = cause.Message();
  // A UrlFailure carries its method and reason as separate fields, so the message can be built
  // again around `shown`. Any other error keeps its own text. The cause stays wrapped either way,
  // so callers can still test for it.
  if (const base::http::UrlFailure* f = base::As<base::http::UrlFailure>(cause)) {
    reason = Sprintf("%s %q: %s", base::http::MethodWord(f->method), shown, f->reason);
  }
  return base::Error::Wrap(Sprintf("fetch %s: %s", shown, reason), {cause});
}

// `raw` is used only to make the request; every message is written with `shown`. Keep the two
// apart when adding an error, or the user information and query of the URL would reach the output.
base::Result<std::string> Fetch(const std::string& raw, const std::string& shown, const Env& env,
                                const ImportSeams& seams) {
  base::Result<base::http::Request> req = base::http::NewRequest("GET", raw);
  // The parser's error is replaced with a fixed text rather than passed on, so that the message
  // names the URL only in its redacted form.
  if (!req) return FetchFailure(shown, base::Error::New("the URL does not parse"));
  // Holds the transport only when this function makes one; a transport from the seams still
  // belongs to the caller. Declared before the client, it is destroyed after it, so the client's
  // reference stays valid.
  std::unique_ptr<base::http::CurlTransport> owned;
  base::http::Transport* transport = seams.transport;
  if (transport == nullptr) {
    // The proxy rules are attached only to the transport made here. One supplied through the seams
    // is used as it comes, without a look at the environment.
    base::Result<std::unique_ptr<base::http::CurlTransport>> t = base::http::CurlTransport::New(
        {.proxy = [env](const base::url::Url& u) { return ProxyFromEnvironment(env, u); }});
    if (!t) return FetchFailure(shown, t.error());
    owned = *std::move(t);
    transport = owned.get();
  }
  // The first URL was checked for its scheme, but a redirect's target is chosen by the server, so
  // the scheme is checked again: a redirect to a file: or ftp: URL ends the fetch with an error.
  base::http::ClientOptions options{
      .follow_redirects = true,
      .max_redirects = 10,
      .check_redirect =
          [](const base::http::Request& next, std::span<const base::http::Request>) {
            if (next.url.scheme != "http" && next.url.scheme != "https") {
              return base::Result<void>(
                  Errorf("redirect to a %q URL refused; only http and https are followed",
                         next.url.scheme));
            }
            return base::Result<void>();
          },
      .timeout = seams.fetch_timeout,
  };
  base::http::Client client(*transport, options);
  // The request's deadline and the client's timeout come from the same value, so a new limit
  // belongs in `seams.fetch_timeout`, not in one of the two places.
  req->deadline = base::http::Deadline(seams.fetch_timeout);
  base::Result<base::http::Response> resp = client.Do(*req);
  if (!resp) return FetchFailure(shown, resp.error());
  // Closes the body on every return below, the refused status and the failed read included. It is
  // declared after `resp`, so it is destroyed first, while the body still exists.
  struct Closer {
    base::http::Body& body;
    ~Closer() { body.Close(); }
  } closer{*resp->body};
  // Nothing but 200 is accepted: a 204 or 206 is refused too, since it does not carry the whole
  // document. The reason phrase is added when the code has one, giving "404 Not Found", and
  // otherwise the number stands alone.
  if (resp->status != 200) {
    std::string_view text = base::http::StatusText(resp->status);
    std::string line = text.empty() ? std::to_string(resp->status)
                                    : std::to_string(resp->status) + " " + std::string(text);
    return Errorf("fetch %s: the server answered %s", shown, line);
  }
  base::Result<std::string> body = base::http::ReadAll(*resp->body, kMaxImportDocumentBytes);
  if (!body) {
    // Going over the limit gets its own message, because trying again cannot help. Other read
    // errors are wrapped with their cause.
    if (base::Is(body.error(), base::http::ErrBodyTooLarge())) {
      return Errorf(
          "the document at %s is larger than %d bytes; an estate document is a declaration, not "
          "a database",
          shown, kMaxImportDocumentBytes);
    }
    return Errorf("read %s: %w", shown, body.error());
  }
  return body;
}

// Returns 0 when the run may go on and 2 after the first refusal, so the order of the checks
// decides which message the operator sees. It may also change the request, so it has to run before
// anything reads `req.requestable`.
int ImportUsageExit(ImportRequest& req, Io& io) {
  auto refuse = [&io](std::string_view msg) { return Fail(kImportCommand, io, msg, 2); };
  if (TrimSpace(req.from).empty()) {
    return refuse("--from is required (a file path, or a URL with --allow-network)");
  }
  if (req.apply && req.dry_run) {
    return refuse("--apply and --dry-run are opposites; --dry-run never writes and --apply does");
  }
  if (req.apply && TrimSpace(req.registry_path).empty()) {
    return refuse("--apply writes through the registry, so --registry is required");
  }
  if (IsURL(req.from) && !req.allow_network) {
    return refuse(
        "--from is a URL and this command does not open a network connection without "
        "--allow-network; the default source is a file, and every importer works offline");
  }
  // Has to come before the test on the next line, or --catalogue without --requestable would skip
  // the tenant check. A --catalogue of blanks is not empty, so it turns the option on and is then
  // refused as missing.
  if (!req.catalogue_path.empty()) req.requestable = true;
  if (!req.requestable) return 0;
  if (TrimSpace(req.catalogue_path).empty()) {
    return refuse(
        "--requestable needs --catalogue <file>: the opt-in is a registration, and it must live "
        "in one");
  }
  if (TrimSpace(req.tenant).empty()) {
    return refuse(
        "--requestable needs --tenant: a requestable capability belongs to a tenant, and an "
        "entry without one would be an opt-in for every tenant");
  }
  return 0;
}

int CmdImportFrom(std::string_view source, std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("import " + std::string(source),
                          base::flags::ErrorHandling::kContinueOnError);
  // Set before parsing, so that what the flag set prints goes to the command's own error stream
  // rather than the process's.
  fs.SetOutput(io.err);
  // The flags below hold pointers into this object, so it must stay in place until Parse has
  // returned; it is moved into RunImport only after that.
  ImportRequest req;
  req.source = std::string(source);
  fs.StringVar(&req.from, "from", "",
               "document to read: a file path, or a URL with --allow-network");
  fs.BoolVar(&req.allow_network, "allow-network", false,
             "permit --from to be a URL; a URL is never fetched without this, and the default "
             "source is a file");
  fs.StringVar(&req.connector, "connector", "",
               "the surface every candidate is reached through (default: http for openapi and "
               "kong, mcp for mcp)");
  fs.StringVar(&req.endpoint, "endpoint", "",
               "the destination to register candidates against when the document names none (an "
               "MCP server URL, for example)");
  fs.StringVar(&req.tenant, "tenant", "",
               "tenant the resources and the requestable-catalogue registration belong to");
  fs.StringVar(&req.registry_path, "registry", "",
               "registry file to write to with --apply (created if it does not exist)");
  fs.StringVar(&req.owner, "owner", "", "accountable person for every candidate this run writes");
  fs.StringVar(&req.data_class, "data-class", "",
               "the class a person declares for candidates whose class the importer left unknown "
               "(public, internal, pii, phi, financial)");
  fs.StringVar(&req.tier, "tier", "",
               "the tier a person declares for every candidate, replacing the suggestion "
               "(R0..R4); the minimum tier for each declared action still refuses a tier below "
               "what that action allows");
  fs.StringVar(&req.resource, "resource", "",
               "resource id for candidates the document does not bind to one");
  fs.StringVar(&req.allowlist, "allowlist", "",
               "comma-separated destinations that replace the endpoint's own authority");
  fs.BoolVar(&req.apply, "apply", false,
             "register the new candidates through the registry validators; without it nothing is "
             "written");
  fs.BoolVar(&req.dry_run, "dry-run", false,
             "print exactly what would be written and write nothing");
  fs.BoolVar(&req.json_out, "json", false,
             "print the candidates, their annotations and the diff as one JSON object");
  fs.BoolVar(&req.requestable, "requestable", false,
             "mark every capability this run writes as requestable in --catalogue");
  fs.StringVar(&req.catalogue_path, "catalogue", "",
               "requestable-catalogue registration file to merge the new opt-ins into (implies "
               "--requestable)");
  fs.StringVar(&req.approval_policy, "approval-policy", "",
               "approval policy id (ap_ plus sixteen lowercase hex digits) that decides a request "
               "for the capabilities this run marks requestable");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help is not a mistake, so it exits 0; any other parse error is wrong usage and
    // exits 2.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  // A document named without --from would otherwise be ignored, so a leftover argument is refused
  // with a hint at the flag.
  if (fs.NArg() > 0) {
    io.err << "tevuctl import " << source << ": unexpected argument " << ShownValue(fs.Arg(0))
           << ": takes no positional arguments; name the document with --from\n";
    return 2;
  }
  return RunImport(std::move(req), io, {});
}

}  // namespace

// Opens or fetches `trimmed` but names `shown` in its messages. The --allow-network check is
// repeated here although ImportUsageExit makes it too, because this function can be called without
// the command's checks, and no connection may be opened without that permission.
base::Result<std::string> ReadImportSource(std::string_view from, bool allow_network,
                                           const Env& env, fsutil::FileSystem& fs,
                                           const ImportSeams& seams) {
  std::string trimmed(TrimSpace(from));
  std::string shown = ShownFrom(trimmed);
  if (IsURL(trimmed)) {
    if (!allow_network) {
      return Errorf(
          "--from %s is a URL and this command does not open a network connection without "
          "--allow-network; the default source is a file, and every importer works offline",
          shown);
    }
    return Fetch(trimmed, shown, env, seams);
  }
  // A local document has no size bound of its own; only a regular file is
  // read, so a FIFO or a device cannot hold the command open.
  base::Result<std::string> data =
      fsutil::ReadFileAtMost(trimmed, std::numeric_limits<size_t>::max() - 1, fs);
  if (!data)
    return Errorf("read %s: %w (a URL source needs --allow-network)", ShownPath(shown),
                  data.error());
  return data;
}

// Runs from the cheapest check to the most costly: usage, then the output files, then the
// document, then the pipeline. Refusals of the first two exit 2, and a document or registry that
// cannot be read exits 1. `req` is taken by value because the usage check may change it.
int RunImport(ImportRequest req, Io& io, const ImportSeams& seams) {
  if (int code = ImportUsageExit(req, io); code != 0) return code;
  if (req.apply) {
    // What an apply writes is judged before the document is read: the
    // registry and the catalogue are files of their own, neither the document
    // nor each other, so that a refusal comes before any lock is made.
    const std::string_view trimmed = TrimSpace(req.from);
    // A URL is no local file, so its place is left empty. The order matters: the registry is
    // checked against the first element alone, the catalogue against both, so the document has to
    // stay first.
    const RunInput inputs[] = {{"from", IsURL(trimmed) ? std::string_view() : trimmed},
                               {"registry", req.registry_path}};
    base::Result<void> ok =
        CheckOutputFlag("registry", req.registry_path, std::span(inputs, 1), io.fs);
    // Skipped once the registry has been refused, so at most one refusal is reported.
    if (ok && !req.catalogue_path.empty()) {
      // Merged into under its own lock: only a catalogue, or nothing yet,
      // is judged here, so that another kind's file is refused before that
      // lock is made beside it.
      base::Result<fsutil::OutputFile> catalogue =
          CheckOutputDocumentFlag("catalogue", req.catalogue_path,
                                  fsutil::DocumentKind::kRequestableCatalogue, inputs, io.fs);
      if (!catalogue) ok = catalogue.error();
    }
    if (!ok) return Fail(kImportCommand, io, ok.error().Message(), 2);
  }
  base::Result<std::string> data =
      ReadImportSource(req.from, req.allow_network, io.env, io.fs, seams);
  if (!data) return Fail(kImportCommand, io, data.error().Message(), 1);
  // Worked out again from the flag because ReadImportSource returns only the text. The same
  // redacted form names the document in parse errors and in the report.
  std::string from = ShownFrom(TrimSpace(req.from));
  // The document's text is moved in, not copied, so that FindCandidates can release it after
  // parsing; `data` must not be read after this call.
  base::Result<CandidateFindings> found =
      FindCandidates(req.source, *std::move(data), from, DecisionsFromFlags(DecisionFlagsOf(req)),
                     req.registry_path, io.fs);
  if (!found) return Fail(kImportCommand, io, found.error().Message(), 1);
  // Takes the vectors over from `found`, which is spent afterwards. `dry_run` is also true when
  // neither flag was given: a run without --apply is reported as one that writes nothing.
  ImportReport report{
      .source = req.source,
      .from = std::move(from),
      .compared = found->compared,
      .registry = req.registry_path,
      .catalogue = req.catalogue_path,
      .dry_run = req.dry_run || !req.apply,
      .candidates = std::move(found->candidates),
      .duplicates = std::move(found->duplicates),
      .blockers = std::move(found->blockers),
      .notes = std::move(found->notes),
  };
  // The report is handed over unprinted, so printing on this path is left to ApplyImport.
  if (req.apply) return ApplyImport(report, req, io, seams);
  PrintImportReport(report, req.json_out, io);
  // A run without --apply exits 0 even when the report lists blockers or conflicts; they are
  // findings here, not failures.
  return 0;
}

int CmdImport(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    io.err << "tevuctl import: expected openapi, kong or mcp\n";
    return 2;
  }
  // A reference into `args`, which outlives the call; the first argument is either a help word or
  // the source.
  const std::string& word = args[0];
  if (IsHelpWord(word)) {
    io.out << "usage: tevuctl import openapi|kong|mcp --from <file|url> [flags]\n"
              "each source's flags: tevuctl import <source> -h\n";
    return 0;
  }
  // The words are checked before any flag is parsed, so an unknown source is reported as such even
  // when its flags are wrong too. A new source has to be added here, in the list of the message
  // and in the usage text.
  if (word != "openapi" && word != "kong" && word != "mcp") {
    io.err << Sprintf("tevuctl import: unknown source %q (want one of %s)\n", word,
                      "openapi, kong, mcp");
    return 2;
  }
  // The source word is cut off, because CmdImportFrom refuses positional arguments and would
  // otherwise stumble over it.
  return CmdImportFrom(word, args.subspan(1), io);
}

}  // namespace tevu::tevuctl::catalog
