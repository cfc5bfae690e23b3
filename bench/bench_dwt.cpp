// Wavelet transform speed on one 2048 x 2048 plane with six resolutions,
// reported in samples per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dwt.h"

namespace {

constexpr int kSize = 2048;
constexpr int kResolutions = 6;

// tilec holds raw pointers into resolutions and cells, so neither vector may be resized after
// construction, and a copied Plane would still point at the first one's storage.
struct Plane {
  std::vector<tcd_res> resolutions = std::vector<tcd_res>(kResolutions);
  std::vector<int32_t> cells = std::vector<int32_t>(static_cast<size_t>(kSize) * kSize);
  std::vector<int32_t> original;
  tcd_tilec tilec{};

  Plane() {
    tilec.x1 = tilec.y1 = kSize;
    tilec.numresolutions = kResolutions;
    for (int r = 0; r < kResolutions; ++r) {
      // The side halves with each lower resolution: r = 5 gives 2048, r = 4 gives 1024, down to 64
      // at r = 0.
      const int side = kSize >> (kResolutions - 1 - r);
      resolutions[r].x1 = resolutions[r].y1 = side;
    }
    tilec.resolutions = resolutions.data();
    tilec.data = cells.data();
    uint32_t seed = 1;
    for (int32_t &c : cells) {
      // The fixed seed gives the same cells on every run; the top byte minus 128 spans -128 to
      // 127.
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<int32_t>(seed >> 24) - 128;
    }
  }
  // Turns the cells into single-precision values, as tier-1 decoding leaves them.
  void to_floats() {
    for (int32_t &c : cells) {
      const float v = static_cast<float>(c);
      std::memcpy(&c, &v, 4);
    }
  }
  void keep() { original = cells; }
  // Copies into the existing storage, so tilec.data stays valid; keep() must have run first.
  void restore() { std::memcpy(cells.data(), original.data(), cells.size() * 4); }
};

template <typename Run>
void run_bench(benchmark::State &state, Plane &plane, Run run) {
  plane.keep();
  for (auto _ : state) {
    // The transforms overwrite their input, so each iteration starts from the saved cells, and the
    // copy is left out of the timing.
    state.PauseTiming();
    plane.restore();
    state.ResumeTiming();
    run(&plane.tilec);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

void BM_Forward53(benchmark::State &state) {
  Plane plane;
  run_bench(state, plane, [](tcd_tilec *t) { dwt_forward_53(t); });
}

void BM_Forward97(benchmark::State &state) {
  Plane plane;
  run_bench(state, plane, [](tcd_tilec *t) { dwt_forward_97(t); });
}

void BM_Inverse53(benchmark::State &state) {
  Plane plane;
  dwt_forward_53(&plane.tilec);
  run_bench(state, plane, [](tcd_tilec *t) { dwt_inverse_53(t, kResolutions); });
}

void BM_Inverse97(benchmark::State &state) {
  Plane plane;
  dwt_forward_97(&plane.tilec);
  // The conversion reads integers, so it must follow the forward transform, and it precedes
  // run_bench so that the saved cells are the floats.
  plane.to_floats();
  run_bench(state, plane, [](tcd_tilec *t) { dwt_inverse_97(t, kResolutions); });
}

}  // namespace

BENCHMARK(BM_Forward53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
