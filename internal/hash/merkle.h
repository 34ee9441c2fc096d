// Merkle trees over lists of texts and proofs that one entry is in a tree.
//
//   std::string root = hash::MerkleRoot(leaves);
//   Result<InclusionProof> p = hash::ProveInclusion(leaves, 2);
//   bool ok = hash::VerifyInclusion(leaves[2], *p);   // and compare p->root_hash with a trusted
//   head
//
// Every node is text: a leaf hash is SHA256Hex("leaf:" + leaf), a node hash
// SHA256Hex("node:" + left + ":" + right), both over the hex texts. A level
// of odd size pairs its last node with itself. The root of no leaves is
// SHA256Hex("tevu/empty"). All functions are pure and thread-safe.
#ifndef TEVU_INTERNAL_HASH_MERKLE_H_
#define TEVU_INTERNAL_HASH_MERKLE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"

namespace tevu::hash {

inline constexpr std::string_view kEmptyTree = "tevu/empty";
inline constexpr std::string_view kLeafPrefix = "leaf:";
inline constexpr std::string_view kNodePrefix = "node:";
inline constexpr std::string_view kNodeSeparator = ":";

// The proof that the leaf at `index` is in a tree of `tree_size` leaves.
// Stored as {"index","tree_size","siblings","self_siblings","root_hash"}, no
// key omitted; the proof of a one-leaf tree has nil (null) lists.
struct InclusionProof {
  uint64_t index = 0;
  uint64_t tree_size = 0;
  // Per level from the leaves up: the node combined with the running hash,
  // or "" where the node is paired with itself.
  base::List<std::string> siblings;
  // Per level: true where the node is paired with itself.
  base::List<bool> self_siblings;
  std::string root_hash;

  friend bool operator==(const InclusionProof&, const InclusionProof&) = default;
};

const base::json::RecordCodec<InclusionProof>& JsonCodec(const InclusionProof*);

// SHA256Hex of "leaf:" + leaf.
std::string LeafHash(std::string_view leaf);
// The same written over `out`, whose storage is reused.
void LeafHashTo(std::string_view leaf, std::string& out);
// SHA256Hex of "node:" + left + ":" + right.
std::string NodeHash(std::string_view left, std::string_view right);
// How many times a width must be halved, rounding up, to reach 1 (0 for 1,
// 1 for 2, 2 for 3 and 4, 3 for 5 to 8).
int MerkleProofDepth(uint64_t tree_size);

// The root over `leaves` in their order.
std::string MerkleRoot(const std::vector<std::string>& leaves);

// Every level of the tree over a list of leaves, so that the root of any
// prefix of the list is read with a few hashes instead of a new tree: the
// nodes of a prefix's tree that cover only whole pairs are those of the full
// tree, and only its right edge differs. Holds 32 bytes per node (about two
// nodes per leaf). Immutable once built; safe to share.
class MerkleLevels {
 public:
  using Node = std::array<uint8_t, 32>;  // the digest a node's hex spells

  // An empty tree; add leaves with Append, then Seal.
  MerkleLevels() = default;
  explicit MerkleLevels(const std::vector<std::string>& leaves);

  // Makes room for `n` leaves ahead of their Appends.
  void Reserve(uint64_t n);
  // As Reserve, and asks that the room be backed by large pages where the
  // system offers them, so that the Appends of a large tree fault once per
  // 2 MiB rather than once per 4 KiB. A hint: the tree is the same.
  void ReserveOnLargePages(uint64_t n);
  // Adds the next leaf (any text) before Seal.
  void Append(std::string_view leaf);
  // Adds the next leaf by its LeafHash (64 hex digits), computed by the
  // caller (on any thread), before Seal.
  void AppendLeafHash(std::string_view leaf_hash);
  // The same by the 32 bytes of the LeafHash, as LeafDigest gives them.
  void AppendLeafDigest(const Node& leaf_digest);
  // Builds the upper levels; call once, after the last Append. The nodes of
  // a level are hashed on all cores.
  void Seal();

  uint64_t size() const { return levels_.empty() ? 0 : levels_[0].size(); }
  // MerkleRoot of the first `n` leaves; `n` above size() is clamped to it.
  std::string PrefixRoot(uint64_t n) const;
  std::string Root() const { return PrefixRoot(size()); }
  // ProveInclusion over the leaves, read from the sealed levels: the same
  // proof, or the same refusal, with a few hashes instead of a new tree.
  [[nodiscard]] base::Result<InclusionProof> Prove(uint64_t index) const;

 private:
  std::vector<std::vector<Node>> levels_;  // levels_[0]: the leaf hashes
};

// The 32 bytes whose hex is LeafHash(leaf).
MerkleLevels::Node LeafDigest(std::string_view leaf);

// The proof for leaves[index]. An index not below the number of leaves
// fails with "hash: index %d out of range for %d leaves".
[[nodiscard]] base::Result<InclusionProof> ProveInclusion(const std::vector<std::string>& leaves,
                                                          uint64_t index);

// True only when `proof` places `leaf` under proof.root_hash: the proof's
// shape must match its tree size exactly (depth, self-paired levels, empty
// siblings exactly there). It checks the proof against its own root only.
bool VerifyInclusion(std::string_view leaf, const InclusionProof& proof);

}  // namespace tevu::hash

#endif  // TEVU_INTERNAL_HASH_MERKLE_H_
