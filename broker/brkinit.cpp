// The broker program's start-up and stops: its process kind (names, options, the handlers of
// its clients) over the server's modules, which run unchanged under the broker's names.
#include <unistd.h>

#include <utility>

#include "brkkind.h"
#include "brkpasswd.h"
#include "internal.h"
#include "login/login_internal.h"
#include "qsbroker.h"

namespace {

const char *const kBrokerUsage[] = {
    "Usage: qsbroker [ -cmd_mode ]\n",
    "                [ -command <file_name> ]\n",
    "                [ -help ]\n",
    "                [ -no_daemon ]\n",
    "                [ -node <node_name> ]\n",
    "                [ -broker_names <name_list> ]\n",
    "                [ -stop ]\n",
    "                [ -verbose ]\n",
    nullptr,
};

// The broker's options, in the order the broker creates them, and the stop gate's.
void brk_create_new_options() {
  using qs::srv::make_num_option;
  make_num_option("client_connect_timeout", 10.0);
  make_num_option("client_max_buffer", 10000000.0, nullptr, TutCbOptionCopyInt4, &TsrvClientMaxBuffer);
  make_num_option("gmd_publish_timeout", 300.0);
  make_num_option("client_reconnect_timeout", 30.0);
  make_num_option("conn_max_restarts", 100.0);
  qs::srv::make_conn_names_option("broker_conn_names");
  qs::srv::make_connect_prefix_option();
  make_num_option("init_connect_timeout", 0.0);
  TsrvLogInit();
  make_num_option("broker_reconnect_interval", 30.0);
  make_num_option("broker_certificate_interval", 300.0);
  make_num_option("max_client_conns", 0.0);
  make_num_option("server_connect_timeout", 10.0);
  // A file name under <QSHOME>/standard (".txt" added), never a path; unset: the system's
  // shadow database.
  qs::srv::make_option("broker_password_file", T_OPT_TYPE_STRING, qs::brk::verify_password_file_name, nullptr, nullptr);
  TsrvVerboseOpt = qs::srv::make_bool_option("verbose", T_FALSE, srvCbOptionChangeVerbose);
  TsrvZeroRecvGmdFailure = qs::srv::make_bool_option("zero_recv_gmd_failure", T_FALSE);
  make_num_option("_conn_max_accepts", 1.0);
  // Subject names from clients (their connect message's list) are bounded as by the server (0:
  // no bound); the admission refuses a longer one with a warning at most once a second.
  make_num_option("_server_max_subject_length", 65535.0);
  // Stop calls: honoured from trusted peers only, as by the server.
  qs::srv::make_stop_gate_options();
}

// Without a password file only the superuser can read the shadow database.
void brk_password_rule() {
  std::string file;
  const bool named = qs::option_str("broker_password_file", "", &file) == qs::OptionRead::kValue && !file.empty();
  if (named || geteuid() == 0) return;
  TutOut("You must run QSbroker as root on this system.\n");
  exit(2);
}

// Set when a client left: the key pair of the next login's answer is made once the pass that
// closed its connection is over.  A login needs a connection of its own, so the next one
// usually comes on a new connection: made then, the pair is ready before its key offer, and no
// client waits on its making (made right after a login's reply, it held up that client's
// logoff).
bool g_answer_key_due = false;

// The login's end with the client's.
void brk_client_destroy(T_SRV_CLIENT client) {
  TbrkLoginDestroy(client);
  g_answer_key_due = true;
}

void brk_pass_end() {
  if (std::exchange(g_answer_key_due, false)) qs::ipc::login_key_prepare_answer();
}

const qs::srv::ProcessKind kBrokerKind = {
    .program = "qsbroker",
    .name = "QSbroker",
    .init_name = "TbrkInit",
    .plural = "QSbrokers",
    .logical_name = "QSbroker",
    .prompt = "BROKER> ",
    .debug_stem = "brk",
    .banner = "ORVENDAL Sendaris QSbroker %s\n",
    .conn_names_option = "broker_conn_names",
    .group_names_option = "broker_names",
    .reconnect_interval_option = "broker_reconnect_interval",
    .remote_program = "qsrembrk",
    .unique_check_handler = "TbrkCbServerUniqueSubjectCheck",
    .unique_check_type = "SRV_UNIQUE_SUBJECT_CHECK",
    .unique_result_handler = "TbrkCbServerUniqueSubjectCheckResult",
    .client_route_handler = "TbrkCbServerClientRouteMsg",
    .usage = kBrokerUsage,
    .group_stop_switches = false,
    .peer_is_running = TipcBrkIsRunning,
    .peer_create = TipcBrkCreate,
    .peer_stop = TipcBrkStop,
    .peer_destroy = TipcBrkDestroy,
    .create_new_options = brk_create_new_options,
    .init_mt = TsrvInitMt,
    .after_command_files = brk_password_rule,
    .group_create = TsrvServerGroupCreate,
    .subject_create = TbrkSubjectCreate,
    .subject_destroy = TbrkSubjectDestroy,
    .subject_client_set_subscribe = TbrkSubjectClientSetSubscribe,
    .subject_server_set_subscribe = TbrkSubjectServerSetSubscribe,
    .server_subject_set_subscribe = TbrkServerSubjectSetSubscribe,
    .gmd_publish_subject_destroy = TbrkGmdPublishSubjectDestroy,
    .gmd_init_complete = brkServerSendAckDestroyGmdSrvInit,
    .command_init = TbrkCommandInit,
    .mon_prime_subject_subscribe = TbrkMonPrimeSubjectSubscribeStatus,
    .mon_subject_subscribe_answer = TbrkCbSeMonSubjSubsPollCall,
    .client_create_all_cb = brkClientCreateAllCb,
    .client_destroy = brk_client_destroy,
    .pass_end = brk_pass_end,
    .server_create_all_cb = brkServerCreateAllCb,
    .accepts_servers = true,
    .accepts_old_clients = false,
    .load_balancing = false,
    .client_names_across_projects = true,
    .stop_whatever_type = true,
    .older_server_messages = true,
};

}  // namespace

namespace qs::brk {

const qs::srv::ProcessKind &broker_kind() { return kBrokerKind; }

}  // namespace qs::brk

extern "C" {

T_BOOL brkClientCreateAllCb(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN conn = client->conn;
  // These nine and nothing else: without a default handler, whatever else a client sends is
  // read and dropped.
  static const struct {
    T_INT4 type;
    T_CB_FUNC func;
  } kHandlers[] = {
      {T_MT_SERVER_STOP_CALL, TsrvCbClientServerStopCall},
      {T_MT_DISCONNECT, TsrvCbClientDisconnect},
      {T_MT_MON_SERVER_NAMES_POLL_CALL, TsrvCbClientMonServerNamesPollCall},
      {T_MT_MON_SUBJECT_NAMES_POLL_CALL, TsrvCbClientMonSubjectNamesPollCall},
      {T_MT_MON_CLIENT_GENERAL_POLL_CALL, TsrvCbClientMonClientGeneralPollCall},
      {T_MT_MON_CLIENT_TIME_POLL_CALL, TsrvCbClientMonClientTimePollCall},
      {T_MT_LOGIN_REQUEST, TbrkCbClientAuthLoginRequest},
      {T_MT_CERTIFICATE_REQUEST, TbrkCbClientAuthCertificateRequest},
      {T_MT_LOGOFF_REQUEST, TbrkCbClientAuthLogoffRequest},
  };
  for (const auto &row : kHandlers) TipcConnProcessCbCreate(conn, TipcMtLookupByNum(row.type), row.func, client);
  qs::srv::add_traffic_cbs(conn);
  return T_TRUE;
}

T_BOOL TbrkInit(int argc, char **argv) {
  qs::srv::set_kind(kBrokerKind);
  return TsrvInit(argc, argv);
}

void TbrkStart(T_BOOL /*init_result*/) {
  // The first login's answer waits on no key generation.
  qs::ipc::login_key_prepare_answer();
  TsrvStart();
}

}  // extern "C"
