// The `inventory` command: capability candidates suggested from the JSON
// export of what a company already runs (AWS, Azure or GCP resources, Okta or
// Entra applications), read from a file and never over the network, compared
// with a capability registry file and reported; with --apply the new, fully
// decided ones are registered, all of them or none.
//
//   tevuctl inventory aws --from resources.json --registry reg.json --owner alice
//       --data-class internal --tier R1 --apply
#ifndef TEVU_INTERNAL_TEVUCTL_CATALOG_INVENTORY_H_
#define TEVU_INTERNAL_TEVUCTL_CATALOG_INVENTORY_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/capability/registry_file.h"
#include "internal/catalogimport/compare.h"
#include "internal/tevuctl/catalog/candidate_pipeline.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::catalog {

// The parsed command line of one run; texts as typed.
struct InventoryRequest {
  std::string source;
  std::string from;
  std::string registry;
  std::string owner;
  std::string data_class;
  std::string tier;
  std::string resource;
  std::string allowlist;
  std::string endpoint;
  std::string method;
  std::string connector;
  std::string recipes = "deploy/recipes";
  bool apply = false;
  bool json_out = false;
};

struct InventoryReport {
  std::string source;
  std::string from;
  bool compared = false;
  std::string registry;
  bool applied = false;
  int64_t written = 0;
  std::vector<catalogimport::Comparison> candidates;
  std::vector<catalogimport::Duplicate> duplicates;
  std::vector<ImportBlocker> blockers;
  std::vector<std::string> refusals;
  std::string recipe;
  std::vector<std::string> notes;
};

const base::json::RecordCodec<InventoryReport>& JsonCodec(const InventoryReport*);

// The command's texts in the steps it shares with `import`.
inline constexpr CandidateCommand kInventoryCommand{.prefix = "tevuctl inventory: ",
                                                    .twice = "the export lists it twice"};

// What a run reaches outside itself, replaceable by tests.
struct InventorySeams {
  // Called between the apply step's read of the registry and its save, so
  // that a test can play another writer there. May be empty.
  std::function<void()> before_save;
};

// The egress-block recipe of `source` under `dir` (trimmed, trailing "/"
// removed; the bare file name when blank); "" for a source without one.
std::string InventoryRecipePath(std::string_view dir, std::string_view source);

// Prints the report, as JSON with `json_out`, else as text.
void PrintInventoryReport(const InventoryReport& report, bool json_out, Io& io);

// The command: the source word, then flags.
int CmdInventory(std::span<const std::string> args, Io& io);

// One run after its flags were parsed.
int RunInventory(const InventoryRequest& req, Io& io, const InventorySeams& seams = {});

// The apply step of a run whose report is filled.
int ApplyInventory(InventoryReport& report, const InventoryRequest& req, Io& io,
                   const InventorySeams& seams = {});

}  // namespace tevu::tevuctl::catalog

#endif  // TEVU_INTERNAL_TEVUCTL_CATALOG_INVENTORY_H_
