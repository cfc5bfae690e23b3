// Records the programs' command lines fill and their main loops and the RAW
// reader read.
#ifndef TARNWICK_TOOL_RECORDS_H
#define TARNWICK_TOOL_RECORDS_H

#include <cstdint>

// Geometry of a headerless RAW input, given by the encoder's -F. A width of 0
// means -F was not given.
struct raw_params {
  int32_t width;      // samples per row of every component
  int32_t height;     // rows
  int32_t numcomps;   // planar components
  int32_t precision;  // bits per sample
  int32_t is_signed;  // 1 for "s", 0 for "u"
};

// Batch mode: every file of one directory. Zeroed by each program's main
// before option parsing.
struct batch_folder {
  char *dir_path;            // -ImgDir, the parser's own copy (standard heap)
  char *out_format;          // extension without dot given to every output file
  uint8_t enabled;           // 1 when -ImgDir was given
  uint8_t out_format_given;  // 1 when -OutFor was given
  float *rates;              // encoder only: command-line layer rates kept for cinema runs
};

#endif
