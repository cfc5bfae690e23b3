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
  std::vector<tkw_image_comp_params> params;
  for (const comp_shape &shape : shapes)
    params.push_back(component_covering(x0, y0, x1, y1, shape.dx, shape.dy, shape.precision, shape.is_signed));
  const tkw_color_space color_space = shapes.size() == 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY;
  ImagePtr image = image_on_area(x0, y0, x1, y1, params, color_space);
  if (!image) return image;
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
