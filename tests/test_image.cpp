/*
 * Creates and destroys images through the library and checks their starting values, who owns the
 * ICC profile, and how a half-built image is unwound. The failure test sets the platform's
 * allocation counter and captures stderr around one create call. That counter setting outlasts the
 * call, so it goes back to -1 before anything else allocates.
 */
#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tarnwick.h"
#include "test_support.h"

TEST(Image, NewImageHasZeroPlanesAndZeroArea) {
  tkw_image *image = make_test_image(3, 4, 3, 8);
  ASSERT_NE(image, nullptr);
  // make_test_image sets the area; a bare create leaves it at 0.
  tkw_image_comp_params params{1, 1, 4, 3, 0, 0, 8, 8, 0};
  tkw_image *bare = tkw_create_image(1, &params, TKW_COLOR_SPACE_GRAY);
  ASSERT_NE(bare, nullptr);
  // The OR is 0 only when all four coordinates are 0.
  EXPECT_EQ(bare->x0 | bare->y0 | bare->x1 | bare->y1, 0);
  EXPECT_EQ(bare->color_space, TKW_COLOR_SPACE_GRAY);
  EXPECT_EQ(image->numcomps, 3);
  for (int c = 0; c < 3; ++c) {
    const tkw_image_comp &comp = image->components[c];
    EXPECT_EQ(comp.width, 4);
    EXPECT_EQ(comp.precision, 8);
    EXPECT_EQ(comp.resolutions_decoded, 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(comp.samples[i], 0);
  }
  tkw_destroy_image(image);
  tkw_destroy_image(bare);
  tkw_destroy_image(nullptr);
}

TEST(Image, DestroyLeavesTheIccProfile) {
  tkw_image *image = make_test_image(1, 2, 2, 8);
  ASSERT_NE(image, nullptr);
  // The block comes from the platform allocator, so DosQueryMem can tell after the destroy whether
  // it still exists. It stays the test's to free.
  auto *profile = static_cast<uint8_t *>(qrlmem_malloc(32));
  image->icc_profile = profile;
  image->icc_profile_length = 32;
  tkw_destroy_image(image);
  uint32_t size = 1, flags = 0;
  EXPECT_EQ(DosQueryMem(profile, &size, &flags), NO_ERROR);
  qrlmem_free(profile);
}

// Allocation order: record, component array, then one plane per component.
TEST(Image, FailedAllocationUnwindsAndPrintsOnce) {
  struct Case {
    const char *name;
    // Allocations that succeed before one fails: 4 lets the record, the array and two planes
    // through, so the third plane fails. With -1 no failure is injected, and the 65536 x 65536
    // size must itself be refused.
    int successes_before_failure;
    int width;
  };
  const Case cases[] = {
      {"record", 0, 4},
      {"component array", 1, 4},
      {"third plane", 4, 4},
      {"plane above the platform's limit", -1, 1 << 16},
  };
  tkw_image_comp_params params[3];
  for (const Case &c : cases) {
    for (auto &p : params) p = tkw_image_comp_params{1, 1, c.width, c.width, 0, 0, 8, 8, 0};
    platform_fail_allocation_after(c.successes_before_failure);
    testing::internal::CaptureStderr();
    tkw_image *image = tkw_create_image(3, params, TKW_COLOR_SPACE_SRGB);
    const std::string printed = testing::internal::GetCapturedStderr();
    platform_fail_allocation_after(-1);
    EXPECT_EQ(image, nullptr) << c.name;
    // A failed record allocation returns without a message.
    EXPECT_EQ(printed, c.successes_before_failure == 0 ? "" : "Unable to allocate memory for image.\n") << c.name;
  }
}
