// The codestream coder: its context, coding parameters and operations.
#ifndef TARNWICK_J2K_H
#define TARNWICK_J2K_H

#include "cio.h"
#include "j2k_index.h"
#include "jpwl/jpwl_read.h"
#include "stage_clock.h"
#include "tarnwick.h"

// Marker codes.
constexpr int J2K_MS_SOC = 0xff4f;
constexpr int J2K_MS_SOT = 0xff90;
constexpr int J2K_MS_SOD = 0xff93;
constexpr int J2K_MS_EOC = 0xffd9;
constexpr int J2K_MS_SIZ = 0xff51;
constexpr int J2K_MS_COD = 0xff52;
constexpr int J2K_MS_COC = 0xff53;
constexpr int J2K_MS_RGN = 0xff5e;
constexpr int J2K_MS_QCD = 0xff5c;
constexpr int J2K_MS_QCC = 0xff5d;
constexpr int J2K_MS_POC = 0xff5f;
constexpr int J2K_MS_TLM = 0xff55;
constexpr int J2K_MS_PLM = 0xff57;
constexpr int J2K_MS_PLT = 0xff58;
constexpr int J2K_MS_PPM = 0xff60;
constexpr int J2K_MS_PPT = 0xff61;
constexpr int J2K_MS_SOP = 0xff91;
constexpr int J2K_MS_EPH = 0xff92;
constexpr int J2K_MS_CRG = 0xff63;
constexpr int J2K_MS_COM = 0xff64;
constexpr int J2K_MS_EPC = 0xff68;
constexpr int J2K_MS_EPB = 0xff66;
constexpr int J2K_MS_ESD = 0xff67;
constexpr int J2K_MS_RED = 0xff69;

// Decoder state bits; J2K_STATE_ERROR is ORed onto the others.
enum j2k_decoder_state {
  J2K_STATE_EXPECT_SOC = 0x01,
  J2K_STATE_EXPECT_SIZ = 0x02,
  J2K_STATE_MAIN_HEADER = 0x04,
  J2K_STATE_EXPECT_SOT = 0x08,
  J2K_STATE_TILE_PART_HEADER = 0x10,
  J2K_STATE_END = 0x20,
  J2K_STATE_TRUNCATED = 0x40,
  J2K_STATE_ERROR = 0x80
};

// Quantisation styles (low 5 bits of Sqcx).
constexpr int J2K_QUANT_NONE = 0;
constexpr int J2K_QUANT_SCALAR_DERIVED = 1;
constexpr int J2K_QUANT_SCALAR_EXPOUNDED = 2;

constexpr int J2K_MAX_STEPSIZES = 3 * 32 + 1;

struct j2k_stepsize {
  int32_t exponent;
  int32_t mantissa;  // 11 bits
};

// Coding parameters of one tile-component.
struct j2k_comp_coding_params {
  int32_t coding_style;
  int32_t numresolutions;
  int32_t cblk_width_exp;
  int32_t cblk_height_exp;
  int32_t mode_switches;
  int32_t reversible;
  int32_t quant_style;
  j2k_stepsize stepsizes[J2K_MAX_STEPSIZES];
  int32_t guard_bits;
  int32_t roi_shift;
  int32_t precinct_width_exp[TKW_MAX_RESOLUTIONS];
  int32_t precinct_height_exp[TKW_MAX_RESOLUTIONS];
  // Decoder: 1 once a COC (a QCC) for this component was read in the current
  // header, which a COD (a QCD) of the same header then leaves in place.
  int32_t coc_in_header;
  int32_t qcc_in_header;
};

// The tables of a tile's coding parameters. Tiles without segments of their
// own share the tables of the main header's record; a tile that changes one
// takes its own copy first (j2k_tile_params_own).
enum j2k_tile_table : uint32_t {
  J2K_TABLE_LAYER_RATES = 1,
  J2K_TABLE_LAYER_DISTORTIONS = 2,
  J2K_TABLE_POCS = 4,
  J2K_TABLE_COMP_PARAMS = 8,
  J2K_ALL_TABLES = 15
};

// Coding parameters of one tile.
struct j2k_tile_coding_params {
  int32_t main_header_pending;
  int32_t coding_style;
  tkw_prog_order prog_order;
  int32_t num_layers;
  int32_t use_mct;
  float *layer_rates;  // TKW_MAX_LAYERS entries
  int32_t last_poc;
  int32_t pocs_on;
  tkw_poc *pocs;  // TKW_MAX_POCS entries
  uint8_t *ppt_cursor;
  uint8_t *ppt_buffer;
  int32_t ppt_on;
  int32_t ppt_stored;
  int32_t ppt_remaining;
  float *layer_distortions;  // TKW_MAX_LAYERS entries
  j2k_comp_coding_params *comp_params;
  uint32_t own_tables;  // the j2k_tile_table bits of the tables this record owns
};

// Gives tcp zeroed tables of its own, numcomps component records among them;
// false when memory ran out (tcp then owns what was made).
bool j2k_tile_params_make_tables(j2k_tile_coding_params *tcp, int32_t numcomps);
// Makes tcp a copy of `from` that shares all of its tables and owns none;
// tcp's own tables must have been released.
void j2k_tile_params_share(j2k_tile_coding_params *tcp, const j2k_tile_coding_params *from);
// Component records of a tile that turned out to repeat the main header's,
// kept by the decoder for the next tile that needs its own: an encoder may
// write every component's COC and QCC into every tile.
struct j2k_spare_components {
  j2k_comp_coding_params *records;
  int32_t count;
};
// Gives tcp its own copy of each of the named tables it shares; a copy of the
// component records starts with no COC or QCC read in its header, and is made
// in the spare records when they are given and have numcomps entries. False
// when memory ran out.
bool j2k_tile_params_own(j2k_tile_coding_params *tcp, uint32_t tables, int32_t numcomps,
                         j2k_spare_components *spare = nullptr);
// Points tcp back at the tables of `from` where its own copies hold the
// same values (the COC and QCC marks of the component records aside); its
// equal component records become the spare ones when there are none.
void j2k_tile_params_share_equal(j2k_tile_coding_params *tcp, const j2k_tile_coding_params *from, int32_t numcomps,
                                 j2k_spare_components *spare);
// Releases the spare component records.
void j2k_release_spare_components(j2k_spare_components *spare);
// Releases tcp's own copies of the named tables and points it back at those
// of `from`.
void j2k_tile_params_return(j2k_tile_coding_params *tcp, uint32_t tables, const j2k_tile_coding_params *from);
// Releases the tables tcp owns and its PPT buffer.
void j2k_tile_params_release(j2k_tile_coding_params *tcp);

// Decoder: what the codestream gave one tile, its coding parameters and its
// gathered tile-part data.
// Bytes of one tile-part's data where they lie in the stream's buffer.
struct j2k_tile_piece {
  uint8_t *bytes;
  int32_t length;
};

struct j2k_decoder_tile {
  j2k_tile_coding_params params;
  // The tile's data, data_length bytes in the order of its tile-parts: first
  // buffer_length bytes copied into buffer while error-resilience correction
  // could still rewrite the stream, then pieces of the stream's buffer, which
  // the decoder neither changes nor outlives (the first piece, then
  // more_count more). Only the tile's decoding gathers several into buffer.
  int32_t data_length;
  uint8_t *buffer;
  int32_t buffer_length;
  j2k_tile_piece first_piece;
  j2k_tile_piece *more_pieces;
  int32_t more_count;
  int32_t more_capacity;
};

// Releases a decoder tile record's data.
void j2k_release_tile_data(j2k_decoder_tile *tile);

// Decoder tile records come in pages of this many tiles, a page made when a
// tile of it is first met.
constexpr int32_t J2K_TILE_PAGE_BITS = 8;
constexpr int32_t J2K_TILE_PAGE_SIZE = 1 << J2K_TILE_PAGE_BITS;

// Coding parameters of one codestream (called cp in messages).
struct j2k_coding_params {
  tkw_cinema_mode cinema_mode;
  int32_t max_component_bytes;
  int64_t image_bits;
  tkw_profile profile;
  uint8_t tile_parts_on;
  char tile_part_split;
  int32_t tile_part_split_pos;
  int32_t alloc_by_rate;
  int32_t alloc_fixed;
  int32_t alloc_by_quality;
  int32_t reduce;
  int32_t max_layers;
  tkw_limit_decoding limit_decoding;
  int32_t tile_origin_x, tile_origin_y;
  int32_t tile_width, tile_height;
  char *comment;
  int32_t tw, th;
  int32_t *tile_list;
  int32_t tile_list_count;
  int32_t tile_list_capacity;  // entries allocated in tile_list
  uint8_t *ppm_cursor;
  uint8_t *ppm_buffer;
  int32_t ppm_on;
  int32_t ppm_stored;
  int32_t ppm_owed;
  int32_t ppm_remaining;
  // Encoder: one record per tile, tile number = row x tw + column (read
  // through j2k_tile_params, which serves the decoder's pages as well).
  j2k_tile_coding_params *tcps;
  // Encoder: the record whose tables the tiles share.
  j2k_tile_coding_params *default_tcp;
  // Decoder: the pages of tile records (null for a page no tile of which was
  // met); tcps stays null.
  j2k_decoder_tile **tile_pages;
  int32_t *alloc_matrix;
  // Error-resilience settings.
  int32_t jpwl_epc_on;
  int32_t jpwl_epb_on;
  int32_t jpwl_esd_on;
  int32_t jpwl_info_on;
  int32_t jpwl_red_on;
  int32_t jpwl_mh_protection;
  int32_t jpwl_tph_tiles[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_tph_protection[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_packet_tiles[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_packet_first[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_packet_protection[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_sens_size;
  int32_t jpwl_sens_addr_size;
  int32_t jpwl_sens_range;
  int32_t jpwl_mh_sens_method;
  int32_t jpwl_tph_sens_tiles[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_tph_sens_methods[TKW_JPWL_MAX_SPECS];
  int32_t jpwl_correct;
  int32_t jpwl_expected_comps;
  int32_t jpwl_max_tiles;
};

// The coding parameters of tile tileno: the encoder's (made for every tile),
// or the decoder's once the tile's first SOT was met (null before).
j2k_tile_coding_params *j2k_tile_params(const j2k_coding_params *cp, int32_t tileno);
// The decoder's record of tile tileno, waiting for the main header's
// parameters when new; with `make`, the record's page is made when missing.
// Null when there is none or memory ran out.
j2k_decoder_tile *j2k_decoder_tile_of(j2k_coding_params *cp, int32_t tileno, bool make);

struct t1_coder_shelf;

// The codestream coder context.
struct j2k_codec {
  tkw_codec *codec;
  int32_t state;
  int32_t current_tile;
  int32_t pass_tile_part;  // window of the current tile-part within its progression pass
  int32_t tile_part_index;
  int32_t tile_part_total;  // decoder: TNsot of the tile-part being read (0: not given)
  int32_t *tile_part_counts;
  int32_t tlm_position;
  int32_t total_tile_parts;
  uint8_t *tile_part_end;
  int32_t sot_position;
  int32_t sod_position;
  j2k_tile_coding_params *main_header_tcp;
  tkw_image *image;
  j2k_coding_params *cp;
  tkw_codestream_info *cstr_info;
  tkw_stream *stream;
  stage_clock clock;  // time spent in each stage of the encode or decode
  jpwl_decoder_state jpwl;  // error-protection correction of the codestream being decoded
  // Tier-1 coders kept from one tile to the next, so that a grid of many
  // small tiles does not make and clear them again for every tile; taken
  // and given back whole, released with the codec.
  t1_coder_shelf *spare_coders;
  j2k_spare_components spare_components;  // decoder
};

struct tcd_coder;
struct pktiter;

// ---------------------------------------------------------------- creation and setup

j2k_codec *j2k_encoder_create(tkw_codec *codec);
void j2k_encoder_destroy(j2k_codec *j2k);
void j2k_encoder_setup(j2k_codec *j2k, tkw_encoder_params *params, tkw_image *image);
j2k_codec *j2k_decoder_create(tkw_codec *codec);
void j2k_decoder_destroy(j2k_codec *j2k);
void j2k_decoder_setup(j2k_codec *j2k, tkw_decoder_params *params);
// Drops what an earlier decode with the same set-up left: the main header's
// record, the tile records, the tile list and the gathered packet headers,
// so that a new codestream starts from its own main header and tile grid.
void j2k_release_decoded_codestream(j2k_codec *j2k);

// ---------------------------------------------------------------- marker segments

// Writes the marker and a placeholder for the segment's length, which the
// writer fills in with stream_end_length once the body is written (cio.h).
stream_length_field j2k_begin_segment(tkw_stream *stream, int marker);
void j2k_write_siz_segment(j2k_codec *j2k);
void j2k_write_cod_segment(j2k_codec *j2k);
void j2k_write_com_segment(j2k_codec *j2k);
void j2k_write_sot_segment(j2k_codec *j2k);
bool j2k_write_poc_segment(j2k_codec *j2k);  // false when memory ran out
void j2k_write_coc_segment(j2k_codec *j2k, int component);
void j2k_write_coding_style_fields(j2k_codec *j2k, int component);
void j2k_write_quant_fields(j2k_codec *j2k, int component);

void j2k_read_soc_marker(j2k_codec *j2k);
void j2k_read_siz_segment(j2k_codec *j2k);
void j2k_read_cod_segment(j2k_codec *j2k);
void j2k_read_coc_segment(j2k_codec *j2k);
void j2k_read_qcd_segment(j2k_codec *j2k);
void j2k_read_qcc_segment(j2k_codec *j2k);
void j2k_read_rgn_segment(j2k_codec *j2k);
void j2k_read_poc_segment(j2k_codec *j2k);
void j2k_read_tlm_segment(j2k_codec *j2k);
void j2k_read_plm_segment(j2k_codec *j2k);
void j2k_read_plt_segment(j2k_codec *j2k);
void j2k_read_ppm_segment(j2k_codec *j2k);
void j2k_read_ppt_segment(j2k_codec *j2k);
void j2k_read_crg_segment(j2k_codec *j2k);
void j2k_read_com_segment(j2k_codec *j2k);
void j2k_read_sot_segment(j2k_codec *j2k);
void j2k_read_coding_style_fields(j2k_codec *j2k, int component);
void j2k_read_quant_fields(j2k_codec *j2k, int component, int length);

// ---------------------------------------------------------------- decoder

tkw_image *j2k_decode_codestream(j2k_codec *j2k, tkw_stream *stream, tkw_codestream_info *cstr_info);
// What a stream that carries the codestream in pieces says before each marker
// code: read it, end the codestream here (decoding every tile met), or fail.
enum class j2k_gate_outcome { read_marker, end, fail };
using j2k_marker_gate = j2k_gate_outcome (*)(j2k_codec *j2k, void *context);
// The codestream decoder's marker loop with a gate (may be null) asked
// before each marker code.
tkw_image *j2k_decode_markers(j2k_codec *j2k, tkw_stream *stream, tkw_codestream_info *cstr_info,
                              j2k_marker_gate gate, void *context);
void j2k_read_tile_part_data(j2k_codec *j2k);
void j2k_read_eoc_marker(j2k_codec *j2k);
void j2k_read_unknown_marker(j2k_codec *j2k);

// ---------------------------------------------------------------- encoder

// 1 when the whole codestream was written, 0 on any failure (reported).
int j2k_encode_codestream(j2k_codec *j2k, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info);
// Tile-part windows of one progression pass of a tile, as the encoder's packet
// iterator counts them from the spans it filled in (element: the pass's
// element of that iterator, or null, see pktiter_count_windows); sets
// tile_part_split_pos.
int j2k_count_tile_parts(j2k_coding_params *cp, int pass, int tile, const pktiter *element = nullptr);
// Tile-parts of the codestream: the windows that hold packets (one for a tile
// without any); -1 when a packet iterator cannot be made.
int j2k_plan_tile_parts(j2k_coding_params *cp, tkw_image *image, j2k_codec *j2k);
// 1, or 0 when the tile-part could not be coded or written.
int j2k_write_tile_part_data(j2k_codec *j2k, tcd_coder *tcd);
// The order's four-letter name, empty for an unknown order.
const char *j2k_prog_order_name(tkw_prog_order order);

// ---------------------------------------------------------------- JPT-stream

tkw_image *j2k_decode_jpt_messages(j2k_codec *j2k, tkw_stream *stream);

#endif
