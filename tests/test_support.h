// Small helpers shared by the tests.
#ifndef TARNWICK_TEST_SUPPORT_H
#define TARNWICK_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick.h"

// Collects the messages a codec delivers, by level.
struct MessageLog {
  std::vector<std::string> errors, warnings, infos;
  tkw_event_handlers handlers{};

  MessageLog();
  // Installs the collecting handlers on the codec (this record must outlive it).
  void attach(tkw_codec *codec);
};

// An unsigned image of numcomps equal components at origin 0, area set, planes zeroed.
tkw_image *make_test_image(int numcomps, int width, int height, int precision);

std::vector<uint8_t> read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();

#endif
