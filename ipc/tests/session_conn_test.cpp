// One process serving many connections from one session dispatcher: a listening connection in
// the session accepts clients (which a child process makes), each accepted connection joins the
// session with a priority, and the ready ones are read in priority order.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conn_record.h"
#include "connpair.h"

namespace {

constexpr int kClients = 60;
constexpr T_INT4 kDone = 9401;

class SessionConnTest : public qstest::IpcTest {};

struct Server {
  T_IPC_SESSION session = nullptr;
  std::vector<T_IPC_CONN> conns;     // in the order accepted
  std::vector<T_INT4> priorities;    // of each
  std::vector<int> read_order;       // client numbers, as their callbacks ran
  bool done = false;
};

// The priority of the n-th accepted connection: three levels, mixed.
T_INT4 priority_of(int n) { return n % 3 == 0 ? 300 : (n % 3 == 1 ? 200 : 250); }

void conn_ready(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg) {
  auto server = static_cast<Server *>(arg);
  auto conn = static_cast<T_IPC_CONN>(object);
  T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0);
  if (msg == nullptr) {
    // The client went away: the connection leaves the session and is destroyed.
    TipcSessionObjectRemove(data->session, data->object);
    return;
  }
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  if (type == kDone) {
    server->done = true;
  } else {
    server->read_order.push_back(qstest::msg_number(msg));
  }
  TipcMsgDestroy(msg);
}

void listener_ready(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg) {
  auto server = static_cast<Server *>(arg);
  T_IPC_CONN conn = TipcConnAccept(static_cast<T_IPC_CONN>(object));
  if (conn == nullptr) return;
  int n = static_cast<int>(server->conns.size());
  T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(data->session, conn, T_IO_CHECK_READ, conn_ready, server);
  if (obj == nullptr) return;
  TipcSessionObjectSetPriority(obj, priority_of(n));
  server->conns.push_back(conn);
  server->priorities.push_back(priority_of(n));
}

// The child: connects kClients times, then sends one message on each client of `senders` in
// that order, then a done message on the first connection, and waits for the parent to hang up.
[[noreturn]] void run_clients(const std::vector<int> &senders) {
  std::vector<T_IPC_CONN> clients;
  for (int i = 0; i < kClients; ++i) {
    T_IPC_CONN c = TipcConnCreateClientLocal("many_clients");
    if (c == nullptr) _exit(1);
    clients.push_back(c);
  }
  for (int i : senders) {
    T_IPC_MSG m = qstest::test_msg(i);
    if (!TipcConnMsgSend(clients[i], m) || !TipcConnFlush(clients[i])) _exit(2);
    TipcMsgDestroy(m);
  }
  T_IPC_MSG done = TipcMsgCreate(qstest::test_mt(kDone));
  TipcConnMsgSend(clients[0], done);
  TipcConnFlush(clients[0]);
  TipcMsgDestroy(done);
  // Until the parent closes: a read that fails.
  TipcConnMainLoop(clients[0], 60.0);
  _exit(0);
}

TEST_F(SessionConnTest, ManyConnectionsAreServedByPriority) {
  qstest::test_mt();
  qstest::test_mt(kDone);
  T_IPC_CONN listener = TipcConnCreateServerLocal("many_clients");
  ASSERT_NE(listener, nullptr);
  Server server;
  server.session = TipcSessionCreate();
  T_IPC_SESSION_OBJECT lobj = TipcSessionConnAdd(server.session, listener, T_IO_CHECK_READ, listener_ready, &server);
  ASSERT_NE(lobj, nullptr);
  ASSERT_TRUE(TipcSessionObjectSetPriority(lobj, 100));

  // Clients 0 (the done message), and a spread of others, sent in scrambled order.
  const std::vector<int> senders = {59, 7, 30, 1, 44, 12, 3, 58, 21, 2};
  pid_t child = fork();
  if (child == 0) run_clients(senders);

  // Accept everybody through the dispatcher.
  ASSERT_TRUE(qstest::wait_until([&] {
    TipcSessionDispatch(server.session, 1.0);
    return server.conns.size() == static_cast<size_t>(kClients);
  }));
  // Wait (without dispatching) until every sender's bytes and the done message are there, so
  // that one dispatch finds them all ready together.
  std::vector<int> ready = senders;
  ready.push_back(0);
  ASSERT_TRUE(qstest::wait_until([&] {
    return std::all_of(ready.begin(), ready.end(),
                       [&](int i) { return TipcLinkCheck(server.conns[i]->link, T_IO_CHECK_READ, 0.0); });
  }));
  EXPECT_TRUE(TipcSessionDispatch(server.session, 1.0));
  EXPECT_TRUE(server.done);
  // Expected: by priority (300, 250, 200), then by the order the connections joined.
  std::vector<int> expected = senders;
  std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
    if (priority_of(a) != priority_of(b)) return priority_of(a) > priority_of(b);
    return a < b;
  });
  EXPECT_EQ(server.read_order, expected);

  // Hang up: the child's read fails and it exits.
  TipcSessionDestroy(server.session);
  for (T_IPC_CONN c : server.conns) TipcConnDestroy(c);
  TipcConnDestroy(listener);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
