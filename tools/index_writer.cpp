/*
 * Writes a codestream's index as text: a header, a table of tiles, the parts and packets of each
 * tile, distortion totals and a marker list. tool_write_index_file checks the index, opens the
 * output and runs the section writers in that fixed order on one stream. The switches it takes
 * from tile 0 decide the optional columns for the sections that have them. For the packet rows, a
 * PacketLister replays the tile's progression order while stepping through the stored packets, and
 * its distortion sum is added to the total printed near the end.
 */
#include "index_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "convert.h"

namespace {

// Taken once from tile 0 and passed down, so that headings and rows agree on which optional
// columns exist.
struct index_switches {
  bool disto;
  bool nbpix;
};

// Walks one tile's packet rows in the tile's progression order, never past the
// rows the index really holds.
class PacketLister {
 public:
  // Keeps references to the index and its tile, so both must outlive the lister, and tileno must
  // be a valid tile index. The highest level count is found first because it bounds the search for
  // the largest precinct count.
  PacketLister(FILE *out, const tkw_codestream_info &info, int tileno, index_switches sw)
      : out_(out), info_(info), tile_(info.tiles[tileno]), tileno_(tileno), sw_(sw) {
    for (int c = 0; c < info.numcomps; ++c)
      if (levels(c) > max_levels_) max_levels_ = levels(c);
    for (int r = 0; r <= max_levels_ && r < TKW_MAX_RESOLUTIONS; ++r)
      if (precincts(r) > max_precincts_) max_precincts_ = precincts(r);
  }

  // Meant to run once per object: the packet counter and the sum are not reset. disto_sum() is
  // meaningful after it, and stays 0 when the distortion column is off.
  void list();
  double disto_sum() const { return disto_sum_; }

 private:
  // Without a level array a component counts as having 0 levels, which leaves just resolution 0.
  int levels(int c) const { return info_.decomposition_levels != nullptr ? info_.decomposition_levels[c] : 0; }
  int precincts(int r) const { return r < TKW_MAX_RESOLUTIONS ? tile_.pw[r] * tile_.ph[r] : 0; }
  // N levels mean resolutions 0 to N, cut to the last index that the per-resolution arrays can
  // hold.
  int last_resolution() const { return max_levels_ < TKW_MAX_RESOLUTIONS ? max_levels_ : TKW_MAX_RESOLUTIONS - 1; }
  // Components listed at resolution r: from 0 until the first with fewer levels.
  int components_at(int r) const {
    // With levels 5, 3 and 5, resolution 4 gives 1: component 1 ends the count, so component 2 is
    // not reached.
    int c = 0;
    while (c < info_.numcomps && r <= levels(c)) ++c;
    return c;
  }
  // Null when the tile has no packet array or its capacity is used up.
  const tkw_packet_info *next_packet() {
    if (tile_.packets == nullptr || pack_nb_ >= tile_.packet_capacity) return nullptr;
    return &tile_.packets[pack_nb_];
  }
  void row(const char *fmt, int a, int b, int c, int d);
  void list_lrcp();
  void list_rlcp();
  void list_rpcl();
  void list_pcrl_cprl(bool component_outer);

  FILE *out_;
  const tkw_codestream_info &info_;
  const tkw_tile_info &tile_;
  int tileno_;
  index_switches sw_;
  int max_levels_ = 0;
  int max_precincts_ = 0;
  int pack_nb_ = 0;
  double disto_sum_ = 0;
};

// The packet is picked by the running counter, not by the four indices, so the calling loops must
// visit packets in the order they are stored. The format must hold nine integer conversions, with
// a to d in the order of the heading. Once the packets run out, further calls print nothing.
void PacketLister::row(const char *fmt, int a, int b, int c, int d) {
  const tkw_packet_info *packet = next_packet();
  if (packet == nullptr) return;
  std::fprintf(out_, fmt, pack_nb_, tileno_, a, b, c, d, packet->start_pos, packet->end_ph_pos, packet->end_pos);
  if (sw_.disto) {
    std::fprintf(out_, " %8e", packet->disto);
    disto_sum_ += packet->disto;
  }
  std::fprintf(out_, "\n");
  ++pack_nb_;
}

// With 2 layers, 1 component, 1 level and 1 precinct per resolution, the layer and resolution
// pairs come out as 0 0, 0 1, 1 0, 1 1.
void PacketLister::list_lrcp() {
  for (int layno = 0; layno < info_.num_layers; ++layno)
    for (int r = 0; r <= last_resolution(); ++r)
      for (int c = 0; c < components_at(r); ++c)
        for (int p = 0; p < precincts(r); ++p)
          row("%4d %6d %7d %5d %6d  %6d    %6d     %6d %7d", layno, r, c, p);
}

void PacketLister::list_rlcp() {
  for (int r = 0; r <= last_resolution(); ++r)
    for (int layno = 0; layno < info_.num_layers; ++layno)
      for (int c = 0; c < components_at(r); ++c)
        for (int p = 0; p < precincts(r); ++p) row("%4d %6d %5d %7d %6d %6d %9d   %9d %7d", r, layno, c, p);
}

void PacketLister::list_rpcl() {
  for (int r = 0; r <= last_resolution(); ++r)
    for (int p = 0; p < precincts(r); ++p)
      for (int c = 0; c < components_at(r); ++c)
        for (int layno = 0; layno < info_.num_layers; ++layno)
          row("%4d %6d %5d %6d %6d %7d %9d   %9d %7d", r, p, c, layno);
}

// Handles two orders that differ only in which of component and precinct is outermost. Rows print
// o before i, which matches both headings.
void PacketLister::list_pcrl_cprl(bool component_outer) {
  const char *fmt = "%4d %6d %6d %6d %5d %7d %9d   %9d %7d";
  const int outer = component_outer ? info_.numcomps : max_precincts_;
  const int inner = component_outer ? max_precincts_ : info_.numcomps;
  for (int o = 0; o < outer; ++o)
    for (int i = 0; i < inner; ++i) {
      const int c = component_outer ? o : i;
      const int p = component_outer ? i : o;
      for (int r = 0; r <= levels(c) && r < TKW_MAX_RESOLUTIONS; ++r) {
        // The precinct loop runs to the largest count of any resolution, so smaller ones drop out.
        // With 1 precinct at resolution 0 and 4 at resolution 1, precinct 2 is listed for
        // resolution 1 alone.
        if (p >= precincts(r)) continue;
        for (int layno = 0; layno < info_.num_layers; ++layno) row(fmt, o, i, r, layno);
      }
    }
}

void PacketLister::list() {
  static constexpr const char *headings[] = {
      "LRCP\npack_nb tileno layno resno compno precno start_pos end_ph_pos end_pos",
      "RLCP\npack_nb tileno resno layno compno precno start_pos end_ph_pos end_pos\n",
      "RPCL\npack_nb tileno resno precno compno layno start_pos end_ph_pos end_pos",
      "PCRL\npack_nb tileno precno compno resno layno start_pos end_ph_pos end_pos",
      "CPRL\npack_nb tileno compno precno resno layno start_pos end_ph_pos end_pos",
  };
  // Any value outside 0 to 3 is treated as CPRL, which also keeps the index into headings in
  // range.
  const int order = info_.prog_order >= 0 && info_.prog_order <= 3 ? info_.prog_order : 4;
  std::fprintf(out_, "%s", headings[order]);
  if (sw_.disto) std::fprintf(out_, " disto");
  std::fprintf(out_, "\n");
  switch (order) {
    case 0: list_lrcp(); break;
    case 1: list_rlcp(); break;
    case 2: list_rpcl(); break;
    case 3: list_pcrl_cprl(false); break;
    default: list_pcrl_cprl(true); break;
  }
}

// Component 0 supplies the level count and tile 0 the precinct sizes, so tiles must not be null.
void write_header(FILE *out, const tkw_codestream_info &info) {
  std::fprintf(out, "%d %d\n", info.image_width, info.image_height);
  std::fprintf(out, "%d\n", info.prog_order);
  std::fprintf(out, "%d %d\n", info.tile_width, info.tile_height);
  std::fprintf(out, "%d %d\n", info.tw, info.th);
  std::fprintf(out, "%d\n", info.numcomps);
  std::fprintf(out, "%d\n", info.num_layers);
  const int levels = info.decomposition_levels != nullptr ? info.decomposition_levels[0] : 0;
  std::fprintf(out, "%d\n", levels);
  // Sizes are stored as powers of two and printed from the highest resolution down: exponents 7
  // and 6 give "[128,64]".
  for (int r = levels < TKW_MAX_RESOLUTIONS ? levels : TKW_MAX_RESOLUTIONS - 1; r >= 0; --r) {
    std::fprintf(out, "[%d,%d] ", 1 << info.tiles[0].precinct_width_exp[r], 1 << info.tiles[0].precinct_height_exp[r]);
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "%d\n%d\n%d\n", info.main_header_start, info.main_header_end, info.codestream_size);
}

void write_tile_table(FILE *out, const tkw_codestream_info &info, index_switches sw) {
  std::fprintf(out, "\nINFO ON TILES\n");
  std::fprintf(out, "tileno start_pos  end_hd  end_tile   nbparts");
  if (sw.disto) std::fprintf(out, "         disto");
  if (sw.nbpix) std::fprintf(out, "     nbpix");
  if (sw.disto && sw.nbpix) std::fprintf(out, "  disto/nbpix");
  std::fprintf(out, "\n");
  for (int t = 0; t < info.tw * info.th; ++t) {
    const tkw_tile_info &tile = info.tiles[t];
    std::fprintf(out, "%4d %9d %9d %9d %9d", tile.tileno, tile.start_pos, tile.end_header, tile.end_pos,
                 tile.nbparts);
    if (sw.disto) std::fprintf(out, " %9e", tile.disto);
    if (sw.nbpix) std::fprintf(out, " %9d", tile.nbpix);
    // A tile without samples of its own has no distortion per sample.
    if (sw.disto && sw.nbpix) std::fprintf(out, " %9e", tile.nbpix != 0 ? tile.disto / tile.nbpix : 0.0);
    std::fprintf(out, "\n");
  }
}

// Returns the sum of the tile's listed packet distortions. A tile without a part array still gets
// its headings and packet rows.
double write_tile_details(FILE *out, const tkw_codestream_info &info, int tileno, index_switches sw) {
  const tkw_tile_info &tile = info.tiles[tileno];
  std::fprintf(out, "\nTILE %d DETAILS\n", tileno);
  std::fprintf(out, "part_nb tileno  start_pack num_packs  start_pos end_tph_pos   end_pos\n");
  for (int k = 0; tile.tile_parts != nullptr && k < tile.nbparts; ++k) {
    const tkw_tile_part_info &part = tile.tile_parts[k];
    std::fprintf(out, "%4d %9d   %9d %9d  %9d %11d %9d\n", k, tileno, part.start_pack, part.num_packs,
                 part.start_pos, part.end_header, part.end_pos);
  }
  PacketLister lister(out, info, tileno, sw);
  // Must come before the sum is read, since listing is what adds it up.
  lister.list();
  return lister.disto_sum();
}

// Leaves out the whole section, heading included, when there are no markers. Marker types are
// printed in hexadecimal.
void write_marker_list(FILE *out, const tkw_codestream_info &info) {
  if (info.marker_count == 0 || info.markers == nullptr) return;
  std::fprintf(out, "\nMARKER LIST\n");
  std::fprintf(out, "%d\n", info.marker_count);
  std::fprintf(out, "type\tstart_pos    length\n");
  for (int i = 0; i < info.marker_count; ++i)
    std::fprintf(out, "%X\t%9d %9d\n", info.markers[i].type, info.markers[i].start_pos, info.markers[i].length);
}

}  // namespace

// Returns 0 on success and 1 on failure. The private name counts as success with nothing written,
// and is tested before the index, so a null index passes with it.
int tool_write_index_file(const tkw_codestream_info *cstr_info, const char *path) {
  if (std::strcmp(path, JPWL_PRIVATE_INDEX_NAME) == 0) return 0;
  // Checked before the file is opened, because the writers below read tile 0 without testing for
  // it.
  if (cstr_info == nullptr || cstr_info->tiles == nullptr || cstr_info->tw * cstr_info->th <= 0) return 1;
  output_file out(path);
  if (!out.is_open()) {
    std::fprintf(stderr, "failed to open index file [%s] for writing\n", path);
    return 1;
  }
  const tkw_codestream_info &info = *cstr_info;
  const index_switches sw{info.tiles[0].disto != 0, info.tiles[0].nbpix != 0};
  write_header(out.get(), info);
  write_tile_table(out.get(), info, sw);
  double disto_sum = 0;
  for (int t = 0; t < info.tw * info.th; ++t) disto_sum += write_tile_details(out.get(), info, t, sw);
  // The stored maximum comes first, then the sum gathered from the packet rows of all tiles.
  if (sw.disto) {
    std::fprintf(out.get(), "%8e\n", info.max_disto);
    std::fprintf(out.get(), "%.8e\n", disto_sum);
  }
  write_marker_list(out.get(), info);
  // The results of the single prints are not looked at, so this is where a failed write turns into
  // status 1.
  if (!out.commit()) {
    std::fprintf(stderr, "failed to write index file [%s]\n", path);
    return 1;
  }
  std::fprintf(stderr, "Generated index file %s\n", path);
  return 0;
}
