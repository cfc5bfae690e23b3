// JP2 files: what the writer puts in the boxes, round trips through JP2,
// files built by the tests' own box writer, and a table of broken and
// hostile box structures that must fail cleanly with their reason.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "jp2_boxes.h"

namespace {

// A small lossless codestream of the shape.
bytes_t codestream_of(const ImageShape &shape, const std::string &options = "-n 3") {
  ImagePtr image = make_image(shape);
  return encode(image.get(), options);
}

DecodeOptions as_jp2() {
  DecodeOptions options;
  options.format = TKW_CODEC_JP2;
  return options;
}

// The bytes are taken by value, so a caller can pass a const file or a temporary and the decode
// works on a copy of its own. Pass info only when the index is wanted, and free it afterwards with
// tkw_free_codestream_info.
ImagePtr decode_jp2(bytes_t bytes, MessageLog *log, tkw_codestream_info *info = nullptr) {
  return decode(bytes, as_jp2(), log, info);
}

// An empty log gives an empty string, because front() on an empty vector is undefined. That lets
// the assertions stream this even when nothing was logged.
std::string first_error(const MessageLog &log) { return log.errors.empty() ? "" : log.errors.front(); }

// ---------------------------------------------------------------- writing

struct WrittenCase {
  const char *name;
  ImageShape shape;
  int second_precision;  // precision given to components 1 and up (0: as the shape)
  tkw_color_space color_space;
  std::string header_boxes;
  // The depth byte of the image header is the precision minus one, with bit 7 set for signed
  // samples: signed 12 bits gives 11 + 0x80 = 0x8b. The value 255 says that the depths differ and
  // stand in a bpcc box.
  uint32_t bpc;
  // One depth byte per component, in the same coding as bpc. Leave it empty when no bpcc box is
  // expected, which skips that check.
  std::vector<uint8_t> bpcc;
  // The enumerated colour space expected in the colr box: 16 is sRGB, 17 greyscale and 18 sYCC.
  uint32_t enumcs;
};

// The boxes, the image header and the colr box as written, and
// the codestream box holding exactly the codestream of the same encode.
TEST(JP2Write, BoxesAroundTheCodestream) {
  // The last two rows pin what happens when the colour space does not settle the matter: two
  // components are written as 17 although the image says sRGB, and four components of unknown
  // space are written as 16.
  const WrittenCase cases[] = {
      {"grey 8 bits", {16, 12, 1, 8}, 0, TKW_COLOR_SPACE_GRAY, "ihdr colr", 7, {}, 17},
      {"RGB 8 bits", {16, 12, 3, 8}, 0, TKW_COLOR_SPACE_SRGB, "ihdr colr", 7, {}, 16},
      {"grey 16 bits", {16, 12, 1, 16}, 0, TKW_COLOR_SPACE_GRAY, "ihdr colr", 15, {}, 17},
      {"signed 12 bits", {16, 12, 1, 12, 1}, 0, TKW_COLOR_SPACE_GRAY, "ihdr colr", 0x8b, {}, 17},
      {"8 and 12 bits", {16, 12, 3, 8}, 12, TKW_COLOR_SPACE_SRGB, "ihdr bpcc colr", 255, {7, 11, 11}, 16},
      {"sYCC", {16, 12, 3, 8}, 0, TKW_COLOR_SPACE_SYCC, "ihdr colr", 7, {}, 18},
      {"two components called sRGB", {16, 12, 2, 8}, 0, TKW_COLOR_SPACE_SRGB, "ihdr colr", 7, {}, 17},
      {"four components, unknown space", {16, 12, 4, 8}, 0, TKW_COLOR_SPACE_UNKNOWN, "ihdr colr", 7, {}, 16},
  };
  for (const WrittenCase &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = make_image(c.shape);
    image->color_space = c.color_space;
    // Changing the precision after the image is made leaves its samples as they are. In the row of
    // 8 and 12 bits, components 1 and 2 become 12 bits deep, hence the expected bpcc bytes 7, 11,
    // 11. The test on second_precision stands in the loop condition, so a 0 ends the loop before
    // the first pass.
    for (int i = 1; c.second_precision != 0 && i < image->numcomps; ++i) image->components[i].precision = c.second_precision;
    const bytes_t file = encode(image.get(), "-n 3", nullptr, TKW_CODEC_JP2);
    // The same image and options are encoded a second time without boxes. The byte comparison at
    // the end of the loop holds only while both encodes give identical codestreams.
    const bytes_t codestream = encode(image.get(), "-n 3");
    ASSERT_FALSE(file.empty());
    const auto boxes = walk_boxes(file);
    EXPECT_EQ(box_types(boxes), "jP   ftyp jp2h jp2c");
    // The contents are the brand, a minor version of 0 and a single compatible brand, 12 bytes
    // together.
    EXPECT_EQ(contents_of(file, find_box(boxes, "ftyp")), (bytes_t{'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}));
    // jp2h is a box of boxes, so its contents are walked again as a range of the same file.
    // Offsets in the inner list therefore still count from the start of the file.
    const walked_box jp2h = find_box(boxes, "jp2h");
    const auto header = walk_boxes(file, jp2h.contents, jp2h.end);
    EXPECT_EQ(box_types(header), c.header_boxes);
    const bytes_t ihdr = contents_of(file, find_box(header, "ihdr"));
    // This must stop the test on a wrong size, since the checks below index into these bytes.
    ASSERT_EQ(ihdr.size(), 14u);
    // The height stands before the width: 12 rows first, then 16 columns, the reverse of the order
    // in ImageShape.
    EXPECT_EQ(be_at(ihdr, 0, 4), 12u);
    EXPECT_EQ(be_at(ihdr, 4, 4), 16u);
    EXPECT_EQ(be_at(ihdr, 8, 2), static_cast<uint64_t>(c.shape.numcomps));
    EXPECT_EQ(ihdr[10], c.bpc);
    // Compression type 7 is the value JPEG 2000 uses; the two zeros are the unknown-colour-space
    // and intellectual-property flags.
    EXPECT_EQ(bytes_t(ihdr.begin() + 11, ihdr.end()), (bytes_t{7, 0, 0}));
    if (!c.bpcc.empty()) {
      EXPECT_EQ(contents_of(file, find_box(header, "bpcc")), c.bpcc);
    }
    const bytes_t colr = contents_of(file, find_box(header, "colr"));
    ASSERT_EQ(colr.size(), 7u);
    // Three one-byte fields are read as a single number: METH 1 for an enumerated space, then
    // precedence 0 and approximation 0. The four-byte EnumCS follows at offset 3, which makes the
    // 7 bytes asserted above.
    EXPECT_EQ(be_at(colr, 0, 3), 0x010000u);
    EXPECT_EQ(be_at(colr, 3, 4), c.enumcs);
    EXPECT_EQ(contents_of(file, find_box(boxes, "jp2c")), codestream);
  }
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  const char *name;
  ImageShape shape;
  tkw_color_space written, read;
  std::string options;
};

TEST(JP2RoundTrip, SamplesAndColourSpaceComeBack) {
  // The rows vary depth, sign, subsampling, image origin and tiling, because each changes how
  // samples map to the codestream. The row with -jpip checks that the extra index data in the file
  // does not disturb an ordinary decode.
  const RoundTripCase cases[] = {
      {"grey 8 bits", {23, 17, 1, 8}, TKW_COLOR_SPACE_GRAY, TKW_COLOR_SPACE_GRAY, ""},
      {"grey and alpha", {23, 17, 2, 8}, TKW_COLOR_SPACE_GRAY, TKW_COLOR_SPACE_GRAY, ""},
      {"RGB 8 bits", {23, 17, 3, 8}, TKW_COLOR_SPACE_SRGB, TKW_COLOR_SPACE_SRGB, ""},
      {"RGBA 10 bits", {23, 17, 4, 10}, TKW_COLOR_SPACE_SRGB, TKW_COLOR_SPACE_SRGB, ""},
      {"RGB 16 bits", {23, 17, 3, 16}, TKW_COLOR_SPACE_SRGB, TKW_COLOR_SPACE_SRGB, ""},
      {"signed 12 bits", {23, 17, 1, 12, 1}, TKW_COLOR_SPACE_GRAY, TKW_COLOR_SPACE_GRAY, ""},
      {"sYCC subsampled", {24, 18, 3, 8, 0, 2, 2}, TKW_COLOR_SPACE_SYCC, TKW_COLOR_SPACE_SYCC, ""},
      {"origin and tiles", {40, 30, 3, 8, 0, 1, 1, 5, 3}, TKW_COLOR_SPACE_SRGB, TKW_COLOR_SPACE_SRGB, "-t 16,16"},
      {"JPIP index", {40, 30, 3, 8}, TKW_COLOR_SPACE_SRGB, TKW_COLOR_SPACE_SRGB, "-jpip -t 16,16 -SOP"},
  };
  for (const RoundTripCase &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr original = make_image(c.shape);
    original->color_space = c.written;
    MessageLog encode_log;
    const bytes_t file = encode(original.get(), c.options, &encode_log, TKW_CODEC_JP2);
    ASSERT_FALSE(file.empty()) << first_error(encode_log);
    MessageLog log;
    ImagePtr decoded = decode_jp2(file, &log);
    ASSERT_TRUE(decoded) << first_error(log);
    // image_difference returns a text describing the mismatch, so the empty string means that the
    // images agree.
    EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
    EXPECT_EQ(decoded->color_space, c.read);
    // Opposite corners are compared, one coordinate of each, so an image that came back shifted to
    // the origin would be noticed in the tiled row.
    EXPECT_EQ(decoded->x0, original->x0);
    EXPECT_EQ(decoded->y1, original->y1);
    // Warnings count as a failure here too: a file from our own writer has to decode without a
    // remark.
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty()) << first_error(log);
  }
}

// ---------------------------------------------------------------- files of the tests' box writer

// JP2 files of 1 to 4 components and 8 to 16 bits decode to the samples of
// the codestream inside them, with the colour space of their colour box.
TEST(JP2Read, FilesOfTheTestsOwnBoxWriter) {
  struct Case {
    int numcomps, precision;
    uint32_t enumcs;
    tkw_color_space space;
  };
  // The last row carries an EnumCS of 12, which the decoder does not map to a colour space of its
  // own. The file must still decode, with the space reported as unknown.
  const Case cases[] = {{1, 8, 17, TKW_COLOR_SPACE_GRAY},  {2, 12, 17, TKW_COLOR_SPACE_GRAY},
                        {3, 8, 16, TKW_COLOR_SPACE_SRGB},  {3, 16, 18, TKW_COLOR_SPACE_SYCC},
                        {4, 10, 16, TKW_COLOR_SPACE_SRGB}, {3, 9, 12, TKW_COLOR_SPACE_UNKNOWN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.numcomps) + " components of " + std::to_string(c.precision) + " bits");
    bytes_t codestream = codestream_of({19, 13, c.numcomps, c.precision});
    // ihdr_box takes the height first, so 13, 19 describes the shape {19, 13}. Depth is stored
    // minus one: 16 bits is passed as 15.
    const bytes_t file = jp2_file(ihdr_box(13, 19, static_cast<uint16_t>(c.numcomps), static_cast<uint8_t>(c.precision - 1)),
                                  {colr_enumerated(c.enumcs)}, codestream);
    MessageLog log;
    ImagePtr decoded = decode_jp2(file, &log);
    ASSERT_TRUE(decoded) << first_error(log);
    // The reference is the bare codestream decoded without boxes, so a difference can come only
    // from the JP2 layer.
    ImagePtr expected = decode(codestream);
    EXPECT_EQ(image_difference(expected.get(), decoded.get()), "");
    EXPECT_EQ(decoded->color_space, c.space);
  }
}

// The codestream ends with its box: bytes behind the box are never read as
// codestream, and the index counts the codestream to the box's end.
TEST(JP2Read, CodestreamEndsWithItsBox) {
  const bytes_t codestream = codestream_of({19, 13, 1, 8});
  // Cutting two bytes removes the EOC marker that closes the codestream. The decoder then has no
  // marker to stop at and must rely on the end of the box.
  const bytes_t without_eoc(codestream.begin(), codestream.end() - 2);
  const bytes_t ihdr = ihdr_box(13, 19, 1, 7);
  // The box behind begins with 0xff 0x90, the code of the SOT marker. A decoder that ran past the
  // end of jp2c would take this for another tile-part.
  const bytes_t file = concat({jp2_file(ihdr, {colr_enumerated(17)}, without_eoc), box("free", {0xff, 0x90, 0xff, 0xff})});
  MessageLog log;
  tkw_codestream_info info{};
  ImagePtr decoded = decode_jp2(file, &log, &info);
  ASSERT_TRUE(decoded) << first_error(log);
  EXPECT_TRUE(log.errors.empty()) << first_error(log);
  // A copy, because codestream is const and decode is handed a modifiable buffer.
  bytes_t whole = codestream;
  EXPECT_EQ(image_difference(decode(whole).get(), decoded.get()), "");
  const walked_box jp2c = find_box(walk_boxes(file), "jp2c");
  // Positions in the index count from the start of the file, not of the codestream, so the main
  // header starts where the contents of jp2c do.
  EXPECT_EQ(info.main_header_start, static_cast<int32_t>(jp2c.contents));
  EXPECT_EQ(info.codestream_size, static_cast<int32_t>(without_eoc.size()));
  // The index holds memory that the decode allocated, so this comes after the last use of info.
  tkw_free_codestream_info(&info);
}

// ---------------------------------------------------------------- structure cases

struct StructureCase {
  const char *name;
  bytes_t file;
  // Independent of errors: a file may log an error and still decode, as the one with a faulty METH
  // 3 colour box before a good one does.
  bool decodes;
  std::vector<std::string> errors;  // texts the error messages hold, in order
};

void expect_structure_cases(const std::vector<StructureCase> &cases) {
  for (const StructureCase &c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    ImagePtr decoded = decode_jp2(c.file, &log);
    EXPECT_EQ(decoded != nullptr, c.decodes) << first_error(log);
    size_t next = 0;
    // Matches the expected texts as a subsequence: other messages may stand between them, but the
    // order counts. A message advances next by one at most, so two expected texts need two
    // messages, even if one message held both.
    for (const std::string &message : log.errors)
      if (next < c.errors.size() && message.find(c.errors[next]) != std::string::npos) ++next;
    // When all texts were found, next equals the size, and c.errors[next] would be out of range;
    // the conditional keeps the message from indexing there.
    EXPECT_EQ(next, c.errors.size()) << "missing: " << (next < c.errors.size() ? c.errors[next] : "")
                                     << (log.errors.empty() ? "" : "; first: " + log.errors.front());
    // Whatever the specific reason, a refused file must also log that the decode as a whole
    // failed.
    if (!c.decodes) {
      EXPECT_TRUE(any_message_contains(log.errors, "Failed to decode"));
    }
  }
}

// Encoded during static initialisation, before any test runs. IHDR and COLR describe this same
// image: 13 rows, 19 columns, one component of 8 bits, grey. Change one and the others must
// follow, or the well-formed cases stop being well formed.
const bytes_t GREY = codestream_of({19, 13, 1, 8});
const bytes_t IHDR = ihdr_box(13, 19, 1, 7);
const bytes_t COLR = colr_enumerated(17);
// The contents of a valid signature box, for cases that build that box by hand in order to spoil
// its length or add a byte.
const bytes_t MAGIC = {0x0d, 0x0a, 0x87, 0x0a};

// Joins exactly the boxes given and adds none, so a case can leave out, reorder or spoil top-level
// boxes that jp2_file would supply in their proper form.
bytes_t file_with_top_boxes(std::initializer_list<bytes_t> boxes) { return concat(boxes); }

bytes_t header_of(std::initializer_list<bytes_t> boxes) { return box("jp2h", concat(boxes)); }

bytes_t jp2c_box() { return box("jp2c", GREY); }

// The 8-byte big-endian length that follows the type when LBox is 1. It counts the whole box, so
// contents of n bytes need n + 16: 4 for LBox, 4 for the type and 8 for this field.
bytes_t xlbox(uint64_t length) {
  bytes_t b;
  put_be(b, length, 8);
  return b;
}

TEST(JP2Read, StructureCasesOfTheFormat) {
  const std::string structure = "Failed to decode jp2 structure";
  // Box sizes in the case names include the 8-byte header: a colr box with 3 bytes of contents is
  // the one of 11 bytes. A faulty colour box of METH 3 is survivable when a good one follows, and
  // a bpcc box may come after colr as long as the header holds one. The last case has sound boxes,
  // so its failure comes from the codestream decoder and the structure text is not expected.
  expect_structure_cases({
      {"well formed", jp2_file(IHDR, {COLR}, GREY), true, {}},
      {"first box not the signature", file_with_top_boxes({ftyp_box(), header_of({IHDR, COLR}), jp2c_box()}), false,
       {"Expected JP Marker", structure}},
      {"signature box of 13 bytes",
       file_with_top_boxes({box_with_lbox("jP  ", 13, concat({MAGIC, {0}})), ftyp_box(), header_of({IHDR, COLR}),
                            jp2c_box()}),
       false, {"Error with JP Box size", structure}},
      {"signature with the wrong magic", file_with_top_boxes({box("jP  ", {0x0d, 0x0a, 0x87, 0x0b}), ftyp_box()}),
       false, {"Error with JP Marker", structure}},
      {"file type box of 22 bytes",
       file_with_top_boxes({signature_box(), box("ftyp", bytes_t(14, 'x')), header_of({IHDR, COLR}), jp2c_box()}),
       false, {"Error with FTYP Box", structure}},
      {"any brand", file_with_top_boxes({signature_box(), box("ftyp", {'j', 'p', 'x', ' ', 0, 0, 0, 0}),
                                         header_of({IHDR, COLR}), jp2c_box()}),
       true, {}},
      {"XML box before the header box",
       file_with_top_boxes({signature_box(), ftyp_box(), box("xml ", {'<', 'a', '/', '>'}), header_of({IHDR, COLR}),
                            jp2c_box()}),
       true, {}},
      {"codestream box before the header box", file_with_top_boxes({signature_box(), ftyp_box(), jp2c_box()}), false,
       {"Expected JP2H Marker", structure}},
      {"header box without colour box", jp2_file(IHDR, {}, GREY), false, {"No colour box (colr)", structure}},
      {"header box not starting with the image header", jp2_file(COLR, {IHDR}, GREY), false,
       {"Expected IHDR Marker", structure}},
      {"image header of 15 bytes", jp2_file(box("ihdr", bytes_t(15, 1)), {COLR}, GREY), false,
       {"Error with IHDR Box", structure}},
      {"image header of no components", jp2_file(ihdr_box(13, 19, 0, 7), {COLR}, GREY), false,
       {"Error with IHDR Box", structure}},
      {"depths differ without bits-per-component box", jp2_file(ihdr_box(13, 19, 1, 255), {COLR}, GREY), false,
       {"Expected BPCC Marker", structure}},
      {"bits-per-component box of the wrong length", jp2_file(ihdr_box(13, 19, 1, 255), {box("bpcc", {7, 7}), COLR}, GREY),
       false, {"Error with BPCC Box", structure}},
      {"bits-per-component box after the colour box", jp2_file(ihdr_box(13, 19, 1, 255), {COLR, box("bpcc", {7})}, GREY),
       true, {}},
      {"colour box of METH 3 and 11 bytes", jp2_file(IHDR, {box("colr", {3, 0, 0})}, GREY), true, {}},
      {"colour box of METH 3 and 15 bytes, then one of METH 1",
       jp2_file(IHDR, {box("colr", {3, 0, 0, 0, 0, 0, 17}), COLR}, GREY), true, {"Error with COLR Box"}},
      {"colour box too short for EnumCS", jp2_file(IHDR, {box("colr", {1, 0, 0, 0, 17})}, GREY), false,
       {"Error with COLR Box", structure}},
      {"colour box of 2 bytes", jp2_file(IHDR, {box("colr", {1, 0})}, GREY), false,
       {"Error with COLR box size", structure}},
      {"file ending after the header box", file_with_top_boxes({signature_box(), ftyp_box(), header_of({IHDR, COLR})}),
       false, {"Expected JP2C Marker", structure}},
      {"codestream box running to the end", concat({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                                     box_with_lbox("jp2c", 0, GREY)}),
       true, {}},
      {"codestream box with XLBox", concat({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                            box_with_lbox("jp2c", 1, concat({xlbox(GREY.size() + 16), GREY}))}),
       true, {}},
      {"codestream box that is no codestream", jp2_file(IHDR, {COLR}, bytes_t(40, 0x11)), false,
       {"Failed to decode J2K image"}},
  });
}

// Lengths that no box can have, in every place a box stands: each fails with
// its reason and never reads outside the file.
TEST(JP2Read, HostileBoxLengths) {
  const std::string structure = "Failed to decode jp2 structure";
  const std::string size = "has a length of";
  std::vector<StructureCase> cases;
  // 2 and 7 are less than the 8 bytes of the box header itself, and 0xffffffff reaches far beyond
  // the file. 0 and 1 are left out because they are legal: 0 runs to the end of the file and 1
  // announces an XLBox.
  for (uint32_t lbox : {2u, 7u, 0xffffffffu}) {
    const std::string n = " of LBox " + std::to_string(lbox);
    cases.push_back({"signature box", file_with_top_boxes({box_with_lbox("jP  ", lbox, MAGIC)}), false, {size, structure}});
    cases.push_back({"file type box", file_with_top_boxes({signature_box(), box_with_lbox("ftyp", lbox, bytes_t(12, 0))}),
                     false, {size, structure}});
    // A box of a type not needed here is skipped by its length, so a bad length must be caught
    // even though nobody reads the contents.
    cases.push_back({"box before the header box",
                     file_with_top_boxes({signature_box(), ftyp_box(), box_with_lbox("uuid", lbox, bytes_t(20, 0)),
                                          header_of({IHDR, COLR}), jp2c_box()}),
                     false, {size, structure}});
    cases.push_back({"header box", file_with_top_boxes({signature_box(), ftyp_box(), box_with_lbox("jp2h", lbox, IHDR)}),
                     false, {size, structure}});
    // The spoiled box follows a valid image header, so the failure comes from the loop over the
    // remaining header boxes.
    cases.push_back({"box inside the header box",
                     jp2_file(IHDR, {box_with_lbox("res ", lbox, bytes_t(10, 0)), COLR}, GREY), false, {size, structure}});
    cases.push_back({"codestream box", file_with_top_boxes({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                                            box_with_lbox("jp2c", lbox, GREY)}),
                     false, {size, structure}});
  }
  // 2^32 is the first length that no longer fits in 32 bits; its low word is 0, so dropping the
  // high word would turn it into a length of 0.
  cases.push_back({"XLBox beyond 2^32", concat({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                                 box_with_lbox("jp2c", 1, concat({xlbox(uint64_t{1} << 32), GREY}))}),
                   false, {"Cannot handle box sizes higher than 2^32", structure}});
  // Unlike an LBox of 0, an XLBox of 0 does not mean that the box runs to the end of the file; it
  // is refused as too short.
  cases.push_back({"XLBox of 0", concat({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                          box_with_lbox("jp2c", 1, concat({xlbox(0), GREY}))}),
                   false, {size, structure}});
  // LBox 1 promises 8 more bytes of length, but the file ends after 2 of them.
  cases.push_back({"XLBox cut short", concat({signature_box(), ftyp_box(), header_of({IHDR, COLR}),
                                               box_with_lbox("jp2c", 1, {0, 0})}),
                   false, {"Failed to read boxhdr", structure}});
  // The colr box really takes 8 + 7 = 15 bytes but claims 40. The codestream box behind supplies
  // enough bytes for that, so a check against the file's size would pass; the length has to be
  // held against what is left of jp2h.
  cases.push_back({"box inside the header box longer than the header box",
                   concat({signature_box(), ftyp_box(), box("jp2h", concat({IHDR, box_with_lbox("colr", 40, {1, 0, 0, 0, 0, 0, 17})})),
                           jp2c_box()}),
                   false, {size, structure}});
  expect_structure_cases(cases);
}

// Every prefix of a small file and every header byte set to 0x00 or 0xFF:
// an image or a clean failure, never a read outside the file.
TEST(JP2Read, CutAndDamagedHeadersFailCleanly) {
  // The header carries a palette, a mapping and channel definitions besides the colour box, so
  // that cuts and damage reach the parser of each.
  const bytes_t palette = pclr_box({{8, false}, {8, false}, {8, false}}, {{1, 2, 3}, {4, 5, 6}});
  const bytes_t file = jp2_file(IHDR, {COLR, palette, cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}),
                                       cdef_box({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})},
                                GREY);
  // This is the offset of the first codestream byte, so the header of the jp2c box is part of the
  // range tested.
  const size_t header_end = find_box(walk_boxes(file), "jp2c").contents;
  // The range includes header_end itself: that prefix has every box header but not one byte of
  // codestream, and must fail as well. Length 0 tests the empty file.
  for (size_t length = 0; length <= header_end; ++length) {
    MessageLog log;
    ImagePtr decoded = decode_jp2(bytes_t(file.begin(), file.begin() + static_cast<long>(length)), &log);
    EXPECT_FALSE(decoded) << "prefix of " << length;
  }
  // Stops before header_end, so the codestream stays intact and what is tested is the handling of
  // the boxes.
  for (size_t at = 0; at < header_end; ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xff}}) {
      bytes_t damaged = file;
      damaged[at] = value;
      MessageLog log;
      ImagePtr decoded = decode_jp2(damaged, &log);
      // Both outcomes are allowed, since some bytes already hold the value written and others do
      // not affect the decode. What is not allowed is a failure without a message.
      if (!decoded) {
        EXPECT_FALSE(log.errors.empty()) << "byte " << at << " set to " << int{value};
      }
    }
  }
}

// An encode whose JP2 setup was refused fails with the reason.
TEST(JP2Write, RefusedSetupFailsTheEncode) {
  ImagePtr image = make_image({8, 8, 1, 8});
  // The count is spoiled after the image was made, so the encoder setup is the first to meet it.
  image->numcomps = 0;
  MessageLog log;
  EXPECT_TRUE(encode(image.get(), "", &log, TKW_CODEC_JP2).empty());
  EXPECT_TRUE(any_message_contains(log.errors, "Invalid number of components specified while setting up JP2 encoder"));
  // The count is restored before the image goes out of scope, so that its release sees the
  // component it was made with.
  image->numcomps = 1;
}

}  // namespace
