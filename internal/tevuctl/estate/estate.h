// The `estate` command: a whole estate onboarded in one command. `init`
// writes a starter directory with the manifest "estate.json"; the manifest
// states the tenant defaults once and names sources, and further sources are
// found in the directory; resources files, skills files and pack sources are
// read into registry entries through the registry's validators. `convert`
// writes the daemon custody file from a capability registry file.
//
//   tevuctl estate init --dir acme --tenant t1 --owner alice
//   tevuctl estate convert --registry reg.json --custody-out custody.json
//
// Nothing here enables enforcement: every registration keeps the custody the
// estate declares, pass_through unless the manifest names another model.
#ifndef TEVU_INTERNAL_TEVUCTL_ESTATE_ESTATE_H_
#define TEVU_INTERNAL_TEVUCTL_ESTATE_ESTATE_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry_file.h"
#include "internal/catalogimport/candidate.h"
#include "internal/custodyfile/custodyfile.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/output_file.h"
#include "internal/tevuctl/io.h"
#include "internal/types/codec_fwd.h"

namespace tevu::tevuctl::estate {

// Inside the family, capability:: names the package it drives.
namespace capability = ::tevu::capability;

inline constexpr std::string_view kEstateManifestSchema = "tevu/estate-ingest/1";
inline constexpr std::string_view kEstateResourcesSchema = "tevu/estate-resources/1";
inline constexpr std::string_view kEstateSkillsSchema = "tevu/estate-skills/1";

// One source an estate names: a document, an export, a resources or skills
// file, or a pack.
struct EstateSource {
  std::string kind;  // as written; compared trimmed and ignoring case
  std::string from;
  std::string owner;
  std::string data_class;
  std::string endpoint;
  std::string method;
  std::string resource;
  std::string connector;
  base::List<std::string> allowlist;
  std::string tier;
  // True when `from` already names the file as found under the ingest
  // directory (discovered there, or an explicit path that exists there), so
  // that it is not joined to that directory a second time. Never stored.
  bool found_in_dir = false;

  // The normalised kind: trimmed, lower-cased.
  std::string Kind() const;
  // Refuses a kind outside the eleven: "unknown kind %q (want openapi, ...)".
  [[nodiscard]] base::Result<void> ValidateKind() const;
  // The catalogue source name of an importer kind; false for resources,
  // skills and pack.
  std::pair<std::string, bool> CatalogSource() const;
};

struct EstateManifest {
  std::string schema;
  std::string tenant_id;
  std::string owner;
  std::string data_class;
  std::string custody;
  bool create_resources = false;
  std::string inventory_method;
  std::string inventory_endpoint;
  std::string mcp_endpoint;
  std::string packs;
  double cost_ceiling_usd = 0;
  base::List<EstateSource> sources;
  // Where relative source paths resolve; never stored.
  std::string base_dir;

  // The first broken rule: schema, tenant, owner, data class, custody, cost
  // ceiling (capability::CheckCostCeiling), then each source's kind and from
  // ("sources[%d]: ...").
  [[nodiscard]] base::Result<void> Validate() const;
  // The trimmed custody, "pass_through" when blank.
  std::string Custody() const;
  // `from` trimmed; joined to base_dir unless empty or absolute.
  std::string ResolvePath(std::string_view from) const;
  // The file a source names: its trimmed `from` when that was found under the
  // ingest directory, else ResolvePath(from).
  std::string SourcePath(const EstateSource& s) const;
  // The decisions one source hands candidate resolution, with the
  // manifest's defaults.
  catalogimport::Decisions DecisionsFor(const EstateSource& s) const;
};

struct EstateResourceFile {
  std::string schema;
  base::List<capability::ResourceEntry> resources;
};

struct EstateSkillEntry {
  std::string capability_id;
  std::string version;
  std::string owner;
  std::string data_class;
  std::string tier;
};

struct EstateSkillFile {
  std::string schema;
  base::List<EstateSkillEntry> skills;
};

const base::json::RecordCodec<EstateSource>& JsonCodec(const EstateSource*);
const base::json::RecordCodec<EstateManifest>& JsonCodec(const EstateManifest*);
const base::json::RecordCodec<EstateResourceFile>& JsonCodec(const EstateResourceFile*);
const base::json::RecordCodec<EstateSkillEntry>& JsonCodec(const EstateSkillEntry*);
const base::json::RecordCodec<EstateSkillFile>& JsonCodec(const EstateSkillFile*);

// The manifest at `path`, read strictly (a key it does not declare, at any
// depth, is refused) and validated: "read manifest %s: %w", "manifest %s:
// %w", then Validate's error. base_dir is the path's directory.
[[nodiscard]] base::Result<EstateManifest> LoadEstateManifest(std::string_view path,
                                                              fsutil::FileSystem& fs);

// The sources found under `dir`: openapi/, kong/ and mcp/ "*.json", the five
// inventory exports by name, resources.json, skills/ "*.json", in that order
// and each pattern's matches by path. Each `from` is `dir` joined with the
// file's place in it, marked found_in_dir.
std::vector<EstateSource> DiscoverEstateSources(std::string_view dir, fsutil::FileSystem& fs);
// Every place under `dir` DiscoverEstateSources reads, whether anything is
// there yet or not: the folders openapi/, kong/, mcp/ and skills/, and the
// files inventory/aws.json ... inventory/entra.json and resources.json. A file
// a run writes in one of them would be read as a source by the next run.
std::vector<std::string> EstateSourcePlaces(std::string_view dir);
// The explicit sources, then the discovered ones whose kind and from were not
// already taken.
std::vector<EstateSource> MergeEstateSources(const std::vector<EstateSource>& explicit_sources,
                                             const std::vector<EstateSource>& discovered);
// A copy in which each relative, non-pack `from` that exists under `dir`
// becomes that joined path, marked found_in_dir.
std::vector<EstateSource> RelativizeSources(const std::vector<EstateSource>& sources,
                                            std::string_view dir, fsutil::FileSystem& fs);

// Writes the starter directory: the five folders (0700), estate.json,
// resources.json and README.txt (0600 when created).
[[nodiscard]] base::Result<void> WriteEstateStarter(std::string_view dir, std::string_view tenant,
                                                    std::string_view owner,
                                                    std::string_view data_class,
                                                    std::string_view registry,
                                                    fsutil::FileSystem& fs);

// The resources of an estate resources file, validated for `tenant` and
// returned with canonical names, in file order.
[[nodiscard]] base::Result<std::vector<capability::ResourceEntry>> LoadEstateResources(
    std::string_view path, std::string_view tenant, fsutil::FileSystem& fs);
// The skills of an estate skills file as validated registry entries stamped
// `now`, with the manifest's owner, data class and custody as defaults.
[[nodiscard]] base::Result<std::vector<capability::CapabilityEntry>> LoadEstateSkills(
    std::string_view path, const EstateManifest& m, base::Time now, fsutil::FileSystem& fs);
// A pack source resolved for the manifest's tenant and owner: its capability
// entries stamped `now` (the manifest's custody where blank) and its resource
// entries. Refuses a pack that still carries the owner placeholder.
[[nodiscard]] base::Result<
    std::pair<std::vector<capability::CapabilityEntry>, std::vector<capability::ResourceEntry>>>
LoadEstatePack(const EstateSource& s, const EstateManifest& m, base::Time now,
               fsutil::FileSystem& fs);

// The daemon custody file of a registry file, entry by entry: a blank custody
// becomes pass_through; cost ceilings and registration times are not carried.
custodyfile::File CustodyFromCLI(const capability::CapabilityFile& file);
// CustodyFromCLI written to the checked output `out` (custodyfile::WriteFile):
// "write custody file %s: %w". With `tidy`, for a caller that holds the
// registry's lock alone (every writer of the custody file takes it), the
// temporary files a stopped writer of that custody file left are removed
// first (custodyfile::RemoveLeftovers).
[[nodiscard]] base::Result<void> WriteCustodyFromCLI(const fsutil::OutputFile& out,
                                                     const capability::CapabilityFile& file,
                                                     bool tidy, fsutil::FileSystem& fs);

// What an ingest run does besides its work, replaceable by tests; its file
// system and its clock are the command's (Io).
struct EstateIngestSeams {
  // Called between the plan's read of the registry and the apply's save, so
  // that a test can play another writer there. May be empty.
  std::function<void()> before_commit;
};

// "res-" and the endpoint's host without its port (or the whole endpoint
// when it has no host), through SanitizeResourceID; "" for a blank endpoint.
std::string ResourceIDFromEndpoint(std::string_view endpoint);
// Lower-case letters and digits, one "-" for each run of anything else, no
// "-" at either end, "res-" before a leading digit, at most 64 characters.
std::string SanitizeResourceID(std::string_view text);

// `estate ingest` with its arguments after the action word.
int CmdEstateIngest(std::span<const std::string> args, Io& io, const EstateIngestSeams& seams = {});

// The usage text of the family.
std::string_view EstateUsage();

// The command: init, ingest or convert.
int CmdEstate(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::estate

#endif  // TEVU_INTERNAL_TEVUCTL_ESTATE_ESTATE_H_
