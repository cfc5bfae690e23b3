// Path handling shared by both programs' command lines.
#ifndef TARNWICK_PATH_UTIL_H
#define TARNWICK_PATH_UTIL_H

// Copies path into a TKW_PATH_LEN field. A longer path is refused, never cut:
// the message names the option, and the result is false.
bool tool_copy_path(char *field, const char *path, const char *option);

// True when path fits a TKW_PATH_LEN field; otherwise prints the same message.
bool tool_path_fits(const char *path, const char *option);

#endif
