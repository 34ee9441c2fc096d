// The sign-in pages of the console set: the login page and the two pages of
// an approval link. They use the set's frame and carry no script.

#include <string_view>

#include "internal/console/signin.h"

namespace tevu::console {
namespace {

// The html delimiter is needed: the reason placeholder contains a parenthesis followed by a quote,
// which would end a plain raw string. The set that parses this text must supply "head", "foot" and
// the ts function, which are used but not defined here. A non-empty ProviderURL replaces the
// credential form, so only one way in is offered. On the bind page both buttons submit the same
// form, and the pressed one sends decision as grant or reject. The maxlength of 4096 repeats
// kMaxBindReasonBytes by hand, but browsers count UTF-16 units, not bytes.
constexpr std::string_view kSignInPages = R"html(
{{define "login"}}{{template "head" .}}
<h1>Sign in</h1>
{{- if .Notice}}
<div class="notice ok">{{.Notice}}</div>
{{- end}}
<p>Signing in authenticates you through this deployment's identity provider. The console never sees your password and holds no directory of its own beyond the operators this deployment registered.</p>
{{- if .ProviderURL}}
<p><a class="button" href="{{.ProviderURL}}">Continue with the identity provider</a></p>
<p class="muted">The direct-credential form is disabled on this console, so a token captured elsewhere cannot be replayed into a session.</p>
{{- else}}
<form method="post" action="/login">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><label>Credential <input type="text" name="credential" autocomplete="off"></label></p>
<p><button type="submit">Sign in</button></p>
</form>
{{- end}}
<p class="muted">A session is an opaque cookie that expires and is ended by signing out. An API caller presents a bearer token instead and gets no session.</p>
{{template "foot" .}}{{end}}

{{define "bind"}}{{template "head" .}}
<h1>Approve or reject</h1>
<p>This link was sent to {{.View.Mailbox}} and names the approver {{.View.Approver}}. It can be used once and is bound to the approval below.</p>
<div class="notice">
<div class="scroll" tabindex="0" role="region" aria-label="Approval to decide"><table>
<tr><th>Approval</th><td>{{.View.ApprovalID}}</td></tr>
<tr><th>Work item</th><td>{{.View.WorkID}}</td></tr>
<tr><th>Action</th><td>{{if .View.Action}}{{.View.Action}}{{else}}not named{{end}}</td></tr>
<tr><th>Payload hash</th><td>{{.View.PayloadHash}}</td></tr>
<tr><th>Policy</th><td>{{if .View.PolicyID}}{{.View.PolicyID}}{{else}}deployment default{{end}}</td></tr>
<tr><th>Quorum</th><td>{{.View.Quorum}}</td></tr>
<tr><th>Link expires</th><td>{{ts .View.ExpiresAt}}</td></tr>
<tr><th>Approval expires</th><td>{{ts .View.ApprovalExpiresAt}}</td></tr>
</table></div>
</div>
<p>{{.View.Summary}}</p>
<form method="post" action="/approvals/bind">
<input type="hidden" name="token" value="{{.Token}}">
<p><input type="text" name="reason" size="60" maxlength="4096" placeholder="reason (recorded with the decision)"></p>
<p><button type="submit" name="decision" value="grant">Grant</button>
<button type="submit" name="decision" value="reject">Reject</button></p>
</form>
<p class="muted">The link cannot be used twice. A refusal changes nothing about the approval.</p>
{{template "foot" .}}{{end}}

{{define "binddone"}}{{template "head" .}}
<h1>{{if .Granted}}Granted{{else}}Rejected{{end}}</h1>
<p>Approval {{.ApprovalID}} was recorded as {{if .Granted}}granted{{else}}rejected{{end}} by {{.Approver}}.</p>
{{- if .QuorumMet}}
<div class="notice ok">{{.Quorum}}: the requirement is met.</div>
{{- else}}
<div class="notice warn">{{.Quorum}}: the requirement is NOT met. A decision through a channel fills one slot; the count is the policy's, and the action stays gated until the quorum is satisfied.</div>
{{- end}}
{{- if .DelegationNote}}
<p>{{.DelegationNote}}</p>
{{- end}}
<p class="muted">The decision is sealed in the journal with the channel it arrived through.</p>
{{template "foot" .}}{{end}}
)html";

}  // namespace

// Hands out the unparsed text, so a mistake in the template syntax shows up only when a set parses
// it, not when this file compiles. The view points into a string literal with static lifetime, so
// callers may keep it without copying and nobody frees it. A page added to the text needs its own
// define block to be found by name.
std::string_view SignInTemplateText() { return kSignInPages; }

}  // namespace tevu::console
