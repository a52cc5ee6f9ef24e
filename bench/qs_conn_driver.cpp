// qsserver through the connection layer alone, doing what a client's server session does on
// the wire: connect to the server's link, send connect_call (project, identity, disconnect
// mode and the subscriptions) and wait for its connect_result, then publish messages with the
// destination and the process's unique subject as sender, and read in the connection's main
// loop.  It serves where the library's server session is not available.
#include <unistd.h>

#include <string>
#include <vector>

#include "driver.h"
#include "qs_common.h"

namespace bench {
namespace {

// A connection accepted by the server with the given subscriptions, or nullptr.
T_IPC_CONN connect_to(const std::string &link, const std::vector<std::string> &subjects, std::string &error) {
  if (qs_data_type() == nullptr) {
    error = qs_error("cannot create the message type");
    return nullptr;
  }
  T_IPC_CONN conn = TipcConnCreateClient(link.c_str());
  if (conn == nullptr) {
    error = qs_error("cannot connect to " + link);
    return nullptr;
  }
  std::vector<std::string> names = {TipcSubjectGetUnique()};
  names.insert(names.end(), subjects.begin(), subjects.end());
  std::vector<T_STR> ptrs;
  std::vector<T_INT4> lb(names.size(), 1);
  for (auto &n : names) ptrs.push_back(n.data());
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
  bool ok = call != nullptr && TipcMsgSetDest(call, "_server") && TipcMsgSetSender(call, TipcSubjectGetUnique()) &&
            TipcMsgAppendStr(call, "quistor") && TipcMsgAppendStr(call, "qs_broker_bench") &&
            TipcMsgAppendInt2(call, 0) && TipcMsgAppendStrArray(call, ptrs.data(), static_cast<T_INT4>(ptrs.size())) &&
            TipcMsgAppendInt4Array(call, lb.data(), static_cast<T_INT4>(lb.size())) && TipcConnMsgSend(conn, call) &&
            TipcConnFlush(conn);
  if (call != nullptr) TipcMsgDestroy(call);
  T_IPC_MSG result = ok ? TipcConnMsgSearchType(conn, 30.0, TipcMtLookupByNum(T_MT_CONNECT_RESULT)) : nullptr;
  T_INT4 accepted = 0;  // a bool field: int4 on the wire
  if (result != nullptr) {
    TipcMsgSetCurrent(result, 0);
    TipcMsgNextInt4(result, &accepted);
    TipcMsgDestroy(result);
  }
  if (!accepted) {
    error = qs_error("the server did not accept the connection");
    TipcConnDestroy(conn);
    return nullptr;
  }
  return conn;
}

class ConnPublisher : public Publisher {
 public:
  explicit ConnPublisher(T_IPC_CONN conn) : conn_(conn) {}
  ~ConnPublisher() override { TipcConnDestroy(conn_); }
  QsBenchMessage msg;

  bool send(const uint8_t *data, size_t size) override {
    T_IPC_MSG m = msg.fill(data, size);
    return m != nullptr && TipcConnMsgSend(conn_, m) != T_FALSE;
  }
  bool flush() override { return TipcConnFlush(conn_) != T_FALSE; }

 private:
  T_IPC_CONN conn_;
};

class ConnSubscriber : public Subscriber {
 public:
  explicit ConnSubscriber(T_IPC_CONN conn) : conn_(conn) {}
  ~ConnSubscriber() override { TipcConnDestroy(conn_); }

  bool run(const OnMessage &on_message) override {
    if (TipcConnProcessCbCreate(conn_, qs_data_type(), qs_on_data, const_cast<OnMessage *>(&on_message)) == nullptr)
      return false;
    return TipcConnMainLoop(conn_, -1.0) != T_FALSE;
  }

 private:
  T_IPC_CONN conn_;
};

// Subscribed, then reading what comes and processing it (the connection layer answers the
// server's keep-alive calls).
class ConnIdle : public IdleClient {
 public:
  explicit ConnIdle(T_IPC_CONN conn) : conn_(conn) {}
  ~ConnIdle() override { TipcConnDestroy(conn_); }
  int fd() const override {
    T_INT4 fd = -1;
    TipcConnGetSocket(conn_, &fd);
    return fd;
  }
  bool serve() override {
    if (!TipcConnRead(conn_, 0.0)) {
      T_INT4 err = TutErrNumGet();
      if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK) return false;
    }
    while (T_IPC_MSG m = TipcConnMsgNext(conn_, 0.0)) {
      TipcConnMsgProcess(conn_, m);
      TipcMsgDestroy(m);
    }
    return true;
  }

 private:
  T_IPC_CONN conn_;
};

class ConnDriver : public Driver {
 public:
  ConnDriver(std::string name, std::string link) : name_(std::move(name)), link_(std::move(link)) {}
  std::string name() const override { return name_; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) override {
    T_IPC_CONN conn = connect_to(link_, {}, error);
    if (conn == nullptr) return nullptr;
    auto pub = std::make_unique<ConnPublisher>(conn);
    if (!pub->msg.build(topic, group, TipcSubjectGetUnique(), error)) return nullptr;
    return pub;
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &,
                                         std::string &error) override {
    // The subscription travels in the connect_call; the connect_result comes after the server
    // has entered it.
    T_IPC_CONN conn = connect_to(link_, {qs_subject(topic)}, error);
    if (conn == nullptr) return nullptr;
    return std::make_unique<ConnSubscriber>(conn);
  }

  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    return make_qs_idle_client(link_, topic, error);
  }

 private:
  std::string name_, link_;
};

}  // namespace

std::unique_ptr<IdleClient> make_qs_idle_client(const std::string &link, const std::string &topic, std::string &error) {
  // Every client of a server has a unique subject of its own; the connection's handshake
  // claims the option's value.
  static int serial = 0;
  const std::string unique = "/_bench_idle_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  if (!TutOptionSetStr(TutOptionLookup("unique_subject"), unique.c_str())) {
    error = qs_error("cannot set unique_subject");
    return nullptr;
  }
  T_IPC_CONN conn = connect_to(link, {qs_subject(topic)}, error);
  if (conn == nullptr) return nullptr;
  if (!TipcConnSetBlockMode(conn, T_FALSE)) {
    TipcConnDestroy(conn);
    error = qs_error("cannot make the connection non-blocking");
    return nullptr;
  }
  return std::make_unique<ConnIdle>(conn);
}

std::unique_ptr<Driver> make_qs_conn_driver(const std::string &name, const std::string &link) {
  return std::make_unique<ConnDriver>(name, link);
}

}  // namespace bench
