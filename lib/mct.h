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
double mct_rct_norm(int compno);
double mct_ict_norm(int compno);

#endif
