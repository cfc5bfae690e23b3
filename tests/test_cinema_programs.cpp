// Digital Cinema codestreams through both programs on generated images of the
// profile sizes: the profile's marker segments, tile-parts and byte limits
// read back by the tests' own codestream walker, the validator's verdict, and
// the decoded image against the one coded.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codestream_walker.h"
#include "convert.h"
#include "convert_support.h"
#include "program_support.h"
#include "validator.h"

namespace {

constexpr uint16_t kCod = 0xff52, kCoc = 0xff53, kQcd = 0xff5c, kPoc = 0xff5f;

// A 12-bit sample of the generated images: a gradient with hashed texture of
// texture levels, nearly the same in the three channels, so that most of the
// bytes go to the first component after the colour transform.
int cinema_sample(int x, int y, int c, int texture) {
  const uint32_t hash = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u * 2654435761u);
  return (x * 7 + y * 5) * 2800 / (7 * 4096 + 5 * 2160) + static_cast<int>((hash >> 13) % texture) + c * 20;
}

void write_cinema_ppm(const std::string &path, int width, int height, int texture) {
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n4095\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + static_cast<size_t>(width) * height * 6);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int v = cinema_sample(x, y, c, texture);
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
      }
  write_file_bytes(path, bytes);
}

// PSNR of a decoded 12-bit PPM against the samples expected at each place.
template <typename Expected>
double psnr_of_ppm(const std::string &path, int width, int height, Expected expected) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  const size_t count = static_cast<size_t>(width) * height * 3;
  if (bytes.size() < 2 * count) return 0;
  const uint8_t *sample = bytes.data() + bytes.size() - 2 * count;
  double squared = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c, sample += 2) {
        const double error = (sample[0] << 8 | sample[1]) - expected(x, y, c);
        squared += error * error;
      }
  const double mse = squared / static_cast<double>(count);
  return mse == 0 ? 999 : 10 * std::log10(4095.0 * 4095.0 / mse);
}

const walked_segment *segment_of(const walked_codestream &walked, uint16_t marker) {
  for (const walked_segment &segment : walked.main_segments)
    if (segment.marker == marker) return &segment;
  return nullptr;
}

// The coding style of one component as COD (after Scod and SGcod) and COC
// (after Ccoc and Scoc) carry it: levels, 32x32 code-blocks, no mode
// switches, the 9-7 wavelet, then precinct bytes 0x77 for the lowest
// resolution and 0x88 for every other.
std::vector<uint8_t> cinema_component_style(int resolutions) {
  std::vector<uint8_t> style{static_cast<uint8_t>(resolutions - 1), 3, 3, 0, 0, 0x77};
  style.insert(style.end(), static_cast<size_t>(resolutions - 1), 0x88);
  return style;
}

void expect_cinema_coding(const walked_codestream &walked, int resolutions) {
  const walked_segment *cod = segment_of(walked, kCod);
  ASSERT_NE(cod, nullptr);
  // Scod: precincts given; SGcod: CPRL, one layer, the colour transform.
  std::vector<uint8_t> expected{0x01, 4, 0, 1, 1};
  const std::vector<uint8_t> style = cinema_component_style(resolutions);
  expected.insert(expected.end(), style.begin(), style.end());
  EXPECT_EQ(cod->body, expected);
  int component = 1;
  for (const walked_segment &segment : walked.main_segments) {
    if (segment.marker != kCoc) continue;
    std::vector<uint8_t> coc{static_cast<uint8_t>(component++), 0x01};
    coc.insert(coc.end(), style.begin(), style.end());
    EXPECT_EQ(segment.body, coc);
  }
  EXPECT_EQ(component, 3);
  const walked_segment *qcd = segment_of(walked, kQcd);
  ASSERT_NE(qcd, nullptr);
  EXPECT_EQ(qcd->body[0] & 0x1f, 2);  // scalar expounded quantisation
}

// One tile covering the whole image from the origin, three unsigned 12-bit
// components without subsampling.
void expect_cinema_size(const walked_codestream &walked, int width, int height) {
  EXPECT_EQ(walked.xsiz, static_cast<uint32_t>(width));
  EXPECT_EQ(walked.ysiz, static_cast<uint32_t>(height));
  EXPECT_EQ(walked.xosiz + walked.yosiz + walked.xtosiz + walked.ytosiz, 0u);
  EXPECT_EQ(walked.tile_count(), 1);
  ASSERT_EQ(walked.csiz, 3);
  const std::vector<uint8_t> &siz = walked.main_segments.front().body;
  EXPECT_EQ(std::vector<uint8_t>(siz.begin() + 36, siz.end()),
            std::vector<uint8_t>({11, 1, 1, 11, 1, 1, 11, 1, 1}));
}

// Every tile-part holds one component's packets (TNsot tile-parts, headers
// holding SOT alone), its TLM entry equals its Psot, and its packet bytes stay
// within the per-component limit.
void expect_cinema_tile_parts(const walked_codestream &walked, int tile_parts, uint32_t component_bytes) {
  ASSERT_EQ(static_cast<int>(walked.parts.size()), tile_parts);
  ASSERT_EQ(walked.tlm.size(), walked.parts.size());
  for (size_t i = 0; i < walked.parts.size(); ++i) {
    const walked_tile_part &part = walked.parts[i];
    SCOPED_TRACE("tile-part " + std::to_string(i));
    EXPECT_EQ(part.tnsot, tile_parts);
    EXPECT_TRUE(part.header_markers.empty());
    EXPECT_EQ(walked.tlm[i], std::make_pair(0, part.psot));
    EXPECT_LE(part.sot_pos + part.psot - (part.sod_pos + 2), component_bytes);
  }
}

struct cinema_case {
  const char *name;  // letters and digits only
  std::vector<std::string> options;
  int width, height, texture;
  // expected
  std::string out;
  int rsiz;
  int resolutions;
  int tile_parts;
  uint32_t layer_bytes, component_bytes;
  std::vector<uint8_t> poc;  // POC body, empty: no POC
};

// The decoded image stays this close to the one coded, in dB.
constexpr double kMinPsnr = 45;

// One 4K encode and the 2K ones at both frame rates, all with a byte limit
// binding: the per-component one in 2K, the layer one in 4K.
const cinema_case cinema_cases[] = {
    {"TwoKAt24Fps", {"-cinema2K", "24"}, 2048, 1080, 1024, "CINEMA 2K compliant codestream\n", 3, 6, 3, 1302083,
     1041666, {}},
    {"TwoKAt48FpsWith8ResolutionsAsked", {"-cinema2K", "48", "-n", "8"}, 2048, 1080, 256,
     "CINEMA 2K compliant codestream\n", 3, 6, 3, 651041, 520833, {}},
    {"FourKWith9ResolutionsAsked", {"-cinema4K", "-n", "9"}, 4096, 2160, 64, "CINEMA 4K compliant codestream\n", 4, 7,
     6, 1302083, 1041666, {0, 0, 0, 1, 6, 3, 4, 6, 0, 0, 1, 7, 3, 4}},
};

void PrintTo(const cinema_case &c, std::ostream *os) { *os << c.name; }

class CinemaCodestreams : public testing::TestWithParam<cinema_case> {};

}  // namespace

TEST_P(CinemaCodestreams, FollowTheProfileAndDecodeToTheImageCoded) {
  const cinema_case &c = GetParam();
  ScratchDir dir;
  write_cinema_ppm(dir.file("in.ppm"), c.width, c.height, c.texture);
  std::vector<std::string> words = c.options;
  words.insert(words.end(), {"-i", "{d}/in.ppm", "-o", "{d}/out.j2k"});
  const ProgramRun compressed = run_twcompress(words, dir.path());
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_EQ(compressed.out, c.out);

  const std::vector<uint8_t> bytes = read_file_bytes(dir.file("out.j2k"));
  const walked_codestream walked = codestream_walker(bytes).walk();
  ASSERT_EQ(walked.error, "");
  EXPECT_EQ(walked.rsiz, c.rsiz);
  expect_cinema_size(walked, c.width, c.height);
  expect_cinema_coding(walked, c.resolutions);
  expect_cinema_tile_parts(walked, c.tile_parts, c.component_bytes);
  EXPECT_LE(bytes.size(), c.layer_bytes);
  const walked_segment *poc = segment_of(walked, kPoc);
  EXPECT_EQ(poc != nullptr ? poc->body : std::vector<uint8_t>{}, c.poc);
  EXPECT_EQ(validator_failures(dir.file("out.j2k")), "");

  const ProgramRun expanded = run_twexpand({"-i", "{d}/out.j2k", "-o", "{d}/out.ppm"}, dir.path());
  ASSERT_EQ(expanded.status, 0) << expanded.err;
  const double psnr = psnr_of_ppm(dir.file("out.ppm"), c.width, c.height,
                                  [&](int x, int y, int comp) { return cinema_sample(x, y, comp, c.texture); });
  EXPECT_GE(psnr, kMinPsnr);
}

INSTANTIATE_TEST_SUITE_P(CinemaPrograms, CinemaCodestreams, testing::ValuesIn(cinema_cases),
                         [](const testing::TestParamInfo<cinema_case> &info) { return std::string(info.param.name); });

// An 8-bit RGB TIFF comes to 12 bits in cinema mode (each sample times 16);
// its size matches neither side of 2K, so the codestream is coded as in
// cinema mode but carries the standard profile.
TEST(CinemaPrograms, NonCompliantTiffIsCodedAt12BitsWithTheStandardProfile) {
  constexpr int width = 480, height = 200;
  const auto sample = [](int x, int y, int c) { return cinema_sample(x, y, c, 16) >> 4; };
  ScratchDir dir;
  {
    TestImage image({comp(width, height, 8), comp(width, height, 8), comp(width, height, 8)});
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.image->components[c].samples[y * width + x] = sample(x, y, c);
    ASSERT_EQ(imagetotif(image.image, dir.file("in.tif").c_str()), 0);
  }
  const ProgramRun compressed =
      run_twcompress({"-cinema2K", "24", "-i", "{d}/in.tif", "-o", "{d}/out.j2k"}, dir.path());
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_EQ(compressed.out,
            "CINEMA 2K compliant codestream\nImage coordinates 480 x 200 is not 2K compliant.\nJPEG Digital Cinema "
            "Profile-3 (2K profile) compliance requires that at least one of coordinates match 2048 x 1080\n");
  const walked_codestream walked = codestream_walker(read_file_bytes(dir.file("out.j2k"))).walk();
  ASSERT_EQ(walked.error, "");
  EXPECT_EQ(walked.rsiz, 0);
  expect_cinema_size(walked, width, height);
  expect_cinema_coding(walked, 6);
  expect_cinema_tile_parts(walked, 3, 1041666);
  EXPECT_EQ(validator_failures(dir.file("out.j2k")), "");

  ASSERT_EQ(run_twexpand({"-i", "{d}/out.j2k", "-o", "{d}/out.ppm"}, dir.path()).status, 0);
  EXPECT_GE(psnr_of_ppm(dir.file("out.ppm"), width, height, [&](int x, int y, int c) { return sample(x, y, c) * 16; }),
            kMinPsnr);
}

// In 4K mode the progression changes cover every layer and component given,
// so that a second layer or an alpha component (neither compliant, but asked
// for) is coded too.
TEST(CinemaPrograms, FourKModeCodesEveryLayer) {
  constexpr int width = 512, height = 270, texture = 256;
  ScratchDir dir;
  write_cinema_ppm(dir.file("in.ppm"), width, height, texture);
  std::vector<double> psnrs;
  for (const std::string rates : {"40", "40,10"}) {
    SCOPED_TRACE(rates);
    ASSERT_EQ(run_twcompress({"-cinema4K", "-r", rates, "-i", "{d}/in.ppm", "-o", "{d}/out.j2k"}, dir.path()).status,
              0);
    const walked_codestream walked = codestream_walker(read_file_bytes(dir.file("out.j2k"))).walk();
    ASSERT_EQ(walked.error, "");
    const walked_segment *poc = segment_of(walked, kPoc);
    ASSERT_NE(poc, nullptr);
    const auto layers = static_cast<uint8_t>(rates == "40" ? 1 : 2);
    EXPECT_EQ(poc->body, std::vector<uint8_t>({0, 0, 0, layers, 5, 3, 4, 5, 0, 0, layers, 6, 3, 4}));
    ASSERT_EQ(run_twexpand({"-i", "{d}/out.j2k", "-o", "{d}/out.ppm"}, dir.path()).status, 0);
    psnrs.push_back(psnr_of_ppm(dir.file("out.ppm"), width, height,
                                [&](int x, int y, int c) { return cinema_sample(x, y, c, texture); }));
  }
  EXPECT_GT(psnrs[1], psnrs[0] + 3);
}

TEST(CinemaPrograms, FourKModeCodesEveryComponent) {
  const PnmImage rgba = pattern_image(256, 128, 4, 255);
  ScratchDir dir;
  write_pnm(dir.file("in.pam"), rgba);
  ASSERT_EQ(run_twcompress({"-cinema4K", "-i", "{d}/in.pam", "-o", "{d}/out.j2k"}, dir.path()).status, 0);
  const walked_codestream walked = codestream_walker(read_file_bytes(dir.file("out.j2k"))).walk();
  ASSERT_EQ(walked.error, "");
  const walked_segment *poc = segment_of(walked, kPoc);
  ASSERT_NE(poc, nullptr);
  EXPECT_EQ(poc->body, std::vector<uint8_t>({0, 0, 0, 1, 5, 4, 4, 5, 0, 0, 1, 6, 4, 4}));
  EXPECT_EQ(validator_failures(dir.file("out.j2k")), "");
  ASSERT_EQ(run_twexpand({"-i", "{d}/out.j2k", "-o", "{d}/out.pnm"}, dir.path()).status, 0);
  const PnmImage decoded = read_pnm(dir.file("out.pnm"));
  ASSERT_EQ(decoded.samples.size(), rgba.samples.size());
  for (size_t i = 0; i < rgba.samples.size(); ++i) ASSERT_NEAR(decoded.samples[i], rgba.samples[i], 2) << i;
}
