/*
 * Checks the tier-2 packet writer and reader of a JPEG 2000 codec against each other and against
 * headers worked out by hand. A fixture builds an encoder and a decoder tree from the same
 * parameters; helpers stand in for tier-1 by filling the encoder's code-blocks with passes and
 * bytes, the fixture writes packets into a vector, reads them into a fresh decoder tree, and a
 * comparer walks both trees in step. Encoder blocks have to be filled before a write, and the
 * bytes read have to outlive the decoder tree, since decoded segments may point into them. Coding
 * parameters are shared by both directions, so a change a test makes to them holds for its later
 * calls too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "pi.h"
#include "pi_fixture.h"
#include "platform/os2.h"
#include "t2.h"
#include "tarnwick.h"
#include "tcd.h"
#include "test_support.h"

namespace {

// A band has exponent + guard bits - 1 bit-planes, here 30 + 5 - 1 = 34. The top plane takes one
// coding pass and each lower one three, hence 3 * 34 - 2 = 100 passes at the most.
constexpr int BAND_EXPONENT = 30;
constexpr int GUARD_BITS = 5;  // bands of 34 bit-planes: room for 100 passes

// Encoder and decoder tile trees of one tile, built from the same parameters.
// Calls fn(band, precinct, code-block number) for every code-block of a tile.
template <typename Fn>
void for_each_cblk(tcd_tile *tile, Fn fn) {
  // The nesting order is part of the contract: expect_same_code_blocks pairs encoder and decoder
  // blocks purely by their position in this walk.
  for (int c = 0; c < tile->numcomps; ++c)
    for (int r = 0; r < tile->comps[c].numresolutions; ++r) {
      tcd_res *res = &tile->comps[c].resolutions[r];
      for (int b = 0; b < res->numbands; ++b)
        for (int p = 0; p < res->pw * res->ph; ++p) {
          tcd_prec *prec = &res->bands[b].precincts[p];
          for (int i = 0; i < prec->cw * prec->ch; ++i) fn(&res->bands[b], prec, i);
        }
    }
}

// Owns the parameters, the codec and both coders for tile 0. The encoder tree lives as long as the
// object, while the decoder tree is replaced on demand, so one written tile can be read many
// times.
class Tier2Tile {
 public:
  explicit Tier2Tile(const TileSetup &setup, int mode_switches = 0) : params_(setup) {
    for (size_t c = 0; c < setup.comps.size(); ++c) {
      j2k_comp_coding_params *ccp = params_.ccp(static_cast<int>(c));
      ccp->mode_switches = mode_switches;
      ccp->reversible = 1;
      ccp->guard_bits = GUARD_BITS;
      // Exponent 2 gives blocks of 4 by 4 samples, so even a tiny image has many code-blocks, and
      // a 4 by 4 image has exactly one.
      ccp->cblk_width_exp = ccp->cblk_height_exp = 2;
      for (j2k_stepsize &step : ccp->stepsizes) step.exponent = BAND_EXPONENT;
    }
    // The log is attached before the coders are created, so that messages raised while building
    // the trees are caught as well.
    log_.attach(&codec_);
    tile_list_[0] = 0;
    // The parameters keep a pointer to this member array, not the number itself, so the array has
    // to stay in place as long as they are used.
    params_.cp()->tile_list = tile_list_;
    params_.cp()->tile_list_count = 1;
    encoder_ = tcd_create_coder(&codec_);
    EXPECT_EQ(tcd_build_encode_tile(encoder_, params_.image(), params_.cp(), 0), 1);
    // Tier-1 would give each code-block its buffers; the tile's release frees them.
    for_each_cblk(encoder_tile(), [](tcd_band *, tcd_prec *prec, int i) {
      tcd_cblk_enc &cblk = prec->cblks.enc[i];
      // Two zeroed bytes stay in front of the data. The stored pointer is therefore not the
      // allocated one, and whoever frees the buffer has to step back by two.
      cblk.data = static_cast<uint8_t *>(qrlmem_calloc(TCD_CBLK_DATA_SIZE + 2, 1)) + 2;
      cblk.data_capacity = TCD_CBLK_DATA_SIZE;
      cblk.passes = static_cast<tcd_pass *>(qrlmem_calloc(TCD_MAX_PASSES, sizeof(tcd_pass)));
    });
  }
  ~Tier2Tile() {
    release_decoder();
    tcd_tile *tile = encoder_tile();
    // The sample buffers of the components go first, while the tree that leads to them can still
    // be walked; the release of the tile comes after.
    for (int c = 0; tile != nullptr && c < tile->numcomps; ++c) qrlmem_free(tile->comps[c].data);
    tcd_release_encode_tile(encoder_);
    tcd_destroy_coder(encoder_);
  }
  // A copy would hold the same coder pointers and release them twice, and its parameters would
  // still point to the tile list of the original.
  Tier2Tile(const Tier2Tile &) = delete;
  Tier2Tile &operator=(const Tier2Tile &) = delete;

  TileParams &params() { return params_; }
  tkw_codec *codec() { return &codec_; }
  MessageLog &log() { return log_; }
  tcd_tile *encoder_tile() { return encoder_->grid->tiles; }

  // A fresh decoder tree (the previous one is released).
  tcd_tile *fresh_decoder_tile() {
    // The returned tile is valid until the next call or the end of the fixture. Pointers taken
    // from an earlier decoder tree dangle after this line.
    release_decoder();
    decoder_ = tcd_create_coder(&codec_);
    EXPECT_EQ(tcd_build_decode_grid(decoder_, params_.image(), params_.cp()), 1);
    EXPECT_EQ(tcd_build_decode_tile(decoder_, params_.image(), params_.cp(), 0, nullptr), 1);
    // The image is shared by successive decoder trees, so the counters go back to -1 before each
    // read and carry nothing over from the last one.
    for (int c = 0; c < params_.image()->numcomps; ++c) params_.image()->components[c].resolutions_decoded = -1;
    return &decoder_->grid->tiles[0];
  }

  // Writes every tile-part of every change, one after the other; with
  // short_counts each change gets half the tile-parts it asks for.
  std::vector<uint8_t> write(char split, tkw_codestream_info *info = nullptr, int room = 1 << 20,
                             std::vector<int> *part_sizes = nullptr, bool short_counts = false) {
    // An empty result means failure: no coder, no iterators, or a packet that did not fit into
    // room bytes. With room 0 the vector is empty from the start and the packet writer is not
    // called at all.
    j2k_coding_params *cp = params_.cp();
    // The split has to be in the parameters before the packet iterators are created from them
    // below.
    cp->tile_parts_on = split != 0;
    cp->tile_part_split = split;
    std::vector<uint8_t> out(static_cast<size_t>(room));
    t2_coder *t2 = t2_create(&codec_, params_.image(), cp);
    pktiter *spans = pktiter_create_encode(params_.image(), cp, 0, TKW_T2_FINAL_PASS);
    if (t2 == nullptr || spans == nullptr) out.clear();
    // The packet number runs on through the tile-parts and changes of one write, but every write
    // starts at 0 again, which makes repeated writes of the same blocks comparable byte by byte.
    encoder_tile()->packet_no = 0;
    size_t pos = 0;
    // last_poc is the index of the last change, not a count, hence the <=. The test for an empty
    // vector also ends this loop after a failure, because the break further down leaves only the
    // inner one.
    for (int k = 0; !out.empty() && k <= params_.tcp()->last_poc; ++k) {
      const tkw_poc &span = params_.tcp()->pocs[k];
      const int full_count = tile_part_count(&spans[k], span, split);
      // Halving rounds down but never below one tile-part: counts of 1, 3 and 4 become 1, 1 and 2.
      const int count = short_counts ? std::max(1, full_count / 2) : full_count;
      for (int tp = 0; tp < count; ++tp) {
        // Each tile-part gets just the room that is left, starting where the previous one ended,
        // so the result is one run of packets without tile-part headers.
        const int n = t2_write_packets(t2, 0, encoder_tile(), params_.tcp()->num_layers, out.data() + pos,
                                       static_cast<int>(out.size() - pos), info, tp,
                                       split_position(span.prog_order_used, split), k, TKW_T2_FINAL_PASS, count);
        if (n == TCD_PACKETS_DO_NOT_FIT) {
          out.clear();
          break;
        }
        pos += static_cast<size_t>(n);
        // Sizes of 0 are recorded too: a tile-part may turn out to hold no packet, and
        // ReadIndexFollowsTheTileParts depends on seeing it.
        if (part_sizes != nullptr) part_sizes->push_back(n);
      }
    }
    pktiter_destroy(spans, cp, 0);
    t2_destroy(t2);
    out.resize(out.empty() ? 0 : pos);
    return out;
  }

  // Returns the number of bytes consumed, or TCD_PACKETS_DO_NOT_FIT, which also stands for a coder
  // that could not be created, so that callers have one failure value to check. The data must
  // neither be resized nor destroyed while the decoded tile is in use, because segments may be
  // left pointing into it.
  int read(std::vector<uint8_t> &data, tcd_tile *tile, tkw_codestream_info *info = nullptr) {
    t2_coder *t2 = t2_create(&codec_, params_.image(), params_.cp());
    if (t2 == nullptr) return TCD_PACKETS_DO_NOT_FIT;
    const int n = t2_read_packets(t2, data.data(), static_cast<int>(data.size()), 0, tile, info);
    t2_destroy(t2);
    return n;
  }

 private:
  void release_decoder() {
    if (decoder_ == nullptr) return;
    tcd_release_decode_grid(decoder_);
    tcd_destroy_coder(decoder_);
    // Clearing the pointer lets this be called again, by the destructor or by the next fresh tree,
    // without a second release.
    decoder_ = nullptr;
  }

  TileParams params_;
  tkw_codec codec_{};
  MessageLog log_;
  int32_t tile_list_[1];
  tcd_coder *encoder_ = nullptr;
  tcd_coder *decoder_ = nullptr;
};


// Where the decoder starts a new codeword segment after pass p, for the mode switches.
std::vector<bool> segment_ends(int mode_switches, int passes) {
  // The last pass is flagged only if it happens to fill its segment. The fillers that use this
  // result add the end at the final pass themselves.
  std::vector<bool> ends(static_cast<size_t>(passes), false);
  int in_segment = 0;
  // Restart gives every pass its own segment and wins when both switches are set. Bypass starts
  // with a segment of 10 passes. Without either, the limit of 109 lies above the 100 passes
  // possible here, so no segment ends early.
  int max = (mode_switches & TKW_MODE_RESTART) ? 1 : (mode_switches & TKW_MODE_BYPASS) ? 10 : 109;
  for (int p = 0; p < passes; ++p) {
    if (++in_segment == max) {
      ends[static_cast<size_t>(p)] = true;
      in_segment = 0;
      // After the first 10 passes, bypass segments alternate between 2 passes and 1. For 16 passes
      // the lengths are 10, 2, 1, 2, 1, which flags passes 9, 11, 12, 14 and 15.
      if (!(mode_switches & TKW_MODE_RESTART) && (mode_switches & TKW_MODE_BYPASS))
        max = (max == 1 || max == 10) ? 2 : 1;
    }
  }
  return ends;
}

// Upper bounds for the random fill, each of them inclusive: with the defaults a block gets 0 to 12
// passes of 0 to 40 bytes each and lacks 0 to 3 of its band's bit-planes.
struct Contribution {
  int max_passes = 12;
  int max_pass_len = 40;
  int max_zero_bitplanes = 3;
};

// Fills every encoder code-block with random passes and bytes and spreads
// its passes over the layers (some layers get none).
void fill_code_blocks(tcd_tile *tile, int num_layers, int mode_switches, std::mt19937 &rng,
                      const Contribution &shape = {}) {
  // Random numbers are drawn in walk order, so a given seed and setup reproduce the same blocks.
  // Larger bounds must keep max_passes * max_pass_len within TCD_CBLK_DATA_SIZE and the passes
  // within what the remaining bit-planes allow.
  for_each_cblk(tile, [&](tcd_band *band, tcd_prec *prec, int i) {
    tcd_cblk_enc *cblk = &prec->cblks.enc[i];
    cblk->numbps = band->numbps - static_cast<int>(rng() % (shape.max_zero_bitplanes + 1));
    // Zero passes is a wanted outcome: such a block is not included in any layer, and the decoder
    // has to leave it empty.
    const int passes = static_cast<int>(rng() % (shape.max_passes + 1));
    const std::vector<bool> ends = segment_ends(mode_switches, passes);
    int rate = 0;
    for (int p = 0; p < passes; ++p) {
      tcd_pass *pass = &cblk->passes[p];
      pass->len = static_cast<int>(rng() % (shape.max_pass_len + 1));
      // The final pass always ends a segment, even in the middle of a 10-pass bypass run, since no
      // later pass can close it.
      pass->term = ends[static_cast<size_t>(p)] || p == passes - 1;
      for (int b = 0; b < pass->len; ++b) cblk->data[rate + b] = static_cast<uint8_t>(rng());
      rate += pass->len;
      // The rate is cumulative and includes the pass itself, so passes[n - 1].rate is the byte
      // length of the first n passes. The layer lengths below and the comparison later both rely
      // on this.
      pass->rate = rate;
    }
    cblk->passes_coded = passes;
    int sent = 0;
    for (int l = 0; l < num_layers; ++l) {
      tcd_layer *layer = &cblk->layers[l];
      const int left = passes - sent;
      // An earlier layer takes anything from none to all of the remaining passes, and the last one
      // takes the rest, so the counts add up to passes. Seven passes over three layers may go out
      // as 3, 0 and 4.
      layer->pass_count = l == num_layers - 1 ? left : static_cast<int>(rng() % (left + 1));
      const int start = sent == 0 ? 0 : cblk->passes[sent - 1].rate;
      sent += layer->pass_count;
      // A layer's bytes are the difference of two cumulative rates. With rates 10, 25, 40 and
      // layers of 1 and 2 passes, the lengths are 10 and 30, and the second layer starts at byte
      // 10.
      layer->len = (sent == 0 ? 0 : cblk->passes[sent - 1].rate) - start;
      layer->data = cblk->data + start;
      layer->disto = layer->pass_count;
    }
  });
}

// Compares every decoded code-block with the passes of layers [0, layers) of
// its encoder twin: bit-planes, bytes and segment structure.
void expect_same_code_blocks(tcd_tile *encoded, tcd_tile *decoded, int layers, int mode_switches) {
  // The encoder blocks are flattened first, because the walk offers no way to step through two
  // trees at once.
  std::vector<tcd_cblk_enc *> sent;
  for_each_cblk(encoded, [&](tcd_band *, tcd_prec *prec, int i) { sent.push_back(&prec->cblks.enc[i]); });
  size_t next = 0;
  for_each_cblk(decoded, [&](tcd_band *, tcd_prec *prec, int i) {
    // A failed assertion in here leaves only the lambda, so the walk goes on with the next block
    // instead of ending the test.
    ASSERT_LT(next, sent.size());
    const tcd_cblk_enc *enc = sent[next++];
    const tcd_cblk_dec *dec = &prec->cblks.dec[i];
    int passes = 0;
    // Only the layers asked for are counted. After a read with a layer limit, the passes of higher
    // layers must not show up in the decoded block.
    for (int l = 0; l < layers; ++l) passes += enc->layers[l].pass_count;
    const int bytes = passes == 0 ? 0 : enc->passes[passes - 1].rate;
    int decoded_passes = 0;
    // A segment entry can exist without having received anything, for instance from a layer above
    // the limit. Its data pointer is then null and its passes do not count.
    for (int s = 0; s < dec->seg_count; ++s)
      if (dec->segs[s].data != nullptr) decoded_passes += dec->segs[s].pass_count;
    ASSERT_EQ(decoded_passes, passes) << "code-block " << next - 1;
    // Bit-planes are sent along with the first inclusion, so for a block that was never included
    // there is nothing further to compare.
    if (passes == 0) return;
    EXPECT_EQ(dec->numbps, enc->numbps);
    ASSERT_EQ(dec->len, bytes);
    const std::vector<bool> ends = segment_ends(mode_switches, passes);
    int pass = 0;
    for (int s = 0; s < dec->seg_count; ++s) {
      const tcd_seg &seg = dec->segs[s];
      if (seg.data == nullptr) continue;
      // The inner loop runs from first to just past the next segment end or to the last pass. With
      // bypass and 12 passes the first round stops at 10, because ends[9] is set, and the second
      // at 12.
      const int first = pass;
      while (pass < passes && !(pass > first && ends[static_cast<size_t>(pass - 1)])) ++pass;
      EXPECT_EQ(seg.pass_count, pass - first) << "segment " << s;
      const int start = first == 0 ? 0 : enc->passes[first - 1].rate;
      // The segment's bytes are those between the cumulative rates before its first pass and after
      // its last one.
      ASSERT_EQ(seg.len, enc->passes[pass - 1].rate - start);
      // A block without bytes leaves its segments without data, for tier-1 to pass over.
      ASSERT_EQ(*seg.data == nullptr, bytes == 0) << "segment " << s;
      if (seg.len > 0) {
        // seg.data points to a pointer to the bytes, and data_index is the segment's offset from
        // there, so both are needed to find where it starts.
        EXPECT_EQ(std::memcmp(*seg.data + seg.data_index, enc->data + start, static_cast<size_t>(seg.len)), 0)
            << "segment " << s;
      }
    }
  });
}

// Packet rows for one tile of the given number of rows; the tile's header ends
// before byte 0, so that positions count from the start of the tile data.
struct Index {
  tkw_codestream_info info{};
  tkw_tile_info tile{};
  std::vector<tkw_packet_info> rows;
  tkw_tile_part_info part{};

  // The info, tile and part structures point at each other and at rows inside this object, so an
  // Index must not be copied or moved once it is built.
  explicit Index(int row_count, int data_size) : rows(static_cast<size_t>(row_count)) {
    info.tiles = &tile;
    info.tw = info.th = 1;
    info.record_packets = 1;
    tile.packets = rows.data();
    // packet_count may grow past this capacity, so tests that look at every row have to ask for
    // enough of them; 200 is ample for the setups used here.
    tile.packet_capacity = row_count;
    tile.end_header = -1;
    tile.nbparts = 1;
    tile.tile_parts = &part;
    part.end_header = -1;
    // End positions are inclusive. Indexes meant for writing pass a size of 0, since the size is
    // not known yet.
    part.end_pos = data_size - 1;
  }
};

// An image of 19 by 13 samples is no multiple of the 4 by 4 blocks, so blocks at the borders are
// cut. The components have three and two resolutions, so the progressions must cope with a
// resolution that one of them lacks.
TileSetup round_trip_setup(tkw_prog_order order) {
  TileSetup setup;
  setup.x1 = 19;
  setup.y1 = 13;
  setup.num_layers = 3;
  setup.order = order;
  setup.coding_style = TKW_CSTY_PRECINCTS | TKW_CSTY_SOP | TKW_CSTY_EPH;
  setup.comps = {{1, 1, 3, {2, 2, 3}}, {2, 1, 2, {2, 3}}};
  return setup;
}

// A split of 0 writes the tile undivided; a letter names the progression level at which a new
// tile-part begins.
struct RoundTripCase {
  tkw_prog_order order;
  char split;
  int mode_switches;
  bool changes;
};

TEST(Tier2, WriteThenReadGivesBackEveryCodeBlock) {
  std::vector<RoundTripCase> cases;
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    const auto o = static_cast<tkw_prog_order>(order);
    cases.push_back({o, 0, 0, false});
    cases.push_back({o, 'R', TKW_MODE_BYPASS, false});
    cases.push_back({o, 'C', TKW_MODE_RESTART, true});
    // With both switches set, restart decides the segments, so this case makes sure that writer
    // and reader agree on that precedence.
    cases.push_back({o, 'L', TKW_MODE_BYPASS | TKW_MODE_RESTART, true});
  }
  std::mt19937 rng(7);
  int header_ff_bytes = 0;
  for (const RoundTripCase &c : cases) {
    SCOPED_TRACE(std::string(j2k_prog_order_name(c.order)) + " split " + (c.split ? c.split : '-') + " modes " +
                 std::to_string(c.mode_switches));
    TileSetup setup = round_trip_setup(c.order);
    // The last change spans all three layers, three resolutions and two components, so it has to
    // pick up exactly what the first two left over. A packet sent twice or not at all would upset
    // the comparison with the encoder.
    if (c.changes)
      setup.changes = {{0, 0, 1, 3, 2, TKW_PROG_RLCP}, {1, 0, 3, 3, 2, c.order}, {0, 0, 3, 3, 2, TKW_PROG_PCRL}};
    Tier2Tile tile(setup, c.mode_switches);
    fill_code_blocks(tile.encoder_tile(), setup.num_layers, c.mode_switches, rng);
    Index written(200, 0);
    std::vector<uint8_t> data = tile.write(c.split, &written.info);
    ASSERT_FALSE(data.empty());
    const int packets = written.info.packet_count;
    // Positions are inclusive, so the last packet has to end on the last byte written.
    EXPECT_EQ(written.rows[static_cast<size_t>(packets - 1)].end_pos, static_cast<int>(data.size()) - 1);
    for (int p = 0; p < packets; ++p) {
      const tkw_packet_info &row = written.rows[static_cast<size_t>(p)];
      // SOP with the running packet number, then the header, then EPH.
      ASSERT_EQ(data[row.start_pos], 0xFF);
      ASSERT_EQ(data[row.start_pos + 1], 0x91);
      // The SOP segment is six bytes long: marker, length 4, and the packet number with its high
      // byte first at offsets 4 and 5.
      EXPECT_EQ((data[row.start_pos + 4] << 8) | data[row.start_pos + 5], p);
      ASSERT_EQ(data[row.end_ph_pos - 1], 0xFF);
      ASSERT_EQ(data[row.end_ph_pos], 0x92);
      // The range leaves out the six SOP bytes and the two EPH bytes, since their 0xFF bytes
      // belong to markers and not to the bit-stuffed header.
      for (int i = row.start_pos + 6; i < row.end_ph_pos - 1; ++i) {
        if (data[i] != 0xFF) continue;
        ++header_ff_bytes;
        // After a byte 0xFF the next one carries only seven bits, its top bit being 0, so that no
        // header can imitate a marker. A header whose last byte is 0xFF therefore gets one more
        // byte.
        ASSERT_LT(i + 1, row.end_ph_pos - 1) << "a header never ends with 0xFF";
        EXPECT_LE(data[i + 1], 0x7F) << "byte after 0xFF in a header";
      }
    }
    Index read(200, static_cast<int>(data.size()));
    tcd_tile *decoded = tile.fresh_decoder_tile();
    // Packets carry no total length, so a single misread header shifts everything after it.
    // Consuming exactly all bytes is thus a strong check by itself.
    EXPECT_EQ(tile.read(data, decoded, &read.info), static_cast<int>(data.size()));
    expect_same_code_blocks(tile.encoder_tile(), decoded, setup.num_layers, c.mode_switches);
    ASSERT_EQ(read.info.packet_count, packets);
    for (int p = 0; p < packets; ++p) {
      EXPECT_EQ(read.rows[p].start_pos, written.rows[p].start_pos) << p;
      EXPECT_EQ(read.rows[p].end_ph_pos, written.rows[p].end_ph_pos) << p;
      EXPECT_EQ(read.rows[p].end_pos, written.rows[p].end_pos) << p;
    }
    EXPECT_EQ(read.part.num_packs, packets);
    EXPECT_TRUE(tile.log().errors.empty());
    EXPECT_TRUE(tile.log().warnings.empty());
  }
  // Without this count the stuffing checks above could pass simply because no header ever held a
  // 0xFF byte.
  EXPECT_GT(header_ff_bytes, 0) << "the headers should have met the stuffing rule";
}

// A tile-part count below the distinct windows (as a count taken from another
// order's letters gives) still writes every packet once, in decoder order.
TEST(Tier2, TooFewTilePartsStillCarryEveryPacket) {
  std::mt19937 rng(23);
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    for (const char split : {'L', 'R', 'C'}) {
      SCOPED_TRACE(std::string(j2k_prog_order_name(static_cast<tkw_prog_order>(order))) + " split " + split);
      TileSetup setup = round_trip_setup(static_cast<tkw_prog_order>(order));
      // The first change takes part of the tile in component order and the second spans all of it,
      // so the windows of the second partly hold packets that are already written.
      setup.changes = {{0, 0, 2, 2, 2, TKW_PROG_CPRL}, {0, 0, 3, 3, 2, static_cast<tkw_prog_order>(order)}};
      Tier2Tile tile(setup);
      fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
      // The last argument halves the tile-part counts, so the final tile-part of a change has to
      // carry the packets of the windows left over.
      std::vector<uint8_t> data = tile.write(split, nullptr, 1 << 20, nullptr, true);
      ASSERT_FALSE(data.empty());
      tcd_tile *decoded = tile.fresh_decoder_tile();
      EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size()));
      expect_same_code_blocks(tile.encoder_tile(), decoded, setup.num_layers, 0);
    }
  }
}

// Tile-parts lie apart in the codestream, behind their headers: the packet rows
// follow them, and a tile-part without data holds no packet.
TEST(Tier2, ReadIndexFollowsTheTileParts) {
  std::mt19937 rng(17);
  TileSetup setup = round_trip_setup(TKW_PROG_PCRL);
  Tier2Tile tile(setup);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
  Index written(200, 0);
  std::vector<int> sizes;
  std::vector<uint8_t> data = tile.write('C', &written.info, 1 << 20, &sizes);
  // Without an empty tile-part among the sizes, the rule that it holds no packet would go
  // untested.
  ASSERT_GT(std::count(sizes.begin(), sizes.end(), 0), 0) << "the case needs an empty tile-part";
  constexpr int HEADER_BYTES = 14;
  std::vector<tkw_tile_part_info> parts(sizes.size());
  std::vector<int> first_offset(sizes.size());
  int offset = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    // end_header is the last byte of a header, so data begins one byte later. With a first part of
    // 10 bytes, its data fills bytes 100 to 109, the next header ends at 123 and the next data
    // starts at 124.
    parts[k].end_header = k == 0 ? 99 : parts[k - 1].end_pos + HEADER_BYTES;
    parts[k].end_pos = parts[k].end_header + sizes[k];
    first_offset[k] = offset;
    offset += sizes[k];
  }
  // Maps an offset in the joined data to its place in the codestream, passing over finished and
  // empty tile-parts. With sizes 10, 0 and 5, offset 12 belongs to the third part, whose header
  // ends at 137, and maps to 137 + 1 + 2 = 140.
  const auto absolute = [&](int o) {
    size_t k = 0;
    while (k + 1 < sizes.size() && (o >= first_offset[k] + sizes[k] || sizes[k] == 0)) ++k;
    return parts[k].end_header + 1 + (o - first_offset[k]);
  };
  Index read(200, static_cast<int>(data.size()));
  // These lines replace the single tile-part set up by Index. The data handed to the reader stays
  // in one piece; only the index describes it as spread out.
  read.tile.end_header = parts[0].end_header;
  read.tile.nbparts = static_cast<int32_t>(parts.size());
  read.tile.tile_parts = parts.data();
  EXPECT_EQ(tile.read(data, tile.fresh_decoder_tile(), &read.info), static_cast<int>(data.size()));
  ASSERT_EQ(read.info.packet_count, written.info.packet_count);
  for (int p = 0; p < written.info.packet_count; ++p) {
    EXPECT_EQ(read.rows[p].start_pos, absolute(written.rows[p].start_pos)) << p;
    EXPECT_EQ(read.rows[p].end_pos, absolute(written.rows[p].end_pos)) << p;
    EXPECT_EQ(read.rows[p].end_ph_pos, absolute(written.rows[p].end_ph_pos)) << p;
  }
  int packets = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    int in_part = 0;
    for (int p = 0; p < written.info.packet_count; ++p) {
      const int o = written.rows[p].start_pos;
      // A packet belongs to the tile-part in which it starts. The size test keeps an empty part
      // from claiming anything.
      in_part += sizes[k] > 0 && o >= first_offset[k] && o < first_offset[k] + sizes[k];
    }
    // start_pack is the number of packets in all earlier parts, and this holds for an empty part
    // as well.
    EXPECT_EQ(parts[k].start_pack, packets) << "tile-part " << k;
    EXPECT_EQ(parts[k].num_packs, in_part) << "tile-part " << k;
    packets += in_part;
  }
}

// An index with fewer packet rows than the tile has packets gets its rows
// filled as a full index would and nothing written beyond them; the packets
// are still all written and read.
TEST(Tier2, PacketRowsStayWithinTheirCapacity) {
  std::mt19937 rng(29);
  TileSetup setup = round_trip_setup(TKW_PROG_LRCP);
  Tier2Tile tile(setup);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
  Index full(200, 0);
  const std::vector<uint8_t> data = tile.write('R', &full.info);
  // With five packets or fewer the index of 5 rows would not overflow, and the test would prove
  // nothing.
  ASSERT_GT(full.info.packet_count, 5);
  for (const int rows : {0, 5}) {
    SCOPED_TRACE(rows);
    Index written(rows, 0);
    std::vector<uint8_t> rewritten = tile.write('R', &written.info);
    EXPECT_EQ(rewritten, data);
    // packet_count goes on counting after the rows are full, so it tells how many packets there
    // are and not how many rows are valid.
    EXPECT_EQ(written.info.packet_count, full.info.packet_count);
    Index read(rows, static_cast<int>(data.size()));
    EXPECT_EQ(tile.read(rewritten, tile.fresh_decoder_tile(), &read.info), static_cast<int>(data.size()));
    EXPECT_EQ(read.info.packet_count, full.info.packet_count);
    for (int p = 0; p < rows; ++p) {
      EXPECT_EQ(written.rows[p].end_pos, full.rows[p].end_pos) << p;
      EXPECT_EQ(read.rows[p].start_pos, full.rows[p].start_pos) << p;
      EXPECT_EQ(read.rows[p].end_pos, full.rows[p].end_pos) << p;
    }
  }
}

TEST(Tier2, RateTrialCountsTheSameBytesAsTheFinalPass) {
  std::mt19937 rng(3);
  TileSetup setup = round_trip_setup(TKW_PROG_RPCL);
  Tier2Tile tile(setup);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
  std::vector<uint8_t> scratch(1 << 20);
  t2_coder *t2 = t2_create(tile.codec(), tile.params().image(), tile.params().cp());
  // The trial passes tile-part 0 of 1 and no index, and must arrive at the size of a real write
  // without being one.
  const int trial = t2_write_packets(t2, 0, tile.encoder_tile(), setup.num_layers, scratch.data(),
                                     static_cast<int>(scratch.size()), nullptr, 0, 3, 0, TKW_T2_RATE_TRIAL, 1);
  const int final_size = static_cast<int>(tile.write(0).size());
  EXPECT_EQ(trial, final_size);
  // One byte less than needed has to fail, which shows that the limit is compared exactly.
  EXPECT_EQ(t2_write_packets(t2, 0, tile.encoder_tile(), setup.num_layers, scratch.data(), final_size - 1, nullptr, 0,
                             3, 0, TKW_T2_RATE_TRIAL, 1),
            TCD_PACKETS_DO_NOT_FIT);
  // Now the buffer is large enough, but the limit per component is not. This comes last because
  // the changed limit stays in the parameters.
  tile.params().cp()->max_component_bytes = 1;
  EXPECT_EQ(t2_write_packets(t2, 0, tile.encoder_tile(), setup.num_layers, scratch.data(),
                             static_cast<int>(scratch.size()), nullptr, 0, 3, 0, TKW_T2_RATE_TRIAL, 1),
            TCD_PACKETS_DO_NOT_FIT);
  t2_destroy(t2);
}

TEST(Tier2, EveryLackOfRoomFailsThePacket) {
  std::mt19937 rng(5);
  TileSetup setup = round_trip_setup(TKW_PROG_LRCP);
  Tier2Tile tile(setup);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
  const size_t size = tile.write(0).size();
  // The step grows with the room: every size up to 8 is tried, then 10, 12, 14, 16, 19 and so on.
  // Small sizes, where markers and headers run out of room, are covered densely without writing
  // once for every byte.
  for (size_t room = 0; room < size; room += 1 + room / 8)
    EXPECT_TRUE(tile.write(0, nullptr, static_cast<int>(room)).empty());
}

// One code-block in one band, one component, one resolution: headers by hand.
struct SingleBlock {
  TileSetup setup;
  SingleBlock(int layers, int coding_style) {
    // The image is 4 by 4 samples, exactly one code-block, so each layer is one packet and its
    // header describes this block alone.
    setup.x1 = setup.y1 = 4;
    setup.num_layers = layers;
    setup.coding_style = coding_style;
    setup.comps = {{1, 1, 1, {}}};
  }
};

// Each accessor fits one kind of tree: this one is for encoder tiles, the next for decoder tiles.
tcd_cblk_enc *only_cblk(tcd_tile *tile) { return tile->comps[0].resolutions[0].bands[0].precincts[0].cblks.enc; }
tcd_cblk_dec *only_dec_cblk(tcd_tile *tile) { return tile->comps[0].resolutions[0].bands[0].precincts[0].cblks.dec; }

// Gives the code-block one contribution per layer: passes[l] passes of len bytes each.
void set_contributions(tcd_cblk_enc *cblk, int numbps, const std::vector<int> &passes, int len) {
  cblk->numbps = numbps;
  int total = 0;
  // Passes {2, 1} of 5 bytes give layers of 10 and 5 bytes, the second starting at byte 10, and
  // rates 5, 10 and 15. The vector should have one entry per layer, as layers beyond it are not
  // touched.
  for (size_t l = 0; l < passes.size(); ++l) {
    cblk->layers[l].pass_count = passes[l];
    cblk->layers[l].len = passes[l] * len;
    cblk->layers[l].data = cblk->data + total * len;
    for (int p = total; p < total + passes[l]; ++p) {
      cblk->passes[p].len = len;
      cblk->passes[p].rate = (p + 1) * len;
      cblk->passes[p].term = 0;
    }
    total += passes[l];
  }
  // Only the very last pass ends a segment, so the whole block is one segment unless the caller
  // sets other ends afterwards. Without passes there is nothing to mark.
  if (total > 0) cblk->passes[total - 1].term = 1;
}

struct HeaderCase {
  const char *name;
  std::vector<int> passes;  // per layer
  int len;                  // bytes per pass
  std::vector<uint8_t> expected;
};

TEST(Tier2, PacketHeadersBitByBit) {
  // Band of 34 bit-planes, code-block of 33: zero-bit-plane value 1, coded 0 1.
  const HeaderCase cases[] = {
      // 1 | incl 1 | zbp 01 | passes 0 | comma 0 | length 011 -> 1101 0001 1000 0000
      {"one pass of 3 bytes", {1}, 3, {0xD1, 0x80, 0, 0, 0}},
      // 1 | 1 | 01 | passes 10 | comma 1110 | 100 in 7 bits -> 1101 1011 1011 0010 0000 0000
      {"two passes of 50 bytes", {2}, 50, {0xDB, 0xB2, 0x00}},
      // Layer 0: 1 | inclusion 0. Layer 1: 1 | inclusion 1 | 01 | 0 | 0 | 001.
      {"first included in layer 1", {0, 1}, 1, {0x80, 0xD0, 0x80, 0}},
  };
  for (const HeaderCase &c : cases) {
    SingleBlock single(static_cast<int>(c.passes.size()), 0);
    Tier2Tile tile(single.setup);
    set_contributions(only_cblk(tile.encoder_tile()), 33, c.passes, c.len);
    std::vector<uint8_t> data = tile.write(0);
    // The expected bytes may be just the start of the output. Where they include body bytes these
    // are 0, because the block's buffer is zeroed when allocated and not filled here.
    ASSERT_GE(data.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(data[i], c.expected[i]) << c.name << " byte " << i;
    tcd_tile *decoded = tile.fresh_decoder_tile();
    EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size())) << c.name;
    expect_same_code_blocks(tile.encoder_tile(), decoded, static_cast<int>(c.passes.size()), 0);
  }
}

TEST(Tier2, PassCountsUseTheirCodewordLengths) {
  // Pass counts 1, 2, 5, 36, 37 and 100 take 1, 2, 4, 9, 16 and 16 bits.
  const int counts[] = {1, 2, 5, 36, 37, 100};
  const int bits[] = {1, 2, 4, 9, 16, 16};
  for (int i = 0; i < 6; ++i) {
    SingleBlock single(1, 0);
    Tier2Tile tile(single.setup);
    // All 34 bit-planes are present, so their zero count costs a single bit, and passes of 0 bytes
    // leave the output with nothing but the header.
    set_contributions(only_cblk(tile.encoder_tile()), 34, {counts[i]}, 0);
    std::vector<uint8_t> data = tile.write(0);
    // 1 + inclusion 1 + zero bit-planes 1 + passes + comma 0 + length in 3 + floorlog2(n) bits.
    int log2n = 0;
    while ((1 << (log2n + 1)) <= counts[i]) ++log2n;
    // Five passes take 3 + 4 + 1 + 3 + 2 = 13 bits, hence 2 bytes. For 36, 37 and 100 passes the
    // first byte is 0xFF and costs one stuffed bit, which the rounding absorbs: 21, 28 and 29 bits
    // still fit into 3, 4 and 4 bytes.
    const int header_bits = 3 + bits[i] + 1 + 3 + log2n;
    EXPECT_EQ(static_cast<int>(data.size()), (header_bits + 7) / 8) << counts[i];
    tcd_tile *decoded = tile.fresh_decoder_tile();
    EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size()));
    EXPECT_EQ(only_dec_cblk(decoded)->segs[0].pass_count, counts[i]);
  }
}

TEST(Tier2, SopCarriesThePacketNumberModulo65536) {
  SingleBlock single(3, TKW_CSTY_SOP);
  Tier2Tile tile(single.setup);
  set_contributions(only_cblk(tile.encoder_tile()), 33, {1, 1, 1}, 2);
  std::vector<uint8_t> data = tile.write(0);
  // The first packet takes 6 + 2 + 2 bytes, the second 6 + 1 + 2.
  const uint8_t third[] = {0xFF, 0x91, 0x00, 0x04, 0x00, 0x02};
  ASSERT_GT(data.size(), 25u);
  // The first two packets take 10 and 9 bytes, so the third SOP starts at byte 19.
  EXPECT_EQ(std::memcmp(&data[19], third, 6), 0);
  t2_coder *t2 = t2_create(tile.codec(), tile.params().image(), tile.params().cp());
  std::vector<uint8_t> out(64);
  // The packet writer is called directly here, because the fixture's write would set the number
  // back to 0.
  tile.encoder_tile()->packet_no = 65536;
  ASSERT_GT(t2_write_packets(t2, 0, tile.encoder_tile(), 3, out.data(), 64, nullptr, 0, 3, 0, TKW_T2_FINAL_PASS, 1), 0);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 0);
  t2_destroy(t2);
}

TEST(Tier2, EmptyPacketTakesSopHeaderByteAndEph) {
  SingleBlock single(1, TKW_CSTY_SOP | TKW_CSTY_EPH);
  Tier2Tile tile(single.setup);
  set_contributions(only_cblk(tile.encoder_tile()), 33, {0}, 0);
  // The writer announces every packet as non-empty: 1 then inclusion 0.
  std::vector<uint8_t> data = tile.write(0);
  const std::vector<uint8_t> written = {0xFF, 0x91, 0, 4, 0, 0, 0x80, 0xFF, 0x92};
  EXPECT_EQ(data, written);
  // An empty packet (first bit 0) in the tile data takes SOP, its byte and EPH.
  std::vector<uint8_t> empty = {0xFF, 0x91, 0, 4, 0, 0, 0x00, 0xFF, 0x92, 0xAA};
  // 6 bytes of SOP, 1 header byte and 2 of EPH make 9. The trailing 0xAA must stay unread.
  EXPECT_EQ(tile.read(empty, tile.fresh_decoder_tile()), 9);
  // With the header in PPM data it takes only the SOP bytes.
  uint8_t ppm[] = {0x00, 0xFF, 0x92};
  j2k_coding_params *cp = tile.params().cp();
  // With packed headers the header byte and its EPH come from the cursor, while the SOP stays in
  // the tile data. The reader moves the cursor and lowers the remaining count, so both have to be
  // set before each read.
  cp->ppm_on = 1;
  cp->ppm_cursor = ppm;
  cp->ppm_remaining = 3;
  std::vector<uint8_t> sop_only = {0xFF, 0x91, 0, 4, 0, 0, 0xAA};
  EXPECT_EQ(tile.read(sop_only, tile.fresh_decoder_tile()), 6);
  EXPECT_EQ(cp->ppm_remaining, 0);
  EXPECT_EQ(cp->ppm_cursor, ppm + 3);
}

TEST(Tier2, HeadersInPpmDataReadBackTheSameCodeBlocks) {
  std::mt19937 rng(11);
  TileSetup setup = round_trip_setup(TKW_PROG_RLCP);
  Tier2Tile tile(setup);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, 0, rng);
  Index written(200, 0);
  std::vector<uint8_t> data = tile.write(0, &written.info);
  // Move every header (with its EPH) out of the tile data into PPM bytes.
  std::vector<uint8_t> headers, bodies;
  for (int p = 0; p < written.info.packet_count; ++p) {
    const tkw_packet_info &row = written.rows[p];
    // The SOP stays with the body. end_ph_pos is the last byte of the EPH, so the header runs up
    // to and including it, and the body starts one byte later.
    bodies.insert(bodies.end(), data.begin() + row.start_pos, data.begin() + row.start_pos + 6);
    headers.insert(headers.end(), data.begin() + row.start_pos + 6, data.begin() + row.end_ph_pos + 1);
    bodies.insert(bodies.end(), data.begin() + row.end_ph_pos + 1, data.begin() + row.end_pos + 1);
  }
  j2k_coding_params *cp = tile.params().cp();
  cp->ppm_on = 1;
  // The cursor points into the vector, which must not change until the read is done.
  cp->ppm_cursor = headers.data();
  cp->ppm_remaining = static_cast<int32_t>(headers.size());
  tcd_tile *decoded = tile.fresh_decoder_tile();
  EXPECT_EQ(tile.read(bodies, decoded), static_cast<int>(bodies.size()));
  EXPECT_EQ(cp->ppm_remaining, 0);
  expect_same_code_blocks(tile.encoder_tile(), decoded, setup.num_layers, 0);
}

TEST(Tier2, SegmentsFollowTheModeSwitches) {
  struct Case {
    int mode_switches;
    int passes;
    std::vector<int> segments;
  };
  const Case cases[] = {
      {TKW_MODE_RESTART, 3, {1, 1, 1}},
      {TKW_MODE_BYPASS, 12, {10, 2}},
      {TKW_MODE_BYPASS, 16, {10, 2, 1, 2, 1}},
      {0, 20, {20}},
  };
  for (const Case &c : cases) {
    SingleBlock single(1, 0);
    Tier2Tile tile(single.setup, c.mode_switches);
    tcd_cblk_enc *cblk = only_cblk(tile.encoder_tile());
    set_contributions(cblk, 33, {c.passes}, 3);
    const std::vector<bool> ends = segment_ends(c.mode_switches, c.passes);
    // The ends set by set_contributions describe a single segment, so they are replaced by those
    // the mode switches ask for.
    for (int p = 0; p < c.passes; ++p) cblk->passes[p].term = ends[p] || p == c.passes - 1;
    std::vector<uint8_t> data = tile.write(0);
    tcd_tile *decoded = tile.fresh_decoder_tile();
    EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size()));
    const tcd_cblk_dec *dec = only_dec_cblk(decoded);
    ASSERT_EQ(dec->seg_count, static_cast<int>(c.segments.size())) << c.mode_switches;
    for (int s = 0; s < dec->seg_count; ++s) {
      EXPECT_EQ(dec->segs[s].pass_count, c.segments[s]);
      EXPECT_EQ(dec->segs[s].len, 3 * c.segments[s]);
    }
  }
}

TEST(Tier2, CodeBlockDataBeyond8192BytesIsKeptWhole) {
  SingleBlock single(2, 0);
  Tier2Tile tile(single.setup);
  tcd_cblk_enc *cblk = only_cblk(tile.encoder_tile());
  set_contributions(cblk, 33, {2, 2}, 2400);
  // A factor of 7 steps through all 256 byte values before repeating, so bytes that are shifted or
  // taken from the wrong piece show up in the comparison.
  for (int i = 0; i < 9600; ++i) cblk->data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> data = tile.write(0);
  tcd_tile *decoded = tile.fresh_decoder_tile();
  EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size()));
  // Two layers of 2 * 2400 bytes each have to be joined into 9600.
  EXPECT_EQ(only_dec_cblk(decoded)->len, 9600);
  expect_same_code_blocks(tile.encoder_tile(), decoded, 2, 0);
  EXPECT_TRUE(tile.log().warnings.empty());
}

// Where tier-1 will read a segment: in the tile data itself while its bytes
// came in one piece, in the block's own buffer once pieces had to be joined.
TEST(Tier2, SegmentsInOnePieceAreReadWhereTheyLieInTheTileData) {
  struct Case {
    const char *name;
    std::vector<int> passes;  // per layer
    bool in_tile_data;
  };
  const Case cases[] = {
      {"all passes in one packet", {3}, true},
      {"first included in the second packet", {0, 3}, true},
      {"one segment over two packets", {2, 1}, false},
      {"one segment over three packets", {1, 1, 1}, false},
  };
  for (const Case &c : cases) {
    SingleBlock single(static_cast<int>(c.passes.size()), 0);
    Tier2Tile tile(single.setup);
    tcd_cblk_enc *cblk = only_cblk(tile.encoder_tile());
    set_contributions(cblk, 33, c.passes, 5);
    for (int i = 0; i < 15; ++i) cblk->data[i] = static_cast<uint8_t>(0x31 + i);
    std::vector<uint8_t> data = tile.write(0);
    tcd_tile *decoded = tile.fresh_decoder_tile();
    ASSERT_EQ(tile.read(data, decoded), static_cast<int>(data.size())) << c.name;
    expect_same_code_blocks(tile.encoder_tile(), decoded, static_cast<int>(c.passes.size()), 0);
    const tcd_cblk_dec *dec = only_dec_cblk(decoded);
    ASSERT_EQ(dec->seg_count, 1) << c.name;
    // The addresses are compared as integers, since ordering pointers into different buffers has
    // no defined result in C++.
    const auto at = reinterpret_cast<uintptr_t>(*dec->segs[0].data + dec->segs[0].data_index);
    const auto tile_data = reinterpret_cast<uintptr_t>(data.data());
    EXPECT_EQ(at >= tile_data && at + 15 <= tile_data + data.size(), c.in_tile_data) << c.name;
  }
}

TEST(Tier2, LayerLimitKeepsOnlyTheLowerLayers) {
  std::mt19937 rng(13);
  for (const tkw_prog_order order : {TKW_PROG_LRCP, TKW_PROG_RLCP, TKW_PROG_PCRL}) {
    for (const int modes : {0, TKW_MODE_BYPASS, TKW_MODE_RESTART}) {
      SCOPED_TRACE(std::string(j2k_prog_order_name(order)) + " modes " + std::to_string(modes));
      TileSetup setup = round_trip_setup(order);
      Tier2Tile tile(setup, modes);
      // Up to 30 passes instead of 12, so that bypass blocks often go well beyond their first
      // segment of 10 and the layer limit can cut within later ones.
      fill_code_blocks(tile.encoder_tile(), setup.num_layers, modes, rng, {30, 20, 3});
      std::vector<uint8_t> data = tile.write(0);
      // The limit is set after the write, so the data holds all three layers and only the reader
      // is restricted.
      tile.params().cp()->max_layers = 1;
      tcd_tile *decoded = tile.fresh_decoder_tile();
      // Packets above the limit are passed over, so that every packet below it is read in place.
      EXPECT_EQ(tile.read(data, decoded), static_cast<int>(data.size()));
      expect_same_code_blocks(tile.encoder_tile(), decoded, 1, modes);
    }
  }
}

TEST(Tier2, BadHeadersFailThePacket) {
  SingleBlock single(1, 0);
  struct Case {
    const char *name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      // 1, inclusion 1, then zero bits only: more zero bit-planes than the band has.
      {"zero bit-planes beyond the band", {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // 1 1 | zbp 1 | one pass 0 | 30 and more comma bits: more than 32 length bits.
      {"length bits beyond 32", {0xEF, 0xFF, 0x7F, 0xFF, 0x7F, 0x00}},
      // 1 1 | zbp 1 | 164 passes: more than a code-block of 34 bit-planes has.
      {"more passes than bit-planes", {0xFF, 0x7F, 0xF0, 0x00, 0x00}},
      // 1 1 | 1 | 0 | 0 | 111: one pass of 7 bytes announced, 2 there.
      {"segment beyond the data", {0xE7, 0x80, 0x01, 0x02}},
      // 8 comma bits and an 11-bit length of ones: the header ends with FF, its stuffed byte is missing.
      {"missing stuffed byte", {0xEF, 0xF7, 0xFF}},
  };
  for (const Case &c : cases) {
    // Each case gets its own fixture. The encoder blocks stay unfilled, because the bytes to read
    // are given by hand.
    Tier2Tile tile(single.setup);
    std::vector<uint8_t> data = c.data;
    EXPECT_EQ(tile.read(data, tile.fresh_decoder_tile()), TCD_PACKETS_DO_NOT_FIT) << c.name;
  }
}

TEST(Tier2, MissingMarkers) {
  SingleBlock single(1, TKW_CSTY_SOP | TKW_CSTY_EPH);
  Tier2Tile tile(single.setup);
  set_contributions(only_cblk(tile.encoder_tile()), 33, {1}, 2);
  const std::vector<uint8_t> good = tile.write(0);
  // Without its SOP the packet is read at the same byte, with a warning.
  std::vector<uint8_t> no_sop(good.begin() + 6, good.end());
  tcd_tile *decoded = tile.fresh_decoder_tile();
  EXPECT_EQ(tile.read(no_sop, decoded), static_cast<int>(no_sop.size()));
  ASSERT_EQ(tile.log().warnings.size(), 1u);
  EXPECT_EQ(tile.log().warnings[0], "Expected SOP marker\n");
  expect_same_code_blocks(tile.encoder_tile(), decoded, 1, 0);
  // A non-empty packet without its EPH fails.
  std::vector<uint8_t> no_eph = good;
  // The packet ends with 2 body bytes, so the third byte from the end is the second byte of the
  // EPH.
  no_eph[good.size() - 3] = 0x00;
  EXPECT_EQ(tile.read(no_eph, tile.fresh_decoder_tile()), TCD_PACKETS_DO_NOT_FIT);
  ASSERT_EQ(tile.log().errors.size(), 1u);
  EXPECT_EQ(tile.log().errors[0], "Expected EPH marker\n");
  // A lone FF at the very end is not an SOP or EPH to compare with.
  std::vector<uint8_t> lone = {0xFF};
  // The single byte fails as a packet header instead: its leading ones announce a contribution
  // that the data cannot supply.
  EXPECT_EQ(tile.read(lone, tile.fresh_decoder_tile()), TCD_PACKETS_DO_NOT_FIT);
}

// Every allocation of a read or a write may fail: the run then fails, never
// with a partial result reported as success.
TEST(Tier2, FailedAllocationsFailTheRun) {
  std::mt19937 rng(19);
  TileSetup setup = round_trip_setup(TKW_PROG_CPRL);
  Tier2Tile tile(setup, TKW_MODE_RESTART);
  fill_code_blocks(tile.encoder_tile(), setup.num_layers, TKW_MODE_RESTART, rng);
  const std::vector<uint8_t> good = tile.write(0);
  // Each round allows one more allocation to succeed, so the failure moves through every
  // allocation of the write until none is left to hit. The bound of 1000 keeps a write that never
  // succeeds from looping forever.
  for (int successes = 0;; ++successes) {
    platform_fail_allocation_after(successes);
    const bool written = tile.write(0) == good;
    // Normal allocation has to return before anything else runs, or the failure would strike
    // outside the call under test.
    platform_fail_allocation_after(-1);
    if (written) break;
    ASSERT_LT(successes, 1000);
  }
  bool out_of_memory_reported = false;
  for (int successes = 0;; ++successes) {
    std::vector<uint8_t> data = good;
    // The decoder tree is built before the failure is armed, so that only allocations made by the
    // read itself can fail.
    tcd_tile *decoded = tile.fresh_decoder_tile();
    platform_fail_allocation_after(successes);
    const int n = tile.read(data, decoded);
    platform_fail_allocation_after(-1);
    // The log gathers messages over all rounds, so this asks that a failure is reported at some
    // point, not in each round.
    out_of_memory_reported = out_of_memory_reported || !tile.log().errors.empty();
    // The first round that does not report failure has to be complete, in size as well as in
    // content.
    if (n != TCD_PACKETS_DO_NOT_FIT) {
      EXPECT_EQ(n, static_cast<int>(good.size()));
      expect_same_code_blocks(tile.encoder_tile(), decoded, setup.num_layers, TKW_MODE_RESTART);
      break;
    }
    ASSERT_LT(successes, 100000);
  }
  EXPECT_TRUE(out_of_memory_reported);
}

// Random bytes in packet headers: every read ends, with a result or a failure.
TEST(Tier2, MutatedHeadersFailWithoutFaults) {
  std::mt19937 rng(2024);
  int failures = 0, reads = 0;
  for (const int style : {TKW_CSTY_PRECINCTS, TKW_CSTY_PRECINCTS | TKW_CSTY_SOP | TKW_CSTY_EPH}) {
    for (const int modes : {0, TKW_MODE_BYPASS, TKW_MODE_RESTART}) {
      TileSetup setup = round_trip_setup(TKW_PROG_LRCP);
      setup.coding_style = style;
      Tier2Tile tile(setup, modes);
      fill_code_blocks(tile.encoder_tile(), setup.num_layers, modes, rng);
      Index written(200, 0);
      const std::vector<uint8_t> good = tile.write(0, &written.info);
      for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> data = good;
        const int mutations = 1 + static_cast<int>(rng() % 4);
        for (int m = 0; m < mutations; ++m) {
          const tkw_packet_info &row = written.rows[rng() % static_cast<unsigned>(written.info.packet_count)];
          // The span runs from the first byte of the packet to the last of its header, so SOP and
          // EPH bytes can be hit too where they are used. Body bytes are left alone, as tier-2
          // only passes them on.
          const int span = row.end_ph_pos - row.start_pos + 1;
          data[static_cast<size_t>(row.start_pos + static_cast<int>(rng() % static_cast<unsigned>(span)))] =
              static_cast<uint8_t>(rng());
        }
        // Every tenth trial also cuts the data at a random length, possibly 0, so that headers and
        // bodies run out in odd places.
        if (trial % 10 == 0) data.resize(rng() % data.size());
        // Every seventh trial reads under a limit of two layers, so that passing over packets
        // meets damaged headers as well. The others set it back to 0.
        tile.params().cp()->max_layers = trial % 7 == 0 ? 2 : 0;
        const int n = tile.read(data, tile.fresh_decoder_tile());
        ++reads;
        if (n == TCD_PACKETS_DO_NOT_FIT) {
          ++failures;
        } else {
          EXPECT_GE(n, 0);
          EXPECT_LE(n, static_cast<int>(data.size()));
        }
      }
    }
  }
  // Of the 1800 reads more than 180 have to fail, or the mutations are too mild to test anything,
  // and at least one has to succeed, or the reader may be refusing everything.
  EXPECT_GT(failures, reads / 10);
  EXPECT_LT(failures, reads);
}

}  // namespace
