// Peer connections negotiated through the server: the answer to client_protocols requests,
// the accepting side and the connecting side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "ovm_internal.h"

namespace {

// Sets up direct connections between two processes that first find each other through the server.
// TovConnCreateClient resolves a mask, sends its protocols and waits for the reply; on the other
// side cb_client_protocols passes the request to TovConnAccept, which opens or reuses a listener,
// replies and waits for that client. The accept record carries listeners and the pending request
// between these calls and is attached as the callback's argument. TovInit has to run first,
// because it registers the message types and the callback.
constexpr T_INT4 kSupported = T_OVM_PROTO_TCP | T_OVM_PROTO_LOCAL;
constexpr size_t kLocalNameMax = 80;

T_CB g_request_cb = nullptr;  // the client_protocols callback TovInit registered

[[noreturn]] void missing_option(const char *name) {
  TutFatalError("Option %s does not exist. TovConnAccept may have been called\nwithout calling TovInit first.", name);
  // Keeps the promise of [[noreturn]] even if the fatal-error call comes back.
  std::abort();
}

// The value of a kit option of the accepting side (empty without one); a missing option means
// the kit was not started.
std::string kit_option(const char *name) {
  std::string value;
  if (qs::ovm::option_text(name, &value) == qs::ovm::Opt::kMissing) missing_option(name);
  return value;
}

// The first protocol of default_protocols that the client and this kit both support.
T_INT4 choose_protocol(T_INT4 client_bits) {
  // The order of this table does not decide anything; preference comes from default_protocols. If
  // that lists tcp before local and the client sends only bit 4, tcp fails the client test and
  // local is chosen. The last three rows are recognized but never chosen, since kSupported lacks
  // their bits.
  static const struct {
    const char *name;
    T_INT4 bit;
  } kNames[] = {{"tcp", T_OVM_PROTO_TCP}, {"local", T_OVM_PROTO_LOCAL}, {"decnet", T_OVM_PROTO_DECNET},
                {"itcp", T_OVM_PROTO_ITCP}, {"sna", T_OVM_PROTO_SNA}};
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup("default_protocols");
  T_OPTION_LIST_NODE node = nullptr;
  // Without a readable list no protocol is chosen, and the requester is answered 0.
  if (option == nullptr || !TutOptionGetEnumList(option, &node)) return 0;
  for (; node != nullptr; node = node->next) {
    if (node->string == nullptr) continue;
    for (const auto &n : kNames)
      if (TutStrCmpi(node->string, n.name) == 0 && (n.bit & client_bits) != 0 && (n.bit & kSupported) != 0)
        return n.bit;
  }
  return 0;
}

// The local socket name made from this process's own unique subject and process id: only
// letters, digits, ".", "_" and "-", so that no text of a requester ever names a file.
std::string own_local_name() {
  std::string unique;
  qs::ovm::option_text("unique_datagroup", &unique);
  std::string raw = unique + "_" + std::to_string(getpid());
  std::string out;
  for (char c : raw) out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
  // Cut from the front, so that the process id at the end, which tells two processes with the same
  // subject apart, survives.
  if (out.size() > kLocalNameMax) out.erase(0, out.size() - kLocalNameMax);
  return out;
}

// Reads the port from the socket itself, because a listener asked for port 0 gets one the system
// picks. Returns 0 when the socket cannot be read or is of another address family.
T_INT4 bound_port(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (!TipcConnGetSocket(conn, &fd) || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  return 0;
}

void answer(const char *to, T_INT4 protocol, const char *address, T_INT4 port) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_OVM_PROTOCOL_REPLY);
  if (mt == nullptr || to == nullptr) return;
  // A refusal carries the protocol number alone, while an acceptance adds address and port. A
  // reader must therefore look at the protocol before asking for further fields.
  if (protocol == 0)
    TipcSrvMsgWrite(to, mt, T_TRUE, T_IPC_FT_INT4, 0, nullptr);
  else
    TipcSrvMsgWrite(to, mt, T_TRUE, T_IPC_FT_INT4, protocol, T_IPC_FT_STR, address, T_IPC_FT_INT4, port, nullptr);
}

// Whether an accepted connection is the requester's: its handshake named the sender of the
// request and, on the local link, its process runs as this user or as root.
bool is_requester(T_IPC_CONN conn, const std::string &sender, bool local) {
  T_STR unique = nullptr;
  qs::ErrStateGuard keep;
  if (!TipcConnGetUniqueSubject(conn, &unique) || unique == nullptr) return false;
  // The handshake may give a name without the default prefix, so it is completed before it is
  // compared with the sender.
  if (TutStrCmpi(qs::ovm::absolute_subject(unique).c_str(), sender.c_str()) != 0) return false;
  // Over tcp the name is the only test, as the process identity below is asked for on the local
  // link alone.
  if (!local) return true;
  T_INT4 fd = -1;
  qs::PeerIdentity peer;
  return TipcConnGetSocket(conn, &fd) && qs::socket_peer_identity(fd, &peer) && qs::peer_uid_trusted(peer.uid);
}

// Waits on the listening connection until the requester has connected or the time is up;
// connections of anybody else are closed and the wait goes on.
T_IPC_CONN accept_requester(T_IPC_CONN listener, const std::string &sender, bool local, double seconds) {
  // Set once before the loop, so that rejected connections use up the same time and cannot prolong
  // the wait.
  qs::Deadline deadline(seconds);
  for (;;) {
    double left = deadline.remaining();
    if (left < 0.0) return nullptr;
    if (!TipcConnCheck(listener, T_IO_CHECK_READ, left)) return nullptr;
    T_IPC_CONN conn = TipcConnAccept(listener);
    // A failed accept is not final; the loop waits again for whatever time is left.
    if (conn == nullptr) continue;
    if (is_requester(conn, sender, local)) return conn;
    TipcConnDestroy(conn);
  }
}

}  // namespace

namespace qs::ovm {

// TovInit passes the callback and TovTerm passes null; while it is null, TovConnCreateServer
// fails.
void set_request_cb(T_CB cb) { g_request_cb = cb; }

// Without an accept record the sender is answered 0. With one, the whole accept runs inside this
// callback, which does not return until the client has connected, the request has failed or the
// accept time is up.
void cb_client_protocols(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr) return;
  auto record = static_cast<T_OVM_CONN_SERVER>(arg);
  if (record != nullptr) {
    // TovConnAccept destroys the request it takes, so it gets a clone and the delivered message
    // stays intact.
    record->pending = TipcMsgClone(d->msg);
    T_IPC_CONN conn = TovConnAccept(record);
    record->pending = nullptr;
    if (record->accept_func != nullptr) record->accept_func(conn);
    return;
  }
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  if (TipcMsgGetSender(d->msg, &sender) && sender != nullptr && *sender != '\0') {
    answer(sender, 0, nullptr, 0);
    TipcSrvFlush();
  }
}

// Does nothing on purpose: TovConnCreateClient fetches the reply it waits for by message type, and
// a reply dispatched here has nobody waiting for it.
void cb_protocol_reply(T_PTR, T_CB_DATA, T_PTR) {}

}  // namespace qs::ovm

extern "C" {

T_INT4 TovGetSupportedProtocols(void) { return kSupported; }

// Fails with error 8 unless TovInit has registered the message type and the callback.
T_OVM_CONN_SERVER TovConnCreateServer(T_OVM_ACCEPT_FUNC accept_func) {
  {
    qs::ErrStateGuard keep;
    if (TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS) == nullptr) return qs::fail<T_OVM_CONN_SERVER>(8, nullptr);
  }
  if (g_request_cb == nullptr) return qs::fail<T_OVM_CONN_SERVER>(8, nullptr);
  auto record = static_cast<T_OVM_CONN_SERVER>(T_CALLOC(sizeof(T_OVM_CONN_SERVER_STRUCT), "pSrv"));
  if (record == nullptr) return nullptr;
  record->callback = g_request_cb;
  record->accept_func = accept_func;
  // From here on the callback accepts instead of refusing. It has a single argument, so a later
  // record takes the place of an earlier one.
  TutCbSetArgument(g_request_cb, record);
  return record;
}

T_BOOL TovConnDestroyServer(T_OVM_CONN_SERVER record) {
  if (record == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Detached before anything is freed, so that a later request cannot reach the dead record. The
  // comparison skips a callback that TovTerm has already forgotten.
  if (record->callback != nullptr && record->callback == g_request_cb) TutCbSetArgument(record->callback, nullptr);
  for (T_IPC_CONN &conn : record->conns) {
    if (conn != nullptr) TipcConnDestroy(conn);
    conn = nullptr;
  }
  if (record->host_name != nullptr) T_FREE(record->host_name, "pSrv host");
  if (record->file_name != nullptr) T_FREE(record->file_name, "pSrv file");
  if (record->pending != nullptr) TipcMsgDestroy(record->pending);
  T_FREE(record, "pSrv");
  return T_TRUE;
}

// Works in a fixed order: take a request, choose a protocol, make sure a listener exists, answer,
// then wait. The listener must exist before the answer, because the client connects as soon as it
// reads it. Returns null when there is no usable request, no listener or no client in time.
T_IPC_CONN TovConnAccept(T_OVM_CONN_SERVER record) {
  if (record == nullptr) return qs::fail<T_IPC_CONN>(T_ERR_NULL_PTR, nullptr);
  T_REAL8 timeout = 60.0;
  if (qs::option_num("ovm_server_accept_timeout", 60.0, &timeout) != qs::OptionRead::kValue) timeout = 60.0;
  // Taken out of the record at once, so that from here this function alone owns the request and
  // destroys it.
  T_IPC_MSG request = record->pending;
  record->pending = nullptr;
  if (request == nullptr) {
    T_IPC_MT mt = TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS);
    if (mt == nullptr) return nullptr;
    request = TipcSrvMsgSearchType(-1.0, mt);
    if (request == nullptr) return nullptr;
  }
  T_STR subject = nullptr, node = nullptr, sender_field = nullptr;
  T_INT4 bits = 0;
  // Reads the fields in the order of the registered grammar "str int4 str". The node is only
  // checked for being there and is not used afterwards.
  bool ok = TipcMsgSetCurrent(request, 0) && TipcMsgNextStr(request, &subject) && TipcMsgNextInt4(request, &bits) &&
            TipcMsgNextStr(request, &node) && TipcMsgGetSender(request, &sender_field) && sender_field != nullptr &&
            *sender_field != '\0';
  if (!ok) {
    TipcMsgDestroy(request);
    return nullptr;
  }
  // A copy, because the sender is still needed after the request has been destroyed.
  const std::string sender = sender_field;
  const std::string claimed = qs::ovm::absolute_subject(subject);
  // The answer goes to the sender as the server stamped it; a request that names another
  // process than its sender gets nothing.
  T_INT4 protocol = TutStrCmpi(claimed.c_str(), sender.c_str()) == 0 ? choose_protocol(bits) : 0;
  T_IPC_CONN listener = nullptr;
  bool local = false;
  if (protocol == T_OVM_PROTO_LOCAL) {
    TutOut("Received Local Protocol request from %s.\n", subject);
    // The listener is made on the first local request and kept in the record for later ones until
    // TovConnDestroyServer closes it.
    if (record->conns[0] == nullptr) {
      std::string name = kit_option("ov_unix_local_name");
      // A name set in ov_unix_local_name wins; without one the name is made from this process's
      // subject and id.
      if (name.empty()) name = own_local_name();
      record->conns[0] = TipcConnCreateServerLocal(name.c_str());
      if (record->conns[0] != nullptr) {
        if (record->file_name != nullptr) T_FREE(record->file_name, "pSrv file");
        record->file_name = TutStrDup(name.c_str());
        record->protocols[0] = T_OVM_PROTO_LOCAL;
      }
    }
    listener = record->conns[0];
    local = true;
    if (listener != nullptr) answer(sender.c_str(), T_OVM_PROTO_LOCAL, record->file_name, 0);
  } else if (protocol == T_OVM_PROTO_TCP) {
    TutOut("Received TCP Protocol request from %s.\n", subject);
    if (record->conns[1] == nullptr) {
      std::string text = kit_option("ov_server_tcp_port");
      int port = 0;
      // Empty or non-numeric text gives 0, which leaves the choice of port to the system; "7800"
      // gives 7800.
      if (text.empty() || std::sscanf(text.c_str(), "%d", &port) != 1) port = 0;
      record->conns[1] = TipcConnCreateServerTcp(port);
      if (record->conns[1] != nullptr) {
        T_STRING host;
        TutGetNodeName(host);
        if (record->host_name != nullptr) T_FREE(record->host_name, "pSrv host");
        record->host_name = TutStrDup(host);
        record->protocols[1] = T_OVM_PROTO_TCP;
        // The port actually bound is stored, since the client must be told that one and not the
        // configured 0.
        record->port = bound_port(record->conns[1]);
      }
    }
    listener = record->conns[1];
    if (listener != nullptr) answer(sender.c_str(), T_OVM_PROTO_TCP, record->host_name, record->port);
  } else {
    TutOut("Received invalid protocol request.\n");
  }
  // No listening connection (none asked for, or it could not be made): the answer is 0.
  if (listener == nullptr) answer(sender.c_str(), 0, nullptr, 0);
  // Only now, because the subject printed above still points into the request.
  TipcMsgDestroy(request);
  // Sent out before the wait below; the client does not connect until it has the answer, and both
  // sides would otherwise wait for each other.
  TipcSrvFlush();
  if (listener == nullptr) return nullptr;
  return accept_requester(listener, sender, local, timeout);
}

// Asks the first process that matches the mask for a connection and returns it, or null when
// nothing resolves, the peer refuses or the reply does not come in time. It blocks while waiting
// for the reply.
T_IPC_CONN TovConnCreateClient(T_CONST_STR mask) {
  T_REAL8 timeout = 60.0;
  if (qs::option_num("ovm_client_accept_timeout", 60.0, &timeout) != qs::OptionRead::kValue) timeout = 60.0;
  T_IPC_MSG found = TovResolve(mask);
  if (found == nullptr) return nullptr;
  T_INT4 count = 0;
  T_PTR data = nullptr;
  T_INT4 size = 0;
  T_OVM_MASK record{};
  // The size must match exactly, as the bytes are copied straight into a record. Only the first
  // process found is used.
  bool ok = TipcMsgNextInt4(found, &count) && count >= 1 && TipcMsgNextBinary(found, &data, &size) &&
            size == static_cast<T_INT4>(sizeof(T_OVM_MASK));
  if (ok) std::memcpy(&record, data, sizeof record);
  TipcMsgDestroy(found);
  if (!ok) return nullptr;
  // The record came in a message, so its name is terminated here before it is read as a string.
  record.name[T_OVM_FIELD_SIZE - 1] = '\0';
  const std::string peer = record.name;

  std::string unique;
  // The accepting side compares this name with the sender the server stamped and answers 0 when
  // they differ.
  qs::ovm::option_text("unique_datagroup", &unique);
  T_STRING node;
  TutGetNodeName(node);
  T_IPC_MT request_mt = TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS);
  T_IPC_MT reply_mt = TipcMtLookupByNum(T_MT_OVM_PROTOCOL_REPLY);
  if (request_mt == nullptr || reply_mt == nullptr) return nullptr;
  if (!TipcSrvMsgWrite(peer.c_str(), request_mt, T_TRUE, T_IPC_FT_STR, unique.c_str(), T_IPC_FT_INT4, kSupported,
                       T_IPC_FT_STR, node, nullptr))
    return nullptr;
  TipcSrvFlush();

  // Only the resolved peer's reply counts; others are dropped and the deadline stays.
  qs::Deadline deadline(timeout);
  T_IPC_MSG reply = nullptr;
  for (;;) {
    double left = deadline.remaining();
    if (left < 0.0) return nullptr;
    reply = TipcSrvMsgSearchType(left, reply_mt);
    if (reply == nullptr) return nullptr;
    // A reply left from another process, such as an earlier peer that answered late, fails this
    // test and is dropped.
    if (qs::ovm::sender_is(reply, peer.c_str())) break;
    TipcMsgDestroy(reply);
  }
  T_INT4 protocol = 0, port = 0;
  T_STR address = nullptr;
  TipcMsgSetCurrent(reply, 0);
  // A reply whose protocol cannot be read is handled as a refusal.
  if (!TipcMsgNextInt4(reply, &protocol)) protocol = 0;
  T_IPC_CONN conn = nullptr;
  switch (protocol) {
    case T_OVM_PROTO_LOCAL:
      TutOut("Received Local Protocol request.\n");
      // The address points into the reply, which is why the reply is destroyed only after the
      // connection attempt.
      if (TipcMsgNextStr(reply, &address)) conn = TipcConnCreateClientLocal(address);
      break;
    case T_OVM_PROTO_TCP:
      TutOut("Received TCP Protocol request.\n");
      if (TipcMsgNextStr(reply, &address) && TipcMsgNextInt4(reply, &port)) conn = TipcConnCreateClientTcp(address, port);
      break;
    // This protocol and the next are reported but not connected, so the result stays null.
    case T_OVM_PROTO_SNA: TutOut("Received SNA Protocol request.\n"); break;
    case T_OVM_PROTO_DECNET: TutOut("Received DECNET Protocol request.\n"); break;
    default: TutOut("Server denied the connection request.\n"); break;
  }
  TipcMsgDestroy(reply);
  return conn;
}

T_BOOL TovConnDestroyClient(T_IPC_CONN conn) { return TipcConnDestroy(conn); }

}  // extern "C"
