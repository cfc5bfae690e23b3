// The codec interface's encode and decode operations: argument checks, then
// dispatch to the inner coder of the handle's format.
#include "event.h"
#include "inner_coder.h"
#include "tarnwick.h"

namespace {

// Both decode entry points end here; a null codec, a null stream or a compressor's handle gives a
// null image and no message.
tkw_image *decode(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  if (codec == nullptr || stream == nullptr || !codec->is_decompressor) return nullptr;
  const auto decode_stream = inner_coder_of(codec->codec_format)->decode;
  return decode_stream != nullptr ? decode_stream(codec, stream, cstr_info) : nullptr;
}

// A codestream that did not fit in the stream's buffer is a failed encode,
// whatever the coder reported.
int encode(tkw_codec *codec, tkw_stream *stream, tkw_image *image, tkw_codestream_info *cstr_info) {
  // The codec is dereferenced here without a null test, so each entry point has to turn a null
  // handle away before calling.
  if (stream == nullptr || image == nullptr || codec->is_decompressor) return 0;
  const auto encode_stream = inner_coder_of(codec->codec_format)->encode;
  if (encode_stream == nullptr) return 0;
  // Unlike the silent refusals above, this one is reported, and it comes before the coder has
  // touched the stream.
  if (stream->mode != TKW_STREAM_WRITE) {
    event_message(codec, TKW_EVENT_ERROR, "Cannot encode into a stream opened for reading\n");
    return 0;
  }
  const int encoded = encode_stream(codec, stream, image, cstr_info);
  // The flag is read after the coder has returned, so it covers the whole run; any nonzero coder
  // result becomes exactly 1.
  return encoded && !stream->write_failed ? 1 : 0;
}

}  // namespace

tkw_image *tkw_decode(tkw_codec *codec, tkw_stream *stream) { return decode(codec, stream, nullptr); }

tkw_image *tkw_decode_with_info(tkw_codec *codec, tkw_stream *stream, tkw_codestream_info *cstr_info) {
  return decode(codec, stream, cstr_info);
}

int tkw_encode(tkw_codec *codec, tkw_stream *stream, tkw_image *image, void *index) {
  if (codec == nullptr) return 0;
  // A non-null index draws the warning but does not stop the encode; the pointer is never written
  // through, since null is passed on in its place.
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
