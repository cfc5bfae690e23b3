// The codec interface's encode and decode operations: argument checks, then
// dispatch to the inner coder of the handle's format.
#include <cstring>

#include "event.h"
#include "j2k.h"
#include "jp2.h"
#include "tarnwick.h"

namespace {

using decode_operation = tkw_image *(*)(tkw_codec *, tkw_stream *, tkw_codestream_info *);

tkw_image *decode_codestream(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return j2k_decode_codestream(codec->j2k, stream, cstr_info);
}

// A JPT-stream fills no index; the caller's record is emptied so that it
// never describes another stream.
tkw_image *decode_jpt_stream(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  if (cstr_info != nullptr) std::memset(cstr_info, 0, sizeof *cstr_info);
  return j2k_decode_jpt_messages(codec->j2k, stream);
}

tkw_image *decode_jp2_file(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return jp2_decode(codec->jp2, stream, cstr_info);
}

// Indexed by the codec format plus one.
constexpr decode_operation DECODERS[] = {nullptr, decode_codestream, decode_jpt_stream, decode_jp2_file};

tkw_image *decode(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  if (codec == nullptr || stream == nullptr || !codec->is_decompressor) return nullptr;
  const int row = codec->codec_format + 1;
  if (row < 0 || row >= static_cast<int>(sizeof(DECODERS) / sizeof(DECODERS[0]))) return nullptr;
  return DECODERS[row] != nullptr ? DECODERS[row](codec, stream, cstr_info) : nullptr;
}

// A codestream that did not fit in the stream's buffer is a failed encode,
// whatever the coder reported.
int encode(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  if (stream == nullptr || image == nullptr || codec->is_decompressor) return 0;
  if (codec->codec_format != TKW_CODEC_J2K && codec->codec_format != TKW_CODEC_JP2) return 0;
  if (stream->mode != TKW_STREAM_WRITE) {
    event_message(codec, TKW_EVENT_ERROR, "Cannot encode into a stream opened for reading\n");
    return 0;
  }
  const int encoded = codec->codec_format == TKW_CODEC_JP2 ? jp2_encode(codec->jp2, stream, image, cstr_info)
                                                           : j2k_encode_codestream(codec->j2k, stream, image, cstr_info);
  return encoded && !stream->write_failed ? 1 : 0;
}

}  // namespace

tkw_image *tkw_decode(tkw_codec *codec, tkw_stream *stream) { return decode(codec, stream, nullptr); }

tkw_image *tkw_decode_with_info(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return decode(codec, stream, cstr_info);
}

int tkw_encode(tkw_codec *codec, tkw_stream *stream, tkw_image *image, void *index) {
  if (codec == nullptr) return 0;
  if (index != nullptr)
    event_message(codec, TKW_EVENT_WARNING,
                  "Set index to NULL when calling the tkw_encode function.\n"
                  "To extract the index, use the tkw_encode_with_info() function.\n"
                  "No index will be generated during this encoding\n");
  return encode(codec, stream, image, nullptr);
}

int tkw_encode_with_info(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  if (codec == nullptr) return 0;
  return encode(codec, stream, image, cstr_info);
}
