// Test support for the server session: a scripted server built on the connection layer, run in
// a forked child.  It listens on a local link, and for each client in turn follows one script:
// it accepts, reads the connect call, answers it (accepting, refusing, with a malformed reply or
// not at all), reports every message it then receives, optionally sends messages of its own,
// and drops the link after a number of messages or when the client goes.  Its reports come back
// to the test as lines:
//   "call <type> <project> <ident-or-?> <mode> <subject>=<lb> ..."   the connect call
//   "msg <type> <dest> <sender> <field> ..."                          a later message
//   "gone"                                                           the client left
//   "dropped"                                                        the server closed the link
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "conn_record.h"
#include "peer.h"
#include "qsipc.h"

namespace qstest {

struct SessionScript {
  enum Reply { kAccept, kRefuse, kMalformed, kSilent };
  Reply reply = kAccept;
  std::string prefix = "/p";      // the default subject prefix the reply carries
  std::string info = "Welcome.\n";
  int drop_after = -1;            // messages to read after the call before dropping (-1: never)
  std::vector<std::string> send;  // texts of messages (type 9001: int4 n, str text) sent after the reply
  bool report_scope = false;      // message lines end with " scope=<patterns>"
  // Runs in the server after those messages, with the client's connection (sends of its own).
  std::function<void(T_IPC_CONN)> act;
};

// One field of a message as text.
inline std::string session_field_text(T_IPC_MSG msg) {
  T_IPC_FT type = T_IPC_FT_INVALID;
  if (!TipcMsgNextType(msg, &type)) return "?";
  switch (type) {
    case T_IPC_FT_STR: {
      T_STR s = nullptr;
      return TipcMsgNextStr(msg, &s) && s != nullptr ? std::string(s) : "?";
    }
    case T_IPC_FT_INT2: {
      T_INT2 v = 0;
      return TipcMsgNextInt2(msg, &v) ? std::to_string(v) : "?";
    }
    case T_IPC_FT_INT4: {
      T_INT4 v = 0;
      return TipcMsgNextInt4(msg, &v) ? std::to_string(v) : "?";
    }
    default:
      // Other types end the report of the message.
      return "<" + std::to_string(type) + ">";
  }
}

// The report line of a message (fields after the header).
inline std::string session_msg_line(T_IPC_MSG msg) {
  T_INT4 type = 0;
  T_STR dest = nullptr, sender = nullptr;
  TipcMsgGetTypeNum(msg, &type);
  TipcMsgGetDest(msg, &dest);
  TipcMsgGetSender(msg, &sender);
  std::string line = "msg " + std::to_string(type) + " " + (dest ? dest : "-") + " " + (sender ? sender : "-");
  T_INT4 n = 0;
  TipcMsgGetNumFields(msg, &n);
  TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < n; ++i) {
    std::string field = session_field_text(msg);
    line += " " + field;
    if (field[0] == '<' || field == "?") break;
  }
  return line;
}

// The report line of a connect call: type, project, mode, then subject=lb pairs.
inline std::string session_call_line(T_IPC_MSG msg) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  TipcMsgSetCurrent(msg, 0);
  T_STR project = nullptr, ident = nullptr;
  T_INT2 mode = -1;
  T_STR *subjects = nullptr;
  T_INT4 count = 0, lb_count = 0;
  T_INT4 *lbs = nullptr;
  std::string line = "call " + std::to_string(type);
  if (!TipcMsgNextStr(msg, &project) || !TipcMsgNextStr(msg, &ident) || !TipcMsgNextInt2(msg, &mode) ||
      !TipcMsgNextStrArray(msg, &subjects, &count)) {
    return line + " bad";
  }
  if (type == T_MT_CONNECT_CALL && !TipcMsgNextInt4Array(msg, &lbs, &lb_count)) return line + " bad";
  line += std::string(" ") + project + " " + std::to_string(mode);
  for (T_INT4 i = 0; i < count; ++i) {
    line += std::string(" ") + subjects[i] + "=" + (i < lb_count ? std::to_string(lbs[i]) : "-");
  }
  return line;
}

class SessionServer {
 public:
  SessionServer() = default;
  SessionServer(const SessionServer &) = delete;
  SessionServer &operator=(const SessionServer &) = delete;
  ~SessionServer() { stop(); }

  // Listens on local:_node:<name> and serves the scripts, one client each, in order.  The
  // listening socket exists when start returns.
  bool start(const std::string &name, const std::vector<SessionScript> &scripts) {
    T_IPC_CONN server = TipcConnCreateServer(("local:_node:" + name).c_str());
    if (server == nullptr) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      qstest::end_with_parent(parent);
      close(fds[0]);
      serve(server, scripts, fds[1]);
      _exit(0);
    }
    close(fds[1]);
    out_ = fds[0];
    // The parent keeps its copy of the listening socket (never accepting on it) until stop.
    listener_ = server;
    return true;
  }

  // The next report line, or "" when none came in time.
  std::string line(double seconds = 20.0) { return read_line_from(out_, buffered_, seconds); }

  void stop() {
    stop_child(pid_, out_);
    if (listener_ != nullptr) TipcConnDestroy(listener_);
    listener_ = nullptr;
  }

 private:
  static void say(int fd, const std::string &text) {
    std::string l = text + "\n";
    if (write(fd, l.data(), l.size()) < 0) _exit(3);
  }

  static void serve(T_IPC_CONN server, const std::vector<SessionScript> &scripts, int out) {
    for (const auto &script : scripts) {
      T_IPC_CONN conn = TipcConnAccept(server);
      if (conn == nullptr) _exit(4);
      TipcConnSetBlockMode(conn, T_TRUE);
      // It reports guaranteed messages and acknowledges none: an acknowledgement written after
      // the client left would fail and end the reading before the client's last message.
      conn->auto_gmd = T_FALSE;
      T_IPC_MSG call = TipcConnMsgNext(conn, 20.0);
      if (call == nullptr) {
        say(out, "gone");
        TipcConnDestroy(conn);
        continue;
      }
      say(out, session_call_line(call));
      T_INT4 call_type = 0;
      TipcMsgGetTypeNum(call, &call_type);
      TipcMsgDestroy(call);
      if (script.reply != SessionScript::kSilent) {
        T_IPC_MT mt = TipcMtLookupByNum(call_type == T_MT_CONNECT_CALL ? T_MT_CONNECT_RESULT : T_MT__CONNECT_RESULT_66);
        T_IPC_MSG reply = TipcMsgCreate(mt);
        if (script.reply == SessionScript::kMalformed) {
          TipcMsgAppendStr(reply, "not a status");
        } else {
          TipcMsgAppendInt4(reply, script.reply == SessionScript::kAccept ? T_TRUE : T_FALSE);
          TipcMsgAppendStr(reply, script.info.c_str());
          TipcMsgAppendStr(reply, script.prefix.c_str());
        }
        TipcMsgSetSender(reply, "_server");
        TipcMsgSetDest(reply, "_client");
        TipcConnMsgSend(conn, reply);
        TipcConnFlush(conn);
        TipcMsgDestroy(reply);
      }
      if (script.reply == SessionScript::kAccept) {
        T_IPC_MT test_type = TipcMtLookupByNum(9001);
        if (test_type == nullptr) test_type = TipcMtCreate("conn_test_9001", 9001, "int4 str");
        T_INT4 n = 0;
        for (const auto &text : script.send) {
          T_IPC_MSG m = TipcMsgCreate(test_type);
          TipcMsgAppendInt4(m, ++n);
          TipcMsgAppendStr(m, text.c_str());
          TipcMsgSetDest(m, "/p/news");
          TipcMsgSetSender(m, "_server");
          TipcConnMsgSend(conn, m);
          TipcMsgDestroy(m);
        }
        if (script.act) script.act(conn);
        TipcConnFlush(conn);
        int read = 0;
        while (script.drop_after < 0 || read < script.drop_after) {
          T_IPC_MSG m = TipcConnMsgNext(conn, -1.0);
          if (m == nullptr) break;
          ++read;
          std::string line = session_msg_line(m);
          if (script.report_scope) {
            T_STR *list = nullptr;
            T_INT4 count = 0;
            line += " scope=";
            if (TipcMsgGetScopeList(m, &list, &count))
              for (T_INT4 i = 0; i < count; ++i) line += (i > 0 ? "," : "") + std::string(list[i]);
          }
          say(out, line);
          TipcMsgDestroy(m);
        }
        if (script.drop_after < 0 || read < script.drop_after) {
          say(out, "gone");
          TipcConnDestroy(conn);
        } else {
          TipcConnDestroy(conn);
          say(out, "dropped");
        }
        continue;
      }
      TipcConnDestroy(conn);
    }
    // Nothing more is accepted: further clients find the socket but no server behind it.
    TipcConnDestroy(server);
    for (;;) pause();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  T_IPC_CONN listener_ = nullptr;
};

}  // namespace qstest
