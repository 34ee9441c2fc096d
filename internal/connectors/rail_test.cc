/*
 * These tests drive the HTTP executor end to end and check what each kind of rail answer becomes:
 * an error wrapping a particular sentinel, or an outcome with status, digest, confirmation and
 * result. RailTest answers from an in-process handler through FakeTransport, so status, headers
 * and body timing are exact. LoopbackRailTest leaves the transport unset and talks to real local
 * servers, which covers redirects, dialling, TLS and chunked reads. In both, Run registers the
 * capability first and then executes a request built from that same capability, because the
 * executor looks capabilities up in the registry. Many checks compare complete error messages, so
 * rewording an error in the executor breaks them.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/connectors/connectors.h"
#include "internal/connectors/testing_test.h"

namespace tevu::connectors {
namespace {

using testing::Answer;
using testing::Cap;
using testing::FakeRegistry;
using testing::FakeSource;
using testing::FakeTransport;
using testing::kSecret;
using testing::Req;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Gives the form in which the executor reports response_digest, so expected digests can be
// computed from plain text.
std::string Sha256Hex(std::string_view s) {
  return base::encoding::HexEncode(base::crypto::Sha256(s));
}

// Compresses in a single deflate call. The window_bits value also selects the wrapper: 15 writes a
// zlib stream, and adding 16 (31) writes a gzip stream with the same 32 KiB window.
std::string Compress(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // One Z_FINISH call completes the stream only if the output buffer is big enough from the start,
  // hence deflateBound plus some spare room. The buffer is cut back to total_out afterwards, since
  // trailing zero bytes would otherwise be sent as part of the body.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(const std::string& data) { return Compress(data, 31); }

// A body that hands out `data`, then waits until it is closed and ends as
// `end_with_error` says; it counts its reads.
class StallingBody : public base::http::Body {
 public:
  // The counter is borrowed and must outlive the body. It lives in the test because the body
  // itself is moved into the response and is gone by the time the test checks the count.
  StallingBody(std::string data, bool end_with_error, std::atomic<int>* reads = nullptr)
      : data_(std::move(data)), end_with_error_(end_with_error), reads_(reads) {}
  // Hands out what is left of the data in pieces no larger than the buffer, without blocking. Once
  // the data is gone, it blocks until Close is called, which therefore has to come from another
  // thread; a reader that merely waits for the end would hang here.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (reads_ != nullptr) ++*reads_;
    if (!data_.empty()) {
      size_t n = std::min(buf.size(), data_.size());
      std::memcpy(buf.data(), data_.data(), n);
      data_.erase(0, n);
      return n;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a Close that happened before the wait began: closed_ is already true,
    // so the read returns at once instead of missing the notification.
    cv_.wait(lock, [this] { return closed_; });
    if (end_with_error_) return base::http::ErrBodyClosed();
    // Zero bytes is how a body reports its normal end, so in this mode a body cut off by Close
    // looks the same as one that finished.
    return size_t{0};
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::string data_;
  bool end_with_error_;
  std::atomic<int>* reads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Runs the executor against a scripted transport. The registry and source are fixture members
// because the executor is given only pointers to them.
class RailTest : public ::testing::Test {
 protected:
  // Each call builds a fresh transport and executor, and Put overwrites the entry with the same id
  // and version, so a loop over cases carries no executor state from one case to the next.
  // Whatever transport the caller put in opts is replaced.
  Execution Run(const types::Capability& cap, FakeTransport::Handler handler, Options opts = {}) {
    registry_.Put(cap);
    transport_ = std::make_shared<FakeTransport>(std::move(handler));
    // The fixture keeps a share of the transport, so it outlives the executor, which is destroyed
    // when Run returns.
    opts.transport = transport_;
    auto ex = NewHTTPExecutor(&source_, &registry_, std::move(opts));
    EXPECT_TRUE(ex) << ex.error().Message();
    return (*ex)->Execute(nullptr, Req(cap));
  }
  // The lambda captures by value because it runs after Reply has returned. It builds a new
  // response per call, as a body can be consumed only once.
  static FakeTransport::Handler Reply(int status, std::string body, Fields fields = {}) {
    return [=](const base::http::Request&) {
      return base::Result<base::http::Response>(Answer(status, body, fields));
    };
  }
  // The resource id is set for every mode, but it is the rendezvous test that compares against it.
  static types::Capability Mode(types::ResultMode mode) {
    types::Capability c = Cap();
    c.result_mode = mode;
    c.result_resource_id = "s3://results/crm";
    return c;
  }

  FakeRegistry registry_;
  FakeSource source_;
  std::shared_ptr<FakeTransport> transport_;
};

// A received answer counts as executed whatever its status, and only the 2xx cases are confirmed.
// The 101 and 302 cases sit between: no error, yet no confirmation. Among the 4xx cases, 408 and
// 429 join the 5xx ones as unavailable, while 400 and 404 are refusals.
TEST_F(RailTest, StatusClasses) {
  struct Case {
    int status;
    const base::Error* sentinel;  // null: success
    bool confirmed;
  };
  const Case cases[] = {
      {200, nullptr, true},
      {204, nullptr, true},
      {101, nullptr, false},
      {302, nullptr, false},
      {404, &ErrRefused(), false},
      {400, &ErrRefused(), false},
      {408, &ErrUnavailable(), false},
      {429, &ErrUnavailable(), false},
      {500, &ErrUnavailable(), false},
      {503, &ErrUnavailable(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Execution e = Run(Cap(), Reply(c.status, c.status == 204 ? "" : "answer"));
    EXPECT_TRUE(e.outcome.executed);
    EXPECT_EQ(e.outcome.status_code, c.status);
    EXPECT_EQ(e.outcome.rail_confirmed, c.confirmed);
    // The digest is kept for error statuses too. An empty 204 body still has a digest, that of
    // zero bytes, which differs from the empty string used when no digest could be made.
    EXPECT_EQ(e.outcome.response_digest, Sha256Hex(c.status == 204 ? "" : "answer"));
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(e.ok()) << e.error->Message();
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(Is(*e.error, *c.sentinel));
      // An HTTP status proves the request reached the rail, so it must not carry the marker saying
      // it was not dispatched, even when the rail is unavailable.
      EXPECT_FALSE(Is(*e.error, ErrNotDispatched()));
      EXPECT_EQ(e.error->Message(),
                c.sentinel->Message() + ": rail returned HTTP " + std::to_string(c.status));
    }
  }
}

// The limit is inclusive: 64 bytes under a limit of 64 are hashed, and the 65th byte turns the
// call into an error.
TEST_F(RailTest, TheDigestReadsAtMostTheResponseLimit) {
  Execution exact = Run(Cap(), Reply(200, std::string(64, 'a')), {.max_response_bytes = 64});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.outcome.response_digest, Sha256Hex(std::string(64, 'a')));

  // One byte more: too large, whatever the status says.
  Execution over = Run(Cap(), Reply(503, std::string(65, 'a')), {.max_response_bytes = 64});
  ASSERT_FALSE(over.ok());
  // The size error takes precedence over the status: a 503 would normally map to ErrUnavailable,
  // but here only the size is reported.
  EXPECT_TRUE(Is(*over.error, ErrResponseTooLarge()));
  EXPECT_FALSE(Is(*over.error, ErrUnavailable()));
  EXPECT_EQ(over.error->Message(),
            "connectors: the response body exceeded MaxResponseBytes: read more than 64 bytes");
  // The status line had already arrived, so executed and status_code survive the failure. The
  // digest stays empty rather than covering just the first 64 bytes.
  EXPECT_TRUE(over.outcome.executed);
  EXPECT_EQ(over.outcome.status_code, 503);
  EXPECT_FALSE(over.outcome.rail_confirmed);
  EXPECT_EQ(over.outcome.response_digest, "");
}

// Inline mode returns the body to the caller, so it must pass every gate: an allowed Content-Type,
// a known encoding, the size cap before and after decoding, and no echo of the credential. Failing
// any gate gives the sentinel for that gate and withholds both data and digest, although the call
// still counts as executed.
TEST_F(RailTest, InlineResultsAreAdmittedByTypeEncodingSizeAndEcho) {
  const types::Capability cap = Mode(types::ResultMode::kInlineBounded);
  // The allowlist in force when the options name none, in the order the refusal messages print it.
  // Changing the default types means changing this string as well.
  const std::string vocabulary =
      "application/json, application/pdf, application/xml, text/csv, text/plain, "
      "text/tab-separated-values, text/xml";
  // One byte over the 100-byte cap that the loop below sets.
  const std::string big(101, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    Fields fields;
    const base::Error* sentinel;  // null: accepted
    std::string message;
    std::string data;
  };
  // The sizes sit just past their bounds. "text/" plus 124 characters is 129 bytes against a limit
  // of 128. The wire limit is the cap plus 65536, so 65636, and the body sent is 65637 bytes; it
  // is not gzip either, but the size is what gets reported. The compressed run of 101 equal bytes
  // is small on the wire and fails only once decoded. The echoed credential is well under 100
  // bytes, so only the credential check can refuse it.
  const Case cases[] = {
      {"upper-case type with a charset",
       200,
       R"({"ok":true})",
       {{"Content-Type", " Application/JSON; charset=utf-8 "}},
       nullptr,
       "",
       R"({"ok":true})"},
      {"gzip",
       200,
       Gzip("plain words"),
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "GZIP"}},
       nullptr,
       "",
       "plain words"},
      {"deflate",
       200,
       Compress("zlib words", 15),
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "deflate"}},
       nullptr,
       "",
       "zlib words"},
      {"identity at the cap",
       200,
       std::string(100, 'x'),
       {{"Content-Type", "text/csv"}},
       nullptr,
       "",
       std::string(100, 'x')},
      {"no type",
       200,
       "x",
       {},
       &ErrResultContentType(),
       "the rail returned no Content-Type and this capability's result mode is inline_bounded, so "
       "the deployment allowlist (" +
           vocabulary +
           ") cannot be applied; register the capability as digest or rendezvous, or fix the rail "
           "to declare the type it returns",
       ""},
      {"type outside the allowlist",
       200,
       "x",
       {{"Content-Type", "image/png"}},
       &ErrResultContentType(),
       "the rail returned \"image/png\" and this deployment allows (" + vocabulary +
           "); a type outside the allowlist is refused by name rather than truncated or relabelled",
       ""},
      {"not a media type",
       200,
       "x",
       {{"Content-Type", "text/plain extra"}},
       &ErrResultContentType(),
       "the rail returned a Content-Type that is not a media type",
       ""},
      {"type of 129 bytes",
       200,
       "x",
       {{"Content-Type", "text/" + std::string(124, 'p')}},
       &ErrResultContentType(),
       "the rail's Content-Type header is 129 bytes, the bound is 128",
       ""},
      {"identity over the cap",
       200,
       big,
       {{"Content-Type", "text/plain"}},
       &ErrResultTooLarge(),
       "the body is 101 bytes, the cap is 100",
       ""},
      {"gzip decoding over the cap",
       200,
       Gzip(big),
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
       &ErrResultTooLarge(),
       "the body decoded to more than 100 bytes",
       ""},
      {"wire body over cap plus slack",
       200,
       std::string(100 + 65536 + 1, 'w'),
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
       &ErrResultTooLarge(),
       "the wire body exceeded 65636 bytes",
       ""},
      {"not a gzip stream",
       200,
       "plain",
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
       &ErrResultEncoding(),
       "the rail declared gzip and the body is not a gzip stream",
       ""},
      {"empty gzip",
       200,
       "",
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "x-gzip"}},
       &ErrResultEncoding(),
       "the rail declared gzip and the body is not a gzip stream",
       ""},
      {"not a zlib stream",
       200,
       "plain",
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "deflate"}},
       &ErrResultEncoding(),
       "the rail declared deflate and the body is not a zlib stream",
       ""},
      {"brotli",
       200,
       "x",
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "br"}},
       &ErrResultEncoding(),
       "the rail declared Content-Encoding \"br\", which this result path does not decode; "
       "returning the still-compressed bytes would hand the caller a body that is not the body",
       ""},
      {"encoding of 65 bytes",
       200,
       "x",
       {{"Content-Type", "text/plain"}, {"Content-Encoding", std::string(65, 'e')}},
       &ErrResultEncoding(),
       "the rail declared Content-Encoding [unprintable], which this result path does not decode; "
       "returning the still-compressed bytes would hand the caller a body that is not the body",
       ""},
      {"echoed credential in base64",
       200,
       "token " + base::encoding::Base64Encode(kSecret),
       {{"Content-Type", "text/plain"}},
       &ErrResultCredential(),
       "the rail echoed the injected credential; the body is not returned",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = Run(cap, Reply(c.status, c.body, c.fields), {.result_max_bytes = 100});
    EXPECT_TRUE(e.outcome.executed);
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(e.ok()) << e.error->Message();
      ASSERT_TRUE(e.outcome.result.has_value());
      EXPECT_EQ(e.outcome.result->data, c.data);
      // The digest covers the decoded bytes the caller receives, not the compressed bytes on the
      // wire. For the gzip case it is the hash of "plain words".
      EXPECT_EQ(e.outcome.response_digest, Sha256Hex(c.data));
      EXPECT_TRUE(e.outcome.rail_confirmed);
      EXPECT_EQ(ResultModeLabel(e.outcome), "inline_bounded");
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(Is(*e.error, *c.sentinel)) << e.error->Message();
      EXPECT_EQ(e.error->Message(), c.sentinel->Message() + ": " + c.message);
      EXPECT_FALSE(e.outcome.result.has_value());
      // A refused inline body leaves no digest behind, unlike a refused rendezvous answer, whose
      // digest is kept.
      EXPECT_EQ(e.outcome.response_digest, "");
      EXPECT_FALSE(e.outcome.rail_confirmed);
    }
  }
  // The reported content type is normalised: lower case, with the charset parameter removed. The
  // raw header value does not reach the caller.
  Execution typed =
      Run(cap, Reply(200, "{}", {{"Content-Type", "Application/JSON; charset=utf-8"}}));
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed.outcome.result->content_type, "application/json");
}

// The type gate runs on the headers alone. The handler sets no Content-Type, and the counting body
// shows that not a single read was made before the refusal.
TEST_F(RailTest, AMissingContentTypeIsRefusedBeforeTheBodyIsRead) {
  std::atomic<int> reads{0};
  Execution e = Run(Mode(types::ResultMode::kInlineBounded), [&reads](const base::http::Request&) {
    base::http::Response resp;
    resp.status = 200;
    resp.body = std::make_unique<StallingBody>("data", false, &reads);
    return base::Result<base::http::Response>(std::move(resp));
  });
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, ErrResultContentType()));
  EXPECT_EQ(reads.load(), 0);
}

// The body delivers "partial" and then stalls, so the executor has to close it when the 50ms timer
// fires; otherwise the read would not return. The two passes differ in what that interrupted read
// then reports, an error or a normal end.
TEST_F(RailTest, AnInlineBodySlowerThanTheResultTimeoutIsRefused) {
  for (bool ends_cleanly : {false, true}) {
    SCOPED_TRACE(ends_cleanly ? "last byte as the timer fires" : "still sending");
    Execution e = Run(Mode(types::ResultMode::kInlineBounded),
                      [ends_cleanly](const base::http::Request&) {
                        base::http::Response resp;
                        resp.status = 200;
                        resp.header.Set("Content-Type", "text/plain");
                        // With ends_cleanly the read returns zero bytes after Close, as if the
                        // body were complete. The result must still be a timeout, or a truncated
                        // body would be handed over as a full one.
                        resp.body = std::make_unique<StallingBody>("partial", !ends_cleanly);
                        return base::Result<base::http::Response>(std::move(resp));
                      },
                      {.result_timeout = base::Duration::kMillisecond * 50});
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(*e.error, ErrResultTimeout()));
    EXPECT_EQ(e.error->Message(),
              "connectors: the result body was not received within the bounded timeout: the rail "
              "was still sending when the 50ms result timeout expired");
    EXPECT_FALSE(e.outcome.result.has_value());
  }
}

// In rendezvous mode the rail stores the result elsewhere and may name the place in
// X-Result-Resource. Naming nothing is accepted; naming anything but the registered resource is
// refused.
TEST_F(RailTest, RendezvousNamesOnlyTheRegisteredResource) {
  const types::Capability cap = Mode(types::ResultMode::kRendezvous);
  struct Case {
    std::string name, location;
    bool accepted;
    std::string shown;
  };
  // The accepted variant differs by surrounding spaces and by the case of the scheme and the part
  // after it, while "crm" keeps its case. The shown column is what the error may print: a 257-byte
  // name is replaced by a marker, and the credential is redacted inside the name.
  const Case cases[] = {
      {"other letter case", " S3://RESULTS/crm ", true, ""},
      {"none named", "", true, ""},
      {"another resource", "s3://results/other", false, "s3://results/other"},
      {"257 bytes", std::string(257, 'r'), false, "[too-long]"},
      {"naming the credential", "s3://" + kSecret, false, "s3://[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields;
    // An empty location stands for a missing header, not for a header with an empty value.
    if (!c.location.empty()) fields.push_back({"X-Result-Resource", c.location});
    Execution e = Run(cap, Reply(200, "stored elsewhere", fields));
    // Checked for accepted and refused cases alike: the body is hashed before or regardless of the
    // location check.
    EXPECT_EQ(e.outcome.response_digest, Sha256Hex("stored elsewhere"));
    if (c.accepted) {
      ASSERT_TRUE(e.ok()) << e.error->Message();
      // The outcome carries the id as the capability registered it, not the spelling the rail
      // used.
      EXPECT_EQ(e.outcome.result_resource_id, "s3://results/crm");
      EXPECT_EQ(ResultModeLabel(e.outcome), "rendezvous");
      EXPECT_TRUE(e.outcome.rail_confirmed);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(Is(*e.error, ErrResultLocation()));
      EXPECT_EQ(e.error->Message(),
                "connectors: the rail named a result location the capability did not register: "
                "capability \"crm.update\" registers result resource \"s3://results/crm\" and the "
                "rail named \"" +
                    c.shown + "\"");
      EXPECT_EQ(e.outcome.result_resource_id, "");
      EXPECT_FALSE(e.outcome.rail_confirmed);
    }
  }
}

// The handler's error wraps ErrDial, just as a refused connection would. That is not enough to
// claim the request never left: with a caller-supplied transport the failure is only reported as
// unavailable. The direct transport's refused connection, tested further down, does get the
// marker.
TEST_F(RailTest, ASuppliedTransportsFailuresAreNeverMarkedNotDispatched) {
  Execution e = Run(Cap(), [](const base::http::Request& r) {
    return base::Result<base::http::Response>(base::http::UrlError(
        r.method, r.url, nullptr,
        base::Error::Wrap("dial tcp 192.0.2.1:443: connect: connection refused",
                          {base::http::ErrDial()})));
  });
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, ErrUnavailable()));
  EXPECT_FALSE(Is(*e.error, ErrNotDispatched()));
}

// The direct transport against loopback rails.
class LoopbackRailTest : public ::testing::Test {
 protected:
  // The order matters: release_ lets a handler that is still polling leave its loop, so that
  // stopping the server does not have to wait out its 30-second bound.
  void TearDown() override {
    release_.store(true);
    rail_.Stop();
  }
  // The allowlist is replaced along with the endpoint, because the one from Cap names only
  // api.example.com. The authority includes the port, which the loopback server picks at run time.
  types::Capability At(std::string endpoint, std::string authority) {
    types::Capability c = Cap();
    c.endpoint = std::move(endpoint);
    c.egress_allowlist = {std::move(authority)};
    return c;
  }
  // Options are left at their defaults, so no transport is supplied and the executor opens real
  // connections. The edit runs on the finished request, after the method and URL were copied from
  // the capability.
  Execution Run(const types::Capability& cap, std::function<void(Request&)> edit = {}) {
    registry_.Put(cap);
    auto ex = NewHTTPExecutor(&source_, &registry_, {});
    EXPECT_TRUE(ex) << ex.error().Message();
    Request r = Req(cap);
    if (edit) edit(r);
    return (*ex)->Execute(nullptr, r);
  }

  base::http::testing::LoopbackServer rail_;
  FakeRegistry registry_;
  FakeSource source_;
  // Read by handlers on server threads and set by TearDown on the test thread, hence atomic.
  std::atomic<bool> release_{false};
};

// A redirect is handed back as the final answer: no error, but unconfirmed. Following it would
// send the injected header to a second server that the allowlist does not name.
TEST_F(LoopbackRailTest, ARedirectIsTheAnswerAndTheCredentialGoesNowhereElse) {
  base::http::testing::LoopbackServer elsewhere;
  std::atomic<int> stolen{0};
  // A 307 keeps the method, so a client that followed it would POST. The GET handler also catches
  // a client that switches method on redirect.
  elsewhere.server().Post("/steal", [&](const httplib::Request&, httplib::Response&) { ++stolen; });
  elsewhere.server().Get("/steal", [&](const httplib::Request&, httplib::Response&) { ++stolen; });
  elsewhere.Start();
  rail_.server().Post("/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.Url("/steal"), 307);
  });
  rail_.Start();
  Execution e = Run(At(rail_.Url("/v1/records"), rail_.Authority()));
  ASSERT_TRUE(e.ok()) << e.error->Message();
  EXPECT_TRUE(e.outcome.executed);
  EXPECT_EQ(e.outcome.status_code, 307);
  EXPECT_FALSE(e.outcome.rail_confirmed);
  EXPECT_EQ(stolen.load(), 0);
  // TearDown stops only rail_, so this second server is stopped here.
  elsewhere.Stop();
}

// Checks the credential as the server sees it, after real encoding on the wire, for the two
// injection kinds other than the header default.
TEST_F(LoopbackRailTest, QueryAndBodyInjectionReachTheRail) {
  std::mutex mu;
  std::string query_key, body_seen;
  rail_.server().Get("/q", [&](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on server threads, so the captured strings are shared with the test thread
    // under this mutex.
    std::lock_guard<std::mutex> lock(mu);
    query_key = req.get_param_value("api_key");
    res.set_content("q", "text/plain");
  });
  rail_.server().Post("/b", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    body_seen = req.body;
    res.set_content("b", "text/plain");
  });
  rail_.Start();
  types::Capability q = At(rail_.Url("/q"), rail_.Authority());
  q.method = "GET";
  q.inject = types::Injection::kQuery;
  q.inject_name = "api_key";
  // Req always fills in a JSON body, which is dropped here because the request is a GET.
  ASSERT_TRUE(Run(q, [](Request& r) { r.body.clear(); }).ok());
  types::Capability b = At(rail_.Url("/b"), rail_.Authority());
  b.inject = types::Injection::kBody;
  b.inject_name = "token";
  // A separate id keeps this capability from overwriting the query one in the registry, which is
  // keyed by id and version.
  b.capability_id = "crm.body";
  ASSERT_TRUE(Run(b).ok());
  std::lock_guard<std::mutex> lock(mu);
  // The server decodes the parameter before storing it, so equality shows that the reserved
  // characters in the credential were escaped correctly in the URL.
  EXPECT_EQ(query_key, kSecret);
  EXPECT_EQ(body_seen, R"({"name":"x","token":"s3cr3t/Key+v=1 \u0026\u003cx\u003e"})");
}

// A gzip body may consist of several members back to back. The decoder must carry on after the
// first one ends: stopping there would return 13 bytes instead of 3013.
TEST_F(LoopbackRailTest, AGzipInlineResultFromTheRailIsDecoded) {
  const std::string text = "first member;" + std::string(3000, 'z');
  rail_.server().Post("/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip("first member;") + Gzip(std::string(3000, 'z')), "text/plain");
  });
  rail_.Start();
  types::Capability cap = At(rail_.Url("/v1/records"), rail_.Authority());
  cap.result_mode = types::ResultMode::kInlineBounded;
  Execution e = Run(cap);
  ASSERT_TRUE(e.ok()) << e.error->Message();
  ASSERT_TRUE(e.outcome.result.has_value());
  EXPECT_EQ(e.outcome.result->data, text);
  EXPECT_EQ(e.outcome.response_digest, Sha256Hex(text));
}

// The headers and five bytes arrive, then the rail goes quiet until the 300ms request timeout
// expires during the body read. The status is therefore known and the call counts as executed, but
// no digest is given for the partial body.
TEST_F(LoopbackRailTest, ADeadlineWhileTheDigestReadsIsAPlainReadFailure) {
  rail_.server().Post("/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again for each chunk. The first call, at offset 0, sends five
      // bytes; the next, at offset 5, is the one that stalls.
      if (offset == 0) {
        sink.write("begin", 5);
        return true;
      }
      // The bound ends the handler even if release_ is not set, so a broken run cannot hang the
      // server thread forever.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release_.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sink.done();
      return true;
    });
  });
  rail_.Start();
  Execution e = Run(At(rail_.Url("/v1/records"), rail_.Authority()),
                    [](Request& r) { r.timeout = base::Duration::kMillisecond * 300; });
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(
      e.error->Message(),
      "connectors: reading the response body from the rail failed: context deadline exceeded");
  EXPECT_TRUE(e.outcome.executed);
  EXPECT_EQ(e.outcome.status_code, 200);
  EXPECT_FALSE(e.outcome.rail_confirmed);
  EXPECT_EQ(e.outcome.response_digest, "");
}

// The marker promises that the rail received nothing, so it is given only for a refused
// connection. A name that fails to resolve and a TLS handshake that fails after connecting are
// both plain unavailability.
TEST_F(LoopbackRailTest, OnlyAFailedConnectionAttemptIsMarkedNotDispatched) {
  rail_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  rail_.Start();
  const std::string live = rail_.Authority();
  base::http::testing::LoopbackServer closed;
  closed.Start();
  // Starting and stopping a server yields a loopback port that nothing listens on any more, so
  // connecting to it is refused. The authority is read while the server is still running.
  const std::string dead = closed.Authority();
  closed.Stop();

  struct Case {
    std::string name, endpoint, authority;
    bool not_dispatched;
    std::string message;
  };
  // The .invalid domain is reserved and does not resolve. The TLS case points https at the plain
  // HTTP server, so the connection succeeds and the handshake fails.
  const Case cases[] = {
      {"refused connection", "http://" + dead + "/v1/records", dead, true,
       "connectors: the request was not dispatched: connectors: the rail is unavailable: the "
       "outbound call to http://" +
           dead + "/v1/records failed: Get \"http://" + dead + "/v1/records\": dial tcp " + dead +
           ": connect: connection refused"},
      {"name that does not resolve", "http://no-such-rail.invalid/v1/records",
       "no-such-rail.invalid", false, ""},
      {"tls failure after connecting", "https://" + live + "/", live, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = At(c.endpoint, c.authority);
    // An empty method goes out as GET, which is why the expected message says Get although Cap
    // sets POST.
    cap.method = "";
    Execution e = Run(cap);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(*e.error, ErrUnavailable())) << e.error->Message();
    EXPECT_EQ(Is(*e.error, ErrNotDispatched()), c.not_dispatched) << e.error->Message();
    // An empty message means only the classification is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(e.error->Message(), c.message);
    }
    // Without an answer from the rail there is no status, and the call does not count as executed,
    // marked or not.
    EXPECT_FALSE(e.outcome.executed);
    EXPECT_EQ(e.outcome.status_code, 0);
  }
}

// The client's error names the outbound URL, which carries a query-injected
// credential: the error is cleaned, and being replaced it no longer shows the
// connection failure, so it is not marked as not dispatched.
TEST_F(LoopbackRailTest, AQueryCredentialIsCleanedFromTransportFailures) {
  base::http::testing::LoopbackServer closed;
  closed.Start();
  const std::string dead = closed.Authority();
  closed.Stop();
  types::Capability cap = At("http://" + dead + "/q", dead);
  cap.method = "GET";
  cap.inject = types::Injection::kQuery;
  cap.inject_name = "api_key";
  Execution e = Run(cap, [](Request& r) { r.body.clear(); });
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, ErrUnavailable()));
  EXPECT_FALSE(Is(*e.error, ErrNotDispatched()));
  // The URL appears twice. The executor's own prefix leaves the query out, while the client's
  // quoted URL keeps the parameter name and has its value redacted.
  EXPECT_EQ(e.error->Message(),
            "connectors: the rail is unavailable: the outbound call to http://" + dead +
                "/q failed: Get \"http://" + dead + "/q?api_key=[redacted]\": dial tcp " + dead +
                ": connect: connection refused");
}

}  // namespace
}  // namespace tevu::connectors
