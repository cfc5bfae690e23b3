// What the image converter tests share: byte strings, files in a scratch
// folder, images made in memory, tables of refused files, and GraphicsMagick
// as an independent reader and writer.
#ifndef TARNWICK_CONVERT_SUPPORT_H
#define TARNWICK_CONVERT_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "convert.h"
#include "test_support.h"

inline std::string read_text(const std::string &path) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void write_text(const std::string &path, const std::string &text) {
  write_file_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A string of every byte of a literal, zero bytes included.
template <size_t N>
std::string lit(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Little-endian fields for hand-made headers.
inline std::string le16(uint32_t value) { return {static_cast<char>(value), static_cast<char>(value >> 8)}; }
inline std::string le32(uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<int32_t> plane(const tkw_image *image, int c) {
  const tkw_image_comp &comp = image->components[c];
  return std::vector<int32_t>(comp.samples, comp.samples + comp.width * comp.height);
}

// The image's components hold exactly these planes; the image is released.
inline void expect_planes_and_destroy(tkw_image *image, const std::vector<std::vector<int32_t>> &planes) {
  EXPECT_NE(image, nullptr);
  if (image == nullptr) return;
  EXPECT_EQ(static_cast<size_t>(image->numcomps), planes.size());
  for (size_t c = 0; c < planes.size() && c < static_cast<size_t>(image->numcomps); ++c)
    EXPECT_EQ(plane(image, static_cast<int>(c)), planes[c]) << "component " << c;
  tkw_destroy_image(image);
}

// A component of the given size, precision and signedness.
inline tkw_image_comp_params comp(int width, int height, int precision, int is_signed = 0, int dx = 1) {
  return tkw_image_comp_params{dx, dx, width, height, 0, 0, precision, precision, is_signed};
}

// An image of the given components, released at the end of the scope.
struct TestImage {
  std::vector<tkw_image_comp_params> comps;
  tkw_image *image = nullptr;
  TestImage(std::vector<tkw_image_comp_params> params, tkw_color_space space = TKW_COLOR_SPACE_SRGB)
      : comps(std::move(params)) {
    image = tkw_create_image(static_cast<int32_t>(comps.size()), comps.data(), space);
  }
  ~TestImage() { tkw_destroy_image(image); }
  TestImage(const TestImage &) = delete;
  TestImage &operator=(const TestImage &) = delete;
  void fill(int c, std::vector<int32_t> values) {
    for (size_t i = 0; i < values.size(); ++i) image->components[c].samples[i] = values[i];
  }
  // Every component filled with values that vary from sample to sample and
  // reach both ends of the component's range.
  void fill_pattern() {
    for (int c = 0; c < image->numcomps; ++c) {
      tkw_image_comp &comp = image->components[c];
      const int64_t span = int64_t(1) << comp.precision;
      const int64_t low = comp.is_signed ? -span / 2 : 0;
      const int32_t count = comp.width * comp.height;
      for (int32_t i = 0; i < count; ++i)
        comp.samples[i] = static_cast<int32_t>(low + (i == count - 1 ? span - 1 : (i * 37 + c * 91) % span));
    }
  }
};

// One file a reader must refuse: what it holds and the start of what the
// reader prints ("" when it must print nothing).
struct RefusedFile {
  const char *name;
  std::string content;
  std::string printed;
};

// A scratch folder with the default encoder parameters.
struct ConverterFiles : testing::Test {
  std::string dir = make_temp_dir();
  tkw_encoder_params params{};
  void SetUp() override { tkw_set_default_encoder_parameters(&params); }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  // Writes content as the file name and reads it with read, keeping what
  // the reader printed on the standard error stream.
  tkw_image *read_with(const std::function<tkw_image *(const char *)> &read, const std::string &name,
                       const std::string &content, std::string *printed = nullptr) {
    write_text(path(name), content);
    testing::internal::CaptureStderr();
    tkw_image *image = read(path(name).c_str());
    const std::string text = testing::internal::GetCapturedStderr();
    if (printed != nullptr) *printed = text;
    return image;
  }

  void expect_refused(const std::function<tkw_image *(const char *)> &read, const std::string &name,
                      const std::vector<RefusedFile> &cases) {
    for (const RefusedFile &c : cases) {
      std::string printed;
      tkw_image *image = read_with(read, name, c.content, &printed);
      EXPECT_EQ(image, nullptr) << c.name;
      if (c.printed.empty())
        EXPECT_EQ(printed, "") << c.name;
      else
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.name << ": " << printed;
      tkw_destroy_image(image);
    }
  }

  // A writer whose file may only grow to 1000 bytes (in a child process)
  // fails after printing its message and leaves no file: the one named, or
  // the one it names after it (written).
  void expect_partial_file_removed(const std::function<int(tkw_image *, const char *)> &write,
                                   const std::string &name, const std::string &printed,
                                   const std::string &written = "") {
    const std::string output = path(name);
    const std::string left = path(written.empty() ? name : written);
    EXPECT_EXIT(
        {
          TestImage big({comp(100, 100, 8), comp(100, 100, 8), comp(100, 100, 8)});
          rlimit limit{};
          limit.rlim_cur = limit.rlim_max = 1000;
          setrlimit(RLIMIT_FSIZE, &limit);
          std::signal(SIGXFSZ, SIG_IGN);
          const int result = write(big.image, output.c_str());
          std::exit(result == 1 && !exists(left) ? 0 : 1);
        },
        testing::ExitedWithCode(0), printed);
  }
};

// ---------------------------------------------------------------- GraphicsMagick

inline bool have_graphicsmagick() { return std::system("gm version >/dev/null 2>&1") == 0; }

inline int run_quietly(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The samples GraphicsMagick decodes from a file, one plane per channel asked for.
inline std::vector<std::vector<int32_t>> gm_planes(const std::string &file, int depth, const std::string &kind,
                                                   const std::vector<int> &channels, const std::string &raw) {
  const int channel_count = kind == "gray" ? 1 : (kind == "rgb" ? 3 : 4);
  if (run_quietly("gm convert '" + file + "' -depth " + std::to_string(depth) + " " + kind + ":'" + raw + "'") != 0)
    return {};
  const std::vector<uint8_t> bytes = read_file_bytes(raw);
  const size_t sample_bytes = depth > 8 ? 2 : 1;
  const size_t pixels = bytes.size() / (sample_bytes * channel_count);
  std::vector<std::vector<int32_t>> planes(channels.size());
  for (size_t p = 0; p < pixels; ++p)
    for (size_t k = 0; k < channels.size(); ++k) {
      const size_t at = (p * channel_count + channels[k]) * sample_bytes;
      planes[k].push_back(sample_bytes == 2 ? (bytes[at] << 8) | bytes[at + 1] : bytes[at]);
    }
  return planes;
}

// True when GraphicsMagick finds no pixel of the two files different.
inline bool gm_same_pixels(const std::string &a, const std::string &b) {
  return run_quietly("gm compare -metric PAE '" + a + "' '" + b + "' | grep -q 'Total: 0.0000000000 *0.0'") == 0;
}

#endif
