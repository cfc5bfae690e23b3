// Error-protection segment records, their byte layout, and the sensitivity
// values of ESD segments, over a codec context and a codestream index made
// by the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec_handles.h"
#include "j2k.h"
#include "jpwl/jpwl_segments.h"
#include "jpwl/jpwl_sensitivity.h"
#include "test_support.h"

namespace {

// A set-up encoder context whose index is the test's own.
struct Context {
  // The codec, the image, the log and the index live side by side here and are wired together in
  // the constructor, so a test needs just one object to create records and read back the messages.
  compressor_handle codec{tkw_create_compressor(TKW_CODEC_J2K)};
  image_handle image;
  MessageLog log;
  tkw_codestream_info info{};
  j2k_codec *j2k = nullptr;

  // Each image is 16 x 16 with 8-bit components. The component count matters for ESD segments,
  // where more than 256 components widen the Cesd field to two bytes.
  explicit Context(int numcomps = 3, int sens_size = 2) : image(make_test_image(numcomps, 16, 16, 8)) {
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    params.jpwl_on = 1;
    params.jpwl_mh_protection = 1;
    params.jpwl_sens_size = sens_size;
    log.attach(codec.get());
    tkw_setup_encoder(codec.get(), &params, image.get());
    j2k = codec->j2k;
    j2k->image = image.get();
    // The codec keeps a bare pointer into this object, so a Context has to stay where it was
    // built. A copy or a move would leave the codec reading the index of the old one, which is why
    // helpers take it by reference.
    j2k->cstr_info = &info;
  }
};

// Tiles of an index, each with one tile-part over its packets.
struct TestIndex {
  // The installed index merely borrows these arrays. The TestIndex must outlive every use of that
  // index, and a second install refills the arrays, so an index installed earlier must not be read
  // afterwards.
  std::vector<tkw_tile_info> tiles;
  std::vector<std::vector<tkw_packet_info>> packets;
  std::vector<tkw_tile_part_info> parts;

  // Tile t gets packets[t]; every packet is 10 bytes from 100 x (t + 1) on.
  void install(tkw_codestream_info &info, const std::vector<std::vector<double>> &packet_distos,
               const std::vector<double> &tile_distos, int32_t nbpix) {
    const size_t count = packet_distos.size();
    tiles.assign(count, tkw_tile_info{});
    packets.assign(count, {});
    parts.assign(count, tkw_tile_part_info{});
    for (size_t t = 0; t < count; ++t) {
      for (size_t p = 0; p < packet_distos[t].size(); ++p) {
        // Packet 2 of tile 1 starts at 100 x 2 + 10 x 2 = 220 and ends at 229, as end positions
        // are inclusive. A tile can hold eight packets before it runs into the header of the next
        // tile, which starts 80 bytes after the first packet.
        const int32_t start = static_cast<int32_t>(100 * (t + 1) + 10 * p);
        packets[t].push_back({start, start + 2, start + 9, packet_distos[t][p]});
      }
      // The tile-part header fills the 20 bytes before the first packet: 80 to 99 for tile 0, 180
      // to 199 for tile 1.
      parts[t] = {static_cast<int32_t>(100 * (t + 1) - 20), static_cast<int32_t>(100 * (t + 1) - 1), 0, 0,
                  static_cast<int32_t>(packets[t].size())};
      tiles[t].start_pos = parts[t].start_pos;
      tiles[t].end_header = parts[t].end_header;
      // The address is taken after the last push_back for this tile, since a growing vector may
      // move its elements. The address of parts[t] is stable because that vector got its full size
      // before the loop.
      tiles[t].packets = packets[t].data();
      tiles[t].packet_capacity = static_cast<int32_t>(packets[t].size());
      tiles[t].nbparts = 1;
      tiles[t].tile_parts = &parts[t];
      tiles[t].nbpix = nbpix;
      tiles[t].disto = tile_distos[t];
    }
    info.tiles = tiles.data();
    info.tw = static_cast<int32_t>(count);
    info.th = 1;
    // This is the packet count of the last tile alone. With tiles of 3 and 1 packets it says 1, so
    // code that applied it to every tile would miscount the first one.
    info.packet_count = static_cast<int32_t>(packet_distos.back().size());
    info.main_header_start = 0;
    info.main_header_end = 60;
  }
};

// Writes a segment through a stream over the bytes, as the insertion does.
template <typename Record>
void write_into(std::vector<uint8_t> &bytes, void (*writer)(const Record *, tkw_stream *), const Record *record) {
  // The stream spans the whole vector, including spare bytes a test adds behind the segment. A
  // writer that goes one byte too far therefore changes a guard byte the test can check, instead
  // of leaving the buffer.
  uint8_t *start = bytes.data();
  tkw_stream out{nullptr, TKW_STREAM_WRITE,     start, static_cast<int32_t>(bytes.size()),
                 start,   start + bytes.size(), start, 0};
  writer(record, &out);
}

// ---------------------------------------------------------------- EPB, EPC, ESD records

struct EpbCase {
  const char *name;
  int32_t tile, index, method;
  uint32_t pre_length, post_length;
  uint16_t Lepb;
  uint32_t Pepb;
  int32_t n_post, k_post;
};

TEST(ErrorProtectionRecords, EpbLengthsAndCodes) {
  // Lepb is 11 fixed bytes plus the parity for the data before the segment (96 in the main header,
  // 55 in the first tile-part EPB, 27 in later ones) plus the parity for the data after it. With
  // RS(37,32), 100 bytes make four blocks of at most 32, each adding 5 bytes, so 11 + 96 + 20 =
  // 127. A partial block costs full parity: 33 bytes under RS(128,32) count as two blocks. For RS
  // codes the low two bytes of Pepb hold n and k, as in 0x2520 for 37 and 32.
  const EpbCase cases[] = {
      {"main header, RS(37,32)", -1, 0, 37, 51, 100, 11 + 96 + 5 * 4, 0x20002520, 37, 32},
      {"first tile-part EPB, CRC-16", 3, 0, 16, 12, 500, 68, 0x10000000, 502, 500},
      {"first tile-part EPB, CRC-32", 3, 0, 32, 12, 500, 70, 0x10000001, 504, 500},
      {"later EPB, predefined", 3, 1, 1, 0, 130, 11 + 27 + 270, 0x00000000, 40, 13},
      {"main header, predefined", -1, 0, 1, 51, 64, 11 + 96 + 96, 0x00000000, 160, 64},
      {"no post protection", 0, 0, 0, 12, 5000, 11 + 55, 0xFFFFFFFF, 1, 1},
      {"RS(128,32)", 0, 2, 128, 0, 33, 11 + 27 + 96 * 2, 0x20008020, 128, 32},
  };
  Context c;
  for (const EpbCase &k : cases) {
    SCOPED_TRACE(k.name);
    jpwl_epb_record *epb = jpwl_epb_record_create(c.j2k, 0, 1, k.tile, k.index, k.method, k.pre_length, k.post_length);
    ASSERT_NE(epb, nullptr);
    EXPECT_EQ(epb->Lepb, k.Lepb);
    EXPECT_EQ(epb->Pepb, k.Pepb);
    EXPECT_EQ(epb->n_post, k.n_post);
    EXPECT_EQ(epb->k_post, k.k_post);
    // The 13 bytes are the marker and the fixed fields. Parity is left out: the first case gives
    // 51 + 13 + 100 = 164.
    EXPECT_EQ(epb->LDPepb, k.pre_length + 13 + k.post_length);
    qrlmem_free(epb);
  }
  EXPECT_TRUE(c.log.errors.empty());
}

TEST(ErrorProtectionRecords, EpbDepbBits) {
  Context c;
  // Bit 7 is the packed flag, bit 6 the latest flag, and the low six bits hold the index. Index 5
  // with packed alone gives 0x80 + 5 = 0x85; index 64 no longer fits and wraps to 0.
  const struct {
    int latest, packed, index;
    uint8_t Depb;
  } cases[] = {{1, 1, 0, 0xC0}, {0, 1, 5, 0x85}, {1, 0, 63, 0x7F}, {0, 0, 64, 0x00}};
  for (const auto &k : cases) {
    jpwl_epb_record *epb = jpwl_epb_record_create(c.j2k, k.latest, k.packed, 0, k.index, 16, 0, 10);
    ASSERT_NE(epb, nullptr);
    EXPECT_EQ(epb->Depb, k.Depb) << k.index;
    qrlmem_free(epb);
  }
}

TEST(ErrorProtectionRecords, EpbRefusals) {
  // These values sit right beside accepted ones: 16 and 32 select the CRCs, and RS codes run from
  // 37 to 128, so 36 and 129 fall just outside.
  for (const int32_t method : {2, 15, 17, 31, 33, 36, 129, -1}) {
    Context c;
    EXPECT_EQ(jpwl_epb_record_create(c.j2k, 0, 1, 0, 0, method, 12, 100), nullptr) << method;
    ASSERT_EQ(c.log.errors.size(), 1u);
    EXPECT_EQ(c.log.errors[0], "Invalid protection value for EPB h = " + std::to_string(method) + "\n");
  }
  // 96 parity bytes for every 32: 22 000 post bytes would need a longer segment than 16 bits can tell.
  Context c;
  // 22000 bytes make 688 blocks, so the length would be 11 + 96 + 688 x 96 = 66155, above the
  // limit of 65535.
  EXPECT_EQ(jpwl_epb_record_create(c.j2k, 1, 1, -1, 0, 128, 51, 22000), nullptr);
  ASSERT_EQ(c.log.errors.size(), 1u);
  EXPECT_EQ(c.log.errors[0], "Length 66155 of EPB MS does not fit in 16 bits\n");
  // 21792 bytes are exactly 681 blocks and give 65483. One more block would add 96 and reach
  // 65579, so this is the largest length that passes.
  jpwl_epb_record *largest = jpwl_epb_record_create(c.j2k, 1, 1, -1, 0, 128, 51, 21792);
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->Lepb, 11 + 96 + 96 * 681);
  qrlmem_free(largest);
}

TEST(ErrorProtectionRecords, EpcCapabilities) {
  Context c;
  c.j2k->cp->jpwl_esd_on = 1;
  c.j2k->cp->jpwl_epb_on = 1;
  jpwl_epc_record *epc = jpwl_epc_record_create(c.j2k, 1, 0, 1, 0);
  ASSERT_NE(epc, nullptr);
  // The two capabilities switched on set the bits 0x40 and 0x10; the ones passed as 0 leave theirs
  // clear.
  EXPECT_EQ(epc->Pepc, 0x50);
  EXPECT_EQ(epc->Lepc, 9);
  std::vector<uint8_t> bytes(11, 0x55);
  // Distinct bytes in both fields make their order visible: Pcrc comes before DL in the segment,
  // and each is written high byte first.
  epc->DL = 0x01020304;
  epc->Pcrc = 0xBEEF;
  write_into(bytes, jpwl_write_epc, epc);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0x68, 0, 9, 0xBE, 0xEF, 1, 2, 3, 4, 0x50}));
  qrlmem_free(epc);
}

struct EsdCase {
  const char *name;
  int numcomps;
  int32_t codestream_size;
  uint8_t addressing, address_size, method, value_size;
  int32_t tile;
  // expected
  uint8_t resolved_addressing, resolved_address_size;
  int32_t value_count;
  uint16_t Lesd;
  uint8_t Pesd;
};

// Lesd is 4 bytes, or 5 with a two-byte Cesd, plus the entries, each made of two addresses and a
// value. Relative values need one entry for the main header, one per tile header and one per
// packet: 1 + 2 + 5 = 8 entries of 2 + 2 + 2 bytes, so 8 x 6 + 4 = 52. Pesd holds the addressing
// mode from bit 6 and the method from bit 3; 0x04 marks two-byte values and 0x02 four-byte
// addresses.
TEST(ErrorProtectionRecords, EsdAddressingAndLength) {
  // Two tiles of 3 and 2 packets.
  const EsdCase cases[] = {
      {"relative forces byte ranges", 3, 1000, 0, 0, 0, 2, -1, 1, 2, 1 + 2 + 5, 8 * 6 + 4, 0x40 | 0x04 | 0x01},
      {"automatic 2-byte addresses up to 21845 bytes", 3, 21845, 1, 0, 1, 1, -1, 1, 2, 5, 5 * 5 + 4, 0x48 | 0x01},
      {"4-byte addresses from 21846 bytes", 3, 21846, 1, 0, 1, 1, -1, 1, 4, 5, 5 * 9 + 4, 0x48 | 0x02 | 0x01},
      {"packet addressing has none", 3, 1000, 0, 4, 6, 2, -1, 0, 0, 5, 5 * 2 + 4, 0x30 | 0x04 | 0x01},
      {"tile-part ESD of tile 1", 3, 1000, 0, 0, 3, 1, 1, 0, 0, 2, 2 + 4, 0x18 | 0x01},
      {"packet ranges", 3, 1000, 2, 0, 1, 2, 0, 2, 2, 3, 3 * 6 + 4, 0x80 | 0x08 | 0x04 | 0x01},
      {"257 components: a 2-byte Cesd", 257, 1000, 0, 0, 1, 1, -1, 0, 0, 5, 5 + 5, 0x08 | 0x01},
  };
  for (const EsdCase &k : cases) {
    SCOPED_TRACE(k.name);
    Context c(k.numcomps);
    TestIndex index;
    index.install(c.info, {{1, 1, 1}, {1, 1}}, {3, 2}, 10);
    c.info.codestream_size = k.codestream_size;
    // The final 0 lets the value count follow from the index; a nonzero argument there is taken as
    // the count itself.
    jpwl_esd_record *esd =
        jpwl_esd_record_create(c.j2k, -1, k.addressing, k.address_size, k.method, k.value_size, k.tile, 0);
    ASSERT_NE(esd, nullptr);
    EXPECT_EQ(esd->addressing, k.resolved_addressing);
    EXPECT_EQ(esd->address_size, k.resolved_address_size);
    EXPECT_EQ(esd->value_count, k.value_count);
    EXPECT_EQ(esd->Lesd, k.Lesd);
    EXPECT_EQ(esd->Pesd, k.Pesd);
    std::vector<uint8_t> bytes(esd->Lesd + 2u + 1u, 0x11);
    write_into(bytes, jpwl_write_esd, esd);
    EXPECT_EQ(be16_at(bytes, 0), 0xFF67);
    EXPECT_EQ(be16_at(bytes, 2), k.Lesd);
    const size_t header = k.numcomps > 256 ? 7 : 6;
    EXPECT_EQ(bytes[header - 1], k.Pesd);
    // The writer only reserves the value area and marks it with 0xAA. The real values come later
    // from jpwl_esd_fill_values. The byte behind the segment must keep its 0x11.
    EXPECT_EQ(bytes[header], 0xAA);
    EXPECT_EQ(bytes[k.Lesd + 1u], 0xAA);
    EXPECT_EQ(bytes[k.Lesd + 2u], 0x11);
    qrlmem_free(esd);
  }
}

TEST(ErrorProtectionRecords, EsdRefusals) {
  // Each row spoils one argument. Mode 2 is accepted, mode 3 is known but refused, and mode 4
  // would not fit the two bits Pesd has for it.
  const struct {
    uint8_t addressing, address_size, value_size;
    std::string message;
  } cases[] = {
      {1, 3, 2, "Address size 3 for ESD MS is forbidden\n"},
      {1, 2, 3, "Sensitivity size 3 for ESD MS is forbidden\n"},
      {3, 2, 2, "Address mode 3 for ESD MS is unimplemented\n"},
      {4, 2, 2, "Address mode 4 for ESD MS is forbidden\n"},
  };
  for (const auto &k : cases) {
    Context c;
    EXPECT_EQ(jpwl_esd_record_create(c.j2k, -1, k.addressing, k.address_size, 1, k.value_size, -1, 0), nullptr);
    ASSERT_EQ(c.log.errors.size(), 1u);
    EXPECT_EQ(c.log.errors[0], k.message);
  }
  Context c;
  // Two 4-byte addresses and a 2-byte value take 10 bytes, so 6554 entries need 65544 bytes, while
  // 6553 need 65534 and still fit.
  EXPECT_EQ(jpwl_esd_record_create(c.j2k, -1, 1, 4, 1, 2, -1, 6554), nullptr);
  EXPECT_EQ(c.log.errors.back(), "Length 65544 of ESD MS does not fit in 16 bits\n");
  jpwl_esd_record *largest = jpwl_esd_record_create(c.j2k, -1, 1, 4, 1, 2, -1, 6553);
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->Lesd, 65534);
  qrlmem_free(largest);
}

TEST(ErrorProtectionRecords, EpbWriterLaysTheFieldsAndZeroesTheData) {
  Context c;
  jpwl_epb_record *epb = jpwl_epb_record_create(c.j2k, 1, 1, 2, 0, 16, 12, 300);
  ASSERT_NE(epb, nullptr);
  std::vector<uint8_t> bytes(epb->Lepb + 2u + 1u, 0x77);
  write_into(bytes, jpwl_write_epb, epb);
  // After the marker come Lepb 68, Depb 0xC0, then 12 + 13 + 300 = 325 = 0x145 in four bytes, and
  // Pepb for CRC-16.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 13),
            (std::vector<uint8_t>{0xFF, 0x66, 0, 68, 0xC0, 0, 0, 0x01, 0x45, 0x10, 0, 0, 0}));
  EXPECT_EQ(bytes[13], 0);
  // Index 69 is the last byte of the segment, since the two marker bytes are not counted in Lepb.
  EXPECT_EQ(bytes[69], 0);
  EXPECT_EQ(bytes[70], 0x77);
  qrlmem_free(epb);
}

// ---------------------------------------------------------------- sensitivity values

TEST(SensitivityValues, PseudoFloatCodes) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // A two-byte code has a 5-bit exponent with bias 15 above an 11-bit mantissa. 100 is 1.5625 x
  // 2^6, so the exponent is 21 and the mantissa 0.5625 x 2048 = 1152, which gives 0xA800 + 0x480 =
  // 0xAC80. A one-byte code has a power of 16 in the high digit and a factor in the low one, so 17
  // becomes 0x11. Infinity takes the highest code, while NaN and negative values give 0.
  const struct {
    double value;
    int size;
    uint16_t code;
  } cases[] = {
      {1.0, 2, 0x7800},
      {3.0, 2, 0x8400},
      {40.0, 2, 0xA200},
      {100.0, 2, 0xAC80},
      {0.5, 2, 0x7000},
      {2.0, 2, 0x7800},
      {131040, 2, 0xFFFF},
      {131041, 2, 0xFFFF},
      {0.00001, 2, 0},
      {inf, 2, 0xFFFF},
      {-inf, 2, 0},
      {nan, 2, 0},
      {15.0, 1, 0x0F},
      {16.0, 1, 0x00},
      {17.0, 1, 0x11},
      {0.1, 1, 0xF0},
      {0.0, 1, 0},
      {-3.0, 1, 0},
      {inf, 1, 0xFF},
      {nan, 1, 0},
      {15.0 * std::ldexp(1.0, 60), 1, 0xFF},
      {15.0 * std::ldexp(1.0, 60), 2, 0xFFFF},
      {1.0, 3, 0},
  };
  for (const auto &k : cases)
    EXPECT_EQ(jpwl_value_to_pseudo_float(k.value, k.size), k.code) << k.value << " in " << k.size;
  EXPECT_EQ(jpwl_pseudo_float_to_value(0x7800, 2), 1.0);
  EXPECT_EQ(jpwl_pseudo_float_to_value(0xFFFF, 2), 131040.0);
  // Code 0 decodes to the smallest two-byte value, 2^-15, and not to zero.
  EXPECT_EQ(jpwl_pseudo_float_to_value(0x0000, 2), std::ldexp(1.0, -15));
  // One-byte codes are coarse: 17 encodes to 0x11 and comes back as 1 x 16 = 16.
  EXPECT_EQ(jpwl_pseudo_float_to_value(0x11, 1), 16.0);
  EXPECT_EQ(jpwl_pseudo_float_to_value(0x11, 3), 0.0);
}

// The entries an ESD's fill writes, decoded: (start, end, code) or (code).
std::vector<std::vector<uint32_t>> entries_of(const jpwl_esd_record *esd, const std::vector<uint8_t> &segment) {
  std::vector<std::vector<uint32_t>> entries;
  // Entries start behind the marker, Lesd, a one-byte Cesd and Pesd, so this works for images of
  // up to 256 components.
  size_t at = 6;
  // Reads big-endian and moves the shared position on, so the calls have to follow the order of
  // the fields.
  auto field = [&](int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | segment[at++];
    return value;
  };
  for (int32_t i = 0; i < esd->value_count; ++i) {
    std::vector<uint32_t> entry;
    // Packet addressing stores no addresses, so its entries consist of the code alone.
    if (esd->address_size != 0) {
      entry.push_back(field(esd->address_size));
      entry.push_back(field(esd->address_size));
    }
    entry.push_back(field(esd->value_size));
    entries.push_back(entry);
  }
  return entries;
}

struct Filled {
  std::vector<std::vector<uint32_t>> entries;
  std::vector<uint8_t> segment;
  MessageLog log;
};

// Runs the steps in the order they depend on: create the record, write the segment, then fill the
// values into the finished bytes. Address size 0 asks for the automatic choice.
Filled fill(Context &c, uint8_t addressing, uint8_t method, uint8_t value_size, int32_t tile) {
  Filled out;
  jpwl_esd_record *esd = jpwl_esd_record_create(c.j2k, -1, addressing, 0, method, value_size, tile, 0);
  EXPECT_NE(esd, nullptr);
  // A fatal gtest assertion cannot be used in a function that returns a value, so the null case
  // leaves by hand.
  if (esd == nullptr) return out;
  out.segment.assign(esd->Lesd + 2u, 0);
  write_into(out.segment, jpwl_write_esd, esd);
  EXPECT_EQ(jpwl_esd_fill_values(c.j2k, esd, out.segment.data()), 1);
  out.entries = entries_of(esd, out.segment);
  qrlmem_free(esd);
  return out;
}

using Entries = std::vector<std::vector<uint32_t>>;

TEST(SensitivityValues, RelativeValuesCountDownEachTileBehindItsHeader) {
  Context c;
  TestIndex index;
  index.install(c.info, {{1, 1, 1}, {1, 1, 1}}, {3, 3}, 10);
  c.info.codestream_size = 400;
  // Headers get the highest code, and packets count down from the packet count of their tile to 1.
  // These are plain integers: 3 is stored as 3, not as the pseudo-float 0x8400.
  EXPECT_EQ(fill(c, 0, 0, 2, -1).entries, (Entries{{0, 60, 0xFFFF},
                                                   {80, 99, 0xFFFF},
                                                   {100, 109, 3},
                                                   {110, 119, 2},
                                                   {120, 129, 1},
                                                   {180, 199, 0xFFFF},
                                                   {200, 209, 3},
                                                   {210, 219, 2},
                                                   {220, 229, 1}}));
}

TEST(SensitivityValues, TileValuesFromTheDistortions) {
  Context c;
  TestIndex index;
  // An 8-bit image: peak 255. Tile 1 starts with a TSE of 60 over 10 samples.
  index.install(c.info, {{8, 4, 2}, {10, 20, 5}}, {20, 60}, 10);
  const auto code = [](double v) { return jpwl_value_to_pseudo_float(v, 2); };
  const double peak2 = 255.0 * 255.0;
  // Method 1 is the MSE left after each packet: (60 - 10) / 10 = 5, then 30 / 10 = 3 and 25 / 10 =
  // 2.5. Method 6 below gives the same remainders undivided.
  EXPECT_EQ(fill(c, 0, 1, 2, 1).entries, (Entries{{code(5.0)}, {code(3.0)}, {code(2.5)}}));
  EXPECT_EQ(fill(c, 0, 6, 2, 1).entries, (Entries{{code(50.0)}, {code(30.0)}, {code(25.0)}}));
  // Method 2 gives what each packet itself removes per sample, as 8 / 10 = 0.8, so the tile totals
  // play no part.
  EXPECT_EQ(fill(c, 0, 2, 2, -1).entries,
            (Entries{{code(0.8)}, {code(0.4)}, {code(0.2)}, {code(1.0)}, {code(2.0)}, {code(0.5)}}));
  // Method 3 is the PSNR after the packet: tile 0 keeps 20 - 8 = 12 over 10 samples, an MSE of
  // 1.2.
  EXPECT_EQ(fill(c, 0, 3, 2, 0).entries[0], (std::vector<uint32_t>{code(10 * std::log10(peak2 / 1.2))}));
  // Method 4 is the PSNR gain of one packet: the second lowers the MSE from 1.2 to 0.8.
  EXPECT_EQ(fill(c, 0, 4, 2, 0).entries[1],
            (std::vector<uint32_t>{code(10 * std::log10(peak2 / 0.8) - 10 * std::log10(peak2 / 1.2))}));
}

TEST(SensitivityValues, ByteRangesPacketRangesAndUnwrittenMethods) {
  Context c;
  TestIndex index;
  index.install(c.info, {{1, 1}}, {2}, 10);
  c.info.codestream_size = 400;
  const Filled ranges = fill(c, 1, 6, 1, -1);
  // The remaining error is 2 - 1 = 1 after the first packet and 0 after the second.
  EXPECT_EQ(ranges.entries, (Entries{{100, 109, 0x01}, {110, 119, 0x00}}));
  Context d;
  index.install(d.info, {{1, 1}}, {2}, 10);
  const Filled packet_ranges = fill(d, 2, 5, 2, -1);
  // Neither the packet ranges nor the MAXERR values are computed, so the entries are zeros, and
  // the two warnings repeat for each of the two packets.
  EXPECT_EQ(packet_ranges.entries, (Entries{{0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(d.log.warnings,
            (std::vector<std::string>{
                "Addressing mode packet_range is not implemented\n", "MAXERR sensitivity mode is not implemented\n",
                "Addressing mode packet_range is not implemented\n", "MAXERR sensitivity mode is not implemented\n"}));
  Context e;
  index.install(e.info, {{1, 1}}, {2}, 10);
  EXPECT_EQ(fill(e, 0, 7, 2, -1).entries, (Entries{{0}, {0}}));
  EXPECT_EQ(e.log.warnings.size(), 2u);
}

TEST(SensitivityValues, EmptyTileAndSignedComponents) {
  Context c;
  TestIndex index;
  // No samples: the MSE is infinite while error remains, undefined once none does.
  index.install(c.info, {{1, 1}}, {2}, 0);
  EXPECT_EQ(fill(c, 0, 1, 2, -1).entries, (Entries{{0xFFFF}, {0}}));
  // A signed 8-bit component beside unsigned ones leaves the peak at 255.
  c.image->components[1].is_signed = 1;
  index.install(c.info, {{1}}, {2}, 1);
  // The error left is 2 - 1 = 1 over one sample, so the MSE is 1 and the PSNR depends on the peak
  // alone.
  EXPECT_EQ(fill(c, 0, 3, 2, -1).entries[0][0], jpwl_value_to_pseudo_float(10 * std::log10(255.0 * 255.0), 2));
}

TEST(SensitivityValues, EachTileFollowsItsOwnPacketCount) {
  Context c;
  TestIndex index;
  index.install(c.info, {{1, 1, 1}, {1}}, {3, 1}, 1);
  // 3 + 1 packets give 4 values. The relative method below adds the main header and two tile
  // headers, hence 7.
  EXPECT_EQ(fill(c, 0, 6, 2, -1).entries.size(), 4u);
  EXPECT_EQ(fill(c, 0, 0, 2, -1).entries.size(), 7u);
}

}  // namespace
