// Helpers shared by the image converter tests: images made in memory, their
// planes, GraphicsMagick as an independent reader and writer, and a count of
// the process's open files.
#ifndef TARNWICK_CONVERT_SUPPORT_H
#define TARNWICK_CONVERT_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick.h"
#include "test_support.h"

// The files the process holds open: a reader must leave none behind.
inline int open_file_count() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

using image_reader_fn = tkw_image *(*)(const char *path, tkw_encoder_params *params);
using image_writer_fn = int (*)(tkw_image *image, const char *path);

// A test with a scratch folder and the default encoder parameters.
struct ConvertFiles : testing::Test {
  std::string dir = make_temp_dir();
  tkw_encoder_params params{};
  void SetUp() override { tkw_set_default_encoder_parameters(&params); }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  // Reads a file, keeping what the reader (and its library) printed.
  tkw_image *read_with(image_reader_fn reader, const std::string &file, std::string *printed = nullptr) {
    testing::internal::CaptureStderr();
    tkw_image *image = reader(file.c_str(), &params);
    const std::string text = testing::internal::GetCapturedStderr();
    if (printed != nullptr) *printed = text;
    return image;
  }

  // Reads the bytes as a file and checks that no file is left open; the
  // image (or null) is the caller's.
  tkw_image *read_bytes_cleanly(image_reader_fn reader, const std::vector<uint8_t> &bytes, size_t label) {
    const std::string file = path("damaged");
    write_file_bytes(file, bytes);
    const int open_before = open_file_count();
    tkw_image *image = read_with(reader, file);
    EXPECT_EQ(open_file_count(), open_before) << label;
    return image;
  }

  // Cuts a valid file at every length: each cut gives no image or a whole
  // one with its components, and never leaves the file open.
  void expect_cuts_fail_cleanly(image_reader_fn reader, const std::string &whole_file, int numcomps) {
    const std::vector<uint8_t> whole = read_file_bytes(whole_file);
    for (size_t length = 0; length < whole.size(); ++length) {
      tkw_image *image =
          read_bytes_cleanly(reader, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)), length);
      if (image != nullptr) {
        EXPECT_EQ(image->numcomps, numcomps) << length;
      }
      tkw_destroy_image(image);
    }
  }

  // Damages three bytes of a valid file at a time, 300 times over: each
  // damaged file is read (or refused) without a fault or a file left open.
  void expect_damage_survived(image_reader_fn reader, const std::string &whole_file) {
    const std::vector<uint8_t> whole = read_file_bytes(whole_file);
    uint32_t seed = 2024;
    const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (size_t round = 0; round < 300; ++round) {
      std::vector<uint8_t> damaged = whole;
      for (int k = 0; k < 3; ++k) damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
      tkw_destroy_image(read_bytes_cleanly(reader, damaged, round));
    }
  }
};

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<int32_t> plane(const tkw_image *image, int c) {
  const tkw_image_comp &comp = image->components[c];
  return std::vector<int32_t>(comp.samples, comp.samples + comp.width * comp.height);
}

// An image of the given components, each w x h with the given precision and signedness.
struct TestImage {
  std::vector<tkw_image_comp_params> comps;
  tkw_image *image = nullptr;
  TestImage(std::vector<tkw_image_comp_params> params) : comps(std::move(params)) {
    image = tkw_create_image(static_cast<int32_t>(comps.size()), comps.data(), TKW_COLOR_SPACE_SRGB);
  }
  ~TestImage() { tkw_destroy_image(image); }
  TestImage(const TestImage &) = delete;
  TestImage &operator=(const TestImage &) = delete;
  void fill(int c, std::vector<int32_t> values) {
    for (size_t i = 0; i < values.size(); ++i) image->components[c].samples[i] = values[i];
  }
};

inline tkw_image_comp_params comp(int width, int height, int precision, int is_signed = 0, int dx = 1) {
  return tkw_image_comp_params{dx, dx, width, height, 0, 0, precision, precision, is_signed};
}

// Every plane of an image, component by component.
inline std::vector<std::vector<int32_t>> planes_of(const tkw_image *image) {
  std::vector<std::vector<int32_t>> planes;
  for (int c = 0; c < image->numcomps; ++c) planes.push_back(plane(image, c));
  return planes;
}

// A file that cannot be written whole is reported and removed: a writer
// given a 100 x 100 image of 8-bit noise in a child process that may write
// only 1000 bytes per file must fail, print the text and leave no file.
inline void expect_partial_output_removed(image_writer_fn writer, int numcomps, const std::string &output,
                                          const char *printed) {
  EXPECT_EXIT(
      {
        TestImage noise(std::vector<tkw_image_comp_params>(static_cast<size_t>(numcomps), comp(100, 100, 8)));
        uint32_t seed = 1;
        for (int c = 0; c < numcomps; ++c)
          for (int i = 0; i < 100 * 100; ++i)
            noise.image->components[c].samples[i] = static_cast<int32_t>((seed = seed * 1103515245u + 12345u) >> 24);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        const int result = writer(noise.image, output.c_str());
        std::exit(result == 1 && !exists(output) ? 0 : 1);
      },
      testing::ExitedWithCode(0), printed);
}


// ---------------------------------------------------------------- GraphicsMagick

inline bool have_graphicsmagick() { return std::system("gm version >/dev/null 2>&1") == 0; }

inline int run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A 9 x 5 RGB image with alpha and 16-bit samples (with both extremes), as PAM.
inline void write_gm_source(const std::string &path) {
  std::string bytes = "P7\nWIDTH 9\nHEIGHT 5\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  uint32_t seed = 12345;
  for (int i = 0; i < 9 * 5 * 4; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint16_t value = static_cast<uint16_t>(seed >> 8);
    if (i == 0) value = 0;
    if (i == 5) value = 65535;
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xff);
  }
  write_file_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Makes a file from the 9 x 5 source with GraphicsMagick's options; the
// target may carry a format prefix such as "png8:".
inline bool make_with_gm(const std::string &source, const std::string &options, const std::string &target) {
  write_gm_source(source);
  return run("gm convert '" + source + "' " + options + " '" + target + "'") == 0;
}

// The samples GraphicsMagick decodes from a file, one plane per channel asked for.
inline std::vector<std::vector<int32_t>> gm_planes(const std::string &file, int depth, const std::string &kind,
                                                   const std::vector<int> &channels, const std::string &raw) {
  const int channel_count = kind == "gray" ? 1 : (kind == "rgb" ? 3 : 4);
  if (run("gm convert '" + file + "' -depth " + std::to_string(depth) + " " + kind + ":'" + raw + "'") != 0) return {};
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

// ---------------------------------------------------------------- hand-made files and what readers give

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

// The image's components hold exactly these planes; the image is released.
inline void expect_planes_and_destroy(tkw_image *image, const std::vector<std::vector<int32_t>> &planes) {
  EXPECT_NE(image, nullptr);
  if (image == nullptr) return;
  EXPECT_EQ(planes_of(image), planes);
  tkw_destroy_image(image);
}

// Fills every component with values that vary from sample to sample and
// reach both ends of the component's range.
inline void fill_pattern(tkw_image *image) {
  for (int c = 0; c < image->numcomps; ++c) {
    tkw_image_comp &comp = image->components[c];
    const int64_t span = int64_t(1) << comp.precision;
    const int64_t low = comp.is_signed ? -span / 2 : 0;
    const int32_t count = comp.width * comp.height;
    for (int32_t i = 0; i < count; ++i)
      comp.samples[i] = static_cast<int32_t>(low + (i == count - 1 ? span - 1 : (i * 37 + c * 91) % span));
  }
}

// One file a reader must refuse: what it holds and the start of what the
// reader prints ("" when it must print nothing).
struct RefusedFile {
  const char *name;
  std::string content;
  std::string printed;
};

// Writes each case's content to the file and reads it: no image, and the text printed.
template <typename Read>
void expect_refused(const std::string &file, Read read, const std::vector<RefusedFile> &cases) {
  for (const RefusedFile &c : cases) {
    write_text(file, c.content);
    testing::internal::CaptureStderr();
    tkw_image *image = read(file.c_str());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(image, nullptr) << c.name;
    if (c.printed.empty())
      EXPECT_EQ(printed, "") << c.name;
    else
      EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.name << ": " << printed;
    tkw_destroy_image(image);
  }
}

// True when GraphicsMagick finds no pixel of the two files different.
inline bool gm_same_pixels(const std::string &a, const std::string &b) {
  return run("gm compare -metric PAE '" + a + "' '" + b + "' | grep -q 'Total: 0.0000000000 *0.0'") == 0;
}

#endif
