// The codestream index: every row it holds is written here, from the events
// the codestream, tile and tier-2 coders report.
#include "j2k_index.h"

#include <algorithm>
#include <cstring>

#include "j2k.h"
#include "tarnwick.h"

namespace {

// Marker rows a list starts with: the main header's, and each tile's.
constexpr int32_t MAIN_MARKER_ROWS = 100;
// A tile list that fills up goes from 10 rows to 110, because append_marker adds a fixed 100 to
// any capacity above zero.
constexpr int32_t TILE_MARKER_ROWS = 10;

// Returns null when the allocation fails, so callers check the result or pair the pointer with a
// zero capacity. Zeroed rows matter: a start_pos of 0 means "not opened yet" to
// follow_previous_row, and distortion sums start from 0.
template <typename T>
T *zeroed_rows(int32_t count) {
  return static_cast<T *>(qrlmem_calloc(count, sizeof(T)));
}

// Appends a row to a marker list, growing it first when it is full. A list
// that cannot grow keeps its rows and the new row is lost.
void append_marker(tkw_marker_info *&markers, int32_t &count, int32_t &capacity, int32_t first_capacity, int type,
                   int32_t position, int32_t length) {
  if (count + 1 > capacity) {
    // A list with no rows yet, for instance after j2k_index_start_decode, takes first_capacity;
    // later growth adds 100. The sum is done in 64 bits so that the size check below sees the true
    // value.
    const int64_t grown = capacity > 0 ? static_cast<int64_t>(capacity) + 100 : first_capacity;
    const int64_t bytes = grown * static_cast<int64_t>(sizeof(tkw_marker_info));
    if (bytes > INT32_MAX) return;
    // The result goes into a separate pointer, so a failed reallocation leaves the caller's list,
    // count and capacity as they were.
    auto *rows = static_cast<tkw_marker_info *>(qrlmem_realloc(markers, static_cast<uint32_t>(bytes)));
    if (rows == nullptr) return;
    markers = rows;
    capacity = static_cast<int32_t>(grown);
  }
  markers[count].type = static_cast<uint16_t>(type);
  markers[count].start_pos = position;
  markers[count].length = length;
  ++count;
}

// The tile's row, or null when there is no index, no tile rows or no such tile.
tkw_tile_info *tile_row(const tkw_codestream_info *info, int32_t tileno) {
  if (info == nullptr || info->tiles == nullptr) return nullptr;
  // The product is widened to 64 bits so that a large tile grid cannot overflow before the
  // comparison.
  if (tileno < 0 || tileno >= static_cast<int64_t>(info->tw) * info->th) return nullptr;
  return &info->tiles[tileno];
}

// Gives null for a part number outside the rows held. nbparts may be set while the rows failed to
// allocate, so the pointer is tested as well.
tkw_tile_part_info *tile_part_row(const tkw_codestream_info *info, int32_t tileno, int32_t part) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr || tile->tile_parts == nullptr || part < 0 || part >= tile->nbparts) return nullptr;
  return &tile->tile_parts[part];
}

// Row number `count` of a tile's packet rows, or null beyond the rows it holds.
tkw_packet_info *packet_row(tkw_tile_info *tile, int32_t count) {
  // packet_capacity bounds the row, not the number of packets seen: packet_count keeps rising past
  // the last row, and this is where the surplus gets dropped.
  if (tile->packets == nullptr || count < 0 || count >= tile->packet_capacity) return nullptr;
  return &tile->packets[count];
}

// The row the encoder fills for the packet it writes now, or null.
tkw_packet_info *written_row(const tkw_codestream_info *info, int32_t tileno) {
  // Without record_packets no row is handed out, so the header, distortion and size reports leave
  // the table untouched even though j2k_index_packet_written still counts the packet.
  tkw_tile_info *tile = info != nullptr && info->record_packets ? tile_row(info, tileno) : nullptr;
  return tile != nullptr ? packet_row(tile, info->packet_count) : nullptr;
}

// A packet row that is not the first of its tile-part starts after the one
// before it, unless its tile-part opened it where its data begins.
void follow_previous_row(const tkw_tile_info &tile, int32_t count, tkw_packet_info *row, bool keep_opened_start) {
  // Needs count of at least 1, since it reads the row before. End positions are inclusive, hence
  // the + 1: a packet ending at 239 is followed by one starting at 240.
  if (!(keep_opened_start && row->start_pos != 0)) row->start_pos = tile.packets[count - 1].end_pos + 1;
}

// The row's end and header end, from its start, its size and the header's size.
void close_row(tkw_packet_info *row, int32_t size) {
  // Until this runs, end_ph_pos holds the header's byte count rather than a position, so a row
  // must be closed exactly once and after start_pos is set. With start 200, size 40 and a 5-byte
  // header, end_pos becomes 239 and end_ph_pos 204.
  row->end_pos = row->start_pos + size - 1;
  row->end_ph_pos = row->start_pos + row->end_ph_pos - 1;
}

// Resizes the tile-part rows of a tile to `count` rows (new rows zeroed). A
// failed enlargement keeps the old rows.
void resize_tile_parts(tkw_tile_info *tile, int32_t count) {
  // Decoding calls this for each tile-part header, mostly with an unchanged count, and then the
  // rows already filled stay in place.
  if (count == tile->nbparts) return;
  auto *rows = static_cast<tkw_tile_part_info *>(
      qrlmem_realloc(tile->tile_parts, static_cast<uint32_t>(count) * sizeof(tkw_tile_part_info)));
  if (rows == nullptr) return;
  // Only the added tail is cleared; rows below the old nbparts keep the positions already
  // recorded. This must come before nbparts is updated, as the old value marks where the tail
  // begins.
  if (count > tile->nbparts)
    std::memset(rows + tile->nbparts, 0, static_cast<size_t>(count - tile->nbparts) * sizeof(tkw_tile_part_info));
  tile->tile_parts = rows;
  tile->nbparts = count;
}

template <typename T>
void release_rows(T *&rows) {
  qrlmem_free(rows);
  // Nulling the pointer is what makes the null tests elsewhere in the index treat the list as
  // absent.
  rows = nullptr;
}

// Count and capacity are reset along with the rows, so a later append_marker starts a new list
// instead of writing through a null pointer.
void release_markers(tkw_marker_info *&markers, int32_t &count, int32_t &capacity) {
  release_rows(markers);
  count = 0;
  capacity = 0;
}

// Frees what hangs off one tile, not the tile row itself, which is part of the info->tiles array.
// It must therefore run before that array is released.
void release_tile_rows(tkw_tile_info *tile) {
  release_rows(tile->layer_thresholds);
  release_rows(tile->packets);
  release_rows(tile->tile_parts);
  release_markers(tile->markers, tile->marker_count, tile->marker_capacity);
}

}  // namespace

// ---------------------------------------------------------------- whole codestream

bool j2k_index_start_encode(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp,
                            int32_t main_header_start) {
  // A null info means that no index was asked for. This counts as success, so false is left to
  // mean that memory ran out.
  if (info == nullptr) return true;
  info->tiles = zeroed_rows<tkw_tile_info>(cp->tw * cp->th);
  info->markers = zeroed_rows<tkw_marker_info>(MAIN_MARKER_ROWS);
  info->marker_count = 0;
  info->marker_capacity = info->markers != nullptr ? MAIN_MARKER_ROWS : 0;
  // Decomposition levels are taken from the first tile's coding parameters and stand for the whole
  // codestream.
  if (info->tiles == nullptr || info->markers == nullptr ||
      !j2k_index_coding_style(info, &cp->tcps[0], image->numcomps))
    return false;
  j2k_index_geometry(info, image, cp);
  info->max_disto = 0.0;
  info->packet_count = 0;
  // Packet rows stay closed to writing until j2k_index_record_packets is called.
  info->record_packets = 0;
  info->main_header_start = main_header_start;
  return true;
}

// Clears the struct without freeing anything, so it must not hold rows when this is called. Null
// pointers and zero counts then make tile_row and append_marker behave correctly before any header
// is read.
void j2k_index_start_decode(tkw_codestream_info *info) {
  if (info != nullptr) std::memset(info, 0, sizeof *info);
}

void j2k_index_soc_read(tkw_codestream_info *info, int32_t soc_position, int32_t stream_length) {
  if (info == nullptr) return;
  info->main_header_start = soc_position;
  // Bytes in front of the codestream are not counted: a stream of 1000 bytes whose codestream
  // starts at 85 gives 915.
  info->codestream_size = stream_length - soc_position;
}

bool j2k_index_siz_read(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp) {
  if (info == nullptr) return true;
  // Sets tw and th, which tile_row uses as its bounds, to the same grid that sizes the new tile
  // array.
  j2k_index_geometry(info, image, cp);
  qrlmem_free(info->tiles);
  info->tiles = zeroed_rows<tkw_tile_info>(cp->tw * cp->th);
  return info->tiles != nullptr;
}

// Image size is the difference of the reference grid corners: x0 = 10 and x1 = 650 give a width of
// 640. Later lookups and j2k_index_release depend on tw and th matching the allocated tile array.
// Unlike most entry points, this one requires a non-null info.
void j2k_index_geometry(tkw_codestream_info *info, const tkw_image *image, const j2k_coding_params *cp) {
  info->image_width = image->x1 - image->x0;
  info->image_height = image->y1 - image->y0;
  info->numcomps = image->numcomps;
  info->tw = cp->tw;
  info->th = cp->th;
  info->tile_width = cp->tile_width;
  info->tile_height = cp->tile_height;
  info->tile_origin_x = cp->tile_origin_x;
  info->tile_origin_y = cp->tile_origin_y;
}

// May run more than once, as it replaces the previous level list. On entry decomposition_levels
// must be null or a block from the same allocator, since it is freed first.
bool j2k_index_coding_style(tkw_codestream_info *info, const j2k_tile_coding_params *tcp, int32_t numcomps) {
  if (info == nullptr) return true;
  info->prog_order = tcp->prog_order;
  info->num_layers = tcp->num_layers;
  qrlmem_free(info->decomposition_levels);
  info->decomposition_levels = zeroed_rows<int32_t>(numcomps);
  if (info->decomposition_levels == nullptr) return false;
  // The lowest resolution needs no decomposition, so a component with 6 resolutions has 5 levels.
  for (int32_t c = 0; c < numcomps; ++c) info->decomposition_levels[c] = tcp->comp_params[c].numresolutions - 1;
  return true;
}

void j2k_index_main_header_end(tkw_codestream_info *info, int32_t next_position) {
  // End fields in the index name the last byte that belongs to the item, while callers pass the
  // position just after it. A header followed by byte 120 ends at 119.
  if (info != nullptr) info->main_header_end = next_position - 1;
}

void j2k_index_codestream_end(tkw_codestream_info *info, int32_t end_position) {
  // Relies on main_header_start having been set by j2k_index_start_encode, so the size excludes
  // whatever precedes the codestream.
  if (info != nullptr) info->codestream_size = end_position - info->main_header_start;
}

// ---------------------------------------------------------------- markers

void j2k_index_add_marker(tkw_codestream_info *info, int type, int32_t position, int32_t length) {
  if (info == nullptr) return;
  append_marker(info->markers, info->marker_count, info->marker_capacity, MAIN_MARKER_ROWS, type, position, length);
}

void j2k_index_add_tile_marker(int tileno, tkw_codestream_info *info, int type, int32_t position, int32_t length) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return;
  append_marker(tile->markers, tile->marker_count, tile->marker_capacity, TILE_MARKER_ROWS, type, position, length);
}

// ---------------------------------------------------------------- tiles and tile-parts

bool j2k_index_plan_tile_parts(tkw_codestream_info *info, int32_t tileno, int32_t parts) {
  // Used when the number of tile-parts is known in advance, so that the later tile-part reports
  // find rows to fill. Without an index or such a tile there is nothing to do, and that is
  // reported as success.
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return true;
  tile->nbparts = parts;
  tile->tile_parts = zeroed_rows<tkw_tile_part_info>(parts);
  return tile->tile_parts != nullptr;
}

bool j2k_index_tile_start(tkw_codestream_info *info, int32_t tileno, int32_t position) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return true;
  tile->start_pos = position;
  tile->markers = zeroed_rows<tkw_marker_info>(TILE_MARKER_ROWS);
  tile->marker_count = 0;
  // A capacity of 0 after a failed allocation keeps append_marker from writing into a null list.
  tile->marker_capacity = tile->markers != nullptr ? TILE_MARKER_ROWS : 0;
  return tile->markers != nullptr;
}

void j2k_index_tile_end(tkw_codestream_info *info, int32_t tileno, int32_t next_position) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile != nullptr) tile->end_pos = next_position - 1;
}

void j2k_index_tile_part_start(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t position) {
  tkw_tile_part_info *row = tile_part_row(info, tileno, part);
  if (row != nullptr) row->start_pos = position;
}

// Works from the length announced in the tile-part header, so the end positions are known before
// the data is read. The packet reader later compares packet ends with them to find where one
// tile-part stops and the next begins.
void j2k_index_sot_read(tkw_codestream_info *info, int32_t tileno, int32_t sot_position, int32_t psot, int32_t part,
                        int32_t parts, bool first_of_tile) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return;
  if (first_of_tile) {
    tile->tileno = tileno;
    tile->start_pos = sot_position;
    tile->end_pos = sot_position + psot - 1;
  } else {
    // For tile-parts lying back to back, the end moves on by each length: a start of 500 and a
    // length of 200 give 699, and a second part of 100 bytes gives 799.
    tile->end_pos += psot;
  }
  resize_tile_parts(tile, parts);
  // The resize may have failed and left fewer rows than the header announced, so the part number
  // is checked against the rows really held.
  if (part >= tile->nbparts) return;
  tile->tile_parts[part].start_pos = sot_position;
  tile->tile_parts[part].end_pos = sot_position + psot - 1;
}

void j2k_index_tile_part_data(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t data_position) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return;
  const int32_t count = info->packet_count;
  // Packet numbers run through all tile-parts of one tile, so the count restarts only at part 0.
  // This has to precede the start_pack assignment below, which then gets 0 for the first part.
  if (part == 0) {
    tile->end_header = data_position - 1;
    tile->tileno = tileno;
    info->packet_count = 0;
  } else if (count > 0 && count < tile->packet_capacity && data_position > tile->packets[count - 1].end_pos) {
    tile->packets[count].start_pos = data_position;
  }
  tkw_tile_part_info *row = tile_part_row(info, tileno, part);
  if (row == nullptr) return;
  row->end_header = data_position - 1;
  row->start_pack = info->packet_count;
}

void j2k_index_tile_part_end(tkw_codestream_info *info, int32_t tileno, int32_t part, int32_t next_position) {
  tkw_tile_part_info *row = tile_part_row(info, tileno, part);
  if (row == nullptr) return;
  row->end_pos = next_position - 1;
  // start_pack was noted when the part's data began, so the difference is the packets written
  // since: 12 at the start and 20 now make 8.
  row->num_packs = info->packet_count - row->start_pack;
}

// ---------------------------------------------------------------- tile geometry and rate

void j2k_index_resolution(tkw_codestream_info *info, int32_t tileno, int32_t resno, int32_t pw, int32_t ph,
                          int32_t width_exp, int32_t height_exp) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr || resno < 0 || resno >= TKW_MAX_RESOLUTIONS) return;
  tile->pw[resno] = pw;
  tile->ph[resno] = ph;
  j2k_index_precinct_exponents(info, tileno, resno, width_exp, height_exp);
}

void j2k_index_precinct_exponents(tkw_codestream_info *info, int32_t tileno, int32_t resno, int32_t width_exp,
                                  int32_t height_exp) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr || resno < 0 || resno >= TKW_MAX_RESOLUTIONS) return;
  tile->precinct_width_exp[resno] = width_exp;
  tile->precinct_height_exp[resno] = height_exp;
}

// Replaces the tile's packet rows and restarts the shared packet_count. Capacity stays 0 until the
// new rows exist, so packet_row returns null after any early return.
bool j2k_index_reserve_packets(tkw_codestream_info *info, int32_t tileno, int64_t rows) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return true;
  qrlmem_free(tile->packets);
  tile->packets = nullptr;
  tile->packet_capacity = 0;
  info->packet_count = 0;
  if (rows == 0) return true;
  // Checks that the byte size fits in 32 bits before the row count is narrowed for zeroed_rows.
  if (rows < 0 || rows > INT32_MAX / static_cast<int64_t>(sizeof(tkw_packet_info))) return false;
  tile->packets = zeroed_rows<tkw_packet_info>(static_cast<int32_t>(rows));
  if (tile->packets == nullptr) return false;
  tile->packet_capacity = static_cast<int32_t>(rows);
  return true;
}

bool j2k_index_tile_distortion(tkw_codestream_info *info, int32_t tileno, int32_t nbpix, double disto,
                               int32_t num_layers) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr) return true;
  tile->nbpix = nbpix;
  tile->disto = disto;
  // Drops the thresholds of an earlier call for the same tile. The new list has num_layers
  // entries, which is the range of layno for j2k_index_layer_threshold.
  qrlmem_free(tile->layer_thresholds);
  tile->layer_thresholds = zeroed_rows<double>(num_layers);
  return tile->layer_thresholds != nullptr;
}

void j2k_index_layer_threshold(tkw_codestream_info *info, int32_t tileno, int32_t layno, double threshold) {
  tkw_tile_info *tile = tile_row(info, tileno);
  if (tile != nullptr && tile->layer_thresholds != nullptr) tile->layer_thresholds[layno] = threshold;
}

// ---------------------------------------------------------------- packets written

void j2k_index_record_packets(tkw_codestream_info *info) {
  if (info != nullptr) info->record_packets = 1;
}

void j2k_index_packet_header_end(tkw_codestream_info *info, int32_t tileno, int32_t header_bytes) {
  tkw_packet_info *row = written_row(info, tileno);
  // Stores a byte count for now; j2k_index_packet_written turns it into a position once the
  // packet's start is known.
  if (row != nullptr) row->end_ph_pos = header_bytes;
}

void j2k_index_packet_distortion(tkw_codestream_info *info, int32_t tileno, double disto) {
  tkw_packet_info *row = written_row(info, tileno);
  if (row == nullptr) return;
  // Adds up over several calls for one packet, until packet_count moves on. The maximum is updated
  // from the running sum, so it covers the finished packet's total.
  row->disto += disto;
  info->max_disto = std::max(info->max_disto, row->disto);
}

// Call it last for a packet: it closes the row filled by the header and distortion reports, then
// steps packet_count so that the next reports reach the next row.
void j2k_index_packet_written(tkw_codestream_info *info, int32_t tileno, int32_t size, bool parts_open_rows) {
  if (info == nullptr) return;
  tkw_packet_info *row = written_row(info, tileno);
  if (row != nullptr) {
    const tkw_tile_info &tile = info->tiles[tileno];
    // The first packet of a tile has no row before it, so it starts right after the tile header,
    // whose end j2k_index_tile_part_data recorded.
    if (info->packet_count == 0)
      row->start_pos = tile.end_header + 1;
    else
      follow_previous_row(tile, info->packet_count, row, parts_open_rows);
    close_row(row, size);
  }
  // Counts packets that got no row as well, because the tile-part rows derive their packet numbers
  // from this counter.
  ++info->packet_count;
}

// ---------------------------------------------------------------- packets read

namespace {

// The row of the packet being read; a packet beyond the tile's rows is not recorded.
tkw_packet_info *read_row(j2k_index_packet_reader *reader) {
  // The fallback to scratch spares callers a null test, and j2k_index_packet_read compares against
  // its address to tell that nothing is being recorded.
  tkw_packet_info *row = reader->tile != nullptr ? packet_row(reader->tile, reader->info->packet_count) : nullptr;
  return row != nullptr ? row : &reader->scratch;
}

bool has_tile_part_rows(const j2k_index_packet_reader *reader) {
  return reader->tile->tile_parts != nullptr && reader->tile->nbparts > 0;
}

// tile_part_first is the packet count when this part was opened. With 3 packets read in part 0 and
// 2 in part 1, the rows become start 0 with 3 packets and start 3 with 2.
void close_tile_part(j2k_index_packet_reader *reader) {
  if (!has_tile_part_rows(reader)) return;
  tkw_tile_part_info *part = &reader->tile->tile_parts[reader->tile_part];
  part->start_pack = reader->tile_part_first;
  part->num_packs = reader->info->packet_count - reader->tile_part_first;
}

bool next_tile_part_exists(const j2k_index_packet_reader *reader) {
  return has_tile_part_rows(reader) && reader->tile_part + 1 < reader->tile->nbparts;
}

// Callers check next_tile_part_exists first. The old part must be closed before tile_part and
// tile_part_first change, as close_tile_part reads both.
void open_next_tile_part(j2k_index_packet_reader *reader) {
  close_tile_part(reader);
  ++reader->tile_part;
  reader->tile_part_first = reader->info->packet_count;
}

// Tile-parts without data hold no packet: the packets go on in the next one.
void pass_empty_tile_parts(j2k_index_packet_reader *reader) {
  const tkw_tile_part_info *parts = reader->tile->tile_parts;
  // An end no later than the header's end means that no byte follows the header. The last
  // tile-part is never skipped, so tile_part stays a valid row.
  while (next_tile_part_exists(reader) && parts[reader->tile_part].end_pos <= parts[reader->tile_part].end_header)
    open_next_tile_part(reader);
}

// Whether the packet after `count` read ones opens a tile-part row: the
// first packet does, and so does one that follows the end of the current tile-part.
bool opens_tile_part(j2k_index_packet_reader *reader, int32_t count) {
  if (count == 0) return true;
  const tkw_tile_info *tile = reader->tile;
  // Reaching the end counts as finishing the part: a last packet ending at 699 in a part ending at
  // 699 opens the next one, while an end at 698 does not.
  if (!next_tile_part_exists(reader) || tile->packets[count - 1].end_pos < tile->tile_parts[reader->tile_part].end_pos)
    return false;
  // The test has a side effect: a true result for a later packet has already moved the reader on,
  // so it must be asked once per packet.
  open_next_tile_part(reader);
  return true;
}

}  // namespace

// Packet and tile-part numbering in the reader starts at zero through value initialisation. With
// no index, tile stays null and the packets go to scratch.
j2k_index_packet_reader j2k_index_start_reading(tkw_codestream_info *info, int32_t tileno) {
  j2k_index_packet_reader reader{};
  reader.info = info;
  reader.tile = info != nullptr && info->tiles != nullptr ? &info->tiles[tileno] : nullptr;
  return reader;
}

// Must come before j2k_index_packet_read for the same packet, which turns the byte count into a
// position and then advances to the next row.
void j2k_index_packet_header_read(j2k_index_packet_reader *reader, int32_t header_bytes) {
  read_row(reader)->end_ph_pos = header_bytes;
}

void j2k_index_packet_read(j2k_index_packet_reader *reader, int32_t size, bool tile_parts_on) {
  tkw_packet_info *row = read_row(reader);
  if (row != &reader->scratch) {
    const tkw_tile_info &tile = *reader->tile;
    const int32_t count = reader->info->packet_count;
    if (opens_tile_part(reader, count)) {
      // Runs for the first packet too, since the leading tile-parts may be empty, and before the
      // start is taken from the current part's header end.
      pass_empty_tile_parts(reader);
      // The first tile-part, and a tile without tile-part rows, use the header end kept in the
      // tile; later parts use their own.
      const bool first_part = reader->tile_part == 0 || !has_tile_part_rows(reader);
      row->start_pos = (first_part ? tile.end_header : tile.tile_parts[reader->tile_part].end_header) + 1;
    } else {
      follow_previous_row(tile, count, row, tile_parts_on);
    }
    close_row(row, size);
  }
  // Advances for unrecorded packets too, so the count may exceed the rows held.
  if (reader->info != nullptr) ++reader->info->packet_count;
}

// Tile-parts after the last packet read still need their numbers: the current part takes the
// packets read since it opened, and each one after it gets a count of 0.
void j2k_index_finish_reading(j2k_index_packet_reader *reader) {
  if (reader->tile == nullptr) return;
  while (next_tile_part_exists(reader)) open_next_tile_part(reader);
  close_tile_part(reader);
}

// ---------------------------------------------------------------- after coding

int32_t j2k_index_tile_packet_count(const tkw_codestream_info *info, int32_t tileno) {
  const tkw_tile_info *tile = tile_row(info, tileno);
  if (tile == nullptr || tile->packets == nullptr || tile->tile_parts == nullptr) return 0;
  int64_t covered = 0;
  // The furthest packet number covered by a tile-part is the row count: parts starting at 0 with 3
  // packets and at 3 with 2 give 5. The cap at packet_capacity matters because packets beyond the
  // rows are counted but not stored.
  for (int32_t part = 0; part < tile->nbparts; ++part)
    covered = std::max(covered, int64_t{tile->tile_parts[part].start_pack} + tile->tile_parts[part].num_packs);
  return static_cast<int32_t>(std::min<int64_t>(covered, tile->packet_capacity));
}

namespace {

// Bytes inserted at or before each position, found by bisection over the
// insertions' running totals.
struct position_shifter {
  // Borrowed pointers. The insertions must be sorted by ascending position, as the bisection
  // needs, and totals[i] holds the bytes of insertions 0 to i.
  const j2k_index_insertion *insertions;
  const int64_t *totals;
  int32_t count;

  void move(int32_t &position) const {
    // After the loop, low is the number of insertions at or before the position. With 4 bytes
    // inserted at 100 and 6 at 300, position 99 stays, 100 becomes 104 and 350 becomes 360.
    int32_t low = 0;
    int32_t high = count;
    while (low < high) {
      const int32_t middle = low + (high - low) / 2;
      if (insertions[middle].position <= position)
        low = middle + 1;
      else
        high = middle;
    }
    if (low > 0) position = static_cast<int32_t>(position + totals[low - 1]);
  }

  void move_markers(tkw_marker_info *markers, int32_t marker_count) const {
    for (int32_t i = 0; markers != nullptr && i < marker_count; ++i) move(markers[i].start_pos);
  }

  // Each position must be moved only once, because the insertions are given in positions from
  // before the shift.
  void move_tile(const tkw_codestream_info *info, int32_t tileno) const {
    tkw_tile_info &tile = info->tiles[tileno];
    const int32_t packet_rows = j2k_index_tile_packet_count(info, tileno);
    move(tile.start_pos);
    move(tile.end_header);
    move(tile.end_pos);
    for (int32_t part = 0; tile.tile_parts != nullptr && part < tile.nbparts; ++part) {
      move(tile.tile_parts[part].start_pos);
      move(tile.tile_parts[part].end_header);
      move(tile.tile_parts[part].end_pos);
    }
    for (int32_t row = 0; row < packet_rows; ++row) {
      move(tile.packets[row].start_pos);
      move(tile.packets[row].end_ph_pos);
      move(tile.packets[row].end_pos);
    }
    move_markers(tile.markers, tile.marker_count);
  }
};

}  // namespace

// Returns 1 on success or when there is nothing to do, and 0 when the totals cannot be allocated,
// in which case no position has changed.
int j2k_index_shift_positions(tkw_codestream_info *info, const j2k_index_insertion *insertions, int32_t count) {
  if (info == nullptr || count <= 0) return 1;
  auto *totals = zeroed_rows<int64_t>(count);
  if (totals == nullptr) return 0;
  int64_t total = 0;
  // Stores the running total after each insertion: sizes 4 and 6 give 4 and 10. The final total is
  // also what the codestream grows by.
  for (int32_t i = 0; i < count; ++i) totals[i] = total += insertions[i].bytes;
  const position_shifter shifter{insertions, totals, count};
  shifter.move(info->main_header_end);
  info->codestream_size = static_cast<int32_t>(info->codestream_size + total);
  for (int32_t tileno = 0; info->tiles != nullptr && tileno < info->tw * info->th; ++tileno)
    shifter.move_tile(info, tileno);
  shifter.move_markers(info->markers, info->marker_count);
  qrlmem_free(totals);
  return 1;
}

// Frees the rows but not info itself, which must not be null. tw and th must still describe the
// tile array, and the tiles' own lists go first because they are reached through it.
void j2k_index_release(tkw_codestream_info *info) {
  if (info->tiles != nullptr) {
    const int64_t tile_count = static_cast<int64_t>(info->tw) * info->th;
    for (int64_t t = 0; t < tile_count; ++t) release_tile_rows(&info->tiles[t]);
  }
  release_rows(info->tiles);
  release_rows(info->decomposition_levels);
  release_markers(info->markers, info->marker_count, info->marker_capacity);
}
