// Discrete wavelet transform: reversible 5-3 and irreversible 9-7.
#ifndef TARNWICK_DWT_H
#define TARNWICK_DWT_H

#include "tcd.h"

// The transforms work in place on tilec->data; they return 1, or 0 when their
// work buffer could not be allocated (the data are then left untouched).
int dwt_forward_53(tcd_tilec *tilec);
int dwt_forward_97(tcd_tilec *tilec);
// Rebuild resolutions 1 to numres - 1 (numres = 1 does nothing).
int dwt_inverse_53(tcd_tilec *tilec, int numres);
int dwt_inverse_97(tcd_tilec *tilec, int numres);
int dwt_band_gain_53(int orient);
int dwt_band_gain_97(int orient);
double dwt_band_norm_53(int level, int orient);
double dwt_band_norm_97(int level, int orient);
void dwt_explicit_stepsizes(j2k_comp_coding_params *tccp, int precision);

#endif
