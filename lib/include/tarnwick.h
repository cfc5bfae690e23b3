// Tarnwick JPEG 2000 codec: the public interface.
//
// Pointer results are null on failure; integer results are 1 for success and
// 0 for failure. Every allocation behind these records comes from the memory
// helpers below; the caller owns what a create or decode operation returns.
#ifndef TARNWICK_H
#define TARNWICK_H

#include <cstddef>
#include <cstdint>

constexpr int TKW_PATH_LEN = 4096;
constexpr int TKW_MAX_RESOLUTIONS = 33;
constexpr int TKW_MAX_POCS = 32;
constexpr int TKW_MAX_LAYERS = 100;
constexpr int TKW_JPWL_MAX_SPECS = 16;

// ---------------------------------------------------------------- enumerations

enum tkw_codec_format { TKW_CODEC_UNKNOWN = -1, TKW_CODEC_J2K = 0, TKW_CODEC_JPT = 1, TKW_CODEC_JP2 = 2 };

enum tkw_prog_order {
  TKW_PROG_UNKNOWN = -1,
  TKW_PROG_LRCP = 0,
  TKW_PROG_RLCP = 1,
  TKW_PROG_RPCL = 2,
  TKW_PROG_PCRL = 3,
  TKW_PROG_CPRL = 4
};

// The four-letter names of the progression orders, indexed by order.
inline constexpr const char *TKW_PROG_ORDER_NAMES[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

enum tkw_color_space {
  TKW_COLOR_SPACE_UNKNOWN = -1,
  TKW_COLOR_SPACE_UNSPECIFIED = 0,
  TKW_COLOR_SPACE_SRGB = 1,
  TKW_COLOR_SPACE_GRAY = 2,
  TKW_COLOR_SPACE_SYCC = 3
};

enum file_format {
  FILE_FORMAT_UNKNOWN = -1,
  FILE_FORMAT_J2K = 0,
  FILE_FORMAT_JP2 = 1,
  FILE_FORMAT_JPT = 2,
  FILE_FORMAT_PNM = 10,
  FILE_FORMAT_PGX = 11,
  FILE_FORMAT_BMP = 12,
  FILE_FORMAT_TIF = 14,
  FILE_FORMAT_RAW = 15,
  FILE_FORMAT_TGA = 16,
  FILE_FORMAT_PNG = 17
};

enum tkw_cinema_mode { TKW_CINEMA_OFF = 0, TKW_CINEMA_2K_24 = 1, TKW_CINEMA_2K_48 = 2, TKW_CINEMA_4K_24 = 3 };
enum tkw_profile { TKW_PROFILE_STD = 0, TKW_PROFILE_CINEMA_2K = 3, TKW_PROFILE_CINEMA_4K = 4 };

enum tkw_jpwl_protection {
  TKW_JPWL_PROT_NONE = 0,
  TKW_JPWL_PROT_PREDEFINED = 1,
  TKW_JPWL_PROT_CRC16 = 16,
  TKW_JPWL_PROT_CRC32 = 32,
  TKW_JPWL_PROT_RS_MIN = 37,
  TKW_JPWL_PROT_RS_MAX = 128
};

enum tkw_jpwl_sensitivity {
  TKW_JPWL_SENS_NONE = -1,
  TKW_JPWL_SENS_RELATIVE = 0,
  TKW_JPWL_SENS_MSE = 1,
  TKW_JPWL_SENS_MSE_REDUCTION = 2,
  TKW_JPWL_SENS_PSNR = 3,
  TKW_JPWL_SENS_PSNR_INCREMENT = 4,
  TKW_JPWL_SENS_MAXERR = 5,
  TKW_JPWL_SENS_TSE = 6,
  TKW_JPWL_SENS_RESERVED = 7
};

enum tkw_jpwl_addressing {
  TKW_JPWL_ADDRESSING_PACKET = 0,
  TKW_JPWL_ADDRESSING_BYTE_RANGE = 1,
  TKW_JPWL_ADDRESSING_PACKET_RANGE = 2,
  TKW_JPWL_ADDRESSING_RESERVED = 3
};

enum tkw_limit_decoding { TKW_LIMIT_DECODE_ALL = 0, TKW_LIMIT_MAIN_HEADER = 1, TKW_LIMIT_NO_TILE_DECODING = 2 };

// Coding style bits (Scod).
constexpr int TKW_CSTY_PRECINCTS = 1;
constexpr int TKW_CSTY_SOP = 2;
constexpr int TKW_CSTY_EPH = 4;

// Code-block mode switches.
constexpr int TKW_MODE_BYPASS = 1;
constexpr int TKW_MODE_RESET = 2;
constexpr int TKW_MODE_RESTART = 4;
constexpr int TKW_MODE_VSC = 8;
constexpr int TKW_MODE_ERTERM = 16;
constexpr int TKW_MODE_SEGMARK = 32;

// Decoder flags.
constexpr uint32_t TKW_IGNORE_PCLR_CMAP_CDEF = 1;

// Message levels.
constexpr int TKW_EVENT_ERROR = 1;
constexpr int TKW_EVENT_WARNING = 2;
constexpr int TKW_EVENT_INFO = 4;

// Stream modes.
constexpr int TKW_STREAM_READ = 1;
constexpr int TKW_STREAM_WRITE = 2;

// ---------------------------------------------------------------- messages

// Receives a finished message text (valid during the call only) and the client data.
typedef void (*tkw_message_handler)(const char *msg, void *client_data);

struct tkw_event_handlers {
  tkw_message_handler error_handler;
  tkw_message_handler warning_handler;
  tkw_message_handler info_handler;
};

// ---------------------------------------------------------------- images

struct tkw_image_comp {
  int32_t subsampling_x, subsampling_y;
  int32_t width, height;
  int32_t x0, y0;
  int32_t precision;
  int32_t bits_per_pixel;
  int32_t is_signed;
  int32_t resolutions_decoded;
  int32_t reduce_factor;
  int32_t *samples;
};

struct tkw_image {
  int32_t x0, y0;
  int32_t x1, y1;
  int32_t numcomps;
  tkw_color_space color_space;
  tkw_image_comp *components;
  uint8_t *icc_profile;
  int32_t icc_profile_length;
};

struct tkw_image_comp_params {
  int32_t subsampling_x, subsampling_y;
  int32_t width, height;
  int32_t x0, y0;
  int32_t precision;
  int32_t bits_per_pixel;
  int32_t is_signed;
};

// ---------------------------------------------------------------- parameters

// One progression-order change. The programs set res_start .. comp_end,
// prog_order, prog_order_name and tile; the rest is the packet iterator's.
struct tkw_poc {
  int32_t res_start;
  int32_t comp_start;
  int32_t layer_end;
  int32_t res_end;
  int32_t comp_end;
  int32_t layer_start, prec_start, prec_end;
  tkw_prog_order prog_order;
  tkw_prog_order prog_order_used;
  char prog_order_name[5];
  int32_t tile;
  int32_t win_x0, win_x1, win_y0, win_y1;
  int32_t span_layer_start, span_res_start, span_comp_start, span_prec_start;
  int32_t span_layer_end, span_res_end, span_comp_end, span_prec_end;
  int32_t span_x_start, span_x_end, span_y_start, span_y_end;
  int32_t span_dx, span_dy;
  int32_t next_layer, next_res, next_comp, next_prec, next_x, next_y;
};

struct tkw_encoder_params {
  int32_t tiles_on;
  int32_t tile_origin_x, tile_origin_y;
  int32_t tile_width, tile_height;
  int32_t alloc_by_rate;
  int32_t alloc_fixed;
  int32_t alloc_by_quality;
  int32_t *alloc_matrix;
  char *comment;
  int32_t coding_style;
  tkw_prog_order prog_order;
  tkw_poc pocs[TKW_MAX_POCS];
  int32_t num_pocs;
  int32_t num_layers;
  float layer_rates[TKW_MAX_LAYERS];
  float layer_psnr[TKW_MAX_LAYERS];
  int32_t num_resolutions;
  int32_t cblk_width, cblk_height;
  int32_t mode_switches;
  int32_t irreversible;
  int32_t roi_component;
  int32_t roi_shift;
  int32_t num_precinct_sizes;
  int32_t precinct_widths[TKW_MAX_RESOLUTIONS];
  int32_t precinct_heights[TKW_MAX_RESOLUTIONS];
  char input_path[TKW_PATH_LEN];
  char output_path[TKW_PATH_LEN];
  int32_t image_origin_x, image_origin_y;
  int32_t subsampling_x, subsampling_y;
  file_format input_format;
  file_format output_format;
  int32_t jpwl_on;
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
  tkw_cinema_mode cinema_mode;
  int32_t max_component_bytes;
  tkw_profile profile;
  uint8_t tile_parts_on;
  char tile_part_split;
  uint8_t use_mct;
  int32_t jpip_index_on;
};

struct tkw_decoder_params {
  int32_t cp_reduce;
  int32_t max_layers;
  char input_path[TKW_PATH_LEN];
  char output_path[TKW_PATH_LEN];
  file_format input_format;
  file_format output_format;
  int32_t jpwl_correct;
  int32_t jpwl_expected_comps;
  int32_t jpwl_max_tiles;
  tkw_limit_decoding limit_decoding;
  uint32_t flags;
};

// ---------------------------------------------------------------- codestream index

struct tkw_marker_info {
  uint16_t type;
  int32_t start_pos;
  int32_t length;
};

struct tkw_packet_info {
  int32_t start_pos;
  int32_t end_ph_pos;
  int32_t end_pos;
  double disto;
};

struct tkw_tile_part_info {
  int32_t start_pos;
  int32_t end_header;
  int32_t end_pos;
  int32_t start_pack;
  int32_t num_packs;
};

struct tkw_tile_info {
  double *layer_thresholds;
  int32_t tileno;
  int32_t start_pos;
  int32_t end_header;
  int32_t end_pos;
  int32_t pw[TKW_MAX_RESOLUTIONS];
  int32_t ph[TKW_MAX_RESOLUTIONS];
  int32_t precinct_width_exp[TKW_MAX_RESOLUTIONS];
  int32_t precinct_height_exp[TKW_MAX_RESOLUTIONS];
  tkw_packet_info *packets;
  int32_t nbpix;
  double disto;
  int32_t marker_count;
  tkw_marker_info *markers;
  int32_t marker_capacity;
  int32_t nbparts;
  tkw_tile_part_info *tile_parts;
  int32_t packet_capacity;  // rows allocated in packets
};

struct tkw_codestream_info {
  double max_disto;
  int32_t packet_count;
  int32_t record_packets;
  int32_t image_width, image_height;
  tkw_prog_order prog_order;
  int32_t tile_width, tile_height;
  int32_t tile_origin_x, tile_origin_y;
  int32_t tw, th;
  int32_t numcomps;
  int32_t num_layers;
  int32_t *decomposition_levels;
  int32_t marker_count;
  tkw_marker_info *markers;
  int32_t marker_capacity;
  int32_t main_header_start;
  int32_t main_header_end;
  int32_t codestream_size;
  tkw_tile_info *tiles;
};

// ---------------------------------------------------------------- codec handle and stream

struct j2k_codec;
struct jp2_codec;

struct tkw_codec {
  tkw_event_handlers *event_handlers;
  void *client_data;
  int32_t is_decompressor;
  tkw_codec_format codec_format;
  j2k_codec *j2k;
  jp2_codec *jp2;
};

// A cursor over one memory buffer: start <= current <= end.
struct tkw_stream {
  tkw_codec *codec;
  int32_t mode;
  uint8_t *buffer;
  int32_t length;
  uint8_t *start;
  uint8_t *end;
  uint8_t *current;
  // Set once a write did not fit; the encode that used the stream then fails.
  int32_t write_failed;
};

// ---------------------------------------------------------------- memory helpers

// Every allocation and release of the codec library, the error-resilience
// extension and every image plane goes through these; a caller that hands a
// block to the library, or releases one it got, uses them too.

// A block of size bytes, or null (also for a size of 0).
void *qrlmem_malloc(int32_t size);
// A block of count x size bytes, all 0, or null; the product is checked for overflow.
void *qrlmem_calloc(int32_t count, int32_t size);
// Moves the block to one of the new size, keeping min(old, new) bytes; on
// failure returns null and the caller still owns the old block.
void *qrlmem_realloc(void *block, uint32_t size);
// Releases a block (null is ignored); a refused release stops the process.
void qrlmem_free(void *block);

// ---------------------------------------------------------------- operations

// The library's version text, owned by the library.
const char *tkw_get_version(void);

// Codec handles. A handle is set up once and used for one encode or one decode.
tkw_codec *tkw_create_decompressor(tkw_codec_format format);
void tkw_destroy_decompressor(tkw_codec *codec);
tkw_codec *tkw_create_compressor(tkw_codec_format format);
void tkw_destroy_compressor(tkw_codec *codec);

// Installs the caller's handler record (kept by pointer: it must outlive the
// handle) and client data; returns the record installed before.
tkw_event_handlers *tkw_set_event_handlers(tkw_codec *codec, tkw_event_handlers *handlers, void *client_data);

void tkw_set_default_decoder_parameters(tkw_decoder_params *params);
void tkw_set_default_encoder_parameters(tkw_encoder_params *params);
void tkw_setup_decoder(tkw_codec *codec, tkw_decoder_params *params);
void tkw_setup_encoder(tkw_codec *codec, tkw_encoder_params *params, tkw_image *image);

// Decodes the stream into a new image owned by the caller, or null.
tkw_image *tkw_decode(tkw_codec *codec, tkw_stream *stream);
tkw_image *tkw_decode_with_info(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info);

// Encodes the image into the write stream; 1 on success, 0 on failure.
int tkw_encode(tkw_codec *codec, tkw_stream *stream, tkw_image *image, void *index);
int tkw_encode_with_info(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info);

// Releases the arrays hung on a codestream index (not the record itself).
void tkw_free_codestream_info(tkw_codestream_info *cstr_info);

// Streams: (codec, buffer, length) opens a read stream over the caller's
// buffer; (codec, null, 0) opens a write stream sized from the set-up encoder.
tkw_stream *tkw_open_stream(tkw_codec *codec, uint8_t *buffer, int32_t length);
void tkw_close_stream(tkw_stream *stream);
int32_t tkw_get_stream_position(tkw_stream *stream);

// Images: planes are zeroed; the caller sets the image area.
tkw_image *tkw_create_image(int32_t numcomps, const tkw_image_comp_params *params, tkw_color_space color_space);
void tkw_destroy_image(tkw_image *image);

#endif
