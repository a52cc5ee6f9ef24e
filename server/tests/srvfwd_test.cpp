// Forwarding without repacking: the rule that chooses a routed message's path, and, through three
// running servers that differ only in how they send what they route (packed again, forwarded
// from a message, routed from the packet as read), byte-for-byte equal packets at every kind of
// receiver (current and old protocol, another real format, header names numbered
// per connection, header extensions, several receivers of different kinds at once, load-balanced
// messages of each mode).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvfwd.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using qs::srv::fwd::Facts;
using qs::srv::fwd::Path;
using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;

TEST(SrvFwdRuleTest, OnlyMessagesTheServerMerelyRoutesAreForwarded) {
  struct Case {
    bool enabled, server_reads, sealed_type;
    Path want;
  };
  const Case cases[] = {
      {true, false, false, Path::kForward},
      {false, false, false, Path::kFull},  // _server_forward_fields 0
      {true, true, false, Path::kFull},    // callbacks of every type read it
      {true, false, true, Path::kFull},    // sealed for each send
      {true, true, true, Path::kFull},
      {false, true, true, Path::kFull},
  };
  for (const Case &c : cases) {
    Facts facts;
    facts.enabled = c.enabled;
    facts.server_reads = c.server_reads;
    facts.sealed_type = c.sealed_type;
    EXPECT_EQ(qs::srv::fwd::path_for(facts), c.want) << c.enabled << c.server_reads << c.sealed_type;
  }
}

constexpr T_INT4 kOtherReal = T_REAL_IBM_370;

struct Receiver {
  uint32_t version;
  T_INT4 real_format;  // -1: this host's
};

struct Row {
  const char *label;
  uint32_t publisher_version;
  T_INT4 publisher_real;
  bool header_encode;  // header names numbered per connection
  bool ext_prop;       // a header extension of the program's own
  std::vector<Receiver> receivers;
  T_IPC_LB_MODE lb_mode = T_IPC_LB_NONE;  // the receivers take the subject load balanced
  T_IPC_DELIVERY_MODE delivery = T_IPC_DELIVERY_BEST_EFFORT;
  const char *project_in_header = nullptr;  // a project the publisher names in the header
  bool sender_named = false;                // the publisher names itself as its library does
  const char *sender_server = nullptr;      // a sender's server the publisher names
};

const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {"current protocol", 69, -1, false, false, {{69, -1}}},
      {"header names numbered", 69, -1, true, false, {{69, -1}}},
      {"own header extension", 69, -1, false, true, {{69, -1}}},
      {"receiver of another real format", 69, -1, false, false, {{69, kOtherReal}}},
      {"old protocol receiver", 69, -1, false, false, {{68, -1}}},
      {"old protocol publisher", 68, -1, false, false, {{69, -1}}},
      {"old protocol publisher, names numbered", 68, -1, true, true, {{68, -1}}},
      {"receivers of every kind at once", 69, -1, false, true, {{69, -1}, {68, -1}, {69, kOtherReal}, {69, -1}}},
      {"receivers of every kind, names numbered", 69, -1, true, false, {{69, -1}, {68, -1}, {69, kOtherReal}}},
      {"load balanced", 69, -1, false, true, {{69, -1}}, T_IPC_LB_ROUND_ROBIN},
      {"load balanced, old protocol receiver", 69, -1, false, false, {{68, -1}}, T_IPC_LB_ROUND_ROBIN},
      {"guaranteed", 69, -1, false, true, {{69, -1}, {68, -1}}, T_IPC_LB_NONE, T_IPC_DELIVERY_ALL},
      {"project named by the publisher", 69, -1, false, false, {{69, -1}}, T_IPC_LB_NONE, T_IPC_DELIVERY_BEST_EFFORT,
       "fwd"},
      {"sender named by the publisher", 69, -1, false, true, {{69, -1}, {69, -1}}, T_IPC_LB_NONE,
       T_IPC_DELIVERY_BEST_EFFORT, nullptr, true},
      {"another sender's server named", 69, -1, false, false, {{69, -1}}, T_IPC_LB_NONE, T_IPC_DELIVERY_BEST_EFFORT,
       nullptr, true, "/_srv_elsewhere"},
      {"this server named as the sender's", 69, -1, false, true, {{69, -1}}, T_IPC_LB_NONE, T_IPC_DELIVERY_BEST_EFFORT,
       nullptr, true, "/_srv_fwd"},
      {"several receivers of the current protocol", 69, -1, false, true, {{69, -1}, {69, kOtherReal}, {69, -1}}},
      {"load balanced, fifo", 69, -1, false, false, {{69, -1}}, T_IPC_LB_FIFO},
      {"load balanced, sorted", 69, -1, false, true, {{69, kOtherReal}}, T_IPC_LB_SORTED},
      // The first name in order is of the current protocol: the others never get one.
      {"load balanced, sorted, receivers of every kind", 69, -1, false, true,
       {{69, -1}, {68, -1}, {69, kOtherReal}}, T_IPC_LB_SORTED},
      {"load balanced, round robin over three", 69, -1, false, false, {{69, -1}, {69, kOtherReal}, {69, -1}},
       T_IPC_LB_ROUND_ROBIN},
      {"load balanced, fifo over two, sender named", 69, -1, false, true, {{69, -1}, {69, -1}}, T_IPC_LB_FIFO,
       T_IPC_DELIVERY_BEST_EFFORT, nullptr, true},
  };
  return table;
}

constexpr int kMessagesPerRow = 3;

// Whether the row's messages go to one receiver each, chosen by the server: which one gets
// which may differ from server to server (round robin starts anywhere), what they get together
// may not.
bool balanced_among_several(const Row &row) {
  return row.lb_mode != T_IPC_LB_NONE && row.lb_mode != T_IPC_LB_SORTED && row.receivers.size() > 1;
}

using Frame = std::vector<unsigned char>;

bool holds(const Frame &frame, const std::string &text) {
  return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
}

// The text of the message that follows a row's messages to each of its receivers: what came
// before it is everything the receiver gets of the row.
const std::string kFence = "end of the row";

// The frames a socket receives, as bytes, until one holding the fence's text came or the
// deadline; that one too.
std::vector<Frame> read_frames(RawClient &raw, double seconds, const std::string &fence = kFence) {
  std::vector<Frame> frames;
  T_INT4 fd = -1;
  if (!TipcConnGetSocket(raw.conn(), &fd)) return frames;
  std::vector<unsigned char> bytes;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (frames.empty() || !holds(frames.back(), fence)) {
    // Cut every whole frame (its first word is its size, in the server's order, this host's).
    while (bytes.size() >= 4 && (frames.empty() || !holds(frames.back(), fence))) {
      uint32_t size = 0;
      std::memcpy(&size, bytes.data(), 4);
      if (size < 4 || bytes.size() < size) break;
      frames.emplace_back(bytes.begin(), bytes.begin() + size);
      bytes.erase(bytes.begin(), bytes.begin() + size);
    }
    if (!frames.empty() && holds(frames.back(), fence)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    unsigned char buf[4096];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    bytes.insert(bytes.end(), buf, buf + k);
  }
  return frames;
}

T_IPC_MSG row_message(const Row &row, const std::string &subject, const std::string &sender, int n) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, subject.c_str());
  if (row.sender_named) TipcMsgSetSender(m, sender.c_str());
  if (row.sender_server != nullptr) TipcMsgSetSenderServer(m, row.sender_server);
  if (row.header_encode) TipcMsgSetHeaderStrEncode(m, T_TRUE);
  if (row.lb_mode != T_IPC_LB_NONE) TipcMsgSetLbMode(m, row.lb_mode);
  if (row.delivery != T_IPC_DELIVERY_BEST_EFFORT) TipcMsgSetDeliveryMode(m, row.delivery);
  if (row.project_in_header != nullptr) qs::ipc::msg_set_app(m, row.project_in_header);
  if (row.ext_prop) {
    T_INT4 value = 4000 + n;
    TipcMsgSetExtProp(m, 9, T_IPC_FT_INT4, &value, 1);
  }
  const std::string text = "message " + std::to_string(n);
  T_STR names[] = {const_cast<T_STR>("alpha"), const_cast<T_STR>("")};
  const T_INT4 ints[] = {1, -2, 3};
  const unsigned char bin[7] = {1, 2, 3, 4, 5, 6, 7};
  TipcMsgAppendStr(m, text.c_str());
  TipcMsgAppendBinary(m, bin, sizeof bin);
  TipcMsgAppendReal8(m, 2.5 * n);
  TipcMsgAppendStrArray(m, names, 2);
  TipcMsgAppendInt4Array(m, ints, 3);
  TipcMsgAppendInt2(m, static_cast<T_INT2>(n));
  return m;
}

// Per row, per receiver: the frames it got.
using Received = std::vector<std::vector<std::vector<std::vector<unsigned char>>>>;

// The three ways the server may send what it only routes.
enum class Column {
  kFull,     // every field packed again (_server_forward_fields 0)
  kForward,  // built as a message, its fields copied as they came (_server_route_frames 0)
  kFrame,    // routed from the packet as read where it is of the usual kind (the default)
};

class SrvFwdTest : public srvtest::SrvTest {
 protected:
  // Runs every row through a server of the column and gives what each receiver got.
  Received run(Column column) {
    Received got;
    const char *names[] = {"/full", "/forward", "/frame"};
    srvtest::ServerProcess server(std::filesystem::current_path().string() + names[static_cast<int>(column)]);
    EXPECT_TRUE(server.serve({"setopt unique_subject /_srv_fwd",
                              std::string("setopt _server_forward_fields ") + (column == Column::kFull ? "0" : "1"),
                              std::string("setopt _server_route_frames ") + (column == Column::kFrame ? "1" : "0")}))
        << server.output();
    for (size_t r = 0; r < rows().size(); ++r) {
      const Row &row = rows()[r];
      SCOPED_TRACE(row.label);
      const std::string subject = "/fwd/row" + std::to_string(r);
      std::vector<std::unique_ptr<RawClient>> receivers;
      for (size_t i = 0; i < row.receivers.size(); ++i) {
        auto raw = std::make_unique<RawClient>();
        ClientIdentity id;
        id.unique_subject = "/fwd_sub" + std::to_string(r) + "_" + std::to_string(i);
        id.real_format = row.receivers[i].real_format;
        ConnectCall call;
        call.project = "fwd";
        call.subjects = {id.unique_subject, subject};
        call.lb_flags = {0, row.lb_mode != T_IPC_LB_NONE ? 1 : 0};
        EXPECT_TRUE(raw->connect_tcp(server.tcp_port()));
        EXPECT_EQ(raw->join(call, row.receivers[i].version, id).status, 1) << server.output();
        receivers.push_back(std::move(raw));
      }
      RawClient publisher;
      ClientIdentity id;
      id.unique_subject = "/fwd_pub" + std::to_string(r);
      id.real_format = row.publisher_real;
      ConnectCall call;
      call.project = "fwd";
      call.subjects = {id.unique_subject};
      call.lb_flags = {0};
      EXPECT_TRUE(publisher.connect_local(server.local_path()));
      EXPECT_EQ(publisher.join(call, row.publisher_version, id).status, 1) << server.output();
      for (int n = 0; n < kMessagesPerRow; ++n) {
        T_IPC_MSG m = row_message(row, subject, id.unique_subject, n);
        EXPECT_TRUE(publisher.send(m));
        TipcMsgDestroy(m);
        // The first balanced message makes the subject's receivers: once the server has routed
        // it (a message the publisher sends itself came back), the others may be routed from
        // their packets, which are not queued behind it.
        if (n == 0 && row.lb_mode != T_IPC_LB_NONE) {
          T_IPC_MSG ping = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
          TipcMsgSetDest(ping, id.unique_subject.c_str());
          TipcMsgAppendStr(ping, "first routed");
          EXPECT_TRUE(publisher.send(ping));
          TipcMsgDestroy(ping);
          const std::vector<Frame> back = read_frames(publisher, 20.0, "first routed");
          EXPECT_TRUE(!back.empty() && holds(back.back(), "first routed"));
        }
      }
      for (size_t i = 0; i < row.receivers.size(); ++i) {
        T_IPC_MSG fence = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
        TipcMsgSetDest(fence, ("/fwd_sub" + std::to_string(r) + "_" + std::to_string(i)).c_str());
        TipcMsgAppendStr(fence, kFence.c_str());
        EXPECT_TRUE(publisher.send(fence));
        TipcMsgDestroy(fence);
      }
      got.emplace_back();
      for (auto &raw : receivers) got.back().push_back(read_frames(*raw, 20.0));
    }
    return got;
  }
};

TEST_F(SrvFwdTest, EveryReceiverGetsTheBytesOfTheFullPath) {
  const Received full = run(Column::kFull);
  const Received forwarded = run(Column::kForward);
  const Received framed = run(Column::kFrame);
  ASSERT_EQ(full.size(), rows().size());
  ASSERT_EQ(forwarded.size(), rows().size());
  ASSERT_EQ(framed.size(), rows().size());
  for (size_t r = 0; r < rows().size(); ++r) {
    const Row &row = rows()[r];
    SCOPED_TRACE(row.label);
    ASSERT_EQ(full[r].size(), row.receivers.size());
    ASSERT_EQ(forwarded[r].size(), row.receivers.size());
    ASSERT_EQ(framed[r].size(), row.receivers.size());
    std::vector<Frame> all_full, all_forwarded, all_framed;
    for (size_t i = 0; i < row.receivers.size(); ++i) {
      SCOPED_TRACE("receiver " + std::to_string(i));
      // Every receiver got its fence: what it got of the row came before it.
      ASSERT_FALSE(full[r][i].empty());
      ASSERT_TRUE(holds(full[r][i].back(), kFence));
      if (balanced_among_several(row)) {
        all_full.insert(all_full.end(), full[r][i].begin(), full[r][i].end());
        all_forwarded.insert(all_forwarded.end(), forwarded[r][i].begin(), forwarded[r][i].end());
        all_framed.insert(all_framed.end(), framed[r][i].begin(), framed[r][i].end());
        continue;
      }
      // Balanced by name: the first receiver gets every message; the others only their fences.
      const size_t messages = row.lb_mode == T_IPC_LB_SORTED && i > 0 ? 0 : kMessagesPerRow;
      ASSERT_EQ(full[r][i].size(), messages + 1);
      EXPECT_EQ(forwarded[r][i], full[r][i]);
      EXPECT_EQ(framed[r][i], full[r][i]);
      // The frames are the routed messages (not something else both servers sent alike).
      for (size_t n = 0; n < messages; ++n)
        EXPECT_TRUE(holds(full[r][i][n], "message " + std::to_string(n)));
    }
    if (balanced_among_several(row)) {
      // Each message reached one receiver, the same bytes on every path.
      std::sort(all_full.begin(), all_full.end());
      std::sort(all_forwarded.begin(), all_forwarded.end());
      std::sort(all_framed.begin(), all_framed.end());
      ASSERT_EQ(all_full.size(), kMessagesPerRow + row.receivers.size());
      EXPECT_EQ(all_forwarded, all_full);
      EXPECT_EQ(all_framed, all_full);
      for (int n = 0; n < kMessagesPerRow; ++n)
        EXPECT_EQ(std::count_if(all_full.begin(), all_full.end(),
                                [&](const Frame &f) { return holds(f, "message " + std::to_string(n)); }),
                  1);
    }
  }
}

}  // namespace
