// Two read-only documents that state, claim by claim, what the console can
// vouch for: the connector kinds with the capabilities wired to each and the
// registered capabilities no connector path serves, and the deployment's
// posture from the facts the daemon handed the console. Neither ever fails:
// a missing input makes the document "partial" with the reason, and a fact
// that was not supplied reads "unknown".
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/sys/socket.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/identity/ports.h"
#include "internal/version/version.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::RecordCodec;

namespace {

// ---- The envelope ---------------------------------------------------------

struct SnapshotMeta {
  // A document starts out "complete" and only Partial changes that, so a handler that finds
  // nothing missing leaves this field alone.
  std::string state = "complete";
  std::string observed_at;
  base::List<std::string> reasons = base::List<std::string>::Empty();

  // Nothing in this file sets the state back, so one call settles it for the whole document.
  // Reasons add up in call order, which lets a handler report a gap and keep filling in the rest.
  void Partial(std::string_view reason) {
    state = "partial";
    reasons.push_back(std::string(reason));
  }
};
// The pointer parameter has no name and is never read: its type alone picks the overload. The
// codec is a function-local static, built once on the first call and shared by later ones, so the
// returned reference stays valid. The other JsonCodec overloads here follow the same pattern.
const RecordCodec<SnapshotMeta>& JsonCodec(const SnapshotMeta*) {
  static const RecordCodec<SnapshotMeta> codec("console.apiSnapshotMeta",
                                               {
                                                   {"state", &SnapshotMeta::state},
                                                   {"observed_at", &SnapshotMeta::observed_at},
                                                   {"reasons", &SnapshotMeta::reasons},
                                               });
  return codec;
}

// Both documents go out in this envelope, so a client can read meta.state and meta.reasons before
// it looks at data, whichever document it asked for.
template <typename Data>
struct Snapshot {
  SnapshotMeta meta;
  Data data;
};
// Each Data type gets its own static codec from this template, but the type name
// "console.apiSnapshot" is the same for all of them.
template <typename Data>
const RecordCodec<Snapshot<Data>>& JsonCodec(const Snapshot<Data>*) {
  static const RecordCodec<Snapshot<Data>> codec("console.apiSnapshot",
                                                 {
                                                     {"meta", &Snapshot<Data>::meta},
                                                     {"data", &Snapshot<Data>::data},
                                                 });
  return codec;
}

// ---- Integrations -----------------------------------------------------------

struct ConnectorCoverage {
  // The kind decides which optionals ConnectorView fills: "local_vendor_format_tested" comes with
  // test_scope, and "interface_only" comes with interface_name and missing_implementation. The
  // three optionals carry kOmitEmpty in the codec, so the pair that does not apply is left out of
  // the JSON.
  std::string kind;
  std::optional<std::string> test_scope;
  std::optional<std::string> interface_name;
  std::optional<std::string> missing_implementation;
  // Has no explicit empty default, unlike the lists in IntegrationsData, because ConnectorView
  // assigns it on both of its paths.
  base::List<std::string> limitations;
};
const RecordCodec<ConnectorCoverage>& JsonCodec(const ConnectorCoverage*) {
  static const RecordCodec<ConnectorCoverage> codec(
      "console.apiConnectorCoverage",
      {
          {"kind", &ConnectorCoverage::kind},
          {"test_scope", &ConnectorCoverage::test_scope, base::json::kOmitEmpty},
          {"interface_name", &ConnectorCoverage::interface_name, base::json::kOmitEmpty},
          {"missing_implementation", &ConnectorCoverage::missing_implementation,
           base::json::kOmitEmpty},
          {"limitations", &ConnectorCoverage::limitations},
      });
  return codec;
}

struct Connector {
  std::string id;
  std::string name;
  base::List<std::string> capabilities = base::List<std::string>::Empty();
  ConnectorCoverage coverage;
};
const RecordCodec<Connector>& JsonCodec(const Connector*) {
  static const RecordCodec<Connector> codec("console.apiConnector",
                                            {
                                                {"id", &Connector::id},
                                                {"name", &Connector::name},
                                                {"capabilities", &Connector::capabilities},
                                                {"coverage", &Connector::coverage},
                                            });
  return codec;
}

// One registered capability without a wired path. The handler puts the capability id in both id
// and capability.
struct IntegrationGap {
  std::string id;
  std::string capability;
  std::string reason;
  std::string operator_impact;
};
const RecordCodec<IntegrationGap>& JsonCodec(const IntegrationGap*) {
  static const RecordCodec<IntegrationGap> codec(
      "console.apiIntegrationGap", {
                                       {"id", &IntegrationGap::id},
                                       {"capability", &IntegrationGap::capability},
                                       {"reason", &IntegrationGap::reason},
                                       {"operator_impact", &IntegrationGap::operator_impact},
                                   });
  return codec;
}

struct IntegrationsData {
  base::List<Connector> connectors = base::List<Connector>::Empty();
  base::List<IntegrationGap> gaps = base::List<IntegrationGap>::Empty();
  // A fixed label that no code here overwrites; the last entry of kIntegrationDoesNotProve
  // explains what it does and does not mean.
  std::string rail_evidence_provenance = "client-reported";
  base::List<std::string> does_not_prove = base::List<std::string>::Empty();
};
const RecordCodec<IntegrationsData>& JsonCodec(const IntegrationsData*) {
  static const RecordCodec<IntegrationsData> codec(
      "console.apiIntegrationsData",
      {
          {"connectors", &IntegrationsData::connectors},
          {"gaps", &IntegrationsData::gaps},
          {"rail_evidence_provenance", &IntegrationsData::rail_evidence_provenance},
          {"does_not_prove", &IntegrationsData::does_not_prove},
      });
  return codec;
}

// One row of the fixed connector inventory.
struct InventoryRow {
  // The views point at string literals in kConnectorInventory, so rows cost no allocation;
  // ConnectorView copies the text into owned strings. A row with locally_tested true needs
  // test_scope, and any other row needs interface_name and missing_implementation. The fields of
  // the other case stay empty and are not read.
  types::ConnectorKind kind;
  std::string_view name;
  bool locally_tested;
  std::string_view test_scope;
  std::string_view interface_name;
  std::string_view missing_implementation;
  std::string_view limitation;
};

// Row order is the order of connectors in the document. The handler lists connectors from these
// rows only, so a capability bound to a kind that has no row would count as wired yet show up
// under neither connectors nor gaps. A new connector kind therefore needs a row here, and the
// array size must grow with it.
constexpr std::array<InventoryRow, 7> kConnectorInventory = {{
    {types::ConnectorKind::kHTTP, "HTTP", true,
     "The native executor in this binary issues the HTTP request itself and refuses non-http(s) "
     "schemes and non-standard ports. Tested against the vendor-neutral request format; no "
     "vendor-specific certification is claimed.",
     "", "",
     "Vendor-neutral format tests do not establish live vendor compatibility or end-to-end "
     "enforcement."},
    {types::ConnectorKind::kMCP, "MCP", false, "", "JSON-RPC caller",
     "No MCP transport ships in this binary; the deployment must wire a JSON-RPC caller for a "
     "live path.",
     "Until a caller is wired, MCP capabilities are reachable only as observed or inventory "
     "permissions."},
    {types::ConnectorKind::kCLI, "CLI", false, "", "process runner",
     "No process runner ships in this binary; the deployment must wire one for a live path.",
     "Until a runner is wired, CLI capabilities are reachable only as observed or inventory "
     "permissions."},
    {types::ConnectorKind::kSQL, "SQL", false, "", "database handle",
     "No database driver ships in this binary; the deployment must wire a handle for a live path.",
     "Until a handle is wired, SQL capabilities are reachable only as observed or inventory "
     "permissions."},
    {types::ConnectorKind::kEmail, "Email", false, "", "sender",
     "No sender ships in this binary; the deployment must wire one for a live path.",
     "Until a sender is wired, email capabilities are reachable only as observed or inventory "
     "permissions."},
    {types::ConnectorKind::kTelephony, "Telephony", false, "", "telephony provider",
     "No telephony provider ships in this binary; the deployment must wire one for a live path.",
     "Until a provider is wired, telephony capabilities are reachable only as observed or "
     "inventory permissions."},
    {types::ConnectorKind::kBrowser, "Browser", false, "", "page driver",
     "No page driver ships in this binary; the deployment must wire one for a live path.",
     "Until a driver is wired, browser capabilities are reachable only as observed or inventory "
     "permissions."},
}};

constexpr std::string_view kIntegrationDoesNotProve[] = {
    "A native connector proves the execution path for its own actions only; it is not a claim "
    "about other routes to the same system.",
    "An interface-only connector is a named gap until the deployment wires an adapter; no "
    "coverage is claimed for it.",
    "A capability with no wired path can still be used through credentials the actor holds; TEVU "
    "then observes rather than enforces.",
    "rail confirmation is client-reported: the evidence is supplied to the reconciler from "
    "outside TEVU and its source field is a label, not a verification, so rail_confirmed counts "
    "statements the outside world made rather than effects TEVU observed. coverage_basis_points "
    "is a ratio over the population above, not a completeness claim: work outside the journaled "
    "decisions is invisible, and a small denominator moves the ratio without any change in "
    "enforcement. When no rail evidence is supplied (an absent --rail input, or evidence naming "
    "no known intent) coverage reads zero by construction, and the population, the buckets and "
    "this label are still reported in full.",
};

// Takes the ids by value so it can sort its own copy and then move it into the result. Sorting
// keeps the output stable whatever order the catalog returns. Repeats are kept: a capability bound
// at two versions is listed twice.
Connector ConnectorView(const InventoryRow& row, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  Connector c;
  c.id = types::String(row.kind);
  c.name = row.name;
  c.capabilities = std::move(ids);
  // The HTTP row takes this branch and gets only test_scope; the MCP row takes the other one and
  // gets interface_name "JSON-RPC caller" plus the missing_implementation text. Optionals of the
  // branch not taken stay unset, rather than set to an empty string.
  if (row.locally_tested) {
    c.coverage.kind = "local_vendor_format_tested";
    c.coverage.test_scope = std::string(row.test_scope);
  } else {
    c.coverage.kind = "interface_only";
    c.coverage.interface_name = std::string(row.interface_name);
    c.coverage.missing_implementation = std::string(row.missing_implementation);
  }
  c.coverage.limitations = {std::string(row.limitation)};
  return c;
}

// ---- Deployment -------------------------------------------------------------

struct DeploymentDaemon {
  // The optionals here have no kOmitEmpty in their codec, unlike those of ConnectorCoverage: a
  // missing id or start time is part of what the document reports.
  std::optional<std::string> id;
  std::string version;
  std::optional<std::string> started_at;
};
const RecordCodec<DeploymentDaemon>& JsonCodec(const DeploymentDaemon*) {
  static const RecordCodec<DeploymentDaemon> codec(
      "console.apiDeploymentDaemon", {
                                         {"id", &DeploymentDaemon::id},
                                         {"version", &DeploymentDaemon::version},
                                         {"started_at", &DeploymentDaemon::started_at},
                                     });
  return codec;
}

struct DeploymentEngine {
  // A constant of this binary, not a fact from the daemon, so it is reported even when no
  // deployment information was supplied.
  std::string version = "tevu-policy/1";
};
const RecordCodec<DeploymentEngine>& JsonCodec(const DeploymentEngine*) {
  static const RecordCodec<DeploymentEngine> codec("console.apiDeploymentEngine",
                                                   {{"version", &DeploymentEngine::version}});
  return codec;
}

// One claim with its standing. The defaults describe an unsupplied fact: no value and state
// "unknown". The builders below set value and state "reported" together, so a value never appears
// beside an unknown state; the statement has no default and must be written on every path.
struct PostureStatement {
  std::string id;
  std::string subject;
  std::optional<std::string> value;
  std::string state = "unknown";
  std::string statement;
};
const RecordCodec<PostureStatement>& JsonCodec(const PostureStatement*) {
  static const RecordCodec<PostureStatement> codec("console.apiPostureStatement",
                                                   {
                                                       {"id", &PostureStatement::id},
                                                       {"subject", &PostureStatement::subject},
                                                       {"value", &PostureStatement::value},
                                                       {"state", &PostureStatement::state},
                                                       {"statement", &PostureStatement::statement},
                                                   });
  return codec;
}

// DeploymentHealth fills only id and path. State, http_status and observed_at keep their defaults
// because nothing here contacts the endpoint, and the note tells the reader so.
struct HealthObservation {
  std::string id;
  std::string path;
  std::string state = "unknown";
  std::optional<int64_t> http_status;
  std::optional<std::string> observed_at;
  std::string note =
      "The console does not probe this endpoint; the path is reported, not observed.";
};
const RecordCodec<HealthObservation>& JsonCodec(const HealthObservation*) {
  static const RecordCodec<HealthObservation> codec(
      "console.apiHealthObservation", {
                                          {"id", &HealthObservation::id},
                                          {"path", &HealthObservation::path},
                                          {"state", &HealthObservation::state},
                                          {"http_status", &HealthObservation::http_status},
                                          {"observed_at", &HealthObservation::observed_at},
                                          {"note", &HealthObservation::note},
                                      });
  return codec;
}

struct DeploymentData {
  DeploymentDaemon daemon;
  DeploymentEngine engine;
  std::string mode;
  std::string mode_statement;
  PostureStatement storage;
  PostureStatement key_custody;
  PostureStatement network;
  base::List<HealthObservation> health = base::List<HealthObservation>::Empty();
  // No default is needed because HandleAPIDeployment assigns the full list on its single path.
  base::List<std::string> does_not_prove;
};
const RecordCodec<DeploymentData>& JsonCodec(const DeploymentData*) {
  static const RecordCodec<DeploymentData> codec(
      "console.apiDeploymentData", {
                                       {"daemon", &DeploymentData::daemon},
                                       {"engine", &DeploymentData::engine},
                                       {"mode", &DeploymentData::mode},
                                       {"mode_statement", &DeploymentData::mode_statement},
                                       {"storage", &DeploymentData::storage},
                                       {"key_custody", &DeploymentData::key_custody},
                                       {"network", &DeploymentData::network},
                                       {"health", &DeploymentData::health},
                                       {"does_not_prove", &DeploymentData::does_not_prove},
                                   });
  return codec;
}

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Adds the quotes and the closing full stop itself, so the lead must end with a space and carry no
// final punctuation. With the value air_gapped, the lead "The daemon reports the deployment mode
// as " becomes: The daemon reports the deployment mode as "air_gapped".
std::string Quoted(std::string_view lead, std::string_view value) {
  return std::string(lead) + "\"" + std::string(value) + "\".";
}

DeploymentDaemon DeploymentDaemonOf(const DeploymentInfo& info) {
  DeploymentDaemon d;
  // An id made only of white space counts as not supplied and leaves the field unset, instead of
  // reporting an empty id.
  if (std::string id = Trimmed(info.daemon_id); !id.empty()) d.id = std::move(id);
  // Comes from the binary itself, so it does not depend on what the daemon supplied.
  d.version = version::Facts().version;
  // A zero time means the start was not supplied. Without this test the document would present the
  // zero instant as a real start time.
  if (!info.started_at.IsZero()) d.started_at = info.started_at.UTC().Format(base::kRFC3339);
  return d;
}

// Returns the mode and its statement as a pair, which the handler unpacks into two fields.
std::pair<std::string, std::string> DeploymentMode(const DeploymentInfo& info) {
  const std::string mode = Trimmed(info.mode);
  // The match is exact and case-sensitive after trimming: " kubernetes " is accepted, while
  // "Kubernetes" becomes "unknown". In the unknown case the daemon's own mode_statement is dropped
  // too, so no topology text appears beside a mode the console does not recognise. A new mode has
  // to be added to this test.
  if (mode != "single_vm" && mode != "air_gapped" && mode != "kubernetes") {
    return {"unknown",
            "The deployment mode was not supplied to the console, so no topology claim is made."};
  }
  // The daemon's wording wins; the generated sentence is only a fallback for a blank one.
  std::string statement = Trimmed(info.mode_statement);
  if (statement.empty()) statement = Quoted("The daemon reports the deployment mode as ", mode);
  return {mode, statement};
}

// Any non-blank storage mode is passed on as reported. There is no list of known values here, in
// contrast to DeploymentMode.
PostureStatement DeploymentStorage(const DeploymentInfo& info) {
  // Members not named in the initializer keep their defaults, so the early return below already
  // carries state "unknown" and no value.
  PostureStatement s{.id = "storage-mode", .subject = "Storage mode"};
  const std::string value = Trimmed(info.storage_mode);
  if (value.empty()) {
    s.statement =
        "The storage mode was not supplied to the console, so no durability claim is made.";
    return s;
  }
  s.value = value;
  s.state = "reported";
  s.statement = Quoted("The daemon reports its journal and registry storage as ", value);
  return s;
}

// Takes no DeploymentInfo, so the result is the same for every deployment: value stays unset and
// state stays "unknown".
PostureStatement KeyCustody() {
  return {.id = "key-custody",
          .subject = "Installation key custody",
          .statement =
              "The console is not told where signing or custody keys live, so no key "
              "custody claim is made."};
}

// The host of a listen address: what stands before its port, the whole
// address when it has no port part, without surrounding brackets.
std::string_view ListenHost(std::string_view addr) {
  // A bracketed host may contain colons, so it is handled before the colon search. For
  // "[::1]:8080" close is 4, rest is ":8080", and substr(1, 3) gives "::1"; "[::1]" has an empty
  // rest and gives the same host. If the bracket is never closed, or something other than a port
  // follows it, the whole address is returned unchanged. The result is a view into addr and must
  // not outlive it.
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = addr.substr(close + 1);
      if (rest.empty() || rest.starts_with(':')) return addr.substr(1, close - 1);
    }
    return addr;
  }
  const size_t colon = addr.find(':');
  // A bare IPv6 literal has several colons and no port part.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return addr;
  }
  return addr.substr(0, colon);
}

// An empty vector stands for text that is not an IP address. The emptiness test matters because
// all_of is true for an empty range: without it every host name would be reported as listening on
// all interfaces.
bool Unspecified(const std::vector<uint8_t>& ip) {
  return !ip.empty() && std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

// What the console's exposure is for a supplied listen address: all
// interfaces for an empty or unspecified host, loopback for a loopback IP or
// "localhost" in any case, another interface for any other IP, and exposed
// for any other name, which is never looked up.
std::string ListenStatement(std::string_view address) {
  // Must stay a named local: ListenHost returns a view into it, and the messages below quote it
  // with the port still attached.
  const std::string a = Trimmed(address);
  const std::string host = base::text::ToLower(ListenHost(a));
  const std::vector<uint8_t> ip = base::sys::ParseIP(host);
  if (host.empty() || Unspecified(ip)) {
    return "The console listens on all interfaces of this host (" + a +
           "); it is exposed to any network the host joins.";
  }
  if (identity::IsLoopbackHost(host)) {
    return "The console listens on the loopback interface (" + a +
           "); only this host can reach it.";
  }
  if (!ip.empty()) {
    return "The console listens on " + a +
           ", a non-loopback interface; it is exposed to the network that interface joins.";
  }
  // What remains is a name that is not an IP address, such as "myhost:8080". It is described as
  // exposed because the console cannot tell where it leads.
  return "The console listens on " + a +
         ", which does not parse as a loopback address; it is treated as exposed.";
}

// Same shape as DeploymentStorage: a blank address leaves the claim unknown, anything else is
// quoted as reported, with ListenStatement choosing the exposure wording.
PostureStatement DeploymentNetwork(const DeploymentInfo& info) {
  PostureStatement s{.id = "console-listen", .subject = "Console listen address"};
  const std::string value = Trimmed(info.listen_addr);
  if (value.empty()) {
    s.statement =
        "The listen address was not supplied to the console, so its exposure class cannot be "
        "stated.";
    return s;
  }
  s.value = value;
  s.state = "reported";
  s.statement = ListenStatement(value);
  return s;
}

// Gives one entry per supplied path, in the supplied order; no paths give an empty list.
std::vector<HealthObservation> DeploymentHealth(const DeploymentInfo& info) {
  std::vector<HealthObservation> out;
  for (const std::string& path : info.health_paths) {
    // Works on a copy so that h.path below still carries the path exactly as supplied.
    std::string id = path;
    std::replace(id.begin(), id.end(), '/', '-');
    // Leading and trailing dashes are cut, inner ones kept. "/v1/healthz" becomes "-v1-healthz",
    // first is 1 and the last non-dash is at 10, so ten characters remain and the final id is
    // "health-v1-healthz".
    const size_t first = id.find_first_not_of('-');
    // A path of slashes only, or an empty one, has no first non-dash. It must not reach substr,
    // which throws when the start lies past the end, so the id becomes plain "health-".
    id = first == std::string::npos ? "" : id.substr(first, id.find_last_not_of('-') - first + 1);
    HealthObservation h;
    h.id = "health-" + id;
    h.path = path;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// Reads the catalog, sorts its capabilities into wired and unwired for the caller's tenant, then
// builds connectors from the fixed inventory and gaps from what is left. Each missing input
// shortens the document and adds a reason, but the answer is still a 200 with all the inventory
// rows.
void Server::HandleAPIIntegrations(ResponseWriter& w, ServerRequest& r) {
  // Only the tenant id is used, to look up bindings: two tenants can see different connector
  // capabilities and gaps over the same catalog.
  const Caller op = Operator(r);
  Snapshot<IntegrationsData> doc;
  doc.meta.observed_at = Now().UTC().Format(base::kRFC3339);

  std::map<types::ConnectorKind, std::vector<std::string>> ids_by_kind;
  // Keeps "could not be read" apart from "read and empty". Unset means no gaps can be named and a
  // reason has been recorded; an empty list is a real answer and leaves the document complete when
  // the binding table is there.
  std::optional<std::vector<types::Capability>> registered;
  // The null test must come first, since the initializer of the next branch calls through the
  // pointer. A failed read is reported in general words; the underlying error is not copied into
  // the document.
  if (deps_.catalog == nullptr) {
    doc.meta.Partial(
        "The capability catalog is not wired to this console, so connector capability lists and "
        "unwired capabilities cannot be enumerated.");
  } else if (base::Result<std::vector<types::Capability>> caps = deps_.catalog->Capabilities();
             !caps) {
    doc.meta.Partial(
        "The capability catalog could not be read, so connector capability lists and unwired "
        "capabilities cannot be enumerated.");
  } else {
    registered = std::move(*caps);
  }

  // Holds ids without versions, so one bound version is enough to keep a capability out of the
  // gaps.
  std::set<std::string> wired;
  if (registered && deps_.bindings != nullptr) {
    for (const types::Capability& c : *registered) {
      // The lookup is by tenant, id and exact version, so each registered version is tried
      // separately. A hit files the id under the connector named by the binding.
      if (std::optional<types::CapabilityBinding> b =
              deps_.bindings->Binding(op.tenant_id, c.capability_id, c.version)) {
        ids_by_kind[b->connector].push_back(c.capability_id);
        wired.insert(c.capability_id);
      }
    }
  }
  for (const InventoryRow& row : kConnectorInventory) {
    // Indexing the map creates an empty list for a kind with no bound capability, so the connector
    // still appears, with no capabilities.
    doc.data.connectors.push_back(ConnectorView(row, ids_by_kind[row.kind]));
  }

  // Requires a readable catalog, so this reason never joins a catalog one: with no catalog, the
  // earlier reason already covers the unwired capabilities. Without bindings no gaps are listed,
  // because every capability would look unwired.
  if (registered && deps_.bindings == nullptr) {
    doc.meta.Partial(
        "The binding table is not wired to this console, so which capabilities have a wired path "
        "cannot be determined.");
  } else if (registered) {
    // Each unwired id once, described by its last registered version.
    std::map<std::string, types::CapabilityKind> unwired;
    // Assigning through the map key lets later entries overwrite earlier ones, and the map's
    // ordering makes the gaps come out sorted by id. If an id is registered twice, first with one
    // kind and then with another, the gap names the second.
    for (const types::Capability& c : *registered) {
      if (!wired.contains(c.capability_id)) unwired[c.capability_id] = c.kind;
    }
    for (const auto& [id, kind] : unwired) {
      doc.data.gaps.push_back(
          {.id = id,
           .capability = id,
           .reason = "Registered as " + types::String(kind) +
                     " with no wired connector path for this tenant.",
           .operator_impact = "Actions through this capability are reachable only as observed or "
                              "inventory permissions; TEVU records what it is shown and does not "
                              "attest to coverage."});
    }
  }
  // Added whether or not the document is partial, since these limits do not depend on the inputs.
  for (std::string_view text : kIntegrationDoesNotProve) {
    doc.data.does_not_prove.push_back(std::string(text));
  }
  WriteJSON(w, 200, doc);
}

// The request is not read, so the document does not vary by caller or tenant.
void Server::HandleAPIDeployment(ResponseWriter& w, ServerRequest&) {
  const DeploymentInfo& info = deps_.deployment;
  Snapshot<DeploymentData> doc;
  doc.meta.observed_at = Now().UTC().Format(base::kRFC3339);
  // Only adds the reason; the builders below still run. Each one checks its own field, so a
  // deployment that was supplied with some facts missing reads "unknown" just for those.
  if (!info.Supplied()) {
    doc.meta.Partial(
        "The daemon did not supply deployment posture to the console, so only facts knowable "
        "from this binary are reported.");
  }
  doc.data.daemon = DeploymentDaemonOf(info);
  // Both strings are assigned from one call, so the mode and its statement cannot come from
  // different decisions.
  std::tie(doc.data.mode, doc.data.mode_statement) = DeploymentMode(info);
  doc.data.storage = DeploymentStorage(info);
  doc.data.key_custody = KeyCustody();
  doc.data.network = DeploymentNetwork(info);
  doc.data.health = DeploymentHealth(info);
  doc.data.does_not_prove = {
      "A loopback listen address limits network exposure of this console; it says nothing about "
      "the API listener.",
      "Version and build facts identify the binary; they do not prove the configuration is "
      "hardened.",
      "Health endpoint paths are reported, not probed; an unknown state is not a failure.",
  };
  // A partial document is also sent with 200; clients have to read meta.state to tell the
  // difference.
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
