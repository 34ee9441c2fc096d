#include "internal/hash/merkle.h"

#include <algorithm>

#include "internal/base/crypto/crypto.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/hash/canonical.h"

namespace tevu::hash {
namespace {

uint64_t CeilHalf(uint64_t width) { return width / 2 + (width % 2); }

// The next level up: pairs from the left, an odd last node with itself.
std::vector<std::string> NextLevel(const std::vector<std::string>& level) {
  std::vector<std::string> next;
  next.reserve(CeilHalf(level.size()));
  for (size_t k = 0; k < level.size(); k += 2) {
    const std::string& left = level[k];
    const std::string& right = k + 1 < level.size() ? level[k + 1] : level[k];
    next.push_back(NodeHash(left, right));
  }
  return next;
}

std::vector<std::string> LeafLevel(const std::vector<std::string>& leaves) {
  std::vector<std::string> level;
  level.reserve(leaves.size());
  for (const std::string& leaf : leaves) level.push_back(LeafHash(leaf));
  return level;
}

}  // namespace

const base::json::RecordCodec<InclusionProof>& JsonCodec(const InclusionProof*) {
  static const base::json::RecordCodec<InclusionProof> codec(
      "hash.InclusionProof", {
                                 {"index", &InclusionProof::index},
                                 {"tree_size", &InclusionProof::tree_size},
                                 {"siblings", &InclusionProof::siblings},
                                 {"self_siblings", &InclusionProof::self_siblings},
                                 {"root_hash", &InclusionProof::root_hash},
                             });
  return codec;
}

void LeafHashTo(std::string_view leaf, std::string& out) { SHA256HexTo({kLeafPrefix, leaf}, out); }

std::string LeafHash(std::string_view leaf) {
  std::string out;
  LeafHashTo(leaf, out);
  return out;
}

std::string NodeHash(std::string_view left, std::string_view right) {
  std::string out;
  SHA256HexTo({kNodePrefix, left, kNodeSeparator, right}, out);
  return out;
}

int MerkleProofDepth(uint64_t tree_size) {
  int depth = 0;
  for (uint64_t width = tree_size; width > 1; width = CeilHalf(width)) ++depth;
  return depth;
}

std::string MerkleRoot(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return SHA256Hex(kEmptyTree);
  std::vector<std::string> level = LeafLevel(leaves);
  while (level.size() > 1) level = NextLevel(level);
  return level.front();
}

namespace {

// A node is held as the 32 bytes its 64 hex digits spell, so that a tree
// takes half the memory its texts would.
MerkleLevels::Node ToNode(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
  };
  MerkleLevels::Node n{};
  for (size_t k = 0; k < n.size() && 2 * k + 1 < hex.size(); ++k) {
    n[k] = static_cast<uint8_t>(nibble(hex[2 * k]) << 4 | nibble(hex[2 * k + 1]));
  }
  return n;
}

// The node's 64 hex digits.
using HexNode = std::array<char, 64>;
HexNode Hex(const MerkleLevels::Node& n) {
  static constexpr char kHex[] = "0123456789abcdef";
  HexNode out;
  for (size_t k = 0; k < n.size(); ++k) {
    out[2 * k] = kHex[n[k] >> 4];
    out[2 * k + 1] = kHex[n[k] & 0xF];
  }
  return out;
}

std::string_view View(const HexNode& h) { return {h.data(), h.size()}; }

}  // namespace

MerkleLevels::MerkleLevels(const std::vector<std::string>& leaves) {
  for (const std::string& leaf : leaves) Append(leaf);
  Seal();
}

void MerkleLevels::Append(std::string_view leaf) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(ToNode(LeafHash(leaf)));
}

void MerkleLevels::Reserve(uint64_t n) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].reserve(static_cast<size_t>(n));
}

void MerkleLevels::ReserveOnLargePages(uint64_t n) {
  Reserve(n);
  base::sys::AdviseLargePages(levels_[0].data(), levels_[0].capacity() * sizeof(Node));
}

void MerkleLevels::AppendLeafHash(std::string_view leaf_hash) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(ToNode(leaf_hash));
}

void MerkleLevels::AppendLeafDigest(const Node& leaf_digest) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(leaf_digest);
}

MerkleLevels::Node LeafDigest(std::string_view leaf) {
  MerkleLevels::Node out;
  base::crypto::Sha256Of({kLeafPrefix, leaf}, out);
  return out;
}

void MerkleLevels::Seal() {
  if (levels_.empty()) return;
  // Each level keeps only the nodes over whole pairs; an odd last node's
  // self-pairing belongs to the right edge, which PrefixRoot computes.
  while (levels_.back().size() > 1) levels_.emplace_back(levels_.back().size() / 2);
  // The levels are hashed a band of kBand at a time, each band's nodes in
  // blocks whose subtrees need nothing outside the block, the blocks on all
  // cores: one round of threads per band rather than one per level.
  constexpr size_t kBand = 4;
  for (size_t band = 0; band + 1 < levels_.size(); band += kBand) {
    const size_t top = std::min(levels_.size() - 1, band + kBand);
    const size_t blocks = (levels_[band].size() + (size_t{1} << kBand) - 1) >> kBand;
    base::sys::ParallelForBalanced(blocks, [this, band, top](size_t b) {
      for (size_t level = band + 1; level <= top; ++level) {
        const size_t shift = kBand - (level - band);
        const std::vector<Node>& below = levels_[level - 1];
        std::vector<Node>& up = levels_[level];
        const size_t to = std::min(up.size(), (b + 1) << shift);
        for (size_t k = b << shift; k < to; ++k) {
          const HexNode left = Hex(below[2 * k]), right = Hex(below[2 * k + 1]);
          base::crypto::Sha256Of({kNodePrefix, View(left), kNodeSeparator, View(right)}, up[k]);
        }
      }
    });
  }
}

std::string MerkleLevels::PrefixRoot(uint64_t n) const {
  n = std::min(n, size());
  if (n == 0) return SHA256Hex(kEmptyTree);
  // Walk up the prefix's levels keeping the right-edge node: the last node
  // of a level whose leaves the prefix covers only in part. Nodes left of
  // it are the full tree's.
  uint64_t width = n;  // nodes on this level of the prefix's tree
  uint64_t whole = n;  // of which the first `whole` are the full tree's
  std::string edge;    // the last node when whole < width
  size_t level = 0;
  auto node = [&](uint64_t k) -> std::string {
    return k < whole ? std::string(View(Hex(levels_[level][k]))) : edge;
  };
  while (width > 1) {
    const uint64_t last = (width - 1) / 2;  // index of the last node one level up
    const uint64_t left = 2 * last;
    const bool pair = left + 1 < width;
    const uint64_t up_whole = (pair && left + 1 < whole) ? last + 1 : last;
    std::string next_edge;
    if (up_whole == last) {
      const std::string l = node(left);
      next_edge = NodeHash(l, pair ? node(left + 1) : l);
    }
    edge = std::move(next_edge);
    whole = up_whole;
    width = last + 1;
    ++level;
  }
  return whole == 1 ? std::string(View(Hex(levels_[level][0]))) : edge;
}

base::Result<InclusionProof> MerkleLevels::Prove(uint64_t index) const {
  const uint64_t n = size();
  if (index >= n) {
    return base::Error::New("hash: index " + std::to_string(index) + " out of range for " +
                            std::to_string(n) + " leaves");
  }
  InclusionProof proof;
  proof.index = index;
  proof.tree_size = n;
  // As PrefixRoot walks the right edge: on each level only the last node
  // may be missing from the stored levels, and it is hashed from the two
  // below it (or its one child, paired with itself).
  uint64_t width = n;
  uint64_t idx = index;
  size_t level = 0;
  std::string edge;  // this level's last node when it is not stored
  auto node = [&](uint64_t k) -> std::string {
    if (level < levels_.size() && k < levels_[level].size()) {
      return std::string(View(Hex(levels_[level][k])));
    }
    return edge;
  };
  while (width > 1) {
    if (idx % 2 == 1) {
      proof.siblings.push_back(node(idx - 1));
      proof.self_siblings.push_back(false);
    } else if (idx + 1 < width) {
      proof.siblings.push_back(node(idx + 1));
      proof.self_siblings.push_back(false);
    } else {
      proof.siblings.push_back("");
      proof.self_siblings.push_back(true);
    }
    const uint64_t last = (width - 1) / 2;  // the last node one level up
    std::string next_edge;
    if (level + 1 >= levels_.size() || last >= levels_[level + 1].size()) {
      const uint64_t left = 2 * last;
      const std::string l = node(left);
      next_edge = NodeHash(l, left + 1 < width ? node(left + 1) : l);
    }
    edge = std::move(next_edge);
    width = last + 1;
    idx /= 2;
    ++level;
  }
  proof.root_hash = node(0);
  return proof;
}

base::Result<InclusionProof> ProveInclusion(const std::vector<std::string>& leaves,
                                            uint64_t index) {
  if (index >= leaves.size()) {
    return base::Error::New("hash: index " + std::to_string(index) + " out of range for " +
                            std::to_string(leaves.size()) + " leaves");
  }
  InclusionProof proof;
  proof.index = index;
  proof.tree_size = leaves.size();
  std::vector<std::string> level = LeafLevel(leaves);
  uint64_t idx = index;
  while (level.size() > 1) {
    if (idx % 2 == 1) {
      proof.siblings.push_back(level[idx - 1]);
      proof.self_siblings.push_back(false);
    } else if (idx + 1 < level.size()) {
      proof.siblings.push_back(level[idx + 1]);
      proof.self_siblings.push_back(false);
    } else {
      proof.siblings.push_back("");
      proof.self_siblings.push_back(true);
    }
    level = NextLevel(level);
    idx /= 2;
  }
  proof.root_hash = level.front();
  return proof;
}

bool VerifyInclusion(std::string_view leaf, const InclusionProof& proof) {
  if (proof.tree_size == 0 || proof.index >= proof.tree_size) return false;
  if (proof.siblings.size() != proof.self_siblings.size()) return false;
  if (proof.siblings.size() != static_cast<size_t>(MerkleProofDepth(proof.tree_size))) return false;
  std::string h = LeafHash(leaf);
  uint64_t width = proof.tree_size;
  uint64_t idx = proof.index;
  for (size_t level = 0; level < proof.siblings.size(); ++level) {
    const bool self = width % 2 == 1 && idx == width - 1;
    if (proof.self_siblings[level] != self) return false;
    const std::string& sibling = proof.siblings[level];
    if (self) {
      if (!sibling.empty()) return false;
      h = NodeHash(h, h);
    } else {
      if (sibling.empty()) return false;
      h = idx % 2 == 1 ? NodeHash(sibling, h) : NodeHash(h, sibling);
    }
    idx /= 2;
    width = CeilHalf(width);
  }
  return width == 1 && h == proof.root_hash;
}

}  // namespace tevu::hash
