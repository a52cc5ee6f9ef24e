// A client program of the end-to-end tests of guaranteed delivery: a publisher of numbered
// guaranteed messages driven by commands on its standard input, or a subscriber that logs every
// number it processes.  Both print their session's status on each change.
//
//   qsserver_gmd_client pub <unique subject> <link name> <gmd directory>
//   qsserver_gmd_client sub <unique subject> <link name> <gmd directory> <log file> [failure]
//
// Publisher commands: "send <first> <last> <pause ms> [<priorities>]" (one message per number,
// mode all, the pause spent in the main loop; with k priorities number n gets priority n % k),
// "status" (prints "pending <n> status <s>"), "mark <word>" (a
// control message "echo <word>" to the server after what was sent: the server's line about it
// shows it has processed everything before), "reconnect"
// (connects again and resends what the spool holds), "leave <mode>" (disconnects at once in
// that disconnect mode and exits), "quit".  The subscriber writes "<n>\n" to
// its log file for each message before the message is destroyed, which acknowledges it.  A
// subscriber disconnects in mode warm, or gmd_failure when "failure" follows the log file.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qsipc.h"

namespace {

constexpr char kSubject[] = "/gmd_e2e";
int g_log = -1;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

bool set_str(const char *name, const std::string &value) {
  return TutOptionSetStr(TutOptionLookup(name), value.c_str()) == T_TRUE;
}

const char *status_name(T_IPC_SRV_CONN_STATUS s) {
  return s == T_IPC_SRV_CONN_FULL ? "full" : s == T_IPC_SRV_CONN_WARM ? "warm" : "none";
}

// Prints the session's status when it changed since the last call.
void report_status() {
  static int last = -1;
  T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
  TipcSrvGetConnStatus(&s);
  if (static_cast<int>(s) == last) return;
  last = static_cast<int>(s);
  say("status %s\n", status_name(s));
}

T_IPC_MSG msg_of(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

void on_data(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_STR text = nullptr;
  TipcMsgSetCurrent(msg, 0);
  if (!TipcMsgNextStr(msg, &text) || text == nullptr) return;
  std::string line = std::string(text) + "\n";
  if (write(g_log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    say("log write failed\n");
    std::exit(3);
  }
}

// A message the server answered with gmd_nack reaches the publisher as gmd_failure.
void on_failure(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_IPC_MSG failed = nullptr;
  T_INT4 err = 0;
  T_STR who = nullptr;
  TipcMsgSetCurrent(msg, 0);
  TipcMsgNextMsg(msg, &failed);
  TipcMsgNextStr(msg, &who);
  TipcMsgNextInt4(msg, &err);
  say("nack %ld %s %ld\n", static_cast<long>(failed != nullptr ? failed->seq_num : 0), who != nullptr ? who : "?",
      static_cast<long>(err));
}

int subscriber() {
  TipcSrvProcessCbCreate(TipcMtLookupByNum(T_MT_STRING_DATA), on_data, nullptr);
  for (T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE; s != T_IPC_SRV_CONN_FULL; TipcSrvGetConnStatus(&s)) {
    if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) poll(nullptr, 0, 50);
  }
  if (!TipcSrvSubjectSetSubscribe(kSubject, T_TRUE) || !TipcSrvFlush()) return 2;
  say("subscribed\n");
  for (;;) {
    report_status();
    // The session reconnects by itself (server_auto_connect); while the server is away each
    // try fails at once.
    if (!TipcSrvMainLoop(0.2) && TutErrNumGet() != T_ERR_TIMEOUT_REACHED) poll(nullptr, 0, 50);
  }
}

void send_range(long first, long last, long pause_ms, long priorities) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_STRING_DATA);
  for (long i = first; i <= last; ++i) {
    T_IPC_MSG msg = TipcMsgCreate(mt);
    TipcMsgSetDest(msg, kSubject);
    TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
    if (priorities > 1) TipcMsgSetPriority(msg, static_cast<T_INT2>(i % priorities));
    TipcMsgAppendStr(msg, std::to_string(i).c_str());
    if (!TipcSrvMsgSend(msg, T_TRUE)) say("send %ld failed: %s\n", i, TutErrStrGet());
    TipcMsgDestroy(msg);
    TipcSrvFlush();
    if (pause_ms > 0) TipcSrvMainLoop(static_cast<T_REAL8>(pause_ms) / 1000.0);
  }
  TipcSrvFlush();
  say("sent %ld\n", last);
}

int publisher() {
  // Callbacks are the session's: registered once it is connected.
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) return 2;
  TipcSrvProcessCbCreate(TipcMtLookupByNum(T_MT_GMD_FAILURE), on_failure, nullptr);
  say("connected\n");
  std::string input;
  for (;;) {
    report_status();
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      input.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      long a = 0, b = 0, ms = 0, priorities = 1;
      if (std::sscanf(line.c_str(), "send %ld %ld %ld %ld", &a, &b, &ms, &priorities) >= 3) {
        send_range(a, b, ms, priorities);
      } else if (line == "status") {
        T_INT4 pending = -1;
        T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
        TipcSrvGetConnStatus(&s);
        if (!TipcSrvGetGmdNumPending(&pending)) pending = -1;
        say("pending %ld status %s\n", static_cast<long>(pending), status_name(s));
      } else if (line.rfind("mark ", 0) == 0) {
        T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
        TipcMsgSetDest(msg, "_server");
        TipcMsgAppendStr(msg, ("echo " + line.substr(5)).c_str());
        if (!TipcSrvMsgSend(msg, T_TRUE) || !TipcSrvFlush()) say("mark failed: %s\n", TutErrStrGet());
        TipcMsgDestroy(msg);
      } else if (line == "reconnect") {
        bool ok = TipcSrvCreate(T_IPC_SRV_CONN_FULL) && TipcSrvGmdResend() && TipcSrvFlush();
        say("reconnected %s\n", ok ? "yes" : TutErrStrGet());
      } else if (line.rfind("leave ", 0) == 0) {
        // Leaves at once in the named disconnect mode: the server's acknowledgements of what
        // was just sent are still on their way.
        const bool ok = TutOptionSetEnum(TutOptionLookup("server_disconnect_mode"), line.substr(6).c_str()) &&
                        TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
        say("left %s\n", ok ? "yes" : TutErrStrGet());
        return 0;
      } else if (line == "quit") {
        return 0;
      }
    }
    // Reads the server's acknowledgements; a publisher without its server waits for the word.
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s == T_IPC_SRV_CONN_FULL) TipcSrvMainLoop(0.0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || (std::strcmp(argv[1], "sub") == 0 && argc < 6)) {
    std::fprintf(stderr, "usage: %s pub|sub <unique subject> <link> <gmd directory> [log file]\n", argv[0]);
    return 1;
  }
  const bool sub = std::strcmp(argv[1], "sub") == 0;
  const bool failure = sub && argc > 6 && std::strcmp(argv[6], "failure") == 0;
  std::string server = std::string("start_never:") + argv[3];
  T_OPTION_LIST_NODE_STRUCT node{nullptr, server.data()};
  bool ok = TutOptionSetStrList(TutOptionLookup("server_names"), &node) &&
            TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0) &&
            TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0) && set_str("unique_subject", argv[2]) &&
            set_str("default_subject_prefix", "/") && set_str("ipc_gmd_directory", argv[4]) &&
            TutOptionSetEnum(TutOptionLookup("server_disconnect_mode"), sub && !failure ? "warm" : "gmd_failure") &&
            TutOptionSetBool(TutOptionLookup("server_auto_connect"), sub ? T_TRUE : T_FALSE);
  if (!ok) {
    std::fprintf(stderr, "could not set the options\n");
    return 1;
  }
  if (sub) {
    g_log = open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log < 0) return 1;
    return subscriber();
  }
  return publisher();
}
