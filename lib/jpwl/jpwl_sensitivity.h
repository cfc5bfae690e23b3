// Sensitivity values of ESD segments: computed from the distortion figures of
// the codestream index and stored as 1- or 2-byte pseudo-floating-point codes.
#ifndef TARNWICK_JPWL_SENSITIVITY_H
#define TARNWICK_JPWL_SENSITIVITY_H

#include <cstdint>

#include "j2k.h"
#include "jpwl/jpwl_segments.h"

// The code of a value in size 1 or 2 bytes (0 for any other size): values
// below the range, negative infinity and NaN give 0, values above it and
// positive infinity the largest code.
uint16_t jpwl_value_to_pseudo_float(double value, int size);
// The value of a code of size 1 or 2 bytes; 0 for any other size.
double jpwl_pseudo_float_to_value(uint16_t code, int size);

// Writes the ESD's entries over its filler, in the segment at segment (in the
// protected codestream, whose index already holds the new positions); never
// more than the record's value count. Returns 1.
int jpwl_esd_fill_values(j2k_codec *j2k, const jpwl_esd_record *esd, uint8_t *segment);

#endif
