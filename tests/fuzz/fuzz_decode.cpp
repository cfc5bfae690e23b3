// Coverage-guided fuzz target for the codestream decoder (libFuzzer).
//
// Built by clang only, in a tree of its own:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARNWICK_FUZZ=ON -DTARNWICK_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_decode
// and run over a copy of tests/data/fuzz-seeds, e.g.
//   build-fuzz/fuzz_decode -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
//     -dict=tests/fuzz/j2k.dict -jobs=6 -workers=6 corpus/
// What it finds goes, minimised, into tests/data/fuzz-regressions, which
// test_fuzz_regressions replays in the normal builds.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  decode_fuzz_input(data, size);
  return 0;
}
