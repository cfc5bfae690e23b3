// The codestream encoder: main header, every tile as tile-parts (SOT, tile-part
// header, SOD and packets, with Psot and the TLM entries filled in once the
// tile-part is finished), EOC, and the codestream index along the way.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cio.h"
#include "event.h"
#include "j2k.h"
#include "jpwl/jpwl_protect.h"
#include "pi.h"
#include "tarnwick.h"
#include "tcd.h"
#include "tcd_encoder.h"

namespace {

constexpr int max_tile_parts_per_tile = 255;  // TNsot is one byte
constexpr int max_tiles = 65535;              // Isot is two bytes
constexpr int tlm_entry_bytes = 5;            // Ttlm of 1 byte, Ptlm of 4
constexpr int max_tlm_entries = (65535 - 4) / tlm_entry_bytes;

int32_t position_of(const j2k_codec *j2k) { return tkw_get_stream_position(j2k->stream); }

int component_number_bytes(const tkw_image *image) { return image->numcomps <= 256 ? 1 : 2; }

j2k_tile_coding_params *current_tcp(const j2k_codec *j2k) { return &j2k->cp->tcps[j2k->current_tile]; }

// ---------------------------------------------------------------- input checks

bool fail_with(const j2k_codec *j2k, const char *text) {
  event_message(j2k->codec, TKW_EVENT_ERROR, "%s", text);
  return false;
}

int64_t samples_across(int32_t from, int32_t to, int32_t step) {
  return (static_cast<int64_t>(to) + step - 1) / step - (static_cast<int64_t>(from) + step - 1) / step;
}

// A component whose plane holds every sample the image area asks of it, on a
// subsampling that SIZ can carry (1 to 255).
bool component_is_sound(const tkw_image *image, const tkw_image_comp *comp) {
  if (comp->samples == nullptr || comp->subsampling_x < 1 || comp->subsampling_y < 1) return false;
  if (comp->subsampling_x > 255 || comp->subsampling_y > 255) return false;
  if (comp->precision < 1 || comp->precision > 31) return false;
  return samples_across(image->x0, image->x1, comp->subsampling_x) <= comp->width &&
         samples_across(image->y0, image->y1, comp->subsampling_y) <= comp->height;
}

// Every sample of the plane lies in the range of the component's precision:
// a larger one needs more bit-planes than the codestream gives its bands, and
// the encoder would write data that no decoder reads back. A sample fits when
// its distance above the range's low end (modulo 2^32, so that one below it
// lies far above) has no bit at or above the precision: the distances of the
// whole plane are or-ed in one loop without a branch, which vectorises.
bool samples_fit_precision(const tkw_image_comp *comp) {
  const auto low = static_cast<uint32_t>(comp->is_signed ? -(int64_t{1} << (comp->precision - 1)) : 0);
  const int32_t *samples = comp->samples;
  const int64_t count = int64_t{comp->width} * comp->height;
  uint32_t distances = 0;
  for (int64_t i = 0; i < count; ++i) distances |= static_cast<uint32_t>(samples[i]) - low;
  return (distances >> comp->precision) == 0;
}

// The component transform needs three components of equal size.
bool mct_is_sound(const tkw_image *image) {
  if (image->numcomps < 3) return false;
  for (int compno = 1; compno < 3; ++compno) {
    if (image->components[compno].subsampling_x != image->components[0].subsampling_x ||
        image->components[compno].subsampling_y != image->components[0].subsampling_y)
      return false;
  }
  return true;
}

// SIZ asks XTOsiz <= XOsiz < XTOsiz + XTsiz, and the same for y.
bool first_tile_overlaps_image(const j2k_coding_params *cp, const tkw_image *image) {
  return cp->tile_origin_x <= image->x0 && cp->tile_origin_y <= image->y0 &&
         int64_t{cp->tile_origin_x} + cp->tile_width > image->x0 &&
         int64_t{cp->tile_origin_y} + cp->tile_height > image->y0;
}

// With progression changes only the packets inside some change's ranges are
// written, so each resolution of each component must be reached by a change
// up to the tile's last layer; else its packets would be lost. Gives the
// component and resolution left out, or false.
bool changes_leave_packets_out(const j2k_tile_coding_params *tcp, int numcomps, int *compno, int *resno) {
  if (tcp->pocs_on == 0) return false;
  for (int c = 0; c < numcomps; ++c) {
    for (int r = 0; r < tcp->comp_params[c].numresolutions; ++r) {
      int32_t layers_reached = 0;
      for (int k = 0; k <= tcp->last_poc; ++k) {
        const tkw_poc &change = tcp->pocs[k];
        const bool covers = change.comp_start <= c && c < change.comp_end && change.res_start <= r && r < change.res_end;
        if (covers) layers_reached = std::max(layers_reached, change.layer_end);
      }
      if (layers_reached >= tcp->num_layers) continue;
      *compno = c;
      *resno = r;
      return true;
    }
  }
  return false;
}

bool progression_changes_are_sound(const j2k_codec *j2k) {
  const tkw_poc *checked = nullptr;
  for (int tileno = 0; tileno < j2k->cp->tw * j2k->cp->th; ++tileno) {
    const j2k_tile_coding_params *tcp = &j2k->cp->tcps[tileno];
    if (tcp->pocs == checked) continue;  // tiles share the table of changes given for every tile
    checked = tcp->pocs;
    int compno = 0;
    int resno = 0;
    if (!changes_leave_packets_out(tcp, j2k->image->numcomps, &compno, &resno)) continue;
    event_message(j2k->codec, TKW_EVENT_ERROR,
                  "Cannot encode: the progression order changes of tile %d leave out the packets of component %d "
                  "at resolution %d\n",
                  tileno, compno, resno);
    return false;
  }
  return true;
}

bool input_is_sound(const j2k_codec *j2k) {
  const tkw_image *image = j2k->image;
  const j2k_coding_params *cp = j2k->cp;
  if (cp == nullptr || cp->tcps == nullptr || image->components == nullptr || image->numcomps < 1 ||
      image->x0 < 0 || image->y0 < 0 || image->x1 <= image->x0 || image->y1 <= image->y0)
    return fail_with(j2k, "Cannot encode: the encoder was not set up for this image\n");
  for (int compno = 0; compno < image->numcomps; ++compno) {
    if (!component_is_sound(image, &image->components[compno]))
      return fail_with(j2k,
                       "Cannot encode: an image component does not cover the image area or has a subsampling "
                       "outside 1 to 255\n");
  }
  for (int compno = 0; compno < image->numcomps; ++compno) {
    const tkw_image_comp &comp = image->components[compno];
    if (!samples_fit_precision(&comp)) {
      event_message(j2k->codec, TKW_EVENT_ERROR,
                    "Cannot encode: component %d holds samples outside its %d-bit %s range\n", compno, comp.precision,
                    comp.is_signed ? "signed" : "unsigned");
      return false;
    }
  }
  if (cp->tw < 1 || cp->th < 1 || static_cast<int64_t>(cp->tw) * cp->th > max_tiles)
    return fail_with(j2k, "Cannot encode: the tile grid must hold 1 to 65535 tiles\n");
  if (!first_tile_overlaps_image(cp, image))
    return fail_with(j2k, "Cannot encode: the first tile must start at or before the image and overlap it\n");
  for (int tileno = 0; tileno < cp->tw * cp->th; ++tileno) {
    if (cp->tcps[tileno].use_mct != 0 && !mct_is_sound(image))
      return fail_with(j2k, "Cannot encode: the component transform needs three components of equal size\n");
  }
  return progression_changes_are_sound(j2k);
}

// ---------------------------------------------------------------- codestream index

template <typename T>
T *zeroed_rows(int32_t count) {
  return static_cast<T *>(qrlmem_calloc(count, sizeof(T)));
}

// ---------------------------------------------------------------- room in the stream

// Bytes of COC, QCC and POC in a tile's first tile-part header.
int64_t first_tile_part_header_bytes(const j2k_codec *j2k, int tileno) {
  const j2k_tile_coding_params *tcp = &j2k->cp->tcps[tileno];
  const int cn = component_number_bytes(j2k->image);
  int64_t bytes = tcp->pocs_on ? 4 + (tcp->last_poc + 1) * (5 + 2 * cn) : 0;
  for (int compno = 1; compno < j2k->image->numcomps; ++compno) {
    const j2k_comp_coding_params *tccp = &tcp->comp_params[compno];
    const int bands = tccp->quant_style == J2K_QUANT_SCALAR_DERIVED ? 1 : 3 * tccp->numresolutions - 2;
    bytes += 10 + cn + ((tccp->coding_style & TKW_CSTY_PRECINCTS) ? tccp->numresolutions : 0);
    bytes += 5 + cn + bands * (tccp->quant_style == J2K_QUANT_NONE ? 1 : 2);
  }
  return bytes;
}

// Enlarges the stream's buffer so that at least bytes are left; the bytes
// written so far stay. The buffer is sized from the samples, which does not
// foresee many layers, markers or tiles on a small image.
bool ensure_room(j2k_codec *j2k, int64_t bytes) { return stream_reserve(j2k->stream, bytes) != 0; }

// Most bytes of the main header before TLM: SIZ, COD, QCD, RGN, COM, and in
// cinema mode COC, QCC and POC.
int64_t main_header_bytes(const j2k_codec *j2k) {
  const j2k_coding_params *cp = j2k->cp;
  const int64_t per_component = 3 + 6 + (cp->cinema_mode != TKW_CINEMA_OFF ? 320 : 0);
  const int64_t comment = cp->comment != nullptr ? static_cast<int64_t>(std::strlen(cp->comment)) : 0;
  return 512 + comment + per_component * j2k->image->numcomps + 4 + TKW_MAX_POCS * 9;
}

// The room reserved for the current tile before it is coded: its samples with
// the buffer's own margin, a header share for every code-block in every
// layer, every packet's markers, its tile-part headers and EOC. Once coded,
// the tile makes room for what its blocks need beyond that (code_tile).
int64_t tile_bytes(const j2k_codec *j2k, const tcd_tile *tile) {
  const j2k_tile_coding_params *tcp = current_tcp(j2k);
  int64_t sample_bits = 0, cblks = 0, precincts = 0;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    const tcd_tilec *tilec = &tile->comps[compno];
    sample_bits += static_cast<int64_t>(tilec->x1 - tilec->x0) * (tilec->y1 - tilec->y0) *
                   j2k->image->components[compno].precision;
    for (int resno = 0; resno < tilec->numresolutions; ++resno)
      precincts += static_cast<int64_t>(tilec->resolutions[resno].pw) * tilec->resolutions[resno].ph;
    tcd_for_each_precinct(tilec, [&cblks](int, tcd_band *, tcd_prec *prec) {
      cblks += static_cast<int64_t>(prec->cw) * prec->ch;
      return 1;
    });
  }
  const int64_t per_packet = 1 + ((tcp->coding_style & TKW_CSTY_SOP) ? 6 : 0) + ((tcp->coding_style & TKW_CSTY_EPH) ? 2 : 0);
  const int64_t passes = tcp->pocs_on ? tcp->last_poc + 1 : 1;
  const int64_t headers = 14 * j2k->tile_part_counts[j2k->current_tile] +
                          (j2k->cp->cinema_mode == TKW_CINEMA_OFF ? first_tile_part_header_bytes(j2k, j2k->current_tile) : 0);
  return static_cast<int64_t>(static_cast<double>(sample_bits) * 0.1625) + cblks * (16 * tcp->num_layers + 8) +
         precincts * tcp->num_layers * passes * per_packet + headers + 2;
}

// ---------------------------------------------------------------- segments of this encoder

bool write_marker(j2k_codec *j2k, int marker) { return stream_write_value(j2k->stream, 2, marker) == 2; }

// Moves the stream past count bytes that are filled in later.
bool reserve_bytes(j2k_codec *j2k, int32_t count) {
  if (stream_bytes_left(j2k->stream) < count) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "write error\n");
    j2k->stream->write_failed = 1;
    return false;
  }
  stream_skip(j2k->stream, count);
  return true;
}

void write_qcd_segment(j2k_codec *j2k) {
  const stream_length_field length_field = j2k_begin_segment(j2k->stream, J2K_MS_QCD);
  j2k_write_quant_fields(j2k, 0);
  const int32_t length = stream_end_length(j2k->stream, length_field);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_QCD, length_field.position, length);
}

void write_qcc_segment(j2k_codec *j2k, int compno) {
  const stream_length_field length_field = j2k_begin_segment(j2k->stream, J2K_MS_QCC);
  stream_write_value(j2k->stream, component_number_bytes(j2k->image), compno);
  j2k_write_quant_fields(j2k, compno);
  stream_end_length(j2k->stream, length_field);
}

void write_rgn_segment(j2k_codec *j2k, int compno) {
  const int cn = component_number_bytes(j2k->image);
  write_marker(j2k, J2K_MS_RGN);
  stream_write_value(j2k->stream, 2, 4 + cn);
  stream_write_value(j2k->stream, cn, compno);
  stream_write_value(j2k->stream, 1, 0);
  stream_write_value(j2k->stream, 1, current_tcp(j2k)->comp_params[compno].roi_shift);
}

// TLM with one entry per tile-part of the codestream, each filled in when its tile-part is done.
bool write_tlm_segment(j2k_codec *j2k) {
  const int32_t entries = j2k->total_tile_parts;
  if (entries > max_tlm_entries || j2k->cp->tw * j2k->cp->th > 256)
    return fail_with(j2k, "Cannot encode: too many tile-parts or tiles for the TLM marker\n");
  if (!ensure_room(j2k, 6 + tlm_entry_bytes * int64_t{entries} + 4 + TKW_MAX_POCS * 9)) return false;
  j2k->tlm_position = position_of(j2k);
  write_marker(j2k, J2K_MS_TLM);
  stream_write_value(j2k->stream, 2, tlm_entry_bytes * entries + 4);
  stream_write_value(j2k->stream, 1, 0);
  stream_write_value(j2k->stream, 1, 0x50);
  return reserve_bytes(j2k, tlm_entry_bytes * entries);
}

void write_soc_marker(j2k_codec *j2k) {
  const int32_t position = position_of(j2k);
  write_marker(j2k, J2K_MS_SOC);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_SOC, position + 2, 0);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_SOC, position, 2);
}

void write_eoc_marker(j2k_codec *j2k) {
  const int32_t position = position_of(j2k);
  write_marker(j2k, J2K_MS_EOC);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_EOC, position, 2);
  j2k_index_codestream_end(j2k->cstr_info, position_of(j2k));
}

// COC and QCC of components 1 and up, as the current tile codes them.
void write_component_segments(j2k_codec *j2k) {
  for (int compno = 1; compno < j2k->image->numcomps; ++compno) {
    j2k_write_coc_segment(j2k, compno);
    write_qcc_segment(j2k, compno);
  }
}

// ---------------------------------------------------------------- tile-part plan

constexpr int whole_span = -1;  // split position of a run over a change's whole span
// Windows of one pass that the plan runs through at most: far more than 255
// tile-parts need, few enough to plan in seconds.
constexpr int max_pass_windows = 1 << 22;

int count_packets(pktiter *element) {
  int count = 0;
  while (pktiter_next(element)) ++count;
  return count;
}

// What one progression pass of a tile writes: its windows, and which of them
// hold a packet that no earlier window or pass has sent.
struct pass_plan {
  int windows = 0;
  int filled = 0;
  uint8_t *window_filled = nullptr;  // one flag per window, when asked for
};

// Runs the earlier passes whole on the iterator, so that their packets count as sent.
void send_earlier_passes(pktiter *pi, j2k_coding_params *cp, int tileno, int pass) {
  for (int earlier = 0; earlier < pass; ++earlier) {
    pktiter_init_tile_part(pi, cp, tileno, earlier, 0, whole_span, TKW_T2_FINAL_PASS, 1);
    count_packets(&pi[earlier]);
  }
}

// Runs the pass window by window and flags (when asked) the windows that
// yield a packet; their count.
int count_filled_windows(pktiter *pi, j2k_coding_params *cp, int tileno, int pass, int windows, uint8_t *flags) {
  int filled = 0;
  for (int window = 0; window < windows; ++window) {
    const bool has_packets = pktiter_init_tile_part(pi, cp, tileno, pass, window, cp->tile_part_split_pos,
                                                    TKW_T2_FINAL_PASS, windows) == 0 &&
                             count_packets(&pi[pass]) > 0;
    if (flags != nullptr) flags[window] = has_packets ? 1 : 0;
    if (has_packets) ++filled;
  }
  return filled;
}

// Runs the tile's packets in writing order up to the end of the pass on an
// iterator of its own. Only windows that yield a packet become tile-parts, so
// that no tile-part is empty. With flags, the caller releases them. False when
// memory runs out or the pass has too many windows.
bool plan_pass(tkw_image *image, j2k_coding_params *cp, int tileno, int pass, bool with_flags, pass_plan *plan) {
  pktiter *pi = pktiter_create_encode(image, cp, tileno, TKW_T2_FINAL_PASS);
  if (pi == nullptr) return false;
  plan->windows = j2k_count_tile_parts(cp, pass, tileno, &pi[pass]);
  bool planned = plan->windows <= max_pass_windows;
  if (planned && with_flags) {
    plan->window_filled = zeroed_rows<uint8_t>(std::max(plan->windows, 1));
    planned = plan->window_filled != nullptr;
  }
  if (planned) {
    send_earlier_passes(pi, cp, tileno, pass);
    plan->filled = count_filled_windows(pi, cp, tileno, pass, plan->windows, plan->window_filled);
  }
  pktiter_destroy(pi, cp, tileno);
  return planned;
}

// Whether the tile's tile-parts must be planned by running its packets: a
// tile without progression changes or tile-part windows has one tile-part,
// whether its pass yields packets or not (an empty tile-part is written
// then). Running the packets of a tile with changes also sets the changes'
// spans that its packets are written by.
bool needs_plan(const j2k_coding_params *cp, int tileno) {
  return cp->tile_parts_on == 1 || cp->tcps[tileno].pocs_on != 0;
}

bool plan_tile_parts(j2k_codec *j2k) {
  j2k->total_tile_parts = j2k_plan_tile_parts(j2k->cp, j2k->image, j2k);
  if (j2k->total_tile_parts < 0) return fail_with(j2k, "Cannot encode: the tile-parts could not be planned\n");
  for (int tileno = 0; tileno < j2k->cp->tw * j2k->cp->th; ++tileno) {
    const int32_t count = j2k->tile_part_counts[tileno];
    if (count < 1 || count > max_tile_parts_per_tile)
      return fail_with(j2k, "Cannot encode: a tile needs between 1 and 255 tile-parts\n");
  }
  return true;
}

// ---------------------------------------------------------------- main header

bool write_main_header(j2k_codec *j2k) {
  j2k_coding_params *cp = j2k->cp;
  const bool cinema = cp->cinema_mode != TKW_CINEMA_OFF;
  j2k->current_tile = 0;
  if (!ensure_room(j2k, main_header_bytes(j2k))) return false;
  write_soc_marker(j2k);
  j2k_write_siz_segment(j2k);
  j2k_write_cod_segment(j2k);
  write_qcd_segment(j2k);
  if (cinema) write_component_segments(j2k);
  for (int compno = 0; compno < j2k->image->numcomps; ++compno) {
    if (cp->tcps[0].comp_params[compno].roi_shift != 0) write_rgn_segment(j2k, compno);
  }
  j2k_write_com_segment(j2k);
  if (!plan_tile_parts(j2k)) return false;
  if (cinema && !write_tlm_segment(j2k)) return false;
  if (cp->cinema_mode == TKW_CINEMA_4K_24 && !j2k_write_poc_segment(j2k)) return fail_with(j2k, "Out of memory\n");
  j2k_index_main_header_end(j2k->cstr_info, position_of(j2k));
  return j2k->stream->write_failed == 0;
}

// ---------------------------------------------------------------- tile-parts

// Number of the current tile-part in the codestream's writing order.
int32_t codestream_tile_part_number(const j2k_codec *j2k) {
  int32_t number = j2k->tile_part_index;
  for (int tileno = 0; tileno < j2k->current_tile; ++tileno) number += j2k->tile_part_counts[tileno];
  return number;
}

// Keeps where the first tile-part's data begins: the bytes before it (the main
// header and that tile-part's header) are the header share that every tile's
// layer budgets give up. Later tile-parts must not move it, or the share
// would take in the data of the first tile.
void record_header_share(j2k_codec *j2k) { j2k->sod_position = position_of(j2k); }

// Takes the main header's share of the bytes off every layer budget of the tile.
void lower_layer_budgets(j2k_codec *j2k) {
  j2k_tile_coding_params *tcp = current_tcp(j2k);
  const float share = static_cast<float>(j2k->sod_position / (j2k->cp->tw * j2k->cp->th));
  for (int layno = 0; layno < tcp->num_layers; ++layno) {
    float &rate = tcp->layer_rates[layno];
    if (rate > share)
      rate = static_cast<float>(static_cast<double>(rate) - share);
    else if (rate != 0.0f)
      rate = 1.0f;
  }
}

// Index rows of the SOD marker and of the tile-part header's end.
void index_sod(j2k_codec *j2k, int32_t sod_marker_position) {
  const int32_t data_position = sod_marker_position + 2;
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_SOD, data_position, 2);
  if (j2k->tile_part_index == 0)
    j2k_index_add_tile_marker(j2k->current_tile, j2k->cstr_info, J2K_MS_SOD, data_position, 0);
  j2k_index_tile_part_data(j2k->cstr_info, j2k->current_tile, j2k->tile_part_index, data_position);
}

// Psot of the finished tile-part, and its TLM entry in cinema mode.
void fill_tile_part_length(j2k_codec *j2k, int32_t psot) {
  tkw_stream *stream = j2k->stream;
  stream_seek(stream, j2k->sot_position + 6);
  stream_write_value(stream, 4, psot);
  if (j2k->cp->cinema_mode != TKW_CINEMA_OFF) {
    stream_seek(stream, j2k->tlm_position + 6 + tlm_entry_bytes * codestream_tile_part_number(j2k));
    stream_write_value(stream, 1, j2k->current_tile);
    stream_write_value(stream, 4, psot);
  }
  stream_seek(stream, j2k->sot_position + psot);
}

bool tile_part_failed(j2k_codec *j2k, int result) {
  if (result == TCD_PACKETS_DO_NOT_FIT)
    event_message(j2k->codec, TKW_EVENT_ERROR, "Tile %d: tile-part %d does not fit in the codestream buffer\n",
                  j2k->current_tile, j2k->tile_part_index);
  return false;
}

bool write_tile_part(j2k_codec *j2k, tcd_coder *tcd) {
  if (j2k->tile_part_index >= j2k->tile_part_counts[j2k->current_tile])
    return fail_with(j2k, "Cannot encode: a tile has more tile-parts than planned\n");
  j2k_index_tile_part_start(j2k->cstr_info, j2k->current_tile, j2k->tile_part_index, position_of(j2k));
  j2k_write_sot_segment(j2k);
  if (j2k->stream->write_failed) return false;
  if (j2k->tile_part_index == 0 && j2k->cp->cinema_mode == TKW_CINEMA_OFF) {
    write_component_segments(j2k);
    if (current_tcp(j2k)->pocs_on && !j2k_write_poc_segment(j2k)) return fail_with(j2k, "Out of memory\n");
  }
  if (!j2k_write_tile_part_data(j2k, tcd)) return false;
  ++j2k->tile_part_index;
  return true;
}

// The plan of a pass being written. A tile of one pass without tile-part
// windows writes its one window without running its packets first (the
// flags stay null: every window is written): a window without packets
// gives the same empty tile-part that a tile without packets gets.
bool plan_written_pass(tkw_image *image, j2k_coding_params *cp, int tileno, int pass, pass_plan *plan) {
  if (needs_plan(cp, tileno)) return plan_pass(image, cp, tileno, pass, true, plan);
  plan->windows = 1;
  plan->filled = 1;
  return true;
}

// The tile-parts of one progression pass: its windows that hold packets, in
// order. A window left out still moves the pass's tile-part counters (on an
// iterator of its own, made at the first window left out: most passes have
// none), so that the next window starts where it would have.
bool write_pass(j2k_codec *j2k, tcd_coder *tcd, int pass) {
  j2k_coding_params *cp = j2k->cp;
  const int tileno = j2k->current_tile;
  pass_plan plan;
  pktiter *stepper = nullptr;
  bool written = plan_written_pass(j2k->image, cp, tileno, pass, &plan);
  if (!written) fail_with(j2k, "Out of memory\n");
  tcd->poc_no = pass;
  tcd->split_pos = cp->tile_part_split_pos;
  tcd->pass_window_count = plan.windows;
  for (int window = 0; written && window < plan.windows; ++window) {
    j2k->pass_tile_part = window;
    if (plan.window_filled == nullptr || plan.window_filled[window]) {
      written = write_tile_part(j2k, tcd);
      continue;
    }
    if (stepper == nullptr) stepper = pktiter_create_encode(j2k->image, cp, tileno, TKW_T2_FINAL_PASS);
    written = stepper != nullptr || fail_with(j2k, "Out of memory\n");
    if (written)
      pktiter_init_tile_part(stepper, cp, tileno, pass, window, tcd->split_pos, TKW_T2_FINAL_PASS, plan.windows);
  }
  pktiter_destroy(stepper, cp, tileno);
  qrlmem_free(plan.window_filled);
  return written;
}

// A tile whose passes hold no packet at all still gets one tile-part, so
// that every tile of the grid is present.
bool write_empty_tile_part(j2k_codec *j2k, tcd_coder *tcd) {
  tcd->poc_no = 0;
  tcd->pass_window_count = 0;
  j2k->pass_tile_part = 0;
  return write_tile_part(j2k, tcd);
}

// Every tile-part of the current tile, pass by pass.
bool write_tile(j2k_codec *j2k, tcd_coder *tcd) {
  const int tileno = j2k->current_tile;
  if (!j2k_index_tile_start(j2k->cstr_info, tileno, position_of(j2k))) return fail_with(j2k, "Out of memory\n");
  for (int pass = 0; pass <= j2k->cp->tcps[tileno].last_poc; ++pass) {
    if (!write_pass(j2k, tcd, pass)) return false;
  }
  if (j2k->tile_part_index == 0 && !write_empty_tile_part(j2k, tcd)) return false;
  if (j2k->tile_part_index != j2k->tile_part_counts[tileno])
    return fail_with(j2k, "Cannot encode: a tile has fewer tile-parts than planned\n");
  j2k_index_tile_end(j2k->cstr_info, tileno, position_of(j2k));
  return true;
}

bool build_tile(j2k_codec *j2k, tcd_coder *tcd) {
  const int tileno = j2k->current_tile;
  const int built = tileno == 0 ? tcd_build_encode_tile(tcd, j2k->image, j2k->cp, tileno)
                                : tcd_rebuild_encode_tile(tcd, j2k->image, j2k->cp, tileno);
  return built != 0 || fail_with(j2k, "Cannot encode: the tile coder could not be built for this tile\n");
}

bool write_tiles(j2k_codec *j2k, tcd_coder *tcd) {
  const int tile_count = j2k->cp->tw * j2k->cp->th;
  for (int tileno = 0; tileno < tile_count; ++tileno) {
    event_message(j2k->codec, TKW_EVENT_INFO, "tile number %d / %d\n", tileno + 1, tile_count);
    j2k->current_tile = tileno;
    j2k->tile_part_index = 0;
    tcd->tile_part_count = j2k->tile_part_counts[tileno];
    if (!build_tile(j2k, tcd) || !ensure_room(j2k, tile_bytes(j2k, tcd->grid->tiles)) || !write_tile(j2k, tcd))
      return false;
    // The tile's byte budgets are spent: its rates go back to the shared table.
    j2k_tile_params_return(&j2k->cp->tcps[tileno], J2K_TABLE_LAYER_RATES, j2k->cp->default_tcp);
  }
  return true;
}

bool write_codestream_body(j2k_codec *j2k) {
  tcd_coder *tcd = tcd_create_coder(j2k->codec);
  if (tcd == nullptr) return fail_with(j2k, "Out of memory\n");
  tcd->clock = &j2k->clock;
  const bool written = write_tiles(j2k, tcd);
  if (tcd->grid != nullptr) tcd_release_sample_buffers(tcd->grid->tiles);
  tcd_release_encode_tile(tcd);
  tcd_destroy_coder(tcd);
  return written;
}

// Codes the tile before its first packets and makes room for every byte its
// packets can take, the later tile-parts' headers and EOC: only the coded
// blocks tell how many bytes that is, so that layers with no byte budget
// keep every pass, and tiny or noisy blocks whose passes each end a segment
// still fit.
bool code_tile(j2k_codec *j2k, tcd_coder *tcd) {
  if (!tcd_code_tile(tcd, j2k->current_tile, j2k->cstr_info)) return false;
  const int64_t later_headers = 14 * int64_t{j2k->tile_part_counts[j2k->current_tile] - 1};
  return ensure_room(j2k, tcd_packet_bytes_bound(tcd) + later_headers + 2);
}

}  // namespace

int j2k_encode_codestream(j2k_codec *j2k, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  if (j2k == nullptr || stream == nullptr || image == nullptr) return 0;
  j2k->image = image;
  j2k->stream = stream;
  j2k->cstr_info = cstr_info;
  if (!input_is_sound(j2k)) return 0;
  if (!j2k_index_start_encode(cstr_info, image, j2k->cp, position_of(j2k))) return fail_with(j2k, "Out of memory\n");
  const bool written = write_main_header(j2k) && write_codestream_body(j2k);
  qrlmem_free(j2k->tile_part_counts);
  j2k->tile_part_counts = nullptr;
  if (!written) return 0;
  write_eoc_marker(j2k);
  if (stream->write_failed) return 0;
  return j2k->cp->jpwl_epc_on == 0 || jpwl_protect_codestream(j2k, stream) != 0;
}

int j2k_count_tile_parts(j2k_coding_params *cp, int pass, int tile, const pktiter *element) {
  if (cp->tile_parts_on != 1) return 1;
  const tkw_poc *span = &cp->tcps[tile].pocs[pass];
  const char *name = j2k_prog_order_name(span->prog_order_used);
  const char *split = std::strchr(name, cp->tile_part_split);
  constexpr int last_letter = 3;
  cp->tile_part_split_pos = split != nullptr && *split != '\0' ? static_cast<int32_t>(split - name) : last_letter;
  return static_cast<int>(pktiter_count_windows(element, span, cp->tile_part_split_pos, INT32_MAX));
}

int j2k_plan_tile_parts(j2k_coding_params *cp, tkw_image *image, j2k_codec *j2k) {
  const int tile_count = cp->tw * cp->th;
  qrlmem_free(j2k->tile_part_counts);
  j2k->tile_part_counts = zeroed_rows<int32_t>(tile_count);
  if (j2k->tile_part_counts == nullptr) return -1;
  int64_t total = 0;
  for (int tileno = 0; tileno < tile_count; ++tileno) {
    int64_t count = 0;
    const int32_t passes = needs_plan(cp, tileno) ? cp->tcps[tileno].last_poc + 1 : 0;
    for (int pass = 0; pass < passes && count <= max_tile_parts_per_tile; ++pass) {
      pass_plan plan;
      if (!plan_pass(image, cp, tileno, pass, false, &plan)) return -1;
      count += plan.filled;
    }
    // A tile without packets keeps one empty tile-part (see write_empty_tile_part).
    const int32_t parts = static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
    j2k->tile_part_counts[tileno] = parts;
    total += parts;
    if (parts <= max_tile_parts_per_tile && !j2k_index_plan_tile_parts(j2k->cstr_info, tileno, parts)) return -1;
  }
  return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

int j2k_write_tile_part_data(j2k_codec *j2k, tcd_coder *tcd) {
  tkw_stream *stream = j2k->stream;
  tcd->tile_part_in_poc = j2k->pass_tile_part;
  tcd->tile_part_no = j2k->tile_part_index;
  const int32_t sod_marker_position = position_of(j2k);
  if (!write_marker(j2k, J2K_MS_SOD)) return 0;
  if (j2k->current_tile == 0 && j2k->tile_part_index == 0) record_header_share(j2k);
  lower_layer_budgets(j2k);
  if (j2k->tile_part_index == 0) tcd->grid->tiles->packet_no = 0;
  index_sod(j2k, sod_marker_position);
  if (j2k->tile_part_index == 0 && !code_tile(j2k, tcd)) return 0;
  const int room = stream_bytes_left(stream) - 2;
  if (room < 0) return tile_part_failed(j2k, TCD_PACKETS_DO_NOT_FIT);
  const int written = tcd_encode_tile_part(tcd, j2k->current_tile, stream_current_pointer(stream), room,
                                           j2k->cstr_info);
  if (written < 0) return tile_part_failed(j2k, written);
  fill_tile_part_length(j2k, written + (position_of(j2k) - j2k->sot_position));
  j2k_index_tile_part_end(j2k->cstr_info, j2k->current_tile, j2k->tile_part_index, position_of(j2k));
  return stream->write_failed == 0;
}

const char *j2k_prog_order_name(tkw_prog_order order) {
  return order >= TKW_PROG_LRCP && order <= TKW_PROG_CPRL ? TKW_PROG_ORDER_NAMES[order] : "";
}
