// Error-protection marker segments written by the encoder: the EPB, EPC and
// ESD records, the protection codes they carry and their byte layout.
#ifndef TARNWICK_JPWL_SEGMENTS_H
#define TARNWICK_JPWL_SEGMENTS_H

#include <cstdint>

#include "j2k.h"

// Marker, Lepb, Depb, LDPepb and Pepb: the bytes every EPB begins with, which
// its pre data always include.
constexpr int32_t JPWL_EPB_OWN_BYTES = 13;
constexpr uint16_t JPWL_EPC_LENGTH = 9;
// Largest value of a 16-bit segment length field.
constexpr int64_t JPWL_MAX_SEGMENT_LENGTH = 65535;
constexpr int32_t JPWL_RS_POST_K = 32;  // message bytes of the RS(n, 32) post-data codes

// A shortened Reed-Solomon code RS(n, k) over bytes.
struct jpwl_rs_code {
  int32_t n;
  int32_t k;
};

// The code that protects an EPB's pre data, by its place: the first EPB of
// the main header (tile -1), the first of a tile-part header, any other.
jpwl_rs_code jpwl_pre_data_code(int32_t tile, int32_t index);

struct jpwl_epb_record {
  int32_t tile;    // -1 for the main header
  int32_t method;  // tkw_jpwl_protection of the post data
  int32_t k_pre, n_pre;
  uint32_t pre_length;  // bytes before the segment, without its own 13
  int32_t k_post, n_post;
  uint32_t post_length;
  uint16_t Lepb;
  uint8_t Depb;
  uint32_t LDPepb;
  uint32_t Pepb;
};

struct jpwl_epc_record {
  int32_t esd_on, red_on, epb_on, info_on;
  uint16_t Lepc;
  uint16_t Pcrc;
  uint32_t DL;
  uint8_t Pepc;
};

struct jpwl_esd_record {
  uint8_t addressing;    // tkw_jpwl_addressing
  uint8_t address_size;  // bytes: 0, 2 or 4
  uint8_t method;        // tkw_jpwl_sensitivity
  uint8_t value_size;    // bytes: 1 or 2
  uint16_t Lesd;
  uint16_t Cesd;
  uint8_t Pesd;
  int32_t numcomps;  // components of the image being coded
  int32_t tile;      // -1 for the main header
  int32_t value_count;
  int32_t entry_size;  // bytes per entry
};

// Records, each made with the memory helpers and owned by the caller, or null
// after an error message (refused setting, failed allocation, or a segment
// whose length would not fit its 16-bit field).
jpwl_epb_record *jpwl_epb_record_create(j2k_codec *j2k, int latest, int packed, int32_t tile, int32_t index,
                                        int32_t method, uint32_t pre_length, uint32_t post_length);
jpwl_epc_record *jpwl_epc_record_create(j2k_codec *j2k, int esd_on, int red_on, int epb_on, int info_on);
// Component -1 means all components; a value count of 0 is computed from the
// codestream index.
jpwl_esd_record *jpwl_esd_record_create(j2k_codec *j2k, int32_t component, uint8_t addressing, uint8_t address_size,
                                        uint8_t method, uint8_t value_size, int32_t tile, int32_t value_count);

// Parity bytes of the pre data of an EPB with the code and pre length: one
// codeword for every k bytes of the pre data and the EPB's own 13.
int64_t jpwl_pre_redundancy(jpwl_rs_code code, uint32_t pre_length);

// Redundancy bytes of an EPB's pre data and of its post data.
int64_t jpwl_epb_pre_redundancy(const jpwl_epb_record *epb);
int64_t jpwl_epb_post_redundancy(const jpwl_epb_record *epb);

// Bytes of the ESD segment before its entries: marker, Lesd, Cesd and Pesd.
int32_t jpwl_esd_header_bytes(const jpwl_esd_record *esd);

// Write a segment at the stream's position: the EPB with its data field
// zeroed, the EPC as recorded, the ESD with its entries filled with 0xAA
// until the sensitivity values are written.
void jpwl_write_epb(const jpwl_epb_record *epb, tkw_stream *out);
void jpwl_write_epc(const jpwl_epc_record *epc, tkw_stream *out);
void jpwl_write_esd(const jpwl_esd_record *esd, tkw_stream *out);

// Stores value in n bytes at out, most significant first.
void jpwl_put_be(uint8_t *out, int n, uint64_t value);

#endif
