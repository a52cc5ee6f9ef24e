// Test support of the server's unit tests: a fixture with the server's tables in place.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "group/group.h"
#include "internal.h"
#include "qstest.h"
#include "srvproc.h"
#include "tests/support/connpair.h"

namespace srvtest {

class SrvTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    srvInitGlobals();
    srvInitCreateNewOptions();
    set_verbose(false);
  }
  static void set_verbose(bool on) { ASSERT_TRUE(TutOptionSetBool(TsrvVerboseOpt, on ? T_TRUE : T_FALSE)); }
};

// The same with a real qsserver of the test's own in server_ (the test starts it with serve()),
// ended with the test.
class ServerTest : public SrvTest {
 protected:
  void SetUp() override {
    SrvTest::SetUp();
    server_ = std::make_unique<ServerProcess>(std::filesystem::current_path().string() + "/server");
  }
  void TearDown() override {
    server_.reset();
    SrvTest::TearDown();
  }
  std::unique_ptr<ServerProcess> server_;
};

// Takes a project a test made out of the server's tables again, with the subjects its clients
// left, so that the next test of the program can make it anew.  By name: the project goes by
// itself with its last client or subject, and destroying a subject can take its wildcard links.
inline void destroy_project(const std::string &name) {
  T_SRV_PROJECT project = TsrvProjectLookup(name.c_str());
  if (project == nullptr) return;
  std::vector<std::string> subjects[2];
  for (int wildcard : {0, 1}) {
    TutHashTraverse(
        wildcard != 0 ? project->wc_dg_table : project->dg_table,
        [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
          static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<T_SRV_SUBJECT>(value)->name);
          return nullptr;
        },
        &subjects[wildcard]);
  }
  for (int wildcard : {0, 1}) {
    for (const std::string &subject_name : subjects[wildcard]) {
      T_SRV_PROJECT p = TsrvProjectLookup(name.c_str());
      if (p == nullptr) return;
      T_HASH_TABLE table = wildcard != 0 ? p->wc_dg_table : p->dg_table;
      if (auto subject = static_cast<T_SRV_SUBJECT>(qs::hash_find(table, const_cast<char *>(subject_name.c_str()))))
        TsrvSubjectDestroy(subject);
    }
  }
  if (T_SRV_PROJECT p = TsrvProjectLookup(name.c_str())) {
    EXPECT_TRUE(TsrvProjectDestroy(p)) << "project <" << name << "> still in use";
  }
}

// A client record that only carries a name, for tests of the tables that hold clients.
struct NamedClient {
  explicit NamedClient(const char *name) {
    record = T_SRV_CLIENT_STRUCT{};
    record.name = const_cast<T_STR>(name);
  }
  T_SRV_CLIENT get() { return &record; }
  T_SRV_CLIENT_STRUCT record;
};

// This process's end of a new socket pair, its peer named `name` as a handshake would have it;
// the other end in *peer.
inline T_IPC_CONN named_pair(const char *name, T_IPC_CONN *peer) {
  qstest::ConnPair pair;
  *peer = pair.a;
  T_IPC_CONN conn = pair.b;
  pair.a = pair.b = nullptr;
  T_FREE(conn->unique_subject, "connection peer string");
  conn->unique_subject = TutStrDup(name);
  return conn;
}

// Counts the entries that changes of a table of subjects (by default the server subscribe
// table) move while it lives: each removal or insertion at a place moves what lies behind it.
// A removal done entry by entry is quadratic in this count; one compaction moves each entry at
// most once.
class SubscribeTableMoves {
 public:
  explicit SubscribeTableMoves(T_PTR_ARY table = TsrvServerSubscribeTable)
      : cb_(TutPtrAryChangeCbCreate(
            table,
            [](T_PTR ary, T_CB_DATA data, T_PTR arg) {
              auto *d = reinterpret_cast<T_PTR_ARY_CHANGE_CB_DATA>(data);
              const T_INT4 count = T_GPA_COUNT(static_cast<T_PTR_ARY>(ary));
              auto *moved = static_cast<int64_t *>(arg);
              if (d->kind == T_PTR_ARY_CHANGE_REMOVE) *moved += count - d->index;
              if (d->kind == T_PTR_ARY_CHANGE_INSERT) *moved += count - 1 - d->index;
            },
            &moved_)) {}
  ~SubscribeTableMoves() { stop(); }
  SubscribeTableMoves(const SubscribeTableMoves &) = delete;
  SubscribeTableMoves &operator=(const SubscribeTableMoves &) = delete;
  bool watching() const { return cb_ != nullptr; }
  // Stops counting (the count stays readable).
  void stop() {
    if (cb_ != nullptr) TutCbDestroy(cb_);
    cb_ = nullptr;
  }
  int64_t moved() const { return moved_; }

 private:
  int64_t moved_ = 0;
  T_CB cb_;
};

// A client record of this process's server tables, on one end of a socket pair whose other end
// (peer) the test reads and writes: the connect_call is queued on the server's end as an
// accepted connection would have it, then TsrvClientCreateDirect runs.
struct LocalClient {
  explicit LocalClient(const char *name, const char *project = "test_project", T_INT2 mode = 0)
      : LocalClient(name, project, mode, {name}) {}
  // With the subjects of its connect_call (load balancing on for each).
  LocalClient(const char *name, const char *project, T_INT2 mode, std::vector<const char *> subjects) {
    T_IPC_CONN conn = named_pair(name, &peer);
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
    TipcMsgAppendStr(call, project);
    TipcMsgAppendStr(call, "local test client");
    TipcMsgAppendInt2(call, mode);
    std::vector<T_INT4> lb(subjects.size(), 1);
    TipcMsgAppendStrArray(call, const_cast<T_STR *>(subjects.data()), static_cast<T_INT4>(subjects.size()));
    TipcMsgAppendInt4Array(call, lb.data(), static_cast<T_INT4>(lb.size()));
    TipcConnMsgInsert(conn, call, -1);
    TipcConnSetAutoFlushSize(conn, -1);
    TsrvConnDisableUnusedFeatures(conn);
    record = TsrvClientCreateDirect(conn);
  }
  ~LocalClient() {
    if (record != nullptr && alive(record)) TsrvClientDestroy(record);
    if (peer != nullptr) TipcConnDestroy(peer);
  }
  // Whether the record is still one of the server's clients.
  static bool alive(T_SRV_CLIENT client) {
    if (TsrvDirectClientTable == nullptr) return false;
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i)
      if (T_GPA_ITEM(TsrvDirectClientTable, i) == client) return true;
    return false;
  }
  LocalClient(const LocalClient &) = delete;
  LocalClient &operator=(const LocalClient &) = delete;

  T_IPC_CONN peer = nullptr;
  T_SRV_CLIENT record = nullptr;
};

// A direct server record (a server or broker of the group) on one end of a socket pair, with
// its edge to this process as priming would add it and the link names given; what this process
// sends it can be read on `peer`.
struct DirectServer {
  explicit DirectServer(const char *name, const std::vector<std::string> &links = {}) {
    T_IPC_CONN conn = named_pair(name, &peer);
    record = TsrvServerCreateDirect(conn);
    if (record == nullptr) return;
    qs::srv::group::edge_add(TsrvThisVertex, record->vertex, name);
    TsrvServerGroupUpdateFirstHops(T_FALSE);
    if (links.empty()) return;
    record->num_conn_names = static_cast<T_INT4>(links.size());
    record->conn_names = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * links.size(), "server conn names"));
    for (size_t i = 0; i < links.size(); ++i) record->conn_names[i] = TutStrDup(links[i].c_str());
  }
  ~DirectServer() {
    if (peer != nullptr) TipcConnDestroy(peer);
  }
  DirectServer(const DirectServer &) = delete;
  DirectServer &operator=(const DirectServer &) = delete;
  T_IPC_CONN peer = nullptr;
  T_SRV_SERVER record = nullptr;
};

// Queues on the peer end of a direct server `from` its subscription (or unsubscription) of a
// subject for this server `to`, as its link carries it (no sequence number); flushed by the caller.
inline bool queue_server_subscribe(T_IPC_CONN peer, const char *to, const char *from, const char *project,
                                   const std::string &subject, bool on) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(m, to);
  TipcMsgSetSender(m, from);
  TipcMsgAppendStr(m, from);
  TipcMsgAppendStr(m, project);
  TipcMsgAppendStr(m, subject.c_str());
  TipcMsgAppendInt4(m, on ? 1 : 0);
  const bool ok = TipcConnMsgSend(peer, m) == T_TRUE;
  TipcMsgDestroy(m);
  return ok;
}

// An indirect server record of the name, process id `pid_text` and the link
// tcp:127.0.0.1:<pid_text>.
inline T_SRV_SERVER indirect_server(const char *name, const char *pid_text = "1") {
  T_PTR_ARY names = TutPtrAryCreate(1);
  std::string link = std::string("tcp:127.0.0.1:") + pid_text;
  TutPtrAryAppend(names, link.data(), nullptr);
  T_SRV_SERVER s = TsrvServerCreateIndirect(name, "node", "user", std::atoi(pid_text), "arch", "ident", 69, names);
  TutPtrAryDestroy(names, nullptr, nullptr);
  return s;
}

// Collects the lines of a print function of the server.
class PrintCapture {
 public:
  PrintCapture() { current() = this; }
  ~PrintCapture() { current() = nullptr; }
  static void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (current() != nullptr) current()->text_ += buf;
  }
  const std::string &text() const { return text_; }

 private:
  static PrintCapture *&current() {
    static PrintCapture *cur = nullptr;
    return cur;
  }
  std::string text_;
};

}  // namespace srvtest
