// Marker segments: the writers' bytes for real parameter sets, write-then-read
// round trips through the coding parameters, the readers' repairs with error
// correction on, and a table of hostile header fields that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cio.h"
#include "image.h"
#include "j2k.h"
#include "j2k_marker_table.h"
#include "platform/os2.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

using ByteVector = std::vector<uint8_t>;

// Big-endian byte builder for hand-made segments.
struct Bytes {
  // Grows by appending through the methods below. They return the object itself, so a segment is
  // written as one chain, and v is read at the end of it.
  ByteVector v;
  // Keeps the low eight bits of x and drops the rest, so the wider writers can pass unmasked
  // values.
  Bytes &u8(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  // High byte first. The cast in u8 strips what the shift leaves above: 0x012c appends 01, then
  // 2c.
  Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
  Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
  // The other vector must not be v itself, because a vector's range insert may not take iterators
  // into the vector it changes.
  Bytes &add(const ByteVector &other) {
    v.insert(v.end(), other.begin(), other.end());
    return *this;
  }
};

// An image of `numcomps` 8-bit unsigned components of w x h samples.
tkw_image *make_image(int numcomps, int w, int h) {
  // Value-initialised entries, then a full reset in the loop, so fields not named there are zero,
  // which leaves the samples unsigned.
  std::vector<tkw_image_comp_params> params(static_cast<size_t>(numcomps));
  for (auto &p : params) {
    p = {};
    // With a subsampling of 1 in both directions a component has as many samples as the image
    // area, so w and h serve for both.
    p.subsampling_x = p.subsampling_y = 1;
    p.width = w;
    p.height = h;
    p.precision = p.bits_per_pixel = 8;
  }
  tkw_image *image = tkw_create_image(numcomps, params.data(), TKW_COLOR_SPACE_UNSPECIFIED);
  // The image area's far corner is set by hand. It is what the SIZ writer emits as Xsiz and Ysiz,
  // so an image without it would not give the 64 and 48 that the first writer test expects.
  image->x1 = w;
  image->y1 = h;
  return image;
}

// A set-up encoder writing into its own stream.
struct Encoder {
  // The codec holds pointers into this object (the log, the codec itself and info), and the
  // destructor releases the raw pointers, so an Encoder must stay where it was built and must not
  // be copied.
  MessageLog log;
  tkw_codec codec{};
  tkw_image *image = nullptr;
  tkw_stream *stream = nullptr;
  tkw_codestream_info info{};

  // Starts from the library's defaults, narrows them to one layer with rate 0, and switches the
  // component transform on for exactly three components. configure runs after that and before
  // setup, so a test can override these choices as well as the defaults.
  Encoder(int numcomps, int w, int h, const std::function<void(tkw_encoder_params &)> &configure = {}) {
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    params.num_layers = 1;
    params.layer_rates[0] = 0;
    params.use_mct = numcomps == 3 ? 1 : 0;
    // An empty std::function throws when called, and callers such as the Default round-trip case
    // pass one.
    if (configure) configure(params);
    image = make_image(numcomps, w, h);
    codec.codec_format = TKW_CODEC_J2K;
    log.attach(&codec);
    codec.j2k = j2k_encoder_create(&codec);
    j2k_encoder_setup(codec.j2k, &params, image);
    stream = tkw_open_stream(&codec, nullptr, 0);
    // The segment writers receive nothing but the j2k codec, so the image, the stream and the
    // index they work with have to be hung on it before the first write.
    codec.j2k->image = image;
    codec.j2k->stream = stream;
    codec.j2k->cstr_info = &info;
  }
  // Releases what the constructor made, with the stream and the codec going before the image they
  // were pointed at. Pointers to a test's own locals must be taken out of the codec before this
  // runs.
  ~Encoder() {
    tkw_close_stream(stream);
    j2k_encoder_destroy(codec.j2k);
    tkw_destroy_image(image);
    tkw_free_codestream_info(&info);
  }
  j2k_codec *j2k() const { return codec.j2k; }
  // Parameters of tile 0, which stand for the main header's values when a test compares what was
  // written with what was read.
  j2k_tile_coding_params &tcp() const { return j2k()->cp->tcps[0]; }
  ByteVector written() const { return ByteVector(stream->start, stream->current); }
  // The bytes that `write` adds to the stream.
  ByteVector segment(const std::function<void(j2k_codec *)> &write) {
    // Remembers an offset and not a pointer, and reads start again after the write. Successive
    // calls append to one stream, so each returns just its own part, and a writer that refuses to
    // write gives an empty vector.
    const int32_t from = tkw_get_stream_position(stream);
    write(j2k());
    return ByteVector(stream->start + from, stream->current);
  }
  // QCD and QCC as the codestream encoder writes them, with the field writer.
  ByteVector quant_segment(int component, bool with_component) {
    // The length is not known until the fields are out, so two zero bytes hold its place and are
    // filled in afterwards. It counts itself but not the marker code: the default QCD has 2 for
    // the length, 1 for the style and 16 values, which is 19.
    return segment([&](j2k_codec *j2k) {
      stream_write_value(stream, 2, with_component ? J2K_MS_QCC : J2K_MS_QCD);
      const int32_t length_position = tkw_get_stream_position(stream);
      stream_write_value(stream, 2, 0);
      // Component numbers take one byte for up to 256 components and two beyond that. The COC, RGN
      // and POC segments in these tests follow the same rule.
      if (with_component) stream_write_value(stream, image->numcomps <= 256 ? 1 : 2, component);
      j2k_write_quant_fields(j2k, component);
      const int32_t end = tkw_get_stream_position(stream);
      stream_seek(stream, length_position);
      stream_write_value(stream, 2, end - length_position);
      // Goes back to the end, since segment() cuts its result at the current position. Left after
      // the length field, the stream would yield four bytes and the next segment would overwrite
      // this one.
      stream_seek(stream, end);
    });
  }
  // Assembled by hand and not through the stream, so it appears in the returned bytes but does not
  // move the encoder's position. The length is 2 for itself, cn for the component number, and one
  // byte each for style and shift: 5 with a one-byte number.
  ByteVector rgn_segment(int component) {
    const int cn = image->numcomps <= 256 ? 1 : 2;
    Bytes b;
    b.u16(J2K_MS_RGN).u16(4 + cn);
    const auto shift = static_cast<uint32_t>(tcp().comp_params[component].roi_shift);
    return (cn == 2 ? b.u16(component) : b.u8(component)).u8(0).u8(shift).v;
  }
  // SOC, SIZ, COD, QCD, then COC and QCC for components 1 and up, RGN for a
  // shifted component, POC when the tile has changes, and COM.
  ByteVector main_header() {
    // May be called repeatedly on one Encoder, since the pieces come from segment() and hold new
    // bytes alone. Where the tile has progression changes, use_given_orders must run first. The
    // POC writer also clamps the stored ends, so a second call would write the clamped values.
    Bytes b;
    b.u16(J2K_MS_SOC);
    b.add(segment(j2k_write_siz_segment)).add(segment(j2k_write_cod_segment)).add(quant_segment(0, false));
    for (int c = 1; c < image->numcomps; ++c) {
      b.add(segment([c](j2k_codec *j2k) { j2k_write_coc_segment(j2k, c); })).add(quant_segment(c, true));
      if (tcp().comp_params[c].roi_shift != 0) b.add(rgn_segment(c));
    }
    if (tcp().pocs_on) b.add(segment(j2k_write_poc_segment));
    b.add(segment(j2k_write_com_segment));
    return b.v;
  }
};

// Tests fill this by position, as in {0, 0, true}, so the order of the fields is part of its use:
// new ones belong at the end, with a default.
struct DecoderOptions {
  int correct = 0;
  int reduce = 0;
  bool index = false;
  bool gather_tile_data = false;  // SOD read by the decoder's own reader, else skipped
};

// A set-up decoder over a copy of the data, with a stand-in for the decoder
// loop: markers are read and dispatched by the decoder's own table (codes it
// does not name are refused); SOD passes over the tile-part data to its end,
// or with gather_tile_data is read by the decoder's own SOD reader.
struct Decoder {
  // data is a member so that the bytes last as long as the stream opened on them, and info is one
  // so that the index pointer given to the codec stays valid until the destructor has run.
  MessageLog log;
  tkw_codec codec{};
  ByteVector data;
  tkw_stream *stream = nullptr;
  tkw_codestream_info info{};
  bool bad_marker = false;
  bool gather_tile_data = false;

  explicit Decoder(ByteVector bytes, DecoderOptions options = {}) : data(std::move(bytes)) {
    tkw_decoder_params params;
    tkw_set_default_decoder_parameters(&params);
    params.jpwl_correct = options.correct;
    params.cp_reduce = options.reduce;
    codec.codec_format = TKW_CODEC_J2K;
    codec.is_decompressor = 1;
    log.attach(&codec);
    codec.j2k = j2k_decoder_create(&codec);
    j2k_decoder_setup(codec.j2k, &params);
    stream = tkw_open_stream(&codec, data.data(), static_cast<int32_t>(data.size()));
    // The SIZ reader fills this image in, so before run() it has no components, and after a failed
    // header it may still have none.
    j2k()->image = image_create_empty();
    j2k()->stream = stream;
    // A null index makes the readers run without recording positions, so tests that look at info
    // have to ask for it.
    j2k()->cstr_info = options.index ? &info : nullptr;
    // The first marker is checked against this state like the ones after it, so data that does not
    // begin with SOC is refused.
    j2k()->state = J2K_STATE_EXPECT_SOC;
    gather_tile_data = options.gather_tile_data;
  }
  // The image is reached through the codec, so it must go before the codec is destroyed. The index
  // record is a member and is emptied last.
  ~Decoder() {
    tkw_destroy_image(j2k()->image);
    j2k_decoder_destroy(codec.j2k);
    tkw_close_stream(stream);
    tkw_free_codestream_info(&info);
  }
  j2k_codec *j2k() const { return codec.j2k; }
  j2k_coding_params *cp() const { return j2k()->cp; }

  // Runs until EOC, the end of the data, a marker refused or a failed handler.
  Decoder &run() {
    // A marker code needs two bytes. One leftover byte ends the run without a failure, which the
    // truncation test relies on.
    while (stream_bytes_left(stream) >= 2) {
      const int code = static_cast<int>(stream_read_value(stream, 2));
      // Returns before any dispatch, so the state stays as the last tile-part left it, normally
      // the one expecting SOT.
      if (code == J2K_MS_EOC) return *this;
      if (code == J2K_MS_SOD && j2k()->state == J2K_STATE_TILE_PART_HEADER && !gather_tile_data) {
        // tile_part_end is a pointer set by the SOT reader, while the stream seeks by offset,
        // hence the subtraction of start. An SOD met in another state is not skipped here but goes
        // through the table, which checks the state.
        stream_seek(stream, static_cast<int32_t>(j2k()->tile_part_end - stream->start));
        j2k()->state = J2K_STATE_EXPECT_SOT;
        continue;
      }
      const j2k_marker_handler_row &row = j2k_marker_row(code);
      // states is a bit mask of the decoder states in which the marker may appear. The row handed
      // back for an unnamed code carries a different code, so both tests are needed: the first for
      // unknown markers, the second for known ones in the wrong place.
      if (row.code != code || (row.states & j2k()->state) == 0) {
        bad_marker = true;
        return *this;
      }
      row.handler(j2k());
      // A truncated codestream stops the loop just as an error does, but failed() does not count
      // it, since the tiles met earlier are still usable. Tests for truncation therefore look at
      // the state.
      if (j2k()->state & (J2K_STATE_ERROR | J2K_STATE_TRUNCATED)) return *this;
    }
    return *this;
  }
  bool failed() const { return bad_marker || (j2k()->state & J2K_STATE_ERROR) != 0; }
  // Dereferences the lookup, which gives null for a tile that had no tile-part, so call it just
  // for tiles the data has introduced.
  const j2k_tile_coding_params &tile(int t) const { return *j2k_tile_params(cp(), t); }
};

// Position of the first segment with this marker code in a header that starts with SOC.
size_t find_segment(const ByteVector &bytes, int code) {
  // Steps from segment to segment by their length fields, beginning after the two SOC bytes. The
  // bound of four leaves room for a code and a length. The walk is right as long as the lengths
  // before the wanted segment are intact; it gives npos if the end comes first.
  size_t p = 2;
  while (p + 4 <= bytes.size()) {
    if (be16_at(bytes, p) == code) return p;
    // The length counts its own two bytes but not the marker code, hence the extra 2: a COD of
    // length 12 takes 14 bytes.
    p += 2 + be16_at(bytes, p + 2);
  }
  return std::string::npos;
}

void expect_same_component(const j2k_comp_coding_params &want, const j2k_comp_coding_params &got, int c) {
  SCOPED_TRACE("component " + std::to_string(c));
  EXPECT_EQ(got.coding_style, want.coding_style);
  EXPECT_EQ(got.numresolutions, want.numresolutions);
  EXPECT_EQ(got.cblk_width_exp, want.cblk_width_exp);
  EXPECT_EQ(got.cblk_height_exp, want.cblk_height_exp);
  EXPECT_EQ(got.mode_switches, want.mode_switches);
  EXPECT_EQ(got.reversible, want.reversible);
  EXPECT_EQ(got.quant_style, want.quant_style);
  EXPECT_EQ(got.guard_bits, want.guard_bits);
  EXPECT_EQ(got.roi_shift, want.roi_shift);
  // A derived style carries one step, for band 0. Otherwise there is one LL band and three more
  // for each further resolution: 3 * 6 - 2 = 16 for six resolutions.
  const int bands = want.quant_style == J2K_QUANT_SCALAR_DERIVED ? 1 : 3 * want.numresolutions - 2;
  for (int b = 0; b < bands; ++b) {
    EXPECT_EQ(got.stepsizes[b].exponent, want.stepsizes[b].exponent) << "band " << b;
    // Without quantisation the segment holds exponents alone, so the mantissas did not travel and
    // cannot be compared.
    if (want.quant_style != J2K_QUANT_NONE) {
      EXPECT_EQ(got.stepsizes[b].mantissa, want.stepsizes[b].mantissa) << "band " << b;
    }
  }
  // Precinct sizes are written only under this flag, so without it there is nothing in the segment
  // to hold the reader to.
  if (want.coding_style & TKW_CSTY_PRECINCTS) {
    for (int r = 0; r < want.numresolutions; ++r) {
      EXPECT_EQ(got.precinct_width_exp[r], want.precinct_width_exp[r]) << "resolution " << r;
      EXPECT_EQ(got.precinct_height_exp[r], want.precinct_height_exp[r]) << "resolution " << r;
    }
  }
}

void expect_same_tile(const j2k_tile_coding_params &want, const j2k_tile_coding_params &got, int numcomps) {
  EXPECT_EQ(got.coding_style, want.coding_style);
  EXPECT_EQ(got.prog_order, want.prog_order);
  EXPECT_EQ(got.num_layers, want.num_layers);
  EXPECT_EQ(got.use_mct, want.use_mct);
  EXPECT_EQ(got.pocs_on, want.pocs_on);
  EXPECT_EQ(got.last_poc, want.last_poc);
  // last_poc is the index of the last change and not a count, so the bound is inclusive: two
  // changes give a last_poc of 1.
  for (int i = 0; want.pocs_on && i <= want.last_poc; ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    EXPECT_EQ(got.pocs[i].res_start, want.pocs[i].res_start);
    EXPECT_EQ(got.pocs[i].comp_start, want.pocs[i].comp_start);
    EXPECT_EQ(got.pocs[i].layer_end, want.pocs[i].layer_end);
    EXPECT_EQ(got.pocs[i].res_end, want.pocs[i].res_end);
    EXPECT_EQ(got.pocs[i].comp_end, want.pocs[i].comp_end);
    EXPECT_EQ(got.pocs[i].prog_order_used, want.pocs[i].prog_order_used);
  }
  for (int c = 0; c < numcomps; ++c) expect_same_component(want.comp_params[c], got.comp_params[c], c);
}

// One tile-part of tile 0 with `data` bytes, then EOC.
ByteVector tile_part(int tile, int part, int parts, const ByteVector &header, const ByteVector &data) {
  // Psot runs from the first byte of the SOT marker to the end of the data: 12 bytes of SOT
  // segment, 2 of SOD, then header and data. Three data bytes and no header give 17. The result
  // stops after the data, so a caller that wants an EOC appends it.
  Bytes b;
  b.u16(J2K_MS_SOT).u16(10).u16(tile).u32(static_cast<uint32_t>(14 + header.size() + data.size()));
  b.u8(part).u8(parts).add(header).u16(J2K_MS_SOD).add(data);
  return b.v;
}

void set_two_changes(tkw_encoder_params &p) {
  // The ends are exclusive: the first change takes resolutions 0 to 2 and the second 3 to 5, which
  // together cover the six default resolutions of three components. Clearing the entries first
  // makes the starts that are not named zero.
  p.num_pocs = 2;
  p.pocs[0] = {};
  p.pocs[0].res_end = 3;
  p.pocs[0].comp_end = 3;
  p.pocs[0].layer_end = 1;
  p.pocs[0].prog_order = TKW_PROG_RLCP;
  p.pocs[0].tile = -1;
  p.pocs[1] = {};
  p.pocs[1].res_start = 3;
  p.pocs[1].res_end = 6;
  p.pocs[1].comp_end = 3;
  p.pocs[1].layer_end = 1;
  p.pocs[1].prog_order = TKW_PROG_CPRL;
  p.pocs[1].tile = -1;
}

// The packet iterator sets the order in use from the order given.
void use_given_orders(j2k_tile_coding_params &tcp) {
  // No packet iterator runs in these tests, yet the POC writer emits prog_order_used. This must be
  // called before a POC is written, or the order bytes would not be the ones the test configured.
  for (int i = 0; i <= tcp.last_poc; ++i) tcp.pocs[i].prog_order_used = tcp.pocs[i].prog_order;
}

// ---------------------------------------------------------------- writers

TEST(MarkerWriters, DefaultParametersGiveTheStandardSizCodQcd) {
  Encoder enc(3, 64, 48);
  const ByteVector siz = enc.segment(j2k_write_siz_segment);
  Bytes want;
  // Lsiz is 38 plus 3 for each component, so 47 here. In the component triples, 7 is the precision
  // less one with the sign bit clear, followed by the two subsampling factors.
  want.u16(0xff51).u16(47).u16(0).u32(64).u32(48).u32(0).u32(0).u32(64).u32(48).u32(0).u32(0).u16(3);
  for (int c = 0; c < 3; ++c) want.u8(7).u8(1).u8(1);
  EXPECT_EQ(siz, want.v);

  const ByteVector cod = enc.segment(j2k_write_cod_segment);
  // After the length come style 0, progression 0, one layer and the component transform on. Then 5
  // decomposition levels, code-blocks as exponents less two (4 means 64 samples), no mode
  // switches, and 1 for the reversible transform.
  EXPECT_EQ(cod, (ByteVector{0xff, 0x52, 0, 12, 0, 0, 0, 1, 1, 5, 4, 4, 0, 1}));

  // Reversible, 6 resolutions: 16 one-byte values, 2 guard bits.
  const ByteVector qcd = enc.quant_segment(0, false);
  // The byte 0x40 has the guard bits in its top three bits and style 0 below. Each exponent sits
  // in the top five bits of its byte: 8 for LL, then 9, 9 and 10 for the three bands of each
  // level.
  ByteVector want_qcd{0xff, 0x5c, 0, 19, 0x40, 8 << 3};
  for (int level = 0; level < 5; ++level) want_qcd.insert(want_qcd.end(), {9 << 3, 9 << 3, 10 << 3});
  EXPECT_EQ(qcd, want_qcd);

  // Index rows of SIZ and COD: the length field's position and the length.
  ASSERT_EQ(enc.info.marker_count, 2);
  EXPECT_EQ(enc.info.markers[0].type, J2K_MS_SIZ);
  EXPECT_EQ(enc.info.markers[0].start_pos, 2);
  EXPECT_EQ(enc.info.markers[0].length, 47);
  EXPECT_EQ(enc.info.markers[1].start_pos, 49 + 2);
  EXPECT_EQ(enc.info.markers[1].length, 12);
}

TEST(MarkerWriters, IrreversibleQuantisationHasTwoByteSteps) {
  Encoder enc(1, 64, 64, [](tkw_encoder_params &p) { p.irreversible = 1; });
  const ByteVector qcd = enc.quant_segment(0, false);
  // 16 bands of two bytes, the style byte and the length make 35, and the marker code adds 2. The
  // step of band b starts at byte 5 + 2 * b, so byte 35 is band 15, the last one.
  ASSERT_EQ(qcd.size(), 2u + 35u);
  EXPECT_EQ(be16_at(qcd, 2), 35);
  // Two guard bits in the top three bits, and style 2 below them: a separate exponent and mantissa
  // for each band.
  EXPECT_EQ(qcd[4], 0x42);
  // LL at level 5: step 1/33.84 -> exponent 14, mantissa 1824; HH at level 0:
  // step 1/2.08 -> exponent 10, mantissa 1890.
  EXPECT_EQ(be16_at(qcd, 5), (14 << 11) + 1824);
  // The exponent takes the top five bits and the mantissa the low eleven.
  EXPECT_EQ(be16_at(qcd, 35), (10 << 11) + 1890);
  const ByteVector cod = enc.segment(j2k_write_cod_segment);
  EXPECT_EQ(cod.back(), 0);  // the 9-7 transform
}

TEST(MarkerWriters, PrecinctSizesAddOneBytePerResolution) {
  // Two sizes are given for six resolutions. The COD lists them from the lowest resolution up,
  // with the height exponent in the high half of the byte: the last byte, 0x78, is 128 high and
  // 256 wide, and the first, 0x23, has halved down to 4 high and 8 wide.
  Encoder enc(1, 64, 64, [](tkw_encoder_params &p) {
    p.coding_style = TKW_CSTY_PRECINCTS;
    p.num_precinct_sizes = 2;
    p.precinct_widths[0] = 256;
    p.precinct_heights[0] = 128;
    p.precinct_widths[1] = 128;
    p.precinct_heights[1] = 64;
  });
  const ByteVector cod = enc.segment(j2k_write_cod_segment);
  // Resolutions 5 and 4 take the two sizes; 3 to 0 halve the last one.
  EXPECT_EQ(cod, (ByteVector{0xff, 0x52, 0, 18, 1, 0, 0, 1, 0, 5, 4, 4, 0, 1, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78}));
}

TEST(MarkerWriters, ThreeHundredComponentsUseTwoByteComponentNumbers) {
  // Component numbers from 256 up would lose their high byte in a one-byte field, so the second
  // change and the COC and QCC below use numbers in that range.
  Encoder enc(300, 8, 8, [](tkw_encoder_params &p) {
    set_two_changes(p);
    p.pocs[1].comp_start = 290;
    p.pocs[1].comp_end = 300;
  });
  use_given_orders(enc.tcp());
  const ByteVector siz = enc.segment(j2k_write_siz_segment);
  // 38 + 3 * 300 is 938, and the marker code brings the segment to 940 bytes.
  EXPECT_EQ(be16_at(siz, 2), 938);
  EXPECT_EQ(siz.size(), 940u);

  const ByteVector coc = enc.segment([](j2k_codec *j2k) { j2k_write_coc_segment(j2k, 299); });
  // 299 is 0x012b. Its second byte makes the length 10, where a one-byte number gives 9.
  EXPECT_EQ(coc, (ByteVector{0xff, 0x53, 0, 10, 0x01, 0x2b, 0, 5, 4, 4, 0, 1}));

  const ByteVector qcc = enc.quant_segment(299, true);
  EXPECT_EQ(be16_at(qcc, 2), 21);
  EXPECT_EQ(be16_at(qcc, 4), 299);

  const ByteVector poc = enc.segment(j2k_write_poc_segment);
  // An entry has nine bytes with two-byte component numbers, so two entries and the length field
  // make 20. The component end 300 is written as 0x012c.
  EXPECT_EQ(poc, (ByteVector{0xff, 0x5f, 0, 20,                   //
                             0, 0, 0, 0, 1, 3, 0, 3, 1,           // RLCP
                             3, 0x01, 0x22, 0, 1, 6, 0x01, 0x2c, 4}));  // CPRL
}

TEST(MarkerWriters, PocCarriesTheEndsAsGivenAndClampsTheStoredOnes) {
  Encoder enc(3, 64, 64, [](tkw_encoder_params &p) {
    // The three ends are set past what the image has: 7 against one layer, 9 against six
    // resolutions and 5 against three components.
    set_two_changes(p);
    p.pocs[1].layer_end = 7;
    p.pocs[1].res_end = 9;
    p.pocs[1].comp_end = 5;
  });
  use_given_orders(enc.tcp());
  const ByteVector poc = enc.segment(j2k_write_poc_segment);
  // Two entries of seven bytes and the length field make 16. The layer end takes two bytes, so the
  // second entry reads resolution 3, component 0, layers 0 7, then 9, 5 and the order.
  EXPECT_EQ(poc, (ByteVector{0xff, 0x5f, 0, 16, 0, 0, 0, 1, 3, 3, 1, 3, 0, 0, 7, 9, 5, 4}));
  const tkw_poc &second = enc.tcp().pocs[1];
  EXPECT_EQ(second.layer_end, 1);
  EXPECT_EQ(second.res_end, 6);
  EXPECT_EQ(second.comp_end, 3);
}

TEST(MarkerWriters, CommentAndSot) {
  Encoder enc(1, 16, 16, [](tkw_encoder_params &p) { p.comment = const_cast<char *>("made by Tarnwick"); });
  const ByteVector com = enc.segment(j2k_write_com_segment);
  Bytes want;
  // The length covers itself, a two-byte registration value and the 16 characters. The value 1
  // marks the comment as text.
  want.u16(0xff64).u16(4 + 16).u16(1);
  for (char ch : std::string("made by Tarnwick")) want.u8(static_cast<uint8_t>(ch));
  EXPECT_EQ(com, want.v);

  // The SOT writer takes the number of tile-parts from this array, indexed by tile, and the
  // current part from tile_part_index. Psot is still zero in the bytes expected below.
  int32_t counts[1] = {3};
  enc.j2k()->tile_part_counts = counts;
  enc.j2k()->tile_part_index = 2;
  const ByteVector sot = enc.segment(j2k_write_sot_segment);
  // The array is a local declared after the encoder and so ends first. Clearing the pointer keeps
  // the encoder's destructor from seeing it.
  enc.j2k()->tile_part_counts = nullptr;
  EXPECT_EQ(sot, (ByteVector{0xff, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 2, 3}));
  // sot_position is the offset of the marker's first byte. The comment is the sole segment before
  // it, so the two numbers agree.
  EXPECT_EQ(enc.j2k()->sot_position, static_cast<int32_t>(com.size()));
}

// Values too wide for their fields are refused before anything is written,
// and the stream is marked as failed.
TEST(MarkerWriters, FieldsThatWouldWrapAreRefused) {
  Encoder enc(1, 16, 16);
  // The number of tile-parts has one byte in SOT, so 256 is the smallest count that does not fit.
  int32_t counts[1] = {256};
  enc.j2k()->tile_part_counts = counts;
  EXPECT_TRUE(enc.segment(j2k_write_sot_segment).empty());
  EXPECT_EQ(enc.stream->write_failed, 1);
  enc.j2k()->tile_part_counts = nullptr;

  // A fresh encoder, because the first one's stream already carries the failure mark and could not
  // show whether the comment writer sets it.
  Encoder big(1, 16, 16);
  // With four bytes for length and registration this makes 65536, one more than a two-byte length
  // can hold.
  std::string text(65532, 'x');
  big.j2k()->cp->comment = text.data();
  EXPECT_TRUE(big.segment(j2k_write_com_segment).empty());
  EXPECT_EQ(big.stream->write_failed, 1);
  // text is declared after big and is destroyed before it, and the string owns the characters, so
  // the encoder must give up the pointer here.
  big.j2k()->cp->comment = nullptr;
  EXPECT_FALSE(big.log.errors.empty());
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  // Also used as the generated test's name, so it has to be unique in the table and made of
  // letters, digits and underscores. configure may be empty.
  const char *name;
  int numcomps;
  std::function<void(tkw_encoder_params &)> configure;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class MarkerRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(MarkerRoundTrip, ReadBackGivesTheWrittenParameters) {
  const RoundTripCase &c = GetParam();
  Encoder enc(c.numcomps, 70, 50, c.configure);
  use_given_orders(enc.tcp());
  // The POC writer clamps the stored ends after writing them: the changes
  // are kept as written.
  std::vector<tkw_poc> written_changes(enc.tcp().pocs, enc.tcp().pocs + TKW_MAX_POCS);
  // A shallow copy: its component parameters are still the encoder's own, and the next line
  // redirects just the changes to the saved ones. It is valid only while enc and written_changes
  // live.
  j2k_tile_coding_params written = enc.tcp();
  written.pocs = written_changes.data();
  Bytes stream;
  stream.add(enc.main_header()).add(tile_part(0, 0, 1, {}, {0x80, 0x80})).u16(J2K_MS_EOC);

  Decoder dec(stream.v, {0, 0, true});
  dec.run();
  ASSERT_FALSE(dec.failed()) << (dec.log.errors.empty() ? "" : dec.log.errors[0]);
  // Repairs and doubtful fields are reported as warnings, so an empty list shows the readers took
  // the writers' bytes as they stand.
  EXPECT_TRUE(dec.log.warnings.empty());
  const tkw_image *image = dec.j2k()->image;
  EXPECT_EQ(image->x0, enc.image->x0);
  EXPECT_EQ(image->y1, enc.image->y1);
  ASSERT_EQ(image->numcomps, enc.image->numcomps);
  for (int i = 0; i < image->numcomps; ++i) {
    EXPECT_EQ(image->components[i].precision, enc.image->components[i].precision);
    EXPECT_EQ(image->components[i].is_signed, enc.image->components[i].is_signed);
    EXPECT_EQ(image->components[i].subsampling_x, enc.image->components[i].subsampling_x);
    EXPECT_EQ(image->components[i].subsampling_y, enc.image->components[i].subsampling_y);
  }
  const j2k_coding_params *want = enc.j2k()->cp;
  EXPECT_EQ(dec.cp()->tile_width, want->tile_width);
  EXPECT_EQ(dec.cp()->tile_height, want->tile_height);
  EXPECT_EQ(dec.cp()->tile_origin_x, want->tile_origin_x);
  EXPECT_EQ(dec.cp()->tile_origin_y, want->tile_origin_y);
  EXPECT_EQ(dec.cp()->tw, want->tw);
  EXPECT_EQ(dec.cp()->th, want->th);
  // Compared twice: once as the main header left the parameters, and once as tile 0 got them. Its
  // tile-part header has no segments, so the two must agree.
  expect_same_tile(written, *dec.j2k()->main_header_tcp, c.numcomps);
  expect_same_tile(written, dec.tile(0), c.numcomps);
  EXPECT_EQ(dec.j2k()->state, J2K_STATE_EXPECT_SOT);
  // The index stores decomposition levels, which are one fewer than the resolutions: 5 for the
  // default 6.
  EXPECT_EQ(dec.info.decomposition_levels[0], enc.tcp().comp_params[0].numresolutions - 1);
}

INSTANTIATE_TEST_SUITE_P(
    ParameterSets, MarkerRoundTrip,
    ::testing::Values(
        RoundTripCase{"Default", 3, {}},
        RoundTripCase{"Irreversible", 3, [](tkw_encoder_params &p) { p.irreversible = 1; }},
        RoundTripCase{"Precincts", 1,
                      [](tkw_encoder_params &p) {
                        // Both packet marker flags go with the precinct flag, so the COD style
                        // byte is checked with several bits set. One size is given and the lower
                        // resolutions derive theirs from it.
                        p.coding_style = TKW_CSTY_PRECINCTS | TKW_CSTY_SOP | TKW_CSTY_EPH;
                        p.num_precinct_sizes = 1;
                        p.precinct_widths[0] = 64;
                        p.precinct_heights[0] = 32;
                      }},
        RoundTripCase{"ModesAndCodeBlocks", 2,
                      [](tkw_encoder_params &p) {
                        p.mode_switches = TKW_MODE_BYPASS | TKW_MODE_VSC | TKW_MODE_SEGMARK;
                        // 16 by 256 is a long, thin block whose area, 4096 samples, is the most
                        // the standard allows, and its two exponents differ, so a swap of width
                        // and height would show.
                        p.cblk_width = 16;
                        p.cblk_height = 256;
                        p.num_resolutions = 3;
                        p.num_layers = 9;
                        p.prog_order = TKW_PROG_PCRL;
                      }},
        RoundTripCase{"Tiles", 2,
                      [](tkw_encoder_params &p) {
                        p.tiles_on = 1;
                        // Neither side divides the 70 x 50 image, so the grid is rounded up to 3
                        // by 3.
                        p.tile_width = 32;
                        p.tile_height = 20;
                      }},
        RoundTripCase{"RegionOfInterest", 3,
                      [](tkw_encoder_params &p) {
                        p.roi_component = 2;
                        // The largest shift the reader takes; the row RoiShift38 in the mutation
                        // table checks that one more is refused.
                        p.roi_shift = 37;
                      }},
        RoundTripCase{"ProgressionChanges", 3, set_two_changes},
        RoundTripCase{"ThreeHundredComponents", 300,
                      [](tkw_encoder_params &p) {
                        set_two_changes(p);
                        // Both component starts and ends, and the region's component below, need
                        // two bytes. With two resolutions the changes' ends lie beyond what the
                        // tile has, so this case depends on the saved copy of the changes.
                        p.pocs[1].comp_start = 257;
                        p.pocs[1].comp_end = 300;
                        p.roi_component = 280;
                        p.roi_shift = 5;
                        p.num_resolutions = 2;
                      }}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return std::string(info.param.name); });

TEST(MarkerReaders, SotGivesTheTilePartAndItsEnd) {
  // 64 x 64 samples in tiles of 32 give four tiles, numbered 0 to 3. Tiles 0 and 2 get no
  // tile-part.
  Encoder enc(1, 64, 64, [](tkw_encoder_params &p) {
    p.tiles_on = 1;
    p.tile_width = p.tile_height = 32;
  });
  const ByteVector header = enc.main_header();
  Bytes b;
  b.add(header).add(tile_part(3, 0, 2, {}, {1, 2, 3})).add(tile_part(3, 1, 2, {}, {4}));
  // The first tile-part is 14 bytes of markers and 3 of data, so the second begins 17 bytes after
  // the header.
  const size_t second_sot = header.size() + 17;
  Decoder dec(b.add(tile_part(1, 0, 1, {}, {})).v, {0, 0, true});
  dec.run();
  ASSERT_FALSE(dec.failed());
  // The list holds tiles in the order of their first tile-part. The second part of tile 3 adds no
  // entry, so three tile-parts leave two.
  EXPECT_EQ(dec.cp()->tile_list_count, 2);
  EXPECT_EQ(dec.cp()->tile_list[0], 3);
  EXPECT_EQ(dec.cp()->tile_list[1], 1);
  EXPECT_EQ(dec.j2k()->current_tile, 1);
  // End positions in the index are inclusive: this is the last byte before the first SOT.
  EXPECT_EQ(dec.info.main_header_end, static_cast<int32_t>(header.size()) - 1);
  const tkw_tile_info &tile = dec.info.tiles[3];
  EXPECT_EQ(tile.start_pos, static_cast<int32_t>(header.size()));
  // The tile's end moves on with its later parts: 17 bytes for the first and 15 for the second,
  // less one for the inclusive end.
  EXPECT_EQ(tile.end_pos, static_cast<int32_t>(header.size() + 17 + 15 - 1));
  ASSERT_EQ(tile.nbparts, 2);
  EXPECT_EQ(tile.tile_parts[1].start_pos, static_cast<int32_t>(second_sot));
  EXPECT_EQ(tile.tile_parts[1].end_pos, static_cast<int32_t>(second_sot + 15 - 1));
  // Tile 0 was never met: its record, if its page was made, still waits for
  // the main header, and it has no coding parameters.
  const j2k_decoder_tile *unmet = j2k_decoder_tile_of(dec.cp(), 0, false);
  EXPECT_TRUE(unmet == nullptr || unmet->params.main_header_pending == 1);
  EXPECT_EQ(j2k_tile_params(dec.cp(), 0), nullptr);
  EXPECT_EQ(dec.tile(3).main_header_pending, 0);
}

TEST(MarkerReaders, PsotZeroRunsToTwoBytesBeforeTheEnd) {
  Encoder enc(1, 16, 16);
  Bytes b;
  b.add(enc.main_header());
  const size_t sot = b.v.size();
  b.u16(J2K_MS_SOT).u16(10).u16(0).u32(0).u8(0).u8(1).u16(J2K_MS_SOD).u8(7).u8(7).u8(7).u16(J2K_MS_EOC);
  Decoder dec(b.v);
  dec.run();
  ASSERT_FALSE(dec.failed());
  EXPECT_EQ(dec.j2k()->tile_part_end, dec.stream->end - 2);
  // 12 bytes of SOT, 2 of SOD and 3 of data. The EOC stays outside the tile-part, so the loop
  // still meets it as a marker.
  EXPECT_EQ(dec.j2k()->tile_part_end - dec.stream->start, static_cast<long>(sot + 17));
}

TEST(MarkerReaders, PsotPastTheDataTakesTheRest) {
  Encoder enc(1, 16, 16);
  Bytes b;
  // The data has no EOC. Here the end becomes the end of the stream, with nothing held back for a
  // closing marker as there is for a Psot of zero.
  b.add(enc.main_header()).u16(J2K_MS_SOT).u16(10).u16(0).u32(0x7ffffff0).u8(0).u8(1).u16(J2K_MS_SOD).u8(1);
  Decoder dec(b.v);
  dec.run();
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.j2k()->tile_part_end, dec.stream->end);
  EXPECT_EQ(dec.log.warnings.size(), 1u);
}

// A Psot shorter than a tile-part header ends the codestream before that
// tile-part; the tiles met before it stay listed.
TEST(MarkerReaders, PsotShorterThanTheHeaderTruncates) {
  Encoder enc(1, 64, 64, [](tkw_encoder_params &p) {
    p.tiles_on = 1;
    p.tile_width = p.tile_height = 32;
  });
  Bytes b;
  b.add(enc.main_header()).add(tile_part(2, 0, 1, {}, {9}));
  // SOT and SOD alone need 14 bytes, so 13 is the largest nonzero Psot that is too short.
  b.u16(J2K_MS_SOT).u16(10).u16(1).u32(13).u8(0).u8(1).u16(J2K_MS_SOD).u16(J2K_MS_EOC);
  Decoder dec(b.v);
  dec.run();
  EXPECT_EQ(dec.j2k()->state, J2K_STATE_TRUNCATED);
  ASSERT_EQ(dec.cp()->tile_list_count, 1);
  EXPECT_EQ(dec.cp()->tile_list[0], 2);
  EXPECT_TRUE(any_message_contains(dec.log.warnings, "shorter than its header"));
}

TEST(MarkerReaders, TilePartHeaderCodChangesThatTileOnly) {
  Encoder enc(1, 64, 64, [](tkw_encoder_params &p) {
    p.tiles_on = 1;
    p.tile_width = p.tile_height = 32;
  });
  // Progression 2, three layers, no component transform, 2 levels and so 3 resolutions, 32 x 32
  // code-blocks and the irreversible transform. Each value checked below differs from the main
  // header's.
  const ByteVector cod{0xff, 0x52, 0, 12, 0, 2, 0, 3, 0, 2, 3, 3, 0, 0};
  Bytes b;
  // The changed tile comes first, so if its COD had reached the shared parameters, tile 0 after it
  // would show that.
  b.add(enc.main_header()).add(tile_part(1, 0, 1, cod, {})).add(tile_part(0, 0, 1, {}, {}));
  Decoder dec(b.v);
  dec.run();
  ASSERT_FALSE(dec.failed());
  EXPECT_EQ(dec.tile(1).prog_order, TKW_PROG_RPCL);
  EXPECT_EQ(dec.tile(1).num_layers, 3);
  EXPECT_EQ(dec.tile(1).comp_params[0].numresolutions, 3);
  EXPECT_EQ(dec.tile(1).comp_params[0].reversible, 0);
  EXPECT_EQ(dec.tile(0).prog_order, TKW_PROG_LRCP);
  EXPECT_EQ(dec.tile(0).comp_params[0].numresolutions, 6);
  EXPECT_EQ(dec.j2k()->main_header_tcp->comp_params[0].numresolutions, 6);
}

// A 1-component 8 x 8 main header made by hand, SIZ to QCD, without SOC.
ByteVector small_header_body() {
  // One component makes Lsiz 41. The COD gives one level, thus two resolutions, with the
  // reversible transform. The body ends there, so a test that needs a QCD passes it as further
  // segments.
  Bytes b;
  b.u16(J2K_MS_SIZ).u16(41).u16(0).u32(8).u32(8).u32(0).u32(0).u32(8).u32(8).u32(0).u32(0).u16(1).u8(7).u8(1).u8(1);
  b.u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);
  return b.v;
}

ByteVector with_soc(const ByteVector &body, const ByteVector &more = {}) {
  return Bytes().u16(J2K_MS_SOC).add(body).add(more).v;
}

// Main header COD < main header COC < tile-part COD < tile-part COC, and the
// same for QCD and QCC, whatever the order of the segments within a header.
TEST(MarkerReaders, ComponentSegmentsTakePrecedenceWhicheverComesFirst) {
  // The component-specific segments stand before the general ones, so a reader that simply let the
  // last one win would give component 1 the values of component 0.
  Bytes b;
  b.u16(J2K_MS_SOC).u16(J2K_MS_SIZ).u16(44).u16(0).u32(8).u32(8).u32(0).u32(0).u32(8).u32(8).u32(0).u32(0).u16(2);
  b.u8(7).u8(1).u8(1).u8(7).u8(1).u8(1);
  b.u16(J2K_MS_COC).u16(9).u8(1).u8(0).u8(2).u8(4).u8(4).u8(0).u8(1);            // component 1: 3 resolutions
  b.u16(J2K_MS_QCC).u16(5).u8(1).u8(0x40).u8(9 << 3);                              // component 1: 2 guard bits
  b.u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);  // 2 resolutions
  b.u16(J2K_MS_QCD).u16(4).u8(0x20).u8(8 << 3);                                    // 1 guard bit
  // Four levels, so five resolutions, and no QCD. The tile's COD must therefore override the main
  // header's COC for component 1, while the QCC's two guard bits pass through to the tile.
  const ByteVector cod = Bytes().u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(4).u8(4).u8(4).u8(0).u8(1).v;
  b.add(tile_part(0, 0, 1, cod, {}));
  Decoder dec(b.v);
  dec.run();
  ASSERT_FALSE(dec.failed());
  const j2k_comp_coding_params *main = dec.j2k()->main_header_tcp->comp_params;
  EXPECT_EQ(main[0].numresolutions, 2);
  EXPECT_EQ(main[1].numresolutions, 3);
  EXPECT_EQ(main[0].guard_bits, 1);
  EXPECT_EQ(main[1].guard_bits, 2);
  EXPECT_EQ(main[1].stepsizes[0].exponent, 9);
  const j2k_comp_coding_params *tile = dec.tile(0).comp_params;
  EXPECT_EQ(tile[0].numresolutions, 5);
  EXPECT_EQ(tile[1].numresolutions, 5);
  EXPECT_EQ(tile[1].guard_bits, 2);
}

TEST(MarkerReaders, ScalarDerivedStepsFollowBandZero) {
  // Exponent 10, mantissa 5.
  const ByteVector qcd = Bytes().u16(J2K_MS_QCD).u16(5).u8(0x21).u16((10 << 11) + 5).v;
  Decoder dec(with_soc(small_header_body(), qcd));
  dec.run();
  ASSERT_FALSE(dec.failed());
  const j2k_comp_coding_params &tccp = dec.j2k()->main_header_tcp->comp_params[0];
  EXPECT_EQ(tccp.quant_style, J2K_QUANT_SCALAR_DERIVED);
  EXPECT_EQ(tccp.guard_bits, 1);
  // The exponent drops by one for each group of three bands after band 0, so it is 10 - (b - 1) /
  // 3: bands 1 to 3 keep 10, 4 to 6 get 9 and band 7 gets 8.
  const int want[] = {10, 10, 10, 10, 9, 9, 9, 8};
  for (int b = 0; b < 8; ++b) EXPECT_EQ(tccp.stepsizes[b].exponent, want[b]) << b;
  // Band 96 would be 10 - 31, which is below zero, so the exponent stops at 0. The mantissa is the
  // same for the derived bands.
  EXPECT_EQ(tccp.stepsizes[96].exponent, 0);
  EXPECT_EQ(tccp.stepsizes[96].mantissa, 5);
}

TEST(MarkerReaders, SkippedSegments) {
  // The tile-part's Psot of 20 is 12 for SOT, 6 for the PLT segment and 2 for SOD. The second TLM
  // has six-byte entries, two for the tile number and four for the length.
  const ByteVector more = Bytes()
                              .u16(J2K_MS_TLM).u16(4 + 4).u8(0).u8(0x00).u16(100).u16(200)  // 2-byte entries
                              .u16(J2K_MS_TLM).u16(4 + 6).u8(1).u8(0x60).u16(1).u32(5)     // Ttlm 2, Ptlm 4
                              .u16(J2K_MS_PLM).u16(6).u8(0).u8(2).u8(0x81).u8(0x01)
                              .u16(J2K_MS_CRG).u16(6).u16(0).u16(0)
                              .u16(J2K_MS_COM).u16(6).u16(1).u8('h').u8('i')
                              .u16(J2K_MS_SOT).u16(10).u16(0).u32(20).u8(0).u8(1)
                              .u16(J2K_MS_PLT).u16(4).u8(0).u8(3).u16(J2K_MS_SOD).u16(J2K_MS_EOC)
                              .v;
  Decoder dec(with_soc(small_header_body(), more));
  dec.run();
  EXPECT_FALSE(dec.failed());
  // Reaching the end exactly shows that the segments were passed over by their true lengths; a
  // wrong step would land the loop on a byte pair that is not a marker.
  EXPECT_EQ(stream_bytes_left(dec.stream), 0);
}

TEST(MarkerReaders, PpmGroupsAreGatheredAcrossSegments) {
  // The first segment holds a whole group of two bytes and then the start of a group of three,
  // with one byte present. The second segment begins with the two bytes still due, then adds a
  // group of one.
  const ByteVector more = Bytes()
                              .u16(J2K_MS_PPM).u16(3 + 4 + 2 + 4 + 1).u8(0).u32(2).u8(1).u8(2).u32(3).u8(3)
                              .u16(J2K_MS_PPM).u16(3 + 2 + 4 + 1).u8(1).u8(4).u8(5).u32(1).u8(6)
                              .v;
  Decoder dec(with_soc(small_header_body(), more));
  dec.run();
  ASSERT_FALSE(dec.failed());
  const j2k_coding_params *cp = dec.cp();
  EXPECT_EQ(cp->ppm_on, 1);
  ASSERT_EQ(cp->ppm_stored, 6);
  // No packet has been read, so the whole gathered store is still to be used, and nothing is owed
  // to an unfinished group.
  EXPECT_EQ(cp->ppm_remaining, 6);
  EXPECT_EQ(cp->ppm_owed, 0);
  EXPECT_EQ(ByteVector(cp->ppm_cursor, cp->ppm_cursor + 6), (ByteVector{1, 2, 3, 4, 5, 6}));
}

TEST(MarkerReaders, PptHeadersOfEveryTilePartAreKept) {
  const ByteVector qcd = Bytes().u16(J2K_MS_QCD).u16(4).u8(0x40).u8(0x40).v;
  const ByteVector ppt_a = Bytes().u16(J2K_MS_PPT).u16(5).u8(0).u8(1).u8(2).v;
  const ByteVector ppt_b = Bytes().u16(J2K_MS_PPT).u16(4).u8(1).u8(3).v;
  // The segment index starts again at 0 in the second tile-part. Its byte has to be appended after
  // those of the first part and must not replace them.
  const ByteVector ppt_c = Bytes().u16(J2K_MS_PPT).u16(4).u8(0).u8(4).v;
  Bytes b;
  b.add(with_soc(small_header_body(), qcd));
  b.add(tile_part(0, 0, 2, Bytes().add(ppt_a).add(ppt_b).v, {})).add(tile_part(0, 1, 2, ppt_c, {}));
  Decoder dec(b.v);
  dec.run();
  ASSERT_FALSE(dec.failed());
  const j2k_tile_coding_params &tcp = dec.tile(0);
  EXPECT_EQ(tcp.ppt_on, 1);
  ASSERT_EQ(tcp.ppt_remaining, 4);
  EXPECT_EQ(ByteVector(tcp.ppt_cursor, tcp.ppt_cursor + 4), (ByteVector{1, 2, 3, 4}));
}

// Tiles whose COC and QCC repeat the main header's share its records again,
// and the copy they gave back serves the next tile that needs one: read in
// turn, every tile still has its own values, a changed tile keeps its copy,
// and no two tiles share a copy.
TEST(MarkerReaders, RepeatedComponentSegmentsLeaveTheTileSharingTheMainRecords) {
  Bytes header;
  // An 8 x 8 image in tiles of 4 x 4 gives four tiles, one for each entry of cases.
  header.u16(J2K_MS_SIZ).u16(41).u16(0).u32(8).u32(8).u32(0).u32(0).u32(4).u32(4).u32(0).u32(0).u16(1);
  header.u8(7).u8(1).u8(1);
  header.u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);  // 2 resolutions
  header.u16(J2K_MS_QCD).u16(4).u8(0x20).u8(8 << 3);                                    // 1 guard bit
  // A COC for component 0. The resolutions are one more than the levels: coc(1) repeats the main
  // header's two, and coc(3) gives four.
  const auto coc = [](int levels) {
    return Bytes().u16(J2K_MS_COC).u16(9).u8(0).u8(0).u8(levels).u8(4).u8(4).u8(0).u8(1).v;
  };
  const ByteVector qcc = Bytes().u16(J2K_MS_QCC).u16(5).u8(0).u8(0x20).u8(8 << 3).v;
  struct Case {
    ByteVector segments;
    int resolutions;
    bool shares;
  };
  const Case cases[] = {
      {Bytes().add(coc(1)).add(qcc).v, 2, true},
      {coc(3), 4, false},
      {Bytes().add(qcc).add(coc(1)).v, 2, true},
      // A COD alone: the copy given back had the COC and QCC marks of its
      // header, which must not keep this header's COD off component 0.
      {Bytes().u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(3).u8(4).u8(4).u8(0).u8(1).v, 4, false},
  };
  Bytes b;
  b.u16(J2K_MS_SOC).add(header.v);
  for (int t = 0; t < 4; ++t) b.add(tile_part(t, 0, 1, cases[t].segments, {}));
  DecoderOptions options;
  // Has the decoder's own SOD reader close the tile-part header, so that its part in settling the
  // tile's parameters is not bypassed.
  options.gather_tile_data = true;
  Decoder dec(b.v, options);
  dec.run();
  ASSERT_FALSE(dec.failed());
  const j2k_comp_coding_params *main = dec.j2k()->main_header_tcp->comp_params;
  EXPECT_EQ(main[0].numresolutions, 2);
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE("tile " + std::to_string(t));
    // Compares addresses and not values: equal numbers in a separate copy would still count as not
    // sharing.
    EXPECT_EQ(dec.tile(t).comp_params == main, cases[t].shares);
    EXPECT_EQ(dec.tile(t).comp_params[0].numresolutions, cases[t].resolutions);
    EXPECT_EQ(dec.tile(t).comp_params[0].guard_bits, 1);
  }
  EXPECT_NE(dec.tile(1).comp_params, dec.tile(3).comp_params);
}

TEST(MarkerReaders, IndexRecordsPrecinctsOfComponentZero) {
  // The data ends after COD, before any tile-part, so what the index says about tile 0 must come
  // from the main header.
  Decoder dec(with_soc(small_header_body()), {0, 0, true});
  dec.run();
  ASSERT_FALSE(dec.failed());
  EXPECT_EQ(dec.info.main_header_start, 0);
  EXPECT_EQ(dec.info.codestream_size, static_cast<int32_t>(dec.data.size()));
  EXPECT_EQ(dec.info.image_width, 8);
  EXPECT_EQ(dec.info.tw, 1);
  EXPECT_EQ(dec.info.num_layers, 1);
  // With no precinct sizes in the COD the exponents are 15, the standard's maximum, which means
  // precincts of 32768 samples a side.
  EXPECT_EQ(dec.info.tiles[0].precinct_width_exp[0], 15);
  EXPECT_EQ(dec.info.tiles[0].precinct_height_exp[1], 15);
}

TEST(MarkerReaders, ReduceNotBelowTheResolutionsFails) {
  // The header has two resolutions, and at least one must remain after the reduction, so 2 is the
  // smallest value refused.
  Decoder dec(with_soc(small_header_body()), {0, 2, false});
  dec.run();
  EXPECT_TRUE(dec.failed());
  EXPECT_TRUE(any_message_contains(dec.log.errors, "Modify the cp_reduce parameter."));
}

TEST(MarkerReaders, MoreThanThirtyTwoChangesFail) {
  Bytes poc;
  poc.u16(J2K_MS_POC).u16(2 + 20 * 7);
  for (int i = 0; i < 20; ++i) poc.u8(0).u8(0).u16(1).u8(1).u8(1).u8(0);
  // Two segments of 20 entries ask for 40 changes. The first is taken, the second is refused as a
  // whole, and last_poc therefore stays at 19.
  Decoder dec(with_soc(small_header_body(), Bytes().add(poc.v).add(poc.v).v));
  dec.run();
  EXPECT_TRUE(dec.failed());
  EXPECT_EQ(dec.j2k()->main_header_tcp->last_poc, 19);
}

// ---------------------------------------------------------------- repairs with correction on

TEST(MarkerCorrection, SizWithRoomForFewerComponentsTakesTheRoom) {
  Bytes b;
  // The length leaves room for two component triples while Csiz says 3. The first triple also has
  // a horizontal subsampling of 0, so two repairs happen in one segment.
  b.u16(J2K_MS_SOC).u16(J2K_MS_SIZ).u16(38 + 3 * 2).u16(0).u32(8).u32(8).u32(0).u32(0).u32(8).u32(8).u32(0).u32(0);
  b.u16(3).u8(7).u8(0).u8(1).u8(7).u8(1).u8(1);
  Decoder dec(b.v, {1, 0, false});
  dec.run();
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.j2k()->image->numcomps, 2);
  EXPECT_EQ(dec.cp()->jpwl_expected_comps, 2);
  EXPECT_EQ(dec.j2k()->image->components[0].subsampling_x, 1);
  EXPECT_TRUE(any_message_contains(dec.log.warnings, "- setting Csiz to 2 => HYPOTHESIS!!!\n"));
  EXPECT_TRUE(any_message_contains(dec.log.warnings, "- setting XRsiz_0 to 1 => HYPOTHESIS!!!\n"));
}

TEST(MarkerCorrection, TooManyTilesBecomeOne) {
  Bytes b;
  // Tiles one sample wide over 100000 columns exceed the 65535 tiles that a two-byte tile number
  // allows.
  b.u16(J2K_MS_SOC).u16(J2K_MS_SIZ).u16(41).u16(0).u32(100000).u32(8).u32(0).u32(0).u32(1).u32(8).u32(0).u32(0);
  b.u16(1).u8(7).u8(1).u8(1);
  Decoder dec(b.v, {1, 0, false});
  dec.run();
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.cp()->tw, 1);
  EXPECT_TRUE(any_message_contains(dec.log.warnings, "JPWL: bad number of tiles (100000 x 1)\n"));
}

TEST(MarkerCorrection, BadComponentAndTileNumbersAreReplacedWithinRange) {
  // The image has one component, so number 9 has just one possible replacement. Tiles 7 and 9
  // likewise both become tile 0, which is why the tile list ends with a single entry.
  const ByteVector qcc = Bytes().u16(J2K_MS_QCC).u16(5).u8(9).u8(0x40).u8(0x40).v;
  const ByteVector more = Bytes()
                              .add(qcc)
                              .add(Bytes().u16(J2K_MS_QCD).u16(4).u8(0x40).u8(0x40).v)
                              .add(tile_part(7, 0, 1, {}, {}))
                              .add(tile_part(9, 0, 1, {}, {}))
                              .u16(J2K_MS_EOC)
                              .v;
  Decoder dec(with_soc(small_header_body(), more), {1, 0, false});
  dec.run();
  EXPECT_FALSE(dec.failed());
  EXPECT_TRUE(any_message_contains(dec.log.errors, "JPWL: bad component number in QCC (9 out of a maximum of 1)\n"));
  EXPECT_TRUE(any_message_contains(dec.log.errors, "JPWL: bad tile number (7 out of a maximum of 1)\n"));
  EXPECT_EQ(dec.cp()->tile_list_count, 1);
  EXPECT_EQ(dec.cp()->tile_list[0], 0);
}

// The replacement numbers count the corrections of one codestream only: a
// second decoder, in the same process, starts again from the first number.
TEST(MarkerCorrection, ReplacementNumbersAreCountedPerDecoder) {
  Bytes two_tiles;
  // The grid needs two tiles: with one, each replacement would be 0 and a count carried over from
  // another decoder could not be seen.
  two_tiles.u16(J2K_MS_SIZ).u16(41).u16(0).u32(8).u32(8).u32(0).u32(0).u32(4).u32(8).u32(0).u32(0);
  two_tiles.u16(1).u8(7).u8(1).u8(1);
  two_tiles.u16(J2K_MS_COD).u16(12).u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);
  const ByteVector more = Bytes().add(tile_part(7, 0, 1, {}, {})).u16(J2K_MS_EOC).v;
  Decoder first(with_soc(two_tiles.v, more), {1, 0, false});
  Decoder second(with_soc(two_tiles.v, more), {1, 0, false});
  // Both decoders exist before either runs, so the count cannot depend on the order of
  // construction. A shared one would give the second decoder tile 1.
  for (Decoder *dec : {&first, &second}) {
    dec->run();
    EXPECT_FALSE(dec->failed());
    ASSERT_EQ(dec->cp()->tile_list_count, 1);
    EXPECT_EQ(dec->cp()->tile_list[0], 0);
  }
}

TEST(MarkerCorrection, BadPsotAssumesTheLastTile) {
  Bytes b;
  b.add(with_soc(small_header_body(), Bytes().u16(J2K_MS_QCD).u16(4).u8(0x40).u8(0x40).v));
  b.u16(J2K_MS_SOT).u16(10).u16(0).u32(5000).u8(0).u8(1).u16(J2K_MS_SOD).u8(1).u16(J2K_MS_EOC);
  Decoder dec(b.v, {1, 0, false});
  dec.run();
  EXPECT_FALSE(dec.failed());
  // With correction on, the end is set two bytes before the end of the data, leaving the EOC out.
  // With correction off, a Psot past the data takes those bytes too.
  EXPECT_EQ(dec.j2k()->tile_part_end, dec.stream->end - 2);
  EXPECT_TRUE(any_message_contains(dec.log.errors, "JPWL: bad tile byte size (5000 bytes against"));
}

TEST(MarkerCorrection, ImplausibleFieldsGetTheRepairMessages) {
  Bytes empty_image;
  empty_image.u16(J2K_MS_SOC).u16(J2K_MS_SIZ).u16(41).u16(0).u32(0).u32(8).u32(0).u32(0).u32(8).u32(8);
  empty_image.u32(0).u32(0).u16(1).u8(7).u8(1).u8(1);
  Bytes many_bands;
  // 200 two-byte steps, against the 97 bands that 33 resolutions can have (3 * 33 - 2). The loop
  // index serves as mantissa and stays inside its eleven bits.
  many_bands.u16(J2K_MS_QCD).u16(3 + 2 * 200).u8(0x42);
  for (int b = 0; b < 200; ++b) many_bands.u16((9 << 11) + b);
  struct Case {
    const char *name;
    ByteVector bytes;
    const char *message;
    bool fails;
  } cases[] = {
      {"EmptyImage", empty_image.v, "JPWL: bad image size (0 x 8)\n", true},
      {"TooManyBands", with_soc(small_header_body(), many_bands.v), "JPWL: bad number of subbands in Sqcx (200)\n",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec(c.bytes, {1, 0, false});
    dec.run();
    // An empty image cannot be repaired and ends the decode, while surplus bands are reported and
    // reading goes on.
    EXPECT_EQ((dec.j2k()->state & J2K_STATE_ERROR) != 0, c.fails);
    EXPECT_TRUE(any_message_contains(dec.log.errors, c.message) || any_message_contains(dec.log.warnings, c.message));
  }
}

// Unlike the QCC above, a bad component number here is not replaced: the decoder stops even with
// correction on.
TEST(MarkerCorrection, RgnForAMissingComponentGivesUp) {
  const ByteVector rgn = Bytes().u16(J2K_MS_RGN).u16(5).u8(4).u8(0).u8(3).v;
  Decoder dec(with_soc(small_header_body(), rgn), {1, 0, false});
  dec.run();
  EXPECT_TRUE(dec.failed());
  EXPECT_TRUE(any_message_contains(dec.log.errors, "JPWL: giving up\n"));
}

// ---------------------------------------------------------------- hostile fields

struct Edit {
  // Offset 2 is the length field and offset 4 the first field after it. The value is written
  // big-endian into the given number of bytes.
  int marker;  // the segment edited; its marker code's first byte is offset 0
  size_t offset;
  int bytes;
  uint32_t value;
};

struct MutationCase {
  const char *name;
  std::vector<Edit> edits;
};

// A valid 3-component main header with tiles, COC, QCC, RGN and POC, and one
// tile-part; every row sets fields to hostile values.
ByteVector valid_codestream() {
  Encoder enc(3, 40, 30, [](tkw_encoder_params &p) {
    // The offsets in the table count on these settings: three components mean one-byte component
    // numbers, and changes, a shifted component and a comment bring in a POC, an RGN and a COM.
    // The 40 x 30 image has two tiles, and the tile-part is for tile 1.
    set_two_changes(p);
    p.tiles_on = 1;
    p.tile_width = 20;
    p.tile_height = 30;
    p.roi_component = 1;
    p.roi_shift = 4;
    p.comment = const_cast<char *>("x");
  });
  use_given_orders(enc.tcp());
  return Bytes().add(enc.main_header()).add(tile_part(1, 0, 1, {}, {0, 0})).u16(J2K_MS_EOC).v;
}

void PrintTo(const MutationCase &c, std::ostream *os) { *os << c.name; }

class MarkerMutation : public ::testing::TestWithParam<MutationCase> {};

// Keeps the table below meaningful: if the unedited bytes failed, its rows would pass whatever
// they changed.
TEST(MarkerMutationBase, ValidCodestreamReads) {
  Decoder dec(valid_codestream());
  dec.run();
  EXPECT_FALSE(dec.failed());
  EXPECT_TRUE(dec.log.errors.empty());
}

TEST_P(MarkerMutation, FailsCleanly) {
  ByteVector bytes = valid_codestream();
  for (const Edit &e : GetParam().edits) {
    // The tile-part is 14 bytes of markers and 2 of data, ahead of a two-byte EOC, so its SOT is
    // found from the back. The others are searched again for each edit; in rows with several
    // edits, changing a segment's length does not move that segment's own start.
    const size_t at = e.marker == J2K_MS_SOT ? bytes.size() - 2 - 16 : find_segment(bytes, e.marker);
    ASSERT_NE(at, std::string::npos);
    // Most significant byte first: a four-byte 0x10000 becomes 00 01 00 00.
    for (int i = 0; i < e.bytes; ++i)
      bytes[at + e.offset + i] = static_cast<uint8_t>(e.value >> (8 * (e.bytes - 1 - i)));
  }
  Decoder dec(bytes);
  dec.run();
  EXPECT_TRUE(dec.failed());
  // run() logs nothing when it refuses a marker, so this asks for a message from the decoder
  // itself, beyond the mere fact of stopping.
  EXPECT_FALSE(dec.log.errors.empty());
}

// Short names for the first column of the table.
constexpr int SIZ = J2K_MS_SIZ, COD = J2K_MS_COD, COC = J2K_MS_COC, QCD = J2K_MS_QCD, QCC = J2K_MS_QCC,
              RGN = J2K_MS_RGN, POC = J2K_MS_POC, COM = J2K_MS_COM, SOT = J2K_MS_SOT;

// A row gives marker, offset, width and value. Some need several edits to isolate one rule:
// FirstTileMissesOrigin starts the image at column 25 while the first tile ends at 20, and
// TooManyTiles makes a grid of 65536 by 2 from one-sample tiles. The boundary rows sit just past
// the limit, such as 33 levels or a region shift of 38.
INSTANTIATE_TEST_SUITE_P(
    HostileFields, MarkerMutation,
    ::testing::Values(
        MutationCase{"LsizZero", {{SIZ, 2, 2, 0}}}, MutationCase{"LsizShort", {{SIZ, 2, 2, 40}}},
        MutationCase{"LsizPastData", {{SIZ, 2, 2, 0xffff}}}, MutationCase{"LsizLong", {{SIZ, 2, 2, 50}}},
        MutationCase{"XsizNegative", {{SIZ, 6, 4, 0x80000000u}}}, MutationCase{"XsizZero", {{SIZ, 6, 4, 0}}},
        MutationCase{"XOsizPastXsiz", {{SIZ, 14, 4, 40}}}, MutationCase{"XTsizZero", {{SIZ, 22, 4, 0}}},
        MutationCase{"YTsizZero", {{SIZ, 26, 4, 0}}}, MutationCase{"XTOsizPastOrigin", {{SIZ, 30, 4, 1}}},
        MutationCase{"TileOriginNegative", {{SIZ, 34, 4, 0xfffffff0u}}},
        MutationCase{"FirstTileMissesOrigin", {{SIZ, 14, 4, 25}, {SIZ, 22, 4, 20}}},
        MutationCase{"TooManyTiles", {{SIZ, 6, 4, 0x10000}, {SIZ, 10, 4, 2}, {SIZ, 22, 4, 1}, {SIZ, 26, 4, 1}}},
        MutationCase{"CsizZero", {{SIZ, 38, 2, 0}}}, MutationCase{"CsizDisagreesWithLsiz", {{SIZ, 38, 2, 4}}},
        MutationCase{"PrecisionOver31", {{SIZ, 40, 1, 0x1f}}}, MutationCase{"Precision128", {{SIZ, 40, 1, 0xff}}},
        MutationCase{"XRsizZero", {{SIZ, 41, 1, 0}}}, MutationCase{"YRsizZero", {{SIZ, 42 + 3, 1, 0}}},
        MutationCase{"LcodShort", {{COD, 2, 2, 11}}}, MutationCase{"LcodLong", {{COD, 2, 2, 13}}},
        MutationCase{"LcodPastData", {{COD, 2, 2, 0xfff0}}}, MutationCase{"ProgressionOrder5", {{COD, 5, 1, 5}}},
        MutationCase{"ProgressionOrder255", {{COD, 5, 1, 255}}}, MutationCase{"NoLayers", {{COD, 6, 2, 0}}},
        MutationCase{"ThirtyThreeLevels", {{COD, 9, 1, 33}}}, MutationCase{"LevelsByte255", {{COD, 9, 1, 255}}},
        MutationCase{"CodeBlockWidth2To11", {{COD, 10, 1, 9}}},
        MutationCase{"CodeBlockArea2To13", {{COD, 10, 1, 5}, {COD, 11, 1, 6}}},
        MutationCase{"PrecinctBitWithoutSizes", {{COD, 4, 1, 1}}},
        MutationCase{"CocComponentMissing", {{COC, 4, 1, 3}}}, MutationCase{"CocComponent255", {{COC, 4, 1, 255}}},
        MutationCase{"LcocShort", {{COC, 2, 2, 8}}}, MutationCase{"CocPrecinctZero", {{COC, 5, 1, 1}, {COC, 2, 2, 15}}},
        MutationCase{"LqcdShort", {{QCD, 2, 2, 3}}}, MutationCase{"LqcdPastData", {{QCD, 2, 2, 0x8000}}},
        MutationCase{"QcdDerivedWithManyValues", {{QCD, 4, 1, 0x41}}},
        MutationCase{"QcdExpoundedOddLength", {{QCD, 4, 1, 0x42}, {QCD, 2, 2, 18}}},
        MutationCase{"QccComponentMissing", {{QCC, 4, 1, 3}}}, MutationCase{"LqccShort", {{QCC, 2, 2, 4}}},
        MutationCase{"RgnComponentMissing", {{RGN, 4, 1, 3}}}, MutationCase{"RoiShift38", {{RGN, 6, 1, 38}}},
        MutationCase{"LrgnLong", {{RGN, 2, 2, 6}}}, MutationCase{"LpocShort", {{POC, 2, 2, 8}}},
        MutationCase{"LpocBetweenEntries", {{POC, 2, 2, 15}}},
        MutationCase{"PocComponentStartMissing", {{POC, 5, 1, 3}}},
        MutationCase{"PocResolutionStart33", {{POC, 4, 1, 33}}}, MutationCase{"PocResolutionEnd34", {{POC, 8, 1, 34}}},
        MutationCase{"PocOrder5", {{POC, 10, 1, 5}}}, MutationCase{"LcomShort", {{COM, 2, 2, 3}}},
        MutationCase{"LcomPastData", {{COM, 2, 2, 0xffff}}}, MutationCase{"LsotNine", {{SOT, 2, 2, 9}}},
        MutationCase{"IsotOutsideGrid", {{SOT, 4, 2, 2}}}, MutationCase{"IsotMax", {{SOT, 4, 2, 0xffff}}}),
    [](const ::testing::TestParamInfo<MutationCase> &info) { return std::string(info.param.name); });

// Random damage to the header, with correction off and on: the readers
// finish every segment without a fault (the sanitizer build checks).
TEST(MarkerMutationBase, RandomHeaderDamageIsSurvived) {
  const ByteVector bytes = valid_codestream();
  // Leaves out the EOC alone, so damage can also land in the tile-part.
  const size_t header_end = bytes.size() - 2;
  // The fixed seed repeats the same sequence on each run, so a failing trial can be found again by
  // its number.
  std::mt19937 random(5);
  for (int trial = 0; trial < 4000; ++trial) {
    ByteVector damaged = bytes;
    const int edits = 1 + static_cast<int>(random() % 3);
    // The offset of 2 keeps SOC whole; without it the decoder would often stop at the first marker
    // and exercise nothing.
    for (int e = 0; e < edits; ++e) damaged[2 + random() % (header_end - 2)] = static_cast<uint8_t>(random());
    Decoder dec(damaged, {trial % 2, 0, false});
    dec.run();
    if (!dec.failed() && dec.j2k()->image->numcomps > 0) {
      EXPECT_NE(dec.j2k()->image->components, nullptr);
    }
  }
}

// Cut inside a segment, the header fails; cut between segments (or one byte
// into a marker code), the data simply ends.
TEST(MarkerMutationBase, EveryTruncationOfTheMainHeaderFailsOrStopsCleanly) {
  const ByteVector bytes = valid_codestream();
  // Here the end is the position of the first SOT: the EOC and the 16-byte tile-part are taken
  // off.
  const size_t header_end = bytes.size() - 2 - 16;
  // Collects the start of each segment by walking the length fields, from just after SOC up to the
  // first SOT.
  std::vector<size_t> boundaries{2};
  while (boundaries.back() < header_end)
    boundaries.push_back(boundaries.back() + 2 + static_cast<size_t>(be16_at(bytes, boundaries.back() + 2)));
  for (size_t cut = 3; cut < header_end; ++cut) {
    Decoder dec(ByteVector(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    dec.run();
    // One byte past a boundary leaves too little for a marker code, so the loop ends quietly. Two
    // bytes past it the code is read and its handler finds no length, which is a failure.
    const bool between = std::any_of(boundaries.begin(), boundaries.end(),
                                     [cut](size_t boundary) { return cut == boundary || cut == boundary + 1; });
    EXPECT_EQ(dec.failed(), !between) << "cut at " << cut;
  }
}

}  // namespace

namespace {

// Any allocation of the readers may fail: the header then fails with a
// message and nothing leaks; with correction on, a failed PPM enlargement
// releases the gathered headers with the JPWL messages.
TEST(MarkerAllocation, EveryFailedAllocationFailsCleanly) {
  const ByteVector more = Bytes()
                              .u16(J2K_MS_PPM).u16(3 + 4 + 2).u8(0).u32(2).u8(1).u8(2)
                              .add(tile_part(0, 0, 1, {}, {}))
                              .u16(J2K_MS_EOC)
                              .v;
  for (int correct : {0, 1}) {
    bool ppm_repair_seen = false;
    for (int successes = 0; successes < 16; ++successes) {
      // Built before the failure is armed, so the decoder's own setup always succeeds and the
      // count applies to the reading alone.
      Decoder dec(with_soc(small_header_body(), more), {correct, 0, true});
      platform_fail_allocation_after(successes);
      dec.run();
      // Disarmed at once, so later work, including the next decoder's setup, can allocate again.
      platform_fail_allocation_after(-1);
      // With enough successes the failing point lies past the last allocation and the header reads
      // normally, leaving nothing to check.
      if (!dec.failed()) continue;
      EXPECT_FALSE(dec.log.errors.empty());
      if (any_message_contains(dec.log.errors, "JPWL: failed memory allocation during PPM")) {
        ppm_repair_seen = true;
        EXPECT_EQ(dec.cp()->ppm_buffer, nullptr);
        EXPECT_EQ(dec.log.errors.back(), "JPWL: giving up\n");
      }
    }
    // The repair path must be met with correction on and must not appear with it off. It also
    // shows that 16 steps reach the PPM allocation.
    EXPECT_EQ(ppm_repair_seen, correct == 1);
  }
}

}  // namespace

// Four tiles share the main header's tables; a segment in the header of tile
// 1 changes that tile alone, and a segment that only repeats the main
// header's values leaves the tile sharing them.
TEST(MarkerReaders, TileWithItsOwnSegmentAmongTilesWithout) {
  using Read = int (*)(const j2k_tile_coding_params &);
  struct own_segment_case {
    const char *name;
    ByteVector segment;
    // A plain function pointer, which the captureless lambdas in the table convert to. It picks
    // the one value that the segment changes.
    Read read;
    int own_value;
    int main_value;
    bool shares_main_tables;
  };
  // The last two numbers are what tile 1 and the other tiles should show: a COD with 2 levels
  // gives 3 resolutions against 6, and 0x21 gives one guard bit against two. For POC, -1 stands
  // for a tile without changes.
  const own_segment_case cases[] = {
      {"COD", {0xff, 0x52, 0, 12, 0, 2, 0, 3, 0, 2, 3, 3, 0, 0},
       [](const j2k_tile_coding_params &t) { return t.comp_params[0].numresolutions; }, 3, 6, false},
      {"COC", {0xff, 0x53, 0, 9, 1, 0, 2, 4, 4, 0, 1},
       [](const j2k_tile_coding_params &t) { return t.comp_params[1].numresolutions; }, 3, 6, false},
      {"QCD", {0xff, 0x5c, 0, 5, 0x21, 0x48, 0},
       [](const j2k_tile_coding_params &t) { return t.comp_params[0].guard_bits; }, 1, 2, false},
      {"QCC", {0xff, 0x5d, 0, 6, 1, 0x21, 0x48, 0},
       [](const j2k_tile_coding_params &t) { return t.comp_params[1].guard_bits; }, 1, 2, false},
      {"RGN", {0xff, 0x5e, 0, 5, 0, 0, 7},
       [](const j2k_tile_coding_params &t) { return t.comp_params[0].roi_shift; }, 7, 0, false},
      {"POC", {0xff, 0x5f, 0, 9, 0, 0, 0, 1, 3, 2, 1},
       [](const j2k_tile_coding_params &t) { return t.pocs_on ? t.pocs[0].res_end : -1; }, 3, -1, false},
      {"COC repeating the main header", {0xff, 0x53, 0, 9, 1, 0, 5, 4, 4, 0, 1},
       [](const j2k_tile_coding_params &t) { return t.comp_params[1].numresolutions; }, 6, 6, true},
  };
  Encoder enc(2, 64, 64, [](tkw_encoder_params &p) {
    p.tiles_on = 1;
    p.tile_width = p.tile_height = 32;
  });
  for (const own_segment_case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    // The encoder is reused for the cases: each call appends a new header to its stream and
    // returns only that one.
    b.add(enc.main_header()).add(tile_part(0, 0, 1, {}, {})).add(tile_part(1, 0, 1, c.segment, {}));
    b.add(tile_part(2, 0, 1, {}, {})).add(tile_part(3, 0, 1, {}, {}));
    Decoder dec(b.v, {0, 0, false, true});
    dec.run();
    ASSERT_FALSE(dec.failed()) << (dec.log.errors.empty() ? "" : dec.log.errors[0]);
    const j2k_tile_coding_params &main = *dec.j2k()->main_header_tcp;
    EXPECT_EQ(c.read(main), c.main_value);
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE("tile " + std::to_string(t));
      // Tiles 2 and 3 follow the changed tile, so values that leaked out of it would show there,
      // and tile 0 shows whether an earlier tile is altered afterwards.
      const bool own = t == 1;
      EXPECT_EQ(c.read(dec.tile(t)), own ? c.own_value : c.main_value);
      const bool shares = !own || c.shares_main_tables;
      // Sharing means both tables are the main header's own. A POC row differs if just the changes
      // are separate, so the two addresses are tested together.
      EXPECT_EQ(dec.tile(t).comp_params == main.comp_params && dec.tile(t).pocs == main.pocs, shares);
    }
  }
}

// The main header of a codestream declaring 65,535 tiles, then one empty
// tile-part: the decoder keeps records only for the tiles the codestream
// holds, so the whole read stays far below a record per declared tile.
TEST(MarkerReaders, ManyDeclaredTilesCostLittleMemoryEach) {
  // One-sample tiles over 255 x 257 samples give exactly 65,535.
  Encoder enc(3, 255, 257, [](tkw_encoder_params &p) {
    p.tiles_on = 1;
    p.tile_width = p.tile_height = 1;
  });
  const ByteVector stream = Bytes().add(enc.main_header()).add(tile_part(0, 0, 1, {}, {})).u16(J2K_MS_EOC).v;
  // Taken after the encoder and the stream exist, so their memory is not charged to the decoder.
  const uint64_t before = platform_bytes_in_use();
  platform_reset_peak_bytes();
  {
    Decoder dec(stream);
    dec.run();
    ASSERT_FALSE(dec.failed());
    ASSERT_EQ(dec.cp()->tw * dec.cp()->th, 65535);
  }
  // 131,070 bytes in all. A single eight-byte pointer for each declared tile would take 524,280
  // and break the limit.
  EXPECT_LT(platform_peak_bytes() - before, 65535u * 2);
}

// A tile in two tile-parts: the first repeats the main header's coding style
// for component 1 in a COC, the second brings a COD. The COD applies to
// component 0 alone, whether the tile-parts declare their count or not (0).
TEST(MarkerReaders, LaterTilePartCodKeepsAnEarlierCocOfTheTile) {
  // Equal in value to the main header, so the tile's numbers alone cannot show that component 1
  // had a COC. That fact has to be kept from one tile-part to the next.
  const ByteVector repeating_coc = {0xff, 0x53, 0, 9, 1, 0, 5, 4, 4, 0, 1};
  const ByteVector cod = {0xff, 0x52, 0, 12, 0, 2, 0, 3, 0, 2, 3, 3, 0, 0};
  Encoder enc(2, 64, 64, [](tkw_encoder_params &) {});
  for (int declared_parts : {0, 2}) {
    SCOPED_TRACE("tile-parts declared: " + std::to_string(declared_parts));
    Bytes b;
    b.add(enc.main_header()).add(tile_part(0, 0, declared_parts, repeating_coc, {}));
    b.add(tile_part(0, 1, declared_parts, cod, {}));
    Decoder dec(b.v, {0, 0, false, true});
    dec.run();
    ASSERT_FALSE(dec.failed()) << (dec.log.errors.empty() ? "" : dec.log.errors[0]);
    EXPECT_EQ(dec.tile(0).comp_params[0].numresolutions, 3);
    // The COD brings 2 levels. A 3 here would mean the earlier COC had been forgotten and the COD
    // applied to both components.
    EXPECT_EQ(dec.tile(0).comp_params[1].numresolutions, 6);
  }
}
