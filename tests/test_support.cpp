/*
 * Gives the tests message capture, blank images and whole-file access. A MessageLog fills its
 * handler table on construction; attach then hands the codec that table and the log's own address,
 * through which the collectors append each message to the list for its level.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

void collect_error(const char *msg, void *data) { static_cast<MessageLog *>(data)->errors.emplace_back(msg); }
void collect_warning(const char *msg, void *data) { static_cast<MessageLog *>(data)->warnings.emplace_back(msg); }
void collect_info(const char *msg, void *data) { static_cast<MessageLog *>(data)->infos.emplace_back(msg); }

}  // namespace

MessageLog::MessageLog() {
  handlers.error_handler = collect_error;
  handlers.warning_handler = collect_warning;
  handlers.info_handler = collect_info;
}

void MessageLog::attach(tkw_codec *codec) { tkw_set_event_handlers(codec, &handlers, this); }

tkw_image *make_test_image(int numcomps, int width, int height, int precision) {
  std::vector<tkw_image_comp_params> params(static_cast<size_t>(numcomps));
  for (auto &p : params) {
    p = tkw_image_comp_params{};
    p.subsampling_x = p.subsampling_y = 1;
    p.width = width;
    p.height = height;
    p.precision = p.bits_per_pixel = precision;
  }
  // One or two components make a grey image, three or more an sRGB one.
  tkw_image *image =
      tkw_create_image(numcomps, params.data(), numcomps >= 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY);
  // With subsampling 1 and origin 0, the area's far corner equals the component size; a failed
  // creation is passed on as null.
  if (image != nullptr) {
    image->x1 = width;
    image->y1 = height;
  }
  return image;
}

std::vector<uint8_t> read_file_bytes(const std::string &path) {
  // A file that cannot be opened yields an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string make_temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tarnwick-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp needs a terminated, writable buffer because it replaces the X's in place.
  buffer.push_back('\0');
  const char *dir = mkdtemp(buffer.data());
  // An empty string tells the caller that no directory was made.
  return dir != nullptr ? std::string(dir) : std::string();
}
