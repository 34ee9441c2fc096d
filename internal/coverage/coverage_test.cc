/*
 * Reconciles small journals built in memory and compares the result with exact figures, reasons
 * and orders. Rec, Governance, Rcpt and Ev make inputs that agree by default, so a test changes
 * just the field it is about; Reasons and OrphanReasons flatten the result into lines that compare
 * as plain strings. The table in EdgeCases is used twice, each case alone and then all of them
 * copied many times into a single reconciliation, which must give the same judgements. The last
 * tests fix the bytes of the attestation document and the JSON form of Report, the former against
 * a file that Golden finds.
 */
#include "internal/coverage/coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"

namespace tevu::coverage {
namespace {

using journal::AuditRecord;
using journal::Receipt;
using types::EffectClass;

base::Time At(int64_t sec) { return base::Time::Unix(1767225600 + sec, 0); }  // 2026-01-01

// An action decision by default: kind stays as the type sets it, and the mixed journal counts such
// a record among its decisions. Identity is "bearer" and the instant At(10), so a test of identity
// or period has to overwrite them.
AuditRecord Rec(std::string intent, bool allowed = true, std::string tenant = "acme") {
  AuditRecord r;
  r.intent.intent_id = std::move(intent);
  r.intent.tenant_id = std::move(tenant);
  r.intent.identity_source = "bearer";
  r.decision.allowed = allowed;
  r.decision.decided_at = At(10);
  return r;
}

// Differs from Rec by kind alone, so whatever keeps it out of the decision count is the kind and
// not a missing field.
AuditRecord Governance(std::string intent) {
  AuditRecord r = Rec(std::move(intent));
  r.intent.kind = "governance";
  return r;
}

// The strongest receipt there is: custody that counts as enforcing, an execution, and a recorded
// rail confirmation. Because rail_confirmed is already true, a counted receipt with no matching
// evidence also raises the "no matching rail evidence" anomaly, which is why so many cases expect
// it.
Receipt Rcpt(std::string id, std::string intent, std::string custody = "inline",
             std::string tenant = "acme") {
  Receipt r;
  r.receipt_id = std::move(id);
  // Has to come before the move of intent below. The "E-" prefix is the convention by which tests
  // write matching evidence: intent "a" goes with effect "E-a".
  r.effect_id = "E-" + intent;
  r.intent_id = std::move(intent);
  r.tenant_id = std::move(tenant);
  r.custody = std::move(custody);
  r.class_ = EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.issued_at = At(20);
  return r;
}

// The default instant, 30, is later than a receipt's 20; tests pass sec where the order among
// several pieces for one intent matters.
RailEvidence Ev(std::string intent, std::string effect, int64_t sec = 30,
                std::string source = "rail.json") {
  return {std::move(intent), std::move(effect), At(sec), std::move(source)};
}

// Keeps the order of unmatched_rail, so a comparison checks the order of consumption as well as
// the reasons.
std::vector<std::string> Reasons(const Reconciliation& rec) {
  std::vector<std::string> out;
  for (const UnmatchedRail& u : rec.unmatched_rail) {
    out.push_back(u.evidence.intent_id + ": " + u.reason);
  }
  return out;
}

std::vector<std::string> OrphanReasons(const Reconciliation& rec) {
  std::vector<std::string> out;
  for (const OrphanReceipt& o : rec.orphans) {
    out.push_back(o.receipt.receipt_id + ": " + o.reason);
  }
  return out;
}

// The identities Report promises, checked apart from exact figures. The checks are non-fatal, so a
// broken identity still lets the caller go on and show which figure is off.
void ExpectInvariants(const Report& r) {
  EXPECT_EQ(r.decisions, r.denied + r.authorized);
  EXPECT_EQ(r.authorized, r.executed + r.unclassified);
  EXPECT_LE(r.rail_confirmed, r.executed);
  EXPECT_LE(r.observed, r.unclassified);
  EXPECT_EQ(r.identity_bearer + r.identity_mtls + r.identity_unrecorded, r.decisions);
}

// One journal's worth of everything the reconciler sorts: a confirmed
// execution, an execution without evidence, duplicate and foreign evidence,
// an observation, a denial and the system's own bookkeeping.
TEST(Reconcile, MixedJournalGivesExactFiguresAndReasons) {
  std::vector<AuditRecord> records = {
      Rec("i-ok"),      Rec("i-unconfirmed"), Rec("i-passthrough"), Rec("i-denied", false),
      Rec("i-crashed"), Governance("g-1"),
  };
  // Of the five decisions one is mtls and one has no source; i-ok, i-denied and i-crashed keep
  // "bearer", which gives the 3, 1 and 1 expected below. The governance record is bearer too but
  // is not counted.
  records[1].intent.identity_source = "mtls";
  records[2].intent.identity_source = "";
  records[0].decision.decided_at = At(5);
  // Without a decided_at the record falls back to sealed_at, so At(90) becomes the end of the
  // period. A zero instant taken at face value would become its start instead.
  records[4].decision.decided_at = base::Time();
  records[4].sealed_at = At(90);
  // An execution-control receipt for the same intent as r-ok. It must neither displace r-ok nor
  // show up as an orphan, so the figures are those of a journal without it.
  Receipt claim = Rcpt("c-ok", "i-ok");
  claim.execution_state = "claimed";
  std::vector<Receipt> receipts = {
      claim,
      Rcpt("r-ok", "i-ok"),
      Rcpt("r-unconfirmed", "i-unconfirmed"),
      Rcpt("r-pass", "i-passthrough", "pass_through"),
      Rcpt("r-gov", "g-1"),
      Rcpt("r-stray", "i-nowhere"),
  };
  // The two pieces for i-ok are given latest first, to show that the instant and not the input
  // order decides. The piece for i-passthrough matches an observed receipt: it confirms nothing,
  // yet is not reported as unmatched either.
  std::vector<RailEvidence> rail = {
      Ev("i-ok", "E-i-ok", 40, "late"),
      Ev("i-ok", "E-i-ok", 31, "early"),
      Ev("i-foreign", "E-x"),
      Ev("g-1", "E-g-1"),
      Ev("i-passthrough", "E-i-passthrough"),
  };
  Reconciliation rec = ReconcileDetailed(records, receipts, rail);
  const Report& r = rec.report;
  ExpectInvariants(r);
  EXPECT_EQ(r.tenant_id, "acme");
  EXPECT_EQ(r.period_start, At(5));
  EXPECT_EQ(r.period_end, At(90));
  EXPECT_EQ(r.decisions, 5);
  EXPECT_EQ(r.denied, 1);
  EXPECT_EQ(r.authorized, 4);
  EXPECT_EQ(r.executed, 2);
  EXPECT_EQ(r.rail_confirmed, 1);
  EXPECT_EQ(r.unclassified, 2);
  EXPECT_EQ(r.observed, 1);
  EXPECT_EQ(rec.ObservationalCount(), 1);
  EXPECT_EQ(r.governance_events, 1);
  EXPECT_EQ(r.identity_bearer, 3);
  EXPECT_EQ(r.identity_mtls, 1);
  EXPECT_EQ(r.identity_unrecorded, 1);
  // One confirmed of five decisions: 1 * 10000 / 5. The denied decision stays in the denominator.
  EXPECT_EQ(r.coverage_basis_points, 2000);
  EXPECT_DOUBLE_EQ(r.CoveragePercent(), 20);
  EXPECT_EQ(rec.tenants, std::vector<std::string>{"acme"});
  // Evidence is consumed in intent order, earliest confirmation first.
  EXPECT_EQ(Reasons(rec),
            (std::vector<std::string>{
                "g-1: intent is an TEVU governance event, not a decision about an effect",
                "i-foreign: no receipt for intent",
                "i-ok: duplicate rail evidence for intent",
            }));
  // The piece at 31 was used for the confirmation, so the one at 40 is the duplicate although it
  // came first in the input.
  EXPECT_EQ(rec.unmatched_rail[2].evidence.source, "late");
  EXPECT_EQ(rec.anomalies, std::vector<std::string>{
                               "receipt records rail confirmation with no matching rail evidence"});
  EXPECT_EQ(OrphanReasons(rec),
            (std::vector<std::string>{
                "r-gov: intent is an TEVU governance event, not a decision about an effect",
                "r-stray: no record for intent",
            }));
}

// The mixed journal many times over, each copy under intent ids of its own:
// enough decisions and receipts that they are judged on several threads,
// and every figure, reason and order is the single copy's, scaled.
TEST(Reconcile, ManyCopiesOfTheMixedJournalScaleItsFigures) {
  constexpr int kCopies = 300;
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<RailEvidence> rail;
  std::vector<std::string> orphans;
  for (int k = 0; k < kCopies; ++k) {
    char tag[8];
    // The zero padding matters for the orphan order. Without it "r-gov-1:" would sort after
    // "r-gov-10:", as ':' is above the digits, while the intent ids "g-1-1" and "g-1-10" sort the
    // other way round. The longest tag, "-299", takes five of the eight bytes with its terminator.
    std::snprintf(tag, sizeof tag, "-%03d", k);
    auto id = [&tag](const char* name) { return std::string(name) + tag; };
    records.push_back(Rec(id("i-ok")));
    records.push_back(Rec(id("i-unconfirmed")));
    records.push_back(Rec(id("i-passthrough")));
    records.push_back(Rec(id("i-denied"), false));
    records.push_back(Rec(id("i-ok")));  // a repeat: authorized, never executed
    records.push_back(Governance(id("g-1")));
    receipts.push_back(Rcpt(id("r-ok"), id("i-ok")));
    receipts.push_back(Rcpt(id("r-unconfirmed"), id("i-unconfirmed")));
    receipts.push_back(Rcpt(id("r-pass"), id("i-passthrough"), "pass_through"));
    receipts.push_back(Rcpt(id("r-gov"), id("g-1")));
    receipts.push_back(Rcpt(id("r-stray"), id("i-nowhere")));
    // The record of i-denied belongs to acme and this receipt to beta, so it is an orphan although
    // its intent id is known.
    receipts.push_back(Rcpt(id("r-other"), id("i-denied"), "inline", "beta"));
    rail.push_back(Ev(id("i-ok"), "E-" + id("i-ok")));
    rail.push_back(Ev(id("i-denied"), "E-" + id("i-denied")));
    orphans.push_back(id("r-gov") +
                      ": intent is an TEVU governance event, not a decision about an effect");
    orphans.push_back(id("r-other") + ": receipt tenant differs from the record tenant");
    orphans.push_back(id("r-stray") + ": no record for intent");
  }
  Reconciliation rec = ReconcileDetailed(records, receipts, rail);
  const Report& r = rec.report;
  ExpectInvariants(r);
  EXPECT_EQ(r.decisions, 5 * kCopies);
  EXPECT_EQ(r.denied, kCopies);
  EXPECT_EQ(r.authorized, 4 * kCopies);
  EXPECT_EQ(r.executed, 2 * kCopies);
  EXPECT_EQ(r.rail_confirmed, kCopies);
  EXPECT_EQ(r.unclassified, 2 * kCopies);
  EXPECT_EQ(r.observed, kCopies);
  EXPECT_EQ(r.governance_events, kCopies);
  EXPECT_EQ(rec.ObservationalCount(), kCopies);
  // The evidence for a denied decision confirms the other tenant's receipt,
  // not the decision.
  EXPECT_EQ(rec.anomalies,
            (std::vector<std::string>{
                "receipt records rail confirmation with no matching rail evidence"}));
  // Orphans come back by intent id, then receipt id. Sorting the lines by receipt id gives the
  // same order here because r-gov, r-other and r-stray go with g-1, i-denied and i-nowhere, which
  // sort alike.
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(OrphanReasons(rec), orphans);
}

// Lists left out of an initializer are empty, and that is still an expectation: a case that names
// no unmatched evidence, anomalies or orphans fails if one appears.
struct Case {
  const char* name;
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<RailEvidence> rail;
  // decisions, authorized, executed, rail_confirmed, unclassified, observed, basis points
  std::vector<int64_t> figures;
  std::vector<std::string> unmatched;
  std::vector<std::string> anomalies;
  std::vector<std::string> orphans;
};

// Takes the receipt by value and returns the edited copy, so a variant can be written inside an
// initializer list. The plain function pointer accepts only lambdas that capture nothing.
Receipt With(Receipt r, void (*edit)(Receipt&)) {
  edit(r);
  return r;
}

// Built once and shared by both tests that walk it, so callers copy an entry before changing it. A
// new case must also hold when copied under suffixed ids next to the others; it may therefore not
// depend on being the sole tenant or on the whole journal's ratio.
const std::vector<Case>& EdgeCases() {
  // Two receipts of equal id and instant that differ in effect id cancel out: the decision is
  // unclassified, and a later receipt does not revive it. If they differ in rail_confirmed, the
  // unconfirmed one stands. Evidence carries no tenant, so an intent id held by two tenants is
  // confirmed for neither. In the joined-key case, tenant "acme" with intent "x\x1fa" and tenant
  // "acme\x1fx" with intent "a" concatenate to the same bytes around a \x1f, so a key made by
  // joining would wrongly pair them. That literal is split because "\x1fa" would read as one
  // longer hex escape.
  static const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {0, 0, 0, 0, 0, 0, 0}, {}, {}, {}},
      {"confirmed", {Rec("a")}, {Rcpt("r", "a")}, {Ev("a", "E-a")}, {1, 1, 1, 1, 0, 0, 10000}},
      {"no evidence",
       {Rec("a")},
       {Rcpt("r", "a")},
       {},
       {1, 1, 1, 0, 0, 0, 0},
       {},
       {"receipt records rail confirmation with no matching rail evidence"}},
      {"other effect id",
       {Rec("a")},
       {Rcpt("r", "a")},
       {Ev("a", "E-other")},
       {1, 1, 1, 0, 0, 0, 0},
       {"a: rail effect id does not match the receipt"},
       {"receipt records rail confirmation with no matching rail evidence"}},
      {"receipt without effect id",
       {Rec("a")},
       {With(Rcpt("r", "a"), [](Receipt& r) { r.effect_id.clear(); })},
       {Ev("a", "")},
       {1, 1, 1, 0, 0, 0, 0},
       {"a: receipt records no rail effect id"},
       {"receipt records rail confirmation with no matching rail evidence"}},
      {"empty custody is observed",
       {Rec("a")},
       {Rcpt("r", "a", "")},
       {Ev("a", "E-a")},
       {1, 1, 0, 0, 1, 1, 0}},
      {"unknown custody is observed",
       {Rec("a")},
       {Rcpt("r", "a", "vaulted")},
       {},
       {1, 1, 0, 0, 1, 1, 0}},
      {"denied but confirmed",
       {Rec("a", false)},
       {Rcpt("r", "a")},
       {Ev("a", "E-a")},
       {1, 0, 0, 0, 0, 0, 0},
       {},
       {"rail evidence confirms an effect for a decision the gateway denied"}},
      {"execution not recorded as confirmed",
       {Rec("a")},
       {With(Rcpt("r", "a"), [](Receipt& r) { r.rail_confirmed = false; })},
       {Ev("a", "E-a")},
       {1, 1, 1, 0, 0, 0, 0},
       {"a: receipt does not record rail confirmation"},
       {"rail evidence matches an execution the receipt does not record as confirmed"}},
      {"minted unused",
       {Rec("a")},
       {With(Rcpt("r", "a"), [](Receipt& r) { r.class_ = EffectClass::kMintedUnused; })},
       {Ev("a", "E-a")},
       {1, 1, 0, 0, 1, 0, 0},
       {"a: receipt does not record an execution"}},
      {"repeated record",
       {Rec("a"), Rec("a")},
       {Rcpt("r", "a")},
       {Ev("a", "E-a")},
       {2, 2, 1, 1, 1, 0, 5000}},
      {"tied conflict",
       {Rec("a")},
       {Rcpt("r", "a"), With(Rcpt("r", "a"), [](Receipt& r) { r.effect_id = "E-b"; })},
       {Ev("a", "E-a")},
       {1, 1, 0, 0, 1, 0, 0},
       {"a: no receipt for intent"}},
      {"a receipt after a tied conflict stays out",
       {Rec("a")},
       {Rcpt("r", "a"), With(Rcpt("r", "a"), [](Receipt& r) { r.effect_id = "E-b"; }),
        With(Rcpt("r3", "a"), [](Receipt& r) { r.issued_at = At(25); })},
       {Ev("a", "E-a")},
       {1, 1, 0, 0, 1, 0, 0},
       {"a: no receipt for intent"}},
      {"tie of different strengths settles on the weaker",
       {Rec("a")},
       {Rcpt("r", "a"), With(Rcpt("r", "a"), [](Receipt& r) { r.rail_confirmed = false; })},
       {Ev("a", "E-a")},
       {1, 1, 1, 0, 0, 0, 0},
       {"a: receipt does not record rail confirmation"},
       {"rail evidence matches an execution the receipt does not record as confirmed"}},
      {"later receipt wins",
       {Rec("a")},
       {With(Rcpt("r2", "a"), [](Receipt& r) { r.class_ = EffectClass::kMintedUnused; }),
        With(Rcpt("r1", "a"), [](Receipt& r) { r.issued_at = At(25); })},
       {Ev("a", "E-a")},
       {1, 1, 1, 1, 0, 0, 10000}},
      {"one intent id under two tenants",
       {Rec("a"), Rec("a", true, "beta")},
       {Rcpt("r1", "a"), Rcpt("r2", "a", "inline", "beta")},
       {Ev("a", "E-a")},
       {2, 2, 2, 0, 0, 0, 0},
       {"a: no receipt for intent"},
       {"receipt records rail confirmation with no matching rail evidence"}},
      {"receipt of another tenant",
       {Rec("a")},
       {Rcpt("r", "a", "inline", "beta")},
       {},
       {1, 1, 0, 0, 1, 0, 0},
       {},
       {},
       {"r: receipt tenant differs from the record tenant"}},
      {"tenant and intent ids that join to one key",
       {Rec("x\x1f"
            "a")},
       {Rcpt("r", "a", "inline",
             "acme\x1f"
             "x")},
       {},
       {1, 1, 0, 0, 1, 0, 0},
       {},
       {},
       {"r: receipt tenant differs from the record tenant"}},
      {"execution-control receipt is never an orphan",
       {},
       {With(Rcpt("c", "z"), [](Receipt& r) { r.execution_state = "claimed"; })},
       {},
       {0, 0, 0, 0, 0, 0, 0}},
      {"two of three",
       {Rec("a"), Rec("b"), Rec("c")},
       {Rcpt("ra", "a"), Rcpt("rb", "b")},
       {Ev("a", "E-a"), Ev("b", "E-b")},
       {3, 3, 2, 2, 1, 0, 6666}},
      {"only governance",
       {Governance("g")},
       {Rcpt("r", "g")},
       {Ev("g", "E-g")},
       {0, 0, 0, 0, 0, 0, 0},
       {"g: intent is an TEVU governance event, not a decision about an effect"},
       {},
       {"r: intent is an TEVU governance event, not a decision about an effect"}},
  };
  return cases;
}

TEST(Reconcile, EdgeCases) {
  for (const Case& c : EdgeCases()) {
    // Names the failing case in each message, since all cases share the same expectation lines.
    SCOPED_TRACE(c.name);
    Reconciliation rec = ReconcileDetailed(c.records, c.receipts, c.rail);
    const Report& r = rec.report;
    ExpectInvariants(r);
    EXPECT_EQ((std::vector<int64_t>{r.decisions, r.authorized, r.executed, r.rail_confirmed,
                                    r.unclassified, r.observed, r.coverage_basis_points}),
              c.figures);
    EXPECT_EQ(rec.ObservationalCount(), r.observed);
    // An empty list is not the same as a confirmation: evidence that meets an observed receipt or
    // a denied decision is used up without an entry here, while rail_confirmed stays 0.
    EXPECT_EQ(Reasons(rec), c.unmatched);
    EXPECT_EQ(rec.anomalies, c.anomalies);
    EXPECT_EQ(OrphanReasons(rec), c.orphans);
  }
}

// "a: reason" with `suffix` after the id.
std::string Suffixed(const std::string& line, const std::string& suffix) {
  // The first ": " ends the id, so "a: no receipt for intent" with "-3-7" becomes "a-3-7: no
  // receipt for intent". A line without ": " would make substr throw.
  const size_t colon = line.find(": ");
  return line.substr(0, colon) + suffix + line.substr(colon);
}

// Every edge case many times over in one reconciliation, each copy under
// ids of its own: the tables are then filled on several threads, a key's
// entries in one shard and an intent id's in another, and each copy must
// still be judged as the case alone is.
TEST(Reconcile, EveryEdgeCaseAtScaleIsJudgedAsAlone) {
  constexpr int kCopies = 150;
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<RailEvidence> rail;
  // The six counts add up over the copies. The seventh figure of a case, the basis points, is a
  // ratio and cannot be summed, so it is worked out again from the totals.
  std::vector<int64_t> figures(6);
  std::vector<std::string> unmatched, anomalies, orphans;
  for (int k = 0; k < kCopies; ++k) {
    for (size_t c = 0; c < EdgeCases().size(); ++c) {
      const Case& edge = EdgeCases()[c];
      // The case index is needed as well as the copy number, because nearly all cases use the
      // intent id "a". Being appended at the end, the suffix keeps the joined-key case colliding
      // as before.
      const std::string suffix = "-" + std::to_string(c) + "-" + std::to_string(k);
      for (AuditRecord r : edge.records) {
        r.intent.intent_id = r.intent.intent_id.str() + suffix;
        records.push_back(std::move(r));
      }
      for (Receipt r : edge.receipts) {
        // The effect id is left as it was, like that of the evidence, so pairs that matched still
        // match and those that differed still differ. Receipts of one copy get the same suffix,
        // which keeps the ties tied.
        r.intent_id = r.intent_id.str() + suffix;
        r.receipt_id = r.receipt_id.str() + suffix;
        receipts.push_back(std::move(r));
      }
      for (RailEvidence e : edge.rail) {
        e.intent_id += suffix;
        rail.push_back(std::move(e));
      }
      for (size_t f = 0; f < figures.size(); ++f) figures[f] += edge.figures[f];
      for (const std::string& u : edge.unmatched) unmatched.push_back(Suffixed(u, suffix));
      for (const std::string& o : edge.orphans) orphans.push_back(Suffixed(o, suffix));
      anomalies.insert(anomalies.end(), edge.anomalies.begin(), edge.anomalies.end());
    }
  }
  // Anomalies are reported once each and sorted, however many copies raise them, so the collected
  // list is brought to the same form.
  std::sort(anomalies.begin(), anomalies.end());
  anomalies.erase(std::unique(anomalies.begin(), anomalies.end()), anomalies.end());
  Reconciliation rec = ReconcileDetailed(records, receipts, rail);
  const Report& r = rec.report;
  ExpectInvariants(r);
  EXPECT_EQ((std::vector<int64_t>{r.decisions, r.authorized, r.executed, r.rail_confirmed,
                                  r.unclassified, r.observed}),
            figures);
  // Per copy the table holds 22 decisions with 5 confirmed, so 150 copies give 750 * 10000 / 3300
  // = 2272, floored.
  EXPECT_EQ(r.coverage_basis_points, figures[3] * 10000 / figures[0]);
  EXPECT_EQ(rec.anomalies, anomalies);
  std::vector<std::string> got_unmatched = Reasons(rec), got_orphans = OrphanReasons(rec);
  // The expected lines were gathered copy by copy, not in the order of the result, so both sides
  // are sorted and this test says nothing about order.
  std::sort(got_unmatched.begin(), got_unmatched.end());
  std::sort(unmatched.begin(), unmatched.end());
  std::sort(got_orphans.begin(), got_orphans.end());
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(got_unmatched, unmatched);
  EXPECT_EQ(got_orphans, orphans);
}

// Enough evidence that it is judged on several threads, given newest first:
// each intent's earliest matching piece confirms it, and the rest come back
// unmatched in the evidence's sorted order (intent id, then instant), each
// with its own reason.
TEST(Reconcile, EvidenceAtScaleIsTakenInItsSortedOrder) {
  constexpr int kIntents = 400;
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<RailEvidence> rail;
  std::vector<std::string> unmatched;
  for (int i = 0; i < kIntents; ++i) {
    char id[16];
    // Padded to four digits so that the byte order of the ids is the order of the loop, and the
    // expected list can be built without sorting it.
    std::snprintf(id, sizeof id, "i-%04d", i);
    records.push_back(Rec(id));
    receipts.push_back(Rcpt(std::string("r-") + id, id));
    rail.push_back(Ev(id, std::string("E-") + id, 30));
    rail.push_back(Ev(id, "E-wrong", 31));
    rail.push_back(Ev(id, std::string("E-") + id, 32));
    unmatched.push_back(std::string(id) + ": rail effect id does not match the receipt");
    unmatched.push_back(std::string(id) + ": duplicate rail evidence for intent");
  }
  // "i-none" sorts after "i-0399", as 'n' is above the digits, so its line belongs at the very
  // end.
  rail.push_back(Ev("i-none", "E-none"));
  unmatched.push_back("i-none: no receipt for intent");
  // Puts the piece at 32 ahead of the one at 30 for each intent. Taken in input order, the later
  // one would confirm and the earlier would be the duplicate.
  std::reverse(rail.begin(), rail.end());
  Reconciliation rec = ReconcileDetailed(records, receipts, rail);
  EXPECT_EQ(rec.report.rail_confirmed, kIntents);
  EXPECT_EQ(Reasons(rec), unmatched);
  ASSERT_EQ(rec.unmatched_rail.size(), unmatched.size());
  // Entry 1 is the duplicate of i-0000. Its instant proves that the piece at 30 was the one used,
  // which the reason text alone cannot show.
  EXPECT_TRUE(rec.unmatched_rail[1].evidence.confirmed_at.Equal(At(32)));
  EXPECT_TRUE(rec.anomalies.empty());
}

TEST(Reconcile, TenantsAndPeriod) {
  // The first span is typed to pick the overload; with {} there too, the span of values and the
  // span of pointers would fit equally well.
  Reconciliation none = ReconcileDetailed(std::span<const AuditRecord>(), {}, {});
  EXPECT_TRUE(none.tenants.empty());
  EXPECT_TRUE(none.report.period_start.IsZero());
  EXPECT_TRUE(none.report.period_end.IsZero());

  // The same instant as At(100) but carrying an offset of one hour; the period must come back with
  // offset 0.
  AuditRecord shifted = Rec("a");
  shifted.decision.decided_at = At(100).In(3600);
  // With decided_at cleared and sealed_at never set, the decision is placed at requested_at, the
  // last fallback, and At(1) opens the period.
  AuditRecord requested = Rec("b", true, "beta");
  requested.decision.decided_at = base::Time();
  requested.intent.requested_at = At(1);
  const std::vector<AuditRecord> records{shifted, requested, Governance("g")};
  // This receipt matches no record, yet its tenant still counts among the tenants. With more than
  // one, the report's tenant_id stays empty.
  const std::vector<Receipt> receipts{Rcpt("r", "x", "inline", "gamma")};
  Reconciliation two = ReconcileDetailed(records, receipts, {});
  EXPECT_EQ(two.tenants, (std::vector<std::string>{"acme", "beta", "gamma"}));
  EXPECT_EQ(two.report.tenant_id, "");
  EXPECT_EQ(two.report.period_start, At(1));
  EXPECT_EQ(two.report.period_end, At(100));
  EXPECT_EQ(two.report.period_end.Offset(), 0);

  // Enough lines to be read on several threads: the earliest and latest
  // instants lie inside the run, and each tenant only in one stretch of it.
  std::vector<AuditRecord> many;
  std::vector<Receipt> many_receipts;
  for (int i = 0; i < 20000; ++i) {
    AuditRecord rec = Rec("i-" + std::to_string(i), true, i < 15000 ? "acme" : "beta");
    // Ordinary instants lie between 1000 and 1096, so the two set below are the only extremes.
    // Neither is at an end of the input, so a scan that drops or fails to merge an inner stretch
    // misses one.
    rec.decision.decided_at = At(1000 + i % 97);
    if (i == 7777) rec.decision.decided_at = At(5).In(-7200);
    if (i == 12345) rec.decision.decided_at = At(9000);
    many.push_back(std::move(rec));
    many_receipts.push_back(Rcpt("r-" + std::to_string(i), "i-" + std::to_string(i), "inline",
                                 i >= 3000 && i < 3500 ? "delta" : "acme"));
  }
  Reconciliation spread = ReconcileDetailed(many, many_receipts, {});
  EXPECT_EQ(spread.tenants, (std::vector<std::string>{"acme", "beta", "delta"}));
  EXPECT_EQ(spread.report.period_start, At(5));
  EXPECT_EQ(spread.report.period_end, At(9000));
}

TEST(Reconcile, LeavesItsInputsAlone) {
  // Given out of id order on purpose: sorting the inputs in place would change them and be
  // noticed.
  std::vector<AuditRecord> records = {Rec("b"), Rec("a")};
  std::vector<Receipt> receipts = {Rcpt("r2", "b"), Rcpt("r1", "a")};
  std::vector<RailEvidence> rail = {Ev("b", "E-b"), Ev("a", "E-a")};
  auto records_copy = records;
  auto receipts_copy = receipts;
  Reconcile(records, receipts, rail);
  EXPECT_EQ(records, records_copy);
  EXPECT_EQ(receipts, receipts_copy);
  // Looking at the first id is enough here, since sorted evidence would start with "a".
  EXPECT_EQ(rail[0].intent_id, "b");
}

// Gives the contents of the file, or its path when TEVU_REGENERATE_TESTDATA is set, for the caller
// to write to. The default directory is relative, so without TEVU_TESTDATA the test has to run
// where that path resolves.
std::string Golden(const std::string& name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::string path = base::fs::Join(dir != nullptr ? dir : "internal/coverage/testdata", name);
  if (std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr) return path;
  base::Result<std::string> text = base::fs::ReadFile(path);
  // EXPECT and not ASSERT, because a fatal assertion can be used only in a function returning
  // void. A failed read is recorded and yields an empty string.
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

TEST(Attestation, BytesAreFixed) {
  Report r;
  r.tenant_id = "acme";
  // Carries a two-hour offset, while the document must show the instant in UTC with a Z.
  r.period_start = base::Time::Unix(1735787045, 0).In(7200);  // 2025-01-02T03:04:05Z
  r.period_end = base::Time::Unix(1735787045, 500000000);
  r.decisions = 7;
  r.denied = 1;
  r.authorized = 6;
  r.executed = 4;
  r.rail_confirmed = 3;
  r.unclassified = 2;
  r.observed = 1;
  r.governance_events = 2;
  r.identity_bearer = 4;
  r.identity_mtls = 2;
  r.identity_unrecorded = 1;
  // The figures form a consistent report: 7 = 1 + 6, 6 = 4 + 2, and 3 * 10000 / 7 = 4285, floored.
  r.coverage_basis_points = 4285;
  base::Result<std::string> doc = r.Attestation();
  ASSERT_TRUE(doc);
  if (const char* regen = std::getenv("TEVU_REGENERATE_TESTDATA"); regen != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(Golden("attestation.json"), *doc, 0644));
  }
  EXPECT_EQ(*doc, Golden("attestation.json"));
  EXPECT_EQ(*r.Attestation(), *doc);
  EXPECT_NE(doc->back(), '\n');
  EXPECT_NE(doc->find("\"period_start\":\"2025-01-02T03:04:05Z\""), std::string::npos);
  // Half a second is written as ".5", without trailing zeros; the whole second of period_start has
  // no fraction at all.
  EXPECT_NE(doc->find("\"period_end\":\"2025-01-02T03:04:05.5Z\""), std::string::npos);
  // Not a field of Report but derived from two of them: executed 4 less rail_confirmed 3.
  EXPECT_NE(doc->find("\"executed_unconfirmed\":1,"), std::string::npos);
  EXPECT_NE(doc->find("intent.kind is \\\"action\\\""), std::string::npos);
}

TEST(Attestation, EmptyReportKeepsEveryKey) {
  base::Result<std::string> doc = Report{}.Attestation();
  ASSERT_TRUE(doc);
  base::Result<base::json::Value> v = base::json::ParseOne(*doc);
  ASSERT_TRUE(v) << v.error().Message();
  std::vector<std::string> keys;
  for (const auto& m : v->object()) keys.push_back(m.key);
  // The keys are in byte order and present even when their values are zero or empty. Adding,
  // renaming or dropping one changes the document's form, not just its figures.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "authorized",          "bucket_identity",  "coverage_basis_points",
                      "coverage_definition", "decisions",        "denied",
                      "does_not_prove",      "executed",         "executed_unconfirmed",
                      "governance_events",   "identity_sources", "observed",
                      "period_end",          "period_start",     "population",
                      "rail_confirmed",      "rail_evidence",    "schema",
                      "tenant_id",           "unclassified"}));
  EXPECT_NE(doc->find("\"tenant_id\":\"\""), std::string::npos);
  EXPECT_NE(doc->find("\"period_start\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(doc->find("\"identity_sources\":{\"bearer\":0,\"mtls\":0,\"partition_identity\":"),
            std::string::npos);
  EXPECT_NE(doc->find("\"rail_evidence\":{\"explanation\":"), std::string::npos);
  EXPECT_EQ(DoesNotProve().size(), 8u);
  EXPECT_EQ(DoesNotProve().back(),
            "it does not cover decisions, tenants or time outside the period named above");
}

TEST(Report, WrittenWholeUsesItsFieldNames) {
  // Fields not named keep their defaults, so this report breaks the sums ExpectInvariants checks.
  // Encoding writes the fields as they stand.
  Report r{.tenant_id = "acme", .decisions = 3, .rail_confirmed = 2, .coverage_basis_points = 6666};
  base::Result<std::string> doc = base::json::Encode(r);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            "{\"TenantID\":\"acme\",\"PeriodStart\":\"0001-01-01T00:00:00Z\",\"PeriodEnd\":"
            "\"0001-01-01T00:00:00Z\",\"Decisions\":3,\"Denied\":0,\"Authorized\":0,\"Executed\":0,"
            "\"RailConfirmed\":2,\"Unclassified\":0,\"Observed\":0,\"GovernanceEvents\":0,"
            "\"IdentityBearer\":0,\"IdentityMTLS\":0,\"IdentityUnrecorded\":0,"
            "\"CoverageBasisPoints\":6666}");
  base::Result<Report> back = base::json::Decode<Report>(*doc);
  ASSERT_TRUE(back);
  // Encodes the decoded report again and compares text, which covers all the fields at once
  // without needing an equality on Report.
  EXPECT_EQ(*base::json::Encode(*back), *doc);
  EXPECT_DOUBLE_EQ(r.CoveragePercent(), 66.66);
}

}  // namespace
}  // namespace tevu::coverage
