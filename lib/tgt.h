// Tag trees: inclusion and zero-bit-plane values of a precinct's code-blocks.
#ifndef TARNWICK_TGT_H
#define TARNWICK_TGT_H

#include <cstdint>

struct bitio;

struct tagtree_node {
  tagtree_node *parent;
  int32_t value;
  int32_t lower_bound;
  int32_t known;
};

struct tagtree {
  int32_t leaves_across;
  int32_t leaves_down;
  int32_t node_count;
  tagtree_node *nodes;
};

// Bytes a tree of these leaves takes, its record and nodes together; 0 when
// the leaves are none or too many for one allocation.
int64_t tagtree_footprint(int32_t leaves_across, int32_t leaves_down);
// Lays a tree out in memory of tagtree_footprint bytes (aligned for
// pointers) and resets it; the memory stays the caller's.
tagtree *tagtree_place(void *memory, int32_t leaves_across, int32_t leaves_down);
// A tree in one allocation of its own, or null; tagtree_destroy releases it.
tagtree *tagtree_create(int32_t leaves_across, int32_t leaves_down);
void tagtree_destroy(tagtree *tree);
void tagtree_reset(tagtree *tree);
void tagtree_set_value(tagtree *tree, int32_t leafno, int32_t value);
void tagtree_encode(bitio *bio, tagtree *tree, int32_t leafno, int32_t threshold);
int tagtree_decode(bitio *bio, tagtree *tree, int32_t leafno, int32_t threshold);

#endif
