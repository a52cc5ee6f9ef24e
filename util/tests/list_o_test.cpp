// The containers in the build without checks: no argument tests, otherwise the same behaviour.
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

class ListOptimisedTest : public QsTest {};

TEST_F(ListOptimisedTest, PreconditionsAreNotTested) {
  int item = 1;
  T_PTR_QUEUE q = {nullptr, nullptr};
  EXPECT_EQ(TutPqDelete(&q, &item), nullptr);  // the checked build stops here
  EXPECT_EQ(T_PQ_FRONT(&q), nullptr);

  OutputCapture out;
  struct {
    T_LIST_STRUCT *next;
  } node = {nullptr};
  EXPECT_EQ(TutListPos(nullptr, &node), -1);
  EXPECT_NE(out.text().find("TutListPos: element "), std::string::npos);
}

}  // namespace
