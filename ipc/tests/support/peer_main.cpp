// A peer process for the tests of the connection layer.  It connects as a client to a link
// name and then plays one part:
//   shake NAME [--unique=SUBJECT]   shakes hands, prints what it learned, waits for the end
//   echo NAME                       shakes hands, then sends back every byte it receives
//   stall NAME                      sends nothing and waits for the end
//   raw NAME HEX                    sends the bytes, then waits for the end
//   trickle NAME HEX MS             sends the bytes one by one, MS milliseconds apart
//   bigendian NAME                  shakes hands as a big-endian host would
//   gsend NAME --from=F --count=N [--window=W]
//                                   sends guaranteed messages numbered F to N: first the ones its
//                                   spool holds from an earlier run (resent), then from the
//                                   number after the highest of those (or F); reconnects when
//                                   the link fails, keeps at most W unacknowledged; prints
//                                   "done" once all are acknowledged
//   grecv NAME [--pause-every=P]    processes guaranteed messages: prints "got N" for each, then
//                                   acknowledges it; after a multiple of P prints "pause" and
//                                   waits to be killed
// Both take --unique=SUBJECT and --gmd=DIR (ipc_gmd_directory) and keep their files there.
// "Prints what it learned": one line "ok|unique|node|user|pid|arch|int format|real format" or
// "fail|error number".  It exits 0 once the other end has closed the link, 2 on a usage error,
// 3 when it cannot connect.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conn_record.h"
#include "gmd/gmd_internal.h"
#include "packet_support.h"
#include "qsipc.h"

namespace {

std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool send_all(T_IPC_LINK link, const uint8_t *data, size_t n) {
  while (n > 0) {
    T_INT4 k = TipcLinkSend(link, const_cast<uint8_t *>(data), static_cast<T_INT4>(n));
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads until the other end closes the link (or it fails); with echo, sends everything back.
void until_end(T_IPC_LINK link, bool echo) {
  uint8_t buf[4096];
  for (;;) {
    T_INT4 n = TipcLinkRecv(link, buf, sizeof buf);
    if (n <= 0) return;
    if (echo && !send_all(link, buf, static_cast<size_t>(n))) return;
  }
}

void report(T_IPC_CONN conn, bool ok) {
  if (!ok) {
    std::printf("fail|%ld\n", static_cast<long>(TutErrNumGet()));
  } else {
    T_STR unique, node, user, arch;
    T_INT4 pid, int_format, real_format;
    TipcConnGetUniqueSubject(conn, &unique);
    TipcConnGetNode(conn, &node);
    TipcConnGetUser(conn, &user);
    TipcConnGetPid(conn, &pid);
    TipcConnGetArch(conn, &arch);
    TipcConnGetIntFormat(conn, &int_format);
    TipcConnGetRealFormat(conn, &real_format);
    std::printf("ok|%s|%s|%s|%ld|%s|%ld|%ld\n", unique, node, user, static_cast<long>(pid), arch,
                static_cast<long>(int_format), static_cast<long>(real_format));
  }
  std::fflush(stdout);
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// The block and the conn_init a big-endian host with IEEE reals sends.
std::vector<uint8_t> big_endian_greeting() {
  std::vector<uint8_t> b;
  for (uint32_t v : {69u, 16u, 1u, 2u}) put32(b, v);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
  T_STRING node, user;
  TipcMsgAppendStr(msg, "/big/endian");
  TipcMsgAppendStr(msg, TutGetNodeName(node));
  TipcMsgAppendStr(msg, TutGetUserName(user));
  TipcMsgAppendInt4(msg, static_cast<T_INT4>(getpid()));
  TipcMsgAppendStr(msg, "sparc_be");
  T_IPC_BUF buf = TipcBufCreate(0);
  TipcBufMsgInsert(buf, msg, nullptr);
  std::vector<uint8_t> packet(static_cast<uint8_t *>(buf->data), static_cast<uint8_t *>(buf->data) + buf->size);
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
  packet_support::to_big_endian(packet, 0);
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

void set_option(const char *name, const char *value) {
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) option = TutOptionCreate(name, T_OPT_TYPE_STRING);
  TutOptionSetStr(option, value);
}

long arg_num(int argc, char **argv, const char *prefix, long dflt) {
  const size_t n = std::strlen(prefix);
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, n) == 0) return std::atol(argv[i] + n);
  }
  return dflt;
}

void say(const char *format, long value = 0) {
  std::printf(format, value);
  std::fflush(stdout);
}

// A connection to the link name, tried for up to 20 seconds.
T_IPC_CONN connect_to(const char *name) {
  for (int i = 0; i < 2000; ++i) {
    T_IPC_CONN conn = TipcConnCreateClient(name);
    if (conn != nullptr) return conn;
    usleep(10000);  // retrying a refused connection, not a synchronisation
  }
  return nullptr;
}

// The guaranteed sender.  The numbers it sends are its own application state: after a restart
// it goes on after the highest number its spool still holds, else from --from (every message
// before it was acknowledged, and so processed).
int guaranteed_sender(const char *name, long from, long count, long window) {
  T_IPC_CONN conn = connect_to(name);
  if (conn == nullptr) return 3;
  TipcConnGmdResend(conn);
  long next = from;
  if (conn->spool != nullptr) {
    T_IPC_MSG *msgs = nullptr;
    T_INT4 n = 0;
    if (TipcSpoolMsgReadSort(conn->spool, &msgs, &n)) {
      for (T_INT4 i = 0; i < n; ++i) {
        T_INT4 k = 0;
        TipcMsgSetCurrent(msgs[i], 0);
        if (TipcMsgNextInt4(msgs[i], &k) && k >= next) next = k + 1;
        if (!conn->spool->memory_mode) TipcMsgDestroy(msgs[i]);
      }
      T_FREE(msgs, "spool sort");
    }
  }
  auto reconnect = [&]() {
    TipcConnDestroy(conn);
    conn = connect_to(name);
    return conn != nullptr && TipcConnGmdResend(conn);
  };
  while (next <= count) {
    for (T_INT4 pending = 0; window > 0 && TipcConnGetGmdNumPending(conn, &pending) && pending >= window;) {
      if (!TipcConnRead(conn, 0.1) && TutErrNumGet() != T_ERR_TIMEOUT_REACHED && !reconnect()) return 4;
    }
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    TipcMsgSetSender(m, "/gmd/sender");
    TipcMsgAppendInt4(m, static_cast<T_INT4>(next));
    TipcMsgAppendStr(m, "guaranteed");
    const bool sent = TipcConnMsgSend(conn, m) == T_TRUE;
    const bool spooled = m->seq_num != 0;
    TipcMsgDestroy(m);
    if (spooled) ++next;
    if (!sent || !TipcConnFlush(conn) || !TipcConnMainLoop(conn, 0.0)) {
      if (!reconnect()) return 4;
    }
  }
  for (;;) {
    T_INT4 pending = 0;
    TipcConnGetGmdNumPending(conn, &pending);
    if (pending == 0) break;
    if (!TipcConnMainLoop(conn, 0.1) && !reconnect()) return 4;
  }
  say("done\n");
  while (TipcConnMainLoop(conn, 1.0)) {
  }
  TipcConnDestroy(conn);
  return 0;
}

int guaranteed_receiver(const char *name, long pause_every) {
  T_IPC_CONN conn = connect_to(name);
  if (conn == nullptr) return 3;
  for (;;) {
    T_IPC_MSG m = TipcConnMsgNext(conn, -1.0);
    if (m == nullptr) break;
    T_INT4 k = 0;
    TipcMsgSetCurrent(m, 0);
    TipcMsgNextInt4(m, &k);
    say("got %ld\n", k);
    TipcMsgDestroy(m);  // acknowledges it
    TipcConnFlush(conn);
    if (pause_every > 0 && k % pause_every == 0) {
      say("pause\n");
      for (;;) pause();
    }
  }
  TipcConnDestroy(conn);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "--unique=", 9) == 0) {
      T_OPTION option = TutOptionLookup("unique_subject");
      if (option == nullptr) option = TutOptionCreate("unique_subject", T_OPT_TYPE_STRING);
      TutOptionSetStr(option, argv[i] + 9);
    } else if (std::strncmp(argv[i], "--gmd=", 6) == 0) {
      set_option("ipc_gmd_directory", argv[i] + 6);
    }
  }
  if (mode == "gsend") return guaranteed_sender(argv[2], arg_num(argc, argv, "--from=", 1), arg_num(argc, argv, "--count=", 0),
                                              arg_num(argc, argv, "--window=", 0));
  if (mode == "grecv") return guaranteed_receiver(argv[2], arg_num(argc, argv, "--pause-every=", 0));
  T_IPC_LINK link = TipcLinkCreateClient(argv[2]);
  if (link == nullptr) return 3;
  if (mode == "shake" || mode == "echo") {
    T_IPC_CONN conn = TipcConnCreate();
    TipcConnSetLink(conn, link);
    bool ok = TipcConnSendInit(conn) == T_TRUE;
    report(conn, ok);
    until_end(link, mode == "echo");
    TipcConnDestroy(conn);
    return 0;
  }
  if (mode == "raw" && argc >= 4) {
    std::vector<uint8_t> bytes = from_hex(argv[3]);
    send_all(link, bytes.data(), bytes.size());
  } else if (mode == "trickle" && argc >= 5) {
    std::vector<uint8_t> bytes = from_hex(argv[3]);
    useconds_t gap = static_cast<useconds_t>(std::atoi(argv[4])) * 1000;
    for (uint8_t b : bytes) {
      if (!send_all(link, &b, 1)) break;
      usleep(gap);  // the peer's own pace, not a synchronisation
    }
  } else if (mode == "bigendian") {
    std::vector<uint8_t> bytes = big_endian_greeting();
    send_all(link, bytes.data(), bytes.size());
  } else if (mode != "stall") {
    TipcLinkDestroy(link);
    return 2;
  }
  until_end(link, false);
  TipcLinkDestroy(link);
  return 0;
}
