// qsserver through the messaging library's server session: each publisher or subscriber
// process connects its own session to the server named by the link, subscribes with
// TipcSrvSubjectSetSubscribe, publishes with TipcSrvMsgSend and receives in TipcSrvMainLoop.
// A load-balanced group is a subject whose messages carry the round-robin mode; its members
// subscribe with load balancing on (the default of TipcSrvSubjectSetSubscribe).
// The guaranteed driver publishes with delivery mode all and keeps file-based guaranteed
// delivery in a directory of the run on both ends (each process under a unique subject of its
// own); the session acknowledges a received message when its callbacks are done.  The encrypted
// driver switches each session's connection encryption on right after it connects.
#include <unistd.h>

#include <string>

#include "driver.h"
#include "qs_common.h"

namespace bench {
namespace {

constexpr T_INT4 kPublisherBuffer = 32 * 1024;

// The session's settings for this process: the one server to use and no server start.  Runs
// in the client's own process, before its first session call.  `encrypt`: the connection's
// encryption is switched on (no pre-shared key) before anything else goes out on it.
bool setup(const std::string &link, std::string &error, const std::string &gmd_dir = "", bool encrypt = false) {
  TutCommandParseStr(("setopt server_names start_never:" + link).c_str());
  if (!gmd_dir.empty()) {
    const std::string unique = "/_bench_" + std::to_string(getpid());
    if (!TutOptionSetStr(TutOptionLookup("unique_subject"), unique.c_str()) ||
        !TutOptionSetStr(TutOptionLookup("ipc_gmd_directory"), gmd_dir.c_str())) {
      error = qs_error("cannot set the guaranteed delivery options");
      return false;
    }
  }
  if (qs_data_type() == nullptr) {
    error = qs_error("cannot create the message type");
    return false;
  }
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    error = qs_error("cannot connect to the server at " + link);
    return false;
  }
  if (encrypt && !TovSetEncryptionOn(TipcSrvGetConn(), nullptr, 0)) {
    error = qs_error("cannot switch the connection's encryption on");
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

// Each message a new one (the session spools what it sends until the server acknowledges it).
class QsGmdPublisher : public Publisher {
 public:
  QsGmdPublisher(std::string subject) : subject_(std::move(subject)) {}
  ~QsGmdPublisher() override { TipcSrvDestroy(T_IPC_SRV_CONN_NONE); }

  bool send(const uint8_t *data, size_t size) override {
    T_IPC_MSG m = TipcMsgCreate(qs_data_type());
    bool ok = m != nullptr && TipcMsgSetDest(m, subject_.c_str()) && TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL) &&
              TipcMsgAppendBinary(m, data, static_cast<T_INT4>(size)) && TipcSrvMsgSend(m, T_TRUE);
    if (m != nullptr) TipcMsgDestroy(m);
    return ok && wait_pending(kGuaranteedWindow - 1);
  }
  bool flush() override { return TipcSrvFlush() != T_FALSE; }
  bool settle() override { return wait_pending(0); }

 private:
  // Reads the server's acknowledgements until at most `limit` messages are unacknowledged.
  static bool wait_pending(int limit) {
    T_INT4 pending = 0;
    while (TipcSrvGetGmdNumPending(&pending) && pending > limit) {
      if (!TipcSrvFlush()) return false;
      if (!TipcSrvRead(5.0) && TutErrNumGet() != T_ERR_TIMEOUT_REACHED) return false;
    }
    return pending <= limit;
  }
  std::string subject_;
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
  QsDriver(std::string name, std::string link, std::string gmd_dir = "", bool encrypt = false)
      : name_(std::move(name)), link_(std::move(link)), gmd_dir_(std::move(gmd_dir)), encrypt_(encrypt) {}
  std::string name() const override { return name_; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) override {
    if (!setup(link_, error, gmd_dir_, encrypt_)) return nullptr;
    if (!gmd_dir_.empty()) return std::make_unique<QsGmdPublisher>(qs_subject(topic));
    auto pub = std::make_unique<QsPublisher>();
    if (!pub->msg.build(topic, group, nullptr, error)) return nullptr;
    // Written when 32 KiB are buffered (or on flush), as the nats driver's client writes.
    if (!TipcConnSetAutoFlushSize(TipcSrvGetConn(), kPublisherBuffer)) {
      error = qs_error("cannot set the publisher's write size");
      return nullptr;
    }
    return pub;
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &,
                                         std::string &error) override {
    if (!setup(link_, error, gmd_dir_, encrypt_)) return nullptr;
    if (!TipcSrvSubjectSetSubscribe(qs_subject(topic).c_str(), T_TRUE) || !TipcSrvFlush()) {
      error = qs_error("cannot subscribe");
      return nullptr;
    }
    return std::make_unique<QsSubscriber>();
  }

  // One process holds many: through the connection layer, not the process's one session.
  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    return make_qs_idle_client(link_, topic, error);
  }

 private:
  std::string name_, link_, gmd_dir_;
  bool encrypt_;
};

}  // namespace

std::unique_ptr<Driver> make_qs_driver(const std::string &name, const std::string &link) {
  return std::make_unique<QsDriver>(name, link);
}

std::unique_ptr<Driver> make_qs_encrypted_driver(const std::string &name, const std::string &link) {
  return std::make_unique<QsDriver>(name, link, "", true);
}

std::unique_ptr<Driver> make_qs_gmd_driver(const std::string &name, const std::string &link, const std::string &gmd_dir) {
  return std::make_unique<QsDriver>(name, link, gmd_dir);
}

}  // namespace bench
