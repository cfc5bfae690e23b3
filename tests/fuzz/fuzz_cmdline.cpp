// Coverage-guided fuzz target for one program's option parsing (libFuzzer),
// built once per program with FUZZ_PROGRAM naming it; see README.md.
#include "fuzz_cmdline_input.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  parse_fuzz_command_line(fuzz_program::FUZZ_PROGRAM, data, size);
  fuzz_require_sound_releases();
  return 0;
}
