// The second-factor store against a fake clock, a seeded random source and a
// real journal.
#include "internal/identity/mfa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/identity/errors.h"
#include "internal/identity/test_util.h"
#include "internal/identity/totp.h"

namespace tevu::identity {
namespace {

using testing::T;

// A deterministic source: each byte the next value of a small LCG.
class SeededRandom final : public base::crypto::RandomSource {
 public:
  // Filling cannot fail here. The state carries over between calls, so two enrolments in one test
  // draw different bytes, while a test that makes its draws in the same order gets the same
  // secrets on every run.
  base::Result<void> Fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) {
      // Unsigned arithmetic wraps modulo 2^64, which is the modulus of the generator. The low bits
      // of such a generator repeat after short periods, so the byte is taken from the top eight
      // bits.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<uint8_t>(state_ >> 56);
    }
    return {};
  }

 private:
  uint64_t state_ = 38;
};

// The tenant here has to equal the tenant of the record being changed, or the store refuses the
// operator. Tests that need a mismatch alter a copy.
const MFAOperator kOperator{.tenant_id = "tenant-1",
                            .actor_id = "p1",
                            .role = types::Role::kAdmin,
                            .correlation_id = "req-1"};

// The clock and the random source belong to the fixture, so stores made within one test share the
// same time and continue the same random stream.
class MFAStoreTest : public testing::JournalTest {
 protected:
  // The store holds a mutex and cannot be copied, so it must be returned directly from the
  // constructor call; a named local would not compile. It keeps pointers to clock_ and random_,
  // which the fixture outlives. A null journal is allowed and makes the store refuse changes that
  // need sealing.
  MFAStore Make(journal::Store* journal) {
    return MFAStore(MFAStoreOptions{.journal = journal,
                                    .bundle_id = "bundle-1",
                                    .issuer = "TEVU",
                                    .clock = &clock_,
                                    .random = &random_});
  }
  // The code of the enrolled secret at the clock's step plus `offset`.
  std::string CodeAt(const std::string& secret, int64_t offset = 0) {
    base::Result<std::string> bytes = DecodeTOTPSecret(secret);
    EXPECT_TRUE(bytes);
    // The sum is taken modulo 2^64, so an offset of -1 gives the step before the current one.
    uint64_t step = TOTPCounter(clock_.Now(), kTOTPDefaultStep) + offset;
    // Digits and algorithm are written out and have to agree with the defaults in MFAStoreOptions,
    // because Make does not set totp.
    base::Result<std::string> c = HOTPAt(*bytes, step, 6, "SHA1");
    EXPECT_TRUE(c);
    return *c;
  }
  // The notes of the sealed records, which carry the store's reasons.
  std::vector<std::string> Reasons() {
    // Only the journal of tenant-1 is read, which is the tenant kOperator acts in.
    auto records = store_->Records("tenant-1", {});
    EXPECT_TRUE(records) << records.error().Message();
    std::vector<std::string> out;
    for (const auto& r : *records) {
      const std::string& reason = r.decision.reason;
      // The marker is seven characters long, so a reason ending in "; note=mfa=enabled" is cut to
      // "mfa=enabled". A reason without the marker is kept whole and then shows up in the failed
      // comparison.
      size_t note = reason.find("; note=");
      out.push_back(note == std::string::npos ? reason : reason.substr(note + 7));
    }
    return out;
  }

  // The start lies on a 30-second boundary, so a step begins exactly here. Advancing one minute
  // moves two steps on, beyond the skew of one, and yields a code that no earlier call has spent.
  base::FakeClock clock_{T("2026-05-06T07:08:00Z")};
  SeededRandom random_;
};

// Follows one record through its whole life. The steps build on each other: the record must be
// pending, then active, and the steps spent on the way decide which later codes still pass.
TEST_F(MFAStoreTest, EnrolConfirmChallengeDisable) {
  MFAStore mfa = Make(store_.get());
  base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", " ada ");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->subject, "ada");
  // Base32 carries five bits per character, so 32 characters hold a secret of 160 bits, or 20
  // bytes.
  EXPECT_EQ(e->secret.size(), 32u);
  EXPECT_EQ(e->recovery_codes.size(), 10u);
  EXPECT_EQ(
      e->uri,
      "otpauth://totp/TEVU:ada?algorithm=SHA1&digits=6&issuer=TEVU&period=30&secret=" + e->secret);
  // The secret and URI can be shown again while the enrolment is pending. The recovery codes
  // cannot, since the record holds only their hashes.
  auto pending = mfa.PendingEnrollment("tenant-1", "ada");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->second);
  EXPECT_EQ(pending->first.secret, e->secret);
  EXPECT_EQ(pending->first.uri, e->uri);
  EXPECT_TRUE(pending->first.recovery_codes.empty());

  // Even a correct code is refused before confirmation. This attempt does not spend the step
  // either, as Confirm accepts a code of the same step just below.
  base::Result<MFAChallengeResult> c = mfa.Challenge("tenant-1", "ada", CodeAt(e->secret));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrMFAUnconfirmed()));

  // The code is kept in a variable because the replay check further down must present the same
  // digits again.
  const std::string code = CodeAt(e->secret);
  base::Result<MFAView> v = mfa.Confirm(kOperator, "tenant-1", "ada", code);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->active);
  EXPECT_EQ(v->enabled_at, clock_.Now());
  EXPECT_TRUE(mfa.Active("tenant-1", "ada"));
  EXPECT_FALSE(mfa.PendingEnrollment("tenant-1", "ada")->second);
  // One entry only: neither the enrolment nor the refused challenge is sealed.
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"mfa=enabled"}));

  // The same code again in the same step is a replay, and counted.
  c = mfa.Challenge("tenant-1", "ada", code);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrMFAReplay()));
  // The spending time is that of Confirm, and the clock has not moved since.
  EXPECT_EQ(c.error().Message(), "identity: MFA code replay refused: step " +
                                     std::to_string(TOTPCounter(clock_.Now(), kTOTPDefaultStep)) +
                                     " was already spent at 2026-05-06T07:08:00Z");
  EXPECT_EQ(mfa.Status("tenant-1", "ada").first.failures, 1);

  // Skew 1 takes the previous and next step; two away is refused.
  for (int64_t offset : {-1, 1}) {
    // The previous step passes although the current one is already spent: spent steps are
    // remembered one by one, not as a highest value below which everything is refused. The first
    // success also takes the failure count from 1 back to 0.
    c = mfa.Challenge("tenant-1", "ada", CodeAt(e->secret, offset));
    ASSERT_TRUE(c) << offset << c.error().Message();
    EXPECT_EQ(c->view.failures, 0);
  }
  c = mfa.Challenge("tenant-1", "ada", CodeAt(e->secret, 2));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "identity: MFA code refused: the code did not match within +/-1 step(s) of the "
            "current step");

  // An active record cannot be enrolled over; it has to be disabled first. A pending one can, as
  // ReEnrolmentVoidsTheFirstSecret shows.
  EXPECT_TRUE(base::Is(mfa.Enroll("tenant-1", "ada").error(), ErrMFAAlreadyActive()));
  // The current step and both its neighbours are spent by now. Two steps on is the first that
  // Disable can accept.
  clock_.Advance(base::Duration::kMinute);
  ASSERT_TRUE(mfa.Disable(kOperator, "tenant-1", "ada", CodeAt(e->secret)));
  // Disabling removes the record, so Status finds nothing, rather than an inactive entry.
  EXPECT_FALSE(mfa.Status("tenant-1", "ada").second);
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"mfa=enabled", "mfa=disabled"}));
}

// The code an independent authenticator (oathtool, from scripts/install-deps)
// computes for `secret` at `at`.
std::string OathtoolCode(const std::string& secret, base::Time at) {
  // The time is passed as UTC to match the fake clock, and -b tells the tool that the secret is
  // Base32. Error output is merged into the answer so that a failure can be read in the test's
  // message.
  const std::string command =
      "oathtool --totp -b --now '" + at.Format("2006-01-02 15:04:05") + " UTC' " + secret + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[64];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// CodeAt computes codes with the project's own HOTPAt, so a mistake shared with the store would go
// unnoticed there. This test takes the code from a separate implementation.
TEST_F(MFAStoreTest, AnIndependentAuthenticatorsCodeConfirms) {
  MFAStore mfa = Make(store_.get());
  base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", "ada");
  ASSERT_TRUE(e);
  const std::string code = OathtoolCode(e->secret, clock_.Now());
  // The length check comes first so that a tool that is absent or fails is reported with its own
  // output, not as a refused code.
  ASSERT_EQ(code.size(), 6u) << "oathtool answered: " << code;
  base::Result<MFAView> v = mfa.Confirm(kOperator, "tenant-1", "ada", code);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->active);
}

TEST_F(MFAStoreTest, LockoutAndItsEnd) {
  MFAStore mfa = Make(store_.get());
  base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", "ada");
  ASSERT_TRUE(e);
  ASSERT_TRUE(mfa.Confirm(kOperator, "tenant-1", "ada", CodeAt(e->secret)));
  // Moves the clock to 07:09:00, the lock time that the message below must state.
  clock_.Advance(base::Duration::kMinute);
  // A code that is too short or holds a letter counts as a failure just like a wrong one. These
  // four leave the record one short of the default threshold of five. Secret and clock are fixed,
  // so whether one of these guesses matches by chance cannot vary between runs.
  for (const char* wrong : {"000000", "12345", "12a456", "999999"}) {
    base::Result<MFAChallengeResult> c = mfa.Challenge("tenant-1", "ada", wrong);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrMFAInvalidCode())) << wrong;
  }
  // The fifth failure sets the lock and already answers with the lock error instead of the
  // invalid-code error.
  base::Result<MFAChallengeResult> c = mfa.Challenge("tenant-1", "ada", "111111");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrMFALocked()));
  EXPECT_EQ(c.error().Message(),
            "identity: MFA is locked: the record was locked at 2026-05-06T07:09:00Z after 5 "
            "consecutive failures and stays locked until 2026-05-06T07:24:00Z");
  // The time is now 07:23:59, one second before the lock ends. A correct code is still refused,
  // and the count stays at 5 because attempts during a lock are not added.
  clock_.Advance(base::Duration::kMinute * 15 - base::Duration::kSecond);
  c = mfa.Challenge("tenant-1", "ada", CodeAt(e->secret));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrMFALocked()));
  EXPECT_EQ(mfa.Status("tenant-1", "ada").first.failures, 5);
  // At exactly 07:24:00 the lock is over, so locked_until is the first moment at which codes are
  // taken again. Status already reports no lock and no failures before any new challenge has been
  // made.
  clock_.Advance(base::Duration::kSecond);
  auto [view, found] = mfa.Status("tenant-1", "ada");
  EXPECT_FALSE(view.locked);
  EXPECT_EQ(view.failures, 0);
  c = mfa.Challenge("tenant-1", "ada", CodeAt(e->secret));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->view.failures, 0);
  EXPECT_FALSE(c->view.locked);
}

TEST_F(MFAStoreTest, RecoveryCodes) {
  MFAStore mfa = Make(store_.get());
  base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", "ada");
  ASSERT_TRUE(e);
  ASSERT_TRUE(mfa.Confirm(kOperator, "tenant-1", "ada", CodeAt(e->secret)));
  // Recovery codes are accepted without their dashes and in lower case, the way a person might
  // type them.
  std::string typed;
  for (char ch : e->recovery_codes[0]) {
    if (ch != '-') typed.push_back(static_cast<char>(std::tolower(ch)));
  }
  base::Result<MFAView> v = mfa.UseRecoveryCode(kOperator, "tenant-1", "ada", typed);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->recovery_remaining, 9);
  // A used code no longer matches any stored hash. While others remain it is an ordinary invalid
  // code and counts as a failure.
  v = mfa.UseRecoveryCode(kOperator, "tenant-1", "ada", typed);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrRecoveryInvalid()));
  EXPECT_EQ(mfa.Status("tenant-1", "ada").first.failures, 1);
  for (size_t i = 1; i < 10; ++i) {
    ASSERT_TRUE(mfa.UseRecoveryCode(kOperator, "tenant-1", "ada", e->recovery_codes[i]));
  }
  // The same used code now gives a different error because none are left. This refusal is not
  // counted, and the successes in the loop had already cleared the earlier failure.
  v = mfa.UseRecoveryCode(kOperator, "tenant-1", "ada", e->recovery_codes[0]);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrRecoveryExhausted()));
  EXPECT_EQ(mfa.Status("tenant-1", "ada").first.failures, 0);
  std::vector<std::string> reasons = Reasons();
  // One entry for enabling and ten for the codes used; the two refused attempts leave none.
  ASSERT_EQ(reasons.size(), 11u);
  EXPECT_EQ(reasons[1], "mfa=recovery-code-used remaining=9");
  EXPECT_EQ(reasons[10], "mfa=recovery-code-used remaining=0");
}

TEST_F(MFAStoreTest, UnsealableChangesDoNotHappen) {
  MFAStore mfa = Make(nullptr);
  base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", "ada");
  ASSERT_TRUE(e);
  // The code itself is right, so the missing journal is the only reason for the refusal. The
  // record must stay pending and not become active without evidence.
  base::Result<MFAView> v = mfa.Confirm(kOperator, "tenant-1", "ada", CodeAt(e->secret));
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrNotConfigured()));
  EXPECT_TRUE(mfa.Status("tenant-1", "ada").first.pending);

  // Another tenant's operator is refused naming both; the code stays unspent.
  MFAStore sealed = Make(store_.get());
  e = sealed.Enroll("tenant-1", "ada");
  ASSERT_TRUE(e);
  MFAOperator other = kOperator;
  other.tenant_id = "tenant-2";
  v = sealed.Confirm(other, "tenant-1", "ada", CodeAt(e->secret));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "identity: invalid: the operator acts in tenant \"tenant-2\" but the record is in "
            "\"tenant-1\"");
  ASSERT_TRUE(sealed.Confirm(kOperator, "tenant-1", "ada", CodeAt(e->secret)));

  // Disabling and using a recovery code under the wrong tenant change nothing;
  // the challenge, which seals nothing, still works.
  clock_.Advance(base::Duration::kMinute);
  base::Result<void> d = sealed.Disable(other, "tenant-1", "ada", CodeAt(e->secret));
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrInvalid()));
  v = sealed.UseRecoveryCode(other, "tenant-1", "ada", e->recovery_codes[0]);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrInvalid()));
  auto [view, found] = sealed.Status("tenant-1", "ada");
  EXPECT_TRUE(view.active);
  EXPECT_EQ(view.recovery_remaining, 10);
  // A wrong operator is not a wrong code, so neither refusal counts towards the lock.
  EXPECT_EQ(view.failures, 0);
  // The clock has not moved since the refused Disable, so this is the same code. It passes only
  // because that refusal left the step unspent.
  EXPECT_TRUE(sealed.Challenge("tenant-1", "ada", CodeAt(e->secret)));
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"mfa=enabled"}));
}

// Enrolling again while pending replaces the record's secret, so an authenticator set up from the
// first one can no longer confirm.
TEST_F(MFAStoreTest, ReEnrolmentVoidsTheFirstSecret) {
  MFAStore mfa = Make(store_.get());
  base::Result<MFAEnrollment> first = mfa.Enroll("tenant-1", "ada");
  base::Result<MFAEnrollment> second = mfa.Enroll("tenant-1", "ada");
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->secret, second->secret);
  base::Result<MFAView> v = mfa.Confirm(kOperator, "tenant-1", "ada", CodeAt(first->secret));
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrMFAInvalidCode()));
  ASSERT_TRUE(mfa.Confirm(kOperator, "tenant-1", "ada", CodeAt(second->secret)));
  // The subject is blank after trimming, which is refused before any record is made.
  EXPECT_TRUE(base::Is(mfa.Enroll("tenant-1", " ").error(), ErrInvalid()));
}

// Records are keyed tenant, NUL, subject: ("acme", "x\0bob") and
// ("acme\0x", "bob") would be one record, so every operation refuses an id
// holding a control byte and no such record can exist.
TEST_F(MFAStoreTest, IdsHoldingControlBytesAreRefused) {
  MFAStore mfa = Make(store_.get());
  // The ids with a zero byte are built with an explicit length, as a plain literal would end at
  // that byte. The messages are raw strings because the error prints the byte as the four
  // characters \x00.
  struct Case {
    const char* label;
    std::string tenant;
    std::string subject;
    std::string message;
  } cases[] = {
      {"NUL in subject", "acme", std::string("x\0bob", 5),
       R"(identity: invalid: subject "x\x00bob" holds a control byte)"},
      {"NUL in tenant", std::string("acme\0x", 6), "bob",
       R"(identity: invalid: tenant id "acme\x00x" holds a control byte)"},
      {"escape in subject", "acme", "bob\x1b[2J",
       R"(identity: invalid: subject "bob\x1b[2J" holds a control byte)"},
      {"DEL in tenant", "ac\x7fme", "bob",
       R"(identity: invalid: tenant id "ac\x7fme" holds a control byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every operation has to give the same text. As no record exists for these ids, this also
    // shows that the id is checked before the record is looked up.
    auto refused = [&](const base::Error& err) {
      EXPECT_TRUE(base::Is(err, ErrInvalid()));
      EXPECT_EQ(err.Message(), c.message);
    };
    base::Result<MFAEnrollment> e = mfa.Enroll(c.tenant, c.subject);
    ASSERT_FALSE(e);
    refused(e.error());
    auto pending = mfa.PendingEnrollment(c.tenant, c.subject);
    ASSERT_FALSE(pending);
    refused(pending.error());
    base::Result<MFAView> confirmed = mfa.Confirm(kOperator, c.tenant, c.subject, "123456");
    ASSERT_FALSE(confirmed);
    refused(confirmed.error());
    base::Result<MFAChallengeResult> challenged = mfa.Challenge(c.tenant, c.subject, "123456");
    ASSERT_FALSE(challenged);
    refused(challenged.error());
    base::Result<MFAView> recovered =
        mfa.UseRecoveryCode(kOperator, c.tenant, c.subject, "ABCD-EFGH");
    ASSERT_FALSE(recovered);
    refused(recovered.error());
    base::Result<void> disabled = mfa.Disable(kOperator, c.tenant, c.subject, "123456");
    ASSERT_FALSE(disabled);
    refused(disabled.error());
    // These two return no error, so a refused id looks the same as an unknown one.
    EXPECT_FALSE(mfa.Active(c.tenant, c.subject));
    EXPECT_FALSE(mfa.Status(c.tenant, c.subject).second);
  }
  EXPECT_TRUE(Reasons().empty());
}

// Tab and newline are control bytes themselves, so trimming has to come before the check or
// "\tgrace\n" would be refused. The UTF-8 bytes of the last subject lie above 0x7F and pass.
TEST_F(MFAStoreTest, OrdinaryIdsAreUnchanged) {
  MFAStore mfa = Make(store_.get());
  struct Case {
    std::string subject;  // as given
    std::string stored;   // as the record holds it
  } cases[] = {
      {"ada", "ada"},
      {"bob ops", "bob ops"},  // a blank inside is no control byte
      {"\tgrace\n", "grace"},  // surrounding white space is trimmed first
      {"j\xc3\xb6rg@x.example", "j\xc3\xb6rg@x.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    base::Result<MFAEnrollment> e = mfa.Enroll("tenant-1", c.subject);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->subject, c.stored);
    base::Result<MFAView> v = mfa.Confirm(kOperator, "tenant-1", c.subject, CodeAt(e->secret));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->subject, c.stored);
    EXPECT_TRUE(mfa.Active("tenant-1", c.stored));
    clock_.Advance(base::Duration::kMinute);
    // The tenant id is trimmed as well, so the padded form reaches the record that Confirm
    // activated.
    EXPECT_TRUE(mfa.Challenge(" tenant-1 ", c.stored, CodeAt(e->secret)));
  }
}

}  // namespace
}  // namespace tevu::identity
