// JetStream through the NATS C client: a file-storage stream per topic (made by whichever
// client comes first), asynchronous publishes that the server acknowledges once stored (at
// most kGuaranteedWindow outstanding, the client's own limit), and per subscriber one durable
// push consumer with explicit acknowledgements, read synchronously in the subscriber's own
// thread and acknowledged message by message.
#include <nats/nats.h>
#include <unistd.h>

#include <string>

#include "driver.h"

namespace bench {
namespace {

std::string stream_of(const std::string &topic) { return "S" + topic; }
std::string subject_of(const std::string &topic) { return "bench." + topic; }

std::string nats_error(const std::string &what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  return what + ": " + natsStatus_GetText(s) + (jerr != 0 ? " (JetStream error " + std::to_string(jerr) + ")" : "");
}

// A connection and its JetStream context, with the topic's stream in place.
struct Client {
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  ~Client() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }

  bool open(const HostPort &addr, const std::string &topic, std::string &error) {
    const std::string url = "nats://" + addr.host + ":" + std::to_string(addr.port);
    natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
    if (s != NATS_OK) {
      error = nats_error("connect to " + url, s);
      return false;
    }
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = kGuaranteedWindow;
    o.PublishAsync.StallWait = 60000;
    o.Wait = 30000;
    if ((s = natsConnection_JetStream(&js, nc, &o)) != NATS_OK) {
      error = nats_error("JetStream context", s);
      return false;
    }
    const std::string name = stream_of(topic), subject = subject_of(topic);
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsStreamInfo *si = nullptr;
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    // A second client finds the stream made by the first with the same configuration.
    if (s != NATS_OK && jerr != JSStreamNameExistErr) {
      error = nats_error("add stream " + name, s, jerr);
      return false;
    }
    return true;
  }
};

class JsPublisher : public Publisher {
 public:
  explicit JsPublisher(std::string subject) : subject_(std::move(subject)) {}
  Client client;

  bool send(const uint8_t *data, size_t size) override {
    return js_PublishAsync(client.js, subject_.c_str(), data, static_cast<int>(size), nullptr) == NATS_OK;
  }
  bool flush() override { return natsConnection_Flush(client.nc) == NATS_OK; }
  bool settle() override {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = 60000;
    if (js_PublishAsyncComplete(client.js, &o) != NATS_OK) return false;
    // A publish the server refused stays in the pending list.
    natsMsgList failed{};
    if (js_PublishAsyncGetPendingList(&failed, client.js) == NATS_OK) {
      const bool none = failed.Count == 0;
      natsMsgList_Destroy(&failed);
      return none;
    }
    return true;
  }

 private:
  std::string subject_;
};

class JsSubscriber : public Subscriber {
 public:
  Client client;
  natsSubscription *sub = nullptr;
  ~JsSubscriber() override { natsSubscription_Destroy(sub); }

  bool run(const OnMessage &on_message) override {
    for (;;) {
      natsMsg *msg = nullptr;
      natsStatus s = natsSubscription_NextMsg(&msg, sub, 1000);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) return false;
      on_message(reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg)), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      s = natsMsg_Ack(msg, nullptr);
      natsMsg_Destroy(msg);
      if (s != NATS_OK) return false;
    }
  }
};

class JsDriver : public Driver {
 public:
  explicit JsDriver(HostPort addr) : addr_(std::move(addr)) {}
  std::string name() const override { return "jetstream"; }
  bool has_groups() const override { return false; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool, std::string &error) override {
    auto pub = std::make_unique<JsPublisher>(subject_of(topic));
    if (!pub->client.open(addr_, topic, error)) return nullptr;
    return pub;
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &, std::string &error) override {
    auto sub = std::make_unique<JsSubscriber>();
    if (!sub->client.open(addr_, topic, error)) return nullptr;
    const std::string stream = stream_of(topic), durable = "d" + std::to_string(getpid());
    jsSubOptions o;
    jsSubOptions_Init(&o);
    o.Stream = stream.c_str();
    o.Config.Durable = durable.c_str();
    o.Config.AckPolicy = js_AckExplicit;
    o.Config.DeliverPolicy = js_DeliverAll;
    // The consumer's own limit of unacknowledged deliveries (1000 by default) out of the way
    // of the publisher's window.
    o.Config.MaxAckPending = 65536;
    o.ManualAck = true;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_SubscribeSync(&sub->sub, sub->client.js, subject_of(topic).c_str(), nullptr, &o, &jerr);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub->sub, -1, -1);
    if (s != NATS_OK) {
      error = nats_error("durable consumer " + durable, s, jerr);
      return nullptr;
    }
    return sub;
  }

 private:
  HostPort addr_;
};

}  // namespace

std::unique_ptr<Driver> make_jetstream_driver(const HostPort &address) { return std::make_unique<JsDriver>(address); }

}  // namespace bench
