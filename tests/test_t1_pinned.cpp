// Pins the code-block coder's exact output: random blocks of many shapes,
// every mode switch combination and orientation, magnitudes from one bit
// to thirty-one, each reduced to a hash of its coded bytes, pass records and
// decoded samples at several truncation points. Faster coding must leave
// every hash as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "code_block_output.h"
#include "t1_private.h"
#include "tarnwick.h"

namespace {

struct T1Deleter {
  void operator()(t1_coder *t1) const { t1_destroy(t1); }
};
using T1Ptr = std::unique_ptr<t1_coder, T1Deleter>;

// 64-bit FNV-1a over everything that is fed to it.
struct Fingerprint {
  uint64_t value = 0xCBF29CE484222325ull;
  void add(const void *bytes, size_t count) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) value = (value ^ p[i]) * 0x100000001B3ull;
  }
  template <typename T>
  void add(const T &item) {
    add(&item, sizeof item);
  }
};

// Passes a codeword segment may hold, as packet headers count them.
int segment_capacity(int mode, int segno) {
  if (mode & TKW_MODE_RESTART) return 1;
  if (!(mode & TKW_MODE_BYPASS)) return 109;
  if (segno == 0) return 10;
  return segno % 2 == 1 ? 2 : 1;
}

// Decodes the first count passes of an encoded block, cut into segments as
// packet headers cut them; the decoded samples (one fractional bit).
std::vector<int32_t> decode_passes(t1_coder *t1, const CodeBlockOutput &coded, int w, int h, int orient, int mode,
                                   int count, int roi_shift) {
  const tcd_pass *passes = coded.cblk.passes;
  std::vector<uint8_t> bytes = coded.bytes();
  uint8_t *data = bytes.data();
  std::vector<tcd_seg> segs(TCD_MAX_PASSES);
  tcd_cblk_dec cblk{};
  cblk.x1 = w;
  cblk.y1 = h;
  cblk.numbps = coded.cblk.numbps;
  cblk.len = count > 0 ? passes[count - 1].rate : 0;
  cblk.segs = segs.data();
  for (int begin = 0; begin < count; ++cblk.seg_count) {
    tcd_seg &seg = segs[cblk.seg_count];
    const int end = std::min(count, begin + segment_capacity(mode, cblk.seg_count));
    seg.data = &data;
    seg.data_index = begin > 0 ? passes[begin - 1].rate : 0;
    seg.pass_count = end - begin;
    seg.len = passes[end - 1].rate - seg.data_index;
    begin = end;
  }
  EXPECT_EQ(t1_decode_code_block(t1, &cblk, orient, roi_shift, mode), 1);
  return std::vector<int32_t>(t1->data, t1->data + static_cast<size_t>(w) * h);
}

// Random samples in the coder's units (6 fractional bits): magnitudes below
// 2^bits, with a share of zeros; lossless blocks hold whole integers.
std::vector<int32_t> make_samples(int count, int bits, int zero_share, bool lossless, std::mt19937 &rng) {
  std::vector<int32_t> samples(static_cast<size_t>(count));
  for (int32_t &v : samples) {
    if (static_cast<int>(rng() % 8) < zero_share) continue;
    const uint32_t magnitude = static_cast<uint32_t>(rng() & ((uint64_t{1} << bits) - 1));
    const int32_t m = static_cast<int32_t>(lossless ? magnitude & ~63u : magnitude);
    v = rng() % 2 ? -m : m;
  }
  return samples;
}

struct PinnedCase {
  int w, h;
  int bits;        // magnitudes below 2^bits in the coder's units
  int zero_share;  // eighths of the samples left zero
  bool lossless;
  bool every_mode;  // all 64 mode combinations and 4 orientations, else a sample of them
  uint64_t hash;
};

// Everything one block gives for one mode and orientation.
void fingerprint_block(t1_coder *t1, const PinnedCase &c, const std::vector<int32_t> &samples, int orient, int mode,
                       Fingerprint &print, const std::string &where) {
  ASSERT_EQ(t1_prepare_buffers(t1, c.w, c.h), 1);
  std::memcpy(t1->data, samples.data(), samples.size() * sizeof(int32_t));
  CodeBlockOutput coded;
  ASSERT_EQ(t1_encode_code_block(t1, &coded.cblk, orient, 0.75, mode), 1) << where;
  const int count = coded.cblk.passes_coded;
  print.add(coded.cblk.numbps);
  print.add(count);
  const std::vector<uint8_t> bytes = coded.bytes();
  print.add(bytes.data(), bytes.size());
  for (int n = 0; n < count; ++n) {
    const tcd_pass &pass = coded.passes[n];
    print.add(pass.rate);
    print.add(pass.len);
    print.add(pass.term);
    print.add(pass.dist);
    print.add(pass.reduction);
  }
  if (count == 0) return;
  const int cuts[] = {1, count / 3, count / 2, count - 1, count};
  for (int cut : cuts) {
    if (cut < 1) continue;
    const std::vector<int32_t> decoded = decode_passes(t1, coded, c.w, c.h, orient, mode, cut, 0);
    print.add(decoded.data(), decoded.size() * sizeof(int32_t));
  }
  // The same bytes read as a block raised by a region-of-interest shift,
  // which takes the deepest blocks down the wide path.
  const std::vector<int32_t> raised = decode_passes(t1, coded, c.w, c.h, orient, mode, count, 7);
  print.add(raised.data(), raised.size() * sizeof(int32_t));
  if (!c.lossless) return;
  const std::vector<int32_t> full = decode_passes(t1, coded, c.w, c.h, orient, mode, count, 0);
  for (size_t i = 0; i < full.size(); ++i) {
    ASSERT_EQ(full[i] / 2, samples[i] / 64) << where << " sample " << i;
  }
}

constexpr PinnedCase kPinnedCases[] = {
    {1, 1, 12, 0, true, true, 0xae0e9bed7e16130dull},
    {1, 37, 14, 2, true, true, 0xba42d75088f62dddull},
    {37, 1, 14, 2, true, true, 0xedb8d57da3fd5c35ull},
    {3, 5, 9, 4, true, true, 0x27af1cee03372d53ull},
    {5, 7, 31, 1, false, true, 0xce171caa9aae8133ull},
    {8, 6, 20, 6, false, true, 0x1cb485271bfd155cull},
    {64, 64, 14, 5, true, false, 0xcdb86e6c0c7646a6ull},
    {64, 64, 10, 0, true, false, 0x21a50dcde929855full},
    {64, 64, 31, 3, false, false, 0x9404ffbc3ef03efaull},
    {64, 64, 22, 7, true, false, 0xdd094cf50936fe8full},
    {32, 17, 28, 2, true, false, 0xb2be24e173c370c1ull},
    {1024, 4, 13, 4, true, false, 0x37d168f3890cd231ull},
    {4, 1024, 13, 4, false, false, 0x39af3d0a2e3dc346ull},
    {61, 63, 30, 0, false, false, 0xbd3d0e2e731bebcfull},
    {16, 2, 25, 1, true, true, 0x1281fb17ec1b9a4full},
    {7, 9, 12, 8, true, true, 0x28c31cf8df2ec325ull},
    // The common width, with a short last stripe.
    {64, 7, 18, 3, true, true, 0xf3357dba48c8db6dull},
};

// Every pinned case through the coder, whose variant the caller chose.
void expect_pinned_output(t1_coder *t1) {
  std::mt19937 rng(20261227);
  for (const PinnedCase &c : kPinnedCases) {
    const std::string shape = std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " + std::to_string(c.bits);
    const std::vector<int32_t> samples = make_samples(c.w * c.h, c.bits, c.zero_share, c.lossless, rng);
    Fingerprint print;
    for (int mode = 0; mode < 64; ++mode) {
      for (int orient = 0; orient < 4; ++orient) {
        if (!c.every_mode && orient != (mode + c.bits) % 4) continue;
        fingerprint_block(t1, c, samples, orient, mode, print,
                          shape + " mode " + std::to_string(mode) + " orient " + std::to_string(orient));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    EXPECT_EQ(print.value, c.hash) << shape << ": 0x" << std::hex << print.value;
  }
}

TEST(T1Pinned, CodedBytesPassesAndDecodedSamplesStayTheSame) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  expect_pinned_output(t1.get());
}

// The baseline variant of the passes, which a processor without a one-step
// leading-zero count runs, gives the same output.
TEST(T1Pinned, PlainPassesGiveTheSameOutput) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  t1->variant = T1_VARIANT_PLAIN;
  expect_pinned_output(t1.get());
}

}  // namespace
