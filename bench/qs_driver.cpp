// qsserver through the messaging library's server session: each publisher or subscriber
// process connects its own session to the server named by the link, subscribes with
// TipcSrvSubjectSetSubscribe, publishes with TipcSrvMsgSend and receives in TipcSrvMainLoop.
// A load-balanced group is a subject whose messages carry the round-robin mode; its members
// subscribe with load balancing on.
#include <cstring>
#include <string>

#include "driver.h"
#include "qsipc.h"

namespace bench {
namespace {

constexpr T_INT4 kDataType = 9201;

// The session's settings for this process: the one server to use and no server start.  Runs
// in the client's own process, before its first session call.
bool setup(const std::string &link, std::string &error) {
  TutCommandParseStr(("setopt server_names " + link).c_str());
  TutCommandParseStr("setopt server_start_max_tries 0");
  T_IPC_MT mt = TipcMtLookupByNum(kDataType);
  if (mt == nullptr) mt = TipcMtCreate("bench_data", kDataType, "binary");
  if (mt == nullptr) {
    error = "cannot create the message type";
    return false;
  }
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    error = "cannot connect to the server at " + link + " (error " + std::to_string(TutErrNumGet()) + ")";
    return false;
  }
  return true;
}

class QsPublisher : public Publisher {
 public:
  QsPublisher(T_IPC_MSG msg, T_IPC_MSG_FIELD field, std::string data)
      : msg_(msg), field_(field), data_(std::move(data)) {}
  ~QsPublisher() override {
    TipcMsgDestroy(msg_);
    TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  }

  bool send(const uint8_t *data, size_t size) override {
    // The message's one field points at this buffer: each send packs its current bytes.
    if (size != data_.size()) {
      data_.resize(size);
      TipcMsgFieldSetSize(field_, static_cast<T_INT4>(size));
    }
    std::memcpy(data_.data(), data, size);
    return TipcSrvMsgSend(msg_, T_TRUE) != T_FALSE;
  }

  bool flush() override { return TipcSrvFlush() != T_FALSE; }

 private:
  T_IPC_MSG msg_;
  T_IPC_MSG_FIELD field_;
  std::string data_;
};

class QsSubscriber : public Subscriber {
 public:
  bool run(const OnMessage &on_message) override {
    on_message_ = &on_message;
    T_IPC_CONN conn = TipcSrvGetConn();
    if (conn == nullptr || TipcConnProcessCbCreate(conn, TipcMtLookupByNum(kDataType), on_data, this) == nullptr)
      return false;
    return TipcSrvMainLoop(-1.0) != T_FALSE;
  }

 private:
  static void on_data(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto *self = static_cast<QsSubscriber *>(arg);
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_PTR bytes = nullptr;
    T_INT4 size = 0;
    TipcMsgSetCurrent(msg, 0);
    if (TipcMsgNextBinary(msg, &bytes, &size))
      (*self->on_message_)(static_cast<const uint8_t *>(bytes), static_cast<size_t>(size));
  }

  const OnMessage *on_message_ = nullptr;
};

class QsDriver : public Driver {
 public:
  QsDriver(std::string name, std::string link) : name_(std::move(name)), link_(std::move(link)) {}
  std::string name() const override { return name_; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) override {
    if (!setup(link_, error)) return nullptr;
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(kDataType));
    std::string data(16, '\0');
    T_IPC_MSG_FIELD field = nullptr;
    if (msg == nullptr || !TipcMsgSetDest(msg, ("/bench/" + topic).c_str()) ||
        (group && !TipcMsgSetLbMode(msg, T_IPC_LB_ROUND_ROBIN)) ||
        !TipcMsgAppendBinaryPtr(msg, data.data(), static_cast<T_INT4>(data.size()), &field)) {
      error = "cannot build the message (error " + std::to_string(TutErrNumGet()) + ")";
      return nullptr;
    }
    return std::make_unique<QsPublisher>(msg, field, std::move(data));
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                         std::string &error) override {
    if (!setup(link_, error)) return nullptr;
    if (!TipcSrvSubjectSetSubscribe(("/bench/" + topic).c_str(), T_TRUE) || !TipcSrvFlush()) {
      error = "cannot subscribe (error " + std::to_string(TutErrNumGet()) + ")";
      return nullptr;
    }
    (void)group;  // every subscription takes part in load balancing; the message asks for it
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
