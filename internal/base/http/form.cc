/*
 * Reads a request's form fields from its query and, for some requests, its body. ParseForm does
 * the work once and stores the outcome; the value getters only look into the maps it filled, so it
 * has to run before them.
 */
#include <string>
#include <string_view>

#include "internal/base/http/internal_ascii.h"
#include "internal/base/http/server.h"
#include "internal/base/url/url.h"

namespace tevu::base::http {
namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = internal::LowerASCII(c);
  return out;
}

std::string First(const url::Values& values, std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

Result<void> ServerRequest::ParseForm(size_t limit) {
  if (form_parsed_) {
    if (form_error_) return *form_error_;
    return Ok();
  }
  // Set before anything is read, so a failed call counts too: later calls repeat its result and
  // ignore their `limit`.
  form_parsed_ = true;
  std::optional<Error> failure;
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      MediaType(header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    Result<std::string> body = ReadBody(limit);
    if (!body) {
      failure = body.error();
    } else {
      url::ParsedQuery parsed = url::ParseQuery(*body);
      post_form = std::move(parsed.values);
      failure = std::move(parsed.error);
    }
  }
  // Body values go in first and query values are appended, so FormValue prefers the body when both
  // carry a name.
  form = post_form;
  url::ParsedQuery query = url::ParseQuery(raw_query);
  for (auto& [name, values] : query.values) {
    std::vector<std::string>& into = form[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  // A body error takes precedence over a query error, yet the query is parsed either way and its
  // fields are kept.
  if (!failure) failure = std::move(query.error);
  form_error_ = failure;
  if (failure) return *failure;
  return Ok();
}

std::string ServerRequest::PostFormValue(std::string_view name) const {
  return First(post_form, name);
}

std::string ServerRequest::FormValue(std::string_view name) const { return First(form, name); }

}  // namespace tevu::base::http
