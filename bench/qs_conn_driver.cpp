// qsserver through the connection layer alone, doing what a client's server session does on
// the wire: connect to the server's link, send connect_call (project, identity, disconnect
// mode and the subscriptions) and wait for its connect_result, then publish messages with the
// destination and the process's unique subject as sender, and read in the connection's main
// loop.  It serves where the library's server session is not available.
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "qsipc.h"

namespace bench {
namespace {

constexpr T_INT4 kDataType = 9201;

T_IPC_MT data_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kDataType);
  return mt != nullptr ? mt : TipcMtCreate("bench_data", kDataType, "binary");
}

// A connection accepted by the server with the given subscriptions, or nullptr.
T_IPC_CONN connect_to(const std::string &link, const std::vector<std::string> &subjects, std::string &error) {
  T_IPC_CONN conn = TipcConnCreateClient(link.c_str());
  if (conn == nullptr) {
    error = "cannot connect to " + link + " (error " + std::to_string(TutErrNumGet()) + ")";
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
    error = "the server did not accept the connection (error " + std::to_string(TutErrNumGet()) + ")";
    TipcConnDestroy(conn);
    return nullptr;
  }
  return conn;
}

class ConnPublisher : public Publisher {
 public:
  ConnPublisher(T_IPC_CONN conn, T_IPC_MSG msg, T_IPC_MSG_FIELD field, std::string data)
      : conn_(conn), msg_(msg), field_(field), data_(std::move(data)) {}
  ~ConnPublisher() override {
    TipcMsgDestroy(msg_);
    TipcConnDestroy(conn_);
  }

  bool send(const uint8_t *data, size_t size) override {
    // The message's one field points at this buffer: each send packs its current bytes.
    if (size != data_.size()) {
      data_.resize(size);
      TipcMsgFieldSetSize(field_, static_cast<T_INT4>(size));
    }
    std::memcpy(data_.data(), data, size);
    return TipcConnMsgSend(conn_, msg_) != T_FALSE;
  }

  bool flush() override { return TipcConnFlush(conn_) != T_FALSE; }

 private:
  T_IPC_CONN conn_;
  T_IPC_MSG msg_;
  T_IPC_MSG_FIELD field_;
  std::string data_;
};

class ConnSubscriber : public Subscriber {
 public:
  explicit ConnSubscriber(T_IPC_CONN conn) : conn_(conn) {}
  ~ConnSubscriber() override { TipcConnDestroy(conn_); }

  bool run(const OnMessage &on_message) override {
    on_message_ = &on_message;
    if (TipcConnProcessCbCreate(conn_, data_type(), on_data, this) == nullptr) return false;
    return TipcConnMainLoop(conn_, -1.0) != T_FALSE;
  }

 private:
  static void on_data(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto *self = static_cast<ConnSubscriber *>(arg);
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_PTR bytes = nullptr;
    T_INT4 size = 0;
    TipcMsgSetCurrent(msg, 0);
    if (TipcMsgNextBinary(msg, &bytes, &size))
      (*self->on_message_)(static_cast<const uint8_t *>(bytes), static_cast<size_t>(size));
  }

  T_IPC_CONN conn_;
  const OnMessage *on_message_ = nullptr;
};

class ConnDriver : public Driver {
 public:
  ConnDriver(std::string name, std::string link) : name_(std::move(name)), link_(std::move(link)) {}
  std::string name() const override { return name_; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) override {
    T_IPC_CONN conn = connect_to(link_, {}, error);
    if (conn == nullptr) return nullptr;
    T_IPC_MSG msg = TipcMsgCreate(data_type());
    std::string data(16, '\0');
    T_IPC_MSG_FIELD field = nullptr;
    if (msg == nullptr || !TipcMsgSetDest(msg, ("/bench/" + topic).c_str()) ||
        !TipcMsgSetSender(msg, TipcSubjectGetUnique()) || (group && !TipcMsgSetLbMode(msg, T_IPC_LB_ROUND_ROBIN)) ||
        !TipcMsgAppendBinaryPtr(msg, data.data(), static_cast<T_INT4>(data.size()), &field)) {
      error = "cannot build the message (error " + std::to_string(TutErrNumGet()) + ")";
      TipcConnDestroy(conn);
      return nullptr;
    }
    return std::make_unique<ConnPublisher>(conn, msg, field, std::move(data));
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &,
                                         std::string &error) override {
    // The subscription travels in the connect_call; the connect_result comes after the server
    // has entered it.
    T_IPC_CONN conn = connect_to(link_, {"/bench/" + topic}, error);
    if (conn == nullptr) return nullptr;
    return std::make_unique<ConnSubscriber>(conn);
  }

 private:
  std::string name_, link_;
};

}  // namespace

std::unique_ptr<Driver> make_qs_conn_driver(const std::string &name, const std::string &link) {
  return std::make_unique<ConnDriver>(name, link);
}

}  // namespace bench
