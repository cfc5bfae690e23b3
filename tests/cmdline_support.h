// Runs command-line parsers in-process with captured standard streams.
#ifndef TARNWICK_CMDLINE_SUPPORT_H
#define TARNWICK_CMDLINE_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// What a run printed on each standard stream.
struct CapturedStreams {
  std::string out, err;
};

template <typename Run>
CapturedStreams capture_streams(Run run) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run();
  CapturedStreams streams;
  streams.out = testing::internal::GetCapturedStdout();
  streams.err = testing::internal::GetCapturedStderr();
  return streams;
}

#endif
