// Redis pub/sub through hiredis.  The publisher pipelines PUBLISH commands: they are appended
// to the client's output buffer, written on flush or every 256 commands, and their integer
// replies are read once 1024 are outstanding.  The subscriber reads pushed "message" arrays.
// Redis has no load-balanced subscription.
#include <hiredis/hiredis.h>

#include <string>

#include "driver.h"

namespace bench {
namespace {

redisContext *connect_client(const HostPort &addr, std::string &error) {
  redisContext *c = redisConnect(addr.host.c_str(), addr.port);
  if (c == nullptr || c->err != 0) {
    error = std::string("redis connect: ") + (c != nullptr ? c->errstr : "out of memory");
    if (c != nullptr) redisFree(c);
    return nullptr;
  }
  return c;
}

class RedisPublisher : public Publisher {
 public:
  RedisPublisher(redisContext *c, std::string channel) : c_(c), channel_(std::move(channel)) {}
  ~RedisPublisher() override { redisFree(c_); }

  bool send(const uint8_t *data, size_t size) override {
    if (redisAppendCommand(c_, "PUBLISH %b %b", channel_.data(), channel_.size(), data, size) != REDIS_OK) return false;
    ++pending_;
    if (++unwritten_ >= 256 && !write_out()) return false;
    return pending_ < 1024 || read_replies();
  }

  bool flush() override { return write_out(); }

  // Reads every outstanding reply (also called before the publisher goes away).
  bool read_replies() {
    if (!write_out()) return false;
    while (pending_ > 0) {
      void *reply = nullptr;
      if (redisGetReply(c_, &reply) != REDIS_OK) return false;
      freeReplyObject(reply);
      --pending_;
    }
    return true;
  }

 private:
  bool write_out() {
    int done = 0;
    while (!done) {
      if (redisBufferWrite(c_, &done) != REDIS_OK) return false;
    }
    unwritten_ = 0;
    return true;
  }

  redisContext *c_;
  std::string channel_;
  int pending_ = 0;
  int unwritten_ = 0;
};

class RedisSubscriber : public Subscriber {
 public:
  explicit RedisSubscriber(redisContext *c) : c_(c) {}
  ~RedisSubscriber() override { redisFree(c_); }

  bool run(const OnMessage &on_message) override {
    for (;;) {
      void *raw = nullptr;
      if (redisGetReply(c_, &raw) != REDIS_OK) return false;
      auto *reply = static_cast<redisReply *>(raw);
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[2]->type == REDIS_REPLY_STRING) {
        on_message(reinterpret_cast<const uint8_t *>(reply->element[2]->str), reply->element[2]->len);
      }
      freeReplyObject(reply);
    }
  }

 private:
  redisContext *c_;
};

// Subscribed and then only taking what the server sends (nothing, on a channel of its own).
class RedisIdle : public IdleClient {
 public:
  explicit RedisIdle(redisContext *c) : c_(c) {}
  ~RedisIdle() override { redisFree(c_); }
  int fd() const override { return c_->fd; }
  bool serve() override {
    if (redisBufferRead(c_) != REDIS_OK) return false;
    void *reply = nullptr;
    while (redisGetReplyFromReader(c_, &reply) == REDIS_OK && reply != nullptr) {
      freeReplyObject(reply);
      reply = nullptr;
    }
    return c_->err == 0;
  }

 private:
  redisContext *c_;
};

// A connection subscribed to `channel`: the answer to SUBSCRIBE comes once the subscription
// is in force.
redisContext *subscribed_client(const HostPort &addr, const std::string &channel, std::string &error) {
  redisContext *c = connect_client(addr, error);
  if (c == nullptr) return nullptr;
  auto *reply = static_cast<redisReply *>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
  if (reply == nullptr) {
    error = std::string("redis subscribe: ") + c->errstr;
    redisFree(c);
    return nullptr;
  }
  freeReplyObject(reply);
  return c;
}

class RedisDriver : public Driver {
 public:
  explicit RedisDriver(HostPort addr) : addr_(std::move(addr)) {}
  std::string name() const override { return "redis"; }
  bool has_groups() const override { return false; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool, std::string &error) override {
    redisContext *c = connect_client(addr_, error);
    if (c == nullptr) return nullptr;
    return std::make_unique<RedisPublisher>(c, "bench." + topic);
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                         std::string &error) override {
    if (!group.empty()) {
      error = "redis has no load-balanced subscriptions";
      return nullptr;
    }
    redisContext *c = subscribed_client(addr_, "bench." + topic, error);
    if (c == nullptr) return nullptr;
    return std::make_unique<RedisSubscriber>(c);
  }

  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    redisContext *c = subscribed_client(addr_, "bench." + topic, error);
    if (c == nullptr) return nullptr;
    return std::make_unique<RedisIdle>(c);
  }

 private:
  HostPort addr_;
};

}  // namespace

std::unique_ptr<Driver> make_redis_driver(const HostPort &address) { return std::make_unique<RedisDriver>(address); }

}  // namespace bench
