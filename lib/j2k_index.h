// The codestream index: the one writer of its rows. The coding stages report
// what they write or read, and where (positions count from the start of the
// stream); the index turns these events into rows. Every entry point takes
// the caller's record, or null when no index is kept, and then does nothing.
// The rows are released with tkw_free_codestream_info.
#ifndef TARNWICK_J2K_INDEX_H
#define TARNWICK_J2K_INDEX_H

#include <cstdint>

#include "tarnwick.h"

struct j2k_coding_params;
struct j2k_tile_coding_params;

// ---------------------------------------------------------------- whole codestream

// The encoder's start, before SOC at main_header_start: the tile rows, the
// image and tile geometry and the first tile's coding style. False when the
// rows could not be allocated.
bool j2k_index_start_encode(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp,
                            int32_t main_header_start);
// The decoder's start: an empty record.
void j2k_index_start_decode(tkw_codestream_info *info);
// SOC read at soc_position in a stream of stream_length bytes.
void j2k_index_soc_read(tkw_codestream_info *info, int32_t soc_position, int32_t stream_length);
// SIZ read: the geometry and one empty row per tile. False when the rows could not be allocated.
bool j2k_index_siz_read(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp);
// Fills the index's image size, component count and tile grid from the image and coding parameters.
void j2k_index_geometry(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp);
// The default coding style: progression order, layers and each component's
// decomposition levels. False when the level list could not be allocated.
bool j2k_index_coding_style(tkw_codestream_info *info, const j2k_tile_coding_params *tcp, int32_t numcomps);
// The main header ends just before next_position.
void j2k_index_main_header_end(tkw_codestream_info *info, int32_t next_position);
// The encoder wrote EOC; the codestream ends just before end_position.
void j2k_index_codestream_end(tkw_codestream_info *info, int32_t end_position);

// ---------------------------------------------------------------- markers

void j2k_index_add_marker(tkw_codestream_info *info, int type, int32_t position, int32_t length);
void j2k_index_add_tile_marker(int tileno, tkw_codestream_info *info, int type, int32_t position, int32_t length);

// ---------------------------------------------------------------- tiles and tile-parts

// The encoder plans `parts` tile-parts for the tile. False when their rows could not be allocated.
bool j2k_index_plan_tile_parts(tkw_codestream_info *info, int32_t tileno, int32_t parts);
// The encoder starts the tile at position (its first SOT). False when its
// marker rows could not be allocated.
bool j2k_index_tile_start(tkw_codestream_info *info, int32_t tileno, int32_t position);
// The encoder's tile ends just before next_position.
void j2k_index_tile_end(tkw_codestream_info *info, int32_t tileno, int32_t next_position);
// The encoder starts a tile-part at position (its SOT).
void j2k_index_tile_part_start(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t position);
// The decoder read an SOT at sot_position: tile-part `part` of `parts` (0 when
// not known yet), Psot bytes long.
void j2k_index_sot_read(tkw_codestream_info *info, int32_t tileno, int32_t sot_position, int32_t psot, int32_t part,
                        int32_t parts, bool first_of_tile);
// A tile-part's header ends at SOD; its data starts at data_position. A later
// tile-part's data opens the next packet row when it lies past the last one.
void j2k_index_tile_part_data(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t data_position);
// The encoder's tile-part ends just before next_position.
void j2k_index_tile_part_end(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t next_position);

// ---------------------------------------------------------------- tile geometry and rate

// Precinct grid and exponents of one resolution of the tile.
void j2k_index_resolution(tkw_codestream_info *info, int32_t tileno, int32_t resno, int32_t pw, int32_t ph,
                          int32_t width_exp, int32_t height_exp);
// The precinct exponents alone, as a coding style segment gives them.
void j2k_index_precinct_exponents(tkw_codestream_info *info, int32_t tileno, int32_t resno, int32_t width_exp,
                                  int32_t height_exp);
// Room for `rows` packet rows of the tile, all empty. False when they could not be allocated.
bool j2k_index_reserve_packets(tkw_codestream_info *info, int32_t tileno, int64_t rows);
// The tile's sample count and distortion, and room for its layer thresholds.
// False when the thresholds could not be allocated.
bool j2k_index_tile_distortion(tkw_codestream_info *info, int32_t tileno, int32_t nbpix, double disto,
                               int32_t num_layers);
void j2k_index_layer_threshold(tkw_codestream_info *info, int32_t tileno, int32_t layno, double threshold);

// ---------------------------------------------------------------- packets written

// The packets written from now on are recorded (rate trials are not).
void j2k_index_record_packets(tkw_codestream_info *info);
// The packet being written has a header (SOP, header, EPH) of header_bytes.
void j2k_index_packet_header_end(tkw_codestream_info *info, int32_t tileno, int32_t header_bytes);
// A code-block's contribution to the distortion of the packet being written.
void j2k_index_packet_distortion(tkw_codestream_info *info, int32_t tileno, double disto);
// The packet took size bytes. It follows the previous packet, or starts the
// tile's data; with tile-parts or progression changes, a start the tile-part
// opened (see j2k_index_tile_part_data) is kept.
void j2k_index_packet_written(tkw_codestream_info *info, int32_t tileno, int32_t size, bool parts_open_rows);

// ---------------------------------------------------------------- packets read

// The packet rows of one tile while tier-2 reads it.
struct j2k_index_packet_reader {
  tkw_codestream_info *info;
  tkw_tile_info *tile;
  int32_t tile_part;        // the tile-part row the packets fall in
  int32_t tile_part_first;  // number of its first packet
  tkw_packet_info scratch;  // the row of a packet that is not recorded
  tkw_packet_info *row;     // the row of the packet being read
};

j2k_index_packet_reader j2k_index_start_reading(tkw_codestream_info *info, int32_t tileno);
// The packet being read has a header of header_bytes (its EPH included).
void j2k_index_packet_header_read(j2k_index_packet_reader *reader, int32_t header_bytes);
// The packet took size bytes. A packet that follows the end of the current
// tile-part opens the next one.
void j2k_index_packet_read(j2k_index_packet_reader *reader, int32_t size, bool tile_parts_on);
// After the tile's last packet: the current tile-part and any later one get their counts.
void j2k_index_finish_reading(j2k_index_packet_reader *reader);

// ---------------------------------------------------------------- after coding

// Packet rows of a tile: as many as its tile-parts cover, at most as many as
// were allocated.
int32_t j2k_index_tile_packet_count(const tkw_codestream_info *info, int32_t tileno);

// A place where bytes were inserted into the codestream: every position
// recorded at or after it moves by the bytes.
struct j2k_index_insertion {
  int32_t position;
  int32_t bytes;
};
// Moves every position the index records (main header end, tiles, tile-parts,
// packets, marker rows) by the bytes inserted at or before it, and grows the
// codestream size by all of them. The insertions are sorted by position.
// 1, or 0 when the work table could not be allocated (nothing moved).
int j2k_index_shift_positions(tkw_codestream_info *info, const j2k_index_insertion *insertions, int32_t count);

// Releases every row hung on the record and clears the pointers.
void j2k_index_release(tkw_codestream_info *info);

#endif
