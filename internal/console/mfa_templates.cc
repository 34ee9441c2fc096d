// The "mfa" template set: the console's frame and the pages of the second
// factor. Parsed once per process on first use.

#include <string>
#include <string_view>

#include "internal/console/render.h"
#include "internal/console/signin.h"

namespace tevu::console {
namespace {

// Three pages, each opening with "head" and closing with "foot". Neither is defined here, so this
// text has to be parsed together with text that defines them. In mfa_status, .Active is tested
// before .Enrolled, and a record with neither gets the first-time form. .Locked is tested on its
// own, so its notice can stand above whichever of the three follows. Every form posts a hidden
// "csrf" field, the name ResolveOperator reads from a form body, so a form added here needs it
// too. The text must not contain the raw string's closing delimiter, or the literal ends there.
constexpr std::string_view kMFAPages = R"html(
{{define "mfa_challenge"}}{{template "head" .}}
<h1>Second factor</h1>
<p>The first step succeeded for {{.Subject}}. Enter the code from the authenticator application enrolled for this operator.</p>
{{- if .Error}}
<div class="notice bad"><b>Rejected</b> {{.Error}}</div>
{{- end}}
{{- if .Notice}}
<div class="notice">{{.Notice}}</div>
{{- end}}
<form method="post" action="/mfa/challenge">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><label>Code <input type="text" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="8"></label>
<button type="submit">Verify</button></p>
</form>
<form method="post" action="/mfa/recovery">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><label>Recovery code <input type="text" name="recovery" autocomplete="off" maxlength="64"></label>
<button type="submit">Use a recovery code</button></p>
</form>
<p class="muted">This step expires five minutes after the password step. A code is accepted once.</p>
{{template "foot" .}}{{end}}

{{define "mfa_status"}}{{template "head" .}}
<h1>Multi-factor authentication</h1>
{{- if .Notice}}
<div class="notice ok">{{.Notice}}</div>
{{- end}}
{{- if .Locked}}
<div class="notice bad"><b>Locked</b> Too many consecutive wrong codes locked this record until {{.LockedUntil}}. A correct code is refused until then.</div>
{{- end}}
{{- if .Active}}
<div class="scroll" tabindex="0" role="region" aria-label="Second factor"><table>
<tr><th>Algorithm</th><td>{{.Algorithm}}</td></tr>
<tr><th>Digits</th><td>{{.Digits}}</td></tr>
<tr><th>Step</th><td>{{.Step}} seconds</td></tr>
<tr><th>Skew</th><td>{{.Skew}} steps</td></tr>
<tr><th>Recovery codes left</th><td>{{.RecoveryRemaining}} of the batch (single use, stored only as hashes)</td></tr>
</table></div>
<p>Disabling needs a current code and is sealed as governance evidence naming the subject.</p>
<form method="post" action="/identity/mfa/disable">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><label>Code <input type="text" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="8"></label>
<button type="submit">Disable MFA</button></p>
</form>
{{- else if .Enrolled}}
<div class="notice warn"><b>Pending</b> No code has confirmed this enrolment yet. Starting again mints a new secret and invalidates the first.</div>
<form method="post" action="/identity/mfa/enroll">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><button type="submit">Start a new enrolment</button></p>
</form>
{{- else}}
<p>Enrolling mints a secret to scan into an authenticator application and a batch of single-use recovery codes; both are shown once. The factor is not active until a code confirms it.</p>
<form method="post" action="/identity/mfa/enroll">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><button type="submit">Begin enrolment</button></p>
</form>
{{- end}}
{{template "foot" .}}{{end}}

{{define "mfa_enroll"}}{{template "head" .}}
<h1>Enrol in multi-factor authentication</h1>
{{- if .Error}}
<div class="notice bad"><b>Rejected</b> {{.Error}}</div>
{{- end}}
<p>Scan the secret into your authenticator application, then confirm with its current code. This page is shown once.</p>
<div class="scroll" tabindex="0" role="region" aria-label="New second factor"><table>
<tr><th>Account</th><td>{{.Subject}}</td></tr>
<tr><th>Secret</th><td><code>{{.Secret}}</code></td></tr>
<tr><th>Provisioning URI</th><td><code>{{.URI}}</code></td></tr>
<tr><th>Parameters</th><td>{{.Algorithm}}, {{.Digits}} digits, {{.Step}} second step, skew {{.Skew}}</td></tr>
</table></div>
{{- if .RecoveryCodes}}
<h2>Recovery codes</h2>
<ul>
{{- range .RecoveryCodes}}
<li><code>{{.}}</code></li>
{{- end}}
</ul>
<p class="muted">These codes are shown once and stored only as hashes.</p>
{{- end}}
<form method="post" action="/identity/mfa/enroll/confirm">
<input type="hidden" name="csrf" value="{{.CSRF}}">
<p><label>Code <input type="text" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="8"></label>
<button type="submit">Confirm and activate</button></p>
</form>
{{template "foot" .}}{{end}}
)html";

}  // namespace

// The view points into a string literal, which lasts for the whole run, so a caller may keep it
// without copying. The constant has internal linkage and is reached from other sources through
// this accessor.
std::string_view MFAPageTemplateText() { return kMFAPages; }

// The frame is the console set's own text, parsed with the console's
// functions, so the two sets cannot drift apart.
base::Result<const base::html::Set*> MFATemplates() {
  // A function-local static is initialised once, and concurrent first callers wait for that to
  // finish, so no lock is needed here. The whole Result is kept, error included: a failed parse is
  // not retried, and later calls return the same error.
  static const base::Result<base::html::Set> set = [] {
    // The pages are appended to the console text and both go through one Parse call, because a
    // page's call to "head" or "foot" has to find its definition in the same set.
    std::string text(TemplateText());
    text += MFAPageTemplateText();
    return base::html::Set::Parse("mfa", text, TemplateFunctions());
  }();
  // A parse failure reaches the caller as a value, so the result has to be tested before the
  // pointer in it is used.
  if (!set) return set.error();
  // Points at the static above: the set is shared by all callers, is not theirs to free, and keeps
  // its address for the life of the process.
  return &*set;
}

}  // namespace tevu::console
