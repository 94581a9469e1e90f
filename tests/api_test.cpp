/*
 * Checks, without a unit, the version text and that opening an unusable port gives a null handle.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Kavro_DLL.h"

TEST(Version, WritesExactlySixteenBytesWhateverTheFirstArgument) {
  for (void *first : {static_cast<void *>(nullptr), reinterpret_cast<void *>(0x1234)}) {
    char buffer[32];
    std::memset(buffer, 0x7E, sizeof buffer);
    EXPECT_EQ(Kavro_GetSysVerion(first, buffer), KV_OK);
    // The text has 15 characters, so the NUL is the sixteenth byte; the 0x7E fill must survive
    // from index 16 on.
    EXPECT_EQ(std::memcmp(buffer, "Kavro_DLL_V3.05\0", 16), 0);
    for (size_t i = 16; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], 0x7E) << i;
  }
}

TEST(OpenOperations, RejectUnsupportedRatesAndMissingPorts) {
  EXPECT_EQ(Kavro_CommOpen("/dev/does-not-exist"), nullptr);
  EXPECT_EQ(Kavro_CommOpenWithBaud("/dev/does-not-exist", 9600), nullptr);
  EXPECT_EQ(Kavro_CommOpen("/dev/null"), nullptr); // not a serial line
}
