#include "t2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bio.h"
#include "event.h"
#include "pi.h"
#include "tarnwick.h"
#include "tgt.h"

namespace {

constexpr int32_t SOP_SIZE = 6;
constexpr int32_t EPH_SIZE = 2;
constexpr uint8_t MARKER_PREFIX = 0xFF;
constexpr uint8_t SOP_CODE = 0x91;
constexpr uint8_t EPH_CODE = 0x92;
constexpr int32_t INITIAL_LENBITS = 3;
// Coding the zero-bit-plane leaf up to this threshold writes its whole value.
constexpr int32_t WHOLE_VALUE_THRESHOLD = 999;
constexpr int32_t MAX_LENGTH_BITS = 32;
constexpr int32_t MAX_PASS_COUNT = 164;
constexpr int32_t MAX_PASSES_ARITHMETIC = 109;
constexpr int32_t MAX_PASSES_FIRST_BYPASS = 10;
constexpr int32_t INITIAL_SEGMENT_CAPACITY = 4;

// The number of halvings that bring v down to 1 (0 for v of 1 or less).
int32_t floorlog2(uint32_t v) { return v > 1 ? 31 - __builtin_clz(v) : 0; }

bool band_is_empty(const tcd_band *band) { return band->x0 == band->x1 || band->y0 == band->y1; }

int32_t cblk_count(const tcd_prec *prec) { return prec->cw * prec->ch; }

// A precinct with code-blocks needs both of its tag trees.
bool precinct_ready(const tcd_prec *prec) {
  return cblk_count(prec) <= 0 || (prec->incl_tree != nullptr && prec->zbp_tree != nullptr);
}

// The resolution of the iterator's current packet, or null when the tile
// tree has no such resolution or precinct.
tcd_res *packet_resolution(tcd_tile *tile, const pktiter *pi) {
  if (pi->compno >= tile->numcomps) return nullptr;
  tcd_tilec *tilec = &tile->comps[pi->compno];
  if (pi->resno >= tilec->numresolutions) return nullptr;
  tcd_res *res = &tilec->resolutions[pi->resno];
  if (pi->precno >= int64_t{res->pw} * res->ph) return nullptr;
  for (int32_t b = 0; b < res->numbands; ++b)
    if (!precinct_ready(&res->bands[b].precincts[pi->precno])) return nullptr;
  return res;
}

bool starts_with_marker(const uint8_t *pos, const uint8_t *end, uint8_t code) {
  return end - pos >= 2 && pos[0] == MARKER_PREFIX && pos[1] == code;
}

// Calls fn(passes, bytes) for each codeword segment of passes [first, last):
// a segment ends at a terminated pass or at the last pass.
template <typename Fn>
void for_each_segment(const tcd_pass *passes, int32_t first, int32_t last, Fn fn) {
  int32_t count = 0;
  int64_t bytes = 0;
  for (int32_t passno = first; passno < last; ++passno) {
    ++count;
    bytes += passes[passno].len;
    if (passes[passno].term || passno == last - 1) {
      fn(count, static_cast<uint32_t>(bytes));
      count = 0;
      bytes = 0;
    }
  }
}

// ---------------------------------------------------------------- writing

void t2_put_pass_count(bitio *bio, int32_t n) {
  if (n == 1)
    bitio_write(bio, 0, 1);
  else if (n == 2)
    bitio_write(bio, 2, 2);
  else if (n <= 5)
    bitio_write(bio, 0xC | (n - 3), 4);
  else if (n <= 36)
    bitio_write(bio, 0x1E0 | (n - 6), 9);
  else if (n <= MAX_PASS_COUNT)
    bitio_write(bio, 0xFF80 | (n - 37), 16);
}

// The layer's passes of a code-block (at most TCD_MAX_PASSES, as the header
// checks first) are gathered into their segments once, for both the length
// increment and the lengths.
void put_lengths(bitio *bio, tcd_cblk_enc *cblk, const tcd_layer *layer) {
  const int32_t first = cblk->passes_sent;
  const int32_t last = first + layer->pass_count;
  struct segment {
    int32_t passes;
    uint32_t bytes;
  } segments[TCD_MAX_PASSES];
  int32_t count = 0;
  int32_t increment = 0;
  for_each_segment(cblk->passes, first, last, [&](int32_t passes, uint32_t bytes) {
    segments[count++] = {passes, bytes};
    increment = std::max(increment, floorlog2(bytes) + 1 - (cblk->lenbits + floorlog2(passes)));
  });
  for (int32_t i = 0; i < increment; ++i) bitio_write(bio, 1, 1);
  bitio_write(bio, 0, 1);
  cblk->lenbits += increment;
  for (int32_t k = 0; k < count; ++k)
    bitio_write(bio, segments[k].bytes, cblk->lenbits + floorlog2(static_cast<uint32_t>(segments[k].passes)));
}

// Layer 0 of a precinct: fresh tag trees and zero-bit-plane values.
void start_precinct_for_writing(tcd_res *res, int32_t precno) {
  for (int32_t b = 0; b < res->numbands; ++b) {
    tcd_band *band = &res->bands[b];
    tcd_prec *prec = &band->precincts[precno];
    if (cblk_count(prec) <= 0) continue;
    tagtree_reset(prec->incl_tree);
    tagtree_reset(prec->zbp_tree);
    for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) {
      tcd_cblk_enc *cblk = &prec->cblks.enc[cblkno];
      cblk->passes_sent = 0;
      tagtree_set_value(prec->zbp_tree, cblkno, band->numbps - cblk->numbps);
    }
  }
}

// The header part of one band; false when a code-block's passes exceed its records.
bool put_band_header(bitio *bio, tcd_prec *prec, int32_t layno) {
  for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) {
    const tcd_cblk_enc *cblk = &prec->cblks.enc[cblkno];
    if (cblk->passes_sent == 0 && cblk->layers[layno].pass_count > 0) tagtree_set_value(prec->incl_tree, cblkno, layno);
  }
  for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) {
    tcd_cblk_enc *cblk = &prec->cblks.enc[cblkno];
    const tcd_layer *layer = &cblk->layers[layno];
    if (cblk->passes_sent == 0)
      tagtree_encode(bio, prec->incl_tree, cblkno, layno + 1);
    else
      bitio_write(bio, layer->pass_count > 0 ? 1 : 0, 1);
    if (layer->pass_count <= 0) continue;
    if (cblk->passes_sent + layer->pass_count > TCD_MAX_PASSES) return false;
    if (cblk->passes_sent == 0) {
      cblk->lenbits = INITIAL_LENBITS;
      tagtree_encode(bio, prec->zbp_tree, cblkno, WHOLE_VALUE_THRESHOLD);
    }
    t2_put_pass_count(bio, layer->pass_count);
    put_lengths(bio, cblk, layer);
  }
  return true;
}

// Writes the packet header at *pos; false when it does not fit.
bool put_header(tcd_res *res, int32_t precno, int32_t layno, uint8_t **pos, uint8_t *end) {
  bitio writer{};
  bitio *bio = &writer;
  bitio_start_write(bio, *pos, static_cast<int32_t>(end - *pos));
  bitio_write(bio, 1, 1);
  bool ok = true;
  for (int32_t b = 0; ok && b < res->numbands; ++b) ok = put_band_header(bio, &res->bands[b].precincts[precno], layno);
  ok = ok && bitio_flush(bio) == 0;
  *pos += bitio_bytes_used(bio);
  return ok;
}

bool put_marker(uint8_t **pos, uint8_t *end, const uint8_t *bytes, int32_t size) {
  if (end - *pos < size) return false;
  std::memcpy(*pos, bytes, static_cast<size_t>(size));
  *pos += size;
  return true;
}

bool put_bodies(tcd_res *res, int32_t precno, int32_t layno, uint8_t **pos, uint8_t *end, tkw_codestream_info *index,
                int tileno) {
  for (int32_t b = 0; b < res->numbands; ++b) {
    tcd_prec *prec = &res->bands[b].precincts[precno];
    for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) {
      tcd_cblk_enc *cblk = &prec->cblks.enc[cblkno];
      const tcd_layer *layer = &cblk->layers[layno];
      if (layer->pass_count <= 0) continue;
      if (layer->len < 0 || end - *pos < layer->len) return false;
      if (layer->len > 0) std::memcpy(*pos, layer->data, static_cast<size_t>(layer->len));
      *pos += layer->len;
      cblk->passes_sent += layer->pass_count;
      j2k_index_packet_distortion(index, tileno, layer->disto);
    }
  }
  return true;
}

// One packet at dest; its size, or TCD_PACKETS_DO_NOT_FIT. The index, when
// one is given, learns the header's size (SOP, header, EPH) and the distortion.
int t2_write_packet(tcd_tile *tile, j2k_tile_coding_params *tcp, pktiter *pi, uint8_t *dest, int32_t room,
                    tkw_codestream_info *index, int tileno) {
  tcd_res *res = packet_resolution(tile, pi);
  if (res == nullptr) return TCD_PACKETS_DO_NOT_FIT;
  uint8_t *pos = dest;
  uint8_t *end = dest + room;
  if (tcp->coding_style & TKW_CSTY_SOP) {
    const uint8_t sop[SOP_SIZE] = {MARKER_PREFIX,
                                   SOP_CODE,
                                   0,
                                   4,
                                   static_cast<uint8_t>((tile->packet_no >> 8) & 0xFF),
                                   static_cast<uint8_t>(tile->packet_no & 0xFF)};
    if (!put_marker(&pos, end, sop, SOP_SIZE)) return TCD_PACKETS_DO_NOT_FIT;
  }
  if (pi->layno == 0) start_precinct_for_writing(res, pi->precno);
  if (!put_header(res, pi->precno, pi->layno, &pos, end)) return TCD_PACKETS_DO_NOT_FIT;
  if (tcp->coding_style & TKW_CSTY_EPH) {
    const uint8_t eph[EPH_SIZE] = {MARKER_PREFIX, EPH_CODE};
    if (!put_marker(&pos, end, eph, EPH_SIZE)) return TCD_PACKETS_DO_NOT_FIT;
  }
  j2k_index_packet_header_end(index, tileno, static_cast<int32_t>(pos - dest));
  if (!put_bodies(res, pi->precno, pi->layno, &pos, end, index, tileno)) return TCD_PACKETS_DO_NOT_FIT;
  return static_cast<int>(pos - dest);
}

// Writes the packets of one element below the layer count; bytes written or
// TCD_PACKETS_DO_NOT_FIT. Only the final pass reports its packets to the index.
int write_element(t2_coder *t2, int tileno, tcd_tile *tile, pktiter *element, int num_layers, uint8_t *dest,
                  uint8_t *end, tkw_codestream_info *cstr_info, bool final_pass) {
  j2k_tile_coding_params *tcp = j2k_tile_params(t2->cp, tileno);
  tkw_codestream_info *index = final_pass ? cstr_info : nullptr;
  const bool parts_open_rows = t2->cp->tile_parts_on || tcp->pocs_on;
  uint8_t *pos = dest;
  while (pktiter_next(element)) {
    if (element->layno >= num_layers) continue;
    const int size = t2_write_packet(tile, tcp, element, pos, static_cast<int32_t>(end - pos), index, tileno);
    if (size == TCD_PACKETS_DO_NOT_FIT) return TCD_PACKETS_DO_NOT_FIT;
    pos += size;
    if (!final_pass) continue;
    j2k_index_packet_written(index, tileno, size, parts_open_rows);
    ++tile->packet_no;
  }
  return static_cast<int>(pos - dest);
}

// Runs one tile-part of an element without writing, so that its packets count as sent.
void mark_tile_part_sent(pktiter *pi, j2k_coding_params *cp, int tileno, int element, int tile_part_no, int split_pos,
                         tkw_t2_mode mode, int tile_part_count) {
  if (pktiter_init_tile_part(pi, cp, tileno, element, tile_part_no, split_pos, mode, tile_part_count) != 0) return;
  while (pktiter_next(&pi[element])) {
  }
}

// Every iterator starts with no packet sent. Before a tile-part is written,
// the packets of the earlier progression changes (their whole spans: no
// split letter) count as sent, so that no change repeats them; before the
// last tile-part of a change also those of its earlier tile-parts, because
// that tile-part may take every packet left (see pktiter_init_tile_part).
void mark_packets_sent_before(pktiter *pi, j2k_coding_params *cp, int tileno, int poc_no, int tile_part_no,
                              int split_pos, tkw_t2_mode mode, int tile_part_count) {
  constexpr int NO_SPLIT = -1;
  for (int k = 0; k < poc_no; ++k) mark_tile_part_sent(pi, cp, tileno, k, 0, NO_SPLIT, mode, 1);
  if (tile_part_no == 0 || tile_part_no != tile_part_count - 1) return;
  for (int part = 0; part < tile_part_no; ++part)
    mark_tile_part_sent(pi, cp, tileno, poc_no, part, split_pos, mode, tile_part_count);
}

// Rate trial: every tile-part of the component limit (or the whole tile) in
// turn; bytes written or TCD_PACKETS_DO_NOT_FIT.
int write_trial(t2_coder *t2, int tileno, tcd_tile *tile, pktiter *pi, int num_layers, uint8_t *dest, uint8_t *end,
                int split_pos, int tile_part_count) {
  j2k_coding_params *cp = t2->cp;
  const int last_part = cp->max_component_bytes > 0 ? t2->image->numcomps - 1 : 0;
  const int last_element =
      cp->cinema_mode == TKW_CINEMA_4K_24 ? std::min(1, pktiter_element_count(j2k_tile_params(cp, tileno)) - 1) : 0;
  uint8_t *pos = dest;
  for (int part = 0; part <= last_part; ++part) {
    for (int k = 0; k <= last_element; ++k) {
      if (pktiter_init_tile_part(pi, cp, tileno, k, part, split_pos, TKW_T2_RATE_TRIAL, tile_part_count)) {
        event_message(t2->codec, TKW_EVENT_ERROR, "Error initializing Packet Iterator\n");
        return TCD_PACKETS_DO_NOT_FIT;
      }
      const int size = write_element(t2, tileno, tile, &pi[k], num_layers, pos, end, nullptr, false);
      if (size == TCD_PACKETS_DO_NOT_FIT) return TCD_PACKETS_DO_NOT_FIT;
      pos += size;
      if (cp->max_component_bytes != 0 && size > cp->max_component_bytes) return TCD_PACKETS_DO_NOT_FIT;
    }
  }
  return static_cast<int>(pos - dest);
}

// ---------------------------------------------------------------- reading

// Where a packet header is read: in the tile data, or in PPM or PPT data
// whose cursor and remaining count move past it.
struct header_source {
  uint8_t *pos;
  uint8_t *end;
  uint8_t **cursor;
  int32_t *remaining;
};

header_source header_source_of(j2k_coding_params *cp, j2k_tile_coding_params *tcp, uint8_t *pos, uint8_t *end) {
  if (cp->ppm_on == 1)
    return {cp->ppm_cursor, cp->ppm_cursor + std::max(cp->ppm_remaining, 0), &cp->ppm_cursor, &cp->ppm_remaining};
  if (tcp->ppt_on == 1)
    return {tcp->ppt_cursor, tcp->ppt_cursor + std::max(tcp->ppt_remaining, 0), &tcp->ppt_cursor, &tcp->ppt_remaining};
  return {pos, end, nullptr, nullptr};
}

// The passes a code-block's bit-planes hold; no header may announce more.
int32_t max_cblk_passes(const tcd_cblk_dec *cblk, int32_t roi_shift) { return 3 * (cblk->numbps + roi_shift) - 2; }

// Passes in segments that hold bytes: what tier-1 will decode.
int32_t kept_passes(const tcd_cblk_dec *cblk) {
  int32_t total = 0;
  for (int32_t s = 0; s < cblk->seg_count; ++s)
    if (cblk->segs[s].data != nullptr) total += cblk->segs[s].pass_count;
  return total;
}

// Makes room for segment number segno (the array doubles) and clears it; 0
// when memory runs out.
int t2_add_segment(tcd_cblk_dec *cblk, int32_t segno, int32_t mode_switches, int first) {
  if (segno >= cblk->seg_capacity) {
    const int32_t capacity = std::max({segno + 1, 2 * cblk->seg_capacity, INITIAL_SEGMENT_CAPACITY});
    auto *segs = static_cast<tcd_seg *>(qrlmem_realloc(cblk->segs, static_cast<uint32_t>(capacity) * sizeof(tcd_seg)));
    if (segs == nullptr) return 0;
    cblk->segs = segs;
    cblk->seg_capacity = capacity;
  }
  tcd_seg *seg = &cblk->segs[segno];
  *seg = tcd_seg{};
  if (mode_switches & TKW_MODE_RESTART)
    seg->max_passes = 1;
  else if (!(mode_switches & TKW_MODE_BYPASS))
    seg->max_passes = MAX_PASSES_ARITHMETIC;
  else if (first)
    seg->max_passes = MAX_PASSES_FIRST_BYPASS;
  else
    seg->max_passes =
        (cblk->segs[segno - 1].max_passes == 1 || cblk->segs[segno - 1].max_passes == MAX_PASSES_FIRST_BYPASS) ? 2 : 1;
  return 1;
}

// Adds segment segno; false when the code-block would hold more segments
// than its bit-planes have passes, or when memory runs out.
bool add_segment(t2_coder *t2, tcd_cblk_dec *cblk, int32_t segno, int32_t mode_switches, int32_t max_segments) {
  if (segno >= max_segments) return false;
  if (t2_add_segment(cblk, segno, mode_switches, segno == 0)) return true;
  event_message(t2->codec, TKW_EVENT_ERROR, "Out of memory\n");
  return false;
}

bool segment_full(const tcd_seg &seg) { return seg.pass_count == seg.max_passes; }

// Passes of a packet that is passed over must not reach tier-1: when the last
// kept segment could take more passes, a copy of its state without data
// takes them instead, so that the segmentation of later headers stays right.
bool detach_kept_segment(t2_coder *t2, tcd_cblk_dec *cblk, int32_t mode_switches, int32_t max_segments) {
  if (cblk->seg_count == 0) return true;
  const tcd_seg last = cblk->segs[cblk->seg_count - 1];
  if (last.data == nullptr || segment_full(last)) return true;
  if (!add_segment(t2, cblk, cblk->seg_count, mode_switches, max_segments)) return false;
  tcd_seg *copy = &cblk->segs[cblk->seg_count];
  copy->pass_count = last.pass_count;
  copy->max_passes = last.max_passes;
  ++cblk->seg_count;
  return true;
}

int32_t read_pass_count(bitio *bio) {
  if (!bitio_read(bio, 1)) return 1;
  if (!bitio_read(bio, 1)) return 2;
  const uint32_t two = bitio_read(bio, 2);
  if (two != 3) return 3 + static_cast<int32_t>(two);
  const uint32_t five = bitio_read(bio, 5);
  if (five != 31) return 6 + static_cast<int32_t>(five);
  return 37 + static_cast<int32_t>(bitio_read(bio, 7));
}

// Decodes the zero-bit-plane value; false when it asks for more bit-planes than the band has.
bool read_zero_bitplanes(bitio *bio, tcd_prec *prec, int32_t cblkno, const tcd_band *band, tcd_cblk_dec *cblk) {
  for (int32_t threshold = 0; threshold <= band->numbps + 1; ++threshold) {
    if (tagtree_decode(bio, prec->zbp_tree, cblkno, threshold)) {
      cblk->numbps = band->numbps - (threshold - 1);
      return true;
    }
  }
  return false;
}

struct read_context {
  t2_coder *t2;
  int32_t mode_switches;
  int32_t roi_shift;
  bool keep;  // false: the packet is passed over, its bytes are not stored
};

// Reads the length of every segment that the new passes reach; false on a bad header.
bool read_segment_lengths(const read_context &ctx, bitio *bio, tcd_cblk_dec *cblk) {
  const int32_t max_segments = max_cblk_passes(cblk, ctx.roi_shift);
  int32_t segno = cblk->seg_count - 1;
  if (segno < 0 || segment_full(cblk->segs[segno])) {
    if (!add_segment(ctx.t2, cblk, ++segno, ctx.mode_switches, max_segments)) return false;
  }
  for (int32_t n = cblk->new_passes;;) {
    tcd_seg *seg = &cblk->segs[segno];
    seg->new_passes = std::min(n, seg->max_passes - seg->pass_count);
    const int32_t bits = cblk->lenbits + floorlog2(static_cast<uint32_t>(seg->new_passes));
    if (bits > MAX_LENGTH_BITS) return false;
    const uint32_t length = bitio_read(bio, bits);
    if (length > INT32_MAX) return false;
    seg->new_len = static_cast<int32_t>(length);
    n -= seg->new_passes;
    if (n <= 0) return true;
    if (!add_segment(ctx.t2, cblk, ++segno, ctx.mode_switches, max_segments)) return false;
  }
}

// The header of one code-block; false when the header cannot be read.
bool read_cblk_header(const read_context &ctx, bitio *bio, tcd_prec *prec, int32_t cblkno, const tcd_band *band,
                      int32_t layno) {
  tcd_cblk_dec *cblk = &prec->cblks.dec[cblkno];
  const bool included =
      cblk->seg_count == 0 ? tagtree_decode(bio, prec->incl_tree, cblkno, layno + 1) != 0 : bitio_read(bio, 1) != 0;
  if (!included) {
    cblk->new_passes = 0;
    return true;
  }
  if (cblk->seg_count == 0) {
    if (!read_zero_bitplanes(bio, prec, cblkno, band, cblk)) return false;
    cblk->lenbits = INITIAL_LENBITS;
  }
  cblk->new_passes = read_pass_count(bio);
  if (ctx.keep && kept_passes(cblk) + cblk->new_passes > max_cblk_passes(cblk, ctx.roi_shift)) return false;
  while (bitio_read(bio, 1))
    if (++cblk->lenbits > MAX_LENGTH_BITS) return false;
  if (!ctx.keep && !detach_kept_segment(ctx.t2, cblk, ctx.mode_switches, max_cblk_passes(cblk, ctx.roi_shift)))
    return false;
  return read_segment_lengths(ctx, bio, cblk);
}

bool read_header_bands(const read_context &ctx, bitio *bio, tcd_res *res, const pktiter *pi) {
  for (int32_t b = 0; b < res->numbands; ++b) {
    tcd_band *band = &res->bands[b];
    if (band_is_empty(band)) continue;
    tcd_prec *prec = &band->precincts[pi->precno];
    for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno)
      if (!read_cblk_header(ctx, bio, prec, cblkno, band, pi->layno)) return false;
  }
  return true;
}

// Layer 0 of a precinct: fresh tag trees and no segments.
void start_precinct_for_reading(tcd_res *res, int32_t precno) {
  for (int32_t b = 0; b < res->numbands; ++b) {
    tcd_band *band = &res->bands[b];
    if (band_is_empty(band)) continue;
    tcd_prec *prec = &band->precincts[precno];
    if (cblk_count(prec) <= 0) continue;
    tagtree_reset(prec->incl_tree);
    tagtree_reset(prec->zbp_tree);
    for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) prec->cblks.dec[cblkno].seg_count = 0;
  }
}

// Makes room in the block's buffer for extra more bytes; the buffer grows at
// most by the bytes the tile data can still give it. False when memory runs out.
bool reserve_joined_bytes(const read_context &ctx, tcd_cblk_dec *cblk, int64_t extra, int64_t still_to_come) {
  const int64_t needed = int64_t{cblk->data_length} + extra;
  if (needed <= cblk->data_capacity) return true;
  const int64_t capacity = std::min(std::max(needed, 2 * int64_t{cblk->data_capacity}), needed + still_to_come);
  auto *data = static_cast<uint8_t *>(qrlmem_realloc(cblk->data, static_cast<uint32_t>(capacity)));
  if (data == nullptr) {
    event_message(ctx.t2->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return false;
  }
  cblk->data = data;
  cblk->data_capacity = static_cast<int32_t>(capacity);
  return true;
}

void put_joined_bytes(tcd_cblk_dec *cblk, const uint8_t *bytes, int32_t count) {
  std::memcpy(cblk->data + cblk->data_length, bytes, static_cast<size_t>(count));
  cblk->data_length += count;
}

// Appends the segment's new piece at pos to its bytes in the block's buffer,
// moving them there first while they still lie in the tile data. Only the
// last segment of a block takes pieces, so its bytes end the buffer.
bool join_piece(const read_context &ctx, tcd_cblk_dec *cblk, tcd_seg *seg, const uint8_t *pos, int32_t available) {
  const int32_t moved = seg->bytes != nullptr ? seg->len : 0;
  if (!reserve_joined_bytes(ctx, cblk, int64_t{moved} + seg->new_len, available - seg->new_len)) return false;
  if (seg->bytes != nullptr) {
    seg->data_index = cblk->data_length;
    put_joined_bytes(cblk, seg->bytes, seg->len);
    seg->bytes = nullptr;
  }
  put_joined_bytes(cblk, pos, seg->new_len);
  return true;
}

// Takes a segment's new piece at pos, available bytes of tile data from there
// on: the piece stays in the tile data where it starts the segment's bytes or
// follows them there, and is joined to them otherwise. False when memory runs out.
bool add_piece(const read_context &ctx, tcd_cblk_dec *cblk, tcd_seg *seg, uint8_t *pos, int32_t available) {
  if (seg->new_len > 0) {
    const bool borrowed = seg->len == 0 || (seg->bytes != nullptr && seg->bytes + seg->len == pos);
    if (!borrowed && !join_piece(ctx, cblk, seg, pos, available)) return false;
    if (seg->len == 0) seg->bytes = pos;
    cblk->holds_bytes = true;
  }
  seg->data = &cblk->data;
  cblk->len += seg->new_len;
  seg->len += seg->new_len;
  return true;
}

// Takes the new bytes of one code-block from *pos; false when they are not there.
bool read_cblk_body(const read_context &ctx, tcd_cblk_dec *cblk, uint8_t **pos, uint8_t *end) {
  int32_t segno = cblk->seg_count - 1;
  if (cblk->seg_count == 0) {
    segno = 0;
    cblk->seg_count = 1;
    cblk->len = 0;
    cblk->data_length = 0;
  } else if (segment_full(cblk->segs[segno])) {
    ++segno;
    ++cblk->seg_count;
  }
  while (cblk->new_passes > 0) {
    tcd_seg *seg = &cblk->segs[segno];
    if (seg->new_len > end - *pos) return false;
    if (ctx.keep && !add_piece(ctx, cblk, seg, *pos, static_cast<int32_t>(end - *pos))) return false;
    *pos += seg->new_len;
    seg->pass_count += seg->new_passes;
    cblk->new_passes -= seg->new_passes;
    if (cblk->new_passes > 0) {
      ++segno;
      ++cblk->seg_count;
    }
  }
  return true;
}

bool read_bodies(const read_context &ctx, tcd_res *res, int32_t precno, uint8_t **pos, uint8_t *end) {
  for (int32_t b = 0; b < res->numbands; ++b) {
    tcd_band *band = &res->bands[b];
    if (band_is_empty(band)) continue;
    tcd_prec *prec = &band->precincts[precno];
    for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno) {
      tcd_cblk_dec *cblk = &prec->cblks.dec[cblkno];
      if (cblk->new_passes > 0 && !read_cblk_body(ctx, cblk, pos, end)) return false;
    }
  }
  return true;
}

// Skips an SOP segment where one stands; warns when it is missing.
void skip_sop(t2_coder *t2, uint8_t **pos, uint8_t *end) {
  if (!starts_with_marker(*pos, end, SOP_CODE)) {
    event_message(t2->codec, TKW_EVENT_WARNING, "Expected SOP marker\n");
    return;
  }
  *pos += std::min<int64_t>(SOP_SIZE, end - *pos);
}

// Reads the header bits; *present tells whether the packet is non-empty.
// Returns the header's end, or null when the header cannot be read.
uint8_t *read_header(const read_context &ctx, const header_source &source, tcd_res *res, const pktiter *pi,
                     bool *present) {
  bitio reader{};
  bitio *bio = &reader;
  bitio_start_read(bio, source.pos, static_cast<int32_t>(source.end - source.pos));
  *present = bitio_read(bio, 1) != 0;
  bool ok = !*present || read_header_bands(ctx, bio, res, pi);
  // The stuffed byte after a final FF is looked at only in a non-empty packet.
  if (bitio_align_read(bio) != 0 && *present) ok = false;
  uint8_t *header_end = source.pos + bitio_bytes_used(bio);
  return ok ? header_end : nullptr;
}

// One packet at src, bytes_left of the tile data behind it; the bytes it took,
// or TCD_PACKETS_DO_NOT_FIT. The index learns where the header ends.
int t2_read_packet(const read_context &ctx, uint8_t *src, int32_t bytes_left, tcd_tile *tile,
                   j2k_tile_coding_params *tcp, const pktiter *pi, j2k_index_packet_reader *index) {
  tcd_res *res = packet_resolution(tile, pi);
  if (res == nullptr) return TCD_PACKETS_DO_NOT_FIT;
  if (pi->layno == 0) start_precinct_for_reading(res, pi->precno);
  uint8_t *pos = src;
  uint8_t *end = src + bytes_left;
  if (tcp->coding_style & TKW_CSTY_SOP) skip_sop(ctx.t2, &pos, end);
  const header_source source = header_source_of(ctx.t2->cp, tcp, pos, end);
  bool present = false;
  uint8_t *header_end = read_header(ctx, source, res, pi, &present);
  if (header_end == nullptr) return TCD_PACKETS_DO_NOT_FIT;
  if (tcp->coding_style & TKW_CSTY_EPH) {
    if (starts_with_marker(header_end, source.end, EPH_CODE)) {
      header_end += EPH_SIZE;
    } else if (present) {
      event_message(ctx.t2->codec, TKW_EVENT_ERROR, "Expected EPH marker\n");
      return TCD_PACKETS_DO_NOT_FIT;
    } else {
      std::fputs("Error : expected EPH marker\n", stdout);
    }
  }
  if (source.cursor != nullptr) {
    *source.remaining -= static_cast<int32_t>(header_end - source.pos);
    *source.cursor = header_end;
  } else {
    pos = header_end;
  }
  j2k_index_packet_header_read(index, static_cast<int32_t>(pos - src));
  if (present && !read_bodies(ctx, res, pi->precno, &pos, end)) return TCD_PACKETS_DO_NOT_FIT;
  return static_cast<int>(pos - src);
}

// Reads every packet an element yields; bytes taken or TCD_PACKETS_DO_NOT_FIT.
int read_element(t2_coder *t2, uint8_t *src, uint8_t *end, int tileno, tcd_tile *tile, pktiter *element,
                 j2k_index_packet_reader *index) {
  j2k_tile_coding_params *tcp = j2k_tile_params(t2->cp, tileno);
  uint8_t *pos = src;
  while (pktiter_next(element)) {
    const j2k_comp_coding_params *tccp = &tcp->comp_params[element->compno];
    // Packets of layers beyond the decoder's limit are read to pass over their bytes, never stored.
    const read_context ctx = {t2, tccp->mode_switches, tccp->roi_shift,
                              t2->cp->max_layers == 0 || element->layno + 1 <= t2->cp->max_layers};
    const int size = t2_read_packet(ctx, pos, static_cast<int32_t>(end - pos), tile, tcp, element, index);
    if (size == TCD_PACKETS_DO_NOT_FIT) return TCD_PACKETS_DO_NOT_FIT;
    tkw_image_comp *comp = &t2->image->components[element->compno];
    if (ctx.keep && size > 0) comp->resolutions_decoded = std::max(comp->resolutions_decoded, element->resno);
    j2k_index_packet_read(index, size, t2->cp->tile_parts_on != 0);
    pos += size;
  }
  return static_cast<int>(pos - src);
}

// Once the packets are read, every kept segment of a block that holds bytes
// points tier-1 at where its bytes lie; one without bytes points at the tile
// data, of which tier-1 then reads nothing. The segments of a block without
// bytes keep pointing at its empty buffer, so that tier-1 passes over them.
void point_segments_at_bytes(tcd_cblk_dec *cblk, uint8_t *tile_data) {
  if (!cblk->holds_bytes) return;
  for (int32_t s = 0; s < cblk->seg_count; ++s) {
    tcd_seg &seg = cblk->segs[s];
    if (seg.data == nullptr) continue;
    if (seg.bytes == nullptr) seg.bytes = seg.len > 0 ? cblk->data + seg.data_index : tile_data;
    seg.data = &seg.bytes;
    seg.data_index = 0;
  }
}

void point_tile_segments_at_bytes(tcd_tile *tile, uint8_t *tile_data) {
  for (int32_t c = 0; c < tile->numcomps; ++c) {
    tcd_for_each_precinct(&tile->comps[c], [tile_data](int, tcd_band *band, tcd_prec *prec) {
      if (band_is_empty(band) || prec->cblks.dec == nullptr) return 1;
      for (int32_t cblkno = 0; cblkno < cblk_count(prec); ++cblkno)
        point_segments_at_bytes(&prec->cblks.dec[cblkno], tile_data);
      return 1;
    });
  }
}

}  // namespace

t2_coder *t2_create(tkw_codec *codec, tkw_image *image, j2k_coding_params *cp) {
  auto *t2 = static_cast<t2_coder *>(qrlmem_calloc(1, sizeof(t2_coder)));
  if (t2 == nullptr) return nullptr;
  t2->codec = codec;
  t2->image = image;
  t2->cp = cp;
  return t2;
}

void t2_destroy(t2_coder *t2) { qrlmem_free(t2); }

int t2_write_packets(t2_coder *t2, int tileno, tcd_tile *tile, int num_layers, uint8_t *dest, int len,
                     tkw_codestream_info *cstr_info, int tile_part_no, int split_pos, int poc_no, tkw_t2_mode mode,
                     int tile_part_count) {
  pktiter *pi = pktiter_create_encode(t2->image, t2->cp, tileno, mode);
  if (pi == nullptr) return TCD_PACKETS_DO_NOT_FIT;
  uint8_t *end = dest + std::max(len, 0);
  int result;
  if (mode == TKW_T2_RATE_TRIAL) {
    result = write_trial(t2, tileno, tile, pi, num_layers, dest, end, split_pos, tile_part_count);
  } else {
    mark_packets_sent_before(pi, t2->cp, tileno, poc_no, tile_part_no, split_pos, mode, tile_part_count);
    pktiter_init_tile_part(pi, t2->cp, tileno, poc_no, tile_part_no, split_pos, mode, tile_part_count);
    result = write_element(t2, tileno, tile, &pi[poc_no], num_layers, dest, end, cstr_info, true);
  }
  pktiter_destroy(pi, t2->cp, tileno);
  return result;
}

int t2_read_packets(t2_coder *t2, uint8_t *src, int len, int tileno, tcd_tile *tile, tkw_codestream_info *cstr_info) {
  pktiter *pi = pktiter_create_decode(t2->image, t2->cp, tileno);
  if (pi == nullptr) return TCD_PACKETS_DO_NOT_FIT;
  j2k_index_packet_reader index = j2k_index_start_reading(cstr_info, tileno);
  uint8_t *pos = src;
  uint8_t *end = src + std::max(len, 0);
  int result = 0;
  for (int32_t k = 0; k < pktiter_element_count(j2k_tile_params(t2->cp, tileno)) && result != TCD_PACKETS_DO_NOT_FIT; ++k) {
    result = read_element(t2, pos, end, tileno, tile, &pi[k], &index);
    if (result != TCD_PACKETS_DO_NOT_FIT) pos += result;
  }
  point_tile_segments_at_bytes(tile, src);
  if (result != TCD_PACKETS_DO_NOT_FIT) {
    j2k_index_finish_reading(&index);
    result = static_cast<int>(pos - src);
  }
  pktiter_destroy(pi, t2->cp, tileno);
  return result;
}
