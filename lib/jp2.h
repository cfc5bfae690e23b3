// The JP2 file format: the JP2 coder, which wraps the codestream coder in the
// boxes of ISO/IEC 15444-1 Annex I, and the box reading and writing that the
// colour boxes and the JPIP index boxes share.
#ifndef TARNWICK_JP2_H
#define TARNWICK_JP2_H

#include <cstdint>
#include <initializer_list>

#include "cio.h"
#include "tarnwick.h"

struct j2k_codec;

// Box types: the four characters as one big-endian value.
constexpr uint32_t jp2_box_type(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint8_t>(name[3]);
}

constexpr uint32_t JP2_JP = 0x6a502020;
constexpr uint32_t JP2_FTYP = jp2_box_type("ftyp");
constexpr uint32_t JP2_JP2H = jp2_box_type("jp2h");
constexpr uint32_t JP2_IHDR = jp2_box_type("ihdr");
constexpr uint32_t JP2_BPCC = jp2_box_type("bpcc");
constexpr uint32_t JP2_COLR = jp2_box_type("colr");
constexpr uint32_t JP2_JP2C = jp2_box_type("jp2c");
constexpr uint32_t JP2_PCLR = jp2_box_type("pclr");
constexpr uint32_t JP2_CMAP = jp2_box_type("cmap");
constexpr uint32_t JP2_CDEF = jp2_box_type("cdef");
constexpr uint32_t JP2_IPTR = jp2_box_type("iptr");
constexpr uint32_t JP2_FIDX = jp2_box_type("fidx");
constexpr uint32_t JP2_PRXY = jp2_box_type("prxy");
constexpr uint32_t JP2_CIDX = jp2_box_type("cidx");
constexpr uint32_t JP2_BRAND = jp2_box_type("jp2 ");

// The bits-per-component value of one component: precision - 1, plus 128 when signed.
struct jp2_comp {
  uint32_t bpcc;
};

// A box header as read: the whole box's length, its type and the stream
// position of its first byte; its contents run from header_end to
// init_pos + length.
struct jp2_box {
  uint32_t length;
  uint32_t type;
  int32_t init_pos;
  int32_t header_end;
};

// The JP2 coder, one per codec handle.
struct jp2_codec {
  tkw_codec *codec;
  j2k_codec *j2k;
  uint32_t width;
  uint32_t height;
  uint32_t numcomps;
  uint32_t bpc;
  uint32_t compression_type;
  uint32_t colorspace_unknown;
  uint32_t ipr;
  uint32_t colr_method;
  uint32_t colr_approx;
  uint32_t enumcs;
  uint32_t colr_precedence;
  uint32_t brand;
  uint32_t minversion;
  uint32_t numcl;
  uint32_t *cl;
  jp2_comp *comps;
  int32_t codestream_offset;
  int32_t codestream_length;
  int32_t jpip_on;
  int32_t ignore_pclr_cmap_cdef;
};

jp2_codec *jp2_decoder_create(tkw_codec *codec);
void jp2_decoder_destroy(jp2_codec *jp2);
void jp2_decoder_setup(jp2_codec *jp2, tkw_decoder_params *params);
// A new image, or null after the reason was reported.
tkw_image *jp2_decode(jp2_codec *jp2, tkw_stream *stream, tkw_codestream_info *cstr_info);

jp2_codec *jp2_encoder_create(tkw_codec *codec);
void jp2_encoder_destroy(jp2_codec *jp2);
void jp2_encoder_setup(jp2_codec *jp2, tkw_encoder_params *params, tkw_image *image);
// 1 when the whole file was written, 0 after the reason was reported.
int jp2_encode(jp2_codec *jp2, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info);

// Reads the box header at the stream position. The box must lie between its
// header's end and limit (a stream position); LBox 0 runs to limit, LBox 1
// takes its length from XLBox. 0 after an error message when it does not.
int jp2_read_boxhdr(tkw_codec *codec, tkw_stream *stream, int32_t limit, jp2_box *box);

// count zeroed records from the memory helpers, or null (also for a count
// below 1 or beyond what one block holds).
template <typename T>
T *jp2_calloc(int64_t count) {
  if (count <= 0 || count > INT32_MAX) return nullptr;
  return static_cast<T *>(qrlmem_calloc(static_cast<int32_t>(count), sizeof(T)));
}

// One big-endian field of a box: its value and its bytes.
struct jp2_field {
  int64_t value;
  int bytes;
};

// Writes the fields in order.
inline void jp2_write_fields(tkw_stream *stream, std::initializer_list<jp2_field> fields) {
  for (const jp2_field &field : fields) stream_write_value(stream, field.bytes, field.value);
}

// Writes the header of a box that another box points at: LBox and TBox.
void jp2_write_box_header(tkw_stream *stream, int32_t length, uint32_t type);

// Writes a box of the type at the stream position: LBox as a length field
// filled in once write_body has written the contents, TBox, the contents;
// the stream is left behind the box. Returns the box's length, or 0 when the
// stream is full (the stream has reported it and marked the failure).
template <typename Body>
int32_t jp2_write_box(tkw_stream *stream, uint32_t type, Body write_body) {
  const stream_length_field lbox = stream_begin_length(stream, 4);
  stream_write_value(stream, 4, type);
  write_body();
  const int32_t length = stream_end_length(stream, lbox);
  return stream->write_failed ? 0 : length;
}

#endif
