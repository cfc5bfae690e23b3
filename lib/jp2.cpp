// The JP2 coder: reading the signature, file-type and header boxes, finding
// the contiguous-codestream box and decoding the codestream inside it;
// writing the same boxes around the codestream encoder's output, and, when
// asked, the JPIP index boxes behind it.
//
// Every box header is checked against the bytes left in the box around it
// before its contents are read, so no reader leaves its box and every walk
// over boxes moves forward by at least a header each step.
#include "jp2.h"

#include <cstring>

#include "cio.h"
#include "event.h"
#include "j2k.h"
#include "jp2_color.h"
#include "jpip.h"

namespace {

constexpr uint32_t JP2_MAGIC = 0x0d0a870a;
constexpr int32_t MAX_COMPONENTS = 16384;
constexpr uint32_t BPC_DIFFERS = 255;
constexpr uint32_t COMPRESSION_TYPE = 7;
constexpr uint32_t METH_ENUMERATED = 1;
constexpr uint32_t METH_ICC = 2;
constexpr uint32_t ENUMCS_SRGB = 16;
constexpr uint32_t ENUMCS_GRAY = 17;
constexpr uint32_t ENUMCS_SYCC = 18;
// An 8-byte box header and the two 8-byte fields of write_iptr make 24. The length must match what
// write_iptr writes, because write_codestream_and_index skips this many bytes before the
// codestream box and the pointer box is put there later.
constexpr int32_t IPTR_LENGTH = 24;
// The boxes in front of the codestream, apart from one byte per component
// of the bits-per-component box.
constexpr int64_t HEADER_BOXES_BYTES = 12 + 20 + 8 + 22 + 8 + 15 + IPTR_LENGTH;

int32_t position_of(tkw_stream *stream) { return tkw_get_stream_position(stream); }

// Positions are byte offsets from the start of the stream's data, so this is the limit handed to
// jp2_read_boxhdr for top-level boxes.
int32_t data_end(tkw_stream *stream) { return static_cast<int32_t>(stream->end - stream->start); }

// The length counts the box's own header, so it is added to init_pos and not to header_end.
// jp2_read_boxhdr has already held the length to the bytes left, so the sum stays within the limit
// it was given.
int32_t box_end(const jp2_box &box) { return box.init_pos + static_cast<int32_t>(box.length); }

// Works for 8-byte and 16-byte headers alike, since header_end lies behind whichever was read: a
// box of 20 bytes with a short header has 12 bytes of contents.
int32_t contents_length(const jp2_box &box) { return box_end(box) - box.header_end; }

// Returns 0, the failure value of the readers, so a caller can report and give up in one
// statement. The text goes through "%s", so a percent sign in it is not taken as a format.
int fail_with(tkw_codec *codec, const char *text) {
  event_message(codec, TKW_EVENT_ERROR, "%s", text);
  return 0;
}

// ---------------------------------------------------------------- reading

int jp2_read_jp(jp2_codec *jp2, tkw_stream *stream) {
  jp2_box box{};
  if (!jp2_read_boxhdr(jp2->codec, stream, data_end(stream), &box)) return 0;
  if (box.type != JP2_JP) return fail_with(jp2->codec, "Expected JP Marker\n");
  // Tested before the value is read so that the read stays inside the box. The position test
  // further down then turns away a box with more than these four bytes.
  if (contents_length(box) < 4) return fail_with(jp2->codec, "Error with JP Box size\n");
  if (stream_read_value(stream, 4) != JP2_MAGIC) return fail_with(jp2->codec, "Error with JP Marker\n");
  if (position_of(stream) != box_end(box)) return fail_with(jp2->codec, "Error with JP Box size\n");
  return 1;
}

int jp2_read_ftyp(jp2_codec *jp2, tkw_stream *stream) {
  jp2_box box{};
  if (!jp2_read_boxhdr(jp2->codec, stream, data_end(stream), &box)) return 0;
  if (box.type != JP2_FTYP) return fail_with(jp2->codec, "Expected FTYP Marker\n");
  const int32_t length = contents_length(box);
  // Brand and minor version take 8 bytes and the list behind them has 4-byte entries. A box of 20
  // bytes has 12 bytes of contents, which gives (12 - 8) / 4 = 1 entry; contents of 10 bytes are
  // refused.
  if (length < 8 || length % 4 != 0) return fail_with(jp2->codec, "Error with FTYP Box\n");
  jp2->brand = stream_read_value(stream, 4);
  jp2->minversion = stream_read_value(stream, 4);
  jp2->numcl = static_cast<uint32_t>((length - 8) / 4);
  // Releases the list of an earlier read or set-up, since the record owns one list at a time. An
  // empty list is kept as a null pointer with numcl 0.
  qrlmem_free(jp2->cl);
  jp2->cl = jp2->numcl > 0 ? jp2_calloc<uint32_t>(jp2->numcl) : nullptr;
  if (jp2->numcl > 0 && jp2->cl == nullptr) return fail_with(jp2->codec, "Out of memory\n");
  for (uint32_t i = 0; i < jp2->numcl; ++i) jp2->cl[i] = stream_read_value(stream, 4);
  return 1;
}

// The limit is the end of the enclosing header box, so an image header that claims to reach past
// it is refused by jp2_read_boxhdr.
int jp2_read_ihdr(jp2_codec *jp2, tkw_stream *stream, int32_t limit) {
  jp2_box box{};
  if (!jp2_read_boxhdr(jp2->codec, stream, limit, &box)) return 0;
  if (box.type != JP2_IHDR) return fail_with(jp2->codec, "Expected IHDR Marker\n");
  // The fields below add up to exactly this: 4 + 4 + 2 + 1 + 1 + 1 + 1 = 14. Reading them
  // therefore leaves the stream at the end of the box.
  if (contents_length(box) != 14) return fail_with(jp2->codec, "Error with IHDR Box\n");
  jp2->height = stream_read_value(stream, 4);
  jp2->width = stream_read_value(stream, 4);
  jp2->numcomps = stream_read_value(stream, 2);
  jp2->bpc = stream_read_value(stream, 1);
  jp2->compression_type = stream_read_value(stream, 1);
  jp2->colorspace_unknown = stream_read_value(stream, 1);
  jp2->ipr = stream_read_value(stream, 1);
  // The two-byte field can hold up to 65535, so the count is bounded before it sizes the component
  // array. Later readers rely on at least one component being there.
  if (jp2->numcomps < 1 || jp2->numcomps > MAX_COMPONENTS) return fail_with(jp2->codec, "Error with IHDR Box\n");
  qrlmem_free(jp2->comps);
  jp2->comps = jp2_calloc<jp2_comp>(jp2->numcomps);
  if (jp2->comps == nullptr) return fail_with(jp2->codec, "Out of memory\n");
  return 1;
}

int jp2_read_bpcc(jp2_codec *jp2, tkw_stream *stream, const jp2_box &box) {
  // One byte per component, so equal counts keep the loop inside both the box and the comps array.
  // This needs numcomps and comps from the image header, which is why that box is read first.
  if (contents_length(box) != static_cast<int32_t>(jp2->numcomps)) return fail_with(jp2->codec, "Error with BPCC Box\n");
  for (uint32_t i = 0; i < jp2->numcomps; ++i) jp2->comps[i].bpcc = stream_read_value(stream, 1);
  return 1;
}

// The ICC profile is the rest of the box, kept by the colour data.
int read_icc_profile(jp2_codec *jp2, tkw_stream *stream, const jp2_box &box, jp2_color *color) {
  // The method, precedence and approximation bytes have been consumed by now, so contents of 563
  // bytes leave a profile of 560.
  const int32_t length = box_end(box) - position_of(stream);
  // An empty profile is accepted, and the colour data then keeps no profile pointer.
  if (length == 0) return 1;
  auto *profile = static_cast<uint8_t *>(qrlmem_malloc(length));
  if (profile == nullptr) return fail_with(jp2->codec, "Out of memory\n");
  std::memcpy(profile, stream_current_pointer(stream), static_cast<size_t>(length));
  stream_skip(stream, length);
  color->icc_profile = profile;
  color->icc_profile_length = length;
  return 1;
}

// 1 accepted, 0 declined; the first acceptable colr box wins, and
// only an accepted one sets the record's colour fields.
int jp2_read_colr(jp2_codec *jp2, tkw_stream *stream, const jp2_box &box, jp2_color *color) {
  // A later colr box is declined without a message and without reading its contents; the walk in
  // jp2_read_jp2h seeks past it.
  if (color->has_colr) return 0;
  if (contents_length(box) < 3) return fail_with(jp2->codec, "Error with COLR box size\n");
  const uint32_t method = stream_read_value(stream, 1);
  const uint32_t precedence = stream_read_value(stream, 1);
  const uint32_t approx = stream_read_value(stream, 1);
  uint32_t enumcs = 0;
  // An enumerated box with 7 bytes of contents yields its colour space number. One with just 3
  // bytes is accepted with enumcs 0, while 4 to 6 bytes, or more than 7, leave unread bytes and
  // are declined by the position test below.
  if (method == METH_ENUMERATED && contents_length(box) >= 7) enumcs = stream_read_value(stream, 4);
  if (method == METH_ICC && !read_icc_profile(jp2, stream, box, color)) return 0;
  if (position_of(stream) != box_end(box)) return fail_with(jp2->codec, "Error with COLR Box\n");
  jp2->colr_method = method;
  jp2->colr_precedence = precedence;
  jp2->colr_approx = approx;
  jp2->enumcs = enumcs;
  color->has_colr = 1;
  return 1;
}

// Reads one box of the header box; false when the header box fails.
bool read_header_sub_box(jp2_codec *jp2, tkw_stream *stream, const jp2_box &box, jp2_color *color, bool *bpcc_read) {
  const bool colour_boxes = !jp2->ignore_pclr_cmap_cdef;
  switch (box.type) {
    case JP2_BPCC: *bpcc_read = true; return jp2_read_bpcc(jp2, stream, box) != 0;
    // The result is dropped on purpose of the walk: a declined colr box does not fail the header
    // box, and a later one can still be accepted. jp2_read_jp2h checks at the end that one was.
    case JP2_COLR: jp2_read_colr(jp2, stream, box, color); return true;
    // A negative result fails the header box, while zero or more lets the walk go on. With
    // ignore_pclr_cmap_cdef set the box counts as read although its contents are untouched, and
    // the caller's seek passes over them.
    case JP2_PCLR: return !colour_boxes || jp2_read_pclr(jp2, stream, &box, color) >= 0;
    case JP2_CMAP: return !colour_boxes || jp2_read_cmap(jp2, stream, &box, color) >= 0;
    case JP2_CDEF: return !colour_boxes || jp2_read_cdef(jp2, stream, &box, color) >= 0;
    // Other types are skipped, a second image header among them, so numcomps and the size of comps
    // stay fixed during the walk.
    default: return true;
  }
}

// Skips the top-level boxes in front of the header box.
int find_header_box(jp2_codec *jp2, tkw_stream *stream, jp2_box *box) {
  while (position_of(stream) < data_end(stream)) {
    if (!jp2_read_boxhdr(jp2->codec, stream, data_end(stream), box)) return 0;
    if (box->type == JP2_JP2H) return 1;
    // The header box has to come before the codestream, so reaching the codestream box first ends
    // the search.
    if (box->type == JP2_JP2C) return fail_with(jp2->codec, "Expected JP2H Marker\n");
    stream_seek(stream, box_end(*box));
  }
  return 0;
}

// The image header first, then the other boxes of the header box in any
// order; a bits-per-component box is needed when BPC says the depths differ.
int jp2_read_jp2h(jp2_codec *jp2, tkw_stream *stream, jp2_color *color) {
  jp2_box header{};
  // The search leaves the stream just behind the header box's own header, where the image header
  // must begin. The end of the header box, not the end of the data, bounds what is read from here
  // on.
  if (!find_header_box(jp2, stream, &header) || !jp2_read_ihdr(jp2, stream, box_end(header))) return 0;
  bool bpcc_read = false;
  // One to seven stray bytes at the end of the header box fail it, because jp2_read_boxhdr needs
  // at least 8.
  while (position_of(stream) < box_end(header)) {
    jp2_box box{};
    if (!jp2_read_boxhdr(jp2->codec, stream, box_end(header), &box) ||
        !read_header_sub_box(jp2, stream, box, color, &bpcc_read))
      return 0;
    // Sub-boxes may have been skipped or declined with their contents partly read, so the position
    // is set from the box's length instead of trusting where the reader stopped.
    stream_seek(stream, box_end(box));
  }
  if (jp2->bpc == BPC_DIFFERS && !bpcc_read) return fail_with(jp2->codec, "Expected BPCC Marker\n");
  if (!color->has_colr) return fail_with(jp2->codec, "No colour box (colr) in the JP2 header box\n");
  // Done after the walk because the palette, mapping and colour boxes may come in any order. The
  // stream now stands at the end of the header box, where jp2_find_jp2c carries on.
  return jp2_attach_cmap(jp2, color);
}

int jp2_find_jp2c(jp2_codec *jp2, tkw_stream *stream) {
  while (position_of(stream) < data_end(stream)) {
    jp2_box box{};
    if (!jp2_read_boxhdr(jp2->codec, stream, data_end(stream), &box)) return 0;
    if (box.type == JP2_JP2C) {
      // The offset is that of the first codestream byte, behind the box header, and the length
      // leaves the header out. A box of 1000 bytes at position 77 with a short header gives offset
      // 85 and length 992.
      jp2->codestream_offset = box.header_end;
      jp2->codestream_length = contents_length(box);
      return 1;
    }
    stream_seek(stream, box_end(box));
  }
  return fail_with(jp2->codec, "Expected JP2C Marker\n");
}

int read_structure(jp2_codec *jp2, tkw_stream *stream, jp2_color *color) {
  // The order matters: each reader starts where the one before it stopped, and the first failure
  // ends the chain.
  return jp2_read_jp(jp2, stream) && jp2_read_ftyp(jp2, stream) && jp2_read_jp2h(jp2, stream, color) &&
         jp2_find_jp2c(jp2, stream);
}

// Decodes the codestream through a stream that ends with the
// contiguous-codestream box; positions stay file positions.
tkw_image *decode_codestream_box(jp2_codec *jp2, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  // The copy shares the data bytes but has its own end, so bytes of boxes behind the codestream
  // lie outside it. The start is left as it is, which keeps positions counted from the start of
  // the file.
  tkw_stream box_stream = *stream;
  box_stream.length = jp2->codestream_offset + jp2->codestream_length;
  box_stream.end = stream->start + box_stream.length;
  box_stream.current = stream->start + jp2->codestream_offset;
  tkw_image *image = j2k_decode_codestream(jp2->j2k, &box_stream, cstr_info);
  stream->current = box_stream.current;
  // The copy is a local that is gone after the return, so the inner codec is pointed back at the
  // caller's stream, whose position has been moved to where decoding stopped.
  jp2->j2k->stream = stream;
  return image;
}

// ---------------------------------------------------------------- writing

void write_jp(tkw_stream *stream) {
  jp2_write_box(stream, JP2_JP, [&] { stream_write_value(stream, 4, JP2_MAGIC); });
}

void jp2_write_ftyp(jp2_codec *jp2, tkw_stream *stream) {
  jp2_write_box(stream, JP2_FTYP, [&] {
    jp2_write_fields(stream, {{jp2->brand, 4}, {jp2->minversion, 4}});
    for (uint32_t i = 0; i < jp2->numcl; ++i) stream_write_value(stream, 4, jp2->cl[i]);
  });
}

void jp2_write_ihdr(jp2_codec *jp2, tkw_stream *stream) {
  jp2_write_box(stream, JP2_IHDR, [&] {
    jp2_write_fields(stream, {{jp2->height, 4},
                              {jp2->width, 4},
                              {jp2->numcomps, 2},
                              {jp2->bpc, 1},
                              {jp2->compression_type, 1},
                              {jp2->colorspace_unknown, 1},
                              {jp2->ipr, 1}});
  });
}

void write_bpcc(jp2_codec *jp2, tkw_stream *stream) {
  jp2_write_box(stream, JP2_BPCC, [&] {
    for (uint32_t i = 0; i < jp2->numcomps; ++i) stream_write_value(stream, 1, jp2->comps[i].bpcc);
  });
}

void jp2_write_colr(jp2_codec *jp2, tkw_stream *stream) {
  jp2_write_box(stream, JP2_COLR, [&] {
    jp2_write_fields(stream, {{jp2->colr_method, 1}, {jp2->colr_precedence, 1}, {jp2->colr_approx, 1}, {jp2->enumcs, 4}});
  });
}

void write_jp2h(jp2_codec *jp2, tkw_stream *stream) {
  jp2_write_box(stream, JP2_JP2H, [&] {
    jp2_write_ihdr(jp2, stream);
    // The same condition under which jp2_read_jp2h demands this box, so the written header box can
    // be read back.
    if (jp2->bpc == BPC_DIFFERS) write_bpcc(jp2, stream);
    jp2_write_colr(jp2, stream);
  });
}

// The contiguous-codestream box around the codestream encoder's output; 0
// when the codestream could not be written.
int jp2_write_jp2c(jp2_codec *jp2, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  // Set from inside the callback, because the value jp2_write_box returns is not the encoder's
  // result.
  int encoded = 0;
  const int32_t start = position_of(stream);
  jp2_write_box(stream, JP2_JP2C, [&] { encoded = j2k_encode_codestream(jp2->j2k, stream, image, cstr_info); });
  if (!encoded) return fail_with(jp2->codec, "Failed to encode image\n");
  // The 8 is the short box header. Without JPIP boxes and with equal component depths, the boxes
  // in front take 12 + 20 + 45 = 77 bytes, so in a stream written from position 0 the codestream
  // begins at 85.
  jp2->codestream_offset = start + 8;
  jp2->codestream_length = position_of(stream) - jp2->codestream_offset;
  return 1;
}

// The file index: one proxy box pointing at the codestream box and at the
// codestream index box.
int32_t jp2_write_prxy(jp2_codec *jp2, tkw_stream *stream, int32_t cidx_start, int32_t cidx_length) {
  return jp2_write_box(stream, JP2_FIDX, [&] {
    jp2_write_box(stream, JP2_PRXY, [&] {
      // The stored offset and length describe the codestream without its header, so 8 is taken off
      // one and added to the other to describe the whole box. The length and type pair repeats
      // that box's header, and the single byte counts the one index entry that follows.
      jp2_write_fields(stream, {{jp2->codestream_offset - 8, 8}, {jp2->codestream_length + 8, 4}, {JP2_JP2C, 4}, {1, 1},
                                {cidx_start, 8}, {cidx_length, 4}, {JP2_CIDX, 4}});
    });
  });
}

void write_iptr(tkw_stream *stream, int32_t fidx_start, int32_t fidx_length) {
  jp2_write_box(stream, JP2_IPTR, [&] { jp2_write_fields(stream, {{fidx_start, 8}, {fidx_length, 8}}); });
}

// The codestream index box and the file index box behind the codestream,
// then the pointer box in the room left for it at iptr_start.
int write_jpip_boxes(jp2_codec *jp2, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info,
                     int32_t iptr_start) {
  // The boxes are written in the order in which their positions become known: the proxy box needs
  // the place and length of the codestream index, and the pointer box needs those of the file
  // index.
  const int32_t cidx_start = position_of(stream);
  const int32_t cidx_length = cidx_write(jp2->codestream_offset, stream, image, cstr_info, jp2->codestream_length,
                                         jp2->j2k->cp);
  const int32_t fidx_start = position_of(stream);
  // The proxy fields take 33 bytes, and the two 8-byte box headers around them bring the file
  // index to 49, which fits in the 64 asked for.
  if (!stream_reserve(stream, 64)) return 0;
  const int32_t fidx_length = jp2_write_prxy(jp2, stream, cidx_start, cidx_length);
  const int32_t end = position_of(stream);
  stream_seek(stream, iptr_start);
  write_iptr(stream, fidx_start, fidx_length);
  // Puts the position back behind the file index, so that it does not stay in the middle of the
  // output after the pointer box is filled in.
  stream_seek(stream, end);
  // The writes above return no status of their own, so the stream's failure flag is looked at
  // once, at the end.
  return stream->write_failed == 0;
}

// The codestream box, and the JPIP boxes around it when asked; an encode
// without a caller's index uses one of its own for the JPIP boxes.
int write_codestream_and_index(jp2_codec *jp2, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  if (!jp2->jpip_on) return jp2_write_jp2c(jp2, stream, image, cstr_info);
  tkw_codestream_info own_index{};
  tkw_codestream_info *index = cstr_info != nullptr ? cstr_info : &own_index;
  const int32_t iptr_start = position_of(stream);
  // Leaves a gap for the pointer box, whose contents are unknown until the file index has been
  // written. jp2_encode has counted these bytes in its reservation.
  stream_skip(stream, IPTR_LENGTH);
  // The codestream must come first: it sets codestream_offset and codestream_length and is given
  // the index that the JPIP boxes are then built from. If it fails, no JPIP box is written.
  const int written = jp2_write_jp2c(jp2, stream, image, index) && write_jpip_boxes(jp2, stream, image, index, iptr_start);
  // Frees just the local index; a caller's index stays with the caller. When the caller supplied
  // one, this record is still in its zeroed state.
  tkw_free_codestream_info(&own_index);
  return written;
}

// EnumCS of the image's colour space; a colour space that needs more
// components than the image has, or none, is written as greyscale for one or
// two components and as sRGB for more.
uint32_t enumcs_of(const tkw_image *image) {
  const bool colour = image->numcomps >= 3;
  switch (image->color_space) {
    case TKW_COLOR_SPACE_GRAY: return ENUMCS_GRAY;
    case TKW_COLOR_SPACE_SYCC: return colour ? ENUMCS_SYCC : ENUMCS_GRAY;
    default: return colour ? ENUMCS_SRGB : ENUMCS_GRAY;
  }
}

uint32_t bpcc_of(const tkw_image_comp &comp) {
  // The low seven bits hold the depth less one and the top bit the sign: 8 bits unsigned gives 7,
  // and 12 bits signed gives 11 + 128 = 139.
  return static_cast<uint32_t>(comp.precision - 1) + (comp.is_signed ? 128u : 0u);
}

bool set_up_file_type(jp2_codec *jp2) {
  qrlmem_free(jp2->cl);
  jp2->cl = jp2_calloc<uint32_t>(1);
  if (jp2->cl == nullptr) return false;
  jp2->brand = JP2_BRAND;
  jp2->minversion = 0;
  // A single entry, the brand itself. HEADER_BOXES_BYTES counts 20 bytes for the file-type box on
  // this basis, so a longer list would need a larger sum there.
  jp2->numcl = 1;
  jp2->cl[0] = JP2_BRAND;
  return true;
}

bool set_up_image_header(jp2_codec *jp2, const tkw_image *image) {
  qrlmem_free(jp2->comps);
  jp2->comps = jp2_calloc<jp2_comp>(image->numcomps);
  if (jp2->comps == nullptr) return false;
  jp2->numcomps = static_cast<uint32_t>(image->numcomps);
  // Widened before the subtraction, so that corners far apart, such as a negative origin and a
  // large end, do not overflow 32 bits on the way.
  jp2->height = static_cast<uint32_t>(int64_t{image->y1} - image->y0);
  jp2->width = static_cast<uint32_t>(int64_t{image->x1} - image->x0);
  // Starts from the first component, which jp2_encoder_setup has made sure exists. Unsigned depths
  // 8, 8, 8 leave bpc at 7; depths 8, 8, 1 turn it into 255, and the per-component bytes then go
  // into their own box. A difference in sign alone has the same effect.
  jp2->bpc = bpcc_of(image->components[0]);
  for (int32_t i = 0; i < image->numcomps; ++i) {
    jp2->comps[i].bpcc = bpcc_of(image->components[i]);
    if (jp2->comps[i].bpcc != jp2->comps[0].bpcc) jp2->bpc = BPC_DIFFERS;
  }
  jp2->compression_type = COMPRESSION_TYPE;
  jp2->colorspace_unknown = 0;
  jp2->ipr = 0;
  return true;
}

// Shared by the decoder and the encoder, which differ in the inner codec they create. The record
// has to start zeroed, since the readers and the set-up free cl and comps before first assigning
// them.
jp2_codec *create_record(tkw_codec *codec, j2k_codec *(*create_inner)(tkw_codec *)) {
  auto *jp2 = jp2_calloc<jp2_codec>(1);
  if (jp2 == nullptr) return nullptr;
  jp2->codec = codec;
  jp2->j2k = create_inner(codec);
  if (jp2->j2k == nullptr) {
    qrlmem_free(jp2);
    return nullptr;
  }
  return jp2;
}

// The function passed must be the counterpart of the one given to create_record. The inner codec
// goes first because its pointer is held in the record; a null record is accepted.
void destroy_record(jp2_codec *jp2, void (*destroy_inner)(j2k_codec *)) {
  if (jp2 == nullptr) return;
  destroy_inner(jp2->j2k);
  qrlmem_free(jp2->comps);
  qrlmem_free(jp2->cl);
  qrlmem_free(jp2);
}

}  // namespace

// Reads a box header and checks it against limit, the position where the enclosing box or the data
// ends. On success the stream stands at header_end; on failure length and header_end are not set,
// so the box must not be used.
int jp2_read_boxhdr(tkw_codec *codec, tkw_stream *stream, int32_t limit, jp2_box *box) {
  box->init_pos = position_of(stream);
  const int64_t left = static_cast<int64_t>(limit) - box->init_pos;
  if (left < 8) return fail_with(codec, "Failed to read boxhdr\n");
  const uint32_t lbox = stream_read_value(stream, 4);
  box->type = stream_read_value(stream, 4);
  // Held in 64 bits so that a 32-bit length with its top bit set compares as a large number and
  // not as a negative one.
  int64_t header = 8, length = lbox;
  if (lbox == 1) {
    // A length field of 1 announces an 8-byte length behind the type, making the header 16 bytes.
    // Its upper half must be zero, and the lower half becomes the length.
    if (left < 16) return fail_with(codec, "Failed to read boxhdr\n");
    if (stream_read_value(stream, 4) != 0) return fail_with(codec, "Cannot handle box sizes higher than 2^32\n");
    header = 16;
    length = stream_read_value(stream, 4);
  } else if (lbox == 0) {
    // A length field of 0 means the box runs to the limit. For a box at 32 and a limit of 100 that
    // is 68 bytes, header included.
    length = left;
  }
  // Lengths 2 to 7 fail the first test, which also guarantees that a walk seeking to box_end moves
  // forward. The second test keeps the casts to 32 bits below within range.
  if (length < header || length > left) {
    event_message(codec, TKW_EVENT_ERROR, "Box of type %.8x at %d has a length of %u bytes: it needs %d to %d\n",
                  box->type, box->init_pos, static_cast<uint32_t>(length), static_cast<int>(header),
                  static_cast<int>(left));
    return 0;
  }
  box->length = static_cast<uint32_t>(length);
  box->header_end = box->init_pos + static_cast<int32_t>(header);
  return 1;
}

// Writes the short 8-byte form, and length must include those 8 bytes, as box_end expects on
// reading.
void jp2_write_box_header(tkw_stream *stream, int32_t length, uint32_t type) {
  stream_write_value(stream, 4, length);
  stream_write_value(stream, 4, type);
}

jp2_codec *jp2_decoder_create(tkw_codec *codec) { return create_record(codec, j2k_decoder_create); }

void jp2_decoder_destroy(jp2_codec *jp2) { destroy_record(jp2, j2k_decoder_destroy); }

void jp2_decoder_setup(jp2_codec *jp2, tkw_decoder_params *params) {
  if (jp2 == nullptr || params == nullptr) return;
  j2k_decoder_setup(jp2->j2k, params);
  // Makes read_header_sub_box pass over the palette, component mapping and channel definition
  // boxes.
  jp2->ignore_pclr_cmap_cdef = (params->flags & TKW_IGNORE_PCLR_CMAP_CDEF) ? 1 : 0;
}

tkw_image *jp2_decode(jp2_codec *jp2, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  if (jp2 == nullptr || stream == nullptr) return nullptr;
  jp2_color color{};
  if (!read_structure(jp2, stream, &color)) {
    event_message(jp2->codec, TKW_EVENT_ERROR, "Failed to decode jp2 structure\n");
    // Reading may have stored a profile or other colour data before it failed, so the colour data
    // is released on this path and on the failed decode below.
    jp2_release_color(&color);
    return nullptr;
  }
  tkw_image *image = decode_codestream_box(jp2, stream, cstr_info);
  if (image == nullptr) {
    event_message(jp2->codec, TKW_EVENT_ERROR, "Failed to decode J2K image\n");
    jp2_release_color(&color);
    return nullptr;
  }
  if (!jp2_apply_color(jp2, image, &color)) {
    // The caller gets either an image with its colour data applied or null, so the decoded image
    // is destroyed here when that last step fails.
    tkw_destroy_image(image);
    return nullptr;
  }
  return image;
}

jp2_codec *jp2_encoder_create(tkw_codec *codec) { return create_record(codec, j2k_encoder_create); }

void jp2_encoder_destroy(jp2_codec *jp2) { destroy_record(jp2, j2k_encoder_destroy); }

void jp2_encoder_setup(jp2_codec *jp2, tkw_encoder_params *params, tkw_image *image) {
  if (jp2 == nullptr || params == nullptr || image == nullptr) return;
  // Cleared before anything can fail. This function returns nothing, so a null comps is how
  // jp2_encode learns that the set-up did not complete.
  qrlmem_free(jp2->comps);
  jp2->comps = nullptr;
  if (image->numcomps < 1 || image->numcomps > MAX_COMPONENTS || image->components == nullptr) {
    fail_with(jp2->codec, "Invalid number of components specified while setting up JP2 encoder\n");
    return;
  }
  j2k_encoder_setup(jp2->j2k, params, image);
  // The file type is set up first, so if its allocation fails comps is still null and a later
  // encode is refused.
  if (!set_up_file_type(jp2) || !set_up_image_header(jp2, image)) {
    fail_with(jp2->codec, "Out of memory\n");
    return;
  }
  jp2->colr_method = METH_ENUMERATED;
  jp2->colr_precedence = 0;
  jp2->colr_approx = 0;
  jp2->enumcs = enumcs_of(image);
  jp2->jpip_on = params->jpip_index_on;
}

int jp2_encode(jp2_codec *jp2, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  if (jp2 == nullptr || stream == nullptr || image == nullptr) return 0;
  if (jp2->comps == nullptr || jp2->cl == nullptr)
    return fail_with(jp2->codec, "Cannot encode: the encoder was not set up for this image\n");
  // Room for the boxes in front of the codestream is secured before the first write. The fixed
  // part is 109 bytes, the pointer box included, so three components ask for 112.
  if (!stream_reserve(stream, HEADER_BOXES_BYTES + jp2->numcomps)) return 0;
  write_jp(stream);
  jp2_write_ftyp(jp2, stream);
  write_jp2h(jp2, stream);
  // Success needs both the encoder's result and a clean failure flag, since the header box writers
  // above return nothing.
  return write_codestream_and_index(jp2, stream, image, cstr_info) && stream->write_failed == 0;
}
