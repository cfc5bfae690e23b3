/*
 * Builds and releases image records in which the record, the component array and every sample
 * plane are separate zeroed blocks, so a half-built image can take the same release path as a
 * finished one.
 */
#include "image.h"

#include <cstdio>

#include "tarnwick.h"

tkw_image *image_create_empty(void) {
  return static_cast<tkw_image *>(qrlmem_calloc(1, sizeof(tkw_image)));
}

tkw_image *tkw_create_image(int32_t numcomps, const tkw_image_comp_params *params, tkw_color_space color_space) {
  auto *image = static_cast<tkw_image *>(qrlmem_calloc(1, sizeof(tkw_image)));
  if (image == nullptr) return nullptr;
  image->numcomps = numcomps;
  image->color_space = color_space;
  image->components =
      static_cast<tkw_image_comp *>(qrlmem_calloc(numcomps, static_cast<int32_t>(sizeof(tkw_image_comp))));
  bool ok = image->components != nullptr && params != nullptr;
  for (int32_t i = 0; ok && i < numcomps; ++i) {
    const tkw_image_comp_params &p = params[i];
    tkw_image_comp &comp = image->components[i];
    comp.subsampling_x = p.subsampling_x;
    comp.subsampling_y = p.subsampling_y;
    comp.width = p.width;
    comp.height = p.height;
    comp.x0 = p.x0;
    comp.y0 = p.y0;
    comp.precision = p.precision;
    comp.bits_per_pixel = p.bits_per_pixel;
    comp.is_signed = p.is_signed;
    // Widened before multiplying so the product cannot wrap; the bound then keeps count x 4 bytes
    // within int32_t: 536870911 samples pass, 536870912 do not. A zero width or height leaves
    // samples null, which fails the whole image.
    const int64_t count = static_cast<int64_t>(p.width) * p.height;
    comp.samples = count > 0 && count <= INT32_MAX / 4
                       ? static_cast<int32_t *>(qrlmem_calloc(static_cast<int32_t>(count), sizeof(int32_t)))
                       : nullptr;
    ok = comp.samples != nullptr;
  }
  if (!ok) {
    std::fprintf(stderr, "Unable to allocate memory for image.\n");
    // Components the loop never reached still hold null samples, which qrlmem_free ignores.
    tkw_destroy_image(image);
    return nullptr;
  }
  return image;
}

void tkw_destroy_image(tkw_image *image) {
  if (image == nullptr) return;
  if (image->components != nullptr) {
    // Planes go first, since their pointers live in the array released next.
    for (int32_t i = 0; i < image->numcomps; ++i) qrlmem_free(image->components[i].samples);
    qrlmem_free(image->components);
  }
  qrlmem_free(image);
}
