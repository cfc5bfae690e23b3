/*
 * Checks a path's length before copying it, so a refused path leaves the field unchanged.
 */
#include "path_util.h"

#include <cstdio>
#include <cstring>

#include "tarnwick.h"

bool tool_path_fits(const char *path, const char *option) {
  // Strictly less, because the terminating null needs the field's last byte.
  if (std::strlen(path) < static_cast<size_t>(TKW_PATH_LEN)) return true;
  std::fprintf(stderr, "Error: the path given with -%s is longer than %d characters !!\n", option, TKW_PATH_LEN - 1);
  return false;
}

bool tool_copy_path(char *field, const char *path, const char *option) {
  if (!tool_path_fits(path, option)) return false;
  std::strcpy(field, path);
  return true;
}
