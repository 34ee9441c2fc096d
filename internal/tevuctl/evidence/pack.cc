// evidence pack: the examiner's directory of one tenant's export, key,
// records, verification, coverage, report, trace and integrity files.
#include <algorithm>
#include <latch>
#include <map>
#include <optional>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/evidencepack/bind.h"
#include "internal/evidencepack/manifest.h"
#include "internal/evidencepack/records.h"
#include "internal/evidencereport/report.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hash/merkle.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/evidence/evidence.h"
#include "internal/tevuctl/evidence/files.h"
#include "internal/tevuctl/evidence/place.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/prove.h"
#include "internal/tevuctl/verify.h"
#include "internal/verifier/export.h"
#include "internal/verifier/verify.h"
#include "internal/version/version.h"

namespace tevu::tevuctl::evidence {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

constexpr std::string_view kPrefix = "tevuctl evidence pack: ";

struct PackRequest {
  std::string journal_dir;
  std::string export_path;
  std::string pub_path;
  std::string out_dir;
  std::string tenant;
  std::string records_path;
  std::string rail_path;
  std::string witness_trust;
  std::string tsa_roots;
  std::string appendix;
  std::string trace_intent;
  bool require_independent = false;
};

// One run of the pack: what it was asked, what it has established so far,
// and every file it wrote, relative to the pack directory. The pack is built
// in `build_dir`, a hidden sibling of --out, and renamed into place whole.
struct PackRun {
  const PackRequest& req;
  Io& io;
  std::string build_dir;
  VerifyInputs inputs;
  std::string key_bytes;
  verifier::VerifyResult result;
  evidencereport::Attestation attestation;
  // Read once, when a step first needs them, and shared by the later steps:
  // the journal (its open is the slow part of a pack), the export copy and,
  // with --records, the sidecar as copied. A sidecar written from the
  // journal is not read back: its records are the journal's.
  std::optional<TenantJournal> journal;
  std::optional<base::Result<verifier::ExportFile>> exp;
  std::optional<evidencepack::File> sidecar;
  // The tree the verification built over the export's leaves, when it
  // recomputed every one; the inclusion proof is read from it.
  std::optional<hash::MerkleLevels> tree;
  // The verification of the export copy (`result`, `tree`) is made as soon
  // as the copy is read, beside the journal's read; it depends on nothing
  // else, and is used only once the sidecar binds.
  bool verified = false;
  // The coverage reconciliation, made beside the bind and the verification
  // and written after them; empty when the journal could not be read.
  std::optional<base::Result<coverage::Reconciliation>> reconciled;
  // The hashes of the large pack files, taken of their bytes as they were
  // written, by name; SHA256SUMS takes them as they are.
  std::map<std::string, std::string> hashed;
  // A sidecar written from the journal releases the journal's records and
  // receipts beside its flush (ReleaseJournal); what the later steps read of
  // them is kept here first: how many records there were, and the record
  // TRACE.md names (or why none is).
  struct Taken {
    size_t records = 0;
    base::Result<std::pair<uint64_t, journal::AuditRecord>> trace;
  };
  std::optional<Taken> taken;
  // Whether the placement may have changed --out: set once it has run.
  bool placed = false;

  const TenantJournal& Journal() {
    if (!journal) journal = ReadTenantJournal(req.journal_dir, req.tenant, io.fs);
    return *journal;
  }
  const base::Result<verifier::ExportFile>& Export() {
    if (!exp) exp = verifier::LoadExport(Path("export.jsonl"), io.fs);
    return *exp;
  }

  // Where a pack file is written, and where it stands once the pack is in
  // place: the name the pack's own documents give it.
  std::string Path(std::string_view name) const { return base::fs::Join(build_dir, name); }
  std::string FinalPath(std::string_view name) const { return base::fs::Join(req.out_dir, name); }

  int Fail(int code, const std::string& message) {
    io.err << kPrefix << message << "\n";
    return code;
  }
  int WriteFailed(const base::Error& err) {
    return Fail(2, Sprintf("write %s: %v", req.out_dir, err));
  }
  // Writes `data` to `name` (mode 0644).
  base::Result<void> Put(std::string_view name, std::string_view data) {
    return fsutil::WriteFile(Path(name), data, 0644, io.fs);
  }
};

// The header of the sidecar bound to `exp`.
evidencepack::Header SidecarHeader(const verifier::ExportFile& exp) {
  return {.log_id = exp.header.log_id,
          .tenant_id = exp.header.tenant_id,
          .entry_count = exp.header.entry_count};
}

// Why the sidecar cannot be written from the journal, judged journal first,
// before any of it is written: the journal's or the export's read fault.
std::optional<base::Error> SidecarInputFault(PackRun& run) {
  const TenantJournal& j = run.Journal();
  if (j.open_error) return journal::WithRecoveryRemedy(*j.open_error, run.req.journal_dir);
  if (j.read_error) return *j.read_error;
  if (const base::Result<verifier::ExportFile>& exp = run.Export(); !exp) return exp.error();
  return std::nullopt;
}

const journal::AuditRecord& RecordOf(const evidencepack::RecordLine& line) { return line.record; }
const journal::AuditRecord& RecordOf(const journal::AuditRecord& rec) { return rec; }

// The record to trace and the sequence to prove: the first record line, or
// the first whose intent is `intent`. `lines` are the sidecar's records,
// already bound, so each line's sequence is its record's.
template <typename Lines>
base::Result<std::pair<uint64_t, const journal::AuditRecord*>> SelectTraceRecord(
    const verifier::ExportFile& exp, const Lines& lines, std::string_view intent) {
  if (exp.entries.empty() || lines.empty()) {
    return base::Error::New("export has no entries to trace");
  }
  if (intent.empty()) return std::pair{exp.entries.front().sequence, &RecordOf(lines.front())};
  for (const auto& line : lines) {
    const journal::AuditRecord& rec = RecordOf(line);
    if (rec.intent.intent_id == intent) return std::pair{rec.intent.sequence, &rec};
  }
  return base::Error::New(Sprintf("trace intent %s is not in the records sidecar", intent));
}

std::string TraceText(const journal::AuditRecord& r) {
  const journal::Intent& in = r.intent;
  // A record sealed without any model fact says so, rather than a line of
  // bare separators an examiner cannot read.
  const std::string model = in.model_provider.empty() && in.model_family.empty() &&
                                    in.model.empty() && in.model_source.empty()
                                ? std::string("none recorded (the intent named no model)")
                                : Sprintf("%s/%s/%s source=%s", in.model_provider, in.model_family,
                                          in.model, in.model_source);
  return Sprintf(
      "intent: %s\ntenant: %s\nactor: %s\ncapability: %s\nallowed: %t\nrecord_hash: %s\n"
      "policy_bundle_id: %s\npolicy_bundle_hash: %s\nengine_version: %s\ncapability_version: "
      "%s\nmodel: %s\n",
      in.intent_id, in.tenant_id, in.actor_id, in.capability, r.decision.allowed, r.record_hash,
      r.policy_bundle_id, r.policy_bundle_hash, r.engine_version, in.capability_version, model);
}

// The leaf at `index` and its inclusion proof. `tree`, when the
// verification handed one over, holds every leaf already: the proof is read
// from it and only the proved leaf is recomputed.
struct ProvedLeaf {
  uint64_t index = 0;
  std::string leaf;
  hash::InclusionProof proof;
};

// The index of the last entry of `sequence`, the one proved when a
// sequence stands twice.
std::optional<uint64_t> LastIndexOf(const verifier::ExportFile& exp, uint64_t sequence) {
  std::optional<uint64_t> index;
  for (size_t i = 0; i < exp.entries.size(); ++i) {
    if (exp.entries[i].sequence == sequence) index = i;
  }
  return index;
}

base::Error NotInExport(uint64_t sequence) {
  return base::Error::New(Sprintf("sequence %d is not in the export", sequence));
}

base::Result<ProvedLeaf> ProveFromTree(const verifier::ExportFile& exp, uint64_t sequence,
                                       const hash::MerkleLevels& tree) {
  const std::optional<uint64_t> index = LastIndexOf(exp, sequence);
  if (!index) return NotInExport(sequence);
  base::Result<std::string> leaf = verifier::RecomputeLeaf(exp.entries[*index]);
  if (!leaf) return std::move(leaf).error();
  base::Result<hash::InclusionProof> proof = tree.Prove(*index);
  if (!proof) return std::move(proof).error();
  return ProvedLeaf{.index = *index, .leaf = *std::move(leaf), .proof = *std::move(proof)};
}

base::Result<ProvedLeaf> ProveFromEntries(const verifier::ExportFile& exp, uint64_t sequence) {
  // The leaves are recomputed on all cores; the first failing entry in
  // export order is the one reported.
  std::vector<base::Result<std::string>> recomputed(exp.entries.size());
  base::sys::ParallelFor(exp.entries.size(), [&](size_t i) {
    recomputed[i] = verifier::RecomputeLeaf(exp.entries[i]);
  });
  std::vector<std::string> leaves;
  leaves.reserve(exp.entries.size());
  for (size_t i = 0; i < exp.entries.size(); ++i) {
    if (!recomputed[i]) return std::move(recomputed[i]).error();
    leaves.push_back(*std::move(recomputed[i]));
  }
  std::vector<base::Result<std::string>>().swap(recomputed);
  const std::optional<uint64_t> index = LastIndexOf(exp, sequence);
  if (!index) return NotInExport(sequence);
  base::Result<hash::InclusionProof> proof = hash::ProveInclusion(leaves, *index);
  if (!proof) return std::move(proof).error();
  return ProvedLeaf{.index = *index, .leaf = std::move(leaves[*index]), .proof = *std::move(proof)};
}

base::Result<std::string> InclusionProofDoc(const verifier::ExportFile& exp, uint64_t sequence,
                                            const std::optional<hash::MerkleLevels>& tree) {
  base::Result<ProvedLeaf> proved = tree && tree->size() == exp.entries.size()
                                        ? ProveFromTree(exp, sequence, *tree)
                                        : ProveFromEntries(exp, sequence);
  if (!proved) return std::move(proved).error();
  const hash::InclusionProof& proof = proved->proof;
  const hash::TreeHead& head = exp.header.head;
  ProofOutput out{
      .tenant_id = exp.header.tenant_id,
      .sequence = sequence,
      .index = proved->index,
      .leaf = std::move(proved->leaf),
      .root_hash = proof.root_hash,
      .tree_size = proof.tree_size,
      .proof = proof,
      .head_root = head.root_hash,
  };
  out.self_check = hash::VerifyInclusion(out.leaf, proof);
  out.head_check = proof.root_hash == head.root_hash && proof.tree_size == head.tree_size;
  base::Result<std::string> doc = base::json::Encode(out, IndentedJSON());
  if (!doc) return doc;
  return *doc + "\n";
}

// SelectTraceRecord over the sidecar copied, over what was taken of the
// journal before its release, or over the journal.
base::Result<std::pair<uint64_t, const journal::AuditRecord*>> TraceRecordOf(
    PackRun& run, const verifier::ExportFile& exp, std::string_view intent) {
  if (run.sidecar) return SelectTraceRecord(exp, run.sidecar->records, intent);
  if (!run.taken) return SelectTraceRecord(exp, run.Journal().view.records, intent);
  const base::Result<std::pair<uint64_t, journal::AuditRecord>>& t = run.taken->trace;
  if (!t) return t.error();
  return std::pair{t->first, &t->second};
}

// Writes "TRACE.md" and the inclusion proof of the traced decision.
// The export and the sidecar are the ones the bind read.
base::Result<void> WriteTraceAndProof(PackRun& run, std::string_view intent) {
  const base::Result<verifier::ExportFile>& exp = run.Export();
  if (!exp) return exp.error();
  auto selected = TraceRecordOf(run, *exp, intent);
  if (!selected) return std::move(selected).error();
  auto [sequence, record] = *selected;
  if (base::Result<void> w = run.Put("TRACE.md", TraceText(*record)); !w) return w;
  base::Result<std::string> doc = InclusionProofDoc(*exp, sequence, run.tree);
  if (!doc) return std::move(doc).error();
  return run.Put(Sprintf("proof-%d.json", sequence), *doc);
}

// Writes "verifier/VERIFY.md" and copies the stand-alone verifier when one
// is found; returns the copy's hash, "" without one.
base::Result<std::string> WriteVerifierDocs(PackRun& run) {
  if (base::Result<void> m = run.io.fs.MkdirAll(run.Path("verifier"), 0755); !m) {
    return std::move(m).error();
  }
  std::string guide(PackVerifyGuideText());
  guide += "Build: " + version::Facts().version + "\n";
  if (base::Result<void> w = run.Put("verifier/VERIFY.md", guide); !w) return std::move(w).error();
  std::string found = FindTEVUVerify(run.io.env, ProgramDir(), run.io.fs);
  if (found.empty()) return std::string();
  const std::string copy = run.Path("verifier/tevuverify");
  if (base::Result<void> c = CopyFile(found, copy, run.io.fs); !c) return std::move(c).error();
  // The copy is a program the examiner may run.
  if (base::Result<void> c = run.io.fs.Chmod(copy, 0755); !c) return std::move(c).error();
  return FileSHA256(copy, run.io.fs);
}

// Copies the export into the pack; the key is copied only once it is judged
// public, after the verification names the export's own key. The copy
// (hashed as it is written for SHA256SUMS, and flushed, so that its write-back
// is not left to the pack's last flush), the export's read from it and its
// verification go on beside the journal's read: they touch different files
// and neither waits on the other. Their faults are still judged in the order
// the steps have in turn: the copy's here, the journal's before
// the export's read after, and the bind's before the verification is used.
int CopyExportReadingJournal(PackRun& run) {
  base::Result<std::string> copied = std::string();
  base::sys::RunBeside(
      [&run] { (void)run.Journal(); },
      [&run, &copied] {
        copied = CopyFileFlushed(run.req.export_path, run.Path("export.jsonl"), run.io.fs);
        if (!copied) return;
        const base::Result<verifier::ExportFile>& exp = run.Export();
        if (!exp) return;
        run.result = verifier::VerifyParsed(*exp, run.inputs.key, run.inputs.Options(), &run.tree);
        run.verified = true;
      },
      [] {});
  if (!copied) return run.Fail(2, Sprintf("copy export: %v", copied.error()));
  run.hashed.emplace("export.jsonl", *std::move(copied));
  return 0;
}

// Copies the named sidecar, or judges the journal and the export the sidecar
// is written from; the sidecar itself is written beside the verification.
int ReadPackSidecarInputs(PackRun& run) {
  const PackRequest& req = run.req;
  if (!req.records_path.empty()) {
    if (base::Result<void> c = CopyFile(req.records_path, run.Path("records.jsonl"), run.io.fs);
        !c) {
      return run.Fail(2, Sprintf("copy records: %v", c.error()));
    }
    return 0;
  }
  if (std::optional<base::Error> fault = SidecarInputFault(run)) {
    return run.Fail(1, fault->Message());
  }
  return 0;
}

// Binds the sidecar to the export and, when it binds, verifies the export
// (unless its verification was made already).
base::Result<void> BindAndVerify(PackRun& run) {
  const base::Result<verifier::ExportFile>& exp = run.Export();
  base::Result<void> bound;
  if (run.req.records_path.empty()) {
    const TenantJournal& j = run.Journal();
    bound = evidencepack::BindWritten(*exp, SidecarHeader(*exp), j.view.records, j.view.receipts);
  } else if (base::Result<evidencepack::File> sidecar =
                 evidencepack::LoadRecords(run.Path("records.jsonl"), run.io.fs);
             !sidecar) {
    bound = std::move(sidecar).error();
  } else {
    run.sidecar = *std::move(sidecar);
    bound = evidencepack::Bind(&*exp, &*run.sidecar);
  }
  if (bound && !run.verified) {
    run.result = verifier::VerifyParsed(*exp, run.inputs.key, run.inputs.Options(), &run.tree);
  }
  return bound;
}

// Why the bind failed, when the cause is the tenant rather than a record:
// the export publishes another tenant's log, or the journal holds none of
// --tenant's records while the export publishes some.
std::optional<std::string> TenantBindFault(PackRun& run, const verifier::ExportFile& exp) {
  const PackRequest& req = run.req;
  if (exp.header.tenant_id != req.tenant) {
    return Sprintf("the export publishes the log of tenant %q, not of tenant %q (--tenant)",
                   exp.header.tenant_id, req.tenant);
  }
  const size_t records = run.taken ? run.taken->records : run.Journal().view.records.size();
  if (req.records_path.empty() && records == 0 && !exp.entries.empty()) {
    return Sprintf(
        "the journal %s holds no sealed record of tenant %q (--tenant), and the export "
        "publishes %d",
        req.journal_dir, req.tenant, exp.entries.size());
  }
  return std::nullopt;
}

// The hash of the finished pack file `name`, or nothing when it cannot be
// read now (SHA256SUMS then reads it again and reports the fault).
std::optional<std::string> HashFinished(const PackRun& run, std::string_view name) {
  base::Result<std::string> sum = FileSHA256(run.Path(name), run.io.fs);
  if (!sum) return std::nullopt;
  return *std::move(sum);
}

int WritePackReports(PackRun& run) {
  const PackRequest& req = run.req;
  base::Result<std::string> verify_doc = base::json::Encode(run.result, IndentedJSON());
  if (!verify_doc) return run.Fail(1, Sprintf("marshal verify: %v", verify_doc.error()));
  if (base::Result<void> w = run.Put("verify.json", *verify_doc); !w)
    return run.WriteFailed(w.error());
  const TenantJournal& j = run.Journal();
  if (j.open_error) return run.Fail(1, Sprintf("coverage: %v", *j.open_error));
  if (j.read_error) return run.Fail(1, Sprintf("coverage: %v", *j.read_error));
  if (!*run.reconciled) return run.Fail(1, Sprintf("coverage: %v", run.reconciled->error()));
  base::Result<evidencereport::Attestation> att =
      WriteCoverageJSON(**run.reconciled, run.Path("coverage.json"), run.io.fs);
  if (!att) return run.Fail(1, Sprintf("coverage: %v", att.error()));
  run.attestation = *std::move(att);
  evidencereport::Report rep{.export_path = run.FinalPath("export.jsonl"),
                             .key_path = req.pub_path,
                             .result = &run.result,
                             .attestation_path = "coverage.json",
                             .attestation = &run.attestation};
  const std::pair<std::string_view, std::string> docs[] = {
      {"report.md", evidencereport::RenderMarkdown(&rep)},
      {"SCOPE.md", std::string(PackScopeText())},
      {"DOES_NOT_PROVE.md", std::string(PackDoesNotProveText())},
      {"README.txt", std::string(PackDoesNotProveText())},
  };
  for (const auto& [name, text] : docs) {
    if (base::Result<void> w = run.Put(name, text); !w) return run.WriteFailed(w.error());
  }
  if (base::Result<void> t = WriteTraceAndProof(run, base::text::TrimSpace(req.trace_intent)); !t) {
    return run.Fail(1, Sprintf("trace: %v", t.error()));
  }
  if (!req.appendix.empty()) {
    if (base::Result<void> m = run.io.fs.MkdirAll(run.Path("appendix"), 0755); !m) {
      return run.WriteFailed(m.error());
    }
    const std::string name = "appendix/" + base::fs::Base(req.appendix);
    if (base::Result<void> c = CopyFile(req.appendix, run.Path(name), run.io.fs); !c) {
      return run.Fail(2, Sprintf("copy appendix: %v", c.error()));
    }
  }
  return 0;
}

// The words of `err` after those of `sentinel`, which it wraps first: the
// entry that shows it.
std::string DetailOf(const base::Error& err, const base::Error& sentinel) {
  return err.Message().substr(sentinel.Message().size() + 2);
}

int FinishPackManifest(PackRun& run) {
  base::Result<std::string> verifier_sha = WriteVerifierDocs(run);
  if (!verifier_sha) return run.WriteFailed(verifier_sha.error());
  base::Result<std::vector<std::string>> files = PackFiles(run.build_dir, run.io.fs);
  if (!files) return run.Fail(1, Sprintf("list files: %v", files.error()));
  if (base::Result<void> s = WriteSHA256SUMS(run.build_dir, *files, run.io.fs, run.hashed); !s) {
    return run.WriteFailed(s.error());
  }
  evidencepack::Manifest m = evidencepack::NewManifest(run.req.tenant);
  m.files = *files;
  m.verifier_binary = verifier_sha->empty() ? "tevuverify" : "verifier/tevuverify";
  m.verifier_sha256 = *verifier_sha;
  base::Result<std::string> doc = base::json::Encode(m, IndentedJSON());
  if (!doc) return run.WriteFailed(doc.error());
  if (base::Result<void> w = run.Put("MANIFEST.json", *doc + "\n"); !w) {
    return run.WriteFailed(w.error());
  }
  base::Result<void> p = PlacePack(run.build_dir, base::fs::Clean(run.req.out_dir), run.io.fs);
  // Any fault but a change to the earlier pack may come after the new pack's
  // rename: --out is then taken to have changed.
  run.placed = p || !base::Is(p.error(), ErrEarlierChanged());
  if (!p) {
    if (base::Is(p.error(), ErrEarlierChanged())) {
      return run.Fail(2, Sprintf("%s changed while the new pack was built and is no longer an "
                                 "evidence pack this tool wrote (%s); it was left as it is and "
                                 "nothing was replaced: move out what was put in it, or name an "
                                 "empty or new directory",
                                 run.req.out_dir, DetailOf(p.error(), ErrEarlierChanged())));
    }
    return run.WriteFailed(p.error());
  }
  run.build_dir.clear();
  if (!run.result.ok) {
    return Fail(run.io, 1, kPrefix,
                "export verification FAILED; the pack was written so the failure is "
                "inspectable");
  }
  run.io.out << Sprintf("wrote evidence pack %s (%d files)\n", run.req.out_dir, files->size());
  return FinishOutput(run.io, kPrefix);
}

// Keeps what the steps after the sidecar's write read of the journal
// (PackRun::Taken), and releases the journal's records and receipts: a
// million records take about half a second to free, which costs nothing
// beside the sidecar's flush.
void ReleaseJournal(PackRun& run, const verifier::ExportFile& exp) {
  journal::TenantView& view = run.journal->view;
  auto selected = SelectTraceRecord(exp, view.records, base::text::TrimSpace(run.req.trace_intent));
  base::Result<std::pair<uint64_t, journal::AuditRecord>> trace =
      selected ? base::Result<std::pair<uint64_t, journal::AuditRecord>>(
                     std::pair{selected->first, *selected->second})
               : selected.error();
  run.taken.emplace(PackRun::Taken{.records = view.records.size(), .trace = std::move(trace)});
  view = journal::TenantView();
}

// Builds the pack from the judged inputs in `run`'s build directory and puts
// it in place when it is whole; `run.build_dir` is then left empty.
int BuildPack(PackRun& run) {
  const PackRequest& req = run.req;
  if (int code = CopyExportReadingJournal(run); code != 0) return code;
  if (int code = ReadPackSidecarInputs(run); code != 0) return code;
  // The export is read once, above, and serves the bind, the verification
  // and the trace; so does a copied sidecar.
  const base::Result<verifier::ExportFile>& exp = run.Export();
  if (!exp) return run.Fail(1, Sprintf("sidecar bind: %v", exp.error()));
  // Three steps, none of which waits on another's result, each on its own
  // thread: the sidecar written from the journal and hashed as it is
  // written (when copied, hashed as it lies); the bind (the verification was
  // made beside the journal's read); and the coverage, which needs only the
  // journal and the rail evidence. Their faults are still reported in the
  // order of the steps when they ran in turn: the sidecar's, the bind's, and
  // the coverage's after the verification's. The journal was read above,
  // beside the export's copy, and every step only looks at it (with
  // --records, only the coverage does). Once the bind and the coverage are
  // done, the sidecar's flush has the journal released beside it.
  base::Result<void> sidecar_written = base::Ok();
  base::Result<void> bound;
  std::optional<std::string> records_sum;
  std::latch judged(1);  // the bind and the coverage no longer read the journal
  auto write_sidecar = [&] {
    if (!req.records_path.empty()) {
      records_sum = HashFinished(run, "records.jsonl");
      return;
    }
    const TenantJournal& j = run.Journal();
    base::Result<std::string> sum =
        evidencepack::WriteRecordsFileHashed(run.Path("records.jsonl"), SidecarHeader(*exp),
                                             j.view.records, j.view.receipts, run.io.fs, [&] {
                                               judged.wait();
                                               ReleaseJournal(run, *exp);
                                             });
    if (!sum) {
      sidecar_written = std::move(sum).error();
      return;
    }
    records_sum = *std::move(sum);
  };
  auto bind_and_verify = [&] { bound = BindAndVerify(run); };
  auto reconcile = [&] {
    const TenantJournal& j = run.Journal();
    if (!j.open_error && !j.read_error) {
      run.reconciled = ReconcileCoverage(j.view, req.rail_path, run.io.fs);
    }
  };
  auto judge = [&] {
    base::sys::RunBeside(bind_and_verify, reconcile, [] {});
    judged.count_down();
  };
  // RunBeside begins the judging before the sidecar on any one thread, so
  // the sidecar's wait for it never falls on a thread that has yet to judge.
  base::sys::RunBeside(judge, write_sidecar, [] {});
  if (!sidecar_written) return run.Fail(1, sidecar_written.error().Message());
  if (records_sum) run.hashed.emplace("records.jsonl", *std::move(records_sum));
  if (!bound) {
    if (std::optional<std::string> tenant = TenantBindFault(run, *exp)) {
      return run.Fail(1, "sidecar bind: " + *tenant);
    }
    return run.Fail(1, Sprintf("sidecar bind: %v", bound.error()));
  }
  // A pack that failed verification is still written, with a copy of its
  // key: a key that is the seed of the export's own key is refused first.
  if (base::Result<void> judged =
          JudgeKeyAfterVerify(run.Path("export.jsonl"), run.inputs, run.result, run.io.fs);
      !judged) {
    return run.Fail(2, judged.error().Message());
  }
  // Only a key judged public is copied: a seed never reaches the build.
  if (base::Result<void> w = run.Put("ledger.pub", run.key_bytes); !w) {
    return run.Fail(2, Sprintf("write ledger.pub: %v", w.error()));
  }
  run.result.path = run.FinalPath("export.jsonl");
  if (int code = WritePackReports(run); code != 0) return code;
  return FinishPackManifest(run);
}

// Makes ready to place a pack at `target`, the cleaned --out: judges what
// stands there (before anything is created, so that a refusal leaves no
// trace), takes the placement lock beside it into `lock`, puts right what a
// stopped run left, and judges `target` again, its files hashed, under the
// lock that the placement is made under. Returns the exit code of a failure,
// else 0.
int PreparePlacement(PackRun& run, const std::string& target, PlacementLock& lock) {
  const std::string& out = run.req.out_dir;
  auto judge = [&](bool hashes) {
    base::Result<void> ok = CheckReplaceable(target, hashes, run.io.fs);
    if (ok) return 0;
    if (!base::Is(ok.error(), ErrNotOurPack())) {
      return run.Fail(2, Sprintf("create %s: %v", out, ok.error()));
    }
    const std::string detail = DetailOf(ok.error(), ErrNotOurPack());
    return run.Fail(2, Sprintf("%s is not empty and is not an evidence pack this tool wrote "
                               "(%s); a pack replaces only an earlier pack of its own, whole: "
                               "name an empty or new directory",
                               out, detail));
  };
  if (int code = judge(false); code != 0) return code;
  base::Result<PlacementLock> locked = LockPlacement(target, run.io.fs);
  if (!locked) {
    if (base::Is(locked.error(), ErrPlacementBusy())) {
      return run.Fail(2, Sprintf("another evidence pack run is writing %s; nothing was changed, "
                                 "run again once it has finished",
                                 out));
    }
    return run.Fail(2, Sprintf("create %s: %v", out, locked.error()));
  }
  lock = *std::move(locked);
  // A run stopped part way may have left the earlier pack in its hidden
  // place, or its build with its copies: the earlier pack is put back
  // before --out is judged, and the rest removed.
  if (base::Result<void> t = TidyPlacement(target, run.io.fs); !t) {
    if (base::Is(t.error(), ErrEarlierNotWhole())) {
      return run.Fail(2, Sprintf("a stopped run left the earlier %s in its build, and it is not a "
                                 "whole evidence pack, so it was not put back: %s; nothing was "
                                 "changed: move it back to %s or away, then run again",
                                 out, DetailOf(t.error(), ErrEarlierNotWhole()), out));
    }
    return run.Fail(2, Sprintf("create %s: %v", out, t.error()));
  }
  return judge(true);
}

// Hands back the export's entries on all cores once the pack is done: a
// million entries, each with texts of its own, take longer to free on one
// core than the bind took to check them.
void ReleaseExport(PackRun& run) {
  if (!run.exp || !*run.exp) return;
  std::vector<verifier::EntryView>& entries = (*run.exp)->entries;
  base::sys::ParallelFor(entries.size(), [&](size_t i) { entries[i] = verifier::EntryView(); });
}

int WriteEvidencePack(const PackRequest& req, Io& io) {
  PackRun run{.req = req, .io = io};
  if (req.journal_dir.empty() || req.export_path.empty() || req.pub_path.empty() ||
      req.out_dir.empty() || req.tenant.empty()) {
    return run.Fail(2, "--journal, --export, --pubkey, --out and --tenant are required");
  }
  // A file named as the pack's integrity files are cannot be listed or
  // hashed by them, so it would travel unvouched for, and no later pack
  // could show that the directory holds only what this tool wrote.
  if (!req.appendix.empty() && IsPackIntegrityName(req.appendix)) {
    return run.Fail(2, Sprintf("--appendix %s is named %s, as one of the pack's integrity files "
                               "is, and such a file is never listed or hashed: copy the appendix "
                               "under another name",
                               req.appendix, base::fs::Base(req.appendix)));
  }
  const StoreFlag kinds[] = {{"journal", req.journal_dir, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return run.Fail(2, k.error().Message());
  }
  KeyFileDoubt doubt;
  base::Result<std::string> key_bytes = ReadPublicKeyFile(req.pub_path, io.fs, &doubt);
  if (!key_bytes) {
    if (base::Is(key_bytes.error(), ErrPrivateKeyFile())) {
      return run.Fail(2, key_bytes.error().Message());
    }
    return run.Fail(2, Sprintf("read public key: %v", key_bytes.error()));
  }
  // The pack keeps a copy of its key, written before the export is judged:
  // a file that may be a private key is not copied on a guess.
  if (doubt.undetermined) {
    return run.Fail(
        2, Sprintf("%s is readable by its owner only and neither its name (*.pub) nor a public "
                   "key file beside it shows that it holds a public key; the pack keeps a copy "
                   "of its key, so pass the public key file (key %s)",
                   ShownPath(req.pub_path), doubt.fingerprint));
  }
  base::Result<std::string> key = verifier::ParsePublicKey(*key_bytes);
  if (!key) return run.Fail(2, key.error().Message());
  base::Result<VerifyInputs> inputs =
      LoadVerifyInputs("", req.tsa_roots, req.witness_trust, req.require_independent, io.fs);
  if (!inputs) return run.Fail(2, inputs.error().Message());
  run.inputs = *std::move(inputs);
  run.inputs.key_path = req.pub_path;
  run.inputs.key = *std::move(key);
  run.key_bytes = *std::move(key_bytes);
  // The inputs read later are judged before --out is made, so that a
  // mistyped journal or export leaves no directory and no files behind; the
  // exit codes are those of the steps that read them.
  if (base::Result<void> j = RequireStoreDir(req.journal_dir, "journal directory", io.fs); !j) {
    return run.Fail(1, j.error().Message());
  }
  if (base::Result<void> e = RequireStoreFile(req.export_path, "export", io.fs); !e) {
    return run.Fail(2, Sprintf("copy export: %v", e.error()));
  }
  // An existing --out must be a directory that holds an earlier pack, or
  // nothing; it is replaced only by a whole new pack.
  const std::string target = base::fs::Clean(req.out_dir);
  // The pack takes the place of --out whole, which the working directory,
  // a directory above it or the root cannot give up.
  if (const std::string last = base::fs::Base(target);
      last == "." || last == ".." || last == "/" || target.ends_with("/")) {
    return run.Fail(2, Sprintf("--out %s names the working directory, one above it or the root; "
                               "name a directory of the pack's own",
                               req.out_dir));
  }
  // The pack takes the place of --out whole: never where an input lies.
  const RunInput run_inputs[] = {{"journal", req.journal_dir},
                                 {"export", req.export_path},
                                 {"pubkey", req.pub_path},
                                 {"records", req.records_path},
                                 {"rail", req.rail_path},
                                 {"tsa-roots", req.tsa_roots},
                                 {"witness-trust", req.witness_trust},
                                 {"appendix", req.appendix}};
  if (base::Result<void> ok = CheckOutputApart("out", req.out_dir, run_inputs, io.fs); !ok) {
    return run.Fail(2, ok.error().Message());
  }
  PlacementLock placement_lock;
  int code = PreparePlacement(run, target, placement_lock);
  if (code == 0) {
    // The pack is built in a hidden sibling of --out, so that a run that
    // stops part way (an export that does not bind, a trace that fails, a
    // kill) leaves --out as it was: absent, or the earlier pack.
    if (base::Result<std::string> built = MakeBuild(target, io.fs); !built) {
      code = run.Fail(2, Sprintf("create %s: %v", req.out_dir, built.error()));
    } else {
      run.build_dir = *std::move(built);
      code = BuildPack(run);
    }
  }
  // What was not put in place whole is removed; a run that changed nothing
  // at --out leaves nothing of its own beside it either, not even its lock.
  if (!run.build_dir.empty()) (void)RemoveBuild(run.build_dir, io.fs);
  ReleasePlacement(placement_lock, code != 0 && !run.placed, io.fs);
  ReleaseExport(run);
  return code;
}

}  // namespace

int CmdEvidencePack(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("evidence pack", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  PackRequest req;
  fs.StringVar(&req.journal_dir, "journal", "", "journal directory (required)");
  fs.StringVar(&req.export_path, "export", "", "tevu.export/v1 JSONL (required)");
  fs.StringVar(&req.pub_path, "pubkey", "",
               "Ed25519 public key obtained out of band (required; never use the embedded key)");
  fs.StringVar(&req.out_dir, "out", "", "output directory (required)");
  fs.StringVar(&req.tenant, "tenant", "", "tenant id (required)");
  fs.StringVar(&req.records_path, "records", "",
               "existing tevu.records/v1 sidecar; if empty, written from --journal");
  fs.StringVar(&req.rail_path, "rail", "", "outside rail-evidence file; omit and coverage is 0");
  fs.StringVar(&req.witness_trust, "witness-trust", "",
               "JSON object mapping trusted witness IDs to keys");
  fs.StringVar(&req.tsa_roots, "tsa-roots", "", "PEM bundle of TSA trust roots");
  fs.BoolVar(&req.require_independent, "require-independent", false,
             "require a pinned witness or TSA token");
  fs.StringVar(&req.trace_intent, "trace-intent", "",
               "intent id for TRACE.md and the inclusion proof");
  fs.StringVar(&req.appendix, "appendix", "",
               "NDA appendix markdown copied into appendix/; not a public download");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  return WriteEvidencePack(req, io);
}

}  // namespace tevu::tevuctl::evidence
