// Runs command-line parsers in-process with captured standard streams.
#ifndef TARNWICK_CMDLINE_SUPPORT_H
#define TARNWICK_CMDLINE_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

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

// The words of a command line: the program name, then the options.
inline std::vector<std::string> command_line(const char *program, const std::vector<std::string> &options) {
  std::vector<std::string> words{program};
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

// One command line with what its parse must return and print; check, when
// set, looks at the parsed records.
template <typename Parsed>
struct CommandLineCase {
  const char *name;
  std::vector<std::string> words;
  int status;
  std::string out;
  std::string err;
  std::function<void(const Parsed &)> check;
};

// Parses each case's words into fresh records and compares the status, the
// printed streams and the records with the case.
template <typename Parsed>
void run_command_line_cases(const std::vector<CommandLineCase<Parsed>> &cases,
                            void (*parse)(Parsed &, const std::vector<std::string> &)) {
  for (const CommandLineCase<Parsed> &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed;
    parse(parsed, c.words);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.streams.out, c.out);
    EXPECT_EQ(parsed.streams.err, c.err);
    if (c.check) c.check(parsed);
  }
}

#endif
