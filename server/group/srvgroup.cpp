// Joining the server group: the connect sweep over server_names with its prefixes, the
// expansion of each name per protocol, discovery as the asking server, the connect exchange
// (srv_connect_call and srv_connect_result), connecting to the rest of a group, the accepting
// side, priming of a new direct server, the single connect of reconnection, and leaving the
// group.  Only peers that the trust check admits on what the operating system says of them
// become servers, however they are reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../../ipc/conn_internal.h"
#include "../../ipc/srvfind_internal.h"
#include "internal.h"
#include "group.h"

namespace {

using qs::srv::group::conn_link_name;
using qs::srv::group::flush_bounded;
using qs::srv::group::num_option;
using qs::srv::group::self_name;

enum class Prefix { kAll, kOne, kAllStop, kOneStop };

struct ConnectInfo {
  T_IPC_MSG call_msg = nullptr;
  T_SRV_SERVER server = nullptr;
  bool try_reconnect = true;
  bool discovery = false;  // the name was looked for by broadcast
};

// A group found by discovery keeps looking: while the last sweep of server_names looked for
// servers by broadcast and this server has no server or lacks one that was in its group, the
// reconnect timer runs (see reconnect_wait).  During a reconnection the dispatcher never waits
// for answers: a request is sent and its answers are read by the next attempt.
struct Discovery {
  bool used = false;               // the last sweep looked by broadcast
  std::vector<std::string> had;    // every server that has been in this server's group
  uint64_t changes = 1;            // membership changes so far
  uint64_t worked_out = 0;         // the change that `looking` holds for
  bool looking = false;
  std::vector<std::pair<std::string, int>> asked;  // discovery name -> socket of a request not read yet
};
Discovery &discovery() {
  static Discovery d;
  return d;
}

// Set while a connection attempt runs in the dispatcher (a reconnection, as opposed to the
// start-up's): TCP peers are probed first, see answers_now.
bool g_probe_peers = false;
struct ProbePeers {
  bool saved = g_probe_peers;
  explicit ProbePeers(bool on) { g_probe_peers = g_probe_peers || on; }
  ~ProbePeers() { g_probe_peers = saved; }
};
// How long a probe waits for a peer's answer before the attempt is left for the next one.
constexpr double kProbeWaitSeconds = 0.05;

// Whether a connection to the link name can be tried now without stalling the dispatcher.  A
// TCP connect to a host that is down or cut off waits for socket_connect_timeout, and every
// client of this server would wait with it on every reconnect attempt; so while a reconnection
// runs, a TCP peer must have answered a short non-blocking probe, whose connection the real
// connect then takes.  A probe still unanswered stays open and is looked at again by the next
// attempt; other links never wait on the network.
bool answers_now(const char *name) {
  if (!g_probe_peers) return true;
  qs::ErrStateGuard keep;
  qs::ipc::LinkNameParts parts;
  if (qs::ipc::client_link_target(name, &parts) == nullptr || TutStrCmpi(parts.driver.c_str(), "tcp") != 0) {
    return true;  // the connect reports it
  }
  T_INT4 port = 0;
  if (!TipcLinkSocketParsePort(parts.address.c_str(), &port)) return true;
  return qs::socket_probe_tcp(parts.node.c_str(), port, kProbeWaitSeconds) == qs::ConnectProbe::kReady;
}

// The randomized copy of server_names, made once at start-up and walked by every sweep.
struct Randomized {
  bool made = false;
  bool present = false;
  std::vector<std::string> names;
};
Randomized &randomized() {
  static Randomized r;
  return r;
}

// The random part of the reconnect timer's current wait, in seconds.
T_REAL8 g_reconnect_jitter = 0.0;

bool prefix_of(const std::string &entry, Prefix *prefix, std::string *name) {
  static const struct {
    const char *text;
    Prefix prefix;
  } kPrefixes[] = {{"connect_all_stop", Prefix::kAllStop},
                   {"connect_one_stop", Prefix::kOneStop},
                   {"connect_all", Prefix::kAll},
                   {"connect_one", Prefix::kOne}};
  size_t colon = entry.find(':');
  if (colon != std::string::npos) {
    std::string head = entry.substr(0, colon);
    for (const auto &p : kPrefixes) {
      if (TutStrCmpi(head.c_str(), p.text) == 0) {
        *prefix = p.prefix;
        *name = entry.substr(colon + 1);
        return true;
      }
    }
  }
  *name = entry;
  std::string dflt = "connect_all";
  {
    qs::ErrStateGuard keep;
    T_OPTION option = TutOptionLookup("default_connect_prefix");
    const char *value = nullptr;
    if (option != nullptr && TutOptionGetEnum(option, &value) && value != nullptr) dflt = value;
  }
  for (const auto &p : kPrefixes)
    if (TutStrCmpi(dflt.c_str(), p.text) == 0) *prefix = p.prefix;
  return false;
}

std::vector<std::string> server_names_option(bool *present) {
  std::vector<std::string> names;
  *present = false;
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(qs::srv::kind().group_names_option);
  T_OPTION_LIST_NODE list = nullptr;
  if (option == nullptr || !TutOptionGetStrList(option, &list) || list == nullptr) return names;
  *present = true;
  T_OPTION_LIST_NODE random = nullptr;
  if (!randomized().made) {
    randomized().made = true;
    if (TipcSrvRandomizeServerNames(list, &random) && random != nullptr) {
      randomized().present = true;
      for (T_OPTION_LIST_NODE n = random; n != nullptr; n = n->next)
        if (n->string != nullptr) randomized().names.emplace_back(n->string);
      TipcSrvServerNamesFree(random);
    }
  }
  for (T_OPTION_LIST_NODE n = list; n != nullptr; n = n->next)
    if (n->string != nullptr) names.emplace_back(n->string);
  return names;
}

T_IPC_MSG connect_call() {
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_CONNECT_CALL));
  if (call != nullptr) TsrvServerAddFieldsToMsg(call);
  return call;
}

bool uses_network_listener() {
  if (TsrvConnTable == nullptr) return false;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvConnTable); ++i) {
    T_IPC_CONN conn = static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i))->conn;
    if (conn == nullptr || conn->link == nullptr || conn->link->driver == nullptr) continue;
    T_IPC_LINK_DRIVER driver = conn->link->driver;
    if (driver->network_flag && TutStrCmpi(driver->name, "udp_broadcast") != 0) return true;
  }
  return false;
}

// Waits for the peer's srv_end_of_init, queueing what comes before it.
T_IPC_MSG wait_end_of_init(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  return TipcConnMsgSearchType(conn, num_option("server_connect_timeout", 10.0),
                               TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
}

bool send_end_of_init(T_SRV_SERVER server) {
  T_IPC_MSG end = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
  if (end == nullptr) return false;
  bool ok = TsrvServerMsgSend(server, end) && TipcConnFlush(server->conn);
  TipcMsgDestroy(end);
  return ok;
}

// The connect step for the link names of one server: the reply of the first name that opens a
// connection and completes the exchange, or NULL.
T_IPC_MSG create_one(const std::vector<std::string> &names, ConnectInfo *info) {
  TipcMsgSetSender(info->call_msg, self_name());
  for (const std::string &link : names) {
    const char *name = link.c_str();
    {
      qs::ErrStateGuard keep;
      if (TsrvConnLookup(name) != nullptr) {
        TsrvVerbose("Skipping our own conn <%s>.\n", name);
        info->try_reconnect = false;
        continue;
      }
      if (T_SRV_SERVER known = TsrvServerLookupDirectByConn(name)) {
        TsrvVerbose("Skipping connection <%s> to existing server <%s>.\n", name, known->name);
        info->try_reconnect = false;
        continue;
      }
    }
    TsrvVerbose("Attempting to connect to %s with name <%s>.\n", qs::srv::kind().name, name);
    T_IPC_CONN conn = nullptr;
    if (answers_now(name)) {
      qs::ErrStateGuard keep;
      conn = TipcConnCreateClient(name);
    }
    if (conn == nullptr) {
      TsrvVerbose("Could not connect to %s with name <%s>.\n", qs::srv::kind().name, name);
      continue;
    }
    if (!qs::srv::conn_trusted(conn)) {
      TutWarning("%s at <%s> (peer %s) is not a trusted peer: not joined.\n", qs::srv::kind().name, name,
                 conn->peer_os_addr != nullptr ? conn->peer_os_addr : "on a local link of another user");
      qs::ErrStateGuard keep;
      qs::srv::conn_close(conn);
      return nullptr;
    }
    TsrvConnDisableUnusedFeatures(conn);
    const bool known_before = conn->unique_subject != nullptr && [&] {
      qs::ErrStateGuard keep;
      return TsrvServerLookup(conn->unique_subject) != nullptr;
    }();
    T_SRV_SERVER server = TsrvServerCreateDirect(conn);
    info->server = server;
    if (server == nullptr) return nullptr;
    TsrvVerbose("%s name is <%s>.\n", qs::srv::kind().name, server->name);
    TipcMsgSetDest(info->call_msg, server->name);
    T_INT4 read_size = 0;
    TipcConnGetReadSize(server->conn, &read_size);
    TipcConnSetReadSize(server->conn, 40);
    T_IPC_MSG reply = nullptr;
    {
      qs::ErrStateGuard keep;
      reply = TipcConnMsgSendRpc(server->conn, info->call_msg, num_option("server_connect_timeout", 10.0));
    }
    TipcConnSetReadSize(server->conn, read_size);
    if (reply == nullptr) {
      TsrvVerbose("Timed out syncing with %s with name <%s>.\n", qs::srv::kind().name, name);
      TsrvServerDestroy(server, T_FALSE);
      info->server = nullptr;
      return nullptr;
    }
    if (!TsrvServerSetFieldsFromMsg(server, reply)) {
      TsrvServerDestroy(server, T_FALSE);
      info->server = nullptr;
      TipcMsgDestroy(reply);
      return nullptr;
    }
    T_INT4 fields = 0;
    TipcMsgGetNumFields(reply, &fields);
    TsrvVerbose("%s with name <%s> is connected to %ld other %s.\n", qs::srv::kind().name, name,
                static_cast<long>((fields - 2) / 2), qs::srv::kind().plural);
    if (!TsrvServerPrime(server, known_before ? T_FALSE : T_TRUE, T_TRUE, name)) {
      info->server = nullptr;
      TipcMsgDestroy(reply);
      return nullptr;
    }
    info->try_reconnect = false;
    return reply;
  }
  return nullptr;
}

// Reads the pairs of a reply from its third field on and connects to each server listed.
bool create_rest(T_IPC_MSG reply, T_IPC_MSG call) {
  T_INT4 fields = 0;
  TipcMsgGetNumFields(reply, &fields);
  if (fields == 2) {
    TsrvVerbose("only %d fields in first reply: all done\n", 2);
    return true;
  }
  if (!TipcMsgSetCurrent(reply, 2)) return false;
  for (T_INT4 at = 2; at + 1 < fields; at += 2) {
    T_STR srv_name = nullptr;
    T_STR *names = nullptr;
    T_INT4 n = 0;
    {
      qs::ErrStateGuard keep;
      if (!TipcMsgNextStr(reply, &srv_name) || !TipcMsgNextStrArray(reply, &names, &n)) return false;
    }
    std::vector<std::string> links;
    for (T_INT4 i = 0; i < n; ++i)
      if (qs::srv::group::peer_link_name_ok(names[i], "a srv_connect_result")) links.emplace_back(names[i]);
    ConnectInfo info;
    info.call_msg = call;
    T_IPC_MSG other = create_one(links, &info);
    if (other == nullptr) return false;
    TipcMsgDestroy(other);
  }
  return true;
}

// Sends a discovery request to the broadcast address of the link name: the socket to read the
// answers on, or -1.
int send_discovery_request(const char *full_name) {
  namespace disc = qs::ipc::srv;
  qs::ipc::LinkNameParts parts;
  if (!qs::ipc::split_link_name(full_name, &parts)) return -1;
  T_INT4 port = 0;
  {
    qs::ErrStateGuard keep;
    if (!TipcLinkSocketParsePort(parts.address.c_str(), &port) || port <= 0) port = -1;
  }
  if (port < 0) {
    TutWarning("srvServerGroupBroadcast: bad port number <%s>\n", parts.address.c_str());
    return -1;
  }
  sockaddr_in dest{};
  int fd = TutSocketCreateClientBcast(parts.node.c_str(), port, &dest);
  if (fd < 0) return -1;
  T_STRING here;
  std::string request = disc::discovery_request(TutGetNodeName(here));
  std::vector<char> datagram(request.begin(), request.end());
  datagram.push_back('\0');
  if (TutGetCharFormatSystemDefault() != 437) {
    if (T_CHAR_FORMAT_DRIVER d = TutCharFormatDriverLookup(TutGetCharFormatSystemDefault(), 437))
      TutSwapStr(datagram.data(), d);
  }
  if (qs::env_set("DISPLAY_BCAST_PACKET")) TutOut("Packet for network is <%s>\n", datagram.data());
  TsrvVerbose("Broadcasting packet.\n");
  ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest);
  if (sent != static_cast<ssize_t>(datagram.size())) {
    if (sent >= 0) errno = EMSGSIZE;
    TutErrNumSetC(0);
    TutPerror("sendto");
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the answers to a discovery request and connects to the first server that completes
// the exchange: its reply, or NULL once no answer came within `wait` of the last (or the
// deadline passed).  Only answers from trusted addresses count.
T_IPC_MSG read_discovery_answers(int fd, ConnectInfo *info, T_REAL8 wait, const qs::Deadline &deadline) {
  namespace disc = qs::ipc::srv;
  for (;;) {
    T_REAL8 left = std::min(wait, std::max(deadline.remaining(), 0.0));
    bool readable = false;
    {
      qs::ErrStateGuard keep;
      readable = TutSocketCheck(fd, T_IO_CHECK_READ, left) == T_TRUE;
    }
    if (!readable || deadline.passed()) return nullptr;
    char buf[disc::kDatagramMax + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, disc::kDatagramMax, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0) {
      if (n == 0) continue;
      TutErrNumSetC(0);
      TutPerror("recv");
      continue;
    }
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    const std::string source = qs::format("%s:%d", addr, static_cast<int>(ntohs(from.sin_port)));
    if (!qs::srv::peer_os_trusted(-1, source.c_str())) {
      TsrvVerbose("Broadcast reply from untrusted address %s: ignoring packet.\n", addr);
      continue;
    }
    disc::DiscoveryReply reply = disc::parse_discovery_reply(buf, static_cast<size_t>(n));
    if (reply.status == disc::DiscoveryReply::kNotText) {
      TutWarning("Read bad broadcast packet <%s>.\n", qs::srv::packet_text(buf, static_cast<size_t>(n)).c_str());
      continue;
    }
    TsrvVerbose("server_addr.sin_addr = %s\n", addr);
    if (reply.status == disc::DiscoveryReply::kEmpty) {
      TsrvVerbose("Empty packet: ignoring packet.\n");
      continue;
    }
    if (reply.status == disc::DiscoveryReply::kOldVersion) {
      TsrvVerbose("Protocol version mismatch (%ld vs %d): ignoring packet.\n", reply.version, disc::kDiscoveryVersion);
      continue;
    }
    if (reply.status == disc::DiscoveryReply::kNoHost) {
      TsrvVerbose("Corrupt packet: ignoring packet.\n");
      continue;
    }
    TsrvVerbose("Reply packet is from host <%s>.\n", reply.host.c_str());
    for (const std::string &name : reply.names) {
      if (deadline.passed()) break;
      TsrvVerbose("Conn name is <%s>\n", name.c_str());
      if (!qs::srv::group::peer_link_name_ok(name.c_str(), "a discovery reply")) continue;
      T_IPC_MSG result = create_one({name}, info);
      if (result != nullptr) {
        TsrvVerbose("Got good reply with conn <%s>\n", name.c_str());
        return result;
      }
    }
  }
}

// Discovery as the asking server: one request, answers read within udp_broadcast_timeout of
// each other and one overall deadline.  During a reconnection (the dispatcher runs it) the
// answers to the request of the attempt before are read without waiting, a new request is
// sent and its answers are read briefly; the rest wait for the next attempt.
T_IPC_MSG broadcast(const char *full_name, ConnectInfo *info) {
  info->try_reconnect = false;
  info->discovery = true;
  TsrvVerbose("Broadcasting with name <%s> to find %s.\n", full_name, qs::srv::kind().plural);
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) close(fd);
    }
  };
  if (g_probe_peers) {
    auto &asked = discovery().asked;
    int earlier = -1;
    for (auto it = asked.begin(); it != asked.end(); ++it) {
      if (it->first != full_name) continue;
      earlier = it->second;
      asked.erase(it);
      break;
    }
    if (earlier >= 0) {
      Close closer{earlier};
      if (T_IPC_MSG result = read_discovery_answers(earlier, info, 0.0, qs::Deadline(kProbeWaitSeconds)))
        return result;
    }
    int fd = send_discovery_request(full_name);
    if (fd < 0) return nullptr;
    T_IPC_MSG result = read_discovery_answers(fd, info, kProbeWaitSeconds, qs::Deadline(kProbeWaitSeconds * 2.0));
    if (result != nullptr) {
      close(fd);
      return result;
    }
    asked.emplace_back(full_name, fd);
    TsrvVerbose("Broadcasting failed.\n");
    return nullptr;
  }
  Close closer{send_discovery_request(full_name)};
  if (closer.fd < 0) return nullptr;
  TsrvVerbose("Waiting for broadcast replies.\n");
  T_REAL8 timeout = num_option("udp_broadcast_timeout", 5.0);
  if (!(timeout >= 0.0)) timeout = 5.0;
  // However many replies come, the whole discovery ends within a few waits.
  T_IPC_MSG result = read_discovery_answers(closer.fd, info, timeout, qs::Deadline(timeout * 4.0));
  if (result == nullptr) TsrvVerbose("Broadcasting failed.\n");
  return result;
}

struct ExpandCtx {
  ConnectInfo *info;
  const char *short_name;
  T_IPC_MSG reply = nullptr;
};

T_PTR expand_tf(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR arg) {
  auto *ctx = static_cast<ExpandCtx *>(arg);
  T_STR driver_name = nullptr;
  TipcLinkDriverGetName(driver, &driver_name);
  const bool bcast = driver_name != nullptr && TutStrCmpi(driver_name, "udp_broadcast") == 0;
  if (driver->network_flag && !uses_network_listener()) {
    TsrvVerbose(
        "Protocol <%s> for server name <%s> is a network protocol,\nbut no connections in Conn_Names use a network "
        "protocol.\nSkipping this name.\n",
        driver_name != nullptr ? driver_name : "", ctx->short_name);
    ctx->info->try_reconnect = false;
    return nullptr;
  }
  ctx->reply = bcast ? broadcast(data->expanded_name, ctx->info) : create_one({data->expanded_name}, ctx->info);
  return ctx->reply;
}

T_IPC_MSG expand_connect(const char *name, ConnectInfo *info) {
  T_OPTION_LIST_NODE protocols = nullptr;
  {
    qs::ErrStateGuard keep;
    if (T_OPTION opt = TutOptionLookup("default_protocols")) TutOptionGetEnumList(opt, &protocols);
  }
  ExpandCtx ctx{info, name};
  qs::ErrStateGuard keep;
  TipcLinkNameExpandTraverse(name, qs::srv::kind().logical_name, protocols, expand_tf, &ctx);
  return ctx.reply;
}

}  // namespace

namespace qs::srv {

PeerFacts peer_facts(T_IPC_CONN conn) {
  PeerFacts facts;
  if (conn == nullptr) return facts;
  facts.uid = conn->peer_os_uid;
  facts.pid = conn->peer_os_pid;
  if (conn->peer_os_addr != nullptr) facts.addr = conn->peer_os_addr;
  return facts;
}

bool takeover_allowed(const PeerFacts &old_facts, T_IPC_CONN old_conn, T_IPC_CONN new_conn) {
  if (new_conn == nullptr) return false;
  PeerFacts now = peer_facts(new_conn);
  if (old_facts.uid != -1 || now.uid != -1) return old_facts.uid == now.uid && old_facts.pid == now.pid && now.pid != -1;
  if (old_facts.addr.empty() || now.addr.empty()) return false;
  if (TutStrCmpi(host_of(old_facts.addr.c_str()).c_str(), host_of(now.addr.c_str()).c_str()) != 0) return false;
  if (old_conn == nullptr) return true;
  // The old connection must be dead: it fails a keep-alive within server_keep_alive_timeout.
  T_REAL8 timeout = group::num_option("server_keep_alive_timeout", 5.0);
  if (!(timeout > 0.0)) timeout = 5.0;
  T_REAL8 saved_timeout = 0.0;
  T_BOOL saved_mode = T_FALSE;
  TipcConnGetTimeout(old_conn, T_IPC_TIMEOUT_KEEP_ALIVE, &saved_timeout);
  TipcConnGetKeepAliveBlockMode(old_conn, &saved_mode);
  TipcConnSetTimeout(old_conn, T_IPC_TIMEOUT_KEEP_ALIVE, timeout);
  TipcConnSetKeepAliveBlockMode(old_conn, T_TRUE);
  bool alive;
  {
    qs::ErrStateGuard keep;
    alive = old_conn->keep_alive_pending ? false : TipcConnKeepAlive(old_conn) != T_FALSE;
  }
  TipcConnSetKeepAliveBlockMode(old_conn, saved_mode);
  TipcConnSetTimeout(old_conn, T_IPC_TIMEOUT_KEEP_ALIVE, saved_timeout);
  return !alive;
}

}  // namespace qs::srv

namespace qs::srv::group {

void member_added(const char *name) {
  Discovery &d = discovery();
  ++d.changes;
  for (const std::string &n : d.had)
    if (TutStrCmpi(n.c_str(), name) == 0) return;
  d.had.emplace_back(name);
}

void members_changed() { ++discovery().changes; }

bool discovery_looking() {
  Discovery &d = discovery();
  if (!d.used) return false;
  if (d.worked_out != d.changes) {
    d.worked_out = d.changes;
    d.looking = TsrvDirectServerTable == nullptr || T_GPA_COUNT(TsrvDirectServerTable) == 0;
    for (size_t i = 0; i < d.had.size() && !d.looking; ++i) {
      qs::ErrStateGuard keep;
      d.looking = TsrvServerLookup(d.had[i].c_str()) == nullptr;
    }
  }
  return d.looking;
}

T_REAL8 reconnect_wait() {
  // Asked twice in every pass of the server: the option is read by name only after a change.
  static qs::OptionNumMemo reconnect_interval(qs::srv::kind().reconnect_interval_option, 0.0);
  if (TsrvServerReconnectCount <= 0 && !discovery_looking()) return -1.0;
  T_REAL8 interval = reconnect_interval.get();
  if (!(interval > 0.0)) return -1.0;
  T_REAL8 elapsed = TutGetWallTime() - srvLastReconnectTime;
  T_REAL8 due = interval + g_reconnect_jitter;
  return elapsed > due ? 0.0 : due - elapsed;
}

void reconnect_done() {
  srvLastReconnectTime = TutGetWallTime();
  T_REAL8 interval = num_option(qs::srv::kind().reconnect_interval_option, 0.0);
  g_reconnect_jitter = interval > 0.0 ? interval * 0.5 * (static_cast<double>(static_cast<uint32_t>(TutRandom()) % 1000) / 1000.0) : 0.0;
}

}  // namespace qs::srv::group

extern "C" {

T_BOOL TsrvServerAddFieldsToMsg(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string ident;
  {
    qs::ErrStateGuard keep;
    T_STR text = nullptr;
    if (TipcMonGetIdentStr(&text) && text != nullptr) ident = text;
  }
  if (ident.empty()) ident = "<bad ident str>";
  std::vector<std::string> names = qs::srv::group::own_conn_names();
  std::vector<T_STR> ptrs;
  for (std::string &n : names) ptrs.push_back(n.data());
  TipcMsgAppendStr(msg, ident.c_str());
  TipcMsgAppendStrArray(msg, ptrs.data(), static_cast<T_INT4>(ptrs.size()));
  return T_TRUE;
}

T_BOOL TsrvServerSetFieldsFromMsg(T_SRV_SERVER server, T_IPC_MSG msg) {
  if (server == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_STR ident = nullptr;
  T_STR *names = nullptr;
  T_INT4 n = 0;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &ident) && TipcMsgNextStrArray(msg, &names, &n) &&
         ident != nullptr;
  }
  if (!ok) {
    qs::srv::report_request(nullptr, "TsrvServerSetFieldsFromMsg: Bad msg from new server.\n", msg);
    return T_FALSE;
  }
  if (server->ident != nullptr) T_FREE(server->ident, "server string");
  server->ident = TutStrDup(ident);
  for (T_INT4 i = 0; i < server->num_conn_names; ++i) T_FREE(server->conn_names[i], "server conn name");
  if (server->conn_names != nullptr) T_FREE(server->conn_names, "server conn names");
  server->conn_names = nullptr;
  server->num_conn_names = 0;
  std::vector<T_STR> kept;
  const std::string from = qs::format("a connecting %s", qs::srv::kind().name);
  for (T_INT4 i = 0; i < n; ++i)
    if (qs::srv::group::peer_link_name_ok(names[i], from.c_str())) kept.push_back(names[i]);
  if (!kept.empty()) {
    server->conn_names = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * kept.size(), "server conn names"));
    for (T_STR s : kept) server->conn_names[server->num_conn_names++] = TutStrDup(s);
  }
  return T_TRUE;
}

T_BOOL TsrvServerPrime(T_SRV_SERVER server, T_BOOL new_server, T_BOOL client_flag, T_CONST_STR conn_name) {
  if (server == nullptr || conn_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  server->busy = T_TRUE;
  srvServerCreateCbCall(server, client_flag, new_server);
  server->busy = T_FALSE;
  if (server->destroy_flag) {
    server->destroy_flag = T_FALSE;
    TsrvServerDestroy(server, T_FALSE);
    return T_FALSE;
  }
  if (qs::srv::group::edge_add(TsrvThisVertex, server->vertex, conn_name)) TsrvServerGroupUpdateFirstHops(T_FALSE);
  if (!new_server) {
    TsrvServerGroupConnCreate(server);
  } else if (!qs::srv::group::send_init(server)) {
    TsrvServerDestroy(server, T_FALSE);
    return T_FALSE;
  }
  if (!send_end_of_init(server)) {
    TsrvServerDestroy(server, T_FALSE);
    return T_FALSE;
  }
  T_IPC_MSG end = wait_end_of_init(server->conn);
  if (end == nullptr) {
    std::string name = server->name;
    TsrvServerDestroy(server, T_FALSE);
    TsrvVerbose("Timed out priming %s with name <%s>.\n", qs::srv::kind().name, name.c_str());
    return T_FALSE;
  }
  TipcMsgDestroy(end);
  // What the other side sent meanwhile is worked off now; a known server's messages for this
  // server were meant for the group it had before and are dropped.  A new server's description
  // of its group goes on to the servers of this server's old group.
  server->busy = T_TRUE;
  T_PTR_ARY old_group = nullptr;
  if (new_server) {
    old_group = TutPtrAryCreate(4);
    for (T_PTR_ARY table : {TsrvDirectServerTable, TsrvIndirectServerTable})
      for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i)
        if (T_GPA_ITEM(table, i) != server) TutPtrAryAppend(old_group, T_GPA_ITEM(table, i), nullptr);
  }
  for (;;) {
    T_INT4 queued = 0;
    TipcConnGetNumQueued(server->conn, &queued);
    if (queued == 0 || server->destroy_flag) break;
    T_IPC_MSG msg = nullptr;
    {
      qs::ErrStateGuard keep;
      msg = TipcConnMsgNext(server->conn, 0.0);
    }
    if (msg == nullptr) break;
    const bool to_self = qs::srv::group::is_self(msg->dest);
    if (new_server || !to_self) {
      qs::ErrStateGuard keep;
      TipcConnMsgProcess(server->conn, msg);
    }
    if (new_server && to_self && msg->type == T_MT_SRV_SERVER_PRIME && T_GPA_COUNT(old_group) > 0) {
      qs::ErrStateGuard keep;
      TsrvServerGroupMsgStart(msg, old_group, nullptr);
    }
    TipcMsgDestroy(msg);
  }
  if (old_group != nullptr) TutPtrAryDestroy(old_group, nullptr, nullptr);
  server->busy = T_FALSE;
  if (server->destroy_flag) {
    server->destroy_flag = T_FALSE;
    TsrvServerDestroy(server, T_FALSE);
    return T_FALSE;
  }
  return T_TRUE;
}

T_SRV_SERVER TsrvServerAccept(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER>(nullptr));
  TsrvVerbose("A new %s is connecting on conn <%s>.\n", qs::srv::kind().name, conn->name);
  const bool known_before = conn->unique_subject != nullptr && [&] {
    qs::ErrStateGuard keep;
    return TsrvServerLookup(conn->unique_subject) != nullptr;
  }();
  T_SRV_SERVER server = TsrvServerCreateDirect(conn);
  if (server == nullptr) return nullptr;
  T_IPC_MSG call = nullptr;
  {
    qs::ErrStateGuard keep;
    call = TipcConnMsgNext(server->conn, 0.0);
  }
  bool ok = call != nullptr && call->type == T_MT_SRV_CONNECT_CALL;
  if (!ok) {
    TsrvVerbose("srvServerReadConnect: Bad msg (type %ld) from new %s.\n",
                static_cast<long>(call != nullptr ? call->type : 0), qs::srv::kind().name);
  } else {
    ok = TsrvServerSetFieldsFromMsg(server, call) != T_FALSE;
  }
  if (call != nullptr) TipcMsgDestroy(call);
  if (ok) {
    TsrvVerbose("%s name is <%s>.\n", qs::srv::kind().name, server->name);
    T_STR int_name = nullptr, real_name = nullptr;
    {
      qs::ErrStateGuard keep;
      TutIntFormatToStr(static_cast<T_INT_FORMAT>(server->conn->peer_int_format), &int_name);
      TutRealFormatToStr(static_cast<T_REAL_FORMAT>(server->conn->peer_real_format), &real_name);
    }
    TsrvVerbose("%s integer format is %s format.\n", qs::srv::kind().name, int_name != nullptr ? int_name : "unknown");
    TsrvVerbose("%s real number format is %s format.\n", qs::srv::kind().name, real_name != nullptr ? real_name : "unknown");
    T_IPC_MSG reply = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_CONNECT_RESULT));
    ok = reply != nullptr;
    if (ok) {
      TsrvServerAddFieldsToMsg(reply);
      for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i) {
        auto other = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
        if (other == server) continue;
        TipcMsgAppendStr(reply, other->name);
        TipcMsgAppendStrArray(reply, other->conn_names, other->num_conn_names);
      }
      ok = TsrvServerMsgSend(server, reply) && TipcConnFlush(server->conn);
      TipcMsgDestroy(reply);
    }
  }
  if (!ok) {
    TsrvServerDestroy(server, T_FALSE);
    return nullptr;
  }
  std::string link = conn_link_name(server->conn);
  if (!TsrvServerPrime(server, known_before ? T_FALSE : T_TRUE, T_FALSE, link.c_str())) return nullptr;
  return server;
}

T_BOOL TsrvServerConnect(T_CONST_STR link_name, T_INT4 reconnect_flag) {
  if (link_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (reconnect_flag != 0 && reconnect_flag != 1) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  srvInitGlobals();
  ProbePeers probing(true);
  ConnectInfo info;
  info.call_msg = connect_call();
  if (info.call_msg == nullptr) return T_FALSE;
  T_IPC_MSG reply = create_one({link_name}, &info);
  TipcMsgDestroy(info.call_msg);
  if (reply == nullptr) return T_FALSE;
  if (info.server != nullptr) info.server->server_names = reconnect_flag ? T_TRUE : T_FALSE;
  TipcMsgDestroy(reply);
  return T_TRUE;
}

void TsrvServerGroupCreate(T_BOOL initial_flag) {
  srvInitGlobals();
  ProbePeers probing(!initial_flag);
  if (!initial_flag) TsrvVerbose("Attempting reconnects.\n");
  TsrvVerbose("\nConnecting to other %s processes.\n", qs::srv::kind().name);
  bool present = false;
  std::vector<std::string> names = server_names_option(&present);
  if (!present) {
    TsrvVerbose("The option %s is UNKNOWN: cannot connect to other %s.\n\n", qs::srv::kind().group_names_option,
                qs::srv::kind().plural);
    return;
  }
  if (randomized().present) {
    names = randomized().names;
    TsrvVerbose("Randomized server names list:\n");
    for (const std::string &n : names) TsrvVerbose("<%s>\n", n.c_str());
  }
  ConnectInfo info;
  info.call_msg = connect_call();
  if (info.call_msg == nullptr) return;
  TsrvServerReconnectCount = 0;
  bool stop_pending = false;
  bool discovered = false;
  for (const std::string &entry : names) {
    Prefix prefix = Prefix::kAll;
    std::string name;
    prefix_of(entry, &prefix, &name);
    const bool stop = prefix == Prefix::kAllStop || prefix == Prefix::kOneStop;
    if (stop)
      stop_pending = true;
    else
      ++TsrvServerReconnectCount;
    info.server = nullptr;
    info.try_reconnect = true;
    info.discovery = false;
    T_IPC_MSG reply = expand_connect(name.c_str(), &info);
    discovered = discovered || info.discovery;
    if (!info.try_reconnect) {
      if (!stop) --TsrvServerReconnectCount;
      else stop_pending = false;
      if (prefix == Prefix::kOneStop) {
        if (reply != nullptr) TipcMsgDestroy(reply);
        break;
      }
    }
    if (reply == nullptr) continue;
    if (info.server != nullptr) info.server->server_names = T_TRUE;
    if (prefix == Prefix::kAll || prefix == Prefix::kAllStop) {
      if (!create_rest(reply, info.call_msg)) TutOut("Could not initialize connection to all other %s.\n", qs::srv::kind().plural);
    }
    TipcMsgDestroy(reply);
    if (prefix == Prefix::kAllStop) break;
  }
  if (stop_pending) ++TsrvServerReconnectCount;
  discovery().used = discovered;
  if (T_GPA_COUNT(TsrvDirectServerTable) == 0) TsrvVerbose("Could not connect to any other %s.\n", qs::srv::kind().plural);
  TipcMsgDestroy(info.call_msg);
  TsrvVerbose("\n");
}

void TsrvServerGroupDestroy(T_INT4 reconnect_flag) {
  srvInitGlobals();
  TsrvVerbose("\nDisconnecting from other %s processes.\n", qs::srv::kind().name);
  while (T_GPA_COUNT(TsrvIndirectServerTable) > 0) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvIndirectServerTable, T_GPA_COUNT(TsrvIndirectServerTable) - 1));
    if (server->busy) break;
    TsrvServerDestroy(server, T_FALSE);
  }
  while (T_GPA_COUNT(TsrvDirectServerTable) > 0) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, T_GPA_COUNT(TsrvDirectServerTable) - 1));
    if (server->busy) break;
    TsrvServerDestroy(server, reconnect_flag ? 1 : 0);
  }
}

}  // extern "C"
