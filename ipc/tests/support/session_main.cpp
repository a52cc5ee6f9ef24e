// A client of the server session for end-to-end tests: it connects to one link name, or the
// first of several separated by commas that answers, each never started
// (`qsipc_test_session LINK[,LINK...] --unique=NAME [--project=P] [--timeouts=S]`, S the read
// and keep-alive timeouts of the server connection in seconds), prints "ready", then runs the
// session's main loop and takes commands on its standard input, one a line, answering each
// with "ok <command>":
//   send DEST N      sends N messages of the test type (9201, "int4") to DEST and flushes
//   lbsend DEST N    the same, each message load-balanced round robin
//   sub SUBJECT      starts receiving SUBJECT
//   unsub SUBJECT    stops receiving SUBJECT
//   hold             stops processing the test type's messages: they are read and stay queued
//                    (every other message is still processed)
//   release          processes the queued ones and goes back to processing everything
//   ident TEXT       sets the monitoring identity string
//   seal [KEY]       seals the test type from now on, with KEY as this process's sealing key
//                    (without KEY it has none: the type's messages cannot be sealed)
//   mt NAME NUMBER GRAMMAR
//                    registers a message type (the grammar is the rest of the line)
//   sendmsg MESSAGE  sends one message written in the text message-file form and flushes
//   quit             disconnects and exits 0
// It prints every test message it processes as "got DEST VALUE", and every other message it
// processes as "msg " and the message in the text message-file form on one line; a message
// the text form cannot hold (8-byte integers have none) as "msgprint " and the message as
// the library prints it, its lines joined by " | ".  It exits 3 when it cannot
// connect, 2 on a usage error.
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qsipc.h"

namespace {

constexpr T_INT4 kTestType = 9201;
bool g_hold = false;

T_IPC_MT test_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kTestType);
  return mt != nullptr ? mt : TipcMtCreate("session_data", kTestType, "int4");
}

void print_data(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_STR dest = nullptr;
  T_INT4 value = -1;
  TipcMsgGetDest(msg, &dest);
  TipcMsgSetCurrent(msg, 0);
  TipcMsgNextInt4(msg, &value);
  std::printf("got %s %ld\n", dest != nullptr ? dest : "-", static_cast<long>(value));
  std::fflush(stdout);
}

// The message in the text message-file form, its lines joined by blanks.
std::string msg_text(T_IPC_MSG msg) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (f == nullptr) return "?";
  T_IPC_MSG_FILE mf = TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_WRITE);
  bool ok = mf != nullptr && TipcMsgFileWrite(mf, msg);
  if (mf != nullptr) TipcMsgFileDestroy(mf);
  std::fclose(f);
  std::string text = ok && buf != nullptr ? std::string(buf, size) : std::string("?");
  std::free(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char &c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string g_printed;
void collect(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_printed += buf;
}

void print_other(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  const std::string text = msg_text(msg);
  if (text != "?") {
    std::printf("msg %s\n", text.c_str());
  } else {
    g_printed.clear();
    TipcMsgPrint(msg, collect);
    while (!g_printed.empty() && g_printed.back() == '\n') g_printed.pop_back();
    std::string joined;
    for (char c : g_printed) joined += c == '\n' ? std::string(" | ") : std::string(1, c);
    std::printf("msgprint %s\n", joined.c_str());
  }
  std::fflush(stdout);
}

// Reads one message in the text message-file form from `text`; NULL when it does not read.
T_IPC_MSG read_msg(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (f == nullptr) return nullptr;
  T_IPC_MSG msg = nullptr;
  T_IPC_MSG_FILE mf = TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_READ);
  if (mf == nullptr || !TipcMsgFileRead(mf, &msg)) msg = nullptr;
  if (mf != nullptr) TipcMsgFileDestroy(mf);
  std::fclose(f);
  return msg;
}

T_BOOL not_test_type(T_IPC_CONN, T_IPC_MSG msg, T_PTR) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  return type != kTestType ? T_TRUE : T_FALSE;
}

// One pass: with hold, reads what arrived and processes all but the test messages; else the
// main loop.
void pass() {
  if (!g_hold) {
    TipcSrvMainLoop(0.02);
    return;
  }
  T_IPC_CONN conn = TipcSrvGetConn();
  if (conn == nullptr) return;
  TipcConnRead(conn, 0.02);
  while (T_IPC_MSG msg = TipcConnMsgSearch(conn, 0.0, not_test_type, nullptr)) {
    TipcConnMsgProcess(conn, msg);
    TipcMsgDestroy(msg);
  }
  TipcSrvFlush();
}

bool command(const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "send" || cmd == "lbsend") {
    std::string dest;
    int n = 0;
    in >> dest >> n;
    for (int i = 0; i < n; ++i) {
      T_IPC_MSG msg = TipcMsgCreate(test_type());
      TipcMsgSetDest(msg, dest.c_str());
      TipcMsgAppendInt4(msg, i);
      if (cmd == "lbsend") TipcMsgSetLbMode(msg, T_IPC_LB_ROUND_ROBIN);
      TipcSrvMsgSend(msg, T_TRUE);
      TipcMsgDestroy(msg);
    }
    TipcSrvFlush();
  } else if (cmd == "sub") {
    std::string subject;
    in >> subject;
    TipcSrvSubjectSetSubscribe(subject.c_str(), T_TRUE);
  } else if (cmd == "unsub") {
    std::string subject;
    in >> subject;
    TipcSrvSubjectSetSubscribe(subject.c_str(), T_FALSE);
  } else if (cmd == "hold") {
    g_hold = true;
  } else if (cmd == "release") {
    g_hold = false;
  } else if (cmd == "ident") {
    std::string text;
    in >> text;
    TipcMonSetIdentStr(const_cast<T_STR>(text.c_str()));
  } else if (cmd == "seal") {
    std::string key;
    in >> key;
    TovMsgSetEncryptKey(nullptr, key.empty() ? nullptr : key.data(), static_cast<T_INT4>(key.size()));
    TovMtSetEncryption(test_type(), 1);
  } else if (cmd == "mt") {
    std::string name, grammar;
    long number = 0;
    in >> name >> number;
    std::getline(in >> std::ws, grammar);
    if (TipcMtCreate(name.c_str(), static_cast<T_INT4>(number), grammar.c_str()) == nullptr) {
      std::printf("error mt %ld\n", static_cast<long>(TutErrNumGet()));
      std::fflush(stdout);
    }
  } else if (cmd == "sendmsg") {
    std::string text;
    std::getline(in >> std::ws, text);
    T_IPC_MSG msg = read_msg(text);
    if (msg == nullptr || !TipcSrvMsgSend(msg, T_TRUE) || !TipcSrvFlush()) {
      std::printf("error sendmsg %ld\n", static_cast<long>(TutErrNumGet()));
      std::fflush(stdout);
    }
    if (msg != nullptr) TipcMsgDestroy(msg);
  } else if (cmd == "quit") {
    TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    std::printf("ok quit\n");
    std::fflush(stdout);
    std::_Exit(0);
  } else {
    return false;
  }
  std::printf("ok %s\n", cmd.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::vector<std::string> links;
  for (std::string rest = argv[1];;) {
    const size_t comma = rest.find(',');
    links.push_back("start_never:" + rest.substr(0, comma));
    if (comma == std::string::npos) break;
    rest.erase(0, comma + 1);
  }
  std::vector<T_OPTION_LIST_NODE_STRUCT> nodes(links.size());
  for (size_t i = 0; i < links.size(); ++i) nodes[i] = {i + 1 < links.size() ? &nodes[i + 1] : nullptr, links[i].data()};
  TutOptionSetStrList(TutOptionLookup("server_names"), nodes.data());
  TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0);
  TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0);
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--unique=", 9) == 0) TutOptionSetStr(TutOptionLookup("unique_subject"), argv[i] + 9);
    if (std::strncmp(argv[i], "--project=", 10) == 0) TutOptionSetEnum(TutOptionLookup("project"), argv[i] + 10);
    if (std::strncmp(argv[i], "--timeouts=", 11) == 0) {
      const double seconds = std::atof(argv[i] + 11);
      TutOptionSetNum(TutOptionLookup("server_read_timeout"), seconds);
      TutOptionSetNum(TutOptionLookup("server_keep_alive_timeout"), seconds);
    }
  }
  TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/");
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) return 3;
  TipcConnProcessCbCreate(TipcSrvGetConn(), test_type(), print_data, nullptr);
  TipcConnDefaultCbCreate(TipcSrvGetConn(), print_other, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  for (;;) {
    pass();
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    char buf[512];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;  // the test went away
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!command(line)) return 2;
    }
  }
}
