/*
 * Prints a summary of an exported log, or one sealed record from a journal directory or a records
 * sidecar, as aligned text followed by JSON, or as JSON alone. CmdInspect parses the flags and
 * hands over to InspectRecords, InspectRecord or InspectExport, which load the input. The two
 * record paths meet in PrintSealedRecord, and a successful run ends in WriteJSON, whose result
 * becomes the exit code. A code of 2 stands for bad usage or input that could not be read or
 * found, and 1 for a journal directory or sidecar record that is there but was refused.
 */
#include <memory>
#include <optional>
#include <ostream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/evidencepack/records.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/journal/format.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/terminal.h"
#include "internal/types/tier.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl {
namespace {

using base::json::kOmitEmpty;
using base::text::Sprintf;

// The export summary: what the file states, nothing recomputed.
struct InspectOutput {
  std::string path;
  std::string schema;
  std::string log_id;
  std::string tenant_id;
  base::Time exported_at;
  // Entries actually loaded, as against declared_entry_count, which is the header's own claim.
  uint64_t entry_count = 0;
  uint64_t declared_entry_count = 0;
  // First and last follow file order and both stay 0 when the export has no entries; entry_count
  // tells that case apart.
  uint64_t first_sequence = 0;
  uint64_t last_sequence = 0;
  uint64_t head_index = 0;
  uint64_t head_tree_size = 0;
  std::string head_root;
  base::Time head_signed_at;
  uint64_t anchor_count = 0;
  // Both anchor sizes stay 0 without anchors, and the JSON then leaves them out.
  uint64_t first_anchor_size = 0;
  uint64_t last_anchor_size = 0;
  // Set when the header's key parses, while has_embedded_key goes by the key text being non-empty.
  // A key that does not parse therefore gives true with no fingerprint.
  std::string key_fingerprint;
  bool has_embedded_key = false;
};

const base::json::RecordCodec<InspectOutput>& JsonCodec(const InspectOutput*) {
  using O = InspectOutput;
  static const base::json::RecordCodec<O> codec(
      "tevuctl.inspectOutput", {
                                   {"path", &O::path},
                                   {"schema", &O::schema},
                                   {"log_id", &O::log_id},
                                   {"tenant_id", &O::tenant_id},
                                   {"exported_at", &O::exported_at},
                                   {"entry_count", &O::entry_count},
                                   {"declared_entry_count", &O::declared_entry_count},
                                   {"first_sequence", &O::first_sequence},
                                   {"last_sequence", &O::last_sequence},
                                   {"head_index", &O::head_index},
                                   {"head_tree_size", &O::head_tree_size},
                                   {"head_root", &O::head_root},
                                   {"head_signed_at", &O::head_signed_at},
                                   {"anchor_count", &O::anchor_count},
                                   {"first_anchor_size", &O::first_anchor_size, kOmitEmpty},
                                   {"last_anchor_size", &O::last_anchor_size, kOmitEmpty},
                                   {"key_fingerprint", &O::key_fingerprint, kOmitEmpty},
                                   {"has_embedded_key", &O::has_embedded_key},
                               });
  return codec;
}

// One sealed record as the operator reads it.
struct RecordOutput {
  std::string journal;
  std::string intent_id;
  std::string tenant_id;
  std::string actor_id;
  std::string identity_source;
  // Worked out by journal::KindOf from the intent as a whole, not copied from a field of it.
  std::string kind;
  std::string capability;
  std::string capability_version;
  std::string approval_policy_id;
  bool human_free_approval = false;
  std::string human_free_approval_sponsor;
  base::Time human_free_approval_at;
  std::string action;
  std::string resource_id;
  std::string data_class;
  std::string tier;
  std::string work_id;
  uint64_t work_revision = 0;
  std::string effect_key;
  std::string approval_id;
  std::string correlation_id;
  base::Time requested_at;
  bool allowed = false;
  std::string reason;
  std::string matched_rule_id;
  std::string policy_bundle_id;
  std::string intent_hash;
  std::string decision_hash;
  std::string record_hash;
  base::Time sealed_at;
};

const base::json::RecordCodec<RecordOutput>& JsonCodec(const RecordOutput*) {
  using O = RecordOutput;
  static const base::json::RecordCodec<O> codec(
      "tevuctl.recordOutput",
      {
          {"journal", &O::journal},
          {"intent_id", &O::intent_id},
          {"tenant_id", &O::tenant_id},
          {"actor_id", &O::actor_id},
          {"identity_source", &O::identity_source},
          {"kind", &O::kind},
          {"capability", &O::capability},
          {"capability_version", &O::capability_version, kOmitEmpty},
          {"approval_policy_id", &O::approval_policy_id, kOmitEmpty},
          {"human_free_approval", &O::human_free_approval, kOmitEmpty},
          {"human_free_approval_sponsor", &O::human_free_approval_sponsor, kOmitEmpty},
          {"human_free_approval_at", &O::human_free_approval_at},
          {"action", &O::action},
          {"resource_id", &O::resource_id, kOmitEmpty},
          {"data_class", &O::data_class, kOmitEmpty},
          {"tier", &O::tier},
          {"work_id", &O::work_id, kOmitEmpty},
          {"work_revision", &O::work_revision, kOmitEmpty},
          {"effect_key", &O::effect_key, kOmitEmpty},
          {"approval_id", &O::approval_id, kOmitEmpty},
          {"correlation_id", &O::correlation_id, kOmitEmpty},
          {"requested_at", &O::requested_at},
          {"allowed", &O::allowed},
          {"reason", &O::reason},
          {"matched_rule_id", &O::matched_rule_id, kOmitEmpty},
          {"policy_bundle_id", &O::policy_bundle_id},
          {"intent_hash", &O::intent_hash},
          {"decision_hash", &O::decision_hash},
          {"record_hash", &O::record_hash},
          {"sealed_at", &O::sealed_at},
      });
  return codec;
}

// Converting to UTC first makes the text the same whatever zone the value carries, and the layout
// has no fraction of a second. The JSON is given the time itself, not this string.
std::string UTCSeconds(const base::Time& t) { return t.UTC().Format(base::kRFC3339); }

// Shared last step of the export and record printers, so its return value is the command's exit
// code. The encoding is finished before the write; when it fails, the text form may already be on
// io.out.
template <typename T>
int WriteJSON(const T& value, Io& io) {
  base::Result<std::string> doc = base::json::Encode(value, {.indent = "  "});
  if (!doc) {
    return Fail(io, 2, "tevuctl inspect: ", doc.error().Message());
  }
  io.out << *doc << "\n";
  return 0;
}

int InspectExport(const std::string& path, bool json_only, Io& io) {
  base::Result<verifier::ExportFile> file = verifier::LoadExport(path, io.fs);
  if (!file) {
    return Fail(io, 2, "tevuctl inspect: ", file.error().Message());
  }
  const verifier::HeaderView& h = file->header;
  // Entries and anchors are counted from what was loaded, so three loaded entries under a header
  // that says five would print as 3, with 5 declared. Fields not named here keep their defaults
  // until the blocks below set them.
  InspectOutput out{
      .path = path,
      .schema = h.schema,
      .log_id = h.log_id,
      .tenant_id = h.tenant_id,
      .exported_at = h.exported_at,
      .entry_count = file->entries.size(),
      .declared_entry_count = h.entry_count,
      .head_index = h.head.index,
      .head_tree_size = h.head.tree_size,
      .head_root = h.head.root_hash,
      .head_signed_at = h.head.signed_at,
      .anchor_count = file->anchors.size(),
      .has_embedded_key = !h.public_key.empty(),
  };
  // front() and back() are undefined on an empty vector. The values are those of the first and
  // last entries in file order, not a minimum and a maximum.
  if (!file->entries.empty()) {
    out.first_sequence = file->entries.front().sequence;
    out.last_sequence = file->entries.back().sequence;
  }
  if (!file->anchors.empty()) {
    out.first_anchor_size = file->anchors.front().head.tree_size;
    out.last_anchor_size = file->anchors.back().head.tree_size;
  }
  // A key that does not parse is no error here: the fingerprint stays empty and the summary goes
  // on. The hash runs over what ParsePublicKey returns, not over the key text in the header.
  if (base::Result<std::string> key = verifier::ParsePublicKey(h.public_key); key) {
    out.key_fingerprint = base::encoding::HexEncode(base::crypto::Sha256(*key));
  }
  // With --json this text is skipped, which leaves a single JSON document on io.out for a program
  // to parse.
  if (!json_only) {
    // Values come from the export: one that could steer a terminal is quoted.
    io.out << "export:          " << TerminalText(out.path) << "\n"
           << "schema:          " << TerminalText(out.schema) << "\n"
           << "log id:          " << TerminalText(out.log_id) << "\n"
           << "tenant:          " << TerminalText(out.tenant_id) << "\n"
           << "exported at:     " << UTCSeconds(out.exported_at) << "\n"
           << Sprintf("entries:         %d (header declares %d)\n", out.entry_count,
                      out.declared_entry_count)
           << Sprintf("first sequence:  %d\n", out.first_sequence)
           << Sprintf("last sequence:   %d\n", out.last_sequence)
           << Sprintf("head:            tree_size=%d index=%d\n", out.head_tree_size,
                      out.head_index)
           << "head root:       " << TerminalText(out.head_root) << "\n"
           << "head signed at:  " << UTCSeconds(out.head_signed_at) << "\n"
           << Sprintf("anchors:         %d\n", out.anchor_count);
    if (out.anchor_count > 0) {
      io.out << Sprintf("anchor range:    %d..%d entries covered\n", out.first_anchor_size,
                        out.last_anchor_size);
    }
    if (out.has_embedded_key) {
      io.out << "key fingerprint: " << out.key_fingerprint
             << " (sha256 of the embedded Ed25519 public key)\n";
    }
    io.out << "\n";
  }
  return WriteJSON(out, io);
}

// `source_label` names where the record came from in the text form ("journal:
// " for a journal directory, "records sidecar: " for a sidecar file); the
// JSON form keeps its one "journal" key for either.
int PrintSealedRecord(std::string_view source_label, const std::string& source,
                      const journal::AuditRecord& rec, bool json_only, Io& io) {
  const journal::Intent& in = rec.intent;
  // Both the text and the JSON are printed from this one struct, so the two forms cannot disagree
  // about a value.
  RecordOutput out{
      .journal = source,
      .intent_id = in.intent_id.str(),
      .tenant_id = in.tenant_id.str(),
      .actor_id = in.actor_id.str(),
      .identity_source = in.identity_source.str(),
      .kind = journal::KindOf(in),
      .capability = in.capability.str(),
      .capability_version = in.capability_version.str(),
      .approval_policy_id = in.approval_policy_id.str(),
      .human_free_approval = in.human_free_approval,
      .human_free_approval_sponsor = in.human_free_approval_sponsor.str(),
      .human_free_approval_at = in.human_free_approval_at,
      .action = in.action.str(),
      .resource_id = in.resource_id.str(),
      .data_class = in.data_class.str(),
      .tier = types::String(in.tier),
      .work_id = in.work_id.str(),
      .work_revision = in.work_revision,
      .effect_key = in.effect_key.str(),
      .approval_id = in.approval_id.str(),
      .correlation_id = in.correlation_id.str(),
      .requested_at = in.requested_at,
      .allowed = rec.decision.allowed,
      .reason = rec.decision.reason,
      .matched_rule_id = rec.decision.matched_rule_id,
      .policy_bundle_id = rec.policy_bundle_id.str(),
      .intent_hash = rec.intent_hash.str(),
      .decision_hash = rec.decision_hash.str(),
      .record_hash = rec.record_hash.str(),
      .sealed_at = rec.sealed_at,
  };
  // The text is a selection: the correlation id, matched rule and decision hash appear in the JSON
  // alone.
  if (!json_only) {
    // Values come from a journal or a sidecar: one that could steer a
    // terminal is quoted.
    std::ostream& o = io.out;
    o << source_label << TerminalText(out.journal) << "\n"
      << "record:          " << TerminalText(out.intent_id) << "\n"
      << "tenant:          " << TerminalText(out.tenant_id) << "\n"
      << "actor:           " << TerminalText(out.actor_id) << "\n"
      << "identity source: "
      << (out.identity_source.empty() ? "(none recorded; reads as bearer)"
                                      : TerminalText(out.identity_source))
      << "\n"
      << "kind:            " << TerminalText(out.kind) << "\n"
      << "capability:      " << TerminalText(out.capability) << "\n"
      << "action:          " << TerminalText(out.action) << "\n"
      << "tier:            " << TerminalText(out.tier) << "\n";
    // From here to the approval and effect key lines, a field the record does not carry gets no
    // line at all.
    if (!out.capability_version.empty())
      o << "capability ver:  " << TerminalText(out.capability_version) << "\n";
    if (!out.approval_policy_id.empty())
      o << "approval policy: " << TerminalText(out.approval_policy_id) << "\n";
    if (out.human_free_approval) {
      o << Sprintf("automated:      yes (manager %s approved at %s)\n",
                   TerminalText(out.human_free_approval_sponsor),
                   UTCSeconds(out.human_free_approval_at));
    }
    // The data class has no line of its own, so the text shows it just beside a resource id; the
    // JSON does not tie the two together.
    if (!out.resource_id.empty()) {
      o << Sprintf("resource:        %s (%s)\n", TerminalText(out.resource_id),
                   TerminalText(out.data_class));
    }
    if (!out.work_id.empty()) {
      o << Sprintf("work:            %s (revision %d)\n", TerminalText(out.work_id),
                   out.work_revision);
    }
    if (!out.approval_id.empty()) o << "approval:        " << TerminalText(out.approval_id) << "\n";
    if (!out.effect_key.empty()) o << "effect key:      " << TerminalText(out.effect_key) << "\n";
    o << "requested at:    " << UTCSeconds(out.requested_at) << "\n"
      << Sprintf("decision:        allowed=%t %s\n", out.allowed, TerminalText(out.reason))
      << "bundle:          " << TerminalText(out.policy_bundle_id) << "\n"
      << "intent hash:     " << TerminalText(out.intent_hash) << "\n"
      << "record hash:     " << TerminalText(out.record_hash) << "\n"
      << "sealed at:       " << UTCSeconds(out.sealed_at) << "\n\n";
  }
  return WriteJSON(out, io);
}

// The tenant whose records file is `path`: the tenant of its first line, or
// nothing when that line cannot be read or decoded.
std::optional<std::string> RecordsFileTenant(const std::string& path, fsutil::FileSystem& fs) {
  // Links are refused here, so a records file that is a symbolic link yields no tenant.
  base::Result<std::unique_ptr<fsutil::File>> f =
      fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs);
  if (!f) return std::nullopt;
  fsutil::LineReader lines(**f, fsutil::kMaxStoredLineBytes);
  base::Result<std::optional<fsutil::Line>> first = lines.Next();
  // Next has three outcomes: an error, no line at all (an empty file) and a line. The first two
  // both end as nullopt, and the dereferences below rely on this test.
  if (!first || !first->has_value()) return std::nullopt;
  // The tenant is taken from the record, not from the file's name. One line is enough as long as a
  // records file holds a single tenant, which this lookup relies on.
  base::Result<journal::AuditRecord> rec = base::json::Decode<journal::AuditRecord>((*first)->text);
  if (!rec) return std::nullopt;
  return rec->intent.tenant_id.str();
}

// The sealed tombstone of the journal at `dir` that names `intent_id` among
// the records retention removed, if one does. The tenants are those of the
// directory's records files; their records are the open store's.
std::optional<journal::Tombstone> RemovingTombstone(journal::JournalStore& store,
                                                    const std::string& dir,
                                                    std::string_view intent_id,
                                                    fsutil::FileSystem& fs) {
  // Failures in this search are swallowed: the caller already knows the record was not found, and
  // nullopt merely leaves it with the plainer message.
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_regular || !e.name.ends_with(journal::kRecordsSuffix)) continue;
    std::optional<std::string> tenant = RecordsFileTenant(base::fs::Join(dir, e.name), fs);
    // One unreadable file or tenant is skipped and does not end the search, since another may hold
    // the tombstone.
    if (!tenant) continue;
    base::Result<std::vector<journal::AuditRecord>> records = store.Records(*tenant, 0);
    if (!records) continue;
    for (const journal::AuditRecord& rec : *records) {
      if (!rec.intent.tombstone) continue;
      const journal::Tombstone& t = *rec.intent.tombstone;
      for (const std::string& removed : t.removed_intent_ids) {
        // The first match ends the search. t refers into records, a local of this pass, so the
        // result has to be a copy; a pointer or reference to it would dangle.
        if (removed == intent_id) return t;
      }
    }
  }
  return std::nullopt;
}

int InspectRecord(const std::string& dir, const std::string& intent_id, bool json_only, Io& io) {
  // CmdInspect passes an empty dir when --intent came without --journal, so that case is caught
  // here before the path is used.
  if (dir.empty()) {
    return Fail(io, 2, "tevuctl inspect: --journal is required with --intent");
  }
  const StoreFlag kinds[] = {{"journal", dir, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, "tevuctl inspect: ", k.error().Message());
  }
  base::Result<std::unique_ptr<journal::JournalStore>> store =
      journal::NewFileStoreReadOnly(dir, io.fs);
  if (!store) {
    // A journal directory that is there and refused (one an interrupted
    // writer left, or a damaged one) fails the read this command is for, as
    // coverage's does; only a directory that is not there is an input it
    // could not read.
    base::Result<base::fs::FileInfo> info = io.fs.Stat(dir);
    // && binds tighter than ?:, so a directory that exists gives 1, while a missing path, a failed
    // Stat or a plain file gives 2. A script can thus tell a refused journal from a mistyped path.
    return Fail(io, info && info->is_dir ? 1 : 2, "tevuctl inspect: open journal: ",
                journal::WithRecoveryRemedy(store.error(), dir).Message());
  }
  auto [rec, found] = (*store)->ByIntent(intent_id);
  // A record retention removed is named by the tombstone sealed in its
  // place, which says when, why and on whose authority it went.
  std::optional<journal::Tombstone> removed;
  // Runs just on a miss, since it goes through the directory's records files and their stored
  // records, and before Close, because it reads through the open store.
  if (!found) removed = RemovingTombstone(**store, dir, intent_id, io.fs);
  (void)(*store)->Close();
  // The code is 2, as for an intent the journal knows nothing of: there is no record to print
  // either way, and the message tells the two apart. The reason is quoted by %q, while the ids and
  // the authoriser go through TerminalText.
  if (!found && removed) {
    io.err << Sprintf(
        "tevuctl inspect: the journal %s holds no sealed record for intent %s: retention removed "
        "it under tombstone %s (tenant %s, sequences %d to %d, reason %q, authorised by %s, "
        "removed at %s)\n",
        dir, intent_id, TerminalText(removed->tombstone_id), TerminalText(removed->tenant_id),
        removed->from_sequence, removed->to_sequence, removed->reason,
        TerminalText(removed->authorised_by), UTCSeconds(removed->removed_at));
    return 2;
  }
  if (!found) {
    io.err << Sprintf("tevuctl inspect: the journal %s holds no sealed record for intent %s\n", dir,
                      intent_id);
    return 2;
  }
  return PrintSealedRecord("journal:         ", dir, rec, json_only, io);
}

int InspectRecords(const std::string& path, const std::string& intent_id, uint64_t seq,
                   bool json_only, Io& io) {
  base::Result<evidencepack::File> file = evidencepack::LoadRecords(path, io.fs);
  if (!file) {
    return Fail(io, 2, "tevuctl inspect: ", CutValueIn(file.error(), path).Message());
  }
  // Points into file->records, so file must stay alive and unchanged until the record is printed.
  const evidencepack::RecordLine* chosen = nullptr;
  for (const evidencepack::RecordLine& line : file->records) {
    // An empty intent_id and a seq of 0 mean the selector was not given, and the guards keep them
    // from matching. The two are joined by "or": given an intent that sits at sequence 7 together
    // with --seq 3, whichever line comes first in the file is chosen.
    if ((!intent_id.empty() && line.record.intent.intent_id == intent_id) ||
        (seq != 0 && line.sequence == seq)) {
      chosen = &line;
      break;
    }
  }
  if (chosen == nullptr) {
    io.err << Sprintf(
        "tevuctl inspect: the records sidecar %s holds no sealed record for that selector\n",
        ShownPath(path));
    return 2;
  }
  // The seal is checked before printing, so a record that fails it never reaches io.out. The code
  // is 1, unlike the 2 above: the record was found but its seal does not hold.
  if (base::Result<void> sealed = journal::VerifySealed(chosen->record); !sealed) {
    return Fail(io, 1,
                "tevuctl inspect: sidecar record failed re-seal: ", sealed.error().Message());
  }
  return PrintSealedRecord("records sidecar: ", path, chosen->record, json_only, io);
}

}  // namespace

// The order of the tests below decides which flag wins when several are given: a sidecar with a
// selector, then --intent on a journal, then --export. What is left over is a usage error that
// says which flag to add.
int CmdInspect(std::span<const std::string> args, Io& io) {
  // kContinueOnError makes Parse return the error instead of ending the process, so the exit code
  // is chosen here.
  base::flags::FlagSet fs("inspect", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* export_path = fs.String("export", "", "exported JSONL log");
  std::string* journal_dir = fs.String("journal", "", "journal directory holding a sealed record");
  std::string* records =
      fs.String("records", "",
                "tevu.records/v1 sidecar (inspect one sealed record without the live journal)");
  std::string* intent = fs.String("intent", "", "intent id to print from --journal or --records");
  // 0 doubles as "not given", so a record with sequence 0 cannot be picked by number.
  uint64_t* seq = fs.Uint64("seq", 0, "sequence number to print from --records");
  bool* json_only = fs.Bool("json", false, "print only the machine-readable JSON");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help counts as success and returns 0; any other parse error is a usage error.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // Without --intent or --seq, --records falls through: alone it ends at the last message below,
  // and beside --export the export is inspected.
  if (!records->empty() && (!intent->empty() || *seq != 0)) {
    return InspectRecords(*records, *intent, *seq, *json_only, io);
  }
  // --records is empty at this point, since with an intent it would have been taken above, so the
  // intent can only be looked up in a journal.
  if (!intent->empty()) return InspectRecord(*journal_dir, *intent, *json_only, io);
  if (!export_path->empty()) return InspectExport(*export_path, *json_only, io);
  // A journal is read one record at a time, by intent; --seq numbers the
  // records of a sidecar only.
  if (!journal_dir->empty()) {
    return Fail(io, 2,
                *seq != 0 ? "tevuctl inspect: a journal is inspected by --intent, not by --seq "
                            "(--seq selects a record of a --records sidecar): pass --intent <id> "
                            "with --journal"
                          : "tevuctl inspect: a journal is inspected by --intent: pass --intent "
                            "<id> with --journal");
  }
  // Left for runs with no input flag, with --seq alone, or with --records but no selector.
  return Fail(
      io, 2,
      "tevuctl inspect: --export is required (or --journal/--records with --intent to print "
      "one sealed record)");
}

}  // namespace tevu::tevuctl
