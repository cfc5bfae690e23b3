// The PGX, BMP, TGA and RAW converters together: every writer's file read
// back by its reader, the image area every reader sets, and both programs
// run end to end through each format.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"
#include "program_support.h"

namespace {

// A format as the tests use it: its writer, its reader, and the file a
// writer's output name leaves for the reader.
struct Format {
  const char *extension;
  int (*write)(tkw_image *, const char *);
  std::function<tkw_image *(const char *, tkw_encoder_params *, const raw_params *)> read;
  const char *written_suffix;  // what replaces ".<extension>" in the name of the file written
};

const Format PGX{"pgx", imagetopgx, [](const char *p, tkw_encoder_params *e, const raw_params *) {
                   return pgxtoimage(p, e);
                 },
                 "_0.pgx"};
const Format BMP{"bmp", imagetobmp, [](const char *p, tkw_encoder_params *e, const raw_params *) {
                   return bmptoimage(p, e);
                 },
                 ".bmp"};
const Format TGA{"tga", imagetotga, [](const char *p, tkw_encoder_params *e, const raw_params *) {
                   return tgatoimage(p, e);
                 },
                 ".tga"};
const Format RAW{"raw", imagetoraw, rawtoimage, ".raw"};

// One image through one format: the components written and, for RAW, the
// geometry that reads them back.
struct Trip {
  const char *name;
  const Format &format;
  std::vector<tkw_image_comp_params> comps;
  raw_params geometry;
};

std::vector<tkw_image_comp_params> copies(int count, const tkw_image_comp_params &c) {
  return std::vector<tkw_image_comp_params>(static_cast<size_t>(count), c);
}

const std::vector<Trip> TRIPS = {
    {"PGX unsigned 8-bit", PGX, {comp(5, 4, 8)}, {}},
    {"PGX signed 12-bit", PGX, {comp(5, 4, 12, 1)}, {}},
    {"PGX unsigned 16-bit", PGX, {comp(5, 4, 16)}, {}},
    {"PGX signed 32-bit", PGX, {comp(5, 4, 32, 1)}, {}},
    {"BMP 24-bit", BMP, copies(3, comp(5, 4, 8)), {}},
    {"BMP 8-bit grey", BMP, {comp(5, 4, 8)}, {}},
    {"TGA 24-bit", TGA, copies(3, comp(5, 4, 8)), {}},
    {"TGA 32-bit", TGA, copies(4, comp(5, 4, 8)), {}},
    {"RAW three signed 12-bit components", RAW, copies(3, comp(5, 4, 12, 1)), {5, 4, 3, 12, 1}},
    {"RAW unsigned 16-bit", RAW, {comp(5, 4, 16)}, {5, 4, 1, 16, 0}},
    {"RAW unsigned 8-bit", RAW, {comp(5, 4, 8)}, {5, 4, 1, 8, 0}},
};

// Writes the image in the trip's format as folder/stem.<extension>, the
// writer's notes on the standard output dropped; gives the name of the file
// written, or "" when the writer failed.
std::string write_quietly(const Trip &trip, tkw_image *image, const std::string &folder, const std::string &stem) {
  const std::string output = folder + "/" + stem + "." + trip.format.extension;
  testing::internal::CaptureStdout();
  const int result = trip.format.write(image, output.c_str());
  testing::internal::GetCapturedStdout();
  return result == 0 ? folder + "/" + stem + trip.format.written_suffix : "";
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

TEST_F(ConvertFiles, EveryWriterReadsBackThroughItsReader) {
  for (const Trip &trip : TRIPS) {
    SCOPED_TRACE(trip.name);
    TestImage image(trip.comps);
    fill_pattern(image.image);
    const std::string written = write_quietly(trip, image.image, dir, "out");
    ASSERT_NE(written, "");
    tkw_image *again = trip.format.read(written.c_str(), &params, &trip.geometry);
    ASSERT_NE(again, nullptr);
    for (int c = 0; c < again->numcomps; ++c) {
      EXPECT_EQ(again->components[c].precision, trip.comps[c].precision) << "component " << c;
      EXPECT_EQ(again->components[c].is_signed, trip.comps[c].is_signed) << "component " << c;
    }
    expect_planes_and_destroy(again, planes_of(image.image));
  }
}

// Every component keeps the file's size whatever origin and subsampling the
// parameters give, and the image area covers exactly its samples.
TEST_F(ConvertFiles, EveryReaderSetsTheImageArea) {
  struct Placement {
    int x0, y0, dx, dy;
  };
  for (const Placement p :
       {Placement{0, 0, 1, 1}, Placement{10, 20, 2, 2}, Placement{9, 4, 3, 2}, Placement{1, 3, 2, 2}}) {
    params.image_origin_x = p.x0;
    params.image_origin_y = p.y0;
    params.subsampling_x = p.dx;
    params.subsampling_y = p.dy;
    for (const Trip &trip : TRIPS) {
      SCOPED_TRACE(std::string(trip.name) + " at " + std::to_string(p.x0) + "," + std::to_string(p.y0));
      TestImage image(trip.comps);
      const std::string written = write_quietly(trip, image.image, dir, "area");
      ASSERT_NE(written, "");
      tkw_image *read = trip.format.read(written.c_str(), &params, &trip.geometry);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->x0, p.x0);
      EXPECT_EQ(read->y0, p.y0);
      for (int c = 0; c < read->numcomps; ++c) {
        const tkw_image_comp &comp = read->components[c];
        EXPECT_EQ(comp.width, 5);
        EXPECT_EQ(comp.height, 4);
        EXPECT_EQ(comp.subsampling_x, p.dx);
        EXPECT_EQ(comp.subsampling_y, p.dy);
        EXPECT_EQ(ceil_div(read->x1, p.dx) - ceil_div(read->x0, p.dx), comp.width);
        EXPECT_EQ(ceil_div(read->y1, p.dy) - ceil_div(read->y0, p.dy), comp.height);
      }
      tkw_destroy_image(read);
    }
  }
}

namespace {

// What twexpand prints on the standard output after the decoder's messages
// when the writer of the format succeeds or fails.
std::string written_message(const Format &format, const std::string &path) {
  const bool successfully = &format == &TGA || &format == &RAW;
  return std::string(successfully ? "Successfully generated Outfile " : "Generated Outfile ") + path + "\n";
}

std::vector<std::string> raw_option(const Trip &trip) {
  if (&trip.format != &RAW) return {};
  const raw_params &g = trip.geometry;
  return {"-F", std::to_string(g.width) + "," + std::to_string(g.height) + "," + std::to_string(g.numcomps) + "," +
                    std::to_string(g.precision) + "," + (g.is_signed ? "s" : "u")};
}

// Writes the trip's image in its format, runs twcompress (with the
// placement's options) and twexpand, and reads the written file back.
void expect_programs_round_trip(const Trip &trip, const std::vector<std::string> &placement) {
  ScratchDir dir;
  TestImage image(trip.comps);
  fill_pattern(image.image);
  const std::string input = write_quietly(trip, image.image, dir.path(), "in");
  ASSERT_NE(input, "");

  std::vector<std::string> words = {"-i", input, "-o", dir.file("a.j2k")};
  const std::vector<std::string> raw = raw_option(trip);
  words.insert(words.end(), raw.begin(), raw.end());
  words.insert(words.end(), placement.begin(), placement.end());
  const ProgramRun compressed = run_twcompress(words);
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_NE(compressed.err.find("Generated outfile " + dir.file("a.j2k") + "\n"), std::string::npos);

  const std::string output = dir.file(std::string("out.") + trip.format.extension);
  const ProgramRun expanded = run_twexpand({"-i", dir.file("a.j2k"), "-o", output});
  ASSERT_EQ(expanded.status, 0) << expanded.err;
  const std::string message = written_message(trip.format, output);
  EXPECT_EQ(expanded.out.substr(expanded.out.size() - std::min(message.size(), expanded.out.size())), message);

  tkw_encoder_params params{};
  tkw_set_default_encoder_parameters(&params);
  const std::string written = dir.file(std::string("out") + trip.format.written_suffix);
  expect_planes_and_destroy(trip.format.read(written.c_str(), &params, &trip.geometry), planes_of(image.image));
  if ((&trip.format == &BMP || &trip.format == &TGA) && have_graphicsmagick()) {
    EXPECT_TRUE(gm_same_pixels(input, written));
  }
}

}  // namespace

// twcompress reads each format and twexpand writes it: the image comes back
// unchanged through the reversible coding, also from an image origin and
// subsampling given to the encoder.
TEST(ImageFormatsEndToEnd, CompressThenExpandThroughEachFormat) {
  const std::vector<std::string> placements[] = {{}, {"-d", "11,21", "-s", "2,2"}};
  for (const Trip &trip : TRIPS) {
    if (trip.comps[0].precision > 16) continue;  // deeper than the codec takes
    for (const std::vector<std::string> &placement : placements) {
      SCOPED_TRACE(std::string(trip.name) + (placement.empty() ? "" : " placed at 11,21, subsampled by 2"));
      expect_programs_round_trip(trip, placement);
    }
  }
}

// A file that a reader refuses ends twcompress with 1 after the format's
// text; a writer that fails makes twexpand print the format's text.
TEST(ImageFormatsEndToEnd, ReaderAndWriterFailuresAreReported) {
  struct Case {
    const char *extension;
    std::vector<std::string> extra;
    std::string compress_error, expand_failure;
  };
  const Case cases[] = {
      {"pgx", {}, "Unable to load pgx file\n", "Outfile {d}/none/out.pgx not generated\n"},
      {"bmp", {}, "Unable to load bmp file\n", "Outfile {d}/none/out.bmp not generated\n"},
      {"tga", {}, "Unable to load tga file\n", "Error generating tga file. Outfile {d}/none/out.tga not generated\n"},
      {"raw", {"-F", "2,2,1,8,u"}, "Unable to load raw file\n",
       "Error generating raw file. Outfile {d}/none/out.raw not generated\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    ScratchDir dir;
    write_file_bytes(dir.file(std::string("in.") + c.extension), {});
    std::vector<std::string> words = {"-i", dir.file(std::string("in.") + c.extension), "-o", dir.file("a.j2k")};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    const ProgramRun refused = run_twcompress(words);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.substr(refused.err.size() - std::min(refused.err.size(), c.compress_error.size())),
              c.compress_error);
    EXPECT_FALSE(file_exists(dir.file("a.j2k")));

    write_pnm(dir.file("a.pgm"), pattern_image(6, 4, 1, 255));
    ASSERT_EQ(run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k")}).status, 0);
    const ProgramRun failed = run_twexpand({"-i", dir.file("a.j2k"), "-o", dir.file(std::string("none/out.") + c.extension)});
    EXPECT_EQ(failed.status, 1);
    const std::string expected = with_dir(c.expand_failure, dir.path());
    EXPECT_EQ(failed.out.substr(failed.out.size() - std::min(failed.out.size(), expected.size())), expected);
  }
}
