// The interface through which the broker comparison drives one messaging system.  Every
// publisher and every subscriber lives in a process of its own (the harness forks them), so a
// driver keeps one connection per object and needs no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bench {

// The largest payload the harness sends.
constexpr size_t kMaxPayload = 65536;

// Guaranteed delivery: the most messages a publisher leaves unacknowledged by the broker; send()
// waits for acknowledgements before it goes past this.
constexpr int kGuaranteedWindow = 1000;

// Called for every message a subscriber receives, with the payload as published.
using OnMessage = std::function<void(const uint8_t *data, size_t size)>;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Hands one message to the client; it may stay in a client-side buffer until flush().
  virtual bool send(const uint8_t *data, size_t size) = 0;
  // Pushes everything sent so far out to the broker.
  virtual bool flush() = 0;
  // Guaranteed delivery: waits until the broker acknowledged every message sent (false when
  // one was refused or the wait failed).  Best-effort publishers have nothing to wait for.
  virtual bool settle() { return true; }
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Receives messages and calls on_message for each (a guaranteed subscriber acknowledges each
  // message right after on_message returns) until the connection ends or fails (the
  // harness ends subscriber processes from outside).  The subscription is in force at the
  // broker before the call: the driver waits for the broker's answer, where its protocol has
  // one, when it makes the subscriber.
  virtual bool run(const OnMessage &on_message) = 0;
};

// A connection that subscribes to a topic of its own and then only stays connected: the
// harness holds thousands of them in one process beside a running workload (the connection
// scale row) and waits on their descriptors with poll.
class IdleClient {
 public:
  virtual ~IdleClient() = default;
  virtual int fd() const = 0;
  // Called when the descriptor is readable: takes what came and answers the broker's
  // keep-alive requests.  False once the connection ended.
  virtual bool serve() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string name() const = 0;
  // Whether the broker spreads a topic's messages over a group of subscribers.
  virtual bool has_groups() const = 0;
  // `topic` is a short token; each driver turns it into a subject of its own syntax.  A
  // publisher for a group topic marks its messages for one receiver each where the protocol
  // needs that on the sending side.  On failure: nullptr and a message in `error`.
  virtual std::unique_ptr<Publisher> publisher(const std::string &topic, bool group, std::string &error) = 0;
  // `group` empty: an ordinary subscriber; otherwise a member of that load-balanced group.
  virtual std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                                 std::string &error) = 0;
  // An idle client subscribed to `topic`, its subscription in force at the broker on return;
  // nullptr with `error` set when it failed or the driver has none.
  virtual std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) {
    (void)topic;
    error = "no idle clients in this driver";
    return nullptr;
  }
};

// "host:port" of a TCP listener.
struct HostPort {
  std::string host;
  int port = 0;
};
bool parse_host_port(const std::string &text, HostPort &out);
// A TCP connection to the address with TCP_NODELAY, or -1 with `error` set.
int tcp_connect(const HostPort &addr, std::string &error);
// Writes all n bytes (false when the connection failed).
bool write_all(int fd, const char *p, size_t n);

std::unique_ptr<Driver> make_nats_driver(const HostPort &address);
// The same over TLS (the server's certificate checked against the CA file and the host name).
std::unique_ptr<Driver> make_nats_tls_driver(const HostPort &address, const std::string &ca_file);
// Guaranteed delivery: the publisher's messages are acknowledged by the broker once stored,
// every subscriber acknowledges each message it received.
#ifdef QS_BENCH_HAVE_JETSTREAM
// JetStream: a file-storage stream per topic, asynchronous publishes acknowledged by the
// server, one durable consumer with explicit acknowledgements per subscriber.
std::unique_ptr<Driver> make_jetstream_driver(const HostPort &address);
#endif
#ifdef QS_BENCH_HAVE_MQTT
// `qos`: 0 best effort, 1 acknowledged both ways (persistent sessions for the subscribers).
std::unique_ptr<Driver> make_mqtt_driver(const HostPort &address, int qos = 0);
#endif
#ifdef QS_BENCH_HAVE_REDIS
std::unique_ptr<Driver> make_redis_driver(const HostPort &address);
#endif
// qsserver; `link`: the server's link name as a client writes it in server_names.
#ifdef QS_BENCH_HAVE_QS
// Through the library's server session.
std::unique_ptr<Driver> make_qs_driver(const std::string &name, const std::string &link);
// Each session's connection encryption switched on (no pre-shared key).
std::unique_ptr<Driver> make_qs_encrypted_driver(const std::string &name, const std::string &link);
// Guaranteed: delivery mode all, file-based guaranteed delivery in `gmd_dir` on both ends.
std::unique_ptr<Driver> make_qs_gmd_driver(const std::string &name, const std::string &link, const std::string &gmd_dir);
#endif
// Through the connection layer, with the session's connect exchange done by hand.
std::unique_ptr<Driver> make_qs_conn_driver(const std::string &name, const std::string &link);
// An idle qsserver client through the connection layer (each under a unique subject of its
// own), for both qsserver drivers.
std::unique_ptr<IdleClient> make_qs_idle_client(const std::string &link, const std::string &topic, std::string &error);

}  // namespace bench
