// MQTT through libmosquitto, QoS 0, clean sessions.  A group is a shared subscription
// ($share/<group>/<topic>).  The publisher calls mosquitto_publish per message (the library
// writes each packet at once when the socket takes it) and runs the network loop to push out
// what stayed queued; the subscriber runs the library's blocking loop.
// With QoS 1 the publisher counts the broker's PUBACKs (at most kGuaranteedWindow outstanding)
// and the subscribers keep persistent sessions; the library sends each PUBACK for a received
// message itself.
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "driver.h"

namespace bench {
namespace {

struct LibInit {
  LibInit() { mosquitto_lib_init(); }
};

struct State {
  bool connected = false;
  int connect_rc = -1;
  bool subscribed = false;
  const OnMessage *on_message = nullptr;
  uint64_t acked = 0;  // PUBACKs the publisher received
};

std::string client_id() {
  static int serial = 0;
  return "bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// A connected client, or nullptr with `error` set.
mosquitto *connect_client(const HostPort &addr, State &state, bool clean, std::string &error) {
  static LibInit init;
  mosquitto *m = mosquitto_new(client_id().c_str(), clean, &state);
  if (m == nullptr) {
    error = "mosquitto_new failed";
    return nullptr;
  }
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The library's own limit of QoS 1 messages in flight (20 by default) above the window.
  mosquitto_max_inflight_messages_set(m, kGuaranteedWindow);
  mosquitto_publish_callback_set(m, [](mosquitto *, void *obj, int) { ++static_cast<State *>(obj)->acked; });
  mosquitto_connect_callback_set(m, [](mosquitto *, void *obj, int rc) {
    auto *s = static_cast<State *>(obj);
    s->connect_rc = rc;
    s->connected = rc == 0;
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto *, void *obj, int, int, const int *) {
    static_cast<State *>(obj)->subscribed = true;
  });
  mosquitto_message_callback_set(m, [](mosquitto *, void *obj, const mosquitto_message *msg) {
    auto *s = static_cast<State *>(obj);
    if (s->on_message != nullptr) (*s->on_message)(static_cast<const uint8_t *>(msg->payload), static_cast<size_t>(msg->payloadlen));
  });
  int rc = mosquitto_connect(m, addr.host.c_str(), addr.port, 60);
  while (rc == MOSQ_ERR_SUCCESS && state.connect_rc < 0) rc = mosquitto_loop(m, 1000, 1);
  if (!state.connected) {
    error = std::string("mqtt connect: ") + (rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(rc) : "refused");
    mosquitto_destroy(m);
    return nullptr;
  }
  return m;
}

class MqttPublisher : public Publisher {
 public:
  MqttPublisher(mosquitto *m, std::unique_ptr<State> state, std::string topic, int qos)
      : m_(m), state_(std::move(state)), topic_(std::move(topic)), qos_(qos) {}
  ~MqttPublisher() override {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }

  bool send(const uint8_t *data, size_t size) override {
    int rc = mosquitto_publish(m_, nullptr, topic_.c_str(), static_cast<int>(size), data, qos_, false);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++sent_;
    if (qos_ > 0 && !wait_acked(kGuaranteedWindow - 1)) return false;
    // A packet the socket did not take waits in the library's queue: wait until the socket
    // takes more before the next message, so that the queue does not grow without bound.
    if (mosquitto_want_write(m_) && mosquitto_loop(m_, 100, 1) != MOSQ_ERR_SUCCESS) return false;
    return true;
  }

  bool flush() override {
    while (mosquitto_want_write(m_)) {
      if (mosquitto_loop(m_, 100, 1) != MOSQ_ERR_SUCCESS) return false;
    }
    return true;
  }

  bool settle() override { return qos_ == 0 || wait_acked(0); }

 private:
  // Runs the network loop until at most `limit` published messages lack their PUBACK.
  bool wait_acked(uint64_t limit) {
    while (sent_ - state_->acked > limit) {
      if (mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
    }
    return true;
  }
  mosquitto *m_;
  std::unique_ptr<State> state_;
  std::string topic_;
  int qos_;
  uint64_t sent_ = 0;
};

class MqttSubscriber : public Subscriber {
 public:
  MqttSubscriber(mosquitto *m, std::unique_ptr<State> state) : m_(m), state_(std::move(state)) {}
  ~MqttSubscriber() override { mosquitto_destroy(m_); }

  bool run(const OnMessage &on_message) override {
    state_->on_message = &on_message;
    int rc = mosquitto_loop_forever(m_, -1, 1);
    state_->on_message = nullptr;
    return rc == MOSQ_ERR_SUCCESS;
  }

 private:
  mosquitto *m_;
  std::unique_ptr<State> state_;
};

// MQTT 3.1.1 spoken directly on a socket: CONNECT with a clean session and no keep-alive
// (so the client owes the broker no PINGREQ however long the run), one SUBSCRIBE at QoS 0,
// then only reading.  Thousands of library clients would each keep a client id, buffers and
// a keep-alive timer of their own.
class MqttIdle : public IdleClient {
 public:
  ~MqttIdle() override {
    if (fd_ >= 0) close(fd_);
  }

  bool open(const HostPort &addr, const std::string &filter, std::string &error) {
    fd_ = tcp_connect(addr, error);
    if (fd_ < 0) return false;
    const std::string id = client_id();
    // Every length below fits the one-byte form of MQTT's remaining length.
    if (id.size() > 100 || filter.size() > 100) {
      error = "mqtt idle client: name too long";
      return false;
    }
    std::string connect = {'\x10', static_cast<char>(12 + id.size()), 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0,
                           0, static_cast<char>(id.size())};
    connect += id;
    std::string subscribe = {'\x82', static_cast<char>(5 + filter.size()), 0, 1, 0, static_cast<char>(filter.size())};
    subscribe += filter;
    subscribe += '\0';
    static const char kConnack[] = {'\x20', 2, 0, 0};
    static const char kSuback[] = {'\x90', 3, 0, 1, 0};
    if (!write_all(fd_, connect.data(), connect.size()) || !expect(kConnack, sizeof kConnack) ||
        !write_all(fd_, subscribe.data(), subscribe.size()) || !expect(kSuback, sizeof kSuback)) {
      error = "mqtt idle client: the broker refused the connection or the subscription";
      return false;
    }
    return true;
  }

  int fd() const override { return fd_; }
  bool serve() override {
    char buf[512];
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR));
  }

 private:
  // Reads exactly the n bytes given.
  bool expect(const char *want, size_t n) {
    std::string got;
    while (got.size() < n) {
      char buf[16];
      ssize_t r = ::recv(fd_, buf, n - got.size(), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    return got == std::string(want, n);
  }

  int fd_ = -1;
};

class MqttDriver : public Driver {
 public:
  MqttDriver(HostPort addr, int qos) : addr_(std::move(addr)), qos_(qos) {}
  std::string name() const override { return "mqtt"; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool, std::string &error) override {
    auto state = std::make_unique<State>();
    mosquitto *m = connect_client(addr_, *state, true, error);
    if (m == nullptr) return nullptr;
    return std::make_unique<MqttPublisher>(m, std::move(state), "bench/" + topic, qos_);
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                         std::string &error) override {
    auto state = std::make_unique<State>();
    mosquitto *m = connect_client(addr_, *state, qos_ == 0, error);
    if (m == nullptr) return nullptr;
    std::string filter = (group.empty() ? "" : "$share/" + group + "/") + "bench/" + topic;
    int rc = mosquitto_subscribe(m, nullptr, filter.c_str(), qos_);
    while (rc == MOSQ_ERR_SUCCESS && !state->subscribed) rc = mosquitto_loop(m, 1000, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("mqtt subscribe: ") + mosquitto_strerror(rc);
      mosquitto_destroy(m);
      return nullptr;
    }
    return std::make_unique<MqttSubscriber>(m, std::move(state));
  }

  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    auto idle = std::make_unique<MqttIdle>();
    if (!idle->open(addr_, "bench/" + topic, error)) return nullptr;
    return idle;
  }

 private:
  HostPort addr_;
  int qos_;
};

}  // namespace

std::unique_ptr<Driver> make_mqtt_driver(const HostPort &address, int qos) {
  return std::make_unique<MqttDriver>(address, qos);
}

}  // namespace bench
