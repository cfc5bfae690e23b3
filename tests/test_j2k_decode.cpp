// The codestream decoder and tile decoding: lossless round trips over the
// coding options, lossy targets, resolution reduction, the marker state
// machine on edited codestreams, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "codec_harness.h"
#include "epb_fixture.h"
#include "platform/os2.h"
#include "round_trip.h"
#include "tcd.h"

namespace {

// ---------------------------------------------------------------- codestream editing

struct TilePart {
  size_t start, length;  // from SOT to the end of its data
  // Isot and TPsot of the SOT segment; the index counts from 0 within its tile.
  int tile, index;
};

// The layout of a codestream: the main header's end and every tile-part.
struct Layout {
  size_t main_end = 0;
  std::vector<TilePart> parts;
  std::vector<size_t> markers;  // position of every marker of the headers
};

// Walks the main header segment by segment, then hops from one SOT to the next by Psot. The marker
// list begins with SOC at 0, takes in the SOD of each tile-part, and ends with the position after
// the last tile-part, where a complete codestream has its EOC. Psot has to hold a real length,
// since it is what moves the outer loop on.
Layout layout_of(const std::vector<uint8_t> &b) {
  Layout layout;
  // SOC has no length field, so the walk of segments starts behind its two bytes.
  size_t at = 2;
  layout.markers.push_back(0);
  while (at + 4 <= b.size() && be16_at(b, at) != 0xff90) {
    layout.markers.push_back(at);
    // A segment's length counts its own two bytes but not the marker code, hence the extra 2: an
    // SOT with length 10 takes up 12 bytes.
    at += 2 + be16_at(b, at + 2);
  }
  layout.main_end = at;
  // An SOT segment is 12 bytes long, so the fields read below lie inside the data.
  while (at + 12 <= b.size() && be16_at(b, at) == 0xff90) {
    // Offsets from the marker: Isot at 4, Psot at 6, TPsot at 10.
    const TilePart part{at, be32_at(b, at + 6), be16_at(b, at + 4), b[at + 10]};
    size_t m = at;
    for (; m + 4 <= b.size() && m < at + part.length && be16_at(b, m) != 0xff93; m += 2 + be16_at(b, m + 2))
      layout.markers.push_back(m);
    // The inner walk stops at SOD, which has no length to step over, so its position is added
    // here.
    layout.markers.push_back(m);
    layout.parts.push_back(part);
    at += part.length;
  }
  layout.markers.push_back(at);
  return layout;
}

// Half-open range: the byte at `to` is left out. Both ends must lie within the vector.
std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t from, size_t to) {
  return std::vector<uint8_t>(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The marker segment with the given code in the main header.
std::vector<uint8_t> main_segment(const std::vector<uint8_t> &b, int code) {
  // Positions come in codestream order, so a segment of the main header is found before one with
  // the same code in a tile-part header. Position 0 is passed over because SOC has no length. The
  // result includes the marker code, and is empty if nothing matches.
  for (size_t at : layout_of(b).markers)
    if (at > 0 && be16_at(b, at) == code) return slice(b, at, at + 2 + be16_at(b, at + 2));
  return {};
}

// Cuts out the first segment with this code, marker and length included. A codestream without it
// comes back unchanged.
std::vector<uint8_t> without_main_segment(const std::vector<uint8_t> &b, int code) {
  const std::vector<uint8_t> segment = main_segment(b, code);
  for (size_t at : layout_of(b).markers) {
    if (at > 0 && be16_at(b, at) == code) {
      std::vector<uint8_t> out = slice(b, 0, at);
      append(out, slice(b, at + segment.size(), b.size()));
      return out;
    }
  }
  return b;
}

// A tile-part with extra bytes inserted after its SOT segment (header) or
// after its data, Psot grown to match.
std::vector<uint8_t> grown_tile_part(const std::vector<uint8_t> &b, const TilePart &part,
                                     const std::vector<uint8_t> &header, const std::vector<uint8_t> &tail) {
  // The first 12 bytes are the SOT segment, which must stay in front of any inserted header
  // segments.
  std::vector<uint8_t> out = slice(b, part.start, part.start + 12);
  append(out, header);
  append(out, slice(b, part.start + 12, part.start + part.length));
  append(out, tail);
  // Psot counts from the SOT marker to the end of the data, which is the size of the new vector: a
  // part of 100 bytes with a tail of 3 gets 103.
  put_be32(out, 6, static_cast<uint32_t>(out.size()));
  return out;
}

// ---------------------------------------------------------------- lossless round trips

struct RoundTripCase {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // and underscores, as GoogleTest requires.
  std::string name;
  ImageShape shape;
  std::string options;
};

// Builds the parameter list: hand-picked shapes and options first, then families generated by
// loops. Shape fields left out take the defaults of ImageShape. A new case needs no more than a
// row here, as the same round trip is run on whatever is listed.
std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> cases = {
      {"size_1x1", {1, 1}, ""},
      {"size_1x17", {1, 17}, ""},
      {"size_17x1", {17, 1}, ""},
      {"size_1x1_rgb_tiles", {1, 1, 3}, "-t 1,1"},
      {"narrow_last_tile", {33, 20}, "-t 16,16"},
      {"narrow_last_tile_row", {20, 33, 3}, "-t 16,16 -n 3"},
      {"image_origin", {20, 13, 1, 8, 0, 1, 1, 5, 7}, ""},
      {"image_origin_tiles", {30, 25, 1, 8, 0, 1, 1, 7, 5}, "-t 8,8 -T 3,2"},
      {"tile_origin_odd_tiles", {19, 21, 2, 8, 0, 1, 1, 1, 1}, "-t 5,7 -T 0,1 -n 3"},
      {"large_origin", {16, 16, 1, 8, 0, 1, 1, 1000, 999}, "-t 7,9 -T 995,995"},
      {"resolutions_10", {64, 64}, "-n 10"},
      {"resolutions_33", {64, 48, 3}, "-n 33"},
      {"cblk_4x4", {24, 20}, "-b 4,4"},
      {"cblk_8x32", {40, 40}, "-b 8,32 -n 3"},
      {"cblk_1024x4", {40, 20}, "-b 1024,4"},
      {"cblk_4x1024", {20, 40}, "-b 4,1024"},
      {"cblk_16x16_tiles", {50, 40, 3}, "-b 16,16 -n 4 -t 24,24"},
      {"precincts_one_size", {40, 40}, "-c [16,16] -b 8,8 -n 3"},
      {"precincts_per_resolution", {48, 40, 3}, "-c [32,32],[16,16],[8,8] -b 8,8 -n 4"},
      {"precincts_small", {20, 20}, "-c [4,4] -b 4,4 -n 3"},
      {"precincts_tiles_origin", {37, 29, 1, 8, 0, 1, 1, 3, 2}, "-c [16,8],[8,16] -b 4,4 -n 3 -t 16,16 -T 1,1"},
      {"poc_second_tile_only", {24, 20, 3}, "-n 3 -r 40,10,0 -t 12,10 -POC T2=0,0,3,1,3,RPCL/T2=1,0,3,3,3,LRCP"},
      {"poc_by_component", {24, 20, 3}, "-n 3 -r 40,0 -POC T1=0,0,2,3,1,RPCL/T1=0,1,2,3,3,PCRL"},
      {"sop", {40, 30, 3}, "-SOP -r 30,0 -t 16,16"},
      {"eph", {40, 30, 3}, "-EPH -r 30,0 -t 16,16"},
      {"sop_eph_precincts", {40, 30, 3}, "-SOP -EPH -r 30,0 -c [16,16] -b 4,4 -n 3"},
      {"roi_grey", {32, 32}, "-ROI c=0,U=5"},
      {"roi_colour", {32, 24, 3}, "-ROI c=1,U=12 -r 30,0"},
      {"subsampled", {13, 11, 3, 8, 0, 2, 2}, ""},
      {"subsampled_3x1_origin_tiles", {20, 15, 1, 8, 0, 3, 1, 4, 1}, "-t 16,16 -T 1,0 -n 3"},
      {"subsampled_odd_origin", {9, 7, 2, 8, 0, 2, 3, 5, 4}, "-n 3"},
  };
  // The names do not clash with the fixed resolutions_10 and resolutions_33, since n ends at 7.
  for (int n = 1; n <= 7; ++n) cases.push_back({"resolutions_" + std::to_string(n), {32, 24}, "-n " + std::to_string(n)});
  static const char *orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
  // Each progression order runs twice on the same three layers, three resolutions and small
  // precincts: once throughout, and once after a POC in the first tile that takes resolution 0 in
  // CPRL and resolutions 1 and 2 in the order under test.
  for (const char *order : orders) {
    const std::string base = std::string("-n 3 -r 40,10,0 -c [8,8] -b 4,4 -t 20,16 -p ") + order;
    cases.push_back({std::string("order_") + order, {24, 20, 3}, base});
    cases.push_back({std::string("order_") + order + "_poc", {24, 20, 3},
                     base + " -POC T1=0,0,3,1,3,CPRL/T1=1,0,3,3,3," + order});
  }
  for (const char *split : {"R", "L", "C"})
    cases.push_back({std::string("tile_parts_") + split, {30, 20, 3}, std::string("-n 3 -r 40,10,0 -t 16,16 -TP ") + split});
  // The values 0 to 63 cover every combination of the six mode bits.
  for (int mode = 0; mode < 64; ++mode)
    cases.push_back({"modes_" + std::to_string(mode), {16, 12}, "-r 30,0 -M " + std::to_string(mode)});
  // Three precisions, two signs and one to four components make 24 cases, with names such as
  // bits12s_comps3.
  for (int precision : {8, 12, 16})
    for (int is_signed : {0, 1})
      for (int comps = 1; comps <= 4; ++comps)
        cases.push_back({"bits" + std::to_string(precision) + (is_signed ? "s" : "u") + "_comps" + std::to_string(comps),
                         {12, 10, comps, precision, is_signed}, "-n 3"});
  return cases;
}

class LosslessRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The whole check lives in the shared helper, so a case fails on any sample that differs.
TEST_P(LosslessRoundTrip, DecodesExactSamples) { expect_lossless_round_trip(GetParam().shape, GetParam().options); }

INSTANTIATE_TEST_SUITE_P(Options, LosslessRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- lossy coding of a photograph

ImagePtr photo() { return read_pnm(std::string(TEST_DATA_DIR) + "/interop/v10.original.ppm"); }

// Counts one byte per sample and takes the size of component 0 for all components, which fits an
// 8-bit image without subsampling. The cast comes first so that the product is formed in 64 bits.
int64_t raw_bytes(const tkw_image *image) {
  return static_cast<int64_t>(image->components[0].width) * image->components[0].height * image->numcomps;
}

TEST(LossyDecode, RateTwentyMeetsItsSizeAndKeepsTheRange) {
  ImagePtr original = photo();
  ASSERT_TRUE(original);
  std::vector<uint8_t> codestream = encode(original.get(), "-I -r 20");
  ASSERT_FALSE(codestream.empty());
  // The size must come close to the target from both sides: with 196608 raw bytes the target would
  // be 9830, the upper bound 9894 and the lower one 8847. The lower bound catches an encoder that
  // leaves much of its budget unused.
  EXPECT_LE(static_cast<int64_t>(codestream.size()), raw_bytes(original.get()) / 20 + 64);
  EXPECT_GE(static_cast<int64_t>(codestream.size()), raw_bytes(original.get()) / 20 * 9 / 10);
  ImagePtr decoded = decode(codestream);
  ASSERT_TRUE(decoded);
  EXPECT_GT(psnr(original.get(), decoded.get()), 28.0);
  // An irreversible transform can overshoot the sample range, so this checks that the decoder
  // clamps to 0..255.
  for (int c = 0; c < 3; ++c) {
    const tkw_image_comp &comp = decoded->components[c];
    const auto [low, high] = std::minmax_element(comp.samples, comp.samples + comp.width * comp.height);
    EXPECT_GE(*low, 0);
    EXPECT_LE(*high, 255);
  }
}

TEST(LossyDecode, QualityLayersReachTheirPsnrAndFewerLayersGiveLess) {
  ImagePtr original = photo();
  ASSERT_TRUE(original);
  std::vector<uint8_t> codestream = encode(original.get(), "-I -q 30,40");
  ASSERT_FALSE(codestream.empty());
  ImagePtr all_layers = decode(codestream);
  // The second option is the number of layers to decode; the first, 0, keeps full resolution.
  ImagePtr first_layer = decode(codestream, {0, 1});
  ASSERT_TRUE(all_layers);
  ASSERT_TRUE(first_layer);
  const double full = psnr(original.get(), all_layers.get());
  const double first = psnr(original.get(), first_layer.get());
  // The targets are met to within 1 dB either way, so the two layers cannot overlap: the first
  // ends at 31 at most and the full decode starts at 39.
  EXPECT_NEAR(first, 30.0, 1.0);
  EXPECT_NEAR(full, 40.0, 1.0);
  EXPECT_LT(first, full);
}

// The rates 80, 40 and 20 give three layers of growing size. Running this in three progression
// orders checks that the layer limit also works where packets of one layer are not stored
// together.
TEST(LossyDecode, RateLayersDecodedOneByOneImproveSteadily) {
  ImagePtr original = photo();
  for (const char *order : {"LRCP", "RPCL", "CPRL"}) {
    std::vector<uint8_t> codestream = encode(original.get(), std::string("-I -r 80,40,20 -t 128,128 -p ") + order);
    double previous = 0;
    for (int layers = 1; layers <= 3; ++layers) {
      ImagePtr decoded = decode(codestream, {0, layers});
      ASSERT_TRUE(decoded);
      const double value = psnr(original.get(), decoded.get());
      // Each added layer has to gain more than 1 dB over the one before. For the first layer the
      // bound is just 1 dB, as previous starts at 0.
      EXPECT_GT(value, previous + 1.0) << order << " " << layers << " layers";
      previous = value;
    }
  }
}

// ---------------------------------------------------------------- resolution reduction

int reduced_extent(int x0, int x1, int r) { return ((x1 + (1 << r) - 1) >> r) - ((x0 + (1 << r) - 1) >> r); }

// Covers an image at the origin and one at (4, 8), with both transforms, because the origin takes
// part in the reduced size.
TEST(ResolutionReduction, GivesTheReducedSizesForEveryLevel) {
  for (const ImageShape &shape : {ImageShape{37, 29, 3}, ImageShape{33, 20, 1, 8, 0, 1, 1, 4, 8}}) {
    ImagePtr original = make_image(shape);
    for (bool irreversible : {false, true}) {
      std::vector<uint8_t> codestream = encode(original.get(), std::string("-n 4 -t 16,16") + (irreversible ? " -I" : ""));
      for (int r = 0; r < 4; ++r) {
        MessageLog log;
        ImagePtr decoded = decode(codestream, {r}, &log);
        ASSERT_TRUE(decoded) << r;
        for (int c = 0; c < shape.numcomps; ++c) {
          // Both edges are divided by 2^r and rounded up before they are subtracted. With x0 = 4,
          // x1 = 37 and r = 3 this gives 5 - 1 = 4, where rounding up the width alone, 33 / 8,
          // would give 5.
          EXPECT_EQ(decoded->components[c].width, reduced_extent(original->x0, original->x1, r)) << r;
          EXPECT_EQ(decoded->components[c].height, reduced_extent(original->y0, original->y1, r)) << r;
          // Four resolutions are numbered 0 to 3, so dropping r of them leaves 3 - r as the
          // highest one decoded.
          EXPECT_EQ(decoded->components[c].resolutions_decoded, 3 - r);
        }
      }
      // With four resolutions at most 3 can be dropped: 4 is the first value too many, 33 is far
      // beyond, and -1 is below the range.
      for (int refused : {4, 33, -1}) {
        MessageLog log;
        EXPECT_FALSE(decode(codestream, {refused}, &log)) << refused;
        EXPECT_FALSE(log.errors.empty()) << refused;
      }
    }
  }
}

TEST(ResolutionReduction, LowestResolutionIsTheLowPassOfTheImage) {
  // A constant image stays constant at every resolution.
  ImageShape shape{40, 24, 1};
  ImagePtr flat = make_image(shape);
  std::fill(flat->components[0].samples, flat->components[0].samples + 40 * 24, 77);
  std::vector<uint8_t> codestream = encode(flat.get(), "-n 3 -t 16,16");
  // Dropping 2 of 3 resolutions leaves the lowest one, with 40 / 4 = 10 columns. The 16 x 16 tiles
  // also show that no seam appears at their borders.
  ImagePtr decoded = decode(codestream, {2});
  ASSERT_TRUE(decoded);
  const tkw_image_comp &comp = decoded->components[0];
  EXPECT_EQ(comp.width, 10);
  for (int i = 0; i < comp.width * comp.height; ++i) ASSERT_EQ(comp.samples[i], 77) << i;
}

// A reduction that leaves a component without samples (one sample at an odd
// origin, halved) is refused with a message that says so.
TEST(Reduction, ReducedImageWithoutSamplesIsRefused) {
  // The single sample lies at (1, 1). Halved, its edges 1 and 2 both round up to 1, so nothing is
  // left between them.
  ImagePtr image = make_image({1, 1, 1, 8, 0, 1, 1, 1, 1});
  std::vector<uint8_t> codestream = encode(image.get(), "-n 2");
  ASSERT_FALSE(codestream.empty());
  MessageLog log;
  EXPECT_FALSE(decode(codestream, {1}, &log));
  EXPECT_TRUE(any_message_contains(log.errors, "Component 0 has no samples at the resolution asked for"));
  // An empty plane must not be taken for a failed allocation.
  EXPECT_FALSE(any_message_contains(log.errors, "Out of memory"));
  // At full resolution the same codestream still decodes exactly, so the refusal comes from the
  // reduction alone.
  EXPECT_EQ(image_difference(image.get(), decode(codestream).get()), "");
}

// ---------------------------------------------------------------- the marker state machine

struct Encoded {
  ImagePtr image;
  std::vector<uint8_t> codestream;
};

// Keeps the source image beside its codestream, so that a test can edit the bytes and still
// compare the result with the original samples.
Encoded encoded(const ImageShape &shape, const std::string &options) {
  Encoded e{make_image(shape), {}};
  e.codestream = encode(e.image.get(), options);
  return e;
}

// Each tail goes between the main header and the first SOT, and the rest of the codestream follows
// unchanged, so the inserted marker is the one thing wrong. A segment length counts itself, which
// makes 2 the smallest valid value; 0xff00 asks for 65280 bytes, more than this small codestream
// holds.
TEST(MarkerStates, MarkersOutOfPlaceFailTheDecode) {
  const Encoded e = encoded({20, 20}, "");
  const Layout layout = layout_of(e.codestream);
  struct Case {
    const char *name;
    std::vector<uint8_t> tail;
    const char *message;
  } cases[] = {
      {"EOC after the main header", {0xff, 0xd9}, "unexpected marker ffd9"},
      {"SOP where a marker is expected", {0xff, 0x91, 0x00, 0x04, 0x00, 0x00}, "unexpected marker ff91"},
      {"SIZ twice", {0xff, 0x51, 0x00, 0x02}, "unexpected marker ff51"},
      {"unknown segment longer than the data", {0xff, 0x70, 0xff, 0x00}, "segment of unknown marker ff70 does not fit"},
      {"unknown segment with a length below 2", {0xff, 0x70, 0x00, 0x01}, "segment of unknown marker ff70 does not fit"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = slice(e.codestream, 0, layout.main_end);
    append(bytes, c.tail);
    append(bytes, slice(e.codestream, layout.main_end, e.codestream.size()));
    MessageLog log;
    EXPECT_FALSE(decode(bytes, {}, &log)) << c.name;
    EXPECT_TRUE(any_message_contains(log.errors, c.message)) << c.name;
  }
}

// Segments of later parts of the standard are passed over with their length,
// in the main header and in a tile-part header alike; a reserved marker
// without a segment (FF30 to FF3F) is passed over alone.
TEST(MarkerStates, UnknownSegmentsAreSkippedWithTheirLength) {
  const Encoded e = encoded({20, 20, 3}, "-t 12,12");
  const Layout layout = layout_of(e.codestream);
  // Length 6 covers itself and four data bytes that look like an SOT and an EOC. A decoder that
  // searched for the next marker instead of stepping by the length would stop inside them.
  const std::vector<uint8_t> segment = {0xff, 0x70, 0x00, 0x06, 0xff, 0x90, 0xff, 0xd9};
  const std::vector<uint8_t> reserved = {0xff, 0x31};
  struct Case {
    const char *name;
    size_t at;  // where the bytes go
    const std::vector<uint8_t> &bytes;
    int tile_part;  // whose Psot grows, or -1
  } cases[] = {
      {"segment in the main header", layout.main_end, segment, -1},
      {"segment in a tile-part header", layout.parts[1].start + 12, segment, 1},
      {"reserved marker in the main header", layout.main_end, reserved, -1},
      {"reserved marker in a tile-part header", layout.parts[2].start + 12, reserved, 2},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = slice(e.codestream, 0, c.at);
    append(bytes, c.bytes);
    append(bytes, slice(e.codestream, c.at, e.codestream.size()));
    if (c.tile_part >= 0) {
      const TilePart &part = layout.parts[c.tile_part];
      // The insertion lies behind this SOT, so part.start still holds in the edited bytes. Without
      // the larger Psot the tile-part would end too early by the number of bytes inserted.
      put_be32(bytes, part.start + 6, static_cast<uint32_t>(part.length + c.bytes.size()));
    }
    MessageLog log;
    ImagePtr decoded = decode(bytes, {}, &log);
    EXPECT_EQ(image_difference(e.image.get(), decoded.get()), "") << c.name;
    EXPECT_TRUE(log.errors.empty()) << c.name;
    // The second byte of the insertion tells the two kinds apart and picks the warning to look
    // for.
    EXPECT_TRUE(any_message_contains(log.warnings, c.bytes[1] == 0x70 ? "unknown marker ff70" : "unknown marker ff31"))
        << c.name;
  }
}

// Each case lacks something a decode cannot do without: the start, a coding or quantization
// segment, or the tiles. It must give no image and at least one error, whatever its wording.
TEST(MarkerStates, MissingEssentialHeadersFailCleanly) {
  const Encoded e = encoded({20, 20}, "");
  const Layout layout = layout_of(e.codestream);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"SOC only", {0xff, 0x4f}},
      {"no COD", without_main_segment(e.codestream, 0xff52)},
      {"no QCD", without_main_segment(e.codestream, 0xff5c)},
      {"main header only", slice(e.codestream, 0, layout.main_end)},
      {"not a codestream", {0x12, 0x34, 0x56, 0x78}},
  };
  for (Case &c : cases) {
    MessageLog log;
    EXPECT_FALSE(decode(c.bytes, {}, &log)) << c.name;
    EXPECT_FALSE(log.errors.empty()) << c.name;
  }
}

TEST(MarkerStates, CodestreamWithoutEocIsDecodedWithAWarning) {
  Encoded e = encoded({30, 30, 3}, "-t 16,16");
  // The last two bytes are the EOC marker; the tile data stays whole, which is why the samples
  // must still match exactly.
  std::vector<uint8_t> bytes = slice(e.codestream, 0, e.codestream.size() - 2);
  MessageLog log;
  ImagePtr decoded = decode(bytes, {}, &log);
  EXPECT_EQ(image_difference(e.image.get(), decoded.get()), "");
  EXPECT_TRUE(any_message_contains(log.warnings, "expected a marker instead of"));
}

TEST(MarkerStates, TilePartsOutOfOrderAreGatheredPerTile) {
  Encoded e = encoded({48, 16, 3}, "-t 16,16 -n 3 -r 30,0 -TP R");
  const Layout layout = layout_of(e.codestream);
  std::vector<TilePart> order;
  // Appends the tile-parts of one tile to the new order, keeping their sequence: just the first
  // one, all but the first, or, with both flags off, the whole tile.
  auto parts_of = [&](int tile, bool first_only, bool skip_first) {
    for (const TilePart &p : layout.parts)
      if (p.tile == tile && !(first_only && p.index > 0) && !(skip_first && p.index == 0)) order.push_back(p);
  };
  // Tile 2 is opened first, then interrupted by the whole of tile 0 before its remaining parts
  // arrive; tile 1 comes last. TPsot still rises within each tile.
  parts_of(2, true, false);
  parts_of(0, false, false);
  parts_of(2, false, true);
  parts_of(1, false, false);
  // Guards the test itself: a tile-part lost or used twice would change the count.
  ASSERT_EQ(order.size(), layout.parts.size());
  std::vector<uint8_t> bytes = slice(e.codestream, 0, layout.main_end);
  for (const TilePart &p : order) append(bytes, slice(e.codestream, p.start, p.start + p.length));
  append(bytes, {0xff, 0xd9});
  MessageLog log;
  ImagePtr decoded = decode(bytes, {}, &log);
  EXPECT_EQ(image_difference(e.image.get(), decoded.get()), "");
  std::vector<std::string> tiles;
  // The progress messages show the order of decoding. They count from 1 and follow the first
  // appearance of each tile, so tiles 2, 0, 1 read as 3, 1, 2.
  for (const std::string &m : log.infos)
    if (m.rfind("tile ", 0) == 0) tiles.push_back(m);
  EXPECT_EQ(tiles, (std::vector<std::string>{"tile 3 of 3\n", "tile 1 of 3\n", "tile 2 of 3\n"}));
}

// Tiles read their data where they lie in the caller's bytes, which the
// decoder (without correction) never writes: one tile-part a tile or several.
TEST(MarkerStates, DecodingLeavesTheCodestreamBytesAsTheyWere) {
  // The first options give one tile-part per tile; the second split each tile by resolution, so
  // its data lies in several places.
  for (const char *options : {"-t 16,16 -n 3", "-t 16,16 -n 3 -r 30,0 -TP R"}) {
    Encoded e = encoded({48, 16, 3}, options);
    std::vector<uint8_t> bytes = e.codestream;
    ImagePtr decoded = decode(bytes);
    EXPECT_EQ(image_difference(e.image.get(), decoded.get()), "") << options;
    EXPECT_EQ(bytes, e.codestream) << options;
  }
}

// A decoder set up once decodes one codestream after another, each on a tile
// grid of its own (3 tiles with a main-header POC giving the order the tiles
// have anyway, then 400 over two pages of tile records, then 3 again without
// POC), and gives each its exact samples.
TEST(MarkerStates, DecoderSetUpOnceDecodesCodestreamsOfOtherTileGrids) {
  // The middle grid has 20 x 20 = 400 tiles of 2 x 2 samples. Going from 3 to 400 and back to 3
  // shows up any tile state left over from the codestream before.
  Encoded streams[] = {encoded({48, 16, 3}, "-t 16,16 -TP R"), encoded({40, 40}, "-t 2,2 -n 1"),
                       encoded({48, 16, 3}, "-t 16,16 -TP R")};
  const size_t main_end = layout_of(streams[0].codestream).main_end;
  std::vector<uint8_t> with_poc = slice(streams[0].codestream, 0, main_end);
  // A POC segment of length 9 with one entry: from resolution 0 and component 0, up to layer 1,
  // resolution 6 and component 3, in order 0 (LRCP). The third codestream has none, so a POC kept
  // from the first would show there.
  append(with_poc, {0xff, 0x5f, 0, 9, 0, 0, 0, 1, 6, 3, 0});
  append(with_poc, slice(streams[0].codestream, main_end, streams[0].codestream.size()));
  streams[0].codestream = with_poc;
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  // Declared before the codec and so destroyed after it: the log stays alive as long as the codec
  // it is attached to.
  MessageLog log;
  const decompressor_handle codec(tkw_create_decompressor(TKW_CODEC_J2K));
  log.attach(codec.get());
  // Setup stands outside the loop on purpose; moved inside, it could reset the state this test
  // wants to carry from one decode to the next.
  tkw_setup_decoder(codec.get(), &params);
  for (Encoded &e : streams) {
    const stream_handle stream(
        tkw_open_stream(codec.get(), e.codestream.data(), static_cast<int32_t>(e.codestream.size())));
    ImagePtr decoded(tkw_decode(codec.get(), stream.get()));
    EXPECT_EQ(image_difference(e.image.get(), decoded.get()), "");
  }
}

TEST(MarkerStates, ZeroBytesEndingATilePartAreKeptBeforeTheNextSot) {
  Encoded e = encoded({32, 16}, "-t 16,16");
  const Layout layout = layout_of(e.codestream);
  ASSERT_EQ(layout.parts.size(), 2u);
  std::vector<uint8_t> bytes = slice(e.codestream, 0, layout.main_end);
  // The three zero bytes are counted in Psot, so they belong to the first tile's data. The next
  // SOT must be found right behind them, without a warning.
  append(bytes, grown_tile_part(e.codestream, layout.parts[0], {}, {0, 0, 0}));
  append(bytes, slice(e.codestream, layout.parts[1].start, e.codestream.size()));
  MessageLog log;
  EXPECT_EQ(image_difference(e.image.get(), decode(bytes, {}, &log).get()), "");
  EXPECT_TRUE(log.warnings.empty());
}

TEST(MarkerStates, ZeroPaddingAfterEocInAnOpenEndedTilePartIsCut) {
  Encoded e = encoded({16, 16}, "");
  const Layout layout = layout_of(e.codestream);
  std::vector<uint8_t> bytes = e.codestream;
  // Psot 0 means that the tile-part runs to the end of the codestream. The layout was taken
  // beforehand, since layout_of steps by Psot.
  put_be32(bytes, layout.parts.back().start + 6, 0);
  // With an open-ended tile-part nothing but the EOC separates data from padding, so the decoder
  // has to look back past these zeros to find it.
  append(bytes, {0, 0, 0, 0});
  EXPECT_EQ(image_difference(e.image.get(), decode(bytes).get()), "");
}

// Both limits stop before any tile is decoded, so the image has its sizes and component records
// but null sample pointers. The message about the main header must appear for the first limit and
// be absent for the second, which the comparison of two booleans checks in one line.
TEST(MarkerStates, LimitedDecodingGivesComponentsWithoutSamples) {
  Encoded e = encoded({20, 20, 3}, "-t 8,8");
  for (tkw_limit_decoding limit : {TKW_LIMIT_MAIN_HEADER, TKW_LIMIT_NO_TILE_DECODING}) {
    MessageLog log;
    DecodeOptions options;
    options.limit = limit;
    ImagePtr decoded = decode(e.codestream, options, &log);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->numcomps, 3);
    EXPECT_EQ(decoded->x1, 20);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(decoded->components[c].samples, nullptr);
    EXPECT_EQ(any_message_contains(log.infos, "Main Header decoded.\n"), limit == TKW_LIMIT_MAIN_HEADER);
  }
}

TEST(MarkerStates, ErrorResilienceSegmentsAreReportedAndSkipped) {
  Encoded e = encoded({20, 20}, "");
  const Layout layout = layout_of(e.codestream);
  std::vector<uint8_t> bytes = slice(e.codestream, 0, layout.main_end);
  // An EPB segment with four data bytes. Correction is off here, so it is just reported, with its
  // position, and stepped over by its length.
  append(bytes, {0xff, 0x66, 0x00, 0x06, 1, 2, 3, 4});
  append(bytes, slice(e.codestream, layout.main_end, e.codestream.size()));
  MessageLog log;
  EXPECT_EQ(image_difference(e.image.get(), decode(bytes, {}, &log).get()), "");
  EXPECT_TRUE(any_message_contains(log.infos, "EPB(" + std::to_string(layout.main_end) + "): (nl, np, 1), "));
}

TEST(MarkerStates, CorrectionMendsDamagedMarkerCodes) {
  // Correction stays on only for a codestream with a main-header EPB; this
  // one protects no more than SOC and SIZ, so the damaged marker is left to
  // the reader.
  Encoded e = encoded({20, 20}, "");
  e.codestream = epb_fixture::protect(e.codestream, {0, -1, -1}).bytes;
  // The first four markers are SOC, SIZ, the added EPB and COD, so index 3 is COD; the assertion
  // below fails if the fixture places them differently.
  const size_t cod = layout_of(e.codestream).markers[3];
  ASSERT_EQ(be16_at(e.codestream, cod), 0xff52);
  struct Case {
    int code;
    const char *message;
  } cases[] = {{0xff42, "- marker ff52 is at distance 1 from the read ff42\n"},
               {0x7f52, "JPWL: possible bad marker 7f52"}};
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = e.codestream;
    bytes[cod] = static_cast<uint8_t>(c.code >> 8);
    bytes[cod + 1] = static_cast<uint8_t>(c.code);
    MessageLog log;
    DecodeOptions options;
    options.correct = 1;
    // Matches the single component of the test image.
    options.expected_comps = 1;
    EXPECT_EQ(image_difference(e.image.get(), decode(bytes, options, &log).get()), "") << c.code;
    // A repair is logged as an error even though the decode succeeds, so an empty error list is
    // not a condition here.
    EXPECT_TRUE(any_message_contains(log.errors, c.message)) << c.code;
    // The repair is written into the caller's bytes, which is why each case works on a copy of its
    // own.
    EXPECT_EQ(be16_at(bytes, cod), 0xff52);
  }
}

// Compares the index filled in by the decoder with positions that layout_of finds in the same
// bytes on its own.
TEST(MarkerStates, IndexDescribesTilesTilePartsAndPackets) {
  Encoded e = encoded({32, 16, 3}, "-t 16,16 -n 3 -r 30,0 -TP R");
  tkw_codestream_info info;
  std::vector<uint8_t> bytes = e.codestream;
  ImagePtr decoded = decode(bytes, {}, nullptr, &info);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(info.tw * info.th, 2);
  EXPECT_EQ(info.codestream_size, static_cast<int>(bytes.size()));
  const Layout layout = layout_of(bytes);
  for (int t = 0; t < 2; ++t) {
    const tkw_tile_info &tile = info.tiles[t];
    std::vector<size_t> starts;
    for (const TilePart &p : layout.parts)
      if (p.tile == t) starts.push_back(p.start);
    ASSERT_EQ(tile.nbparts, static_cast<int>(starts.size()));
    for (int p = 0; p < tile.nbparts; ++p) EXPECT_EQ(tile.tile_parts[p].start_pos, static_cast<int>(starts[p]));
    EXPECT_EQ(tile.pw[0], 1);
    // No precinct size was asked for, so the exponent is the largest, 15, and the whole resolution
    // fits in the one precinct checked above.
    EXPECT_EQ(tile.precinct_width_exp[2], 15);
    int packets = 0;
    for (int p = 0; p < tile.nbparts; ++p) packets += tile.tile_parts[p].num_packs;
    // One packet for each of 2 layers, 3 resolutions and 3 components: 18. The tile is split by
    // resolution, so the count has to be summed over its tile-parts.
    EXPECT_EQ(packets, 2 * 3 * 3);
  }
  tkw_free_codestream_info(&info);
}

// ---------------------------------------------------------------- damaged tiles

TEST(DamagedTiles, TileWithFewerResolutionsIsDecodedAtItsOwnLevels) {
  // Joins tile 0 of a codestream with three resolutions to tile 1 of one with two. Both are
  // lossless encodings of images made from the same shape, so the mix must decode to the same
  // samples as either.
  const ImageShape shape{32, 16, 3};
  Encoded three = encoded(shape, "-n 3 -t 16,16");
  Encoded two = encoded(shape, "-n 2 -t 16,16");
  const Layout layout3 = layout_of(three.codestream), layout2 = layout_of(two.codestream);
  // The COD and QCD of the second codestream go into the tile-part header, where they override the
  // main header for this tile. Both are needed, as the number of resolutions also sets the number
  // of quantization steps.
  std::vector<uint8_t> header = main_segment(two.codestream, 0xff52);
  append(header, main_segment(two.codestream, 0xff5c));
  std::vector<uint8_t> bytes = slice(three.codestream, 0, layout3.main_end);
  append(bytes, slice(three.codestream, layout3.parts[0].start, layout3.parts[0].start + layout3.parts[0].length));
  append(bytes, grown_tile_part(two.codestream, layout2.parts[1], header, {}));
  append(bytes, {0xff, 0xd9});
  EXPECT_EQ(image_difference(three.image.get(), decode(bytes).get()), "");
  std::vector<uint8_t> plain = three.codestream;
  // Dropping one level must take one from each tile's own count: tile 0 goes from 3 to 2 and tile
  // 1 from 2 to 1. The reversible low pass after one level is the same however often it is split
  // further, so the result equals the plain codestream reduced alike.
  ImagePtr reduced = decode(bytes, {1});
  EXPECT_EQ(image_difference(decode(plain, {1}).get(), reduced.get()), "");
}

TEST(DamagedTiles, TruncatedTileIsReconstructedAtFullSize) {
  ImageShape shape{32, 32, 1};
  ImagePtr original = make_image(shape);
  std::vector<uint8_t> codestream = encode(original.get(), "-r 40,20,10,0 -n 4 -p RLCP");
  // Keeps the first 60 percent of the bytes. RLCP stores the low resolutions first, so what is
  // lost lies mostly in the finest detail and a recognizable image remains.
  std::vector<uint8_t> bytes = slice(codestream, 0, codestream.size() * 3 / 5);
  MessageLog log;
  ImagePtr decoded = decode(bytes, {}, &log);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->components[0].width, 32);
  EXPECT_GT(psnr(original.get(), decoded.get()), 15.0);
  EXPECT_TRUE(any_message_contains(log.warnings, "Incomplete bitstream\n"));
}

// Each allocation of a decode fails in turn, with and without a codestream
// index; the sanitizer build checks that nothing leaks or is touched wrongly.
class FailedAllocations : public testing::TestWithParam<std::string> {};

TEST_P(FailedAllocations, FailTheDecodeCleanly) {
  Encoded e = encoded({24, 20, 3}, GetParam());
  // The reference is a decode, not the source image, because one of the option sets is
  // irreversible.
  ImagePtr reference = decode(e.codestream);
  ASSERT_TRUE(reference);
  for (int successes = 0;; ++successes) {
    std::vector<uint8_t> bytes = e.codestream;
    // Zeroed for each round, so that it can be freed below even if the decode failed before
    // filling it.
    tkw_codestream_info info{};
    platform_fail_allocation_after(successes);
    ImagePtr indexed = decode(bytes, {}, nullptr, &info);
    // The count is used up by the decode with the index, so it is set again to give the plain
    // decode the same failure point.
    platform_fail_allocation_after(successes);
    ImagePtr decoded = decode(bytes);
    platform_fail_allocation_after(-1);
    tkw_free_codestream_info(&info);
    // Either outcome is allowed under a failed allocation, but an image that does come back must
    // be exact.
    if (indexed) {
      EXPECT_EQ(image_difference(reference.get(), indexed.get()), "") << successes;
    }
    // Once the plain decode gets through, the failure point lies beyond its last allocation and
    // the search ends. The bound of 50 proves that many earlier rounds really failed.
    if (decoded) {
      EXPECT_EQ(image_difference(reference.get(), decoded.get()), "") << successes;
      EXPECT_GT(successes, 50);
      break;
    }
    // Ends the loop if no round ever succeeds.
    ASSERT_LT(successes, 100000);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, FailedAllocations,
                         testing::Values("-t 16,16 -n 3 -r 30,0 -TP R", "-I -n 3 -SOP -EPH -c [16,16] -b 8,8"));

// Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Values beyond int32_t stop at its
// limits and NaN gives 0. 2147483520 is the largest float below 2^31 and must pass through
// unsaturated.
TEST(TileSamples, FloatsRoundHalfToEvenAndSaturate) {
  struct Case {
    float value;
    int32_t expected;
  } cases[] = {{2.5f, 2},           {3.5f, 4},           {-2.5f, -2},       {-3.5f, -4},
               {0.49f, 0},          {1e10f, INT32_MAX},  {-1e10f, INT32_MIN}, {NAN, 0},
               {INFINITY, INT32_MAX}, {-INFINITY, INT32_MIN}, {2147483520.0f, 2147483520}};
  for (const Case &c : cases) EXPECT_EQ(tcd_round_float(c.value), c.expected) << c.value;
}

// ---------------------------------------------------------------- damaged codestreams

// A decode of damaged data either fails or gives an image with every plane,
// its samples inside their range.
void expect_sound_result(std::vector<uint8_t> bytes, int correct, const std::string &what) {
  DecodeOptions options;
  options.correct = correct;
  ImagePtr decoded = decode(bytes, options);
  // A refused decode is a valid outcome; the checks below concern images that are returned.
  if (!decoded) return;
  for (int c = 0; c < decoded->numcomps; ++c) {
    const tkw_image_comp &comp = decoded->components[c];
    ASSERT_NE(comp.samples, nullptr) << what;
    const int precision = std::min(comp.precision, 32);
    // Eight signed bits give -128 to 127, eight unsigned bits 0 to 255. The shifts are done in 64
    // bits because 1 << 32 would not fit in an int.
    const int64_t low = comp.is_signed ? -(int64_t{1} << (precision - 1)) : 0;
    // Samples are int32_t, so for 32 unsigned bits the upper limit of 2^32 - 1 is cut to
    // INT32_MAX.
    const int64_t high = std::min<int64_t>(INT32_MAX, low + (int64_t{1} << precision) - 1);
    const int64_t n = static_cast<int64_t>(comp.width) * comp.height;
    for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(comp.samples[i] >= low && comp.samples[i] <= high) << what;
  }
}

// Damaged copies of a multi-tile codestream with tile-parts, SOP and EPH
// from our encoder, and of two from an independent encoder (one irreversible).
class DamagedCodestream : public testing::TestWithParam<std::string> {
 protected:
  std::vector<uint8_t> subject() const {
    // Any parameter other than "encoded" names a file in the interop directory.
    if (GetParam() != "encoded") return read_file_bytes(std::string(TEST_DATA_DIR) + "/interop/" + GetParam() + ".jpc");
    ImagePtr image = make_image({40, 30, 3});
    return encode(image.get(), "-t 16,16 -n 3 -r 30,0 -SOP -EPH -c [16,16] -b 4,4 -TP R");
  }
};

TEST_P(DamagedCodestream, TruncationAtEveryMarker) {
  const std::vector<uint8_t> codestream = subject();
  ASSERT_FALSE(codestream.empty());
  // Cuts right before each marker and 1 to 4 bytes into it: inside the code, after it, inside the
  // length field and after that field.
  for (size_t at : layout_of(codestream).markers)
    for (size_t extra = 0; extra < 5; ++extra)
      if (at + extra < codestream.size())
        expect_sound_result(slice(codestream, 0, at + extra), 0, "cut at " + std::to_string(at + extra));
}

TEST_P(DamagedCodestream, TruncationAtRandomOffsets) {
  const std::vector<uint8_t> codestream = subject();
  ASSERT_FALSE(codestream.empty());
  // The fixed seed makes the same cuts in each run, so the offset in a failure message can be
  // reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 100; ++i) {
    const size_t at = random() % codestream.size();
    // Every third cut is decoded with correction on, which sends the damaged data through that
    // path as well.
    expect_sound_result(slice(codestream, 0, at), i % 3 == 0, "cut at " + std::to_string(at));
  }
}

TEST_P(DamagedCodestream, RandomByteFlips) {
  const std::vector<uint8_t> codestream = subject();
  ASSERT_FALSE(codestream.empty());
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes = codestream;
    std::string what = "flips";
    // One to four flips per round, depending on i.
    for (int k = 0; k < 1 + i % 4; ++k) {
      const size_t at = random() % bytes.size();
      // The mask runs from 1 to 255 and is never 0, so a flip does change the byte it hits.
      bytes[at] ^= static_cast<uint8_t>(1 + random() % 255);
      what += " " + std::to_string(at);
    }
    expect_sound_result(bytes, i % 4 == 0, what);
  }
}

TEST_P(DamagedCodestream, HeaderBytesSetToExtremes) {
  const std::vector<uint8_t> codestream = subject();
  ASSERT_FALSE(codestream.empty());
  const Layout layout = layout_of(codestream);
  // Marks what follows the length field of comment segments, so that the loop below leaves it out.
  // The marker code and the length of a comment are still overwritten.
  std::vector<bool> comment(codestream.size(), false);
  for (size_t at : layout.markers)
    if (at + 4 <= codestream.size() && be16_at(codestream, at) == 0xff64)
      std::fill(comment.begin() + static_cast<long>(at + 4), comment.begin() + static_cast<long>(at + 2 + be16_at(codestream, at + 2)), true);
  // The 14 bytes behind the main header are the first SOT segment, 12 bytes, and an SOD directly
  // after it. The minimum keeps the loop inside a shorter codestream.
  const size_t header_end = std::min(codestream.size(), layout.main_end + 14);
  // Starts behind SOC and sets one byte at a time to the lowest value, 1, the top bit alone, or
  // all bits, so that lengths, counts and sizes reach their extremes.
  for (size_t at = 2; at < header_end; ++at)
    for (uint8_t value : {0x00, 0x01, 0x80, 0xff}) {
      if (comment[at]) continue;
      std::vector<uint8_t> bytes = codestream;
      bytes[at] = value;
      expect_sound_result(bytes, 0, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
}

INSTANTIATE_TEST_SUITE_P(Subjects, DamagedCodestream, testing::Values("encoded", "v06", "v10"));

}  // namespace
