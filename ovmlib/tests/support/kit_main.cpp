// A kit process for the end-to-end tests, started by the tests with a private HOME whose
// orvendal.cm points it at the test server.  It reports what happens as lines on standard
// output and runs until it is stopped, unless its mode ends by itself.
//
//   qsovm_test_kit <mode> <name> <resource> [--key=value...]
//   accept   accept peer connections; on each one print "accepted <peer>" and send it one
//            info message "hello from <own name>"
//   plain    a kit process that accepts nothing (answers every request with protocol 0) and
//            prints "got <type> "<first str>" from <sender>" for every other message
//   shell    the stand-in for the shell service: answers each container with a Shell_return
//            and a KNY_Header_return holding --value (default 0); --silent answers nothing,
//            --bad-check gives the Shell_return a header whose check value is wrong
//   forge    sends --what (reply: a protocol_reply {--protocol, --host, --port}; final: a
//            KNY_Header_return {--value}; request: a client_protocols naming --claim; data: an
//            ovm_qsftp_data {1, --chunk, --bytes}; end: an ovm_qsftp_end {1, --count}) to --to,
//            prints "sent" and, for a request, "reply <protocol>" when the answer comes; then
//            stays
//   rogue    connects to the local socket --name directly, under its own name, and prints
//            "rogue connected" or "rogue refused" once the other side has decided; then ends
//   connect  TovConnCreateClient(--mask), prints "connected" and the first message read on the
//            new connection, or "no connection"; then ends
//   fork     TovFork(--child, <resource>): the child sends an info message "child <own name>"
//            to --to and ends; the parent stays
//   ftprecv  a stand-in file-transfer receiver: prints "begin <file> <dest> <index>",
//            "chunk <index> <bytes> <delivery mode>" and "end <count>"; answers a begin with a
//            begin acknowledgement --begin-status (default SUCCESS; --begin-fail answers with an
//            end acknowledgement FAILURE instead), an end with --end-status (default SUCCESS;
//            --silent-end answers nothing), a space query with --kb (default 1234) and a command
//            with a command acknowledgement --cmd-status (default SUCCESS); --mute answers
//            neither of the last two
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qsovm.h"

namespace {

std::map<std::string, std::string> g_args;

std::string arg(const std::string &key, const std::string &dflt = "") {
  auto it = g_args.find(key);
  return it == g_args.end() ? dflt : it->second;
}

std::string own_name() {
  T_STR u = TipcSubjectGetUnique();
  return u != nullptr ? u : "";
}

void on_accept(T_IPC_CONN conn) {
  if (conn == nullptr) {
    std::printf("accepted none\n");
    return;
  }
  T_STR peer = nullptr;
  TipcConnGetUniqueSubject(conn, &peer);
  std::printf("accepted %s\n", peer != nullptr ? peer : "?");
  std::string text = "hello from " + own_name();
  TipcConnMsgWrite(conn, TipcMtLookupByNum(T_MT_INFO), T_IPC_FT_STR, text.c_str(), nullptr);
  TipcConnFlush(conn);
  // The connection stays open for the life of the process.
}

void on_container(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  T_STR sender = nullptr;
  TipcMsgGetSender(d->msg, &sender);
  T_IPC_MSG shell = nullptr, inner = nullptr;
  T_INT4 count = 0;
  T_STR client = nullptr;
  if (ovm_OvMsgGetToMsg(d->msg, &shell, T_MT_OVM_SHELL) == 0 && TipcMsgSetCurrent(shell, 0) &&
      TipcMsgNextInt4(shell, &count) && TipcMsgNextMsg(shell, &inner) && TipcMsgNextStr(shell, &client)) {
    T_STR text = nullptr;
    T_STR inner_sender = nullptr;
    TipcMsgSetCurrent(inner, 0);
    TipcMsgNextStr(inner, &text);
    TipcMsgGetSender(inner, &inner_sender);
    std::printf("request %d %d %d from %s inner \"%s\" by %s client %s\n", ovm_OvMsgRequestId(d->msg),
                ovm_OvMsgRequestType(d->msg), ovm_OvMsgReqTypeMinor(d->msg), sender, text != nullptr ? text : "",
                inner_sender != nullptr ? inner_sender : "", client);
  } else {
    std::printf("request unreadable\n");
  }
  if (arg("silent") == "1" || sender == nullptr) return;
  // A Shell_return: a header and a nested Shell_return.
  T_IPC_MSG ret = TipcMsgCreate(TipcMtLookupByNum(T_MT_OVM_SHELL_RETURN));
  if (arg("bad-check") == "1") {
    // A header whose check value does not fit its request id.
    T_IPC_MSG header = ovm_OvMsgCreateHeaderMessage();
    TipcMsgAppendStr(header, "Check");
    TipcMsgAppendInt4(header, ovm_OvMsgGenerateMagic(2));
    TipcMsgAppendStr(header, "RequestId");
    TipcMsgAppendInt4(header, 1);
    TipcMsgAppendMsg(ret, header);
    TipcMsgDestroy(header);
  } else {
    ovm_OvMsgCreateHeader(ret, 1, -2, 1, own_name().c_str());
  }
  T_IPC_MSG nested = TipcMsgCreate(TipcMtLookupByNum(T_MT_OVM_SHELL_RETURN));
  TipcMsgAppendInt4(nested, 0);
  TipcMsgAppendMsg(ret, nested);
  TipcMsgDestroy(nested);
  TipcMsgSetDest(ret, sender);
  TipcSrvMsgSend(ret, T_TRUE);
  TipcMsgDestroy(ret);
  TipcSrvMsgWrite(sender, TipcMtLookupByNum(T_MT_OVM_HEADER_RETURN), T_TRUE, T_IPC_FT_INT4,
                  std::atoi(arg("value", "0").c_str()), nullptr);
  TipcSrvFlush();
  std::printf("answered\n");
}

// The answer types of a transaction, registered as the kit registers them.
void ensure_types() {
  T_IPC_MSG c = ovm_OvMsgCreateContainerMessage();
  if (c != nullptr) TipcMsgDestroy(c);
  if (TipcMtLookupByNum(T_MT_OVM_SHELL_RETURN) == nullptr) TipcMtCreate("Shell_return", T_MT_OVM_SHELL_RETURN, "{int4}");
  if (TipcMtLookupByNum(T_MT_OVM_HEADER_RETURN) == nullptr)
    TipcMtCreate("KNY_Header_return", T_MT_OVM_HEADER_RETURN, "{int4}");
  if (TipcMtLookupByNum(T_MT_OVM_SHELL) == nullptr) TipcMtCreate("OvmShell", T_MT_OVM_SHELL, "{int4 msg str int4}");
}

// Reports every message no other callback takes.
void on_default(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  T_STR sender = nullptr, text = nullptr;
  T_INT4 type = 0;
  TipcMsgGetSender(d->msg, &sender);
  TipcMsgGetTypeNum(d->msg, &type);
  TipcMsgSetCurrent(d->msg, 0);
  if (!TipcMsgNextStr(d->msg, &text)) text = nullptr;
  std::printf("got %d \"%s\" from %s\n", static_cast<int>(type), text != nullptr ? text : "", sender);
}

// The stand-in receiver's handlers.
std::string g_data_subject;

void ftp_answer(T_IPC_MSG msg, T_INT4 type, T_IPC_FT kind, const char *status, T_INT4 value) {
  T_STR sender = nullptr;
  TipcMsgGetSender(msg, &sender);
  if (kind == T_IPC_FT_STR) {
    TipcSrvMsgWrite(sender, TipcMtLookupByNum(type), T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, status, T_IPC_FT_INT4,
                    value, nullptr);
  } else {
    TipcSrvMsgWrite(sender, TipcMtLookupByNum(type), T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_INT4, value, nullptr);
  }
  TipcSrvFlush();
}

void on_ftp(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  T_INT4 type = 0, version = 0;
  TipcMsgGetTypeNum(d->msg, &type);
  TipcMsgSetCurrent(d->msg, 0);
  TipcMsgNextInt4(d->msg, &version);
  if (type == T_MT_OVM_QSFTP_BEGIN) {
    T_STR file = nullptr, dest = nullptr, sender = nullptr;
    T_INT4 index = -1;
    TipcMsgNextStr(d->msg, &file);
    TipcMsgNextStr(d->msg, &dest);
    TipcMsgNextInt4(d->msg, &index);
    TipcMsgGetSender(d->msg, &sender);
    std::printf("begin %s %s %d\n", file, dest, static_cast<int>(index));
    g_data_subject = std::string(sender) + "/" + file;
    TipcSrvSubjectSetSubscribe(g_data_subject.c_str(), T_TRUE);
    if (arg("begin-fail") == "1")
      ftp_answer(d->msg, T_MT_OVM_QSFTP_END_ACK, T_IPC_FT_STR, "FAILURE", index);
    else
      ftp_answer(d->msg, T_MT_OVM_QSFTP_BEGIN_ACK, T_IPC_FT_STR, arg("begin-status", "SUCCESS").c_str(), index);
  } else if (type == T_MT_OVM_QSFTP_DATA) {
    T_INT4 chunk = -1, size = -1;
    T_PTR bytes = nullptr;
    TipcMsgNextInt4(d->msg, &chunk);
    TipcMsgNextBinary(d->msg, &bytes, &size);
    T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_BEST_EFFORT;
    TipcMsgGetDeliveryMode(d->msg, &mode);
    std::printf("chunk %d %d %d\n", static_cast<int>(chunk), static_cast<int>(size), static_cast<int>(mode));
  } else if (type == T_MT_OVM_QSFTP_END) {
    T_INT4 count = -1;
    TipcMsgNextInt4(d->msg, &count);
    std::printf("end %d\n", static_cast<int>(count));
    if (arg("silent-end") != "1") ftp_answer(d->msg, T_MT_OVM_QSFTP_END_ACK, T_IPC_FT_STR,
                                             arg("end-status", "SUCCESS").c_str(), std::atoi(arg("index", "0").c_str()));
  } else if (arg("mute") == "1") {
    std::printf("muted %d\n", static_cast<int>(type));
  } else if (type == T_MT_OVM_QSFTP_SPACE_QRY) {
    std::printf("space query\n");
    ftp_answer(d->msg, T_MT_OVM_QSFTP_SPACE_QRY_ACK, T_IPC_FT_INT4, nullptr, std::atoi(arg("kb", "1234").c_str()));
  } else if (type == T_MT_OVM_QSFTP_COMMAND) {
    std::printf("command\n");
    T_STR sender = nullptr;
    TipcMsgGetSender(d->msg, &sender);
    TipcSrvMsgWrite(sender, TipcMtLookupByNum(T_MT_OVM_QSFTP_COMMAND_ACK), T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR,
                    arg("cmd-status", "SUCCESS").c_str(), T_IPC_FT_STR, "Execution started.", nullptr);
    TipcSrvFlush();
  }
}

void serve_forever() {
  for (;;) TipcSrvMainLoop(1.0);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    std::fprintf(stderr, "usage: qsovm_test_kit <mode> <name> <resource> [--key=value...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    size_t eq = a.find('=');
    g_args[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "1" : a.substr(eq + 1);
  }
  T_INT4 rc = TovInit(argv[2], argv[3]);
  std::printf("init %d %s\n", static_cast<int>(rc), own_name().c_str());
  if (rc != 0) return 1;

  if (mode == "accept") {
    if (TovConnCreateServer(on_accept) == nullptr) {
      std::printf("no accept record\n");
      return 1;
    }
    serve_forever();
  } else if (mode == "plain") {
    TipcSrvDefaultCbCreate(on_default, nullptr);
    serve_forever();
  } else if (mode == "shell") {
    ensure_types();
    TipcSrvProcessCbCreate(TipcMtLookupByNum(T_MT_OVM_CONTAINER), on_container, nullptr);
    serve_forever();
  } else if (mode == "forge") {
    ensure_types();
    std::string to = arg("to");
    bool sent = false;
    if (arg("what") == "reply") {
      sent = TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(T_MT_OVM_PROTOCOL_REPLY), T_TRUE, T_IPC_FT_INT4,
                             std::atoi(arg("protocol", "1").c_str()), T_IPC_FT_STR, arg("host", "127.0.0.1").c_str(),
                             T_IPC_FT_INT4, std::atoi(arg("port", "1").c_str()), nullptr);
    } else if (arg("what") == "data") {
      const std::string bytes = arg("bytes", "EVIL");
      sent = TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(T_MT_OVM_QSFTP_DATA), T_TRUE, T_IPC_FT_INT4, 1,
                             T_IPC_FT_INT4, std::atoi(arg("chunk", "0").c_str()), T_IPC_FT_BINARY, bytes.data(),
                             static_cast<T_INT4>(bytes.size()), nullptr);
    } else if (arg("what") == "end") {
      sent = TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(T_MT_OVM_QSFTP_END), T_TRUE, T_IPC_FT_INT4, 1,
                             T_IPC_FT_INT4, std::atoi(arg("count", "1").c_str()), nullptr);
    } else if (arg("what") == "request") {
      sent = TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS), T_TRUE, T_IPC_FT_STR,
                             arg("claim").c_str(), T_IPC_FT_INT4, 5, T_IPC_FT_STR, "nodex", nullptr);
    } else {
      sent = TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(T_MT_OVM_HEADER_RETURN), T_TRUE, T_IPC_FT_INT4,
                             std::atoi(arg("value", "0").c_str()), nullptr);
    }
    TipcSrvFlush();
    std::printf(sent ? "sent\n" : "not sent\n");
    if (arg("what") == "request") {
      T_IPC_MSG reply = TipcSrvMsgSearchType(20.0, TipcMtLookupByNum(T_MT_OVM_PROTOCOL_REPLY));
      T_INT4 protocol = -1;
      if (reply != nullptr && TipcMsgSetCurrent(reply, 0) && TipcMsgNextInt4(reply, &protocol)) {
        T_INT4 n = 0;
        TipcMsgGetNumFields(reply, &n);
        std::printf("reply %d with %d fields\n", static_cast<int>(protocol), static_cast<int>(n));
      }
      if (reply != nullptr) TipcMsgDestroy(reply);
    }
    serve_forever();
  } else if (mode == "rogue") {
    T_IPC_CONN conn = TipcConnCreateClientLocal(arg("name").c_str());
    // Connected and shaken hands: the other side closes at once when it refuses.
    bool closed = conn == nullptr || TipcConnMsgNext(conn, 10.0) == nullptr;
    std::printf(closed ? "rogue refused\n" : "rogue connected\n");
    if (conn != nullptr) TipcConnDestroy(conn);
    TovTerm();
    return 0;
  } else if (mode == "connect") {
    T_IPC_CONN conn = TovConnCreateClient(arg("mask").c_str());
    if (conn == nullptr) {
      std::printf("no connection\n");
    } else {
      T_IPC_MSG msg = TipcConnMsgNext(conn, 20.0);
      T_STR text = nullptr;
      if (msg != nullptr && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &text))
        std::printf("connected \"%s\"\n", text);
      else
        std::printf("connected without a message\n");
      if (msg != nullptr) TipcMsgDestroy(msg);
      TovConnDestroyClient(conn);
    }
    TovTerm();
    return 0;
  } else if (mode == "fork") {
    T_INT4 pid = TovFork(arg("child").c_str(), argv[3]);
    if (pid == 0) {
      std::string text = "child " + own_name();
      TipcSrvMsgWrite(arg("to").c_str(), TipcMtLookupByNum(T_MT_INFO), T_TRUE, T_IPC_FT_STR, text.c_str(), nullptr);
      TipcSrvFlush();
      TovTerm();
      std::fflush(stdout);
      _exit(0);
    }
    std::printf("forked %d\n", static_cast<int>(pid));
    serve_forever();
  }
  if (mode == "ftprecv") {
    for (T_INT4 type : {T_MT_OVM_QSFTP_BEGIN, T_MT_OVM_QSFTP_DATA, T_MT_OVM_QSFTP_END, T_MT_OVM_QSFTP_SPACE_QRY,
                        T_MT_OVM_QSFTP_COMMAND})
      TipcSrvProcessCbCreate(TipcMtLookupByNum(type), on_ftp, nullptr);
    std::printf("ready\n");
    serve_forever();
  }
  std::printf("unknown mode %s\n", mode.c_str());
  return 2;
}
