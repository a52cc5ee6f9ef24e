// The optimised build libqsipcobj_o: the same classes without the checked build's reports.
#include <gtest/gtest.h>

#include <string>

#include "objtest.h"

namespace {

using OptimisedObjTest = objtest::ObjTest;

TEST_F(OptimisedObjTest, TheOptimisedBuildReportsNothing) {
  qstest::OutputCapture out;
  T_IPC_CONN raw = TipcConnCreate();
  {
    TipcDecnetServer wrapping(raw, T_FALSE);
    EXPECT_FALSE(wrapping.status);
    EXPECT_EQ(wrapping.Accept(), nullptr);
  }
  TipcConnDestroy(raw);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(objtest::kPlain));
  {
    TipcMsg held(msg);
    TipcMsgDestroy(msg);
    TipcMsgDestroy(msg);
  }
  EXPECT_EQ(out.text().find("Internal validation"), std::string::npos) << out.text();
  // The classes work as in the checked build.
  TipcMsg m = objtest::int_msg(objtest::kPlain, 5);
  EXPECT_EQ(objtest::first_int(m), 5);
  EXPECT_EQ(m.RefCount(), 1);
}

}  // namespace
