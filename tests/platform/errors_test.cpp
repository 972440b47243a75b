#include "vorbix/platform/errors.hpp"

#include <gtest/gtest.h>

TEST(Errors, KindIsCarried) {
  vorbix::ValueError e("bad");
  EXPECT_EQ(e.kind(), "ValueError");
  EXPECT_STREQ(e.what(), "bad");
}
