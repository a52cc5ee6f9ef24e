// The encrypt server path of the encode and decode calls against the stand-in program vodadar.x,
// started the library's way (the command of encrypt_server_cmd) in the test's own socket
// directory and stopped by the process id behind its socket: its results are those of the
// in-process cipher, it is started once and then reused, a command that does not bring a server
// up is tried once and the connection retried once, and a command too long is never run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypt/crypt_internal.h"
#include "ipctest.h"

namespace {

using qstest::OutputCapture;

class VodadarTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    qstest::IpcTest::SetUp();
    starts_ = path("starts");
    key_ = "the key of the encode calls";
    record_ = T_OV_KEY_STRUCT{1, static_cast<T_INT4>(key_.size()), key_.data()};
  }
  void TearDown() override {
    use_server(false);
    TutOptionSetUnknown(qstest::test_option("encrypt_server_cmd", T_OPT_TYPE_STRING));
    stop_server();
    qstest::IpcTest::TearDown();
  }
  static void use_server(bool on) {
    ASSERT_TRUE(TutOptionSetBool(qstest::test_option("use_encrypt_server", T_OPT_TYPE_BOOLEAN), on ? T_TRUE : T_FALSE));
  }
  // The command, run through the shell, notes each start in the file `starts` first.
  void set_command(const std::string &after) {
    const std::string cmd = "echo start >> " + starts_ + "; " + after;
    ASSERT_TRUE(TutOptionSetStr(qstest::test_option("encrypt_server_cmd", T_OPT_TYPE_STRING), cmd.c_str()));
  }
  size_t starts() const { return qstest::occurrences(qstest::read_file(starts_), "start\n"); }
  // The process id of the program listening on the encrypt server's link, -1 when none listens.
  static pid_t server_pid() {
    qs::ErrStateGuard keep;
    T_IPC_CONN conn = TipcConnCreateClientLocal(qs::ipc::crypt::kEncryptServerLink);
    if (conn == nullptr) return -1;
    T_INT4 uid = -1, pid = -1;
    T_STR addr = nullptr;
    if (!TipcConnGetPeerCredentials(conn, &uid, &pid, &addr)) pid = -1;
    TipcConnDestroy(conn);
    return pid;
  }
  // Stops the program behind the link and waits until nothing listens there.
  static void stop_server() {
    pid_t pid = server_pid();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_pid() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_LT(server_pid(), 0);
  }
  // Encodes (or decodes) through TovEncode/TovDecode; the result is copied.
  bool call(bool encode, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
    T_PTR data = nullptr;
    T_INT4 n = 0;
    T_PTR input = const_cast<uint8_t *>(in.empty() ? reinterpret_cast<const uint8_t *>("") : in.data());
    T_BOOL ok = encode ? TovEncode(input, static_cast<T_INT4>(in.size()), &data, &n, &record_)
                       : TovDecode(input, static_cast<T_INT4>(in.size()), &data, &n, &record_);
    out->clear();
    if (ok && data != nullptr) out->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + n);
    return ok == T_TRUE;
  }

  std::string starts_;
  std::string key_;
  T_OV_KEY_STRUCT record_{};
};

TEST_F(VodadarTest, ResultsAreThoseOfTheCipherInProcessAndOneStartServesAll) {
  set_command(QS_VODADAR);
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, {'x'}, std::vector<uint8_t>(1000, 0xA5), {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2}};
  OutputCapture out;
  for (const auto &in : inputs) {
    SCOPED_TRACE(in.size());
    std::vector<uint8_t> by_server, back, by_process, back_by_server;
    // Encoded by the server, decoded in process; and the other way round.
    use_server(true);
    ASSERT_TRUE(call(true, in, &by_server)) << out.text();
    use_server(false);
    ASSERT_TRUE(call(false, by_server, &back));
    EXPECT_EQ(back, in);
    ASSERT_TRUE(call(true, in, &by_process));
    EXPECT_EQ(by_process.size(), by_server.size());
    EXPECT_NE(by_process, by_server);  // a fresh nonce each time
    use_server(true);
    ASSERT_TRUE(call(false, by_process, &back_by_server)) << out.text();
    EXPECT_EQ(back_by_server, in);
    // Damaged data does not decode there either, and gives nothing back.
    std::vector<uint8_t> damaged = by_process, none;
    damaged[damaged.size() / 2] ^= 1;
    EXPECT_FALSE(call(false, damaged, &none));
    EXPECT_TRUE(none.empty());
  }
  EXPECT_EQ(starts(), 1U);
  EXPECT_NE(out.text().find("Using encrypt_server_cmd <"), std::string::npos) << out.text();
  // A second start of the program while one listens returns at once, leaving the first.
  const pid_t first = server_pid();
  ASSERT_GT(first, 0);
  int status = -1;
  ASSERT_TRUE(TutSystemTimeout(QS_VODADAR, 10.0, T_TRUE, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server_pid(), first);
}

// A command that cannot bring a server up: run once, the connection tried again once, then the
// call fails with no output; a command too long is refused without being run.
TEST_F(VodadarTest, ACommandThatStartsNothingIsTriedOnceAndALongOneNeverRuns) {
  struct Case {
    const char *what;
    std::string after;  // what the command runs after noting its start
    const char *said;
    size_t starts;
  } cases[] = {
      {"exits 0 without a server", "true", "Error: Unable to communicate with OVsecsrv.\n", 1},
      {"fails", "exit 3", "Error: Unable to start vodadar.x.\n", 1},
      {"longer than 199 characters", "true # " + std::string(200, 'x'), "longer than 199 characters", 0},
  };
  use_server(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(starts_.c_str());
    set_command(c.after);
    OutputCapture out;
    std::vector<uint8_t> result{1};
    EXPECT_FALSE(call(true, {'a', 'b', 'c'}, &result));
    EXPECT_TRUE(result.empty());
    EXPECT_NE(out.text().find(c.said), std::string::npos) << out.text();
    EXPECT_EQ(starts(), c.starts);
  }
}

}  // namespace
