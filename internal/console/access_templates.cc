// The templates of the access pages: the register, the request inbox, the
// form that raises a request for an agent, and the review queue.

#include <string_view>

#include "internal/console/render.h"

namespace tevu::console {
namespace {

// Inside a range the dot is the current row, so page-wide values are reached through $, as in
// $.Chrome.CSRF. A template call rebinds $ to its argument: within reviewtable it is OpenTable or
// DueTable, so each of those must carry its own Chrome and ReviewWired beside Rows. csrffield
// takes the bare token as its dot and writes nothing when it is empty. Each colspan equals the
// number of header cells, 10 for the register and 8 for reviews, and must change with them. The
// literal ends at the first closing parenthesis followed by html and a quote, so the markup must
// not contain that sequence.
constexpr std::string_view kAccessPages = R"html(
{{define "csrffield"}}{{if .}}<input type="hidden" name="csrf" value="{{.}}">{{end}}{{end}}

{{define "access"}}{{template "head" .}}
<h1>Access</h1>
<p>Every access request of this tenant as the access register holds it. A request is live only while it is granted and its expiry lies ahead.</p>
{{if .Notice}}<div class="notice ok">{{.Notice}}</div>{{end}}
{{if not .RegisterWired}}<div class="notice warn">This deployment has no access register wired to the console, so no request or entitlement can be shown here.</div>
{{else}}
<p class="summary">{{.StateSummary}}</p>
<div class="scroll" tabindex="0" role="region" aria-label="Access requests"><table>
<tr><th>Request</th><th>Actor</th><th>Capability</th><th>Actions</th><th>Shape</th><th>State</th><th>Decided by</th><th>Raised</th><th>Expires</th><th></th></tr>
{{- range .Requests}}
<tr><td>{{.RequestID}}</td><td>{{.ActorID}}</td><td>{{.Capability}}</td><td>{{.Verbs}}</td><td>{{.Duration}}</td>
<td><span class="pill {{.StateTone}}">{{.StateLabel}}</span>{{if .ReviewObligation}} <span class="pill bad">review owed</span>{{end}}</td>
<td>{{if .DecidedBy}}{{.DecidedBy}}{{else}}<span class="muted">{{.DecidedByNote}}</span>{{end}}</td>
<td>{{ts .CreatedAt}}</td><td>{{ts .ExpiresAt}}</td>
<td>{{if .Revocable}}<form method="post" action="/access/{{pathEscape .RequestID}}/revoke">{{template "csrffield" $.Chrome.CSRF}}<button type="submit">Revoke</button></form>{{end}}</td></tr>
{{- else}}
<tr><td colspan="10">The register holds no access request for this tenant.</td></tr>
{{- end}}
</table></div>
{{end}}
{{template "foot" .}}{{end}}

{{define "accessinbox"}}{{template "head" .}}
<h1>Request inbox</h1>
<p>Access requests waiting for a person. Only a deciding manager named in the approval's sealed set may decide one; seeing a request gives no right to decide it.</p>
{{if .Notice}}<div class="notice ok">{{.Notice}}</div>{{end}}
{{if .RaiserWired}}<p><a href="/access/request">Raise a request on an agent's behalf</a></p>{{end}}
{{if not .RegisterWired}}<div class="notice warn">This deployment has no access register wired to the console, so no request can be listed or decided here.</div>
{{else}}
<p>{{.Pending}} waiting{{if .Yours}} for this operator{{end}}, of {{.AllRequests}} request(s) in the register.</p>
{{range .Rows}}
<section class="inbox">
<h2>{{.Request.RequestID}}</h2>
<div class="scroll" tabindex="0" role="region" aria-label="Request details"><table>
<tr><th>Actor</th><td>{{.Request.ActorID}}</td></tr>
<tr><th>Capability</th><td>{{.Request.Capability}} <span class="muted">{{.Request.VersionNote}}</span></td></tr>
<tr><th>Actions</th><td>{{.Request.Verbs}}</td></tr>
<tr><th>Shape</th><td>{{.Request.Duration}} {{.Request.TTL}}</td></tr>
<tr><th>Justification</th><td>{{.Request.Justification}}</td></tr>
<tr><th>Approval</th><td>{{if .ApprovalID}}{{.ApprovalID}} ({{.ApprovalState}}){{else}}none{{end}}</td></tr>
<tr><th>Policy</th><td>{{.PolicyLabel}} <span class="muted">{{.PolicyDetail}}</span></td></tr>
<tr><th>Quorum</th><td><span class="pill {{.QuorumTone}}">{{.Quorum}}</span></td></tr>
</table></div>
{{- if .Note}}<p class="muted">{{.Note}}</p>{{end}}
{{- if .Drift}}<div class="notice warn">{{.Drift}}</div>{{end}}
{{- if .Decidable}}
<form method="post" action="/access/inbox/{{pathEscape .Request.RequestID}}/decide">{{template "csrffield" $.Chrome.CSRF}}
<input type="text" name="reason" maxlength="4096" placeholder="reason (required except to grant)">
<input type="text" name="ttl_seconds" placeholder="shorter lifetime, seconds">
<input type="text" name="review_days" placeholder="shorter review period, days">
<input type="text" name="budget_usd" placeholder="smaller budget, USD">
<button type="submit" name="decision" value="grant">Grant</button>
<button type="submit" name="decision" value="reject">Reject</button>
<button type="submit" name="decision" value="return">Return for revision</button>
<button type="submit" name="decision" value="escalate">Escalate</button>
</form>
{{- end}}
</section>
{{else}}<p>No request is waiting{{if .Yours}} for this operator{{end}}.</p>{{end}}
{{end}}
{{template "foot" .}}{{end}}

{{define "accessrequest"}}{{template "head" .}}
<h1>Raise an access request</h1>
<p>The request is raised on one agent's behalf and waits in the request inbox for a person to decide it.{{if .MaxPending}} An agent may have at most {{.MaxPending}} request(s) waiting at once.{{end}}</p>
{{if .Notice}}<div class="notice ok">{{.Notice}}</div>{{end}}
{{if .Error}}<div class="notice bad">{{.Error}}</div>{{end}}
{{if not .RaiserWired}}<div class="notice warn">This deployment has no access-request write wired to the console. An agent asks for itself through the MCP request_access tool.</div>
{{else}}
<form method="post" action="/access/request">{{template "csrffield" .Chrome.CSRF}}
<p><label>Agent <input type="text" name="actor_id" value="{{.Form.ActorID}}"></label></p>
<p><label>Capability <input type="text" name="capability" value="{{.Form.Capability}}"></label></p>
<p><label>Actions (comma separated) <input type="text" name="actions" value="{{.Form.Actions}}"></label></p>
<p><label>Resource <input type="text" name="resource_id" value="{{.Form.ResourceID}}"></label></p>
<p><label>Data class <input type="text" name="data_class" value="{{.Form.DataClass}}"></label></p>
<p><label>Tier <input type="text" name="tier" value="{{.Form.Tier}}"></label></p>
<p><label>Budget, USD <input type="text" name="budget_usd" value="{{.Form.BudgetUSD}}"></label></p>
<p><label>Lifetime, seconds <input type="text" name="ttl_seconds" value="{{.Form.TTLSeconds}}"></label></p>
<p><label>Shape <input type="text" name="duration" value="{{.Form.Duration}}" placeholder="just_in_time"></label></p>
<p><label>Review period, days <input type="text" name="review_days" value="{{.Form.ReviewDays}}"></label></p>
<p><label>Work <input type="text" name="work_id" value="{{.Form.WorkID}}"></label></p>
<p><label>Justification <input type="text" name="justification" value="{{.Form.Justification}}"></label></p>
<p><label>Surface resource <input type="text" name="surface_resource_id" value="{{.Form.SurfaceResourceID}}"></label></p>
<p><label>Team <input type="text" name="team_id" value="{{.Form.TeamID}}"></label></p>
<p><button type="submit">Raise</button></p>
</form>
{{end}}
{{template "foot" .}}{{end}}

{{define "reviewtable"}}<div class="scroll" tabindex="0" role="region" aria-label="Access reviews"><table>
<tr><th>Request</th><th>Actor</th><th>Capability</th><th>Shape</th><th>Granted by</th><th>Due</th><th>Live</th><th></th></tr>
{{- range .Rows}}
<tr><td>{{.RequestID}}</td><td>{{.ActorID}}</td><td>{{.Capability}}</td><td><span class="pill {{.ShapeTone}}">{{.Shape}}</span></td><td>{{.GrantedBy}}</td>
<td>{{ts .DueAt}} <span class="{{if .Overdue}}pill bad{{else}}muted{{end}}">{{.DueIn}}</span></td>
<td>{{if .Live}}live{{else}}<span class="muted">{{.LapsedReason}}</span>{{end}}</td>
<td>{{if $.ReviewWired}}<form method="post" action="/access/{{pathEscape .RequestID}}/review">{{template "csrffield" $.Chrome.CSRF}}<input type="text" name="note" maxlength="4096" placeholder="note"><button type="submit">Record review</button></form>{{end}}</td></tr>
{{- else}}
<tr><td colspan="8">None.</td></tr>
{{- end}}
</table></div>{{end}}

{{define "reviews"}}{{template "head" .}}
<h1>Reviews</h1>
<p>A post-hoc review obligation stays open until a person records a review; a standing grant expires at its review date unless a person re-attests it, and is due from 7 days before.</p>
{{if .Notice}}<div class="notice ok">{{.Notice}}</div>{{end}}
{{if not .RegisterWired}}<div class="notice warn">This deployment has no access register wired to the console, so no review can be listed here.</div>
{{else}}
{{if not .ReviewWired}}<div class="notice warn">This deployment has no review write wired to the console, so reviews are listed but cannot be recorded here.</div>{{end}}
<p class="summary">{{.Summary}}</p>
<h2>Post-hoc review obligations</h2>
{{template "reviewtable" .OpenTable}}
<h2>Standing grants due for review</h2>
{{template "reviewtable" .DueTable}}
{{end}}
{{template "foot" .}}{{end}}
)html";

}  // namespace

// The view points at a constant with static lifetime, so callers may keep it without copying. The
// text only defines templates; a page appears when access, accessinbox, accessrequest or reviews
// is executed by name. The set it is parsed into must also supply the head and foot templates and
// the ts and pathEscape functions, none of which are defined in this text. The maxlength of 4096
// on the note matches the console's limit but counts characters while the console counts bytes, so
// a note with multi-byte characters can pass the form and still be refused with 400.
std::string_view AccessTemplateText() { return kAccessPages; }

}  // namespace tevu::console
