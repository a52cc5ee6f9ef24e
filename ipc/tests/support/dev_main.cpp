// A development interface for the tests of the channel, and a program to start.
//
//   qsipc_test_dev args FILE [ARG...]
//       writes its whole argument vector to FILE, one argument a line, and exits 0 (what a
//       started program was given).
//   qsipc_test_dev interface NAME N [STEP...]
//       connects to the channel NAME/N of a runtime process (TipcDevClientCreate), prints
//       "iface: connected", runs the steps of its arguments and then those of its standard input
//       (one a line), answering each with "iface: ok STEP".  Every message that arrives is printed
//       as "iface: got TYPE|FIELD|..." (a line break inside a text as "\n"); a call type whose
//       result type exists is answered with one text "answer to TYPE".  When the runtime process
//       goes it prints "iface: closed" and exits 0.
//
// Steps:
//   typed=TEXT       sends _typed_command TEXT          internal=TEXT   sends _internal_command
//   time=SECONDS     sends _time_to_string_call         badtime         the call with a text
//   interrupt, doquit, watchstart, watchstop            send the message of that kind
//   wait=WHAT        waits (up to 20 s) until a message printed as "got WHAT" has arrived since
//                    the last wait for it (a message without fields is its type name alone);
//                    exits 3 when none comes
//   exit             exits 0 at once (the runtime process loses its interface)
//
// Standard output is written a line at a time, so that a runtime process that shares it (it
// started this program) and this program do not mix their lines.  It exits 2 on a usage
// error, 4 when the runtime process has not gone 30 s after the last step.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qsipc.h"

namespace {

int write_args(int argc, char **argv) {
  std::string tmp = std::string(argv[2]) + ".part";
  std::FILE *f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 2;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  if (std::fclose(f) != 0) return 2;
  // The file appears whole: the test waits for its name.
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 2;
}

std::map<std::string, int> g_arrived;  // messages arrived (as printed after "got "), not yet waited for

void say(const std::string &line) {
  std::string text = "iface: " + line + "\n";
  if (write(1, text.data(), text.size()) < 0) std::_Exit(5);
}

T_IPC_MT mt_named(const char *name) { return TipcMtLookup(name); }

std::string escaped(const char *s) {
  std::string out;
  for (; *s != '\0'; ++s) out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
  return out;
}

void print_msg(T_PTR conn, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_IPC_MT mt = nullptr;
  T_STR name = nullptr;
  T_INT4 num = 0;
  TipcMsgGetType(msg, &mt);
  TipcMtGetName(mt, &name);
  TipcMtGetNum(mt, &num);
  std::string line = std::string("got ") + (name != nullptr ? name : "?");
  TipcMsgSetCurrent(msg, 0);
  T_IPC_FT ft;
  while (TipcMsgNextType(msg, &ft)) {
    T_STR s = nullptr;
    T_INT4 i = 0;
    T_REAL8 r = 0.0;
    char buf[64];
    if (ft == T_IPC_FT_STR && TipcMsgNextStr(msg, &s)) {
      line += "|" + escaped(s);
    } else if (ft == T_IPC_FT_INT4 && TipcMsgNextInt4(msg, &i)) {
      line += "|" + std::to_string(i);
    } else if (ft == T_IPC_FT_REAL8 && TipcMsgNextReal8(msg, &r)) {
      std::snprintf(buf, sizeof buf, "%g", r);
      line += std::string("|") + buf;
    } else {
      line += "|?";
      break;
    }
  }
  say(line);
  ++g_arrived[line.substr(4)];
  // A call is answered when its result type exists.
  size_t len = name != nullptr ? std::strlen(name) : 0;
  if (len > 5 && std::strcmp(name + len - 5, "_call") == 0) {
    if (T_IPC_MT result = TipcMtLookupByNum(num + 1))
      TipcConnMsgWrite(static_cast<T_IPC_CONN>(conn), result, T_IPC_FT_STR, (std::string("answer to ") + name).c_str(),
                       0);
    TipcConnFlush(static_cast<T_IPC_CONN>(conn));
  }
}

void closed(T_PTR, T_CB_DATA, T_PTR) {
  say("closed");
  std::exit(0);
}

// Waits up to ms milliseconds for the connection (and standard input when stdin_fd >= 0) and
// processes what arrived: 0 when nothing came, else 1 for messages, 2 for a line to read (or
// both).
int pump(T_IPC_CONN conn, int stdin_fd, int ms) {
  T_INT4 sock = -1;
  TipcConnGetSocket(conn, &sock);
  struct pollfd p[2] = {{sock, POLLIN, 0}, {stdin_fd, POLLIN, 0}};
  if (poll(p, stdin_fd >= 0 ? 2 : 1, ms) <= 0) return 0;
  int got = 0;
  if (p[0].revents != 0) {
    TipcConnMainLoop(conn, 0.0);
    got |= 1;
  }
  if (stdin_fd >= 0 && p[1].revents != 0) got |= 2;
  return got;
}

bool wait_for(T_IPC_CONN conn, const std::string &what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_arrived[what] == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(conn, -1, static_cast<int>(left.count()));
  }
  --g_arrived[what];
  return true;
}

void step(T_IPC_CONN conn, const std::string &s) {
  auto eq = s.find('=');
  std::string verb = s.substr(0, eq), arg = eq == std::string::npos ? "" : s.substr(eq + 1);
  if (verb == "typed") {
    TipcDevSendStr(mt_named("_typed_command"), arg.c_str());
  } else if (verb == "internal") {
    TipcDevSendStr(mt_named("_internal_command"), arg.c_str());
  } else if (verb == "time") {
    TipcDevMsgWrite(mt_named("_time_to_string_call"), T_IPC_FT_REAL8, std::atof(arg.c_str()), 0);
  } else if (verb == "badtime") {
    TipcDevSendStr(mt_named("_time_to_string_call"), "not a time");
  } else if (verb == "interrupt") {
    TipcDevSendNull(mt_named("_interrupt"));
  } else if (verb == "doquit") {
    TipcDevSendNull(mt_named("_do_quit"));
  } else if (verb == "watchstart") {
    TipcDevSendNull(mt_named("_watch_msg_queue_start"));
  } else if (verb == "watchstop") {
    TipcDevSendNull(mt_named("_watch_msg_queue_stop"));
  } else if (verb == "wait") {
    if (!wait_for(conn, arg)) {
      say("timeout " + arg);
      std::exit(3);
    }
  } else if (verb == "exit") {
    say("ok exit");
    std::_Exit(0);
  } else {
    say("unknown " + s);
    return;
  }
  say("ok " + s);
}

int interface(int argc, char **argv) {
  TipcDevInitMonMt();
  T_IPC_CONN conn = TipcDevClientCreate(argv[2], std::atoi(argv[3]));
  TipcConnDefaultCbCreate(conn, print_msg, nullptr);
  TipcConnErrorCbCreate(conn, closed, nullptr);
  say("connected");
  for (int i = 4; i < argc; ++i) step(conn, argv[i]);
  std::string pending;
  int in = 0;
  for (;;) {
    int got = pump(conn, in, 30000);
    if (got == 0 && in < 0) break;  // 30 s after the last step and the runtime process is still there
    if ((got & 2) == 0) continue;
    char buf[512];
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) {
      in = -1;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty()) step(conn, line);
    }
  }
  say("runtime process did not go");
  return 4;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "args") == 0) return write_args(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "interface") == 0) return interface(argc, argv);
  std::fprintf(stderr, "usage: qsipc_test_dev args FILE [ARG...] | interface NAME N [STEP...]\n");
  return 2;
}
