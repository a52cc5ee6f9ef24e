// The flow-control tests' fixture: publishers and subscribers of one subject through the
// running server.  One thread drives every connection without blocking: each turn, each publisher queues
// messages while less than a window waits on its connection and flushes what its socket takes;
// each subscriber reads what it is allowed that turn.  Nothing is timed: the loop ends when
// every subscriber has counted its messages, or at a deadline.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvpeer.h"
#include "srvproc.h"
#include "srvtest.h"

namespace srvflow {

using srvtest::Peer;
using srvtest::receive_some;

inline constexpr const char *kSubject = "/flow/data";
inline constexpr T_INT4 kWindow = 64 * 1024;
inline const std::string kPadding(100, 'x');

inline bool join(srvtest::ServerProcess &server, Peer &peer, bool local, bool subscriber) {
  std::vector<std::string> subjects;
  if (subscriber) subjects.push_back(kSubject);
  return srvtest::join_peer(server, peer, local, "flow", subjects);
}

inline bool publish_some(Peer &p, int index, int total) {
  return srvtest::publish_some(p, index, total, kSubject, kPadding, kWindow);
}

struct Shape {
  const char *label;
  bool local;
  int publishers;
  int subscribers;
  int messages;  // per publisher
  int max_buffer;  // client_max_buffer of the server
};
inline void PrintTo(const Shape &shape, std::ostream *os) { *os << shape.label; }

class SrvFlowTest : public srvtest::SrvTest, public ::testing::WithParamInterface<Shape> {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
  }
  void TearDown() override {
    pubs_.clear();
    subs_.clear();
    server_.reset();
    srvtest::SrvTest::TearDown();
  }

  void connect(const Shape &shape) {
    pubs_.resize(static_cast<size_t>(shape.publishers));
    subs_.resize(static_cast<size_t>(shape.subscribers));
    for (size_t i = 0; i < subs_.size(); ++i) {
      subs_[i].name = "/flow_sub" + std::to_string(i);
      subs_[i].next.assign(pubs_.size(), 0);
      ASSERT_TRUE(join(*server_, subs_[i], shape.local, true)) << server_->output();
    }
    for (size_t i = 0; i < pubs_.size(); ++i) {
      pubs_[i].name = "/flow_pub" + std::to_string(i);
      ASSERT_TRUE(join(*server_, pubs_[i], shape.local, false)) << server_->output();
    }
  }

  // Turns until every subscriber that is not `stuck` has counted every message (or the
  // deadline).  Subscriber 0 reads only once every `slow_every` turns; `stuck` never reads.
  void run(const Shape &shape, int slow_every, int stuck, double seconds) {
    const int expected = shape.publishers * shape.messages;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (long turn = 0; std::chrono::steady_clock::now() < deadline; ++turn) {
      for (size_t i = 0; i < pubs_.size(); ++i)
        if (!pubs_[i].broken && !publish_some(pubs_[i], static_cast<int>(i), shape.messages)) pubs_[i].broken = true;
      bool done = true;
      for (size_t i = 0; i < subs_.size(); ++i) {
        Peer &s = subs_[i];
        if (static_cast<int>(i) == stuck) continue;
        if (!s.broken && !(i == 0 && slow_every > 1 && turn % slow_every != 0) && !receive_some(s, i == 0 ? 1 : 64))
          s.broken = true;
        if (s.received < expected && !s.broken) done = false;
      }
      if (done) return;
      wait_for_sockets(stuck);
    }
  }

  // Between turns: until a subscriber's socket has something or a publisher's takes more (at
  // most a short while, then the turn runs anyway).
  void wait_for_sockets(int stuck) {
    std::vector<pollfd> fds;
    auto add = [&](Peer &p, short events) {
      const int fd = srvtest::peer_socket(p);
      if (!p.broken && fd >= 0) fds.push_back(pollfd{fd, events, 0});
    };
    for (size_t i = 0; i < subs_.size(); ++i)
      if (static_cast<int>(i) != stuck) add(subs_[i], POLLIN);
    for (Peer &p : pubs_) {
      T_INT4 waiting = 0;
      if (TipcConnGetWriteSize(p.raw->conn(), &waiting) && waiting > 0) add(p, POLLOUT);
    }
    poll(fds.data(), fds.size(), 50);
  }

  // The shape's publishers outrun subscriber 0, which reads a little each turn: they are held
  // back while it catches up, it is not dropped, and every subscriber gets every message of
  // every publisher in order.  `extra`: further server options.
  void expect_held_back_and_nothing_lost(const Shape &shape, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> options = {"setopt unique_subject /_srv_flow",
                                        "setopt client_max_buffer " + std::to_string(shape.max_buffer),
                                        "setopt _server_client_hold_timeout 120"};
    options.insert(options.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->serve(options));
    connect(shape);
    ASSERT_FALSE(HasFatalFailure());
    run(shape, 4, -1, 120.0);
    const int expected = shape.publishers * shape.messages;
    for (const Peer &p : pubs_) {
      EXPECT_FALSE(p.broken) << p.name;
      EXPECT_EQ(p.sent, shape.messages) << p.name;
    }
    for (const Peer &s : subs_) {
      EXPECT_FALSE(s.broken) << s.name << "\n" << server_->output();
      EXPECT_EQ(s.received, expected) << s.name;
    }
    EXPECT_EQ(server_->occurrences("dropping client"), 0u) << server_->output();
    if (HasFailure()) ADD_FAILURE() << server_->output();
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<Peer> pubs_, subs_;
};

}  // namespace srvflow
