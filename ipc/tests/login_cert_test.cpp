// Certificates and their cache, sealing with a certificate, the key of the login exchange and
// the certificate log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "connpair.h"
#include "ipctest.h"
#include "login/login_internal.h"
#include "qschild.h"

namespace {

namespace crypt = qs::ipc::crypt;
namespace login = qs::ipc::login;
using qstest::OutputCapture;

// Tests certificate creation and the cache that finds certificates by name, sealing messages with
// a certificate's bytes, the X25519 exchange that gives both ends of a login one key, and the log
// that refills the cache. The cache and the open log are state of the process and the private
// files stay on disk, so the fixture clears them around each test. The exchange tests fork: the
// child plays the answering end of a connection pair and leaves through _exit, while the parent
// offers a key and checks the outcome. The log test is one long sequence in which later steps
// build on the file left by earlier ones.
std::vector<uint8_t> hex(const char *text) {
  std::vector<uint8_t> out;
  // Testing text[i] first keeps text[i + 1] from reading past the terminator. An odd last digit is
  // dropped: "07a" gives the single byte 0x07.
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

// Copies the bytes, so the result can still be compared after the certificate has been destroyed
// or the cache cleaned.
std::vector<uint8_t> bytes_of(T_OVM_CERTIFICATE cert) {
  const auto *p = static_cast<const uint8_t *>(cert->certificate);
  return std::vector<uint8_t>(p, p + cert->length);
}

class LoginCertTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // The socket directory outlives the test that fixed it: each test starts without private files.
    std::filesystem::remove_all(private_dir());
  }
  // The log is closed before its directory is removed. Results are ignored because most tests
  // leave no log open.
  void TearDown() override {
    TovCertificateCloseLogFile();
    TovCertificateCleanCache();
    std::filesystem::remove_all(private_dir());
    IpcTest::TearDown();
  }
  // Uses the effective user id: for id 1000 the directory is "user-1000" below the socket
  // directory.
  static std::string private_dir() { return std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid()); }
};

TEST_F(LoginCertTest, CacheKeepsNamedCertificatesByIdWithoutCase) {
  uint8_t data[4] = {1, 2, 3, 4};
  T_OVM_CERTIFICATE named = TovCertificateCreate(data, 4, "12/alice/a/b/0", 100.0);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(bytes_of(named), std::vector<uint8_t>(data, data + 4));
  EXPECT_STREQ(named->key, "12/alice/a/b/0");
  EXPECT_EQ(named->expiry, 100.0);
  EXPECT_EQ(TovCertificateLookup("12/ALICE/A/B/0"), named);
  // The name differs from the cached one only in case, so it counts as a duplicate: the call fails
  // and the first certificate stays.
  EXPECT_EQ(TovCertificateCreate(data, 4, "12/Alice/a/b/0", 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TovCertificateCreate(data, 0, "other", 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TovCertificateLookup(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // Without data the bytes come from the system's generator: two never agree.
  T_OVM_CERTIFICATE r1 = TovCertificateCreate(nullptr, 32, nullptr, 0.0);
  T_OVM_CERTIFICATE r2 = TovCertificateCreate(nullptr, 32, "second", 0.0);
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_NE(bytes_of(r1), bytes_of(r2));
  EXPECT_EQ(r1->key, nullptr);

  int seen = 0;
  // A callback that returns null lets the traversal go on; the first other value ends it and
  // becomes the result, as find_second shows below. Neither lambda captures anything, so the
  // counter has to travel through the argument pointer.
  auto count = [](T_CONST_STR, T_OVM_CERTIFICATE, T_PTR arg) -> T_PTR {
    ++*static_cast<int *>(arg);
    return nullptr;
  };
  EXPECT_EQ(TovCertificateTraverse(count, &seen), nullptr);
  EXPECT_EQ(seen, 2);  // unnamed ones are not cached
  auto find_second = [](T_CONST_STR key, T_OVM_CERTIFICATE cert, T_PTR) -> T_PTR {
    return std::string(key) == "second" ? cert : nullptr;
  };
  EXPECT_EQ(TovCertificateTraverse(find_second, nullptr), r2);

  // Destroying a named certificate also takes it out of the cache, so no lookup can return the
  // dead pointer.
  EXPECT_TRUE(TovCertificateDestroy(r2));
  EXPECT_EQ(TovCertificateLookup("second"), nullptr);
  EXPECT_FALSE(TovCertificateDestroy(nullptr));
  EXPECT_TRUE(TovCertificateCleanCache());
  EXPECT_EQ(TovCertificateLookup("12/alice/a/b/0"), nullptr);
  // r1 has no name and was never in the cache, so cleaning the cache did not reach it.
  TovCertificateDestroy(r1);
}

TEST_F(LoginCertTest, PrintShowsTheLengthOnly) {
  uint8_t data[3] = {0xab, 0xcd, 0xef};
  T_OVM_CERTIFICATE cert = TovCertificateCreate(data, 3, nullptr, 0.0);
  OutputCapture out;
  ovCertificatePrint(cert);
  // Compares the whole output, so printing even one byte of the key material would fail here.
  EXPECT_EQ(out.text(), "Length: 3\n");
  TovCertificateDestroy(cert);
}

TEST_F(LoginCertTest, SealingWithACertificateNeedsItsBytes) {
  T_OVM_CERTIFICATE a = TovCertificateCreate(nullptr, 32, nullptr, 0.0);
  T_OVM_CERTIFICATE b = TovCertificateCreate(nullptr, 32, nullptr, 0.0);
  T_IPC_MSG msg = qstest::test_msg(42, "hello");
  // Sealing and unsealing each return a new message and leave their input in place, which is why
  // three messages are destroyed at the end.
  T_IPC_MSG sealed = TovMsgSealWithCertificate(msg, a);
  ASSERT_NE(sealed, nullptr);
  EXPECT_TRUE(TovMsgIsEncrypted(sealed));
  T_IPC_MSG plain = TovMsgUnsealWithCertificate(sealed, a);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(qstest::msg_number(plain), 42);
  // With other bytes the result is null, not a message with garbled contents.
  EXPECT_EQ(TovMsgUnsealWithCertificate(sealed, b), nullptr);
  EXPECT_EQ(TovMsgSealWithCertificate(nullptr, a), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TovMsgUnsealWithCertificate(sealed, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  for (T_IPC_MSG m : {msg, sealed, plain}) TipcMsgDestroy(m);
  TovCertificateDestroy(a);
  TovCertificateDestroy(b);
}

// The bytes below were computed once with the openssl tool: the public keys with `openssl pkey
// -pubout`, the shared secret with `openssl pkeyutl -derive`, the key with `openssl kdf HKDF
// -kdfopt digest:SHA256` (no salt, info "login key" || A || B).
TEST_F(LoginCertTest, LoginKeyDerivationMatchesTheKnownAnswer) {
  const auto offer_private = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto answer_private = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const auto offer_public = hex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  const auto answer_public = hex("605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c");
  const auto expected = hex("f364cf54000a793f03058215cfe5265d2b249ca3b74220bb6be3432a37395efb");
  crypt::X25519Key offering, answering;
  ASSERT_TRUE(offering.set_private(offer_private.data()));
  ASSERT_TRUE(answering.set_private(answer_private.data()));
  EXPECT_EQ(std::vector<uint8_t>(offering.public_key().begin(), offering.public_key().end()), offer_public);
  EXPECT_EQ(std::vector<uint8_t>(answering.public_key().begin(), answering.public_key().end()), answer_public);
  std::array<uint8_t, 32> k1{}, k2{};
  // Each end passes its own key pair and the other's public key, but both give the offered key
  // before the answered one. That order goes into the derivation, so swapping it on one side would
  // give two different keys.
  ASSERT_TRUE(qs::ipc::login_key_derive(offering, answer_public.data(), offer_public.data(), answer_public.data(), &k1));
  ASSERT_TRUE(qs::ipc::login_key_derive(answering, offer_public.data(), offer_public.data(), answer_public.data(), &k2));
  EXPECT_EQ(std::vector<uint8_t>(k1.begin(), k1.end()), expected);
  EXPECT_EQ(k1, k2);
  // A peer key of small order gives an all-zero secret: refused.
  std::array<uint8_t, 32> zero_point{};
  EXPECT_FALSE(qs::ipc::login_key_derive(offering, zero_point.data(), offer_public.data(), zero_point.data(), &k1));
}

// The answering end in a child: it answers the first offer as the test says and then sends,
// sealed with the key it agreed, one test message.
enum class Answer { kProper, kWrongForm, kShortKey, kSealed, kSilent, kZeroKey };

// Runs in the forked child and must not return, or the child would go on with the parent's test;
// every path ends in _exit. Code 3 means no offer came, 4 that it was not accepted or answered, 5
// that no key resulted or the connection still held it.
void answering_end(T_IPC_CONN conn, Answer how) {
  T_IPC_MSG offer = TipcConnMsgSearchType(conn, 20.0, TipcMtLookupByNum(T_MT_LOGIN_REQUEST));
  if (offer == nullptr) _exit(3);
  if (how == Answer::kProper) {
    if (!qs::ipc::login_key_offer(offer) || !qs::ipc::login_key_answer(conn, offer)) _exit(4);
    // On the end that has answered, this hands over the key already agreed instead of making an
    // offer. The connection gives it up in doing so, hence the check that login_key is null.
    T_OVM_CERTIFICATE key = TovInternalKeyCreate(conn);
    if (key == nullptr || conn->login_key != nullptr) _exit(5);
    T_IPC_MSG m = qstest::test_msg(7, "agreed");
    T_IPC_MSG sealed = TovMsgSealWithCertificate(m, key);
    TipcConnMsgSend(conn, sealed);
    // _exit does no clean-up, so the message has to be pushed out first.
    TipcConnFlush(conn);
    _exit(0);
  }
  if (how == Answer::kSilent) {
    // Keeps the connection open without answering, so the parent runs into its own timeout and not
    // into a closed connection.
    TipcConnRead(conn, 20.0);
    _exit(0);
  }
  T_IPC_MSG answer = TipcMsgCreate(TipcMtLookupByNum(T_MT_LOGIN_RESPONSE));
  // Each bad answer is wrong in one respect only: 31 bytes instead of 32, form 1 instead of 2, an
  // all-zero key, or an otherwise well-formed answer that arrives sealed.
  std::vector<uint8_t> key(how == Answer::kShortKey ? 31 : 32, 9);
  if (how == Answer::kZeroKey) key.assign(32, 0);
  TipcMsgAppendInt4(answer, how == Answer::kWrongForm ? 1 : 2);
  TipcMsgAppendBinary(answer, key.data(), static_cast<T_INT4>(key.size()));
  if (how == Answer::kSealed) {
    T_IPC_MSG sealed = TovMsgSeal(answer, key.data(), 32);
    TipcMsgDestroy(answer);
    answer = sealed;
  }
  TipcConnMsgSend(conn, answer);
  TipcConnFlush(conn);
  TipcConnRead(conn, 20.0);
  _exit(0);
}

TEST_F(LoginCertTest, TheKeyOfTheLoginExchangeIsAgreedByBothEnds) {
  qstest::set_num_option("server_read_timeout", 20.0);
  qstest::ConnPair pair;
  // Output still buffered at the fork would be copied into the child and could appear twice.
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    TipcConnDestroy(pair.a);
    answering_end(pair.b, Answer::kProper);
  }
  // Each process keeps one end only. The pointer is cleared because the connection it named is
  // gone.
  TipcConnDestroy(pair.b);
  pair.b = nullptr;
  // This end holds no agreed key yet, so the call sends the offer the child is waiting for and
  // then waits for the answer.
  T_OVM_CERTIFICATE key = TovInternalKeyCreate(pair.a);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->length, 32);
  EXPECT_EQ(key->key, nullptr);
  EXPECT_EQ(key->expiry, 0.0);
  T_IPC_MSG sealed = TipcConnMsgSearchType(pair.a, 20.0, qstest::test_mt());
  ASSERT_NE(sealed, nullptr);
  EXPECT_TRUE(TovMsgIsEncrypted(sealed));
  // The child sealed this with its own copy of the key, so unsealing it here proves that both ends
  // derived the same one.
  T_IPC_MSG plain = TovMsgUnsealWithCertificate(sealed, key);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(qstest::msg_number(plain), 7);
  TipcMsgDestroy(sealed);
  TipcMsgDestroy(plain);
  TovCertificateDestroy(key);
  int status = 0;
  waitpid(child, &status, 0);
  // The raw status is printed on failure; on Linux an exit code of 4 shows as 1024.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(TovInternalKeyCreate(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(LoginCertTest, AnAnswerOfAnotherFormGivesNoKey) {
  // Kept short because the silent case has to wait it out in full.
  qstest::set_num_option("server_read_timeout", 0.5);
  const std::vector<std::pair<const char *, Answer>> cases = {
      {"wrong form", Answer::kWrongForm}, {"short key", Answer::kShortKey}, {"sealed", Answer::kSealed},
      {"silent", Answer::kSilent},        {"zero key", Answer::kZeroKey},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    qstest::ConnPair pair;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      TipcConnDestroy(pair.a);
      answering_end(pair.b, how);
    }
    TipcConnDestroy(pair.b);
    pair.b = nullptr;
    EXPECT_EQ(TovInternalKeyCreate(pair.a), nullptr);
    // Closed before waiting for the child, which may still be reading with a limit of 20 seconds;
    // the closed connection ends that read early.
    TipcConnDestroy(pair.a);
    pair.a = nullptr;
    waitpid(child, nullptr, 0);
  }
  // An offer of another form is not answered.
  qstest::ConnPair pair;
  T_IPC_MSG bad = TipcMsgCreate(TipcMtLookupByNum(T_MT_LOGIN_REQUEST));
  // Wrong twice over: form 1, and a string where the key's bytes belong. The refusal must also
  // leave no key on the connection.
  TipcMsgAppendInt4(bad, 1);
  TipcMsgAppendStr(bad, "x");
  EXPECT_FALSE(qs::ipc::login_key_offer(bad));
  EXPECT_FALSE(qs::ipc::login_key_answer(pair.b, bad));
  EXPECT_EQ(pair.b->login_key, nullptr);
  TipcMsgDestroy(bad);
}

TEST_F(LoginCertTest, TheCertificateLogRefillsTheCacheWithSealedRecordsOnly) {
  uint8_t data[32];
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
  T_OVM_CERTIFICATE c1 = TovCertificateCreate(data, 32, "1/u/s/0", 500.0);
  T_OVM_CERTIFICATE c2 = TovCertificateCreate(nullptr, 32, "2/u/s/0", 600.0);
  // Taken now because c2 is not to be used once the cache has been cleaned; its bytes are random
  // and could not be rebuilt.
  const auto b2 = bytes_of(c2);
  EXPECT_FALSE(TovCertificateIsLogFileOpen());
  EXPECT_FALSE(TovCertificateWriteToLogFile("1/u/s/0", c1));
  ASSERT_TRUE(TovCertificateOpenLogFile("qsbroker"));
  EXPECT_TRUE(TovCertificateIsLogFileOpen());
  EXPECT_FALSE(TovCertificateOpenLogFile("qsbroker"));
  EXPECT_TRUE(TovCertificateWriteToLogFile("1/u/s/0", c1));
  EXPECT_FALSE(TovCertificateWriteToLogFile(nullptr, c1));
  EXPECT_TRUE(TovCertificateCloseLogFile());
  // Appending keeps what is there.
  ASSERT_TRUE(TovCertificateOpenLogFile("qsbroker"));
  EXPECT_TRUE(TovCertificateWriteToLogFile("2/u/s/0", c2));
  EXPECT_FALSE(TovCertificateInitFromLogFile("qsbroker"));  // not while it is open
  TovCertificateCloseLogFile();
  const std::string file = std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid()) + "/qsbroker.log";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, which must be exactly read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Not even the name of a certificate may be readable in the log.
    EXPECT_EQ(bytes.find("1/u/s/0"), std::string::npos);
  }
  // A record written in clear is skipped.
  {
    ASSERT_TRUE(TovCertificateOpenLogFile("qsbroker"));
    TovCertificateCloseLogFile();
    // Mode "r+" neither creates nor truncates, so the two sealed records stay in the file along
    // with the clear one.
    FILE *f = fopen(file.c_str(), "r+");
    login::PrivateMsgFile lf;
    ASSERT_TRUE(lf.attach(f, T_IPC_MSG_FILE_CREATE_APPEND));
    T_IPC_MSG clear = TipcMsgCreate(TipcMtLookupByNum(T_MT_CERTIFICATE_RESPONSE));
    TipcMsgAppendInt4(clear, 1);
    TipcMsgAppendStr(clear, "3/forged/0");
    TipcMsgAppendBinary(clear, data, 32);
    TipcMsgAppendReal8(clear, 1e12);
    EXPECT_TRUE(TipcMsgFileWrite(lf.get(), clear));
    TipcMsgDestroy(clear);
  }
  // Emptied first, so whatever the lookups find below must have come from the file.
  TovCertificateCleanCache();
  ASSERT_TRUE(TovCertificateInitFromLogFile("qsbroker"));
  T_OVM_CERTIFICATE r1 = TovCertificateLookup("1/u/s/0");
  T_OVM_CERTIFICATE r2 = TovCertificateLookup("2/U/S/0");
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(bytes_of(r1), std::vector<uint8_t>(data, data + 32));
  EXPECT_EQ(r1->expiry, 500.0);
  EXPECT_EQ(bytes_of(r2), b2);
  EXPECT_EQ(TovCertificateLookup("3/forged/0"), nullptr);

  // Under another storage key nothing is taken; a log that is not private is not read at all.
  std::filesystem::remove(std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid()) + "/storage.key");
  // Succeeds although no record can be unsealed: the result tells that the log was read, not that
  // it gave any certificate. The earlier entries are gone too, so a refill replaces the cache's
  // contents and does not add to them.
  ASSERT_TRUE(TovCertificateInitFromLogFile("qsbroker"));
  EXPECT_EQ(TovCertificateLookup("1/u/s/0"), nullptr);
  // Readable by others is enough for refusal, both for loading and for appending.
  chmod(file.c_str(), 0644);
  {
    OutputCapture out;
    EXPECT_FALSE(TovCertificateInitFromLogFile("qsbroker"));
    EXPECT_NE(out.text().find("is not used"), std::string::npos);
    EXPECT_FALSE(TovCertificateOpenLogFile("qsbroker"));
    EXPECT_NE(out.text().find("Unable to open broker log file. Certificates will not be logged.\n"), std::string::npos);
  }
  std::filesystem::remove(file);
  // The link points to a file that does not exist; following it would create that file, which the
  // check below rules out.
  symlink(path("elsewhere.log").c_str(), file.c_str());
  {
    OutputCapture out;
    EXPECT_FALSE(TovCertificateOpenLogFile("qsbroker"));
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere.log")));
  }
  EXPECT_FALSE(TovCertificateInitFromLogFile("missing"));
  // A name that would lead out of the private directory is refused.
  EXPECT_FALSE(TovCertificateInitFromLogFile("../escape"));
}

}  // namespace
