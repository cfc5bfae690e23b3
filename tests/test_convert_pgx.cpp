/*
 * Checks PGX reading and writing by exact bytes and values. Reading tests build a file as a byte
 * string, store it under a scratch name and compare the decoded image or the refusal message;
 * writing tests fill a small image and compare the files that come out. The fixture's params carry
 * the image origin and subsampling to the reader, so a test sets them before it reads. The number
 * helpers are called directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"

namespace {

struct PgxFiles : ConvertFiles {
  tkw_image *read_pgx(const char *file) { return pgxtoimage(file, &params); }
  // Reads a file made of the given bytes, keeping what the reader printed.
  tkw_image *read(const std::string &content, std::string *printed = nullptr) {
    // The same name serves each call, so a table of cases uses one input file, not one per row.
    write_text(path("in.pgx"), content);
    return read_with(pgxtoimage, path("in.pgx"), printed);
  }
};

}  // namespace

TEST_F(PgxFiles, SampleValuesPrecisionAndSign) {
  struct Case {
    const char *name;
    std::string content;
    int width, precision, is_signed, bits_per_pixel;
    std::vector<int32_t> samples;
  };
  // Apart from the signed 4-bit row, bits_per_pixel follows the largest sample, not the precision:
  // 4 needs 3 bits, 65535 needs 16, and a lone negative sample counts as 1. Precisions below 8
  // come back as unsigned 8-bit. A signed 4-bit sample gets 8 added and then fills both halves of
  // the byte: 0 gives 8 * 16 + 8 = 136. Two bits and one bit are only shifted up: 3 << 6 = 192, 1
  // << 7 = 128.
  const Case cases[] = {
      {"unsigned 8-bit 2 x 2", lit("PG ML + 8 2 2\n\x01\x02\x03\x04"), 2, 8, 0, 3, {1, 2, 3, 4}},
      {"signed 12-bit, least significant first", lit("PG LM - 12 1 1\n\xff\xff"), 1, 12, 1, 1, {-1}},
      {"signed 12-bit sign-extended from 16 bits", lit("PG ML -12 1 1\n\x80\x00"), 1, 12, 1, 1, {-32768}},
      {"signed 8-bit byte 255", lit("PG ML - 8 1 1\n\xff"), 1, 8, 1, 1, {-1}},
      {"unsigned 16-bit", lit("PG ML + 16 2 1\n\xff\xff\x01\x02"), 2, 16, 0, 16, {65535, 258}},
      {"unsigned 24-bit in four bytes", lit("PG LM + 24 1 1\n\x01\x02\x03\x00"), 1, 24, 0, 18, {0x030201}},
      {"signed 4-bit widened to unsigned 8-bit", lit("PG ML - 4 3 1\n\xf8\x00\x07"), 3, 8, 0, 13, {0, 136, 255}},
      {"unsigned 4-bit widened", lit("PG ML + 4 2 1\n\x0f\x08"), 2, 8, 0, 8, {255, 136}},
      {"unsigned 2-bit widened", lit("PG ML + 2 1 1\n\x03"), 1, 8, 0, 8, {192}},
      {"unsigned 1-bit widened", lit("PG ML + 1 1 1\n\x01"), 1, 8, 0, 8, {128}},
      {"tabs, a sign run and any character ending the line", lit("PG\tML\t+-+\t8\t1\t1 \xfe"), 1, 8, 1, 1, {-2}},
      {"runs far longer than 31 characters",
       "PG" + std::string(200, ' ') + "ML" + std::string(300, '+') + "8" + std::string(100, '\t') + "1 1\n\x05", 1,
       8, 0, 3, {5}},
  };
  for (const Case &c : cases) {
    tkw_image *image = read(c.content);
    ASSERT_NE(image, nullptr) << c.name;
    const tkw_image_comp &comp = image->components[0];
    EXPECT_EQ(image->numcomps, 1) << c.name;
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_GRAY) << c.name;
    EXPECT_EQ(comp.width, c.width) << c.name;
    EXPECT_EQ(comp.precision, c.precision) << c.name;
    EXPECT_EQ(comp.is_signed, c.is_signed) << c.name;
    EXPECT_EQ(comp.bits_per_pixel, c.bits_per_pixel) << c.name;
    EXPECT_EQ(plane(image, 0), c.samples) << c.name;
    // The image belongs to the caller, so each round frees its own.
    tkw_destroy_image(image);
  }
}

TEST_F(PgxFiles, ComponentOriginAndImageArea) {
  params.image_origin_x = 10;
  params.image_origin_y = 20;
  params.subsampling_x = params.subsampling_y = 2;
  tkw_image *image = read("PG ML + 8 5 4\n" + std::string(20, 'a'));
  ASSERT_NE(image, nullptr);
  const tkw_image_comp &comp = image->components[0];
  EXPECT_EQ(comp.width, 5);
  EXPECT_EQ(comp.height, 4);
  EXPECT_EQ(comp.x0, 10);
  EXPECT_EQ(comp.y0, 20);
  EXPECT_EQ(comp.subsampling_x, 2);
  EXPECT_EQ(image->x0, 10);
  EXPECT_EQ(image->y0, 20);
  // The area ends one past the last sample: 10 + (5 - 1) * 2 + 1 = 19 across and 20 + (4 - 1) * 2
  // + 1 = 27 down.
  EXPECT_EQ(image->x1, 19);
  EXPECT_EQ(image->y1, 27);
  tkw_destroy_image(image);
}

TEST_F(PgxFiles, HostileHeadersAreRefused) {
  const std::string unscanned = "ERROR: Failed to read the right number of element from the fscanf() function!\n";
  const std::string bad_order = "Bad pgx header, please check input file\n";
  // This string and the two below are only beginnings of messages, as the rest depends on the
  // numbers in the file.
  const std::string bad_precision = "Bad pgx header, precision ";
  const std::string refused = "pgxtoimage:image of";
  const std::string too_short = "pgxtoimage:file holds";
  // The line feed after the plus ends the sign run, so the minus that follows belongs to the
  // number and the precision is -8. For a precision beyond 32 bits the row leaves open which
  // number is printed. In the last row 2 x 2 samples of 16 bits need 8 bytes and 3 are there.
  expect_refused(path("in.pgx"), [this](const char *file) { return read_pgx(file); },
                 {
                     {"empty file", "", unscanned},
                     {"not PG", "PX ML + 8 1 1\n\x01", unscanned},
                     {"no blank after PG", "PGML + 8 1 1\n\x01", unscanned},
                     {"no sign run", "PG ML8 1 1\n\x01", unscanned},
                     {"height missing", "PG ML + 8 2\n", unscanned},
                     {"letters for the width", "PG ML + 8 x 1\n", unscanned},
                     {"unknown byte order", "PG XY + 8 1 1\n\x01", bad_order},
                     {"byte order MM", "PG MM + 8 1 1\n\x01", bad_order},
                     {"precision 0", "PG ML + 0 1 1\n\x01", bad_precision + "0 is not 1 to 32\n"},
                     {"precision 33", "PG ML + 33 1 1\n\x01\x02\x03\x04\x05", bad_precision + "33 is not 1 to 32\n"},
                     {"negative precision after a line feed", "PG ML +\n-8 1 1\n\x01", bad_precision + "-8"},
                     {"precision beyond 32 bits", "PG ML + 99999999999999999999 1 1\n", bad_precision},
                     {"width 0", "PG ML + 8 0 1\n", refused},
                     {"negative height", "PG ML + 8 1 -3\n\x01", refused},
                     {"huge size", "PG ML + 8 99999 99999\n\x01", refused},
                     {"size beyond int", "PG ML + 8 99999999999999999999 1\n\x01", refused},
                     {"samples cut short", "PG ML + 16 2 2\n\x01\x02\x03", too_short},
                 });
  testing::internal::CaptureStderr();
  EXPECT_EQ(pgxtoimage(path("missing.pgx").c_str(), &params), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + path("missing.pgx") + " for reading !\n");
}

TEST(PgxHelpers, ReadFunctionsAndFloorLog2) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite("\x12\x34\x56\x78\x9a\xbc\xde", 1, 7, file);
  std::rewind(file);
  // Each read goes on where the last one stopped, so the order counts. With 1 the high byte comes
  // first, with 0 the low one: 56 78 gives 0x7856.
  EXPECT_EQ(pgx_read_u16(file, 1), 0x1234u);
  EXPECT_EQ(pgx_read_u16(file, 0), 0x7856u);
  testing::internal::CaptureStderr();
  // Three bytes are left where four are needed, which gives 0 and a message. That try uses them
  // up, so the single-byte read after it fails too.
  EXPECT_EQ(pgx_read_u32(file, 1), 0u);
  EXPECT_EQ(pgx_read_byte(file), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nError: fread return a number of element different from the expected.\n"
            "\nError: fread return a number of element different from the expected.\n");
  std::fclose(file);
  struct Log {
    // How often n can be halved, rounding down, before it reaches 1: 255 takes 7 steps, 256 takes
    // 8. Zero and negative numbers give 0.
    int32_t n, halvings;
  };
  for (const Log l : {Log{-5, 0}, Log{0, 0}, Log{1, 0}, Log{2, 1}, Log{3, 1}, Log{4, 2}, Log{255, 7}, Log{256, 8},
                      Log{INT32_MAX, 30}})
    EXPECT_EQ(pgx_floor_log2(l.n), l.halvings) << l.n;
}

TEST_F(PgxFiles, EachComponentGetsAFileOfItsOwn) {
  // The precisions cover three sample sizes: 8 bits take one byte, 12 take two and 20 take four.
  // The -1 at 12 bits is sign-extended to ff ff.
  TestImage image({comp(2, 1, 8), comp(1, 1, 12, 1, 2), comp(1, 1, 20)});
  image.fill(0, {1, 255});
  image.fill(1, {-1});
  image.fill(2, {0x0A0B0C});
  ASSERT_EQ(imagetopgx(image.image, path("out.pgx").c_str()), 0);
  // The given name is only a pattern; the component number goes in before the extension.
  EXPECT_FALSE(exists(path("out.pgx")));
  EXPECT_EQ(read_text(path("out_0.pgx")), lit("PG ML + 8 2 1\n\x01\xff"));
  EXPECT_EQ(read_text(path("out_1.pgx")), lit("PG ML - 12 1 1\n\xff\xff"));
  EXPECT_EQ(read_text(path("out_2.pgx")), lit("PG ML + 20 1 1\n\x00\x0a\x0b\x0c"));
}

TEST_F(PgxFiles, WriteFailures) {
  // There are two components, yet the last row expects one message: the writer stops at the first
  // file it cannot open.
  TestImage image({comp(1, 1, 8), comp(1, 1, 8)});
  struct Case {
    std::string output, printed;
  };
  const std::string unwritable = path("none/out.pgx");
  const Case cases[] = {
      {path("out.pg"), "ERROR -> Impossible happen."},
      {"x", "ERROR -> Impossible happen."},
      {"", "ERROR -> Impossible happen."},
      {unwritable, "ERROR -> failed to open " + path("none/out_0.pgx") + " for writing\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(imagetopgx(image.image, c.output.c_str()), 1) << c.output;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
  }
  EXPECT_FALSE(exists(path("out.pg")));
}

namespace {

// Writes the first component's file under the name given: "x_0.pgx" is
// written for the output name "x.pgx".
int write_as_first_component(tkw_image *image, const char *component_path) {
  // Drops the six characters of "_0.pgx", so "big_0.pgx" becomes "big" and then "big.pgx". A name
  // shorter than six would make the subtraction wrap round.
  const std::string name(component_path);
  return imagetopgx(image, (name.substr(0, name.size() - 6) + ".pgx").c_str());
}

}  // namespace

TEST_F(PgxFiles, PartialOutputIsRemoved) {
  expect_partial_output_removed(write_as_first_component, 1, path("big_0.pgx"), "failed to write 1 byte for ");
}

TEST_F(PgxFiles, CutAndDamagedFilesFailCleanly) {
  // 12-bit samples take two bytes, so 3 x 2 of them fill these 12 bytes exactly and a cut among
  // them leaves too few.
  write_text(path("whole.pgx"), "PG ML - 12 3 2\n" + std::string(12, '\x81'));
  expect_cuts_fail_cleanly(pgxtoimage, path("whole.pgx"), 1);
  expect_damage_survived(pgxtoimage, path("whole.pgx"));
}
