// The templates of the read-only operator views: cockpit, reach, outcome,
// estate and federation.
#include <string_view>

#include "internal/console/operator_views.h"

namespace tevu::console {
namespace {

// Each define is a named template. The pages run between head and foot, while the row templates
// take a list as their dot and print a sentence when it is empty. The text calls head, foot and
// receipttable without defining them, so it must be parsed into one set with their definitions.
// Inside a range the dot is the current row, so the cockpit's decision form reaches the page's
// CSRF token through $. Keys must match those built by PageValue. A Decidable row gets the form,
// any other row the words "not decidable here".
constexpr std::string_view kOperatorViews = R"html(
{{define "reachrows"}}{{if .}}<div class="scroll" tabindex="0" role="region" aria-label="Registered scopes"><table>
<tr><th>Declared</th><th>Capability</th><th>Verbs</th><th>Resources</th><th>Data classes</th><th>Tier ceiling</th><th>Spend cap</th><th>Custody</th><th>Enforcement</th></tr>
{{- range .}}
<tr><td>{{.Declared}}</td>
<td>{{if .Known}}{{.CapabilityID}} {{.Version}} ({{.Kind}}){{else}}<span class="muted">{{.VersionNote}}</span>{{end}}</td>
<td>{{.Verbs}}</td>
<td>{{range .Resources}}{{.ID}}{{if .Resolved}} ({{.Kind}}, {{.Locator}}, {{.DataClass}}){{else}} <span class="muted">{{.Note}}</span>{{end}} {{end}}<span class="muted">{{.ResourceNote}}</span></td>
<td>{{.DataClasses}} <span class="muted">{{.DataClassNote}}</span></td>
<td>{{.TierCeiling}}</td><td>{{.SpendCap}}</td><td>{{.Custody}}</td>
<td><span class="pill {{.Enforcement.Tone}}">{{.Enforcement.Label}}</span> <span class="muted">{{.Enforcement.Detail}}</span></td></tr>
{{- end}}
</table></div>{{else}}<p>No registered scope.</p>{{end}}{{end}}

{{define "entitlementrows"}}{{if .}}<div class="scroll" tabindex="0" role="region" aria-label="Entitlements"><table>
<tr><th>Request</th><th>Capability</th><th>Verbs</th><th>Tier</th><th>Expires</th><th>Granted by</th><th>State</th><th>Custody</th><th>Enforcement</th><th>Shape</th></tr>
{{- range .}}
<tr><td>{{.RequestID}}</td>
<td>{{.Capability}}{{if .Known}} ({{.CapabilityID}} {{.Version}}){{else}} <span class="muted">{{.VersionNote}}</span>{{end}}</td>
<td>{{.Verbs}} <span class="muted">{{.VerbsNote}}</span></td><td>{{.Tier}}</td>
<td>{{if isZero .ExpiresAt}}not recorded{{else}}{{ts .ExpiresAt}}{{end}}</td>
<td>{{if .GrantedBy}}{{.GrantedBy}}{{else}}<span class="muted">{{.GrantedByNote}}</span>{{end}}</td>
<td>{{if .Live}}<span class="pill ok">live</span>{{else}}<span class="pill bad">lapsed</span> <span class="muted">{{.LapsedReason}}</span>{{end}}</td>
<td>{{.Custody}}</td>
<td>{{if .Live}}<span class="pill {{.Enforcement.Tone}}">{{.Enforcement.Label}}</span>{{else}}<span class="muted">no enforcement label: a lapsed entitlement authorises nothing, and a label would read as a live permission</span>{{end}}</td>
<td>{{.Duration}} <span class="muted">{{.DurationNote}}</span>{{if .Window}} {{.Window}}{{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No entitlement.</p>{{end}}{{end}}

{{define "pendingrows"}}{{if .}}<div class="scroll" tabindex="0" role="region" aria-label="Pending access requests"><table>
<tr><th>Request</th><th>Capability</th><th>Verbs</th><th>Tier</th><th>Requested</th><th>Justification</th></tr>
{{- range .}}
<tr><td>{{.RequestID}}</td><td>{{.Capability}}</td><td>{{.Verbs}}</td><td>{{.Tier}}</td><td>{{ts .CreatedAt}}</td><td>{{.Justification}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No request is waiting for a person.</p>{{end}}{{end}}

{{define "wiringwarnings"}}
{{- if not .CapabilitiesWired}}<p class="notice warn">No capability registry is wired to this console, so no permission resolves to a version or a custody model.</p>{{end}}
{{- if not .WiredPathsWired}}<p class="notice warn">No wired-path table is wired to this console, so no permission is labelled enforced.</p>{{end}}
{{- if not .ResourcesWired}}<p class="notice warn">No resource inventory is wired to this console, so resource ids are shown as recorded and unresolved.</p>{{end}}
{{- if not .EntitlementsWired}}<p class="notice warn">No access register is wired to this console, so no entitlement is counted and no request is read.</p>{{end}}
{{- end}}

{{define "cockpit"}}{{template "head" .}}
<h1>{{.Chrome.Title}}</h1>
<div class="notice" data-visibility="{{.Visibility}}"><p>{{.VisibilityNote}}</p><p>{{.RoleNote}}</p>
<p>Lapsing and activity horizon: {{ts .HorizonStart}} to {{ts .HorizonEnd}}.</p></div>
{{template "wiringwarnings" .}}
{{range .Agents}}
<div class="card" data-agent="{{.ActorID}}"{{if .Narrowed}} data-narrowed="true"{{end}}>
<h2><a href="/cockpit/{{pathEscape .ActorID}}">{{.ActorID}}</a> <span class="muted">{{.Kind}}{{if .Role}}, {{.Role}}{{end}}</span></h2>
<p>{{.Summary}}</p>
<p>Manager: {{if .Sponsor}}{{.Sponsor}}{{else}}none recorded{{end}}; human root {{if .HumanRoot}}{{.HumanRoot}}{{else}}none{{end}}; the manager set is {{.ManagerSource}}.</p>
{{if .Managers}}<ul>{{range .Managers}}<li>{{.ActorID}} ({{.Kind}}, {{.Role}}{{if .Primary}}, primary{{end}}){{if not .Registered}} <span class="muted">not registered</span>{{end}}</li>{{end}}</ul>{{end}}
{{if .ViewerRole}}<p>You are its {{.ViewerRole}} manager{{if not .ViewerDecides}}: an informed manager never decides{{end}}.</p>{{end}}
{{if .Narrowed}}<p class="notice warn">Narrowed to the capabilities you own: {{range .OwnedCapabilities}}{{.}} {{end}}</p>{{end}}
<h3>Registered scopes</h3>
{{template "reachrows" .Scopes}}
{{if .RequestsWired}}<h3>Entitlements ({{.Live}} live, {{.Lapsed}} lapsed)</h3>
{{template "entitlementrows" .Entitlements}}
<h3>Lapsing within 7 days ({{.ExpiringCount}})</h3>
{{template "entitlementrows" .Expiring}}
<h3>Waiting for a person</h3>
{{if .Pending}}<div class="scroll" tabindex="0" role="region" aria-label="Requests waiting for a person"><table>
<tr><th>Request</th><th>Capability</th><th>Verbs</th><th>Requested</th><th>Justification</th><th>Decision</th></tr>
{{- range .Pending}}
<tr><td>{{.RequestID}}</td><td>{{.Capability}}</td><td>{{.Verbs}}</td><td>{{ts .CreatedAt}}</td><td>{{.Justification}}</td>
<td>{{if .Decidable}}<form method="post" action="/access/inbox/{{pathEscape .RequestID}}/decide"><input type="hidden" name="csrf" value="{{$.Chrome.CSRF}}"><input name="reason" placeholder="reason"><button name="decision" value="grant">Grant</button><button name="decision" value="reject">Reject</button></form>{{else}}<span class="muted">not decidable here</span>{{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No request is waiting for a person.</p>{{end}}{{end}}
<h3>Activity {{.TouchedWindow.Label}}</h3>
<p>{{.TouchedDecisions}} decisions, {{.TouchedDenied}} denied. <span class="muted">{{.TouchedNote}}</span></p>
{{if .Touched}}<div class="scroll" tabindex="0" role="region" aria-label="Activity"><table>
<tr><th>Capability</th><th>Decisions</th><th>Denied</th><th>Executed</th><th>Rail-confirmed</th><th>Observed</th><th>Last decision</th></tr>
{{- range .Touched}}
<tr><td>{{.Capability}}</td><td>{{.Decisions}}</td><td>{{.Denied}}</td><td>{{.Executed}}</td><td>{{.RailConfirmed}}</td><td>{{.Observed}}</td><td>{{ts .LastAt}}</td></tr>
{{- end}}
</table></div>{{end}}
</div>
{{else}}<p>No agent is in your cockpit.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "reachindex"}}{{template "head" .}}
<h1>Actor reach</h1>
{{if .ResourcesWired}}<p>{{.ResourceCount}} resource(s) are registered in this tenant.</p>{{else}}<p class="notice warn">{{.ResourceNote}}</p>{{end}}
{{if .Actors}}<div class="scroll" tabindex="0" role="region" aria-label="Actors"><table>
<tr><th>Actor</th><th>Kind</th><th>Role</th><th>Manager</th><th>Managers</th><th>Human root</th><th>Decisions</th><th>Assignments</th></tr>
{{- range .Actors}}
<tr data-actor="{{.ID}}"><td>{{if .Registered}}<a href="/reach/{{pathEscape .ID}}">{{.ID}}</a>{{else}}{{.ID}} <span class="pill warn">unregistered</span>{{end}}</td>
<td>{{.Kind}}</td><td>{{.Role}}</td><td>{{.Sponsor}}</td><td>{{.Managers}}</td><td>{{.HumanRoot}}</td><td>{{.Decisions}}</td><td>{{.Assignments}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No actor is named by this tenant's evidence or work.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "reach"}}{{template "head" .}}
<h1>{{.Chrome.Title}}</h1>
<p data-summary="{{.Summary}}">{{.Summary}}</p>
<p>{{.Actor.Kind}}{{if .Actor.Role}}, {{.Actor.Role}}{{end}}; manager {{if .Actor.Sponsor}}{{.Actor.Sponsor}}{{else}}none recorded{{end}}; human root {{if .Actor.HumanRoot}}{{.Actor.HumanRoot}}{{else}}none{{end}}; the manager set is {{.Actor.ManagerSource}}.{{if .Actor.Managers}} Managers: {{.Actor.Managers}}.{{end}}</p>
{{template "wiringwarnings" .}}
<h2>Registered scopes</h2>
{{template "reachrows" .Rows}}
{{if .RequestsWired}}<h2>Entitlements ({{.LiveEntitlements}} live, {{.LapsedEntitlements}} lapsed)</h2>
{{template "entitlementrows" .Entitlements}}
<h2>Waiting for a person</h2>
{{template "pendingrows" .PendingRequests}}{{end}}
{{template "foot" .}}{{end}}

{{define "outcome"}}{{template "head" .}}
<h1>{{.Chrome.Title}}</h1>
<div class="notice"><p><span class="pill {{.DecisionTone}}">{{.DecisionLabel}}</span> {{.DecisionReason}}</p>
<p>Requires approval: {{.RequiresApproval}}; dual control: {{.RequiresDualControl}}; step-up: {{.RequiresStepUp}}.</p></div>
<h2>Actor</h2>
<p>{{if .ActorRegistered}}<a href="/reach/{{pathEscape .ActorID}}">{{.ActorID}}</a> ({{.ActorKind}}{{if .ActorRole}}, {{.ActorRole}}{{end}}){{else}}{{.ActorID}} <span class="muted">{{.ActorNote}}</span>{{end}}</p>
<p>Model: {{.ModelProvider}}/{{.ModelFamily}}/{{.ModelModel}} (source {{.ModelSource}}). <span class="muted">{{.ModelNote}}</span></p>
<h2>Work</h2>
{{if .WorkNote}}<p class="muted">{{.WorkNote}}</p>{{else}}<p><a href="/work/{{pathEscape .WorkID}}">{{.WorkID}}</a> {{.WorkTitle}} ({{.WorkState}}), revision {{.WorkRevision}}{{if .WorkRevisionNote}} <span class="muted">{{.WorkRevisionNote}}</span>{{end}}</p>
<p>Manager: {{if .SponsorReach}}<a href="/reach/{{pathEscape .Sponsor}}">{{.Sponsor}}</a>{{else if .Sponsor}}{{.Sponsor}}{{else}}none{{end}}</p>{{end}}
<h2>Approvers</h2>
{{if .Approvers}}<div class="scroll" tabindex="0" role="region" aria-label="Approvers"><table>
<tr><th>Approval</th><th>Approver</th><th>Kind</th><th>Recorded class</th><th>Authority</th><th>State</th><th>When</th><th>Reason</th></tr>
{{- range .Approvers}}
<tr><td>{{.ApprovalID}}</td><td>{{.Approver}}</td><td>{{.Kind}}{{if .Role}}, {{.Role}}{{end}}</td><td>{{.RecordedKind}}{{if .Model}} {{.Model}}{{end}}</td>
<td><span class="pill {{.AuthorityTone}}">{{.Authority}}</span></td><td>{{.State}}</td><td>{{ts .When}} {{.WhenNote}}</td><td>{{.Reason}}</td></tr>
{{- end}}
</table></div>{{else}}<p class="muted">{{.ApproverNote}}</p>{{end}}
{{if .PolicyLabel}}<div class="notice {{.QuorumTone}}"><p>Policy {{.PolicyLabel}} ({{.PolicyAuthority}}): {{.PolicyDetail}}</p><p>Quorum {{.QuorumState}}: {{.Quorum}}</p>{{if .QuorumNote}}<p>{{.QuorumNote}}</p>{{end}}</div>{{end}}
<h2>Action</h2>
<p>Verb: {{if .Verb}}{{.Verb}}{{else}}none{{end}} <span class="muted">{{.VerbNote}}</span></p>
<p>Capability: {{if .Capability}}{{.Capability}}{{else}}none{{end}}{{if .CapabilityVersion}} version {{.CapabilityVersion}}{{end}} <span class="muted">{{.CapabilityNote}}</span></p>
<p>Resource: {{if .ResourceID}}{{.ResourceID}}{{else}}none{{end}}{{if .ResourceKind}} ({{.ResourceKind}}, {{.ResourceLocator}}, {{.ResourceDataClass}}, owner {{.ResourceOwner}}){{end}} <span class="muted">{{.ResourceNote}}</span></p>
<p>Data class: {{if .DataClass}}{{.DataClass}}{{else}}none{{end}} <span class="muted">{{.DataClassNote}}</span></p>
<h2>Custody and effect</h2>
<p><span class="pill {{.CustodyTone}}">{{.CustodyLabel}}</span> <span class="muted">{{.CustodyNote}}</span></p>
<p><span class="pill {{.Enforcement.Tone}}">{{.Enforcement.Label}}</span> <span class="muted">{{.Enforcement.Detail}}</span></p>
<p>Effect: {{if .EffectID}}{{.EffectID}} {{.Effect}} ({{.EffectClass}}){{else}}none{{end}}{{if .RailConfirmed}} <span class="pill ok">rail-confirmed</span>{{end}} <span class="muted">{{.EffectNote}}</span></p>
<h2>Chain</h2>
<p>Correlation: {{if .CorrelationID}}{{.CorrelationID}}{{else}}none{{end}} <span class="muted">{{.CorrelationNote}}</span></p>
<p>Parent: {{if .ParentLinked}}<a href="/outcome/{{pathEscape .ParentIntentID}}">{{.ParentIntentID}}</a>{{else if .ParentIntentID}}{{.ParentIntentID}}{{else}}none{{end}} <span class="muted">{{.ParentNote}}</span></p>
<p>Contract: {{if .ContractID}}{{.ContractID}}{{else}}none{{end}} <span class="muted">{{.ContractNote}}</span></p>
<h2>Timeline</h2>
<ol>{{range .Timeline}}<li data-step="{{.Step}}">{{.Step}}: {{if .Set}}{{ts .At}}{{else}}not confirmed{{end}}{{if .Note}} <span class="muted">{{.Note}}</span>{{end}}</li>{{end}}</ol>
<h2>Seal</h2>
<p>Record hash {{.RecordHash}}; intent hash {{.IntentHash}}; decision hash {{.DecisionHash}}; bundle {{.PolicyBundleID}}; engine {{.EngineVersion}}; sealed {{ts .SealedAt}}; sequence {{.Sequence}}.</p>
<h2>Receipts</h2>
{{if .ReceiptNote}}<p class="muted">{{.ReceiptNote}}</p>{{end}}
{{if .Receipts}}{{template "receipttable" .Receipts}}{{end}}
{{template "foot" .}}{{end}}

{{define "estate"}}{{template "head" .}}
<h1>Estate wiring</h1>
{{if .CatalogueWired}}<div class="cards">
<div class="card"><h2>Registered</h2><p class="figure">{{.Registered}}</p></div>
<div class="card"><h2>Enforced</h2><p class="figure">{{.Enforced}}</p></div>
<div class="card"><h2>Observed</h2><p class="figure">{{.Observed}}</p></div>
<div class="card"><h2>Direct destinations</h2><p class="figure">{{.DirectDestinations}}</p></div>
</div>
<p{{if not .BindingsWired}} class="notice warn"{{end}}>{{.Summary}}</p>
<div class="scroll" tabindex="0" role="region" aria-label="Capabilities by what blocks them"><table><tr><th>Blocked by</th><th>Capabilities</th></tr>
<tr><td>egress</td><td>{{.NeedsEgressBlock}}</td></tr><tr><td>custody</td><td>{{.NeedsCustodyChange}}</td></tr><tr><td>no destination</td><td>{{.NoDestination}}</td></tr></table></div>
<h2>Destinations reachable directly</h2>
{{if .TopDestinations}}<div class="scroll" tabindex="0" role="region" aria-label="Destinations reachable directly"><table>
<tr><th>Host</th><th>Capabilities</th><th>Egress block</th><th>Custody change</th><th>Ids</th></tr>
{{- range .TopDestinations}}
<tr data-host="{{.Host}}"><td>{{.Host}}</td><td>{{.Count}}</td><td>{{.RequiresEgressBlock}}</td><td>{{.RequiresCustodyChange}}</td><td>{{range .Capabilities}}{{.}} {{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No capability that is not enforced names a destination. Either the estate is enforced or the registrations name nowhere.</p>{{end}}
<h2>Capabilities</h2>
{{if .Capabilities}}<div class="scroll" tabindex="0" role="region" aria-label="Capabilities"><table>
<tr><th>Capability</th><th>Version</th><th>Enforcement</th><th>Custody</th><th>Path</th><th>Blocked by</th><th>Destinations</th></tr>
{{- range .Capabilities}}
<tr data-capability="{{.CapabilityID}}@{{.Version}}"><td>{{.CapabilityID}}</td><td>{{.Version}}</td><td><span class="pill {{.Enforcement.Tone}}">{{.Enforcement.Label}}</span></td><td>{{.Custody}}</td>
<td>{{if .LivePath}}wired{{else}}no path{{end}}</td><td>{{.BlockedBy}} <span class="muted">{{.NextStep}}</span></td><td>{{range .Destinations}}{{.}} {{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No capability is registered.</p>{{end}}
{{else}}<p class="notice warn">No capability catalogue is wired to this console, so no estate number is computed.</p>{{end}}
{{range .Notes}}<p class="muted">{{.}}</p>{{end}}
{{template "foot" .}}{{end}}

{{define "federation"}}{{template "head" .}}
<h1>Federation</h1>
<p>Period: {{.Window.Label}}. {{.PopulationSize}} action(s).{{if .Governance}} {{.Governance}} governance record(s) are counted separately.{{end}}</p>
<p class="muted">{{.Population}}</p>
<div class="cards">
<div class="card"><h2>Federated</h2><p class="figure">{{.Counts.federated}}</p><p>{{.FederatedShare}}</p></div>
<div class="card"><h2>Bounded passthrough</h2><p class="figure">{{.Counts.bounded_passthrough}}</p></div>
<div class="card"><h2>Rendezvous</h2><p class="figure">{{.Counts.rendezvous}}</p></div>
<div class="card"><h2>Observed</h2><p class="figure">{{.Counts.observed}}</p></div>
</div>
<div class="scroll" tabindex="0" role="region" aria-label="Populations"><table><tr><th>Population</th><th>Count</th><th>Meaning</th><th>Records</th></tr>
{{- range .Buckets}}
<tr data-mode="{{.Mode}}"><td>{{.Label}}</td><td>{{.Count}}</td><td>{{.Meaning}}</td><td><a href="{{.RecordsURL}}">records</a></td></tr>
{{- end}}
</table></div>
<h2>What this does not prove</h2><ul>{{range .DoesNotProve}}<li>{{.}}</li>{{end}}</ul>
{{template "foot" .}}{{end}}

{{define "federationrecords"}}{{template "head" .}}
<h1>{{.Chrome.Title}}</h1>
<p>{{.Total}} action(s) in this population, {{.Window.Label}}.{{if .Truncated}} The first {{.Listed}} are listed.{{end}} <a href="/federation?days={{.Days}}">Back to the dashboard</a></p>
<p class="muted">{{.Meaning}}</p>
{{if .Rows}}<div class="scroll" tabindex="0" role="region" aria-label="Actions in this population"><table>
<tr><th>Intent</th><th>Mode</th><th>Reason</th><th>Actor</th><th>Capability</th><th>Action</th><th>Resource</th><th>Work</th><th>Sealed</th></tr>
{{- range .Rows}}
<tr data-intent="{{.IntentID}}"><td><a href="/outcome/{{pathEscape .IntentID}}">{{.IntentID}}</a></td><td>{{.ModeLabel}}</td><td>{{.Why}}</td><td>{{.ActorID}}</td>
<td>{{if .Capability}}{{.Capability}}{{else}}none{{end}}</td><td>{{if .Action}}{{.Action}}{{else}}none{{end}}</td><td>{{if .ResourceID}}{{.ResourceID}}{{else}}none{{end}}</td><td>{{if .WorkID}}{{.WorkID}}{{else}}none{{end}}</td><td>{{ts .SealedAt}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No action in this population in the period. An empty population is not evidence that no payload was seen elsewhere: the other rows are where those actions are.</p>{{end}}
<ul>{{range .DoesNotProve}}<li>{{.}}</li>{{end}}</ul>
{{template "foot" .}}{{end}}
)html";

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program and callers
// need not copy it. It is plain text to the compiler: a misspelt key or an unclosed block shows up
// only when the templates are parsed or rendered, so a change needs a run of the pages it touches.
// When RequestsWired is false, cockpit and reach leave out the entitlement and pending sections,
// so an empty table is not mistaken for an actor without permissions.
std::string_view OperatorViewTemplateText() { return kOperatorViews; }

}  // namespace tevu::console
