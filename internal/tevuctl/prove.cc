/*
 * Builds a Merkle inclusion proof for one entry of an exported JSONL log and compares the result
 * with the tree head in the export's header. CmdProve streams the file through a collector that
 * keeps the header and one recomputed leaf per entry, then hands those leaves and the wanted
 * position to the proof builder. ProveLeaves runs the same collector over an export already in
 * memory. Failures before a proof is printed exit with 2, while a printed proof that fails a check
 * exits with 1.
 */
#include "internal/tevuctl/prove.h"

#include <optional>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl {

using base::text::Sprintf;

// The unnamed pointer is never read: its type alone selects this overload. The codec is built on
// the first call and shared by later ones.
const base::json::RecordCodec<ProofOutput>& JsonCodec(const ProofOutput*) {
  static const base::json::RecordCodec<ProofOutput> codec(
      "tevuctl.proofOutput", {
                                 {"tenant_id", &ProofOutput::tenant_id},
                                 {"sequence", &ProofOutput::sequence},
                                 {"index", &ProofOutput::index},
                                 {"leaf", &ProofOutput::leaf},
                                 {"root_hash", &ProofOutput::root_hash},
                                 {"tree_size", &ProofOutput::tree_size},
                                 {"proof", &ProofOutput::proof},
                                 {"self_check", &ProofOutput::self_check},
                                 {"head_root", &ProofOutput::head_root},
                                 {"head_check", &ProofOutput::head_check},
                                 {"note", &ProofOutput::note},
                             });
  return codec;
}

namespace {

// Recomputes each entry's leaf as the entry arrives, so that proving holds
// one leaf per entry rather than the whole export.
class LeafCollector final : public verifier::ExportVisitor {
 public:
  explicit LeafCollector(uint64_t sequence) : sequence_(sequence) {}

  void OnHeader(verifier::HeaderView header) override { header_ = std::move(header); }
  void OnEntry(verifier::EntryView entry) override { Entry(entry); }
  void OnAnchor(verifier::AnchorView) override {}

  void Entry(const verifier::EntryView& entry) {
    // The first failure sticks and later entries are skipped, because a visitor callback returns
    // nothing and cannot stop the walk itself.
    if (error_) return;
    base::Result<std::string> leaf = verifier::RecomputeLeaf(entry);
    if (!leaf) {
      error_ = leaf.error();
      return;
    }
    // The size is read before the push, so it is the index this leaf is about to get: for the
    // third entry it is 2. A repeated sequence overwrites the position.
    if (entry.sequence == sequence_) {
      out_.position = out_.leaves.size();
      found_ = true;
    }
    out_.leaves.push_back(*std::move(leaf));
  }

  const verifier::HeaderView& header() const { return header_; }

  // Call once, after the last entry, since the leaves are moved out. The stored error is tested
  // first: after a failed leaf the wanted entry may have been skipped, and reporting it as absent
  // would mislead.
  base::Result<ProvenLeaves> Take(std::string_view path) {
    if (error_) return *error_;
    if (!found_) return base::Error::New(Sprintf("sequence %d is not in %s", sequence_, path));
    return std::move(out_);
  }

 private:
  uint64_t sequence_;
  verifier::HeaderView header_;
  ProvenLeaves out_;
  bool found_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

// The path is used only in the error text; nothing is read from disk here.
base::Result<ProvenLeaves> ProveLeaves(const verifier::ExportFile& file, uint64_t sequence,
                                       std::string_view path) {
  LeafCollector c(sequence);
  for (const verifier::EntryView& e : file.entries) c.Entry(e);
  return c.Take(path);
}

int CmdProve(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("prove", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* export_path = fs.String("export", "", "exported JSONL log");
  uint64_t* seq = fs.Uint64("seq", 0, "sequence number to prove");
  bool* json_only = fs.Bool("json", false, "print only the machine-readable JSON summary");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help is a success, any other parse error a usage failure.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (export_path->empty()) {
    return Fail(io, 2, "tevuctl prove: --export is required");
  }
  // No entry carries sequence 0, so a proof of the default would only ever
  // say that 0 is missing; ask for the number instead.
  bool seq_given = false;
  // Testing for the flag's presence instead of its value lets an explicit --seq 0 through, and
  // Take then reports it as not in the export.
  fs.Visit([&](const base::flags::Flag& f) { seq_given = seq_given || f.name == "seq"; });
  if (!seq_given) {
    return Fail(io, 2,
                "tevuctl prove: --seq is required: the sequence number of the entry to prove");
  }
  LeafCollector collected(*seq);
  // A leaf that cannot be recomputed does not surface here; the collector holds that error until
  // Take.
  if (base::Result<void> read = verifier::VisitExport(*export_path, collected); !read) {
    return Fail(io, 2, "tevuctl prove: ", CutValueIn(read.error(), *export_path).Message());
  }
  // This refers into the collector and is read again after Take, which works because Take moves
  // out the leaves and leaves the header in place.
  const hash::TreeHead& head = collected.header().head;
  if (head.root_hash.empty()) {
    return Fail(io, 2, "tevuctl prove: ", ShownPath(*export_path),
                " carries no signed tree head, so there is nothing to prove a root against; "
                "re-export with a signed head");
  }
  base::Result<ProvenLeaves> leaves = collected.Take(*export_path);
  if (!leaves) {
    return Fail(io, 2, "tevuctl prove: ", CutValueIn(leaves.error(), *export_path).Message());
  }
  base::Result<hash::InclusionProof> proof = hash::ProveInclusion(leaves->leaves, leaves->position);
  if (!proof) {
    return Fail(io, 2, "tevuctl prove: ", proof.error().Message());
  }
  ProofOutput out{
      .tenant_id = collected.header().tenant_id,
      .sequence = *seq,
      .index = leaves->position,
      .leaf = leaves->leaves[leaves->position],
      .root_hash = proof->root_hash,
      .tree_size = proof->tree_size,
      .proof = *proof,
      .head_root = head.root_hash,
      .note = std::string(kProveNote),
  };
  // Set after the initializer because it reads out.leaf. It checks the leaf against the root the
  // proof itself carries, so it can pass while the head check fails.
  out.self_check = hash::VerifyInclusion(out.leaf, *proof);
  // Both parts must match: six recomputed leaves against a head that covers five fail on the size
  // alone.
  out.head_check = proof->root_hash == head.root_hash && proof->tree_size == head.tree_size;
  // The flag drops only this text; the JSON document below is printed either way.
  if (!*json_only) {
    auto ok = [](bool b) { return b ? "OK" : "FAILED"; };
    io.out << "export:     " << TerminalText(*export_path) << "\n"
           << "tenant:     " << TerminalText(out.tenant_id) << "\n"
           << Sprintf("sequence:   %d (leaf index %d)\n", out.sequence, out.index)
           << "leaf:       " << out.leaf << "\n"
           << Sprintf("root:       %s (tree size %d)\n", out.root_hash, out.tree_size)
           << "self-check: " << ok(out.self_check) << "\n"
           << "head-check: " << ok(out.head_check) << "\n\n";
  }
  base::Result<std::string> doc = base::json::Encode(out, {.indent = "  "});
  if (!doc) {
    return Fail(io, 2, "tevuctl prove: ", doc.error().Message());
  }
  io.out << *doc << "\n";
  // The document is already on stdout by now, so a reader gets the mismatching proof as well as
  // the explanation on stderr.
  if (!out.head_check) {
    io.err << Sprintf(
        "tevuctl prove: the leaves in %s reconstruct root %s (tree size %d), but the signed tree "
        "head commits to %s (tree size %d): the export was altered after signing, or the head "
        "belongs to a different tree\n",
        ShownPath(*export_path), out.root_hash, out.tree_size, TerminalText(head.root_hash),
        head.tree_size);
    return 1;
  }
  // The head check has held by this point, so exit code 0 means both checks passed.
  return out.self_check ? 0 : 1;
}

}  // namespace tevu::tevuctl
