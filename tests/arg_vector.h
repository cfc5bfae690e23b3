// An argument vector that owns its words, for running a command-line parser
// in-process (the tests and the option fuzz targets).
#ifndef TARNWICK_ARG_VECTOR_H
#define TARNWICK_ARG_VECTOR_H

#include <string>
#include <vector>

// The words, the program name first, with the null-ended pointer vector a parser takes.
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
