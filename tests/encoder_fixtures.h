// Images for the encoder tests and benchmarks.
#ifndef TARNWICK_ENCODER_FIXTURES_H
#define TARNWICK_ENCODER_FIXTURES_H

#include <cstdint>
#include <vector>

#include "codec_harness.h"
#include "tarnwick.h"

// One component of a made-up image.
struct comp_shape {
  int dx = 1, dy = 1, precision = 8, is_signed = 0;
};

// An image on the reference grid area [x0, x1) x [y0, y1) with smooth content
// and some texture, the same every time.
inline ImagePtr make_image(int x0, int y0, int x1, int y1, const std::vector<comp_shape> &shapes) {
  std::vector<tkw_image_comp_params> params(shapes.size());
  for (size_t c = 0; c < shapes.size(); ++c) {
    params[c] = {};
    params[c].subsampling_x = shapes[c].dx;
    params[c].subsampling_y = shapes[c].dy;
    params[c].width = (x1 - x0 + shapes[c].dx - 1) / shapes[c].dx;
    params[c].height = (y1 + shapes[c].dy - 1) / shapes[c].dy - (y0 + shapes[c].dy - 1) / shapes[c].dy;
    params[c].x0 = x0;
    params[c].y0 = y0;
    params[c].precision = shapes[c].precision;
    params[c].bits_per_pixel = shapes[c].precision;
    params[c].is_signed = shapes[c].is_signed;
  }
  ImagePtr image(tkw_create_image(static_cast<int32_t>(shapes.size()), params.data(),
                                   shapes.size() == 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY));
  if (!image) return image;
  image->x0 = x0;
  image->y0 = y0;
  image->x1 = x1;
  image->y1 = y1;
  uint32_t noise = 12345;
  for (size_t c = 0; c < shapes.size(); ++c) {
    tkw_image_comp &comp = image->components[c];
    const int span = 1 << comp.precision;
    for (int y = 0; y < comp.height; ++y) {
      for (int x = 0; x < comp.width; ++x) {
        noise = noise * 1103515245u + 12345u;
        const int smooth = (x * 7 + y * 5 + static_cast<int>(c) * 40) * span / 1024;
        int v = (smooth + static_cast<int>((noise >> 16) % 16) * span / 256) % span;
        if (comp.is_signed) v -= span / 2;
        comp.samples[y * comp.width + x] = v;
      }
    }
  }
  return image;
}

#endif
