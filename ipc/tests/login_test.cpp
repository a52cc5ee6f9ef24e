// The login to the broker end to end against the real broker on loopback (its trace lines
// say what it did): login and logoff with the group's credentials file, a second process of the
// group logged in from the file, the session set full, certificates fetched and verified by
// another client, and no login secret in options or output.  The faults only the stand-in broker
// injects (a dropped link, no answer, changed or replayed bytes, an unsealed SUCCESS) run against
// it: the new login after the link drops, the sealed traffic and the exchanges the login refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connpair.h"
#include "fakebrk.h"
#include "loginclient.h"
#include "ipctest.h"
#include "login/login_internal.h"
#include "mon/mon_internal.h"
#include "peer.h"
#include "srv_internal.h"

namespace {

namespace login = qs::ipc::login;
using qstest::OutputCapture;

using qstest::ask;
using qstest::brk_status;
using qstest::FakeBroker;

bool file_exists(const char *path) {
  struct stat st {};
  return path != nullptr && lstat(path, &st) == 0;
}

T_INT4 file_writer() {
  T_INT4 pid = -1;
  return ovMsgFileGetPid(&pid) ? pid : -1;
}

std::vector<uint8_t> cert_bytes(T_OVM_CERTIFICATE cert) {
  if (cert == nullptr) return {};
  auto *p = static_cast<uint8_t *>(cert->certificate);
  return {p, p + cert->length};
}

T_IPC_MSG request(T_INT4 type, std::initializer_list<const char *> strs, T_INT4 flag = -1) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgAppendInt4(m, 1);
  for (const char *s : strs) TipcMsgAppendStr(m, s);
  if (flag >= 0) TipcMsgAppendInt4(m, flag);
  return m;
}

// The texts of a reply and the lengths of its binary fields ("SUCCESS <32>", "FAILURE why").
std::string status_of(T_IPC_MSG reply) {
  if (reply == nullptr) return "none";
  std::string out;
  T_INT4 n = 0;
  TipcMsgGetNumFields(reply, &n);
  TipcMsgSetCurrent(reply, 0);
  for (T_INT4 i = 0; i < n; ++i) {
    T_IPC_FT ft = T_IPC_FT_INVALID;
    TipcMsgNextType(reply, &ft);
    T_STR s = nullptr;
    T_PTR data = nullptr;
    T_INT4 len = 0, i4 = 0;
    T_REAL8 r8 = 0.0;
    std::string part;
    if (ft == T_IPC_FT_STR && TipcMsgNextStr(reply, &s)) part = s;
    else if (ft == T_IPC_FT_BINARY && TipcMsgNextBinary(reply, &data, &len)) part = "<" + std::to_string(len) + ">";
    else if (ft == T_IPC_FT_INT4) TipcMsgNextInt4(reply, &i4);
    else if (ft == T_IPC_FT_REAL8) TipcMsgNextReal8(reply, &r8);
    if (!part.empty()) out += (out.empty() ? "" : " ") + part;
  }
  return out;
}

class LoginTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    qstest::broker_client_setup(path("qshome"), "_login_client");
    qstest::set_num_option("server_read_timeout", 20.0);
  }
  void TearDown() override {
    reset_login();
    broker_.reset();
    IpcTest::TearDown();
  }
  // Forgets every login of this process (a broker that lost it no longer answers a logoff).
  static void reset_login() {
    login::login_data().clear();
    T_OVM_CERTIFICATE *cert = login::login_certificate();
    if (*cert != nullptr) TovCertificateDestroy(*cert);
    *cert = nullptr;
    TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
    ovMsgFileDestroyCredentials(T_TRUE);
  }
  FakeBroker &broker() { return *broker_; }
  // The real broker (or the stand-in, for its faults), knowing alice and bob.
  bool start_broker(const std::vector<std::string> &extra = {}, FakeBroker::Program program = FakeBroker::kBroker) {
    if (broker_ == nullptr)
      broker_ = std::make_unique<FakeBroker>(dir(), std::vector<std::string>{"alice:pw a", "bob:pw b"}, program);
    if (!broker().start(extra)) return false;
    TutCommandParseStr(("setopt broker_names start_never:" + broker().tcp_link()).c_str());
    return true;
  }
  bool start_client(qstest::PeerProcess &client) { return qstest::start_login_client(client, broker().tcp_link()); }
  // The real broker's trace of a login of the user that it granted (or refused).
  bool granted(const std::string &user, bool ok = true) {
    return broker().expect("\tUser: " + user + " (" + std::to_string(user.size()) + ")") &&
           broker().expect(ok ? "Request Succeded." : "Request denied.");
  }
  bool logged_off() { return broker().expect_ending(" has logged off from broker."); }
  // Its trace of a certificate request of an id.
  bool certificate_asked(const std::string &id, bool create) {
    return broker().expect("\tMsgId: " + id + " (" + std::to_string(id.size()) + ")") &&
           broker().expect(create ? "\tCreate: TRUE" : "\tCreate: FALSE");
  }

  std::unique_ptr<FakeBroker> broker_;
};

// Login and logoff: the first login of the group writes the credentials file; a second login
// is refused while logged in and changes nothing; logoff wipes the login data and removes the
// file its writer made.
TEST_F(LoginTest, LoginAndLogoffWriteTheGroupsFileOnceAndItsWriterRemovesIt) {
  ASSERT_TRUE(start_broker());
  EXPECT_EQ(TovAuthGetMethod(), 1);
  EXPECT_FALSE(TovIsLoggedIn());
  EXPECT_FALSE(TovLoginCreate(nullptr, "pw a", nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovLoginReconnect(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovIdentitySetRole("none yet"));

  T_IPC_MSG data = qstest::test_msg(7);
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", "reader", data));
  TipcMsgDestroy(data);
  EXPECT_TRUE(granted("alice"));
  EXPECT_TRUE(TovIsLoggedIn());
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_FULL);
  const char *file = TovIdentityGetFileName();
  ASSERT_NE(file, nullptr);
  const std::string path = file;
  ASSERT_TRUE(file_exists(path.c_str()));
  EXPECT_EQ(file_writer(), getpid());
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(cert_bytes(*login::login_certificate()).size(), 32u);

  // Logged in: another login is refused and leaves data and connection as they are.
  T_IPC_CONN conn = TipcBrkGetConn();
  EXPECT_FALSE(TovLoginCreate("bob", "pw b", nullptr, nullptr));
  EXPECT_EQ(login::login_data().user, "alice");
  EXPECT_EQ(TipcBrkGetConn(), conn);
  EXPECT_TRUE(TovIdentitySetRole("writer"));
  EXPECT_EQ(login::login_data().role, "writer");
  EXPECT_TRUE(TovIdentitySetUserData(nullptr));
  EXPECT_EQ(login::login_data().user_data, nullptr);

  ASSERT_TRUE(TovLoginDestroy());
  EXPECT_TRUE(logged_off());
  EXPECT_FALSE(login::logged_in());
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_NONE);
  EXPECT_FALSE(login::login_data().has_passwd);
  EXPECT_TRUE(login::login_data().passwd.empty());
  EXPECT_EQ(*login::login_certificate(), nullptr);
  EXPECT_FALSE(file_exists(path.c_str()));
  EXPECT_FALSE(TovLoginDestroy());
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovIsLoggedIn());
}

// A logoff the broker does not answer leaves the process logged in, its data and its file kept.
TEST_F(LoginTest, ALogoffWithoutAnAnswerLeavesTheProcessLoggedIn) {
  ASSERT_TRUE(start_broker({}, FakeBroker::kStandIn));
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  EXPECT_TRUE(broker().expect("login 1 alice ok"));
  const std::string path = TovIdentityGetFileName();
  ASSERT_TRUE(file_exists(path.c_str()));
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 0.5));
  ASSERT_TRUE(broker().command("silent"));
  EXPECT_FALSE(TovLoginDestroy());
  EXPECT_TRUE(broker().expect("logoff 1 alice"));
  EXPECT_TRUE(login::logged_in());
  EXPECT_EQ(login::login_data().passwd, "pw a");
  EXPECT_TRUE(file_exists(path.c_str()));
}

// Another process of the group counts as logged in through the credentials file: it logs in
// with its data without being given any, a login of its own with other data leaves the file,
// and so does its logoff (it did not write it).  A file the broker refuses is removed; one that
// got no answer stays.
TEST_F(LoginTest, ASecondProcessOfTheGroupLogsInFromTheFile) {
  ASSERT_TRUE(start_broker());
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(granted("alice"));
  const std::string path = TovIdentityGetFileName();
  ASSERT_EQ(file_writer(), getpid());

  qstest::PeerProcess second;
  ASSERT_TRUE(start_client(second));
  EXPECT_EQ(ask(second, "loggedin"), "loggedin 1");
  EXPECT_TRUE(granted("alice"));
  EXPECT_EQ(ask(second, "user"), "user alice");
  EXPECT_EQ(ask(second, "logoff"), "logoff 1");
  EXPECT_TRUE(logged_off());
  EXPECT_EQ(file_writer(), getpid());
  EXPECT_EQ(ask(second, "login bob pw b"), "login 1");
  EXPECT_TRUE(granted("bob"));
  EXPECT_EQ(ask(second, "logoff"), "logoff 1");
  EXPECT_EQ(file_writer(), getpid());
  ASSERT_TRUE(second.send_line("quit"));
  EXPECT_EQ(second.wait_exit(), 0);

  // No broker answers: the file stays.
  broker().stop();
  qstest::PeerProcess third;
  ASSERT_TRUE(start_client(third));
  EXPECT_EQ(ask(third, "loggedin"), "loggedin 0");
  EXPECT_TRUE(file_exists(path.c_str()));
  // The broker refuses the file's data (the password changed): the file goes.
  {
    std::ofstream out(broker().password_file(), std::ios::trunc);
    out << "alice:changed\n";
  }
  ASSERT_TRUE(broker().start());
  EXPECT_EQ(ask(third, "loggedin"), "loggedin 0");
  EXPECT_TRUE(granted("alice", false));
  EXPECT_FALSE(file_exists(path.c_str()));
}

// The logoff removes the credentials file only when this process wrote it: one that another
// process of the group wrote in its place since (after this one's was removed) stays.
TEST_F(LoginTest, TheLogoffLeavesAFileAnotherProcessWroteInItsPlace) {
  ASSERT_TRUE(start_broker());
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(granted("alice"));
  const std::string path = TovIdentityGetFileName();
  ASSERT_EQ(file_writer(), getpid());
  ASSERT_EQ(unlink(path.c_str()), 0);
  qstest::PeerProcess second;
  ASSERT_TRUE(start_client(second));
  ASSERT_EQ(ask(second, "login bob pw b"), "login 1");
  ASSERT_TRUE(file_exists(path.c_str()));
  ASSERT_NE(file_writer(), getpid());
  EXPECT_TRUE(TovLoginDestroy());
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_EQ(ask(second, "logoff"), "logoff 1");
  EXPECT_FALSE(file_exists(path.c_str()));
}

// A dropped link: the error callback makes the session warm, and once the call that met the
// loss has returned the process logs in again on a new connection with a new certificate.  A
// broker that is away then keeps the session warm; what was sent meanwhile stays buffered and
// goes out with the next login.
TEST_F(LoginTest, TheProcessLogsInAgainAfterTheBrokerDropsTheLink) {
  ASSERT_TRUE(start_broker({}, FakeBroker::kStandIn));
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(broker().expect("login 1 alice ok"));
  const std::vector<uint8_t> first = cert_bytes(*login::login_certificate());

  ASSERT_TRUE(broker().command("drop"));
  {
    OutputCapture out;
    EXPECT_FALSE(TipcBrkRead(20.0));
    EXPECT_NE(out.text().find("Lost connection to QSbroker"), std::string::npos) << out.text();
  }
  EXPECT_TRUE(broker().expect("key 2"));
  EXPECT_TRUE(broker().expect("login 2 alice ok"));
  EXPECT_TRUE(login::logged_in());
  EXPECT_TRUE(TovIsLoggedIn());
  EXPECT_NE(TipcBrkGetConn(), nullptr);
  const std::vector<uint8_t> second = cert_bytes(*login::login_certificate());
  ASSERT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);

  // The broker goes away: the new login cannot connect and the session stays warm.
  broker().stop();
  {
    OutputCapture out;
    EXPECT_FALSE(TipcBrkRead(20.0));
  }
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
  EXPECT_FALSE(login::logged_in());
  EXPECT_EQ(login::login_data().user, "alice");
  T_IPC_MSG msg = qstest::test_msg(3);
  TipcMsgSetDest(msg, "/somewhere");
  {
    OutputCapture out;
    EXPECT_TRUE(TipcBrkMsgSend(msg, T_TRUE));
  }
  TipcMsgDestroy(msg);
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
  // Back again: the buffered message goes out on the new link, and the login follows.
  ASSERT_TRUE(broker().start());
  EXPECT_TRUE(TovIsLoggedIn());
  EXPECT_TRUE(broker().expect("drop 1 9001"));
  EXPECT_TRUE(broker().expect("login 1 alice ok"));
  EXPECT_TRUE(login::logged_in());
}

// Status 2 of the broker session goes through the login with the data kept; status 1 from none
// is the warm session alone.
TEST_F(LoginTest, SettingTheBrokerSessionFullLogsIn) {
  ASSERT_TRUE(start_broker());
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_WARM));
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
  EXPECT_EQ(TipcBrkGetConn(), nullptr);
  // No login data: a plain connection, no login.
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_FULL));
  const char *project = nullptr;
  ASSERT_TRUE(TutOptionGetEnum(TutOptionLookup("project"), &project));
  EXPECT_TRUE(broker().expect("Client </_login_client> belongs to project <" + std::string(project) + ">."));
  EXPECT_FALSE(login::logged_in());
  // A login replaces the plain session; from warm, status 2 logs in again on the warm record.
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  EXPECT_TRUE(granted("alice"));
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_WARM));
  EXPECT_FALSE(login::logged_in());
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_FULL));
  EXPECT_TRUE(granted("alice"));
  EXPECT_TRUE(login::logged_in());
}

// The sealed traffic: a reply counts only when it opens with the certificate and is of the
// type awaited; the broker's answer in clear to a process it knows no login of (no int4 before
// the status) reaches the login layer's own reading as a refusal, never TovBrkMsgReceive.
TEST_F(LoginTest, SealedTrafficCountsOnlyWhatOpensWithTheCertificate) {
  ASSERT_TRUE(start_broker({}, FakeBroker::kStandIn));
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(broker().expect("login 1 alice ok"));
  T_OVM_CERTIFICATE *cert = login::login_certificate();
  T_IPC_MT response = TipcMtLookupByNum(T_MT_CERTIFICATE_RESPONSE);

  EXPECT_FALSE(TovBrkMsgSend(nullptr, cert));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_OVM_CERTIFICATE none = nullptr;
  T_IPC_MSG req = request(T_MT_CERTIFICATE_REQUEST, {"alice", "1/alice/x/0"}, 1);
  EXPECT_FALSE(TovBrkMsgSend(req, &none));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TovBrkMsgReceive(0.1, nullptr, cert), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TovBrkMsgReceive(0.1, response, &none), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  ASSERT_TRUE(TovBrkMsgSend(req, cert));
  EXPECT_TRUE(broker().expect("cert 1 1/alice/x/0 1 ok"));
  T_IPC_MSG reply = TovBrkMsgReceive(20.0, response, cert);
  EXPECT_EQ(status_of(reply), "SUCCESS <32>");
  if (reply != nullptr) TipcMsgDestroy(reply);

  struct Case {
    const char *what;
    const char *command;
  };
  const Case cases[] = {{"a changed byte in the reply", "flip-reply"}, {"an unsealed SUCCESS", "unsealed-success"}};
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 0.5));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(broker().command(c.command));
    ASSERT_TRUE(TovBrkMsgSend(req, cert));
    EXPECT_TRUE(broker().expect("cert 1 1/alice/x/0 1 ok"));
    EXPECT_EQ(TovBrkMsgReceive(0.5, response, cert), nullptr);
  }
  // A reply of another type is not what was awaited.
  T_IPC_MSG off = request(T_MT_LOGOFF_REQUEST, {"alice"});
  ASSERT_TRUE(TovBrkMsgSend(off, cert));
  TipcMsgDestroy(off);
  EXPECT_TRUE(broker().expect("logoff 1 alice"));
  EXPECT_EQ(TovBrkMsgReceive(0.5, response, cert), nullptr);
  reply = TovBrkMsgReceive(20.0, TipcMtLookupByNum(T_MT_LOGOFF_RESPONSE), cert);
  EXPECT_EQ(status_of(reply), "SUCCESS");
  if (reply != nullptr) TipcMsgDestroy(reply);

  // The broker no longer knows the login: its answer comes in clear.
  ASSERT_TRUE(TovBrkMsgSend(req, cert));
  EXPECT_TRUE(broker().expect("cert 1 - - nologin"));
  EXPECT_EQ(TovBrkMsgReceive(0.5, response, cert), nullptr);
  ASSERT_TRUE(TovBrkMsgSend(req, cert));
  EXPECT_TRUE(broker().expect("cert 1 - - nologin"));
  T_IPC_MSG refusal = nullptr;
  EXPECT_EQ(login::receive_reply(20.0, T_MT_CERTIFICATE_RESPONSE, *cert, true, &refusal), login::ReplyKind::kRefusal);
  EXPECT_EQ(status_of(refusal), "FAILURE User does not have any credentials registered withthe broker.");
  if (refusal != nullptr) TipcMsgDestroy(refusal);
  TipcMsgDestroy(req);
}

// Every exchange the login does not believe leaves the process logged out, its login data kept
// for a later attempt and no credentials file written; only a refusal prints the broker's
// reason, and nothing prints the password.
TEST_F(LoginTest, RefusedExchangesLeaveTheProcessLoggedOutWithItsDataKept) {
  ASSERT_TRUE(start_broker({}, FakeBroker::kStandIn));
  struct Case {
    const char *what;
    const char *command;   // a switch of the stand-in first
    const char *password;
    const char *reported;  // the stand-in's report of the login
    bool refused;          // the broker's reason is printed
  };
  const Case cases[] = {
      {"a changed byte in the request", "flip-request", "pw a", "- unsealed", false},
      {"a changed byte in the reply", "flip-reply", "pw a", "alice ok", false},
      {"a login frame replayed on a new connection", "replay", "pw a", "alice ok", false},
      {"an unsealed SUCCESS", "unsealed-success", "pw a", "alice ok", false},
      {"a refused login", nullptr, "pw wrong", "alice refused", true},
  };
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 0.5));
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A login the stand-in answers as it should (and whose sealed reply the replay repeats).
    ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
    ASSERT_TRUE(broker().expect("login " + std::to_string(++n) + " alice ok"));
    ASSERT_TRUE(TovLoginDestroy());
    ASSERT_FALSE(file_exists(TovIdentityGetFileName()));

    if (c.command != nullptr) {
      ASSERT_TRUE(broker().command(c.command));
    }
    OutputCapture out;
    EXPECT_FALSE(TovLoginCreate("alice", c.password, nullptr, nullptr));
    EXPECT_TRUE(broker().expect("login " + std::to_string(++n) + " " + c.reported));
    const std::string text = out.text();
    EXPECT_EQ(text.find("Authorization check failed.\n") != std::string::npos, c.refused) << text;
    EXPECT_EQ(out.text().find(c.password), std::string::npos);
    EXPECT_FALSE(login::logged_in());
    EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_NONE);
    EXPECT_EQ(*login::login_certificate(), nullptr);
    EXPECT_EQ(login::login_data().user, "alice");
    EXPECT_EQ(login::login_data().passwd, c.password);
    EXPECT_FALSE(file_exists(TovIdentityGetFileName()));
    EXPECT_FALSE(TovIsLoggedIn());
  }
}

std::string &printed_text() {
  static std::string text;
  return text;
}
void print_to_text(const char *format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  printed_text() += buf;
}

bool contains(const std::string &text, const std::vector<uint8_t> &bytes) {
  if (bytes.empty()) return false;
  if (text.find(std::string(bytes.begin(), bytes.end())) != std::string::npos) return true;
  // The bytes printed in hexadecimal, together or one by one.
  std::string joined, spaced;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    joined += buf;
    spaced += std::string(buf) + " ";
  }
  return text.find(joined) != std::string::npos || text.find(spaced) != std::string::npos;
}

// A logged-in process shows no login secret: neither the answer to an option poll of every
// option ("@") nor the output of the login, of a new login after a lost link (the broker stopped
// and started again), of the print of the certificate or of the logoff holds the password or a
// byte run of the login certificate.
TEST_F(LoginTest, AnOptionPollOfAllOptionsShowsNoLoginSecret) {
  ASSERT_TRUE(start_broker());
  const std::string password = "pw a";
  OutputCapture out;
  ASSERT_TRUE(TovLoginCreate("alice", password.c_str(), "reader", nullptr));
  ASSERT_TRUE(granted("alice"));
  std::vector<std::vector<uint8_t>> secrets = {cert_bytes(*login::login_certificate())};
  broker().stop();
  ASSERT_TRUE(start_broker());
  EXPECT_FALSE(TipcBrkRead(20.0));
  ASSERT_TRUE(granted("alice"));
  secrets.push_back(cert_bytes(*login::login_certificate()));
  ovCertificatePrint(*login::login_certificate());

  T_IPC_MSG poll = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_OPTION_POLL_RESULT));
  ASSERT_TRUE(qs::ipc::mon::append_options(poll, "@"));
  T_INT4 fields = 0;
  ASSERT_TRUE(TipcMsgGetNumFields(poll, &fields));
  EXPECT_GT(fields, 30);
  printed_text().clear();
  ASSERT_TRUE(TipcMsgPrint(poll, print_to_text));
  const std::string all = printed_text();
  TipcMsgDestroy(poll);
  EXPECT_NE(all.find("broker_names"), std::string::npos);
  ASSERT_TRUE(TovLoginDestroy());
  const std::string printed = out.text();
  EXPECT_NE(printed.find("Length: 32"), std::string::npos) << printed;
  for (const std::string &text : {all, printed}) {
    EXPECT_EQ(text.find(password), std::string::npos);
    for (const auto &secret : secrets) EXPECT_FALSE(contains(text, secret));
  }
}

// ---- authentication messages between two clients ----

// The wall clock of the sender, moved by hand around the expiry of its certificate.
T_INT4 g_clock_sec = 0;
T_INT4 g_clock_usec = 0;
T_BOOL test_clock(T_TIME_STRUCT *now) {
  now->sec = g_clock_sec;
  now->usec = g_clock_usec;
  return T_TRUE;
}
struct ClockReset {
  ~ClockReset() { qs::set_wall_clock(nullptr); }
};

// The certificate id an authentication message carries ("" for an identity).
std::string id_of(T_IPC_MSG auth) {
  T_STR id = nullptr;
  TipcMsgSetCurrent(auth, 1);
  return auth != nullptr && TipcMsgNextStr(auth, &id) && id != nullptr ? id : "?";
}

// The certificate requests the broker traced among the lines.
size_t cert_requests(const std::vector<std::string> &lines) {
  size_t n = 0;
  for (const auto &l : lines) n += l == "Received a T_MT_CERTIFICATE_REQUEST message." ? 1 : 0;
  return n;
}

bool write_msg(const std::string &file, T_IPC_MSG msg) {
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(file.c_str(), T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
  const bool ok = mf != nullptr && TipcMsgFileWrite(mf, msg);
  if (mf != nullptr) TipcMsgFileDestroy(mf);
  return ok;
}

// An authentication message made by hand: the id, the wrapped message as given, the user.
T_IPC_MSG forged(const std::string &id, T_IPC_MSG wrapped, const char *user) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_AUTHENTICATED));
  TipcMsgAppendInt4(m, 1);
  TipcMsgAppendStr(m, id.c_str());
  TipcMsgAppendMsg(m, wrapped);
  TipcMsgAppendInt4(m, 2);
  TipcMsgAppendStr(m, user);
  return m;
}

// Alice (this process) wraps messages; Bob (a client process) verifies them.  Alice asks the
// broker once per id until the certificate expires (a certificate is valid up to its expiry
// itself), then under an id with a raised sequence number; Bob fetches each id's certificate
// once.  A user name put before another user's certificate, a wrapped message in clear and an
// id the broker does not know are refused; not logged in, nothing is made or verified.
TEST_F(LoginTest, CertificatesAreFetchedOncePerIdAndVerifiedByAnotherClient) {
  ASSERT_TRUE(start_broker({"--interval=120"}));
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(granted("alice"));
  qstest::PeerProcess bob;
  ASSERT_TRUE(start_client(bob));
  ASSERT_EQ(ask(bob, "login bob pw b"), "login 1");
  ASSERT_TRUE(granted("bob"));
  const std::string file = path("auth.msg");

  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, "news");
  TipcMsgAppendStr(m, "hello");
  const T_INT4 seq = login::certificate_seq_num();
  const std::string id0 = login::certificate_id("alice", m);
  EXPECT_EQ(id0, std::string(TovMsgGetCertificateId("alice", m)));
  T_IPC_MSG a1 = TovMsgCreateAuthentication(m);
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(id_of(a1), id0);
  ASSERT_TRUE(certificate_asked(id0, true));
  broker().clear_seen();
  T_IPC_MSG a2 = TovMsgCreateAuthentication(m);
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(id_of(a2), id0);
  T_STR dest = nullptr;
  ASSERT_TRUE(TipcMsgGetDest(a2, &dest));
  EXPECT_STREQ(dest, "news");

  ASSERT_TRUE(write_msg(file, a1));
  EXPECT_EQ(ask(bob, "verify " + file), "verify 1 hello");
  ASSERT_TRUE(certificate_asked(id0, false));
  EXPECT_EQ(cert_requests(broker().seen()), 1u);  // Bob's alone: the second message asked nothing
  broker().clear_seen();
  ASSERT_TRUE(write_msg(file, a2));
  EXPECT_EQ(ask(bob, "verify " + file), "verify 1 hello");

  // Refused before any request: another user's name before Alice's certificate, a message in
  // clear.  Asked and refused by the broker: an id it never made.
  T_IPC_MSG wrapped = nullptr;
  TipcMsgSetCurrent(a1, 2);
  ASSERT_TRUE(TipcMsgNextMsg(a1, &wrapped));
  const std::string refused = "verify 0 " + std::to_string(T_ERR_OVM_BAD_AUTHENTICATION);
  for (T_IPC_MSG bad : {forged(id0, wrapped, "bob"), forged(id0, m, "alice")}) {
    ASSERT_TRUE(write_msg(file, bad));
    TipcMsgDestroy(bad);
    EXPECT_EQ(ask(bob, "verify " + file), refused);
  }
  const std::string unknown = std::to_string(getpid()) + "/alice/never/0";
  T_IPC_MSG bad = forged(unknown, wrapped, "alice");
  ASSERT_TRUE(write_msg(file, bad));
  TipcMsgDestroy(bad);
  EXPECT_EQ(ask(bob, "verify " + file).rfind("verify 0", 0), 0u);
  ASSERT_TRUE(certificate_asked(unknown, false));
  EXPECT_EQ(cert_requests(broker().seen()), 1u);
  broker().clear_seen();

  // The expiry itself is still valid; a moment after it the message gets a new id.
  T_OVM_CERTIFICATE c0 = TovCertificateLookup(id0.c_str());
  ASSERT_NE(c0, nullptr);
  g_clock_sec = static_cast<T_INT4>(c0->expiry);
  g_clock_usec = 0;
  c0->expiry = g_clock_sec;
  T_IPC_MSG a3 = nullptr;
  {
    ClockReset reset;
    qs::set_wall_clock(test_clock);
    T_IPC_MSG at_expiry = TovMsgCreateAuthentication(m);
    ASSERT_NE(at_expiry, nullptr);
    EXPECT_EQ(id_of(at_expiry), id0);
    TipcMsgDestroy(at_expiry);
    g_clock_usec = 1000;
    a3 = TovMsgCreateAuthentication(m);
  }
  ASSERT_NE(a3, nullptr);
  EXPECT_EQ(login::certificate_seq_num(), seq + 1);
  const std::string id1 = login::certificate_id("alice", m);
  EXPECT_EQ(id1, id0.substr(0, id0.rfind('/') + 1) + std::to_string(seq + 1));
  EXPECT_EQ(id_of(a3), id1);
  EXPECT_NE(id1, id0);
  ASSERT_TRUE(certificate_asked(id1, true));
  EXPECT_EQ(cert_requests(broker().seen()), 1u);  // this one alone: nothing was asked at the expiry
  EXPECT_EQ(TovCertificateLookup(id0.c_str()), nullptr);
  ASSERT_TRUE(write_msg(file, a3));
  EXPECT_EQ(ask(bob, "verify " + file), "verify 1 hello");
  ASSERT_TRUE(certificate_asked(id1, false));

  // The identity: no message, the login's user and role.
  ASSERT_TRUE(TovIdentitySetRole("editor"));
  T_IPC_MSG identity = TovIdentityCreate(nullptr);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(id_of(identity), "");
  T_STR user = nullptr, role = nullptr;
  EXPECT_TRUE(TovIdentityGetUser(identity, &user));
  EXPECT_STREQ(user, "alice");
  EXPECT_TRUE(TovIdentityGetRole(identity, &role));
  EXPECT_STREQ(role, "editor");
  T_IPC_MSG copy = TovIdentityCreate(identity);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, identity);
  EXPECT_TRUE(TovIdentityDestroy(copy));
  EXPECT_TRUE(TovIdentityDestroy(identity));

  // Logged off (the group's file goes with it): nothing is made or verified.
  ASSERT_TRUE(TovLoginDestroy());
  TutErrNumSet(0);
  EXPECT_EQ(TovMsgCreateAuthentication(m), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_OVM_NOT_LOGGED_IN);
  EXPECT_EQ(TovMsgVerifyAuthentication(a1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_OVM_NOT_LOGGED_IN);
  EXPECT_EQ(TovMsgVerifyAuthentication(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  for (T_IPC_MSG a : {a1, a2, a3, m}) TipcMsgDestroy(a);
  ASSERT_TRUE(bob.send_line("quit"));
  EXPECT_EQ(bob.wait_exit(), 0);
}

// A certificate reply counts only when it opens with the login certificate: an unsealed
// SUCCESS or a changed byte is no reply, and the one further try gets the certificate; a broker
// that answers neither gives no authentication message.
TEST_F(LoginTest, ACertificateReplyCountsOnlyWhenItOpensWithTheLoginCertificate) {
  ASSERT_TRUE(start_broker({}, FakeBroker::kStandIn));
  ASSERT_TRUE(TovLoginCreate("alice", "pw a", nullptr, nullptr));
  ASSERT_TRUE(broker().expect("login 1 alice ok"));
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 1.0));
  struct Case {
    const char *command;
    bool made;
  };
  const Case cases[] = {{"unsealed-success", true}, {"flip-reply", true}, {"silent", false}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, ("/case/" + std::to_string(++n)).c_str());
    TipcMsgAppendStr(m, "x");
    const std::string id = login::certificate_id("alice", m);
    ASSERT_TRUE(broker().command(c.command));
    T_IPC_MSG a = TovMsgCreateAuthentication(m);
    EXPECT_EQ(a != nullptr, c.made);
    // Two requests of the id: the first answer did not count.
    EXPECT_TRUE(broker().expect("cert 1 " + id + " 1 ok"));
    EXPECT_TRUE(broker().expect("cert 1 " + id + " 1 ok"));
    T_OVM_CERTIFICATE cert = TovCertificateLookup(id.c_str());
    EXPECT_EQ(cert != nullptr, c.made);
    if (a != nullptr) {
      T_IPC_MSG wrapped = nullptr;
      TipcMsgSetCurrent(a, 2);
      ASSERT_TRUE(TipcMsgNextMsg(a, &wrapped));
      T_IPC_MSG plain = TovMsgUnsealWithCertificate(wrapped, cert);
      EXPECT_NE(plain, nullptr);
      if (plain != nullptr) TipcMsgDestroy(plain);
      TipcMsgDestroy(a);
    }
    TipcMsgDestroy(m);
  }
  ASSERT_TRUE(broker().command("talk"));
}

}  // namespace
