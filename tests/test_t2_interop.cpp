// Tier-2 reading of codestreams written by an independent encoder: every
// tile's packets must take exactly the tile's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "t2.h"
#include "tcd.h"
#include "test_support.h"
#include "tile_tables.h"

namespace {

// Big-endian reads over a file held in memory; reads past the end give 0.
struct ByteReader {
  const std::vector<uint8_t> &bytes;
  // Reads past the end leave this unmoved, so it does not pass the vector's size through value().
  size_t pos = 0;

  uint32_t value(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | (pos < bytes.size() ? bytes[pos++] : 0);
    return v;
  }
  // True once fewer than two bytes remain, too few for another marker.
  bool at_end() const { return pos + 2 > bytes.size(); }
};

// The main-header values that the tile tree and tier-2 need, and each tile's
// data gathered from its tile-parts. Only what these files use is read.
class Codestream {
 public:
  // The C structs are zeroed first, because the header readers set only some of their fields.
  // Parsing then runs in file order and stops at the first step that fails, leaving ok_ false.
  explicit Codestream(const std::string &path) : bytes_(read_file_bytes(path)) {
    std::memset(&image_, 0, sizeof image_);
    std::memset(&cp_, 0, sizeof cp_);
    std::memset(&tcp_, 0, sizeof tcp_);
    ByteReader in{bytes_};
    // The start-of-codestream marker must come first. The main header must be read before the
    // tile-parts because it gives the number of tiles and the parameters copied to each.
    ok_ = bytes_.size() > 4 && in.value(2) == 0xFF4F && read_main_header(in) && read_tile_parts(in);
  }

  bool ok() const { return ok_; }
  tkw_image *image() { return &image_; }
  j2k_coding_params *cp() { return &cp_; }
  std::vector<uint8_t> &tile_data(int tileno) { return tiles_[tileno]; }
  // In order of first appearance in the file. The tile builder takes an index into this list,
  // while tier-2 and tile_data() take the tile number stored in it.
  std::vector<int32_t> &present_tiles() { return present_; }

 private:
  bool read_main_header(ByteReader &in) {
    while (!in.at_end()) {
      const size_t marker_pos = in.pos;
      const uint32_t marker = in.value(2);
      if (marker == 0xFF90) {
        // Steps back onto the start-of-tile marker, since read_tile_parts() expects to read it and
        // measures the tile-part's length from it.
        in.pos = marker_pos;
        return !comps_.empty();
      }
      const size_t end = in.pos + in.value(2);
      if (marker == 0xFF51) read_siz(in);
      if (marker == 0xFF52) read_cod(in);
      if (marker == 0xFF5C) read_quantisation(in, end, -1, ccps_);
      // The component index is consumed while the arguments are evaluated, so read_quantisation()
      // starts at the style byte for QCD and QCC alike. A one-byte index is the form for images of
      // fewer than 257 components.
      if (marker == 0xFF5D) read_quantisation(in, end, static_cast<int>(in.value(1)), ccps_);
      if (marker == 0xFF53 || marker == 0xFF5F || marker == 0xFF60) return false;  // not used by these files
      in.pos = end;
    }
    return false;
  }

  void read_siz(ByteReader &in) {
    in.value(2);
    image_.x1 = static_cast<int32_t>(in.value(4));
    image_.y1 = static_cast<int32_t>(in.value(4));
    image_.x0 = static_cast<int32_t>(in.value(4));
    image_.y0 = static_cast<int32_t>(in.value(4));
    cp_.tile_width = static_cast<int32_t>(in.value(4));
    cp_.tile_height = static_cast<int32_t>(in.value(4));
    cp_.tile_origin_x = static_cast<int32_t>(in.value(4));
    cp_.tile_origin_y = static_cast<int32_t>(in.value(4));
    const int numcomps = static_cast<int>(in.value(2));
    // Both vectors get their size here, so SIZ has to precede COD and the quantisation segments,
    // which only fill in entries that already exist.
    comps_.assign(static_cast<size_t>(numcomps), tkw_image_comp{});
    ccps_.assign(static_cast<size_t>(numcomps), j2k_comp_coding_params{});
    for (tkw_image_comp &comp : comps_) {
      const uint32_t ssiz = in.value(1);
      // The low seven bits hold the depth less one and the top bit the sign: 0x07 is 8 bits
      // unsigned, 0x87 is 8 bits signed.
      comp.precision = static_cast<int32_t>((ssiz & 0x7F) + 1);
      comp.is_signed = static_cast<int32_t>(ssiz >> 7);
      comp.subsampling_x = static_cast<int32_t>(in.value(1));
      comp.subsampling_y = static_cast<int32_t>(in.value(1));
    }
    image_.numcomps = numcomps;
    image_.components = comps_.data();
    // Tiles are counted from the tile grid's origin, not the image's, and a cut last tile counts
    // too: an x1 of 100 with origin 0 and width 32 gives (100 + 31) / 32 = 4.
    cp_.tw = (image_.x1 - cp_.tile_origin_x + cp_.tile_width - 1) / cp_.tile_width;
    cp_.th = (image_.y1 - cp_.tile_origin_y + cp_.tile_height - 1) / cp_.tile_height;
    tiles_.resize(static_cast<size_t>(cp_.tw * cp_.th));
  }

  void read_cod(ByteReader &in) {
    tcp_.coding_style = static_cast<int32_t>(in.value(1));
    tcp_.prog_order = static_cast<tkw_prog_order>(in.value(1));
    tcp_.num_layers = static_cast<int32_t>(in.value(2));
    tcp_.use_mct = static_cast<int32_t>(in.value(1));
    j2k_comp_coding_params style{};
    // The file stores the number of wavelet decompositions, one less than the number of
    // resolutions: 5 becomes 6.
    style.numresolutions = static_cast<int32_t>(in.value(1)) + 1;
    // Code-block exponents are stored less two, so a 4 becomes 6, a block 64 samples wide.
    style.cblk_width_exp = static_cast<int32_t>(in.value(1)) + 2;
    style.cblk_height_exp = static_cast<int32_t>(in.value(1)) + 2;
    style.mode_switches = static_cast<int32_t>(in.value(1));
    style.reversible = in.value(1) == 1;
    // Keeps the precinct flag alone; the other style bits remain in the tile's coding_style.
    style.coding_style = tcp_.coding_style & TKW_CSTY_PRECINCTS;
    for (int r = 0; r < style.numresolutions; ++r) {
      // One byte per resolution, lowest first, with the width exponent in the low half: 0x87 is
      // 128 wide and 256 high. Without given sizes, 0xFF yields exponent 15 both ways, the
      // standard's default of 32768.
      const uint32_t size = style.coding_style ? in.value(1) : 0xFF;
      style.precinct_width_exp[r] = static_cast<int32_t>(size & 0xF);
      style.precinct_height_exp[r] = static_cast<int32_t>(size >> 4);
    }
    for (j2k_comp_coding_params &ccp : ccps_) {
      // The quantisation segments may come before or after COD. Saving these fields and putting
      // them back keeps the copy of style from wiping step sizes already read.
      const j2k_comp_coding_params quantisation = ccp;
      ccp = style;
      ccp.quant_style = quantisation.quant_style;
      ccp.guard_bits = quantisation.guard_bits;
      std::memcpy(ccp.stepsizes, quantisation.stepsizes, sizeof ccp.stepsizes);
    }
  }

  // QCD (component -1: every component) or QCC of one component.
  void read_quantisation(ByteReader &in, size_t end, int component, std::vector<j2k_comp_coding_params> &ccps) {
    const uint32_t sq = in.value(1);
    for (size_t c = 0; c < ccps.size(); ++c) {
      if (component >= 0 && static_cast<int>(c) != component) continue;
      // A fresh reader for each component, so that QCD's values can be read again from the same
      // place. The caller's position stays behind and is moved on by the caller.
      ByteReader values{bytes_, in.pos};
      j2k_comp_coding_params &ccp = ccps[c];
      // The top three bits are the guard bits and the low five the style: 0x42 gives 2 guard bits
      // and style 2.
      ccp.guard_bits = static_cast<int32_t>(sq >> 5);
      ccp.quant_style = static_cast<int32_t>(sq & 0x1F);
      for (int b = 0; values.pos < end && b < J2K_MAX_STEPSIZES; ++b) {
        if (ccp.quant_style == J2K_QUANT_NONE) {
          // Without quantisation a band has one byte, its exponent in the top five bits: 0x48
          // gives 9.
          ccp.stepsizes[b].exponent = static_cast<int32_t>(values.value(1) >> 3);
        } else {
          // Five bits of exponent, then eleven of mantissa: 0x4C00 gives exponent 9 and mantissa
          // 1024.
          const uint32_t v = values.value(2);
          ccp.stepsizes[b].exponent = static_cast<int32_t>(v >> 11);
          ccp.stepsizes[b].mantissa = static_cast<int32_t>(v & 0x7FF);
        }
      }
    }
  }

  // Quantisation segments of a tile-part header apply to that tile alone.
  bool read_tile_part_header(ByteReader &in, std::vector<j2k_comp_coding_params> &ccps) {
    for (;;) {
      const uint32_t marker = in.value(2);
      // Start of data has no length field, so the reader now stands on the first packet byte.
      if (marker == 0xFF93) return true;
      const size_t end = in.pos + in.value(2);
      if (marker == 0xFF5C) read_quantisation(in, end, -1, ccps);
      if (marker == 0xFF5D) read_quantisation(in, end, static_cast<int>(in.value(1)), ccps);
      // This also ends the loop on a truncated header, where reads past the end give marker 0.
      if (marker != 0xFF5C && marker != 0xFF5D) return false;  // not used by these files
      in.pos = end;
    }
  }

  bool read_tile_parts(ByteReader &in) {
    // Copied only after the whole main header is read, so that every tile starts from its final
    // values. The outer vector must not be resized afterwards, as comp_params points into its
    // elements.
    tile_ccps_.assign(tiles_.size(), ccps_);
    tcps_.assign(tiles_.size(), tcp_);
    tile_tables_.resize(tiles_.size());
    for (size_t t = 0; t < tiles_.size(); ++t) {
      tcps_[t].comp_params = tile_ccps_[t].data();
      tile_tables_[t].attach(tcps_[t]);
    }
    cp_.tcps = tcps_.data();
    while (!in.at_end()) {
      // The tile-part length counts from the first byte of this marker, so its position is kept to
      // find the end.
      const size_t sot = in.pos;
      const uint32_t marker = in.value(2);
      if (marker == 0xFFD9) break;
      if (marker != 0xFF90) return false;
      in.value(2);
      const uint32_t tileno = in.value(2);
      const uint32_t psot = in.value(4);
      in.value(2);
      // A length of 0, which the standard lets mean "up to the end of the codestream", is refused
      // here.
      if (tileno >= tiles_.size() || psot == 0 || sot + psot > bytes_.size()) return false;
      if (!read_tile_part_header(in, tile_ccps_[tileno])) return false;
      if (tiles_[tileno].empty()) present_.push_back(static_cast<int32_t>(tileno));
      // Appends only what follows the tile-part header, so a tile split over several tile-parts
      // becomes one unbroken run of packets in file order.
      tiles_[tileno].insert(tiles_[tileno].end(), bytes_.begin() + static_cast<long>(in.pos),
                            bytes_.begin() + static_cast<long>(sot + psot));
      in.pos = sot + psot;
    }
    // Set after the loop, because push_back may move the list's storage.
    cp_.tile_list = present_.data();
    cp_.tile_list_count = static_cast<int32_t>(present_.size());
    return !present_.empty();
  }

  std::vector<uint8_t> bytes_;
  bool ok_ = false;
  // This and cp_ hold pointers into the vectors below, so a copied Codestream would still point
  // into the one it was copied from.
  tkw_image image_;
  std::vector<tkw_image_comp> comps_;
  j2k_coding_params cp_;
  j2k_tile_coding_params tcp_;
  std::vector<j2k_tile_coding_params> tcps_;
  std::vector<TileTables> tile_tables_;
  std::vector<j2k_comp_coding_params> ccps_;
  std::vector<std::vector<j2k_comp_coding_params>> tile_ccps_;
  std::vector<std::vector<uint8_t>> tiles_;
  std::vector<int32_t> present_;
};

TEST(Tier2Interop, PacketsOfIndependentCodestreamsTakeExactlyTheTileData) {
  // v03: RPCL, 3 layers, SOP and EPH, 128 x 128 tiles (the first two of six);
  // v06: image origin 3,5 with 32 x 32 tiles, tile-part QCC; v07: every code-block mode switch;
  // v10: irreversible CPRL with 96 x 96 tiles.
  for (const char *name : {"v03-two-tiles.jpc", "v06.jpc", "v07.jpc", "v10.jpc"}) {
    SCOPED_TRACE(name);
    Codestream stream(std::string(TEST_DATA_DIR) + "/interop/" + name);
    ASSERT_TRUE(stream.ok());
    tkw_codec codec{};
    MessageLog log;
    log.attach(&codec);
    tcd_coder *tcd = tcd_create_coder(&codec);
    ASSERT_EQ(tcd_build_decode_grid(tcd, stream.image(), stream.cp()), 1);
    t2_coder *t2 = t2_create(&codec, stream.image(), stream.cp());
    for (size_t i = 0; i < stream.present_tiles().size(); ++i) {
      const int tileno = stream.present_tiles()[i];
      // Takes the position in the tile list, unlike the tier-2 call below, which takes the tile
      // number.
      ASSERT_EQ(tcd_build_decode_tile(tcd, stream.image(), stream.cp(), static_cast<int>(i), nullptr), 1);
      // No valid resolution index is -1, so the check after the read can pass only if reading the
      // packets set the field.
      for (int c = 0; c < stream.image()->numcomps; ++c) stream.image()->components[c].resolutions_decoded = -1;
      std::vector<uint8_t> &data = stream.tile_data(tileno);
      EXPECT_EQ(
          t2_read_packets(t2, data.data(), static_cast<int>(data.size()), tileno, tcd->tile, nullptr),
          static_cast<int>(data.size()))
          << "tile " << tileno;
      // The highest index is one less than the count: 6 resolutions end at 5. Tile 0's parameters
      // serve for every tile because tile-part headers change only quantisation here.
      for (int c = 0; c < stream.image()->numcomps; ++c)
        EXPECT_EQ(stream.image()->components[c].resolutions_decoded,
                  stream.cp()->tcps[0].comp_params[c].numresolutions - 1);
      tcd_release_decode_tile(tcd, static_cast<int>(i));
    }
    t2_destroy(t2);
    tcd_release_decode_grid(tcd);
    tcd_destroy_coder(tcd);
    EXPECT_TRUE(log.errors.empty());
    EXPECT_TRUE(log.warnings.empty());
  }
}

// Random bytes anywhere in the tiles of independent codestreams: every read
// ends with the bytes it took or a failure, never a fault.
TEST(Tier2Interop, MutatedTilesFailWithoutFaults) {
  // A fixed seed repeats the same mutations on every run, so a failing trial can be reproduced.
  std::mt19937 rng(99);
  for (const char *name : {"v06.jpc", "v10.jpc", "v03-two-tiles.jpc"}) {
    SCOPED_TRACE(name);
    Codestream stream(std::string(TEST_DATA_DIR) + "/interop/" + name);
    ASSERT_TRUE(stream.ok());
    tkw_codec codec{};
    MessageLog log;
    log.attach(&codec);
    // Shared by all trials of a stream, so each read also follows whatever an earlier failed one
    // left in the coder; the tile tree is built anew each time.
    t2_coder *t2 = t2_create(&codec, stream.image(), stream.cp());
    int failures = 0;
    constexpr int TRIALS = 200;
    for (int trial = 0; trial < TRIALS; ++trial) {
      const size_t i = rng() % stream.present_tiles().size();
      const int tileno = stream.present_tiles()[i];
      // A copy, so damage does not build up from trial to trial.
      std::vector<uint8_t> data = stream.tile_data(tileno);
      // Makes 1 to 8 writes; some may hit the same byte or leave its value unchanged.
      for (int m = 1 + static_cast<int>(rng() % 8); m > 0; --m) data[rng() % data.size()] = static_cast<uint8_t>(rng());
      tcd_coder *tcd = tcd_create_coder(&codec);
      ASSERT_EQ(tcd_build_decode_grid(tcd, stream.image(), stream.cp()), 1);
      ASSERT_EQ(tcd_build_decode_tile(tcd, stream.image(), stream.cp(), static_cast<int>(i), nullptr), 1);
      const int n =
          t2_read_packets(t2, data.data(), static_cast<int>(data.size()), tileno, tcd->tile, nullptr);
      // Damage need not be detected, as changed bytes can still parse as packets. Such a read must
      // not claim more bytes than it was given.
      if (n == TCD_PACKETS_DO_NOT_FIT)
        ++failures;
      else
        EXPECT_LE(n, static_cast<int>(data.size()));
      tcd_release_decode_grid(tcd);
      tcd_destroy_coder(tcd);
    }
    t2_destroy(t2);
    // Shows that the mutations do reach the failure paths; without it, reads that accept
    // everything would pass.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
