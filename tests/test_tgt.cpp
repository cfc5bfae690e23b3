/*
 * Checks how tag tree nodes are linked, how leaf values reach their ancestors, and which bits are
 * coded for a leaf and a threshold. The coding tests go through a bitio, started for writing or
 * reading first and flushed before its written bytes are compared. A tree remembers what earlier
 * calls have coded, so a test resets it or makes a new one to start afresh.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bio.h"
#include "tgt.h"

namespace {

// Bits stored so far by a writer whose bytes hold no 0xFF.
int bits_written(const bitio *bio) {
  // Counts the bytes before pos and adds the used bits of the current one: one byte on with
  // bits_left at 5 gives 8 + 3 = 11.
  return static_cast<int>(bio->pos - bio->start) * 8 + (8 - bio->bits_left);
}

// The flushed bytes of a bit sequence.
std::vector<uint8_t> pack_bits(const std::vector<int> &bits) {
  std::vector<uint8_t> buffer(64);
  bitio *bio = bitio_create();
  bitio_start_write(bio, buffer.data(), 64);
  for (int bit : bits) bitio_write(bio, static_cast<uint32_t>(bit), 1);
  bitio_flush(bio);
  buffer.resize(bitio_bytes_used(bio));
  bitio_destroy(bio);
  return buffer;
}

TEST(TagTree, LevelsAndParents) {
  tagtree *tree = tagtree_create(3, 2);
  ASSERT_NE(tree, nullptr);
  // Six leaves, then two nodes at 6 and 7, then the root at 8. Leaf 5 lies at x 2, y 1; halving
  // both gives x 1, y 0, which is node 7.
  EXPECT_EQ(tree->node_count, 9);
  EXPECT_EQ(tree->nodes[5].parent, &tree->nodes[7]);
  EXPECT_EQ(tree->nodes[7].parent, &tree->nodes[8]);
  EXPECT_EQ(tree->nodes[8].parent, nullptr);
  EXPECT_EQ(tree->nodes[0].parent, &tree->nodes[6]);
  EXPECT_EQ(tree->nodes[4].parent, &tree->nodes[6]);
  tagtree_destroy(tree);

  tagtree *single = tagtree_create(1, 1);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->node_count, 1);
  EXPECT_EQ(single->nodes[0].parent, nullptr);
  EXPECT_EQ(single->nodes[0].value, 999);
  tagtree_destroy(single);

  tagtree *column = tagtree_create(1, 5);
  ASSERT_NE(column, nullptr);
  // An odd count rounds up at each level: 5 leaves need 3 parents, and those need 2.
  EXPECT_EQ(column->node_count, 5 + 3 + 2 + 1);
  tagtree_destroy(column);
}

TEST(TagTree, EmptyGridGivesNoTree) {
  EXPECT_EQ(tagtree_create(0, 4), nullptr);
  EXPECT_EQ(tagtree_create(4, 0), nullptr);
  EXPECT_EQ(tagtree_create(-1, 4), nullptr);
  tagtree_reset(nullptr);
}

TEST(TagTree, SetValueLowersAncestorsOnly) {
  tagtree *tree = tagtree_create(3, 2);
  tagtree_set_value(tree, 0, 4);
  tagtree_set_value(tree, 1, 2);
  EXPECT_EQ(tree->nodes[6].value, 2);
  EXPECT_EQ(tree->nodes[8].value, 2);
  // Node 6 holds the minimum of leaves 0, 1, 3 and 4, which is already 2, so the 7 stays at its
  // leaf.
  tagtree_set_value(tree, 3, 7);
  EXPECT_EQ(tree->nodes[3].value, 7);
  EXPECT_EQ(tree->nodes[6].value, 2);
  EXPECT_EQ(tree->nodes[8].value, 2);
  tagtree_reset(tree);
  for (int i = 0; i < tree->node_count; ++i) EXPECT_EQ(tree->nodes[i].value, 999);
  tagtree_destroy(tree);
}

struct EncodeStep {
  int threshold;
  std::vector<int> bits;
};

struct EncodeCase {
  int leaf_value;
  std::vector<EncodeStep> steps;
};

TEST(TagTree, EncodeContinuesWhereItStopped) {
  // Each 0 raises the node's bound by one and a 1 says the value is reached. Value 5 at threshold
  // 2 gives two zeros; threshold 6 goes on from bound 2 with three zeros and the 1. After the 1,
  // later calls write nothing.
  const EncodeCase cases[] = {
      {2, {{3, {0, 0, 1}}, {3, {}}}},
      {5, {{2, {0, 0}}, {6, {0, 0, 0, 1}}}},
      {0, {{1, {1}}, {5, {}}}},
  };
  for (const EncodeCase &c : cases) {
    tagtree *tree = tagtree_create(1, 1);
    tagtree_set_value(tree, 0, c.leaf_value);
    std::vector<uint8_t> buffer(64);
    bitio *bio = bitio_create();
    bitio_start_write(bio, buffer.data(), 64);
    std::vector<int> all_bits;
    for (const EncodeStep &step : c.steps) {
      const int before = bits_written(bio);
      tagtree_encode(bio, tree, 0, step.threshold);
      EXPECT_EQ(bits_written(bio) - before, static_cast<int>(step.bits.size()))
          << "value " << c.leaf_value << " threshold " << step.threshold;
      all_bits.insert(all_bits.end(), step.bits.begin(), step.bits.end());
    }
    bitio_flush(bio);
    buffer.resize(bitio_bytes_used(bio));
    EXPECT_EQ(buffer, pack_bits(all_bits)) << "value " << c.leaf_value;
    bitio_destroy(bio);
    tagtree_destroy(tree);
  }
}

TEST(TagTree, DecodeOfWorkedBits) {
  uint8_t bytes[] = {0x20};  // 0, 0, 1
  bitio *bio = bitio_create();
  tagtree *tree = tagtree_create(1, 1);
  bitio_start_read(bio, bytes, 1);
  EXPECT_EQ(tagtree_decode(bio, tree, 0, 3), 1);
  EXPECT_EQ(tree->nodes[0].value, 2);

  tagtree_reset(tree);
  bitio_start_read(bio, bytes, 1);
  // Threshold 2 takes only the two zeros, so the bound moves while the value keeps its initial
  // 999.
  EXPECT_EQ(tagtree_decode(bio, tree, 0, 2), 0);
  EXPECT_EQ(tree->nodes[0].value, 999);
  EXPECT_EQ(tree->nodes[0].lower_bound, 2);
  EXPECT_EQ(bitio_bytes_used(bio), 1);

  tagtree_reset(tree);
  // With no bytes given, the decoder is expected to see only zeros.
  bitio_start_read(bio, bytes, 0);
  tagtree_decode(bio, tree, 0, 5000);
  EXPECT_EQ(tree->nodes[0].lower_bound, 999) << "zeros stop at bound 999";
  tagtree_destroy(tree);
  bitio_destroy(bio);
}

TEST(TagTree, RoundTripOverRisingThresholds) {
  const int across = 5, down = 3;
  const int values[across * down] = {3, 0, 7, 2, 2, 1, 9, 4, 0, 5, 6, 6, 1, 8, 3};
  tagtree *enc = tagtree_create(across, down);
  for (int i = 0; i < across * down; ++i) tagtree_set_value(enc, i, values[i]);
  std::vector<uint8_t> buffer(256);
  bitio *bio = bitio_create();
  bitio_start_write(bio, buffer.data(), 256);
  // The decoder must repeat this order of thresholds and leaves, because each call codes only what
  // earlier calls left open, including in ancestors shared between leaves.
  for (int t = 1; t <= 10; ++t) {
    for (int leaf = 0; leaf < across * down; ++leaf) tagtree_encode(bio, enc, leaf, t);
  }
  ASSERT_EQ(bitio_flush(bio), 0);
  const int32_t used = bitio_bytes_used(bio);

  tagtree *dec = tagtree_create(across, down);
  bitio_start_read(bio, buffer.data(), used);
  for (int t = 1; t <= 10; ++t) {
    for (int leaf = 0; leaf < across * down; ++leaf) {
      EXPECT_EQ(tagtree_decode(bio, dec, leaf, t), values[leaf] < t ? 1 : 0) << leaf << " at " << t;
    }
  }
  EXPECT_EQ(bitio_align_read(bio), 0);
  EXPECT_EQ(bitio_bytes_used(bio), used);
  // The largest value is 9, so threshold 10 has settled every leaf.
  for (int i = 0; i < across * down; ++i) EXPECT_EQ(dec->nodes[i].value, values[i]);
  tagtree_destroy(enc);
  tagtree_destroy(dec);
  bitio_destroy(bio);
}

}  // namespace
