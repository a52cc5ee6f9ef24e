// The stand-in broker of the tests: a process of its own on the messaging library that listens
// like the broker and speaks its side of the exchanges a client has with it, for the tests of
// the broker session and of the login layer.
//
// It answers connect_call with connect_result (1, "Connection established.\n", --prefix),
// discovery datagrams, server_stop_call ("QSbroker stopping.", then it
// exits 0), the key offer of a login, login requests checked against a "user:password" file
// (which must be a private file), certificate requests (create flag 1 makes or renews a
// certificate of 32 bytes living --interval seconds, 0 returns an existing one) and logoff.
// Keep-alive calls are answered (by a silent broker too), subscription changes and
// disconnects are reported; everything else is reported and dropped unanswered.
//
//   qsipc_test_broker [--link=NAME...] [--local=NAME] [--tcp=PORT] [--udp=PORT]
//                     [--passwords=FILE] [--prefix=P] [--interval=SECONDS]
//                     [--log=NAME] [--daemon=PIDFILE] [-node NODE]
// Every option may also be given as "--option VALUE".
//   --link      a link name to listen on (tcp:127.0.0.1:<port>, local:_node:<name>), repeatable
//   --local     listens on local:_node:NAME;  --tcp listens on tcp:127.0.0.1:PORT
//   --udp       answers discovery requests on 127.0.0.1:PORT with its TCP link names
//   --daemon    starts as a daemon would (the way a client's auto-start runs it): listens, then
//               leaves a child that serves without reading commands, writes the child's pid to
//               PIDFILE and exits 0; "-node NODE" (added by the auto-start) is ignored
//
// It prints "ready" once it listens, then one line per event (N numbers the clients from 1):
//   conn N | gone N | connect N <project> followed by call N <mode> <subjects,...|-> lb|-
//   subscribe N <subject> <flag> [<lb>] | disconnect N <mode> | key N
//   login N <user> ok|refused|bad|unsealed
//   cert N <id> <create> ok|missing|unsealed|nologin | logoff N <user>|nologin
//   stop N <type> | msg N <type> <dest> <sender> [<first string field>] followed by drop N <type>
//   discovery <request text>
// Commands on its standard input change what it does from then on:
//   drop              closes every client link now
//   silent / talk     answers nothing / answers again
//   flip-reply        the next sealed reply has one byte of its sealed data changed
//   flip-request      the next sealed request has one byte changed before it is opened
//   replay            the next login is answered with the sealed reply of the previous login
//   unsealed-success  the next login or certificate reply is an unsealed SUCCESS
//   control TEXT      sends a control message with TEXT to every client
// each acknowledged by a line "ok <command>"; "quit" (or the end of its input) ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::vector<std::string> links;      // listened on
  std::vector<std::string> announced;  // named in discovery answers
  std::vector<T_IPC_CONN> listeners;
  std::vector<std::unique_ptr<Client>> clients;
  int udp = -1;
  std::string udp_answer;
  std::string passwords;
  std::string prefix = "/brk";
  std::string pidfile;
  double interval = 300.0;
  int next_id = 0;
  bool silent = false;
  bool flip_reply = false;
  bool flip_request = false;
  bool replay = false;
  bool unsealed_success = false;
  bool stopped = false;
  T_IPC_MSG last_login_reply = nullptr;
};

Broker g;

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string who(const Client &c) { return std::to_string(c.id); }

// A new message of the broker to its client (the header is set before any sealing, which keeps
// the destination inside).
T_IPC_MSG new_msg(T_INT4 type) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetSender(m, "_broker");
  TipcMsgSetDest(m, "_client");
  return m;
}

// The message's first field when it is a string, else "".
std::string first_str(T_IPC_MSG msg) {
  T_IPC_FT type = T_IPC_FT_INVALID;
  T_STR s = nullptr;
  if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextType(msg, &type) || type != T_IPC_FT_STR) return "";
  return TipcMsgNextStr(msg, &s) && s != nullptr ? std::string(s) : std::string();
}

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

// Sends a message to the client (and destroys it).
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
    if (!g.silent && qs::ipc::login_key_answer(c.conn, msg)) say("key " + who(c));
    return;
  }
  // Only a key agreed on this connection opens the request.
  if (c.conn->login_key == nullptr) {
    say("login " + who(c) + " - unsealed");
    return;
  }
  T_OVM_CERTIFICATE key = TovInternalKeyCreate(c.conn);
  T_IPC_MSG req = open_request(msg, key);
  if (req == nullptr) {
    say("login " + who(c) + " - unsealed");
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
  say("login " + who(c) + " " + (user.empty() ? "-" : user) + " " + (bad ? "bad" : ok ? "ok" : "refused"));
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
  const std::string line = "cert " + who(c);
  if (c.login == nullptr) {
    say(line + " - - nologin");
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
  say(line + " " + (ok ? std::string(id) : "-") + " " + std::to_string(create) + " " +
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
    say("logoff " + who(c) + " nologin");
    return;
  }
  say("logoff " + who(c) + " " + c.user);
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
  TipcMsgSetCurrent(msg, 0);
  T_STR project = nullptr, ident = nullptr;
  T_INT2 mode = -1;
  T_STR *subjects = nullptr;
  T_INT4 count = 0, lb_count = 0;
  T_INT4 *lbs = nullptr;
  const bool whole = TipcMsgNextStr(msg, &project) && TipcMsgNextStr(msg, &ident) && TipcMsgNextInt2(msg, &mode) &&
                     TipcMsgNextStrArray(msg, &subjects, &count);
  say("connect " + who(c) + " " + (project != nullptr ? project : "-"));
  if (!whole) {
    say("call " + who(c) + " bad");
  } else {
    const bool lb = TipcMsgNextInt4Array(msg, &lbs, &lb_count) == T_TRUE;
    std::string line = "call " + who(c) + " " + std::to_string(mode) + " ";
    for (T_INT4 i = 0; i < count; ++i) line += (i > 0 ? "," : "") + std::string(subjects[i]);
    if (count == 0) line += "-";
    say(line + (lb ? " lb" : " -"));
  }
  if (g.silent) return;
  T_IPC_MSG r = new_msg(T_MT_CONNECT_RESULT);
  TipcMsgAppendInt4(r, T_TRUE);
  TipcMsgAppendStr(r, "Connection established.\n");
  TipcMsgAppendStr(r, g.prefix.c_str());
  send(c, r);
}

// Handles one message of the client.
void handle(Client &c, T_IPC_MSG msg) {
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
    case T_MT_SUBJECT_SET_SUBSCRIBE: {
      T_STR subject = nullptr;
      T_INT4 flag = -1, lb = -1;
      TipcMsgSetCurrent(msg, 0);
      TipcMsgNextStr(msg, &subject);
      TipcMsgNextInt4(msg, &flag);
      std::string line = "subscribe " + who(c) + " " + (subject != nullptr ? subject : "?") + " " + std::to_string(flag);
      if (TipcMsgNextInt4(msg, &lb)) line += " " + std::to_string(lb);
      say(line);
      break;
    }
    case T_MT_DISCONNECT: {
      T_INT2 mode = -1;
      TipcMsgSetCurrent(msg, 0);
      TipcMsgNextInt2(msg, &mode);
      say("disconnect " + who(c) + " " + std::to_string(mode));
      break;
    }
    case T_MT_KEEP_ALIVE_CALL:
      // The connection's own process callback answers it, as on any peer of the library (a
      // silent broker too: it keeps the link and ignores requests).
      TipcConnMsgProcess(c.conn, msg);
      break;
    case T_MT_SERVER_STOP_CALL: {
      T_INT4 stop = 0;
      TipcMsgSetCurrent(msg, 0);
      TipcMsgNextInt4(msg, &stop);
      say("stop " + who(c) + " " + std::to_string(stop));
      T_IPC_MSG r = new_msg(T_MT_SERVER_STOP_RESULT);
      TipcMsgAppendStr(r, "QSbroker stopping.");
      send(c, r);
      g.stopped = true;
      break;
    }
    default: {
      T_STR dest = nullptr, sender = nullptr;
      TipcMsgGetDest(msg, &dest);
      TipcMsgGetSender(msg, &sender);
      std::string line = "msg " + who(c) + " " + std::to_string(type) + " " + (dest != nullptr ? dest : "-") + " " +
                         (sender != nullptr ? sender : "-");
      const std::string text = first_str(msg);
      say(text.empty() ? line : line + " " + text);
      say("drop " + who(c) + " " + std::to_string(type));
      break;
    }
  }
}

void drop(size_t i) {
  Client &c = *g.clients[i];
  say("gone " + who(c));
  if (c.login != nullptr) TovCertificateDestroy(c.login);
  TipcConnDestroy(c.conn);
  g.clients.erase(g.clients.begin() + static_cast<long>(i));
}

// Runs a command of the test; false for "quit".
bool command(const std::string &line) {
  if (line == "quit") return false;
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
  } else if (line.rfind("control ", 0) == 0) {
    for (auto &c : g.clients) {
      T_IPC_MSG m = new_msg(T_MT_CONTROL);
      TipcMsgAppendStr(m, line.c_str() + 8);
      send(*c, m);
    }
  } else {
    say("unknown " + line);
    return true;
  }
  say("ok " + line);
  return true;
}

void discovery() {
  char buf[513];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(g.udp, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
  if (n <= 0 || std::memchr(buf, '\0', static_cast<size_t>(n)) == nullptr) return;
  say(std::string("discovery ") + buf);
  sendto(g.udp, g.udp_answer.c_str(), g.udp_answer.size() + 1, 0, reinterpret_cast<sockaddr *>(&from), len);
}

int socket_of(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  TipcConnGetSocket(conn, &fd);
  return fd;
}

// Reads what the client sent and handles it; false when its link ended.
bool serve(Client &c) {
  if (!TipcConnRead(c.conn, 0.0)) {
    const T_INT4 err = TutErrNumGet();
    if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK) return false;
  }
  while (T_IPC_MSG msg = TipcConnMsgNext(c.conn, 0.0)) {
    handle(c, msg);
    TipcMsgDestroy(msg);
    if (g.stopped) return false;
  }
  return true;
}

// Serves until "quit", a stop request or the end of the standard input.
void run() {
  std::string input;
  const bool commands = g.pidfile.empty();  // a daemon reads no commands
  while (!g.stopped) {
    std::vector<pollfd> fds;
    fds.push_back({commands ? 0 : -1, POLLIN, 0});
    if (g.udp >= 0) fds.push_back({g.udp, POLLIN, 0});
    for (T_IPC_CONN l : g.listeners) fds.push_back({socket_of(l), POLLIN, 0});
    for (auto &c : g.clients) fds.push_back({socket_of(c->conn), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    size_t k = 0;
    if (fds[k++].revents != 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return;  // the test went: so does the broker
      input.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!command(line)) return;
      }
    }
    if (g.udp >= 0 && fds[k++].revents != 0) discovery();
    for (T_IPC_CONN l : g.listeners) {
      if (fds[k++].revents == 0) continue;
      T_IPC_CONN conn = TipcConnAccept(l);
      if (conn == nullptr) continue;
      TipcConnSetBlockMode(conn, T_TRUE);
      auto c = std::make_unique<Client>();
      c->id = ++g.next_id;
      c->conn = conn;
      say("conn " + who(*c));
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
      if (!serve(*g.clients[i]) && !g.stopped) drop(i);
      if (g.stopped) return;
    }
  }
}

void shut_down() {
  while (!g.clients.empty()) {
    Client &c = *g.clients.front();
    if (c.login != nullptr) TovCertificateDestroy(c.login);
    TipcConnDestroy(c.conn);
    g.clients.erase(g.clients.begin());
  }
  for (T_IPC_CONN l : g.listeners) TipcConnDestroy(l);
  g.listeners.clear();
  if (g.last_login_reply != nullptr) TipcMsgDestroy(g.last_login_reply);
  g.last_login_reply = nullptr;
  if (g.udp >= 0) close(g.udp);
  if (TovCertificateIsLogFileOpen()) TovCertificateCloseLogFile();
}

// Reads the options ("--name=VALUE" or "--name VALUE"); false on a bad one.
bool parse(int argc, char **argv, std::string *udp, std::string *log) {
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    std::string value;
    const size_t eq = key.find('=');
    if (key.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.erase(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "qsipc_test_broker: %s needs a value\n", argv[i]);
      return false;
    }
    if (key == "--link") g.links.push_back(value);
    else if (key == "--local") g.links.push_back("local:_node:" + value);
    else if (key == "--tcp") g.links.push_back("tcp:127.0.0.1:" + value);
    else if (key == "--udp") *udp = value;
    else if (key == "--passwords") g.passwords = value;
    else if (key == "--prefix") g.prefix = value;
    else if (key == "--interval") g.interval = std::atof(value.c_str());
    else if (key == "--log") *log = value;
    else if (key == "--daemon") g.pidfile = value;
    else if (key == "-node") continue;  // the auto-start's node argument
    else {
      std::fprintf(stderr, "qsipc_test_broker: bad argument %s\n", argv[i]);
      return false;
    }
  }
  if (g.links.empty()) {
    std::fprintf(stderr, "qsipc_test_broker: no link to listen on (--link, --local or --tcp)\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  TutInit("qsbroker");
  std::string udp, log;
  if (!parse(argc, argv, &udp, &log)) return 2;
  for (const auto &name : g.links) {
    T_IPC_CONN l = TipcConnCreateServer(name.c_str());
    if (l == nullptr) {
      say("cannot listen");
      return 3;
    }
    g.listeners.push_back(l);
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
    for (const auto &name : g.links) {
      if (name.rfind("tcp:", 0) == 0) g.udp_answer += " " + name;
    }
  }
  if (!log.empty()) TovCertificateOpenLogFile(log.c_str());
  if (!g.pidfile.empty()) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid > 0) {
      FILE *f = std::fopen(g.pidfile.c_str(), "w");
      if (f == nullptr) return 3;
      std::fprintf(f, "%ld\n", static_cast<long>(pid));
      std::fclose(f);
      _exit(0);
    }
    // The child's output goes nowhere: the starter waits for its own end only.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 3;
  }
  say("ready");
  run();
  shut_down();
  return 0;
}
