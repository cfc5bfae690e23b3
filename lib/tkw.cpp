// The codec interface: handles, their setup, the version text and the
// release of a codestream index. Encoding and decoding are in tkw_coding.cpp.
#include "inner_coder.h"
#include "j2k_index.h"
#include "tarnwick.h"

namespace {

tkw_codec *create_codec(tkw_codec_format format, int32_t is_decompressor) {
  const inner_coder_ops *ops = inner_coder_of(format);
  const auto create = ops == nullptr ? nullptr : is_decompressor ? ops->create_decoder : ops->create_encoder;
  if (create == nullptr) return nullptr;
  auto *codec = static_cast<tkw_codec *>(qrlmem_calloc(1, sizeof(tkw_codec)));
  if (codec == nullptr) return nullptr;
  codec->is_decompressor = is_decompressor;
  if (!create(codec)) {
    qrlmem_free(codec);
    return nullptr;
  }
  codec->codec_format = format;
  return codec;
}

// The inner coder goes the way of the direction it was made for, whichever
// destroy operation the caller used.
void destroy_codec(tkw_codec *codec) {
  if (codec == nullptr) return;
  inner_coder_of(codec->codec_format)->destroy(codec);
  qrlmem_free(codec);
}

}  // namespace

const char *tkw_get_version(void) { return "1.5.1"; }

tkw_codec *tkw_create_decompressor(tkw_codec_format format) { return create_codec(format, 1); }

tkw_codec *tkw_create_compressor(tkw_codec_format format) { return create_codec(format, 0); }

void tkw_destroy_decompressor(tkw_codec *codec) { destroy_codec(codec); }

void tkw_destroy_compressor(tkw_codec *codec) { destroy_codec(codec); }

// A setup of the other direction's parameters is ignored: the inner coder was
// made for one direction only.
void tkw_setup_decoder(tkw_codec *codec, tkw_decoder_params *params) {
  if (codec == nullptr || params == nullptr || !codec->is_decompressor) return;
  const auto setup = inner_coder_of(codec->codec_format)->setup_decoder;
  if (setup != nullptr) setup(codec, params);
}

void tkw_setup_encoder(tkw_codec *codec, tkw_encoder_params *params, tkw_image *image) {
  if (codec == nullptr || params == nullptr || image == nullptr || codec->is_decompressor) return;
  const auto setup = inner_coder_of(codec->codec_format)->setup_encoder;
  if (setup != nullptr) setup(codec, params, image);
}

// Releases every array hung on the index and clears the pointers, so the
// record can be emptied again or refilled without harm.
void tkw_free_codestream_info(tkw_codestream_info *cstr_info) {
  if (cstr_info != nullptr) j2k_index_release(cstr_info);
}
