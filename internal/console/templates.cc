// The console's template set. Every page begins with "head" and ends with
// "foot" and carries its frame in the field "Chrome". No page carries script:
// the parser refuses a <script> element, an event attribute and a script URL.

#include <string>
#include <string_view>

#include "internal/console/operator_views.h"
#include "internal/console/render.h"

namespace tevu::console {
namespace {

// Three named templates share this literal. "head" leaves <body> and <main> open and "foot" closes
// them, so a page that calls one without the other produces unbalanced markup; "error" shows the
// pairing. Both calls there pass the whole model as ".", which is why an error model needs
// "Chrome" beside "Status" and "Message". The sign-out form sits inside two conditions: with
// Operator set and Session empty, the header names the operator but shows no button, and with
// Operator empty it shows neither. The form posts the CSRF value as the hidden field "csrf".
constexpr std::string_view kFrame = R"html(
{{define "head"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.Chrome.Title}} - TEVU operator console</title>
<style>
body { margin: 0; font-family: system-ui, sans-serif; color: #1d2330; background: #f6f7f9; }
header.top { display: flex; flex-wrap: wrap; align-items: center; gap: 1rem; padding: .6rem 1rem;
  background: #1d2330; color: #fff; }
header.top a { color: #dfe6f3; text-decoration: none; margin-right: .6rem; }
header.top .brand { font-weight: 700; letter-spacing: .08em; }
header.top .who { margin-left: auto; }
header.top form { display: inline; }
main { max-width: 72rem; margin: 0 auto; padding: 1rem; overflow-wrap: anywhere; }
.scroll { max-width: 100%; overflow-x: auto; }
.scroll:focus-visible { outline: 2px solid #1f4e99; outline-offset: 2px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid #d8dce3;
  overflow-wrap: normal; }
input, select, textarea { max-width: 100%; box-sizing: border-box; }
.notice { padding: .7rem 1rem; border-radius: .3rem; margin: 1rem 0; border: 1px solid #c9ced8; }
.notice.bad { background: #fbe9e9; border-color: #d99; }
.notice.warn { background: #fdf5e0; border-color: #dcb95c; }
.notice.ok { background: #e8f5ea; border-color: #8cc495; }
.muted { color: #565d6b; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; }
.cards { display: flex; flex-wrap: wrap; gap: 1rem; margin: 1rem 0; }
.card { flex: 1 1 12rem; background: #fff; border: 1px solid #d8dce3; border-radius: .3rem; padding: .2rem 1rem .8rem; }
.card h2 { font-size: 1rem; color: #4a5160; }
.figure { font-size: 1.8rem; font-weight: 700; margin: .2rem 0; }
.pill { display: inline-block; padding: 0 .45rem; border-radius: .8rem; background: #e6e8ec; font-size: .85rem; }
.pill.ok { background: #d6efda; } .pill.warn { background: #f8e7b5; } .pill.bad { background: #f5cfcf; }
footer { max-width: 72rem; margin: 2rem auto; padding: 0 1rem; color: #565d6b; font-size: .9rem; }
</style>
</head>
<body>
<header class="top">
<span class="brand">TEVU</span>
<nav>
<a href="/">Overview</a>
<a href="/work">Work</a>
<a href="/approvals">Approvals</a>
<a href="/access">Access</a>
<a href="/access/inbox">Request inbox</a>
<a href="/reach">Reach</a>
<a href="/cockpit">Cockpit</a>
<a href="/adoption">Adoption</a>
<a href="/federation">Federation</a>
<a href="/estate">Estate</a>
<a href="/spend">Spend</a>
</nav>
{{- if .Chrome.Operator}}
<span class="who">operator <b>{{.Chrome.Operator}}</b> in tenant {{.Chrome.Tenant}}</span>
{{- if .Chrome.Session}}
<form method="post" action="/logout"><input type="hidden" name="csrf" value="{{.Chrome.CSRF}}"><button type="submit">Sign out</button></form>
{{- end}}
{{- end}}
</header>
<main>
{{end}}

{{define "foot"}}
</main>
<footer>Observation is not enforcement. Receipts whose custody kind does not enforce are labelled observational and are excluded from the coverage numerator.</footer>
</body>
</html>
{{end}}

{{define "error"}}{{template "head" .}}
<h1>{{.Status}}</h1>
<div class="notice bad">{{.Message}}</div>
<p><a href="/">Back to the overview</a></p>
{{template "foot" .}}{{end}}
)html";

}  // namespace

// Joins the frame with the text of four other groups of templates into one string, so that "head"
// and "foot" are defined in the same text as the pages that call them. A new group of templates
// has to be added to this sum to become part of the set.
std::string_view TemplateText() {
  // Built once, on the first call, and thread-safe because it is a function-local static. The
  // pieces are copied into std::string first because the concatenation needs an owning string, not
  // views.
  static const std::string kText =
      std::string(kFrame) + std::string(CoreTemplateText()) + std::string(AccessTemplateText()) +
      std::string(IdentityTemplateText()) + std::string(OperatorViewTemplateText());
  // The view points into the static string, so it stays valid after the call returns; a plain
  // local here would leave it dangling.
  return kText;
}

}  // namespace tevu::console
