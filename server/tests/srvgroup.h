// End-to-end support of the server group: the real servers of srvgroupproc.h, a client of one
// of them, and a fake server peer (a stand-in for a misbehaving server) that speaks the connect
// exchange and group messages with chosen numbers, senders and destination lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvgroupproc.h"

namespace srvtest {

// A client of one server of a group that receives its own unique subject.
struct GroupClient {
  RawClient raw;
  ConnectResult result;
  GroupClient(int port, const std::string &name) {
    ClientIdentity id;
    id.unique_subject = name;
    id.pid = static_cast<T_INT4>(getpid());
    ConnectCall call;
    call.subjects = {name};
    call.lb_flags = {1};
    if (raw.connect_tcp(port)) result = raw.join(call, 69, id);
  }
  bool joined() const { return result.received && result.status == 1; }
  // Sends a string to a client of the named server, by destination-server list.
  bool send_to(const std::string &client, const std::string &server, const std::string &text) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(msg, client.c_str());
    T_PTR_ARY list = TutPtrAryCreate(1);
    TutPtrAryAppend(list, const_cast<char *>(server.c_str()), nullptr);
    TipcMsgSetDestServerList(msg, list, T_TRUE);
    TutPtrAryDestroy(list, nullptr, nullptr);
    TipcMsgAppendStr(msg, text.c_str());
    bool ok = raw.send(msg);
    TipcMsgDestroy(msg);
    return ok;
  }
  // The text of the next string message within the time ("" when none came).
  std::string receive(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      T_IPC_MSG msg = raw.next(0.1);
      if (msg == nullptr) continue;
      std::string text;
      T_STR s = nullptr;
      if (msg->type == T_MT_INFO && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &s) && s != nullptr) text = s;
      TipcMsgDestroy(msg);
      if (!text.empty()) return text;
    }
    return "";
  }
};

// A client that connects with a chosen identity and reads its connect_result itself, so that a
// test can do other things while the server waits for the group's answer.
struct Newcomer {
  RawClient raw;
  bool started = false;
  Newcomer(int port, const std::string &name, T_INT4 pid) {
    ClientIdentity id;
    id.unique_subject = name;
    id.pid = pid;
    ConnectCall call;
    call.subjects = {name};
    call.lb_flags = {1};
    started = raw.connect_tcp(port) && raw.handshake(69, id) && raw.send_connect_call(call);
  }
  // The status of connect_result (1 accepted, 0 refused), -1 when none came in the time; its
  // text in `info` when given.
  int status(double seconds, std::string *info = nullptr) {
    ConnectResult r = raw.connect_result(seconds);
    if (info != nullptr) *info = r.info;
    return r.received ? r.status : -1;
  }
};

// Sends from `from` to `to` (a client of server `server`) until a message arrives, within the
// deadline: the group may still be linking.
inline bool reaches(GroupClient &from, GroupClient &to, const std::string &to_name, const std::string &server,
                    double seconds = 20.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = "hello " + std::to_string(++n);
    if (!from.send_to(to_name, server, text)) return false;
    if (to.receive(0.3).rfind("hello ", 0) == 0) return true;
  }
  return false;
}

// A fake server peer over TCP: the handshake with a chosen identity, the connect exchange, and
// group messages with chosen server sequence numbers, sender servers and destination lists.
// Keep-alive calls of the server are answered while it reads.
class FakeServer {
 public:
  FakeServer(std::string name, T_INT4 pid) : name_(std::move(name)), pid_(pid) {}
  const std::string &name() const { return name_; }

  // Connects and shakes hands only.
  bool handshake(int port, uint32_t version = 69) {
    ClientIdentity id;
    id.unique_subject = name_;
    id.node = "fakenode";
    id.user = "fakeuser";
    id.pid = pid_;
    return raw_.connect_tcp(port) && raw_.handshake(version, id);
  }
  bool send_connect_call(const std::string &server_name) {
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_CONNECT_CALL));
    TipcMsgSetDest(call, server_name.c_str());
    TipcMsgSetSender(call, name_.c_str());
    TipcMsgAppendStr(call, "fake server");
    std::string own = "tcp:127.0.0.1:1";
    T_STR names[] = {own.data()};
    TipcMsgAppendStrArray(call, names, 1);
    bool ok = raw_.send(call);
    TipcMsgDestroy(call);
    return ok;
  }
  // The whole way in as a new server: the connect exchange and the end-of-init markers.
  bool join(int port, const std::string &server_name, uint32_t version = 69) {
    if (!handshake(port, version) || !send_connect_call(server_name)) return false;
    if (!wait_for(T_MT_SRV_CONNECT_RESULT, 10.0)) return false;
    T_IPC_MSG end = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
    TipcMsgSetDest(end, server_name.c_str());
    bool ok = raw_.send(end);
    TipcMsgDestroy(end);
    return ok && wait_for(T_MT_SRV_END_OF_INIT, 10.0);
  }

  // A group message of the type with the fields appended by `fill`.
  template <typename Fill>
  bool send_group(T_INT4 type, T_INT4 seq, const std::vector<std::string> &dest_servers, Fill fill,
                  const std::string &sender_server = "") {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetDest(msg, "_server");
    TipcMsgSetSender(msg, name_.c_str());
    TipcMsgSetSenderServer(msg, (sender_server.empty() ? name_ : sender_server).c_str());
    msg->server_seq_num = seq;
    T_PTR_ARY list = TutPtrAryCreate(2);
    for (const std::string &s : dest_servers) TutPtrAryAppend(list, const_cast<char *>(s.c_str()), nullptr);
    TipcMsgSetDestServerList(msg, list, T_TRUE);
    TutPtrAryDestroy(list, nullptr, nullptr);
    fill(msg);
    bool ok = raw_.send(msg);
    TipcMsgDestroy(msg);
    return ok;
  }
  // Announces a server behind this one (srv_server_create) and its connection here.
  bool announce(T_INT4 seq, const std::string &to, const std::string &server, T_INT4 pid,
                const std::string &conn_name = "tcp:127.0.0.1:2") {
    return send_group(T_MT_SRV_SERVER_CREATE, seq, {to}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, server.c_str());
      TipcMsgAppendStr(m, "fakenode");
      TipcMsgAppendStr(m, "fakeuser");
      TipcMsgAppendInt4(m, pid);
      TipcMsgAppendStr(m, "arch");
      TipcMsgAppendStr(m, "ident");
      TipcMsgAppendInt2(m, 69);
      T_STR names[] = {const_cast<char *>(conn_name.c_str())};
      TipcMsgAppendStrArray(m, names, 1);
    });
  }
  bool announce_conn(T_INT4 seq, const std::string &to, const std::string &other) {
    return send_group(T_MT_SRV_CONN_CREATE, seq, {to}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, name_.c_str());
      TipcMsgAppendStr(m, other.c_str());
      TipcMsgAppendStr(m, "tcp:fake-link");
    });
  }
  // srv_gmd_ack for a number, from this server or from a server behind it.
  bool ack(const std::string &to, T_INT4 seq, const std::string &from = "") {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_GMD_ACK));
    TipcMsgSetDest(msg, to.c_str());
    TipcMsgSetSender(msg, (from.empty() ? name_ : from).c_str());
    TipcMsgAppendInt4(msg, seq);
    bool ok = raw_.send(msg);
    TipcMsgDestroy(msg);
    return ok;
  }

  // Reads for the time, answering keep-alive calls; what arrived is kept.
  void pump(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      T_IPC_MSG msg = raw_.next(0.05);
      if (msg == nullptr) {
        if (TutErrNumGet() != T_ERR_TIMEOUT_REACHED) closed_ = true;
        if (closed_) return;
        continue;
      }
      if (msg->type == T_MT_KEEP_ALIVE_CALL) {
        T_IPC_MSG result = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT));
        raw_.send(result);
        TipcMsgDestroy(result);
        TipcMsgDestroy(msg);
        continue;
      }
      received_.push_back(msg);
    } while (std::chrono::steady_clock::now() < end);
  }
  // Waits for a message of the type (it stays among the received ones).
  T_IPC_MSG wait_for(T_INT4 type, double seconds, size_t skip = 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t seen = 0;
      for (T_IPC_MSG m : received_)
        if (m->type == type && seen++ == skip) return m;
      if (closed_ || std::chrono::steady_clock::now() > end) return nullptr;
      pump(0.05);
    }
  }
  std::vector<T_IPC_MSG> of_type(T_INT4 type) const {
    std::vector<T_IPC_MSG> out;
    for (T_IPC_MSG m : received_)
      if (m->type == type) out.push_back(m);
    return out;
  }
  void forget() {
    for (T_IPC_MSG m : received_) TipcMsgDestroy(m);
    received_.clear();
  }
  bool closed() const { return closed_; }
  // Waits until the server ends the connection.
  bool wait_closed(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!closed_ && std::chrono::steady_clock::now() < end) pump(0.1);
    return closed_;
  }
  void close() { raw_.close_all(); }
  // Its connection, for a caller that sends many messages and flushes once.
  RawClient &raw() { return raw_; }
  ~FakeServer() { forget(); }
  FakeServer(const FakeServer &) = delete;
  FakeServer &operator=(const FakeServer &) = delete;

 private:
  std::string name_;
  T_INT4 pid_;
  RawClient raw_;
  std::vector<T_IPC_MSG> received_;
  bool closed_ = false;
};

inline std::vector<std::string> dest_servers(T_IPC_MSG msg) {
  std::vector<std::string> out;
  for (T_INT4 i = 0; i < msg->num_dest_servers; ++i) out.emplace_back(msg->dest_server_list[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// The fields of a message that are strings or int4s, joined by blanks.
inline std::string fields_text(T_IPC_MSG msg) {
  std::string text;
  T_INT4 n = 0;
  TipcMsgGetNumFields(msg, &n);
  TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < n; ++i) {
    T_STR s = nullptr;
    T_INT4 v = 0;
    if (TipcMsgNextStr(msg, &s))
      text += std::string(text.empty() ? "" : " ") + s;
    else if (TipcMsgNextInt4(msg, &v))
      text += (text.empty() ? "" : " ") + std::to_string(v);
  }
  return text;
}

inline T_INT4 first_int4(T_IPC_MSG msg) {
  T_INT4 v = 0;
  if (TipcMsgSetCurrent(msg, 0)) TipcMsgNextInt4(msg, &v);
  return v;
}

}  // namespace srvtest
