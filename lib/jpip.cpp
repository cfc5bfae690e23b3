// The JPIP index boxes: the codestream index box with its codestream pointer,
// manifest, main-header, tile-part, tile-header, precinct and packet-header
// indexes, written from the codestream index that the encoder filled.
//
// A superbox's manifest has one header per sub-box that follows it; its size
// is known before the sub-boxes are written, so it is written first with
// zeros and filled in as each sub-box is done.
#include "jpip.h"

#include "cio.h"
#include "event.h"
#include "jp2.h"
#include "pi.h"

namespace {

constexpr uint32_t JPIP_CPTR = jp2_box_type("cptr");
constexpr uint32_t JPIP_MANF = jp2_box_type("manf");
constexpr uint32_t JPIP_MHIX = jp2_box_type("mhix");
constexpr uint32_t JPIP_TPIX = jp2_box_type("tpix");
constexpr uint32_t JPIP_THIX = jp2_box_type("thix");
constexpr uint32_t JPIP_PPIX = jp2_box_type("ppix");
constexpr uint32_t JPIP_PHIX = jp2_box_type("phix");
constexpr uint32_t JPIP_FAIX = jp2_box_type("faix");
constexpr int32_t CIDX_PARTS = 5;  // mhix, tpix, thix, ppix, phix
constexpr int32_t BOX_HEADER = 8;

int32_t position_of(tkw_stream *stream) { return tkw_get_stream_position(stream); }

// Room for bytes more at the position. A stream that cannot grow is marked
// failed, so that the encode fails instead of losing the box.
bool reserve(tkw_stream *stream, int64_t bytes) {
  if (stream->write_failed) return false;
  if (stream_reserve(stream, bytes)) return true;
  stream->write_failed = 1;
  return false;
}

// ---------------------------------------------------------------- boxes of boxes

// A superbox whose manifest lists the count boxes that write_parts writes
// behind it; write_lead writes what stands before the manifest. write_parts
// gets the recorder to call with each sub-box's type and length.
template <typename Lead, typename Parts>
int32_t write_with_manifest(tkw_stream *stream, uint32_t type, int32_t count, Lead write_lead, Parts write_parts) {
  if (!reserve(stream, 2 * BOX_HEADER + 8 * int64_t{count})) return 0;
  return jp2_write_box(stream, type, [&] {
    write_lead();
    if (!reserve(stream, BOX_HEADER + 8 * int64_t{count})) return;
    const int32_t entries = position_of(stream) + BOX_HEADER;
    jp2_write_box(stream, JPIP_MANF, [&] {
      for (int32_t i = 0; i < 2 * count; ++i) stream_write_value(stream, 4, 0);
    });
    int32_t recorded = 0;
    auto record = [&](uint32_t part_type, int32_t length) {
      if (recorded >= count) return;
      const int32_t end = position_of(stream);
      stream_seek(stream, entries + 8 * recorded++);
      jp2_write_box_header(stream, length, part_type);
      stream_seek(stream, end);
    };
    write_parts(record);
  });
}

// ---------------------------------------------------------------- faix

// The field width of a faix box (8 bytes for a codestream longer than 2^32)
// and whether its elements carry AUX.
struct faix_format {
  int field;
  bool aux;
  int version;
};

faix_format faix_format_of(int32_t codestream_length, bool aux) {
  const bool wide = static_cast<double>(codestream_length) > 4294967296.0;
  return {wide ? 8 : 4, aux, (aux ? 2 : 0) + (wide ? 1 : 0)};
}

struct faix_element {
  int64_t off = 0;
  int64_t len = 0;
  uint32_t aux = 0;
};

// A faix box of m rows of nmax elements; element(row, column, e) fills e, or
// leaves it zero where the row has no such element.
template <typename Element>
int32_t faix_write(tkw_stream *stream, const faix_format &format, int64_t nmax, int64_t m, Element element) {
  const int64_t element_bytes = 2 * format.field + (format.aux ? 4 : 0);
  if (!reserve(stream, BOX_HEADER + 1 + 2 * format.field + m * nmax * element_bytes)) return 0;
  return jp2_write_box(stream, JPIP_FAIX, [&] {
    stream_write_value(stream, 1, format.version);
    stream_write_value(stream, format.field, nmax);
    stream_write_value(stream, format.field, m);
    for (int64_t row = 0; row < m; ++row) {
      for (int64_t column = 0; column < nmax; ++column) {
        faix_element e;
        element(row, column, &e);
        stream_write_value(stream, format.field, e.off);
        stream_write_value(stream, format.field, e.len);
        if (format.aux) stream_write_value(stream, 4, e.aux);
      }
    }
  });
}

// ---------------------------------------------------------------- pointer and header indexes

int32_t cptr_write(tkw_stream *stream, int32_t coff, int32_t codestream_size) {
  if (!reserve(stream, 28)) return 0;
  return jp2_write_box(stream, JPIP_CPTR,
                       [&] { jp2_write_fields(stream, {{0, 2}, {0, 2}, {coff, 8}, {codestream_size, 8}}); });
}

// A header index: TLEN, then one row per marker of the list from first on.
int32_t mhix_write(tkw_stream *stream, int32_t coff, int64_t tlen, const tkw_marker_info *markers, int32_t first,
                   int32_t count) {
  if (markers == nullptr) count = first;
  if (!reserve(stream, BOX_HEADER + 8 + 14 * int64_t{count > first ? count - first : 0})) return 0;
  return jp2_write_box(stream, JPIP_MHIX, [&] {
    stream_write_value(stream, 8, tlen);
    for (int32_t i = first; i < count; ++i)
      jp2_write_fields(stream, {{markers[i].type, 2}, {0, 2}, {int64_t{markers[i].start_pos} - coff, 8}, {markers[i].length, 2}});
  });
}

int64_t tile_count(const tkw_codestream_info *info) {
  return info->tiles != nullptr ? static_cast<int64_t>(info->tw) * info->th : 0;
}

int32_t tpix_write(tkw_stream *stream, int32_t coff, const tkw_codestream_info *info, int32_t codestream_length) {
  const int64_t tiles = tile_count(info);
  int64_t nmax = 0;
  for (int64_t t = 0; t < tiles; ++t)
    if (info->tiles[t].tile_parts != nullptr && info->tiles[t].nbparts > nmax) nmax = info->tiles[t].nbparts;
  const faix_format format = faix_format_of(codestream_length, nmax != 1);
  const int32_t levels = info->decomposition_levels != nullptr ? info->decomposition_levels[0] : 0;
  if (!reserve(stream, BOX_HEADER)) return 0;
  return jp2_write_box(stream, JPIP_TPIX, [&] {
    faix_write(stream, format, nmax, tiles, [&](int64_t t, int64_t j, faix_element *e) {
      const tkw_tile_info &tile = info->tiles[t];
      if (tile.tile_parts == nullptr || j >= tile.nbparts) return;
      const tkw_tile_part_info &part = tile.tile_parts[j];
      e->off = int64_t{part.start_pos} - coff;
      e->len = int64_t{part.end_pos} - part.start_pos + 1;
      e->aux = static_cast<uint32_t>(tile.nbparts == 1 && levels > 1 ? levels + 1 : j + 1);
    });
  });
}

int32_t thix_mhix_write(tkw_stream *stream, int32_t coff, const tkw_tile_info &tile) {
  const bool has_part = tile.tile_parts != nullptr && tile.nbparts > 0;
  const int64_t tlen = has_part ? int64_t{tile.tile_parts[0].end_header} - tile.tile_parts[0].start_pos + 1 : 0;
  return mhix_write(stream, coff, tlen, tile.markers, 0, tile.marker_count);
}

int32_t thix_write(tkw_stream *stream, int32_t coff, const tkw_codestream_info *info) {
  const int64_t tiles = tile_count(info);
  return write_with_manifest(stream, JPIP_THIX, static_cast<int32_t>(tiles), [] {}, [&](auto record) {
    for (int64_t t = 0; t < tiles; ++t) record(JPIP_MHIX, thix_mhix_write(stream, coff, info->tiles[t]));
  });
}

// ---------------------------------------------------------------- packet indexes

// Where each packet of a tile stands among the tile's packet rows, listed
// per component by resolution, precinct and layer (layer innermost): the
// order of the elements of a precinct or packet-header faix row.
struct tile_packet_map {
  int32_t *rows = nullptr;        // packet row of each listed packet; -1 where none was written
  int32_t *comp_start = nullptr;  // numcomps + 1 entries: where each component's packets start in rows
};

void release_tile_map(tile_packet_map *map) {
  qrlmem_free(map->rows);
  qrlmem_free(map->comp_start);
  *map = tile_packet_map{};
}

int64_t precincts_of(const pktiter_comp &comp, int32_t resno) {
  return static_cast<int64_t>(comp.resolutions[resno].pw) * comp.resolutions[resno].ph;
}

// The packet rows the tile holds: those its tile-parts recorded.
int32_t recorded_packets(const tkw_tile_info &tile) {
  int64_t count = 0;
  for (int32_t j = 0; tile.tile_parts != nullptr && j < tile.nbparts; ++j) count += tile.tile_parts[j].num_packs;
  return static_cast<int32_t>(count < tile.packet_capacity ? count : tile.packet_capacity);
}

// Where each component's resolutions start among a tile's listed packets.
struct tile_layout {
  int32_t layers = 0;
  int32_t *res_start = nullptr;  // per component and resolution, counted from the component's start
  int32_t *res_base = nullptr;   // per component: its first entry in res_start
};

int64_t listed_index(const tile_packet_map &map, const tile_layout &layout, const pktiter &element) {
  return int64_t{map.comp_start[element.compno]} + layout.res_start[layout.res_base[element.compno] + element.resno] +
         int64_t{element.precno} * layout.layers + element.layno;
}

// Runs the tile's packets in the encoder's writing order, every progression
// change after the other, and notes each packet's row in the listed order.
void walk_packets(pktiter *pi, j2k_coding_params *cp, int tileno, const tile_layout &layout, int32_t recorded,
                  tile_packet_map *map) {
  int32_t row = 0;
  for (int pass = 0; pass < pktiter_element_count(&cp->tcps[tileno]); ++pass) {
    if (pktiter_init_tile_part(pi, cp, tileno, pass, 0, -1, TKW_T2_FINAL_PASS, 1) != 0) continue;
    pktiter *element = &pi[pass];
    while (pktiter_next(element)) {
      if (element->layno >= layout.layers) continue;
      const pktiter_comp &comp = element->comps[element->compno];
      if (element->resno >= comp.numresolutions || element->precno >= precincts_of(comp, element->resno)) continue;
      map->rows[listed_index(*map, layout, *element)] = row < recorded ? row : -1;
      ++row;
    }
  }
}

// Fills the map's component starts and the layout from the iterator's
// precinct counts; the number of listed packets of the tile, or -1 when they
// are too many.
int64_t lay_out_tile(const pktiter *pi, tile_packet_map *map, tile_layout *layout) {
  int64_t listed = 0;
  int32_t base = 0;
  for (int32_t c = 0; c < pi->numcomps; ++c) {
    map->comp_start[c] = static_cast<int32_t>(listed);
    layout->res_base[c] = base;
    for (int32_t r = 0; r < pi->comps[c].numresolutions; ++r) {
      layout->res_start[base + r] = static_cast<int32_t>(listed - map->comp_start[c]);
      listed += precincts_of(pi->comps[c], r) * layout->layers;
      if (listed > INT32_MAX / 8) return -1;
    }
    base += pi->comps[c].numresolutions;
  }
  map->comp_start[pi->numcomps] = static_cast<int32_t>(listed);
  return listed;
}

int32_t resolution_count(const pktiter *pi) {
  int32_t count = 0;
  for (int32_t c = 0; c < pi->numcomps; ++c) count += pi->comps[c].numresolutions;
  return count;
}

bool map_tile(tkw_image *image, j2k_coding_params *cp, int tileno, const tkw_tile_info &tile, tile_packet_map *map) {
  pktiter *pi = pktiter_create_encode(image, cp, tileno, TKW_T2_FINAL_PASS);
  if (pi == nullptr) return false;
  tile_layout layout;
  layout.layers = cp->tcps[tileno].num_layers;
  layout.res_start = jp2_calloc<int32_t>(resolution_count(pi));
  layout.res_base = jp2_calloc<int32_t>(pi->numcomps);
  map->comp_start = jp2_calloc<int32_t>(int64_t{pi->numcomps} + 1);
  bool mapped = layout.res_start != nullptr && layout.res_base != nullptr && map->comp_start != nullptr;
  const int64_t listed = mapped ? lay_out_tile(pi, map, &layout) : -1;
  mapped = listed >= 0 && (listed == 0 || (map->rows = jp2_calloc<int32_t>(listed)) != nullptr);
  if (mapped && listed > 0) {
    for (int64_t i = 0; i < listed; ++i) map->rows[i] = -1;
    walk_packets(pi, cp, tileno, layout, recorded_packets(tile), map);
  }
  qrlmem_free(layout.res_start);
  qrlmem_free(layout.res_base);
  pktiter_destroy(pi, cp, tileno);
  return mapped;
}

// The packet maps of every tile; null when one cannot be made.
tile_packet_map *map_packets(tkw_image *image, j2k_coding_params *cp, const tkw_codestream_info *info) {
  const int64_t tiles = tile_count(info);
  if (tiles == 0 || tiles != static_cast<int64_t>(cp->tw) * cp->th) return nullptr;
  auto *maps = jp2_calloc<tile_packet_map>(tiles);
  if (maps == nullptr) return nullptr;
  for (int64_t t = 0; t < tiles; ++t) {
    if (!map_tile(image, cp, static_cast<int>(t), info->tiles[t], &maps[t])) {
      for (int64_t u = 0; u <= t; ++u) release_tile_map(&maps[u]);
      qrlmem_free(maps);
      return nullptr;
    }
  }
  return maps;
}

void release_packet_maps(tile_packet_map *maps, int64_t tiles) {
  if (maps == nullptr) return;
  for (int64_t t = 0; t < tiles; ++t) release_tile_map(&maps[t]);
  qrlmem_free(maps);
}

int64_t listed_packets(const tile_packet_map &map, int32_t compno) {
  return map.comp_start != nullptr ? int64_t{map.comp_start[compno + 1]} - map.comp_start[compno] : 0;
}

// What the elements of a packet faix describe: the whole packet (ppix) or
// its header (phix).
enum class packet_extent { whole, header };

int32_t packet_faix_write(tkw_stream *stream, int32_t coff, const tkw_codestream_info *info,
                          const tile_packet_map *maps, int32_t compno, int32_t codestream_length, packet_extent extent) {
  const int64_t tiles = tile_count(info);
  int64_t nmax = 0;
  for (int64_t t = 0; t < tiles; ++t)
    if (listed_packets(maps[t], compno) > nmax) nmax = listed_packets(maps[t], compno);
  return faix_write(stream, faix_format_of(codestream_length, false), nmax, tiles,
                    [&](int64_t t, int64_t j, faix_element *e) {
                      if (j >= listed_packets(maps[t], compno)) return;
                      const int32_t row = maps[t].rows[maps[t].comp_start[compno] + j];
                      if (row < 0) return;
                      const tkw_packet_info &packet = info->tiles[t].packets[row];
                      const int32_t last = extent == packet_extent::whole ? packet.end_pos : packet.end_ph_pos;
                      e->off = int64_t{packet.start_pos} - coff;
                      e->len = int64_t{last} - packet.start_pos + 1;
                    });
}

int32_t packet_index_write(tkw_stream *stream, uint32_t type, int32_t coff, const tkw_codestream_info *info,
                           const tile_packet_map *maps, int32_t codestream_length, packet_extent extent) {
  return write_with_manifest(stream, type, info->numcomps, [] {}, [&](auto record) {
    for (int32_t c = 0; c < info->numcomps; ++c)
      record(JPIP_FAIX, packet_faix_write(stream, coff, info, maps, c, codestream_length, extent));
  });
}

}  // namespace

int32_t cidx_write(int32_t coff, tkw_stream *stream, tkw_image *image, const tkw_codestream_info *cstr_info,
                   int32_t codestream_length, j2k_coding_params *cp) {
  tile_packet_map *maps = map_packets(image, cp, cstr_info);
  if (maps == nullptr || cstr_info->numcomps != image->numcomps) {
    release_packet_maps(maps, tile_count(cstr_info));
    event_message(stream->codec, TKW_EVENT_ERROR, "Cannot write the JPIP index: the packets of a tile cannot be listed\n");
    stream->write_failed = 1;
    return 0;
  }
  const int32_t length = write_with_manifest(
      stream, JP2_CIDX, CIDX_PARTS, [&] { cptr_write(stream, coff, cstr_info->codestream_size); },
      [&](auto record) {
        const int64_t tlen = int64_t{cstr_info->main_header_end} - cstr_info->main_header_start + 1;
        record(JPIP_MHIX, mhix_write(stream, coff, tlen, cstr_info->markers, 1, cstr_info->marker_count));
        record(JPIP_TPIX, tpix_write(stream, coff, cstr_info, codestream_length));
        record(JPIP_THIX, thix_write(stream, coff, cstr_info));
        record(JPIP_PPIX,
               packet_index_write(stream, JPIP_PPIX, coff, cstr_info, maps, codestream_length, packet_extent::whole));
        record(JPIP_PHIX,
               packet_index_write(stream, JPIP_PHIX, coff, cstr_info, maps, codestream_length, packet_extent::header));
      });
  release_packet_maps(maps, tile_count(cstr_info));
  return length;
}
