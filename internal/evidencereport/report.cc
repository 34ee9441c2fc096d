/*
 * Decides what an evidence report may claim, from a verifier result and an optional coverage
 * attestation. Checks restates the verifier's findings as rows, AttestationProblems tests the
 * attestation's figures against each other and against the export's tenant, and Verified joins
 * both into one verdict. NotEstablished lists the limits of that verdict, chosen by the key
 * source, the anchors and the presence of an attestation. The functions keep no state between
 * calls and accept a null report. Texts they return can contain raw values from the input files,
 * so whoever displays them has to escape them.
 */
#include "internal/evidencereport/report.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/evidencereport/internal_text.h"

namespace tevu::evidencereport {

using base::text::Sprintf;

// The parameter is unnamed because its type alone selects this overload. The codec is built on the
// first call and lives until the program ends, so the returned reference stays valid. The quoted
// names are the keys of the JSON document: a member can be renamed freely, but changing its key
// changes the format.
const base::json::RecordCodec<Attestation>& JsonCodec(const Attestation*) {
  static const base::json::RecordCodec<Attestation> codec(
      "evidence.Attestation", {
                                  {"schema", &Attestation::schema},
                                  {"tenant_id", &Attestation::tenant_id},
                                  {"period_start", &Attestation::period_start},
                                  {"period_end", &Attestation::period_end},
                                  {"decisions", &Attestation::decisions},
                                  {"denied", &Attestation::denied},
                                  {"authorized", &Attestation::authorized},
                                  {"executed", &Attestation::executed},
                                  {"executed_unconfirmed", &Attestation::executed_unconfirmed},
                                  {"rail_confirmed", &Attestation::rail_confirmed},
                                  {"unclassified", &Attestation::unclassified},
                                  {"observed", &Attestation::observed},
                                  {"coverage_basis_points", &Attestation::coverage_basis_points},
                                  {"coverage_definition", &Attestation::coverage_definition},
                                  {"population", &Attestation::population},
                                  {"bucket_identity", &Attestation::bucket_identity},
                                  {"governance_events", &Attestation::governance_events},
                                  {"does_not_prove", &Attestation::does_not_prove},
                              });
  return codec;
}

namespace internal {

std::string KeySourceText(std::string_view source, std::string_view key_path) {
  // An embedded key gets the weaker wording because whoever made the export also chose that key.
  // The path is used for a supplied key and ignored otherwise.
  if (source == "embedded") {
    return "key taken from the export itself: internal consistency only, not proof of who signed";
  }
  if (source == "supplied") {
    std::string text = "supplied out of band";
    if (!key_path.empty()) text += " from " + std::string(key_path);
    return text;
  }
  if (source.empty()) return "no key was available";
  // An unknown source word is passed through unchanged, so the result can be text from outside
  // this code.
  return std::string(source);
}

// Either sign is enough: a listed gap counts even when the flag is false, and the flag counts even
// when no range is listed.
bool Gapped(const verifier::VerifyResult& r) { return r.gapped || !r.gaps.empty(); }

std::string CompletenessDetail(const verifier::VerifyResult& r) {
  if (!Gapped(r))
    return "the export contains every sequence in its range; no retention gap is present";
  // The flag is set but no range is known, so the text reports the gap without numbers instead of
  // printing an empty pair of brackets.
  if (r.gaps.empty()) {
    return "the export is internally consistent but not complete: a retention gap is present";
  }
  // Gaps of 3 to 5 and of 9 alone become "3..5, 9..9", and the sentence then counts 2 ranges. It
  // counts ranges and not missing entries, of which there are four here.
  std::string ranges;
  for (const verifier::GapView& g : r.gaps) {
    if (!ranges.empty()) ranges += ", ";
    ranges += Sprintf("%d..%d", g.from_sequence, g.to_sequence);
  }
  return Sprintf(
      "the export is internally consistent but not complete: %d sequence range(s) are absent and "
      "named by tombstones (%s)",
      r.gaps.size(), ranges);
}

std::string Verdict(bool ok) { return ok ? "OK" : "FAILED"; }

// Converting to UTC first makes the same instant print the same way whatever zone it was read in.
std::string TimeText(const base::Time& t) { return t.UTC().Format(base::kRFC3339Nano); }

}  // namespace internal

namespace {

using internal::Verdict;

std::string CompletenessVerdict(const verifier::VerifyResult& r) {
  return internal::Gapped(r) ? "FAILED" : "OK";
}

std::string AnchorVerdict(const verifier::VerifyResult& r) {
  // A bad anchor fails the row. Having no anchors at all is only a WARNING, since nothing was
  // wrong and nothing was shown; NotEstablished spells out what that leaves open.
  if (!r.anchors_ok) return "FAILED";
  return r.anchor_count > 0 ? "OK" : "WARNING";
}

std::string TenantProblem(const verifier::VerifyResult* r, const Attestation& a) {
  // An empty string means no problem. A mismatch needs two names to compare, so a missing result
  // or a tenant left blank on either side is not reported.
  if (r == nullptr || a.tenant_id.empty() || r->tenant_id.empty() || a.tenant_id == r->tenant_id) {
    return "";
  }
  return Sprintf(
      "attestation names tenant %q and the export names tenant %q; the figures describe a "
      "different population than the one verified",
      a.tenant_id, r->tenant_id);
}

}  // namespace

bool Verified(const Report* r) {
  if (r == nullptr || r->result == nullptr) return false;
  const verifier::VerifyResult& v = *r->result;
  // The individual flags are required as well as v.ok, so a result that claims success with a
  // failed part is still refused. An absent attestation has no problems and does not stand in the
  // way, but a faulty one fails the whole report even when the export itself is in order. Missing
  // anchors are not tested here.
  return v.ok && v.chain_ok && v.root_ok && v.signature_ok && !internal::Gapped(v) &&
         AttestationProblems(r).empty();
}

std::vector<Check> Checks(const Report* r) {
  if (r == nullptr || r->result == nullptr) {
    return {{"export", "NOT RUN", "no verification result was available"}};
  }
  const verifier::VerifyResult& v = *r->result;
  // The rows cover the export alone. A report that fails just because of its attestation can show
  // OK in every row here, and the reason then comes from AttestationProblems. The schema text and
  // the key source are put in raw.
  return {
      {"export schema", v.schema == verifier::kExportSchema ? "OK" : "FAILED", v.schema},
      {"entry hash chain", Verdict(v.chain_ok),
       Sprintf("%d entries (sequences %d..%d, header declares %d); each entry's canonical bytes, "
               "its leaf and its link to the previous entry were recomputed",
               v.entry_count, v.first_sequence, v.last_sequence, v.declared_entry_count)},
      {"merkle root", Verdict(v.root_ok),
       Sprintf("the root was recomputed over the %d leaves and compared with the root in the "
               "signed tree head",
               v.entry_count)},
      {"head signature", Verdict(v.signature_ok),
       "Ed25519 over the canonical head payload (" +
           internal::KeySourceText(v.key_source, r->key_path) + ")"},
      {"completeness", CompletenessVerdict(v), internal::CompletenessDetail(v)},
      {"anchors", AnchorVerdict(v),
       Sprintf("%d anchor(s), %d verified, %d external timestamp(s) of which %d independent, %d "
               "witness countersignature(s), %d independent",
               v.anchor_count, v.anchors_verified, v.timestamps_checked, v.timestamps_independent,
               v.witnesses_verified, v.independent_witnesses)},
  };
}

std::vector<std::string> AttestationProblems(const Report* r) {
  std::vector<std::string> out;
  // An empty list means that nothing was found wrong, which is also the answer when there is no
  // attestation. Verified relies on that.
  if (r == nullptr || r->attestation == nullptr) return out;
  const Attestation& a = *r->attestation;
  // A wrong schema does not stop the other tests: problems are collected, so that the reader sees
  // them together.
  if (a.schema != "tevu/coverage-attestation/1") {
    out.push_back(
        Sprintf("attestation schema is %q, want %q", a.schema, "tevu/coverage-attestation/1"));
  }
  if (std::string p = TenantProblem(r->result, a); !p.empty()) out.push_back(p);
  // The zero time stands for an unset end, so the order is tested when both ends are given. A
  // period that starts and ends at the same instant is accepted.
  if (!a.period_start.IsZero() && !a.period_end.IsZero() && a.period_end.Before(a.period_start)) {
    out.push_back(Sprintf("attestation period ends (%s) before it starts (%s)",
                          a.period_end.UTC().Format(base::kRFC3339),
                          a.period_start.UTC().Format(base::kRFC3339)));
  }
  // The figures come from outside: every sum is checked, so an overflow is a
  // problem of the document, never undefined behaviour here (the builtins
  // leave the wrapped value, which is what the messages print).
  int64_t difference = 0;
  // With 7 executed and 4 confirmed, executed_unconfirmed has to be 3. More confirmed than
  // executed is reported by itself, because the difference would be negative and a second message
  // about it would add nothing. The subtraction can still overflow when rail_confirmed is
  // negative, and that counts as a mismatch too.
  if (a.executed < a.rail_confirmed) {
    out.push_back(
        Sprintf("rail_confirmed (%d) exceeds executed (%d)", a.rail_confirmed, a.executed));
  } else if (__builtin_sub_overflow(a.executed, a.rail_confirmed, &difference) ||
             a.executed_unconfirmed != difference) {
    out.push_back(Sprintf("executed_unconfirmed is %d but executed - rail_confirmed is %d",
                          a.executed_unconfirmed, difference));
  }
  if (std::pair<bool, std::string> p = PartitionHolds(&a); !p.first) {
    // Adds in unsigned arithmetic, where wrapping is defined. Without an overflow this equals the
    // ordinary sum, so the message shows the same number as the detail from PartitionHolds.
    int64_t sum = static_cast<int64_t>(
        static_cast<uint64_t>(a.denied) + static_cast<uint64_t>(a.unclassified) +
        static_cast<uint64_t>(a.executed_unconfirmed) + static_cast<uint64_t>(a.rail_confirmed));
    out.push_back(Sprintf(
        "the partition does not hold: denied(%d) + unclassified(%d) + executed_unconfirmed(%d) + "
        "rail_confirmed(%d) = %d, but decisions is %d",
        a.denied, a.unclassified, a.executed_unconfirmed, a.rail_confirmed, sum, a.decisions));
  }
  // With no decisions there is nothing to divide by, and the document is then expected to state 0
  // basis points.
  int64_t expected = 0;
  if (a.decisions > 0) {
    int64_t scaled = 0;
    if (__builtin_mul_overflow(a.rail_confirmed, int64_t{10000}, &scaled)) {
      // No count that fits the document can be this large and floor to the
      // stated figure, so the figure is wrong whatever it says.
      out.push_back(Sprintf(
          "coverage_basis_points is %d but rail_confirmed(%d)*10000/decisions(%d) overflows",
          a.coverage_basis_points, a.rail_confirmed, a.decisions));
      // Without a product there is no expected value to compare, so the last test is skipped.
      return out;
    }
    // Integer division drops the remainder: 2 confirmed of 3 decisions is 20000 / 3 = 6666. A
    // document that rounds up to 6667 is reported.
    expected = scaled / a.decisions;
  }
  if (expected != a.coverage_basis_points) {
    out.push_back(
        Sprintf("coverage_basis_points is %d but rail_confirmed(%d)*10000/decisions(%d) floors to "
                "%d",
                a.coverage_basis_points, a.rail_confirmed, a.decisions, expected));
  }
  return out;
}

std::pair<bool, std::string> PartitionHolds(const Attestation* a) {
  if (a == nullptr) return {false, "no attestation"};
  int64_t sum = 0;
  // The chain stops at the first addition that overflows, which leaves sum without the later
  // terms. That is why the total is computed again below before it is printed.
  bool overflow = __builtin_add_overflow(a->denied, a->unclassified, &sum) ||
                  __builtin_add_overflow(sum, a->executed_unconfirmed, &sum) ||
                  __builtin_add_overflow(sum, a->rail_confirmed, &sum);
  if (overflow) {
    sum = static_cast<int64_t>(
        static_cast<uint64_t>(a->denied) + static_cast<uint64_t>(a->unclassified) +
        static_cast<uint64_t>(a->executed_unconfirmed) + static_cast<uint64_t>(a->rail_confirmed));
  }
  std::string detail = Sprintf(
      "denied(%d) + unclassified(%d) + executed_unconfirmed(%d) + rail_confirmed(%d) = %d, "
      "decisions = %d",
      a->denied, a->unclassified, a->executed_unconfirmed, a->rail_confirmed, sum, a->decisions);
  // An overflow fails the partition even if the wrapped sum happens to equal decisions. The detail
  // is returned either way, because both renderings print it next to the outcome.
  return {!overflow && sum == a->decisions, detail};
}

double CoveragePercent(const Attestation* a) {
  // 9250 basis points give 92.5. A null attestation gives 0, which looks the same as a stated
  // zero, so a caller that must tell them apart tests the pointer first, as both renderings do.
  return a == nullptr ? 0 : static_cast<double>(a->coverage_basis_points) / 100;
}

std::vector<std::string> NotEstablished(const Report* r) {
  // The first and the last sentence are added whatever the input, and one of the coverage branches
  // runs each time, so the list is never empty, even for a null report.
  std::vector<std::string> out = {
      "This report is about the files named above and nothing else: it says nothing about "
      "traffic, tenants, capabilities or time outside them."};
  const verifier::VerifyResult* v = r != nullptr ? r->result : nullptr;
  if (v != nullptr) {
    // What a signature proves depends on where the key came from, so exactly one of these three
    // limits is stated. A new key source word needs a branch here and in KeySourceText.
    if (v->key_source == "embedded") {
      out.emplace_back(
          "The head signature was checked against the key embedded in the export. That proves "
          "the file is internally consistent; it does not prove who signed it, because whoever "
          "produced the file also chose the key. Supply a public key you obtained out of band "
          "for the stronger claim.");
    } else if (v->key_source == "supplied") {
      out.emplace_back(
          "A valid signature proves that whoever holds the private key signed this head. It "
          "does not prove they signed only this history: a shorter, internally consistent log "
          "signed by the same key looks exactly like this one from the outside.");
    } else {
      out.emplace_back("No public key was available, so no signature was checked at all.");
    }
    // The counts are printed even when they are zero, and the sentence explains what zero means.
    out.push_back(Sprintf(
        "At least one external timestamp and one witness whose key TEVU does not hold are what "
        "bind a signed head to a moment and to a second party. This export carries %d "
        "independent timestamp(s) and %d independent witness(es); zero means TEVU alone holds "
        "the only signature over this history.",
        v->timestamps_independent, v->independent_witnesses));
    // Separate from the counts above: an export can carry anchors of which none is independent,
    // and this sentence would then be untrue.
    if (v->anchor_count == 0) {
      out.emplace_back(
          "The export carries no anchors: the head is signed but never externally timestamped "
          "or witnessed.");
    }
    out.emplace_back(
        "A verified export shows that the entries in it hash to the signed head. It does not "
        "show that the log contains every action the tenant performed, that the actors were who "
        "they claimed to be, or that anything the log describes was correct, safe or "
        "policy-compliant.");
  }
  // The two sentences speak of numbers and a list shown above, so they depend on the coverage
  // section having been written earlier in the page.
  if (r != nullptr && r->attestation != nullptr) {
    out.emplace_back(
        "The coverage attestation is an UNSIGNED document. Nothing in it is covered by the "
        "export's signature, and nothing binds its figures to this export: the numbers above "
        "are reproduced, not verified. Treat them as a statement by whoever supplied the file.");
    out.emplace_back(
        "Coverage counts only journaled decisions and only executions the rail itself "
        "confirmed. It is not a measure of what agents did: work performed outside TEVU is "
        "invisible to it. The attestation's own does_not_prove list is reproduced above in "
        "full.");
  } else {
    out.emplace_back(
        "No coverage attestation was supplied, so this report makes no coverage claim at all.");
  }
  out.emplace_back(
      "A registration or a receipt records what was authorized and what was reported; it is not "
      "an observation of what the destination actually did with the request.");
  return out;
}

}  // namespace tevu::evidencereport
