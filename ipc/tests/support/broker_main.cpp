// A stand-in for the login and certificate broker, for the tests of the login layer and the
// broker session.  It speaks the broker's side of the exchanges a client has with it:
// connect_call answered with connect_result (1, "Connection established.\n", --prefix), the
// answer to a key offer, login requests checked against a "user:password" file (which must be
// a private file), certificate requests (create flag 1 makes or renews a certificate of 32
// bytes living --interval seconds, 0 returns an existing one), logoff and server_stop_call.
// Everything else is reported and dropped unanswered.
//
//   qsipc_test_login_broker [--local=NAME] [--tcp=PORT] [--udp=PORT] [--passwords=FILE]
//                     [--prefix=P] [--interval=SECONDS] [--log=NAME]
//
// It listens on local:_node:NAME and tcp:_node:PORT, and answers discovery datagrams on
// 127.0.0.1:PORT.  It prints "ready" once it listens, then one line per event:
//   conn N | gone N | connect N <project> | key N | login N <user> ok|refused|bad|unsealed
//   cert N <id> <create> ok|missing|unsealed|nologin | logoff N <user>|nologin
//   stop N <type> | drop N <type number> | discovery
// Commands on its standard input change what it does from then on:
//   drop              closes every client link now
//   silent / talk     answers nothing / answers again
//   flip-reply        the next sealed reply has one byte of its sealed data changed
//   flip-request      the next sealed request has one byte changed before it is opened
//   replay            the next login is answered with the sealed reply of the previous login
//   unsealed-success  the next login or certificate reply is an unsealed SUCCESS
// each command is acknowledged by a line "ok <command>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "login/login_internal.h"
#include "qsipc.h"

namespace {

struct Client {
  int id = 0;
  T_IPC_CONN conn = nullptr;
  T_OVM_CERTIFICATE login = nullptr;
  std::string user;
};

struct Broker {
  std::vector<T_IPC_CONN> listeners;
  std::vector<std::unique_ptr<Client>> clients;
  int udp = -1;
  std::string udp_answer;
  std::string passwords;
  std::string prefix = "/brk";
  double interval = 300.0;
  int next_id = 0;
  bool silent = false;
  bool flip_reply = false;
  bool flip_request = false;
  bool replay = false;
  bool unsealed_success = false;
  T_IPC_MSG last_login_reply = nullptr;
};

Broker g;

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

T_IPC_MSG new_msg(T_INT4 type) { return TipcMsgCreate(TipcMtLookupByNum(type)); }

// Changes one byte of the sealed data of a sealed message.
void flip(T_IPC_MSG sealed) {
  T_INT4 n = 0;
  T_PTR data = nullptr;
  T_INT4 size = 0;
  TipcMsgGetNumFields(sealed, &n);
  TipcMsgSetCurrent(sealed, n - 1);
  if (TipcMsgNextBinary(sealed, &data, &size) && size > 20) static_cast<uint8_t *>(data)[size / 2] ^= 0x01;
  TipcMsgSetCurrent(sealed, 0);
}

void send(Client &c, T_IPC_MSG msg) {
  TipcConnMsgSend(c.conn, msg);
  TipcConnFlush(c.conn);
  TipcMsgDestroy(msg);
}

// Seals a reply with the key (unless the test asked for something else) and sends it.
void send_sealed(Client &c, T_IPC_MSG reply, T_OVM_CERTIFICATE key) {
  T_IPC_MSG sealed = TovMsgSealWithCertificate(reply, key);
  TipcMsgDestroy(reply);
  if (sealed == nullptr) return;
  if (g.flip_reply) {
    g.flip_reply = false;
    flip(sealed);
  }
  send(c, sealed);
}

T_IPC_MSG success_reply(T_INT4 type, T_OVM_CERTIFICATE cert) {
  T_IPC_MSG r = new_msg(type);
  TipcMsgAppendInt4(r, 1);
  TipcMsgAppendStr(r, "SUCCESS");
  TipcMsgAppendBinary(r, cert->certificate, cert->length);
  TipcMsgAppendReal8(r, cert->expiry);
  return r;
}

// Takes the sealed request apart with the key; NULL when it does not open or is not sealed.
T_IPC_MSG open_request(T_IPC_MSG msg, T_OVM_CERTIFICATE key) {
  if (!TovMsgIsEncrypted(msg)) return nullptr;
  if (g.flip_request) {
    g.flip_request = false;
    flip(msg);
  }
  return TovMsgUnsealWithCertificate(msg, key);
}

bool password_ok(const std::string &user, const std::string &passwd) {
  // Only a private file is read, as the real broker's password file would be.
  FILE *f = std::fopen(g.passwords.c_str(), "r");
  if (f == nullptr) return false;
  const bool private_file = qs::private_file_ok(fileno(f));
  char line[512];
  bool ok = false;
  while (private_file && std::fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const size_t colon = l.find(':');
    if (colon == std::string::npos || colon + 1 == l.size()) break;
    if (l.substr(0, colon) != user) continue;
    ok = l.substr(colon + 1) == passwd;
    break;
  }
  std::fclose(f);
  return ok;
}

void login_request(Client &c, T_IPC_MSG msg) {
  if (qs::ipc::login_key_offer(msg)) {
    if (!g.silent && qs::ipc::login_key_answer(c.conn, msg)) say("key " + std::to_string(c.id));
    return;
  }
  // Only a key agreed on this connection opens the request.
  if (c.conn->login_key == nullptr) {
    say("login " + std::to_string(c.id) + " - unsealed");
    return;
  }
  T_OVM_CERTIFICATE key = TovInternalKeyCreate(c.conn);
  T_IPC_MSG req = open_request(msg, key);
  if (req == nullptr) {
    say("login " + std::to_string(c.id) + " - unsealed");
    TovCertificateDestroy(key);
    return;
  }
  std::string user, passwd;
  bool has_user = false, has_passwd = false, bad = false;
  T_INT4 format = 0;
  TipcMsgSetCurrent(req, 0);
  if (!TipcMsgNextInt4(req, &format)) bad = true;
  while (!bad) {
    T_INT4 tag = 0;
    if (!TipcMsgNextInt4(req, &tag)) break;
    T_STR s = nullptr;
    T_IPC_MSG m = nullptr;
    if (tag == 1 || tag == 2 || tag == 3) {
      if (!TipcMsgNextStr(req, &s)) bad = true;
      if (!bad && tag == 1) passwd = s, has_passwd = true;
      if (!bad && tag == 2) user = s, has_user = true;
    } else if (tag == 4) {
      if (!TipcMsgNextMsg(req, &m)) bad = true;
    } else if (tag != 0) {
      bad = true;
    }
  }
  TipcMsgDestroy(req);
  const bool ok = !bad && has_user && has_passwd && password_ok(user, passwd);
  say("login " + std::to_string(c.id) + " " + (user.empty() ? "-" : user) + " " + (bad ? "bad" : ok ? "ok" : "refused"));
  if (c.login != nullptr) TovCertificateDestroy(c.login);
  c.login = nullptr;
  c.user.clear();
  if (ok) {
    c.login = TovCertificateCreate(nullptr, 32, nullptr, TutGetWallTime() + g.interval);
    c.user = user;
  }
  if (g.silent) {
    TovCertificateDestroy(key);
    return;
  }
  if (g.replay && g.last_login_reply != nullptr) {
    g.replay = false;
    send(c, TipcMsgClone(g.last_login_reply));
    TovCertificateDestroy(key);
    return;
  }
  if (ok && g.unsealed_success) {
    g.unsealed_success = false;
    send(c, success_reply(T_MT_LOGIN_RESPONSE, c.login));
    TovCertificateDestroy(key);
    return;
  }
  T_IPC_MSG reply = ok ? success_reply(T_MT_LOGIN_RESPONSE, c.login) : new_msg(T_MT_LOGIN_RESPONSE);
  if (!ok) {
    TipcMsgAppendInt4(reply, 1);
    TipcMsgAppendStr(reply, "FAILED");
    TipcMsgAppendStr(reply, "Authorization check failed.");
  }
  T_IPC_MSG sealed = TovMsgSealWithCertificate(reply, key);
  TipcMsgDestroy(reply);
  TovCertificateDestroy(key);
  if (sealed == nullptr) return;
  if (g.last_login_reply != nullptr) TipcMsgDestroy(g.last_login_reply);
  g.last_login_reply = TipcMsgClone(sealed);
  if (g.flip_reply) {
    g.flip_reply = false;
    flip(sealed);
  }
  send(c, sealed);
}

void certificate_request(Client &c, T_IPC_MSG msg) {
  const std::string who = "cert " + std::to_string(c.id);
  if (c.login == nullptr) {
    say(who + " - - nologin");
    if (g.silent) return;
    T_IPC_MSG r = new_msg(T_MT_CERTIFICATE_RESPONSE);
    TipcMsgAppendStr(r, "FAILURE");
    TipcMsgAppendStr(r, "User does not have any credentials registered withthe broker.");
    send(c, r);
    return;
  }
  T_IPC_MSG req = open_request(msg, c.login);
  T_INT4 format = 0, create = 0;
  T_STR user = nullptr, id = nullptr;
  bool ok = req != nullptr;
  if (ok) {
    TipcMsgSetCurrent(req, 0);
    ok = TipcMsgNextInt4(req, &format) && TipcMsgNextStr(req, &user) && TipcMsgNextStr(req, &id) &&
         TipcMsgNextInt4(req, &create);
  }
  T_OVM_CERTIFICATE cert = nullptr;
  if (ok) {
    cert = TovCertificateLookup(id);
    const double now = TutGetWallTime();
    if (create == 1) {
      if (cert != nullptr && cert->expiry < now) {
        TovCertificateDestroy(cert);
        cert = nullptr;
      }
      if (cert == nullptr) cert = TovCertificateCreate(nullptr, 32, id, now + g.interval);
    }
  }
  say(who + " " + (ok ? std::string(id) : "-") + " " + std::to_string(create) + " " +
      (req == nullptr ? "unsealed" : cert != nullptr ? "ok" : "missing"));
  if (!g.silent && cert != nullptr && g.unsealed_success) {
    g.unsealed_success = false;
    send(c, success_reply(T_MT_CERTIFICATE_RESPONSE, cert));
  } else if (!g.silent) {
    T_IPC_MSG reply = cert != nullptr ? success_reply(T_MT_CERTIFICATE_RESPONSE, cert) : new_msg(T_MT_CERTIFICATE_RESPONSE);
    if (cert == nullptr) {
      TipcMsgAppendInt4(reply, 1);
      TipcMsgAppendStr(reply, "FAILURE");
      TipcMsgAppendStr(reply, "Certificate for this message was not found.");
    }
    send_sealed(c, reply, c.login);
  }
  if (cert != nullptr && TovCertificateIsLogFileOpen() && !TovCertificateWriteToLogFile(id, cert)) {
    TutWarning("Unable to write certificate to log file.\n");
  }
  if (req != nullptr) TipcMsgDestroy(req);
}

void logoff_request(Client &c) {
  if (c.login == nullptr) {
    say("logoff " + std::to_string(c.id) + " nologin");
    return;
  }
  say("logoff " + std::to_string(c.id) + " " + c.user);
  if (!g.silent) {
    T_IPC_MSG r = new_msg(T_MT_LOGOFF_RESPONSE);
    TipcMsgAppendInt4(r, 1);
    TipcMsgAppendStr(r, "SUCCESS");
    send_sealed(c, r, c.login);
  }
  TovCertificateDestroy(c.login);
  c.login = nullptr;
  c.user.clear();
}

void connect_call(Client &c, T_IPC_MSG msg) {
  T_STR project = nullptr;
  TipcMsgSetCurrent(msg, 0);
  TipcMsgNextStr(msg, &project);
  say("connect " + std::to_string(c.id) + " " + (project != nullptr ? project : "-"));
  if (g.silent) return;
  T_IPC_MSG r = new_msg(T_MT_CONNECT_RESULT);
  TipcMsgAppendInt4(r, T_TRUE);
  TipcMsgAppendStr(r, "Connection established.\n");
  TipcMsgAppendStr(r, g.prefix.c_str());
  TipcMsgSetSender(r, "_server");
  TipcMsgSetDest(r, "_client");
  send(c, r);
}

// False when the client is to be dropped.
bool handle(Client &c, T_IPC_MSG msg) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  switch (type) {
    case T_MT_CONNECT_CALL:
      connect_call(c, msg);
      break;
    case T_MT_LOGIN_REQUEST:
      login_request(c, msg);
      break;
    case T_MT_CERTIFICATE_REQUEST:
      certificate_request(c, msg);
      break;
    case T_MT_LOGOFF_REQUEST:
      logoff_request(c);
      break;
    case T_MT_SERVER_STOP_CALL: {
      T_INT4 stop = 0;
      TipcMsgSetCurrent(msg, 0);
      TipcMsgNextInt4(msg, &stop);
      say("stop " + std::to_string(c.id) + " " + std::to_string(stop));
      T_IPC_MSG r = new_msg(T_MT_SERVER_STOP_RESULT);
      TipcMsgAppendStr(r, "QSbroker stopping.");
      TipcMsgSetSender(r, "_server");
      TipcMsgSetDest(r, "_client");
      send(c, r);
      std::fflush(stdout);
      _exit(0);
    }
    default:
      say("drop " + std::to_string(c.id) + " " + std::to_string(type));
      break;
  }
  return true;
}

void drop(size_t i) {
  Client &c = *g.clients[i];
  say("gone " + std::to_string(c.id));
  if (c.login != nullptr) TovCertificateDestroy(c.login);
  TipcConnDestroy(c.conn);
  g.clients.erase(g.clients.begin() + static_cast<long>(i));
}

void command(const std::string &line) {
  if (line == "drop") {
    while (!g.clients.empty()) drop(0);
  } else if (line == "silent") {
    g.silent = true;
  } else if (line == "talk") {
    g.silent = false;
  } else if (line == "flip-reply") {
    g.flip_reply = true;
  } else if (line == "flip-request") {
    g.flip_request = true;
  } else if (line == "replay") {
    g.replay = true;
  } else if (line == "unsealed-success") {
    g.unsealed_success = true;
  } else {
    say("unknown " + line);
    return;
  }
  say("ok " + line);
}

void discovery() {
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(g.udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
  if (n <= 0 || std::memchr(buf, '\0', static_cast<size_t>(n)) == nullptr) return;
  say("discovery");
  sendto(g.udp, g.udp_answer.c_str(), g.udp_answer.size() + 1, 0, reinterpret_cast<sockaddr *>(&from), len);
}

std::string arg_value(const char *arg, const char *name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 ? std::string(arg + n) : std::string();
}

}  // namespace

int main(int argc, char **argv) {
  TutInit("qsbroker");
  std::string local, tcp, udp, log;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (!(v = arg_value(argv[i], "--local=")).empty()) local = v;
    else if (!(v = arg_value(argv[i], "--tcp=")).empty()) tcp = v;
    else if (!(v = arg_value(argv[i], "--udp=")).empty()) udp = v;
    else if (!(v = arg_value(argv[i], "--passwords=")).empty()) g.passwords = v;
    else if (!(v = arg_value(argv[i], "--prefix=")).empty()) g.prefix = v;
    else if (!(v = arg_value(argv[i], "--interval=")).empty()) g.interval = std::atof(v.c_str());
    else if (!(v = arg_value(argv[i], "--log=")).empty()) log = v;
    else {
      std::fprintf(stderr, "qsipc_test_login_broker: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!local.empty()) g.listeners.push_back(TipcConnCreateServer(("local:_node:" + local).c_str()));
  if (!tcp.empty()) g.listeners.push_back(TipcConnCreateServer(("tcp:_node:" + tcp).c_str()));
  for (T_IPC_CONN l : g.listeners) {
    if (l == nullptr) return 3;
  }
  if (!udp.empty()) {
    g.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(udp.c_str())));
    if (g.udp < 0 || bind(g.udp, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 3;
    char node[T_STRING_SIZE];
    TutGetNodeName(node);
    g.udp_answer = std::string("46 ") + node;
    if (!tcp.empty()) g.udp_answer += " tcp:127.0.0.1:" + tcp;
  }
  if (!log.empty()) TovCertificateOpenLogFile(log.c_str());
  say("ready");
  std::string input;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    if (g.udp >= 0) fds.push_back({g.udp, POLLIN, 0});
    for (T_IPC_CONN l : g.listeners) {
      T_INT4 fd = -1;
      TipcConnGetSocket(l, &fd);
      fds.push_back({fd, POLLIN, 0});
    }
    for (auto &c : g.clients) {
      T_INT4 fd = -1;
      TipcConnGetSocket(c->conn, &fd);
      fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    size_t k = 0;
    if (fds[k++].revents != 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;  // the test went: so does the broker
      input.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        command(input.substr(0, nl));
        input.erase(0, nl + 1);
      }
    }
    if (g.udp >= 0 && fds[k++].revents != 0) discovery();
    for (T_IPC_CONN l : g.listeners) {
      if (fds[k++].revents == 0) continue;
      T_IPC_CONN conn = TipcConnAccept(l);
      if (conn == nullptr) continue;
      auto c = std::make_unique<Client>();
      c->id = ++g.next_id;
      c->conn = conn;
      say("conn " + std::to_string(c->id));
      g.clients.push_back(std::move(c));
    }
    // The clients polled are the first ones of the list (accepted ones come after).
    std::vector<int> ready;
    for (size_t i = 0; k < fds.size(); ++i, ++k) {
      if (fds[k].revents != 0) ready.push_back(g.clients[i]->id);
    }
    for (int id : ready) {
      size_t i = 0;
      while (i < g.clients.size() && g.clients[i]->id != id) ++i;
      if (i == g.clients.size()) continue;
      Client &c = *g.clients[i];
      if (!TipcConnRead(c.conn, 0.0)) {
        drop(i);
        continue;
      }
      while (T_IPC_MSG msg = TipcConnMsgNext(c.conn, 0.0)) {
        handle(c, msg);
        TipcMsgDestroy(msg);
      }
    }
  }
}
