// Resolution between kit processes through the real server's subject table: masks with
// wildcards, a leading "/", other letter case, nothing matching, and a default prefix other
// than "/"; sending to the first process found.
#include <cstring>

#include "kitproc.h"

namespace {

struct Found {
  std::string name, application, host, domain, resource;
  bool operator==(const Found &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Found &f) {
  return out << f.name << " [" << f.application << "|" << f.host << "|" << f.domain << "|" << f.resource << "]";
}

// The records of a resolution result; a count that does not fit the records is a failure.
std::vector<Found> records(T_IPC_MSG result) {
  std::vector<Found> out;
  T_INT4 count = -1;
  EXPECT_TRUE(TipcMsgNextInt4(result, &count));
  for (T_INT4 i = 0; i < count; ++i) {
    T_PTR data = nullptr;
    T_INT4 size = 0;
    if (!TipcMsgNextBinary(result, &data, &size) || size != static_cast<T_INT4>(sizeof(T_OVM_MASK))) {
      ADD_FAILURE() << "record " << i;
      break;
    }
    T_OVM_MASK r;
    std::memcpy(&r, data, sizeof r);
    out.push_back({TovExtractSubjectName(&r), r.application, r.host, r.domain, r.resource});
  }
  return out;
}

class ResolveTest : public ovmtest::KitTest {
 protected:
  // Three kit processes and this one, all with the prefix given.
  void start_kits(const std::vector<std::string> &commands = {}) {
    write_own_commands(commands);
    TutOptionSetStr(TutOptionLookup("unique_subject"), "_resolver_1");
    ASSERT_EQ(TovInit("resolver", "main"), 0);
    ASSERT_TRUE(kit("a1", "nodea", commands).start("plain", "alpha", "r1"));
    ASSERT_TRUE(kit("a2", "NodeB", commands).start("plain", "alpha", "r2"));
    ASSERT_TRUE(kit("b1", "nodea", commands).start("plain", "beta", "r1"));
  }
  void TearDown() override {
    TovTerm();
    TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/");
    ovmtest::KitTest::TearDown();
  }
};

TEST_F(ResolveTest, MaskTable) {
  start_kits();
  const Found a1{"/ov_alpha://nodea/r1", "alpha", "nodea", "", "r1"};
  const Found a2{"/ov_alpha://NodeB/r2", "alpha", "NodeB", "", "r2"};
  const Found b1{"/ov_beta://nodea/r1", "beta", "nodea", "", "r1"};
  struct Case {
    const char *mask;
    std::vector<Found> want;
  } cases[] = {
      {"ov_alpha://*/*", {a2, a1}},  // in the server's order
      {"/ov_alpha://*/*", {a2, a1}},
      {"OV_ALPHA://NODEB/R2", {a2}},
      {"ov_*://nodea/r1", {a1, b1}},
      {"ov_*://*/r1", {a1, b1}},
      {"ov_gamma://*/*", {}},
      {"ov_alpha://nodea", {a1}},  // whatever follows the mask
      {"ov_alpha://nodec/*", {}},
  };
  for (const Case &c : cases) {
    T_IPC_MSG result = TovResolve(c.mask);
    ASSERT_NE(result, nullptr) << c.mask;
    EXPECT_EQ(records(result), c.want) << c.mask;
    TipcMsgDestroy(result);
  }
  T_STR mask = TovBuildResolveMask("alpha", nullptr, "", "r2");
  T_IPC_MSG result = TovResolve(mask);
  T_FREE(mask, "mask");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(records(result), std::vector<Found>{a2});
  TipcMsgDestroy(result);
  EXPECT_EQ(TovResolve(nullptr), nullptr);
}

TEST_F(ResolveTest, WriteToOneSendsToTheFirstFoundOrNothing) {
  start_kits();
  ovmtest::KitProcess &a1 = *kits_[0];
  ovmtest::KitProcess &b1 = *kits_[2];
  T_IPC_MT info = TipcMtLookupByNum(T_MT_INFO);
  EXPECT_TRUE(TovSrvMsgWriteToOne("ov_*://nodea/r1", info, T_TRUE, T_IPC_FT_STR, "first only", nullptr));
  TipcSrvFlush();
  const std::string me = TipcSubjectGetUnique();
  EXPECT_TRUE(a1.wait_for("got -40 \"first only\" from " + me)) << a1.output();
  EXPECT_FALSE(TovSrvMsgWriteToOne("ov_gamma://*/*", info, T_TRUE, T_IPC_FT_STR, "nobody", nullptr));
  // A last message to the second process shows that the first one was all it got.
  EXPECT_TRUE(TovSrvMsgWriteToOne("ov_beta://*/*", info, T_TRUE, T_IPC_FT_STR, "last", nullptr));
  TipcSrvFlush();
  EXPECT_TRUE(b1.wait_for("got -40 \"last\"")) << b1.output();
  EXPECT_EQ(b1.output().find("first only"), std::string::npos);
  EXPECT_EQ(b1.output().find("nobody"), std::string::npos);
}

TEST_F(ResolveTest, AnotherDefaultPrefix) {
  start_kits({"setopt default_subject_prefix /p"});
  T_IPC_MSG result = TovResolve("ov_alpha://nodea/*");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(records(result), (std::vector<Found>{{"/p/ov_alpha://nodea/r1", "alpha", "nodea", "", "r1"}}));
  TipcMsgDestroy(result);
}

}  // namespace
