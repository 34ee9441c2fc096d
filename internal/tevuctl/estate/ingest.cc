// `estate ingest`: every source of an estate read into one plan of ready,
// blocked and skipped registrations, with the resources it declares or
// creates from destinations; with --apply or --apply-ready the plan is
// written into the registry file and the daemon custody file.
#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/base/url/url.h"
#include "internal/capability/registry_file.h"
#include "internal/catalogimport/compare.h"
#include "internal/custodyfile/custodyfile.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/estate/estate.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/resource/resource.h"

namespace tevu::tevuctl::estate {

using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::Sprintf;
using base::text::TrimSpace;

// Handed to Fail, or written directly before the message, so each error of this command names the
// subcommand it came from.
constexpr std::string_view kIngestPrefix = "tevuctl estate ingest: ";
// The skip reason shared by catalogue candidates, skills and pack capabilities. Registration is
// judged by capability id here, so a skill or pack entry with a new version of a registered id is
// skipped as well.
constexpr std::string_view kAlreadyRegistered = "already registered; ingest never overwrites";

// One catalogue candidate on its way through the plan. AddCatalogSource creates it with its open
// questions, the resource passes edit it, and ClassifyEstatePlan gives it a status and copies it
// into ready or blocked.
struct EstateCandidate {
  catalogimport::Candidate candidate;
  // Questions still open. An empty list is the whole test for ready, so a pass that adds or erases
  // a blocker must run before ClassifyEstatePlan.
  std::vector<catalogimport::Decision> blockers;
  // Empty until ClassifyEstatePlan fills it, with changes, from the comparison against the
  // registry.
  std::string status;
  std::vector<catalogimport::Change> changes;
  // The source's kind as the manifest spells it. Together with from it names the origin in a
  // conflict message.
  std::string source;
  // The path the candidate was read from, as SourcePath resolved it.
  std::string from;
};

struct EstateSkip {
  std::string capability_id;
  std::string reason;
};

// The whole result of a run, built by BuildEstatePlan, narrowed and marked by ApplyEstatePlan, and
// printed by PrintEstatePlan. The fields up to notes form the JSON document; the rest are working
// state that only this code reads, so adding a field to the JSON also means adding it to the
// codec.
struct EstatePlan {
  std::string tenant;
  std::string owner;
  std::string registry;
  std::string custody;
  double cost_ceiling_usd = 0;
  // Recomputed from applied at each print, so applied is the one to set.
  bool dry_run = true;
  bool applied = false;
  // This count and the next stay 0 when an apply finds nothing left to register. The printed
  // summary uses that to tell a repeated apply from one that wrote entries.
  int64_t written_capabilities = 0;
  int64_t written_resources = 0;
  // Every catalogue candidate, including those later skipped. Skills and pack capabilities are
  // never in this list, so its size can be smaller than the printed ready count.
  base::List<EstateCandidate> candidates;
  // Catalogue candidates without blockers and not yet registered. Skills and pack capabilities
  // that are ready sit in ready_skills and ready_packs.
  std::vector<EstateCandidate> ready;
  std::vector<EstateCandidate> blocked;
  std::vector<EstateSkip> skipped;
  // Lines for people, gathered both from conflicting duplicates inside one source and from clashes
  // between registrations of this run. With --apply a single line here refuses the run.
  std::vector<std::string> conflicts;
  std::vector<catalogimport::Duplicate> duplicates;
  // Resources declared by resource sources and packs or created from destinations, in that order.
  // Each id is checked against the known set before it is added, so it appears once and is not one
  // the registry held when it was loaded.
  std::vector<capability::ResourceEntry> new_resources;
  // Set only once the custody file has been written, so an empty value after an apply means that
  // file was left as it was.
  std::string custody_out;
  std::vector<std::string> notes;

  // Outside the JSON form.
  std::vector<capability::CapabilityEntry> skills, pack_caps, ready_skills, ready_packs;
  // The registry's capabilities in the form that Compare takes, derived from the same loaded file
  // as existing_file.
  std::vector<catalogimport::Registered> existing_caps;
  // The registry as loaded at the start of the run. The entries to save are added to this
  // snapshot, and the custody check of a repeated apply starts from it too.
  capability::CapabilityFile existing_file;
  // Keys "id@version" that more than one source of this run registers.
  std::set<std::string> conflicting;
  // Capabilities and resources of the estate that the registry already
  // holds, which an ingest leaves as they are.
  int64_t already_registered = 0;
};

namespace {

// Fields without this flag are present even when zero or empty, so a reader of the JSON can rely
// on applied, the two written counts and candidates being there.
constexpr unsigned kOmit = base::json::kOmitEmpty;

}  // namespace

// The pointer parameter is unnamed and only its type matters: it selects this overload. The codec
// is a function-local static, so it is built once, on first use, and the returned reference stays
// valid.
const base::json::RecordCodec<EstateCandidate>& JsonCodec(const EstateCandidate*) {
  using C = EstateCandidate;
  static const base::json::RecordCodec<C> codec("tevuctl.estateCandidate",
                                                {
                                                    {"candidate", &C::candidate},
                                                    {"blockers", &C::blockers, kOmit},
                                                    {"status", &C::status, kOmit},
                                                    {"changes", &C::changes, kOmit},
                                                    {"source", &C::source},
                                                    {"from", &C::from},
                                                });
  return codec;
}

const base::json::RecordCodec<EstateSkip>& JsonCodec(const EstateSkip*) {
  using S = EstateSkip;
  static const base::json::RecordCodec<S> codec(
      "tevuctl.estateSkip", {{"capability_id", &S::capability_id}, {"reason", &S::reason}});
  return codec;
}

const base::json::RecordCodec<EstatePlan>& JsonCodec(const EstatePlan*) {
  using P = EstatePlan;
  static const base::json::RecordCodec<P> codec(
      "tevuctl.estatePlan", {
                                {"tenant", &P::tenant},
                                {"owner", &P::owner},
                                {"registry", &P::registry},
                                {"custody", &P::custody},
                                {"cost_ceiling_usd", &P::cost_ceiling_usd, kOmit},
                                {"dry_run", &P::dry_run},
                                {"applied", &P::applied},
                                {"written_capabilities", &P::written_capabilities},
                                {"written_resources", &P::written_resources},
                                {"candidates", &P::candidates},
                                {"ready", &P::ready, kOmit},
                                {"blocked", &P::blocked, kOmit},
                                {"skipped", &P::skipped, kOmit},
                                {"conflicts", &P::conflicts, kOmit},
                                {"duplicates", &P::duplicates, kOmit},
                                {"new_resources", &P::new_resources, kOmit},
                                {"custody_out", &P::custody_out, kOmit},
                                {"notes", &P::notes, kOmit},
                            });
  return codec;
}

// Turns free text into an id of lowercase ASCII letters, digits and single hyphens, at most 64
// characters long. "Café One" gives "caf-one", since the bytes of the accented letter and the
// space collapse into one hyphen. Text without a usable character gives an empty string, which
// callers must expect.
std::string SanitizeResourceID(std::string_view text) {
  std::string lower = base::text::ToLower(TrimSpace(text));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The next branch adds a hyphen only after a letter or digit, so runs of other characters
      // give one hyphen and none can lead the result.
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  auto strip = [](std::string& s) {
    while (!s.empty() && s.back() == '-') s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == '-') ++i;
    s.erase(0, i);
  };
  strip(out);
  if (out.empty()) return "";
  if (out[0] >= '0' && out[0] <= '9') out = "res-" + out;
  if (out.size() > 64) {
    out.resize(64);
    // The cut can fall just after a hyphen, so the end is stripped again.
    strip(out);
  }
  return out;
}

std::string ResourceIDFromEndpoint(std::string_view endpoint) {
  std::string_view e = TrimSpace(endpoint);
  if (e.empty()) return "";
  // Text that does not parse as a URL, or that has no host, is used whole, so a bare name such as
  // "billing db" still gives "res-billing-db".
  std::string host(e);
  if (base::Result<base::url::Url> u = base::url::Parse(e); u && !u->host.empty()) {
    host = u->host;
    // Only digits after the last colon count as a port. For "[::1]:443" the port goes and "[::1]"
    // is left; for "[::1]" the text after the last colon is "1]", so nothing is cut from the
    // address.
    if (size_t colon = host.rfind(':');
        colon != std::string::npos && std::all_of(host.begin() + colon + 1, host.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; })) {
      host.resize(colon);
    }
    // The brackets are removed after the port, because they are the last character only once the
    // port is gone.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  return SanitizeResourceID("res-" + host);
}

namespace {

using KnownSet = std::set<std::string, std::less<>>;

// The parsed flags of one run. custody_file is filled only when --apply or --apply-ready is given,
// after the output checks, and ApplyEstatePlan relies on it.
struct IngestRequest {
  std::string manifest, dir, registry;
  bool apply = false, apply_ready = false, json_out = false;
  std::string custody_out;
  fsutil::OutputFile custody_file;  // custody_out (or its default) as checked
};

// Settles where the manifest and its sources come from. With --manifest alone the sources are
// those it names; with --dir the directory is searched as well; with both, the manifest is read
// from its own path but its base becomes the directory. A result always holds at least one source.
base::Result<EstateManifest> LoadEstateForIngest(const IngestRequest& req, fsutil::FileSystem& fs) {
  std::string manifest(TrimSpace(req.manifest));
  std::string dir(TrimSpace(req.dir));
  if (manifest.empty() && dir.empty()) return base::Error::New("pass --manifest or --dir");
  std::string path = manifest.empty() ? base::fs::Join(dir, "estate.json") : manifest;
  base::Result<EstateManifest> m = LoadEstateManifest(path, fs);
  if (!m) return m;
  if (!dir.empty()) {
    // Replaced before any SourcePath call, so the merged sources, which are relative to the
    // directory, resolve against it even when the manifest lies elsewhere.
    m->base_dir = dir;
    std::vector<EstateSource> merged = MergeEstateSources(
        RelativizeSources(m->sources.vector(), dir, fs), DiscoverEstateSources(dir, fs));
    m->sources = base::List<EstateSource>(std::move(merged));
  }
  // Checked after the merge, since a manifest without sources is fine when the directory supplies
  // them. Without --dir the message falls back to the manifest's own base directory.
  if (m->sources.empty()) {
    return Errorf("no sources: drop exports under %s or name them in the manifest",
                  FirstNonEmpty({dir, m->base_dir}));
  }
  return m;
}

// The readers advise the flag of `import` or `inventory` that settles a
// question; an estate settles it in its manifest instead, so the advice names
// the manifest's key for the source (or for the whole estate).
void AdviseThroughManifest(base::text::CompactString& reason) {
  static constexpr std::pair<std::string_view, std::string_view> kAdvice[] = {
      {"pass --endpoint <url>", "set \"endpoint\" on this source in the estate manifest to a URL"},
      {"pass --method <operation>",
       "set \"method\" on this source in the estate manifest to the operation"},
      {"pass --owner <person>",
       "set \"owner\" in the estate manifest, or on this source, to the person"},
      {"pass --data-class public|internal|pii|phi|financial",
       "set \"data_class\" in the estate manifest, or on this source, to public, internal, pii, "
       "phi or financial"},
      {"pass --resource <id>", "set \"resource\" on this source in the estate manifest"},
  };
  std::string_view text = reason.view();
  // Only the first phrase that matches, in table order, is replaced, and a reason with none of
  // them is left alone. The phrases must match the readers' wording to the letter, so a change
  // there needs one here.
  for (const auto& [flag, key] : kAdvice) {
    size_t at = text.find(flag);
    if (at == std::string_view::npos) continue;
    // The new text is built in full before it is assigned, because text is a view into reason and
    // would not outlive the assignment.
    std::string out(text.substr(0, at));
    out.append(key).append(text.substr(at + flag.size()));
    reason = out;
    return;
  }
}

// Reads one catalogue export and appends its candidates to the plan. Read and parse errors end the
// run and carry the source's kind and path, since an estate may have many sources.
base::Result<void> AddCatalogSource(EstatePlan& plan, const EstateSource& s,
                                    const EstateManifest& m, const Io& io) {
  std::string path = m.SourcePath(s);
  base::Result<std::string> data = catalog::ReadImportSource(path, false, io.env, io.fs);
  if (!data) return Errorf("%s %s: %w", s.kind, path, data.error());
  base::Result<std::vector<catalogimport::Candidate>> parsed =
      catalogimport::Parse(s.CatalogSource().first, *data);
  // The candidates stand for the document from here on, and are handed on
  // rather than copied, so that the plan holds each source's once.
  std::string().swap(*data);  // assigning an empty text would keep the buffer
  if (!parsed) return Errorf("%s %s: %w", s.kind, path, parsed.error());
  // Deduplicates within this one document only. The same registration coming from two sources is
  // found later, through the origins map in ClassifyEstatePlan.
  auto [kept, dups] = catalogimport::Deduplicate(*std::move(parsed));
  plan.duplicates.insert(plan.duplicates.end(), std::make_move_iterator(dups.begin()),
                         std::make_move_iterator(dups.end()));
  catalogimport::Decisions d = m.DecisionsFor(s);
  for (catalogimport::Candidate& c : kept) {
    // Applies the manifest's decisions for this source. The questions they leave open become the
    // candidate's blockers.
    auto [resolved, open] = std::move(c).Resolve(d);
    // Both lists are reworded, since the candidate carries its own must_decide into the JSON
    // beside the blockers.
    for (catalogimport::Decision& q : resolved.must_decide) AdviseThroughManifest(q.reason);
    for (catalogimport::Decision& q : open) AdviseThroughManifest(q.reason);
    plan.candidates.push_back({.candidate = std::move(resolved),
                               .blockers = std::move(open),
                               .source = s.kind,
                               .from = path});
  }
  return {};
}

// Sends one source to its reader and adds what it yields to the plan. Sources run in manifest
// order and share known, so the first to bring a resource id supplies its entry. Nothing is
// compared with the registry's capabilities yet; that waits until all sources are in.
base::Result<void> IngestEstateSource(EstatePlan& plan, KnownSet& known, const EstateSource& s,
                                      const EstateManifest& m, const Io& io, base::Time now) {
  std::string kind = s.Kind();
  if (kind == "skills") {
    base::Result<std::vector<capability::CapabilityEntry>> sk =
        LoadEstateSkills(m.SourcePath(s), m, now, io.fs);
    if (!sk) return std::move(sk).error();
    plan.skills.insert(plan.skills.end(), sk->begin(), sk->end());
    return {};
  }
  if (kind == "resources") {
    base::Result<std::vector<capability::ResourceEntry>> rs =
        LoadEstateResources(m.SourcePath(s), m.tenant_id, io.fs);
    if (!rs) return std::move(rs).error();
    for (const capability::ResourceEntry& r : *rs) {
      // known starts as the registry's resource ids and grows with each addition, which keeps
      // new_resources free of repeated ids.
      if (known.contains(r.resource_id)) {
        plan.notes.push_back("resource " + r.resource_id +
                             " is already registered; a change is not an ingest");
        // Counted so that an apply over an estate holding only registered resources is seen as
        // already done, not as having nothing ready.
        ++plan.already_registered;
        continue;
      }
      plan.new_resources.push_back(r);
      known.insert(r.resource_id);
    }
    return {};
  }
  if (kind == "pack") {
    auto p = LoadEstatePack(s, m, now, io.fs);
    if (!p) return std::move(p).error();
    plan.pack_caps.insert(plan.pack_caps.end(), p->first.begin(), p->first.end());
    for (const capability::ResourceEntry& r : p->second) {
      // A pack may lean on a resource that is already there, so this passes without a note and
      // without being counted.
      if (known.contains(r.resource_id)) continue;
      plan.new_resources.push_back(r);
      known.insert(r.resource_id);
    }
    return {};
  }
  // Any other kind is taken to be a catalogue export, and its parser is the one to reject a format
  // it does not know.
  return AddCatalogSource(plan, s, m, io);
}

// Gives candidates that have an endpoint but no resource an id derived from that endpoint, and
// adds the resource if it is new. It runs after all sources are read, so a resource declared
// anywhere in the estate under the same id is used instead of a created one.
void MaterializeResources(KnownSet& known, EstatePlan& plan) {
  std::vector<EstateCandidate> list = plan.candidates.vector();
  for (EstateCandidate& ec : list) {
    catalogimport::Candidate& c = ec.candidate;
    if (!TrimSpace(c.resource_id).empty() || TrimSpace(c.endpoint).empty()) continue;
    std::string id = ResourceIDFromEndpoint(c.endpoint);
    if (id.empty()) continue;
    // Bound before the checks below, so the candidate names the resource even when none is created
    // for it. In that case BlockUnknownResources blocks it, unless another candidate brings the
    // resource in.
    c.resource_id = id;
    // Records on the candidate that the id was derived, and on what basis, so the JSON plan shows
    // it was not in the source.
    c.inferred.push_back({.field = "resource",
                          .value = id,
                          .basis = "created from the candidate's registered destination because "
                                   "create_resources is set; the owner and class are the tenant "
                                   "defaults, not a guess about the object"});
    if (known.contains(id)) continue;
    std::string dc(TrimSpace(c.data_class));
    // A resource is not created without a known data class. A later candidate on the same host
    // that has one can still create it.
    if (dc.empty() || dc == "unknown") continue;
    std::string connector = base::text::ToLower(TrimSpace(c.connector));
    // The first candidate to get here for a host sets locator, class and owner; later ones on that
    // host only bind to the id.
    plan.new_resources.push_back({.resource_id = id,
                                  .kind = connector == "mcp" ? "mcp_server" : "api",
                                  .locator = std::string(TrimSpace(c.endpoint)),
                                  .data_class = dc,
                                  .owner = std::string(TrimSpace(c.owner))});
    known.insert(id);
  }
  // The loop edited a copy, so its changes reach the plan only here; leaving the function earlier
  // would lose them.
  plan.candidates = base::List<EstateCandidate>(std::move(list));
}

// Erases questions whose field has a value by now, such as the resource question of a candidate
// that MaterializeResources has just bound. Questions about other fields, such as a method, stay.
void DropResolvedBlockers(EstatePlan& plan) {
  std::vector<EstateCandidate> list = plan.candidates.vector();
  for (EstateCandidate& ec : list) {
    const catalogimport::Candidate& c = ec.candidate;
    std::erase_if(ec.blockers, [&c](const catalogimport::Decision& d) {
      if (d.field == "owner") return !TrimSpace(c.owner).empty();
      if (d.field == "endpoint") return !TrimSpace(c.endpoint).empty();
      if (d.field == "resource") return !TrimSpace(c.resource_id).empty();
      // An "unknown" class counts as no answer, matching the rule by which MaterializeResources
      // declines to create a resource.
      if (d.field == "data_class") return !c.data_class.empty() && c.data_class != "unknown";
      return false;
    });
  }
  plan.candidates = base::List<EstateCandidate>(std::move(list));
}

// A candidate bound to a resource that neither the registry holds nor the
// plan adds cannot be reviewed, so it stays blocked until the resource is
// registered or declared.
void BlockUnknownResources(const KnownSet& known, EstatePlan& plan) {
  // This must follow DropResolvedBlockers, which erases a "resource" blocker from any candidate
  // that has a resource id and would so remove the ones added here.
  std::vector<EstateCandidate> list = plan.candidates.vector();
  for (EstateCandidate& ec : list) {
    std::string id(TrimSpace(ec.candidate.resource_id));
    if (id.empty() || known.contains(id)) continue;
    ec.blockers.push_back(
        {.field = "resource",
         .reason = Sprintf("names resource %q, which %s does not register; register the resource "
                           "first (tevuctl resource add), because a capability that touches a "
                           "resource nobody registered cannot be reviewed",
                           id, plan.registry)});
  }
  plan.candidates = base::List<EstateCandidate>(std::move(list));
}

// Compares everything gathered with the registry and sorts it into ready, blocked and skipped,
// then finds clashes within the run. It has to be the last planning pass, because ready and
// blocked hold copies that later edits to candidates would not reach.
void ClassifyEstatePlan(EstatePlan& plan, base::Time now) {
  std::vector<EstateCandidate> list = plan.candidates.vector();
  std::vector<catalogimport::Candidate> cands;
  for (const EstateCandidate& ec : list) cands.push_back(ec.candidate);
  std::map<std::string, catalogimport::Comparison> by_id;
  for (catalogimport::Comparison& c : catalogimport::Compare(cands, plan.existing_caps)) {
    by_id[c.candidate.capability_id] = std::move(c);
  }
  // Skills and packs are looked up here by id alone; they do not go through Compare.
  std::set<std::string> registered;
  for (const catalogimport::Registered& r : plan.existing_caps) registered.insert(r.capability_id);
  // Where each new registration comes from, to find one id and version that
  // two sources of this run would both write.
  std::map<std::string, std::vector<std::string>> origins;
  for (EstateCandidate& ec : list) {
    const catalogimport::Comparison& cmp = by_id[ec.candidate.capability_id];
    ec.status = cmp.status;
    ec.changes = cmp.changes;
    // Both statuses mean the registry already has the capability. A difference is still shown
    // through status and changes, but it is skipped, not written.
    if (ec.status == catalogimport::kStatusChange || ec.status == catalogimport::kStatusUnchanged) {
      plan.skipped.push_back({ec.candidate.capability_id, std::string(kAlreadyRegistered)});
      ++plan.already_registered;
      continue;
    }
    // Blocked candidates are recorded too, so a ready registration that clashes with a blocked one
    // is reported as a conflict.
    origins[ec.candidate.capability_id + "@" + ec.candidate.version].push_back(ec.source + " " +
                                                                               ec.from);
    (ec.blockers.empty() ? plan.ready : plan.blocked).push_back(ec);
  }
  plan.candidates = base::List<EstateCandidate>(std::move(list));
  // Of the repeats found inside single documents, only those marked as conflicting are reported as
  // conflicts.
  for (const catalogimport::Duplicate& d : plan.duplicates) {
    if (d.conflict) plan.conflicts.push_back(d.capability_id + ": " + d.reason);
  }
  auto sort_ready = [&](const std::vector<capability::CapabilityEntry>& in,
                        std::vector<capability::CapabilityEntry>& out, std::string_view what) {
    // Taken by value because the entry is stamped with this run's time and then moved out, while
    // plan.skills and plan.pack_caps stay as loaded.
    for (capability::CapabilityEntry e : in) {
      if (registered.contains(e.capability_id)) {
        plan.skipped.push_back({e.capability_id, std::string(kAlreadyRegistered)});
        ++plan.already_registered;
        continue;
      }
      e.registered_at = now;
      origins[e.capability_id + "@" + e.version].push_back(std::string(what) + " " + e.source);
      out.push_back(std::move(e));
    }
  };
  sort_ready(plan.skills, plan.ready_skills, "skill");
  sort_ready(plan.pack_caps, plan.ready_packs, "pack");
  for (const auto& [key, from] : origins) {
    if (from.size() < 2) continue;
    plan.conflicting.insert(key);
    plan.conflicts.push_back(key + ": registered by more than one source of this estate (" +
                             base::text::Join(from, "; ") +
                             "); a registration is written once, so a person must choose");
  }
}

// Builds the plan without writing a file, so a dry run and an apply go through the same steps. The
// passes depend on their order: read sources, create resources, drop answered questions, block
// unknown resources, then classify. A source that cannot be read fails the whole run.
base::Result<EstatePlan> BuildEstatePlan(const std::string& registry, const EstateManifest& m,
                                         const Io& io) {
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(registry, true, io.fs);
  if (!file) return std::move(file).error();
  EstatePlan plan{.tenant = m.tenant_id,
                  .owner = m.owner,
                  .registry = registry,
                  .custody = m.Custody(),
                  .cost_ceiling_usd = m.cost_ceiling_usd};
  KnownSet known;
  for (const capability::ResourceEntry& r : file->resources)
    known.insert(std::string(TrimSpace(r.resource_id)));
  // Must come before the next line, which moves the file away.
  plan.existing_caps = catalog::RegisteredFromFile(*file);
  plan.existing_file = *std::move(file);
  // One time for the whole plan, so all skills and pack entries of a run carry the same
  // registered_at.
  const base::Time now = io.clock.Now().UTC();
  for (const EstateSource& s : m.sources) {
    if (base::Result<void> r = IngestEstateSource(plan, known, s, m, io, now); !r) {
      return std::move(r).error();
    }
  }
  if (m.create_resources) MaterializeResources(known, plan);
  DropResolvedBlockers(plan);
  BlockUnknownResources(known, plan);
  // A pack capability names a resource the registry holds or the run adds.
  pack::ResolvedPack packs{.entries = plan.pack_caps};
  // Unlike a catalogue candidate, which is merely blocked, a pack capability naming an unknown
  // resource fails the run. The check waits until known also holds the declared and created
  // resources.
  if (base::Result<void> u = packs.UnresolvedResourceError(known); !u) {
    return std::move(u).error();
  }
  if (!plan.new_resources.empty()) {
    // Needed only when resources will be added. It runs while planning, so a dry run already
    // reports a registry that cannot take this tenant's resources.
    if (base::Result<void> mine =
            resource::ClaimResourceTenant(plan.existing_file, plan.tenant, registry);
        !mine) {
      return std::move(mine).error();
    }
  }
  ClassifyEstatePlan(plan, now);
  return plan;
}

// A missing resource prints as "-", so the line keeps the same number of columns.
std::string ReadyLine(const EstateCandidate& ec) {
  const catalogimport::Candidate& c = ec.candidate;
  return Sprintf("ready:      %s (%s %s %s %s)\n", c.capability_id, c.connector, c.risk_tier,
                 c.data_class, TrimSpace(c.resource_id).empty() ? "-" : c.resource_id);
}

// Prints the plan in its current state, for dry runs, refusals and completed applies alike, so
// counts and custody_out must be set before the call.
void PrintEstatePlan(bool json_out, EstatePlan& plan, Io& io) {
  plan.dry_run = !plan.applied;
  if (json_out) {
    base::Result<std::string> doc = base::json::Encode(plan, IndentedJSON());
    if (!doc) {
      io.err << kIngestPrefix << doc.error().Message() << "\n";
      // This function returns nothing, so an encoding failure is passed on through the stream's
      // state.
      MarkOutputLost(io.out);
      return;
    }
    io.out << *doc << "\n";
    return;
  }
  io.out << "tenant:     " << plan.tenant << "\n";
  io.out << "owner:      " << plan.owner << "\n";
  io.out << "custody:    " << plan.custody << " (observation until a credential is moved)\n";
  io.out << "registry:   " << plan.registry << "\n";
  // Ready and skipped also count skills and pack capabilities, while candidates counts catalogue
  // entries only. Two candidates, one of them blocked, plus three new skills print as candidates
  // 2, ready 4, blocked 1.
  io.out << Sprintf(
      "candidates: %d  ready %d  blocked %d  skipped %d\n",
      static_cast<int64_t>(plan.candidates.size()),
      static_cast<int64_t>(plan.ready.size() + plan.ready_skills.size() + plan.ready_packs.size()),
      static_cast<int64_t>(plan.blocked.size()), static_cast<int64_t>(plan.skipped.size()));
  io.out << Sprintf("resources:  %d to add\n", static_cast<int64_t>(plan.new_resources.size()));
  for (const EstateCandidate& ec : plan.ready) io.out << ReadyLine(ec);
  for (const capability::CapabilityEntry& e : plan.ready_skills) {
    io.out << "ready:      " << e.capability_id << " (skill)\n";
  }
  for (const capability::CapabilityEntry& e : plan.ready_packs) {
    io.out << "ready:      " << e.capability_id << " (pack)\n";
  }
  for (const EstateCandidate& ec : plan.blocked) {
    io.out << "blocked:    " << ec.candidate.capability_id << "\n";
    for (const catalogimport::Decision& d : ec.blockers) {
      io.out << "              " << d.field << ": " << d.reason << "\n";
    }
  }
  for (const EstateSkip& s : plan.skipped) {
    io.out << "skipped:    " << s.capability_id << ": " << s.reason << "\n";
  }
  for (const std::string& n : plan.notes) io.out << "note:       " << n << "\n";
  for (const std::string& c : plan.conflicts) io.out << "CONFLICT:   " << c << "\n";
  // The applied cases are told apart by the counts and custody_out: zero counts with a custody
  // path mean only that file was written again, zero counts without one mean nothing was written,
  // and otherwise entries were registered.
  if (plan.applied && plan.written_capabilities == 0 && plan.written_resources == 0 &&
      !plan.custody_out.empty()) {
    io.out << "applied:    nothing left to register; the registry already holds every capability "
              "and resource of this estate\n";
    io.out << "custody:    " << plan.custody_out
           << " (daemon register, written again from the registry)\n";
  } else if (plan.applied && plan.written_capabilities == 0 && plan.written_resources == 0) {
    io.out << "applied:    nothing left to apply; the registry already holds every capability "
              "and resource of this estate, and nothing was written\n";
  } else if (plan.applied) {
    io.out << Sprintf("wrote:      %s, %s\n",
                      catalog::Plural(plan.written_capabilities, "capability", "capabilities"),
                      catalog::Plural(plan.written_resources, "resource", "resources"));
    if (!plan.custody_out.empty()) {
      io.out << "custody:    " << plan.custody_out << " (daemon register)\n";
    }
  } else {
    io.out << "dry run:    nothing written; pass --apply-ready to register the ready slice, or "
              "--apply to require every candidate\n";
  }
}

// Whether the custody file at `path` holds just what the registry `file`
// gives; false when it cannot be read.
bool CustodyFollows(const std::string& path, const capability::CapabilityFile& file,
                    fsutil::FileSystem& fs) {
  base::Result<std::string> want = custodyfile::Marshal(CustodyFromCLI(file));
  if (!want) return false;
  // Reading one byte more than expected is enough to notice a longer file without loading all of
  // it.
  base::Result<std::string> have = fsutil::ReadFileAtMost(path, want->size() + 1, fs);
  return have && *have == *want;
}

// Whether an apply has nothing left to do: nothing to register, nothing in
// the way, and what the estate names already in the registry (an apply run
// again over the same manifest).
bool NothingLeftToApply(const EstatePlan& plan) {
  // The final count separates a repeated apply, which succeeds, from an estate that yielded
  // nothing at all, which is refused. Leftover conflicts or blocked candidates also rule it out.
  return plan.ready.empty() && plan.ready_skills.empty() && plan.ready_packs.empty() &&
         plan.new_resources.empty() && plan.blocked.empty() && plan.conflicts.empty() &&
         plan.already_registered > 0;
}

// Returns 0 when the apply may go on, otherwise prints the plan and returns 1. It runs before any
// write. Only --apply is refused for conflicts or blocked candidates; --apply-ready is refused
// only when nothing is left to write.
int RefuseEstateApply(EstatePlan& plan, const IngestRequest& req, Io& io) {
  auto refuse = [&](const std::string& line) {
    PrintEstatePlan(req.json_out, plan, io);
    return Fail(io, 1, kIngestPrefix, line);
  };
  if (req.apply && !plan.conflicts.empty()) {
    return refuse(Sprintf("refused %d conflict(s); nothing was written",
                          static_cast<int64_t>(plan.conflicts.size())));
  }
  if (req.apply && !plan.blocked.empty()) {
    return refuse(Sprintf(
        "refused %d blocked candidate(s); nothing was written; pass --apply-ready to register the "
        "ready slice",
        static_cast<int64_t>(plan.blocked.size())));
  }
  // New resources alone are enough to go on, as with an estate that only declares resources.
  if (plan.ready.size() + plan.ready_skills.size() + plan.ready_packs.size() == 0 &&
      plan.new_resources.empty() && !NothingLeftToApply(plan)) {
    return refuse("nothing was ready to register");
  }
  return 0;
}

// Writes the plan into the registry and the custody file. Every entry is built and validated
// first, so one bad entry stops the run before either file changes. The caller must have checked
// the output paths and set req.custody_file.
int ApplyEstatePlan(EstatePlan& plan, const IngestRequest& req, Io& io,
                    const EstateIngestSeams& seams) {
  // --apply-ready leaves out both sides of a conflict: which of them is the
  // registration is a person's choice.
  auto conflicting = [&plan](const std::string& id, const std::string& version) {
    return plan.conflicting.contains(id + "@" + version);
  };
  if (req.apply_ready) {
    std::erase_if(plan.ready, [&](const EstateCandidate& ec) {
      return conflicting(ec.candidate.capability_id, ec.candidate.version);
    });
    std::erase_if(plan.ready_skills, [&](const capability::CapabilityEntry& e) {
      return conflicting(e.capability_id, e.version);
    });
    std::erase_if(plan.ready_packs, [&](const capability::CapabilityEntry& e) {
      return conflicting(e.capability_id, e.version);
    });
  }
  // Comes after the conflicting entries are removed, so an --apply-ready run whose every
  // registration clashes, and which adds no resource, is refused rather than reported as applied.
  if (int code = RefuseEstateApply(plan, req, io); code != 0) return code;
  const std::string custody_out =
      req.custody_out.empty() ? req.registry + ".custody.json" : req.custody_out;
  if (NothingLeftToApply(plan)) {
    // As an import run again: the apply succeeds and leaves the registry as
    // it stands. An apply stopped between its two files left the registry
    // saved and the custody file missing or behind it, which is written
    // again from the registry, under its lock; one the registry gives
    // already is left as it is, and then nothing is written nor locked.
    if (!CustodyFollows(custody_out, plan.existing_file, io.fs)) {
      base::Result<void> s = capability::WhileCapabilityFileHeld(
          req.registry, io.fs, [&](const capability::CapabilityFile& file) -> base::Result<void> {
            // Checked again under the lock, against the file as it stands now, since another run
            // may have changed the registry or repaired the custody file since the first look.
            if (CustodyFollows(custody_out, file, io.fs)) return {};
            if (base::Result<void> w = WriteCustodyFromCLI(req.custody_file, file, true, io.fs);
                !w) {
              return w;
            }
            plan.custody_out = custody_out;
            return {};
          });
      if (!s) return Fail(io, 1, kIngestPrefix, s.error().Message());
    }
    // Set even when no file was written, so the plan reports a repeated apply as done instead of
    // as a dry run. The written counts stay 0.
    plan.applied = true;
    PrintEstatePlan(req.json_out, plan, io);
    return FinishOutput(io, kIngestPrefix);
  }
  const base::Time now = io.clock.Now().UTC();
  std::vector<capability::CapabilityEntry> added;
  for (const EstateCandidate& ec : plan.ready) {
    base::Result<capability::CapabilityEntry> e =
        catalog::EntryFromImportCandidate(now, ec.candidate);
    if (e) {
      // Custody and the cost ceiling come from the estate and are set before the entry is
      // validated, so the check sees the entry as it will be saved. A ceiling of 0 means none was
      // given and leaves the entry's own value.
      e->custody = plan.custody;
      if (plan.cost_ceiling_usd > 0) e->cost_ceiling_usd = plan.cost_ceiling_usd;
      // Converts the entry only to learn whether it is valid. The error replaces the entry, so
      // both kinds of failure are reported at one place below.
      if (base::Result<types::Capability> c = capability::CapabilityFromEntry(*e); !c)
        e = c.error();
    }
    if (!e) {
      return Fail(io, 1, kIngestPrefix, ec.candidate.capability_id, ": ", e.error().Message());
    }
    added.push_back(*std::move(e));
  }
  added.insert(added.end(), plan.ready_skills.begin(), plan.ready_skills.end());
  added.insert(added.end(), plan.ready_packs.begin(), plan.ready_packs.end());
  for (const capability::ResourceEntry& r : plan.new_resources) {
    // Checks that each resource converts for this tenant; the converted value itself is not kept.
    if (base::Result<types::Resource> v = resource::ResourceFromEntry(plan.tenant, r); !v) {
      return Fail(io, 1, kIngestPrefix, "resource ", r.resource_id, ": ", v.error().Message());
    }
  }
  capability::CapabilityFile next =
      capability::WithEntriesAdded(plan.existing_file, added, plan.new_resources);
  // Called between working out the new contents and saving them, so a caller can act at the moment
  // when another writer might change the registry.
  if (seams.before_commit) seams.before_commit();
  // The custody file is written while the registry's lock is still held, from
  // the file this run saved: a writer that saved after it could otherwise
  // have its custody file replaced by this run's older view.
  base::Result<void> s = capability::SaveCapabilityFile(
      req.registry, next, io.fs, [&](const capability::CapabilityFile& written) {
        return WriteCustodyFromCLI(req.custody_file, written, true, io.fs);
      });
  // The error may come from the registry save or from the custody write inside the callback;
  // either way the plan is not printed as applied.
  if (!s) return Fail(io, 1, kIngestPrefix, s.error().Message());
  plan.custody_out = custody_out;
  plan.applied = true;
  // Counts catalogue candidates, skills and pack capabilities together, after --apply-ready has
  // removed the conflicting ones.
  plan.written_capabilities = static_cast<int64_t>(added.size());
  plan.written_resources = static_cast<int64_t>(plan.new_resources.size());
  PrintEstatePlan(req.json_out, plan, io);
  return FinishOutput(io, kIngestPrefix);
}

}  // namespace

// Entry point of the subcommand. Bad flags, refused paths and an unusable manifest return 2;
// failures while planning or applying return 1; a request for help returns 0. For an apply, the
// output paths are checked in two rounds, because the second needs the loaded manifest.
int CmdEstateIngest(std::span<const std::string> args, Io& io, const EstateIngestSeams& seams) {
  base::flags::FlagSet fs("estate ingest", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  IngestRequest req;
  fs.StringVar(&req.manifest, "manifest", "",
               "estate.json with tenant defaults and optional sources");
  fs.StringVar(&req.dir, "dir", "",
               "starter directory from estate init; estate.json is used if present");
  fs.StringVar(&req.registry, "registry", "", "registry file to compare against and write to");
  fs.BoolVar(&req.apply, "apply", false,
             "register every new candidate; refuse the whole run if any is blocked");
  fs.BoolVar(&req.apply_ready, "apply-ready", false,
             "register only resolved new candidates; skip the rest");
  fs.BoolVar(&req.json_out, "json", false, "print the plan as one JSON object");
  fs.StringVar(&req.custody_out, "custody-out", "",
               "daemon custody file to write on --apply; default <registry>.custody.json");
  if (base::Result<void> r = fs.Parse(args); !r) {
    return base::Is(r.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (req.registry.empty()) {
    return Fail(io, 2, kIngestPrefix, "--registry is required");
  }
  if (req.apply && req.apply_ready) {
    return Fail(io, 2, kIngestPrefix,
                "--apply and --apply-ready are opposites; --apply refuses the whole run, "
                "--apply-ready writes the ready slice");
  }
  if (req.apply || req.apply_ready) {
    // Both files an apply writes are judged before the registry is touched.
    const std::string custody_out =
        req.custody_out.empty() ? req.registry + ".custody.json" : req.custody_out;
    for (const auto& [flag, path] :
         {std::pair<std::string_view, std::string_view>{"registry", req.registry},
          {"custody-out", custody_out}}) {
      if (base::Result<void> ok = CheckOutputFlag(flag, path, io.fs); !ok) {
        return Fail(io, 2, kIngestPrefix, ok.error().Message());
      }
    }
  }
  const StoreFlag kinds[] = {{"dir", req.dir, fsutil::StoreKind::kEstate}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kIngestPrefix, k.error().Message());
  }
  base::Result<EstateManifest> m = LoadEstateForIngest(req, io.fs);
  if (!m) {
    return Fail(io, 2, kIngestPrefix, m.error().Message());
  }
  if (req.apply || req.apply_ready) {
    // Neither file an apply writes may be a document the run reads: the
    // manifest or a source of the estate, or, for the custody file, the
    // registry itself.
    const std::string_view from = TrimSpace(req.manifest).empty() ? "dir" : "manifest";
    // The documents this run reads, starting with the manifest, whose path is formed the same way
    // as in LoadEstateForIngest.
    std::vector<std::string> read;
    read.push_back(TrimSpace(req.manifest).empty()
                       ? base::fs::Join(std::string(TrimSpace(req.dir)), "estate.json")
                       : std::string(TrimSpace(req.manifest)));
    for (const EstateSource& src : m->sources) {
      if (src.Kind() != "pack") read.push_back(m->SourcePath(src));
    }
    std::vector<RunInput> inputs;
    for (const std::string& path : read) inputs.push_back({from, path});
    // Nor may either lie where the next ingest of the directory looks for
    // sources, or it would be read as one.
    const std::vector<std::string> places = TrimSpace(req.dir).empty()
                                                ? std::vector<std::string>()
                                                : EstateSourcePlaces(TrimSpace(req.dir));
    for (const std::string& place : places) inputs.push_back({"dir", place});
    // The registry is checked before it joins the inputs on the next step; added earlier, it would
    // be found to clash with itself.
    if (base::Result<void> ok = CheckOutputApart("registry", req.registry, inputs, io.fs); !ok) {
      return Fail(io, 2, kIngestPrefix, ok.error().Message());
    }
    inputs.push_back({"registry", req.registry});
    const std::string custody_out =
        req.custody_out.empty() ? req.registry + ".custody.json" : req.custody_out;
    base::Result<fsutil::OutputFile> out = CheckOutputDocumentFlag(
        "custody-out", custody_out, fsutil::DocumentKind::kDaemonCustody, inputs, io.fs);
    if (!out) return Fail(io, 2, kIngestPrefix, out.error().Message());
    // Keeps the checked output for the later write, so ApplyEstatePlan writes through it instead
    // of opening the path anew from the flag.
    req.custody_file = *std::move(out);
  }
  base::Result<EstatePlan> plan = BuildEstatePlan(req.registry, *m, io);
  if (!plan) {
    return Fail(io, 1, kIngestPrefix, plan.error().Message());
  }
  // Without either apply flag the run ends after printing, and the plan shows as a dry run because
  // applied was never set.
  if (req.apply || req.apply_ready) return ApplyEstatePlan(*plan, req, io, seams);
  PrintEstatePlan(req.json_out, *plan, io);
  return FinishOutput(io, kIngestPrefix);
}

}  // namespace tevu::tevuctl::estate
