// One fuzz input parsed as a command line, as the option fuzz targets and the
// regression replay both do: the input's lines are the words after the
// program name, each program's parser fills fresh records from the library's
// defaults, and what the parse allocated is released as the main loops do.
#ifndef TARNWICK_FUZZ_CMDLINE_INPUT_H
#define TARNWICK_FUZZ_CMDLINE_INPUT_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "compress_cmdline.h"
#include "expand_cmdline.h"

// More words than any sensible command line; the rest of the input is dropped.
constexpr size_t FUZZ_MAX_WORDS = 64;

enum class fuzz_program { compress, expand };

// The program name and the input's lines as words.
inline std::vector<std::string> fuzz_words(const char *program, const uint8_t *data, size_t size) {
  std::vector<std::string> words{program};
  std::string word;
  for (size_t i = 0; i < size && words.size() <= FUZZ_MAX_WORDS; ++i) {
    if (data[i] != '\n') {
      word += static_cast<char>(data[i]);
      continue;
    }
    words.push_back(word);
    word.clear();
  }
  if (!word.empty() && words.size() <= FUZZ_MAX_WORDS) words.push_back(word);
  return words;
}

inline int parse_fuzz_compress_line(ArgVector &line) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  batch_folder folder{};
  raw_params raw{};
  char index_file_name[TKW_PATH_LEN] = {};
  const int status = enc_parse_options(line.argc(), line.argv(), &params, &folder, &raw, index_file_name);
  std::free(params.comment);
  std::free(params.alloc_matrix);
  std::free(folder.dir_path);
  return status;
}

inline int parse_fuzz_expand_line(ArgVector &line) {
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  batch_folder folder{};
  char index_file_name[TKW_PATH_LEN] = {};
  const int status = dec_parse_options(line.argc(), line.argv(), &params, &folder, index_file_name);
  std::free(folder.dir_path);
  return status;
}

// Parses one fuzz input with the program's parser; its status (0 to go on).
inline int parse_fuzz_command_line(fuzz_program program, const uint8_t *data, size_t size) {
  if (program == fuzz_program::compress) {
    ArgVector line(fuzz_words("twcompress", data, size));
    return parse_fuzz_compress_line(line);
  }
  ArgVector line(fuzz_words("twexpand", data, size));
  return parse_fuzz_expand_line(line);
}

#endif
