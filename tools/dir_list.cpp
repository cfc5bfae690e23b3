/*
 * Finds image formats from file name extensions and prepares batch runs over a folder.
 * tool_list_batch_folder goes through the folder once to count its entries and again to copy their
 * names into a list sized from that count. The encoder's or decoder's batch function then turns
 * entry n of the list into a format and paths inside a parameter record. Both share one builder
 * and differ in the record they fill and the extension table they search. The caller advances n
 * itself, as no position is kept here.
 */
#include "dir_list.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct extension_row {
  const char *extension;  // three lower-case letters
  file_format format;
};

// Only this table knows pbm and pam, and only the decoder's knows jpt; a format meant for both
// directions needs a row in each.
constexpr extension_row enc_extensions[] = {
    {"pgx", FILE_FORMAT_PGX}, {"pnm", FILE_FORMAT_PNM}, {"pgm", FILE_FORMAT_PNM}, {"ppm", FILE_FORMAT_PNM},
    {"pbm", FILE_FORMAT_PNM}, {"pam", FILE_FORMAT_PNM}, {"bmp", FILE_FORMAT_BMP}, {"tif", FILE_FORMAT_TIF},
    {"raw", FILE_FORMAT_RAW}, {"tga", FILE_FORMAT_TGA}, {"png", FILE_FORMAT_PNG}, {"j2k", FILE_FORMAT_J2K},
    {"jp2", FILE_FORMAT_JP2}, {"j2c", FILE_FORMAT_J2K}, {"jpc", FILE_FORMAT_J2K},
};

constexpr extension_row dec_extensions[] = {
    {"pgx", FILE_FORMAT_PGX}, {"pnm", FILE_FORMAT_PNM}, {"pgm", FILE_FORMAT_PNM}, {"ppm", FILE_FORMAT_PNM},
    {"bmp", FILE_FORMAT_BMP}, {"tif", FILE_FORMAT_TIF}, {"raw", FILE_FORMAT_RAW}, {"tga", FILE_FORMAT_TGA},
    {"png", FILE_FORMAT_PNG}, {"j2k", FILE_FORMAT_J2K}, {"jp2", FILE_FORMAT_JP2}, {"jpt", FILE_FORMAT_JPT},
    {"j2c", FILE_FORMAT_J2K}, {"jpc", FILE_FORMAT_J2K},
};

// Works on ASCII alone, so the result does not depend on the locale as tolower's does.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most three characters without regard to case.
bool extension_matches(const char *extension, const char *row) {
  for (int i = 0; i < 3; ++i) {
    // Only the path's side is folded, so table rows must be lower case. An extension shorter than
    // three letters fails at its terminator, where the row still has a letter. Longer ones match
    // on their start: "tiff" counts as "tif".
    if (ascii_lower(extension[i]) != row[i]) return false;
    if (extension[i] == '\0') return true;
  }
  return true;
}

template <size_t N>
file_format format_by_table(const char *path, const extension_row (&table)[N]) {
  // The last dot decides, so "a.tif.png" is a PNG. A null path or one without a dot is unknown.
  const char *dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
  if (dot == nullptr) return FILE_FORMAT_UNKNOWN;
  for (const extension_row &row : table) {
    if (extension_matches(dot + 1, row.extension)) return row.format;
  }
  return FILE_FORMAT_UNKNOWN;
}

struct dir_closer {
  void operator()(DIR *dir) const { closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// Passing null to %s or to a std::string is undefined, hence the empty text.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

dir_handle open_folder(const char *path) {
  dir_handle dir(path != nullptr ? opendir(path) : nullptr);
  if (!dir) std::fprintf(stderr, "Could not open Folder %s\n", text_or_empty(path));
  return dir;
}

// Counting and listing both skip these two entries, which keeps the count in step with the names
// stored.
bool is_dot_entry(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// All dot-separated parts of the name but the last, joined with single dots;
// runs of dots separate like one, and empty parts are dropped.
std::string base_name(const std::string &name) {
  // "a..b.tif" splits into a, b and tif and gives "a.b". A name with a single part, such as
  // ".png", gives an empty base.
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c != '.') {
      part += c;
      continue;
    }
    if (!part.empty()) parts.push_back(part);
    part.clear();
  }
  if (!part.empty()) parts.push_back(part);
  std::string base;
  // Written as i + 1 < size because size() - 1 would wrap around when there are no parts.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) base += '.';
    base += parts[i];
  }
  return base;
}

// The fields of a parameter record that the batch builder sets.
struct batch_target {
  char *input_path;
  char *output_path;
  file_format *input_format;
  file_format (*format_of)(const char *path);
};

// Strictly less, to leave room for the terminator that store_path copies too. store_path checks
// nothing itself, so this test must come first.
bool fits_path(const std::string &path) { return path.size() < static_cast<size_t>(TKW_PATH_LEN); }

void store_path(char *field, const std::string &path) { std::memcpy(field, path.c_str(), path.size() + 1); }

// Returns 0 when entry n is ready and 1 when it is out of range, of unknown format or too long. On
// 1 both paths keep their old contents.
int32_t next_batch_file(int32_t n, const dir_list *list, const batch_folder *folder, const batch_target &target) {
  if (list == nullptr || n < 0 || n >= list->count) return 1;
  const std::string name(list->names[n], strnlen(list->names[n], TKW_PATH_LEN - 1));
  std::fprintf(stderr, "File Number %d \"%s\"\n", n, name.c_str());
  *target.input_format = target.format_of(name.c_str());
  if (*target.input_format == FILE_FORMAT_UNKNOWN) return 1;
  const std::string dir = text_or_empty(folder->dir_path);
  const std::string input = dir + "/" + name;
  // The output lands in the input's folder: "in", "a.b.tif" and "j2k" give "in/a.b.j2k".
  const std::string output = dir + "/" + base_name(name) + "." + text_or_empty(folder->out_format);
  // Both lengths are tested before either path is stored, so a refused entry cannot leave a new
  // input beside an old output. The output counts only when a format was given.
  if (!fits_path(input) || (folder->out_format_given == 1 && !fits_path(output))) {
    std::fprintf(stderr, "Path of file \"%s\" is longer than %d characters\n", name.c_str(), TKW_PATH_LEN - 1);
    *target.input_format = FILE_FORMAT_UNKNOWN;
    return 1;
  }
  store_path(target.input_path, input);
  if (folder->out_format_given == 1) store_path(target.output_path, output);
  return 0;
}

}  // namespace

dir_list *tool_create_dir_list(int32_t count) {
  if (count < 0) return nullptr;
  // Zeroed memory leaves both pointers null, so the destroy call below can clean up after a
  // partial failure.
  auto *list = static_cast<dir_list *>(std::calloc(1, sizeof(dir_list)));
  if (list == nullptr) return nullptr;
  list->count = count;
  // One slot more than asked for, so that a count of 0 does not request zero bytes, for which
  // calloc may return null.
  list->name_buf = static_cast<char *>(std::calloc(static_cast<size_t>(count) + 1, TKW_PATH_LEN));
  list->names = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  if (list->name_buf == nullptr || list->names == nullptr) {
    tool_destroy_dir_list(list);
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) list->names[i] = list->name_buf + static_cast<size_t>(i) * TKW_PATH_LEN;
  return list;
}

// The names point into name_buf and must not be freed one by one. Null is accepted.
void tool_destroy_dir_list(dir_list *list) {
  if (list == nullptr) return;
  std::free(list->name_buf);
  std::free(list->names);
  std::free(list);
}

// Returns 0 for an empty folder and also for one that cannot be opened, so callers must tell these
// apart themselves.
int32_t tool_count_dir_entries(const char *path) {
  dir_handle dir = open_folder(path);
  if (!dir) return 0;
  int32_t count = 0;
  while (const dirent *entry = readdir(dir.get())) {
    if (!is_dot_entry(entry->d_name)) ++count;
  }
  return count;
}

int32_t tool_list_dir_entries(dir_list *list, const char *path) {
  dir_handle dir = open_folder(path);
  if (!dir) return 1;
  std::fprintf(stderr, "Folder opened successfully\n");
  int32_t filled = 0;
  while (const dirent *entry = readdir(dir.get())) {
    // The folder may have gained entries since it was counted; the list has no slots for them.
    if (filled >= list->count) break;
    if (is_dot_entry(entry->d_name)) continue;
    const size_t length = std::strlen(entry->d_name);
    // A skipped name uses no slot, so the stored names stay together. The count is not lowered:
    // slots left over at the end stay empty strings, which next_batch_file refuses as unknown
    // format.
    if (length >= static_cast<size_t>(TKW_PATH_LEN)) {
      std::fprintf(stderr, "Skipping a file whose name is longer than %d characters\n", TKW_PATH_LEN - 1);
      continue;
    }
    std::memcpy(list->names[filled], entry->d_name, length + 1);
    ++filled;
  }
  return 0;
}

// The caller's list is replaced only on BATCH_LISTED; with any other result it stays as it was and
// the new list is freed.
batch_listing tool_list_batch_folder(const char *path, dir_list_handle &list) {
  // Tried once first, so that a folder that cannot be opened is reported once.
  if (!open_folder(path)) return BATCH_UNLISTED;
  const int32_t count = tool_count_dir_entries(path);
  dir_list_handle made(tool_create_dir_list(count));
  if (!made) return BATCH_NO_MEMORY;
  if (tool_list_dir_entries(made.get(), path) != 0) return BATCH_UNLISTED;
  if (count == 0) return BATCH_EMPTY;
  list = std::move(made);
  return BATCH_LISTED;
}

file_format enc_format_from_extension(const char *path) { return format_by_table(path, enc_extensions); }

file_format dec_format_from_extension(const char *path) { return format_by_table(path, dec_extensions); }

// params must not be null, since its fields are taken before anything is checked.
int32_t enc_next_batch_file(int32_t n, const dir_list *list, const batch_folder *folder,
                            tkw_encoder_params *params) {
  return next_batch_file(n, list, folder,
                         {params->input_path, params->output_path, &params->input_format, enc_format_from_extension});
}

int32_t dec_next_batch_file(int32_t n, const dir_list *list, const batch_folder *folder,
                            tkw_decoder_params *params) {
  return next_batch_file(n, list, folder,
                         {params->input_path, params->output_path, &params->input_format, dec_format_from_extension});
}
