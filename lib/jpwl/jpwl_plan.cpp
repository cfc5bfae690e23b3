// Planning of the error-protection segments: which EPC, EPB and ESD segments
// go where in the finished codestream, in which order at each place, and how
// long each is. Every tile-part's Psot is brought up to date in the
// unprotected buffer, so that the copy made by the insertion is right.
#include <algorithm>
#include <cmath>

#include "event.h"
#include "jpwl/jpwl_protect.h"

namespace {

// Ranks of the segments that share a place: a header's first EPB, then the
// packet-range EPBs by their index in the header, the EPC, the ESD.
constexpr uint32_t RANK_FIRST_EPB = 0;
constexpr uint32_t RANK_EPC = 1u << 30;
constexpr uint32_t RANK_ESD = 1u << 31;
// Redundancy bytes an EPB of a series may carry, leaving room in its 16-bit length.
constexpr double SERIES_REDUNDANCY_ROOM = 65450.0;
constexpr int64_t UNLIMITED_PIECE = 2147483647;
constexpr uint8_t DEPB_LATEST = 0x40;
constexpr int32_t TLM_ENTRY_BYTES = 5;

uint64_t order_key(uint32_t place, uint32_t rank) { return (uint64_t{place} << 32) | rank; }

// Reads and writes of the unprotected codestream, kept inside it; one outside
// marks the index as not matching the codestream.
struct old_codestream {
  tkw_stream *stream;
  int64_t end;
  bool sound;

  bool holds(int64_t position, int n) {
    sound = sound && position >= 0 && position + n <= end;
    return sound;
  }
  uint32_t read(int64_t position, int n) {
    if (!holds(position, n)) return 0;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 8 | stream->buffer[position + i];
    return value;
  }
  void write(int64_t position, int n, uint32_t value) {
    if (holds(position, n)) jpwl_put_be(stream->buffer + position, n, value);
  }
};

struct planner {
  j2k_codec *j2k;
  jpwl_marker_plan *plan;
  const j2k_coding_params *cp;
  const tkw_codestream_info *info;
  old_codestream old;
};

// A list of up to 16 specs read with a cursor that only moves forward; the
// method of the last entry taken stays in force.
struct spec_list {
  const int32_t *tile_parts;
  const int32_t *first_packets;  // null for the lists without packets
  const int32_t *methods;
  int32_t method;
  int32_t cursor;

  bool names(int32_t tile_part, int32_t packet) const {
    return cursor < TKW_JPWL_MAX_SPECS && tile_parts[cursor] == tile_part &&
           (first_packets == nullptr || first_packets[cursor] == packet);
  }
  void advance(int32_t tile_part, int32_t packet = 0) {
    if (names(tile_part, packet)) method = methods[cursor++];
  }
};

// One tile-part as the planning walks see it.
struct tile_part_context {
  int32_t tile, part, number;  // number: counted over the whole codestream
  bool last;                   // the codestream's last tile-part
  const tkw_tile_info *tile_row;
  const tkw_tile_part_info *row;
  int64_t sot;
  uint32_t lsot;
  uint32_t place;  // the byte after the SOT segment
};

void release_entry(const jpwl_planned_marker &entry) {
  qrlmem_free(entry.epb);
  qrlmem_free(entry.esd);
  qrlmem_free(entry.epc);
}

// Adds the segment when the plan has room; otherwise releases its record.
bool plan_segment(jpwl_marker_plan *plan, const jpwl_planned_marker &entry) {
  if (plan->count < JPWL_MAX_PLANNED_MARKERS) {
    plan->entries[plan->count++] = entry;
    return true;
  }
  release_entry(entry);
  return false;
}

// Bytes of the segments already planned at places from low to high.
uint32_t planned_bytes_between(const jpwl_marker_plan *plan, int64_t low, int64_t high) {
  uint32_t bytes = 0;
  for (int32_t i = 0; i < plan->count; ++i) {
    const jpwl_planned_marker &entry = plan->entries[i];
    if (entry.position >= low && entry.position <= high) bytes += entry.length + 2u;
  }
  return bytes;
}

// ---------------------------------------------------------------- main header

void plan_main_header_epc(planner &pl, uint32_t place) {
  const j2k_coding_params *cp = pl.cp;
  jpwl_epc_record *epc = jpwl_epc_record_create(pl.j2k, cp->jpwl_esd_on, cp->jpwl_red_on, cp->jpwl_epb_on, 0);
  if (epc == nullptr) {
    event_message(pl.j2k->codec, TKW_EVENT_ERROR, "Could not create MH EPC\n");
    return;
  }
  plan_segment(pl.plan, {J2K_MS_EPC, nullptr, nullptr, epc, place, order_key(place, RANK_EPC), epc->Lepc});
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "MH  EPC : setting %s%s%s\n", cp->jpwl_esd_on ? "ESD, " : "",
                cp->jpwl_red_on ? "RED, " : "", cp->jpwl_epb_on ? "EPB, " : "");
}

jpwl_esd_record *make_esd(const planner &pl, int32_t method, int32_t tile) {
  const j2k_coding_params *cp = pl.cp;
  return jpwl_esd_record_create(pl.j2k, -1, static_cast<uint8_t>(cp->jpwl_sens_range),
                                static_cast<uint8_t>(cp->jpwl_sens_addr_size), static_cast<uint8_t>(method),
                                static_cast<uint8_t>(cp->jpwl_sens_size), tile, 0);
}

void plan_main_header_esd(planner &pl, uint32_t place) {
  const int32_t method = pl.cp->jpwl_mh_sens_method;
  if (!pl.cp->jpwl_esd_on || method < 0) return;
  jpwl_esd_record *esd = make_esd(pl, method, -1);
  if (esd == nullptr) {
    event_message(pl.j2k->codec, TKW_EVENT_ERROR, "Could not create MH ESD\n");
    return;
  }
  plan_segment(pl.plan, {J2K_MS_ESD, nullptr, esd, nullptr, place, order_key(place, RANK_ESD), esd->Lesd});
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "MH  ESDs: method %d\n", method);
}

void plan_main_header_epb(planner &pl, uint32_t place, uint32_t siz_bytes) {
  const int32_t method = pl.cp->jpwl_mh_protection;
  if (!pl.cp->jpwl_epb_on || method <= 0) return;
  const int64_t end = pl.info->main_header_end;
  const int64_t post_length = end + 1 - place + planned_bytes_between(pl.plan, place, end);
  jpwl_epb_record *epb = jpwl_epb_record_create(pl.j2k, 1, 1, -1, 0, method, siz_bytes,
                                                static_cast<uint32_t>(std::max<int64_t>(post_length, 0)));
  if (epb == nullptr) {
    event_message(pl.j2k->codec, TKW_EVENT_ERROR, "Could not create MH EPB\n");
    return;
  }
  plan_segment(pl.plan, {J2K_MS_EPB, epb, nullptr, nullptr, place, order_key(place, RANK_FIRST_EPB), epb->Lepb});
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "MH  EPB : prot. %d\n", method);
}

// ---------------------------------------------------------------- tile-parts

// Runs visit on every tile-part in codestream order, announcing each tile.
template <typename Visit>
void for_each_tile_part(planner &pl, Visit visit) {
  const tkw_codestream_info *info = pl.info;
  const int32_t tiles = info->tw * info->th;
  int32_t number = 0;
  for (int32_t t = 0; t < tiles; ++t) {
    const tkw_tile_info &tile = info->tiles[t];
    event_message(pl.j2k->codec, TKW_EVENT_INFO, "Tile %d has %d tile part(s)\n", t, tile.nbparts);
    for (int32_t p = 0; tile.tile_parts != nullptr && p < tile.nbparts; ++p, ++number) {
      tile_part_context tp{t, p, number, t == tiles - 1 && p == tile.nbparts - 1, &tile, &tile.tile_parts[p], 0, 0, 0};
      tp.sot = tp.row->start_pos;
      tp.lsot = pl.old.read(tp.sot + 2, 2);
      tp.place = static_cast<uint32_t>(tp.sot + tp.lsot + 2);
      visit(tp);
    }
  }
}

// Psot in the unprotected buffer, and the tile-part's TLM entry when there is one.
void store_psot(planner &pl, const tile_part_context &tp, uint32_t psot) {
  pl.old.write(tp.sot + 6, 4, psot);
  if (pl.cp->cinema_mode != TKW_CINEMA_OFF)
    pl.old.write(pl.j2k->tlm_position + 6 + int64_t{TLM_ENTRY_BYTES} * tp.number + 1, 4, psot);
}

void plan_tile_part_esd(planner &pl, spec_list &sens, const tile_part_context &tp) {
  sens.advance(tp.number);
  if (!pl.cp->jpwl_esd_on || sens.method < 0) return;
  jpwl_esd_record *esd = make_esd(pl, sens.method, tp.tile);
  if (esd == nullptr) {
    event_message(pl.j2k->codec, TKW_EVENT_ERROR, "Could not create TPH ESD #%d,%d\n", tp.tile, tp.part);
    return;
  }
  const jpwl_planned_marker entry{J2K_MS_ESD, nullptr, esd, nullptr, tp.place, order_key(tp.place, RANK_ESD),
                                  esd->Lesd};
  if (plan_segment(pl.plan, entry)) store_psot(pl, tp, pl.old.read(tp.sot + 6, 4) + entry.length + 2);
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "TPH ESDs: tile %02d, part %02d, method %d\n", tp.tile, tp.part,
                sens.method);
}

// The first EPB of a tile-part header, protecting the rest of the header;
// returns its bytes (0 when none was planned).
uint32_t plan_tile_part_header_epb(planner &pl, int32_t method, const tile_part_context &tp) {
  const int64_t end = tp.row->end_header;
  const int64_t post_length = end + 1 - tp.place + planned_bytes_between(pl.plan, tp.sot, end);
  jpwl_epb_record *epb = jpwl_epb_record_create(pl.j2k, 0, 1, tp.tile, 0, method, tp.lsot + 2,
                                                static_cast<uint32_t>(std::max<int64_t>(post_length, 0)));
  if (epb == nullptr) {
    event_message(pl.j2k->codec, TKW_EVENT_ERROR, "Could not create TPH EPB in #%d,d\n", tp.tile);
    return 0;
  }
  const bool planned = plan_segment(
      pl.plan, {J2K_MS_EPB, epb, nullptr, nullptr, tp.place, order_key(tp.place, RANK_FIRST_EPB), epb->Lepb});
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "TPH EPB : tile %02d, part %02d, prot. %d\n", tp.tile, tp.part, method);
  return planned ? epb->Lepb + 2u : 0;
}

// EPBs over the packets a to b of the tile-part; returns their bytes.
uint32_t plan_packet_range(planner &pl, const tile_part_context &tp, int32_t method, int32_t a, int32_t b,
                           bool final_range, int32_t *index) {
  const int64_t first = int64_t{tp.row->start_pack} + a, last = int64_t{tp.row->start_pack} + b;
  if (first < 0 || last >= j2k_index_tile_packet_count(pl.info, tp.tile)) {
    pl.old.sound = false;
    return 0;
  }
  const tkw_packet_info &start = tp.tile_row->packets[first], &end = tp.tile_row->packets[last];
  event_message(pl.j2k->codec, TKW_EVENT_INFO, "UEP EPBs: tile %02d, part %02d, packs. %02d-%02d (B %d-%d), prot. %d\n",
                tp.tile, tp.part, a, b, start.start_pos, end.end_pos, method);
  const int64_t post_length = int64_t{end.end_pos} - start.start_pos + 1 + (final_range && tp.last ? 2 : 0);
  return jpwl_plan_epb_series(pl.j2k, pl.plan, final_range ? 1 : 0, 1, 0, index, method, tp.place, tp.tile, tp.lsot + 2,
                              static_cast<uint32_t>(std::max<int64_t>(post_length, 0)));
}

// The packet ranges of the tile-part: a range ends where the next spec
// starts and at the tile-part's last packet.
uint32_t plan_packet_ranges(planner &pl, spec_list &packets, const tile_part_context &tp, int32_t *index) {
  const int32_t count = tp.row->num_packs;
  uint32_t bytes = 0;
  int32_t range_start = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!packets.names(tp.number, i)) continue;
    if (i > 0 && packets.method >= 0)
      bytes += plan_packet_range(pl, tp, packets.method, range_start, i - 1, false, index);
    packets.advance(tp.number, i);
    range_start = i;
  }
  if (packets.method >= 0 && count > 0)
    bytes += plan_packet_range(pl, tp, packets.method, range_start, count - 1, true, index);
  return bytes;
}

// The last EPB planned for a header ends its chain, also when the plan was
// cut short.
void mark_latest(jpwl_marker_plan *plan, int32_t first_entry) {
  for (int32_t i = plan->count - 1; i >= first_entry; --i) {
    if (plan->entries[i].code == J2K_MS_EPB) {
      plan->entries[i].epb->Depb |= DEPB_LATEST;
      return;
    }
  }
}

void plan_tile_part_epbs(planner &pl, spec_list &header, spec_list &packets, const tile_part_context &tp) {
  const int32_t first_entry = pl.plan->count;
  uint32_t psot = pl.old.read(tp.sot + 6, 4);
  int32_t index = 0;
  header.advance(tp.number);
  if (pl.cp->jpwl_epb_on && header.method > 0) {
    const uint32_t bytes = plan_tile_part_header_epb(pl, header.method, tp);
    psot += bytes;
    if (bytes > 0) index = 1;
  }
  if (pl.cp->jpwl_epb_on) psot += plan_packet_ranges(pl, packets, tp, &index);
  mark_latest(pl.plan, first_entry);
  store_psot(pl, tp, psot);
}

// The largest post piece of one EPB of a series with the given codes.
int64_t largest_piece(int32_t method, int32_t index, int64_t pre_redundancy, jpwl_rs_code post) {
  if (method == TKW_JPWL_PROT_NONE) return UNLIMITED_PIECE;
  const double room =
      index == 0 ? SERIES_REDUNDANCY_ROOM - static_cast<double>(pre_redundancy) : SERIES_REDUNDANCY_ROOM;
  return static_cast<int64_t>(post.k * std::floor(room / (post.n - post.k)));
}

// The post-data code of a protection setting for post_length bytes.
jpwl_rs_code post_code(int32_t method, jpwl_rs_code pre, int64_t post_length) {
  if (method == TKW_JPWL_PROT_CRC16 || method == TKW_JPWL_PROT_CRC32)
    return {static_cast<int32_t>(post_length + method / 8), static_cast<int32_t>(post_length)};
  if (method >= TKW_JPWL_PROT_RS_MIN && method <= TKW_JPWL_PROT_RS_MAX) return {method, JPWL_RS_POST_K};
  return pre;
}

}  // namespace

uint32_t jpwl_plan_epb_series(j2k_codec *j2k, jpwl_marker_plan *plan, int latest, int packed, int in_main_header,
                              int32_t *index, int32_t method, uint32_t place, int32_t tile, uint32_t first_pre_length,
                              uint32_t post_length) {
  const int32_t place_tile = in_main_header ? -1 : tile;
  uint32_t total = 0;
  int64_t remaining = post_length;
  while (remaining > 0) {
    const uint32_t pre_length = *index == 0 ? first_pre_length : 0;
    const jpwl_rs_code pre = jpwl_pre_data_code(place_tile, *index);
    const int64_t piece =
        std::min(largest_piece(method, *index, jpwl_pre_redundancy(pre, pre_length), post_code(method, pre, remaining)),
                 remaining);
    jpwl_epb_record *epb = jpwl_epb_record_create(j2k, latest && piece == remaining, packed, place_tile, *index, method,
                                                  pre_length, static_cast<uint32_t>(piece));
    if (epb == nullptr) {
      event_message(j2k->codec, TKW_EVENT_ERROR, "Could not create TPH EPB for UEP in tile %d\n", tile);
    } else if (plan_segment(plan, {J2K_MS_EPB, epb, nullptr, nullptr, place,
                                   order_key(place, RANK_FIRST_EPB + 1 + static_cast<uint32_t>(*index)), epb->Lepb})) {
      total += epb->Lepb + 2u;
      ++*index;
    }
    remaining -= piece;
  }
  return total;
}

namespace {

void plan_all_segments(planner &pl) {
  const tkw_codestream_info *info = pl.info;
  const j2k_coding_params *cp = pl.cp;
  const uint32_t siz_bytes = pl.old.read(int64_t{info->main_header_start} + 4, 2) + 4;
  const uint32_t place = static_cast<uint32_t>(info->main_header_start) + siz_bytes;
  plan_main_header_epc(pl, place);
  plan_main_header_esd(pl, place);
  spec_list sens{cp->jpwl_tph_sens_tiles, nullptr, cp->jpwl_tph_sens_methods, -1, 0};
  for_each_tile_part(pl, [&](const tile_part_context &tp) { plan_tile_part_esd(pl, sens, tp); });
  plan_main_header_epb(pl, place, siz_bytes);
  spec_list header{cp->jpwl_tph_tiles, nullptr, cp->jpwl_tph_protection, cp->jpwl_mh_protection, 0};
  spec_list packets{cp->jpwl_packet_tiles, cp->jpwl_packet_first, cp->jpwl_packet_protection, -1, 0};
  for_each_tile_part(pl, [&](const tile_part_context &tp) { plan_tile_part_epbs(pl, header, packets, tp); });
}

}  // namespace

int jpwl_plan_markers(j2k_codec *j2k, tkw_stream *stream, jpwl_marker_plan *plan) {
  const tkw_codestream_info *info = j2k->cstr_info;
  planner pl{j2k,
             plan,
             j2k->cp,
             info,
             {stream, int64_t{info->main_header_start} + info->codestream_size, info->tiles != nullptr}};
  if (pl.old.sound) plan_all_segments(pl);
  if (!pl.old.sound) event_message(j2k->codec, TKW_EVENT_ERROR, "%s", JPWL_INDEX_MISMATCH);
  return pl.old.sound ? 1 : 0;
}

void jpwl_release_plan(jpwl_marker_plan *plan) {
  for (int32_t i = 0; i < plan->count; ++i) release_entry(plan->entries[i]);
  plan->count = 0;
}

int jpwl_compare_plan_order(const jpwl_planned_marker *a, const jpwl_planned_marker *b) {
  if (a->order < b->order) return -1;
  return a->order > b->order ? 1 : 0;
}
