/*
 * Judges a finished demo run: it looks for the credential where it must not appear, lists
 * everything that went wrong, reconciles the journal with the rail's evidence, and writes the
 * evidence file and the report. CredentialForms turns the material into the byte strings to look
 * for, and ContainsAny applies them both to the response JSON and to each window of a journal
 * file. DemoActionFailures gathers findings instead of stopping at the first, and the caller
 * derives the verdict from that list. DemoPrintReport takes the journal result from that earlier
 * search but searches the response again itself.
 */
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/demo/demo.h"

namespace tevu::tevuctl::demo {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

std::vector<std::string> CredentialForms(std::string_view material) {
  std::vector<std::string> forms;
  if (material.empty()) return forms;
  auto add = [&forms](std::string form) {
    // Material with nothing to escape comes out the same all three times and is kept once, so each
    // file is searched for one form instead of three.
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  add(std::string(material));
  for (bool escape_html : {true, false}) {
    std::string quoted;
    base::json::AppendQuoted(quoted, material, escape_html);
    // Strips the surrounding quotes that AppendQuoted adds, because inside a document the
    // credential may be just part of a longer string. For the material a"b the list holds a"b and
    // a\"b.
    add(quoted.substr(1, quoted.size() - 2));
  }
  return forms;
}

bool ContainsAny(std::string_view doc, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(), [doc](const std::string& f) {
    // Finding an empty string succeeds at position 0 of any document, so an empty form would
    // report a leak everywhere; it is skipped.
    return !f.empty() && doc.find(f) != std::string_view::npos;
  });
}

namespace {

constexpr size_t kSearchChunk = 64 << 10;

// Whether the file holds one of `forms`, read a chunk at a time with the
// longest form's length less one carried over, so that a form split across
// two chunks is still found.
Result<bool> FileContains(const std::string& path, const std::vector<std::string>& forms,
                          fsutil::FileSystem& fs) {
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs);
  if (!f) return f.error();
  size_t longest = 0;
  for (const std::string& form : forms) longest = std::max(longest, form.size());
  std::string window;
  std::string chunk(kSearchChunk, '\0');
  int64_t offset = 0;
  while (true) {
    Result<size_t> n = (*f)->ReadAt(chunk.data(), chunk.size(), offset);
    if (!n) return n.error();
    // A file whose size is an exact multiple of the chunk ends here: 131072 bytes take two full
    // reads and then one of zero bytes. Other sizes end at the short read below.
    if (*n == 0) return false;
    offset += static_cast<int64_t>(*n);
    window.append(chunk, 0, *n);
    if (ContainsAny(window, forms)) return true;
    // With a longest form of 5 bytes the last 4 are kept, so a form split 3 and 2 across two reads
    // is whole in the next window. Keeping 5 would gain nothing, as a complete form would already
    // have been found. The window thus never exceeds one chunk plus those 4 bytes, however large
    // the file.
    if (longest > 1 && window.size() > longest - 1) {
      window.erase(0, window.size() - (longest - 1));
    } else if (longest <= 1) {
      window.clear();
    }
    // A short read is taken as the end of the file: 70000 bytes are read as 65536 and then 4464,
    // and the loop stops without another read.
    if (*n < chunk.size()) return false;
  }
}

}  // namespace

JournalSearch SearchJournal(std::string_view dir, const std::vector<std::string>& forms,
                            fsutil::FileSystem& fs) {
  JournalSearch out;
  if (forms.empty()) return out;
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) {
    out.unreadable = "unreadable journal directory: " + entries.error().Message();
    return out;
  }
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    // The search stops at the first file that is unreadable or holds a form, so at most one of
    // `unreadable` and `leak` is ever set.
    Result<bool> found = FileContains(base::fs::Join(dir, e.name), forms, fs);
    if (!found) {
      out.unreadable = "unreadable journal file " + e.name + ": " + found.error().Message();
      return out;
    }
    if (*found) {
      out.leak = e.name;
      return out;
    }
  }
  return out;
}

std::vector<std::string> DemoLeakFailures(std::string_view injected, std::string_view material,
                                          std::string_view response_json) {
  std::vector<std::string> failures;
  // The whole header value must equal the material byte for byte; a scheme word in front of the
  // credential would count as a mismatch. The message names the problem without quoting either
  // value.
  if (injected != material) {
    failures.push_back(
        "the fake rail did not receive the custody credential in the Authorization header");
  }
  if (!material.empty() && ContainsAny(response_json, CredentialForms(material))) {
    failures.push_back("the agent-facing response contains the credential");
  }
  return failures;
}

std::string OutcomeFields(const gateway::Outcome& o) {
  std::string result = "<nil>";
  if (o.result) {
    // Shows the size of the result data, never its content, since this text ends up in failure
    // messages. A missing result prints as <nil>.
    result =
        Sprintf("&{ContentType:%s Data:%d bytes}", o.result->content_type, o.result->data.size());
  }
  return Sprintf(
      "{Executed:%v StatusCode:%d RailEffectID:%s RailConfirmed:%v LatencyAdded:%v "
      "ResponseDigest:%s Result:%s ResultResourceID:%s}",
      o.executed, o.status_code, o.rail_effect_id, o.rail_confirmed, o.latency_added,
      o.response_digest, result, o.result_resource_id);
}

// Runs every check even after one has failed, since a single cause often shows in several places.
// A request that never reached the rail, for example, yields "saw 0 calls" and also the credential
// mismatch, because the recorded header is then empty.
DemoFindings DemoActionFailures(const DemoRun& run, std::string_view material,
                                std::string_view journal_dir, fsutil::FileSystem& fs) {
  DemoFindings out;
  out.journal = SearchJournal(journal_dir, CredentialForms(material), fs);
  const gateway::BrokeredResponse& resp = run.resp;
  if (run.call_err)
    out.failures.push_back("HandleBrokered returned an error: " + run.call_err->Message());
  if (!resp.action_response.allowed) {
    out.failures.push_back("the action was not allowed: " + resp.action_response.reason);
  }
  // More than one call is a failure just like none: the snapshot keeps the last call alone, so the
  // checks on it would say nothing about an earlier one.
  if (run.rail.calls != 1) {
    out.failures.push_back(Sprintf("the fake rail saw %d calls, want exactly 1", run.rail.calls));
  }
  for (std::string& f : DemoLeakFailures(run.rail.injected, material, run.response_json)) {
    out.failures.push_back(std::move(f));
  }
  const gateway::Outcome& o = resp.outcome;
  if (!o.executed || !o.rail_confirmed || o.status_code != 200) {
    out.failures.push_back("the rail outcome is not a confirmed execution: " + OutcomeFields(o));
  }
  if (resp.receipt.class_ != types::EffectClass::kExecuted || !resp.receipt.rail_confirmed) {
    out.failures.push_back(Sprintf("the receipt class is %s, rail_confirmed=%v",
                                   types::String(resp.receipt.class_),
                                   resp.receipt.rail_confirmed));
  }
  if (!out.journal.leak.empty()) {
    out.failures.push_back("the journal on disk contains the credential in " + out.journal.leak);
  }
  // Kept apart from the leak message, so that a failed search fails the run without claiming that
  // the credential was found.
  if (!out.journal.unreadable.empty()) {
    out.failures.push_back("the journal on disk could not be searched for the credential (" +
                           out.journal.unreadable + ")");
  }
  // The empty test is needed as well as the comparison: if neither side had an id, the two would
  // be equal and the check would pass.
  if (resp.receipt.effect_id.empty() || resp.receipt.effect_id != o.rail_effect_id) {
    out.failures.push_back("the receipt does not carry the rail's own effect id");
  }
  return out;
}

Result<DemoReconciled> DemoReconcile(journal::Store& journal, std::string_view tenant,
                                     const gateway::BrokeredResponse& resp,
                                     const base::Clock& clock) {
  base::Time confirmed_at = resp.receipt.confirmed_at;
  // Evidence needs a time, so a receipt without a confirmation time gets the current one from the
  // injected clock.
  if (confirmed_at.IsZero()) confirmed_at = clock.Now();
  coverage::RailEvidence evidence{.intent_id = resp.receipt.intent_id.str(),
                                  .rail_effect_id = resp.outcome.rail_effect_id,
                                  .confirmed_at = confirmed_at.UTC(),
                                  .source = "in-process fake rail (tevuctl demo)"};
  coverage::Reconciliation recon;
  // The view is used inside the callback alone, and the result is carried out through `recon`. The
  // span covers the single local `evidence`, which is therefore moved into the return value after
  // View has finished, not before.
  Result<void> read = journal.View(tenant, 0, [&recon, &evidence](const journal::TenantView& v) {
    recon = coverage::ReconcileDetailed(v.records, v.receipts, std::span(&evidence, 1));
    return Result<void>();
  });
  if (!read) return Errorf("read records: %w", read.error());
  return DemoReconciled{.evidence = std::move(evidence), .recon = std::move(recon)};
}

int DemoWriteEvidence(const fsutil::OutputFile& out, const coverage::RailEvidence& evidence,
                      std::ostream& err, fsutil::FileSystem& fs) {
  // An empty output means that no evidence file was asked for, which counts as success.
  if (out.empty()) return 0;
  Result<std::string> doc = MarshalRailEvidenceFile({evidence});
  if (!doc) {
    err << "tevuctl demo: " << doc.error().Message() << "\n";
    return 1;
  }
  if (Result<void> written = out.Write(*doc, {}, fs); !written) {
    err << "tevuctl demo: write evidence: " << written.error().Message() << "\n";
    return 1;
  }
  return 0;
}

std::string_view YesNo(bool b) { return b ? "YES (FAIL)" : "NO"; }

void DemoPrintReport(const DemoReport& r, std::ostream& out) {
  auto line = [&out](std::string_view key, const std::string& value) {
    // The colon is part of the padded key, so values line up for keys of up to 29 characters. A
    // longer key would shift its own line and no other.
    out << Sprintf("%-30s %s\n", std::string(key) + ":", value);
  };
  const std::string rule_eq(78, '='), rule_dash(78, '-');
  const types::Capability& c = r.cap;
  const gateway::ActionResponse& a = r.resp.action_response;
  const coverage::Report& rep = r.recon.report;
  out << rule_eq << "\n"
      << "TEVU v0.1 vertical: capability -> custody -> gateway -> grant -> connector -> rail\n"
      << rule_eq << "\n";
  line("tenant", r.tenant);
  line("manager (registered first)", std::string(kDemoManager) + " (person)");
  line("agent (caller)", r.actor + " (agent, manager " + std::string(kDemoManager) + ")");
  line("capability", Sprintf("%s@%s (%s, %s, owner %s)", c.capability_id, c.version,
                             types::String(c.kind), types::String(c.risk_tier), c.owner));
  std::string egress;
  for (const std::string& e : c.egress_allowlist) egress += (egress.empty() ? "" : ", ") + e;
  line("declared egress", egress);
  line("registered endpoint", c.method + " " + c.endpoint + " (a caller never names it)");
  line("secret reference", c.secret_ref_id + " (custody at " + r.store_dir + ")");
  line("gateway auth",
       "in-process call, no socket; the daemon (cmd/tevud) requires a bearer token");
  line("decision", Sprintf("allowed=%v reason=%q", a.allowed, a.reason));
  line("grant", Sprintf("%s ttl=%s non_transferable=%v", a.grant.grant_id, a.grant.TTL().String(),
                        a.grant.non_transferable));
  line("intent", r.resp.receipt.intent_id.str());
  line("rail call", Sprintf("%s %s (%d call)", r.method, r.url, r.calls));
  line("rail response", Sprintf("HTTP %d, body sha256 %s", r.resp.outcome.status_code,
                                r.resp.outcome.response_digest));
  out << rule_dash << "\n";
  // Prints whether the two values match, never the values themselves, so the report can be shown
  // or stored without revealing the credential.
  out << Sprintf("(a) rail received %s matching custody material: %v\n", c.inject_name,
                 r.injected == r.material);
  // The answer covers the response JSON; for the action JSON just the size is given. The journal
  // part tests for a leak first, then for a failed search, and says "clean" when neither was
  // recorded.
  out << Sprintf(
      "(b) agent-facing response contains the credential: %s (searched %d bytes of response "
      "JSON, %d bytes of action JSON; journal on disk: %s)\n",
      YesNo(!r.material.empty() && ContainsAny(r.response_json, CredentialForms(r.material))),
      r.response_json.size(), r.action_json.size(),
      !r.journal.leak.empty()         ? "LEAKED in " + r.journal.leak
      : !r.journal.unreadable.empty() ? "NOT SEARCHED, " + r.journal.unreadable
                                      : std::string("clean"));
  out << Sprintf("(c) receipt class: %s, rail_confirmed: %v, effect id: %s\n",
                 types::String(r.resp.receipt.class_), r.resp.receipt.rail_confirmed,
                 r.resp.receipt.effect_id);
  // Both figures express the same coverage: 100 basis points make one percent, so 5000 corresponds
  // to 50.00%.
  out << Sprintf(
      "(d) coverage: %d basis points (%.2f%%) = %d rail-confirmed of %d decisions in %s\n",
      rep.coverage_basis_points, rep.CoveragePercent(), rep.rail_confirmed, rep.decisions,
      r.journal_dir);
  // CmdDemo writes the file before it prints the report and returns early if that fails, so this
  // line appears after a successful write.
  if (!r.evidence_path.empty()) line("rail evidence written", r.evidence_path);
  out << rule_dash << "\n"
      << "Note: coverage counts the rail's confirmation, never TEVU's own receipt:\n"
      << "      drop --rail from tevuctl coverage and this execution is "
         "executed-but-unconfirmed.\n";
}

}  // namespace tevu::tevuctl::demo
