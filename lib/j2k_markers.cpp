// Codestream marker segments: the writers of the encoder's header segments and
// the readers that the decoder's marker table dispatches to.
//
// Every reader checks a segment's length against its minimum and against the
// bytes left before reading its body, and checks every value that sizes or
// indexes a record before using it. A bad segment raises an error and sets
// J2K_STATE_ERROR. With error correction on (cp->jpwl_correct), the repairs
// whose messages begin "JPWL:" are tried first and decoding goes on with the
// guessed value.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cio.h"
#include "event.h"
#include "int_math.h"
#include "j2k.h"
#include "tarnwick.h"

namespace {

constexpr int32_t MAX_COMPONENTS = 16384;
constexpr int32_t MAX_PRECISION = 31;
constexpr int64_t MAX_TILES = 65535;
constexpr int32_t MAX_ROI_SHIFT = 37;
constexpr int32_t MAX_CBLK_EXP = 10;
constexpr int32_t MAX_CBLK_EXP_SUM = 12;
constexpr int32_t NO_PRECINCT_EXP = 15;
// SOT (12 bytes) and SOD (2 bytes): the shortest tile-part.
constexpr int32_t SOT_SEGMENT_BYTES = 12;
constexpr int32_t MIN_TILE_PART_LENGTH = SOT_SEGMENT_BYTES + 2;
// Scod, progression order, layers and transform: the COD bytes before SPcod.
constexpr int32_t COD_STYLE_BYTES = 5;
// Levels, code-block width and height, code-block style, transformation.
constexpr int32_t CODING_STYLE_FIXED_BYTES = 5;

bool correcting(const j2k_codec *j2k) { return j2k->cp->jpwl_correct == 1; }

bool in_tile_part_header(const j2k_codec *j2k) { return (j2k->state & J2K_STATE_TILE_PART_HEADER) != 0; }

// The record of the tile whose tile-part header is being read.
j2k_tile_coding_params *current_tile_tcp(j2k_codec *j2k) { return j2k_tile_params(j2k->cp, j2k->current_tile); }

// The record that COD, COC, QCD, QCC, RGN and POC readers fill.
j2k_tile_coding_params *target_tcp(j2k_codec *j2k) {
  return in_tile_part_header(j2k) ? current_tile_tcp(j2k) : j2k->main_header_tcp;
}

// Bytes of a component number (Ccoc, Cqcc, Crgn, CSpoc, CEpoc).
int component_number_width(const tkw_image *image) { return image->numcomps <= 256 ? 1 : 2; }

int32_t read_int(tkw_stream *stream, int bytes) { return static_cast<int32_t>(stream_read_value(stream, bytes)); }

int32_t stream_position(tkw_stream *stream) { return tkw_get_stream_position(stream); }

// Raises an error and marks the decode as failed.
__attribute__((format(printf, 2, 3))) void fail(j2k_codec *j2k, const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  event_message(j2k->codec, TKW_EVENT_ERROR, "%s", text);
  j2k->state |= J2K_STATE_ERROR;
}

// Reads a segment's length field. A length below the segment's minimum, or one
// that runs past the data, fails the segment; its body is then never read.
bool read_segment_length(j2k_codec *j2k, const char *name, int32_t minimum, int32_t *length) {
  tkw_stream *stream = j2k->stream;
  if (stream_bytes_left(stream) < 2) {
    fail(j2k, "Error reading %s segment: the data ends before its length\n", name);
    return false;
  }
  *length = read_int(stream, 2);
  if (*length < minimum) {
    fail(j2k, "Error reading %s segment: its length %d is below %d\n", name, *length, minimum);
    return false;
  }
  if (*length - 2 > stream_bytes_left(stream)) {
    fail(j2k, "Error reading %s segment: its length %d runs past the end of the data (%d bytes left)\n", name, *length,
         stream_bytes_left(stream) + 2);
    return false;
  }
  return true;
}

// A segment of a tile-part header changes the tile's own copy of the tables
// it shares with the main header; false (reported) when memory ran out.
bool own_target_tables(j2k_codec *j2k, uint32_t tables) {
  if (!in_tile_part_header(j2k) ||
      j2k_tile_params_own(current_tile_tcp(j2k), tables, j2k->image->numcomps, &j2k->spare_components))
    return true;
  fail(j2k, "Out of memory\n");
  return false;
}

bool length_matches(j2k_codec *j2k, const char *name, int32_t length, int32_t expected) {
  if (length == expected) return true;
  fail(j2k, "Error reading %s segment: its length %d does not match its contents (%d bytes)\n", name, length, expected);
  return false;
}

bool component_in_range(j2k_codec *j2k, const char *name, int32_t component) {
  if (component < j2k->image->numcomps) return true;
  fail(j2k, "Error reading %s segment: component %d out of a maximum of %d\n", name, component, j2k->image->numcomps);
  return false;
}

// Checks that `bytes` coding-style fields are exactly what the levels byte at
// the stream position and the precinct bit announce. A level count above the
// maximum is left to the field reader, which reports it.
bool coding_style_fields_fit(j2k_codec *j2k, const char *name, int32_t bytes, int32_t coding_style) {
  const int32_t numresolutions = stream_current_pointer(j2k->stream)[0] + 1;
  if (numresolutions > TKW_MAX_RESOLUTIONS) return true;
  const int32_t precinct_bytes = (coding_style & TKW_CSTY_PRECINCTS) ? numresolutions : 0;
  return length_matches(j2k, name, bytes, CODING_STYLE_FIXED_BYTES + precinct_bytes);
}

// Grows a buffer of `stored` bytes by `count` bytes copied from the stream.
bool append_stream_bytes(tkw_stream *stream, uint8_t **buffer, int32_t stored, int32_t count) {
  if (count == 0) return true;
  auto *grown =
      static_cast<uint8_t *>(qrlmem_realloc(*buffer, static_cast<uint32_t>(stored) + static_cast<uint32_t>(count)));
  if (grown == nullptr) return false;
  std::memcpy(grown + stored, stream_current_pointer(stream), static_cast<size_t>(count));
  stream_skip(stream, count);
  *buffer = grown;
  return true;
}

// ---------------------------------------------------------------- writers' helpers

// A value too wide for its field is refused before anything is written: the
// stream is marked as failed, so the encode that uses it fails.
bool field_fits(j2k_codec *j2k, const char *field, int64_t value, int64_t maximum) {
  if (value >= 0 && value <= maximum) return true;
  event_message(j2k->codec, TKW_EVENT_ERROR, "Cannot write %s = %lld: the field holds at most %lld\n", field,
                static_cast<long long>(value), static_cast<long long>(maximum));
  j2k->stream->write_failed = 1;
  return false;
}

j2k_tile_coding_params *current_tcp(j2k_codec *j2k) { return j2k_tile_params(j2k->cp, j2k->current_tile); }

// ---------------------------------------------------------------- SIZ reader steps

// Correction of Csiz against the room in the segment.
int32_t corrected_component_count(j2k_codec *j2k, int32_t numcomps, int32_t lsiz) {
  tkw_codec *codec = j2k->codec;
  const int32_t room = (lsiz - 38) / 3;
  if (room != numcomps) {
    event_message(codec, TKW_EVENT_WARNING, "JPWL: Csiz is %d => space in SIZ only for %d comps.!!!\n", numcomps, room);
    event_message(codec, TKW_EVENT_WARNING, "- trying to adjust this\n");
    if (numcomps < room) {
      event_message(codec, TKW_EVENT_WARNING, "- setting Lsiz to %d => HYPOTHESIS!!!\n", 3 * numcomps + 38);
    } else {
      numcomps = room;
      event_message(codec, TKW_EVENT_WARNING, "- setting Csiz to %d => HYPOTHESIS!!!\n", numcomps);
    }
  }
  j2k->cp->jpwl_expected_comps = numcomps;
  return numcomps;
}

// Correction of a zero subsampling factor.
void correct_subsampling(j2k_codec *j2k, int32_t index, tkw_image_comp *comp) {
  tkw_codec *codec = j2k->codec;
  if (comp->subsampling_x * comp->subsampling_y != 0) return;
  event_message(codec, TKW_EVENT_WARNING, "JPWL: bad XRsiz_%d/YRsiz_%d (%d x %d)\n", index, index, comp->subsampling_x,
                comp->subsampling_y);
  event_message(codec, TKW_EVENT_WARNING, "- trying to adjust them\n");
  if (comp->subsampling_x == 0) {
    comp->subsampling_x = 1;
    event_message(codec, TKW_EVENT_WARNING, "- setting XRsiz_%d to %d => HYPOTHESIS!!!\n", index, 1);
  }
  if (comp->subsampling_y == 0) {
    comp->subsampling_y = 1;
    event_message(codec, TKW_EVENT_WARNING, "- setting YRsiz_%d to %d => HYPOTHESIS!!!\n", index, 1);
  }
}

// Reads Ssiz, XRsiz and YRsiz of every component.
bool read_siz_components(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  tkw_image *image = j2k->image;
  for (int32_t i = 0; i < image->numcomps; ++i) {
    tkw_image_comp *comp = &image->components[i];
    const int32_t ssiz = read_int(stream, 1);
    comp->precision = (ssiz & 0x7f) + 1;
    comp->is_signed = ssiz >> 7;
    comp->subsampling_x = read_int(stream, 1);
    comp->subsampling_y = read_int(stream, 1);
    if (correcting(j2k)) correct_subsampling(j2k, i, comp);
    comp->resolutions_decoded = 0;
    comp->reduce_factor = j2k->cp->reduce;
    if (comp->precision > MAX_PRECISION) {
      fail(j2k, "Error with SIZ marker: component %d has %d bits, at most %d are supported\n", i, comp->precision,
           MAX_PRECISION);
      return false;
    }
    if (comp->subsampling_x < 1 || comp->subsampling_y < 1) {
      fail(j2k, "Error with SIZ marker: component %d has subsampling %d x %d\n", i, comp->subsampling_x,
           comp->subsampling_y);
      return false;
    }
  }
  return true;
}

// Correction of a tile count that is below 1 or above the expected maximum.
void correct_tile_counts(j2k_codec *j2k, int64_t *tw, int64_t *th) {
  tkw_codec *codec = j2k->codec;
  const int32_t maximum = j2k->cp->jpwl_max_tiles;
  if (*tw >= 1 && *th >= 1 && *tw <= maximum && *th <= maximum) return;
  event_message(codec, TKW_EVENT_WARNING, "JPWL: bad number of tiles (%d x %d)\n", static_cast<int>(*tw),
                static_cast<int>(*th));
  event_message(codec, TKW_EVENT_WARNING, "- trying to adjust them\n");
  if (*tw < 1) {
    *tw = 1;
    event_message(codec, TKW_EVENT_WARNING, "- setting %d tiles in x => HYPOTHESIS!!!\n", 1);
  }
  if (*tw > maximum) {
    *tw = 1;
    event_message(codec, TKW_EVENT_WARNING,
                  "- too large x, increase expectance of %d\n- setting %d tiles in x => HYPOTHESIS!!!\n", maximum, 1);
  }
  if (*th < 1) {
    *th = 1;
    event_message(codec, TKW_EVENT_WARNING, "- setting %d tiles in y => HYPOTHESIS!!!\n", 1);
  }
  if (*th > maximum) {
    *th = 1;
    event_message(codec, TKW_EVENT_WARNING, "- too large y, increase expectance of %d to continue\n", maximum);
    event_message(codec, TKW_EVENT_WARNING, "- setting %d tiles in y => HYPOTHESIS!!!\n", 1);
  }
}

// The image area, the tile grid and the tile count must describe at least one tile.
bool tile_grid_valid(j2k_codec *j2k, int64_t tw, int64_t th) {
  const tkw_image *image = j2k->image;
  const j2k_coding_params *cp = j2k->cp;
  if (image->x1 <= image->x0 || image->y1 <= image->y0) {
    fail(j2k, "Error with SIZ marker: empty image area (%d,%d)-(%d,%d)\n", image->x0, image->y0, image->x1, image->y1);
    return false;
  }
  if (cp->tile_origin_x > image->x0 || cp->tile_origin_y > image->y0 ||
      static_cast<int64_t>(cp->tile_origin_x) + cp->tile_width <= image->x0 ||
      static_cast<int64_t>(cp->tile_origin_y) + cp->tile_height <= image->y0) {
    fail(j2k, "Error with SIZ marker: the first tile (%d,%d) of %d x %d does not hold the image origin (%d,%d)\n",
         cp->tile_origin_x, cp->tile_origin_y, cp->tile_width, cp->tile_height, image->x0, image->y0);
    return false;
  }
  if (tw * th > MAX_TILES) {
    fail(j2k, "Error with SIZ marker: %lld x %lld tiles, at most %lld are supported\n", static_cast<long long>(tw),
         static_cast<long long>(th), static_cast<long long>(MAX_TILES));
    return false;
  }
  return true;
}

// Makes the main header's record. The records of the tiles, the tile list
// and the tiles' data buffers come with the tiles' SOT segments, so that a
// grid of many tiles costs memory only for the tiles the codestream holds.
bool make_tile_records(j2k_codec *j2k) {
  j2k_coding_params *cp = j2k->cp;
  cp->tile_list_count = 0;
  if (!j2k_tile_params_make_tables(j2k->main_header_tcp, j2k->image->numcomps)) {
    fail(j2k, "Out of memory\n");
    return false;
  }
  cp->ppm_cursor = cp->ppm_buffer = nullptr;
  cp->ppm_on = cp->ppm_stored = cp->ppm_owed = cp->ppm_remaining = 0;
  return true;
}

// ---------------------------------------------------------------- SOT reader steps

// Psot, checked against the bytes left: 0 and the correction's guess mean the
// tile-part runs to 2 bytes before the end of the data (room for EOC); a
// tile-part that runs past the data takes the rest of it (a truncated
// codestream); the tile-part never ends inside its own SOT segment. Returns -1
// for a Psot shorter than a tile-part header: the codestream is taken as
// truncated before this tile-part.
int32_t checked_tile_part_length(j2k_codec *j2k, int32_t psot) {
  const int32_t left = stream_bytes_left(j2k->stream);
  const int32_t to_end = left + 10;
  const int32_t to_eoc = left + 8 > SOT_SEGMENT_BYTES ? left + 8 : SOT_SEGMENT_BYTES;
  const bool too_short = psot > 0 && psot < MIN_TILE_PART_LENGTH;
  if (correcting(j2k) && (psot < 0 || psot > left + 8 || too_short)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: bad tile byte size (%d bytes against %d bytes left)\n", psot,
                  left + 8);
    event_message(j2k->codec, TKW_EVENT_WARNING,
                  "- trying to adjust this\n- setting Psot to %d => assuming it is the last tile\n", 0);
    return to_eoc;
  }
  if (too_short) {
    event_message(j2k->codec, TKW_EVENT_WARNING,
                  "Tile-part length %d is shorter than its header: the codestream ends before it\n", psot);
    return -1;
  }
  if (psot == 0) return to_eoc;
  if (psot < 0 || psot > to_end) {
    event_message(j2k->codec, TKW_EVENT_WARNING,
                  "Tile-part length %u runs past the end of the data (%d bytes left): the tile-part takes the rest\n",
                  static_cast<uint32_t>(psot), to_end);
    return to_end;
  }
  return psot;
}

// Room for one more tile in the tile list, which doubles as it fills.
bool tile_list_has_room(j2k_coding_params *cp) {
  if (cp->tile_list_count < cp->tile_list_capacity) return true;
  const int32_t capacity = cp->tile_list_capacity > 0 ? 2 * cp->tile_list_capacity : 16;
  auto *grown = static_cast<int32_t *>(
      qrlmem_realloc(cp->tile_list, static_cast<uint32_t>(capacity) * static_cast<uint32_t>(sizeof(int32_t))));
  if (grown == nullptr) return false;
  cp->tile_list = grown;
  cp->tile_list_capacity = capacity;
  return true;
}

// Appends the tile to the tile list; false when it is listed already. A tile
// is listed from its first SOT on, which is when its record stops waiting for
// the main header's parameters.
bool list_tile(j2k_coding_params *cp, const j2k_decoder_tile *tile, int32_t tileno) {
  if (!tile->params.main_header_pending) return false;
  cp->tile_list[cp->tile_list_count++] = tileno;
  return true;
}

// At a tile's first SOT its record takes the main header's parameters,
// sharing their tables until a segment of its own changes one.
void apply_main_header(j2k_codec *j2k, j2k_tile_coding_params *tcp) {
  j2k_tile_params_share(tcp, j2k->main_header_tcp);
  tcp->main_header_pending = 0;
}

// COD and QCD: the fields at the stream position are read into every
// component, except those that a COC (a QCC) of the same header has set: the
// component's own segment takes precedence, whichever comes first.
template <typename ReadFields>
void read_default_fields(j2k_codec *j2k, int32_t field_bytes, int32_t j2k_comp_coding_params::*set_by_own_segment,
                         ReadFields read_fields) {
  tkw_stream *stream = j2k->stream;
  const j2k_tile_coding_params *tcp = target_tcp(j2k);
  const int32_t fields_position = stream_position(stream);
  bool read_any = false;
  for (int32_t c = 0; c < j2k->image->numcomps; ++c) {
    if (tcp->comp_params[c].*set_by_own_segment) continue;
    stream_seek(stream, fields_position);
    read_fields(c);
    if (j2k->state & J2K_STATE_ERROR) return;
    read_any = true;
  }
  if (!read_any) stream_seek(stream, fields_position + field_bytes);
}

// ---------------------------------------------------------------- quantisation

int quant_value_bytes(int32_t quant_style) { return quant_style == J2K_QUANT_NONE ? 1 : 2; }

int32_t quant_band_count(int32_t quant_style, int32_t length) {
  if (quant_style == J2K_QUANT_SCALAR_DERIVED) return 1;
  return quant_style == J2K_QUANT_NONE ? length - 1 : (length - 1) / 2;
}

// The step size of band field `value`: one byte of exponent without
// quantisation, else two bytes of exponent and mantissa.
j2k_stepsize step_size_of(int32_t quant_style, int32_t value) {
  if (quant_style == J2K_QUANT_NONE) return {value >> 3, 0};
  return {value >> 11, value & 0x7ff};
}

// Reads the step sizes of `bands` bands; those past the table are dropped.
// Fields inside the stream's bytes are taken in one pass over them; a run
// that passes the end (a corrected segment can ask for that) is read field
// by field, which reports the end.
void read_step_sizes(tkw_stream *stream, j2k_comp_coding_params *tccp, int32_t bands) {
  const int bytes = quant_value_bytes(tccp->quant_style);
  const int32_t kept = bands < J2K_MAX_STEPSIZES ? bands : J2K_MAX_STEPSIZES;
  if (static_cast<int64_t>(bands) * bytes > stream_bytes_left(stream)) {
    for (int32_t b = 0; b < bands; ++b) {
      const j2k_stepsize step = step_size_of(tccp->quant_style, read_int(stream, bytes));
      if (b < kept) tccp->stepsizes[b] = step;
    }
    return;
  }
  const uint8_t *field = stream_current_pointer(stream);
  for (int32_t b = 0; b < kept; ++b, field += bytes)
    tccp->stepsizes[b] = step_size_of(tccp->quant_style, bytes == 1 ? field[0] : field[0] << 8 | field[1]);
  stream_skip(stream, bands * bytes);
}

// Scalar derived quantisation: every band's step follows from band 0's.
void derive_step_sizes(j2k_comp_coding_params *tccp) {
  const j2k_stepsize first = tccp->stepsizes[0];
  for (int32_t band = 1; band < J2K_MAX_STEPSIZES; ++band) {
    const int32_t exponent = first.exponent - (band - 1) / 3;
    tccp->stepsizes[band].exponent = exponent > 0 ? exponent : 0;
    tccp->stepsizes[band].mantissa = first.mantissa;
  }
}

// PLM, PLT, CRG and COM: the body is passed over.
void skip_segment(j2k_codec *j2k, const char *name, int32_t minimum) {
  int32_t length = 0;
  if (!read_segment_length(j2k, name, minimum, &length)) return;
  stream_skip(j2k->stream, length - 2);
}

// The field of band b's step size: the exponent alone without quantisation,
// else exponent and mantissa.
int32_t step_size_field(const j2k_comp_coding_params &tccp, int32_t b) {
  const j2k_stepsize &step = tccp.stepsizes[b];
  return tccp.quant_style == J2K_QUANT_NONE ? step.exponent << 3 : (step.exponent << 11) + step.mantissa;
}

}  // namespace

// ---------------------------------------------------------------- writers

stream_length_field j2k_begin_segment(tkw_stream *stream, int marker) {
  stream_write_value(stream, 2, marker);
  return stream_begin_length(stream, 2);
}

void j2k_write_siz_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const tkw_image *image = j2k->image;
  const j2k_coding_params *cp = j2k->cp;
  const stream_length_field length_field = j2k_begin_segment(stream, J2K_MS_SIZ);
  stream_write_value(stream, 2, cp->profile);
  stream_write_value(stream, 4, image->x1);
  stream_write_value(stream, 4, image->y1);
  stream_write_value(stream, 4, image->x0);
  stream_write_value(stream, 4, image->y0);
  stream_write_value(stream, 4, cp->tile_width);
  stream_write_value(stream, 4, cp->tile_height);
  stream_write_value(stream, 4, cp->tile_origin_x);
  stream_write_value(stream, 4, cp->tile_origin_y);
  stream_write_value(stream, 2, image->numcomps);
  for (int32_t i = 0; i < image->numcomps; ++i) {
    const tkw_image_comp &comp = image->components[i];
    stream_write_value(stream, 1, comp.precision - 1 + (comp.is_signed << 7));
    stream_write_value(stream, 1, comp.subsampling_x);
    stream_write_value(stream, 1, comp.subsampling_y);
  }
  const int32_t length = stream_end_length(stream, length_field);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_SIZ, length_field.position, length);
}

void j2k_write_coding_style_fields(j2k_codec *j2k, int component) {
  tkw_stream *stream = j2k->stream;
  const j2k_comp_coding_params &tccp = current_tcp(j2k)->comp_params[component];
  stream_write_value(stream, 1, tccp.numresolutions - 1);
  stream_write_value(stream, 1, tccp.cblk_width_exp - 2);
  stream_write_value(stream, 1, tccp.cblk_height_exp - 2);
  stream_write_value(stream, 1, tccp.mode_switches);
  stream_write_value(stream, 1, tccp.reversible);
  if (tccp.coding_style & TKW_CSTY_PRECINCTS) {
    for (int32_t r = 0; r < tccp.numresolutions; ++r)
      stream_write_value(stream, 1, (tccp.precinct_height_exp[r] << 4) + tccp.precinct_width_exp[r]);
  }
}

void j2k_write_cod_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const j2k_tile_coding_params *tcp = current_tcp(j2k);
  const stream_length_field length_field = j2k_begin_segment(stream, J2K_MS_COD);
  stream_write_value(stream, 1, tcp->coding_style);
  stream_write_value(stream, 1, tcp->prog_order);
  stream_write_value(stream, 2, tcp->num_layers);
  stream_write_value(stream, 1, tcp->use_mct);
  j2k_write_coding_style_fields(j2k, 0);
  const int32_t length = stream_end_length(stream, length_field);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_COD, length_field.position, length);
}

void j2k_write_coc_segment(j2k_codec *j2k, int component) {
  tkw_stream *stream = j2k->stream;
  const stream_length_field length_field = j2k_begin_segment(stream, J2K_MS_COC);
  stream_write_value(stream, component_number_width(j2k->image), component);
  stream_write_value(stream, 1, current_tcp(j2k)->comp_params[component].coding_style);
  j2k_write_coding_style_fields(j2k, component);
  stream_end_length(stream, length_field);
}

void j2k_write_quant_fields(j2k_codec *j2k, int component) {
  tkw_stream *stream = j2k->stream;
  const j2k_comp_coding_params &tccp = current_tcp(j2k)->comp_params[component];
  const int32_t bands = tccp.quant_style == J2K_QUANT_SCALAR_DERIVED ? 1 : 3 * tccp.numresolutions - 2;
  const int bytes = quant_value_bytes(tccp.quant_style);
  stream_write_value(stream, 1, tccp.quant_style + (tccp.guard_bits << 5));
  if (bands * bytes > stream_bytes_left(stream)) {
    // Field by field, so that the end of the buffer is reported as for any field.
    for (int32_t b = 0; b < bands; ++b) stream_write_value(stream, bytes, step_size_field(tccp, b));
    return;
  }
  uint8_t *field = stream_current_pointer(stream);
  for (int32_t b = 0; b < bands; ++b, field += bytes) {
    const int32_t value = step_size_field(tccp, b);
    if (bytes == 2) field[0] = static_cast<uint8_t>(value >> 8);
    field[bytes - 1] = static_cast<uint8_t>(value);
  }
  stream_skip(stream, bands * bytes);
}

void j2k_write_com_segment(j2k_codec *j2k) {
  const char *comment = j2k->cp->comment;
  if (comment == nullptr) return;
  tkw_stream *stream = j2k->stream;
  const int64_t text_length = static_cast<int64_t>(std::strlen(comment));
  if (!field_fits(j2k, "Lcom", 4 + text_length, 0xffff)) return;
  const stream_length_field length_field = j2k_begin_segment(stream, J2K_MS_COM);
  stream_write_value(stream, 2, 1);
  for (int64_t i = 0; i < text_length; ++i) stream_write_value(stream, 1, static_cast<uint8_t>(comment[i]));
  const int32_t length = stream_end_length(stream, length_field);
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_COM, length_field.position, length);
}

void j2k_write_sot_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t parts = j2k->tile_part_counts[j2k->current_tile];
  if (!field_fits(j2k, "Isot", j2k->current_tile, 0xfffe) || !field_fits(j2k, "TPsot", j2k->tile_part_index, 0xff) ||
      !field_fits(j2k, "TNsot", parts, 0xff))
    return;
  j2k->sot_position = stream_position(stream);
  stream_write_value(stream, 2, J2K_MS_SOT);
  stream_write_value(stream, 2, 10);
  stream_write_value(stream, 2, j2k->current_tile);
  stream_write_value(stream, 4, 0);  // Psot, filled in when the tile-part is finished
  stream_write_value(stream, 1, j2k->tile_part_index);
  stream_write_value(stream, 1, parts);
  const int32_t position = j2k->sot_position;
  j2k_index_add_marker(j2k->cstr_info, J2K_MS_SOT, position, 12);
  if (j2k->tile_part_index == 0)
    j2k_index_add_tile_marker(j2k->current_tile, j2k->cstr_info, J2K_MS_SOT, position + 2, 10);
}

bool j2k_write_poc_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  j2k_tile_coding_params *tcp = current_tcp(j2k);
  const int32_t numcomps = j2k->image->numcomps;
  // The ends are clamped below in the tile's own table, so that tiles still
  // sharing the defaults' table write the ends as given too.
  if (!j2k_tile_params_own(tcp, J2K_TABLE_POCS, numcomps)) return false;
  const int cn = component_number_width(j2k->image);
  const int32_t entries = tcp->last_poc + 1;
  const int64_t component_limit = cn == 1 ? 256 : 0xffff;
  stream_write_value(stream, 2, J2K_MS_POC);
  stream_write_value(stream, 2, entries * (5 + 2 * cn) + 2);
  for (int32_t i = 0; i < entries; ++i) {
    tkw_poc &poc = tcp->pocs[i];
    const int32_t layer_end = poc.layer_end < tcp->num_layers ? poc.layer_end : tcp->num_layers;
    const int32_t res_end =
        poc.res_end < tcp->comp_params[0].numresolutions ? poc.res_end : tcp->comp_params[0].numresolutions;
    const int32_t comp_end = poc.comp_end < numcomps ? poc.comp_end : numcomps;
    stream_write_value(stream, 1, poc.res_start);
    stream_write_value(stream, cn, poc.comp_start);
    // The segment carries the ends as given; one too wide for its field gets
    // the clamped end that the encoder uses. CEpoc 256 is written as 0.
    stream_write_value(stream, 2, poc.layer_end <= 0xffff ? poc.layer_end : layer_end);
    stream_write_value(stream, 1, poc.res_end <= 0xff ? poc.res_end : res_end);
    stream_write_value(stream, cn, poc.comp_end <= component_limit ? poc.comp_end : comp_end);
    poc.layer_end = layer_end;
    poc.res_end = res_end;
    poc.comp_end = comp_end;
    stream_write_value(stream, 1, poc.prog_order_used);
  }
  return true;
}

// ---------------------------------------------------------------- readers

void j2k_read_soc_marker(j2k_codec *j2k) {
  j2k->state = J2K_STATE_EXPECT_SIZ;
  j2k_index_soc_read(j2k->cstr_info, stream_position(j2k->stream) - 2, j2k->stream->length);
}

void j2k_read_siz_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  tkw_image *image = j2k->image;
  j2k_coding_params *cp = j2k->cp;
  int32_t lsiz = 0;
  if (!read_segment_length(j2k, "SIZ", 41, &lsiz)) return;
  read_int(stream, 2);  // Rsiz
  image->x1 = read_int(stream, 4);
  image->y1 = read_int(stream, 4);
  image->x0 = read_int(stream, 4);
  image->y0 = read_int(stream, 4);
  cp->tile_width = read_int(stream, 4);
  cp->tile_height = read_int(stream, 4);
  cp->tile_origin_x = read_int(stream, 4);
  cp->tile_origin_y = read_int(stream, 4);
  if (image->x0 < 0 || image->x1 < 0 || image->y0 < 0 || image->y1 < 0) {
    fail(j2k, "Error with SIZ marker: negative image offset or size (x0 = %d, x1 = %d, y0 = %d, y1 = %d)\n", image->x0,
         image->x1, image->y0, image->y1);
    return;
  }
  if (correcting(j2k) && (image->x1 == 0 || image->y1 == 0)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: bad image size (%d x %d)\n", image->x1, image->y1);
    fail(j2k, "JPWL: giving up\n");
    return;
  }
  if (cp->tile_width < 1 || cp->tile_height < 1 || cp->tile_origin_x < 0 || cp->tile_origin_y < 0) {
    fail(j2k, "Error with SIZ marker: bad tile grid (size %d x %d, origin %d,%d)\n", cp->tile_width, cp->tile_height,
         cp->tile_origin_x, cp->tile_origin_y);
    return;
  }
  int32_t numcomps = read_int(stream, 2);
  if (correcting(j2k))
    numcomps = corrected_component_count(j2k, numcomps, lsiz);
  else if (!length_matches(j2k, "SIZ", lsiz, 38 + 3 * numcomps))
    return;
  if (numcomps < 1 || numcomps > MAX_COMPONENTS) {
    fail(j2k, "Error with SIZ marker: %d components, 1 to %d are supported\n", numcomps, MAX_COMPONENTS);
    return;
  }
  image->components = static_cast<tkw_image_comp *>(qrlmem_calloc(numcomps, sizeof(tkw_image_comp)));
  if (image->components == nullptr) {
    fail(j2k, "Out of memory\n");
    return;
  }
  image->numcomps = numcomps;
  if (!read_siz_components(j2k)) return;
  int64_t tw = ceil_div(static_cast<int64_t>(image->x1) - cp->tile_origin_x, cp->tile_width);
  int64_t th = ceil_div(static_cast<int64_t>(image->y1) - cp->tile_origin_y, cp->tile_height);
  if (correcting(j2k)) correct_tile_counts(j2k, &tw, &th);
  if (!tile_grid_valid(j2k, tw, th)) return;
  cp->tw = static_cast<int32_t>(tw);
  cp->th = static_cast<int32_t>(th);
  if (!make_tile_records(j2k)) return;
  j2k->state = J2K_STATE_MAIN_HEADER;
  if (!j2k_index_siz_read(j2k->cstr_info, image, cp)) fail(j2k, "Out of memory\n");
}

void j2k_read_coding_style_fields(j2k_codec *j2k, int component) {
  tkw_stream *stream = j2k->stream;
  j2k_comp_coding_params *tccp = &target_tcp(j2k)->comp_params[component];
  const int32_t numresolutions = read_int(stream, 1) + 1;
  if (j2k->cp->reduce >= numresolutions) {
    fail(j2k,
         "Error decoding component %d.\nThe number of resolutions to remove is higher than the number of "
         "resolutions of this component\nModify the cp_reduce parameter.\n\n",
         component);
    return;
  }
  if (numresolutions > TKW_MAX_RESOLUTIONS) {
    fail(j2k, "Error decoding component %d.\nThe number of resolutions is too big: %d vs max= %d. Truncating.\n\n",
         component, numresolutions, TKW_MAX_RESOLUTIONS);
    return;
  }
  tccp->numresolutions = numresolutions;
  tccp->cblk_width_exp = read_int(stream, 1) + 2;
  tccp->cblk_height_exp = read_int(stream, 1) + 2;
  tccp->mode_switches = read_int(stream, 1);
  tccp->reversible = read_int(stream, 1);
  if (tccp->cblk_width_exp > MAX_CBLK_EXP || tccp->cblk_height_exp > MAX_CBLK_EXP ||
      tccp->cblk_width_exp + tccp->cblk_height_exp > MAX_CBLK_EXP_SUM) {
    fail(j2k, "Error decoding component %d: code-block size 2^%d x 2^%d is out of range\n", component,
         tccp->cblk_width_exp, tccp->cblk_height_exp);
    return;
  }
  const bool precincts = (tccp->coding_style & TKW_CSTY_PRECINCTS) != 0;
  for (int32_t r = 0; precincts && r < numresolutions; ++r) {
    const int32_t value = read_int(stream, 1);
    tccp->precinct_width_exp[r] = value & 0xf;
    tccp->precinct_height_exp[r] = value >> 4;
    if (r > 0 && (tccp->precinct_width_exp[r] == 0 || tccp->precinct_height_exp[r] == 0)) {
      fail(j2k, "Error decoding component %d: precinct size exponent 0 at resolution %d\n", component, r);
      return;
    }
  }
  if (component != 0) return;
  const int32_t tileno = in_tile_part_header(j2k) ? j2k->current_tile : 0;
  for (int32_t r = 0; r < numresolutions; ++r)
    j2k_index_precinct_exponents(j2k->cstr_info, tileno, r, precincts ? tccp->precinct_width_exp[r] : NO_PRECINCT_EXP,
                                 precincts ? tccp->precinct_height_exp[r] : NO_PRECINCT_EXP);
}

void j2k_read_cod_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  int32_t length = 0;
  if (!read_segment_length(j2k, "COD", 2 + COD_STYLE_BYTES + CODING_STYLE_FIXED_BYTES, &length) ||
      !own_target_tables(j2k, J2K_TABLE_COMP_PARAMS))
    return;
  j2k_tile_coding_params *tcp = target_tcp(j2k);
  tcp->coding_style = read_int(stream, 1);
  const int32_t order = read_int(stream, 1);
  tcp->num_layers = read_int(stream, 2);
  tcp->use_mct = read_int(stream, 1);
  if (order > TKW_PROG_CPRL || tcp->num_layers < 1) {
    fail(j2k, "Error reading COD segment: progression order %d with %d layers\n", order, tcp->num_layers);
    return;
  }
  tcp->prog_order = static_cast<tkw_prog_order>(order);
  if (!coding_style_fields_fit(j2k, "COD", length - 2 - COD_STYLE_BYTES, tcp->coding_style)) return;
  read_default_fields(j2k, length - 2 - COD_STYLE_BYTES, &j2k_comp_coding_params::coc_in_header, [&](int c) {
    tcp->comp_params[c].coding_style = tcp->coding_style & TKW_CSTY_PRECINCTS;
    j2k_read_coding_style_fields(j2k, c);
  });
  if (j2k->state & J2K_STATE_ERROR) return;
  if (!j2k_index_coding_style(j2k->cstr_info, tcp, j2k->image->numcomps)) fail(j2k, "Out of memory\n");
}

void j2k_read_coc_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int cn = component_number_width(j2k->image);
  int32_t length = 0;
  if (!read_segment_length(j2k, "COC", 2 + cn + 1 + CODING_STYLE_FIXED_BYTES, &length) ||
      !own_target_tables(j2k, J2K_TABLE_COMP_PARAMS))
    return;
  const int32_t component = read_int(stream, cn);
  if (!component_in_range(j2k, "COC", component)) return;
  const int32_t coding_style = read_int(stream, 1);
  if (!coding_style_fields_fit(j2k, "COC", length - 2 - cn - 1, coding_style)) return;
  j2k_comp_coding_params *tccp = &target_tcp(j2k)->comp_params[component];
  tccp->coding_style = coding_style;
  tccp->coc_in_header = 1;
  j2k_read_coding_style_fields(j2k, component);
}

void j2k_read_quant_fields(j2k_codec *j2k, int component, int length) {
  tkw_stream *stream = j2k->stream;
  if (length < 2 || length > stream_bytes_left(stream)) {
    fail(j2k, "Error reading quantization fields of component %d: %d bytes (%d left)\n", component, length,
         stream_bytes_left(stream));
    return;
  }
  j2k_comp_coding_params *tccp = &target_tcp(j2k)->comp_params[component];
  const int32_t sqcx = read_int(stream, 1);
  tccp->quant_style = sqcx & 0x1f;
  tccp->guard_bits = sqcx >> 5;
  int32_t bands = quant_band_count(tccp->quant_style, length);
  if (correcting(j2k)) {
    if (bands < 0 || bands >= J2K_MAX_STEPSIZES) {
      event_message(j2k->codec, TKW_EVENT_WARNING, "JPWL: bad number of subbands in Sqcx (%d)\n", bands);
      event_message(j2k->codec, TKW_EVENT_WARNING,
                    "- trying to adjust them\n- setting number of bands to %d => HYPOTHESIS!!!\n", 1);
      bands = 1;
    }
  } else if (1 + bands * quant_value_bytes(tccp->quant_style) != length) {
    fail(j2k, "Error reading quantization fields of component %d: %d bytes do not hold whole step sizes\n", component,
         length);
    return;
  }
  read_step_sizes(stream, tccp, bands);
  if (tccp->quant_style == J2K_QUANT_SCALAR_DERIVED) derive_step_sizes(tccp);
}

void j2k_read_qcd_segment(j2k_codec *j2k) {
  int32_t length = 0;
  if (!read_segment_length(j2k, "QCD", 4, &length) || !own_target_tables(j2k, J2K_TABLE_COMP_PARAMS)) return;
  read_default_fields(j2k, length - 2, &j2k_comp_coding_params::qcc_in_header,
                      [&](int c) { j2k_read_quant_fields(j2k, c, length - 2); });
}

void j2k_read_qcc_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t numcomps = j2k->image->numcomps;
  const int cn = component_number_width(j2k->image);
  int32_t length = 0;
  if (!read_segment_length(j2k, "QCC", 2 + cn + 2, &length) || !own_target_tables(j2k, J2K_TABLE_COMP_PARAMS)) return;
  int32_t component = read_int(stream, cn);
  if (correcting(j2k)) {
    if (component >= numcomps) {
      event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: bad component number in QCC (%d out of a maximum of %d)\n",
                    component, numcomps);
      component = j2k->jpwl.qcc_corrections % numcomps;
      event_message(j2k->codec, TKW_EVENT_WARNING, "- trying to adjust this\n- setting component number to %d\n",
                    component);
    }
    ++j2k->jpwl.qcc_corrections;
  } else if (!component_in_range(j2k, "QCC", component)) {
    return;
  }
  target_tcp(j2k)->comp_params[component].qcc_in_header = 1;
  j2k_read_quant_fields(j2k, component, length - cn - 2);
}

void j2k_read_rgn_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t numcomps = j2k->image->numcomps;
  const int cn = component_number_width(j2k->image);
  int32_t length = 0;
  if (!read_segment_length(j2k, "RGN", 4 + cn, &length) || !length_matches(j2k, "RGN", length, 4 + cn) ||
      !own_target_tables(j2k, J2K_TABLE_COMP_PARAMS))
    return;
  const int32_t component = read_int(stream, cn);
  read_int(stream, 1);  // Srgn: implicit ROI, the only style
  if (correcting(j2k) && component >= numcomps) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: bad component number in RGN (%d when there are only %d)\n",
                  component, numcomps);
    fail(j2k, "JPWL: giving up\n");
    return;
  }
  if (!component_in_range(j2k, "RGN", component)) return;
  const int32_t shift = read_int(stream, 1);
  if (shift > MAX_ROI_SHIFT) {
    fail(j2k, "Error reading RGN segment: ROI shift %d above %d\n", shift, MAX_ROI_SHIFT);
    return;
  }
  target_tcp(j2k)->comp_params[component].roi_shift = shift;
}

void j2k_read_poc_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t numcomps = j2k->image->numcomps;
  const int cn = component_number_width(j2k->image);
  const int32_t entry_bytes = 5 + 2 * cn;
  int32_t length = 0;
  if (!read_segment_length(j2k, "POC", 2 + entry_bytes, &length)) return;
  const int32_t entries = (length - 2) / entry_bytes;
  if (!length_matches(j2k, "POC", length, 2 + entries * entry_bytes) || !own_target_tables(j2k, J2K_TABLE_POCS)) return;
  j2k_tile_coding_params *tcp = target_tcp(j2k);
  const int32_t first = tcp->pocs_on ? tcp->last_poc + 1 : 0;
  if (first + entries > TKW_MAX_POCS) {
    fail(j2k, "Error reading POC segment: %d progression changes, at most %d are supported\n", first + entries,
         TKW_MAX_POCS);
    return;
  }
  for (int32_t i = first; i < first + entries; ++i) {
    tkw_poc *poc = &tcp->pocs[i];
    poc->res_start = read_int(stream, 1);
    poc->comp_start = read_int(stream, cn);
    poc->layer_end = read_int(stream, 2);
    poc->res_end = read_int(stream, 1);
    int32_t comp_end = read_int(stream, cn);
    const int32_t order = read_int(stream, 1);
    if (cn == 1 && comp_end == 0) comp_end = 256;  // CEpoc 0 stands for 256
    poc->comp_end = comp_end < numcomps ? comp_end : numcomps;
    if (poc->comp_start >= numcomps || poc->res_start >= TKW_MAX_RESOLUTIONS || poc->res_end > TKW_MAX_RESOLUTIONS ||
        order > TKW_PROG_CPRL) {
      fail(j2k,
           "Error reading POC segment: change %d (resolutions %d-%d, components %d-%d, order %d) is out of range\n", i,
           poc->res_start, poc->res_end, poc->comp_start, comp_end, order);
      return;
    }
    poc->prog_order_used = static_cast<tkw_prog_order>(order);
  }
  tcp->pocs_on = 1;
  tcp->last_poc = first + entries - 1;
}

void j2k_read_tlm_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  int32_t length = 0;
  if (!read_segment_length(j2k, "TLM", 4, &length)) return;
  read_int(stream, 1);  // Ztlm
  const int32_t stlm = read_int(stream, 1);
  const int32_t entry_bytes = ((stlm >> 4) & 3) + ((stlm & 0x40) ? 4 : 2);
  if ((length - 4) % entry_bytes != 0) {
    fail(j2k, "Error reading TLM segment: its length %d does not hold whole %d-byte entries\n", length, entry_bytes);
    return;
  }
  stream_skip(stream, length - 4);
}

void j2k_read_plm_segment(j2k_codec *j2k) { skip_segment(j2k, "PLM", 3); }

void j2k_read_plt_segment(j2k_codec *j2k) { skip_segment(j2k, "PLT", 3); }

void j2k_read_com_segment(j2k_codec *j2k) { skip_segment(j2k, "COM", 4); }

void j2k_read_crg_segment(j2k_codec *j2k) {
  int32_t length = 0;
  const int32_t expected = 2 + 4 * j2k->image->numcomps;
  if (!read_segment_length(j2k, "CRG", expected, &length) || !length_matches(j2k, "CRG", length, expected)) return;
  stream_skip(j2k->stream, length - 2);
}

void j2k_read_ppm_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  j2k_coding_params *cp = j2k->cp;
  int32_t length = 0;
  if (!read_segment_length(j2k, "PPM", 3, &length)) return;
  read_int(stream, 1);  // Zppm: segments are gathered in codestream order
  cp->ppm_on = 1;
  int32_t left = length - 3;
  while (left > 0) {
    if (cp->ppm_owed == 0) {
      if (left < 4) {
        fail(j2k, "Error reading PPM segment: an Nppm field is cut short\n");
        return;
      }
      const uint32_t nppm = stream_read_value(stream, 4);
      left -= 4;
      if (nppm > static_cast<uint32_t>(INT32_MAX)) {
        fail(j2k, "Error reading PPM segment: Nppm %u is out of range\n", nppm);
        return;
      }
      cp->ppm_owed = static_cast<int32_t>(nppm);
    }
    const int32_t take = cp->ppm_owed < left ? cp->ppm_owed : left;
    if (!append_stream_bytes(stream, &cp->ppm_buffer, cp->ppm_stored, take)) {
      if (correcting(j2k)) {
        event_message(j2k->codec, TKW_EVENT_ERROR,
                      "JPWL: failed memory allocation during PPM marker parsing (pos. %x)\n", stream_position(stream));
        qrlmem_free(cp->ppm_buffer);
        cp->ppm_buffer = cp->ppm_cursor = nullptr;
        cp->ppm_stored = cp->ppm_remaining = 0;
        fail(j2k, "JPWL: giving up\n");
      } else {
        fail(j2k, "Out of memory\n");
      }
      return;
    }
    cp->ppm_stored += take;
    cp->ppm_owed -= take;
    left -= take;
  }
  cp->ppm_cursor = cp->ppm_buffer;
  cp->ppm_remaining = cp->ppm_stored;
}

void j2k_read_ppt_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  int32_t length = 0;
  if (!read_segment_length(j2k, "PPT", 3, &length)) return;
  // Zppt numbers the segments within one tile-part header; the headers of all
  // tile-parts of a tile are gathered in codestream order.
  read_int(stream, 1);
  j2k_tile_coding_params *tcp = current_tile_tcp(j2k);
  tcp->ppt_on = 1;
  if (!append_stream_bytes(stream, &tcp->ppt_buffer, tcp->ppt_stored, length - 3)) {
    fail(j2k, "Out of memory\n");
    return;
  }
  tcp->ppt_stored += length - 3;
  tcp->ppt_cursor = tcp->ppt_buffer;
  tcp->ppt_remaining = tcp->ppt_stored;
}

void j2k_read_sot_segment(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  j2k_coding_params *cp = j2k->cp;
  const int32_t sot_position = stream_position(stream) - 2;
  int32_t length = 0;
  if (!read_segment_length(j2k, "SOT", 10, &length) || !length_matches(j2k, "SOT", length, 10)) return;
  const int32_t tiles = cp->tw * cp->th;
  int32_t tileno = read_int(stream, 2);
  if (tileno >= tiles) {
    if (!correcting(j2k)) {
      fail(j2k, "JPWL: bad tile number (%d out of a maximum of %d)\n", tileno, tiles);
      return;
    }
    event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: bad tile number (%d out of a maximum of %d)\n", tileno, tiles);
    tileno = j2k->jpwl.sot_corrections % tiles;
    event_message(j2k->codec, TKW_EVENT_WARNING, "- trying to adjust this\n- setting tile number to %d\n", tileno);
  }
  if (correcting(j2k)) ++j2k->jpwl.sot_corrections;
  const bool first_of_codestream = (j2k->state & J2K_STATE_MAIN_HEADER) != 0;
  j2k_decoder_tile *tile = j2k_decoder_tile_of(cp, tileno, true);
  if (tile == nullptr || !tile_list_has_room(cp)) {
    fail(j2k, "Out of memory\n");
    return;
  }
  const bool first_of_tile = list_tile(cp, tile, tileno);
  const int32_t psot = checked_tile_part_length(j2k, read_int(stream, 4));
  if (psot < 0) {
    // The tiles met before are decoded; this one never got a tile-part.
    if (first_of_tile) --cp->tile_list_count;
    j2k->state = J2K_STATE_TRUNCATED;
    return;
  }
  const int32_t part = read_int(stream, 1);
  const int32_t declared_parts = read_int(stream, 1);
  int32_t parts = declared_parts;
  if (part >= parts) {
    event_message(j2k->codec, TKW_EVENT_WARNING,
                  "SOT marker inconsistency in tile %d: tile-part index greater (%d) than number of tile-parts (%d)\n",
                  tileno, part, parts);
    parts = part + 1;
  }
  j2k->tile_part_index = part;
  // Only a declared count tells the tile's last tile-part: with none (0),
  // every tile-part may be followed by another.
  j2k->tile_part_total = declared_parts;
  j2k->current_tile = tileno;
  j2k->tile_part_end = stream->start + sot_position + psot;
  j2k->state = J2K_STATE_TILE_PART_HEADER;
  if (first_of_codestream) j2k_index_main_header_end(j2k->cstr_info, sot_position);
  j2k_index_sot_read(j2k->cstr_info, tileno, sot_position, psot, part, parts, first_of_tile);
  if (tile->params.main_header_pending) apply_main_header(j2k, &tile->params);
}
