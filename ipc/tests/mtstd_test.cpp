// The standard message types and the server session's message logs they are added to.
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

class MtStdTest : public QsTest {};

T_INT4 grammar_length(T_IPC_MT mt) {
  T_INT4 n = 0;
  for (const IpcGrammarEl *el = mt->grammar; el != nullptr; el = el->next) ++n;
  return n;
}

std::vector<T_INT4> log_numbers(T_INT4 log_type) {
  std::vector<T_INT4> nums;
  T_PTR_ARY log = qs::ipc::srv_log_mts(log_type);
  if (log == nullptr) return nums;
  for (T_INT4 i = 0; i < T_GPA_COUNT(log); ++i) nums.push_back(static_cast<T_IPC_MT>(T_GPA_ITEM(log, i))->num);
  return nums;
}

struct StdRow {
  T_INT4 num;
  const char *name;
  const char *grammar;
};

TEST_F(MtStdTest, RowsAsRegistered) {
  // Rows copied from the type table, oddities of spacing and spelling included.
  const std::vector<StdRow> rows = {
      {-1, "_connect_result_66", "bool /*status*/ str /*info*/ str /*default_subject_prefix*/"},
      {-10, "conn_init", "id /*unique_subject*/ id /*node*/ id /*user*/ int4 /*pid*/ id /*arch*/"},
      {-15, "gmd_status_result",
       "int4 /*seq_num*/ str_array /*success_client_names*/ str_array /*failure_client_names*/ str_array "
       "/*pending_client_names*/ "},
      {-19, "keep_alive_call", "/*empty*/"},
      {-77, "gmd_init_result", "str /* subject name */"},
      {-26, "history_numeric_data", "real8 { id real8 }"},
      {-54, "object_data", "verbose"},
      {-411, "mon_client_subscribe_status",
       "str /*client_name*/ str_array /*subcribe_subject_names*/ str /*start_subject*/ str /*stop_subject*/"},
      {-450, "mon_client_msg_type_poll_result",
       "str /*client_name*/ {str /*msg_type_name*/ int4 /*num*/ str /*grammar*/ bool /*priority_known*/ int2 "
       "/*priority*/ int4 /*delivery_mode*/ int4 /*user_prop*/ int4 /*num_read_cb*/ int4 /*num_write_cb*/ int4 "
       "/*num_process_cb*/ int4 /*num_queue_cb*/ int4 /*total_msg_send*/ int4 /*total_msg_recv*/ int4 "
       "/*total_byte_send*/ int4 /*total_byte_recv*/} "},
      {-525, "_pointer_motion_event", "bool str str str int4 int4 int4 int4 int4 char bool { id }"},
      {-626, "_arc_pb_flush", "/*empty*/"},
      {30, "login_request", "int4 str"},
      {40, "mon_server_general_poll_ex_result",
       "str /*server_name*/ str /*ident*/ str /*node_name*/ str /*user_name*/ int4 /*pid*/ str /*arch*/ int4 "
       "/*current_sbrk*/ int4 /*sbrk_delta_since_startup*/ int2 /*int_format*/ int2 /*real_format*/ str "
       "/*cmd_file_name*/ bool /*no_daemon_flag*/ bool /*cmd_mode_flag*/ str_array /*direct_client_names*/ "
       "str_array /*direct_server_names*/ str_array /*server_subscribes*/ str_array /*client_subscribes*/str "
       "/*arch*/ str /*arch description*/ str /*os*/ str /*os description*/ int4 /*major version*/ int4 /*minor "
       "version*/ str /*patch level*/ "},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    T_IPC_MT mt = TipcMtLookupByNum(row.num);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(TipcMtLookup(row.name), mt);
    T_STR grammar = nullptr;
    ASSERT_TRUE(TipcMtGetGrammar(mt, &grammar));
    EXPECT_STREQ(grammar, row.grammar);
  }
  EXPECT_EQ(grammar_length(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL)), 0);
  T_IPC_MT object_data = TipcMtLookupByNum(T_MT_OBJECT_DATA);
  ASSERT_EQ(grammar_length(object_data), 1);
  EXPECT_EQ(object_data->grammar->type, T_IPC_FT_VERBOSE);
  // The general poll results have the fields of their grammars and no others.
  EXPECT_EQ(grammar_length(TipcMtLookupByNum(T_MT_MON_CLIENT_GENERAL_POLL_RESULT)), 14);
  EXPECT_EQ(grammar_length(TipcMtLookupByNum(T_MT_MON_CLIENT_GENERAL_POLL_EX_RESULT)), 21);

  // The constants carry the numbers; the server's extended general poll runs 41 to 40.
  EXPECT_EQ(T_MT_CONTROL, -30);
  EXPECT_EQ(T_MT_LOGIN_REQUEST, 30);
  EXPECT_EQ(T_MT__CONNECT_CALL_66, -2);
  EXPECT_EQ(T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, 41);
  EXPECT_EQ(T_MT_MON_SERVER_GENERAL_POLL_EX_RESULT, 40);
}

TEST_F(MtStdTest, CountsAndDefaults) {
  // A program's own type does not belong to the standard set; count what is there first.
  T_HASH_TABLE nums = TipcGetMtNumTable();
  ASSERT_EQ(TutHashGetSize(nums), 156);
  T_INT4 negative = 0;
  auto check = [](T_STR, T_IPC_MT mt, T_PTR arg) -> T_PTR {
    T_INT2 priority;
    T_REAL8 timeout = 0.0;
    T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_ALL;
    T_IPC_LB_MODE lb = T_IPC_LB_SORTED;
    EXPECT_FALSE(TipcMtGetPriority(mt, &priority)) << mt->name;
    EXPECT_TRUE(TipcMtGetDeliveryTimeout(mt, &timeout));
    EXPECT_EQ(timeout, -666.0) << mt->name;
    EXPECT_TRUE(TipcMtGetDeliveryMode(mt, &mode));
    EXPECT_EQ(mode, T_IPC_DELIVERY_BEST_EFFORT);
    EXPECT_TRUE(TipcMtGetLbMode(mt, &lb));
    EXPECT_EQ(lb, T_IPC_LB_NONE);
    EXPECT_EQ(mt->user_prop, 0);
    EXPECT_EQ(mt->encryption, 0);
    if (mt->num < 0) ++*static_cast<T_INT4 *>(arg);
    return nullptr;
  };
  TipcMtTraverse(check, &negative);
  // All negative except the broker types 30 to 37 and the extended general polls 38 to 41.
  EXPECT_EQ(negative, 156 - 12);
  for (T_INT4 num = 30; num <= 41; ++num) EXPECT_NE(TipcMtLookupByNum(num), nullptr) << num;
}

TEST_F(MtStdTest, LogsHoldTheirTypesInTableOrder) {
  TipcGetMtNameTable();
  EXPECT_EQ(log_numbers(T_IPC_SRV_LOG_DATA),
            (std::vector<T_INT4>{-20, -21, -22, -23, -24, -25, -26, -27, -28, -29, -30, -51, -54, -32, -31}));
  EXPECT_EQ(log_numbers(T_IPC_SRV_LOG_STATUS),
            (std::vector<T_INT4>{-40, -41, -42, -43, -44, -45, -46, -47, -48, -49, -50}));
  std::vector<T_INT4> internal = log_numbers(T_IPC_SRV_LOG_INTERNAL);
  ASSERT_EQ(internal.size(), 128u);
  EXPECT_EQ(internal.front(), -2);
  EXPECT_EQ(internal.back(), 40);
  for (T_INT4 log = 0; log < 3; ++log) {
    for (T_INT4 num : log_numbers(log)) {
      EXPECT_NE(num, T_MT_GMD_INIT_CALL);
      EXPECT_NE(num, T_MT_GMD_INIT_RESULT);
    }
  }
}

TEST_F(MtStdTest, LogAddChecks) {
  T_IPC_MT control = TipcMtLookupByNum(T_MT_CONTROL);
  T_IPC_MT mine = TipcMtCreate("my_log_type", 7400, "str");
  ASSERT_NE(mine, nullptr);
  TutErrNumSet(0);
  EXPECT_FALSE(TipcSrvLogAddMt(T_IPC_SRV_LOG_DATA, control));
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_FALSE(TipcSrvLogAddMt(T_IPC_SRV_LOG_DATA, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TipcSrvLogAddMt(static_cast<T_IPC_SRV_LOG_TYPE>(3), mine));
  EXPECT_EQ(TutErrNumGet(), 7);
  // A type may be in more than one log.
  EXPECT_TRUE(TipcSrvLogAddMt(T_IPC_SRV_LOG_STATUS, control));
  EXPECT_TRUE(TipcSrvLogAddMt(T_IPC_SRV_LOG_INTERNAL, mine));
  EXPECT_EQ(log_numbers(T_IPC_SRV_LOG_INTERNAL).back(), 7400);

  // The logs are fixed while the server session exists (here a warm one; a full one in the
  // tests against the real server).
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  EXPECT_FALSE(TipcSrvLogAddMt(T_IPC_SRV_LOG_DATA, mine));
  EXPECT_EQ(TutErrNumGet(), 503);
  EXPECT_FALSE(TipcSrvLogRemoveMt(T_IPC_SRV_LOG_INTERNAL, mine));
  EXPECT_EQ(TutErrNumGet(), 503);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  EXPECT_TRUE(TipcSrvLogAddMt(T_IPC_SRV_LOG_DATA, mine));
  // Removal: a type that is not in the class fails, one that is leaves it.
  EXPECT_FALSE(TipcSrvLogRemoveMt(T_IPC_SRV_LOG_STATUS, mine));
  EXPECT_TRUE(TipcSrvLogRemoveMt(T_IPC_SRV_LOG_INTERNAL, mine));
  EXPECT_TRUE(TipcSrvLogAddMt(T_IPC_SRV_LOG_INTERNAL, mine));

  // A destroyed type leaves every log, so that none keeps its address.
  ASSERT_TRUE(TipcMtDestroy(mine));
  for (T_INT4 log = 0; log < 3; ++log) {
    for (T_INT4 num : log_numbers(log)) EXPECT_NE(num, 7400);
  }
  EXPECT_EQ(log_numbers(T_IPC_SRV_LOG_DATA).size(), 15u);
}

}  // namespace
