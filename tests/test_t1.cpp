#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "code_block_output.h"
#include "platform/os2.h"
#include "t1_private.h"
#include "tarnwick.h"

namespace {

struct T1Deleter {
  void operator()(t1_coder *t1) const { t1_destroy(t1); }
};
using T1Ptr = std::unique_ptr<t1_coder, T1Deleter>;

struct Block {
  int w, h;
  std::vector<int32_t> values;  // integer coefficients, row by row
};

struct EncodedBlock {
  std::vector<uint8_t> bytes;
  std::vector<tcd_pass> passes;
  int numbps;
};

// Encodes integer coefficients (6 fractional bits added, as the reversible path does).
EncodedBlock encode_block(t1_coder *t1, const Block &block, int orient, int mode) {
  EXPECT_EQ(t1_prepare_buffers(t1, block.w, block.h), 1);
  for (size_t i = 0; i < block.values.size(); ++i) t1->data[i] = block.values[i] * 64;
  CodeBlockOutput output;
  EXPECT_EQ(t1_encode_code_block(t1, &output.cblk, orient, 1.0, mode), 1);
  return {output.bytes(), std::vector<tcd_pass>(output.passes.begin(), output.passes.begin() + output.cblk.passes_coded),
          output.cblk.numbps};
}

// Passes a codeword segment may hold, as packet headers count them.
int segment_capacity(int mode, int segno) {
  if (mode & TKW_MODE_RESTART) return 1;
  if (!(mode & TKW_MODE_BYPASS)) return 109;
  if (segno == 0) return 10;
  return segno % 2 == 1 ? 2 : 1;
}

// The code-block as a decoder receives it after the first `count` passes:
// one byte buffer holding exactly those bytes, cut into segments.
struct DecoderBlock {
  tcd_cblk_dec cblk{};
  explicit DecoderBlock(const EncodedBlock &e, int w, int h, int mode, int count) {
    cblk.x1 = w;
    cblk.y1 = h;
    cblk.numbps = e.numbps;
    cblk.len = count > 0 ? e.passes[count - 1].rate : 0;
    cblk.data = static_cast<uint8_t *>(qrlmem_malloc(cblk.len));
    if (cblk.len > 0) std::memcpy(cblk.data, e.bytes.data(), cblk.len);
    cblk.segs = static_cast<tcd_seg *>(qrlmem_calloc(TCD_MAX_PASSES, sizeof(tcd_seg)));
    int begin = 0;
    while (begin < count) {
      tcd_seg *seg = &cblk.segs[cblk.seg_count];
      const int end = std::min(count, begin + segment_capacity(mode, cblk.seg_count));
      seg->data = &cblk.data;
      seg->data_index = begin > 0 ? e.passes[begin - 1].rate : 0;
      seg->pass_count = end - begin;
      seg->len = e.passes[end - 1].rate - seg->data_index;
      ++cblk.seg_count;
      begin = end;
    }
  }
  ~DecoderBlock() {
    qrlmem_free(cblk.data);
    qrlmem_free(cblk.segs);
  }
};

std::vector<int32_t> decode_block(t1_coder *t1, const EncodedBlock &e, int w, int h, int orient, int mode, int count) {
  DecoderBlock block(e, w, h, mode, count);
  EXPECT_EQ(t1_decode_code_block(t1, &block.cblk, orient, 0, mode), 1);
  return std::vector<int32_t>(t1->data, t1->data + static_cast<size_t>(w) * h);
}

// Codeword ends fall where the packet headers cut segments; rates only grow.
void expect_consistent_passes(const EncodedBlock &e, int mode) {
  int segno = 0, in_segment = 0;
  int32_t previous = 0;
  for (size_t n = 0; n < e.passes.size(); ++n) {
    const tcd_pass &pass = e.passes[n];
    EXPECT_GE(pass.len, 0) << "pass " << n;
    EXPECT_EQ(pass.len, pass.rate - previous) << "pass " << n;
    EXPECT_LE(pass.rate, static_cast<int32_t>(e.bytes.size()));
    if (pass.rate > 1) {
      EXPECT_NE(e.bytes[pass.rate - 1], 0xFF) << "pass " << n;
    }
    previous = pass.rate;
    const bool segment_end = ++in_segment == segment_capacity(mode, segno);
    const bool last = n + 1 == e.passes.size();
    if (!last) {
      EXPECT_EQ(pass.term != 0, segment_end) << "pass " << n;
    }
    if (segment_end) {
      ++segno;
      in_segment = 0;
    }
  }
}

// After the passes down to `plane` (fully known when the last was a cleanup
// pass, else known to plane + 1), a decoded value (one fractional bit) lies in
// the interval of its coefficient; after a cleanup pass it is that interval's middle.
void expect_inside_intervals(const std::vector<int32_t> &decoded, const Block &block, int plane, bool cleanup,
                             const std::string &where, int cut) {
  const int known = cleanup ? plane : plane + 1;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int64_t v = block.values[i];
    const int64_t d = decoded[i];
    const int64_t mag = std::llabs(v);
    if (d == 0) {
      ASSERT_LT(mag, int64_t{1} << known) << where << " after pass " << cut << " sample " << i;
      continue;
    }
    ASSERT_EQ(d < 0, v < 0) << where << " after pass " << cut << " sample " << i;
    ASSERT_EQ(mag >> known, std::llabs(d) >> (known + 1)) << where << " after pass " << cut << " sample " << i;
    if (cleanup) {
      ASSERT_EQ(std::llabs(d), (((mag >> plane) << 1) + 1) << plane)
          << where << " after pass " << cut << " sample " << i;
    }
  }
}

enum class Data { Zeros, Sparse, Dense, Huge };

Block make_block(int w, int h, Data kind, std::mt19937 &rng) {
  Block b{w, h, std::vector<int32_t>(static_cast<size_t>(w) * h, 0)};
  for (int32_t &v : b.values) {
    const int sign = rng() % 2 ? -1 : 1;
    switch (kind) {
      case Data::Zeros:
        break;
      case Data::Sparse:
        if (rng() % 32 == 0) v = sign * static_cast<int32_t>(1 + rng() % 1000);
        break;
      case Data::Dense:
        v = sign * static_cast<int32_t>(rng() % (1u << (rng() % 9)));
        break;
      case Data::Huge:
        v = sign * static_cast<int32_t>((1u << 23) + rng() % (1u << 23));
        break;
    }
  }
  if (kind == Data::Huge) b.values[b.values.size() / 2] = -(1 << 24);
  return b;
}

// The plane and type of pass n.
void pass_position(int numbps, int n, int *plane, int *type) {
  *plane = numbps - 1;
  *type = T1_PASS_CLEANUP;
  for (int k = 0; k < n; ++k) t1_next_pass(type, plane);
}

struct Shape {
  int w, h;
  bool sampled;  // big: one orientation per mode and one random truncation point
};

TEST(T1RoundTrip, EveryModeOrientationShapeAndData) {
  const Shape shapes[] = {{1, 1, false}, {3, 5, false}, {64, 64, true}, {1024, 4, true}, {4, 1024, true}};
  const Data kinds[] = {Data::Zeros, Data::Sparse, Data::Dense, Data::Huge};
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  std::mt19937 rng(1);
  for (const Shape &shape : shapes) {
    for (int kind = 0; kind < 4; ++kind) {
      const Block block = make_block(shape.w, shape.h, kinds[kind], rng);
      for (int mode = 0; mode < 64; ++mode) {
        for (int orient = 0; orient < 4; ++orient) {
          if (shape.sampled && orient != (mode + kind) % 4) continue;
          const std::string where = std::to_string(shape.w) + "x" + std::to_string(shape.h) + " data " +
                                    std::to_string(kind) + " mode " + std::to_string(mode) + " orient " +
                                    std::to_string(orient);
          const EncodedBlock e = encode_block(t1.get(), block, orient, mode);
          const int count = static_cast<int>(e.passes.size());
          ASSERT_EQ(count, e.numbps > 0 ? 3 * e.numbps - 2 : 0) << where;
          expect_consistent_passes(e, mode);
          std::vector<int> cuts;
          if (shape.sampled) {
            cuts = {1 + static_cast<int>(rng() % (count + 1))};
          } else {
            for (int n = 1; n < count; ++n) cuts.push_back(n);
          }
          cuts.push_back(count);
          for (int cut : cuts) {
            if (cut < 1 || cut > count) continue;
            const std::vector<int32_t> decoded = decode_block(t1.get(), e, shape.w, shape.h, orient, mode, cut);
            int plane, type;
            pass_position(e.numbps, cut - 1, &plane, &type);
            expect_inside_intervals(decoded, block, plane, type == T1_PASS_CLEANUP, where, cut);
            if (HasFatalFailure()) return;
          }
          const std::vector<int32_t> full = decode_block(t1.get(), e, shape.w, shape.h, orient, mode, count);
          for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(full[i] / 2, block.values[i]) << where << " sample " << i;
        }
      }
    }
  }
}

// A lone sample in a block that codes planes above its own, as when an
// encoder signals fewer zero bit-planes than the block has: it becomes
// significant only in a later cleanup pass, so the passes before it are
// coded and decoded in full, in every mode.
TEST(T1RoundTrip, LoneSampleBelowItsBlocksTopPlane) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  for (int mode = 0; mode < 64; ++mode) {
    for (const int32_t value : {1, -5, 100}) {
      for (const int above : {1, 3}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " value " + std::to_string(value) + " above " +
                     std::to_string(above));
        ASSERT_EQ(t1_prepare_buffers(t1.get(), 1, 1), 1);
        t1->data[0] = t1_sign_magnitude(value * 64);
        const uint32_t magnitude = static_cast<uint32_t>(t1->data[0]) & ~T1_SIGN_BIT;
        const uint32_t top = 1u << (31 - __builtin_clz(magnitude) + above);
        CodeBlockOutput output;
        ASSERT_EQ(t1_encode_sign_magnitude(t1.get(), &output.cblk, static_cast<uint32_t>(t1->data[0]) | top, 0, 1.0,
                                           mode),
                  1);
        const EncodedBlock e{output.bytes(),
                             std::vector<tcd_pass>(output.passes.begin(), output.passes.begin() + output.cblk.passes_coded),
                             output.cblk.numbps};
        ASSERT_EQ(e.numbps, t1_planes_of(magnitude) + above);
        const std::vector<int32_t> decoded = decode_block(t1.get(), e, 1, 1, 0, mode, static_cast<int>(e.passes.size()));
        EXPECT_EQ(decoded[0] / 2, value);
      }
    }
  }
}

// Blocks whose samples all become significant in the first pass: after it
// every full stripe column is refined whole, in one step, while the encoder
// codes it row by row; a partial stripe at the bottom and the vertically
// causal mode keep the rows' own way in play. Every cut decodes to the
// samples' intervals, and the whole block to the samples.
TEST(T1RoundTrip, ColumnsRefinedWholeDecodeAsTheirRowsOneByOne) {
  const Shape shapes[] = {{8, 8, false}, {5, 6, false}, {16, 3, false}};
  const int modes[] = {0, TKW_MODE_VSC, TKW_MODE_VSC | TKW_MODE_RESET, TKW_MODE_BYPASS};
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  std::mt19937 rng(7);
  for (const Shape &shape : shapes) {
    Block block{shape.w, shape.h, std::vector<int32_t>(static_cast<size_t>(shape.w) * shape.h)};
    for (int32_t &v : block.values) v = (rng() % 2 ? -1 : 1) * static_cast<int32_t>((1 << 11) + rng() % (1 << 11));
    for (const int mode : modes) {
      const std::string where = std::to_string(shape.w) + "x" + std::to_string(shape.h) + " mode " + std::to_string(mode);
      const EncodedBlock e = encode_block(t1.get(), block, 0, mode);
      const int count = static_cast<int>(e.passes.size());
      for (int cut = 1; cut <= count; ++cut) {
        const std::vector<int32_t> decoded = decode_block(t1.get(), e, shape.w, shape.h, 0, mode, cut);
        int plane, type;
        pass_position(e.numbps, cut - 1, &plane, &type);
        expect_inside_intervals(decoded, block, plane, type == T1_PASS_CLEANUP, where, cut);
        if (cut == count) {
          for (size_t i = 0; i < decoded.size(); ++i) ASSERT_EQ(decoded[i] / 2, block.values[i]) << where;
        }
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(T1Encoder, PassCountsAtTheEdges) {
  struct Case {
    int32_t largest;  // in the coder's units (6 fractional bits)
    int numbps;
    int passes;
  };
  const Case cases[] = {{0, 0, 0}, {63, 0, 0}, {31, -1, 0}, {64, 1, 1}, {127, 1, 1}, {128, 2, 4}, {1 << 30, 25, 73}};
  T1Ptr t1(t1_create(nullptr));
  for (const Case &c : cases) {
    ASSERT_EQ(t1_prepare_buffers(t1.get(), 2, 2), 1);
    t1->data[3] = -c.largest;
    CodeBlockOutput output;
      EXPECT_EQ(t1_encode_code_block(t1.get(), &output.cblk, 0, 1.0, 0), 1);
    EXPECT_EQ(output.cblk.numbps, c.numbps) << c.largest;
    EXPECT_EQ(output.cblk.passes_coded, c.passes) << c.largest;
  }
}

TEST(T1Encoder, DistortionTablesAndWeights) {
  EXPECT_EQ(t1_nmsedec_sig_table[64], 6144);
  EXPECT_EQ(t1_nmsedec_ref0_table[0], 8192);
  EXPECT_EQ(t1_nmsedec_sig0_table[64], 8192);
  for (int16_t v : t1_nmsedec_ref_table) EXPECT_EQ(v % 128, 0);

  // One sample of 1: a single cleanup pass of plane 0, whose reduction is
  // the plane-0 table entry times the squared weight.
  T1Ptr t1(t1_create(nullptr));
  ASSERT_EQ(t1_prepare_buffers(t1.get(), 1, 1), 1);
  t1->data[0] = 64;
  CodeBlockOutput output;
  ASSERT_EQ(t1_encode_code_block(t1.get(), &output.cblk, 0, 0.5, 0), 1);
  ASSERT_EQ(output.cblk.passes_coded, 1);
  EXPECT_DOUBLE_EQ(output.passes[0].dist, 8192 * 0.25 / 8192);
  EXPECT_DOUBLE_EQ(output.passes[0].reduction, 0.25);
}

TEST(T1Encoder, CodedDataOutgrowingItsAreaMovesTheBuffer) {
  // Noise in 25 bit-planes codes to far more than the reserved area.
  T1Ptr t1(t1_create(nullptr));
  std::mt19937 rng(2);
  Block block{64, 64, std::vector<int32_t>(4096)};
  for (int32_t &v : block.values) v = static_cast<int32_t>(rng() % (1u << 25)) - (1 << 24);
  ASSERT_EQ(t1_prepare_buffers(t1.get(), 64, 64), 1);
  for (int i = 0; i < 4096; ++i) t1->data[i] = block.values[i] * 64;
  CodeBlockOutput output;
  const tcd_cblk_enc &cblk = output.cblk;
  ASSERT_EQ(t1_encode_code_block(t1.get(), &output.cblk, 3, 1.0, 0), 1);
  const int32_t total = output.passes[cblk.passes_coded - 1].rate;
  EXPECT_GT(total, TCD_CBLK_DATA_SIZE);
  EXPECT_GE(cblk.data_capacity, total);
  EXPECT_EQ(cblk.data[-1], 0);
  EXPECT_EQ(cblk.data[-2], 0);

  EncodedBlock e{output.bytes(), std::vector<tcd_pass>(output.passes.begin(), output.passes.begin() + cblk.passes_coded),
                 cblk.numbps};
  const std::vector<int32_t> decoded = decode_block(t1.get(), e, 64, 64, 3, 0, cblk.passes_coded);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(decoded[i] / 2, block.values[i]) << i;
}

// Decoder code-block over hand-made segments.
struct HostileCase {
  const char *name;
  int numbps;
  int roi_shift;
  int data_index;
  int len;
  int pass_count;
  int result = 1;
};

TEST(T1Decoder, HostileValuesStopTheBlockCleanly) {
  const HostileCase cases[] = {
      {"no bit-planes", 0, 0, 0, 8, 1},
      {"negative bit-planes", -5, 0, 0, 8, 1},
      {"31 bit-planes", 31, 0, 0, 8, 1, T1_PLANES_BEYOND_REACH},
      {"30 bit-planes and a shift", 30, 1, 0, 8, 1, T1_PLANES_BEYOND_REACH},
      {"huge ROI shift", 10, 1 << 30, 0, 8, 1},
      {"negative ROI shift", 10, -3, 0, 8, 1},
      {"segment past the data", 10, 0, 4, 8, 1},
      {"negative length", 10, 0, 0, -1, 1},
      {"endless passes", 30, 0, 0, 8, 1 << 30},
      {"endless passes with a shift", 29, 40, 0, 8, 1 << 30},
  };
  T1Ptr t1(t1_create(nullptr));
  for (const HostileCase &c : cases) {
    tcd_cblk_dec cblk{};
    cblk.x1 = 5;
    cblk.y1 = 7;
    cblk.numbps = c.numbps;
    cblk.len = 8;
    cblk.data = static_cast<uint8_t *>(qrlmem_malloc(8));
    std::memset(cblk.data, 0xA5, 8);
    tcd_seg seg{&cblk.data, c.data_index, c.pass_count, c.len, 109, 0, 0};
    cblk.segs = &seg;
    cblk.seg_count = 1;
    EXPECT_EQ(t1_decode_code_block(t1.get(), &cblk, 0, c.roi_shift, TKW_MODE_BYPASS | TKW_MODE_SEGMARK), c.result)
        << c.name;
    for (int i = 0; i < 35; ++i) {
      const int64_t v = t1->data[i];
      EXPECT_LT(std::llabs(v), int64_t{1} << 31) << c.name;
    }
    qrlmem_free(cblk.data);
  }
}

// Decodes the segments given (each referring to cblk's buffer) and gives the samples.
std::vector<int32_t> decode_segments(t1_coder *t1, tcd_cblk_dec &cblk, std::vector<tcd_seg> segs, int mode) {
  tcd_seg *original = cblk.segs;
  const int32_t count = cblk.seg_count;
  cblk.segs = segs.data();
  cblk.seg_count = static_cast<int32_t>(segs.size());
  EXPECT_EQ(t1_decode_code_block(t1, &cblk, 1, 0, mode), 1);
  cblk.segs = original;
  cblk.seg_count = count;
  return std::vector<int32_t>(t1->data, t1->data + static_cast<size_t>(cblk.x1) * cblk.y1);
}

TEST(T1Decoder, SegmentsWithoutDataAreSkippedWhereverTheyStand) {
  // One segment per pass; records without data (as tier-2 leaves for passes
  // above a layer limit), or referring to no buffer, at the front, in the
  // middle, at the end or several together change nothing and do not move
  // the bit-plane.
  T1Ptr t1(t1_create(nullptr));
  Block block{3, 5, {5, -3, 0, 7, 1, 0, 0, 2, -6, 4, 0, 0, 1, -1, 3}};
  const EncodedBlock e = encode_block(t1.get(), block, 1, TKW_MODE_RESTART);
  DecoderBlock dec(e, 3, 5, TKW_MODE_RESTART, static_cast<int>(e.passes.size()));
  const std::vector<tcd_seg> real(dec.cblk.segs, dec.cblk.segs + dec.cblk.seg_count);
  ASSERT_GE(real.size(), 4u);
  uint8_t *no_buffer = nullptr;
  const std::vector<std::vector<size_t>> places = {{0}, {2}, {real.size()}, {0, 1, 1, real.size()}};
  for (const auto &at : places) {
    std::vector<tcd_seg> segs = real;
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
      const tcd_seg none{*it % 2 == 0 ? nullptr : &no_buffer, 0, 1, 0, 1, 0, 0};
      segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(*it), none);
    }
    const std::vector<int32_t> samples = decode_segments(t1.get(), dec.cblk, segs, TKW_MODE_RESTART);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(samples[i] / 2, block.values[i]) << at.size() << " at " << at[0];
  }
  // The passes of a layer not decoded: the first four passes kept, the rest
  // without data, decode as the first four alone.
  std::vector<tcd_seg> limited(real.begin(), real.begin() + 4);
  const std::vector<int32_t> four = decode_segments(t1.get(), dec.cblk, limited, TKW_MODE_RESTART);
  for (size_t k = 4; k < real.size(); ++k) limited.push_back(tcd_seg{nullptr, 0, 1, 0, 1, 0, 0});
  EXPECT_EQ(decode_segments(t1.get(), dec.cblk, limited, TKW_MODE_RESTART), four);
}

void mark_significant(uint32_t *col, int j, uint32_t negative, int stride) {
  uint32_t word = *col;
  t1_mark_significant(word, col, j, negative, stride);
  *col = word;
}

TEST(T1Flags, VerticallyCausalMaskHidesTheRowBelow) {
  // Row 3's only significant neighbours lie in the stripe below: in VSC mode
  // they are not seen, so the sample gets zero-coding context 0.
  constexpr int stride = 5;
  std::vector<uint32_t> words(4 * stride, 0);
  uint32_t *col = &words[stride + 2];
  mark_significant(col + stride, 0, 1, stride);
  mark_significant(col + stride + 1, 0, 0, stride);
  const uint32_t nb = t1_neighbourhood(*col, 3);
  EXPECT_EQ(nb & T1_NB_NEIGHBOURS, T1_NB_S | T1_NB_SE);
  EXPECT_EQ(nb & T1_NB_VSC, 0u);
  EXPECT_EQ(t1_zc_context_table[nb & T1_NB_VSC], 0);
  EXPECT_NE(t1_zc_context_table[nb & T1_NB_NEIGHBOURS], 0);
  EXPECT_EQ(t1_sign_index(*col, col, 3, T1_NB_NEIGHBOURS), T1_SC_SIG_S | T1_SC_NEG_S);
  EXPECT_EQ(t1_sign_index(*col, col, 3, T1_NB_VSC) & T1_SC_SIG_S, 0);
}

TEST(T1Flags, SignificanceReachesAllEightNeighbours) {
  // A negative sample in each row of a middle stripe: every neighbour, also
  // across the stripe borders, sees it in its neighbourhood from the opposite
  // direction, and the four direct neighbours see its sign.
  constexpr int stride = 6;
  const std::pair<std::pair<int, int>, int> direct[] = {
      {{0, 1}, T1_SC_SIG_N | T1_SC_NEG_N},
      {{-1, 0}, T1_SC_SIG_E | T1_SC_NEG_E},
      {{0, -1}, T1_SC_SIG_S | T1_SC_NEG_S},
      {{1, 0}, T1_SC_SIG_W | T1_SC_NEG_W},
  };
  for (int j = 0; j < 4; ++j) {
    std::vector<uint32_t> words(5 * stride, 0);
    const int centre = 2 * stride + 2;
    mark_significant(&words[centre], j, 1, stride);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int stripe_step = j + dy < 0 ? -1 : j + dy > 3 ? 1 : 0;
        const int row = j + dy - 4 * stripe_step;
        const uint32_t *word = &words[centre + stripe_step * stride + dx];
        EXPECT_EQ(t1_neighbourhood(*word, row), 1u << ((1 - dy) * 3 + (1 - dx))) << j << " " << dx << " " << dy;
        for (const auto &d : direct) {
          if (d.first == std::make_pair(dx, dy)) {
            EXPECT_EQ(t1_sign_index(*word, word, row, T1_NB_NEIGHBOURS), d.second);
          }
        }
      }
    }
  }
}

TEST(T1Flags, ContextTablesAgreeWithTheNeighbourCounts) {
  struct Case {
    uint32_t flag;
    int orient;
    int context;
  };
  const Case cases[] = {
      {T1_NB_E | T1_NB_W, 0, 8},
      {T1_NB_E | T1_NB_W, 1, 4},
      {T1_NB_N | T1_NB_S, 1, 8},
      {T1_NB_E | T1_NB_N, 2, 7},
      {T1_NB_NE, 0, 1},
      {T1_NB_NE | T1_NB_SW, 0, 2},
      {T1_NB_NE | T1_NB_SW | T1_NB_NW, 3, 8},
      {T1_NB_NE | T1_NB_E, 3, 4},
      {T1_NB_E, 3, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(t1_zc_context_table[c.orient * 512 + c.flag], c.context) << c.flag;

  struct SignCase {
    int index;
    int context;
    int prediction;
  };
  const SignCase signs[] = {
      {0, 9, 0},
      {T1_SC_SIG_E, 12, 0},
      {T1_SC_SIG_E | T1_SC_NEG_E, 12, 1},
      {T1_SC_SIG_N | T1_SC_NEG_N, 10, 1},
      {T1_SC_SIG_E | T1_SC_SIG_N, 13, 0},
      {T1_SC_SIG_W | T1_SC_NEG_W | T1_SC_SIG_S | T1_SC_NEG_S, 13, 1},
      {T1_SC_SIG_W | T1_SC_SIG_S | T1_SC_NEG_S, 11, 0},
      {T1_SC_SIG_E | T1_SC_SIG_W | T1_SC_NEG_W, 9, 0},
  };
  for (const SignCase &s : signs) {
    EXPECT_EQ(t1_sc_context_table[s.index], s.context) << s.index;
    EXPECT_EQ(t1_sign_prediction_table[s.index], s.prediction) << s.index;
  }
}

TEST(T1Buffers, SmallerBlockKeepsTheLargerBuffersZeroed) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_EQ(t1_prepare_buffers(t1.get(), 64, 64), 1);
  int32_t *data = t1->data;
  uint32_t *flags = t1->flags;
  std::memset(t1->data, 0x55, 4096 * sizeof(int32_t));
  std::memset(t1->flags, 0x55, 66 * 18 * sizeof(uint32_t));
  ASSERT_EQ(t1_prepare_buffers(t1.get(), 3, 5), 1);
  EXPECT_EQ(t1->data, data);
  EXPECT_EQ(t1->flags, flags);
  EXPECT_EQ(t1->flags_stride, 5);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(t1->data[i], 0);
  for (int i = 0; i < 5 * 4; ++i) EXPECT_EQ(t1->flags[i], 0u);
  EXPECT_EQ(t1->data_capacity, 4096);
}

}  // namespace

namespace {

TEST(T1Memory, FailedAllocationsAreReportedAndLeaveNothingBehind) {
  for (int successes = 0; successes < 3; ++successes) {
    platform_fail_allocation_after(successes);
    EXPECT_EQ(t1_create(nullptr), nullptr) << successes;
    platform_fail_allocation_after(-1);
  }
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);

  // Coded data that outgrows its area while no memory is left: the block
  // fails and nothing is written past the buffer.
  std::mt19937 rng(6);
  ASSERT_EQ(t1_prepare_buffers(t1.get(), 64, 64), 1);
  for (int i = 0; i < 4096; ++i) t1->data[i] = (static_cast<int32_t>(rng() % (1u << 25)) - (1 << 24)) * 64;
  CodeBlockOutput output;
  const uint8_t *data = output.cblk.data;
  platform_fail_allocation_after(0);
  EXPECT_EQ(t1_encode_code_block(t1.get(), &output.cblk, 0, 1.0, 0), 0);
  platform_fail_allocation_after(-1);
  EXPECT_EQ(output.cblk.data, data);

  // Decoding without memory: the buffers for a block larger than any before
  // cannot be made; for a block that fits the buffers already made, the copy
  // that sets its decoded samples out row by row cannot be made.
  struct Case {
    int32_t w, h, numbps;
  };
  for (const Case &c : {Case{128, 64, 0}, Case{64, 64, 1}}) {
    tcd_cblk_dec dec{};
    dec.x1 = c.w;
    dec.y1 = c.h;
    dec.numbps = c.numbps;
    platform_fail_allocation_after(0);
    EXPECT_EQ(t1_decode_code_block(t1.get(), &dec, 0, 0, 0), 0) << c.w << "x" << c.h;
    platform_fail_allocation_after(-1);
    EXPECT_EQ(t1_decode_code_block(t1.get(), &dec, 0, 0, 0), 1) << c.w << "x" << c.h;
  }
}

}  // namespace
