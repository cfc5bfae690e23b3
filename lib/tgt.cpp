// Tag trees: inclusion and zero-bit-plane values of a precinct's code-blocks.
#include "tgt.h"

#include "bio.h"
#include "tarnwick.h"

namespace {

constexpr int32_t kUnsetValue = 999;
// A leaf grid of at most 2^30 in each direction has at most 31 levels.
constexpr int kMaxLevels = 32;
// The tree record, rounded up so that the nodes after it stay aligned.
constexpr int64_t kRecordBytes = (sizeof(tagtree) + alignof(tagtree_node) - 1) / alignof(tagtree_node) *
                                 alignof(tagtree_node);

// Counts the nodes of all levels, from the leaves up to the one-node root.
int64_t count_nodes(int32_t across, int32_t down) {
  int64_t total = 0;
  int64_t w = across, h = down;
  for (;;) {
    total += w * h;
    if (w * h <= 1) return total;
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
}

// Links every node to the node (x / 2, y / 2) of the next level.
void link_parents(tagtree *tree) {
  tagtree_node *level = tree->nodes;
  int32_t w = tree->leaves_across, h = tree->leaves_down;
  while (w * static_cast<int64_t>(h) > 1) {
    const int32_t up_w = (w + 1) / 2, up_h = (h + 1) / 2;
    tagtree_node *up = level + static_cast<int64_t>(w) * h;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        level[static_cast<int64_t>(y) * w + x].parent = up + static_cast<int64_t>(y / 2) * up_w + x / 2;
      }
    }
    level = up;
    w = up_w;
    h = up_h;
  }
  level->parent = nullptr;
}

// Fills path with the leaf and its ancestors, leaf first; returns their count.
int collect_path(tagtree *tree, int32_t leafno, tagtree_node **path) {
  int count = 0;
  for (tagtree_node *node = &tree->nodes[leafno]; node && count < kMaxLevels; node = node->parent) {
    path[count++] = node;
  }
  return count;
}

// The running bound carried down: the larger of the parent's and the node's own.
int32_t raise_bound(tagtree_node *node, int32_t bound) {
  if (bound > node->lower_bound) {
    node->lower_bound = bound;
    return bound;
  }
  return node->lower_bound;
}

}  // namespace

int64_t tagtree_footprint(int32_t leaves_across, int32_t leaves_down) {
  if (leaves_across <= 0 || leaves_down <= 0) return 0;
  const int64_t node_count = count_nodes(leaves_across, leaves_down);
  if (node_count > (INT32_MAX - kRecordBytes) / static_cast<int64_t>(sizeof(tagtree_node))) return 0;
  return kRecordBytes + node_count * static_cast<int64_t>(sizeof(tagtree_node));
}

tagtree *tagtree_place(void *memory, int32_t leaves_across, int32_t leaves_down) {
  auto *tree = static_cast<tagtree *>(memory);
  tree->nodes = reinterpret_cast<tagtree_node *>(static_cast<uint8_t *>(memory) + kRecordBytes);
  tree->leaves_across = leaves_across;
  tree->leaves_down = leaves_down;
  tree->node_count = static_cast<int32_t>(count_nodes(leaves_across, leaves_down));
  link_parents(tree);
  tagtree_reset(tree);
  return tree;
}

tagtree *tagtree_create(int32_t leaves_across, int32_t leaves_down) {
  const int64_t bytes = tagtree_footprint(leaves_across, leaves_down);
  void *memory = bytes > 0 ? qrlmem_malloc(static_cast<int32_t>(bytes)) : nullptr;
  return memory != nullptr ? tagtree_place(memory, leaves_across, leaves_down) : nullptr;
}

void tagtree_destroy(tagtree *tree) { qrlmem_free(tree); }

void tagtree_reset(tagtree *tree) {
  if (!tree) return;
  for (int32_t i = 0; i < tree->node_count; ++i) {
    tree->nodes[i].value = kUnsetValue;
    tree->nodes[i].lower_bound = 0;
    tree->nodes[i].known = 0;
  }
}

void tagtree_set_value(tagtree *tree, int32_t leafno, int32_t value) {
  for (tagtree_node *node = &tree->nodes[leafno]; node && value < node->value; node = node->parent) {
    node->value = value;
  }
}

void tagtree_encode(bitio *bio, tagtree *tree, int32_t leafno, int32_t threshold) {
  tagtree_node *path[kMaxLevels];
  int32_t bound = 0;
  for (int i = collect_path(tree, leafno, path) - 1; i >= 0; --i) {
    tagtree_node *node = path[i];
    bound = raise_bound(node, bound);
    while (bound < threshold) {
      if (bound >= node->value) {
        if (!node->known) {
          bitio_write(bio, 1, 1);
          node->known = 1;
        }
        break;
      }
      bitio_write(bio, 0, 1);
      ++bound;
    }
    node->lower_bound = bound;
  }
}

int tagtree_decode(bitio *bio, tagtree *tree, int32_t leafno, int32_t threshold) {
  tagtree_node *path[kMaxLevels];
  int32_t bound = 0;
  for (int i = collect_path(tree, leafno, path) - 1; i >= 0; --i) {
    tagtree_node *node = path[i];
    bound = raise_bound(node, bound);
    while (bound < threshold && bound < node->value) {
      if (bitio_read(bio, 1)) {
        node->value = bound;
      } else {
        ++bound;
      }
    }
    node->lower_bound = bound;
  }
  return tree->nodes[leafno].value < threshold ? 1 : 0;
}
