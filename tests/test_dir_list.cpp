/*
 * Checks how the encoder and decoder find their input files in batch mode. A directory is
 * processed in steps: tool_count_dir_entries gives the number of entries, tool_create_dir_list
 * makes a list of that size, tool_list_dir_entries fills it, and the next_batch_file functions
 * turn one entry at a time into input path, format and output path. The extension tables decide
 * which entries a program accepts. The builder tests fill lists by hand, while the listing tests
 * use real temporary directories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmdline_support.h"
#include "dir_list.h"
#include "test_support.h"

namespace {

// Keeps the two programs' answers side by side, since they differ for some extensions.
struct ExtensionCase {
  const char *path;
  file_format encoder;
  file_format decoder;
};

// The three characters after the last dot decide, whatever their case, so "x.pngx" and "x.tiff"
// match while "x.pn" is too short. The encoder takes pbm and pam but not jpt; the decoder is the
// other way round. In ASCII '@' and '[' are the neighbours of 'A' and 'Z', so the last two rows
// check that ignoring case does not reach beyond the letters.
const ExtensionCase extension_cases[] = {
    {"a.pgx", FILE_FORMAT_PGX, FILE_FORMAT_PGX},
    {"a.pnm", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"a.pgm", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"a.ppm", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"a.pbm", FILE_FORMAT_PNM, FILE_FORMAT_UNKNOWN},
    {"a.pam", FILE_FORMAT_PNM, FILE_FORMAT_UNKNOWN},
    {"a.bmp", FILE_FORMAT_BMP, FILE_FORMAT_BMP},
    {"a.tif", FILE_FORMAT_TIF, FILE_FORMAT_TIF},
    {"a.raw", FILE_FORMAT_RAW, FILE_FORMAT_RAW},
    {"a.tga", FILE_FORMAT_TGA, FILE_FORMAT_TGA},
    {"a.png", FILE_FORMAT_PNG, FILE_FORMAT_PNG},
    {"a.j2k", FILE_FORMAT_J2K, FILE_FORMAT_J2K},
    {"a.jp2", FILE_FORMAT_JP2, FILE_FORMAT_JP2},
    {"a.j2c", FILE_FORMAT_J2K, FILE_FORMAT_J2K},
    {"a.jpc", FILE_FORMAT_J2K, FILE_FORMAT_J2K},
    {"a.jpt", FILE_FORMAT_UNKNOWN, FILE_FORMAT_JPT},
    {"Photo.PPM", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"x.PNG", FILE_FORMAT_PNG, FILE_FORMAT_PNG},
    {"x.pngx", FILE_FORMAT_PNG, FILE_FORMAT_PNG},
    {"x.tiff", FILE_FORMAT_TIF, FILE_FORMAT_TIF},
    {"x.pn", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"x.", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"x", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {".ppm", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"a.ppm.txt", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"a.txt.ppm", FILE_FORMAT_PNM, FILE_FORMAT_PNM},
    {"dir.d/file", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"a.[pm", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
    {"a.@NM", FILE_FORMAT_UNKNOWN, FILE_FORMAT_UNKNOWN},
};

TEST(ExtensionTables, BothPrograms) {
  for (const ExtensionCase &c : extension_cases) {
    EXPECT_EQ(enc_format_from_extension(c.path), c.encoder) << c.path;
    EXPECT_EQ(dec_format_from_extension(c.path), c.decoder) << c.path;
  }
  // A null path gets an answer too, rather than being searched for a dot.
  EXPECT_EQ(enc_format_from_extension(nullptr), FILE_FORMAT_UNKNOWN);
}

// A list holding the given names, as the listing would fill it.
struct NameList {
  // Owned by this struct and released in its destructor, so a NameList must not be copied: both
  // copies would destroy the same list.
  dir_list *list;
  explicit NameList(const std::vector<std::string> &names) : list(tool_create_dir_list(static_cast<int32_t>(names.size()))) {
    // strcpy checks no length, so names given here must fit in a slot of the list.
    for (size_t i = 0; i < names.size(); ++i) std::strcpy(list->names[i], names[i].c_str());
  }
  ~NameList() { tool_destroy_dir_list(list); }
};

struct BuilderCase {
  const char *entry;
  const char *out_format;  // null: no -OutFor
  // 0 when the entry was turned into paths, 1 when it is to be skipped.
  int32_t result;
  file_format format;
  std::string input_path;   // expected, "-" when left unchanged
  std::string output_path;  // expected, "-" when left unchanged
};

// The output name is the input name without its extension plus the requested one, spelled as
// given, so "J2K" stays in capitals. Leading and doubled dots in the stem disappear: ".hidden..x"
// becomes "hidden.x". With ".ppm" nothing is left of the stem, giving "d/.j2k". Without an output
// format only the input path is set.
const BuilderCase encoder_builder_cases[] = {
    {"Photo.PPM", "j2k", 0, FILE_FORMAT_PNM, "d/Photo.PPM", "d/Photo.j2k"},
    {"scan.version2.tif", "jp2", 0, FILE_FORMAT_TIF, "d/scan.version2.tif", "d/scan.version2.jp2"},
    {"a..ppm", "j2k", 0, FILE_FORMAT_PNM, "d/a..ppm", "d/a.j2k"},
    {".hidden..x.png", "j2k", 0, FILE_FORMAT_PNG, "d/.hidden..x.png", "d/hidden.x.j2k"},
    {".ppm", "j2k", 0, FILE_FORMAT_PNM, "d/.ppm", "d/.j2k"},
    {"a.pgm", "J2K", 0, FILE_FORMAT_PNM, "d/a.pgm", "d/a.J2K"},
    {"b.j2k", "j2k", 0, FILE_FORMAT_J2K, "d/b.j2k", "d/b.j2k"},
    {"a.pgm", nullptr, 0, FILE_FORMAT_PNM, "d/a.pgm", "-"},
    {"notes.txt", "j2k", 1, FILE_FORMAT_UNKNOWN, "-", "-"},
    {"a.jpt", "j2k", 1, FILE_FORMAT_UNKNOWN, "-", "-"},
};

// "a.pbm" is skipped here because the decoder's table does not know it, although the encoder would
// take it.
const BuilderCase decoder_builder_cases[] = {
    {"a.j2k", "ppm", 0, FILE_FORMAT_J2K, "d/a.j2k", "d/a.ppm"},
    {"stream.v1.JPT", "tga", 0, FILE_FORMAT_JPT, "d/stream.v1.JPT", "d/stream.v1.tga"},
    {"a.pgm", "ppm", 0, FILE_FORMAT_PNM, "d/a.pgm", "d/a.ppm"},
    {"a.pbm", "ppm", 1, FILE_FORMAT_UNKNOWN, "-", "-"},
};

// Params comes first because callers must name it, while Builder is deduced from the function
// passed in.
template <typename Params, typename Builder>
void run_builder_cases(const BuilderCase *cases, size_t count, Builder next_batch_file) {
  for (size_t i = 0; i < count; ++i) {
    const BuilderCase &c = cases[i];
    SCOPED_TRACE(c.entry);
    // The entry under test is at index 1, so a builder that ignored its index would pick "first"
    // and fail.
    NameList names({"first", c.entry});
    char dir[] = "d";
    batch_folder folder{};
    folder.dir_path = dir;
    // folder merely points at this string and at dir, so both have to live until the builder has
    // run.
    std::string out_format = c.out_format != nullptr ? c.out_format : "";
    folder.out_format = out_format.data();
    folder.out_format_given = c.out_format != nullptr ? 1 : 0;
    Params params{};
    // The marker shows whether a path was written: a skipped entry must leave "-" in both.
    std::strcpy(params.input_path, "-");
    std::strcpy(params.output_path, "-");
    // Neither of the two possible results, so a call that did not happen cannot pass.
    int32_t result = -1;
    const CapturedStreams streams = capture_streams([&] { result = next_batch_file(1, names.list, &folder, &params); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(params.input_format, c.format);
    EXPECT_EQ(params.input_path, c.input_path);
    EXPECT_EQ(params.output_path, c.output_path);
    // The progress line goes to stderr even for an entry that is then skipped.
    EXPECT_EQ(streams.err, "File Number 1 \"" + std::string(c.entry) + "\"\n");
    EXPECT_EQ(streams.out, "");
  }
}

TEST(BatchBuilders, Encoder) {
  run_builder_cases<tkw_encoder_params>(encoder_builder_cases, std::size(encoder_builder_cases), enc_next_batch_file);
}

TEST(BatchBuilders, Decoder) {
  run_builder_cases<tkw_decoder_params>(decoder_builder_cases, std::size(decoder_builder_cases), dec_next_batch_file);
}

// 4088 characters plus "/a.ppm" or "/a.j2k" make 4094, within the limit of 4095. With
// "/a.jpeg2000" the output path would need 4099, and the entry is skipped although its input path
// fits.
TEST(BatchBuilders, PathTooLongIsSkippedNotCut) {
  NameList names({"a.ppm"});
  std::string dir(4088, 'd');  // "dir/a.ppm" fits exactly, "dir/a.j2k" too, "dir/a.jpeg2000" not
  batch_folder folder{};
  folder.dir_path = dir.data();
  char fits[] = "j2k";
  char too_long[] = "jpeg2000";
  folder.out_format_given = 1;
  tkw_encoder_params params{};

  folder.out_format = fits;
  CapturedStreams streams = capture_streams([&] { EXPECT_EQ(enc_next_batch_file(0, names.list, &folder, &params), 0); });
  EXPECT_EQ(std::strlen(params.input_path), 4094u);
  EXPECT_EQ(std::strlen(params.output_path), 4094u);

  folder.out_format = too_long;
  // params still holds the first call's results. Clearing the output path lets the last check show
  // that the refused call wrote none, and the format check shows that the earlier format did not
  // survive.
  std::memset(params.output_path, 0, sizeof params.output_path);
  streams = capture_streams([&] { EXPECT_EQ(enc_next_batch_file(0, names.list, &folder, &params), 1); });
  EXPECT_EQ(streams.err, "File Number 0 \"a.ppm\"\nPath of file \"a.ppm\" is longer than 4095 characters\n");
  EXPECT_EQ(params.input_format, FILE_FORMAT_UNKNOWN);
  EXPECT_STREQ(params.output_path, "");
}

// With one name, index 1 is just past the end and -1 just before the start. The folder is zeroed
// and has no directory path, so the index has to be rejected before a path is built.
TEST(BatchBuilders, EntryOutsideTheListIsSkipped) {
  NameList names({"a.ppm"});
  batch_folder folder{};
  tkw_encoder_params params{};
  EXPECT_EQ(enc_next_batch_file(1, names.list, &folder, &params), 1);
  EXPECT_EQ(enc_next_batch_file(-1, names.list, &folder, &params), 1);
}

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
  std::string path = make_temp_dir();
  ~TempDir() {
    // The path is empty if no directory could be made, and there is then nothing to remove.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// The temporary stream is closed at the end of the statement, so the file is on disk when this
// returns.
void touch(const std::string &path) { std::ofstream(path) << "x"; }

std::vector<std::string> listed_names(const dir_list *list) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < list->count; ++i) names.emplace_back(list->names[i]);
  // The order in which a directory yields its entries is not defined, so names are sorted before
  // comparison.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirectoryListing, CountsAndListsEveryEntryButDots) {
  TempDir temp;
  const std::string &dir = temp.path;
  ASSERT_FALSE(dir.empty());
  touch(dir + "/a.pgm");
  touch(dir + "/b.j2k");
  touch(dir + "/c.txt");
  // A subdirectory counts as an entry like any file, giving 4 in all; "." and ".." are left out.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  int32_t count = 0;
  CapturedStreams streams = capture_streams([&] { count = tool_count_dir_entries(dir.c_str()); });
  EXPECT_EQ(count, 4);
  EXPECT_EQ(streams.err, "");

  dir_list *list = tool_create_dir_list(count);
  ASSERT_NE(list, nullptr);
  int32_t result = -1;
  streams = capture_streams([&] { result = tool_list_dir_entries(list, dir.c_str()); });
  EXPECT_EQ(result, 0);
  // Success is reported on stderr as well, but by the listing pass alone; counting printed
  // nothing.
  EXPECT_EQ(streams.err, "Folder opened successfully\n");
  EXPECT_EQ(listed_names(list), (std::vector<std::string>{"a.pgm", "b.j2k", "c.txt", "sub"}));
  tool_destroy_dir_list(list);

  // A list with fewer slots than entries fills only its slots.
  list = tool_create_dir_list(2);
  capture_streams([&] { EXPECT_EQ(tool_list_dir_entries(list, dir.c_str()), 0); });
  // Which two of the four names arrive depends on the directory's order, so the test asks only
  // that both slots are filled.
  EXPECT_NE(list->names[0][0], '\0');
  EXPECT_NE(list->names[1][0], '\0');
  tool_destroy_dir_list(list);
}

TEST(DirectoryListing, EmptyDirectoryCountsNothing) {
  TempDir temp;
  const std::string &dir = temp.path;
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(tool_count_dir_entries(dir.c_str()), 0);
}

// Counting returns 0 for a missing directory just as for an empty one, so the message is what
// tells them apart. The listing pass also signals it through its result of 1.
TEST(DirectoryListing, MissingDirectoryIsReportedByBothPasses) {
  TempDir temp;
  const std::string dir = temp.path + "/missing";
  int32_t count = -1;
  CapturedStreams streams = capture_streams([&] { count = tool_count_dir_entries(dir.c_str()); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(streams.err, "Could not open Folder " + dir + "\n");

  dir_list *list = tool_create_dir_list(1);
  int32_t result = -1;
  streams = capture_streams([&] { result = tool_list_dir_entries(list, dir.c_str()); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(streams.err, "Could not open Folder " + dir + "\n");
  // A failed listing leaves the slots of the new list empty.
  EXPECT_STREQ(list->names[0], "");
  tool_destroy_dir_list(list);
}

}  // namespace
