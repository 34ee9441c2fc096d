// The prove command's printed record, which evidence packs also write.
#ifndef TEVU_INTERNAL_TEVUCTL_PROVE_H_
#define TEVU_INTERNAL_TEVUCTL_PROVE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/hash/merkle.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl {

inline constexpr std::string_view kProveNote =
    "leaves are recomputed from the entry content, not from the export's claimed leaf strings; "
    "self-check proves the proof is consistent with that content; head-check compares the "
    "reconstructed root against the export's signed tree head; the head's signature and the "
    "chain linkage are checked by tevuctl verify";

struct ProofOutput {
  std::string tenant_id;
  uint64_t sequence = 0;
  uint64_t index = 0;
  std::string leaf;
  std::string root_hash;
  uint64_t tree_size = 0;
  hash::InclusionProof proof;
  bool self_check = false;
  std::string head_root;
  bool head_check = false;
  std::string note;
};
const base::json::RecordCodec<ProofOutput>& JsonCodec(const ProofOutput*);

struct ProvenLeaves {
  std::vector<std::string> leaves;  // every entry's recomputed leaf, file order
  uint64_t position = 0;            // the last entry carrying the sequence
};

// The recomputed leaves of `file` and the position of `sequence`. Failures:
// RecomputeLeaf's error, or "sequence %d is not in %s" (sequence, path).
[[nodiscard]] base::Result<ProvenLeaves> ProveLeaves(const verifier::ExportFile& file,
                                                     uint64_t sequence, std::string_view path);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_PROVE_H_
