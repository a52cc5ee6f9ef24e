// The server with reader threads: its client connections are received and their packets checked
// on other threads than the routing one.  Under the flow shapes (5 to 5 over TCP, 1 to 100 over
// the local link, a slow subscriber holding the publishers back) every subscriber gets every
// message of every publisher in order; a refused packet ends its sender where it lies, after
// what came before it was delivered, as without readers; an encrypted publisher (which goes back
// to the routing thread at its type-3 packet) is delivered whole; and a server that exits while a
// held publisher's reader holds packets not yet routed exits cleanly.
#include <vector>

#include "srvflow.h"

namespace {

using srvflow::Shape;
using srvflow::SrvFlowTest;
using srvtest::RawClient;

const std::vector<std::string> kReaders = {"setopt _server_reader_threads 3", "setopt _server_writer_threads 3"};

TEST_P(SrvFlowTest, WithReaderThreadsEveryMessageArrivesInOrder) {
  expect_held_back_and_nothing_lost(GetParam(), kReaders);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SrvFlowTest,
                         ::testing::Values(Shape{"FiveToFiveTcp", false, 5, 5, 10000, 1000000},
                                           Shape{"OneToOneHundredLocal", true, 1, 100, 3000, 300000}),
                         [](const ::testing::TestParamInfo<Shape> &shape_info) { return std::string(shape_info.param.label); });

// A publisher held back by a subscriber that never reads, with a reader holding what it sent
// since, while the server is interrupted: the server closes every connection (stopping the
// reader first) and exits 0.
TEST_F(SrvFlowTest, WithReaderThreadsAServerQuitsWhileAHeldPublishersPacketsWait) {
  const Shape shape{"held", false, 2, 2, 1000000, 100000000};
  std::vector<std::string> options = {"setopt unique_subject /_srv_flow", "setopt client_max_buffer 100000000",
                                      "setopt _server_client_hold_timeout 120"};
  options.insert(options.end(), kReaders.begin(), kReaders.end());
  ASSERT_TRUE(server_->serve(options));
  connect(shape);
  ASSERT_FALSE(HasFatalFailure());
  // Subscriber 1 never reads: the publishers are held once its output passes the mark, and
  // send on until their sockets and the readers' share are full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < pubs_.size(); ++i)
      if (!pubs_[i].broken) srvflow::publish_some(pubs_[i], static_cast<int>(i), shape.messages);
    srvtest::receive_some(subs_[0], 64);
    // Far past what the server buffers for subscriber 1 before it holds the publishers, and
    // backed up in the publisher's own buffer.
    T_INT4 waiting = 0;
    held = pubs_[0].sent > 20000 && TipcConnGetWriteSize(pubs_[0].raw->conn(), &waiting) && waiting > srvflow::kWindow / 2;
    wait_for_sockets(1);
  }
  ASSERT_TRUE(held) << server_->output();
  EXPECT_FALSE(pubs_[0].broken);
  EXPECT_EQ(server_->occurrences("dropping client"), 0u) << server_->output();
  EXPECT_EQ(server_->stop(30.0), 0) << server_->output();
}

class SrvReadersTest : public srvtest::ServerTest, public ::testing::WithParamInterface<int> {
 protected:
  bool serve() {
    return server_->serve({"setopt _server_reader_threads " + std::to_string(GetParam())});
  }
  bool join(RawClient &raw, const std::string &name, const std::vector<std::string> &subjects) {
    if (!raw.connect_tcp(server_->tcp_port())) return false;
    srvtest::ClientIdentity id;
    id.unique_subject = name;
    srvtest::ConnectCall call;
    call.project = "readers";
    call.subjects = subjects;
    call.subjects.push_back(name);
    call.lb_flags.assign(call.subjects.size(), 1);
    return raw.join(call, 69, id).status == 1;
  }
};

using Bytes = std::vector<unsigned char>;

// The packet of message i to the subscribers' subject.
Bytes numbered(int i) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
  TipcMsgSetDest(m, "/r/data");
  TipcMsgSetSender(m, "/r/pub");
  TipcMsgAppendStr(m, ("message " + std::to_string(i)).c_str());
  T_IPC_BUF buf = TipcBufCreate(0);
  EXPECT_TRUE(TipcBufMsgInsert(buf, m, nullptr));
  const auto *d = static_cast<const unsigned char *>(buf->data);
  Bytes b(d, d + buf->size);
  TipcBufDestroy(buf);
  TipcMsgDestroy(m);
  return b;
}

// Three packets, a refused one (its fingerprint broken) and a fourth, in one write: with one
// thread or several, the first three reach the subscriber in order, the fourth never does, and
// the sender is dropped.
TEST_P(SrvReadersTest, ARefusedPacketEndsItsSenderWhereItLies) {
  ASSERT_TRUE(serve()) << server_->output();
  RawClient sub, pub;
  ASSERT_TRUE(join(sub, "/r/sub", {"/r/data"})) << server_->output();
  ASSERT_TRUE(join(pub, "/r/pub", {})) << server_->output();
  Bytes all;
  for (int i = 0; i < 5; ++i) {
    Bytes b = numbered(i);
    if (i == 3) b[4] ^= 0xff;
    all.insert(all.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(pub.write_link(all.data(), static_cast<T_INT4>(all.size())));
  EXPECT_TRUE(pub.closed_by_server()) << server_->output();
  for (int i = 0; i < 3; ++i) {
    T_IPC_MSG m = sub.next(20.0);
    ASSERT_NE(m, nullptr) << i << "\n" << server_->output();
    T_STR text = nullptr;
    TipcMsgSetCurrent(m, 0);
    EXPECT_TRUE(TipcMsgNextStr(m, &text));
    EXPECT_EQ(std::string(text != nullptr ? text : ""), "message " + std::to_string(i));
    TipcMsgDestroy(m);
  }
  T_IPC_MSG extra = sub.next(0.5);
  EXPECT_EQ(extra, nullptr);
  if (extra != nullptr) TipcMsgDestroy(extra);
}

INSTANTIATE_TEST_SUITE_P(Threads, SrvReadersTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int> &p) { return "Readers" + std::to_string(p.param); });

}  // namespace
