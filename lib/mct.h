// Multi-component transforms on the first three components.
#ifndef TARNWICK_MCT_H
#define TARNWICK_MCT_H

#include <cstdint>

// Each transforms samples 0 to n - 1 of the three components in place, on the
// calling thread (n <= 0 does nothing).
void mct_forward_rct(int32_t *c0, int32_t *c1, int32_t *c2, int n);
void mct_inverse_rct(int32_t *c0, int32_t *c1, int32_t *c2, int n);
void mct_forward_ict(int32_t *c0, int32_t *c1, int32_t *c2, int n);
void mct_inverse_ict(float *c0, float *c1, float *c2, int n);
// Output component compno (0, 1 or 2) of the forward transforms of samples 0
// to n - 1 of three image rows into one row of cells, each sample first
// shifted down by its component's level[c] and up by shift[c] bits, modulo
// 2^32: the same cells as component compno of those shifted samples
// transformed in place by mct_forward_rct or mct_forward_ict, in one pass.
// The reversible transform's components 1 and 2 read two of the rows only.
void mct_forward_rct_from_samples(const int32_t *const samples[3], const int32_t level[3], const int shift[3],
                                  int compno, int32_t *cells, int n);
void mct_forward_ict_from_samples(const int32_t *const samples[3], const int32_t level[3], const int shift[3],
                                  int compno, int32_t *cells, int n);
double mct_rct_norm(int compno);
double mct_ict_norm(int compno);

#endif
