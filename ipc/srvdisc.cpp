// Discovery of a session's peer (server or broker) by UDP broadcast: one request datagram "46 <node>" and its NUL to the
// broadcast address of a udp_broadcast link name, then the answers of the servers, each
// listing the link names the server accepts connections on, tried in turn until one connects.
//
// An answer is outside input: a datagram counts only with a NUL inside its first 512 bytes, at
// most kReplyMaxNames of its names are tried, names that would start discovery again are not
// followed, and the whole discovery ends at one deadline however many datagrams arrive.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conn_internal.h"
#include "srvfind_internal.h"

namespace {

using namespace qs::ipc::srv;

// Closes the discovery socket at the end of a scope, keeping the caller's error number.
struct SocketHold {
  int fd = -1;
  ~SocketHold() {
    if (fd >= 0) {
      qs::ErrStateGuard keep;
      close(fd);
    }
  }
};

// Converts a text between this host's character format and 437, the format on the wire.
void swap_text(char *text, bool to_wire) {
  T_CHAR_FORMAT own = TutGetCharFormatSystemDefault();
  if (own == 437) return;
  T_CHAR_FORMAT_DRIVER driver = to_wire ? TutCharFormatDriverLookup(own, 437) : TutCharFormatDriverLookup(437, own);
  if (driver != nullptr) TutSwapStr(text, driver);
}

// The white-space separated tokens of a text (which the split writes into), at most
// max_tokens of them; *cut tells whether more followed.
std::vector<std::string> split_tokens(char *text, size_t max_tokens, bool *cut) {
  std::vector<std::string> tokens;
  *cut = false;
  char *next = text;
  while (next != nullptr) {
    char *token = TutStrTok(next, &next);
    if (token == nullptr) break;
    if (tokens.size() == max_tokens) {
      *cut = true;
      break;
    }
    tokens.emplace_back(token);
  }
  return tokens;
}

// The discovery deadline: waiting for answers and trying their names ends this many
// udp_broadcast_timeout periods after the request, however many datagrams keep arriving.
constexpr double kDeadlinePeriods = 3.0;

}  // namespace

namespace qs::ipc::srv {

std::string discovery_request(const char *node) {
  std::string text = std::to_string(kDiscoveryVersion) + " " + std::string(node).substr(0, 255);
  if (text.size() + 1 > kDatagramMax) text.resize(kDatagramMax - 1);
  return text;
}

DiscoveryReply parse_discovery_reply(const char *data, size_t size) {
  DiscoveryReply reply;
  const void *end = size > 0 ? std::memchr(data, '\0', size) : nullptr;
  if (end == nullptr) return reply;
  std::vector<char> text(data, static_cast<const char *>(end));
  text.push_back('\0');
  swap_text(text.data(), false);
  std::vector<std::string> tokens = split_tokens(text.data(), kReplyMaxNames + 2, &reply.cut);
  if (tokens.empty()) {
    reply.status = DiscoveryReply::kEmpty;
    return reply;
  }
  reply.version = std::atol(tokens[0].c_str());
  if (reply.version < kDiscoveryVersion) {
    reply.status = DiscoveryReply::kOldVersion;
    return reply;
  }
  if (tokens.size() < 2) {
    reply.status = DiscoveryReply::kNoHost;
    return reply;
  }
  reply.host = tokens[1];
  reply.names.assign(tokens.begin() + 2, tokens.end());
  reply.status = DiscoveryReply::kAccepted;
  return reply;
}

}  // namespace qs::ipc::srv

namespace qs::ipc::srv {

T_IPC_CONN broadcast(Session &s, T_CONST_STR link_name) {
  if (link_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  TutOut("Broadcasting with name <%s> to find %ss.\n", link_name, s.traits.logical_name);
  qs::ipc::LinkNameParts parts;
  if (!qs::ipc::split_link_name(link_name, &parts)) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_IPC_CONN>(nullptr));
  T_INT4 port = 0;
  {
    qs::ErrStateGuard keep;
    if (!TipcLinkSocketParsePort(parts.address.c_str(), &port) || port <= 0) port = -1;
  }
  if (port < 0) {
    TutWarning("%sBroadcast: bad port number <%s>\n", s.traits.internal_prefix, parts.address.c_str());
    return qs::fail(T_ERR_VAL_INVALID, static_cast<T_IPC_CONN>(nullptr));
  }
  std::string node = parts.node.substr(0, 255);
  struct sockaddr_in dest {};
  SocketHold sock;
  sock.fd = TutSocketCreateClientBcast(node.c_str(), port, &dest);
  if (sock.fd < 0) return nullptr;

  T_STRING here;
  std::string request = discovery_request(TutGetNodeName(here));
  std::vector<char> datagram(request.begin(), request.end());
  datagram.push_back('\0');
  swap_text(datagram.data(), true);
  TutOut("Broadcasting packet.\n");
  ssize_t sent =
      sendto(sock.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest);
  if (sent != static_cast<ssize_t>(datagram.size())) {
    if (sent >= 0) errno = EMSGSIZE;
    TutErrNumSetC(0);
    TutPerror("sendto");
    return nullptr;
  }

  T_REAL8 timeout = 5.0;
  {
    qs::ErrStateGuard keep;
    if (qs::option_num("udp_broadcast_timeout", 5.0, &timeout) != qs::OptionRead::kValue || !(timeout >= 0.0)) {
      timeout = 5.0;
    }
  }
  TutOut("Waiting for broadcast replies.\n");
  qs::Deadline deadline(timeout * kDeadlinePeriods);
  for (;;) {
    double wait = std::min(timeout, std::max(deadline.remaining(), 0.0));
    bool readable = false;
    {
      qs::ErrStateGuard keep;
      readable = TutSocketCheck(sock.fd, T_IO_CHECK_READ, wait) == T_TRUE;
    }
    if (!readable || deadline.passed()) {
      TutOut("Broadcasting failed.\n");
      return qs::fail(T_ERR_TIMEOUT_REACHED, static_cast<T_IPC_CONN>(nullptr));
    }
    char buf[kDatagramMax + 1];
    ssize_t n = recv(sock.fd, buf, kDatagramMax, 0);
    if (n <= 0) {
      if (n == 0) errno = ENODATA;
      TutErrNumSetC(0);
      TutPerror("recv");
      continue;
    }
    DiscoveryReply reply = parse_discovery_reply(buf, static_cast<size_t>(n));
    if (reply.status == DiscoveryReply::kNotText) {
      buf[n] = '\0';
      TutWarning("Read bad broadcast packet <%s>.\n", buf);
      continue;
    }
    if (reply.status == DiscoveryReply::kEmpty) {
      TutOut("Empty packet: ignoring packet.\n");
      continue;
    }
    if (reply.status == DiscoveryReply::kOldVersion) {
      TutOut("Protocol version mismatch (%ld vs %d): ignoring packet.\n", reply.version, kDiscoveryVersion);
      continue;
    }
    if (reply.status == DiscoveryReply::kNoHost) {
      TutOut("Corrupt packet: ignoring packet.\n");
      continue;
    }
    TutOut("Reply packet is from host <%s>.\n", reply.host.c_str());
    if (reply.cut) {
      TutWarning("Reply packet lists more than %ld names: trying the first %ld.\n", static_cast<long>(kReplyMaxNames),
                 static_cast<long>(kReplyMaxNames));
    }
    for (const std::string &name : reply.names) {
      if (deadline.passed()) break;
      T_IPC_CONN conn = expand_connect(s, name.c_str());
      if (conn != nullptr) return conn;
    }
  }
}

}  // namespace qs::ipc::srv

T_IPC_CONN ipcSrvBroadcast(T_CONST_STR link_name) {
  return qs::ipc::srv::broadcast(qs::ipc::srv::server(), link_name);
}
T_IPC_CONN ipcBrkBroadcast(T_CONST_STR link_name) {
  return qs::ipc::srv::broadcast(qs::ipc::srv::broker(), link_name);
}
