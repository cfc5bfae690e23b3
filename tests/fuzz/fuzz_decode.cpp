// Coverage-guided fuzz target for the codestream decoder (libFuzzer).
//
// Built and run as README.md in this directory describes.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  decode_fuzz_input(data, size);
  return 0;
}
