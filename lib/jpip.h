// The JPIP index boxes: the codestream index box ("cidx", ISO/IEC 15444-9)
// that the JP2 writer places behind the contiguous-codestream box.
#ifndef TARNWICK_JPIP_H
#define TARNWICK_JPIP_H

#include <cstdint>

#include "j2k.h"

// Writes the codestream index box at the stream position from the index the
// codestream encoder filled; coff is the position of the codestream's first
// byte, which every offset in the box counts from. The packet rows are
// placed by walking the encoder's packet order of each tile (cp, image).
// Returns the box's length; a box that does not fit marks the stream failed.
int32_t cidx_write(int32_t coff, tkw_stream *stream, tkw_image *image, const tkw_codestream_info *cstr_info,
                   int32_t codestream_length, j2k_coding_params *cp);

#endif
