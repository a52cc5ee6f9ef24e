// The server's options, its process-wide tables and the verbose trace.
#include <cstdarg>

#include "../util/callback_internal.h"
#include "internal.h"
#include "kind.h"

extern "C" {

T_STR TsrvCmdFileName = nullptr;
T_SRV_BCAST_SOCKET_DEVICE_STRUCT TsrvBcastSocketDevice = {-1};
T_HASH_TABLE TsrvProjectTable = nullptr;
T_PTR_ARY TsrvDirectClientTable = nullptr;
T_PTR_ARY TsrvConnTable = nullptr;
T_HASH_TABLE TsrvInitConnTable = nullptr;
T_PTR_ARY TsrvDirectServerTable = nullptr;
T_PTR_ARY TsrvIndirectServerTable = nullptr;
T_PTR_ARY TsrvGmdClientTable = nullptr;
T_PTR_ARY TsrvWaclTable = nullptr;
T_PTR_ARY TsrvGmdSubjectPublishTable = nullptr;
T_IPC_SESSION TsrvSession = nullptr;
T_PTR_ARY TsrvServerSubscribeTable = nullptr;
T_DEQUE TsrvServerSendAck = nullptr;
T_GRAPH TsrvServerGraph = nullptr;
T_PTR TsrvThisServer = nullptr;
T_GRAPH_VERTEX TsrvThisVertex = nullptr;

T_INT4 TsrvServerHsn = 0;
T_INT4 TsrvServerReconnectCount = 0;
T_INT4 TsrvClientCount = 0;
T_BOOL TsrvInitConnectDoneFlag = T_FALSE;

T_OPTION TsrvVerboseOpt = nullptr;
T_OPTION TsrvZeroRecvGmdFailure = nullptr;

}  // extern "C"

namespace {

bool table_empty(T_PTR_ARY table) { return table == nullptr || T_GPA_COUNT(table) == 0; }

}  // namespace

namespace qs::srv {

void cb_type_call(T_INT4 type_number, T_PTR object) {
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  if (type == nullptr) return;
  // A callback may read the server's subscribe table while departures are batched.
  if (qs::cb_type_has_callbacks(type, object)) server_table_settle();
  T_SRV_CB_DATA_STRUCT data{nullptr};
  TutCbTypeCall(type, object, reinterpret_cast<T_CB_DATA>(&data));
}

T_CB cb_lookup(T_INT4 type_number, T_PTR object, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbTypeCbLookup(type, object, func, arg);
}

}  // namespace qs::srv

extern "C" {

void srvInitGlobals(void) {
  if (TsrvProjectTable != nullptr) return;
  TutStringCopy(&TsrvCmdFileName, (std::string(qs::srv::kind().program) + ".cm").c_str());
  TsrvBcastSocketDevice.socket_fd = -1;
  TsrvProjectTable = TutHashCreateStri(4);
  TsrvDirectClientTable = TutPtrAryCreate(4);
  TsrvConnTable = TutPtrAryCreate(4);
  TsrvInitConnTable = TutHashCreateStri(4);
  TsrvDirectServerTable = TutPtrAryCreate(4);
  TsrvIndirectServerTable = TutPtrAryCreate(4);
  TsrvGmdClientTable = TutPtrAryCreate(4);
  TsrvWaclTable = TutPtrAryCreate(4);
  TsrvGmdSubjectPublishTable = TutPtrAryCreate(4);
  TsrvSession = TipcSessionCreate();
  TsrvServerSubscribeTable = TutPtrAryCreate(4);
  TutDqOpen(&TsrvServerSendAck);
  TsrvServerGraph = TutGraphCreate();
  TsrvThisServer = T_MALLOC(1, "this server");
  TsrvThisVertex = TutGraphVertexAdd(TsrvServerGraph, TsrvThisServer);
  // Runs after the graph-change callbacks of the default priority.
  T_CB cb = TutGraphChangeCbCreate(TsrvServerGraph, srvCbGraphEdgeDestroy, nullptr);
  T_INT2 priority = 0;
  if (cb != nullptr && TutCbGetPriority(cb, &priority)) TutCbSetPriority(cb, static_cast<T_INT2>(priority - 1));
}

void srvCbGraphEdgeDestroy(T_PTR /*graph*/, T_CB_DATA data, T_PTR /*arg*/) {
  auto *change = reinterpret_cast<T_GRAPH_CHANGE_CB_DATA>(data);
  if (change == nullptr || change->add_flag || change->edge == nullptr) return;
  if (change->edge->edge_id != nullptr) {
    T_FREE(change->edge->edge_id, "edge id");
    change->edge->edge_id = nullptr;
  }
}

T_BOOL TsrvOptionsSetReadOnly(void) {
  T_BOOL in_use = (table_empty(TsrvDirectClientTable) && table_empty(TsrvDirectServerTable) &&
                   table_empty(TsrvIndirectServerTable))
                      ? T_FALSE
                      : T_TRUE;
  T_BOOL ok = T_TRUE;
  for (const char *name : {"default_subject_prefix", "unique_subject"}) {
    T_OPTION option = TutOptionLookup(name);
    if (option == nullptr || !TutOptionSetReadOnly(option, in_use)) ok = T_FALSE;
  }
  return ok;
}

}  // extern "C"

namespace {
bool g_verbose_written = false;
}  // namespace

namespace qs::srv {

void verbose_flush() {
  if (!g_verbose_written) return;
  g_verbose_written = false;
  if (FILE *debug = TutDebugFilePtr()) fflush(debug);
  fflush(stdout);
}

}  // namespace qs::srv

extern "C" {

void TsrvVerbose(T_CONST_STR format, ...) {
  T_BOOL on = T_FALSE;
  if (TsrvVerboseOpt == nullptr || format == nullptr) return;
  {
    qs::ErrStateGuard keep;
    if (!TutOptionGetBool(TsrvVerboseOpt, &on) || !on) return;
  }
  va_list args;
  // A daemon's output is its debug file already: the text goes there once.
  FILE *debug = qs::out_in_debug_file() ? nullptr : TutDebugFilePtr();
  if (debug != nullptr) {
    va_start(args, format);
    vfprintf(debug, format, args);
    va_end(args);
  }
  va_start(args, format);
  TutVOut(format, args);
  va_end(args);
  // Flushed once at the end of the pass (qs::srv::verbose_flush), not a system call per line.
  g_verbose_written = true;
}

}  // extern "C"
namespace qs::srv {

// An option of the server: created (or found, when a second start-up step runs), given its
// verify function and change callback, then its default, so that the callback sees the default.
T_OPTION make_option(const char *name, T_OPT_TYPE type, T_OPTION_VERIFY_FUNC verify, T_CB_FUNC change,
                       T_PTR change_arg) {
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) option = TutOptionCreate(name, type);
  if (option == nullptr) return nullptr;
  if (verify != nullptr) TutOptionSetVerifyFunc(option, verify, nullptr);
  if (change != nullptr && TutOptionChangeCbLookup(option, change, change_arg) == nullptr)
    TutOptionChangeCbCreate(option, change, change_arg);
  return option;
}

T_OPTION make_num_option(const char *name, T_REAL8 value, T_OPTION_VERIFY_FUNC verify, T_CB_FUNC change,
                    T_PTR change_arg) {
  T_OPTION option = make_option(name, T_OPT_TYPE_NUMERIC, verify, change, change_arg);
  if (option == nullptr) return nullptr;
  TutOptionSetNum(option, value);
  TutOptionSetRequired(option, T_TRUE);
  return option;
}

T_OPTION make_bool_option(const char *name, T_BOOL value, T_CB_FUNC change) {
  T_OPTION option = make_option(name, T_OPT_TYPE_BOOLEAN, nullptr, change, nullptr);
  if (option == nullptr) return nullptr;
  TutOptionSetBool(option, value);
  TutOptionSetRequired(option, T_TRUE);
  return option;
}

T_OPTION make_conn_names_option(const char *name) {
  T_OPTION option = make_option(name, T_OPT_TYPE_STRING_LIST, nullptr, nullptr, nullptr);
  if (option == nullptr) return nullptr;
  TutCommandParseStr((std::string("setopt ") + name + " local, tcp, udp_broadcast").c_str());
  TutOptionSetRequired(option, T_TRUE);
  return option;
}

T_OPTION make_connect_prefix_option() {
  T_OPTION prefix = make_option("default_connect_prefix", T_OPT_TYPE_ENUM, nullptr, nullptr, nullptr);
  if (prefix == nullptr) return nullptr;
  for (const char *value : {"connect_all", "connect_one", "connect_all_stop", "connect_one_stop"})
    TutOptionLegValAdd(prefix, value);
  TutOptionSetEnum(prefix, "connect_all");
  TutOptionSetRequired(prefix, T_TRUE);
  return prefix;
}

void make_stop_gate_options() {
  make_bool_option("enable_stop_msgs", T_TRUE);
  // Peers whose control commands and stop calls count as the server's own user's, besides
  // local-link peers of that user or root: addresses of TCP peers, none by default.
  make_option("trusted_peers", T_OPT_TYPE_STRING_LIST, nullptr, nullptr, nullptr);
}

}  // namespace qs::srv

namespace {

using qs::srv::make_bool_option;
using qs::srv::make_num_option;
using qs::srv::make_option;

// The bytes that incomplete messages of all connections may hold together.
void cb_incomplete_limit(T_PTR /*option*/, T_CB_DATA data, T_PTR /*arg*/) {
  auto *d = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (d == nullptr || d->value == nullptr) return;
  T_REAL8 v = *static_cast<T_REAL8 *>(d->value);
  if (!(v >= 0.0)) return;
  qs::srv::set_incomplete_limit(v > 9.0e18 ? INT64_MAX : static_cast<int64_t>(v));
}

}  // namespace

extern "C" {

T_INT4 TsrvClientMaxBuffer = 0;
T_OPTION srvServerReadTimeout = nullptr;
T_OPTION srvServerKeepAliveTimeout = nullptr;
T_OPTION srvClientReconnectTimeout = nullptr;
T_OPTION srvGmdPublishTimeout = nullptr;
T_OPTION TsrvServerReconnectInterval = nullptr;

void srvCbOptionChangeVerbose(T_PTR /*option*/, T_CB_DATA data, T_PTR /*arg*/) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change == nullptr || change->value == nullptr) return;
  TutPerrorSetEnable(*static_cast<T_BOOL *>(change->value) ? T_TRUE : T_FALSE);
}

void srvInitCreateNewOptions(void) {
  make_num_option("client_connect_timeout", 10.0);
  make_num_option("client_max_buffer", 10000000.0, nullptr, TutCbOptionCopyInt4, &TsrvClientMaxBuffer);
  make_num_option("gmd_publish_timeout", 300.0);
  make_num_option("client_reconnect_timeout", 30.0);
  make_num_option("conn_max_restarts", 100.0);
  qs::srv::make_conn_names_option("conn_names");
  qs::srv::make_connect_prefix_option();
  qs::srv::make_stop_gate_options();
  // Files of the pre-shared keys that clients may switch their connection's encryption on with
  // (each file private to the server's user), none by default.
  make_option("encryption_key_files", T_OPT_TYPE_STRING_LIST, nullptr, nullptr, nullptr);
  make_num_option("init_connect_timeout", 0.0);
  make_num_option("server_reconnect_interval", 0.0);
  make_num_option("max_client_conns", 0.0);
  make_num_option("server_connect_timeout", 10.0);
  TsrvVerboseOpt = make_bool_option("verbose", T_FALSE, srvCbOptionChangeVerbose);
  TsrvZeroRecvGmdFailure = make_bool_option("zero_recv_gmd_failure", T_TRUE);
  make_num_option("_conn_max_accepts", 1.0);
  // A peer can announce a frame of up to _conn_max_frame_size and send it slowly: what all the
  // incomplete frames hold together is bounded (0: no bound), a connection that would pass the
  // bound is dropped.
  // Subject names from peers are bounded (0: no bound); no real name comes near the default.
  make_num_option("_server_max_subject_length", 65535.0);
  make_num_option("_server_max_incomplete_bytes", 64.0 * 1024 * 1024, TutOptionVerifyNonNeg, cb_incomplete_limit);
  // Flow control: a client whose waiting output passes the high-water mark (bytes; 0: off; at
  // most half of client_max_buffer) holds back the clients that feed it until it is below the
  // low-water mark; one that stays above longer than the hold timeout (seconds; 0: no limit)
  // holds nobody until it drains, and client_max_buffer bounds it.
  make_num_option("_server_client_high_water", 1024.0 * 1024.0);
  make_num_option("_server_client_low_water", 256.0 * 1024.0);
  make_num_option("_server_client_hold_timeout", 5.0);
  // A server link's waiting output holds back the clients that feed it by the same marks; one
  // whose output would pass _server_server_max_buffer (bytes; 0: no limit) is closed, as a
  // client past client_max_buffer is dropped.
  make_num_option("_server_server_max_buffer", 10000000.0);
  // A message the server only routes leaves with its fields as they came (0: every message is
  // packed field by field for each send).
  make_num_option("_server_forward_fields", 1.0);
  // Such a message from a client, of the usual kind (see srvfwd.h), is routed from its packet as
  // read, without a message object (0: every message is built).
  make_num_option("_server_route_frames", 1.0);
  // The threads that write the output of many busy clients at once at the end of a pass, the
  // routing one included (1: it alone; 0: as many as suit the machine).
  make_num_option("_server_writer_threads", 0.0);
  make_num_option("_server_reader_threads", 0.0);
  // The threads that seal and write encrypted clients' output, the routing one included (1: it
  // alone; 0: as many as suit the machine).  Read when a client connects.
  make_num_option("_server_seal_threads", 0.0);
  TsrvLogInit();
}

void srvInitModifyExistingOptions(void) {
  const qs::srv::ProcessKind &k = qs::srv::kind();
  TutOptionSet("prompt", const_cast<char *>(k.prompt));
  if (T_OPTION names = TutOptionLookup(k.group_names_option)) {
    TutOptionSetRequired(names, T_FALSE);
    TutCommandParseStr((std::string("setopt ") + k.group_names_option + " udp_broadcast").c_str());
  }
  srvServerKeepAliveTimeout = TutOptionLookup("server_keep_alive_timeout");
  srvServerReadTimeout = TutOptionLookup("server_read_timeout");
  // The connections of direct servers follow the two options.
  if (srvServerKeepAliveTimeout != nullptr)
    TutOptionChangeCbCreate(srvServerKeepAliveTimeout, srvCbOptionCopyTimeout,
                            reinterpret_cast<T_PTR>(static_cast<uintptr_t>(T_IPC_TIMEOUT_KEEP_ALIVE)));
  if (srvServerReadTimeout != nullptr)
    TutOptionChangeCbCreate(srvServerReadTimeout, srvCbOptionCopyTimeout,
                            reinterpret_cast<T_PTR>(static_cast<uintptr_t>(T_IPC_TIMEOUT_READ)));
  TsrvServerReconnectInterval = TutOptionLookup(k.reconnect_interval_option);
  if (T_OPTION prefix = TutOptionLookup("default_subject_prefix")) {
    TutOptionSetRequired(prefix, T_TRUE);
    TutOptionSetStr(prefix, "/");
  }
  srvClientReconnectTimeout = TutOptionLookup("client_reconnect_timeout");
  srvGmdPublishTimeout = TutOptionLookup("gmd_publish_timeout");
}

void srvInitDestroyUnusedOptions(void) {
  static const char *const kUnused[] = {
      "project", "dbms_driver", "dbms_driver_arg", "variable_filter", "dbms_table_locking", "variable_table",
      "default_primary_key", "default_attr_name", "default_class_name", "subjects", "frame_interval",
      "ipc_gmd_directory", "log_in_data", "log_in_internal", "log_in_status", "log_out_data", "log_out_internal",
      "log_out_status", "monitor_scope", "playback_check_count", "server_auto_connect", "server_delivery_timeout",
      "server_disconnect_mode", "server_msg_send", "server_start_delay", "server_start_max_tries",
      "server_start_timeout", "server_auto_flush_size", "server_write_timeout",
  };
  qs::ErrStateGuard keep;
  for (const char *name : kUnused) {
    if (T_OPTION option = TutOptionLookup(name)) TutOptionDestroy(option);
  }
}

}  // extern "C"
