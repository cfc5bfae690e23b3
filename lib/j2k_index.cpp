// Geometry and marker rows of the codestream index, and the move of its
// positions when bytes are inserted into the codestream.
#include <algorithm>

#include "j2k.h"
#include "tarnwick.h"

namespace {

// Appends a row to a marker list, growing it first when it is full. A list
// that cannot grow keeps its rows and the new row is lost.
void append_marker(tkw_marker_info *&markers, int32_t &count, int32_t &capacity, int32_t first_capacity, int type,
                   int32_t position, int32_t length) {
  if (count + 1 > capacity) {
    const int64_t grown = capacity > 0 ? static_cast<int64_t>(capacity) + 100 : first_capacity;
    const int64_t bytes = grown * static_cast<int64_t>(sizeof(tkw_marker_info));
    if (bytes > INT32_MAX) return;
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

}  // namespace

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

void j2k_index_add_marker(tkw_codestream_info *info, int type, int32_t position, int32_t length) {
  if (info == nullptr) return;
  append_marker(info->markers, info->marker_count, info->marker_capacity, 100, type, position, length);
}

void j2k_index_add_tile_marker(int tileno, tkw_codestream_info *info, int type, int32_t position, int32_t length) {
  if (info == nullptr || info->tiles == nullptr) return;
  if (tileno < 0 || tileno >= static_cast<int64_t>(info->tw) * info->th) return;
  tkw_tile_info &tile = info->tiles[tileno];
  append_marker(tile.markers, tile.marker_count, tile.marker_capacity, 10, type, position, length);
}

int32_t j2k_index_tile_packet_count(const tkw_codestream_info *info, int32_t tileno) {
  if (info == nullptr || info->tiles == nullptr || tileno < 0 || tileno >= static_cast<int64_t>(info->tw) * info->th)
    return 0;
  const tkw_tile_info &tile = info->tiles[tileno];
  if (tile.packets == nullptr || tile.tile_parts == nullptr) return 0;
  int64_t covered = 0;
  for (int32_t part = 0; part < tile.nbparts; ++part)
    covered = std::max(covered, int64_t{tile.tile_parts[part].start_pack} + tile.tile_parts[part].num_packs);
  return static_cast<int32_t>(std::min<int64_t>(covered, tile.packet_capacity));
}

namespace {

// Bytes inserted at or before each position, found by bisection over the
// insertions' running totals.
struct position_shifter {
  const j2k_index_insertion *insertions;
  const int64_t *totals;
  int32_t count;

  void move(int32_t &position) const {
    int32_t low = 0, high = count;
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

int j2k_index_shift_positions(tkw_codestream_info *info, const j2k_index_insertion *insertions, int32_t count) {
  if (info == nullptr || count <= 0) return 1;
  auto *totals = static_cast<int64_t *>(qrlmem_calloc(count, sizeof(int64_t)));
  if (totals == nullptr) return 0;
  int64_t total = 0;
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
