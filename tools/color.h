// sYCC to RGB conversion of a decoded image, before it is written.
#ifndef TARNWICK_COLOR_H
#define TARNWICK_COLOR_H

#include "tarnwick.h"

struct rgb_sample {
  int r, g, b;
};

// Replaces components 0..2 (Y, Cb, Cr) by full-resolution R, G, B planes and
// marks the image sRGB; an image with fewer than three components becomes grey.
void color_sycc_to_rgb(tkw_image *image);
rgb_sample color_convert_sample(int offset, int upper_bound, int y, int cb, int cr);
void color_convert_444(tkw_image *image);
void color_convert_422(tkw_image *image);
void color_convert_420(tkw_image *image);

#endif
