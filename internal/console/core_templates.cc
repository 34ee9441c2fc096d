// The templates of the core pages and dashboards: overview, work, approvals,
// evidence, adoption and spend.

#include <string_view>

#include "internal/console/render.h"

namespace tevu::console {
namespace {

// The syntax is that of Go's text templates, kept in a raw string so the HTML quotes need no
// escaping; the text must therefore never contain the closing mark of the literal, a parenthesis
// followed by html and a quote. The compiler sees only characters: a misspelled field, a missing
// end or an unknown helper shows up when the text is parsed or rendered, not when it is built. The
// opening newline after the parenthesis belongs to the text too, but it stands outside the define
// blocks.
constexpr std::string_view kCorePages = R"html(
{{define "receipttable"}}<div class="scroll" tabindex="0" role="region" aria-label="Receipts"><table>
<tr><th>Receipt</th><th>Intent</th><th>Capability</th><th>Effect</th><th>Class</th><th>Rail</th><th>Custody</th><th>Enforcement</th><th>Chain</th><th>Decision</th><th>Issued</th></tr>
{{- range .}}
<tr><td>{{.ReceiptID}}</td>
<td>{{if .IntentID}}<a href="/outcome/{{pathEscape .IntentID}}">{{.IntentID}}</a>{{else}}none{{end}}</td>
<td>{{if .Capability}}{{.Capability}}{{else}}none{{end}}</td>
<td>{{if .EffectID}}{{.EffectID}}{{else}}none{{end}}</td>
<td><span class="pill">{{.ClassName}}</span></td>
<td>{{if .RailConfirmed}}<span class="pill ok">confirmed</span>{{else}}<span class="pill warn">not confirmed</span>{{end}}</td>
<td><span class="pill {{.CustodyTone}}">{{.CustodyLabel}}</span></td>
<td><span class="pill {{.EnforcementTone}}">{{.EnforcementLabel}}</span> <span class="muted">{{.EnforcementNote}}</span></td>
<td><span class="pill {{.ChainTone}}">{{.ChainLabel}}</span></td>
<td><span class="pill {{.DecisionTone}}">{{.DecisionLabel}}</span> <span class="muted">{{.DecisionReason}}</span></td>
<td>{{ts .IssuedAt}}</td></tr>
{{- end}}
</table></div>{{end}}

{{define "coveragecounts"}}<p>decisions {{.Decisions}}, rejected {{.Denied}}, authorized {{.Authorized}}, executed {{.Executed}}, rail-confirmed {{.RailConfirmed}}, unclassified {{.Unclassified}}</p>{{end}}

{{define "overview"}}{{template "head" .}}
<h1>Overview</h1>
<div class="cards">
<div class="card"><h2>Pending approvals</h2><p class="figure" data-pending="{{.PendingApprovals}}">{{.PendingApprovals}}</p><a href="/approvals">Decide</a></div>
<div class="card"><h2>Open work</h2><p class="figure" data-open="{{.OpenWork}}">{{.OpenWork}}</p><p>{{.TotalWork}} record(s) total</p><a href="/work">All work</a></div>
<div class="card"><h2>Coverage</h2><p class="figure">{{pct .Coverage.CoverageBasisPoints}}</p><p>{{bp .Coverage.CoverageBasisPoints}}</p></div>
</div>
<div class="notice">
<p>Period: the last {{.CoverageWindowDays}} days, {{ts .WindowStart}} to {{ts .WindowEnd}}.</p>
<p>{{.CoverageDefinition}}</p>
{{template "coveragecounts" .Coverage}}
{{- if .ExcludedObservational}}
<p class="warn">{{.ExcludedObservational}} observational receipt(s) were excluded from the numerator: observation is not enforcement.</p>
{{- end}}
{{- if .AccessPlaneExcluded}}
<p>{{.AccessPlaneExcluded}} access-register transition(s) were excluded: an entitlement is a permission, not an action an agent took.</p>
{{- end}}
</div>
<h2>Pending approvals</h2>
{{if .Pending}}<div class="scroll" tabindex="0" role="region" aria-label="Pending approvals"><table>
<tr><th>Approval</th><th>Work</th><th>Intent</th><th>Payload hash</th><th>Expires</th></tr>
{{- range .Pending}}
<tr><td><a href="/approvals">{{.ID}}</a></td><td><a href="/work/{{pathEscape .WorkID}}">{{if .WorkTitle}}{{.WorkTitle}}{{else}}{{.WorkID}}{{end}}</a></td>
<td>{{if .IntentSealed}}<a href="/outcome/{{pathEscape .IntentID}}">{{.IntentID}}</a>{{else}}{{.IntentID}} <span class="muted">not sealed yet</span>{{end}}</td><td>{{.PayloadHash}}</td><td>{{ts .ExpiresAt}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No pending approvals.</p>{{end}}
<h2>Open work</h2>
{{if .Works}}<div class="scroll" tabindex="0" role="region" aria-label="Open work"><table>
<tr><th>Work</th><th>State</th><th>Remaining</th><th>Manager</th><th>Enforcement</th></tr>
{{- range .Works}}
<tr><td><a href="/work/{{pathEscape .ID}}">{{.ID}}</a></td><td>{{.State}}</td><td>{{money .RemainingUSD}}</td><td>{{.Sponsor}}</td><td><span class="pill {{.EnforcementTone}}">{{.Enforcement}}</span></td></tr>
{{- end}}
</table></div>{{else}}<p>No work records.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "worklist"}}{{template "head" .}}
<h1>Work</h1>
<p>Every work record of this tenant with its state, budget, committed, remaining and the accountable manager. The enforcement column is derived from the custody kinds on the work's receipts, never assumed.</p>
{{if .Works}}<div class="scroll" tabindex="0" role="region" aria-label="Work"><table>
<tr><th>Work</th><th>Title</th><th>State</th><th>Budget</th><th>Committed</th><th>Remaining</th><th>Manager</th><th>Assignee</th><th>Deadline</th><th>Enforcement</th></tr>
{{- range .Works}}
<tr><td><a href="/work/{{pathEscape .ID}}">{{.ID}}</a></td><td>{{.Title}}</td><td>{{.State}}{{if .Overdue}} <span class="pill bad">overdue</span>{{end}}</td>
<td>{{money .BudgetUSD}}</td><td>{{money .CommittedUSD}}</td><td>{{money .RemainingUSD}}</td><td>{{.Sponsor}}</td>
<td>{{if .Assignee}}{{.Assignee}}{{else}}unclaimed{{end}}</td><td>{{ts .Deadline}}</td><td><span class="pill {{.EnforcementTone}}">{{.Enforcement}}</span></td></tr>
{{- end}}
</table></div>{{else}}<p>No work records.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "workdetail"}}{{template "head" .}}
<h1>{{.Work.Title}} <span class="muted">{{.Work.ID}}</span></h1>
<div class="notice {{.Enforcement.Tone}}"><p><b>{{.Enforcement.Label}}</b> {{.Enforcement.Detail}}</p>
{{- if .Enforcement.Total}}
<p>{{.Enforcement.Enforced}} enforced, {{.Enforcement.Observational}} observed, {{.Enforcement.Inventory}} inventory receipt(s).</p>
{{- end}}</div>
<div class="cards">
<div class="card"><h2>State</h2><p class="figure">{{.Work.State}}</p></div>
<div class="card"><h2>Budget</h2><p class="figure">{{money .Work.BudgetUSD}}</p></div>
<div class="card"><h2>Committed</h2><p class="figure">{{money .Work.CommittedUSD}}</p></div>
<div class="card"><h2>Remaining</h2><p class="figure">{{money .Work.RemainingUSD}}</p></div>
</div>
<div class="scroll" tabindex="0" role="region" aria-label="Work details"><table>
<tr><th>Manager</th><td>{{if .Work.SponsorReach}}<a href="/reach/{{pathEscape .Work.Sponsor}}">{{.Work.Sponsor}}</a>{{else}}{{.Work.Sponsor}}{{end}}</td></tr>
<tr><th>Assignee</th><td>{{if .Work.AssigneeReach}}<a href="/reach/{{pathEscape .Work.Assignee}}">{{.Work.Assignee}}</a>{{else if .Work.Assignee}}{{.Work.Assignee}}{{else}}unclaimed{{end}}</td></tr>
<tr><th>Deadline</th><td>{{ts .Work.Deadline}}{{if .Work.Overdue}} <span class="pill bad">overdue</span>{{end}}</td></tr>
<tr><th>Revision</th><td>{{.Work.Revision}}</td></tr>
<tr><th>Parent</th><td>{{if .Work.ParentID}}{{.Work.ParentID}}{{else}}none{{end}}</td></tr>
</table></div>
<p><a href="/evidence/{{pathEscape .Work.ID}}">Receipt chain and coverage attestation</a></p>
<h2>Committed effects</h2>
{{if .Effects}}<div class="scroll" tabindex="0" role="region" aria-label="Committed effects"><table>
<tr><th>Sequence</th><th>Step key</th><th>Amount</th><th>Time</th><th></th></tr>
{{- range .Effects}}
<tr><td>{{.Seq}}</td><td>{{.StepKey}}</td><td>{{money .AmountUSD}}</td><td>{{ts .At}}</td><td>{{if .Released}}<span class="pill">released</span>{{else}}<span class="pill ok">committed</span>{{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>Nothing committed against this work.</p>{{end}}
<h2>Transition history</h2>
{{if not .HistoryAvailable}}<p class="history-absent">The configured work store does not expose the additive transition log, so only the current revision is shown.</p>
{{else if .Events}}<div class="scroll" tabindex="0" role="region" aria-label="Transition history"><table>
<tr><th>Sequence</th><th>Change</th><th>State</th><th>Revision</th><th>Note</th><th>Actor</th><th>Step key</th><th>Amount</th><th>Time</th></tr>
{{- range .Events}}
<tr><td>{{.Seq}}</td><td>{{.Kind}}</td><td>{{.State}}</td><td>{{.Revision}}</td><td>{{if .Note}}{{.Note}}{{else}}none{{end}}</td>
<td>{{if .ActorReach}}<a href="/reach/{{pathEscape .ActorID}}">{{.ActorID}}</a>{{else}}{{.ActorID}}{{end}}</td><td>{{if .StepKey}}{{.StepKey}}{{else}}none{{end}}</td><td>{{money .AmountUSD}}</td><td>{{ts .At}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No recorded transitions.</p>{{end}}
<h2>Receipts</h2>
{{if .Receipts}}{{template "receipttable" .Receipts}}{{else}}<p>No receipts name this work.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "evidence"}}{{template "head" .}}
<h1>Evidence for <a href="/work/{{pathEscape .Work.ID}}">{{.Work.ID}}</a></h1>
<div class="cards"><div class="card"><h2>Tenant coverage</h2><p class="figure">{{pct .Coverage.CoverageBasisPoints}}</p><p>{{bp .Coverage.CoverageBasisPoints}}</p></div></div>
<div class="notice"><p>{{.CoverageDefinition}}</p>
{{template "coveragecounts" .Coverage}}
{{- if .AccessPlaneExcluded}}
<p>{{.AccessPlaneExcluded}} access-register transition(s) were set apart: an entitlement is a permission, not an action an agent took.</p>
{{- end}}</div>
<h2>Coverage attestation</h2>
<pre>{{.Attestation}}</pre>
<h2>What this number does not prove</h2>
<ul>{{range .DoesNotProve}}<li>{{.}}</li>{{end}}</ul>
<h2>Receipts of this work</h2>
{{if .Receipts}}{{template "receipttable" .Receipts}}{{else}}<p>No receipts name this work.</p>{{end}}
{{- if .Excluded}}
<h2>Excluded from the numerator</h2>
<p>These receipts record observational custody: the system recorded the decision but did not hold the moment of use, so they cannot count as enforcement coverage.</p>
{{template "receipttable" .Excluded}}
{{- end}}
{{template "foot" .}}{{end}}

{{define "decideform"}}<form method="post" action="/approvals/{{pathEscape .Approval.ID}}/decide">
{{- if .CSRF}}<input type="hidden" name="csrf" value="{{.CSRF}}">{{end}}
<input type="text" name="reason" maxlength="4096" placeholder="reason (recorded with the decision)">
<button type="submit" name="decision" value="grant">Grant</button>
<button type="submit" name="decision" value="reject">Reject</button>
</form>{{end}}

{{define "approvals"}}{{template "head" .}}
<h1>Approvals</h1>
<p>A decision is attributed to the verified operator shown in the header; a name in the form body is ignored. An approval authorises one intent and nothing else.</p>
{{if .Notice}}<div class="notice ok">{{.Notice}}</div>{{end}}
{{range .Approvals}}
<section class="approval">
<h2>{{.Approval.ID}}</h2>
<div class="scroll" tabindex="0" role="region" aria-label="Approval details"><table>
<tr><th>Work</th><td><a href="/work/{{pathEscape .Approval.WorkID}}">{{if .Approval.WorkTitle}}{{.Approval.WorkTitle}}{{else}}{{.Approval.WorkID}}{{end}}</a></td></tr>
<tr><th>Intent</th><td>{{if .Approval.IntentSealed}}<a href="/outcome/{{pathEscape .Approval.IntentID}}">{{.Approval.IntentID}}</a>{{else}}{{.Approval.IntentID}} <span class="muted">nothing is sealed under this intent id yet: the action is sealed under it when it is retried after the decision</span>{{end}}</td></tr>
<tr><th>Payload hash</th><td>{{.Approval.PayloadHash}}</td></tr>
<tr><th>Policy bundle</th><td>{{.Approval.BundleHash}} (engine {{.Approval.EngineVersion}})</td></tr>
<tr><th>Raised</th><td>{{ts .Approval.CreatedAt}}, expires {{ts .Approval.ExpiresAt}}</td></tr>
<tr><th>Policy</th><td>{{.Approval.PolicyLabel}} <span class="muted">{{.Approval.PolicyDetail}}</span></td></tr>
<tr><th>Quorum</th><td><span class="pill {{.Approval.QuorumTone}}">{{.Approval.QuorumState}}</span> {{.Approval.Quorum}}</td></tr>
{{- if .Approval.Action}}
<tr><th>Action</th><td>{{.Approval.Action}} requested by {{.Approval.Requester}} (manager {{.Approval.Sponsor}})</td></tr>
{{- end}}
</table></div>
{{- if .Approval.PolicyNote}}<p class="muted">{{.Approval.PolicyNote}}</p>{{end}}
{{- if not .Approval.PolicyDecisive}}<div class="notice warn">This policy records recommendations. A decision here never unlocks the action.</div>{{end}}
{{- if .Approval.Approvers}}<div class="scroll" tabindex="0" role="region" aria-label="Approvers"><table><tr><th>Approval</th><th>Approver</th><th>Kind</th><th>Authority</th><th>Model</th><th>State</th></tr>
{{- range .Approval.Approvers}}
<tr><td>{{.ID}}</td><td>{{if .Approver}}{{.Approver}}{{else}}not decided{{end}}</td><td>{{actorKindLabel .Kind}}</td><td>{{.Authority}}{{if eq .Authority "recommended"}} (not a grant){{end}}</td><td>{{.Model}}</td><td>{{.State}}</td></tr>
{{- end}}</table></div>{{end}}
{{template "decideform" .}}
</section>
{{else}}<p>No pending approvals.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "adoption"}}{{template "head" .}}
<h1>Adoption</h1>
<p>How much of this tenant's agent estate is governed, and whether it is improving. Every number carries the period it covers and a link to the records it came from. Governance events and observed records are reported separately and are never added to a decision count.</p>
<div class="notice"><p>Period: {{.Adoption.Window.Label}}</p><p>{{.CoverageDefinition}}</p></div>
<div class="cards">
<div class="card"><h2>Coverage</h2><p class="figure">{{pct $.Adoption.Coverage.CoverageBasisPoints}}</p><p>{{bp $.Adoption.Coverage.CoverageBasisPoints}} of {{$.Adoption.Coverage.Decisions}} decisions</p><a href="{{records "decisions" $.Days}}">records</a></div>
<div class="card"><h2>Decisions</h2><p class="figure">{{$.Adoption.Coverage.Decisions}}</p><p>{{.Adoption.Allowed}} allowed, {{.Adoption.Denied}} rejected</p><a href="{{records "denied" $.Days}}">records</a></div>
<div class="card"><h2>Rejections</h2><p class="figure">{{.Adoption.Refusals}}</p><a href="{{records "refusals" $.Days}}">records</a></div>
<div class="card"><h2>Unclassified</h2><p class="figure">{{$.Adoption.Coverage.Unclassified}}</p><p>{{.Adoption.Trend}} vs {{.Adoption.UnclassifiedPrior}} in the previous period</p><a href="{{records "unclassified" $.Days}}">records</a></div>
</div>
<h2>Capabilities: registered, enforced, observed, inventory</h2>
<p>{{$.Adoption.Capabilities.Registered}} registered, {{$.Adoption.Capabilities.Enforced}} enforced, {{$.Adoption.Capabilities.Observed}} observed, {{$.Adoption.Capabilities.Inventory}} inventory. {{$.Adoption.Capabilities.Note}} <a href="{{records "capabilities" $.Days}}">records</a></p>
{{- if not $.Adoption.Capabilities.CatalogComplete}}
<div class="notice warn"><b>The capability registry could not be listed.</b> The population is the capabilities the tenant's sealed records name, so a capability that has never been used is not counted. Wiring the catalog makes this number complete.</div>
{{- end}}
<h2>Decisions by outcome and bucket</h2>
<div class="scroll" tabindex="0" role="region" aria-label="Decisions by outcome and bucket"><table>
<tr><th>Action decisions</th><td>{{$.Adoption.Coverage.Decisions}} (<a href="{{records "decisions" $.Days}}">records</a>); allowed {{.Adoption.Allowed}} (<a href="{{records "allowed" $.Days}}">records</a>); rejected {{.Adoption.Denied}} (<a href="{{records "denied" $.Days}}">records</a>)</td></tr>
<tr><th>Authorised</th><td>{{$.Adoption.Coverage.Authorized}}</td></tr>
<tr><th>Executed</th><td>{{$.Adoption.Coverage.Executed}} ({{$.Adoption.Coverage.RailConfirmed}} rail-confirmed, {{$.Adoption.Coverage.Executed}} minus confirmed unconfirmed)</td></tr>
<tr><th>Unclassified</th><td>{{$.Adoption.Coverage.Unclassified}}: authorised with no usable receipt; counted as NOT covered</td></tr>
<tr><th>Coverage</th><td>{{bp $.Adoption.Coverage.CoverageBasisPoints}} over {{$.Adoption.Coverage.Decisions}} decisions (<a href="{{records "rail-confirmed" $.Days}}">records</a>)</td></tr>
<tr><th>Governance events</th><td>{{$.Adoption.Coverage.GovernanceEvents}}: TEVU's own bookkeeping; excluded from every decision count (<a href="{{records "governance-events" $.Days}}">records</a>)</td></tr>
<tr><th>Observed</th><td>{{$.Adoption.Coverage.Observed}}: reported by the actor under observational custody; never in the numerator (<a href="{{records "observed" $.Days}}">records</a>)</td></tr>
</table></div>
<h2>The demand signal: rejections, retries, and false-rejection candidates</h2>
<p>{{.Adoption.Refusals}} rejection(s), {{.Adoption.RefusedThenGranted}} followed by the same action being allowed (<a href="{{records "refused-then-granted" $.Days}}">records</a>), {{.Adoption.FalseDenialCount}} false-rejection candidate(s) (<a href="{{records "false-denials" $.Days}}">records</a>) within a follow-up window of {{.Adoption.FollowUp}}.</p>
{{if .Adoption.FalseDenials}}<div class="scroll" tabindex="0" role="region" aria-label="False-rejection candidates"><table>
<tr><th>Rejected intent</th><th>Rejected at</th><th>Allowed intent</th><th>Approval</th><th>Actor</th><th>Capability</th><th>Gap</th></tr>
{{- range .Adoption.FalseDenials}}
<tr><td><a href="/outcome/{{pathEscape .RefusedIntentID}}">{{.RefusedIntentID}}</a><br><span class="muted">{{.RefusalReason}}</span></td><td>{{ts .RefusedAt}}</td><td><a href="/outcome/{{pathEscape .AllowedIntentID}}">{{.AllowedIntentID}}</a></td><td>{{.ApprovalID}}</td><td>{{.ActorID}}</td><td>{{.Capability}}</td><td>{{.Gap}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No false-denial candidate in this period.</p>{{end}}
<h2>Access requests</h2>
<p>{{$.Adoption.Requests.Raised}} raised: {{$.Adoption.Requests.Pending}} pending, {{$.Adoption.Requests.Granted}} granted, {{$.Adoption.Requests.Denied}} rejected, {{$.Adoption.Requests.Expired}} expired, {{$.Adoption.Requests.Revoked}} revoked{{if $.Adoption.Requests.Unrecognised}}, {{$.Adoption.Requests.Unrecognised}} in a state this console does not recognise{{end}}. {{$.Adoption.Requests.Note}} <a href="{{records "requests" $.Days}}">records</a></p>
<h2>Active estate</h2>
<p>{{$.Adoption.Activity.Agents}} agent(s) (<a href="{{records "active-agents" $.Days}}">records</a>), {{$.Adoption.Activity.Managers}} manager(s) (<a href="{{records "active-managers" $.Days}}">records</a>).{{if $.Adoption.Activity.Note}} {{$.Adoption.Activity.Note}}{{end}}</p>
{{- if $.Adoption.Activity.UnknownSponsors}}
<p class="unknown-sponsors">agents whose recorded manager does not resolve to a registered person now: {{range $.Adoption.Activity.UnknownSponsors}}{{.}} {{end}}</p>
{{- end}}
<h2>What this number does not prove</h2>
<ul>{{range .DoesNotProve}}<li>{{.}}</li>{{end}}</ul>
{{template "foot" .}}{{end}}

{{define "adoptionrecords"}}{{template "head" .}}
<h1>Records behind one number</h1>
<p><a href="/adoption?days={{.Days}}">Back to the adoption dashboard</a></p>
<div class="notice"><p><b>{{.Evidence.Metric}}</b>, {{.Evidence.Window.Label}}: {{.Evidence.Source}}.</p>
<p>{{.Evidence.Total}} record(s){{if .Evidence.Truncated}}, of which the first {{.Evidence.Kept}} are listed{{end}}.</p></div>
{{if .Evidence.Refs}}<div class="scroll" tabindex="0" role="region" aria-label="Records behind this number"><table>
<tr><th>Kind</th><th>ID</th><th>Time</th><th>Detail</th></tr>
{{- range .Evidence.Refs}}
<tr><td>{{actorKindLabel .Kind}}</td>
<td>{{if eq .Kind "journal-record"}}<a href="/outcome/{{pathEscape .ID}}">{{.ID}}</a>{{else if eq .Kind "actor"}}<a href="/reach/{{pathEscape .ID}}">{{.ID}}</a>{{else if eq .Kind "access-request"}}<a href="/access">{{.ID}}</a>{{else}}{{.ID}}{{end}}</td>
<td>{{ts .At}}</td><td>{{.Detail}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No record is behind this number in this period.</p>{{end}}
{{template "foot" .}}{{end}}

{{define "spendgroups"}}<div class="scroll" tabindex="0" role="region" aria-label="Committed spend"><table>
<tr><th>Key</th><th>Kind</th><th>Works</th><th>Cap</th><th>Committed</th><th>Burn in period</th><th>Rate</th><th>Projected breach</th></tr>
{{- range .}}
<tr><td>{{.Key}}</td><td>{{actorKindLabel .Kind}}</td><td>{{.Works}}</td><td>{{amount .Cap .Currency .Known}}</td><td>{{amount .Committed .Currency .Known}}</td>
<td>{{money .BurnInWindow}}{{if .ReleasedMore}} releases exceeded commits{{end}}</td><td>{{if .RatePerDay}}{{rate .RatePerDay}}{{else}}no rate{{end}}</td>
<td>{{if isZero .ProjectedBreachAt}}{{.ProjectionNote}}{{else}}{{ts .ProjectedBreachAt}}{{end}}</td></tr>
{{- end}}
</table></div>{{end}}

{{define "spend"}}{{template "head" .}}
<h1>Cost and spend</h1>
<p>What the estate has committed against what it was allowed to commit, by agent, by team and by capability, with a projected breach date at the period's rate and the rejections a spend bound caused. The cap and committed columns are the work ledger's current state; burn, rate, projection, ceiling-hit rejections and amount at risk are the period's numbers. The two are never added together.</p>
<div class="notice"><p>Period: {{.Window.Label}}</p><p>{{$.Spend.CurrencyNote}}</p><p><a href="{{records "decisions" .Days}}">decision records</a></p></div>
<div class="cards">
<div class="card"><h2>Cap (ledger)</h2><p class="figure" data-cap="{{amount $.Spend.Cap $.Spend.Currency $.Spend.CurrencyKnown}}">{{amount $.Spend.Cap $.Spend.Currency $.Spend.CurrencyKnown}}</p><p>over {{$.Spend.WorksWithCap}} work(s) that declare one</p></div>
<div class="card"><h2>Committed (ledger)</h2><p class="figure" data-committed="{{amount $.Spend.Committed $.Spend.Currency $.Spend.CurrencyKnown}}">{{amount $.Spend.Committed $.Spend.Currency $.Spend.CurrencyKnown}}</p><p>across {{$.Spend.Works}} work(s)</p></div>
<div class="card"><h2>Remaining (ledger)</h2><p class="figure" data-remaining="{{amount $.Spend.Remaining $.Spend.Currency $.Spend.CurrencyKnown}}">{{amount $.Spend.Remaining $.Spend.Currency $.Spend.CurrencyKnown}}</p><p>of the declared caps</p></div>
<div class="card"><h2>Amount at risk (period)</h2><p class="figure" data-at-risk="{{amount $.Spend.AmountAtRisk $.Spend.Currency $.Spend.CurrencyKnown}}">{{amount $.Spend.AmountAtRisk $.Spend.Currency $.Spend.CurrencyKnown}}</p><p>over {{$.Spend.AllowedDecisions}} allowed decision(s), {{$.Spend.AllowedDecisionsWithAmount}} with a recorded amount</p></div>
</div>
{{- if $.Spend.LedgerDiscrepancies}}
<div class="notice bad"><p>The ledger and its own transition log disagree.</p><ul>{{range $.Spend.LedgerDiscrepancies}}<li>{{.}}</li>{{end}}</ul><p>The difference is reported as unattributed below rather than assigned to a capability that may not own it.</p></div>
{{- end}}
<h2>Works: cap, committed, rate, projected breach</h2>
{{if $.Spend.Projections}}<div class="scroll" tabindex="0" role="region" aria-label="Works: cap, committed, rate, projected breach"><table>
<tr><th>Work</th><th>Manager</th><th>Assignee</th><th>Cap</th><th>Committed</th><th>Remaining</th><th>Burn in period</th><th>Rate</th><th>Projected breach</th></tr>
{{- range $.Spend.Projections}}
<tr><td><a href="/work/{{pathEscape .WorkID}}">{{.WorkID}}</a>{{if .Title}} {{.Title}}{{end}} <span class="muted">{{.State}}</span></td><td>{{.Sponsor}}</td><td>{{if .Assignee}}{{.Assignee}}{{else}}unassigned{{end}}</td>
<td>{{amount .Cap $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{amount .Committed $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{amount .Remaining $.Spend.Currency $.Spend.CurrencyKnown}}</td>
<td>{{money .BurnInWindow}}{{if .ReleasedMore}} releases exceeded commits{{end}}</td><td>{{if .RatePerDay}}{{rate .RatePerDay}}{{else}}no rate{{end}}</td>
<td>{{if isZero .ProjectedBreachAt}}{{.ProjectionNote}}{{else}}{{ts .ProjectedBreachAt}} {{.ProjectionNote}}{{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No work records in this tenant, so there is nothing to spend against.</p>{{end}}
<h2>Burn by agent (ledger committed, grouped)</h2>
{{if $.Spend.Agents}}{{template "spendgroups" $.Spend.Agents}}{{else}}<p>No agent has committed anything.</p>{{end}}
<h2>Burn by team (the work's accountable manager)</h2>
{{if $.Spend.Teams}}{{template "spendgroups" $.Spend.Teams}}{{else}}<p>No team has committed anything.</p>{{end}}
<h2>Burn by capability (attributed through the effect key)</h2>
<div class="notice warn"><p>No aggregate capability cap exists in the sources.</p><p>A capability's registered cost ceiling bounds one action and the work ledger holds the aggregate bound: these rows show committed now and burn in the period beside the per-action ceiling, and never add the latter up.</p></div>
{{if $.Spend.Capabilities}}<div class="scroll" tabindex="0" role="region" aria-label="Burn by capability"><table>
<tr><th>Capability</th><th>Committed now</th><th>Keys</th><th>Burn in period</th><th>Per-action ceiling</th></tr>
{{- range $.Spend.Capabilities}}
<tr><td>{{.Capability}}</td><td>{{amount .Committed $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{.Keys}}</td><td>{{money .BurnInWindow}}</td><td>{{amount .PerActionCeiling $.Spend.Currency $.Spend.CurrencyKnown}}</td></tr>
{{- end}}
</table></div>{{else}}<p>Nothing committed could be attributed to a capability.</p>{{end}}
{{- if $.Spend.Unattributed.Declared}}
<div class="notice warn"><p>Unattributed: {{amount $.Spend.Unattributed $.Spend.Currency $.Spend.CurrencyKnown}} over {{$.Spend.UnattributedKeys}} key(s) and {{$.Spend.UnattributedWorks}} work item(s) without a usable transition log. {{$.Spend.UnattributedNote}}</p></div>
{{- end}}
<h2>Top spenders (agents and managers together)</h2>
{{if $.Spend.Top}}<div class="scroll" tabindex="0" role="region" aria-label="Top spenders"><table>
<tr><th>Principal</th><th>Kind</th><th>Committed</th><th>Cap</th><th>Rate</th></tr>
{{- range $.Spend.Top}}
<tr><td>{{.Key}}</td><td>{{actorKindLabel .Kind}}</td><td>{{amount .Committed $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{amount .Cap $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{if .RatePerDay}}{{rate .RatePerDay}}{{else}}no rate{{end}}</td></tr>
{{- end}}
</table></div>{{else}}<p>Nothing to rank.</p>{{end}}
<h2>Ceiling-hit rejections in the period</h2>
{{if $.Spend.CeilingRefusals}}<div class="notice warn"><p>{{$.Spend.CeilingRefusalTotal}} rejection(s) were caused by a spend bound (the work budget, a scope's per-action cap, or a capability's registered cost ceiling). Each is a sealed rejection; the bound is the kind column.</p></div>
<div class="scroll" tabindex="0" role="region" aria-label="Ceiling-hit rejections"><table>
<tr><th>Intent</th><th>Kind</th><th>Actor</th><th>Work</th><th>Capability</th><th>Amount at risk</th><th>At</th><th>Reason</th></tr>
{{- range $.Spend.CeilingRefusals}}
<tr><td><a href="/outcome/{{pathEscape .IntentID}}">{{.IntentID}}</a></td><td>{{actorKindLabel .Kind}}</td><td>{{.ActorID}}</td><td>{{if .WorkID}}<a href="/work/{{pathEscape .WorkID}}">{{.WorkID}}</a>{{else}}none{{end}}</td><td>{{.Capability}}</td>
<td>{{amount (amountOf .AmountAtRisk) $.Spend.Currency $.Spend.CurrencyKnown}}</td><td>{{ts .At}}</td><td>{{.Reason}}</td></tr>
{{- end}}
</table></div>{{else}}<p>No rejection in this period named a spend bound.</p>{{end}}
{{template "foot" .}}{{end}}
)html";

}  // namespace

// The returned view points at a string literal, which lives as long as the program, so callers may
// keep it without copying and have nothing to free. The constant is local to this source file and
// this function is its way out. It hands over the raw text of all the defines together; nothing is
// parsed or checked here.
std::string_view CoreTemplateText() { return kCorePages; }

}  // namespace tevu::console
