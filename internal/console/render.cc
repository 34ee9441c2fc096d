/*
 * Turns what the console's handlers produce into HTTP answers, as HTML pages or as JSON. Page
 * models become template values through their ToValue methods, and Render executes a named
 * template on them. Failures go through Fail, which picks the JSON or HTML form from the state
 * attached to the request, so handlers need not know which one the client expects. The later part
 * holds the text formatters and the table that exposes them to templates; ParseTemplates binds
 * that table to the template text, and each table entry checks its arguments before calling a
 * formatter.
 */
#include "internal/console/render.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/workflow_response.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

// The keys are the names templates look up, so renaming one here means changing the template text
// too.
Value Chrome::ToValue() const {
  return Value::Map({{"Title", title},
                     {"Operator", operator_id},
                     {"Tenant", tenant},
                     {"CSRF", csrf},
                     {"Session", session}});
}

Value ErrorPage::ToValue() const {
  return Value::Map({{"Chrome", chrome.ToValue()}, {"Status", status}, {"Message", message}});
}

// AmountArg reads these same two keys back when a template passes the amount to a function, so the
// two must change together.
Value Amount::ToValue() const { return Value::Map({{"Value", value}, {"Declared", declared}}); }

// The unnamed pointer carries no data and only selects the overload by type. The codec is built on
// the first call and shared afterwards; C++ makes that first construction safe across threads.
const base::json::RecordCodec<APIErrorView>& JsonCodec(const APIErrorView*) {
  static const base::json::RecordCodec<APIErrorView> codec("console.apiErrorView",
                                                           {
                                                               {"error", &APIErrorView::error},
                                                               {"message", &APIErrorView::message},
                                                           });
  return codec;
}

// Statuses without a case of their own fall to "server_error", and that includes other 4xx codes
// such as 422.
std::string_view APIErrorCode(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 409:
      return "conflict";
    case 503:
      return "not_available";
    default:
      return "server_error";
  }
}

void WriteEncodedJSON(ResponseWriter& w, int status, const base::Result<std::string>& encoded) {
  // Checked before anything is written, so a failed encoding can still be answered with 500 in
  // place of the caller's status.
  if (!encoded) {
    base::http::WriteError(w, "The response could not be encoded.", 500);
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*encoded + "\n");
}

// Compacts first so that whitespace already in the input does not mix with the new two-space
// indentation. Text that cannot be compacted is returned unchanged, so a caller can show it as it
// is.
std::string PrettyJSON(std::string_view raw) {
  std::string compact;
  if (!base::json::AppendCompact(compact, raw, false)) return std::string(raw);
  std::string out;
  base::json::AppendIndented(out, compact, "", "  ");
  return out;
}

// Pages are rendered whole into memory first, so that a failure can still
// answer with its own status and nothing of the half-rendered page.
void Server::Render(ResponseWriter& w, ServerRequest& r, int status, std::string_view name,
                    const Value& model) {
  (void)r;
  std::string page;
  // Answers with a plain error and does not go back to Fail. Fail itself renders through here, so
  // a broken "error" template would otherwise loop.
  if (base::Result<void> done = tmpl_.Execute(page, name, model); !done) {
    base::http::WriteError(w, "console: the page could not be rendered", 500);
    return;
  }
  // Headers precede the status and body on the wire, so they are set before WriteHeader.
  SecurityHeaders(w);
  w.WriteHeader(status);
  (void)w.Write(page);
}

void Server::Fail(ResponseWriter& w, ServerRequest& r, int status, std::string_view message) {
  // A request without attached state gets the HTML form.
  if (const RequestState* st = StateOf(r); st != nullptr && st->json_failures) {
    FailJSON(w, r, status, message);
    return;
  }
  // A status with no standard phrase would leave the page without a title, hence "Error".
  std::string_view phrase = base::http::StatusText(status);
  ErrorPage page{ChromeFor(r, phrase.empty() ? "Error" : phrase), status, std::string(message)};
  Render(w, r, status, "error", page.ToValue());
}

void Server::NotFound(ResponseWriter& w, ServerRequest& r, std::string_view message) {
  Fail(w, r, 404, message);
}

// Returns true when it has already answered; the caller must then stop without writing or
// recording anything. It reads post_form, so the form has to be parsed beforehand. The first bad
// field ends the check, and an empty form passes.
bool Server::RefuseNonUTF8Form(ResponseWriter& w, ServerRequest& r) {
  for (const auto& [name, values] : r.post_form) {
    bool valid = base::text::ValidUTF8(name);
    // Once valid is false it stays false, so a good later value cannot hide a bad name or an
    // earlier bad value.
    for (const std::string& v : values) valid = valid && base::text::ValidUTF8(v);
    if (valid) continue;
    Fail(w, r, 400,
         base::text::Sprintf(
             "The form field %q holds text that is not UTF-8. Nothing was recorded.", name));
    return true;
  }
  return false;
}

// Follows the same contract as RefuseNonUTF8Form: true means answered. The limit is inclusive and
// counts bytes, not characters: with a limit of 10, ten bytes pass and eleven do not, and "é" in
// UTF-8 uses two of them.
bool Server::RefuseLongReason(ResponseWriter& w, ServerRequest& r, std::string_view reason,
                              size_t limit) {
  if (reason.size() <= limit) return false;
  Fail(w, r, 400,
       base::text::Sprintf("The reason is %d bytes; the limit is %d. Nothing was recorded.",
                           reason.size(), limit));
  return true;
}

void Server::ServerError(ResponseWriter& w, ServerRequest& r, std::string_view what,
                         const base::Error& err) {
  Fail(w, r, 500, std::string(what) + ": " + err.Message());
}

void Server::FailJSON(ResponseWriter& w, ServerRequest& r, int status, std::string_view message) {
  (void)r;
  // Behind the JSON write interface the error settles the answer: nothing
  // the handler writes afterwards reaches the client.
  if (auto* wrapped = dynamic_cast<WorkflowResponse*>(&w)) {
    wrapped->FailJSON(status, message);
    return;
  }
  // For status 404 the body carries "not_found" in error and the readable text in message.
  WriteJSON(w, status, APIErrorView{std::string(APIErrorCode(status)), std::string(message)});
}

void Server::NotFoundJSON(ResponseWriter& w, ServerRequest& r, std::string_view message) {
  FailJSON(w, r, 404, message);
}

void Server::ServerErrorJSON(ResponseWriter& w, ServerRequest& r, std::string_view what,
                             const base::Error& err) {
  FailJSON(w, r, 500, std::string(what) + ": " + err.Message());
}

// Takes the outcome of an encoding step. A failure becomes a 500 in JSON that starts with
// encode_fail; a success is sent as it is with status 200 and a closing newline.
void Server::WriteComputedText(ResponseWriter& w, ServerRequest& r, std::string_view encode_fail,
                               base::Result<std::string> encoded) {
  if (!encoded) {
    ServerErrorJSON(w, r, encode_fail, encoded.error());
    return;
  }
  SecurityHeaders(w);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*encoded + "\n");
}

Chrome Server::ChromeFor(const ServerRequest& r, std::string_view title) const {
  const Caller op = Operator(r);
  Chrome c{.title = std::string(title), .operator_id = op.actor_id, .tenant = op.tenant_id};
  // Without a session, session stays false and csrf stays empty.
  if (std::optional<identity::Session> s = RequestSession(r)) {
    c.session = true;
    c.csrf = s->csrf;
    // The session's own token wins. The cookie is consulted only when that token is empty, and if
    // both are missing the page gets an empty token.
    if (c.csrf.empty()) c.csrf = CookieValue(r, "tevu_csrf").value_or("");
  }
  return c;
}

// ---- Template functions -----------------------------------------------------

std::string ActorKindLabel(std::string_view kind) {
  // Kinds not listed here pass through unchanged, so a new kind shows up under its raw name.
  if (kind == "human") return "person";
  if (kind == "single-human") return "single-person";
  return std::string(kind);
}

// Always two decimals and no currency: 2.5 becomes "2.50". AmountText and Rate build on this, so a
// change here reaches them too.
std::string Money(double v) { return base::text::Sprintf("%.2f", v); }

std::string TimestampText(base::Time t) {
  // An unset time would otherwise be printed as if it were a real date.
  if (t.IsZero()) return "not set";
  return t.UTC().Format(base::kRFC3339);
}

// One percent is 100 basis points: 1234 gives "12.34%" and 5 gives "0.05%". The sign is kept apart
// because -5 / 100 is 0 in integer division and would lose it; this way -5 gives "-0.05%".
std::string Percent(int64_t basis_points) {
  const bool negative = basis_points < 0;
  // Negating the smallest int64_t overflows, which is undefined for signed values. Subtracting
  // from zero in unsigned arithmetic wraps and gives the right magnitude, 2^63 in that case.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(basis_points) : static_cast<uint64_t>(basis_points);
  return base::text::Sprintf("%s%d.%02d%%", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

std::string BasisPoints(int64_t v) { return std::to_string(v) + " bp"; }

std::string AmountText(const Amount& a, std::string_view currency, bool known) {
  // Tested first, so an undeclared amount is not shown as a zero. A declared 12.5 in USD gives
  // "USD 12.50", or "12.50 (currency not established)" when known is false.
  if (!a.declared) return "not declared";
  if (known) return std::string(currency) + " " + Money(a.value);
  return Money(a.value) + " (currency not established)";
}

// For metric "cost" and 30 days the link is "/adoption/records?metric=cost&days=30".
std::string RecordsLink(std::string_view metric, int64_t days) {
  return "/adoption/records?metric=" + std::string(metric) + "&days=" + std::to_string(days);
}

std::string Rate(double v) { return Money(v) + "/day"; }

namespace {

using Args = std::span<const Value>;

// Has to run before an entry touches a[0] and onwards, because indexing a span past its end is
// undefined.
base::Result<void> Arity(Args a, size_t n) {
  if (a.size() != n) return base::text::Errorf("wants %d arguments, got %d", n, a.size());
  return base::Ok();
}

base::Result<std::string> TextArg(const Value& v) {
  if (v.kind() != Value::Kind::kString) return base::Error::New("wants a text");
  return v.string_value();
}

// Whole numbers are widened, so a template may pass either kind. Integers beyond 2^53 can lose
// their last digits in a double.
base::Result<double> NumberArg(const Value& v) {
  if (v.kind() == Value::Kind::kFloat) return v.float_value();
  if (v.kind() == Value::Kind::kInt) return static_cast<double>(v.int_value());
  return base::Error::New("wants a number");
}

// Refuses floating-point values outright, so a fraction passed as basis points is an error and is
// not silently cut off.
base::Result<int64_t> IntArg(const Value& v) {
  if (v.kind() == Value::Kind::kInt) return v.int_value();
  return base::Error::New("wants an integer");
}

base::Result<base::Time> TimeArg(const Value& v) {
  if (v.kind() == Value::Kind::kTime) return v.time_value();
  return base::Error::New("wants a time");
}

base::Result<bool> BoolArg(const Value& v) {
  if (v.kind() == Value::Kind::kBool) return v.bool_value();
  return base::Error::New("wants a flag");
}

// The reverse of Amount::ToValue. A value lacking either field is not an amount; the number may be
// whole or fractional, but the flag has to be a real boolean.
base::Result<Amount> AmountArg(const Value& v) {
  const Value* value = v.Field("Value");
  const Value* declared = v.Field("Declared");
  if (value == nullptr || declared == nullptr) return base::Error::New("wants an amount");
  base::Result<double> n = NumberArg(*value);
  if (!n) return n.error();
  base::Result<bool> d = BoolArg(*declared);
  if (!d) return d.error();
  return Amount{*n, *d};
}

// Each function checks its arguments and answers one value.
#define TEVU_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::move(var).error()

}  // namespace

// The keys are the names used inside the templates. Entries share one shape: count check, typed
// conversion of each argument, then the formatter. A wrong count or kind comes back as an error
// and not as text.
base::html::FuncMap TemplateFunctions() {
  return {
      {"actorKindLabel",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         // TEVU_TRY declares the named variable and returns from the enclosing lambda on failure.
         // It expands to several statements, so it cannot be the body of an unbraced if, and each
         // use in one lambda needs its own variable name.
         TEVU_TRY(kind, TextArg(a[0]));
         return Value(ActorKindLabel(*kind));
       }},
      {"money",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(n, NumberArg(a[0]));
         return Value(Money(*n));
       }},
      {"ts",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(t, TimeArg(a[0]));
         return Value(TimestampText(*t));
       }},
      {"pct",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(bp, IntArg(a[0]));
         return Value(Percent(*bp));
       }},
      {"bp",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(n, IntArg(a[0]));
         return Value(BasisPoints(*n));
       }},
      {"decideForm",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 2); !r) return r.error();
         TEVU_TRY(csrf, TextArg(a[1]));
         // Bundles the approval and the token into one value, so that a form template taking a
         // single model receives both. The approval is passed along without a check of its kind.
         return Value::Map({{"Approval", a[0]}, {"CSRF", *csrf}});
       }},
      {"isZero",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(t, TimeArg(a[0]));
         // Lets a template branch on the same condition for which ts prints "not set".
         return Value(t->IsZero());
       }},
      {"amount",
       [](Args a) -> base::Result<Value> {
         // The order is amount, currency, then whether the currency is known.
         if (auto r = Arity(a, 3); !r) return r.error();
         TEVU_TRY(amount, AmountArg(a[0]));
         TEVU_TRY(currency, TextArg(a[1]));
         TEVU_TRY(known, BoolArg(a[2]));
         return Value(AmountText(*amount, *currency, *known));
       }},
      {"records",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 2); !r) return r.error();
         TEVU_TRY(metric, TextArg(a[0]));
         TEVU_TRY(days, IntArg(a[1]));
         return Value(RecordsLink(*metric, *days));
       }},
      {"rate",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(n, NumberArg(a[0]));
         return Value(Rate(*n));
       }},
      {"amountOf",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(n, NumberArg(a[0]));
         // Marks a bare number as declared, so handing the result to the amount function never
         // prints "not declared", even for 0.
         return Amount{*n, true}.ToValue();
       }},
      // An identifier as one path segment: "/" and "?" inside it do not end
      // the segment, so "/outcome/t1/acc-1/created" does not become three.
      {"pathEscape",
       [](Args a) -> base::Result<Value> {
         if (auto r = Arity(a, 1); !r) return r.error();
         TEVU_TRY(id, TextArg(a[0]));
         return Value(base::url::PathEscape(*id));
       }},
  };
}

#undef TEVU_TRY

// The sign-in text is appended before parsing so that both texts end up in one set. A parse error
// is returned to the caller.
base::Result<base::html::Set> ParseTemplates() {
  std::string text(TemplateText());
  text += SignInTemplateText();
  return base::html::Set::Parse("console", text, TemplateFunctions());
}

}  // namespace tevu::console
