// Sealed messages and encrypted connections through the running server: a sealed type reaches
// a subscriber with the key in plaintext and one without the sealing flag only sealed; clients
// switch their connections' encryption on (with the server's pre-shared key or none) and off,
// a wrong key is refused; a relay (a thread of this process) between a client and the server
// changes, replays, drops, cuts or injects frames, and each damaged frame is refused and ends
// the connection; no plaintext passes the relay while encryption is on.  An encrypted session
// that turns warm and reconnects is switched on again before its buffered messages go out, or
// keeps them.  A server with an unsafe key file does not start.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connpair.h"
#include "crypt/crypt_internal.h"
#include "qstest.h"
#include "relay.h"
#include "srvclient.h"
#include "srvproc.h"

namespace {

using qstest::FrameRelay;
using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;

constexpr T_INT4 kSealedType = 9301;
const std::string kPsk = "the server's pre-shared key";

// A TCP socket connected to the port on loopback, or -1.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// A listener on a fresh loopback port in front of a server: a thread accepts each client and
// joins it, through a frame relay of its own, to a new connection to the server's port.
class RelayFront {
 public:
  explicit RelayFront(int server_port) : target_(server_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(listen_fd_, 4) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~RelayFront() {
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    if (thread_.joinable()) thread_.join();
    relays_.clear();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  RelayFront(const RelayFront &) = delete;
  RelayFront &operator=(const RelayFront &) = delete;

  int port() const { return port_; }
  // The server port that the next accepted client is joined to.
  void set_target(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = port;
  }
  // The relay of the i-th client (from 0), once it has connected; NULL when it did not in time.
  FrameRelay *relay(size_t i, double seconds = 20.0) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return relays_.size() > i; });
    return relays_.size() > i ? relays_[i].get() : nullptr;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int target;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        target = target_;
      }
      int server = connect_loopback(target);
      if (server < 0) {
        close(client);
        continue;
      }
      auto relay = std::make_unique<FrameRelay>(client, server, true);
      std::lock_guard<std::mutex> lock(mutex_);
      relays_.push_back(std::move(relay));
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;
  int port_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  int target_;
  std::vector<std::unique_ptr<FrameRelay>> relays_;
  std::thread thread_;
};

// One client of the server under its own name, subscribed to it; through the front when given
// (then relay() is its relay).
class Client {
 public:
  Client(int port, const std::string &name, RelayFront *front = nullptr, size_t index = 0) {
    ClientIdentity id;
    id.unique_subject = name;
    ConnectCall call;
    call.project = "quistor";  // the session's default project
    call.subjects = {name};
    call.lb_flags = {1};
    ok_ = raw_.connect_tcp(front != nullptr ? front->port() : port) && raw_.join(call, 69, id).status == 1;
    if (front != nullptr) {
      relay_ = front->relay(index);
      ok_ = ok_ && relay_ != nullptr;
    }
  }
  bool ok() const { return ok_; }
  T_IPC_CONN conn() const { return raw_.conn(); }
  RawClient &raw() { return raw_; }
  FrameRelay *relay() { return relay_; }
  bool publish(const std::string &dest, T_INT4 n, const std::string &text, T_INT4 type = T_MT_STRING_DATA) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetDest(m, dest.c_str());
    TipcMsgAppendInt4(m, n);
    TipcMsgAppendStr(m, text.c_str());
    bool sent = raw_.send(m);
    TipcMsgDestroy(m);
    return sent;
  }
  // The number of the next message, -1 when none came (the error number tells why).
  T_INT4 next_number(double seconds = 20.0) {
    T_IPC_MSG m = raw_.next(seconds);
    if (m == nullptr) return -1;
    T_INT4 n = qstest::msg_number(m);
    TipcMsgDestroy(m);
    return n;
  }

 private:
  RawClient raw_;
  FrameRelay *relay_ = nullptr;
  bool ok_ = false;
};

class SrvCryptTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    if (TipcMtLookupByNum(kSealedType) == nullptr) TipcMtCreate("crypt_sealed", kSealedType, "int4 str");
    TovMtSetEncryption(TipcMtLookupByNum(kSealedType), 0);
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    TovMtSetEncryption(TipcMtLookupByNum(kSealedType), 0);
    TovMsgSetEncryptKey(nullptr, nullptr, 0);
    server_.reset();
    qstest::QsTest::TearDown();
  }
  // Writes a key file in a private directory of the test and returns its path.
  std::string key_file(const std::string &name, const std::string &key, mode_t mode = 0600) {
    std::string dir = path("keys");
    mkdir(dir.c_str(), 0700);
    std::string file = dir + "/" + name;
    std::ofstream(file) << key << "\n";
    chmod(file.c_str(), mode);
    return file;
  }
  // A server that holds the pre-shared key kPsk, with these commands after.
  bool serve(const std::vector<std::string> &more = {}) {
    server_ = std::make_unique<srvtest::ServerProcess>(path("srv"));
    std::vector<std::string> commands{"setopt encryption_key_files " + key_file("server.key", kPsk)};
    commands.insert(commands.end(), more.begin(), more.end());
    return server_->serve(commands);
  }
  // Bursts of an encrypted publisher to five encrypted receivers through a server with `options`
  // (below).
  void expect_encrypted_bursts_whole(const std::vector<std::string> &options);
  std::unique_ptr<srvtest::ServerProcess> server_;
};

TEST_F(SrvCryptTest, SealedMessagesReachOnlyAKeyHolderInPlaintext) {
  ASSERT_TRUE(serve()) << server_->output();
  Client pub(server_->tcp_port(), "/crypt/pub"), with_key(server_->tcp_port(), "/crypt/with"),
      without(server_->tcp_port(), "/crypt/without");
  ASSERT_TRUE(pub.ok() && with_key.ok() && without.ok());
  // The key comes from a private file, read the safe way.
  std::string key, why;
  ASSERT_TRUE(qs::read_private_file(key_file("message.key", "message key").c_str(), &key, &why)) << why;
  ASSERT_TRUE(TovMsgSetEncryptKey(nullptr, key.data(), static_cast<T_INT4>(key.size())));
  T_IPC_MT mt = TipcMtLookupByNum(kSealedType);
  ASSERT_TRUE(TovMtSetEncryption(mt, 1));
  for (const char *to : {"/crypt/with", "/crypt/without"})
    ASSERT_TRUE(pub.publish(to, 7, "sealed marker text", kSealedType));
  // Without the sealing flag (the flag is per process: it is cleared around this read) the
  // subscriber holds the sealed form only.
  TovMtSetEncryption(mt, 0);
  T_IPC_MSG sealed = without.raw().next();
  ASSERT_NE(sealed, nullptr) << TutErrNumGet();
  EXPECT_TRUE(TovMsgIsEncrypted(sealed));
  std::vector<unsigned char> wire = qstest::wire_bytes(nullptr, sealed);
  EXPECT_EQ(std::string(wire.begin(), wire.end()).find("marker"), std::string::npos);
  T_STR sender = nullptr;
  ASSERT_TRUE(TipcMsgGetSender(sealed, &sender));
  EXPECT_STREQ(sender, "/crypt/pub");  // the server's stamp stays readable
  TipcMsgDestroy(sealed);
  TovMtSetEncryption(mt, 1);
  T_IPC_MSG plain = with_key.raw().next();
  ASSERT_NE(plain, nullptr) << TutErrNumGet();
  EXPECT_FALSE(TovMsgIsEncrypted(plain));
  ASSERT_TRUE(TipcMsgGetSender(plain, &sender));
  EXPECT_STREQ(sender, "/crypt/pub");
  EXPECT_EQ(qstest::msg_number(plain), 7);
  TipcMsgSetCurrent(plain, 1);
  T_STR text = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(plain, &text));
  EXPECT_STREQ(text, "sealed marker text");
  TipcMsgDestroy(plain);
}

TEST_F(SrvCryptTest, EncryptedClientsBothWaysThenOffAndAWrongKeyRefused) {
  ASSERT_TRUE(serve()) << server_->output();
  RelayFront front(server_->tcp_port());
  Client a(server_->tcp_port(), "/crypt/a", &front), b(server_->tcp_port(), "/crypt/b");
  ASSERT_TRUE(a.ok() && b.ok());
  // a with the server's pre-shared key, b without one.
  ASSERT_TRUE(TovSetEncryptionOn(a.conn(), const_cast<char *>(kPsk.data()), static_cast<T_INT4>(kPsk.size())));
  ASSERT_TRUE(TovSetEncryptionOn(b.conn(), nullptr, 0));
  a.relay()->clear_seen();
  for (T_INT4 n = 1; n <= 3; ++n) {
    ASSERT_TRUE(a.publish("/crypt/b", n, "marker from a"));
    ASSERT_TRUE(b.publish("/crypt/a", 10 + n, "marker from b"));
    EXPECT_EQ(b.next_number(), n);
    EXPECT_EQ(a.next_number(), 10 + n);
  }
  EXPECT_EQ(a.relay()->seen().find("marker"), std::string::npos);
  ASSERT_TRUE(TovSetEncryptionOff(a.conn()));
  ASSERT_TRUE(TovSetEncryptionOff(b.conn()));
  ASSERT_TRUE(a.publish("/crypt/b", 20, "plain again"));
  EXPECT_EQ(b.next_number(), 20);
  EXPECT_NE(a.relay()->seen().find("plain again"), std::string::npos);
  // A key the server does not hold: refused, the connection stays plain and usable.
  Client c(server_->tcp_port(), "/crypt/c");
  ASSERT_TRUE(c.ok());
  const std::string wrong = "not the server's key";
  EXPECT_FALSE(TovSetEncryptionOn(c.conn(), const_cast<char *>(wrong.data()), static_cast<T_INT4>(wrong.size())));
  EXPECT_FALSE(qs::ipc::crypt::conn_encrypted(c.conn()));
  ASSERT_TRUE(c.publish("/crypt/c", 30, "still plain"));
  EXPECT_EQ(c.next_number(), 30);
  EXPECT_TRUE(server_->wait_for_output("encryption refused, the peer's key is not known here")) << server_->output();
}

// Each damage, towards the server and towards the client, is refused with a warning at the end
// that read it, and nothing after it is delivered there.
TEST_F(SrvCryptTest, DamagedFramesAreRefusedAtEitherEnd) {
  ASSERT_TRUE(serve()) << server_->output();
  struct Case {
    const char *what;
    FrameRelay::Damage damage;
  } cases[] = {{"changed byte", FrameRelay::Damage::kFlip}, {"replayed", FrameRelay::Damage::kReplay},
               {"dropped", FrameRelay::Damage::kDrop},      {"cut", FrameRelay::Damage::kCut},
               {"plain after on", FrameRelay::Damage::kInjectPlain}};
  RelayFront front(server_->tcp_port());
  size_t k = 0;
  for (int direction : {0, 1}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (direction == 0 ? " towards the server" : " towards the client"));
      const std::string name = "/crypt/d" + std::to_string(k);
      const size_t warned = server_->occurrences("failed to decrypt");
      Client client(server_->tcp_port(), name, &front, k++);
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(TovSetEncryptionOn(client.conn(), nullptr, 0));
      T_IPC_MSG forged = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
      TipcMsgSetDest(forged, name.c_str());
      TipcMsgAppendInt4(forged, 99);
      TipcMsgAppendStr(forged, "forged");
      std::vector<unsigned char> plain = qstest::wire_bytes(nullptr, forged);
      TipcMsgDestroy(forged);
      client.relay()->arm(direction, c.damage, std::vector<uint8_t>(plain.begin(), plain.end()));
      qstest::OutputCapture out;
      // Two messages to itself: a dropped frame shows at the next one.
      ASSERT_TRUE(client.publish(name, 1, "one"));
      client.publish(name, 2, "two");
      if (direction == 0) {
        // The server refuses the frame and drops the client; the relay passes the end on.
        EXPECT_TRUE(client.raw().closed_by_server());
        EXPECT_TRUE(server_->wait_for_count("failed to decrypt", warned + 1)) << server_->output();
      } else {
        T_INT4 got = 0;
        std::vector<T_INT4> delivered;
        while ((got = client.next_number()) > 0) delivered.push_back(got);
        EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
        // Only a frame before the damage arrives (the first of a replayed pair).
        EXPECT_LE(delivered.size(), 1U);
        if (!delivered.empty()) {
          EXPECT_EQ(delivered[0], 1);
        }
        EXPECT_NE(out.text().find("refused"), std::string::npos) << out.text();
      }
      EXPECT_EQ(client.relay()->seen().find("forged"), std::string::npos);
    }
  }
}

// Bursts between encrypted clients through a server with writer threads: the server seals the
// frames waiting for a client when it writes them (five receivers' by the writer threads, one
// receiver's by the routing thread).  Every message arrives once, in the publisher's order, at
// each receiver.
void SrvCryptTest::expect_encrypted_bursts_whole(const std::vector<std::string> &options) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(serve(options)) << server_->output();
  Client pub(server_->tcp_port(), "/crypt/pub");
  std::vector<std::unique_ptr<Client>> subs;
  for (int i = 0; i < 5; ++i) subs.push_back(std::make_unique<Client>(server_->tcp_port(), "/crypt/s" + std::to_string(i)));
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(TovSetEncryptionOn(pub.conn(), nullptr, 0));
  for (auto &sub : subs) {
    ASSERT_TRUE(sub->ok());
    ASSERT_TRUE(TovSetEncryptionOn(sub->conn(), nullptr, 0));
  }
  constexpr T_INT4 kRounds = 300, kSingle = 1000;
  // The publisher sends without a flush per message, on a thread of its own (the server holds
  // it back while receivers lag): a round to each of the five receivers, then to the first alone.
  bool published = false;
  std::thread publisher([&] {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    bool ok = true;
    auto send = [&](const std::string &dest, T_INT4 n) {
      TipcMsgSetNumFields(m, 0);
      TipcMsgSetDest(m, dest.c_str());
      ok = ok && TipcMsgAppendInt4(m, n) && TipcMsgAppendStr(m, "burst marker") && TipcConnMsgSend(pub.conn(), m);
    };
    for (T_INT4 n = 0; n < kRounds; ++n)
      for (int i = 0; i < 5; ++i) send("/crypt/s" + std::to_string(i), n);
    for (T_INT4 n = kRounds; n < kRounds + kSingle; ++n) send("/crypt/s0", n);
    published = ok && TipcConnFlush(pub.conn());
    TipcMsgDestroy(m);
  });
  auto receive_all = [&] {
    for (T_INT4 n = 0; n < kRounds; ++n)
      for (auto &sub : subs)
        if (sub->next_number() != n) return n;
    for (T_INT4 n = kRounds; n < kRounds + kSingle; ++n)
      if (subs[0]->next_number() != n) return n;
    return T_INT4{-1};
  };
  EXPECT_EQ(receive_all(), -1) << "the first message missed, error " << TutErrNumGet();
  // Receivers gone, the server holds the publisher back no longer.
  subs.clear();
  publisher.join();
  EXPECT_TRUE(published);
}

TEST_F(SrvCryptTest, EncryptedBurstsArriveWholeAndInOrderWithWriterThreads) {
  expect_encrypted_bursts_whole({"setopt _server_writer_threads 3"});
}

// The same with reader threads: each client is received by a reader until its type-3 packet,
// then by the routing thread, which opens its frames; nothing is lost or reordered at the switch.
TEST_F(SrvCryptTest, EncryptedBurstsArriveWholeAndInOrderWithReaderThreads) {
  expect_encrypted_bursts_whole({"setopt _server_writer_threads 3", "setopt _server_reader_threads 3"});
}

// A publisher that sends `count` numbered messages to each of `dests` from a thread of its own,
// without a flush per message (the server holds it back while a receiver lags); joined by the
// destructor (which first shuts the publisher's socket when it has not finished, so that a test
// that failed does not wait for a publisher the server holds back).
class Burst {
 public:
  Burst(Client &pub, std::vector<std::string> dests, T_INT4 count, const std::string &text = "burst marker")
      : pub_(pub), thread_([&pub, dests = std::move(dests), count, text, this] {
          T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
          bool ok = true;
          for (T_INT4 n = 0; ok && n < count; ++n) {
            for (const std::string &dest : dests) {
              TipcMsgSetNumFields(m, 0);
              TipcMsgSetDest(m, dest.c_str());
              ok = ok && TipcMsgAppendInt4(m, n) && TipcMsgAppendStr(m, text.c_str()) && TipcConnMsgSend(pub.conn(), m);
            }
          }
          ok_ = ok && TipcConnFlush(pub.conn());
          TipcMsgDestroy(m);
          done_ = true;
        }) {}
  ~Burst() {
    T_INT4 fd = -1;
    if (!done_ && TipcConnGetSocket(pub_.conn(), &fd) && fd >= 0) shutdown(fd, SHUT_RDWR);
    join();
  }
  Burst(const Burst &) = delete;
  Burst &operator=(const Burst &) = delete;
  // Whether every message was sent.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  Client &pub_;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// With sealing threads, an encrypted receiver's output is sealed and written off the routing
// thread while the routing thread packs the next: long bursts to one receiver and to two (pinned
// to different threads), through a relay that sees no plaintext, arrive whole and in order.  The
// receivers fall behind, so flow control holds the publisher back and must let it go again when
// a sealing thread has drained them (the hold time limit is far beyond the test's deadline).
TEST_F(SrvCryptTest, BurstsSealedOffTheRoutingThreadArriveWholeAndInOrder) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(serve({"setopt _server_seal_threads 3", "setopt _server_client_hold_timeout 600"})) << server_->output();
  RelayFront front(server_->tcp_port());
  Client pub(server_->tcp_port(), "/crypt/pub"), s0(server_->tcp_port(), "/crypt/s0", &front),
      s1(server_->tcp_port(), "/crypt/s1");
  ASSERT_TRUE(pub.ok() && s0.ok() && s1.ok());
  for (Client *c : {&pub, &s0, &s1}) ASSERT_TRUE(TovSetEncryptionOn(c->conn(), nullptr, 0));
  s0.relay()->clear_seen();
  struct Case {
    const char *what;
    std::vector<Client *> receivers;
    T_INT4 count;
  } cases[] = {{"one receiver", {&s0}, 60000}, {"two receivers", {&s0, &s1}, 20000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> dests;
    for (Client *r : c.receivers) dests.push_back(r == &s0 ? "/crypt/s0" : "/crypt/s1");
    Burst burst(pub, dests, c.count);
    for (T_INT4 n = 0; n < c.count; ++n)
      for (Client *r : c.receivers) ASSERT_EQ(r->next_number(), n) << "error " << TutErrNumGet() << "\n" << server_->output();
    EXPECT_TRUE(burst.join());
  }
  EXPECT_EQ(s0.relay()->seen().find("burst marker"), std::string::npos);
  EXPECT_EQ(server_->occurrences("dropping client"), 0u) << server_->output();
}

// A receiver that reads nothing while a burst arrives: what its sealing thread holds counts as
// its output, so it passes the high-water mark and holds the publisher back (the server says so
// once the hold time limit has passed) instead of growing without bound; it then reads the
// whole burst in order.
TEST_F(SrvCryptTest, AnEncryptedReceiverThatDoesNotReadHoldsThePublisherBack) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(serve({"setopt _server_seal_threads 2", "setopt _server_client_high_water 100000",
                     "setopt _server_client_low_water 25000", "setopt _server_client_hold_timeout 0.5",
                     "setopt client_max_buffer 100000000", "setopt verbose true"}))
      << server_->output();
  Client pub(server_->tcp_port(), "/crypt/pub"), sub(server_->tcp_port(), "/crypt/slow");
  ASSERT_TRUE(pub.ok() && sub.ok());
  for (Client *c : {&pub, &sub}) ASSERT_TRUE(TovSetEncryptionOn(c->conn(), nullptr, 0));
  constexpr T_INT4 kCount = 100000;
  Burst burst(pub, {"/crypt/slow"}, kCount);
  EXPECT_TRUE(server_->wait_for_output("Client </crypt/slow> has not taken its output for", 60.0)) << server_->output();
  for (T_INT4 n = 0; n < kCount; ++n) ASSERT_EQ(sub.next_number(), n) << "error " << TutErrNumGet();
  EXPECT_TRUE(burst.join());
  EXPECT_EQ(server_->occurrences("dropping client"), 0u) << server_->output();
}

// New keys, or encryption switched off, asked for by a receiver in the middle of a burst to it:
// what the sealing thread holds is sealed under the old keys before the keys change, so every
// message still opens and arrives once, in order.
TEST_F(SrvCryptTest, AKeyChangeInTheMiddleOfABurstKeepsEveryMessage) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(serve({"setopt _server_seal_threads 2", "setopt _server_client_hold_timeout 600"})) << server_->output();
  struct Case {
    const char *what;
    bool off;
  } cases[] = {{"new keys", false}, {"switched off", true}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "/crypt/rekey" + std::to_string(k++);
    Client pub(server_->tcp_port(), name + "pub"), sub(server_->tcp_port(), name);
    ASSERT_TRUE(pub.ok() && sub.ok());
    for (Client *cl : {&pub, &sub}) ASSERT_TRUE(TovSetEncryptionOn(cl->conn(), nullptr, 0));
    constexpr T_INT4 kCount = 60000, kChangeAt = 5000;
    Burst burst(pub, {name}, kCount);
    for (T_INT4 n = 0; n < kChangeAt; ++n) ASSERT_EQ(sub.next_number(), n) << "error " << TutErrNumGet();
    // The answer is searched for among the frames of the burst, which are queued meanwhile.
    ASSERT_TRUE(c.off ? TovSetEncryptionOff(sub.conn()) : TovSetEncryptionOn(sub.conn(), nullptr, 0)) << TutErrNumGet();
    EXPECT_EQ(qs::ipc::crypt::conn_encrypted(sub.conn()), !c.off);
    for (T_INT4 n = kChangeAt; n < kCount; ++n)
      ASSERT_EQ(sub.next_number(), n) << "error " << TutErrNumGet() << "\n" << server_->output();
    EXPECT_TRUE(burst.join());
  }
  EXPECT_EQ(server_->occurrences("refused"), 0u) << server_->output();
}

// A receiver that goes away in the middle of a burst (its socket closed while its sealing thread
// writes to it): the server drops it alone, the other receiver still gets every message in order
// and the server keeps serving.
TEST_F(SrvCryptTest, AReceiverGoneInTheMiddleOfABurstIsDroppedAlone) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(serve({"setopt _server_seal_threads 3", "setopt _server_client_hold_timeout 600"})) << server_->output();
  Client pub(server_->tcp_port(), "/crypt/pub"), stays(server_->tcp_port(), "/crypt/stays");
  auto goes = std::make_unique<Client>(server_->tcp_port(), "/crypt/goes");
  ASSERT_TRUE(pub.ok() && stays.ok() && goes->ok());
  for (Client *c : {&pub, &stays, goes.get()}) ASSERT_TRUE(TovSetEncryptionOn(c->conn(), nullptr, 0));
  constexpr T_INT4 kCount = 60000, kGoneAt = 2000;
  Burst burst(pub, {"/crypt/stays", "/crypt/goes"}, kCount);
  for (T_INT4 n = 0; n < kCount; ++n) {
    ASSERT_EQ(stays.next_number(), n) << "error " << TutErrNumGet() << "\n" << server_->output();
    if (goes != nullptr) {
      ASSERT_EQ(goes->next_number(), n);
      if (n == kGoneAt) goes.reset();
    }
  }
  EXPECT_TRUE(burst.join());
  // Still serving: a new encrypted client reaches itself.
  Client late(server_->tcp_port(), "/crypt/late");
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(TovSetEncryptionOn(late.conn(), nullptr, 0));
  ASSERT_TRUE(late.publish("/crypt/late", 7, "after"));
  EXPECT_EQ(late.next_number(), 7);
  EXPECT_EQ(server_->wait_exit(0.0), -1) << server_->output();
}

// An encrypted session that turns warm keeps its buffered messages plain in memory only; on the
// new link it is switched on again with the same key before they go out (each once, none in
// clear on the wire); a server that cannot switch it on fails the reconnection and the
// messages stay buffered.
TEST_F(SrvCryptTest, AnEncryptedSessionIsSwitchedOnAgainWhenItReconnects) {
  ASSERT_TRUE(serve()) << server_->output();
  srvtest::ServerProcess keyless(path("keyless"));
  ASSERT_TRUE(keyless.serve()) << keyless.output();
  RelayFront front(server_->tcp_port());
  Client b(server_->tcp_port(), "/crypt/b");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(front.port()), "/crypt/s"));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrNumGet();
  ASSERT_TRUE(TovSetEncryptionOn(TipcSrvGetConn(), const_cast<char *>(kPsk.data()), static_cast<T_INT4>(kPsk.size())));
  // While warm there is no link to flush.
  auto send = [](T_INT4 n, const char *text, bool flush = true) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, "/crypt/b");
    TipcMsgAppendInt4(m, n);
    TipcMsgAppendStr(m, text);
    bool ok = TipcSrvMsgSend(m, T_TRUE) && (!flush || TipcSrvFlush());
    TipcMsgDestroy(m);
    return ok;
  };
  ASSERT_TRUE(send(1, "marker while on"));
  EXPECT_EQ(b.next_number(), 1);

  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN warm = TipcSrvGetWarmConn();
  ASSERT_NE(warm, nullptr);
  EXPECT_FALSE(qs::ipc::crypt::conn_encrypted(warm));
  for (T_INT4 n = 2; n <= 4; ++n) ASSERT_TRUE(send(n, "marker while warm", false));
  auto buffered = [&] {
    return qstest::occurrences(std::string(static_cast<char *>(warm->write_buf.data), warm->write_buf.size),
                               "marker while warm");
  };
  // The warm buffer holds plain frames (no keys of an ended link).
  EXPECT_EQ(buffered(), 3U);

  // A server without the key refuses: the reconnection fails, the messages stay.
  front.set_target(keyless.tcp_port());
  EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  ASSERT_EQ(TipcSrvGetWarmConn(), warm);
  EXPECT_EQ(buffered(), 3U);
  EXPECT_TRUE(keyless.wait_for_output("encryption refused, the peer's key is not known here")) << keyless.output();
  FrameRelay *refused = front.relay(1);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->seen().find("marker"), std::string::npos);

  // The server with the key: on again first, then the buffered messages, each once.
  front.set_target(server_->tcp_port());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrNumGet();
  EXPECT_TRUE(qs::ipc::crypt::conn_encrypted(TipcSrvGetConn()));
  ASSERT_TRUE(send(5, "marker after"));
  for (T_INT4 n = 2; n <= 5; ++n) EXPECT_EQ(b.next_number(), n);
  FrameRelay *again = front.relay(2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->seen().find("marker"), std::string::npos);
  EXPECT_EQ(front.relay(0)->seen().find("marker"), std::string::npos);
}

TEST_F(SrvCryptTest, AServerWithAnUnsafeKeyFileDoesNotStart) {
  struct Case {
    const char *what;
    mode_t mode;
    const char *reason;
  } cases[] = {{"readable by others", 0644, "others may read or write it"}, {"missing", 0, "it cannot be opened"}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = key_file("bad" + std::to_string(k) + ".key", kPsk, c.mode == 0 ? 0600 : c.mode);
    if (c.mode == 0) unlink(file.c_str());
    srvtest::ServerProcess server(path("bad" + std::to_string(++k)));
    EXPECT_FALSE(server.serve({"setopt encryption_key_files " + file}));
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_NE(server.output().find(c.reason), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("QSserver cannot be started."), std::string::npos);
  }
}

}  // namespace
