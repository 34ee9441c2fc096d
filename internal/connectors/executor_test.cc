#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/connectors/connectors.h"
#include "internal/connectors/internal_gate.h"
#include "internal/connectors/testing_test.h"

namespace tevu::connectors {
namespace {

using testing::Answer;
using testing::Cap;
using testing::CaptureLogger;
using testing::FakeRegistry;
using testing::FakeSource;
using testing::FakeTransport;
using testing::kSecret;
using testing::Req;

std::string Sha256Hex(std::string_view s) {
  return base::encoding::HexEncode(base::crypto::Sha256(s));
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_.Put(Cap()); }

  std::unique_ptr<Executor> Build(FakeTransport::Handler handler, Options opts = {}) {
    transport_ = std::make_shared<FakeTransport>(std::move(handler));
    opts.transport = transport_;
    opts.logger = &log_;
    if (opts.clock == nullptr) opts.clock = &clock_;
    base::Result<std::unique_ptr<Executor>> ex = NewHTTPExecutor(&source_, &registry_, opts);
    EXPECT_TRUE(ex) << ex.error().Message();
    return std::move(*ex);
  }

  static FakeTransport::Handler Ok200(std::string body = "done") {
    return [body](const base::http::Request&) {
      return base::Result<base::http::Response>(Answer(200, body, {{"X-Effect-Id", "eff-42"}}));
    };
  }

  FakeRegistry registry_;
  FakeSource source_;
  CaptureLogger log_;
  base::FakeClock clock_{base::Time::Unix(1800000000, 0)};
  std::shared_ptr<FakeTransport> transport_;
};

TEST_F(ExecutorTest, ConstructionRefusals) {
  struct Case {
    std::string name;
    bool no_store, no_registry;
    Options opts;
    std::string want;
  };
  const Case cases[] = {
      {"no store",
       true,
       false,
       {},
       "connectors: refusing to build an executor without a secret store; credential custody "
       "cannot be skipped"},
      {"no registry",
       false,
       true,
       {},
       "connectors: refusing to build an executor without a capability registry; egress cannot "
       "be enforced"},
      {"negative limit",
       false,
       false,
       {.max_response_bytes = -1},
       "connectors: MaxResponseBytes -1 is negative"},
      {"header with a blank",
       false,
       false,
       {.effect_id_header = " X Effect "},
       "connectors: EffectIDHeader \" X Effect \" is not a valid HTTP header name"},
      {"negative cap",
       false,
       false,
       {.result_max_bytes = -5},
       "connectors: the result size cap -5 is negative"},
      {"negative timeout",
       false,
       false,
       {.result_timeout = base::Duration::kSecond * -1},
       "connectors: the result timeout -1s is negative"},
      {"wildcard subtype",
       false,
       false,
       {.result_content_types = {"text/*"}},
       "connectors: result content type \"text/*\" contains a wildcard; an allowlist that matches "
       "everything is not an allowlist"},
      {"not a media type",
       false,
       false,
       {.result_content_types = {"text/"}},
       "connectors: result content type \"text/\" is not a media type: mime: expected token after "
       "slash"},
      {"blanks only",
       false,
       false,
       {.result_content_types = {"  ", "\t"}},
       "connectors: the result content type allowlist is empty, so every inline result would be "
       "refused; configure at least one type or register no inline_bounded capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialSource* store = &source_;
    if (c.no_store) store = nullptr;
    const CapabilityRegistry* caps = &registry_;
    if (c.no_registry) caps = nullptr;
    base::Result<std::unique_ptr<Executor>> ex = NewHTTPExecutor(store, caps, c.opts);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().Message(), c.want);
  }
}

TEST_F(ExecutorTest, ABlankEffectIDHeaderMeansTheDefault) {
  auto ex = Build(Ok200(), {.effect_id_header = "   "});
  Execution run = ex->Execute(nullptr, Req());
  ASSERT_TRUE(run.ok()) << run.error->Message();
  EXPECT_EQ(run.outcome.rail_effect_id, "eff-42");
}

TEST_F(ExecutorTest, RequestValidationInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    std::string want;
  };
  const std::string prefix =
      "connectors: the request was not dispatched: connectors: invalid execution request: ";
  const Case cases[] = {
      {"tenant before actor",
       [](Request& r) {
         r.tenant_id.clear();
         r.actor_id.clear();
       },
       "tenant_id is required"},
      {"actor", [](Request& r) { r.actor_id.clear(); }, "actor_id is required"},
      {"capability", [](Request& r) { r.capability_id.clear(); }, "capability_id is required"},
      {"version", [](Request& r) { r.version.clear(); },
       "version is required; a capability is always pinned to a version"},
      {"url", [](Request& r) { r.url.clear(); }, "url is required"},
      {"zero timeout", [](Request& r) { r.timeout = base::Duration(); },
       "timeout must be positive, got 0s"},
      {"negative timeout", [](Request& r) { r.timeout = base::Duration::kMillisecond * -1500; },
       "timeout must be positive, got -1.5s"},
      {"method", [](Request& r) { r.method = "PO ST"; },
       "method \"PO ST\" is not a valid HTTP method token"},
  };
  auto ex = Build(Ok200());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req();
    c.edit(r);
    Execution run = ex->Execute(nullptr, r);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error->Message(), prefix + c.want);
    EXPECT_TRUE(Is(*run.error, ErrNotDispatched()));
    EXPECT_TRUE(Is(*run.error, ErrInvalidRequest()));
  }
  EXPECT_EQ(registry_.gets.load(), 0) << "validation must refuse before the registry is asked";
  EXPECT_TRUE(transport_->Sent().empty());
}

TEST_F(ExecutorTest, AnEndedCallerContextIsRefusedBeforeValidation) {
  auto ex = Build(Ok200());
  signing::CancelContext ctx;
  ctx.Cancel();
  Request r = Req();
  r.tenant_id.clear();
  Execution run = ex->Execute(&ctx, r);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->Message(),
            "connectors: the request was not dispatched: connectors: invalid execution request: "
            "the caller's context already ended: context canceled");
}

TEST_F(ExecutorTest, ARefusalBeforeDispatchLeavesOnlyLatencyAndOneRefusedLine) {
  // The clock moves during the call, so the latency is the only field set.
  class Ticking : public base::Clock {
   public:
    base::Time Now() const override {
      return base::Time::Unix(1800000000, 0).Add(base::Duration::kMillisecond * ++ticks_);
    }
    mutable std::atomic<int> ticks_{0};
  } ticking;
  auto ex = Build(Ok200(), {.clock = &ticking});
  Request r = Req();
  r.version = "9.9.9";
  Execution run = ex->Execute(nullptr, r);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(Is(*run.error, ErrCapabilityNotFound()));
  Outcome want;
  want.latency_added = base::Duration::kMillisecond;
  EXPECT_EQ(run.outcome, want);
  EXPECT_EQ(source_.opens.load(), 0);
  EXPECT_TRUE(transport_->Sent().empty());
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "connectors: refused capability=\"crm.update\" version=\"9.9.9\" tenant=\"t1\" "
                "actor=\"agent-7\" task=\"task-1\" status=0 err=\"connectors: the request was not "
                "dispatched: connectors: capability is not registered at the requested version: "
                "\\\"crm.update\\\" version \\\"9.9.9\\\"\""});
}

TEST_F(ExecutorTest, ExecutesOnceOnTheRegisteredEndpointWithTheHeaderInjected) {
  auto ex = Build(Ok200("record stored"));
  Request r = Req();
  r.url = "HTTPS://API.example.com/v1/records?api_key=caller&x=1";
  r.headers = {{"x-trace", "abc"}};
  Execution run = ex->Execute(nullptr, r);
  ASSERT_TRUE(run.ok()) << run.error->Message();

  std::vector<base::http::Request> sent = transport_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url.String(), "https://api.example.com/v1/records");
  EXPECT_EQ(sent[0].header.Get("X-Api-Key"), kSecret);
  EXPECT_EQ(sent[0].header.Get("X-Trace"), "abc");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"name":"x"})");
  EXPECT_EQ(source_.opens.load(), 1);

  Outcome want;
  want.executed = true;
  want.status_code = 200;
  want.rail_confirmed = true;
  want.rail_effect_id = "eff-42";
  want.response_digest = Sha256Hex("record stored");
  EXPECT_EQ(run.outcome, want);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "connectors: executed capability=\"crm.update\" version=\"1.0.0\" tenant=\"t1\" "
                "actor=\"agent-7\" task=\"task-1\" status=200 rail_confirmed=true "
                "effect_id=\"eff-42\" digest=" +
                Sha256Hex("record stored") + " latency=0s"});
}

TEST_F(ExecutorTest, TheLogLineNamesTheResultModeWhenThereIsAResult) {
  struct Case {
    types::ResultMode mode;
    std::string suffix;
  };
  const Case cases[] = {
      {types::ResultMode::kInlineBounded,
       " result_mode=inline_bounded result_bytes=4 result_resource=\"\""},
      {types::ResultMode::kRendezvous,
       " result_mode=rendezvous result_bytes=0 result_resource=\"s3://results/crm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    types::Capability cap = Cap();
    cap.result_mode = c.mode;
    cap.result_resource_id = "s3://results/crm";
    registry_.Put(cap);
    auto ex = Build([](const base::http::Request&) {
      return base::Result<base::http::Response>(
          Answer(200, "data", {{"Content-Type", "text/csv"}}));
    });
    Execution run = ex->Execute(nullptr, Req(cap));
    ASSERT_TRUE(run.ok()) << run.error->Message();
    std::vector<std::string> lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "connectors: executed capability=\"crm.update\" version=\"1.0.0\" tenant=\"t1\" "
              "actor=\"agent-7\" task=\"task-1\" status=200 rail_confirmed=true effect_id=\"\" "
              "digest=" +
                  Sha256Hex("data") + " latency=0s" + c.suffix);
  }
}

TEST_F(ExecutorTest, EffectIDIsBoundedAndRedacted) {
  struct Case {
    std::string name, header, want;
  };
  const std::string with_secret = "eff-" + kSecret;
  const Case cases[] = {
      {"257 bytes", std::string(257, 'e'), "[too-long]"},
      {"256 bytes", std::string(256, 'e'), std::string(256, 'e')},
      {"credential inside", with_secret + std::string(256 - with_secret.size(), 'z'),
       "eff-[redacted]" + std::string(256 - with_secret.size(), 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = Build([&](const base::http::Request&) {
      return base::Result<base::http::Response>(Answer(200, "", {{"X-Effect-Id", c.header}}));
    });
    Execution run = ex->Execute(nullptr, Req());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.outcome.rail_effect_id, c.want);
  }
}

TEST_F(ExecutorTest, AClockThatGoesBackwardsGivesZeroLatency) {
  class Backwards : public base::Clock {
   public:
    base::Time Now() const override { return base::Time::Unix(1800000000 - 10 * ++calls_, 0); }
    mutable std::atomic<int> calls_{0};
  } backwards;
  auto ex = Build(Ok200(), {.clock = &backwards});
  Execution run = ex->Execute(nullptr, Req());
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.outcome.latency_added, base::Duration());
}

TEST_F(ExecutorTest, WithoutALoggerTheOutcomeIsTheSame) {
  auto with_log = Build(Ok200());
  Execution a = with_log->Execute(nullptr, Req());
  auto silent = NewHTTPExecutor(&source_, &registry_, {.transport = transport_, .clock = &clock_});
  ASSERT_TRUE(silent);
  Execution b = (*silent)->Execute(nullptr, Req());
  EXPECT_EQ(a.outcome, b.outcome);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// Every way a rail or a transport could hand the credential back: none of it
// may reach an outcome, an error or a log line, in any encoding.
TEST_F(ExecutorTest, TheCredentialNeverLeavesInAnyEncoding) {
  const std::vector<std::string> forms = internal::MaterialForms(kSecret);
  ASSERT_GE(forms.size(), 10u);
  struct Case {
    std::string name;
    types::ResultMode mode;
    FakeTransport::Handler handler;
  };
  const std::string b64 = forms[5];
  const Case cases[] = {
      {"effect id echo", types::ResultMode::kDigest,
       [&](const base::http::Request&) {
         return base::Result<base::http::Response>(
             Answer(200, "", {{"X-Effect-Id", "id-" + forms[1]}}));
       }},
      {"rendezvous location echo", types::ResultMode::kRendezvous,
       [&](const base::http::Request&) {
         return base::Result<base::http::Response>(
             Answer(200, "", {{"X-Result-Resource", "s3://bucket/" + b64}}));
       }},
      {"inline echo", types::ResultMode::kInlineBounded,
       [&](const base::http::Request&) {
         return base::Result<base::http::Response>(
             Answer(200, "token=" + forms[9], {{"Content-Type", "text/plain"}}));
       }},
      {"transport error text", types::ResultMode::kDigest,
       [&](const base::http::Request& r) {
         return base::Result<base::http::Response>(base::http::UrlError(
             r.method, r.url, &base::http::ErrDial(),
             base::Error::New("dial tcp: header was " + r.header.Get("X-Api-Key"))));
       }},
      {"refusal carrying the credential", types::ResultMode::kDigest,
       [&](const base::http::Request&) {
         return base::Result<base::http::Response>(
             Answer(401, "bad key " + kSecret, {{"X-Effect-Id", forms[3]}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    cap.result_mode = c.mode;
    cap.result_resource_id = "s3://bucket/result";
    registry_.Put(cap);
    auto ex = Build(c.handler);
    Execution run = ex->Execute(nullptr, Req(cap));
    std::vector<std::string> texts = {run.outcome.rail_effect_id, run.outcome.response_digest,
                                      run.outcome.result_resource_id};
    if (run.outcome.result) texts.push_back(run.outcome.result->data);
    if (run.error) texts.push_back(run.error->Message());
    for (const std::string& line : log_.Lines()) texts.push_back(line);
    for (const std::string& text : texts) {
      for (const std::string& form : forms) {
        EXPECT_EQ(text.find(form), std::string::npos) << "form " << form << " in " << text;
      }
    }
  }
  registry_.Put(Cap());
}

TEST_F(ExecutorTest, ACleanedTransportErrorStillTestsAsUnavailable) {
  auto ex = Build([](const base::http::Request& r) {
    return base::Result<base::http::Response>(base::http::UrlError(
        r.method, r.url, nullptr, base::Error::New("reset after " + r.header.Get("X-Api-Key"))));
  });
  Execution run = ex->Execute(nullptr, Req());
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(Is(*run.error, ErrUnavailable()));
  EXPECT_FALSE(Is(*run.error, ErrNotDispatched()));
  EXPECT_EQ(run.error->Message(),
            "connectors: the rail is unavailable: the outbound call to "
            "https://api.example.com/v1/records failed: Post "
            "\"https://api.example.com/v1/records\": reset after [redacted]");
}

// The real transport against one loopback rail.
class LoopbackExecutorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_.store(true);
    rail_.Stop();
  }

  types::Capability LoopbackCap(std::string_view path) {
    types::Capability c = Cap();
    c.endpoint = rail_.Url(path);
    c.egress_allowlist = {rail_.Authority()};
    return c;
  }

  base::http::testing::LoopbackServer rail_;
  FakeRegistry registry_;
  FakeSource source_;
  std::atomic<bool> release_{false};
};

TEST_F(LoopbackExecutorTest, HundredConcurrentExecutionsEachRunExactlyOnce) {
  std::mutex mu;
  std::map<std::string, int> calls;
  rail_.server().Post("/v1/records", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Api-Key") != kSecret) {
      res.status = 401;
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    ++calls[req.get_header_value("X-Call")];
    res.set_header("X-Effect-Id", req.get_header_value("X-Call"));
    res.set_content("ok", "text/plain");
  });
  rail_.Start();
  registry_.Put(LoopbackCap("/v1/records"));
  auto ex = NewHTTPExecutor(&source_, &registry_, {});
  ASSERT_TRUE(ex) << ex.error().Message();

  constexpr int kCalls = 100;
  std::vector<Execution> runs(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Request r = Req(LoopbackCap("/v1/records"));
      r.headers = {{"X-Call", "call-" + std::to_string(i)}};
      r.timeout = base::Duration::kSecond * 30;
      runs[i] = (*ex)->Execute(nullptr, r);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].ok()) << runs[i].error->Message();
    EXPECT_TRUE(runs[i].outcome.rail_confirmed);
    EXPECT_EQ(runs[i].outcome.rail_effect_id, "call-" + std::to_string(i));
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
}

TEST_F(LoopbackExecutorTest, ASlowRailCannotHoldTheCallPastItsTimeout) {
  std::atomic<int> calls{0};
  rail_.server().Post("/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.set_content("late", "text/plain");
  });
  rail_.Start();
  types::Capability cap = LoopbackCap("/v1/records");
  registry_.Put(cap);
  auto ex = NewHTTPExecutor(&source_, &registry_, {});
  ASSERT_TRUE(ex);
  Request r = Req(cap);
  r.timeout = base::Duration::kMillisecond * 300;
  Execution run = (*ex)->Execute(nullptr, r);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(Is(*run.error, ErrUnavailable()));
  EXPECT_TRUE(Is(*run.error, base::http::ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(*run.error, ErrNotDispatched()));
  EXPECT_EQ(run.error->Message(), "connectors: the rail is unavailable: the outbound call to " +
                                      cap.endpoint +
                                      " exceeded the supplied timeout: context deadline exceeded");
  EXPECT_FALSE(run.outcome.executed);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(LoopbackExecutorTest, TheCallersCancellationEndsTheCall) {
  rail_.server().Post("/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.set_content("late", "text/plain");
  });
  rail_.Start();
  types::Capability cap = LoopbackCap("/v1/records");
  registry_.Put(cap);
  auto ex = NewHTTPExecutor(&source_, &registry_, {});
  ASSERT_TRUE(ex);
  signing::CancelContext ctx;
  std::thread canceler([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  Request r = Req(cap);
  r.timeout = base::Duration::kSecond * 20;
  Execution run = (*ex)->Execute(&ctx, r);
  canceler.join();
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(Is(*run.error, ErrUnavailable()));
  EXPECT_TRUE(Is(*run.error, signing::ErrCanceled()));
  EXPECT_FALSE(Is(*run.error, ErrNotDispatched()));
  EXPECT_EQ(run.error->Message(), "connectors: the rail is unavailable: the outbound call to " +
                                      cap.endpoint + " was canceled: context canceled");
}

}  // namespace
}  // namespace tevu::connectors
