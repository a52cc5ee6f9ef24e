// Logins end to end against the real broker: login and logoff with plain and hashed entries,
// the group's second process, a new login after the broker was killed and started again,
// certificates and their create rules, verification by another client, what a client without
// a login gets, and no password in any output, debug file or message log of the broker, nor
// in its memory once checked.
#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "brkproc.h"
#include "ipctest.h"
#include "login/login_internal.h"
#include "peer.h"

namespace {

namespace login = qs::ipc::login;
using brktest::ask;
using brktest::BrokerProcess;

std::vector<uint8_t> cert_bytes(T_OVM_CERTIFICATE cert) {
  if (cert == nullptr) return {};
  auto *p = static_cast<uint8_t *>(cert->certificate);
  return {p, p + cert->length};
}

std::string hex(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The strings of a reply, joined by blanks.
std::string strings_of(T_IPC_MSG msg) {
  std::string out;
  T_INT4 n = 0;
  TipcMsgGetNumFields(msg, &n);
  TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < n; ++i) {
    T_IPC_FT ft = T_IPC_FT_INVALID;
    TipcMsgNextType(msg, &ft);
    T_STR s = nullptr;
    if (ft == T_IPC_FT_STR && TipcMsgNextStr(msg, &s)) out += (out.empty() ? "" : " ") + std::string(s);
    else TipcMsgSetCurrent(msg, i + 1);
  }
  return out;
}

// What a scan of another process's memory found: which of the texts it holds, or why it could
// not be read.
struct MemoryScan {
  std::string refused;  // set when the memory could not be read
  std::vector<std::string> found;
  size_t bytes = 0;
};

// Reads every readable mapping of the process (through /proc/<pid>/maps and /proc/<pid>/mem,
// which a parent may do for its child) and looks for each text in it.  Mappings of more than
// 1 GB are reserved address space of the sanitizers, not the heap or stacks, and are skipped.
MemoryScan scan_memory(pid_t pid, const std::vector<std::string> &texts) {
  MemoryScan scan;
  const std::string base = "/proc/" + std::to_string(pid);
  const int fd = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    scan.refused = "cannot open " + base + "/mem: " + std::strerror(errno);
    return scan;
  }
  std::ifstream maps(base + "/maps");
  std::vector<bool> seen(texts.size(), false);
  size_t longest = 0;
  for (const std::string &t : texts) longest = std::max(longest, t.size());
  std::vector<char> chunk;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    if (to - from > (1ul << 30)) continue;
    // In pieces that overlap by the longest text, so that none is missed at a boundary.
    constexpr size_t kPiece = 1 << 20;
    for (unsigned long at = from; at < to;) {
      const size_t want = std::min<size_t>(kPiece + longest, to - at);
      chunk.resize(want);
      const ssize_t n = pread(fd, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      scan.bytes += static_cast<size_t>(n);
      const std::string_view view(chunk.data(), static_cast<size_t>(n));
      for (size_t i = 0; i < texts.size(); ++i)
        if (!seen[i] && view.find(texts[i]) != std::string_view::npos) seen[i] = true;
      if (static_cast<size_t>(n) < want) break;
      at += kPiece;
    }
  }
  close(fd);
  if (scan.bytes == 0) scan.refused = "nothing of " + base + "/mem could be read";
  for (size_t i = 0; i < texts.size(); ++i)
    if (seen[i]) scan.found.push_back(texts[i]);
  return scan;
}

// The public key of the broker's answer to a key offer, made of a fresh pair, on the connection
// (empty when none came in the expected form).
std::vector<uint8_t> answer_key(T_IPC_CONN conn) {
  qs::ipc::crypt::X25519Key own;
  if (conn == nullptr || !own.generate() || !qs::ipc::login_key_offer_send(conn, own)) return {};
  T_IPC_MSG answer = TipcConnMsgSearchType(conn, 20.0, TipcMtLookupByNum(T_MT_LOGIN_RESPONSE));
  if (answer == nullptr) return {};
  T_INT4 form = 0, size = 0;
  T_PTR data = nullptr;
  std::vector<uint8_t> key;
  if (TipcMsgSetCurrent(answer, 0) && TipcMsgNextInt4(answer, &form) && form == qs::ipc::kLoginKeyForm &&
      TipcMsgNextBinary(answer, &data, &size) && size > 0)
    key.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
  TipcMsgDestroy(answer);
  return key;
}

class BrokerLoginTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    broker_ = std::make_unique<BrokerProcess>(path("broker"), TutGetSocketDir());
    broker_->write_passwords(
        {"alice:pw a", "bob:" + brktest::make_hash("$y$", "pw b"), "carol:" + brktest::make_hash("$6$", "pw c")});
    brktest::broker_client_options(broker_->tcp_link(), "_login_client", path("qshome"));
  }
  void TearDown() override {
    login::login_data().clear();
    T_OVM_CERTIFICATE *cert = login::login_certificate();
    if (*cert != nullptr) TovCertificateDestroy(*cert);
    *cert = nullptr;
    TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
    ovMsgFileDestroyCredentials(T_TRUE);
    broker_.reset();
    IpcTest::TearDown();
  }
  BrokerProcess &broker() { return *broker_; }
  srvtest::ServerProcess &proc() { return broker_->proc(); }
  bool start_client(qstest::PeerProcess &client) { return brktest::start_login_client(client, broker().tcp_link()); }
  std::unique_ptr<BrokerProcess> broker_;
};

// Plain, yescrypt and SHA-512 entries log in and off; a wrong password and an unknown user are
// refused, and the broker traces user names only.
TEST_F(BrokerLoginTest, LoginAndLogoffForEveryFormOfEntry) {
  ASSERT_TRUE(broker().serve());
  struct Case {
    const char *user, *passwd;
    bool ok;
  } cases[] = {{"alice", "pw a", true}, {"bob", "pw b", true},  {"carol", "pw c", true},
               {"alice", "pw b", false}, {"dave", "pw a", false}, {"Alice", "pw a", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.passwd);
    const size_t before = proc().occurrences("Request Succeded.\n");
    EXPECT_EQ(TovLoginCreate(c.user, c.passwd, nullptr, nullptr) == T_TRUE, c.ok);
    EXPECT_EQ(TovIsLoggedIn() == T_TRUE, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(proc().wait_for_output("Request denied.\n"));
      login::login_data().clear();
      TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
      continue;
    }
    EXPECT_TRUE(proc().wait_for_count("Request Succeded.\n", before + 1));
    EXPECT_NE(proc().output().find(std::string("\tUser: ") + c.user + " ("), std::string::npos);
    EXPECT_EQ(cert_bytes(*login::login_certificate()).size(), 32u);
    EXPECT_TRUE(TovLoginDestroy());
    EXPECT_TRUE(proc().wait_for_output("has logged off from broker.\n"));
    EXPECT_FALSE(TovIsLoggedIn());
  }
  // The plain entry was warned about, once; the broker's clients send no load-balancing flags
  // and are not warned for it.
  EXPECT_EQ(proc().occurrences("holds passwords in clear"), 1u) << proc().output();
  EXPECT_EQ(proc().output().find("load balancing"), std::string::npos) << proc().output();
}

// The group's second process logs in from the credentials file; after the broker was killed
// and started again, the next read meets the lost link and the process logs in anew with a new
// login certificate.
TEST_F(BrokerLoginTest, SecondProcessAndNewLoginAfterTheBrokerCameBack) {
  ASSERT_TRUE(broker().serve());
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  const std::vector<uint8_t> first = cert_bytes(*login::login_certificate());
  qstest::PeerProcess second;
  ASSERT_TRUE(start_client(second));
  EXPECT_EQ(ask(second, "loggedin"), "loggedin 1");
  EXPECT_EQ(ask(second, "user"), "user alice");
  EXPECT_TRUE(proc().wait_for_count("Request Succeded.\n", 2));

  proc().kill_now();
  ASSERT_TRUE(proc().start());
  ASSERT_TRUE(proc().wait_for_count(brktest::kStarted, 2));
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcBrkRead(20.0));
  }
  EXPECT_TRUE(proc().wait_for_count("Request Succeded.\n", 3));
  EXPECT_TRUE(login::logged_in());
  const std::vector<uint8_t> again = cert_bytes(*login::login_certificate());
  EXPECT_EQ(again.size(), 32u);
  EXPECT_NE(again, first);
}

// Certificates: made only under ids that name the login's user, fetched by any logged-in user,
// the same bytes while they live; a message sealed by one client verified by another.
TEST_F(BrokerLoginTest, CertificatesFollowTheCreateRulesAndVerifyBetweenClients) {
  ASSERT_TRUE(broker().serve());
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  const std::string pid = std::to_string(getpid());
  const std::string own = pid + "/alice/news/1", others = pid + "/bob/news/1", unknown = pid + "/alice/never/0";
  struct Case {
    std::string id;
    T_INT4 create;
    bool found;
  } cases[] = {{unknown, 0, false}, {others, 1, false}, {own, 1, true}, {own, 0, true}, {own, 1, true}};
  std::vector<uint8_t> bytes;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.create));
    T_OVM_CERTIFICATE cert = login::fetch_certificate(c.id.c_str(), c.create, 20.0);
    EXPECT_EQ(cert != nullptr, c.found);
    if (cert == nullptr) continue;
    EXPECT_EQ(cert->length, 32);
    if (bytes.empty()) bytes = cert_bytes(cert);
    EXPECT_EQ(cert_bytes(cert), bytes);
    TovCertificateDestroy(cert);
  }

  qstest::PeerProcess bob;
  ASSERT_TRUE(start_client(bob));
  ASSERT_EQ(ask(bob, "login bob pw b"), "login 1");
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, "news");
  TipcMsgAppendStr(m, "hello");
  T_IPC_MSG auth = TovMsgCreateAuthentication(m);
  TipcMsgDestroy(m);
  ASSERT_NE(auth, nullptr);
  const std::string file = path("auth.msg");
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(file.c_str(), T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
  ASSERT_NE(mf, nullptr);
  ASSERT_TRUE(TipcMsgFileWrite(mf, auth));
  TipcMsgFileDestroy(mf);
  TipcMsgDestroy(auth);
  EXPECT_EQ(ask(bob, "verify " + file), "verify 1 hello");
}

// A second login request on a connection that has a login (the library never sends one; a
// hostile or faulty client may): refused, and the first login ends with it, so neither user's
// certificate serves on that connection afterwards.
TEST_F(BrokerLoginTest, TwoLoginsOnOneConnection) {
  ASSERT_TRUE(broker().serve());
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  const std::string own = std::to_string(getpid()) + "/alice/news/1";
  T_OVM_CERTIFICATE cert = login::fetch_certificate(own.c_str(), 1, 20.0);
  ASSERT_NE(cert, nullptr);
  TovCertificateDestroy(cert);

  login::LoginData bob;
  bob.user = "bob";
  bob.passwd = "pw b";
  bob.has_user = bob.has_passwd = true;
  T_IPC_MSG request = login::build_login_request(bob, false);
  bob.clear();
  ASSERT_NE(request, nullptr);
  T_OVM_CERTIFICATE key = TovInternalKeyCreate(TipcBrkGetConn());
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(TovBrkMsgSend(request, &key));
  TipcMsgDestroy(request);
  T_IPC_MSG reply = nullptr;
  EXPECT_EQ(login::receive_reply(20.0, T_MT_LOGIN_RESPONSE, key, false, &reply), login::ReplyKind::kSealed);
  TovCertificateDestroy(key);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(strings_of(reply), "FAILED Authorization check failed.");
  TipcMsgDestroy(reply);
  EXPECT_TRUE(proc().wait_for_output("Login connection for login <bob> already exist.\n")) << proc().output();
  EXPECT_TRUE(proc().wait_for_output("Destroying user <alice>.\n")) << proc().output();

  // The first login is gone: a request sealed with its certificate gets the answer in clear of
  // a client without a login.
  T_IPC_MSG req = TipcMsgCreate(TipcMtLookupByNum(T_MT_CERTIFICATE_REQUEST));
  TipcMsgAppendInt4(req, 1);
  TipcMsgAppendStr(req, "alice");
  TipcMsgAppendStr(req, own.c_str());
  TipcMsgAppendInt4(req, 0);
  ASSERT_TRUE(TovBrkMsgSend(req, login::login_certificate()));
  TipcMsgDestroy(req);
  EXPECT_EQ(login::receive_reply(20.0, T_MT_CERTIFICATE_RESPONSE, *login::login_certificate(), true, &reply),
            login::ReplyKind::kRefusal);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(strings_of(reply), "FAILURE User does not have any credentials registered withthe broker.");
  TipcMsgDestroy(reply);
}

// Every key offer is answered with a key pair of its own: the one made at start-up, the ones
// made once a client has left, and those made while an offer waits (a second offer on one
// connection) each answer one offer; logins in between take theirs too.
TEST_F(BrokerLoginTest, EachKeyAnswerComesFromAPairOfItsOwn) {
  ASSERT_TRUE(broker().serve());
  std::vector<std::vector<uint8_t>> answers;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_FULL));
    answers.push_back(answer_key(TipcBrkGetConn()));
    answers.push_back(answer_key(TipcBrkGetConn()));
    const size_t closed = proc().occurrences("Closing connection to client");
    ASSERT_TRUE(TipcBrkDestroy(T_IPC_SRV_CONN_NONE));
    ASSERT_TRUE(proc().wait_for_count("Closing connection to client", closed + 1)) << proc().output();
    ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
    ASSERT_TRUE(TovLoginDestroy());
    ASSERT_TRUE(proc().wait_for_count("Closing connection to client", closed + 2)) << proc().output();
  }
  std::set<std::string> distinct;
  for (const auto &key : answers) {
    EXPECT_EQ(key.size(), qs::ipc::kLoginKeySize);
    distinct.insert(std::string(key.begin(), key.end()));
  }
  EXPECT_EQ(distinct.size(), answers.size());
}

// A client without a login: a certificate request gets the unsealed failure, a logoff no
// answer, a login request that is neither a key offer nor sealed with an agreed key nothing;
// what the broker does not handle is dropped and the broker serves on.
TEST_F(BrokerLoginTest, WhatAClientWithoutALoginGets) {
  ASSERT_TRUE(broker().serve());
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_FULL));
  auto send = [](T_INT4 type, std::initializer_list<const char *> strs, T_INT4 flag) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetDest(m, "_broker");
    TipcMsgAppendInt4(m, 1);
    for (const char *s : strs) TipcMsgAppendStr(m, s);
    if (flag >= 0) TipcMsgAppendInt4(m, flag);
    EXPECT_TRUE(TipcBrkMsgSend(m, T_TRUE));
    EXPECT_TRUE(TipcBrkFlush());
    TipcMsgDestroy(m);
  };
  send(T_MT_CERTIFICATE_REQUEST, {"alice", "1/alice/x/0"}, 1);
  T_IPC_MSG reply = TipcBrkMsgSearchType(20.0, TipcMtLookupByNum(T_MT_CERTIFICATE_RESPONSE));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(strings_of(reply), "FAILURE User does not have any credentials registered withthe broker.");
  EXPECT_FALSE(TovMsgIsEncrypted(reply));
  TipcMsgDestroy(reply);

  send(T_MT_LOGOFF_REQUEST, {"alice"}, -1);
  EXPECT_TRUE(proc().wait_for_output("is not logged in. Logoff request failed.\n"));
  send(T_MT_LOGIN_REQUEST, {"alice"}, 1);
  send(T_MT_STRING_DATA, {"published"}, -1);
  // Answered only what was asked last: the broker serves on and replies to nothing else.
  send(T_MT_CERTIFICATE_REQUEST, {"alice", "1/alice/x/0"}, 0);
  reply = TipcBrkMsgSearchType(20.0, TipcMtLookupByNum(T_MT_CERTIFICATE_RESPONSE));
  ASSERT_NE(reply, nullptr);
  TipcMsgDestroy(reply);
  EXPECT_EQ(TipcBrkMsgSearchType(0.2, TipcMtLookupByNum(T_MT_LOGIN_RESPONSE)), nullptr);
  EXPECT_EQ(TipcBrkMsgSearchType(0.2, TipcMtLookupByNum(T_MT_LOGOFF_RESPONSE)), nullptr);
}

// Logins, refused ones and certificates leave no password in the broker's output, its debug
// file or its log of what clients sent, neither as text nor in hex.
TEST_F(BrokerLoginTest, NoPasswordInAnyOutputOrLog) {
  const std::string secret = "S3cret-Word";
  broker().write_passwords({"erin:" + secret});
  const std::string log = path("broker/in.log");
  ASSERT_TRUE(broker().serve({"setopt log_in_client " + log}));
  ASSERT_TRUE(TovLoginCreate("erin", secret.c_str(), nullptr, nullptr));
  ASSERT_TRUE(login::fetch_certificate((std::to_string(getpid()) + "/erin/a/1").c_str(), 1, 20.0) != nullptr);
  ASSERT_TRUE(TovLoginDestroy());
  login::login_data().clear();
  EXPECT_FALSE(TovLoginCreate("erin", (secret + "x").c_str(), nullptr, nullptr));
  ASSERT_TRUE(proc().wait_for_output("Request denied.\n"));
  proc().stop();
  std::vector<std::string> texts = {proc().output(), read_file(log)};
  for (const auto &entry : std::filesystem::directory_iterator(TutGetSocketDir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("brk_", 0) == 0) texts.push_back(read_file(entry.path().string()));
  }
  EXPECT_GE(texts.size(), 2u);
  for (const std::string &t : texts) {
    EXPECT_EQ(t.find(secret), std::string::npos);
    EXPECT_EQ(t.find(hex(secret)), std::string::npos);
  }
  EXPECT_NE(texts[0].find("\tUser: erin (4)"), std::string::npos);
}

// Once checked, a password is gone from the broker's memory: after a login with a plain entry
// and its logoff, a refused login, and a login with a hashed entry that stays, none of the
// passwords is found in any readable mapping of the broker, neither as text nor in hex.  The
// allocator writes its own words over the first bytes of a freed block, so a copy left behind
// in freed memory is looked for by the passwords' last bytes (each password is long and its end
// distinctive).
TEST_F(BrokerLoginTest, NoPasswordInTheBrokersMemoryAfterTheCheck) {
  const std::string plain = "pw-of-a-plain-entry-ends-Pl41nProbe7631",
                    hashed = "pw-of-a-hashed-entry-ends-H45hProbe2954",
                    wrong = "pw-of-a-refused-login-ends-Wr0ngProb8817";
  broker().write_passwords({"gina:" + plain, "frank:" + brktest::make_hash("$6$", hashed)});
  ASSERT_TRUE(broker().serve());
  ASSERT_TRUE(TovLoginCreate("gina", plain.c_str(), nullptr, nullptr));
  ASSERT_TRUE(TovLoginDestroy());
  login::login_data().clear();
  EXPECT_FALSE(TovLoginCreate("frank", wrong.c_str(), nullptr, nullptr));
  ASSERT_TRUE(proc().wait_for_output("Request denied.\n"));
  login::login_data().clear();
  ASSERT_TRUE(TovLoginCreate("frank", hashed.c_str(), nullptr, nullptr));
  T_OVM_CERTIFICATE cert = login::fetch_certificate((std::to_string(getpid()) + "/frank/a/1").c_str(), 1, 20.0);
  ASSERT_NE(cert, nullptr);
  TovCertificateDestroy(cert);
  ASSERT_TRUE(proc().wait_for_output("\tCreate: TRUE\n"));

  std::vector<std::string> texts;
  for (const std::string &p : {plain, hashed, wrong}) {
    texts.push_back(p.substr(p.size() - 20));
    texts.push_back(hex(p.substr(p.size() - 16)));
  }
  const MemoryScan scan = scan_memory(proc().pid(), texts);
  if (!scan.refused.empty()) GTEST_SKIP() << "the broker's memory cannot be read here: " << scan.refused;
  EXPECT_TRUE(scan.found.empty()) << "found in the broker's memory: " << ::testing::PrintToString(scan.found);
  // The scan sees what the broker holds: the user it traced is there.
  EXPECT_EQ(scan_memory(proc().pid(), {"frank"}).found.size(), 1u);
}

}  // namespace
