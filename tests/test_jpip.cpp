// JP2 files written with the JPIP index, parsed back by the tests: the boxes
// point at each other, every tile-part entry lands on its SOT with its
// length, and every precinct and packet-header entry lands on its packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "codec_harness.h"
#include "codestream_walker.h"
#include "jp2_boxes.h"

namespace {

// One row of an index table. The tests add off to the start of the codestream's data, not of the
// file. A zero len marks an element that names nothing, and aux stays 0 in tables without that
// column.
struct faix_element {
  uint64_t off = 0, len = 0, aux = 0;
};

// A parsed table with its rows laid end to end, so element j of row i is elements[i * nmax + j]. A
// version of -1 means nothing was read.
struct faix_table {
  int version = -1;
  uint64_t nmax = 0, m = 0;
  std::vector<faix_element> elements;  // m rows of nmax
};

// Reads one version byte, the two size fields and then the elements up to the end of the box.
// Wrong types and sizes are reported with EXPECT, so a table still comes back and the caller's own
// checks run too.
faix_table read_faix(const bytes_t &file, const walked_box &b) {
  faix_table t;
  EXPECT_EQ(b.type, "faix");
  size_t at = b.contents;
  t.version = file[at++];
  // Bit 0 of the version selects 8-byte fields and versions from 2 on add a 4-byte AUX. Version 0
  // thus has 8-byte elements, version 2 has 12-byte ones (4 + 4 + 4) and version 3 has 20-byte
  // ones.
  const int field = (t.version & 1) ? 8 : 4;
  const bool aux = t.version >= 2;
  t.nmax = be_at(file, at, field);
  t.m = be_at(file, at + field, field);
  at += 2 * static_cast<size_t>(field);
  const size_t element_bytes = 2 * field + (aux ? 4 : 0);
  EXPECT_EQ(b.end - at, t.nmax * t.m * element_bytes);
  // The box end bounds the loop, not nmax * m: a wrong count fails the check above without sending
  // the reads past the box, and a partial element at the end is left unread.
  for (; at + element_bytes <= b.end; at += element_bytes) {
    faix_element e{be_at(file, at, field), be_at(file, at + field, field), aux ? be_at(file, at + 2 * field, 4) : 0};
    t.elements.push_back(e);
  }
  return t;
}

// The boxes inside a superbox, after checking that its manifest lists the
// headers of exactly the boxes that follow it.
std::vector<walked_box> manifested_parts(const bytes_t &file, const walked_box &superbox, size_t skip_before_manf) {
  // skip_before_manf is the number of boxes ahead of the manifest: 1 in cidx, where cptr comes
  // first, and 0 in ppix, phix and thix.
  const auto boxes = walk_boxes(file, superbox.contents, superbox.end);
  EXPECT_GT(boxes.size(), skip_before_manf);
  const walked_box &manf = boxes[skip_before_manf];
  EXPECT_EQ(manf.type, "manf");
  const std::vector<walked_box> parts(boxes.begin() + static_cast<long>(skip_before_manf) + 1, boxes.end());
  // Each manifest entry repeats an 8-byte box header, length then type. The five boxes after the
  // manifest in cidx therefore need 40 bytes.
  EXPECT_EQ(manf.end - manf.contents, 8 * parts.size());
  // The second condition keeps the reads inside a manifest shorter than its boxes require; the
  // size check above has then already failed.
  for (size_t i = 0; i < parts.size() && manf.contents + 8 * i + 8 <= manf.end; ++i) {
    EXPECT_EQ(be_at(file, manf.contents + 8 * i, 4), parts[i].end - parts[i].start) << "manifest entry " << i;
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(manf.contents + 8 * i + 4),
                          file.begin() + static_cast<long>(manf.contents + 8 * i + 8)),
              parts[i].type);
  }
  return parts;
}

// Positions of the SOP markers in the tile-parts' data: bit stuffing keeps
// 0xFF 0x91 out of packet data, so the scan finds every packet and nothing
// else (header segments, such as the parity of error-protection segments,
// may hold any bytes and are not scanned).
std::set<uint64_t> sop_offsets(const bytes_t &file, size_t coff, const walked_codestream &walked) {
  std::set<uint64_t> offsets;
  for (const walked_tile_part &part : walked.parts) {
    // Starts after the two bytes of SOD and ends with the tile-part, Psot being counted from SOT.
    // Subtracting coff gives the same base as the table offsets, so the two sets can be compared
    // directly.
    for (size_t at = coff + part.sod_pos + 2; at + 1 < coff + part.sot_pos + part.psot; ++at)
      if (file[at] == 0xff && file[at + 1] == 0x91) offsets.insert(at - coff);
  }
  return offsets;
}

// Relies on the encode using SOP and EPH: SOP shows where a packet starts and EPH where its header
// ends. The precinct and header tables are walked in step, because element i of both describes the
// same packet.
void expect_packet_index(const bytes_t &file, const walked_box &cidx, size_t coff, size_t codestream_end,
                         const walked_codestream &walked) {
  const auto parts = manifested_parts(file, cidx, 1);
  const walked_box ppix = find_box(parts, "ppix"), phix = find_box(parts, "phix");
  const auto precinct_faix = manifested_parts(file, ppix, 0);
  const auto header_faix = manifested_parts(file, phix, 0);
  ASSERT_EQ(precinct_faix.size(), 3u);
  ASSERT_EQ(header_faix.size(), 3u);
  std::set<uint64_t> listed;
  for (size_t c = 0; c < 3; ++c) {
    const faix_table packets = read_faix(file, precinct_faix[c]);
    const faix_table headers = read_faix(file, header_faix[c]);
    EXPECT_EQ(packets.version, 0);
    ASSERT_EQ(packets.elements.size(), headers.elements.size());
    for (size_t i = 0; i < packets.elements.size(); ++i) {
      const faix_element &p = packets.elements[i], &h = headers.elements[i];
      if (p.len == 0) continue;
      // The bound has 1 added because the last packet may end exactly where the codestream box
      // ends.
      ASSERT_LT(coff + p.off + p.len, codestream_end + 1);
      EXPECT_EQ(be_at(file, coff + p.off, 2), 0xff91u) << "component " << c << " element " << i;
      EXPECT_EQ(h.off, p.off);
      EXPECT_LE(h.len, p.len);
      // The header length includes the EPH marker, so the marker occupies the last two bytes of
      // the header's range.
      EXPECT_EQ(be_at(file, coff + h.off + h.len - 2, 2), 0xff92u) << "header of element " << i;
      EXPECT_TRUE(listed.insert(p.off).second) << "packet listed twice at " << p.off;
    }
  }
  EXPECT_FALSE(listed.empty());
  // Equality works both ways: a packet absent from the tables fails, and so does an entry that
  // points at something other than a packet.
  EXPECT_EQ(listed, sop_offsets(file, coff, walked));
}

void expect_tile_part_index(const bytes_t &file, const walked_box &cidx, size_t coff, int tiles) {
  const auto parts = manifested_parts(file, cidx, 1);
  const auto tpix = walk_boxes(file, find_box(parts, "tpix").contents, find_box(parts, "tpix").end);
  ASSERT_EQ(box_types(tpix), "faix");
  const faix_table table = read_faix(file, tpix[0]);
  EXPECT_EQ(table.m, static_cast<uint64_t>(tiles));
  // A table with one tile-part per row needs no AUX and has version 0; wider rows use version 2.
  // The 8-byte versions are not expected for files this small.
  EXPECT_EQ(table.version, table.nmax == 1 ? 0 : 2);
  int entries = 0;
  for (const faix_element &e : table.elements) {
    if (e.len == 0) continue;
    ++entries;
    EXPECT_EQ(be_at(file, coff + e.off, 2), 0xff90u);
    // Psot lies 6 bytes into the SOT segment, after the marker, Lsot and Isot, each of two bytes.
    EXPECT_EQ(be_at(file, coff + e.off + 6, 4), e.len) << "Psot of the tile-part at " << e.off;
  }
  EXPECT_GE(entries, tiles);
  const auto thix = manifested_parts(file, find_box(parts, "thix"), 0);
  EXPECT_EQ(thix.size(), static_cast<size_t>(tiles));
}

struct JpipCase {
  const char *name;
  std::string options;
};

TEST(JPIPIndex, EntriesLandOnTheirMarkers) {
  // The 100x70 image in 48x40 tiles gives 3 x 2 = 6 tiles, the count passed to
  // expect_tile_part_index below. SOP and EPH are on in every case because expect_packet_index
  // looks for them.
  const std::string common = "-jpip -SOP -EPH -n 4 -t 48,40 -c [32,32],[16,16] -r 20,5,1";
  const JpipCase cases[] = {
      {"LRCP", "-p LRCP"}, {"RLCP", "-p RLCP"}, {"RPCL", "-p RPCL"},           {"PCRL", "-p PCRL"},
      {"CPRL", "-p CPRL"}, {"LRCP by resolution", "-p LRCP -TP R"},          {"RPCL by resolution", "-p RPCL -TP R"},
      {"CPRL by resolution", "-p CPRL -TP R"}, {"progression changes", "-POC T1=0,0,1,5,3,CPRL/T1=0,0,3,5,3,LRCP"},
      {"error protection", "-p LRCP -W h,p=16,s=1"}, {"error protection by resolution", "-p RPCL -TP R -W h=37,p=1,s"},
  };
  ImagePtr image = make_image({100, 70, 3, 8});
  for (const JpipCase &c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    const bytes_t file = encode(image.get(), common + " " + c.options, &log, TKW_CODEC_JP2);
    ASSERT_FALSE(file.empty()) << (log.errors.empty() ? "" : log.errors.front());
    const auto boxes = walk_boxes(file);
    ASSERT_EQ(box_types(boxes), "jP   ftyp jp2h iptr jp2c cidx fidx");
    const walked_box iptr = find_box(boxes, "iptr"), jp2c = find_box(boxes, "jp2c"), cidx = find_box(boxes, "cidx"),
                     fidx = find_box(boxes, "fidx");
    // 8 bytes of box header and two 8-byte numbers, the offset and length of fidx. Offsets in iptr
    // and prxy count from the start of the file, unlike those in the faix tables.
    EXPECT_EQ(iptr.end - iptr.start, 24u);
    EXPECT_EQ(be_at(file, iptr.contents, 8), fidx.start);
    EXPECT_EQ(be_at(file, iptr.contents + 8, 8), fidx.end - fidx.start);
    // fidx has an 8-byte header around one prxy of 41 bytes: its own header of 8, then 8 + 4 + 4
    // for the codestream box, 1 for the count and 8 + 4 + 4 for the index box.
    EXPECT_EQ(fidx.end - fidx.start, 49u);
    const walked_box prxy = walk_boxes(file, fidx.contents, fidx.end).at(0);
    EXPECT_EQ(prxy.type, "prxy");
    EXPECT_EQ(be_at(file, prxy.contents, 8), jp2c.start);
    EXPECT_EQ(be_at(file, prxy.contents + 8, 4), jp2c.end - jp2c.start);
    EXPECT_EQ(be_at(file, prxy.contents + 12, 4), be_at(file, jp2c.start + 4, 4));
    EXPECT_EQ(file[prxy.contents + 16], 1);
    EXPECT_EQ(be_at(file, prxy.contents + 17, 8), cidx.start);
    EXPECT_EQ(be_at(file, prxy.contents + 25, 4), cidx.end - cidx.start);
    const auto cidx_boxes = walk_boxes(file, cidx.contents, cidx.end);
    EXPECT_EQ(box_types(cidx_boxes), "cptr manf mhix tpix thix ppix phix");
    const walked_box cptr = cidx_boxes.at(0);
    // cptr points at the contents of jp2c, past the box header, whereas prxy above points at the
    // box itself.
    EXPECT_EQ(be_at(file, cptr.contents + 4, 8), jp2c.contents);
    EXPECT_EQ(be_at(file, cptr.contents + 12, 8), jp2c.end - jp2c.contents);
    const bytes_t codestream = contents_of(file, jp2c);
    const walked_codestream walked = codestream_walker(codestream).walk();
    EXPECT_EQ(walked.error, "");
    EXPECT_EQ(be_at(file, find_box(cidx_boxes, "mhix").contents, 8), walked.main_header_end);
    expect_tile_part_index(file, cidx, jp2c.contents, 6);
    expect_packet_index(file, cidx, jp2c.contents, jp2c.end, walked);
  }
}

// The index tables' sizes for one tile: one tile-part (version 0, no AUX)
// or six split by resolution (version 2, AUX counting the tile-parts), and
// one element per resolution in each component's precinct table.
TEST(JPIPIndex, TableSizesOfOneTile) {
  struct Case {
    const char *options;
    int version;
    uint64_t tile_parts;
    std::vector<uint64_t> aux;
  };
  // Six resolutions split by -TP R make six tile-parts, so the single row grows from one element
  // to six and AUX runs from 1 to 6. Without the split AUX is not stored and read_faix fills in 0.
  const Case cases[] = {{"-jpip -n 6", 0, 1, {0}}, {"-jpip -n 6 -TP R", 2, 6, {1, 2, 3, 4, 5, 6}}};
  ImagePtr image = make_image({64, 64, 3, 8});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const bytes_t file = encode(image.get(), c.options, nullptr, TKW_CODEC_JP2);
    const auto boxes = walk_boxes(file);
    const auto cidx = walk_boxes(file, find_box(boxes, "cidx").contents, find_box(boxes, "cidx").end);
    const walked_box tpix = find_box(cidx, "tpix");
    const faix_table tile_parts = read_faix(file, walk_boxes(file, tpix.contents, tpix.end).at(0));
    EXPECT_EQ(tile_parts.version, c.version);
    EXPECT_EQ(tile_parts.nmax, c.tile_parts);
    EXPECT_EQ(tile_parts.m, 1u);
    std::vector<uint64_t> aux;
    for (const faix_element &e : tile_parts.elements) aux.push_back(e.aux);
    EXPECT_EQ(aux, c.aux);
    const auto precincts = manifested_parts(file, find_box(cidx, "ppix"), 0);
    for (const walked_box &table : precincts) EXPECT_EQ(read_faix(file, table).nmax, 6u);
  }
}

}  // namespace
