// The login exchanges as they travel: a client on the connection layer connects to the broker
// (qsbroker) over its local link, agrees the login key and speaks login, certificate and logoff
// requests sealed as the broker expects them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "connpair.h"
#include "fakebrk.h"
#include "ipctest.h"
#include "login/login_internal.h"

namespace {

class LoginWireTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    qstest::set_num_option("server_read_timeout", 20.0);
    broker_ptr_ = std::make_unique<qstest::FakeBroker>(dir(), std::vector<std::string>{"alice:pw a", "bob:pw:b"});
  }
  void TearDown() override {
    if (key_ != nullptr) TovCertificateDestroy(key_);
    if (login_ != nullptr) TovCertificateDestroy(login_);
    if (conn_ != nullptr) TipcConnDestroy(conn_);
    broker_ptr_.reset();
    IpcTest::TearDown();
  }

  // A new connection that the broker took as a client (its connect_call answered).
  bool connect() {
    conn_ = TipcConnCreateClient(broker().local_link().c_str());
    if (conn_ == nullptr) return false;
    T_IPC_MSG call = msg(T_MT_CONNECT_CALL);
    T_STR none[1] = {nullptr};
    T_INT4 no_flags[1] = {0};
    TipcMsgAppendStr(call, "wire");
    TipcMsgAppendStr(call, "login wire test");
    TipcMsgAppendInt2(call, 0);
    TipcMsgAppendStrArray(call, none, 0);
    TipcMsgAppendInt4Array(call, no_flags, 0);
    send(call, nullptr);
    return reply(T_MT_CONNECT_RESULT, nullptr).rfind("1 Connection established.", 0) == 0;
  }
  static T_IPC_MSG msg(T_INT4 type) { return TipcMsgCreate(TipcMtLookupByNum(type)); }
  void send(T_IPC_MSG m, T_OVM_CERTIFICATE with) {
    T_IPC_MSG sealed = with != nullptr ? TovMsgSealWithCertificate(m, with) : TipcMsgClone(m);
    TipcMsgDestroy(m);
    ASSERT_NE(sealed, nullptr);
    ASSERT_TRUE(TipcConnMsgSend(conn_, sealed));
    ASSERT_TRUE(TipcConnFlush(conn_));
    TipcMsgDestroy(sealed);
  }
  // The next message of the type, opened with the certificate when it is sealed ("" fields of
  // a reply as text: "SUCCESS 32", "FAILURE <reason>", ...).
  std::string reply(T_INT4 type, T_OVM_CERTIFICATE with, double timeout = 20.0, bool *sealed = nullptr) {
    T_IPC_MSG got = TipcConnMsgSearchType(conn_, timeout, TipcMtLookupByNum(type));
    if (got == nullptr) return "none";
    if (sealed != nullptr) *sealed = TovMsgIsEncrypted(got);
    T_IPC_MSG plain = with != nullptr && TovMsgIsEncrypted(got) ? TovMsgUnsealWithCertificate(got, with) : TipcMsgClone(got);
    TipcMsgDestroy(got);
    if (plain == nullptr) return "unopened";
    std::string out;
    T_INT4 n = 0;
    TipcMsgGetNumFields(plain, &n);
    TipcMsgSetCurrent(plain, 0);
    for (T_INT4 i = 0; i < n; ++i) {
      T_IPC_FT ft = T_IPC_FT_INVALID;
      TipcMsgNextType(plain, &ft);
      if (!out.empty()) out += " ";
      if (ft == T_IPC_FT_STR) {
        T_STR s = nullptr;
        TipcMsgNextStr(plain, &s);
        out += s;
      } else if (ft == T_IPC_FT_INT4) {
        T_INT4 v = 0;
        TipcMsgNextInt4(plain, &v);
        out += std::to_string(v);
      } else if (ft == T_IPC_FT_BINARY) {
        T_PTR d = nullptr;
        T_INT4 len = 0;
        TipcMsgNextBinary(plain, &d, &len);
        last_bytes_.assign(static_cast<uint8_t *>(d), static_cast<uint8_t *>(d) + len);
        out += "<" + std::to_string(len) + ">";
      } else if (ft == T_IPC_FT_REAL8) {
        TipcMsgNextReal8(plain, &last_expiry_);
        out += "<expiry>";
      }
    }
    TipcMsgDestroy(plain);
    return out;
  }
  T_IPC_MSG login_request(const char *user, const char *passwd) {
    T_IPC_MSG m = msg(T_MT_LOGIN_REQUEST);
    TipcMsgAppendInt4(m, 1);
    if (user != nullptr) TipcMsgAppendInt4(m, 2), TipcMsgAppendStr(m, user);
    if (passwd != nullptr) TipcMsgAppendInt4(m, 1), TipcMsgAppendStr(m, passwd);
    return m;
  }
  T_IPC_MSG cert_request(const char *id, T_INT4 create) {
    T_IPC_MSG m = msg(T_MT_CERTIFICATE_REQUEST);
    TipcMsgAppendInt4(m, 1);
    TipcMsgAppendStr(m, "alice");
    TipcMsgAppendStr(m, id);
    TipcMsgAppendInt4(m, create);
    return m;
  }
  // Agrees the key and logs in as alice; the login certificate is kept.
  void log_in() {
    ASSERT_TRUE(connect());
    key_ = TovInternalKeyCreate(conn_);
    ASSERT_NE(key_, nullptr);
    send(login_request("alice", "pw a"), key_);
    ASSERT_EQ(reply(T_MT_LOGIN_RESPONSE, key_), "1 SUCCESS <32> <expiry>");
    login_ = TovCertificateCreate(last_bytes_.data(), 32, nullptr, last_expiry_);
  }

  std::unique_ptr<qstest::FakeBroker> broker_ptr_;
  qstest::FakeBroker &broker() { return *broker_ptr_; }
  T_IPC_CONN conn_ = nullptr;
  T_OVM_CERTIFICATE key_ = nullptr;
  T_OVM_CERTIFICATE login_ = nullptr;
  std::vector<uint8_t> last_bytes_;
  T_REAL8 last_expiry_ = 0.0;
};

TEST_F(LoginWireTest, LoginCertificatesAndLogoffTravelSealed) {
  ASSERT_TRUE(broker().start({"--interval=120"}));
  const double before = TutGetWallTime();
  log_in();
  EXPECT_TRUE(broker().expect("Request Succeded."));
  EXPECT_GE(last_expiry_, before + 119.0);
  EXPECT_LE(last_expiry_, TutGetWallTime() + 121.0);

  // By the create flag: 0 finds nothing new, 1 makes one and returns it again, 0 then finds it.
  send(cert_request("1/alice/x/0", 0), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 FAILURE Certificate for this message was not found.");
  send(cert_request("1/alice/x/0", 1), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 SUCCESS <32> <expiry>");
  const auto first = last_bytes_;
  send(cert_request("1/alice/x/0", 1), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 SUCCESS <32> <expiry>");
  EXPECT_EQ(last_bytes_, first);
  send(cert_request("1/alice/x/0", 0), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 SUCCESS <32> <expiry>");
  EXPECT_EQ(last_bytes_, first);
  // Made only under ids that name the login's user, by case too (the cache finds "1/ALICE/x/0"
  // as "1/alice/x/0"); fetched under any id.
  for (const char *id : {"1/ALICE/x/0", "1/bob/x/0", "1/alicex/0"}) {
    send(cert_request(id, 1), login_);
    EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 FAILURE Certificate for this message was not found.") << id;
  }
  send(cert_request("1/ALICE/x/0", 0), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_), "1 SUCCESS <32> <expiry>");
  EXPECT_EQ(last_bytes_, first);
  // A request sealed with another key is dropped unanswered (replies carry no id: an answer
  // would pass for the next request's).
  send(cert_request("1/alice/x/0", 1), key_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_, 0.5), "none");

  T_IPC_MSG off = msg(T_MT_LOGOFF_REQUEST);
  TipcMsgAppendInt4(off, 1);
  TipcMsgAppendStr(off, "alice");
  send(off, login_);
  EXPECT_EQ(reply(T_MT_LOGOFF_RESPONSE, login_), "1 SUCCESS");
  // Without a login the refusal comes unsealed.
  bool sealed = true;
  send(cert_request("1/alice/x/0", 1), login_);
  EXPECT_EQ(reply(T_MT_CERTIFICATE_RESPONSE, login_, 20.0, &sealed),
            "FAILURE User does not have any credentials registered withthe broker.");
  EXPECT_FALSE(sealed);

  // Anything else is dropped unanswered; a stop request of the broker's own user ends it.
  send(qstest::test_msg(1), nullptr);
  T_IPC_MSG stop = msg(T_MT_SERVER_STOP_CALL);
  TipcMsgAppendInt4(stop, 1);
  send(stop, nullptr);
  EXPECT_EQ(reply(T_MT_SERVER_STOP_RESULT, nullptr), "QSbroker stopping.");
  EXPECT_EQ(broker().wait_exit(), 0);
}

TEST_F(LoginWireTest, TheBrokerEndRefusesWhatItCannotOpenOrCheck) {
  ASSERT_TRUE(broker().start());
  struct Case {
    const char *what;
    const char *user;
    const char *passwd;
    bool wrong_key;
    bool flip;  // one byte of the sealed request changed on the way
    const char *reported;  // the broker's trace, "" none
    const char *answer;
  };
  const std::vector<Case> cases = {
      {"wrong password", "alice", "pw b", false, false, "Request denied.", "1 FAILED Authorization check failed."},
      {"password with a colon", "bob", "pw:b", false, false, "Request Succeded.", "1 SUCCESS <32> <expiry>"},
      {"no password", "alice", nullptr, false, false, "Request denied.", "1 FAILED Authorization check failed."},
      {"unknown user", "carol", "pw a", false, false, "Request denied.", "1 FAILED Authorization check failed."},
      {"sealed with another key", "alice", "pw a", true, false, "", "none"},
      {"a byte changed on the way", "alice", "pw a", false, true, "", "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connect());
    key_ = TovInternalKeyCreate(conn_);
    ASSERT_NE(key_, nullptr);
    T_OVM_CERTIFICATE other = TovCertificateCreate(nullptr, 32, nullptr, 0.0);
    T_IPC_MSG plain = login_request(c.user, c.passwd);
    T_IPC_MSG sealed = TovMsgSealWithCertificate(plain, c.wrong_key ? other : key_);
    TipcMsgDestroy(plain);
    ASSERT_NE(sealed, nullptr);
    if (c.flip) {
      T_INT4 fields = 0;
      T_PTR data = nullptr;
      T_INT4 size = 0;
      TipcMsgGetNumFields(sealed, &fields);
      TipcMsgSetCurrent(sealed, fields - 1);
      ASSERT_TRUE(TipcMsgNextBinary(sealed, &data, &size) && size > 20);
      static_cast<uint8_t *>(data)[size / 2] ^= 0x01;
    }
    send(sealed, nullptr);
    if (*c.reported != '\0') {
      EXPECT_TRUE(broker().expect(c.reported));
    }
    EXPECT_EQ(reply(T_MT_LOGIN_RESPONSE, key_, 1.0), c.answer);
    TovCertificateDestroy(other);
    TovCertificateDestroy(key_);
    key_ = nullptr;
    TipcConnDestroy(conn_);
    conn_ = nullptr;
  }
  // A key offer of another form is not answered: no key.
  ASSERT_TRUE(connect());
  T_IPC_MSG bad = msg(T_MT_LOGIN_REQUEST);
  TipcMsgAppendInt4(bad, 2);
  TipcMsgAppendBinary(bad, const_cast<char *>("short"), 5);
  send(bad, nullptr);
  EXPECT_EQ(reply(T_MT_LOGIN_RESPONSE, nullptr, 0.5), "none");
}

}  // namespace
