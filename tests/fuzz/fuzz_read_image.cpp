// Coverage-guided fuzz target for one image reader (libFuzzer), built once
// per format with FUZZ_FORMAT naming it; see README.md.
#include "fuzz_image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  read_fuzz_image(fuzz_image_format::FUZZ_FORMAT, data, size);
  fuzz_require_sound_releases();
  return 0;
}
