// The tables a hand-made tile record points at, held by the test: layer
// rates and distortions and progression changes (component records stay the
// test's own arrays).
#ifndef TARNWICK_TESTS_TILE_TABLES_H
#define TARNWICK_TESTS_TILE_TABLES_H

#include <array>

#include "j2k.h"

struct TileTables {
  std::array<float, TKW_MAX_LAYERS> layer_rates{};
  std::array<float, TKW_MAX_LAYERS> layer_distortions{};
  std::array<tkw_poc, TKW_MAX_POCS> pocs{};

  void attach(j2k_tile_coding_params &tcp) {
    tcp.layer_rates = layer_rates.data();
    tcp.layer_distortions = layer_distortions.data();
    tcp.pocs = pocs.data();
  }
};

#endif
