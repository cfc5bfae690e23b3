// Small helpers shared by the tests.
#ifndef TARNWICK_TEST_SUPPORT_H
#define TARNWICK_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarnwick.h"

// Calls check(variant) for each variant of a kernel from index first on that
// this processor runs, naming those it skips.
template <class Variant, class Check>
void for_each_supported_variant(int first, int count, const Variant *(*at)(int), Check check) {
  for (int v = first; v < count; ++v) {
    const Variant &variant = *at(v);
    if (!variant.supported()) {
      std::printf("variant %s: not supported by this processor, skipped\n", variant.name);
      continue;
    }
    check(variant);
  }
}

// The fast variants only: index 0 is the plain reference they are checked against.
template <class Variant, class Check>
void for_each_fast_variant(int count, const Variant *(*at)(int), Check check) {
  for_each_supported_variant(1, count, at, check);
}

// Collects the messages a codec delivers, by level.
struct MessageLog {
  std::vector<std::string> errors, warnings, infos;
  tkw_event_handlers handlers{};

  MessageLog();
  // Installs the collecting handlers on the codec (this record must outlive it).
  void attach(tkw_codec *codec);
};

// True when one of the messages holds the text.
inline bool any_message_contains(const std::vector<std::string> &messages, const std::string &text) {
  for (const std::string &message : messages)
    if (message.find(text) != std::string::npos) return true;
  return false;
}

// An unsigned image of numcomps equal components at origin 0, area set, planes zeroed.
tkw_image *make_test_image(int numcomps, int width, int height, int precision);

// Big-endian fields of codestream bytes; the caller keeps them inside the bytes.
inline int be16_at(const std::vector<uint8_t> &bytes, size_t at) { return bytes[at] << 8 | bytes[at + 1]; }
inline uint32_t be32_at(const std::vector<uint8_t> &bytes, size_t at) {
  return static_cast<uint32_t>(be16_at(bytes, at)) << 16 | static_cast<uint32_t>(be16_at(bytes, at + 2));
}
inline void put_be32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<uint8_t> read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();

// An argument vector that owns its words, the program name first.
class ArgVector {
 public:
  explicit ArgVector(const std::vector<std::string> &words) : words_(words) {
    for (std::string &word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

#endif
