#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "code_block_output.h"
#include "t1_private.h"
#include "tarnwick.h"
#include "test_support.h"

// Code-blocks of two codestreams written by an independent encoder, as its
// packets deliver them: one reversible image coded with all six mode switches
// (every pass its own codeword, bypass, segmentation symbols, vertically causal
// contexts, predictable termination, context reset) and one in the default
// mode. Per block, int32 little-endian: orientation, mode switches, ROI shift,
// bit-planes, width, height, segment count, then per segment its pass count,
// its length and its bytes, and last an FNV-1a hash of the decoded samples
// (one fractional bit) that reproduced the original image exactly.

namespace {

struct InteropSegment {
  int32_t pass_count;
  std::vector<uint8_t> bytes;
};

struct InteropBlock {
  int32_t orient, mode, roi_shift, numbps, w, h;
  std::vector<InteropSegment> segments;
  uint32_t hash;
};

std::vector<InteropBlock> read_blocks(const std::string &name) {
  const std::vector<uint8_t> file = read_file_bytes(std::string(TEST_DATA_DIR) + "/" + name);
  std::vector<InteropBlock> blocks;
  size_t pos = 0;
  auto next = [&]() {
    int32_t v = 0;
    if (pos + 4 <= file.size()) std::memcpy(&v, file.data() + pos, 4);
    pos += 4;
    return v;
  };
  while (pos < file.size()) {
    InteropBlock b{};
    b.orient = next();
    b.mode = next();
    b.roi_shift = next();
    b.numbps = next();
    b.w = next();
    b.h = next();
    b.segments.resize(next());
    for (InteropSegment &s : b.segments) {
      s.pass_count = next();
      const int32_t len = next();
      s.bytes.assign(file.begin() + pos, file.begin() + pos + len);
      pos += len;
    }
    b.hash = static_cast<uint32_t>(next());
    blocks.push_back(b);
  }
  return blocks;
}

uint32_t hash_samples(const int32_t *data, int count) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < count; ++i) h = (h ^ static_cast<uint32_t>(data[i])) * 16777619u;
  return h;
}

struct T1Deleter {
  void operator()(t1_coder *t1) const { t1_destroy(t1); }
};

// Decodes each block from its segments, then codes the decoded integers
// again: every pass must end where the other encoder's codewords end and
// every byte must be the same.
void expect_same_code_blocks(const std::string &name, int expected_mode) {
  const std::vector<InteropBlock> blocks = read_blocks(name);
  ASSERT_FALSE(blocks.empty());
  std::unique_ptr<t1_coder, T1Deleter> t1(t1_create(nullptr));
  for (size_t n = 0; n < blocks.size(); ++n) {
    const InteropBlock &b = blocks[n];
    ASSERT_EQ(b.mode, expected_mode);
    tcd_cblk_dec dec{};
    dec.x1 = b.w;
    dec.y1 = b.h;
    dec.numbps = b.numbps;
    std::vector<uint8_t> all;
    std::vector<tcd_seg> segs;
    int passes = 0;
    for (const InteropSegment &s : b.segments) {
      segs.push_back(tcd_seg{&dec.data, static_cast<int32_t>(all.size()), s.pass_count,
                             static_cast<int32_t>(s.bytes.size()), 0, 0, 0});
      all.insert(all.end(), s.bytes.begin(), s.bytes.end());
      passes += s.pass_count;
    }
    dec.len = static_cast<int32_t>(all.size());
    dec.data = static_cast<uint8_t *>(qrlmem_malloc(dec.len));
    if (dec.len > 0) std::memcpy(dec.data, all.data(), all.size());
    dec.segs = segs.data();
    dec.seg_count = static_cast<int32_t>(segs.size());
    ASSERT_EQ(t1_decode_code_block(t1.get(), &dec, b.orient, b.roi_shift, b.mode), 1);
    qrlmem_free(dec.data);
    EXPECT_EQ(hash_samples(t1->data, b.w * b.h), b.hash) << name << " block " << n;
    if (b.segments.empty()) continue;

    const std::vector<int32_t> decoded(t1->data, t1->data + b.w * b.h);
    ASSERT_EQ(t1_prepare_buffers(t1.get(), b.w, b.h), 1);
    for (int i = 0; i < b.w * b.h; ++i) t1->data[i] = decoded[i] / 2 * 64;
    CodeBlockOutput coded;
    ASSERT_EQ(t1_encode_code_block(t1.get(), &coded.cblk, b.orient, 1.0, b.mode), 1);
    ASSERT_EQ(coded.cblk.passes_coded, passes) << name << " block " << n;
    int pass = 0;
    int32_t end = 0;
    for (size_t s = 0; s < b.segments.size(); ++s) {
      pass += b.segments[s].pass_count;
      end += static_cast<int32_t>(b.segments[s].bytes.size());
      EXPECT_EQ(coded.passes[pass - 1].rate, end) << name << " block " << n << " segment " << s;
    }
    EXPECT_EQ(coded.bytes(), all) << name << " block " << n;
  }
}

TEST(T1Interop, AllModeSwitchesDecodeAndCodeAlike) { expect_same_code_blocks("t1_interop_all_switches.bin", 63); }

TEST(T1Interop, DefaultModeDecodesAndCodesAlike) { expect_same_code_blocks("t1_interop_default.bin", 0); }

}  // namespace
