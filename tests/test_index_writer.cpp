/*
 * Writes a small hand-made codestream index to a text file and compares the text with what is
 * expected. A fixture holds the index and the rows it points to; a helper writes it, checks the
 * message on stderr and returns the file's contents. The tests then change single fields of the
 * fixture to bring in the optional columns, shorten the packet list or have the write refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "index_writer.h"
#include "test_support.h"

namespace {

// One tile, one component with one decomposition level (two resolutions of
// one precinct each), two layers: four packets.
struct SmallIndex {
  tkw_codestream_info info{};
  tkw_tile_info tile{};
  // In the order start, header end, end, first packet, packet count, as the expected listing
  // shows.
  std::vector<tkw_tile_part_info> parts{{0, 20, 99, 0, 4}};
  std::vector<tkw_packet_info> packets{{21, 30, 40, 1.5}, {41, 45, 50, 0.5}, {51, 60, 70, 0.25}, {71, 80, 99, 0.125}};
  int levels[1] = {1};
  std::vector<tkw_marker_info> markers{{0xff4f, 0, 2}, {0xff51, 4, 41}};

  // The index points into the members of this same object, so a copied SmallIndex would still
  // refer to the rows of the original. Tests therefore build one in place and edit it there.
  SmallIndex() {
    info.image_width = 16;
    info.image_height = 8;
    info.prog_order = TKW_PROG_LRCP;
    info.tile_width = 16;
    info.tile_height = 8;
    info.tw = info.th = 1;
    info.numcomps = 1;
    info.num_layers = 2;
    info.decomposition_levels = levels;
    info.main_header_end = 19;
    info.codestream_size = 102;
    tile.nbparts = 1;
    tile.tile_parts = parts.data();
    tile.end_header = 20;
    tile.end_pos = 99;
    for (int r = 0; r < 2; ++r) {
      tile.pw[r] = tile.ph[r] = 1;
      // Exponent 15 is printed as a precinct side of 2^15 = 32768.
      tile.precinct_width_exp[r] = tile.precinct_height_exp[r] = 15;
    }
    tile.packets = packets.data();
    tile.packet_capacity = static_cast<int>(packets.size());
    info.tiles = &tile;
  }
};

// Stderr is captured around the write so that the message can be tied to the status: the success
// line for 0, silence for any other result.
std::string write_and_read(const tkw_codestream_info &info, int *status) {
  const std::string path = make_temp_dir() + "/index.txt";
  testing::internal::CaptureStderr();
  *status = tool_write_index_file(&info, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), *status == 0 ? "Generated index file " + path + "\n" : "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The packet rows do carry distortions here, yet no such column is expected: tile.disto and
// max_disto are 0. With marker_count 0 the marker list is missing too.
TEST(IndexWriter, DecodedIndexHasNoOptionalColumns) {
  SmallIndex idx;
  int status = -1;
  const std::string text = write_and_read(idx.info, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text,
            "16 8\n0\n16 8\n1 1\n1\n2\n1\n[32768,32768] [32768,32768] \n0\n19\n102\n"
            "\nINFO ON TILES\ntileno start_pos  end_hd  end_tile   nbparts\n"
            "   0         0        20        99         1\n"
            "\nTILE 0 DETAILS\n"
            "part_nb tileno  start_pack num_packs  start_pos end_tph_pos   end_pos\n"
            "   0         0           0         4          0          20        99\n"
            "LRCP\npack_nb tileno layno resno compno precno start_pos end_ph_pos end_pos\n"
            "   0      0       0     0      0       0        21         30      40\n"
            "   1      0       0     1      0       0        41         45      50\n"
            "   2      0       1     0      0       0        51         60      70\n"
            "   3      0       1     1      0       0        71         80      99\n");
}

TEST(IndexWriter, EncodedIndexWithDistortionAndMarkers) {
  SmallIndex idx;
  idx.info.prog_order = TKW_PROG_RLCP;
  // 2.375 is also the sum of the four packet distortions, 1.5 + 0.5 + 0.25 + 0.125. Divided by 128
  // pixels it gives the 1.855469e-02 of the tile row.
  idx.tile.disto = 2.375;
  idx.tile.nbpix = 128;
  idx.info.max_disto = 1.5;
  idx.info.marker_count = 2;
  idx.info.markers = idx.markers.data();
  int status = -1;
  const std::string text = write_and_read(idx.info, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("tileno start_pos  end_hd  end_tile   nbparts         disto     nbpix  disto/nbpix\n"
                      "   0         0        20        99         1 2.375000e+00       128 1.855469e-02\n"),
            std::string::npos);
  // The RLCP heading carries its own line break, so " disto" stands alone.
  EXPECT_NE(text.find("RLCP\npack_nb tileno resno layno compno precno start_pos end_ph_pos end_pos\n disto\n"
                      "   0      0     0       0      0      0        21          30      40 1.500000e+00\n"),
            std::string::npos);
  EXPECT_NE(text.find("1.500000e+00\n2.37500000e+00\n\nMARKER LIST\n2\ntype\tstart_pos    length\n"
                      "FF4F\t        0         2\nFF51\t        4        41\n"),
            std::string::npos);
}

TEST(IndexWriter, PacketListingStopsAtTheRowsHeld) {
  SmallIndex idx;
  // The tile-part still claims four packets, but the rows held must bound the listing: row 1 is
  // printed and row 2 is not.
  idx.tile.packet_capacity = 2;
  int status = -1;
  const std::string text = write_and_read(idx.info, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("   1      0       0     1      0       0"), std::string::npos);
  EXPECT_EQ(text.find("   2      0       1     0"), std::string::npos);
}

TEST(IndexWriter, RefusalsAndThePrivateName) {
  SmallIndex idx;
  // The private name gives success even with a null index, while an ordinary path with a null
  // index is refused.
  EXPECT_EQ(tool_write_index_file(nullptr, JPWL_PRIVATE_INDEX_NAME), 0);
  EXPECT_EQ(tool_write_index_file(nullptr, "/tmp/never-written.txt"), 1);
  // An index without tile rows is refused as well, although its other fields are filled in.
  idx.info.tiles = nullptr;
  EXPECT_EQ(tool_write_index_file(&idx.info, "/tmp/never-written.txt"), 1);
  idx.info.tiles = &idx.tile;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool_write_index_file(&idx.info, "/nonexistent-dir/index.txt"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to open index file [/nonexistent-dir/index.txt] for writing\n");
}

}  // namespace
