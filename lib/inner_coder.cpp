/*
 * Adapts the codestream and JP2 coders to one table of function pointers, so that a caller picks a
 * row by format and then works through the handle alone. A create operation stores its context in
 * the handle, and setup, decode or encode, and destroy then take it from there. They pass that
 * pointer on unchecked, so create must have succeeded first. The JPT row reuses the codestream
 * decoder's functions except for decoding, and its encoder entries are null, which callers must
 * test before calling.
 */
#include "inner_coder.h"

#include <cstring>

#include "j2k.h"
#include "jp2.h"

namespace {

// ---------------------------------------------------------------- codestream coder

bool create_codestream_decoder(tkw_codec *codec) {
  codec->j2k = j2k_decoder_create(codec);
  // On failure the handle is left with a null context, which the other operations do not test for.
  return codec->j2k != nullptr;
}

bool create_codestream_encoder(tkw_codec *codec) {
  codec->j2k = j2k_encoder_create(codec);
  return codec->j2k != nullptr;
}

void destroy_codestream_coder(tkw_codec *codec) {
  // Encoder and decoder contexts share the type j2k_codec, so the pointer cannot tell which
  // release it needs; the flag must still have the value it had at creation.
  if (codec->is_decompressor)
    j2k_decoder_destroy(codec->j2k);
  else
    j2k_encoder_destroy(codec->j2k);
}

void setup_codestream_decoder(tkw_codec *codec, tkw_decoder_params *params) { j2k_decoder_setup(codec->j2k, params); }

void setup_codestream_encoder(tkw_codec *codec, tkw_encoder_params *params, tkw_image *image) {
  j2k_encoder_setup(codec->j2k, params, image);
}

tkw_image *decode_codestream(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  // A null result means failure, and the partly built image has then already been destroyed. When
  // only the main header was asked for, the image comes back without decoded samples.
  return j2k_decode_codestream(codec->j2k, stream, cstr_info);
}

int encode_codestream(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  return j2k_encode_codestream(codec->j2k, stream, image, cstr_info);
}

// ---------------------------------------------------------------- JPT-stream reader

// A JPT-stream fills no index; the caller's record is emptied so that it
// never describes another stream.
tkw_image *decode_jpt_stream(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  // Cleared before decoding starts, so the record is empty even when decoding fails; a caller that
  // wants no index passes null.
  if (cstr_info != nullptr) std::memset(cstr_info, 0, sizeof *cstr_info);
  return j2k_decode_jpt_messages(codec->j2k, stream);
}

// ---------------------------------------------------------------- JP2 coder

bool create_jp2_decoder(tkw_codec *codec) {
  codec->jp2 = jp2_decoder_create(codec);
  return codec->jp2 != nullptr;
}

bool create_jp2_encoder(tkw_codec *codec) {
  codec->jp2 = jp2_encoder_create(codec);
  return codec->jp2 != nullptr;
}

void destroy_jp2_coder(tkw_codec *codec) {
  // The same direction flag that chose the create operation must choose the release here.
  if (codec->is_decompressor)
    jp2_decoder_destroy(codec->jp2);
  else
    jp2_encoder_destroy(codec->jp2);
}

void setup_jp2_decoder(tkw_codec *codec, tkw_decoder_params *params) { jp2_decoder_setup(codec->jp2, params); }

void setup_jp2_encoder(tkw_codec *codec, tkw_encoder_params *params, tkw_image *image) {
  jp2_encoder_setup(codec->jp2, params, image);
}

tkw_image *decode_jp2_file(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return jp2_decode(codec->jp2, stream, cstr_info);
}

int encode_jp2_file(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  return jp2_encode(codec->jp2, stream, image, cstr_info);
}

// ---------------------------------------------------------------- the table

// Indexed by the format value. A JPT-stream is only ever read, with the
// codestream decoder.
constexpr inner_coder_ops INNER_CODERS[] = {
    // TKW_CODEC_J2K
    {create_codestream_decoder, create_codestream_encoder, destroy_codestream_coder, setup_codestream_decoder,
     setup_codestream_encoder, decode_codestream, encode_codestream},
    // TKW_CODEC_JPT
    {create_codestream_decoder, nullptr, destroy_codestream_coder, setup_codestream_decoder, nullptr,
     decode_jpt_stream, nullptr},
    // TKW_CODEC_JP2
    {create_jp2_decoder, create_jp2_encoder, destroy_jp2_coder, setup_jp2_decoder, setup_jp2_encoder,
     decode_jp2_file, encode_jp2_file},
};

// Taken from the table itself, so a new row extends the accepted range without another edit.
constexpr int FORMAT_COUNT = static_cast<int>(sizeof(INNER_CODERS) / sizeof(INNER_CODERS[0]));

}  // namespace

const inner_coder_ops *inner_coder_of(tkw_codec_format format) {
  // Compared as a plain int so that values outside the enumeration are caught before indexing:
  // with three rows, 2 gives the JP2 row, while -1 and 3 give null.
  const int row = format;
  return row >= 0 && row < FORMAT_COUNT ? &INNER_CODERS[row] : nullptr;
}
