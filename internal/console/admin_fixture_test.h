// The fixture of the administration interface's tests: the console over the
// in-memory environment, two administrators "p1" and "p2" and an auditor
// "p3" in tenant "t1", and request helpers that send bearer requests.
#ifndef TEVU_INTERNAL_CONSOLE_ADMIN_FIXTURE_TEST_H_
#define TEVU_INTERNAL_CONSOLE_ADMIN_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/recorder.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {

class AdminFixture : public ::testing::Test {
 protected:
  using Form = std::vector<std::pair<std::string, std::string>>;

  AdminFixture() {
    testing::AddPerson(env_.directory, "t1", "p2");
    testing::AddPerson(env_.directory, "t1", "p3");
    env_.auth.Add("tok-p2", {"t1", "p2"});
    env_.auth.Add("tok-p3", {"t1", "p3"});
    env_.roles.Set("t1", "p1", {types::Role::kAdmin});
    env_.roles.Set("t1", "p2", {types::Role::kAdmin});
    env_.roles.Set("t1", "p3", {types::Role::kAuditor});
  }

  std::unique_ptr<Server> Build(const Deps& d) {
    auto s = New(d);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }

  static std::string Encode(const Form& form) {
    std::string out;
    for (const auto& [k, v] : form) {
      if (!out.empty()) out += "&";
      out += base::url::QueryEscape(k) + "=" + base::url::QueryEscape(v);
    }
    return out;
  }

  base::http::ResponseRecorder Get(Server& s, std::string_view target,
                                   std::string_view token = "tok-p1") {
    base::http::ServerRequest r = testing::Request("GET", target);
    testing::WithBearer(r, token);
    base::http::ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  base::http::ResponseRecorder Post(Server& s, std::string_view target, const Form& form,
                                    std::string_view token = "tok-p1") {
    return PostBody(s, target, Encode(form), token);
  }

  base::http::ResponseRecorder PostBody(Server& s, std::string_view target, std::string body,
                                        std::string_view token = "tok-p1") {
    // Each act at its own instant: operator intents are named by their time.
    env_.clock.Advance(base::Duration::kSecond);
    base::http::ServerRequest r = testing::FormPost(target, std::move(body));
    testing::WithBearer(r, token);
    base::http::ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  // The tenant's sealed operator acts of `operation`.
  std::vector<journal::AuditRecord> Sealed(std::string_view operation) {
    std::vector<journal::AuditRecord> out;
    for (journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.capability == operation) out.push_back(std::move(rec));
    }
    return out;
  }

  // The text of one top-level or nested string member `"key":"..."`.
  static std::string Field(const std::string& body, std::string_view key) {
    const std::string k = "\"" + std::string(key) + "\":\"";
    const size_t at = body.find(k);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + k.size();
    return body.substr(start, body.find('"', start) - start);
  }

  testing::Env env_;
  base::testing::TempDir dir_;
};

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_ADMIN_FIXTURE_TEST_H_
