#include "path_util.h"

#include <cstdio>
#include <cstring>

#include "tarnwick.h"

bool tool_copy_path(char *field, const char *path, const char *option) {
  const size_t length = std::strlen(path);
  if (length >= static_cast<size_t>(TKW_PATH_LEN)) {
    std::fprintf(stderr, "Error: the path given with -%s is longer than %d characters !!\n", option,
                 TKW_PATH_LEN - 1);
    return false;
  }
  std::memcpy(field, path, length + 1);
  return true;
}
