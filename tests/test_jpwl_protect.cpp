// Protected codestreams made by the encoder: where the EPC, EPB and ESD
// segments stand, what they hold (every parity block and CRC recomputed here
// with arithmetic of the test's own), the index after the pass, and that the
// samples decode as from the unprotected codestream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "codestream_walker.h"
#include "j2k.h"
#include "jp2_boxes.h"
#include "jpwl/jpwl_protect.h"
#include "platform/os2.h"

namespace {

// ---------------------------------------------------------------- independent arithmetic

uint8_t gf_multiply(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication in GF(256) modulo x^8 + x^4 + x^3 + x^2 + 1. When doubling a
  // pushes out its top bit, XOR with 0x1D folds it back: 0x80 times 2 is 0x1D.
  uint8_t product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
  }
  return product;
}

// A word of RS(255, 255 - r) is valid when it vanishes at alpha^0 .. alpha^(r - 1).
bool word_is_valid(const std::vector<uint8_t> &word, int r) {
  // x runs through the powers of alpha = 2, starting at 1. For each one the inner loop evaluates
  // the word by Horner's rule from index 254 down, so word[j] is the coefficient of x^j. One
  // nonzero sum is enough to reject the word.
  uint8_t x = 1;
  for (int i = 0; i < r; ++i, x = gf_multiply(x, 2)) {
    uint8_t sum = 0;
    for (int j = 254; j >= 0; --j) sum = static_cast<uint8_t>(gf_multiply(sum, x) ^ word[j]);
    if (sum != 0) return false;
  }
  return true;
}

// True when every k-byte piece of the data, with its n - k parity bytes from
// parity on, makes a valid codeword.
bool parity_matches(const uint8_t *data, size_t length, int n, int k, const uint8_t *parity) {
  // Shortened codes are checked as full 255-byte words: data at the low end, parity at the high
  // end, zeros between. For RS(40,13), r is 27, the data fill 0 to 12 and the parity 228 to 254. A
  // short last piece is padded with zeros but still has all r parity bytes. Empty data match
  // without any parity being read.
  const int r = n - k;
  for (size_t done = 0; done < length; done += k, parity += r) {
    std::vector<uint8_t> word(255, 0);
    std::copy(data + done, data + std::min(length, done + k), word.begin());
    std::copy(parity, parity + r, word.begin() + (255 - r));
    if (!word_is_valid(word, r)) return false;
  }
  return true;
}

// The CRC-16 of the segments: a register step by the CCITT polynomial, then
// the byte at its low end; no start or final inversion.
uint16_t crc16_of(const uint8_t *data, size_t length) {
  // Each byte enters at the low end of the register, so it affects the polynomial step only once
  // it has moved into the high byte. For "abc" the register is 0x0061, then 0x6162, and the third
  // byte gives 0x6200 ^ 0x7C87 ^ 0x63 = 0x1EE4.
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    uint16_t step = static_cast<uint16_t>((crc >> 8) << 8);
    for (int bit = 0; bit < 8; ++bit) step = static_cast<uint16_t>((step & 0x8000) ? (step << 1) ^ 0x1021 : step << 1);
    crc = static_cast<uint16_t>((crc << 8) ^ step ^ data[i]);
  }
  return crc;
}

// The reflected CRC-32 of 0xEDB88320, started at 0 and not inverted at the end.
uint32_t crc32_of(const uint8_t *data, size_t length) {
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Fixed results for "abc" pin down both CRC routines, so that a failure in the codestream tests
// can be told from an error in the test's own arithmetic.
TEST(TestArithmetic, CheckValuesOfTheTestsOwnCrcs) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(crc16_of(abc, 3), 0x1EE4);
  EXPECT_EQ(crc32_of(abc, 3), 0xCA6598D0u);
}

// ---------------------------------------------------------------- reading a protected codestream

struct segment {
  // The length field counts itself but not the marker, so the next segment starts at position +
  // length + 2.
  uint16_t code;
  size_t position;  // of the marker
  size_t length;    // the length field
};

// end is the boundary up to which header protection reaches. A sot of 0 can stand for the main
// header because a codestream starts with SOC, so no SOT can be at offset 0.
struct header {
  size_t sot = 0;  // 0 for the main header
  size_t end = 0;  // first byte after the header (the first SOT, or the SOD marker's end)
  size_t tile_part_end = 0;
  std::vector<segment> segments;
};

// The segments of the main header and of every tile-part header.
std::vector<header> headers_of(const std::vector<uint8_t> &b) {
  std::vector<header> headers;
  header main;
  // Starts after SOC and hops from segment to segment by their lengths until the first SOT. The
  // size tests in both header loops stop the walk before a marker and its length would be read
  // past the end.
  size_t at = 2;
  while (at + 4 <= b.size() && be16_at(b, at) != 0xFF90) {
    main.segments.push_back({static_cast<uint16_t>(be16_at(b, at)), at, static_cast<size_t>(be16_at(b, at + 2))});
    at += 2 + be16_at(b, at + 2);
  }
  main.end = at;
  headers.push_back(main);
  while (at + 12 <= b.size() && be16_at(b, at) == 0xFF90) {
    header part;
    part.sot = at;
    part.tile_part_end = at + be32_at(b, at + 6);
    // Steps over the whole SOT segment, 2 bytes of marker and 10 of contents, so SOT does not
    // appear among the tile-part's segments.
    at += 12;
    while (at + 4 <= b.size() && be16_at(b, at) != 0xFF93) {
      part.segments.push_back({static_cast<uint16_t>(be16_at(b, at)), at, static_cast<size_t>(be16_at(b, at + 2))});
      at += 2 + be16_at(b, at + 2);
    }
    part.end = at + 2;
    headers.push_back(part);
    // Psot leads to the next tile-part without looking at packet data. The outer loop ends when
    // something other than SOT is found there, which is EOC in a complete codestream.
    at = part.tile_part_end;
  }
  return headers;
}

std::vector<segment> segments_with(const header &h, uint16_t code) {
  std::vector<segment> found;
  for (const segment &s : h.segments)
    if (s.code == code) found.push_back(s);
  return found;
}

// The fields as stored in one EPB, with the place of the data it protects beyond its header.
// post_start and post_length are worked out by check_epb_chains, since the segment stores just a
// total length.
struct epb_seen {
  size_t position;
  uint8_t Depb;
  uint32_t LDPepb, Pepb;
  size_t post_start, post_length;
};

// Checks every EPB chain of the codestream (the EPBs that open a header):
// their indexes and latest bits, the pre-data parity, and the post-data
// redundancy, the post data of the first EPB starting after the chain and
// each later one's where the previous one's ended. Returns what it saw.
std::vector<std::vector<epb_seen>> check_epb_chains(const std::vector<uint8_t> &b) {
  // Holds one chain per header, in the order of headers_of, with an empty chain for a header
  // without EPBs. Callers index both lists with the same number: 0 is the main header and 1 the
  // first tile-part.
  std::vector<std::vector<epb_seen>> chains;
  for (const header &h : headers_of(b)) {
    const std::vector<segment> epbs = segments_with(h, 0xFF66);
    std::vector<epb_seen> chain;
    if (epbs.empty()) {
      chains.push_back(chain);
      continue;
    }
    // In the main header the chain follows SOC and SIZ, at 2 + 2 + Lsiz; with three components
    // Lsiz is 47 and the EPB stands at 51. In a tile-part it follows the 12 bytes of SOT.
    const size_t opening = h.sot == 0 ? 2 + 2 + be16_at(b, 4) : h.sot + 12;
    EXPECT_EQ(epbs.front().position, opening) << "the chain opens its header";
    // Post data begin after the last EPB of the chain, not after the first, so the cursor must be
    // set from the back before the loop.
    size_t cursor = epbs.back().position + epbs.back().length + 2;
    for (size_t i = 0; i < epbs.size(); ++i) {
      const size_t at = epbs[i].position;
      if (i > 0) {
        EXPECT_EQ(at, epbs[i - 1].position + epbs[i - 1].length + 2) << "EPBs of a chain follow one another";
      }
      // Offsets inside the segment: marker at 0, length at 2, Depb at 4, LDPepb at 5, Pepb at 9
      // and the parity from 13 on. Of Depb, the low six bits are the index, 0x40 marks the last
      // EPB of the chain and 0x80 packed mode.
      epb_seen e{at, b[at + 4], be32_at(b, at + 5), be32_at(b, at + 9), cursor, 0};
      EXPECT_EQ(e.Depb & 63u, i) << "index at " << at;
      EXPECT_EQ((e.Depb & 0x40) != 0, i + 1 == epbs.size()) << "latest bit at " << at;
      EXPECT_NE(e.Depb & 0x80, 0) << "packed";
      // The first EPB also covers what stands before it in its header: SOC and SIZ, or the SOT
      // segment. Later ones cover just their own first 13 bytes. The code for this part follows
      // from the position: RS(160,64), RS(80,25) or RS(40,13).
      const size_t pre_length = i > 0 ? 0 : (h.sot == 0 ? opening : 12);
      const int n = i > 0 ? 40 : (h.sot == 0 ? 160 : 80), k = i > 0 ? 13 : (h.sot == 0 ? 64 : 25);
      EXPECT_TRUE(parity_matches(&b[at - pre_length], pre_length + 13, n, k, &b[at + 13])) << "pre data at " << at;
      // The division rounds up to whole codewords. A main header with SIZ of three components has
      // 51 + 13 = 64 bytes, one word and 96 parity bytes; a tile-part has 12 + 13 = 25 bytes, one
      // word and 55. The redundancy for the post data is stored right after these.
      const size_t pre_redundancy = (n - k) * ((pre_length + 13 + k - 1) / k);
      const uint8_t *stored = &b[at + 13 + pre_redundancy];
      // LDPepb is the length of all protected data, so the pre data and the EPB's own 13 bytes
      // come off to leave the post data.
      e.post_length = e.LDPepb - pre_length - 13;
      EXPECT_LE(cursor + e.post_length, b.size());
      // Stops before any read past the buffer. The list returned is then shorter than the list of
      // headers, besides the failure just recorded.
      if (cursor + e.post_length > b.size()) return chains;
      const uint8_t *post = &b[cursor];
      // Pepb names the method for the post data: two values for the CRCs, 0 for the code the
      // position implies, and a top nibble of 2 for RS(n,32) with n in bits 8 to 15. So 0x20002520
      // has n = 0x25 = 37 and 5 parity bytes for every 32 of data. The last branch admits all ones
      // alone, with no redundancy to check.
      if (e.Pepb == 0x10000000) {
        EXPECT_EQ(be16_at(b, at + 13 + pre_redundancy), crc16_of(post, e.post_length)) << "CRC-16 at " << at;
      } else if (e.Pepb == 0x10000001) {
        EXPECT_EQ(be32_at(b, at + 13 + pre_redundancy), crc32_of(post, e.post_length)) << "CRC-32 at " << at;
      } else if (e.Pepb == 0) {
        EXPECT_TRUE(parity_matches(post, e.post_length, n, k, stored)) << "predefined post data at " << at;
      } else if ((e.Pepb >> 28) == 2) {
        EXPECT_TRUE(parity_matches(post, e.post_length, (e.Pepb >> 8) & 0xFF, 32, stored)) << "RS post data at " << at;
      } else {
        EXPECT_EQ(e.Pepb, 0xFFFFFFFFu);
      }
      cursor += e.post_length;
      chain.push_back(e);
    }
    chains.push_back(chain);
  }
  return chains;
}

// ---------------------------------------------------------------- encoding

const ImageShape SHAPE{97, 61, 3, 8};

// The encoder options, and -W with the error-protection tokens, as the
// program reads them.
configure_fn configured_with(const std::string &options) {
  // The lambda captures the options by value, so it can be run after the caller's string is gone.
  // Standard output is captured around the option reader and dropped to keep the test log
  // readable.
  return [=](tkw_encoder_params &p) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply_options(p, options)) << options;
    testing::internal::GetCapturedStdout();
  };
}

configure_fn protected_with(const std::string &options, const std::string &jpwl) {
  return configured_with(options + " -W " + jpwl);
}

// options apply to both the plain and the protected encode, jpwl to the protected one alone, so
// the two codestreams of a case differ just by the protection.
struct ProtectCase {
  const char *name;
  std::string options;
  std::string jpwl;
};

// The names become test name suffixes, for which GoogleTest requires unique names of letters,
// digits and underscores.
const ProtectCase PROTECT_CASES[] = {
    {"main_header_only", "", "h"},
    {"crc_headers_rs_packets_sop", "-t 40,40 -SOP", "h=16,h0=32,p=37,s=1"},
    {"tile_parts_and_ranges", "-t 40,40 -TP R -n 3", "h=128,p0=1,p0:3=16,p1=0,p4=128,s0=2,s2=3,z=1,a=4"},
    {"packets_only_in_tile_parts", "-t 50,30 -EPH", "h=16,h0=0,p0=32,p3:2=1"},
    {"sensitivity_without_epbs", "-t 40,40", "s=0,g=1,z=2"},
    {"epc_alone", "-t 64,64", "q"},
    {"relative_and_packet_ranges", "-t 40,40 -r 20,5,1", "h,s=0,s1=4,g=2"},
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name with it
// instead of its raw bytes.
void PrintTo(const ProtectCase &c, std::ostream *os) { *os << c.name; }

class ProtectedCodestream : public testing::TestWithParam<ProtectCase> {};

TEST_P(ProtectedCodestream, SegmentsHoldTheirRedundancyAndTheSamplesDecodeAsBefore) {
  const ProtectCase &c = GetParam();
  ImagePtr image = make_image(SHAPE);
  const auto plain = encode_image(image.get(), configured_with(c.options), true);
  const auto guarded = encode_image(image.get(), protected_with(c.options, c.jpwl), true);
  ASSERT_TRUE(plain->ok && guarded->ok) << (guarded->log.errors.empty() ? "" : guarded->log.errors.front());
  EXPECT_TRUE(guarded->log.errors.empty()) << guarded->log.errors.front();
  std::vector<uint8_t> bytes = guarded->bytes;

  // The structure stays sound: SIZ first, Psot of every tile-part, EOC last.
  const walked_codestream walked = codestream_walker(bytes).walk();
  EXPECT_EQ(walked.error, "");

  // The EPC right after SIZ, its DL the whole length and its CRC right.
  const std::vector<header> headers = headers_of(bytes);
  const std::vector<segment> epcs = segments_with(headers[0], 0xFF68);
  ASSERT_EQ(epcs.size(), 1u);
  const size_t epc = epcs[0].position;
  EXPECT_EQ(be16_at(bytes, epc + 2), 9);
  EXPECT_EQ(be32_at(bytes, epc + 6), bytes.size());
  // The CRC field itself, bytes 4 and 5 of the EPC, is left out of the sum: bytes 0 to 3 and 6 to
  // 10 are joined, 9 bytes in all.
  std::vector<uint8_t> covered(bytes.begin() + epc, bytes.begin() + epc + 4);
  covered.insert(covered.end(), bytes.begin() + epc + 6, bytes.begin() + epc + 11);
  EXPECT_EQ(be16_at(bytes, epc + 4), crc16_of(covered.data(), covered.size()));
  bool any_epb = false;
  for (const header &h : headers) any_epb = any_epb || !segments_with(h, 0xFF66).empty();
  // Bit 0x40 of the EPC's last byte announces EPBs, so it must be set exactly when some header has
  // one.
  EXPECT_EQ((bytes[epc + 10] & 0x40) != 0, any_epb);

  // The main header's EPB protects the rest of the main header; a tile-part's
  // chain stays inside its tile-part (and the final EOC).
  const std::vector<std::vector<epb_seen>> chains = check_epb_chains(bytes);
  ASSERT_EQ(chains.size(), headers.size());
  if (!chains[0].empty()) {
    EXPECT_EQ(chains[0][0].post_start + chains[0][0].post_length, headers[0].end);
  }
  for (size_t h = 1; h < headers.size(); ++h) {
    if (chains[h].empty()) continue;
    const epb_seen &last = chains[h].back();
    // The last tile-part is the one that ends two bytes before the end of the data. Its protection
    // may run on over those two bytes, the EOC marker.
    const bool last_part = headers[h].tile_part_end + 2 == bytes.size();
    EXPECT_LE(last.post_start + last.post_length, headers[h].tile_part_end + (last_part ? 2 : 0)) << "header " << h;
  }

  // The index describes the protected codestream.
  const tkw_codestream_info &info = guarded->index;
  EXPECT_EQ(info.codestream_size, static_cast<int32_t>(bytes.size()));
  // The index stores the position of the header's last byte, hence the 1 added to compare it with
  // the first byte after the header.
  EXPECT_EQ(static_cast<size_t>(info.main_header_end) + 1, headers[0].end);
  for (int32_t i = 0; i < info.marker_count; ++i) {
    const tkw_marker_info &row = info.markers[i];
    const size_t at = static_cast<size_t>(row.start_pos);
    // Rows use two conventions. For SOT, EOC, EPB, ESD and EPC start_pos is the marker itself; for
    // SOD, SIZ, COD, QCD and COM it is the byte after the marker, so the marker is read two bytes
    // earlier.
    switch (row.type) {
      case 0xFF90:
      case 0xFFD9:
      case 0xFF66:
      case 0xFF67:
      case 0xFF68: EXPECT_EQ(be16_at(bytes, at), row.type); break;
      case 0xFF93: EXPECT_EQ(be16_at(bytes, at - 2), 0xFF93); break;
      case 0xFF51:
      case 0xFF52:
      case 0xFF5C:
      case 0xFF64: EXPECT_EQ(be16_at(bytes, at - 2), row.type); break;
      default: break;
    }
  }
  // After the pass every position in the index must have moved with the inserted segments.
  // end_header is the second byte of SOD, so the marker starts one byte before it; end_pos is a
  // last byte as well, and 1 is added to obtain Psot.
  for (int32_t t = 0; t < info.tw * info.th; ++t) {
    const tkw_tile_info &tile = info.tiles[t];
    EXPECT_EQ(be16_at(bytes, tile.start_pos), 0xFF90);
    EXPECT_EQ(be16_at(bytes, tile.end_header - 1), 0xFF93);
    for (int32_t p = 0; p < tile.nbparts; ++p) {
      EXPECT_EQ(be16_at(bytes, tile.tile_parts[p].start_pos), 0xFF90);
      EXPECT_EQ(be16_at(bytes, tile.tile_parts[p].end_header - 1), 0xFF93);
      EXPECT_EQ(tile.tile_parts[p].end_pos + 1 - tile.tile_parts[p].start_pos,
                be32_at(bytes, tile.tile_parts[p].start_pos + 6));
    }
    // Packet positions can be checked against the bytes just where SOP markers were requested,
    // since a packet then starts with a recognisable code.
    if (c.options.find("-SOP") != std::string::npos) {
      for (int32_t p = 0; p < j2k_index_tile_packet_count(&info, t); ++p)
        EXPECT_EQ(be16_at(bytes, tile.packets[p].start_pos), 0xFF91) << "tile " << t << " packet " << p;
    }
  }

  // The protected codestream decodes to the samples of the unprotected one.
  std::vector<uint8_t> plain_bytes = plain->bytes;
  MessageLog log;
  ImagePtr decoded = decode(bytes, {}, &log);
  // The reference is the decoded plain codestream, not the source image, so the comparison does
  // not depend on the case's options being lossless.
  ImagePtr reference = decode(plain_bytes);
  ASSERT_TRUE(decoded && reference);
  EXPECT_EQ(image_difference(reference.get(), decoded.get()), "");
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  // A decoder without error-protection reading passes the segments over by their lengths.
  for (const std::string &warning : log.warnings)
    EXPECT_NE(warning.find("error-resilience marker segment skipped\n"), std::string::npos) << warning;
}

INSTANTIATE_TEST_SUITE_P(Settings, ProtectedCodestream, testing::ValuesIn(PROTECT_CASES),
                         [](const testing::TestParamInfo<ProtectCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- planning

struct Protected {
  // One image encoded without and with protection. headers and chains both come from the protected
  // bytes and share their numbering.
  std::unique_ptr<encoding> plain, guarded;
  std::vector<header> headers;
  std::vector<std::vector<epb_seen>> chains;
};

// Every test that goes through here also has all its EPB chains checked, since check_epb_chains
// recomputes the redundancy while it collects them.
Protected protect_configured(const configure_fn &plain_settings, const configure_fn &settings,
                             const ImageShape &shape = SHAPE) {
  ImagePtr image = make_image(shape);
  Protected out;
  out.plain = encode_image(image.get(), plain_settings, true);
  out.guarded = encode_image(image.get(), settings, true);
  EXPECT_TRUE(out.guarded->ok);
  out.headers = headers_of(out.guarded->bytes);
  out.chains = check_epb_chains(out.guarded->bytes);
  return out;
}

Protected protect(const std::string &options, const std::string &jpwl, const ImageShape &shape = SHAPE) {
  return protect_configured(configured_with(options), protected_with(options, jpwl), shape);
}

// Eleven bytes are the marker of 2 and the segment length of 9. With no EPB present the parameter
// byte at offset 10 is zero, and the main header's end moves by the same eleven bytes.
TEST(ProtectionPlan, TheEpcAloneGrowsTheCodestreamByElevenBytes) {
  const Protected p = protect("", "q");
  const std::vector<uint8_t> &bytes = p.guarded->bytes;
  EXPECT_EQ(bytes.size(), p.plain->bytes.size() + 11);
  const size_t after_siz = 4 + be16_at(bytes, 4);
  EXPECT_EQ(be16_at(bytes, after_siz), 0xFF68);
  EXPECT_EQ(bytes[after_siz + 10], 0);
  EXPECT_EQ(p.guarded->index.main_header_end, p.plain->index.main_header_end + 11);
}

TEST(ProtectionPlan, TheMainHeaderMethodProtectsEveryTilePartHeader) {
  const Protected p = protect("-t 40,40", "h=16");
  // A 97x61 image in 40x40 tiles has 3 x 2 = 6 tiles of one part each, which with the main header
  // makes seven chains.
  ASSERT_EQ(p.chains.size(), 7u);
  for (const std::vector<epb_seen> &chain : p.chains) {
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].Pepb, 0x10000000u);
    EXPECT_NE(chain[0].Depb & 0x40, 0);
  }
}

// Packet protection was requested without h, and the result has no EPB in any header, whatever
// methods the p tokens name.
TEST(ProtectionPlan, PacketListsNeedEpbProtection) {
  const Protected p = protect("-t 40,40", "p,p2=16");
  for (const header &h : p.headers) EXPECT_TRUE(segments_with(h, 0xFF66).empty());
}

TEST(ProtectionPlan, ARangeFromAPacketLaterThanTheFirst) {
  const Protected p = protect("", "h,p0:3=16");
  const tkw_codestream_info &info = p.guarded->index;
  ASSERT_EQ(p.chains.size(), 2u);
  const std::vector<epb_seen> &chain = p.chains[1];
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].Depb & 0x40, 0);
  // Packet end positions are inclusive, so the length below adds 1 for the last byte and 2 for
  // EOC. The start checked afterwards is that of packet 0, not packet 3: the stored length fits
  // the range, while the decoder's running position stands at the end of the header.
  const int32_t last = j2k_index_tile_packet_count(&info, 0) - 1;
  // The range covers from packet 3 to the end, and EOC, counted from where the header's own post data end.
  EXPECT_EQ(chain[1].post_length,
            static_cast<size_t>(info.tiles[0].packets[last].end_pos - info.tiles[0].packets[3].start_pos + 1 + 2));
  EXPECT_EQ(chain[1].post_start, static_cast<size_t>(info.tiles[0].packets[0].start_pos));
  EXPECT_TRUE(any_message_contains(p.guarded->log.infos, "UEP EPBs: tile 00, part 00, packs. 03-"));
}

TEST(ProtectionPlan, FirstEpbThenTwoRangesThenTheEsd) {
  const Protected p = protect("-t 40,40", "h,p0=16,p0:2=32,s0=1");
  const tkw_codestream_info &info = p.guarded->index;
  const std::vector<epb_seen> &chain = p.chains[1];
  ASSERT_EQ(chain.size(), 3u);
  const std::vector<segment> esds = segments_with(p.headers[1], 0xFF67);
  ASSERT_EQ(esds.size(), 1u);
  // The first EPB covers the rest of the tile-part header, from the ESD behind the chain through
  // SOD. The second then takes packets 0 and 1 and the third starts at packet 2, each beginning
  // where the previous one stopped.
  EXPECT_EQ(chain[0].post_start, esds[0].position);
  EXPECT_EQ(chain[0].post_start + chain[0].post_length, p.headers[1].end);
  EXPECT_EQ(chain[1].post_start, static_cast<size_t>(info.tiles[0].packets[0].start_pos));
  EXPECT_EQ(chain[1].post_length,
            static_cast<size_t>(info.tiles[0].packets[1].end_pos + 1 - info.tiles[0].packets[0].start_pos));
  EXPECT_EQ(chain[2].post_start, chain[1].post_start + chain[1].post_length);
  EXPECT_EQ(chain[1].Pepb, 0x10000000u);
  EXPECT_EQ(chain[2].Pepb, 0x10000001u);
}

TEST(ProtectionPlan, PacketProtectionAloneStillCarriesTheSotSegment) {
  const Protected p = protect("-t 40,40", "h=16,h0=0,p0=32");
  for (size_t h = 1; h < p.chains.size(); ++h) {
    ASSERT_EQ(p.chains[h].size(), 1u);
    EXPECT_EQ(p.chains[h][0].Pepb, 0x10000001u);
    // 0xC0 is packed mode (0x80), last of the chain (0x40) and index 0. Being the first EPB, it
    // also covers the 12 bytes of SOT and its own 13, as the length check below confirms.
    EXPECT_EQ(p.chains[h][0].Depb, 0xC0);
    EXPECT_EQ(p.chains[h][0].post_length + 12 + 13, p.chains[h][0].LDPepb);
  }
}

TEST(ProtectionPlan, TheFirstOfTwoSpecsForOneTilePartIsTaken) {
  // The first h0 asks for CRC-32, and it holds for all tile-parts: neither the later h0=1 nor
  // h1=16 changes the method in any of their headers.
  const Protected p = protect("-t 40,40", "h=16,h0=32,h0=1,h1=16");
  for (size_t h = 1; h < p.chains.size(); ++h) {
    ASSERT_EQ(p.chains[h].size(), 1u);
    EXPECT_EQ(p.chains[h][0].Pepb, 0x10000001u) << h;
  }
}

TEST(ProtectionPlan, MoreThan512SegmentsKeepTheirPlaceAndLength) {
  // 97x61 in 4x4 tiles makes 25 x 16 = 400 tiles. An EPB and an ESD for each would come to 800
  // segments, beyond what the plan can hold; the encode must stop at the limit and still produce a
  // sound codestream.
  const Protected p = protect("-t 4,4 -n 2", "h=16,s0=1", ImageShape{97, 61, 1, 8});
  int segments = 0;
  for (const header &h : p.headers)
    for (const segment &s : h.segments) segments += s.code >= 0xFF66 && s.code <= 0xFF68;
  EXPECT_EQ(segments, JPWL_MAX_PLANNED_MARKERS);
  EXPECT_EQ(codestream_walker(p.guarded->bytes).walk().error, "");
  std::vector<uint8_t> bytes = p.guarded->bytes, plain = p.plain->bytes;
  EXPECT_EQ(image_difference(decode(plain).get(), decode(bytes).get()), "");
}

TEST(ProtectionPlan, ASegmentTooLongForItsLengthIsLeftOut) {
  // With h=128 every 32 protected bytes need 96 bytes of parity. A comment of 30000 characters in
  // the main header would call for about 90000, more than a 16-bit length can state. The tile-part
  // header is short and keeps its EPB.
  const Protected p = protect_configured(nullptr, protected_with("-C " + std::string(30000, 'c'), "h=128"));
  EXPECT_TRUE(any_message_contains(p.guarded->log.errors, "of EPB MS does not fit in 16 bits\n"));
  EXPECT_TRUE(any_message_contains(p.guarded->log.errors, "Could not create MH EPB\n"));
  EXPECT_TRUE(p.chains[0].empty());
  EXPECT_EQ(p.chains[1].size(), 1u);
}

TEST(ProtectionPlan, EpbSeriesPiecesByTheirPlaceInTheHeader) {
  ImagePtr image = make_image(SHAPE);
  compressor_handle codec(tkw_create_compressor(TKW_CODEC_J2K));
  MessageLog log;
  log.attach(codec.get());
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  tkw_setup_encoder(codec.get(), &params, image.get());
  j2k_codec *j2k = codec->j2k;
  // The planner is called directly here, without an encode around it, so the test supplies the
  // image itself.
  j2k->image = image.get();
  // 29725 is 1189 words of 25 bytes, each with 55 parity bytes: 65395 + 55 for the pre data + 11
  // fixed bytes gives a length of 65461. A later EPB takes 31512 = 2424 words of 13 with 27 parity
  // bytes each, 65448 + 27 + 11 = 65486. Both stay within 65535.
  const struct {
    int32_t index;
    uint32_t post_length;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {0, 29725 + 31512 + 5, {29725, 31512, 5}},
      {1, 2 * 31512, {31512, 31512}},
      {1, 31513, {31512, 1}},
  };
  auto plan = std::make_unique<jpwl_marker_plan>();
  for (const auto &k : cases) {
    plan->count = 0;
    int32_t index = k.index;
    const uint32_t bytes = jpwl_plan_epb_series(j2k, plan.get(), 1, 1, 0, &index, 1, 1000, 0, 12, k.post_length);
    ASSERT_EQ(plan->count, static_cast<int32_t>(k.pieces.size()));
    uint32_t total = 0;
    for (int32_t i = 0; i < plan->count; ++i) {
      const jpwl_epb_record *epb = plan->entries[i].epb;
      EXPECT_EQ(epb->post_length, k.pieces[i]);
      // The sum is compared with 0, so just the EPB with index 0 has the 12 bytes of SOT as pre
      // data. A series that starts at index 1 has none, not even in its first piece.
      EXPECT_EQ(epb->pre_length, k.index + i == 0 ? 12u : 0u);
      EXPECT_EQ((epb->Depb & 0x40) != 0, i + 1 == plan->count);
      EXPECT_LE(epb->Lepb, 65535);
      if (i > 0) {
        EXPECT_LT(plan->entries[i - 1].order, plan->entries[i].order);
      }
      total += epb->Lepb + 2u;
    }
    // The returned size is what the series adds to the codestream, so it includes the 2-byte
    // marker that Lepb leaves out. The index is advanced past the series for any EPB that follows
    // in the same header.
    EXPECT_EQ(bytes, total);
    EXPECT_EQ(index, k.index + plan->count);
    jpwl_release_plan(plan.get());
  }
}

// TLM (written in cinema mode) keeps telling every tile-part's length.
TEST(ProtectionPass, TlmEntriesFollowTheGrownTileParts) {
  const configure_fn protection = protected_with("-t 40,40 -TP R", "h,p=16,s");
  // The cinema mode is set after the options have been applied, so the option reader cannot
  // overwrite it.
  const Protected p = protect_configured(nullptr, [&](tkw_encoder_params &params) {
    protection(params);
    params.cinema_mode = TKW_CINEMA_2K_24;
  });
  const walked_codestream walked = codestream_walker(p.guarded->bytes).walk();
  ASSERT_EQ(walked.error, "");
  ASSERT_EQ(walked.tlm.size(), walked.parts.size());
  ASSERT_GT(walked.parts.size(), 6u);
  for (size_t i = 0; i < walked.parts.size(); ++i) {
    // Each TLM entry pairs a tile number with a tile-part length. The lengths must equal the Psot
    // values after the segments were inserted, not those from before the pass.
    EXPECT_EQ(walked.tlm[i].first, walked.parts[i].tile);
    EXPECT_EQ(walked.tlm[i].second, walked.parts[i].psot);
  }
}

// In a JP2 file the boxes before the codestream stay as they were, and DL
// counts the codestream alone.
TEST(ProtectionPass, JP2FileKeepsItsBoxesBeforeTheCodestream) {
  ImagePtr image = make_image(SHAPE);
  const bytes_t plain = encode_image(image.get(), configured_with("-t 40,40"), true, nullptr, TKW_CODEC_JP2)->bytes;
  const bytes_t file =
      encode_image(image.get(), protected_with("-t 40,40", "h,p=16,s"), true, nullptr, TKW_CODEC_JP2)->bytes;
  ASSERT_FALSE(plain.empty() || file.empty());
  const walked_box plain_jp2c = find_box(walk_boxes(plain), "jp2c"), jp2c = find_box(walk_boxes(file), "jp2c");
  ASSERT_EQ(jp2c.contents, plain_jp2c.contents);
  // The comparison stops at the start of jp2c because that box's own length field has to change
  // when the codestream grows.
  EXPECT_EQ(bytes_t(file.begin(), file.begin() + static_cast<long>(jp2c.start)),
            bytes_t(plain.begin(), plain.begin() + static_cast<long>(plain_jp2c.start)));
  const bytes_t codestream = contents_of(file, jp2c);
  const std::vector<segment> epcs = segments_with(headers_of(codestream)[0], 0xFF68);
  ASSERT_EQ(epcs.size(), 1u);
  EXPECT_EQ(be32_at(codestream, epcs[0].position + 6), codestream.size());
  check_epb_chains(codestream);
  bytes_t plain_codestream = contents_of(plain, plain_jp2c), protected_codestream = codestream;
  EXPECT_EQ(image_difference(decode(plain_codestream).get(), decode(protected_codestream).get()), "");
}

TEST(ProtectionPass, TheStreamKeepsItsSpareRoomForLaterBoxes) {
  ImagePtr image = make_image(SHAPE);
  std::vector<int64_t> spare;
  for (const char *options : {"", "-W h,p,s"}) {
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    configured_with(options)(params);
    compressor_handle codec(tkw_create_compressor(TKW_CODEC_J2K));
    tkw_setup_encoder(codec.get(), &params, image.get());
    stream_handle stream(tkw_open_stream(codec.get(), nullptr, 0));
    tkw_codestream_info info{};
    ASSERT_EQ(tkw_encode_with_info(codec.get(), stream.get(), image.get(), &info), 1);
    // The room left behind the write position must be the same with and without protection, so the
    // growth of the codestream may not be taken out of the space that boxes written afterwards
    // use.
    spare.push_back(stream->end - stream->current);
    EXPECT_EQ(tkw_get_stream_position(stream.get()), info.codestream_size);
    tkw_free_codestream_info(&info);
  }
  EXPECT_EQ(spare[0], spare[1]);
}

// Each allocation of an encode with protection refused in turn: the encode
// fails, or goes on without the segment whose record could not be made,
// until no allocation is refused; the protected buffer's refusal fails it
// with its message.
TEST(ProtectionPass, RefusedAllocationsFailTheEncodeOrLeaveASegmentOut) {
  // A tiny image keeps the test short, as the whole encode is repeated with the refusal one
  // allocation later each time.
  ImagePtr image = make_image(ImageShape{9, 7, 1, 8});
  const configure_fn protection = protected_with("", "h,p=32,s");
  const std::vector<uint8_t> whole = encode_image(image.get(), protection, true)->bytes;
  bool buffer_refused = false;
  for (int successes = 0;; ++successes) {
    MessageLog log;
    platform_fail_allocation_after(successes);
    const auto encoded = encode_image(image.get(), protection, true, &log);
    // Turns the refusal off again before the checks, which allocate memory of their own.
    platform_fail_allocation_after(-1);
    buffer_refused =
        buffer_refused || any_message_contains(log.errors, "Could not allocate room for JPWL codestream buffer\n");
    // Ends when the result equals that of the unrestricted encode and no error was logged, that
    // is, when the refusal no longer affects it. Matching bytes alone would not do, because an
    // error may be logged all the same.
    if (encoded->ok && encoded->bytes == whole && log.errors.empty()) break;
    if (encoded->ok) {
      EXPECT_EQ(codestream_walker(encoded->bytes).walk().error, "") << successes;
    }
    // Bounds the loop, which would otherwise run forever if an encode never returned to the full
    // result.
    ASSERT_LT(successes, 10000);
  }
  EXPECT_TRUE(buffer_refused);
}

TEST(ProtectionPass, WithoutAnIndexTheCodestreamIsLeftAsItIs) {
  ImagePtr image = make_image(SHAPE);
  const auto plain = encode_image(image.get(), nullptr, false);
  // The last argument requests no index. The pass takes its positions from the index, so without
  // one it warns and leaves the bytes equal to the plain encode, and the encode still succeeds.
  const auto guarded = encode_image(image.get(), protected_with("", "h"), false);
  ASSERT_TRUE(guarded->ok);
  EXPECT_EQ(guarded->bytes, plain->bytes);
  EXPECT_TRUE(any_message_contains(guarded->log.warnings, "no codestream index"));
}

// ---------------------------------------------------------------- reading with correction

// A protected codestream, clean or with bytes changed, decoded with correction on.
struct Corrected {
  ImagePtr image;
  MessageLog log;
};

Corrected decode_corrected(std::vector<uint8_t> bytes) {
  Corrected out;
  // The third option switches correction on. The bytes are taken by value, so the caller's
  // codestream is unaffected by the decode.
  out.image = decode(bytes, {0, 0, 1}, &out.log);
  return out;
}

// Also when a tile-part header's first EPB is the first of a packet range.
TEST(ProtectionPass, ACleanProtectedCodestreamDecodesWithCorrectionOn) {
  for (const char *jpwl : {"h=37,h1=16,p=1,p2=32,s", "h=16,h0=0,p0=32"}) {
    SCOPED_TRACE(jpwl);
    const Protected p = protect("-t 40,40", jpwl);
    std::vector<uint8_t> plain = p.plain->bytes;
    ImagePtr reference = decode(plain);
    const Corrected c = decode_corrected(p.guarded->bytes);
    ASSERT_TRUE(c.image);
    EXPECT_EQ(image_difference(reference.get(), c.image.get()), "");
    EXPECT_TRUE(c.log.errors.empty()) << c.log.errors.front();
    EXPECT_TRUE(c.log.warnings.empty()) << c.log.warnings.front();
    // The message proves that the redundancy was read. Equal samples alone would also result from
    // a decoder that skipped the segments.
    EXPECT_TRUE(any_message_contains(c.log.infos, "- CRC is OK\n"));
    EXPECT_FALSE(any_message_contains(c.log.infos, "symbol errors corrected"));
  }
}

// Bytes changed in SIZ and inside a packet that a Reed-Solomon range
// protects are repaired before they are read.
TEST(ProtectionPass, DamageWithinReachOfTheRedundancyIsRepaired) {
  const Protected p = protect("-t 40,40", "h=37,p=64");
  std::vector<uint8_t> plain = p.plain->bytes;
  ImagePtr reference = decode(plain);
  std::vector<uint8_t> damaged = p.guarded->bytes;
  // Byte 10 is the third of the four bytes of Xsiz, which starts at 8. The width 97 becomes 0x5A61
  // = 23137, so the repair has to happen before SIZ is interpreted.
  damaged[10] ^= 0x5A;
  const tkw_packet_info &packet = p.guarded->index.tiles[1].packets[2];
  // Inverts the last byte of a packet in the second tile. RS(64,32) can correct up to 16 bytes in
  // a codeword, so a single one is well within reach.
  damaged[static_cast<size_t>(packet.end_pos)] ^= 0xFF;
  const Corrected c = decode_corrected(damaged);
  ASSERT_TRUE(c.image);
  EXPECT_EQ(image_difference(reference.get(), c.image.get()), "");
  EXPECT_TRUE(any_message_contains(c.log.infos, "symbol errors corrected"));
}

// ---------------------------------------------------------------- validation by an independent reader

// jpylyzer's verdict on a codestream: the names of the tests it failed.
std::vector<std::string> jpylyzer_failures(const std::vector<uint8_t> &bytes, bool *ran) {
  // ran becomes true just when the validator exists and exits with 0. Otherwise the returned list
  // may be empty for lack of a report, so callers must look at ran before they read it as a pass.
  const std::string dir = make_temp_dir(), path = dir + "/c.j2c", report = dir + "/report.xml";
  write_file_bytes(path, bytes);
  const std::string command = "jpylyzer --format j2c " + path + " > " + report + " 2>/dev/null";
  *ran = std::system(("command -v jpylyzer > /dev/null 2>&1 && " + command).c_str()) == 0;
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  std::remove(report.c_str());
  // The folder goes last, because it can be removed only once it is empty.
  std::remove(dir.c_str());
  std::vector<std::string> failed;
  const std::string xml = text.str();
  // Each match begins at the > that closes an opening tag, so the search goes back to its < and
  // reads the name up to a space or >. Both <a>False</a> and <a b="c">False</a> give a, without
  // the attributes.
  for (size_t at = xml.find(">False<"); at != std::string::npos; at = xml.find(">False<", at + 1)) {
    const size_t open = xml.rfind('<', at);
    failed.push_back(xml.substr(open + 1, xml.find_first_of(" >", open) - open - 1));
  }
  return failed;
}

TEST(ProtectionPass, AnIndependentValidatorAcceptsProtectedCodestreams) {
  const Protected single = protect("-SOP -EPH", "h=37,p=16,s=1");
  bool ran = false;
  const std::vector<std::string> failures = jpylyzer_failures(single.guarded->bytes, &ran);
  if (!ran) GTEST_SKIP() << "jpylyzer is not installed";
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Several tiles: the validator wrongly fails the per-component COC and QCC counts of such files.
  const Protected tiled = protect("-t 40,40 -TP R", "h,p,s=0");
  for (const std::string &failure : jpylyzer_failures(tiled.guarded->bytes, &ran))
    EXPECT_TRUE(failure == "isValid" || failure == "maxOneCcocPerComponent" || failure == "maxOneCqccPerComponent")
        << failure;
}

}  // namespace
