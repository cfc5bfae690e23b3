// The inner coders behind a codec handle: one constant row of operations per
// format, so that the codec interface chooses the coder in one place.
#ifndef TARNWICK_INNER_CODER_H
#define TARNWICK_INNER_CODER_H

#include "tarnwick.h"

// Operations of one format's inner coder. A null operation is a refusal: the
// handle is not made (create) or the call fails as a bad argument would
// (setup does nothing, decode gives null, encode gives 0).
struct inner_coder_ops {
  // Make the coder for the handle's direction and hang it on the handle; false
  // when it cannot be made.
  bool (*create_decoder)(tkw_codec *codec);
  bool (*create_encoder)(tkw_codec *codec);
  // Releases what create made, by the direction it was made for.
  void (*destroy)(tkw_codec *codec);
  void (*setup_decoder)(tkw_codec *codec, tkw_decoder_params *params);
  void (*setup_encoder)(tkw_codec *codec, tkw_encoder_params *params, tkw_image *image);
  tkw_image *(*decode)(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info);
  // 1 when the coder wrote the whole stream, 0 on failure (reported).
  int (*encode)(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info);
};

// The row of a format, or null for a value that names no format.
const inner_coder_ops *inner_coder_of(tkw_codec_format format);

#endif
