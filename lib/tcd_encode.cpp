// Tile encoding: on a tile's first tile-part each component in turn has its
// samples shifted and transformed, its wavelet taken and its code-blocks
// coded by tier-1, all in one cell buffer; the quality layers are then
// formed, and every tile-part takes its packets from tier-2.
#include <tbb/task_arena.h>

#include <cstdint>
#include <utility>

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

// Component compno (one of the first three) of the component transform, from
// the rows of the first three planes with the level shift and the fractional
// bits in the same pass: the encoder admits the transform only for three
// components of one subsampling, whose tile-components have one size.
void transform_component(tcd_coder *tcd, int compno) {
  const tcd_tilec *tilec = &tcd->tile->comps[compno];
  const plane_rows rows[3] = {plane_rows_of(tcd, 0), plane_rows_of(tcd, 1), plane_rows_of(tcd, 2)};
  const int32_t levels[3] = {rows[0].adjust, rows[1].adjust, rows[2].adjust};
  const int shifts[3] = {rows[0].shift, rows[1].shift, rows[2].shift};
  const auto transform =
      tcd->tcp->comp_params[0].reversible != 0 ? mct_forward_rct_from_samples : mct_forward_ict_from_samples;
  threads_for_each_of_cells(tcd_cell_count(*tilec), 0, tilec->y1 - tilec->y0, kRowsPerTask, [&](int64_t y) {
    const int32_t *samples[3] = {rows[0].first + y * rows[0].stride, rows[1].first + y * rows[1].stride,
                                 rows[2].first + y * rows[2].stride};
    transform(samples, levels, shifts, compno, cell_row(tilec, y), rows[0].width);
  });
}

// Fills the tile-component's cells from the image: through the component
// transform when the tile uses it, else a copy.
void fill_cells(tcd_coder *tcd, int compno) {
  if (tcd->tcp->use_mct != 0 && compno < 3) {
    transform_component(tcd, compno);
  } else {
    copy_component(tcd, compno);
  }
}

bool transform_wavelet(tcd_coder *tcd, int compno) {
  tcd_tilec *tilec = &tcd->tile->comps[compno];
  return tcd->tcp->comp_params[compno].reversible == 1 ? dwt_forward_53(tilec) : dwt_forward_97(tilec);
}

// Makes each tile-component's cells in turn for tier-1, from the image
// through the wavelet, each stage timed. Component c takes over the buffer of
// component c - ahead, whose blocks are coded by then.
class component_cells final : public t1_cell_maker {
 public:
  component_cells(tcd_coder *tcd, int ahead) : tcd_(tcd), ahead_(ahead) {}

  bool make_cells(int compno) override {
    tcd_tilec *comps = tcd_->tile->comps;
    if (compno >= ahead_) std::swap(comps[compno].data, comps[compno - ahead_].data);
    const double first = stage_clock_now();
    fill_cells(tcd_, compno);
    const double filled = stage_clock_lap(tcd_->clock, STAGE_COMPONENT_TRANSFORM, first);
    const bool transformed = transform_wavelet(tcd_, compno) != 0;
    seconds_ += stage_clock_lap(tcd_->clock, STAGE_WAVELET, filled) - first;
    return transformed;
  }
  // The time spent making cells.
  double seconds() const { return seconds_; }

 private:
  tcd_coder *tcd_;
  int ahead_;
  double seconds_ = 0;
};

// The components whose cells are in use at once: with a second buffer one
// component's cells are made while the blocks of the one before are coded,
// when more than one thread runs and the blocks are spread over them.
int components_ahead(const tcd_tile *tile) {
  if (tile->numcomps < 2 || tbb::this_task_arena::max_concurrency() < 2) return 1;
  return tcd_largest_cell_count(*tile) >= CELLS_WORTH_THREADS ? 2 : 1;
}

// Codes the tile-components one after another in the tile's cell buffers,
// each handing its buffer on: rate allocation and tier-2 need only the coded
// blocks, so the buffers are released once the last component's are coded.
// Component 0 holds the tile's first buffer; a second, when used, goes to
// component 1.
bool code_components(tcd_coder *tcd) {
  tcd_tile *tile = tcd->tile;
  const int ahead = components_ahead(tile);
  if (ahead > 1) {
    const auto cells = static_cast<int32_t>(tcd_largest_cell_count(*tile));
    tile->comps[1].data = static_cast<int32_t *>(qrlmem_calloc(cells, sizeof(int32_t)));
    if (tile->comps[1].data == nullptr) return false;
  }
  component_cells maker(tcd, ahead);
  const double start = stage_clock_now();
  if (!t1_encode_tile(tcd->codec, tile, tcd->tcp, ahead, maker)) return false;
  // Tier-1's time is what making the cells left of the run.
  stage_clock_lap(tcd->clock, STAGE_TIER1, start + maker.seconds());
  tcd_release_sample_buffers(tile);
  t1_sum_tile_distortion(tile);
  return true;
}

bool form_layers(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  if (tcd->cp->alloc_by_rate != 0 || tcd->cp->alloc_by_quality != 0)
    return tcd_allocate_rate(tcd, dest, len, cstr_info) != 0;
  tcd_form_layers_fixed(tcd);
  return true;
}

// Forms the tile's quality layers, timed as the rate allocation.
bool form_tile_layers(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  const double start = stage_clock_now();
  const bool formed = form_layers(tcd, dest, len, cstr_info);
  stage_clock_lap(tcd->clock, STAGE_RATE_ALLOCATION, start);
  return formed;
}

void select_tile(tcd_coder *tcd, int tileno) {
  tcd->tileno = tileno;
  tcd->tile = tcd->grid->tiles;
  tcd->tcp = &tcd->cp->tcps[tileno];
}

// Most bytes a code-block adds to the packets of all layers: its coded bytes,
// and header room for each layer and for each pass, which may end a segment
// whose length the header then carries.
int64_t code_block_packet_bound(const tcd_cblk_enc &cblk, int32_t layers) {
  const int64_t coded = cblk.passes_coded > 0 ? cblk.passes[cblk.passes_coded - 1].rate : 0;
  return coded + 8 + 16 * int64_t{layers} + 5 * int64_t{cblk.passes_coded};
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

int tcd_code_tile(tcd_coder *tcd, int tileno, tkw_codestream_info *cstr_info) {
  select_tile(tcd, tileno);
  tcd->encode_start = timer_seconds();
  if (start_tile_index(tcd, cstr_info) && code_components(tcd)) return 1;
  fail(tcd, TCD_ENCODE_FAILED);
  return 0;
}

int64_t tcd_packet_bytes_bound(const tcd_coder *tcd) {
  const tcd_tile *tile = tcd->tile;
  const j2k_tile_coding_params *tcp = tcd->tcp;
  int64_t bytes = 0;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    tcd_for_each_precinct(&tile->comps[compno], [&](int, tcd_band *, tcd_prec *prec) {
      for (int32_t k = 0; k < prec->cw * prec->ch; ++k)
        bytes += code_block_packet_bound(prec->cblks.enc[k], tcp->num_layers);
      return 1;
    });
  }
  const int64_t per_packet = 1 + ((tcp->coding_style & TKW_CSTY_SOP) ? 6 : 0) + ((tcp->coding_style & TKW_CSTY_EPH) ? 2 : 0);
  return bytes + int64_t{tcd_packet_row_capacity(tile, tcp)} * per_packet;
}

int tcd_encode_tile_part(tcd_coder *tcd, int tileno, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  select_tile(tcd, tileno);
  if (tcd->tile_part_no == 0 && !form_tile_layers(tcd, dest, len, cstr_info)) return fail(tcd, TCD_ENCODE_FAILED);
  const int written = write_tile_part_packets(tcd, dest, len, cstr_info);
  if (written < 0) return fail(tcd, written);
  if (tcd->tile_part_no == tcd->tile_part_count - 1) {
    tcd->encode_start = timer_seconds() - tcd->encode_start;
    event_message(tcd->codec, TKW_EVENT_INFO, "- tile encoded in %s s\n", event_fixed_six(tcd->encode_start).text);
  }
  return written;
}
