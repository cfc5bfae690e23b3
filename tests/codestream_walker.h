// A small independent reader of codestream structure for the tests: it checks
// the marker layout (SOC, SIZ first, the SOT chain, Psot, TLM, EOC last) and
// reports what it found, without using the library.
#ifndef TARNWICK_CODESTREAM_WALKER_H
#define TARNWICK_CODESTREAM_WALKER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One tile-part as found. Positions are byte offsets from the start of the codestream, and
// header_markers leaves out the SOT and SOD that enclose the header.
struct walked_tile_part {
  size_t sot_pos = 0;
  size_t sod_pos = 0;  // position of the SOD marker
  int tile = 0, tpsot = 0, tnsot = 0;
  // Counted from the first byte of the SOT marker, so sot_pos + psot is where the next SOT or the
  // EOC must stand.
  uint32_t psot = 0;
  std::vector<uint16_t> header_markers;
  int sop_count = 0;
};

// A main-header marker segment: its marker and the bytes after its length field.
struct walked_segment {
  uint16_t marker = 0;
  std::vector<uint8_t> body;
};

// After a failed walk the fields keep whatever was read before the error.
struct walked_codestream {
  std::string error;  // empty when the structure is sound
  std::vector<uint16_t> main_markers;
  std::vector<walked_segment> main_segments;
  std::vector<walked_tile_part> parts;
  std::vector<std::pair<int, uint32_t>> tlm;  // (Ttlm, Ptlm)
  int rsiz = 0;
  uint32_t xsiz = 0, ysiz = 0, xosiz = 0, yosiz = 0, xtsiz = 0, ytsiz = 0, xtosiz = 0, ytosiz = 0;
  int csiz = 0;
  size_t main_header_end = 0;  // position of the first SOT
  // Rounds up in each direction: with xtosiz 0, an xsiz of 100 and an xtsiz of 64 give (100 + 63)
  // / 64 = 2 columns. Both tile sizes must be nonzero, which tile_part_order tests before it calls
  // this.
  int tile_count() const {
    return static_cast<int>(((xsiz - xtosiz + xtsiz - 1) / xtsiz) * ((ysiz - ytosiz + ytsiz - 1) / ytsiz));
  }
};

// Holds a reference to the bytes, so they must outlive the walker. The position is not rewound, so
// one walker serves one walk.
class codestream_walker {
 public:
  explicit codestream_walker(const std::vector<uint8_t> &bytes) : data_(bytes) {}

  walked_codestream walk() {
    walked_codestream out;
    out.error = walk_into(out);
    return out;
  }

 private:
  const std::vector<uint8_t> &data_;
  size_t pos_ = 0;

  // peek and take do no bounds check of their own; this is the test to make before them.
  bool has(size_t n) const { return pos_ + n <= data_.size(); }
  // Reads n bytes, most significant first, without moving; n is at most 4, or the leading bytes
  // would be shifted out.
  uint32_t peek(size_t at, int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[at + i];
    return v;
  }
  uint32_t take(int n) {
    const uint32_t v = peek(pos_, n);
    pos_ += n;
    return v;
  }

  std::string walk_into(walked_codestream &out) {
    if (!has(4) || take(2) != 0xff4f) return "no SOC";
    // SIZ is only peeked at, so that main_header records and reads it like the other segments.
    if (peek(pos_, 2) != 0xff51) return "SIZ does not follow SOC";
    std::string e = main_header(out);
    if (!e.empty()) return e;
    e = tile_parts(out);
    if (!e.empty()) return e;
    return tile_part_order(out);
  }

  // Leaves pos_ on the first SOT, where tile_parts takes over.
  std::string main_header(walked_codestream &out) {
    while (true) {
      if (!has(2)) return "main header runs past the end";
      const uint32_t marker = peek(pos_, 2);
      if (marker == 0xff90) break;
      if ((marker >> 8) != 0xff || marker < 0xff30) return "main header: not a marker";
      pos_ += 2;
      if (!has(2)) return "main header: segment length past the end";
      // The length counts its own two bytes but not the marker, so a length of 2 is an empty body.
      const uint32_t length = peek(pos_, 2);
      if (length < 2 || !has(length)) return "main header: bad segment length";
      out.main_markers.push_back(static_cast<uint16_t>(marker));
      const auto segment = data_.begin() + static_cast<std::ptrdiff_t>(pos_);
      out.main_segments.push_back({static_cast<uint16_t>(marker), {segment + 2, segment + length}});
      // pos_ still rests on the length field here, and both segment readers count their offsets
      // from it; it moves on only afterwards.
      if (marker == 0xff51) read_siz(out);
      if (marker == 0xff55) {
        std::string e = read_tlm(out, length);
        if (!e.empty()) return e;
      }
      pos_ += length;
    }
    out.main_header_end = pos_;
    return {};
  }

  void read_siz(walked_codestream &out) {
    out.rsiz = static_cast<int>(peek(pos_ + 2, 2));
    const size_t at = pos_ + 4;
    out.xsiz = peek(at, 4);
    out.ysiz = peek(at + 4, 4);
    out.xosiz = peek(at + 8, 4);
    out.yosiz = peek(at + 12, 4);
    out.xtsiz = peek(at + 16, 4);
    out.ytsiz = peek(at + 20, 4);
    out.xtosiz = peek(at + 24, 4);
    out.ytosiz = peek(at + 28, 4);
    out.csiz = static_cast<int>(peek(at + 32, 2));
  }

  // Accepts just the layout with five-byte entries, one byte of tile number and four of length,
  // after four leading bytes: a length of 14 holds (14 - 4) / 5 = 2 entries.
  std::string read_tlm(walked_codestream &out, uint32_t length) {
    if (length < 4 || peek(pos_ + 3, 1) != 0x50 || (length - 4) % 5 != 0) return "TLM: unexpected layout";
    for (size_t at = pos_ + 4; at < pos_ + length; at += 5)
      out.tlm.emplace_back(static_cast<int>(peek(at, 1)), peek(at + 1, 4));
    return {};
  }

  std::string tile_parts(walked_codestream &out) {
    while (has(2) && peek(pos_, 2) == 0xff90) {
      walked_tile_part part;
      part.sot_pos = pos_;
      if (!has(12) || peek(pos_ + 2, 2) != 10) return "SOT: bad length";
      part.tile = static_cast<int>(peek(pos_ + 4, 2));
      part.psot = peek(pos_ + 6, 4);
      part.tpsot = static_cast<int>(peek(pos_ + 10, 1));
      part.tnsot = static_cast<int>(peek(pos_ + 11, 1));
      // The least Psot is 14: the 12 bytes of SOT marker and segment plus the two of SOD. A Psot
      // of 0 is therefore refused too.
      if (part.psot < 14 || part.sot_pos + part.psot > data_.size()) return "SOT: Psot outside the codestream";
      pos_ += 12;
      std::string e = tile_part_header(part);
      if (!e.empty()) return e;
      e = tile_part_data(part);
      if (!e.empty()) return e;
      // The next tile-part is looked for where Psot points, so a wrong Psot shows up as a missing
      // SOT or EOC there.
      pos_ = part.sot_pos + part.psot;
      out.parts.push_back(part);
    }
    if (!has(2) || peek(pos_, 2) != 0xffd9) return "the SOT chain does not end at EOC";
    if (pos_ + 2 != data_.size()) return "bytes after EOC";
    return {};
  }

  // Leaves pos_ just after SOD, where tile_part_data starts; no segment may reach beyond the end
  // that Psot gives.
  std::string tile_part_header(walked_tile_part &part) {
    const size_t end = part.sot_pos + part.psot;
    while (true) {
      if (pos_ + 2 > end) return "tile-part header runs past Psot";
      const uint32_t marker = peek(pos_, 2);
      pos_ += 2;
      if (marker == 0xff93) break;
      if ((marker >> 8) != 0xff || pos_ + 2 > end) return "tile-part header: not a marker";
      const uint32_t length = peek(pos_, 2);
      if (length < 2 || pos_ + length > end) return "tile-part header: bad segment length";
      part.header_markers.push_back(static_cast<uint16_t>(marker));
      pos_ += length;
    }
    part.sod_pos = pos_ - 2;
    return {};
  }

  // Inside packet data only SOP and EPH may follow an 0xFF with a byte above 0x8F.
  std::string tile_part_data(walked_tile_part &part) {
    const size_t end = part.sot_pos + part.psot;
    for (size_t at = pos_; at + 1 < end; ++at) {
      if (data_[at] != 0xff || data_[at + 1] <= 0x8f) continue;
      if (data_[at + 1] == 0x91) {
        // An SOP takes six bytes: the marker, a length of 4 and the two-byte Nsop.
        if (at + 6 > end || peek(at + 2, 2) != 4) return "SOP: bad segment";
        ++part.sop_count;
        // Together with the loop's own step this passes all six bytes.
        at += 5;  // Nsop may hold 0xFF
      } else if (data_[at + 1] == 0x92) {
        at += 1;
      } else {
        return "a marker code inside packet data at " + std::to_string(at);
      }
    }
    return {};
  }

  // Every tile has its tile-parts numbered 0 .. TNsot - 1, TNsot the same in each.
  static std::string tile_part_order(const walked_codestream &out) {
    // Has to come first, as tile_count divides by both sizes.
    if (out.xtsiz == 0 || out.ytsiz == 0) return "SIZ: zero tile size";
    // next holds the number each tile's next part must carry, which is also its count so far;
    // total stays -1 until the tile's first part. Tiles may interleave: tile 0 part 0, tile 1 part
    // 0, tile 0 part 1 passes, while tile 0 going from part 0 to part 2 fails.
    std::vector<int> next(out.tile_count(), 0), total(out.tile_count(), -1);
    for (const walked_tile_part &part : out.parts) {
      if (part.tile >= out.tile_count()) return "SOT: tile number outside the grid";
      if (part.tpsot != next[part.tile]) return "SOT: tile-parts out of order";
      if (total[part.tile] != -1 && total[part.tile] != part.tnsot) return "SOT: TNsot changes within a tile";
      total[part.tile] = part.tnsot;
      ++next[part.tile];
    }
    for (int t = 0; t < out.tile_count(); ++t) {
      if (next[t] == 0) return "a tile without tile-parts";
      // A tile that has parts but gives TNsot as 0 fails here as well, since its count is at least
      // 1.
      if (next[t] != total[t]) return "TNsot differs from the tile-parts written";
    }
    return {};
  }
};

#endif
