// Discrete wavelet transform: reversible 5-3 and irreversible 9-7.
#ifndef TARNWICK_DWT_H
#define TARNWICK_DWT_H

#include <cstddef>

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

// ---------------------------------------------------------------- kernels on plain buffers

// Rows lifted side by side by the rows pass.
constexpr int DWT_ROW_GROUP = 8;

enum dwt_kind { DWT_FORWARD_53, DWT_FORWARD_97, DWT_INVERSE_53, DWT_INVERSE_97 };
enum dwt_direction { DWT_COLUMNS, DWT_ROWS };

// One pass of one level over a rectangle of width x height cells whose rows
// lie stride cells apart (floats stored as their bits for the inverse 9-7).
// The columns pass lifts every column and, forward, moves the low-pass rows
// to the top and the high-pass rows below them (inverse: the reverse, before
// lifting); the rows pass does the same along every row. parity is that of
// the first line's coordinate along the lifted direction; work holds
// dwt_work_cells(direction, width, height) cells.
struct dwt_pass {
  dwt_kind kind;
  dwt_direction direction;
  int32_t *data;
  ptrdiff_t stride;
  int width, height;
  int parity;
  int32_t *work;
};

int64_t dwt_work_cells(dwt_direction direction, int width, int height);

// A compiled version of the passes: supported() tells whether this processor
// runs it; every version gives the same cells as the plain one.
struct dwt_variant {
  const char *name;
  int (*supported)(void);
  void (*run)(const dwt_pass *pass);
};

// The variants, the plain one at index 0; the transforms above use the
// widest one the processor supports.
int dwt_variant_count(void);
const dwt_variant *dwt_variant_at(int index);

#endif
