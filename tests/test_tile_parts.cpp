// Tile-parts over every progression order, split letter and list of
// progression changes: the count announced in each SOT is the count written,
// every tile-part carries packets, and the packets read back in decoder order
// give the image again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_harness.h"
#include "codestream_walker.h"

namespace {

bool components_alike(const tkw_image *image) {
  for (int c = 1; c < image->numcomps; ++c) {
    if (image->components[c].subsampling_x != image->components[0].subsampling_x ||
        image->components[c].subsampling_y != image->components[0].subsampling_y)
      return false;
  }
  return true;
}

// Encodes as twcompress does, the component transform only for equal
// components, and keeps the codestream index.
std::unique_ptr<encoding> encode_with_index(tkw_image *image, const std::string &options) {
  return encode_image(
      image,
      [&](tkw_encoder_params &p) {
        EXPECT_TRUE(apply_options(p, options, image)) << options;
        p.use_mct = image->numcomps == 3 && components_alike(image) ? 1 : 0;
      },
      true);
}

// Three components at the origin, the last two subsampled by chroma_step in both directions.
ImagePtr make_chroma_image(int width, int height, int chroma_step) {
  std::vector<tkw_image_comp_params> params(3);
  for (int c = 0; c < 3; ++c) {
    const int step = c == 0 ? 1 : chroma_step;
    params[c] = {step, step, ceil_div(width, step), ceil_div(height, step), 0, 0, 8, 8, 0};
  }
  ImagePtr image(tkw_create_image(3, params.data(), TKW_COLOR_SPACE_SYCC));
  image->x1 = width;
  image->y1 = height;
  uint32_t noise = 7;
  for (int c = 0; c < 3; ++c) {
    tkw_image_comp &comp = image->components[c];
    for (int i = 0; i < comp.width * comp.height; ++i) {
      noise = noise * 1103515245u + 12345u;
      comp.samples[i] = static_cast<int32_t>((i % comp.width * 7 + i / comp.width * 5 + c * 60 + (noise >> 27)) % 256);
    }
  }
  return image;
}

struct tile_part_case {
  std::string options;
  std::vector<int> parts_per_tile;  // TNsot of each tile where it is known by hand, else empty
  ImageShape shape{40, 28, 3};
  int chroma_step = 1;  // above 1: components 1 and 2 subsampled so
};

const char *const orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

// Lists of changes for tile 0. Each ends with a change over the whole tile,
// so that every packet is sent and the last layer makes the decode lossless;
// the earlier ones overlap it in layers, resolutions or components.
const std::vector<std::string> &change_lists() {
  static const std::vector<std::string> lists = {
      "",
      " -POC T1=0,0,1,3,3,CPRL/T1=0,0,3,3,3,LRCP",
      " -POC T1=1,0,2,3,3,RPCL/T1=0,1,3,2,3,PCRL/T1=0,0,3,3,3,RLCP",
      " -POC T1=0,0,3,3,1,CPRL/T1=0,0,2,3,3,RLCP/T1=0,0,3,3,3,RPCL",
  };
  return lists;
}

std::vector<tile_part_case> combined_cases() {
  std::vector<tile_part_case> cases;
  for (const char *order : orders)
    for (const char split : {'R', 'L', 'C'})
      for (const std::string &changes : change_lists())
        for (const char *tiling : {"", " -t 24,16", " -t 24,16 -T 3,2"}) {
          const std::string base = std::string("-n 3 -r 40,10,0 -b 8,8 -c [16,16],[8,8] -p ") + order;
          // With a tile origin the image starts off the precinct grids as well.
          const ImageShape shape = std::string(tiling).find("-T") == std::string::npos
                                       ? ImageShape{40, 28, 3}
                                       : ImageShape{40, 28, 3, 8, 0, 1, 1, 5, 3};
          cases.push_back({base + " -TP " + split + changes + tiling, {}, shape});
        }
  return cases;
}

// Counts that follow from the order, the split and the precincts alone.
std::vector<tile_part_case> known_cases() {
  return {
      {"-n 3 -r 40,10,0 -p LRCP -TP R", {3 * 3}},
      {"-n 3 -r 40,10,0 -p LRCP -TP C", {3 * 3 * 3}},
      {"-n 3 -r 40,10,0 -p RLCP -TP L", {3 * 3}},
      {"-n 3 -r 40,10,0 -p CPRL -TP C", {3}},
      {"-n 3 -r 40,10,0 -p RPCL -TP R", {3}},
      {"-n 3 -r 40,10,0 -p PCRL -TP L", {3 * 3 * 3}},
      {"-n 3 -r 40,10,0 -p RPCL -TP C", {3 * 3}},
      // Precinct grids of 16 (resolutions 0 and 1) and 32 (resolution 2) on
      // the reference grid: the 16 by 16 windows over 40 x 28 are 3 x 2; at
      // resolution 2 only two of them start a precinct.
      {"-n 3 -r 40,10,0 -c [32,32],[8,8] -p RPCL -TP C", {(6 + 6 + 2) * 3}},
      // The second tile is one column wide: its two lower resolutions are empty.
      {"-n 3 -r 40,10,0 -p LRCP -TP R -t 25,28", {3 * 3, 3 * 1}, {26, 28, 3}},
      // Two changes in LRCP inside an RPCL tile, split at R: the first sends
      // layer 0 at 3 resolutions, the second only layers 1 and 2 are left.
      {"-n 3 -r 40,10,0 -p RPCL -TP R -POC T1=0,0,1,3,3,LRCP/T1=0,0,3,3,3,LRCP", {3 + 2 * 3}},
      // A change that repeats the first one entirely writes no tile-part.
      {"-n 3 -r 40,10,0 -TP L -POC T1=0,0,3,3,3,RLCP/T1=0,0,3,3,3,CPRL", {3 * 3}},
      {"-n 3 -r 40,0 -POC T1=0,0,2,3,3,RLCP/T1=0,0,2,3,3,CPRL", {1}},
  };
}

void expect_sound_tile_parts(const tile_part_case &c) {
  SCOPED_TRACE(c.options);
  ImagePtr image = c.chroma_step == 1 ? make_image(c.shape) : make_chroma_image(c.shape.width, c.shape.height, c.chroma_step);
  auto encoded = encode_with_index(image.get(), c.options);
  ASSERT_FALSE(encoded->bytes.empty()) << (encoded->log.errors.empty() ? "" : encoded->log.errors.front());
  const walked_codestream walked = codestream_walker(encoded->bytes).walk();
  ASSERT_EQ(walked.error, "");
  if (!c.parts_per_tile.empty()) {
    for (const walked_tile_part &part : walked.parts) {
      EXPECT_EQ(part.tnsot, c.parts_per_tile.at(part.tile));
    }
  }
  const tkw_codestream_info &index = encoded->index;
  for (int t = 0; t < index.tw * index.th; ++t) {
    const tkw_tile_info &tile = index.tiles[t];
    for (int p = 0; p < tile.nbparts; ++p) EXPECT_GT(tile.tile_parts[p].num_packs, 0) << "tile " << t << " part " << p;
  }
  ImagePtr decoded = decode(encoded->bytes);
  EXPECT_EQ(image_difference(image.get(), decoded.get()), "");
}

TEST(TileParts, EveryOrderSplitAndChangeListGivesExactNonEmptyTileParts) {
  for (const tile_part_case &c : combined_cases()) expect_sound_tile_parts(c);
}

// Subsampled components (by 2, and by 3, whose grids are not multiples of
// the first component's) put their precincts on other grids of the reference
// grid than the first component: the position windows follow the finest
// grid, and the windows that start no precinct are left out.
TEST(TileParts, SubsampledComponentsInThePositionOrders) {
  for (const char *order : {"RPCL", "PCRL", "CPRL"})
    for (const char split : {'R', 'L', 'C'})
      for (const char *changes : {"", " -POC T1=0,0,2,2,3,LRCP/T1=0,0,3,3,3,CPRL"}) {
        const std::string options = std::string("-n 3 -r 40,10,0 -b 8,8 -c [16,16],[8,8] -p ") + order +
                                    " -TP " + split + changes;
        for (const int step : {2, 3}) expect_sound_tile_parts({options, {}, {40, 28, 3}, step});
      }
}

TEST(TileParts, CountsFollowTheOrderTheSplitAndWhatEarlierChangesSent) {
  for (const tile_part_case &c : known_cases()) expect_sound_tile_parts(c);
}

}  // namespace

// Changes that send no packet at all would lose every packet of the tile.
// The command line refuses such changes, so the library is handed them
// directly (the first sends no layer, the second an empty range of
// resolutions) and must refuse them too, with or without tile-parts.
TEST(TileParts, ChangesThatSendNoPacketAreRefused) {
  for (const char *split : {"", " -TP R"}) {
    const std::string options = std::string("-n 3 -POC T1=0,0,1,3,3,LRCP/T1=2,0,1,3,3,RLCP") + split;
    SCOPED_TRACE(options);
    ImagePtr image = make_image({40, 28, 3});
    auto encoded = encode_image(
        image.get(),
        [&](tkw_encoder_params &p) {
          ASSERT_TRUE(apply_options(p, options, image.get()));
          p.pocs[0].layer_end = 0;
          p.pocs[1].res_end = 2;
        },
        true);
    EXPECT_FALSE(encoded->ok);
    EXPECT_TRUE(any_message_contains(encoded->log.errors, "leave out the packets of component 0 at resolution 0"));
  }
}

// Tile-parts change no rate decision: over several tiles, the first layer
// decoded alone is as good with tile-parts as without them (the tile-part
// headers cost a few bytes of each budget, far less than a decibel).
TEST(TileParts, FirstLayerOfEveryTileKeepsItsBudget) {
  ImagePtr photo = read_pnm(std::string(TEST_DATA_DIR) + "/photo-192.ppm");
  ASSERT_TRUE(photo);
  const std::string options = "-n 3 -r 20,10,5 -t 96,96";
  auto first_layer_psnr = [&](const std::string &extra) {
    std::vector<uint8_t> bytes = encode(photo.get(), options + extra);
    DecodeOptions first_layer;
    first_layer.max_layers = 1;
    ImagePtr decoded = decode(bytes, first_layer);
    return decoded && shape_difference(photo.get(), decoded.get()).empty() ? psnr(photo.get(), decoded.get()) : 0.0;
  };
  const double without = first_layer_psnr("");
  ASSERT_GT(without, 20.0);
  for (const char *split : {" -TP R", " -TP L", " -TP C"}) {
    EXPECT_NEAR(first_layer_psnr(split), without, 1.0) << split;
  }
}
