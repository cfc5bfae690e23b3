#include "callbacks.h"

#include <cstdio>

void tool_error_handler(const char *msg, void *client_data) {
  std::fprintf(static_cast<FILE *>(client_data), "[ERROR] %s", msg);
}

void tool_warning_handler(const char *msg, void *client_data) {
  std::fprintf(static_cast<FILE *>(client_data), "[WARNING] %s", msg);
}

void enc_info_handler(const char *msg, void *client_data) {
  std::fprintf(static_cast<FILE *>(client_data), "[INFO] %s", msg);
}

void dec_info_handler(const char *msg, void * /*client_data*/) { std::fprintf(stdout, "[INFO] %s", msg); }
