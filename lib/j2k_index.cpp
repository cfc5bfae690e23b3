// Geometry and marker rows of the codestream index.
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
