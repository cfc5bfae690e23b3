#include "compress_cinema.h"

#include <cstdio>

namespace {

// What one Digital Cinema profile allows.
struct cinema_profile {
  int32_t width, height;        // an image must match at least one of them
  int32_t max_resolutions;      // resolution count kept within 1 .. this
  int32_t layer_bytes;          // byte limit B of a layer
  int32_t max_component_bytes;  // byte limit of one component's packets
  const char *size_message;     // printed with the width and height of a non-compliant image
};

constexpr cinema_profile profile_2k_24{
    2048, 1080, 6, 1302083, 1041666,
    "Image coordinates %d x %d is not 2K compliant.\nJPEG Digital Cinema Profile-3 (2K profile) compliance requires "
    "that at least one of coordinates match 2048 x 1080\n"};
constexpr cinema_profile profile_2k_48{2048, 1080, 6, 651041, 520833, profile_2k_24.size_message};
constexpr cinema_profile profile_4k_24{
    4096, 2160, 7, 1302083, 1041666,
    "Image coordinates %d x %d is not 4K compliant.\nJPEG Digital Cinema Profile-4(4K profile) compliance requires "
    "that at least one of coordinates match 4096 x 2160\n"};

const cinema_profile *profile_of(tkw_cinema_mode mode) {
  switch (mode) {
    case TKW_CINEMA_2K_24: return &profile_2k_24;
    case TKW_CINEMA_2K_48: return &profile_2k_48;
    case TKW_CINEMA_4K_24: return &profile_4k_24;
    default: return nullptr;
  }
}

int32_t clamped(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }

void check_image_size(tkw_encoder_params *params, const cinema_profile &profile, const tkw_image_comp &comp) {
  if (comp.width == profile.width || comp.height == profile.height) return;
  std::printf(profile.size_message, comp.width, comp.height);
  params->profile = TKW_PROFILE_STD;
}

// The command-line rate of each layer becomes the rate that gives exactly the
// layer limit when it would give more bytes; no rate gives the limit itself.
// The image's raw size in bits is counted in 64 bits.
void set_layer_rates(tkw_encoder_params *params, const cinema_profile &profile, const tkw_image *image,
                     const batch_folder *folder) {
  const tkw_image_comp &comp = image->components[0];
  const float raw_bits = static_cast<float>(static_cast<int64_t>(image->numcomps) * comp.width * comp.height *
                                            comp.precision);
  const float subsampling = static_cast<float>(comp.subsampling_x) * static_cast<float>(comp.subsampling_y);
  const float limit_rate = raw_bits / (subsampling * 8.0f * static_cast<float>(profile.layer_bytes));
  for (int32_t i = 0; i < params->num_layers && i < TKW_MAX_LAYERS; ++i) {
    const float rate = folder->rates != nullptr ? folder->rates[i] : 0.0f;
    const bool over_limit = rate == 0.0f || raw_bits / (8.0f * rate * subsampling) > profile.layer_bytes;
    params->layer_rates[i] = over_limit ? limit_rate : rate;
  }
}

}  // namespace

void enc_cinema_preset(tkw_encoder_params *params) {
  params->tile_width = params->tile_height = 1;
  params->tiles_on = 0;
  params->tile_parts_on = 1;
  params->tile_part_split = 'C';
  params->tile_origin_x = params->tile_origin_y = 0;
  params->image_origin_x = params->image_origin_y = 0;
  params->cblk_width = params->cblk_height = 32;
  params->prog_order = TKW_PROG_CPRL;
  params->roi_component = -1;
  params->subsampling_x = params->subsampling_y = 1;
  params->irreversible = 1;
  params->coding_style |= TKW_CSTY_PRECINCTS;
}

namespace {

// One 4K change over the resolutions from res_start to res_end (exclusive)
// and over every layer and component.
void set_4k_change(tkw_poc &poc, int32_t res_start, int32_t res_end, const cinema_extent &extent) {
  poc.tile = 1;
  poc.res_start = res_start;
  poc.res_end = res_end;
  poc.comp_start = 0;
  poc.comp_end = extent.num_components;
  poc.layer_end = extent.num_layers;
  poc.prog_order = TKW_PROG_CPRL;
}

}  // namespace

int enc_cinema4k_pocs(tkw_poc *pocs, int32_t num_resolutions, const cinema_extent &extent) {
  int count = 0;
  if (num_resolutions > 1) set_4k_change(pocs[count++], 0, num_resolutions - 1, extent);
  set_4k_change(pocs[count++], num_resolutions - 1, num_resolutions, extent);
  return count;
}

void enc_setup_cinema(tkw_encoder_params *params, const tkw_image *image, const batch_folder *folder) {
  const cinema_profile *profile = profile_of(params->cinema_mode);
  if (profile != nullptr) {
    params->num_resolutions = clamped(params->num_resolutions, 1, profile->max_resolutions);
    check_image_size(params, *profile, image->components[0]);
    if (params->cinema_mode == TKW_CINEMA_4K_24)
      params->num_pocs = enc_cinema4k_pocs(params->pocs, params->num_resolutions, {params->num_layers, image->numcomps});
    set_layer_rates(params, *profile, image, folder);
    params->max_component_bytes = profile->max_component_bytes;
  }
  params->alloc_by_rate = 1;
}
