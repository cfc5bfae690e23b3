// Coding parameters and an image for one tile, built in memory for the
// packet iterator and tier-2 tests.
#ifndef TARNWICK_TESTS_PI_FIXTURE_H
#define TARNWICK_TESTS_PI_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "j2k.h"
#include "pi.h"
#include "tile_tables.h"

struct TileSetup {
  struct Component {
    int dx = 1, dy = 1;
    int numresolutions = 3;
    // Precinct exponents from the lowest resolution up; empty = no precinct sizes.
    std::vector<int> precinct_exps;
  };
  int x0 = 0, y0 = 0, x1 = 8, y1 = 8;
  int num_layers = 2;
  tkw_prog_order order = TKW_PROG_LRCP;
  int coding_style = 0;
  std::vector<Component> comps;
  // Progression changes: res_start, comp_start, layer_end, res_end, comp_end, order.
  struct Change {
    int res_start, comp_start, layer_end, res_end, comp_end;
    tkw_prog_order order;
  };
  std::vector<Change> changes;
};

// Owns the records that the iterator and tier-2 read; one tile covering the image.
class TileParams {
 public:
  explicit TileParams(const TileSetup &setup) : comps_(setup.comps.size()), ccps_(setup.comps.size()) {
    std::memset(&image_, 0, sizeof image_);
    std::memset(&cp_, 0, sizeof cp_);
    std::memset(&tcp_, 0, sizeof tcp_);
    std::memset(comps_.data(), 0, comps_.size() * sizeof(tkw_image_comp));
    std::memset(ccps_.data(), 0, ccps_.size() * sizeof(j2k_comp_coding_params));
    image_.x0 = setup.x0;
    image_.y0 = setup.y0;
    image_.x1 = setup.x1;
    image_.y1 = setup.y1;
    image_.numcomps = static_cast<int32_t>(setup.comps.size());
    image_.components = comps_.data();
    cp_.tw = cp_.th = 1;
    cp_.tile_width = setup.x1;
    cp_.tile_height = setup.y1;
    cp_.tcps = &tcp_;
    tables_.attach(tcp_);
    tcp_.num_layers = setup.num_layers;
    tcp_.prog_order = setup.order;
    tcp_.coding_style = setup.coding_style;
    tcp_.comp_params = ccps_.data();
    for (size_t c = 0; c < setup.comps.size(); ++c) {
      const TileSetup::Component &in = setup.comps[c];
      comps_[c].subsampling_x = in.dx;
      comps_[c].subsampling_y = in.dy;
      comps_[c].precision = 8;
      ccps_[c].numresolutions = in.numresolutions;
      ccps_[c].cblk_width_exp = ccps_[c].cblk_height_exp = 6;
      ccps_[c].coding_style = in.precinct_exps.empty() ? 0 : TKW_CSTY_PRECINCTS;
      for (int r = 0; r < TKW_MAX_RESOLUTIONS; ++r) {
        const bool given = r < static_cast<int>(in.precinct_exps.size());
        ccps_[c].precinct_width_exp[r] = ccps_[c].precinct_height_exp[r] = given ? in.precinct_exps[r] : 15;
      }
    }
    for (size_t k = 0; k < setup.changes.size(); ++k) {
      const TileSetup::Change &change = setup.changes[k];
      tkw_poc &poc = tcp_.pocs[k];
      poc.res_start = change.res_start;
      poc.comp_start = change.comp_start;
      poc.layer_end = change.layer_end;
      poc.res_end = change.res_end;
      poc.comp_end = change.comp_end;
      poc.prog_order = poc.prog_order_used = change.order;
    }
    tcp_.pocs_on = setup.changes.empty() ? 0 : 1;
    tcp_.last_poc = setup.changes.empty() ? 0 : static_cast<int32_t>(setup.changes.size()) - 1;
  }
  // The encoder's tile takes an own copy of its rate table while coded.
  ~TileParams() { j2k_tile_params_release(&tcp_); }
  TileParams(const TileParams &) = delete;
  TileParams &operator=(const TileParams &) = delete;

  tkw_image *image() { return &image_; }
  j2k_coding_params *cp() { return &cp_; }
  j2k_tile_coding_params *tcp() { return &tcp_; }
  j2k_comp_coding_params *ccp(int c) { return &ccps_[c]; }

 private:
  tkw_image image_;
  std::vector<tkw_image_comp> comps_;
  j2k_coding_params cp_;
  j2k_tile_coding_params tcp_;
  TileTables tables_;
  std::vector<j2k_comp_coding_params> ccps_;
};

// Position of the split letter in an order's name; 3 (no cut) without a split.
inline int split_position(tkw_prog_order order, char split) {
  return split != 0 ? static_cast<int>(std::string(j2k_prog_order_name(order)).find(split)) : 3;
}

// Tile-parts of one change as the codestream encoder counts them: the
// iterator's windows up to the split letter (1 without a split). element is
// the change's element of an encoding iterator, span its record.
inline int tile_part_count(const pktiter *element, const tkw_poc &span, char split) {
  if (split == 0) return 1;
  const int split_pos = split_position(span.prog_order_used, split);
  return static_cast<int>(pktiter_count_windows(element, &span, split_pos, INT32_MAX));
}

#endif
