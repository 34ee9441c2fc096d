// The `import` command: capability candidates read from an OpenAPI document,
// a Kong declarative configuration or a saved MCP tools/list answer,
// compared with a capability registry file and reported; with --apply the
// new, fully decided ones are registered, all of them or none.
//
//   tevuctl import openapi --from petstore.json --registry reg.json --owner alice
//       --data-class internal --apply
#ifndef TEVU_INTERNAL_TEVUCTL_CATALOG_IMPORT_H_
#define TEVU_INTERNAL_TEVUCTL_CATALOG_IMPORT_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/duration.h"
#include "internal/capability/registry_file.h"
#include "internal/catalogimport/compare.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/catalog/candidate_pipeline.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::catalog {

// The command's texts in the steps it shares with `inventory`.
inline constexpr CandidateCommand kImportCommand{.prefix = "tevuctl import: ",
                                                 .twice = "the document declares it twice"};

// The largest document fetched from a URL.
inline constexpr int64_t kMaxImportDocumentBytes = 32 << 20;

// The parsed flags of one run.
struct ImportRequest {
  std::string source;
  std::string from;
  bool allow_network = false;
  std::string connector;
  std::string endpoint;
  std::string tenant;
  std::string registry_path;
  std::string owner;
  std::string data_class;
  std::string tier;
  std::string resource;
  std::string allowlist;
  bool apply = false;
  bool dry_run = false;
  bool json_out = false;
  bool requestable = false;
  std::string catalogue_path;
  std::string approval_policy;
};

struct ImportReport {
  std::string source;
  std::string from;  // as the report shows it: a URL without its credentials
  bool compared = false;
  std::string registry;
  std::string catalogue;
  bool dry_run = false;
  bool applied = false;
  int64_t written = 0;
  int64_t catalogue_entries = 0;
  std::vector<catalogimport::Comparison> candidates;
  std::vector<catalogimport::Duplicate> duplicates;
  std::vector<ImportBlocker> blockers;
  std::vector<std::string> refusals;
  std::vector<std::string> notes;
};

const base::json::RecordCodec<ImportReport>& JsonCodec(const ImportReport*);

// What a run reaches outside itself, replaceable by tests.
struct ImportSeams {
  // The transport of a URL fetch; the libcurl transport (with the proxy the
  // environment names for that URL) when null.
  base::http::Transport* transport = nullptr;
  // Bounds the whole exchange of a fetch, redirects included.
  base::Duration fetch_timeout = base::Duration::kSecond * 30;
  // Called between the apply step's read of the registry and its writes, so
  // that a test can play another writer there. May be empty.
  std::function<void()> before_commit;
};

// The document named by --from: a file, read whole through `fs`, or, only with
// `allow_network`, one GET of an http or https URL (30 s, at most 32 MiB,
// redirects followed by our code to http or https only, at most 10). Returns
// the bytes; the messages name the URL without user information, query or
// fragment.
[[nodiscard]] base::Result<std::string> ReadImportSource(std::string_view from, bool allow_network,
                                                         const Env& env, fsutil::FileSystem& fs,
                                                         const ImportSeams& seams = {});

// Prints the report, as JSON with `json_out`, else as text.
void PrintImportReport(const ImportReport& report, bool json_out, Io& io);

// The command: the source word, then flags.
int CmdImport(std::span<const std::string> args, Io& io);

// One run after its flags were parsed, with the seams given.
int RunImport(ImportRequest req, Io& io, const ImportSeams& seams);

// The apply step of a run whose report is filled.
int ApplyImport(ImportReport& report, const ImportRequest& req, Io& io, const ImportSeams& seams);

}  // namespace tevu::tevuctl::catalog

#endif  // TEVU_INTERNAL_TEVUCTL_CATALOG_IMPORT_H_
