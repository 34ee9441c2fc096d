// Capability pack files: reading one pack or a directory of them, the
// credential-material refusal, the pack-level rules and the resolution of a
// pack's entries through the registry file's own validators.
#include <algorithm>
#include <limits>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/resource/resource.h"

namespace tevu::tevuctl::pack {
namespace {

using base::text::Errorf;
using base::text::TrimSpace;

// Marks the fields a pack may leave out when empty. Several are optional only because
// PackCapabilityEntry fills them from the pack's credential.
constexpr unsigned kOmit = base::json::kOmitEmpty;

// An empty list is carried as an absent one, so the registry file shows an
// allowlist nobody declared as null rather than as a declared empty one.
base::List<std::string> CopyOrAbsent(const base::List<std::string>& in) {
  // The default-made list is the absent one; building it from an empty vector would make it a
  // declared list.
  if (in.empty()) return {};
  return base::List<std::string>(in.vector());
}

// White space counts as not set: "  " with the fallback "inline" gives "inline", and " inline "
// gives "inline" whatever the fallback is. If both are blank the result is empty.
std::string Choose(std::string_view own, std::string_view fallback) {
  return std::string(TrimSpace(TrimSpace(own).empty() ? fallback : own));
}

// The stem of the last path element: everything before its last dot.
std::string Stem(std::string_view path) {
  // "packs/slack.json" gives "slack" and "a.b.json" gives "a.b", since only the last dot cuts. A
  // name without a dot comes back whole.
  std::string base = base::fs::Base(path);
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

// Tells a path from a bare pack name for FindPack. Windows accepts both slashes as separators, so
// both are looked for there.
bool HasSeparator(std::string_view name) {
#ifdef _WIN32
  return name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos;
#else
  return name.find('/') != std::string_view::npos;
#endif
}

}  // namespace

// The pointer is never read; its type alone selects the overload. The codec is a function-local
// static, built once on first use, so the returned reference stays valid for later calls.
const base::json::RecordCodec<PackCredential>& JsonCodec(const PackCredential*) {
  using C = PackCredential;
  // The quoted names are the keys of the pack files on disk, so renaming one changes the file
  // format.
  static const base::json::RecordCodec<C> codec("tevuctl.packCredential",
                                                {
                                                    {"secret_ref_id", &C::secret_ref_id},
                                                    {"custody", &C::custody},
                                                    {"inject", &C::inject, kOmit},
                                                    {"inject_name", &C::inject_name},
                                                    {"note", &C::note, kOmit},
                                                });
  return codec;
}

// `secret_ref_id`, `custody`, `inject` and `inject_name` appear here and in the credential: the
// values here override the pack's for one capability. An entry's source and registration time are
// not keys of a pack; PackCapabilityEntry and the install command set them.
const base::json::RecordCodec<PackCapability>& JsonCodec(const PackCapability*) {
  using C = PackCapability;
  static const base::json::RecordCodec<C> codec(
      "tevuctl.packCapability", {
                                    {"capability_id", &C::capability_id},
                                    {"version", &C::version},
                                    {"kind", &C::kind},
                                    {"risk_tier", &C::risk_tier},
                                    {"owner", &C::owner},
                                    {"data_class", &C::data_class, kOmit},
                                    {"egress_allowlist", &C::egress_allowlist, kOmit},
                                    {"endpoint", &C::endpoint, kOmit},
                                    {"method", &C::method, kOmit},
                                    {"connector", &C::connector},
                                    {"custody", &C::custody, kOmit},
                                    {"secret_ref_id", &C::secret_ref_id, kOmit},
                                    {"inject", &C::inject, kOmit},
                                    {"inject_name", &C::inject_name, kOmit},
                                    {"actions", &C::actions, kOmit},
                                    {"resource_id", &C::resource_id, kOmit},
                                    {"cost_ceiling_usd", &C::cost_ceiling_usd, kOmit},
                                    {"description", &C::description, kOmit},
                                    {"requires_review", &C::requires_review, kOmit},
                                });
  return codec;
}

// A single credential object serves the whole pack, and ValidatePackFile insists on it even if
// every capability overrides it.
const base::json::RecordCodec<PackFile>& JsonCodec(const PackFile*) {
  using P = PackFile;
  static const base::json::RecordCodec<P> codec("tevuctl.packFile",
                                                {
                                                    {"schema", &P::schema},
                                                    {"provider", &P::provider},
                                                    {"version", &P::version},
                                                    {"description", &P::description},
                                                    {"notes", &P::notes, kOmit},
                                                    {"credential", &P::credential},
                                                    {"capabilities", &P::capabilities},
                                                    {"resources", &P::resources, kOmit},
                                                });
  return codec;
}

// Compares in lower case and matches a prefix anywhere in the raw text, so descriptions, notes and
// key names are covered too, and harmless prose that contains a prefix is refused as well. The
// error quotes the prefix from the table, not the text found, so the credential is not repeated in
// the output.
base::Result<void> RefuseSecretMaterial(std::string_view bytes) {
  const std::string text = base::text::ToLower(bytes);
  for (std::string_view prefix : kCredentialMaterialPrefixes) {
    if (text.find(base::text::ToLower(prefix)) != std::string::npos) {
      return Errorf(
          "this file contains what looks like credential material (%q); a pack carries a secret "
          "REFERENCE and never a value, because a file that gets committed, mailed and reviewed "
          "is not custody",
          prefix);
    }
  }
  return {};
}

// Used only in error messages. The list is kept by hand and has to follow the names
// types::ParseCustodyKind accepts.
std::string CustodyVocabulary() {
  return "inline, customer_vault, identity_federation, pass_through, customer_broker";
}

// Blank and unknown values get separate errors, so the author of a pack can tell a forgotten field
// from a misspelt one. Surrounding white space is accepted.
base::Result<types::CustodyKind> ParseCustodyValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) {
    return Errorf("no custody model declared; say where the credential lives (one of %s)",
                  CustodyVocabulary());
  }
  if (std::optional<types::CustodyKind> k = types::ParseCustodyKind(t)) return *k;
  return Errorf("unknown custody model %q (want one of %s)", text, CustodyVocabulary());
}

// Checks the pack-level fields and stops at the first failure; the individual capabilities and
// resources are left to ResolvePack. The schema comes first, because the other rules mean
// something only for a known format. The pack is not const because the provider is rewritten
// below.
base::Result<void> ValidatePackFile(PackFile& pack, std::string_view path) {
  if (std::string_view schema = TrimSpace(pack.schema); schema != kPackSchema) {
    return Errorf(
        "pack %s has schema %q, want %q; a pack format this binary does not know is refused "
        "rather than half-read",
        path, pack.schema, kPackSchema);
  }
  // The trimmed provider is stored, not just tested: the file name check, the sort in LoadPackDir
  // and the `source` of each entry all use it.
  pack.provider = std::string(TrimSpace(pack.provider));
  if (pack.provider.empty()) return Errorf("pack %s names no provider", path);
  // Ties the name an operator types to the provider inside: FindPack turns "slack" into
  // slack.json, and this rule makes sure that file declares "slack". The comparison is
  // case-sensitive.
  if (Stem(path) != pack.provider) {
    return Errorf(
        "pack %s declares provider %q; the file must be named after the provider it declares "
        "(%s.json)",
        path, pack.provider, pack.provider);
  }
  if (TrimSpace(pack.version).empty()) return Errorf("pack %s names no pack version", path);
  if (TrimSpace(pack.description).empty()) {
    return Errorf("pack %s has no description; a pack an operator cannot read is not reviewable",
                  path);
  }
  if (pack.capabilities.empty()) {
    return Errorf("pack %s declares no capabilities, so enabling it would register nothing", path);
  }
  if (TrimSpace(pack.credential.secret_ref_id).empty()) {
    return Errorf(
        "pack %s declares no credential reference; every pack names the reference the client "
        "supplies",
        path);
  }
  // The parsed kind is dropped and the pack keeps its text. The check matters because this text
  // becomes the custody of each capability that declares none.
  if (base::Result<types::CustodyKind> k = ParseCustodyValue(pack.credential.custody); !k) {
    return Errorf("pack %s credential: %w", path, k.error());
  }
  if (base::Result<types::Injection> i = capability::ParseInjection(pack.credential.inject); !i) {
    return Errorf("pack %s credential: %w", path, i.error());
  }
  if (TrimSpace(pack.credential.inject_name).empty()) {
    return Errorf("pack %s credential names no injection point", path);
  }
  return {};
}

// The order goes from cheap and general to specific: size, emptiness, credential scan, JSON,
// trailing text, pack rules. A caller gets either a pack that passed them all or an error that
// names the path.
base::Result<PackFile> LoadPack(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxPackBytes, fs);
  if (!data) return Errorf("read pack %s: %w", path, data.error());
  if (data->size() > kMaxPackBytes) {
    return Errorf("read pack %s: the file is larger than %d bytes", path,
                  static_cast<int64_t>(kMaxPackBytes));
  }
  if (TrimSpace(*data).empty()) return Errorf("pack %s is empty", path);
  // Scans the raw text before parsing, so a file that is not valid JSON is checked as well.
  if (base::Result<void> r = RefuseSecretMaterial(*data); !r) {
    return Errorf("pack %s: %w", path, r.error());
  }
  // A key named twice, or in two letter cases, would install another pack
  // than the one a reviewer read.
  constexpr base::json::RepeatedKeys kRefuse = base::json::RepeatedKeys::kRefuse;
  // Reads one value and reports in `consumed` where it ended, which the check for trailing text
  // below depends on.
  base::Result<base::json::ParseResult> first = base::json::ParseNext(*data, {}, kRefuse);
  if (!first) return Errorf("pack %s is not a capability pack: %w", path, first.error());
  PackFile pack;
  if (base::Result<void> r = base::json::DecodeInto(
          first->value, pack, base::json::DecodeMode::kStrict, *data, kRefuse);
      !r) {
    return Errorf("pack %s is not a capability pack: %w", path, r.error());
  }
  // Whatever follows the object, a second value or stray text, means the
  // file is not the one document a reviewer read.
  std::string_view rest = std::string_view(*data).substr(first->consumed);
  // With a second object after the first, `rest` starts behind the first closing brace and the
  // next opening brace fails the test. A final newline passes, and so does an empty rest.
  if (!std::all_of(rest.begin(), rest.end(),
                   [](char c) { return base::json::IsSpace(static_cast<unsigned char>(c)); })) {
    return Errorf("pack %s carries more than one JSON value", path);
  }
  if (base::Result<void> r = ValidatePackFile(pack, path); !r) return std::move(r).error();
  return pack;
}

// Merges three sources into one registry entry: the capability, the pack's credential as the
// fallback, and the caller's owner. It only copies and trims; ResolvePack does the checking.
capability::CapabilityEntry PackCapabilityEntry(const PackFile& pack, const PackCapability& c,
                                                std::string_view owner) {
  capability::CapabilityEntry e;
  e.capability_id = std::string(TrimSpace(c.capability_id));
  e.version = std::string(TrimSpace(c.version));
  e.kind = c.kind;
  e.risk_tier = c.risk_tier;
  // A non-empty owner replaces the declared one for every capability; an empty one keeps what the
  // pack says, placeholder included.
  e.owner = owner.empty() ? c.owner : std::string(owner);
  e.source = "pack:" + pack.provider + "@" + pack.version;
  e.data_class = c.data_class;
  e.cost_ceiling_usd = c.cost_ceiling_usd;
  e.egress_allowlist = CopyOrAbsent(c.egress_allowlist);
  e.endpoint = c.endpoint;
  e.method = c.method;
  e.requires_review = c.requires_review;
  // Each of the four credential fields falls back on its own, so a capability can change just
  // `inject_name` and keep the pack's reference, custody and injection.
  e.secret_ref_id = Choose(c.secret_ref_id, pack.credential.secret_ref_id);
  e.inject = Choose(c.inject, pack.credential.inject);
  e.inject_name = Choose(c.inject_name, pack.credential.inject_name);
  e.custody = Choose(c.custody, pack.credential.custody);
  e.connector = c.connector;
  e.actions = CopyOrAbsent(c.actions);
  e.resource_id = std::string(TrimSpace(c.resource_id));
  return e;
}

// Turns a loaded pack into registry entries and typed values, or fails on the first bad item.
// List, show and install all go through here, so what passes review meets the same rules on
// install. It does not look at a registry; overlaps with one are the install command's concern.
base::Result<ResolvedPack> ResolvePack(const PackFile& pack, std::string_view path,
                                       std::string_view tenant, std::string_view owner) {
  ResolvedPack out{.path = std::string(path), .pack = pack};
  std::set<std::string, std::less<>> seen;
  // Counts from zero and is used only in error messages, so the third capability is reported as
  // entry 2.
  int64_t i = 0;
  for (const PackCapability& c : pack.capabilities) {
    capability::CapabilityEntry e = PackCapabilityEntry(pack, c, owner);
    // The entry's values are already trimmed, so an id or version of blanks is caught here too.
    if (e.capability_id.empty() || e.version.empty()) {
      return Errorf("pack %s capability entry %d names no capability_id or version", path, i);
    }
    if (TrimSpace(e.connector).empty()) {
      return Errorf(
          "pack %s %s declares no connector; every pack capability names the surface it is "
          "reached through (one of %s)",
          path, base::text::Sprintf("capability %q", e.capability_id),
          capability::ConnectorVocabulary());
    }
    // The key joins the trimmed id and version, so two versions of one capability may share a
    // pack, while entries that differ only in surrounding blanks count as the same.
    std::string key = e.capability_id + "@" + e.version;
    if (!seen.insert(key).second) {
      return Errorf(
          "pack %s declares %s twice; a duplicated capability tells a reviewer the entry was "
          "checked when it was copied",
          path, key);
    }
    // The registry's own validator has the last word on the entry, after defaults and owner were
    // filled in, so the values judged are the ones that would be registered.
    base::Result<types::Capability> cap = capability::CapabilityFromEntry(e);
    if (!cap) return Errorf("pack %s: %w", path, cap.error());
    // Both lists grow together, so the same index in `capabilities` and `entries` means the same
    // capability.
    out.capabilities.push_back(*std::move(cap));
    out.entries.push_back(std::move(e));
    ++i;
  }
  std::set<std::string, std::less<>> ids;
  i = 0;
  // Taken by value, because the id and owner are rewritten while `pack` is const and its copy in
  // `out` keeps the declared text.
  for (capability::ResourceEntry r : pack.resources) {
    r.resource_id = std::string(TrimSpace(r.resource_id));
    r.owner = owner.empty() ? std::string(TrimSpace(r.owner)) : std::string(owner);
    if (r.resource_id.empty())
      return Errorf("pack %s resource entry %d names no resource_id", path, i);
    if (!ids.insert(r.resource_id).second) {
      return Errorf("pack %s declares resource %q twice", path, r.resource_id);
    }
    // The only use of `tenant` in this function: a pack that declares no resources resolves the
    // same for every tenant.
    base::Result<types::Resource> res = resource::ResourceFromEntry(tenant, r);
    if (!res) return Errorf("pack %s: %w", path, res.error());
    // The entry is rebuilt from the validated resource instead of reusing `r`, so what install
    // writes is what the validator produced. This has to come before the next line, which moves
    // `res` away.
    out.resource_entries.push_back(resource::EntryFromResource(*res));
    out.resources.push_back(*std::move(res));
    ++i;
  }
  return out;
}

// A capability may point to a resource that its own pack declares or that the registry already
// holds. With "a" in the pack and "b" in `held`, references to "a" and "b" pass and one to "c" is
// refused. The caller passes trimmed ids, since the lookup is exact.
base::Result<void> ResolvedPack::UnresolvedResourceError(
    const std::set<std::string, std::less<>>& held) const {
  std::set<std::string, std::less<>> own;
  for (const capability::ResourceEntry& r : resource_entries) own.insert(r.resource_id);
  for (const capability::CapabilityEntry& c : entries) {
    const std::string& id = c.resource_id;
    // An empty id means the capability names no resource, so there is nothing to resolve.
    if (id.empty() || own.contains(id) || held.contains(id)) continue;
    return Errorf(
        "capability %q names resource %q, which this pack does not declare and the registry "
        "does not hold; a capability that touches a resource nobody registered cannot be "
        "reviewed",
        c.capability_id, id);
  }
  return {};
}

// Accepts a bare name or a path. With the directory "packs", "slack" becomes packs/slack.json. A
// name with a separator or ending in ".json" is used as given and `dir` is ignored, so
// "slack.json" is looked up relative to the working directory.
base::Result<std::string> FindPack(std::string_view dir, std::string_view name,
                                   fsutil::FileSystem& fs) {
  if (name.empty()) return base::Error::New("name a pack");
  if (HasSeparator(name) || name.ends_with(".json")) {
    if (base::Result<base::fs::FileInfo> st = fs.Stat(name); !st) {
      return Errorf("pack %s: %w", name, st.error());
    }
    return std::string(name);
  }
  std::string path = base::fs::Join(dir, std::string(name) + ".json");
  if (!fs.Stat(path)) {
    return Errorf(
        "unknown pack %q: %s does not exist (list them with tevuctl pack list --packs %s)", name,
        path, dir);
  }
  return path;
}

base::Result<std::vector<std::pair<std::string, PackFile>>> LoadPackDir(std::string_view dir,
                                                                        fsutil::FileSystem& fs) {
  std::vector<std::string> paths;
  // A directory that cannot be read leaves `paths` empty and ends in the same error as one without
  // .json files; both point the operator to --packs.
  if (base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir)) {
    for (const base::fs::DirEntry& e : *entries) {
      if (e.name.ends_with(".json")) paths.push_back(base::fs::Join(dir, e.name));
    }
  }
  if (paths.empty()) {
    return Errorf(
        "no capability packs found in %s; pass --packs with the directory that holds them", dir);
  }
  // Fixes the load order, so with several bad packs the one reported does not depend on the order
  // in which the directory was read.
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, PackFile>> out;
  for (const std::string& p : paths) {
    base::Result<PackFile> pack = LoadPack(p, fs);
    // One bad pack fails the whole directory; callers never get a partial list.
    if (!pack) return std::move(pack).error();
    out.emplace_back(p, *std::move(pack));
  }
  // Path order is not provider order: "a-b.json" sorts before "a.json" because '-' precedes '.',
  // while the provider "a" sorts before "a-b".
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.provider < b.second.provider;
  });
  return out;
}

// The flag tells a real kR0 from no answer: a pack in which no tier parses gives kR0 and false.
std::pair<types::RiskTier, bool> PackHighestTier(const PackFile& pack) {
  types::RiskTier best = types::RiskTier::kR0;
  bool found = false;
  for (const PackCapability& c : pack.capabilities) {
    base::Result<types::RiskTier> t = types::ParseRiskTier(c.risk_tier);
    // Unknown tiers are skipped, not reported, since this only sums up a pack; it is no substitute
    // for the checks in ResolvePack.
    if (!t) continue;
    // The first tier that parses is taken whatever `best` started as, and later ones only if
    // higher.
    if (!found || *t > best) best = *t;
    found = true;
  }
  return {best, found};
}

}  // namespace tevu::tevuctl::pack
