// EPB, EPC and ESD records made from the error-protection settings, and the
// writers that lay their segments into the protected codestream.
#include "jpwl/jpwl_segments.h"

#include <initializer_list>

#include "cio.h"
#include "event.h"
#include "int_math.h"

namespace {

// A codeword carries n - k parity bytes, so these codes add 96, 55 and 27 bytes for each 64, 25 or
// 13 bytes they protect.
constexpr jpwl_rs_code main_header_first_code{160, 64};
constexpr jpwl_rs_code tile_part_first_code{80, 25};
constexpr jpwl_rs_code later_epb_code{40, 13};

constexpr uint32_t PEPB_PREDEFINED = 0x00000000;
constexpr uint32_t PEPB_CRC = 0x10000000;
constexpr uint32_t PEPB_RS = 0x20000020;
constexpr uint32_t PEPB_NONE = 0xFFFFFFFF;
constexpr uint8_t ESD_FILLER = 0xAA;

// The memory comes zeroed, so fields a creator does not set, such as Pcrc and DL of an EPC, are
// written as 0. T must be a plain struct, since no constructor runs.
template <typename T>
T *new_record(j2k_codec *j2k, const char *failure) {
  auto *record = static_cast<T *>(qrlmem_calloc(1, sizeof(T)));
  if (record == nullptr) event_message(j2k->codec, TKW_EVENT_ERROR, "%s", failure);
  return record;
}

// Frees a half-built record and gives a null of the same type, so that a creator can report a
// refusal and leave in one statement.
template <typename T>
T *refuse(T *record) {
  qrlmem_free(record);
  return nullptr;
}

bool is_crc_method(int32_t method) { return method == TKW_JPWL_PROT_CRC16 || method == TKW_JPWL_PROT_CRC32; }

bool is_rs_method(int32_t method) { return method >= TKW_JPWL_PROT_RS_MIN && method <= TKW_JPWL_PROT_RS_MAX; }

// The post-data code and Pepb of a protection setting; false for a setting
// that names none.
bool set_post_code(jpwl_epb_record *epb, int32_t method) {
  // A CRC covers the whole post data as one block, so k is the post length and n adds the checksum
  // bytes. A method of 16 adds 2 bytes and leaves Pepb at 0x10000000; 32 adds 4 bytes and gives
  // 0x10000001.
  if (is_crc_method(method)) {
    epb->Pepb = PEPB_CRC + static_cast<uint32_t>(method / 32);
    epb->k_post = static_cast<int32_t>(epb->post_length);
    epb->n_post = static_cast<int32_t>(epb->post_length) + method / 8;
  } else if (is_rs_method(method)) {
    // The method number is n itself and goes into the second-lowest byte of Pepb: n = 64 gives
    // 0x20004020.
    epb->Pepb = PEPB_RS + static_cast<uint32_t>(method) * 256;
    epb->k_post = JPWL_RS_POST_K;
    epb->n_post = method;
  } else if (method == TKW_JPWL_PROT_PREDEFINED) {
    epb->Pepb = PEPB_PREDEFINED;
    // Copies the pre-data code, so k_pre and n_pre must be filled in before this function is
    // called.
    epb->k_post = epb->k_pre;
    epb->n_post = epb->n_pre;
  } else if (method == TKW_JPWL_PROT_NONE) {
    epb->Pepb = PEPB_NONE;
    // With n equal to k the redundancy comes out as 0, and a k of 1 keeps the division by k_post
    // valid.
    epb->k_post = epb->n_post = 1;
  } else {
    return false;
  }
  return true;
}

// Takes the length in 64 bits so that an oversized sum is caught here, before the creators narrow
// it to the 16-bit field.
bool length_fits(j2k_codec *j2k, const char *segment, int64_t length) {
  if (length <= JPWL_MAX_SEGMENT_LENGTH) return true;
  event_message(j2k->codec, TKW_EVENT_ERROR, "Length %lld of %s MS does not fit in 16 bits\n",
                static_cast<long long>(length), segment);
  return false;
}

// Packets of every tile, or of one, as the codestream index records them.
int64_t packets_of(const tkw_codestream_info *info, int32_t tile) {
  if (info == nullptr) return 0;
  if (tile >= 0) return j2k_index_tile_packet_count(info, tile);
  int64_t packets = 0;
  for (int32_t t = 0; t < info->tw * info->th; ++t) packets += j2k_index_tile_packet_count(info, t);
  return packets;
}

// Entries of an ESD that asks for all of them: with the relative method one
// for the main header and one for each tile header besides the packets.
int64_t default_value_count(const tkw_codestream_info *info, uint8_t method, int32_t tile) {
  // The tile is ignored here: four tiles of 10 packets give 40 + 4 + 1 = 45 entries. Without an
  // index the result is 1, for the main header alone.
  if (method == TKW_JPWL_SENS_RELATIVE) {
    const int64_t tiles = info != nullptr ? static_cast<int64_t>(info->tw) * info->th : 0;
    return packets_of(info, -1) + tiles + 1;
  }
  return packets_of(info, tile);
}

// Resolves the address size and entry size of the addressing mode; false
// after the message for a mode that is not written.
bool set_addressing(j2k_codec *j2k, jpwl_esd_record *esd) {
  const tkw_codestream_info *info = j2k->cstr_info;
  switch (esd->addressing) {
    // Entries without addresses follow packet order, so a size the caller asked for is dropped.
    case TKW_JPWL_ADDRESSING_PACKET: esd->address_size = 0; break;
    case TKW_JPWL_ADDRESSING_BYTE_RANGE:
      // A size of 0 asks for a choice here; 2 or 4 from the caller is kept. Without an index the
      // wider size is taken.
      if (esd->address_size == 0) esd->address_size = info != nullptr && info->codestream_size <= 21845 ? 2 : 4;
      break;
    case TKW_JPWL_ADDRESSING_PACKET_RANGE:
      if (esd->address_size == 0) esd->address_size = info != nullptr && info->packet_count <= 65535 ? 2 : 4;
      break;
    case TKW_JPWL_ADDRESSING_RESERVED:
      event_message(j2k->codec, TKW_EVENT_ERROR, "Address mode %d for ESD MS is unimplemented\n", esd->addressing);
      return false;
    default:
      event_message(j2k->codec, TKW_EVENT_ERROR, "Address mode %d for ESD MS is forbidden\n", esd->addressing);
      return false;
  }
  // A range needs a start and an end address: 4-byte addresses with a 1-byte value make 9 bytes
  // per entry.
  esd->entry_size = 2 * esd->address_size + esd->value_size;
  return true;
}

// One field of a segment body, with its size in bytes. The value is unsigned and wide enough to
// carry a Pepb of 0xFFFFFFFF without turning it negative.
struct segment_field {
  int size;
  uint64_t value;
};

// Writes a marker segment at the stream's position: the marker, the length
// measured once the body is written, the fields, then count filler bytes.
void write_segment(tkw_stream *out, int marker, std::initializer_list<segment_field> fields, int64_t count,
                   uint8_t filler) {
  // The length counts everything after the marker, itself included, so each caller must pick a
  // filler count that makes it equal the length stored in its record.
  const stream_length_field length = j2k_begin_segment(out, marker);
  for (const segment_field &field : fields) stream_write_value(out, field.size, static_cast<int64_t>(field.value));
  for (int64_t i = 0; i < count; ++i) stream_write_byte(out, filler);
  stream_end_length(out, length);
}

}  // namespace

jpwl_rs_code jpwl_pre_data_code(int32_t tile, int32_t index) {
  if (index != 0) return later_epb_code;
  return tile == -1 ? main_header_first_code : tile_part_first_code;
}

// A partly filled codeword costs full parity. With RS(160, 64), a pre length of 51 makes 64 bytes
// and 96 parity bytes, while 52 makes 65 bytes and needs 192.
int64_t jpwl_pre_redundancy(jpwl_rs_code code, uint32_t pre_length) {
  return int64_t{code.n - code.k} * ceil_div(int64_t{pre_length} + JPWL_EPB_OWN_BYTES, code.k);
}

int64_t jpwl_epb_pre_redundancy(const jpwl_epb_record *epb) {
  return jpwl_pre_redundancy({epb->n_pre, epb->k_pre}, epb->pre_length);
}

int64_t jpwl_epb_post_redundancy(const jpwl_epb_record *epb) {
  // A checksum has a fixed size whatever the post length. Leaving early also avoids dividing by
  // k_post, which is 0 for a CRC over empty post data.
  if (is_crc_method(epb->method)) return epb->method / 8;
  // With RS(64, 32), 100 bytes of post data take 4 codewords and so 128 parity bytes.
  return int64_t{epb->n_post - epb->k_post} * ceil_div(epb->post_length, epb->k_post);
}

jpwl_epb_record *jpwl_epb_record_create(j2k_codec *j2k, int latest, int packed, int32_t tile, int32_t index,
                                        int32_t method, uint32_t pre_length, uint32_t post_length) {
  auto *epb = new_record<jpwl_epb_record>(j2k, "Could not allocate room for one EPB MS\n");
  if (epb == nullptr) return nullptr;
  const jpwl_rs_code pre_code = jpwl_pre_data_code(tile, index);
  epb->k_pre = pre_code.k;
  epb->n_pre = pre_code.n;
  epb->pre_length = pre_length;
  epb->post_length = post_length;
  epb->method = method;
  epb->tile = tile;
  // Needs the pre-data code and the post length set above, and must come before the redundancy is
  // computed from n_post and k_post.
  if (!set_post_code(epb, method)) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Invalid protection value for EPB h = %d\n", method);
    return refuse(epb);
  }
  // The 11 bytes are Lepb, Depb, LDPepb and Pepb; the marker is not counted. A first tile-part EPB
  // with 12 pre bytes and 100 post bytes under RS(64, 32) gives 55 + 11 + 128 = 194.
  const int64_t length = jpwl_epb_pre_redundancy(epb) + 11 + jpwl_epb_post_redundancy(epb);
  if (!length_fits(j2k, "EPB", length)) return refuse(epb);
  epb->Lepb = static_cast<uint16_t>(length);
  // Bit 7 is packed, bit 6 is latest and the low six bits hold the index modulo 64. The latest EPB
  // with index 3, not packed, gives 67.
  epb->Depb = static_cast<uint8_t>((packed & 1) * 128 + (latest & 1) * 64 + (index & 63));
  // Counts the protected bytes only, not the parity: 100 post bytes and 12 pre bytes give 125.
  epb->LDPepb = post_length + pre_length + JPWL_EPB_OWN_BYTES;
  return epb;
}

jpwl_epc_record *jpwl_epc_record_create(j2k_codec *j2k, int esd_on, int red_on, int epb_on, int info_on) {
  auto *epc = new_record<jpwl_epc_record>(j2k, "Could not allocate room for EPC MS\n");
  if (epc == nullptr) return nullptr;
  const j2k_coding_params *cp = j2k->cp;
  epc->esd_on = esd_on;
  epc->red_on = red_on;
  epc->epb_on = epb_on;
  epc->info_on = info_on;
  epc->Lepc = JPWL_EPC_LENGTH;
  epc->Pepc = static_cast<uint8_t>(16 * (cp->jpwl_esd_on & 1) + 32 * (cp->jpwl_red_on & 1) +
                                   64 * (cp->jpwl_epb_on & 1) + 128 * (cp->jpwl_info_on & 1));
  return epc;
}

jpwl_esd_record *jpwl_esd_record_create(j2k_codec *j2k, int32_t component, uint8_t addressing, uint8_t address_size,
                                        uint8_t method, uint8_t value_size, int32_t tile, int32_t value_count) {
  auto *esd = new_record<jpwl_esd_record>(j2k, "Could not allocate room for ESD MS\n");
  if (esd == nullptr) return nullptr;
  // Relative sensitivity also has entries for headers, which are no packets and can be addressed
  // only by their byte range.
  esd->addressing = method == TKW_JPWL_SENS_RELATIVE ? uint8_t{TKW_JPWL_ADDRESSING_BYTE_RANGE} : addressing;
  esd->address_size = address_size;
  esd->value_size = value_size;
  if (address_size != 0 && address_size != 2 && address_size != 4) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Address size %d for ESD MS is forbidden\n", address_size);
    return refuse(esd);
  }
  if (value_size != 1 && value_size != 2) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Sensitivity size %d for ESD MS is forbidden\n", value_size);
    return refuse(esd);
  }
  // Must run before the length is computed, because it settles the entry size.
  if (!set_addressing(j2k, esd)) return refuse(esd);
  const int64_t count = value_count != 0 ? value_count : default_value_count(j2k->cstr_info, method, tile);
  esd->method = method;
  // Set before the length is computed, since the component count decides how wide Cesd is.
  esd->numcomps = j2k->image->numcomps;
  esd->tile = tile;
  // The header bytes include the 2-byte marker, which Lesd leaves out. With 3 components, 45
  // entries of 9 bytes give 405 + 6 - 2 = 409.
  const int64_t length = count * esd->entry_size + jpwl_esd_header_bytes(esd) - 2;
  if (!length_fits(j2k, "ESD", length)) return refuse(esd);
  // This count later bounds the filling of values, which goes on from tile to tile until it is
  // used up.
  esd->value_count = static_cast<int32_t>(count);
  esd->Lesd = static_cast<uint16_t>(length);
  esd->Cesd = static_cast<uint16_t>(component == -1 ? 0 : component);
  // From the top: two bits of addressing mode, three of method, then flags for 2-byte values,
  // 4-byte addresses and all components. The last flag tells all components from component 0, as
  // Cesd is 0 for both.
  esd->Pesd = static_cast<uint8_t>((esd->addressing & 3) * 64 + (method & 7) * 8 + (value_size == 2 ? 4 : 0) +
                                   (esd->address_size == 4 ? 2 : 0) + (component == -1 ? 1 : 0));
  return esd;
}

// Cesd takes one byte while component numbers stay within 0 to 255, that is up to 256 components,
// and two bytes beyond that.
int32_t jpwl_esd_header_bytes(const jpwl_esd_record *esd) { return esd->numcomps > 256 ? 7 : 6; }

// Higher bytes that do not fit in n are dropped, and n = 0 stores nothing. The value 0x1234 in 2
// bytes is stored as 0x12, 0x34.
void jpwl_put_be(uint8_t *out, int n, uint64_t value) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
}

void jpwl_write_epb(const jpwl_epb_record *epb, tkw_stream *out) {
  // The zero bytes hold the room for pre-data and post-data redundancy, which is what Lepb counts
  // beyond its 11 fixed bytes.
  write_segment(out, J2K_MS_EPB, {{1, epb->Depb}, {4, epb->LDPepb}, {4, epb->Pepb}}, epb->Lepb - 11, 0);
}

void jpwl_write_epc(const jpwl_epc_record *epc, tkw_stream *out) {
  write_segment(out, J2K_MS_EPC, {{2, epc->Pcrc}, {4, epc->DL}, {1, epc->Pepc}}, epc->Lepc - 9, 0);
}

void jpwl_write_esd(const jpwl_esd_record *esd, tkw_stream *out) {
  const int32_t header = jpwl_esd_header_bytes(esd);
  // The header is 5 bytes plus Cesd, so header - 5 is the width of Cesd. Adding the marker's 2
  // bytes to Lesd and taking off the header leaves the size of the entries.
  write_segment(out, J2K_MS_ESD, {{header - 5, esd->Cesd}, {1, esd->Pesd}}, esd->Lesd + 2 - header, ESD_FILLER);
}
