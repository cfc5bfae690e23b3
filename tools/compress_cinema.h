// The encoder program's Digital Cinema presets: the coding preset applied once
// after the command line, the per-image profile checks and layer rates, and
// the two progression changes of the 4K profile.
#ifndef TARNWICK_COMPRESS_CINEMA_H
#define TARNWICK_COMPRESS_CINEMA_H

#include <cstdint>

#include "tarnwick.h"
#include "tool_records.h"

// Sets the coding the profiles require: one tile, one tile-part per
// component, 32x32 code-blocks, CPRL, the 9-7 wavelet, precincts, no ROI, no
// subsampling and no image offset. Everything else stays as given.
void enc_cinema_preset(tkw_encoder_params *params);

// Checks one image against the profile of params->cinema_mode: clamps the
// resolution count, prints on the standard output stream why an image size is
// not compliant (the codestream then carries the standard profile), sets the
// 4K progression changes, and recomputes every layer rate from the
// command-line rates in folder->rates (a null copy counts as no rates given)
// so that no layer exceeds the profile's byte limit.
void enc_setup_cinema(tkw_encoder_params *params, const tkw_image *image, const batch_folder *folder);

// The layers and components that the 4K progression changes cover: all of
// them, one layer and three components in a compliant codestream.
struct cinema_extent {
  int32_t num_layers;
  int32_t num_components;
};

// Fills the 4K progression changes for num_resolutions (at least 1)
// resolutions into pocs (room for two) and returns how many it filled: every
// resolution but the last, then the last one. With one resolution only the
// second is filled, since a change over no resolution cannot be written.
int enc_cinema4k_pocs(tkw_poc *pocs, int32_t num_resolutions, const cinema_extent &extent);

#endif
