#include <gtest/gtest.h>

#include <vector>

#include "j2k.h"
#include "platform/os2.h"
#include "tarnwick.h"

namespace {

struct Index : testing::Test {
  tkw_codestream_info info{};
  void TearDown() override { tkw_free_codestream_info(&info); }
};

}  // namespace

TEST_F(Index, CodestreamListGrowsByHundredAndKeepsEveryRow) {
  for (int i = 0; i < 250; ++i) j2k_index_add_marker(&info, J2K_MS_SOT, i * 10, 12 + i);
  EXPECT_EQ(info.marker_count, 250);
  EXPECT_EQ(info.marker_capacity, 300);
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(info.markers[i].start_pos, i * 10);
    ASSERT_EQ(info.markers[i].length, 12 + i);
    ASSERT_EQ(info.markers[i].type, J2K_MS_SOT);
  }
  j2k_index_add_marker(nullptr, J2K_MS_SOT, 0, 0);
}

TEST_F(Index, FailedGrowthKeepsTheOldRows) {
  for (int i = 0; i < 100; ++i) j2k_index_add_marker(&info, J2K_MS_SOD, i, 2);
  platform_fail_allocation_after(0);
  j2k_index_add_marker(&info, J2K_MS_EOC, 1000, 2);
  platform_fail_allocation_after(-1);
  EXPECT_EQ(info.marker_count, 100);
  EXPECT_EQ(info.marker_capacity, 100);
  EXPECT_EQ(info.markers[99].start_pos, 99);
  j2k_index_add_marker(&info, J2K_MS_EOC, 1000, 2);
  EXPECT_EQ(info.marker_count, 101);
  EXPECT_EQ(info.markers[100].type, J2K_MS_EOC);
}

TEST_F(Index, TileListStartsAtTenAndGrowsByHundred) {
  info.tw = 2;
  info.th = 2;
  info.tiles = static_cast<tkw_tile_info *>(qrlmem_calloc(4, sizeof(tkw_tile_info)));
  for (int i = 0; i < 11; ++i) j2k_index_add_tile_marker(3, &info, J2K_MS_SOT, i, 10);
  EXPECT_EQ(info.tiles[3].marker_count, 11);
  EXPECT_EQ(info.tiles[3].marker_capacity, 110);
  EXPECT_EQ(info.tiles[3].markers[10].start_pos, 10);
  EXPECT_EQ(info.tiles[0].marker_count, 0);
  // Tiles outside the grid, or an index without tile rows, are ignored.
  j2k_index_add_tile_marker(4, &info, J2K_MS_SOT, 0, 10);
  j2k_index_add_tile_marker(-1, &info, J2K_MS_SOT, 0, 10);
  tkw_codestream_info empty{};
  empty.tw = empty.th = 1;
  j2k_index_add_tile_marker(0, &empty, J2K_MS_SOT, 0, 10);
  j2k_index_add_tile_marker(0, nullptr, J2K_MS_SOT, 0, 10);
  EXPECT_EQ(empty.marker_count, 0);
}

namespace {

// One tile in two tile-parts as the encoder reports them: the first from 100
// (data at 114) with packets of 10 and 5 bytes, the second from 129 (data at
// 143) with one of 7 bytes.
void report_two_tile_parts(tkw_codestream_info *info) {
  info->tw = info->th = 1;
  info->tiles = static_cast<tkw_tile_info *>(qrlmem_calloc(1, sizeof(tkw_tile_info)));
  ASSERT_TRUE(j2k_index_plan_tile_parts(info, 0, 2));
  ASSERT_TRUE(j2k_index_tile_start(info, 0, 100));
  j2k_index_tile_part_start(info, 0, 0, 100);
  j2k_index_add_tile_marker(0, info, J2K_MS_SOT, 102, 10);
  j2k_index_tile_part_data(info, 0, 0, 114);
  ASSERT_TRUE(j2k_index_reserve_packets(info, 0, 4));
  j2k_index_record_packets(info);
  const int32_t packets[][2] = {{3, 10}, {2, 5}};
  for (const auto &packet : packets) {
    j2k_index_packet_header_end(info, 0, packet[0]);
    j2k_index_packet_written(info, 0, packet[1], true);
  }
  j2k_index_tile_part_end(info, 0, 0, 129);
  j2k_index_tile_part_start(info, 0, 1, 129);
  j2k_index_add_marker(info, J2K_MS_SOT, 129, 12);
  j2k_index_tile_part_data(info, 0, 1, 143);
  j2k_index_packet_header_end(info, 0, 1);
  j2k_index_packet_written(info, 0, 7, true);
  j2k_index_tile_part_end(info, 0, 1, 150);
  j2k_index_tile_end(info, 0, 150);
  info->codestream_size = 152;
}

// Every position of the reported tile, in one list to compare at once.
std::vector<int32_t> positions(const tkw_codestream_info &info) {
  const tkw_tile_info &tile = info.tiles[0];
  std::vector<int32_t> all = {tile.start_pos, tile.end_header, tile.end_pos};
  for (int part = 0; part < tile.nbparts; ++part) {
    const tkw_tile_part_info &row = tile.tile_parts[part];
    all.insert(all.end(), {row.start_pos, row.end_header, row.end_pos, row.start_pack, row.num_packs});
  }
  for (int p = 0; p < 3; ++p)
    all.insert(all.end(), {tile.packets[p].start_pos, tile.packets[p].end_ph_pos, tile.packets[p].end_pos});
  all.insert(all.end(), {tile.markers[0].start_pos, info.markers[0].start_pos, info.codestream_size});
  return all;
}

}  // namespace

TEST_F(Index, ReportedEventsBecomeTileTilePartAndPacketRows) {
  report_two_tile_parts(&info);
  EXPECT_EQ(positions(info), (std::vector<int32_t>{
                                 100, 113, 149,                 // tile
                                 100, 113, 128, 0, 2,           // first tile-part, packets 0 and 1
                                 129, 142, 149, 2, 1,           // second tile-part, packet 2
                                 114, 116, 123, 124, 125, 128,  // packets of the first tile-part
                                 143, 143, 149,                 // the second's packet starts at its data
                                 102, 129, 152}));              // tile SOT, main SOT, codestream size
  EXPECT_EQ(info.packet_count, 3);
}

TEST_F(Index, ShiftMovesEveryPositionAtOrAfterAnInsertion) {
  report_two_tile_parts(&info);
  const j2k_index_insertion insertions[] = {{129, 6}, {143, 4}};
  ASSERT_EQ(j2k_index_shift_positions(&info, insertions, 2), 1);
  EXPECT_EQ(positions(info), (std::vector<int32_t>{
                                 100, 113, 159,                 // the tile ends after both insertions
                                 100, 113, 128, 0, 2,           // before 129: unmoved; counts never move
                                 135, 148, 159, 2, 1,           // 129 and 142 move by 6, 149 by 10
                                 114, 116, 123, 124, 125, 128,  //
                                 153, 153, 159,                 //
                                 102, 135, 162}));              // markers move too; the size grows by 10
  EXPECT_EQ(j2k_index_shift_positions(nullptr, insertions, 2), 1);
}
