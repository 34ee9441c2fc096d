/*
 * Builds and checks a tar.gz archive that binds a tenant's coverage attestation, an optional
 * signed export, integrity findings, a control matrix and the source revision. A build stages
 * members in a temporary directory, hashes them into bundle.json, then writes SHA256SUMS over
 * those members plus bundle.json, and archives the directory last. That order matters, because
 * each hash list can only cover files that are already final. Verification reads the archive back
 * into memory and compares each member with both lists in both directions. The two halves meet in
 * the bundle document, whose schema string the build writes and the verifier demands.
 */
#include "internal/tevuctl/evidence/action_bundle.h"

#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/process.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/evidencepack/bind.h"
#include "internal/evidencepack/records.h"
#include "internal/evidencepack/sums.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/evidence/archive.h"
#include "internal/tevuctl/evidence/files.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/verify.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl::evidence {

using base::text::Sprintf;

namespace {

constexpr std::string_view kBuildPrefix = "tevuctl action-bundle build: ";
// Written into bundle.json by the build and compared exactly by ParseBundleDoc. Changing it makes
// verify refuse archives built with the old value.
constexpr std::string_view kBundleSchema = "tevu/action-bundle/1";
// The three values a status can take. DeriveBundleStatuses starts from absent, drops to invalid
// once the needed input is supplied, and raises to verified only after the matching check has
// passed.
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kInvalid = "invalid";
constexpr std::string_view kVerified = "verified";

constexpr std::string_view kBundleUsage =
    R"(tevuctl action-bundle build|verify

  tevuctl action-bundle build --journal <dir> --tenant <id> --out <bundle.tar.gz>
                              [--export <export.jsonl> --pubkey <ledger.pub>]
                              [--rail <file>] [--tsa-roots <pem>] [--witness-trust <json>]
                              [--revision <git-sha>]
  tevuctl action-bundle verify --archive <bundle.tar.gz>

build binds integrity verification, a versioned control matrix, the labelled coverage
attestation, the source revision, artifact hashes and configuration into one inspectable
archive. The tsa and witness fields read "absent" when their input was not supplied and
"invalid" when it was supplied but did not verify. verify re-checks every member hash
inside the archive, so any tampered byte fails it.
)";

// The parsed build flags. An empty string means the flag was not supplied, so passing an empty
// value equals omitting it. journal_dir, tenant and out_path are required; the rest are optional.
struct ActionBundleRequest {
  std::string journal_dir;
  std::string tenant;
  std::string out_path;
  std::string export_path;
  std::string pub_path;
  std::string rail_path;
  std::string tsa_roots;
  std::string witness_trust;
  std::string revision;
};

// One status for each kind of evidence. The defaults are the answer for a run without an export
// and key, so that path returns the struct untouched.
struct BundleStatuses {
  std::string integrity{kAbsent};
  std::string tsa{kAbsent};
  std::string witness{kAbsent};
};
// The unnamed pointer is never read; its type alone selects this overload among the JsonCodec
// functions. The static is built on the first call and shared afterwards. The quoted names are the
// keys in the stored JSON, so renaming one changes the bundle format even if the C++ field keeps
// its name.
const base::json::RecordCodec<BundleStatuses>& JsonCodec(const BundleStatuses*) {
  static const base::json::RecordCodec<BundleStatuses> codec(
      "tevuctl.bundleStatuses", {
                                    {"integrity", &BundleStatuses::integrity},
                                    {"tsa", &BundleStatuses::tsa},
                                    {"witness", &BundleStatuses::witness},
                                });
  return codec;
}

// The defaults describe a run in which no export was checked. DeriveBundleStatuses keeps status
// here equal to the integrity field of BundleStatuses, so a change to one must be made to the
// other.
struct IntegrityDoc {
  std::string schema = "tevu/bundle-integrity/1";
  std::string status{kAbsent};
  std::string detail = "no export/pubkey supplied; integrity not evaluated";
  // Both optionals are filled only once the verifier has run. Unset therefore means that nothing
  // was checked, which a plain false or 0 could not express, and the codec leaves unset values out
  // of the document.
  std::optional<bool> verify_ok;
  std::optional<int64_t> entry_count;
};
const base::json::RecordCodec<IntegrityDoc>& JsonCodec(const IntegrityDoc*) {
  static const base::json::RecordCodec<IntegrityDoc> codec(
      "tevuctl.integrityDoc",
      {
          {"schema", &IntegrityDoc::schema},
          {"status", &IntegrityDoc::status},
          {"detail", &IntegrityDoc::detail},
          {"verify_ok", &IntegrityDoc::verify_ok, base::json::kOmitEmpty},
          {"entry_count", &IntegrityDoc::entry_count, base::json::kOmitEmpty},
      });
  return codec;
}

// Ties one control to the bundle member or command that shows it; evidenced_by is prose for a
// reader and no code here parses it.
struct ControlRow {
  std::string id;
  std::string control;
  std::string evidenced_by;
};
const base::json::RecordCodec<ControlRow>& JsonCodec(const ControlRow*) {
  static const base::json::RecordCodec<ControlRow> codec(
      "tevuctl.controlRow", {
                                {"id", &ControlRow::id},
                                {"control", &ControlRow::control},
                                {"evidenced_by", &ControlRow::evidenced_by},
                            });
  return codec;
}

struct ControlMatrix {
  std::string schema = "tevu/control-matrix/1";
  int64_t matrix_version = 1;
  base::Time generated_at;
  std::vector<ControlRow> controls;
  std::vector<std::string> does_not_claim;
};
const base::json::RecordCodec<ControlMatrix>& JsonCodec(const ControlMatrix*) {
  static const base::json::RecordCodec<ControlMatrix> codec(
      "tevuctl.controlMatrix", {
                                   {"schema", &ControlMatrix::schema},
                                   {"matrix_version", &ControlMatrix::matrix_version},
                                   {"generated_at", &ControlMatrix::generated_at},
                                   {"controls", &ControlMatrix::controls},
                                   {"does_not_claim", &ControlMatrix::does_not_claim},
                               });
  return codec;
}

// The rows and disclaimers are the same for every bundle; only the timestamp varies, while schema
// and matrix_version keep their member defaults. What held for a particular run is told by the
// statuses in bundle.json. Rows name members by file name, so renaming a staged file means editing
// the text here too.
ControlMatrix FixedControlMatrix(base::Time generated_at) {
  return ControlMatrix{
      .generated_at = generated_at,
      .controls =
          {
              {"ACT-LOG-1",
               "every high-risk action decision is journaled as a signed, hash-chained record",
               "export.jsonl + integrity.json"},
              {"ACT-COV-1",
               "executions are reconciled against outside rail confirmations and reported as "
               "coverage_basis_points over a named population",
               "coverage.json"},
              {"ACT-TAMPER-1",
               "any modification of the bundle members is detected by hash comparison",
               "SHA256SUMS + action-bundle verify"},
              {"ACT-TRACE-1",
               "the source revision and configuration that produced the evidence are recorded",
               "bundle.json"},
          },
      .does_not_claim = {"regulator approval",
                         "independent witnessing beyond what the witness status field states",
                         "authenticated coverage through packaging alone"},
  };
}

// The build's configuration; its keys are written in sorted order.
struct BundleConfiguration {
  // For the export, rail file, TSA roots and witness trust only the fact that they were given is
  // recorded, not their paths. The journal path and tenant are recorded as typed.
  bool export_supplied = false;
  std::string journal;
  bool rail_supplied = false;
  std::string tenant;
  bool tsa_roots_supplied = false;
  bool witness_supplied = false;
};
const base::json::RecordCodec<BundleConfiguration>& JsonCodec(const BundleConfiguration*) {
  static const base::json::RecordCodec<BundleConfiguration> codec(
      "tevuctl.bundleConfiguration",
      {
          {"export_supplied", &BundleConfiguration::export_supplied},
          {"journal", &BundleConfiguration::journal},
          {"rail_supplied", &BundleConfiguration::rail_supplied},
          {"tenant", &BundleConfiguration::tenant},
          {"tsa_roots_supplied", &BundleConfiguration::tsa_roots_supplied},
          {"witness_supplied", &BundleConfiguration::witness_supplied},
      });
  return codec;
}

// The content of bundle.json, the one member that verify decodes. artifact_hashes maps member
// names to SHA-256 sums and leaves out bundle.json, which cannot contain its own hash, and
// SHA256SUMS, which is written later.
struct BundleDoc {
  std::string schema;
  base::Time created_at;
  std::string revision;
  std::string revision_source;
  BundleConfiguration configuration;
  BundleStatuses statuses;
  std::map<std::string, std::string> artifact_hashes;
};
const base::json::RecordCodec<BundleDoc>& JsonCodec(const BundleDoc*) {
  static const base::json::RecordCodec<BundleDoc> codec(
      "tevuctl.bundleDoc", {
                               {"schema", &BundleDoc::schema},
                               {"created_at", &BundleDoc::created_at},
                               {"revision", &BundleDoc::revision},
                               {"revision_source", &BundleDoc::revision_source},
                               {"configuration", &BundleDoc::configuration},
                               {"statuses", &BundleDoc::statuses},
                               {"artifact_hashes", &BundleDoc::artifact_hashes},
                           });
  return codec;
}

// Removes the staging directory on every way out of the build.
struct StagingDir {
  // Must name a directory this build created, since the whole tree under it is deleted. Avoid
  // copying the struct: the destructor of each copy would remove the same tree, the first one
  // while the build may still be using it.
  std::string path;
  fsutil::FileSystem& fs;
  ~StagingDir() {
    // The result is dropped because a destructor has no way to report it, and the exit code is
    // already decided by then.
    if (!path.empty()) (void)fs.RemoveAll(path);
  }
};

// Whether the export at `export_path` is the publication of the tenant's
// journal records: the records sidecar an evidence pack would carry is built
// from the journal in memory and bound to the export by the same check. The
// binding error, naming the first mismatch, when it is not.
base::Result<void> BindExportToJournal(std::string_view journal_dir, std::string_view tenant,
                                       std::string_view export_path, fsutil::FileSystem& fs) {
  base::Result<verifier::ExportFile> exp = verifier::LoadExport(export_path, fs);
  if (!exp) return std::move(exp).error();
  TenantJournal journal = ReadTenantJournal(journal_dir, tenant, fs);
  // Opening and reading fail separately, and both must be ruled out before the view is used.
  // Otherwise a partly read journal would show up as a binding mismatch instead of as the read
  // failure it is.
  if (journal.open_error) return *journal.open_error;
  if (journal.read_error) return *journal.read_error;
  std::ostringstream sidecar;
  // The log id, tenant id and entry count are copied from the export's own header. What the
  // journal contributes to the comparison is its records and receipts.
  evidencepack::Header header{.log_id = exp->header.log_id,
                              .tenant_id = exp->header.tenant_id,
                              .entry_count = exp->header.entry_count};
  if (base::Result<void> written =
          evidencepack::WriteRecords(sidecar, header, journal.view.records, journal.view.receipts);
      !written) {
    return written;
  }
  // The sidecar is written to a string and parsed back so that Bind receives a File produced by
  // the regular loader. No sidecar file reaches the staging directory, where it would be hashed
  // and archived as a member.
  std::istringstream in(sidecar.str());
  base::Result<evidencepack::File> recs = evidencepack::LoadRecordsReader(in);
  if (!recs) return std::move(recs).error();
  return evidencepack::Bind(&*exp, &*recs);
}

// The statuses and integrity document of the staged export (`staged_export`
// is empty without --export). The staged copy is what the archive carries,
// so it is the file verified. An export that verifies but is not the
// publication of the journal's records is not vouched for: integrity (and
// tsa and witness, when asked for) read invalid, and `unbound` says why. A
// key that is the seed of the key the export is signed with is a private
// key, whatever its file is named: `private_key` then holds its refusal.
std::pair<BundleStatuses, IntegrityDoc> DeriveBundleStatuses(
    const ActionBundleRequest& req, std::string_view staged_export,
    std::optional<base::Error>& unbound, std::optional<base::Error>& private_key,
    fsutil::FileSystem& fs) {
  BundleStatuses st;
  IntegrityDoc doc;
  // An export without a key, or a key without an export, leaves all three statuses absent, even if
  // TSA roots or a witness trust file were given. The timestamps and witnesses are judged from the
  // export's verification, so there is nothing to judge them on.
  if (req.export_path.empty() || req.pub_path.empty()) return {st, doc};
  // From here on the pessimistic answer is set first and raised at the end. Each early return
  // below can then hand back st and doc as they are, and a new failure path added here reads
  // invalid by default.
  st.integrity = kInvalid;
  doc.status = kInvalid;
  doc.detail = "export and pubkey were supplied but did not verify";
  const bool want_tsa = !req.tsa_roots.empty();
  const bool want_witness = !req.witness_trust.empty();
  if (want_tsa) st.tsa = kInvalid;
  if (want_witness) st.witness = kInvalid;
  base::Result<VerifyInputs> inputs =
      LoadVerifyInputs(req.pub_path, req.tsa_roots, req.witness_trust, false, fs);
  // An unreadable key, root file or trust file ends up here. verify_ok and entry_count stay unset
  // because the verifier never ran.
  if (!inputs) return {st, doc};
  verifier::VerifyResult r =
      verifier::VerifyExportWithOptions(staged_export, inputs->key, inputs->Options(), nullptr, fs);
  // Recorded before the outcome is judged, so they survive a later failure to bind. An export of
  // 40 entries that verifies but belongs to another journal yields status invalid with verify_ok
  // true and entry_count 40.
  doc.verify_ok = r.ok;
  doc.entry_count = r.entry_count;
  if (!r.ok) {
    // Only a failed verification leads to this second look at the key. Its error does not change
    // the statuses; it is passed out through private_key, and the caller then abandons the build.
    if (base::Result<void> judged = JudgeKeyAfterVerify(staged_export, *inputs, r, fs); !judged) {
      private_key = judged.error();
    }
    return {st, doc};
  }
  // Runs only after the signature check has passed, so the detail text set below can state that
  // the export verified and name the binding as the sole reason for the invalid status.
  if (base::Result<void> bound =
          BindExportToJournal(req.journal_dir, req.tenant, staged_export, fs);
      !bound) {
    unbound = bound.error();
    doc.detail =
        "export verified against the supplied public key but does not bind to the "
        "tenant's journal records";
    return {st, doc};
  }
  st.integrity = kVerified;
  doc.status = kVerified;
  doc.detail = "export verified against the supplied public key";
  // Needs at least one independent timestamp as well as sound anchors. With anchors_ok true and
  // timestamps_independent 0, tsa stays invalid while integrity still reads verified.
  if (want_tsa && r.anchors_ok && r.timestamps_independent > 0) st.tsa = kVerified;
  // Only witnesses the examiner pinned count: a countersignature under a key
  // the export itself carries could be the export author's own.
  if (want_witness && r.anchors_ok && r.independent_witnesses > 0) st.witness = kVerified;
  return {st, doc};
}

// Encodes `value` indented with a final newline into the staging directory.
template <typename T>
int StageJSON(std::string_view staging, std::string_view name, const T& value, Io& io) {
  // Returns 0 or an exit code the caller can return directly, with the message already printed: 1
  // when the value cannot be encoded, 2 when the file cannot be written.
  base::Result<std::string> doc = base::json::Encode(value, IndentedJSON());
  if (!doc) {
    return Fail(io, 1, kBuildPrefix, Sprintf("%s: %v", name, doc.error()));
  }
  if (base::Result<void> w =
          fsutil::WriteFile(base::fs::Join(staging, name), *doc + "\n", 0644, io.fs);
      !w) {
    return Fail(io, 2, kBuildPrefix, Sprintf("write %s: %v", name, w.error()));
  }
  return 0;
}

// Hashes what is on disk rather than what was meant to be written, so it must run after the last
// member other than bundle.json is staged. A member added later would be archived without an entry
// in either list, and verify would fail the bundle. The first unreadable file fails the whole
// call.
base::Result<std::map<std::string, std::string>> HashStagedMembers(std::string_view staging,
                                                                   fsutil::FileSystem& fs) {
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(staging);
  if (!entries) return std::move(entries).error();
  std::map<std::string, std::string> out;
  for (const base::fs::DirEntry& e : *entries) {
    // Neither file exists yet when the build calls this. The skip states the rule that these two
    // stay out of artifact_hashes, which VerifyMemberHashes mirrors.
    if (e.is_dir || e.name == "bundle.json" || e.name == "SHA256SUMS") continue;
    base::Result<std::string> sum = FileSHA256(base::fs::Join(staging, e.name), fs);
    if (!sum) return std::move(sum).error();
    out[e.name] = *std::move(sum);
  }
  return out;
}

// Refusals that depend only on the flags and input files come first, so a rejected run leaves
// neither a staging directory nor an archive. Exit code 2 marks bad usage or a file operation that
// failed; 1 marks a coverage failure or a document that cannot be encoded.
int BuildActionBundle(const ActionBundleRequest& req, Io& io) {
  auto fail = [&io](int code, const std::string& message) {
    io.err << kBuildPrefix << message << "\n";
    return code;
  };
  if (req.journal_dir.empty() || req.tenant.empty() || req.out_path.empty()) {
    return fail(2, "--journal, --tenant and --out are required");
  }
  const StoreFlag kinds[] = {{"journal", req.journal_dir, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return fail(2, k.error().Message());
  }
  // Judged before anything is staged: a FIFO would block the write, and a
  // device would take the archive without keeping it.
  if (base::Result<void> ok = CheckOutputFlag("out", req.out_path, io.fs); !ok) {
    return fail(2, ok.error().Message());
  }
  // A key that does not verify only makes integrity read invalid, but a
  // private key is refused outright: nothing of it may reach the bundle.
  if (!req.pub_path.empty()) {
    // Other errors from reading the key are passed over on purpose here; DeriveBundleStatuses
    // meets them again and turns them into an invalid status.
    if (base::Result<std::string> key = ReadPublicKeyFile(req.pub_path, io.fs);
        !key && base::Is(key.error(), ErrPrivateKeyFile())) {
      return fail(2, key.error().Message());
    }
  }
  // Nor may the archive take the place of an input of the run: the
  // journal's sealed records, the export it binds.
  const RunInput inputs[] = {{"journal", req.journal_dir}, {"export", req.export_path},
                             {"pubkey", req.pub_path},     {"rail", req.rail_path},
                             {"tsa-roots", req.tsa_roots}, {"witness-trust", req.witness_trust}};
  if (base::Result<void> ok = CheckOutputApart("out", req.out_path, inputs, io.fs); !ok) {
    return fail(2, ok.error().Message());
  }
  base::Result<std::string> tmp = io.fs.MkdirTemp("", "tevu-action-bundle-*");
  if (!tmp) return fail(2, Sprintf("temp dir: %v", tmp.error()));
  // Takes charge of the directory right after it is created, so each return below cleans it up.
  // The lambda that follows holds a reference to this object and must not outlive it.
  StagingDir staging{.path = *tmp, .fs = io.fs};
  auto at = [&staging](std::string_view name) { return base::fs::Join(staging.path, name); };

  // Coverage is written for every bundle. Without a rail file the path is empty and the
  // attestation is still produced.
  if (base::Result<evidencereport::Attestation> att =
          WriteCoverageJSON(req.journal_dir, req.tenant, req.rail_path, at("coverage.json"), io.fs);
      !att) {
    return fail(1, Sprintf("coverage: %s",
                           journal::WithRecoveryRemedy(att.error(), req.journal_dir).Message()));
  }
  if (!req.export_path.empty()) {
    // Copied before verification, so the bytes that are verified, hashed and archived are the same
    // ones even if the source file changes during the run. An export supplied without a key is
    // still copied and archived, with integrity reading absent.
    if (base::Result<void> c = CopyFile(req.export_path, at("export.jsonl"), io.fs); !c) {
      return fail(2, Sprintf("copy export: %v", c.error()));
    }
  }
  std::optional<base::Error> unbound, private_key;
  // The staged path is passed even when no export was copied. DeriveBundleStatuses returns before
  // touching it in that case, because it tests req.export_path first.
  auto [statuses, integrity] =
      DeriveBundleStatuses(req, at("export.jsonl"), unbound, private_key, io.fs);
  // A private key stops the build before anything is archived, whereas an unbound export below
  // only prints a notice: the archive is still written, and its integrity status carries the
  // finding.
  if (private_key) return fail(2, private_key->Message());
  if (unbound) {
    io.err << kBuildPrefix << "the export is not bound to the journal of tenant "
           << ShownValue(req.tenant)
           << ", so integrity reads invalid: " << ShownMessage(unbound->Message()) << "\n";
  }
  if (int code = StageJSON(staging.path, "integrity.json", integrity, io); code != 0) return code;
  if (int code = StageJSON(staging.path, "control_matrix.json",
                           FixedControlMatrix(io.clock.Now().UTC()), io);
      code != 0) {
    return code;
  }
  std::pair<std::string, std::string> revision{req.revision, "operator-supplied"};
  // A failed lookup does not stop the build. The pair then holds "unavailable" and a source naming
  // the failure, and both go into bundle.json.
  if (req.revision.empty()) revision = GitRevParse(io.env.Get("PATH"));

  // The last moment at which the staged set is complete except for the two hash-carrying files.
  // Moving this above a StageJSON call would leave that document out of artifact_hashes.
  base::Result<std::map<std::string, std::string>> hashes = HashStagedMembers(staging.path, io.fs);
  if (!hashes) return fail(2, Sprintf("hash members: %v", hashes.error()));
  BundleDoc doc{
      .schema = std::string(kBundleSchema),
      .created_at = io.clock.Now().UTC(),
      .revision = revision.first,
      .revision_source = revision.second,
      .configuration =
          {
              .export_supplied = !req.export_path.empty(),
              .journal = req.journal_dir,
              .rail_supplied = !req.rail_path.empty(),
              .tenant = req.tenant,
              .tsa_roots_supplied = !req.tsa_roots.empty(),
              .witness_supplied = !req.witness_trust.empty(),
          },
      .statuses = statuses,
      .artifact_hashes = *hashes,
  };
  if (int code = StageJSON(staging.path, "bundle.json", doc, io); code != 0) return code;
  std::vector<std::string> names;
  for (const auto& [name, sum] : *hashes) names.push_back(name);
  // SHA256SUMS also covers bundle.json, which closes the chain: bundle.json vouches for the
  // members and SHA256SUMS for bundle.json. The map already yields its names in order, but the
  // appended name belongs in front, since "bundle.json" sorts before "control_matrix.json", hence
  // the sort.
  names.push_back("bundle.json");
  std::sort(names.begin(), names.end());
  if (base::Result<void> s = WriteSHA256SUMS(staging.path, names, io.fs); !s) {
    return fail(2, Sprintf("SHA256SUMS: %v", s.error()));
  }
  // Archives the staging directory itself, so a stray file left there would become a member that
  // verify rejects as unlisted.
  if (base::Result<void> w = WriteTarGz(req.out_path, staging.path, io.fs); !w) {
    return fail(2, Sprintf("archive: %v", w.error()));
  }
  io.out << Sprintf("action bundle: %s\nrevision: %s (%s)\nintegrity: %s  tsa: %s  witness: %s\n",
                    req.out_path, revision.first, revision.second, statuses.integrity, statuses.tsa,
                    statuses.witness);
  return FinishOutput(io, kBuildPrefix);
}

// The first member that fails either hash list, then the first listed name
// that is not a member; "" when all hold.
std::string VerifyMemberHashes(const std::map<std::string, ArchiveMember>& members,
                               const std::map<std::string, std::string>& sums,
                               const BundleDoc& doc) {
  // Walks the archive in name order, so the reported failure is the same on each run. An unlisted
  // member fails just like an altered one: an extra notes.txt that SHA256SUMS does not name gives
  // "notes.txt fails SHA256SUMS".
  for (const auto& [name, m] : members) {
    // The list cannot contain its own hash, so it is not looked up in itself.
    if (name == "SHA256SUMS") continue;
    auto s = sums.find(name);
    if (s == sums.end() || s->second != m.sha256) return Sprintf("%s fails SHA256SUMS", name);
    // Already checked against SHA256SUMS just above; artifact_hashes lives inside this file and
    // has no entry for it.
    if (name == "bundle.json") continue;
    auto a = doc.artifact_hashes.find(name);
    if (a == doc.artifact_hashes.end() || a->second != m.sha256) {
      return Sprintf("%s fails bundle.json artifact_hashes", name);
    }
  }
  // The reverse direction. The loop above sees only what is present, so a member removed from the
  // archive would go unnoticed without these two passes.
  for (const auto& [name, sum] : sums) {
    if (!members.contains(name)) {
      return Sprintf("%s listed in SHA256SUMS but missing from the archive", name);
    }
  }
  for (const auto& [name, sum] : doc.artifact_hashes) {
    if (!members.contains(name)) {
      return Sprintf("%s listed in bundle.json artifact_hashes but missing from the archive", name);
    }
  }
  return "";
}

base::Result<BundleDoc> ParseBundleDoc(const std::map<std::string, ArchiveMember>& members) {
  // CmdActionBundleVerify calls at("SHA256SUMS") once this function has succeeded, and that would
  // throw if the entry were missing. The check has to stay ahead of a successful return.
  if (!members.contains("SHA256SUMS")) return base::Error::New("archive has no SHA256SUMS");
  auto it = members.find("bundle.json");
  if (it == members.end()) return base::Error::New("archive has no bundle.json");
  // bundle.json is hashed beside every member: a key named twice, or in two
  // letter cases, would read as another document to another reader.
  base::Result<BundleDoc> doc = base::json::Decode<BundleDoc>(
      it->second.content, base::json::DecodeMode::kLenient, base::json::RepeatedKeys::kRefuse);
  if (!doc) return base::text::Errorf("bundle.json: %w", doc.error());
  if (doc->schema != kBundleSchema) {
    return base::Error::New(Sprintf("bundle schema %q, want %q", doc->schema, kBundleSchema));
  }
  return doc;
}

}  // namespace

// Returns the revision and a label for where it came from. Each failure, whether git is not found,
// cannot run, exits nonzero or prints nothing, gives the same fixed pair, so callers have no error
// to handle.
std::pair<std::string, std::string> GitRevParse(std::string_view path_list) {
  const std::pair<std::string, std::string> failed{"unavailable", "git-rev-parse-failed"};
  // git is run by the system, so it is looked for on the disk it runs from.
  const std::string git = LookPath("git", path_list, fsutil::RealFileSystem());
  if (git.empty()) return failed;
  // The first element is the program's own name, as argv[0]; the command itself starts at
  // "rev-parse".
  const std::string args[] = {"git", "rev-parse", "HEAD"};
  // A revision is short; the rest of a runaway output is drained unread.
  base::Result<base::sys::Captured> ran = base::sys::RunCapture(git, args, 4096);
  if (!ran || ran->exit_code != 0) return failed;
  // git ends its output with a newline, which would otherwise land in bundle.json and break the
  // printed summary line.
  std::string rev(base::text::TrimSpace(ran->out));
  if (rev.empty()) return failed;
  return {rev, "git-rev-parse-at-runtime"};
}

int CmdActionBundle(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"build", CmdActionBundleBuild},
                                          {"verify", CmdActionBundleVerify}};
  static const Family kActionBundle{.name = "action-bundle",
                                    .actions = kActions,
                                    .usage = kBundleUsage,
                                    .missing = MissingAction::kUsageOnOut};
  return RunFamily(kActionBundle, args, io);
}

// Only parses. Whether the required flags were given is decided in BuildActionBundle, which sees
// an omitted flag and an empty one alike.
int CmdActionBundleBuild(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("action-bundle build", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  ActionBundleRequest req;
  fs.StringVar(&req.journal_dir, "journal", "", "journal directory (required)");
  fs.StringVar(&req.tenant, "tenant", "", "tenant id (required)");
  fs.StringVar(&req.out_path, "out", "", "output archive .tar.gz (required)");
  fs.StringVar(&req.export_path, "export", "",
               "tevu.export/v1 JSONL; omit and integrity reads absent");
  fs.StringVar(&req.pub_path, "pubkey", "",
               "Ed25519 public key for --export; omit and integrity reads absent");
  fs.StringVar(&req.rail_path, "rail", "",
               "outside rail-evidence file; omit and coverage is 0 by construction");
  fs.StringVar(&req.tsa_roots, "tsa-roots", "",
               "PEM bundle of TSA trust roots; omit and tsa reads absent");
  fs.StringVar(&req.witness_trust, "witness-trust", "",
               "JSON mapping witness IDs to keys; omit and witness reads absent");
  fs.StringVar(&req.revision, "revision", "",
               "source revision; default is git rev-parse HEAD at runtime");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help counts as success; any other parse error is a usage error with code 2.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  return BuildActionBundle(req, io);
}

// Exit code 2 means the command line was wrong. Code 1 covers both an archive that cannot be read
// or decoded, reported as an error, and one whose hashes do not match, reported as a FAIL verdict
// on standard output.
int CmdActionBundleVerify(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("action-bundle verify", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* archive_path = fs.String("archive", "", "action bundle .tar.gz (required)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (archive_path->empty()) {
    return Fail(io, 2, "tevuctl action-bundle verify: --archive is required");
  }
  base::Result<std::map<std::string, ArchiveMember>> members =
      ReadTarGzMembers(*archive_path, {"SHA256SUMS", "bundle.json"}, io.fs);
  // Carries a read error over into doc, so one test handles both steps. Once doc holds a value,
  // members is known to hold one too, which the dereferences below depend on.
  base::Result<BundleDoc> doc =
      members ? ParseBundleDoc(*members) : base::Result<BundleDoc>(members.error());
  if (!doc) {
    return Fail(io, 1, "tevuctl action-bundle verify: ", doc.error().Message());
  }
  const std::map<std::string, std::string> sums =
      evidencepack::ParseSHA256SUMS(members->at("SHA256SUMS").content);
  if (std::string failure = VerifyMemberHashes(*members, sums, *doc); !failure.empty()) {
    io.out << Sprintf("action bundle: %s\nverdict: FAIL (%s)\n", *archive_path, failure);
    (void)FinishOutput(io, "tevuctl action-bundle verify: ");
    // A mismatch returns 1 whatever happens to the output, so a failed write cannot replace the
    // verdict's exit code.
    return 1;
  }
  // The revision and the three statuses are read back from bundle.json as the build recorded them.
  // This command compares hashes and does not run the export verification again, so PASS can
  // appear beside an integrity status of invalid or absent.
  io.out << Sprintf(
      "action bundle: %s\nrevision: %s (%s)\nverdict: PASS (all %d members hash-verified)\n"
      "integrity: %s  tsa: %s  witness: %s\n",
      *archive_path, doc->revision, doc->revision_source, members->size(), doc->statuses.integrity,
      doc->statuses.tsa, doc->statuses.witness);
  return FinishOutput(io, "tevuctl action-bundle verify: ");
}

}  // namespace tevu::tevuctl::evidence
