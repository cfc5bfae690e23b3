// Image records inside the codec.
#ifndef TARNWICK_IMAGE_H
#define TARNWICK_IMAGE_H

#include "tarnwick.h"

// A zeroed image without components, or null; the decoders fill it.
tkw_image *image_create_empty(void);

#endif
