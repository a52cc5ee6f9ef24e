// Forwarding without repacking: the rule that chooses a routed message's path, and, through three
// running servers that differ only in how they send what they route (packed again, forwarded
// from a message, routed from the packet as read), byte-for-byte equal packets at every kind of
// receiver (current and old protocol, another real format, header names numbered
// per connection, header extensions, several receivers of different kinds at once, load-balanced
// messages of each mode); and through lines of real servers of a group that route from the
// packet or build every message, the same bytes at every receiver behind other servers, and a
// burst that arrives there whole and in order.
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
#include "srvgroupproc.h"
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

// The frames a socket receives, as bytes, cut from what it read so far (the rest of a frame
// waits for the next read).
class FrameReader {
 public:
  explicit FrameReader(RawClient &raw) : raw_(raw) {}
  // Reads until `count` frames for which keep(frame) holds came (the others are dropped) or the
  // deadline.
  template <typename Keep>
  std::vector<Frame> read(int count, double seconds, Keep keep) {
    std::vector<Frame> frames;
    T_INT4 fd = -1;
    if (!TipcConnGetSocket(raw_.conn(), &fd)) return frames;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (static_cast<int>(frames.size()) < count) {
      // Cut every whole frame (its first word is its size, in the server's order, this host's).
      while (bytes_.size() >= 4 && static_cast<int>(frames.size()) < count) {
        uint32_t size = 0;
        std::memcpy(&size, bytes_.data(), 4);
        if (size < 4 || bytes_.size() < size) break;
        Frame frame(bytes_.begin(), bytes_.begin() + size);
        bytes_.erase(bytes_.begin(), bytes_.begin() + size);
        if (keep(frame)) frames.push_back(std::move(frame));
      }
      if (static_cast<int>(frames.size()) >= count) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      unsigned char buf[4096];
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) break;
      bytes_.insert(bytes_.end(), buf, buf + k);
    }
    return frames;
  }

 private:
  RawClient &raw_;
  std::vector<unsigned char> bytes_;
};

// The frames a socket receives, as bytes, until one holding the fence's text came or the
// deadline; that one too.
std::vector<Frame> read_frames(RawClient &raw, double seconds, const std::string &fence = kFence) {
  std::vector<Frame> frames;
  FrameReader(raw).read(1, seconds, [&](const Frame &frame) {
    frames.push_back(frame);
    return holds(frame, fence);
  });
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
      // Any one order of the frames will do: by size, then bytes.  (The vectors' own ordering
      // makes the optimiser's bounds check of its inlined memcmp warn falsely.)
      auto before = [](const Frame &a, const Frame &b) {
        if (a.size() != b.size()) return a.size() < b.size();
        return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
      };
      std::sort(all_full.begin(), all_full.end(), before);
      std::sort(all_forwarded.begin(), all_forwarded.end(), before);
      std::sort(all_framed.begin(), all_framed.end(), before);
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

// ---- receivers behind other servers of a group -------------------------------------------

struct GroupReceiver {
  int server;  // the server of the line it is a client of
  uint32_t version;
};

struct GroupRow {
  const char *label;
  int publisher;  // the server of the line the publisher is a client of
  std::vector<GroupReceiver> receivers;
  bool ext_prop = false;
  bool sender_named = false;
  const char *sender_server = nullptr;
  bool header_encode = false;
};

// For a line of three servers, /srv_0 - /srv_1 - /srv_2.
const std::vector<GroupRow> &group_rows() {
  static const std::vector<GroupRow> table = {
      {"behind the next server", 0, {{1, 69}}},
      {"own header extension, two receivers there", 0, {{1, 69}, {1, 69}}, true},
      {"sender and another sender's server named", 0, {{1, 69}}, true, true, "/srv_elsewhere"},
      {"sender named, a receiver here too", 0, {{0, 69}, {1, 69}}, false, true},
      {"subscribing servers behind two links", 1, {{0, 69}, {2, 69}, {2, 69}}, true},
      {"the middle server passes it on", 0, {{2, 69}}, true, true},
      {"one copy for the middle server and the one behind it", 0, {{1, 69}, {2, 69}}, true},
      {"old protocol receiver behind the next server", 0, {{1, 68}, {1, 69}}, true},
      {"header names numbered", 2, {{0, 69}, {1, 69}}, true, false, nullptr, true},
  };
  return table;
}

class SrvFwdGroupTest : public srvtest::SrvTest {
 protected:
  // Runs every row through a line of servers that route from the packet (or build every
  // message) and gives what each receiver got.
  Received run(bool route_frames) {
    Received got;
    srvtest::ServerGroup line(std::filesystem::current_path().string() + (route_frames ? "/frames" : "/built"), 3);
    for (int i = 0; i < line.size(); ++i)
      line.set_extra(i, {std::string("setopt _server_route_frames ") + (route_frames ? "1" : "0")});
    EXPECT_TRUE(line.start_line(0, 1, 2));
    for (size_t r = 0; r < group_rows().size(); ++r) {
      const GroupRow &row = group_rows()[r];
      SCOPED_TRACE(row.label);
      const std::string subject = "/fwd/grp" + std::to_string(r);
      std::vector<std::unique_ptr<RawClient>> receivers;
      std::vector<FrameReader> readers;
      for (size_t i = 0; i < row.receivers.size(); ++i) {
        auto raw = std::make_unique<RawClient>();
        ClientIdentity id;
        id.unique_subject = "/grp_sub" + std::to_string(r) + "_" + std::to_string(i);
        ConnectCall call;
        call.project = "fwd";
        call.subjects = {id.unique_subject, subject};
        call.lb_flags = {0, 0};
        EXPECT_TRUE(raw->connect_tcp(line.port(row.receivers[i].server)));
        EXPECT_EQ(raw->join(call, row.receivers[i].version, id).status, 1);
        receivers.push_back(std::move(raw));
      }
      for (auto &raw : receivers) readers.emplace_back(*raw);
      RawClient publisher;
      ClientIdentity id;
      id.unique_subject = "/grp_pub" + std::to_string(r);
      ConnectCall call;
      call.project = "fwd";
      call.subjects = {id.unique_subject};
      call.lb_flags = {0};
      EXPECT_TRUE(publisher.connect_tcp(line.port(row.publisher)));
      EXPECT_EQ(publisher.join(call, 69, id).status, 1);
      // The subscriptions reach the publisher's server as the group links: probes until every
      // receiver got one.
      std::vector<bool> probed(receivers.size(), false);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::find(probed.begin(), probed.end(), false) != probed.end() && std::chrono::steady_clock::now() < end) {
        T_IPC_MSG probe = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
        TipcMsgSetDest(probe, subject.c_str());
        TipcMsgAppendStr(probe, "probe");
        EXPECT_TRUE(publisher.send(probe));
        TipcMsgDestroy(probe);
        for (size_t i = 0; i < readers.size(); ++i)
          if (!probed[i]) probed[i] = !readers[i].read(1, 0.2, [](const auto &f) { return holds(f, "probe"); }).empty();
      }
      EXPECT_EQ(std::find(probed.begin(), probed.end(), false), probed.end()) << "the group did not link";
      const Row as_row{row.label, 69, -1, row.header_encode, row.ext_prop, {}, T_IPC_LB_NONE,
                       T_IPC_DELIVERY_BEST_EFFORT, nullptr, row.sender_named, row.sender_server};
      for (int n = 0; n < kMessagesPerRow; ++n) {
        T_IPC_MSG m = row_message(as_row, subject, id.unique_subject, n);
        EXPECT_TRUE(publisher.send(m));
        TipcMsgDestroy(m);
      }
      got.emplace_back();
      for (FrameReader &reader : readers)
        got.back().push_back(reader.read(kMessagesPerRow, 20.0, [](const auto &f) { return holds(f, "message "); }));
    }
    return got;
  }
};

TEST_F(SrvFwdGroupTest, EveryReceiverBehindAnotherServerGetsTheBytesOfTheFullPath) {
  const Received built = run(false);
  const Received framed = run(true);
  ASSERT_EQ(built.size(), group_rows().size());
  ASSERT_EQ(framed.size(), group_rows().size());
  for (size_t r = 0; r < group_rows().size(); ++r) {
    const GroupRow &row = group_rows()[r];
    SCOPED_TRACE(row.label);
    ASSERT_EQ(built[r].size(), row.receivers.size());
    ASSERT_EQ(framed[r].size(), row.receivers.size());
    for (size_t i = 0; i < row.receivers.size(); ++i) {
      SCOPED_TRACE("receiver " + std::to_string(i));
      ASSERT_EQ(built[r][i].size(), static_cast<size_t>(kMessagesPerRow));
      EXPECT_EQ(framed[r][i], built[r][i]);
      for (int n = 0; n < kMessagesPerRow; ++n)
        EXPECT_TRUE(holds(built[r][i][static_cast<size_t>(n)], "message " + std::to_string(n)));
    }
  }
}

// A burst from one publisher reaches a receiver behind another server whole and in order, some
// of its messages routed from their packets and some built (header names numbered) on both
// servers.
TEST_F(SrvFwdGroupTest, ABurstArrivesBehindAnotherServerInTheOrderItWasSent) {
  srvtest::ServerGroup pair(std::filesystem::current_path().string() + "/pair", 2);
  pair.set_names(1, {"connect_one:" + pair.link(0)});
  ASSERT_TRUE(pair.start(0)) << pair.proc(0).output();
  ASSERT_TRUE(pair.start(1)) << pair.proc(1).output();
  RawClient receiver;
  {
    ClientIdentity id;
    id.unique_subject = "/burst_sub";
    ConnectCall call;
    call.project = "fwd";
    call.subjects = {id.unique_subject, "/fwd/burst"};
    call.lb_flags = {0, 0};
    ASSERT_TRUE(receiver.connect_tcp(pair.port(1)));
    ASSERT_EQ(receiver.join(call, 69, id).status, 1);
  }
  RawClient publisher;
  ClientIdentity id;
  id.unique_subject = "/burst_pub";
  ConnectCall call;
  call.project = "fwd";
  call.subjects = {id.unique_subject};
  call.lb_flags = {0};
  ASSERT_TRUE(publisher.connect_tcp(pair.port(0)));
  ASSERT_EQ(publisher.join(call, 69, id).status, 1);
  auto numbered = [](T_INT4 n) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, "/fwd/burst");
    if (n >= 0 && n % 5 == 3) TipcMsgSetHeaderStrEncode(m, T_TRUE);
    TipcMsgAppendInt4(m, n);
    return m;
  };
  auto number_of = [](T_IPC_MSG m) {
    T_INT4 n = -2;
    if (m->type != T_MT_STRING_DATA || !TipcMsgSetCurrent(m, 0) || !TipcMsgNextInt4(m, &n)) n = -2;
    return n;
  };
  // Probes (numbered -1) until one arrives: the subscription reached the publisher's server.
  bool linked = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !linked && std::chrono::steady_clock::now() < end;) {
    T_IPC_MSG probe = numbered(-1);
    ASSERT_TRUE(publisher.send(probe));
    TipcMsgDestroy(probe);
    for (T_IPC_MSG m = receiver.next(0.2); m != nullptr && !linked; m = receiver.next(0.0)) {
      linked = number_of(m) == -1;
      TipcMsgDestroy(m);
    }
  }
  ASSERT_TRUE(linked) << "the group did not link";
  // Sent in chunks, each flushed at once, with what arrived read between them (one thread: the
  // servers hold the publisher back while the receiver does not read).
  constexpr T_INT4 kBurst = 5000;
  constexpr T_INT4 kChunk = 250;
  T_INT4 next = 0;
  bool in_order = true;
  auto take = [&](double seconds) {
    for (T_IPC_MSG m = receiver.next(seconds); m != nullptr && in_order; m = receiver.next(0.0)) {
      const T_INT4 n = number_of(m);
      TipcMsgDestroy(m);
      if (n == -1) continue;  // a probe still on its way
      in_order = n == next;
      if (!in_order) ADD_FAILURE() << "message " << n << " came where " << next << " was due";
      ++next;
    }
  };
  for (T_INT4 sent = 0; sent < kBurst && in_order; sent += kChunk) {
    for (T_INT4 n = sent; n < sent + kChunk; ++n) {
      T_IPC_MSG m = numbered(n);
      ASSERT_TRUE(TipcConnMsgSend(publisher.conn(), m));
      TipcMsgDestroy(m);
    }
    ASSERT_TRUE(TipcConnFlush(publisher.conn()));
    take(0.0);
  }
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       next < kBurst && in_order && std::chrono::steady_clock::now() < end;)
    take(1.0);
  EXPECT_EQ(next, kBurst);
}

}  // namespace
