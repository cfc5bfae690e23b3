// The whole codestream of a set of encodes, pinned by its length and 64-bit
// FNV-1a hash: any change to a single output bit, in any mode switch, code-block
// size, allocation or region of interest, fails here. The hashes were taken from
// the encoder's own output, so they show no correctness: they guard against
// unintended change, for work that must keep the encoder's bytes (speed work on
// the coders above all), and are taken again only when a change of output is
// meant. Correctness is shown by the round trips, the interoperability files
// and the validator in the other tests.
#include <gtest/gtest.h>

#include <cinttypes>

#include "encoder_fixtures.h"

namespace {

const std::string data_dir = TEST_DATA_DIR;

ImagePtr photo() { return read_pnm(data_dir + "/photo-192.ppm"); }
ImagePtr odd_photo() { return read_pnm(data_dir + "/odd-97x61.ppm"); }
// The same samples from the image origin 1,1: with seven resolutions the
// lowest level holds a lone column and row at an odd coordinate.
ImagePtr odd_photo_at_one() {
  ImagePtr image = odd_photo();
  image->x0 = image->y0 = 1;
  ++image->x1;
  ++image->y1;
  return image;
}

// A small RGB image for grids of one-sample tiles, whose code-blocks each
// hold one sample.
ImagePtr small_rgb() { return make_image(0, 0, 19, 13, {{}, {}, {}}); }
// Three colour components and an alpha one, and three signed 12-bit ones.
ImagePtr rgba() { return make_image(0, 0, 75, 50, {{}, {}, {}, {}}); }
ImagePtr signed_12() { return make_image(0, 0, 64, 48, {{1, 1, 12, 1}, {1, 1, 12, 1}, {1, 1, 12, 1}}); }

void one_sample_tiles(tkw_encoder_params &p) {
  p.tiles_on = 1;
  p.tile_width = p.tile_height = 1;
}

void fnv1a_add(uint64_t &hash, const uint8_t *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
}

constexpr uint64_t kFnvStart = 14695981039346656037ull;

uint64_t fnv1a_64(const std::vector<uint8_t> &bytes) {
  uint64_t hash = kFnvStart;
  fnv1a_add(hash, bytes.data(), bytes.size());
  return hash;
}

// The hash of every component's size and samples, in order.
uint64_t samples_hash(const tkw_image *image) {
  uint64_t hash = kFnvStart;
  for (int c = 0; c < image->numcomps; ++c) {
    const tkw_image_comp &comp = image->components[c];
    const int32_t size[2] = {comp.width, comp.height};
    fnv1a_add(hash, reinterpret_cast<const uint8_t *>(size), sizeof size);
    fnv1a_add(hash, reinterpret_cast<const uint8_t *>(comp.samples), sizeof(int32_t) * comp.width * comp.height);
  }
  return hash;
}

void set_rates(tkw_encoder_params &p, std::initializer_list<float> rates) {
  p.alloc_by_rate = 1;
  p.num_layers = 0;
  for (const float rate : rates) p.layer_rates[p.num_layers++] = rate;
}

void set_psnr(tkw_encoder_params &p, std::initializer_list<float> targets) {
  p.alloc_by_quality = 1;
  p.num_layers = 0;
  for (const float target : targets) p.layer_psnr[p.num_layers++] = target;
}

void lossy(tkw_encoder_params &p, int modes) {
  p.irreversible = 1;
  p.mode_switches = modes;
  set_rates(p, {40, 20, 10});
}

void tile_parts(tkw_encoder_params &p, char split) {
  p.tiles_on = 1;
  p.tile_width = p.tile_height = 96;
  p.tile_parts_on = 1;
  p.tile_part_split = split;
}

void block_size(tkw_encoder_params &p, int w, int h) {
  p.cblk_width = w;
  p.cblk_height = h;
}

constexpr int all_modes = 63;
constexpr int reset_restart = TKW_MODE_RESET | TKW_MODE_RESTART;

struct golden_case {
  const char *name;
  ImagePtr (*image)();
  configure_fn configure;
  uint64_t hash;
  size_t length;
};

// clang-format off
const std::vector<golden_case> &golden_cases() {
  static const std::vector<golden_case> cases = {
      {"lossless photo", photo, nullptr, 0xfab05a62f6af5082ull, 35081},
      {"lossless odd", odd_photo, nullptr, 0xab5b71eb31a5fcefull, 5919},
      {"lossless bypass", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_BYPASS; }, 0xa5ba7f5047c8d791ull, 5978},
      {"lossless reset and restart", odd_photo, [](auto &p) { p.mode_switches = reset_restart; }, 0xb5aa044f2e46161dull, 6529},
      {"lossless vertically causal", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_VSC; }, 0x9476535cf4b494aeull, 5933},
      {"lossless predictable termination", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_ERTERM; }, 0xabd3711c19f140eull, 5928},
      {"lossless segmentation marks", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_SEGMARK; }, 0x6a1ec0956ba80841ull, 6025},
      {"lossless every mode", odd_photo, [](auto &p) { p.mode_switches = all_modes; }, 0x8d0022f4d3d1df00ull, 6499},
      {"lossless photo every mode", photo, [](auto &p) { p.mode_switches = all_modes; }, 0x8ca877b83eb1f4a5ull, 36295},
      {"lossless photo bypass and restart", photo, [](auto &p) { p.mode_switches = TKW_MODE_BYPASS | TKW_MODE_RESTART; }, 0xf3ee06c0e6a5f057ull, 36047},
      {"9-7 three rates photo", photo, [](auto &p) { lossy(p, 0); }, 0xc72c0d5efaffb930ull, 11046},
      {"9-7 three rates odd", odd_photo, [](auto &p) { lossy(p, 0); }, 0x9e7261668e1bb3eeull, 1767},
      {"9-7 bypass", odd_photo, [](auto &p) { lossy(p, TKW_MODE_BYPASS); }, 0x525a03f2adbc2ad4ull, 1760},
      {"9-7 reset and restart", odd_photo, [](auto &p) { lossy(p, reset_restart); }, 0xf522fa5528e4abd0ull, 1730},
      {"9-7 vertically causal", odd_photo, [](auto &p) { lossy(p, TKW_MODE_VSC); }, 0x3f25f33a8b57f35aull, 1733},
      {"9-7 predictable termination", odd_photo, [](auto &p) { lossy(p, TKW_MODE_ERTERM); }, 0x19fc61088975632full, 1769},
      {"9-7 segmentation marks", odd_photo, [](auto &p) { lossy(p, TKW_MODE_SEGMARK); }, 0x708f9438bf073d34ull, 1745},
      {"9-7 every mode photo", photo, [](auto &p) { lossy(p, all_modes); }, 0xe3f3cb22f10ee9c9ull, 11056},
      {"9-7 PSNR layers", photo, [](auto &p) { p.irreversible = 1; set_psnr(p, {26, 32, 38}); }, 0x9353f597cf49c371ull, 1090},
      {"5-3 PSNR layers every mode", odd_photo, [](auto &p) { p.mode_switches = all_modes; set_psnr(p, {28, 34, 40}); }, 0x124a0056efd26470ull, 586},
      {"5-3 rates", photo, [](auto &p) { set_rates(p, {30, 8, 0}); }, 0xc60a1210d8f325full, 35162},
      {"region of interest lossless", odd_photo, [](auto &p) { p.roi_component = 0; p.roi_shift = 5; }, 0x8d10ad056773c172ull, 5926},
      {"region of interest 9-7 every mode", photo,
       [](auto &p) { lossy(p, all_modes); p.roi_component = 1; p.roi_shift = 9; }, 0x806bd6d651a4d96cull, 10922},
      {"code-blocks 32x32", photo, [](auto &p) { block_size(p, 32, 32); }, 0xa1da13410240f8fdull, 35739},
      {"code-blocks 16x64 9-7 bypass", photo, [](auto &p) { lossy(p, TKW_MODE_BYPASS); block_size(p, 16, 64); }, 0x552c339d4683629dull, 11060},
      {"code-blocks 64x8 vertically causal", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_VSC; block_size(p, 64, 8); }, 0x337c212b7d34e17ull, 6189},
      {"code-blocks 4x4 every mode", odd_photo,
       [](auto &p) { p.mode_switches = all_modes; block_size(p, 4, 4); p.num_resolutions = 3; }, 0x948630cda1bbdf08ull, 14596},
      {"code-blocks 8x16 9-7 reset and restart", odd_photo,
       [](auto &p) { lossy(p, reset_restart | TKW_MODE_VSC); block_size(p, 8, 16); }, 0xaa9c13498127f890ull, 1762},
      {"9-7 lone samples at an odd origin", odd_photo_at_one, [](auto &p) { lossy(p, 0); p.num_resolutions = 7; }, 0xa20abca696ee609full, 1768},
      {"9-7 four tiles in tile-parts by resolution", photo, [](auto &p) { lossy(p, 0); tile_parts(p, 'R'); }, 0x4acf78e32015e4cdull, 11920},
      {"5-3 four tiles in tile-parts by layer", photo, [](auto &p) { set_rates(p, {80, 40, 10}); tile_parts(p, 'L'); }, 0x9f8f647d3fefe898ull, 11230},
      {"one-sample tiles lossless", small_rgb, one_sample_tiles, 0x6968f3b9f4a7e7caull, 23739},
      {"one-sample tiles every mode", small_rgb, [](auto &p) { one_sample_tiles(p); p.mode_switches = all_modes; }, 0x87df6517a08cf16ull, 35651},
      {"one-sample tiles 9-7 bypass", small_rgb, [](auto &p) { one_sample_tiles(p); lossy(p, TKW_MODE_BYPASS); }, 0xed83c8a9ccdeb05aull, 37627},
      {"one-sample tiles reset and segmentation marks", small_rgb,
       [](auto &p) { one_sample_tiles(p); p.mode_switches = TKW_MODE_RESET | TKW_MODE_SEGMARK | TKW_MODE_VSC; }, 0xa36e0997762a3ea5ull, 26033},
      {"one-sample tiles 9-7 predictable termination", small_rgb,
       [](auto &p) { one_sample_tiles(p); lossy(p, TKW_MODE_ERTERM); }, 0xaa9cb0788964f70aull, 34143},
      {"region of interest past 30 bit-planes", odd_photo, [](auto &p) { p.roi_component = 0; p.roi_shift = 25; }, 0x99b8ca9ad4754feeull, 5926},
  };
  return cases;
}
// clang-format on

TEST(CodestreamGolden, EveryEncodeKeepsItsBytesAgainstUnintendedChange) {
  for (const golden_case &c : golden_cases()) {
    SCOPED_TRACE(c.name);
    ImagePtr image = c.image();
    ASSERT_TRUE(image);
    auto encoded = encode_image(image.get(), c.configure, false);
    ASSERT_EQ(encoded->ok, 1);
    const uint64_t hash = fnv1a_64(encoded->bytes);
    EXPECT_EQ(encoded->bytes.size(), c.length);
    EXPECT_EQ(hash, c.hash) << "0x" << std::hex << hash << "ull, " << std::dec << encoded->bytes.size();
  }
}

// An encode decoded at a reduction, and the hash of its samples.
struct decode_case {
  const char *name;
  ImagePtr (*image)();
  configure_fn configure;
  int reduce;  // resolutions left out
  uint64_t hash;
};

// Decoded samples pinned in the same way, for work that must keep the
// decoder's output: one tile whose cells become the planes, and tiles stored
// into planes; the component transform with three components and with a
// fourth beside them; samples clamped to their range at a low rate; reduced.
// clang-format off
const decode_case kDecodeCases[] = {
    {"lossless photo", photo, nullptr, 0, 0xa99aa24b67e494e3ull},
    {"9-7 three rates photo", photo, [](auto &p) { lossy(p, 0); }, 0, 0xb911c3d9e0670459ull},
    {"9-7 three rates photo reduced", photo, [](auto &p) { lossy(p, 0); }, 1, 0x3470d551711f567cull},
    {"9-7 lone samples at an odd origin", odd_photo_at_one, [](auto &p) { lossy(p, 0); p.num_resolutions = 7; }, 0, 0x683e2a8dcfc5a2d5ull},
    {"9-7 four tiles in tile-parts by resolution", photo, [](auto &p) { lossy(p, 0); tile_parts(p, 'R'); }, 0, 0xda3adc2731582181ull},
    {"5-3 four tiles reduced", photo, [](auto &p) { tile_parts(p, 'R'); }, 1, 0xac882e8b49511582ull},
    {"lossless with alpha", rgba, nullptr, 0, 0x2f790149ce7ad920ull},
    {"9-7 with alpha", rgba, [](auto &p) { lossy(p, 0); }, 0, 0xcb9734126c1c97c4ull},
    {"9-7 signed 12 bits at a low rate", signed_12, [](auto &p) { p.irreversible = 1; set_rates(p, {200}); }, 0, 0xa880b30d80cf8399ull},
};
// clang-format on

TEST(CodestreamGolden, EveryDecodeKeepsItsSamplesAgainstUnintendedChange) {
  for (const decode_case &c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = c.image();
    ASSERT_TRUE(image);
    auto encoded = encode_image(image.get(), c.configure, false);
    ASSERT_EQ(encoded->ok, 1);
    DecodeOptions options;
    options.reduce = c.reduce;
    ImagePtr decoded = decode(encoded->bytes, options);
    ASSERT_TRUE(decoded);
    const uint64_t hash = samples_hash(decoded.get());
    EXPECT_EQ(hash, c.hash) << "0x" << std::hex << hash << "ull";
  }
}

}  // namespace
