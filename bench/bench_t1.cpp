// Tier-1 speed on the code-blocks of a real photo: the three components of a
// 2048 x 2048 picture, each through a reversible 5-3 wavelet of six
// resolutions, cut into 64 x 64 code-blocks. Reported in samples per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dwt.h"
#include "t1.h"
#include "tarnwick.h"

namespace {

constexpr int kSize = 2048;
constexpr int kResolutions = 6;
constexpr int kBlockExp = 6;

// The three planes of the photo, level-shifted; empty when it cannot be read.
std::vector<std::vector<int32_t>> read_photo() {
  std::vector<std::vector<int32_t>> planes;
  FILE *f = std::fopen(bench_image_path().c_str(), "rb");
  if (f == nullptr) return planes;
  int w = 0, h = 0, maxval = 0;
  // The header must match exactly: a comment line in it, another size or another depth yields no
  // planes. The fgetc consumes the one whitespace byte between the maximum value and the samples.
  if (std::fscanf(f, "P6 %d %d %d", &w, &h, &maxval) == 3 && w == kSize && h == kSize && maxval == 255 &&
      std::fgetc(f) != EOF) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size()) {
      // The planes are created only after a complete read, so a truncated file also returns the
      // empty result that callers test for.
      planes.assign(3, std::vector<int32_t>(static_cast<size_t>(w) * h));
      // Samples are interleaved, so byte 7 goes to plane 1, position 2. Subtracting 128 centres
      // the range on zero.
      for (size_t i = 0; i < rgb.size(); ++i) planes[i % 3][i / 3] = rgb[i] - 128;
    }
  }
  std::fclose(f);
  return planes;
}

// One tile-component of the photo with its resolutions, bands, one precinct
// per band and 64 x 64 code-blocks.
struct Component {
  // tilec and the bands point into these vectors, so they must keep their size once the
  // constructor has taken the addresses, and the object must not be copied.
  std::vector<int32_t> cells;
  std::vector<tcd_res> resolutions = std::vector<tcd_res>(kResolutions);
  std::vector<tcd_prec> precincts;
  tcd_tilec tilec{};

  explicit Component(const std::vector<int32_t> &plane) : cells(plane) {
    tilec.x1 = tilec.y1 = kSize;
    tilec.numresolutions = kResolutions;
    tilec.resolutions = resolutions.data();
    tilec.data = cells.data();
    // Each resolution has three slots, indexed 3 * r + b. Resolution 0 uses just the first; its
    // other two stay zeroed and so count no code-blocks.
    precincts.resize(3 * kResolutions);
    for (int r = 0; r < kResolutions; ++r) {
      tcd_res &res = resolutions[r];
      const int side = kSize >> (kResolutions - 1 - r);
      res.x1 = res.y1 = side;
      res.pw = res.ph = 1;
      res.numbands = r == 0 ? 1 : 3;
      // Above resolution 0 the bands are half the resolution's side: r = 1 has side 128 and bands
      // of 64, r = 5 has side 2048 and bands of 1024.
      const int band_side = r == 0 ? side : side / 2;
      for (int b = 0; b < res.numbands; ++b) {
        tcd_band &band = res.bands[b];
        band.x1 = band.y1 = band_side;
        band.orient = r == 0 ? 0 : b + 1;
        band.stepsize = 1.0f;
        band.precincts = &precincts[3 * r + b];
        tcd_prec &prec = *band.precincts;
        prec.x1 = prec.y1 = band_side;
        // Rounds up to whole code-blocks: a band of 1024 gives 16 each way, one of 64 gives 1.
        prec.cw = prec.ch = (band_side + (1 << kBlockExp) - 1) >> kBlockExp;
      }
    }
  }
  template <typename Visit>
  void each_block(Visit visit) {
    for (int r = 0; r < kResolutions; ++r) {
      for (int b = 0; b < resolutions[r].numbands; ++b) {
        tcd_prec &prec = precincts[3 * r + b];
        for (int k = 0; k < prec.cw * prec.ch; ++k) {
          // Blocks are numbered row by row within the precinct, and coordinates are relative to
          // the band. With cw = 16, k = 17 is column 1, row 1, so x0 = y0 = 64.
          const int x0 = (k % prec.cw) << kBlockExp;
          const int y0 = (k / prec.cw) << kBlockExp;
          visit(prec, k, x0, y0, std::min(x0 + (1 << kBlockExp), prec.x1), std::min(y0 + (1 << kBlockExp), prec.y1));
        }
      }
    }
  }
};

// Owns everything the tier-1 encoder reaches through tile and tcp. Components sit behind
// unique_ptr so that the vector can grow without moving them.
struct EncodedPhoto {
  std::vector<std::unique_ptr<Component>> comps;
  std::vector<tcd_tilec> tilecs;
  std::vector<std::vector<tcd_cblk_enc>> blocks;
  tcd_tile tile{};
  j2k_tile_coding_params tcp{};
  std::vector<j2k_comp_coding_params> tccps = std::vector<j2k_comp_coding_params>(3);

  explicit EncodedPhoto(const std::vector<std::vector<int32_t>> &planes) {
    for (const auto &plane : planes) {
      // Component copies the plane because the wavelet works in place and the shared photo must
      // stay unchanged for other benchmarks.
      comps.push_back(std::make_unique<Component>(plane));
      dwt_forward_53(&comps.back()->tilec);
    }
    // These are shallow copies in one contiguous array, as tile.comps needs; their cells and
    // resolutions still belong to comps.
    for (auto &c : comps) tilecs.push_back(c->tilec);
    // One list per precinct slot, 3 * 3 * 6 = 54 in all. The lists are sized before their
    // addresses go into the precincts, and must not be resized afterwards.
    blocks.resize(comps.size() * 3 * kResolutions);
    for (size_t c = 0; c < comps.size(); ++c) {
      for (size_t p = 0; p < comps[c]->precincts.size(); ++p) {
        tcd_prec &prec = comps[c]->precincts[p];
        std::vector<tcd_cblk_enc> &list = blocks[c * 3 * kResolutions + p];
        list.resize(static_cast<size_t>(prec.cw) * prec.ch);
        prec.cblks.enc = list.data();
      }
      comps[c]->each_block([&](tcd_prec &prec, int k, int x0, int y0, int x1, int y1) {
        tcd_cblk_enc &cblk = prec.cblks.enc[k];
        cblk.x0 = x0;
        cblk.y0 = y0;
        cblk.x1 = x1;
        cblk.y1 = y1;
      });
      tccps[c].reversible = 1;
      tccps[c].numresolutions = kResolutions;
    }
    tile.numcomps = static_cast<int32_t>(comps.size());
    tile.comps = tilecs.data();
    tcp.comp_params = tccps.data();
  }
  ~EncodedPhoto() {
    for (auto &list : blocks) {
      for (tcd_cblk_enc &cblk : list) {
        // The block's allocation starts two bytes before data, so that address is the one to free.
        // A block that was never encoded still has null here.
        if (cblk.data != nullptr) qrlmem_free(cblk.data - 2);
        qrlmem_free(cblk.passes);
      }
    }
  }
  int encode() {
    for (int c = 0; c < tile.numcomps; ++c) {
      if (!t1_encode_tile_component(nullptr, &tile, &tcp, c)) return 0;
    }
    return 1;
  }

  // Hands every code-block's bytes to the decoder side of component c, as
  // one segment (the default mode has a single codeword).
  void prepare_decoder(size_t c, Component *out) {
    for (size_t p = 0; p < out->precincts.size(); ++p) {
      tcd_prec &prec = out->precincts[p];
      const std::vector<tcd_cblk_enc> &list = blocks[c * 3 * kResolutions + p];
      // The zeroed array matters for blocks without passes: they keep a null data pointer, zero
      // length and no segments.
      prec.cblks.dec =
          static_cast<tcd_cblk_dec *>(qrlmem_calloc(static_cast<int32_t>(list.size()), sizeof(tcd_cblk_dec)));
      for (size_t k = 0; k < list.size(); ++k) {
        const tcd_cblk_enc &enc = list[k];
        tcd_cblk_dec &dec = prec.cblks.dec[k];
        dec.x0 = enc.x0;
        dec.y0 = enc.y0;
        dec.x1 = enc.x1;
        dec.y1 = enc.y1;
        dec.numbps = enc.numbps;
        // Without passes there is no last entry to take the length from; the index below would be
        // -1.
        if (enc.passes_coded == 0) continue;
        // A pass's rate counts the bytes up to its end, so the last coded pass gives the length of
        // the whole codeword.
        dec.len = enc.passes[enc.passes_coded - 1].rate;
        dec.data = static_cast<uint8_t *>(qrlmem_malloc(dec.len));
        std::memcpy(dec.data, enc.data, dec.len);
        dec.segs = static_cast<tcd_seg *>(qrlmem_calloc(1, sizeof(tcd_seg)));
        // The segment refers to the block's data pointer by address, so dec must stay where it is
        // in the array.
        dec.segs[0] = tcd_seg{&dec.data, 0, enc.passes_coded, dec.len, 109, 0, 0};
        dec.seg_count = 1;
      }
    }
  }
};

const std::vector<std::vector<int32_t>> &photo() {
  // The file is read once, at the first call, and a failed read is remembered as the empty result
  // too.
  static const std::vector<std::vector<int32_t>> planes = read_photo();
  return planes;
}

void BM_EncodePhotoCodeBlocks(benchmark::State &state) {
  if (photo().empty()) {
    state.SkipWithError("photo not readable");
    return;
  }
  // Built before the loop so that the wavelet and the block layout are not timed.
  EncodedPhoto encoded(photo());
  for (auto _ : state) {
    if (!encoded.encode()) state.SkipWithError("encode failed");
  }
  state.SetItemsProcessed(state.iterations() * 3 * kSize * kSize);
}

void BM_DecodePhotoCodeBlocks(benchmark::State &state) {
  if (photo().empty()) {
    state.SkipWithError("photo not readable");
    return;
  }
  EncodedPhoto encoded(photo());
  encoded.encode();
  std::vector<std::unique_ptr<Component>> targets;
  // The decoder gets components of its own, since the encoder's precincts carry the encoder's
  // block lists.
  for (const auto &plane : photo()) targets.push_back(std::make_unique<Component>(plane));
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t c = 0; c < targets.size(); ++c) encoded.prepare_decoder(c, targets[c].get());
    state.ResumeTiming();
    for (size_t c = 0; c < targets.size(); ++c) {
      j2k_comp_coding_params &tccp = encoded.tccps[c];
      if (!t1_decode_tile_component(nullptr, &targets[c]->tilec, &tccp)) state.SkipWithError("decode failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 3 * kSize * kSize);
}

}  // namespace

BENCHMARK(BM_EncodePhotoCodeBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoCodeBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
