// Flow control and per-publisher order with the server's writer threads: the flow shapes again
// with four writers, so that each pass's output to the busy subscribers (5 and 100 of them) is
// written by several threads at once while a slow subscriber holds the publishers back.  Every
// subscriber still gets every message of every publisher in order, nobody is dropped, and a
// subscriber that never reads is still dropped by client_max_buffer alone.
#include "srvflow.h"

namespace {

using srvflow::Shape;
using srvflow::SrvFlowTest;

const std::vector<std::string> kWriters = {"setopt _server_writer_threads 4"};

TEST_P(SrvFlowTest, WithWriterThreadsEveryMessageArrivesInOrder) {
  expect_held_back_and_nothing_lost(GetParam(), kWriters);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SrvFlowTest,
                         ::testing::Values(Shape{"FiveToFiveTcp", false, 5, 5, 10000, 1000000},
                                           Shape{"OneToOneHundredLocal", true, 1, 100, 3000, 300000}),
                         [](const ::testing::TestParamInfo<Shape> &shape_info) { return std::string(shape_info.param.label); });

TEST_F(SrvFlowTest, WithWriterThreadsASubscriberThatNeverReadsIsDroppedAlone) {
  const Shape shape{"stuck", true, 5, 10, 4000, 1000000};
  // The hold time-out lets the publishers go on past the subscriber that never reads; the
  // others must drain within it, which a thread-checked build running beside other tests may
  // not do in half a second.
#if defined(__SANITIZE_THREAD__)
  const std::string hold_timeout = "2";
#else
  const std::string hold_timeout = "0.5";
#endif
  std::vector<std::string> options = {"setopt unique_subject /_srv_flow", "setopt client_max_buffer 1000000",
                                      "setopt _server_client_hold_timeout " + hold_timeout};
  options.insert(options.end(), kWriters.begin(), kWriters.end());
  ASSERT_TRUE(server_->serve(options));
  connect(shape);
  ASSERT_FALSE(HasFatalFailure());
  run(shape, 1, 4, 120.0);
  const int expected = shape.publishers * shape.messages;
  for (size_t i = 0; i < subs_.size(); ++i) {
    if (i == 4) continue;
    EXPECT_FALSE(subs_[i].broken) << subs_[i].name;
    EXPECT_EQ(subs_[i].received, expected) << subs_[i].name;
  }
  EXPECT_TRUE(server_->wait_for_output("Client </flow_sub4> buffer ")) << server_->output();
  EXPECT_EQ(server_->occurrences("dropping client"), 1u) << server_->output();
  EXPECT_TRUE(subs_[4].raw->closed_by_server()) << server_->output();
}

}  // namespace
