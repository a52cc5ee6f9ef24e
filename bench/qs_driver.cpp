// qsserver through the messaging library's server session: each publisher or subscriber
// process connects its own session to the server named by the link, subscribes with
// TipcSrvSubjectSetSubscribe, publishes with TipcSrvMsgSend and receives in TipcSrvMainLoop.
// A load-balanced group is a subject whose messages carry the round-robin mode; its members
// subscribe with load balancing on (the default of TipcSrvSubjectSetSubscribe).
#include <string>

#include "driver.h"
#include "qs_common.h"

namespace bench {
namespace {

// The session's settings for this process: the one server to use and no server start.  Runs
// in the client's own process, before its first session call.
bool setup(const std::string &link, std::string &error) {
  TutCommandParseStr(("setopt server_names start_never:" + link).c_str());
  if (qs_data_type() == nullptr) {
    error = qs_error("cannot create the message type");
    return false;
  }
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    error = qs_error("cannot connect to the server at " + link);
    return false;
  }
  return true;
}

class QsPublisher : public Publisher {
 public:
  ~QsPublisher() override { TipcSrvDestroy(T_IPC_SRV_CONN_NONE); }
  QsBenchMessage msg;

  bool send(const uint8_t *data, size_t size) override {
    T_IPC_MSG m = msg.fill(data, size);
    return m != nullptr && TipcSrvMsgSend(m, T_TRUE) != T_FALSE;
  }
  bool flush() override { return TipcSrvFlush() != T_FALSE; }
};

class QsSubscriber : public Subscriber {
 public:
  bool run(const OnMessage &on_message) override {
    T_IPC_CONN conn = TipcSrvGetConn();
    if (conn == nullptr ||
        TipcConnProcessCbCreate(conn, qs_data_type(), qs_on_data, const_cast<OnMessage *>(&on_message)) == nullptr)
      return false;
    return TipcSrvMainLoop(-1.0) != T_FALSE;
  }
};

class QsDriver : public Driver {
 public:
  QsDriver(std::string name, std::string link) : name_(std::move(name)), link_(std::move(link)) {}
  std::string name() const override { return name_; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) override {
    if (!setup(link_, error)) return nullptr;
    auto pub = std::make_unique<QsPublisher>();
    if (!pub->msg.build(topic, group, nullptr, error)) return nullptr;
    return pub;
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &,
                                         std::string &error) override {
    if (!setup(link_, error)) return nullptr;
    if (!TipcSrvSubjectSetSubscribe(qs_subject(topic).c_str(), T_TRUE) || !TipcSrvFlush()) {
      error = qs_error("cannot subscribe");
      return nullptr;
    }
    return std::make_unique<QsSubscriber>();
  }

 private:
  std::string name_, link_;
};

}  // namespace

std::unique_ptr<Driver> make_qs_driver(const std::string &name, const std::string &link) {
  return std::make_unique<QsDriver>(name, link);
}

}  // namespace bench
