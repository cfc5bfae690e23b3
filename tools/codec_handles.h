// Owning handles for what the programs' main loops make per image: the image,
// the codec handle, its stream and the arrays hung on a codestream index.
#ifndef TARNWICK_CODEC_HANDLES_H
#define TARNWICK_CODEC_HANDLES_H

#include <memory>

#include "tarnwick.h"

struct image_destroyer {
  void operator()(tkw_image *image) const { tkw_destroy_image(image); }
};
using image_handle = std::unique_ptr<tkw_image, image_destroyer>;

struct compressor_destroyer {
  void operator()(tkw_codec *codec) const { tkw_destroy_compressor(codec); }
};
using compressor_handle = std::unique_ptr<tkw_codec, compressor_destroyer>;

struct decompressor_destroyer {
  void operator()(tkw_codec *codec) const { tkw_destroy_decompressor(codec); }
};
using decompressor_handle = std::unique_ptr<tkw_codec, decompressor_destroyer>;

struct stream_closer {
  void operator()(tkw_stream *stream) const { tkw_close_stream(stream); }
};
using stream_handle = std::unique_ptr<tkw_stream, stream_closer>;

// Empties a reused codestream index when the image it describes is done, on
// every path out of that image's code.
class index_release {
 public:
  explicit index_release(tkw_codestream_info *info) : info_(info) {}
  ~index_release() {
    if (info_ != nullptr) tkw_free_codestream_info(info_);
  }
  index_release(const index_release &) = delete;
  index_release &operator=(const index_release &) = delete;

 private:
  tkw_codestream_info *info_;
};

#endif
