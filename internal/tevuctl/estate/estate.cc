// The `estate` family's entry, its manifest and source discovery, the
// starter directory, the readers of resources files, skills files and pack
// sources, and the conversion of a registry file into the daemon custody file.
#include "internal/tevuctl/estate/estate.h"

#include <algorithm>
#include <set>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry_file.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/resource/resource.h"

namespace tevu::tevuctl::estate {
namespace {

using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::Sprintf;
using base::text::TrimSpace;

// Marks the codec fields that may be left out of the JSON when empty. Fields listed without it,
// such as from or create_resources, are the ones a reader of the file should expect to find
// spelled out.
constexpr unsigned kOmit = base::json::kOmitEmpty;
// Estate documents are declarations an operator writes; a bound keeps a
// misplaced dump from being read whole.
constexpr size_t kMaxEstateFileBytes = 16 << 20;

// Kind() lowers and trims before it compares, so an entry here has to be lower case without spaces
// or it can never match. The error text in ValidateKind repeats this list by hand, so a new kind
// goes into both.
constexpr std::string_view kKinds[] = {"openapi", "kong",  "mcp",  "aws",       "azure", "gcp",
                                       "okta",    "entra", "pack", "resources", "skills"};
// A subset of kKinds: the kinds for which DecisionsFor takes the method and endpoint defaults from
// the manifest's inventory_method and inventory_endpoint.
constexpr std::string_view kInventoryKinds[] = {"aws", "azure", "gcp", "okta", "entra"};

bool IsInventoryKind(std::string_view k) {
  return std::find(std::begin(kInventoryKinds), std::end(kInventoryKinds), k) !=
         std::end(kInventoryKinds);
}

base::Result<std::string> ReadEstateFile(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxEstateFileBytes, fs);
  if (!data) return std::move(data).error();
  // The comparison is strict: data of exactly 16777216 bytes (16 << 20) is accepted, and one byte
  // more is refused. The refusal names no path, so the loaders that call this add it.
  if (data->size() > kMaxEstateFileBytes) {
    return Errorf("the file is larger than %d bytes", static_cast<int64_t>(kMaxEstateFileBytes));
  }
  return data;
}

// The "*.json" files of one folder, by path; nothing for a missing folder.
std::vector<std::string> JsonFiles(const std::string& dir, fsutil::FileSystem& fs) {
  std::vector<std::string> out;
  // An error from ReadDir gives the same empty result as a folder without matches, so an estate
  // directory need not have every folder.
  if (base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir)) {
    for (const base::fs::DirEntry& e : *entries) {
      // The match is on the end of the name and minds case: "a.json" is taken, while "a.JSON" and
      // "a.json.bak" are passed over. The entry's type is not looked at here.
      if (e.name.ends_with(".json")) out.push_back(base::fs::Join(dir, e.name));
    }
  }
  // Directory listings come in no promised order; sorting makes two runs over the same folder
  // yield the sources in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// True when Stat succeeds, whatever kind of node is there; an error of Stat reads as absent.
bool Exists(const std::string& path, fsutil::FileSystem& fs) {
  return static_cast<bool>(fs.Stat(path));
}

// Adds the final newline to an encoded document. The empty string for a failed encoding is not a
// way to report the failure: a caller checks the result first, as WriteEstateStarter does, or it
// would write an empty file.
std::string IndentedJSONText(const base::Result<std::string>& encoded) {
  return encoded ? *encoded + "\n" : "";
}

}  // namespace

// The pointer parameter is unnamed and never read; its type alone picks the overload. The codec is
// built on the first call and shared afterwards. found_in_dir is not among its fields, because it
// describes how this run found the path and not what the operator declared.
const base::json::RecordCodec<EstateSource>& JsonCodec(const EstateSource*) {
  using S = EstateSource;
  static const base::json::RecordCodec<S> codec("tevuctl.estateSource",
                                                {
                                                    {"kind", &S::kind},
                                                    {"from", &S::from},
                                                    {"owner", &S::owner, kOmit},
                                                    {"data_class", &S::data_class, kOmit},
                                                    {"endpoint", &S::endpoint, kOmit},
                                                    {"method", &S::method, kOmit},
                                                    {"resource", &S::resource, kOmit},
                                                    {"connector", &S::connector, kOmit},
                                                    {"allowlist", &S::allowlist, kOmit},
                                                    {"tier", &S::tier, kOmit},
                                                });
  return codec;
}

// base_dir has no entry here: it depends on where the manifest was read from, so
// LoadEstateManifest fills it after decoding.
const base::json::RecordCodec<EstateManifest>& JsonCodec(const EstateManifest*) {
  using M = EstateManifest;
  static const base::json::RecordCodec<M> codec(
      "tevuctl.estateManifest", {
                                    {"schema", &M::schema},
                                    {"tenant_id", &M::tenant_id},
                                    {"owner", &M::owner},
                                    {"data_class", &M::data_class},
                                    {"custody", &M::custody, kOmit},
                                    {"create_resources", &M::create_resources},
                                    {"inventory_method", &M::inventory_method, kOmit},
                                    {"inventory_endpoint", &M::inventory_endpoint, kOmit},
                                    {"mcp_endpoint", &M::mcp_endpoint, kOmit},
                                    {"packs", &M::packs, kOmit},
                                    {"cost_ceiling_usd", &M::cost_ceiling_usd, kOmit},
                                    {"sources", &M::sources, kOmit},
                                });
  return codec;
}

const base::json::RecordCodec<EstateResourceFile>& JsonCodec(const EstateResourceFile*) {
  using F = EstateResourceFile;
  static const base::json::RecordCodec<F> codec("tevuctl.estateResourceFile",
                                                {
                                                    {"schema", &F::schema},
                                                    {"resources", &F::resources},
                                                });
  return codec;
}

// Only capability_id has to come from the file; LoadEstateSkills fills an empty version, owner,
// data_class or tier with a default.
const base::json::RecordCodec<EstateSkillEntry>& JsonCodec(const EstateSkillEntry*) {
  using E = EstateSkillEntry;
  static const base::json::RecordCodec<E> codec("tevuctl.estateSkillEntry",
                                                {
                                                    {"capability_id", &E::capability_id},
                                                    {"version", &E::version, kOmit},
                                                    {"owner", &E::owner, kOmit},
                                                    {"data_class", &E::data_class, kOmit},
                                                    {"tier", &E::tier, kOmit},
                                                });
  return codec;
}

const base::json::RecordCodec<EstateSkillFile>& JsonCodec(const EstateSkillFile*) {
  using F = EstateSkillFile;
  static const base::json::RecordCodec<F> codec("tevuctl.estateSkillFile",
                                                {
                                                    {"schema", &F::schema},
                                                    {"skills", &F::skills},
                                                });
  return codec;
}

// Normalizes for comparison only, so " OpenAPI " gives "openapi". The member kind keeps the text
// as written, and that is what the error of ValidateKind quotes.
std::string EstateSource::Kind() const { return base::text::ToLower(TrimSpace(kind)); }

base::Result<void> EstateSource::ValidateKind() const {
  std::string k = Kind();
  if (std::find(std::begin(kKinds), std::end(kKinds), k) != std::end(kKinds)) return {};
  return Errorf(
      "unknown kind %q (want openapi, kong, mcp, aws, azure, gcp, okta, entra, pack, resources or "
      "skills)",
      kind);
}

// The flag is true for kinds that are read as catalog documents, with the normalized kind beside
// it: "AWS" gives {"aws", true}. Resources, skills and packs have loaders of their own below and
// give {"", false}. An unknown kind gives the same answer, so a caller that must tell the two
// apart needs ValidateKind.
std::pair<std::string, bool> EstateSource::CatalogSource() const {
  std::string k = Kind();
  if (k == "resources" || k == "skills" || k == "pack") return {"", false};
  if (!ValidateKind()) return {"", false};
  return {k, true};
}

// Stops at the first problem, so an operator sees one error at a time. An empty schema is accepted
// as the current one; a schema that is given has to match exactly. Nothing is changed or defaulted
// here, and base_dir is not consulted.
base::Result<void> EstateManifest::Validate() const {
  if (!schema.empty() && schema != kEstateManifestSchema) {
    return Errorf("manifest schema %q, want %q", schema, kEstateManifestSchema);
  }
  if (TrimSpace(tenant_id).empty()) return base::Error::New("manifest tenant_id is required");
  if (TrimSpace(owner).empty()) {
    return base::Error::New("manifest owner is required: an unowned estate is not a registration");
  }
  if (TrimSpace(data_class).empty()) {
    return base::Error::New(
        "manifest data_class is required (public, internal, pii, phi or financial)");
  }
  // The parsed class is thrown away; the parse only proves that the text is a known class.
  // DecisionsFor and LoadEstateSkills later pass on the text itself.
  if (base::Result<types::DataClassification> dc = capability::ParseDataClass(data_class); !dc) {
    return Errorf("manifest data_class: %w", dc.error());
  }
  // Custody is optional, since Custody() supplies a default for an empty one. Only a value that is
  // present has to name a known model.
  if (std::string_view c = TrimSpace(custody); !c.empty() && !types::ParseCustodyKind(c)) {
    return Errorf("manifest custody %q is not a custody model", c);
  }
  // A negative ceiling would be passed over as none and leave every
  // capability the ingest registers without one.
  if (base::Result<void> c =
          capability::CheckCostCeiling("manifest cost_ceiling_usd", cost_ceiling_usd);
      !c) {
    return c;
  }
  // Counts from zero, so a fault in the second source is reported as sources[1]. It moves on only
  // after both checks of a source, which keeps the number right in either message.
  int64_t i = 0;
  for (const EstateSource& s : sources) {
    if (base::Result<void> k = s.ValidateKind(); !k) return Errorf("sources[%d]: %w", i, k.error());
    if (TrimSpace(s.from).empty()) return Errorf("sources[%d]: from is required", i);
    ++i;
  }
  return {};
}

// The custody for entries that declare none of their own; LoadEstateSkills and LoadEstatePack both
// take it from here.
std::string EstateManifest::Custody() const { return FirstNonEmpty({custody, "pass_through"}); }

std::string EstateManifest::ResolvePath(std::string_view from) const {
  std::string_view f = TrimSpace(from);
  // An empty path is returned as it is, because joining it would name the base directory itself.
  // Otherwise a relative path is taken from the manifest's directory and not from the working
  // directory: with base_dir "est", "kong/a.json" becomes "est/kong/a.json".
  if (f.empty() || base::fs::IsAbs(f)) return std::string(f);
  return base::fs::Join(base_dir, f);
}

// Chooses between the two meanings a source path can have. DiscoverEstateSources and
// RelativizeSources set found_in_dir on the paths they have already joined; a path without that
// mark is resolved against base_dir.
std::string EstateManifest::SourcePath(const EstateSource& s) const {
  // A path found under the ingest directory already starts with it; joined
  // again, a relative directory would be named twice ("est/est/...").
  if (s.found_in_dir) return std::string(TrimSpace(s.from));
  return ResolvePath(s.from);
}

// Builds the choices an import needs from one source, with the source's own value ahead of the
// manifest's default. With owner "kim" on the manifest and "lee" on the source, the result is
// "lee"; with none on the source it is "kim". Tier, resource and connector have no manifest
// default and stay empty when the source leaves them out.
catalogimport::Decisions EstateManifest::DecisionsFor(const EstateSource& s) const {
  catalogimport::Decisions d{
      .owner = FirstNonEmpty({s.owner, owner}),
      .data_class = FirstNonEmpty({s.data_class, data_class}),
      .tier = std::string(TrimSpace(s.tier)),
      .resource_id = std::string(TrimSpace(s.resource)),
      .connector = std::string(TrimSpace(s.connector)),
      .endpoint = std::string(TrimSpace(s.endpoint)),
      .method = std::string(TrimSpace(s.method)),
  };
  if (!s.allowlist.empty()) d.allowlist = s.allowlist.vector();
  std::string k = s.Kind();
  // These defaults apply to inventory kinds alone. The method ends as "invoke" if neither the
  // source nor the manifest names one, while the endpoint may still be empty afterwards.
  if (IsInventoryKind(k)) {
    if (d.method.empty()) d.method = FirstNonEmpty({inventory_method, "invoke"});
    if (d.endpoint.empty()) d.endpoint = std::string(TrimSpace(inventory_endpoint));
  }
  // The kind decides which default endpoint is used: an mcp source never takes inventory_endpoint,
  // and an openapi or kong source without an endpoint keeps it empty.
  if (k == "mcp" && d.endpoint.empty()) d.endpoint = std::string(TrimSpace(mcp_endpoint));
  return d;
}

// Reads, decodes strictly and validates, in that order, so a manifest that is returned has already
// passed Validate. The file is read whole under the size bound of ReadEstateFile.
base::Result<EstateManifest> LoadEstateManifest(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = ReadEstateFile(path, fs);
  if (!data) return Errorf("read manifest %s: %w", path, data.error());
  base::Result<EstateManifest> m =
      base::json::Decode<EstateManifest>(*data, base::json::DecodeMode::kStrict);
  if (!m) return Errorf("manifest %s: %w", path, m.error());
  // Reading "est/estate.json" sets "est", the directory ResolvePath joins relative source paths
  // to. Without this step they would be joined to an empty base.
  m->base_dir = base::fs::Dir(path);
  if (base::Result<void> v = m->Validate(); !v) return std::move(v).error();
  return m;
}

namespace {

// Where an estate directory's sources are found, in the order they are
// taken: a folder's every "*.json", or one file by its name.
struct SourcePlace {
  // Becomes the kind of the source found at this place, so it has to be one of kKinds.
  std::string_view kind;
  // Relative to the estate directory.
  std::string_view place;
  // True when the place is a directory to list for "*.json" files, false when it is one file that
  // counts only if it exists.
  bool folder;
};
// DiscoverEstateSources and EstateSourcePlaces both walk this table, so what is searched and what
// is named as searched cannot differ. There is no row for "pack": a pack has to be named as a
// source. WriteEstateStarter keeps its own list of folders, which has to follow a change made
// here.
constexpr SourcePlace kSourcePlaces[] = {
    {"openapi", "openapi", true},
    {"kong", "kong", true},
    {"mcp", "mcp", true},
    {"aws", "inventory/aws.json", false},
    {"azure", "inventory/azure.json", false},
    {"gcp", "inventory/gcp.json", false},
    {"okta", "inventory/okta.json", false},
    {"entra", "inventory/entra.json", false},
    {"resources", "resources.json", false},
    {"skills", "skills", true},
};

}  // namespace

// Places that are missing or empty add nothing, and no file is opened, so a malformed document
// shows up only when it is loaded. A directory fresh from WriteEstateStarter yields exactly one
// source, its resources.json, because the folders are still empty.
std::vector<EstateSource> DiscoverEstateSources(std::string_view dir, fsutil::FileSystem& fs) {
  std::vector<EstateSource> out;
  // Leaves owner, data class and the rest unset, so DecisionsFor falls back to the manifest for a
  // discovered file. The mark tells SourcePath that the directory is already in the path.
  auto add = [&out](std::string_view kind, std::string path) {
    out.push_back(
        EstateSource{.kind = std::string(kind), .from = std::move(path), .found_in_dir = true});
  };
  for (const SourcePlace& p : kSourcePlaces) {
    std::string path = base::fs::Join(dir, p.place);
    if (p.folder) {
      for (std::string& f : JsonFiles(path, fs)) add(p.kind, std::move(f));
    } else if (Exists(path, fs)) {
      add(p.kind, std::move(path));
    }
  }
  return out;
}

// Lists the places without touching the file system, whether or not anything is there: for "est"
// the result starts with "est/openapi" and includes "est/inventory/aws.json".
std::vector<std::string> EstateSourcePlaces(std::string_view dir) {
  std::vector<std::string> out;
  for (const SourcePlace& p : kSourcePlaces) out.push_back(base::fs::Join(dir, p.place));
  return out;
}

std::vector<EstateSource> MergeEstateSources(const std::vector<EstateSource>& explicit_sources,
                                             const std::vector<EstateSource>& discovered) {
  std::vector<EstateSource> out;
  std::set<std::string> taken;
  // The explicit list goes first, so when both lists hold the same file the entry kept is the one
  // that can carry an owner, a tier or an endpoint; the bare discovered one is dropped. A repeat
  // within one list is dropped too.
  for (const auto* list : {&explicit_sources, &discovered}) {
    for (const EstateSource& s : *list) {
      // The NUL keeps kind and path from running together. It is built with a count because
      // appending the literal "\0" would add nothing. Paths are compared as text, so "est/a.json"
      // matches a discovered file only in that same spelling, which is the form RelativizeSources
      // produces.
      std::string key = s.Kind() + std::string(1, '\0') + s.from;
      if (!taken.insert(key).second) continue;
      out.push_back(s);
    }
  }
  return out;
}

// Rewrites the relative paths that exist below the given directory into the joined form that
// discovery yields. A path not found there is left alone, and SourcePath then resolves it against
// base_dir.
std::vector<EstateSource> RelativizeSources(const std::vector<EstateSource>& sources,
                                            std::string_view dir, fsutil::FileSystem& fs) {
  std::vector<EstateSource> out = sources;
  for (EstateSource& s : out) {
    std::string_view f = TrimSpace(s.from);
    // A pack's from is not a path below the estate directory: LoadEstatePack hands it to FindPack
    // together with the packs directory, so joining it here would spoil that lookup.
    if (f.empty() || base::fs::IsAbs(f) || s.Kind() == "pack") continue;
    if (std::string joined = base::fs::Join(dir, f); Exists(joined, fs)) {
      // f is a view into s.from and must not be used after this assignment. The joined string is a
      // separate copy made before it.
      s.from = joined;
      s.found_in_dir = true;
    }
  }
  return out;
}

// Makes the directories, encodes both documents, then writes the files, so an encoding error
// leaves no file behind. A later failure returns at once and does not undo what has been made. The
// caller checks the arguments first; nothing here does.
base::Result<void> WriteEstateStarter(std::string_view dir, std::string_view tenant,
                                      std::string_view owner, std::string_view data_class,
                                      std::string_view registry, fsutil::FileSystem& fs) {
  if (base::Result<void> r = fs.MkdirAll(dir, 0700); !r) return r;
  // The folders match the first part of each place in kSourcePlaces. resources.json sits at the
  // top level and is written as a file further down.
  for (std::string_view sub : {"openapi", "kong", "mcp", "inventory", "skills"}) {
    if (base::Result<void> r = fs.MkdirAll(base::fs::Join(dir, sub), 0700); !r) return r;
  }
  // No sources are listed, so the starter relies on what discovery finds in the folders. Tenant,
  // owner and data class are the three values Validate insists on, and CmdEstateInit has checked
  // them before this point.
  EstateManifest m{
      .schema = std::string(kEstateManifestSchema),
      .tenant_id = std::string(tenant),
      .owner = std::string(owner),
      .data_class = std::string(data_class),
      .custody = "pass_through",
      .create_resources = true,
      .inventory_method = "invoke",
  };
  const base::json::WriteOptions indented = IndentedJSON();
  base::Result<std::string> manifest = base::json::Encode(m, indented);
  if (!manifest) return std::move(manifest).error();
  EstateResourceFile resources{
      .schema = std::string(kEstateResourcesSchema),
      .resources = base::List<capability::ResourceEntry>(std::vector<capability::ResourceEntry>{})};
  base::Result<std::string> res = base::json::Encode(resources, indented);
  if (!res) return std::move(res).error();
  // The registry appears only in the command quoted by this text; it is neither opened nor created
  // here.
  std::string readme = Sprintf(
      "Drop the estate's exports here, then run: tevuctl estate ingest --dir %s --registry %s\n"
      "  openapi/*.json    OpenAPI 3.x documents\n"
      "  kong/*.json       Kong declarative configuration (JSON)\n"
      "  mcp/*.json        MCP tools/list answers\n"
      "  inventory/        aws.json azure.json gcp.json okta.json entra.json\n"
      "  resources.json    datasets and stores: table, bucket, api and so on\n"
      "  skills/*.json     named skill capabilities, not prompt files\n",
      dir, registry);
  // The files are replaced one after another, so a failure on resources.json leaves the new
  // estate.json in place. Both encodings were checked above, which rules out the empty text of
  // IndentedJSONText.
  for (const auto& [name, text] :
       {std::pair<std::string_view, std::string>{"estate.json", IndentedJSONText(manifest)},
        {"resources.json", IndentedJSONText(res)},
        {"README.txt", readme}}) {
    if (base::Result<void> r = fsutil::ReplaceFile(base::fs::Join(dir, name), text, {}, fs); !r) {
      return r;
    }
  }
  return {};
}

// All or nothing: the first entry that does not convert fails the whole file, with its position
// counted from zero.
base::Result<std::vector<capability::ResourceEntry>> LoadEstateResources(std::string_view path,
                                                                         std::string_view tenant,
                                                                         fsutil::FileSystem& fs) {
  base::Result<std::string> data = ReadEstateFile(path, fs);
  if (!data) return Errorf("read resources %s: %w", path, data.error());
  base::Result<EstateResourceFile> f =
      base::json::Decode<EstateResourceFile>(*data, base::json::DecodeMode::kStrict);
  if (!f) return Errorf("resources %s: %w", path, f.error());
  if (!f->schema.empty() && f->schema != kEstateResourcesSchema) {
    return Errorf("resources %s has schema %q, want %q", path, f->schema, kEstateResourcesSchema);
  }
  std::vector<capability::ResourceEntry> out;
  int64_t i = 0;
  // Taken by value because the id is trimmed before the conversion; the decoded file stays as it
  // was read.
  for (capability::ResourceEntry e : f->resources) {
    e.resource_id = std::string(TrimSpace(e.resource_id));
    base::Result<types::Resource> r = resource::ResourceFromEntry(tenant, e);
    if (!r) return Errorf("resources %s entry %d: %w", path, i, r.error());
    // The entry returned is rebuilt from the converted resource and not copied from the file, so
    // callers get the form that the resource type accepted.
    out.push_back(resource::EntryFromResource(*r));
    ++i;
  }
  return out;
}

// Turns each named skill into a full registry entry. One that gives only a capability_id gets
// version "1.0.0", tier "R0", and its owner, data class and custody from the manifest. Entries of
// one call share the same registration time, and the first bad one fails the file.
base::Result<std::vector<capability::CapabilityEntry>> LoadEstateSkills(std::string_view path,
                                                                        const EstateManifest& m,
                                                                        base::Time now,
                                                                        fsutil::FileSystem& fs) {
  base::Result<std::string> data = ReadEstateFile(path, fs);
  if (!data) return Errorf("read skills %s: %w", path, data.error());
  base::Result<EstateSkillFile> f =
      base::json::Decode<EstateSkillFile>(*data, base::json::DecodeMode::kStrict);
  if (!f) return Errorf("skills %s: %w", path, f.error());
  if (!f->schema.empty() && f->schema != kEstateSkillsSchema) {
    return Errorf("skills %s has schema %q, want %q", path, f->schema, kEstateSkillsSchema);
  }
  std::vector<capability::CapabilityEntry> out;
  int64_t i = 0;
  for (const EstateSkillEntry& s : f->skills) {
    std::string id(TrimSpace(s.capability_id));
    if (id.empty()) return Errorf("skills %s entry %d names no capability_id", path, i);
    capability::CapabilityEntry e{
        .capability_id = id,
        .version = FirstNonEmpty({s.version, "1.0.0"}),
        .kind = "skill",
        .risk_tier = FirstNonEmpty({s.tier, "R0"}),
        .owner = FirstNonEmpty({s.owner, m.owner}),
        .data_class = FirstNonEmpty({s.data_class, m.data_class}),
        .custody = m.Custody(),
        .registered_at = now,
    };
    // The conversion serves as a check of the finished entry, defaults included, so a bad tier or
    // data class is caught here with the skill's id in the message. The converted value is dropped
    // and the entry itself is kept.
    if (base::Result<types::Capability> c = capability::CapabilityFromEntry(e); !c) {
      return Errorf("skills %s %s: %w", path, id, c.error());
    }
    out.push_back(std::move(e));
    ++i;
  }
  return out;
}

base::Result<
    std::pair<std::vector<capability::CapabilityEntry>, std::vector<capability::ResourceEntry>>>
LoadEstatePack(const EstateSource& s, const EstateManifest& m, base::Time now,
               fsutil::FileSystem& fs) {
  // Without a packs setting on the manifest, the directory named "packs" is searched.
  std::string dir = FirstNonEmpty({m.packs, "packs"});
  base::Result<std::string> path = pack::FindPack(dir, s.from, fs);
  if (!path) return std::move(path).error();
  base::Result<pack::PackFile> file = pack::LoadPack(*path, fs);
  if (!file) return std::move(file).error();
  // The owner is settled before the pack is resolved: the source's own, else the manifest's.
  base::Result<pack::ResolvedPack> r =
      pack::ResolvePack(*file, *path, m.tenant_id, FirstNonEmpty({s.owner, m.owner}));
  if (!r) return std::move(r).error();
  for (const capability::CapabilityEntry& e : r->entries) {
    if (e.owner == pack::kOwnerPlaceholder) {
      return Errorf("pack %s still carries the owner placeholder; set owner on the manifest",
                    r->pack.provider);
    }
  }
  std::vector<capability::CapabilityEntry> caps = r->entries;
  for (capability::CapabilityEntry& e : caps) {
    // The time of this run replaces whatever the pack carried, while custody is filled in only
    // where the pack left it blank, so a model the pack declares is kept.
    e.registered_at = now;
    if (TrimSpace(e.custody).empty()) e.custody = m.Custody();
  }
  return std::pair{std::move(caps), r->resource_entries};
}

// Copies field by field, keeping order and count, so a field added to the registry entry reaches
// the daemon file only once it is added here as well. registered_at is not carried over. Nothing
// is validated on the way.
custodyfile::File CustodyFromCLI(const capability::CapabilityFile& file) {
  custodyfile::File out;
  // An empty list becomes a default-constructed one instead of a list built from an empty vector;
  // a non-empty one gets its own copy of the strings.
  auto copy = [](const base::List<std::string>& l) {
    return l.empty() ? base::List<std::string>() : base::List<std::string>(l.vector());
  };
  if (!file.capabilities.empty()) {
    std::vector<custodyfile::Capability> caps;
    for (const capability::CapabilityEntry& e : file.capabilities) {
      // Custody is the one field with a default: an entry that declares none is written as
      // "pass_through", as the usage text promises. The rest go across unchanged, empty ones
      // included.
      caps.push_back(custodyfile::Capability{
          .capability_id = e.capability_id,
          .version = e.version,
          .kind = e.kind,
          .risk_tier = e.risk_tier,
          .owner = e.owner,
          .data_class = e.data_class,
          .actions = copy(e.actions),
          .resource_id = e.resource_id,
          .egress_allowlist = copy(e.egress_allowlist),
          .endpoint = e.endpoint,
          .method = e.method,
          .connector = e.connector,
          .custody = FirstNonEmpty({e.custody, "pass_through"}),
          .secret_ref_id = e.secret_ref_id,
          .inject = e.inject,
          .inject_name = e.inject_name,
          .result_mode = e.result_mode,
          .result_resource_id = e.result_resource_id,
          .result_ack_owner = e.result_ack_owner,
          .result_ack_reason = e.result_ack_reason,
          .requires_review = e.requires_review,
          .source = e.source,
      });
    }
    out.capabilities = base::List<custodyfile::Capability>(std::move(caps));
  }
  // As with capabilities, a registry without resources leaves this member in its default state.
  if (!file.resources.empty()) {
    std::vector<custodyfile::Resource> res;
    for (const capability::ResourceEntry& r : file.resources) {
      res.push_back(custodyfile::Resource{.resource_id = r.resource_id,
                                          .kind = r.kind,
                                          .locator = r.locator,
                                          .data_class = r.data_class,
                                          .owner = r.owner,
                                          .residency = r.residency});
    }
    out.resources = base::List<custodyfile::Resource>(std::move(res));
  }
  return out;
}

// Pass tidy as true only while holding the registry lock alone; under a weaker hold, another
// writer could still be using the files taken for leftovers. Tidying comes before the write, and
// if it fails nothing is written. Both failures carry the custody path.
base::Result<void> WriteCustodyFromCLI(const fsutil::OutputFile& out,
                                       const capability::CapabilityFile& file, bool tidy,
                                       fsutil::FileSystem& fs) {
  if (tidy) {
    if (base::Result<void> r = custodyfile::RemoveLeftovers(out.path(), fs); !r) {
      return Errorf("write custody file %s: %w", out.path(), r.error());
    }
  }
  if (base::Result<void> r = custodyfile::WriteFile(out, CustodyFromCLI(file), fs); !r) {
    return Errorf("write custody file %s: %w", out.path(), r.error());
  }
  return {};
}

// The view points into a string literal, which lives as long as the program, so the static family
// table in CmdEstate can keep it.
std::string_view EstateUsage() {
  return R"(tevuctl estate - one-command estate registration

usage:
  tevuctl estate init   --dir <dir> --tenant <id> --owner <person>
                       [--data-class internal] [--registry <file>]
  tevuctl estate ingest --registry <file> (--manifest <file> | --dir <dir>)
                       [--apply] [--apply-ready] [--custody-out <file>] [--json]
  tevuctl estate convert --registry <file> --custody-out <file>

init     writes a starter directory (estate.json with the tenant defaults, plus
         folders to drop OpenAPI, Kong, MCP, inventory, resources and skills
         exports into). Registers nothing.
ingest   reads those exports (or an explicit manifest of sources), applies the
         tenant defaults once (owner, data class, custody), optionally creates
         one resource per destination, and prints one plan. Writes nothing
         without --apply. --apply refuses the whole run if any candidate is
         still blocked; --apply-ready registers only the resolved candidates
         and lists the rest as skipped. Never overwrites an existing id, never
         guesses a data class, never enables enforcement. --apply writes the
         daemon custody file (--custody-out, or <registry>.custody.json) as the
         live register; the CLI registry is the one migrated from, and it
         stays as it was written.
convert  emits daemon custody JSON (version 1) from a CLI registry. Suggests,
         never enables: converted rows get custody pass_through unless the
         source already declared otherwise.

A data class the document declared is not overwritten. Resources listed in
resources.json are registered first so capabilities can bind to them. Skills
are named capability records of kind skill, not prompt files. Budgets stay on
the work and the agent, not on this ingest.
Exit codes: 0 success, 1 refused or failed, 2 usage.
)";
}

namespace {

// Every check of the arguments comes before the first write and ends with exit code 2; a failure
// while writing the starter gives 1.
int CmdEstateInit(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl estate init: ";
  base::flags::FlagSet fs("estate init", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string dir, tenant, owner, data_class, registry;
  fs.StringVar(&dir, "dir", "", "directory to write the starter estate into");
  fs.StringVar(&tenant, "tenant", "", "tenant this estate belongs to");
  fs.StringVar(&owner, "owner", "",
               "accountable person for every registration this estate will produce");
  fs.StringVar(&data_class, "data-class", "internal",
               "default class applied only when a document declares none");
  fs.StringVar(&registry, "registry", "registry.json",
               "registry file ingest will write to (recorded in the manifest notes only)");
  // Asking for help also arrives as a parse error, so it is told apart here: -h exits 0, any other
  // parse error exits 2.
  if (base::Result<void> r = fs.Parse(args); !r) {
    return base::Is(r.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  // Parsing stops at a stray word and leaves the flags after it unread. Refusing here keeps a
  // command from running on only half of what was typed.
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (TrimSpace(dir).empty() || TrimSpace(tenant).empty() || TrimSpace(owner).empty()) {
    return Fail(io, 2, "tevuctl estate init: --dir, --tenant and --owner are required");
  }
  // The same parse that Validate applies to data_class, done early so that init does not write a
  // manifest that ingest would then refuse.
  if (base::Result<types::DataClassification> dc = capability::ParseDataClass(data_class); !dc) {
    return Fail(io, 2, kPrefix, dc.error().Message());
  }
  // The directory is checked as an estate store before WriteEstateStarter replaces files in it.
  const StoreFlag kinds[] = {{"dir", dir, fsutil::StoreKind::kEstate}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, k.error().Message());
  }
  if (base::Result<void> w = WriteEstateStarter(dir, tenant, owner, data_class, registry, io.fs);
      !w) {
    return Fail(io, 1, kPrefix, w.error().Message());
  }
  io.out << "estate:    " << dir << "\n";
  io.out << "manifest:  " << base::fs::Join(dir, "estate.json") << "\n";
  io.out << "drop into: openapi/  kong/  mcp/  inventory/  skills/\n";
  io.out << "datasets:  " << base::fs::Join(dir, "resources.json") << "\n";
  io.out << "next:      tevuctl estate ingest --dir " << dir << " --registry " << registry << "\n";
  // The exit code comes from finishing the output and is not a fixed 0, so trouble in delivering
  // the report can still show in the result.
  return FinishOutput(io, kPrefix);
}

// Reads a registry and writes the daemon's form of it, leaving the registry as it is. Bad flags or
// an unusable output give exit code 2; a failure to read or write gives 1.
int CmdEstateConvert(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl estate convert: ";
  base::flags::FlagSet fs("estate convert", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string registry, custody_out;
  fs.StringVar(&registry, "registry", "", "CLI capability registry file");
  fs.StringVar(&custody_out, "custody-out", "", "daemon custody JSON to write");
  if (base::Result<void> r = fs.Parse(args); !r) {
    return base::Is(r.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (registry.empty() || custody_out.empty()) {
    return Fail(io, 2, "tevuctl estate convert: --registry and --custody-out are required");
  }
  const RunInput inputs[] = {{"registry", registry}};
  // Checked before the registry is read, so an output that is a FIFO or a socket is refused with
  // exit code 2 even when the registry does not exist.
  base::Result<fsutil::OutputFile> out = CheckOutputDocumentFlag(
      "custody-out", custody_out, fsutil::DocumentKind::kDaemonCustody, inputs, io.fs);
  if (!out) return Fail(io, 2, kPrefix, out.error().Message());
  // The custody file is written from the registry under a hold of the lock
  // its writers take, so that an apply that saves the registry meanwhile is
  // not overtaken by this run's older view of it; the registry is only read,
  // so no lock is made where none is. A run that holds it alone tidies what a
  // stopped writer of the custody file left.
  int64_t capabilities = 0;
  // The callback captures locals by reference and does the write itself, so the custody file is
  // finished while the hold on the registry lasts. Writing after this call returned would lose
  // that protection.
  base::Result<void> w = capability::WhileCapabilityFileRead(
      registry, io.fs,
      [&](const capability::CapabilityFile& file,
          capability::RegistryHold hold) -> base::Result<void> {
        // Counted inside the callback, because the decoded file is only handed to it; the message
        // below needs the number afterwards.
        capabilities = static_cast<int64_t>(file.capabilities.size());
        return WriteCustodyFromCLI(*out, file, hold == capability::RegistryHold::kExclusive, io.fs);
      });
  if (!w) return Fail(io, 1, kPrefix, w.error().Message());
  io.out << Sprintf(
      "wrote daemon custody file %s (%d capabilities); this does not enable enforcement\n",
      custody_out, capabilities);
  return FinishOutput(io, kPrefix);
}

}  // namespace

int CmdEstate(std::span<const std::string> args, Io& io) {
  // Static because the family record below refers to this table, and that record outlives a single
  // call.
  static const FamilyAction kActions[] = {
      {"init", CmdEstateInit},
      {"ingest",
       [](std::span<const std::string> rest, Io& io) { return CmdEstateIngest(rest, io); }},
      {"convert", CmdEstateConvert}};
  // A new action needs a row in kActions, its name in the expected text and a passage in
  // EstateUsage; nothing ties the three together.
  static const Family kEstate{.name = "estate",
                              .actions = kActions,
                              .usage = EstateUsage(),
                              .expected = "init, ingest or convert",
                              .unknown = UnknownAction::kExpected};
  return RunFamily(kEstate, args, io);
}

}  // namespace tevu::tevuctl::estate
