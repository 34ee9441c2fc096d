/*
 * Checks the path from stored key to proven caller: minting and verifying tokens, picking a token
 * out of the headers, loading keys from disk, and resolving callers with and without a transport
 * policy. The token tests lean on one fixed key and on MACs computed outside this code, so a
 * change to the token format fails here even if minting and verifying still agree with each other.
 * The ResolveCallerTest fixture fills the gateway's dependencies in SetUp; a test edits them and
 * then calls Gw(), in that order. Error texts are mostly compared in full, so rewording a message
 * means changing these tests too.
 */
#include "internal/gateway/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/directory/mem_registry.h"
#include "internal/fsutil/regular_file.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/secret/secret.h"

namespace tevu::gateway {
namespace {

// Exactly 32 bytes, the shortest key the authenticator accepts. The MAC constants below depend on
// it, so changing it means computing them again.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// printf 'acme\x1fagent-1' | openssl dgst -sha256 -mac HMAC -macopt key:<kKey>
const std::string kGolden =
    "acme:agent-1:4925a141ba94c7c65803c301b6c7e21b6c895258a35020159c400a7e2d282803";

// Builds the authenticator over kKey for the other tests. EXPECT cannot stop the function, so a
// failed construction is reported before *a is read.
HMACTokenAuthenticator Auth() {
  base::Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(kKey);
  EXPECT_TRUE(a.has_value());
  return *a;
}

TEST(HMACTokenAuthenticatorTest, GoldenTokenAuthenticatesAsItsCaller) {
  const HMACTokenAuthenticator a = Auth();
  base::Result<std::string> minted = a.Token("acme", "agent-1");
  ASSERT_TRUE(minted.has_value()) << minted.error().Message();
  // Comparing with the fixed text pins the separator, the field order and the lower-case hex.
  // Tokens already handed out depend on all three.
  EXPECT_EQ(*minted, kGolden);
  base::Result<Caller> c = a.Authenticate(kGolden);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, (Caller{.tenant_id = "acme", .actor_id = "agent-1", .identity_source = ""}));
}

TEST(HMACTokenAuthenticatorTest, RefusesEveryAlteredToken) {
  const HMACTokenAuthenticator a = Auth();
  std::string changed = kGolden;
  // Picks a digit that differs from the present one: the golden token ends in 3, so it becomes 4
  // and the length stays the same.
  changed.back() = changed.back() == '3' ? '4' : '3';
  std::string upper = kGolden;
  // Starting after the last colon leaves the ids untouched, so the hex case of the MAC is the sole
  // difference.
  for (size_t i = upper.rfind(':') + 1; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  const std::string mac = kGolden.substr(kGolden.rfind(':') + 1);
  // The cases reach different exits of Authenticate. An extra colon or a missing part fails the
  // split, an empty id fails the emptiness check, and the altered, cut, absent or foreign MACs
  // fail the final comparison. The ids with a colon and the empty ids are minted by Token itself,
  // which accepts them, so their refusal does not come from a wrong MAC.
  struct Case {
    const char* label;
    std::string token;
  } cases[] = {
      {"changed digit", changed},
      {"dropped digit", kGolden.substr(0, kGolden.size() - 1)},
      {"upper-case hex", upper},
      {"colon in tenant", *a.Token("ac:me", "agent-1")},
      {"colon in actor", *a.Token("acme", "agent:1")},
      {"empty tenant", *a.Token("", "agent-1")},
      {"empty actor", *a.Token("acme", "")},
      {"empty mac", "acme:agent-1:"},
      {"two parts", "acme:" + mac},
      {"empty", ""},
      {"other key", *NewHMACTokenAuthenticator(std::string(32, 'k'))->Token("acme", "agent-1")},
  };
  for (const Case& c : cases) {
    base::Result<Caller> got = a.Authenticate(c.token);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_TRUE(base::Is(got.error(), ErrUnauthenticated())) << c.label;
    // The full text is compared to show that no detail is added: a caller cannot tell from the
    // message which check refused the token.
    EXPECT_EQ(got.error().Message(), "gateway: caller is not authenticated") << c.label;
  }
}

// The MAC covers tenant, 0x1F and actor, so an id holding 0x1F could pass for
// another pair: tenant "acme" with actor "bob\x1fops" and tenant "acme\x1fbob"
// with actor "ops" share this MAC under kKey.
// printf 'acme\x1fbob\x1fops' | openssl dgst -sha256 -mac HMAC -macopt key:<kKey>
const std::string kCollidingMac =
    "a7a6f5fe18bad6664ee25d9446844b598db83b906a6e0cf489b924c942bf1c08";

TEST(HMACTokenAuthenticatorTest, RefusesIdsHoldingControlBytes) {
  const HMACTokenAuthenticator a = Auth();
  // The NUL case passes its length of 5, since a std::string built from the bare literal would
  // stop at "ac". The tenant with the unit separator is written as two literals because a hex
  // escape takes in following hex digits, and the b of bob is one.
  struct Case {
    const char* label;
    std::string tenant;
    std::string actor;
    std::string message;  // after the sentinel's text
  } cases[] = {
      {"unit separator in actor", "acme", "bob\x1fops",
       R"(: actor id "bob\x1fops" holds a control byte)"},
      {"unit separator in tenant",
       "acme\x1f"
       "bob",
       "ops", R"(: tenant id "acme\x1fbob" holds a control byte)"},
      {"NUL in tenant", std::string("ac\0me", 5), "agent-1",
       R"(: tenant id "ac\x00me" holds a control byte)"},
      {"line feed in actor", "acme", "agent\n1", R"(: actor id "agent\n1" holds a control byte)"},
      {"DEL in actor", "acme", "agent\x7f", R"(: actor id "agent\x7f" holds a control byte)"},
      {"tab in tenant", "ac\tme", "agent-1", R"(: tenant id "ac\tme" holds a control byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> minted = a.Token(c.tenant, c.actor);
    ASSERT_FALSE(minted.has_value());
    EXPECT_TRUE(base::Is(minted.error(), ErrInvalidTokenID()));
    // One suffix serves both directions: Token and Authenticate share the id check and differ in
    // the sentinel that their message starts with.
    EXPECT_EQ(minted.error().Message(), "gateway: invalid token id" + c.message);

    // A token of that pair made by hand, as an older build minted it.
    const std::string forged = c.tenant + ":" + c.actor + ":" +
                               base::encoding::HexEncode(base::crypto::HmacSha256(
                                   kKey, c.tenant + std::string(1, '\x1f') + c.actor));
    // The forged token carries the right MAC for its bytes and splits into three parts, so the
    // control byte check is what refuses it.
    base::Result<Caller> got = a.Authenticate(forged);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrUnauthenticated()));
    EXPECT_EQ(got.error().Message(), "gateway: caller is not authenticated" + c.message);
  }
  // The two sides of the collision, with their one shared MAC.
  EXPECT_FALSE(a.Authenticate("acme:bob\x1fops:" + kCollidingMac).has_value());
  // The literal is split after the escape so that the b of bob is not read as part of the hex
  // number.
  EXPECT_FALSE(a.Authenticate("acme\x1f"
                              "bob:ops:" +
                              kCollidingMac)
                   .has_value());
}

TEST(HMACTokenAuthenticatorTest, OrdinaryIdsMintAndAuthenticateUnchanged) {
  const HMACTokenAuthenticator a = Auth();
  // These ids sit near the edge of the control byte rule: a blank is 0x20, the first value
  // allowed, and the UTF-8 bytes 0xC3 and 0xB6 lie above 0x7F.
  struct Case {
    std::string tenant, actor;
  } cases[] = {
      {"acme", "agent-1"},
      {"t1", "a1"},
      {"acme", "bob ops"},  // a blank inside is no control byte
      {"acme",
       "b\xc3\xb6"
       "b"},                          // UTF-8
      {"tenant.with-dots_1", "x@y"},  // punctuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant + "/" + c.actor);
    base::Result<std::string> minted = a.Token(c.tenant, c.actor);
    ASSERT_TRUE(minted.has_value()) << minted.error().Message();
    // The expected token is put together here from the HMAC and hex primitives, so the check does
    // not rely on Mac.
    EXPECT_EQ(*minted, c.tenant + ":" + c.actor + ":" +
                           base::encoding::HexEncode(base::crypto::HmacSha256(
                               kKey, c.tenant + std::string(1, '\x1f') + c.actor)));
    base::Result<Caller> got = a.Authenticate(*minted);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The source is left out of the expected Caller and is therefore empty, as the authenticator
    // returns it.
    EXPECT_EQ(*got, (Caller{.tenant_id = c.tenant, .actor_id = c.actor}));
  }
}

TEST(HMACTokenAuthenticatorTest, RefusesShortKey) {
  // 31 and 32 bytes stand on either side of the limit, so an off-by-one in the length check fails
  // one of the two expectations.
  base::Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(std::string(31, 'k'));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "gateway: authenticator key must be at least 32 bytes");
  EXPECT_TRUE(NewHMACTokenAuthenticator(std::string(32, 'k')).has_value());
}

TEST(TokenFromRequestTest, ReadsSchemeOrFallback) {
  // For "BEARER  abc \t" the 7-byte scheme is cut off, leaving " abc \t", which trims to "abc".
  // "Bearer  " is 8 bytes, one more than the scheme, so its blank rest wins over "xyz" and the
  // result is empty.
  struct Case {
    const char* authorization;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"Bearer abc", "xyz", "abc"},
      {"bearer abc", "", "abc"},
      {"BEARER  abc \t", "", "abc"},
      {"Bearer ", "xyz", "xyz"},  // the bare scheme word names no token
      {"Bearer  ", "xyz", ""},    // longer than the word: its (blank) rest is the token
      {"Basic abc", " xyz\n", "xyz"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenFromRequest(c.authorization, c.fallback), c.want) << c.authorization;
  }
}

// Writes the key under one fixed name, so a second call on the same directory replaces the first
// key. The returned path must be used before that.
std::string WriteKey(const base::testing::TempDir& dir, const std::string& content,
                     uint32_t mode = 0600) {
  const std::string path = dir.Join("auth.key");
  (void)base::fs::Remove(path);
  EXPECT_TRUE(base::fs::WriteFile(path, content, 0600));
  // The mode is set in a separate step because the one given at creation is reduced by the process
  // umask: under 022, 0664 would end up as 0644 and lose its group write bit.
  EXPECT_TRUE(base::fs::Chmod(path, mode));
  return path;
}

TEST(LoadAuthenticatorKeyTest, ReadsEachStoredForm) {
  base::testing::TempDir dir;
  const std::string bytes32(32, '\x07');
  const std::string raw40 = "!!!!-this-is-not-base64-but-forty-bytes!";
  ASSERT_EQ(raw40.size(), 40u);
  // 1 blank, 31 '#' and a line feed make 33 bytes. Trimmed there would be 31, too few for a key,
  // so the case passes only if the stored bytes are counted and returned untrimmed.
  const std::string raw_ws = std::string(" ") + std::string(31, '#') + "\n";
  // In the wrapped case 48 bytes encode to 64 characters, and a line break goes in after the first
  // 32. Decoding must pass over it, because the raw reading would return the text instead of the
  // 48 bytes wanted.
  struct Case {
    const char* label;
    std::string content;
    std::string want;
  } cases[] = {
      {"base64 of 32 and newline", base::encoding::Base64Encode(bytes32) + "\n", bytes32},
      {"wrapped base64",
       "  " + base::encoding::Base64Encode(std::string(48, 'z')).insert(32, "\r\n") + "\n",
       std::string(48, 'z')},
      {"40 raw bytes", raw40, raw40},
      {"raw with white space kept", raw_ws, raw_ws},
  };
  for (const Case& c : cases) {
    base::Result<std::string> key =
        LoadAuthenticatorKey(WriteKey(dir, c.content), fsutil::RealFileSystem());
    ASSERT_TRUE(key.has_value()) << c.label << ": " << key.error().Message();
    EXPECT_EQ(*key, c.want) << c.label;
  }
}

TEST(LoadAuthenticatorKeyTest, RefusesBadFiles) {
  base::testing::TempDir dir;
  {
    // Nothing but white space: the message must be the one for an empty key, not the one that
    // reports a size.
    const std::string path = WriteKey(dir, "   \n\t \n");
    base::Result<std::string> key = LoadAuthenticatorKey(path, fsutil::RealFileSystem());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), "gateway: key at " + path + " is empty");
  }
  {
    // 16 bytes encode to 24 characters, 25 with the line feed. That is too short both as decoded
    // and as raw text, so neither form can rescue it.
    const std::string content = base::encoding::Base64Encode(std::string(16, 'q')) + "\n";
    ASSERT_EQ(content.size(), 25u);
    const std::string path = WriteKey(dir, content);
    base::Result<std::string> key = LoadAuthenticatorKey(path, fsutil::RealFileSystem());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(),
              "gateway: key at " + path +
                  " is neither base64 of at least 32 bytes nor 32 raw bytes (got 25 bytes)");
  }
  {
    // The content alone would load, being 32 raw bytes; the group write bit in 0664 is the reason
    // for the refusal.
    const std::string path = WriteKey(dir, kKey, 0664);
    base::Result<std::string> key = LoadAuthenticatorKey(path, fsutil::RealFileSystem());
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(base::Is(key.error(), secret::ErrSharedWritable())) << key.error().Message();
  }
  {
    base::Result<std::string> key =
        LoadAuthenticatorKey(dir.Join("missing.key"), fsutil::RealFileSystem());
    // No message is compared, as the wording for a missing file is not set by
    // LoadAuthenticatorKey, which passes the reader's error on.
    EXPECT_FALSE(key.has_value());
  }
}

#ifndef _WIN32
// A key that is a FIFO with no writer, a device or a huge file would block or
// run on for ever if it were read: each is refused at once, so the test
// finishing is the proof that nothing waited on it.
TEST(LoadAuthenticatorKeyTest, RefusesWhatIsNoKeyFileAtOnce) {
  base::testing::TempDir dir;
  const std::string fifo = dir.Join("fifo.key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.Join("link.key");
  // The link leads to the FIFO, so the reader has to judge what the path resolves to. The expected
  // message still names the link.
  ASSERT_TRUE(base::fs::Symlink(fifo, link));
  const std::string sparse = dir.Join("sparse.key");
  {
    auto f = base::fs::File::Open(
        sparse,
        base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kExclusive,
        0600);
    ASSERT_TRUE(f);
    // Extending the file to 1 GiB gives it a length without writing data, so the size limit of
    // 1048576 bytes is tested at little cost.
    ASSERT_TRUE(f->Truncate(int64_t{1} << 30));
    ASSERT_TRUE(f->Close());
  }
  struct Case {
    std::string path;
    std::string message;
    // The sparse file is a regular one and is refused for its size, so it must not match
    // ErrNotRegular.
    bool not_regular;
  };
  const Case cases[] = {
      {fifo, fifo + " is not a regular file", true},
      {link, link + " is not a regular file", true},
      {"/dev/zero", "/dev/zero is not a regular file", true},
      {sparse, "read " + sparse + ": larger than 1048576 bytes; not a key file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> key = LoadAuthenticatorKey(c.path, fsutil::RealFileSystem());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), c.message);
    EXPECT_EQ(base::Is(key.error(), fsutil::ErrNotRegular()), c.not_regular);
  }
}
#endif  // !_WIN32

// A gateway serving `tenant` with the golden key, over a directory where the
// workload "spiffe://prod.example/agent/a1" is an agent of "acme".
class ResolveCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = std::shared_ptr<directory::MemRegistry>(directory::NewMemRegistry().release());
    types::ActorRef person{.actor_id = "p1", .kind = types::ActorKind::kHuman, .tenant_id = "acme"};
    // The person goes in first because the agent below names "p1" as its sponsor.
    ASSERT_TRUE(dir->UpsertActor(person, {}).has_value());
    // The actor id is the full workload URI: ResolveCaller looks the peer's id up in the directory
    // as it stands.
    types::ActorRef agent{.actor_id = std::string(kWorkload),
                          .kind = types::ActorKind::kAgent,
                          .tenant_id = "acme",
                          .sponsor = "p1"};
    agent.model = types::ModelRef{"prov", "fam", "m1", {}};
    base::Result<void> up = dir->UpsertActor(agent, {});
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    env_.deps.directory = dir;
    env_.deps.auth = std::make_shared<const HMACTokenAuthenticator>(Auth());
  }

  // Makes the TLS state of a verified peer without a handshake, by setting chain_verified
  // directly. The host is fixed to the trusted domain, so a uri passed in should lie under it too.
  static transport::ConnectionState Workload(std::string_view uri) {
    transport::Certificate cert{
        .not_before = base::Time::Unix(0, 0),
        .not_after = base::Time::Unix(4102444800, 0),
        .uris = {{.scheme = "spiffe", .host = "prod.example", .text = std::string(uri)}}};
    return transport::ConnectionState{.peer_certificates = {cert}, .chain_verified = true};
  }

  // A transport policy is chosen by tenant, so the gateway names the one it
  // serves.
  void UsePolicy(const transport::Mode& mode) {
    env_.deps.tenant = "acme";
    env_.deps.transport = std::make_shared<const transport::Config>(transport::Config{
        .tenants = {
            {.tenant_id = "acme", .mode = mode, .peer = {.trust_domains = {"prod.example"}}},
            {.tenant_id = "other", .mode = transport::kModeBearer}}});
  }

  static constexpr std::string_view kWorkload = "spiffe://prod.example/agent/a1";
  // Called again after a change to env_.deps, since the tests expect the next gateway to follow
  // the new settings. The temporary lives to the end of the full expression, which is enough for a
  // result returned by value.
  std::shared_ptr<Gateway> Gw() { return env_.Build(); }
  testing::Env env_;
};

TEST_F(ResolveCallerTest, WithoutTransportPolicy) {
  // Minted under the same key as the golden token, so its MAC is valid and the tenant is the one
  // thing that can refuse it.
  const std::string foreign = *Auth().Token("other", "agent-9");
  base::Result<Caller> c = Gw()->ResolveCaller("", {.authorization = "Bearer " + kGolden});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, (Caller{.tenant_id = "acme", .actor_id = "agent-1", .identity_source = ""}));
  // A gateway that names no tenant takes any tenant's token.
  EXPECT_TRUE(Gw()->ResolveCaller("", {.token_header = foreign}).has_value());
  env_.deps.tenant = "acme";
  EXPECT_TRUE(Gw()->ResolveCaller("", {.token_header = kGolden}).has_value());
  c = Gw()->ResolveCaller("", {.token_header = foreign});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrUnauthenticated()));
  EXPECT_EQ(c.error().Message(),
            "gateway: caller is not authenticated: token tenant \"other\" is not this gateway's "
            "tenant \"acme\"");
  // With no header the token is an empty string, which fails at the first colon search and gives
  // the bare refusal without detail.
  c = Gw()->ResolveCaller("", CallerCredentials{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "gateway: caller is not authenticated");
}

TEST_F(ResolveCallerTest, BearerPolicyMarksSourceAndRefusesForeignTenant) {
  UsePolicy(transport::kModeBearer);
  base::Result<Caller> c = Gw()->ResolveCaller("acme", {.authorization = "bearer " + kGolden});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->identity_source, "bearer");
  env_.deps.tenant = "acme";
  // The blank claim is trimmed to nothing and falls back to "acme", whose policy is bearer. The
  // token then verifies, and the served tenant check refuses it.
  c = Gw()->ResolveCaller(" ", {.token_header = *Auth().Token("other", "agent-9")});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrUnauthenticated()));
  EXPECT_EQ(c.error().Message(),
            "gateway: caller is not authenticated: token tenant \"other\" is not this gateway's "
            "tenant \"acme\"");
  // A bad token under a transport policy: the authenticator's bare refusal.
  c = Gw()->ResolveCaller("acme", {.token_header = "acme:agent-1:00"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "gateway: caller is not authenticated");
}

TEST_F(ResolveCallerTest, MutualTLSPolicy) {
  UsePolicy(transport::kModeMTLS);
  env_.deps.tenant = "acme";
  const transport::ConnectionState registered = Workload(kWorkload);
  // No tenant is claimed, so the gateway's own selects the mTLS policy and the directory scope.
  base::Result<Caller> c = Gw()->ResolveCaller("", {.tls = &registered});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(
      *c,
      (Caller{.tenant_id = "acme", .actor_id = std::string(kWorkload), .identity_source = "mtls"}));

  // Same trust domain as the registered workload, so the transport accepts it and the refusal
  // comes from the directory lookup.
  const transport::ConnectionState stranger = Workload("spiffe://prod.example/agent/zz");
  c = Gw()->ResolveCaller("", {.tls = &stranger});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrUnauthenticated()));
  EXPECT_EQ(c.error().Message(),
            "gateway: caller is not authenticated: the verified workload identity "
            "mtls:spiffe://prod.example/agent/zz names no actor registered in tenant \"acme\"; "
            "register the workload as an actor or present the tenant's configured credential");

  // A token to a tenant whose callers must present certificates.
  c = Gw()->ResolveCaller("acme", {.token_header = kGolden});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrUnauthenticated()));
  // Just the prefix is checked, because the rest of the message is the transport's own text.
  EXPECT_TRUE(c.error().Message().starts_with("gateway: caller is not authenticated: "))
      << c.error().Message();
}

TEST(CallerContextTest, CarriesCallerAndEndsWithParent) {
  // A null context is a valid argument and carries no caller.
  EXPECT_FALSE(CallerFromContext(nullptr).has_value());
  base::CancelContext parent;
  // A context of another type has no caller either, even though it is live.
  EXPECT_FALSE(CallerFromContext(&parent).has_value());
  const Caller who{.tenant_id = "acme", .actor_id = "agent-1", .identity_source = "bearer"};
  // The context keeps a pointer to parent, which is declared earlier and so outlives it.
  const CallerContext ctx = WithCaller(&parent, who);
  ASSERT_TRUE(CallerFromContext(&ctx).has_value());
  EXPECT_EQ(*CallerFromContext(&ctx), who);
  EXPECT_FALSE(ctx.Err().has_value());
  // Canceling after ctx was built shows that Err asks the parent at each call instead of keeping
  // an early answer.
  parent.Cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrCanceled()));
  const CallerContext detached = WithCaller(nullptr, who);
  EXPECT_FALSE(detached.Err().has_value());
}

}  // namespace
}  // namespace tevu::gateway
