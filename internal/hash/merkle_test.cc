/*
 * Pins the hash scheme to fixed digests for a few tiny trees, then uses the plain functions as the
 * yardstick for the stored levels. MerkleLevels must give the same roots as MerkleRoot and the
 * same proofs and refusals as ProveInclusion over the same leaves. The last test takes a proof
 * that verifies, alters one part at a time and expects VerifyInclusion to refuse each altered
 * copy.
 */
#include "internal/hash/merkle.h"

#include <gtest/gtest.h>

#include "internal/hash/canonical.h"

namespace tevu::hash {
namespace {

// The tree over "a", "b", "c": three leaf hashes, the node over a and b, the node of c paired with
// itself, and the root over those two. As literals they still catch a changed prefix or separator,
// which would alter both sides of a computed comparison alike.
constexpr char kA[] = "be418d81729b7591b82d047ca8cd6ad546fe924890d3b7e24c228af4c5b6ee14";
constexpr char kB[] = "d75139aaca8c35be9700533dfd211618e809e17f0ca35f539795325562c9a85b";
constexpr char kC[] = "9ea18f8561792b08f9478aa89dc5d8e18fcfa1db1d774c8b12cdce0294d0183d";
constexpr char kAB[] = "db812687583e834b0802d24d220b452892e12341c5eea441256ac1c733d0a459";
constexpr char kCC[] = "a04020a4defa04f9c092fa0c444166d1547b773d992046f851e5220d7324d236";
constexpr char kRoot3[] = "80a1682091385d83ee0982cf165c174517c07d20cacc92e4d0fc8baf0a5bb412";

// The number in each text keeps the leaves distinct, so a leaf read from the wrong place changes
// the root.
std::vector<std::string> Leaves(size_t n) {
  std::vector<std::string> leaves;
  for (size_t k = 0; k < n; ++k) leaves.push_back("entry-" + std::to_string(k));
  return leaves;
}

TEST(MerkleTest, RootsOfSmallTrees) {
  EXPECT_EQ(MerkleRoot({}), "dcc796843a59a2ab57867daeba19cbe472466b6ec83968afdebdb605f8057549");
  EXPECT_EQ(MerkleRoot({}), SHA256Hex("tevu/empty"));
  // One leaf leaves nothing to pair, so the root is the leaf hash itself with no node hash over
  // it.
  EXPECT_EQ(MerkleRoot({"x"}), "be356332d1024225d58d61c1315fe9fbf7cb3b926adf2ca8e28481e5756ad8df");
  EXPECT_EQ(LeafHash("a"), kA);
  EXPECT_EQ(NodeHash(kA, kB), kAB);
  EXPECT_EQ(NodeHash(kC, kC), kCC);
  EXPECT_EQ(MerkleRoot({"a", "b", "c"}), kRoot3);
  // Order is part of the tree: swapping two leaves must change the root.
  EXPECT_NE(MerkleRoot({"b", "a", "c"}), kRoot3);
}

TEST(MerkleTest, PrefixRootsEqualTheRootsOfRebuiltTrees) {
  // Every prefix of lists whose sizes cross odd levels and powers of two.
  for (size_t total : {0, 1, 2, 3, 5, 8, 17, 33}) {
    std::vector<std::string> leaves;
    for (size_t i = 0; i < total; ++i) leaves.push_back("leaf-" + std::to_string(i));
    MerkleLevels levels(leaves);
    ASSERT_EQ(levels.size(), total);
    EXPECT_EQ(levels.Root(), MerkleRoot(leaves));
    // Both ends count: n = 0 is the empty tree's root and n = total the full one. In between the
    // right edge is rebuilt: for 3 of 5 leaves, the third is hashed with itself, and the result
    // joined to the stored node over the first two.
    for (size_t n = 0; n <= total; ++n) {
      SCOPED_TRACE(std::to_string(total) + "/" + std::to_string(n));
      EXPECT_EQ(levels.PrefixRoot(n),
                MerkleRoot(std::vector<std::string>(leaves.begin(), leaves.begin() + n)));
    }
    // A length past the end is clamped to size(), also for the empty tree.
    EXPECT_EQ(levels.PrefixRoot(total + 1), levels.Root());
  }
  MerkleLevels appended;
  appended.Append("a");
  appended.Append("b");
  appended.Append("c");
  appended.Seal();
  EXPECT_EQ(appended.Root(), MerkleRoot({"a", "b", "c"}));
  // Leaves added by their hashes build the same tree.
  MerkleLevels hashed;
  // Six leaves follow a Reserve of five, since Reserve sets capacity and no limit.
  hashed.Reserve(5);
  std::string leaf_hash;
  for (const char* leaf : {"a", "b", "c", "d", "e"}) {
    // The one buffer can be overwritten on each turn because AppendLeafHash turns the text into
    // bytes before it returns.
    LeafHashTo(leaf, leaf_hash);
    hashed.AppendLeafHash(leaf_hash);
  }
  hashed.AppendLeafDigest(LeafDigest("f"));
  hashed.Seal();
  EXPECT_EQ(hashed.Root(), MerkleRoot({"a", "b", "c", "d", "e", "f"}));
  // Six leaves store levels of 6, 3 and 1 nodes, and the top one covers just the first four
  // leaves, so this root is read without hashing an edge.
  EXPECT_EQ(hashed.PrefixRoot(4), MerkleRoot({"a", "b", "c", "d"}));
}

// A tree large enough that its levels are hashed on several threads.
TEST(MerkleTest, LargeTreeRootsEqualTheRebuiltOnes) {
  std::vector<std::string> leaves;
  for (size_t i = 0; i < 10007; ++i) leaves.push_back("leaf-" + std::to_string(i));
  MerkleLevels levels(leaves);
  EXPECT_EQ(levels.Root(), MerkleRoot(leaves));
  // 16 and 4096 are whole subtrees and are read from one stored node. 17 and 4097 add a lone leaf
  // whose edge is paired with itself on level after level, four times for 17, before it meets the
  // left part.
  for (size_t n : {1, 16, 17, 4096, 4097, 10006}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(levels.PrefixRoot(n),
              MerkleRoot(std::vector<std::string>(leaves.begin(), leaves.begin() + n)));
  }
}

TEST(MerkleTest, ProofDepthHalvesRoundingUp) {
  // Entry 0 only fills the slot so that depths[n] belongs to n; the loop starts at 1. For 5 the
  // widths go 5, 3, 2, 1, which is depth 3.
  const int depths[] = {0, 0, 1, 2, 2, 3, 3, 3, 3, 4};
  for (uint64_t n = 1; n <= 9; ++n) EXPECT_EQ(MerkleProofDepth(n), depths[n]) << n;
}

TEST(MerkleTest, ProofsOfThreeLeaves) {
  const std::vector<std::string> leaves = {"a", "b", "c"};
  base::Result<InclusionProof> last = ProveInclusion(leaves, 2);
  ASSERT_TRUE(last);
  // Leaf 2 is the odd last of three, so its first step is a self-pairing with an empty sibling;
  // one level up it is the right node and takes kAB from its left.
  EXPECT_EQ(last->siblings, base::List<std::string>({"", kAB}));
  EXPECT_EQ(last->self_siblings, base::List<bool>({true, false}));
  EXPECT_EQ(last->root_hash, kRoot3);
  EXPECT_EQ(last->tree_size, 3u);

  base::Result<InclusionProof> first = ProveInclusion(leaves, 0);
  ASSERT_TRUE(first);
  // kCC was made by self-pairing, yet its flag is false: a flag speaks of the node on the leaf's
  // own path, not of how the sibling arose.
  EXPECT_EQ(first->siblings, base::List<std::string>({kB, kCC}));
  EXPECT_EQ(first->self_siblings, base::List<bool>({false, false}));
  EXPECT_EQ(*base::json::Encode(*first),
            std::string(R"({"index":0,"tree_size":3,"siblings":[")") + kB + R"(",")" + kCC +
                R"("],"self_siblings":[false,false],"root_hash":")" + kRoot3 + R"("})");
}

TEST(MerkleTest, OneLeafProofHasNoSiblings) {
  base::Result<InclusionProof> p = ProveInclusion({"x"}, 0);
  ASSERT_TRUE(p);
  // The loop over levels never runs for one leaf, so nothing is pushed and the lists stay nil,
  // which the encoding below writes as null.
  EXPECT_TRUE(p->siblings.is_nil());
  EXPECT_TRUE(p->self_siblings.is_nil());
  EXPECT_EQ(p->root_hash, LeafHash("x"));
  EXPECT_TRUE(VerifyInclusion("x", *p));
  EXPECT_FALSE(VerifyInclusion("y", *p));
  EXPECT_EQ(*base::json::Encode(*p),
            R"({"index":0,"tree_size":1,"siblings":null,"self_siblings":null,"root_hash":")" +
                LeafHash("x") + R"("})");
}

TEST(MerkleTest, OutOfRangeIndexFailsWithAnEmptyProof) {
  // An index equal to the number of leaves is the first one refused; an empty list refuses even 0.
  base::Result<InclusionProof> p = ProveInclusion({"a", "b", "c"}, 3);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "hash: index 3 out of range for 3 leaves");
  base::Result<InclusionProof> none = ProveInclusion({}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "hash: index 0 out of range for 0 leaves");
}

// Proofs read from the levels, right edges included, are the proofs of the
// rebuilt tree, byte for byte, and so are the refusals.
TEST(MerkleTest, ProofsFromTheLevelsAreTheRebuiltOnes) {
  auto same = [](const std::vector<std::string>& leaves, const MerkleLevels& levels,
                 uint64_t index) {
    SCOPED_TRACE(std::to_string(leaves.size()) + "/" + std::to_string(index));
    base::Result<InclusionProof> want = ProveInclusion(leaves, index);
    base::Result<InclusionProof> got = levels.Prove(index);
    // ASSERT leaves only this lambda, so the other indexes still run, and it keeps the lines below
    // from reading a proof out of one side when the other failed.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      return;
    }
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(*base::json::Encode(*got), *base::json::Encode(*want));
  };
  for (size_t n = 0; n <= 40; ++n) {
    const std::vector<std::string> leaves = Leaves(n);
    const MerkleLevels levels(leaves);
    // Running to i == n compares the refusals too.
    for (uint64_t i = 0; i <= n; ++i) same(leaves, levels, i);
  }
  // Large enough for levels hashed on several threads, with odd levels high
  // up.
  const std::vector<std::string> leaves = Leaves(10007);
  const MerkleLevels levels(leaves);
  // 8191 and 8192 sit on either side of the root's split. 10006 is the odd last leaf, paired with
  // itself, and 10007 is out of range.
  for (uint64_t i : {0, 1, 4095, 4096, 8191, 8192, 10000, 10005, 10006, 10007}) {
    same(leaves, levels, i);
  }
}

// Flips one bit of one byte of `s`.
std::string FlipBit(std::string s, size_t byte, int bit) {
  s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
  return s;
}

TEST(MerkleTest, EveryProofVerifiesAndEverySingleBitCorruptionIsRefused) {
  for (size_t n = 1; n <= 9; ++n) {
    const std::vector<std::string> leaves = Leaves(n);
    for (uint64_t index = 0; index < n; ++index) {
      SCOPED_TRACE("n=" + std::to_string(n) + " index=" + std::to_string(index));
      base::Result<InclusionProof> proof = ProveInclusion(leaves, index);
      ASSERT_TRUE(proof);
      ASSERT_EQ(proof->root_hash, MerkleRoot(leaves));
      // The untouched proof must pass first, or the refusals below would show nothing.
      ASSERT_TRUE(VerifyInclusion(leaves[index], *proof));
      const InclusionProof& good = *proof;

      for (size_t byte = 0; byte < leaves[index].size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          EXPECT_FALSE(VerifyInclusion(FlipBit(leaves[index], byte, bit), good));
        }
      }
      for (int bit = 0; bit < 64; ++bit) {
        InclusionProof p = good;
        // A flipped bit either takes the index out of range or names another leaf, whose sides or
        // self-pairings differ on some level.
        p.index ^= uint64_t{1} << bit;
        EXPECT_FALSE(VerifyInclusion(leaves[index], p)) << "index bit " << bit;
      }
      for (size_t byte = 0; byte < good.root_hash.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          InclusionProof p = good;
          p.root_hash = FlipBit(p.root_hash, byte, bit);
          EXPECT_FALSE(VerifyInclusion(leaves[index], p));
        }
      }
      for (size_t level = 0; level < good.siblings.size(); ++level) {
        InclusionProof flag = good;
        // The verifier works out self-pairing from index and width, so a flag that disagrees is
        // refused before any hash of that level.
        flag.self_siblings[level] = !flag.self_siblings[level];
        EXPECT_FALSE(VerifyInclusion(leaves[index], flag)) << "flag " << level;
        InclusionProof filled = good;
        if (filled.siblings[level].empty()) {
          filled.siblings[level] = "x";
          EXPECT_FALSE(VerifyInclusion(leaves[index], filled)) << "filled " << level;
          // An empty sibling has no bytes to flip.
          continue;
        }
        for (size_t byte = 0; byte < good.siblings[level].size(); ++byte) {
          for (int bit = 0; bit < 8; ++bit) {
            InclusionProof p = good;
            // Flipping bit 5 can turn 'a' into 'A', the same hex digit, and is still refused
            // because nodes are hashed over the text.
            p.siblings[level] = FlipBit(p.siblings[level], byte, bit);
            EXPECT_FALSE(VerifyInclusion(leaves[index], p));
          }
        }
      }
      // The tree size fixes the depth, so one level more or less is refused.
      InclusionProof longer = good;
      longer.siblings.push_back(good.root_hash);
      longer.self_siblings.push_back(false);
      EXPECT_FALSE(VerifyInclusion(leaves[index], longer));
      if (!good.siblings.empty()) {
        InclusionProof shorter = good;
        shorter.siblings.pop_back();
        shorter.self_siblings.pop_back();
        EXPECT_FALSE(VerifyInclusion(leaves[index], shorter));
        // Lists of unequal length are refused before the level loop indexes both.
        InclusionProof uneven = good;
        uneven.self_siblings.pop_back();
        EXPECT_FALSE(VerifyInclusion(leaves[index], uneven));
      }
    }
  }
  // A default proof has tree_size 0, which is refused first.
  InclusionProof empty;
  EXPECT_FALSE(VerifyInclusion("x", empty));
}

}  // namespace
}  // namespace tevu::hash
