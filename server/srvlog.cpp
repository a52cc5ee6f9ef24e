// The server's message logs: four options (log_in_client, log_out_client, log_in_server,
// log_out_server) whose value names a text message file ("@" appends to it); each log is a read
// or write callback for all message types on every connection of its kind.
#include <cstring>

#include "internal.h"

extern "C" {

FILE *srvLogInClientFile = nullptr;
FILE *srvLogOutClientFile = nullptr;
FILE *srvLogInServerFile = nullptr;
FILE *srvLogOutServerFile = nullptr;

}  // extern "C"

namespace {

// The connections of one kind: the direct clients' or the direct servers'.
template <typename F>
void each_conn(bool clients, F &&f) {
  T_PTR_ARY table = clients ? TsrvDirectClientTable : TsrvDirectServerTable;
  if (table == nullptr) return;
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_IPC_CONN conn = clients ? static_cast<T_SRV_CLIENT>(T_GPA_ITEM(table, i))->conn
                              : static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i))->conn;
    if (conn != nullptr) f(conn);
  }
}

void attach(T_IPC_CONN conn, FILE *stream, bool incoming) {
  qs::ErrStateGuard keep;
  if (incoming) {
    if (TipcConnReadCbLookup(conn, nullptr, srvCbLogMsgWrite, stream) == nullptr)
      TipcConnReadCbCreate(conn, nullptr, srvCbLogMsgWrite, stream);
  } else if (TipcConnWriteCbLookup(conn, nullptr, srvCbLogMsgWrite, stream) == nullptr) {
    TipcConnWriteCbCreate(conn, nullptr, srvCbLogMsgWrite, stream);
  }
}

void detach(T_IPC_CONN conn, FILE *stream, bool incoming) {
  qs::ErrStateGuard keep;
  T_CB cb = incoming ? TipcConnReadCbLookup(conn, nullptr, srvCbLogMsgWrite, stream)
                     : TipcConnWriteCbLookup(conn, nullptr, srvCbLogMsgWrite, stream);
  if (cb != nullptr) TutCbDestroy(cb);
}

T_BOOL setup(T_PTR value, FILE **stream, const char *what, bool incoming, bool clients) {
  FILE *opened = nullptr;
  const char *name = static_cast<const char *>(value);
  if (name != nullptr) {
    const char *mode = "w";
    if (name[0] == '@') {
      TutOut("Opening the file for appending.\n");
      ++name;
      mode = "a";
    }
    // A log is made for this user alone and never written through a link; a file that cannot
    // be opened refuses the value and leaves the log as it was.
    TutErrNumSet(0);
    opened = qs::open_library_file(name, mode);
    if (opened == nullptr) {
      T_INT4 err = TutErrNumGet();
      TutOut("Could not open file <%s>.\n", name);
      return qs::fail(err != 0 ? err : T_ERR_VERIFY_FAILED, T_FALSE);
    }
  }
  if (*stream != nullptr) {
    FILE *old = *stream;
    each_conn(clients, [&](T_IPC_CONN conn) { detach(conn, old, incoming); });
    qs::ErrStateGuard keep;
    TutCloseFile(old);
  }
  *stream = opened;
  if (opened == nullptr) return T_TRUE;
  TutOut("Now logging %s messages to <%s>.\n", what, name);
  each_conn(clients, [&](T_IPC_CONN conn) { attach(conn, opened, incoming); });
  return T_TRUE;
}

void string_option(const char *name, T_OPTION_VERIFY_FUNC verify) {
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) option = TutOptionCreate(name, T_OPT_TYPE_STRING);
  if (option != nullptr) TutOptionSetVerifyFunc(option, verify, nullptr);
}

// The log callbacks of a new connection of one kind; an incoming log also takes what the
// connection has read already (a new client's connect_call).
void init_conn(T_IPC_CONN conn, FILE *in, FILE *out) {
  if (in != nullptr) {
    attach(conn, in, true);
    for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next) {
      T_IPC_CONN_READ_CB_DATA_STRUCT data{nullptr, static_cast<T_IPC_MSG>(n->item), 0};
      srvCbLogMsgWrite(conn, reinterpret_cast<T_CB_DATA>(&data), in);
    }
  }
  if (out != nullptr) attach(conn, out, false);
}

}  // namespace

extern "C" {

T_BOOL srvLogSetup(T_PTR value, FILE **stream, T_CONST_STR what, T_BOOL incoming) {
  if (stream == nullptr || what == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const bool clients = stream == &srvLogInClientFile || stream == &srvLogOutClientFile;
  return setup(value, stream, what, incoming != T_FALSE, clients);
}

T_BOOL srvLogInClientSetup(T_OPTION /*option*/, T_PTR value, T_PTR /*arg*/) {
  return srvLogSetup(value, &srvLogInClientFile, "incoming client", T_TRUE);
}
T_BOOL srvLogOutClientSetup(T_OPTION /*option*/, T_PTR value, T_PTR /*arg*/) {
  return srvLogSetup(value, &srvLogOutClientFile, "outgoing client", T_FALSE);
}
T_BOOL srvLogInServerSetup(T_OPTION /*option*/, T_PTR value, T_PTR /*arg*/) {
  return srvLogSetup(value, &srvLogInServerFile, "incoming server", T_TRUE);
}
T_BOOL srvLogOutServerSetup(T_OPTION /*option*/, T_PTR value, T_PTR /*arg*/) {
  return srvLogSetup(value, &srvLogOutServerFile, "outgoing server", T_FALSE);
}

void TsrvLogInit(void) {
  string_option("log_in_client", srvLogInClientSetup);
  string_option("log_out_client", srvLogOutClientSetup);
  string_option("log_in_server", srvLogInServerSetup);
  string_option("log_out_server", srvLogOutServerSetup);
}

T_BOOL TsrvLogClientInit(T_SRV_CLIENT client) {
  if (client == nullptr || client->conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  init_conn(client->conn, srvLogInClientFile, srvLogOutClientFile);
  return T_TRUE;
}

T_BOOL TsrvLogServerInit(T_SRV_SERVER server) {
  if (server == nullptr || server->conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  init_conn(server->conn, srvLogInServerFile, srvLogOutServerFile);
  return T_TRUE;
}

void srvCbLogMsgWrite(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  auto stream = static_cast<FILE *>(arg);
  // Read and write callbacks both carry the message after the callback itself.
  T_IPC_MSG msg = data != nullptr ? reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg : nullptr;
  if (stream == nullptr || msg == nullptr) return;
  qs::ErrStateGuard keep;
  TipcMsgSetCurrent(msg, 0);
  T_IPC_MSG clone = TipcMsgClone(msg);
  if (clone == nullptr) return;
  T_IPC_MSG_FILE file = TipcMsgFileCreateFromFile(stream, T_IPC_MSG_FILE_CREATE_WRITE);
  if (file == nullptr || !TipcMsgFileWrite(file, clone)) {
    T_INT4 err = TutErrNumGet();
    T_IPC_MT mt = nullptr;
    T_STR name = nullptr;
    if (TipcMsgGetType(clone, &mt) && mt != nullptr && TipcMtGetName(mt, &name) && name != nullptr) {
      TutWarning("srvCbLogMsgWrite: TipcMsgFileWrite failed for mt %s: error code = %ld.\n", name,
                 static_cast<long>(err));
    } else {
      T_INT4 type = 0;
      TipcMsgGetTypeNum(clone, &type);
      TutWarning("srvCbLogMsgWrite: TipcMsgFileWrite failed for mt %ld: error code = %ld.\n", static_cast<long>(type),
                 static_cast<long>(err));
    }
    TipcMsgPrint(clone, TutOutDebug);
  }
  if (file != nullptr) TipcMsgFileDestroy(file);
  TipcMsgDestroy(clone);
}

}  // extern "C"
