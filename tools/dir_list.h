// Directory listing, file-format codes by extension, and the batch-mode
// builders that turn one directory entry into the paths of a parameter record.
#ifndef TARNWICK_DIR_LIST_H
#define TARNWICK_DIR_LIST_H

#include <cstdint>
#include <memory>

#include "tarnwick.h"
#include "tool_records.h"

// The names of a directory's entries: count slots of TKW_PATH_LEN characters,
// names[i] pointing at slot i.
struct dir_list {
  int32_t count;
  char *name_buf;
  char **names;
};

// A list of count zeroed slots from the standard heap, or null.
dir_list *tool_create_dir_list(int32_t count);
void tool_destroy_dir_list(dir_list *list);

struct dir_list_destroyer {
  void operator()(dir_list *list) const { tool_destroy_dir_list(list); }
};
using dir_list_handle = std::unique_ptr<dir_list, dir_list_destroyer>;

// Entries other than "." and ".."; 0 when the directory cannot be opened.
int32_t tool_count_dir_entries(const char *path);
// Copies entry names into the list's slots (at most count of them); 0 on
// success, 1 when the directory cannot be opened.
int32_t tool_list_dir_entries(dir_list *list, const char *path);

// How listing a batch folder ended.
enum batch_listing {
  BATCH_LISTED,     // the folder's names are in the list
  BATCH_EMPTY,      // the folder holds no entries
  BATCH_UNLISTED,   // the folder cannot be opened (reported by the listing)
  BATCH_NO_MEMORY,  // the list cannot be allocated (nothing reported)
};

// Counts the folder's entries, makes a list of that many slots and fills it;
// the list is set only for BATCH_LISTED.
batch_listing tool_list_batch_folder(const char *path, dir_list_handle &list);

// The format code of a path's extension by each program's own table.
file_format enc_format_from_extension(const char *path);
file_format dec_format_from_extension(const char *path);

// Sets the input path, input format and (with -OutFor) output path from entry
// n; 0 when the entry is ready to be coded, 1 when it must be skipped.
int32_t enc_next_batch_file(int32_t n, const dir_list *list, const batch_folder *folder,
                            tkw_encoder_params *params);
int32_t dec_next_batch_file(int32_t n, const dir_list *list, const batch_folder *folder,
                            tkw_decoder_params *params);

#endif
