// The server-internal message types.
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

class SrvMtTest : public qstest::QsTest {};

// The grammar's element types in order (a group's members in braces).
std::string describe(const IpcGrammarEl *list) {
  // An empty list gives an empty string, which is what srv_end_of_init expects. A group adds its
  // own type name and then its members by a recursive call, so a group of str and str_array reads
  // "group { str str_array }".
  std::string out;
  for (const IpcGrammarEl *el = list; el != nullptr; el = el->next) {
    T_STR name = nullptr;
    // A non-fatal check, since gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(TipcFtToStr(static_cast<T_IPC_FT>(el->type), &name));
    if (!out.empty()) out += ' ';
    out += name;
    if (el->members != nullptr) out += " { " + describe(el->members) + " }";
  }
  return out;
}

TEST_F(SrvMtTest, AllNineteenTypesAreRegisteredOnceByNameAndNumber) {
  ASSERT_TRUE(TsrvInitMt());
  struct Case {
    T_INT4 num;
    const char *name;
    const char *elements;
  };
  // The numbers run from -300 down to -318 without a gap and are written out, so a type registered
  // under another number fails its row.
  const Case cases[] = {
      {-300, "srv_connect_result", "str str_array group { str str_array }"},
      {-301, "srv_connect_call", "str str_array"},
      {-302, "srv_server_create", "id id id int4 id str int2 str_array"},
      {-303, "srv_conn_create", "id id str"},
      {-304, "srv_conn_destroy", "id id str"},
      {-305, "srv_server_subject_set_subscribe", "id id str bool"},
      {-306, "srv_gmd_ack", "int4"},
      {-307, "gmd_srv_init", "str str str"},
      {-308, "_srv_gmd_init_result", "int4 group { str int4 }"},
      {-309, "_srv_gmd_init_add_result", "str str str int4"},
      {-310, "_gmd_srv_init_delete_result", "str str int4"},
      {-311, "gmd_srv_delete_init", "str str"},
      {-312, "_srv_unique_subject_check_call_67", "str bool"},
      {-313, "srv_unique_subject_check_result", "bool"},
      {-314, "srv_server_prime",
       "str_array str_array str_array int4_array str_array str_array int2_array str_array str_array str_array "
       "str_array str_array str_array str_array"},
      {-315, "srv_end_of_init", ""},
      {-316, "srv_gmd_client_subject_set_subscribe", "str str str_array int2_array int2_array int2_array int2_array"},
      {-317, "srv_gmd_client_status", "str str int4 int4"},
      {-318, "srv_unique_subject_check_call", "str str str str int4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MT by_num = TipcMtLookupByNum(c.num);
    // Checked for null first because the lines below read its name and grammar.
    ASSERT_NE(by_num, nullptr);
    // Both lookups must give the same type object, not merely two with equal contents.
    EXPECT_EQ(TipcMtLookup(c.name), by_num);
    EXPECT_STREQ(by_num->name, c.name);
    EXPECT_EQ(describe(by_num->grammar), c.elements);
  }
  EXPECT_EQ(T_MT_SRV_CONNECT_CALL, -301);
  EXPECT_EQ(T_MT_SRV_SERVER_PRIME, -314);
  EXPECT_EQ(T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, -312);

  // The names and numbers are taken: a second registration fails at its first type.
  TutErrNumSet(0);
  // The error number was cleared just before, so T_ERR_ALREADY_EXISTS can only come from this
  // call.
  EXPECT_FALSE(TsrvInitMt());
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
}

}  // namespace
