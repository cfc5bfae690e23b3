// Runs the two programs' main loops in-process on files in a scratch folder,
// and writes and reads the PNM images they take and give.
#ifndef TARNWICK_PROGRAM_SUPPORT_H
#define TARNWICK_PROGRAM_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline_support.h"
#include "codec_handles.h"
#include "compress_main.h"
#include "convert.h"
#include "expand_main.h"
#include "test_support.h"

// What one run of a program gave.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// The text with every "{d}" replaced by dir.
inline std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at + dir.size()))
    text.replace(at, 3, dir);
  return text;
}

// Runs a main with the program name first; "{d}" in any word stands for dir.
template <typename Main>
ProgramRun run_program(Main main, const char *program, const std::vector<std::string> &words,
                       const std::string &dir = "") {
  std::vector<std::string> all{program};
  for (const std::string &word : words) all.push_back(with_dir(word, dir));
  ArgVector args(all);
  ProgramRun run;
  const CapturedStreams streams = capture_streams([&] { run.status = main(args.argc(), args.argv()); });
  run.out = streams.out;
  run.err = streams.err;
  return run;
}

inline ProgramRun run_twcompress(const std::vector<std::string> &words, const std::string &dir = "") {
  return run_program(enc_main, "twcompress", words, dir);
}

inline ProgramRun run_twexpand(const std::vector<std::string> &words, const std::string &dir = "") {
  return run_program(dec_main, "twexpand", words, dir);
}

// The library's elapsed times vary from run to run: "in 0.010000 s" reads
// "in T s", "took 0.010000 s" reads "took T s".
inline std::string without_times(std::string text) {
  for (const std::string lead : {"in ", "took "}) {
    for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const size_t start = at + lead.size();
      size_t end = start;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
      if (end > start && text.compare(end, 2, " s") == 0) text.replace(start, end - start, "T");
    }
  }
  return text;
}

inline size_t count_of(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A scratch folder removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() : path_(make_temp_dir()) {}
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One run of a program on files a prepare step left in a fresh scratch
// folder: the status and both streams it must give ("{d}" stands for the
// folder, times read "T"), and, when set, a check of the files it left.
struct ProgramCase {
  const char *name;
  std::function<void(const ScratchDir &)> prepare;
  std::vector<std::string> words;
  int status;
  std::string out;
  std::string err;
  std::function<void(const ScratchDir &)> check = nullptr;
};

// The prepare step of a case that needs no files.
inline void no_files(const ScratchDir &) {}

inline void run_program_cases(const std::vector<ProgramCase> &cases,
                              ProgramRun (*run)(const std::vector<std::string> &, const std::string &)) {
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.prepare(dir);
    const ProgramRun result = run(c.words, dir.path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(without_times(result.out), with_dir(c.out, dir.path()));
    EXPECT_EQ(without_times(result.err), with_dir(c.err, dir.path()));
    if (c.check) c.check(dir);
  }
}

// A run of -h prints the usage text alone on the standard output and ends with 1.
inline void expect_usage_alone(const ProgramRun &run, const std::string &usage) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, usage);
  EXPECT_EQ(run.err, "");
}

// A PNM image: samples interleaved, row by row.
struct PnmImage {
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<int> samples;
};

// Samples that vary smoothly with a little texture, inside maxval.
inline PnmImage pattern_image(int width, int height, int depth, int maxval) {
  PnmImage image{width, height, depth, maxval, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < depth; ++c)
        image.samples.push_back(((x * 7 + y * 5 + c * 40) * maxval / (7 * width + 5 * height + 120) + ((x ^ y) & 3)) %
                                (maxval + 1));
  return image;
}

inline std::string pnm_header(const PnmImage &image) {
  std::ostringstream header;
  if (image.depth == 2 || image.depth == 4) {
    header << "P7\nWIDTH " << image.width << "\nHEIGHT " << image.height << "\nDEPTH " << image.depth << "\nMAXVAL "
           << image.maxval << "\nTUPLTYPE " << (image.depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") << "\nENDHDR\n";
  } else {
    header << (image.depth == 1 ? "P5" : "P6") << "\n"
           << image.width << " " << image.height << "\n"
           << image.maxval << "\n";
  }
  return header.str();
}

// Writes P5 (depth 1), P6 (depth 3) or P7 (depth 2 or 4) with binary samples.
inline void write_pnm(const std::string &path, const PnmImage &image) {
  const std::string header = pnm_header(image);
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (int sample : image.samples) {
    if (image.maxval > 255) bytes.push_back(static_cast<uint8_t>(sample >> 8));
    bytes.push_back(static_cast<uint8_t>(sample));
  }
  write_file_bytes(path, bytes);
}

// Reads a PNM file (the decoder writes P5, P6 and P7) with the encoder
// program's own reader; an empty image when the reader refuses the file.
inline PnmImage read_pnm(const std::string &path) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  const image_handle read(pnmtoimage(path.c_str(), &params));
  PnmImage image;
  if (read == nullptr) return image;
  const tkw_image_comp &first = read->components[0];
  image = {first.width, first.height, read->numcomps, (1 << first.precision) - 1, {}};
  for (int64_t i = 0; i < static_cast<int64_t>(first.width) * first.height; ++i)
    for (int c = 0; c < read->numcomps; ++c) image.samples.push_back(read->components[c].samples[i]);
  return image;
}

inline bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

#endif
