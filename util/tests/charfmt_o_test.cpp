// The optimised library always takes 437 as the default character format.
#include "qstest.h"

namespace {

class CharFmtOptimisedTest : public qstest::QsTest {};

TEST_F(CharFmtOptimisedTest, DefaultIsAlways437) {
  setenv("CHAR_FORMAT_DEFAULT", "850", 1);
  setenv("CHAR_FORMAT_DEFAULT_TEST", "1", 1);
  EXPECT_EQ(TutGetCharFormatSystemDefault(), 437);
  EXPECT_EQ(TutGetCharFormat(), 437);
}

}  // namespace
