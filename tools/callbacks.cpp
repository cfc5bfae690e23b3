#include "callbacks.h"

#include <cstdio>
#include <cstring>

namespace {

// Prints the prefix and the message as one piece: an unbuffered stream gets
// the line in one write, as a formatted print would give it, without parsing
// a format for every line of a many-tile run.
void print_line(FILE *out, const char *prefix, const char *msg) {
  constexpr size_t kLineSize = 1024;
  const size_t prefix_length = std::strlen(prefix);
  const size_t msg_length = std::strlen(msg);
  if (prefix_length + msg_length > kLineSize) {
    std::fprintf(out, "%s%s", prefix, msg);
    return;
  }
  char line[kLineSize];
  std::memcpy(line, prefix, prefix_length);
  std::memcpy(line + prefix_length, msg, msg_length);
  std::fwrite(line, 1, prefix_length + msg_length, out);
}

}  // namespace

void tool_error_handler(const char *msg, void *client_data) {
  print_line(static_cast<FILE *>(client_data), "[ERROR] ", msg);
}

void tool_warning_handler(const char *msg, void *client_data) {
  print_line(static_cast<FILE *>(client_data), "[WARNING] ", msg);
}

void enc_info_handler(const char *msg, void *client_data) {
  print_line(static_cast<FILE *>(client_data), "[INFO] ", msg);
}

void dec_info_handler(const char *msg, void * /*client_data*/) { print_line(stdout, "[INFO] ", msg); }
