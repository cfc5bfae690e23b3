/*
 * Turns luma and chroma planes into red, green and blue planes at luma resolution.
 * color_sycc_to_rgb picks a wrapper by the subsampling factors, the wrapper hands its shifts to
 * convert_planes, and that calls color_convert_sample for each pixel. The image's planes are
 * replaced only after the whole conversion, so an early return there leaves them as they were.
 */
#include "color.h"

#include <cstdio>

#include "tarnwick.h"

namespace {

// At 30 bits the largest blue sum is about 2^30 + 1.772 * 2^29, or 2.03e9, which still fits an
// int; at 31 bits it would not.
constexpr int MAX_CONVERTIBLE_PRECISION = 30;

int clamp(int value, int upper_bound) { return value < 0 ? 0 : (value > upper_bound ? upper_bound : value); }

// Converts every luma sample of component 0, taking chroma sample
// (x >> shift_x, y >> shift_y), clamped to the chroma planes so that odd sizes
// and origins never read outside them; then installs the new planes.
void convert_planes(tkw_image *image, int shift_x, int shift_y) {
  tkw_image_comp *comps = image->components;
  const int width = comps[0].width, height = comps[0].height;
  // The smaller chroma plane sets the limit, so one clamped position is valid in both planes,
  // while each keeps its own width as row stride.
  const int chroma_w = comps[1].width < comps[2].width ? comps[1].width : comps[2].width;
  const int chroma_h = comps[1].height < comps[2].height ? comps[1].height : comps[2].height;
  const int64_t count = static_cast<int64_t>(width) * height;
  // The upper limit keeps the byte count within int32_t, and an empty chroma plane would make the
  // clamped index -1.
  if (count <= 0 || count > INT32_MAX / 4 || chroma_w <= 0 || chroma_h <= 0) return;
  const int32_t bytes = static_cast<int32_t>(count * sizeof(int32_t));
  auto *r = static_cast<int32_t *>(qrlmem_malloc(bytes));
  auto *g = static_cast<int32_t *>(qrlmem_malloc(bytes));
  auto *b = static_cast<int32_t *>(qrlmem_malloc(bytes));
  if (r == nullptr || g == nullptr || b == nullptr) {
    qrlmem_free(r);
    qrlmem_free(g);
    qrlmem_free(b);
    return;
  }
  // Both shifts need a precision of at least 1, which color_sycc_to_rgb checks beforehand. With 8
  // bits the offset is 128 and the upper bound 255.
  const int prec = comps[0].precision;
  const int offset = 1 << (prec - 1);
  const int upper_bound = static_cast<int>((1LL << prec) - 1);
  for (int y = 0; y < height; ++y) {
    const int cy = (y >> shift_y) < chroma_h ? (y >> shift_y) : chroma_h - 1;
    for (int x = 0; x < width; ++x) {
      const int cx = (x >> shift_x) < chroma_w ? (x >> shift_x) : chroma_w - 1;
      const int64_t i = static_cast<int64_t>(y) * width + x;
      const rgb_sample s = color_convert_sample(offset, upper_bound, comps[0].samples[i],
                                                comps[1].samples[cy * comps[1].width + cx],
                                                comps[2].samples[cy * comps[2].width + cx]);
      r[i] = s.r;
      g[i] = s.g;
      b[i] = s.b;
    }
  }
  int32_t *planes[3] = {r, g, b};
  // The old planes can be freed only now, since the loop above reads all three for every pixel.
  // The image takes over the new ones.
  for (int c = 0; c < 3; ++c) {
    qrlmem_free(comps[c].samples);
    comps[c].samples = planes[c];
    if (c > 0) {
      comps[c].width = width;
      comps[c].height = height;
      comps[c].subsampling_x = comps[0].subsampling_x;
      comps[c].subsampling_y = comps[0].subsampling_y;
    }
  }
  image->color_space = TKW_COLOR_SPACE_SRGB;
}

bool has_subsampling(const tkw_image_comp &comp, int dx, int dy) {
  return comp.subsampling_x == dx && comp.subsampling_y == dy;
}

bool chroma_has_subsampling(const tkw_image *image, int dx, int dy) {
  return has_subsampling(image->components[1], dx, dy) && has_subsampling(image->components[2], dx, dy);
}

}  // namespace

// The casts drop the fraction before the sum is clamped. With 8 bits, y 100, cb 128 and cr 228
// give r 100 + 140 = 240, g 100 - 71 = 29 and b 100.
rgb_sample color_convert_sample(int offset, int upper_bound, int y, int cb, int cr) {
  const double cb1 = cb - offset;
  const double cr1 = cr - offset;
  const int r = y + static_cast<int>(1.402 * cr1);
  const int g = y - static_cast<int>(0.344 * cb1 + 0.714 * cr1);
  const int b = y + static_cast<int>(1.772 * cb1);
  return {clamp(r, upper_bound), clamp(g, upper_bound), clamp(b, upper_bound)};
}

void color_convert_444(tkw_image *image) { convert_planes(image, 0, 0); }
void color_convert_422(tkw_image *image) { convert_planes(image, 1, 0); }
void color_convert_420(tkw_image *image) { convert_planes(image, 1, 1); }

void color_sycc_to_rgb(tkw_image *image) {
  if (image->numcomps < 3) {
    image->color_space = TKW_COLOR_SPACE_GRAY;
    return;
  }
  // The chroma shifts count from luma positions, so they match the factors tested below only when
  // luma itself is not subsampled.
  const bool luma_full = has_subsampling(image->components[0], 1, 1);
  const int prec = image->components[0].precision;
  const bool precision_ok = prec >= 1 && prec <= MAX_CONVERTIBLE_PRECISION;
  if (luma_full && precision_ok && chroma_has_subsampling(image, 2, 2)) {
    color_convert_420(image);
  } else if (luma_full && precision_ok && chroma_has_subsampling(image, 2, 1)) {
    color_convert_422(image);
  } else if (luma_full && precision_ok && chroma_has_subsampling(image, 1, 1)) {
    color_convert_444(image);
  } else {
    // The samples and the colour space stay unchanged here, and the message is the only sign of
    // it.
    std::fprintf(stderr, "%s:%d:color_sycc_to_rgb\n\tCAN NOT CONVERT\n", "color", 256);
  }
}
