/*
 * Builds canned Google-style replies and labels incoming requests with the API they were meant
 * for. The reply helpers all end in Json, either from a Value tree or from text put together by
 * hand. FakeGoogle fills in the label as a request is served and supplies the 404 for an unmatched
 * target, and LoopbackGoogle puts that same fake behind a loopback server.
 */
#include "internal/surface/google/testing/fake_google.h"

#include <utility>

#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/unicode.h"

namespace tevu::surface::google::testing {

using base::json::Value;

Reply GoogleErrorReply(int status, std::string_view canonical, std::string_view message,
                       std::string_view reason) {
  Value inner = Value::EmptyObject();
  inner.Set("code", Value::FromInt(status));
  inner.Set("message", Value::FromString(std::string(message)));
  inner.Set("status", Value::FromString(std::string(canonical)));
  // The array is set even when `reason` is empty, so the body then holds "errors":[] rather than
  // lacking the key.
  Value::Array errors;
  if (!reason.empty()) {
    Value e = Value::EmptyObject();
    e.Set("reason", Value::FromString(std::string(reason)));
    e.Set("domain", Value::FromString("global"));
    e.Set("message", Value::FromString(std::string(message)));
    errors.push_back(std::move(e));
  }
  inner.Set("errors", Value::FromArray(std::move(errors)));
  Value body = Value::EmptyObject();
  body.Set("error", std::move(inner));
  return Json(status, base::json::Write(body));
}

// The key and token are quoted here, but items are spliced in as they are and must already be
// valid JSON. Key "users", items {"{}"} and token "t" give {"users":[{}],"nextPageToken":"t"}.
Reply Paged(std::string_view key, const std::vector<std::string>& items,
            std::string_view next_page_token) {
  std::string body = "{";
  base::json::AppendQuoted(body, key);
  body += ":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += items[i];
  }
  body += "]";
  if (!next_page_token.empty()) {
    body += ",\"nextPageToken\":";
    base::json::AppendQuoted(body, next_page_token);
  }
  body += "}";
  return Json(200, std::move(body));
}

Reply Operation(std::string_view name, bool done, std::string_view response) {
  std::string body = "{\"name\":";
  base::json::AppendQuoted(body, name);
  body += done ? ",\"done\":true" : ",\"done\":false";
  if (!response.empty()) body += ",\"response\":" + std::string(response);
  body += "}";
  return Json(200, std::move(body));
}

std::string APIOf(std::string_view host, std::string_view path) {
  std::string h = base::text::ToLower(host);
  // The port goes first, or "chat.googleapis.com:443" would fail the suffix test below.
  if (size_t colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  if (h.ends_with(".googleapis.com")) return h.substr(0, h.find('.'));
  struct Prefix {
    std::string_view path;
    std::string_view api;
  };
  // These prefixes are for hosts that do not name the API, such as a loopback address. The first
  // match wins, so a new prefix that overlaps another must stand before the shorter one.
  static constexpr Prefix kPrefixes[] = {
      {"/admin/directory/v1/", "admin"},
      {"/apps/licensing/v1/", "licensing"},
      {"/gmail/v1/", "gmail"},
      {"/v2/", "meet"},
      {"/v3/", "cloudresourcemanager"},
      {"/v1/spaces/", "chat"},
      {"/v1/customers/", "chromepolicy"},
      {"/v1/groups", "cloudidentity"},
      {"/v1/projects/", "iam"},
      {"/v1/billingAccounts/", "billingbudgets"},
  };
  for (const Prefix& p : kPrefixes) {
    if (path.starts_with(p.path)) return std::string(p.api);
  }
  return "";
}

// Writes the label into the caller's record and returns no reply of its own.
std::optional<Reply> FakeGoogle::Serve(Received& r) {
  r.api = APIOf(r.host, r.path);
  return std::nullopt;
}

Reply FakeGoogle::NoRoute(std::string_view target) const {
  return GoogleErrorReply(404, "NOT_FOUND",
                          "the fake Google has no route for " + std::string(target), "notFound");
}

base::Result<std::unique_ptr<LoopbackGoogle>> LoopbackGoogle::Start() {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<LoopbackGoogle> g(new LoopbackGoogle());
  if (base::Result<void> ok = g->Serve(g->google_.Handler()); !ok) return ok.error();
  return g;
}

// Stop has to run here: google_ is destroyed before the base class destructor runs, and the
// server's handler comes from it.
LoopbackGoogle::~LoopbackGoogle() { Stop(); }

}  // namespace tevu::surface::google::testing
