// The codestream index as a text file for people to read (-x).
#ifndef TARNWICK_INDEX_WRITER_H
#define TARNWICK_INDEX_WRITER_H

#include "tarnwick.h"

// The name under which the encoder asks for an index that is never written.
constexpr const char *JPWL_PRIVATE_INDEX_NAME = "jpwl_index_privatefilename";

// 0 on success or for the private name; 1 for a null (or tile-less) index or a
// file that cannot be opened or fully written (a partial file is removed).
int tool_write_index_file(const tkw_codestream_info *cstr_info, const char *path);

#endif
