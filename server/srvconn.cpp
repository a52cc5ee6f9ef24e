// Listening connections, accepting new connections without waiting for them, discovery answers
// and the traffic counters of client and server connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../ipc/conn_io.h"
#include "internal.h"
#include "srvreaders.h"
#include "kind.h"

extern "C" {

T_IPC_MSG_TRAFFIC_STRUCT TsrvMsgTraffic = {0, 0, 0, 0, 0};
T_INT4 srvNumRestarts = 0;

}  // extern "C"

namespace {

// The socket files of the local links this server listens on, by path and file identity.  The
// process that made them removes them when it ends, each only while it is still the file it
// bound (a server started after this one's listeners closed may have put its own there).
struct LocalSocketFile {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<LocalSocketFile> *g_local_sockets = nullptr;
pid_t g_local_sockets_owner = 0;

void remove_local_socket_files() {
  if (g_local_sockets == nullptr || getpid() != g_local_sockets_owner) return;
  for (const LocalSocketFile &file : *g_local_sockets) {
    struct stat st {};
    if (lstat(file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == file.dev && st.st_ino == file.ino)
      unlink(file.path.c_str());
  }
}

void note_local_socket_file(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  T_INT4 fd = -1;
  if (!TipcConnGetSocket(conn, &fd) || fd < 0) return;
  struct sockaddr_un addr {};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
      len <= offsetof(struct sockaddr_un, sun_path) || addr.sun_path[0] == '\0')
    return;
  addr.sun_path[sizeof addr.sun_path - 1] = '\0';
  struct stat st {};
  if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (g_local_sockets == nullptr) {
    // Kept until the end of the process: the exit handler reads it after static destructors
    // may have run.
    g_local_sockets = new std::vector<LocalSocketFile>;
    g_local_sockets_owner = getpid();
    TutAtExit(remove_local_socket_files);
  }
  g_local_sockets->push_back({addr.sun_path, st.st_dev, st.st_ino});
}

// The most datagrams one readable event of the discovery socket answers, so that a flood of
// requests cannot keep the dispatcher from everything else.
constexpr int kMaxDatagramsPerEvent = 64;
// A discovery request is one datagram of at most this many bytes.
constexpr int kMaxDatagram = 512;

// The last descriptors the server may open are kept for trusted peers (the operator's stop and
// monitor over the local link): a connection of another peer that was given one of them is
// closed at once, so that untrusted peers that take every other descriptor lock nobody out.
constexpr rlim_t kReservedFds = 16;

bool in_reserve(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  struct rlimit limits;
  {
    qs::ErrStateGuard keep;
    if (!TipcConnGetSocket(conn, &fd) || fd < 0) return false;
  }
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == RLIM_INFINITY) return false;
  if (static_cast<rlim_t>(fd) + kReservedFds < limits.rlim_cur) return false;
  return !qs::srv::conn_trusted(conn);
}

// A connection accepted on a listening connection that has not yet shaken hands or sent its
// first message.  It waits in the session like every other connection, so a peer that trickles
// its bytes holds up nobody; the deadline is the handshake's budget, then the time allowed for
// the first message.
struct PendingAccept {
  T_SRV_CONN sconn;  // NULL once the listening connection is gone
  T_IPC_CONN conn;
  qs::ipc::Handshake *hs;  // NULL once the handshake is done
  qs::Deadline deadline;
  T_IPC_SESSION_OBJECT obj;
};

std::vector<PendingAccept *> &pending() {
  static std::vector<PendingAccept *> list;
  return list;
}

T_REAL8 num_option(const char *name, T_REAL8 dflt) {
  T_REAL8 value = dflt;
  qs::ErrStateGuard keep;
  if (qs::option_num(name, dflt, &value) != qs::OptionRead::kValue) value = dflt;
  return value;
}

std::string this_node() {
  T_STRING node;
  TutGetNodeName(node);
  return node;
}

const char *link_name(T_IPC_CONN conn) {
  return conn != nullptr && conn->link != nullptr && conn->link->name != nullptr ? conn->link->name : "";
}

bool address_in_use() {
  return TutErrNumGet() == 1 && (TutErrNumGetC() == EADDRINUSE || TutErrNumGetSocket() == EADDRINUSE);
}

void forget(PendingAccept *p) {
  auto &list = pending();
  list.erase(std::remove(list.begin(), list.end(), p), list.end());
  if (p->obj != nullptr) {
    qs::ErrStateGuard keep;
    TipcSessionObjectRemove(TsrvSession, p->obj);
  }
  if (p->hs != nullptr) qs::ipc::handshake_free(p->hs);
  delete p;
}

void drop(PendingAccept *p) {
  T_IPC_CONN conn = p->conn;
  forget(p);
  qs::srv::conn_close(conn);
}

// The first message decides what the new connection is: a client, another server, or nothing
// this server serves.
void hand_over(T_IPC_CONN conn) {
  T_IPC_MSG first = TipcConnMsgNext(conn, 0.0);
  T_INT4 type = 0;
  if (first != nullptr) {
    TipcMsgGetTypeNum(first, &type);
    TipcConnMsgInsert(conn, first, 0);
  }
  switch (type) {
    case T_MT_SRV_CONNECT_CALL:
      if (!qs::srv::kind().accepts_servers) break;
      // Only a peer that the system reports as trusted becomes a server of the group; what it
      // claims in its handshake counts for nothing here.
      if (!qs::srv::conn_trusted(conn)) {
        TutWarning("A %s connecting on conn <%s> from %s is not a trusted peer: refused.\n", qs::srv::kind().name,
                   conn->name,
                   conn->peer_os_addr != nullptr ? conn->peer_os_addr : "a local link of another user");
        qs::srv::conn_close(conn);
        return;
      }
      TsrvServerAccept(conn);
      return;
    case T_MT__CONNECT_CALL_66:
      if (!qs::srv::kind().accepts_old_clients) break;
      [[fallthrough]];
    case T_MT_CONNECT_CALL: {
      T_REAL8 max_clients = num_option("max_client_conns", 0.0);
      if (max_clients > 0 && TsrvClientCount >= max_clients) {
        TsrvClientReplyConnect(conn, T_FALSE, "Connection refused. Max number <%s> of clients currently connected.\n",
                               TutRealToStr(max_clients));
        qs::srv::conn_close(conn);
        return;
      }
      TsrvVerbose("A new client is connecting on conn <%s>.\n", conn->name);
      TsrvServerClientCheckUnique(conn);
      return;
    }
    default:
      break;
  }
  TsrvVerbose("TsrvConnAcceptAll: Bad message (type %ld) from new process.\n", static_cast<long>(type));
  qs::srv::conn_close(conn);
}

// Moves a pending connection on with what its link has: the handshake, then its first message.
void advance(PendingAccept *p) {
  T_IPC_CONN conn = p->conn;
  if (p->hs != nullptr) {
    qs::ipc::HandshakeResult r = qs::ipc::handshake_continue(p->hs);
    if (r == qs::ipc::HandshakeResult::kWaiting) return;
    if (r == qs::ipc::HandshakeResult::kFailed) {
      // The connection layer has said why; a failed handshake is no failure of the listener.
      drop(p);
      return;
    }
    qs::ipc::handshake_free(p->hs);
    p->hs = nullptr;
    if (p->sconn != nullptr) qs::ipc::conn_accept_finish(p->sconn->conn, conn);
    TsrvVerbose("New process connecting on conn <%s>.\n", p->sconn != nullptr ? p->sconn->short_name : conn->name);
    TsrvConnDisableUnusedFeatures(conn);
    p->deadline = qs::Deadline(num_option("client_connect_timeout", 10.0));
  }
  T_INT4 queued = 0;
  TipcConnGetNumQueued(conn, &queued);
  if (queued == 0) {
    if (!TipcConnRead(conn, 0.0)) {
      T_INT4 err = TutErrNumGet();
      if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK) {
        TsrvVerbose("TsrvConnAccept: Could not read from new client.\n");
        drop(p);
        return;
      }
    }
    TipcConnGetNumQueued(conn, &queued);
    if (queued == 0) return;
  }
  // Flushed only at the end of every pass from now on.
  TipcConnSetAutoFlushSize(conn, -1);
  if (p->sconn != nullptr) ++p->sconn->num_accepts;
  forget(p);
  hand_over(conn);
}

void pending_read_df(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR arg) {
  advance(static_cast<PendingAccept *>(arg));
}

}  // namespace

namespace qs::srv {

T_REAL8 pending_accept_wait() {
  T_REAL8 w = -1.0;
  for (PendingAccept *p : pending()) {
    T_REAL8 left = std::max(0.0, p->deadline.remaining());
    if (w < 0.0 || left < w) w = left;
  }
  return w;
}

void pending_accepts_expire() {
  std::vector<PendingAccept *> late;
  for (PendingAccept *p : pending())
    if (p->deadline.passed()) late.push_back(p);
  for (PendingAccept *p : late) {
    if (p->hs != nullptr) {
      qs::ipc::handshake_time_out(p->hs);
    } else {
      TsrvVerbose("TsrvConnAccept: Could not read from new client.\n");
    }
    drop(p);
  }
}

T_INT4 pending_accept_count() { return static_cast<T_INT4>(pending().size()); }

void conn_close(T_IPC_CONN conn) {
  if (conn == nullptr) return;
  // Its reader thread, if it has one, leaves it before the socket closes.
  readers::stop(conn);
  qs::ErrStateGuard keep;
  // A sealing thread lets go of it first; what it had not written yet gets the one attempt a
  // flush just before would have made.
  const bool held = conn->write_owner != nullptr && conn->write_owner->held.load(std::memory_order_relaxed) > 0;
  qs::ipc::conn_write_reclaim(conn);
  if (held && qs::ipc::conn_writes_out(conn)) qs::ipc::conn_write_out(conn);
  // A linger time makes close() wait for the peer to take the data and acknowledge the end,
  // however slow or hostile the peer; the dispatcher never waits for a peer.
  T_INT4 fd = -1;
  if (TipcConnGetSocket(conn, &fd) && fd >= 0) {
    struct linger lg {};
    lg.l_onoff = qs::ipc::conn_write_pending(conn) > 0 ? 1 : 0;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  TipcConnDestroy(conn);
}

}  // namespace qs::srv

extern "C" {

T_PTR srvConnInitTf(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR /*arg*/) {
  const char *full = data->expanded_name;
  const char *short_name = data->name;
  {
    qs::ErrStateGuard keep;
    if (TsrvConnLookup(full) != nullptr) {
      TsrvVerbose("Skipping our own conn <%s>.\n", short_name);
      return nullptr;
    }
  }
  T_STR driver_name = nullptr;
  TipcLinkDriverGetName(driver, &driver_name);
  if (driver_name != nullptr && TutStrCmpi(driver_name, "udp_broadcast") == 0) {
    srvSocketBcastInit(full);
    return nullptr;
  }
  if (data->from_protocols) TutOut("Using <%s> protocol.\n", driver_name != nullptr ? driver_name : "");
  T_IPC_CONN conn = TipcConnCreateServer(full);
  if (conn != nullptr) {
    TsrvConnCreate(full, short_name, conn);
    return nullptr;
  }
  if (address_in_use()) {
    TutOut("%s cannot be started.  There appears to be an %s\n", qs::srv::kind().name, qs::srv::kind().name);
    TutOut("running already (the conn <%s> is already in use).\n", short_name);
    exit(2);
  }
  return nullptr;
}

void srvSocketBcastInit(T_CONST_STR full_name) {
  TsrvVerbose("Creating broadcast socket from name <%s>.\n", full_name);
  if (TsrvBcastSocketDevice.socket_fd != -1) {
    TutWarning("srvSocketBcastInit: broadcast socket already exists.\n");
    return;
  }
  qs::ipc::LinkNameParts parts;
  if (!qs::ipc::split_link_name(full_name, &parts)) return;
  std::string node = this_node();
  if (TutStrCmpi(parts.node.c_str(), node.c_str()) != 0) {
    TutOut("Cannot create broadcast socket <%s> on node <%s>.\n", full_name, node.c_str());
    return;
  }
  T_INT4 port = 0;
  if (!TipcLinkSocketParsePort(parts.address.c_str(), &port)) {
    TutWarning("srvSocketBcastInit: bad port number <%s>\n", parts.address.c_str());
    return;
  }
  T_INT4 fd = TutSocketCreateServerBcast(port);
  if (fd < 0) return;
  TsrvBcastSocketDevice.socket_fd = fd;
  T_IPC_SESSION_OBJECT obj = TipcSessionSourceAdd(TsrvSession, &TsrvBcastSocketDevice.socket_fd, 0, nullptr, nullptr,
                                                  T_IO_CHECK_READ, TsrvSocketBcastReadDf, nullptr);
  if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_BCAST);
}

}  // extern "C"

namespace {

void bcast_close() {
  qs::ErrStateGuard keep;
  T_IPC_SESSION_OBJECT obj =
      TipcSessionSourceLookup(TsrvSession, &TsrvBcastSocketDevice.socket_fd, 0, T_IO_CHECK_READ);
  if (obj != nullptr) TipcSessionObjectRemove(TsrvSession, obj);
  close(TsrvBcastSocketDevice.socket_fd);
  TsrvBcastSocketDevice.socket_fd = -1;
}

// Converts text between the wire's character format (437) and this host's.
void convert_text(std::string *text, bool to_wire) {
  T_CHAR_FORMAT here = TutGetCharFormatSystemDefault();
  if (here == 437) return;
  T_CHAR_FORMAT_DRIVER driver = to_wire ? TutCharFormatDriverLookup(here, 437) : TutCharFormatDriverLookup(437, here);
  if (driver == nullptr) return;
  std::vector<char> buf(text->begin(), text->end());
  buf.push_back('\0');
  TutSwapStr(buf.data(), driver);
  *text = buf.data();
}

// One message of `size` bytes sent or received on a client or server connection, counted for the
// connection and for the whole server.
void count_traffic(T_IPC_CONN conn, bool sent, T_INT4 size) {
  if (conn != nullptr) qs::ipc::conn_count_traffic(conn, &TsrvMsgTraffic, sent, size);
}

bool display_packets() {
#ifdef T_OPTIMIZED
  return false;
#else
  return qs::env_set("DISPLAY_BCAST_PACKET");
#endif
}

}  // namespace

namespace qs::srv {

void add_traffic_cbs(T_IPC_CONN conn) {
  // They only add to counters: the connection layer may call them without a callback frame.
  qs::ipc::conn_set_counting_cbs(TsrvCbConnMsgTrafficEncode, TsrvCbConnMsgTrafficRead, &TsrvMsgTraffic);
  if (T_CB cb = TipcConnEncodeCbCreate(conn, TsrvCbConnMsgTrafficEncode, nullptr)) TutCbSetPriority(cb, -8192);
  TipcConnReadCbCreate(conn, nullptr, TsrvCbConnMsgTrafficRead, nullptr);
}

std::string packet_text(const char *data, size_t size) {
  std::string out;
  const size_t shown = std::min(size, kPeerTextMax);
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out += static_cast<char>(c);
    else
      out += qs::format("\\x%02x", c);
  }
  if (shown < size) out += qs::format("... (%lu bytes)", static_cast<unsigned long>(size));
  return out;
}

DiscoveryRequest parse_discovery_request(const char *data, size_t size) {
  DiscoveryRequest request;
  // The request is text ended by its NUL; anything else (an empty datagram included) is no
  // request.
  const void *end = size > 0 ? std::memchr(data, '\0', size) : nullptr;
  if (end == nullptr) {
    request.text = packet_text(data, size);
    return request;
  }
  request.text.assign(data, static_cast<const char *>(end));
  convert_text(&request.text, false);
  // The node field holds at most a whole datagram's worth of characters; a longer one is cut.
  static_assert(kMaxDatagram == 512, "the width of the node field in the format");
  char node[kMaxDatagram + 1];
  request.fields = std::sscanf(request.text.c_str(), "%d %512s", &request.version, node);
  if (request.fields != 2) {
    request.status = DiscoveryRequest::kNoFields;
    return request;
  }
  request.node = node;
  request.status = request.version < T_SRV_BCAST_PROTOCOL_VERSION ? DiscoveryRequest::kOldVersion
                                                                   : DiscoveryRequest::kAccepted;
  return request;
}

}  // namespace qs::srv

extern "C" {

void TsrvConnInit(void) {
  TsrvVerbose("\nCreating conns to accept connections on.\n");
  T_OPTION_LIST_NODE names = nullptr;
  T_OPTION_LIST_NODE protocols = nullptr;
  {
    qs::ErrStateGuard keep;
    if (T_OPTION opt = TutOptionLookup(qs::srv::kind().conn_names_option)) TutOptionGetStrList(opt, &names);
    if (T_OPTION opt = TutOptionLookup("default_protocols")) TutOptionGetEnumList(opt, &protocols);
  }
  for (T_OPTION_LIST_NODE n = names; n != nullptr; n = n->next) {
    if (n->string == nullptr) continue;
    TsrvVerbose("Creating conn <%s> to listen for connections.\n", n->string);
    qs::ErrStateGuard keep;
    TipcLinkNameExpandTraverse(n->string, qs::srv::kind().logical_name, protocols, srvConnInitTf, nullptr);
  }
}

T_SRV_CONN TsrvConnCreate(T_CONST_STR full_name, T_CONST_STR short_name, T_IPC_CONN conn) {
  if (full_name == nullptr || short_name == nullptr || conn == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CONN>(nullptr));
  srvInitGlobals();
  auto sconn = static_cast<T_SRV_CONN>(T_CALLOC(sizeof(T_SRV_CONN_STRUCT), "sconn"));
  sconn->short_name = TutStrDup(short_name);
  sconn->conn = conn;
  sconn->num_accepts = 0;
  note_local_socket_file(conn);
  TipcConnSetBlockMode(conn, T_FALSE);
  T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvConnReadDf, sconn);
  if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_LISTEN);
  TutPtrAryAppend(TsrvConnTable, sconn, nullptr);
  return sconn;
}

T_BOOL TsrvConnDestroy(T_SRV_CONN sconn) {
  if (sconn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (PendingAccept *p : pending())
    if (p->sconn == sconn) p->sconn = nullptr;
  {
    qs::ErrStateGuard keep;
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, sconn->conn, T_IO_CHECK_READ))
      TipcSessionObjectRemove(TsrvSession, obj);
    TipcConnDestroy(sconn->conn);
  }
  TutPtrAryRemove(TsrvConnTable, sconn);
  T_FREE(sconn->short_name, "sconn short name");
  T_FREE(sconn, "sconn");
  return T_TRUE;
}

T_SRV_CONN TsrvConnLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CONN>(nullptr));
  if (TsrvConnTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvConnTable); ++i) {
      auto sconn = static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i));
      const char *full = link_name(sconn->conn);
      if (TutStrCmpi(full, name) == 0) return sconn;
      T_BOOL same = T_FALSE;
      qs::ErrStateGuard keep;
      if (TipcLinkNameCompare(full, name, &same) && same) return sconn;
    }
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_CONN>(nullptr));
}

T_SRV_CONN TsrvConnLookupByShortName(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CONN>(nullptr));
  if (TsrvConnTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvConnTable); ++i) {
      auto sconn = static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i));
      if (TutStrCmpi(sconn->short_name, name) == 0) return sconn;
    }
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_CONN>(nullptr));
}

void TsrvConnReadDf(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR sconn) {
  TsrvConnAcceptAll(static_cast<T_SRV_CONN>(sconn));
}

T_BOOL TsrvConnAcceptAll(T_SRV_CONN sconn) {
  if (sconn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // One accept per readable event whatever the option says (a value below 1 counts as 1), so
  // that one busy listening link cannot hold up the dispatcher.
  T_REAL8 n = std::min(1.0, std::max(1.0, num_option("_conn_max_accepts", 1.0)));
  for (T_INT4 i = 0; i < static_cast<T_INT4>(n); ++i) {
    if (TsrvConnAccept(sconn) == nullptr) return TutErrNumGet() == T_ERR_WOULD_BLOCK ? T_TRUE : T_FALSE;
  }
  return T_TRUE;
}

T_IPC_CONN TsrvConnAccept(T_SRV_CONN sconn) {
  if (sconn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  fflush(stdout);
  fflush(stderr);
  T_IPC_CONN conn = qs::ipc::conn_accept_link(sconn->conn);
  if (conn == nullptr) {
    T_INT4 err = TutErrNumGet();
    if (err == T_ERR_WOULD_BLOCK || err == T_ERR_CONN_INIT_FAILED) return nullptr;
    TutWarning("TsrvConnAccept:accept #%ld failed on conn <%s>.\n", static_cast<long>(sconn->num_accepts),
               link_name(sconn->conn));
    TutWarning("Error code was %ld\n", static_cast<long>(err));
    TutPerror("TipcConnAccept");
    qs::ErrStateGuard keep;
    TsrvConnRestart(sconn);
    return nullptr;
  }
  qs::ipc::Handshake *hs = qs::ipc::handshake_start(conn, 0.0);
  if (hs == nullptr) {
    qs::srv::conn_close(conn);
    return qs::fail(T_ERR_CONN_INIT_FAILED, static_cast<T_IPC_CONN>(nullptr));
  }
  if (in_reserve(conn)) {
    // At most one warning a second, with the number held back since.
    static T_REAL8 last = 0.0;
    static long held = 0;
    const T_REAL8 now = TutGetWallTime();
    if (now - last >= 1.0) {
      TutWarning("Connection from %s on conn <%s> refused: the last %lu descriptors are kept for trusted peers%s.\n",
                 conn->peer_os_addr != nullptr ? conn->peer_os_addr : "a local link of another user",
                 link_name(sconn->conn), static_cast<unsigned long>(kReservedFds), qs::srv::held_back(held).c_str());
      last = now;
      held = 0;
    } else {
      ++held;
    }
    qs::ipc::handshake_free(hs);
    qs::srv::conn_close(conn);
    return qs::fail(T_ERR_CONN_INIT_FAILED, static_cast<T_IPC_CONN>(nullptr));
  }
  auto *p = new PendingAccept{sconn, conn, hs, qs::Deadline(num_option("_conn_init_timeout", 30.0)), nullptr};
  p->obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, pending_read_df, p);
  if (p->obj == nullptr) {
    drop(p);
    return nullptr;
  }
  TipcSessionObjectSetPriority(p->obj, T_SRV_PRIORITY_CLIENT);
  pending().push_back(p);
  return conn;
}

T_BOOL TsrvConnDisableUnusedFeatures(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  conn->auto_gmd = T_FALSE;
  qs::ErrStateGuard keep;
  T_CB cb = TipcConnProcessCbLookup(conn, TipcMtLookupByNum(T_MT_GMD_FAILURE), TipcCbConnProcessGmdFailure, nullptr);
  if (cb != nullptr) TutCbDestroy(cb);
  return T_TRUE;
}

T_BOOL TsrvConnRestart(T_SRV_CONN sconn) {
  if (sconn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string full = link_name(sconn->conn);
  std::string short_name = sconn->short_name;
  TsrvVerbose("Restarting server conn <%s>.\n", full.c_str());
  ++srvNumRestarts;
  T_REAL8 max_restarts = num_option("conn_max_restarts", 100.0);
  if (srvNumRestarts > max_restarts) {
    TutWarning("TsrvConnRestart: restart failing after %ld restarts\n", static_cast<long>(max_restarts));
    TsrvConnDestroy(sconn);
    return T_FALSE;
  }
  TsrvConnDestroy(sconn);
  T_IPC_CONN conn = TipcConnCreateServer(full.c_str());
  if (conn == nullptr) {
    if (address_in_use()) {
      TutOut("Connection cannot be restarted.  There appears to be an %s\n", qs::srv::kind().name);
      TutOut("running already (the conn <%s> is already in use).\n", full.c_str());
      exit(2);
    }
    T_INT4 err = TutErrNumGet();
    TutWarning("TsrvConnRestart: TipcConnCreateServer failed.\n");
    TutWarning("Error code was %ld\n", static_cast<long>(err));
    TutPerror("TipcConnCreateServer");
    return T_FALSE;
  }
  TsrvConnCreate(full.c_str(), short_name.c_str(), conn);
  return T_TRUE;
}

T_BOOL TsrvConnPrint(T_SRV_CONN sconn, T_OUT_FUNC out) {
  if (sconn == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", link_name(sconn->conn));
  out("short_name = <%s>\n", sconn->short_name);
  TipcConnPrint(sconn->conn, out);
  out("num_accepts = %d\n", static_cast<int>(sconn->num_accepts));
  return T_TRUE;
}

void TsrvSocketBcastReadDf(T_PTR /*source*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR /*arg*/) {
  TsrvVerbose("Data available on broadcast socket.\n");
  TsrvSocketBcastRead();
}

T_BOOL TsrvSocketBcastRead(void) {
  int fd = TsrvBcastSocketDevice.socket_fd;
  if (fd < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_STRING node;
  TutGetNodeName(node);
  std::string reply = qs::format("%d %s", T_SRV_BCAST_PROTOCOL_VERSION, node);
  if (TsrvConnTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvConnTable); ++i) {
      reply += " ";
      reply += link_name(static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i))->conn);
    }
  }
  for (int count = 0; count < kMaxDatagramsPerEvent; ++count) {
    {
      qs::ErrStateGuard keep;
      if (!TutSocketCheck(fd, T_IO_CHECK_READ, 0.0)) break;
    }
    char buf[kMaxDatagram + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      TutErrNumSetSocket(errno);
      TutPerror("recvfrom");
      bcast_close();
      return T_FALSE;
    }
    qs::srv::DiscoveryRequest request = qs::srv::parse_discovery_request(buf, static_cast<size_t>(n));
    if (request.status == qs::srv::DiscoveryRequest::kNotText) {
      TutWarning("Read bad broadcast packet <%s>.\n", request.text.c_str());
      continue;
    }
    if (display_packets()) TutOut("Packet from network is <%s>\n", buf);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    TsrvVerbose("Read <%s> from client.\n", request.text.c_str());
    TsrvVerbose("client_addr.sin_addr = %s\n", addr);
    if (request.status == qs::srv::DiscoveryRequest::kNoFields) {
      TsrvVerbose("Could not read fields from broadcast packet: status %d\n", request.fields);
      continue;
    }
    if (request.status == qs::srv::DiscoveryRequest::kOldVersion) {
      TsrvVerbose("Protocol version mismatch (%d vs %d): ignoring packet.\n", request.version,
                  T_SRV_BCAST_PROTOCOL_VERSION);
      continue;
    }
    TsrvVerbose("Reply packet is <%s>\n", reply.c_str());
    std::string wire = reply;
    convert_text(&wire, true);
    if (display_packets()) TutOut("Packet for network is <%s>\n", wire.c_str());
    const char *force = std::getenv("QS_FORCE_NODE_NAME");
    if (force != nullptr && TutStrCmpi(force, "localhost") == 0) {
      TutOut("Skip localhost.\n");
      continue;
    }
    auto size = static_cast<ssize_t>(wire.size() + 1);
    ssize_t sent = sendto(fd, wire.c_str(), static_cast<size_t>(size), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr *>(&from), from_len);
    if (sent != size)
      TutWarning("Could only send %d/%d bytes of packet reply.\n", static_cast<int>(sent < 0 ? 0 : sent),
                 static_cast<int>(size));
  }
  return T_TRUE;
}

void TsrvCbConnMsgTrafficEncode(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  auto *d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  if (d != nullptr) count_traffic(static_cast<T_IPC_CONN>(conn), true, d->packet_size);
}

void TsrvCbConnMsgTrafficRead(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  auto *d = reinterpret_cast<T_IPC_CONN_READ_CB_DATA>(data);
  if (d != nullptr) count_traffic(static_cast<T_IPC_CONN>(conn), false, d->packet_size);
}

}  // extern "C"
