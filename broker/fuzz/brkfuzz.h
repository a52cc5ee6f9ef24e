// What the fuzz targets over a broker link share: the process set up as a broker (its kind,
// options and message types, quiet, named /self, stop messages off), local clients on socket
// pairs, the choice of a name from a table or the input, and the header of a message another
// broker sends (server sequence number, sender, destination, project, destination servers).
#pragma once

#include <string>
#include <vector>

#include "brkkind.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_link.h"

namespace brkfuzz {

using srvfuzz::Input;

// The body of LLVMFuzzerInitialize: this process is a broker named /self whose output is
// dropped; a relayed stop must not end the fuzzer.
inline void init() {
  TutSetOutputFunc(srvfuzz::discard_va);
  TutPerrorSetEnable(T_FALSE);
  qs::srv::set_kind(qs::brk::broker_kind());
  srvInitGlobals();
  qs::srv::kind().create_new_options();
  TsrvInitMt();
  TutOptionSetBool(TsrvVerboseOpt, T_FALSE);
  TutOptionSetStr(TutOptionLookup("unique_subject"), "/self");
  TutOptionSetBool(TutOptionLookup("enable_stop_msgs"), T_FALSE);
}

// One of the first `n` names of the table, mostly, else a string of the input.
inline std::string pick(Input &in, const char *const *table, size_t n = 6) {
  uint8_t b = in.byte();
  return b % 8 < 6 ? table[b % n] : in.str();
}

// A local client of the project on its own end of a socket pair, receiving the subjects, in the
// disconnect mode.
struct LocalClient {
  srvfuzz::FuzzLink link;
  T_SRV_CLIENT client = nullptr;
  LocalClient(const char *project_name, const char *name, std::vector<const char *> subjects, T_INT4 mode = 0)
      : link(name) {
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
    TipcMsgAppendStr(call, project_name);
    TipcMsgAppendStr(call, "fuzz client");
    TipcMsgAppendInt4(call, mode);
    std::vector<T_STR> list;
    for (const char *s : subjects) list.push_back(const_cast<T_STR>(s));
    TipcMsgAppendStrArray(call, list.data(), static_cast<T_INT4>(list.size()));
    TipcConnMsgInsert(link.conn, call, 0);
    client = TsrvClientCreateDirect(link.conn);
  }
  ~LocalClient() {
    if (client != nullptr) TsrvClientDestroy(client);
  }
  LocalClient(const LocalClient &) = delete;
  LocalClient &operator=(const LocalClient &) = delete;
};

// A server sequence number from a small range, so that repeats (duplicates) and answers to
// pending records come up; now and then any number, or this process's latest.
inline T_INT4 pick_seq(Input &in) {
  const uint8_t kind = in.byte();
  const T_INT4 seq = kind % 4 == 0 ? in.value<T_INT4>() : static_cast<T_INT4>(kind % 8);
  return kind % 16 >= 8 ? TsrvServerHsn : seq;
}

// The sender (also the sender server) and the destination, when not empty.
inline void set_ends(T_IPC_MSG msg, const std::string &sender, const std::string &dest) {
  if (!sender.empty()) {
    TipcMsgSetSender(msg, sender.c_str());
    TipcMsgSetSenderServer(msg, sender.c_str());
  }
  if (!dest.empty()) TipcMsgSetDest(msg, dest.c_str());
}

// The project (none when empty) and up to `most` - 1 destination servers, /self or a name of
// the table.
inline void set_app_and_servers(T_IPC_MSG msg, Input &in, const std::string &app, const char *const *names,
                                size_t most) {
  if (!app.empty()) msg->app = TutStrDup(app.c_str());
  std::vector<std::string> list;
  for (size_t n = in.byte() % most; n > 0; --n) list.push_back(in.byte() % 2 ? "/self" : pick(in, names));
  srvfuzz::set_dest_servers(msg, list);
}

// The message processed on the broker connection as its read loop would, then destroyed.
inline void process(T_SRV_SERVER server, T_IPC_CONN conn, T_IPC_MSG msg) {
  server->busy = T_TRUE;
  TipcConnMsgProcess(conn, msg);
  server->busy = T_FALSE;
  TipcMsgDestroy(msg);
}

}  // namespace brkfuzz
