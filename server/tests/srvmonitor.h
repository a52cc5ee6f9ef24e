// Test support: a monitoring client of the running server, a raw client that sends requests
// with a scope list and reads what the server sends it, rendered for exact comparisons.
#pragma once

#include <string>
#include <vector>

#include "msgrender.h"
#include "srvclient.h"
#include "srvproc.h"

namespace srvtest {

using Strings = std::vector<std::string>;

struct Received {
  T_INT4 type = 0;
  std::string dest;
  std::string text;
};

// A monitoring client: a raw client of the server that sends requests with a scope list and
// reads what the server sends it.
class Monitor {
 public:
  Monitor(srvtest::ServerProcess &server, const std::string &name, const std::string &project = "proj",
          bool local = false) {
    ok_ = local ? client_.connect_local(server.local_path()) : client_.connect_tcp(server.tcp_port());
    join(name, project);
  }
  // Over TCP to a port on loopback (a server of a group).
  Monitor(int port, const std::string &name, const std::string &project = "proj") {
    ok_ = client_.connect_tcp(port);
    join(name, project);
  }
  void join(const std::string &name, const std::string &project) {
    ConnectCall call;
    call.project = project;
    call.subjects = {name};
    call.lb_flags = {1};
    ClientIdentity id;
    id.unique_subject = name;
    id.node = "node_" + name.substr(1);
    ok_ = ok_ && client_.join(call, 69, id).status == 1;
  }
  bool ok() const { return ok_; }
  // The server's name in the group, as its connection gave it.
  const std::string &server_name() const { return client_.server_unique(); }

  // Sends a request: string fields, then the watch flag when `flag` is 0 or more.
  bool request(T_INT4 type, const Strings &names, T_INT4 flag = -1, const Strings &scope = {"/..."}) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetDest(msg, "_server");
    for (const auto &n : names) TipcMsgAppendStr(msg, const_cast<T_STR>(n.c_str()));
    if (flag >= 0) TipcMsgAppendInt4(msg, flag);
    set_scope(msg, scope);
    bool sent = client_.send(msg);
    TipcMsgDestroy(msg);
    return sent;
  }
  bool send(T_IPC_MSG msg) { return client_.send(msg); }
  static void set_scope(T_IPC_MSG msg, const Strings &scope) {
    if (scope.empty()) return;
    auto list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * scope.size(), "string list"));
    for (size_t i = 0; i < scope.size(); ++i) list[i] = TutStrDup(scope[i].c_str());
    TipcMsgSetScopeList(msg, list, static_cast<T_INT4>(scope.size()));
  }

  // The next message (type and rendering); type 0 when none came in time.
  Received next(double seconds = 20.0) {
    Received r;
    T_IPC_MSG msg = client_.next(seconds);
    if (msg == nullptr) return r;
    TipcMsgGetTypeNum(msg, &r.type);
    T_STR dest = nullptr;
    if (TipcMsgGetDest(msg, &dest) && dest != nullptr) r.dest = dest;
    r.text = render(msg);
    TipcMsgDestroy(msg);
    return r;
  }
  // The next message itself (the caller destroys it), or NULL when none came in time.
  T_IPC_MSG next_msg(double seconds = 20.0) { return client_.next(seconds); }
  // The next message, which must be of the type; its rendering.
  std::string next_of(T_INT4 type) {
    Received r = next();
    EXPECT_EQ(r.type, type) << r.text;
    return r.text;
  }
  // Everything the server sent before the answer to a project names poll: what the requests
  // and events before it produced.
  std::vector<Received> sync() {
    std::vector<Received> before;
    request(T_MT_MON_PROJECT_NAMES_POLL_CALL, {});
    for (;;) {
      Received r = next();
      if (r.type == 0 || r.type == T_MT_MON_PROJECT_NAMES_POLL_RESULT) return before;
      before.push_back(r);
    }
  }
  // Starts (1) or stops (0) receiving a subject, and waits until the server has done it.
  void subscribe(const std::string &subject, T_INT4 on) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgAppendStr(msg, const_cast<T_STR>(subject.c_str()));
    TipcMsgAppendInt4(msg, on);
    TipcMsgAppendInt4(msg, 1);
    EXPECT_TRUE(client_.send(msg));
    TipcMsgDestroy(msg);
    sync();
  }
  void close() { client_.close_all(); }

 private:
  RawClient client_;
  bool ok_ = false;
};

}  // namespace srvtest
