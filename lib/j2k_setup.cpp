// Creation, setup and release of the codestream coder for both directions.
#include <cstddef>
#include <cstring>

#include "dwt.h"
#include "event.h"
#include "int_math.h"
#include "j2k.h"
#include "t1.h"
#include "tarnwick.h"

namespace {

// ---------------------------------------------------------------- shared tables

// Calls visit(bit, table, entries) for each table of the record.
template <typename Visit>
void for_each_table(j2k_tile_coding_params *tcp, int32_t numcomps, Visit visit) {
  // The pointers are passed as lvalues, so a visitor taking auto *& can replace or null the
  // record's own field. entries counts elements, not bytes, and only the component table's count
  // depends on numcomps.
  visit(J2K_TABLE_LAYER_RATES, tcp->layer_rates, TKW_MAX_LAYERS);
  visit(J2K_TABLE_LAYER_DISTORTIONS, tcp->layer_distortions, TKW_MAX_LAYERS);
  visit(J2K_TABLE_POCS, tcp->pocs, TKW_MAX_POCS);
  visit(J2K_TABLE_COMP_PARAMS, tcp->comp_params, numcomps);
}

// Replaces the table by a copy of its entries (zeroed when there is none).
template <typename T>
bool copy_table(T *&table, int32_t entries) {
  // The old pointer is overwritten without being freed, because it belongs to the record it was
  // borrowed from; call this only for a table that tcp does not own. When the allocation fails,
  // table keeps its old value.
  auto *copy = static_cast<T *>(qrlmem_calloc(entries, static_cast<int32_t>(sizeof(T))));
  if (copy == nullptr) return false;
  if (table != nullptr) std::memcpy(copy, table, static_cast<size_t>(entries) * sizeof(T));
  table = copy;
  return true;
}

// Whether two component records hold the same values, their COC and QCC
// marks aside: the marks close the record, so the bytes before them hold
// every value.
bool same_component_values(const j2k_comp_coding_params &a, const j2k_comp_coding_params &b) {
  // The comparison below stops at the first mark, so a field added after the marks would go
  // uncompared; this assertion makes such a change fail to build.
  static_assert(offsetof(j2k_comp_coding_params, qcc_in_header) == offsetof(j2k_comp_coding_params, coc_in_header) +
                                                                        sizeof(int32_t) &&
                    sizeof(j2k_comp_coding_params) == offsetof(j2k_comp_coding_params, qcc_in_header) + sizeof(int32_t),
                "the COC and QCC marks close the component record");
  return std::memcmp(&a, &b, offsetof(j2k_comp_coding_params, coc_in_header)) == 0;
}

// Stops at the first component that differs. With numcomps 0 there is nothing to compare and the
// answer is true.
bool same_components(const j2k_comp_coding_params *a, const j2k_comp_coding_params *b, int32_t numcomps) {
  for (int32_t c = 0; c < numcomps; ++c)
    if (!same_component_values(a[c], b[c])) return false;
  return true;
}

// Frees the named tables that tcp owns and leaves borrowed pointers as they are. The visitor
// ignores the entry count, so 0 serves as numcomps.
void release_tables(j2k_tile_coding_params *tcp, uint32_t tables) {
  for_each_table(tcp, 0, [&](uint32_t bit, auto *&table, int32_t) {
    // All three masks must share the bit: the table is asked for, owned, and the one being
    // visited. A table that is asked for but borrowed is skipped, since its owner will free it.
    if ((tables & tcp->own_tables & bit) == 0) return;
    qrlmem_free(table);
    table = nullptr;
  });
  // With the bits cleared, a second release of the same tables finds nothing to free.
  tcp->own_tables &= ~tables;
}

// ---------------------------------------------------------------- release

int64_t tile_count(const j2k_coding_params *cp) { return static_cast<int64_t>(cp->tw) * cp->th; }


// Rounds up, so a partly filled last page still counts: an exact multiple of the page size adds no
// page, one tile more adds one, and no tiles give 0. The shift is a division only while
// J2K_TILE_PAGE_SIZE equals 1 << J2K_TILE_PAGE_BITS.
int64_t page_count(const j2k_coding_params *cp) { return (tile_count(cp) + J2K_TILE_PAGE_SIZE - 1) >> J2K_TILE_PAGE_BITS; }

// The decoder's tile records: their parameters, their gathered data and the pages.
void release_tile_pages(j2k_coding_params *cp) {
  // The number of pages is worked out again from tw and th, so these must still hold the values
  // they had when the page table was allocated.
  if (cp->tile_pages == nullptr) return;
  for (int64_t p = 0; p < page_count(cp); ++p) {
    j2k_decoder_tile *page = cp->tile_pages[p];
    // A page that was never made is null and has no records to walk.
    for (int32_t i = 0; page != nullptr && i < J2K_TILE_PAGE_SIZE; ++i) {
      j2k_tile_params_release(&page[i].params);
      j2k_release_tile_data(&page[i]);
    }
    qrlmem_free(page);
  }
  qrlmem_free(cp->tile_pages);
  // The coding parameters can outlive their pages, as in j2k_release_decoded_codestream; the null
  // lets a later release return at once and a later decode start a new page table.
  cp->tile_pages = nullptr;
}

// Releases the coding parameters and everything either direction hangs on them.
void release_coding_params(j2k_coding_params *cp) {
  // Null is accepted because both setups call this before any parameters exist.
  if (cp == nullptr) return;
  // Each tile frees only the tables it owns. Those borrowed from default_tcp are freed once, with
  // that record, below.
  if (cp->tcps != nullptr)
    for (int64_t t = 0; t < tile_count(cp); ++t) j2k_tile_params_release(&cp->tcps[t]);
  qrlmem_free(cp->tcps);
  release_tile_pages(cp);
  if (cp->default_tcp != nullptr) j2k_tile_params_release(cp->default_tcp);
  qrlmem_free(cp->default_tcp);
  qrlmem_free(cp->ppm_buffer);
  qrlmem_free(cp->tile_list);
  qrlmem_free(cp->comment);
  qrlmem_free(cp->alloc_matrix);
  qrlmem_free(cp);
}

// Makes page number `page` of the decoder's tile records, every record
// waiting for the main header's parameters.
j2k_decoder_tile *make_tile_page(j2k_coding_params *cp, int64_t page) {
  // The page table is made with the first page, so tw and th must be final by then: they fix its
  // length.
  if (cp->tile_pages == nullptr)
    cp->tile_pages = static_cast<j2k_decoder_tile **>(
        qrlmem_calloc(static_cast<int32_t>(page_count(cp)), static_cast<int32_t>(sizeof(j2k_decoder_tile *))));
  if (cp->tile_pages == nullptr) return nullptr;
  auto *records = static_cast<j2k_decoder_tile *>(
      qrlmem_calloc(J2K_TILE_PAGE_SIZE, static_cast<int32_t>(sizeof(j2k_decoder_tile))));
  if (records == nullptr) return nullptr;
  // While this mark is set, j2k_tile_params answers null for the tile, although
  // j2k_decoder_tile_of already hands out the record.
  for (int32_t i = 0; i < J2K_TILE_PAGE_SIZE; ++i) records[i].params.main_header_pending = 1;
  // The page is entered only once its records are marked. If their allocation failed above, the
  // entry is still null and a later call can try again.
  cp->tile_pages[page] = records;
  return records;
}

// ---------------------------------------------------------------- encoder setup

// Above the lowest resolution a precinct holds code-block groups of half its
// size, so its exponent must be at least 1 there.
int precinct_exponent(int32_t size, int resolution) {
  // Rounds down to a power of two: 100 gives 6, as 64 is the largest that fits. A size below 1
  // gives 1. A size of 1 gives 0 at resolution 0 but 1 at any higher resolution.
  const int exponent = size >= 1 ? floor_log2(size) : 1;
  return resolution > 0 && exponent < 1 ? 1 : exponent;
}

// The size given for resolution numresolutions - 1 - k: the k-th given one, or
// the last given one halved once for every resolution beyond the list.
int32_t precinct_size(const int32_t *sizes, int given, int k) {
  // With sizes {256, 128} and given 2, k = 1 yields 128, k = 2 shifts 128 by 1 to 64, and k = 3
  // yields 32. given must be at least 1, or the last entry would be read from before the array.
  if (k < given) return sizes[k];
  const int shift = k - given + 1;
  // A shift of 32 or more is undefined for a 32-bit value, so long shifts yield 0, which
  // precinct_exponent then turns into 1.
  return shift < 31 ? sizes[given - 1] >> shift : 0;
}

// Picks the exponents from one of three sources: the fixed cinema sizes, the given list, or the
// default of 15. It reads numresolutions and coding_style from tccp, so both must be set
// beforehand.
void set_precinct_exponents(j2k_comp_coding_params *tccp, const tkw_encoder_params *params) {
  const int resolutions = tccp->numresolutions;
  int given = params->num_precinct_sizes;
  if (given > TKW_MAX_RESOLUTIONS) given = TKW_MAX_RESOLUTIONS;
  // 15 is the largest exponent, a precinct of 32768 samples a side. It fills the whole array
  // first, so the early return below leaves valid values.
  for (int r = 0; r < TKW_MAX_RESOLUTIONS; ++r) tccp->precinct_width_exp[r] = tccp->precinct_height_exp[r] = 15;
  if (params->cinema_mode != TKW_CINEMA_OFF) {
    // Precincts of 128 by 128 at the lowest resolution and 256 by 256 above it; a given list is
    // ignored in this mode.
    for (int r = 0; r < resolutions; ++r) tccp->precinct_width_exp[r] = tccp->precinct_height_exp[r] = r == 0 ? 7 : 8;
    return;
  }
  if ((tccp->coding_style & TKW_CSTY_PRECINCTS) == 0 || given < 1) return;
  for (int k = 0; k < resolutions; ++k) {
    // The list runs from the highest resolution down, the exponent arrays from the lowest up. With
    // 4 resolutions and widths {256, 128}, resolution 3 gets 8, resolution 2 gets 7, and the
    // halved sizes 64 and 32 give 6 and 5 for resolutions 1 and 0.
    const int r = resolutions - 1 - k;
    tccp->precinct_width_exp[r] = precinct_exponent(precinct_size(params->precinct_widths, given, k), r);
    tccp->precinct_height_exp[r] = precinct_exponent(precinct_size(params->precinct_heights, given, k), r);
  }
}

// Fills one component record from the parameters. Of the inputs, only precision and the match with
// roi_component can differ between the components of an image.
void set_component_params(j2k_comp_coding_params *tccp, const tkw_encoder_params *params, int component,
                          int precision) {
  // Only the precinct flag is kept here; the full style goes into the tile record.
  tccp->coding_style = params->coding_style & TKW_CSTY_PRECINCTS;
  tccp->numresolutions = params->num_resolutions;
  // The parameters give code-block sizes in samples, the record holds exponents: 64 becomes 6. A
  // size that is no power of two is rounded down.
  tccp->cblk_width_exp = floor_log2(params->cblk_width);
  tccp->cblk_height_exp = floor_log2(params->cblk_height);
  tccp->mode_switches = params->mode_switches;
  tccp->reversible = params->irreversible ? 0 : 1;
  tccp->quant_style = params->irreversible ? J2K_QUANT_SCALAR_EXPOUNDED : J2K_QUANT_NONE;
  tccp->guard_bits = 2;
  // At most one component gets the shift. A roi_component that matches no index leaves it 0
  // everywhere.
  tccp->roi_shift = component == params->roi_component ? params->roi_shift : 0;
  set_precinct_exponents(tccp, params);
  // This comes last because it is handed the record itself, whose transform, quantization style
  // and resolution count are set above.
  dwt_explicit_stepsizes(tccp, precision);
}

// Whether progression change `change` applies to tile number tileno (counted
// from 0); a tileno of -1 stands for the changes given for every tile.
bool change_applies(const tkw_poc &change, int tileno) {
  // Changes number tiles from 1, so a change with tile 3 applies to tileno 2. The tileno >= 0 test
  // keeps -1 from matching a change whose tile is 0.
  return change.tile == -1 || (tileno >= 0 && change.tile == tileno + 1);
}

// Limits the count to what the change tables hold, so the loops over it stay within both the
// parameters' array and a record's pocs. A count of 0 or less makes those loops do nothing.
int given_changes(const tkw_encoder_params *params) {
  return params->num_pocs < TKW_MAX_POCS ? params->num_pocs : TKW_MAX_POCS;
}

// Whether a change is given for tile number tileno alone, so that the tile
// needs a change table of its own.
bool tile_has_own_changes(const tkw_encoder_params *params, int tileno) {
  // Changes with tile -1 do not count: tileno + 1 is at least 1 for a real tile, and the default
  // record already carries them.
  for (int j = 0; j < given_changes(params); ++j)
    if (params->pocs[j].tile == tileno + 1) return true;
  return false;
}

// Copies the changes that apply to tile number tileno.
void set_tile_pocs(j2k_tile_coding_params *tcp, const tkw_encoder_params *params, int tileno) {
  // Writes through tcp->pocs, so tcp must own that table, or the change would reach every record
  // sharing it. Changes for all tiles and for this tile are packed together in the order given:
  // with tiles -1, 2, -1, tileno 1 gets three entries and tileno 0 two.
  int copied = 0;
  for (int j = 0; j < given_changes(params); ++j) {
    const tkw_poc &change = params->pocs[j];
    if (!change_applies(change, tileno)) continue;
    tkw_poc &entry = tcp->pocs[copied++];
    entry.res_start = change.res_start;
    entry.comp_start = change.comp_start;
    entry.layer_end = change.layer_end;
    entry.res_end = change.res_end;
    entry.comp_end = change.comp_end;
    entry.prog_order = change.prog_order;
    entry.tile = change.tile;
  }
  tcp->pocs_on = copied > 0 ? 1 : 0;
  // This is the index of the last entry, not a count. It is 0 both for one change and for none, so
  // pocs_on has to tell the two apart.
  tcp->last_poc = copied > 0 ? copied - 1 : 0;
}

void set_tile_layers(j2k_tile_coding_params *tcp, const tkw_encoder_params *params) {
  tcp->num_layers = params->num_layers;
  // The layer tables have TKW_MAX_LAYERS entries, so copying stops there.
  const int layers = params->num_layers < TKW_MAX_LAYERS ? params->num_layers : TKW_MAX_LAYERS;
  const bool cinema = params->cinema_mode != TKW_CINEMA_OFF;
  for (int l = 0; l < layers; ++l) {
    // Allocation by quality fills the distortions, and otherwise the rates are filled. A cinema
    // mode always gets its rates, so with quality allocation it has both tables.
    if (params->alloc_by_quality) tcp->layer_distortions[l] = params->layer_psnr[l];
    if (cinema || !params->alloc_by_quality) tcp->layer_rates[l] = params->layer_rates[l];
  }
}

// The record every tile starts from: the parameters' choices, with the
// progression changes given for every tile.
j2k_tile_coding_params *make_default_tile_params(const tkw_encoder_params *params, const tkw_image *image) {
  auto *tcp = static_cast<j2k_tile_coding_params *>(qrlmem_calloc(1, sizeof(j2k_tile_coding_params)));
  if (tcp == nullptr) return nullptr;
  // The tables must exist before the setters below write through them. A failure can leave some
  // already made, hence the release before the record is freed.
  if (!j2k_tile_params_make_tables(tcp, image->numcomps)) {
    j2k_tile_params_release(tcp);
    qrlmem_free(tcp);
    return nullptr;
  }
  set_tile_layers(tcp, params);
  tcp->coding_style = params->coding_style;
  tcp->prog_order = params->prog_order;
  tcp->use_mct = params->use_mct;
  // With -1 only the changes meant for every tile are copied; those for single tiles wait for
  // set_tile_params.
  set_tile_pocs(tcp, params, -1);
  for (int c = 0; c < image->numcomps; ++c)
    set_component_params(&tcp->comp_params[c], params, c, image->components[c].precision);
  return tcp;
}

// A tile shares the default record's tables, but for a change table of its
// own when changes are given for it alone.
bool set_tile_params(j2k_tile_coding_params *tcp, const j2k_tile_coding_params *defaults,
                     const tkw_encoder_params *params, const tkw_image *image, int tileno) {
  // Sharing overwrites the whole record, so it has to precede taking a private change table. That
  // table is then rebuilt with the general changes included, since it stands in for the default
  // one.
  j2k_tile_params_share(tcp, defaults);
  if (!tile_has_own_changes(params, tileno)) return true;
  if (!j2k_tile_params_own(tcp, J2K_TABLE_POCS, image->numcomps)) return false;
  set_tile_pocs(tcp, params, tileno);
  return true;
}

// tw and th from the tile size, or one tile covering the image. False when
// the grid has no tile or more tiles than a codestream can number.
bool set_tile_grid(j2k_coding_params *cp, const tkw_encoder_params *params, const tkw_image *image) {
  cp->tile_origin_x = params->tile_origin_x;
  cp->tile_origin_y = params->tile_origin_y;
  // The extents run from the tile origin, not from the image's left and top edge, because the grid
  // starts there. The subtraction is done in 64 bits so that it cannot overflow.
  const int64_t extent_x = static_cast<int64_t>(image->x1) - params->tile_origin_x;
  const int64_t extent_y = static_cast<int64_t>(image->y1) - params->tile_origin_y;
  if (extent_x < 1 || extent_y < 1) return false;
  if (!params->tiles_on) {
    cp->tile_width = static_cast<int32_t>(extent_x);
    cp->tile_height = static_cast<int32_t>(extent_y);
    cp->tw = cp->th = 1;
    return true;
  }
  if (params->tile_width < 1 || params->tile_height < 1) return false;
  cp->tile_width = params->tile_width;
  cp->tile_height = params->tile_height;
  // A partly covered last column or row is still a tile: extents of 1000 by 700 with tiles of 256
  // by 256 give 4 across and 3 down, 12 in all.
  const int64_t across = ceil_div(extent_x, params->tile_width);
  const int64_t down = ceil_div(extent_y, params->tile_height);
  // The product is checked in 64 bits before tw and th are narrowed. The codestream stores tile
  // numbers in 16 bits, which sets the limit.
  if (across * down > 65535) return false;
  cp->tw = static_cast<int32_t>(across);
  cp->th = static_cast<int32_t>(down);
  return true;
}

// Having no matrix, or a count below 1, is a success that leaves alloc_matrix null; false means
// that the matrix is too large or memory ran out.
bool copy_alloc_matrix(j2k_coding_params *cp, const tkw_encoder_params *params) {
  if (params->alloc_matrix == nullptr) return true;
  const int64_t count = static_cast<int64_t>(params->num_layers) * params->num_resolutions * 3;
  if (count < 1) return true;
  // Each entry takes 4 bytes and the allocator takes a 32-bit size. For 5 layers and 6 resolutions
  // the count is 90 entries, or 360 bytes.
  if (count > INT32_MAX / 4) return false;
  cp->alloc_matrix = static_cast<int32_t *>(qrlmem_malloc(static_cast<int32_t>(count * 4)));
  if (cp->alloc_matrix == nullptr) return false;
  std::memcpy(cp->alloc_matrix, params->alloc_matrix, static_cast<size_t>(count * 4));
  return true;
}

// Losing the comment does not fail the setup: when it is too long or memory runs out, cp->comment
// stays null. The length includes the terminating zero.
void copy_comment(j2k_coding_params *cp, const char *comment) {
  if (comment == nullptr) return;
  const size_t length = std::strlen(comment) + 1;
  if (length > INT32_MAX) return;
  cp->comment = static_cast<char *>(qrlmem_malloc(static_cast<int32_t>(length)));
  if (cp->comment != nullptr) std::memcpy(cp->comment, comment, length);
}

// Sums the uncompressed size in bits, each component with its own dimensions and precision. The
// cast comes first so the products are 64-bit: three components of 1920 by 1080 at 8 bits give
// 49766400.
int64_t sum_image_bits(const tkw_image *image) {
  int64_t bits = 0;
  for (int c = 0; c < image->numcomps; ++c) {
    const tkw_image_comp &comp = image->components[c];
    bits += static_cast<int64_t>(comp.width) * comp.height * comp.precision;
  }
  return bits;
}

// Array references keep the length in the type, so sizeof(to) is the size of the whole array; with
// plain pointers it would be that of a pointer.
void copy_specs(int32_t (&to)[TKW_JPWL_MAX_SPECS], const int32_t (&from)[TKW_JPWL_MAX_SPECS]) {
  std::memcpy(to, from, sizeof(to));
}

// Copies only the settings of the parts that are switched on. The rest keep the zeros from the
// record's allocation.
void set_protection(j2k_coding_params *cp, const tkw_encoder_params *params) {
  if (!params->jpwl_on) return;
  cp->jpwl_epc_on = 1;
  cp->jpwl_info_on = 0;
  cp->jpwl_red_on = 0;
  if (params->jpwl_mh_protection > 0 || params->jpwl_tph_protection[0] > 0) {
    cp->jpwl_epb_on = 1;
    cp->jpwl_mh_protection = params->jpwl_mh_protection;
    copy_specs(cp->jpwl_tph_tiles, params->jpwl_tph_tiles);
    copy_specs(cp->jpwl_tph_protection, params->jpwl_tph_protection);
    // With no tile-part header entry given, the tile-part headers get the main header's method.
    if (params->jpwl_tph_tiles[0] == -1 || params->jpwl_tph_protection[0] == -1) {
      // An entry of -1 marks an empty list. The first entry then becomes tile 0 with the main
      // header's method, replacing the -1 just copied.
      cp->jpwl_tph_tiles[0] = 0;
      cp->jpwl_tph_protection[0] = params->jpwl_mh_protection;
    }
    copy_specs(cp->jpwl_packet_tiles, params->jpwl_packet_tiles);
    copy_specs(cp->jpwl_packet_first, params->jpwl_packet_first);
    copy_specs(cp->jpwl_packet_protection, params->jpwl_packet_protection);
  }
  // Only the sizes 1 and 2 switch this part on; with any other value jpwl_esd_on stays 0 and the
  // sensitivity fields are not copied.
  if (params->jpwl_sens_size == 1 || params->jpwl_sens_size == 2) {
    cp->jpwl_esd_on = 1;
    cp->jpwl_sens_size = params->jpwl_sens_size;
    cp->jpwl_sens_addr_size = params->jpwl_sens_addr_size;
    cp->jpwl_sens_range = params->jpwl_sens_range;
    cp->jpwl_mh_sens_method = params->jpwl_mh_sens_method;
    copy_specs(cp->jpwl_tph_sens_tiles, params->jpwl_tph_sens_tiles);
    copy_specs(cp->jpwl_tph_sens_methods, params->jpwl_tph_sens_methods);
  }
}

// The values that would make the records overflow their fixed arrays.
bool encoder_params_fit(j2k_codec *j2k, const tkw_encoder_params *params, const tkw_image *image) {
  // The per-resolution exponent arrays have TKW_MAX_RESOLUTIONS entries, so this must pass before
  // set_precinct_exponents runs.
  if (params->num_resolutions < 1 || params->num_resolutions > TKW_MAX_RESOLUTIONS) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Number of resolutions %d is outside 1 to %d\n", params->num_resolutions,
                  TKW_MAX_RESOLUTIONS);
    return false;
  }
  return image->numcomps >= 1 && image->components != nullptr;
}

// Builds the complete encoder parameters or returns null. The record starts zeroed, so
// release_coding_params can take it at any stage of a failed build.
j2k_coding_params *make_encoder_params(j2k_codec *j2k, const tkw_encoder_params *params, const tkw_image *image) {
  auto *cp = static_cast<j2k_coding_params *>(qrlmem_calloc(1, sizeof(j2k_coding_params)));
  if (cp == nullptr) return nullptr;
  cp->tw = cp->th = 1;
  cp->cinema_mode = params->cinema_mode;
  cp->max_component_bytes = params->max_component_bytes;
  cp->profile = params->profile;
  cp->alloc_by_rate = params->alloc_by_rate;
  cp->alloc_fixed = params->alloc_fixed;
  cp->alloc_by_quality = params->alloc_by_quality;
  bool ok = copy_alloc_matrix(cp, params);
  if (ok && !set_tile_grid(cp, params, image)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "The tile grid gives no tile or more than 65535 tiles\n");
    // Without a valid grid the tile count must be 0, so that the release below finds no tiles to
    // walk.
    cp->tw = cp->th = 0;
    ok = false;
  }
  copy_comment(cp, params->comment);
  if (params->tile_parts_on) {
    cp->tile_parts_on = 1;
    cp->tile_part_split = params->tile_part_split;
  }
  cp->image_bits = sum_image_bits(image);
  set_protection(cp, params);
  if (ok) {
    // Both allocations are tried and then judged together; the release copes with either one
    // missing.
    cp->default_tcp = make_default_tile_params(params, image);
    cp->tcps = static_cast<j2k_tile_coding_params *>(
        qrlmem_calloc(static_cast<int32_t>(tile_count(cp)), static_cast<int32_t>(sizeof(j2k_tile_coding_params))));
    ok = cp->default_tcp != nullptr && cp->tcps != nullptr;
  }
  // The loop stops at the first failure. Tiles it did not reach are still zeroed and own no
  // tables, so releasing them frees nothing.
  for (int t = 0; ok && t < tile_count(cp); ++t) ok = set_tile_params(&cp->tcps[t], cp->default_tcp, params, image, t);
  if (!ok) {
    release_coding_params(cp);
    return nullptr;
  }
  return cp;
}

// The coder starts with cp null; it has no coding parameters until a setup makes them.
j2k_codec *create_coder(tkw_codec *codec) {
  auto *j2k = static_cast<j2k_codec *>(qrlmem_calloc(1, sizeof(j2k_codec)));
  if (j2k != nullptr) j2k->codec = codec;
  return j2k;
}

}  // namespace

j2k_codec *j2k_encoder_create(tkw_codec *codec) { return create_coder(codec); }

void j2k_encoder_destroy(j2k_codec *j2k) {
  if (j2k == nullptr) return;
  t1_release_shelf(j2k->spare_coders);
  release_coding_params(j2k->cp);
  qrlmem_free(j2k);
}

// A second setup replaces the parameters of the first. When the parameters
// cannot be made, cp stays null and the encode (and the write stream) refuse.
void j2k_encoder_setup(j2k_codec *j2k, tkw_encoder_params *params, tkw_image *image) {
  if (j2k == nullptr || params == nullptr || image == nullptr) return;
  // The old parameters go before the new ones are checked, so a rejected second setup does not
  // fall back to the first.
  release_coding_params(j2k->cp);
  j2k->cp = encoder_params_fit(j2k, params, image) ? make_encoder_params(j2k, params, image) : nullptr;
}

j2k_codec *j2k_decoder_create(tkw_codec *codec) {
  j2k_codec *j2k = create_coder(codec);
  if (j2k == nullptr) return nullptr;
  // This record starts zeroed, with no tables and no ownership bits. It lives as long as the coder
  // and is emptied, not freed, between decodes.
  j2k->main_header_tcp = static_cast<j2k_tile_coding_params *>(qrlmem_calloc(1, sizeof(j2k_tile_coding_params)));
  if (j2k->main_header_tcp == nullptr) {
    qrlmem_free(j2k);
    return nullptr;
  }
  return j2k;
}

// The main header's tables may be freed before the tile records that borrow them, because
// releasing a tile touches only tables it owns.
void j2k_decoder_destroy(j2k_codec *j2k) {
  if (j2k == nullptr) return;
  t1_release_shelf(j2k->spare_coders);
  j2k_release_spare_components(&j2k->spare_components);
  if (j2k->main_header_tcp != nullptr) j2k_tile_params_release(j2k->main_header_tcp);
  qrlmem_free(j2k->main_header_tcp);
  release_coding_params(j2k->cp);
  qrlmem_free(j2k);
}

void j2k_decoder_setup(j2k_codec *j2k, tkw_decoder_params *params) {
  if (j2k == nullptr || params == nullptr) return;
  // A codec set up again after a decode drops what that decode left.
  j2k_release_decoded_codestream(j2k);
  // The call above still needs the old cp for its tile pages and packed header buffer, and it
  // nulls those pointers, so this release does not free them twice.
  release_coding_params(j2k->cp);
  j2k->cp = static_cast<j2k_coding_params *>(qrlmem_calloc(1, sizeof(j2k_coding_params)));
  // When this allocation fails, cp stays null and the decoder has no parameters.
  if (j2k->cp == nullptr) return;
  j2k->cp->reduce = params->cp_reduce;
  j2k->cp->max_layers = params->max_layers;
  j2k->cp->limit_decoding = params->limit_decoding;
  j2k->cp->jpwl_correct = params->jpwl_correct;
  j2k->cp->jpwl_expected_comps = params->jpwl_expected_comps;
  j2k->cp->jpwl_max_tiles = params->jpwl_max_tiles;
}

// Leaves tcp with zeroed tables of its own, whatever it owned or borrowed before. On false some
// tables may already be made, and the caller must release the record.
bool j2k_tile_params_make_tables(j2k_tile_coding_params *tcp, int32_t numcomps) {
  release_tables(tcp, J2K_ALL_TABLES);
  // The borrowed pointers that remain are cleared too; otherwise j2k_tile_params_own would copy
  // their contents instead of making zeroed tables.
  for_each_table(tcp, numcomps, [](uint32_t, auto *&table, int32_t) { table = nullptr; });
  return j2k_tile_params_own(tcp, J2K_ALL_TABLES, numcomps);
}

// The struct copy takes over from's pointers without freeing those of tcp, so tcp must own nothing
// beforehand. The shared tables stay valid only while from keeps them.
void j2k_tile_params_share(j2k_tile_coding_params *tcp, const j2k_tile_coding_params *from) {
  *tcp = *from;
  // The copied bits would claim from's tables, and both records would then free them.
  tcp->own_tables = 0;
  // The ppt buffer is not shared: it stays with from, and tcp starts without one.
  tcp->ppt_cursor = tcp->ppt_buffer = nullptr;
  tcp->ppt_on = tcp->ppt_stored = tcp->ppt_remaining = 0;
}

namespace {

// The marks belong to the record's own headers, so a fresh copy must not inherit them. The caller
// must own the component table, since this writes to it.
void clear_header_marks(j2k_tile_coding_params *tcp, int32_t numcomps) {
  for (int32_t c = 0; c < numcomps; ++c) tcp->comp_params[c].coc_in_header = tcp->comp_params[c].qcc_in_header = 0;
}

// Makes the spare records tcp's own copy of its component records.
void own_spare_components(j2k_tile_coding_params *tcp, j2k_spare_components *spare, int32_t numcomps) {
  const size_t bytes = static_cast<size_t>(numcomps) * sizeof(j2k_comp_coding_params);
  if (tcp->comp_params != nullptr) {
    std::memcpy(spare->records, tcp->comp_params, bytes);
  } else {
    std::memset(spare->records, 0, bytes);
  }
  // Ownership moves from the spare to tcp. Resetting the spare afterwards keeps the same records
  // from being handed out or freed a second time.
  tcp->comp_params = spare->records;
  tcp->own_tables |= J2K_TABLE_COMP_PARAMS;
  *spare = {};
  clear_header_marks(tcp, numcomps);
}

}  // namespace

// Call this before writing to a table that may be shared, or the write reaches every record using
// it. Tables already owned are left alone, so repeated calls cost no new copies.
bool j2k_tile_params_own(j2k_tile_coding_params *tcp, uint32_t tables, int32_t numcomps,
                         j2k_spare_components *spare) {
  // The spare serves only when it has exactly numcomps records and the component table is wanted
  // but not yet owned.
  if (spare != nullptr && spare->records != nullptr && spare->count == numcomps &&
      (tables & ~tcp->own_tables & J2K_TABLE_COMP_PARAMS) != 0)
    own_spare_components(tcp, spare, numcomps);
  // Taken after the spare was used: its ownership bit is now set, so the component table is not
  // copied again below.
  const uint32_t shared = tables & ~tcp->own_tables;
  bool made = true;
  for_each_table(tcp, numcomps, [&](uint32_t bit, auto *&table, int32_t entries) {
    // After a failure the remaining tables are skipped. Those made earlier stay owned, so a
    // release frees them and a repeated call makes only what is still lacking.
    if ((shared & bit) == 0 || !made) return;
    // With numcomps 0 a request for the component table fails here rather than making an empty
    // one.
    made = entries > 0 && copy_table(table, entries);
    if (made) tcp->own_tables |= bit;
  });
  if ((shared & tcp->own_tables & J2K_TABLE_COMP_PARAMS) != 0) clear_header_marks(tcp, numcomps);
  return made;
}

// Drops tcp's own copies of the named tables and points it at from's, which must outlive that use.
// The release comes first because it frees through the old pointers and nulls them.
void j2k_tile_params_return(j2k_tile_coding_params *tcp, uint32_t tables, const j2k_tile_coding_params *from) {
  release_tables(tcp, tables);
  if (tables & J2K_TABLE_LAYER_RATES) tcp->layer_rates = from->layer_rates;
  if (tables & J2K_TABLE_LAYER_DISTORTIONS) tcp->layer_distortions = from->layer_distortions;
  if (tables & J2K_TABLE_POCS) tcp->pocs = from->pocs;
  if (tables & J2K_TABLE_COMP_PARAMS) tcp->comp_params = from->comp_params;
}

// Gives up private component and change tables whose contents match from's, to save memory.
// Borrowed tables are not compared, and the layer tables are never considered.
void j2k_tile_params_share_equal(j2k_tile_coding_params *tcp, const j2k_tile_coding_params *from, int32_t numcomps,
                                 j2k_spare_components *spare) {
  uint32_t equal = 0;
  if ((tcp->own_tables & J2K_TABLE_COMP_PARAMS) && same_components(tcp->comp_params, from->comp_params, numcomps))
    equal |= J2K_TABLE_COMP_PARAMS;
  // All TKW_MAX_POCS entries are compared as bytes, including those past last_poc, so a difference
  // in an unused entry also keeps the private table.
  if ((tcp->own_tables & J2K_TABLE_POCS) && std::memcmp(tcp->pocs, from->pocs, TKW_MAX_POCS * sizeof(tkw_poc)) == 0)
    equal |= J2K_TABLE_POCS;
  // An empty spare takes the records for the next j2k_tile_params_own, saving an allocation. If
  // the spare is already filled, the call below frees them.
  if ((equal & J2K_TABLE_COMP_PARAMS) != 0 && spare->records == nullptr) {
    *spare = {tcp->comp_params, numcomps};
    // Without clearing this bit, j2k_tile_params_return would free the records that the spare now
    // holds.
    tcp->own_tables &= ~J2K_TABLE_COMP_PARAMS;
    tcp->comp_params = from->comp_params;
  }
  j2k_tile_params_return(tcp, equal, from);
}

void j2k_release_spare_components(j2k_spare_components *spare) {
  qrlmem_free(spare->records);
  *spare = {};
}

// Frees what hangs on the record, not the record itself, which may be an element of an array or
// page.
void j2k_tile_params_release(j2k_tile_coding_params *tcp) {
  release_tables(tcp, J2K_ALL_TABLES);
  qrlmem_free(tcp->ppt_buffer);
  tcp->ppt_buffer = tcp->ppt_cursor = nullptr;
}

// Takes the decoder back to its state before a decode but keeps cp and the choices made at setup.
// The coder must come from j2k_decoder_create, as main_header_tcp is used without a null test.
void j2k_release_decoded_codestream(j2k_codec *j2k) {
  j2k_release_spare_components(&j2k->spare_components);
  j2k_tile_params_release(j2k->main_header_tcp);
  *j2k->main_header_tcp = {};
  j2k_coding_params *cp = j2k->cp;
  if (cp == nullptr) return;
  release_tile_pages(cp);
  // Only the count is reset; the list's memory stays with cp until release_coding_params.
  cp->tile_list_count = 0;
  qrlmem_free(cp->ppm_buffer);
  cp->ppm_buffer = cp->ppm_cursor = nullptr;
}

// The encoder finds its tiles in the flat tcps array, the decoder in pages. tileno is not
// range-checked here, so the caller must keep it from 0 to below tw * th.
j2k_tile_coding_params *j2k_tile_params(const j2k_coding_params *cp, int32_t tileno) {
  if (cp->tcps != nullptr) return &cp->tcps[tileno];
  if (cp->tile_pages == nullptr) return nullptr;
  // The high bits of the tile number choose the page, the low bits the record within it.
  j2k_decoder_tile *page = cp->tile_pages[tileno >> J2K_TILE_PAGE_BITS];
  if (page == nullptr) return nullptr;
  j2k_tile_coding_params *tcp = &page[tileno & (J2K_TILE_PAGE_SIZE - 1)].params;
  // A record still waiting for the main header's parameters is reported as null, like one whose
  // page was never made.
  return tcp->main_header_pending ? nullptr : tcp;
}

// With make false this only looks up and never allocates. Null then means a number outside the
// grid or a page not yet made; with make true it can also mean that memory ran out. Making one
// tile makes its whole page.
j2k_decoder_tile *j2k_decoder_tile_of(j2k_coding_params *cp, int32_t tileno, bool make) {
  if (tileno < 0 || tileno >= tile_count(cp)) return nullptr;
  const int64_t page = tileno >> J2K_TILE_PAGE_BITS;
  j2k_decoder_tile *records = cp->tile_pages != nullptr ? cp->tile_pages[page] : nullptr;
  if (records == nullptr && make) records = make_tile_page(cp, page);
  return records != nullptr ? &records[tileno & (J2K_TILE_PAGE_SIZE - 1)] : nullptr;
}
