#include <gtest/gtest.h>

#include <cstring>

#include "platform/os2.h"
#include "qrlmem.h"

TEST(Memory, CallocGivesZeroedBlock) {
  auto *block = static_cast<uint8_t *>(qrlmem_calloc(3, 5));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(block[i], 0);
  qrlmem_free(block);
}
