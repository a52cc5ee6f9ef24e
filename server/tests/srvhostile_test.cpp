// The running server under clients that misbehave: one that stops reading, one that holds a
// frame open, one that floods the log.  Whatever they do, the other clients keep being served.
//
// Messages from one connection are handled in order, so a client knows the server has handled
// what it sent once a message it addressed to itself comes back ("fence").
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvmonitor.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;

T_IPC_MSG string_msg(const std::string &dest, const std::string &text) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, dest.c_str());
  TipcMsgAppendStr(m, text.c_str());
  return m;
}

bool send_msg(RawClient &raw, T_IPC_MSG m) {
  bool ok = raw.send(m);
  TipcMsgDestroy(m);
  return ok;
}

int socket_of(RawClient &raw) {
  T_INT4 fd = -1;
  TipcConnGetSocket(raw.conn(), &fd);
  return fd;
}

class SrvHostileTest : public srvtest::ServerTest {
 protected:

  // Joins under `name`, receiving its own name and `subjects`.
  bool join(RawClient &raw, const std::string &name, bool local, const std::vector<std::string> &subjects = {}) {
    return join_result(raw, name, local, subjects).status == 1;
  }
  // The same with what the server answered; `pid` is the process the handshake claims.
  srvtest::ConnectResult join_result(RawClient &raw, const std::string &name, bool local,
                                     const std::vector<std::string> &subjects = {}, T_INT4 pid = 4242) {
    if (!(local ? raw.connect_local(server_->local_path()) : raw.connect_tcp(server_->tcp_port()))) return {};
    ClientIdentity id;
    id.unique_subject = name;
    id.pid = pid;
    ConnectCall call;
    call.project = "hostile";
    call.subjects = subjects;
    call.subjects.push_back(name);
    call.lb_flags.assign(call.subjects.size(), 1);
    return raw.join(call, 69, id);
  }

  // Sends a fence to the client itself and takes messages until it is back: the number of other
  // messages before it, or -1 when it did not come within the time.
  int fence(RawClient &raw, const std::string &name, double seconds) {
    if (!send_msg(raw, string_msg(name, "fence"))) return -1;
    int others = 0;
    for (;;) {
      T_IPC_MSG m = raw.next(seconds);
      if (m == nullptr) return -1;
      T_STR text = nullptr;
      TipcMsgSetCurrent(m, 0);
      bool is_fence = TipcMsgNextStr(m, &text) && text != nullptr && std::string(text) == "fence";
      TipcMsgDestroy(m);
      if (is_fence) return others;
      ++others;
    }
  }

};

// A subscriber that stopped reading is dropped for its buffer; the server does not wait for it
// to take what its socket still holds, however long the linger time the sockets inherit, and
// the other subscriber gets every message.
TEST_F(SrvHostileTest, DroppingAPeerThatStoppedReadingNeverHoldsUpTheOthers) {
  ASSERT_TRUE(server_->serve({"setopt _socket_linger_time 600", "setopt client_max_buffer 300000"}));
  RawClient stalled, healthy;
  ASSERT_TRUE(join(stalled, "/t/stalled", false, {"/t/data"})) << server_->output();
  int small = 4096;
  setsockopt(socket_of(stalled), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(join(healthy, "/t/healthy", true, {"/t/data"})) << server_->output();
  const std::string payload(1000, 'x');
  int sent = 0, received = 0;
  bool dropped = false;
  // Batches of messages, each taken back by the healthy subscriber, until the stalled one has
  // been dropped and a few batches after that.
  for (int batch = 0; batch < 200 && !dropped; ++batch) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(send_msg(healthy, string_msg("/t/data", payload)));
    sent += 50;
    int others = fence(healthy, "/t/healthy", 30.0);
    ASSERT_GE(others, 0) << "the server stopped serving the healthy client";
    received += others;
    dropped = server_->output().find("Client </t/stalled> buffer") != std::string::npos;
  }
  ASSERT_TRUE(dropped) << server_->output();
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(send_msg(healthy, string_msg("/t/data", payload)));
    sent += 50;
    int others = fence(healthy, "/t/healthy", 30.0);
    ASSERT_GE(others, 0) << "the server stopped serving the healthy client";
    received += others;
  }
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(stalled.closed_by_server(30.0));
}

// Sends the length word of a frame of `length` bytes and then `bytes` of it; false when the
// server closed the connection before it took them.
bool send_partial_frame(RawClient &raw, uint32_t length, size_t bytes) {
  unsigned char word[4];
  qs::store_uint<uint32_t>(word, length, TutGetIntFormat() == T_INT_BIG_ENDIAN);
  int fd = socket_of(raw);
  if (send(fd, word, sizeof word, MSG_NOSIGNAL) != 4) return false;
  std::vector<char> chunk(bytes, 'z');
  for (size_t at = 0; at < bytes;) {
    ssize_t k = send(fd, chunk.data() + at, bytes - at, MSG_NOSIGNAL);
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// What the incomplete messages of all clients hold together is bounded: when a receive takes the
// total past the bound, the client that has held the largest part for the longest is dropped,
// with a warning, while the others stay; and a message whose rest does not come within the
// server's read timeout drops its client too.
TEST_F(SrvHostileTest, IncompleteMessagesAreBoundedInMemoryAndInTime) {
  ASSERT_TRUE(server_->serve({"setopt _server_max_incomplete_bytes 1000000", "setopt server_read_timeout 2"}));
  RawClient healthy;
  ASSERT_TRUE(join(healthy, "/t/healthy", true)) << server_->output();
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(join(*senders.back(), "/t/sender" + std::to_string(i), false)) << server_->output();
  }
  // Two of them hold 800,000 bytes in all, the first a little more; the third takes the total
  // past 1,000,000, and the first goes.
  ASSERT_TRUE(send_partial_frame(*senders[0], 1u << 20, 410000));
  ASSERT_TRUE(send_partial_frame(*senders[1], 1u << 20, 400000));
  ASSERT_GE(fence(healthy, "/t/healthy", 20.0), 0);
  ASSERT_TRUE(send_partial_frame(*senders[2], 1u << 20, 400000));
  EXPECT_TRUE(server_->wait_for_output("Client </t/sender0> has held 410004 bytes of an incomplete message for "))
      << server_->output();
  EXPECT_TRUE(server_->wait_for_output("while the incomplete messages of all connections passed 1000000 bytes: "
                                       "dropping client.\n"))
      << server_->output();
  EXPECT_TRUE(senders[0]->closed_by_server(20.0));
  // The two others are dropped once their messages have been incomplete for the read timeout.
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(server_->wait_for_output("Client </t/sender" + std::to_string(i) +
                                         "> sent part of a message and not the rest within 2 seconds: dropping client.\n"))
        << server_->output();
    EXPECT_TRUE(senders[static_cast<size_t>(i)]->closed_by_server(20.0));
  }
  // A single message larger than the bound drops its own sender.
  RawClient large;
  ASSERT_TRUE(join(large, "/t/large", false)) << server_->output();
  send_partial_frame(large, 4u << 20, 1200000);
  EXPECT_TRUE(server_->wait_for_output(
      "Client </t/large> would take the incomplete messages of all connections past 1000000 bytes: dropping client.\n"))
      << server_->output();
  EXPECT_TRUE(large.closed_by_server(20.0));
  EXPECT_GE(fence(healthy, "/t/healthy", 20.0), 0);
}

// Clients that hold parts of messages open until the bound is nearly taken cannot make an honest
// sender's large messages the ones refused: the holders go, and every message arrives.
TEST_F(SrvHostileTest, HoldersOfIncompleteMessagesNeverLockOutAnHonestSender) {
  ASSERT_TRUE(server_->serve({"setopt _server_max_incomplete_bytes 1000000", "setopt server_read_timeout 600"}));
  RawClient honest;
  ASSERT_TRUE(join(honest, "/t/honest", false)) << server_->output();
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(join(*holders.back(), "/t/holder" + std::to_string(i), false)) << server_->output();
    ASSERT_TRUE(send_partial_frame(*holders.back(), 1u << 20, 120000));
  }
  ASSERT_GE(fence(honest, "/t/honest", 20.0), 0);
  const std::string payload(100000, 'p');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(send_msg(honest, string_msg("/t/honest", payload))) << "message " << i;
    ASSERT_EQ(fence(honest, "/t/honest", 20.0), 1) << "message " << i << "\n" << server_->output();
  }
  EXPECT_EQ(server_->output().find("Client </t/honest>"), std::string::npos) << server_->output();
  EXPECT_NE(server_->output().find("has held 120004 bytes of an incomplete message"), std::string::npos);
}

// A subject name longer than the server allows is refused, for a subscription as for a message,
// with a warning at most once a second per client; the client and the others go on.
TEST_F(SrvHostileTest, SubjectNamesLongerThanTheBoundAreRefused) {
  ASSERT_TRUE(server_->serve({"setopt _server_max_subject_length 100"}));
  const std::string long_name = "/t/" + std::string(200, 'n');
  RawClient client;
  ASSERT_TRUE(join(client, "/t/client", true, {long_name})) << server_->output();
  EXPECT_TRUE(server_->wait_for_output(
      "Client </t/client> sent a subject name of 203 bytes, longer than _server_max_subject_length 100: subscription "
      "refused.\n"))
      << server_->output();
  // Within the same second the warnings of the other refusals are held back.
  T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(sub, "_server");
  TipcMsgAppendStr(sub, long_name.c_str());
  TipcMsgAppendInt4(sub, 1);
  TipcMsgAppendInt4(sub, 1);
  ASSERT_TRUE(send_msg(client, sub));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_msg(client, string_msg(long_name, "refused")));
  ASSERT_TRUE(send_msg(client, string_msg("/t/client", "after")));
  EXPECT_EQ(fence(client, "/t/client", 20.0), 1);
  const std::string out = server_->output();
  size_t count = 0;
  for (size_t at = out.find("longer than _server_max_subject_length"); at != std::string::npos;
       at = out.find("longer than _server_max_subject_length", at + 1))
    ++count;
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 2u) << out;
  EXPECT_EQ(out.find(std::string(200, 'n')), std::string::npos) << "a refused name is printed";
}

// Messages refused for having no destination are reported by their header, at most once a second
// per client, however many the client sends.
TEST_F(SrvHostileTest, RefusedMessagesAreReportedByHeaderAndAtMostOnceASecond) {
  ASSERT_TRUE(server_->serve());
  RawClient client;
  ASSERT_TRUE(join(client, "/t/client", true)) << server_->output();
  for (int i = 0; i < 50; ++i) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgAppendStr(m, "payload-never-printed");
    ASSERT_TRUE(send_msg(client, m));
  }
  EXPECT_EQ(fence(client, "/t/client", 20.0), 0);
  EXPECT_TRUE(server_->wait_for_output("with NULL dest or sender"));
  const std::string out = server_->output();
  size_t count = 0;
  for (size_t at = out.find("with NULL dest or sender"); at != std::string::npos;
       at = out.find("with NULL dest or sender", at + 1))
    ++count;
  EXPECT_GE(count, 1u) << out;
  EXPECT_LE(count, 2u) << out;
  EXPECT_EQ(out.find("payload-never-printed"), std::string::npos) << out;
}

// A name in use cannot be taken by another spelling of it (relative, with a run of separators,
// a trailing one, other letter case), and a name with a wildcard is refused as a name in use is.
// A client's messages carry its own name made absolute, whatever sender they claim.
TEST_F(SrvHostileTest, ClientNamesCannotBeTakenByAnotherSpellingNorHoldWildcards) {
  ASSERT_TRUE(server_->serve());
  RawClient victim;
  ASSERT_TRUE(join(victim, "/plant/ctrl", true)) << server_->output();
  RawClient vm;
  ASSERT_EQ(join_result(vm, "_vm_7", true, {}, 4243).status, 1) << server_->output();
  struct Case {
    const char *claimed;
    const char *refused;  // the name the refusal gives: the claim made absolute
  };
  const Case cases[] = {
      {"plant/ctrl", "/plant/ctrl"},       {"/plant//ctrl", "/plant//ctrl"}, {"/PLANT/Ctrl/", "/PLANT/Ctrl/"},
      {"//plant/ctrl//", "//plant/ctrl//"}, {"/_vm_7", "/_vm_7"},           {"/_VM_7", "/_VM_7"},
      {"/...", "/..."},                    {"/*/*", "/*/*"},               {"/ops/x*", "/ops/x*"},
      {"/a/.../b", "/a/.../b"},            {"...", "/..."},
  };
  T_INT4 pid = 5000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.claimed);
    RawClient impostor;
    srvtest::ConnectResult r = join_result(impostor, c.claimed, false, {"/plant/ctrl"}, ++pid);
    EXPECT_EQ(r.status, 0) << server_->output();
    EXPECT_EQ(r.info, std::string("Client name <") + c.refused + "> is not unique.\n");
    EXPECT_TRUE(impostor.closed_by_server(20.0));
  }
  RawClient probe;
  ASSERT_EQ(join_result(probe, "plant//Probe/", false, {}, 6000).status, 1) << server_->output();
  T_IPC_MSG forged = string_msg("/plant/ctrl", "from the probe");
  TipcMsgSetSender(forged, "/plant/ctrl");
  ASSERT_TRUE(send_msg(probe, forged));
  T_IPC_MSG m = victim.next(20.0);
  ASSERT_NE(m, nullptr);
  T_STR sender = nullptr;
  ASSERT_TRUE(TipcMsgGetSender(m, &sender));
  EXPECT_STREQ(sender, "/plant//Probe/");
  TipcMsgDestroy(m);
  RawClient second;
  EXPECT_EQ(join_result(second, "/PLANT/probe", false, {}, 6001).info, "Client name </PLANT/probe> is not unique.\n");
  EXPECT_GE(fence(victim, "/plant/ctrl", 20.0), 0);
}

// A client with many subscriptions leaves over several passes: another client's polls are
// answered while it goes (some of its subjects are gone, others not yet), it keeps its name
// until its last subscription is gone, and its own process reconnecting under the name
// meanwhile is let in after that, never beside it.
TEST_F(SrvHostileTest, AClientWithManySubscriptionsLeavesWhileTheOthersAreServed) {
  ASSERT_TRUE(server_->serve());
  srvtest::Monitor watcher(*server_, "/w/watcher", "hostile", true);
  ASSERT_TRUE(watcher.ok()) << server_->output();
  RawClient heavy;
  ASSERT_TRUE(join(heavy, "/t/heavy", true)) << server_->output();
  ASSERT_TRUE(watcher.request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1, {"/t/..."}));
  EXPECT_EQ(watcher.next_of(T_MT_MON_CLIENT_NAMES_STATUS).substr(0, 11), "[/t/heavy] ");
  constexpr size_t kSubs = 30000;
  for (size_t i = 0; i < kSubs; ++i) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgAppendStr(m, ("/t/s/" + std::to_string(i)).c_str());
    TipcMsgAppendInt4(m, 1);
    TipcMsgAppendInt4(m, 1);
    ASSERT_TRUE(TipcConnMsgSend(heavy.conn(), m));
    TipcMsgDestroy(m);
  }
  ASSERT_GE(fence(heavy, "/t/heavy", 120.0), 0) << server_->output();
  heavy.close_all();
  // Polls for the subjects until none is left; the statuses of the names watch are kept.
  std::vector<std::string> statuses;
  RawClient again;
  bool partial = false;
  size_t left = kSubs;
  for (int polls = 0; left > 0 && polls < 20000; ++polls) {
    ASSERT_TRUE(watcher.request(T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, -1, {"/t/s/..."}));
    srvtest::Received r = watcher.next();
    for (; r.type == T_MT_MON_CLIENT_NAMES_STATUS; r = watcher.next()) statuses.push_back(r.text);
    ASSERT_EQ(r.type, T_MT_MON_SUBJECT_NAMES_POLL_RESULT) << r.text;
    left = r.text == "[]" ? 0 : std::count(r.text.begin(), r.text.end(), ',') + 1;
    if (left == 0 || left == kSubs || partial) continue;
    partial = true;
    // The same process comes back under the name while the old client still goes.
    ClientIdentity id;
    id.unique_subject = "/t/heavy";
    id.pid = 4242;
    ConnectCall call;
    call.project = "hostile";
    call.subjects = {"/t/heavy"};
    call.lb_flags = {1};
    ASSERT_TRUE(again.connect_local(server_->local_path()));
    ASSERT_TRUE(again.handshake(69, id));
    ASSERT_TRUE(again.send_connect_call(call));
  }
  ASSERT_EQ(left, 0u);
  ASSERT_TRUE(partial) << "the subscriptions went all at once";
  EXPECT_EQ(again.connect_result(120.0).status, 1) << server_->output();
  // The end, then the return, each named as its status's change.
  while (statuses.size() < 2) statuses.push_back(watcher.next_of(T_MT_MON_CLIENT_NAMES_STATUS));
  EXPECT_TRUE(statuses[0].starts_with("[] ") && statuses[0].ends_with(" |  | /t/heavy")) << statuses[0];
  EXPECT_TRUE(statuses[1].starts_with("[/t/heavy] ") && statuses[1].ends_with(" | /t/heavy | ")) << statuses[1];
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_GE(fence(again, "/t/heavy", 20.0), 0);
}

// Texts of a peer reach the log cut to a bounded length with their size said, and repeats of a
// warning within a second are counted instead of written: malformed requests with 1 MB texts
// and an untrusted peer's 1 MB echo commands add a few kilobytes, not megabytes.
TEST_F(SrvHostileTest, PeerTextsReachTheLogCutWithTheirSizeAndRepeatsCounted) {
  ASSERT_TRUE(server_->serve());
  RawClient client;
  ASSERT_TRUE(join(client, "/t/client", false)) << server_->output();
  ASSERT_GE(fence(client, "/t/client", 20.0), 0);
  const size_t before = server_->output().size();
  const std::string big(1 << 20, 'q');
  for (int i = 0; i < 20; ++i) {
    T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgSetDest(sub, "_server");
    TipcMsgAppendStr(sub, big.c_str());
    ASSERT_TRUE(send_msg(client, sub));
    T_IPC_MSG control = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    TipcMsgSetDest(control, "/_server");
    TipcMsgAppendStr(control, ("echo " + big).c_str());
    ASSERT_TRUE(send_msg(client, control));
  }
  EXPECT_GE(fence(client, "/t/client", 60.0), 0);
  EXPECT_TRUE(server_->wait_for_output("TsrvCbClientSubjectSetSubscribe: could not parse message"));
  const std::string out = server_->output().substr(before);
  EXPECT_LT(out.size(), 40000u) << out.substr(0, 4000);
  EXPECT_NE(out.find("... (1048584 bytes)"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("QSserver parsing command string <echo qqq"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("... (1048581 bytes)>"), std::string::npos) << out.substr(0, 4000);
  size_t count = 0;
  for (size_t at = out.find("could not parse message"); at != std::string::npos;
       at = out.find("could not parse message", at + 1))
    ++count;
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 2u) << out.substr(0, 4000);
}

// A client's name in a warning is cut the same way, its control bytes written out, so that a
// long name cannot fill the log and a name with a line break cannot forge a line.
TEST_F(SrvHostileTest, ClientNamesReachTheLogCutAndWithoutLineBreaks) {
  ASSERT_TRUE(server_->serve());
  const std::string name = "/t/" + std::string(3000, 'n') + "\nQSserver: forged line";
  RawClient client;
  srvtest::ConnectResult joined = join_result(client, name, false);
  ASSERT_EQ(joined.status, 1) << joined.info.substr(0, 300) << server_->output().substr(0, 4000);
  T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(sub, "_server");
  TipcMsgAppendStr(sub, "/t/_server");
  TipcMsgAppendInt4(sub, 1);
  TipcMsgAppendInt4(sub, 1);
  ASSERT_TRUE(send_msg(client, sub));
  ASSERT_GE(fence(client, name, 20.0), 0);
  ASSERT_TRUE(server_->wait_for_output("attempted to start receiving /t/_server subject.\n"));
  const std::string &out = server_->output();
  EXPECT_NE(out.find("Client </t/nnn"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("n... (" + std::to_string(name.size()) + " bytes)> attempted"), std::string::npos)
      << out.substr(0, 4000);
  EXPECT_EQ(out.find("\nQSserver: forged line"), std::string::npos) << out.substr(0, 4000);
  EXPECT_LT(out.size(), 20000u) << out.substr(0, 4000);

  RawClient broken;
  const std::string short_name = "/t/a\nQSserver: forged";
  ASSERT_TRUE(join(broken, short_name, false)) << server_->output().substr(0, 4000);
  T_IPC_MSG again = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(again, "_server");
  TipcMsgAppendStr(again, "/t/_server");
  TipcMsgAppendInt4(again, 1);
  TipcMsgAppendInt4(again, 1);
  ASSERT_TRUE(send_msg(broken, again));
  EXPECT_TRUE(server_->wait_for_output("Client </t/a\\x0AQSserver: forged> attempted")) << server_->output().substr(0, 4000);
}

// Untrusted peers that open connections until the server has no descriptor left lock nobody
// out: the last few are kept for trusted peers, so the operator's local-link client still joins.
TEST_F(SrvHostileTest, TheLastDescriptorsAreKeptForTrustedPeers) {
  server_->set_wrapper({"prlimit", "--nofile=96:96"});
  ASSERT_TRUE(server_->serve({"setopt _conn_init_timeout 600"}));
  std::vector<int> sockets;
  for (int i = 0; i < 120; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->tcp_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
  }
  EXPECT_TRUE(server_->wait_for_output("descriptors are kept for trusted peers")) << server_->output();
  RawClient operator_client;
  EXPECT_TRUE(join(operator_client, "/t/operator", true)) << server_->output();
  EXPECT_GE(fence(operator_client, "/t/operator", 20.0), 0);
  for (int fd : sockets) close(fd);
}

}  // namespace
