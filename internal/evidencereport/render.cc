/*
 * Turns one Report into a complete page, as Markdown or as HTML, by appending sections in a fixed
 * order to a single string. The judgements come from outside the writers: Verified, Checks,
 * AttestationProblems, PartitionHolds and NotEstablished are asked anew by each form, so both
 * pages reach the same verdict. The wording that both forms need sits in shared constants and in
 * Figures and OwnWords. A null report, or one without a result or an attestation, still gives a
 * full page that says what is absent. Values taken from the input files pass through Code,
 * EscapePipes or WriteQuoted for Markdown and through Escape or CodeHTML for HTML.
 */
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/terminal.h"
#include "internal/evidencereport/internal_text.h"
#include "internal/evidencereport/report.h"

namespace tevu::evidencereport {
namespace {

using base::text::Sprintf;
using internal::TimeText;

constexpr std::string_view kReadingNote =
    "This page states what was checked, against which key, and what it does not establish. Read "
    "the last section before relying on any number here.";

// ---- Markdown ------------------------------------------------------------

// Values come from the export and the attestation: one that could steer a
// terminal showing the Markdown is quoted, so that it cannot forge or hide a
// line of the report.
std::string Code(std::string_view s) {
  // A backtick inside the value would end the code span early, so it becomes an apostrophe: a`b is
  // written as `a'b`.
  std::string out = "`";
  for (char c : base::text::TerminalText(s)) out += c == '`' ? '\'' : c;
  return out + "`";
}

// For text that lands in a table cell, where a bare pipe would start a new column: a|b becomes
// a\|b. TerminalText runs first, so the backslashes added here are not themselves subject to its
// quoting.
std::string EscapePipes(std::string_view s) {
  std::string out;
  for (char c : base::text::TerminalText(s)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Each line of `s` as a quote line, pipes escaped.
void WriteQuoted(std::string& b, std::string_view s) {
  // The text is cut at newlines before TerminalText sees it, so an ordinary multi-line message
  // stays several readable quote lines. The text "a\nb" gives two lines, and an empty text still
  // gives one empty quote line.
  for (;;) {
    size_t nl = s.find('\n');
    // The indent of two spaces keeps the quote inside a list item written just above it, and is
    // still shallow enough to be a quote after a plain paragraph; four spaces there would make a
    // code block. When no newline is left, substr takes the whole rest.
    b += "  > " + EscapePipes(s.substr(0, nl)) + "\n";
    // This must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last line forever.
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

// Verified is false for a null report and for one without a result, so a page with nothing behind
// it says FAILED.
void WriteMarkdownBanner(std::string& b, const Report* r) {
  b += "# TEVU evidence report\n\n";
  b += Verified(r) ? "**Result: VERIFIED**\n\n" : "**Result: FAILED**\n\n";
  b += std::string(kReadingNote) + "\n\n";
}

void WriteMarkdownFactTable(std::string& b, const Report* r) {
  // Markdown tables need a header row, so an empty one is written. With a null report the table
  // ends here, with no rows.
  b += "| | |\n|---|---|\n";
  if (r == nullptr) return;
  b += "| Export | " + Code(r->export_path) + " |\n";
  if (const verifier::VerifyResult* v = r->result) {
    b += "| Tenant | " + Code(v->tenant_id) + " |\n";
    b += "| Log id | " + Code(v->log_id) + " |\n";
    b += "| Key source | " + EscapePipes(internal::KeySourceText(v->key_source, r->key_path)) +
         " |\n";
    if (!v->public_key_hex.empty()) b += "| Public key (hex) | " + Code(v->public_key_hex) + " |\n";
  }
  // This row follows attestation_path, while the Coverage section follows the attestation pointer.
  // The two have to be set together, or the page says both that an attestation exists and that
  // none was supplied.
  b += r->attestation_path.empty() ? "| Attestation | none supplied: no coverage claim is made |\n"
                                   : "| Attestation | " + Code(r->attestation_path) + " |\n";
  b += "| Population | journaled brokered+enforced decisions; not all agent activity |\n";
}

void WriteMarkdownChecks(std::string& b, const Report* r) {
  b += "\n## What was verified, and how\n\n| Check | Result | Detail |\n|---|---|---|\n";
  // Checks returns a single NOT RUN row when there is no result, so the table has a row in that
  // case too.
  for (const Check& c : Checks(r)) {
    b += "| " + EscapePipes(c.name) + " | " + EscapePipes(c.verdict) + " | " +
         EscapePipes(c.detail) + " |\n";
  }
  // Verified does not look at the warnings, so this list can also appear on a page whose result is
  // VERIFIED.
  if (r != nullptr && r->result != nullptr && !r->result->warnings.empty()) {
    b += "\nThe verifier also reported these warnings, verbatim:\n\n";
    for (const std::string& w : r->result->warnings) WriteQuoted(b, w);
  }
}

void WriteMarkdownWhyFailed(std::string& b, const Report* r) {
  // The section exists just for failures. What follows draws on the same sources that Verified
  // consults: the verifier's result, the gap test and the attestation's problems. A new condition
  // in Verified needs a matching line here and in WriteHTMLWhyFailed, or the page fails without
  // giving the reason.
  if (Verified(r)) return;
  b += "\n## Why the result is FAILED\n\n";
  if (const verifier::VerifyResult* v = r != nullptr ? r->result : nullptr) {
    for (const std::string& e : v->errors) WriteQuoted(b, e);
    // CompletenessDetail is made of fixed words and sequence numbers, so it is written without
    // escaping.
    if (internal::Gapped(*v)) b += "- completeness: " + internal::CompletenessDetail(*v) + "\n";
  } else {
    b += "- no verification result was produced\n";
  }
  // Runs even when there is no result, because an attestation can be at fault on its own.
  for (const std::string& p : AttestationProblems(r)) WriteQuoted(b, "attestation: " + p);
}

std::string RecomputedVerdict(const verifier::VerifyResult& v) {
  // Stricter than the merkle root row in Checks, which shows root_ok alone: the two printed roots
  // must also be equal as text. That keeps an OK from standing beside two roots that visibly
  // differ.
  return internal::Verdict(v.root_ok && v.recomputed_root == v.head_root);
}

void WriteMarkdownHeadTree(std::string& b, const Report* r) {
  b += "\n## The head and the tree\n\n";
  const verifier::VerifyResult* v = r != nullptr ? r->result : nullptr;
  if (v == nullptr) {
    b += "- no export facts were available\n";
    return;
  }
  b += Sprintf("- **Tree size:** %d entries (sequences %d..%d)\n", v->entry_count,
               v->first_sequence, v->last_sequence);
  b += Sprintf("- **Head index:** %d\n", v->head_index);
  b += "- **Head root:** " + Code(v->head_root) + "\n";
  b += "- **Recomputed root:** " + Code(v->recomputed_root) + " (" + RecomputedVerdict(*v) + ")\n";
  b += "- **Head signed at:** " + TimeText(v->head_signed_at) + "\n";
  b += "- **Exported at:** " + TimeText(v->exported_at) + "\n";
}

// The nine figures of an attestation, in the order both forms list them.
std::vector<std::string> Figures(const Attestation& a) {
  // Four of these make up the partition that PartitionHolds tests: denied, unclassified, executed
  // but unconfirmed, and rail-confirmed. With 2, 1, 3 and 4 they add up to 10 decisions, and
  // executed is then 3 + 4 = 7. The other lines are not addends, so a reader who sums the whole
  // list gets a meaningless total. Fixed words and integers are all that goes in, which is why the
  // Markdown form writes these lines unescaped.
  return {
      Sprintf("decisions: %d", a.decisions),
      Sprintf("denied: %d", a.denied),
      Sprintf("authorized: %d", a.authorized),
      Sprintf("executed: %d", a.executed),
      Sprintf("rail-confirmed: %d (the numerator)", a.rail_confirmed),
      Sprintf("executed but unconfirmed: %d", a.executed_unconfirmed),
      Sprintf("unclassified (crashed or abandoned, never covered): %d", a.unclassified),
      Sprintf("observed (reported by the actor under pass_through custody, never in the "
              "numerator): %d",
              a.observed),
      Sprintf("TEVU's own governance events, excluded from every bucket: %d", a.governance_events),
  };
}

// The attestation's own words, with the heading each is shown under.
std::vector<std::pair<std::string_view, const std::string*>> OwnWords(const Attestation& a) {
  // The pairs point into `a` and copy nothing, so the attestation must outlive the returned list.
  // Empty texts are left out, and no heading is shown without words under it. The texts are raw,
  // and each form escapes them when it writes them.
  std::vector<std::pair<std::string_view, const std::string*>> out;
  if (!a.population.empty()) {
    out.emplace_back("Population the attestation describes (its own words):", &a.population);
  }
  if (!a.coverage_definition.empty()) {
    out.emplace_back("Definition of the number (its own words):", &a.coverage_definition);
  }
  if (!a.bucket_identity.empty()) {
    out.emplace_back("Partition invariant (its own words):", &a.bucket_identity);
  }
  return out;
}

constexpr std::string_view kDoesNotProveHeading =
    "What the attestation itself says it does not prove:";
// Starts with a space because it is appended directly after the bold heading, on the same line.
constexpr std::string_view kNoDoesNotProve =
    " the document carries no does_not_prove list, which is itself a finding: a coverage number "
    "without its limits is not self-describing.";

void WriteCoverageMarkdown(std::string& b, const Report* r) {
  b += "\n## Coverage\n\n";
  const Attestation* a = r != nullptr ? r->attestation : nullptr;
  // A missing attestation ends the section before any figure is printed, since a coverage of 0
  // would read as a measured result.
  if (a == nullptr) {
    b += "No coverage attestation was supplied. This report makes **no coverage claim**: the "
         "absence of a number is not a zero.\n";
    return;
  }
  b += "Read this section as a quotation of " + Code(r->attestation_path) +
       ", not as a verified fact.\n\n";
  if (!a->tenant_id.empty()) {
    b += "- **Tenant the attestation describes:** " + Code(a->tenant_id) + "\n";
  }
  // One known end is enough to show the period; the unset end then prints as the zero time,
  // 0001-01-01T00:00:00Z.
  if (!a->period_start.IsZero() || !a->period_end.IsZero()) {
    b += "- **Period:** " + TimeText(a->period_start) + " .. " + TimeText(a->period_end) + "\n";
  }
  // The figure is printed as the document states it, even when AttestationProblems disagrees with
  // it; the disagreement is listed under the reasons for failure. One basis point is a hundredth
  // of a percent, so two decimals lose nothing: 9250 prints as 92.50%.
  b += Sprintf("- **Coverage:** %d basis points (%.2f%%)\n", a->coverage_basis_points,
               CoveragePercent(a));
  b += "- **Action intents the figures cover:**\n";
  for (const std::string& f : Figures(*a)) b += "  - " + f + "\n";
  auto [holds, detail] = PartitionHolds(a);
  b += holds ? "- **Partition identity:** holds (" + detail + ")\n"
             : "- **Partition identity: DOES NOT HOLD** (" + detail + ")\n";
  for (const auto& [heading, text] : OwnWords(*a)) {
    b += "- **" + std::string(heading) + "**\n";
    WriteQuoted(b, *text);
  }
  // An empty list is remarked on instead of being passed over, so that a number without stated
  // limits stands out.
  if (a->does_not_prove.empty()) {
    b += "- **" + std::string(kDoesNotProveHeading) + "**" + std::string(kNoDoesNotProve) + "\n";
    return;
  }
  b += "- **" + std::string(kDoesNotProveHeading) + "**\n";
  for (const std::string& s : a->does_not_prove) WriteQuoted(b, s);
}

void WriteMarkdownNotEstablished(std::string& b, const Report* r) {
  b += "\n## What this report does NOT establish\n\n";
  // These sentences hold fixed wording and counts, with no text from the input files, so they need
  // no escaping.
  for (const std::string& s : NotEstablished(r)) b += "- " + s + "\n";
}

// ---- HTML ----------------------------------------------------------------

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // An empty entity means that the character has no special meaning in HTML and is copied as it
    // is.
    if (std::string_view entity = base::text::HTMLEntity(c); !entity.empty()) {
      out += entity;
    } else {
      out += c;
    }
  }
  return out;
}

std::string CodeHTML(std::string_view s) { return "<code>" + Escape(s) + "</code>"; }

// The styles are embedded in the page, so it can be saved or sent as one file. The class names
// verdict-ok, verdict-bad, muted and report-table are repeated in the writers below and must
// change together with them. Hashes and keys in code elements may break at any character, while
// wide tables scroll inside their own box.
constexpr std::string_view kStyle =
    "body{overflow-wrap:anywhere;font-family:ui-sans-serif,system-ui,-apple-system,\"Segoe "
    "UI\",Roboto,Helvetica,Arial,sans-serif;line-height:1.5;margin:2rem auto;max-width:60rem;"
    "padding:0 1rem;color:#111}\n"
    "h1{font-size:1.5rem}h2{font-size:1.1rem;margin-top:2rem;border-bottom:1px solid "
    "#ddd;padding-bottom:.2rem}\n"
    ".report-table{max-width:100%;overflow-x:auto;overscroll-behavior-x:contain}"
    ".report-table:focus-visible{outline:2px solid #1c4f9c}table{min-width:36rem;width:100%;"
    "border-collapse:collapse;margin:.5rem 0;overflow-wrap:normal}th,td{border:1px solid "
    "#ddd;padding:.35rem .5rem;text-align:left;vertical-align:top;font-size:.95rem}\n"
    "th{background:#f6f6f6}code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"
    "monospace;font-size:.9em;overflow-wrap:anywhere;word-break:break-all}\n"
    ".verdict-ok{color:#0a6b2d;font-weight:700}.verdict-bad{color:#a1121b;font-weight:700}"
    ".muted{color:#555}\n"
    "blockquote{margin:.4rem 0 .4rem 1rem;padding-left:.8rem;border-left:3px solid "
    "#ddd;color:#333}\n";

// The tabindex lets a keyboard user focus the box and scroll it. The tbody is left for the caller
// to open, because the checks table puts a thead first; kTableClose then closes the tbody, the
// table and the box.
constexpr std::string_view kTableOpen =
    "<div class=\"report-table\" role=\"region\" aria-label=\"Scrollable report table\" "
    "tabindex=\"0\"><table>";
constexpr std::string_view kTableClose = "</tbody></table></div>\n";

// Leaves the body element open. WriteHTMLNotEstablished closes it, so these two have to stay the
// first and the last writer of the page.
void WriteHTMLHead(std::string& b, const Report* r) {
  b += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  b += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  b += "<title>TEVU evidence report</title>\n<style>\n" + std::string(kStyle) + "</style>\n";
  b += "</head>\n<body>\n<h1>TEVU evidence report</h1>\n";
  b += Verified(r) ? "<p class=\"verdict-ok\">Result: VERIFIED</p>\n"
                   : "<p class=\"verdict-bad\">Result: FAILED</p>\n";
  b += "<p class=\"muted\">" + std::string(kReadingNote) + "</p>\n";
}

// The label is escaped here but value_html goes in as it is, so the caller must pass finished
// HTML, from CodeHTML or Escape or as fixed text.
void HTMLRow(std::string& b, std::string_view label, const std::string& value_html) {
  b += "<tr><th>" + Escape(label) + "</th><td>" + value_html + "</td></tr>\n";
}

void WriteHTMLFactTable(std::string& b, const Report* r) {
  b += std::string(kTableOpen) + "<tbody>\n";
  if (r != nullptr) {
    HTMLRow(b, "Export", CodeHTML(r->export_path));
    if (const verifier::VerifyResult* v = r->result) {
      HTMLRow(b, "Tenant", CodeHTML(v->tenant_id));
      HTMLRow(b, "Log id", CodeHTML(v->log_id));
      HTMLRow(b, "Key source", Escape(internal::KeySourceText(v->key_source, r->key_path)));
      if (!v->public_key_hex.empty()) HTMLRow(b, "Public key (hex)", CodeHTML(v->public_key_hex));
    }
    HTMLRow(b, "Attestation",
            r->attestation_path.empty() ? std::string("none supplied: no coverage claim is made")
                                        : CodeHTML(r->attestation_path));
  }
  b += kTableClose;
}

void WriteHTMLChecks(std::string& b, const Report* r) {
  b += "<h2>What was verified, and how</h2>\n";
  b += std::string(kTableOpen) +
       "<thead><tr><th>Check</th><th>Result</th><th>Detail</th></tr></thead><tbody>\n";
  for (const Check& c : Checks(r)) {
    // The %q supplies the quotes of the class attribute, which works because both class names are
    // plain words. Every verdict other than OK is styled as bad, including WARNING and NOT RUN.
    // The texts are passed as arguments and not joined into the format, so a percent sign in a
    // detail stays a percent sign.
    b += Sprintf("<tr><td>%s</td><td class=%q>%s</td><td>%s</td></tr>\n", Escape(c.name),
                 c.verdict == "OK" ? "verdict-ok" : "verdict-bad", Escape(c.verdict),
                 Escape(c.detail));
  }
  b += kTableClose;
  if (r != nullptr && r->result != nullptr && !r->result->warnings.empty()) {
    b += "<p>The verifier also reported these warnings, verbatim:</p>\n<ul>\n";
    for (const std::string& w : r->result->warnings) b += "<li>" + Escape(w) + "</li>\n";
    b += "</ul>\n";
  }
}

void WriteHTMLWhyFailed(std::string& b, const Report* r) {
  // Keeps the same order as the Markdown form: verifier errors, completeness, then the
  // attestation's problems.
  if (Verified(r)) return;
  b += "<h2>Why the result is FAILED</h2>\n<ul>\n";
  if (const verifier::VerifyResult* v = r != nullptr ? r->result : nullptr) {
    for (const std::string& e : v->errors) b += "<li>" + Escape(e) + "</li>\n";
    if (internal::Gapped(*v)) {
      b += "<li>completeness: " + Escape(internal::CompletenessDetail(*v)) + "</li>\n";
    }
  } else {
    b += "<li>no verification result was produced</li>\n";
  }
  for (const std::string& p : AttestationProblems(r)) {
    b += "<li>attestation: " + Escape(p) + "</li>\n";
  }
  b += "</ul>\n";
}

void WriteHTMLHeadTree(std::string& b, const Report* r) {
  b += "<h2>The head and the tree</h2>\n<ul>\n";
  if (const verifier::VerifyResult* v = r != nullptr ? r->result : nullptr) {
    b += Sprintf("<li><strong>Tree size:</strong> %d entries (sequences %d..%d)</li>\n",
                 v->entry_count, v->first_sequence, v->last_sequence);
    b += Sprintf("<li><strong>Head index:</strong> %d</li>\n", v->head_index);
    b += "<li><strong>Head root:</strong> " + CodeHTML(v->head_root) + "</li>\n";
    b += "<li><strong>Recomputed root:</strong> " + CodeHTML(v->recomputed_root) + " (" +
         Escape(RecomputedVerdict(*v)) + ")</li>\n";
    b += "<li><strong>Head signed at:</strong> " + Escape(TimeText(v->head_signed_at)) + "</li>\n";
    b += "<li><strong>Exported at:</strong> " + Escape(TimeText(v->exported_at)) + "</li>\n";
  } else {
    b += "<li>no export facts were available</li>\n";
  }
  b += "</ul>\n";
}

void WriteCoverageHTML(std::string& b, const Report* r) {
  b += "<h2>Coverage</h2>\n";
  const Attestation* a = r != nullptr ? r->attestation : nullptr;
  if (a == nullptr) {
    b += "<p>No coverage attestation was supplied. This report makes <strong>no coverage "
         "claim</strong>: the absence of a number is not a zero.</p>\n";
    // Returns before the list is opened, so there is no closing tag to write on this path.
    return;
  }
  b += "<p>Read this section as a quotation of " + CodeHTML(r->attestation_path) +
       ", not as a verified fact.</p>\n<ul>\n";
  if (!a->tenant_id.empty()) {
    b += "<li><strong>Tenant the attestation describes:</strong> " + CodeHTML(a->tenant_id) +
         "</li>\n";
  }
  if (!a->period_start.IsZero() || !a->period_end.IsZero()) {
    b += "<li><strong>Period:</strong> " + Escape(TimeText(a->period_start)) + " .. " +
         Escape(TimeText(a->period_end)) + "</li>\n";
  }
  b += Sprintf("<li><strong>Coverage:</strong> %d basis points (%.2f%%)</li>\n",
               a->coverage_basis_points, CoveragePercent(a));
  b += "<li><strong>Action intents the figures cover:</strong><ul>\n";
  for (const std::string& f : Figures(*a)) b += "<li>" + Escape(f) + "</li>\n";
  b += "</ul></li>\n";
  auto [holds, detail] = PartitionHolds(a);
  b += holds ? "<li><strong>Partition identity:</strong> holds (" + Escape(detail) + ")</li>\n"
             : "<li><strong>Partition identity: DOES NOT HOLD</strong> (" + Escape(detail) +
                   ")</li>\n";
  for (const auto& [heading, text] : OwnWords(*a)) {
    b += "<li><strong>" + std::string(heading) + "</strong><blockquote>" + Escape(*text) +
         "</blockquote></li>\n";
  }
  // Uses an else where the Markdown form returns early, because the outer list still has to be
  // closed below.
  if (a->does_not_prove.empty()) {
    b += "<li><strong>" + std::string(kDoesNotProveHeading) + "</strong>" +
         std::string(kNoDoesNotProve) + "</li>\n";
  } else {
    b += "<li><strong>" + std::string(kDoesNotProveHeading) + "</strong><ul>\n";
    for (const std::string& s : a->does_not_prove) b += "<li>" + Escape(s) + "</li>\n";
    b += "</ul></li>\n";
  }
  b += "</ul>\n";
}

void WriteHTMLNotEstablished(std::string& b, const Report* r) {
  b += "<h2>What this report does NOT establish</h2>\n<ul>\n";
  for (const std::string& s : NotEstablished(r)) b += "<li>" + Escape(s) + "</li>\n";
  b += "</ul>\n</body>\n</html>\n";
}

}  // namespace

std::string RenderMarkdown(const Report* r) {
  // The order of the sections is part of the wording. kReadingNote sends the reader to "the last
  // section", and the NotEstablished sentences speak of files named, numbers shown and a list
  // reproduced "above". That section must therefore stay last, after the fact table and the
  // coverage.
  std::string b;
  WriteMarkdownBanner(b, r);
  WriteMarkdownFactTable(b, r);
  WriteMarkdownChecks(b, r);
  WriteMarkdownWhyFailed(b, r);
  WriteMarkdownHeadTree(b, r);
  WriteCoverageMarkdown(b, r);
  WriteMarkdownNotEstablished(b, r);
  return b;
}

std::string RenderHTML(const Report* r) {
  // The same sections in the same order as RenderMarkdown; a section added to one form belongs in
  // the other as well.
  std::string b;
  WriteHTMLHead(b, r);
  WriteHTMLFactTable(b, r);
  WriteHTMLChecks(b, r);
  WriteHTMLWhyFailed(b, r);
  WriteHTMLHeadTree(b, r);
  WriteCoverageHTML(b, r);
  WriteHTMLNotEstablished(b, r);
  return b;
}

}  // namespace tevu::evidencereport
