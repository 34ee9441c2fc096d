// The steps of the platform demo that read the sealed evidence: the granted
// record and its receipt, the registration rules, the tamper refusal and
// the closing coverage with the rail evidence file.
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/coverage/coverage.h"
#include "internal/demo/tools.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hash/logid.h"
#include "internal/hash/merkle.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/demo_platform/demo_platform.h"
#include "internal/tevuctl/vocabulary.h"

namespace tevu::tevuctl::demo_platform {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

namespace {

// The match is exact and case-sensitive, so the refusal texts expected below must agree with the
// wording of the validators to the letter.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Turns a validation result into text that can be printed and searched. Success becomes "<nil>",
// and RefuseActionBelowFloor and RefuseClassWithNoResource compare with that exact text to tell an
// accepted registration from a refused one, so the literal has to change in those places together.
std::string ErrText(const Result<void>& r) { return r ? "<nil>" : r.error().Message(); }

// The three registrations the permission step validates, each on a host of
// a reserved example domain that is the one host on its own allowlist.
types::Capability ExampleCapability(std::string id, types::RiskTier tier,
                                    types::DataClassification data, std::string host,
                                    std::string endpoint, std::string_view version) {
  types::Capability c;
  c.capability_id = std::move(id);
  c.kind = types::CapabilityKind::kTool;
  c.version = std::string(version);
  c.risk_tier = tier;
  c.data_class = data;
  // The allowlist takes host while endpoint arrives separately as a full URL, so a caller has to
  // give both the same host. The actions and the resource id are not set here: callers that need
  // them fill them in afterwards, and RefuseClassWithNoResource depends on the resource staying
  // unset.
  c.egress_allowlist = base::List<std::string>{host};
  c.endpoint = std::move(endpoint);
  c.method = "POST";
  c.owner = "registrations@platform.example.com";
  return c;
}

// Whether the journal directory opens read-only through `fs`, every file
// verified.
Result<void> OpensVerified(const std::string& dir, fsutil::FileSystem& fs) {
  Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStoreReadOnly(dir, fs);
  if (!j) return j.error();
  // A failed close is reported in the same way as a failed open, so success means the directory
  // was both opened and released again. StepTamper needs it released before it edits or reopens
  // the files.
  return (*j)->Close();
}

}  // namespace

// Works on records_ and receipts_ as ReadSnapshot copied them, not on the journal itself. The
// values it expects were left by StepApprovalGate in raised_approval_id_ and review_step_key_, so
// that step has to come first.
Result<void> PlatformHarness::StepEvidence() {
  demo_.Step(9,
             "EVIDENCE: the sealed record carries work, revision, effect key and approval; the "
             "receipt carries the work link and custody");
  const journal::AuditRecord* granted = nullptr;
  for (const journal::AuditRecord& r : records_) {
    // The first record in snapshot order that has an approval id is taken. The pointer leads into
    // records_, so that vector must not be refilled while it is in use.
    if (!r.intent.approval_id.empty()) {
      granted = &r;
      break;
    }
  }
  if (granted == nullptr) {
    demo_.Fail("no sealed record carries an approval id");
    // The Fail above has just recorded an error, which is what makes it valid to dereference Err()
    // here. Stopping also means that an empty records_ ends the step now, so the tree built
    // further down has at least one leaf.
    return *demo_.Err();
  }
  const journal::Intent& in = granted->intent;
  demo_.Line("sealed record", in.intent_id);
  demo_.Line("  sequence", Sprintf("%d", in.sequence));
  demo_.Line("  work / revision", Sprintf("%s / %d", in.work_id, in.work_revision));
  demo_.Line("  effect key", Sprintf("%q (work id, unit separator, step key)", in.effect_key));
  demo_.Line("  approval id", in.approval_id);
  demo_.Line("  capability / tier / amount",
             Sprintf("%s / %s / $%.2f", in.capability, types::String(in.tier), in.amount_usd));
  demo_.Line("  decision", Sprintf("allowed=%v matched_rule=%s", granted->decision.allowed,
                                   granted->decision.matched_rule_id));
  demo_.Line("  record hash", granted->record_hash);
  demo_.Expect(in.work_id == kPlatformWorkID, "the sealed record names work %q", in.work_id);
  demo_.Expect(in.approval_id == raised_approval_id_,
               "the sealed record names approval %q, want %q", in.approval_id, raised_approval_id_);
  // The expected key is rebuilt from the work id and the step key of the reviewed action,
  // "review-invoice-0001", so the record is compared with what was requested rather than with
  // itself.
  const std::string key =
      types::EffectKey{.work_id = std::string(kPlatformWorkID), .step_key = review_step_key_}
          .String();
  demo_.Expect(in.effect_key == key, "the sealed record names effect key %q", in.effect_key);
  ShowGrantedReceipt(*granted);

  hash::TreeHead head;
  std::vector<std::string> leaves;
  // Leaves keep the order of records_, because a Merkle root depends on the order of its leaves as
  // well as on their content.
  for (const journal::AuditRecord& r : records_) leaves.push_back(r.record_hash.str());
  head.root_hash = hash::MerkleRoot(leaves);
  // Index and size are both the number of leaves: with 12 records, both are 12.
  head.index = leaves.size();
  head.tree_size = leaves.size();
  head.signed_at = clock_.Now().UTC();
  // Without a signature there is nothing to verify, so a failure here ends the step. A failed
  // Verify is held back instead, so that the head and the witness are still printed before the
  // failure is recorded.
  Result<witness::Signature> sig = file_witness_->Countersign(nullptr, head);
  if (!sig) return Errorf("countersign the tree head: %w", sig.error());
  Result<void> verified = file_witness_->Verify(head, *sig);
  // The count works on a list of witnesses, so the single file witness is wrapped in an array of
  // one pointer. One entry must still count as 0 independent witnesses.
  const witness::Witness* list[] = {&*file_witness_};
  const int independent = witness::IndependentWitnessCount(list);
  demo_.Line("tree head", Sprintf("size=%d root=%s", head.tree_size, head.root_hash));
  demo_.Line("witness countersignature",
             Sprintf("%s verified=%v", sig->witness_id, verified.has_value()));
  demo_.Line("independent witnesses",
             Sprintf("%d (a key TEVU holds is not an independent witness)", independent));
  if (!verified) demo_.Failf("the countersignature did not verify: %v", verified.error());
  demo_.Expect(independent == 0, "a file witness reported itself as independent");
  return base::Ok();
}

// Finds the receipt by the intent id of the sealed record, which is the link between the two. A
// missing receipt is recorded as a demo failure, but StepEvidence still goes on to the tree head,
// since nothing there needs the receipt.
void PlatformHarness::ShowGrantedReceipt(const journal::AuditRecord& granted) {
  const journal::Receipt* rc = nullptr;
  for (const journal::Receipt& r : receipts_) {
    // A receipt that IsExecutionControl picks out is passed over even when its intent id matches,
    // so the custody and effect checks below apply to a receipt of the other sort.
    if (!journal::IsExecutionControl(r) && r.intent_id == granted.intent.intent_id) {
      rc = &r;
      break;
    }
  }
  if (rc == nullptr) {
    demo_.Failf("no receipt references the sealed record %s", granted.intent.intent_id);
    return;
  }
  demo_.Line("receipt", rc->receipt_id);
  demo_.Line("  work link", rc->work_id);
  demo_.Line("  approval link", rc->approval_id);
  demo_.Line("  custody kind", rc->custody);
  demo_.Line("  class / rail confirmed",
             Sprintf("%s / %v", types::String(rc->class_), rc->rail_confirmed));
  demo_.Line("  effect id", rc->effect_id);
  demo_.Line("  record hash", rc->record_hash);
  demo_.Expect(rc->work_id == kPlatformWorkID, "the receipt work link is %q", rc->work_id);
  // The receipt stores its custody as text, so it is compared with the printed form of the enum
  // value.
  demo_.Expect(rc->custody == types::String(types::CustodyKind::kInline),
               "the receipt custody is %q, want inline", rc->custody);
  demo_.Expect(rc->class_ == types::EffectClass::kExecuted && rc->rail_confirmed,
               "the receipt is class=%s rail_confirmed=%v, want an executed, rail-confirmed effect",
               types::String(rc->class_), rc->rail_confirmed);
}

// Looks at one registered resource, then validates one capability that must be accepted and three
// declarations that must be refused. Validate and ParseActions are given no registry, so these
// checks run even when the resource lookup failed.
Result<void> PlatformHarness::StepPermission() {
  demo_.Step(10, "PERMISSION: what a registration may declare");
  // An unregistered resource is recorded as a failure rather than returned, and the block that
  // dereferences res is skipped.
  std::optional<types::Resource> res = res_registry_->Get(cfg_.tenant, cfg_.resource_id);
  if (!res) {
    demo_.Failf(
        "the registry file %s holds no resource %q for tenant %q; register it with the resource "
        "add command",
        cfg_.registry_path, cfg_.resource_id, cfg_.tenant);
  } else {
    demo_.Line("resource", Sprintf("%s (the register holds %d resource(s) for %s)",
                                   res->resource_id, registered_resources_.size(), cfg_.tenant));
    demo_.Table({"RESOURCE_ID", "KIND", "LOCATOR", "DATA CLASS", "OWNER", "RESIDENCY"},
                {{res->resource_id, types::String(res->kind), res->locator,
                  types::String(res->data_class), res->owner, res->residency}});
    demo_.Expect(res->kind == types::ResourceKind::kTable, "resource %q is kind %s, want table",
                 res->resource_id, types::String(res->kind));
    demo_.Expect(!base::text::TrimSpace(res->locator).empty(), "resource %q has no locator",
                 res->resource_id);
    demo_.Expect(res->data_class == types::DataClassification::kInternal,
                 "resource %q is %s data, want internal", res->resource_id,
                 types::String(res->data_class));
    demo_.Expect(!base::text::TrimSpace(res->owner).empty(), "resource %q has no accountable owner",
                 res->resource_id);
  }
  types::Capability declared =
      ExampleCapability("rail.declared", types::RiskTier::kR2, types::DataClassification::kInternal,
                        "declared.platform.example.com",
                        "http://declared.platform.example.com/v1/effect", cfg_.version);
  // Read and write at R2 is the accepted case. It shows that the refusals that follow come from
  // what those declarations say and not from the way ExampleCapability builds them.
  declared.actions = base::List<types::Action>{types::Action::kRead, types::Action::kWrite};
  declared.resource_id = cfg_.resource_id;
  Result<void> ok = declared.Validate();
  demo_.Line("declared actions", Sprintf("%s declares %s on %s at %s", declared.capability_id,
                                         JoinActions(declared.EffectiveActions()),
                                         declared.resource_id, types::String(declared.risk_tier)));
  if (!ok) demo_.Failf("a capability declaring read, write at R2 was refused: %v", ok.error());
  RefuseUnknownAction();
  RefuseActionBelowFloor();
  RefuseClassWithNoResource();
  return base::Ok();
}

void PlatformHarness::RefuseUnknownAction() {
  // One known and one unknown value are parsed together, so the known one must not carry the list
  // through. The printed "read,frobnicate" is a separate literal and has to follow this list.
  const std::vector<std::string> values = {"read", "frobnicate"};
  Result<base::List<types::Action>> parsed = capability::ParseActions(values);
  // If the list were accepted, the message would be "<nil>" and each of the three expectations
  // below would fail, not just the first.
  const std::string msg = parsed ? "<nil>" : parsed.error().Message();
  demo_.Line("unknown action", Sprintf("actions %q", "read,frobnicate"));
  demo_.Line("  refusal", msg);
  demo_.Expect(!parsed, "the action frobnicate was accepted");
  demo_.Expect(Contains(msg, "frobnicate"), "the refusal does not name the action: %v", msg);
  // The adjacent literals join into one list of thirteen actions, so both the order and the
  // separators must match the parser's message. Adding an action to the vocabulary means extending
  // this text.
  demo_.Expect(Contains(msg,
                        "read, write, create, update, delete, send, execute, pay, deploy, invoke, "
                        "approve, share, transfer"),
               "the refusal does not print the vocabulary: %v", msg);
}

void PlatformHarness::RefuseActionBelowFloor() {
  types::Capability c = ExampleCapability(
      "rail.delete-at-r1", types::RiskTier::kR1, types::DataClassification::kInternal,
      "floor.platform.example.com", "http://floor.platform.example.com/v1/effect", cfg_.version);
  // Delete has the floor R3 and is declared here at R1, two tiers too low. The printed "delete",
  // "R1" and "R3" are literals and must follow the values used in this declaration.
  c.actions = base::List<types::Action>{types::Action::kDelete};
  const std::string msg = ErrText(c.Validate());
  demo_.Line("irreversible action, low tier", Sprintf("%s declares %s at %s (its floor is %s)",
                                                      c.capability_id, "delete", "R1", "R3"));
  demo_.Line("  registration refusal", msg);
  demo_.Expect(msg != "<nil>", "a registration declaring delete at R1 was accepted");
  demo_.Expect(msg != "<nil>" && Contains(msg, "delete"),
               "the minimum-tier refusal does not name the action: %v", msg);
  demo_.Expect(msg != "<nil>" && Contains(msg, "R3"),
               "the floor refusal does not name the floor: %v", msg);
}

void PlatformHarness::RefuseClassWithNoResource() {
  // No resource id is set after the helper returns, and that omission is the condition under test,
  // so adding a default resource to ExampleCapability would defeat this case.
  types::Capability c = ExampleCapability(
      "rail.pii-no-resource", types::RiskTier::kR2, types::DataClassification::kPII,
      "export.platform.example.com", "https://export.platform.example.com/v1/export", cfg_.version);
  const std::string msg = ErrText(c.Validate());
  demo_.Line("pii with no resource",
             Sprintf("%s is %s data and names resource %q", c.capability_id, "pii", ""));
  demo_.Line("  registration refusal", msg);
  demo_.Expect(msg != "<nil>", "a pii capability that names no resource was accepted");
  demo_.Expect(msg != "<nil>" && Contains(msg, "pii"),
               "the refusal does not name the data class: %v", msg);
  demo_.Expect(msg != "<nil>" && Contains(msg, "resource"),
               "the refusal does not name the missing resource: %v", msg);
  demo_.Note(
      "these are REGISTRATION-time rules: the domain types and the shared action parser decide "
      "them before any decision exists");
  demo_.Note(
      "the decision path's own permission checks and the sealed record's permission fields are "
      "NOT claimed by this step");
}

// Closes the journal, proves it good, optionally keeps a copy, changes one byte and tries to open
// it again. That order matters: the copy has to be taken before the edit. Afterwards journal_ is
// closed, so StepCoverage has to work from the records already in memory.
Result<void> PlatformHarness::StepTamper() {
  demo_.Step(11,
             "TAMPER: edit one byte of the sealed evidence on disk; verification must REFUSE it");
  if (Result<void> r = journal_->Close(); !r) return r;
  const std::string dir = base::fs::Join(cfg_.state_dir, "journal");
  // The refusal after the edit proves something only about a journal that
  // verified before it: one that a failed write left short or unsettled
  // would be refused for that, and its copy is no verified evidence.
  if (Result<void> v = OpensVerified(dir, fs_); !v) {
    return Errorf("the state journal does not open verified before the tamper edit: %w", v.error());
  }
  if (!cfg_.pristine_dir.empty()) {
    // The copy is opened and verified on its own, because a verified source does not show that the
    // copied files arrived whole.
    demo::CopyResult copied = demo::CopyJournalFiles(dir, cfg_.pristine_dir, fs_);
    if (copied.err) return *copied.err;
    if (Result<void> v = OpensVerified(cfg_.pristine_dir, fs_); !v) {
      return Errorf("the pristine copy in %s does not open verified: %w", cfg_.pristine_dir,
                    v.error());
    }
    demo_.Line("pristine copy", Sprintf("%d verified file(s) copied to %s before tampering",
                                        copied.copied, cfg_.pristine_dir));
  }
  Result<std::string> file = demo::JournalRecordFile(dir, fs_);
  if (!file) return file.error();
  // The edited line stays valid JSON, so a refusal cannot be put down to a parse failure. The
  // ErrIntegrity check further down confirms that verification was the reason.
  Result<demo::Tampered> t = demo::TamperOneByte(*file, kPlatformWorkID, fs_);
  if (!t) return t.error();
  demo_.Line("tampered file", *file);
  demo_.Line("  one byte at offset",
             Sprintf("%d: %s -> %s (the line is still valid JSON)", t->offset,
                     std::string(1, t->before), std::string(1, t->after)));
  // This is the ordinary open, not the read-only one used for the two checks above, so it is the
  // normal way into the journal that must refuse the edited file.
  Result<std::unique_ptr<journal::JournalStore>> reopened = journal::NewFileStore(dir, fs_);
  if (reopened) {
    (void)(*reopened)->Close();
    demo_.Fail("the tampered journal reopened: verification did not refuse it");
    // The failure is already recorded in demo_, so the step itself returns success. The return
    // also keeps the code below from asking for an error that does not exist.
    return base::Ok();
  }
  demo_.Line("verification", "REFUSED: " + reopened.error().Message());
  demo_.Expect(base::Is(reopened.error(), journal::ErrIntegrity()),
               "the refusal is %v, which does not wrap journal.ErrIntegrity",
               reopened.error().Message());
  return base::Ok();
}

// Reconciles the snapshot in records_ and receipts_ with the evidence held by exec_, so it still
// works after StepTamper has closed and altered the journal on disk.
Result<void> PlatformHarness::StepCoverage() {
  demo_.Step(12, "COVERAGE: the attestation, its basis points, and what it does not prove");
  const coverage::Reconciliation rec =
      coverage::ReconcileDetailed(records_, receipts_, exec_->RailEvidence());
  const coverage::Report& rep = rec.report;
  Result<std::string> att = rep.Attestation();
  if (!att) return att.error();
  Result<std::string> indented = demo::JsonIndent(*att);
  if (!indented) return indented.error();
  demo_.out() << *indented << "\n";
  demo_.Line("decisions", Sprintf("%d (action intents only)", rep.decisions));
  demo_.Line("rail-confirmed (numerator)", Sprintf("%d", rep.rail_confirmed));
  demo_.Line("observational, excluded",
             Sprintf("%d (reported by the actor, never rail-confirmed)", rec.ObservationalCount()));
  demo_.Line(
      "governance events, excluded",
      Sprintf("%d (TEVU's own bookkeeping, reported beside the decisions)", rep.governance_events));
  demo_.Line("coverage",
             Sprintf("%d basis points (%.2f%%)", rep.coverage_basis_points, rep.CoveragePercent()));
  // Multiplying before dividing keeps the fraction in integer arithmetic: 4 * 10000 / 11 is 3636,
  // while 4 / 11 first would give 0. The zero test avoids a division by zero when there were no
  // decisions.
  const int64_t want_bp = rep.decisions == 0 ? 0 : rep.rail_confirmed * 10000 / rep.decisions;
  demo_.Expect(rep.coverage_basis_points == want_bp,
               "the published basis points do not equal rail_confirmed/decisions");
  demo_.Expect(rep.denied + rep.unclassified + rep.executed == rep.decisions,
               "the coverage buckets do not sum to the decision count");
  // The four confirmed executions are invoices A and B, the approved review D and the entitled
  // widen action. The one observational execution is the effect the actor reported.
  demo_.Expect(rep.rail_confirmed == 4 && rec.ObservationalCount() == 1,
               "final coverage is %d rail-confirmed with %d observational, want 4 and 1",
               rep.rail_confirmed, rec.ObservationalCount());
  demo_.Expect(rep.governance_events == 5, "final governance count is %d, want 5",
               rep.governance_events);
  demo_.Expect(rep.decisions == 10 || rep.decisions == 11,
               "final decision population is %d, want 10 or 11", rep.decisions);
  demo_.Expect(rep.coverage_basis_points == 3636 || rep.coverage_basis_points == 4000,
               "final coverage is %d basis points, want 3636 (4 of 11) or 4000 (4 of 10)",
               rep.coverage_basis_points);
  // The quotes around observed are part of the search, so the word must appear as a quoted JSON
  // string and not merely inside a sentence.
  for (std::string_view text : {"action intents", "governance_events", "\"observed\""}) {
    demo_.Expect(Contains(*att, text), "the attestation does not carry %s", text);
  }
  demo_.Note("what this does NOT prove:");
  for (const std::string& s : coverage::DoesNotProve()) demo_.Note("  - " + s);
  return WriteRailEvidence();
}

// An empty path means no file was asked for, which counts as success. Otherwise the evidence goes
// into the document, and each failure on the way to disk is returned under the same "write rail
// evidence" prefix.
Result<void> PlatformHarness::WriteRailEvidence() {
  if (cfg_.evidence_path.empty()) return base::Ok();
  const std::vector<coverage::RailEvidence> evidence = exec_->RailEvidence();
  Result<std::string> doc = MarshalRailEvidenceFile(evidence);
  if (!doc) return doc.error();
  // Written where the flag was checked, by a temporary file and a rename; a
  // caller that filled only the path has it checked here.
  fsutil::OutputFile out = cfg_.evidence_file;
  if (out.empty()) {
    Result<fsutil::OutputFile> checked =
        fsutil::CheckOutputFile(cfg_.evidence_path, fsutil::DocumentKind::kRailEvidence, fs_);
    if (!checked) return Errorf("write rail evidence: %w", checked.error());
    out = *std::move(checked);
  }
  if (Result<void> written = out.Write(*doc, {}, fs_); !written) {
    return Errorf("write rail evidence: %w", written.error());
  }
  demo_.Line("rail evidence written",
             Sprintf("%s (%d entries)", cfg_.evidence_path, evidence.size()));
  return base::Ok();
}

}  // namespace tevu::tevuctl::demo_platform
