// Sockets: the socket directory, host parsing and comparison, sleeping and waiting, receiving,
// local, TCP and UDP-broadcast sockets, accepting, block mode and buffer sizes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace {

char *g_socket_dir = nullptr;  // utSocketDir, fixed by the first TutGetSocketDir

constexpr T_INT4 kMaxPort = 65535;

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

// Error 1 with errno (or `code` when given) kept, and the failed call named.
void sys_fail(const char *call, int code = 0) {
  TutErrNumSetC(code);
  TutPerror(call);
}

// Closes a socket that failed half-way without changing the error being reported.
T_INT4 close_failed(int fd) {
  qs::ErrStateGuard keep;
  close(fd);
  return -1;
}

// Seconds as the {seconds, microseconds} of a wait, the microseconds truncated.
struct timeval to_timeval(T_REAL8 t) {
  if (t > 1e9) t = 1e9;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(t);
  tv.tv_usec = static_cast<suseconds_t>((t - static_cast<T_REAL8>(tv.tv_sec)) * 1000000.0);
  return tv;
}

// utSocketSetBufferSizes: the option _socket_buffer_size, when not 0, as send and receive
// buffer size; failures are ignored.
void apply_buffer_sizes(int fd) {
  T_REAL8 size = 0.0;
  qs::ErrStateGuard keep;
  if (qs::option_num("_socket_buffer_size", 0.0, &size) != qs::OptionRead::kValue || size == 0.0) return;
  int n = static_cast<int>(size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
}

int listen_backlog() {
  T_REAL8 backlog = 50.0;
  qs::ErrStateGuard keep;
  if (qs::option_num("_socket_listen_backlog", 50.0, &backlog) != qs::OptionRead::kValue) backlog = 50.0;
  return static_cast<int>(backlog);
}

// The linger time of TCP sockets from _socket_linger_time, when it has a value.
void apply_linger(int fd, const char *warning) {
  T_REAL8 t = 0.0;
  {
    qs::ErrStateGuard keep;
    if (qs::option_num("_socket_linger_time", 60.0, &t) != qs::OptionRead::kValue) return;
  }
  struct linger lg;
  lg.l_onoff = t >= 0.0 ? 1 : 0;
  lg.l_linger = static_cast<int>(std::fmod(std::trunc(t), 65536.0));
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    TutErrNumSetC(0);
    TutWarning("%s", warning);
    TutPerror("setsockopt");
  }
}

bool has_letter(const char *s) {
  for (; *s != '\0'; ++s) {
    if (std::isalpha(static_cast<unsigned char>(*s))) return true;
  }
  return false;
}

// The first IPv4 address of a host name, and its official name when asked for.
bool resolve(const char *host, struct in_addr *addr, std::string *official = nullptr) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (official != nullptr) hints.ai_flags = AI_CANONNAME;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
  if (official != nullptr) *official = res->ai_canonname != nullptr ? res->ai_canonname : host;
  freeaddrinfo(res);
  return true;
}

// A text the classic address parser takes as an address; the all-ones address is not one (its
// parser could not tell it from a failure), so "255.255.255.255" counts as a name.
bool dotted_quad(const char *s, struct in_addr *addr) {
  return inet_aton(s, addr) != 0 && addr->s_addr != INADDR_NONE;
}

// The path of a local socket, or false (ENAMETOOLONG) when it does not fit: a cut path would
// name another file.
// The directory of local sockets: the socket directory, or the one a caller of
// qs::LocalSocketDir chose for its calls on this thread.
thread_local const char *t_local_dir = nullptr;

bool local_address(const char *name, struct sockaddr_un *addr) {
  std::string path = qs::build_file_name(t_local_dir != nullptr ? t_local_dir : TutGetSocketDir(), name, nullptr);
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A new close-on-exec socket with the buffer sizes applied; -1 with "socket" reported.
int new_socket(int family, int type) {
  int s = socket(family, type | SOCK_CLOEXEC, 0);
  if (s < 0) {
    sys_fail("socket");
    return -1;
  }
  apply_buffer_sizes(s);
  return s;
}

const struct sockaddr *as_sockaddr(const void *p) { return static_cast<const struct sockaddr *>(p); }

// Every local IPv4 address at the port.
struct sockaddr_in any_address(T_INT4 port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Binds a new socket and, for a listening one, puts it to listening with the backlog of
// _socket_listen_backlog; the socket, or -1 with the failed call reported and the socket closed.
int bind_socket(int s, const void *addr, socklen_t len, bool listening) {
  if (bind(s, as_sockaddr(addr), len) != 0) {
    sys_fail("bind");
    return close_failed(s);
  }
  if (listening && listen(s, listen_backlog()) != 0) {
    sys_fail("listen");
    return close_failed(s);
  }
  return s;
}

// The same host for TutCompareNodeNames when neither text is an address.
bool same_named_host(const char *a, const char *b) {
  struct in_addr addr;
  std::string official_a;
  if (!resolve(a, &addr, &official_a)) return false;
  if (TutStrCmpi(official_a.c_str(), b) == 0) return true;
  // The resolver gives no alias list: b is an alias of a's host when both resolve to the same
  // official name.
  std::string official_b;
  return resolve(b, &addr, &official_b) && TutStrCmpi(official_a.c_str(), official_b.c_str()) == 0;
}

bool port_ok(T_INT4 port, T_INT4 lowest) {
  if (port < lowest) return qs::fail(4, false);
  if (port > kMaxPort) return qs::fail(5, false);
  return true;
}

// The address of a TCP peer: the host (or, with TRANSLATE_NODE_NAME set, the value of the
// environment variable of its name) resolved, and the port.
bool tcp_address(const char *host, T_INT4 port, struct sockaddr_in *sa) {
  std::string node = host;
  if (std::getenv("TRANSLATE_NODE_NAME") != nullptr) {
    const char *translated = std::getenv(host);
    if (translated != nullptr) node = translated;
  }
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return TutSocketParseIpAddr(node.c_str(), &sa->sin_addr) == T_TRUE;
}

T_REAL8 connect_timeout() {
  T_REAL8 t = 5.0;
  qs::ErrStateGuard keep;
  if (qs::option_num("socket_connect_timeout", 5.0, &t) != qs::OptionRead::kValue) t = 0.0;
  return t;
}

// Connect attempts of socket_probe_tcp by address: open ones still waiting for an answer, and
// connected ones waiting to be taken.
struct ProbedConnect {
  int fd = -1;
  bool connected = false;
  std::chrono::steady_clock::time_point since;
};
std::mutex g_probe_mutex;
std::map<std::pair<uint32_t, uint16_t>, ProbedConnect> g_probes;
// A connected attempt nobody took within this time is closed.
constexpr double kProbedKeepSeconds = 5.0;

std::pair<uint32_t, uint16_t> probe_key(const struct sockaddr_in &sa) { return {sa.sin_addr.s_addr, sa.sin_port}; }

double age(const ProbedConnect &p) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - p.since).count();
}

// The connected attempt to the address, taken out (-1 when there is none).
int take_probed(const struct sockaddr_in &sa) {
  std::lock_guard<std::mutex> hold(g_probe_mutex);
  auto it = g_probes.find(probe_key(sa));
  if (it == g_probes.end() || !it->second.connected) return -1;
  int fd = it->second.fd;
  g_probes.erase(it);
  return fd;
}

// How an open attempt stands after waiting up to `wait` seconds for it.
qs::ConnectProbe attempt_state(int fd, double wait) {
  struct pollfd p {fd, POLLOUT, 0};
  int n = poll(&p, 1, static_cast<int>(wait * 1000.0));
  if (n == 0) return qs::ConnectProbe::kPending;
  int err = 0;
  socklen_t len = sizeof err;
  if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return qs::ConnectProbe::kFailed;
  return qs::ConnectProbe::kReady;
}

}  // namespace

namespace qs {

LocalSocketDir::LocalSocketDir(const char *dir) : previous_(t_local_dir) { t_local_dir = dir; }
LocalSocketDir::~LocalSocketDir() { t_local_dir = previous_; }

bool private_socket_dir(std::string *dir) {
  std::string path = build_file_name(TutGetSocketDir(), ("user-" + std::to_string(geteuid())).c_str(), nullptr);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // The socket directory itself may be missing yet (it is made as the first socket needs it).
    mkdir(TutGetSocketDir(), 0755);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(path.c_str(), &st) != 0) return false;
  }
  // Only a real directory of this user that nobody else may enter will do.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  *dir = path;
  return true;
}

ConnectProbe socket_probe_tcp(const char *host, T_INT4 port, double wait) {
  if (host == nullptr) return qs::fail(3, ConnectProbe::kFailed);
  if (!port_ok(port, 1)) return ConnectProbe::kFailed;
  ignore_sigpipe();
  struct sockaddr_in sa {};
  if (!tcp_address(host, port, &sa)) return ConnectProbe::kFailed;
  const double timeout = connect_timeout();
  std::lock_guard<std::mutex> hold(g_probe_mutex);
  for (auto it = g_probes.begin(); it != g_probes.end();) {
    if (it->second.connected && age(it->second) > kProbedKeepSeconds) {
      close(it->second.fd);
      it = g_probes.erase(it);
    } else {
      ++it;
    }
  }
  auto it = g_probes.find(probe_key(sa));
  if (it != g_probes.end()) {
    if (it->second.connected) return ConnectProbe::kReady;
    ConnectProbe state = attempt_state(it->second.fd, 0.0);
    if (state == ConnectProbe::kPending && !(timeout > 0.0 && age(it->second) > timeout)) return state;
    if (state == ConnectProbe::kReady) {
      it->second.connected = true;
      it->second.since = std::chrono::steady_clock::now();
      return state;
    }
    close(it->second.fd);
    g_probes.erase(it);
    return ConnectProbe::kFailed;
  }
  int s = new_socket(AF_INET, SOCK_STREAM);
  if (s < 0) return ConnectProbe::kFailed;
  if (!TutSocketSetBlockMode(s, T_FALSE)) {
    close(s);
    return ConnectProbe::kFailed;
  }
  ConnectProbe state = ConnectProbe::kReady;
  if (connect(s, as_sockaddr(&sa), sizeof sa) != 0) {
    state = errno == EINPROGRESS ? attempt_state(s, wait) : ConnectProbe::kFailed;
  }
  if (state == ConnectProbe::kFailed) {
    close(s);
    return state;
  }
  g_probes[probe_key(sa)] = ProbedConnect{s, state == ConnectProbe::kReady, std::chrono::steady_clock::now()};
  return state;
}

bool socket_peer_identity(int fd, PeerIdentity *peer) {
  *peer = PeerIdentity{};
  struct sockaddr_storage own {};
  socklen_t len = sizeof own;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&own), &len) != 0) return false;
  if (own.ss_family == AF_UNIX) {
    struct ucred cred {};
    socklen_t n = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return false;
    peer->uid = static_cast<int>(cred.uid);
    peer->pid = static_cast<int>(cred.pid);
    return true;
  }
  struct sockaddr_storage other {};
  len = sizeof other;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&other), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  if (other.ss_family == AF_INET) {
    const auto *sa = reinterpret_cast<const struct sockaddr_in *>(&other);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    peer->address = qs::format("%s:%u", text, static_cast<unsigned>(ntohs(sa->sin_port)));
  } else if (other.ss_family == AF_INET6) {
    const auto *sa = reinterpret_cast<const struct sockaddr_in6 *>(&other);
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    peer->address = qs::format("[%s]:%u", text, static_cast<unsigned>(ntohs(sa->sin6_port)));
  }
  return true;
}

}  // namespace qs

extern "C" {

const char *TutGetSocketDir(void) {
  qs::ProcessLock lock;
  if (g_socket_dir != nullptr) return g_socket_dir;
  const char *env = std::getenv("QSSOCKETDIR");
  const char *dir = env != nullptr ? env : "/tmp/quistor";
  size_t n = std::strlen(dir) + 1;
  g_socket_dir = static_cast<char *>(T_MALLOC(n, "(utSocketDir)"));
  std::memcpy(g_socket_dir, dir, n);
  // A directory shared by all users: sticky, so that nobody removes another user's sockets.
  // One that exists already keeps its owner's mode.
  if (mkdir(g_socket_dir, 01777) == 0) {
    chmod(g_socket_dir, 01777);  // mkdir applied the umask
  } else if (errno != EEXIST) {
    TutErrNumSetC(0);
    TutPerror("mkdir");
    TutWarning("TutGetSocketDir: Cannot create directory %s\n", g_socket_dir);
  }
  return g_socket_dir;
}

// ---- hosts ---------------------------------------------------------------------------------------

T_BOOL TutSocketParseIpAddr(const char *host, struct in_addr *addr_return) {
  if (host == nullptr || addr_return == nullptr) return qs::fail(3, T_FALSE);
  if (has_letter(host) && resolve(host, addr_return)) return T_TRUE;
  struct in_addr addr;
  if (std::strcmp(host, "255.255.255.255") == 0) {
    addr_return->s_addr = INADDR_BROADCAST;
    return T_TRUE;
  }
  if (inet_aton(host, &addr) == 0) {
    TutWarning("unknown node %s\n", host);
    TutErrNumSetC(EHOSTUNREACH);
    return T_FALSE;
  }
  char back[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, back, sizeof back);
  if (std::strcmp(back, host) != 0) {
    TutWarning("bad IP addr %s\n", host);
    TutErrNumSetC(EINVAL);
    return T_FALSE;
  }
  *addr_return = addr;
  return T_TRUE;
}

T_BOOL TutGetHostByName(const char *host, struct in_addr *addr_return) {
  return TutSocketParseIpAddr(host, addr_return);
}

T_BOOL TutCompareNodeNames(const char *name1, const char *name2, T_BOOL *same_return) {
  if (name1 == nullptr || name2 == nullptr || same_return == nullptr) return qs::fail(3, T_FALSE);
  if (TutStrCmpi(name1, name2) == 0) {
    *same_return = T_TRUE;
    return T_TRUE;
  }
  struct in_addr a1, a2;
  bool quad1 = dotted_quad(name1, &a1);
  bool quad2 = dotted_quad(name2, &a2);
  bool same;
  if (quad1 && quad2) {
    same = a1.s_addr == a2.s_addr;
  } else if (quad1) {
    same = resolve(name2, &a2) && a1.s_addr == a2.s_addr;
  } else if (quad2) {
    same = resolve(name1, &a1) && a1.s_addr == a2.s_addr;
  } else {
    same = same_named_host(name1, name2);
  }
  *same_return = same ? T_TRUE : T_FALSE;
  return T_TRUE;
}

// ---- waiting and receiving -------------------------------------------------------------------

T_BOOL TutSleep(T_REAL8 seconds) {
  if (!(seconds >= 0.0)) return qs::fail(4, T_FALSE);
  struct timeval tv = to_timeval(seconds);
  if (select(0, nullptr, nullptr, nullptr, &tv) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TutSocketCheck(T_INT4 sock, T_IO_CHECK_MODE mode, T_REAL8 timeout) {
  if (sock < 0) return qs::fail(4, T_FALSE);
  if (mode != T_IO_CHECK_READ && mode != T_IO_CHECK_WRITE) return qs::fail(7, T_FALSE);
  bool forever = timeout == -1.0;
  if (!forever && !(timeout >= 0.0)) return qs::fail(4, T_FALSE);
  // poll rather than select: descriptors past FD_SETSIZE are waited on like any other.
  struct pollfd p = {sock, static_cast<short>((mode == T_IO_CHECK_READ ? POLLIN : POLLOUT) | POLLPRI), 0};
  struct timeval tv = to_timeval(forever ? 0.0 : timeout);
  struct timespec ts = {tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
  int rc = ppoll(&p, 1, forever ? nullptr : &ts, nullptr);
  if (rc > 0 && (p.revents & POLLNVAL) != 0) {
    rc = -1;
    errno = EBADF;
  }
  if (rc > 0) return T_TRUE;
  if (rc == 0) return qs::fail(9, T_FALSE);
  int code = errno;
  TutErrNumSetC(code);
  if (code != EINTR) TutPerror("select");
  if (TutInterruptGet() != 0) TutErrNumSet(16);
  return T_FALSE;
}

T_INT4 TutSocketRecvTimeout(T_INT4 sock, void *buf, T_INT4 size, T_INT4 flags, T_REAL8 timeout,
                            T_BOOL *timed_out) {
  if (sock < 0 || size < 1) return qs::fail(4, -1);
  if (buf == nullptr || timed_out == nullptr) return qs::fail(3, -1);
  *timed_out = T_FALSE;
  auto *bytes = static_cast<char *>(buf);
  T_INT4 total = 0;
  while (total < size) {
    if (!TutSocketCheck(sock, T_IO_CHECK_READ, timeout)) {
      T_INT4 err = TutErrNumGet();
      if (err == 9) {
        *timed_out = T_TRUE;
        return total;
      }
      // A signal that the interrupt counter did not see is no reason to stop waiting.
      if (err == 1 && TutErrNumGetC() == EINTR) continue;
      // A counted interrupt ends the wait (error 16); any other failure would repeat on every
      // wait, so it ends the receive instead of waiting for ever.
      if (err != 16) {
        TutPerror("select");
        TutWarning("TutSocketRecvTimeout: select failed\n");
      }
      return -1;
    }
    ssize_t n = recv(sock, bytes + total, static_cast<size_t>(size - total), flags);
    if (n == 0) return total;
    if (n < 0) {
      if ((errno == EINTR && TutInterruptGet() == 0) || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      TutErrNumSetC(0);
      return -1;
    }
    total += static_cast<T_INT4>(n);
  }
  return total;
}

T_INT4 TutSocketRecvAll(T_INT4 sock, void *buf, T_INT4 size, T_INT4 flags) {
  if (sock < 0 || size < 1) return qs::fail(4, -1);
  if (buf == nullptr) return qs::fail(3, -1);
  auto *bytes = static_cast<char *>(buf);
  T_INT4 total = 0;
  while (total < size) {
    ssize_t n = recv(sock, bytes + total, static_cast<size_t>(size - total), flags);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR && TutInterruptGet() == 0) continue;
      TutErrNumSetC(0);
      return -1;
    }
    total += static_cast<T_INT4>(n);
  }
  return total;
}

// ---- local sockets ------------------------------------------------------------------------------

T_INT4 TutSocketCreateServerLocal(const char *name) {
  if (name == nullptr) return qs::fail(3, -1);
  ignore_sigpipe();
  struct sockaddr_un addr;
  if (!local_address(name, &addr)) {
    sys_fail("bind");
    return -1;
  }
  // Someone answering on the path owns it.  The probe does not block: a listener with a full
  // backlog answers EAGAIN, which says the same.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    sys_fail("socket");
    return -1;
  }
  if (connect(probe, as_sockaddr(&addr), sizeof addr) == 0 || errno == EAGAIN) {
    sys_fail("bind", EADDRINUSE);
    return close_failed(probe);
  }
  close(probe);
  // Only a stale socket is removed; any other file of that name makes bind fail.
  struct stat st;
  if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(addr.sun_path);
  int s = new_socket(AF_UNIX, SOCK_STREAM);
  if (s < 0) return -1;
  return bind_socket(s, &addr, sizeof addr, true);
}

T_INT4 TutSocketCreateClientLocal(const char *name) {
  if (name == nullptr) return qs::fail(3, -1);
  ignore_sigpipe();
  int s = new_socket(AF_UNIX, SOCK_STREAM);
  if (s < 0) return -1;
  struct sockaddr_un addr;
  if (!local_address(name, &addr) || connect(s, as_sockaddr(&addr), sizeof addr) != 0) {
    // Nobody listening is a refusal, whether the socket file is stale or missing.
    sys_fail("connect", errno == ENXIO || errno == ENOENT ? ECONNREFUSED : 0);
    return close_failed(s);
  }
  return s;
}

// ---- TCP -------------------------------------------------------------------------------------------

T_INT4 TutSocketCreateServerTcp(T_INT4 port) {
  if (!port_ok(port, 0)) return -1;
  ignore_sigpipe();
  int s = new_socket(AF_INET, SOCK_STREAM);
  if (s < 0) return -1;
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    TutErrNumSetC(0);
    TutWarning("TutSocketCreateServerTcp:could not set SO_REUSEADDR on TCP socket.\n");
    TutPerror("setsockopt");
  }
  apply_linger(s, "TutSocketCreateServerTcp:could not set SO_LINGER on TCP socket.\n");
  struct sockaddr_in sa = any_address(port);
  return bind_socket(s, &sa, sizeof sa, true);
}

T_INT4 TutSocketCreateClientTcp(const char *host, T_INT4 port) {
  if (host == nullptr) return qs::fail(3, -1);
  if (!port_ok(port, 1)) return -1;
  ignore_sigpipe();
  struct sockaddr_in sa {};
  if (!tcp_address(host, port, &sa)) return -1;
  int probed = take_probed(sa);
  if (probed >= 0) {
    apply_linger(probed, "TutSocketCreateClientTcp:could not set SO_LINGER on TCP socket.\n");
    if (!TutSocketSetBlockMode(probed, T_TRUE)) return close_failed(probed);
    return probed;
  }
  int s = new_socket(AF_INET, SOCK_STREAM);
  if (s < 0) return -1;
  apply_linger(s, "TutSocketCreateClientTcp:could not set SO_LINGER on TCP socket.\n");
  const T_REAL8 t = connect_timeout();
  bool timed = t > 0.0;
  if (timed && !TutSocketSetBlockMode(s, T_FALSE)) return close_failed(s);
  if (connect(s, as_sockaddr(&sa), sizeof sa) != 0) {
    if (!timed || errno != EINPROGRESS) {
      sys_fail("connect");
      return close_failed(s);
    }
    bool ready;
    {
      qs::ErrStateGuard keep;
      ready = TutSocketCheck(s, T_IO_CHECK_WRITE, t) == T_TRUE;
    }
    if (!ready) {
      sys_fail("connect", ETIMEDOUT);
      return close_failed(s);
    }
    // The second connect tells how the attempt ended; its own code (a refusal, say) is the one
    // reported.
    if (connect(s, as_sockaddr(&sa), sizeof sa) != 0 && errno != EISCONN) {
      sys_fail("connect");
      return close_failed(s);
    }
  }
  if (timed && !TutSocketSetBlockMode(s, T_TRUE)) return close_failed(s);
  return s;
}

// ---- DECnet ----------------------------------------------------------------------------------------

T_INT4 TutSocketCreateServerDecnet(const char *object_name) {
  if (object_name == nullptr) return qs::fail(3, -1);
  sys_fail("decnet", EPROTONOSUPPORT);
  return -1;
}

T_INT4 TutSocketCreateClientDecnet(const char *node, const char *object_name) {
  if (node == nullptr || object_name == nullptr) return qs::fail(3, -1);
  sys_fail("decnet", EPROTONOSUPPORT);
  return -1;
}

// ---- UDP broadcast -----------------------------------------------------------------------------

T_INT4 TutSocketCreateServerBcast(T_INT4 port) {
  if (!port_ok(port, 0)) return -1;
  ignore_sigpipe();
  int s = new_socket(AF_INET, SOCK_DGRAM);
  if (s < 0) return -1;
  struct sockaddr_in sa = any_address(port);
  return bind_socket(s, &sa, sizeof sa, false);
}

T_INT4 TutSocketCreateClientBcast(const char *host, T_INT4 port, struct sockaddr_in *dest) {
  if (host == nullptr || dest == nullptr) return qs::fail(3, -1);
  if (!port_ok(port, 1)) return -1;
  ignore_sigpipe();
  int s = new_socket(AF_INET, SOCK_DGRAM);
  if (s < 0) return -1;
  struct in_addr target;
  auto unknown = [&]() {
    TutWarning("unknown node %s\n", host);
    TutErrNumSetC(EHOSTUNREACH);
    return close_failed(s);
  };
  if (!has_letter(host)) {
    if (std::strcmp(host, "255.255.255.255") == 0) {
      target.s_addr = INADDR_BROADCAST;
    } else if (inet_aton(host, &target) == 0) {
      return unknown();
    }
  } else {
    struct in_addr a;
    if (!resolve(host, &a)) return unknown();
    // The host's network (by address class) with every host bit set, unless an interface that
    // carries the address names its own broadcast address.
    target = inet_makeaddr(inet_netof(a), INADDR_BROADCAST);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
      sys_fail("getifaddrs");
      return close_failed(s);
    }
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if (reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != a.s_addr) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
      target = reinterpret_cast<struct sockaddr_in *>(i->ifa_broadaddr)->sin_addr;
    }
    freeifaddrs(list);
  }
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    TutErrNumSetC(0);
    TutWarning("TutSocketCreateClientBcast:could not set SO_BROADCAST on UDP socket.\n");
    TutPerror("setsockopt");
    return close_failed(s);
  }
  std::memset(dest, 0, sizeof *dest);
  dest->sin_family = AF_INET;
  dest->sin_port = htons(static_cast<uint16_t>(port));
  dest->sin_addr = target;
  return s;
}

// ---- accepting, block mode and buffer sizes ---------------------------------------------------

T_INT4 TutSocketAccept(T_INT4 sock) {
  if (sock < 0) return qs::fail(4, -1);
  int s = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return qs::fail(25, -1);
    sys_fail("accept");
    return -1;
  }
  apply_buffer_sizes(s);
  return s;
}

T_BOOL TutSocketGetBlockMode(T_INT4 sock, T_BOOL *mode_return) {
  if (sock < 0) return qs::fail(4, T_FALSE);
  if (mode_return == nullptr) return qs::fail(3, T_FALSE);
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    sys_fail("fcntl");
    return T_FALSE;
  }
  *mode_return = (flags & O_NONBLOCK) == 0 ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL TutSocketSetBlockMode(T_INT4 sock, T_BOOL mode) {
  if (sock < 0) return qs::fail(4, T_FALSE);
  if (mode != T_TRUE && mode != T_FALSE) return qs::fail(7, T_FALSE);
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, mode ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != 0) {
    sys_fail("fcntl");
    return T_FALSE;
  }
  return T_TRUE;
}

}  // extern "C"

namespace {

T_BOOL get_buf_size(T_INT4 sock, int option, T_INT4 *size_return) {
  if (sock < 0) return qs::fail(4, T_FALSE);
  if (size_return == nullptr) return qs::fail(3, T_FALSE);
  int n = 0;
  socklen_t len = sizeof n;
  if (getsockopt(sock, SOL_SOCKET, option, &n, &len) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  *size_return = n;
  return T_TRUE;
}

T_BOOL set_buf_size(T_INT4 sock, int option, T_INT4 size) {
  if (sock < 0) return qs::fail(4, T_FALSE);
  int n = size;
  if (setsockopt(sock, SOL_SOCKET, option, &n, sizeof n) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

}  // namespace

extern "C" {

T_BOOL TutSocketGetRecvBufSize(T_INT4 sock, T_INT4 *size_return) { return get_buf_size(sock, SO_RCVBUF, size_return); }
T_BOOL TutSocketSetRecvBufSize(T_INT4 sock, T_INT4 size) { return set_buf_size(sock, SO_RCVBUF, size); }
T_BOOL TutSocketGetSendBufSize(T_INT4 sock, T_INT4 *size_return) { return get_buf_size(sock, SO_SNDBUF, size_return); }
T_BOOL TutSocketSetSendBufSize(T_INT4 sock, T_INT4 size) { return set_buf_size(sock, SO_SNDBUF, size); }

}  // extern "C"
