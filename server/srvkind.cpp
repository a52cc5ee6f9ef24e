// The process kind of this process, and the server's own.
#include "kind.h"

namespace {

// The closing nullptr is the list's end mark, since a plain pointer to the array carries no count.
// New lines go before it, each with its own newline and indent.
const char *const kServerUsage[] = {
    "Usage: qsserver [ -cmd_mode ]\n",
    "                [ -command <file_name> ]\n",
    "                [ -help ]\n",
    "                [ -no_daemon ]\n",
    "                [ -node <node_name> ]\n",
    "                [ -server_names <name_list> ]\n",
    "                [ -stop ]\n",
    "                [ -stop_all ]\n",
    "                [ -stop_clients ]\n",
    "                [ -stop_servers ]\n",
    "                [ -verbose ]\n",
    nullptr,
};

}  // namespace

namespace qs::srv {

// Designated initializers must follow the order in which ProcessKind declares its fields, so a new
// entry goes at its field's place. A null hook means this kind has no such step, but not every
// hook may be null: TsrvRunOne tests pass_end before calling it, yet calls group_create untested.
const ProcessKind kServerKind = {
    .program = "qsserver",
    .name = "QSserver",
    .init_name = "TsrvInit",
    .plural = "QSservers",
    .logical_name = "QSserver",
    .prompt = "SERVER> ",
    .debug_stem = "srv",
    .banner = "ORVENDAL Sendaris QSserver %s\n",
    .conn_names_option = "conn_names",
    .group_names_option = "server_names",
    .reconnect_interval_option = "server_reconnect_interval",
    .remote_program = "qsremsrv",
    .unique_check_handler = "TsrvCbServerUniqueSubjectCheckCall67",
    .unique_check_type = "SRV_UNIQUE_SUBJECT_CHECK_CALL_67",
    .unique_result_handler = "TsrvCbServerUniqueSubjectCheckResult",
    .client_route_handler = "TsrvCbServerClientRouteMsg",
    .usage = kServerUsage,
    .group_stop_switches = true,
    .peer_is_running = TipcSrvIsRunning,
    .peer_create = TipcSrvCreate,
    .peer_stop = TipcSrvStop,
    .peer_destroy = TipcSrvDestroy,
    .create_new_options = srvInitCreateNewOptions,
    .init_mt = TsrvInitMt,
    .after_command_files = nullptr,
    .group_create = TsrvServerGroupCreate,
    .subject_create = nullptr,
    .subject_destroy = nullptr,
    .subject_client_set_subscribe = nullptr,
    .subject_server_set_subscribe = nullptr,
    .server_subject_set_subscribe = nullptr,
    .gmd_publish_subject_destroy = nullptr,
    .gmd_init_complete = nullptr,
    .command_init = TsrvCommandInit,
    .mon_prime_subject_subscribe = TsrvMonPrimeSubjectSubscribeStatus,
    .mon_subject_subscribe_answer = TsrvCbSeMonSubjSubsPollCall,
    .client_create_all_cb = srvClientCreateAllCb,
    .client_destroy = nullptr,
    .pass_end = nullptr,
    .server_create_all_cb = srvServerCreateAllCb,
    .accepts_servers = true,
    .accepts_old_clients = true,
    .load_balancing = true,
    .client_names_across_projects = false,
    .stop_whatever_type = false,
    .older_server_messages = false,
};

namespace {
// Starting at kServerKind makes kind() usable before any set_kind call, and the pointer is never
// null because set_kind takes a reference.
const ProcessKind *g_kind = &kServerKind;
}  // namespace

const ProcessKind &kind() { return *g_kind; }
// Keeps the address, not a copy, so k must outlive every later kind() call; a temporary would
// leave g_kind dangling.
void set_kind(const ProcessKind &k) { g_kind = &k; }

// Caps the version only for a kind with older_server_messages set: 67 then gives 66, while 66 and
// 60 pass unchanged. Under kServerKind 67 stays 67.
T_INT2 server_protocol_version(T_INT4 handshake_version) {
  // 66: the version before the one that added load-balancing flags and the forms -316 to -318.
  constexpr T_INT4 kOlderSet = 66;
  T_INT4 v = handshake_version;
  if (kind().older_server_messages && v > kOlderSet) v = kOlderSet;
  return static_cast<T_INT2>(v);
}

}  // namespace qs::srv
