// The console's writers: pages rendered from the one template set, the
// error page every refusal becomes, and the JSON documents and errors.
//
//   Render(w, r, 200, "error", ErrorPage{ChromeFor(r, "Not Found"), 404, msg}.ToValue());
//   WriteJSON(w, 200, document);          // compact, HTML-safe, one trailing newline
//
// The template set is parsed once and only read afterwards; every rendering
// uses its own buffer, so pages render concurrently.
#ifndef TEVU_INTERNAL_CONSOLE_RENDER_H_
#define TEVU_INTERNAL_CONSOLE_RENDER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/html/template.h"
#include "internal/base/http/server.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/console/console.h"
#include "internal/console/request.h"

namespace tevu::console {

// The text of the template set: the shared blocks and one definition per
// page (templates.cc).
std::string_view TemplateText();
// The templates of the core pages and dashboards (core_templates.cc).
std::string_view CoreTemplateText();
// The templates of the access pages (access_templates.cc).
std::string_view AccessTemplateText();
// The identity policy page (identity_admin.cc).
std::string_view IdentityTemplateText();

// The functions the templates call, in the order they are installed:
// actorKindLabel, money, ts, pct, bp, decideForm, isZero, amount, records,
// rate, amountOf, pathEscape (an identifier as one path segment, every id a
// template puts into a path goes through it).
base::html::FuncMap TemplateFunctions();

// The template set "console", with the console's functions installed.
[[nodiscard]] base::Result<base::html::Set> ParseTemplates();

// The model of the "error" page.
struct ErrorPage {
  Chrome chrome;
  int status = 0;
  std::string message;
  base::html::Value ToValue() const;  // {"Chrome", "Status", "Message"}
};

// The JSON error document.
struct APIErrorView {
  std::string error;  // "error": the code of the status
  std::string message;
};
const base::json::RecordCodec<APIErrorView>& JsonCodec(const APIErrorView*);

// 400 "bad_request", 401 "unauthorized", 403 "forbidden", 404 "not_found",
// 409 "conflict", 503 "not_available", any other "server_error".
std::string_view APIErrorCode(int status);

// Writes an encoded JSON document: "Content-Type" "application/json;
// charset=utf-8", the status, the document and a newline; an encoding
// failure answers 500 with the plain text "The response could not be
// encoded.".
void WriteEncodedJSON(base::http::ResponseWriter& w, int status,
                      const base::Result<std::string>& encoded);

// The one writer of the console's JSON documents: compact, fields in table
// order, map keys sorted, "<", ">" and "&" escaped.
template <typename T>
void WriteJSON(base::http::ResponseWriter& w, int status, const T& document) {
  WriteEncodedJSON(w, status, base::json::Encode(document));
}

// The JSON text indented by two spaces, or `raw` unchanged when it is not
// valid JSON.
std::string PrettyJSON(std::string_view raw);

// The dashboards' amount: a value that was declared, or none.
struct Amount {
  double value = 0;
  bool declared = false;
  base::html::Value ToValue() const;  // {"Value", "Declared"}
};

// The template functions, also for the handlers that build texts alike.
// "person" for "human", "single-person" for "single-human", else unchanged.
std::string ActorKindLabel(std::string_view kind);
// Two decimals, no sign of currency, no grouping; ties to even (0.125 gives
// "0.12").
std::string Money(double v);
// "not set" for the zero time, else RFC 3339 in UTC without fractions.
std::string TimestampText(base::Time t);
// Basis points as a percentage with two decimals ("12.34%").
std::string Percent(int64_t basis_points);
// "1234 bp".
std::string BasisPoints(int64_t v);
// "not declared"; "EUR 12.50" for a known currency; else "12.50 (currency
// not established)".
std::string AmountText(const Amount& a, std::string_view currency, bool known);
// "/adoption/records?metric=" + metric + "&days=" + days.
std::string RecordsLink(std::string_view metric, int64_t days);
// "1.50/day".
std::string Rate(double v);

template <typename Build>
void Server::WriteComputedJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                               std::string_view compute_fail, std::string_view encode_fail,
                               Build build) {
  auto document = build();
  if (!document) {
    ServerErrorJSON(w, r, compute_fail, document.error());
    return;
  }
  WriteComputedText(w, r, encode_fail, base::json::Encode(*document, {.indent = "  "}));
}

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_RENDER_H_
