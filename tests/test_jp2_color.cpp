// The JP2 colour boxes applied to decoded images: palettes with their
// component mappings, channel definitions in and out of order, ICC profiles,
// and boxes that do not hold together.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "jp2_boxes.h"

namespace {

// Keeps the log beside the image, because a failed decode leaves image null and the log is then
// what tells the reason.
struct Decoded {
  ImagePtr image;
  MessageLog log;
};

// Decodes the JP2 file made of the codestream and the header boxes behind
// the image header and the colour box.
std::unique_ptr<Decoded> decode_with_boxes(const bytes_t &codestream, int numcomps,
                                           const std::vector<bytes_t> &boxes, uint32_t flags = 0) {
  // The colour space follows the number of components in the codestream, not of the channels a
  // palette makes: one index component gives 17, grey, even when three channels come out.
  std::vector<bytes_t> header{colr_enumerated(numcomps >= 3 ? 16 : 17)};
  header.insert(header.end(), boxes.begin(), boxes.end());
  // The image header is fixed at 13 rows, 19 columns and 8 bits, so the codestream passed in has
  // to be of that size and depth.
  bytes_t file = jp2_file(ihdr_box(13, 19, static_cast<uint16_t>(numcomps), 7), header, codestream);
  auto result = std::make_unique<Decoded>();
  DecodeOptions options;
  options.format = TKW_CODEC_JP2;
  options.flags = flags;
  result->image = decode(file, options, &result->log);
  return result;
}

// The component's samples, row after row.
std::vector<int32_t> samples_of(const tkw_image_comp &comp) {
  // The product is formed in 64 bits, so large dimensions cannot overflow an int. The result is a
  // copy and stays valid after the image is released.
  return std::vector<int32_t>(comp.samples, comp.samples + static_cast<int64_t>(comp.width) * comp.height);
}

// The palette the tests use: NE entries whose values follow from the entry
// number, in columns of 8 bits, 12 bits and 5 bits signed.
const std::vector<palette_column> COLUMNS = {{8, false}, {12, false}, {5, true}};

// Returns the raw bits as the palette box stores them. The three columns run differently, so a
// swapped column shows: entry 20 gives 235, 740 and 20, where the last stands for -12 in 5 bits.
uint32_t column_value(int entry, int column) {
  switch (column) {
    case 0: return static_cast<uint32_t>(255 - entry % 256);
    case 1: return static_cast<uint32_t>((entry * 37) % 4096);
    default: return static_cast<uint32_t>(entry % 32);  // 5 bits two's complement
  }
}

// The value a decoder should deliver. Only column 2 is signed: raw values 16 to 31 lie in the
// negative half of 5 bits, so 32 is subtracted, 16 becoming -16 and 31 becoming -1.
int32_t signed_value(int entry, int column) {
  const uint32_t raw = column_value(entry, column);
  return column == 2 && raw >= 16 ? static_cast<int32_t>(raw) - 32 : static_cast<int32_t>(raw);
}

bytes_t palette_box(int entries) {
  std::vector<std::vector<uint32_t>> rows;
  for (int e = 0; e < entries; ++e) rows.push_back({column_value(e, 0), column_value(e, 1), column_value(e, 2)});
  return pclr_box(COLUMNS, rows);
}

// Each entry is component, mapping type, palette column. Type 1 sends the component through the
// palette, so component 0 feeds three channels, one from each column.
const bytes_t THREE_COLUMNS = cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});

// Expects channel i of the image to be palette column i of each index,
// clamped to the palette's entries.
void expect_palette_channels(const tkw_image *image, const std::vector<int32_t> &indices, int entries) {
  // A fatal assertion leaves this function but not the test that called it. More than three
  // channels are accepted, for images that keep a direct channel behind the palette's.
  ASSERT_GE(image->numcomps, 3);
  for (int column = 0; column < 3; ++column) {
    SCOPED_TRACE("column " + std::to_string(column));
    const tkw_image_comp &comp = image->components[column];
    // Depth and sign must come from the palette column, not from the 8-bit index component.
    EXPECT_EQ(comp.precision, COLUMNS[column].depth);
    EXPECT_EQ(comp.is_signed, COLUMNS[column].is_signed ? 1 : 0);
    const std::vector<int32_t> got = samples_of(comp);
    ASSERT_EQ(got.size(), indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      // With 16 entries, index 100 takes entry 15 and index -5 takes entry 0; an index inside the
      // range is used as it is.
      const int entry = indices[i] < 0 ? 0 : (indices[i] >= entries ? entries - 1 : indices[i]);
      ASSERT_EQ(got[i], signed_value(entry, column)) << "sample " << i << " index " << indices[i];
    }
  }
}

struct IndexImage {
  bytes_t codestream;
  // second stays empty when the image has a single component.
  std::vector<int32_t> indices, second;
};

// A codestream of index samples (and a second component when asked) with
// the samples it decodes to.
IndexImage index_image(int numcomps, int is_signed) {
  IndexImage made;
  ImagePtr image = make_image({19, 13, numcomps, 8, is_signed});
  made.codestream = encode(image.get(), "-n 2");
  // The indices are taken from the source image and not from a decode, so these encode options
  // have to be lossless.
  made.indices = samples_of(image->components[0]);
  if (numcomps > 1) made.second = samples_of(image->components[1]);
  return made;
}

TEST(JP2Palette, IndicesBecomePaletteValues) {
  struct Case {
    const char *name;
    int is_signed, entries;
    bool mapping_first;
  };
  // The palette and its mapping may come in either order, so neither can be applied until the
  // whole header is read. The signed row supplies indices below 0 as well as above 15, which
  // exercises both ends of the clamp.
  const Case cases[] = {{"256 entries", 0, 256, false},
                        {"mapping box before the palette box", 0, 256, true},
                        {"indices beyond 16 entries and below 0 clamped", 1, 16, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const IndexImage index = index_image(1, c.is_signed);
    const bytes_t palette = palette_box(c.entries);
    auto decoded = decode_with_boxes(index.codestream, 1,
                                     c.mapping_first ? std::vector<bytes_t>{THREE_COLUMNS, palette}
                                                     : std::vector<bytes_t>{palette, THREE_COLUMNS});
    ASSERT_TRUE(decoded->image) << decoded->log.errors.front();
    EXPECT_EQ(decoded->image->numcomps, 3);
    expect_palette_channels(decoded->image.get(), index.indices, c.entries);
  }
}

// A channel used directly keeps its component's samples beside the palette's.
TEST(JP2Palette, DirectChannelBesideThePalette) {
  const IndexImage index = index_image(2, 0);
  // The fourth mapping entry has type 0, which passes component 1 through unchanged. The output
  // has one channel per mapping entry, so two components become four channels.
  auto decoded = decode_with_boxes(index.codestream, 2,
                                   {palette_box(256), cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {1, 0, 0}})});
  ASSERT_TRUE(decoded->image) << decoded->log.errors.front();
  ASSERT_EQ(decoded->image->numcomps, 4);
  expect_palette_channels(decoded->image.get(), index.indices, 256);
  EXPECT_EQ(samples_of(decoded->image->components[3]), index.second);
  EXPECT_EQ(decoded->image->components[3].precision, 8);
}

// The channel definitions apply to the channels the palette made.
TEST(JP2Palette, ChannelDefinitionsReorderThePaletteChannels) {
  const IndexImage index = index_image(1, 0);
  // The mapping reverses the columns and the definitions reverse them back: channel 0 holds column
  // 2, is declared colour 3 and so moves to index 2. The check passes only if both are applied,
  // the definitions after the palette, since before it there is just one channel.
  auto decoded = decode_with_boxes(index.codestream, 1,
                                   {palette_box(256), cmap_box({{0, 1, 2}, {0, 1, 1}, {0, 1, 0}}),
                                    cdef_box({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})});
  ASSERT_TRUE(decoded->image) << decoded->log.errors.front();
  expect_palette_channels(decoded->image.get(), index.indices, 256);
}

TEST(JP2Palette, IgnoredOnRequestOrWithoutMapping) {
  const IndexImage index = index_image(1, 0);
  // The flag leaves the raw indices in place, and the colour space is then reported as unspecified
  // rather than as the grey of the colour box.
  auto ignored = decode_with_boxes(index.codestream, 1, {palette_box(256), THREE_COLUMNS}, TKW_IGNORE_PCLR_CMAP_CDEF);
  ASSERT_TRUE(ignored->image);
  EXPECT_EQ(ignored->image->numcomps, 1);
  EXPECT_EQ(ignored->image->color_space, TKW_COLOR_SPACE_UNSPECIFIED);
  EXPECT_EQ(samples_of(ignored->image->components[0]), index.indices);
  // A palette without a mapping is not an error; the component simply keeps its indices.
  auto unmapped = decode_with_boxes(index.codestream, 1, {palette_box(256)});
  ASSERT_TRUE(unmapped->image);
  EXPECT_EQ(unmapped->image->numcomps, 1);
  EXPECT_EQ(samples_of(unmapped->image->components[0]), index.indices);
}

// Channel definitions move colour channels to their colour number and every
// other channel behind them.
TEST(JP2ChannelDefinitions, ApplyAsAPermutation) {
  struct Case {
    const char *name;
    std::vector<cdef_entry> entries;
    std::vector<int> from;  // component of the codestream that each channel holds
  };
  // An entry is channel, type, association. Type 0 with association n puts the channel at index n
  // - 1; association 0 names no single colour, so it claims no place. In the last row channel 2 is
  // colour 1 and goes first, and 0, 1 and 3 follow in their old order, giving {2, 0, 1, 3}.
  const Case cases[] = {
      {"in order", {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}, {0, 1, 2, 3}},
      {"BGR and alpha", {{0, 0, 3}, {1, 0, 2}, {2, 0, 1}, {3, 1, 0}}, {2, 1, 0, 3}},
      {"BGR listed out of order", {{3, 1, 0}, {2, 0, 1}, {0, 0, 3}, {1, 0, 2}}, {2, 1, 0, 3}},
      {"alpha first", {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}, {1, 2, 3, 0}},
      {"whole image for every channel", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {0, 1, 2, 3}},
      {"only the colours named", {{2, 0, 1}}, {2, 0, 1, 3}},
  };
  ImagePtr original = make_image({19, 13, 4, 8});
  const bytes_t codestream = encode(original.get(), "-n 2");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_with_boxes(codestream, 4, {cdef_box(c.entries)});
    ASSERT_TRUE(decoded->image) << decoded->log.errors.front();
    ASSERT_EQ(decoded->image->numcomps, 4);
    for (int channel = 0; channel < 4; ++channel)
      EXPECT_EQ(samples_of(decoded->image->components[channel]), samples_of(original->components[c.from[channel]]))
          << "channel " << channel;
  }
}

TEST(JP2ColourBox, ICCProfileGoesToTheImage) {
  // Far too short for a real ICC profile, so the test also requires that the bytes are handed over
  // without being parsed.
  const bytes_t profile = {'a', 'c', 's', 'p', 1, 2, 3, 4, 5};
  ImagePtr original = make_image({19, 13, 3, 8});
  const bytes_t codestream = encode(original.get(), "-n 2");
  // Two colour boxes are given and the first one counts: the ICC profile is delivered, and the
  // space stays unknown although the second box says sRGB.
  bytes_t file = jp2_file(ihdr_box(13, 19, 3, 7), {colr_icc(profile), colr_enumerated(16)}, codestream);
  DecodeOptions options;
  options.format = TKW_CODEC_JP2;
  ImagePtr decoded = decode(file, options);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->color_space, TKW_COLOR_SPACE_UNKNOWN);
  ASSERT_EQ(decoded->icc_profile_length, static_cast<int32_t>(profile.size()));
  EXPECT_EQ(bytes_t(decoded->icc_profile, decoded->icc_profile + decoded->icc_profile_length), profile);
  // The profile is released here by hand with the library's own free function, and the pointer is
  // cleared so that nothing later uses the freed memory through the image.
  qrlmem_free(decoded->icc_profile);
  decoded->icc_profile = nullptr;
  EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
}

struct BrokenCase {
  const char *name;
  std::vector<bytes_t> boxes;
  bool decodes;
  // Left empty for cases that should decode; the messages are then not checked at all.
  std::string error;  // a text one error message holds
};

// Boxes that do not fit the image fail with their reason; boxes the format
// declines are passed over.
TEST(JP2ColourBoxes, BrokenBoxesFailWithTheirReason) {
  const IndexImage index = index_image(1, 0);
  // A valid palette of 4 entries and 3 columns, so that in the mapping cases the fault lies in the
  // mapping alone.
  const bytes_t palette = palette_box(4);
  // The sizes are wrong by count. A palette of 4 entries in one 8-bit column needs 3 + 1 + 4 = 8
  // bytes and gets 6; a mapping takes 4 bytes per entry, so 6 is no whole number; two channel
  // definitions need 2 + 12 bytes and get 8. The second definitions box names channel 5, which
  // would fail if it were applied, so decoding proves that it was passed over.
  const BrokenCase cases[] = {
      {"palette of no entries", {pclr_box(COLUMNS, {}), THREE_COLUMNS}, false, "no entries or no columns"},
      {"palette of no columns", {box("pclr", {0, 4, 0}), THREE_COLUMNS}, false, "no entries or no columns"},
      {"palette column of 33 bits", {pclr_box({{33, false}}, {{0}}), cmap_box({{0, 1, 0}})}, false, "deeper than 32"},
      {"palette shorter than its entries", {box("pclr", {0, 4, 1, 7, 1, 2}), cmap_box({{0, 1, 0}})}, false,
       "Error with PCLR box size"},
      {"palette of 2 bytes", {box("pclr", {0, 4})}, false, "Error with PCLR box size"},
      {"mapping of 6 bytes", {palette, box("cmap", {0, 0, 1, 0, 0, 0})}, false, "Error with CMAP box size"},
      {"mapping to a column the palette lacks", {palette, cmap_box({{0, 1, 0}, {0, 1, 3}})}, false,
       "Error with pcol value 3 (max: 3)"},
      {"mapping of a component the image lacks", {palette, cmap_box({{1, 1, 0}})}, false, "maps component 1"},
      {"mapping of type 2", {palette, cmap_box({{0, 2, 0}})}, false, "with type 2"},
      {"component used directly twice", {palette, cmap_box({{0, 0, 0}, {0, 0, 0}})}, false, "used directly twice"},
      {"channel definitions of a channel the image lacks", {cdef_box({{1, 0, 1}})}, false,
       "channel 1 is not in the image"},
      {"colour given twice", {palette, THREE_COLUMNS, cdef_box({{0, 0, 1}, {1, 0, 1}})}, false, "defined twice"},
      {"channel definitions shorter than their count", {box("cdef", {0, 2, 0, 0, 0, 0, 0, 1})}, false,
       "Error with CDEF box size"},
      {"channel definitions of no entries", {box("cdef", {0, 0})}, true, ""},
      {"second palette passed over", {palette, pclr_box({{8, false}}, {{9}}), THREE_COLUMNS}, true, ""},
      {"second channel definitions passed over", {cdef_box({{0, 0, 1}}), cdef_box({{5, 0, 1}})}, true, ""},
      {"mapping without palette passed over", {THREE_COLUMNS}, true, ""},
  };
  for (const BrokenCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_with_boxes(index.codestream, 1, c.boxes);
    EXPECT_EQ(decoded->image != nullptr, c.decodes);
    if (!c.error.empty()) {
      EXPECT_TRUE(any_message_contains(decoded->log.errors, c.error))
          << (decoded->log.errors.empty() ? "no error" : decoded->log.errors.front());
    }
  }
}

}  // namespace
