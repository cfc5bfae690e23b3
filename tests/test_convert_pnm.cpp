/*
 * Checks reading and writing of the PNM family, P1 to P7, in two ways. Where GraphicsMagick is
 * installed, files it makes are decoded by both sides and compared, and so is what the writer
 * makes of them. The other tests use byte strings written out by hand, which fix scaling,
 * clamping, header errors, exact output bytes and the file names chosen. Large generated files
 * make the reader cross the borders of its text pieces and row bands. The scanning helpers are
 * also called directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"
#include "test_support.h"

namespace {

struct PnmFiles : ConvertFiles {
  // Reads a file made of the given bytes, keeping what the reader printed.
  tkw_image *read(const std::string &content, std::string *printed = nullptr) {
    write_text(path("in.pnm"), content);
    return read_with(pnmtoimage, path("in.pnm"), printed);
  }
};

// ---------------------------------------------------------------- checked against GraphicsMagick

struct GmForm {
  const char *name;
  // -quality 0 selects the text forms P1 to P3; without it the binary ones are made.
  const char *gm_options;  // how GraphicsMagick makes the file from the source
  const char *extension;
  const char *magic;
  // precision is what the reader must report, depth the sample size asked of GraphicsMagick. Both
  // are 8 for 1-bit files, which are read as 8-bit.
  int components, precision, depth;
  const char *raw_kind;
  // The channels of the raw pixels to compare. Grey with alpha is decoded as rgba, where channel 0
  // serves for the grey and channel 3 for the alpha.
  std::vector<int> raw_channels;
  // The extension steers the writer: pnm keeps the alpha, while pgm would keep only the first
  // component.
  const char *output_extension;
};

const GmForm GM_FORMS[] = {
    {"P1 1-bit", "+matte -monochrome -quality 0", "pbm", "P1", 1, 8, 8, "gray", {0}, "pgm"},
    {"P4 1-bit", "+matte -monochrome", "pbm", "P4", 1, 8, 8, "gray", {0}, "pgm"},
    {"P2 8-bit", "+matte -colorspace gray -depth 8 -quality 0", "pgm", "P2", 1, 8, 8, "gray", {0}, "pgm"},
    {"P2 16-bit", "+matte -colorspace gray -depth 16 -quality 0", "pgm", "P2", 1, 16, 16, "gray", {0}, "pgm"},
    {"P3 8-bit", "+matte -depth 8 -quality 0", "ppm", "P3", 3, 8, 8, "rgb", {0, 1, 2}, "ppm"},
    {"P3 16-bit", "+matte -depth 16 -quality 0", "ppm", "P3", 3, 16, 16, "rgb", {0, 1, 2}, "ppm"},
    {"P5 8-bit", "+matte -colorspace gray -depth 8", "pgm", "P5", 1, 8, 8, "gray", {0}, "pgm"},
    {"P5 16-bit", "+matte -colorspace gray -depth 16", "pgm", "P5", 1, 16, 16, "gray", {0}, "pgm"},
    {"P6 8-bit", "+matte -depth 8", "ppm", "P6", 3, 8, 8, "rgb", {0, 1, 2}, "ppm"},
    {"P6 16-bit", "+matte -depth 16", "ppm", "P6", 3, 16, 16, "rgb", {0, 1, 2}, "ppm"},
    {"P7 grey and alpha 8-bit", "-colorspace gray -depth 8", "pam", "P7", 2, 8, 8, "rgba", {0, 3}, "pnm"},
    {"P7 RGB and alpha 8-bit", "-depth 8", "pam", "P7", 4, 8, 8, "rgba", {0, 1, 2, 3}, "pnm"},
    {"P7 RGB and alpha 16-bit", "-depth 16", "pam", "P7", 4, 16, 16, "rgba", {0, 1, 2, 3}, "pnm"},
};

}  // namespace

// Each form made by GraphicsMagick is read as GraphicsMagick reads it; what
// we write of it reads back the same in GraphicsMagick and in our reader.
TEST_F(PnmFiles, RoundTripsCheckedAgainstGraphicsMagick) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  for (const GmForm &form : GM_FORMS) {
    SCOPED_TRACE(form.name);
    const std::string input = path(std::string("in.") + form.extension);
    ASSERT_TRUE(make_with_gm(path("source.pam"), form.gm_options, input));
    // Guards the case itself: if another form came out, the test could pass without covering the
    // one named.
    ASSERT_EQ(read_text(input).substr(0, 2), form.magic);
    const auto expected = gm_planes(input, form.depth, form.raw_kind, form.raw_channels, path("expected.raw"));
    // Stops on a mismatch, as the loops below index expected by component.
    ASSERT_EQ(expected.size(), static_cast<size_t>(form.components));

    tkw_image *image = pnmtoimage(input.c_str(), &params);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->numcomps, form.components);
    EXPECT_EQ(image->color_space, form.components >= 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY);
    for (int c = 0; c < form.components; ++c) {
      EXPECT_EQ(image->components[c].precision, form.precision);
      EXPECT_EQ(plane(image, c), expected[c]) << "component " << c;
    }

    const std::string output = path(std::string("out.") + form.output_extension);
    ASSERT_EQ(imagetopnm(image, output.c_str()), 0);
    // An outside decoder reads the output as well, since our reader alone could hide a mistake
    // made alike in writing and reading.
    EXPECT_EQ(gm_planes(output, form.depth, form.raw_kind, form.raw_channels, path("got.raw")), expected);
    tkw_image *again = pnmtoimage(output.c_str(), &params);
    ASSERT_NE(again, nullptr);
    for (int c = 0; c < form.components; ++c) EXPECT_EQ(plane(again, c), expected[c]) << "component " << c;
    tkw_destroy_image(again);
    tkw_destroy_image(image);
  }
}

// ---------------------------------------------------------------- reading

TEST_F(PnmFiles, SampleValuesAndPrecision) {
  struct Case {
    const char *name;
    std::string content;
    int components, precision;
    std::vector<int32_t> first_plane;
  };
  // Binary samples are not scaled: with maxval 15, 0xc8 is held to 15 though the precision is 8.
  // Text with maxval 15 is scaled, 7 * 255 / 15 = 119. Maxval 1000 needs 10 bits and its samples
  // are clamped at 1000. In P1 and P4 a 1 is black and gives 0; in the PAM form it gives 255. In
  // P4, 0x80 0x80 is one black pixel, seven white and one black, the rest padding. Contents with a
  // zero byte go through lit, as a std::string made from a plain literal would end there.
  const Case cases[] = {
      {"P5 maxval 255", lit("P5\n2 1\n255\n\x00\xff"), 1, 8, {0, 255}},
      {"P5 maxval 1023, two bytes", lit("P5\n2 1\n1023\n\x03\xff\x01\x00"), 1, 10, {1023, 256}},
      {"P5 maxval 15, unscaled and clamped", lit("P5\n3 1\n15\n\x00\x0f\xc8"), 1, 8, {0, 15, 15}},
      {"P6 maxval 15, unscaled and clamped", lit("P6\n2 1\n15\n\x00\x0f\xc8\x10\x02\x03"), 3, 8, {0, 15}},
      {"P2 maxval 15 scaled to 255", "P2\n3 1\n15\n0 15 7\n", 1, 8, {0, 255, 119}},
      {"P2 maxval 65535 keeps 16 bits", "P2\n2 1\n65535\n65535 300\n", 1, 16, {65535, 300}},
      {"P2 above maxval clamped", "P2\n2 1\n1000\n1200 99999999999999\n", 1, 10, {1000, 1000}},
      {"P3 three components", "P3\n# comment\n1 1\n255\n1 2 3\n", 3, 8, {1}},
      {"P1 with and without blanks", "P1\n5 1\n0 1\n010", 1, 8, {255, 0, 255, 0, 255}},
      {"P4 nine pixels take two bytes a row",
       lit("P4\n9 2\n\x80\x80\x7f\x00"),
       1,
       8,
       {0, 255, 255, 255, 255, 255, 255, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255}},
      {"PAM grey and alpha, maxval 16",
       lit("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 16\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x10\x05"),
       2,
       8,
       {16}},
      {"PAM black and white",
       lit("P7\nWIDTH 4\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01\x01\x00"),
       1,
       8,
       {0, 255, 255, 0}},
  };
  for (const Case &c : cases) {
    tkw_image *image = read(c.content);
    ASSERT_NE(image, nullptr) << c.name;
    EXPECT_EQ(image->numcomps, c.components) << c.name;
    EXPECT_EQ(image->components[0].precision, c.precision) << c.name;
    EXPECT_EQ(image->components[0].bits_per_pixel, c.precision) << c.name;
    EXPECT_EQ(image->components[0].is_signed, 0) << c.name;
    EXPECT_EQ(plane(image, 0), c.first_plane) << c.name;
    tkw_destroy_image(image);
  }
}

// Files larger than the reader's pieces of text and bands of rows: numbers
// that straddle a piece, rows in several bands, the last band short.
TEST_F(PnmFiles, LargeFilesAreReadInPiecesAndBands) {
  struct Case {
    const char *name;
    const char *magic;
    int width, height, components, maxval;
    bool text;
  };
  // The sizes matter: 700 x 600 x 3 makes 1,260,000 bytes and 1000 x 1300 x 2 makes 2,600,000.
  // Smaller images might fit in one band and no longer test the borders.
  const Case cases[] = {
      {"P2 text across pieces", "P2", 171, 131, 1, 65535, true},
      {"P3 text across pieces", "P3", 97, 89, 3, 255, true},
      {"P6 8-bit rows in two bands", "P6", 700, 600, 3, 255, false},
      {"P5 16-bit rows in three bands", "P5", 1000, 1300, 1, 65535, false},
  };
  for (const Case &c : cases) {
    // Sample k of pixel i, used both to build the file and to check it, so the two cannot drift
    // apart. In the P3 case i = 17 and k = 1 give 119 + 131 + 1 = 251.
    const auto value = [&c](int i, int k) { return (i * 7 + k * 131 + i / 13) % (c.maxval + 1); };
    std::string content = std::string(c.magic) + "\n" + std::to_string(c.width) + " " + std::to_string(c.height) +
                          "\n" + std::to_string(c.maxval) + "\n";
    for (int i = 0; i < c.width * c.height; ++i) {
      for (int k = 0; k < c.components; ++k) {
        if (c.text) {
          // Numbers of differing length, followed by one or two separators, let piece borders fall
          // at varying places, also inside a number.
          content += std::to_string(value(i, k)) + (i % 17 == 0 ? "\n" : "  ");
        } else if (c.maxval > 255) {
          content += static_cast<char>(value(i, k) >> 8);
          content += static_cast<char>(value(i, k) & 255);
        } else {
          content += static_cast<char>(value(i, k));
        }
      }
    }
    tkw_image *image = read(content);
    ASSERT_NE(image, nullptr) << c.name;
    ASSERT_EQ(image->numcomps, c.components) << c.name;
    for (int k = 0; k < c.components; ++k) {
      const std::vector<int32_t> samples = plane(image, k);
      ASSERT_EQ(samples.size(), static_cast<size_t>(c.width) * c.height) << c.name;
      // ASSERT ends the test at the first wrong sample; a shift by one would otherwise print a
      // message for up to 1,300,000 of them.
      for (int i = 0; i < c.width * c.height; ++i) ASSERT_EQ(samples[i], value(i, k)) << c.name << " at " << i;
    }
    // Written back in bands, the file reads back the same.
    const std::string written = path(c.components == 3 ? "out.ppm" : "out.pgm");
    ASSERT_EQ(imagetopnm(image, written.c_str()), 0) << c.name;
    tkw_image *again = read_with(pnmtoimage, written);
    ASSERT_NE(again, nullptr) << c.name;
    EXPECT_EQ(planes_of(again), planes_of(image)) << c.name;
    tkw_destroy_image(again);
    tkw_destroy_image(image);
  }
}

// The area ends where the component derived from it, from ceil(x0 / dx) to
// ceil(x1 / dx), holds every column (and likewise every row), whether the
// origin is a multiple of the subsampling or not.
TEST_F(PnmFiles, ImageAreaFollowsOriginAndSubsampling) {
  // The smallest end that yields 5 columns is (ceil(x0 / dx) + 4) * dx + 1. For x0 = 3 and dx = 2
  // that is (2 + 4) * 2 + 1 = 13; the simpler x0 + 4 * dx + 1 = 12 would give ceil(12 / 2) - 2 = 4
  // columns, one too few. Likewise y0 = 4 and dy = 3 give (2 + 1) * 3 + 1 = 10 for 2 rows.
  struct Case {
    int x0, dx, y0, dy;
    int x1, y1;  // for 5 x 2 samples
  } cases[] = {
      {0, 1, 0, 1, 5, 2},    {3, 2, 4, 3, 13, 10}, {4, 2, 3, 3, 13, 7},
      {1, 4, 31, 2, 21, 35}, {7, 7, 5, 4, 36, 13}, {2, 255, 0, 255, 1276, 256},
  };
  for (const Case &c : cases) {
    // All four values are set in each round, so nothing carries over from the case before.
    params.image_origin_x = c.x0;
    params.image_origin_y = c.y0;
    params.subsampling_x = c.dx;
    params.subsampling_y = c.dy;
    tkw_image *image = read("P2\n5 2\n255\n1 2 3 4 5 6 7 8 9 10\n");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->x0, c.x0);
    EXPECT_EQ(image->y0, c.y0);
    EXPECT_EQ(image->x1, c.x1) << c.x0 << " by " << c.dx;
    EXPECT_EQ(image->y1, c.y1) << c.y0 << " by " << c.dy;
    // Adding d - 1 before dividing by d rounds up: (13 + 1) / 2 - (3 + 1) / 2 = 7 - 2 = 5.
    EXPECT_EQ((image->x1 + c.dx - 1) / c.dx - (c.x0 + c.dx - 1) / c.dx, 5);
    EXPECT_EQ((image->y1 + c.dy - 1) / c.dy - (c.y0 + c.dy - 1) / c.dy, 2);
    EXPECT_EQ(image->components[0].subsampling_x, c.dx);
    EXPECT_EQ(image->components[0].subsampling_y, c.dy);
    tkw_destroy_image(image);
  }
}

TEST_F(PnmFiles, HostileHeadersAreRefused) {
  struct Case {
    const char *name;
    std::string content;
    const char *printed;  // what the reader prints; "" for a silent refusal
  };
  // The table keeps plain pointers into this string and the next, so both must outlive it.
  const std::string claims_huge = "pnmtoimage:image of";
  const std::string too_short = "pnmtoimage:file holds";
  // A magic number too big for an int is reported as 2147483647. Sizes are checked against the
  // bytes present: 3 x 2 grey pixels need 6 and have 5, one 16-bit P6 pixel needs 6 and has 5, two
  // P4 rows of nine pixels need 4 and have 3. Text files are held to their length too, but "ab cd
  // ef" is long enough for four numbers, so it fails only when the samples are scanned.
  const Case cases[] = {
      {"empty file", "", "\nWARNING: fgets return a NULL value"},
      {"no magic P", "X5\n1 1\n255\n\x01", "read_pnm_header:PNM:magic P missing\n"},
      {"magic 9", "P9\n", "read_pnm_header:magic format 9 invalid\n"},
      {"magic overflowing", "P99999999999999999999\n", "read_pnm_header:magic format 2147483647 invalid\n"},
      {"huge size", "P5\n99999 99999\n255\n\x01\x02", claims_huge.c_str()},
      {"size beyond int", "P6\n99999999999999999999 2\n65535\n", claims_huge.c_str()},
      {"truncated binary data", "P5\n3 2\n255\n\x01\x02\x03\x04\x05", too_short.c_str()},
      {"truncated 16-bit data", "P6\n1 1\n65535\n\x01\x02\x03\x04\x05", too_short.c_str()},
      {"truncated bitmap rows", lit("P4\n9 2\n\x80\x80\x7f"), too_short.c_str()},
      {"truncated text data", "P2\n3 2\n255\n1 2 3\n", too_short.c_str()},
      {"non-numeric samples", "P2\n2 2\n255\nab cd ef\n",
       "\nWARNING: fscanf return a number of element different from the expected.\n"},
      {"maxval 0", "P5\n1 1\n0\n\x01", ""},
      {"maxval above 65535", "P5\n1 1\n65536\n\x01\x01", ""},
      {"non-numeric size", "P5\nab cd\n255\n\x01", ""},
      {"blank size line", "P5\n\n255\n\x01", ""},
      {"only a magic line", "P6\n", ""},
      {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n",
       "read_pnm_header:P7 without ENDHDR\n"},
      {"PAM without TUPLTYPE", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01", ""},
      {"PAM unknown TUPLTYPE", "P7\nWIDTH 1\nTUPLTYPE CMYK\n", "read_pnm_header:unknown P7 TUPLTYPE CMYK\n"},
      {"PAM unknown keyword", "P7\nCOLOURS 3\n", "read_pnm_header:unknown P7 idf COLOURS\n"},
      {"PAM depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03\x04\x05", ""},
      {"PAM number missing", "P7\nWIDTH\n", ""},
      {"PAM keyword ending the file", "P7\nWIDTH 1\nENDHDR", ""},
      {"PAM huge depth-4 image", "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       claims_huge.c_str()},
  };
  for (const Case &c : cases) {
    std::string printed;
    tkw_image *image = read(c.content, &printed);
    EXPECT_EQ(image, nullptr) << c.name;
    // Any output begins with an empty string, so the test for a beginning would prove nothing
    // here; a silent refusal needs an exact comparison.
    if (std::string(c.printed).empty())
      EXPECT_EQ(printed, "") << c.name;
    else
      EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.name << ": " << printed;
    tkw_destroy_image(image);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(pnmtoimage(path("missing.pgm").c_str(), &params), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pnmtoimage:Failed to open " + path("missing.pgm") + " for reading!\n");
}

TEST_F(PnmFiles, LongCommentLinesAreReadInPieces) {
  tkw_image *image = read("P5\n#" + std::string(600, 'c') + "\n2 1\n255\nab");
  // The pieces after the first do not start with '#', so the size is read from them.
  EXPECT_EQ(image, nullptr);
  tkw_destroy_image(image);
  // A comment of 200 characters fits in one piece, so it is skipped whole and the size line is
  // found.
  image = read("P5\n#" + std::string(200, 'c') + "\n2 1\n255\nab");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(plane(image, 0), (std::vector<int32_t>{'a', 'b'}));
  tkw_destroy_image(image);
}

TEST(PnmHelpers, TextScanning) {
  char line[] = "  WIDTH_X 123abc\n";
  char word[256];
  int value = -1;
  // Skips the blanks in front, accepts the underscore as part of the word and returns the place
  // where it stopped, from which the next read goes on.
  char *after = pnm_read_word(line, word);
  EXPECT_STREQ(word, "WIDTH_X");
  after = pnm_read_int(after, &value);
  EXPECT_EQ(value, 123);
  EXPECT_STREQ(after, "abc\n");
  char blank[] = " \t\n5";
  // The line feed ends the search: null comes back although a 5 follows it.
  EXPECT_EQ(pnm_skip_blanks(blank), nullptr);
  EXPECT_EQ(pnm_read_int(blank, &value), nullptr);
  // A failed read still sets the value, here from 123 to 0.
  EXPECT_EQ(value, 0);
  std::string long_word(300, 'W');
  std::vector<char> text(long_word.begin(), long_word.end());
  text.push_back('\0');
  // The copy is cut to 255 characters and a closing zero, which is the size of word. The returned
  // pointer is past all 300, so the rest is not taken for the next word.
  EXPECT_EQ(pnm_read_word(text.data(), word), text.data() + 300);
  EXPECT_EQ(std::string(word).size(), 255u);
  struct Bits {
    int maxval, bits;
  };
  // Bits needed to hold maxval, with 1 for maxval 0: 255 fits in 8, 256 needs 9.
  for (const Bits b : {Bits{0, 1}, Bits{1, 1}, Bits{2, 2}, Bits{255, 8}, Bits{256, 9}, Bits{4095, 12}, Bits{32767, 15},
                       Bits{32768, 16}, Bits{65535, 16}})
    EXPECT_EQ(pnm_bits_for_maxval(b.maxval), b.bits) << b.maxval;
}

// ---------------------------------------------------------------- writing

TEST_F(PnmFiles, WrittenFormsByNameAndComponents) {
  TestImage rgb({comp(2, 1, 8), comp(2, 1, 8), comp(2, 1, 8)});
  rgb.fill(0, {1, 2});
  rgb.fill(1, {3, 4});
  rgb.fill(2, {5, 6});
  testing::internal::CaptureStderr();
  // Dropping two of the three components is a warning, not a failure, so the result is still 0.
  EXPECT_EQ(imagetopnm(rgb.image, path("x.pgm").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING -> [PGM file] Only the first component\n           is written to the file\n");
  EXPECT_EQ(read_text(path("x.pgm")), lit("P5\n#Tarnwick-1.5.1\n2 1\n255\n\x01\x02"));
  EXPECT_EQ(imagetopnm(rgb.image, path("x.ppm").c_str()), 0);
  EXPECT_EQ(read_text(path("x.ppm")), lit("P6\n# Tarnwick-1.5.1\n2 1\n255\n\x01\x03\x05\x02\x04\x06"));

  TestImage grey12({comp(1, 2, 12)});
  grey12.fill(0, {4095, 258});
  EXPECT_EQ(imagetopnm(grey12.image, path("g.pnm").c_str()), 0);
  // A maxval above 255 takes two bytes per sample, high one first: 4095 is 0f ff, 258 is 01 02.
  EXPECT_EQ(read_text(path("g.pnm")), lit("P5\n#Tarnwick-1.5.1\n1 2\n4095\n\x0f\xff\x01\x02"));

  TestImage grey_alpha({comp(1, 1, 8), comp(1, 1, 8)});
  grey_alpha.fill(0, {7});
  grey_alpha.fill(1, {9});
  EXPECT_EQ(imagetopnm(grey_alpha.image, path("ga.ppm").c_str()), 0);
  // P6 has no place for a grey and alpha pair, so P7 comes out even under a .ppm name.
  EXPECT_EQ(read_text(path("ga.ppm")),
            "P7\n# Tarnwick-1.5.1\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x07\x09");
}

TEST_F(PnmFiles, ComponentsThatDifferGetOneFileEachBesideTheOutput) {
  // The directory shows that the number goes before the file name and not before the whole path.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  TestImage subsampled({comp(4, 4, 8), comp(2, 2, 8, 0, 2), comp(2, 2, 8, 0, 2)});
  EXPECT_EQ(imagetopnm(subsampled.image, path("sub/x.ppm").c_str()), 0);
  EXPECT_FALSE(exists(path("sub/x.ppm")));
  for (const char *name : {"sub/0.x.ppm", "sub/1.x.ppm", "sub/2.x.ppm"}) EXPECT_TRUE(exists(path(name))) << name;
  // These 23 characters reach to the end of the size line, which holds the component's own 2 x 2
  // and not the 4 x 4 of the first.
  EXPECT_EQ(read_text(path("sub/1.x.ppm")).substr(0, 23), "P5\n#Tarnwick-1.5.1\n2 2\n");

  // An alpha plane smaller than the grey one is written on its own, never read past.
  TestImage small_alpha({comp(3, 3, 8), comp(1, 1, 8)});
  EXPECT_EQ(imagetopnm(small_alpha.image, path("sub/a.pnm").c_str()), 0);
  EXPECT_TRUE(exists(path("sub/0.a.pnm")));
  EXPECT_TRUE(exists(path("sub/1.a.pnm")));
}

TEST_F(PnmFiles, SignedSamplesAreOffset) {
  // PNM holds no negative values, so signed 8-bit samples are raised by 128: -128 gives 0, 0 gives
  // 0x80, 127 gives 0xff and -1 gives 0x7f.
  TestImage one({comp(1, 1, 8, 1)});
  one.fill(0, {-128});
  TestImage three({comp(1, 1, 8, 1), comp(1, 1, 8, 1), comp(1, 1, 8, 1)});
  three.fill(0, {-128});
  three.fill(1, {0});
  three.fill(2, {127});
  TestImage four({comp(1, 1, 8, 1), comp(1, 1, 8, 1), comp(1, 1, 8, 1), comp(1, 1, 8, 1)});
  // Components 1 and 2 are left unfilled; the 0x80 expected for them is a sample of 0.
  four.fill(0, {-128});
  four.fill(3, {-1});
  ASSERT_EQ(imagetopnm(one.image, path("s.pgm").c_str()), 0);
  ASSERT_EQ(imagetopnm(three.image, path("s.ppm").c_str()), 0);
  ASSERT_EQ(imagetopnm(four.image, path("s.pnm").c_str()), 0);
  EXPECT_EQ(read_text(path("s.pgm")).back(), '\0');
  const std::string p6 = read_text(path("s.ppm")), p7 = read_text(path("s.pnm"));
  EXPECT_EQ(p6.substr(p6.size() - 3), lit("\x00\x80\xff"));
  EXPECT_EQ(p7.substr(p7.size() - 4), lit("\x00\x80\x80\x7f"));
}

TEST_F(PnmFiles, WriteFailures) {
  // The largest PNM maxval is 65535, which takes 16 bits, so 17 bits are refused and no file may
  // remain.
  TestImage deep({comp(1, 1, 17)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetopnm(deep.image, path("d.pgm").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "convert:1902:imagetopnm\n\tprecision 17 is larger than 16\n\t: refused.\n");
  EXPECT_FALSE(exists(path("d.pgm")));

  TestImage grey({comp(1, 1, 8)});
  const std::string unwritable = path("no/such/dir/x.pgm");
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetopnm(grey.image, unwritable.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR -> failed to open " + unwritable + " for writing\n");
}

TEST_F(PnmFiles, PartialOutputIsRemoved) {
  // With one component the output name is the file itself, so the writer is passed without an
  // adapter.
  expect_partial_output_removed(imagetopnm, 1, path("big.pgm"), "ERROR -> failed to write");
}
