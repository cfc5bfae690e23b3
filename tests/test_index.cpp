#include <gtest/gtest.h>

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
