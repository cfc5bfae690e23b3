// A code-block's encoder output as the tile tree lays it out: a data area
// with two spare bytes before it, on the library's heap because the encoder
// may grow it, and room for the most passes a block can have.
#ifndef TARNWICK_TESTS_CODE_BLOCK_OUTPUT_H
#define TARNWICK_TESTS_CODE_BLOCK_OUTPUT_H

#include <cstdint>
#include <vector>

#include "tarnwick.h"
#include "tcd.h"

struct CodeBlockOutput {
  std::vector<tcd_pass> passes = std::vector<tcd_pass>(TCD_MAX_PASSES);
  tcd_cblk_enc cblk{};

  CodeBlockOutput() {
    cblk.data = static_cast<uint8_t *>(qrlmem_calloc(TCD_CBLK_DATA_SIZE + 2, 1)) + 2;
    cblk.data_capacity = TCD_CBLK_DATA_SIZE;
    cblk.passes = passes.data();
  }
  ~CodeBlockOutput() { qrlmem_free(cblk.data - 2); }
  CodeBlockOutput(const CodeBlockOutput &) = delete;
  CodeBlockOutput &operator=(const CodeBlockOutput &) = delete;

  // The bytes of the coded passes.
  std::vector<uint8_t> bytes() const {
    const int32_t length = cblk.passes_coded > 0 ? passes[cblk.passes_coded - 1].rate : 0;
    return std::vector<uint8_t>(cblk.data, cblk.data + length);
  }
};

#endif
