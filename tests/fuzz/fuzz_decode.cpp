// Coverage-guided fuzz target for the codestream decoder (libFuzzer), built
// once as it is (FUZZ_FORCED_CHOICE 0) and once with error correction always
// on (FUZZ_FORCED_CHOICE FUZZ_CHOICE_CORRECTION).
//
// Built and run as README.md in this directory describes.
#include <tbb/global_control.h>

#include "fuzz_input.h"
#include "fuzz_support.h"

// The decoder runs on one thread: a fuzz input is tiny, so handing its
// code-blocks and rows to a pool of threads costs far more than it saves
// (several times slower on a busy machine), and one thread keeps the
// coverage of an input the same from run to run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  decode_fuzz_input(data, size, FUZZ_FORCED_CHOICE);
  fuzz_require_sound_releases();
  return 0;
}
