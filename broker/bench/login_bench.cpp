// Logins per second through the real qsbroker on loopback: each login is a whole exchange
// (connect, key exchange, login, logoff, disconnect) with a plain, a SHA-512 or a yescrypt entry,
// from 1 or 8 processes at once; certificate requests per second on one login; qsserver's
// connect and disconnect and the broker session's beside them; and the longest wait of a
// logged-in client's certificate request while 8 processes log in with yescrypt entries (the
// broker has one thread).
// QS_BENCH_SERVER_WRAPPER (a command line, e.g. "valgrind --tool=callgrind") runs the broker and
// the server under that program.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brkproc.h"
#include "srvbench.h"
#include "login/login_internal.h"

namespace {

namespace login = qs::ipc::login;

const char *const kUsers[] = {"plain", "sha", "yes"};

struct Setting {
  std::string root;
  std::unique_ptr<brktest::BrokerProcess> broker;
  std::unique_ptr<srvtest::ServerProcess> server;
  Setting() {
    char tmpl[] = "/tmp/qsloginbench.XXXXXX";
    root = mkdtemp(tmpl);
    setenv("QSSOCKETDIR", (root + "/sockets").c_str(), 1);
    std::filesystem::create_directories(root + "/sockets");
    broker = std::make_unique<brktest::BrokerProcess>(root + "/broker", root + "/sockets");
    broker->write_passwords(
        {"plain:pw", "sha:" + brktest::make_hash("$6$", "pw"), "yes:" + brktest::make_hash("$y$", "pw")});
    broker->write_config({std::getenv("QS_BENCH_VERBOSE") != nullptr ? "" : "setopt verbose false"});
    srvtest::wrap(broker->proc());
    broker->proc().start();
    broker->proc().wait_for_output(brktest::kStarted);
    server = std::make_unique<srvtest::ServerProcess>(root + "/server");
    server->use_socket_dir(root + "/sockets");
    srvtest::wrap(*server);
    server->serve();
    brktest::broker_client_options(broker->tcp_link(), "_bench", root + "/qshome");
    TutOptionSetBool(TutOptionLookup("verbose"), T_FALSE);
  }
  ~Setting() {
    broker.reset();
    server.reset();
    std::filesystem::remove_all(root);
  }
};

Setting &setting() {
  static Setting s;
  return s;
}

// The logoff and the disconnect, and nothing of the login kept: a logoff that succeeded has
// cleared the login data, ended the session and removed the credentials file this process
// wrote; after one that failed the rest is cleared here (forced).
bool end_login() {
  const bool ok = TovLoginDestroy();
  if (!ok) {
    login::login_data().clear();
    TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
    ovMsgFileDestroyCredentials(T_TRUE);
  }
  return ok;
}

// One whole login of the user, from the connect to the disconnect.
bool one_login(const char *user) { return TovLoginCreate(user, "pw", nullptr, nullptr) && end_login(); }

// In a child: a process group of its own (the credentials file is per group) and a unique
// subject of its own (the broker refuses a second client of one name).
void child_setup() {
  setpgid(0, 0);
  TutOptionSetStr(TutOptionLookup("unique_subject"), ("_bench_" + std::to_string(getpid())).c_str());
}

// `procs` child processes doing `each` logins of the user; false when one failed.
bool logins_in_children(const char *user, int procs, int each) {
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = TipcSrvFork(nullptr);  // drops the sessions the child inherits
    if (pid == 0) {
      child_setup();
      bool ok = true;
      for (int i = 0; i < each && ok; ++i) ok = one_login(user);
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  return ok;
}

void BM_Login(benchmark::State &state) {
  setting();
  const char *user = kUsers[state.range(0)];
  const int procs = static_cast<int>(state.range(1));
  const int each = procs == 1 ? 1 : 4;
  double longest = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = procs == 1 ? one_login(user) : logins_in_children(user, procs, each);
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) state.SkipWithError("a login failed");
  }
  // A stall shows here, not in the mean.
  state.counters["longest_ms"] = longest * 1000.0;
  state.SetItemsProcessed(state.iterations() * procs * each);
  state.SetLabel(std::string(user) + (procs == 1 ? ", 1 process" : ", 8 processes"));
}
BENCHMARK(BM_Login)->ArgsProduct({{0, 1, 2}, {1, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CertificateRequest(benchmark::State &state) {
  setting();
  if (!TovLoginCreate("plain", "pw", nullptr, nullptr)) state.SkipWithError("no login");
  const std::string prefix = std::to_string(getpid()) + "/plain/bench/";
  int64_t n = 0;
  for (auto _ : state) {
    T_OVM_CERTIFICATE cert = login::fetch_certificate((prefix + std::to_string(n++)).c_str(), 1, 20.0);
    if (cert == nullptr) state.SkipWithError("no certificate");
    else TovCertificateDestroy(cert);
  }
  end_login();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CertificateRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ServerConnect(benchmark::State &state) {
  Setting &s = setting();
  const std::string names = "setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(s.server->tcp_port());
  TutCommandParseStr(names.c_str());
  for (auto _ : state) {
    if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) state.SkipWithError("no connection");
    TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerConnect)->UseRealTime()->Unit(benchmark::kMillisecond);

// The broker session's connect and disconnect alone, without a login: what a login adds to it
// is the key exchange, the login and the logoff.
void BM_BrokerConnect(benchmark::State &state) {
  setting();
  for (auto _ : state) {
    if (!TipcBrkCreate(T_IPC_SRV_CONN_FULL)) state.SkipWithError("no connection");
    TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrokerConnect)->UseRealTime()->Unit(benchmark::kMillisecond);

// The longest wait of a certificate request of this process while 8 others log in with
// yescrypt entries as fast as they can.
void BM_WaitDuringHashedLogins(benchmark::State &state) {
  setting();
  double longest = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pid_t> pids;
    for (int p = 0; p < 8; ++p) {
      const pid_t pid = TipcSrvFork(nullptr);  // drops the sessions the child inherits
      if (pid == 0) {
        child_setup();
        for (int i = 0; i < 6; ++i) one_login("yes");
        _exit(0);
      }
      pids.push_back(pid);
    }
    const bool logged_in = TovLoginCreate("plain", "pw", nullptr, nullptr);
    state.ResumeTiming();
    if (!logged_in) {
      state.SkipWithError("no login");
      break;
    }
    const std::string prefix = std::to_string(getpid()) + "/plain/wait/";
    for (int i = 0; i < 50; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      T_OVM_CERTIFICATE cert = login::fetch_certificate((prefix + std::to_string(i)).c_str(), 1, 20.0);
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      longest = std::max(longest, waited);
      if (cert != nullptr) TovCertificateDestroy(cert);
    }
    state.PauseTiming();
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    end_login();
    state.ResumeTiming();
  }
  state.counters["longest_wait_ms"] = longest * 1000.0;
}
BENCHMARK(BM_WaitDuringHashedLogins)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
