/*
 * Resets encoder or decoder parameters by zeroing the whole struct and then setting selected
 * fields; a null pointer is ignored.
 */
#include <cstring>

#include "tarnwick.h"

namespace {

// Taking the array by reference keeps its length, which the range loop needs; a plain pointer
// would not compile.
void fill(int32_t (&entries)[TKW_JPWL_MAX_SPECS], int32_t value) {
  for (int32_t &entry : entries) entry = value;
}

}  // namespace

void tkw_set_default_encoder_parameters(tkw_encoder_params *params) {
  if (params == nullptr) return;
  std::memset(params, 0, sizeof(*params));
  // Six resolutions mean five halvings, so the smallest is 1/32 of full size on each axis.
  params->num_resolutions = 6;
  params->cblk_width = 64;
  params->cblk_height = 64;
  params->prog_order = TKW_PROG_LRCP;
  params->roi_component = -1;
  params->subsampling_x = 1;
  params->subsampling_y = 1;
  params->input_format = FILE_FORMAT_UNKNOWN;
  params->output_format = FILE_FORMAT_UNKNOWN;
  params->jpwl_mh_protection = -1;
  fill(params->jpwl_tph_tiles, -1);
  fill(params->jpwl_packet_tiles, -1);
  fill(params->jpwl_packet_first, -1);
  fill(params->jpwl_tph_sens_tiles, -1);
  fill(params->jpwl_tph_sens_methods, -1);
  params->jpwl_mh_sens_method = -1;
}

void tkw_set_default_decoder_parameters(tkw_decoder_params *params) {
  if (params == nullptr) return;
  // Has to come before the assignments, which it would otherwise wipe; fields not assigned below
  // stay zero.
  std::memset(params, 0, sizeof(*params));
  params->input_format = FILE_FORMAT_UNKNOWN;
  params->output_format = FILE_FORMAT_UNKNOWN;
  params->jpwl_expected_comps = 3;
  params->jpwl_max_tiles = 8192;
}
