// Tile encoding: on a tile's first tile-part the samples are shifted and
// transformed, every code-block is coded by tier-1 and the quality layers are
// formed; every tile-part then takes its packets from tier-2.
#include <atomic>
#include <cstdint>

#include "dwt.h"
#include "event.h"
#include "int_math.h"
#include "mct.h"
#include "t1.h"
#include "t2.h"
#include "tarnwick.h"
#include "threads.h"
#include "tcd.h"
#include "tcd_encoder.h"
#include "timer.h"

namespace {

// Rows of samples copied by one task.
constexpr int64_t kRowsPerTask = 8;

int32_t precincts_of(const tcd_tilec *tilec) {
  int32_t count = 0;
  for (int resno = 0; resno < tilec->numresolutions; ++resno)
    count += tilec->resolutions[resno].pw * tilec->resolutions[resno].ph;
  return count;
}

// Fills the tile's index row with component 0's precinct grid and room for every packet.
bool start_tile_index(tcd_coder *tcd, tkw_codestream_info *cstr_info) {
  const tcd_tilec *tilec = &tcd->tile->comps[0];
  const j2k_comp_coding_params *tccp = &tcd->tcp->comp_params[0];
  for (int resno = 0; resno < tilec->numresolutions; ++resno)
    j2k_index_resolution(cstr_info, tcd->tileno, resno, tilec->resolutions[resno].pw, tilec->resolutions[resno].ph,
                         tccp->precinct_width_exp[resno], tccp->precinct_height_exp[resno]);
  return j2k_index_reserve_packets(cstr_info, tcd->tileno, tcd_packet_row_capacity(tcd->tile, tcd->tcp));
}

// Where the rows of a tile-component lie in its image plane and how a sample
// becomes a cell: level-shifted, and on the irreversible path carrying 11
// fractional bits. Rows of a plane are the component's width apart (for
// images made by the readers that is ceil_div(x1 - x0, subsampling_x)); the
// plane's first sample lies at ceil_div(x0, subsampling_x), ceil_div(y0,
// subsampling_y).
struct plane_rows {
  const int32_t *first;  // the sample at the tile-component's top-left corner
  int64_t stride;
  int32_t adjust;
  int shift;  // fractional bits of the cells
  int width;
};

plane_rows plane_rows_of(const tcd_coder *tcd, int compno) {
  const tkw_image *image = tcd->image;
  const tkw_image_comp *comp = &image->components[compno];
  const tcd_tilec *tilec = &tcd->tile->comps[compno];
  const int64_t ox = ceil_div(image->x0, comp->subsampling_x);
  const int64_t oy = ceil_div(image->y0, comp->subsampling_y);
  return {comp->samples + (tilec->y0 - oy) * comp->width + (tilec->x0 - ox), comp->width,
          comp->is_signed ? 0 : 1 << (comp->precision - 1),
          tcd->tcp->comp_params[compno].reversible == 1 ? 0 : 11, tilec->x1 - tilec->x0};
}

// Row y (from the tile-component's top) of the plane into the cells, modulo 2^32.
void copy_row(const plane_rows &rows, int64_t y, int32_t *cells) {
  const int32_t *src = rows.first + y * rows.stride;
  const auto adjust = static_cast<uint32_t>(rows.adjust);
  for (int x = 0; x < rows.width; ++x)
    cells[x] = static_cast<int32_t>((static_cast<uint32_t>(src[x]) - adjust) << rows.shift);
}

int32_t *cell_row(const tcd_tilec *tilec, int64_t y) { return tilec->data + y * (tilec->x1 - tilec->x0); }

void copy_component(tcd_coder *tcd, int compno) {
  const plane_rows rows = plane_rows_of(tcd, compno);
  const tcd_tilec *tilec = &tcd->tile->comps[compno];
  threads_for_each_of_cells(tcd_cell_count(*tilec), 0, tilec->y1 - tilec->y0, kRowsPerTask,
                            [&](int64_t y) { copy_row(rows, y, cell_row(tilec, y)); });
}

// The first three components' rows y through a transform that takes the
// level shift and the fractional bits in the same pass.
void transform_rows(const plane_rows rows[3], const tcd_tilec *tilecs, int64_t y,
                    void (*transform)(const int32_t *const *, const int32_t *, const int *, int32_t *const *, int)) {
  const int32_t *samples[3];
  int32_t *cells[3];
  int32_t levels[3];
  int shifts[3];
  for (int c = 0; c < 3; ++c) {
    samples[c] = rows[c].first + y * rows[c].stride;
    cells[c] = cell_row(&tilecs[c], y);
    levels[c] = rows[c].adjust;
    shifts[c] = rows[c].shift;
  }
  transform(samples, levels, shifts, cells, rows[0].width);
}

// The first three components with the component transform, in one pass over
// each row of the planes: the encoder admits the transform only for three
// components of one subsampling, whose tile-components have one size.
void copy_transformed_components(tcd_coder *tcd) {
  const tcd_tilec *tilecs = tcd->tile->comps;
  const plane_rows rows[3] = {plane_rows_of(tcd, 0), plane_rows_of(tcd, 1), plane_rows_of(tcd, 2)};
  const auto transform =
      tcd->tcp->comp_params[0].reversible != 0 ? mct_forward_rct_from_samples : mct_forward_ict_from_samples;
  threads_for_each_of_cells(3 * tcd_cell_count(tilecs[0]), 0, tilecs[0].y1 - tilecs[0].y0, kRowsPerTask,
                            [&](int64_t y) { transform_rows(rows, tilecs, y, transform); });
}

// Copies the tile's samples into the tile-components as cells, with the
// component transform when the tile uses it.
void copy_samples(tcd_coder *tcd) {
  const int transformed = tcd->tcp->use_mct != 0 ? 3 : 0;
  if (transformed != 0) copy_transformed_components(tcd);
  for (int compno = transformed; compno < tcd->tile->numcomps; ++compno) copy_component(tcd, compno);
}

// The wavelet transform of every component, the components side by side so
// that their small levels overlap; false when a work buffer could not be
// allocated.
bool transform_wavelets(tcd_coder *tcd) {
  tcd_tile *tile = tcd->tile;
  std::atomic<bool> done{true};
  threads_for_each_of_cells(tcd_tile_cell_count(*tile), 0, tile->numcomps, 1, [&](int64_t compno) {
    tcd_tilec *tilec = &tile->comps[compno];
    if (!(tcd->tcp->comp_params[compno].reversible == 1 ? dwt_forward_53(tilec) : dwt_forward_97(tilec))) done = false;
  });
  return done;
}

// Tier-1 over every component at once; rate allocation and tier-2 need only
// the coded blocks, so each component's cells are released once its blocks
// are coded.
bool code_blocks(tcd_coder *tcd) {
  if (!t1_encode_tile(tcd->codec, tcd->tile, tcd->tcp)) return false;
  t1_sum_tile_distortion(tcd->tile);
  return true;
}

bool form_layers(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  if (tcd->cp->alloc_by_rate != 0 || tcd->cp->alloc_by_quality != 0)
    return tcd_allocate_rate(tcd, dest, len, cstr_info) != 0;
  tcd_form_layers_fixed(tcd);
  return true;
}

// Codes the whole tile: samples, transforms, tier-1 and layers, each stage timed.
bool code_tile(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  tcd->encode_start = timer_seconds();
  if (!start_tile_index(tcd, cstr_info)) return false;
  double start = stage_clock_now();
  copy_samples(tcd);
  start = stage_clock_lap(tcd->clock, STAGE_COMPONENT_TRANSFORM, start);
  if (!transform_wavelets(tcd)) return false;
  start = stage_clock_lap(tcd->clock, STAGE_WAVELET, start);
  if (!code_blocks(tcd)) return false;
  start = stage_clock_lap(tcd->clock, STAGE_TIER1, start);
  const bool formed = form_layers(tcd, dest, len, cstr_info);
  stage_clock_lap(tcd->clock, STAGE_RATE_ALLOCATION, start);
  return formed;
}

int write_tile_part_packets(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  j2k_index_record_packets(cstr_info);
  const double start = stage_clock_now();
  t2_coder *t2 = t2_create(tcd->codec, tcd->image, tcd->cp);
  if (t2 == nullptr) return TCD_ENCODE_FAILED;
  const int written =
      t2_write_packets(t2, tcd->tileno, tcd->tile, tcd->tcp->num_layers, dest, len, cstr_info, tcd->tile_part_in_poc,
                       tcd->split_pos, tcd->poc_no, TKW_T2_FINAL_PASS, tcd->pass_window_count);
  t2_destroy(t2);
  stage_clock_lap(tcd->clock, STAGE_TIER2, start);
  return written;
}

int fail(tcd_coder *tcd, int result) {
  if (result == TCD_ENCODE_FAILED) event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
  tcd_release_sample_buffers(tcd->tile);
  return result;
}

}  // namespace

int32_t tcd_packet_row_capacity(const tcd_tile *tile, const j2k_tile_coding_params *tcp) {
  int32_t precincts = 0;
  for (int compno = 0; compno < tile->numcomps; ++compno) precincts += precincts_of(&tile->comps[compno]);
  const int32_t passes = tcp->pocs_on ? tcp->last_poc + 1 : 1;
  return precincts * tcp->num_layers * passes;
}

void tcd_release_sample_buffers(tcd_tile *tile) {
  if (tile == nullptr || tile->comps == nullptr) return;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    qrlmem_free(tile->comps[compno].data);
    tile->comps[compno].data = nullptr;
  }
}

int tcd_encode_tile_part(tcd_coder *tcd, int tileno, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  tcd->tileno = tileno;
  tcd->tile = tcd->grid->tiles;
  tcd->tcp = &tcd->cp->tcps[tileno];
  if (tcd->tile_part_no == 0 && !code_tile(tcd, dest, len, cstr_info)) return fail(tcd, TCD_ENCODE_FAILED);
  const int written = write_tile_part_packets(tcd, dest, len, cstr_info);
  if (written < 0) return fail(tcd, written);
  if (tcd->tile_part_no == tcd->tile_part_count - 1) {
    tcd->encode_start = timer_seconds() - tcd->encode_start;
    event_message(tcd->codec, TKW_EVENT_INFO, "- tile encoded in %s s\n", event_fixed_six(tcd->encode_start).text);
    tcd_release_sample_buffers(tcd->tile);
  }
  return written;
}
