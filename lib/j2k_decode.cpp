// The codestream decoder: a marker table with the states each marker is
// allowed in, the main loop over the markers, the listing of each tile's
// tile-part data at SOD, and the decoding of every listed tile at EOC.
#include <algorithm>
#include <cstring>

#include "cio.h"
#include "event.h"
#include "image.h"
#include "j2k.h"
#include "j2k_marker_table.h"
#include "jpwl/jpwl_read.h"
#include "tarnwick.h"
#include "tcd.h"

namespace {

constexpr int HEADERS = J2K_STATE_MAIN_HEADER | J2K_STATE_TILE_PART_HEADER;

// Searched from the top; the last row stands for every other code.
constexpr j2k_marker_handler_row MARKER_TABLE[] = {
    {J2K_MS_SOC, J2K_STATE_EXPECT_SOC, j2k_read_soc_marker},
    {J2K_MS_SOT, J2K_STATE_MAIN_HEADER | J2K_STATE_EXPECT_SOT, j2k_read_sot_segment},
    {J2K_MS_SOD, J2K_STATE_TILE_PART_HEADER, j2k_read_tile_part_data},
    {J2K_MS_EOC, J2K_STATE_EXPECT_SOT, j2k_read_eoc_marker},
    {J2K_MS_SIZ, J2K_STATE_EXPECT_SIZ, j2k_read_siz_segment},
    {J2K_MS_COD, HEADERS, j2k_read_cod_segment},
    {J2K_MS_COC, HEADERS, j2k_read_coc_segment},
    {J2K_MS_RGN, HEADERS, j2k_read_rgn_segment},
    {J2K_MS_QCD, HEADERS, j2k_read_qcd_segment},
    {J2K_MS_QCC, HEADERS, j2k_read_qcc_segment},
    {J2K_MS_POC, HEADERS, j2k_read_poc_segment},
    {J2K_MS_TLM, J2K_STATE_MAIN_HEADER, j2k_read_tlm_segment},
    {J2K_MS_PLM, J2K_STATE_MAIN_HEADER, j2k_read_plm_segment},
    {J2K_MS_PLT, J2K_STATE_TILE_PART_HEADER, j2k_read_plt_segment},
    {J2K_MS_PPM, J2K_STATE_MAIN_HEADER, j2k_read_ppm_segment},
    {J2K_MS_PPT, J2K_STATE_TILE_PART_HEADER, j2k_read_ppt_segment},
    {J2K_MS_SOP, 0, nullptr},
    {J2K_MS_CRG, J2K_STATE_MAIN_HEADER, j2k_read_crg_segment},
    {J2K_MS_COM, HEADERS, j2k_read_com_segment},
    {J2K_MS_EPC, HEADERS, jpwl_read_epc},
    {J2K_MS_EPB, HEADERS, jpwl_read_epb},
    {J2K_MS_ESD, HEADERS, jpwl_read_esd},
    {J2K_MS_RED, HEADERS, jpwl_read_red},
    {0, HEADERS, j2k_read_unknown_marker},
};
constexpr int MARKER_ROWS = sizeof MARKER_TABLE / sizeof MARKER_TABLE[0];

int32_t position_of(j2k_codec *j2k) { return tkw_get_stream_position(j2k->stream); }

void write_code(j2k_codec *j2k, int32_t position, int code) {
  uint8_t *at = j2k->stream->start + position;
  at[0] = static_cast<uint8_t>(code >> 8);
  at[1] = static_cast<uint8_t>(code);
}

int count_bits(int value) {
  int count = 0;
  for (; value != 0; value &= value - 1) ++count;
  return count;
}

// With correction on, a marker code whose first byte is not 0xFF is taken
// for a damaged marker and mended in the stream's data.
int mend_marker_prefix(j2k_codec *j2k, int code) {
  if ((code >> 8) == 0xff) return code;
  const int32_t position = position_of(j2k) - 2;
  event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: possible bad marker %x at %d\n", code, position);
  code |= 0xff00;
  write_code(j2k, position, code);
  event_message(j2k->codec, TKW_EVENT_WARNING, "- trying to adjust this\n- setting marker to %x\n", code);
  return code;
}

// With correction on, the error-protection correction runs at every marker
// (it may repair the marker itself and the headers after it), then the
// marker is read again and a damaged first byte mended.
int correct_before_marker(j2k_codec *j2k) {
  const int32_t after_marker = position_of(j2k);
  jpwl_correct_at_marker(j2k);
  stream_seek(j2k->stream, after_marker - 2);
  const int code = static_cast<int>(stream_read_value(j2k->stream, 2));
  return j2k->cp->jpwl_correct ? mend_marker_prefix(j2k, code) : code;
}

// Tile-part data are taken as far as the tile-part runs and the stream
// holds; a tile-part that is not followed by another SOT or EOC may end in
// zero padding, which is dropped back to an EOC found within it.
int next_marker_follows(const uint8_t *end, const uint8_t *stream_end) {
  if (stream_end - end < 2 || end[0] != 0xff) return 0;
  return end[1] == (J2K_MS_SOT & 0xff) || end[1] == (J2K_MS_EOC & 0xff);
}

int32_t trimmed_length(const uint8_t *data, int32_t len, int *truncated) {
  if (len < 2 || data[len - 1] != 0 || data[len - 2] != 0) return len;
  const int32_t shortest = len > 8 ? len - 8 : 0;
  int32_t end = len;
  while (end > shortest && data[end - 1] == 0) --end;
  *truncated = 1;
  return end;
}

int32_t piece_count(const j2k_decoder_tile *tile) {
  return tile->first_piece.bytes == nullptr ? 0 : 1 + tile->more_count;
}

const j2k_tile_piece &piece_at(const j2k_decoder_tile *tile, int32_t i) {
  return i == 0 ? tile->first_piece : tile->more_pieces[i - 1];
}

int add_tile_piece(j2k_decoder_tile *tile, uint8_t *bytes, int32_t length) {
  if (tile->first_piece.bytes == nullptr) {
    tile->first_piece = {bytes, length};
    return 1;
  }
  if (tile->more_count == tile->more_capacity) {
    const int32_t capacity = std::max(4, 2 * tile->more_capacity);
    auto *grown = static_cast<j2k_tile_piece *>(
        qrlmem_realloc(tile->more_pieces, static_cast<uint32_t>(capacity) * sizeof(j2k_tile_piece)));
    if (grown == nullptr) return 0;
    tile->more_pieces = grown;
    tile->more_capacity = capacity;
  }
  tile->more_pieces[tile->more_count++] = {bytes, length};
  return 1;
}

// Copies the pieces behind the bytes of the buffer, which keeps room for
// that many more bytes; 0 when memory runs out.
int gather_pieces(j2k_decoder_tile *tile, int32_t room) {
  const int64_t size = int64_t{tile->data_length} + room;
  auto *gathered = static_cast<uint8_t *>(qrlmem_realloc(tile->buffer, static_cast<uint32_t>(size)));
  if (gathered == nullptr) return 0;
  int32_t at = tile->buffer_length;
  for (int32_t i = 0; i < piece_count(tile); ++i) {
    const j2k_tile_piece &piece = piece_at(tile, i);
    std::memcpy(gathered + at, piece.bytes, static_cast<size_t>(piece.length));
    at += piece.length;
  }
  tile->buffer = gathered;
  tile->buffer_length = at;
  tile->first_piece = {};
  tile->more_count = 0;
  return 1;
}

int copy_tile_data(j2k_decoder_tile *tile, const uint8_t *data, int32_t len) {
  if (!gather_pieces(tile, len)) return 0;
  std::memcpy(tile->buffer + tile->buffer_length, data, static_cast<size_t>(len));
  tile->buffer_length += len;
  return 1;
}

// A tile-part's data stay where they lie in the stream, unless error-resilience
// correction may still rewrite the stream's bytes: then they are copied.
int append_tile_data(j2k_codec *j2k, uint8_t *data, int32_t len) {
  j2k_decoder_tile *tile = j2k_decoder_tile_of(j2k->cp, j2k->current_tile, false);
  if (len == 0) return 1;
  if (tile == nullptr || static_cast<int64_t>(tile->data_length) + len > INT32_MAX) return 0;
  const int kept = j2k->cp->jpwl_correct ? copy_tile_data(tile, data, len) : add_tile_piece(tile, data, len);
  if (kept) tile->data_length += len;
  return kept;
}

// The tile's data in one run: a lone piece where it lies, or all of them
// gathered in the buffer (null for a tile without data); false when memory
// runs out for gathering them.
bool whole_tile_data(j2k_decoder_tile *tile, uint8_t **data) {
  if (tile->buffer_length == 0 && piece_count(tile) == 1) {
    *data = tile->first_piece.bytes;
    return true;
  }
  if (piece_count(tile) > 0 && !gather_pieces(tile, 0)) return false;
  *data = tile->buffer;
  return true;
}

int tile_tree_refused(j2k_codec *j2k, int tileno) {
  event_message(j2k->codec, TKW_EVENT_ERROR, "Tile %d cannot be set up for decoding\n", tileno);
  return 0;
}

int tile_data_refused(j2k_codec *j2k) {
  event_message(j2k->codec, TKW_EVENT_ERROR, "Out of memory\n");
  return 0;
}

// Builds and decodes one listed tile, then releases its data and tree.
int decode_listed_tile(j2k_codec *j2k, tcd_coder *tcd, int list_index) {
  j2k_coding_params *cp = j2k->cp;
  const int tileno = cp->tile_list[list_index];
  j2k_decoder_tile *tile = j2k_decoder_tile_of(cp, tileno, false);
  const int built = tile != nullptr && tcd_build_decode_tile(tcd, j2k->image, cp, list_index, j2k->cstr_info) &&
                    cp->tile_list[list_index] != -1;
  uint8_t *data = nullptr;
  int decoded = 0;
  if (!built)
    decoded = tile_tree_refused(j2k, tileno);
  else if (!whole_tile_data(tile, &data))
    decoded = tile_data_refused(j2k);
  else
    decoded = tcd_decode(tcd, data, tile->data_length, tileno, j2k->cstr_info);
  if (tile != nullptr) j2k_release_tile_data(tile);
  tcd_release_decode_tile(tcd, list_index);
  return decoded;
}

// The most the sample planes of one decoded image may take together.
constexpr int64_t DECODE_MAX_SAMPLE_BYTES = int64_t{1} << 30;

// Whether every image plane holds samples and the planes together stay
// within the sample-buffer budget. A plane that does not could never receive
// its tiles, and a larger image stops the decode before any tile tree is
// built, which for a huge declared image would take memory out of all
// proportion to the codestream.
int planes_fit(j2k_codec *j2k) {
  const tkw_image *image = j2k->image;
  int64_t bytes = 0;
  for (int c = 0; c < image->numcomps; ++c) {
    const tkw_image_comp &comp = image->components[c];
    if (comp.width < 1 || comp.height < 1) {
      event_message(j2k->codec, TKW_EVENT_ERROR,
                    "Component %d has no samples at the resolution asked for (reduced by %d levels)\n", c,
                    comp.reduce_factor);
      return 0;
    }
    bytes += static_cast<int64_t>(comp.width) * comp.height * static_cast<int64_t>(sizeof(int32_t));
    if (bytes > DECODE_MAX_SAMPLE_BYTES) {
      event_message(j2k->codec, TKW_EVENT_ERROR,
                    "The image needs more than %d MiB of sample buffers (component %d is %d x %d samples)\n",
                    static_cast<int>(DECODE_MAX_SAMPLE_BYTES >> 20), c, comp.width, comp.height);
      return 0;
    }
  }
  return 1;
}

// Builds and decodes every listed tile in list order: 1 when all decoded.
int decode_listed_tiles(j2k_codec *j2k, tcd_coder *tcd) {
  j2k_coding_params *cp = j2k->cp;
  if (!tcd_build_decode_grid(tcd, j2k->image, cp)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "The tile grid cannot be set up for decoding\n");
    return 0;
  }
  if (!planes_fit(j2k)) return 0;
  for (int i = 0; i < cp->tile_list_count; ++i)
    if (!decode_listed_tile(j2k, tcd, i)) return 0;
  return 1;
}

int decode_tiles(j2k_codec *j2k) {
  if (j2k->cp->tile_list_count == 0) return 1;
  tcd_coder *tcd = tcd_create_coder(j2k->codec);
  if (tcd == nullptr) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  tcd->clock = &j2k->clock;
  const int decoded = decode_listed_tiles(j2k, tcd);
  tcd_release_decode_grid(tcd);
  tcd_destroy_coder(tcd);
  return decoded;
}

// What the main loop knows besides the coder's state.
struct main_header_seen {
  int cod = 0;
  int qcd = 0;
};

void note_main_header_segment(main_header_seen &seen, int state, int code) {
  if (state != J2K_STATE_MAIN_HEADER) return;
  if (code == J2K_MS_COD) seen.cod = 1;
  if (code == J2K_MS_QCD) seen.qcd = 1;
}

tkw_image *fail(j2k_codec *j2k) {
  tkw_destroy_image(j2k->image);
  j2k->image = nullptr;
  return nullptr;
}

// A decoded image always has its components and, unless the caller asked
// for the headers only, every sample plane.
int image_is_complete(j2k_codec *j2k) {
  const tkw_image *image = j2k->image;
  if (image->numcomps == 0 || image->components == nullptr) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Codestream ends before its image and tile size (SIZ)\n");
    return 0;
  }
  if (j2k->cp->limit_decoding != TKW_LIMIT_DECODE_ALL) return 1;
  for (int c = 0; c < image->numcomps; ++c) {
    if (image->components[c].samples == nullptr) {
      event_message(j2k->codec, TKW_EVENT_ERROR, "No tile of the codestream could be decoded\n");
      return 0;
    }
  }
  return 1;
}

// The data ended where a marker was expected: what is left is taken as the
// end of a truncated codestream.
void end_of_data(j2k_codec *j2k, int32_t position, int code) {
  event_message(j2k->codec, TKW_EVENT_WARNING, "%.8x: expected a marker instead of %x\n", position, code);
  j2k->state = J2K_STATE_TRUNCATED;
}

// Reads the next marker code, or 0 and the state TRUNCATED when the data
// ends before a whole code or with a code that is not a marker.
int read_marker_code(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t position = position_of(j2k);
  if (stream_bytes_left(stream) < 2) {
    end_of_data(j2k, position, stream_bytes_left(stream) == 1 ? stream_read_byte(stream) : 0);
    return 0;
  }
  int code = static_cast<int>(stream_read_value(stream, 2));
  if (j2k->cp->jpwl_correct) code = correct_before_marker(j2k);
  if (j2k->state & J2K_STATE_ERROR) return 0;
  if ((code >> 8) == 0xff) return code;
  if (stream_bytes_left(stream) == 0) {
    end_of_data(j2k, position, code);
    return 0;
  }
  event_message(j2k->codec, TKW_EVENT_ERROR, "%.8x: expected a marker instead of %x\n", position, code);
  j2k->state |= J2K_STATE_ERROR;
  return 0;
}

enum class marker_outcome { next, failed, header_only };

// Checks the marker against the state, stops at the first SOT when only the
// main header is wanted, and runs the marker's handler.
marker_outcome handle_marker(j2k_codec *j2k, main_header_seen &seen, int32_t position, int code) {
  const j2k_marker_handler_row &row = j2k_marker_row(code);
  const int state = j2k->state;
  if ((state & row.states) == 0) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "%.8x: unexpected marker %x\n", position, code);
    return marker_outcome::failed;
  }
  if (code == J2K_MS_SOT && state == J2K_STATE_MAIN_HEADER) {
    if (!seen.cod || !seen.qcd) {
      event_message(j2k->codec, TKW_EVENT_ERROR, "%.8x: main header without COD or QCD before the first tile\n",
                    position);
      return marker_outcome::failed;
    }
    if (j2k->cp->limit_decoding == TKW_LIMIT_MAIN_HEADER) {
      event_message(j2k->codec, TKW_EVENT_INFO, "Main Header decoded.\n");
      return marker_outcome::header_only;
    }
  }
  if (row.handler != nullptr) row.handler(j2k);
  if (j2k->state & J2K_STATE_ERROR) return marker_outcome::failed;
  note_main_header_segment(seen, state, code);
  return marker_outcome::next;
}

int start_decode(j2k_codec *j2k, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  if (j2k->cp == nullptr) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "The decoder was not set up\n");
    return 0;
  }
  j2k_release_decoded_codestream(j2k);
  j2k->stream = stream;
  j2k->cstr_info = cstr_info;
  j2k_index_start_decode(cstr_info);
  j2k->image = image_create_empty();
  if (j2k->image == nullptr) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  j2k->state = J2K_STATE_EXPECT_SOC;
  jpwl_decoder_start(j2k);
  return 1;
}

// With correction on, an unknown code one bit away from a known marker is
// taken for that marker: it is written over the code in the caller's data
// and the stream is put back on it, so that the loop reads it next.
bool substitute_nearest_marker(j2k_codec *j2k, int32_t position, int code) {
  event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL: really don't know this marker %x\n", code);
  int nearest = 0, distance = 17;
  for (int i = 0; i < MARKER_ROWS - 1; ++i) {
    const int d = count_bits((MARKER_TABLE[i].code ^ code) & 0xffff);
    if (d < distance) {
      distance = d;
      nearest = MARKER_TABLE[i].code;
    }
  }
  if (distance >= 2) return false;
  event_message(j2k->codec, TKW_EVENT_ERROR, "- marker %x is at distance %d from the read %x\n", nearest, distance,
                code);
  event_message(j2k->codec, TKW_EVENT_ERROR, "- trying to substitute in place and crossing fingers!\n");
  write_code(j2k, position, nearest);
  stream_seek(j2k->stream, position);
  return true;
}

// The markers FF30 to FF3F are reserved as markers without a segment.
bool is_reserved_lone_marker(int code) { return code >= 0xff30 && code <= 0xff3f; }

// Any other unknown marker opens a segment, as the later parts of the
// standard add segments that a decoder of this part passes over: it is
// skipped with its length, which must lie inside the data.
void skip_unknown_segment(j2k_codec *j2k, int32_t position, int code) {
  tkw_stream *stream = j2k->stream;
  const int32_t left = stream_bytes_left(stream);
  const int32_t length = left >= 2 ? static_cast<int32_t>(stream_read_value(stream, 2)) : 0;
  if (length < 2 || length > left) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "%.8x: segment of unknown marker %x does not fit in the data\n",
                  position, code);
    j2k->state |= J2K_STATE_ERROR;
    return;
  }
  stream_skip(stream, length - 2);
}

}  // namespace

const j2k_marker_handler_row &j2k_marker_row(int code) {
  int i = 0;
  while (i < MARKER_ROWS - 1 && MARKER_TABLE[i].code != code) ++i;
  return MARKER_TABLE[i];
}

void j2k_release_tile_data(j2k_decoder_tile *tile) {
  qrlmem_free(tile->buffer);
  qrlmem_free(tile->more_pieces);
  tile->data_length = tile->buffer_length = tile->more_count = tile->more_capacity = 0;
  tile->buffer = nullptr;
  tile->first_piece = {};
  tile->more_pieces = nullptr;
}

tkw_image *j2k_decode_codestream(j2k_codec *j2k, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return j2k_decode_markers(j2k, stream, cstr_info, nullptr, nullptr);
}

tkw_image *j2k_decode_markers(j2k_codec *j2k, tkw_stream *stream, tkw_codestream_info *cstr_info,
                              j2k_marker_gate gate, void *context) {
  if (!start_decode(j2k, stream, cstr_info)) return nullptr;
  main_header_seen seen;
  while (j2k->state != J2K_STATE_END && j2k->state != J2K_STATE_TRUNCATED) {
    const j2k_gate_outcome before = gate != nullptr ? gate(j2k, context) : j2k_gate_outcome::read_marker;
    if (before == j2k_gate_outcome::fail) return fail(j2k);
    if (before == j2k_gate_outcome::end) {
      j2k_read_eoc_marker(j2k);
      if (j2k->state & J2K_STATE_ERROR) return fail(j2k);
      break;
    }
    const int32_t position = position_of(j2k);
    const int code = read_marker_code(j2k);
    if (j2k->state & J2K_STATE_ERROR) return fail(j2k);
    if (j2k->state == J2K_STATE_TRUNCATED) break;
    const marker_outcome outcome = handle_marker(j2k, seen, position, code);
    if (outcome == marker_outcome::failed) return fail(j2k);
    if (outcome == marker_outcome::header_only) return j2k->image;
  }
  if (j2k->state == J2K_STATE_TRUNCATED) j2k_read_eoc_marker(j2k);
  if (j2k->state != J2K_STATE_END) event_message(j2k->codec, TKW_EVENT_WARNING, "Incomplete bitstream\n");
  if (!image_is_complete(j2k)) return fail(j2k);
  return j2k->image;
}

// After the last tile-part header of a tile, segments that only repeated the
// main header's values (an encoder may write every component's COC and QCC
// into every tile) leave the tile sharing the main header's tables: no later
// header of the tile asks which segments set them.
void share_repeated_tables(j2k_codec *j2k) {
  j2k_tile_coding_params *tcp = j2k_tile_params(j2k->cp, j2k->current_tile);
  if (tcp == nullptr || j2k->tile_part_index + 1 != j2k->tile_part_total) return;
  j2k_tile_params_share_equal(tcp, j2k->main_header_tcp, j2k->image->numcomps, &j2k->spare_components);
}

void j2k_read_tile_part_data(j2k_codec *j2k) {
  share_repeated_tables(j2k);
  j2k_index_tile_part_data(j2k->cstr_info, j2k->current_tile, j2k->tile_part_index, position_of(j2k));
  tkw_stream *stream = j2k->stream;
  uint8_t *data = stream_current_pointer(stream);
  int64_t len = j2k->tile_part_end - data;
  int truncated = 0;
  if (len < 0) len = 0;
  if (len > stream_bytes_left(stream)) {
    len = stream_bytes_left(stream);
    truncated = 1;
  }
  int32_t taken = static_cast<int32_t>(len);
  if (!next_marker_follows(data + taken, stream->end)) taken = trimmed_length(data, taken, &truncated);
  if (!append_tile_data(j2k, data, taken)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Out of memory\n");
    j2k->state |= J2K_STATE_ERROR;
    return;
  }
  stream_skip(stream, taken);
  j2k->state = truncated ? J2K_STATE_TRUNCATED : J2K_STATE_EXPECT_SOT;
  ++j2k->tile_part_index;
}

void j2k_read_eoc_marker(j2k_codec *j2k) {
  j2k_coding_params *cp = j2k->cp;
  int failed = j2k->state & J2K_STATE_ERROR;
  if (cp->limit_decoding == TKW_LIMIT_NO_TILE_DECODING) {
    for (int i = 0; i < cp->tile_list_count; ++i)
      j2k_release_tile_data(j2k_decoder_tile_of(cp, cp->tile_list[i], false));
  } else if (!decode_tiles(j2k)) {
    failed = J2K_STATE_ERROR;
  }
  j2k->state = J2K_STATE_END | failed;
}

void j2k_read_unknown_marker(j2k_codec *j2k) {
  const int32_t position = position_of(j2k) - 2;
  stream_seek(j2k->stream, position);
  const int code = static_cast<int>(stream_read_value(j2k->stream, 2));
  event_message(j2k->codec, TKW_EVENT_WARNING, "%.8x: unknown marker %x\n", position, code);
  if (j2k->cp->jpwl_correct && substitute_nearest_marker(j2k, position, code)) return;
  if (!is_reserved_lone_marker(code)) skip_unknown_segment(j2k, position, code);
}
