// Authentication messages read without a broker: certificate ids, whether an id names its user,
// the tag pairs of identities and wrapped messages, and what a receiver accepts as a wrapped
// message before it asks for the certificate.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "connpair.h"
#include "ipctest.h"
#include "login/login_internal.h"

namespace {

using Field = std::function<void(T_IPC_MSG)>;

// Builds authentication messages from small append functions, so that a test can leave out,
// reorder or falsify single fields. The layout is a format number, a certificate id, the wrapped
// message if the id is not empty, and then pairs of a tag number and a value: 2 for the user, 3
// for the role, 4 for the user data.
class LoginAuthTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // With this prefix a destination such as "news" becomes "/plant/news" in certificate ids.
    TutCommandParseStr("setopt default_subject_prefix /plant");
  }
  void TearDown() override {
    // Certificates created under an id can be looked up by it later, so the cache is emptied to
    // keep those of one test out of the next.
    TovCertificateCleanCache();
    IpcTest::TearDown();
  }
  // An authentication message built field by field.
  static T_IPC_MSG auth(const std::vector<Field> &fields, T_INT4 type = T_MT_AUTHENTICATED) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    // The fields are appended in list order, and that order is the message format. The caller has
    // to destroy the result.
    for (const auto &f : fields) f(m);
    return m;
  }
  static Field i4(T_INT4 v) {
    return [v](T_IPC_MSG m) { TipcMsgAppendInt4(m, v); };
  }
  // Keeps the pointer and not the text, so the string has to live until auth() has run.
  static Field str(const char *s) {
    return [s](T_IPC_MSG m) { TipcMsgAppendStr(m, s); };
  }
  // The inner message is made and destroyed within the append, so nothing is left for the caller
  // to release and the outer message must not depend on it afterwards.
  static Field msg(T_INT4 n) {
    return [n](T_IPC_MSG m) {
      T_IPC_MSG inner = qstest::test_msg(n);
      TipcMsgAppendMsg(m, inner);
      TipcMsgDestroy(inner);
    };
  }
  // The test message n sealed with the certificate.
  static Field sealed(T_INT4 n, T_OVM_CERTIFICATE cert) {
    // The certificate is borrowed and has to be alive when the field is appended. Sealing gives a
    // new message, so both the sealed and the plain one are destroyed here.
    return [n, cert](T_IPC_MSG m) {
      T_IPC_MSG inner = qstest::test_msg(n);
      T_IPC_MSG s = TovMsgSealWithCertificate(inner, cert);
      TipcMsgAppendMsg(m, s);
      TipcMsgDestroy(s);
      TipcMsgDestroy(inner);
    };
  }
};

TEST_F(LoginAuthTest, CertificateIdsNameProcessUserDestinationAndSequence) {
  const std::string pid = std::to_string(getpid());
  // The sequence number is read and not assumed to be 0, because it is shared by the whole process
  // and may have been raised before.
  const T_INT4 seq = qs::ipc::login::certificate_seq_num();
  const std::string tail = "/" + std::to_string(seq);
  T_IPC_MSG m = qstest::test_msg(1);
  TipcMsgSetDest(m, "news/today");
  // The parts are process id, user, destination and sequence number. With the prefix /plant,
  // "news/today" gives the process id followed by "/alice/plant/news/today/" and the number.
  EXPECT_EQ(std::string(TovMsgGetCertificateId("alice", m)), pid + "/alice/plant/news/today" + tail);
  // A destination that begins with "/" is complete already, so the prefix is not put before it.
  TipcMsgSetDest(m, "/abs");
  EXPECT_EQ(std::string(TovMsgGetCertificateId("alice", m)), pid + "/alice/abs" + tail);
  // Without a default prefix the destination still begins with "/"; without one the id ends.
  TutOptionUnset("default_subject_prefix");
  TipcMsgSetDest(m, "news");
  EXPECT_EQ(std::string(TovMsgGetCertificateId("alice", m)), pid + "/alice/news" + tail);
  T_IPC_MSG none = qstest::test_msg(2);
  EXPECT_EQ(std::string(TovMsgGetCertificateId("alice", none)), pid + "/alice" + tail);
  TipcMsgDestroy(none);
  TipcMsgSetDest(m, "/abs");
  // Raising the number changes the id for the same user and destination, so the two ids name
  // different certificates.
  qs::ipc::login::raise_certificate_seq_num();
  EXPECT_EQ(qs::ipc::login::certificate_seq_num(), seq + 1);
  EXPECT_EQ(std::string(TovMsgGetCertificateId("alice", m)), pid + "/alice/abs/" + std::to_string(seq + 1));
  TipcMsgDestroy(m);

  struct Case {
    const char *id;
    const char *user;
    bool names;
  };
  const std::vector<Case> cases = {
      {"12/alice/plant/x/0", "alice", true}, {"12/alice/", "alice", true},     {"12/alicex/y/0", "alice", false},
      {"12/bob/alice/0", "alice", false},     {"x12/alice/y/0", "alice", false}, {"12alice/y/0", "alice", false},
      {"/alice/y/0", "alice", false},         {"12/alice", "alice", false},      {"12//y/0", "", false},
      {"12/ali/y/0", "alice", false},         {nullptr, "alice", false},         {"12/alice/y/0", nullptr, false},
      {"12/ali/ce/0", "ali/ce", false},
  };
  // The id must be digits, "/", the exact user and another "/". "12/alicex/y/0" fails for alice
  // because "x" follows the name, and "12/alice" because nothing does. A user that is empty or
  // contains "/" is refused even where the text would match, as in "12/ali/ce/0" with "ali/ce".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
    EXPECT_EQ(qs::ipc::login::id_names_user(c.id, c.user), c.names);
  }
}

TEST_F(LoginAuthTest, TagPairsAreReadAfterTheWrappedMessage) {
  struct Case {
    const char *what;
    // Created while the table is built and destroyed at the end of its loop pass, so each row can
    // be used once.
    T_IPC_MSG auth;
    const char *user;  // nullptr: none
    const char *role;
    T_INT4 data;       // -1: none
    T_INT4 err;        // error number after reading the role (0: untouched)
  };
  const std::vector<Case> cases = {
      {"identity", auth({i4(1), str(""), i4(2), str("alice"), i4(3), str("admin"), i4(4), msg(9)}), "alice", "admin", 9, 0},
      {"identity without a role", auth({i4(1), str(""), i4(2), str("alice")}), "alice", nullptr, -1, 0},
      {"role before the user", auth({i4(1), str(""), i4(3), str("r"), i4(2), str("alice")}), "alice", "r", -1, 0},
      {"wrapped message", auth({i4(1), str("1/alice/x/0"), msg(5), i4(2), str("alice"), i4(3), str("r")}), "alice", "r", -1, 0},
      {"unknown tag read as a string", auth({i4(1), str(""), i4(7), str("x"), i4(2), str("alice")}), "alice", nullptr, -1, 0},
      {"other type", auth({i4(1), str(""), i4(2), str("alice")}, T_MT_LOGIN_REQUEST), nullptr, nullptr, -1,
       T_ERR_OVM_BAD_AUTHENTICATION},
      {"other format", auth({i4(2), str(""), i4(2), str("alice")}), nullptr, nullptr, -1, T_ERR_OVM_BAD_AUTHENTICATION},
      {"a value of the wrong type", auth({i4(1), str(""), i4(3), i4(7)}), nullptr, nullptr, -1,
       T_ERR_OVM_BAD_AUTHENTICATION},
      {"id without its message", auth({i4(1), str("1/alice/x/0"), i4(2), str("alice")}), nullptr, nullptr, -1,
       T_ERR_OVM_BAD_AUTHENTICATION},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    T_STR user = nullptr;
    EXPECT_EQ(TovIdentityGetUser(c.auth, &user) != 0, c.user != nullptr);
    if (c.user != nullptr) {
      EXPECT_STREQ(user, c.user);
    }
    // Cleared after the user was read, so the number below belongs to the role alone. A readable
    // message without a role gives nullptr and 0, a malformed one gives nullptr and an error. In
    // the row with the unknown tag 7, its string is skipped and the user behind it is still found.
    TutErrNumSet(0);
    T_STR role = TovMsgAuthenticationExtractRole(c.auth);
    EXPECT_EQ(TutErrNumGet(), c.err);
    if (c.role != nullptr) {
      EXPECT_STREQ(role, c.role);
    } else {
      EXPECT_EQ(role, nullptr);
    }
    T_IPC_MSG data = nullptr;
    EXPECT_EQ(TovIdentityGetUserData(c.auth, &data) != 0, c.data >= 0);
    if (c.data >= 0) {
      EXPECT_EQ(qstest::msg_number(data), c.data);
    }
    // Works for the rows with a wrong type or format too, so malformed messages are released the
    // same way.
    EXPECT_TRUE(TovIdentityDestroy(c.auth));
  }
  EXPECT_FALSE(TovIdentityDestroy(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_STR out = nullptr;
  EXPECT_FALSE(TovIdentityGetRole(nullptr, &out));
  EXPECT_FALSE(TovIdentityGetUser(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// What the sender builds: the message sealed with its certificate under the certificate's id,
// the sender's tag pairs after it, the destination of the wrapped message; and an identity.
TEST_F(LoginAuthTest, TheSenderWrapsTheMessageSealedWithItsCertificate) {
  qs::ipc::login::LoginData who;
  who.user = "alice";
  who.has_user = true;
  who.role = "admin";
  who.has_role = true;
  who.user_data = qstest::test_msg(77);
  T_IPC_MSG m = qstest::test_msg(5, "the news");
  TipcMsgSetDest(m, "news");
  // The id contains the destination, so the destination has to be set on the message before this
  // call.
  const std::string id = qs::ipc::login::certificate_id("alice", m);
  T_OVM_CERTIFICATE cert = TovCertificateCreate(nullptr, 32, id.c_str(), TutGetWallTime() + 60.0);
  ASSERT_NE(cert, nullptr);

  T_IPC_MSG a = qs::ipc::login::build_authentication(m, cert, who);
  ASSERT_NE(a, nullptr);
  T_STR dest = nullptr;
  ASSERT_TRUE(TipcMsgGetDest(a, &dest));
  EXPECT_STREQ(dest, "news");
  EXPECT_STREQ(TovMsgAuthenticationExtractUser(a), "alice");
  EXPECT_STREQ(TovMsgAuthenticationExtractRole(a), "admin");
  EXPECT_EQ(qstest::msg_number(TovMsgAuthenticationExtractUserData(a)), 77);
  T_STR got_id = nullptr;
  T_IPC_MSG wrapped = nullptr;
  // The wrapped message still belongs to `a` and is not destroyed separately. It has to be opened
  // before `a` is destroyed.
  ASSERT_TRUE(qs::ipc::login::read_authentication(a, &got_id, &wrapped));
  EXPECT_EQ(std::string(got_id), id);
  EXPECT_TRUE(TovMsgIsEncrypted(wrapped));
  // The certificate is found through the id read from the message, as a receiver would do it, and
  // not through the local variable.
  T_IPC_MSG opened = TovMsgUnsealWithCertificate(wrapped, TovCertificateLookup(got_id));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(qstest::msg_number(opened), 5);
  T_STR text = nullptr;
  // Field 0 holds the message number, so reading starts at field 1, the text.
  TipcMsgSetCurrent(opened, 1);
  ASSERT_TRUE(TipcMsgNextStr(opened, &text));
  EXPECT_STREQ(text, "the news");
  TipcMsgDestroy(opened);
  TipcMsgDestroy(a);

  // An identity carries no message: an empty id and the tag pairs only.
  who.has_role = false;
  // The role text is still set in `who`, but has_role is false now. The flag decides whether the
  // pair is written, as the missing role below confirms.
  T_IPC_MSG identity = qs::ipc::login::build_authentication(nullptr, nullptr, who);
  ASSERT_NE(identity, nullptr);
  // Skips the format number in field 0 to reach the id.
  TipcMsgSetCurrent(identity, 1);
  ASSERT_TRUE(TipcMsgNextStr(identity, &got_id));
  EXPECT_STREQ(got_id, "");
  T_STR user = nullptr;
  EXPECT_TRUE(TovIdentityGetUser(identity, &user));
  EXPECT_STREQ(user, "alice");
  // A role that was left out is not an error, and the cleared error number shows it.
  TutErrNumSet(0);
  EXPECT_EQ(TovMsgAuthenticationExtractRole(identity), nullptr);
  EXPECT_EQ(TutErrNumGet(), 0);
  T_IPC_MSG data = nullptr;
  EXPECT_TRUE(TovIdentityGetUserData(identity, &data));
  EXPECT_EQ(qstest::msg_number(data), 77);
  EXPECT_TRUE(TovIdentityDestroy(identity));

  // A message is never wrapped without a named certificate.
  T_OVM_CERTIFICATE unnamed = TovCertificateCreate(nullptr, 32, nullptr, 0.0);
  EXPECT_EQ(qs::ipc::login::build_authentication(m, unnamed, who), nullptr);
  TovCertificateDestroy(unnamed);
  TipcMsgDestroy(m);
  // Comes last because both kinds of message were built from `who`.
  who.clear();
}

// What a receiver refuses before it asks for a certificate: the id must begin with digits, "/",
// the user of the tag pair 2 and "/", and the wrapped message must be sealed.
TEST_F(LoginAuthTest, TheReceiverRefusesForgedUsersAndMessagesInClear) {
  const std::string alice_id = std::to_string(getpid()) + "/alice/plant/news/0";
  T_OVM_CERTIFICATE cert = TovCertificateCreate(nullptr, 32, alice_id.c_str(), TutGetWallTime() + 60.0);
  ASSERT_NE(cert, nullptr);
  // Points into alice_id, which has to stay unchanged while the table is built and checked.
  const char *id = alice_id.c_str();
  struct Case {
    const char *what;
    T_IPC_MSG auth;
    T_INT4 err;  // 0: accepted
  };
  // All but the first row change one thing about a message that would be accepted. With the user
  // "ali" the id continues with "ce" where "/" is needed, so part of a name is not enough. An
  // identity is valid for the identity calls but is refused here, as it wraps nothing. A wrong
  // message type gives T_ERR_VAL_INVALID here, while reading a role from one gives
  // T_ERR_OVM_BAD_AUTHENTICATION.
  const std::vector<Case> cases = {
      {"genuine", auth({i4(1), str(id), sealed(5, cert), i4(2), str("alice")}), 0},
      {"another user's name before the certificate", auth({i4(1), str(id), sealed(5, cert), i4(2), str("bob")}),
       T_ERR_OVM_BAD_AUTHENTICATION},
      {"a user name that is a part of the id's", auth({i4(1), str(id), sealed(5, cert), i4(2), str("ali")}),
       T_ERR_OVM_BAD_AUTHENTICATION},
      {"no user", auth({i4(1), str(id), sealed(5, cert), i4(3), str("admin")}), T_ERR_OVM_BAD_AUTHENTICATION},
      {"an id without process", auth({i4(1), str("alice/plant/news/0"), sealed(5, cert), i4(2), str("alice")}),
       T_ERR_OVM_BAD_AUTHENTICATION},
      {"the wrapped message in clear", auth({i4(1), str(id), msg(5), i4(2), str("alice")}), T_ERR_OVM_BAD_AUTHENTICATION},
      {"an identity", auth({i4(1), str(""), i4(2), str("alice")}), T_ERR_OVM_BAD_AUTHENTICATION},
      {"an id without its message", auth({i4(1), str(id), i4(2), str("alice")}), T_ERR_OVM_BAD_AUTHENTICATION},
      {"other format", auth({i4(2), str(id), sealed(5, cert), i4(2), str("alice")}), T_ERR_OVM_BAD_AUTHENTICATION},
      {"other type", auth({i4(1), str(id), sealed(5, cert), i4(2), str("alice")}, T_MT_LOGIN_REQUEST), T_ERR_VAL_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TutErrNumSet(0);
    T_STR got = nullptr;
    T_IPC_MSG wrapped = nullptr;
    const bool ok = qs::ipc::login::read_authentication(c.auth, &got, &wrapped);
    EXPECT_EQ(ok, c.err == 0);
    EXPECT_EQ(TutErrNumGet(), c.err);
    if (ok) {
      EXPECT_STREQ(got, id);
      // Being accepted means that the form is right. Opening the message with the certificate then
      // shows that the sealed content came through whole.
      T_IPC_MSG opened = TovMsgUnsealWithCertificate(wrapped, cert);
      ASSERT_NE(opened, nullptr);
      EXPECT_EQ(qstest::msg_number(opened), 5);
      TipcMsgDestroy(opened);
    } else {
      // On refusal both outputs stay null, so a caller cannot go on with an id or a message that
      // failed the checks.
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(wrapped, nullptr);
    }
    TipcMsgDestroy(c.auth);
  }
}

}  // namespace
