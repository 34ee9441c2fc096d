// Capability packs: a reviewed, per-provider set of capability registrations
// and the resources they act on, one JSON file "<provider>.json" per provider
// in a packs directory, and the `pack` command that reviews and installs them.
//
//   Result<std::string> path = FindPack("packs", "slack");
//   Result<PackFile> pack = LoadPack(*path);               // refuses credential material
//   Result<ResolvedPack> r = ResolvePack(*pack, *path, "t1", "alice");
//   if (auto e = r->UnresolvedResourceError(held); !e) refuse(e.error());
//
// A pack carries the credential REFERENCE the client supplies, never a value:
// a file holding anything shaped like credential material is refused before
// it is parsed. Packs are only read, never written. Pure functions over the
// files they are given; safe from any thread.
#ifndef TEVU_INTERNAL_TEVUCTL_PACK_PACK_H_
#define TEVU_INTERNAL_TEVUCTL_PACK_PACK_H_

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/list_map.h"
#include "internal/capability/entry.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/io.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/resource.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::tevuctl::pack {

// Inside the family, capability:: names the package it drives.
namespace capability = ::tevu::capability;

inline constexpr std::string_view kPackSchema = "tevu/capability-pack/1";
// The owner a pack may declare so that installing it names a real person.
inline constexpr std::string_view kOwnerPlaceholder = "REPLACE-WITH-ACCOUNTABLE-HUMAN";
// The largest pack file that is read.
inline constexpr size_t kMaxPackBytes = 4 << 20;

// The openings of well-known credential formats, in the order they are
// looked for: Slack token types, GitHub token types and its fine-grained
// personal access tokens, Stripe secret and restricted keys (live and test),
// GitLab personal access tokens, AWS access key ids, a PEM begin line, and a
// JSON Web Token whose header starts with its "alg" member.
inline constexpr std::array<std::string_view, 19> kCredentialMaterialPrefixes = {
    "xoxb-",    "xoxp-",  "xoxa-", "xoxr-",       "xoxs-",      "ghp_",     "gho_",
    "ghu_",     "ghs_",   "ghr_",  "github_pat_", "sk_live_",   "sk_test_", "rk_live_",
    "rk_test_", "glpat-", "AKIA",  "-----BEGIN",  "eyJhbGciOi",
};

// The pack-wide credential reference.
struct PackCredential {
  std::string secret_ref_id;
  std::string custody;
  std::string inject;
  std::string inject_name;
  std::string note;
};

// One capability of a pack, as written in the file.
struct PackCapability {
  std::string capability_id;
  std::string version;
  std::string kind;
  std::string risk_tier;
  std::string owner;
  std::string data_class;
  base::List<std::string> egress_allowlist;
  std::string endpoint;
  std::string method;
  std::string connector;
  std::string custody;
  std::string secret_ref_id;
  std::string inject;
  std::string inject_name;
  base::List<std::string> actions;
  std::string resource_id;
  double cost_ceiling_usd = 0;
  std::string description;
  bool requires_review = false;
};

struct PackFile {
  std::string schema;
  std::string provider;
  std::string version;
  std::string description;
  std::string notes;
  PackCredential credential;
  base::List<PackCapability> capabilities;
  base::List<capability::ResourceEntry> resources;
};

const base::json::RecordCodec<PackCredential>& JsonCodec(const PackCredential*);
const base::json::RecordCodec<PackCapability>& JsonCodec(const PackCapability*);
const base::json::RecordCodec<PackFile>& JsonCodec(const PackFile*);

// A pack whose every entry passed the registry's validators. Owned by the
// caller.
struct ResolvedPack {
  std::string path;
  PackFile pack;
  std::vector<types::Capability> capabilities;              // pack order
  std::vector<capability::CapabilityEntry> entries;         // as mapped, same order
  std::vector<types::Resource> resources;                   // pack order
  std::vector<capability::ResourceEntry> resource_entries;  // canonical names, same order

  // The first capability whose resource is neither declared by the pack nor
  // in `held` (the resource ids the registry file holds): "capability %q
  // names resource %q, which this pack does not declare and the registry
  // does not hold; ...".
  [[nodiscard]] base::Result<void> UnresolvedResourceError(
      const std::set<std::string, std::less<>>& held) const;
};

// The pack in the file at `path`, read whole (at most kMaxPackBytes): "read
// pack %s: %w", "pack %s is empty", "pack %s: %w" over the credential
// refusal, "pack %s is not a capability pack: %w" (bad JSON, a wrong type, a
// key the format does not define at any level), "pack %s carries more than
// one JSON value", then ValidatePackFile's error. Entries are checked only by
// ResolvePack. The file is read through `fs`.
[[nodiscard]] base::Result<PackFile> LoadPack(std::string_view path, fsutil::FileSystem& fs);

// The pack-level rules, the first broken one as the error: schema (trimmed),
// provider (trimmed and stored back; it must be the file's stem), version,
// description, at least one capability, and the credential's reference,
// custody, injection point and name.
[[nodiscard]] base::Result<void> ValidatePackFile(PackFile& pack, std::string_view path);

// Refuses `bytes` when, ignoring letter case, they contain any of
// kCredentialMaterialPrefixes, naming the first of the table found.
[[nodiscard]] base::Result<void> RefuseSecretMaterial(std::string_view bytes);

// The custody kind named exactly by the trimmed text, or "no custody model
// declared; ..." / "unknown custody model %q (want one of %s)".
[[nodiscard]] base::Result<types::CustodyKind> ParseCustodyValue(std::string_view text);
// "inline, customer_vault, identity_federation, pass_through, customer_broker".
std::string CustodyVocabulary();

// The registry entry of one pack capability, unvalidated: ids trimmed, the
// credential's custody, reference and injection where the capability names
// none, source "pack:<provider>@<version>", `owner` in place of the
// capability's own when not empty, empty lists absent, no registration time.
capability::CapabilityEntry PackCapabilityEntry(const PackFile& pack, const PackCapability& c,
                                                std::string_view owner);

// Every capability and resource of `pack` through the registry validators,
// resources under `tenant`; a non-empty `owner` replaces every owner. The
// first failure is the error and nothing is returned with it. Does not check
// that a capability's resource exists (see UnresolvedResourceError).
[[nodiscard]] base::Result<ResolvedPack> ResolvePack(const PackFile& pack, std::string_view path,
                                                     std::string_view tenant,
                                                     std::string_view owner);

// The path of the pack `name`: a name with a path separator or ending in
// ".json" is a path of its own (relative to the working directory), any other
// is `dir`/<name>.json. Errors: "name a pack", "pack %s: %w", "unknown pack
// %q: %s does not exist (list them with tevuctl pack list --packs %s)". The
// look goes through `fs`.
[[nodiscard]] base::Result<std::string> FindPack(std::string_view dir, std::string_view name,
                                                 fsutil::FileSystem& fs);

// Every "*.json" pack of `dir`, read in path order and returned in provider
// order with its path; "no capability packs found in %s; ..." when there is
// none (a missing or unreadable directory included), else the first LoadPack
// error. The listing and the reads go through `fs`.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, PackFile>>> LoadPackDir(
    std::string_view dir, fsutil::FileSystem& fs);

// The highest risk tier among the pack's capabilities whose tier parses, and
// whether any did.
std::pair<types::RiskTier, bool> PackHighestTier(const PackFile& pack);

// Positional arguments allowed before, between and after flags: parses, takes
// the first argument left as a positional one, and parses the rest again.
[[nodiscard]] base::Result<std::vector<std::string>> ParseWithPositionals(
    base::flags::FlagSet& fs, std::span<const std::string> args);

// The `pack` command: list, show or install. Install stamps entries with
// io.clock.
int CmdPack(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::pack

#endif  // TEVU_INTERNAL_TEVUCTL_PACK_PACK_H_
